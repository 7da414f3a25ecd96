/*
 * Builds EVPN NLRI and Prefix-SID values from hex pieces and checks the decoded fields, the error
 * texts and the resulting service SIDs. Route, ServiceValue and Structure work out the length
 * fields, so a row can break one inner field while the framing around it stays right; rows that
 * need broken framing write the bytes out by hand. Error rows compare the full message, so a
 * change of wording in the parser has to be made here as well.
 */
#include <gtest/gtest.h>

#include "internal/base/ipaddr.h"
#include "internal/bgp/evpn.h"
#include "internal/bgp/testwire.h"

namespace lantix::bgp {
namespace {

using namespace testwire;

// These constants must stay 8 and 10 bytes long, since the offsets of the later fields in a body
// depend on them.
const Bytes kRD = Hex("0001 0a000001 0064");
const Bytes kESI = Hex("00 11223344556677 8899");
// The length travels in one byte, so a body must stay below 256 bytes.
Bytes Route(uint8_t type, const Bytes& body) { return Cat({{type, static_cast<uint8_t>(body.size())}, body}); }

TEST(EVPN, RouteTypes) {
  // Nine routes go in and seven come out: types 6 and 0 are stepped over, so the result indexes
  // below do not match the positions here. In the first type 2 body, 30 is the MAC length of 48
  // bits, 00 means no address, and two 3-byte labels follow.
  Bytes nlri = Cat({
      Route(1, Cat({kRD, kESI, U32(100), Hex("000641")})),
      Route(6, Hex("0102")),  // unknown type: skipped
      Route(2, Cat({kRD, kESI, U32(0), Hex("30 aabbccddeeff 00 000064 0000c8")})),  // no IP, two labels
      Route(2, Cat({kRD, kESI, U32(5), Hex("30 aabbccddeeff 20 0a000005 000064")})),
      Route(0, {}),
      Route(3, Cat({kRD, U32(7), Hex("80 20010db8000000000000000000000001")})),
      Route(4, Cat({kRD, kESI, Hex("20 0a000004")})),
      Route(5, Cat({kRD, kESI, U32(0), Hex("18 0a010200 00000000 000064")})),
      Route(5, Cat({kRD, kESI, U32(0), Hex("40 20010db8000100000000000000000000 00000000000000000000000000000000 000065")})),
  });
  auto r = ParseEVPNRoutes(nlri);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 7u);
  const auto& ad = (*r)[0];
  EXPECT_EQ(ad.RouteType, 1);
  EXPECT_EQ(Bytes(ad.RD.begin(), ad.RD.end()), kRD);
  EXPECT_EQ(Bytes(ad.ESI.begin(), ad.ESI.end()), kESI);
  EXPECT_EQ(ad.EthernetTag, 100u);
  // The field is kept raw: an MPLS reading of 0x641 would take the upper 20 bits and give label
  // 100.
  EXPECT_EQ(ad.Labels[0], 0x641u);
  const auto& mac = (*r)[1];
  EXPECT_EQ(mac.IPLen, 0);
  EXPECT_TRUE(mac.Label2Present);
  EXPECT_EQ(mac.Labels, (std::array<uint32_t, 2>{100, 200}));
  EXPECT_EQ(mac.MACLen, 48);
  EXPECT_EQ(mac.MAC, (std::array<uint8_t, 6>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  const auto& mac_ip = (*r)[2];
  EXPECT_EQ(mac_ip.IPLen, 32);
  EXPECT_FALSE(mac_ip.Label2Present);
  EXPECT_EQ(FormatIPv4(mac_ip.IP.data()), "10.0.0.5");
  const auto& imet = (*r)[3];
  EXPECT_EQ(imet.EthernetTag, 7u);
  EXPECT_TRUE(imet.IsIPv6);
  EXPECT_EQ(FormatIPv6(imet.IP.data()), "2001:db8::1");
  // Type 3 carries no ESI. The routes before it had one, so zeros here also show that nothing is
  // carried over between routes.
  EXPECT_EQ(imet.ESI, (std::array<uint8_t, 10>{}));
  EXPECT_EQ(FormatIPv4((*r)[4].IP.data()), "10.0.0.4");
  EXPECT_EQ((*r)[5].IPLen, 24);
  // The label is found behind four zero gateway bytes, so this also checks that the gateway is
  // stepped over.
  EXPECT_EQ((*r)[5].Labels[0], 100u);
  EXPECT_TRUE((*r)[6].IsIPv6);
  EXPECT_EQ((*r)[6].IPLen, 64);
  EXPECT_EQ((*r)[6].Labels[0], 101u);
}

TEST(EVPN, Errors) {
  struct Case {
    const char* name;
    Bytes nlri;
    const char* err;
  };
  // The short rows use zero-filled bodies one byte below the minimum, such as 24 for 25. Other
  // rows must first pass the earlier checks: the body of "IPv4 cut" is exactly 33 bytes, enough
  // for the general size check, and fails only because an IPv4 address needs 34. The "label cut"
  // body has 36 bytes where 37 are needed.
  const Case cases[] = {
      {"header", Hex("02"), "EVPN NLRI header truncated at offset 0"},
      {"body", Hex("0205 00"), "EVPN route type 2 body truncated: need 5 bytes at offset 2, have 1"},
      {"A-D short", Route(1, Bytes(24)), "EVPN route type 1: body 24 bytes, need 25"},
      {"MAC/IP short", Route(2, Bytes(32)), "EVPN route type 2: body 32 bytes, need >= 33"},
      {"MAC length 40", Route(2, Cat({kRD, kESI, U32(0), Hex("28 aabbccddeeff 00 000064")})),
       "EVPN route type 2: MAC length 40 bits, RFC 7432 requires 48"},
      {"IP length 24", Route(2, Cat({kRD, kESI, U32(0), Hex("30 aabbccddeeff 18 000064")})),
       "EVPN route type 2: IP length 24 bits, must be 0, 32 or 128"},
      {"IPv4 cut", Route(2, Cat({kRD, kESI, U32(0), Hex("30 aabbccddeeff 20 0a0000")})),
       "EVPN route type 2: IPv4 address truncated"},
      {"IPv6 cut", Route(2, Cat({kRD, kESI, U32(0), Hex("30 aabbccddeeff 80 0a00000000000000")})),
       "EVPN route type 2: IPv6 address truncated"},
      {"label cut", Route(2, Cat({kRD, kESI, U32(0), Hex("30 aabbccddeeff 20 0a000005 0000")})),
       "EVPN route type 2: label truncated"},
      {"IMET short", Route(3, Bytes(12)), "EVPN route type 3: body 12 bytes, need >= 13"},
      {"IMET v4 cut", Route(3, Cat({kRD, U32(0), Hex("20 0a00")})),
       "EVPN route type 3: IPv4 originating address truncated"},
      {"IMET v6 cut", Route(3, Cat({kRD, U32(0), Hex("80 0a00000000")})),
       "EVPN route type 3: IPv6 originating address truncated"},
      {"IMET bad length", Route(3, Cat({kRD, U32(0), Hex("18")})),
       "EVPN route type 3: originating IP length 24 bits, must be 32 or 128"},
      {"ES short", Route(4, Bytes(18)), "EVPN route type 4: body 18 bytes, need >= 19"},
      {"ES v4 cut", Route(4, Cat({kRD, kESI, Hex("20 0a")})), "EVPN route type 4: IPv4 originating address truncated"},
      {"IP prefix 35", Route(5, Bytes(35)), "EVPN route type 5: body 35 bytes, must be 34 (IPv4) or 58 (IPv6)"},
      {"IP prefix /33", Route(5, Cat({kRD, kESI, U32(0), Hex("21 0a010200 00000000 000064")})),
       "EVPN route type 5: prefix length 33 exceeds maximum 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseEVPNRoutes(c.nlri);
    ASSERT_FALSE(r.has_value());
    // Errors from a route's own parser carry the prefix with the route type, while a truncated
    // header or body is reported by the outer loop without it.
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// A Prefix-SID value holding one SRv6 service TLV with one SID information sub-TLV.
Bytes ServiceValue(uint8_t tlv_type, const Bytes& sid, const Bytes& data_subs) {
  // The fixed part is 1 + 16 + 4 = 21 bytes, the least the parser takes, so the nested TLVs start
  // right where it looks for them.
  Bytes info = Cat({{0}, sid, Hex("00 0013 00"), data_subs});
  Bytes sub = Cat({{1}, U16(static_cast<uint32_t>(info.size())), info});
  // The zero in front is the byte that the parser steps over before it reads the sub-TLVs.
  Bytes svc = Cat({{0}, sub});
  return Cat({{tlv_type}, U16(static_cast<uint32_t>(svc.size())), svc});
}
// The length follows the input, so a row can pass five bytes and still be well framed; then only
// the check for six bytes fails.
Bytes Structure(const Bytes& six) { return Cat({{1}, U16(static_cast<uint32_t>(six.size())), six}); }

TEST(SRv6, Services) {
  const Bytes sid = Hex("20010db8000100000000000000000000");
  // The structure bytes read 32, 16, 16, 0, then transposition length 16 and offset 48. 16 + 48 =
  // 64 equals the sum of the four lengths, so the range just fits.
  auto one = ParseSRv6Services(Cat({Hex("01 0007 00 0000 00000064"),  // label index TLV: skipped
                                    ServiceValue(5, sid, Structure(Hex("201010001030")))}));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Type, 5);
  EXPECT_EQ((*one)[0].Behavior, 0x13);
  ASSERT_TRUE((*one)[0].Structure);
  EXPECT_EQ((*one)[0].Structure->TranspositionOffset, 48);

  // A value with no service TLV is a success with an empty list, not an error.
  auto only_index = ParseSRv6Services(Hex("01 0007 00 0000 00000064"));
  ASSERT_TRUE(only_index.has_value());
  EXPECT_TRUE(only_index->empty());

  struct Case {
    const char* name;
    Bytes value;
    const char* err;
  };
  // Both structures in the "two structures" row are valid alone, so only the repetition can fail.
  // "transposition past sum" uses offset 0x38, and 16 + 56 = 72 goes beyond the sum of 64. "sum
  // above 128" adds up to 208.
  const Case cases[] = {
      {"short header", Hex("0500"), "short SRv6 service TLV header"},
      {"truncated", Hex("050005 00"), "truncated SRv6 service TLV"},
      {"empty service", Hex("050000"), "short SRv6 service value"},
      {"short information", Hex("050004 00 010000"), "short SRv6 SID information"},
      {"two structures", ServiceValue(6, sid, Cat({Structure(Hex("201010000000")), Structure(Hex("201010000000"))})),
       "invalid or duplicate SRv6 service structure"},
      {"structure of 5", ServiceValue(6, sid, Structure(Hex("2010100000"))), "invalid or duplicate SRv6 service structure"},
      {"sum above 128", ServiceValue(5, sid, Structure(Hex("404040100000"))), "invalid SRv6 service structure bounds"},
      {"transposition past sum", ServiceValue(5, sid, Structure(Hex("201010001038"))), "invalid SRv6 service structure bounds"},
      {"offset without length", ServiceValue(5, sid, Structure(Hex("201010000030"))), "invalid SRv6 service structure bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSRv6Services(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(SRv6, ResolveServiceSID) {
  auto base = ParseIPAddr("2001:db8:1::")->Bytes;
  // Bits 48 to 63 of the base are zero and form the fourth group of the address. The upper 16 bits
  // of label 0x123400 fill it, which gives 1234.
  SRv6Service svc{5, base, 0x13, 0, SRv6ServiceStructure{32, 16, 16, 0, 16, 48}};
  auto sid = ResolveEVPNServiceSID(svc, 2, 0, 0x123400);
  ASSERT_TRUE(sid.has_value()) << sid.error().message();
  EXPECT_EQ(FormatIPv6(sid->data()), "2001:db8:1:1234::");

  struct Case {
    const char* name;
    SRv6Service svc;
    uint8_t route_type;
    uint32_t tag, label;
    const char* want;  // SID text, or the error
    bool ok;
  };
  // Type, behavior and flags have no part in the result, so fixed values do for the table.
  auto with = [&](std::array<uint8_t, 16> b, std::optional<SRv6ServiceStructure> s) {
    return SRv6Service{5, b, 0, 0, s};
  };
  // The fourth group is 00ff, so the first eight moved bits find zeros and the ninth, bit 56,
  // meets a one.
  const auto dirty = ParseIPAddr("2001:db8:1:ff::")->Bytes;
  const auto mcast = ParseIPAddr("ff02::1")->Bytes;
  const SRv6ServiceStructure st{32, 16, 16, 0, 16, 48};
  // Some rows also pin the order of the checks. The per-ES A-D row has an impossible block of 200
  // bits, yet must report the ESI argument, because that test comes first. Route type 3 succeeds
  // without a transposition and fails with one. Offset 40 falls inside the 48 bits of block and
  // node, and label 0x1000000 needs 25 bits.
  const Case cases[] = {
      {"no structure", with(base, std::nullopt), 2, 0, 7, "2001:db8:1::", true},
      {"unspecified", with({}, std::nullopt), 2, 0, 7, "invalid service SID", false},
      {"multicast", with(mcast, std::nullopt), 2, 0, 7, "invalid service SID", false},
      {"per-ES A-D before structure", with(base, SRv6ServiceStructure{200, 0, 0, 0, 0, 0}), 1, 0xFFFFFFFF, 0,
       "ESI argument composition not modeled", false},
      {"argument", with(base, SRv6ServiceStructure{32, 16, 16, 8, 0, 0}), 2, 0, 0,
       "service SID argument semantics not modeled", false},
      {"no transposition", with(base, SRv6ServiceStructure{32, 16, 16, 0, 0, 0}), 3, 0, 0, "2001:db8:1::", true},
      {"route type 3", with(base, st), 3, 0, 0, "transposition unavailable for route type 3", false},
      {"offset inside locator", with(base, SRv6ServiceStructure{32, 16, 16, 0, 16, 40}), 2, 0, 0,
       "invalid EVPN function transposition", false},
      {"label too big", with(base, st), 5, 0, 0x1000000, "invalid EVPN function transposition", false},
      {"dirty base", with(dirty, st), 2, 0, 0x123400, "transposed base SID bits must be zero", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolveEVPNServiceSID(c.svc, c.route_type, c.tag, c.label);
    // The same column holds the SID text or the error, so ok decides which one it is compared
    // with.
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(FormatIPv6(r->data()), c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace lantix::bgp
