/*
 * Builds the alerting counters and histogram and passes each recorded event on to them.
 * NewAlertingMetrics fills every pointer before it hands the set out, which is why the methods use
 * them without a null test.
 */
#include "internal/alert/metrics.h"

#include "internal/metrics/set_builder.h"

namespace lantix::alert {

// Label values go by position and must keep the order of the names given at creation: rule, then
// severity.
void AlertingMetrics::IncFired(std::string_view rule, std::string_view severity) {
  fired_->WithLabelValues(rule, severity).Inc();
}
void AlertingMetrics::IncResolved(std::string_view rule) { resolved_->WithLabelValues(rule).Inc(); }
void AlertingMetrics::ObserveEval(double seconds) { eval_->Observe(seconds); }
void AlertingMetrics::IncNotification(std::string_view channel, std::string_view status) {
  notifs_->WithLabelValues(channel, status).Inc();
}
void AlertingMetrics::IncDropped() { dropped_->Inc(); }

Result<std::unique_ptr<AlertingMetrics>> NewAlertingMetrics(metrics::Registry& registry) {
  // The constructor is private, so make_unique could not call it; this friend function uses new.
  std::unique_ptr<AlertingMetrics> m(new AlertingMetrics());
  metrics::detail::SetBuilder b;
  m->fired_ = b.AddCounterVec("lantix_alerts_fired_total", "Total alerts fired by rule and severity.",
                              {"rule", "severity"});
  m->resolved_ = b.AddCounterVec("lantix_alerts_resolved_total", "Total alerts resolved by rule.", {"rule"});
  m->eval_ = b.AddHistogram("lantix_alert_evaluation_duration_seconds", "Time spent evaluating alert rules.",
                            {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  m->notifs_ = b.AddCounterVec("lantix_alert_notifications_sent_total",
                               "Total notification attempts by channel and status.", {"channel", "status"});
  m->dropped_ = b.AddCounter("lantix_alert_batches_dropped_total",
                             "Event batches dropped because the alert evaluator's queue was full.");
  // Registration comes last. If it fails, m is destroyed and the caller gets the error alone.
  if (auto s = b.RegisterIn(registry); !s) return FailWrap(s.error(), "alerting metrics");
  return m;
}

}  // namespace lantix::alert
