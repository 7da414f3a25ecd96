/*
 * Pins down how address text is parsed, printed, compared, unmapped and matched against prefixes.
 * Most tests walk a table: a text goes through ParseIPAddr or ParseIPPrefix, and the result is
 * checked by formatting it again or by asking a predicate about it. Expected results are mostly
 * written as text too, so parser and formatter are exercised together. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>

#include "internal/base/ipaddr.h"

namespace lantix {
namespace {

TEST(IPAddr, TextForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not an address
    int family;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"2001:0DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},  // one zero group is not shortened
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"fe80::1:0:0:0", "fe80::1:0:0:0", 6},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 6},  // the longest run
      {"::ffff:10.199.0.2", "::ffff:10.199.0.2", 6},
      {"fe80::1%eth0", "fe80::1", 6},
      {"010.0.0.1", nullptr, 0},
      {"10.0.0", nullptr, 0},
      {"fe80::1%", nullptr, 0},
      {"", nullptr, 0},
      {"router", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseIPAddr(c.in);
    // A refused text has no value to look at, so the row ends here, before anything dereferences
    // the optional.
    if (!c.want) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Family, c.family);
    // The raw formatters see only the bytes, which is why the row for fe80::1%eth0 expects text
    // without its zone. The zone is checked on its own after the loop.
    EXPECT_EQ(c.family == 4 ? FormatIPv4(a->Bytes.data()) : FormatIPv6(a->Bytes.data()), c.want);
  }
  EXPECT_EQ(ParseIPAddr("fe80::1%eth0")->Zone, "eth0");
}

// The refused rows each break one rule: an octet above 255, a leading zero, three octets instead
// of four, an empty zone, a prefix length on a plain address, a third colon, and a zone on an IPv4
// address.
TEST(IPAddr, ParseAddr) {
  struct Case {
    const char* text;
    bool ok;
    int family;
  } cases[] = {
      {"10.0.0.1", true, 4},      {"2001:db8::1", true, 6},  {"fe80::1%eth0", true, 6},
      {"::ffff:10.0.0.1", true, 6}, {"", false, 0},          {"10.0.0", false, 0},
      {"10.0.0.256", false, 0},   {"010.0.0.1", false, 0},   {"fe80::1%", false, 0},
      {"2001:db8::/64", false, 0}, {"2001:db8:::1", false, 0}, {"10.0.0.1%eth0", false, 0},
      {"host", false, 0},
  };
  for (const auto& c : cases) {
    auto a = ParseIPAddr(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a && c.ok) {
      EXPECT_EQ(a->Family, c.family) << c.text;
    }
  }
}

// Comparison works on the parsed fields, not the text, so letter case and written-out zero groups
// make no difference. A zone, or the mapped form of the same IPv4 address, does: code that wants
// the latter two equal has to call Unmap first.
TEST(IPAddr, EqualityTakesFamilyValueAndZone) {
  EXPECT_EQ(*ParseIPAddr("2001:db8:0:0::1"), *ParseIPAddr("2001:DB8::1"));
  EXPECT_NE(*ParseIPAddr("fe80::1%eth0"), *ParseIPAddr("fe80::1"));
  EXPECT_NE(*ParseIPAddr("10.0.0.1"), *ParseIPAddr("::ffff:10.0.0.1"));
}

// The /7 rows show a length that ends inside a byte. 0xfc is 11111100 and 0xfd is 11111101, which
// differ only in the eighth bit, so fd12::1 is contained. 0xfe is 11111110 and differs in the
// seventh bit, so fe00::1 is not.
TEST(IPAddr, PrefixContainment) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"fc00:0:1::/48", "fc00:0:1:e000::", true},
      {"fc00:0:1::/48", "fc00:0:2::", false},
      {"fc00:0:1::1/48", "fc00:0:1::5", true},  // host bits of the prefix are ignored
      {"fc00::/7", "fd12::1", true},
      {"fc00::/7", "fe00::1", false},
      {"::/0", "2001:db8::1", true},
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zoned address is in no prefix
  };
  for (const auto& c : cases) {
    auto p = ParseIPPrefix(c.prefix);
    auto a = ParseIPAddr(c.addr);
    ASSERT_TRUE(p && a) << c.prefix << " " << c.addr;
    EXPECT_EQ(PrefixContains(*p, *a), c.want) << c.prefix << " " << c.addr;
  }
  // Prefix texts that must be refused: no length at all, a length above the family's 128 or 32, a
  // sign, a leading zero, a zoned address, an empty length, and trailing characters after the
  // digits.
  for (const char* bad : {"fc00::", "fc00::/129", "10.0.0.0/33", "fc00::/-1", "fc00::/048", "fe80::%eth0/64",
                          "fc00::/", "fc00::/4x"}) {
    EXPECT_FALSE(ParseIPPrefix(bad)) << bad;
  }
}

TEST(IPAddr, CanonicalTextOfAnAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"FC00:0000:0001:0000:0000:0000:0000:0000", "fc00:0:1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::0.0.1.2", "::102"},
      {"1::", "1::"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"198.18.0.1", "198.18.0.1"},
  };
  for (const auto& c : cases) {
    auto a = ParseIPAddr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(FormatIPAddr(*a), c.want) << c.in;
  }
}

// febf::1 and fec0::1 sit on either side of the end of fe80::/10. The top ten bits of 0xfebf equal
// those of 0xfe80, while 0xfec0 differs in the tenth, so fec0::1 counts as global. A mapped
// address is global as well, since none of the excluded ranges covers it, but a plain IPv4 address
// is neither global nor mapped.
TEST(IPAddr, GlobalUnicastAndMapped) {
  struct Case {
    const char* addr;
    bool global;
    bool mapped;
  } cases[] = {
      {"2001:db8::1", true, false}, {"fc00:0:1::", true, false}, {"::", false, false},
      {"::1", false, false},        {"ff02::1", false, false},   {"fe80::1", false, false},
      {"febf::1", false, false},    {"fec0::1", true, false},    {"::ffff:10.0.0.1", true, true},
      {"10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    auto a = ParseIPAddr(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(IsGlobalUnicastIPv6(*a), c.global) << c.addr;
    EXPECT_EQ(IsIPv4Mapped(*a), c.mapped) << c.addr;
  }
}

// The IPv4 view of an address: its own four bytes, or the tail of an IPv4-mapped
// IPv6 address; no view of any other IPv6 address or of no address at all.
TEST(IPAddr, IPv4ViewAndBuilders) {
  struct Case {
    const char* addr;
    std::optional<uint32_t> number;
  } cases[] = {
      {"10.1.2.3", 0x0A010203u},   {"::ffff:192.0.2.7", 0xC0000207u}, {"0.0.0.0", 0u},
      {"2001:db8::1", std::nullopt}, {"::192.0.2.7", std::nullopt},   {"::ffff:0:1", 0x00000001u},
  };
  for (const auto& c : cases) {
    auto a = ParseIPAddr(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(IPv4Number(*a), c.number) << c.addr;
    EXPECT_EQ(IPv4Bytes(*a).has_value(), c.number.has_value()) << c.addr;
  }
  // A default-constructed address has Family 0, which is neither IPv4 nor IPv6, so it has no IPv4
  // view even though its bytes are all zero.
  EXPECT_FALSE(IPv4Number(IPAddr{}));
  EXPECT_EQ(IPv4Addr(0x0A010203u), *ParseIPAddr("10.1.2.3"));
  const uint8_t bytes[] = {10, 1, 2, 3, 0xFF};
  EXPECT_EQ(IPv4Addr(bytes), *ParseIPAddr("10.1.2.3"));             // bytes past four ignored
  EXPECT_EQ(IPv4Addr(std::span(bytes, 2)), *ParseIPAddr("10.1.0.0"));  // missing ones zero
  // The same two bytes fill the first IPv6 group: 10 and 1 become 0x0a01, printed as a01.
  EXPECT_EQ(IPv6Addr(std::span(bytes, 2)), *ParseIPAddr("a01::"));
  // Ordered by family first: every IPv4 address before every IPv6 one.
  EXPECT_LT(*ParseIPAddr("255.255.255.255"), *ParseIPAddr("::"));
  // Within one family the bytes decide, compared from the first on, which gives numeric order.
  EXPECT_LT(*ParseIPAddr("10.0.0.1"), *ParseIPAddr("10.0.0.2"));
}

// The explicit operations for code that takes a.b.c.d and ::ffff:a.b.c.d as one
// address: Unmap leaves every other address alone, IPv6Form maps IPv4 into the
// sixteen bytes, and only fe80::/10 counts as link-local.
TEST(IPAddr, UnmapSixteenByteFormAndLinkLocal) {
  struct Case {
    const char* addr;
    const char* unmapped;
    const char* form;  // IPv6Form as IPv6 text
    bool link_local;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", "::ffff:10.1.2.3", false},
      {"::ffff:10.1.2.3", "10.1.2.3", "::ffff:10.1.2.3", false},
      {"::10.1.2.3", "::a01:203", "::a01:203", false},
      {"::ffff:0:0", "0.0.0.0", "::ffff:0.0.0.0", false},
      {"fe80::1", "fe80::1", "fe80::1", true},
      {"febf:ffff::1", "febf:ffff::1", "febf:ffff::1", true},
      {"fec0::1", "fec0::1", "fec0::1", false},
      {"ff02::5", "ff02::5", "ff02::5", false},
      {"fe80::1%eth0", "fe80::1%eth0", "fe80::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = ParseIPAddr(c.addr);
    ASSERT_TRUE(a);
    EXPECT_EQ(FormatIPAddr(Unmap(*a)), c.unmapped);
    // IPv6Form returns bare bytes, so a zone is lost here, while Unmap keeps it.
    EXPECT_EQ(FormatIPv6(IPv6Form(*a).data()), c.form);
    EXPECT_EQ(IsLinkLocalUnicastIPv6(*a), c.link_local);
    EXPECT_EQ(IsLinkLocalUnicastIPv6(Unmap(*a)), c.link_local);
  }
  EXPECT_EQ(Unmap(*ParseIPAddr("::ffff:10.1.2.3")), *ParseIPAddr("10.1.2.3"));
  EXPECT_FALSE(IsLinkLocalUnicastIPv6(IPAddr{}));
}

TEST(IPAddr, ParseWithoutZone) {
  for (const char* text : {"10.0.0.1", "fe80::1", "::ffff:10.0.0.1"}) {
    // Compares whole optionals: both must hold a value and the addresses must be equal. Two
    // refusals would compare equal too, so these texts have to be ones ParseIPAddr accepts, as the
    // tables above establish.
    EXPECT_EQ(ParseIPAddrNoZone(text), ParseIPAddr(text)) << text;
  }
  for (const char* text : {"fe80::1%eth0", "", "10.0.0.1/8", "fe80::1%"}) {
    EXPECT_FALSE(ParseIPAddrNoZone(text)) << text;
  }
}

TEST(IPAddr, PrefixTextHostBitsAndLengthBeyondTheFamily) {
  EXPECT_EQ(FormatIPPrefix(*ParseIPPrefix("10.1.0.0/16")), "10.1.0.0/16");
  EXPECT_EQ(FormatIPPrefix(*ParseIPPrefix("2001:DB8:1::/48")), "2001:db8:1::/48");
  // Each row starts from sixteen 0xFF bytes, so what remains is the mask itself. With 20 bits, two
  // bytes stay whole, the third keeps its upper four bits as 0xf0, and the rest become zero:
  // ffff:f000::. Zero bits clears everything and 128 clears nothing.
  struct Case {
    unsigned bits;
    const char* want;
  } cases[] = {
      {0, "::"}, {1, "8000::"}, {12, "fff0::"}, {20, "ffff:f000::"}, {128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 16> b;
    b.fill(0xFF);
    ClearHostBits(b, c.bits);
    EXPECT_EQ(FormatIPv6(b.data()), c.want) << c.bits;
  }
  // A prefix built from wire bytes with a length its family cannot have holds nothing.
  IPPrefix wide{IPv4Addr(0u), 33};
  // The address equals the prefix's own, so only the length, 33 against IPv4's 32, can make this
  // false.
  EXPECT_FALSE(PrefixContains(wide, IPv4Addr(0u)));
  IPPrefix all{IPv4Addr(0u), 0};
  // A length of zero leaves no bits to compare, so even the highest IPv4 address matches.
  EXPECT_TRUE(PrefixContains(all, IPv4Addr(0xFFFFFFFFu)));
}

}  // namespace
}  // namespace lantix
