// OSPFv2 extraction over hand-built databases: every LSA kind, the pairing of
// point-to-point ends, transit networks, the age rule, malformed LSAs, management
// addresses, segment routing and the border-router list.
#include "internal/topology/ospfv2_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/logging/logging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/ospf/v2/lsa_body.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/opaque.h"

namespace lantix::topology {
namespace {

namespace v2 = ::lantix::ospf::v2;

uint32_t IP(const char* text) {
  unsigned a, b, c, d;
  if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) throw std::runtime_error("bad address");
  return (a << 24) | (b << 16) | (c << 8) | d;
}

void Put8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
// High byte first, the network order of OSPF packets; Put24 and Put32 build on this one and so
// keep the same order.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
// For the 24-bit fields, metrics and labels: bits 24 to 31 of the argument are dropped, so
// 0x00FFFFFE is written as FF FF FE.
void Put24(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}

// A whole LSA with a valid checksum.
std::vector<uint8_t> BuildLSA(uint8_t type, uint32_t lsid, uint32_t adv, const std::vector<uint8_t>& body,
                              uint16_t age = 1) {
  // The buffer is sized for header and body at once, because the header's Length field counts
  // both. The body is copied in as given, well formed or not, which lets a test wrap a broken body
  // in an LSA that the database still accepts.
  std::vector<uint8_t> out(v2::kLSAHeaderLength + body.size());
  v2::LSAHeader h;
  h.LSAge = age;
  h.Options = v2::kOptionE;
  h.LSType = type;
  h.LSID = lsid;
  h.AdvRouter = adv;
  h.SeqNumber = v2::kInitialSequenceNumber;
  h.Length = static_cast<uint16_t>(out.size());
  EXPECT_TRUE(h.Marshal(out));
  std::copy(body.begin(), body.end(), out.begin() + v2::kLSAHeaderLength);
  // The checksum goes in last, since it covers the body as well as the header; changing a byte
  // after this line would make it stale. Only the two age bytes at the front lie outside it. The
  // 16 is the offset of the checksum field within the LSA.
  ospf::Store16(out.data() + 16, v2::FletcherChecksum(out, 16));
  return out;
}

v2::RouterLink P2P(const char* neighbor, const char* data, uint16_t metric) {
  return {IP(neighbor), IP(data), v2::kLinkPointToPoint, 0, metric, {}};
}
// The first argument is the designated router's interface address, not its router ID; it has to
// equal the link-state ID of a NetworkLSA for the link to find its network.
v2::RouterLink Transit(const char* dr_address, const char* own_address, uint16_t metric) {
  return {IP(dr_address), IP(own_address), v2::kLinkTransit, 0, metric, {}};
}
v2::RouterLink Stub(const char* network, const char* mask, uint16_t metric) {
  return {IP(network), IP(mask), v2::kLinkStub, 0, metric, {}};
}
v2::RouterLink Virtual(const char* neighbor, const char* data, uint16_t metric) {
  return {IP(neighbor), IP(data), v2::kLinkVirtual, 0, metric, {}};
}

// Link-state ID and advertising router are the same value in a Router-LSA. The order of the links
// is kept, and it matters: leftover point-to-point ends are paired by that order.
std::vector<uint8_t> RouterLSA(const char* router, uint8_t flags, const std::vector<v2::RouterLink>& links,
                               uint16_t age = 1) {
  v2::LSAHeader h;
  h.LSAge = age;
  h.Options = v2::kOptionE;
  h.LSID = IP(router);
  h.AdvRouter = IP(router);
  h.SeqNumber = v2::kInitialSequenceNumber;
  // The 24 bytes are the 20-byte LSA header plus 4 bytes for the flags and the link count; a link
  // without TOS metrics takes 12. Two links therefore give 24 + 24 = 48 bytes.
  std::vector<uint8_t> out(24 + 12 * links.size());
  auto n = v2::MarshalRouterLSA(out, 0, flags, links, h);
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
  return out;
}

// The link-state ID is the designated router's interface address and the advertising router is its
// router ID, so two routers can each have a live LSA for the same address. The body is the mask
// followed by one router ID per attached router: four routers make 4 + 16 = 20 bytes.
std::vector<uint8_t> NetworkLSA(const char* dr_address, const char* dr, const char* mask,
                                const std::vector<const char*>& attached, uint16_t age = 1) {
  std::vector<uint8_t> body;
  Put32(body, IP(mask));
  for (const char* r : attached) Put32(body, IP(r));
  return BuildLSA(v2::kNetworkLSA, IP(dr_address), IP(dr), body, age);
}

// Types 3 and 4 share this 8-byte body: mask, a zero byte and a 24-bit metric. For an ASBR-Summary
// the link-state ID is the boundary router's ID and the callers pass a zero mask.
std::vector<uint8_t> SummaryLSA(uint8_t type, const char* lsid, const char* adv, const char* mask, uint32_t metric) {
  std::vector<uint8_t> body;
  Put32(body, IP(mask));
  Put8(body, 0);
  Put24(body, metric);
  return BuildLSA(type, IP(lsid), IP(adv), body);
}

// AS-External and NSSA LSAs share this 16-byte body. The E bit selects the metric type, set for
// type 2 and clear for type 1, and sits in the byte just before the 24-bit metric.
std::vector<uint8_t> ExternalLSA(uint8_t type, const char* network, const char* adv, const char* mask,
                                 uint32_t metric, bool e_bit, const char* forward, uint32_t tag) {
  std::vector<uint8_t> body;
  Put32(body, IP(mask));
  Put8(body, e_bit ? v2::kExternalBitE : 0);
  Put24(body, metric);
  Put32(body, IP(forward));
  Put32(body, tag);
  return BuildLSA(type, IP(network), IP(adv), body);
}

// A TLV or sub-TLV: type, length, value padded to 4 bytes.
std::vector<uint8_t> TLV(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out;
  Put16(out, type);
  // The length counts the value alone, without its padding. A 3-byte label is written with length
  // 3 and then one zero byte, 8 bytes in all. Padding the whole buffer works because the type and
  // length before the value are themselves 4 bytes.
  Put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}
// Joins the parts without any padding of its own, so a part that another TLV follows must already
// end on a 4-byte boundary, as the results of TLV do.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A SID is told apart by its length: three bytes are a label, while the four bytes that Index
// writes are an index into a label range. Mixing up the two helpers would change the meaning of
// the record and not just its size.
std::vector<uint8_t> Label(uint32_t label) {
  std::vector<uint8_t> v;
  Put24(v, label);
  return v;
}
std::vector<uint8_t> Index(uint32_t index) {
  std::vector<uint8_t> v;
  Put32(v, index);
  return v;
}
// The size comes before the first label, in the arguments as on the wire. Range(type, 8000, 16000)
// covers labels 16000 to 23999: a 24-bit size, a zero byte and a nested 8-byte SID/Label sub-TLV,
// so a value of 12 bytes.
std::vector<uint8_t> Range(uint16_t tlv_type, uint32_t size, uint32_t first_label) {
  std::vector<uint8_t> v;
  Put24(v, size);
  Put8(v, 0);
  return TLV(tlv_type, Cat({v, TLV(v2::kSubTLVSIDLabel, Label(first_label))}));
}

// An empty database of one area and the extraction of it.
class Area {
 public:
  Area() : db_(v2::NewLSDB(logging::Logger(logging::Options{.level = logging::Level::kError}))) {}

  // A refused LSA is recorded as a fatal failure, but ASSERT_TRUE returns from this method only,
  // so the calling test carries on without that LSA and may report further failures that follow
  // from it.
  void Add(const std::vector<uint8_t>& lsa) { ASSERT_TRUE(db_->Install(lsa)) << "install refused"; }
  Topology Extract(std::string_view area = "0.0.0.0") const { return ExtractTopology(*db_, area); }
  std::vector<ABRInfo> ABRs() const { return ExtractABRs(*db_); }

 private:
  std::unique_ptr<v2::LSDB> db_;
};

// The match is on the exact order of the ends, so callers pass the numerically smaller router ID
// first, as the extraction does for RouterA. The pointers lead into t.Links and hold only while
// the topology lives and its list is unchanged.
std::vector<const Link*> LinksBetween(const Topology& t, const std::string& a, const std::string& b) {
  std::vector<const Link*> out;
  for (const auto& l : t.Links) {
    if (l.RouterA == a && l.RouterB == b) out.push_back(&l);
  }
  return out;
}

// Points into t.Devices, with null for a router that has no device. Tests that dereference the
// result directly depend on having installed a decodable, live Router-LSA for that router.
const Device* DeviceOf(const Topology& t, const std::string& router) {
  for (const auto& d : t.Devices) {
    if (d.RouterID == router) return &d;
  }
  return nullptr;
}

// Keeps the order of the device list, so a comparison with the result checks the sorting as well
// as the set of routers.
std::vector<std::string> RouterIDs(const Topology& t) {
  std::vector<std::string> out;
  for (const auto& d : t.Devices) out.push_back(d.RouterID);
  return out;
}

TEST(ExtractTopology, EmptyDatabaseGivesAnEmptyTopology) {
  Area area;
  Topology t = area.Extract("0.0.0.5");
  // The area ID comes from the argument and not from an LSA, so it is set even when the database
  // holds nothing.
  EXPECT_EQ(t.AreaID, "0.0.0.5");
  EXPECT_TRUE(t.Devices.empty());
  EXPECT_TRUE(t.Links.empty());
  EXPECT_TRUE(t.StubNetworks.empty());
  EXPECT_TRUE(t.Interfaces.empty());
  EXPECT_TRUE(t.InterAreaRoutes.empty());
  EXPECT_TRUE(t.SRCapabilities.empty());
  EXPECT_TRUE(area.ABRs().empty());
}

TEST(ExtractTopology, LSAsAtMaxAgeAreLeftOut) {
  // The bounds are tested with and without the DoNotAge bit, 0x8000. 0x8E0F is that bit plus 3599
  // and is still read; 0x8E10 is the bit plus 3600 and is not. Comparing the raw value with 3600
  // would wrongly reject 0x8E0F.
  struct Case {
    uint16_t age;
    bool read;
  } cases[] = {{0, true}, {3599, true}, {3600, false}, {0x8E0F, true}, {0x8E10, false}, {0xFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    Area area;
    // The B flag is there for the last check of the loop: without it the border-router list would
    // be empty at every age.
    area.Add(RouterLSA("1.1.1.1", v2::kRouterFlagB, {Stub("10.1.0.0", "255.255.0.0", 1)}, c.age));
    std::vector<uint8_t> summary = SummaryLSA(v2::kSummaryLSA, "10.9.0.0", "1.1.1.1", "255.255.0.0", 5);
    ospf::Store16(summary.data(), c.age);  // the age is outside the checksum
    area.Add(summary);
    Topology t = area.Extract();
    EXPECT_EQ(t.Devices.size(), c.read ? 1u : 0u);
    EXPECT_EQ(t.StubNetworks.size(), c.read ? 1u : 0u);
    EXPECT_EQ(t.InterAreaRoutes.size(), c.read ? 1u : 0u);
    // The border-router list reads MaxAge copies too.
    EXPECT_EQ(area.ABRs().size(), 1u);
  }
}

TEST(ExtractTopology, PointToPointLinkCarriesBothCosts) {
  Area area;
  area.Add(RouterLSA("10.0.0.1", 0,
                     {P2P("10.0.0.2", "192.0.2.1", 10), Stub("192.0.2.0", "255.255.255.252", 10),
                      Stub("10.0.0.1", "255.255.255.255", 0)}));
  area.Add(RouterLSA("10.0.0.2", 0,
                     {P2P("10.0.0.1", "192.0.2.2", 50), Stub("192.0.2.0", "255.255.255.252", 50),
                      Stub("10.0.0.2", "255.255.255.255", 0)}));
  Topology t = area.Extract();

  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_EQ(t.Links[0], (Link{"10.0.0.1", "10.0.0.2", 10, 50, "point-to-point", "up", "p2p:192.0.2.1-192.0.2.2"}));
  ASSERT_EQ(t.Devices.size(), 2u);
  // The whole record is compared, so the fields not named here must keep their defaults: no flags,
  // not isolated, transit allowed. Links is 3 because the two stub links count along with the
  // point-to-point one.
  EXPECT_EQ(t.Devices[0], (Device{.RouterID = "10.0.0.1",
                                  .Links = 3,
                                  .ManagementIP = "10.0.0.1",
                                  .ManagementIPSource = "loopback"}));
  // The shared /30 appears twice, once per advertising router with that router's own cost, since
  // stub networks are not merged across routers.
  EXPECT_EQ(t.StubNetworks, (std::vector<StubNetwork>{{"10.0.0.1/32", "10.0.0.1", 0},
                                                       {"10.0.0.2/32", "10.0.0.2", 0},
                                                       {"192.0.2.0/30", "10.0.0.1", 10},
                                                       {"192.0.2.0/30", "10.0.0.2", 50}}));
  EXPECT_EQ(t.Interfaces,
            (std::vector<Interface>{{.RouterID = "10.0.0.1", .IPAddress = "192.0.2.1", .Mask = "255.255.255.252",
                                     .PeerID = "10.0.0.2", .Cost = 10, .LinkType = "point-to-point",
                                     .SegmentNetwork = "192.0.2.0/30"},
                                    {.RouterID = "10.0.0.2", .IPAddress = "192.0.2.2", .Mask = "255.255.255.252",
                                     .PeerID = "10.0.0.1", .Cost = 50, .LinkType = "point-to-point",
                                     .SegmentNetwork = "192.0.2.0/30"}}));
}

TEST(ExtractTopology, ParallelPointToPointLinksPairTheRightEnds) {
  Area area;
  // Two numbered links on their own /30s, listed in opposite orders by the two ends;
  // an unnumbered pair and a numbered pair with host routes (RFC 2328 option 2),
  // also crossed.
  area.Add(RouterLSA("1.1.1.1", 0,
                     {P2P("2.2.2.2", "10.0.1.1", 10), P2P("2.2.2.2", "10.0.2.1", 20),
                      Stub("10.0.1.0", "255.255.255.252", 10), Stub("10.0.2.0", "255.255.255.252", 20),
                      P2P("3.3.3.3", "0.0.0.5", 5), P2P("3.3.3.3", "10.0.9.1", 9),
                      Stub("10.0.9.2", "255.255.255.255", 9)}));
  area.Add(RouterLSA("2.2.2.2", 0,
                     {P2P("1.1.1.1", "10.0.2.2", 21), P2P("1.1.1.1", "10.0.1.2", 11),
                      Stub("10.0.2.0", "255.255.255.252", 21), Stub("10.0.1.0", "255.255.255.252", 11)}));
  area.Add(RouterLSA("3.3.3.3", 0,
                     {P2P("1.1.1.1", "10.0.9.2", 19), P2P("1.1.1.1", "0.0.0.7", 7),
                      Stub("10.0.9.1", "255.255.255.255", 19)}));
  Topology t = area.Extract();

  auto one_two = LinksBetween(t, "1.1.1.1", "2.2.2.2");
  ASSERT_EQ(one_two.size(), 2u);
  std::vector<Link> got{*one_two[0], *one_two[1]};
  // Sorted by segment key so that the checks below do not depend on the order in which two links
  // between the same routers are listed.
  std::sort(got.begin(), got.end(), [](const Link& x, const Link& y) { return x.SegmentKey < y.SegmentKey; });
  EXPECT_EQ(got[0], (Link{"1.1.1.1", "2.2.2.2", 10, 11, "point-to-point", "up", "p2p:10.0.1.1-10.0.1.2"}));
  EXPECT_EQ(got[1], (Link{"1.1.1.1", "2.2.2.2", 20, 21, "point-to-point", "up", "p2p:10.0.2.1-10.0.2.2"}));

  auto one_three = LinksBetween(t, "1.1.1.1", "3.3.3.3");
  ASSERT_EQ(one_three.size(), 2u);
  got = {*one_three[0], *one_three[1]};
  std::sort(got.begin(), got.end(), [](const Link& x, const Link& y) { return x.SegmentKey < y.SegmentKey; });
  EXPECT_EQ(got[0], (Link{"1.1.1.1", "3.3.3.3", 5, 7, "point-to-point", "up", "p2p:0.0.0.5-0.0.0.7"}));
  EXPECT_EQ(got[1], (Link{"1.1.1.1", "3.3.3.3", 9, 19, "point-to-point", "up", "p2p:10.0.9.1-10.0.9.2"}));

  // An unnumbered interface has its ifIndex and no address.
  auto unnumbered = std::find_if(t.Interfaces.begin(), t.Interfaces.end(),
                                 [](const Interface& i) { return i.RouterID == "3.3.3.3" && i.IfIndex == 7; });
  ASSERT_NE(unnumbered, t.Interfaces.end());
  EXPECT_EQ(unnumbered->IPAddress, "");
  EXPECT_EQ(unnumbered->PeerID, "1.1.1.1");

  // 1.1.1.1's only /32 is 3.3.3.3's address: its management address is its smallest
  // interface address (the unnumbered 0.0.0.5 is none).
  const Device* r1 = DeviceOf(t, "1.1.1.1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->ManagementIP, "10.0.1.1");
  EXPECT_EQ(r1->ManagementIPSource, "interface");
}

TEST(ExtractTopology, OneSidedLinksAreDownAndCountForBothEnds) {
  Area area;
  // 1.1.1.1 lists 2.2.2.2, which does not list it back, and 9.9.9.9, which has no
  // Router-LSA at all.
  area.Add(RouterLSA("1.1.1.1", 0, {P2P("2.2.2.2", "10.0.0.1", 10), P2P("9.9.9.9", "10.0.9.1", 10)}));
  area.Add(RouterLSA("2.2.2.2", 0, {P2P("3.3.3.3", "10.0.1.2", 7)}));
  area.Add(RouterLSA("3.3.3.3", 0, {P2P("2.2.2.2", "10.0.1.3", 8)}));
  Topology t = area.Extract();

  auto one_two = LinksBetween(t, "1.1.1.1", "2.2.2.2");
  ASSERT_EQ(one_two.size(), 1u);
  EXPECT_EQ(*one_two[0], (Link{"1.1.1.1", "2.2.2.2", 10, 0, "point-to-point", "down", "p2p:10.0.0.1-0.0.0.0"}));
  EXPECT_TRUE(LinksBetween(t, "1.1.1.1", "9.9.9.9").empty()) << "a link to a router without a device is dropped";
  ASSERT_EQ(LinksBetween(t, "2.2.2.2", "3.3.3.3").size(), 1u);
  EXPECT_EQ(LinksBetween(t, "2.2.2.2", "3.3.3.3")[0]->State, "up");

  // 1.1.1.1 has only down links (the dropped one counted); 2.2.2.2 has one up.
  EXPECT_TRUE(DeviceOf(t, "1.1.1.1")->Isolated);
  EXPECT_FALSE(DeviceOf(t, "2.2.2.2")->Isolated);
  EXPECT_FALSE(DeviceOf(t, "3.3.3.3")->Isolated);
  EXPECT_EQ(t.Interfaces.size(), 4u) << "every point-to-point router link gives an interface";
}

TEST(ExtractTopology, AnEndWithoutItsPartnerIsDown) {
  Area area;
  // Two links from 1.1.1.1; 2.2.2.2 lists only the second (its end of the first
  // went down). The subnet pairs the ends that remain, whatever their order.
  area.Add(RouterLSA("1.1.1.1", 0,
                     {P2P("2.2.2.2", "10.0.1.1", 10), P2P("2.2.2.2", "10.0.2.1", 20),
                      Stub("10.0.1.0", "255.255.255.252", 10), Stub("10.0.2.0", "255.255.255.252", 20)}));
  // 2.2.2.2 also lists a third link, whose other end 1.1.1.1 does not list yet: it
  // is on a subnet of its own and is not taken for the first link's partner.
  area.Add(RouterLSA("2.2.2.2", 0,
                     {P2P("1.1.1.1", "10.0.3.2", 30), Stub("10.0.3.0", "255.255.255.252", 30),
                      P2P("1.1.1.1", "10.0.2.2", 21), Stub("10.0.2.0", "255.255.255.252", 21)}));
  Topology t = area.Extract();
  std::vector<Link> want = {{"1.1.1.1", "2.2.2.2", 0, 30, "point-to-point", "down", "p2p:0.0.0.0-10.0.3.2"},
                            {"1.1.1.1", "2.2.2.2", 10, 0, "point-to-point", "down", "p2p:10.0.1.1-0.0.0.0"},
                            {"1.1.1.1", "2.2.2.2", 20, 21, "point-to-point", "up", "p2p:10.0.2.1-10.0.2.2"}};
  std::vector<Link> got = t.Links;
  std::sort(got.begin(), got.end(), [](const Link& x, const Link& y) { return x.SegmentKey < y.SegmentKey; });
  EXPECT_EQ(got, want);
  // One up link is enough: the down link beside it does not make the router isolated.
  EXPECT_FALSE(DeviceOf(t, "1.1.1.1")->Isolated);
}

TEST(ExtractTopology, TransitNetworkBecomesAFullMesh) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {Transit("10.0.0.3", "10.0.0.1", 1)}));
  area.Add(RouterLSA("2.2.2.2", 0, {Transit("10.0.0.3", "10.0.0.2", 2)}));
  area.Add(RouterLSA("3.3.3.3", 0, {Transit("10.0.0.3", "10.0.0.3", 3)}));
  // Listed by the network, but its own Router-LSA lacks the transit link.
  area.Add(RouterLSA("4.4.4.4", 0, {Stub("10.4.0.0", "255.255.0.0", 1)}));
  area.Add(NetworkLSA("10.0.0.3", "3.3.3.3", "255.255.255.0", {"3.3.3.3", "1.1.1.1", "2.2.2.2", "4.4.4.4"}));
  // A stale copy of the previous designated router, still live: the current one is
  // the LSA of the router that owns the address.
  area.Add(NetworkLSA("10.0.0.3", "2.2.2.2", "255.255.255.0", {"2.2.2.2", "1.1.1.1"}));
  Topology t = area.Extract();

  const std::string key = "10.0.0.3:24";
  std::vector<Link> want = {
      {"1.1.1.1", "2.2.2.2", 1, 2, "transit", "up", key},   {"1.1.1.1", "3.3.3.3", 1, 3, "transit", "up", key},
      {"1.1.1.1", "4.4.4.4", 1, 0, "transit", "down", key}, {"2.2.2.2", "3.3.3.3", 2, 3, "transit", "up", key},
      {"2.2.2.2", "4.4.4.4", 2, 0, "transit", "down", key}, {"3.3.3.3", "4.4.4.4", 3, 0, "transit", "down", key}};
  EXPECT_EQ(t.Links, want);
  EXPECT_TRUE(DeviceOf(t, "4.4.4.4")->Isolated);

  ASSERT_EQ(t.Interfaces.size(), 3u);
  EXPECT_EQ(t.Interfaces[0], (Interface{.RouterID = "1.1.1.1", .IPAddress = "10.0.0.1", .Mask = "255.255.255.0",
                                        .PeerID = "3.3.3.3", .Cost = 1, .LinkType = "transit",
                                        .SegmentNetwork = "10.0.0.0/24"}));
  // The transit network is no stub network; 4.4.4.4's stub is.
  EXPECT_EQ(t.StubNetworks, (std::vector<StubNetwork>{{"10.4.0.0/16", "4.4.4.4", 1}}));
  // Router IDs of the devices: the management address falls back to the interface.
  EXPECT_EQ(DeviceOf(t, "1.1.1.1")->ManagementIP, "10.0.0.1");
  // Its only stub is a /16, which is no host route, and it has no interface address, so both
  // earlier choices fail and the router ID remains.
  EXPECT_EQ(DeviceOf(t, "4.4.4.4")->ManagementIPSource, "router_id");
}

TEST(ExtractTopology, TransitNetworkWithMissingNetworkLSAGivesNoLinks) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {Transit("10.0.0.3", "10.0.0.1", 1)}));
  area.Add(RouterLSA("3.3.3.3", 0, {Transit("10.0.0.3", "10.0.0.3", 3)}));
  Topology t = area.Extract();
  // The attached routers are known from the Network-LSA alone. Two transit links naming the same
  // address are not enough to infer a link between their routers.
  EXPECT_TRUE(t.Links.empty());
  ASSERT_EQ(t.Interfaces.size(), 2u);
  // The peer and the prefix also come from the Network-LSA, so they stay empty while the interface
  // itself is still listed.
  EXPECT_EQ(t.Interfaces[0].PeerID, "");
  EXPECT_EQ(t.Interfaces[0].SegmentNetwork, "");
}

// At the limit, 512 * 511 / 2 = 130816 links are made. One router more and the network gives no
// links at all, not a mesh cut down to the first 512.
TEST(ExtractTopology, FullMeshLimitIs512Routers) {
  struct Case {
    int routers;
    size_t links;
  } cases[] = {{512, 130816}, {513, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routers);
    Area area;
    std::vector<std::string> ids;
    for (int i = 0; i < c.routers; ++i) {
      ids.push_back(fmt::format("10.1.{}.{}", i / 250, i % 250 + 1));
    }
    // These pointers lead into the strings of ids, which is why that list is filled completely
    // first: growing it afterwards could move the strings and leave the pointers dangling.
    std::vector<const char*> attached;
    for (const auto& id : ids) {
      attached.push_back(id.c_str());
      area.Add(RouterLSA(id.c_str(), 0, {Transit("10.1.0.1", id.c_str(), 1)}));
    }
    area.Add(NetworkLSA("10.1.0.1", "10.1.0.1", "255.255.0.0", attached));
    Topology t = area.Extract();
    EXPECT_EQ(t.Links.size(), c.links);
    // The limit applies to links only; every attached router keeps its interface above it too. The
    // check that follows holds trivially for 513 routers, as the link list is then empty.
    EXPECT_EQ(t.Interfaces.size(), static_cast<size_t>(c.routers));
    EXPECT_TRUE(std::all_of(t.Links.begin(), t.Links.end(), [](const Link& l) { return l.State == "up"; }));
  }
}

TEST(ExtractTopology, VirtualLinkEndsMergeIntoOneLink) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", v2::kRouterFlagB | v2::kRouterFlagV, {Virtual("2.2.2.2", "10.0.0.1", 10)}));
  area.Add(RouterLSA("2.2.2.2", v2::kRouterFlagB | v2::kRouterFlagV, {Virtual("1.1.1.1", "10.0.1.2", 20)}));
  Topology t = area.Extract();
  EXPECT_EQ(t.Links, (std::vector<Link>{{"1.1.1.1", "2.2.2.2", 10, 20, "virtual-link", "up", ""}}));
  EXPECT_TRUE(t.Interfaces.empty()) << "a virtual link is no interface";
  // The V bit set above adds nothing to the text; only the B and E bits show in Flags.
  EXPECT_EQ(DeviceOf(t, "1.1.1.1")->Flags, "ABR");
}

TEST(ExtractTopology, BorderRoutersAndExternalRoutes) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", v2::kRouterFlagB, {P2P("2.2.2.2", "10.0.0.1", 1)}));
  area.Add(RouterLSA("2.2.2.2", v2::kRouterFlagB | v2::kRouterFlagE, {P2P("1.1.1.1", "10.0.0.2", 1)}));
  area.Add(RouterLSA("3.3.3.3", v2::kRouterFlagE, {}));
  area.Add(SummaryLSA(v2::kSummaryLSA, "172.16.5.7", "1.1.1.1", "255.255.255.0", 30));  // host bits cleared
  area.Add(SummaryLSA(v2::kSummaryLSA, "172.16.9.0", "1.1.1.1", "255.255.255.0", v2::kLSInfinity));
  area.Add(SummaryLSA(v2::kSummaryLSA, "0.0.0.0", "2.2.2.2", "0.0.0.0", v2::kLSInfinity - 1));
  area.Add(SummaryLSA(v2::kASBRSummaryLSA, "7.7.7.7", "1.1.1.1", "0.0.0.0", 40));
  area.Add(SummaryLSA(v2::kASBRSummaryLSA, "8.8.8.8", "1.1.1.1", "0.0.0.0", v2::kLSInfinity));
  area.Add(ExternalLSA(v2::kASExternalLSA, "198.51.100.0", "2.2.2.2", "255.255.255.0", 20, true, "10.0.0.9", 77));
  area.Add(ExternalLSA(v2::kASExternalLSA, "203.0.113.0", "3.3.3.3", "255.255.255.128", 5, false, "0.0.0.0", 0));
  area.Add(ExternalLSA(v2::kASExternalLSA, "203.0.114.0", "3.3.3.3", "255.255.255.0", v2::kLSInfinity, false,
                       "0.0.0.0", 0));
  // Same prefix as the first AS-External LSA but another type and router, so both routes must
  // survive side by side, and only this one is marked as NSSA.
  area.Add(ExternalLSA(v2::kNSSALSA, "198.51.100.0", "3.3.3.3", "255.255.255.0", 20, true, "10.0.0.3", 0));
  Topology t = area.Extract("0.0.0.1");

  EXPECT_EQ(RouterIDs(t), (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(t.Devices[0].Flags, "ABR");
  EXPECT_TRUE(t.Devices[0].IsABR && t.Devices[0].IsOSPFABR && !t.Devices[0].IsASBR);
  EXPECT_EQ(t.Devices[1].Flags, "ABR+ASBR");
  EXPECT_EQ(t.Devices[2].Flags, "ASBR");
  EXPECT_TRUE(t.Devices[2].IsASBR && !t.Devices[2].IsABR);
  EXPECT_EQ(t.Devices[2].Links, 0) << "a Router-LSA without links gives a device without links";
  // Isolation needs at least one link, with none of them up. A router without links is therefore
  // not isolated.
  EXPECT_FALSE(t.Devices[2].Isolated);

  EXPECT_EQ(t.InterAreaRoutes, (std::vector<InterAreaRoute>{{"0.0.0.0/0", "2.2.2.2", 0xFFFFFE},
                                                             {"172.16.5.0/24", "1.1.1.1", 30}}));
  EXPECT_EQ(t.ASBREntries, (std::vector<ASBREntry>{{"7.7.7.7", "1.1.1.1", 40}}));
  std::vector<ExternalRoute> want = {{"198.51.100.0/24", "2.2.2.2", 2, 20, "10.0.0.9", 77, false},
                                     {"198.51.100.0/24", "3.3.3.3", 2, 20, "10.0.0.3", 0, true},
                                     {"203.0.113.0/25", "3.3.3.3", 1, 5, "", 0, false}};
  EXPECT_EQ(t.ExternalRoutes, want);

  std::vector<ABRInfo> abrs = area.ABRs();
  ASSERT_EQ(abrs.size(), 2u);
  EXPECT_EQ(abrs[0], (ABRInfo{"1.1.1.1", "10.0.0.1", {"10.0.0.1"}}));
  EXPECT_EQ(abrs[1], (ABRInfo{"2.2.2.2", "10.0.0.2", {"10.0.0.2"}}));
}

// Stub links play no part in either direction: a cheap stub does not clear NoTransit, and a stub
// at 0xFFFF does not set it. At least one non-stub link is needed, so a router without links
// counts as carrying transit.
TEST(ExtractTopology, NoTransitFromMaximumMetrics) {
  struct Case {
    const char* name;
    std::vector<v2::RouterLink> links;
    bool no_transit;
  } cases[] = {
      {"all transit links at 0xFFFF",
       {P2P("2.2.2.2", "10.0.0.1", 0xFFFF), Transit("10.0.5.1", "10.0.5.1", 0xFFFF), Stub("10.9.0.0", "255.255.0.0", 1)},
       true},
      {"one transit link below", {P2P("2.2.2.2", "10.0.0.1", 0xFFFF), Transit("10.0.5.1", "10.0.5.1", 10)}, false},
      {"stub links only", {Stub("10.9.0.0", "255.255.0.0", 0xFFFF)}, false},
      {"no links", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    area.Add(RouterLSA("1.1.1.1", 0, c.links));
    Topology t = area.Extract();
    ASSERT_EQ(t.Devices.size(), 1u);
    EXPECT_EQ(t.Devices[0].NoTransit, c.no_transit);
  }
}

TEST(ExtractTopology, ManagementAddressChoice) {
  struct Case {
    const char* name;
    std::vector<v2::RouterLink> links_r1;
    std::vector<v2::RouterLink> links_r2;
    const char* ip;
    const char* source;
  } cases[] = {
      {"smallest unique host route by text",
       {Stub("9.0.0.1", "255.255.255.255", 0), Stub("10.0.0.2", "255.255.255.255", 0)},
       {},
       "10.0.0.2",
       "loopback"},
      {"anycast host route is not used",
       {Stub("10.0.0.10", "255.255.255.255", 0), P2P("2.2.2.2", "192.0.2.1", 1)},
       {Stub("10.0.0.10", "255.255.255.255", 0)},
       "192.0.2.1",
       "interface"},
      {"a network route is no loopback", {Stub("10.5.0.0", "255.255.255.0", 0)}, {}, "1.1.1.1", "router_id"},
      {"nothing at all", {}, {}, "1.1.1.1", "router_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    area.Add(RouterLSA("1.1.1.1", 0, c.links_r1));
    area.Add(RouterLSA("2.2.2.2", 0, c.links_r2));
    Topology t = area.Extract();
    const Device* d = DeviceOf(t, "1.1.1.1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ManagementIP, c.ip);
    EXPECT_EQ(d->ManagementIPSource, c.source);
  }
}

TEST(ExtractTopology, MalformedLSAsAreSkipped) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {Transit("10.0.0.3", "10.0.0.1", 1), Stub("10.1.0.0", "255.255.0.0", 1)}));
  area.Add(RouterLSA("3.3.3.3", 0, {Transit("10.0.0.3", "10.0.0.3", 1)}));
  // A Router-LSA that announces two links and carries one; its checksum is sound, so
  // the database keeps it, but it does not decode.
  {
    // Two bytes of flags and padding, then a link count of 2. The bytes appended below make one
    // 12-byte link, so a decoder that trusts the count would read past the end of the body.
    std::vector<uint8_t> body = {0, 0, 0, 2};
    Put32(body, IP("1.1.1.1"));
    Put32(body, IP("10.0.0.2"));
    body.insert(body.end(), {v2::kLinkPointToPoint, 0, 0, 1});
    area.Add(BuildLSA(v2::kRouterLSA, IP("2.2.2.2"), IP("2.2.2.2"), body));
  }
  // A Network-LSA too short to hold its mask.
  area.Add(BuildLSA(v2::kNetworkLSA, IP("10.0.0.3"), IP("3.3.3.3"), {0xFF, 0xFF}));
  // A Summary-LSA without its metric.
  area.Add(BuildLSA(v2::kSummaryLSA, IP("10.7.0.0"), IP("1.1.1.1"), {0xFF, 0xFF, 0, 0}));
  // An Extended Prefix LSA whose TLV runs past the LSA.
  area.Add(BuildLSA(v2::kOpaqueAreaLSA, (uint32_t{v2::kOpaqueExtendedPrefix} << 24) | 1, IP("1.1.1.1"),
                    {0, 1, 0, 40, 1, 32, 0, 0}));
  Topology t = area.Extract();

  EXPECT_EQ(RouterIDs(t), (std::vector<std::string>{"1.1.1.1", "3.3.3.3"}));
  EXPECT_TRUE(t.Links.empty());
  EXPECT_TRUE(t.InterAreaRoutes.empty());
  // The TLV announces a value of 40 bytes and only 4 follow it.
  EXPECT_TRUE(t.SRPrefixSIDs.empty());
  EXPECT_EQ(t.StubNetworks.size(), 1u) << "the rest of the database is read";
}

TEST(ExtractTopology, ListsAreSortedByText) {
  Area area;
  area.Add(RouterLSA("9.0.0.1", 0, {P2P("10.0.0.2", "10.9.0.1", 1), Stub("9.0.0.0", "255.0.0.0", 1)}));
  area.Add(RouterLSA("10.0.0.2", 0, {P2P("9.0.0.1", "10.9.0.2", 1), Stub("10.0.0.0", "255.0.0.0", 1)}));
  Topology t = area.Extract();
  EXPECT_EQ(RouterIDs(t), (std::vector<std::string>{"10.0.0.2", "9.0.0.1"}));
  ASSERT_EQ(t.Links.size(), 1u);
  // RouterA is the numerically smaller router ID.
  EXPECT_EQ(t.Links[0].RouterA, "9.0.0.1");
  EXPECT_EQ(t.Links[0].SegmentKey, "p2p:10.9.0.1-10.9.0.2");
  EXPECT_EQ(t.StubNetworks[0].Network, "10.0.0.0/8");
  EXPECT_EQ(t.Interfaces[0].RouterID, "10.0.0.2");
}

TEST(ExtractTopology, SegmentRoutingRecords) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {P2P("2.2.2.2", "10.0.0.1", 1), Transit("10.5.0.3", "10.5.0.1", 1)}));
  area.Add(RouterLSA("2.2.2.2", 0, {P2P("1.1.1.1", "10.0.0.2", 1)}));
  area.Add(RouterLSA("3.3.3.3", 0, {Transit("10.5.0.3", "10.5.0.3", 1)}));
  area.Add(NetworkLSA("10.5.0.3", "3.3.3.3", "255.255.255.0", {"3.3.3.3", "1.1.1.1"}));

  // The link-state ID of an opaque LSA holds the opaque type in its top 8 bits and an instance
  // number in the lower 24. Or-ing in 1 therefore names a second LSA of the same kind instead of
  // replacing the first.
  const uint32_t ri_lsid = uint32_t{v2::kOpaqueRouterInformation} << 24;
  std::vector<uint8_t> msd = {v2::kMSDTypeBaseMPLSImposition, 6};
  area.Add(BuildLSA(v2::kOpaqueAreaLSA, ri_lsid, IP("1.1.1.1"),
                    Cat({TLV(v2::kRITLVSRAlgorithm, {0}), Range(v2::kRITLVSIDLabelRange, 8000, 16000),
                         Range(v2::kRITLVSRLocalBlock, 1000, 15000), TLV(v2::kRITLVNodeMSD, msd)})));
  // A second instance: its ranges do not replace the first one's.
  area.Add(BuildLSA(v2::kOpaqueAreaLSA, ri_lsid | 1, IP("1.1.1.1"), Range(v2::kRITLVSIDLabelRange, 100, 900000)));

  // Extended Prefix: 1.1.1.1/32 with index 1 (algorithm 0) and a prefix SID of
  // another topology, which is not taken.
  std::vector<uint8_t> ext_prefix = {1, 32, 0, v2::kExtPrefixFlagN};
  Put32(ext_prefix, IP("1.1.1.1"));
  // The four bytes are flags, a reserved byte, the MT-ID and the algorithm. The next array differs
  // in having MT-ID 2, which puts index 7 outside the default topology.
  std::vector<uint8_t> sid = {v2::kPrefixSIDFlagNP, 0, 0, 0};
  std::vector<uint8_t> sid_mt = {0, 0, 2, 0};
  area.Add(BuildLSA(v2::kOpaqueAreaLSA, (uint32_t{v2::kOpaqueExtendedPrefix} << 24) | 1, IP("1.1.1.1"),
                    TLV(v2::kTLVExtendedPrefix, Cat({ext_prefix, TLV(v2::kSubTLVPrefixSID, Cat({sid, Index(1)})),
                                                     TLV(v2::kSubTLVPrefixSID, Cat({sid_mt, Index(7)}))}))));

  // Extended Link: the point-to-point adjacency and the LAN one (with and without
  // the neighbour's ID).
  auto ext_link = [](uint8_t type, const char* id, const char* data) {
    std::vector<uint8_t> v = {type, 0, 0, 0};
    Put32(v, IP(id));
    Put32(v, IP(data));
    return v;
  };
  // Flags, a reserved byte, the MT-ID and a weight of 5, which returns as the last field of the
  // expected records. The V and L flags go with a SID given as a local label and not as an index.
  std::vector<uint8_t> adj = {v2::kAdjSIDFlagV | v2::kAdjSIDFlagL, 0, 0, 5};
  // The LAN form has the same four bytes with weight 0, followed by the neighbour's router ID, so
  // here the neighbour is stated and need not be derived from the link.
  std::vector<uint8_t> lan_adj = {v2::kAdjSIDFlagV | v2::kAdjSIDFlagL, 0, 0, 0};
  Put32(lan_adj, IP("3.3.3.3"));
  area.Add(BuildLSA(v2::kOpaqueAreaLSA, (uint32_t{v2::kOpaqueExtendedLink} << 24) | 1, IP("1.1.1.1"),
                    TLV(v2::kTLVExtendedLink, Cat({ext_link(v2::kLinkPointToPoint, "2.2.2.2", "10.0.0.1"),
                                                   TLV(v2::kSubTLVAdjSID, Cat({adj, Label(15001)}))}))));
  area.Add(BuildLSA(v2::kOpaqueAreaLSA, (uint32_t{v2::kOpaqueExtendedLink} << 24) | 2, IP("1.1.1.1"),
                    TLV(v2::kTLVExtendedLink, Cat({ext_link(v2::kLinkTransit, "10.5.0.3", "10.5.0.1"),
                                                   TLV(v2::kSubTLVAdjSID, Cat({adj, Label(15002)})),
                                                   TLV(v2::kSubTLVLANAdjSID, Cat({lan_adj, Label(15003)}))}))));
  // At MaxAge: left out.
  area.Add(BuildLSA(v2::kOpaqueAreaLSA, ri_lsid, IP("2.2.2.2"), Range(v2::kRITLVSIDLabelRange, 10, 500), 3600));
  Topology t = area.Extract();

  ASSERT_EQ(t.SRCapabilities.size(), 1u);
  // Ranges are stored as first label and size, the reverse of the order on the wire. The 100
  // labels from 900000 in the second instance must not appear, since the first LSA already
  // supplied an SRGB.
  EXPECT_EQ(t.SRCapabilities[0], (SRCapabilityInfo{"1.1.1.1", {{16000, 8000}}, {{15000, 1000}}, uint8_t{6}}));
  EXPECT_EQ(t.SRPrefixSIDs, (std::vector<SRPrefixSID>{{"1.1.1.1", "1.1.1.1/32", 1, 0, v2::kPrefixSIDFlagNP}}));
  std::vector<SRAdjSID> want = {{"1.1.1.1", "2.2.2.2", 15001, v2::kAdjSIDFlagV | v2::kAdjSIDFlagL, 5},
                                {"1.1.1.1", "3.3.3.3", 15002, v2::kAdjSIDFlagV | v2::kAdjSIDFlagL, 5},
                                {"1.1.1.1", "3.3.3.3", 15003, v2::kAdjSIDFlagV | v2::kAdjSIDFlagL, 0}};
  EXPECT_EQ(t.SRAdjSIDs, want);
}

}  // namespace
}  // namespace lantix::topology
