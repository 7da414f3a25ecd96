// The manager against a real PostgreSQL, with recorders that the test drives: what the
// store holds after each sync, which recorder runs when, and what the hooks may write.
#include "internal/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unistd.h>
#include <linux/capability.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/base64.h"
#include "internal/collector/wire/gre.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/session_lock.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::postgres::testing::CaptureLogger;
using store::postgres::testing::CaptureWriter;

// The predicate runs at least once and before the clock is read, so a condition that already holds
// passes even with a zero timeout. The deadline is checked between calls, so a slow predicate can
// overrun it. No lock is held around the call: a predicate that reads the board takes the board's
// mutex itself, which also lets the recorders go on between two looks.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What the fake recorders of one test did.
struct Board {
  // Guards the maps and config lists below, which recorder threads write while the test reads
  // them. It is not recursive: code that holds it must not call Report, Data or Starts, which lock
  // it again.
  std::mutex mu;
  std::map<std::string, int> starts;    // by collector name
  std::map<std::string, int> live;      // running now
  std::map<std::string, int> max_live;  // the most at once
  // The hooks of the latest recorder of each name, kept after it ended (a late call
  // from a cancelled recorder is what the tests make).
  std::map<std::string, std::pair<std::function<void(const std::string&)>, std::function<void()>>> hooks;
  // One entry per call of the factory, in call order, so a collector that is built again after a
  // change appears twice.
  std::vector<config::CollectorConfig> gre_configs;
  std::vector<DiscoveryConfig> snmp_configs;
  // How long a recorder keeps running after its context ended.
  std::chrono::milliseconds linger{0};
  // Run fails at once with this text when not empty.
  std::string fail_with;
  // SNMP recorders: polls at one time per target, and the most seen.
  std::map<std::string, int> polling, max_polling, polls;

  // Copies the hook under the lock and calls it outside, because the hook goes into the manager
  // and the store, and holding the mutex meanwhile would block the recorders. A name that never
  // ran gets an empty entry from operator[], which the assertion catches before an empty
  // std::function is called.
  void Report(const std::string& name, const std::string& status) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard l(mu);
      f = hooks[name].first;
    }
    ASSERT_TRUE(f) << name;
    f(status);
  }
  void Data(const std::string& name) {
    std::function<void()> f;
    {
      std::lock_guard l(mu);
      f = hooks[name].second;
    }
    ASSERT_TRUE(f) << name;
    f();
  }
};

class FakeRecorder final : public Recorder {
 public:
  // Without slots the recorder just idles until its context ends; with slots it polls in a loop.
  // The target is used as the key for counting polls, so recorders with different names but one
  // address add up in the same counter.
  FakeRecorder(Board& b, std::string name, std::shared_ptr<PollSlots> slots = nullptr, std::string target = "")
      : b_(b), name_(std::move(name)), slots_(std::move(slots)), target_(std::move(target)) {}
  // Runs on a thread of its own under the manager, in one of three ways: it fails at once, polls
  // under the slots, or waits for cancellation. All three then pass through the linger and lower
  // the live count last, so a count of zero means that the recorder has finished its work.
  Status Run(const Context& ctx) override {
    {
      std::lock_guard l(b_.mu);
      b_.starts[name_]++;
      int n = ++b_.live[name_];
      // Raised under the same lock as the live count, so even a brief overlap of two recorders of
      // one name stays visible as a 2 here after both have gone.
      b_.max_live[name_] = std::max(b_.max_live[name_], n);
      // Takes the hooks as they are when Run begins, so the manager has to set them before that. A
      // replacement overwrites the entry; until its Run begins, Report still reaches the hooks of
      // the recorder before it.
      b_.hooks[name_] = {onStatus, onDataPublished};
    }
    Status result = Ok();
    if (!b_.fail_with.empty()) {
      result = Fail(Code::kUnavailable, b_.fail_with);
    } else if (slots_) {
      while (!ctx.Done()) {
        // When no slot was granted the loop ends without Release, which would otherwise give back
        // a slot that this recorder never held.
        if (!slots_->Acquire(ctx)) break;
        {
          std::lock_guard l(b_.mu);
          int n = ++b_.polling[target_];
          b_.max_polling[target_] = std::max(b_.max_polling[target_], n);
          b_.polls[target_]++;
        }
        // Holds the slot for a while with the board unlocked, so that polls of other recorders can
        // overlap this one and show up in max_polling.
        std::this_thread::sleep_for(20ms);
        {
          // The count goes down before the slot is given back. In the other order the next holder
          // could count itself while this one still counted, and two slots would show a maximum of
          // 3.
          std::lock_guard l(b_.mu);
          --b_.polling[target_];
        }
        slots_->Release();
      }
    } else {
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    }
    // Read only now, at the end, so a test can let a recorder start normally and lengthen its
    // ending afterwards. Changing the value once a recorder sleeps here no longer affects that
    // recorder.
    std::this_thread::sleep_for(b_.linger);
    {
      std::lock_guard l(b_.mu);
      --b_.live[name_];
    }
    return result;
  }

 private:
  // Held by reference: the board has to outlive the recorder threads, also those that the manager
  // stopped waiting for.
  Board& b_;
  std::string name_;
  std::shared_ptr<PollSlots> slots_;
  std::string target_;
};

// Factories that share one board, captured by reference. They note the configuration they are
// handed before they build anything, so a test can inspect it as soon as the sync that called them
// returns.
Recorders FakeRecorders(Board& b) {
  Recorders r;
  r.gre = [&b](const config::CollectorConfig& cfg, std::shared_ptr<bus::MessageBus>,
               logging::Logger) -> Result<std::unique_ptr<Recorder>> {
    {
      std::lock_guard l(b.mu);
      b.gre_configs.push_back(cfg);
    }
    // The board is keyed by the ID inside the collector configuration, and the tests look
    // recorders up there by the name of the row, not by its database id.
    return std::unique_ptr<Recorder>(new FakeRecorder(b, cfg.Collector.ID));
  };
  // The kind is ignored, so every SNMP mode gets the same fake. The slots come from the manager;
  // passing them on is what makes the limit per address measurable.
  r.snmp = [&b](SNMPKind, const DiscoveryConfig& cfg, std::shared_ptr<PollSlots> slots,
                logging::Logger) -> Result<std::unique_ptr<Recorder>> {
    {
      std::lock_guard l(b.mu);
      b.snmp_configs.push_back(cfg);
    }
    return std::unique_ptr<Recorder>(new FakeRecorder(b, cfg.CollectorID, slots, cfg.TargetIP));
  };
  // EIGRP yields a status and no recorder object: there is nothing to run, and no entry for it
  // appears on the board.
  r.eigrp = [](const EigrpRecorderConfig&) { return Ok(); };
  return r;
}

// Keeps the subject and the moment of each publish and drops the payload. The time is taken under
// the lock, so entries stand in order of time and gaps between neighbours can be measured.
class NullBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    std::lock_guard l(mu);
    sent.emplace_back(std::string(subject), std::chrono::steady_clock::now());
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kUnavailable, "no subscriptions");
  }
  void Close() override {}
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;
};

// Links of a pretend kernel.
class FakeLinks final : public collector::wire::GRELinkOps {
 public:
  explicit FakeLinks(std::vector<std::string> names) {
    int i = 1;
    for (auto& n : names) links_.push_back({i++, n, "tun", {}, {}, true});
  }
  Result<collector::wire::GRELink> LinkByName(const std::string& name) override {
    std::lock_guard l(mu_);
    for (auto& k : links_)
      if (k.name == name) return k;
    return Fail(Code::kNotFound, "no link " + name);
  }
  // Refuses to add tunnels, so the set of links can only shrink from what the constructor was
  // given.
  Status AddGRELink(const collector::wire::GRETunnelSpec&) override { return Fail(Code::kUnavailable, "no GRE"); }
  Status AddAddress(const collector::wire::GRELink&, const collector::wire::LinkAddress&) override { return Ok(); }
  Result<std::vector<IPAddr>> ListAddresses(const collector::wire::GRELink&, int) override {
    return std::vector<IPAddr>{};
  }
  Status SetUp(const collector::wire::GRELink&) override { return Ok(); }
  // Removes by name and succeeds for a name that is not there, so a repeated delete is no error.
  Status DeleteLink(const collector::wire::GRELink& link) override {
    std::lock_guard l(mu_);
    std::erase_if(links_, [&](const auto& k) { return k.name == link.name; });
    return Ok();
  }
  // Returns a copy, so the caller can delete links while it walks the list.
  Result<std::vector<collector::wire::GRELink>> ListLinks() override {
    std::lock_guard l(mu_);
    return links_;
  }
  std::set<std::string> Names() {
    std::lock_guard l(mu_);
    std::set<std::string> out;
    for (auto& k : links_) out.insert(k.name);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<collector::wire::GRELink> links_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Gives each test a migrated database of its own, so rows, versions and statuses of one test
  // never reach another. The steps build on each other: the store needs the URL, the manager's
  // store wraps the open PostgreSQL store, and the hierarchy supplies the area id that Create puts
  // in each row.
  void SetUp() override {
    admin_ = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
    if (admin_.empty()) {
      LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL is not set (scripts/test sets it)";
    }
    std::string err;
    url_ = store::testing::NewMigratedDatabase(admin_, "manager", &err);
    ASSERT_TRUE(err.empty()) << err;
    auto st = store::postgres::New(Context::Background(), url_, logging::Logger());
    ASSERT_TRUE(st) << st.error().message();
    pg_ = std::move(*st);
    auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)));
    ASSERT_TRUE(enc);
    pg_->SetEncryptor(*enc);
    mstore_ = NewPostgresStore(*pg_);
    store::HierarchySpec hier;
    hier.NetworkName = "lab";
    hier.ASN = 65010;
    hier.DomainName = "core";
    hier.DomainType = "global";
    hier.Protocol = "ospfv2";
    hier.ProcessID = "1";
    hier.AddressFamily = "ipv4";
    hier.AreaID = "0.0.0.0";
    hier.AreaType = "normal";
    auto h = pg_->EnsureHierarchy(Context::Background(), hier);
    ASSERT_TRUE(h) << h.error().message();
    area_ = h->AreaID;
    log_ = std::make_shared<CaptureWriter>();
    links_ = std::make_shared<FakeLinks>(std::vector<std::string>{});
    bus_ = std::make_shared<NullBus>();
  }
  // Also runs when SetUp gave up early, hence the checks for a missing store and an empty URL. The
  // manager goes first because it uses the stores; the store is closed before the drop because
  // PostgreSQL refuses to drop a database that still has sessions.
  void TearDown() override {
    m_.reset();
    if (pg_) pg_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }

  // Takes links_ and clock_ as they are at the call, so a test that wants other links has to
  // replace links_ before it calls this.
  Options Opts() {
    Options o;
    o.recorders = FakeRecorders(board_);
    o.links = links_;
    o.StopTimeout = 2s;
    o.clock = clock_;
    return o;
  }
  // Builds the manager without syncing or running it; the test decides when that happens. The
  // metrics pointer is read here, so metrics_ must be filled beforehand. On a second call the new
  // manager is built before the old one is destroyed.
  Manager& NewManager(Options o) {
    m_ = std::make_unique<Manager>(*mstore_, bus_, "nats://127.0.0.1:4222", CaptureLogger(log_), metrics_.get(),
                                   std::move(o));
    return *m_;
  }

  // The store fills in the id of the new row, which is returned. The check is an EXPECT because
  // gtest's ASSERT macros work only in functions that return void.
  std::string Create(const std::string& name, json doc, bool enabled = true) {
    store::CollectorConfig c;
    c.Name = name;
    c.Config = JSONValue(std::move(doc));
    c.Enabled = enabled;
    c.AreaID = area_;
    auto st = pg_->CreateCollectorConfig(Context::Background(), c);
    EXPECT_TRUE(st) << st.error().message();
    return c.ID;
  }
  store::CollectorConfig Get(const std::string& id) {
    auto c = pg_->GetCollectorConfig(Context::Background(), id);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : store::CollectorConfig{};
  }
  // Reads the whole row, edits it and writes it back. Each such write raises the version, from 1
  // to 2 on the first, even if just the description changed; tests use that to make the manager
  // look at a collector again.
  void Update(const std::string& id, const std::function<void(store::CollectorConfig&)>& edit) {
    auto c = Get(id);
    edit(c);
    auto st = pg_->UpdateCollectorConfig(Context::Background(), c);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string StatusOf(const std::string& id) { return Get(id).Status; }
  // One pass on the test's own thread. What the pass itself writes can be checked as soon as it
  // returns; what a recorder does on its thread needs Eventually.
  void Sync() {
    auto st = m_->sync(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }
  // Inserts a zero for an unknown name, so it must not be mixed with checks on the size of the
  // starts map.
  int Starts(const std::string& name) {
    std::lock_guard l(board_.mu);
    return board_.starts[name];
  }

  // A complete OSPF over GRE document without a protocol word. Several rows may share its
  // addresses, since the fake recorders create no tunnel that could clash.
  static json GREDoc() {
    return json{{"discovery_mode", "gre"},
                {"hierarchy", {{"network", "lab"}, {"asn", 65010}, {"routing_domain", "core"}, {"area", "0"}}},
                {"gre", {{"local", "198.18.60.1"}, {"remote", "198.18.60.2"}}},
                {"ospf", {{"router_id", "198.18.64.100"}, {"inner_ip", "198.18.61.1/30"}, {"inner_peer", "198.18.61.2"}}}};
  }

  std::string admin_, url_, area_;
  std::unique_ptr<store::postgres::Store> pg_;
  std::unique_ptr<Store> mstore_;
  std::shared_ptr<CaptureWriter> log_;
  std::shared_ptr<FakeLinks> links_;
  std::shared_ptr<NullBus> bus_;
  // Stands still until a test advances it, so retry delays of minutes pass without waiting. It
  // starts 438,000 hours after the zero time.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time{} + std::chrono::hours(24 * 365 * 50));
  // Null unless a test fills it, so most tests also run the manager without metrics.
  std::unique_ptr<metrics::ManagerMetrics> metrics_;
  Board board_;
  // Declared last and therefore destroyed first, while the board, the stores and the bus that it
  // uses still exist.
  std::unique_ptr<Manager> m_;
};

TEST_F(ManagerTest, StatusIsWhatTheRecorderReports) {
  std::string id = Create("ospf-a", GREDoc());
  NewManager(Opts());
  EXPECT_EQ(StatusOf(id), "pending");
  Sync();
  // Run counts the start and stores the hooks under one lock, so once the count is 1 the Report
  // calls below find their hooks.
  ASSERT_TRUE(Eventually([&] { return Starts("ospf-a") == 1; }));
  // Started, but the adjacency is not up: not "running".
  EXPECT_EQ(StatusOf(id), "starting");
  Sync();
  EXPECT_EQ(StatusOf(id), "starting") << "a sync must not report a collector running that never said so";
  EXPECT_TRUE(Get(id).LastSeen);

  board_.Report("ospf-a", "running");
  EXPECT_EQ(StatusOf(id), "running");
  // A status report alone does not count as data: the time of the last data appears once the data
  // hook has been called, while LastSeen was already set by the syncs.
  EXPECT_FALSE(Get(id).LastDataAt);
  board_.Data("ospf-a");
  EXPECT_TRUE(Get(id).LastDataAt);

  board_.Report("ospf-a", "degraded");
  Sync();
  EXPECT_EQ(StatusOf(id), "degraded") << "the liveness refresh must leave a reported degradation alone";
  board_.Report("ospf-a", "running");
  EXPECT_EQ(StatusOf(id), "running");

  Update(id, [](store::CollectorConfig& c) { c.Enabled = false; });
  Sync();
  EXPECT_EQ(StatusOf(id), "stopped");
  EXPECT_EQ(m_->Tracked(), 0u);
  // The stopped recorder's hooks write nothing more.
  board_.Report("ospf-a", "degraded");
  EXPECT_EQ(StatusOf(id), "stopped");

  Update(id, [](store::CollectorConfig& c) { c.Enabled = true; });
  Sync();
  ASSERT_TRUE(Eventually([&] { return Starts("ospf-a") == 2; }));
  ASSERT_TRUE(pg_->DeleteCollectorConfig(Context::Background(), id));
  Sync();
  EXPECT_EQ(m_->Tracked(), 0u);
  std::lock_guard l(board_.mu);
  // Checked without waiting: the sync that drops the deleted row also waits for its recorder to
  // end, which with no linger is well inside the 2 s stop time-out.
  EXPECT_EQ(board_.live["ospf-a"], 0);
}

TEST_F(ManagerTest, LivenessIsOneStatementAndKeepsTheErrorText) {
  std::string id = Create("ospf-err", GREDoc());
  // Set before the manager exists, so each recorder of this test sees the text from its start.
  board_.fail_with = "create GRE tunnel: Unknown device type";
  NewManager(Opts());
  Sync();
  ASSERT_TRUE(Eventually([&] { return StatusOf(id) == "error"; }));
  EXPECT_EQ(Get(id).LastError.value_or(""), "create GRE tunnel: Unknown device type");
  // The ended recorder stays tracked: no second start at this version, and the
  // refresh keeps "error" and its text.
  for (int i = 0; i < 3; ++i) Sync();
  EXPECT_EQ(Starts("ospf-err"), 1);
  EXPECT_EQ(StatusOf(id), "error");
  EXPECT_EQ(Get(id).LastError.value_or(""), "create GRE tunnel: Unknown device type");
  // A new version starts it once more.
  Update(id, [](store::CollectorConfig& c) { c.Description = "bumped"; });
  Sync();
  ASSERT_TRUE(Eventually([&] { return Starts("ospf-err") == 2; }));
}

TEST_F(ManagerTest, AReplacementStartsOnlyOnceTheOldRecorderEnded) {
  std::string id = Create("ospf-r", GREDoc());
  Options o = Opts();
  // Far below the linger of 1500 ms set later, so the first sync after the change has to give up
  // on the old recorder while that one is still running.
  o.StopTimeout = 100ms;
  NewManager(std::move(o));
  Sync();
  ASSERT_TRUE(Eventually([&] { return Starts("ospf-r") == 1; }));
  board_.Report("ospf-r", "running");
  {
    std::lock_guard l(board_.mu);
    board_.linger = 1500ms;  // the old one takes longer than the stop time-out
  }
  Update(id, [](store::CollectorConfig& c) { c.Description = "v2"; });
  Sync();
  EXPECT_NE(log_->Matching({"restarting collector due to config change", "\"old_version\":1", "\"new_version\":2"})
                .size(),
            0u)
      << log_->All();
  EXPECT_FALSE(log_->Matching({"collector stop timed out"}).empty());
  EXPECT_EQ(Starts("ospf-r"), 1) << "the new recorder must wait for the old one";
  // A late report of the cancelled recorder writes nothing.
  board_.Report("ospf-r", "degraded");
  EXPECT_EQ(StatusOf(id), "running");
  // The old recorder is still in its linger, so this pass must again leave the replacement
  // unstarted: a stop that timed out does not free the collector's place.
  Sync();
  EXPECT_EQ(Starts("ospf-r"), 1);
  {
    std::lock_guard l(board_.mu);
    board_.linger = 0ms;
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(board_.mu);
    return board_.live["ospf-r"] == 0;
  }));
  Sync();
  ASSERT_TRUE(Eventually([&] { return Starts("ospf-r") == 2; }));
  EXPECT_EQ(m_->TrackedVersion(id), 2);
  // Taken after the last Starts call, which locks the same mutex. The maximum covers the whole
  // test, so an overlap at any moment would show as 2.
  std::lock_guard l(board_.mu);
  EXPECT_EQ(board_.max_live["ospf-r"], 1) << "two recorders ran on one tunnel";
}

TEST_F(ManagerTest, BuildFailuresAreRememberedPerVersion) {
  // Capitals are not a mode: an OSPF collector over GRE, whose build fails here.
  std::string id = Create("bad", json{{"discovery_mode", "SNMP"}});
  auto reg = std::make_unique<metrics::Registry>();
  auto mm = metrics::NewManagerMetrics(*reg);
  ASSERT_TRUE(mm);
  metrics_ = std::move(*mm);
  NewManager(Opts());
  Sync();
  EXPECT_EQ(StatusOf(id), "error");
  EXPECT_EQ(Get(id).LastError.value_or(""), "collector config \"bad\" missing hierarchy, gre, or ospf section");
  EXPECT_EQ(metrics_->CollectorsErrored().Value(), 1);
  EXPECT_EQ(metrics_->SyncTotal().Value(), 1);
  Sync();
  // Two syncs, one log line: the failed version is remembered, and a broken row does not fill the
  // log at each pass.
  EXPECT_EQ(log_->Matching({"invalid collector config"}).size(), 1u) << "tried again at the same version";
  Update(id, [](store::CollectorConfig& c) { c.Config = JSONValue(GREDoc()); });
  Sync();
  ASSERT_TRUE(Eventually([&] { return Starts("bad") == 1; }));
  // The gauge follows the present state and falls back to 0 once the corrected document runs; it
  // does not add up past failures.
  EXPECT_EQ(metrics_->CollectorsErrored().Value(), 0);
  EXPECT_EQ(metrics_->CollectorsRunning().Value(), 1);
}

TEST_F(ManagerTest, AnEmptyDocumentRegistersACollectorThatRunsElsewhere) {
  std::string id = Create("standalone", json::object());
  NewManager(Opts());
  // The row stays "pending" over repeated passes, so the manager neither starts it nor marks it as
  // failed for lacking a document.
  Sync();
  Sync();
  EXPECT_EQ(StatusOf(id), "pending");
  EXPECT_EQ(m_->Tracked(), 0u);
  EXPECT_EQ(Starts("standalone"), 0);
  // Given a document, it is the manager's.
  Update(id, [](store::CollectorConfig& c) { c.Config = JSONValue(GREDoc()); });
  Sync();
  ASSERT_TRUE(Eventually([&] { return Starts("standalone") == 1; }));
  // Emptied again: stopped, and not run.
  Update(id, [](store::CollectorConfig& c) { c.Config = JSONValue(json::object()); });
  Sync();
  EXPECT_EQ(m_->Tracked(), 0u);
  std::lock_guard l(board_.mu);
  EXPECT_EQ(board_.live["standalone"], 0);
}

// The engine's mark on data: running only from the states that wait for data, decided
// by the database in the same statement.
TEST_F(ManagerTest, DataMarksRunningOnlyFromWaitingStates) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Three states wait for data and move to "running". The other four stay as they were; in
  // particular, data that arrives late must not hide a degradation, clear an error or revive a
  // stopped collector. No manager takes part here, just the store.
  const Case cases[] = {{"pending", "running"},   {"starting", "running"}, {"discovering", "running"},
                        {"running", "running"},   {"degraded", "degraded"}, {"error", "error"},
                        {"stopped", "stopped"}};
  for (const auto& c : cases) {
    std::string id = Create(std::string("mark-") + c.before, GREDoc());
    ASSERT_TRUE(pg_->UpdateCollectorStatus(Context::Background(), id, c.before,
                                           std::string(c.before) == "error" ? std::optional<std::string>("boom")
                                                                             : std::nullopt));
    ASSERT_TRUE(pg_->MarkCollectorRunningOnData(Context::Background(), id));
    EXPECT_EQ(StatusOf(id), c.after) << c.before;
    if (std::string(c.before) == "error") {
      EXPECT_EQ(Get(id).LastError.value_or(""), "boom");
    }
  }
  // An id that no row has is a success that changes nothing, so data that arrives after a
  // configuration was deleted raises no error.
  EXPECT_TRUE(pg_->MarkCollectorRunningOnData(Context::Background(), "00000000-0000-0000-0000-000000000000"));
}

TEST_F(ManagerTest, ProtocolWordsPickTheCollector) {
  struct Case {
    json protocol;
    std::string handed_on;
  };
  // The match is exact and case counts: "OSPFv3" is as unknown as "bogus", and both fall back to
  // "ospfv2". A null is handed on as an empty word without a warning, which is why two warnings
  // are expected below and not three.
  const Case cases[] = {{json("ospfv3"), "ospfv3"}, {json("OSPFv3"), "ospfv2"}, {json("bogus"), "ospfv2"},
                        {json("ospfv2"), "ospfv2"}, {json(nullptr), ""}};
  int n = 0;
  for (const auto& c : cases) {
    json doc = GREDoc();
    doc["hierarchy"]["protocol"] = c.protocol;
    // The one case that stays OSPFv3 gets IPv6 link-local inner addresses; the other four keep the
    // IPv4 pair of the base document.
    if (c.handed_on == "ospfv3") {
      doc["ospf"]["inner_ip"] = "fe80::1/64";
      doc["ospf"]["inner_peer"] = "fe80::2";
    }
    Create("p" + std::to_string(n++), doc);
  }
  NewManager(Opts());
  Sync();
  std::lock_guard l(board_.mu);
  ASSERT_EQ(board_.gre_configs.size(), std::size(cases));
  std::map<std::string, std::string> got;
  // Looked up by name, so the check does not depend on the order in which the sync built the
  // collectors.
  for (const auto& g : board_.gre_configs) got[g.Collector.ID] = g.Collector.ProtocolInstance.Protocol;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got["p" + std::to_string(i)], cases[i].handed_on) << i;
  EXPECT_EQ(log_->Matching({"unknown protocol word"}).size(), 2u);
}

TEST_F(ManagerTest, StaleTunnelCleanupKeepsOwnedAndForeignNames) {
  std::string a = Create("keep-enabled", GREDoc());
  std::string b = Create("keep-disabled", GREDoc(), false);
  // Two names belong to existing rows, one of them disabled; two have the right prefix and eight
  // hex digits but no row, and these must go. "gre-uplink" and "isis-core" share just the prefix,
  // so they are not the manager's to delete. Row b holds a GRE document and still keeps its IS-IS
  // name: the id decides, not the mode.
  links_ = std::make_shared<FakeLinks>(std::vector<std::string>{
      GRETunnelName(a), ISISTunnelName(b), "gre-deadbeef", "isis-0badc0de", "gre-uplink", "isis-core", "eth0"});
  NewManager(Opts());
  m_->cleanupStaleGRE(Context::Background());
  EXPECT_EQ(links_->Names(),
            (std::set<std::string>{GRETunnelName(a), ISISTunnelName(b), "gre-uplink", "isis-core", "eth0"}));
  // A removed configuration's device goes once its recorder has ended.
  Sync();
  // The recorder has to be running before the row is deleted, so that the next sync goes through
  // the stop and then the removal of the device.
  ASSERT_TRUE(Eventually([&] { return Starts("keep-enabled") == 1; }));
  ASSERT_TRUE(pg_->DeleteCollectorConfig(Context::Background(), a));
  Sync();
  EXPECT_EQ(links_->Names().count(GRETunnelName(a)), 0u);
  EXPECT_EQ(links_->Names().count(ISISTunnelName(b)), 1u);
}

TEST_F(ManagerTest, ShutdownWaitsOnceForAllRecorders) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(Create(fmt::format("c{:02}", i), GREDoc()));
  Options o = Opts();
  // Well above the 2 s that a recorder needs to end, so none may be reported as timed out and each
  // row must read "stopped".
  o.StopTimeout = 10s;
  NewManager(std::move(o));
  Sync();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(board_.mu);
    // The map has a key for each name that entered Run. Waiting for all 20 makes sure that the
    // linger set next applies to every one of them.
    return board_.starts.size() == 20;
  }));
  {
    std::lock_guard l(board_.mu);
    board_.linger = 2s;  // every recorder needs 2 s to end
  }
  auto t0 = std::chrono::steady_clock::now();
  m_->stopAll();
  auto took = std::chrono::steady_clock::now() - t0;
  // Waited in turn, the 20 would take 40 s; cancelled together they end together.
  EXPECT_LT(took, 11s);
  for (const auto& id : ids) EXPECT_EQ(StatusOf(id), "stopped") << id;
  EXPECT_TRUE(log_->Matching({"collector stop timed out during shutdown"}).empty());
}

TEST_F(ManagerTest, ShutdownDeadlineIsSharedByStuckRecorders) {
  for (int i = 0; i < 4; ++i) Create(fmt::format("stuck{}", i), GREDoc());
  Options o = Opts();
  o.StopTimeout = 1s;
  NewManager(std::move(o));
  Sync();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(board_.mu);
    return board_.starts.size() == 4;
  }));
  {
    std::lock_guard l(board_.mu);
    board_.linger = 3500ms;  // none ends within the time-out
  }
  auto t0 = std::chrono::steady_clock::now();
  m_->stopAll();
  // Four separate time-outs of 1 s would end after about 3.5 s, when the last recorder finishes by
  // itself. The bound of 2.5 s lies between that and the single shared second.
  auto took = std::chrono::steady_clock::now() - t0;
  // One deadline for all four: about 1 s, not 1 s per recorder in turn.
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(log_->Matching({"collector stop timed out during shutdown"}).size(), 4u);
  {
    std::lock_guard l(board_.mu);
    board_.linger = 0s;
  }
  // The recorders end on their own; the manager goes without waiting for them.
  m_.reset();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(board_.mu);
    int live = 0;
    for (auto& [n, c] : board_.live) live += c;
    return live == 0;
  }, 10s));
}

TEST_F(ManagerTest, HeartbeatAtOnceThenEveryInterval) {
  Options o = Opts();
  o.HeartbeatInterval = 300ms;
  // Several syncs fall between two beats, so the test would notice if a sync sent or delayed a
  // heartbeat.
  o.SyncInterval = 50ms;
  NewManager(std::move(o));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto t0 = std::chrono::steady_clock::now();
  // The thread gets its own copy of the context. Cancelling the original ends Run, which must then
  // return success.
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(m_->Run(ctx)); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(bus_->mu);
    return bus_->sent.size() >= 3;
  }));
  cancel();
  run.join();
  std::lock_guard l(bus_->mu);
  EXPECT_EQ(bus_->sent[0].first, "lantix.service.heartbeat");
  // The limit lies below the 300 ms interval, so a first beat that waited for the first tick would
  // fail. The gap is then measured between the second and third beat, both of which come from the
  // interval.
  EXPECT_LT(bus_->sent[0].second - t0, 250ms) << "the first beat goes out at once";
  auto gap = bus_->sent[2].second - bus_->sent[1].second;
  EXPECT_GE(gap, 290ms);
  EXPECT_LT(gap, 600ms);
}

TEST(ManagedStartRetryDelay, BackOffWithFixedJitter) {
  const std::string id = "6f1d7c1e-0c1b-4a4e-9d55-6a2c3f1e9b10";
  // The delay doubles from 10 s and is capped: the sixth step would be 320 s and becomes 300 s.
  // The jitter only adds, by less than a quarter, so n = 3 gives at least 40 s and less than 50 s,
  // and n = 6 at least 300 s and less than 375 s.
  const int base[] = {10, 20, 40, 80, 160, 300, 300, 300};
  for (int n = 1; n <= 8; ++n) {
    auto d = managedStartRetryDelay(id, n);
    SCOPED_TRACE(n);
    EXPECT_GE(d, std::chrono::seconds(base[n - 1]));
    EXPECT_LT(d, std::chrono::seconds(base[n - 1]) * 5 / 4);
    EXPECT_EQ(d, managedStartRetryDelay(id, n)) << "the jitter of one pair is always the same";
  }
  EXPECT_NE(managedStartRetryDelay(id, 1), managedStartRetryDelay("another", 1));
  // A count of 0 lies outside the normal range and still gives a repeatable delay of at least 10
  // s, so it cannot cause a retry without a pause.
  EXPECT_EQ(managedStartRetryDelay(id, 0), managedStartRetryDelay(id, 0));
  EXPECT_GE(managedStartRetryDelay(id, 0), 10s);
}

// The two managed_ keys set this document apart from an operator's own, and with them the manager
// retries a failed start. The parent id is a placeholder that a test replaces when it needs a real
// parent.
json ManagedChildDoc() {
  return json{{"discovery_mode", "isis-snmp"},
              {"hierarchy", {{"network", "lab"}, {"area", "level-1:49.0001"}}},
              {"snmp", {{"target", "198.18.80.9"}, {"crawl_abrs", false}}},
              {"managed_by", "isis-bootstrap"},
              {"managed_parent_id", "00000000-0000-0000-0000-000000000001"}};
}

TEST_F(ManagerTest, ManagedChildRetriesWithBackOffOnTheClock) {
  std::string id = Create("isis-snmp-managed:v1:lab:49.0001", ManagedChildDoc());
  int attempts = 0, plain_attempts = 0;
  Options o = Opts();
  o.recorders->snmp = [&](SNMPKind, const DiscoveryConfig& d, std::shared_ptr<PollSlots>,
                          logging::Logger) -> Result<std::unique_ptr<Recorder>> {
    // Counted apart, because the managed child is due again when the clock jumps by an hour below;
    // a shared counter would hide whether the operator's collector was retried.
    ++(d.CollectorID == "isis-snmp-plain" ? plain_attempts : attempts);
    return Fail(Code::kUnavailable, kSNMPPollerNotBuilt);
  };
  NewManager(std::move(o));
  Sync();
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(StatusOf(id), "error");
  EXPECT_EQ(Get(id).LastError.value_or(""), kSNMPPollerNotBuilt);
  std::chrono::nanoseconds since{0};
  // After the first failure attempts is 1. Advancing to 1 ms before the delay leaves it at 1, and
  // the last millisecond brings it to 2. The next delay counts from that second failure, so each
  // round moves the clock by exactly one delay. Three rounds after the first start make four
  // failures, hence the four log lines.
  for (int failures = 1; failures <= 3; ++failures) {
    auto delay = managedStartRetryDelay(id, failures);
    SCOPED_TRACE(failures);
    // Not before the delay...
    auto step = delay - std::chrono::milliseconds(1);
    clock_->Advance(step);
    Sync();
    EXPECT_EQ(attempts, failures);
    // ...and at the first sync after it.
    clock_->Advance(std::chrono::milliseconds(1));
    Sync();
    EXPECT_EQ(attempts, failures + 1);
    since += delay;
  }
  EXPECT_EQ(log_->Matching({"managed IS-IS child start failed; retry scheduled"}).size(), 4u);
  // An operator's configuration that fails is not retried at all.
  std::string plain = Create("isis-snmp-plain", json{{"discovery_mode", "isis-snmp"},
                                                    {"hierarchy", {{"area", "level-2"}}},
                                                    {"snmp", {{"target", "198.18.80.10"}}}});
  Sync();
  EXPECT_EQ(plain_attempts, 1);
  // An hour is longer than the largest delay, which stays below 375 s, so a scheduled retry would
  // certainly have come due.
  clock_->Advance(std::chrono::hours(1));
  Sync();
  EXPECT_EQ(plain_attempts, 1);
  EXPECT_EQ(StatusOf(plain), "error");
}

TEST_F(ManagerTest, SNMPRecordersOfOneAddressPollTwoAtATime) {
  for (int i = 0; i < 3; ++i)
    Create("snmp-" + std::to_string(i),
           json{{"discovery_mode", "snmp"}, {"hierarchy", {{"network", "lab"}}}, {"snmp", {{"target", "198.18.80.1"}}}});
  Create("snmp-other",
         json{{"discovery_mode", "snmp"}, {"hierarchy", {{"network", "lab"}}}, {"snmp", {{"target", "198.18.80.2"}}}});
  NewManager(Opts());
  Sync();
  // Enough rounds for the slots to have been full, however fast the machine polls.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(board_.mu);
    return board_.polls["198.18.80.1"] >= 40 && board_.polls["198.18.80.2"] >= 10;
  }, 60s));
  {
    std::lock_guard l(board_.mu);
    // Three recorders compete for two slots: exactly 2 shows both that the limit holds and that it
    // is reached. The address with a single recorder stays at 1.
    EXPECT_EQ(board_.max_polling["198.18.80.1"], 2);
    EXPECT_EQ(board_.max_polling["198.18.80.2"], 1);
    // The other address is not held up: one recorder there polls about as often as
    // each of the two slots here.
    EXPECT_GT(board_.polls["198.18.80.2"], board_.polls["198.18.80.1"] / 4);
  }
  m_->stopAll();
}

TEST_F(ManagerTest, CredentialProfileOverlay) {
  store::SNMPCredentialProfile v3;
  // A v3 profile without a user name cannot be used for v3. The collector then keeps its inline
  // community and v2c, although the profile itself was found.
  v3.Name = "v3-without-user";
  v3.Version = "v3";
  ASSERT_TRUE(pg_->CreateSNMPCredentialProfile(Context::Background(), v3));
  store::SNMPCredentialProfile v2;
  v2.Name = "v2";
  v2.Version = "v2c";
  v2.Community = "from-profile";
  ASSERT_TRUE(pg_->CreateSNMPCredentialProfile(Context::Background(), v2));
  auto doc = [](const std::string& profile) {
    return json{{"discovery_mode", "snmp"},
                {"hierarchy", {{"network", "lab"}}},
                {"snmp", {{"target", "198.18.80.3"}, {"community", "inline"}, {"credential_profile_id", profile}}}};
  };
  Create("with-v3", doc(v3.ID));
  Create("with-v2", doc(v2.ID));
  // No profile has this id. The collector must start all the same with its inline credentials,
  // which is why three configurations are expected below.
  Create("with-missing", doc("00000000-0000-0000-0000-00000000dead"));
  NewManager(Opts());
  Sync();
  std::map<std::string, DiscoveryConfig> got;
  {
    std::lock_guard l(board_.mu);
    for (const auto& d : board_.snmp_configs) got[d.CollectorID] = d;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["with-v3"].SNMPVersion, "v2c");
  EXPECT_EQ(got["with-v3"].Community, "inline");
  EXPECT_FALSE(got["with-v3"].V3Config);
  EXPECT_EQ(got["with-v2"].Community, "from-profile");
  EXPECT_EQ(got["with-missing"].Community, "inline");
  // Both profiles that exist count as resolved, also the v3 one whose values were not taken over;
  // only the missing id logs a failure.
  EXPECT_EQ(log_->Matching({"resolved credential profile for discovery collector"}).size(), 2u);
  EXPECT_EQ(log_->Matching({"failed to resolve credential profile, using inline credentials"}).size(), 1u);
  m_->stopAll();
}

TEST_F(ManagerTest, WithoutTheSNMPPollerTheSeamReportsAnError) {
  std::string snmp = Create("snmp-x", json{{"discovery_mode", "snmp"},
                                          {"hierarchy", {{"network", "lab"}}},
                                          {"snmp", {{"target", "198.18.80.4"}}}});
  std::string eigrp = Create("eigrp-x", json{{"discovery_mode", "eigrp-snmp"},
                                            {"hierarchy", {{"network", "lab"}}},
                                            {"snmp", {{"targets", {"r1.lab", "198.18.80.5"}}}}});
  std::string bgpls = Create("bgpls:peer", json{{"discovery_mode", "bgpls"}, {"managed_by", "bgpls"}});
  // Matches the first of the two EIGRP seeds by host name, so preparing the seeds must reuse it
  // and add a target for the other one alone.
  store::SNMPTarget existing;
  existing.Hostname = "r1.lab";
  existing.Port = 161;
  existing.Version = "v2c";
  existing.Enabled = true;
  ASSERT_TRUE(pg_->CreateSNMPTarget(Context::Background(), existing));
  Options o = Opts();
  o.recorders = DefaultRecorders();
  NewManager(std::move(o));
  Sync();
  EXPECT_EQ(StatusOf(snmp), "error");
  EXPECT_EQ(Get(snmp).LastError.value_or(""), kSNMPPollerNotBuilt);
  EXPECT_EQ(StatusOf(eigrp), "error");
  // Searches for the text within the error, where the SNMP case above compares the whole of it:
  // the EIGRP error may carry more around it.
  EXPECT_NE(Get(eigrp).LastError.value_or("").find(kSNMPPollerNotBuilt), std::string::npos);
  EXPECT_EQ(StatusOf(bgpls), "running");
  // The seeds were prepared all the same: one new target, for the seed not yet known.
  auto targets = pg_->ListSNMPTargets(Context::Background());
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);
  const auto& t = (*targets)[1];
  EXPECT_EQ(t.Hostname, "198.18.80.5");
  EXPECT_EQ(t.Port, 161);
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(t.Version, "v2c");
  // With a poller that records EIGRP, the recorder is registered as running.
  Options o2 = Opts();
  NewManager(std::move(o2));
  Update(eigrp, [](store::CollectorConfig& c) { c.Description = "again"; });
  Sync();
  EXPECT_EQ(StatusOf(eigrp), "running");
  auto again = pg_->ListSNMPTargets(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
}

TEST_F(ManagerTest, TheOSPFSNMPCollectorFillsTheSeam) {
  std::string snmp = Create("snmp-ospf", json{{"discovery_mode", "snmp"},
                                             {"hierarchy", {{"network", "lab"}}},
                                             {"snmp", {{"target", "127.0.0.1"}}}});
  std::string isis = Create("isis-x", json{{"discovery_mode", "isis-snmp"},
                                          {"hierarchy", {{"network", "lab"}, {"area", "level-2"}}},
                                          {"snmp", {{"target", "127.0.0.1"}}}});
  Options o = Opts();
  o.recorders = DefaultRecorders();
  // Has to come after the default recorders are in place and before the options move into the
  // manager, since it changes the factories in that set.
  UseOSPFSNMPDiscovery(*o.recorders, *pg_, bus_);
  NewManager(std::move(o));
  Sync();
  // The OSPF collector runs (it reports "discovering" until a poll succeeds); the
  // IS-IS kind keeps its own factory.
  for (int i = 0; i < 100 && StatusOf(snmp) != "discovering"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(StatusOf(snmp), "discovering");
  EXPECT_EQ(StatusOf(isis), "error");
  EXPECT_EQ(Get(isis).LastError.value_or(""), kSNMPPollerNotBuilt);
}

TEST_F(ManagerTest, TheEigrpSNMPPollerFillsTheEigrpSeam) {
  std::string eigrp = Create("eigrp-seam", json{{"discovery_mode", "eigrp-snmp"},
                                               {"hierarchy", {{"network", "lab"}}},
                                               {"snmp", {{"targets", {"198.18.81.7"}}}}});
  Options o = Opts();
  o.recorders = DefaultRecorders();
  UseEigrpSNMPPoller(*o.recorders);
  NewManager(std::move(o));
  Sync();
  // Registered (no task of its own), and the seed has the target the poller walks.
  EXPECT_EQ(StatusOf(eigrp), "running");
  // Accepts both a null and an empty error text as no error.
  EXPECT_FALSE(Get(eigrp).LastError.has_value() && !Get(eigrp).LastError->empty());
  auto targets = pg_->ListSNMPTargets(Context::Background());
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].Hostname, "198.18.81.7");
  EXPECT_TRUE((*targets)[0].Enabled);
  // A disabled recorder is no longer "running".
  Update(eigrp, [](store::CollectorConfig& c) { c.Enabled = false; });
  Sync();
  EXPECT_NE(StatusOf(eigrp), "running");
  m_->stopAll();
}

TEST_F(ManagerTest, OneManagerPerDatabase) {
  std::string id = Create("locked", GREDoc());
  // The second manager gets a store with connections of its own, as a second process would have.
  // The lock belongs to a database session, so the two managers have to compete through different
  // sessions.
  auto st2 = store::postgres::New(Context::Background(), url_, logging::Logger());
  ASSERT_TRUE(st2);
  auto second_store = NewPostgresStore(**st2);
  Board second_board;

  // The callbacks keep references to the store and to the caller's lock pointer, so both must
  // outlive the manager that gets these options. The lock is filled by a successful acquire, and
  // the check dereferences it, so it may be called only after that.
  auto lock_opts = [](store::postgres::Store& s, std::unique_ptr<store::postgres::SessionLock>& lock, Options& o) {
    o.acquire_lock = [&s, &lock](const Context& ctx) -> Status {
      auto got = store::postgres::SessionLock::Acquire(ctx, s.Pool(), store::postgres::kCollectorManagerLockKey,
                                                       50ms);
      if (!got) return Fail(got.error());
      lock = std::move(*got);
      return Ok();
    };
    o.check_lock = [&lock](const Context& ctx) { return lock->Check(ctx); };
  };
  std::unique_ptr<store::postgres::SessionLock> lock1, lock2;
  Options o1 = Opts();
  o1.SyncInterval = 50ms;
  lock_opts(*pg_, lock1, o1);
  Options o2;
  o2.recorders = FakeRecorders(second_board);
  o2.links = links_;
  o2.SyncInterval = 50ms;
  lock_opts(**st2, lock2, o2);
  auto first = std::make_unique<Manager>(*mstore_, bus_, "", CaptureLogger(log_), nullptr, std::move(o1));
  auto second = std::make_unique<Manager>(*second_store, bus_, "", CaptureLogger(log_), nullptr, std::move(o2));

  auto [ctx1, cancel1] = Context::WithCancel(Context::Background());
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::thread t1([&, c = ctx1] { EXPECT_TRUE(first->Run(c)); });
  // The second manager starts only when the first has a collector running and so holds the lock;
  // otherwise either one could win.
  ASSERT_TRUE(Eventually([&] { return Starts("locked") == 1; }));
  std::thread t2([&, c = ctx2] { EXPECT_TRUE(second->Run(c)); });
  // Ten sync intervals of 50 ms: enough passes for a second manager that ignored the lock to have
  // started the collector.
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard l(second_board.mu);
    EXPECT_EQ(second_board.starts["locked"], 0) << "a second manager ran a collector beside the first";
  }
  // The first one's session ends: the second takes over.
  cancel1();
  t1.join();
  first.reset();
  // Releases the lock after Run has returned and the manager is gone, so the second cannot take
  // over while the first still has recorders.
  lock1.reset();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(second_board.mu);
    return second_board.starts["locked"] == 1;
  }));
  cancel2();
  t2.join();
  second.reset();
  // The lock uses a session from this store's pool, so it goes before the store is closed.
  lock2.reset();
  (*st2)->Close();
  EXPECT_EQ(StatusOf(id), "stopped");
}

}  // namespace
}  // namespace lantix::manager

namespace lantix::manager {
namespace {

// Whether this kernel can make a GRE link, asked in a network namespace of its own.
bool KernelHasGRE() {
  // The probe link vanishes with its namespace, so nothing needs removing. The answer is also no
  // when the command fails for another reason, such as a missing tool or missing rights.
  return testutil::CommandOutput(
             "unshare -n sh -c 'ip link add lantix-gre-probe type gre local 198.18.60.1 remote 198.18.60.2' "
             ">/dev/null 2>&1 && echo yes") == "yes\n";
}

// Takes CAP_NET_ADMIN out of the calling thread's effective capabilities, and so out of
// the threads it starts, until the guard goes: the kernel then refuses to make links
// for them, as a kernel without GRE refuses a GRE link. Capabilities belong to threads.
class WithoutNetAdmin {
 public:
  // A pid of 0 in the header means the calling thread. Version 3 of the interface spreads the bits
  // over two 32-bit words: CAP_NET_ADMIN is 12, so word 0, bit 12 is cleared. Only the effective
  // set changes; the permitted set keeps the bit, which allows the destructor to raise it again.
  WithoutNetAdmin() {
    if (syscall(SYS_capget, &header_, saved_) != 0) {
      why_ = std::string("capget: ") + std::strerror(errno);
      return;
    }
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (syscall(SYS_capset, &header_, less) != 0) why_ = std::string("capset: ") + std::strerror(errno);
  }
  ~WithoutNetAdmin() {
    // Restores only what was really lowered: after a failed capget there is nothing valid to put
    // back. It has to run on the thread that built the guard, since the call affects that thread
    // alone.
    if (why_.empty()) (void)syscall(SYS_capset, &header_, saved_);
  }
  const std::string& why() const { return why_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  std::string why_;
};

// What a user meets when the kernel refuses the tunnel (a kernel without GRE): the real
// OSPF collector cannot create it, the configuration reads "error" with the cause, and
// it is not tried again at that version. On a kernel that has GRE, the collector's
// threads run without CAP_NET_ADMIN, so that the kernel refuses there too and no tunnel
// is made in this namespace.
TEST_F(ManagerTest, RealCollectorWithoutKernelGRE) {
  LANTIX_REQUIRE(geteuid() == 0) << "needs root for netlink";
  const bool kernel_gre = KernelHasGRE();
  RecordProperty("kernel_gre", kernel_gre ? "yes" : "no");
  std::optional<WithoutNetAdmin> refused;
  if (kernel_gre) {
    // Comes before the sync, because threads inherit the capabilities that their creator has when
    // it starts them.
    refused.emplace();
    ASSERT_EQ(refused->why(), "");
  }
  std::string id = Create("real-gre", GREDoc());
  Options o = Opts();
  o.recorders = DefaultRecorders();
  o.links = nullptr;  // the kernel's
  NewManager(std::move(o));
  Sync();
  ASSERT_TRUE(Eventually([&] { return StatusOf(id) != "starting"; }, 60s)) << StatusOf(id);
  EXPECT_EQ(StatusOf(id), "error");
  std::string err = Get(id).LastError.value_or("");
  // Only the prefix is fixed. The cause after it depends on the kernel: an unknown link type on
  // one, a missing permission on the other.
  EXPECT_TRUE(err.starts_with("create GRE tunnel: ")) << err;
  Sync();
  Sync();
  EXPECT_EQ(log_->Matching({"collector failed"}).size(), 1u) << "started twice at one version";
  Update(id, [](store::CollectorConfig& c) { c.Description = "bumped"; });
  Sync();
  // The new version allows exactly one more attempt, which fails like the first and brings the log
  // lines to two.
  ASSERT_TRUE(Eventually([&] { return log_->Matching({"collector failed"}).size() == 2u; }, 60s));
}

}  // namespace
}  // namespace lantix::manager

namespace lantix::manager {
namespace {

TEST_F(ManagerTest, StartTransfersLegacyCompletedBootstrapChildren) {
  // Parent and child need each other's ids: the parent is created first, the child with the
  // parent's id, and then the parent's document gets the completion record that lists the child.
  // All rows are disabled, so the syncs start no recorder for them.
  std::string parent = Create("isis-legacy-parent", json{{"discovery_mode", "isis-snmp"},
                                                         {"hierarchy", {{"network", "lab"}, {"area", "level-2"}}},
                                                         {"snmp", {{"target", "198.51.100.2"}, {"crawl_abrs", false}}}},
                              false);
  json child_doc = ManagedChildDoc();
  child_doc["managed_parent_id"] = parent;
  std::string child = Create("isis-snmp-managed:v1:lab:49.0009", child_doc, false);
  Update(parent, [&](store::CollectorConfig& c) {
    (*c.Config)["isis_bootstrap"] = {{"completed_generation", "g7"},
                                     {"completed_at", "2026-01-01T00:00:00Z"},
                                     {"child_config_ids", {child}}};
  });
  // a second legacy parent whose child set does not match stays pending
  Create("isis-legacy-broken", json{{"discovery_mode", "isis-snmp"},
                                    {"hierarchy", {{"network", "lab"}, {"area", "level-2"}}},
                                    {"isis_bootstrap", {{"completed_generation", "g8"},
                                                        {"completed_at", "2026-01-01T00:00:00Z"},
                                                        {"child_config_ids", {"00000000-0000-0000-0000-00000000dead"}}}}},
         false);
  auto reg = std::make_unique<metrics::Registry>();
  auto mm = metrics::NewManagerMetrics(*reg);
  ASSERT_TRUE(mm);
  metrics_ = std::move(*mm);
  Options o = Opts();
  o.SyncInterval = 50ms;
  NewManager(std::move(o));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(m_->Run(ctx)); });
  // The transfer commits, then sets the gauge and logs; the last line it logs is the
  // pending parent's.
  ASSERT_TRUE(Eventually([&] {
    // The two conditions cover both outcomes: the child's document shows the finished transfer,
    // and the log line shows that the broken parent was dealt with too. Stopping on the first
    // alone could cancel Run before the gauge is set.
    return Get(child).Config->contains("provisioned_by") &&
           !log_->Matching({"completed IS-IS bootstrap ownership remains managed"}).empty();
  }));
  cancel();
  run.join();
  json c = *Get(child).Config;
  // The transfer removes the managed mark and leaves the origin in the provisioned_ keys, here the
  // parent's id and generation "g7", so the child now counts as the operator's own.
  EXPECT_FALSE(c.contains("managed_by"));
  EXPECT_EQ(c["provisioned_parent_id"], parent);
  EXPECT_EQ(c["provisioned_generation"], "g7");
  EXPECT_EQ((*Get(parent).Config)["isis_bootstrap"]["ownership_model"], "operator");
  // Counts the parents still waiting: the broken one remains, and the transferred one is no longer
  // included.
  EXPECT_EQ(metrics_->BootstrapOwnershipPending().Value(), 1);
  EXPECT_EQ(log_->Matching({"transferred completed IS-IS bootstrap recorders to operator ownership"}).size(), 1u);
  EXPECT_EQ(log_->Matching({"completed IS-IS bootstrap ownership remains managed",
                            "completion child set does not match the managed child set"}).size(), 1u);
}

}  // namespace
}  // namespace lantix::manager
