/*
 * Checks the correlator at two levels. The CorrelatorRules tests hand built events straight to the
 * pure steps and compare the returned values, with no store or bus involved. The CorrelatorFixture
 * tests store events under an area of their own, run the correlator and then read back the
 * incident rows, their event links, the published messages and the log. Most of them call
 * correlateEvents directly to skip the debounce; the last two go through triggerCorrelation and
 * depend on real time. Two tests alter the shared schema for one run and put it back before their
 * next fatal assertion, so that a failed check does not leave it altered.
 */
#include "internal/engine/correlator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>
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

TEST(CorrelatorRules, ExtractRouterIDs) {
  TopologyEvent e = Ev("link_removed",
                       {{"router_a", "1.1.1.1"}, {"router_b", "2.2.2.2"}, {"router_id", 7},
                        {"neighbor_router_id", ""}, {"other", "9.9.9.9"}},
                       "1.1.1.1");
  EXPECT_EQ(extractRouterIDs(e), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  // No router must give an empty list, not a list holding an empty string: otherwise
  // groupByRouters would see a shared router between unrelated events that name none.
  EXPECT_TRUE(extractRouterIDs(Ev("stub_removed")).empty());
  TopologyEvent adj = Ev("adjacency_down", {{"neighbor_router_id", "3.3.3.3"}});
  EXPECT_EQ(extractRouterIDs(adj), (std::vector<std::string>{"3.3.3.3"}));
  EXPECT_TRUE(isAdjacencyLifecycle(adj));
  EXPECT_FALSE(isAdjacencyLifecycle(Ev("device_removed")));
}

// Runs one table through the four steps that judge a group. The steps do not depend on
// shouldFormIncident, so rows that form no incident still have a root, severity and summary to
// check.
TEST(CorrelatorRules, GroupsFormRootCauseSeveritySummary) {
  const std::string R = "10.0.0.1", X = "10.0.0.2", Y = "10.0.0.3";
  struct Case {
    std::string name;
    std::vector<TopologyEvent> group;
    bool forms;
    std::string type, root, severity, summary;
  };
  std::vector<Case> cases = {
      {"lone link up", {LinkEv("link_state_changed", "a", "b", "up")}, false, "unknown", "", "info",
       "Correlated topology events: 1 link state change"},
      {"three stubs",
       {Ev("stub_removed", {}, R), Ev("stub_removed", {}, R), Ev("stub_removed", {}, R)},
       true, "unknown", "", "info", "Correlated topology events: 3 stubs withdrawn"},
      {"two links of R",
       {LinkEv("link_removed", R, X), LinkEv("link_removed", Y, R)},
       true, "node_failure", R, "warning", "Node 10.0.0.1 failure: 2 links down"},
      {"device with its links",
       {LinkEv("link_removed", R, X), Ev("device_removed", {{"router_id", R}}, ""),
        LinkEv("link_removed", R, Y)},
       true, "device_down", R, "critical", "Router 10.0.0.1 failure: 1 device removed, 2 links down"},
      {"one link down",
       {LinkEv("link_state_changed", "B", "A", "down")},
       true, "link_down", "A", "warning", "Link down at A: 1 link state change"},
      {"two links down at R",
       {LinkEv("link_state_changed", R, X, "down"), LinkEv("link_state_changed", Y, R, "down")},
       true, "node_failure", R, "warning", "Node 10.0.0.1 failure: 2 link state changes"},
      {"one removed link",
       {LinkEv("link_removed", Y, X)},
       true, "unknown", X, "warning", "Correlated events near 10.0.0.2: 1 link down"},
      {"two recoveries and a flag change",
       {Ev("device_added", {}, R), Ev("device_added", {}, R), Ev("device_flags_changed", {}, R)},
       false, "unknown", "", "info", "Correlated topology events: 1 device_flags_changed, 2 device_added"},
      {"three disturbances without failure",
       {Ev("device_flags_changed", {}, R), LinkEv("link_state_changed", R, X, "init"),
        Ev("mpls_tunnel_down", {{"router_a", R}})},
       true, "unknown", "", "info",
       "Correlated topology events: 1 device_flags_changed, 1 link state change, 1 mpls_tunnel_down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A flag change with two device_added events counts one disturbance, since recoveries are left
    // out, and stays below three. A link going to "init" is neither failure nor recovery, so it
    // does count, and with a flag change and a tunnel event it reaches three without any failure.
    EXPECT_EQ(shouldFormIncident(c.group), c.forms);
    // A removed device wins over links. Otherwise a router named by two failed links is the node
    // at fault, whichever end it is on: R is router_a of one link and router_b of the other. With
    // a single failed link both ends are named once and the lower ID as text is taken, so B-A
    // gives A. A lone link going down is "link_down", but a lone removed link stays "unknown"
    // while still naming a router.
    auto root = inferRootCause(c.group);
    EXPECT_EQ(root.type, c.type);
    EXPECT_EQ(root.router_id, c.root);
    // Severity follows the event types alone, not the inferred root: a lone removed link has an
    // unknown root and is still a warning, while three withdrawn stubs are only info.
    EXPECT_EQ(incidentSeverity(c.group), c.severity);
    // The summary is built from the root inferred above, so a wrong root shows up here as well.
    // Types without a phrase of their own appear under their raw name, as in "1
    // device_flags_changed".
    EXPECT_EQ(buildSummary(root.type, root.router_id, c.group), c.summary);
  }
}

TEST(CorrelatorRules, SummaryPhrasesSortAsText) {
  std::vector<TopologyEvent> group;
  for (int i = 0; i < 10; ++i) group.push_back(LinkEv("link_removed", "a", "b"));
  group.push_back(Ev("device_removed", {}, "r"));
  group.push_back(Ev("device_removed", {}, "r"));
  // Phrases are ordered character by character with their count in front, so "10 links" precedes
  // "2 devices" because '1' sorts before '2'. Neither the number nor the gravity of the event
  // decides the order.
  EXPECT_EQ(buildSummary("device_down", "r", group), "Router r failure: 10 links down, 2 devices removed");
}

TEST(CorrelatorRules, DetailCountsTypesAndSortsRouters) {
  std::vector<TopologyEvent> group = {LinkEv("link_removed", "10.0.0.1", "10.0.0.3"),
                                      LinkEv("link_removed", "10.0.0.2", "10.0.0.1")};
  auto d = buildDetail("node_failure", "10.0.0.1", group);
  EXPECT_EQ(d, nlohmann::json::parse(R"({"root_cause_type": "node_failure", "root_cause_id": "10.0.0.1",
      "event_type_counts": {"link_removed": 2},
      "affected_routers": ["10.0.0.1", "10.0.0.2", "10.0.0.3"]})"));
  // The detail keeps the root_cause_id key with an empty value when there is no root; the
  // published message leaves the key out instead.
  EXPECT_EQ(buildDetail("unknown", "", {Ev("stub_removed")})["root_cause_id"], "");
}

TEST(CorrelatorRules, GroupingFollowsChainsOfSharedRouters) {
  std::vector<TopologyEvent> batch = {
      LinkEv("link_removed", "A", "B"),  // 0
      LinkEv("link_removed", "C", "D"),  // 1
      Ev("link_removed"),                // 2: no router
      LinkEv("link_removed", "B", "C"),  // 3 joins 0 and 1
      Ev("stub_removed", {}, "E"),       // 4
      Ev("stub_removed"),                // 5: no router
  };
  // Event 3 names B and C and so merges two groups that had already begun apart, {0} and {1}.
  // Adding it only to the first match would leave event 1 on its own. Events 2 and 5 both lack a
  // router, which is not a reason to put them together.
  EXPECT_EQ(groupByRouters(batch),
            (std::vector<std::vector<size_t>>{{0, 1, 3}, {2}, {4}, {5}}));
}

TEST_F(CorrelatorFixture, RemovedRouterWithItsLinksIsOneIncident) {
  const std::string area = NewArea();
  const std::string R = "10.1.0.1";
  auto stored = Store(area, {Ev("device_removed", {{"router_id", R}}, R), LinkEv("link_removed", R, "10.1.0.2"),
                             LinkEv("link_removed", "10.1.0.3", R),
                             // never part of an incident
                             Ev("adjacency_down", {{"neighbor_router_id", R}, {"new_state", "Down"}})});
  // The direct call returns after the incident is stored, so the rows can be read at once.
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));

  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 1u);
  const auto& inc = incidents[0];
  EXPECT_EQ(inc.Status, "active");
  EXPECT_EQ(inc.Severity, "critical");
  EXPECT_EQ(inc.RootCauseType, "device_down");
  EXPECT_EQ(inc.RootCauseID, R);
  EXPECT_EQ(inc.Summary, "Router 10.1.0.1 failure: 1 device removed, 2 links down");
  EXPECT_EQ(inc.EventCount, 3);
  EXPECT_EQ((*inc.Detail)["event_type_counts"], nlohmann::json({{"device_removed", 1}, {"link_removed", 2}}));
  EXPECT_EQ((*inc.Detail)["affected_routers"], nlohmann::json({"10.1.0.1", "10.1.0.2", "10.1.0.3"}));
  // The fourth stored event, the adjacency one, must not be linked, although it names R like the
  // other three.
  EXPECT_EQ(LinkedIDs(inc.ID), IDs({stored[0], stored[1], stored[2]}));
  // The incident's time span comes from the events' own times, whatever their order in the batch,
  // and not from the time of the run.
  EXPECT_EQ(inc.FirstEventAt, std::min({stored[0].EventTime, stored[1].EventTime, stored[2].EventTime}));
  EXPECT_EQ(inc.LastEventAt, std::max({stored[0].EventTime, stored[1].EventTime, stored[2].EventTime}));

  // The message may arrive after the run has returned, so it is given up to 3 seconds.
  auto msgs = inbox_->WaitFor(1, 3s);
  auto pub = Published(area);
  ASSERT_EQ(pub.size(), 1u);
  std::vector<std::string> keys;
  // The keys are compared in the order they were sent, so Published has to preserve it. A plain
  // nlohmann::json object would sort them by name and put area_id first.
  for (auto it = pub[0].begin(); it != pub[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "incident_id", "area_id", "status", "severity",
                                            "root_cause_type", "root_cause_id", "summary", "event_count",
                                            "first_event_at", "last_event_at", "timestamp"}));
  EXPECT_EQ(pub[0]["type"], "topology_incident");
  EXPECT_EQ(pub[0]["incident_id"], inc.ID);
  EXPECT_EQ(pub[0]["status"], "active");
  EXPECT_EQ(pub[0]["severity"], "critical");
  EXPECT_EQ(pub[0]["root_cause_id"], R);
  EXPECT_EQ(pub[0]["summary"], inc.Summary);
  EXPECT_EQ(pub[0]["event_count"], 3);
  EXPECT_EQ(pub[0]["first_event_at"], FormatRFC3339(inc.FirstEventAt));
  auto ts = ParseRFC3339(pub[0]["timestamp"].get<std::string>());
  ASSERT_TRUE(ts);
  // The timestamp is the time of publishing, which the test cannot know exactly, so it only has to
  // be near the present.
  EXPECT_LT(std::chrono::abs(Now() - *ts), 10s);
  EXPECT_EQ(logs_->Matching({"created topology incident", inc.ID, "\"events\":3"}).size(), 1u);

  // The adjacency event stays uncorrelated; a second run finds nothing new to do.
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  // The three linked events no longer count as uncorrelated, and the adjacency event is dropped
  // before grouping, so the second run has no group to write.
  EXPECT_EQ(Incidents(area).size(), 1u);
  // Looking back an hour, far beyond the run's 30 seconds, keeps a slow test from losing the event
  // to its age.
  auto left = store_->ListRecentUncorrelatedEvents(bg_, area, Now() - 1h);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].EventType, "adjacency_down");
}

TEST_F(CorrelatorFixture, UnrelatedFailuresGiveOneIncidentEachWithoutRootKeyWhenNone) {
  const std::string area = NewArea();
  // Two failures that share no router, and a removed link whose ends are unnamed.
  Store(area, {LinkEv("link_state_changed", "10.2.0.1", "10.2.0.2", "down"),
               LinkEv("link_state_changed", "10.2.0.9", "10.2.0.8", "down"), Ev("link_removed")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 3u);
  std::multiset<std::string> roots;
  for (const auto& i : incidents) roots.insert(i.RootCauseType + "/" + i.RootCauseID);
  EXPECT_EQ(roots, (std::multiset<std::string>{"link_down/10.2.0.1", "link_down/10.2.0.8", "unknown/"}));
  inbox_->WaitFor(3, 3s);
  auto pub = Published(area);
  ASSERT_EQ(pub.size(), 3u);
  int without_root = 0;
  for (const auto& p : pub) without_root += p.contains("root_cause_id") ? 0 : 1;
  // The stored row has an empty RootCauseID for the unnamed link, while its message has no such
  // key.
  EXPECT_EQ(without_root, 1);
}

TEST_F(CorrelatorFixture, QuietBurstsBelowTheThresholdFormNothing) {
  const std::string area = NewArea();
  Store(area, {LinkEv("link_state_changed", "10.3.0.1", "10.3.0.2", "up"), Ev("stub_removed", {}, "10.3.0.1")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  EXPECT_TRUE(Incidents(area).empty());
}

TEST_F(CorrelatorFixture, StubBurstsWithoutRootRouterAreNeverDeduplicated) {
  const std::string area = NewArea();
  // The first round's incident is still open during the second. Suppression needs a root router to
  // match on, and stub events give none, so each round writes its own incident. Each summary says
  // 3 stubs, not 6, because events already linked are not read again.
  for (int round = 0; round < 2; ++round) {
    Store(area, {Ev("stub_removed", {{"network", "192.0.2.0/24"}}, "10.4.0.1"),
                 Ev("stub_removed", {{"network", "192.0.2.64/26"}}, "10.4.0.1"),
                 Ev("stub_removed", {{"network", "198.51.100.0/24"}}, "10.4.0.1")});
    ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  }
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 2u);
  for (const auto& i : incidents) {
    EXPECT_EQ(i.RootCauseType, "unknown");
    EXPECT_EQ(i.RootCauseID, "");
    EXPECT_EQ(i.Severity, "info");
    EXPECT_EQ(i.Summary, "Correlated topology events: 3 stubs withdrawn");
  }
}

TEST_F(CorrelatorFixture, OpenIncidentOfTheSameRootSuppressesANewOne) {
  const std::string area = NewArea();
  const std::string R = "10.5.0.1";
  // R is an end of both links, so the root is node_failure at R; the next pair of links below
  // yields the same root.
  Store(area, {LinkEv("link_removed", R, "10.5.0.2"), LinkEv("link_removed", R, "10.5.0.3")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  ASSERT_EQ(Incidents(area).size(), 1u);
  const std::string first = Incidents(area)[0].ID;

  // Same root again: nothing written, the events stay uncorrelated.
  auto again = Store(area, {LinkEv("link_removed", R, "10.5.0.4"), LinkEv("link_removed", R, "10.5.0.5")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  ASSERT_EQ(Incidents(area).size(), 1u);
  auto left = store_->ListRecentUncorrelatedEvents(bg_, area, Now() - 1h);
  ASSERT_TRUE(left);
  EXPECT_EQ(correlator_testing::CorrelatorFixture::IDs(*left), IDs(again));

  // Once resolved, the same disturbance makes a new incident of its own.
  ASSERT_TRUE(store_->ResolveIncident(bg_, first));
  // The events held back before are still uncorrelated and within the 30-second window, so this
  // run picks them up without new ones being stored.
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 2u);
  // Index 0 is the latest incident, so Incidents is expected to list the newest first.
  EXPECT_EQ(LinkedIDs(incidents[0].ID), IDs(again));

  // Another root type at the same router is not a duplicate.
  Store(area, {LinkEv("link_state_changed", R, "10.5.0.9", "down")});
  // The node_failure incident just made at R is still open, but a duplicate must match in both
  // root type and router, and a single downed link gives link_down.
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 3u);
  EXPECT_EQ(incidents[0].RootCauseType, "link_down");
  EXPECT_EQ(incidents[0].RootCauseID, R);
}

TEST_F(CorrelatorFixture, EventsOlderThanTheWindowAreNotConsidered) {
  const std::string area = NewArea();
  // The last argument is the event's age: 40 seconds puts the removed device outside the 30-second
  // window. Had it been read, the result would be device_down with two events; the link alone
  // gives an unknown root and a count of 1.
  Store(area, {Ev("device_removed", {}, "10.6.0.1", 40s), LinkEv("link_removed", "10.6.0.1", "10.6.0.2")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].RootCauseType, "unknown");
  EXPECT_EQ(incidents[0].EventCount, 1);
}

TEST_F(CorrelatorFixture, RecorderEventsAreDroppedUnlessTheLookupFails) {
  const std::string area = NewArea();
  const std::string rec = "10.7.0.254";
  // The upsert marks the router as a recorder whether or not it already has a device row.
  Exec("INSERT INTO device (router_id, is_collector) VALUES ($1::inet, true) "
       "ON CONFLICT (router_id) DO UPDATE SET is_collector = true",
       pg::Args(rec));
  // The recorder's own link goes, though it also names an ordinary router; the other
  // router's loss alone is one failure.
  Store(area, {LinkEv("link_removed", rec, "10.7.0.1"), LinkEv("link_removed", "10.7.0.1", "10.7.0.2")});
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  auto incidents = Incidents(area);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].EventCount, 1);
  EXPECT_EQ(incidents[0].RootCauseType, "unknown");

  // Without the device table the lookup fails and nothing is dropped.
  const std::string area2 = NewArea();
  Store(area2, {LinkEv("link_removed", rec, "10.7.1.1"), LinkEv("link_removed", "10.7.1.1", "10.7.1.2")});
  Exec("ALTER TABLE device RENAME TO device_hidden_by_test");
  // The result is kept and checked only after the table has its name back.
  auto st = corr_->correlateEvents(bg_, area2);
  Exec("ALTER TABLE device_hidden_by_test RENAME TO device");
  ASSERT_TRUE(st);
  incidents = Incidents(area2);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].RootCauseType, "node_failure");
  EXPECT_EQ(incidents[0].RootCauseID, "10.7.1.1");
  EXPECT_EQ(incidents[0].EventCount, 2);
  // Exactly one line is expected: the lookup of the first run succeeded and must not have logged
  // this.
  EXPECT_EQ(logs_->Matching({"recorder lookup failed; not excluding recorders"}).size(), 1u);
}

TEST_F(CorrelatorFixture, FailedTransactionLeavesNothingBehind) {
  const std::string area = NewArea();
  // The link insert of this area fails inside the transaction, after the incident row
  // was written.
  Exec(fmt::format(R"(CREATE FUNCTION corr_test_fail_links() RETURNS trigger AS $$
      BEGIN
        IF EXISTS (SELECT 1 FROM topology_event WHERE id = NEW.event_id AND area_id = '{}') THEN
          RAISE EXCEPTION 'links refused by test';
        END IF;
        RETURN NEW;
      END $$ LANGUAGE plpgsql)", area));
  // The trigger fires for link inserts of every area, but the function raises only for events of
  // this one.
  Exec("CREATE TRIGGER corr_test_fail_links BEFORE INSERT ON topology_incident_event "
       "FOR EACH ROW EXECUTE FUNCTION corr_test_fail_links()");
  Store(area, {LinkEv("link_removed", "10.8.0.1", "10.8.0.2"), LinkEv("link_removed", "10.8.0.1", "10.8.0.3")});
  auto st = corr_->correlateEvents(bg_, area);
  Exec("DROP TRIGGER corr_test_fail_links ON topology_incident_event");
  Exec("DROP FUNCTION corr_test_fail_links()");
  ASSERT_TRUE(st) << "a failed write is logged, not returned";
  EXPECT_TRUE(Incidents(area).empty());
  // Counts the rows directly in the table, to show that the incident row written before the
  // failure was rolled back too.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM topology_incident WHERE area_id = $1::uuid", pg::Args(area)), "0");
  EXPECT_EQ(logs_->Matching({"failed to persist incident", area, "links refused by test"}).size(), 1u);
  // A message that should not come cannot be waited for, so the test allows it 300 ms to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Published(area).empty());

  // The events stay uncorrelated, so the next run makes the incident.
  ASSERT_TRUE(corr_->correlateEvents(bg_, area));
  ASSERT_EQ(Incidents(area).size(), 1u);
  EXPECT_EQ(Incidents(area)[0].EventCount, 2);
}

TEST_F(CorrelatorFixture, ListingFailureIsTheRunsError) {
  auto [ctx, cancel] = Context::WithCancel(bg_);
  // Cancelling before the call makes the first store query fail, the one failure that
  // correlateEvents returns to its caller.
  cancel();
  auto st = corr_->correlateEvents(ctx, NewArea());
  ASSERT_FALSE(st);
  // rfind with position 0 tests only the start of the message; the cause that follows the prefix
  // is left open.
  EXPECT_EQ(st.error().message().rfind("list uncorrelated events: ", 0), 0u) << st.error().message();
}

TEST_F(CorrelatorFixture, TriggersAreDebouncedPerArea) {
  const std::string a = NewArea(), b = NewArea();
  const std::string R = "10.9.0.1";
  auto start = std::chrono::steady_clock::now();
  // A burst in area a at 0 s, 1.5 s and 3 s, one event each; a run before the last
  // event would make an incident without it.
  Store(a, {LinkEv("link_removed", R, "10.9.0.2")});
  corr_->triggerCorrelation(bg_, a);
  Store(b, {LinkEv("link_removed", "10.9.1.1", "10.9.1.2")});
  // This request falls between those of area a, so it shows that neither area pushes back the
  // other's run.
  corr_->triggerCorrelation(bg_, b);
  std::this_thread::sleep_for(1500ms);
  Store(a, {LinkEv("link_removed", R, "10.9.0.3")});
  corr_->triggerCorrelation(bg_, a);
  std::this_thread::sleep_for(1500ms);
  Store(a, {LinkEv("link_removed", R, "10.9.0.4")});
  corr_->triggerCorrelation(bg_, a);

  // Area b ran on its own, 2 s after its only request.
  EXPECT_EQ(Published(b).size(), 1u);
  // About 3 seconds have passed. Without the debounce, or if later requests did not move the due
  // time, area a would have run at 2 seconds.
  EXPECT_TRUE(Published(a).empty());
  // The 10-second limit ends the wait if no message comes, so the test fails instead of hanging.
  while (Published(a).empty() && std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(50ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(Published(a).size(), 1u);
  // The last request comes at 3 seconds or later and the run 2 seconds after it, so about 5
  // seconds is the earliest; 100 ms are allowed as tolerance.
  EXPECT_GE(elapsed, 4900ms);
  auto incidents = Incidents(a);
  ASSERT_EQ(incidents.size(), 1u);
  // One incident with all three events proves that the burst cost a single run after its last
  // event.
  EXPECT_EQ(incidents[0].EventCount, 3);
  EXPECT_EQ(incidents[0].RootCauseType, "node_failure");
  EXPECT_EQ(Incidents(b).size(), 1u);
}

TEST_F(CorrelatorFixture, CloseDropsPendingRequests) {
  const std::string area = NewArea();
  Store(area, {LinkEv("link_removed", "10.10.0.1", "10.10.0.2")});
  corr_->triggerCorrelation(bg_, area);
  corr_->Close();
  // A request after Close must be ignored, not scheduled or treated as an error.
  corr_->triggerCorrelation(bg_, area);
  // Waits longer than the 2-second debounce, so that either request would have had its run by now
  // if it had survived.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(Incidents(area).empty());
}

}  // namespace
}  // namespace lantix::engine
