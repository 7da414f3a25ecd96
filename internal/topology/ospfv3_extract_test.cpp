// OSPFv3 extraction over hand-built databases: devices and links, prefixes,
// interfaces and routes, management addresses and the border-router list.
#include "internal/topology/ospfv3_extract.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "internal/logging/logging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/lsdb.h"

namespace lantix::topology {
namespace {

namespace v3 = ::lantix::ospf::v3;

// The builders below write these options, and RouterLSA alone lets a test pass others. The R bit
// shows in the results: a router with no R bit in its Router-LSAs comes out with NoTransit set.
constexpr uint32_t kDefaultOptions = v3::kOptionV6 | v3::kOptionE | v3::kOptionR;

uint32_t RID(const char* text) {
  unsigned a, b, c, d;
  if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) throw std::runtime_error("bad router ID");
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The bytes come out in network order, ready to go into an LSA. The array starts as zeros, so
// without the throw a mistyped address would read as "::".
std::array<uint8_t, 16> V6(const std::string& text) {
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) throw std::runtime_error("bad IPv6 address " + text);
  return out;
}

// The Put functions append in network byte order, highest byte first, and the wider ones are built
// from the narrower.
void Put8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
// Keeps the low 24 bits: 0x123456 appends 12 34 56. The highest byte of x is dropped, so metrics
// and options must stay within 0xFFFFFF.
void Put24(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}

// Frames a hand-written body as an LSA with a matching length and checksum. Even a body broken on
// purpose is then accepted by the database and reaches the extraction code.
std::vector<uint8_t> BuildLSA(uint16_t type, uint32_t lsid, uint32_t adv, const std::vector<uint8_t>& body,
                              uint16_t age = 1) {
  std::vector<uint8_t> out(v3::kLSAHeaderLength + body.size());
  // The length counts header and body together. The checksum field starts as 0 and is filled in
  // once the body is in place.
  v3::LSAHeader h{age, type, lsid, adv, v3::kInitialSequenceNumber, 0, static_cast<uint16_t>(out.size())};
  EXPECT_TRUE(h.Marshal(out));
  std::copy(body.begin(), body.end(), out.begin() + v3::kLSAHeaderLength);
  // This has to come after the copy, because the checksum covers the body. 16 is the offset of the
  // checksum field within the LSA header.
  ospf::Store16(out.data() + 16, v3::FletcherChecksum(out, 16));
  return out;
}

// The two interface IDs pair the ends of a link: P2P(5, 7, ...) on one router matches P2P(7, 5,
// ...) on the other. A neighbor_ifid of 0 stands for an ID the router does not know.
v3::RouterLink P2P(uint32_t ifid, uint32_t neighbor_ifid, const char* neighbor, uint16_t metric) {
  return {v3::kLinkPointToPoint, metric, ifid, neighbor_ifid, RID(neighbor)};
}
v3::RouterLink Transit(uint32_t ifid, uint32_t dr_ifid, const char* dr, uint16_t metric) {
  return {v3::kLinkTransit, metric, ifid, dr_ifid, RID(dr)};
}
// The neighbor's interface ID is left at 0, since virtual link ends are matched by their router
// IDs.
v3::RouterLink Virtual(uint32_t ifid, const char* neighbor, uint16_t metric) {
  return {v3::kLinkVirtual, metric, ifid, 0, RID(neighbor)};
}

// A nonzero lsid lets one router originate a further Router-LSA. With the same lsid the second
// would be another instance of the first, not an addition to it.
std::vector<uint8_t> RouterLSA(const char* router, uint8_t flags, const std::vector<v3::RouterLink>& links,
                               uint16_t age = 1, uint32_t options = kDefaultOptions, uint32_t lsid = 0) {
  v3::LSAHeader h;
  h.LSAge = age;
  h.LSID = lsid;
  h.AdvRouter = RID(router);
  h.SeqNumber = v3::kInitialSequenceNumber;
  // 20 bytes of header, 4 of flags and options, then 16 for each link: two links take 56 bytes.
  std::vector<uint8_t> out(24 + 16 * links.size());
  auto n = v3::MarshalRouterLSA(out, 0, flags, options, links, h);
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
  return out;
}

// The link state ID is the designated router's interface ID, and the designated router is the
// advertising router. That pair must agree with what the attached routers put in their transit
// links.
std::vector<uint8_t> NetworkLSA(const char* dr, uint32_t ifid, const std::vector<const char*>& attached,
                                uint16_t age = 1) {
  std::vector<uint8_t> body;
  Put8(body, 0);
  Put24(body, kDefaultOptions);
  for (const char* r : attached) Put32(body, RID(r));
  return BuildLSA(v3::kNetworkLSA, ifid, RID(dr), body, age);
}

struct Prefix {
  std::string text;  // "2001:db8::/64"
  uint8_t options = 0;
  // Used for Intra-Area-Prefix-LSAs. The other builders write 0 into the 16-bit field of the
  // prefix and carry their metric elsewhere in the body.
  uint16_t metric = 0;
};

// Length, options, the 16-bit field and the address words of one prefix.
void PutPrefix(std::vector<uint8_t>& v, const Prefix& p, uint16_t field) {
  auto slash = p.text.find('/');
  int length = std::stoi(p.text.substr(slash + 1));
  auto addr = V6(p.text.substr(0, slash));
  Put8(v, static_cast<uint8_t>(length));
  Put8(v, p.options);
  Put16(v, field);
  // Address bytes are written in whole 32-bit words, rounded up: a /48 or a /64 takes 8 bytes, a
  // /127 or a /128 takes 16, and a /0 takes none.
  v.insert(v.end(), addr.begin(), addr.begin() + (length + 31) / 32 * 4);
}

// ref_type and ref_lsid name the LSA the prefixes belong to, so the same builder serves a router's
// own prefixes and those of a transit network. The referenced router is the advertising one in
// both cases.
std::vector<uint8_t> IntraPrefixLSA(const char* adv, uint32_t lsid, uint16_t ref_type, uint32_t ref_lsid,
                                    const std::vector<Prefix>& prefixes, uint16_t age = 1) {
  std::vector<uint8_t> body;
  Put16(body, static_cast<uint16_t>(prefixes.size()));
  Put16(body, ref_type);
  Put32(body, ref_lsid);
  Put32(body, RID(adv));
  for (const auto& p : prefixes) PutPrefix(body, p, p.metric);
  return BuildLSA(v3::kIntraAreaPrefixLSA, lsid, RID(adv), body, age);
}
// The prefixes refer to the Router-LSA with link state ID 0 whatever lsid is. lsid merely keeps
// two prefix LSAs of one router apart in the database.
std::vector<uint8_t> RouterPrefixes(const char* router, const std::vector<Prefix>& prefixes, uint32_t lsid = 0,
                                    uint16_t age = 1) {
  return IntraPrefixLSA(router, lsid, v3::kRouterLSA, 0, prefixes, age);
}

// The link state ID is the interface ID, which ties the link-local address to the router link with
// the same ifid.
std::vector<uint8_t> LinkLSA(const char* router, uint32_t ifid, const char* link_local) {
  std::vector<uint8_t> body;
  Put8(body, 1);
  Put24(body, kDefaultOptions);
  auto ll = V6(link_local);
  body.insert(body.end(), ll.begin(), ll.end());
  // The number of prefixes: none follow the link-local address.
  Put32(body, 0);
  return BuildLSA(v3::kLinkLSA, ifid, RID(router), body);
}

// The metric occupies the low 24 bits of its word, so 0xFFFFFF is the highest value that fits; the
// byte above it stays 0.
std::vector<uint8_t> InterAreaPrefixLSA(const char* adv, uint32_t lsid, const Prefix& p, uint32_t metric) {
  std::vector<uint8_t> body;
  Put32(body, metric);
  PutPrefix(body, p, 0);
  return BuildLSA(v3::kInterAreaPrefixLSA, lsid, RID(adv), body);
}

// The destination also serves as link state ID, so LSAs for two destinations from one router do
// not replace each other.
std::vector<uint8_t> InterAreaRouterLSA(const char* adv, const char* dest, uint32_t metric) {
  std::vector<uint8_t> body;
  Put32(body, kDefaultOptions);
  Put32(body, metric);
  Put32(body, RID(dest));
  return BuildLSA(v3::kInterAreaRouterLSA, RID(dest), RID(adv), body);
}

std::vector<uint8_t> ExternalLSA(uint16_t type, const char* adv, uint32_t lsid, const Prefix& p, uint32_t metric,
                                 bool e_bit, std::optional<std::string> forward, std::optional<uint32_t> tag) {
  std::vector<uint8_t> body;
  // Each flag announces what the body holds: F a forwarding address and T a route tag, which must
  // follow the prefix in that order. E makes the metric type 2. A forwarding address of "::" still
  // sets F, unlike passing std::nullopt.
  uint8_t flags = (e_bit ? v3::kExternalFlagE : 0) | (forward ? v3::kExternalFlagF : 0) |
                  (tag ? v3::kExternalFlagT : 0);
  Put8(body, flags);
  Put24(body, metric);
  PutPrefix(body, p, 0);
  if (forward) {
    auto f = V6(*forward);
    body.insert(body.end(), f.begin(), f.end());
  }
  if (tag) Put32(body, *tag);
  return BuildLSA(type, lsid, RID(adv), body);
}

// A database of its own for each test or table row, so that nothing carries over between cases.
// The extraction functions see it through a const reference.
class Area {
 public:
  Area() : db_(v3::NewLSDB(logging::Logger(logging::Options{.level = logging::Level::kError}))) {}

  // ASSERT_TRUE leaves this function, not the test that called it: a refused LSA marks the test as
  // failed, but its remaining lines still run.
  void Add(const std::vector<uint8_t>& lsa) { ASSERT_TRUE(db_->Install(lsa)) << "install refused"; }
  Topology Extract(std::string_view area = "0.0.0.0") const { return ExtractTopologyV3(*db_, area); }
  std::vector<ABRInfo> ABRs() const { return ExtractABRsV3(*db_); }

 private:
  std::unique_ptr<v3::LSDB> db_;
};

// The pointer leads into t and is good only while t lives unchanged. A router without a device
// gives nullptr, which callers must rule out before they dereference it.
const Device* DeviceOf(const Topology& t, const std::string& router) {
  for (const auto& d : t.Devices) {
    if (d.RouterID == router) return &d;
  }
  return nullptr;
}

// Keeps the order of t.Interfaces. The pointers depend on t in the same way as in DeviceOf.
std::vector<const Interface*> InterfacesOf(const Topology& t, const std::string& router) {
  std::vector<const Interface*> out;
  for (const auto& i : t.Interfaces) {
    if (i.RouterID == router) out.push_back(&i);
  }
  return out;
}

// The area text is a label that comes back as given, even when there is nothing to extract.
TEST(ExtractTopologyV3, EmptyDatabaseGivesAnEmptyTopology) {
  Area area;
  Topology t = area.Extract("0.0.0.7");
  EXPECT_EQ(t.AreaID, "0.0.0.7");
  EXPECT_TRUE(t.Devices.empty());
  EXPECT_TRUE(t.Links.empty());
  EXPECT_TRUE(t.StubNetworks.empty());
  EXPECT_TRUE(t.Interfaces.empty());
  EXPECT_TRUE(area.ABRs().empty());
}

TEST(ExtractTopologyV3, LSAsAtMaxAgeAreLeftOut) {
  // MaxAge is 3600 seconds, and the top bit of the age is the DoNotAge flag, which must be masked
  // off before comparing: 0x8E0F is the flag plus 3599 and is read, 0x8E10 is the flag plus 3600
  // and is not.
  struct Case {
    uint16_t age;
    bool read;
  } cases[] = {{0, true}, {3599, true}, {3600, false}, {0x8E0F, true}, {0x8E10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    Area area;
    area.Add(RouterLSA("1.1.1.1", v3::kRouterFlagB, {P2P(1, 1, "2.2.2.2", 1)}, c.age));
    area.Add(RouterLSA("2.2.2.2", 0, {P2P(1, 1, "1.1.1.1", 1)}, c.age));
    area.Add(RouterPrefixes("1.1.1.1", {{"2001:db8::1/128"}}, 0, c.age));
    Topology t = area.Extract();
    EXPECT_EQ(t.Devices.size(), c.read ? 2u : 0u);
    EXPECT_EQ(t.Links.size(), c.read ? 1u : 0u);
    EXPECT_EQ(t.StubNetworks.size(), c.read ? 1u : 0u);
    // The border-router list reads MaxAge copies, and their host prefixes, too.
    EXPECT_EQ(area.ABRs(), (std::vector<ABRInfo>{{"1.1.1.1", "2001:db8::1", {}}}));
  }
}

TEST(ExtractTopologyV3, PointToPointInterfaceIDs) {
  struct Case {
    const char* name;
    std::vector<v3::RouterLink> r1, r2;
    std::vector<Link> links;
  } cases[] = {
      {"both list the other's interface",
       {P2P(5, 7, "10.0.0.2", 10)},
       {P2P(7, 5, "10.0.0.1", 20)},
       {{"10.0.0.1", "10.0.0.2", 10, 20, "point-to-point", "up", "ifid:5-7"}}},
      {"one side borrows the interface ID it does not know",
       {P2P(5, 7, "10.0.0.2", 10)},
       {P2P(7, 0, "10.0.0.1", 20)},
       {{"10.0.0.1", "10.0.0.2", 10, 20, "point-to-point", "up", "ifid:5-7"}}},
      {"nothing to borrow when the other side uses two interfaces",
       {P2P(5, 7, "10.0.0.2", 10), P2P(6, 8, "10.0.0.2", 11)},
       {P2P(7, 0, "10.0.0.1", 20)},
       {{"10.0.0.1", "10.0.0.2", 0, 20, "point-to-point", "down", "ifid:0-7"},
        {"10.0.0.1", "10.0.0.2", 10, 0, "point-to-point", "down", "ifid:5-7"},
        {"10.0.0.1", "10.0.0.2", 11, 0, "point-to-point", "down", "ifid:6-8"}}},
      {"advertised by one side only", {P2P(5, 7, "10.0.0.2", 10)}, {}, {{"10.0.0.1", "10.0.0.2", 10, 0,
                                                                          "point-to-point", "down", "ifid:5-7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    area.Add(RouterLSA("10.0.0.1", 0, c.r1));
    area.Add(RouterLSA("10.0.0.2", 0, c.r2));
    Topology t = area.Extract();
    std::vector<Link> got = t.Links;
    // The links of a case join the same two routers, so the segment key is what tells them apart.
    // Sorting on it keeps the comparison independent of the order in which they were extracted.
    std::sort(got.begin(), got.end(), [](const Link& x, const Link& y) { return x.SegmentKey < y.SegmentKey; });
    EXPECT_EQ(got, c.links);
    bool all_down = std::all_of(got.begin(), got.end(), [](const Link& l) { return l.State == "down"; });
    // Both routers count the links of either side; only down links isolate.
    EXPECT_EQ(DeviceOf(t, "10.0.0.1")->Isolated, all_down);
    EXPECT_EQ(DeviceOf(t, "10.0.0.2")->Isolated, all_down);
  }
}

TEST(ExtractTopologyV3, LinkTowardARouterWithoutRouterLSAIsDroppedButCounted) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {P2P(1, 1, "2.2.2.2", 1), P2P(2, 1, "9.9.9.9", 1)}));
  area.Add(RouterLSA("2.2.2.2", 0, {P2P(1, 1, "1.1.1.1", 1)}));
  Topology t = area.Extract();
  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_EQ(t.Links[0].RouterB, "2.2.2.2");
  EXPECT_FALSE(DeviceOf(t, "1.1.1.1")->Isolated) << "one up link and one down";
  EXPECT_EQ(InterfacesOf(t, "1.1.1.1").size(), 2u) << "the dropped link still gives an interface";
}

TEST(ExtractTopologyV3, TransitNetwork) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {Transit(4, 9, "3.3.3.3", 1)}));
  area.Add(RouterLSA("2.2.2.2", 0, {Transit(5, 9, "3.3.3.3", 2)}));
  area.Add(RouterLSA("3.3.3.3", 0, {Transit(9, 9, "3.3.3.3", 3)}));
  area.Add(RouterLSA("4.4.4.4", 0, {}));  // on the network's list, without the transit link
  area.Add(NetworkLSA("3.3.3.3", 9, {"3.3.3.3", "1.1.1.1", "2.2.2.2", "4.4.4.4"}));
  // The /120 carries the LA bit, which is honored at /128 only, and the /64 is preferred to the
  // /56 listed before it.
  area.Add(IntraPrefixLSA("3.3.3.3", 9, v3::kNetworkLSA, 9,
                          {{"2001:db8:5::/120", v3::kPrefixLA}, {"2001:db8:5::/56"}, {"2001:db8:5::/64"}}));
  Topology t = area.Extract();

  const std::string key = "3.3.3.3:9";
  std::vector<Link> want = {
      {"1.1.1.1", "2.2.2.2", 1, 2, "transit", "up", key},   {"1.1.1.1", "3.3.3.3", 1, 3, "transit", "up", key},
      {"1.1.1.1", "4.4.4.4", 1, 0, "transit", "down", key}, {"2.2.2.2", "3.3.3.3", 2, 3, "transit", "up", key},
      {"2.2.2.2", "4.4.4.4", 2, 0, "transit", "down", key}, {"3.3.3.3", "4.4.4.4", 3, 0, "transit", "down", key}};
  EXPECT_EQ(t.Links, want);
  EXPECT_TRUE(DeviceOf(t, "4.4.4.4")->Isolated);

  // Interfaces come from router links, not from the network's list, hence three and not four. No
  // Link-LSA is installed, so the address of the first one stays empty.
  ASSERT_EQ(t.Interfaces.size(), 3u);
  EXPECT_EQ(t.Interfaces[0], (Interface{.RouterID = "1.1.1.1", .Mask = "ffff:ffff:ffff:ffff::", .PeerID = "3.3.3.3",
                                        .Cost = 1, .LinkType = "transit", .IfIndex = 4,
                                        .SegmentNetwork = "2001:db8:5::/64"}));
  EXPECT_TRUE(t.StubNetworks.empty()) << "a network's prefixes are no stub networks";
}

TEST(ExtractTopologyV3, TransitNetworkWithoutNetworkLSAOrBeyondTheLimit) {
  // Full meshes grow quadratically: 512 routers give 512 * 511 / 2 = 130816 links, and from 513 on
  // the network yields none. The interfaces are unaffected, one for each router in all three
  // cases.
  struct Case {
    int routers;
    bool network_lsa;
    size_t links;
  } cases[] = {{3, false, 0}, {512, true, 130816}, {513, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routers);
    Area area;
    std::vector<std::string> ids;
    for (int i = 0; i < c.routers; ++i) ids.push_back(fmt::format("10.0.{}.{}", i / 250, i % 250 + 1));
    std::vector<const char*> attached;
    // The pointers are taken after ids is complete. Taking them while it grows would leave them
    // dangling whenever the vector moves its strings.
    for (const auto& id : ids) {
      attached.push_back(id.c_str());
      area.Add(RouterLSA(id.c_str(), 0, {Transit(1, 1, "10.0.0.1", 1)}));
    }
    if (c.network_lsa) area.Add(NetworkLSA("10.0.0.1", 1, attached));
    Topology t = area.Extract();
    EXPECT_EQ(t.Links.size(), c.links);
    EXPECT_EQ(t.Interfaces.size(), static_cast<size_t>(c.routers));
  }
}

// Both ends use interface 1 and name each other, and they become one link with a cost from each
// side. A virtual link has an empty segment key and gives no interface.
TEST(ExtractTopologyV3, VirtualLinkEndsMerge) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", v3::kRouterFlagB | v3::kRouterFlagV, {Virtual(1, "2.2.2.2", 10)}));
  area.Add(RouterLSA("2.2.2.2", v3::kRouterFlagB | v3::kRouterFlagV, {Virtual(1, "1.1.1.1", 20)}));
  Topology t = area.Extract();
  EXPECT_EQ(t.Links, (std::vector<Link>{{"1.1.1.1", "2.2.2.2", 10, 20, "virtual-link", "up", ""}}));
  EXPECT_TRUE(t.Interfaces.empty());
  // Each end counted once before the merge: two up links, nobody isolated.
  EXPECT_FALSE(DeviceOf(t, "1.1.1.1")->Isolated);
}

TEST(ExtractTopologyV3, DeviceFlagsAndSeveralRouterLSAs) {
  Area area;
  // 1.1.1.1 originates two Router-LSAs: the R bit in one of them is enough, and the
  // transit links of both count as its claims. Its device comes from the second.
  area.Add(RouterLSA("1.1.1.1", v3::kRouterFlagB, {Transit(4, 9, "3.3.3.3", 1)}, 1, v3::kOptionV6, 0));
  area.Add(RouterLSA("1.1.1.1", v3::kRouterFlagB | v3::kRouterFlagE,
                     {Transit(5, 8, "3.3.3.3", 1), P2P(6, 1, "5.5.5.5", 1), P2P(7, 2, "5.5.5.5", 1)}, 1,
                     kDefaultOptions, 1));
  area.Add(RouterLSA("3.3.3.3", v3::kRouterFlagE, {Transit(9, 9, "3.3.3.3", 2), Transit(8, 8, "3.3.3.3", 2)}, 1,
                     v3::kOptionV6));
  area.Add(RouterLSA("5.5.5.5", 0, {}));
  area.Add(NetworkLSA("3.3.3.3", 8, {"3.3.3.3", "1.1.1.1"}));
  area.Add(NetworkLSA("3.3.3.3", 9, {"3.3.3.3", "1.1.1.1"}));
  Topology t = area.Extract();

  const Device* r1 = DeviceOf(t, "1.1.1.1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Flags, "ABR+ASBR");
  EXPECT_TRUE(r1->IsABR && r1->IsOSPFABR && r1->IsASBR);
  // The second LSA has one transit and two point-to-point links. Were the first LSA's transit link
  // counted too, this would be 4.
  EXPECT_EQ(r1->Links, 3);
  EXPECT_FALSE(r1->NoTransit);
  const Device* r3 = DeviceOf(t, "3.3.3.3");
  EXPECT_EQ(r3->Flags, "ASBR");
  EXPECT_TRUE(r3->NoTransit) << "no Router-LSA of 3.3.3.3 has the R bit";
  EXPECT_EQ(DeviceOf(t, "5.5.5.5")->Flags, "");

  std::vector<std::string> transit_states;
  for (const auto& l : t.Links) {
    if (l.Type == "transit") transit_states.push_back(l.SegmentKey + " " + l.State);
  }
  std::sort(transit_states.begin(), transit_states.end());
  EXPECT_EQ(transit_states, (std::vector<std::string>{"3.3.3.3:8 up", "3.3.3.3:9 up"}));
}

TEST(ExtractTopologyV3, SortsCompareText) {
  Area area;
  area.Add(RouterLSA("9.0.0.1", 0, {P2P(1, 2, "10.0.0.2", 1)}));
  area.Add(RouterLSA("10.0.0.2", 0, {P2P(2, 1, "9.0.0.1", 1)}));
  area.Add(RouterLSA("8.0.0.1", 0, {P2P(3, 4, "9.0.0.1", 1)}));
  Topology t = area.Extract();
  ASSERT_EQ(t.Devices.size(), 3u);
  EXPECT_EQ(t.Devices[0].RouterID, "10.0.0.2");
  ASSERT_EQ(t.Links.size(), 2u);
  // RouterA is the numerically smaller ID; the list sorts by text.
  EXPECT_EQ(t.Links[0].RouterA, "8.0.0.1");
  EXPECT_EQ(t.Links[1].RouterA, "9.0.0.1");
  EXPECT_EQ(t.Links[1].RouterB, "10.0.0.2");
  EXPECT_EQ(t.Links[1].SegmentKey, "ifid:1-2");
  EXPECT_EQ(t.Interfaces[0].RouterID, "10.0.0.2");
}

TEST(ExtractTopologyV3, StubNetworksAndSegmentNetworks) {
  struct Case {
    const char* name;
    std::vector<Prefix> both;  // advertised by both ends of a point-to-point link
    std::string segment, mask;
    // Counted over both routers: one prefix advertised by the two ends gives 2, and two prefixes
    // give 4. In the last case the /64 with LA is dropped, which leaves the /128 of each router.
    size_t stubs;
  } cases[] = {
      {"the shared /64", {{"2001:db8:0:12::/64"}}, "2001:db8:0:12::/64", "ffff:ffff:ffff:ffff::", 2},
      {"the /127 wins",
       {{"2001:db8:0:12::/64"}, {"2001:db8:0:12::/127"}},
       "2001:db8:0:12::/127",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
       4},
      {"a /48 is listed but gives no mask", {{"2001:db8:1::/48"}}, "", "", 2},
      {"NU gives nothing", {{"2001:db8:0:12::/64", v3::kPrefixNU}}, "", "", 0},
      {"LA only at /128", {{"2001:db8:0:12::/64", v3::kPrefixLA}, {"2001:db8::12/128", v3::kPrefixLA}},
       "2001:db8::12/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    area.Add(RouterLSA("1.1.1.1", 0, {P2P(1, 2, "2.2.2.2", 10)}));
    area.Add(RouterLSA("2.2.2.2", 0, {P2P(2, 1, "1.1.1.1", 10)}));
    area.Add(RouterPrefixes("1.1.1.1", c.both));
    area.Add(RouterPrefixes("2.2.2.2", c.both));
    Topology t = area.Extract();
    EXPECT_EQ(t.StubNetworks.size(), c.stubs);
    ASSERT_EQ(t.Interfaces.size(), 2u);
    for (const auto& i : t.Interfaces) {
      EXPECT_EQ(i.SegmentNetwork, c.segment);
      EXPECT_EQ(i.Mask, c.mask);
      EXPECT_EQ(i.LinkType, "point-to-point");
    }
  }
}

TEST(ExtractTopologyV3, StubNetworkFields) {
  Area area;
  area.Add(RouterPrefixes("2.2.2.2", {{"2001:db8:a::/64", 0, 5}, {"2001:db8:a::/64", 0, 6}}));
  // An IPv4 address-family instance carries IPv4 prefixes in the same encoding.
  area.Add(RouterPrefixes("1.1.1.1", {{"a01::/16", 0, 1}}));
  Topology t = area.Extract();
  EXPECT_TRUE(t.Devices.empty());
  EXPECT_EQ(t.StubNetworks, (std::vector<StubNetwork>{{"2001:db8:a::/64", "2.2.2.2", 5},
                                                       {"2001:db8:a::/64", "2.2.2.2", 6},
                                                       {"a01::/16", "1.1.1.1", 1}}))
      << "listed without a device, repeats kept";
}

TEST(ExtractTopologyV3, LinkLocalAddresses) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {P2P(3, 4, "2.2.2.2", 1), P2P(5, 6, "2.2.2.2", 1)}));
  // Found through router and interface ID, so it applies to interface 3 and leaves interface 5
  // without an address.
  area.Add(LinkLSA("1.1.1.1", 3, "fe80::1:0:0:3"));
  Topology t = area.Extract();
  ASSERT_EQ(t.Interfaces.size(), 2u);
  // The interface without a Link-LSA sorts first (empty address).
  EXPECT_EQ(t.Interfaces[0].IPAddress, "");
  EXPECT_EQ(t.Interfaces[0].IfIndex, 5);
  EXPECT_EQ(t.Interfaces[1].IPAddress, "fe80::1:0:0:3");
  EXPECT_EQ(t.Interfaces[1].IfIndex, 3);
  EXPECT_EQ(t.Interfaces[1].PeerID, "2.2.2.2");
}

// 0xFFFFFF is the metric OSPF uses for unreachable. Prefix, border-router and external entries
// that carry it are dropped, while 0xFFFFFE is still an ordinary metric.
TEST(ExtractTopologyV3, InterAreaAndExternalRoutes) {
  Area area;
  area.Add(InterAreaPrefixLSA("1.1.1.1", 1, {"2001:db8:9::/48"}, 0xFFFFFF));
  area.Add(InterAreaPrefixLSA("1.1.1.1", 2, {"2001:db8:8::/48"}, 0xFFFFFE));
  area.Add(InterAreaRouterLSA("1.1.1.1", "7.7.7.7", 30));
  area.Add(InterAreaRouterLSA("1.1.1.1", "8.8.8.8", 0xFFFFFF));
  area.Add(ExternalLSA(v3::kASExternalLSA, "7.7.7.7", 1, {"2001:db8:99::/64"}, 20, true, "::", std::nullopt));
  area.Add(ExternalLSA(v3::kASExternalLSA, "7.7.7.7", 2, {"2001:db8:98::/64"}, 5, false, "2001:db8::7", 99));
  area.Add(ExternalLSA(v3::kASExternalLSA, "7.7.7.7", 3, {"2001:db8:97::/64"}, 0xFFFFFF, false, std::nullopt,
                       std::nullopt));
  area.Add(ExternalLSA(v3::kASExternalLSA, "7.7.7.7", 4, {"::/0"}, 1, true, "::ffff:10.0.0.9", std::nullopt));
  area.Add(ExternalLSA(v3::kASExternalLSA, "7.7.7.7", 5, {"::/0"}, 1, true, "::ffff:0.0.0.0", std::nullopt));
  area.Add(ExternalLSA(v3::kNSSALSA, "7.7.7.7", 1, {"2001:db8:99::/64"}, 20, true, std::nullopt, std::nullopt));
  Topology t = area.Extract();

  EXPECT_EQ(t.InterAreaRoutes, (std::vector<InterAreaRoute>{{"2001:db8:8::/48", "1.1.1.1", 0xFFFFFE}}));
  EXPECT_EQ(t.ASBREntries, (std::vector<ASBREntry>{{"7.7.7.7", "1.1.1.1", 30}}));
  // Ordered by prefix text, in which '2' precedes ':' and the default routes come last. The third
  // field is the metric type, 2 with the E bit and 1 without, and the last tells an NSSA route
  // from an AS-external one.
  std::vector<ExternalRoute> want = {
      {"2001:db8:98::/64", "7.7.7.7", 1, 5, "2001:db8::7", 99, false},
      {"2001:db8:99::/64", "7.7.7.7", 2, 20, "", 0, false},
      {"2001:db8:99::/64", "7.7.7.7", 2, 20, "", 0, true},
      {"::/0", "7.7.7.7", 2, 1, "::ffff:10.0.0.9", 0, false},
      {"::/0", "7.7.7.7", 2, 1, "", 0, false},
  };
  EXPECT_EQ(t.ExternalRoutes, want);
}

TEST(ExtractTopologyV3, MalformedLSAsAreSkipped) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", 0, {P2P(1, 1, "2.2.2.2", 1)}));
  area.Add(RouterLSA("2.2.2.2", 0, {P2P(1, 1, "1.1.1.1", 1)}));
  // A Router-LSA without room for its flags and options.
  area.Add(BuildLSA(v3::kRouterLSA, 0, RID("3.3.3.3"), {0, 0}));
  // A Network-LSA as short.
  area.Add(BuildLSA(v3::kNetworkLSA, 1, RID("1.1.1.1"), {0}));
  // An Inter-Area-Prefix-LSA whose prefix runs past its end.
  area.Add(BuildLSA(v3::kInterAreaPrefixLSA, 1, RID("1.1.1.1"), {0, 0, 0, 1, 64, 0, 0, 0, 0x20, 0x01}));
  // An Intra-Area-Prefix-LSA that breaks off in its second prefix keeps the first.
  {
    std::vector<uint8_t> lsa = RouterPrefixes("1.1.1.1", {{"2001:db8:1::/64"}, {"2001:db8:2::/64"}});
    // Dropping 4 bytes leaves half of the second prefix's 8 address bytes, while the count at the
    // start of the body still says 2. The LSA is then built anew, so its length and checksum fit
    // the shortened body and only the prefix decoder notices the break.
    std::vector<uint8_t> body(lsa.begin() + v3::kLSAHeaderLength, lsa.end() - 4);
    area.Add(BuildLSA(v3::kIntraAreaPrefixLSA, 0, RID("1.1.1.1"), body));
  }
  Topology t = area.Extract();
  ASSERT_EQ(t.Devices.size(), 2u);
  EXPECT_EQ(t.Links.size(), 1u);
  EXPECT_TRUE(t.InterAreaRoutes.empty());
  EXPECT_EQ(t.StubNetworks, (std::vector<StubNetwork>{{"2001:db8:1::/64", "1.1.1.1", 0}}));
}

// A /128 advertised by just one router becomes its management address, with source "loopback".
// Failing that, the router ID serves. As text "2001:db8::10" is smaller than "2001:db8::9",
// because '1' sorts before '9'.
TEST(ExtractTopologyV3, ManagementAddresses) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> lsas;
    const char* ip;
    const char* source;
  } cases[] = {
      {"the smaller of two unique host prefixes",
       {RouterPrefixes("1.1.1.1", {{"2001:db8::2/128"}, {"2001:db8::1/128"}})},
       "2001:db8::1",
       "loopback"},
      {"addresses compare as text",
       {RouterPrefixes("1.1.1.1", {{"2001:db8::9/128"}, {"2001:db8::10/128"}})},
       "2001:db8::10",
       "loopback"},
      {"an anycast address is nobody's",
       {RouterPrefixes("1.1.1.1", {{"2001:db8::a/128"}}), RouterPrefixes("2.2.2.2", {{"2001:db8::a/128"}})},
       "1.1.1.1",
       "router_id"},
      {"the same address in two LSAs of one router counts once",
       {RouterPrefixes("1.1.1.1", {{"2001:db8::a/128"}}, 0), RouterPrefixes("1.1.1.1", {{"2001:db8::a/128"}}, 1)},
       "2001:db8::a",
       "loopback"},
      {"NU is ignored, LA is used",
       {RouterPrefixes("1.1.1.1", {{"2001:db8::1/128", v3::kPrefixNU}, {"2001:db8::2/128", v3::kPrefixLA}})},
       "2001:db8::2",
       "loopback"},
      {"a /127 is no host prefix", {RouterPrefixes("1.1.1.1", {{"2001:db8::/127"}})}, "1.1.1.1", "router_id"},
      {"a host prefix of a network LSA counts for the network's router",
       {IntraPrefixLSA("1.1.1.1", 5, v3::kNetworkLSA, 5, {{"2001:db8::5/128"}})},
       "2001:db8::5",
       "loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area;
    // Both routers exist in each case, so the anycast row has a real second holder of the address,
    // and the border-router list has a router to leave out.
    area.Add(RouterLSA("1.1.1.1", v3::kRouterFlagB, {}));
    area.Add(RouterLSA("2.2.2.2", v3::kRouterFlagE, {}));
    for (const auto& lsa : c.lsas) area.Add(lsa);
    Topology t = area.Extract();
    const Device* d = DeviceOf(t, "1.1.1.1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ManagementIP, c.ip);
    EXPECT_EQ(d->ManagementIPSource, c.source);
    // The border-router list makes the same choice; 2.2.2.2 (E bit only) is not in it.
    EXPECT_EQ(area.ABRs(), (std::vector<ABRInfo>{{"1.1.1.1", c.ip, {}}}));
  }
}

TEST(ExtractABRsV3, OneEntryPerBorderRouterLSA) {
  Area area;
  area.Add(RouterLSA("1.1.1.1", v3::kRouterFlagB | v3::kRouterFlagE, {}, 1, kDefaultOptions, 0));
  area.Add(RouterLSA("1.1.1.1", v3::kRouterFlagB, {}, 1, kDefaultOptions, 1));
  area.Add(RouterLSA("2.2.2.2", v3::kRouterFlagE, {}));
  area.Add(RouterLSA("3.3.3.3", v3::kRouterFlagB, {}, 3600));
  area.Add(BuildLSA(v3::kRouterLSA, 0, RID("4.4.4.4"), {v3::kRouterFlagB}));  // does not decode
  EXPECT_EQ(area.ABRs(), (std::vector<ABRInfo>{{"1.1.1.1", "1.1.1.1", {}},
                                                {"1.1.1.1", "1.1.1.1", {}},
                                                {"3.3.3.3", "3.3.3.3", {}}}));
}

TEST(OSPFExtractText, IPv6Text) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"2001:db8:0:0:1::", "2001:db8:0:0:1::"},
  };
  for (const auto& c : cases) EXPECT_EQ(ospf_extract::IPv6Text(V6(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace lantix::topology
