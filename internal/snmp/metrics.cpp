/*
 * Builds the SNMP poller's metric set and the three process-wide discovery metrics, and puts both
 * into a metrics registry. The poller set is new on each call: a builder creates the metrics, then
 * one step registers them, and the caller owns the result. The discovery metrics are created once,
 * kept in namespace variables and offered to whichever registry is passed in. Metric names pass
 * through one prefix helper, so the two groups share a namespace and can sit in the same registry.
 */
#include "internal/snmp/metrics.h"

#include <mutex>

#include "internal/metrics/set_builder.h"

namespace lantix::snmp {

namespace {

// Part of each exported name: a change here renames all series of both groups, and the expected
// names in the tests with them.
constexpr const char* kPrefix = "lantix_snmp_";

std::string Name(const char* name) { return std::string(kPrefix) + name; }

// 12 buckets doubling from 1 s, and 10 doubling from 300 s.
std::vector<double> Doubling(double start, int n) {
  // The bound is pushed before it is doubled, so the first bucket is `start` itself and the last
  // is start * 2^(n-1): 1 with n = 12 ends at 2048, 300 with n = 10 ends at 153600.
  std::vector<double> out;
  for (int i = 0; i < n; ++i, start *= 2) out.push_back(start);
  return out;
}

}  // namespace

Result<std::unique_ptr<PollerMetrics>> NewPollerMetrics(metrics::Registry& registry) {
  auto m = std::make_unique<PollerMetrics>();
  metrics::detail::SetBuilder b;
  // Shared by the vectors keyed by target alone; the four metrics added without a label list have
  // one series for the whole poller.
  const std::vector<std::string> target{"target"};
  m->PollsTotal = b.AddCounterVec(Name("polls_total"), "Total number of SNMP polls performed.", target);
  m->PollErrors = b.AddCounterVec(Name("poll_errors_total"),
                                  "Failed SNMP polls, counted once per poll whichever rung failed (client setup, "
                                  "connect, or a walk that timed out after connecting).",
                                  target);
  m->PollDuration = b.AddHistogram(Name("poll_duration_seconds"), "Duration of SNMP poll operations.");
  m->TargetsActive = b.AddGauge(Name("targets_active"), "Number of active SNMP targets being polled.");
  m->MPLSTunnels = b.AddGaugeVec(Name("mpls_tunnels_discovered"),
                                 "Logical MPLS-TE tunnels observed on the target in the last walk.", target);
  m->MPLSWalkDuration = b.AddHistogram(Name("mpls_walk_duration_seconds"), "Duration of MPLS-TE tunnel table walks.");
  m->MPLSWalkErrors =
      b.AddCounterVec(Name("mpls_walk_errors_total"), "Total number of failed MPLS-TE tunnel walks.", target);
  m->L2VPNPWs =
      b.AddGaugeVec(Name("l2vpn_pws_discovered"), "Pseudowires observed on the target in the last walk.", target);
  m->L2VPNWalkDuration = b.AddHistogram(Name("l2vpn_walk_duration_seconds"), "Duration of pseudowire table walks.");
  m->L2VPNWalkErrors =
      b.AddCounterVec(Name("l2vpn_walk_errors_total"), "Total number of failed pseudowire walks.", target);
  // A walk can outlast the default bounds, which end at 10 s, so this one gets its own up to 2048
  // s.
  m->EigrpRouteWalkDuration =
      b.AddHistogramVec(Name("eigrp_route_walk_duration_seconds"),
                        "Duration of complete or failed EIGRP topology-table walks.", target, Doubling(1, 12));
  m->EigrpRouteWalkLastDuration =
      b.AddGaugeVec(Name("eigrp_route_walk_last_duration_seconds"),
                    "Duration of the latest EIGRP topology-table walk; use max_over_time for an observed maximum.",
                    target);
  // Label values are given by position, so callers pass the target first and the result second.
  m->EigrpRouteWalks = b.AddCounterVec(Name("eigrp_route_walks_total"),
                                       "EIGRP topology-table walks by completeness result.", {"target", "result"});
  m->EigrpHistoryWrites = b.AddCounterVec(Name("eigrp_history_writes_total"),
                                          "EIGRP route-history write attempts by outcome.", {"target", "outcome"});
  // The last bound, 153600 s, is 42 h 40 min; a longer gap shows only in the total count.
  m->EigrpHistorySampleGap =
      b.AddHistogramVec(Name("eigrp_history_sample_gap_seconds"),
                        "Elapsed time between consecutive complete EIGRP route observations.", target,
                        Doubling(300, 10));
  m->EigrpHistoryCadence =
      b.AddGaugeVec(Name("eigrp_history_configured_cadence_seconds"),
                    "Configured scheduled cadence used to calculate EIGRP history coverage.", target);
  m->EigrpHistoryLeaseExpirations =
      b.AddCounterVec(Name("eigrp_history_lease_expirations_total"),
                      "Complete EIGRP observations that resumed after the previous freshness lease expired.", target);
  // The Add calls above are not checked one by one; this status is the only one examined. On
  // failure `m` is destroyed on return, so the caller gets an error and no set.
  if (auto st = b.RegisterIn(registry); !st) return FailWrap(st.error(), "snmp poller metrics");
  return m;
}

// Assigned together inside the call_once below, so either all three are null or all three are set.
// Code that uses them has to run after a successful RegisterDiscoveryMetrics.
std::shared_ptr<metrics::CounterVec> LSDBWalkTruncated;
std::shared_ptr<metrics::GaugeVec> ISISAreaVerification;
std::shared_ptr<metrics::GaugeVec> ISISBootstrapAreas;

Status RegisterDiscoveryMetrics(metrics::Registry& registry) {
  // The variables are made once; each registry gets the same three.
  static std::once_flag made;
  // Written only inside the call_once, which finishes before any caller gets past it, so the read
  // below needs no lock.
  static std::optional<Error> made_err;
  std::call_once(made, [] {
    auto a = metrics::NewCounterVec(
        {Name("lsdb_walk_truncated_total"),
         "LSDB walks rejected as incomplete after transport recovery and structural validation, by target, area "
         "and protocol."},
        {"target", "area", "protocol"});
    auto b = metrics::NewGaugeVec(
        {Name("isis_area_verification"),
         "Latest IS-IS area verification verdict as a one-hot gauge by collector, area and state."},
        {"collector", "area", "state"});
    auto c = metrics::NewGaugeVec(
        {Name("isis_bootstrap_areas"), "Current IS-IS bootstrap area counts by parent collector and lifecycle state."},
        {"collector", "state"});
    // Nothing is published unless all three were created; the error kept is the first in the order
    // a, b, c.
    if (!a || !b || !c) {
      made_err = !a ? a.error() : !b ? b.error() : c.error();
      return;
    }
    LSDBWalkTruncated = *a;
    ISISAreaVerification = *b;
    ISISBootstrapAreas = *c;
  });
  // The once flag is spent even when creation failed, so later calls return this same error
  // instead of trying again.
  if (made_err) return Fail(*made_err);
  // The typed pointers convert to the common Collector base so that one loop can register them;
  // the first refusal ends it.
  for (const std::shared_ptr<metrics::Collector>& m :
       std::initializer_list<std::shared_ptr<metrics::Collector>>{LSDBWalkTruncated, ISISAreaVerification,
                                                                   ISISBootstrapAreas}) {
    if (auto st = registry.Register(m); !st) return FailWrap(st.error(), "snmp discovery metrics");
  }
  return Ok();
}

}  // namespace lantix::snmp
