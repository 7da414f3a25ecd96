// Reconciliation of managed level-1 recorders against a real PostgreSQL store: a
// child is created once, kept, repaired and re-enabled; an operator's own strict
// recorder is adopted untouched; every conflict is refused with its message.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/fnv.h"
#include "internal/bus/noop.h"
#include "internal/crypto/encryptor.h"
#include "internal/isissnmp/collector.h"
#include "internal/metrics/metrics.h"
#include "internal/snmp/metrics.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::isissnmp {
namespace {

using nlohmann::json;

// Gives each test its own migrated database, a stored level-2 parent and a collector working on
// both. Reconcile calls the reconciliation step directly, whereas MakeBootstrapRecorder and
// StartBootstrap swap in a collector that is already in LSDB mode and drive it through
// advanceISISBootstrap. Tests then compare the collector's own record with the rows and the
// hierarchy tree read back from the store.
class ISISProvisioningStore : public ::testing::Test {
 protected:
  // The order matters: the encryptor is set before the first row is written, the parent row must
  // exist before cfg_ can carry its ID, and the collector is built last from the finished cfg_.
  void SetUp() override {
    admin_ = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
    if (admin_.empty()) {
      LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL is not set (scripts/test sets it)";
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
  // GoogleTest runs TearDown even when SetUp failed fatally, so pg_ and url_ are tested before
  // use. The store closes first because PostgreSQL normally refuses to drop a database that still
  // has sessions.
  void TearDown() override {
    if (pg_) pg_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }
  // Holds the hierarchy and snmp objects that managedISISBootstrapChildConfig insists on.
  // bootstrap_recorders is absent, so tests of the full bootstrap add it themselves.
  static json ParentConfig() {
    return json{{"discovery_mode", "isis-snmp"},
                {"hierarchy",
                 {{"network", "lab"}, {"asn", 4200000001}, {"routing_domain", "core"}, {"protocol", "isis"},
                  {"process_id", "1"}, {"area", "level-2"}}},
                {"snmp", {{"target", "198.51.100.2"}, {"version", "v2c"}, {"crawl_abrs", true}}}};
  }
  // The specification repeats the values SetUp puts in cfg_, so the ID returned here equals the
  // one reconciliation resolves for the same area. Level 2 passes an empty area type, other areas
  // pass level-1.
  std::string AreaID(const std::string& area) {
    auto h = pg_->EnsureHierarchy(ctx_, store::HierarchySpec{.NetworkName = "lab", .ASN = 4200000001,
                                                             .DomainName = "core", .DomainType = "global",
                                                             .Protocol = "isis", .ProcessID = "1",
                                                             .AddressFamily = "", .AreaID = area,
                                                             .AreaType = area == "level-2" ? "" : "level-1"});
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->AreaID : "";
  }
  // Creation fills in the new row's ID on r, which callers rely on. Tests that need the stored
  // ConfigVersion read the row back instead of using this copy.
  store::CollectorConfig Create(const std::string& name, const json& config, bool enabled, const std::string& area) {
    store::CollectorConfig r;
    r.Name = name, r.Config = JSONValue(config), r.Enabled = enabled, r.AreaID = AreaID(area);
    auto st = pg_->CreateCollectorConfig(ctx_, r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  // Lists the rows afresh on each call, because reconciliation decides from the list it is given
  // and would miss changes made by the test in between. child_ is rebuilt too, so nothing carries
  // over, and its AreaID can be inspected afterwards.
  Result<ISISDiscoveryCollector::ReconciledChild> Reconcile(const std::string& area, const std::string& target,
                                                            const store::CollectorConfig* parent = nullptr) {
    auto all = pg_->ListCollectorConfigs(ctx_, false);
    EXPECT_TRUE(all);
    child_ = ISISBootstrapChildState{.Area = area, .Target = target};
    return rec_->reconcileISISBootstrapChild(ctx_, parent ? *parent : parent_, child_, *all);
  }
  // The area is fixed to 49.0002, so a test for another area must overwrite it. The snmp object is
  // supplied whole, which lets crawl_abrs be false, true or missing.
  static json Operator(json snmp) {
    return json{{"discovery_mode", "isis-snmp"}, {"hierarchy", {{"area", "level-1:49.0002"}}}, {"snmp", snmp}};
  }

  // A parent that opts in to bootstrapping, in LSDB mode, observes areas 49.0001 and
  // 49.0002: both children are provisioned and the hand-off awaits their coverage.
  // A recorder of the opted-in parent in LSDB mode, as a restored state says; its log
  // lines go to `lines`.
  void MakeBootstrapRecorder() {
    // pc stays a fixture member so that a later step can flip the opt-in and write the
    // configuration back with nothing else altered.
    pc = ParentConfig();
    pc["snmp"]["bootstrap_recorders"] = true;
    parent_.Config = JSONValue(pc);
    ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, parent_));
    auto fresh = pg_->GetCollectorConfig(ctx_, parent_.ID);
    // Updating the row can move its version, so the version is read back and placed in both cfg_
    // and the restored state; a version that disagrees with the row makes the parent check fail.
    cfg_.ConfigVersion = fresh->ConfigVersion;
    cfg_.ISISBootstrapEnabled = true, cfg_.BootstrapRecorders = true;
    ISISCollectorState s;
    s.ConfigVersion = cfg_.ConfigVersion, s.LSDBMode = true, s.LSDBProbed = true;
    cfg_.InitialState = EncodeISISCollectorState(s);
    // Time stands still until a test calls Advance, which makes back-off windows exact.
    clock = std::make_shared<FakeClock>(Time(std::chrono::seconds(1700000000)));
    lines = std::make_shared<Lines>();
    rec_ = std::make_unique<ISISDiscoveryCollector>(
        cfg_, std::make_shared<bus::Noop>(), pg_.get(),
        logging::Logger(logging::Options{.level = logging::Level::kInfo, .max_rate = 1000000, .writer = lines}), clock);
    probed.clear();
    // Stands in for the walk over the network: one address succeeds, the rest fail, and each call
    // is recorded with its area so that tests can check what was probed and in which order.
    rec_->probeBootstrapTarget = [&](const Context&, const std::string& ip, const std::string& area) {
      probed.push_back(ip + " " + area);
      return ip == "203.0.113.3";
    };
    obs = ISISBootstrapObservation{};
    // Deliberately unsorted, with an empty entry and a duplicate; the desired list must come out
    // as 49.0001, 49.0002.
    obs.Areas = {"level-1:49.0002", "", "level-1:49.0001", "level-1:49.0002"};
    topology::Topology t2;
    topology::Device r3;
    r3.SystemID = "0000.0000.0003", r3.ManagementIP = "203.0.113.3", r3.ManagementIPSource = "loopback";
    // Copied from r3 so that the loopback source stays acceptable and the synthetic address alone
    // disqualifies it.
    topology::Device r4 = r3;
    r4.SystemID = "0000.0000.0004", r4.ManagementIP = "198.18.0.4";  // synthetic: never a target
    t2.Devices = {r3, r4};
    // Each entry carries the area, its topology, a fallback address and the fallback's source
    // label. In 49.0002 r3 answers its probe, so the fallback goes unused; 49.0001 has an empty
    // topology and therefore takes its fallback.
    obs.ByArea["level-1:49.0002"] = {"level-1:49.0002", t2, "203.0.113.30", "l1l2-source"};
    obs.ByArea["level-1:49.0001"] = {"level-1:49.0001", topology::Topology{}, "198.51.100.2", "l1l2-seed"};
  }
  // Runs a single advance that goes from no record at all, through target selection and child
  // creation, to waiting for coverage. Callers wrap it in ASSERT_NO_FATAL_FAILURE, since a failed
  // ASSERT only leaves this function.
  void StartBootstrap() {
    ASSERT_NO_FATAL_FAILURE(MakeBootstrapRecorder());
    rec_->advanceISISBootstrap(ctx_, &obs);
    ASSERT_TRUE(rec_->bootstrap());
    // A copy, because later advances change the collector's record while tests still need the
    // earlier generation, child IDs and boundary.
    b = *rec_->bootstrap();
    EXPECT_EQ(b.DesiredAreas, (std::vector<std::string>{"level-1:49.0001", "level-1:49.0002"}));
    // One probe in total: r4 is dropped before probing, and the fallback of 49.0001 is taken
    // without one.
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
      // The record and the row must agree on both target and version; a stale version here would
      // mean the child was recorded before its row was final.
      EXPECT_EQ((*rec->Config)["snmp"]["target"], c.Target);
      EXPECT_EQ(rec->ConfigVersion, c.ConfigVersion);
    }
  }
  // The bootstrap status the hierarchy tree shows on the parent, read back from what
  // the recorder persisted.
  std::optional<store::ISISBootstrapStatus> TreeStatus() {
    auto tree = pg_->GetHierarchyTree(ctx_);
    EXPECT_TRUE(tree) << tree.error().message();
    if (!tree) return std::nullopt;
    std::optional<store::ISISBootstrapStatus> found;
    // Routing domains nest, and a plain lambda cannot refer to itself, so the walk is held in a
    // std::function that captures its own variable.
    std::function<void(const store::RoutingDomainNode&)> domain = [&](const store::RoutingDomainNode& d) {
      for (const auto& pi : d.ProtocolInstances) {
        for (const auto& a : pi.Areas) {
          for (const auto& c : a.Collectors) {
            if (c.ID == parent_.ID) found = c.ISISBootstrap;
          }
        }
      }
      for (const auto& child : d.Children) domain(child);
    };
    for (const auto& n : tree->Networks) {
      for (const auto& as : n.AutonomousSystems) {
        for (const auto& d : as.RoutingDomains) domain(d);
      }
    }
    return found;
  }
  // The status shows every member of the record the recorder holds.
  void ExpectTreeShows(const ISISBootstrapState& want) {
    auto got = TreeStatus();
    ASSERT_TRUE(got) << "no bootstrap status for phase " << want.Phase;
    EXPECT_EQ(got->GenerationID, want.GenerationID);
    EXPECT_EQ(got->Phase, want.Phase);
    EXPECT_EQ(got->HandoffStartedAt, want.HandoffStartedAt);
    EXPECT_EQ(got->DesiredCount, static_cast<int64_t>(want.DesiredAreas.size()));
    int64_t acked = 0;
    // Must be fatal: the loop below indexes got->Areas by positions taken from DesiredAreas.
    ASSERT_EQ(got->Areas.size(), want.DesiredAreas.size());
    for (size_t i = 0; i < want.DesiredAreas.size(); ++i) {
      const auto& a = got->Areas[i];
      const auto& c = want.Children.at(want.DesiredAreas[i]);
      SCOPED_TRACE(want.Phase + " " + a.Area);
      EXPECT_EQ(a.Area, want.DesiredAreas[i]);
      EXPECT_EQ(a.CollectorConfigID, c.ConfigID);
      EXPECT_EQ(a.Target, c.Target);
      EXPECT_EQ(a.ManagementSource, c.ManagementSource);
      EXPECT_EQ(a.Acked, c.Acked);
      EXPECT_EQ(a.RetryFailures, c.Retry.Failures);
      EXPECT_EQ(a.NextAttemptAt, c.Retry.NextAttemptAt);
      // Acked adds 0 or 1, so the tree's total is checked against a count made independently of
      // it.
      acked += c.Acked;
    }
    EXPECT_EQ(got->AckedCount, acked);
  }
  // Captures log output in memory so that tests can count messages and read their fields. The
  // mutex covers both writing and searching, so a line arriving during a search cannot disturb the
  // vector.
  struct Lines : logging::Writer {
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      all.emplace_back(line);
    }
    // The parsed lines whose message is `msg`.
    std::vector<json> With(const std::string& msg) {
      std::lock_guard lock(mu);
      std::vector<json> out;
      for (const auto& l : all) {
        // With exceptions switched off, text that is not JSON parses to a discarded value, which
        // is not an object and is skipped.
        auto j = json::parse(l, nullptr, false);
        if (j.is_object() && j.value("message", "") == msg) out.push_back(j);
      }
      return out;
    }
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines;
  std::shared_ptr<FakeClock> clock;
  json pc;
  ISISBootstrapObservation obs;
  // The record as StartBootstrap or a test last copied it, not a live view of the collector.
  ISISBootstrapState b;
  std::vector<std::string> probed;

  Context ctx_ = Context::Background();
  std::string admin_, url_;
  // Declared before rec_, which holds a raw pointer to this store, so that the collector is
  // destroyed first.
  std::unique_ptr<store::postgres::Store> pg_;
  store::CollectorConfig parent_;
  snmp::DiscoveryConfig cfg_;
  std::unique_ptr<ISISDiscoveryCollector> rec_;
  ISISBootstrapChildState child_;
};

// The steps share one child row and build on each other: create, leave alone, retarget, re-enable,
// and finally refuse a second parent. Reordering them would invalidate the version baselines.
TEST_F(ISISProvisioningStore, ManagedChildLifecycle) {
  auto r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->managementSource, "managed");
  // Reconciliation writes the resolved area ID back through the child reference.
  EXPECT_EQ(child_.AreaID, AreaID("level-1:49.0002"));
  auto stored = pg_->GetCollectorConfig(ctx_, r->config.ID);
  ASSERT_TRUE(stored);
  // The part between the prefix and the area is the protocol instance ID, which the store assigns.
  EXPECT_TRUE(stored->Name.starts_with("isis-snmp-managed:v1:")) << stored->Name;
  EXPECT_TRUE(stored->Name.ends_with(":level-1:49.0002")) << stored->Name;
  EXPECT_EQ(stored->Description, "Managed IS-IS L1 recorder for level-1:49.0002");
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_EQ((*stored->Config)["managed_parent_id"], parent_.ID);
  EXPECT_EQ((*stored->Config)["snmp"]["target"], "203.0.113.3");
  EXPECT_TRUE(store::IsManagedISISBootstrapCollector(&*stored));
  // Baseline for the next two steps: an equal version proves that no write took place, a greater
  // one that the row was rewritten.
  const int64_t v0 = stored->ConfigVersion;

  // Unchanged: not written again.
  r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_TRUE(r) << r.error().message();
  // Name, description, area, enabled flag and configuration all matched, so the helper returned
  // before its update.
  EXPECT_EQ(pg_->GetCollectorConfig(ctx_, stored->ID)->ConfigVersion, v0);
  // A new target rewrites it.
  r = Reconcile("level-1:49.0002", "203.0.113.4");
  ASSERT_TRUE(r) << r.error().message();
  auto moved = pg_->GetCollectorConfig(ctx_, stored->ID);
  EXPECT_GT(moved->ConfigVersion, v0);
  EXPECT_EQ((*moved->Config)["snmp"]["target"], "203.0.113.4");
  // Holds because the updated row is read back before it is returned.
  EXPECT_EQ(r->config.ConfigVersion, moved->ConfigVersion);
  // Disabled by an operator: re-enabled.
  moved->Enabled = false;
  ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, *moved));
  // The disabled row is no longer among the enabled candidates. It is found through its reserved
  // name instead, and its matching parent ID lets the update switch it on again.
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

// Moves one area from adoption to two kinds of refusal, then checks a second area whose reserved
// name is taken. Rows accumulate on purpose, and the final count depends on that.
TEST_F(ISISProvisioningStore, OperatorRecordersAndConflicts) {
  auto ops = Create("ops-l1", Operator(json{{"target", "203.0.113.5"}, {"crawl_abrs", false}}), true,
                    "level-1:49.0002");
  // Read from the store, so the later comparison is between two stored versions.
  const int64_t v0 = pg_->GetCollectorConfig(ctx_, ops.ID)->ConfigVersion;
  auto r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->managementSource, "operator");
  EXPECT_EQ(r->config.ID, ops.ID);
  auto after = pg_->GetCollectorConfig(ctx_, ops.ID);
  EXPECT_EQ(after->ConfigVersion, v0);
  // The call asked for a different target; adoption ignores it and keeps the operator's.
  EXPECT_EQ((*after->Config)["snmp"]["target"], "203.0.113.5");

  // Without crawl_abrs, or with it true, the same recorder is not adopted.
  for (const auto& snmp : {json{{"target", "203.0.113.5"}}, json{{"target", "203.0.113.5"}, {"crawl_abrs", true}}}) {
    after->Config = JSONValue(Operator(snmp));
    ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, *after));
    // Read again so that the next round edits the current row rather than one from before the
    // update.
    after = pg_->GetCollectorConfig(ctx_, ops.ID);
    r = Reconcile("level-1:49.0002", "203.0.113.3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "area level-1:49.0002 has an enabled non-strict or marker-bearing IS-IS recorder");
  }

  // Two enabled recorders in one area.
  Create("ops-l1-b", Operator(json{{"target", "203.0.113.6"}, {"crawl_abrs", false}}), true, "level-1:49.0002");
  // ops-l1 is still enabled with crawl_abrs true. Candidates are counted before strictness is
  // judged, so the count of 2 is reported and not the non-strict message.
  r = Reconcile("level-1:49.0002", "203.0.113.3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "area level-1:49.0002 has 2 enabled IS-IS SNMP recorders");

  // The reserved name of another area taken by a foreign, disabled row.
  auto h = pg_->EnsureHierarchy(ctx_, store::HierarchySpec{.NetworkName = "lab", .ASN = 4200000001,
                                                           .DomainName = "core", .DomainType = "global",
                                                           .Protocol = "isis", .ProcessID = "1", .AddressFamily = "",
                                                           .AreaID = "level-1:49.0003", .AreaType = "level-1"});
  ASSERT_TRUE(h);
  // Built from the same protocol instance ID that reconciliation uses, so the row collides with
  // the computed child name exactly.
  std::string reserved = "isis-snmp-managed:v1:" + h->ProtocolInstanceID + ":level-1:49.0003";
  // Being disabled keeps it out of the candidates, and having neither provenance nor a managed
  // marker leaves it as a row that is not owned.
  Create(reserved, json{{"discovery_mode", "isis-snmp"}}, false, "level-1:49.0003");
  r = Reconcile("level-1:49.0003", "203.0.113.7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reserved child name " + reserved + " is occupied by a non-owned row");
  auto all = pg_->ListCollectorConfigs(ctx_, false);
  // The four are the parent, ops-l1, ops-l1-b and the row under the reserved name.
  EXPECT_EQ(all->size(), 4u);  // nothing created, nothing deleted
}

// Covers recorders that carry provenance: one enabled under the wrong name, one disabled under the
// right one. Both are refused, each with its own message.
TEST_F(ISISProvisioningStore, ProvisionedRecordersKeepTheirIdentity) {
  // Takes the configuration by value and returns it with the four provenance members added, so the
  // argument stays free of them.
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
  // Confirms that the markers are recognised after storage; without that, the call below would
  // fail for a different reason.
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
  // Operator fixes the area at 49.0002, so it is replaced to match the row's own area.
  c3["hierarchy"]["area"] = "level-1:49.0003";
  // No enabled candidate exists, so the row is reached by name. Provenance is tested before
  // ownership there, which yields this message instead of a repair.
  Create(reserved, provenance(c3), false, "level-1:49.0003");
  r = Reconcile("level-1:49.0003", "203.0.113.8");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "area level-1:49.0003 has a disabled auto-created recorder; enable, repair, or delete " +
                                     reserved + " before handoff");
}

// Runs without a store, so the stored rung is skipped and each candidate comes from the topology
// with rung 2 and an empty device ID. Each rejected device breaks a single rule.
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
  // The last argument lists the level-2 system IDs; the third device is in it and drops out
  // despite an acceptable address.
  auto got = c.isisBootstrapTargetCandidates(Context::Background(), "area-1", &t, {"0000.0000.0003"});
  // Numeric order puts .9 before .10, although text order, insertion order and system ID order
  // would all put them the other way round.
  std::vector<isisBootstrapTargetCandidate> want = {
      {"10.0.0.9", "0000.0000.0002", "l1-only-probed:interface", "", 2},
      {"10.0.0.10", "0000.0000.0001", "l1-only-probed:loopback", "", 2}};
  EXPECT_EQ(got, want);
  // An empty area ID and a null topology each end the search before anything is read.
  EXPECT_TRUE(c.isisBootstrapTargetCandidates(Context::Background(), "", &t, {}).empty());
  EXPECT_TRUE(c.isisBootstrapTargetCandidates(Context::Background(), "area-1", nullptr, {}).empty());
}

// The first rung comes from the store: level-1-only members of the area that the
// topology also holds, with addresses whose reachability was confirmed. Everything
// else falls through to the topology's own management addresses.
TEST_F(ISISProvisioningStore, CandidateLadderTakesConfirmedStoredAddressesFirst) {
  const std::string area = AreaID("level-1:49.0002");
  const std::string other_area = AreaID("level-1:49.0003");
  // One device as the store should hold it. The table below pairs a device that qualifies with
  // others that each miss one condition, so a wrongly admitted row points at the condition that
  // broke.
  struct Dev {
    std::string router_id, system_id;
    bool collector;
    std::string area;
    // (address, type, confirmed)
    std::vector<std::tuple<std::string, std::string, bool>> addrs;
  };
  const std::vector<Dev> devs = {
      // Level-1 only, in the topology: its confirmed, pollable addresses qualify.
      {"203.0.113.11", "0000.0000.0011", false, area,
       {{"10.0.0.10", "loopback", true},
        {"10.0.0.9", "interface", true},
        {"203.0.113.12", "interface", false},  // never confirmed
        {"198.18.0.11", "loopback", true},     // synthetic range
        {"127.0.0.1", "loopback", true},       // loopback
        {"224.0.0.5", "interface", true}}},    // multicast
      {"203.0.113.13", "0000.0000.0013", false, area, {{"203.0.113.13", "loopback", true}}},   // also level 2
      {"203.0.113.14", "0000.0000.0014", true, area, {{"203.0.113.14", "loopback", true}}},    // a collector
      {"203.0.113.15", "0000.0000.0015", false, area, {{"203.0.113.15", "loopback", true}}},   // not in the topology
      {"203.0.113.16", "", false, area, {{"203.0.113.16", "loopback", true}}},                 // no system ID
      {"203.0.113.17", "0000.0000.0017", false, other_area, {{"203.0.113.17", "loopback", true}}},  // other area
      // Confirmed by a probe only (type "probe"), and the same address as the
      // topology's management address: the stored rung wins it.
      {"203.0.113.18", "0000.0000.0018", false, area, {{"2001:db8::18", "", true}, {"203.0.113.18", "", true}}},
  };
  std::vector<std::string> member_ids;
  // Device IDs are assigned by the store, so expected candidates look them up by router ID.
  std::map<std::string, std::string> id_of;
  for (const auto& d : devs) {
    store::Device rec;
    rec.RouterID = d.router_id, rec.SystemID = d.system_id, rec.IsCollector = d.collector;
    // The upsert fills in rec.ID, which the membership, address and confirmation steps below all
    // need, so it has to run first.
    ASSERT_TRUE(pg_->UpsertDevice(ctx_, rec, "isis")) << d.router_id;
    id_of[d.router_id] = rec.ID;
    ASSERT_TRUE(pg_->Exec(ctx_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                          store::postgres::Args(rec.ID, d.area)));
    std::vector<store::DeviceAddress> typed;
    for (const auto& [addr, type, confirmed] : d.addrs) {
      // Addresses with an empty type are left out of the batch. They first appear when
      // MarkAddressReachable is called for them, and that is what gives them the type "probe"
      // expected further down.
      if (!type.empty()) typed.push_back(store::DeviceAddress{.DeviceID = rec.ID, .Address = addr, .AddrType = type,
                                                              .Source = "snmp"});
    }
    if (!typed.empty()) {
      ASSERT_TRUE(pg_->UpsertDeviceAddressesBatch(ctx_, typed)) << d.router_id;
    }
    for (const auto& [addr, type, confirmed] : d.addrs) {
      // Confirmation follows the batch, so typed addresses are already stored and keep their type;
      // the expected sources "loopback" and "interface" depend on that.
      if (confirmed) {
        ASSERT_TRUE(pg_->MarkAddressReachable(ctx_, rec.ID, addr)) << addr;
      }
    }
  }
  // The unconfirmed row is stored, only without a confirmation.
  auto stored = pg_->ListDeviceAddresses(ctx_, id_of["203.0.113.11"]);
  ASSERT_TRUE(stored) << stored.error().message();
  // All six addresses of the first device are stored, including the unusable ones, so their
  // absence from the result is the work of the candidate filter.
  ASSERT_EQ(stored->size(), 6u);
  // Comparing two booleans checks both directions: the one expected address lacks a confirmation,
  // and the other five have one.
  for (const auto& a : *stored) EXPECT_EQ(a.Address == "203.0.113.12", !a.ReachableConfirmedAt) << a.Address;

  topology::Topology t;
  auto dev = [&](std::string sys, std::string ip, std::string src) {
    topology::Device d;
    d.SystemID = sys, d.ManagementIP = ip, d.ManagementIPSource = src;
    t.Devices.push_back(d);
  };
  // These devices have no management address, so they can contribute through the stored rung only.
  // The system ID ending in 0015 is left out, which is what excludes its confirmed address.
  for (const auto* sys : {"0000.0000.0011", "0000.0000.0013", "0000.0000.0014", "0000.0000.0016",
                          "0000.0000.0017"}) {
    dev(sys, "", "loopback");
  }
  // This address is also stored and confirmed, so the topology entry must not replace the rung 1
  // candidate.
  dev("0000.0000.0018", "203.0.113.18", "loopback");
  dev("0000.0000.0019", "203.0.113.19", "interface");  // rung 2 only
  auto got = rec_->isisBootstrapTargetCandidates(ctx_, area, &t, {"0000.0000.0013"});
  // Rung decides first, so the .19 address comes last although IPv4 otherwise precedes IPv6.
  // Within rung 1 the three IPv4 addresses are in numeric order and the IPv6 one follows.
  std::vector<isisBootstrapTargetCandidate> want = {
      {"10.0.0.9", "0000.0000.0011", "l1-only:interface", id_of["203.0.113.11"], 1},
      {"10.0.0.10", "0000.0000.0011", "l1-only:loopback", id_of["203.0.113.11"], 1},
      {"203.0.113.18", "0000.0000.0018", "l1-only:probe", id_of["203.0.113.18"], 1},
      {"2001:db8::18", "0000.0000.0018", "l1-only:probe", id_of["203.0.113.18"], 1},
      {"203.0.113.19", "0000.0000.0019", "l1-only-probed:interface", "", 2}};
  EXPECT_EQ(got, want);

  // An area the store knows nothing of leaves only the topology's rung.
  got = rec_->isisBootstrapTargetCandidates(ctx_, AreaID("level-1:49.0004"), &t, {"0000.0000.0013"});
  // With no stored members the .18 address falls back to rung 2: its source becomes the topology's
  // and its device ID is empty.
  want = {{"203.0.113.18", "0000.0000.0018", "l1-only-probed:loopback", "", 2},
          {"203.0.113.19", "0000.0000.0019", "l1-only-probed:interface", "", 2}};
  EXPECT_EQ(got, want);
  // A store that cannot list the area (here: a cancelled request) only shortens the
  // ladder.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  // Shows that the listing really fails under the cancelled context, so the comparison below
  // exercises the error path rather than an empty area.
  ASSERT_FALSE(pg_->ListDevicesByArea(cancelled, area));
  got = rec_->isisBootstrapTargetCandidates(cancelled, area, &t, {"0000.0000.0013"});
  // want is still the topology-only list from the step before: a failed listing and an empty one
  // give the same result.
  EXPECT_EQ(got, want);
}

// Calls the retry step four times on one child, so the failure count carries over from one round
// to the next, and checks the exact wait each time.
TEST(ISISBootstrapRetry, LadderAndJitter) {
  const Time now(std::chrono::seconds(1700000000));
  ISISBootstrapChildState c;
  c.Area = "level-1:49.0002";
  c.Retry.Failures = -3;  // a negative count starts over
  // Seconds before jitter: doubling from 60, then 240 repeated to show that the wait stops
  // growing.
  int base[] = {60, 120, 240, 240};
  for (int i = 0; i < 4; ++i) {
    noteISISBootstrapRetry(c, now);
    EXPECT_EQ(c.Retry.Failures, i + 1);
    auto d = *c.Retry.NextAttemptAt - now;
    auto delay = std::chrono::nanoseconds(std::chrono::seconds(base[i]));
    // The jitter is a hash of area and failure count, reduced to less than a quarter of the delay:
    // under 15 s for 60 s, under 60 s for 240 s. It is therefore repeatable and can be recomputed
    // here.
    uint64_t jitter = FNV1a64(fmt::format("level-1:49.0002:{}", i + 1)) % uint64_t(delay.count() / 4);
    EXPECT_EQ(d, delay + std::chrono::nanoseconds(jitter)) << i;
  }
}

// Follows one bootstrap through an unchanged observation, a changed set of areas and a parent that
// withdraws its opt-in. stored is read early because the last step edits and writes back that row.
TEST_F(ISISProvisioningStore, BootstrapProvisionsChildrenAndSetsTheBoundary) {
  ASSERT_NO_FATAL_FAILURE(StartBootstrap());
  // The record is persisted with the recorder's state.
  auto stored = pg_->GetCollectorConfig(ctx_, parent_.ID);
  ASSERT_TRUE(stored);
  // Copied from the snapshot, since the collector's own generation ID is expected to change below.
  const std::string gen = b.GenerationID;

  // The same areas keep the generation; other areas start a new one, and the next
  // provisioning disables the child of the area no longer desired.
  rec_->advanceISISBootstrap(ctx_, &obs);
  EXPECT_EQ(rec_->bootstrap()->GenerationID, gen);
  // Dropping 49.0001 changes the desired set, which is what starts a new generation.
  obs.Areas = {"level-1:49.0002"};
  rec_->advanceISISBootstrap(ctx_, &obs);
  EXPECT_NE(rec_->bootstrap()->GenerationID, gen);
  // The snapshot b still lists the dropped child, so its row can be found after the collector has
  // moved on.
  auto old = pg_->GetCollectorConfig(ctx_, b.Children["level-1:49.0001"].ConfigID);
  EXPECT_FALSE(old->Enabled);

  // A parent that stops opting in pauses the bootstrap with the record untouched.
  auto before = *rec_->bootstrap();
  pc["snmp"]["bootstrap_recorders"] = false;
  stored->Config = JSONValue(pc);
  ASSERT_TRUE(pg_->UpdateCollectorConfig(ctx_, *stored));
  // Called directly so that the reason can be read from the error; the advance that follows shows
  // the same condition leaving the record alone.
  auto p = rec_->currentISISBootstrapParent(ctx_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "parent enabled, area, or config version changed");
  rec_->advanceISISBootstrap(ctx_, &obs);
  // Compares the whole record, so a changed phase, retry counter or boundary would show up as
  // well.
  EXPECT_EQ(*rec_->bootstrap(), before);
}

// Writes coverage for both children straight into the database and expects one further advance to
// complete the hand-off.
TEST_F(ISISProvisioningStore, BootstrapHandsOffOnceEveryChildCoveredItsArea) {
  ASSERT_NO_FATAL_FAILURE(StartBootstrap());
  // The record is persisted with the recorder's state.
  auto stored = pg_->GetCollectorConfig(ctx_, parent_.ID);
  ASSERT_TRUE(stored);
  // Every child covers its area after the boundary: the store completes the hand-off
  // and the parent becomes a strict level-2 recorder.
  for (const auto& [a, c] : b.Children) {
    // last_seen is set one second ahead of the database's clock, so it falls after the boundary,
    // which comes from the same clock. The fixture's fake clock plays no part in that comparison.
    auto st = pg_->Exec(ctx_,
                        "INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen) "
                        "VALUES ($1::uuid, $2::uuid, clock_timestamp() + interval '1 second')",
                        store::postgres::Args(c.ConfigID, c.AreaID));
    ASSERT_TRUE(st) << st.error().message();
  }
  // A null observation brings no new topology; the step proceeds from the record it already holds.
  rec_->advanceISISBootstrap(ctx_, nullptr);
  // The streamed text is evaluated only when the check fails, so the record is not dereferenced
  // when it is gone as expected.
  EXPECT_FALSE(rec_->bootstrap()) << EncodeISISBootstrapState(*rec_->bootstrap()).dump();
  EXPECT_FALSE(rec_->config().CrawlABRs);
  EXPECT_EQ(rec_->config().AreaID, "level-2");
  auto after = pg_->GetCollectorConfig(ctx_, parent_.ID);
  ASSERT_TRUE(after);
  // Completing the hand-off rewrites the parent's row, which moves its version past the one the
  // collector started with.
  EXPECT_GT(after->ConfigVersion, cfg_.ConfigVersion);
}

// Every reconciliation conflict keeps the parent a multi-area recorder with the
// conflict left as it stands; a store that refuses the hand-off itself (an operator
// disables a child at the last moment) also leaves it multi-area, and the next call
// hands over once the child is back. The bootstrap gauge follows every step, and the
// hierarchy tree shows each phase as the recorder persisted it.
TEST_F(ISISProvisioningStore, ConflictsAndARefusedHandOffKeepTheParentMultiArea) {
  // The gauges are reached through names shared by the whole process, so they are registered only
  // if that has not happened yet, and the registry is static so that it outlives this test.
  static metrics::Registry registry;
  if (!snmp::ISISBootstrapAreas) {
    ASSERT_TRUE(snmp::RegisterDiscoveryMetrics(registry));
  }
  // Set before the recorder is built from cfg_; it also becomes the metric label that keeps this
  // test's series apart.
  cfg_.CollectorID = "isis-boot-refused";
  ASSERT_NO_FATAL_FAILURE(MakeBootstrapRecorder());
  auto gauge = [&](const char* state) {
    return snmp::ISISBootstrapAreas->WithLabelValues(std::string("isis-boot-refused"), std::string(state)).Value();
  };
  const std::string area = "level-1:49.0002";
  const std::string area_id = AreaID(area);
  auto h = pg_->EnsureHierarchy(ctx_, store::HierarchySpec{.NetworkName = "lab", .ASN = 4200000001,
                                                           .DomainName = "core", .DomainType = "global",
                                                           .Protocol = "isis", .ProcessID = "1", .AddressFamily = "",
                                                           .AreaID = area, .AreaType = "level-1"});
  ASSERT_TRUE(h);
  const std::string reserved = "isis-snmp-managed:v1:" + h->ProtocolInstanceID + ":" + area;
  auto provenance = [&](json c) {
    c["provisioned_by"] = "isis-bootstrap";
    c["provisioned_parent_id"] = parent_.ID;
    c["provisioned_generation"] = "g0";
    c["provisioned_at"] = "2026-12-01T00:00:00Z";
    return c;
  };
  const json strict = Operator(json{{"target", "203.0.113.5"}, {"crawl_abrs", false}});
  // conflict is a function so that its rows are created when the case runs, after those of the
  // previous case are deleted. It returns the rows it made, which are then checked for changes and
  // removed.
  struct Case {
    std::string name;
    std::function<std::vector<store::CollectorConfig>()> conflict;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two enabled recorders",
       [&] { return std::vector{Create("ops-a", strict, true, area), Create("ops-b", strict, true, area)}; },
       "area level-1:49.0002 has 2 enabled IS-IS SNMP recorders"},
      {"operator recorder without crawl_abrs",
       [&] { return std::vector{Create("ops-a", Operator(json{{"target", "203.0.113.5"}}), true, area)}; },
       "area level-1:49.0002 has an enabled non-strict or marker-bearing IS-IS recorder"},
      {"another parent's managed child",
       [&] {
         // The second parent is returned along with its child, so that both are deleted at the end
         // of the case.
         auto other = Create("isis-core-2", ParentConfig(), true, "level-2");
         auto c = managedISISBootstrapChildConfig(ParentConfig(), other.ID, area, "203.0.113.9");
         EXPECT_TRUE(c);
         return std::vector{other, Create(reserved, *c, true, area)};
       },
       "area level-1:49.0002 is owned by another managed bootstrap child"},
      {"provisioned recorder under another name",
       [&] { return std::vector{Create("isis-snmp-managed:v1:elsewhere:" + area, provenance(strict), true, area)}; },
       "area level-1:49.0002 has an auto-created recorder with unexpected identity isis-snmp-managed:v1:elsewhere:" +
           area},
      {"disabled provisioned recorder under the reserved name",
       [&] { return std::vector{Create(reserved, provenance(strict), false, area)}; },
       "area level-1:49.0002 has a disabled auto-created recorder; enable, repair, or delete " + reserved +
           " before handoff"},
      {"foreign row under the reserved name",
       [&] { return std::vector{Create(reserved, json{{"discovery_mode", "isis-snmp"}}, false, area)}; },
       "reserved child name " + reserved + " is occupied by a non-owned row"},
  };
  // Without a topology or a fallback for 49.0002 its child has no target yet: the
  // generation stays in "discovering".
  {
    auto partial = obs;
    // 49.0002 remains in Areas and so stays desired, but it now has neither a topology nor a
    // fallback to take a target from.
    partial.ByArea.erase(area);
    rec_->advanceISISBootstrap(ctx_, &partial);
    ASSERT_TRUE(rec_->bootstrap());
    EXPECT_EQ(rec_->bootstrap()->Phase, "discovering");
    EXPECT_TRUE(rec_->forceMultiArea());
    ASSERT_NO_FATAL_FAILURE(ExpectTreeShows(*rec_->bootstrap()));
  }
  const std::string failed = "IS-IS bootstrap child reconcile failed; parent remains multi-area";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto rows = c.conflict();
    std::map<std::string, int64_t> versions;
    // Versions, row count and log count are taken after the conflict is in place and before the
    // advance, so any difference belongs to the advance.
    for (const auto& r : rows) versions[r.ID] = pg_->GetCollectorConfig(ctx_, r.ID)->ConfigVersion;
    const size_t stored = pg_->ListCollectorConfigs(ctx_, false)->size();
    const size_t logged = lines->With(failed).size();
    // The longest wait is 240 s plus less than 60 s of jitter, so ten minutes clears it whatever
    // the failure count.
    clock->Advance(std::chrono::minutes(10));  // past the back-off of the case before

    rec_->advanceISISBootstrap(ctx_, &obs);
    auto w = lines->With(failed);
    // Fatal on purpose: back() below needs at least one line.
    ASSERT_EQ(w.size(), logged + 1);
    EXPECT_EQ(w.back()["error"], c.message);
    EXPECT_EQ(w.back()["area"], area);
    ASSERT_TRUE(rec_->bootstrap());
    const auto& bs = *rec_->bootstrap();
    EXPECT_EQ(bs.Phase, "provisioning");
    EXPECT_FALSE(bs.HandoffStartedAt);
    const auto& child = bs.Children.at(area);
    // Reconciliation returned no row, so no version was recorded for this child.
    EXPECT_EQ(child.ConfigVersion, 0);
    EXPECT_EQ(child.Retry.Failures, static_cast<int>(i) + 1);  // the back-off grows case after case
    ASSERT_TRUE(child.Retry.NextAttemptAt);
    EXPECT_GT(*child.Retry.NextAttemptAt, clock->Now());
    // The conflict in one area does not hold up the other.
    EXPECT_EQ(bs.Children.at("level-1:49.0001").ManagementSource, "managed");
    ASSERT_NO_FATAL_FAILURE(ExpectTreeShows(bs));
    EXPECT_TRUE(rec_->config().CrawlABRs);
    EXPECT_EQ(gauge("desired"), 2);
    EXPECT_EQ(gauge("acked"), 0);
    // The conflict is left as it is: nothing created, changed or deleted.
    EXPECT_EQ(pg_->ListCollectorConfigs(ctx_, false)->size(), stored + (i == 0 ? 1 : 0));  // the 49.0001 child
    for (const auto& [id, v] : versions) EXPECT_EQ(pg_->GetCollectorConfig(ctx_, id)->ConfigVersion, v);
    // Within the back-off the area is not tried again.
    rec_->advanceISISBootstrap(ctx_, nullptr);
    // The clock has not moved since the failure, so a second advance must neither log nor count
    // another attempt.
    EXPECT_EQ(lines->With(failed).size(), logged + 1);
    EXPECT_EQ(rec_->bootstrap()->Children.at(area).Retry.Failures, static_cast<int>(i) + 1);

    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    // Rows are removed by ID, so the 49.0001 child created in the first round survives; that is
    // why only round 0 expects one extra row.
    ASSERT_TRUE(pg_->Exec(ctx_, "DELETE FROM collector_config WHERE id = ANY($1::uuid[])", store::postgres::Args(ids)));
  }
  // Six refused cases in a row have not touched the parent's row.
  EXPECT_EQ(pg_->GetCollectorConfig(ctx_, parent_.ID)->ConfigVersion, cfg_.ConfigVersion);

  // Conflicts gone: both children reconcile and the boundary is set.
  clock->Advance(std::chrono::minutes(10));
  rec_->advanceISISBootstrap(ctx_, &obs);
  ASSERT_TRUE(rec_->bootstrap());
  ASSERT_EQ(rec_->bootstrap()->Phase, "awaiting_ack");
  b = *rec_->bootstrap();
  // A successful reconciliation clears the failures gathered over the six cases.
  EXPECT_EQ(b.Children.at(area).Retry.Failures, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectTreeShows(b));
  EXPECT_EQ(gauge("desired"), 2);
  EXPECT_EQ(gauge("acked"), 0);
  for (const auto& [a, c] : b.Children) {
    ASSERT_TRUE(pg_->Exec(ctx_,
                          "INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen) "
                          "VALUES ($1::uuid, $2::uuid, clock_timestamp() + interval '1 second')",
                          store::postgres::Args(c.ConfigID, c.AreaID)));
  }
  rec_->publishAreaHealth(area, "verified", "complete_snapshot", false, 3);
  // Proves that the series exists now; otherwise its absence after the hand-off would show
  // nothing.
  ASSERT_EQ(snmp::ISISAreaVerification->WithLabelValues(std::string("isis-boot-refused"), area, std::string("verified"))
                .Value(),
            1);

  // An operator disables the 49.0001 child just as the parent records "handoff":
  // the recorder's checks have passed, the store's transaction refuses.
  const std::string victim = b.Children.at("level-1:49.0001").ConfigID;
  // Created in dependency order: table, function, trigger. The trigger fires when the parent's
  // state is saved with phase "handoff" and disables the child in that same transaction. The table
  // remembers that it has fired, so the next attempt is not disturbed.
  for (const std::string& sql : {
           std::string("CREATE TABLE handoff_race (fired boolean)"),
           fmt::format(R"(CREATE FUNCTION handoff_race() RETURNS trigger LANGUAGE plpgsql AS $$
               BEGIN
                 IF NOT EXISTS (SELECT 1 FROM handoff_race) THEN
                   INSERT INTO handoff_race VALUES (true);
                   UPDATE collector_config SET enabled = false WHERE id = '{}'::uuid;
                 END IF;
                 RETURN NULL;
               END $$)",
                       victim),
           fmt::format("CREATE TRIGGER handoff_race AFTER UPDATE OF collector_state ON collector_config FOR EACH ROW "
                       "WHEN (NEW.id = '{}'::uuid AND NEW.collector_state->'bootstrap'->>'phase' = 'handoff') "
                       "EXECUTE FUNCTION handoff_race()",
                       parent_.ID)}) {
    auto st = pg_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  rec_->advanceISISBootstrap(ctx_, nullptr);
  auto refused = lines->With("IS-IS bootstrap handoff refused; parent remains multi-area");
  ASSERT_EQ(refused.size(), 1u);
  // The error is searched rather than compared whole, because it combines the general precondition
  // text with the specific cause checked next.
  EXPECT_NE(refused[0]["error"].get<std::string>().find("IS-IS bootstrap handoff precondition failed"),
            std::string::npos)
      << refused[0].dump();
  EXPECT_NE(refused[0]["error"].get<std::string>().find(
                "area level-1:49.0001 has 0 enabled IS-IS SNMP recorders, expected exactly one"),
            std::string::npos)
      << refused[0].dump();
  ASSERT_TRUE(rec_->bootstrap());
  // The phase was saved before the store refused, and it is kept, so the next call resumes from
  // here.
  EXPECT_EQ(rec_->bootstrap()->Phase, "handoff");
  EXPECT_EQ(rec_->bootstrap()->HandoffStartedAt, b.HandoffStartedAt);  // the same boundary next time
  ASSERT_NO_FATAL_FAILURE(ExpectTreeShows(*rec_->bootstrap()));
  // The acknowledgements survive the refusal; only the missing enabled recorder blocked the
  // hand-off.
  EXPECT_EQ(TreeStatus()->AckedCount, 2);
  EXPECT_TRUE(rec_->config().CrawlABRs);
  EXPECT_EQ(rec_->config().AreaID, "level-2");
  EXPECT_EQ(gauge("desired"), 2);
  EXPECT_EQ(gauge("acked"), 2);
  auto parent = pg_->GetCollectorConfig(ctx_, parent_.ID);
  // The refused attempt left the parent's configuration and version as they were.
  EXPECT_EQ(parent->ConfigVersion, cfg_.ConfigVersion);
  EXPECT_TRUE((*parent->Config)["snmp"]["crawl_abrs"].get<bool>());
  // The disabled child keeps its managed marker, by which the next reconciliation recognises and
  // repairs it.
  EXPECT_EQ((*pg_->GetCollectorConfig(ctx_, victim)->Config)["managed_by"], "isis-bootstrap");

  // The next call re-enables the child (its version moves, its coverage still follows
  // the boundary) and the hand-off goes through.
  rec_->advanceISISBootstrap(ctx_, nullptr);
  EXPECT_FALSE(rec_->bootstrap());
  EXPECT_EQ(lines->With("IS-IS bootstrap handoff complete; parent is now strict level-2").size(), 1u);
  EXPECT_FALSE(rec_->config().CrawlABRs);
  EXPECT_EQ(gauge("desired"), 0);
  EXPECT_EQ(gauge("acked"), 0);
  // The handed-over area's verification series are gone from what is scraped.
  std::vector<metrics::Family> families;
  // Collects what would be scraped instead of asking for a labelled value, so the check sees
  // exactly the series that remain exposed.
  snmp::ISISAreaVerification->Collect(families);
  ASSERT_EQ(families.size(), 1u);
  for (const metrics::Sample& sample : families[0].samples) {
    const std::map<std::string, std::string> labels(sample.labels.begin(), sample.labels.end());
    // Series of other collectors or areas may remain; only the combination of this collector and
    // this area must be gone.
    EXPECT_FALSE(labels.at("collector") == "isis-boot-refused" && labels.at("area") == area)
        << labels.at("state") << " is still exposed";
  }
  parent = pg_->GetCollectorConfig(ctx_, parent_.ID);
  // Exactly one step: the refused attempt did not use up a version.
  EXPECT_EQ(parent->ConfigVersion, cfg_.ConfigVersion + 1);
  EXPECT_FALSE(TreeStatus());  // the store cleared the state with the version
  EXPECT_TRUE(pg_->GetCollectorConfig(ctx_, victim)->Enabled);
}

// Builds its own recorder with local variables that hide the fixture members of the same names,
// because it needs a clock that starts at the present time.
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
  // The five-minute wait is measured against HandoffStartedAt, so the fake clock has to start
  // close to the database's time for Advance to cross the limit as intended.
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
  // Children are visited in area order, so 49.0001 comes first. The stub rejects its fallback
  // address, and a single entry shows that the pass stopped there without probing 49.0002.
  EXPECT_EQ(probed, std::vector<std::string>{"198.51.100.2 level-1:49.0001"});
  const auto& nb = *rec_->bootstrap();
  EXPECT_EQ(nb.Phase, "discovering");
  EXPECT_FALSE(nb.HandoffStartedAt);
  // An empty target and version 0 put the child back to where selection starts, while its sibling
  // keeps the target it had.
  EXPECT_TRUE(nb.Children.at("level-1:49.0001").Target.empty());
  EXPECT_EQ(nb.Children.at("level-1:49.0001").ConfigVersion, 0);
  EXPECT_EQ(nb.Children.at("level-1:49.0002").Target, "203.0.113.3");
  EXPECT_TRUE(rec_->forceMultiArea());
}

}  // namespace
}  // namespace lantix::isissnmp
