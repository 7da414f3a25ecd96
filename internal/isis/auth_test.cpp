/*
 * Checks Authenticator against PDUs signed elsewhere and against its own output. Stored fixtures
 * are verified as they are, then stripped of TLV 10 and signed again to compare the bytes; other
 * fixtures are signed, verified, aged and damaged. Sign appends in place, so the tests copy a PDU
 * to the front of a larger buffer and afterwards look at just the returned length. The failure
 * tests compare whole error messages, so a change of wording in the authenticator has to be made
 * here too.
 */
#include "internal/isis/auth.h"

#include <gtest/gtest.h>

#include "internal/isis/buffer_pool.h"
#include "internal/isis/checksum.h"
#include "internal/isis/pdu.h"
#include "internal/isis/test_support.h"
#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

using testing::Fixture;

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Both keys begin with "isis-", the text that VerifyFailures looks for in error messages to show
// that no key leaks into them. A key without that prefix would make the search pass without
// proving anything.
const std::vector<uint8_t> kMD5Key = Bytes("isis-md5-key");
const std::vector<uint8_t> kSHAKey = Bytes("isis-sha-key");

// A signed fixture with its TLV 10 cut off again, as the signer saw it.
std::vector<uint8_t> Unsigned(const std::vector<uint8_t>& pdu, size_t tlv_size) {
  // Works only while TLV 10 is the last TLV, since it cuts tlv_size bytes off the end.
  std::vector<uint8_t> out(pdu.begin(), pdu.end() - tlv_size);
  // The place of the length field depends on the PDU type, which is the low five bits of byte 4.
  size_t at = PDULengthOffset(out[4] & 0x1F);
  // The header still counts the removed TLV, so the shorter length is written back, high byte
  // first. The 56-byte MD5 LSP becomes 56 - 19 = 37 bytes, stored as 0x00 0x25. An LSP's old
  // checksum may stay, because Sign recomputes it.
  out[at] = static_cast<uint8_t>(out.size() >> 8);
  out[at + 1] = static_cast<uint8_t>(out.size());
  return out;
}

TEST(Authenticator, VerifiesDigestsComputedElsewhere) {
  // The fixtures were signed by Python's hmac module.
  Authenticator md5(kAuthModeMD5, kMD5Key, 0);
  // The key ID has to equal the 7 carried in the fixture, or Verify stops at the ID before it
  // compares digests.
  Authenticator sha(kAuthModeHMACSHA256, kSHAKey, 7);
  auto lsp = Fixture("lsp_l1_md5.bin");
  auto iih = Fixture("p2p_iih_sha256.bin");
  EXPECT_TRUE(md5.Verify(lsp).has_value());
  EXPECT_TRUE(sha.Verify(iih).has_value());
  EXPECT_TRUE(VerifyFletcherChecksum(lsp));
}

TEST(Authenticator, SignsAsTheOtherImplementationDoes) {
  struct Case {
    const char* file;
    std::string_view mode;
    std::vector<uint8_t> key;
    uint16_t key_id;
    size_t tlv;
  } cases[] = {
      {"lsp_l1_md5.bin", kAuthModeMD5, kMD5Key, 0, kAuthTLVSizeMD5},
      {"p2p_iih_sha256.bin", kAuthModeHMACSHA256, kSHAKey, 7, kAuthTLVSizeHMACSHA256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto want = Fixture(c.file);
    auto plain = Unsigned(want, c.tlv);
    // Sign needs room behind the PDU for the TLV, so the unsigned bytes go into a full-size
    // buffer.
    std::vector<uint8_t> buf(kPDUBufferSize);
    std::copy(plain.begin(), plain.end(), buf.begin());
    Authenticator a(c.mode, c.key, c.key_id);
    auto n = a.Sign(buf, plain.size());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Comparing the whole PDU covers the rewritten length, the TLV header and the LSP checksum as
    // well as the digest.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), want);
  }
}

TEST(Authenticator, SignThenVerifyEveryPDUType) {
  std::vector<std::vector<uint8_t>> pdus = {Fixture("p2p_iih_3way.bin"), Fixture("lsp_l2_full.bin"),
                                            Fixture("lsp_l2_purge.bin"), Fixture("csnp_l2.bin"), Fixture("psnp_l2.bin")};
  for (std::string_view mode : {kAuthModeMD5, kAuthModeHMACSHA256}) {
    Authenticator a(mode, kSHAKey, 3);
    // Differs from the signer in the key alone. With the same mode and key ID, Verify gets past
    // the type and ID checks and has to fail at the digest.
    Authenticator wrong_key(mode, kMD5Key, 3);
    for (const auto& pdu : pdus) {
      SCOPED_TRACE(std::string(mode) + " type " + std::to_string(pdu[4]));
      std::vector<uint8_t> buf(kPDUBufferSize);
      std::copy(pdu.begin(), pdu.end(), buf.begin());
      auto n = a.Sign(buf, pdu.size());
      ASSERT_TRUE(n.has_value()) << n.error().message();
      EXPECT_EQ(*n, pdu.size() + a.TLVSize());
      std::span<const uint8_t> signed_pdu(buf.data(), *n);
      EXPECT_TRUE(a.Verify(signed_pdu).has_value());
      auto bad = wrong_key.Verify(signed_pdu);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().message(), "digest mismatch (wrong key or algorithm)");
      EXPECT_EQ(bad.error().code(), Code::kUnauthenticated);
      uint8_t type = pdu[4] & 0x1F;
      if (type == kPDUTypeL1LSP || type == kPDUTypeL2LSP) {
        // The checksum is recomputed over the signed bytes, and aging keeps both valid.
        EXPECT_TRUE(VerifyFletcherChecksum(signed_pdu));
        auto aged = std::vector<uint8_t>(signed_pdu.begin(), signed_pdu.end());
        // Bytes 10-11 are the remaining lifetime, set here to 17 seconds. Both the digest and the
        // checksum leave them out, so a router may count them down without signing again.
        aged[10] = 0;
        aged[11] = 17;
        EXPECT_TRUE(a.Verify(aged).has_value());
        EXPECT_TRUE(VerifyFletcherChecksum(aged));
        EXPECT_TRUE(ParseLSP(aged).has_value());
      }
      // Any flipped bit of the body breaks the digest.
      auto flipped = std::vector<uint8_t>(signed_pdu.begin(), signed_pdu.end());
      // Byte 13 lies outside the PDU type, the length field and the zeroed LSP fields (10-11 and
      // 24-25) for these PDU types, so the header still passes and the digest has to catch the
      // change.
      flipped[13] ^= 0x01;
      EXPECT_FALSE(a.Verify(flipped).has_value());
    }
  }
}

TEST(Authenticator, VerifyFailures) {
  Authenticator md5(kAuthModeMD5, kMD5Key, 0);
  Authenticator sha(kAuthModeHMACSHA256, kSHAKey, 7);
  Authenticator sha_other_id(kAuthModeHMACSHA256, kSHAKey, 8);
  auto lsp_md5 = Fixture("lsp_l1_md5.bin");
  auto iih_sha = Fixture("p2p_iih_sha256.bin");
  auto plain = Fixture("p2p_iih_3way.bin");
  struct Case {
    const char* name;
    // Held by reference, so the authenticators above must outlive the table.
    const Authenticator& auth;
    std::vector<uint8_t> pdu;
    std::string message;
  } cases[] = {
      {"no TLV 10", md5, plain, "authentication enabled but PDU carries no auth TLV"},
      {"SHA PDU at MD5 side", md5, iih_sha, "auth type mismatch: got 3, want 54"},
      {"MD5 PDU at SHA side", sha, lsp_md5, "auth type mismatch: got 54, want 3"},
      {"key ID differs", sha_other_id, iih_sha, "auth key ID mismatch: got 7, want 8"},
      {"too short", md5, std::vector<uint8_t>(lsp_md5.begin(), lsp_md5.begin() + 5), "PDU too short to verify: 5 bytes"},
      {"captured less than PDU length", md5, std::vector<uint8_t>(lsp_md5.begin(), lsp_md5.end() - 1),
       "PDU length 56 does not fit the header of 27 and the 55 bytes captured"},
      {"unknown PDU type", md5, [&] { auto b = plain; b[4] = 9; return b; }(), "unsupported PDU type 9 for authentication"},
  };
  for (const auto& c : cases) {
    auto st = c.auth.Verify(c.pdu);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_EQ(st.error().message().find("isis-"), std::string::npos) << "key in error text: " << c.name;
  }
  // A TLV 10 of the right type but the wrong length.
  auto short_tlv = plain;
  // A value of 3 bytes, where type 54 needs 17: one type byte and a 16-byte digest.
  std::vector<uint8_t> tail = {kTLVAuthentication, 3, kAuthTypeHMACMD5, 0, 0};
  short_tlv.insert(short_tlv.end(), tail.begin(), tail.end());
  // The PDU length must count the 5 added bytes, or Verify would not reach the TLV's own length.
  // Writing the low byte at offset 18 is enough while the PDU stays below 256 bytes.
  short_tlv[18] = static_cast<uint8_t>(short_tlv.size());
  EXPECT_EQ(md5.Verify(short_tlv).error().message(), "auth TLV length mismatch: got 3, want 17");
}

TEST(Authenticator, SignFailuresAndOff) {
  Authenticator md5(kAuthModeMD5, kMD5Key, 0);
  auto iih = Fixture("p2p_iih_3way.bin");
  std::vector<uint8_t> buf(kPDUBufferSize);
  std::copy(iih.begin(), iih.end(), buf.begin());
  EXPECT_EQ(md5.Sign(buf, 7).error().message(), "PDU too short to sign: 7 bytes");
  // 15 bytes hold the 8-byte common header but end before the length field of a point-to-point IIH
  // at offsets 17-18.
  EXPECT_EQ(md5.Sign(buf, 15).error().message(), "PDU too short to sign: 15 bytes");
  auto tight = std::vector<uint8_t>(iih.begin(), iih.end());
  // 18 spare bytes are one fewer than the 19 of the MD5 TLV, the largest buffer that must still be
  // refused.
  tight.resize(iih.size() + 18);
  EXPECT_EQ(md5.Sign(tight, iih.size()).error().message(),
            "buffer too small for auth TLV: need " + std::to_string(iih.size() + 19) + ", have " +
                std::to_string(iih.size() + 18));
  buf[4] = 9;
  EXPECT_EQ(md5.Sign(buf, iih.size()).error().message(), "unsupported PDU type 9 for authentication");

  // The mode is matched exactly, so "MD5" in capitals turns authentication off just as an unknown
  // name does.
  for (std::string_view mode : {"", "sha1", "MD5"}) {
    Authenticator off(mode, kMD5Key, 1);
    EXPECT_FALSE(off.Enabled()) << mode;
    // buf still carries the unsupported type 9 set above, so this also shows that Sign does not
    // look at the PDU when off.
    EXPECT_EQ(off.Sign(buf, 30).value(), 30u);
    EXPECT_TRUE(off.Verify(iih).has_value());
  }
  EXPECT_EQ(md5.Mode(), "md5");
  // An empty key does not switch authentication off. The size is 2 bytes of TLV header, 1 of type,
  // 2 of key ID and 32 of digest.
  EXPECT_EQ(Authenticator(kAuthModeHMACSHA256, {}, 1).TLVSize(), 37u);
}

}  // namespace
}  // namespace lantix::isis
