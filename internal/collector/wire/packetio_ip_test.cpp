#include "internal/collector/wire/packetio_ip.h"

#include <gtest/gtest.h>

namespace lantix::collector::wire {
namespace {

// Settings and sockets may write one IPv4 router as a.b.c.d or ::ffff:a.b.c.d; the
// collector must read both as the same IPv4 address, print it dotted, and refuse
// text that is no bare address.
TEST(WireAddress, ParseUnmapsAndPrints) {
  struct Case {
    const char* text;
    bool ok;
    int family;
    const char* printed;
  } cases[] = {
      {"198.18.0.1", true, 4, "198.18.0.1"},
      {"::ffff:198.18.0.1", true, 4, "198.18.0.1"},
      {"::ffff:c612:1", true, 4, "198.18.0.1"},
      {"fe80::1", true, 6, "fe80::1"},
      {"FD00::2", true, 6, "fd00::2"},
      {"::", true, 6, "::"},
      {"", false, 0, ""},
      {"198.18.0", false, 0, ""},
      {"198.18.0.256", false, 0, ""},
      {"fe80::1%eth0", false, 0, ""},
      {"10.0.0.1/30", false, 0, ""},
      {"not an address", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseAddr(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    EXPECT_EQ(AddrText(ip), c.printed);
    if (ip) {
      EXPECT_EQ(ip->Family, c.family);
    }
  }
  EXPECT_EQ(*ParseAddr("198.18.0.1"), *ParseAddr("::ffff:198.18.0.1"));
  EXPECT_NE(*ParseAddr("198.18.0.1"), *ParseAddr("198.18.0.2"));
}

TEST(WireAddress, TextOfAddressesNotUnmappedYet) {
  // Addresses that did not pass ParseAddr: a mapped one from a raw socket is still
  // printed dotted; one of no family prints as nothing rather than "::".
  EXPECT_EQ(AddrText(*ParseIPAddr("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(AddrText(IPAddr{}), "");
  EXPECT_EQ(AddrText(std::nullopt), "");
}

}  // namespace
}  // namespace lantix::collector::wire
