// The BGP-LS projection on hand-built observations: identities and area keys, link
// pairing and pseudonode meshes, prefixes, management addresses, SRv6 and the hash.
#include "internal/engine/bgpls/projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/fnv.h"
#include "internal/topology/topology.h"

namespace lantix::engine {
namespace {

using Obs = store::BGPLSObservation;

// Each int is narrowed to one byte, so callers keep to 0..255. Zeros are kept as real content
// because bytes are appended singly, and identifiers such as Sys(1) depend on that: a C string
// literal would end at the first zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}
// Four bytes of an OSPF router ID "10.0.0.n".
std::string Rid(int n) { return Bytes({10, 0, 0, n}); }
// Six bytes of an IS-IS system ID 0000.0000.000n.
std::string Sys(int n) { return Bytes({0, 0, 0, 0, 0, n}); }

// Defaults to area 0, so a test asks for a report without an area by passing std::nullopt. The
// area argument has no effect for the IS-IS and direct protocols, whose observations keep their
// own default.
Obs NodeObs(uint8_t proto, const std::string& rid, std::optional<int64_t> area = 0) {
  Obs o;
  o.NLRIType = store::kBGPLSNLRINode;
  o.ProtocolID = proto;
  o.LocalIGPRouterID = rid;
  o.LocalRouterKind = "router";
  if (proto == 3 || proto == 6) o.OSPFAreaID = area;
  return o;
}

// Builds one direction of a link; a test that wants a paired link adds a second row with the two
// IDs swapped.
Obs LinkObs(uint8_t proto, const std::string& local, const std::string& remote, int64_t metric,
            std::string iface = "", std::string nbr = "") {
  Obs o;
  o.NLRIType = store::kBGPLSNLRILink;
  o.ProtocolID = proto;
  o.LocalIGPRouterID = local;
  o.RemoteIGPRouterID = remote;
  // The kind follows from the ID length alone: routers have 4 bytes (OSPF) or 6 (IS-IS),
  // pseudonodes 8 or 7. A test that needs a 7-byte ID on a plain router must overwrite the kind
  // afterwards.
  o.LocalRouterKind = local.size() > 6 ? "pseudonode" : "router";
  o.RemoteRouterKind = remote.size() > 6 ? "pseudonode" : "router";
  if (proto == 3 || proto == 6) o.OSPFAreaID = 0;
  o.IGPMetric = metric;
  o.IfaceAddr = std::move(iface);
  o.NeighborAddr = std::move(nbr);
  // Reads o.IfaceAddr and not iface, which was moved from above. The hash covers only both IDs and
  // the interface address, so two rows that agree on these get equal hashes unless the test sets
  // one by hand.
  o.NLRIHash = local + remote + o.IfaceAddr;
  return o;
}

// Passing std::nullopt as the metric means the prefix was reported without one, which is different
// from metric 0. Only protocol 6 gets the IPv6 NLRI type; IS-IS rows keep the IPv4 type even when
// a test gives them an IPv6 prefix text.
Obs PrefixObs(uint8_t proto, const std::string& rid, std::string prefix, std::optional<int64_t> metric = 0) {
  Obs o;
  o.NLRIType = proto == 6 ? store::kBGPLSNLRIPrefixV6 : store::kBGPLSNLRIPrefixV4;
  o.ProtocolID = proto;
  o.LocalIGPRouterID = rid;
  o.LocalRouterKind = "router";
  if (proto == 3 || proto == 6) o.OSPFAreaID = 0;
  o.Prefix = std::move(prefix);
  o.PrefixMetric = metric;
  return o;
}

// Fixes the source arguments so that tests vary only the observations. The first one, "bgpls:src",
// comes back as the CollectorID of the snapshots.
BGPLSProjection Project(const std::vector<Obs>& nodes, const std::vector<Obs>& links = {},
                        const std::vector<Obs>& prefixes = {}) {
  return ProjectBGPLSSnapshots("bgpls:src", "net", 65000, "core", nodes, links, prefixes);
}

// Returns a pointer into p, so it dangles once p is destroyed or assigned a new projection; look
// the snapshot up again after each Project call. The process ID is not compared, and the first
// match is returned.
const bus::TopologySnapshotEvent* Area(const BGPLSProjection& p, std::string_view protocol, std::string_view area) {
  for (const auto& s : p.snapshots) {
    if (s.Protocol == protocol && s.AreaID == area) return &s;
  }
  return nullptr;
}

// Points into the device list of s and lives only as long as that list. A null result means the
// router is absent, which callers check where absence is a possible outcome of the case.
const bus::SnapshotDevice* Device(const bus::TopologySnapshotEvent& s, std::string_view rid) {
  for (const auto& d : *s.Devices) {
    if (d.RouterID == rid) return &d;
  }
  return nullptr;
}

// Keeps the order of the link list, so comparing the result with a literal list checks the sorting
// of the links as well as their keys.
std::vector<std::string> SegmentKeys(const bus::TopologySnapshotEvent& s) {
  std::vector<std::string> out;
  for (const auto& l : *s.Links) out.push_back(l.SegmentKey);
  return out;
}

TEST(BGPLSProjection, TextForms) {
  EXPECT_EQ(bgplsAreaFromID(0), "0.0.0.0");
  EXPECT_EQ(bgplsAreaFromID(1), "0.0.0.1");
  // The most significant byte comes first: 0a, 00, 01, 02 is written as 10.0.1.2.
  EXPECT_EQ(bgplsAreaFromID(0x0a000102), "10.0.1.2");
  EXPECT_EQ(bgplsSystemIDString(Bytes({0, 0, 0x0c, 0x12, 0x34, 0x56})), "0000.0c12.3456");
  // Seven bytes are a pseudonode ID and not a system ID, so the answer is empty text and not a
  // cut-off ID.
  EXPECT_EQ(bgplsSystemIDString(Bytes({0, 0, 0x0c, 0x12, 0x34, 0x56, 1})), "");
  struct AreaCase {
    std::string bytes, want;
  };
  // The first byte stands alone and the rest is written in groups of two bytes, with an odd last
  // byte as a group of its own: 49 00 01 02 becomes 49.0001.02. No bytes give empty text.
  for (const auto& c : std::vector<AreaCase>{{"", ""},
                                             {Bytes({0x49, 0, 1}), "49.0001"},
                                             {Bytes({0x49, 0, 1, 2}), "49.0001.02"},
                                             {Bytes({0x49, 0}), "49.00"},
                                             {Bytes({0x49}), "49"}}) {
    EXPECT_EQ(bgplsISISAreaString(c.bytes), c.want);
  }
  struct SegCase {
    uint8_t proto;
    std::string key, want;
  };
  // The form depends on the protocol. IS-IS writes system ID and pseudonode number, OSPFv2 only
  // the last four bytes as an address, OSPFv3 the router ID and the interface number in decimal. A
  // length that does not fit the protocol, or a protocol without pseudonodes such as 4, gives
  // empty text.
  for (const auto& c : std::vector<SegCase>{
           {2, Bytes({0, 0, 0, 0, 0, 1, 1}), "0000.0000.0001.01"},
           {3, Bytes({10, 0, 0, 1, 10, 1, 2, 1}), "10.1.2.1"},
           {6, Bytes({10, 0, 0, 1, 0, 0, 0, 5}), "10.0.0.1:5"},
           {3, Bytes({0, 0, 0, 0, 0, 1, 1}), ""},
           {4, Bytes({10, 0, 0, 1, 10, 1, 2, 1}), ""},
       }) {
    EXPECT_EQ(bgplsSegmentKey(c.proto, c.key), c.want) << int(c.proto);
  }
  // OSPF router IDs are ordered as numbers, so 9 comes before 10.
  EXPECT_EQ(bgplsOrderRouters(3, "10.0.0.10", "10.0.0.9"), std::make_pair(std::string("10.0.0.9"), std::string("10.0.0.10")));
  EXPECT_EQ(bgplsOrderRouters(2, "10.0.0.9", "10.0.0.10"), std::make_pair(std::string("10.0.0.10"), std::string("10.0.0.9")));
  // Texts that are not addresses still get a fixed order, here by plain text comparison.
  EXPECT_EQ(bgplsOrderRouters(6, "b", "a"), std::make_pair(std::string("a"), std::string("b")));
}

TEST(BGPLSProjection, NodesBecomeIdentitiesPlacedByArea) {
  EXPECT_TRUE(Project({}).snapshots.empty());
  EXPECT_EQ(Project({}).skipped, 0);

  // OSPFv2: one router in two areas, ABR from one report; an 8-byte router ID, MT 2,
  // a direct (4) node and a node without area are counted; a pseudonode node is not.
  auto abr = NodeObs(3, Rid(1), 0);
  // The flag and the name are set on the area 10 report only. The loop below expects both on the
  // device in area 0 as well, so what is learned about a router in one area has to reach its
  // entries in the others.
  auto abr10 = NodeObs(3, Rid(1), 10);
  abr10.NodeFlags = 0x10;
  abr10.NodeName = "r1";
  // Eight bytes with the kind left at "router" is a contradiction and is counted. The pn row below
  // has the same length but the pseudonode kind, and is passed over without being counted.
  auto long_rid = NodeObs(3, Rid(2) + Rid(3));
  auto mt = NodeObs(3, Rid(4));
  mt.MTID = 2;
  auto direct = NodeObs(4, Rid(5));
  auto no_area = NodeObs(3, Rid(6), std::nullopt);
  auto pn = NodeObs(3, Rid(7) + Rid(8));
  pn.LocalRouterKind = "pseudonode";
  // An explicit topology ID of 0 is the default topology and must be treated like an absent one,
  // so this router has to appear in the area 0 snapshot.
  auto mt0 = NodeObs(3, Rid(9));
  mt0.MTID = 0;
  auto p = Project({abr, abr10, long_rid, mt, direct, no_area, pn, mt0});
  // The four are long_rid, mt, direct and no_area.
  EXPECT_EQ(p.skipped, 4);
  // ASSERT leaves the test here on a mismatch, so the indexing that follows cannot run past the
  // end of the list.
  ASSERT_EQ(p.snapshots.size(), 2u);
  EXPECT_EQ(p.snapshots[0].AreaID, "0.0.0.0");
  EXPECT_EQ(p.snapshots[1].AreaID, "0.0.0.10");
  for (const auto& s : p.snapshots) {
    const auto* d = Device(s, "10.0.0.1");
    ASSERT_NE(d, nullptr) << s.AreaID;
    EXPECT_TRUE(d->IsABR);
    EXPECT_TRUE(d->IsOSPFABR);
    EXPECT_EQ(d->Hostname, "r1");
    EXPECT_FALSE(d->NoTransit);
    EXPECT_EQ(s.Protocol, "ospfv2");
    EXPECT_EQ(s.AddressFamily, "ipv4");
    EXPECT_EQ(s.CollectorID, "bgpls:src");
    EXPECT_EQ(s.LSDBTruncated, false);
    EXPECT_NE(s.TopoHash, 0u);
  }
  EXPECT_NE(Device(p.snapshots[0], "10.0.0.9"), nullptr);

  // OSPFv3 without the R bit carries no transit; with it, it does.
  auto v3a = NodeObs(6, Rid(1));
  v3a.NodeFlags = 0x00;
  auto v3b = NodeObs(6, Rid(2));
  v3b.NodeFlags = 0x08;
  p = Project({v3a, v3b});
  ASSERT_EQ(p.snapshots.size(), 1u);
  EXPECT_TRUE(Device(p.snapshots[0], "10.0.0.1")->NoTransit);
  EXPECT_FALSE(Device(p.snapshots[0], "10.0.0.2")->NoTransit);

  // IS-IS: level-1 label from the smallest area address, whatever the order; a level-2
  // report of the same instance is a second snapshot; no IPv4 router ID gives the
  // synthetic one, with one the TE router ID equals it.
  auto l1a = NodeObs(1, Sys(1));
  // This report has the larger area address, 49.0002. The snapshot label has to come from the
  // other router's 49.0001, while this device keeps 49.0002 in its own AreaAddresses.
  l1a.ISISArea = Bytes({0x49, 0, 2});
  auto l1b = NodeObs(1, Sys(2));
  l1b.ISISArea = Bytes({0x49, 0, 1});
  // An IPv4 router ID replaces the synthetic one as the key of the device, which is why the lookup
  // below uses 192.0.2.2.
  l1b.IPv4RouterID = "192.0.2.2";
  auto l2 = NodeObs(2, Sys(1));
  // A 7-byte ID on a row of kind "router" is not a valid system ID and is the one row counted as
  // skipped.
  auto seven = NodeObs(1, Sys(3) + Bytes({1}));
  // The two orders put a different area address first: 49.0002 in the first, 49.0001 in the
  // second. A label taken from the first row seen would pass only one of them.
  for (const auto& order : {std::vector<Obs>{l1a, l1b, l2, seven}, std::vector<Obs>{l1b, seven, l2, l1a}}) {
    p = Project(order);
    EXPECT_EQ(p.skipped, 1);
    ASSERT_EQ(p.snapshots.size(), 2u);
    EXPECT_EQ(p.snapshots[0].AreaID, "level-1:49.0001");
    EXPECT_EQ(p.snapshots[1].AreaID, "level-2");
    // The expected ID is computed with the topology function and not written out, so the test
    // holds the projection to that function's result. The span points into a temporary string that
    // lives until the end of this full expression, so it must not be stored.
    const std::string synthetic = topology::SyntheticRouterIDFromSystemID(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Sys(1).data()), 6));
    const auto* d1 = Device(p.snapshots[0], synthetic);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->SystemID, "0000.0000.0001");
    EXPECT_EQ(d1->ManagementIP, synthetic);
    EXPECT_EQ(d1->ManagementIPSource, "router_id");
    EXPECT_EQ(d1->AreaAddresses, std::vector<std::string>{"49.0002"});
    const auto* d2 = Device(p.snapshots[0], "192.0.2.2");
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->ManagementIP, "192.0.2.2");  // the TE router ID
    EXPECT_EQ(d2->ManagementIPSource, "router_id");
    EXPECT_TRUE(d2->SRv6.has_value());  // every applied IS-IS router carries a record
    EXPECT_EQ(d2->SRv6->InvalidAdvertisements, 0);
  }
  // Without any area address the label is the bare level, with no colon or suffix.
  auto plain_l1 = NodeObs(1, Sys(1));
  p = Project({plain_l1});
  ASSERT_EQ(p.snapshots.size(), 1u);
  EXPECT_EQ(p.snapshots[0].AreaID, "level-1");
}

TEST(BGPLSProjection, PointToPointLinksPairBothDirections) {
  const std::vector<Obs> nodes = {NodeObs(3, Rid(1)), NodeObs(3, Rid(2)), NodeObs(3, Rid(9)), NodeObs(3, Rid(10))};
  // Two parallel numbered links, in every row order, pair by address.
  std::vector<Obs> links = {LinkObs(3, Rid(1), Rid(2), 10, "10.0.0.1", "10.0.0.2"),
                            LinkObs(3, Rid(2), Rid(1), 20, "10.0.0.2", "10.0.0.1"),
                            LinkObs(3, Rid(1), Rid(2), 30, "10.0.1.1", "10.0.1.2"),
                            LinkObs(3, Rid(2), Rid(1), 40, "10.0.1.2", "10.0.1.1")};
  // The fixed seed makes a failure repeatable. The generator is shared by all rounds and so moves
  // on, and each shuffle also starts from the previous order.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::shuffle(links.begin(), links.end(), rng);
    auto p = Project(nodes, links);
    EXPECT_EQ(p.skipped, 0);
    ASSERT_EQ(p.snapshots.size(), 1u);
    const auto& s = p.snapshots[0];
    ASSERT_EQ(s.Links->size(), 2u);
    // Both directions of a link must arrive at one key although each reports the addresses the
    // other way round. The third octet keeps the two parallel links apart.
    EXPECT_EQ(SegmentKeys(s), (std::vector<std::string>{"addr:10.0.0.1|10.0.0.2", "addr:10.0.1.1|10.0.1.2"}));
    // The cost from A to B comes from the row whose local router is A, the lower router ID,
    // whatever the position of that row in the input.
    EXPECT_EQ((*s.Links)[0].CostAtoB, 10u);
    EXPECT_EQ((*s.Links)[0].CostBtoA, 20u);
    EXPECT_EQ((*s.Links)[1].CostAtoB, 30u);
    EXPECT_EQ((*s.Links)[1].CostBtoA, 40u);
    EXPECT_EQ((*s.Links)[0].Type, "point-to-point");
    EXPECT_EQ((*s.Links)[0].State, "up");
    // Two links with two ends each give four interfaces, one for each directed row.
    ASSERT_EQ(s.Interfaces.size(), 4u);
    EXPECT_EQ(s.Interfaces[0].RouterID, "10.0.0.1");
    EXPECT_EQ(s.Interfaces[0].IPAddress, "10.0.0.1");
    EXPECT_EQ(s.Interfaces[0].PeerID, "10.0.0.2");
    EXPECT_EQ(s.Interfaces[0].Cost, 10u);
  }

  // Unnumbered: identifiers 7 and 3 give ifid:3-7; no addresses or identifiers give
  // p2p#0 (one direction's rows merge into one entry); router order is numeric.
  auto un_f = LinkObs(3, Rid(9), Rid(10), 5);
  un_f.LinkLocalID = 7;
  un_f.LinkRemoteID = 3;
  auto un_r = LinkObs(3, Rid(10), Rid(9), 6);
  un_r.LinkLocalID = 3;
  un_r.LinkRemoteID = 7;
  auto bare_f1 = LinkObs(3, Rid(1), Rid(9), 1);
  auto bare_f2 = LinkObs(3, Rid(1), Rid(9), 2);
  // LinkObs gives both bare rows the same hash, since neither has an interface address. A separate
  // hash makes them two distinct observations that still have to merge.
  bare_f2.NLRIHash = "zz";
  auto bare_r = LinkObs(3, Rid(9), Rid(1), 3);
  // Only one side: counted. Remote unknown, or the same router: counted.
  auto lonely = LinkObs(3, Rid(2), Rid(10), 4, "10.2.0.1");
  auto unknown = LinkObs(3, Rid(1), Rid(99), 4);
  auto self = LinkObs(3, Rid(1), Rid(1), 4);
  auto mt = LinkObs(3, Rid(1), Rid(2), 4);
  mt.MTID = 2;
  auto p = Project(nodes, {un_f, un_r, bare_f1, bare_f2, bare_r, lonely, unknown, self, mt});
  // The four are lonely, unknown, self and mt. The second bare row is merged and not counted.
  EXPECT_EQ(p.skipped, 4);
  ASSERT_EQ(p.snapshots.size(), 1u);
  const auto& s = p.snapshots[0];
  ASSERT_EQ(s.Links->size(), 2u);
  EXPECT_EQ((*s.Links)[0].RouterA, "10.0.0.1");
  EXPECT_EQ((*s.Links)[0].RouterB, "10.0.0.9");
  EXPECT_EQ((*s.Links)[0].SegmentKey, "p2p#0");
  EXPECT_EQ((*s.Links)[0].CostBtoA, 3u);
  EXPECT_EQ((*s.Links)[1].RouterA, "10.0.0.9");
  EXPECT_EQ((*s.Links)[1].RouterB, "10.0.0.10");
  EXPECT_EQ((*s.Links)[1].SegmentKey, "ifid:3-7");
  EXPECT_EQ((*s.Links)[1].CostAtoB, 5u);
  EXPECT_EQ((*s.Links)[1].CostBtoA, 6u);

  // One direction: a row with addresses and one with identifiers merge; a third with
  // another interface address is a second entry (a second link once paired).
  auto a1 = LinkObs(3, Rid(1), Rid(2), 10, "10.0.0.1", "10.0.0.2");
  auto a2 = LinkObs(3, Rid(1), Rid(2), 11);
  // This row has an identifier but no address, so nothing in it contradicts a1 and the two
  // describe one link end.
  a2.LinkLocalID = 4;
  a2.NLRIHash = "a2";
  auto a3 = LinkObs(3, Rid(1), Rid(2), 12, "10.0.5.1");
  auto b1 = LinkObs(3, Rid(2), Rid(1), 20, "10.0.0.2", "10.0.0.1");
  auto b2 = LinkObs(3, Rid(2), Rid(1), 21, "10.0.5.2", "10.0.5.1");
  p = Project(nodes, {a1, a2, a3, b1, b2});
  EXPECT_EQ(p.skipped, 0);
  ASSERT_EQ(p.snapshots[0].Links->size(), 2u);
  EXPECT_EQ(SegmentKeys(p.snapshots[0]), (std::vector<std::string>{"addr:10.0.0.1|10.0.0.2", "addr:10.0.5.1|10.0.5.2"}));
}

TEST(BGPLSProjection, PseudonodesBecomeFullMeshes) {
  const std::string pn = Rid(1) + Bytes({10, 9, 0, 1});  // DR 10.0.0.1, interface 10.9.0.1
  std::vector<Obs> nodes = {NodeObs(3, Rid(1)), NodeObs(3, Rid(2)), NodeObs(3, Rid(3))};
  // Three listed routers, 10.0.0.3 reported no link to the segment itself.
  std::vector<Obs> links = {LinkObs(3, Rid(1), pn, 10, "10.9.0.1"), LinkObs(3, Rid(2), pn, 20, "10.9.0.2"),
                            LinkObs(3, pn, Rid(1), 0), LinkObs(3, pn, Rid(2), 0), LinkObs(3, pn, Rid(3), 0)};
  auto p = Project(nodes, links);
  EXPECT_EQ(p.skipped, 0);
  ASSERT_EQ(p.snapshots.size(), 1u);
  const auto& s = p.snapshots[0];
  // Three members give 3 * 2 / 2 = 3 router pairs.
  ASSERT_EQ(s.Links->size(), 3u);
  struct Want {
    std::string a, b;
    uint32_t ab, ba;
    std::string state;
  };
  const std::vector<Want> want = {{"10.0.0.1", "10.0.0.2", 10, 20, "up"},
                                  {"10.0.0.1", "10.0.0.3", 10, 0, "down"},
                                  {"10.0.0.2", "10.0.0.3", 20, 0, "down"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& l = (*s.Links)[i];
    EXPECT_EQ(l.RouterA, want[i].a);
    EXPECT_EQ(l.RouterB, want[i].b);
    EXPECT_EQ(l.CostAtoB, want[i].ab);
    EXPECT_EQ(l.CostBtoA, want[i].ba);
    EXPECT_EQ(l.State, want[i].state);
    EXPECT_EQ(l.Type, "transit");
    EXPECT_EQ(l.SegmentKey, "10.9.0.1");
  }
  ASSERT_EQ(s.Interfaces.size(), 2u);
  EXPECT_EQ(s.Interfaces[1].IPAddress, "10.9.0.2");
  EXPECT_EQ(s.Interfaces[1].PeerID, "10.0.0.1");
  EXPECT_EQ(s.Interfaces[1].LinkType, "transit");
  EXPECT_EQ(s.Interfaces[1].Cost, 20u);

  // Nothing lists the pseudonode: meshed over the routers attached to it.
  p = Project(nodes, {LinkObs(3, Rid(1), pn, 1), LinkObs(3, Rid(3), pn, 3)});
  ASSERT_EQ(p.snapshots[0].Links->size(), 1u);
  EXPECT_EQ((*p.snapshots[0].Links)[0].RouterB, "10.0.0.3");
  EXPECT_EQ((*p.snapshots[0].Links)[0].State, "up");

  // 512 members are meshed; 513 yield nothing and count each member.
  for (int members : {512, 513}) {
    std::vector<Obs> big_nodes, big_links;
    for (int i = 0; i < members; ++i) {
      const std::string rid = Bytes({10, 1, i >> 8, i & 0xff});
      big_nodes.push_back(NodeObs(3, rid));
      big_links.push_back(LinkObs(3, rid, pn, 1));
    }
    p = Project(big_nodes, big_links);
    if (members == 512) {
      EXPECT_EQ(p.skipped, 0);
      // This is 130816 links. The number grows with the square of the members, which is what the
      // limit bounds.
      EXPECT_EQ(p.snapshots[0].Links->size(), 512u * 511u / 2u);
    } else {
      // Past the limit the whole segment is dropped, not just the surplus member, and the
      // interfaces go with it, so no half-built mesh is left.
      EXPECT_EQ(p.skipped, 513);
      EXPECT_TRUE(p.snapshots[0].Links->empty());
      EXPECT_TRUE(p.snapshots[0].Interfaces.empty());
    }
  }

  // OSPFv3: an interface with a link local identifier carries it as its index, one
  // with 0 none. IS-IS pseudonode keys give the system-ID segment key.
  const std::string pn6 = Rid(1) + Bytes({0, 0, 0, 5});
  auto v3a = LinkObs(6, Rid(1), pn6, 1, "2001:db8::1");
  v3a.OSPFAreaID = 0;
  v3a.LinkLocalID = 5;
  auto v3b = LinkObs(6, Rid(2), pn6, 1, "2001:db8::2");
  v3b.LinkLocalID = 0;
  p = Project({NodeObs(6, Rid(1)), NodeObs(6, Rid(2))}, {v3a, v3b});
  ASSERT_EQ(p.snapshots[0].Interfaces.size(), 2u);
  EXPECT_EQ(p.snapshots[0].Interfaces[0].IfIndex, 5);
  EXPECT_EQ(p.snapshots[0].Interfaces[1].IfIndex, 0);
  EXPECT_EQ((*p.snapshots[0].Links)[0].SegmentKey, "10.0.0.1:5");
  const std::string isis_pn = Sys(1) + Bytes({2});
  // All four rows share metric 10 or 0 and differ only in direction. The last byte of the 7-byte
  // key is the pseudonode number, written as two hex digits after the system ID: 02.
  p = Project({NodeObs(2, Sys(1)), NodeObs(2, Sys(2))},
              {LinkObs(2, Sys(1), isis_pn, 10), LinkObs(2, Sys(2), isis_pn, 10), LinkObs(2, isis_pn, Sys(1), 0),
               LinkObs(2, isis_pn, Sys(2), 0)});
  ASSERT_EQ(p.snapshots[0].Links->size(), 1u);
  EXPECT_EQ((*p.snapshots[0].Links)[0].SegmentKey, "0000.0000.0001.02");
}

TEST(BGPLSProjection, PrefixesBecomeStubsAndRoutes) {
  std::vector<Obs> prefixes;
  // An absent route type is a case of its own and must behave like type 1, intra-area.
  struct Case {
    std::optional<int32_t> route_type;
    std::string prefix;
  };
  const std::vector<Case> cases = {{std::nullopt, "10.1.0.0/24"}, {1, "10.2.0.0/24"}, {2, "10.3.0.0/24"},
                                   {3, "10.4.0.0/24"},            {4, "10.5.0.0/24"}, {5, "10.6.0.0/24"},
                                   {6, "10.7.0.0/24"}};
  for (const auto& c : cases) {
    auto o = PrefixObs(3, Rid(1), c.prefix, 7);
    o.OSPFRouteType = c.route_type;
    prefixes.push_back(o);
  }
  auto no_router = PrefixObs(3, Rid(5), "10.8.0.0/24");
  auto in_other_area = PrefixObs(3, Rid(1), "10.9.0.0/24");
  in_other_area.OSPFAreaID = 1;  // the router is not in 0.0.0.1
  auto empty = PrefixObs(3, Rid(1), "");
  auto unknown_scope = PrefixObs(3, Rid(1), "10.10.0.0/24");
  // A different identifier is a separate routing instance, and this one has no nodes. It is only
  // counted and opens no snapshot, unlike the row in area 1, whose instance is known.
  unknown_scope.Identifier = 9;
  prefixes.insert(prefixes.end(), {no_router, in_other_area, empty, unknown_scope});
  auto p = Project({NodeObs(3, Rid(1))}, {}, prefixes);
  // The four are no_router, in_other_area, empty and unknown_scope.
  EXPECT_EQ(p.skipped, 4);
  ASSERT_EQ(p.snapshots.size(), 2u);
  const auto* s = Area(p, "ospfv2", "0.0.0.0");
  ASSERT_NE(s, nullptr);
  ASSERT_NE(Area(p, "ospfv2", "0.0.0.1"), nullptr);  // still yields a snapshot
  EXPECT_TRUE(Area(p, "ospfv2", "0.0.0.1")->Devices->empty());
  // These are the absent route type and type 1.
  ASSERT_EQ(s->StubNets->size(), 2u);
  EXPECT_EQ((*s->StubNets)[0].Network, "10.1.0.0/24");
  EXPECT_EQ((*s->StubNets)[0].Cost, 7u);
  ASSERT_EQ(s->InterAreaRoutes.size(), 1u);
  EXPECT_EQ(s->InterAreaRoutes[0].Network, "10.3.0.0/24");
  ASSERT_EQ(s->ExternalRoutes.size(), 4u);
  // Route types 3 to 6 in input order: external type 1 and 2, then NSSA type 1 and 2.
  const std::vector<std::pair<int, bool>> ext = {{1, false}, {2, false}, {1, true}, {2, true}};
  for (size_t i = 0; i < ext.size(); ++i) {
    EXPECT_EQ(s->ExternalRoutes[i].MetricType, ext[i].first) << i;
    EXPECT_EQ(s->ExternalRoutes[i].IsNSSA, ext[i].second) << i;
    EXPECT_EQ(s->ExternalRoutes[i].AdvRouter, "10.0.0.1");
    EXPECT_EQ(s->ExternalRoutes[i].Tag, 0u);
  }

  // IS-IS: the up/down bit makes an inter-area route; a locator without a prefix
  // metric is no route but its prefix SIDs stay; two SIDs of one key keep the first.
  auto down = PrefixObs(2, Sys(1), "10.20.0.0/24", 5);
  down.UpDown = true;
  auto plain = PrefixObs(2, Sys(1), "10.21.0.0/24", 5);
  plain.SRPrefixSIDs = {{.SID = 100, .Flags = 0x40, .Algorithm = 0}};
  // Same prefix and algorithm as plain but another SID value, so SID 200 must lose to the earlier
  // 100 while the prefix itself still gives a second stub row.
  auto again = plain;
  again.SRPrefixSIDs = {{.SID = 200, .Flags = 0, .Algorithm = 0}};
  auto locator = PrefixObs(2, Sys(1), "2001:db8:1::/48", std::nullopt);
  locator.SRv6 = R"({"locator": {"prefix": "2001:db8:1::/48", "algorithm": 0, "metric": 0, "flags": 0}})";
  locator.SRPrefixSIDs = {{.SID = 300}};
  // The copy keeps the JSON that names 2001:db8:1::/48, while its own prefix becomes
  // 2001:db8:2::/48. Two locators are expected in the end, so the JSON prefix must not make the
  // rows collapse into one. With a metric this row is a route as well.
  auto locator_route = locator;
  locator_route.Prefix = "2001:db8:2::/48";
  locator_route.PrefixMetric = 10;
  p = Project({NodeObs(2, Sys(1))}, {}, {down, plain, again, locator, locator_route});
  EXPECT_EQ(p.skipped, 0);
  // The assignment to p replaced the snapshots, so s has to be looked up again before it is used.
  s = Area(p, "isis", "level-2");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->InterAreaRoutes.size(), 1u);
  EXPECT_EQ(s->InterAreaRoutes[0].Network, "10.20.0.0/24");
  ASSERT_EQ(s->StubNets->size(), 3u);  // plain, again (same prefix, one row each), locator_route
  EXPECT_EQ((*s->StubNets)[0].Network, "10.21.0.0/24");
  EXPECT_EQ((*s->StubNets)[2].Network, "2001:db8:2::/48");
  const auto& d = s->Devices->front();
  // The three are 100 from plain and 300 twice, once for each locator prefix. The same SID value
  // under another prefix is a different key.
  ASSERT_EQ(d.SRPrefixSIDs.size(), 3u);
  EXPECT_EQ(d.SRPrefixSIDs[0].SIDValue, 100u);
  EXPECT_EQ(d.SRPrefixSIDs[1].SIDValue, 300u);
  ASSERT_TRUE(d.SRv6 && d.SRv6->Locators);
  ASSERT_EQ(d.SRv6->Locators->size(), 2u);
}

TEST(BGPLSProjection, ManagementAddressFromLoopbacksInterfacesAndRouterIDs) {
  // IS-IS with a TE router ID: it when among the loopbacks, else the best-metric
  // loopback, else the TE router ID itself.
  struct ISISCase {
    // Host prefixes with their metrics, in the order in which they are reported.
    std::vector<std::pair<std::string, int64_t>> loops;
    std::string want, source;
  };
  for (const auto& c : std::vector<ISISCase>{{{{"10.0.0.2/32", 0}, {"10.0.0.1/32", 0}}, "10.0.0.1", "loopback"},
                                             {{{"10.0.0.2/32", 10}, {"10.0.0.3/32", 0}}, "10.0.0.3", "loopback"},
                                             {{}, "10.0.0.1", "router_id"}}) {
    auto n = NodeObs(2, Sys(1));
    n.IPv4RouterID = "10.0.0.1";
    std::vector<Obs> prefixes;
    for (const auto& [pfx, metric] : c.loops) prefixes.push_back(PrefixObs(2, Sys(1), pfx, metric));
    auto updown = PrefixObs(2, Sys(1), "10.0.0.0/32", 0);  // leaked down: never a candidate
    // Decisive in the third case, where this is the only host prefix: if it were accepted, the
    // source would be "loopback" and not "router_id".
    updown.UpDown = true;
    prefixes.push_back(updown);
    auto p = Project({n}, {}, prefixes);
    const auto& d = p.snapshots.at(0).Devices->at(0);
    EXPECT_EQ(d.ManagementIP, c.want);
    EXPECT_EQ(d.ManagementIPSource, c.source);
  }
  // IS-IS without TE router ID: first interface address when there is no loopback.
  auto p = Project({NodeObs(2, Sys(1)), NodeObs(2, Sys(2))},
                   {LinkObs(2, Sys(1), Sys(2), 1, "10.5.0.9"), LinkObs(2, Sys(1), Sys(2), 1, "10.5.0.1")});
  for (const auto& d : *p.snapshots.at(0).Devices) {
    if (d.SystemID == "0000.0000.0001") {
      EXPECT_EQ(d.ManagementIP, "10.5.0.1");
      EXPECT_EQ(d.ManagementIPSource, "interface");
    } else {
      EXPECT_EQ(d.ManagementIP, d.RouterID);
      EXPECT_EQ(d.ManagementIPSource, "router_id");
    }
  }

  // OSPFv2: the router ID among the host prefixes wins even after a remembered one; a
  // host prefix of two routers, or another router's interface address, is no stub;
  // an IPv6 host prefix and one of route type 2 are never candidates.
  auto r1_low = PrefixObs(3, Rid(1), "10.0.0.0/32");
  // r1_low is both reported earlier and lower, so only the match with the router ID can make this
  // prefix win.
  auto r1_rid = PrefixObs(3, Rid(1), "10.0.0.1/32");
  // An address advertised by two routers identifies neither, so both lose it as a candidate and
  // fall back to their interface addresses.
  auto shared_2 = PrefixObs(3, Rid(2), "192.0.2.7/32");
  auto shared_3 = PrefixObs(3, Rid(3), "192.0.2.7/32");
  auto owned = PrefixObs(3, Rid(2), "192.0.2.9/32");       // r3's interface address
  auto v6 = PrefixObs(3, Rid(3), "2001:db8::3/128");
  auto summary = PrefixObs(3, Rid(3), "192.0.2.33/32");
  summary.OSPFRouteType = 2;
  // Advertised by one router, not an interface address of another and not equal to the router ID:
  // this is what yields the source "stub".
  auto r4_stub = PrefixObs(3, Rid(4), "192.0.2.44/32");
  std::vector<Obs> links = {LinkObs(3, Rid(3), Rid(2), 1, "192.0.2.9"), LinkObs(3, Rid(2), Rid(3), 1, "192.0.2.8")};
  p = Project({NodeObs(3, Rid(1)), NodeObs(3, Rid(2)), NodeObs(3, Rid(3)), NodeObs(3, Rid(4))}, links,
              {r1_low, r1_rid, shared_2, shared_3, owned, v6, summary, r4_stub});
  const auto& s = p.snapshots.at(0);
  struct Want {
    std::string rid, ip, source;
  };
  for (const auto& w : std::vector<Want>{{"10.0.0.1", "10.0.0.1", "loopback"},
                                         {"10.0.0.2", "192.0.2.8", "interface"},
                                         {"10.0.0.3", "192.0.2.9", "interface"},
                                         {"10.0.0.4", "192.0.2.44", "stub"}}) {
    const auto* d = Device(s, w.rid);
    ASSERT_NE(d, nullptr) << w.rid;
    EXPECT_EQ(d->ManagementIP, w.ip) << w.rid;
    EXPECT_EQ(d->ManagementIPSource, w.source) << w.rid;
  }

  // OSPFv3: a uniquely advertised global host prefix, else the router ID (interfaces
  // are not used).
  auto g = PrefixObs(6, Rid(1), "2001:db8::1/128");
  auto ll = PrefixObs(6, Rid(2), "fe80::2/128");
  p = Project({NodeObs(6, Rid(1)), NodeObs(6, Rid(2))}, {LinkObs(6, Rid(2), Rid(1), 1, "2001:db8:9::2")}, {g, ll});
  EXPECT_EQ(Device(p.snapshots[0], "10.0.0.1")->ManagementIP, "2001:db8::1");
  EXPECT_EQ(Device(p.snapshots[0], "10.0.0.1")->ManagementIPSource, "loopback");
  EXPECT_EQ(Device(p.snapshots[0], "10.0.0.2")->ManagementIP, "10.0.0.2");
  EXPECT_EQ(Device(p.snapshots[0], "10.0.0.2")->ManagementIPSource, "router_id");
}

TEST(BGPLSProjection, SRv6RecordsOfISISRouters) {
  auto node = NodeObs(2, Sys(1));
  node.SRv6 = R"({"capability_flags": 64, "algorithms": [0, 128], "node_msd": {"41": 8}})";
  // This report belongs to the same router as node. Its capabilities must not be added to the
  // record, only counted, so one capability entry is expected below.
  auto withheld = NodeObs(2, Sys(1));
  withheld.SRv6 = R"({"capability_flags": 1})";
  withheld.Withheld = true;
  auto bad_mt = PrefixObs(2, Sys(1), "2001:db8:9::/48");
  // Multi-topology IDs have 12 bits, so 4095 is the largest possible and 4096 is the first value
  // out of range.
  bad_mt.MTID = 4096;
  bad_mt.SRv6 = R"({"locator": {"algorithm": 0}})";
  auto v4_locator = PrefixObs(2, Sys(1), "10.0.0.0/24");
  v4_locator.SRv6 = R"({"locator": {"algorithm": 0}})";
  auto broken = PrefixObs(2, Sys(1), "2001:db8:8::/48");
  broken.SRv6 = "{not json";
  // The host bits are set on purpose: the locator is expected as 2001:db8:1::/48, with the address
  // part beyond 48 bits cleared.
  auto loc = PrefixObs(2, Sys(1), "2001:db8:1::5/48", std::nullopt);
  loc.SRv6 = R"({"locator": {"algorithm": 0, "metric": 1, "flags": 0}, "prefix_flags": 4})";
  auto loc_mt2 = PrefixObs(2, Sys(1), "2001:db8:2::/48", std::nullopt);
  loc_mt2.MTID = 2;
  loc_mt2.SRv6 = R"({"locator": {"algorithm": 0}, "end_sid": {"sid": "2001:db8:2::1", "behavior": 1, "algorithm": 0}})";
  // This End SID comes with a node report and not with a locator. It has to find its locator by
  // address: 2001:db8:1::1 lies within 2001:db8:1::/48.
  auto end_sid = NodeObs(2, Sys(1));
  end_sid.SRv6 = R"({"end_sid": {"sid": "2001:db8:1::1", "behavior": 1, "flags": 0, "algorithm": 0}})";
  auto adj = LinkObs(2, Sys(1), Sys(2) + Bytes({0}), 10);
  // LinkObs took the seven bytes for a pseudonode. With the kind set back to "router" the
  // neighbour ID is made from the first six bytes.
  adj.RemoteRouterKind = "router";
  adj.LinkLocalID = 12;
  adj.SRv6 = R"({"adjacencies": [{"sid": "2001:db8:1::e1", "behavior": 5, "lan": false},
                                  {"sid": "2001:db8:1::e2", "behavior": 5, "lan": true, "neighbor_id": "AAAAAAAD"}]})";
  // Three node reports describe the first router and must end up in one record. The link has no
  // opposite direction, yet its adjacency SIDs are kept, because they belong to the reporting
  // router alone.
  auto p = Project({node, withheld, end_sid, NodeObs(2, Sys(2))}, {adj}, {bad_mt, v4_locator, broken, loc, loc_mt2});
  const auto* s = Area(p, "isis", "level-2");
  ASSERT_NE(s, nullptr);
  // This router has no IPv4 router ID, so it is found under the synthetic one.
  const std::string rid = topology::SyntheticRouterIDFromSystemID(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Sys(1).data()), 6));
  const auto* d = Device(*s, rid);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->SRv6);
  const auto& v = *d->SRv6;
  EXPECT_EQ(v.InvalidAdvertisements, 4);  // withheld, MT 4096, IPv4 locator, undecodable
  ASSERT_EQ(v.Capabilities->size(), 1u);
  EXPECT_EQ((*v.Capabilities)[0].RouterID, rid);
  EXPECT_EQ((*v.Capabilities)[0].Flags, 64);
  EXPECT_EQ((*v.Capabilities)[0].MSDs->at("41"), 8);
  ASSERT_EQ(v.Locators->size(), 2u);
  const auto& l1 = (*v.Locators)[0];
  EXPECT_EQ(l1.Prefix, "2001:db8:1::/48");
  EXPECT_EQ(l1.PrefixFlags, 4);
  ASSERT_TRUE(l1.EndSIDs);
  ASSERT_EQ(l1.EndSIDs->size(), 1u);
  EXPECT_EQ((*l1.EndSIDs)[0].SID, "2001:db8:1::1");
  const auto& l2 = (*v.Locators)[1];
  EXPECT_EQ(l2.MTID, 2);
  ASSERT_EQ(l2.EndSIDs->size(), 1u);  // its own MT 2 End SID
  // The router-wide list holds both End SIDs, whichever kind of report they came in, in addition
  // to their place under the locators.
  ASSERT_EQ(v.EndSIDs.size(), 2u);
  ASSERT_EQ(v.Adjacencies->size(), 2u);
  EXPECT_EQ((*v.Adjacencies)[0].NeighborID, "0000.0000.0002");  // remote router, cut to six bytes
  EXPECT_EQ((*v.Adjacencies)[0].LocalInterfaceID, 12u);
  EXPECT_EQ((*v.Adjacencies)[1].NeighborID, "0000.0000.0003");  // its own neighbour ID
  // The undecodable prefix is no route either; the MT and IPv4 ones are.
  for (const auto& st : *s->StubNets) EXPECT_NE(st.Network, "2001:db8:8::/48");
}

TEST(BGPLSProjection, SnapshotOrderAndHash) {
  // Protocol text first, then process ID as text, then area.
  auto isis = NodeObs(2, Sys(1));
  auto o10 = NodeObs(3, Rid(1), 1);
  o10.Identifier = 10;
  auto o2 = NodeObs(3, Rid(1), 0);
  o2.Identifier = 2;
  auto o10a0 = NodeObs(3, Rid(2), 0);
  o10a0.Identifier = 10;
  auto p = Project({o2, o10, isis, o10a0});
  ASSERT_EQ(p.snapshots.size(), 4u);
  std::vector<std::string> order;
  for (const auto& s : p.snapshots) order.push_back(s.Protocol + "/" + s.ProcessID.String() + "/" + s.AreaID);
  // As text "10" sorts before "2", so process 10 comes first, and within it the areas are in order
  // although area 1 was reported before area 0.
  EXPECT_EQ(order, (std::vector<std::string>{"isis/0/level-2", "ospfv2/10/0.0.0.0", "ospfv2/10/0.0.0.1",
                                             "ospfv2/2/0.0.0.0"}));

  // The hash: an empty snapshot hashes to the offset basis; device order matters; the
  // area ID does not; it never changes between equal inputs.
  bus::TopologySnapshotEvent empty;
  EXPECT_EQ(bgplsTopoHash(empty), FNV1a64Hasher::kOffset);
  bus::TopologySnapshotEvent a;
  a.Devices = std::vector<bus::SnapshotDevice>{{.RouterID = "10.0.0.1"}, {.RouterID = "10.0.0.2"}};
  auto b = a;
  // The hash follows the list order and does not sort, so equal hashes for equal input rely on the
  // projection putting devices in a fixed order first.
  std::swap((*b.Devices)[0], (*b.Devices)[1]);
  EXPECT_NE(bgplsTopoHash(a), bgplsTopoHash(b));
  auto c = a;
  c.AreaID = "0.0.0.9";
  EXPECT_EQ(bgplsTopoHash(a), bgplsTopoHash(c));
  // One field by hand: "D", router ID, then empty texts and booleans "0".
  FNV1a64Hasher h;
  // The separator byte after each field keeps neighbouring texts apart; without it "ab","c" and
  // "a","bc" would hash alike. The leading "D" marks a device record. Adding, removing or
  // reordering a hashed device field changes the sum and requires a change to this list.
  for (std::string_view f : {"D", "10.0.0.1", "", "", "0", "0", "0", "", "", ""}) h.Bytes(f).Byte(0x1f);
  bus::TopologySnapshotEvent one;
  one.Devices = std::vector<bus::SnapshotDevice>{{.RouterID = "10.0.0.1"}};
  EXPECT_EQ(bgplsTopoHash(one), h.Sum());
  auto links = one;
  // Positional values, so their order must match the struct: routers A and B, the costs A to B and
  // B to A, type, state and segment key.
  links.Links = std::vector<bus::SnapshotLink>{{"10.0.0.1", "10.0.0.2", 1, 2, "point-to-point", "up", "k"}};
  EXPECT_NE(bgplsTopoHash(links), bgplsTopoHash(one));
  // A second run on the same observations has to reproduce each snapshot's hash, which is what
  // lets a hash stand for an unchanged topology.
  auto twice = Project({o2, o10, isis, o10a0});
  for (size_t i = 0; i < p.snapshots.size(); ++i) EXPECT_EQ(p.snapshots[i].TopoHash, twice.snapshots[i].TopoHash);
}

}  // namespace
}  // namespace lantix::engine
