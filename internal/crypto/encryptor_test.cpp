/*
 * Tests the encryptor's two stored forms, its refusals and its use from several threads, then the
 * text of random UUIDs. Most encryptor tests build a cipher from a key of one repeated byte,
 * encrypt, and check that decryption succeeds only with the same key and associated data. The
 * fixture further down writes a small Python script and runs it through the shell, so that values
 * cross between two AES-GCM implementations in both directions. That catches layout mistakes which
 * a round trip through one implementation would hide.
 */
#include "internal/crypto/encryptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/testutil/testutil.h"

namespace lantix::crypto {
namespace {

// The system interpreter, where the Debian packages the tests use are installed.
const std::string kPython = "/usr/bin/python3";

// Different fill bytes give different keys; `n` lets a test ask for a wrong length.
std::string KeyOf(uint8_t fill, size_t n = 32) {
  return EncodeBase64(std::vector<uint8_t>(n, fill));
}

// Records a test failure with the error's message before handing back nullptr.
std::shared_ptr<const Encryptor> Make(const std::string& key) {
  auto e = NewEncryptor(key);
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// A literal passed here ends at its first zero byte, so the bytes marker cannot be written as one.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(EncryptorTest, KeysOfTheWrongSizeOrFormAreRefused) {
  // KeyOf(1) is 44 base64 characters; dropping the first leaves 43, not a multiple of four, so
  // decoding fails before the size is looked at.
  struct Case {
    std::string key;
    std::string want;  // message prefix
  } cases[] = {
      {KeyOf(1, 31), "encryption key must be 32 bytes, got 31"},
      {KeyOf(1, 33), "encryption key must be 32 bytes, got 33"},
      {"", "encryption key must be 32 bytes, got 0"},
      {"not base64 at all!", "decode encryption key: "},
      {KeyOf(1).substr(1), "decode encryption key: "},
  };
  for (const auto& c : cases) {
    auto e = NewEncryptor(c.key);
    ASSERT_FALSE(e) << c.key;
    EXPECT_TRUE(e.error().message().starts_with(c.want)) << e.error().message();
  }
  EXPECT_TRUE(NewEncryptor(KeyOf(7)));
}

TEST(EncryptorTest, TextFormRoundTripsAndBindsTheAssociatedData) {
  auto e = Make(KeyOf(3));
  auto enc = e->Encrypt("abc", "row-1");
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->starts_with("enc:"));
  EXPECT_EQ(enc->size(), 4u + 44u) << "12 + 3 + 16 = 31 bytes are 44 base64 characters";
  EXPECT_TRUE(IsEncrypted(*enc));

  auto dec = e->Decrypt(*enc, "row-1");
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(*dec, "abc");

  auto other = e->Decrypt(*enc, "row-2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("decrypt: ")) << other.error().message();
  EXPECT_FALSE(e->Decrypt(*enc, "")) << "a value bound to a row does not open without it";

  // A wrong key and wrong associated data both surface as a tag mismatch, hence the same prefix.
  auto wrong_key = Make(KeyOf(4))->Decrypt(*enc, "row-1");
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().message().starts_with("decrypt: "));

  auto again = e->Encrypt("abc", "row-1");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *enc) << "every encryption draws a fresh nonce";
}

TEST(EncryptorTest, TextFormEdgeCases) {
  auto e = Make(KeyOf(5));
  // The three lengths at the end reach different checks: 5 bytes lack a whole nonce, 20 have a
  // nonce but no room for the tag, and 28 are long enough to be decrypted and fail on the tag
  // itself.
  struct Case {
    std::string stored;
    bool ok;
    std::string want;  // the plaintext, or the error prefix
  } cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},                      // stored before encryption
      {"ENC:abc", true, "ENC:abc"},              // the marker is case-sensitive
      {"enc:!!!!", false, "decode ciphertext: "},
      {"enc:" + EncodeBase64(std::vector<uint8_t>(5, 1)), false, "ciphertext too short"},
      {"enc:" + EncodeBase64(std::vector<uint8_t>(20, 1)), false, "decrypt: "},
      {"enc:" + EncodeBase64(std::vector<uint8_t>(28, 1)), false, "decrypt: "},
  };
  for (const auto& c : cases) {
    auto got = e->Decrypt(c.stored, "");
    ASSERT_EQ(got.has_value(), c.ok) << c.stored;
    // `want` is compared whole for a plaintext but only as a prefix for an error, whose tail may
    // carry a detail.
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.stored;
    } else {
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
  auto empty = e->Encrypt("", "x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // One flipped bit anywhere in nonce, ciphertext or tag is refused.
  auto enc = e->Encrypt("secret value", "");
  ASSERT_TRUE(enc);
  auto raw = DecodeBase64(enc->substr(4));
  ASSERT_TRUE(raw);
  // 12 bytes of nonce, 12 of ciphertext and 16 of tag make 40 rounds. The marker is left out,
  // since a changed marker would turn the value into plain text and be accepted.
  for (size_t i = 0; i < raw->size(); ++i) {
    auto bent = *raw;
    bent[i] ^= 0x01;
    EXPECT_FALSE(e->Decrypt("enc:" + EncodeBase64(bent), "")) << "byte " << i;
  }
}

TEST(EncryptorTest, BytesForm) {
  auto e = Make(KeyOf(6));
  auto plain = Bytes("terminal output \x01\x02");
  auto enc = e->EncryptBytes(plain, "s1");
  ASSERT_TRUE(enc);
  // The 32 extra bytes are marker 4, nonce 12 and tag 16.
  ASSERT_EQ(enc->size(), plain.size() + 32);
  EXPECT_EQ((*enc)[0], 0x45);
  EXPECT_EQ((*enc)[1], 0x4E);
  EXPECT_EQ((*enc)[2], 0x43);
  EXPECT_EQ((*enc)[3], 0x00);
  auto dec = e->DecryptBytes(*enc, "s1");
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, plain);
  auto wrong = e->DecryptBytes(*enc, "s2");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("decrypt bytes: "));

  // Not in the bytes form: handed back unchanged.
  for (auto raw : {Bytes(""), Bytes("EN"), Bytes("ENC!abcdefghijklmnop"), Bytes("plain bytes")}) {
    auto got = e->DecryptBytes(raw, "");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, raw);
  }
  std::vector<uint8_t> short_one = {0x45, 0x4E, 0x43, 0x00};
  // The marker plus 11 bytes, one short of a nonce.
  short_one.resize(4 + 11, 0);
  auto too_short = e->DecryptBytes(short_one, "");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "encrypted data too short");
  auto empty = e->EncryptBytes({}, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Eight threads share one encryptor for 200 round trips each. Every value is its own associated
// data, so a mix-up between threads would fail authentication or the comparison.
TEST(EncryptorTest, SharedAcrossThreads) {
  auto e = Make(KeyOf(8));
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string v = "value-" + std::to_string(t) + "-" + std::to_string(i);
        auto enc = e->Encrypt(v, v);
        // A failed encryption is carried over as a failed decryption, so one test below counts
        // both.
        auto dec = enc ? e->Decrypt(*enc, v) : Result<std::string>(std::unexpected(enc.error()));
        if (!dec || *dec != v) bad++;
      }
    });
  }
  // Destroying a std::jthread joins it, so every increment is done before the count is read.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

// An independent AES-GCM implementation (python3-cryptography) must read what this
// one writes, and the other way round.
class IndependentImplementationTest : public ::testing::Test {
 protected:
  // The probe prints "ok" only if the import works; its error output is dropped, so a traceback
  // cannot be mistaken for success.
  void SetUp() override {
    if (testutil::CommandOutput(kPython + " -c 'import cryptography.hazmat.primitives.ciphers.aead; "
                                "print(\"ok\")' 2>/dev/null")
            .find("ok") == std::string::npos) {
      LANTIX_MISSING_PEER() << "python3-cryptography is missing (scripts/deps installs it)";
    }
    script_ = ::testing::TempDir() + "/lantix_aesgcm.py";
    // The script repeats the stored layout by hand. Python's AESGCM returns ciphertext and tag
    // joined, so putting marker and nonce in front gives the full form. The temporary stream
    // closes at the end of the statement, which flushes the file before Py runs it.
    std::ofstream(script_) << R"(import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
op, key, aad, data = sys.argv[1], base64.b64decode(sys.argv[2]), sys.argv[3].encode(), sys.argv[4]
g = AESGCM(key)
if op == "enc-text":
    n = os.urandom(12)
    print("enc:" + base64.b64encode(n + g.encrypt(n, data.encode(), aad)).decode())
elif op == "dec-text":
    raw = base64.b64decode(data[4:])
    print(g.decrypt(raw[:12], raw[12:], aad).decode())
elif op == "enc-bytes":
    n = os.urandom(12)
    print((b"ENC\x00" + n + g.encrypt(n, data.encode(), aad)).hex())
elif op == "dec-bytes":
    raw = bytes.fromhex(data)
    assert raw[:4] == b"ENC\x00"
    print(g.decrypt(raw[4:16], raw[16:], aad).decode())
)";
  }
  // Arguments are wrapped in single quotes for the shell, so none may contain one. Error output is
  // merged in, so a Python traceback shows up in the failed comparison. Trailing newlines are
  // stripped because print adds one; a plaintext ending in a newline would lose it.
  std::string Py(const std::string& op, const std::string& key, const std::string& aad,
                 const std::string& data) {
    std::string out = testutil::CommandOutput(kPython + " '" + script_ + "' " + op + " '" + key +
                                              "' '" + aad + "' '" + data + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string script_;
};

// High half first: 0x4E becomes "4e".
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Each case runs four ways: text and bytes, each written here and read by Python, then the
// reverse. The nonces are random, so the two sides' outputs are never compared directly, only what
// they decrypt to.
TEST_F(IndependentImplementationTest, VectorsAgreeBothWays) {
  // 32 ASCII characters, used as the raw key bytes.
  const std::string key = EncodeBase64(Bytes("0123456789abcdef0123456789abcdef"));
  auto e = Make(key);
  struct Case {
    std::string plain, aad;
  } cases[] = {
      {"abc", ""},
      {"public", "0b7c8f0e-4a55-4b0c-9d2e-1f2a3b4c5d6e"},
      {"a longer secret with spaces, more than one block of sixteen bytes", "user"},
  };
  for (const auto& c : cases) {
    auto mine = e->Encrypt(c.plain, c.aad);
    ASSERT_TRUE(mine);
    EXPECT_EQ(Py("dec-text", key, c.aad, *mine), c.plain);
    std::string theirs = Py("enc-text", key, c.aad, c.plain);
    auto dec = e->Decrypt(theirs, c.aad);
    ASSERT_TRUE(dec) << theirs << ": " << dec.error().message();
    EXPECT_EQ(*dec, c.plain);

    auto mine_bytes = e->EncryptBytes(Bytes(c.plain), c.aad);
    ASSERT_TRUE(mine_bytes);
    EXPECT_EQ(Py("dec-bytes", key, c.aad, Hex(*mine_bytes)), c.plain);
    std::string their_hex = Py("enc-bytes", key, c.aad, c.plain);
    std::vector<uint8_t> their_bytes;
    // Two digits make one byte, and the bound skips a lone last digit.
    for (size_t i = 0; i + 1 < their_hex.size(); i += 2)
      their_bytes.push_back(static_cast<uint8_t>(std::stoi(their_hex.substr(i, 2), nullptr, 16)));
    auto dec_bytes = e->DecryptBytes(their_bytes, c.aad);
    ASSERT_TRUE(dec_bytes) << their_hex;
    EXPECT_EQ(*dec_bytes, Bytes(c.plain));
  }
}

}  // namespace
}  // namespace lantix::crypto

#include "internal/crypto/uuid.h"

namespace lantix::crypto {
namespace {

// Character 14 is the high digit of byte 6: twelve digits and two hyphens come before it.
// Character 19 is the high digit of byte 8, after sixteen digits and three hyphens; its top bits
// are 10, which leaves 8, 9, a or b.
TEST(UUIDTest, CanonicalVersion4Text) {
  auto a = NewRandomUUID();
  auto b = NewRandomUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  for (size_t i = 0; i < a->size(); ++i) {
    char c = (*a)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
    }
  }
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos) << *a;
}

}  // namespace
}  // namespace lantix::crypto
