// Packet I/O over real sockets and captures between two network namespaces joined
// by a veth pair (and a TUN device for a link that is not Ethernet).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "internal/collector/wire/gre_frame.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/packetio_isis.h"
#include "internal/collector/wire/packetio_test_support.h"
#include "internal/collector/wire/packetio_v6.h"
#include "internal/collector/wire/rawsock.h"

namespace lantix::collector::wire {
namespace {

using namespace std::chrono_literals;
using testing::BuildIPv4;
using testing::Frag;
using testing::IP;
using testing::Netns;
using testing::Pattern;
using testing::VethPair;

// Reads until `want` accepts a packet or `limit` passes; read time-outs are waited
// through. True when a packet was accepted.
bool ReadUntil(CaptureSource& src, const std::function<bool(const Packet&)>& want,
               std::chrono::milliseconds limit = 5s) {
  // The limit is checked only between reads, so a call can outlast it by one read time-out.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto p = src.Next();
    if (!p) {
      // An idle link is no failure; any other read error fails the test at once instead of using
      // up the limit.
      if (p.error().code() == Code::kDeadlineExceeded) continue;
      ADD_FAILURE() << p.error().message();
      return false;
    }
    if (want(*p)) return true;
  }
  // Running out of time records no failure here, so the caller has to check the result or its own
  // flags.
  return false;
}

bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // With both end iterators given, std::equal also compares the lengths, so a truncated payload
  // does not pass as a match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A UDP datagram from `ns`, to check that a capture filter keeps it out.
void SendUDP(const Netns& ns, int family, const char* dst, uint16_t port) {
  ns.In([&] {
    int fd = ::socket(family, SOCK_DGRAM, 0);
    // A failed ASSERT returns from this lambda only; the calling test is marked failed but carries
    // on.
    ASSERT_GE(fd, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      inet_pton(AF_INET, dst, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      inet_pton(AF_INET6, dst, &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    const char msg[] = "not ospf";
    EXPECT_GT(::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ::close(fd);
  });
}

class PacketIONetns : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_ROOT();
    net_ = std::make_unique<VethPair>();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use net_ without
    // checking it.
    ASSERT_TRUE(net_->ok) << net_->error;
  }
  const Netns& A() { return net_->a; }
  const Netns& B() { return net_->b; }

  std::unique_ptr<VethPair> net_;
  std::shared_ptr<testing::LineRecorder> rec_ = std::make_shared<testing::LineRecorder>();
  logging::Logger log_ = testing::RecordingLogger(rec_);
};

// One unicast and one multicast packet from A must reach B unchanged, with TTL 1 and TOS 0xC0,
// while B's filter stops a UDP datagram.
TEST_F(PacketIONetns, OSPFv2UnicastAndMulticast) {
  auto a = A().In([&] { return NewPacketIO("va", IP("198.18.0.1"), log_); });
  ASSERT_TRUE(a) << a.error().message();
  auto b = B().In([&] { return NewPacketIO("vb", IP("198.18.0.2"), log_); });
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->LinkType(), kLinkTypeEthernet);
  EXPECT_EQ(rec_->Count("BPF filter applied"), 2u);
  EXPECT_EQ(rec_->Count("joined multicast group"), 2u);
  auto opened = rec_->With("raw send socket opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0].find("\"component\":\"packetio\""), std::string::npos);
  EXPECT_NE(opened[0].find("\"iface\":\"va\""), std::string::npos);

  // Both captures have been live since NewPacketIO returned, so packets sent before the first Next
  // wait in the capture's buffer.
  CaptureSource at_b = (*b)->PacketSource();
  CaptureSource at_a = (*a)->PacketSource();
  auto hello = Pattern(44, 1);
  auto lsu = Pattern(200, 2);
  // The UDP datagram goes out ahead of the OSPF packets, so if the filter let it through it would
  // be read before the loop can end.
  SendUDP(A(), AF_INET, "198.18.0.2", 4000);
  ASSERT_TRUE((*a)->Send(hello, IP("198.18.0.2")));
  ASSERT_TRUE((*a)->SendMulticast(lsu));

  bool got_unicast = false, got_multicast = false, other = false;
  ReadUntil(at_b, [&](const Packet& p) {
    // No reassembler is needed, as 44 and 200 bytes travel unfragmented.
    auto d = IPv4Datagram(p, nullptr, Now());
    if (!d || d->ip().protocol != kIPProtocolOSPF) {
      other = true;  // the filter lets only OSPF through
      return false;
    }
    auto payload = OSPFv2Payload(*d, (*b)->localIP());
    EXPECT_TRUE(payload);
    EXPECT_EQ(d->ip().src, IP("198.18.0.1"));
    EXPECT_EQ(d->ip().ttl, 1);
    EXPECT_EQ(d->ip().tos, 0xC0);
    // The destination tells the two packets apart, and reading goes on until both have matched, in
    // whichever order they come.
    if (d->ip().dst == IP("198.18.0.2")) got_unicast = payload && Same(*payload, hello);
    if (d->ip().dst == IP("224.0.0.5")) got_multicast = payload && Same(*payload, lsu);
    return got_unicast && got_multicast;
  });
  EXPECT_TRUE(got_unicast);
  EXPECT_TRUE(got_multicast);
  EXPECT_FALSE(other);

  // The sender's own capture sees its packets leave; the receive check drops them.
  bool own_seen = ReadUntil(at_a, [&](const Packet& p) {
    auto d = IPv4Datagram(p, nullptr, Now());
    if (!d || d->ip().src != IP("198.18.0.1")) return false;
    EXPECT_FALSE(OSPFv2Payload(*d, (*a)->localIP()));
    return true;
  });
  EXPECT_TRUE(own_seen);

  // An IPv6 destination is refused before anything is sent.
  auto st = (*a)->Send(hello, IP("fd00::2"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "OSPFv2 Send requires IPv4 destination, got fd00::2");
}

TEST_F(PacketIONetns, OSPFv2FragmentedByTheKernelIsReassembled) {
  auto a = A().In([&] { return NewPacketIO("va", IP("198.18.0.1"), log_); });
  ASSERT_TRUE(a) << a.error().message();
  auto b = B().In([&] { return NewPacketIO("vb", IP("198.18.0.2"), log_); });
  ASSERT_TRUE(b) << b.error().message();
  CaptureSource src = (*b)->PacketSource();
  // More than one frame can hold: with an MTU of 1500 a fragment carries at most 1480 bytes, so
  // 4000 bytes are split into 1480, 1480 and 1040, the three fragments expected below.
  auto big = Pattern(4000, 9);
  ASSERT_TRUE((*a)->Send(big, IP("198.18.0.2")));
  // One Reassembler has to serve all the reads, because it holds the earlier fragments until the
  // last one arrives.
  Reassembler defrag;
  int fragments = 0;
  bool whole = ReadUntil(src, [&](const Packet& p) {
    if (p.IPv4() && p.IPv4()->IsFragment()) ++fragments;
    auto d = IPv4Datagram(p, &defrag, Now());
    if (!d) return false;
    auto payload = OSPFv2Payload(*d, (*b)->localIP());
    return payload && Same(*payload, big);
  });
  EXPECT_TRUE(whole);
  EXPECT_GE(fragments, 3);
  // A completed datagram must leave nothing behind in the reassembler.
  EXPECT_EQ(defrag.Pending(), 0u);
}

// Tries an idle read, a read that Close interrupts from another thread, and calls made after
// Close. The error code tells them apart: kDeadlineExceeded means read again, kUnavailable means
// the capture is gone.
TEST_F(PacketIONetns, CloseEndsAWaitingReadAndLaterCalls) {
  auto b = B().In([&] { return NewPacketIO("vb", IP("198.18.0.2"), log_); });
  ASSERT_TRUE(b) << b.error().message();
  CaptureSource src = (*b)->PacketSource();

  // Nothing arrives: the read gives up after the 500 ms read time-out.
  auto t0 = std::chrono::steady_clock::now();
  auto idle = src.Next();
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().code(), Code::kDeadlineExceeded);
  // The range of 400 ms to 2 s leaves room around the time-out for timer granularity and a busy
  // machine.
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 2s);

  // Starts with a code that the check after the join does not accept, so a reader that never
  // stored a result cannot pass.
  Result<Packet> last = Fail(Code::kInternal, "not read");
  std::chrono::steady_clock::duration blocked{};
  std::thread reader([&] {
    auto start = std::chrono::steady_clock::now();
    // Time-outs are read through, so the loop ends only on a packet or on another error, here the
    // one that Close causes.
    do {
      last = src.Next();
    } while (!last && last.error().code() == Code::kDeadlineExceeded);
    blocked = std::chrono::steady_clock::now() - start;
  });
  // Gives the reader time to enter Next, yet stays well inside its first 500 ms time-out, so that
  // Close meets a waiting read.
  std::this_thread::sleep_for(200ms);
  (*b)->Close();
  // The reader writes last and blocked without a lock, so they may be looked at only after the
  // join.
  reader.join();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code(), Code::kUnavailable);
  // blocked counts from the reader's start and so includes most of the 200 ms sleep; the rest
  // leaves room for one full read time-out after Close.
  EXPECT_LT(blocked, 1500ms);

  (*b)->Close();
  // A repeated Close logs its line again, hence two lines for two calls.
  EXPECT_EQ(rec_->Count("packet I/O closed"), 2u);
  auto st = (*b)->Send(Pattern(24), IP("198.18.0.1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("sendto 198.18.0.1: ")) << st.error().message();
  // A source taken after Close must fail as well, not only the one that was taken before it.
  auto after = (*b)->PacketSource().Next();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), Code::kUnavailable);
}

// Opening fails either at the bind of the send socket or at the capture, and the start of the
// message shows which. In the second case the socket is already open and must be closed again.
TEST_F(PacketIONetns, OpenFailuresAreReportedAndCloseWhatWasOpen) {
  // An address that is not on the host cannot be bound.
  auto unbound = B().In([&] { return NewPacketIO("vb", IP("198.18.0.99"), log_); });
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(),
            "open send socket: bind to 198.18.0.99 on interface vb: Cannot assign requested address");
  // A missing interface whose address is not on the host: the bind names it.
  auto gone = B().In([&] { return NewPacketIO("lxcio-gone0", IP("198.18.0.98"), log_); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "open send socket: bind to 198.18.0.98 on interface lxcio-gone0 (no such interface): Cannot assign "
            "requested address");
  // A missing interface: the socket opened, the capture did not.
  auto no_iface = B().In([&] { return NewPacketIO("lxcio-none0", IP("198.18.0.2"), log_); });
  ASSERT_FALSE(no_iface);
  EXPECT_TRUE(no_iface.error().message().starts_with("open pcap: pcap open lxcio-none0: "))
      << no_iface.error().message();
  EXPECT_TRUE(no_iface.error().message().ends_with(" (need root or CAP_NET_RAW)"));
  EXPECT_EQ(no_iface.error().code(), Code::kNotFound);
  // One line in all: the two bind failures above ended before there was anything for Close to
  // release.
  EXPECT_EQ(rec_->Count("packet I/O closed"), 1u) << "the opened socket was closed";
  // The IS-IS side takes the same path, with NewPacketIOISIS calling Close when OpenPcap fails.
  auto isis = B().In([&] {
    return NewPacketIOISIS("lxcio-none0", IP("198.18.0.2"), IP("198.18.0.1"), log_);
  });
  ASSERT_FALSE(isis);
  EXPECT_TRUE(isis.error().message().starts_with("open pcap: pcap open lxcio-none0: "));
  EXPECT_EQ(rec_->Count("IS-IS packet I/O closed"), 1u);
}

// A TUN device in `ns` kept open by the test, so that it has a carrier and the test
// can inject packets into it.
class Tun {
 public:
  Tun(const Netns& ns, const char* name) {
    fd_ = ns.In([&] {
      // The device belongs to the network namespace in which /dev/net/tun is opened, so this has
      // to run inside ns. The descriptor works from any namespace afterwards, which Inject uses.
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) return -1;
      ifreq ifr{};
      // IFF_NO_PI leaves out the 4-byte header that would otherwise precede each packet, so Inject
      // can write a bare IP packet.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      // ifr was zeroed and its last name byte is not written, so the name stays terminated even
      // when a long one is cut.
      std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }
  ~Tun() {
    // The device is not persistent, so closing its descriptor also removes it.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Inject(std::span<const uint8_t> packet) const {
    // Each write to a TUN descriptor is one whole packet, which the kernel treats as received on
    // the device; a short count therefore means failure.
    return ::write(fd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
  }

 private:
  int fd_ = -1;
};

// Packets on a TUN link have no Ethernet header, so both the OSPFv2 and the OSPFv3 side must warn
// in their own words and set no filter.
TEST_F(PacketIONetns, NonEthernetLinkIsCapturedWithoutFilter) {
  Tun tun(B(), "tn0");
  ASSERT_TRUE(tun.ok());
  ASSERT_TRUE(B().Ip("addr add 198.18.1.1/24 dev tn0"));
  // nodad skips duplicate address detection; until that finished, the address would be tentative
  // and could not be bound.
  ASSERT_TRUE(B().Ip("addr add fe80::a/64 dev tn0 nodad"));
  ASSERT_TRUE(B().Ip("link set tn0 up"));

  auto v2 = B().In([&] { return NewPacketIO("tn0", IP("198.18.1.1"), log_); });
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(rec_->Count("BPF filter applied"), 0u);
  auto warn = rec_->With(
      "non-Ethernet interface detected, skipping BPF filter (libpcap arptype 778 workaround)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"link_type\":" + std::to_string((*v2)->LinkType())), std::string::npos)
      << warn[0];
  EXPECT_NE((*v2)->LinkType(), kLinkTypeEthernet);

  auto v3 = B().In([&] { return NewPacketIOV6("tn0", IP("fe80::a"), log_); });
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_EQ(rec_->Count(
                "non-Ethernet interface detected, skipping BPF filter (GRE arptype workaround)"),
            1u);

  // Without a filter every packet of the link is seen; the receive checks pick out
  // the OSPF packets from the router.
  CaptureSource src = (*v2)->PacketSource();
  auto udp = BuildIPv4(IP("198.18.1.2"), IP("198.18.1.1"), 17, Pattern(16));
  // The last three arguments are the IP id 77, a fragment field of 0, which makes it a whole
  // datagram, and TTL 1.
  auto ospf = BuildIPv4(IP("198.18.1.2"), IP("224.0.0.5"), 89, Pattern(48, 5), 77, 0, 1);
  ASSERT_TRUE(tun.Inject(udp));
  ASSERT_TRUE(tun.Inject(ospf));
  bool saw_udp = false;
  bool saw_ospf = ReadUntil(src, [&](const Packet& p) {
    auto d = IPv4Datagram(p, nullptr, Now());
    // The kernel may send packets of its own on the link, such as IPv6 router solicitations;
    // without an IPv4 layer they are passed over.
    if (!d) return false;
    // The UDP packet was injected first, so it is read before the OSPF packet ends the loop; in
    // the other order this flag could stay false.
    if (d->ip().protocol == 17) saw_udp = true;
    auto payload = OSPFv2Payload(*d, (*v2)->localIP());
    return payload && Same(*payload, Pattern(48, 5));
  });
  EXPECT_TRUE(saw_ospf);
  EXPECT_TRUE(saw_udp);
}

// The OSPFv3 counterpart of the first test, run between the link-local addresses that
// LinkLocalAddr finds on each end.
TEST_F(PacketIONetns, OSPFv3LinkLocalUnicastAndMulticast) {
  auto la = A().In([] { return LinkLocalAddr("va"); });
  ASSERT_TRUE(la) << la.error().message();
  auto lb = B().In([] { return LinkLocalAddr("vb"); });
  ASSERT_TRUE(lb) << lb.error().message();
  EXPECT_TRUE(IsLinkLocalUnicastIPv6(*la));

  auto a = A().In([&] { return NewPacketIOV6("va", *la, log_); });
  ASSERT_TRUE(a) << a.error().message();
  auto b = B().In([&] { return NewPacketIOV6("vb", *lb, log_); });
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*a)->LocalIP(), *la);
  auto filter = rec_->With("BPF filter applied");
  ASSERT_EQ(filter.size(), 2u);
  EXPECT_NE(filter[0].find("\"filter\":\"ip6 proto 89\""), std::string::npos);
  EXPECT_NE(filter[0].find("\"component\":\"packetio-v6\""), std::string::npos);
  EXPECT_EQ(rec_->Count("joined IPv6 multicast group"), 2u);
  // A checksum filled in by the kernel would change payload bytes, and the comparisons with hello
  // and dbd below would fail.
  EXPECT_EQ(rec_->Count("failed to disable kernel IPv6 checksum, may double-compute"), 0u);

  CaptureSource src = (*b)->PacketSource();
  auto hello = Pattern(40, 3);
  auto dbd = Pattern(60, 4);
  SendUDP(A(), AF_INET6, "fd00::2", 4000);
  ASSERT_TRUE((*a)->SendMulticast(hello));
  ASSERT_TRUE((*a)->Send(dbd, *lb));
  bool got_multicast = false, got_unicast = false, other = false;
  ReadUntil(src, [&](const Packet& p) {
    const IPv6Layer* ip = p.IPv6();
    auto payload = OSPFv3Payload(p, (*b)->LocalIP());
    // OSPFv3Payload also drops packets from B's own address, so other stays false only if
    // everything captured is OSPFv3 from another source.
    if (!ip || !payload) {
      other = true;
      return false;
    }
    EXPECT_EQ(ip->src, *la);
    EXPECT_EQ(ip->hop_limit, 1);
    EXPECT_EQ(ip->traffic_class, 0xC0);
    if (ip->dst == IP("ff02::5")) got_multicast = Same(*payload, hello);
    if (ip->dst == *lb) got_unicast = Same(*payload, dbd);
    return got_multicast && got_unicast;
  });
  EXPECT_TRUE(got_multicast);
  EXPECT_TRUE(got_unicast);
  EXPECT_FALSE(other);

  (*a)->Close();
  (*a)->Close();
  EXPECT_EQ(rec_->Count("IPv6 packet I/O closed"), 2u);
  EXPECT_FALSE((*a)->Send(hello, *lb));
}

// br-ll gets its link-local address one second late and br-g gets only a global one, so the first
// call has to wait and the second has to give up.
TEST_F(PacketIONetns, LinkLocalAddrWaitsForTheAddress) {
  ASSERT_TRUE(A().Ip("link add br-ll type bridge"));
  // Keeps the kernel from generating a link-local address when the bridge comes up, so it must be
  // set before the link is; fe80::77 is then the only one to find.
  ASSERT_TRUE(A().Ip("link set br-ll addrgenmode none"));
  ASSERT_TRUE(A().Ip("link add br-g type bridge"));
  ASSERT_TRUE(A().Ip("link set br-g addrgenmode none"));
  ASSERT_TRUE(A().Ip("addr add fd00:9::9/64 dev br-g nodad"));
  ASSERT_TRUE(A().Ip("link set br-ll up"));
  ASSERT_TRUE(A().Ip("link set br-g up"));

  std::thread later([&] {
    std::this_thread::sleep_for(1s);
    A().Ip("addr add fe80::77/64 dev br-ll nodad");
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got = A().In([] { return LinkLocalAddr("br-ll"); });
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined ahead of the first ASSERT, because returning from the test with a joinable std::thread
  // would terminate the process.
  later.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, IP("fe80::77"));
  // The address appears about 1 s after the call begins: 900 ms shows that the call waited, and 3
  // s is the point at which it would have given up.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);

  // Only fe80::/10 counts: a global address is passed over until the time is up.
  t0 = std::chrono::steady_clock::now();
  auto none = A().In([] { return LinkLocalAddr("br-g"); });
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no IPv6 link-local address on br-g after 3s");
  EXPECT_GE(took, 2900ms);
}

// Each end names the other as its remote, so the two capture filters mirror each other and each
// lets in only its peer's packets.
TEST_F(PacketIONetns, ISISInGREBetweenRawSockets) {
  auto a = A().In([&] { return NewPacketIOISIS("va", IP("198.18.0.1"), IP("198.18.0.2"), log_); });
  ASSERT_TRUE(a) << a.error().message();
  auto b = B().In([&] { return NewPacketIOISIS("vb", IP("198.18.0.2"), IP("198.18.0.1"), log_); });
  ASSERT_TRUE(b) << b.error().message();
  auto opened = rec_->With("pcap receive handle opened on underlay");
  ASSERT_EQ(opened.size(), 2u);
  // Index 1 is B's line, since B was opened second; its filter has A as the source.
  EXPECT_NE(opened[1].find(
                "\"filter\":\"proto gre and src host 198.18.0.1 and dst host 198.18.0.2\""),
            std::string::npos)
      << opened[1];
  EXPECT_NE(opened[1].find("\"underlay\":\"vb\""), std::string::npos);
  EXPECT_EQ(rec_->Count("raw GRE send socket opened (proto 47, OSI 0x00FE)"), 2u);

  // The interface that carries an underlay address.
  auto iface = B().In([] { return InterfaceForIP(IP("198.18.0.2")); });
  ASSERT_TRUE(iface) << iface.error().message();
  EXPECT_EQ(*iface, "vb");
  auto nowhere = B().In([] { return InterfaceForIP(IP("198.18.0.77")); });
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "no interface found with address 198.18.0.77");

  // A GRE packet from another source: the capture filter keeps it out.
  ASSERT_TRUE(A().Ip("addr add 198.18.0.3/24 dev va"));
  auto stranger = A().In([&] {
    return NewPacketIOISIS("va", IP("198.18.0.3"), IP("198.18.0.2"), log_);
  });
  ASSERT_TRUE(stranger) << stranger.error().message();

  std::vector<uint8_t> pdu = Pattern(100, 6);
  // ISISFromPacket returns only what ISISPDUFromGRE accepts, so the pattern gets the IS-IS
  // discriminator in byte 0 and a PDU type in byte 4.
  pdu[0] = kISISDiscriminator;
  pdu[4] = 17;
  std::vector<uint8_t> foreign = pdu;
  foreign[5] = 0xEE;
  CaptureSource at_b = (*b)->PacketSource();
  // Sent before the wanted PDU, so a packet that slipped past the filter would be read before the
  // loop ends.
  ASSERT_TRUE((*stranger)->Send(foreign));
  ASSERT_TRUE((*a)->Send(pdu));
  Reassembler defrag;
  bool from_stranger = false;
  bool got = ReadUntil(at_b, [&](const Packet& p) {
    const IPv4Layer* ip = p.IPv4();
    if (!ip) return false;
    if (ip->src == IP("198.18.0.3")) from_stranger = true;
    EXPECT_EQ(ip->protocol, kIPProtocolGRE);
    EXPECT_EQ(ip->ttl, 255);
    // 4 bytes of GRE header and the 100-byte PDU.
    EXPECT_EQ(ip->payload.size(), 104u);
    auto r = ISISFromPacket(p, defrag, Now());
    // Bytes 2 and 3 of the GRE header hold the protocol type 0x00FE, so byte 3 must be 0xFE.
    return r && Same(r->pdu, pdu) && ip->payload[3] == 0xFE;
  });
  EXPECT_TRUE(got);
  EXPECT_FALSE(from_stranger);

  // And back the other way.
  CaptureSource at_a = (*a)->PacketSource();
  ASSERT_TRUE((*b)->Send(pdu));
  EXPECT_TRUE(ReadUntil(at_a, [&](const Packet& p) {
    auto r = ISISFromPacket(p, defrag, Now());
    return r && Same(r->pdu, pdu);
  }));

  (*a)->Close();
  (*a)->Close();
  EXPECT_EQ(rec_->Count("IS-IS packet I/O closed"), 2u);
  EXPECT_FALSE((*a)->Send(pdu));
}

// Sends the pieces of two datagrams interleaved. 0x0101 must come out whole although its last
// piece arrives first, and 0x0202 must be refused for its overlap without disturbing the other.
TEST_F(PacketIONetns, HandBuiltFragmentsAreReassembledAndOverlapsRefused) {
  auto b = B().In([&] { return NewPacketIOISIS("vb", IP("198.18.0.2"), IP("198.18.0.1"), log_); });
  ASSERT_TRUE(b) << b.error().message();
  // IPPROTO_RAW sends the IPv4 headers the test builds, fragment fields included.
  auto raw = A().In([] { return OpenRawSocket(AF_INET, IPPROTO_RAW); });
  ASSERT_TRUE(raw) << raw.error().message();
  // Closes the raw socket on every way out of the test, including a failed ASSERT that returns
  // early.
  struct Closer {
    int fd;
    ~Closer() { CloseFD(fd); }
  } closer{*raw};

  std::vector<uint8_t> pdu = Pattern(3000, 8);
  pdu[0] = kISISDiscriminator;
  pdu[4] = 20;  // level-2 LSP
  // 4 bytes of header and 3000 of PDU make 3004, cut below at 1200 and 2400, which leaves 604 for
  // the last piece. Only the piece at offset 0 holds the GRE header.
  const std::vector<uint8_t> gre = EncodeGREISIS(pdu);
  auto send = [&](uint16_t id, uint32_t offset, uint32_t length, bool more) {
    std::span<const uint8_t> part(gre.data() + offset, length);
    // IPv4 counts fragment offsets in units of 8 bytes, so the offsets passed in must be multiples
    // of 8: 1200 is 150 units, 1192 is 149.
    auto pkt = BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), kIPProtocolGRE, part, id,
                         Frag(offset, more), 255);
    ASSERT_TRUE(SendTo(*raw, AF_INET, pkt, IP("198.18.0.2")));
  };
  // Datagram 0x0101 out of order; datagram 0x0202 with an overlapping piece.
  send(0x0101, 2400, static_cast<uint32_t>(gre.size()) - 2400, false);
  send(0x0202, 0, 1200, true);
  // Begins at 1192 while the piece before it runs to 1200, so 8 bytes are covered twice.
  send(0x0202, 1192, 1208, true);
  send(0x0101, 0, 1200, true);
  send(0x0101, 1200, 1200, true);

  CaptureSource src = (*b)->PacketSource();
  Reassembler defrag;
  int fragments = 0;
  bool got = ReadUntil(src, [&](const Packet& p) {
    if (p.IPv4() && p.IPv4()->IsFragment()) ++fragments;
    auto r = ISISFromPacket(p, defrag, Now());
    if (!r) return false;
    EXPECT_TRUE(r->datagram.reassembled());
    EXPECT_EQ(r->datagram.ip().id, 0x0101);
    return Same(r->pdu, pdu);
  });
  EXPECT_TRUE(got);
  // 0x0101 is completed only by the last piece sent, so all five have been read when the loop
  // ends.
  EXPECT_EQ(fragments, 5);
  EXPECT_EQ(defrag.stats().reassembled, 1u);
  // The overlap counts as one refusal and its datagram is given up as a whole, so nothing of
  // 0x0202 stays pending either.
  EXPECT_EQ(defrag.stats().refused, 1u);
  EXPECT_EQ(defrag.Pending(), 0u);
}

}  // namespace
}  // namespace lantix::collector::wire
