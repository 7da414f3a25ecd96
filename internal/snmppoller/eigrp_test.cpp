// The EIGRP route-walk schedule on virtual time, route history outcomes and the route
// cap, on a real PostgreSQL; the MIB is served from memory where an agent would only
// slow the test down.
#include <gtest/gtest.h>

#include <map>

#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;
namespace ber = snmp::client::ber;

// An agent's MIB in memory: bindings in numeric OID order, walked by subtree.
class MemoryMib final : public snmp::client::SNMPClient {
 public:
  void Set(const std::string& oid, uint8_t type, snmp::client::Value v) {
    auto parsed = snmp::client::ParseOID(oid);
    ASSERT_TRUE(parsed) << oid;
    rows_[*parsed] = snmp::client::Varbind{oid, type, std::move(v)};
  }
  Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>&) override {
    return snmp::client::Packet{};
  }
  Status BulkWalk(const Context&, const std::string& root, const snmp::client::WalkFunc& fn) override {
    auto r = snmp::client::ParseOID(root);
    if (!r) return Fail(r.error());
    for (auto it = rows_.lower_bound(*r); it != rows_.end(); ++it) {
      if (!std::equal(r->begin(), r->end(), it->first.begin(), it->first.begin() + std::min(r->size(), it->first.size())) ||
          it->first.size() < r->size())
        break;
      if (auto st = fn(it->second); !st) return st;
    }
    return Ok();
  }

 private:
  std::map<std::vector<uint32_t>, snmp::client::Varbind> rows_;
};

const std::string kTopo = ".1.3.6.1.4.1.9.9.449.1.3.1.1.";

// VPN 0 "default", one IPv4 peer, and `n` topology rows 10.x.y.0/24 (plus `extra`).
void FillMib(MemoryMib& m, int n, const std::string& extra = "") {
  m.Set(".1.3.6.1.4.1.9.9.449.1.1.1.1.2.0", ber::kOctetString, std::string("default"));
  const std::string p = ".1.3.6.1.4.1.9.9.449.1.4.1.1.";
  m.Set(p + "2.0.100.0", ber::kInteger, int64_t{1});
  m.Set(p + "3.0.100.0", ber::kOctetString, std::string("198.51.100.2"));
  m.Set(p + "4.0.100.0", ber::kInteger, int64_t{2});
  auto row = [&](const std::string& dest) {
    const std::string i = "0.100.1.4." + dest + ".24";
    m.Set(kTopo + "5." + i, ber::kInteger, int64_t{2});
    m.Set(kTopo + "6." + i, ber::kInteger, int64_t{2});
    m.Set(kTopo + "7." + i, ber::kGauge32, uint64_t{1});
    m.Set(kTopo + "8." + i, ber::kGauge32, uint64_t{28160});
    m.Set(kTopo + "9." + i, ber::kOctetString, std::string("Internal"));
    m.Set(kTopo + "12." + i, ber::kInteger, int64_t{1});
    m.Set(kTopo + "13." + i, ber::kOctetString, std::string("\xc6\x33\x64\x02", 4));
    m.Set(kTopo + "14." + i, ber::kOctetString, std::string("Et0/1"));
  };
  for (int k = 0; k < n; ++k) row(fmt::format("10.{}.{}.0", k / 250, k % 250));
  if (!extra.empty()) row(extra);
}

class EigrpPollerTest : public PollerFixture {
 protected:
  // A poller whose cached network holds the target's device, with the given recorders.
  void Setup(std::vector<std::chrono::seconds> intervals, const std::string& settings = "") {
    MakeNetwork(settings);
    t_ = MakeTarget("198.18.99.1");  // fake sessions only: these tests call the pass directly
    poller_ = NewPoller();
    poller_->syncTargets(bg_);
    SetRecorders(intervals);
    st_.target = t_;
  }
  void SetRecorders(std::vector<std::chrono::seconds> intervals) {
    std::vector<store::EigrpRecorder> recs;
    for (size_t i = 0; i < intervals.size(); ++i)
      recs.push_back({.ConfigID = "", .Name = "rec" + std::to_string(i), .SeedTargets = {}, .ASFilter = 0,
                      .RouteWalkInterval = intervals[i],
                      .Hierarchy = {.NetworkName = Col("SELECT name FROM network WHERE id = $1::uuid", net_), .ASN = 65000}});
    poller_->setEigrpRecorders(std::move(recs));
  }
  void TearDown() override {
    poller_.reset();
    // Tests of this binary share one database: leave no target behind.
    if (store_) (void)store_->Exec(bg_, "DELETE FROM snmp_target", {});
    PollerFixture::TearDown();
  }
  store::SNMPTarget t_;
  targetState st_;
};

TEST_F(EigrpPollerTest, IntervalsAndCoverage) {
  struct Case {
    std::vector<std::chrono::seconds> intervals;
    std::string settings;
    std::chrono::nanoseconds interval, coverage;
    bool dedicated;
  } cases[] = {
      {{0s}, "discovery_interval_hours = 0", 6h, 12h + 10min, false},
      {{0s, 600s, 900s}, "", 600s, 30min, true},
      {{0s}, "discovery_interval_hours = 2", 2h, 4h + 10min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Setup(c.intervals, c.settings);
    EXPECT_EQ(poller_->eigrpRouteWalkInterval(t_.DeviceID), c.interval);
    EXPECT_EQ(poller_->eigrpHistoryCoverage(t_.DeviceID), c.coverage);
    auto s = poller_->eigrpRouteScheduleFor(t_.DeviceID);
    EXPECT_TRUE(s.known && s.recording);
    EXPECT_EQ(s.dedicated, c.dedicated);
    poller_.reset();
    TearDown();
    SetUp();
  }
}

TEST_F(EigrpPollerTest, DueAndRearmFromTheLastWalk) {
  Setup({600s});
  const Time t0 = clock_->Now();  // "12:00"
  poller_->setEigrpLastRouteWalk(t_.DeviceID, {t0, 600s});
  struct Case {
    std::chrono::nanoseconds at;
    bool due;
    std::chrono::nanoseconds rearm;
  } cases[] = {
      {5min, false, 270s},          // 12:05:00
      {9min, false, 60s},           // 30 s raised to the smallest delay
      {9min + 29s, false, 60s},
      {9min + 30s, true, 60s},      // due from 12:09:30
      {10min, true, 60s},
  };
  Time now = t0;
  for (const auto& c : cases) {
    clock_->Advance(t0 + c.at - now);
    now = t0 + c.at;
    EXPECT_EQ(poller_->eigrpRouteWalkDue(t_.DeviceID, 600s, now), c.due) << c.at.count();
    EXPECT_EQ(poller_->eigrpRouteWalkRearm(t_.DeviceID, 600s), c.rearm) << c.at.count();
  }
  // A stamp under another interval: due at once, and never satisfied.
  EXPECT_TRUE(poller_->eigrpRouteWalkDue(t_.DeviceID, 900s, t0));
  eigrpRouteSchedule s{.known = true, .recording = true, .dedicated = true, .effective = 900s};
  EXPECT_FALSE(poller_->eigrpRouteWalkSatisfiedSince(t_.DeviceID, Time{}, s));
  s.effective = 600s;
  EXPECT_TRUE(poller_->eigrpRouteWalkSatisfiedSince(t_.DeviceID, t0, s));
  EXPECT_FALSE(poller_->eigrpRouteWalkSatisfiedSince(t_.DeviceID, t0 + 1s, s));
}

TEST_F(EigrpPollerTest, ScheduleHookForcesAndRetires) {
  Setup({3600s});
  // The first arming owes no walk (the loop's first poll walks); the walk is due all
  // the same, as none was stamped.
  EXPECT_EQ(poller_->applyEigrpRouteSchedule(st_), std::optional<std::chrono::nanoseconds>(3600s));
  EXPECT_FALSE(st_.eigrpForceRouteWalk);
  EXPECT_TRUE(poller_->eigrpRouteWalkPending(st_));
  st_.eigrpForceRouteWalk = false;
  poller_->setEigrpLastRouteWalk(t_.DeviceID, {clock_->Now(), 3600s});
  EXPECT_FALSE(poller_->eigrpRouteWalkPending(st_));
  clock_->Advance(1s);
  // 3600 → 1800 s: one walk forced.
  SetRecorders({1800s});
  poller_->applyEigrpRouteSchedule(st_);
  EXPECT_TRUE(st_.eigrpForceRouteWalk);
  st_.eigrpForceRouteWalk = false;
  // A change already satisfied by a walk under the new interval since it was armed forces none.
  clock_->Advance(1s);
  poller_->setEigrpLastRouteWalk(t_.DeviceID, {clock_->Now(), 900s});
  SetRecorders({900s});
  poller_->applyEigrpRouteSchedule(st_);
  EXPECT_FALSE(st_.eigrpForceRouteWalk);
  // Recording off: no walk owed, a retirement owed; the drain pays it.
  SetRecorders({});
  EXPECT_EQ(poller_->applyEigrpRouteSchedule(st_), std::nullopt);
  EXPECT_FALSE(st_.eigrpForceRouteWalk);
  EXPECT_FALSE(poller_->eigrpRouteWalkPending(st_));
  EXPECT_TRUE(st_.eigrpRetirePending);
  poller_->drainEigrpRetire(bg_, st_);
  EXPECT_FALSE(st_.eigrpRetirePending) << logw_->All();
  EXPECT_EQ(logw_->Matching({"EIGRP recording switched off; retiring device state"}).size(), 1u);
}

TEST_F(EigrpPollerTest, HistoryConfirmedThenPayload) {
  Setup({0s});
  eigrpPlacements pl{{eigrpCtx{0, 100}, eigrpPlacement{"", area_, {}}}};
  auto route = [&](int64_t fd) {
    store::EigrpRoute r;
    r.DeviceID = t_.DeviceID;
    r.AddressFamily = "ipv4";
    r.ASNumber = 100;
    r.VRFName = "default";
    r.DestPrefix = "198.18.6.0/24";
    r.NextHop = "198.51.100.2";
    r.FDistance = fd;
    r.Successors = 1;
    r.RouteOrigin = "Internal";
    r.RIBEvidence = "unavailable";
    return r;
  };
  auto rows = [&] {
    return Col("SELECT count(*)::text FROM eigrp_route_snapshot WHERE device_id = $1::uuid", t_.DeviceID);
  };
  const Time start = *store_->DatabaseTime(bg_);
  poller_->recordEigrpRouteHistory(bg_, t_, {route(28160)}, pl, 30min, start);
  EXPECT_EQ(rows(), "1") << logw_->All();
  poller_->recordEigrpRouteHistory(bg_, t_, {route(28160)}, pl, 30min, start);
  EXPECT_EQ(rows(), "1");
  poller_->recordEigrpRouteHistory(bg_, t_, {route(30720)}, pl, 30min, start);
  EXPECT_EQ(rows(), "2");
  auto lines = logw_->Matching({"eigrp: route history confirmed"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"new_payload\":true"), std::string::npos);
  EXPECT_NE(lines[1].find("\"new_payload\":false"), std::string::npos);
  EXPECT_NE(lines[2].find("\"new_payload\":true"), std::string::npos);
  // No placement with an area and no earlier scope: nothing stored for another device.
  store::SNMPTarget other = MakeTarget("198.18.99.2");
  poller_->recordEigrpRouteHistory(bg_, other, {}, {}, 30min, start);
  EXPECT_EQ(logw_->Matching({"eigrp: complete route walk has no durable history scope"}).size(), 1u);
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route_snapshot WHERE device_id = $1::uuid", other.DeviceID), "0");
}

TEST_F(EigrpPollerTest, RouteCapWritesTwentyThousandAndNoHistory) {
  Setup({0s});
  MemoryMib small;
  FillMib(small, 3, "172.16.99.0");
  auto r = poller_->pollEIGRPWithRoute(bg_, small, st_, true, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route WHERE device_id = $1::uuid", t_.DeviceID), "4")
      << logw_->All();
  ASSERT_TRUE(store_->GetLatestEigrpRouteSnapshot(bg_, t_.DeviceID));
  auto first = store_->GetLatestEigrpRouteSnapshot(bg_, t_.DeviceID)->ID;

  MemoryMib big;
  FillMib(big, 20001);
  r = poller_->pollEIGRPWithRoute(bg_, big, st_, true, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logw_->Matching({"eigrp: route cap reached; remaining routes skipped (sweep suppressed)"}).size(), 1u);
  // 20,000 written (three of them already stored), the route missing from the walk kept
  // (no sweep), and no new history.
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route WHERE device_id = $1::uuid", t_.DeviceID), "20001");
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route WHERE device_id = $1::uuid AND dest_prefix = "
                "'172.16.99.0/24'",
                t_.DeviceID),
            "1");
  EXPECT_EQ(store_->GetLatestEigrpRouteSnapshot(bg_, t_.DeviceID)->ID, first);
}

TEST_F(EigrpPollerTest, ARefusedRouteCostsItsChunkNothingButHistory) {
  Setup({0s});
  MemoryMib m;
  // 10.9.9.9/24 has host bits set: the database refuses it as a network.
  FillMib(m, 3, "10.9.9.9");
  auto r = poller_->pollEIGRPWithRoute(bg_, m, st_, true, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route WHERE device_id = $1::uuid", t_.DeviceID), "3");
  auto failed = logw_->Matching({"eigrp: persist route failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("10.9.9.9/24"), std::string::npos);
  EXPECT_FALSE(store_->GetLatestEigrpRouteSnapshot(bg_, t_.DeviceID)) << "an ineligible walk records no history";
}

}  // namespace
}  // namespace lantix::snmppoller

namespace lantix::snmppoller {
namespace {

// A session over one in-memory MIB.
class MemorySession final : public PollSession {
 public:
  explicit MemorySession(MemoryMib* m) : m_(m) {}
  Status Connect(const Context&) override { return Ok(); }
  snmp::client::SNMPClient& Client() override { return *m_; }

 private:
  MemoryMib* m_;
};

// The loop's route-walk timer on virtual time, and the synchronisation's wake-up when
// the stored recorder changes: a recorder with its own interval wakes a target that
// polls nothing else, 30 s before the interval from the last walk ends.
TEST_F(EigrpPollerTest, RouteWalkTimerAndCadenceWakeUp) {
  MakeNetwork("counters_enabled = false");  // no counter polls
  t_ = MakeTarget("198.18.99.31");
  // Discovered a moment ago: the first poll is the route walk alone.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET last_discovery_at = now() WHERE id = $1::uuid", Args(t_.ID)));
  const std::string net_name = Col("SELECT name FROM network WHERE id = $1::uuid", net_);
  auto recorder = [&](int seconds) {
    return nlohmann::json{{"discovery_mode", "eigrp-snmp"},
                          {"hierarchy", {{"network", net_name}, {"asn", 65000}}},
                          {"snmp", {{"targets", nlohmann::json::array()}}},
                          {"eigrp", {{"route_walk_interval_seconds", seconds}}}}
        .dump();
  };
  std::string rec;
  {
    auto row = store_->QueryRow(bg_,
                                "INSERT INTO collector_config (name, config, enabled, area_id) "
                                "VALUES ($1, $2::jsonb, true, $3::uuid) RETURNING id::text",
                                Args(Unique("eigrp-rec"), recorder(600), area_));
    ASSERT_TRUE(row && row->Scan(rec));
  }
  MemoryMib mib;
  FillMib(mib, 2);
  Options o;
  o.clock = clock_;
  o.executor = NewInlineExecutor();
  o.sessions = [&mib](const store::SNMPTarget&, const store::Network*) -> Result<std::unique_ptr<PollSession>> {
    return std::make_unique<MemorySession>(&mib);
  };
  o.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
  poller_ = std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
  poller_->syncTargets(bg_);
  // The recorder's interval is the target's effective interval (discovery alone: 6 h).
  EXPECT_EQ(Col("SELECT effective_interval_seconds::text FROM snmp_target WHERE id = $1::uuid", t_.ID), "600");
  clock_->Advance(1s);  // start-up: the first poll walks (nothing stamped yet)
  ASSERT_EQ(Polls(t_.ID), 1u) << logw_->All();
  auto stamp = poller_->eigrpLastRouteWalk(t_.DeviceID);
  ASSERT_TRUE(stamp) << logw_->All();
  EXPECT_EQ(stamp->interval, 600s);
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route WHERE device_id = $1::uuid", t_.DeviceID), "2");
  // Re-armed for 570 s after that walk.
  clock_->Advance(stamp->at + 570s - clock_->Now() - 1s);
  EXPECT_EQ(Polls(t_.ID), 1u);
  clock_->Advance(1s);
  EXPECT_EQ(Polls(t_.ID), 2u) << logw_->All();
  auto second = poller_->eigrpLastRouteWalk(t_.DeviceID);
  ASSERT_TRUE(second);
  EXPECT_GT(second->at, stamp->at);
  // The synchronisation finds a new cadence: one wake-up, one controlled walk at once.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE collector_config SET config = $2::jsonb WHERE id = $1::uuid",
                           Args(rec, recorder(1200))));
  clock_->Advance(5s);
  poller_->syncTargets(bg_);
  EXPECT_EQ(logw_->Matching({"EIGRP route-walk cadence changed; taking one controlled walk"}).size(), 1u)
      << logw_->All();
  EXPECT_EQ(Polls(t_.ID), 3u);
  auto third = poller_->eigrpLastRouteWalk(t_.DeviceID);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->interval, 1200s);
  // Unchanged since: no further wake-up.
  poller_->syncTargets(bg_);
  EXPECT_EQ(Polls(t_.ID), 3u);
  // Recording switched off: the wake-up retires the device's EIGRP state.
  clock_->Advance(5s);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE collector_config SET enabled = false WHERE id = $1::uuid", Args(rec)));
  poller_->syncTargets(bg_);
  EXPECT_EQ(logw_->Matching({"EIGRP recording switched off; retiring device state"}).size(), 1u) << logw_->All();
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_neighbor WHERE device_id = $1::uuid", t_.DeviceID), "0");
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route WHERE device_id = $1::uuid", t_.DeviceID), "0");
  // Back on: a walk is owed and taken, and the history is open again.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE collector_config SET enabled = true WHERE id = $1::uuid", Args(rec)));
  clock_->Advance(5s);
  poller_->syncTargets(bg_);
  EXPECT_EQ(logw_->Matching({"EIGRP route-walk cadence changed; taking one controlled walk"}).size(), 2u)
      << logw_->All();
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_route WHERE device_id = $1::uuid", t_.DeviceID), "2");
  auto open = store_->GetLatestEigrpRouteSnapshot(bg_, t_.DeviceID);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_GT(open->CoverageUntil, *store_->DatabaseTime(bg_));
  // The target is removed: its loop stops and the device's history coverage ends.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM snmp_target WHERE id = $1::uuid", Args(t_.ID)));
  poller_->syncTargets(bg_);
  EXPECT_EQ(poller_->RunningLoops(), 0u);
  auto closed = store_->GetLatestEigrpRouteSnapshot(bg_, t_.DeviceID);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_LE(closed->CoverageUntil, *store_->DatabaseTime(bg_));
  poller_.reset();
  (void)store_->Exec(bg_, "DELETE FROM collector_config WHERE id = $1::uuid", Args(rec));
}

}  // namespace
}  // namespace lantix::snmppoller

namespace lantix::snmppoller {
namespace {

// Devices holding equal placement sets hold one copy; a set that differs in any field
// gets its own, and a set nobody holds any more is made again.
TEST(EigrpMapsShare, EqualSetsShareOneCopy) {
  auto set = [](const std::string& pi, const std::string& domain) {
    eigrpPlacements p;
    p[{0, 100}] = {.piID = pi, .areaDBID = "area-" + pi,
                   .hierarchy = {.NetworkName = "net", .ASN = 65000, .DomainName = domain, .DomainType = "global",
                                 .Protocol = "eigrp", .ProcessID = "100", .AddressFamily = "ipv4", .AreaID = "0.0.0.0",
                                 .AreaType = "normal"}};
    return p;
  };
  EigrpMaps m;
  std::lock_guard l(m.mu);
  auto a = m.Share(set("pi-1", "global"));
  auto b = m.Share(set("pi-1", "global"));
  EXPECT_EQ(a.get(), b.get());
  auto other_domain = m.Share(set("pi-1", "blue"));  // same IDs, another name: not shared
  EXPECT_NE(other_domain.get(), a.get());
  EXPECT_EQ(other_domain->at({0, 100}).hierarchy.DomainName, "blue");
  EXPECT_EQ(a->at({0, 100}).hierarchy.DomainName, "global");
  auto other_pi = m.Share(set("pi-2", "global"));
  EXPECT_NE(other_pi.get(), a.get());
  EXPECT_EQ(other_pi->at({0, 100}).piID, "pi-2");
  a.reset();
  b.reset();
  auto again = m.Share(set("pi-1", "global"));
  EXPECT_EQ(again->at({0, 100}).piID, "pi-1");
  EXPECT_EQ(m.Share(set("pi-1", "global")).get(), again.get());
  // Sets nobody holds are forgotten once the table has grown.
  for (int i = 0; i < 200; ++i) (void)m.Share(set("pi-x" + std::to_string(i), "global"));
  EXPECT_LT(m.sharedCtxs.size(), 200u);
}

}  // namespace
}  // namespace lantix::snmppoller
