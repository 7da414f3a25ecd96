// The crawler's child collectors, its hand-over and its saved state on a real
// PostgreSQL store, over the fixture domain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/bus/noop.h"
#include "internal/crypto/encryptor.h"
#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/crawler.h"
#include "internal/ospfsnmp/crawler_fixture_test_support.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospfsnmp {
namespace {

using namespace testing;
using nlohmann::json;

const Context kCtx = Context::Background();

class CrawlerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
    if (admin_.empty()) {
      LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL is not set (scripts/test sets it)";
    }
    std::string err;
    url_ = store::testing::NewMigratedDatabase(admin_, "ospfcrawl", &err);
    ASSERT_TRUE(err.empty()) << err;
    auto st = store::postgres::New(kCtx, url_, logging::Logger());
    ASSERT_TRUE(st) << st.error().message();
    pg_ = std::move(*st);
    auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)));
    ASSERT_TRUE(enc);
    pg_->SetEncryptor(*enc);
  }
  void TearDown() override {
    if (pg_) pg_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }

  static json Doc(const std::string& target, json crawl, const std::string& area = "") {
    json h = {{"network", "lab"}, {"asn", 65010}, {"routing_domain", "core"}, {"protocol", "ospfv2"},
              {"process_id", "1"}, {"address_family", "ipv4"}};
    if (!area.empty()) h["area"] = area;
    return {{"discovery_mode", "snmp"},
            {"hierarchy", h},
            {"snmp", {{"target", target}, {"version", "v2c"}, {"community", "s3cret"}, {"crawl_abrs", crawl},
                      {"poll_interval", 30}}}};
  }
  // The row ID of an area of the instance (every stored configuration has a home area).
  std::string Home(const std::string& area) {
    auto h = pg_->EnsureHierarchy(kCtx, store::HierarchySpec{.NetworkName = "lab", .ASN = 65010, .DomainName = "core",
                                                             .DomainType = "global", .Protocol = "ospfv2",
                                                             .ProcessID = "1", .AddressFamily = "ipv4",
                                                             .AreaID = area, .AreaType = "normal"});
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->AreaID : "";
  }
  // A stored parent and the collector configuration the manager would build for it.
  snmp::DiscoveryConfig Parent(const std::string& name, const json& doc) {
    store::CollectorConfig rec;
    rec.Name = name;
    rec.Enabled = true;
    rec.Config = JSONValue(doc);
    rec.AreaID = Home(doc["hierarchy"].value("area", "0.0.0.1"));
    auto made = pg_->CreateCollectorConfig(kCtx, rec);
    EXPECT_TRUE(made) << made.error().message();
    snmp::DiscoveryConfig cfg;
    cfg.TargetIP = doc["snmp"]["target"];
    cfg.SNMPVersion = "v2c";
    cfg.Community = "s3cret";
    cfg.Network = "lab";
    cfg.ASN = 65010;
    cfg.Domain = "core";
    cfg.Protocol = "ospfv2";
    cfg.ProcessID = "1";
    cfg.AddressFamily = "ipv4";
    cfg.CrawlABRs = true;
    cfg.CollectorID = name;
    cfg.ConfigID = rec.ID;
    cfg.ConfigVersion = rec.ConfigVersion;
    if (doc["hierarchy"].contains("area")) cfg.AreaID = doc["hierarchy"]["area"];
    return cfg;
  }
  std::unique_ptr<Crawler> Make(const snmp::DiscoveryConfig& cfg, Domain& d) {
    auto c = std::make_unique<Crawler>(cfg, std::make_shared<bus::Noop>(), pg_.get(),
                                       logging::Logger(logging::Options{.level = logging::Level::kError}));
    c->clientFactory = d.Factory();
    return c;
  }
  std::map<std::string, store::CollectorConfig> Children() {
    std::map<std::string, store::CollectorConfig> out;
    auto all = pg_->ListCollectorConfigs(kCtx, false);
    EXPECT_TRUE(all);
    for (const auto& c : *all) {
      if (c.Name.starts_with("snmp-")) out[c.Name] = c;
    }
    return out;
  }

  std::string admin_, url_;
  std::unique_ptr<store::postgres::Store> pg_;
};

TEST_F(CrawlerStoreTest, ALeafSeedHandsTheBackboneAndTheFarAreaToChildrenAndSwitchesItsCrawlOff) {
  Domain d;
  auto cfg = Parent("crawl-r3", Doc("10.0.0.3", true));
  auto c = Make(cfg, d);
  ASSERT_TRUE(c->CrawlOnce(kCtx));

  auto kids = Children();
  ASSERT_EQ(kids.size(), 2u);
  struct Want {
    std::string name, area, target;
  };
  for (const Want& w : {Want{"snmp-10.0.23.2-ospfv2-ipv4-area-0.0.0.0", "0.0.0.0", "10.0.23.2"},
                        Want{"snmp-10.0.12.1-ospfv2-ipv4-area-0.0.0.2", "0.0.0.2", "10.0.12.1"}}) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(kids.contains(w.name));
    const auto& k = kids[w.name];
    EXPECT_EQ(k.Description, "ABR-discovered area " + w.area + " via " + w.target);
    EXPECT_TRUE(k.Enabled);
    EXPECT_EQ(k.Status, "pending");
    EXPECT_EQ(k.ConfigVersion, 1);
    json want = Doc(w.target, false, w.area);
    EXPECT_EQ(*k.Config, want);  // the secret comes back decrypted, as the parent's
    ASSERT_TRUE(k.AreaID);
    auto area = pg_->GetArea(kCtx, *k.AreaID);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->AreaID, w.area);
  }
  auto parent = pg_->GetCollectorConfig(kCtx, cfg.ConfigID);
  ASSERT_TRUE(parent);
  EXPECT_EQ((*parent->Config)["snmp"]["crawl_abrs"], false);
  EXPECT_EQ((*parent->Config)["snmp"]["target"], "10.0.0.3");
  EXPECT_GT(parent->ConfigVersion, cfg.ConfigVersion);
  EXPECT_EQ(*pg_->GetCollectorState(kCtx, cfg.ConfigID), "{}");

  // Later cycles of the same crawler (until the manager restarts the parent) neither
  // create children again nor write the crawl state over the empty one.
  ASSERT_TRUE(c->CrawlOnce(kCtx));
  EXPECT_EQ(Children().size(), 2u);
  EXPECT_EQ(*pg_->GetCollectorState(kCtx, cfg.ConfigID), "{}");
}

TEST_F(CrawlerStoreTest, ABackboneSeedKeepsItsAreasAndCoveredAreasGetNoChild) {
  Domain d;
  // An enabled collector already covers area 2 of this instance; a disabled one
  // covers area 1, and one without a process ID area 0: neither counts.
  store::CollectorConfig gre;
  gre.Name = "gre-r4";
  gre.Enabled = true;
  gre.AreaID = Home("0.0.0.2");
  gre.Config = JSONValue(json{{"discovery_mode", "gre"},
                              {"hierarchy", {{"protocol", "ospfv2"}, {"process_id", "1"}, {"address_family", "ipv4"},
                                             {"area", "0.0.0.2"}}}});
  ASSERT_TRUE(pg_->CreateCollectorConfig(kCtx, gre));
  store::CollectorConfig off = gre;
  off.Name = "gre-off";
  off.Enabled = false;
  (*off.Config)["hierarchy"]["area"] = "0.0.0.1";
  ASSERT_TRUE(pg_->CreateCollectorConfig(kCtx, off));

  // r2 seeds: it reads areas 0 and 1 itself; area 2 behind r1 is covered already.
  auto cfg = Parent("crawl-r2", Doc("10.0.0.2", true));
  auto c = Make(cfg, d);
  ASSERT_TRUE(c->CrawlOnce(kCtx));
  EXPECT_EQ(c->areaSource(), (std::map<std::string, std::string>{
                                 {"0.0.0.0", "10.0.0.2"}, {"0.0.0.1", "10.0.0.2"}, {"0.0.0.2", "10.0.12.1"}}));
  EXPECT_TRUE(Children().empty());
  // Complete, nothing created, crawl_abrs stored as true: switched off all the same.
  auto parent = pg_->GetCollectorConfig(kCtx, cfg.ConfigID);
  EXPECT_EQ((*parent->Config)["snmp"]["crawl_abrs"], false);

  // A parent scoped to area 1 hands over area 0 (and 2 were it not covered).
  auto scoped = Parent("crawl-r2-a1", Doc("10.0.0.2", true, "0.0.0.1"));
  auto s = Make(scoped, d);
  ASSERT_TRUE(s->CrawlOnce(kCtx));
  auto kids = Children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_TRUE(kids.contains("snmp-10.0.0.2-ospfv2-ipv4-area-0.0.0.0"));
}

TEST_F(CrawlerStoreTest, CrawlAbrsStoredAsAnotherFormIsLeftAlone) {
  Domain d;
  auto cfg = Parent("crawl-text", Doc("10.0.0.2", "true"));
  auto before = pg_->GetCollectorConfig(kCtx, cfg.ConfigID);
  // Area 2 is the only one to hand over; cover it so that nothing is created.
  store::CollectorConfig gre;
  gre.Name = "gre-r4";
  gre.Enabled = true;
  gre.AreaID = Home("0.0.0.2");
  gre.Config = JSONValue(json{{"hierarchy", {{"protocol", "ospfv2"}, {"process_id", "1"},
                                             {"address_family", "ipv4"}, {"area", "0.0.0.2"}}}});
  ASSERT_TRUE(pg_->CreateCollectorConfig(kCtx, gre));
  auto c = Make(cfg, d);
  ASSERT_TRUE(c->CrawlOnce(kCtx));
  auto after = pg_->GetCollectorConfig(kCtx, cfg.ConfigID);
  EXPECT_EQ(after->ConfigVersion, before->ConfigVersion);
  EXPECT_EQ((*after->Config)["snmp"]["crawl_abrs"], "true");
  // The crawl's own state is saved: sources, counters, hashes, no unprobed list.
  auto saved = DecodeCollectorState(*pg_->GetCollectorState(kCtx, cfg.ConfigID));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Version, 2);
  EXPECT_EQ(saved->ConfigVersion, cfg.ConfigVersion);
  EXPECT_EQ(saved->AreaSource, c->areaSource());
  EXPECT_EQ(saved->SPFRuns, c->areaSpfRuns());
  EXPECT_EQ(saved->TopoHash, c->topoHash());
  auto text = *pg_->GetCollectorState(kCtx, cfg.ConfigID);
  EXPECT_EQ(text.find("crawl_unprobed"), std::string::npos) << text;
  EXPECT_EQ(text.find("walk_reps"), std::string::npos) << text;
}

TEST_F(CrawlerStoreTest, AStalledCrawlGivesUpOnTheSixthCycleAndHandsOverWhatItFound) {
  Domain d;
  d.unreachable.insert("10.0.0.1");  // the ABR of area 2, behind the backbone
  auto cfg = Parent("crawl-r3", Doc("10.0.0.3", true));
  auto c = Make(cfg, d);
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(c->CrawlOnce(kCtx));
    EXPECT_EQ(c->crawlStall(), cycle - 1);
    EXPECT_EQ(c->unprobedABRs(), std::vector<std::string>{"10.0.0.1"});
    // The backbone child exists from the first cycle; the crawl stays on.
    EXPECT_EQ(Children().size(), 1u);
    auto parent = pg_->GetCollectorConfig(kCtx, cfg.ConfigID);
    EXPECT_EQ((*parent->Config)["snmp"]["crawl_abrs"], true);
    auto saved = DecodeCollectorState(*pg_->GetCollectorState(kCtx, cfg.ConfigID));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->CrawlUnprobed, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(saved->CrawlStall, cycle - 1);
  }
  // A restart in the middle resumes the count from the saved state.
  auto saved = pg_->GetCollectorState(kCtx, cfg.ConfigID);
  cfg.InitialState = *saved;
  c = Make(cfg, d);
  EXPECT_EQ(c->crawlStall(), 4);
  ASSERT_TRUE(c->CrawlOnce(kCtx));
  EXPECT_TRUE(c->unprobedABRs().empty());
  EXPECT_EQ(c->crawlStall(), 0);
  auto kids = Children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_TRUE(kids.contains("snmp-10.0.23.2-ospfv2-ipv4-area-0.0.0.0"));
  auto parent = pg_->GetCollectorConfig(kCtx, cfg.ConfigID);
  EXPECT_EQ((*parent->Config)["snmp"]["crawl_abrs"], false);
  EXPECT_EQ(*pg_->GetCollectorState(kCtx, cfg.ConfigID), "{}");
}

TEST_F(CrawlerStoreTest, ProbesRecordWhichAddressAnsweredAndTryFailedOnesLast) {
  Domain d;
  // r1 is known with two candidates: its backbone address, which does not answer,
  // and its router ID, which does.
  store::Device r1;
  r1.RouterID = "10.0.0.1";
  ASSERT_TRUE(pg_->UpsertDevice(kCtx, r1, "ospfv2"));
  std::vector<store::DeviceAddress> addrs(2);
  addrs[0].DeviceID = addrs[1].DeviceID = r1.ID;
  addrs[0].Address = "10.0.12.1", addrs[0].AddrType = "interface", addrs[0].Source = "lsdb";
  addrs[1].Address = "10.0.0.1", addrs[1].AddrType = "loopback", addrs[1].Source = "lsdb";
  auto up = pg_->UpsertDeviceAddressesBatch(kCtx, addrs);
  ASSERT_TRUE(up) << up.error().message();
  d.silent.insert("10.0.12.1");

  auto cfg = Parent("crawl-r3", Doc("10.0.0.3", "no"));
  auto c = Make(cfg, d);
  ASSERT_TRUE(c->CrawlOnce(kCtx));
  EXPECT_EQ(c->areaSource().at("0.0.0.2"), "10.0.0.1");
  EXPECT_TRUE(c->unprobedABRs().empty());
  auto stored = pg_->ListDeviceAddresses(kCtx, r1.ID);
  ASSERT_TRUE(stored);
  std::map<std::string, store::DeviceAddress> by;
  for (const auto& a : *stored) by[a.Address] = a;
  EXPECT_EQ(by["10.0.12.1"].ConsecutiveFailures, 1);
  EXPECT_TRUE(by["10.0.12.1"].LastFailedAt);
  EXPECT_TRUE(by["10.0.0.1"].ReachableConfirmedAt);
  EXPECT_EQ(by["10.0.0.1"].ConsecutiveFailures, 0);

  // A new crawl asks the answering address first and never reaches the failed one.
  const int before = d.connects["10.0.12.1"];
  auto again = Make(Parent("crawl-r3-2", Doc("10.0.0.3", "no")), d);
  ASSERT_TRUE(again->CrawlOnce(kCtx));
  EXPECT_EQ(again->areaSource().at("0.0.0.2"), "10.0.0.1");
  EXPECT_EQ(d.connects["10.0.12.1"], before);
}

TEST_F(CrawlerStoreTest, TheSteadyStateGivesTheInstancesRoutersTargetsOnce) {
  Domain d;
  std::map<std::string, std::string> ids;
  struct Dev {
    const char* rid;
    bool collector;
    std::vector<std::string> areas;
  };
  for (const Dev& dv : {Dev{"10.0.0.1", false, {"0.0.0.0", "0.0.0.2"}}, Dev{"10.0.0.4", false, {"0.0.0.2"}},
                        Dev{"10.0.0.9", true, {"0.0.0.0"}}}) {
    store::Device dev;
    dev.RouterID = dv.rid;
    dev.IsCollector = dv.collector;
    ASSERT_TRUE(pg_->UpsertDevice(kCtx, dev, "ospfv2"));
    ids[dv.rid] = dev.ID;
    for (const auto& a : dv.areas) {
      auto h = pg_->EnsureHierarchy(kCtx, store::HierarchySpec{.NetworkName = "lab", .ASN = 65010,
                                                               .DomainName = "core", .DomainType = "global",
                                                               .Protocol = "ospfv2", .ProcessID = "1",
                                                               .AddressFamily = "ipv4", .AreaID = a,
                                                               .AreaType = "normal"});
      ASSERT_TRUE(h);
      store::DeviceAreaMembership m{.DeviceID = dev.ID, .AreaID = h->AreaID, .Role = "internal",
                                    .Protocol = "ospfv2", .ProcessID = "1",
                                    .ProtocolInstanceID = h->ProtocolInstanceID, .AddressFamily = "ipv4"};
      ASSERT_TRUE(pg_->UpsertDeviceAreaMembership(kCtx, m));
    }
  }
  auto cfg = Parent("crawl-r3", Doc("10.0.0.3", true));
  cfg.Port = 1161;
  auto c = Make(cfg, d);
  ASSERT_TRUE(c->CrawlOnce(kCtx));  // initial: no targets yet
  EXPECT_TRUE(pg_->ListSNMPTargets(kCtx)->empty());
  ASSERT_TRUE(c->CrawlOnce(kCtx));  // steady state
  auto targets = pg_->ListSNMPTargets(kCtx);
  ASSERT_TRUE(targets);
  std::map<std::string, store::SNMPTarget> by;
  for (const auto& t : *targets) by[t.DeviceID] = t;
  ASSERT_EQ(targets->size(), 2u);  // r1 once though in two areas, r4; no collector device
  // r1 at the address its probe answered at (the store keeps it as its management
  // address), r4, never probed, at its router ID.
  for (const auto& [rid, host] : std::map<std::string, std::string>{{"10.0.0.1", "10.0.12.1"},
                                                                    {"10.0.0.4", "10.0.0.4"}}) {
    ASSERT_TRUE(by.contains(ids[rid])) << rid;
    EXPECT_EQ(by[ids[rid]].Hostname, host);
    EXPECT_EQ(by[ids[rid]].Port, 1161);
    EXPECT_EQ(by[ids[rid]].Community, "s3cret");
    EXPECT_TRUE(by[ids[rid]].Enabled);
  }
  // Once per crawler: a router stored later waits for the next start.
  store::Device late{.RouterID = "10.0.0.2"};
  ASSERT_TRUE(pg_->UpsertDevice(kCtx, late, "ospfv2"));
  auto h = pg_->EnsureHierarchy(kCtx, store::HierarchySpec{.NetworkName = "lab", .ASN = 65010, .DomainName = "core",
                                                           .DomainType = "global", .Protocol = "ospfv2",
                                                           .ProcessID = "1", .AddressFamily = "ipv4",
                                                           .AreaID = "0.0.0.0", .AreaType = "normal"});
  store::DeviceAreaMembership m{.DeviceID = late.ID, .AreaID = h->AreaID, .Role = "internal", .Protocol = "ospfv2",
                                .ProcessID = "1", .ProtocolInstanceID = h->ProtocolInstanceID,
                                .AddressFamily = "ipv4"};
  ASSERT_TRUE(pg_->UpsertDeviceAreaMembership(kCtx, m));
  ASSERT_TRUE(c->CrawlOnce(kCtx));
  EXPECT_EQ(pg_->ListSNMPTargets(kCtx)->size(), 2u);
}

TEST_F(CrawlerStoreTest, TheCollectorRunsTheCrawlInCrawlMode) {
  Domain d;
  auto cfg = Parent("crawl-r3", Doc("10.0.0.3", true));
  DiscoveryCollector col(cfg, std::make_shared<bus::Noop>(), pg_.get(),
                         logging::Logger(logging::Options{.level = logging::Level::kError}));
  col.crawlClientFactory = d.Factory();
  std::vector<std::string> statuses;
  col.onStatus = [&](const std::string& s) { statuses.push_back(s); };
  // An unreachable seed fails the poll: no status, nothing stored.
  d.unreachable.insert("10.0.0.3");
  col.pollOnce(kCtx);
  EXPECT_FALSE(col.lastPollOK());
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(*pg_->GetCollectorState(kCtx, cfg.ConfigID), "");

  d.unreachable.clear();
  col.pollOnce(kCtx);
  EXPECT_TRUE(col.lastPollOK());
  EXPECT_EQ(statuses, std::vector<std::string>{"running"});
  ASSERT_NE(col.crawler(), nullptr);
  EXPECT_EQ(col.crawler()->areaSource().size(), 3u);
  EXPECT_EQ(col.walks(), 0);  // the collector's own walk did not run
  EXPECT_EQ(Children().size(), 2u);
}

}  // namespace
}  // namespace lantix::ospfsnmp
