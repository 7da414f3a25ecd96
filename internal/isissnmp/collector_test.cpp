/*
 * Runs ISISDiscoveryCollector poll by poll against an in-memory SNMP fixture, a bus that records
 * what is published and a clock moved by hand. A test builds a Rig, takes a collector from it,
 * edits the fixture, the clock or the down flag between polls, then checks the recorded messages,
 * the discovery count and the collector's state. The collector's client reads the same fixture
 * object the test edits, so a change takes effect at the next poll.
 */
#include "internal/isissnmp/collector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bus/subjects.h"
#include "internal/isissnmp/fixture_test_support.h"
#include "internal/metrics/metrics.h"
#include "internal/snmp/metrics.h"

namespace lantix::isissnmp {
namespace {

using testing::Bytes;
using testing::FixtureClient;
using testing::SharedClient;
using nlohmann::json;
namespace ber = snmp::client::ber;

const isisOIDSet kStd = stdISISOIDs();
std::string Col(const std::string& table, int n) { return isisColumnOID(table, n); }

// Records every publication by subject.
class RecordingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    msgs.push_back({std::string(subject), json::parse(data)});
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kInvalid, "not subscribable");
  }
  void Close() override {}
  std::vector<std::pair<std::string, json>> msgs;
  std::vector<json> On(std::string_view prefix) const {
    std::vector<json> out;
    for (const auto& [s, j] : msgs) {
      if (s.starts_with(prefix)) out.push_back(j);
    }
    return out;
  }
  // Flattens each health message to "area state/reason" in publication order, so back() is the
  // latest verdict.
  std::vector<std::string> Health() const {
    std::vector<std::string> out;
    for (const auto& j : On(bus::kAreaHealthSubject)) {
      out.push_back(j["area"].get<std::string>() + " " + j["verification_state"].get<std::string>() + "/" +
                    j["reason_code"].get<std::string>());
    }
    return out;
  }
};

// A level-2 router 0100.0000.0002 with one level-2 adjacency over circuit 1.
FixtureClient Seed() {
  FixtureClient f;
  f.Add(kStd.SysAdminState, int64_t{1}, ber::kInteger);
  f.Add(kStd.SysID, Bytes({1, 0, 0, 0, 0, 2}));
  f.Int(kStd.SysType, 2);
  // The address sits in the row index, not in the value: length 3, then bytes 73, 0, 1, which are
  // 0x49 0x00 0x01, the area 49.0001.
  f.Add(Col(kStd.ManAreaAddr, 2) + ".3.73.0.1", int64_t{1}, ber::kInteger);
  f.Int(Col(kStd.CircTable, kStd.ColCircIfIndex) + ".1", 3);
  f.Int(Col(kStd.CircTable, kStd.ColCircType) + ".1", 2);
  // Index .1.2 means circuit 1, level 2. No wide-metric row is seeded, so this default metric of
  // 10 is the cost a discovery uses.
  f.Int(Col(kStd.CircLevelTable, 2) + ".1.2", 10);
  // State 3 is the value DiscoverISIS counts as up. Index .1.1 is circuit 1, adjacency 1, and the
  // adjacency columns seeded here share it so that they merge into one row.
  f.Int(Col(kStd.ISAdjTable, kStd.ColAdjState) + ".1.1", 3);
  f.Int(Col(kStd.ISAdjTable, kStd.ColAdjNeighType) + ".1.1", 2);
  f.Int(Col(kStd.ISAdjTable, kStd.ColAdjUsage) + ".1.1", 2);
  f.Int(Col(kStd.ISAdjTable, kStd.ColAdjHoldTimer) + ".1.1", 30);
  f.Add(Col(kStd.ISAdjTable, kStd.ColAdjNeighSysID) + ".1.1", Bytes({1, 0, 0, 0, 0, 3}));
  // frr's counters: level 1 always 0, level 2 unchanged by a level-2-only change
  f.Add(isisSpfRunsOID(kStd) + ".1", uint64_t{0}, ber::kCounter32);
  f.Add(isisSpfRunsOID(kStd) + ".2", uint64_t{4}, ber::kCounter32);
  return f;
}

snmp::DiscoveryConfig Cfg() {
  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = "198.51.100.2";
  cfg.Network = "lab";
  // Larger than 2147483647, so an ASN squeezed into a signed 32-bit integer would fail the
  // heartbeat check.
  cfg.ASN = 4200000001;
  cfg.Protocol = "isis";
  cfg.CollectorID = "isis-r2";
  cfg.AreaID = "level-2";
  return cfg;
}

// Owns the fixture, bus and clock a collector is wired to. The client factory keeps a pointer to
// this Rig, so the Rig must be declared before the collector, outlive it and not be moved.
struct Rig {
  FixtureClient f = Seed();
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time(std::chrono::seconds(1700000000)));
  bool down = false;
  std::unique_ptr<ISISDiscoveryCollector> Make(snmp::DiscoveryConfig cfg = Cfg()) {
    auto c = std::make_unique<ISISDiscoveryCollector>(cfg, bus, nullptr,
                                                      logging::Logger(logging::Options{.level = logging::Level::kError}),
                                                      clock);
    // The flag is read at each call, so setting down makes the next connection attempt fail.
    // SharedClient gets a pointer to f, not a copy, which is how edits to rig.f reach the
    // collector.
    c->clientFactory = [this](const Context&, const std::string&, const snmp::DiscoveryConfig&)
        -> Result<std::unique_ptr<snmp::client::SNMPClient>> {
      if (down) return Fail(Code::kUnavailable, "failed to connect to SNMP target: refused");
      return std::unique_ptr<snmp::client::SNMPClient>(std::make_unique<SharedClient>(&f));
    };
    return c;
  }
};

// Checks that a poll skips discovery while the device looks the same, yet runs one when a change
// shows in the adjacency fingerprint and not in the SPF counters, which stay at 0 and 4
// throughout.
TEST(ISISCollector, AdjacencyModeShortcutSeesALevelTwoMetricChange) {
  Rig rig;
  auto c = rig.Make();
  c->pollOnce(Context::Background());
  ASSERT_TRUE(c->lastPollOK());
  EXPECT_EQ(c->ois()->Base, kStdISISBase);
  auto snaps = rig.bus->On("lantix.topology.");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["area_id"], "level-2");
  EXPECT_EQ(c->discoveries(), 1);

  // Nothing changed: the counters and the fingerprint agree, no discovery.
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->discoveries(), 1);
  EXPECT_EQ(rig.bus->Health().back(), "level-2 verified/spf_stable");
  EXPECT_EQ(rig.bus->On(bus::kHeartbeatSubject).size(), 1u);

  // A level-2 metric change that frr's counters do not show.
  rig.f.Int(Col(kStd.CircLevelTable, 2) + ".1.2", 40);
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->discoveries(), 2);
  snaps = rig.bus->On("lantix.topology.");
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1]["links"][0]["cost_a_to_b"], 40) << snaps[1].dump();
  EXPECT_EQ(rig.bus->Health().back(), "level-2 pending/spf_changed");

  // A neighbour going down likewise.
  rig.f.Int(Col(kStd.ISAdjTable, kStd.ColAdjState) + ".1.1", 1);
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->discoveries(), 3);
  // Hold-timer ticks alone change nothing.
  rig.f.Int(Col(kStd.ISAdjTable, kStd.ColAdjHoldTimer) + ".1.1", 29);
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->discoveries(), 3);
}

TEST(ISISCollector, UnknownFingerprintCountsAsChanged) {
  Rig rig;
  auto c = rig.Make();
  c->pollOnce(Context::Background());
  // With this column's walk failing, adjacencyFingerprint returns no value. Discovery itself
  // ignores walk errors on adjacency columns, so each of the next two polls completes a full
  // discovery, taking the count from 1 to 3.
  rig.f.fail_walks.insert(Col(kStd.ISAdjTable, kStd.ColAdjUsage));
  c->pollOnce(Context::Background());
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->discoveries(), 3);  // a failed fingerprint walk never lets the shortcut pass
}

TEST(ISISCollector, FailedPollsAndScope) {
  Rig rig;
  auto c = rig.Make();
  rig.down = true;
  c->pollOnce(Context::Background());
  EXPECT_TRUE(rig.bus->msgs.empty());  // no known area yet: no verdict
  rig.down = false;
  c->pollOnce(Context::Background());
  rig.down = true;
  // The good poll before made level-2 known, so this failure can be reported against an area,
  // unlike the first one.
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.bus->Health().back(), "level-2 pending/seed_unavailable");

  for (auto [area, crawl, msg] : std::vector<std::tuple<std::string, bool, std::string>>{
           {"level-1", false, "hierarchy.area \"level-1\""},
           {"level-1:49.0001", true, "crawl_abrs=true requires hierarchy.area level-2"}}) {
    Rig r2;
    auto cfg = Cfg();
    cfg.AreaID = area, cfg.CrawlABRs = crawl;
    auto bad = r2.Make(cfg);
    auto st = bad->validateRuntimeScope();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(msg)) << st.error().message();
    // Polling is tried even though validation failed, to show that pollOnce itself stops before
    // any request.
    bad->pollOnce(Context::Background());
    EXPECT_EQ(r2.f.gets, 0);  // nothing reaches the device
    EXPECT_TRUE(r2.bus->msgs.empty());
  }
}

TEST(ISISCollector, OutOfScopeAreasAreNotPublished) {
  Rig rig;
  // System type 3 and usage 3 stand for both levels in IS-IS, so the device offers level-2 data as
  // well, which the level-1 scope must keep out of the messages and the hash map.
  rig.f.Int(kStd.SysType, 3);
  rig.f.Int(Col(kStd.ISAdjTable, kStd.ColAdjUsage) + ".1.1", 3);
  auto cfg = Cfg();
  cfg.AreaID = "level-1:49.0001";
  auto c = rig.Make(cfg);
  c->pollOnce(Context::Background());
  auto snaps = rig.bus->On("lantix.topology.");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["area_id"], "level-1:49.0001");
  EXPECT_EQ(c->topoHash().size(), 1u);
}

TEST(ISISCollector, StateRestoreAndDiscard) {
  ISISCollectorState s;
  s.SpfRunsByLevel = {{1, 3}, {2, 5}};
  // The first hash fits uint64_t but not int64_t, and a detour through double would round it.
  s.TopoHash = {{"level-2", 18446744073709551557ull}, {"level-1:49.0001", 7}, {"level-1:49.0002", 8}};
  s.ConfigVersion = 3;
  s.MIBPrefix = std::string(kCiscoISISBase);
  s.RemoteAreaSources = {{"level-1:49.0002", "198.51.100.6"}};
  s.Bootstrap = ISISBootstrapState{.GenerationID = "g1", .Phase = "discovering"};
  auto text = EncodeISISCollectorState(s);
  auto back = DecodeISISCollectorState(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TopoHash, s.TopoHash);
  EXPECT_EQ(back->SpfRunsByLevel, s.SpfRunsByLevel);
  EXPECT_EQ(json::parse(text)["spf_runs_by_level"]["2"], 5);
  EXPECT_FALSE(json::parse(text).contains("lsdb_mode"));
  EXPECT_EQ(EncodeISISCollectorState({}), "{}");

  Rig rig;
  auto cfg = Cfg();
  cfg.AreaID = "level-1:49.0001";
  cfg.ConfigVersion = 3;
  cfg.InitialState = text;
  auto c = rig.Make(cfg);
  // Restoring narrows the state to the configured area: one of three hashes is left, the SPF runs
  // {1:3, 2:5} shrink to level 1, and the remote source for 49.0002 is gone. The MIB prefix and
  // the bootstrap record survive.
  EXPECT_EQ(c->topoHash(), (std::map<std::string, uint64_t>{{"level-1:49.0001", 7}}));
  EXPECT_EQ(c->lastSpfRuns(), (std::map<int, int64_t>{{1, 3}}));
  ASSERT_TRUE(c->ois());
  EXPECT_TRUE(c->ois()->IsCisco);
  EXPECT_TRUE(c->snapshotState().RemoteAreaSources.empty());
  EXPECT_TRUE(c->snapshotState().Bootstrap);

  // The state was saved under version 3, so both a newer and an older configuration must reject
  // it.
  for (int64_t version : {int64_t{4}, int64_t{1}}) {
    auto other = cfg;
    other.ConfigVersion = version;
    auto d = rig.Make(other);
    EXPECT_TRUE(d->topoHash().empty());
    EXPECT_FALSE(d->ois());
    EXPECT_FALSE(d->snapshotState().Bootstrap);  // discarded whole
  }
  // This text names no version, which does not match the configured 3, so its hash is dropped
  // although the area is in scope.
  auto withoutVersion = cfg;
  withoutVersion.InitialState = R"({"topo_hash":{"level-1:49.0001":1}})";
  EXPECT_TRUE(rig.Make(withoutVersion)->topoHash().empty());
  auto garbage = cfg;
  garbage.InitialState = "{not json";
  EXPECT_TRUE(rig.Make(garbage)->topoHash().empty());
}

TEST(ISISCollector, RediscoveryForcesRepublication) {
  Rig rig;
  auto c = rig.Make();
  c->pollOnce(Context::Background());
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.bus->On("lantix.topology.").size(), 1u);
  rig.clock->Advance(std::chrono::hours(1));  // the hourly republication
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.bus->On("lantix.topology.").size(), 2u);
  // The republication happens once: the clock has not moved again, so the next poll adds no
  // snapshot.
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.bus->On("lantix.topology.").size(), 2u);
}

TEST(ISISCollector, HeartbeatNamesOnlyInScopeAreas) {
  Rig rig;
  auto c = rig.Make();
  // No poll has run, so there is no area to name and the heartbeat is withheld instead of going
  // out with an empty list.
  c->publishHeartbeat();
  EXPECT_TRUE(rig.bus->msgs.empty());
  c->pollOnce(Context::Background());
  c->publishHeartbeat();
  auto beats = rig.bus->On(bus::kHeartbeatSubject);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["areas"], json::array({"level-2"}));
  EXPECT_EQ(beats[0]["asn"], 4200000001u);
  EXPECT_EQ(beats[0]["collector_id"], "isis-r2");
}

TEST(ISISCollector, AreaHealthVerdictsGaugeAndMarks) {
  // Static because the metric handles registered here are global and outlast this test body.
  // Registration is skipped if the handles already exist.
  static metrics::Registry registry;
  if (!snmp::ISISAreaVerification) {
    ASSERT_TRUE(snmp::RegisterDiscoveryMetrics(registry));
  }
  Rig rig;
  auto cfg = Cfg();
  cfg.CollectorID = "isis-health";
  auto c = rig.Make(cfg);
  auto gauge = [&](const std::string& area, const char* state) {
    return snmp::ISISAreaVerification->WithLabelValues(std::string("isis-health"), area, std::string(state)).Value();
  };
  c->publishAreaHealth("level-2", "truncated", "lsdb_incomplete", true, 12);
  EXPECT_EQ(gauge("level-2", "truncated"), 1);
  EXPECT_TRUE(c->snapshotState().LSDBIncompleteAreas.contains("level-2"));
  c->publishAreaHealth("level-2", "verified", "complete_snapshot", false, 12);
  // Each state has a gauge of its own. The sum shows that moving from truncated to verified
  // cleared the old state.
  double ones = 0;
  for (const char* s : {"unknown", "verified", "pending", "unreachable", "truncated"}) ones += gauge("level-2", s);
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(gauge("level-2", "verified"), 1);
  // outside the scope: nothing at all
  size_t before = rig.bus->msgs.size();
  c->publishAreaHealth("level-1:49.0001", "truncated", "lsdb_incomplete", true, 3);
  EXPECT_EQ(rig.bus->msgs.size(), before);
  EXPECT_EQ(gauge("level-1:49.0001", "truncated"), 0);
  EXPECT_FALSE(c->snapshotState().LSDBIncompleteAreas.contains("level-1:49.0001"));
  // a pending verdict does not mark the area
  Rig other;
  auto d = other.Make(cfg);
  // The empty optional and the count of 0 make both LSDB fields disappear from the message checked
  // below.
  d->publishAreaHealth("level-2", "pending", "spf_changed", std::nullopt, 0);
  EXPECT_TRUE(d->snapshotState().LSDBIncompleteAreas.empty());
  auto h = other.bus->On(bus::kAreaHealthSubject);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_FALSE(h[0].contains("lsdb_truncated"));
  EXPECT_FALSE(h[0].contains("lsdb_lsa_count"));
  EXPECT_EQ(h[0]["type"], "area.health");
  auto full = rig.bus->On(bus::kAreaHealthSubject);
  // An explicit false is published, unlike the empty optional above. back() is the verified
  // verdict, since the out-of-scope one was not sent.
  EXPECT_EQ(full.back()["lsdb_truncated"], false);
  EXPECT_EQ(full.back()["lsdb_lsa_count"], 12);
}

}  // namespace
}  // namespace lantix::isissnmp
