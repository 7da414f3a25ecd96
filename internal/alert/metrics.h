// The alerting metrics: fired and resolved alerts, evaluation time, notification
// attempts. Every operation is a no-op on a null set (metrics off).
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::alert {

class AlertingMetrics {
 public:
  void IncFired(std::string_view rule, std::string_view severity);
  void IncResolved(std::string_view rule);
  void ObserveEval(double seconds);
  void IncNotification(std::string_view channel, std::string_view status);
  // Batches dropped because the evaluator's queue was full.
  void IncDropped();

 private:
  friend Result<std::unique_ptr<AlertingMetrics>> NewAlertingMetrics(metrics::Registry& registry);
  AlertingMetrics() = default;
  std::shared_ptr<metrics::CounterVec> fired_;
  std::shared_ptr<metrics::CounterVec> resolved_;
  std::shared_ptr<metrics::Histogram> eval_;
  std::shared_ptr<metrics::CounterVec> notifs_;
  std::shared_ptr<metrics::Counter> dropped_;
};

// Builds and registers the set; a second set in one registry is a Duplicate error.
Result<std::unique_ptr<AlertingMetrics>> NewAlertingMetrics(metrics::Registry& registry = metrics::DefaultRegistry());

inline void IncFired(AlertingMetrics* m, std::string_view rule, std::string_view severity) {
  if (m) m->IncFired(rule, severity);
}
inline void IncResolved(AlertingMetrics* m, std::string_view rule) {
  if (m) m->IncResolved(rule);
}
inline void ObserveEval(AlertingMetrics* m, double seconds) {
  if (m) m->ObserveEval(seconds);
}
inline void IncNotification(AlertingMetrics* m, std::string_view channel, std::string_view status) {
  if (m) m->IncNotification(channel, status);
}

}  // namespace lantix::alert
