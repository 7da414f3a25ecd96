// Two endpoints in two network namespaces joined by a veth: IPv4 and IPv6 datagrams
// cross the TUN devices (one of them larger than the tunnel MTU), and IS-IS frames
// cross the TAP devices with their Ethernet and LLC headers rebuilt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "internal/e2e/harness.h"
#include "internal/testutil/greendpoint/greendpoint.h"

namespace lantix::greendpoint {
namespace {

using namespace std::chrono_literals;

// Runs `f` on a thread that lives in the namespace at `ns_path`.
void InNetns(const std::string& ns_path, const std::function<void()>& f) {
  // setns moves just the calling thread, so a short-lived thread leaves the test's own thread
  // where it was. Joining before returning keeps the captured references valid. A socket stays in
  // the namespace it was created in, so a descriptor opened by `f` can still be polled and read
  // from outside.
  std::thread([&] {
    int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    f();
  }).join();
}

// Checks run in order and the first unmet need gives the reason; an empty result lets the test go
// on.
std::string SkipReason() {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  if (access(e2e::GREEndpointBinary().c_str(), X_OK) != 0) return "no GRE endpoint binary";
  return "";
}

class GREEndpointNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = SkipReason(); !r.empty()) {
      LANTIX_MISSING_PEER() << r;
    }
    // The order matters: both nodes must exist before Link can join them. The /30 holds just the
    // two underlay addresses that the endpoints take as local and remote.
    ASSERT_TRUE(lab_.Reset().has_value());
    ASSERT_TRUE(lab_.AddNode("a").has_value());
    ASSERT_TRUE(lab_.AddNode("b").has_value());
    ASSERT_TRUE(lab_.Link("a", "ul", "198.18.70.1/30", "b", "ul", "198.18.70.2/30").has_value());
  }
  std::string NS(const char* node) { return "/run/netns/" + lab_.Namespace(node); }
  e2e::Lab lab_{"greep"};
};

// A datagram of `size` bytes from `src` to `dst`:port, received in `to_ns`.
std::string UDPAcross(const std::string& from_ns, const std::string& to_ns, int family, const std::string& src,
                      const std::string& dst, size_t size) {
  const uint16_t port = 47047;
  int rx = -1;
  // The receiver is bound before anything is sent, since a datagram for a port nobody holds would
  // be lost. `dst` must already be an address in that namespace, which is why the endpoints are
  // started first.
  InNetns(to_ns, [&] {
    rx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      inet_pton(AF_INET, dst.c_str(), &sa->sin_addr);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      inet_pton(AF_INET6, dst.c_str(), &sa->sin6_addr);
      len = sizeof *sa;
    }
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  });
  std::string payload(size, 'x');
  // The letters cycle, so byte 27 is 'b', and the comparison at the end checks content as well as
  // length.
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
  InNetns(from_ns, [&] {
    int tx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      inet_pton(AF_INET, dst.c_str(), &sa->sin_addr);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      inet_pton(AF_INET6, dst.c_str(), &sa->sin6_addr);
      len = sizeof *sa;
    }
    ASSERT_GT(sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len), 0)
        << std::strerror(errno);
    close(tx);
  });
  std::string got;
  pollfd p{rx, POLLIN, 0};
  // One datagram is expected. If none arrives within 3 seconds `got` stays empty, the size check
  // reports the lengths and the result is "lost".
  if (poll(&p, 1, 3000) == 1) {
    std::vector<char> buf(65536);
    ssize_t n = recv(rx, buf.data(), buf.size(), 0);
    if (n > 0) got.assign(buf.data(), static_cast<size_t>(n));
  }
  close(rx);
  EXPECT_EQ(got.size(), payload.size());
  return got == payload ? "ok" : "lost";
}

// The two endpoints mirror each other: the local address of one is the remote of the other, as Run
// drops packets from any other source. The inner addresses share a prefix, so the kernel routes
// them through tun0.
TEST_F(GREEndpointNetnsTest, IPModeCarriesIPv4AndIPv6) {
  auto a = lab_.StartGREEndpoint("a", "ip", "tun0", "198.18.70.1", "198.18.70.2", {"198.18.71.1/30", "fd00:71::1/64"});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = lab_.StartGREEndpoint("b", "ip", "tun0", "198.18.70.2", "198.18.70.1", {"198.18.71.2/30", "fd00:71::2/64"});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(UDPAcross(NS("a"), NS("b"), AF_INET, "198.18.71.1", "198.18.71.2", 200), "ok");
  // Larger than the tunnel MTU: the inner datagram is fragmented and each fragment
  // crosses on its own.
  EXPECT_EQ(UDPAcross(NS("b"), NS("a"), AF_INET, "198.18.71.2", "198.18.71.1", 4000), "ok");
  // IPv6 crosses the same IPv4 underlay, under GRE type 0x86DD.
  EXPECT_EQ(UDPAcross(NS("a"), NS("b"), AF_INET6, "fd00:71::1", "fd00:71::2", 300), "ok");
  // The packets really went over GRE: the endpoints counted them.
  EXPECT_EQ((*a)->Stop(), 0);
  // Read after Stop, because Run hands over its counters when it returns. This check has to come
  // with the next one, which would also pass if the text were missing altogether.
  EXPECT_NE((*a)->Stderr().find("from_underlay="), std::string::npos);
  EXPECT_EQ((*a)->Stderr().find("from_underlay=0 "), std::string::npos) << (*a)->Stderr();
}

// No addresses are given, as IS-IS runs directly on the link layer.
TEST_F(GREEndpointNetnsTest, ISISModeCarriesLLCFrames) {
  auto a = lab_.StartGREEndpoint("a", "isis-llc", "tap0", "198.18.70.1", "198.18.70.2", {});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = lab_.StartGREEndpoint("b", "isis-llc", "tap0", "198.18.70.2", "198.18.70.1", {});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // A receiver on b's TAP for 802.2 frames, then one IS-IS frame written on a's TAP.
  int rx = -1;
  // Opened before the frame is sent, because a packet socket does not see frames that passed
  // earlier.
  InNetns(NS("b"), [&] {
    rx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_802_2));
    ASSERT_GE(rx, 0);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_802_2);
    // The index is looked up inside b's namespace; the same name in a's namespace is another
    // device.
    sll.sll_ifindex = static_cast<int>(if_nametoindex("tap0"));
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0);
  });
  const std::vector<uint8_t> pdu = {0x83, 0x14, 0x01, 0x00, 0x11, 0x01, 0x00, 0x00, 0x02, 0x01, 0x02, 0x03};
  // The 12-byte PDU makes a frame of 14 + 3 + 12 = 29 bytes, padded to 60, so the trimming is
  // exercised too. The source address differs from kPeerMAC, so the check below can tell a rebuilt
  // header from one that was passed through.
  auto frame = FrameForISIS(pdu, {0x02, 0, 0, 0, 0, 0x0a});
  ASSERT_TRUE(frame.has_value());
  InNetns(NS("a"), [&] {
    // Protocol 0 makes this socket send without receiving anything.
    int tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex("tap0"));
    sll.sll_halen = 6;
    std::memcpy(sll.sll_addr, kAllISs.data(), 6);
    ASSERT_GT(sendto(tx, frame->data(), frame->size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0)
        << std::strerror(errno);
    close(tx);
  });
  std::vector<uint8_t> got;
  pollfd p{rx, POLLIN, 0};
  // Other 802.2 frames may turn up on the TAP, so the loop reads on until one parses as IS-IS.
  // Each poll waits up to 3 seconds afresh.
  while (poll(&p, 1, 3000) == 1) {
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(rx, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // Cut to the received size, so that ISISFromFrame compares the length field with the real
    // frame and not with the 2048-byte buffer.
    buf.resize(static_cast<size_t>(n));
    if (ISISFromFrame(buf)) {
      got = buf;
      break;
    }
  }
  close(rx);
  ASSERT_FALSE(got.empty()) << "no IS-IS frame reached the far TAP";
  EXPECT_TRUE(std::equal(kAllISs.begin(), kAllISs.end(), got.begin()));
  EXPECT_TRUE(std::equal(kPeerMAC.begin(), kPeerMAC.end(), got.begin() + 6));
  // Needs no check of its own: `got` was filled only with a frame that ISISFromFrame accepted.
  auto back = ISISFromFrame(got);
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), pdu);
}

}  // namespace
}  // namespace lantix::greendpoint
