// The layer-2 crawler against real snmpd agents on loopback addresses of port 161
// (v2c and SNMPv3, and one address where nothing answers): devices with targets and
// memberships, the unreachable hold on the poller's clock, batch creation in one
// transaction, the per-network stale cut-off and the crawl trigger on the bus.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/crawler.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;

constexpr const char* kV2 = "127.52.0.2";
constexpr const char* kV3 = "127.52.0.3";
constexpr const char* kSilent = "127.52.0.4";

class CrawlerTest : public testing::PollerFixture {
 protected:
  void SetUp() override {
    // Binding port 161 needs root. The check comes before the base set-up, so TearDown can run
    // with no store open and has to allow for that.
    if (geteuid() != 0 || !snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "needs root and snmpd";
    }
    PollerFixture::SetUp();
    // A fatal assertion or a skip in the base set-up returns only from that function, so its
    // outcome is checked here before agents are started on a half-made fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    snmp::snmptest::SnmpdOptions a{.Address = kV2, .Port = 161, .Community = "crawl-v2"};
    a.ExtraConfig = {"sysName sw-v2.lab"};
    auto d = snmp::snmptest::StartSnmpd(a);
    ASSERT_TRUE(d) << d.error().message();
    v2_ = std::move(*d);
    // This agent's community differs from the one in the v2c profile, so it stays silent to the
    // first profile and can be reached only through the SNMPv3 fallback.
    snmp::snmptest::SnmpdOptions b{.Address = kV3, .Port = 161, .Community = "not-this-one"};
    b.Users = {{.Name = "crawler", .Auth = "SHA", .AuthPass = "auth-pass-52", .Priv = "AES", .PrivPass = "priv-pass-52"}};
    b.ExtraConfig = {"sysName sw-v3"};
    d = snmp::snmptest::StartSnmpd(b);
    ASSERT_TRUE(d) << d.error().message();
    v3_ = std::move(*d);

    // One second and no retries keep a probe of the silent address short; every crawl that probes
    // it has to sit through this time-out.
    MakeNetwork("l2_crawl_enabled = true, snmp_timeout_seconds = 1, snmp_retries = 0");
    // The seed owns the neighbour rows that Row builds. SetUp starts no agent on its address; the
    // crawl starts from its stored rows.
    seed_ = MakeTarget("198.18.60.1");
    store::SNMPCredentialProfile p2{.Name = Unique("v2"), .Version = "v2c", .Community = "crawl-v2"};
    ASSERT_TRUE(store_->CreateSNMPCredentialProfile(bg_, p2));
    store::SNMPCredentialProfile p3{.Name = Unique("v3"), .Version = "v3", .V3User = "crawler", .V3AuthProto = "SHA",
                                    .V3AuthPass = "auth-pass-52", .V3PrivProto = "AES", .V3PrivPass = "priv-pass-52"};
    ASSERT_TRUE(store_->CreateSNMPCredentialProfile(bg_, p3));
    // The order counts: the first test takes profiles_[1] to be the SNMPv3 profile.
    profiles_ = {p2.ID, p3.ID};
    // The v2c profile comes first and v3 is the fallback, so the two agents between them exercise
    // both the direct and the fallback path.
    SetNetwork(fmt::format("l2_credential_profile_id = '{}', l2_fallback_credential_profile_id = '{}'", p2.ID, p3.ID));
    Options o;
    // The poller reads time from the fixture's clock, which lets a test pass the 24-hour hold by
    // advancing the clock instead of waiting.
    o.clock = clock_;
    o.executor = NewInlineExecutor();
    poller_ = std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
  }
  void TearDown() override {
    // The store is null when SetUp gave up early. The crawler makes the devices itself and the
    // test never learns their ids, so they are deleted by address, and before
    // PollerFixture::TearDown runs.
    if (store_) {
      for (const char* ip : {kV2, kV3, kSilent})
        (void)store_->Exec(bg_, "DELETE FROM device WHERE router_id = $1::inet", Args(std::string(ip)));
      for (const auto& p : profiles_)
        (void)store_->Exec(bg_, "DELETE FROM snmp_credential_profile WHERE id = $1::uuid", Args(p));
    }
    PollerFixture::TearDown();
  }
  // Builds one LLDP neighbour of the seed in the fixture's network. With the default caps of 4 the
  // crawl is expected to store the device type "switch".
  store::L2Neighbor Row(const std::string& port, const std::string& chassis, const std::string& ip,
                        const std::string& name, int64_t caps = 4) {
    store::L2Neighbor n;
    n.LocalDeviceID = seed_.DeviceID;
    n.LocalPortName = port;
    n.RemoteChassisID = chassis;
    n.RemotePortID = "Gi0/1";
    n.RemoteSysName = name;
    n.RemoteMgmtIP = ip;
    n.RemoteCapabilities = caps;
    n.Protocol = "lldp";
    n.NetworkID = net_;
    return n;
  }
  void SeedRows() {
    ASSERT_TRUE(store_->UpsertL2Neighbors(bg_, {Row("eth1", "02:52:00:00:00:02", kV2, "sw-v2"),
                                               Row("eth2", "02:52:00:00:00:03", kV3, "sw-v3"),
                                               Row("eth3", "02:52:00:00:00:04", kSilent, "silent")}));
  }
  // The column text is pasted into the SQL and only the address is bound, so pass literals. The
  // parentheses let an expression such as count(*) be cast as well as a plain column.
  std::string DeviceCol(const std::string& col, const std::string& ip) {
    return Col("SELECT (" + col + ")::text FROM device WHERE router_id = $1::inet", ip);
  }
  // The text goes straight after "t.", so unlike DeviceCol this takes a plain column name and no
  // expression.
  std::string TargetCol(const std::string& col, const std::string& ip) {
    return Col("SELECT t." + col + "::text FROM snmp_target t JOIN device d ON d.id = t.device_id "
               "WHERE d.router_id = $1::inet", ip);
  }
  // Counting this log line is how the tests see whether the silent address was probed again.
  size_t ProbesFailed() { return logw_->Matching({"L2 probe failed, recorded as unreachable"}).size(); }

  std::unique_ptr<snmp::snmptest::Snmpd> v2_, v3_;
  store::SNMPTarget seed_;
  std::vector<std::string> profiles_;
};

TEST_F(CrawlerTest, AnsweringNeighboursBecomeDevicesAndTheSilentOneWaits24Hours) {
  SeedRows();
  poller_->l2Crawler().CrawlOnce(bg_);
  for (const char* ip : {kV2, kV3}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(DeviceCol("crawl_depth", ip), "1") << logw_->All();
    EXPECT_EQ(DeviceCol("device_type", ip), "switch");
    // Only the prefix is compared, because net-snmp ends its sysObjectID with a number that
    // depends on the operating system.
    EXPECT_TRUE(DeviceCol("sys_object_id", ip).starts_with(".1.3.6.1.4.1.8072.")) << DeviceCol("sys_object_id", ip);
    EXPECT_EQ(Col("SELECT count(*)::text FROM device_network_membership m JOIN device d ON d.id = m.device_id "
                  "WHERE d.router_id = $1::inet AND m.network_id = '" + net_ + "'", ip), "1");
    // The target is named by the management address it was reached on, not by the sysName.
    EXPECT_EQ(TargetCol("hostname", ip), ip);
    EXPECT_EQ(TargetCol("enabled", ip), "true");
  }
  // The neighbour row says "sw-v2" while the agent says "sw-v2.lab": the agent's own sysName must
  // win, and it is kept whole.
  EXPECT_EQ(DeviceCol("hostname", kV2), "sw-v2.lab");
  EXPECT_EQ(DeviceCol("chassis_id", kV2), "02:52:00:00:00:02");
  EXPECT_EQ(TargetCol("version", kV2), "v2c");
  EXPECT_EQ(TargetCol("version", kV3), "v3");
  EXPECT_EQ(TargetCol("credential_profile_id", kV3), profiles_[1]);
  // count(*) yields "0" when no row matches, so this tells an absent device from an empty column.
  EXPECT_EQ(DeviceCol("count(*)", kSilent), "0") << "the silent neighbour is no device";
  EXPECT_EQ(Col("SELECT (NOT reachable AND crawl_depth = 2)::text FROM l2_discovered_neighbor "
                "WHERE chassis_id = '02:52:00:00:00:04' AND network_id = $1::uuid", net_), "true");
  // The rows now point at the new devices.
  EXPECT_EQ(Col("SELECT count(*)::text FROM l2_neighbor WHERE network_id = $1::uuid AND remote_device_id IS NOT NULL",
                net_), "2");
  // One failure, not two: the v3 agent ignored the first profile but answered the second, and that
  // must not count as a failed probe.
  EXPECT_EQ(ProbesFailed(), 1u);

  poller_->l2Crawler().CrawlOnce(bg_);
  EXPECT_EQ(ProbesFailed(), 1u) << "not probed again within 24 hours";
  // 25 hours puts the clock one hour past the hold, so the next crawl must try the silent address
  // again.
  clock_->Advance(25h);
  poller_->l2Crawler().CrawlOnce(bg_);
  EXPECT_EQ(ProbesFailed(), 2u) << "probed again after 24 hours";
}

TEST_F(CrawlerTest, AFailedBatchLeavesNoDeviceAndTheNextCrawlCreatesBoth) {
  SeedRows();
  // The second target of the batch cannot be created.
  ASSERT_TRUE(store_->Exec(bg_,
                           "CREATE OR REPLACE FUNCTION lantix_test_refuse_target() RETURNS trigger AS $$ BEGIN "
                           "IF NEW.hostname = '127.52.0.3' THEN RAISE EXCEPTION 'refused by test'; END IF; "
                           "RETURN NEW; END $$ LANGUAGE plpgsql"));
  // The trigger refuses just the SNMPv3 neighbour's target. The v2c neighbour is valid by itself,
  // so its absence after the crawl shows that the whole batch was rolled back.
  ASSERT_TRUE(store_->Exec(bg_, "CREATE TRIGGER lantix_test_refuse BEFORE INSERT ON snmp_target FOR EACH ROW "
                                "EXECUTE FUNCTION lantix_test_refuse_target()"));
  poller_->l2Crawler().CrawlOnce(bg_);
  (void)store_->Exec(bg_, "DROP TRIGGER lantix_test_refuse ON snmp_target");
  EXPECT_EQ(logw_->Matching({"failed to create L2 device batch"}).size(), 1u) << logw_->All();
  EXPECT_EQ(DeviceCol("count(*)", kV2), "0");
  EXPECT_EQ(DeviceCol("count(*)", kV3), "0");

  // The clock has not moved since the failed batch, so this also shows that a database failure
  // does not put neighbours that answered on the 24-hour hold.
  poller_->l2Crawler().CrawlOnce(bg_);
  EXPECT_EQ(TargetCol("version", kV2), "v2c");
  EXPECT_EQ(TargetCol("version", kV3), "v3");
}

TEST_F(CrawlerTest, EachNetworkSweepsWithItsOwnStaleHours) {
  // A second network whose rows live one hour.
  store::Network other{.Name = Unique("net1h")};
  ASSERT_TRUE(store_->CreateNetwork(bg_, other));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE network SET l2_stale_hours = 1 WHERE id = $1::uuid", Args(other.ID)));
  // Crawling is off for this network, yet its 72 hours must still govern its rows. Both rows hang
  // off the same seed device and differ in their network.
  SetNetwork("l2_crawl_enabled = false, l2_stale_hours = 72");
  auto keep = Row("eth7", "02:52:00:00:00:70", "", "keep");
  auto gone = Row("eth8", "02:52:00:00:00:80", "", "gone");
  gone.NetworkID = other.ID;
  ASSERT_TRUE(store_->UpsertL2Neighbors(bg_, {keep, gone}));
  // Two hours old is past the other network's one hour and well within 72, so a single cut-off
  // shared by both networks would keep both rows or delete both.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE l2_neighbor SET last_seen = NOW() - interval '2 hours' "
                                "WHERE local_device_id = $1::uuid", Args(seed_.DeviceID)));
  poller_->l2Crawler().CrawlOnce(bg_);
  auto rows = store_->ListL2NeighborsByDevice(bg_, seed_.DeviceID);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].RemoteSysName, "keep");
  (void)store_->Exec(bg_, "DELETE FROM network WHERE id = $1::uuid", Args(other.ID));
}

TEST_F(CrawlerTest, TriggerPayloadsQueueCrawls) {
  auto& cr = poller_->l2Crawler();
  // Empty text, a missing id, an empty id and malformed JSON all count as a request for a full
  // crawl. No crawl task runs in this test, so nothing drains the queues and their sizes are
  // exact.
  for (const char* p : {"", "{}", "{\"network_id\":\"\"}", "not json"}) poller_->handleCrawlTrigger(p);
  EXPECT_EQ(cr.trigger.Size(), 1u) << "full-crawl requests fold into one";
  for (int i = 0; i < 5; ++i) poller_->handleCrawlTrigger("{\"network_id\":\"" + net_ + "\"}");
  EXPECT_EQ(cr.manual.Size(), 4u) << "a fifth manual request is dropped";
}

}  // namespace
}  // namespace lantix::snmppoller

namespace lantix::snmppoller {
namespace {

// The crawl task: a trigger during a crawl gives one more; requests run one at a time.
TEST_F(CrawlerTest, CrawlTaskRunsTriggeredCrawlsOneAtATime) {
  SeedRows();
  auto [ctx, cancel] = Context::WithCancel(bg_);
  std::thread task([&, c = ctx] { poller_->l2CrawlLoop(c); });
  auto done = [&] { return logw_->Matching({"L2 crawl cycle complete"}).size(); };
  poller_->handleCrawlTrigger("{}");
  // Once the task has taken it, and while its crawl probes (the silent address takes
  // its time-out), three more.
  for (int i = 0; i < 100 && poller_->l2Crawler().trigger.Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  // The crawl in progress has already left the queue, so the first of these three takes the single
  // free place and the other two fold into it.
  for (int i = 0; i < 3; ++i) poller_->handleCrawlTrigger("");
  for (int i = 0; i < 300 && done() < 2; ++i) std::this_thread::sleep_for(50ms);
  // The loop above stops at the second completed crawl; this pause gives an unwanted third one
  // time to reach the log before the count is checked.
  std::this_thread::sleep_for(500ms);
  // The task runs until its context is cancelled, so the cancel must come before the join.
  cancel();
  task.join();
  EXPECT_EQ(done(), 2u) << "three triggers during a crawl give one more";
  EXPECT_EQ(TargetCol("version", kV2), "v2c");
}

}  // namespace
}  // namespace lantix::snmppoller
