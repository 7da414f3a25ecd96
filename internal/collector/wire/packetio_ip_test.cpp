#include "internal/collector/wire/packetio_ip.h"

#include <gtest/gtest.h>

namespace lantix::collector::wire {
namespace {

TEST(IPAddr, ParseAndFamilies) {
  struct Case {
    const char* text;
    bool ok;
    bool is4;
    bool is6;
    const char* printed;
  } cases[] = {
      {"198.18.0.1", true, true, false, "198.18.0.1"},
      {"::ffff:198.18.0.1", true, true, false, "198.18.0.1"},
      {"fe80::1", true, false, true, "fe80::1"},
      {"fd00::2", true, false, true, "fd00::2"},
      {"", false, false, false, ""},
      {"198.18.0", false, false, false, ""},
      {"198.18.0.256", false, false, false, ""},
      {"fe80::1%eth0", false, false, false, ""},
      {"10.0.0.1/30", false, false, false, ""},
      {"not an address", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddr::Parse(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    IPAddr v = IPAddr::ParseOrEmpty(c.text);
    EXPECT_EQ(v.Empty(), !c.ok);
    EXPECT_EQ(v.Is4(), c.is4);
    EXPECT_EQ(v.Is6(), c.is6);
    EXPECT_EQ(v.String(), c.printed);
  }
}

TEST(IPAddr, MappedEqualsPlainIPv4AndLinkLocal) {
  EXPECT_EQ(*IPAddr::Parse("198.18.0.1"), *IPAddr::Parse("::ffff:198.18.0.1"));
  EXPECT_NE(*IPAddr::Parse("198.18.0.1"), *IPAddr::Parse("198.18.0.2"));
  EXPECT_NE(*IPAddr::Parse("198.18.0.1"), IPAddr{});
  EXPECT_EQ(IPAddr{}, IPAddr{});
  EXPECT_EQ(IPAddr::V4(0xC6120001u).String(), "198.18.0.1");
  EXPECT_EQ(IPAddr::Parse("198.18.0.1")->V4Number(), 0xC6120001u);
  EXPECT_EQ(IPAddr::Parse("fe80::1")->V4Number(), 0u);
  EXPECT_TRUE(IPAddr::Parse("fe80::1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("febf::1")->IsLinkLocalUnicast());
  EXPECT_FALSE(IPAddr::Parse("fec0::1")->IsLinkLocalUnicast());
  EXPECT_FALSE(IPAddr::Parse("fd00::1")->IsLinkLocalUnicast());
  EXPECT_FALSE(IPAddr::Parse("ff02::5")->IsLinkLocalUnicast());
}

TEST(IPPrefix, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* addr;
    int bits;
  } cases[] = {
      {"10.254.0.1/30", true, "10.254.0.1", 30},
      {"fe80::1/64", true, "fe80::1", 64},
      {"198.18.0.1/32", true, "198.18.0.1", 32},
      {"198.18.0.1/33", false, "", 0},
      {"fd00::1/129", false, "", 0},
      {"198.18.0.1", false, "", 0},
      {"198.18.0.1/", false, "", 0},
      {"198.18.0.1/0x1", false, "", 0},
      {"198.18.0.1/-1", false, "", 0},
      {"198.18.0.1/024", false, "", 0},
      {"bogus/24", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = IPPrefix::Parse(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->addr.String(), c.addr);
    EXPECT_EQ(p->bits, c.bits);
    EXPECT_EQ(p->String(), c.text);
  }
}

}  // namespace
}  // namespace lantix::collector::wire
