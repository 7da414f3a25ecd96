// EIGRP area snapshots drawn from stored neighbours, their de-duplication and hourly
// refresh, area heartbeats on virtual time, and the schedule hooks of the poll loop.
#include <gtest/gtest.h>

#include "internal/bus/subjects.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;

store::EigrpNeighbor N(const std::string& rid, const std::string& host, const std::string& remote_rid,
                       const std::string& remote_host) {
  store::EigrpNeighbor n;
  n.DeviceRouterID = rid;
  n.DeviceHostname = host;
  n.RemoteRouterID = remote_rid;
  n.RemoteHostname = remote_host;
  return n;
}

std::string Links(const eigrpSnapshotTopology& t) {
  if (!t.links) return "null";
  std::string s;
  for (const auto& l : *t.links) s += l.RouterA + "-" + l.RouterB + (l.SegmentKey.empty() ? "" : "/" + l.SegmentKey) + " ";
  return s;
}
std::string Devices(const eigrpSnapshotTopology& t) {
  if (!t.devices) return "null";
  std::string s;
  for (const auto& d : *t.devices) s += d.RouterID + "(" + d.Hostname + "," + std::to_string(d.Links) + ") ";
  return s;
}

TEST(EigrpSnapshotTopologyTest, Cases) {
  struct Case {
    const char* name;
    std::vector<store::EigrpNeighbor> in;
    std::string links, devices;
  } cases[] = {
      {"each side once", {N("10.0.0.1", "r1", "10.0.0.2", "r2"), N("10.0.0.2", "r2", "10.0.0.1", "r1")},
       "10.0.0.1-10.0.0.2 ", "10.0.0.1(r1,1) 10.0.0.2(r2,1) "},
      {"a parallel link",
       {N("10.0.0.1", "r1", "10.0.0.2", "r2"), N("10.0.0.1", "r1", "10.0.0.2", "r2"), N("10.0.0.2", "r2", "10.0.0.1", "r1")},
       "10.0.0.1-10.0.0.2 10.0.0.1-10.0.0.2/p2p#2 ", "10.0.0.1(r1,2) 10.0.0.2(r2,2) "},
      {"only one side polled", {N("10.0.0.1", "r1", "10.0.0.2", "r2")}, "10.0.0.1-10.0.0.2 ",
       "10.0.0.1(r1,1) 10.0.0.2(r2,1) "},
      {"pairs in order, names kept", {N("10.0.0.9", "r9", "10.0.0.1", ""), N("10.0.0.1", "r1", "10.0.0.2", "")},
       "10.0.0.1-10.0.0.2 10.0.0.1-10.0.0.9 ", "10.0.0.1(r1,2) 10.0.0.2(,1) 10.0.0.9(r9,1) "},
      {"unresolved remote and self", {N("10.0.0.1", "r1", "", ""), N("10.0.0.1", "r1", "10.0.0.1", "r1")}, "null", "null"},
      {"nothing", {}, "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = buildEigrpSnapshotTopology(c.in);
    EXPECT_EQ(Links(t), c.links);
    EXPECT_EQ(Devices(t), c.devices);
  }
  // Hostnames and link counts are not part of the hash; router IDs and keys are.
  auto a = buildEigrpSnapshotTopology({N("10.0.0.1", "r1", "10.0.0.2", "r2")});
  auto b = buildEigrpSnapshotTopology({N("10.0.0.1", "renamed", "10.0.0.2", "r2")});
  auto c = buildEigrpSnapshotTopology({N("10.0.0.1", "r1", "10.0.0.3", "r2")});
  EXPECT_EQ(hashEigrpTopology(*a.devices, *a.links), hashEigrpTopology(*b.devices, *b.links));
  EXPECT_NE(hashEigrpTopology(*a.devices, *a.links), hashEigrpTopology(*c.devices, *c.links));
  // The byte sequence, computed independently.
  EXPECT_EQ(hashEigrpTopology({}, {}), 0xb5f4d7000cfe92beULL);
  EXPECT_EQ(hashEigrpTopology(*a.devices, *a.links), 0xa54f62cdf3644ba6ULL);
}

class EigrpSnapshotTest : public PollerFixture {
 protected:
  void SetUp() override {
    PollerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeNetwork();
    r1_ = MakeTarget("198.18.99.11");
    r2_ = MakeTarget("198.18.99.12");
    poller_ = NewPoller();
    poller_->syncTargets(bg_);
    // The snapshots' own calls only: running loops of an unrecorded network would
    // retire these devices' neighbours.
    poller_->stopAll();
    spec_ = {.NetworkName = Col("SELECT name FROM network WHERE id = $1::uuid", net_), .ASN = 65000,
             .DomainName = "global", .DomainType = "global", .Protocol = "eigrp", .ProcessID = "100",
             .AddressFamily = "ipv4", .AreaID = "0.0.0.0", .AreaType = "normal"};
    auto ids = store_->EnsureHierarchy(bg_, spec_);
    ASSERT_TRUE(ids) << ids.error().message();
    placement_ = {ids->ProtocolInstanceID, ids->AreaID, spec_};
    subject_ = bus::TopologySubject(spec_.NetworkName, 65000, "global", "eigrp", "100", "ipv4", "0.0.0.0");
  }
  void TearDown() override {
    if (store_) (void)store_->Exec(bg_, "DELETE FROM snmp_target", {});
    PollerFixture::TearDown();
  }
  void Neighbour(const store::SNMPTarget& from, const store::SNMPTarget& to, const std::string& peer) {
    store::EigrpNeighbor n;
    n.DeviceID = from.DeviceID;
    n.ProtocolInstanceID = placement_.piID;
    n.PeerAddr = peer;
    n.AddressFamily = "ipv4";
    n.ASNumber = 100;
    n.VRFName = "default";
    n.RemoteDeviceID = to.DeviceID;
    ASSERT_TRUE(store_->UpsertEigrpNeighborFromSNMP(bg_, n));
  }
  std::string Rid(const store::SNMPTarget& t) { return Col("SELECT host(router_id) FROM device WHERE id = $1::uuid", t.DeviceID); }
  eigrpPlacements Placed() { return {{eigrpCtx{0, 100}, placement_}}; }

  store::SNMPTarget r1_, r2_;
  store::HierarchySpec spec_;
  eigrpPlacement placement_;
  std::string subject_;
};

TEST_F(EigrpSnapshotTest, PublishedOnChangeAndHourly) {
  Neighbour(r1_, r2_, "192.0.0.2");
  Neighbour(r2_, r1_, "192.0.0.1");
  ASSERT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  auto got = bus_.On(subject_);
  ASSERT_EQ(got.size(), 1u);
  const auto& ev = got[0];
  EXPECT_EQ(ev["type"], "topology.snapshot");
  EXPECT_EQ(ev["protocol"], "eigrp");
  EXPECT_EQ(ev["area_id"], "0.0.0.0");
  EXPECT_EQ(ev["process_id"], "100");
  ASSERT_EQ(ev["links"].size(), 1u);
  auto [lo, hi] = std::minmax(Rid(r1_), Rid(r2_));
  EXPECT_EQ(ev["links"][0]["router_a"], lo);
  EXPECT_EQ(ev["links"][0]["router_b"], hi);
  EXPECT_EQ(ev["links"][0]["type"], "point-to-point");
  EXPECT_EQ(ev["devices"].size(), 2u);
  // The same topology again, and a hostname change alone: not sent within the hour.
  clock_->Advance(30min);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET hostname = 'renamed' WHERE id = $1::uuid", Args(r1_.DeviceID)));
  ASSERT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  EXPECT_EQ(bus_.On(subject_).size(), 1u);
  // At the hour it goes out again, marked as a refresh.
  clock_->Advance(30min);
  ASSERT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  ASSERT_EQ(bus_.On(subject_).size(), 2u);
  EXPECT_EQ(logw_->Matching({"eigrp: published topology snapshot", "\"freshness\":true"}).size(), 2u) << logw_->All();
  // A parallel adjacency is a change: "p2p#2".
  Neighbour(r1_, r2_, "192.0.0.6");
  ASSERT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  got = bus_.On(subject_);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[2]["links"].size(), 2u);
  EXPECT_EQ(got[2]["links"][1]["segment_key"], "p2p#2");
  // A refused publication keeps the change owed; the next call sends it.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM eigrp_neighbor WHERE peer_addr = '192.0.0.6'", {}));
  bus_.fail = true;
  EXPECT_FALSE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  EXPECT_EQ(logw_->Matching({"eigrp: publish topology snapshot failed"}).size(), 1u);
  bus_.fail = false;
  ASSERT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  got = bus_.On(subject_);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3]["links"].size(), 1u);
  // Every neighbour gone: an empty area.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM eigrp_neighbor WHERE protocol_instance_id = $1::uuid", Args(placement_.piID)));
  ASSERT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  got = bus_.On(subject_);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[4]["links"].is_null());
  EXPECT_TRUE(got[4]["devices"].is_null());
}

TEST_F(EigrpSnapshotTest, UnresolvedNeighboursAndIncompletePlacements) {
  store::EigrpNeighbor n;
  n.DeviceID = r1_.DeviceID;
  n.ProtocolInstanceID = placement_.piID;
  n.PeerAddr = "192.0.0.2";
  n.AddressFamily = "ipv4";
  n.ASNumber = 100;
  n.VRFName = "default";
  ASSERT_TRUE(store_->UpsertEigrpNeighborFromSNMP(bg_, n));  // no remote device
  EXPECT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, Placed()));
  EXPECT_TRUE(bus_.On(subject_).empty());
  eigrpPlacement bad = placement_;
  bad.hierarchy.AddressFamily = "";
  EXPECT_FALSE(poller_->publishEigrpTopologySnapshots(bg_, {{eigrpCtx{0, 100}, bad}}));
  EXPECT_EQ(logw_->Matching({"eigrp: topology snapshot skipped; hierarchy placement is incomplete"}).size(), 1u);
  // Unplaced contexts are skipped; nothing to publish is success.
  EXPECT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, {{eigrpCtx{0, 100}, eigrpPlacement{}}}));
  EXPECT_TRUE(poller_->publishEigrpTopologySnapshots(bg_, {}));
}

TEST_F(EigrpSnapshotTest, HeartbeatsUntilTwiceTheCounterInterval) {
  poller_->markEigrpAreasLive(r1_.DeviceID, Placed());  // counters every 5 minutes
  poller_->markEigrpAreasLive(r1_.DeviceID, {{eigrpCtx{0, 7}, eigrpPlacement{}}});  // no instance: ignored
  int beats = 0;
  for (int tick = 1; tick <= 12; ++tick) {
    clock_->Advance(60s);
    poller_->emitEigrpAreaHeartbeats();
    const int now = static_cast<int>(bus_.On("lantix.heartbeat").size());
    if (tick <= 10) {
      EXPECT_EQ(now, beats + 1) << "tick " << tick;
    } else {
      EXPECT_EQ(now, beats) << "tick " << tick;
    }
    beats = now;
  }
  auto hb = bus_.On("lantix.heartbeat");
  ASSERT_FALSE(hb.empty());
  EXPECT_EQ(hb[0]["type"], "area.heartbeat");
  EXPECT_EQ(hb[0]["protocol"], "eigrp");
  EXPECT_EQ(hb[0]["network"], spec_.NetworkName);
  EXPECT_EQ(hb[0]["process_id"], "100");
  EXPECT_EQ(hb[0]["address_family"], "ipv4");
  EXPECT_EQ(hb[0]["areas"], nlohmann::json::array({"0.0.0.0"}));
  EXPECT_EQ(hb[0]["collector_id"], "");
  // A later pass makes the area live again.
  poller_->markEigrpAreasLive(r1_.DeviceID, Placed());
  clock_->Advance(60s);
  poller_->emitEigrpAreaHeartbeats();
  EXPECT_EQ(bus_.On("lantix.heartbeat").size(), static_cast<size_t>(beats + 1));
  // A refused heartbeat is logged and the area stays.
  bus_.fail = true;
  poller_->emitEigrpAreaHeartbeats();
  bus_.fail = false;
  EXPECT_EQ(logw_->Matching({"eigrp: publish area heartbeat failed"}).size(), 1u);
  poller_->emitEigrpAreaHeartbeats();
  EXPECT_EQ(bus_.On("lantix.heartbeat").size(), static_cast<size_t>(beats + 2));
}

TEST_F(EigrpSnapshotTest, ScheduleHooksLowerTheOtherFlagAndWakeOnce) {
  targetState st;
  st.target = r1_;
  auto recorders = [&](std::vector<std::chrono::seconds> iv) {
    std::vector<store::EigrpRecorder> recs;
    for (auto i : iv) recs.push_back({.ConfigID = "", .Name = "rec", .SeedTargets = {}, .ASFilter = 0, .RouteWalkInterval = i,
                                      .Hierarchy = {.NetworkName = spec_.NetworkName}});
    poller_->setEigrpRecorders(std::move(recs));
  };
  int wakes = 0;
  bool queued = false;
  auto wake = [&] {
    if (queued) return false;  // one signal waiting is enough
    queued = true;
    ++wakes;
    return true;
  };
  // Nothing armed yet: the loop arms at its start, no wake-up.
  EXPECT_FALSE(poller_->notifyEigrpCadenceChange(&st, wake));
  EXPECT_FALSE(poller_->notifyEigrpCadenceChange(nullptr, wake));
  recorders({3600s});
  poller_->applyEigrpRouteSchedule(st);
  EXPECT_FALSE(st.eigrpForceRouteWalk);  // the first arming owes nothing: the first poll walks
  EXPECT_FALSE(poller_->notifyEigrpCadenceChange(&st, wake));  // the same schedule
  // Two changes within one synchronisation period: one queued wake-up.
  recorders({1800s});
  EXPECT_TRUE(poller_->notifyEigrpCadenceChange(&st, wake));
  recorders({900s});
  EXPECT_FALSE(poller_->notifyEigrpCadenceChange(&st, wake));
  EXPECT_EQ(wakes, 1);
  // Recording off while a walk is owed: the walk is lowered, the retirement raised.
  recorders({});
  poller_->applyEigrpRouteSchedule(st);
  EXPECT_FALSE(st.eigrpForceRouteWalk);
  EXPECT_TRUE(st.eigrpRetirePending);
  // Back on before the retirement ran: the retirement is lowered, a walk owed.
  recorders({900s});
  poller_->applyEigrpRouteSchedule(st);
  EXPECT_FALSE(st.eigrpRetirePending);
  EXPECT_TRUE(st.eigrpForceRouteWalk);
  // A paused network keeps the walk owed and takes no poll.
  SetNetwork("poller_paused = true");
  poller_->syncTargets(bg_);
  poller_->stopAll();
  EXPECT_FALSE(poller_->drainEigrpForcedWalk(bg_, st, 300s));
  EXPECT_TRUE(st.eigrpForceRouteWalk);
  EXPECT_TRUE(logw_->Matching({"EIGRP route-walk cadence changed; taking one controlled walk"}).empty());
  // Unpaused, but backing off after failures: still owed.
  SetNetwork("poller_paused = false");
  poller_->syncTargets(bg_);
  poller_->stopAll();
  st.consecutiveFailures = 2;
  st.lastPollTime = clock_->Now();
  EXPECT_FALSE(poller_->drainEigrpForcedWalk(bg_, st, 300s));
  EXPECT_TRUE(st.eigrpForceRouteWalk);
  // Neither: one poll now.
  st.consecutiveFailures = 0;
  EXPECT_TRUE(poller_->drainEigrpForcedWalk(bg_, st, 300s));
  EXPECT_EQ(logw_->Matching({"EIGRP route-walk cadence changed; taking one controlled walk"}).size(), 1u);
}

TEST_F(EigrpSnapshotTest, FirstArmingBeforeTheRecordersLoadChangesNothing) {
  auto fresh = NewPoller();  // recorders not loaded: no sync yet
  targetState st;
  st.target = r1_;
  EXPECT_EQ(fresh->applyEigrpRouteSchedule(st), std::nullopt);
  EXPECT_FALSE(st.eigrpForceRouteWalk);
  EXPECT_FALSE(st.eigrpRetirePending);
  // Loaded, and the network records nothing: the next arming owes a retirement.
  fresh->setEigrpRecorders({});
  fresh->applyEigrpRouteSchedule(st);
  EXPECT_TRUE(st.eigrpRetirePending);
  EXPECT_FALSE(st.eigrpForceRouteWalk);
}

}  // namespace
}  // namespace lantix::snmppoller

namespace lantix::snmppoller {
namespace {

TEST_F(EigrpSnapshotTest, InterfacePeersAndLayerTwoNudges) {
  // The EIGRP-only interface row on ifIndex 2 gets r2's router ID as its peer; a row
  // of another source is not touched, nor one whose peer is already right.
  auto row = [&](const std::string& source, int ifx) {
    store::Interface i;
    i.DeviceID = r1_.DeviceID;
    i.AreaID = placement_.areaDBID;
    i.Source = source;
    i.IfIndex = ifx;
    i.LinkType = "point-to-point";
    auto st = store_->UpsertInterfaceByIfIndex(bg_, i);
    ASSERT_TRUE(st) << st.error().message();
  };
  row("eigrp", 2);
  row("ospf", 3);
  poller_->bindEigrpInterfacePeers(bg_, r1_, {{2, r2_.DeviceID}, {3, r2_.DeviceID}, {9, r2_.DeviceID}});
  auto peer = [&](int ifx) {
    return Col("SELECT coalesce(host(peer_id), '') FROM interface WHERE device_id = $1::uuid AND if_index = " +
                   std::to_string(ifx),
               r1_.DeviceID);
  };
  EXPECT_EQ(peer(2), Rid(r2_));
  EXPECT_EQ(peer(3), "");
  // An unknown remote device leaves the row alone.
  poller_->bindEigrpInterfacePeers(bg_, r1_, {{2, "00000000-0000-0000-0000-000000000000"}});
  EXPECT_EQ(peer(2), Rid(r2_));
  EXPECT_TRUE(logw_->Matching({"eigrp: stamp interface peer failed"}).empty());

  // Unresolved neighbours nudge the network's crawl at most once in 10 minutes.
  poller_->maybeNudgeEigrpL2(r1_.DeviceID);
  poller_->maybeNudgeEigrpL2(r2_.DeviceID);
  EXPECT_EQ(poller_->l2Crawler().nudge.Take(), std::optional<std::string>(net_));
  EXPECT_EQ(poller_->l2Crawler().nudge.Take(), std::nullopt);
  clock_->Advance(10min);
  poller_->maybeNudgeEigrpL2(r1_.DeviceID);
  EXPECT_EQ(poller_->l2Crawler().nudge.Take(), std::optional<std::string>(net_));
  EXPECT_EQ(logw_->Matching({"eigrp: unresolved neighbors — nudging network-scoped L2 crawl"}).size(), 2u);
  // A device without a network nudges nothing.
  poller_->maybeNudgeEigrpL2("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(poller_->l2Crawler().nudge.Take(), std::nullopt);
}

}  // namespace
}  // namespace lantix::snmppoller
