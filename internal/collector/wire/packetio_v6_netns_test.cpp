// The IPv6 packet I/O on a link that runs duplicate-address detection: the
// link-local address is listed at once but usable only once the detection is over.
#include <gtest/gtest.h>

#include "internal/collector/wire/packetio_test_support.h"
#include "internal/collector/wire/packetio_v6.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector::wire {
namespace {

TEST(PacketIOV6Netns, LinkLocalAddressWaitsForDuplicateAddressDetection) {
  LANTIX_REQUIRE_ROOT();
  testing::Netns ns("dad");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.Exec("sysctl -qw net.ipv6.conf.all.accept_dad=1 net.ipv6.conf.default.accept_dad=1"));
  ASSERT_TRUE(ns.Exec("sysctl -qw net.ipv6.conf.default.dad_transmits=1"));
  ASSERT_TRUE(ns.Ip("link add dd0 type veth peer name dd1"));
  ASSERT_TRUE(ns.Ip("link set dd1 up"));
  ASSERT_TRUE(ns.Ip("link set dd0 up"));
  std::string listed;
  ASSERT_TRUE(ns.Ip("-6 addr show dev dd0", &listed));
  // The detection is still running when the lookup starts.
  EXPECT_NE(listed.find("tentative"), std::string::npos) << listed;

  auto log = logging::Logger();
  auto opened = ns.In([&]() -> Result<std::unique_ptr<PacketIOV6>> {
    auto ll = LinkLocalAddr("dd0");
    if (!ll) return Fail(ll.error());
    return NewPacketIOV6("dd0", *ll, log);
  });
  ASSERT_TRUE(opened.has_value()) << opened.error().message() << "\n" << listed;
  EXPECT_TRUE(IsLinkLocalUnicastIPv6((*opened)->LocalIP()));
  std::string after;
  ASSERT_TRUE(ns.Ip("-6 addr show dev dd0", &after));
  EXPECT_EQ(after.find("tentative"), std::string::npos) << after;
  (*opened)->Close();
}

}  // namespace
}  // namespace lantix::collector::wire
