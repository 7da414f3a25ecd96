/*
 * Runs the heartbeat and area-health handlers against a real store and checks four outcomes:
 * cached last-seen times, coverage rows, stored events and published diffs. Tests build on three
 * OSPF areas created before BuildWarm, so the warmed cache can resolve their labels. Except in the
 * last test, messages go straight into the handler, so cache and database results are ready when
 * the call returns, while diffs arrive over the bus and need Eventually. Checks that nothing was
 * published sleep first to give a late message time to show up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/engine/feeds_test_support.h"

namespace lantix::engine {
namespace {

using store::postgres::Args;
using testing::Eventually;
using testing::FeedsFixture;

class HeartbeatsTest : public FeedsFixture {
 protected:
  void SetUp() override {
    FeedsFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before its fixtures are used.
    if (IsSkipped() || HasFatalFailure()) return;
    a1_ = NewArea("ospfv2", "0.0.0.1");
    a2_ = NewArea("ospfv2", "0.0.0.2");
    a3_ = NewArea("ospfv2", "0.0.0.3");
  }

  // The network, ASN, domain, process and address family must agree with what NewArea registers,
  // or no label would resolve. The process ID is a number here and a string in the area-health
  // test; the decoder takes both.
  nlohmann::json Heartbeat(const std::string& collector, std::vector<std::string> areas,
                           const std::string& protocol = "ospfv2") {
    return {{"type", "area.heartbeat"}, {"timestamp", "2026-12-01T10:00:00Z"}, {"collector_id", collector},
            {"network", network_},      {"asn", 65001},    {"domain", "core"}, {"protocol", protocol},
            {"process_id", 1},          {"address_family", "ipv4"}, {"areas", areas}};
  }
  void Send(const nlohmann::json& j) { engine_->handleHeartbeatContext(ctx_, j.dump()); }

  // ASSERT in a helper leaves only the helper, so a failure here marks the test as failed but does
  // not stop it.
  void Cover(const store::CollectorConfig& c, const std::string& area) {
    ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(ctx_, c.ID, area));
    // An old claim, so that the next heartbeat is due to extend it.
    ASSERT_TRUE(store_->Exec(ctx_,
                             "UPDATE collector_area_coverage SET last_retained_at = $3::timestamptz "
                             "WHERE collector_config_id = $1::uuid AND area_id = $2::uuid",
                             Args(c.ID, area, std::string(kOldClaim))));
  }
  // Compared as text with what the server prints for the column, so the spelling, including the
  // +00 offset, has to match exactly.
  static constexpr std::string_view kOldClaim = "2026-01-01 00:00:00+00";

  // The stored retention claim of a collector for an area ("" when none).
  std::string Retained(const store::CollectorConfig& c, const std::string& area) {
    // A NULL claim reads as an empty string, whereas a missing coverage row makes the query fail
    // and is reported by the expectation below.
    auto rows = store_->QueryRow(ctx_,
                                 "SELECT COALESCE(last_retained_at::text, '') FROM collector_area_coverage "
                                 "WHERE collector_config_id = $1::uuid AND area_id = $2::uuid",
                                 Args(c.ID, area));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string v;
    if (rows) {
      EXPECT_TRUE(rows->Scan(v));
    }
    return v;
  }

  // Counts changes rather than diffs, so two recoveries packed into one message would count as
  // two.
  int Recoveries(const std::string& area) {
    int n = 0;
    for (const auto& d : diffs_->ForArea(area))
      for (const auto& c : d["changes"]) n += c["action"] == "area_recovered";
    return n;
  }

  // Last-seen times are seeded when the cache warms; this puts them in the past.
  void Age(std::initializer_list<std::string> areas) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& a : areas) {
      // An area without a last-seen time is recorded as the zero time, so its first refresh still
      // counts as one.
      before_[a] = engine_->areaLastSeen(a).value_or(Time{});
    }
    // Refreshed uses a strict comparison; without this pause a heartbeat in the same clock tick
    // would look like no refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Needs Age on the same area first. Otherwise the map inserts a zero time and the value seeded
  // by the warmed cache already passes as a refresh.
  bool Refreshed(const std::string& a) { return engine_->areaLastSeen(a).value_or(Time{}) > before_[a]; }

  std::string a1_, a2_, a3_;
  std::map<std::string, Time> before_;
};

TEST_F(HeartbeatsTest, CollectorRefreshesOnlyKnownAreasItCovers) {
  BuildWarm();
  auto c = NewCollector("hb", true, a1_);
  Cover(c, a3_);
  Cover(c, a1_);
  // a2 is known but not covered, 0.0.0.9 is unknown, a3 is covered.
  Age({a1_, a2_, a3_});
  Send(Heartbeat(c.Name, {"0.0.0.9", "0.0.0.2", "0.0.0.3"}));
  EXPECT_TRUE(Refreshed(a3_));
  EXPECT_FALSE(Refreshed(a2_));
  EXPECT_FALSE(Refreshed(a1_));  // covered but not named
  EXPECT_NE(Retained(c, a3_), kOldClaim);
  // Coverage alone does not extend a claim: only the areas named in the heartbeat are passed to
  // the store.
  EXPECT_EQ(Retained(c, a1_), kOldClaim);
  EXPECT_EQ(writer_->Matching({"heartbeat refreshed area timestamps", "\"areas\":1", c.Name}).size(), 1u)
      << writer_->All();
  EXPECT_EQ(engine_->received(Feed::kHeartbeat), 1u);
}

// The first heartbeat finds a claim far older than a minute and moves it. The three that follow
// come within that minute, so the stored text stays identical while the in-memory time advances on
// each.
TEST_F(HeartbeatsTest, RetentionIsWrittenOnceAMinuteButLastSeenEveryTime) {
  BuildWarm();
  auto c = NewCollector("hb", true, a1_);
  Cover(c, a1_);
  Send(Heartbeat(c.Name, {"0.0.0.1"}));
  const std::string first = Retained(c, a1_);
  ASSERT_NE(first, kOldClaim);
  for (int i = 0; i < 3; ++i) {
    Age({a1_});
    Send(Heartbeat(c.Name, {"0.0.0.1"}));
    EXPECT_TRUE(Refreshed(a1_));
    EXPECT_EQ(Retained(c, a1_), first);
  }
}

TEST_F(HeartbeatsTest, DisabledMissingAndAnonymousSenders) {
  BuildWarm();
  auto off = NewCollector("off", false, a1_);
  Cover(off, a1_);
  // Marked stale and persisted so that a heartbeat accepted by mistake would show up as a
  // recovery, not just as a newer timestamp.
  engine_->markAreaStale(a1_, true);
  Age({a1_, a2_});
  Send(Heartbeat(off.Name, {"0.0.0.1"}));
  Send(Heartbeat(network_ + "-nobody", {"0.0.0.1"}));
  EXPECT_FALSE(Refreshed(a1_));
  EXPECT_EQ(Retained(off, a1_), kOldClaim);
  EXPECT_EQ(writer_->Matching({"ignoring heartbeat from disabled or deleted collector", off.Name}).size(), 1u);
  // The missing one carries the read's error.
  EXPECT_EQ(writer_->Matching({"ignoring heartbeat from disabled or deleted collector", "-nobody", "\"error\""})
                .size(),
            1u)
      << writer_->All();
  EXPECT_EQ(Recoveries(a1_), 0);

  // Anonymous: only the EIGRP poller's heartbeats count, for every known area, with no
  // database write (the stale area recovers in memory; its stored staleness is
  // recorded as recovered).
  Send(Heartbeat("", {"0.0.0.2"}, "ospfv2"));
  EXPECT_FALSE(Refreshed(a2_));
  EXPECT_EQ(writer_->Matching({"ignoring anonymous heartbeat outside the EIGRP poller path", "ospfv2"}).size(), 1u);
  FeedsFixture::NewArea("eigrp", "0.0.0.1");
  // The EIGRP area was created after BuildWarm, so the cache has to be warmed again before its
  // label resolves.
  engine_->warmAreaCache(ctx_);
  auto e1 = engine_->cachedAreaUUID(AreaKey("eigrp", "0.0.0.1"));
  ASSERT_TRUE(e1.has_value());
  Age({*e1});
  Send(Heartbeat("", {"0.0.0.1", "0.0.0.7"}, "eigrp"));
  EXPECT_TRUE(Refreshed(*e1));
  EXPECT_FALSE(Refreshed(a1_));  // the OSPF area of the same label is another area
}

// One heartbeat recovers two areas that differ only in whether their staleness was stored. Both
// must produce a diff, but only the second an event row.
TEST_F(HeartbeatsTest, StaleAreaRecoveryIsAnnouncedOnceAndStoredOnlyWhenPersisted) {
  BuildWarm();
  auto c = NewCollector("hb", true, a1_);
  Cover(c, a1_);
  Cover(c, a2_);
  engine_->markAreaStale(a1_, false);  // warned only
  engine_->markAreaStale(a2_, true);   // warned and stored
  Send(Heartbeat(c.Name, {"0.0.0.1", "0.0.0.2"}));
  ASSERT_TRUE(Eventually([&] { return Recoveries(a1_) == 1 && Recoveries(a2_) == 1; }));
  // No wait is needed for stored events: the insert happens inside the handler, before Send
  // returns.
  EXPECT_TRUE(StoredEvents(a1_, "area_recovered").empty());
  auto stored = StoredEvents(a2_, "area_recovered");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].EntityType, "area");
  EXPECT_EQ(stored[0].EntityID, a2_);
  // The event describes the area, so the handler leaves the collector unset even though a named
  // collector triggered it.
  EXPECT_EQ(stored[0].CollectorID, "");
  EXPECT_EQ(stored[0].Detail, (nlohmann::json{{"area_label", "0.0.0.2"}}));
  auto diff = diffs_->ForArea(a2_).at(0);
  EXPECT_EQ(diff["type"], "topology.diff");
  EXPECT_EQ(diff["changes"][0]["data"], (nlohmann::json{{"area_id", a2_}, {"area_label", "0.0.0.2"}}));
  EXPECT_EQ(writer_->Matching({"area recovered \u2014 heartbeat received", a2_}).size(), 1u);
  // Neither published on "lantix.event" nor handed to alerting.
  EXPECT_TRUE(alerts_.Batches().empty());

  // A second heartbeat right after does neither.
  Send(Heartbeat(c.Name, {"0.0.0.1", "0.0.0.2"}));
  // Both marks were consumed by the first heartbeat, so a repeat would be a fault; the pause lets
  // a stray diff arrive before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Recoveries(a1_), 1);
  EXPECT_EQ(Recoveries(a2_), 1);
  EXPECT_EQ(StoredEvents(a2_, "area_recovered").size(), 1u);
  EXPECT_TRUE(events_->ForArea(a2_).empty());
}

// Eight threads race for one warned mark. LoadAndDelete hands it to a single caller, so each round
// adds exactly one diff and one stored event: 1, 2, then 3 in total.
TEST_F(HeartbeatsTest, ConcurrentHeartbeatsAnnounceARecoveryOnce) {
  BuildWarm();
  auto c = NewCollector("hb", true, a1_);
  Cover(c, a1_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    engine_->markAreaStale(a1_, true);
    std::vector<std::thread> senders;
    // The lambdas hold references to the collector and the fixture, which is valid because every
    // thread is joined within the same round.
    for (int i = 0; i < 8; ++i) senders.emplace_back([&] { Send(Heartbeat(c.Name, {"0.0.0.1"})); });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(Eventually([&] { return Recoveries(a1_) == round + 1; }));
    EXPECT_EQ(StoredEvents(a1_, "area_recovered").size(), static_cast<size_t>(round + 1));
  }
  // Eventually returns as soon as the count matches, so a duplicate from the last round could
  // still be on its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Recoveries(a1_), 3);
}

// Renaming the coverage table makes the retention write fail after the configuration read has
// succeeded, which reaches the early return between the two. The area is marked stale so that a
// wrongly continued run would also announce a recovery.
TEST_F(HeartbeatsTest, FailedRetentionRefreshesNothing) {
  BuildWarm();
  auto c = NewCollector("hb", true, a1_);
  Cover(c, a1_);
  engine_->markAreaStale(a1_, false);
  Age({a1_});
  // The configuration read succeeds; the coverage table is then out of reach.
  {
    ASSERT_TRUE(store_->Exec(ctx_, "ALTER TABLE collector_area_coverage RENAME TO collector_area_coverage_away"));
    // Restores the table when the block ends, including on an early exit, so the following tests
    // find it in place. It is declared after the rename is known to have worked, so it never tries
    // to undo a rename that did not happen.
    struct restore {
      store::postgres::Store& s;
      ~restore() {
        auto r = s.Exec(Context::Background(),
                        "ALTER TABLE collector_area_coverage_away RENAME TO collector_area_coverage");
        EXPECT_TRUE(r) << r.error().message();
      }
    } guard{*store_};
    Send(Heartbeat(c.Name, {"0.0.0.1"}));
  }
  EXPECT_FALSE(Refreshed(a1_));
  EXPECT_EQ(writer_->Matching({"failed to extend collector area retention", c.Name, "\"level\":\"warn\""}).size(), 1u)
      << writer_->All();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Recoveries(a1_), 0);
}

TEST_F(HeartbeatsTest, AreaHealthRecordsValidStatesOfKnownAreas) {
  BuildWarm();
  auto c = NewCollector("health", true, a1_);
  Cover(c, a1_);
  // Fields passed in override the defaults, so each call spells out only what differs from a plain
  // verdict by this collector on 0.0.0.1.
  auto health = [&](nlohmann::json fields) {
    nlohmann::json j = {{"type", "area.health"}, {"collector_id", c.Name}, {"network", network_}, {"asn", 65001},
                        {"domain", "core"},      {"protocol", "ospfv2"},  {"process_id", "1"},
                        {"address_family", "ipv4"}, {"area", "0.0.0.1"}, {"reason_code", ""}};
    j.update(fields);
    engine_->handleAreaHealth(ctx_, j.dump());
  };
  // Joins six columns into one string so that a single comparison catches any unexpected change.
  // COALESCE is needed for the count because one NULL operand would turn the whole concatenation
  // NULL.
  auto row = [&] {
    auto r = store_->QueryRow(ctx_,
                              "SELECT verification_state || '|' || verification_reason_code || '|' || "
                              "lsdb_truncated::text || '|' || COALESCE(lsdb_lsa_count::text, '-') || '|' || "
                              "(lsdb_truncated_at IS NOT NULL)::text || '|' || (last_verified_at IS NOT NULL)::text "
                              "FROM collector_area_coverage WHERE collector_config_id = $1::uuid AND area_id = $2::uuid",
                              Args(c.ID, a1_));
    EXPECT_TRUE(r) << r.error().message();
    std::string v;
    if (r) {
      EXPECT_TRUE(r->Scan(v));
    }
    return v;
  };
  const std::string initial = row();
  for (const char* bad : {"unknown", "Verified", ""}) {
    health({{"verification_state", bad}});
    // The closing quote is part of the pattern, so the empty state matches only its own log line
    // and not those of the other two.
    EXPECT_EQ(writer_->Matching({"ignoring area health with invalid verification state",
                                 std::string("\"state\":\"") + bad + "\""})
                  .size(),
              1u);
  }
  EXPECT_EQ(row(), initial);

  health({{"verification_state", "truncated"}, {"reason_code", "lsdb_cap"}, {"lsdb_truncated", true},
          {"lsdb_lsa_count", 5000}});
  // The last field is false because a truncated verdict does not set last_verified_at.
  EXPECT_EQ(row(), "truncated|lsdb_cap|true|5000|true|false");
  // Without the flag the truncation columns stay as they are.
  health({{"verification_state", "verified"}, {"lsdb_lsa_count", 12}});
  // The empty reason replaces lsdb_cap and last_verified_at is now set, but the count of 12 is not
  // taken over: 5000 stays because the message lacks the truncation flag.
  EXPECT_EQ(row(), "verified||true|5000|true|true");

  // Unknown areas, and missing or disabled collectors, change nothing.
  auto off = NewCollector("off", false, a1_);
  Cover(off, a1_);
  health({{"verification_state", "unreachable"}, {"area", "0.0.0.9"}});
  health({{"verification_state", "unreachable"}, {"collector_id", off.Name}});
  health({{"verification_state", "unreachable"}, {"collector_id", network_ + "-nobody"}});
  EXPECT_EQ(row(), "verified||true|5000|true|true");
  // Two lines for three messages: the unknown area returns before the collector is looked up and
  // logs nothing.
  EXPECT_EQ(writer_->Matching({"ignoring area health from disabled or deleted collector"}).size(), 2u);
  // A known area the collector does not cover gets no coverage row from a verdict.
  health({{"verification_state", "pending"}, {"area", "0.0.0.2"}});
  // A query without a matching row returns no value, which here means that the verdict did not
  // insert one.
  EXPECT_EQ(store_->QueryRow(ctx_,
                             "SELECT 1 FROM collector_area_coverage WHERE collector_config_id = $1::uuid "
                             "AND area_id = $2::uuid",
                             Args(c.ID, a2_))
                .has_value(),
            false);
  EXPECT_TRUE(writer_->Matching({"failed to update collector area health"}).empty());
  // Counting comes right after decoding, so rejected verdicts are included: 3 invalid states, 2
  // stored, 3 ignored and 1 for the uncovered area make 9.
  EXPECT_EQ(engine_->received(Feed::kAreaHealth), 9u);
}

// Covers a wrong field type, truncated JSON and a string in place of a boolean. All three fail in
// decoding, before countReceived, so they raise the malformed counter and leave both received
// counters at zero.
TEST_F(HeartbeatsTest, MalformedMessagesAreCountedAndDropped) {
  BuildWarm();
  Send(nlohmann::json{{"asn", "sixty-five"}});
  engine_->handleHeartbeatContext(ctx_, "{");
  engine_->handleAreaHealth(ctx_, R"({"lsdb_truncated":"yes"})");
  EXPECT_EQ(writer_->Matching({"failed to unmarshal heartbeat", "\"level\":\"warn\""}).size(), 2u);
  EXPECT_EQ(writer_->Matching({"failed to unmarshal area health", "\"level\":\"warn\""}).size(), 1u);
  EXPECT_EQ(engine_->malformed(), 3u);
  EXPECT_EQ(engine_->received(Feed::kHeartbeat) + engine_->received(Feed::kAreaHealth), 0u);
}

// Checks the subscription itself: the message is published on the heartbeat subject instead of
// being handed to the handler. The stale mark makes its arrival visible as a recovery diff.
TEST_F(HeartbeatsTest, HeartbeatsArriveThroughTheBus) {
  BuildWarm();
  auto c = NewCollector("hb", true, a1_);
  Cover(c, a1_);
  engine_->markAreaStale(a1_, false);
  // Comes before the publish so that the engine is already listening when the single message is
  // sent.
  Start();
  ASSERT_TRUE(bus_->Publish(bus::kHeartbeatSubject, Heartbeat(c.Name, {"0.0.0.1"}).dump()));
  ASSERT_TRUE(Eventually([&] { return Recoveries(a1_) == 1; })) << writer_->All();
}

}  // namespace
}  // namespace lantix::engine
