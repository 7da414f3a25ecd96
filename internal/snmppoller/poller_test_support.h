// Shared by the poller's tests: a store on a migrated database, a network chain with
// devices and targets written through the store, a bus that keeps what is published,
// and SNMP sessions whose answers the test sets per host.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/crypto/encryptor.h"
#include "internal/snmp/session.h"
#include "internal/snmppoller/poller.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmppoller::testing {

using store::postgres::Args;

// Stands in for the message bus: each accepted publication is kept with its subject, so a test can
// read back what the poller sent. The mutex guards the list, while `fail` is atomic and can be
// flipped without it.
class RecordingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    if (fail) return Fail(Code::kUnavailable, "bus down");
    std::lock_guard l(mu_);
    // With exceptions switched off, malformed JSON becomes a discarded value instead of throwing,
    // and it is still recorded, so it counts in what On() returns.
    got_.emplace_back(std::string(subject), nlohmann::json::parse(data, nullptr, false));
    return Ok();
  }
  // Refuses each subscription, which is why the tests hand events straight to handleBoostEvent and
  // handleDiscoverEvent.
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kUnavailable, "not supported");
  }
  void Close() override {}
  std::atomic<bool> fail{false};  // every publication refused while set
  // Copies out the payloads of one exact subject in publication order; nothing is cleared, so a
  // later call also returns the earlier events.
  std::vector<nlohmann::json> On(const std::string& subject) {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [s, j] : got_)
      if (s == subject) out.push_back(j);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> got_;
};

// How a fake agent answers: the community (or v3 user) it accepts; no answer at all
// when `down`.
struct FakeAgent {
  std::string accept = "public";
  bool down = false;
};

// Holds the agents and request counts per host name. Its sessions look both up at each request, so
// a Set() in the middle of a test applies from the next Get.
class FakeAgents {
 public:
  void Set(const std::string& host, FakeAgent a) {
    std::lock_guard l(mu_);
    agents_[host] = a;
  }
  // Counts Gets, answered or not, but no bulk walks. A host that was never asked reads as 0.
  int Requests(const std::string& host) {
    std::lock_guard l(mu_);
    return requests_[host];
  }
  // The factory captures `this`, so this object must outlive every poller built with it.
  SessionFactory Factory() {
    return [this](const store::SNMPTarget& t, const store::Network* n) -> Result<std::unique_ptr<PollSession>> {
      // The real settings first: the same refusals (version, protocol names) as the client.
      auto s = snmp::SNMPClientSettings(t, n);
      // A refusal ends here, before a session exists, so the request count stays untouched:
      // version "v1" fails the poll with Requests() still 0.
      if (!s) return std::unexpected(s.error());
      return std::make_unique<Session>(this, t);
    };
  }

 private:
  // One object serves as both the session and its client. It keeps its own copy of the target, so
  // host and credentials stay fixed for the life of the session.
  class Session final : public PollSession, public snmp::client::SNMPClient {
   public:
    Session(FakeAgents* a, store::SNMPTarget t) : a_(a), t_(std::move(t)) {}
    Status Connect(const Context&) override { return Ok(); }
    snmp::client::SNMPClient& Client() override { return *this; }
    Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>& oids) override {
      std::lock_guard l(a_->mu_);
      // Counted before the answer is decided, so a timed-out request counts too: six polls of a
      // silent device read as 6.
      a_->requests_[t_.Hostname]++;
      auto it = a_->agents_.find(t_.Hostname);
      const std::string cred = t_.Version == "v3" && t_.V3Config ? t_.V3Config->User : t_.Community;
      // A device that is down and an agent that drops unknown credentials are both
      // silent: the client's time-out, as the real client reports it.
      if (it == a_->agents_.end() || it->second.down || it->second.accept != cred)
        return Fail(Code::kDeadlineExceeded, "timeout");
      snmp::client::Packet p;
      // Only the first OID is answered, however many were asked for; an empty list would make at()
      // throw.
      p.Variables.push_back({oids.at(0), snmp::client::ber::kOctetString, std::string("r-") + t_.Hostname});
      return p;
    }
    // Walks time out even on a healthy agent and leave the request count alone.
    Status BulkWalk(const Context&, const std::string&, const snmp::client::WalkFunc&) override {
      return Fail(Code::kDeadlineExceeded, "timeout");
    }

   private:
    FakeAgents* a_;
    store::SNMPTarget t_;
  };
  std::mutex mu_;
  std::map<std::string, FakeAgent> agents_;
  std::map<std::string, int> requests_;
};

class PollerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    // Static, so the migrated database is created once per process and shared by its tests. Rows
    // of earlier tests can still be there, hence the unique names and the deletes in TearDown.
    static std::string url = [&] {
      std::string err;
      std::string u = store::testing::NewMigratedDatabase(admin, "snmppoller", &err);
      if (!err.empty()) ADD_FAILURE() << err;
      return u;
    }();
    ASSERT_FALSE(url.empty());
    logw_ = std::make_shared<store::postgres::testing::CaptureWriter>();
    log_ = store::postgres::testing::CaptureLogger(logw_);
    log_.SetLevel(logging::Level::kDebug);
    store_ = store::postgres::testing::OpenStore(url);
    ASSERT_NE(store_, nullptr);
    auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x42)));
    ASSERT_TRUE(enc);
    store_->SetEncryptor(*enc);
    clock_ = std::make_shared<FakeClock>(Now());
  }
  // googletest runs this even when SetUp failed or skipped, so the store may be null. The poller
  // goes first because it works on the store that is closed below.
  void TearDown() override {
    poller_.reset();
    if (store_) {
      if (!net_.empty()) (void)store_->Exec(bg_, "DELETE FROM network WHERE id = $1::uuid", Args(net_));
      for (const auto& d : devices_) (void)store_->Exec(bg_, "DELETE FROM device WHERE id = $1::uuid", Args(d));
      store_->Close();
    }
  }

  // Clock, executor, sessions and jitter are overwritten whatever the caller passed; other options
  // are kept. Zero jitter makes poll times exact: ten targets on a 300 s interval start at 0, 30,
  // 60 s and so on.
  std::unique_ptr<Poller> NewPoller(Options o = {}) {
    o.clock = clock_;
    o.executor = NewInlineExecutor();
    o.sessions = agents_.Factory();
    o.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    return std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
  }

  // The process id separates concurrent runs and the counter separates calls: Unique("net") in
  // process 4711 may give "net-4711-1".
  static std::string Unique(std::string_view p) {
    static std::atomic<int> n{0};
    return std::string(p) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  // A network with one area; `settings` is an SQL SET list for the network row.
  void MakeNetwork(const std::string& settings = "") {
    // Each row needs the id of the one before it, so the order from network down to area is fixed.
    store::Network n{.Name = Unique("net")};
    ASSERT_TRUE(store_->CreateNetwork(bg_, n));
    net_ = n.ID;
    store::AutonomousSystem as{.NetworkID = n.ID, .ASN = 65000, .Name = "core"};
    ASSERT_TRUE(store_->CreateAS(bg_, as));
    store::RoutingDomain rd{.ASID = as.ID, .Name = Unique("rd"), .Type = "global"};
    ASSERT_TRUE(store_->CreateRoutingDomain(bg_, rd));
    domain_ = rd.ID;
    store::ProtocolInstance pi{.RoutingDomainID = rd.ID, .Protocol = "ospfv2", .ProcessID = "1"};
    ASSERT_TRUE(store_->CreateProtocolInstance(bg_, pi));
    store::Area a{.ProtocolInstanceID = pi.ID, .AreaID = "0.0.0.0", .AreaType = "normal"};
    ASSERT_TRUE(store_->CreateArea(bg_, a));
    area_ = a.ID;
    // The baseline is written first so that `settings` can override it: "poller_paused = true"
    // wins over the false set here.
    ASSERT_TRUE(store_->Exec(bg_,
                             "UPDATE network SET discovery_enabled = true, counters_enabled = true, "
                             "counters_interval_minutes = 5, discovery_interval_hours = 6, "
                             "l2_enrichment_interval_hours = 6, poller_paused = false WHERE id = $1::uuid",
                             Args(net_)));
    if (!settings.empty()) SetNetwork(settings);
  }
  // The text is spliced into the statement because it names columns; several assignments are
  // separated by commas.
  void SetNetwork(const std::string& settings) {
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE network SET " + settings + " WHERE id = $1::uuid", Args(net_)));
  }
  // A router of the area with a target polling `host`.
  store::SNMPTarget MakeTarget(const std::string& host, const std::string& community = "public",
                               bool member = true) {
    static std::atomic<int> n{0};
    const int k = ++n;
    const std::string rid = fmt::format("10.{}.{}.{}", 150 + getpid() % 100, k / 250, k % 250 + 1);
    std::string dev;
    // Processes whose ids agree modulo 100 share router ids. Updating on conflict, rather than
    // doing nothing, makes RETURNING yield the existing row's id.
    auto row = store_->QueryRow(bg_,
                                "INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) "
                                "ON CONFLICT (router_id) DO UPDATE SET hostname = EXCLUDED.hostname RETURNING id::text",
                                Args(rid, "r" + std::to_string(k)));
    EXPECT_TRUE(row && row->Scan(dev));
    devices_.push_back(dev);
    // The membership row refers to area_, so MakeNetwork must have run first.
    if (member) {
      EXPECT_TRUE(store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                               Args(dev, area_)));
    }
    store::SNMPTarget t{.DeviceID = dev, .Hostname = host, .Port = 161, .Version = "v2c", .Community = community,
                        .Enabled = true};
    // EXPECT rather than ASSERT, since googletest's fatal assertions need a function returning
    // void.
    EXPECT_TRUE(store_->CreateSNMPTarget(bg_, t));
    auto back = store_->GetSNMPTarget(bg_, t.ID);
    EXPECT_TRUE(back);
    return *back;
  }
  // Reads one text column, so queries cast with ::text. Errors and NULL come back in angle
  // brackets, so a failed comparison shows the cause.
  std::string Col(const std::string& sql, const std::string& id) {
    auto row = store_->QueryRow(bg_, sql, Args(id));
    if (!row) return "<" + row.error().message() + ">";
    std::optional<std::string> v;
    if (!row->Scan(v)) return "<scan>";
    return v.value_or("<null>");
  }
  size_t Polls(const std::string& target_id) {
    auto t = poller_->PollTimes();
    return t.contains(target_id) ? t[target_id].size() : 0;
  }

  Context bg_ = Context::Background();
  std::shared_ptr<store::postgres::testing::CaptureWriter> logw_;
  logging::Logger log_;
  std::unique_ptr<store::postgres::Store> store_;
  std::shared_ptr<FakeClock> clock_;
  RecordingBus bus_;
  FakeAgents agents_;
  // Declared after the clock, bus and agents it uses, so it is also destroyed before them.
  std::unique_ptr<Poller> poller_;
  std::string net_, domain_, area_;
  std::vector<std::string> devices_;
};

}  // namespace lantix::snmppoller::testing
