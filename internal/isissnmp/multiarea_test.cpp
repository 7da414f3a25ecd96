// Multi-area polling: source choice, the retry ladder of failing remote sources, the
// remote SPF shortcut, and a crawl of the lab's second level-1 area through r3.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/bus/subjects.h"
#include "internal/isissnmp/collector.h"
#include "internal/isissnmp/lsdb_test_support.h"

namespace lantix::isissnmp {
namespace {

using namespace lsdbtesting;
using nlohmann::json;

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
  std::vector<std::string> Health() const {
    std::vector<std::string> out;
    for (const auto& [s, j] : msgs) {
      if (s == bus::kAreaHealthSubject) {
        out.push_back(j["area"].get<std::string>() + " " + j["verification_state"].get<std::string>() + "/" +
                      j["reason_code"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<std::string> SnapshotAreas() const {
    std::vector<std::string> out;
    for (const auto& [s, j] : msgs) {
      if (s.starts_with("lantix.topology.")) out.push_back(j["area_id"]);
    }
    return out;
  }
};

topology::Device Dev(std::string sys, std::string ip, std::string src = "loopback", bool l1l2 = false) {
  topology::Device d;
  d.SystemID = sys, d.RouterID = ip, d.ManagementIP = ip, d.ManagementIPSource = src, d.IsISISL1L2 = l1l2;
  return d;
}

TEST(ISISMultiArea, SourceChoice) {
  topology::Topology t;
  // Area 49.0003: three flagged and three other routers, all acceptable.
  for (int i = 1; i <= 6; ++i) {
    auto sys = fmt::format("0000.0000.00{:02}", i);
    t.Devices.push_back(Dev(sys, fmt::format("203.0.113.{}", i), "loopback", i % 2 == 0));
    t.AreaAddresses[sys] = {"49.0003"};
  }
  // Refused: synthetic addresses, an unknown address source, no address; the seed's
  // own area; a router without area addresses; one whose lowest area is empty.
  t.Devices.push_back(Dev("0000.0000.0011", "198.18.0.11"));
  t.Devices.push_back(Dev("0000.0000.0012", "198.19.0.12", "interface"));
  t.Devices.push_back(Dev("0000.0000.0013", "203.0.113.13", "stub"));
  t.Devices.push_back(Dev("0000.0000.0014", ""));
  for (auto s : {"0000.0000.0011", "0000.0000.0012", "0000.0000.0013", "0000.0000.0014"}) {
    t.AreaAddresses[s] = {"49.0004"};
  }
  t.Devices.push_back(Dev("0000.0000.0015", "203.0.113.15", "router_id"));
  t.AreaAddresses["0000.0000.0015"] = {"49.0001"};
  t.Devices.push_back(Dev("0000.0000.0016", "203.0.113.16"));
  t.Devices.push_back(Dev("0000.0000.0017", "203.0.113.17"));
  t.AreaAddresses["0000.0000.0017"] = {"", "49.0009"};
  // Area 49.0002 by its lowest address, with a duplicate address.
  t.Devices.push_back(Dev("0000.0000.0021", "198.51.100.21", "interface"));
  t.Devices.push_back(Dev("0000.0000.0022", "198.51.100.21", "router_id"));
  t.AreaAddresses["0000.0000.0021"] = {"49.0005", "49.0002"};
  t.AreaAddresses["0000.0000.0022"] = {"49.0002"};

  auto got = selectRemoteAreaSources(&t, "level-1:49.0001");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].areaKey, "level-1:49.0002");
  EXPECT_EQ(got[0].ips, (std::vector<std::string>{"198.51.100.21"}));
  EXPECT_EQ(got[1].areaKey, "level-1:49.0003");
  EXPECT_EQ(got[1].ips, (std::vector<std::string>{"203.0.113.2", "203.0.113.4", "203.0.113.6", "203.0.113.1"}));

  // Unflagged, as the multi-area poll sees its backbone: the first four in order.
  for (auto& d : t.Devices) d.IsISISL1L2 = false;
  got = selectRemoteAreaSources(&t, "level-1:49.0001");
  EXPECT_EQ(got[1].ips, (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"}));

  EXPECT_TRUE(selectRemoteAreaSources(nullptr, "").empty());
  EXPECT_EQ(l1AreasFromL2Topology(&t, "level-1:49.0001"),
            (std::vector<std::string>{"level-1:49.0002", "level-1:49.0003", "level-1:49.0004"}));
  EXPECT_TRUE(l1AreasFromL2Topology(nullptr, "").empty());
}

struct Rig {
  std::map<std::string, FixtureClient> agents;
  std::set<std::string> down;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time(std::chrono::seconds(1700000000)));
  std::unique_ptr<ISISDiscoveryCollector> Make(std::string initial = "") {
    snmp::DiscoveryConfig cfg;
    cfg.TargetIP = "198.51.100.2", cfg.Protocol = "isis", cfg.Network = "lab", cfg.AreaID = "level-2";
    cfg.CrawlABRs = true, cfg.CollectorID = "isis-r2", cfg.InitialState = initial;
    auto c = std::make_unique<ISISDiscoveryCollector>(cfg, bus, nullptr, Quiet(), clock);
    c->clientFactory = [this](const Context&, const std::string& addr, const snmp::DiscoveryConfig&)
        -> Result<std::unique_ptr<snmp::client::SNMPClient>> {
      if (down.contains(addr) || !agents.contains(addr)) {
        return Fail(Code::kUnavailable, "failed to connect to SNMP target: refused");
      }
      return std::unique_ptr<snmp::client::SNMPClient>(std::make_unique<SharedClient>(&agents[addr]));
    };
    return c;
  }
};

TEST(ISISMultiArea, RetryLadder) {
  Rig rig;
  auto c = rig.Make();
  const Time t0 = rig.clock->Now();
  int minutes[] = {1, 2, 4, 4};
  for (int i = 0; i < 4; ++i) {
    c->noteRemoteFailure("203.0.113.3");
    const auto& r = c->remoteRetry().at("203.0.113.3");
    EXPECT_EQ(r.Failures, i + 1);
    EXPECT_EQ(r.NextAttempt - rig.clock->Now(), std::chrono::minutes(minutes[i])) << "failure " << i + 1;
    rig.clock->Advance(std::chrono::seconds(7));
  }
  EXPECT_GT(rig.clock->Now(), t0);
}

TEST(ISISMultiArea, RemoteSpfShortcut) {
  ISISCollectorState s;
  s.RemoteSpfRuns = {{"203.0.113.3", {{1, 5}}}, {"203.0.113.9", {{1, 2}}}};
  s.RemoteAreaSources = {{"level-1:49.0002", "203.0.113.3"}, {"level-1:49.0003", "203.0.113.9"}};
  s.TopoHash = {{"level-1:49.0002", 1}, {"level-1:49.0003", 2}};
  Rig rig;
  auto c = rig.Make(EncodeISISCollectorState(s));
  ASSERT_TRUE(c->remoteBaselined());
  std::map<std::string, RemoteSpfProbe> answer;
  std::vector<std::string> probed;
  c->probeRemoteSpf = [&](const std::string& src, const std::map<int, int64_t>&) {
    probed.push_back(src);
    return answer[src];
  };
  answer["203.0.113.3"] = {false, true, {{1, 5}}};
  answer["203.0.113.9"] = {false, true, {{1, 2}}};
  EXPECT_EQ(c->remoteSpfChanged(), std::nullopt);
  EXPECT_EQ(rig.bus->Health(),
            (std::vector<std::string>{"level-1:49.0002 verified/spf_stable", "level-1:49.0003 verified/spf_stable"}));

  // A changed counter names its source and stops there.
  rig.bus->msgs.clear(), probed.clear();
  answer["203.0.113.3"] = {true, true, {{1, 6}}};
  EXPECT_EQ(c->remoteSpfChanged(), "203.0.113.3");
  EXPECT_EQ(probed, std::vector<std::string>{"203.0.113.3"});
  EXPECT_EQ(rig.bus->Health(), std::vector<std::string>{"level-1:49.0002 pending/spf_changed"});

  // A source going silent forces one full poll; while it stays down it does not,
  // and it is not probed again before its next attempt.
  answer["203.0.113.3"] = {false, true, {{1, 5}}};
  answer["203.0.113.9"] = {};
  rig.bus->msgs.clear(), probed.clear();
  EXPECT_EQ(c->remoteSpfChanged(), "203.0.113.9");
  EXPECT_EQ(rig.bus->Health().back(), "level-1:49.0003 unreachable/source_unreachable");
  probed.clear();
  EXPECT_EQ(c->remoteSpfChanged(), std::nullopt);
  EXPECT_EQ(probed, std::vector<std::string>{"203.0.113.3"});
  rig.clock->Advance(std::chrono::seconds(61));
  probed.clear();
  EXPECT_EQ(c->remoteSpfChanged(), std::nullopt);
  EXPECT_EQ(probed, (std::vector<std::string>{"203.0.113.3", "203.0.113.9"}));
  EXPECT_EQ(c->remoteRetry().at("203.0.113.9").Failures, 2);
  // Answering again clears the ladder.
  rig.clock->Advance(std::chrono::minutes(3));
  answer["203.0.113.9"] = {false, true, {{1, 2}}};
  EXPECT_EQ(c->remoteSpfChanged(), std::nullopt);
  EXPECT_FALSE(c->remoteRetry().contains("203.0.113.9"));
}

// The captured databases with the lab's synthetic 198.18.0.0/15 addresses moved to
// 203.0.113.0/24, so that r3 becomes a usable source for area 49.0002.
std::unique_ptr<isis::LSDB> Renumbered(const isis::LSDB& db) {
  auto out = isis::NewLSDB(Quiet());
  for (auto e : db.GetAll()) {
    for (auto& t : e.LSP.TLVs) {
      auto& v = t.Value;
      for (size_t i = 0; i + 2 < v.size(); ++i) {
        if (v[i] == 198 && v[i + 1] == 18 && v[i + 2] == 0) v[i] = 203, v[i + 1] = 0, v[i + 2] = 113;
      }
    }
    out->Install(e.LSP);
  }
  return out;
}

TEST(ISISMultiArea, CrawlsTheRemoteAreaThroughItsBorderRouter) {
  R2 r2;
  auto l2 = Renumbered(*r2.l2);
  auto r3l1 = Renumbered(*Captured("isis-r3-r4.pcap", 1));
  ASSERT_GT(r3l1->Size(), 0u);
  ASSERT_EQ(l1AreaKeyFromLSDB(r3l1.get()), "level-1:49.0002");
  Rig rig;
  auto seedRows = SeedRows(kStd, Bytes({0, 0, 0, 0, 0, 2}), 3, 0, 9);
  for (const auto* db : {r2.l1.get(), l2.get()}) {
    auto more = LSPRows(*db, kStd);
    seedRows.insert(seedRows.end(), more.begin(), more.end());
  }
  Load(rig.agents["198.51.100.2"], seedRows);
  auto r3rows = SeedRows(kStd, Bytes({0, 0, 0, 0, 0, 3}), 3, 4, 9);
  auto more = LSPRows(*r3l1, kStd);
  r3rows.insert(r3rows.end(), more.begin(), more.end());
  Load(rig.agents["203.0.113.3"], r3rows);
  auto c = rig.Make();
  c->pollOnce(Context::Background());
  ASSERT_TRUE(c->lastPollOK());
  auto areas = rig.bus->SnapshotAreas();
  std::sort(areas.begin(), areas.end());
  EXPECT_EQ(areas, (std::vector<std::string>{"level-1:49.0001", "level-1:49.0002", "level-2"}));
  EXPECT_EQ(c->remoteAreaSources(), (std::map<std::string, std::string>{{"level-1:49.0002", "203.0.113.3"}}));
  EXPECT_EQ(c->remoteSpfRuns().at("203.0.113.3").at(1), 4);

  // Quiet: the seed's counters and r3's, nothing walked.
  rig.bus->msgs.clear();
  rig.agents["203.0.113.3"].walked.clear();
  c->pollOnce(Context::Background());
  EXPECT_TRUE(rig.bus->SnapshotAreas().empty());
  EXPECT_TRUE(rig.agents["203.0.113.3"].walked.empty() ||
              rig.agents["203.0.113.3"].WalksUnder(kStd.LSPTLV) == 0);
  EXPECT_EQ(c->tlvWalks(), 1);

  // r3 goes down: one forced poll marks its area unreachable and keeps its last
  // topology; the next polls leave it on the ladder.
  rig.down.insert("203.0.113.3");
  rig.bus->msgs.clear();
  c->pollOnce(Context::Background());
  auto h = rig.bus->Health();
  EXPECT_NE(std::find(h.begin(), h.end(), "level-1:49.0002 unreachable/source_unreachable"), h.end());
  // Its level-1 topology is not replaced (the backbone may change: r3 is no longer
  // seen as a level-1/level-2 router).
  auto again = rig.bus->SnapshotAreas();
  EXPECT_EQ(std::count(again.begin(), again.end(), "level-1:49.0002"), 0) << fmt::format("{}", fmt::join(again, ","));
  EXPECT_EQ(c->remoteAreaSources().at("level-1:49.0002"), "203.0.113.3");
  EXPECT_TRUE(c->remoteRetry().contains("203.0.113.3"));
  int walks = c->tlvWalks();
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->tlvWalks(), walks);

  // An answering source with an empty database is truncated, not unreachable.
  rig.down.clear();
  rig.agents["203.0.113.3"] = FixtureClient{};
  Load(rig.agents["203.0.113.3"], SeedRows(kStd, Bytes({0, 0, 0, 0, 0, 3}), 3, 4, 9));
  auto w = c->walkRemoteL1LSDB(Context::Background(), "203.0.113.3");
  EXPECT_EQ(w.outcome, 0);  // without the TLV table it is no LSDB source
  Load(rig.agents["203.0.113.3"], {IntRow(isisColumnOID(kStd.LSPTLV, 4) + ".2.8.0.0.0.0.0.9.0.0.1", 1)});
  w = c->walkRemoteL1LSDB(Context::Background(), "203.0.113.3");
  EXPECT_EQ(w.outcome, 2);
  EXPECT_TRUE(w.verdict.Truncated);
  EXPECT_EQ(w.verdict.Reasons, std::vector<std::string>{"empty_summary"});
}

}  // namespace
}  // namespace lantix::isissnmp
