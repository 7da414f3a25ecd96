/*
 * Exercises index decoding, the RIB walk and the route attachment without a network. For the walk,
 * Index composes numeric table indices, Row stores the four columns under them in MemoryMib, and
 * BulkWalk plays them back in order. The attachment cases skip the walk: they fill the routes map
 * by hand, bind the neighbours and then attach one route. Error messages are compared as whole
 * strings, so rewording one in the walk or the index parser breaks these tests.
 */
#include "internal/snmp/eigrp_ipv6rib.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace lantix::snmp {
namespace {

namespace ber = client::ber;

// An agent's MIB in memory, walked by subtree in numeric OID order.
class MemoryMib final : public client::SNMPClient {
 public:
  // The map key is the parsed OID, so setting the same OID again replaces the earlier binding; the
  // failure cases use this to spoil a row that was good. ASSERT_TRUE leaves only this method, so
  // after an OID that does not parse the test runs on without the row.
  void Set(const std::string& oid, uint8_t type, client::Value v) {
    auto parsed = client::ParseOID(oid);
    ASSERT_TRUE(parsed) << oid;
    rows_[*parsed] = client::Varbind{oid, type, std::move(v)};
  }
  void Erase(const std::string& oid) { rows_.erase(*client::ParseOID(oid)); }
  Result<client::Packet> Get(const Context&, const std::vector<std::string>&) override { return client::Packet{}; }
  Status BulkWalk(const Context&, const std::string& root, const client::WalkFunc& fn) override {
    auto r = client::ParseOID(root);
    if (!r) return Fail(r.error());
    // Vectors compare component by component, which keeps a subtree contiguous: lower_bound finds
    // its first entry and the first key that does not begin with the root ends it. Numeric keys
    // also put component 10 after 9, where text keys would put it before.
    for (auto it = rows_.lower_bound(*r); it != rows_.end(); ++it) {
      if (it->first.size() < r->size() || !std::equal(r->begin(), r->end(), it->first.begin())) break;
      // A failing callback ends the walk at once and its status is handed back, which is how the
      // refusals raised inside walkEigrpIPv6RIB come to stop it.
      if (auto st = fn(it->second); !st) return st;
    }
    return Ok();
  }

 private:
  std::map<std::vector<uint32_t>, client::Varbind> rows_;
};

// Writes the address as sixteen decimal index components: fe80::1 becomes 254.128, then thirteen
// zeros, then 1.
std::string Octets(const std::string& addr) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, addr.c_str(), b), 1) << addr;
  std::string out;
  for (int i = 0; i < 16; ++i) out += (i ? "." : "") + std::to_string(b[i]);
  return out;
}

// The RIB table index of dest/len through `hop` ("" for none), policy OID 0.0.
std::string Index(const std::string& dest, int len, const std::string& hop) {
  // The components are address type 2, length 16, the sixteen octets, the prefix length, and the
  // policy as its own length 2 followed by 0.0. The next hop repeats the type, length and octets
  // pattern, which makes 40 components in all; without a next hop its type and length are both 0
  // and no octets follow.
  std::string s = "2.16." + Octets(dest) + "." + std::to_string(len) + ".2.0.0";
  s += hop.empty() ? ".0.0" : ".2.16." + Octets(hop);
  return s;
}

const std::string kEntry(kInetCidrRouteEntry);

// One RIB row: ifIndex, route type, protocol, status.
void Row(MemoryMib& m, const std::string& index, int64_t ifx, int64_t type = 4, int64_t proto = 16, int64_t status = 1) {
  // These are the four columns the walk reads. The default type, protocol and status make the row
  // an active EIGRP member, so a test names only the value it wants to differ.
  m.Set(kEntry + ".7." + index, ber::kInteger, ifx);
  m.Set(kEntry + ".8." + index, ber::kInteger, type);
  m.Set(kEntry + ".9." + index, ber::kInteger, proto);
  m.Set(kEntry + ".17." + index, ber::kInteger, status);
}

// Equality of vias covers the valid flag, the address and the interface, so the flag has to be set
// here for the result to match a walked or bound via.
eigrpIPv6Via Via(const std::string& addr, int64_t ifx) {
  eigrpIPv6Via v{.valid = true, .address = {}, .ifIndex = ifx};
  EXPECT_EQ(inet_pton(AF_INET6, addr.c_str(), v.address.data()), 1);
  return v;
}

TEST(EigrpIPv6RIBIndexTest, Decoding) {
  // The refused indices share one message, so the table holds no text for them. The 15-octet case
  // cuts "254." off the next hop while its length component still says 16. In the too-long case a
  // 53-character index grows by 1400 to 1453, above the limit of 1408.
  struct Case {
    std::string index;
    bool ok;
    std::string prefix, hop;
  } cases[] = {
      {Index("2001:db8:1::", 48, "fe80::1"), true, "2001:db8:1::/48", "fe80::1"},
      {Index("2001:db8:1::", 48, ""), true, "2001:db8:1::/48", ""},
      {Index("::", 0, "fe80::1"), true, "::/0", "fe80::1"},
      {Index("2001:db8::1", 128, "fe80::1"), true, "2001:db8::1/128", "fe80::1"},
      {Index("2001:db8::1", 64, "fe80::1"), false, "", ""},  // host bits beyond the length
      {Index("2001:db8::", 129, "fe80::1"), false, "", ""},
      {"1.4.10.0.0.0.8.2.0.0.0.0", false, "", ""},  // an IPv4 destination
      {"2.16." + Octets("2001:db8::") + ".32.1.0.0.0", false, "", ""},  // policy shorter than 2
      {Index("2001:db8::", 32, "") + ".1", false, "", ""},  // trailing component
      {"2.16." + Octets("2001:db8::") + ".32.2.0.0.2.16." + Octets("fe80::1").substr(4), false, "", ""},  // 15 octets
      {"2.16." + Octets("2001:db8::") + ".32.2.0.0.1.4.10.0.0.1", false, "", ""},  // IPv4 next hop
      {"2.16." + Octets("2001:db8::") + ".32.2.0.0.2.16.256.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1", false, "", ""},
      {"2.16.x", false, "", ""},
      {"", false, "", ""},
      {Index("2001:db8::", 32, "") + std::string(1400, '0'), false, "", ""},  // too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto got = parseIPv6RIBIndex(c.index);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "invalid or unsupported IPv6 RIB index");
      continue;
    }
    EXPECT_EQ(got->prefix, c.prefix);
    // An index without a next hop is still accepted; it only leaves the via invalid, and refusing
    // it is left to the walk, for member rows alone.
    EXPECT_EQ(got->nextHop.valid, !c.hop.empty());
    if (!c.hop.empty()) {
      EXPECT_EQ(got->nextHop.Text(), c.hop);
    }
  }
}

// The prefix text is the system's canonical form for every kind of address.
TEST(EigrpIPv6RIBIndexTest, PrefixTextIsCanonical) {
  // The list mixes single zero groups, several zero runs, runs of equal length and embedded IPv4
  // forms, the places where a hand-written formatter and inet_ntop are likeliest to differ.
  const char* addrs[] = {"::", "::1", "2001:db8::", "2001:db8:0:0:1::", "2001:0:0:1::1", "1:0:0:2:0:0:0:3",
                         "fe80::1:2:3:4", "1:2:3:4:5:6:7:8", "0:0:1::", "::ffff:198.51.100.7", "::198.51.100.7",
                         "1::", "1:0:2:0:3:0:4:0", "ff02::a"};
  for (const char* a : addrs) {
    uint8_t b[16];
    ASSERT_EQ(inet_pton(AF_INET6, a, b), 1) << a;
    char want[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, want, sizeof want);
    // The same address serves as destination and next hop, so both text paths are checked. Length
    // 128 leaves no host bits, which would otherwise get most of these addresses refused.
    auto got = parseIPv6RIBIndex(Index(a, 128, a));
    ASSERT_TRUE(got) << a;
    EXPECT_EQ(got->prefix, std::string(want) + "/128");
    EXPECT_EQ(got->nextHop.Text(), want);
  }
}

TEST(EigrpIPv6RIBWalkTest, MembersSortedAndDeduplicated) {
  MemoryMib m;
  Row(m, Index("2001:db8:1::", 48, "fe80::2"), 4);
  Row(m, Index("2001:db8:1::", 48, "fe80::1"), 3);
  Row(m, Index("2001:db8:2::", 48, "fe80::1"), 3, 4, 2);  // static: not a member
  // A member without a next hop would fail the whole walk, so success here also shows that the
  // next-hop check passes over other protocols.
  Row(m, Index("2001:db8:3::", 48, ""), 5, 3, 2);         // local, no next hop: not a member
  Row(m, Index("2001:db8:4::", 48, "fe80::1"), 3, 4, 16, 2);  // not active
  auto got = walkEigrpIPv6RIB(Context::Background(), m);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // Order matters in this comparison: the address decides first, so fe80::1 on interface 3
  // precedes fe80::2 on interface 4.
  EXPECT_EQ(got->at("2001:db8:1::/48"), (std::vector<eigrpIPv6Via>{Via("fe80::1", 3), Via("fe80::2", 4)}));
}

TEST(EigrpIPv6RIBWalkTest, FailuresDiscardTheWalk) {
  // Each edit is applied on top of one valid row, so the expected error comes from the edit. The
  // row absent from column 7 fails when column 8 brings a key that has no row, while the one
  // erased from column 9 leaves that column without bindings. The gauge holds an acceptable 3 and
  // is refused for its type before its value is looked at.
  struct Case {
    const char* name;
    std::function<void(MemoryMib&)> edit;
    std::string error;
  } cases[] = {
      {"route type 6", [](MemoryMib& m) { Row(m, Index("2001:db8:9::", 48, "fe80::9"), 3, 6); }, "invalid IPv6 RIB enums"},
      {"protocol 0", [](MemoryMib& m) { Row(m, Index("2001:db8:9::", 48, "fe80::9"), 3, 4, 0); }, "invalid IPv6 RIB enums"},
      {"member on ifIndex 0", [](MemoryMib& m) { Row(m, Index("2001:db8:9::", 48, "fe80::9"), 0); },
       "IPv6 EIGRP RIB member has no usable next hop/interface"},
      {"member without next hop", [](MemoryMib& m) { Row(m, Index("2001:db8:9::", 48, ""), 3); },
       "IPv6 EIGRP RIB member has no usable next hop/interface"},
      {"multicast next hop", [](MemoryMib& m) { Row(m, Index("2001:db8:9::", 48, "ff02::a"), 3); },
       "IPv6 EIGRP RIB member has no usable next hop/interface"},
      {"row missing from column 7",
       [](MemoryMib& m) { m.Set(kEntry + ".8." + Index("2001:db8:9::", 48, "fe80::9"), ber::kInteger, int64_t{4}); },
       "invalid IPv6 RIB column 8 value or identity"},
      {"row missing from column 9",
       [](MemoryMib& m) { m.Erase(kEntry + ".9." + Index("2001:db8:1::", 48, "fe80::1")); },
       "empty or incomplete IPv6 RIB column 9"},
      {"gauge instead of integer",
       [](MemoryMib& m) { m.Set(kEntry + ".7." + Index("2001:db8:1::", 48, "fe80::1"), ber::kGauge32, uint64_t{3}); },
       "invalid IPv6 RIB column 7 response"},
      {"negative value",
       [](MemoryMib& m) { m.Set(kEntry + ".17." + Index("2001:db8:1::", 48, "fe80::1"), ber::kInteger, int64_t{-1}); },
       "invalid IPv6 RIB column 17 value or identity"},
      {"a bad member index",
       [](MemoryMib& m) {
         // 2001:db8::1 has a bit set beyond length 64. The index is parsed only because the
         // default values make this row a member.
         Row(m, "2.16." + Octets("2001:db8::1") + ".64.2.0.0.2.16." + Octets("fe80::1"), 3);
       },
       "invalid or unsupported IPv6 RIB index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMib m;
    Row(m, Index("2001:db8:1::", 48, "fe80::1"), 3);
    c.edit(m);
    auto got = walkEigrpIPv6RIB(Context::Background(), m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  MemoryMib empty;  // a router without IPv6 routes
  auto got = walkEigrpIPv6RIB(Context::Background(), empty);
  // No rows at all is an error and not an empty map: the walk of column 7 succeeds but delivers no
  // binding.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "empty or incomplete IPv6 RIB column 7");
}

TEST(EigrpIPv6RIBWalkTest, TheTwentyThousandAndFirstIndexIsRefused) {
  MemoryMib m;
  // The bound is inclusive, so 20001 distinct prefixes are stored, the last being
  // 2001:db8:4e:20::/64, since 20000 is 78 * 256 + 32. Column 7 alone is enough because the limit
  // is hit before column 8 is walked.
  for (int i = 0; i <= 20000; ++i)
    m.Set(kEntry + ".7." + Index(fmt::format("2001:db8:{:x}:{:x}::", i / 256, i % 256), 64, "fe80::1"), ber::kInteger,
          int64_t{3});
  auto got = walkEigrpIPv6RIB(Context::Background(), m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "duplicate or capped IPv6 RIB column 7");
}

// VPN 0, AS 100 and address type 2 agree with the record used below, so by default the row passes
// the filter in bindEigrpIPv6RIB; another AS makes it drop out.
eigrpPeerRow Peer(const std::string& addr, int64_t ifx, uint64_t as = 100) {
  eigrpPeerRow p;
  p.vpnID = 0;
  p.asNumber = as;
  p.addrType = 2;
  p.peerAddr = addr;
  p.ifIndex = ifx;
  p.hasAddr = true;
  return p;
}

// The prefix is fixed and equals the key under which the cases store their installed vias.
store::EigrpRoute Route(const std::string& hop, const std::string& vrf = "default", const std::string& origin = "Internal") {
  store::EigrpRoute r;
  r.AddressFamily = "ipv6";
  r.DestPrefix = "2001:db8:1::/48";
  r.NextHop = hop;
  r.VRFName = vrf;
  r.RouteOrigin = origin;
  r.RIBEvidence = "not_applicable";  // as the IPv4 attachment leaves every IPv6 route
  return r;
}

TEST(EigrpIPv6RIBAttachTest, Cases) {
  const std::map<int64_t, std::string> remote = {{3, "D"}, {4, "E"}};
  // The two ambiguous cases differ in what the RIB holds. With fe80::1 on interfaces 3 and 4 as
  // neighbours, an installed fe80::1 cannot be matched to either and the evidence stays
  // unavailable. If only fe80::2 is installed, the doubt does not matter: the comparison is
  // complete and the successor is not installed.
  struct Case {
    const char* name;
    std::vector<eigrpIPv6Via> installed;  // for 2001:db8:1::/48
    std::vector<eigrpPeerRow> peers;
    store::EigrpRoute route;
    bool with_rib = true;
    std::string evidence;
    std::optional<std::string> device;
    // For alts and the installed flag, nullopt means that attaching returned before writing them,
    // whereas an empty list with false is a finished comparison that found nothing.
    std::optional<std::vector<store::EigrpAltNextHop>> alts;
    std::optional<bool> installedFlag;
  } cases[] = {
      {"installed through its successor", {Via("fe80::1", 3)}, {Peer("fe80::1", 3)}, Route("fe80::1"), true,
       "complete", "D", std::vector<store::EigrpAltNextHop>{{"fe80::1", "D"}}, true},
      {"with an equal-cost brother", {Via("fe80::1", 3), Via("fe80::2", 4)}, {Peer("fe80::1", 3), Peer("fe80::2", 4)},
       Route("fe80::1"), true, "complete", "D",
       std::vector<store::EigrpAltNextHop>{{"fe80::1", "D"}, {"fe80::2", "E"}}, true},
      {"ambiguous neighbour, installed", {Via("fe80::1", 3)}, {Peer("fe80::1", 3), Peer("fe80::1", 4)},
       Route("fe80::1"), true, "unavailable", std::nullopt, std::nullopt, std::nullopt},
      {"ambiguous neighbour, installed through others", {Via("fe80::2", 4)},
       {Peer("fe80::1", 3), Peer("fe80::1", 4), Peer("fe80::2", 4)}, Route("fe80::1"), true, "complete", std::nullopt,
       std::vector<store::EigrpAltNextHop>{{"fe80::2", "E"}}, false},
      {"successor not installed", {Via("fe80::2", 4)}, {Peer("fe80::1", 3), Peer("fe80::2", 4)}, Route("fe80::1"), true,
       "complete", "D", std::vector<store::EigrpAltNextHop>{{"fe80::2", "E"}}, false},
      {"prefix without member", {}, {Peer("fe80::1", 3)}, Route("fe80::1"), true, "complete", "D",
       std::vector<store::EigrpAltNextHop>{}, false},
      {"connected", {Via("fe80::1", 3)}, {Peer("fe80::1", 3)}, Route("fe80::1", "default", "connected"), true,
       "not_applicable", std::nullopt, std::nullopt, std::nullopt},
      {"next hop ::", {Via("fe80::1", 3)}, {Peer("fe80::1", 3)}, Route("::"), true, "not_applicable", std::nullopt,
       std::nullopt, std::nullopt},
      {"another VRF", {Via("fe80::1", 3)}, {Peer("fe80::1", 3)}, Route("fe80::1", "blue"), true, "unavailable",
       std::nullopt, std::nullopt, std::nullopt},
      {"no record", {Via("fe80::1", 3)}, {Peer("fe80::1", 3)}, Route("fe80::1"), false, "unavailable", std::nullopt,
       std::nullopt, std::nullopt},
      {"peer of another AS is not bound", {Via("fe80::1", 3)}, {Peer("fe80::1", 3, 200)}, Route("fe80::1"), true,
       "unavailable", std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    eigrpIPv6RIB rib{.vpnID = 0, .asNumber = 100, .routes = {}, .viaDevice = {}, .peerVia = {}};
    // Attaching treats a record with no routes like a missing one, so without this entry the case
    // "prefix without member" would come out unavailable.
    rib.routes["2001:db8:9::/48"] = {Via("fe80::9", 9)};  // so the record is never empty
    // An empty list is left out of the map, as the walk creates a prefix only together with its
    // first via.
    if (!c.installed.empty()) rib.routes["2001:db8:1::/48"] = c.installed;
    bindEigrpIPv6RIB(c.with_rib ? &rib : nullptr, c.peers, &remote);
    store::EigrpRoute r = c.route;
    attachEigrpIPv6RIB(c.with_rib ? &rib : nullptr, r, 0, 100);
    EXPECT_EQ(r.RIBEvidence, c.evidence);
    EXPECT_EQ(r.NextHopDeviceID, c.device);
    EXPECT_EQ(r.AltNextHops, c.alts);
    EXPECT_EQ(r.Installed, c.installedFlag);
  }
  // A route of another process than the record's stays "unavailable".
  eigrpIPv6RIB rib{.vpnID = 0, .asNumber = 100, .routes = {{"2001:db8:1::/48", {Via("fe80::1", 3)}}}, .viaDevice = {},
                   .peerVia = {}};
  bindEigrpIPv6RIB(&rib, {Peer("fe80::1", 3)}, nullptr);
  store::EigrpRoute r = Route("fe80::1");
  attachEigrpIPv6RIB(&rib, r, 0, 200);
  EXPECT_EQ(r.RIBEvidence, "unavailable");
  // Without the layer-2 map the via is still known, its device is not.
  r = Route("fe80::1");
  attachEigrpIPv6RIB(&rib, r, 0, 100);
  EXPECT_EQ(r.RIBEvidence, "complete");
  EXPECT_EQ(r.NextHopDeviceID, std::nullopt);
  // The installed flag compares vias, not device names, so an empty name in viaDevice does not
  // affect it.
  EXPECT_EQ(r.Installed, std::optional<bool>(true));
}

}  // namespace
}  // namespace lantix::snmp
