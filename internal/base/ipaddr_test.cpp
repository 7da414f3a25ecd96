#include <gtest/gtest.h>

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
    if (!c.want) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Family, c.family);
    EXPECT_EQ(c.family == 4 ? FormatIPv4(a->Bytes.data()) : FormatIPv6(a->Bytes.data()), c.want);
  }
  EXPECT_EQ(ParseIPAddr("fe80::1%eth0")->Zone, "eth0");
}

}  // namespace
}  // namespace lantix
