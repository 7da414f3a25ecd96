/*
 * Checks both metric groups against tables of expected names, types, labels, help texts and
 * buckets. Each test fills a registry of its own, touches every vector once so that it has a
 * series, and hands the registry to a shared comparison helper. Registering again in the same
 * registry must then fail as a duplicate. The poller metrics are new for each set, while the
 * discovery metrics are process-wide variables whose series outlive the test's registry.
 */
#include "internal/snmp/metrics.h"

#include <gtest/gtest.h>

#include <map>

namespace lantix::snmp {
namespace {

// One expected family. `buckets` stays empty for counters and gauges, and the comparison then
// demands that the gathered sample has none either.
struct Want {
  const char* name;
  metrics::MetricType type;
  std::vector<std::string> labels;  // variable labels, sorted
  const char* help;
  std::vector<double> buckets;  // histograms only
};

// The bounds a histogram gets when it is added without its own list.
const std::vector<double> kDefault = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Written out as literals, not computed, so a mistake in the doubling code cannot hide in the
// expectation as well.
const std::vector<double> kEigrpWalk = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
const std::vector<double> kSampleGap = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 153600};

using T = metrics::MetricType;

// The rows follow the order of registration for reading only, as families are looked up by name.
// Labels are in sorted order, so a vector declared with target, result appears here as result,
// target.
const Want kPoller[] = {
    {"lantix_snmp_polls_total", T::kCounter, {"target"}, "Total number of SNMP polls performed.", {}},
    {"lantix_snmp_poll_errors_total", T::kCounter, {"target"},
     "Failed SNMP polls, counted once per poll whichever rung failed (client setup, connect, or a walk that timed out "
     "after connecting).",
     {}},
    {"lantix_snmp_poll_duration_seconds", T::kHistogram, {}, "Duration of SNMP poll operations.", kDefault},
    {"lantix_snmp_targets_active", T::kGauge, {}, "Number of active SNMP targets being polled.", {}},
    {"lantix_snmp_mpls_tunnels_discovered", T::kGauge, {"target"},
     "Logical MPLS-TE tunnels observed on the target in the last walk.", {}},
    {"lantix_snmp_mpls_walk_duration_seconds", T::kHistogram, {}, "Duration of MPLS-TE tunnel table walks.", kDefault},
    {"lantix_snmp_mpls_walk_errors_total", T::kCounter, {"target"}, "Total number of failed MPLS-TE tunnel walks.", {}},
    {"lantix_snmp_l2vpn_pws_discovered", T::kGauge, {"target"}, "Pseudowires observed on the target in the last walk.",
     {}},
    {"lantix_snmp_l2vpn_walk_duration_seconds", T::kHistogram, {}, "Duration of pseudowire table walks.", kDefault},
    {"lantix_snmp_l2vpn_walk_errors_total", T::kCounter, {"target"}, "Total number of failed pseudowire walks.", {}},
    {"lantix_snmp_eigrp_route_walk_duration_seconds", T::kHistogram, {"target"},
     "Duration of complete or failed EIGRP topology-table walks.", kEigrpWalk},
    {"lantix_snmp_eigrp_route_walk_last_duration_seconds", T::kGauge, {"target"},
     "Duration of the latest EIGRP topology-table walk; use max_over_time for an observed maximum.", {}},
    {"lantix_snmp_eigrp_route_walks_total", T::kCounter, {"result", "target"},
     "EIGRP topology-table walks by completeness result.", {}},
    {"lantix_snmp_eigrp_history_writes_total", T::kCounter, {"outcome", "target"},
     "EIGRP route-history write attempts by outcome.", {}},
    {"lantix_snmp_eigrp_history_sample_gap_seconds", T::kHistogram, {"target"},
     "Elapsed time between consecutive complete EIGRP route observations.", kSampleGap},
    {"lantix_snmp_eigrp_history_configured_cadence_seconds", T::kGauge, {"target"},
     "Configured scheduled cadence used to calculate EIGRP history coverage.", {}},
    {"lantix_snmp_eigrp_history_lease_expirations_total", T::kCounter, {"target"},
     "Complete EIGRP observations that resumed after the previous freshness lease expired.", {}},
};

// Kept apart from the poller's table because the helper demands an exact match of the whole
// registry, and this group is tested in a registry without the poller's set.
const Want kDiscovery[] = {
    {"lantix_snmp_lsdb_walk_truncated_total", T::kCounter, {"area", "protocol", "target"},
     "LSDB walks rejected as incomplete after transport recovery and structural validation, by target, area and "
     "protocol.",
     {}},
    {"lantix_snmp_isis_area_verification", T::kGauge, {"area", "collector", "state"},
     "Latest IS-IS area verification verdict as a one-hot gauge by collector, area and state.", {}},
    {"lantix_snmp_isis_bootstrap_areas", T::kGauge, {"collector", "state"},
     "Current IS-IS bootstrap area counts by parent collector and lifecycle state.", {}},
};

// The registry must hold exactly the wanted families, each with one sample. A failed ASSERT leaves
// only this helper, not the test that called it.
void ExpectFamilies(const metrics::Registry& reg, std::span<const Want> want) {
  std::map<std::string, metrics::Family> got;
  for (auto& f : reg.Gather()) got[f.name] = f;
  // Equal sizes together with the lookup of each wanted name below rule out extra families as well
  // as absent ones.
  ASSERT_EQ(got.size(), want.size());
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    // Has to come before the [] lookup, which would insert an empty family for an absent name and
    // give misleading mismatches.
    ASSERT_TRUE(got.contains(w.name));
    const metrics::Family& f = got[w.name];
    EXPECT_EQ(f.type, w.type);
    EXPECT_EQ(f.help, w.help);
    // Callers must use a single combination of label values per vector, otherwise there are more
    // samples and this stops the comparison.
    ASSERT_EQ(f.samples.size(), 1u);
    std::vector<std::string> labels;
    // Only label names are compared, in the order the sample lists them; the values are free.
    for (const auto& [k, v] : f.samples[0].labels) labels.push_back(k);
    EXPECT_EQ(labels, w.labels);
    std::vector<double> bounds;
    // The counts are ignored, and the bounds must match without a closing infinity entry, as the
    // expected lists have none.
    for (const auto& [b, n] : f.samples[0].buckets) bounds.push_back(b);
    EXPECT_EQ(bounds, w.buckets);
  }
}

TEST(PollerMetricsTest, SeventeenMetricsWithTheirNamesLabelsAndBuckets) {
  metrics::Registry reg;
  auto made = NewPollerMetrics(reg);
  ASSERT_TRUE(made) << made.error().message();
  // Refers into the object owned by `made`, which therefore has to stay alive for the rest of the
  // test.
  PollerMetrics& m = **made;
  // Before a poll only the four metrics without labels have a series.
  EXPECT_EQ(reg.Gather().size(), 4u);
  // A vector shows up in Gather only once a label combination has been used, so each one is
  // touched, with the same target throughout to keep one sample per family.
  m.PollsTotal->WithLabelValues("198.51.100.2").Inc();
  m.PollErrors->WithLabelValues("198.51.100.2").Inc();
  m.PollDuration->Observe(0.2);
  m.TargetsActive->Set(3);
  m.MPLSTunnels->WithLabelValues("198.51.100.2").Set(4);
  m.MPLSWalkDuration->Observe(1);
  m.MPLSWalkErrors->WithLabelValues("198.51.100.2").Inc();
  m.L2VPNPWs->WithLabelValues("198.51.100.2").Set(2);
  m.L2VPNWalkDuration->Observe(1);
  m.L2VPNWalkErrors->WithLabelValues("198.51.100.2").Inc();
  m.EigrpRouteWalkDuration->WithLabelValues("198.51.100.2").Observe(3);
  m.EigrpRouteWalkLastDuration->WithLabelValues("198.51.100.2").Set(3);
  // Values go in declared order, target then result, although the gathered labels are expected
  // sorted.
  m.EigrpRouteWalks->WithLabelValues("198.51.100.2", "complete").Inc();
  m.EigrpHistoryWrites->WithLabelValues("198.51.100.2", "written").Inc();
  m.EigrpHistorySampleGap->WithLabelValues("198.51.100.2").Observe(700);
  m.EigrpHistoryCadence->WithLabelValues("198.51.100.2").Set(900);
  m.EigrpHistoryLeaseExpirations->WithLabelValues("198.51.100.2").Inc();
  ExpectFamilies(reg, kPoller);

  // A sample gap of 700 s lands in the 1200 s bucket and above, not in 600 s.
  const std::string text = reg.Expose();
  // Buckets are cumulative: the single observation of 700 counts 0 up to 600 and 1 from 1200 on.
  EXPECT_NE(text.find("lantix_snmp_eigrp_history_sample_gap_seconds_bucket{target=\"198.51.100.2\",le=\"600\"} 0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("lantix_snmp_eigrp_history_sample_gap_seconds_bucket{target=\"198.51.100.2\",le=\"1200\"} 1"),
            std::string::npos);

  // A second set in the same registry fails and leaves the first one as it was.
  auto again = NewPollerMetrics(reg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Code::kDuplicate)) << again.error().message();
  // The full comparison is repeated because a partial second registration would show up as a
  // changed family count or an extra sample.
  ExpectFamilies(reg, kPoller);
  // Another registry takes a set of its own.
  metrics::Registry other;
  EXPECT_TRUE(NewPollerMetrics(other));
}

// The vectors belong to the process and keep their series, so the empty check below holds only
// while no earlier test in the same run has used them.
TEST(DiscoveryMetricsTest, RegisteredOnceWithoutSeriesUntilSet) {
  metrics::Registry reg;
  ASSERT_TRUE(RegisterDiscoveryMetrics(reg));
  // Checked with ASSERT because the lines below dereference all three.
  ASSERT_NE(LSDBWalkTruncated, nullptr);
  ASSERT_NE(ISISAreaVerification, nullptr);
  ASSERT_NE(ISISBootstrapAreas, nullptr);
  EXPECT_TRUE(reg.Gather().empty());
  // Declared order is target, area, protocol; the expected table lists them sorted as area,
  // protocol, target.
  LSDBWalkTruncated->WithLabelValues("198.51.100.2", "0.0.0.1", "ospfv2").Inc();
  ISISAreaVerification->WithLabelValues("c1", "49.0001", "verified").Set(1);
  ISISBootstrapAreas->WithLabelValues("c1", "pending").Set(2);
  ExpectFamilies(reg, kDiscovery);
  // This call skips creation and offers the same three objects again, so the refusal comes from
  // the registry.
  auto again = RegisterDiscoveryMetrics(reg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Code::kDuplicate)) << again.error().message();
  // The poller's set and the discovery metrics live side by side.
  EXPECT_TRUE(NewPollerMetrics(reg));
}

}  // namespace
}  // namespace lantix::snmp
