// The recorder on a real PostgreSQL store: its state across a restart and under a
// new configuration version, and the SNMP targets it makes for what LSDB mode found.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/bus/noop.h"
#include "internal/crypto/encryptor.h"
#include "internal/isissnmp/collector.h"
#include "internal/isissnmp/fixture_test_support.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::isissnmp {
namespace {

using namespace testing;

// Runs the recorder against a real store and a faked SNMP device. Each test gets its own migrated
// database with one level-2 area and one recorder row, and cfg_ carries that row's ID and version.
// A test builds a fixture device with Seed, wraps it with Make, polls, and then checks both the
// recorder's accessors and the rows it left behind.
class ISISStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
    if (admin_.empty()) {
      LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL is not set (scripts/test sets it)";
    }
    std::string err;
    url_ = store::testing::NewMigratedDatabase(admin_, "isissnmp", &err);
    ASSERT_TRUE(err.empty()) << err;
    auto st = store::postgres::New(Context::Background(), url_, logging::Logger());
    ASSERT_TRUE(st) << st.error().message();
    pg_ = std::move(*st);
    auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)));
    ASSERT_TRUE(enc);
    pg_->SetEncryptor(*enc);
    home_ = *pg_->EnsureHierarchy(ctx_, HierarchyOf("level-2"));
    store::CollectorConfig rec;
    rec.Name = "isis-r2";
    rec.Enabled = true;
    rec.AreaID = home_.AreaID;
    rec.Config = JSONValue(nlohmann::json{{"discovery_mode", "isis-snmp"}});
    auto created = pg_->CreateCollectorConfig(ctx_, rec);
    ASSERT_TRUE(created) << created.error().message();
    // The ID is read from rec after the create. The row is then read back because the recorder's
    // state is tied to the ConfigVersion the store holds, so cfg_ must start from that value.
    cfg_.ConfigID = rec.ID;
    auto stored = pg_->GetCollectorConfig(ctx_, rec.ID);
    ASSERT_TRUE(stored) << stored.error().message();
    cfg_.ConfigVersion = stored->ConfigVersion;
    cfg_.TargetIP = "198.51.100.2";
    cfg_.SNMPVersion = "v2c";
    cfg_.Community = "public";
    cfg_.Network = "lab";
    cfg_.ASN = 4200000001;
    cfg_.Domain = "core";
    cfg_.Protocol = "isis";
    cfg_.ProcessID = "1";
    cfg_.AreaID = "level-2";
    cfg_.CollectorID = "isis-r2";
  }
  // GoogleTest calls this even when an assertion ended SetUp early, so both the store and the URL
  // may be unset. The store closes first because PostgreSQL refuses an unforced drop of a database
  // that still has sessions.
  void TearDown() override {
    if (pg_) pg_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }
  // Only the area varies. The other names repeat those in cfg_, so change both together, or the
  // recorder and the test rows would name different hierarchies.
  store::HierarchySpec HierarchyOf(const std::string& area) {
    return store::HierarchySpec{.NetworkName = "lab", .ASN = 4200000001, .DomainName = "core", .DomainType = "global",
                                .Protocol = "isis", .ProcessID = "1", .AddressFamily = "", .AreaID = area,
                                .AreaType = ""};
  }
  // The factory keeps a reference to fx, so the fixture must outlive the recorder. Each connection
  // gets a new wrapper around that same fixture, so its request counters add up across polls and
  // recorders.
  std::unique_ptr<ISISDiscoveryCollector> Make(FixtureClient& fx, snmp::DiscoveryConfig cfg) {
    auto c = std::make_unique<ISISDiscoveryCollector>(cfg, std::make_shared<bus::Noop>(), pg_.get(),
                                                      logging::Logger(logging::Options{.level = logging::Level::kError}));
    c->clientFactory = [&fx](const Context&, const std::string&, const snmp::DiscoveryConfig&)
        -> Result<std::unique_ptr<snmp::client::SNMPClient>> { return std::make_unique<SharedClient>(&fx); };
    return c;
  }
  // A level-2 seed with one adjacency and LSP tables holding one LSP.
  FixtureClient Seed() {
    const auto o = stdISISOIDs();
    FixtureClient f;
    Load(f, SeedRows(o, Bytes({0, 0, 0, 0, 0, 2}), 2, 0, 5));
    // The shared index suffix .1.1 makes these three columns one adjacency row. The neighbour's
    // system ID ends in 3, the seed's in 2.
    f.Int(isisColumnOID(o.ISAdjTable, o.ColAdjState) + ".1.1", 3);
    f.Int(isisColumnOID(o.ISAdjTable, o.ColAdjUsage) + ".1.1", 2);
    f.Add(isisColumnOID(o.ISAdjTable, o.ColAdjNeighSysID) + ".1.1", Bytes({0, 0, 0, 0, 0, 3}));
    return f;
  }

  Context ctx_ = Context::Background();
  std::string admin_, url_;
  std::unique_ptr<store::postgres::Store> pg_;
  store::ResolvedHierarchy home_;
  snmp::DiscoveryConfig cfg_;
};

TEST_F(ISISStoreTest, StateSurvivesARestartAndNotAVersionChange) {
  auto fx = Seed();
  auto c = Make(fx, cfg_);
  c->pollOnce(ctx_);
  ASSERT_TRUE(c->lastPollOK());
  ASSERT_EQ(c->topoHash().size(), 1u) << c->config().ConfigID;
  auto saved = pg_->GetCollectorState(ctx_, cfg_.ConfigID);
  ASSERT_TRUE(saved) << saved.error().message();
  auto state = DecodeISISCollectorState(*saved);
  ASSERT_TRUE(state) << state.error().message() << ": " << *saved;
  EXPECT_EQ(state->ConfigVersion, cfg_.ConfigVersion);
  EXPECT_EQ(state->MIBPrefix, kStdISISBase);
  // Probed but not in LSDB mode: Seed serves no TLV rows, so the recorder tried once and stayed
  // with adjacencies.
  EXPECT_TRUE(state->LSDBProbed);
  EXPECT_FALSE(state->LSDBMode);
  EXPECT_EQ(state->TopoHash.size(), 1u);

  auto again = cfg_;
  again.InitialState = *saved;
  auto d = Make(fx, again);
  // Checked before any poll, so the hashes can only come from InitialState.
  EXPECT_EQ(d->topoHash(), c->topoHash());
  EXPECT_EQ(d->lastSpfRuns(), (std::map<int, int64_t>{{2, 5}}));  // only the home level survives the scope
  // The first recorder already used this fixture, so only the difference belongs to the restored
  // one.
  const int gets = fx.gets;
  d->pollOnce(ctx_);  // no probe again
  EXPECT_TRUE(d->lastPollOK());
  EXPECT_EQ(fx.gets - gets, 1);  // the scalars of one discovery: the MIB is not probed again
  EXPECT_EQ(d->discoveries(), 1);  // the restored recorder has no fingerprint yet

  // The saved state still names the old version. If the row is at 1, this recorder runs as 2 and
  // starts empty, with neither hashes nor a MIB choice.
  auto next = again;
  next.ConfigVersion = cfg_.ConfigVersion + 1;
  auto e = Make(fx, next);
  EXPECT_TRUE(e->topoHash().empty());
  EXPECT_FALSE(e->ois());
  // a write under a version the row no longer has leaves the row alone
  auto stale = Make(fx, next);
  stale->pollOnce(ctx_);
  auto after = pg_->GetCollectorState(ctx_, cfg_.ConfigID);
  ASSERT_TRUE(after);
  EXPECT_EQ(DecodeISISCollectorState(*after)->ConfigVersion, cfg_.ConfigVersion);
}

TEST_F(ISISStoreTest, TargetsForLSDBModeDevicesOnceAndNoneForSyntheticOrCollectorDevices) {
  auto fx = Seed();
  const auto o = stdISISOIDs();
  // one LSP, so the TLV table exists and the recorder runs in LSDB mode
  fx.Add(isisColumnOID(o.LSPTLV, 4) + ".2.8.0.0.0.0.0.2.0.0.1", int64_t{137}, ber::kInteger);
  // Router ID to the device ID the store assigned, for the rows created below.
  std::map<std::string, std::string> ids;
  struct Dev {
    const char* rid;
    bool collector;
    const char* mgmt;
  };
  auto l2 = *pg_->EnsureHierarchy(ctx_, HierarchyOf("level-2"));
  auto l1 = *pg_->EnsureHierarchy(ctx_, HierarchyOf("level-1:49.0001"));
  for (const Dev& d : {Dev{"203.0.113.1", false, ""}, Dev{"198.19.0.7", false, ""}, Dev{"203.0.113.9", true, ""}}) {
    store::Device dev;
    dev.RouterID = d.rid;
    dev.IsCollector = d.collector;
    ASSERT_TRUE(pg_->UpsertDevice(ctx_, dev, "isis"));
    ids[d.rid] = dev.ID;
    // Every device joins both areas, so a target made per membership instead of per device would
    // show up as a duplicate.
    for (const auto& h : {l2, l1}) {
      store::DeviceAreaMembership m{.DeviceID = dev.ID, .AreaID = h.AreaID, .Role = "internal", .Protocol = "isis",
                                    .ProcessID = "1", .ProtocolInstanceID = h.ProtocolInstanceID,
                                    .AddressFamily = ""};
      ASSERT_TRUE(pg_->UpsertDeviceAreaMembership(ctx_, m));
    }
  }
  // Present before the poll, so the later count of one also proves that this target was removed.
  store::SNMPTarget stale{.DeviceID = ids["203.0.113.9"], .Hostname = "203.0.113.9", .Port = 161, .Version = "v2c",
                          .Community = "x", .Enabled = true};
  ASSERT_TRUE(pg_->CreateSNMPTarget(ctx_, stale));

  // LSDBProbed stays false, so the recorder still has to look for the TLV table. The version
  // matches cfg_, as otherwise the state would be dropped.
  ISISCollectorState s;
  s.TopoHash = {{"level-2", 1}};
  s.SpfRunsByLevel = {{2, 5}};
  s.ConfigVersion = cfg_.ConfigVersion;
  auto cfg = cfg_;
  cfg.InitialState = EncodeISISCollectorState(s);
  // Differs from the usual 161, so the port found on the new target must have come from the
  // config.
  cfg.Port = 1161;
  auto c = Make(fx, cfg);
  c->pollOnce(ctx_);
  EXPECT_TRUE(c->lsdbMode());
  EXPECT_TRUE(c->snmpTargetsSynced());
  auto targets = pg_->ListSNMPTargets(ctx_);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);  // the collector's target removed, none for the synthetic ID
  EXPECT_EQ((*targets)[0].DeviceID, ids["203.0.113.1"]);
  EXPECT_EQ((*targets)[0].Hostname, "203.0.113.1");
  EXPECT_EQ((*targets)[0].Port, 1161);
  EXPECT_EQ((*targets)[0].Community, "public");

  // a bootstrap child makes none
  ASSERT_TRUE(pg_->DeleteSNMPTarget(ctx_, (*targets)[0].ID));
  auto child = cfg;
  child.BootstrapChild = true;
  auto b = Make(fx, child);
  b->pollOnce(ctx_);
  // The flag means the step is settled, not that targets exist: it is true here with an empty
  // table.
  EXPECT_TRUE(b->snmpTargetsSynced());
  EXPECT_TRUE(pg_->ListSNMPTargets(ctx_)->empty());
}

}  // namespace
}  // namespace lantix::isissnmp
