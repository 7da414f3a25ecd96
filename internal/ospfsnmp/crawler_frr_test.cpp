// The ABR crawler against real routers: the four-router frr lab, crawled from r3 in
// the stub area, with the child collectors and the crawl state in PostgreSQL.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/base64.h"
#include "internal/bus/subjects.h"
#include "internal/crypto/encryptor.h"
#include "internal/e2e/harness.h"
#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/crawler.h"
#include "internal/ospfsnmp/frr_lab_test_support.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospfsnmp {
namespace {

using e2e::WaitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

const Context kCtx = Context::Background();

// Keeps every snapshot published, by subject.
class CapturingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    std::lock_guard l(mu);
    if (subject == bus::kHeartbeatSubject) {
      ++heartbeats;
    } else {
      snapshots[std::string(subject)].push_back(json::parse(data));
    }
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kInvalid, "not subscribable");
  }
  void Close() override {}
  std::vector<json> Of(const std::string& area) {
    std::lock_guard l(mu);
    return snapshots[bus::TopologySubject("lab", 65010, "core", "ospfv2", "1", "ipv4", area)];
  }
  std::mutex mu;
  std::map<std::string, std::vector<json>> snapshots;
  int heartbeats = 0;
};

std::set<std::string> Routers(const json& snap) {
  std::set<std::string> out;
  for (const auto& d : snap["devices"]) out.insert(d["router_id"].get<std::string>());
  return out;
}

json ParentDoc(const std::string& target) {
  return {{"discovery_mode", "snmp"},
          {"hierarchy", {{"network", "lab"}, {"asn", 65010}, {"routing_domain", "core"}, {"protocol", "ospfv2"},
                         {"process_id", "1"}, {"address_family", "ipv4"}}},
          {"snmp", {{"target", target}, {"version", "v2c"}, {"community", "public"}, {"crawl_abrs", true}}}};
}

// The configuration the collector manager builds from a stored document.
snmp::DiscoveryConfig FromDoc(const store::CollectorConfig& rec) {
  const json& d = rec.Config;
  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = d["snmp"]["target"];
  cfg.SNMPVersion = d["snmp"]["version"];
  cfg.Community = d["snmp"]["community"];
  cfg.Network = d["hierarchy"]["network"];
  cfg.ASN = d["hierarchy"]["asn"];
  cfg.Domain = d["hierarchy"]["routing_domain"];
  cfg.Protocol = d["hierarchy"]["protocol"];
  cfg.ProcessID = d["hierarchy"]["process_id"];
  cfg.AddressFamily = d["hierarchy"]["address_family"];
  cfg.AreaID = d["hierarchy"].value("area", "");
  cfg.CrawlABRs = d["snmp"]["crawl_abrs"].is_boolean() && d["snmp"]["crawl_abrs"].get<bool>();
  cfg.CollectorID = rec.Name;
  cfg.ConfigID = rec.ID;
  cfg.ConfigVersion = rec.ConfigVersion;
  return cfg;
}

TEST(CrawlerFrr, FromTheStubAreaEveryAreaGetsItsSourceAndItsChild) {
  LANTIX_E2E_REQUIRE({"ospfd", "ospf6d", "staticd"});
  if (access("/usr/lib/x86_64-linux-gnu/frr/modules/ospfd_snmp.so", R_OK) != 0 ||
      !snmp::snmptest::SnmpdAvailable() || !snmp::snmptest::NftAvailable()) {
    LANTIX_MISSING_PEER() << "frr-snmp, snmpd or nft is not installed";
  }
  std::string admin = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
  if (admin.empty()) {
    LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL is not set (scripts/test sets it)";
  }
  std::string err;
  std::string url = store::testing::NewMigratedDatabase(admin, "ospfcrawlfrr", &err);
  ASSERT_TRUE(err.empty()) << err;
  struct Drop {
    std::string admin, url;
    ~Drop() { testutil::DropTestDatabase(admin, url); }
  } drop{admin, url};
  auto opened = store::postgres::New(kCtx, url, logging::Logger());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& pg = *opened;
  auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)));
  ASSERT_TRUE(enc);
  pg->SetEncryptor(*enc);

  Lab lab("ospfcrawl");
  auto built = BuildLab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Converged: r3 in the stub area knows the area-2 link through a summary.
  ASSERT_TRUE(WaitUntil([&] {
    auto s = lab.VtyshJSON("r3", "show ip ospf database summary json");
    auto j = lab.VtyshJSON("r2", "show ip ospf database external json");
    return s && s->dump().find("198.51.100.8") != std::string::npos && j &&
           j->dump().find("203.0.113.200") != std::string::npos;
  }, 60s)) << lab.Vtysh("r3", {"show ip ospf database"}).output;
  std::this_thread::sleep_for(3s);
  // The collectors poll from where r3 is (every other router is reached through r2),
  // each poll on a thread of its own in r3's namespace; the database is reached from
  // here, through connections this thread opened.
  {
    std::vector<store::postgres::Conn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = pg->Pool().Acquire(kCtx);
      ASSERT_TRUE(c) << c.error().message();
      held.push_back(std::move(*c));
    }
  }
  const std::string ns = lab.Namespace("r3");
  auto in_r3 = [&ns](DiscoveryCollector& c) {
    std::thread t([&] {
      if (EnterNamespace(ns)) c.pollOnce(kCtx);
    });
    t.join();
  };

  auto home = pg->EnsureHierarchy(kCtx, store::HierarchySpec{.NetworkName = "lab", .ASN = 65010,
                                                             .DomainName = "core", .DomainType = "global",
                                                             .Protocol = "ospfv2", .ProcessID = "1",
                                                             .AddressFamily = "ipv4", .AreaID = "0.0.0.1",
                                                             .AreaType = "stub"});
  ASSERT_TRUE(home);
  auto store_parent = [&](const std::string& name) {
    store::CollectorConfig rec;
    rec.Name = name;
    rec.Enabled = true;
    rec.AreaID = home->AreaID;
    rec.Config = JSONValue(ParentDoc("198.51.100.6"));
    auto st = pg->CreateCollectorConfig(kCtx, rec);
    EXPECT_TRUE(st) << st.error().message();
    return rec;
  };
  auto quiet = logging::Logger(logging::Options{.level = logging::Level::kError});
  auto mb = std::make_shared<CapturingBus>();

  auto parent_rec = store_parent("crawl-r3");
  DiscoveryCollector parent(FromDoc(parent_rec), mb, pg.get(), quiet);
  in_r3(parent);
  ASSERT_TRUE(parent.lastPollOK());
  Crawler& crawl = *parent.crawler();
  // Each area from one source: the stub area from the seed, the backbone from r2 and
  // area 2 from r1, at the addresses their router-LSAs name.
  const std::map<std::string, std::string> sources = {
      {"0.0.0.1", "198.51.100.6"}, {"0.0.0.0", "198.51.100.5"}, {"0.0.0.2", "198.51.100.1"}};
  EXPECT_EQ(crawl.areaSource(), sources);
  EXPECT_TRUE(crawl.unprobedABRs().empty());
  const std::map<std::string, std::set<std::string>> members = {
      {"0.0.0.0", {"203.0.113.1", "203.0.113.2"}},
      {"0.0.0.1", {"203.0.113.2", "203.0.113.3"}},
      {"0.0.0.2", {"203.0.113.1", "203.0.113.4"}}};
  for (const auto& [area, want] : members) {
    SCOPED_TRACE(area);
    auto snaps = mb->Of(area);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(Routers(snaps[0]), want);
    EXPECT_EQ(snaps[0]["collector_id"], "crawl-r3");
    // The router the area was read from is stamped with the address it answered at.
    bool stamped = false;
    for (const auto& d : snaps[0]["devices"]) {
      stamped |= d.value("management_ip", "") == sources.at(area) && d.value("management_ip_source", "") == "probe";
    }
    EXPECT_TRUE(stamped) << snaps[0]["devices"].dump();
  }
  EXPECT_FALSE(mb->Of("0.0.0.2")[0].value("external_routes", json::array()).empty());
  EXPECT_TRUE(mb->Of("0.0.0.1")[0].value("external_routes", json::array()).empty());

  // A child per area the seed does not read, stored with its area; the parent's crawl
  // is off, its version moved and its state emptied.
  auto all = pg->ListCollectorConfigs(kCtx, false);
  ASSERT_TRUE(all);
  std::map<std::string, store::CollectorConfig> kids;
  for (const auto& c : *all) {
    if (c.Name.starts_with("snmp-")) kids[c.Name] = c;
  }
  ASSERT_EQ(kids.size(), 2u);
  for (const auto& [area, name] : std::map<std::string, std::string>{
           {"0.0.0.0", "snmp-198.51.100.5-ospfv2-ipv4-area-0.0.0.0"},
           {"0.0.0.2", "snmp-198.51.100.1-ospfv2-ipv4-area-0.0.0.2"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(kids.contains(name));
    const auto& k = kids[name];
    EXPECT_EQ(k.Description, "ABR-discovered area " + area + " via " + sources.at(area));
    EXPECT_EQ((*k.Config)["hierarchy"]["area"], area);
    EXPECT_EQ((*k.Config)["snmp"]["target"], sources.at(area));
    EXPECT_EQ((*k.Config)["snmp"]["crawl_abrs"], false);
    ASSERT_TRUE(k.AreaID);
    EXPECT_EQ(pg->GetArea(kCtx, *k.AreaID)->AreaID, area);
  }
  auto after = pg->GetCollectorConfig(kCtx, parent_rec.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after->Config)["snmp"]["crawl_abrs"], false);
  EXPECT_GT(after->ConfigVersion, parent_rec.ConfigVersion);
  EXPECT_EQ(*pg->GetCollectorState(kCtx, parent_rec.ID), "{}");

  // The children, started as the manager starts any stored configuration, publish
  // their areas from their sources.
  for (const auto& [name, rec] : kids) {
    SCOPED_TRACE(name);
    auto child_bus = std::make_shared<CapturingBus>();
    DiscoveryCollector child(FromDoc(rec), child_bus, pg.get(), quiet);
    in_r3(child);
    ASSERT_TRUE(child.lastPollOK());
    const std::string area = (*rec.Config)["hierarchy"]["area"];
    auto snaps = child_bus->Of(area);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(Routers(snaps[0]), members.at(area));
    EXPECT_EQ(snaps[0]["collector_id"], name);
    std::lock_guard l(child_bus->mu);
    EXPECT_EQ(child_bus->snapshots.size(), 1u);  // its one area only
  }

  // Steady state: frr's counters do not move, nothing is read again. Then r4's cost
  // changes: only r1, the source of area 2, is read again, and area 2 republished.
  auto reads = crawl.lsdbReads();
  in_r3(parent);
  EXPECT_EQ(crawl.lsdbReads(), reads);
  EXPECT_EQ(mb->Of("0.0.0.2").size(), 1u);
  auto cost = lab.Vtysh("r4", {"configure terminal", "interface eth0", "ip ospf cost 50"});
  ASSERT_TRUE(cost.ok()) << cost.output;
  ASSERT_TRUE(WaitUntil([&] {
    in_r3(parent);
    return crawl.lsdbReads().at("198.51.100.1") > reads.at("198.51.100.1") && mb->Of("0.0.0.2").size() == 2;
  }, 30s)) << "area 2 was not read again";
  EXPECT_EQ(crawl.lsdbReads().at("198.51.100.5"), reads.at("198.51.100.5"));
  EXPECT_EQ(crawl.lsdbReads().at("198.51.100.6"), reads.at("198.51.100.6"));
  EXPECT_EQ(mb->Of("0.0.0.0").size(), 1u);
  EXPECT_EQ(mb->Of("0.0.0.1").size(), 1u);
  bool costed = false;
  const json links = mb->Of("0.0.0.2").back()["links"];
  for (const auto& l : links) costed |= l.value("cost_a_to_b", 0) == 50 || l.value("cost_b_to_a", 0) == 50;
  EXPECT_TRUE(costed) << links.dump();

  // r1 silent to SNMP from here: a new crawl reads the backbone, then probes r1 in
  // vain at every cycle and gives up on the sixth, handing over what it found.
  for (const auto& [name, rec] : kids) ASSERT_TRUE(pg->DeleteCollectorConfig(kCtx, rec.ID));
  auto nft = lab.Exec("r3", {"sh", "-c",
                             "nft add table inet crawl && "
                             "nft add chain inet crawl out '{ type filter hook output priority 0 ; }' && "
                             "nft add rule inet crawl out ip daddr '{ 198.51.100.1, 198.51.100.9, 203.0.113.1 }' "
                             "udp dport 161 counter drop"});
  ASSERT_TRUE(nft.ok()) << nft.output;
  auto stalled_rec = store_parent("crawl-r3-again");
  DiscoveryCollector stalled(FromDoc(stalled_rec), mb, pg.get(), quiet);
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE(cycle);
    in_r3(stalled);
    ASSERT_TRUE(stalled.lastPollOK());
    EXPECT_EQ(stalled.crawler()->unprobedABRs(), std::vector<std::string>{"203.0.113.1"});
    EXPECT_EQ(stalled.crawler()->crawlStall(), cycle - 1);
    EXPECT_EQ((*pg->GetCollectorConfig(kCtx, stalled_rec.ID)->Config)["snmp"]["crawl_abrs"], true);
  }
  in_r3(stalled);
  EXPECT_TRUE(stalled.crawler()->unprobedABRs().empty());
  EXPECT_FALSE(stalled.crawler()->areaSource().contains("0.0.0.2"));
  auto gave_up = pg->GetCollectorConfig(kCtx, stalled_rec.ID);
  EXPECT_EQ((*gave_up->Config)["snmp"]["crawl_abrs"], false);
  EXPECT_EQ(*pg->GetCollectorState(kCtx, stalled_rec.ID), "{}");
  auto now = pg->ListCollectorConfigs(kCtx, false);
  std::set<std::string> names;
  for (const auto& c : *now) {
    if (c.Name.starts_with("snmp-")) names.insert(c.Name);
  }
  EXPECT_EQ(names, std::set<std::string>{"snmp-198.51.100.5-ospfv2-ipv4-area-0.0.0.0"});
  auto counted = lab.Exec("r3", {"nft", "list", "chain", "inet", "crawl", "out"});
  EXPECT_EQ(counted.output.find("packets 0 "), std::string::npos) << counted.output;  // r1 was asked
  pg->Close();
}

}  // namespace
}  // namespace lantix::ospfsnmp
