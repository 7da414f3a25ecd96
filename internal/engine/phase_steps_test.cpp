// The link, stub, route, interface, segment-routing and phase-2 steps and the snapshot
// records against a real PostgreSQL, with the working state filled as the device
// part of phase 1 leaves it (devices and memberships already written by the store).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <unistd.h>

#include "internal/engine/admission.h"
#include "internal/engine/engine_test_support.h"
#include "internal/engine/snapshot_records.h"

namespace lantix::engine {
namespace {

using testing::EngineFixture;

// The IDs of the area, its protocol instance and its network, as EnsureHierarchy returned them.
// MakeArea fills them by position, so the order of the fields matters.
struct area {
  std::string id;
  std::string pi;
  std::string net;
};

// Builds a link from a to b, where ab is the cost in that direction and ba the cost back. An empty
// state and an empty segment key are allowed, and tests use them on purpose.
bus::SnapshotLink L(std::string a, std::string b, uint32_t ab, uint32_t ba, std::string type, std::string state,
                    std::string seg = "") {
  return bus::SnapshotLink{std::move(a), std::move(b), ab, ba, std::move(type), std::move(state), std::move(seg)};
}

// The device, link and stub lists are present but empty, which lets a test assign through them, as
// in *s.Links = {...}. Prepare keeps a pointer to the event, so it has to outlive the working
// state built from it.
bus::TopologySnapshotEvent Snapshot(std::string protocol, const std::vector<std::string>& rids) {
  bus::TopologySnapshotEvent e;
  e.Type = std::string(bus::kTopologySnapshotType);
  e.Protocol = std::move(protocol);
  e.AreaID = "0.0.0.0";
  e.Devices = std::vector<bus::SnapshotDevice>{};
  for (const auto& r : rids) {
    bus::SnapshotDevice d;
    d.RouterID = r;
    e.Devices->push_back(d);
  }
  e.Links = std::vector<bus::SnapshotLink>{};
  e.StubNets = std::vector<bus::SnapshotStub>{};
  return e;
}

// Returns the actions in the order in which the steps added them. Tests compare the whole list, so
// an extra entry or a changed order fails as well as a missing one.
std::vector<std::string> Actions(const snapshotState& st) {
  std::vector<std::string> out;
  for (const auto& c : st.changes) out.push_back(c.Action);
  return out;
}

// Returns the first change with this action or null. The pointer leads into st.changes and is
// valid only until that list grows, for example through phase 2 on the same state.
const bus::Change* FindChange(const snapshotState& st, std::string_view action) {
  for (const auto& c : st.changes) {
    if (c.Action == action) return &c;
  }
  return nullptr;
}

// Collects pointers into st.events in their stored order. They stay valid only while the list is
// not changed, so read them before another phase runs on this state.
std::vector<const store::TopologyEvent*> Events(const snapshotState& st, std::string_view type) {
  std::vector<const store::TopologyEvent*> out;
  for (const auto& e : st.events) {
    if (e.EventType == type) out.push_back(&e);
  }
  return out;
}

// Runs single steps of the pipeline against the database. The usual order in a test is MakeArea,
// AddDevices, a snapshot, Prepare, Phase1 and then perhaps Phase2. Prepare reads the stored rows,
// so it has to be called again after each phase that wrote something and is to serve as the
// previous state.
class PhaseSteps : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The base set-up may skip the test or fail fatally, and neither stops this function by
    // itself. Without the check, Build would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // Stale rows are kept for one hour here. The test of long-down links relies on this number
    // when it moves the clock by two hours.
    Build({WithStaleRetentionHours(1)});
  }

  // Router IDs are global: the devices go with the test, so a repeated run starts clean.
  void TearDown() override {
    // store_ can be null when the set-up was skipped. The devices are deleted before the base
    // class tears down what they are deleted with, and a failed deletion is ignored, as the test
    // has already given its result.
    if (store_) {
      for (const auto& id : created_) (void)store_->DeleteDevice(ctx_, id);
    }
    EngineFixture::TearDown();
  }

  // The counter separates calls within a process, the process ID separates test processes that run
  // against one server, and the test name makes leftover rows easy to trace.
  std::string Unique(std::string_view what) {
    static std::atomic<int> seq{0};
    return fmt::format("{}-{}-{}-{}", what, ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       ::getpid(), ++seq);
  }

  // Without a network name each call gets a network of its own, so areas of different tests do not
  // meet. Passing the name of an earlier area together with the same protocol puts the new area
  // into the same protocol instance, because the remaining fields are fixed.
  area MakeArea(const std::string& protocol, const std::string& label = "0.0.0.0", std::string network = "") {
    store::HierarchySpec h;
    h.NetworkName = network.empty() ? Unique("net") : network;
    h.ASN = 65000;
    h.DomainName = "d";
    h.DomainType = "global";
    h.Protocol = protocol;
    h.ProcessID = "1";
    h.AreaID = label;
    auto r = store_->EnsureHierarchy(ctx_, h);
    EXPECT_TRUE(r) << r.error().message();
    // Kept by area ID so that a test can look the name up later and create a second area in the
    // same instance.
    net_names_[r->AreaID] = h.NetworkName;
    return area{r->AreaID, r->ProtocolInstanceID, r->NetworkID};
  }

  // Devices written and made members of the area, as the device step does.
  std::map<std::string, std::string> AddDevices(const area& a, const std::vector<std::string>& rids,
                                                const std::string& protocol = "ospfv2",
                                                const std::vector<std::string>& system_ids = {}) {
    // The vector gets its full size before pointers to its elements are taken; growing it later
    // would leave them dangling. The batch call writes the IDs into these elements, and the
    // memberships below are built from them, so the devices have to be written first.
    std::vector<store::Device> devs(rids.size());
    std::vector<store::Device*> ptrs;
    for (size_t i = 0; i < rids.size(); ++i) {
      devs[i].RouterID = rids[i];
      // The list of system IDs may be shorter than the list of routers or empty; the remaining
      // devices are then written without one.
      if (i < system_ids.size()) devs[i].SystemID = system_ids[i];
      devs[i].Vendor = "unknown";
      devs[i].DeviceType = "router";
      ptrs.push_back(&devs[i]);
    }
    auto s = store_->UpsertDevicesBatch(ctx_, ptrs, protocol);
    EXPECT_TRUE(s) << s.error().message();
    std::vector<store::DeviceAreaMembership> ms(rids.size());
    std::vector<store::DeviceAreaMembership*> mptrs;
    std::map<std::string, std::string> ids;
    for (size_t i = 0; i < rids.size(); ++i) {
      ms[i].DeviceID = devs[i].ID;
      ms[i].AreaID = a.id;
      ms[i].Role = "internal";
      mptrs.push_back(&ms[i]);
      ids[rids[i]] = devs[i].ID;
      // Remembered for TearDown. Devices that a test creates in another way have to be added to
      // this list by the test.
      created_.push_back(devs[i].ID);
    }
    s = store_->UpsertMembershipsBatch(ctx_, mptrs);
    EXPECT_TRUE(s) << s.error().message();
    return ids;
  }

  // The working state as phase 1's device part leaves it for `evt`.
  std::unique_ptr<snapshotState> Prepare(const bus::TopologySnapshotEvent& evt, const area& a,
                                         const std::map<std::string, std::string>& ids) {
    // The previous devices, links and stubs are what the database holds at the moment of this
    // call. Phase 1 compares the event with them, so a state prepared before an earlier snapshot
    // was written would report its rows as new.
    auto st = std::make_unique<snapshotState>();
    st->snapshot = &evt;
    st->areaUUID = a.id;
    st->protocolInstanceID = a.pi;
    st->networkID = a.net;
    st->processingStart = Now();
    st->isOSPF = evt.Protocol == "ospfv2" || evt.Protocol == "ospfv3";
    st->evidenceSource = "lsdb_read";
    auto devs = store_->ListDevicesByArea(ctx_, a.id);
    EXPECT_TRUE(devs);
    for (auto& d : *devs) {
      st->prevDeviceRouterIDs[d.ID] = d.RouterID;
      st->prevDevices[d.RouterID] = d;
    }
    auto links = store_->ListLinksByArea(ctx_, a.id);
    EXPECT_TRUE(links);
    // A link is keyed by its source, its destination and its segment key, with a missing key read
    // as empty. The orientation is that of the stored row, which may differ from the one in the
    // event.
    for (auto& l : *links) st->prevLinks[linkKey{l.SourceDeviceID, l.DestDeviceID, l.SegmentKey.value_or("")}] = l;
    auto stubs = store_->ListStubNetworksByArea(ctx_, a.id);
    EXPECT_TRUE(stubs);
    for (auto& s : *stubs) st->prevStubs[stubKey{s.Network, s.DeviceID}] = s;
    // Each router of the event is entered as present, but only those in `ids` get a device ID.
    // Leaving a router out of `ids` is how a test makes it unknown to the later steps.
    for (const auto& d : *evt.Devices) {
      st->snapshotRouterIDs.insert(d.RouterID);
      auto it = ids.find(d.RouterID);
      if (it == ids.end()) continue;
      st->deviceIDByRouterID[d.RouterID] = it->second;
      st->seenDeviceIDs.push_back(it->second);
    }
    return st;
  }

  // Runs the links step and then the interfaces step in one transaction, so a failure in either
  // undoes both. The device part is not run; Prepare stands in for it. Events that phase 1 derives
  // stay in the state and reach the table only when phase 2 runs on it.
  Status Phase1(snapshotState& st) {
    return store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      if (auto s = engine_->pipeline().phase1Links(ctx_, tx, st); !s) return s;
      return engine_->pipeline().phase1Interfaces(ctx_, tx, st);
    });
  }

  // Uses a transaction of its own, as the phase 1 part is committed by then. It works on the same
  // state and adds its changes and events behind those that phase 1 left there.
  Status Phase2(snapshotState& st) {
    return store_->WithTx(ctx_, [&](store::Store& tx) { return engine_->pipeline().applyPhase2(ctx_, tx, st); });
  }

  std::vector<store::Link> Links(const area& a) {
    auto l = store_->ListLinksByArea(ctx_, a.id);
    EXPECT_TRUE(l);
    return l ? *l : std::vector<store::Link>{};
  }

  // Reads one page of at most 1000 events, so its size is the true count only below that limit.
  // The test with 8200 events reads the total of the page for this reason.
  std::vector<store::TopologyEvent> StoredEvents(const area& a) {
    store::EventFilter f;
    f.AreaID = a.id;
    f.Limit = 1000;
    auto page = store_->ListTopologyEvents(ctx_, f);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Records : std::vector<store::TopologyEvent>{};
  }

  // The store fills in the ID of the object passed to it, and that ID is what a test sets as the
  // collector of a state.
  std::string Collector(const area& a) {
    store::CollectorConfig c;
    c.Name = Unique("collector");
    c.Config = nlohmann::json{{"discovery_mode", "lsdb"}};
    c.Enabled = true;
    c.AreaID = a.id;
    auto s = store_->CreateCollectorConfig(ctx_, c);
    EXPECT_TRUE(s) << s.error().message();
    return c.ID;
  }

  std::map<std::string, std::string> net_names_;
  std::vector<std::string> created_;
};

// Phase 1 reads the area's links and stubs, and the roles its routers hold in the
// instance's other areas, beside its transaction. What an attempt leaves
// (the stored rows it read, the changes and events it derived, what it notes for the
// record) is what the same attempt leaves reading everything on the transaction, as
// it does when no connection is free: here through a store of a single connection.
TEST_F(PhaseSteps, ReadsBesideTheTransactionLeaveWhatTheSerialReadsLeave) {
  // The engine is built again with a start time one hour back. During warm-up phase 1 derives no
  // changes and events, and the comparison would then hold for two empty lists.
  Build({WithStaleRetentionHours(1), WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  const std::string net = Unique("net");
  // The cost argument goes to the first link, the first stub and both interfaces; the second link
  // and the second stub keep 10 and 5. A second snapshot with another cost therefore mixes changed
  // and unchanged rows.
  auto snapshot = [&](std::string area, bool abr, uint32_t cost) {
    bus::TopologySnapshotEvent e = Snapshot("ospfv2", {"10.67.0.1", "10.67.0.2", "10.67.0.3"});
    e.Timestamp = Now();
    e.Network = net;
    e.ASN = 65000;
    e.Domain = "d";
    e.ProcessID.value = "1";
    e.AreaID = std::move(area);
    (*e.Devices)[0].IsABR = abr;
    e.Links->push_back(L("10.67.0.1", "10.67.0.2", cost, cost, "point-to-point", "up"));
    e.Links->push_back(L("10.67.0.2", "10.67.0.3", 10, 10, "point-to-point", "up"));
    e.StubNets->push_back(bus::SnapshotStub{"10.67.1.0/24", "10.67.0.1", cost});
    e.StubNets->push_back(bus::SnapshotStub{"10.67.2.0/24", "10.67.0.3", 5});
    e.Interfaces.push_back(bus::SnapshotInterface{"10.67.0.1", "10.67.9.1", "255.255.255.252", "10.67.0.2", "", cost,
                                                  "point-to-point", 0, ""});
    e.Interfaces.push_back(bus::SnapshotInterface{"10.67.0.2", "10.67.9.2", "255.255.255.252", "10.67.0.1", "", cost,
                                                  "point-to-point", 0, ""});
    return e;
  };
  // The first router is an ABR of another area of the instance: the roles read finds it.
  ASSERT_TRUE(engine_->applySnapshot(ctx_, snapshotWork{snapshot("0.0.0.1", true, 10), nullptr}));
  ASSERT_TRUE(engine_->applySnapshot(ctx_, snapshotWork{snapshot("0.0.0.0", false, 10), nullptr}));
  const std::string areaID = engine_->cachedAreaUUID(snapshotAreaKey(snapshot("0.0.0.0", false, 10))).value_or("");
  ASSERT_FALSE(areaID.empty());
  // These devices were written by applySnapshot and not by AddDevices, so they are entered by hand
  // for the clean-up.
  if (auto devs = store_->ListDevicesByArea(ctx_, areaID)) {
    for (const auto& d : *devs) created_.push_back(d.ID);
  }
  const auto changed = snapshot("0.0.0.0", false, 20);  // a link's, a stub's and the interfaces' costs
  // Both attempts share one start time. With a clock reading each, values derived from the time
  // could differ and the comparison would fail for no real reason.
  const Time start = Now();

  // Turns the state into text, so that one string comparison covers all of it and a failure prints
  // the difference. A field that phase 1 newly leaves in the state is compared only once it is
  // added here.
  auto dump = [](const snapshotState& st) {
    nlohmann::ordered_json j;
    j["devices"] = st.record.devices;
    j["links"] = st.record.links;
    j["stubs"] = st.record.stubs;
    j["interfaces"] = st.record.interfaces;
    j["complete"] = st.record.complete;
    j["warmup"] = st.warmupSuppressed;
    for (const auto& [rid, d] : st.prevDevices) j["prev_devices"][rid] = d;
    for (const auto& [key, l] : st.prevLinks) {
      j["prev_links"].push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), l});
    }
    for (const auto& [key, s] : st.prevStubs) j["prev_stubs"].push_back({key.first, key.second, s});
    for (const auto& c : st.changes) j["changes"].push_back({c.Action, c.Data.dump()});
    for (const auto& e : st.events) {
      j["events"].push_back({e.EventType, e.EntityType, e.EntityID, e.RouterID, e.Detail->dump()});
    }
    for (const auto& set : {&st.record.devicesWritten, &st.record.linksWritten, &st.record.interfacesWritten}) {
      // Copied into an ordered set first, because two equal sets may be walked in different orders
      // and would then give different text.
      j["written"].push_back(std::set<std::string>(set->begin(), set->end()));
    }
    return j.dump(1);
  };
  // One attempt of phase 1 on `on`, rolled back so that every attempt starts from the
  // same stored rows; with the connections `on` handed out meanwhile.
  auto attempt = [&](store::postgres::Store& on, int64_t& acquired) {
    // Each attempt starts with an empty state, since applyPhase1 does the whole phase, including
    // the look-up of the area and of the stored rows that Prepare does for the other tests.
    snapshotState st;
    st.snapshot = &changed;
    st.processingStart = start;
    st.isOSPF = true;
    st.evidenceSource = snapshotEvidenceSource(changed, nullptr);
    // The pool's counter only grows, so the difference of two readings is the number of
    // connections handed out during this attempt.
    const int64_t before = on.Pool().Stat().AcquireCount;
    auto r = on.WithTx(ctx_, [&](store::Store& tx) -> Status {
      if (auto s = engine_->pipeline().applyPhase1(ctx_, tx, st); !s) return s;
      // Returning a failure after the phase has succeeded makes WithTx roll back. The second
      // attempt then finds the same stored rows as the first.
      return Fail(Code::kCanceled, "left as it was");
    });
    acquired = on.Pool().Stat().AcquireCount - before;
    EXPECT_FALSE(r);
    if (!r) {
      // The message tells the planned failure from a real one. Without this check, an error inside
      // phase 1 would also give a failed result, and two equally broken attempts could compare as
      // equal.
      EXPECT_EQ(r.error().message(), "left as it was");
    }
    EXPECT_TRUE(st.hierarchyRemembered) << "the roles are read beside only for a known area";
    return dump(st);
  };

  // With a pool of one connection the transaction holds the only one, so no side read can get its
  // own and the reads have to fall back to the transaction.
  auto single = store::postgres::New(ctx_, store::postgres::testing::MigratedDatabase(db_admin_url_), log_,
                                     {store::postgres::WithMaxConns(1)});
  ASSERT_TRUE(single) << single.error().message();
  int64_t besideConns = 0, serialConns = 0;
  const std::string beside = attempt(*store_, besideConns);
  const std::string serial = attempt(**single, serialConns);
  (*single)->Close();
  EXPECT_EQ(serialConns, 1) << "the serial attempt read everything on its transaction";
  // One connection for the transaction and one each for the links, the stubs and the roles make 1
  // + 3 = 4. The check is a lower bound, as other users of this pool may take connections
  // meanwhile.
  EXPECT_GE(besideConns, 4) << "the transaction's connection and one per side read";
  EXPECT_EQ(beside, serial);
  // The attempt saw the rows and derived the changes this comparison is about.
  auto parsed = nlohmann::json::parse(beside);
  // Guards the comparison above: two dumps that are both empty would be equal too.
  EXPECT_EQ(parsed["links"].size(), 2u);
  EXPECT_EQ(parsed["stubs"].size(), 2u);
  EXPECT_EQ(parsed["interfaces"].size(), 2u);
  EXPECT_FALSE(parsed["changes"].empty());
  // The ABR role held in the other area reached the stored row, and the attempt's
  // roles read found it again: no flag change.
  EXPECT_TRUE(parsed["prev_devices"]["10.67.0.1"]["is_ospf_abr"].get<bool>());
  // The event says that the first router is no ABR while its stored flag is set. If the roles read
  // missed the other area, the flag would appear to change and this action would be in the text.
  EXPECT_EQ(beside.find("device_flags_changed"), std::string::npos) << beside;
}

TEST_F(PhaseSteps, LinksAreOrientedReKeyedAndComparedWithTheirStoredRows) {
  area a = MakeArea("ospfv2");
  const std::string A = "172.17.0.1", B = "172.17.0.2", C = "172.17.0.3";
  auto ids = AddDevices(a, {A, B, C});

  // First snapshot: three new links (one listed twice) and one to an unknown router.
  auto s1 = Snapshot("ospfv2", {A, B, C});
  *s1.Links = {L(A, B, 10, 20, "point-to-point", "up"), L(B, A, 5, 6, "transit", "", "172.17.0.1:7"),
               L(A, C, 1, 1, "point-to-point", "up"), L(A, B, 99, 99, "point-to-point", "up"),
               L(A, "172.17.0.99", 1, 1, "point-to-point", "up")};
  auto st1 = Prepare(s1, a, ids);
  ASSERT_TRUE(Phase1(*st1));
  // Five links give three additions. The second A-B entry has the key of the first and is ignored,
  // and the link to the unknown router is skipped and only counted in the log. The transit link
  // between the same two routers counts on its own because its segment key differs.
  EXPECT_EQ(Actions(*st1), (std::vector<std::string>{"link_added", "link_added", "link_added"}));
  EXPECT_EQ(st1->seenLinks.size(), 3u);
  EXPECT_FALSE(writer_->Matching({"skipped links referencing unknown devices", "\"count\":1"}).empty()) << writer_->All();
  auto rows = Links(a);
  ASSERT_EQ(rows.size(), 3u);
  std::map<linkKey, store::Link> byKey;
  // Keyed as the stored rows are oriented. The look-ups below show that a new link keeps the
  // orientation of the snapshot: A to B for the first and B to A for the transit link.
  for (auto& r : rows) byKey[linkKey{r.SourceDeviceID, r.DestDeviceID, r.SegmentKey.value_or("")}] = r;
  const store::Link ab = byKey.at(linkKey{ids[A], ids[B], ""});
  EXPECT_EQ(ab.CostForward, 10);  // the second copy wrote nothing
  const store::Link transit = byKey.at(linkKey{ids[B], ids[A], "172.17.0.1:7"});
  EXPECT_EQ(transit.State, "up");  // an empty state is written as up
  EXPECT_EQ(transit.ReportedByCollectorID, std::nullopt);
  // Every link_added event carries the ID of its row.
  auto added = Events(*st1, "link_added");
  ASSERT_EQ(added.size(), 3u);
  std::set<std::string> addedIDs;
  for (const auto* e : added) addedIDs.insert(e->EntityID);
  std::set<std::string> rowIDs;
  for (const auto& r : rows) rowIDs.insert(r.ID);
  EXPECT_EQ(addedIDs, rowIDs);
  // Index 1 is the transit link, as events come in the order of the snapshot. It was reported from
  // B to A with costs 5 and 6, so its forward cost is 5.
  EXPECT_EQ((*added[1]->Detail)["segment_key"], "172.17.0.1:7");
  EXPECT_EQ((*added[1]->Detail)["cost_fwd"], 5);

  // Second snapshot: A-B goes down with an unmeasured forward cost, the transit
  // segment has a new DR, A-C is gone.
  auto s2 = Snapshot("ospfv2", {A, B, C});
  *s2.Links = {L(A, B, 0, 25, "point-to-point", "down"), L(B, A, 5, 6, "transit", "up", "172.17.0.2:7")};
  auto st2 = Prepare(s2, a, ids);
  ASSERT_TRUE(Phase1(*st2));
  // Two reported links give three entries. A-B changes both its state and its reverse cost, and
  // the two are reported apart, state first. The transit link follows with its new DR. A-C is
  // missing from the snapshot, but phase 1 says nothing about it; that is left to phase 2.
  EXPECT_EQ(Actions(*st2), (std::vector<std::string>{"link_state_changed", "link_cost_changed", "link_dr_changed"}));
  const bus::Change* dr = FindChange(*st2, "link_dr_changed");
  EXPECT_EQ(dr->Data["old_dr"], "172.17.0.1");
  EXPECT_EQ(dr->Data["new_dr"], "172.17.0.2");
  EXPECT_EQ(dr->Data["old_segment_key"], "172.17.0.1:7");
  // The event carries the ID of the row that was re-keyed. Had the change been handled as a new
  // link and a vanished one, the ID would be another and the history of the link would break off.
  EXPECT_EQ(Events(*st2, "link_dr_changed")[0]->EntityID, transit.ID);
  EXPECT_EQ(Events(*st2, "link_dr_changed")[0]->Detail, nlohmann::json::parse(dr->Data.dump()));
  const bus::Change* cost = FindChange(*st2, "link_cost_changed");
  EXPECT_EQ(cost->Data["old_cost_fwd"], 10);
  EXPECT_EQ(cost->Data["new_cost_fwd"], 10);  // 0 keeps the stored cost
  EXPECT_EQ(cost->Data["old_cost_rev"], 20);
  EXPECT_EQ(cost->Data["new_cost_rev"], 25);
  EXPECT_EQ(FindChange(*st2, "link_state_changed")->Data["new_state"], "down");
  EXPECT_FALSE(writer_->Matching({"segment DR changed — re-keyed existing link", transit.ID}).empty());
  rows = Links(a);
  // Still three rows: the re-key changed a row in place, and the vanished A-C is untouched so far.
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    if (r.ID == transit.ID) {
      EXPECT_EQ(r.SegmentKey, "172.17.0.2:7");  // same row, new key
    }
    if (r.ID == ab.ID) {
      EXPECT_EQ(r.CostForward, 10);
      EXPECT_EQ(r.CostReverse, 25);
      EXPECT_EQ(r.State, "down");
    }
  }

  // Phase 2 of the second snapshot: A-C vanished while up, so it goes down.
  ASSERT_TRUE(Phase2(*st2));
  // Phase 2 appends to the list, so its entry is the last one, behind the three from phase 1.
  const bus::Change& last = st2->changes.back();
  EXPECT_EQ(last.Action, "link_state_changed");
  EXPECT_EQ(last.Data["router_a"], A);
  EXPECT_EQ(last.Data["router_b"], C);
  EXPECT_EQ(last.Data["old_state"], "up");
  const std::string acID = last.Data["link_id"];
  for (const auto& r : Links(a)) {
    if (r.ID == acID) {
      EXPECT_EQ(r.State, "down");
    }
  }
  // The table holds exactly the events of the second state. The three additions of the first
  // snapshot are not there, since phase 2 never ran for it; on the second state it stored the
  // events of both phases.
  EXPECT_EQ(StoredEvents(a).size(), st2->events.size());

  // Third snapshot: the transit link reported the other way round with its costs
  // swapped is the stored link; the down A-B link reported with no state comes up.
  auto s3 = Snapshot("ospfv2", {A, B, C});
  *s3.Links = {L(A, B, 10, 25, "point-to-point", ""), L(A, B, 6, 5, "transit", "up", "172.17.0.2:7")};
  auto st3 = Prepare(s3, a, ids);
  ASSERT_TRUE(Phase1(*st3));
  // The transit link is reported from A to B with 6 and 5, which is the stored link from B to A
  // with 5 and 6, so it yields no entry. A-B carries its stored costs 10 and 25, and its empty
  // state reads as up against the stored down, which leaves the one change.
  EXPECT_EQ(Actions(*st3), (std::vector<std::string>{"link_state_changed"}));
  EXPECT_EQ(st3->changes[0].Data["old_state"], "down");
  EXPECT_EQ(st3->changes[0].Data["new_state"], "up");
  // Links are marked as seen under the key of the stored row, not under the orientation of the
  // report. Phase 2 would otherwise take the reversed link for a vanished one.
  EXPECT_TRUE(st3->seenLinks.contains(linkKey{ids[B], ids[A], "172.17.0.2:7"}));
  EXPECT_EQ(Links(a).size(), 3u);
}

TEST_F(PhaseSteps, SyntheticRouterIDsResolveThroughTheDeviceStepsReplacement) {
  area a = MakeArea("ospfv2");
  // The synthetic ID is in the snapshot but not in `ids`, so Prepare gives it no device. It can be
  // resolved only through the remap set below.
  const std::string R = "172.25.0.1", P = "172.25.0.2", synthetic = "198.18.0.5";
  auto ids = AddDevices(a, {R, P});
  auto evt = Snapshot("ospfv2", {synthetic, P});
  *evt.Links = {L(synthetic, P, 4, 4, "point-to-point", "up")};
  *evt.StubNets = {{"172.25.1.0/24", synthetic, 2}};
  evt.Interfaces = {{synthetic, "172.25.2.1", "255.255.255.0", "", "", 1, "stub", 0, ""}};
  auto st = Prepare(evt, a, ids);
  // Both entries are needed: the remap leads from the synthetic ID to R, and the device map leads
  // from R to its row. R itself is not in the snapshot, so Prepare did not enter it.
  st->routerIDRemap[synthetic] = R;  // the stored device of the same system ID
  st->deviceIDByRouterID[R] = ids[R];
  ASSERT_TRUE(Phase1(*st));
  ASSERT_EQ(Links(a).size(), 1u);
  EXPECT_EQ(Links(a)[0].SourceDeviceID, ids[R]);
  // The diff names the router as the snapshot does, the event as it was written.
  ASSERT_EQ(st->changes.size(), 1u);
  // The names differ on purpose. The change and the stub event use the ID from the snapshot, while
  // the link event's detail uses the stored router. All rows, and the IDs in the events, belong to
  // R's device.
  EXPECT_EQ(st->changes[0].Data["router_a"], synthetic);
  auto added = Events(*st, "link_added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ((*added[0]->Detail)["router_a"], R);
  EXPECT_EQ(added[0]->EntityID, Links(a)[0].ID);
  auto stub = Events(*st, "stub_added");
  ASSERT_EQ(stub.size(), 1u);
  EXPECT_EQ(stub[0]->RouterID, synthetic);
  EXPECT_FALSE(stub[0]->EntityID.empty());
  EXPECT_EQ(store_->ListInterfacesByDevice(ctx_, ids[R])->size(), 1u);
  EXPECT_TRUE(st->interfaceDeviceIDs.contains(ids[R]));
}

TEST_F(PhaseSteps, ReKeysNeedExactlyOneCandidateAndStayQuietDuringWarmup) {
  area a = MakeArea("ospfv2");
  const std::string A = "172.18.0.1", B = "172.18.0.2", C = "172.18.0.3";
  auto ids = AddDevices(a, {A, B, C});
  auto s1 = Snapshot("ospfv2", {A, B, C});
  *s1.Links = {L(A, B, 1, 1, "transit", "up", "172.18.0.1:3"), L(A, C, 1, 1, "transit", "up", "k1"),
               L(A, C, 1, 1, "transit", "up", "k2")};
  // Phase 2 is not run on this state, so its additions are never stored. The empty event table at
  // the end of the test depends on that.
  ASSERT_TRUE(Phase1(*Prepare(s1, a, ids)));
  std::string abID;
  for (const auto& r : Links(a)) {
    if (r.DestDeviceID == ids[B]) abID = r.ID;
  }

  // A network-type change re-keys A-B; A-C has two vanished candidates: a new link.
  auto s2 = Snapshot("ospfv2", {A, B, C});
  *s2.Links = {L(A, B, 1, 1, "point-to-point", "up", "172.18.0.9:3"), L(A, C, 1, 1, "transit", "up", "k3")};
  auto st2 = Prepare(s2, a, ids);
  ASSERT_TRUE(Phase1(*st2));
  // A-B has one stored row whose key is gone from the snapshot, so the new report takes that row
  // over. For A-C both k1 and k2 are gone; choosing one would be a guess, so k3 becomes a new row.
  EXPECT_EQ(Actions(*st2), (std::vector<std::string>{"link_type_changed", "link_added"}));
  const bus::Change* type = FindChange(*st2, "link_type_changed");
  EXPECT_EQ(type->Data["old_link_type"], "transit");
  EXPECT_EQ(type->Data["new_link_type"], "point-to-point");
  EXPECT_FALSE(type->Data.contains("old_dr"));
  EXPECT_EQ(Events(*st2, "link_type_changed")[0]->EntityID, abID);
  // Three rows from the first snapshot plus the one for k3. The rows for k1 and k2 are still
  // there, since only phase 2 acts on vanished links.
  EXPECT_EQ(Links(a).size(), 4u);
  for (const auto& r : Links(a)) {
    if (r.ID == abID) {
      EXPECT_EQ(r.SegmentKey, "172.18.0.9:3");
      EXPECT_EQ(r.LinkType, "point-to-point");
    }
  }

  // During warm-up a DR change still re-keys the row but reports nothing.
  auto s3 = Snapshot("ospfv2", {A, B, C});
  *s3.Links = {L(A, B, 1, 7, "point-to-point", "down", "172.18.0.8:3")};
  auto st3 = Prepare(s3, a, ids);
  // The flag silences the reports but not the writes. If the row were not re-keyed now, the first
  // snapshot after warm-up would see it as vanished and its successor as new.
  st3->warmupSuppressed = true;
  ASSERT_TRUE(Phase1(*st3));
  EXPECT_TRUE(st3->changes.empty());
  EXPECT_TRUE(st3->events.empty());
  for (const auto& r : Links(a)) {
    if (r.ID == abID) {
      EXPECT_EQ(r.SegmentKey, "172.18.0.8:3");
    }
  }
  // ... and phase 2 still marks the vanished up links down, without entries.
  ASSERT_TRUE(Phase2(*st3));
  EXPECT_TRUE(st3->changes.empty());
  EXPECT_TRUE(st3->events.empty());
  // The one A-B row was reported down by the snapshot itself, and the three A-C rows were marked
  // down by phase 2 because the snapshot does not list them.
  for (const auto& r : Links(a)) EXPECT_EQ(r.State, "down") << r.ID;
  EXPECT_TRUE(StoredEvents(a).empty());
}

TEST_F(PhaseSteps, StubsAndRoutesAreWrittenAndStubChangesReported) {
  area a = MakeArea("ospfv2");
  // Only the area label differs from the first area, so both lie in one protocol instance. The
  // ASSERT below checks this, as the look-up of X through the instance depends on it.
  area other = MakeArea("ospfv2", "0.0.0.1", net_names_[a.id]);  // same instance
  ASSERT_EQ(other.pi, a.pi);
  const std::string A = "172.19.0.1", B = "172.19.0.2", X = "172.19.0.9";
  auto ids = AddDevices(a, {A, B});
  auto xid = AddDevices(other, {X});

  auto s1 = Snapshot("ospfv2", {A, B});
  *s1.StubNets = {{"172.19.1.0/24", A, 10}, {"172.19.2.0/24", B, 0}, {"172.19.1.0/24", A, 99}, {"172.19.3.0/24", "172.19.0.77", 1}};
  auto st1 = Prepare(s1, a, ids);
  ASSERT_TRUE(Phase1(*st1));
  auto added = Events(*st1, "stub_added");
  // Four stubs give two events: the repeated network of A is ignored and the one of the unknown
  // router is skipped. For stubs the first copy wins, which is why the cost checked below is 10
  // and not 99. The routes further down keep the later copy instead.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_TRUE(st1->changes.empty());  // stubs produce events only
  auto stubs = store_->ListStubNetworksByArea(ctx_, a.id);
  ASSERT_TRUE(stubs);
  ASSERT_EQ(stubs->size(), 2u);
  std::map<std::string, store::StubNetwork> byNet;
  for (auto& s : *stubs) byNet[s.Network] = s;
  EXPECT_EQ(byNet["172.19.1.0/24"].Cost, 10);
  // A stub cost of 0 is stored as it is. It does not mean "unmeasured" as it does for a link cost.
  EXPECT_EQ(byNet["172.19.2.0/24"].Cost, 0);
  EXPECT_EQ(added[0]->EntityID, byNet["172.19.1.0/24"].ID);
  EXPECT_EQ(added[0]->RouterID, A);

  // Routes: one inter-area, one ASBR entry, externals of a local ASBR, of an ASBR in
  // another area of the instance, and of one known nowhere.
  auto s2 = Snapshot("ospfv2", {A, B});
  *s2.StubNets = {{"172.19.1.0/24", A, 11}};
  s2.InterAreaRoutes = {{"172.46.0.0/16", A, 4}, {"172.47.0.0/16", "172.19.0.77", 5}, {"172.46.0.0/16", A, 5}};
  s2.ASBREntries = {{X, B, 6}, {X, B, 7}};
  s2.ExternalRoutes = {{"0.0.0.0/0", X, 2, 1, "", 0, false},
                       {"172.56.0.0/16", A, 1, 20, "172.19.1.5", 9, true},
                       {"172.57.0.0/16", "172.19.0.78", 2, 1, "", 0, false}};
  auto st2 = Prepare(s2, a, ids);
  ASSERT_TRUE(Phase1(*st2));
  auto changed = Events(*st2, "stub_cost_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ((*changed[0]->Detail)["old_cost"], 10);
  EXPECT_EQ((*changed[0]->Detail)["new_cost"], 11);
  EXPECT_EQ(changed[0]->EntityID, byNet["172.19.1.0/24"].ID);
  auto ia = store_->ListInterAreaRoutesByArea(ctx_, a.id);
  ASSERT_TRUE(ia);
  ASSERT_EQ(ia->size(), 1u);
  EXPECT_EQ((*ia)[0].DeviceID, ids[A]);
  EXPECT_EQ((*ia)[0].Metric, 5);  // a key listed twice is written once, the later wins
  auto asbr = store_->ListASBREntriesByArea(ctx_, a.id);
  ASSERT_TRUE(asbr);
  ASSERT_EQ(asbr->size(), 1u);
  EXPECT_EQ((*asbr)[0].DeviceID, ids[B]);
  EXPECT_EQ((*asbr)[0].Metric, 7);
  auto ext = store_->ListExternalRoutesByArea(ctx_, a.id);
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->size(), 2u);
  std::map<std::string, store::ExternalRoute> extByNet;
  for (auto& r : *ext) extByNet[r.Network] = r;
  EXPECT_EQ(extByNet["0.0.0.0/0"].DeviceID, xid[X]);
  EXPECT_EQ(extByNet["172.56.0.0/16"].DeviceID, ids[A]);
  EXPECT_EQ(extByNet["172.56.0.0/16"].FwdAddr, "172.19.1.5");
  EXPECT_TRUE(extByNet["172.56.0.0/16"].IsNSSA);

  // Phase 2: the stub of B vanished and is reported; the sweep waits 300 s.
  ASSERT_TRUE(Phase2(*st2));
  auto removed = Events(*st2, "stub_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ((*removed[0]->Detail)["network"], "172.19.2.0/24");
  EXPECT_EQ(removed[0]->RouterID, B);
  EXPECT_EQ(removed[0]->EntityID, byNet["172.19.2.0/24"].ID);
  // The row is reported as removed but still stored, since it was seen a moment ago. Reporting and
  // deleting are separate steps with different conditions.
  EXPECT_EQ(store_->ListStubNetworksByArea(ctx_, a.id)->size(), 2u);

  // Once the rows are more than 300 s old, a snapshot that refreshes only one stub
  // sweeps the other stub and the unrefreshed routes.
  for (const char* table : {"stub_network", "inter_area_route", "asbr_entry", "external_route"}) {
    // Ten minutes are 600 s, past the 300 s limit of the sweep. Ageing the rows in the database
    // spares the test the wait; every table that the sweep covers has to be shifted for the checks
    // below to hold.
    ASSERT_TRUE(store_->Exec(ctx_,
                             fmt::format("UPDATE {} SET last_seen = last_seen - interval '10 minutes' "
                                         "WHERE area_id = $1::uuid",
                                         table),
                             store::postgres::Args(a.id)));
  }
  // The rows carried again unchanged keep the time of the collector's sighting of the
  // area, which ages with them.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "UPDATE area_sighting SET seen_at = seen_at - interval '10 minutes' WHERE area_id = $1::uuid",
                           store::postgres::Args(a.id)));
  auto s3 = Snapshot("ospfv2", {A, B});
  *s3.StubNets = {{"172.19.1.0/24", A, 11}};
  auto st3 = Prepare(s3, a, ids);
  ASSERT_TRUE(Phase1(*st3));
  ASSERT_TRUE(Phase2(*st3));
  // The stub that the snapshot carries survives although its row was aged as well, because phase 1
  // refreshes the sighting before phase 2 sweeps. This is why the two phases have to run in this
  // order.
  EXPECT_EQ(store_->ListStubNetworksByArea(ctx_, a.id)->size(), 1u);
  EXPECT_TRUE(store_->ListInterAreaRoutesByArea(ctx_, a.id)->empty());
  EXPECT_TRUE(store_->ListASBREntriesByArea(ctx_, a.id)->empty());
  EXPECT_TRUE(store_->ListExternalRoutesByArea(ctx_, a.id)->empty());
  EXPECT_FALSE(writer_->Matching({"removed stale stub networks"}).empty());
}

TEST_F(PhaseSteps, InterfacesRefreshEnrichedRowsAndDeferRawOSPFv3Ones) {
  area a = MakeArea("ospfv2");
  const std::string E1 = "172.20.0.1", E2 = "172.20.0.2", E3 = "172.20.0.3";
  auto ids = AddDevices(a, {E1, E2, E3});
  // A row the SNMP poller enriched: named, with a peer.
  store::Interface enriched;
  enriched.DeviceID = ids[E1];
  enriched.AreaID = a.id;
  enriched.IPAddress = "172.20.1.1";
  enriched.Mask = "255.255.255.0";
  enriched.PeerID = "172.20.0.9";
  enriched.IfIndex = 3;
  // The row has to exist under its ifIndex before the SNMP update, which finds it by device and
  // index 3 and adds the name. The upsert also writes the row's ID into `enriched`, which is
  // compared below.
  ASSERT_TRUE(store_->UpsertInterfaceByIfIndex(ctx_, enriched));
  ASSERT_TRUE(store_->UpdateInterfaceSNMP(ctx_, ids[E1], 3, "ge-0/0/3", "", "", 1000, 1500));

  auto s1 = Snapshot("ospfv2", {E1, E2, E3});
  s1.Interfaces = {
      {E1, "172.20.1.1", "255.255.255.0", "172.20.0.9", "", 7, "transit", 77, "172.20.1.0/24"},  // the enriched row
      {E1, "172.20.1.2", "255.255.255.0", "172.20.0.9", "", 8, "transit", 78, "172.20.1.0/24"},  // row already claimed
      {E1, "172.20.2.1", "255.255.255.0", "", "", 1, "stub", 0, ""},                         // batch
      {E1, "172.20.2.1", "255.255.255.0", "", "", 4, "stub", 0, ""},                         // same row again
      {E2, "", "", "", "", 1, "stub", 0, ""},                                              // nothing to write
      {"172.20.0.99", "172.20.3.1", "255.255.255.0", "", "", 1, "stub", 0, ""},                // unknown router
  };
  auto st = Prepare(s1, a, ids);
  ASSERT_TRUE(Phase1(*st));
  // Only E1 wrote anything. The entry of E2 has no address, no peer and no identifier, so there is
  // nothing to key a row by, and the last entry belongs to no known device.
  EXPECT_EQ(st->interfaceDeviceIDs, (std::unordered_set<std::string>{ids[E1]}));
  EXPECT_FALSE(st->deferredV3DeviceIDs);
  auto rows = store_->ListInterfacesByDevice(ctx_, ids[E1]);
  ASSERT_TRUE(rows);
  std::map<std::string, store::Interface> byIP;
  for (auto& r : *rows) byIP[r.IPAddress] = r;
  // Four entries of E1 give three rows: the enriched one, the one written by its identifier, and
  // one for the address that was reported twice.
  ASSERT_EQ(byIP.size(), 3u) << rows->size();
  EXPECT_EQ(byIP["172.20.1.1"].ID, enriched.ID);
  EXPECT_EQ(byIP["172.20.1.1"].Cost, 7);              // refreshed from the LSDB
  EXPECT_EQ(byIP["172.20.1.1"].IfIndex, 3);           // the poller's ifIndex stays
  EXPECT_EQ(byIP["172.20.1.2"].IfIndex, 78);          // written by identifier
  EXPECT_EQ(byIP["172.20.2.1"].IfIndex, std::nullopt);  // batch row without identifier
  EXPECT_EQ(byIP["172.20.2.1"].Cost, 4);                // the later of two reports
  EXPECT_TRUE(store_->ListInterfacesByDevice(ctx_, ids[E2])->empty());
  EXPECT_EQ(writer_->Matching({"new interface IP queued for DNS resolution", "172.20.2.1"}).size(), 1u);

  // The same interfaces again: nothing queued twice, nothing duplicated.
  auto st2 = Prepare(s1, a, ids);
  ASSERT_TRUE(Phase1(*st2));
  // The count is still one after the second pass, as an address that is already stored is not
  // queued again. The log lines of both passes are counted together.
  EXPECT_EQ(writer_->Matching({"new interface IP queued for DNS resolution", "172.20.2.1"}).size(), 1u);
  EXPECT_EQ(store_->ListInterfacesByDevice(ctx_, ids[E1])->size(), 3u);

  // OSPFv3: an unmatched raw interface is left to the poller, except on the
  // collector's own router.
  area v3 = MakeArea("ospfv3");
  const std::string F1 = "172.20.5.1", F2 = "172.20.5.2";
  auto vids = AddDevices(v3, {F1, F2}, "ospfv3");
  auto s3 = Snapshot("ospfv3", {F1, F2});
  s3.Interfaces = {{F1, "", "", "172.20.5.2", "", 1, "point-to-point", 5, ""},
                   {F2, "", "", "172.20.5.1", "", 1, "point-to-point", 6, ""}};
  auto st3 = Prepare(s3, v3, vids);
  // Marks F2 as the router the collector itself belongs to. Both interfaces have neither address
  // nor name and match no stored row, so this entry is the only thing that treats them
  // differently.
  st3->collectorDeviceIDs.insert(vids[F2]);
  ASSERT_TRUE(Phase1(*st3));
  ASSERT_TRUE(st3->deferredV3DeviceIDs);
  EXPECT_EQ(*st3->deferredV3DeviceIDs, (std::unordered_set<std::string>{vids[F1]}));
  EXPECT_TRUE(store_->ListInterfacesByDevice(ctx_, vids[F1])->empty());
  auto own = store_->ListInterfacesByDevice(ctx_, vids[F2]);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].IfIndex, 6);
  // F1 is included although no row was written for it. The set names the devices whose interfaces
  // the snapshot reported, and the deferred set says for which of them the rows are left out.
  EXPECT_EQ(st3->interfaceDeviceIDs.size(), 2u);
}

TEST_F(PhaseSteps, ISISSegmentRoutingAndAreaAddressesAreWrittenAndSwept) {
  area a = MakeArea("isis", "level-2");
  const std::string R1 = "172.21.0.1", R2 = "172.21.0.2";
  // The system IDs are stored with the devices because adjacency SIDs name their neighbour by
  // system ID; without them 0000.0000.0052 could not be resolved to R2.
  auto ids = AddDevices(a, {R1, R2}, "isis", {"0000.0000.0051", "0000.0000.0052"});
  auto s1 = Snapshot("isis", {R1, R2});
  // Both references point into the device list of the event, so nothing may be added to that list
  // while they are in use.
  auto& d1 = (*s1.Devices)[0];
  auto& d2 = (*s1.Devices)[1];
  d1.SystemID = "0000.0000.0051";
  d2.SystemID = "0000.0000.0052";
  d1.AreaAddresses = {"49.0001", "49.0002"};
  bus::SRCapabilityEvent cap;
  cap.SRGBRanges = {{16000, 8000}};
  cap.NodeMSD = 10;
  d1.SRCapability = cap;
  d1.SRPrefixSIDs = {{"172.21.0.1/32", 101, 0, 0}, {"172.21.0.1/32", 101, 0, 64}};  // a repeated key is written once
  d1.SRAdjSIDs = {{"0000.0000.0052", 24001, 0, 0}, {"0000.0000.0099", 24002, 0, 0}};  // second neighbour unknown
  bus::SRv6DeviceEvent v6;
  v6.Locators = std::vector<bus::SRv6LocatorEvent>{};
  bus::SRv6LocatorEvent loc;
  loc.Prefix = "fd00:5::/48";
  v6.Locators->push_back(loc);
  d2.SRv6 = v6;
  auto st = Prepare(s1, a, ids);
  ASSERT_TRUE(Phase1(*st)) << writer_->All();
  // Failed writes in this part show up as log lines, so the log is searched as well as the result
  // of the phase.
  EXPECT_TRUE(writer_->Matching({"failed to upsert"}).empty()) << writer_->All();

  auto addrs = store_->ListISISAreaAddressesByDevices(ctx_, a.pi, {ids[R1], ids[R2]});
  ASSERT_TRUE(addrs);
  EXPECT_EQ((*addrs)[ids[R1]], (std::vector<std::string>{"49.0001", "49.0002"}));
  EXPECT_FALSE(addrs->contains(ids[R2]));
  auto caps = store_->GetSRCapabilitiesByDevices(ctx_, {ids[R1], ids[R2]});
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->size(), 1u);
  // Compared as parsed JSON, since spacing and key order in the stored text carry no meaning.
  EXPECT_EQ(nlohmann::json::parse(caps->at(ids[R1])), nlohmann::json::parse(R"([{"base":16000,"range":8000}])"));
  auto sids = store_->GetPrefixSIDsByPrefix(ctx_, a.id, "172.21.0.1/32");
  ASSERT_TRUE(sids);
  ASSERT_EQ(sids->size(), 1u);
  // Of the two entries with the same key the later one is kept, so the flags are 64 and not 0.
  EXPECT_EQ((*sids)[0].Flags, 64);
  // Despite its name the field holds the ID of the device row, not a router ID.
  EXPECT_EQ((*sids)[0].AdvRouterID, ids[R1]);
  auto obs = store_->GetDeviceSRv6(ctx_, ids[R2]);
  ASSERT_TRUE(obs);
  ASSERT_EQ(obs->size(), 1u);
  EXPECT_EQ(nlohmann::json::parse((*obs)[0].Data)["locators"][0]["prefix"], "fd00:5::/48");

  // A later IS-IS snapshot without any segment routing: SRv6 replaced by nothing,
  // and phase 2 sweeps the capability and SIDs of the devices it wrote.
  auto s2 = Snapshot("isis", {R1, R2});
  auto st2 = Prepare(s2, a, ids);
  ASSERT_TRUE(Phase1(*st2));
  // The SRv6 data is gone after phase 1 alone: it is replaced for each device of the snapshot,
  // also by nothing. Capabilities and SIDs wait for the sweep in phase 2.
  EXPECT_TRUE(store_->GetDeviceSRv6(ctx_, ids[R2])->empty());
  // The sweep goes by time, and the rows of the first snapshot are only moments old. Moving the
  // start of processing five seconds ahead makes them clearly older than this snapshot. It is set
  // after phase 1 so that only phase 2 sees it.
  st2->processingStart = Now() + std::chrono::seconds(5);
  ASSERT_TRUE(Phase2(*st2));
  EXPECT_TRUE(store_->GetSRCapabilitiesByDevices(ctx_, {ids[R1]})->empty());
  EXPECT_TRUE(store_->GetPrefixSIDsByPrefix(ctx_, a.id, "172.21.0.1/32")->empty());
  // Two adjacency SIDs were reported and one is removed: the one with the unknown neighbour was
  // never stored.
  EXPECT_FALSE(writer_->Matching({"removed stale SR adjacency SIDs", "\"removed\":1"}).empty()) << writer_->All();
  // Area addresses stay when a device reports none.
  EXPECT_EQ((*store_->ListISISAreaAddressesByDevices(ctx_, a.pi, {ids[R1]}))[ids[R1]].size(), 2u);
}

TEST_F(PhaseSteps, PhaseTwoReportsVanishedDevicesOnlyForTheirCollector) {
  area a = MakeArea("ospfv2");
  const std::string A = "172.22.0.1", B = "172.22.0.2";
  auto ids = AddDevices(a, {A, B});  // both just seen
  // B is stored and was seen a moment ago but is missing from the snapshot, which makes it the one
  // candidate for removal in every case below.
  auto evt = Snapshot("ospfv2", {A});

  // A collector may report only what it saw itself: B counts as vanished for it when B was in its
  // previous view. Without a collector the time of the last sighting decides alone. The age limit
  // is tested only without a collector.
  struct Case {
    const char* name;
    bool collector;
    bool priorHasB;
    bool hasPrior;
    bool agedOut;
    bool reported;
  } cases[] = {
      {"no collector: every recently seen device", false, false, false, false, true},
      {"collector whose previous view held it", true, true, true, false, true},
      {"collector whose previous view lacked it", true, false, true, false, false},
      {"collector without a previous view", true, false, false, false, false},
      {"last seen more than 120 s ago", false, false, false, true, false},
  };
  const std::string collector = Collector(a);
  for (const auto& c : cases) {
    // A new state for each case; B is found again each time because phase 2 reports a vanished
    // device without deleting it.
    auto st = Prepare(evt, a, ids);
    if (c.collector) st->collectorConfigID = collector;
    if (c.hasPrior) {
      auto view = std::make_shared<areaCollectorView>();
      view->routerIDs.insert(A);
      if (c.priorHasB) view->routerIDs.insert(B);
      st->priorView = view;
    }
    // One second past the limit of 120 s. The clock of the state is moved, not the rows, so the
    // other cases are not affected.
    if (c.agedOut) st->processingStart = Now() + std::chrono::seconds(121);
    // A failed first attempt, then the retry: the entries appear once.
    auto attempt = store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      if (auto s = engine_->pipeline().applyPhase2(ctx_, tx, *st); !s) return s;
      // The rollback undoes the database part but not the entries that phase 2 put into the state.
      // The second run has to drop them before it adds its own; otherwise the counts below would
      // be 2.
      return Fail(Code::kInternal, "roll back");
    });
    ASSERT_FALSE(attempt);
    ASSERT_TRUE(Phase2(*st)) << c.name;
    auto removed = Events(*st, "device_removed");
    ASSERT_EQ(removed.size(), c.reported ? 1u : 0u) << c.name;
    ASSERT_EQ(st->changes.size(), c.reported ? 1u : 0u) << c.name;
    if (c.reported) {
      EXPECT_EQ(removed[0]->EntityID, ids[B]);
      EXPECT_EQ(removed[0]->RouterID, B);
      EXPECT_EQ(st->changes[0].Data["router_id"], B);
    }
  }
}

TEST_F(PhaseSteps, PhaseTwoRemovesLongDownLinksAndLeavesOtherCollectorsRows) {
  area a = MakeArea("ospfv2");
  const std::string A = "172.23.0.1", B = "172.23.0.2", C = "172.23.0.3";
  auto ids = AddDevices(a, {A, B, C});
  const std::string mine = Collector(a);
  const std::string theirs = Collector(a);
  // A-B reported by another collector, A-C by this one; both vanish.
  auto s1 = Snapshot("ospfv2", {A, B, C});
  *s1.Links = {L(A, B, 1, 1, "point-to-point", "up")};
  auto st1 = Prepare(s1, a, ids);
  // Phase 1 writes this ID into the rows as their reporter, and phase 2 compares it with the ID of
  // its own state. The two states of this set-up differ in nothing else that matters below.
  st1->collectorConfigID = theirs;
  ASSERT_TRUE(Phase1(*st1));
  auto s2 = Snapshot("ospfv2", {A, B, C});
  *s2.Links = {L(A, C, 1, 1, "point-to-point", "up")};
  auto st2 = Prepare(s2, a, ids);
  st2->collectorConfigID = mine;
  ASSERT_TRUE(Phase1(*st2));
  ASSERT_EQ(Links(a).size(), 2u);

  // This collector's empty snapshot: only its own link goes down.
  auto s3 = Snapshot("ospfv2", {A, B, C});
  auto st3 = Prepare(s3, a, ids);
  st3->collectorConfigID = mine;
  ASSERT_TRUE(Phase1(*st3));
  ASSERT_TRUE(Phase2(*st3));
  // A-B is missing from this snapshot as well, but its row belongs to the other collector, so no
  // entry is made for it and it stays up.
  ASSERT_EQ(Actions(*st3), (std::vector<std::string>{"link_state_changed"}));
  EXPECT_EQ(st3->changes[0].Data["router_b"], C);
  for (const auto& l : Links(a)) EXPECT_EQ(l.State, l.DestDeviceID == ids[C] ? "down" : "up");

  // Two hours later (retention 1 h) the down link is reported removed and deleted;
  // the other collector's up link is neither reported nor swept by this collector.
  auto s4 = Snapshot("ospfv2", {A, B, C});
  auto st4 = Prepare(s4, a, ids);
  st4->collectorConfigID = mine;
  ASSERT_TRUE(Phase1(*st4));
  // Two hours exceed the retention of one hour. The time is set after phase 1, so the rows keep
  // their real age and only the checks of phase 2 see the later clock.
  st4->processingStart = Now() + std::chrono::hours(2);
  ASSERT_TRUE(Phase2(*st4));
  // The link went down in the previous round, so its removal is the only entry; a link that is
  // already down is not reported as going down again.
  ASSERT_EQ(Actions(*st4), (std::vector<std::string>{"link_removed"}));
  auto left = Links(a);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].DestDeviceID, ids[B]);
  auto stored = StoredEvents(a);
  // The additions of the first two states are missing because phase 2 never ran for them. Both
  // stored events name the same link.
  ASSERT_EQ(stored.size(), 2u);  // the down and the removal
  for (const auto& e : stored) {
    EXPECT_EQ((*e.Detail)["router_b"], C) << e.Detail->dump();
    EXPECT_EQ((*e.Detail)["link_id"], e.EntityID);
  }
}

// PostgreSQL accepts at most 65535 parameters in one statement, so a long list of events has to be
// split. With 8 parameters per row, for example, 8200 rows would need 65600.
TEST_F(PhaseSteps, MoreEventsThanOneStatementHoldsAreAllStored) {
  area a = MakeArea("ospfv2");
  const std::string A = "172.26.0.1";
  auto ids = AddDevices(a, {A});
  auto evt = Snapshot("ospfv2", {A});
  auto st = Prepare(evt, a, ids);
  // 8200 stored stubs that the snapshot no longer holds: one removal event each.
  for (int i = 0; i < 8200; ++i) {
    // The stubs exist only in the state and not in the table, which is enough: phase 2 derives the
    // removals from the previous stubs. It also spares the test 8200 inserts.
    store::StubNetwork s;
    s.ID = fmt::format("00000000-0000-4000-8000-{:012d}", i);
    s.Network = fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256);
    s.DeviceID = ids[A];
    st->prevStubs[stubKey{s.Network, s.DeviceID}] = s;
  }
  ASSERT_TRUE(Phase2(*st));
  ASSERT_EQ(st->events.size(), 8200u);
  // A failed insert of events is logged and does not fail the phase, so the successful result
  // above does not prove that they were stored.
  EXPECT_TRUE(writer_->Matching({"failed to insert topology events"}).empty()) << writer_->All();
  store::EventFilter f;
  f.AreaID = a.id;
  // One record is enough, since the total counts all matching events and not just those of the
  // page.
  f.Limit = 1;
  auto page = store_->ListTopologyEvents(ctx_, f);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 8200);
}

TEST_F(PhaseSteps, SnapshotRecordsAreWrittenOnlyWhenTheGraphChanges) {
  area a = MakeArea("ospfv2");
  const std::string A = "172.24.0.1", B = "172.24.0.2";
  auto ids = AddDevices(a, {A, B});
  auto s1 = Snapshot("ospfv2", {A, B});
  *s1.Links = {L(A, B, 3, 4, "point-to-point", "up")};
  s1.Interfaces = {{A, "172.24.1.1", "255.255.255.0", "", "", 1, "stub", 0, ""}};
  ASSERT_TRUE(Phase1(*Prepare(s1, a, ids)));

  // writeSnapshot returns nothing, so its outcome is read from the stored hash and the log. It
  // works on the graph in the database, which is why phase 1 has to be committed before it.
  engine_->pipeline().writeSnapshot(ctx_, a.id);
  auto first = store_->GetLatestSnapshotHash(ctx_, a.id);
  ASSERT_TRUE(first) << writer_->All();
  // The stored graph hashes like the snapshot that wrote it.
  EXPECT_EQ(static_cast<uint64_t>(*first), SnapshotPipeline::computeTopologyHash(s1));
  // The cached value is what lets the next call see that nothing has changed, so it has to agree
  // with the stored one.
  EXPECT_EQ(engine_->pipeline().cachedGraphHash(a.id), *first);

  engine_->pipeline().writeSnapshot(ctx_, a.id);
  // The second call finds the same hash and writes no record, so there is one "skipped" line and
  // still only one "saved" line.
  EXPECT_EQ(writer_->Matching({"topology snapshot skipped: merged graph unchanged", a.id}).size(), 1u);
  EXPECT_EQ(writer_->Matching({"topology snapshot saved", a.id}).size(), 1u);

  auto s2 = Snapshot("ospfv2", {A, B});
  *s2.Links = {L(A, B, 3, 5, "point-to-point", "up")};
  ASSERT_TRUE(Phase1(*Prepare(s2, a, ids)));
  engine_->pipeline().writeSnapshot(ctx_, a.id);
  auto second = store_->GetLatestSnapshotHash(ctx_, a.id);
  ASSERT_TRUE(second);
  // Only the reverse cost differs, 4 before and 5 now. That single hashed value has to be enough
  // for a new record.
  EXPECT_NE(*second, *first);
  EXPECT_EQ(writer_->Matching({"topology snapshot saved", a.id}).size(), 2u);
}

TEST_F(PhaseSteps, ConcurrentClaimsOfOneNewHashRecordItOnce) {
  // The second value has all bits set and reads as -1 once it is cast to a signed number. It
  // checks that no such number is mistaken for "nothing cached yet".
  for (uint64_t hash : {uint64_t{42}, uint64_t{0xFFFFFFFFFFFFFFFFull}}) {
    const std::string areaID = Unique("area");
    std::atomic<int> won{0};
    std::vector<std::thread> ts;
    // Eight threads claim the same hash, and the check and the update inside claimGraphHash have
    // to be one step; otherwise two of them could both see the old value and both win. The lambdas
    // hold references to variables of this loop round, so the threads must be joined before it
    // ends.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { won += engine_->pipeline().claimGraphHash(areaID, hash) ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(engine_->pipeline().cachedGraphHash(areaID), static_cast<int64_t>(hash));
    EXPECT_FALSE(engine_->pipeline().claimGraphHash(areaID, hash));
    // A different hash can be claimed at once. For the second value the addition wraps around to
    // 0, which is well defined for unsigned numbers and has to count as a hash like any other.
    EXPECT_TRUE(engine_->pipeline().claimGraphHash(areaID, hash + 1));
  }
}

}  // namespace
}  // namespace lantix::engine
