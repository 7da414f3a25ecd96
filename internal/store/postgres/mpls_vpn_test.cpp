/*
 * Exercises the store's L3VPN VRF and pseudowire operations against a PostgreSQL database, from
 * the row upserts up to the service views computed from the rows. VRFs and their route targets are
 * grouped into L3VPN services, pseudowire rows into VPWS wires and VPLS instances; the tests turn
 * the results into short strings and compare them with literals. Route targets need the ID of a
 * stored VRF, so VRFs are written first. A view covers a whole network, so each test, and each
 * service case in a loop, makes its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::CaptureWriter;
using testing::RoutesFixture;

class MPLSVPNTest : public RoutesFixture {
 protected:
  // Opens the store itself instead of calling RoutesFixture::SetUp, so that the tests can read
  // what the store logs. log_ has to exist before OpenStore receives it.
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    log_ = std::make_shared<CaptureWriter>();
    store_ = testing::OpenStore(testing::MigratedDatabase(admin), {WithMaxConns(4)}, log_);
    ASSERT_TRUE(store_);
  }
  std::string NewNetwork() {
    std::string inst = NewInstance("ospfv2");
    return One(
        "SELECT s.network_id::text FROM protocol_instance pi JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
        "JOIN autonomous_system s ON s.id = rd.as_id WHERE pi.id = $1::uuid",
        Args(inst));
  }
  // Devices sorted by ID, so that "the smaller device" is the first.
  std::vector<std::string> SortedDevices(int n) {
    auto d = NewDevices(n);
    // Canonical lower-case UUID text sorts as PostgreSQL sorts uuid values, so positions here
    // match the order in which the store returns devices.
    std::sort(d.begin(), d.end());
    return d;
  }
  // Rows of `table` of the device per inserting statement, largest first.
  std::vector<int64_t> Statements(std::string_view table, const std::string& device) {
    // Rows written by one transaction share xmin, so each group is one chunk as long as chunks
    // commit separately: 5958 VRFs in chunks of 5957 give {5957, 1}. A table name cannot be a bind
    // parameter, so it is joined into the text.
    auto rows = store_->Query(bg_,
                              "SELECT count(*) FROM " + std::string(table) +
                                  " WHERE device_id = $1::uuid GROUP BY xmin::text ORDER BY 1 DESC",
                              Args(device));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> out;
    if (rows)
      for (Row r : *rows) {
        int64_t n = 0;
        EXPECT_TRUE(r.Scan(n));
        out.push_back(n);
      }
    return out;
  }
  static store::MPLSL3VPNVRF V(const std::string& net, const std::string& dev, const std::string& name,
                               const std::string& rd = "", int16_t oper = 1) {
    store::MPLSL3VPNVRF v;
    v.NetworkID = net;
    v.DeviceID = dev;
    v.VRFName = name;
    v.RD = rd;
    v.OperStatus = oper;
    v.AdminStatus = 1;
    return v;
  }
  // Writes the VRFs and gives each its route targets ("i:X" import, "e:X" export,
  // "b:X" both).
  void VRFs(const std::vector<std::pair<store::MPLSL3VPNVRF, std::vector<std::string>>>& in) {
    std::vector<store::MPLSL3VPNVRF> vs;
    for (const auto& [v, _] : in) vs.push_back(v);
    auto n = store_->UpsertL3VPNVRFs(bg_, vs);
    ASSERT_TRUE(n) << n.error().message();
    for (const auto& [v, rts] : in) {
      // The upsert returns a count and no IDs, so the ID is read back by device and name, the pair
      // that identifies a VRF.
      std::string id = One("SELECT id::text FROM mpls_l3vpn_vrf WHERE device_id = $1::uuid AND vrf_name = $2",
                           Args(v.DeviceID, v.VRFName));
      // The first letter gives the type, 1 for "i", 2 for "e" and 3 for anything else, and the
      // text after the colon is the value: "b:65000:100" becomes 65000:100 with type 3.
      std::vector<store::MPLSL3VPNRT> list;
      for (const auto& s : rts)
        list.push_back({s.substr(2), static_cast<int16_t>(s[0] == 'i' ? 1 : s[0] == 'e' ? 2 : 3), ""});
      ASSERT_TRUE(store_->ReplaceVRFRTs(bg_, id, list));
    }
  }
  // An empty peer_dev means that the peer is not resolved to a device. Owner 2 shows as "ldp" in
  // the wire view, 1 as "static".
  static store::MPLSPseudowire PW(const std::string& net, const std::string& dev, int64_t index, int64_t pwid,
                                  int16_t type, const std::string& peer_dev, const std::string& name = "",
                                  int16_t oper = 1, std::optional<int16_t> owner = 2) {
    store::MPLSPseudowire p;
    p.NetworkID = net;
    p.DeviceID = dev;
    p.PWIndex = index;
    p.PWID = pwid;
    p.PWType = type;
    p.PSNType = 1;
    p.Owner = owner;
    p.PeerAddr = "198.18.0." + std::to_string(index % 250 + 1);
    p.PeerDeviceID = peer_dev;
    p.Name = name;
    p.AdminStatus = 1;
    p.OperStatus = oper;
    p.MIBSource = 1;
    return p;
  }
  // Expects one row written per record, so the input may not repeat a device and index.
  void PWs(const std::vector<store::MPLSPseudowire>& in) {
    auto n = store_->UpsertMPLSPseudowires(bg_, in);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(in.size()));
  }
  std::shared_ptr<CaptureWriter> log_;
};

// ---------------- L3VPN VRFs ----------------

TEST_F(MPLSVPNTest, UpsertVRFsDeduplicatesAndKeepsStoredValues) {
  std::string net = NewNetwork();
  std::string area = NewAreaIn(NewInstance("ospfv2"), "0.0.0.9");
  std::string dev = NewDevice();
  auto first = V(net, dev, "RED", "65000:1");
  first.Description = "red customer";
  first.RouteCount = 12;
  first.AreaID = area;
  first.ActiveInterfaces = 3;
  auto later = first;
  later.RD = "65000:2";  // the later duplicate wins
  auto n = store_->UpsertL3VPNVRFs(bg_, {first, V(net, dev, "BLUE"), later});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto before = store_->ListL3VPNVRFsByDevice(bg_, dev);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].VRFName, "BLUE");  // by name
  EXPECT_EQ((*before)[1].RD, "65000:2");

  // A re-poll with no RD, description, route count or area keeps them; statuses and
  // interface counts always take the new values; network and first seen never change.
  std::string other_net = NewNetwork();
  // A VRF is identified by device and name, so a poll under another network still meets the stored
  // RED row and neither moves it nor adds a second.
  auto repoll = V(other_net, dev, "RED", "", 2);
  repoll.AdminStatus = 2;
  repoll.ActiveInterfaces = 0;
  repoll.AssociatedInterfaces = 5;
  ASSERT_TRUE(store_->UpsertL3VPNVRFs(bg_, {repoll}));
  auto after = store_->ListL3VPNVRFsByDevice(bg_, dev);
  ASSERT_TRUE(after);
  const auto& r = (*after)[1];
  EXPECT_EQ(r.NetworkID, net);
  EXPECT_EQ(r.RD, "65000:2");
  EXPECT_EQ(r.Description, "red customer");
  // RouteCount is optional: absent means not reported, and 12 stays. ActiveInterfaces is a plain
  // number, so 0 is a real reading and replaces 3.
  EXPECT_EQ(r.RouteCount, std::optional<int64_t>(12));
  EXPECT_EQ(r.AreaID, area);
  EXPECT_EQ(r.OperStatus, 2);
  EXPECT_EQ(r.AdminStatus, 2);
  EXPECT_EQ(r.ActiveInterfaces, 0);
  EXPECT_EQ(r.AssociatedInterfaces, 5);
  EXPECT_EQ(r.FirstSeen, (*before)[1].FirstSeen);
  EXPECT_GE(r.LastSeen, (*before)[1].LastSeen);

  auto none = store_->UpsertL3VPNVRFs(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(MPLSVPNTest, UpsertVRFsChunksAt5957Rows) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  std::vector<store::MPLSL3VPNVRF> vs;
  for (int i = 0; i < 5958; ++i) vs.push_back(V(net, dev, "vrf-" + std::to_string(i)));
  auto n = store_->UpsertL3VPNVRFs(bg_, vs);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5958);
  EXPECT_EQ(Statements("mpls_l3vpn_vrf", dev), (std::vector<int64_t>{5957, 1}));
}

TEST_F(MPLSVPNTest, UpsertVRFsReportsAFailedChunk) {
  std::string net = NewNetwork();
  auto bad = V(net, "not-a-uuid", "RED");
  auto n = store_->UpsertL3VPNVRFs(bg_, {bad});
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("upsert l3vpn vrfs batch"), std::string::npos) << n.error().message();
}

TEST_F(MPLSVPNTest, RouteTargetsReplaceAndGoWithTheirVRF) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  VRFs({{V(net, dev, "RED"), {"b:65000:100", "b:65000:100", "i:65000:7"}}, {V(net, dev, "OLD"), {"e:1:1"}}});
  auto all = store_->ListL3VPNVRFsByDevice(bg_, dev);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  std::string old_id = (*all)[0].ID, red_id = (*all)[1].ID;
  auto red = store_->GetL3VPNVRF(bg_, red_id);
  ASSERT_TRUE(red) << red.error().message();
  ASSERT_EQ(red->RouteTargets.size(), 2u);  // the duplicate is stored once
  // Targets come back in text order: "65000:100" before "65000:7", although 7 is the smaller
  // number.
  EXPECT_EQ(red->RouteTargets[0].RTValue, "65000:100");
  EXPECT_EQ(red->RouteTargets[0].RTType, 3);
  EXPECT_EQ(red->RouteTargets[1].RTValue, "65000:7");

  ASSERT_TRUE(store_->ReplaceVRFRTs(bg_, red_id, {}));
  red = store_->GetL3VPNVRF(bg_, red_id);
  ASSERT_TRUE(red);
  EXPECT_TRUE(red->RouteTargets.empty());

  // Stale removal takes the VRF's route targets with it.
  Age("mpls_l3vpn_vrf", "id = $1::uuid", Args(old_id), 600);
  // OLD is now 10 minutes old and the cutoff lies 5 minutes back, so it goes; RED was just written
  // and stays.
  auto gone = store_->RemoveStaleL3VPNVRFs(bg_, dev, Now() - std::chrono::minutes(5));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);
  EXPECT_EQ(One("SELECT count(*)::text FROM mpls_l3vpn_rt WHERE vrf_id = $1::uuid", Args(old_id)), "0");
  auto missing = store_->GetL3VPNVRF(bg_, old_id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_NE(missing.error().message().find("get l3vpn vrf " + old_id), std::string::npos);

  ASSERT_TRUE(store_->SetDeviceL3VPNPE(bg_, dev, true));
  EXPECT_EQ(One("SELECT l3vpn_pe::text FROM device WHERE id = $1::uuid", Args(dev)), "true");
  EXPECT_TRUE(store_->SetDeviceL3VPNPE(bg_, "00000000-0000-0000-0000-000000000001", true));
}

TEST_F(MPLSVPNTest, ListVRFsFilters) {
  std::string net = NewNetwork();
  auto d = SortedDevices(2);
  // Name A occurs on both devices, with the smaller RD on the larger device, so ordering by RD and
  // ordering by device give different results.
  VRFs({{V(net, d[0], "A", "1:1", 1), {}},
        {V(net, d[0], "B", "1:2", 2), {}},
        {V(net, d[1], "A", "1:0", 3), {}},
        {V(net, d[1], "C", "1:3", 1), {}}});
  // Rows are ordered by name, then RD. "down" takes in statuses 2 and 3, not just 2. Status is
  // compared with case, and a word that matches nothing selects no rows instead of being ignored.
  // The total ignores the limit, so a page of two still reports 4, but an offset past the last row
  // reports 0.
  struct Case {
    store::MPLSL3VPNVRFFilter f;
    std::vector<std::string> want;  // "name/rd"
    int64_t total;
  } cases[] = {
      {{}, {"A/1:0", "A/1:1", "B/1:2", "C/1:3"}, 4},
      {{.Status = "down"}, {"A/1:0", "B/1:2"}, 2},
      {{.Status = "up"}, {"A/1:1", "C/1:3"}, 2},
      {{.Status = "UP"}, {}, 0},
      {{.DeviceID = d[1]}, {"A/1:0", "C/1:3"}, 2},
      {{.L3VPN = "A"}, {"A/1:0", "A/1:1"}, 2},
      {{.Limit = 2, .Offset = 1}, {"A/1:1", "B/1:2"}, 4},
      {{.Offset = 10}, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = store_->ListL3VPNVRFs(bg_, net, c.f);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& v : got->first) names.push_back(v.VRFName + "/" + v.RD);
    EXPECT_EQ(names, c.want) << c.f.Status << c.f.Offset;
    EXPECT_EQ(got->second, c.total);
  }
}

// "name topology [role:rd ...]" of each service.
std::vector<std::string> Describe(const std::vector<store::MPLSL3VPN>& svcs) {
  std::vector<std::string> out;
  for (const auto& s : svcs) {
    // The quotes make an empty part visible, as in 'VPN ' for a VRF without name and targets.
    // Sites keep the order the store gave them, so that order is compared too.
    std::string line = "'" + s.Name + "' " + s.Topology;
    for (const auto& site : s.Sites) line += " " + site.Role + ":" + site.RD;
    out.push_back(line);
  }
  return out;
}

TEST_F(MPLSVPNTest, ServiceRollup) {
  // Route targets join VRFs into one service, also through a third: A and B meet in X, B and C in
  // Y, so all three belong together. A name common to all VRFs becomes the service's name;
  // otherwise it is "VPN" and the heaviest target. The expected names fit a weight of one each for
  // import and export and two for both: in the first case Y weighs 4 and X 2. On equal weights the
  // smallest text wins, B before Z.
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> vrfs;  // name, rd, rts
    // A service is a mesh if each VRF imports what it exports, otherwise hub-spoke. The hub is
    // listed first and the others follow by RD, as in 1:9, then 1:1 and 1:3. P and Q qualify
    // equally as hub, so the smaller RD decides.
    std::vector<std::string> want;
  } cases[] = {
      {"import meets export, transitively",
       {{"A", "1:1", {"i:X"}}, {"B", "1:2", {"e:X", "b:Y"}}, {"C", "1:3", {"b:Y"}}},
       {"'VPN Y' hub-spoke hub:1:2 spoke:1:1 spoke:1:3"}},
      {"three RED mesh", {{"RED", "1:1", {"b:X"}}, {"RED", "1:2", {"b:X"}}, {"RED", "1:3", {"b:X"}}},
       {"'RED' mesh mesh:1:1 mesh:1:2 mesh:1:3"}},
      {"names differ: heaviest target, smallest among equals",
       {{"A", "1:1", {"b:Z", "b:B"}}, {"C", "1:2", {"b:Z", "b:B"}}},
       {"'VPN B' mesh mesh:1:1 mesh:1:2"}},
      {"lone VRF without targets or name", {{"", "1:1", {}}}, {"'VPN ' mesh mesh:1:1"}},
      {"hub and two spokes",
       {{"S1", "1:3", {"i:X", "e:Y"}}, {"H", "1:9", {"e:X", "i:Y"}}, {"S2", "1:1", {"i:X", "e:Y"}}},
       {"'VPN X' hub-spoke hub:1:9 spoke:1:1 spoke:1:3"}},
      {"two mutual asymmetric VRFs: the smaller RD is the hub",
       {{"P", "2:2", {"e:X", "i:Y", "b:Z"}}, {"Q", "1:1", {"i:X", "e:Y", "b:W"}}},
       {"'VPN W' hub-spoke hub:1:1 spoke:2:2"}},
  };
  for (const auto& c : cases) {
    std::string net = NewNetwork();
    // One device per VRF: device and name identify a VRF, so the three named RED would otherwise
    // merge into one row.
    auto devs = NewDevices(static_cast<int>(c.vrfs.size()));
    std::vector<std::pair<store::MPLSL3VPNVRF, std::vector<std::string>>> in;
    for (size_t i = 0; i < c.vrfs.size(); ++i) {
      const auto& [name, rd, rts] = c.vrfs[i];
      in.push_back({V(net, devs[i], name, rd), rts});
    }
    VRFs(in);
    auto got = store_->ListL3VPNs(bg_, net);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Describe(*got), c.want) << c.name;
  }
}

TEST_F(MPLSVPNTest, ServiceStatusRoutesAndTargets) {
  std::string net = NewNetwork();
  auto devs = NewDevices(4);
  auto a = V(net, devs[0], "RED", "1:1", 1);
  a.RouteCount = 10;
  auto b = V(net, devs[1], "RED", "1:2", 2);
  b.RouteCount = 5;
  auto c = V(net, devs[2], "RED", "1:3", 1);
  VRFs({{a, {"b:65000:2", "b:65000:10"}}, {b, {"b:65000:2"}}, {c, {"b:65000:2"}}, {V(net, devs[3], "BLUE"), {}}});
  auto got = store_->ListL3VPNs(bg_, net);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const auto& blue = (*got)[0];
  const auto& red = (*got)[1];
  EXPECT_EQ(blue.Name, "BLUE");
  EXPECT_FALSE(blue.TotalRoutes);
  EXPECT_TRUE(blue.RouteTargets.empty());
  EXPECT_EQ(red.Name, "RED");
  // One site at status 2 makes the service 2, though the other two are at 1.
  EXPECT_EQ(red.OperStatus, 2);
  EXPECT_EQ(red.SiteCount, 3);
  // 10 + 5; the third site has no count and is left out. With no count at all, as in BLUE, the
  // total is absent rather than 0.
  EXPECT_EQ(red.TotalRoutes, std::optional<int64_t>(15));
  // Each target appears once, in text order, so 65000:10 precedes 65000:2.
  EXPECT_EQ(red.RouteTargets, (std::vector<std::string>{"65000:10", "65000:2"}));
  EXPECT_EQ(red.Topology, "mesh");  // every VRF imports what it exports
}

TEST_F(MPLSVPNTest, LargeAsymmetricServiceHasOnlySpokes) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO mpls_l3vpn_vrf (network_id, device_id, vrf_name, oper_status, admin_status) "
                           "SELECT $1::uuid, $2::uuid, 'v' || g, 1, 1 FROM generate_series(1, 2049) g",
                           Args(net, dev)));
  // The cross join gives each VRF two rows, import X and export Y, 4098 in all. Nobody exports X
  // and nobody imports Y, yet sharing the targets still puts the VRFs into one service.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO mpls_l3vpn_rt (vrf_id, rt_value, rt_type) "
                           "SELECT id, x.v, x.t FROM mpls_l3vpn_vrf, (VALUES ('X', 1::smallint), ('Y', 2::smallint)) "
                           "x(v, t) WHERE device_id = $1::uuid",
                           Args(dev)));
  auto got = store_->ListL3VPNs(bg_, net);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // No VRF imports what it exports, so this is no mesh. No site becomes the hub either, unlike the
  // two-VRF case, where the smaller RD is chosen.
  EXPECT_EQ((*got)[0].Topology, "hub-spoke");
  EXPECT_EQ((*got)[0].SiteCount, 2049);
  EXPECT_TRUE(std::all_of((*got)[0].Sites.begin(), (*got)[0].Sites.end(),
                          [](const auto& s) { return s.Role == "spoke"; }));
}

TEST_F(MPLSVPNTest, ServiceRollupCapsTheScanWithOneWarning) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  // One VRF more than the scan cap. Nothing joins VRFs without targets, so the number of services
  // equals the number of VRFs scanned.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO mpls_l3vpn_vrf (network_id, device_id, vrf_name, oper_status, admin_status) "
                           "SELECT $1::uuid, $2::uuid, 'v' || g, 1, 1 FROM generate_series(1, 20001) g",
                           Args(net, dev)));
  auto got = store_->ListL3VPNs(bg_, net);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 20000u);  // every VRF alone, and only the first 20000 by ID
  // The IDs are UUIDs and need not follow g, so the name of the VRF left out has to be looked up.
  // It is the one with the highest ID, and a lone VRF's service would carry its name.
  std::string last = One("SELECT id::text FROM mpls_l3vpn_vrf WHERE network_id = $1::uuid ORDER BY id DESC LIMIT 1", Args(net));
  std::string last_rd_name =
      One("SELECT vrf_name FROM mpls_l3vpn_vrf WHERE id = $1::uuid", Args(last));
  EXPECT_TRUE(std::none_of(got->begin(), got->end(), [&](const auto& s) { return s.Name == last_rd_name; }));
  EXPECT_EQ(log_->Matching({"l3vpn: rollup hit the VRF scan cap", net, "20000"}).size(), 1u);
}

// ---------------- pseudowires ----------------

TEST_F(MPLSVPNTest, UpsertPseudowiresKeepsStoredValues) {
  std::string net = NewNetwork();
  auto d = SortedDevices(3);
  auto p = PW(net, d[0], 7, 100, 5, d[1], "wire", 1, 2);
  p.Descr = "to b";
  p.InboundOperStatus = 1;
  p.OutboundOperStatus = 1;
  auto dup = p;
  dup.PWID = 101;  // the later duplicate wins
  auto written = store_->UpsertMPLSPseudowires(bg_, {p, PW(net, d[0], 8, 200, 5, d[2]), dup});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 2);
  auto n = store_->ListMPLSPseudowiresByDevice(bg_, d[0]);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 2u);
  EXPECT_EQ((*n)[0].PWIndex, 7);
  EXPECT_EQ((*n)[0].PWID, 101);

  // A re-poll with type 0, no owner, no name or description and no in/out statuses.
  auto re = PW(net, d[0], 7, 102, 0, "", "", 2, std::nullopt);
  re.PeerAddr = (*n)[0].PeerAddr;  // the same peer: the stored peer device stays
  re.MIBSource = 2;
  // Row 8 moves to a new peer address without a peer device: the stored one goes.
  auto moved = PW(net, d[0], 8, 200, 5, "");
  moved.PeerAddr = "2001:db8::1";
  ASSERT_TRUE(store_->UpsertMPLSPseudowires(bg_, {re, moved}));
  auto got = store_->ListMPLSPseudowiresByDevice(bg_, d[0]);
  ASSERT_TRUE(got);
  const auto& a = (*got)[0];
  // Type 0 and an absent owner mean not reported, so the stored 5 and 2 stay, as do name and
  // description. PWID, status and MIB source follow the new poll.
  EXPECT_EQ(a.PWType, 5);
  EXPECT_EQ(a.Owner, std::optional<int16_t>(2));
  EXPECT_EQ(a.Name, "wire");
  EXPECT_EQ(a.Descr, "to b");
  EXPECT_EQ(a.PWID, 102);
  EXPECT_EQ(a.OperStatus, 2);
  EXPECT_EQ(a.MIBSource, 2);
  // Unlike the owner, absent in and out statuses overwrite the stored ones; an old status would
  // otherwise pass for a current one.
  EXPECT_FALSE(a.InboundOperStatus);
  EXPECT_FALSE(a.OutboundOperStatus);
  EXPECT_EQ(a.PeerDeviceID, d[1]);
  const auto& b = (*got)[1];
  EXPECT_EQ(b.PeerAddr, "2001:db8::1");  // no prefix length, IPv6 as IPv4
  EXPECT_EQ(a.PeerAddr, p.PeerAddr);
  // The stored device belonged to the old address; keeping it would tie the new address to the
  // wrong peer.
  EXPECT_EQ(b.PeerDeviceID, "");

  auto one = store_->GetMPLSPseudowire(bg_, a.ID);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->PWIndex, 7);
  auto missing = store_->GetMPLSPseudowire(bg_, "00000000-0000-0000-0000-000000000001");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));

  ASSERT_TRUE(store_->SetDevicePWCapable(bg_, d[0], true));
  EXPECT_EQ(One("SELECT pw_capable::text FROM device WHERE id = $1::uuid", Args(d[0])), "true");

  Age("mpls_pseudowire", "device_id = $1::uuid AND pw_index = 8", Args(d[0]), 600);
  auto gone = store_->RemoveStaleMPLSPseudowires(bg_, d[0], Now() - std::chrono::minutes(5));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);
}

TEST_F(MPLSVPNTest, UpsertPseudowiresChunksAt3855Rows) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  std::vector<store::MPLSPseudowire> ps;
  // One record more than a chunk holds. PWs checks the total and Statements the split.
  for (int i = 0; i < 3856; ++i) ps.push_back(PW(net, dev, i, i, 5, ""));
  PWs(ps);
  EXPECT_EQ(Statements("mpls_pseudowire", dev), (std::vector<int64_t>{3855, 1}));
}

TEST_F(MPLSVPNTest, UpsertPseudowiresFailsAChunkOnAnAddressThatIsNone) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  auto bad = PW(net, dev, 1, 1, 5, "");
  bad.PeerAddr = "not-an-address";
  // The valid row does not rescue the call: one bad address gives an error, not a count of 1.
  auto n = store_->UpsertMPLSPseudowires(bg_, {PW(net, dev, 2, 2, 5, ""), bad});
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("upsert mpls pseudowires batch"), std::string::npos);
}

TEST_F(MPLSVPNTest, ListPseudowiresOrdersByPWIDThenDevice) {
  std::string net = NewNetwork();
  auto d = SortedDevices(2);
  // Written in mixed order, so the expected order cannot come from insertion. PWID 10 is first;
  // within PWID 20 the smaller device leads, then the smaller index.
  PWs({PW(net, d[1], 1, 20, 5, "", "", 1), PW(net, d[0], 2, 20, 5, "", "", 2), PW(net, d[0], 1, 10, 5, "", "", 1),
       PW(net, d[1], 3, 20, 5, "", "", 1)});
  auto key = [&](const store::MPLSPseudowire& p) {
    return std::to_string(p.PWID) + "/" + (p.DeviceID == d[0] ? "a" : "b") + std::to_string(p.PWIndex);
  };
  // Status is matched with its exact case. With limit 1, d[1] still reports both its rows in the
  // total, while offset 4, just past the last of four rows, reports 0.
  struct Case {
    store::MPLSPseudowireFilter f;
    std::vector<std::string> want;
    int64_t total;
  } cases[] = {
      {{}, {"10/a1", "20/a2", "20/b1", "20/b3"}, 4},
      {{.PWID = 20}, {"20/a2", "20/b1", "20/b3"}, 3},
      {{.Status = "down"}, {"20/a2"}, 1},
      {{.Status = "Down"}, {}, 0},
      {{.DeviceID = d[1], .Limit = 1}, {"20/b1"}, 2},
      {{.Offset = 4}, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = store_->ListMPLSPseudowires(bg_, net, c.f);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> keys;
    for (const auto& p : got->first) keys.push_back(key(p));
    EXPECT_EQ(keys, c.want);
    EXPECT_EQ(got->second, c.total);
  }
}

// ---------------- VPWS wires and VPLS instances ----------------

struct Row6 {
  int dev;   // index into the sorted devices
  int peer;  // -1: unresolved
  int64_t pwid;
  int16_t type;
  std::string name;
  int16_t oper = 1;
  std::optional<int16_t> owner = 2;
};

TEST_F(MPLSVPNTest, VPWSAndVPLSViews) {
  // Up to two rows can form a wire. Two rows with one PWID that point at each other make a full
  // wire, and a row without such a partner a half one. Type 0 pairs with 5, but 4 and 5 do not
  // pair and give two halves. Equal owners decide the signaling, 1 for static and 2 for ldp; mixed
  // or absent owners give unknown. Status 2 at either end makes the wire 2. Without a common name
  // it is called "PW" and the PWID.
  struct Case {
    std::string name;
    std::vector<Row6> rows;
    std::vector<std::string> wires;      // "name pwid signaling oper half a>b"
    // Three or more Ethernet rows with one PWID form an instance and no wire, even between two
    // devices, as in the last case. Among three devices, six directed rows make a mesh and five a
    // partial one; an unresolved peer makes the topology unknown. The counts are of rows, not
    // distinct peers: two rows to one peer give 2/2, and one of two at status 2 gives 2/1. A site
    // whose rows disagree on the name has none.
    std::vector<std::string> instances;  // "name pwid topology sites(name:peers/up)"
  } cases[] = {
      {"full wire, names differ", {{1, 0, 7, 5, "x"}, {0, 1, 7, 5, "y"}}, {"PW 7 7 ldp 1 full 0>1"}, {}},
      {"full wire, same name", {{0, 1, 7, 5, "w", 2}, {1, 0, 7, 5, "w", 1}}, {"w 7 ldp 2 full 0>1"}, {}},
      {"types 5 and 4 stay apart", {{0, 1, 7, 5, ""}, {1, 0, 7, 4, ""}},
       {"PW 7 7 ldp 1 half 0>1", "PW 7 7 ldp 1 half 1>0"}, {}},
      {"types 5 and 0 pair", {{0, 1, 7, 5, ""}, {1, 0, 7, 0, ""}}, {"PW 7 7 ldp 1 full 0>1"}, {}},
      {"unresolved peer: a half wire keeping status 0", {{0, -1, 9, 5, "", 0}}, {"PW 9 9 ldp 0 half 0>-"}, {}},
      {"owners 1 and 1", {{0, 1, 7, 5, "", 1, 1}, {1, 0, 7, 5, "", 1, 1}}, {"PW 7 7 static 1 full 0>1"}, {}},
      {"owners 1 and 2", {{0, 1, 7, 5, "", 1, 1}, {1, 0, 7, 5, "", 1, 2}}, {"PW 7 7 unknown 1 full 0>1"}, {}},
      {"owners absent",
       {{0, 1, 7, 5, "", 1, std::nullopt}, {1, 0, 7, 5, "", 1, std::nullopt}},
       {"PW 7 7 unknown 1 full 0>1"}, {}},
      {"three-PE mesh",
       {{0, 1, 50, 5, "V"}, {0, 2, 50, 5, "V"}, {1, 0, 50, 5, "V"}, {1, 2, 50, 5, "V", 2}, {2, 0, 50, 5, "V"},
        {2, 1, 50, 5, "V"}},
       {}, {"V 50 mesh V:2/2 V:2/1 V:2/2"}},
      {"three-PE with one row missing",
       {{0, 1, 50, 5, "V"}, {0, 2, 50, 5, "V"}, {1, 0, 50, 5, "V"}, {1, 2, 50, 5, "V"}, {2, 0, 50, 5, "V"}},
       {}, {"V 50 partial V:2/2 V:2/2 V:1/1"}},
      {"three-PE with one peer unresolved",
       {{0, 1, 50, 5, "V"}, {0, 2, 50, 5, "V"}, {1, 0, 50, 5, "V"}, {1, -1, 50, 5, "V"}, {2, 0, 50, 5, "V"},
        {2, 1, 50, 5, "V"}},
       {}, {"V 50 unknown V:2/2 V:2/2 V:2/2"}},
      {"non-Ethernet three rows: neither view", {{0, 1, 3, 1, "n"}, {0, 2, 3, 1, "n"}, {1, 0, 3, 1, ""}}, {}, {}},
      {"site names differ", {{0, 1, 60, 4, "p"}, {0, 1, 60, 4, "p"}, {1, 0, 60, 4, "q"}, {1, 0, 60, 4, "r"}},
       {}, {"VPLS 60 60 mesh p:2/2 :2/2"}},
  };
  for (const auto& c : cases) {
    std::string net = NewNetwork();
    // Sorted, because the smaller device is the first end of a wire and the first site of an
    // instance, whatever the order of the rows.
    auto d = SortedDevices(3);
    std::vector<store::MPLSPseudowire> in;
    // Gives each row its own index; rows of one device, such as 0 to 1 and 0 to 2, would otherwise
    // overwrite each other.
    int64_t index = 1;
    for (const auto& r : c.rows)
      in.push_back(PW(net, d[r.dev], index++, r.pwid, r.type, r.peer < 0 ? "" : d[r.peer], r.name, r.oper, r.owner));
    PWs(in);
    // Turns an ID back into its position. An unresolved far end has an empty ID and becomes "-".
    auto pos = [&](const std::string& id) {
      for (int i = 0; i < 3; ++i)
        if (d[i] == id) return std::to_string(i);
      return std::string("-");
    };
    auto wires = store_->ListVPWSWires(bg_, net);
    ASSERT_TRUE(wires) << wires.error().message();
    std::vector<std::string> ws;
    for (const auto& w : *wires)
      ws.push_back(w.Name + " " + std::to_string(w.PWID) + " " + w.Signaling + " " + std::to_string(w.OperStatus) +
                   (w.HalfWire ? " half " : " full ") + pos(w.Endpoints[0].DeviceID) + ">" +
                   pos(w.Endpoints[1].DeviceID));
    // The order of wires is not part of the expectation, so they are sorted as text; instances are
    // compared as they come.
    std::sort(ws.begin(), ws.end());
    EXPECT_EQ(ws, c.wires) << c.name;
    auto insts = store_->ListVPLSInstances(bg_, net);
    ASSERT_TRUE(insts) << insts.error().message();
    std::vector<std::string> is;
    for (const auto& i : *insts) {
      std::string line = i.Name + " " + std::to_string(i.PWID) + " " + i.Topology;
      for (const auto& s : i.Sites)
        line += " " + s.Name + ":" + std::to_string(s.PeerCount) + "/" + std::to_string(s.UpCount);
      is.push_back(line);
    }
    EXPECT_EQ(is, c.instances) << c.name;
  }
}

TEST_F(MPLSVPNTest, HalfWireFarEndCarriesThePeerAddress) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  auto p = PW(net, dev, 1, 9, 5, "", "", 0);
  p.PeerAddr = "198.18.9.9";
  PWs({p});
  auto wires = store_->ListVPWSWires(bg_, net);
  ASSERT_TRUE(wires);
  ASSERT_EQ(wires->size(), 1u);
  // The far end has no row of its own, so its address is the one the near end reported as its
  // peer.
  const auto& far = (*wires)[0].Endpoints[1];
  EXPECT_EQ(far.DeviceID, "");
  EXPECT_EQ(far.PeerAddr, "198.18.9.9");
  EXPECT_EQ((*wires)[0].OperStatus, 0);
  auto empty = store_->ListVPLSInstances(bg_, net);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(MPLSVPNTest, ServiceViewsCapTheScanWithAWarningPerCall) {
  std::string net = NewNetwork();
  std::string dev = NewDevice();
  // Each row has its own PWID, equal to its index, so none pair up, and a missing PWID tells which
  // row the scan left out.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO mpls_pseudowire (network_id, device_id, pw_index, pw_id, pw_type, psn_type, "
                           "peer_addr, admin_status, oper_status, mib_source) "
                           "SELECT $1::uuid, $2::uuid, g, g, 5, 1, '198.18.0.1', 1, 1, 1 "
                           "FROM generate_series(1, 20001) g",
                           Args(net, dev)));
  auto wires = store_->ListVPWSWires(bg_, net);
  ASSERT_TRUE(wires);
  EXPECT_EQ(wires->size(), 20000u);  // rows 1 to 20000 by index, each a half wire
  EXPECT_TRUE(std::none_of(wires->begin(), wires->end(), [](const auto& w) { return w.PWID == 20001; }));
  ASSERT_TRUE(store_->ListVPLSInstances(bg_, net));
  // Both views scan the same rows, and each call logs for itself, which gives 2.
  EXPECT_EQ(log_->Matching({"mpls pw: rollup hit the row scan cap", net}).size(), 2u);
}

}  // namespace
}  // namespace lantix::store::postgres
