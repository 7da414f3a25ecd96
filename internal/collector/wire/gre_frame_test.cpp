/*
 * Tests the GRE framing by itself, then the path from a captured packet through the reassembler to
 * the PDU, and last the capture filter's text. IIH supplies the PDUs and EncodeGREISIS wraps them,
 * so the rejected cases mostly differ from an accepted frame in one detail.
 */
#include "internal/collector/wire/gre_frame.h"

#include <gtest/gtest.h>

#include "internal/collector/wire/packetio_isis.h"
#include "internal/collector/wire/packetio_test_support.h"

namespace lantix::collector::wire {
namespace {

using testing::BuildEthernet;
using testing::BuildIPv4;
using testing::Frag;
using testing::IP;
using testing::Pattern;

// Sets just the discriminator and the type byte, which ISISPDUType reads at offset 4 (17 & 0x1f =
// 17). `n` must be at least 5 for these writes, and at least 8 for ISISPDUFromGRE to accept the
// result.
std::vector<uint8_t> IIH(size_t n) {
  std::vector<uint8_t> pdu = Pattern(n);
  pdu[0] = 0x83;
  pdu[4] = 17;  // point-to-point IIH
  return pdu;
}

TEST(GREFrame, EncodesHeaderThenPDU) {
  auto pdu = IIH(100);
  auto out = EncodeGREISIS(pdu);
  ASSERT_EQ(out.size(), 104u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], 0xFE);
  EXPECT_TRUE(std::equal(pdu.begin(), pdu.end(), out.begin() + 4));
  auto back = ISISPDUFromGRE(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 100u);
  EXPECT_EQ(ISISPDUType(*back), 17);
}

TEST(GREFrame, AcceptsOnlyPlainGREWithISIS) {
  auto good = EncodeGREISIS(IIH(20));
  // Changes one byte in a fresh copy, so the cases do not affect each other. Indexes 0 to 3 are
  // the GRE header and 4 is the first PDU byte, which is why with(4, 0x82) breaks the
  // discriminator.
  auto with = [&](size_t i, uint8_t v) {
    auto b = good;
    b[i] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> gre;
    bool ok;
  } cases[] = {
      {"plain", good, true},
      {"shortest PDU", EncodeGREISIS(IIH(8)), true},
      {"PDU of 7 bytes", EncodeGREISIS(std::vector<uint8_t>{0x83, 1, 2, 3, 4, 5, 6}), false},
      {"no PDU", EncodeGREISIS({}), false},
      {"3 bytes", {0, 0, 0}, false},
      {"checksum flag", with(0, 0x80), false},
      {"key flag", with(0, 0x20), false},
      {"sequence flag", with(0, 0x10), false},
      {"version 1", with(1, 0x01), false},
      {"protocol IPv4", [&] { auto b = with(2, 0x08); b[3] = 0x00; return b; }(), false},
      {"protocol 0x01FE", with(2, 0x01), false},
      {"not IS-IS", with(4, 0x82), false},
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so the name is what tells a failing case apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ISISPDUFromGRE(c.gre).has_value(), c.ok);
  }
}

TEST(ISISFromPacket, TakesGREFromTheUnderlayThroughTheReassembler) {
  // Both fragments get this same time, so their age plays no part in the result.
  const Time now = Time{} + std::chrono::seconds(100);
  auto pdu = IIH(1600);
  auto gre = EncodeGREISIS(pdu);

  // Whole packet.
  {
    Reassembler defrag;
    auto frame = BuildEthernet(BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 47, gre));
    auto got = ISISFromPacket(Packet(kLinkTypeEthernet, frame), defrag, now);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(got->pdu.begin(), got->pdu.end(), pdu.begin(), pdu.end()));
  }
  // Two fragments: the first is held, the second completes the PDU.
  {
    Reassembler defrag;
    // The GRE payload is 1604 bytes, split into 1480 and 124. IPv4 counts fragment offsets in
    // units of 8 bytes, so the split must be a multiple of 8: 1480 = 185 * 8.
    std::span<const uint8_t> g(gre);
    auto f1 = BuildEthernet(BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 47, g.first(1480), 5,
                                      Frag(0, true)));
    auto f2 = BuildEthernet(BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 47, g.subspan(1480), 5,
                                      Frag(1480, false)));
    EXPECT_FALSE(ISISFromPacket(Packet(kLinkTypeEthernet, f1), defrag, now));
    // This has to be the same Reassembler that took the first fragment, since the held bytes live
    // there.
    auto got = ISISFromPacket(Packet(kLinkTypeEthernet, f2), defrag, now);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->datagram.reassembled());
    EXPECT_TRUE(std::equal(got->pdu.begin(), got->pdu.end(), pdu.begin(), pdu.end()));
  }
  // Another protocol, GRE carrying IPv4, and a frame that is no IP: dropped.
  {
    Reassembler defrag;
    // The payload is the valid GRE frame from above; only the IP protocol, 17 instead of 47,
    // causes the drop.
    auto udp = BuildEthernet(BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 17, gre));
    auto gre_ip = gre;
    gre_ip[2] = 0x08;
    gre_ip[3] = 0x00;
    auto inner = BuildEthernet(BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 47, gre_ip));
    auto arp = BuildEthernet(Pattern(28), 0x0806);
    EXPECT_FALSE(ISISFromPacket(Packet(kLinkTypeEthernet, udp), defrag, now));
    EXPECT_FALSE(ISISFromPacket(Packet(kLinkTypeEthernet, inner), defrag, now));
    EXPECT_FALSE(ISISFromPacket(Packet(kLinkTypeEthernet, arp), defrag, now));
  }
}

TEST(ISISCaptureFilter, RemoteIsTheSource) {
  // The first argument is the local end and the second the remote one, so the filter matches what
  // the remote sends here and not this host's own packets.
  EXPECT_EQ(ISISCaptureFilter(IP("192.0.2.1"), IP("192.0.2.2")),
            "proto gre and src host 192.0.2.2 and dst host 192.0.2.1");
}

}  // namespace
}  // namespace lantix::collector::wire
