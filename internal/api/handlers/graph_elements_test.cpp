// The element conversion on synthetic topologies: merged multi-protocol edges,
// asymmetric and down costs, transit LANs folded into pseudonodes, collector pairs,
// isolation, colouring and display names.
#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/respond.h"

#include <gtest/gtest.h>

namespace lantix::api::handlers {
namespace {

using nlohmann::json;

// Collects the devices, memberships, links and area interfaces of one synthetic topology and runs
// the conversion on them. Device and Member return the builder for chaining. Link and Iface return
// a reference to the stored record so that a test can set further fields. That reference points
// into a vector and may dangle after the next Link or Iface call, so finish one record before
// adding the next.
struct Builder {
  store::TopologyGraph g;
  std::vector<store::Interface> ifaces;

  Builder& Device(const std::string& id, const std::string& rid, const std::string& host = "") {
    store::Device d;
    d.ID = id;
    d.RouterID = rid;
    d.Hostname = host;
    g.Devices.push_back(d);
    return *this;
  }
  // Appends without looking for duplicates; DeviceNodes relies on this to give one device two
  // roles in the same area.
  Builder& Member(const std::string& dev, const std::string& area, const std::string& label,
                  const std::string& proto = "ospfv2", const std::string& role = "internal",
                  const std::string& type = "normal") {
    store::DeviceAreaMembership m;
    m.DeviceID = dev;
    m.AreaID = area;
    m.AreaLabel = label;
    m.Protocol = proto;
    m.Role = role;
    m.AreaType = type;
    g.Memberships.push_back(m);
    return *this;
  }
  // The defaults make a plain edge: up, equal costs both ways, no interface IDs and no segment
  // key. A cost of 0 stands for an unknown one.
  store::Link& Link(const std::string& id, const std::string& a, const std::string& b, const std::string& area,
                    int fwd = 10, int rev = 10, const std::string& state = "up") {
    store::Link l;
    l.ID = id;
    l.SourceDeviceID = a;
    l.DestDeviceID = b;
    l.AreaID = area;
    l.CostForward = fwd;
    l.CostReverse = rev;
    l.State = state;
    l.LinkType = "point-to-point";
    g.Links.push_back(l);
    return g.Links.back();
  }
  store::Interface& Iface(const std::string& id, const std::string& dev, const std::string& peer,
                          const std::string& area) {
    store::Interface i;
    i.ID = id;
    i.DeviceID = dev;
    i.PeerID = peer;
    i.AreaID = area;
    ifaces.push_back(i);
    return ifaces.back();
  }
  // The elements as trees; the answer made from the encoded form must be the same text.
  std::vector<GraphElement> Convert(std::vector<std::string> opts = {}, std::vector<store::Interface> extra = {}) {
    // Both conversions get an empty overload map and no area addresses; a test that needs those
    // calls toGraphElements itself. ElementsText takes its list by value, so `trees` is copied for
    // the comparison and is still whole when returned.
    auto trees = toGraphElements(g, ifaces, extra, {}, {}, opts);
    EXPECT_EQ(ElementsText(toGraphElements(g, ifaces, extra, {}, {}, opts, ElementForm::kEncoded)), ElementsText(trees));
    EXPECT_EQ(ElementsJSON(toGraphElements(g, ifaces, extra, {}, {}, opts, ElementForm::kEncoded)), ElementsJSON(trees));
    return trees;
  }
};

// Keeps the order of the list, which several tests check by index. The pointers lead into `els`,
// so the caller must hold that list in a variable for as long as it uses them.
std::vector<const GraphElement*> Of(const std::vector<GraphElement>& els, const std::string& group) {
  std::vector<const GraphElement*> out;
  for (const auto& e : els)
    if (e.Group == group) out.push_back(&e);
  return out;
}

// A data value, or the text "<absent>" (so that a missing key fails an expectation
// instead of the test).
json Val(const json& data, const char* key) { return data.contains(key) ? data.at(key) : json("<absent>"); }

// Returns the first match, or nullptr when no element has the ID. An element without an "id" key
// reads as empty text and does not throw.
const GraphElement* ById(const std::vector<GraphElement>& els, const std::string& id) {
  for (const auto& e : els)
    if (e.Data.value("id", "") == id) return &e;
  return nullptr;
}

// Two links of different protocols and different area labels become one edge because they run over
// the same two interfaces, even though they are stored in opposite directions.
TEST(GraphElements, MergedMultiProtocolEdgeOverOneInterfacePair) {
  Builder b;
  b.Device("a", "10.0.0.1").Device("b", "10.0.0.2");
  b.Member("a", "A1", "0.0.0.0").Member("b", "A1", "0.0.0.0");
  b.Member("a", "I1", "49.0001", "isis", "internal", "level-2").Member("b", "I1", "49.0001", "isis", "internal", "level-2");
  b.Iface("ia", "a", "10.0.0.2", "A1").IfIndex = 3;
  b.Iface("ib", "b", "10.0.0.1", "A1").IfIndex = 7;
  // Added before L1, so that the lead of the merged edge cannot come from insertion order.
  auto& ospf = b.Link("L2", "b", "a", "A1");  // stored from b to a
  ospf.SourceInterfaceID = "ib";
  ospf.DestInterfaceID = "ia";
  // Costs 20 against the 10 of L2: the lead link gives the edge its ID, but not its cost.
  auto& isis = b.Link("L1", "a", "b", "I1", 20, 20);
  isis.SourceInterfaceID = "ia";
  isis.DestInterfaceID = "ib";
  auto els = b.Convert();
  auto edges = Of(els, "edges");
  ASSERT_EQ(edges.size(), 1u) << ElementsJSON(els).dump(1);
  const json& d = edges[0]->Data;
  EXPECT_EQ(d["id"], "L1");  // lowest ID leads
  EXPECT_EQ(d["merged_link_ids"], json::array({"L1", "L2"}));
  EXPECT_EQ(d["protocol_count"], 2);
  // This list does not follow the link IDs: ospfv2 comes first although it belongs to L2.
  // `merged_protocols` below does follow them, with L2 at index 1.
  EXPECT_EQ(d["protocols"], json::array({"ospfv2", "isis"}));
  EXPECT_EQ(d["cost_forward"], 10);  // the smallest positive cost of the up links
  ASSERT_EQ(d["merged_protocols"].size(), 2u);
  EXPECT_EQ(d["merged_protocols"][1]["link_id"], "L2");
  EXPECT_EQ(d["merged_protocols"][1]["area_label"], "0.0.0.0");
  // The OSPFv2 area outranks IS-IS for the colour.
  EXPECT_EQ(d["area_color_label"], "0.0.0.0");
  EXPECT_EQ(d["protocol"], "ospf");
  // Source and target follow the lead link L1, from a to b; L2 names the same interfaces the other
  // way round.
  EXPECT_EQ(d["source_interface_id"], "ia");
  EXPECT_EQ(d["target_interface_id"], "ib");
}

// Runs each row as parallel links between a and b. While one link is up, down links do not count
// for the cost: 30 up beside 4 down gives 30. When all are down, each direction takes its own
// minimum, so 8/9 and 6/12 give 6 forward and 9 in reverse, from two different links, while the
// shown cost is "∞".
TEST(GraphElements, CostsStatesAndClasses) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int, int, std::string>> links;  // fwd, rev, state
    bool collector;
    // A number when both directions agree or one is unknown (10 and 0 show 10), otherwise text,
    // hence a JSON value and not an int.
    json cost;
    std::string classes;
    int fwd, rev;
  } cases[] = {
      {"asymmetric", {{10, 20, "up"}}, false, "→10 / ←20", "up asymmetric", 10, 20},
      {"one side unknown", {{10, 0, "up"}}, false, 10, "up", 10, 0},
      {"equal", {{5, 5, "up"}}, false, 5, "up", 5, 5},
      {"up and down", {{30, 30, "up"}, {4, 4, "down"}}, false, 30, "up degraded", 30, 30},
      {"up and down at a collector", {{30, 30, "up"}, {4, 4, "down"}}, true, 30, "up", 30, 30},
      {"down", {{8, 9, "down"}, {6, 12, "down"}}, false, "∞", "down", 6, 9},
  };
  for (const auto& c : cases) {
    Builder b;
    b.Device("a", "10.0.0.1").Device("b", "10.0.0.2");
    // Index 0 is device a, the first one added. A collector at one end suppresses the "degraded"
    // class that the same links get otherwise.
    if (c.collector) b.g.Devices[0].IsCollector = true;
    b.Member("a", "A1", "0.0.0.1").Member("b", "A1", "0.0.0.1");
    int n = 0;
    // The links name no interfaces and share one area label, which is what makes them merge into
    // the single edge expected below.
    for (const auto& [f, r, s] : c.links) b.Link("L" + std::to_string(n++), "a", "b", "A1", f, r, s);
    auto els = b.Convert();
    auto edges = Of(els, "edges");
    ASSERT_EQ(edges.size(), 1u) << c.name;
    EXPECT_EQ(edges[0]->Data["cost"], c.cost) << c.name;
    EXPECT_EQ(edges[0]->Classes, c.classes) << c.name;
    EXPECT_EQ(edges[0]->Data["cost_forward"], c.fwd) << c.name;
    EXPECT_EQ(edges[0]->Data["cost_reverse"], c.rev) << c.name;
  }
}

// With no interfaces to pair links by, the area label decides what merges. L2 lies between L1 and
// L3 and joins neither, so neighbouring positions in the list play no part.
TEST(GraphElements, LinksOfDifferentAreaLabelsStayApart) {
  Builder b;
  b.Device("a", "10.0.0.1").Device("b", "10.0.0.2");
  b.Member("a", "A1", "0.0.0.1").Member("b", "A1", "0.0.0.1").Member("a", "A2", "0.0.0.2").Member("b", "A2", "0.0.0.2");
  b.Link("L1", "a", "b", "A1");
  b.Link("L2", "b", "a", "A2");
  b.Link("L3", "a", "b", "A1");  // same area, no interfaces: merges with L1
  auto els = b.Convert();
  auto edges = Of(els, "edges");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]->Data["merged_link_ids"], json::array({"L1", "L3"}));
  // An edge made of a single link has no `merged_link_ids` key at all, rather than a list of one.
  EXPECT_FALSE(edges[1]->Data.contains("merged_link_ids"));
}

TEST(GraphElements, TransitLANBecomesPseudonode) {
  Builder b;
  b.Device("r1", "10.0.0.1").Device("r2", "10.0.0.2").Device("r3", "10.0.0.3").Device("r4", "10.0.0.4");
  for (auto d : {"r1", "r2", "r3", "r4"}) b.Member(d, "A", "0.0.0.0");
  // Adds a link and makes it part of a broadcast segment: the link type and the segment key are
  // both set, on the fresh reference before another link is added.
  auto transit = [&](const std::string& id, const std::string& s, const std::string& t, int fwd, int rev,
                     const std::string& state, const std::string& seg) {
    auto& l = b.Link(id, s, t, "A", fwd, rev, state);
    l.LinkType = "transit";
    l.SegmentKey = seg;
  };
  // t1 to t3 form a ring over r1, r2 and r3, so each router is the source of one link and the
  // target of another. A router's cost into the segment is the forward cost where it is the source
  // and the reverse cost where it is the target.
  transit("t1", "r1", "r2", 0, 7, "down", "S");
  transit("t2", "r2", "r3", 5, 6, "up", "S");
  transit("t3", "r3", "r1", 9, 4, "down", "S");
  transit("t4", "r3", "r4", 2, 2, "up", "TWO");  // a segment of two keeps its edge
  b.Link("p1", "r1", "r4", "A");
  // No link names this interface by ID, so the "eth1" expected on r1's pseudonode edge has to be
  // found through the interface record's own fields.
  b.Iface("i1", "r1", "10.0.0.2", "A").IfName = "eth1";
  auto els = b.Convert();
  // Nodes first, then the plain edges (the two-router segment at their end), then
  // the pseudonode and its edges.
  std::vector<std::string> order;
  for (const auto& e : els) order.push_back(e.Data["id"]);
  // The IDs are built from the area ID and the segment key, plus the device ID for an edge, so
  // equal segment keys in two areas give different pseudonodes.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3", "r4", "p1", "t4", "pseudo-A-S", "pseudo-edge-A-S-r1",
                                             "pseudo-edge-A-S-r2", "pseudo-edge-A-S-r3"}));
  const GraphElement* p = ById(els, "pseudo-A-S");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Classes, "pseudonode");
  EXPECT_EQ(p->Data["attached_count"], 3);
  EXPECT_EQ(p->Data["attached_devices"], json::array({"r1", "r2", "r3"}));
  EXPECT_EQ(p->Data["dr_identity"], "S");
  // Device nodes carry this key as true or false; a pseudonode goes without it.
  EXPECT_FALSE(p->Data.contains("isolated"));
  // r1: forward cost 0 on t1 (skipped), reverse 4 on t3; both its edges down.
  const GraphElement* e1 = ById(els, "pseudo-edge-A-S-r1");
  EXPECT_EQ(e1->Data["cost"], 4);
  // Stays 0 although t1 and t3 have reverse costs: only the way from the router into the segment
  // is given a cost here.
  EXPECT_EQ(e1->Data["cost_reverse"], 0);
  EXPECT_EQ(e1->Classes, "down");
  EXPECT_EQ(e1->Data["source_if_name"], "eth1");
  // The far end is the pseudonode, which has no interface of its own.
  EXPECT_FALSE(e1->Data.contains("target_interface_id"));
  // r2: target of t1 first (reverse cost 7), up through t2.
  const GraphElement* e2 = ById(els, "pseudo-edge-A-S-r2");
  // The first positive cost wins, not the smallest: t2 would offer 5. Merged parallel edges
  // differ, as they take the minimum.
  EXPECT_EQ(e2->Data["cost"], 7);
  EXPECT_EQ(e2->Classes, "up");
  EXPECT_EQ(ById(els, "t4")->Data["segment_key"], "TWO");
}

// The two links between col and x have different area labels and would normally stay two edges.
// Because one end is a collector, only the better one is kept, and an up edge beats a down one.
TEST(GraphElements, CollectorPairsKeepTheBestEdgeAtTheFirstPosition) {
  Builder b;
  b.Device("col", "10.0.0.9").Device("x", "10.0.0.1").Device("y", "10.0.0.2");
  b.g.Devices[0].IsCollector = true;
  b.Member("col", "A1", "0.0.0.1").Member("x", "A1", "0.0.0.1").Member("col", "A2", "0.0.0.2");
  b.Member("x", "A2", "0.0.0.2");
  b.Link("b", "col", "x", "A1", 10, 10, "down");
  // Stands between the two collector links so that the position of the surviving edge can be told:
  // c, m and not m, c.
  b.Link("m", "x", "y", "A1");
  // Runs from x to col, against the direction of the first link; the pair counts as the same
  // either way.
  b.Link("c", "x", "col", "A2");
  auto els = b.Convert();
  auto edges = Of(els, "edges");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]->Data["id"], "c");  // the up edge, at the down edge's place
  EXPECT_EQ(edges[1]->Data["id"], "m");
  EXPECT_EQ(ById(els, "col")->Classes, "internal collector");
}

// A device is isolated when no up link touches it, at either end. a has two links, both down, and
// counts as isolated; b is saved by L3, of which it is only the target. A collector without links
// is not marked. No memberships are added, so the role in the classes falls back to "internal".
TEST(GraphElements, Isolation) {
  Builder b;
  b.Device("a", "10.0.0.1").Device("b", "10.0.0.2").Device("c", "10.0.0.3").Device("lone", "10.0.0.4");
  b.Device("col", "10.0.0.5");
  b.g.Devices.back().IsCollector = true;
  b.Link("L1", "a", "b", "A", 1, 1, "down");
  b.Link("L2", "b", "a", "A", 1, 1, "down");
  b.Link("L3", "c", "b", "A", 1, 1, "up");
  auto els = b.Convert();
  struct Want {
    const char* id;
    bool isolated;
    const char* classes;
  } wants[] = {{"a", true, "internal isolated"},
               {"b", false, "internal"},
               {"c", false, "internal"},
               {"lone", true, "internal isolated"},
               {"col", false, "internal collector"}};
  for (const auto& w : wants) {
    const GraphElement* n = ById(els, w.id);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Data["isolated"], w.isolated) << w.id;
    EXPECT_EQ(n->Classes, w.classes) << w.id;
  }
}

TEST(GraphElements, DeviceNodes) {
  Builder b;
  // d2 and d3 both get a system ID, but only d2, whose router ID starts with the octets 198.18,
  // shows it in place of the router ID. d3 begins with the same characters, "198.18", yet its
  // second octet is 180, so a plain text prefix test would get it wrong.
  b.Device("d1", "10.0.0.1", "core1").Device("d2", "198.18.0.7").Device("d3", "198.180.1.1").Device("bb", "10.0.0.9");
  b.g.Devices[1].SystemID = "0000.0000.0007";
  b.g.Devices[1].ProtocolsSupported = {204};
  b.g.Devices[2].SystemID = "0000.0000.0008";
  b.g.Devices[0].IsOSPFABR = true;
  b.Member("d1", "A1", "0.0.0.1", "ospfv2", "abr").Member("d1", "A0", "0.0.0.0", "ospfv2", "internal");
  b.Member("d2", "A3", "0.0.0.3", "ospfv2", "asbr").Member("d2", "A2", "0.0.0.2", "ospfv2", "abr");
  // The same area twice: the stronger role wins and the area is listed once in `area_info`.
  b.Member("d3", "A1", "0.0.0.1", "ospfv2", "abr").Member("d3", "A1", "0.0.0.1", "ospfv2", "abr+asbr");
  b.Member("bb", "A0", "0.0.0.0");
  // The overload map is keyed by system ID, the area addresses by device ID. d3 has a system ID
  // that the map lacks and reads as false. d1 has no system ID, so it gets neither key, even
  // though an area address is supplied for it.
  auto els = toGraphElements(b.g, {}, {}, {{"0000.0000.0007", true}}, {{"d2", {"49.0001"}}, {"d1", {"49.9"}}}, {});
  const json& d1 = ById(els, "d1")->Data;
  EXPECT_EQ(d1["role"], "abr");
  EXPECT_EQ(d1["label"], "core1");
  EXPECT_EQ(d1["area_color_label"], "0.0.0.0");
  EXPECT_EQ(d1["areas"], json::array({"0.0.0.1", "0.0.0.0"}));
  EXPECT_EQ(d1["area_info"].size(), 2u);
  EXPECT_EQ(d1["is_abr"], true);
  EXPECT_FALSE(d1.contains("is_overloaded"));  // no system ID
  EXPECT_FALSE(d1.contains("area_addresses"));
  const json& d2 = ById(els, "d2")->Data;
  // Roles from separate memberships are ranked, not joined: "asbr" and "abr" give "asbr". The
  // combined "abr+asbr" of d3 comes from one membership that already says so.
  EXPECT_EQ(d2["role"], "asbr");
  EXPECT_EQ(d2["is_asbr"], true);
  EXPECT_EQ(d2["router_id"], "0000.0000.0007");
  EXPECT_EQ(d2["label"], "0000.0000.0007");
  EXPECT_EQ(d2["area_color_label"], "0.0.0.2");
  EXPECT_EQ(d2["is_overloaded"], true);
  EXPECT_EQ(d2["area_addresses"], json::array({"49.0001"}));
  EXPECT_EQ(d2["protocols_supported"], json::array({204}));
  const json& d3 = ById(els, "d3")->Data;
  EXPECT_EQ(d3["router_id"], "198.180.1.1");
  EXPECT_EQ(d3["role"], "abr+asbr");
  EXPECT_EQ(d3["is_overloaded"], false);
  EXPECT_EQ(d3["area_info"].size(), 1u);
  EXPECT_EQ(ById(els, "bb")->Data["area_info"][0]["area_type"], "normal");

  // Naming modes.
  auto named = toGraphElements(b.g, {}, {}, {}, {}, {"hostname_ip"});
  EXPECT_EQ(ById(named, "d1")->Data["label"], "core1 (10.0.0.1)");
  // Without a host or DNS name the identifier stands alone and is not repeated in brackets.
  EXPECT_EQ(ById(named, "d2")->Data["label"], "0000.0000.0007");
}

TEST(GraphElements, Helpers) {
  struct A {
    const char* label;
    uint32_t v;
  } areas[] = {{"0.0.0.1", 1}, {"10.0.0.0", 167772160}, {"49.0001", 0}, {"1.2.3.256", 0x01020300}, {"a1.b2.c.d", 0x01020000}};
  for (const auto& a : areas) EXPECT_EQ(areaToUint32(a.label), a.v) << a.label;

  // The fallback runs from host name to DNS name to identifier, and "dns" mode puts the DNS name
  // before the host name. An unknown mode acts like "hostname". The system ID takes the
  // identifier's place in the rows with a 198.18 router ID.
  struct N {
    const char *host, *dns, *rid, *mode, *sys, *want;
  } names[] = {{"", "", "198.18.0.7", "hostname_ip", "0000.0000.0007", "0000.0000.0007"},
               {"core1", "", "198.18.0.7", "hostname_ip", "0000.0000.0007", "core1 (0000.0000.0007)"},
               {"", "d.example", "10.0.0.1", "hostname_ip", "", "d.example (10.0.0.1)"},
               {"h", "d.example", "10.0.0.1", "dns", "", "d.example"},
               {"h", "d.example", "10.0.0.1", "router_id", "", "10.0.0.1"},
               {"", "", "10.0.0.1", "hostname", "", "10.0.0.1"},
               {"", "d.example", "10.0.0.1", "anything", "", "d.example"}};
  for (const auto& n : names) EXPECT_EQ(resolveDisplayName(n.host, n.dns, n.rid, n.mode, n.sys), n.want) << n.want;

  std::vector<colorCandidate> ospf_only = {{"0.0.0.3", "ospf"}, {"0.0.0.2", "ospf"}};
  EXPECT_EQ(resolveColorArea(true, ospf_only, {"0.0.0.0"}, "ospf"), "0.0.0.2");
  EXPECT_EQ(resolveColorArea(false, ospf_only, {}, "isis"), "0.0.0.2");  // other pool when none preferred
  // Neither label is a dotted quad, so both have the number 0 and the tie is settled by text
  // order.
  EXPECT_EQ(resolveColorArea(false, {{"zeta", "ospf"}, {"alpha", "ospf"}}, {}, "ospf"), "alpha");
  EXPECT_EQ(resolveColorArea(false, {}, {}, "ospf"), "");

  store::Interface t, s;
  s.IfName = "ge0";
  s.IPAddress = "2001:db8::1";
  s.Mask = "/64";
  t.IPAddress = "10.0.0.1";
  t.Mask = "255.255.255.0";
  // Address and mask are taken over together, although the target already has both; mixing them
  // would leave "/64" beside an IPv4 address.
  mergeIfaceData(t, s);
  EXPECT_EQ(t.IfName, "ge0");
  EXPECT_EQ(t.IPAddress, "2001:db8::1");
  EXPECT_EQ(t.Mask, "/64");
}

TEST(GraphElements, EndpointAddressesAndSupplementaryInterfaces) {
  Builder b;
  b.Device("a", "10.0.0.1").Device("b", "10.0.0.2").Device("e", "10.0.0.3").Device("f", "10.0.0.4");
  b.Member("a", "A", "0.0.0.0").Member("b", "A", "0.0.0.0");
  b.Member("e", "E", "1", "eigrp").Member("f", "E", "1", "eigrp");
  b.g.Memberships.back().AddressFamily = "ipv6";
  // Index 2 is the membership of e: a, b, e and f were added in that order. Another Member call
  // placed earlier would shift it.
  b.g.Memberships[2].AddressFamily = "ipv6";
  auto& ia = b.Iface("ia", "a", "10.0.0.2", "A");
  ia.IPAddress = "192.0.2.1";
  ia.Mask = "255.255.255.252";
  ia.IPv6Address = "2001:db8::1";
  ia.IPv6PrefixLen = 64;
  // Appears on the edge as `source_ospf_hello`.
  ia.OSPFHelloInterval = 10;
  auto& ib = b.Iface("ib", "b", "10.0.0.1", "OTHER");  // another area: name, no address
  ib.IPAddress = "192.0.2.2";
  ib.IfName = "eth9";
  // Only the target interface is named by ID, which is how ib is found despite its other area. The
  // source side has no ID and must be matched to ia.
  b.Link("L1", "a", "b", "A").DestInterfaceID = "ib";
  b.Link("E1", "e", "f", "E");
  // Supplementary records without an area ID. se and sf serve E1, whose ends have no area
  // interfaces; sa meets an end that ia already describes, so only the missing name is taken from
  // it.
  store::Interface se, sf, sa;
  se.ID = "se";
  se.DeviceID = "e";
  se.PeerID = "10.0.0.4";
  se.IPAddress = "198.51.100.1";
  se.IPv6Address = "2001:db8:e::1";
  se.ISISHelloInterval = 3;
  sf.ID = "sf";
  sf.DeviceID = "f";
  sf.PeerID = "10.0.0.3";
  sf.IfName = "f-if";
  sa.ID = "sa";
  sa.DeviceID = "a";
  sa.PeerID = "10.0.0.2";
  sa.IfName = "from-snmp";
  sa.IPAddress = "203.0.113.9";
  auto els = b.Convert({}, {se, sf, sa});
  const json& l1 = ById(els, "L1")->Data;
  EXPECT_EQ(Val(l1, "source_ip"), "192.0.2.1");
  EXPECT_EQ(Val(l1, "source_mask"), "255.255.255.252");
  EXPECT_EQ(Val(l1, "source_ip_v6"), "2001:db8::1");
  EXPECT_EQ(Val(l1, "source_mask_v6"), "/64");
  EXPECT_EQ(Val(l1, "source_ospf_hello"), 10);
  EXPECT_EQ(Val(l1, "source_if_name"), "from-snmp");  // lent by the supplementary record, without its address
  EXPECT_EQ(Val(l1, "target_if_name"), "eth9");
  EXPECT_FALSE(l1.contains("target_ip"));
  const json& e1 = ById(els, "E1")->Data;
  // The key is there with empty text; Val would give "<absent>" for a missing one.
  EXPECT_EQ(Val(e1, "pid"), "");
  EXPECT_EQ(Val(e1, "address_family"), "ipv6");
  EXPECT_EQ(Val(e1, "protocol"), "ospf");
  EXPECT_FALSE(e1.contains("source_ip"));  // IPv6 EIGRP: only IPv6 keys
  EXPECT_EQ(Val(e1, "source_ip_v6"), "2001:db8:e::1");
  // se has an IS-IS hello interval, but it is not carried onto this EIGRP edge.
  EXPECT_FALSE(e1.contains("source_isis_hello"));
  EXPECT_EQ(Val(e1, "target_if_name"), "f-if");
}

// e1 has the link type transit but no segment key or endpoints, so there is nothing to fold. e2
// stands before e1 to show that the list is not sorted either.
TEST(GraphElements, WithoutTransitEdgesTheListIsUnchanged) {
  std::vector<GraphElement> in = {{"nodes", json{{"id", "n"}}, ""}, {"edges", json{{"id", "e2"}}, "up"},
                                  {"edges", json{{"id", "e1"}, {"link_type", "transit"}}, "up"}};
  auto out = transformPseudonodes(in);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].Data, in[i].Data);
  // An empty topology gives an empty array, not null.
  EXPECT_EQ(ElementsJSON(toGraphElements({}, {}, {}, {}, {}, {})).dump(), "[]");
}

// The answer's text is what the whole tree would encode, byte for byte: keys in order,
// numbers as they are, HTML-sensitive characters escaped, text that is no UTF-8
// replaced, classes left out when empty.
TEST(GraphElements, AnswerTextIsWhatTheTreeEncodes) {
  // Small lists that each strain the encoder: unsorted keys, the largest 64-bit unsigned number,
  // nested and empty objects, and a lone 0xE9 byte, which is not valid UTF-8 and which a strict
  // dump would throw on.
  std::vector<std::vector<GraphElement>> cases = {
      {},
      {{"nodes", json{{"id", "n"}}, ""}},
      {{"nodes", json{{"z", 1}, {"a", -2}, {"m", 2.5}, {"u", 18446744073709551615ULL}}, "abr"},
       {"edges", json{{"label", "<b>&amp;</b> \"q\" \\ é"}, {"arr", json::array({1, "x", nullptr, true})}}, "up down"},
       {"edges", json{{"bad", std::string("caf\xe9")}, {"obj", json{{"k", json::object()}}}}, ""}},
  };
  // A real drawing too.
  store::TopologyGraph g;
  // The name of d1 brings HTML-sensitive characters through the whole conversion, and the unequal
  // costs 10 and 20 below add the non-ASCII arrows of the cost text.
  for (int i = 0; i < 3; ++i) {
    store::Device d;
    d.ID = "d" + std::to_string(i);
    d.RouterID = "10.0.0." + std::to_string(i + 1);
    d.Hostname = i == 1 ? "r<1>&" : "r" + std::to_string(i);
    g.Devices.push_back(d);
  }
  store::Link l;
  l.ID = "l0";
  l.SourceDeviceID = "d0";
  l.DestDeviceID = "d1";
  l.CostForward = 10;
  l.CostReverse = 20;
  l.State = "up";
  g.Links.push_back(l);
  cases.push_back(toGraphElements(g, {}, {}, {}, {}, {}));
  for (const auto& c : cases) {
    // The sizes are 0, 1, 3 and 4 (three nodes and one edge in the last), so the size alone tells
    // which case failed.
    SCOPED_TRACE(c.size());
    // ElementsText consumes its own copy of the list, so `c` is still intact for ElementsJSON in
    // the same expression.
    EXPECT_EQ(ElementsText(c), encodeJSON(ElementsJSON(c)));
  }
}

}  // namespace
}  // namespace lantix::api::handlers
