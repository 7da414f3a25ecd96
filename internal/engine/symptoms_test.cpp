/*
 * Exercises symptom handling against a Postgres store, partly by direct calls and partly through
 * full correlateEvents runs. Incidents are produced by real runs instead of being inserted by
 * hand, so the router sets being matched are those a run stores. Event counts, linked IDs and
 * captured log lines then show which incident received a symptom. Each store-backed test works in
 * an area of its own from NewArea().
 */
#include "internal/engine/symptoms.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/engine/correlator_test_support.h"

namespace lantix::engine {
namespace {

using namespace std::chrono_literals;
using store::TopologyEvent;
using correlator_testing::CorrelatorFixture;
using correlator_testing::Ev;
using correlator_testing::LinkEv;
namespace pg = store::postgres;

// The negative list includes near misses: "mpls_tunnel_up" resembles a symptom, and
// "adjacency_down" is a failure but not a service one.
TEST(Symptoms, TheNineServiceTypes) {
  for (auto t : {"mpls_pw_down", "mpls_tunnel_down", "mpls_tunnel_rerouted", "l3vpn_vrf_down",
                 "evpn_mac_move", "evpn_pe_lost", "eigrp_neighbor_down", "bgp_moas_observed",
                 "bgp_own_as_offered"})
    EXPECT_TRUE(isServiceSymptom(t)) << t;
  for (auto t : {"link_removed", "device_removed", "mpls_tunnel_up", "adjacency_down", ""})
    EXPECT_FALSE(isServiceSymptom(t)) << t;
}

// Adds a logger that writes to the fixture's captured lines and two helpers that make and reread
// incidents.
class SymptomTest : public CorrelatorFixture {
 protected:
  logging::Logger Log() { return store::postgres::testing::CaptureLogger(logs_); }

  // An open node_failure incident of R made by a real run.
  store::TopologyIncident NodeFailure(const std::string& area, const std::string& r,
                                      const std::string& x, const std::string& y) {
    // R is an end of both removed links, once on each side, which is what makes a run blame the
    // node and not a link.
    Store(area, {LinkEv("link_removed", r, x), LinkEv("link_removed", y, r)});
    EXPECT_TRUE(corr_->correlateEvents(bg_, area));
    auto incidents = Incidents(area);
    EXPECT_FALSE(incidents.empty());
    // An empty list has already been reported as a failure; returning a blank incident avoids
    // indexing into it.
    return incidents.empty() ? store::TopologyIncident{} : incidents[0];
  }
  store::TopologyIncident Get(const std::string& id) {
    auto i = store_->GetIncident(bg_, id);
    EXPECT_TRUE(i) << i.error().message();
    return i ? *i : store::TopologyIncident{};
  }
};

// Relies on log silence as proof that the store was not asked. The first half has no symptom in
// the batch and a group event without routers, so both functions return early.
TEST_F(SymptomTest, NoSymptomOrNoRouterMeansNoStoreCall) {
  // A cancelled context makes every store call fail and log; nothing must be logged.
  auto [ctx, cancel] = Context::WithCancel(bg_);
  cancel();
  std::vector<TopologyEvent> batch = {LinkEv("link_removed", "a", "b"), Ev("stub_removed", {}, "a")};
  auto out = lateAttachSymptoms(*store_, Log(), ctx, NewArea(), batch);
  EXPECT_EQ(out.size(), 2u);
  auto swept = sweepOrphanSymptoms(*store_, Log(), ctx, NewArea(), {Ev("link_removed")}, batch);
  EXPECT_TRUE(swept.empty());
  EXPECT_TRUE(logs_->Lines().empty()) << logs_->All();

  // With a symptom the lookups do run, fail, and leave the batch alone.
  batch.push_back(Ev("mpls_pw_down", {{"router_a", "a"}}));
  // All three events come back, the symptom included, because the open-incident lookup failed.
  EXPECT_EQ(lateAttachSymptoms(*store_, Log(), ctx, NewArea(), batch).size(), 3u);
  EXPECT_TRUE(sweepOrphanSymptoms(*store_, Log(), ctx, NewArea(), batch, {}).empty());
  EXPECT_EQ(logs_->Matching({"late-attach: open-incident lookup failed"}).size(), 1u);
  EXPECT_EQ(logs_->Matching({"orphan-symptom sweep lookup failed"}).size(), 1u);
}

// Two open incidents name R, and the symptom must go to the later one alone. A second symptom, of
// an unrelated router, checks that nothing is attached without a match.
TEST_F(SymptomTest, LateSymptomJoinsTheNewestOpenIncidentOfItsRouter) {
  const std::string area = NewArea();
  const std::string R = "10.20.0.1";
  auto older = NodeFailure(area, R, "10.20.0.2", "10.20.0.3");
  // A second open incident naming R, created later.
  Store(area, {LinkEv("link_state_changed", R, "10.20.0.9", "down")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 2u);
  auto newer = incidents[0];
  // Confirms that the newest incident comes first and is the link failure, not the earlier node
  // failure.
  ASSERT_EQ(newer.RootCauseType, "link_down");

  TopologyEvent late = Ev("mpls_tunnel_down", {{"router_a", R}, {"router_b", "10.20.5.5"}});
  late.EventTime = Now() + 5s;  // later than anything the incident holds
  auto stored = Store(area, {late, Ev("l3vpn_vrf_down", {{"device_id", "x"}}, "10.20.7.7")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));

  EXPECT_EQ(Incidents(area).size(), 2u) << "the symptom forms no incident of its own";
  auto got = Get(newer.ID);
  EXPECT_EQ(got.EventCount, newer.EventCount + 1);
  // The incident's end moves forward to the symptom's time, five seconds past the events it held.
  EXPECT_EQ(got.LastEventAt, stored[0].EventTime);
  // The older incident also names R, so an unchanged count shows that matching stopped at the
  // first hit.
  EXPECT_EQ(Get(older.ID).EventCount, older.EventCount);
  auto linked = LinkedIDs(newer.ID);
  // binary_search needs sorted input, so this depends on LinkedIDs returning its IDs in order.
  EXPECT_TRUE(std::binary_search(linked.begin(), linked.end(), stored[0].ID));
  EXPECT_EQ(logs_->Matching({"late-attached service symptoms to open incident", newer.ID, "\"events\":1"}).size(), 1u);
  // The symptom of a router no incident names stays uncorrelated.
  auto left = store_->ListRecentUncorrelatedEvents(bg_, area, Now() - 1h);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, stored[1].ID);
}

// An open incident exists but does not name S, so the symptoms pass through late attachment and go
// on to ordinary grouping.
TEST_F(SymptomTest, UnmatchedSymptomsAreGroupedNormally) {
  const std::string area = NewArea();
  NodeFailure(area, "10.21.0.1", "10.21.0.2", "10.21.0.3");
  const std::string S = "10.21.9.1";
  // The three events name S in different places: router_a, the event's own entity argument and
  // router_id. Ending up in one incident with a count of 3 shows that all are recognised as the
  // same router.
  Store(area, {Ev("mpls_pw_down", {{"router_a", S}}), Ev("eigrp_neighbor_down", {}, S),
               Ev("bgp_moas_observed", {{"router_id", S}})});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 2u);
  EXPECT_EQ(incidents[0].RootCauseType, "unknown");
  EXPECT_EQ(incidents[0].Severity, "info");
  EXPECT_EQ(incidents[0].EventCount, 3);
}

// Makes linking fail for incident a while incident b works, with one symptom for each. Just a's
// symptom may come back, so a failure must not affect the other incident.
TEST_F(SymptomTest, FailedLinkingSendsOnlyThatIncidentsSymptomsBack) {
  const std::string area = NewArea();
  auto a = NodeFailure(area, "10.22.0.1", "10.22.0.2", "10.22.0.3");
  Store(area, {LinkEv("link_state_changed", "10.22.1.1", "10.22.1.2", "down")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 2u);
  auto b = incidents[0];

  // The trigger refuses inserts of links to a's ID and lets all others through, which gives a real
  // database error for one incident.
  Exec(fmt::format(R"(CREATE FUNCTION symp_test_fail_links() RETURNS trigger AS $$
      BEGIN
        IF NEW.incident_id = '{}' THEN RAISE EXCEPTION 'attach refused by test'; END IF;
        RETURN NEW;
      END $$ LANGUAGE plpgsql)", a.ID));
  Exec("CREATE TRIGGER symp_test_fail_links BEFORE INSERT ON topology_incident_event "
       "FOR EACH ROW EXECUTE FUNCTION symp_test_fail_links()");
  auto stored = Store(area, {Ev("mpls_tunnel_down", {{"router_a", "10.22.0.1"}}),
                             Ev("evpn_mac_move", {{"router_id", "10.22.1.2"}})});
  auto batch = store_->ListRecentUncorrelatedEvents(bg_, area, Now() - 1h);
  ASSERT_TRUE(batch);
  auto rest = lateAttachSymptoms(*store_, Log(), bg_, area, *batch);
  // Dropped before the assertions: a failed ASSERT leaves the test at once, and the trigger would
  // then stay behind in the database.
  Exec("DROP TRIGGER symp_test_fail_links ON topology_incident_event");
  Exec("DROP FUNCTION symp_test_fail_links()");

  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].ID, stored[0].ID);
  // The refused link must not leave a raised event count on the incident.
  EXPECT_EQ(Get(a.ID).EventCount, a.EventCount);
  EXPECT_EQ(Get(b.ID).EventCount, b.EventCount + 1);
  EXPECT_EQ(logs_->Matching({"late-attach: linking symptom events failed", a.ID, "attach refused by test"}).size(), 1u);
}

// One stored symptom should be swept in. The others fail on one condition each: 1200 s is beyond
// the 900 s lookback, and the 300 s one is recent enough but names another router.
TEST_F(SymptomTest, OrphanSymptomsAreSweptIntoTheFormingIncident) {
  const std::string area = NewArea();
  const std::string R = "10.23.0.1";
  auto old = Store(area, {Ev("evpn_pe_lost", {{"router_id", R}}, "", 600s),
                          Ev("mpls_pw_down", {{"router_a", R}}, "", 1200s),  // too old
                          Ev("mpls_tunnel_down", {{"router_a", "10.23.9.9"}}, "", 300s)});  // other router
  // The burst: R's links with a symptom of R that belongs to the batch (a member,
  // not an orphan), and another group with a symptom of its own.
  auto burst = Store(area, {LinkEv("link_removed", R, "10.23.0.2"), LinkEv("link_removed", "10.23.0.3", R),
                            LinkEv("link_removed", "10.23.5.1", "10.23.5.2"),
                            Ev("mpls_tunnel_rerouted", {{"router_a", "10.23.5.1"}}),
                            Ev("mpls_pw_down", {{"router_a", R}})});
  // A single run forms both groups, so it also shows that the sweep keeps them apart.
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  store::TopologyIncident node;
  for (const auto& i : incidents)
    if (i.RootCauseID == R) node = i;
  // Without this check a missing incident would show up as a row of confusing mismatches against a
  // blank one.
  ASSERT_FALSE(node.ID.empty());
  EXPECT_EQ(node.RootCauseType, "node_failure");
  // Four events: R's two removed links, its symptom from the batch and the swept symptom from 600
  // s ago.
  EXPECT_EQ(node.EventCount, 4);
  // The swept symptom is older than the burst, so it sets the incident's start.
  EXPECT_EQ(node.FirstEventAt, old[0].EventTime);
  // burst[2] and burst[3] belong to the other group and are left out of the maximum.
  EXPECT_EQ(node.LastEventAt, std::max({burst[0].EventTime, burst[1].EventTime, burst[4].EventTime}));
  // The summary and the type counts cover the three batch events; the swept evpn_pe_lost appears
  // in neither, although it is part of the event count and the links.
  EXPECT_EQ(node.Summary, "Node 10.23.0.1 failure: 1 mpls_pw_down, 2 links down");
  EXPECT_EQ((*node.Detail)["event_type_counts"], nlohmann::json({{"link_removed", 2}, {"mpls_pw_down", 1}}));
  EXPECT_EQ(LinkedIDs(node.ID), IDs({old[0], burst[0], burst[1], burst[4]}));
  // The count of 1 shows that R's batch symptom was not taken for an orphan.
  EXPECT_EQ(logs_->Matching({"swept orphaned service symptoms into forming incident", "\"symptoms\":1"}).size(), 1u);

  // The other group keeps its own batch symptom and takes none of R's.
  store::TopologyIncident other;
  for (const auto& i : incidents)
    if (i.ID != node.ID) other = i;
  ASSERT_FALSE(other.ID.empty());
  EXPECT_EQ(LinkedIDs(other.ID), IDs({burst[2], burst[3]}));
}

}  // namespace
}  // namespace lantix::engine
