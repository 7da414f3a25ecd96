/*
 * Appends a keyed digest to IS-IS PDUs and checks it on received ones. Sign adds the
 * authentication TLV at the end and hashes the finished PDU with the digest field zeroed; Verify
 * finds the TLV, rebuilds that same zeroed image in a copy and compares digests. For LSPs the
 * remaining lifetime and checksum are zeroed as well, so the two methods must always blank the
 * same fields. When authentication is not enabled, Sign changes nothing and Verify accepts every
 * PDU.
 */
#include "internal/isis/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/isis/bytes.h"
#include "internal/isis/checksum.h"
#include "internal/isis/pdu.h"
#include "internal/isis/tlv.h"
#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

bool IsLSP(uint8_t type) { return type == kPDUTypeL1LSP || type == kPDUTypeL2LSP; }

// The remaining lifetime sits at bytes 10-11 and the checksum at 24-25 of an LSP.
constexpr size_t kLifetimeOffset = 10;

}  // namespace

// A mode that matches neither name raises no error and leaves kind_ at its declared default.
Authenticator::Authenticator(std::string_view mode, std::span<const uint8_t> key, uint16_t key_id)
    : key_(key.begin(), key.end()), key_id_(key_id) {
  if (mode == kAuthModeMD5) {
    kind_ = Kind::kMD5;
  } else if (mode == kAuthModeHMACSHA256) {
    kind_ = Kind::kSHA256;
  }
}

Authenticator::~Authenticator() {
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory about to be
  // freed.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

std::string_view Authenticator::Mode() const {
  switch (kind_) {
    case Kind::kMD5: return kAuthModeMD5;
    case Kind::kSHA256: return kAuthModeHMACSHA256;
    case Kind::kOff: break;
  }
  return "";
}

// Here and in DigestSize everything but MD5 gets the SHA-256 answer, kOff included, so Sign and
// Verify test Enabled() first.
uint8_t Authenticator::AuthType() const { return kind_ == Kind::kMD5 ? kAuthTypeHMACMD5 : kAuthTypeCryptographic; }

size_t Authenticator::DigestSize() const { return kind_ == Kind::kMD5 ? 16 : 32; }

size_t Authenticator::TLVSize() const {
  switch (kind_) {
    case Kind::kMD5: return kAuthTLVSizeMD5;
    case Kind::kSHA256: return kAuthTLVSizeHMACSHA256;
    case Kind::kOff: break;
  }
  return 0;
}

void Authenticator::Digest(std::span<const uint8_t> data, uint8_t* out) const {
  // An empty vector may have a null data pointer, which OpenSSL's HMAC calls can take as no key
  // given. A valid pointer with length 0 is plainly an empty key.
  static const uint8_t kEmpty = 0;
  const uint8_t* key = key_.empty() ? &kEmpty : key_.data();
  unsigned int len = 0;
  HMAC(kind_ == Kind::kMD5 ? EVP_md5() : EVP_sha256(), key, static_cast<int>(key_.size()), data.data(), data.size(),
       out, &len);
}

Result<size_t> Authenticator::Sign(std::span<uint8_t> buf, size_t pdu_len) const {
  if (!Enabled()) return pdu_len;
  if (pdu_len > buf.size()) {
    return Fail(Code::kInvalid, fmt::format("PDU length {} exceeds the buffer of {} bytes", pdu_len, buf.size()));
  }
  if (pdu_len < kCommonHeaderLength) return Fail(Code::kInvalid, fmt::format("PDU too short to sign: {} bytes", pdu_len));
  // The PDU type is the low five bits of the byte; the upper three are masked off.
  uint8_t type = buf[4] & 0x1F;
  size_t header_len = HeaderLength(type);
  if (header_len == 0) {
    return Fail(Code::kInvalid, fmt::format("unsupported PDU type {} for authentication", type));
  }
  if (pdu_len < header_len) return Fail(Code::kInvalid, fmt::format("PDU too short to sign: {} bytes", pdu_len));
  size_t need = pdu_len + TLVSize();
  if (need > buf.size()) {
    return Fail(Code::kInvalid, fmt::format("buffer too small for auth TLV: need {}, have {}", need, buf.size()));
  }
  // The length field has 16 bits, so a larger total would be cut off when stored.
  if (need > 0xFFFF) return Fail(Code::kInvalid, fmt::format("signed PDU of {} bytes exceeds the PDU length field", need));

  Writer w(buf.subspan(pdu_len, TLVSize()));
  w.U8(kTLVAuthentication);
  // The length byte leaves out the type byte and itself. It covers the auth type, the two-byte key
  // ID for SHA-256, and the digest: 1 + 16 = 17 for MD5, 1 + 2 + 32 = 35 for SHA-256.
  w.U8(static_cast<uint8_t>(TLVSize() - 2));
  w.U8(AuthType());
  if (kind_ == Kind::kSHA256) w.U16(key_id_);
  // Taken before the zeros are written, so it marks the digest's first byte.
  size_t digest_at = pdu_len + w.Offset();
  w.Zeros(DigestSize());
  // The digest covers the length field, so the new length must be in place before hashing.
  Store16(buf.data() + PDULengthOffset(type), static_cast<uint16_t>(need));

  std::span<uint8_t> pdu = buf.first(need);
  uint16_t lifetime = 0;
  if (IsLSP(type)) {
    // The lifetime counts down as an LSP is flooded, so a digest over it would stop matching. It
    // is kept aside and put back after hashing.
    lifetime = Load16(pdu.data() + kLifetimeOffset);
    Store16(pdu.data() + kLifetimeOffset, 0);
    Store16(pdu.data() + kLSPChecksumOffset, 0);
  }
  Digest(pdu, pdu.data() + digest_at);
  if (IsLSP(type)) {
    Store16(pdu.data() + kLifetimeOffset, lifetime);
    // Comes last because the digest bytes are part of what the checksum covers.
    SetLSPChecksum(pdu);
  }
  return need;
}

Status Authenticator::Verify(std::span<const uint8_t> pdu) const {
  if (!Enabled()) return Ok();
  if (pdu.size() < kCommonHeaderLength) {
    return Fail(Code::kInvalid, fmt::format("PDU too short to verify: {} bytes", pdu.size()));
  }
  uint8_t type = pdu[4] & 0x1F;
  size_t header_len = HeaderLength(type);
  if (header_len == 0) {
    return Fail(Code::kInvalid, fmt::format("unsupported PDU type {} for authentication", type));
  }
  if (pdu.size() < header_len) {
    return Fail(Code::kInvalid, fmt::format("PDU too short to verify: {} bytes", pdu.size()));
  }
  size_t pdu_len = Load16(pdu.data() + PDULengthOffset(type));
  // The lower bound keeps the subtraction for the TLV area from wrapping, the upper one keeps
  // reads inside the capture. Captured bytes past the stated length are ignored.
  if (pdu_len < header_len || pdu_len > pdu.size()) {
    return Fail(Code::kInvalid, fmt::format("PDU length {} does not fit the header of {} and the {} bytes captured",
                                            pdu_len, header_len, pdu.size()));
  }
  // The first TLV 10 authenticates the PDU.
  size_t auth_at = 0;
  uint8_t auth_len = 0;
  Reader r(pdu.subspan(header_len, pdu_len - header_len));
  while (!r.Empty()) {
    size_t at = header_len + r.Offset();
    auto t = r.U8();
    auto len = r.U8();
    // Testing len also covers t, since a length can only be read after a type.
    if (!len || !r.Skip(*len)) return Fail(Code::kInvalid, fmt::format("truncated TLV at offset {} of the PDU", at));
    if (*t == kTLVAuthentication) {
      auth_at = at;
      auth_len = *len;
      break;
    }
  }
  // 0 can stand for "not found" because TLVs start after a header of nonzero length.
  if (auth_at == 0) return Fail(Code::kUnauthenticated, "authentication enabled but PDU carries no auth TLV");
  // Must precede the read of the auth type, which for an empty TLV would lie outside it.
  if (auth_len == 0) return Fail(Code::kUnauthenticated, "empty auth TLV");
  uint8_t got_type = pdu[auth_at + 2];
  if (got_type != AuthType()) {
    return Fail(Code::kUnauthenticated, fmt::format("auth type mismatch: got {}, want {}", got_type, AuthType()));
  }
  // An exact length guarantees that the key ID and the full digest lie inside the TLV already
  // walked over.
  if (auth_len != TLVSize() - 2) {
    return Fail(Code::kUnauthenticated, fmt::format("auth TLV length mismatch: got {}, want {}", auth_len, TLVSize() - 2));
  }
  size_t digest_at = auth_at + 3;
  if (kind_ == Kind::kSHA256) {
    uint16_t key_id = Load16(pdu.data() + digest_at);
    if (key_id != key_id_) {
      return Fail(Code::kUnauthenticated, fmt::format("auth key ID mismatch: got {}, want {}", key_id, key_id_));
    }
    digest_at += 2;
  }
  // The input is read-only and still holds the received digest, so the blanking is done on a copy
  // cut to the PDU's own length.
  std::vector<uint8_t> copy(pdu.begin(), pdu.begin() + pdu_len);
  std::fill_n(copy.begin() + digest_at, DigestSize(), 0);
  if (IsLSP(type)) {
    Store16(copy.data() + kLifetimeOffset, 0);
    Store16(copy.data() + kLSPChecksumOffset, 0);
  }
  // Room for the larger digest; MD5 fills only the first 16 bytes, and only those are compared.
  uint8_t want[32];
  Digest(copy, want);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a digest matched.
  if (CRYPTO_memcmp(want, pdu.data() + digest_at, DigestSize()) != 0) {
    return Fail(Code::kUnauthenticated, "digest mismatch (wrong key or algorithm)");
  }
  return Ok();
}

}  // namespace lantix::isis
