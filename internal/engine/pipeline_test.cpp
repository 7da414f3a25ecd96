/*
 * Checks how a topology snapshot is admitted, written and published: first the rules that need no
 * server, then the whole path against a running PostgreSQL and NATS. In the second part a test
 * builds and starts an engine, hands it snapshots over the bus or by a direct call, and reads the
 * outcome from the store, the recorded bus messages, the captured log lines and the metrics. A
 * direct call returns once the snapshot is handled, so the store can be read at once, while bus
 * messages arrive in their own time and are polled for. Network names carry the process ID and a
 * run number, so tests that share one server do not meet in the same area.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/engine/admission.h"
#include "internal/engine/engine_test_support.h"
#include "internal/engine/phase1_devices.h"
#include "internal/engine/workers.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::engine {
namespace {

using testing::EngineFixture;
using testing::Eventually;
using testing::SubjectRecorder;

// ---- pure rules ----

TEST(CollectorAdmission, EnabledVersionAndAreaRules) {
  // `stored_version` belongs to the collector's configuration, `snapshot_version` to the message.
  // With 7 stored, a snapshot of version 6 is refused, while 7 passes and so does 0, which skips
  // the comparison altogether.
  struct Case {
    const char* name;
    bool enabled;
    int64_t stored_version;
    int snapshot_version;
    nlohmann::json config;
    std::string area;
    bool want;
  };
  // The two crawler configurations differ in the area alone. That isolates the rule that the crawl
  // flag opens every area for a level-2 collector but none for a level-1 collector, not even its
  // own "level-1".
  const nlohmann::json l2crawl = {{"discovery_mode", "isis-snmp"},
                                  {"hierarchy", {{"area", "level-2"}}},
                                  {"snmp", {{"crawl_abrs", true}}}};
  const nlohmann::json l1crawl = {{"discovery_mode", "isis-snmp"},
                                  {"hierarchy", {{"area", "level-1"}}},
                                  {"snmp", {{"crawl_abrs", true}}}};
  // Without the `snmp` section the crawl flag counts as off, so the configured area is compared
  // with the snapshot's area as a whole: "level-1:49.0001" does not take "level-1:49.0002".
  const nlohmann::json fixed = {{"discovery_mode", "isis-snmp"}, {"hierarchy", {{"area", "level-1:49.0001"}}}};
  const nlohmann::json noArea = {{"discovery_mode", "isis-snmp"}};
  // The flag is the text "true", not a JSON boolean. It must read as off without throwing, since
  // the configuration is free-form JSON and a type error here would otherwise stop the admission
  // of the snapshot.
  const nlohmann::json wrongType = {{"discovery_mode", "isis-snmp"},
                                    {"hierarchy", {{"area", "level-2"}}},
                                    {"snmp", {{"crawl_abrs", "true"}}}};
  const std::vector<Case> cases = {
      {"version 0 is not compared", true, 7, 0, nlohmann::json::object(), "0.0.0.0", true},
      {"older version refused", true, 7, 6, nlohmann::json::object(), "0.0.0.0", false},
      {"same version accepted", true, 7, 7, nlohmann::json::object(), "0.0.0.0", true},
      {"disabled refused", false, 1, 0, nlohmann::json::object(), "0.0.0.0", false},
      {"gre mode: only enabled and version", true, 1, 1, {{"discovery_mode", "gre"}}, "x", true},
      {"snmp mode: only enabled and version", true, 1, 0, {{"discovery_mode", "snmp"}}, "x", true},
      {"level-2 crawler takes any area", true, 1, 0, l2crawl, "level-1:49.0002", true},
      {"level-1 crawler takes nothing", true, 1, 0, l1crawl, "level-1", false},
      {"fixed area: same area", true, 1, 0, fixed, "level-1:49.0001", true},
      {"fixed area: other area", true, 1, 0, fixed, "level-1:49.0002", false},
      {"no configured area takes nothing", true, 1, 0, noArea, "level-1:49.0001", false},
      {"crawl flag of another type is false", true, 1, 0, wrongType, "level-1:49.0001", false},
      // Not crawling, so the configured area "level-2" is the one area taken.
      {"crawl flag of another type, level-2 area", true, 1, 0, wrongType, "level-2", true},
  };
  for (const auto& c : cases) {
    store::CollectorConfig cfg;
    cfg.Enabled = c.enabled;
    cfg.ConfigVersion = c.stored_version;
    cfg.Config = c.config;
    bus::TopologySnapshotEvent evt;
    evt.CollectorConfigVersion = c.snapshot_version;
    evt.AreaID = c.area;
    EXPECT_EQ(collectorAcceptsSnapshot(&cfg, &evt), c.want) << c.name;
  }
  // Both arguments are pointers, and a null in either place is a refusal and not a crash. The
  // configuration is enabled here, so the refusal can come from nothing but the null.
  store::CollectorConfig cfg;
  cfg.Enabled = true;
  bus::TopologySnapshotEvent evt;
  EXPECT_FALSE(collectorAcceptsSnapshot(nullptr, &evt));
  EXPECT_FALSE(collectorAcceptsSnapshot(&cfg, nullptr));
}

// The discovery mode decides first: the SNMP modes give "mib_reported" and "bgpls" gives
// "router_exported", whatever the protocol would say. With no configuration, or a mode such as
// "gre" or "" that settles nothing, the protocol decides: "ospfv2" gives "lsdb_read" and "eigrp"
// gives "mib_reported".
TEST(CollectorAdmission, EvidenceSourceFromProtocolAndDiscoveryMode) {
  struct Case {
    std::string protocol;
    std::optional<std::string> mode;  // nullopt: no configuration
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ospfv2", std::nullopt, "lsdb_read"},     {"eigrp", std::nullopt, "mib_reported"},
      {"isis", "snmp", "mib_reported"},          {"isis", "isis-snmp", "mib_reported"},
      {"eigrp", "eigrp-snmp", "mib_reported"},   {"ospfv2", "bgpls", "router_exported"},
      {"ospfv2", "gre", "lsdb_read"},            {"eigrp", "", "mib_reported"},
  };
  for (const auto& c : cases) {
    bus::TopologySnapshotEvent evt;
    evt.Protocol = c.protocol;
    store::CollectorConfig cfg;
    if (c.mode) *cfg.Config = {{"discovery_mode", *c.mode}};
    // A missing mode is passed as a null configuration, not as an empty one, which is what the
    // pipeline passes for a snapshot that names no collector.
    EXPECT_EQ(snapshotEvidenceSource(evt, c.mode ? &cfg : nullptr), c.want) << c.protocol << " " << c.mode.value_or("-");
  }
}

// An address source maps to a type, an origin, a priority and a confirmation time. An empty or
// unrecognised source falls back to the "router_id" row with priority 90, so a new source name
// gets that row until it has a rule of its own.
TEST(Phase1Rules, ManagementAddressCandidates) {
  struct Case {
    std::string source;
    std::string type, origin;
    int priority;
    bool confirmed;
  };
  // "seed" and "probe" share type and priority and differ in origin. They are also the two sources
  // that count as confirmed reachable; the addresses taken from routing data carry no confirmation
  // time.
  const std::vector<Case> cases = {
      {"seed", "probe", "seed", 10, true},          {"probe", "probe", "probe", 10, true},
      {"loopback", "loopback", "lsdb", 20, false},  {"stub", "stub", "lsdb", 30, false},
      {"interface", "interface", "lsdb", 50, false}, {"router_id", "router_id", "lsdb", 90, false},
      {"", "router_id", "lsdb", 90, false},         {"whatever", "router_id", "lsdb", 90, false},
  };
  const Time at = Now();
  for (const auto& c : cases) {
    bus::SnapshotDevice d;
    d.ManagementIP = "198.18.9.9";
    d.ManagementIPSource = c.source;
    auto a = managementAddressCandidate("dev-1", at, d);
    EXPECT_EQ(a.DeviceID, "dev-1");
    EXPECT_EQ(a.Address, "198.18.9.9");
    EXPECT_EQ(a.AddrType, c.type) << c.source;
    EXPECT_EQ(a.Source, c.origin) << c.source;
    EXPECT_EQ(a.Priority, c.priority) << c.source;
    EXPECT_EQ(a.ReachableConfirmedAt.has_value(), c.confirmed) << c.source;
    if (c.confirmed) {
      // The confirmation time must be the time passed in, not a fresh clock reading, so the exact
      // comparison holds.
      EXPECT_EQ(*a.ReachableConfirmedAt, at);
    }
  }
}

TEST(Phase1Rules, RolesAndSyntheticRouterIDs) {
  EXPECT_EQ(membershipRole(true, true), "abr+asbr");
  EXPECT_EQ(membershipRole(true, false), "abr");
  EXPECT_EQ(membershipRole(false, true), "asbr");
  EXPECT_EQ(membershipRole(false, false), "internal");
  EXPECT_TRUE(isSyntheticRouterID("198.18.0.1"));
  EXPECT_TRUE(isSyntheticRouterID("198.19.255.1"));
  EXPECT_FALSE(isSyntheticRouterID("198.20.0.1"));
  EXPECT_FALSE(isSyntheticRouterID("198.18"));
  EXPECT_FALSE(isSyntheticRouterID("10.198.18.1"));
}

// Walks `addDeferredDiscovery` through three calls that share one `asked` map, at 0, 14 and 15
// minutes. The times are passed in, so the throttle is tested without waiting.
TEST(DeferredDiscovery, DeferredDevicesAreAskedForAtMostEveryFifteenMinutes) {
  ConcurrentMap<std::string, Time> asked;
  const Time t0 = Now();
  std::vector<std::string> request{"new-1", "both"};
  // The deferred IDs come from an unordered set and are sorted before they are appended, which
  // makes the expected order exact. "both" is already in the request, so the loop passes over it
  // before it touches `asked`.
  addDeferredDiscovery(request, {"both", "late-1", "late-2"}, asked, t0);
  EXPECT_EQ(request, (std::vector<std::string>{"new-1", "both", "late-1", "late-2"}));
  EXPECT_FALSE(asked.Load("new-1"));  // new devices are not throttled
  EXPECT_FALSE(asked.Load("both"));

  std::vector<std::string> soon;
  addDeferredDiscovery(soon, {"late-1", "late-2"}, asked, t0 + std::chrono::minutes(14));
  EXPECT_TRUE(soon.empty());
  // A refused request must leave the old time in place. If it moved the time forward, an area
  // whose snapshots come more often than the throttle would put off its deferred devices for ever.
  EXPECT_EQ(asked.Load("late-1"), t0);

  std::vector<std::string> later{"late-2"};  // new again this time: listed once
  addDeferredDiscovery(later, {"late-1", "late-2"}, asked, t0 + std::chrono::minutes(15));
  EXPECT_EQ(later, (std::vector<std::string>{"late-2", "late-1"}));
  // At exactly 15 minutes the elapsed time is no longer below the throttle, so "late-1" is asked
  // for again and its time moves on.
  EXPECT_EQ(asked.Load("late-1"), t0 + std::chrono::minutes(15));
  // "late-2" was in the request already, so its time was not renewed and still reads `t0`.
  EXPECT_EQ(asked.Load("late-2"), t0);
}

// ---- against PostgreSQL and NATS ----

bus::SnapshotDevice Dev(std::string rid, std::string mgmt = "", std::string source = "") {
  // Flags, host name and system ID stay at their defaults; a test that needs them sets them on the
  // snapshot's device list afterwards.
  bus::SnapshotDevice d;
  d.RouterID = std::move(rid);
  d.ManagementIP = std::move(mgmt);
  d.ManagementIPSource = std::move(source);
  return d;
}

// Holds what the database and bus tests share: builders for snapshots and collectors, addresses of
// the test's own, and recorders for the diff and event subjects. `Build()` and `Start()` are left
// to the test, because options and metrics have to be given when the engine is built.
class PipelineTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A skip or a fatal failure in the base `SetUp` ends just that function, not this one. Without
    // the check the recorders below would be made on a bus that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Counts the tests of this process. The process ID in the network name keeps two test
    // processes on one server apart, and the run number keeps the tests of one process apart.
    static std::atomic<int> seq{0};
    run_ = ++seq;
    network_ = "pipe-" + std::to_string(::getpid()) + "-" + std::to_string(run_);
    // The recorders exist before a test can start its engine, so the diff counts in the tests
    // include the very first one.
    diffs_ = std::make_unique<SubjectRecorder>(*bus_, bus::kTopologyDiffSubject);
    events_ = std::make_unique<SubjectRecorder>(*bus_, bus::kEventSubject);
  }
  void TearDown() override {
    // The recorders were made on the fixture's bus, so they have to go before the base class takes
    // its parts down.
    diffs_.reset();
    events_.reset();
    EngineFixture::TearDown();
  }

  // Without a collector name the snapshot passes by the whole admission step. It also carries no
  // publisher hash, so sending the same snapshot twice writes it twice; a test that wants the skip
  // sets `TopoHash`. `Links` is an empty list and not an absent one, so tests can add links
  // through it directly.
  bus::TopologySnapshotEvent Snapshot(std::vector<bus::SnapshotDevice> devices, std::string collector = "") {
    bus::TopologySnapshotEvent evt;
    evt.Type = std::string(bus::kTopologySnapshotType);
    evt.Timestamp = Now();
    evt.CollectorID = std::move(collector);
    evt.Network = network_;
    evt.ASN = 65001;
    evt.Domain = "core";
    evt.Protocol = "ospfv2";
    evt.ProcessID.value = "1";
    evt.AreaID = "0.0.0.0";
    evt.Devices = std::move(devices);
    evt.Links = std::vector<bus::SnapshotLink>{};
    return evt;
  }

  // The null body marks a snapshot that is already decoded. A true result does not mean that it
  // was written: a dropped or skipped snapshot also returns `Ok()`, which is why tests look at
  // `AreaUUID()` or the diffs as well.
  Status Apply(const bus::TopologySnapshotEvent& evt) { return engine_->applySnapshot(ctx_, snapshotWork{evt, nullptr}); }

  // Reads the engine's own cache and not the database. An empty result therefore means that this
  // engine has not applied a snapshot of the area, even if another engine has.
  std::string AreaUUID(const bus::TopologySnapshotEvent& evt) {
    return engine_->cachedAreaUUID(snapshotAreaKey(evt)).value_or("");
  }

  // The home area is put into a separate network with the suffix "-home". Creating a collector
  // thus leaves `network_` itself absent from the store, and a test can take its absence as proof
  // that a snapshot was not applied.
  store::CollectorConfig MakeCollector(const std::string& name, bool enabled) {
    store::CollectorConfig c;
    c.Name = name;
    c.Enabled = enabled;
    c.Config = nlohmann::json::object();
    // A collector needs a home area.
    auto home = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{network_ + "-home", 65001, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
    // The checks here are `EXPECT_`, since the fatal `ASSERT_` forms cannot be used in a function
    // that returns a value. The guard on the next line keeps a failed result from being
    // dereferenced.
    EXPECT_TRUE(home) << home.error().message();
    if (home) c.AreaID = home->AreaID;
    auto st = store_->CreateCollectorConfig(ctx_, c);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  // Router and system IDs are global: each test run has its own.
  std::string R(int a, int n) const { return fmt::format("10.{}.{}.{}", a, run_ % 256, n); }
  // Pads to four digits a group, so run 7 and `n` = 62 give "0007.0000.0062". The run number wraps
  // at 10000 and `n` has to stay below that to keep the form.
  std::string SysID(int n) const { return fmt::format("{:04d}.{:04d}.{:04d}", run_ % 10000, 0, n); }

  // The server process of one of the engine store's sessions (its database's name is
  // found through it).
  int64_t BackendPID() {
    int64_t pid = 0;
    auto r = store_->QueryRow(ctx_, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r && r->Scan(pid));
    return pid;
  }

  int run_ = 0;
  // `Snapshot()` reads this at the time of the call. Tests change it between calls to send the
  // next snapshot to a network that does not exist yet.
  std::string network_;
  std::unique_ptr<SubjectRecorder> diffs_;
  std::unique_ptr<SubjectRecorder> events_;
};

// Follows one snapshot along the whole path: bus, both transactions, diff, single events, stored
// rows and the discovery request. Sending it a second time then shows what an unchanged area
// publishes.
TEST_F(PipelineTest, FirstSnapshotOnTheBusCreatesHierarchyDevicesAndMemberships) {
  Build();
  Start();
  SubjectRecorder discover(*bus_, bus::kSNMPDiscoverNowSubject);
  auto evt = Snapshot({Dev(R(0, 1), "198.18.1.1", "loopback"), Dev(R(0, 2)), Dev(R(0, 3))});
  // Names the third router as the collector's own, which is where its `IsCollector` below comes
  // from. The three flags after this give the first two routers the roles "abr" and "asbr" and
  // leave the third "internal".
  evt.CollectorRouterID = R(0, 3);
  (*evt.Devices)[0].IsABR = true;
  (*evt.Devices)[0].IsOSPFABR = true;
  (*evt.Devices)[1].IsASBR = true;
  ASSERT_TRUE(bus_->Publish("lantix.topology." + network_ + ".ospfv2", bus::EncodeJSON(evt)));

  std::string area;
  // Waits for the diff as well as for the area. The diff is published after phase 1 has committed,
  // so once it is here the store reads below find the rows.
  ASSERT_TRUE(Eventually([&] { return !(area = AreaUUID(evt)).empty() && !diffs_->ForArea(area).empty(); }))
      << writer_->All();
  auto diff = diffs_->ForArea(area).front();
  EXPECT_EQ(diff["type"], "topology.diff");
  ASSERT_EQ(diff["changes"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(diff["changes"][i]["action"], "device_added");
    EXPECT_EQ(diff["changes"][i]["data"]["router_id"], (*evt.Devices)[i].RouterID);
  }
  // Events are published one by one after the diff, so having the diff does not mean that all
  // three are here yet.
  ASSERT_TRUE(Eventually([&] { return events_->ForArea(area).size() == 3; }));
  for (const auto& e : events_->ForArea(area)) {
    EXPECT_EQ(e["type"], "topology_event");
    EXPECT_EQ(e["event_type"], "device_added");
    EXPECT_FALSE(e.value("entity_id", "").empty());
  }

  auto devices = store_->ListDevicesByArea(ctx_, area);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0].RouterID, R(0, 1));
  EXPECT_EQ((*devices)[0].ManagementIP, "198.18.1.1");
  EXPECT_FALSE((*devices)[0].IsCollector);
  EXPECT_TRUE((*devices)[2].IsCollector);
  EXPECT_EQ((*devices)[0].EvidenceSource, "lsdb_read");
  auto members = store_->ListMembershipsByArea(ctx_, area);
  ASSERT_TRUE(members) << members.error().message();
  // Keyed by device ID, so the check does not lean on the order in which memberships are listed.
  std::map<std::string, std::string> roles;
  for (const auto& m : *members) roles[m.DeviceID] = m.Role;
  EXPECT_EQ(roles[(*devices)[0].ID], "abr");
  EXPECT_EQ(roles[(*devices)[1].ID], "asbr");
  EXPECT_EQ(roles[(*devices)[2].ID], "internal");
  store::EventFilter filter;
  filter.AreaID = area;
  auto stored = store_->ListTopologyEvents(ctx_, filter);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Records.size(), 3u);

  // The three new devices are handed to on-demand discovery, once.
  ASSERT_TRUE(Eventually([&] { return !discover.All().empty(); }));
  std::set<std::string> asked;
  const auto requests = discover.All();
  for (const auto& id : requests.front()["device_ids"]) asked.insert(id.get<std::string>());
  EXPECT_EQ(asked, (std::set<std::string>{(*devices)[0].ID, (*devices)[1].ID, (*devices)[2].ID}))
      << nlohmann::json(discover.All()).dump();
  // There is no publisher hash, so the repeat runs in full and finds nothing to report; the empty
  // change list is then replaced by one "full_sync". A second discovery request would have been
  // published before this second diff, which is why the request count is read after it.
  ASSERT_TRUE(bus_->Publish("lantix.topology." + network_ + ".ospfv2", bus::EncodeJSON(evt)));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 2; }));
  EXPECT_EQ(diffs_->ForArea(area).back()["changes"][0]["action"], "full_sync");
  EXPECT_EQ(discover.All().size(), 1u);
}

// An engine that has just started has no earlier view of an area to compare with. Its first
// snapshot is therefore written but not reported in detail, or a restart would announce a whole
// network as news.
TEST_F(PipelineTest, FirstSnapshotAfterStartIsQuietForAnAreaWithLinks) {
  // The start time lies an hour back, so this engine does not count as freshly started. The second
  // engine below is given no such time and shows the quiet first snapshot.
  Build({WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  auto evt = Snapshot({Dev(R(8, 1)), Dev(R(8, 2))});
  bus::SnapshotLink link;
  link.RouterA = R(8, 1);
  link.RouterB = R(8, 2);
  link.CostAtoB = 10;
  link.CostBtoA = 10;
  link.Type = "point-to-point";
  link.State = "up";
  evt.Links->push_back(link);
  ASSERT_TRUE(Apply(evt));
  const std::string area = AreaUUID(evt);
  ASSERT_FALSE(area.empty());

  // A freshly started engine: its first snapshot of the area writes but reports nothing.
  auto [ctx2, cancel2] = Context::WithCancel(ctx_);
  // A second engine on the same bus and store: it shares the rows but none of the first one's
  // memory. `Run` blocks until its context is cancelled and so needs a thread of its own.
  auto fresh = NewEngine(*bus_, *store_, nullptr, 90, log_);
  Status run2 = Ok();
  std::thread runner2([&] { run2 = fresh->Run(ctx2); });
  // Both engines log to one writer and the first has already logged its start, so the second line
  // is the sign that the new engine is ready.
  ASSERT_TRUE(Eventually([&] { return writer_->Matching({"engine started"}).size() == 2; }));
  auto more = evt;
  more.Devices->push_back(Dev(R(8, 3)));
  ASSERT_TRUE(fresh->applySnapshot(ctx_, snapshotWork{more, nullptr}));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 2; }));
  // Router 3 is new in this snapshot, yet the diff holds a lone "full_sync". The device count
  // below shows that it was written all the same.
  auto quiet = diffs_->ForArea(area).back()["changes"];
  ASSERT_EQ(quiet.size(), 1u) << quiet.dump();
  EXPECT_EQ(quiet[0]["action"], "full_sync");
  EXPECT_FALSE(writer_->Matching({"suppressing diff events for first snapshot after startup (warmup)"}).empty());
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, area)->size(), 3u);

  // Its next snapshot of the area reports again.
  more.Devices->push_back(Dev(R(8, 4)));
  ASSERT_TRUE(fresh->applySnapshot(ctx_, snapshotWork{more, nullptr}));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 3; }));
  // Only router 4 is reported. The addition of router 3, held back in the quiet snapshot, is not
  // made up for later.
  auto loud = diffs_->ForArea(area).back()["changes"];
  ASSERT_EQ(loud.size(), 1u) << loud.dump();
  EXPECT_EQ(loud[0]["action"], "device_added");
  EXPECT_EQ(loud[0]["data"]["router_id"], R(8, 4));
  // The cancel has to come before the join, because `Run` returns on the cancelled context.
  cancel2();
  runner2.join();
  EXPECT_TRUE(run2);
}

TEST_F(PipelineTest, UnchangedPublisherHashIsSkippedWithinTheWindowOnly) {
  metrics::Registry registry;
  auto em = metrics::NewEngineMetrics(registry);
  ASSERT_TRUE(em);
  // A window of one second lets the test outwait it; the sleep of 1100 ms further down is chosen
  // to lie just beyond.
  Build({WithUnchangedWindow(std::chrono::seconds(1))}, em->get());
  Start();
  auto evt = Snapshot({Dev(R(1, 1)), Dev(R(1, 2))});
  evt.TopoHash = 4242;
  ASSERT_TRUE(Apply(evt));
  const std::string area = AreaUUID(evt);
  ASSERT_FALSE(area.empty());
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 1; }));

  // Same hash at once: skipped (no transaction, no diff), the area still counts as live.
  const Time before = Now();
  // The skip still renews the time the area was last seen. Without that, a stable area whose
  // collector publishes on schedule would in the end be taken for stale.
  ASSERT_TRUE(Apply(evt));
  EXPECT_EQ((*em)->SnapshotsSkipped().Value(), 1);
  EXPECT_GE(engine_->areaLastSeen(area).value_or(Time{}), before);

  // A truncation flag (either value), a different hash or no hash: written in full.
  auto flagged = evt;
  // The skip asks whether the flag is present and not what it says, so `false` forces a full write
  // just like `true`. A snapshot with the flag carries a verdict that has to be stored even when
  // the topology is the same.
  flagged.LSDBTruncated = false;
  ASSERT_TRUE(Apply(flagged));
  auto other = evt;
  other.TopoHash = 99;
  ASSERT_TRUE(Apply(other));
  auto none = evt;
  // A hash of 0 stands for none. It neither matches a stored hash nor replaces one, so after this
  // write the skip state still holds 99.
  none.TopoHash = 0;
  ASSERT_TRUE(Apply(none));
  // Four diffs: the first write, the flagged one, the one with hash 99 and the one without a hash.
  // The skipped snapshot left none.
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 4; }));
  EXPECT_EQ((*em)->SnapshotsSkipped().Value(), 1);

  // The unchanged snapshot after the window: a full write with a single full_sync.
  ASSERT_TRUE(Apply(evt));  // hash 4242 again after 99 and 0: the skip state holds 99
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(Apply(evt));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 6; }));
  EXPECT_EQ((*em)->SnapshotsSkipped().Value(), 1);
  auto last = diffs_->ForArea(area).back();
  ASSERT_EQ(last["changes"].size(), 1u);
  EXPECT_EQ(last["changes"][0]["action"], "full_sync");
  EXPECT_EQ(last["changes"][0]["data"]["area_id"], "0.0.0.0");
  EXPECT_EQ(last["changes"][0]["data"]["device_count"], 2);
  EXPECT_EQ(last["area_id"], area);

  // An empty snapshot clears the area's skip states, so the same hash is written again.
  auto empty = Snapshot({});
  // The empty snapshot drops the skip state of every collector of the area, and with its own hash
  // of 0 it stores none. It is diff 7 and the write after it diff 8, although that hash was
  // written in full just before.
  ASSERT_TRUE(Apply(empty));
  ASSERT_TRUE(Apply(evt));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 8; }));
  EXPECT_EQ((*em)->SnapshotsSkipped().Value(), 1);
}

// Runs refused and accepted collectors through the pipeline itself and checks that a refusal
// leaves no trace, neither in the engine's cache nor as a network in the store.
TEST_F(PipelineTest, CollectorAdmissionDropsUnknownDisabledAndReversionedCollectors) {
  Build();
  Start();
  const std::string base = network_;
  MakeCollector(base + "-off", false);
  MakeCollector(base + "-on", true);
  // Read back from the store, because the cases need the version the configuration has there.
  auto on = store_->GetCollectorConfigByName(ctx_, base + "-on").value();
  ASSERT_GE(on.ConfigVersion, 1);
  struct Case {
    std::string collector;
    int version;
    bool applied;
  };
  // One above the stored version is refused as well, so a stated version has to match exactly.
  // Versions are taken relative to the stored one, so the table does not depend on the number at
  // which a new configuration starts.
  const std::vector<Case> cases = {
      {base + "-unknown", 0, false},
      {base + "-off", 0, false},
      {base + "-on", static_cast<int>(on.ConfigVersion) + 1, false},
      {base + "-on", static_cast<int>(on.ConfigVersion), true},
      {base + "-on", 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A network for each case: an area created by an accepted snapshot would otherwise make a
    // later refused one look applied.
    network_ = base + "-case" + std::to_string(n++);
    auto evt = Snapshot({Dev(R(2, 1))}, c.collector);
    evt.CollectorConfigVersion = c.version;
    ASSERT_TRUE(Apply(evt)) << c.collector;
    EXPECT_EQ(!AreaUUID(evt).empty(), c.applied) << c.collector << " v" << c.version;
    auto net = store_->GetNetworkByName(ctx_, network_);
    EXPECT_EQ(net.has_value(), c.applied) << c.collector << " v" << c.version;
  }
  // The switched-off collector and the one with the wrong version share this log line, hence at
  // least two.
  EXPECT_GE(writer_->Matching({"dropping snapshot from disabled or deleted collector"}).size(), 2u);
  // Exactly one line, although the snapshot is kept for later: a kept snapshot is taken up again
  // only after its collector has been found, so waiting does not repeat the warning.
  EXPECT_EQ(writer_->Matching({"dropping snapshot from unknown collector: register it with POST /api/v1/collectors",
                               base + "-unknown"})
                .size(),
            1u);

  // An applied snapshot of a known collector records its coverage of the area.
  network_ = base + "-case4";
  auto evt = Snapshot({Dev(R(2, 1))}, base + "-on");
  // "case4" is the last row of the table, an accepted one. One area coming back shows that the
  // collector's coverage was recorded for it.
  auto covered = store_->TouchCollectorAreaRetention(ctx_, on.ID, {AreaUUID(evt)});
  ASSERT_TRUE(covered) << covered.error().message();
  EXPECT_EQ(covered->size(), 1u);

  // A truncation flag records the collector's health verdict on the area.
  for (bool truncated : {true, false}) {
    // The order matters: the area is first counted as truncated and then, with `false`, no longer.
    // This shows that the newer verdict replaces the older one.
    auto flagged = evt;
    flagged.LSDBTruncated = truncated;
    flagged.LSDBLSACount = 12;
    ASSERT_TRUE(Apply(flagged));
    auto n = store_->CountLSDBTruncatedAreas(ctx_, {AreaUUID(evt)});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, truncated ? 1 : 0);
  }
}

// A collector that publishes before it is registered (or while switched off): the line
// says how to register it, and once it is registered (switched on) its last snapshot
// is applied within seconds, not at its next periodic publication; the collector then
// reads "running" with last_data_at.
TEST_F(PipelineTest, SnapshotOfACollectorRegisteredLaterIsAppliedWithinSeconds) {
  Build();
  Start();
  const std::string base = network_;
  // The two ways in which a collector can be not yet admitted. They take different branches in the
  // pipeline, but both keep the snapshot.
  struct Case {
    std::string collector;
    bool exists_disabled;  // false: unknown until registered
    const char* line;
  };
  const std::vector<Case> cases = {
      {base + "-late", false,
       "dropping snapshot from unknown collector: register it with POST /api/v1/collectors (see README: Adding a "
       "network)"},
      {base + "-off", true, "dropping snapshot from disabled or deleted collector"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collector);
    network_ = base + "-net" + std::to_string(n++);
    if (c.exists_disabled) MakeCollector(c.collector, false);
    // `n` has already been raised here, so the first case uses routers from `R(21, ...)` and the
    // second from `R(22, ...)`. Neither case finds the other's devices.
    auto evt = Snapshot({Dev(R(20 + n, 1)), Dev(R(20 + n, 2))}, c.collector);
    ASSERT_TRUE(Apply(evt));
    EXPECT_TRUE(AreaUUID(evt).empty()) << "nothing is applied before the collector is admitted";
    // Filtering on the collector's name keeps the lines of the two cases apart in the shared log.
    EXPECT_EQ(writer_->Matching({c.line, "\"collector\":\"" + c.collector + "\""}).size(), 1u) << writer_->All();
    // Still refused a second later: the kept snapshot waits for the registration.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(AreaUUID(evt).empty());

    std::string id;
    if (c.exists_disabled) {
      auto cfg = store_->GetCollectorConfigByName(ctx_, c.collector);
      ASSERT_TRUE(cfg);
      cfg->Enabled = true;
      ASSERT_TRUE(store_->UpdateCollectorConfig(ctx_, *cfg));
      // Data turns a collector to "running" only from a state that says nothing has come yet. The
      // status is put to "pending" so that the check further down sees this change happen.
      ASSERT_TRUE(store_->UpdateCollectorStatus(ctx_, cfg->ID, "pending", std::nullopt));
      id = cfg->ID;
    } else {
      MakeCollector(c.collector, true);
      id = store_->GetCollectorConfigByName(ctx_, c.collector).value().ID;
    }
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return !AreaUUID(evt).empty(); }, std::chrono::seconds(5)))
        << "the kept snapshot was not applied within 5 s of the registration\n"
        << writer_->All();
    const auto shown = std::chrono::steady_clock::now() - registered;
    EXPECT_LT(shown, std::chrono::seconds(5));
    auto devices = store_->ListDevicesByArea(ctx_, AreaUUID(evt));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 2u);
    // The status and the time of the last data are written during admission, before phase 1. Once
    // the area is known they are in the store, and no further wait is needed.
    auto cfg = store_->GetCollectorConfig(ctx_, id);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Status, "running");
    EXPECT_TRUE(cfg->LastDataAt.has_value());
    EXPECT_TRUE(cfg->LastSeen.has_value());
  }

  // A kept snapshot never replaces newer data: one refused before the collector's last
  // admitted snapshot is skipped when it comes back.
  network_ = base + "-newer";
  const std::string late = base + "-newer-c";
  auto old_evt = Snapshot({Dev(R(30, 1)), Dev(R(30, 2)), Dev(R(30, 3))}, late);
  MakeCollector(late, true);
  // Ten seconds back places the refusal before the admission of `new_evt`. The pipeline compares
  // the two times and passes over the kept snapshot, because the collector's last admission is the
  // later one.
  const Time refused_at = Now() - std::chrono::seconds(10);
  auto new_evt = Snapshot({Dev(R(30, 1))}, late);
  ASSERT_TRUE(Apply(new_evt));
  // Built by hand in the form in which a kept snapshot comes back: the work item carries the time
  // at which it was first refused. That time also prevents it from being kept a second time.
  snapshotWork kept{old_evt, nullptr};
  kept.parkedAt = refused_at;
  ASSERT_TRUE(engine_->applySnapshot(ctx_, std::move(kept)));
  EXPECT_EQ(writer_->Matching({"kept snapshot superseded by a newer one of its collector", late}).size(), 1u)
      << writer_->All();
  auto devices = store_->ListDevicesByArea(ctx_, AreaUUID(new_evt));
  ASSERT_TRUE(devices);
  // The older snapshot lists three routers, so a count of one proves that it was not written over
  // the newer state.
  EXPECT_EQ(devices->size(), 1u);
  EXPECT_EQ(engine_->pipeline().parkedCount(), 0u);

  // What is kept stays bounded: strangers beyond the limit push the oldest out.
  for (size_t i = 0; i < kMaxParkedSnapshots + 8; ++i) {
    // The key of a kept snapshot is collector and area. With one shared collector name each would
    // replace the one before, and the limit would not be reached.
    auto stranger = Snapshot({Dev(R(31, 1))}, base + "-stranger-" + std::to_string(i));
    engine_->pipeline().parkSnapshot(snapshotWork{stranger, nullptr});
  }
  // Each entry is counted as 256 * 1 + 1024 = 1280 bytes, one device and no links, so it is the
  // limit on the number and not the one on bytes that applies. The eight surplus entries each push
  // out the oldest one present.
  EXPECT_EQ(engine_->pipeline().parkedCount(), kMaxParkedSnapshots);
}

// A database that cannot answer the collector look-up drops the snapshot as a
// failure (error line with the cause, error metric), never as a deleted collector.
TEST_F(PipelineTest, CollectorLookUpFailureIsCountedAsAnError) {
  // Two ways for the look-up to fail with something other than "not found". The pipeline has to
  // tell them apart from a missing collector, because a missing one is reported as a matter for
  // the operator and a failure is counted as an error.
  struct Case {
    const char* name;
    bool migrated;     // false: the tables are missing
    bool connectable;  // false: the database refuses new sessions
  };
  const Case cases[] = {{"tables missing", false, true}, {"database unreachable", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ruins a database of its own, so the one the fixture uses stays usable for the rest
    // of the run.
    const std::string url = testutil::CreateTestDatabase(db_admin_url_, "lookupfail");
    if (c.migrated) {
      ASSERT_TRUE(store::RunMigrations(url));
    }
    auto st = store::postgres::New(ctx_, url, log_);
    ASSERT_TRUE(st) << st.error().message();
    auto db = std::move(*st);
    if (!c.connectable) {
      // Every pooled session ends and no new one is let in: the pool can only fail.
      auto admin = store::postgres::New(ctx_, db_admin_url_, log_);
      ASSERT_TRUE(admin);
      // Cuts the database name out of the URL, from the last slash to the question mark. Without a
      // question mark `find` gives `npos` and the length then reaches to the end of the text.
      const std::string name = url.substr(url.rfind('/') + 1, url.find('?') - url.rfind('/') - 1);
      // New sessions are barred before the old ones are ended; the other way round the pool could
      // reconnect in between. The name is quoted into the text because this statement takes no
      // parameters.
      ASSERT_TRUE((*admin)->Exec(ctx_, fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS false", name)));
      ASSERT_TRUE((*admin)->Exec(ctx_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                                 store::postgres::Args(name)));
      (*admin)->Close();
    }
    metrics::Registry registry;
    auto em = metrics::NewEngineMetrics(registry);
    ASSERT_TRUE(em);
    // The log is shared by both cases and with the fixture. Everything below looks at the lines
    // after this mark, so the first case cannot satisfy the checks of the second.
    const size_t before = writer_->Lines().size();
    auto engine = NewEngine(*bus_, *db, em->get(), 90, log_, {});
    auto [runCtx, stop] = Context::WithCancel(ctx_);
    std::thread runner([&, c = runCtx] { (void)engine->Run(c); });
    ASSERT_TRUE(Eventually([&] {
      const auto l = writer_->Lines();
      return std::any_of(l.begin() + static_cast<std::ptrdiff_t>(before), l.end(),
                         [](const std::string& x) { return x.find("engine started") != std::string::npos; });
    })) << writer_->All();
    auto evt = Snapshot({Dev(R(3, 1))}, network_ + "-somebody");
    // The result is true even though the snapshot was lost: the pipeline reports a failed look-up
    // by log and metric, not by its status.
    EXPECT_TRUE(engine->applySnapshot(ctx_, snapshotWork{evt, nullptr}));
    // The engine is stopped before the log is copied, so the counts are taken from a finished
    // list.
    stop();
    runner.join();
    const auto all = writer_->Lines();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Counts the lines that contain every given part. Message, level, collector and cause must
    // thus be on one line and not spread over several.
    auto count = [&](std::initializer_list<std::string_view> parts) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; });
      });
    };
    EXPECT_EQ(count({"dropping snapshot: collector look-up failed", "\"level\":\"error\"",
                     "\"collector\":\"" + network_ + "-somebody\"", "\"error\":"}),
              1)
        << writer_->All();
    EXPECT_EQ(count({"dropping snapshot from disabled or deleted collector"}), 0);
    // The registry belongs to this case alone, so the counter reads exactly 1 in both rounds.
    EXPECT_NE(registry.Expose().find("lantix_engine_snapshot_errors_total 1"), std::string::npos)
        << registry.Expose();
    // The engine refers to the store and has to go first. The pool is then closed, since
    // PostgreSQL refuses to drop a database that still has sessions.
    engine.reset();
    db->Close();
    testutil::DropTestDatabase(db_admin_url_, url);
  }
}

// PostgreSQL ends every session (as a restart does) under a running engine: the
// next snapshot of a configured collector is applied, not dropped.
TEST_F(PipelineTest, SnapshotAfterTheDatabaseEndedEverySessionIsApplied) {
  Build();
  Start();
  const std::string collector = network_ + "-live";
  MakeCollector(collector, true);
  auto evt = Snapshot({Dev(R(4, 1))}, collector);
  const std::string subject = "lantix.topology." + network_ + ".ospfv2";
  ASSERT_TRUE(bus_->Publish(subject, bus::EncodeJSON(evt)));
  std::string area;
  ASSERT_TRUE(Eventually([&] { return !(area = AreaUUID(evt)).empty() && !diffs_->ForArea(area).empty(); }))
      << writer_->All();
  // The sessions the database is about to end sit idle in the pool.
  ASSERT_TRUE(Eventually([&] { return store_->Pool().Stat().IdleConns >= 1; }));

  // The sessions are ended from a connection made with the admin URL, so the caller does not need
  // the engine's own pool for it.
  auto admin = store::postgres::New(ctx_, db_admin_url_, log_);
  ASSERT_TRUE(admin);
  // Finds the engine's database through the process ID of one of its sessions and leaves out the
  // calling session. The count covers the sessions that were told to end, and the check for at
  // least one proves that there was something to break.
  auto ended = (*admin)->QueryRow(
      ctx_,
      "SELECT count(pg_terminate_backend(a.pid)) FROM pg_stat_activity a "
      "WHERE a.datname = (SELECT datname FROM pg_stat_activity WHERE pid = $1::int) AND a.pid <> pg_backend_pid()",
      store::postgres::Args(BackendPID()));
  ASSERT_TRUE(ended) << ended.error().message();
  int64_t n = 0;
  ASSERT_TRUE(ended->Scan(n));
  EXPECT_GE(n, 1);
  // `pg_terminate_backend` sends a signal and does not wait for the session to be gone, so the
  // sessions get a moment to close.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto next = Snapshot({Dev(R(4, 1)), Dev(R(4, 2))}, collector);
  ASSERT_TRUE(bus_->Publish(subject, bus::EncodeJSON(next)));
  // The second diff shows that the snapshot went all the way through on a new connection. Checking
  // the log for both messages below rules out that it was dropped or failed on the way.
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 2; })) << writer_->All();
  auto devices = store_->ListDevicesByArea(ctx_, area);
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_EQ(devices->size(), 2u);
  EXPECT_TRUE(writer_->Matching({"dropping snapshot"}).empty()) << writer_->All();
  EXPECT_TRUE(writer_->Matching({"failed to process topology snapshot"}).empty()) << writer_->All();
  (*admin)->Close();
}

// Calls the registration step directly inside transactions the test controls, with no engine
// running, to show that the new row stands or falls with the snapshot's transaction.
TEST_F(PipelineTest, AutoRegistrationCommitsWithTheTransaction) {
  Build();
  auto evt = Snapshot({Dev(R(3, 1))}, network_ + "-auto");
  evt.ProcessID.value = "7";
  // The hierarchy is created outside the two transactions, so rolling back the first does not take
  // away the area that the second refers to.
  auto hier = store_->EnsureHierarchy(ctx_, store::HierarchySpec{network_, 65001, "core", "global", "ospfv2", "7", "",
                                                                  "0.0.0.0", ""});
  ASSERT_TRUE(hier) << hier.error().message();

  // Rolled back with its transaction: nothing stays.
  auto rolled = store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
    engine_->pipeline().ensureCollectorConfigTx(ctx_, tx, evt, hier->AreaID);
    // A failed status from the function is what makes `WithTx` roll back. The registration itself
    // has gone through by then.
    return Fail(Code::kInternal, "roll back");
  });
  EXPECT_FALSE(rolled);
  EXPECT_FALSE(store_->GetCollectorConfigByName(ctx_, evt.CollectorID));

  ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
    engine_->pipeline().ensureCollectorConfigTx(ctx_, tx, evt, hier->AreaID);
    engine_->pipeline().ensureCollectorConfigTx(ctx_, tx, evt, hier->AreaID);  // exists now: nothing more
    return Ok();
  }));
  auto cfg = store_->GetCollectorConfigByName(ctx_, evt.CollectorID);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->AreaID.value_or(""), hier->AreaID);
  EXPECT_EQ(cfg->Description, "Auto-discovered from NATS (network=" + network_ + ", area=0.0.0.0)");
  EXPECT_EQ((*cfg->Config)["collector"]["autonomous_system"], 65001);
  EXPECT_EQ((*cfg->Config)["collector"]["protocol_instance"]["process_id"], "7");
  EXPECT_EQ((*cfg->Config)["ospf"]["area"], "0.0.0.0");
  // Still version 1: the second call in the same transaction found the row and did not write it
  // again.
  EXPECT_EQ(cfg->ConfigVersion, 1);
  // One line per creation: the rolled-back one and the committed one.
  EXPECT_EQ(writer_->Matching({"auto-registered collector config"}).size(), 2u);
}

// Covers the gap between the pipeline's check of the collector and its first transaction. A
// snapshot that states a configuration version belonged to the deleted row and is given up; one
// with version 0 is taken as a newcomer and registers the collector anew.
TEST_F(PipelineTest, CollectorDeletedBeforePhaseOneIsSupersededOrReRegistered) {
  Build();
  const std::string name = network_ + "-gone";
  for (int version : {1, 0}) {
    // The name can be used twice because the first round, with version 1, ends with no such
    // collector. With the versions in reverse order the second creation would meet the row that
    // was registered anew.
    auto cfg = MakeCollector(name, true);
    auto evt = Snapshot({Dev(R(9, 1))}, name);
    evt.CollectorConfigVersion = version;
    // Filled by hand with what the pipeline would have set before phase 1. That is what lets the
    // test put the deletion exactly between the two steps.
    snapshotState st;
    st.snapshot = &evt;
    st.collectorConfigID = cfg.ID;
    st.evidenceSource = "lsdb_read";
    st.isOSPF = true;
    st.processingStart = Now();
    // The configuration goes after the pipeline's own check and before phase 1.
    ASSERT_TRUE(store_->DeleteCollectorConfig(ctx_, cfg.ID));
    auto p1 = engine_->runTxWithRetryPath(ctx_, "snapshot_p1",
                                          [&](store::Store& tx) { return engine_->pipeline().applyPhase1(ctx_, tx, st); });
    auto now = store_->GetCollectorConfigByName(ctx_, name);
    if (version > 0) {
      ASSERT_FALSE(p1);
      EXPECT_TRUE(isSnapshotSuperseded(p1.error())) << p1.error().message();
      EXPECT_FALSE(now);
      EXPECT_FALSE(store_->GetNetworkByName(ctx_, network_));  // rolled back
    } else {
      ASSERT_TRUE(p1) << p1.error().message() << writer_->All();
      ASSERT_TRUE(now);
      EXPECT_TRUE(now->Enabled);
      // The new row points to the area of the snapshot. The deleted one had its "-home" area, so
      // this also shows that the row was made anew.
      EXPECT_EQ(now->AreaID.value_or(""), st.areaUUID);
      EXPECT_EQ(store_->ListDevicesByArea(ctx_, st.areaUUID)->size(), 1u);
    }
  }
}

// A flagged area reports its recovery once, on the next snapshot that commits. Whether an event is
// stored as well depends on whether the stale state itself was stored.
TEST_F(PipelineTest, StaleAreaRecoversOnItsNextCommittedSnapshot) {
  Build();
  Start();
  auto evt = Snapshot({Dev(R(4, 1))});
  ASSERT_TRUE(Apply(evt));
  const std::string area = AreaUUID(evt);
  ASSERT_FALSE(area.empty());
  // Counts over all diffs of the area so far, adding 1 for each match. The expected numbers are
  // therefore running totals: 1, then 2, then still 2.
  auto recoveries = [&] {
    int n = 0;
    for (const auto& d : diffs_->ForArea(area)) {
      for (const auto& c : d["changes"]) n += c["action"] == "area_recovered";
    }
    return n;
  };
  auto storedRecoveries = [&] {
    store::EventFilter filter;
    filter.AreaID = area;
    filter.EventType = "area_recovered";
    auto page = store_->ListTopologyEvents(ctx_, filter);
    // A failed query gives 99, which equals none of the expected counts, so it cannot pass for "no
    // events".
    return page ? page->Records.size() : size_t(99);
  };

  // Flagged but not stored as stale: the diff only.
  engine_->markAreaStale(area, false);
  ASSERT_TRUE(Apply(evt));
  ASSERT_TRUE(Eventually([&] { return recoveries() == 1; }));
  // Needs no wait: stored events are written in phase 2, before the diff that was just waited for.
  EXPECT_EQ(storedRecoveries(), 0u);

  // Flagged and stored: the diff and the stored event; the flags are gone afterwards.
  engine_->markAreaStale(area, true);
  ASSERT_TRUE(Apply(evt));
  ASSERT_TRUE(Eventually([&] { return recoveries() == 2; }));
  EXPECT_EQ(storedRecoveries(), 1u);
  ASSERT_TRUE(Apply(evt));
  // An absence cannot be polled for, so the test allows a fixed time in which an unwanted third
  // recovery would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recoveries(), 2);
}

// Two kinds of bad input end in different places: what cannot be decoded stops before the
// pipeline, and what the database refuses undoes the whole first transaction.
TEST_F(PipelineTest, BadPayloadsAreDroppedAndNeverHalfWritten) {
  Build();
  Start();
  // Undecodable: counted and dropped by the intake.
  ASSERT_TRUE(bus_->Publish("lantix.topology." + network_, "{not json"));
  // This is valid JSON of the right type, but the device list is a text, so it fails on its
  // structure and not on its syntax.
  ASSERT_TRUE(bus_->Publish("lantix.topology." + network_, R"({"type":"topology.snapshot","devices":"many"})"));
  ASSERT_TRUE(Eventually([&] { return engine_->malformed() >= 2; }));

  // Decodes, but one router ID the database refuses: the whole phase 1 rolls back,
  // even the hierarchy it created, and the worker goes on.
  auto bad = Snapshot({Dev(R(5, 1)), Dev(R(5, 2)), Dev("not-an-address")});
  auto st = Apply(bad);
  // Unlike a dropped snapshot, a failed phase 1 comes back as an error. Its text names the step
  // that failed, which the next line relies on.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("upsert devices batch"), std::string::npos) << st.error().message();
  EXPECT_FALSE(store_->GetNetworkByName(ctx_, network_));
  EXPECT_TRUE(AreaUUID(bad).empty());
  ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"failed to process topology snapshot"}).empty(); }));

  // The same worker takes the next snapshot of the area.
  auto good = Snapshot({Dev(R(5, 1)), Dev(R(5, 2))});
  // The same two good routers as before, this time over the bus. They can be written only if the
  // failed attempt left neither rows nor locks behind.
  ASSERT_TRUE(bus_->Publish("lantix.topology." + network_, bus::EncodeJSON(good)));
  ASSERT_TRUE(Eventually([&] { return !AreaUUID(good).empty(); })) << writer_->All();
  auto devices = store_->ListDevicesByArea(ctx_, AreaUUID(good));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 2u);
}

TEST_F(PipelineTest, DeviceEventsFlagsReappearanceAndSyntheticRouterIDs) {
  Build();
  Start();
  const std::string collector = network_ + "-c";
  MakeCollector(collector, true);
  auto first = Snapshot({Dev(R(6, 1)), Dev(R(6, 2))}, collector);
  (*first.Devices)[1].SystemID = SysID(62);
  ASSERT_TRUE(Apply(first));
  const std::string area = AreaUUID(first);
  ASSERT_FALSE(area.empty());

  // A second collector of the area sees a third router; for the first collector it
  // is a stored device it did not see last time: "reappeared".
  const std::string other = network_ + "-d";
  MakeCollector(other, true);
  // This is diff 2 of the area. It makes router 3 a stored device without putting it into the
  // first collector's view, since views are kept per collector.
  ASSERT_TRUE(Apply(Snapshot({Dev(R(6, 1)), Dev(R(6, 3))}, other)));

  auto second = Snapshot({Dev(R(6, 1)), Dev(R(6, 2)), Dev(R(6, 3)),
                          Dev("198.18.0.62")},  // the synthetic ID of a known router
                         collector);
  (*second.Devices)[0].IsOSPFABR = true;  // flags change
  (*second.Devices)[0].IsABR = true;
  (*second.Devices)[3].SystemID = SysID(62);
  ASSERT_TRUE(Apply(second));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 3; }));
  auto changes = diffs_->ForArea(area).back()["changes"];
  std::vector<std::string> actions;
  for (const auto& c : changes) actions.push_back(c["action"].get<std::string>() + ":" + c["data"].value("router_id", ""));
  // One change each for routers 1 and 3, and none for the fourth entry. Its system ID is that of
  // router 2, so it counts as that router and not as a new one.
  EXPECT_EQ(actions, (std::vector<std::string>{"device_flags_changed:" + R(6, 1), "device_added:" + R(6, 3)}))
      << changes.dump();
  // The change is still called "device_added", with the mark that the row existed before; a reader
  // of the diff can tell the two apart by that.
  EXPECT_EQ(changes[1]["data"]["reappeared"], true);
  EXPECT_EQ(changes[0]["data"]["new_abr"], true);
  EXPECT_EQ(changes[0]["data"]["old_abr"], false);

  // The synthetic router was written under the stored router's ID: no fourth device.
  auto devices = store_->ListDevicesByArea(ctx_, area);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 3u);
}

// Takes away the router at the end of the chain 1-2-3 and follows the loss from the diff to the
// incident made out of the stored events.
TEST_F(PipelineTest, RemovedRouterBecomesAnIncident) {
  Build({WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  SubjectRecorder incidents(*bus_, bus::kIncidentSubject);
  auto p2p = [](std::string a, std::string b) {
    bus::SnapshotLink l;
    l.RouterA = std::move(a);
    l.RouterB = std::move(b);
    l.CostAtoB = 10;
    l.CostBtoA = 10;
    l.Type = "point-to-point";
    l.State = "up";
    return l;
  };
  auto full = Snapshot({Dev(R(7, 1)), Dev(R(7, 2)), Dev(R(7, 3))});
  *full.Links = {p2p(R(7, 1), R(7, 2)), p2p(R(7, 2), R(7, 3))};
  ASSERT_TRUE(Apply(full));
  const std::string area = AreaUUID(full);
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 1; }));
  int added = 0;
  const auto firstChanges = diffs_->ForArea(area).back()["changes"];
  for (const auto& c : firstChanges) added += c["action"] == "link_added";
  // The first snapshot reports its links in full because the start time lies an hour back; a
  // freshly started engine would have kept them to itself.
  EXPECT_EQ(added, 2) << firstChanges.dump();

  auto evt = Snapshot({Dev(R(7, 1)), Dev(R(7, 2))});
  *evt.Links = {p2p(R(7, 1), R(7, 2))};
  ASSERT_TRUE(Apply(evt));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 2; }));
  auto changes = diffs_->ForArea(area).back()["changes"];
  // The link between 2 and 3 is missing from the snapshot too, and it is reported as a change of
  // state to "down" and not as a removal.
  ASSERT_EQ(changes.size(), 2u) << changes.dump();
  EXPECT_EQ(changes[0]["action"], "device_removed");
  EXPECT_EQ(changes[0]["data"]["router_id"], R(7, 3));
  EXPECT_EQ(changes[1]["action"], "link_state_changed");
  EXPECT_EQ(changes[1]["data"]["new_state"], "down");

  // Correlation is triggered after the events are published and works on its own, so it gets a
  // longer wait than the diffs.
  ASSERT_TRUE(Eventually([&] { return !incidents.ForArea(area).empty(); }, std::chrono::milliseconds(8000)))
      << writer_->All();
  auto incident = incidents.ForArea(area).front();
  EXPECT_NE(incident.dump().find(R(7, 3)), std::string::npos) << incident.dump();
}

TEST_F(PipelineTest, RouterMovedToANewIDIsPresentNotAddedOrRemoved) {
  Build();
  Start();
  auto first = Snapshot({Dev(R(10, 1)), Dev(R(10, 9))});
  (*first.Devices)[0].SystemID = SysID(1001);
  first.Protocol = "isis";
  first.AreaID = "level-2";
  ASSERT_TRUE(Apply(first));
  const std::string area = AreaUUID(first);
  ASSERT_FALSE(area.empty());
  // Taken before the move, so that the same row can be recognised afterwards under the new router
  // ID.
  const std::string id = store_->GetDeviceByRouterID(ctx_, R(10, 1))->ID;

  auto moved = first;
  (*moved.Devices)[0].RouterID = R(10, 2);
  ASSERT_TRUE(Apply(moved));
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 2; }));
  auto changes = diffs_->ForArea(area).back()["changes"];
  // The system ID stayed the same, so the stored device takes the new router ID. Nothing was added
  // or removed and the diff falls back to "full_sync"; a match by router ID alone would have
  // reported both.
  ASSERT_EQ(changes.size(), 1u) << changes.dump();
  EXPECT_EQ(changes[0]["action"], "full_sync");
  auto dev = store_->GetDeviceByRouterID(ctx_, R(10, 2));
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->ID, id);
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, area)->size(), 2u);
}

// PostgreSQL refuses an upsert that touches the same row twice in one statement, so repeated
// routers have to be merged before the write. The later entry wins as a whole, host name and role
// alike.
TEST_F(PipelineTest, RouterListedTwiceIsWrittenOnceWithTheLaterEntry) {
  Build();
  Start();
  auto evt = Snapshot({Dev(R(11, 1)), Dev(R(11, 2)), Dev(R(11, 1))});
  (*evt.Devices)[2].Hostname = "later";
  (*evt.Devices)[2].IsASBR = true;
  ASSERT_TRUE(Apply(evt)) << writer_->All();
  const std::string area = AreaUUID(evt);
  auto devices = store_->ListDevicesByArea(ctx_, area);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Hostname, "later");
  auto members = store_->ListMembershipsByArea(ctx_, area);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  for (const auto& m : *members) {
    if (m.DeviceID == (*devices)[0].ID) {
      EXPECT_EQ(m.Role, "asbr");
    }
  }
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 1; }));
  // Two routers give two changes, not three: the repeat is not reported either.
  EXPECT_EQ(diffs_->ForArea(area).front()["changes"].size(), 2u);
}

TEST_F(PipelineTest, DeadlockedTransactionRunsAgainUnderItsPathLabel) {
  metrics::Registry registry;
  auto em = metrics::NewEngineMetrics(registry);
  ASSERT_TRUE(em);
  Build({}, em->get());
  std::string areas[2];
  for (int i = 0; i < 2; ++i) {
    auto h = store_->EnsureHierarchy(ctx_, store::HierarchySpec{network_, 65001, "core", "global", "ospfv2", "1", "",
                                                                "0.0.0." + std::to_string(i + 1), ""});
    ASSERT_TRUE(h) << h.error().message();
    areas[i] = h->AreaID;
  }
  // Two transactions take the two areas' link-write locks in opposite order: the
  // database breaks the deadlock by failing one, which then runs again.
  std::atomic<int> holding{0};
  std::atomic<int> attempts{0};
  auto body = [&](int first) {
    return [&, first](store::Store& tx) -> Status {
      // The first two runs are the first attempts of the two threads. A retry cannot be among
      // them, because neither thread gets past its first attempt until both have taken a lock.
      const bool firstAttempt = attempts.fetch_add(1) < 2;
      if (auto s = tx.LockAreaForLinkWrites(ctx_, areas[first]); !s) return s;
      if (firstAttempt) {
        // Each thread waits here until both hold their first lock. Without this meeting point one
        // could take both locks and finish before the other began, and there would be no deadlock.
        holding.fetch_add(1);
        while (holding.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return tx.LockAreaForLinkWrites(ctx_, areas[1 - first]);
    };
  };
  Status r0 = Ok(), r1 = Ok();
  std::thread t0([&] { r0 = engine_->runTxWithRetryPath(ctx_, "snapshot_p1", body(0)); });
  std::thread t1([&] { r1 = engine_->runTxWithRetryPath(ctx_, "snapshot_p1", body(1)); });
  t0.join();
  t1.join();
  EXPECT_TRUE(r0) << r0.error().message();
  EXPECT_TRUE(r1) << r1.error().message();
  // Two first attempts and at least one repeat of the transaction that was made to fail.
  EXPECT_GE(attempts.load(), 3);
  EXPECT_NE(registry.Expose().find("lantix_engine_tx_retries_total{path=\"snapshot_p1\"} 1"), std::string::npos)
      << registry.Expose();
  EXPECT_FALSE(writer_->Matching({"retrying transaction after transient serialization/deadlock error",
                                  "\"path\":\"snapshot_p1\"", "\"attempt\":1"})
                   .empty());
}

TEST_F(PipelineTest, LargeSnapshotIsWrittenInSeveralStatementsOfOneTransaction) {
  Build();
  Start();
  std::vector<bus::SnapshotDevice> devices;
  for (int i = 0; i < 5000; ++i) devices.push_back(Dev(fmt::format("10.{}.{}.{}", 100 + i / 65536, (i / 256) % 256, i % 256)));
  auto evt = Snapshot(devices);
  auto payload = bus::EncodeJSON(evt);
  ASSERT_TRUE(Apply(evt));
  const std::string area = AreaUUID(evt);
  ASSERT_FALSE(area.empty());
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, area)->size(), 5000u);
  ASSERT_TRUE(Eventually([&] { return diffs_->ForArea(area).size() == 1; }));
  EXPECT_EQ(diffs_->ForArea(area).front()["changes"].size(), 5000u);
  EXPECT_GT(payload.size(), 100000u);
}

}  // namespace
}  // namespace lantix::engine

namespace lantix::engine {
namespace {

// The one text value a query gives, or empty.
std::string OneText(store::postgres::Store& s, std::string_view sql, const store::postgres::Args& args) {
  // A query that fails and one that finds no row both give the empty text, so callers that need a
  // row have to check for it.
  auto r = s.QueryRow(Context::Background(), sql, args);
  std::string v;
  if (!r || !r->Scan(v)) return "";
  return v;
}

// A known area's snapshot takes the hierarchy rows' locks (which every area of the
// network shares) only at the end of phase 1: while another session holds the network
// row, the snapshot has already renewed its devices when it waits.
TEST_F(PipelineTest, AKnownAreaLocksItsHierarchyRowsOnlyAtTheEndOfPhaseOne) {
  // The first snapshot makes the area known to the engine. From then on phase 1 starts from the
  // remembered hierarchy IDs and refreshes the chain last, which keeps the shared rows locked for
  // a shorter time.
  Build();
  Start();
  auto evt = Snapshot({Dev(R(41, 1)), Dev(R(41, 2))});
  ASSERT_TRUE(Apply(evt));
  const std::string area = AreaUUID(evt);
  ASSERT_FALSE(area.empty());
  auto devices = store_->ListDevicesByArea(ctx_, area);
  ASSERT_TRUE(devices && devices->size() == 2);
  const std::string before = OneText(*store_, "SELECT updated_at::text FROM network WHERE name = $1", store::postgres::Args(network_));

  std::atomic<bool> locked{false}, release{false};
  Status held = Ok();
  std::thread blocker([&] {
    // Holds the network row from a transaction of its own until `release` is set. Any write to
    // that row has to wait for it, which freezes the snapshot at the point to be examined.
    held = store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      auto st = dynamic_cast<store::postgres::Store&>(tx).Exec(
          ctx_, "SELECT id FROM network WHERE name = $1 FOR UPDATE", store::postgres::Args(network_));
      if (!st) return Fail(st.error());
      locked = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Ok();
    });
  });
  ASSERT_TRUE(Eventually([&] { return locked.load(); }));
  Status applied = Ok();
  std::thread snapshot([&] { applied = Apply(Snapshot({Dev(R(41, 1)), Dev(R(41, 2)), Dev(R(41, 3))})); });

  // The snapshot waits on the network row, holding the devices it renewed.
  const bool waiting = Eventually([&] {
    // Asks the server which sessions wait for a lock and picks the one that is writing the network
    // row. This shows the snapshot to be stopped there and not merely slow.
    return OneText(*store_, "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock' AND query LIKE 'INSERT INTO network%'",
               store::postgres::Args()) == "1";
  });
  std::string free = "?";
  if (waiting) {
    // `SKIP LOCKED` leaves out rows that another session has locked. A count of 0 means that the
    // snapshot already holds both devices; 2 would mean that it went for the network row first.
    free = OneText(*store_,
                   "SELECT count(*)::text FROM (SELECT id FROM device WHERE id = ANY($1::uuid[]) "
                   "FOR UPDATE SKIP LOCKED) s",
               store::postgres::Args(std::vector<std::string>{(*devices)[0].ID, (*devices)[1].ID}));
  }
  // The lock is released and both threads are joined before any result is asserted, so a failed
  // expectation here cannot leave a thread waiting.
  release = true;
  blocker.join();
  snapshot.join();
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(waiting) << "the snapshot never waited on the network row";
  EXPECT_EQ(free, "0") << "the snapshot waited before renewing its devices";
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, area)->size(), 3u);
  // The chain was still refreshed, by the snapshot's transaction.
  EXPECT_NE(OneText(*store_, "SELECT updated_at::text FROM network WHERE name = $1", store::postgres::Args(network_)), before);
}

// The hierarchy IDs a known area's snapshot starts from are checked against the chain
// as it stands at the end: after the area was renamed, or deleted, by another writer,
// the next snapshot lands in the area its names lead to and leaves the other alone.
TEST_F(PipelineTest, ASnapshotAfterItsAreaWasRenamedOrDeletedLandsInTheAreaItNames) {
  Build();
  Start();
  auto evt = Snapshot({Dev(R(42, 1)), Dev(R(42, 2))});
  ASSERT_TRUE(Apply(evt));
  const std::string first = AreaUUID(evt);
  ASSERT_FALSE(first.empty());

  // Changes the name behind the engine's back, so its remembered IDs now lead to an area with
  // another name.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE area SET area_id = '0.0.0.9' WHERE id = $1::uuid", store::postgres::Args(first)));
  auto more = Snapshot({Dev(R(42, 1)), Dev(R(42, 2)), Dev(R(42, 3))});
  ASSERT_TRUE(Apply(more));
  // Looks the area up by its names, from the network down, without using the engine's cache. The
  // cache is compared with this result further down.
  const std::string second = OneText(*store_,
      "SELECT a.id::text FROM area a JOIN protocol_instance p ON p.id = a.protocol_instance_id "
      "JOIN routing_domain d ON d.id = p.routing_domain_id JOIN autonomous_system s ON s.id = d.as_id "
      "JOIN network n ON n.id = s.network_id WHERE n.name = $1 AND a.area_id = '0.0.0.0'",
      store::postgres::Args(network_));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, second)->size(), 3u);
  // The first attempt wrote under the remembered ID and found at its end that the names lead
  // elsewhere. It was undone and run again with the chain resolved first, so the renamed area
  // keeps its two devices and the third router is not in it.
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, first)->size(), 2u) << "the renamed area took the snapshot";
  EXPECT_EQ(AreaUUID(more), second);

  ASSERT_TRUE(store_->Exec(ctx_, "DELETE FROM area WHERE id = $1::uuid", store::postgres::Args(second)));
  // With the area deleted the remembered IDs are of no use either. The pipeline forgets them after
  // the failed attempt and tries once more, which creates the area under a new ID.
  ASSERT_TRUE(Apply(evt));
  const std::string third = AreaUUID(evt);
  ASSERT_FALSE(third.empty());
  EXPECT_NE(third, second);
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, third)->size(), 2u);
}

// A link end left open is bound again only when a row that could bind it changed: a
// snapshot that changes nothing binding reads (or only costs) skips the binding, and
// an interface row that appears between two snapshots (as the SNMP poller writes
// them) is bound by the next one.
TEST_F(PipelineTest, AnOpenLinkEndIsRetriedOnlyWhenARowThatCouldBindItChanged) {
  Build();
  Start();
  // One interface for one of the two routers, so the link's second end has nothing to bind to.
  // `cost` is the only thing that differs between calls besides the timestamp.
  auto snapshot = [&](uint32_t cost) {
    auto evt = Snapshot({Dev(R(6, 1)), Dev(R(6, 2))});
    evt.Links = std::vector<bus::SnapshotLink>{{R(6, 1), R(6, 2), cost, cost, "point-to-point", "up", ""}};
    bus::SnapshotInterface a;
    a.RouterID = R(6, 1);
    a.IPAddress = fmt::format("10.{}.6.1", run_ % 256);
    a.Mask = "255.255.255.252";
    a.PeerID = R(6, 2);
    a.Cost = cost;
    a.LinkType = "point-to-point";
    evt.Interfaces = {a};
    evt.Timestamp = Now();
    return evt;
  };
  const auto& pipeline = engine_->pipeline();
  ASSERT_TRUE(Apply(snapshot(10)));  // binds the first end
  const std::string area = AreaUUID(snapshot(10));
  ASSERT_FALSE(area.empty());
  // Gives the two ends as one text with "-" for an open one, so a link bound at its source alone
  // reads as the interface's ID followed by " -".
  const std::string linkSQL =
      "SELECT COALESCE(source_interface_id::text, '-') || ' ' || COALESCE(destination_interface_id::text, '-') "
      "FROM link WHERE area_id = $1::uuid";
  const std::string first = OneText(*store_, linkSQL, store::postgres::Args(area));
  ASSERT_TRUE(first.ends_with(" -")) << first;
  ASSERT_NE(first, "- -");
  // Binding runs this second time because the first snapshot changed the rows it reads. Only a run
  // that changes nothing settles the inputs, so the skip count is 0 here and first rises with the
  // third snapshot.
  ASSERT_TRUE(Apply(snapshot(10)));  // runs, changes nothing
  EXPECT_EQ(pipeline.bindingsSkipped(), 0u);
  ASSERT_TRUE(Apply(snapshot(10)));  // nothing binding reads changed
  EXPECT_EQ(pipeline.bindingsSkipped(), 1u);
  ASSERT_TRUE(Apply(snapshot(20)));  // only costs changed
  EXPECT_EQ(pipeline.bindingsSkipped(), 2u);
  EXPECT_EQ(OneText(*store_, linkSQL, store::postgres::Args(area)), first);

  // The other end's interface appears between two snapshots: the next one binds it.
  const std::string second = OneText(
      *store_,
      "INSERT INTO interface (device_id, ip_address, area_id, mask, peer_id, cost, link_type, source, first_seen, "
      "last_seen) SELECT d.id, $2::inet, $1::uuid, '255.255.255.252', $3::inet, 20, 'point-to-point', 'ospf', NOW(), "
      "NOW() FROM device d WHERE d.router_id = $4::inet RETURNING id::text",
      store::postgres::Args(area, fmt::format("10.{}.6.2", run_ % 256), R(6, 1), R(6, 2)));
  // The new interface, 10.x.6.2, lies in the same /30 as 10.x.6.1 and names router 1 as its peer,
  // which is what the open end needs.
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(Apply(snapshot(20)));
  EXPECT_EQ(pipeline.bindingsSkipped(), 2u);
  // Drops the final "-" from the earlier text and puts the new ID in its place: the first end has
  // to stay as it was while the second is filled.
  EXPECT_EQ(OneText(*store_, linkSQL, store::postgres::Args(area)), first.substr(0, first.size() - 1) + second);

  // A binding taken away meanwhile is found again as well.
  ASSERT_TRUE(Apply(snapshot(20)));  // runs, changes nothing
  // Settles the inputs again, as at the start: the snapshot before it ran without a change, and
  // this one is skipped and brings the count to 3.
  ASSERT_TRUE(Apply(snapshot(20)));
  EXPECT_EQ(pipeline.bindingsSkipped(), 3u);
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE link SET destination_interface_id = NULL WHERE area_id = $1::uuid",
                           store::postgres::Args(area)));
  ASSERT_TRUE(Apply(snapshot(20)));
  // The count stays at 3, so clearing the link's end was noticed and binding ran. The link itself
  // is thus one of the inputs, not the interfaces alone.
  EXPECT_EQ(pipeline.bindingsSkipped(), 3u);
  EXPECT_EQ(OneText(*store_, linkSQL, store::postgres::Args(area)), first.substr(0, first.size() - 1) + second);
}

}  // namespace
}  // namespace lantix::engine
