// The SNMP-mode collector on a real PostgreSQL store: its state across a restart and
// the healing of stored area types.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/bus/noop.h"
#include "internal/crypto/encryptor.h"
#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/fixture_test_support.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospfsnmp {
namespace {

using namespace testing;

class CollectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
    if (admin_.empty()) {
      LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL is not set (scripts/test sets it)";
    }
    std::string err;
    // The URL goes straight into the member, ahead of the assertions, so that TearDown can drop
    // the database even when a later step of SetUp fails.
    url_ = store::testing::NewMigratedDatabase(admin_, "ospfsnmp", &err);
    ASSERT_TRUE(err.empty()) << err;
    auto st = store::postgres::New(Context::Background(), url_, logging::Logger());
    ASSERT_TRUE(st) << st.error().message();
    pg_ = std::move(*st);
    auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)));
    ASSERT_TRUE(enc);
    pg_->SetEncryptor(*enc);
    store::CollectorConfig rec;
    rec.Name = "snmp-r1";
    rec.Enabled = true;
    auto home = pg_->EnsureHierarchy(Context::Background(),
                                     store::HierarchySpec{.NetworkName = "lab", .ASN = 65010, .DomainName = "core",
                                                          .DomainType = "global", .Protocol = "ospfv2",
                                                          .ProcessID = "1", .AddressFamily = "ipv4",
                                                          .AreaID = "0.0.0.1", .AreaType = "normal"});
    ASSERT_TRUE(home) << home.error().message();
    rec.AreaID = home->AreaID;
    rec.Config = JSONValue(nlohmann::json{{"discovery_mode", "snmp"}});
    auto created = pg_->CreateCollectorConfig(Context::Background(), rec);
    ASSERT_TRUE(created) << created.error().message();
    // rec has no ID before CreateCollectorConfig, so ID and version are copied after it. Saved
    // state is looked up by this ID and is accepted for this version alone.
    cfg_.ConfigID = rec.ID;
    cfg_.ConfigVersion = rec.ConfigVersion;
    cfg_.TargetIP = "198.51.100.1";
    cfg_.SNMPVersion = "v2c";
    cfg_.Network = "lab";
    cfg_.ASN = 65010;
    cfg_.Domain = "core";
    cfg_.Protocol = "ospfv2";
    cfg_.ProcessID = "1";
    cfg_.AddressFamily = "ipv4";
  }
  // gtest also runs this after a SetUp that stopped early, hence both guards. The store is closed
  // first because PostgreSQL refuses a plain drop of a database that still has connections.
  void TearDown() override {
    if (pg_) pg_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }
  // Builds the collector from cfg_ as the test has left it, so InitialState, ConfigVersion,
  // Community and Port have to be set before the call.
  std::unique_ptr<DiscoveryCollector> Make(FixtureClient& fx) {
    auto c = std::make_unique<DiscoveryCollector>(cfg_, std::make_shared<bus::Noop>(), pg_.get(),
                                                  logging::Logger(logging::Options{.level = logging::Level::kError}));
    // Each connection gets a new wrapper around the same fixture, captured by reference. The
    // fixture must outlive the collector, and a value changed in it between two polls is what the
    // next poll reads.
    c->clientFactory = [&fx](const Context&, const std::string&, const snmp::DiscoveryConfig&)
        -> Result<std::unique_ptr<snmp::client::SNMPClient>> { return std::make_unique<SharedClient>(&fx); };
    return c;
  }
  // Finds the area's ID through EnsureHierarchy and then reads the row. The type passed is
  // "normal" even for an area healed to stub; the row keeps its stored type, which the "stub"
  // expectation relies on. An area that is not stored yet is created as normal by the lookup
  // itself.
  std::string AreaType(const std::string& area) {
    auto a = pg_->EnsureHierarchy(Context::Background(),
                                  store::HierarchySpec{.NetworkName = "lab", .ASN = 65010, .DomainName = "core",
                                                       .DomainType = "global", .Protocol = "ospfv2",
                                                       .ProcessID = "1", .AddressFamily = "ipv4", .AreaID = area,
                                                       .AreaType = "normal"});
    EXPECT_TRUE(a);
    auto row = pg_->GetArea(Context::Background(), a->AreaID);
    EXPECT_TRUE(row);
    return row ? row->AreaType : "";
  }

  std::string admin_, url_;
  std::unique_ptr<store::postgres::Store> pg_;
  snmp::DiscoveryConfig cfg_;
};

FixtureClient StubRouter() {
  FixtureClient c;
  // The explicit length of 4 matters: the address contains zero bytes, and a plain C string would
  // end after the first byte.
  c.Add(std::string(kOspfRouterID), std::string("\x0a\x00\x00\x01", 4), ber::kIpAddress);
  for (const char* a : {"0.0.0.0", "0.0.0.1"}) c.Add(std::string(kOspfAreaID) + "." + a, std::string(a), ber::kIpAddress);
  c.Add(std::string(kOspfImportAsExtern) + ".0.0.0.0", int64_t{1}, ber::kInteger);
  c.Add(std::string(kOspfImportAsExtern) + ".0.0.0.1", int64_t{2}, ber::kInteger);
  c.Add(std::string(snmp::kOSPFv2SPFRunsColumn) + ".0.0.0.0", uint64_t{5}, ber::kCounter32);
  c.Add(std::string(snmp::kOSPFv2SPFRunsColumn) + ".0.0.0.1", uint64_t{7}, ber::kCounter32);
  c.Add(Lsdb("0.0.0.0", 1, "10.0.0.1", "10.0.0.1"), Bytes(V2LSA(1, 0x0a000001, 0x0a000001)));
  c.Add(Lsdb("0.0.0.1", 1, "10.0.0.1", "10.0.0.1"), Bytes(V2LSA(1, 0x0a000001, 0x0a000001)));
  return c;
}

TEST_F(CollectorStoreTest, HealsAStubStoredAsNormalAndKeepsItsStateAcrossARestart) {
  ASSERT_EQ(AreaType("0.0.0.1"), "normal");  // stored before the router said otherwise
  FixtureClient fx = StubRouter();
  auto c = Make(fx);
  c->pollOnce(Context::Background());
  ASSERT_TRUE(c->lastPollOK());
  EXPECT_EQ(AreaType("0.0.0.1"), "stub");
  EXPECT_EQ(AreaType("0.0.0.0"), "normal");

  // A hash above 2^53 goes through the jsonb column and back unchanged.
  auto saved = pg_->GetCollectorState(Context::Background(), cfg_.ConfigID);
  ASSERT_TRUE(saved && !saved->empty());
  auto state = DecodeCollectorState(*saved);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version, 2);
  EXPECT_EQ(state->SPFRuns, c->lastSpfRuns());
  EXPECT_EQ(state->TopoHash, c->topoHash());
  // A double has 53 bits of precision. Near 2^63 its neighbours lie 2048 apart, so 2^63 + 12345
  // would come back as 2^63 + 12288 if the column or the decoder went through floating point.
  state->TopoHash["0.0.0.1"] = (1ull << 63) + 12345;
  ASSERT_TRUE(pg_->SaveCollectorState(Context::Background(), cfg_.ConfigID, EncodeCollectorState(*state)));

  auto again = pg_->GetCollectorState(Context::Background(), cfg_.ConfigID);
  ASSERT_TRUE(again);
  // The constructor restores the state, so it is put into cfg_ before Make, and the maps can be
  // checked before any poll.
  cfg_.InitialState = *again;
  auto restarted = Make(fx);
  EXPECT_EQ(restarted->topoHash().at("0.0.0.1"), (1ull << 63) + 12345);
  EXPECT_EQ(restarted->lastSpfRuns(), c->lastSpfRuns());
  // Restored counters and hashes: the first poll after the restart skips the walk.
  restarted->pollOnce(Context::Background());
  EXPECT_EQ(restarted->walks(), 0);
  EXPECT_TRUE(restarted->lastPollOK());

  // The state of another configuration version restores nothing.
  cfg_.ConfigVersion += 1;
  // InitialState still holds the state saved under the previous version, so the empty maps come
  // from the version check and not from missing input.
  auto other = Make(fx);
  EXPECT_TRUE(other->topoHash().empty());
  EXPECT_TRUE(other->lastSpfRuns().empty());
  EXPECT_TRUE(other->walkTuning().Reps.empty());
}

// Targets are made for the routers of the collector's instance, except collector devices and
// devices that already have one, and they take their credentials from cfg_.
TEST_F(CollectorStoreTest, CreatesTargetsOnceForTheInstancesRouters) {
  const Context ctx = Context::Background();
  auto area = [&](const std::string& a) {
    return *pg_->EnsureHierarchy(ctx, store::HierarchySpec{.NetworkName = "lab", .ASN = 65010, .DomainName = "core",
                                                          .DomainType = "global", .Protocol = "ospfv2",
                                                          .ProcessID = "1", .AddressFamily = "ipv4", .AreaID = a,
                                                          .AreaType = "normal"});
  };
  auto a0 = area("0.0.0.0"), a1 = area("0.0.0.1");
  std::map<std::string, std::string> ids;
  struct Dev {
    const char* rid;
    bool collector;
    std::vector<store::ResolvedHierarchy> areas;
  };
  for (const Dev& d : {Dev{"10.0.0.1", false, {a0, a1}}, Dev{"10.0.0.2", false, {a0}}, Dev{"10.0.0.3", false, {a1}},
                       Dev{"10.0.0.9", true, {a0}}}) {
    store::Device dev;
    dev.RouterID = d.rid;
    dev.IsCollector = d.collector;
    ASSERT_TRUE(pg_->UpsertDevice(ctx, dev, "ospfv2"));
    ids[d.rid] = dev.ID;
    for (const auto& h : d.areas) {
      store::DeviceAreaMembership m{.DeviceID = dev.ID, .AreaID = h.AreaID, .Role = "internal", .Protocol = "ospfv2",
                                    .ProcessID = "1", .ProtocolInstanceID = h.ProtocolInstanceID,
                                    .AddressFamily = "ipv4"};
      auto st = pg_->UpsertDeviceAreaMembership(ctx, m);
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  store::SNMPTarget existing{.DeviceID = ids["10.0.0.3"], .Hostname = "198.51.100.3", .Port = 161, .Version = "v2c",
                             .Community = "other", .Enabled = true};
  ASSERT_TRUE(pg_->CreateSNMPTarget(ctx, existing));

  // Values that differ from the existing target's community and port, so a match below shows that
  // they came from the configuration.
  cfg_.Community = "public";
  cfg_.Port = 1161;
  FixtureClient fx = StubRouter();
  auto c = Make(fx);
  c->pollOnce(ctx);
  ASSERT_TRUE(c->lastPollOK());
  auto targets = pg_->ListSNMPTargets(ctx);
  ASSERT_TRUE(targets);
  std::map<std::string, store::SNMPTarget> by_device;
  for (const auto& t : *targets) by_device[t.DeviceID] = t;
  // The count is taken from the list, since the map keyed by device would hide a second target for
  // the same device.
  ASSERT_EQ(targets->size(), 3u);  // 10.0.0.1 once, 10.0.0.2, and the one that existed
  for (const char* rid : {"10.0.0.1", "10.0.0.2"}) {
    ASSERT_TRUE(by_device.contains(ids[rid])) << rid;
    const auto& t = by_device[ids[rid]];
    EXPECT_EQ(t.Hostname, rid);  // no stored management address: the router ID
    EXPECT_EQ(t.Port, 1161);
    EXPECT_EQ(t.Version, "v2c");
    EXPECT_EQ(t.Community, "public");
    EXPECT_TRUE(t.Enabled);
  }
  EXPECT_FALSE(by_device.contains(ids["10.0.0.9"]));

  // Once per collector: a device that appears later waits for the next start.
  store::Device late{.RouterID = "10.0.0.4"};
  ASSERT_TRUE(pg_->UpsertDevice(ctx, late, "ospfv2"));
  store::DeviceAreaMembership m{.DeviceID = late.ID, .AreaID = a0.AreaID, .Role = "internal", .Protocol = "ospfv2",
                                .ProcessID = "1", .ProtocolInstanceID = a0.ProtocolInstanceID, .AddressFamily = "ipv4"};
  ASSERT_TRUE(pg_->UpsertDeviceAreaMembership(ctx, m));
  // Moving the counter from 5 to 6 makes the second poll walk. Without it the poll would be
  // skipped and an unchanged target count would prove little.
  fx.Set(std::string(snmp::kOSPFv2SPFRunsColumn) + ".0.0.0.0", uint64_t{6}, ber::kCounter32);
  c->pollOnce(ctx);
  EXPECT_EQ(c->walks(), 2);
  EXPECT_EQ(pg_->ListSNMPTargets(ctx)->size(), 3u);
}

}  // namespace
}  // namespace lantix::ospfsnmp
