// Reconciliation of managed level-1 recorders against a real PostgreSQL store: a
// child is created once, kept, repaired and re-enabled; an operator's own strict
// recorder is adopted untouched; every conflict is refused with its message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/fnv.h"
#include "internal/bus/noop.h"
#include "internal/crypto/encryptor.h"
#include "internal/isissnmp/collector.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::isissnmp {
namespace {

using nlohmann::json;

class ISISProvisioningStore : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
    if (admin_.empty()) {
      if (testutil::InCI()) FAIL() << "LANTIX_TEST_DATABASE_URL is not set";
      GTEST_SKIP() << "LANTIX_TEST_DATABASE_URL is not set (scripts/test sets it)";
    }
    std::string err;
    url_ = store::testing::NewMigratedDatabase(admin_, "isisprov", &err);
    ASSERT_TRUE(err.empty()) << err;
    auto st = store::postgres::New(Context::Background(), url_, logging::Logger());
    ASSERT_TRUE(st) << st.error().message();
    pg_ = std::move(*st);
    auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)));
    ASSERT_TRUE(enc);
    pg_->SetEncryptor(*enc);
    parent_ = Create("isis-core", ParentConfig(), true, "level-2");
    cfg_.ConfigID = parent_.ID;
    cfg_.TargetIP = "198.51.100.2", cfg_.Network = "lab", cfg_.ASN = 4200000001, cfg_.Domain = "core";
    cfg_.Protocol = "isis", cfg_.ProcessID = "1", cfg_.AreaID = "level-2", cfg_.CrawlABRs = true;
    rec_ = std::make_unique<ISISDiscoveryCollector>(cfg_, std::make_shared<bus::Noop>(), pg_.get(),
                                                    logging::Logger(logging::Options{.level = logging::Level::kError}));
  }
  void TearDown() override {
    if (pg_) pg_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }
  static json ParentConfig() {
    return json{{"discovery_mode", "isis-snmp"},
                {"hierarchy",
                 {{"network", "lab"}, {"asn", 4200000001}, {"routing_domain", "core"}, {"protocol", "isis"},
                  {"process_id", "1"}, {"area", "level-2"}}},
                {"snmp", {{"target", "198.51.100.2"}, {"version", "v2c"}, {"crawl_abrs", true}}}};
  }
  std::string AreaID(const std::string& area) {
    auto h = pg_->EnsureHierarchy(ctx_, store::HierarchySpec{.NetworkName = "lab", .ASN = 4200000001,
                                                             .DomainName = "core", .DomainType = "global",
                                                             .Protocol = "isis", .ProcessID = "1",
                                                             .AddressFamily = "", .AreaID = area,
                                                             .AreaType = area == "level-2" ? "" : "level-1"});
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->AreaID : "";
  }
  store::CollectorConfig Create(const std::string& name, const json& config, bool enabled, const std::string& area) {
    store::CollectorConfig r;
    r.Name = name, r.Config = JSONValue(config), r.Enabled = enabled, r.AreaID = AreaID(area);
    auto st = pg_->CreateCollectorConfig(ctx_, r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  Result<ISISDiscoveryCollector::ReconciledChild> Reconcile(const std::string& area, const std::string& target,
                                                            const store::CollectorConfig* parent = nullptr) {
    auto all = pg_->ListCollectorConfigs(ctx_, false);
    EXPECT_TRUE(all);
    child_ = ISISBootstrapChildState{.Area = area, .Target = target};
    return rec_->reconcileISISBootstrapChild(ctx_, parent ? *parent : parent_, child_, *all);
  }
  static json Operator(json snmp) {
    return json{{"discovery_mode", "isis-snmp"}, {"hierarchy", {{"area", "level-1:49.0002"}}}, {"snmp", snmp}};
  }

  // A parent that opts in to bootstrapping, in LSDB mode, observes areas 49.0001 and
  // 49.0002: both children are provisioned and the hand-off awaits their coverage.
  void StartBootstrap() {
    pc = ParentConfig();
    pc["snmp"]["bootstrap_recorders"] = true;
    parent_.Config = JSONValue(pc);
    ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, parent_));
    auto fresh = pg_->GetCollectorConfig(ctx_, parent_.ID);
    cfg_.ConfigVersion = fresh->ConfigVersion;
    cfg_.ISISBootstrapEnabled = true, cfg_.BootstrapRecorders = true;
    // In LSDB mode, as a restored state says.
    ISISCollectorState s;
    s.ConfigVersion = cfg_.ConfigVersion, s.LSDBMode = true, s.LSDBProbed = true;
    cfg_.InitialState = EncodeISISCollectorState(s);
    auto clock = std::make_shared<FakeClock>(Time(std::chrono::seconds(1700000000)));
    rec_ = std::make_unique<ISISDiscoveryCollector>(cfg_, std::make_shared<bus::Noop>(), pg_.get(),
                                                    logging::Logger(logging::Options{.level = logging::Level::kError}),
                                                    clock);
    probed.clear();
    rec_->probeBootstrapTarget = [&](const Context&, const std::string& ip, const std::string& area) {
      probed.push_back(ip + " " + area);
      return ip == "203.0.113.3";
    };
    obs = ISISBootstrapObservation{};
    obs.Areas = {"level-1:49.0002", "", "level-1:49.0001", "level-1:49.0002"};
    topology::Topology t2;
    topology::Device r3;
    r3.SystemID = "0000.0000.0003", r3.ManagementIP = "203.0.113.3", r3.ManagementIPSource = "loopback";
    topology::Device r4 = r3;
    r4.SystemID = "0000.0000.0004", r4.ManagementIP = "198.18.0.4";  // synthetic: never a target
    t2.Devices = {r3, r4};
    obs.ByArea["level-1:49.0002"] = {"level-1:49.0002", t2, "203.0.113.30", "l1l2-source"};
    obs.ByArea["level-1:49.0001"] = {"level-1:49.0001", topology::Topology{}, "198.51.100.2", "l1l2-seed"};
    rec_->advanceISISBootstrap(ctx_, &obs);
    ASSERT_TRUE(rec_->bootstrap());
    b = *rec_->bootstrap();
    EXPECT_EQ(b.DesiredAreas, (std::vector<std::string>{"level-1:49.0001", "level-1:49.0002"}));
    EXPECT_EQ(probed, std::vector<std::string>{"203.0.113.3 level-1:49.0002"});
    EXPECT_EQ(b.Children["level-1:49.0002"].Target, "203.0.113.3");
    EXPECT_EQ(b.Children["level-1:49.0002"].TargetSource, "l1-only-probed:loopback");
    EXPECT_EQ(b.Children["level-1:49.0001"].Target, "198.51.100.2");  // the fallback
    EXPECT_EQ(b.Children["level-1:49.0001"].TargetSource, "l1l2-seed");
    // Both children exist, the boundary is the database's clock.
    EXPECT_EQ(b.Phase, "awaiting_ack");
    ASSERT_TRUE(b.HandoffStartedAt);
    for (const auto& [a, c] : b.Children) {
      EXPECT_EQ(c.ManagementSource, "managed") << a;
      auto rec = pg_->GetCollectorConfig(ctx_, c.ConfigID);
      ASSERT_TRUE(rec) << a;
      EXPECT_EQ((*rec->Config)["snmp"]["target"], c.Target);
      EXPECT_EQ(rec->ConfigVersion, c.ConfigVersion);
    }
  }
  json pc;
  ISISBootstrapObservation obs;
  ISISBootstrapState b;
  std::vector<std::string> probed;

  Context ctx_ = Context::Background();
  std::string admin_, url_;
  std::unique_ptr<store::postgres::Store> pg_;
  store::CollectorConfig parent_;
  snmp::DiscoveryConfig cfg_;
  std::unique_ptr<ISISDiscoveryCollector> rec_;
  ISISBootstrapChildState child_;
};

TEST_F(ISISProvisioningStore, ManagedChildLifecycle) {
  auto r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->managementSource, "managed");
  EXPECT_EQ(child_.AreaID, AreaID("level-1:49.0002"));
  auto stored = pg_->GetCollectorConfig(ctx_, r->config.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Name.starts_with("isis-snmp-managed:v1:")) << stored->Name;
  EXPECT_TRUE(stored->Name.ends_with(":level-1:49.0002")) << stored->Name;
  EXPECT_EQ(stored->Description, "Managed IS-IS L1 recorder for level-1:49.0002");
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_EQ((*stored->Config)["managed_parent_id"], parent_.ID);
  EXPECT_EQ((*stored->Config)["snmp"]["target"], "203.0.113.3");
  EXPECT_TRUE(store::IsManagedISISBootstrapCollector(&*stored));
  const int64_t v0 = stored->ConfigVersion;

  // Unchanged: not written again.
  r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pg_->GetCollectorConfig(ctx_, stored->ID)->ConfigVersion, v0);
  // A new target rewrites it.
  r = Reconcile("level-1:49.0002", "203.0.113.4");
  ASSERT_TRUE(r) << r.error().message();
  auto moved = pg_->GetCollectorConfig(ctx_, stored->ID);
  EXPECT_GT(moved->ConfigVersion, v0);
  EXPECT_EQ((*moved->Config)["snmp"]["target"], "203.0.113.4");
  EXPECT_EQ(r->config.ConfigVersion, moved->ConfigVersion);
  // Disabled by an operator: re-enabled.
  moved->Enabled = false;
  ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, *moved));
  r = Reconcile("level-1:49.0002", "203.0.113.4");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(pg_->GetCollectorConfig(ctx_, stored->ID)->Enabled);

  // Another parent reaching the same area is refused, and nothing changes.
  auto other = Create("isis-core-2", ParentConfig(), true, "level-2");
  r = Reconcile("level-1:49.0002", "203.0.113.9", &other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "area level-1:49.0002 is owned by another managed bootstrap child");
  EXPECT_EQ((*pg_->GetCollectorConfig(ctx_, stored->ID)->Config)["snmp"]["target"], "203.0.113.4");
}

TEST_F(ISISProvisioningStore, OperatorRecordersAndConflicts) {
  auto ops = Create("ops-l1", Operator(json{{"target", "203.0.113.5"}, {"crawl_abrs", false}}), true,
                    "level-1:49.0002");
  const int64_t v0 = pg_->GetCollectorConfig(ctx_, ops.ID)->ConfigVersion;
  auto r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->managementSource, "operator");
  EXPECT_EQ(r->config.ID, ops.ID);
  auto after = pg_->GetCollectorConfig(ctx_, ops.ID);
  EXPECT_EQ(after->ConfigVersion, v0);
  EXPECT_EQ((*after->Config)["snmp"]["target"], "203.0.113.5");

  // Without crawl_abrs, or with it true, the same recorder is not adopted.
  for (const auto& snmp : {json{{"target", "203.0.113.5"}}, json{{"target", "203.0.113.5"}, {"crawl_abrs", true}}}) {
    after->Config = JSONValue(Operator(snmp));
    ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, *after));
    after = pg_->GetCollectorConfig(ctx_, ops.ID);
    r = Reconcile("level-1:49.0002", "203.0.113.3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "area level-1:49.0002 has an enabled non-strict or marker-bearing IS-IS recorder");
  }

  // Two enabled recorders in one area.
  Create("ops-l1-b", Operator(json{{"target", "203.0.113.6"}, {"crawl_abrs", false}}), true, "level-1:49.0002");
  r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "area level-1:49.0002 has 2 enabled IS-IS SNMP recorders");

  // The reserved name of another area taken by a foreign, disabled row.
  auto h = pg_->EnsureHierarchy(ctx_, store::HierarchySpec{.NetworkName = "lab", .ASN = 4200000001,
                                                           .DomainName = "core", .DomainType = "global",
                                                           .Protocol = "isis", .ProcessID = "1", .AddressFamily = "",
                                                           .AreaID = "level-1:49.0003", .AreaType = "level-1"});
  ASSERT_TRUE(h);
  std::string reserved = "isis-snmp-managed:v1:" + h->ProtocolInstanceID + ":level-1:49.0003";
  Create(reserved, json{{"discovery_mode", "isis-snmp"}}, false, "level-1:49.0003");
  r = Reconcile("level-1:49.0003", "203.0.113.7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reserved child name " + reserved + " is occupied by a non-owned row");
  auto all = pg_->ListCollectorConfigs(ctx_, false);
  EXPECT_EQ(all->size(), 4u);  // nothing created, nothing deleted
}

TEST_F(ISISProvisioningStore, ProvisionedRecordersKeepTheirIdentity) {
  auto provenance = [&](json c) {
    c["provisioned_by"] = "isis-bootstrap";
    c["provisioned_parent_id"] = parent_.ID;
    c["provisioned_generation"] = "g0";
    c["provisioned_at"] = "2026-12-01T00:00:00Z";
    return c;
  };
  // Enabled under another reserved-looking name: an auto-created recorder with an
  // unexpected identity.
  auto odd = Create("isis-snmp-managed:v1:elsewhere:level-1:49.0002", provenance(Operator(json{{"target", "203.0.113.5"}, {"crawl_abrs", false}})), true,
                    "level-1:49.0002");
  ASSERT_TRUE(store::HasISISBootstrapProvenance(*pg_->GetCollectorConfig(ctx_, odd.ID)));
  auto r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "area level-1:49.0002 has an auto-created recorder with unexpected identity "
            "isis-snmp-managed:v1:elsewhere:level-1:49.0002");

  // Disabled under the reserved name: left for the operator.
  auto h = pg_->EnsureHierarchy(ctx_, store::HierarchySpec{.NetworkName = "lab", .ASN = 4200000001,
                                                           .DomainName = "core", .DomainType = "global",
                                                           .Protocol = "isis", .ProcessID = "1", .AddressFamily = "",
                                                           .AreaID = "level-1:49.0003", .AreaType = "level-1"});
  ASSERT_TRUE(h);
  std::string reserved = "isis-snmp-managed:v1:" + h->ProtocolInstanceID + ":level-1:49.0003";
  auto c3 = Operator(json{{"target", "203.0.113.8"}, {"crawl_abrs", false}});
  c3["hierarchy"]["area"] = "level-1:49.0003";
  Create(reserved, provenance(c3), false, "level-1:49.0003");
  r = Reconcile("level-1:49.0003", "203.0.113.8");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "area level-1:49.0003 has a disabled auto-created recorder; enable, repair, or delete " +
                                     reserved + " before handoff");
}

TEST(ISISProvisioning, CandidateLadderFromTheTopology) {
  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = "198.51.100.2", cfg.AreaID = "level-2", cfg.CrawlABRs = true;
  ISISDiscoveryCollector c(cfg, std::make_shared<bus::Noop>(), nullptr,
                           logging::Logger(logging::Options{.level = logging::Level::kError}));
  topology::Topology t;
  auto dev = [&](std::string sys, std::string ip, std::string src) {
    topology::Device d;
    d.SystemID = sys, d.ManagementIP = ip, d.ManagementIPSource = src;
    t.Devices.push_back(d);
  };
  dev("0000.0000.0001", "10.0.0.10", "loopback");
  dev("0000.0000.0002", "10.0.0.9", "interface");
  dev("0000.0000.0003", "203.0.113.3", "loopback");   // also in level 2
  dev("0000.0000.0004", "203.0.113.4", "stub");       // stub source
  dev("0000.0000.0005", "198.19.0.5", "router_id");   // synthetic
  dev("", "203.0.113.6", "loopback");                 // no system ID
  dev("0000.0000.0007", "", "loopback");              // no address
  auto got = c.isisBootstrapTargetCandidates(Context::Background(), "area-1", &t, {"0000.0000.0003"});
  std::vector<isisBootstrapTargetCandidate> want = {
      {"10.0.0.9", "0000.0000.0002", "l1-only-probed:interface", "", 2},
      {"10.0.0.10", "0000.0000.0001", "l1-only-probed:loopback", "", 2}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(c.isisBootstrapTargetCandidates(Context::Background(), "", &t, {}).empty());
  EXPECT_TRUE(c.isisBootstrapTargetCandidates(Context::Background(), "area-1", nullptr, {}).empty());
}

TEST(ISISBootstrapRetry, LadderAndJitter) {
  const Time now(std::chrono::seconds(1700000000));
  ISISBootstrapChildState c;
  c.Area = "level-1:49.0002";
  c.Retry.Failures = -3;  // a negative count starts over
  int base[] = {60, 120, 240, 240};
  for (int i = 0; i < 4; ++i) {
    noteISISBootstrapRetry(c, now);
    EXPECT_EQ(c.Retry.Failures, i + 1);
    auto d = *c.Retry.NextAttemptAt - now;
    auto delay = std::chrono::nanoseconds(std::chrono::seconds(base[i]));
    uint64_t jitter = FNV1a64(fmt::format("level-1:49.0002:{}", i + 1)) % uint64_t(delay.count() / 4);
    EXPECT_EQ(d, delay + std::chrono::nanoseconds(jitter)) << i;
  }
}

TEST_F(ISISProvisioningStore, BootstrapProvisionsChildrenAndSetsTheBoundary) {
  ASSERT_NO_FATAL_FAILURE(StartBootstrap());
  // The record is persisted with the recorder's state.
  auto stored = pg_->GetCollectorConfig(ctx_, parent_.ID);
  ASSERT_TRUE(stored);
  const std::string gen = b.GenerationID;

  // The same areas keep the generation; other areas start a new one, and the next
  // provisioning disables the child of the area no longer desired.
  rec_->advanceISISBootstrap(ctx_, &obs);
  EXPECT_EQ(rec_->bootstrap()->GenerationID, gen);
  obs.Areas = {"level-1:49.0002"};
  rec_->advanceISISBootstrap(ctx_, &obs);
  EXPECT_NE(rec_->bootstrap()->GenerationID, gen);
  auto old = pg_->GetCollectorConfig(ctx_, b.Children["level-1:49.0001"].ConfigID);
  EXPECT_FALSE(old->Enabled);

  // A parent that stops opting in pauses the bootstrap with the record untouched.
  auto before = *rec_->bootstrap();
  pc["snmp"]["bootstrap_recorders"] = false;
  stored->Config = JSONValue(pc);
  ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, *stored));
  auto p = rec_->currentISISBootstrapParent(ctx_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "parent enabled, area, or config version changed");
  rec_->advanceISISBootstrap(ctx_, &obs);
  EXPECT_EQ(*rec_->bootstrap(), before);
}

TEST_F(ISISProvisioningStore, BootstrapHandsOffOnceEveryChildCoveredItsArea) {
  ASSERT_NO_FATAL_FAILURE(StartBootstrap());
  // The record is persisted with the recorder's state.
  auto stored = pg_->GetCollectorConfig(ctx_, parent_.ID);
  ASSERT_TRUE(stored);
  // Every child covers its area after the boundary: the store completes the hand-off
  // and the parent becomes a strict level-2 recorder.
  for (const auto& [a, c] : b.Children) {
    auto st = pg_->Exec(ctx_,
                        "INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen) "
                        "VALUES ($1::uuid, $2::uuid, clock_timestamp() + interval '1 second')",
                        store::postgres::Args(c.ConfigID, c.AreaID));
    ASSERT_TRUE(st) << st.error().message();
  }
  rec_->advanceISISBootstrap(ctx_, nullptr);
  EXPECT_FALSE(rec_->bootstrap()) << EncodeISISBootstrapState(*rec_->bootstrap()).dump();
  EXPECT_FALSE(rec_->config().CrawlABRs);
  EXPECT_EQ(rec_->config().AreaID, "level-2");
  auto after = pg_->GetCollectorConfig(ctx_, parent_.ID);
  ASSERT_TRUE(after);
  EXPECT_GT(after->ConfigVersion, cfg_.ConfigVersion);
}

TEST_F(ISISProvisioningStore, BootstrapReselectsAFailedTargetAfterFiveMinutes) {
  auto pc = ParentConfig();
  pc["snmp"]["bootstrap_recorders"] = true;
  parent_.Config = JSONValue(pc);
  ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, parent_));
  auto fresh = pg_->GetCollectorConfig(ctx_, parent_.ID);
  cfg_.ConfigVersion = fresh->ConfigVersion;
  cfg_.ISISBootstrapEnabled = true, cfg_.BootstrapRecorders = true;
  // In LSDB mode, as a restored state says.
  ISISCollectorState s;
  s.ConfigVersion = cfg_.ConfigVersion, s.LSDBMode = true, s.LSDBProbed = true;
  cfg_.InitialState = EncodeISISCollectorState(s);
  auto clock = std::make_shared<FakeClock>(std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()));  // the boundary is the database's clock
  rec_ = std::make_unique<ISISDiscoveryCollector>(cfg_, std::make_shared<bus::Noop>(), pg_.get(),
                                                  logging::Logger(logging::Options{.level = logging::Level::kError}),
                                                  clock);
  std::vector<std::string> probed;
  rec_->probeBootstrapTarget = [&](const Context&, const std::string& ip, const std::string& area) {
    probed.push_back(ip + " " + area);
    return ip == "203.0.113.3";
  };
  ISISBootstrapObservation obs;
  obs.Areas = {"level-1:49.0002", "", "level-1:49.0001", "level-1:49.0002"};
  topology::Topology t2;
  topology::Device r3;
  r3.SystemID = "0000.0000.0003", r3.ManagementIP = "203.0.113.3", r3.ManagementIPSource = "loopback";
  topology::Device r4 = r3;
  r4.SystemID = "0000.0000.0004", r4.ManagementIP = "198.18.0.4";  // synthetic: never a target
  t2.Devices = {r3, r4};
  obs.ByArea["level-1:49.0002"] = {"level-1:49.0002", t2, "203.0.113.30", "l1l2-source"};
  obs.ByArea["level-1:49.0001"] = {"level-1:49.0001", topology::Topology{}, "198.51.100.2", "l1l2-seed"};
  rec_->advanceISISBootstrap(ctx_, &obs);
  ASSERT_TRUE(rec_->bootstrap());
  auto b = *rec_->bootstrap();
  EXPECT_EQ(b.DesiredAreas, (std::vector<std::string>{"level-1:49.0001", "level-1:49.0002"}));
  EXPECT_EQ(probed, std::vector<std::string>{"203.0.113.3 level-1:49.0002"});
  EXPECT_EQ(b.Children["level-1:49.0002"].Target, "203.0.113.3");
  EXPECT_EQ(b.Children["level-1:49.0002"].TargetSource, "l1-only-probed:loopback");
  EXPECT_EQ(b.Children["level-1:49.0001"].Target, "198.51.100.2");  // the fallback
  EXPECT_EQ(b.Children["level-1:49.0001"].TargetSource, "l1l2-seed");
  // Both children exist, the boundary is the database's clock.
  EXPECT_EQ(b.Phase, "awaiting_ack");
  ASSERT_TRUE(b.HandoffStartedAt);
  for (const auto& [a, c] : b.Children) {
    EXPECT_EQ(c.ManagementSource, "managed") << a;
    auto rec = pg_->GetCollectorConfig(ctx_, c.ConfigID);
    ASSERT_TRUE(rec) << a;
    EXPECT_EQ((*rec->Config)["snmp"]["target"], c.Target);
    EXPECT_EQ(rec->ConfigVersion, c.ConfigVersion);
  }
  // The record is persisted with the recorder's state.
  auto stored = pg_->GetCollectorConfig(ctx_, parent_.ID);
  ASSERT_TRUE(stored);
  // No child acknowledged; before five minutes nothing is probed again.
  probed.clear();
  rec_->advanceISISBootstrap(ctx_, nullptr);
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(rec_->bootstrap()->Phase, "awaiting_ack");
  // After five minutes the first managed child whose target fails its probe loses it,
  // and the generation goes back to discovering with the boundary cleared.
  clock->Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  rec_->advanceISISBootstrap(ctx_, nullptr);
  EXPECT_EQ(probed, std::vector<std::string>{"198.51.100.2 level-1:49.0001"});
  const auto& nb = *rec_->bootstrap();
  EXPECT_EQ(nb.Phase, "discovering");
  EXPECT_FALSE(nb.HandoffStartedAt);
  EXPECT_TRUE(nb.Children.at("level-1:49.0001").Target.empty());
  EXPECT_EQ(nb.Children.at("level-1:49.0001").ConfigVersion, 0);
  EXPECT_EQ(nb.Children.at("level-1:49.0002").Target, "203.0.113.3");
  EXPECT_TRUE(rec_->forceMultiArea());
}

}  // namespace
}  // namespace lantix::isissnmp
