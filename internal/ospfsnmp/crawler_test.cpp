// The ABR crawler over a domain of fixture agents: the cover, the candidate order,
// the waves from a leaf seed, the steady state and the ABRs it cannot read.
#include "internal/ospfsnmp/crawler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "internal/bus/subjects.h"
#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/crawler_fixture_test_support.h"

namespace lantix::ospfsnmp {
namespace {

using namespace testing;

abrProbe P(const std::string& rid, std::vector<std::string> areas) {
  return abrProbe{topology::ABRInfo{.RouterID = rid, .ManagementIP = rid, .InterfaceIPs = {}}, rid, std::move(areas)};
}

TEST(GreedyCover, Table) {
  struct Case {
    const char* name;
    std::vector<abrProbe> probes;
    std::set<std::string> known;
    std::vector<std::string> selected;
    std::map<std::string, std::vector<std::string>> assignment;
  };
  const std::vector<Case> cases = {
      {"nothing unknown", {P("a", {"0", "1"})}, {"0", "1"}, {}, {}},
      {"no probes", {}, {}, {}, {}},
      {"the earlier of a tie wins", {P("a", {"0", "2"}), P("b", {"2", "0"})}, {"0"}, {"a"}, {{"a", {"2"}}}},
      {"the larger cover first, then what is left",
       {P("a", {"0", "3"}), P("b", {"0", "1", "2"}), P("c", {"3"})},
       {"0"},
       {"b", "a"},
       {{"b", {"1", "2"}}, {"a", {"3"}}}},
      {"a probe of known areas only is never chosen", {P("a", {"0"}), P("b", {"0", "5"})}, {"0"}, {"b"},
       {{"b", {"5"}}}},
      {"an area listed twice counts twice", {P("a", {"1", "2"}), P("b", {"3", "3", "3"})}, {}, {"b", "a"},
       {{"b", {"3", "3", "3"}}, {"a", {"1", "2"}}}},
      {"assignment keeps the probe's order", {P("a", {"9", "4", "7"})}, {"4"}, {"a"}, {{"a", {"9", "7"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = greedyCoverABRs(c.probes, c.known);
    std::vector<std::string> sel;
    for (const auto& p : got.selected) sel.push_back(p.ABR.RouterID);
    EXPECT_EQ(sel, c.selected);
    EXPECT_EQ(got.assignment, c.assignment);
  }
}

store::DeviceAddress Stored(const std::string& a, int failures) {
  store::DeviceAddress d;
  d.Address = a;
  d.ConsecutiveFailures = failures;
  return d;
}

TEST(ABRProbeCandidates, Table) {
  struct Case {
    const char* name;
    std::string mgmt;
    std::vector<std::string> ifaces;
    std::vector<store::DeviceAddress> stored;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"failing LSDB addresses last, stored ones between", "M", {"A", "M", "B"},
       {Stored("C", 0), Stored("A", 3)}, {"M", "B", "C", "A"}},
      {"nothing at all", "", {}, {}, {}},
      {"empty texts and repeats dropped", "", {"", "A", "A", ""}, {Stored("", 0), Stored("A", 0)}, {"A"}},
      {"stored order kept, failures not consulted there", "M", {}, {Stored("X", 2), Stored("Y", 0)},
       {"M", "X", "Y"}},
      {"a failing management address goes last", "M", {"A"}, {Stored("M", 1)}, {"A", "M"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orderABRProbeCandidates(c.mgmt, c.ifaces, c.stored), c.want);
  }
}

TEST(CloneSNMPConfig, ChangesOnlyAreaTargetAndCrawl) {
  nlohmann::json parent = {{"discovery_mode", "snmp"},
                           {"hierarchy", {{"network", "lab"}, {"protocol", "ospfv2"}}},
                           {"snmp", {{"target", "10.0.0.3"}, {"crawl_abrs", true}, {"community", "s3cret"}}}};
  auto child = cloneSNMPConfig(parent, "0.0.0.2", "10.0.0.1");
  EXPECT_EQ(child["hierarchy"]["area"], "0.0.0.2");
  EXPECT_EQ(child["hierarchy"]["network"], "lab");
  EXPECT_EQ(child["snmp"]["target"], "10.0.0.1");
  EXPECT_EQ(child["snmp"]["crawl_abrs"], false);
  EXPECT_EQ(child["snmp"]["community"], "s3cret");
  EXPECT_EQ(parent["snmp"]["crawl_abrs"], true);  // the parent's document is not touched
  // Members that are not objects are left as they are.
  auto odd = cloneSNMPConfig(nlohmann::json{{"hierarchy", "x"}}, "0.0.0.1", "a");
  EXPECT_EQ(odd, (nlohmann::json{{"hierarchy", "x"}}));
}

// Records subjects published.
class RecordingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    std::lock_guard l(mu);
    if (fail) return Fail(Code::kUnavailable, "nats: connection closed");
    subjects.emplace_back(subject);
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kInvalid, "not subscribable");
  }
  void Close() override {}
  int Count(const std::string& area) {
    std::lock_guard l(mu);
    int n = 0;
    const auto want = bus::TopologySubject("lab", 65010, "core", "ospfv2", "1", "ipv4", area);
    for (const auto& s : subjects) n += s == want;
    return n;
  }
  int Heartbeats() {
    std::lock_guard l(mu);
    return static_cast<int>(std::count(subjects.begin(), subjects.end(), std::string(bus::kHeartbeatSubject)));
  }
  void Clear() {
    std::lock_guard l(mu);
    subjects.clear();
  }
  std::mutex mu;
  std::vector<std::string> subjects;
  bool fail = false;
};

snmp::DiscoveryConfig Seed(const std::string& target) {
  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = target;
  cfg.SNMPVersion = "v2c";
  cfg.Community = "public";
  cfg.Network = "lab";
  cfg.ASN = 65010;
  cfg.Domain = "core";
  cfg.Protocol = "ospfv2";
  cfg.ProcessID = "1";
  cfg.AddressFamily = "ipv4";
  cfg.CrawlABRs = true;
  return cfg;
}

const logging::Logger& Quiet() {
  static logging::Logger l(logging::Options{.level = logging::Level::kError});
  return l;
}

// r2 and r1 are reached at the addresses the LSDBs name for them.
const std::string kR1 = "10.0.12.1", kR2 = "10.0.23.2", kR3 = "10.0.0.3";
const std::map<std::string, std::string> kAllSources = {{"0.0.0.0", kR2}, {"0.0.0.1", kR3}, {"0.0.0.2", kR1}};

TEST(Crawler, FromALeafSeedEveryAreaIsReadFromOneSourceThenOnlyMovedCountersAreRead) {
  Domain d;
  // Each router counts its own SPF runs: r2's count of area 1 is not r3's, r1's of
  // the backbone is not r2's.
  d.SetSpfRuns("10.0.0.2", "0.0.0.1", 9);
  d.SetSpfRuns("10.0.0.1", "0.0.0.0", 11);
  auto mb = std::make_shared<RecordingBus>();
  Crawler c(Seed("10.0.0.3"), mb, nullptr, Quiet());
  c.clientFactory = d.Factory();
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.areaSource(), kAllSources);
  EXPECT_EQ(c.knownAreas(), (std::set<std::string>{"0.0.0.0", "0.0.0.1", "0.0.0.2"}));
  EXPECT_TRUE(c.unprobedABRs().empty());
  EXPECT_EQ(c.crawlStall(), 0);
  for (const auto& [area, _] : kAllSources) EXPECT_EQ(mb->Count(area), 1) << area;
  // r4 is no ABR and never asked; r2 and r1 were each read for their new area only.
  EXPECT_EQ(c.lsdbReads(), (std::map<std::string, int>{{kR1, 1}, {kR2, 1}, {kR3, 1}}));
  EXPECT_FALSE(d.connects.contains("10.0.14.4"));
  EXPECT_EQ(c.areaSpfRuns(), (std::map<std::string, int64_t>{{"0.0.0.0", 5}, {"0.0.0.1", 5}, {"0.0.0.2", 5}}));

  // Steady state: counters unchanged, nothing read or published, one heartbeat.
  mb->Clear();
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.initialCycles(), 1);
  EXPECT_EQ(c.lsdbReads(), (std::map<std::string, int>{{kR1, 1}, {kR2, 1}, {kR3, 1}}));
  EXPECT_EQ(mb->subjects, std::vector<std::string>{std::string(bus::kHeartbeatSubject)});

  // r1's area-2 counter moves: only r1 is read again; the hash did not change, so
  // nothing is published, but the new counter is kept.
  mb->Clear();
  d.SetSpfRuns("10.0.0.1", "0.0.0.2", 6);
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.lsdbReads().at(kR1), 2);
  EXPECT_EQ(c.lsdbReads().at(kR2), 1);
  EXPECT_EQ(c.lsdbReads().at(kR3), 1);
  EXPECT_EQ(mb->Count("0.0.0.2"), 0);
  EXPECT_EQ(c.areaSpfRuns().at("0.0.0.2"), 6);

  // A real change in area 2 (r4's cost) with the counter: published once.
  mb->Clear();
  d.lsas.areas["0.0.0.2"]["10.0.0.4"] = RouterLSA("10.0.0.4", false, {{"10.0.0.1", "10.0.14.4", 50}}, 0x80000002);
  d.Reset();
  d.SetSpfRuns("10.0.0.2", "0.0.0.1", 9);
  d.SetSpfRuns("10.0.0.1", "0.0.0.0", 11);
  d.SetSpfRuns("10.0.0.1", "0.0.0.2", 7);
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(mb->Count("0.0.0.2"), 1);
  EXPECT_EQ(mb->Count("0.0.0.0"), 0);
  EXPECT_EQ(mb->Count("0.0.0.1"), 0);
  EXPECT_EQ(c.lsdbReads().at(kR2), 1);

  // The hourly republication reads every source and publishes every area, and keeps
  // the counters as they were.
  mb->Clear();
  auto runs = c.areaSpfRuns();
  d.SetSpfRuns("10.0.0.2", "0.0.0.0", 99);
  c.forcePublishAll = true;
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  c.forcePublishAll = false;
  for (const auto& [area, _] : kAllSources) EXPECT_EQ(mb->Count(area), 1) << area;
  EXPECT_EQ(c.areaSpfRuns(), runs);
  EXPECT_EQ(c.lsdbReads(), (std::map<std::string, int>{{kR1, 4}, {kR2, 2}, {kR3, 2}}));
}

TEST(Crawler, AnAreaTheABRReturnedNoDatabaseForIsAskedForAgain) {
  Domain d;
  d.DropLSDB("10.0.0.2", "0.0.0.0");  // r2 lists area 0 but serves none of its LSAs
  auto mb = std::make_shared<RecordingBus>();
  Crawler c(Seed("10.0.0.3"), mb, nullptr, Quiet());
  c.clientFactory = d.Factory();
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_FALSE(c.knownAreas().contains("0.0.0.0"));
  EXPECT_FALSE(c.areaSource().contains("0.0.0.0"));
  EXPECT_EQ(mb->Count("0.0.0.0"), 0);
  EXPECT_EQ(c.unprobedABRs(), std::vector<std::string>{"10.0.0.2"});  // router IDs

  // r2 serves area 0 again: the next cycle is an initial one, reads it and follows the
  // backbone to r1 and area 2.
  d.Reset();
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.initialCycles(), 2);
  EXPECT_EQ(c.areaSource(), kAllSources);
  EXPECT_TRUE(c.unprobedABRs().empty());
  EXPECT_EQ(mb->Count("0.0.0.0"), 1);
  EXPECT_EQ(mb->Count("0.0.0.2"), 1);
}

TEST(Crawler, AnABRBehindAnotherIsProbedAgainEachCycleAndASourceThatFailsIsReadAgain) {
  Domain d;
  d.unreachable.insert("10.0.0.1");
  auto mb = std::make_shared<RecordingBus>();
  Crawler c(Seed("10.0.0.3"), mb, nullptr, Quiet());
  c.clientFactory = d.Factory();
  // Without a store nothing gives up: the count runs on while r1 stays silent.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(c.CrawlOnce(Context::Background()));
    EXPECT_EQ(c.unprobedABRs(), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(c.crawlStall(), cycle);
  }
  EXPECT_EQ(d.connects[kR1], 3);  // the one address its backbone router-LSA names
  EXPECT_FALSE(c.areaSource().contains("0.0.0.2"));

  // r1 answers: area 2 is found, the count resets.
  d.unreachable.clear();
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.areaSource(), kAllSources);
  EXPECT_EQ(c.crawlStall(), 0);
  EXPECT_TRUE(c.unprobedABRs().empty());

  // In the steady state a source that does not answer its check is read again at
  // every cycle until it answers; the others are not.
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  auto before = c.lsdbReads();
  d.unreachable.insert("10.0.0.1");
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.lsdbReads().at(kR1), before.at(kR1) + 2);
  EXPECT_EQ(c.lsdbReads().at(kR2), before.at(kR2));
  // Back with the counters it had: nothing moved, nothing to read.
  d.unreachable.clear();
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.lsdbReads().at(kR1), before.at(kR1) + 2);
}

TEST(Crawler, CancellationEndsTheCycleAfterTheWaveWithoutStoringItsOutcome) {
  Domain d;
  d.unreachable.insert("10.0.0.1");
  auto mb = std::make_shared<RecordingBus>();
  Crawler c(Seed("10.0.0.3"), mb, nullptr, Quiet());
  auto base = d.Factory();
  c.clientFactory = base;
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));  // r1 unprobed, stall 0
  ASSERT_EQ(c.unprobedABRs(), std::vector<std::string>{"10.0.0.1"});

  // The next cycle is cancelled while r2 is probed: the wave ends, nothing of the
  // cycle's outcome is stored, and the cancellation is the cycle's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c.clientFactory = [&, cancel = cancel](const Context& cx, const std::string& address,
                                         const snmp::DiscoveryConfig& cfg, std::optional<ClientTiming> t) {
    if (address == kR2) cancel();
    return base(cx, address, cfg, t);
  };
  auto st = c.CrawlOnce(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kCanceled);
  EXPECT_EQ(c.unprobedABRs(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(c.crawlStall(), 0);
}

// A linkless OSPFv3 router-LSA, with the border bit when `border`.
std::vector<uint8_t> V3RouterLSA(uint32_t rid, bool border) {
  std::vector<uint8_t> b(24, 0);
  b[1] = 1, b[2] = 0x20, b[3] = 0x01;
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(rid >> (24 - 8 * i));
  b[12] = 0x80, b[15] = 1;
  b[19] = 24;
  b[20] = border ? 0x01 : 0x00;
  b[23] = 0x13;  // V6, E, R
  uint16_t ck = ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset);
  b[16] = static_cast<uint8_t>(ck >> 8), b[17] = static_cast<uint8_t>(ck);
  return b;
}

TEST(Crawler, OSPFv3ReadsTheOSPFv3MIBFromSeedToABR) {
  // r3 (10.0.0.3) in area 1, r2 (10.0.0.2) the ABR of areas 0 and 1, reached at its
  // router ID (a linkless router-LSA names no other address).
  std::map<std::string, FixtureClient> agents;
  auto lsdb_row = [](uint32_t area, uint32_t adv) {
    return fmt::format("{}.{}.{}.{}.0", kOspfv3AreaLsdbAdvertisement, area, 0x2001, adv);
  };
  auto router = [&](FixtureClient& c, uint32_t rid, std::vector<uint32_t> areas) {
    c.Add(std::string(kOspfv3RouterID), uint64_t{rid}, ber::kUinteger32);
    for (uint32_t a : areas) c.Add(fmt::format("{}.{}", kOspfv3AreaSPFRuns, a), uint64_t{3}, ber::kCounter32);
    for (uint32_t a : areas) {
      c.Add(lsdb_row(a, 0x0a000002), Bytes(V3RouterLSA(0x0a000002, true)));
      if (a == 1) c.Add(lsdb_row(a, 0x0a000003), Bytes(V3RouterLSA(0x0a000003, false)));
    }
  };
  router(agents["10.0.0.3"], 0x0a000003, {1});
  router(agents["10.0.0.2"], 0x0a000002, {0, 1});
  std::map<std::string, int> connects;
  auto cfg = Seed("10.0.0.3");
  cfg.Protocol = "ospfv3";
  cfg.AddressFamily = "ipv6";
  auto mb = std::make_shared<RecordingBus>();
  Crawler c(cfg, mb, nullptr, Quiet());
  c.clientFactory = [&](const Context&, const std::string& address, const snmp::DiscoveryConfig&,
                        std::optional<ClientTiming>) -> Result<std::unique_ptr<snmp::client::SNMPClient>> {
    ++connects[address];
    if (!agents.contains(address)) return Fail(Code::kUnavailable, "request timed out");
    return std::unique_ptr<snmp::client::SNMPClient>(std::make_unique<SharedClient>(&agents[address]));
  };
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(c.areaSource(),
            (std::map<std::string, std::string>{{"0.0.0.0", "10.0.0.2"}, {"0.0.0.1", "10.0.0.3"}}));
  EXPECT_EQ(c.areaSpfRuns(), (std::map<std::string, int64_t>{{"0.0.0.0", 3}, {"0.0.0.1", 3}}));
  int published = 0;
  for (const auto& s : mb->subjects) {
    published += s == bus::TopologySubject("lab", 65010, "core", "ospfv3", "1", "ipv6", "0.0.0.0") ||
                 s == bus::TopologySubject("lab", 65010, "core", "ospfv3", "1", "ipv6", "0.0.0.1");
  }
  EXPECT_EQ(published, 2);
  // The steady state walks the OSPFv3 SPF-run column of each source and nothing else.
  agents["10.0.0.2"].walked.clear();
  ASSERT_TRUE(c.CrawlOnce(Context::Background()));
  EXPECT_EQ(agents["10.0.0.2"].walked, std::vector<std::string>{std::string(kOspfv3AreaSPFRuns)});
  EXPECT_EQ(c.lsdbReads(), (std::map<std::string, int>{{"10.0.0.2", 1}, {"10.0.0.3", 1}}));
}

TEST(Crawler, AnUnreachableSeedFailsTheCycleAndPublishesNothing) {
  Domain d;
  d.unreachable.insert("10.0.0.3");
  auto mb = std::make_shared<RecordingBus>();
  Crawler c(Seed("10.0.0.3"), mb, nullptr, Quiet());
  c.clientFactory = d.Factory();
  EXPECT_FALSE(c.CrawlOnce(Context::Background()));
  EXPECT_TRUE(mb->subjects.empty());
  EXPECT_TRUE(c.areaSource().empty());
}

TEST(Crawler, RestoresItsStateOnlyFromTheSameConfigVersion) {
  CollectorState s;
  s.Version = 2;
  s.ConfigVersion = 3;
  s.SPFRuns = {{"0.0.0.1", 5}};
  s.AreaSource = {{"0.0.0.1", "10.0.0.3"}};
  s.TopoHash = {{"0.0.0.1", (1ull << 63) + 7}};
  s.CrawlUnprobed = {"10.0.0.1"};
  s.CrawlStall = 2;
  auto cfg = Seed("10.0.0.3");
  cfg.InitialState = EncodeCollectorState(s);
  cfg.ConfigVersion = 3;
  Crawler same(cfg, std::make_shared<RecordingBus>(), nullptr, Quiet());
  EXPECT_EQ(same.areaSource(), s.AreaSource);
  EXPECT_EQ(same.areaSpfRuns(), s.SPFRuns);
  EXPECT_EQ(same.topoHash(), s.TopoHash);
  EXPECT_EQ(same.knownAreas(), std::set<std::string>{"0.0.0.1"});
  EXPECT_EQ(same.unprobedABRs(), s.CrawlUnprobed);
  EXPECT_EQ(same.crawlStall(), 2);
  cfg.ConfigVersion = 4;
  Crawler other(cfg, std::make_shared<RecordingBus>(), nullptr, Quiet());
  EXPECT_TRUE(other.areaSource().empty());
  EXPECT_TRUE(other.areaSpfRuns().empty());
  EXPECT_TRUE(other.unprobedABRs().empty());
  // An older state version keeps everything but the counters.
  s.Version = 1;
  cfg.InitialState = EncodeCollectorState(s);
  cfg.ConfigVersion = 3;
  Crawler old(cfg, std::make_shared<RecordingBus>(), nullptr, Quiet());
  EXPECT_TRUE(old.areaSpfRuns().empty());
  EXPECT_EQ(old.areaSource(), s.AreaSource);
}

}  // namespace
}  // namespace lantix::ospfsnmp
