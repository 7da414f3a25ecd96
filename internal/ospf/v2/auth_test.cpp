/*
 * Tests the authenticators through NewAuthenticator and the Authenticator interface, using stored
 * packets and packets signed on the spot. The digest tests share one table of files, keys and
 * digest sizes, so a new algorithm is covered by adding a row and its fixture. Verifying a digest
 * packet leaves its sequence number in the authenticator, so tests create new objects where an
 * earlier packet must not count. Many error texts are compared word for word, so rewording one in
 * the code under test means changing it here as well.
 */
#include "internal/ospf/v2/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/fixtures_test_support.h"
#include "internal/ospf/v2/packet.h"

namespace lantix::ospf::v2 {
namespace {

using testing::Fixture;
using testing::IP;

// A stored packet and what is needed to verify it; `digest` is the digest's size in bytes. The
// keys take different paths through key preparation: 15 bytes padded to 16 for MD5, 40 hashed to
// 32 for SHA-256, 5 padded to 48 for SHA-384 and 100 hashed to 64 for SHA-512.
struct CryptoCase {
  const char* file;
  const char* algorithm;
  uint8_t key_id;
  std::string key;
  size_t digest;
};

// A binary key that begins with a zero byte, so treating it as a C string anywhere would leave it
// empty. It is a std::string because that keeps its length.
std::string Bytes0To99() {
  std::string k;
  for (int i = 0; i < 100; ++i) k.push_back(static_cast<char>(i));
  return k;
}

// Digests computed independently (hashlib and hmac) by testdata/ospfv2/make_fixtures.py.
const CryptoCase kCrypto[] = {
    {"hello_md5.bin", "", 7, "lantix-test-key", 16},
    {"hello_sha256.bin", "sha256", 3, std::string(40, 'k'), 32},
    {"hello_sha384.bin", "sha384", 4, "short", 48},
    {"hello_sha512.bin", "sha512", 5, Bytes0To99(), 64},
};

// Also pins the fallbacks: an unknown algorithm such as "sha1" gives MD5, an algorithm without
// type "md5" is ignored, and "MD5" in capitals is not recognised.
TEST(NewAuthenticator, ChoosesTheKind) {
  struct Case {
    const char* type;
    const char* algorithm;
    uint16_t autype;
    const char* name;  // what the log reports as the type in use
  } cases[] = {
      {"md5", "sha256", kAuTypeCryptographic, "hmac-sha-256"},
      {"md5", "sha384", kAuTypeCryptographic, "hmac-sha-384"},
      {"md5", "sha512", kAuTypeCryptographic, "hmac-sha-512"},
      {"md5", "", kAuTypeCryptographic, "md5"},
      {"md5", "sha1", kAuTypeCryptographic, "md5"},
      {"simple", "", kAuTypeSimple, "simple"},
      {"", "", kAuTypeNull, "none"},
      {"none", "sha256", kAuTypeNull, "none"},
      {"MD5", "", kAuTypeNull, "none"},
  };
  for (const auto& c : cases) {
    auto a = NewAuthenticator(c.type, 1, "k", "p", c.algorithm);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->AuType(), c.autype) << c.type << "/" << c.algorithm;
    EXPECT_EQ(a->Name(), c.name) << c.type << "/" << c.algorithm;
  }
}

// Sign plays no part here, so a mistake made alike in signing and verifying cannot cancel itself
// out.
TEST(CryptographicAuth, VerifiesIndependentlyComputedDigests) {
  for (const auto& c : kCrypto) {
    auto raw = Fixture(c.file);
    auto a = NewAuthenticator("md5", c.key_id, c.key, "", c.algorithm);
    auto st = a->Verify(raw);
    EXPECT_TRUE(st) << c.file << ": " << (st ? "" : st.error().message());
    // Each stored packet is 48 bytes plus its digest, so 64 bytes in all for MD5 and 112 for
    // SHA-512.
    EXPECT_EQ(raw.size(), 48 + c.digest) << c.file;
  }
}

// Each case expects the text of the first check that fails, so the table also pins the order of
// checks in Verify: the wrong algorithm is reported as a length mismatch, before any digest is
// computed.
TEST(CryptographicAuth, RefusesWhatDoesNotMatch) {
  const auto& md5 = kCrypto[0];
  auto raw = Fixture(md5.file);
  struct Case {
    const char* name;
    std::shared_ptr<Authenticator> auth;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  // Flips the lowest bit of one byte in a copy. Byte 30 lies in the body, which starts at 24, byte
  // 23 is the last of the sequence number, and the final byte belongs to the digest.
  auto flip = [&](size_t at) {
    auto b = raw;
    b[at] ^= 0x01;
    return b;
  };
  // A new object for each case has an empty sequence table, so the changed sequence number gets as
  // far as the digest check instead of being refused as too low.
  auto good = [&] { return NewAuthenticator("md5", md5.key_id, md5.key, "", ""); };
  std::vector<Case> cases = {
      {"wrong key", NewAuthenticator("md5", md5.key_id, "another-key", "", ""), raw,
       "digest mismatch (wrong key or algorithm)"},
      {"wrong algorithm", NewAuthenticator("md5", md5.key_id, md5.key, "", "sha256"), raw,
       "digest length mismatch: got 16, want 32"},
      {"wrong key ID", NewAuthenticator("md5", 8, md5.key, "", ""), raw, "key ID mismatch: got 7, want 8"},
      {"body changed", good(), flip(30), "digest mismatch (wrong key or algorithm)"},
      {"digest changed", good(), flip(raw.size() - 1), "digest mismatch (wrong key or algorithm)"},
      {"sequence changed", good(), flip(23), "digest mismatch (wrong key or algorithm)"},
      {"digest cut", good(), std::vector<uint8_t>(raw.begin(), raw.end() - 1),
       "packet too short for its digest: need 64, have 63"},
      {"simple packet", good(), Fixture("hello_simple.bin"), "authentication type mismatch: got 1, want 2"},
      {"header cut", good(), std::vector<uint8_t>(raw.begin(), raw.begin() + 10),
       "buffer too small for OSPF header: need 24, have 10"},
  };
  for (const auto& c : cases) {
    auto st = c.auth->Verify(c.bytes);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // Holds the interface to its promise that keys stay out of error texts.
    EXPECT_EQ(st.error().message().find(md5.key), std::string::npos) << c.name;
  }
}

// Signer and verifier are separate objects with the same key, because the verifier's table must
// hold only what it accepted, in the order of the Verify calls below.
TEST(CryptographicAuth, RefusesAnOlderSequenceFromTheSameRouter) {
  const auto& c = kCrypto[1];  // from 10.0.0.2 with sequence 2000
  auto fixture = Fixture(c.file);
  auto verifier = NewAuthenticator("md5", c.key_id, c.key, "", c.algorithm);
  auto signer = NewAuthenticator("md5", c.key_id, c.key, "", c.algorithm);
  HelloPacket hello;
  std::vector<uint8_t> buf(2048);
  // Encodes a default Hello for the given router in area 0 and signs it. All calls share one
  // signer, so each packet gets a higher number than the one before.
  auto sign_from = [&](uint32_t router) {
    auto n = hello.Marshal(buf, router, 0, *signer);
    EXPECT_TRUE(n);
    auto out = signer->Sign(std::span(buf).first(*n));
    EXPECT_TRUE(out);
    return *out;
  };
  auto first = sign_from(IP("10.0.0.2"));
  auto second = sign_from(IP("10.0.0.2"));
  // Numbers follow the clock's seconds and grow with every packet.
  EXPECT_GT(Load32(second.data() + 20), Load32(first.data() + 20));
  // Far above anything a counter starting from 1 would reach, which shows that the clock supplies
  // the number.
  EXPECT_GT(Load32(first.data() + 20), 1600000000u);

  // Another router's numbers do not count against 10.0.0.2.
  EXPECT_TRUE(verifier->Verify(sign_from(IP("10.0.0.3"))));
  EXPECT_TRUE(verifier->Verify(fixture));
  EXPECT_TRUE(verifier->Verify(second));
  EXPECT_TRUE(verifier->Verify(second));  // the same number again is accepted
  // Both now lie below the number of `second`: one by a little, the other by the whole distance
  // from 2000 to the clock.
  for (const auto& old : {first, fixture}) {
    auto st = verifier->Verify(old);
    ASSERT_FALSE(st);
    // rfind with position 0 finds the text only at the very start, so this is a prefix test.
    EXPECT_EQ(st.error().message().rfind("cryptographic sequence number ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("last accepted from 10.0.0.2"), std::string::npos);
  }
}

// Signs the same Hello with each digest and reads the header back, then lets a second object with
// the same key verify it. Objects are made anew in each pass, so no sequence number carries over.
TEST(CryptographicAuth, SignLayoutAndRoundTrip) {
  for (const auto& c : kCrypto) {
    auto signer = NewAuthenticator("md5", c.key_id, c.key, "", c.algorithm);
    auto verifier = NewAuthenticator("md5", c.key_id, c.key, "", c.algorithm);
    auto p = ParseHello(Fixture("hello.bin"));
    ASSERT_TRUE(p);
    std::vector<uint8_t> buf(2048);
    auto n = p->Marshal(buf, p->Hdr.RouterID, p->Hdr.AreaID, *signer);
    ASSERT_TRUE(n);
    auto out = signer->Sign(std::span(buf).first(*n));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), *n + c.digest) << c.file;
    Header h;
    ASSERT_TRUE(h.Unmarshal(*out));
    EXPECT_EQ(h.AuType, kAuTypeCryptographic);
    // Zero because the digest takes the checksum's place.
    EXPECT_EQ(h.Checksum, 0);
    EXPECT_EQ(h.PacketLength, *n);  // the digest is not counted
    EXPECT_EQ((*out)[16], 0);
    EXPECT_EQ((*out)[17], 0);
    EXPECT_EQ((*out)[18], c.key_id);
    EXPECT_EQ((*out)[19], c.digest);
    EXPECT_TRUE(verifier->Verify(*out)) << c.file;
    // The same packet with the fixture's sequence number gives the fixture's digest.
    auto fixture = Fixture(c.file);
    auto copy = *out;
    Store32(copy.data() + 20, Load32(fixture.data() + 20));
    EXPECT_FALSE(verifier->Verify(copy)) << "stale digest must not verify";
  }
}

TEST(SimpleAuth, VerifyAndSign) {
  auto a = NewAuthenticator("simple", 0, "", "secretpassword", "");  // first 8 bytes count
  auto raw = Fixture("hello_simple.bin");
  EXPECT_TRUE(a->Verify(raw));
  // Differs from "secretpa" in the eighth byte, the last one that counts.
  auto wrong = NewAuthenticator("simple", 0, "", "secretpb", "")->Verify(raw);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "simple password mismatch");
  auto bad_sum = raw;
  // Byte 30 is in the body, beyond the password, so the password check passes and the checksum is
  // what fails.
  bad_sum[30] ^= 0xFF;
  auto st = a->Verify(bad_sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("checksum mismatch", 0), 0u);

  auto p = ParseHello(Fixture("hello.bin"));
  ASSERT_TRUE(p);
  std::vector<uint8_t> buf(2048);
  auto n = p->Marshal(buf, p->Hdr.RouterID, p->Hdr.AreaID, *a);
  ASSERT_TRUE(n);
  auto out = a->Sign(std::span(buf).first(*n));
  ASSERT_TRUE(out);
  // Signing the plain Hello must rebuild the stored packet byte for byte, type, password and
  // checksum included.
  EXPECT_EQ(*out, raw);

  auto short_pw = NewAuthenticator("simple", 0, "", "abc", "");
  auto n2 = p->Marshal(buf, p->Hdr.RouterID, p->Hdr.AreaID, *short_pw);
  auto out2 = short_pw->Sign(std::span(buf).first(*n2));
  ASSERT_TRUE(out2);
  EXPECT_EQ(std::vector<uint8_t>(out2->begin() + 16, out2->begin() + 24),
            (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
  EXPECT_TRUE(short_pw->Verify(*out2));
}

TEST(NullAuth, VerifyAndSign) {
  auto a = NewAuthenticator("", 0, "", "", "");
  auto raw = Fixture("hello.bin");
  EXPECT_TRUE(a->Verify(raw));
  auto out = a->Sign(raw);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, raw);
  auto bad = raw;
  // Byte 13 is the low byte of the checksum field itself, so the stored value goes wrong while the
  // rest stays intact.
  bad[13] ^= 0x01;
  auto st = a->Verify(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("checksum mismatch", 0), 0u);
  // The type is compared before the checksum, so the message names the type although this packet
  // has no usable checksum either.
  auto type = a->Verify(Fixture("hello_md5.bin"));
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message(), "authentication type mismatch: got 2, want 0");
  // The packet length field must fit what was received.
  auto cut = raw;
  cut.pop_back();
  auto len = a->Verify(cut);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().message(), "packet length 48 does not fit the 47 bytes received");
  // Sign applies the same length check as Verify, so it refuses the shortened packet too.
  auto sign_cut = a->Sign(cut);
  EXPECT_FALSE(sign_cut);
}

}  // namespace
}  // namespace lantix::ospf::v2
