// The SNMP-mode collector over a fixture agent, publishing on a real nats-server.
#include "internal/ospfsnmp/collector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/bus/json.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/subjects.h"
#include "internal/ospfsnmp/fixture_test_support.h"
#include "internal/snmp/metrics.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospfsnmp {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kSPF = std::string(snmp::kOSPFv2SPFRunsColumn);

// r 10.0.0.1, ABR of 0.0.0.0 (with 10.0.0.2) and 0.0.0.1, SPF counters 5 and 7.
FixtureClient Router() {
  FixtureClient c;
  c.Add(std::string(kOspfRouterID), std::string("\x0a\x00\x00\x01", 4), ber::kIpAddress);
  c.Add(std::string(kOspfAreaBdrRtrStatus), int64_t{1}, ber::kInteger);
  for (const char* a : {"0.0.0.0", "0.0.0.1"}) c.Add(std::string(kOspfAreaID) + "." + a, std::string(a), ber::kIpAddress);
  c.Add(kSPF + ".0.0.0.0", uint64_t{5}, ber::kCounter32);
  c.Add(kSPF + ".0.0.0.1", uint64_t{7}, ber::kCounter32);
  c.Add(Lsdb("0.0.0.0", 1, "10.0.0.1", "10.0.0.1"), Bytes(V2LSA(1, 0x0a000001, 0x0a000001)));
  c.Add(Lsdb("0.0.0.0", 1, "10.0.0.2", "10.0.0.2"), Bytes(V2LSA(1, 0x0a000002, 0x0a000002)));
  c.Add(Lsdb("0.0.0.1", 1, "10.0.0.1", "10.0.0.1"), Bytes(V2LSA(1, 0x0a000001, 0x0a000001)));
  return c;
}

// The real bus, failing the next `fail` publications on one subject.
class FlakyBus final : public bus::MessageBus {
 public:
  explicit FlakyBus(std::unique_ptr<bus::MessageBus> b) : b_(std::move(b)) {}
  // A refused publication returns an error, so the collector can tell that it did not go out.
  // Other subjects pass through without using up the count.
  Status Publish(std::string_view subject, std::string_view data) override {
    if (subject == fail_subject && fail > 0) {
      --fail;
      return Fail(Code::kUnavailable, "nats: connection closed");
    }
    return b_->Publish(subject, data);
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view s, bus::Handler h) override {
    return b_->Subscribe(s, std::move(h));
  }
  void Close() override { b_->Close(); }
  std::string fail_subject;
  int fail = 0;

 private:
  std::unique_ptr<bus::MessageBus> b_;
};

// The subscription handler fills this while the test reads it, so each access holds mu. snapshots
// and events grow together: entry i of one describes entry i of the other.
struct Seen {
  std::mutex mu;
  std::vector<std::string> snapshots;  // area IDs in arrival order
  std::vector<std::vector<std::string>> heartbeats;
  std::vector<bus::TopologySnapshotEvent> events;
  // Takes mu itself. A test already holding it must not call this or Heartbeats, because
  // std::mutex is not recursive.
  size_t Snapshots() {
    std::lock_guard l(mu);
    return snapshots.size();
  }
  size_t Heartbeats() {
    std::lock_guard l(mu);
    return heartbeats.size();
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    std::string url = testutil::NatsURL(&why);
    if (url.empty()) {
      LANTIX_MISSING_PEER() << why;
    }
    auto b = bus::nats::Connect(Context::Background(), url, "");
    ASSERT_TRUE(b) << b.error().message();
    bus_ = std::make_shared<FlakyBus>(std::move(*b));
    cfg_.TargetIP = "198.51.100.1";
    cfg_.SNMPVersion = "v2c";
    cfg_.Community = "public";
    // Process ID and test name make the network unique per run. The handler filters on it, which
    // keeps out messages of other tests that use the same server at the same time.
    cfg_.Network = "net-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cfg_.ASN = 64512;
    cfg_.Domain = "d";
    cfg_.Protocol = "ospfv2";
    cfg_.ProcessID = "1";
    cfg_.AddressFamily = "ipv4";
    cfg_.CollectorID = "c1";
    // ">" is the NATS wildcard for all subjects. The subscription is made before any poll because
    // core NATS does not keep messages for later subscribers.
    auto sub = bus_->Subscribe(">", [this](const std::string& subject, std::string_view data) {
      std::lock_guard l(seen_.mu);
      if (subject == bus::kHeartbeatSubject) {
        auto hb = bus::DecodeJSON<bus::AreaHeartbeatEvent>(data);
        if (hb && hb->Network == cfg_.Network) seen_.heartbeats.push_back(hb->Areas.value_or(std::vector<std::string>{}));
        return;
      }
      auto ev = bus::DecodeJSON<bus::TopologySnapshotEvent>(data);
      if (ev && ev->Network == cfg_.Network) {
        seen_.snapshots.push_back(ev->AreaID);
        seen_.events.push_back(*ev);
      }
    });
    ASSERT_TRUE(sub);
    sub_ = std::move(*sub);
  }
  void TearDown() override {
    // The handler captures this and writes to seen_, so the subscription ends before the bus is
    // closed and before the members are destroyed.
    sub_.reset();
    if (bus_) bus_->Close();
  }

  std::unique_ptr<DiscoveryCollector> Make(FixtureClient& fx) {
    // There is no store here, so these tests look at the state held in memory. The shared fake
    // clock lets a test reach the hourly republication without waiting.
    auto c = std::make_unique<DiscoveryCollector>(cfg_, bus_, nullptr,
                                                  logging::Logger(logging::Options{.level = logging::Level::kError}),
                                                  clock_);
    c->clientFactory = [&fx](const Context&, const std::string&, const snmp::DiscoveryConfig&)
        -> Result<std::unique_ptr<snmp::client::SNMPClient>> { return std::make_unique<SharedClient>(&fx); };
    return c;
  }
  // Waits until `n` snapshots arrived, then a little longer for any extra one.
  size_t SnapshotsSettled(size_t n) {
    // The count covers the whole test, not the time since the last call: after 2 and then 1 more
    // snapshot the caller asks for 3. The extra 200 ms gives an unwanted message time to show up.
    e2e_wait([&] { return seen_.Snapshots() >= n; });
    std::this_thread::sleep_for(200ms);
    return seen_.Snapshots();
  }
  static void e2e_wait(const std::function<bool()>& f) {
    // Gives up after 100 rounds of 20 ms, about 2 seconds, without reporting it. The caller has to
    // check the condition afterwards.
    for (int i = 0; i < 100 && !f(); ++i) std::this_thread::sleep_for(20ms);
  }
  std::string Subject(const std::string& area) {
    return bus::TopologySubject(cfg_.Network, cfg_.ASN, cfg_.Domain, cfg_.Protocol, cfg_.ProcessID,
                                cfg_.AddressFamily, area);
  }

  snmp::DiscoveryConfig cfg_;
  std::shared_ptr<FlakyBus> bus_;
  std::unique_ptr<bus::Subscription> sub_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time{} + 1000h);
  Seen seen_;
};

// Walks through the three outcomes of a poll in turn: counters equal, so no walk; counters moved,
// so a walk that publishes just the areas whose hash differs; an hour gone by, so a walk that
// publishes everything.
TEST_F(CollectorTest, UnchangedCountersSkipTheWalkAndMovedHashesPublish) {
  FixtureClient fx = Router();
  auto c = Make(fx);
  c->pollOnce(Context::Background());
  EXPECT_EQ(SnapshotsSettled(2), 2u);
  EXPECT_TRUE(c->lastPollOK());
  EXPECT_EQ(c->lastSpfRuns(), (std::map<std::string, int64_t>{{"0.0.0.0", 5}, {"0.0.0.1", 7}}));
  {
    std::lock_guard l(seen_.mu);
    for (const auto& ev : seen_.events) {
      // A complete walk says false explicitly; leaving the field out would not satisfy this.
      ASSERT_TRUE(ev.LSDBTruncated.has_value());
      EXPECT_FALSE(*ev.LSDBTruncated);
      for (const auto& d : *ev.Devices) {
        if (d.RouterID == "10.0.0.1") {
          EXPECT_EQ(d.ManagementIP, "198.51.100.1");
        }
      }
    }
  }

  // Counters unchanged: no LSDB walk, a heartbeat of both areas.
  const int lsdb_walks = fx.WalksOf(std::string(kOspfLsdbAdvertisement));
  c->pollOnce(Context::Background());
  EXPECT_EQ(fx.WalksOf(std::string(kOspfLsdbAdvertisement)), lsdb_walks);
  EXPECT_EQ(c->walks(), 1);
  e2e_wait([&] { return seen_.Heartbeats() >= 1; });
  {
    std::lock_guard l(seen_.mu);
    ASSERT_EQ(seen_.heartbeats.size(), 1u);
    EXPECT_EQ(seen_.heartbeats[0], (std::vector<std::string>{"0.0.0.0", "0.0.0.1"}));
  }

  // Both counters move (an ABR runs SPF for every area) but only area 0 changed.
  fx.Set(Lsdb("0.0.0.0", 1, "10.0.0.2", "10.0.0.2"), Bytes(V2LSA(1, 0x0a000002, 0x0a000002, 0x80000002)));
  fx.Add(Lsdb("0.0.0.0", 1, "10.0.0.3", "10.0.0.3"), Bytes(V2LSA(1, 0x0a000003, 0x0a000003)));
  fx.Set(kSPF + ".0.0.0.0", uint64_t{6}, ber::kCounter32);
  fx.Set(kSPF + ".0.0.0.1", uint64_t{8}, ber::kCounter32);
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->walks(), 2);
  EXPECT_EQ(SnapshotsSettled(3), 3u);
  {
    std::lock_guard l(seen_.mu);
    EXPECT_EQ(seen_.snapshots.back(), "0.0.0.0");
  }

  // An hour after the last forced poll everything is republished, counters unchanged.
  clock_->Advance(3600s);
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->walks(), 3);
  EXPECT_EQ(SnapshotsSettled(5), 5u);
  // ... and the hourly clock restarted: the next poll skips again.
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->walks(), 3);
}

// A walk that fails after the counters moved, or a snapshot that fails to go out, must
// not leave the area stale until the hourly republication.
TEST_F(CollectorTest, FailedWalksAndPublicationsAreRetriedAtTheNextPoll) {
  FixtureClient fx = Router();
  auto c = Make(fx);
  c->pollOnce(Context::Background());
  ASSERT_EQ(SnapshotsSettled(2), 2u);

  fx.Add(Lsdb("0.0.0.0", 1, "10.0.0.3", "10.0.0.3"), Bytes(V2LSA(1, 0x0a000003, 0x0a000003)));
  fx.Set(kSPF + ".0.0.0.0", uint64_t{6}, ber::kCounter32);
  // The counter walk answers, the discovery's scalar GET does not.
  fx.fail_get = true;
  c->pollOnce(Context::Background());
  EXPECT_FALSE(c->lastPollOK());
  // walks() counts attempts, so the failed one is included.
  EXPECT_EQ(c->walks(), 2);
  // Keeping 5 while the router reports 6 is what makes the next poll walk again.
  EXPECT_EQ(c->lastSpfRuns().at("0.0.0.0"), 5);  // not taken over
  fx.fail_get = false;

  // Next poll: the counter still differs from the stored one, so it walks; the
  // publication of area 0 fails this time.
  bus_->fail_subject = Subject("0.0.0.0");
  // One refusal is enough: area 0 fails in the coming poll and goes out in the one after it.
  bus_->fail = 1;
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->walks(), 3);
  // The entry is removed rather than left at 5. An area without a stored counter has nothing to
  // compare equal with, so the next poll walks.
  EXPECT_FALSE(c->lastSpfRuns().contains("0.0.0.0"));
  EXPECT_EQ(c->lastSpfRuns().at("0.0.0.1"), 7);
  EXPECT_EQ(SnapshotsSettled(2), 2u);

  // And again: now it goes out, and the area's counter and hash are stored.
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->walks(), 4);
  EXPECT_EQ(SnapshotsSettled(3), 3u);
  EXPECT_EQ(c->lastSpfRuns().at("0.0.0.0"), 6);
  c->pollOnce(Context::Background());
  // Stored and reported counters agree again at 6 and 7, so the retries end here.
  EXPECT_EQ(c->walks(), 4);
}

TEST_F(CollectorTest, TruncatedWalksFlagTheSnapshotAndCountIt) {
  // The metric is reached through a global pointer that outlives this test, so the registry is
  // static. The check below keeps a repeated run in the same process from registering it twice.
  static metrics::Registry reg;
  if (!snmp::LSDBWalkTruncated) {
    ASSERT_TRUE(snmp::RegisterDiscoveryMetrics(reg));
  }
  auto& counter = snmp::LSDBWalkTruncated->WithLabelValues("198.51.100.1", "0.0.0.0", "ospfv2");
  // The counter belongs to the whole process, so the test compares the difference and not the
  // absolute value.
  const double before = counter.Value();
  FixtureClient fx = Router();
  fx.fail_root = std::string(kOspfLsdbAdvertisement);
  fx.fail_after = 2;  // area 0's two LSAs arrive, area 1's does not
  auto c = Make(fx);
  c->pollOnce(Context::Background());
  // One snapshot, for area 0. Area 1 had no LSA read, and publishing it would replace its topology
  // with an empty one.
  ASSERT_EQ(SnapshotsSettled(1), 1u);
  // Taken after SnapshotsSettled, which locks the same mutex.
  std::lock_guard l(seen_.mu);
  EXPECT_EQ(seen_.events[0].AreaID, "0.0.0.0");
  EXPECT_EQ(seen_.events[0].LSDBTruncated, std::optional<bool>(true));
  EXPECT_EQ(seen_.events[0].LSDBLSACount, 2);
  EXPECT_EQ(counter.Value(), before + 1);
}

TEST_F(CollectorTest, HeartbeatsOnlyAfterASuccessfulPoll) {
  FixtureClient fx = Router();
  fx.fail_get = true;
  auto c = Make(fx);
  c->pollOnce(Context::Background());
  EXPECT_FALSE(c->lastPollOK());
  EXPECT_TRUE(c->topoHash().empty());
  c->publishHeartbeat();  // nothing known: nothing sent
  // That nothing was sent can be seen only by waiting for a while.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen_.Heartbeats(), 0u);
}

TEST(CollectorState, RoundTripAndRestore) {
  CollectorState s;
  s.Version = 2;
  s.ConfigVersion = 4;
  s.SPFRuns = {{"0.0.0.0", 5}};
  // The first hash is 2^64 - 59, beyond the signed 64-bit range; the second, 2^53 + 1, is the
  // first integer a double cannot hold.
  s.TopoHash = {{"0.0.0.0", 18446744073709551557ull}, {"0.0.0.1", (1ull << 53) + 1}};
  s.WalkReps = {{"__v2_area_all__", 12}};
  std::string text = EncodeCollectorState(s);
  EXPECT_NE(text.find("18446744073709551557"), std::string::npos);
  auto back = DecodeCollectorState(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TopoHash, s.TopoHash);
  EXPECT_EQ(EncodeCollectorState(CollectorState{}), "{}");
  // State of the wrong shape is refused, whether the top level is no object or a hash has a
  // fraction, while the lsa_cksum_sums key does no harm.
  EXPECT_FALSE(DecodeCollectorState("[1]"));
  EXPECT_FALSE(DecodeCollectorState(R"({"topo_hash":{"0.0.0.0":1.5}})"));
  EXPECT_TRUE(DecodeCollectorState(R"({"lsa_cksum_sums":{"0.0.0.0":3}})"));

  struct Case {
    int64_t config_version;
    int state_version;
    bool spf, hashes, reps;
  };
  // The state was saved under config version 4. The first row matches in full, the second asks for
  // version 5 and gets nothing, and the third has state version 1, which costs it the SPF counters
  // but keeps hashes and walk tuning.
  for (const auto& k : std::vector<Case>{{4, 2, true, true, true}, {5, 2, false, false, false}, {4, 1, false, true, true}}) {
    snmp::DiscoveryConfig cfg;
    cfg.ConfigVersion = k.config_version;
    CollectorState st = s;
    st.Version = k.state_version;
    cfg.InitialState = EncodeCollectorState(st);
    // Restoring happens in the constructor, so neither a bus nor a store is needed.
    DiscoveryCollector c(cfg, nullptr, nullptr, logging::Logger(logging::Options{.level = logging::Level::kError}));
    EXPECT_EQ(!c.lastSpfRuns().empty(), k.spf) << k.config_version << "/" << k.state_version;
    EXPECT_EQ(!c.topoHash().empty(), k.hashes);
    EXPECT_EQ(!c.walkTuning().Reps.empty(), k.reps);
    if (k.hashes) {
      EXPECT_EQ(c.topoHash().at("0.0.0.0"), 18446744073709551557ull);
    }
  }
}

}  // namespace
}  // namespace lantix::ospfsnmp
