// The SNMP poller's metric set, and the three discovery metrics every process
// registers at start for the OSPF and IS-IS discovery collectors.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::snmp {

// Built only when the poller runs with metrics enabled; otherwise the poller holds none
// and touches no metric.
struct PollerMetrics {
  std::shared_ptr<metrics::CounterVec> PollsTotal;           // target
  std::shared_ptr<metrics::CounterVec> PollErrors;           // target
  std::shared_ptr<metrics::Histogram> PollDuration;
  std::shared_ptr<metrics::Gauge> TargetsActive;
  std::shared_ptr<metrics::GaugeVec> MPLSTunnels;            // target
  std::shared_ptr<metrics::Histogram> MPLSWalkDuration;
  std::shared_ptr<metrics::CounterVec> MPLSWalkErrors;       // target
  std::shared_ptr<metrics::GaugeVec> L2VPNPWs;               // target
  std::shared_ptr<metrics::Histogram> L2VPNWalkDuration;
  std::shared_ptr<metrics::CounterVec> L2VPNWalkErrors;      // target
  std::shared_ptr<metrics::HistogramVec> EigrpRouteWalkDuration;      // target
  std::shared_ptr<metrics::GaugeVec> EigrpRouteWalkLastDuration;      // target
  std::shared_ptr<metrics::CounterVec> EigrpRouteWalks;               // target, result
  std::shared_ptr<metrics::CounterVec> EigrpHistoryWrites;            // target, outcome
  std::shared_ptr<metrics::HistogramVec> EigrpHistorySampleGap;       // target
  std::shared_ptr<metrics::GaugeVec> EigrpHistoryCadence;             // target
  std::shared_ptr<metrics::CounterVec> EigrpHistoryLeaseExpirations;  // target
};

// Registers the 17 metrics in `registry`, in declared order; a second set in the same
// registry fails (Duplicate) and registers nothing.
Result<std::unique_ptr<PollerMetrics>> NewPollerMetrics(metrics::Registry& registry = metrics::DefaultRegistry());

// The discovery metrics, reached by the discovery collectors through these variables;
// null until RegisterDiscoveryMetrics has run.
extern std::shared_ptr<metrics::CounterVec> LSDBWalkTruncated;  // target, area, protocol
extern std::shared_ptr<metrics::GaugeVec> ISISAreaVerification;  // collector, area, state
extern std::shared_ptr<metrics::GaugeVec> ISISBootstrapAreas;    // collector, state

// Registers the discovery metrics in `registry` (the process's, at start, whatever the
// role). A second registration in the same registry fails.
Status RegisterDiscoveryMetrics(metrics::Registry& registry = metrics::DefaultRegistry());

}  // namespace lantix::snmp
