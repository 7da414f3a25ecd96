/*
 * Checks that OSPFv3 packets survive encoding and decoding, and that malformed input is refused
 * with an exact message. Most cases run in a loop: fill a body struct, Marshal it into a 2048-byte
 * buffer, parse the first n bytes it reports, and compare the result with the original. Since a
 * round trip alone could hide an error made the same way in both directions, a Hello checksummed
 * by the Linux kernel and the fixture files serve as outside references. The tests share no
 * mutable state, but within a test one buffer is often reused, so results must be read before the
 * next Marshal overwrites it.
 */
#include "internal/ospf/v3/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ospf/v3/test_support.h"

namespace lantix::ospf::v3 {
namespace {

using testing::BuildLSA;
using testing::IP4;
using testing::ReadFixture;

// ::1, used as both source and destination wherever the expected checksum came from the kernel.
// The checksum covers both addresses, so changing this value breaks those byte comparisons.
IPv6Address Loopback() {
  IPv6Address a{};
  a[15] = 1;
  return a;
}
// fe80::last, so two calls with different arguments give sources that differ in one byte of the
// pseudo-header.
IPv6Address LinkLocal(uint8_t last) {
  IPv6Address a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[15] = last;
  return a;
}
// ff02::5, the multicast group of all OSPF routers, the usual destination of Hellos.
IPv6Address AllSPFRouters() {
  IPv6Address a{};
  a[0] = 0xff;
  a[1] = 0x02;
  a[15] = 5;
  return a;
}

// A Hello whose checksum the Linux kernel computed (raw socket, checksum offload at
// byte 12, from ::1 to ::1).
const std::vector<uint8_t> kKernelHello = {
    0x03, 0x01, 0x00, 0x28, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xe6, 0x0a,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x13, 0x00, 0x0a, 0x00, 0x28,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x02};

// The expected values can be read off the bytes of kKernelHello: the length 0x0028 is 40, and
// bytes 12-13 hold 0xe60a.
TEST(Header, UnmarshalAndErrors) {
  Header h;
  ASSERT_TRUE(h.Unmarshal(kKernelHello).has_value());
  EXPECT_EQ(h.Version, 3);
  EXPECT_EQ(h.Type, kPacketHello);
  EXPECT_EQ(h.PacketLength, 40);
  EXPECT_EQ(h.RouterID, IP4(10, 0, 0, 1));
  EXPECT_EQ(h.AreaID, 0u);
  EXPECT_EQ(h.Checksum, 0xe60a);
  EXPECT_EQ(h.InstanceID, 0);

  // Four bytes of padding in front, decoded at offset 4, must give the same header. A field read
  // from a fixed position instead of relative to the offset would show up here.
  std::vector<uint8_t> shifted(4, 0);
  shifted.insert(shifted.end(), kKernelHello.begin(), kKernelHello.end());
  Header at;
  ASSERT_TRUE(at.Unmarshal(shifted, 4).has_value());
  EXPECT_EQ(at, h);

  // One byte short of a header. The message is compared whole, so its wording is part of what this
  // test fixes.
  auto err = h.Unmarshal(std::span(kKernelHello).first(15));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "buffer too small for OSPFv3 header: need 16, have 15");
  // Offset 30 leaves 10 of the 40 bytes. Offset 1000 lies past the end, where an unguarded size
  // minus offset in size_t would wrap to a huge number and seem to leave enough room.
  EXPECT_FALSE(h.Unmarshal(kKernelHello, 30).has_value());
  EXPECT_FALSE(h.Unmarshal(kKernelHello, 1000).has_value());
}

TEST(PacketChecksum, MatchesKernelAndCoversPseudoHeader) {
  // The packet already carries its checksum, yet the result equals it, because bytes 12-13 count
  // as zero. A caller need not clear them first.
  EXPECT_EQ(PacketChecksum(kKernelHello, Loopback(), Loopback()), 0xe60a);

  // These fields restate kKernelHello, so Marshal has to reproduce the kernel's packet byte for
  // byte. The two designated router fields stay at their default of zero, as they are in that
  // packet.
  HelloPacket hello;
  hello.InterfaceID = 1;
  hello.RouterPriority = 1;
  hello.Options = 0x000113;
  hello.HelloInterval = 10;
  hello.RouterDeadInterval = 40;
  hello.Neighbors = {IP4(10, 0, 0, 2)};
  std::vector<uint8_t> buf(2048);
  auto n = hello.Marshal(buf, IP4(10, 0, 0, 1), 0, 0, Loopback(), Loopback());
  ASSERT_TRUE(n.has_value());
  // The buffer is larger than the packet, so the comparison covers just the n bytes written, here
  // 40.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), kKernelHello);

  // Another source or destination gives another checksum.
  auto m = hello.Marshal(buf, IP4(10, 0, 0, 1), 0, 0, LinkLocal(1), AllSPFRouters());
  ASSERT_TRUE(m.has_value());
  // Reads the stored checksum in network byte order, high byte first.
  uint16_t other = static_cast<uint16_t>((buf[12] << 8) | buf[13]);
  EXPECT_NE(other, 0xe60a);
  // Recomputing over the finished packet with the same addresses gives the stored value. With the
  // source's last byte changed from 1 to 2 it must not, which shows that the source address enters
  // the sum.
  EXPECT_EQ(PacketChecksum(std::span(buf).first(*m), LinkLocal(1), AllSPFRouters()), other);
  EXPECT_NE(PacketChecksum(std::span(buf).first(*m), LinkLocal(2), AllSPFRouters()), other);
}

TEST(Hello, RoundTripWithInstanceAndArea) {
  HelloPacket hello;
  hello.InterfaceID = 0x01020304;
  hello.RouterPriority = 7;
  // Uses all 24 bits. Options share a 32-bit word with the router priority, so a wrong shift or
  // mask would damage one of the two.
  hello.Options = 0xABCDEF;
  // The largest value a 16-bit interval can hold.
  hello.HelloInterval = 65535;
  hello.RouterDeadInterval = 40;
  hello.DesignatedRouter = IP4(1, 1, 1, 1);
  hello.BackupDesignatedRouter = IP4(2, 2, 2, 2);
  hello.Neighbors = {IP4(3, 3, 3, 3), IP4(4, 4, 4, 4)};
  std::vector<uint8_t> buf(2048);
  auto n = hello.Marshal(buf, IP4(9, 9, 9, 9), IP4(0, 0, 0, 1), 64, LinkLocal(1), AllSPFRouters());
  ASSERT_TRUE(n.has_value());
  // Header 16, fixed Hello part 20, two neighbors of 4 bytes: 44 in all.
  EXPECT_EQ(*n, 16u + 20 + 8);
  auto p = ParseHello(std::span(buf).first(*n));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->body, hello);
  EXPECT_EQ(p->header.RouterID, IP4(9, 9, 9, 9));
  EXPECT_EQ(p->header.AreaID, 1u);
  EXPECT_EQ(p->header.InstanceID, 64);
  EXPECT_EQ(p->header.PacketLength, *n);

  // Bytes past the packet length are not part of the packet.
  std::vector<uint8_t> padded(buf.begin(), buf.begin() + *n + 6);
  // 50 bytes are given, but the header says 44. If the extra six were taken as body, the neighbor
  // list would be 14 bytes, which is not a multiple of 4, and the parse would fail.
  auto q = ParseHello(padded);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->body, hello);
}

TEST(DBD, LSRAndLSAckRoundTrip) {
  // Initialized by position: age, type, link state ID, advertising router, sequence number,
  // checksum, length. The checksums are invented, which does no harm because these packets carry
  // headers without the LSA bodies that a checksum would be verified against.
  LSAHeader a{1, kRouterLSA, 0, IP4(1, 1, 1, 1), 0x80000001, 0x1111, 40};
  LSAHeader b{2, kNetworkLSA, 6, IP4(3, 3, 3, 3), 0x80000002, 0x2222, 32};
  std::vector<uint8_t> buf(2048);

  // All three flag bits are set together, giving 0x07.
  DBDPacket dbd{0x000113, 1500, kDBDFlagI | kDBDFlagM | kDBDFlagMS, 0x12345678, {a, b}};
  auto n = dbd.Marshal(buf, 1, 0, 0, LinkLocal(1), LinkLocal(2));
  ASSERT_TRUE(n.has_value());
  // Header 16, fixed part 12, two LSA headers of 20 bytes: 68.
  EXPECT_EQ(*n, 16u + 12 + 40);
  auto pd = ParseDBD(std::span(buf).first(*n));
  ASSERT_TRUE(pd.has_value()) << pd.error().message();
  EXPECT_EQ(pd->body, dbd);

  // A request names an LSA by its key alone, 12 bytes instead of a 20-byte header, so two of them
  // make a 40-byte packet.
  LSRequestPacket lsr{{KeyOf(a), KeyOf(b)}};
  n = lsr.Marshal(buf, 1, 0, 0, LinkLocal(1), LinkLocal(2));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 16u + 24);
  auto pr = ParseLSRequest(std::span(buf).first(*n));
  ASSERT_TRUE(pr.has_value());
  EXPECT_EQ(pr->body, lsr);

  // An acknowledgment has no fixed part: the LSA headers start right after the packet header.
  LSAckPacket ack{{a, b}};
  n = ack.Marshal(buf, 1, 0, 0, LinkLocal(1), AllSPFRouters());
  ASSERT_TRUE(n.has_value());
  auto pa = ParseLSAck(std::span(buf).first(*n));
  ASSERT_TRUE(pa.has_value());
  EXPECT_EQ(pa->body, ack);

  // Empty bodies are valid.
  n = LSAckPacket{}.Marshal(buf, 1, 0, 0, LinkLocal(1), AllSPFRouters());
  ASSERT_TRUE(n.has_value());
  // Just the header. A body of zero bytes is a multiple of 20, so it parses as an empty list.
  EXPECT_EQ(*n, 16u);
  EXPECT_TRUE(ParseLSAck(std::span(buf).first(*n)).has_value());
}

TEST(LSUpdate, RoundTripKeepsLSABytes) {
  // LSUpdatePacket stores views, so r1 and r2 must outlive lsu. They are 24 and 28 bytes long;
  // with the header and the 4-byte LSA count the packet comes to 72.
  auto r1 = BuildLSA(kRouterLSA, 0, IP4(1, 1, 1, 1), 0x80000001, {0, 0, 0, 0x13});
  auto r2 = BuildLSA(kNetworkLSA, 6, IP4(3, 3, 3, 3), 0x80000001, {0, 0, 0, 0x13, 1, 1, 1, 1});
  LSUpdatePacket lsu{{r1, r2}};
  std::vector<uint8_t> buf(2048);
  auto n = lsu.Marshal(buf, 1, 0, 0, LinkLocal(1), AllSPFRouters());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 16u + 4 + r1.size() + r2.size());
  // The parsed LSAs refer to buf, so they have to be checked before anything else is marshaled
  // into it.
  auto p = ParseLSUpdate(std::span(buf).first(*n));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->body.LSAs.size(), 2u);
  EXPECT_TRUE(std::equal(r1.begin(), r1.end(), p->body.LSAs[0].begin(), p->body.LSAs[0].end()));
  EXPECT_TRUE(std::equal(r2.begin(), r2.end(), p->body.LSAs[1].begin(), p->body.LSAs[1].end()));
  // The views point into the decoded bytes.
  EXPECT_EQ(p->body.LSAs[0].data(), buf.data() + 20);

  // The length field still says 24 while the view now spans 25 bytes. Marshal has to refuse this,
  // since a receiver finds the next LSA by the length field and would start one byte early.
  std::vector<uint8_t> bad = r1;
  bad.push_back(0);  // one byte more than its length field
  auto e = LSUpdatePacket{{bad}}.Marshal(buf, 1, 0, 0, LinkLocal(1), AllSPFRouters());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "LSU LSA 0: 25 bytes do not hold one whole LSA");
}

// Each message states the full size needed, not just the first part that fails to fit. For LSU
// that is 16 + 4 + 120 = 140, the LSA being a 20-byte header and a 100-byte body.
TEST(Marshal, BufferTooSmall) {
  std::vector<uint8_t> small(20);
  auto lsa = BuildLSA(kRouterLSA, 0, 1, 1, std::vector<uint8_t>(100));
  struct Case {
    const char* name;
    Result<size_t> got;
    std::string want;
  } cases[] = {
      {"hello", HelloPacket{}.Marshal(small, 1, 0, 0, {}, {}),
       "buffer too small for Hello: need 36, have 20"},
      {"dbd", DBDPacket{}.Marshal(small, 1, 0, 0, {}, {}),
       "buffer too small for DBD: need 28, have 20"},
      {"lsr", LSRequestPacket{{LSAKey{}, LSAKey{}}}.Marshal(small, 1, 0, 0, {}, {}),
       "buffer too small for LSR: need 40, have 20"},
      {"lsu", LSUpdatePacket{{lsa}}.Marshal(small, 1, 0, 0, {}, {}),
       "buffer too small for LSU: need 140, have 20"},
      {"lsack", LSAckPacket{{LSAHeader{}}}.Marshal(small, 1, 0, 0, {}, {}),
       "buffer too small for LSAck: need 36, have 20"},
  };
  // The Marshal calls already ran while the table was built; this loop just inspects their
  // results.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().message(), c.want) << c.name;
  }
  // More than a packet can carry.
  std::vector<std::span<const uint8_t>> many(700, lsa);
  // 700 LSAs of 120 bytes need 84,020 bytes, which fit in these 131,072 but not in the 16-bit
  // packet length. The refusal therefore comes from the length limit and not from the buffer size.
  std::vector<uint8_t> big(1 << 17);
  auto too_large = LSUpdatePacket{many}.Marshal(big, 1, 0, 0, {}, {});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_NE(too_large.error().message().find("too large"), std::string::npos);
}

// A packet of `type` with `body`, its header's length covering the body.
std::vector<uint8_t> Raw(uint8_t type, std::vector<uint8_t> body, int length_delta = 0,
                         uint8_t version = 3) {
  // Router ID 1, with area, checksum and instance zero. The checksum can stay zero because the
  // Parse functions receive no addresses and so cannot verify a sum that covers the pseudo-header.
  std::vector<uint8_t> p = {version, type, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  // A negative delta is converted to size_t and wraps, but the sum still comes out right: 16 + 20
  // - 30 gives 6. A positive one claims bytes that are not there: 16 + 20 + 4 gives 40 for a
  // 36-byte packet.
  size_t len = 16 + body.size() + length_delta;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(Parse, MalformedPacketsAreRefused) {
  // A valid 24-byte LSA. The variants below each start from a good one-LSA update and spoil one
  // aspect of it.
  std::vector<uint8_t> lsa = BuildLSA(kRouterLSA, 0, 1, 1, {0, 0, 0, 0});
  std::vector<uint8_t> lsu_one = {0, 0, 0, 1};
  lsu_one.insert(lsu_one.end(), lsa.begin(), lsa.end());
  std::vector<uint8_t> lsu_short_len = lsu_one;
  // Index 4 skips the LSA count, and 19 is the low byte of the LSA's length field. A length of 19
  // is one less than the LSA header itself.
  lsu_short_len[4 + 19] = 19;  // LSA length field 19
  std::vector<uint8_t> lsu_long_len = lsu_one;
  lsu_long_len[4 + 19] = 25;  // LSA claims one byte more than the packet holds
  std::vector<uint8_t> lsu_two = lsu_one;
  // The LSA area grows from 24 to 44 bytes, enough for two minimal headers of 20, so the count
  // passes and the parser must catch the error at the second LSA. That one starts with 20 bytes
  // left and claims 40.
  lsu_two[3] = 2;  // claims two LSAs, carries one
  lsu_two.resize(lsu_two.size() + 20);  // room for a count check, not for a second LSA
  lsu_two[lsu_two.size() - 1] = 40;     // second header's length 40 runs past

  // The kind selects the parser and matches the packet's type byte except in the wrong-type row,
  // where a DBD is handed to ParseHello. The expected messages carry the numbers of the case: a
  // 22-byte Hello body minus the fixed 20 leaves a neighbor list of 2 bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    int kind;  // 1 Hello, 2 DBD, 3 LSR, 4 LSU, 5 LSAck
    std::string want;
  } cases[] = {
      {"truncated header", std::vector<uint8_t>(kKernelHello.begin(), kKernelHello.begin() + 10), 1,
       "buffer too small for OSPFv3 header: need 16, have 10"},
      {"version 2", Raw(1, std::vector<uint8_t>(20), 0, 2), 1, "not an OSPFv3 packet: version 2"},
      {"wrong type", Raw(2, std::vector<uint8_t>(20)), 1, "not a v3 Hello packet: type 2"},
      {"length past data", Raw(1, std::vector<uint8_t>(20), 4), 1,
       "v3 Hello packet length 40 runs past the 36 bytes given"},
      {"length under header", Raw(1, std::vector<uint8_t>(20), -30), 1,
       "v3 Hello packet length 6 below the header length"},
      {"hello body short", Raw(1, std::vector<uint8_t>(16)), 1, "v3 Hello too short: 16 body bytes"},
      {"hello neighbor cut", Raw(1, std::vector<uint8_t>(22)), 1,
       "v3 Hello neighbor list of 2 bytes is not a multiple of 4"},
      {"dbd body short", Raw(2, std::vector<uint8_t>(8)), 2, "v3 DBD too short: 8 body bytes"},
      {"dbd partial header", Raw(2, std::vector<uint8_t>(12 + 25)), 2,
       "v3 DBD LSA headers of 25 bytes are not a multiple of 20"},
      {"lsr partial entry", Raw(3, std::vector<uint8_t>(18)), 3,
       "v3 LSR body of 18 bytes is not a multiple of 12"},
      {"lsu without count", Raw(4, std::vector<uint8_t>(2)), 4, "v3 LSU too short: 2 body bytes"},
      {"lsu count too large", Raw(4, {0, 0, 1, 0}), 4, "v3 LSU claims 256 LSAs in 0 bytes"},
      {"lsu lsa length under 20", Raw(4, lsu_short_len), 4, "v3 LSU LSA 0: invalid length 19"},
      {"lsu lsa runs past", Raw(4, lsu_long_len), 4,
       "v3 LSU LSA 0: length 25 runs past the packet (24 bytes left)"},
      {"lsu second lsa runs past", Raw(4, lsu_two), 4,
       "v3 LSU LSA 1: length 40 runs past the packet (20 bytes left)"},
      {"lsack partial header", Raw(5, std::vector<uint8_t>(30)), 5,
       "v3 LSAck body of 30 bytes is not a multiple of 20"},
  };
  for (const auto& c : cases) {
    // The parsers return different Result types, so the switch reduces each outcome to a flag and
    // a copied error that can be checked in one place.
    Error err;
    bool ok = false;
    switch (c.kind) {
      case 1: { auto r = ParseHello(c.packet); ok = r.has_value(); if (!ok) err = r.error(); break; }
      case 2: { auto r = ParseDBD(c.packet); ok = r.has_value(); if (!ok) err = r.error(); break; }
      case 3: { auto r = ParseLSRequest(c.packet); ok = r.has_value(); if (!ok) err = r.error(); break; }
      case 4: { auto r = ParseLSUpdate(c.packet); ok = r.has_value(); if (!ok) err = r.error(); break; }
      case 5: { auto r = ParseLSAck(c.packet); ok = r.has_value(); if (!ok) err = r.error(); break; }
    }
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    // Whatever the defect, the code is the same, so callers can treat malformed input as one class
    // of error.
    EXPECT_EQ(err.code(), Code::kInvalid) << c.name;
  }
}

// The hand-built fixtures of testdata/ospfv3 (see make_fixtures.py there): their LSA
// checksums come from an independent Fletcher implementation, their packet checksums
// from the kernel. Decoding gives the values they were built from, and encoding the
// decoded packets gives back the same bytes.
TEST(Fixtures, DecodeAndReencode) {
  // The packet checksums in the fixtures match just for the address pair they were computed with,
  // so every packet below is encoded from ::1 to ::1.
  const IPv6Address lo = Loopback();
  std::vector<uint8_t> buf(2048);
  // Compares the start of buf with the raw file. The Marshal call is the first argument, so buf is
  // filled before this body runs. A failed ASSERT here leaves the lambda and not the test, which
  // then continues with the next fixture.
  auto same = [&](const Result<size_t>& n, const std::vector<uint8_t>& raw) {
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), raw);
  };

  auto hello_raw = ReadFixture("testdata/ospfv3/hello.bin");
  auto hello = ParseHello(hello_raw);
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  EXPECT_EQ(hello->header.RouterID, IP4(10, 0, 0, 2));
  EXPECT_EQ(hello->body.InterfaceID, 7u);
  EXPECT_EQ(hello->body.Options, 0x13u);
  EXPECT_EQ(hello->body.HelloInterval, 10);
  EXPECT_EQ(hello->body.RouterDeadInterval, 40);
  EXPECT_EQ(hello->body.Neighbors, std::vector<uint32_t>{IP4(10, 0, 0, 1)});
  // Area and instance are passed as 0 instead of being taken from the decoded header, so the bytes
  // match only if the fixture has zero in both.
  same(hello->body.Marshal(buf, hello->header.RouterID, 0, 0, lo, lo), hello_raw);

  auto dbd_raw = ReadFixture("testdata/ospfv3/dbd.bin");
  auto dbd = ParseDBD(dbd_raw);
  ASSERT_TRUE(dbd.has_value());
  EXPECT_EQ(dbd->body.InterfaceMTU, 1500);
  EXPECT_EQ(dbd->body.Flags, kDBDFlagI | kDBDFlagM | kDBDFlagMS);
  EXPECT_EQ(dbd->body.DDSeqNumber, 0x12345678u);
  ASSERT_EQ(dbd->body.LSAHeaders.size(), 2u);
  EXPECT_EQ(dbd->body.LSAHeaders[1].LSType, kNetworkLSA);
  same(dbd->body.Marshal(buf, dbd->header.RouterID, 0, 0, lo, lo), dbd_raw);

  auto lsr_raw = ReadFixture("testdata/ospfv3/lsr.bin");
  auto lsr = ParseLSRequest(lsr_raw);
  ASSERT_TRUE(lsr.has_value());
  EXPECT_EQ(lsr->body.Requests,
            (std::vector<LSAKey>{{kRouterLSA, 0, IP4(10, 0, 0, 1)}, {kNetworkLSA, 6, IP4(10, 0, 0, 3)}}));
  same(lsr->body.Marshal(buf, lsr->header.RouterID, 0, 0, lo, lo), lsr_raw);

  // The decoded LSAs are views into lsu_raw, and the acknowledgment check further down still reads
  // them. The bytes must stay in this named variable; parsing a temporary would leave the views
  // dangling.
  auto lsu_raw = ReadFixture("testdata/ospfv3/lsu.bin");
  auto lsu = ParseLSUpdate(lsu_raw);
  ASSERT_TRUE(lsu.has_value()) << lsu.error().message();
  ASSERT_EQ(lsu->body.LSAs.size(), 8u);
  for (auto l : lsu->body.LSAs) EXPECT_TRUE(VerifyFletcherChecksum(l));
  same(lsu->body.Marshal(buf, lsu->header.RouterID, 0, 0, lo, lo), lsu_raw);

  auto ack_raw = ReadFixture("testdata/ospfv3/lsack.bin");
  auto ack = ParseLSAck(ack_raw);
  ASSERT_TRUE(ack.has_value());
  ASSERT_EQ(ack->body.Headers.size(), 8u);
  // The acknowledgment lists the headers of the update's LSAs in the same order, so they are
  // compared index by index. The header is decoded from the front of each whole LSA.
  for (size_t i = 0; i < 8; ++i) {
    LSAHeader h;
    ASSERT_TRUE(h.Unmarshal(lsu->body.LSAs[i]).has_value());
    EXPECT_EQ(ack->body.Headers[i], h);
  }
  same(ack->body.Marshal(buf, ack->header.RouterID, 0, 0, lo, lo), ack_raw);

  // The LSAs decode to what make_fixtures.py put in.
  auto router = ParseRouterLSA(ReadFixture("testdata/ospfv3/lsa_router.bin"));
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(router->Flags, kRouterFlagB | kRouterFlagE);
  EXPECT_EQ(router->Options, 0x113u);
  ASSERT_EQ(router->Links.size(), 2u);
  EXPECT_EQ(router->Links[0], (RouterLink{1, 10, 5, 7, IP4(10, 0, 0, 2)}));
  EXPECT_EQ(router->Links[1], (RouterLink{2, 20, 6, 6, IP4(10, 0, 0, 3)}));
  // Re-encoding it gives the same bytes, checksum included.
  auto router_raw = ReadFixture("testdata/ospfv3/lsa_router.bin");
  auto rn = MarshalRouterLSA(buf, 0, router->Flags, router->Options, router->Links, router->Header);
  same(rn, router_raw);

  auto net = ParseNetworkLSA(ReadFixture("testdata/ospfv3/lsa_network.bin"));
  ASSERT_TRUE(net.has_value());
  // The routers are not in ascending order, so the comparison also shows that decoding keeps the
  // order of the wire.
  EXPECT_EQ(net->AttachedRouters,
            (std::vector<uint32_t>{IP4(10, 0, 0, 3), IP4(10, 0, 0, 1), IP4(10, 0, 0, 4)}));

  auto iap = ParseIntraAreaPrefixLSA(ReadFixture("testdata/ospfv3/lsa_intra_area_prefix.bin"));
  ASSERT_TRUE(iap.has_value());
  // Prefixes are stored in whole 32-bit words, so lengths 64, 128 and 48 take 8, 16 and 8 bytes. A
  // decoder stepping by a fixed size, or by 6 bytes for the /48, would lose its place.
  ASSERT_EQ(iap->Prefixes.size(), 3u);
  EXPECT_EQ(iap->Prefixes[0].PrefixLength, 64);
  EXPECT_EQ(iap->Prefixes[0].Metric, 10);
  EXPECT_EQ(iap->Prefixes[1].PrefixLength, 128);
  EXPECT_EQ(iap->Prefixes[1].PrefixOptions, kPrefixLA);
  EXPECT_EQ(iap->Prefixes[2].PrefixOptions, kPrefixNU);
  EXPECT_EQ(iap->Prefixes[2].PrefixLength, 48);

  auto link = ParseLinkLSA(ReadFixture("testdata/ospfv3/lsa_link.bin"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->Header.LSID, 5u);
  // The address is optional and is dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(link->LinkLocalAddr.has_value());
  EXPECT_EQ((*link->LinkLocalAddr)[0], 0xfe);

  auto iapfx = ParseInterAreaPrefixLSA(ReadFixture("testdata/ospfv3/lsa_inter_area_prefix.bin"));
  ASSERT_TRUE(iapfx.has_value());
  EXPECT_EQ(iapfx->Metric, 30u);
  // 40 bits do not fill whole words: the prefix takes 8 bytes on the wire, the last three being
  // padding.
  EXPECT_EQ(iapfx->Prefix.PrefixLength, 40);

  auto iar = ParseInterAreaRouterLSA(ReadFixture("testdata/ospfv3/lsa_inter_area_router.bin"));
  ASSERT_TRUE(iar.has_value());
  EXPECT_EQ(iar->DestRouterID, IP4(192, 0, 2, 9));

  auto ext = ParseASExternalLSA(ReadFixture("testdata/ospfv3/lsa_as_external.bin"));
  ASSERT_TRUE(ext.has_value());
  // This fixture has metric type 2 and the NSSA one below has type 1, so both values are covered.
  EXPECT_EQ(ext->MetricType, 2);
  EXPECT_EQ(ext->ExternalRouteTag, 0xdeadbeefu);
  ASSERT_TRUE(ext->ForwardingAddress.has_value());

  auto nssa = ParseNSSAExternalLSA(ReadFixture("testdata/ospfv3/lsa_nssa.bin"));
  ASSERT_TRUE(nssa.has_value());
  EXPECT_TRUE(nssa->PropagateNSSA);
  // The referenced type and ID are separate fields of the LSA, so a decoder that skipped one would
  // misread the other.
  EXPECT_EQ(nssa->RefLSType, kRouterLSA);
  EXPECT_EQ(nssa->RefLSID, 7u);
  EXPECT_EQ(nssa->MetricType, 1);
}

}  // namespace
}  // namespace lantix::ospf::v3
