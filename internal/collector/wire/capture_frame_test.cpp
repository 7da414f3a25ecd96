/*
 * Checks the frame decoder against hand-built packets: every supported header layout in one table,
 * every reason for refusal in another, then checksum values and a fragment with options. The
 * tables keep each frame in a vector of its own, because a Packet only views the bytes and the
 * frame must outlive it. Broken frames are made from a valid one by changing a few bytes, so that
 * the expected issue comes from the check under test.
 */
#include "internal/collector/wire/capture_frame.h"

#include <gtest/gtest.h>

#include "internal/collector/wire/packetio_test_support.h"

namespace lantix::collector::wire {
namespace {

using testing::BuildEthernet;
using testing::BuildIPv4;
using testing::IP;
using testing::Pattern;

// Builds a fixed 40-byte header followed by the payload. IPv6 has no header checksum, so nothing
// has to be computed after the fields are set.
std::vector<uint8_t> BuildIPv6(uint8_t next, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(40);
  p[0] = 0x6c;  // version 6, traffic class 0xC0 ...
  p[1] = 0x01;  // ... flow label 0x10203
  p[2] = 0x02;
  p[3] = 0x03;
  // The length field counts only what follows the fixed header: 30 bytes of payload are written as
  // 00 1e.
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = next;
  p[7] = 1;
  auto s = IPv6Form(IP("fe80::1"));
  auto d = IPv6Form(IP("ff02::5"));
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(InternetChecksum, KnownValues) {
  // The header of RFC 1071's worked example style: the sum over a valid header is 0.
  auto pkt = BuildIPv4(IP("198.18.0.1"), IP("224.0.0.5"), 89, Pattern(24));
  // Only the first 20 bytes are summed, since the IPv4 checksum does not cover the payload.
  EXPECT_EQ(InternetChecksum(std::span<const uint8_t>(pkt).first(20)), 0);
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  // The lone third byte is the high half of a word padded with zero, which gives 0xfbfd.
  EXPECT_EQ(InternetChecksum(odd), static_cast<uint16_t>(~(0x0102 + 0x0300) & 0xffff));
  // An empty sum is 0, and its complement is 0xffff.
  EXPECT_EQ(InternetChecksum({}), 0xffff);
}

TEST(Packet, DecodesTheNetworkLayerOfEachLinkType) {
  auto payload = Pattern(30);
  auto v4 = BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 89, payload, 0x1234);
  auto v6 = BuildIPv6(89, payload);

  // Two addresses, then tags with VLAN IDs 5 and 6, then type 0x0800 at byte 20, so the IPv4
  // header starts at byte 22.
  std::vector<uint8_t> vlan = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0x00, 0x00, 0x05,
                               0x81, 0x00, 0x00, 0x06, 0x08, 0x00};
  vlan.insert(vlan.end(), v4.begin(), v4.end());
  std::vector<uint8_t> sll(16, 0);
  // The protocol field is at bytes 14 and 15, right before the packet.
  sll[14] = 0x86;
  sll[15] = 0xdd;
  sll.insert(sll.end(), v6.begin(), v6.end());
  std::vector<uint8_t> sll2(20, 0);
  // The second byte stays 0 and completes 0x0800; this header has the protocol field at its start.
  sll2[0] = 0x08;
  sll2.insert(sll2.end(), v4.begin(), v4.end());
  auto padded = BuildEthernet(v4);
  // The payload comparison below would fail if these six bytes were taken as part of the datagram.
  padded.resize(padded.size() + 6, 0xee);  // link padding after the datagram

  struct Case {
    const char* name;
    int link;
    std::vector<uint8_t> frame;
    int version;
  } cases[] = {
      {"ethernet ipv4", kLinkTypeEthernet, BuildEthernet(v4), 4},
      {"ethernet ipv6", kLinkTypeEthernet, BuildEthernet(v6, 0x86dd), 6},
      {"two vlan tags", kLinkTypeEthernet, vlan, 4},
      {"ethernet padding", kLinkTypeEthernet, padded, 4},
      {"linux cooked v1", kLinkTypeLinuxSLL, sll, 6},
      {"linux cooked v2", kLinkTypeLinuxSLL2, sll2, 4},
      {"raw ipv4", kLinkTypeRaw, v4, 4},
      {"raw ipv6 (file type)", kLinkTypeRawFile, v6, 6},
      {"ipv4 link type", kLinkTypeIPv4, v4, 4},
      {"ipv6 link type", kLinkTypeIPv6, v6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p(c.link, c.frame);
    // This first call decodes the frame; the accessors after it return the cached layers.
    EXPECT_EQ(p.Issue(), DecodeIssue::kNone);
    if (c.version == 4) {
      // ASSERT, not EXPECT, because the lines below dereference the pointer.
      ASSERT_NE(p.IPv4(), nullptr);
      EXPECT_EQ(p.IPv6(), nullptr);
      EXPECT_EQ(p.IPv4()->src, IP("198.18.0.1"));
      EXPECT_EQ(p.IPv4()->dst, IP("198.18.0.2"));
      EXPECT_EQ(p.IPv4()->protocol, 89);
      EXPECT_EQ(p.IPv4()->id, 0x1234);
      EXPECT_EQ(p.IPv4()->ttl, 64);
      EXPECT_FALSE(p.IPv4()->IsFragment());
      EXPECT_TRUE(std::equal(p.IPv4()->payload.begin(), p.IPv4()->payload.end(), payload.begin(),
                             payload.end()));
      // A view into the frame, not a copy.
      EXPECT_GE(p.IPv4()->payload.data(), c.frame.data());
      EXPECT_LT(p.IPv4()->payload.data(), c.frame.data() + c.frame.size());
    } else {
      ASSERT_NE(p.IPv6(), nullptr);
      EXPECT_EQ(p.IPv4(), nullptr);
      EXPECT_EQ(p.IPv6()->src, IP("fe80::1"));
      EXPECT_EQ(p.IPv6()->dst, IP("ff02::5"));
      EXPECT_EQ(p.IPv6()->next_header, 89);
      EXPECT_EQ(p.IPv6()->hop_limit, 1);
      // The expected values join nibbles of neighbouring bytes: c from 0x6c and 0 from 0x01 make
      // 0xC0, and the 1 left over begins the flow label.
      EXPECT_EQ(p.IPv6()->traffic_class, 0xC0);
      EXPECT_EQ(p.IPv6()->flow_label, 0x10203u);
      EXPECT_TRUE(std::equal(p.IPv6()->payload.begin(), p.IPv6()->payload.end(), payload.begin(),
                             payload.end()));
    }
  }
}

// The decoder stops at the first check that fails, so a frame with several faults reports the
// earliest one. Some cases rely on this and leave the checksum stale.
TEST(Packet, BadFramesHaveNoLayerAndSayWhy) {
  auto v4 = BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 89, Pattern(30));
  auto v6 = BuildIPv6(89, Pattern(30));
  auto bad_sum = v4;
  bad_sum[8] ^= 1;  // TTL changed after the checksum was made
  auto short_total = v4;
  // The high byte is already 0, so the total becomes 19, one less than the 20-byte header. That is
  // refused before the checksum is looked at.
  short_total[3] = 19;  // total length below the header
  auto long_total = v4;
  // The total goes from 50 to 60 while the frame keeps its 50 bytes.
  long_total[3] += 10;  // more than the frame holds
  // The field has to be zero while the new checksum is computed. With a valid checksum, the length
  // is the only thing wrong with this header.
  long_total[10] = long_total[11] = 0;
  {
    uint16_t s = InternetChecksum(std::span<const uint8_t>(long_total).first(20));
    long_total[10] = static_cast<uint8_t>(s >> 8);
    long_total[11] = static_cast<uint8_t>(s);
  }
  auto bad_ihl = v4;
  // Four words are 16 bytes, less than the smallest header.
  bad_ihl[0] = 0x44;
  auto big_ihl = v4;
  big_ihl[0] = 0x4f;  // 60 bytes of header
  std::vector<uint8_t> v6_short = v6;
  // Leaves 20 of the 30 payload bytes that the header announces.
  v6_short.resize(60);
  std::vector<uint8_t> arp = BuildEthernet(Pattern(28), 0x0806);
  // Bytes 12 and 13 hold an 802.3 length, 0x0030, where Ethernet II has a type. It matches no IP
  // type and no VLAN type, so the result is kNotIP.
  std::vector<uint8_t> llc = {1, 0x80, 0xc2, 0, 0, 0x14, 2, 0, 0, 0, 0, 1, 0x00, 0x30,
                              0xfe, 0xfe, 0x03, 0x83};
  std::vector<uint8_t> version5 = v4;
  // Version 5 in a raw frame gives kNotIP, since the nibble is what selects the decoder. An IPv6
  // packet on the IPv4 link type gives kBadIPHeader instead, as there the link type has already
  // chosen.
  version5[0] = 0x55;

  struct Case {
    const char* name;
    int link;
    std::vector<uint8_t> frame;
    DecodeIssue issue;
  } cases[] = {
      {"unknown link type", 9999, v4, DecodeIssue::kUnknownLinkType},
      {"short ethernet", kLinkTypeEthernet, {1, 2, 3}, DecodeIssue::kTruncatedLink},
      {"vlan tag cut", kLinkTypeEthernet,
       {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0x00, 0x00}, DecodeIssue::kTruncatedLink},
      {"short cooked", kLinkTypeLinuxSLL, {0, 1, 2}, DecodeIssue::kTruncatedLink},
      {"arp", kLinkTypeEthernet, arp, DecodeIssue::kNotIP},
      {"802.3 llc (IS-IS)", kLinkTypeEthernet, llc, DecodeIssue::kNotIP},
      {"raw version 5", kLinkTypeRaw, version5, DecodeIssue::kNotIP},
      {"raw empty", kLinkTypeRaw, {}, DecodeIssue::kTruncatedIP},
      {"ipv4 cut", kLinkTypeRaw, std::vector<uint8_t>(v4.begin(), v4.begin() + 19),
       DecodeIssue::kTruncatedIP},
      {"bad checksum", kLinkTypeRaw, bad_sum, DecodeIssue::kBadIPv4Checksum},
      {"total below header", kLinkTypeRaw, short_total, DecodeIssue::kBadIPHeader},
      {"total beyond frame", kLinkTypeRaw, long_total, DecodeIssue::kTruncatedIP},
      {"ihl below 5", kLinkTypeRaw, bad_ihl, DecodeIssue::kBadIPHeader},
      {"ihl beyond frame", kLinkTypeIPv4,
       std::vector<uint8_t>(big_ihl.begin(), big_ihl.begin() + 40), DecodeIssue::kTruncatedIP},
      {"ipv6 in ipv4 link", kLinkTypeIPv4, v6, DecodeIssue::kBadIPHeader},
      {"ipv6 payload cut", kLinkTypeRaw, v6_short, DecodeIssue::kTruncatedIP},
      {"ipv6 header cut", kLinkTypeIPv6, std::vector<uint8_t>(v6.begin(), v6.begin() + 39),
       DecodeIssue::kTruncatedIP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p(c.link, c.frame);
    EXPECT_EQ(p.IPv4(), nullptr);
    EXPECT_EQ(p.IPv6(), nullptr);
    // Prints the name of the issue found when the comparison fails, as the enum alone would be
    // hard to read.
    EXPECT_EQ(p.Issue(), c.issue) << DecodeIssueName(p.Issue());
  }
}

// Calls DecodeIPv4 directly, without a Packet or a link layer, and leaves out the issue argument,
// which may be null.
TEST(Packet, FragmentFieldsAndOptions) {
  // A header with 4 bytes of options (IHL 6) and a fragment at offset 1480, MF set.
  std::vector<uint8_t> p(24 + 16, 0);
  p[0] = 0x46;
  p[2] = 0;
  // 24 bytes of header and 16 of payload, so the total length is 40.
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = 0xab;
  p[5] = 0xcd;
  // The helper takes the offset in bytes; the header stores it in units of 8, so 1480 becomes 185.
  uint16_t frag = testing::Frag(1480, true);
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[8] = 1;
  p[9] = 47;
  p[12] = 198, p[13] = 18, p[14] = 0, p[15] = 1;
  p[16] = 198, p[17] = 18, p[18] = 0, p[19] = 2;
  p[20] = 0x01, p[21] = 0x01, p[22] = 0x01, p[23] = 0x00;  // NOP NOP NOP EOL
  // Bytes 10 and 11 are still zero here. The sum runs over 24 bytes because the options belong to
  // the header.
  uint16_t s = InternetChecksum(std::span<const uint8_t>(p).first(24));
  p[10] = static_cast<uint8_t>(s >> 8);
  p[11] = static_cast<uint8_t>(s);
  auto l = DecodeIPv4(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->header.size(), 24u);
  // The payload starts after the options: 40 - 24 = 16.
  EXPECT_EQ(l->payload.size(), 16u);
  EXPECT_TRUE(l->more_fragments);
  EXPECT_FALSE(l->dont_fragment);
  EXPECT_EQ(l->fragment_offset, 1480 / 8);
  EXPECT_EQ(l->id, 0xabcd);
  EXPECT_TRUE(l->IsFragment());
}

}  // namespace
}  // namespace lantix::collector::wire
