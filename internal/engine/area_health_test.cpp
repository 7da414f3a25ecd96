// The stale-area sweep and the area-partition detector on a real bus and store, with
// the engine's clock injected so minutes of silence pass at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/bus/subjects.h"
#include "internal/engine/feeds_test_support.h"

namespace lantix::engine {
namespace {

using store::postgres::Args;
using testing::Eventually;
using testing::FeedsFixture;
using testing::SubjectRecorder;

// A clock the test moves by hand.
class ManualClock {
 public:
  Time Get() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  // Moves the time to any value, forwards or backwards; between calls the clock stands still.
  void Set(Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  // The function holds a pointer to this clock, not a copy of the time, so an engine built earlier
  // sees each later Set. The clock must therefore outlive its use.
  std::function<Time()> Fn() {
    return [this] { return Get(); };
  }

 private:
  // Lets another thread read the time while the test sets it.
  mutable std::mutex mu_;
  Time t_ = Now();
};

class AreaHealthTest : public FeedsFixture {
 protected:
  // Runs a statement that yields one row and returns its single column as text, which is why the
  // queries cast to text. It also serves INSERT ... RETURNING. A failed query marks the test as
  // failed and gives an empty string.
  std::string One(std::string_view sql, const Args& args = Args()) {
    auto rows = store_->QueryRow(ctx_, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    std::string v;
    if (rows) {
      EXPECT_TRUE(rows->Scan(v));
    }
    return v;
  }
  // A device in the area, so the area counts as active.
  std::string Populate(const std::string& area, const std::string& router_id) {
    std::string dev = One("INSERT INTO device (router_id, last_seen) VALUES ($1::inet, now()) RETURNING id::text",
                          Args(router_id));
    // Remembered so that TearDown can delete the row; the tests themselves do not have to.
    devices_.push_back(dev);
    One("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) RETURNING id::text",
        Args(dev, area));
    return dev;
  }
  void TearDown() override {
    // The store is checked because set-up may have ended before there was one. The delete needs
    // it, so it runs ahead of the base class's own tear-down.
    if (store_ && !devices_.empty())
      (void)store_->Exec(Context::Background(), "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(devices_));
    FeedsFixture::TearDown();
  }
  // Counts the matching changes over all diffs recorded for the area so far, so the tests compare
  // running totals: a second warning is seen as 2, not as another 1.
  int Changes(const std::string& area, const std::string& action) {
    int n = 0;
    for (const auto& d : diffs_->ForArea(area))
      for (const auto& c : d["changes"]) n += c["action"] == action;
    return n;
  }
  // The multiplication binds before the addition: process 1234 gives 34 * 4 = 136, so RouterID(1)
  // is 198.51.100.137. With n up to 5 the last octet stays at 201 or below.
  static std::string RouterID(int n) { return fmt::format("198.51.100.{}", n + getpid() % 50 * 4); }

  ManualClock clock_;
  std::vector<std::string> devices_;
};

// Follows one area through its whole silence: the limit itself, repeated warnings, the stored
// event and the recovery by heartbeat.
TEST_F(AreaHealthTest, StoppedCollectorWarnsStoresOneEventAndRecovers) {
  const std::string area = NewArea("ospfv2", "0.0.0.7");
  Populate(area, RouterID(1));
  BuildWarm({WithClock(clock_.Fn())});
  const Time t0 = Now();
  engine_->setAreaLastSeen(area, t0);  // the collector's last data, then silence

  clock_.Set(t0 + std::chrono::seconds(90));  // exactly 90 s: not yet stale
  // The limit is exclusive; the total of 1 after the next check shows that this one published
  // nothing.
  engine_->checkStaleWarnings(ctx_);
  clock_.Set(t0 + std::chrono::seconds(95));
  engine_->checkStaleWarnings(ctx_);
  ASSERT_TRUE(Eventually([&] { return Changes(area, "area_stale") == 1; }));
  clock_.Set(t0 + std::chrono::seconds(110));
  engine_->checkStaleWarnings(ctx_);
  ASSERT_TRUE(Eventually([&] { return Changes(area, "area_stale") == 2; }));
  // 95 seconds prints as 1m35s, so this line comes from the first warning; the check at 110
  // seconds would read 1m50s.
  EXPECT_EQ(writer_->Matching({"area stale warning", area, "\"silent_for\":\"1m35s\""}).size(), 1u) << writer_->All();
  EXPECT_TRUE(StoredEvents(area, "area_stale").empty());  // not yet 10 minutes

  clock_.Set(t0 + std::chrono::minutes(11));
  engine_->checkStaleWarnings(ctx_);
  clock_.Set(t0 + std::chrono::minutes(12));
  // A second check past 10 minutes publishes again but must not store again, hence one row below.
  engine_->checkStaleWarnings(ctx_);
  auto stored = StoredEvents(area, "area_stale");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].EntityType, "area");
  EXPECT_EQ(stored[0].EntityID, area);
  EXPECT_EQ(stored[0].Detail, (nlohmann::json{{"area_label", "0.0.0.7"}}));
  EXPECT_EQ(writer_->Matching({"area stale persisted", area}).size(), 1u);
  // Four warnings in all: at 95 seconds, 110 seconds, 11 minutes and 12 minutes.
  ASSERT_TRUE(Eventually([&] { return Changes(area, "area_stale") == 4; }));
  auto diff = diffs_->ForArea(area).back();
  EXPECT_EQ(diff["changes"][0]["data"], (nlohmann::json{{"area_id", area}, {"area_label", "0.0.0.7"}}));

  // The collector speaks again: one "area_recovered" change and a stored recovery.
  auto c = NewCollector("stale", true, area);
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(ctx_, c.ID, area));
  nlohmann::json hb = {{"type", "area.heartbeat"}, {"timestamp", "2026-12-01T10:00:00Z"}, {"collector_id", c.Name},
                       {"network", network_},      {"asn", 65001},  {"domain", "core"}, {"protocol", "ospfv2"},
                       {"process_id", 1},          {"address_family", "ipv4"}, {"areas", {"0.0.0.7"}}};
  engine_->handleHeartbeatContext(ctx_, hb.dump());
  ASSERT_TRUE(Eventually([&] { return Changes(area, "area_recovered") == 1; }));
  // The stale event was stored at 11 minutes, so its recovery is stored as well as published.
  EXPECT_EQ(StoredEvents(area, "area_recovered").size(), 1u);
  // Fresh again: the next check warns nothing.
  clock_.Set(Now() + std::chrono::seconds(10));
  engine_->checkStaleWarnings(ctx_);
  // An absent message cannot be polled for; the pause gives a wrong fifth warning time to arrive
  // before the total is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Changes(area, "area_stale"), 4);
}

TEST_F(AreaHealthTest, SuppressedDeletedAndRestartedAreas) {
  const std::string starting = NewArea("ospfv2", "0.0.0.8");
  const std::string emptied = NewArea("ospfv2", "0.0.0.9");
  const std::string old = NewArea("ospfv2", "0.0.0.10");
  Populate(starting, RouterID(2));
  const std::string dev = Populate(emptied, RouterID(3));
  Populate(old, RouterID(4));
  auto c = NewCollector("starting", true, starting);
  // This status is what holds back the warning for the first area, although it has been silent for
  // an hour.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE collector_config SET status = 'discovering' WHERE id = $1::uuid", Args(c.ID)));
  BuildWarm({WithClock(clock_.Fn())});
  const Time t0 = Now();
  engine_->setAreaLastSeen(starting, t0 - std::chrono::hours(1));
  // Two minutes is past the 90-second limit but short of the 10 minutes after which an event is
  // stored.
  engine_->setAreaLastSeen(emptied, t0 - std::chrono::minutes(2));
  // After a restart an area already 15 minutes silent is warned and stored at once.
  engine_->setAreaLastSeen(old, t0 - std::chrono::minutes(15));
  engine_->setAreaLastSeen("not-a-uuid", t0 - std::chrono::hours(1));  // has a "-" but is not known: ignored safely
  clock_.Set(t0);
  engine_->checkStaleWarnings(ctx_);
  // Waiting for the two expected warnings first gives the check on the third area below some
  // meaning, as the same sweep handled all of them.
  ASSERT_TRUE(Eventually([&] { return Changes(emptied, "area_stale") == 1 && Changes(old, "area_stale") == 1; }));
  EXPECT_EQ(StoredEvents(old, "area_stale").size(), 1u);
  EXPECT_EQ(Changes(starting, "area_stale"), 0);

  // The warned area loses its last member: one "area_recovered", then it is forgotten.
  ASSERT_TRUE(store_->Exec(ctx_, "DELETE FROM device_area_membership WHERE device_id = $1::uuid", Args(dev)));
  // The clock has not moved since the last check, so the missing membership row is the only cause
  // of the new outcome.
  engine_->checkStaleWarnings(ctx_);
  ASSERT_TRUE(Eventually([&] { return Changes(emptied, "area_recovered") == 1; }));
  EXPECT_FALSE(engine_->areaLastSeen(emptied));
  // With the last-seen entry gone there is nothing left to recover, so this check must not
  // announce it a second time.
  engine_->checkStaleWarnings(ctx_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Changes(emptied, "area_recovered"), 1);
  EXPECT_EQ(Changes(starting, "area_stale"), 0);
}

TEST_F(AreaHealthTest, SweepHonoursGraceAndRetentionSetting) {
  const std::string area = NewArea("ospfv2", "0.0.0.11");
  const std::string dev = Populate(area, RouterID(5));
  BuildWarm({WithClock(clock_.Fn())});
  // The area is 3 hours silent against a retention of 2 hours, so age alone would let the sweep
  // remove it in both halves of the test.
  ASSERT_TRUE(store_->SetSystemSetting(ctx_, "topology.stale_retention_hours", "2"));
  const Time t0 = Now();
  engine_->setAreaLastSeen(area, t0 - std::chrono::hours(3));
  clock_.Set(t0);
  engine_->setStaleSweepReadyAt(t0 + std::chrono::minutes(10));  // just started: no sweep yet
  engine_->sweepStaleAreas(ctx_);
  // The grace period wins over the age: the membership is still there.
  EXPECT_EQ(One("SELECT count(*)::text FROM device_area_membership WHERE area_id = $1::uuid", Args(area)), "1");

  // One second in the past ends the grace period without moving the clock, so the area's silence
  // is still exactly 3 hours.
  engine_->setStaleSweepReadyAt(t0 - std::chrono::seconds(1));
  engine_->sweepStaleAreas(ctx_);
  EXPECT_EQ(One("SELECT count(*)::text FROM device_area_membership WHERE area_id = $1::uuid", Args(area)), "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM device WHERE id = $1::uuid", Args(dev)), "0");  // orphan removed
  ASSERT_TRUE(Eventually([&] { return Changes(area, "stale_sweep") == 1; }));
  // The swept area is forgotten in memory too, not only in the database.
  EXPECT_FALSE(engine_->areaLastSeen(area));
  // The setting is not bound to this test's area, so it is taken out again for the tests that
  // follow.
  ASSERT_TRUE(store_->Exec(ctx_, "DELETE FROM system_setting WHERE key = 'topology.stale_retention_hours'"));
}

// ---- partition detector ----

class PartitionDetectorTest : public AreaHealthTest {
 protected:
  // Creates a collector the detector counts as live: enabled, "running" and with data just
  // received. The later tests take these conditions away one at a time.
  store::CollectorConfig Running(const std::string& suffix, const std::string& area) {
    auto c = NewCollector(suffix, true, area);
    EXPECT_TRUE(store_->Exec(ctx_, "UPDATE collector_config SET status = 'running', last_data_at = now() WHERE id = $1::uuid",
                             Args(c.ID)));
    return c;
  }
  static RouterIDSet Routers(std::initializer_list<const char*> ids) { return RouterIDSet(ids.begin(), ids.end()); }
  // An empty result means that no partition incident is active. A failed query also returns empty,
  // but marks the test as failed, so the two are not confused.
  std::optional<store::TopologyIncident> Open(const std::string& area) {
    auto inc = store_->GetActiveIncidentByRootCause(ctx_, area, "area_partition");
    EXPECT_TRUE(inc) << inc.error().message();
    return inc ? *inc : std::nullopt;
  }
};

TEST_F(PartitionDetectorTest, ConfirmsOnTheThirdEvaluationAndResolvesOnOverlap) {
  const std::string area = NewArea("ospfv2", "0.0.0.1");
  auto a = Running("left", area), b = Running("right", area);
  // Subscribed before the first evaluation, so that the message counts below cover the whole test.
  SubjectRecorder incidents(*bus_, bus::kIncidentSubject);
  BuildWarm({WithClock(clock_.Fn())});
  // Ten minutes makes both sides old enough to count; the next test shows that 4 minutes is too
  // young.
  const Time old = Now() - std::chrono::minutes(10);
  engine_->pipeline().storeAreaView(area, a.Name, Routers({"10.0.0.1", "10.0.0.2", "10.0.0.10"}), old);
  engine_->pipeline().storeAreaView(area, b.Name, Routers({"10.0.0.3", "10.0.0.4"}), old);
  engine_->pipeline().storeAreaView(area, "", Routers({"10.0.0.9"}), old);  // unnamed: ignored

  // The two named views share no router, which is the split. It must be seen three times in a row
  // before an incident opens.
  engine_->evaluateAreaPartition(ctx_, area);
  engine_->evaluateAreaPartition(ctx_, area);
  EXPECT_FALSE(Open(area));  // not on the second
  engine_->evaluateAreaPartition(ctx_, area);
  auto inc = Open(area);
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->Severity, "warning");
  // The larger side comes first, 3 routers against 2. The area is not the backbone and no backbone
  // area is watched here, so the outcome stays unknown and the severity is only a warning.
  EXPECT_EQ(inc->Summary, fmt::format("Area 0.0.0.1 partition: 3 routers ({}) vs 2 routers ({}) \u2014 backbone not "
                                      "monitored, cannot determine isolation",
                                      a.Name, b.Name));
  EXPECT_EQ(inc->Detail["consequence"], "unknown");
  EXPECT_EQ(inc->Detail["components"][0]["router_ids"], (nlohmann::json{"10.0.0.1", "10.0.0.10", "10.0.0.2"}));
  EXPECT_EQ(inc->Detail["components"][0]["collector_ids"], (nlohmann::json{a.ID}));
  ASSERT_TRUE(Eventually([&] { return incidents.ForArea(area).size() == 1; }));
  EXPECT_EQ(incidents.ForArea(area)[0]["status"], "active");
  EXPECT_EQ(incidents.ForArea(area)[0]["root_cause_type"], "area_partition");

  // The same split again writes and publishes nothing.
  engine_->evaluateAreaPartition(ctx_, area);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(incidents.ForArea(area).size(), 1u);

  // The right side now also sees 10.0.0.2: one component, resolved.
  engine_->pipeline().storeAreaView(area, b.Name, Routers({"10.0.0.2", "10.0.0.3", "10.0.0.4"}), Now());
  // Resolving takes a single evaluation, unlike opening, and works although the right side's view
  // has only just changed.
  engine_->evaluateAreaPartition(ctx_, area);
  EXPECT_FALSE(Open(area));
  ASSERT_TRUE(Eventually([&] { return incidents.ForArea(area).size() == 2; }));
  EXPECT_EQ(incidents.ForArea(area)[1]["status"], "resolved");
  // Read by ID, because the look-up by root cause returns active incidents only.
  auto resolved = store_->GetIncident(ctx_, inc->ID);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Detail["resolution_reason"], "recorder views overlap again");
}

TEST_F(PartitionDetectorTest, YoungSmallSilentAndRemovedRecorders) {
  const std::string area = NewArea("ospfv2", "0.0.0.0");
  auto a = Running("a", area), b = Running("b", area), c = Running("c", area);
  BuildWarm({WithClock(clock_.Fn())});
  const Time old = Now() - std::chrono::minutes(10);
  engine_->pipeline().storeAreaView(area, a.Name, Routers({"10.1.0.1", "10.1.0.2"}), old);
  engine_->pipeline().storeAreaView(area, b.Name, Routers({"10.1.0.3", "10.1.0.4"}), Now() - std::chrono::minutes(4));
  // Three evaluations are what a split needs to be confirmed, so each stage below gives the
  // detector a full chance to act.
  auto evaluate3 = [&] {
    for (int i = 0; i < 3; ++i) engine_->evaluateAreaPartition(ctx_, area);
  };
  evaluate3();
  EXPECT_FALSE(Open(area)) << "a side changed 4 minutes ago does not qualify";
  // Two minutes on, the second view is about 6 minutes old and qualifies, with no change to the
  // views themselves.
  clock_.Set(Now() + std::chrono::minutes(2));
  evaluate3();
  auto inc = Open(area);
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->Severity, "critical");
  EXPECT_EQ(inc->Detail["consequence"], "backbone_partition");

  // A third recorder with one router alone does not qualify, so nothing changes.
  engine_->pipeline().storeAreaView(area, c.Name, Routers({"10.1.0.9"}), old);
  evaluate3();
  // A third side, had it counted, would have appeared in the summary.
  EXPECT_EQ(Open(area)->Summary, inc->Summary);

  // A silent but running recorder keeps its view and the incident stays open.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE collector_config SET last_data_at = now() - interval '31 minutes' "
                                 "WHERE id = ANY($1::uuid[])",
                           Args(std::vector<std::string>{b.ID, c.ID})));
  // Two of the three recorders have now sent nothing for 31 minutes. Silence alone is no proof
  // that the split has healed, so the incident may not be resolved.
  evaluate3();
  EXPECT_TRUE(Open(area));
  EXPECT_TRUE(engine_->pipeline().loadAreaView(area, b.Name));

  // Enabled but no longer "running": not live, and its view stays for the snapshot path.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE collector_config SET status = 'degraded', last_data_at = now() WHERE id = $1::uuid",
                           Args(b.ID)));
  evaluate3();
  EXPECT_TRUE(Open(area));
  EXPECT_TRUE(engine_->pipeline().loadAreaView(area, b.Name));

  // Disabled: its view goes and the split can no longer be seen.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE collector_config SET enabled = false WHERE id = ANY($1::uuid[])",
                           Args(std::vector<std::string>{b.ID, c.ID})));
  // One evaluation is enough here: disabling removes the views at once, and only one recorder is
  // left to compare.
  engine_->evaluateAreaPartition(ctx_, area);
  EXPECT_FALSE(engine_->pipeline().loadAreaView(area, b.Name));
  EXPECT_FALSE(Open(area));
  auto resolved = store_->GetIncident(ctx_, inc->ID);
  ASSERT_TRUE(resolved);
  // The reason tells a split that can no longer be watched from one that has healed, which reads
  // "recorder views overlap again".
  EXPECT_EQ(resolved->Detail["resolution_reason"], "collector disabled or deleted \u2014 partition no longer observable");
}

// Uses the same shape that opens an incident in an OSPF area: two running collectors, two routers
// each, none shared, 10 minutes old.
TEST_F(PartitionDetectorTest, ISISAreasAreNeverEvaluated) {
  const std::string area = NewArea("isis", "49.0001");
  auto a = Running("ia", area), b = Running("ib", area);
  BuildWarm({WithClock(clock_.Fn())});
  const Time old = Now() - std::chrono::minutes(10);
  engine_->pipeline().storeAreaView(area, a.Name, Routers({"10.2.0.1", "10.2.0.2"}), old);
  engine_->pipeline().storeAreaView(area, b.Name, Routers({"10.2.0.3", "10.2.0.4"}), old);
  // One more than the three evaluations that would confirm a split.
  for (int i = 0; i < 4; ++i) engine_->evaluateAreaPartition(ctx_, area);
  EXPECT_FALSE(Open(area));
}

// Tests the pure helpers on hand-made views, without a bus, store or engine.
TEST(PartitionText, ComponentsSummariesAndRouterLists) {
  auto view = [](std::initializer_list<const char*> ids, int age_min) {
    auto v = std::make_shared<areaCollectorView>();
    v->routerIDs = RouterIDSet(ids.begin(), ids.end());
    // Time counts up from zero, so an age of 5 becomes minute 995 and a younger view has the
    // larger value.
    v->stableSince = Time(std::chrono::minutes(1000 - age_min));
    return std::shared_ptr<const areaCollectorView>(v);
  };
  // A and B share a router, B and C share one, A and C none: one component.
  std::map<std::string, std::shared_ptr<const areaCollectorView>> chain = {
      {"a", view({"1", "2"}, 5)}, {"b", view({"2", "3"}, 7)}, {"c", view({"3", "4"}, 9)}};
  auto one = overlapComponents(chain, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].collectorNames, (std::vector<std::string>{"a", "b", "c"}));
  // The three views list six IDs, but "2" and "3" appear twice, which leaves four.
  EXPECT_EQ(one[0].routerIDs.size(), 4u);
  // The newest change wins: of minutes 995, 993 and 991 the component takes 995.
  EXPECT_EQ(one[0].lastChange, Time(std::chrono::minutes(995)));

  // Equal sizes order by first recorder name; larger first.
  std::map<std::string, std::shared_ptr<const areaCollectorView>> split = {
      {"z", view({"9", "8"}, 1)}, {"m", view({"5", "6"}, 1)}, {"b", view({"1"}, 1)}, {"q", view({"7", "6", "4"}, 1)}};
  // Only "m" and "q" have an entry; "z" and "b" must still form components without one.
  std::map<std::string, store::CollectorLiveness> live;
  live["m"].ID = "id-m";
  live["q"].ID = "id-q";
  auto parts = overlapComponents(split, live);
  ASSERT_EQ(parts.size(), 3u);
  // "m" and "q" share router "6" and join to the set 4, 5, 6, 7. Four routers put them ahead of
  // "z" with two and "b" with one.
  EXPECT_EQ(parts[0].collectorNames, (std::vector<std::string>{"m", "q"}));
  EXPECT_EQ(parts[0].collectorIDs, (std::vector<std::string>{"id-m", "id-q"}));
  EXPECT_EQ(parts[1].collectorNames, (std::vector<std::string>{"z"}));
  EXPECT_EQ(parts[2].collectorNames, (std::vector<std::string>{"b"}));

  struct Case {
    std::vector<const char*> routers;
    size_t max;
    const char* want;
  };
  // The cases cover text order, a list of six cut at 4 with the other 2 counted, and a list of
  // exactly 4, which gets no suffix.
  for (const Case& c : {Case{{"10.0.0.2", "10.0.0.10"}, 4, "10.0.0.10, 10.0.0.2"},
                        Case{{"6", "5", "4", "3", "2", "1"}, 4, "1, 2, 3, 4 +2 more"},
                        Case{{"1", "2", "3", "4"}, 4, "1, 2, 3, 4"}}) {
    EXPECT_EQ(formatRouterList(RouterIDSet(c.routers.begin(), c.routers.end()), c.max), c.want);
  }

  partitionComponent big;
  big.collectorNames = {"a", "b"};
  big.routerIDs = {"1", "2", "3"};
  // Only this component reaches the backbone; the other keeps the default of false and so is the
  // one named as the island.
  big.hasBackboneABR = true;
  partitionComponent island;
  island.collectorNames = {"c"};
  island.routerIDs = {"9"};
  // The count also picks the word form: "3 routers" but "1 router". Collector names of one side
  // are joined with a plus sign.
  EXPECT_EQ(buildPartitionSummary("0.0.0.5", "isolated", {big, island}),
            "Area 0.0.0.5 partition: 3 routers (a+b) vs 1 router (c) \u2014 island 9 isolated from backbone");
  // The same two components with another consequence change only the text after the dash.
  EXPECT_EQ(buildPartitionSummary("0.0.0.5", "bridged", {big, island}),
            "Area 0.0.0.5 partition: 3 routers (a+b) vs 1 router (c) \u2014 backbone still bridging (degraded)");
  EXPECT_EQ(buildPartitionSummary("0.0.0.0", "backbone_partition", {big}),
            "Backbone area 0.0.0.0 partition: 3 routers (a+b) \u2014 inter-area routing between the halves is broken, "
            "virtual links required (RFC 2328 \u00a715)");
  auto detail = buildPartitionDetail("0.0.0.5", "isolated", {big, island});
  // The components keep the order they were passed in, so index 1 is the island.
  EXPECT_EQ(detail["components"][1]["has_backbone_abr"], false);
  EXPECT_EQ(detail["area_label"], "0.0.0.5");

  // 95 seconds is 1 minute and 35 seconds. Units above the largest one needed are left out, as in
  // "42s", while zero units below it are written, as in "2h0m0s".
  EXPECT_EQ(formatSilence(std::chrono::seconds(95)), "1m35s");
  EXPECT_EQ(formatSilence(std::chrono::seconds(7200)), "2h0m0s");
  EXPECT_EQ(formatSilence(std::chrono::seconds(42)), "42s");
}

}  // namespace
}  // namespace lantix::engine
