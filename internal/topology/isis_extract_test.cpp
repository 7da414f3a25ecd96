/*
 * Checks how an IS-IS link-state database becomes a topology of devices, links, interfaces,
 * prefixes and segment routing records. The tests describe LSPs as specs, have fixture helpers
 * encode and install them, run ExtractTopologyISIS for one level and compare the result with
 * literal values. Because the input passes through encoded TLVs, broken encodings can be fed in
 * beside good ones. The tests share no state, so they can run in any order. Many expectations
 * compare whole vectors or fixed positions, which makes the output order part of what is checked.
 */
#include "internal/topology/isis_extract.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/topology/hash.h"
#include "internal/topology/isis_extract_fixtures_test_support.h"

namespace lantix::topology {
namespace {

using namespace isisfix;

// Scans linearly and returns a pointer into t.Devices, so t must stay alive and its device list
// unchanged while the pointer is in use. An unknown router ID gives nullptr; tests where the
// device's presence is itself in doubt assert on that first.
const Device* FindDevice(const Topology& t, std::string_view router_id) {
  for (const auto& d : t.Devices) {
    if (d.RouterID == router_id) return &d;
  }
  return nullptr;
}

// Keeps the order of t.Devices, so comparing the result with a literal list checks the sort order
// as well as which devices exist.
std::vector<std::string> RouterIDs(const Topology& t) {
  std::vector<std::string> out;
  for (const auto& d : t.Devices) out.push_back(d.RouterID);
  return out;
}

// ordered_json writes keys in the order they were inserted, and arrays keep their element order.
// Two topologies therefore give the same text only if their lists are also ordered alike, which
// the install-order test relies on.
std::string JSON(const Topology& t) {
  nlohmann::ordered_json j;
  to_json(j, t);
  return j.dump();
}

// A router LSP with the usual identity TLVs.
LSPSpec Router(std::string sys, std::string rid, std::vector<isis::TLV> more, uint8_t is_type = 1, int level = 1) {
  // The defaults describe a level-1 router in a level-1 LSP. With is_type 3 a level-1 extraction
  // reports the device as "L1L2".
  LSPSpec s;
  s.level = level;
  s.system_id = std::move(sys);
  s.is_type = is_type;
  // The hostname is cut from s.system_id because sys has already been moved from. substr(10) skips
  // two groups of four digits with their dots, so "0000.0000.0001" gives "h0001"; a system ID
  // shorter than ten characters would make substr throw.
  s.tlvs = {Areas({{0x49, 0x00, 0x01}}), Protocols({0xCC, 0x8E}), Hostname("h" + s.system_id.substr(10)),
            TERouterID(rid)};
  // The caller's TLVs follow the identity TLVs in the order given. The vector was taken by value,
  // so its elements can be moved out.
  for (auto& t : more) s.tlvs.push_back(std::move(t));
  return s;
}

// The area ID is the caller's string and comes back even when no LSP exists. The hash must still
// be 0, so a topology without content hashes to 0 despite its non-empty area ID.
TEST(ExtractTopologyISIS, EmptyDatabase) {
  auto db = NewDB();
  auto t = ExtractTopologyISIS(*db, "level-1:49.0001", 1);
  EXPECT_EQ(t.AreaID, "level-1:49.0001");
  EXPECT_TRUE(t.Devices.empty());
  EXPECT_TRUE(t.Links.empty());
  EXPECT_TRUE(t.SRv6.empty());
  EXPECT_EQ(HashTopology(t), 0u);
}

// Each router advertises its own metric, so the link carries 10 from r1 and 20 from r2. The link
// identifiers mirror each other, (5, 7) against (7, 5), which joins both entries into one link.
// Its key puts router A's local identifier first: "ifid:5-7".
TEST(ExtractTopologyISIS, PointToPointWithAsymmetricCosts) {
  auto db = DB({
      Router("0000.0000.0001", "10.0.0.1",
             {TLV22({ISNeighbor("0000.0000.0002", 0, 10, Cat({LinkIDs(5, 7), IPv4Local("192.0.2.1")}))})}),
      Router("0000.0000.0002", "10.0.0.2",
             {TLV22({ISNeighbor("0000.0000.0001", 0, 20, Cat({LinkIDs(7, 5), IPv4Local("192.0.2.2")}))})}, 3),
  });
  auto t = ExtractTopologyISIS(*db, "level-1:49.0001", 1);
  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_EQ(t.Links[0], (Link{"10.0.0.1", "10.0.0.2", 10, 20, "point-to-point", "up", "ifid:5-7"}));

  // This has to hold before the indexed accesses below: a missing device would make Devices[1]
  // read past the end.
  ASSERT_EQ(RouterIDs(t), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  const Device& r1 = t.Devices[0];
  EXPECT_EQ(r1.SystemID, "0000.0000.0001");
  EXPECT_EQ(r1.Hostname, "h0001");
  EXPECT_EQ(r1.Flags, "L1");
  EXPECT_FALSE(r1.IsISISL1L2);
  EXPECT_EQ(r1.Links, 1);
  EXPECT_FALSE(r1.Isolated);
  // r2 was built with is_type 3, so it takes part in both levels and is marked as an area border
  // router. The OSPF-specific flag must stay clear.
  const Device& r2 = t.Devices[1];
  EXPECT_EQ(r2.Flags, "L1L2");
  EXPECT_TRUE(r2.IsISISL1L2);
  EXPECT_TRUE(r2.IsABR);
  EXPECT_FALSE(r2.IsOSPFABR);
  // Areas and protocols are keyed by system ID, not by router ID. The area bytes 49 00 01 are
  // rendered as "49.0001".
  EXPECT_EQ(t.AreaAddresses.at("0000.0000.0002"), (std::vector<std::string>{"49.0001"}));
  EXPECT_EQ(t.ProtocolsSupported.at("0000.0000.0001"), (std::vector<int>{0xCC, 0x8E}));

  ASSERT_EQ(t.Interfaces.size(), 2u);
  // The address comes from the entry's local IPv4 sub-TLV and the index 5 from its local link
  // identifier. Mask and segment stay empty because neither router advertises a prefix that could
  // contain 192.0.2.1.
  EXPECT_EQ(t.Interfaces[0], (Interface{"10.0.0.1", "192.0.2.1", "", "10.0.0.2", "0000.0000.0002", 10,
                                        "point-to-point", 5, ""}));
  // The second interface is r2's view of the same link: its own local identifier 7 and its own
  // metric 20.
  EXPECT_EQ(t.Interfaces[1].IfIndex, 7);
  EXPECT_EQ(t.Interfaces[1].Cost, 20u);
}

// One database holds LSPs of both levels, and the level argument selects which are read. r1 and r2
// have is_type 3 but exist only at level 2, so they are absent from the level-1 result and r3 is
// absent from the level-2 one.
TEST(ExtractTopologyISIS, LevelDecidesFlagsAndWhichLSPsAreRead) {
  auto db = DB({
      Router("0000.0000.0001", "10.0.0.1", {TLV22({ISNeighbor("0000.0000.0002", 0, 10)})}, 3, 2),
      Router("0000.0000.0002", "10.0.0.2", {TLV22({ISNeighbor("0000.0000.0001", 0, 10)})}, 3, 2),
      Router("0000.0000.0003", "10.0.0.3", {}, 1, 1),
  });
  auto l2 = ExtractTopologyISIS(*db, "level-2", 2);
  ASSERT_EQ(RouterIDs(l2), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  for (const auto& d : l2.Devices) {
    EXPECT_EQ(d.Flags, "L2");
    EXPECT_FALSE(d.IsISISL1L2);  // only a level-1 extraction can tell
    EXPECT_FALSE(d.IsABR);
  }
  EXPECT_EQ(l2.Links.size(), 1u);
  auto l1 = ExtractTopologyISIS(*db, "level-1:49.0001", 1);
  EXPECT_EQ(RouterIDs(l1), (std::vector<std::string>{"10.0.0.3"}));
  EXPECT_TRUE(l1.Links.empty());
}

TEST(ExtractTopologyISIS, FragmentsAndLiveness) {
  auto r1 = Router("0000.0000.0001", "10.0.0.1", {TLV22({ISNeighbor("0000.0000.0002", 0, 10)})});
  LSPSpec r1_frag1{.system_id = "0000.0000.0001", .fragment = 1,
                   .tlvs = {TLV22({ISNeighbor("0000.0000.0003", 0, 15)}), TLV135({IPv4Entry("10.1.0.0/16", 5)})}};
  auto r2 = Router("0000.0000.0002", "10.0.0.2", {TLV22({ISNeighbor("0000.0000.0001", 0, 10)})});
  auto r3 = Router("0000.0000.0003", "10.0.0.3", {TLV22({ISNeighbor("0000.0000.0001", 0, 15)})});
  // A system whose fragment 0 is missing, and one whose fragment 0 expired.
  LSPSpec orphan{.system_id = "0000.0000.0004", .fragment = 1, .tlvs = {TERouterID("10.0.0.4")}};
  auto expired = Router("0000.0000.0005", "10.0.0.5", {TLV22({ISNeighbor("0000.0000.0001", 0, 10)})});
  // Only fragment 0 is expired; expired_frag1 below keeps the default lifetime, so the test shows
  // that the whole system goes with its fragment 0.
  expired.lifetime = 0;
  LSPSpec expired_frag1{.system_id = "0000.0000.0005", .fragment = 1, .tlvs = {TLV135({IPv4Entry("10.5.0.0/16", 5)})}};

  auto t = ExtractTopologyISIS(*DB({r1, r1_frag1, r2, r3, orphan, expired, expired_frag1}), "a", 1);
  EXPECT_EQ(RouterIDs(t), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(t.Links.size(), 2u);                  // r1-r2 from fragment 0, r1-r3 from fragment 1
  EXPECT_EQ(FindDevice(t, "10.0.0.1")->Links, 2);  // both fragments' neighbours
  ASSERT_EQ(t.StubNetworks.size(), 1u);
  EXPECT_EQ(t.StubNetworks[0], (StubNetwork{"10.1.0.0/16", "10.0.0.1", 5}));
  EXPECT_EQ(t.SRv6.size(), 3u);  // one record per device, SRv6 or not
  for (const auto& [sys, rec] : t.SRv6) EXPECT_TRUE(rec.has_value()) << sys;
}

// A link needs both ends to list each other to be up. One listed by a single end stays in the
// result as "down" with cost 0 for the silent side, while a link toward a system without an LSP is
// dropped altogether. Neither kind rescues a device from being isolated.
TEST(ExtractTopologyISIS, OneSidedLinksAndIsolation) {
  auto db = DB({
      // r1 lists r2, which does not list it back; r3 lists a system without an LSP.
      Router("0000.0000.0001", "10.0.0.1", {TLV22({ISNeighbor("0000.0000.0002", 0, 10)})}),
      Router("0000.0000.0002", "10.0.0.2", {}),
      Router("0000.0000.0003", "10.0.0.3", {TLV22({ISNeighbor("0000.0000.0009", 0, 10)})}),
  });
  auto t = ExtractTopologyISIS(*db, "a", 1);
  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_EQ(t.Links[0], (Link{"10.0.0.1", "10.0.0.2", 10, 0, "point-to-point", "down", ""}));
  EXPECT_TRUE(FindDevice(t, "10.0.0.1")->Isolated);
  EXPECT_TRUE(FindDevice(t, "10.0.0.2")->Isolated);  // counted for both ends
  EXPECT_TRUE(FindDevice(t, "10.0.0.3")->Isolated);  // counted before the link was dropped
  // The interface toward the system without an LSP names it by its synthetic ID.
  const uint8_t nine[6] = {0, 0, 0, 0, 0, 9};
  // Searches all interfaces rather than assuming a position, since only the existence of this one
  // matters here.
  bool found = false;
  for (const auto& f : t.Interfaces) found = found || (f.RouterID == "10.0.0.3" && f.PeerID == SyntheticRouterIDFromSystemID(nine));
  EXPECT_TRUE(found);
}

// Covers how several entries between the same two routers are matched into links. Identifiers
// decide when both sides have them; otherwise entries are matched in the order they appear, and
// whatever is left over becomes a down link.
TEST(ExtractTopologyISIS, LinkPairing) {
  struct Case {
    const char* name;
    Bytes from_lo, from_hi;  // the entries of r1 and r2 toward each other
    std::vector<Link> want;
  };
  // n1 names r1 as the neighbour, so it builds entries for r2's LSP, and n2 builds those for r1's.
  // Case::from_lo is therefore made from n2 and from_hi from n1.
  auto n1 = [](uint32_t m, const Bytes& subs = {}) { return ISNeighbor("0000.0000.0001", 0, m, subs); };
  auto n2 = [](uint32_t m, const Bytes& subs = {}) { return ISNeighbor("0000.0000.0002", 0, m, subs); };
  // Keys are written from r1's side even when only r2 listed the link. In the disagreeing case r2
  // sends local 5 and remote 6, which seen from r1 is "ifid:6-5", with cost 0 for r1 and 11 for
  // r2. A remote identifier of 0 means unknown, so (1, 0) still matches (2, 1), and r2's local
  // identifier 2 completes the key as "ifid:1-2".
  const Case cases[] = {
      {"parallel links without identifiers pair in order",
       Cat({n2(10), n2(30)}), Cat({n1(11), n1(31)}),
       {{"10.0.0.1", "10.0.0.2", 10, 11, "point-to-point", "up", ""},
        {"10.0.0.1", "10.0.0.2", 30, 31, "point-to-point", "up", ""}}},
      {"identifiers pair across the order",
       Cat({n2(10, LinkIDs(1, 2)), n2(30, LinkIDs(3, 4))}), Cat({n1(31, LinkIDs(4, 3)), n1(11, LinkIDs(2, 1))}),
       {{"10.0.0.1", "10.0.0.2", 10, 11, "point-to-point", "up", "ifid:1-2"},
        {"10.0.0.1", "10.0.0.2", 30, 31, "point-to-point", "up", "ifid:3-4"}}},
      {"an unknown remote identifier matches",
       n2(10, LinkIDs(1, 0)), n1(11, LinkIDs(2, 1)),
       {{"10.0.0.1", "10.0.0.2", 10, 11, "point-to-point", "up", "ifid:1-2"}}},
      {"identifiers on one side only",
       n2(10, LinkIDs(1, 2)), n1(11),
       {{"10.0.0.1", "10.0.0.2", 10, 11, "point-to-point", "up", "ifid:1-2"}}},
      {"identifiers that disagree give two down links",
       n2(10, LinkIDs(1, 2)), n1(11, LinkIDs(5, 6)),
       {{"10.0.0.1", "10.0.0.2", 10, 0, "point-to-point", "down", "ifid:1-2"},
        {"10.0.0.1", "10.0.0.2", 0, 11, "point-to-point", "down", "ifid:6-5"}}},
      {"an extra entry on one side is down",
       Cat({n2(10), n2(20)}), n1(11),
       {{"10.0.0.1", "10.0.0.2", 10, 11, "point-to-point", "up", ""},
        {"10.0.0.1", "10.0.0.2", 20, 0, "point-to-point", "down", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entries are already concatenated bytes, so T wraps them as the value of a single TLV 22
    // and their order within it is preserved.
    auto db = DB({Router("0000.0000.0001", "10.0.0.1", {T(22, c.from_lo)}),
                  Router("0000.0000.0002", "10.0.0.2", {T(22, c.from_hi)})});
    EXPECT_EQ(ExtractTopologyISIS(*db, "a", 1).Links, c.want);
  }
}

TEST(ExtractTopologyISIS, RouterAIsTheNumericallySmallerAndSortIsByText) {
  auto db = DB({
      Router("0000.0000.0001", "9.0.0.1", {TLV22({ISNeighbor("0000.0000.0002", 0, 1)})}),
      Router("0000.0000.0002", "10.0.0.2", {TLV22({ISNeighbor("0000.0000.0001", 0, 2), ISNeighbor("0000.0000.0003", 0, 3)})}),
      Router("0000.0000.0003", "10.0.0.10", {TLV22({ISNeighbor("0000.0000.0002", 0, 4)})}),
  });
  auto t = ExtractTopologyISIS(*db, "a", 1);
  EXPECT_EQ(RouterIDs(t), (std::vector<std::string>{"10.0.0.10", "10.0.0.2", "9.0.0.1"}));
  ASSERT_EQ(t.Links.size(), 2u);
  EXPECT_EQ(t.Links[0], (Link{"10.0.0.2", "10.0.0.10", 3, 4, "point-to-point", "up", ""}));
  EXPECT_EQ(t.Links[1], (Link{"9.0.0.1", "10.0.0.2", 1, 2, "point-to-point", "up", ""}));
}

// A LAN is modelled by a pseudonode LSP that lists the attached routers, and the extraction
// expands it into a link for every pair. Four distinct routers give 4 * 3 / 2 = 6 links. Each
// side's cost is that router's own metric toward the pseudonode, not the 0 the pseudonode
// advertises.
TEST(ExtractTopologyISIS, TransitThroughPseudonode) {
  const std::string dis = "0000.0000.0003";
  LSPSpec pn{.system_id = dis, .pseudonode = 1,
             .tlvs = {TLV22({ISNeighbor("0000.0000.0001", 0, 0), ISNeighbor("0000.0000.0002", 0, 0),
                             ISNeighbor(dis, 0, 0), ISNeighbor("0000.0000.0004", 0, 0),
                             ISNeighbor("0000.0000.0001", 0, 0)})}};  // listed twice: counted once
  // The second argument, 1, is the pseudonode number. It distinguishes the LAN node from the
  // designated router, which has the same system ID with number 0.
  auto to_pn = [&](uint32_t metric) { return TLV22({ISNeighbor(dis, 1, metric)}); };
  auto lan = [](std::string_view a) { return TLV135({IPv4Entry(a, 10)}); };
  auto db = DB({
      Router("0000.0000.0001", "10.0.0.1", {to_pn(10), lan("10.9.0.0/24"), IPv4Addresses({"10.0.0.1", "10.9.0.1"})}),
      Router("0000.0000.0002", "10.0.0.2", {to_pn(20), lan("10.9.0.0/24")}),
      Router(dis, "10.0.0.3", {to_pn(30)}),
      Router("0000.0000.0004", "10.0.0.4", {}),  // attached, but does not list the pseudonode
      pn,
  });
  auto t = ExtractTopologyISIS(*db, "a", 1);
  EXPECT_EQ(t.Devices.size(), 4u);  // the pseudonode is not a device
  const std::string key = "0000.0000.0003.01";
  std::vector<Link> want = {
      {"10.0.0.1", "10.0.0.2", 10, 20, "transit", "up", key},
      {"10.0.0.1", "10.0.0.3", 10, 30, "transit", "up", key},
      {"10.0.0.1", "10.0.0.4", 10, 0, "transit", "down", key},
      {"10.0.0.2", "10.0.0.3", 20, 30, "transit", "up", key},
      {"10.0.0.2", "10.0.0.4", 20, 0, "transit", "down", key},
      {"10.0.0.3", "10.0.0.4", 30, 0, "transit", "down", key},
  };
  EXPECT_EQ(t.Links, want);
  EXPECT_TRUE(FindDevice(t, "10.0.0.4")->Isolated);
  EXPECT_FALSE(FindDevice(t, "10.0.0.1")->Isolated);

  // r1's interface on the LAN: toward the designated system, the shared LAN prefix,
  // and its TLV 132 address inside it.
  const Interface* f = nullptr;
  // Keeps the last match; r1 lists a single neighbour, so it has only one interface to find.
  for (const auto& i : t.Interfaces) {
    if (i.RouterID == "10.0.0.1") f = &i;
  }
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f, (Interface{"10.0.0.1", "10.9.0.1", "255.255.255.0", "10.0.0.3", dis, 10, "transit", 0, "10.9.0.0/24"}));
}

// Pairwise expansion grows quadratically, so it is bounded. The test runs exactly at the limit,
// where all pairs appear, and one router above it, where the LAN yields no links at all rather
// than a partial mesh.
TEST(ExtractTopologyISIS, FullMeshLimit) {
  for (int attached : {kMaxFullMeshRouters, kMaxFullMeshRouters + 1}) {
    SCOPED_TRACE(attached);
    auto db = NewDB();
    std::vector<Bytes> entries;
    for (int i = 1; i <= attached; ++i) {
      // Numbering starts at 1 so that the first router is 0000.0001.0001, the system whose
      // pseudonode the others list. The counter is split over two address octets: i = 300 gives
      // system 0000.0001.012c and address 10.1.1.44.
      const std::string sys = fmt::format("0000.0001.{:04x}", i);
      auto r = Router(sys, fmt::format("10.1.{}.{}", i / 256, i % 256), {TLV22({ISNeighbor("0000.0001.0001", 1, 10)})});
      db->Install(MakeLSP(r));
      entries.push_back(ISNeighbor(sys, 0, 0));
    }
    LSPSpec pn{.system_id = "0000.0001.0001", .pseudonode = 1};
    // A TLV's length field is one byte, so its value cannot exceed 255 bytes. An entry without
    // sub-TLVs takes 11 bytes (7 for the neighbour ID, 3 for the metric, 1 for the sub-TLV
    // length), so 20 entries make 220 bytes and fit. The std::min below shortens the last batch.
    for (size_t i = 0; i < entries.size(); i += 20) {
      Bytes v;
      for (size_t k = i; k < std::min(entries.size(), i + 20); ++k) v = Cat({v, entries[k]});
      pn.tlvs.push_back(T(22, v));
    }
    db->Install(MakeLSP(pn));
    auto t = ExtractTopologyISIS(*db, "a", 1);
    // 130816 is 512 * 511 / 2, so this literal has to change along with kMaxFullMeshRouters.
    EXPECT_EQ(t.Links.size(), attached == kMaxFullMeshRouters ? 130816u : 0u);
  }
}

// The management address falls back step by step: the node's own loopback, then an interface
// address, then the TE router ID, and finally nothing. ManagementIPSource records which step
// supplied it.
TEST(ExtractTopologyISIS, RouterIDsAndManagementAddresses) {
  // Must stay the binary form of 0000.0000.0006 below, because that device's expected router ID is
  // derived from these bytes.
  const uint8_t sys6[6] = {0, 0, 0, 0, 0, 6};
  auto db = DB({
      // Two unique loopbacks: the smaller text wins ("10.0.0.10" < "10.0.0.9").
      Router("0000.0000.0001", "10.0.0.1",
             {TLV135({IPv4Entry("10.0.0.9/32", 0), IPv4Entry("10.0.0.10/32", 0)}), TLV236({IPv6Entry("2001:db8::1/128", 0)})}),
      // An anycast /32 (also advertised by 0005) is nobody's loopback; TLV 132 then.
      Router("0000.0000.0002", "10.0.0.2", {TLV135({IPv4Entry("192.0.2.53/32", 0)}), IPv4Addresses({"172.16.0.2", "172.16.0.3"})}),
      // Only an IPv6 loopback.
      Router("0000.0000.0003", "10.0.0.3", {TLV236({IPv6Entry("2001:db8::3/128", 0)})}),
      // Nothing but the TE router ID.
      Router("0000.0000.0004", "10.0.0.4", {}),
      LSPSpec{.system_id = "0000.0000.0005", .tlvs = {TERouterID("10.0.0.5"), TLV135({IPv4Entry("192.0.2.53/32", 0)})}},
      // No TE router ID (a malformed one is ignored): synthetic ID, no address.
      LSPSpec{.system_id = "0000.0000.0006", .tlvs = {T(134, {1, 2, 3})}},
      // IPv6 interface addresses (TLV 232) when there is no IPv4 one.
      LSPSpec{.system_id = "0000.0000.0008", .tlvs = {TERouterID("10.0.0.8"), IPv6Addresses({"2001:db8::8", "2001:db8::9"})}},
      // A leaked /32 is not the node's own loopback.
      LSPSpec{.system_id = "0000.0000.0007",
              .tlvs = {TERouterID("10.0.0.7"), TLV135({IPv4Entry("10.7.7.7/32", 0, {}, true)})}},
  });
  auto t = ExtractTopologyISIS(*db, "a", 1);
  struct Want {
    std::string rid, ip, source;
  };
  const Want wants[] = {
      {"10.0.0.1", "10.0.0.10", "loopback"},     {"10.0.0.2", "172.16.0.2", "interface"},
      {"10.0.0.3", "2001:db8::3", "loopback"},   {"10.0.0.4", "10.0.0.4", "router_id"},
      {"10.0.0.5", "10.0.0.5", "router_id"},     {SyntheticRouterIDFromSystemID(sys6), "", ""},
      {"10.0.0.7", "10.0.0.7", "router_id"},     {"10.0.0.8", "2001:db8::8", "interface"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.rid);
    const Device* d = FindDevice(t, w.rid);
    // ASSERT leaves the test here, which keeps the dereferences below from running on a null
    // pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ManagementIP, w.ip);
    EXPECT_EQ(d->ManagementIPSource, w.source);
  }
  EXPECT_TRUE(IsSyntheticRouterID(SyntheticRouterIDFromSystemID(sys6)));
}

// A prefix lands in one of three lists: plain ones are stub networks, leaked ones inter-area
// routes, and those marked external, by the prefix attribute flag 0x80 in IPv4 or the entry's own
// external bit in IPv6, external routes. Other topologies' TLVs (235, 237) feed the same lists.
TEST(ExtractTopologyISIS, PrefixesStubsRoutesAndMalformedTLVs) {
  auto db = DB({Router(
      "0000.0000.0001", "10.0.0.1",
      {TLV135({IPv4Entry("10.1.0.0/16", 20), IPv4Entry("10.2.0.0/16", 5, {}, true),
               IPv4Entry("10.3.0.0/16", 7, Cat({PrefixAttrFlags(0x80), AdminTag(99)}))}),
       TLV235(3, {IPv4Entry("10.1.0.0/16", 15)}),  // same prefix in another topology: lowest metric
       TLV236({IPv6Entry("2001:db8:1::/48", 10), IPv6Entry("2001:db8:99::/48", 30, {}, false, true)}),
       TLV237(2, {IPv6Entry("2001:db8:2::/48", 40)}),
       T(135, Cat({IPv4Entry("10.8.0.0/16", 1), U8(0)})),  // truncated: the whole TLV is skipped
       T(236, {0, 0, 0, 1, 0, 129}),                        // prefix length beyond 128
       TLV135({IPv4Entry("10.9.0.0/16", 9)})})});
  auto t = ExtractTopologyISIS(*db, "a", 1);
  EXPECT_EQ(t.StubNetworks, (std::vector<StubNetwork>{{"10.1.0.0/16", "10.0.0.1", 15},
                                                      {"10.9.0.0/16", "10.0.0.1", 9},
                                                      {"2001:db8:1::/48", "10.0.0.1", 10},
                                                      {"2001:db8:2::/48", "10.0.0.1", 40}}));
  EXPECT_EQ(t.InterAreaRoutes, (std::vector<InterAreaRoute>{{"10.2.0.0/16", "10.0.0.1", 5}}));
  // The administrative tag 99 is carried over from the IPv4 entry; a route without one reports 0.
  // Advertising external routes also goes with IsASBR below.
  EXPECT_EQ(t.ExternalRoutes, (std::vector<ExternalRoute>{{"10.3.0.0/16", "10.0.0.1", 1, 7, "", 99, false},
                                                          {"2001:db8:99::/48", "10.0.0.1", 1, 30, "", 0, false}}));
  EXPECT_TRUE(t.Devices[0].IsASBR);
}

// An interface's address can come from its own entry or, failing that, from the neighbour address
// that the other end lists. The segment is a prefix that both ends advertise, and the mask follows
// from that prefix's length.
TEST(ExtractTopologyISIS, InterfaceAddressesAndSegments) {
  auto db = DB({
      // r1 advertises no addresses of its own on the link; r2 names r1's as its
      // neighbour address (and r1 names r2's).
      Router("0000.0000.0001", "10.0.0.1",
             {TLV22({ISNeighbor("0000.0000.0002", 0, 10, IPv4Neighbor("192.0.2.2"))}),
              TLV135({IPv4Entry("192.0.2.0/24", 10), IPv4Entry("192.0.2.0/30", 10), IPv4Entry("10.0.0.1/32", 0)}),
              TLV236({IPv6Entry("2001:db8:12::/64", 10)})}),
      Router("0000.0000.0002", "10.0.0.2",
             {TLV22({ISNeighbor("0000.0000.0001", 0, 10, IPv4Neighbor("192.0.2.1"))}),
              TLV135({IPv4Entry("192.0.2.0/24", 10), IPv4Entry("192.0.2.0/30", 10)}),
              TLV236({IPv6Entry("2001:db8:12::/64", 10)})}),
      // An IPv6-only link: the local address from sub-TLV 12.
      Router("0000.0000.0003", "10.0.0.3",
             {TLV22({ISNeighbor("0000.0000.0004", 0, 10, IPv6Local("2001:db8:34::3"))}), TLV236({IPv6Entry("2001:db8:34::/64", 10)})}),
      Router("0000.0000.0004", "10.0.0.4", {TLV22({ISNeighbor("0000.0000.0003", 0, 10)}), TLV236({IPv6Entry("2001:db8:34::/64", 10)})}),
  });
  auto t = ExtractTopologyISIS(*db, "a", 1);
  ASSERT_EQ(t.Interfaces.size(), 4u);
  EXPECT_EQ(t.Interfaces[0], (Interface{"10.0.0.1", "192.0.2.1", "255.255.255.252", "10.0.0.2", "0000.0000.0002", 10,
                                        "point-to-point", 0, "192.0.2.0/30"}));
  EXPECT_EQ(t.Interfaces[1].IPAddress, "192.0.2.2");
  EXPECT_EQ(t.Interfaces[2], (Interface{"10.0.0.3", "2001:db8:34::3", "ffff:ffff:ffff:ffff::", "10.0.0.4",
                                        "0000.0000.0004", 10, "point-to-point", 0, "2001:db8:34::/64"}));
  // No address known: the shared network still names the segment.
  EXPECT_EQ(t.Interfaces[3].IPAddress, "");
  EXPECT_EQ(t.Interfaces[3].SegmentNetwork, "2001:db8:34::/64");
}

// Flags, algorithms and weights must come through unchanged. Prefix SIDs are distinguished by
// algorithm, so 101 and 201 for the same IPv6 prefix both stay, while the SID repeated in TLV 235
// is reported once.
TEST(ExtractTopologyISIS, SegmentRoutingLists) {
  const uint8_t v_l = 0x30;  // Adj-SID V and L flags
  auto db = DB({
      Router("0000.0000.0001", "10.0.0.1",
             {RouterCapability(0x0A000001, Cat({SRCapability(0xC0, {SRGBRange(8000, 16000), SRGBRange(100, 30000)}),
                                                SRLocalBlock({SRGBRange(1000, 15000)}), NodeMSD({1, 10})})),
              TLV22({ISNeighbor("0000.0000.0002", 0, 10, Cat({AdjSID(v_l, 0, 24001), AdjSID(v_l | 0x80, 1, 24002)})),
                     ISNeighbor("0000.0000.0002", 3, 10, LANAdjSID(v_l, 2, "0000.0000.0003", 24003))}),
              TLV135({IPv4Entry("10.0.0.1/32", 0, PrefixSID(0x40, 0, 1))}),
              TLV235(2, {IPv4Entry("10.0.0.1/32", 0, PrefixSID(0x40, 0, 1))}),  // the same SID again
              TLV236({IPv6Entry("2001:db8::1/128", 0, Cat({PrefixSID(0x40, 0, 101), PrefixSID(0x40, 128, 201)}))})}),
      Router("0000.0000.0002", "10.0.0.2", {TLV22({ISNeighbor("0000.0000.0001", 0, 10)})}),
  });
  auto t = ExtractTopologyISIS(*db, "a", 1);
  EXPECT_EQ(t.SRPrefixSIDs, (std::vector<SRPrefixSID>{{"0000.0000.0001", "10.0.0.1/32", 1, 0, 0x40},
                                                      {"0000.0000.0001", "2001:db8::1/128", 101, 0, 0x40},
                                                      {"0000.0000.0001", "2001:db8::1/128", 201, 128, 0x40}}));
  // The first two SIDs belong to the entry's neighbour. For the LAN variant the peer is the system
  // named inside the sub-TLV, 0000.0000.0003, not 0000.0000.0002, whose pseudonode the entry
  // points to.
  EXPECT_EQ(t.SRAdjSIDs, (std::vector<SRAdjSID>{{"0000.0000.0001", "0000.0000.0002", 24001, v_l, 0},
                                                {"0000.0000.0001", "0000.0000.0002", 24002, v_l | 0x80, 1},
                                                {"0000.0000.0001", "0000.0000.0003", 24003, v_l, 2}}));
  // Only r1 sends a router capability TLV, so r2 gets no record instead of an empty one.
  ASSERT_EQ(t.SRCapabilities.size(), 1u);
  // The fixture takes a range as size then first label, as on the wire, and the result holds them
  // the other way round: SRGBRange(8000, 16000) becomes {16000, 8000}, labels 16000 to 23999. The
  // final 10 is the value of the NodeMSD pair.
  EXPECT_EQ(t.SRCapabilities[0], (SRCapabilityInfo{"0000.0000.0001", {{16000, 8000}, {30000, 100}}, {{15000, 1000}}, 10}));
}

// The overload bit marks a router as unfit for transit but does not remove its links. Neighbours
// from other topologies add links only where the standard topology has none.
TEST(ExtractTopologyISIS, OverloadAndOtherTopologies) {
  auto r1 = Router("0000.0000.0001", "10.0.0.1",
                   {TLV22({ISNeighbor("0000.0000.0002", 0, 10)}),
                    // r2 again in topology 2 (the standard entry counts), r3 only there.
                    TLV222(2, {ISNeighbor("0000.0000.0002", 0, 99), ISNeighbor("0000.0000.0003", 0, 40),
                               ISNeighbor("0000.0000.0003", 0, 30)})});
  // Set on the spec before DB encodes it; a later change would not reach the database.
  r1.overload = true;
  auto db = DB({r1, Router("0000.0000.0002", "10.0.0.2", {TLV22({ISNeighbor("0000.0000.0001", 0, 10)})}),
                Router("0000.0000.0003", "10.0.0.3", {TLV222(2, {ISNeighbor("0000.0000.0001", 0, 35)})})});
  auto t = ExtractTopologyISIS(*db, "a", 1);
  EXPECT_TRUE(FindDevice(t, "10.0.0.1")->NoTransit);
  EXPECT_FALSE(FindDevice(t, "10.0.0.2")->NoTransit);
  // Counts neighbours, not entries: r1's four entries name only r2 and r3.
  EXPECT_EQ(FindDevice(t, "10.0.0.1")->Links, 2);
  // r2 keeps the standard metric 10 and ignores the 99 from topology 2. r3 is listed twice in
  // topology 2, and the two entries collapse into one link with the lower metric, 30.
  EXPECT_EQ(t.Links, (std::vector<Link>{{"10.0.0.1", "10.0.0.2", 10, 10, "point-to-point", "up", ""},
                                        {"10.0.0.1", "10.0.0.3", 30, 35, "point-to-point", "up", ""}}));
}

// Reachability TLVs are treated more leniently than prefix TLVs, where one broken entry discards
// the whole TLV. The area TLV here claims five bytes but carries one, and the second neighbour
// entry ends before its metric.
TEST(ExtractTopologyISIS, MalformedReachabilityKeepsWhatDecodes) {
  // TLV 22 breaks off in its second entry; the first is kept. A broken hostname TLV
  // leaves the name empty; a broken area TLV adds no area.
  auto db = DB({
      LSPSpec{.system_id = "0000.0000.0001",
              .tlvs = {TERouterID("10.0.0.1"), T(137, {}), T(1, {5, 0x49}),
                       T(22, Cat({ISNeighbor("0000.0000.0002", 0, 10), SysID("0000.0000.0003"), U8(0)}))}},
      Router("0000.0000.0002", "10.0.0.2", {TLV22({ISNeighbor("0000.0000.0001", 0, 10)})}),
  });
  auto t = ExtractTopologyISIS(*db, "a", 1);
  EXPECT_EQ(t.Links.size(), 1u);
  EXPECT_EQ(FindDevice(t, "10.0.0.1")->Hostname, "");
  // The system must have no map entry at all, rather than one with an empty list.
  EXPECT_FALSE(t.AreaAddresses.contains("0000.0000.0001"));
}

// LSPs can reach a database in any order, so the result must not depend on it. The data mixes what
// could be order-sensitive: a point-to-point link and a LAN between the same two routers, a
// pseudonode, and a second fragment that may be installed before fragment 0.
TEST(ExtractTopologyISIS, SameResultWhateverTheInstallOrder) {
  std::vector<LSPSpec> lsps = {
      Router("0000.0000.0001", "10.0.0.1", {TLV22({ISNeighbor("0000.0000.0003", 1, 10), ISNeighbor("0000.0000.0002", 0, 5)}),
                                            TLV135({IPv4Entry("10.0.0.1/32", 0)})}),
      Router("0000.0000.0002", "10.0.0.2", {TLV22({ISNeighbor("0000.0000.0003", 1, 10), ISNeighbor("0000.0000.0001", 0, 6)})}),
      Router("0000.0000.0003", "10.0.0.3", {TLV22({ISNeighbor("0000.0000.0003", 1, 10)})}),
      LSPSpec{.system_id = "0000.0000.0003", .pseudonode = 1,
              .tlvs = {TLV22({ISNeighbor("0000.0000.0003", 0, 0), ISNeighbor("0000.0000.0002", 0, 0),
                              ISNeighbor("0000.0000.0001", 0, 0)})}},
      LSPSpec{.system_id = "0000.0000.0001", .fragment = 1, .tlvs = {TLV135({IPv4Entry("10.1.0.0/16", 1)})}},
  };
  const std::string want = JSON(ExtractTopologyISIS(*DB(lsps), "a", 1));
  // A fixed seed repeats the same sequence of shuffles from run to run, so a failure can be
  // reproduced. Each round shuffles the result of the previous one.
  std::mt19937 rng(3);
  for (int i = 0; i < 10; ++i) {
    std::shuffle(lsps.begin(), lsps.end(), rng);
    EXPECT_EQ(JSON(ExtractTopologyISIS(*DB(lsps), "a", 1)), want);
  }
}

}  // namespace
}  // namespace lantix::topology
