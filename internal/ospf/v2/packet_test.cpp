/*
 * Checks the OSPFv2 packet code against stored binary fixtures and packets built by hand. For each
 * packet type a fixture is parsed, selected fields are compared, and Reencode marshals the result,
 * which must give back the same bytes, checksum included. Further tests damage fixtures and
 * compare exact error texts, pass buffers that are too small, and inspect the header written under
 * three authenticator settings. Many expected numbers follow from fixture sizes, so changing a
 * fixture means reworking the cases built on it.
 */
#include "internal/ospf/v2/packet.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/auth.h"
#include "internal/ospf/v2/fixtures_test_support.h"

namespace lantix::ospf::v2 {
namespace {

using testing::Fixture;
using testing::IP;

// The authenticator behind Reencode. It has to produce the authentication type the fixtures carry,
// or the byte comparisons fail at the header.
std::shared_ptr<Authenticator> Null() { return NewAuthenticator("", 0, "", "", ""); }

// Encodes a parsed packet again with the original router and area IDs.
template <typename P>
std::vector<uint8_t> Reencode(const P& p) {
  // Only needs to exceed the largest fixture encoded again, the 480-byte LS Update; the vector is
  // cut to the real length below.
  std::vector<uint8_t> buf(4096);
  auto n = p.Marshal(buf, p.Hdr.RouterID, p.Hdr.AreaID, *Null());
  EXPECT_TRUE(n) << n.error().message();
  // If Marshal failed, the result is empty, so the caller's comparison fails as well and the
  // missing value is never read.
  buf.resize(n ? *n : 0);
  return buf;
}

TEST(Header, Unmarshal) {
  auto raw = Fixture("hello.bin");
  Header h;
  ASSERT_TRUE(h.Unmarshal(raw));
  EXPECT_EQ(h.Version, 2);
  EXPECT_EQ(h.Type, kTypeHello);
  EXPECT_EQ(h.PacketLength, raw.size());
  EXPECT_EQ(h.RouterID, IP("10.0.0.2"));
  EXPECT_EQ(h.AreaID, IP("0.0.0.1"));
  EXPECT_EQ(h.AuType, kAuTypeNull);
  // Holds because the fixture is exactly one packet. PacketChecksum skips the stored checksum, so
  // the full packet can be passed as it is.
  EXPECT_EQ(h.Checksum, PacketChecksum(raw));

  // One byte less than the header needs, the largest size that must be refused.
  auto err = h.Unmarshal(std::span(raw).first(23));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "buffer too small for OSPF header: need 24, have 23");
  EXPECT_EQ(err.error().code(), Code::kInvalid);
}

TEST(Hello, ParseAndReencode) {
  auto raw = Fixture("hello.bin");
  auto p = ParseHello(raw);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->NetworkMask, IP("255.255.255.252"));
  EXPECT_EQ(p->HelloInterval, 10);
  EXPECT_EQ(p->Options, 0x02);
  EXPECT_EQ(p->RouterPriority, 1);
  EXPECT_EQ(p->RouterDeadInterval, 40u);
  EXPECT_EQ(p->DesignatedRouter, 0u);
  EXPECT_EQ(p->BackupDesignatedRouter, 0u);
  // One neighbor fits the 48-byte fixture: 24 of header, 20 of fixed fields and 4 for the ID.
  EXPECT_EQ(p->Neighbors, std::vector<uint32_t>{IP("10.0.0.1")});
  EXPECT_EQ(Reencode(*p), raw);

  auto empty = ParseHello(Fixture("hello_empty.bin"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Neighbors.empty());
}

TEST(DBD, ParseAndReencode) {
  auto raw = Fixture("dbd_initial.bin");
  auto p = ParseDBD(raw);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->InterfaceMTU, 1500);
  EXPECT_EQ(p->Options, 0x42);
  // All three flags together, 0x04 | 0x02 | 0x01 = 0x07.
  EXPECT_EQ(p->Flags, kDBDFlagI | kDBDFlagM | kDBDFlagMS);
  EXPECT_EQ(p->DDSequence, 0x12345678u);
  EXPECT_TRUE(p->LSAHeaders.empty());
  EXPECT_EQ(Reencode(*p), raw);

  auto raw2 = Fixture("dbd_headers.bin");
  auto q = ParseDBD(raw2);
  ASSERT_TRUE(q) << q.error().message();
  // Checked with ASSERT because the lines below index both entries.
  ASSERT_EQ(q->LSAHeaders.size(), 2u);
  EXPECT_EQ(q->LSAHeaders[0].LSType, kRouterLSA);
  EXPECT_EQ(q->LSAHeaders[0].AdvRouter, IP("10.0.0.2"));
  EXPECT_EQ(q->LSAHeaders[0].SeqNumber, 0x80000005u);
  EXPECT_EQ(q->LSAHeaders[0].Length, 64);
  EXPECT_EQ(q->LSAHeaders[1].LSType, kNetworkLSA);
  EXPECT_EQ(q->LSAHeaders[1].LSID, IP("192.168.9.1"));
  EXPECT_EQ(Reencode(*q), raw2);
}

TEST(LSRequest, ParseAndReencode) {
  auto raw = Fixture("lsr.bin");
  auto p = ParseLSRequest(raw);
  ASSERT_TRUE(p) << p.error().message();
  // The keys are LS type, LSID and advertising router. In the third the LSID is an opaque one:
  // type 4 (Router Information) in the top byte and ID 0 in the lower 24 bits.
  std::vector<LSAKey> want = {{1, IP("10.0.0.2"), IP("10.0.0.2")},
                              {2, IP("192.168.9.1"), IP("10.0.0.3")},
                              {10, 4u << 24, IP("10.0.0.2")}};
  EXPECT_EQ(p->Requests, want);
  EXPECT_EQ(Reencode(*p), raw);
}

TEST(LSUpdate, ParseAndReencode) {
  auto raw = Fixture("lsu.bin");
  auto p = ParseLSUpdate(raw);
  ASSERT_TRUE(p) << p.error().message();
  // Listed in the order the LSAs have in the packet, since the loop compares them by index.
  const char* names[] = {"lsa_router.bin",         "lsa_network.bin",  "lsa_summary.bin",
                         "lsa_asbr_summary.bin",   "lsa_external.bin", "lsa_nssa.bin",
                         "lsa_router_information.bin", "lsa_extended_prefix.bin", "lsa_extended_link.bin"};
  ASSERT_EQ(p->LSAs.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) {
    // Each LSA must match its stand-alone fixture byte for byte, which shows that the split points
    // are right and that nothing is rewritten on the way.
    EXPECT_EQ(p->LSAs[i], Fixture(names[i])) << names[i];
    EXPECT_TRUE(VerifyFletcherChecksum(p->LSAs[i])) << names[i];
  }
  EXPECT_EQ(Reencode(*p), raw);
}

TEST(LSAck, ParseAndReencode) {
  auto raw = Fixture("lsack.bin");
  auto p = ParseLSAck(raw);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->LSAHeaders.size(), 2u);
  EXPECT_EQ(p->LSAHeaders[1].LSType, kASExternalLSA);
  EXPECT_EQ(p->LSAHeaders[1].LSID, IP("203.0.113.0"));
  EXPECT_EQ(Reencode(*p), raw);
}

// If the body were bounded by the buffer, a 16-byte MD5 digest would be read as four more
// neighbors, so the neighbor count is what proves the point.
TEST(Packets, TrailingBytesAfterThePacketAreIgnored) {
  // A digest or link-local signalling block may follow the packet.
  auto raw = Fixture("hello_md5.bin");
  auto p = ParseHello(raw);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Neighbors.size(), 1u);
  EXPECT_EQ(p->Hdr.AuType, kAuTypeCryptographic);
}

// A copy of `raw` changed by `edit`.
std::vector<uint8_t> Edited(std::vector<uint8_t> raw, const std::function<void(std::vector<uint8_t>&)>& edit) {
  edit(raw);
  return raw;
}

// Changes only the length field at offset 2. A case that shortens the packet must also resize the
// vector, or the two differ. The checksum is left stale, which has no influence on the expected
// errors because the parsers do not compare it.
void SetLength(std::vector<uint8_t>& p, size_t n) { Store16(p.data() + 2, static_cast<uint16_t>(n)); }

TEST(Packets, MalformedInputIsRefused) {
  using Parse = std::function<Status(std::span<const uint8_t>)>;
  // The parsers return different Result types. These wrappers drop the value and keep the error,
  // so that one table can hold them all.
  auto hello = [](std::span<const uint8_t> b) -> Status {
    auto r = ParseHello(b);
    return r ? Ok() : Status(std::unexpected(r.error()));
  };
  auto dbd = [](std::span<const uint8_t> b) -> Status {
    auto r = ParseDBD(b);
    return r ? Ok() : Status(std::unexpected(r.error()));
  };
  auto lsr = [](std::span<const uint8_t> b) -> Status {
    auto r = ParseLSRequest(b);
    return r ? Ok() : Status(std::unexpected(r.error()));
  };
  auto lsu = [](std::span<const uint8_t> b) -> Status {
    auto r = ParseLSUpdate(b);
    return r ? Ok() : Status(std::unexpected(r.error()));
  };
  auto ack = [](std::span<const uint8_t> b) -> Status {
    auto r = ParseLSAck(b);
    return r ? Ok() : Status(std::unexpected(r.error()));
  };
  // The expected texts rest on these sizes: 48 bytes for the Hello, 24+8+40 = 72 for the DBD,
  // 24+36 = 60 for the request, 24+4+452 = 480 for the update and 24+40 = 64 for the
  // acknowledgment.
  auto h = Fixture("hello.bin");
  auto d = Fixture("dbd_headers.bin");
  auto r = Fixture("lsr.bin");
  auto u = Fixture("lsu.bin");
  auto a = Fixture("lsack.bin");
  // Cutting the bytes and the length field together gets a case past the header checks and into
  // the body checks: a Hello of 46 bytes leaves 46 - 24 - 20 = 2 for the neighbor list. Changing
  // the length alone tests the header checks instead. In an update the count is at offset 24 and
  // the first LSA at 28, so 28 + 18 is that LSA's length field.
  struct Case {
    const char* name;
    Parse parse;
    std::vector<uint8_t> bytes;
    // The whole message, compared exactly, so rewording an error in the parsers breaks its case
    // here.
    const char* want;
  } cases[] = {
      {"empty", hello, {}, "buffer too small for OSPF header: need 24, have 0"},
      {"wrong type", hello, d, "not a Hello packet: type 2"},
      {"length below header", hello, Edited(h, [](auto& p) { SetLength(p, 20); }),
       "Hello packet length 20 below the 24-byte header"},
      {"length beyond bytes", hello, Edited(h, [](auto& p) { SetLength(p, 52); }),
       "Hello packet length 52 exceeds the 48 bytes received"},
      {"hello body short", hello, Edited(h, [](auto& p) { p.resize(40); SetLength(p, 40); }),
       "Hello body too short: need 20, have 16"},
      {"hello neighbor partial", hello, Edited(h, [](auto& p) { p.resize(46); SetLength(p, 46); }),
       "Hello neighbor list of 2 bytes is not a multiple of 4"},
      {"dbd body short", dbd, Edited(d, [](auto& p) { p.resize(30); SetLength(p, 30); }),
       "DBD body too short: need 8, have 6"},
      {"dbd partial header", dbd, Edited(d, [](auto& p) { p.resize(71); SetLength(p, 71); }),
       "DBD carries 39 bytes of LSA headers, not a multiple of 20"},
      {"lsr partial", lsr, Edited(r, [](auto& p) { p.resize(59); SetLength(p, 59); }),
       "LSR body of 35 bytes is not a multiple of 12"},
      {"lsr type beyond 8 bits", lsr, Edited(r, [](auto& p) { Store32(p.data() + 24, 0x101); }),
       "LSR entry 0 has LS type 257"},
      {"lsu no count", lsu, Edited(u, [](auto& p) { p.resize(26); SetLength(p, 26); }),
       "LSU body too short: need 4, have 2"},
      {"lsu count too high", lsu, Edited(u, [](auto& p) { Store32(p.data() + 24, 1000); }),
       "LSU claims 1000 LSAs but holds only 452 bytes"},
      {"lsu count one more", lsu, Edited(u, [](auto& p) { Store32(p.data() + 24, 10); }),
       "LSA 9 of LSU truncated: need 20, have 0"},
      {"lsu lsa length short", lsu, Edited(u, [](auto& p) { Store16(p.data() + 28 + 18, 19); }),
       "LSA 0 of LSU has length 19 below the LSA header"},
      {"lsu lsa runs past", lsu, Edited(u, [](auto& p) { Store16(p.data() + 28 + 18, 2000); }),
       "LSA 0 of LSU runs past the packet: need 2000, have 452"},
      {"lsack partial", ack, Edited(a, [](auto& p) { p.resize(50); SetLength(p, 50); }),
       "LSAck carries 26 bytes of LSA headers, not a multiple of 20"},
  };
  for (const auto& c : cases) {
    auto st = c.parse(c.bytes);
    // ASSERT, since reading the error of a success would be invalid.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(st.error().code(), Code::kInvalid) << c.name;
  }
  // Every truncation of every fixture fails cleanly (or parses a shorter packet when
  // the length field still fits, which it never does here).
  for (const char* name : {"hello.bin", "dbd_headers.bin", "lsr.bin", "lsu.bin", "lsack.bin"}) {
    auto raw = Fixture(name);
    // Stops one byte before the full size. Below 24 bytes the header itself fails; above that the
    // matching parser finds a length beyond the bytes, and the other four already fail on the
    // type.
    for (size_t n = 0; n < raw.size(); ++n) {
      std::span<const uint8_t> cut(raw.data(), n);
      EXPECT_FALSE(ParseHello(cut)) << name << " " << n;
      EXPECT_FALSE(ParseDBD(cut)) << name << " " << n;
      EXPECT_FALSE(ParseLSRequest(cut)) << name << " " << n;
      EXPECT_FALSE(ParseLSUpdate(cut)) << name << " " << n;
      EXPECT_FALSE(ParseLSAck(cut)) << name << " " << n;
    }
  }
}

TEST(Packets, MarshalReportsTooSmallBuffers) {
  auto null = Null();
  HelloPacket hello;
  // Two neighbors need 24 + 20 + 8 = 52 bytes.
  hello.Neighbors = {1, 2};
  DBDPacket dbd;
  dbd.LSAHeaders.resize(3);
  LSRequestPacket lsr;
  lsr.Requests.resize(2);
  LSUpdatePacket lsu;
  // A well-formed 64-byte LSA passes the length check, so the failure comes from the buffer: 24 +
  // 4 + 64 = 92.
  lsu.LSAs.push_back(Fixture("lsa_router.bin"));
  LSAckPacket ack;
  ack.LSAHeaders.resize(1);
  // Large enough for the 24-byte header but for none of the packets, so the whole length must be
  // tested and not just the header's.
  std::vector<uint8_t> small(30);
  struct Case {
    const char* want;
    Result<size_t> got;
  } cases[] = {
      {"buffer too small for Hello: need 52, have 30", hello.Marshal(small, 1, 0, *null)},
      {"buffer too small for DBD: need 92, have 30", dbd.Marshal(small, 1, 0, *null)},
      {"buffer too small for LSR: need 48, have 30", lsr.Marshal(small, 1, 0, *null)},
      {"buffer too small for LSU: need 92, have 30", lsu.Marshal(small, 1, 0, *null)},
      {"buffer too small for LSAck: need 44, have 30", ack.Marshal(small, 1, 0, *null)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // An LSA whose length field disagrees with its bytes is not sent.
  LSUpdatePacket bad;
  bad.LSAs.push_back(Fixture("lsa_router.bin"));
  // Now 65 bytes while the length field still says 64.
  bad.LSAs[0].push_back(0);
  // Ample room, so the mismatch is the only reason left to fail.
  std::vector<uint8_t> buf(2048);
  auto n = bad.Marshal(buf, 1, 0, *null);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "LSA 0 of LSU: 65 bytes do not match its length field");
}

TEST(Packets, MarshalWritesHeaderAndChecksumPerAuthType) {
  HelloPacket hello;
  hello.HelloInterval = 10;
  hello.RouterDeadInterval = 40;
  // Filled with a non-zero byte so that fields Marshal must clear, and bytes it must not touch,
  // both show up.
  std::vector<uint8_t> buf(2048, 0xEE);
  for (const char* type : {"", "simple", "md5"}) {
    auto auth = NewAuthenticator(type, 1, "key", "pw", "");
    auto n = hello.Marshal(buf, IP("10.0.0.1"), IP("0.0.0.7"), *auth);
    ASSERT_TRUE(n);
    // No neighbors, so 24 + 20.
    ASSERT_EQ(*n, 44u);
    Header h;
    ASSERT_TRUE(h.Unmarshal(buf));
    EXPECT_EQ(h.Version, 2);
    EXPECT_EQ(h.Type, kTypeHello);
    EXPECT_EQ(h.PacketLength, 44);
    EXPECT_EQ(h.RouterID, IP("10.0.0.1"));
    EXPECT_EQ(h.AreaID, IP("0.0.0.7"));
    EXPECT_EQ(h.AuType, auth->AuType());
    // Marshal writes zeros here for every authenticator; at the first pass they replace the 0xEE
    // filling.
    EXPECT_EQ(h.Authentication, (std::array<uint8_t, 8>{}));
    // The cryptographic form carries no checksum; the others a valid one.
    EXPECT_EQ(h.Checksum, auth->AuType() == kAuTypeCryptographic ? 0 : PacketChecksum(std::span(buf).first(44)))
        << type;
    EXPECT_EQ(buf[44], 0xEE);  // nothing beyond the packet
  }
}

}  // namespace
}  // namespace lantix::ospf::v2
