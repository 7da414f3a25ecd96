/*
 * Signs and verifies OSPFv2 packets with no authentication, a simple password, or a keyed MD5 or
 * HMAC-SHA digest, as NewAuthenticator chooses. Both directions first settle the packet's length
 * from its header, which also guarantees the 24 header bytes that later code reads and writes at
 * fixed offsets. The first two kinds rely on the packet checksum; the digest kind zeroes it and
 * appends a digest beyond the counted length. Only the digest kind changes after construction: it
 * keeps the last number sent and the highest accepted per router under one mutex, so one object
 * has to live as long as its sequence check should.
 */
#include "internal/ospf/v2/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/time.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/dotted.h"
#include "internal/ospf/v2/packet.h"

namespace lantix::ospf::v2 {
namespace {

// Routers whose last cryptographic sequence number is remembered.
constexpr size_t kMaxSequenceSources = 10000;

// The packet's own length, checked against what was received.
Result<size_t> PacketLength(std::span<const uint8_t> packet) {
  // This test comes first because the length field sits in bytes 2 and 3, and callers go on to
  // read up to byte 23 with no check of their own.
  if (packet.size() < kHeaderLength) {
    return Fail(Code::kInvalid,
                fmt::format("buffer too small for OSPF header: need {}, have {}", kHeaderLength, packet.size()));
  }
  size_t len = Load16(packet.data() + 2);
  // The length counts header and body but not an appended digest, so a longer buffer passes: 48 in
  // a 64-byte MD5 packet returns 48. A length of 48 in 47 bytes fails, and so does one smaller
  // than the header.
  if (len < kHeaderLength || len > packet.size()) {
    return Fail(Code::kInvalid, fmt::format("packet length {} does not fit the {} bytes received", len,
                                            packet.size()));
  }
  return len;
}

// Reads bytes 14 and 15 unchecked, so PacketLength must have succeeded first. It runs before the
// other checks because bytes 16 to 23 hold a password under one type and key ID, digest length and
// sequence number under another.
Status CheckAuType(std::span<const uint8_t> packet, uint16_t want) {
  uint16_t got = Load16(packet.data() + 14);
  if (got != want) {
    return Fail(Code::kUnauthenticated, fmt::format("authentication type mismatch: got {}, want {}", got, want));
  }
  return Ok();
}

// Serves the null and simple kinds only; a cryptographic packet carries zero in bytes 12 and 13
// and would fail here. It too needs a successful PacketLength first.
Status CheckChecksum(std::span<const uint8_t> packet) {
  uint16_t got = Load16(packet.data() + 12);
  uint16_t want = PacketChecksum(packet);
  if (got != want) {
    return Fail(Code::kInvalid, fmt::format("checksum mismatch: got 0x{:04x}, want 0x{:04x}", got, want));
  }
  return Ok();
}

// Sign copies the counted bytes and drops what follows them, leaving type and checksum as the
// encoder wrote them. The input must therefore already carry type 0 and a valid checksum to pass
// Verify at the other end.
class NullAuthenticator final : public Authenticator {
 public:
  uint16_t AuType() const override { return kAuTypeNull; }
  std::string_view Name() const override { return "none"; }
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> packet) override {
    auto len = PacketLength(packet);
    if (!len) return Fail(len.error());
    return std::vector<uint8_t>(packet.begin(), packet.begin() + *len);
  }
  Status Verify(std::span<const uint8_t> packet) override {
    auto len = PacketLength(packet);
    if (!len) return Fail(len.error());
    if (auto st = CheckAuType(packet, kAuTypeNull); !st) return st;
    return CheckChecksum(packet);
  }
};

// Keeps the password as exactly 8 bytes, the width of the header's authentication field, so no
// length is needed later: "secretpassword" is held as "secretpa", and "abc" is followed by five
// zero bytes.
class SimpleAuthenticator final : public Authenticator {
 public:
  explicit SimpleAuthenticator(std::string_view password) {
    for (size_t i = 0; i < password_.size() && i < password.size(); ++i) {
      password_[i] = static_cast<uint8_t>(password[i]);
    }
  }
  // OPENSSL_cleanse rather than memset, which the compiler may drop for memory that is about to go
  // away.
  ~SimpleAuthenticator() override { OPENSSL_cleanse(password_.data(), password_.size()); }
  std::string_view Name() const override { return "simple"; }
  uint16_t AuType() const override { return kAuTypeSimple; }
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> packet) override {
    auto len = PacketLength(packet);
    if (!len) return Fail(len.error());
    std::vector<uint8_t> out(packet.begin(), packet.begin() + *len);
    Store16(out.data() + 14, kAuTypeSimple);
    for (size_t i = 0; i < 8; ++i) out[16 + i] = password_[i];
    // The checksum covers the type field written above, so it has to be computed after it.
    Store16(out.data() + 12, PacketChecksum(out));
    return out;
  }
  Status Verify(std::span<const uint8_t> packet) override {
    auto len = PacketLength(packet);
    if (!len) return Fail(len.error());
    if (auto st = CheckAuType(packet, kAuTypeSimple); !st) return st;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how many bytes matched.
    if (CRYPTO_memcmp(packet.data() + 16, password_.data(), 8) != 0) {
      return Fail(Code::kUnauthenticated, "simple password mismatch");
    }
    return CheckChecksum(packet);
  }

 private:
  std::array<uint8_t, 8> password_{};
};

enum class Digest { kMD5, kSHA256, kSHA384, kSHA512 };

// Digest, key ID and prepared key are fixed at construction; only seq_ and last_seq_ change, both
// under mu_. Sign and Verify share Compute, so a change to what is hashed affects both sides at
// once.
class CryptoAuthenticator final : public Authenticator {
 public:
  CryptoAuthenticator(Digest digest, uint8_t key_id, std::string_view key) : digest_(digest), key_id_(key_id) {
    const EVP_MD* md = Md();
    // 16, 32, 48 or 64 bytes. It must be known before the key is prepared, because the HMAC branch
    // sizes the key by it.
    length_ = static_cast<size_t>(EVP_MD_get_size(md));
    if (digest_ == Digest::kMD5) {
      // Keyed MD5 uses a 16-byte key, zero-padded.
      key_.assign(16, 0);
      for (size_t i = 0; i < 16 && i < key.size(); ++i) key_[i] = static_cast<uint8_t>(key[i]);
    } else {
      // HMAC-SHA prepares the key to exactly the digest length: a longer key is
      // hashed, a shorter one zero-padded.
      if (key.size() > length_) {
        // With SHA-256 a 40-byte key ends up here as its 32-byte hash.
        key_.assign(length_, 0);
        unsigned int n = 0;
        EVP_Digest(key.data(), key.size(), key_.data(), &n, md, nullptr);
      } else {
        key_.assign(key.begin(), key.end());
        // With SHA-384 a 5-byte key gets 43 zero bytes; a key of exactly the digest length stays
        // as it is.
        key_.resize(length_, 0);
      }
    }
  }
  ~CryptoAuthenticator() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  uint16_t AuType() const override { return kAuTypeCryptographic; }
  std::string_view Name() const override {
    switch (digest_) {
      case Digest::kMD5: return "md5";
      case Digest::kSHA256: return "hmac-sha-256";
      case Digest::kSHA384: return "hmac-sha-384";
      case Digest::kSHA512: return "hmac-sha-512";
    }
    return "md5";
  }

  // The digest covers the authentication fields, so all of them are written before Compute runs.
  // The digest goes after the packet and the length field is not raised: 48 bytes signed with
  // SHA-256 become 80, with 48 still in the header. Each call that gets past the length check uses
  // up a sequence number.
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> packet) override {
    auto len = PacketLength(packet);
    if (!len) return Fail(len.error());
    std::vector<uint8_t> out(*len + length_);
    std::copy(packet.begin(), packet.begin() + *len, out.begin());
    Store16(out.data() + 12, 0);
    Store16(out.data() + 14, kAuTypeCryptographic);
    Store16(out.data() + 16, 0);
    out[18] = key_id_;
    out[19] = static_cast<uint8_t>(length_);
    Store32(out.data() + 20, NextSequence());
    if (auto st = Compute(std::span<const uint8_t>(out.data(), *len), out.data() + *len); !st) return Fail(st.error());
    return out;
  }

  // Header fields are compared first, then the sequence number, then the digest. The remembered
  // number changes only once the digest has matched, so a packet with a wrong digest leaves the
  // table as it was.
  Status Verify(std::span<const uint8_t> packet) override {
    auto len = PacketLength(packet);
    if (!len) return Fail(len.error());
    if (auto st = CheckAuType(packet, kAuTypeCryptographic); !st) return st;
    uint8_t key_id = packet[18];
    if (key_id != key_id_) {
      return Fail(Code::kUnauthenticated, fmt::format("key ID mismatch: got {}, want {}", key_id, key_id_));
    }
    size_t got_len = packet[19];
    if (got_len != length_) {
      return Fail(Code::kUnauthenticated,
                  fmt::format("digest length mismatch: got {}, want {}", got_len, length_));
    }
    // The subtraction cannot wrap, since PacketLength made sure *len is at most the received size.
    // With 48 counted, 63 bytes leave 15 and fail for MD5.
    if (packet.size() - *len < length_) {
      return Fail(Code::kInvalid, fmt::format("packet too short for its digest: need {}, have {}",
                                              *len + length_, packet.size()));
    }
    uint32_t router_id = Load32(packet.data() + 4);
    uint32_t seq = Load32(packet.data() + 20);
    {
      // Held for the lookup only, so that hashing does not keep other callers waiting.
      std::lock_guard lock(mu_);
      auto it = last_seq_.find(router_id);
      // Only a smaller number is refused: after 2000, 1999 fails and 2000 passes again. A router
      // not in the table passes with any number.
      if (it != last_seq_.end() && seq < it->second) {
        return Fail(Code::kUnauthenticated,
                    fmt::format("cryptographic sequence number {} below {} last accepted from {}", seq, it->second,
                                Uint32ToDottedDecimal(router_id)));
      }
    }
    // Sized for the largest digest; just the first length_ bytes are filled and compared.
    std::array<uint8_t, EVP_MAX_MD_SIZE> want{};
    if (auto st = Compute(packet.first(*len), want.data()); !st) return st;
    if (CRYPTO_memcmp(want.data(), packet.data() + *len, length_) != 0) {
      return Fail(Code::kUnauthenticated, "digest mismatch (wrong key or algorithm)");
    }
    std::lock_guard lock(mu_);
    // Looked up again because another call may have changed the table while the lock was free.
    // Storing only a larger number keeps the highest one when two packets finish out of order.
    auto it = last_seq_.find(router_id);
    if (it != last_seq_.end()) {
      if (seq > it->second) it->second = seq;
    } else if (last_seq_.size() < kMaxSequenceSources) {
      last_seq_.emplace(router_id, seq);
    }
    return Ok();
  }

 private:
  const EVP_MD* Md() const {
    switch (digest_) {
      case Digest::kMD5:
        return EVP_md5();
      case Digest::kSHA256:
        return EVP_sha256();
      case Digest::kSHA384:
        return EVP_sha384();
      case Digest::kSHA512:
        return EVP_sha512();
    }
    return EVP_md5();
  }

  // Sequence numbers follow the clock's seconds and always increase, also when
  // several packets go out within one second.
  uint32_t NextSequence() {
    uint32_t now = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(lantix::Now().time_since_epoch()).count());
    std::lock_guard lock(mu_);
    // Three calls at second 1000 give 1000, 1001 and 1002; one at second 1001 then gives 1003. The
    // clock takes over again once it has passed the last number sent, and a clock set back does
    // not lower it.
    seq_ = now > seq_ ? now : seq_ + 1;
    return seq_;
  }

  // The digest of `packet` (header and body, the header already carrying the
  // authentication fields), written to `out` (length_ bytes).
  Status Compute(std::span<const uint8_t> packet, uint8_t* out) const {
    const EVP_MD* md = Md();
    if (digest_ == Digest::kMD5) {
      // MD5 over the packet followed by the 16-byte key.
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                EVP_DigestUpdate(ctx, packet.data(), packet.size()) == 1 &&
                EVP_DigestUpdate(ctx, key_.data(), key_.size()) == 1 &&
                EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
      // Reached on success and failure alike; freeing a null context does nothing.
      EVP_MD_CTX_free(ctx);
      if (!ok) return Fail(Code::kInternal, "keyed MD5 digest failed");
      return Ok();
    }
    // HMAC over the packet followed by Apad, the digest's place filled with the
    // word 0x878FE1F3 repeated.
    std::vector<uint8_t> apad(length_);
    // Writes whole 4-byte words, which fits because 32, 48 and 64 are multiples of 4.
    for (size_t i = 0; i < length_; i += 4) Store32(apad.data() + i, 0x878FE1F3u);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0);
    params[1] = OSSL_PARAM_construct_end();
    size_t n = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key_.data(), key_.size(), params) == 1 &&
              EVP_MAC_update(ctx, packet.data(), packet.size()) == 1 &&
              EVP_MAC_update(ctx, apad.data(), apad.size()) == 1 &&
              EVP_MAC_final(ctx, out, &n, length_) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // A digest of another size would not fill the place Sign and Verify have reserved for it, so
    // it counts as a failure.
    if (!ok || n != length_) return Fail(Code::kInternal, "HMAC-SHA digest failed");
    return Ok();
  }

  Digest digest_;
  uint8_t key_id_;
  // The prepared key, not the text passed in: 16 bytes for MD5, length_ bytes for HMAC.
  std::vector<uint8_t> key_;
  size_t length_ = 16;
  std::mutex mu_;
  uint32_t seq_ = 0;
  // Router ID to the highest sequence number accepted from it. Entries are never removed, and
  // kMaxSequenceSources bounds their number.
  std::unordered_map<uint32_t, uint32_t> last_seq_;
};

}  // namespace

// Names are compared exactly, case included, and `algorithm` matters only for "md5". Every call
// returns a new object whose sequence table is empty.
std::shared_ptr<Authenticator> NewAuthenticator(std::string_view type, uint8_t key_id, std::string_view key,
                                                std::string_view password, std::string_view algorithm) {
  if (type == "md5") {
    if (algorithm == "sha256") return std::make_shared<CryptoAuthenticator>(Digest::kSHA256, key_id, key);
    if (algorithm == "sha384") return std::make_shared<CryptoAuthenticator>(Digest::kSHA384, key_id, key);
    if (algorithm == "sha512") return std::make_shared<CryptoAuthenticator>(Digest::kSHA512, key_id, key);
    return std::make_shared<CryptoAuthenticator>(Digest::kMD5, key_id, key);
  }
  if (type == "simple") return std::make_shared<SimpleAuthenticator>(password);
  return std::make_shared<NullAuthenticator>();
}

}  // namespace lantix::ospf::v2
