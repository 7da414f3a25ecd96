// IS-IS PDU authentication with TLV 10: HMAC-MD5 (type 54) and HMAC-SHA-256 with a
// key ID (type 3). The digest covers the whole PDU with the digest bytes zeroed
// and, for an LSP, the remaining lifetime and checksum zeroed, so that aging and
// the checksum, which is computed after signing, do not change it.
//
// The key is a secret: it is never logged and never part of an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::isis {

inline constexpr std::string_view kAuthModeMD5 = "md5";
inline constexpr std::string_view kAuthModeHMACSHA256 = "hmac-sha-256";

// TLV 10 including its 2-byte TLV header.
inline constexpr size_t kAuthTLVSizeMD5 = 19;        // type 54 + 16-byte digest
inline constexpr size_t kAuthTLVSizeHMACSHA256 = 37;  // type 3 + key ID + 32-byte digest

class Authenticator {
 public:
  // Authentication off: Sign returns the length unchanged and Verify accepts all.
  Authenticator() = default;
  // Mode "md5" or "hmac-sha-256"; any other mode (the empty one included) is off.
  Authenticator(std::string_view mode, std::span<const uint8_t> key, uint16_t key_id);
  ~Authenticator();
  Authenticator(const Authenticator&) = default;
  Authenticator& operator=(const Authenticator&) = default;

  bool Enabled() const { return kind_ != Kind::kOff; }
  // "md5", "hmac-sha-256" or "".
  std::string_view Mode() const;
  uint16_t KeyID() const { return key_id_; }
  // The size of the TLV 10 that Sign appends (0 when off).
  size_t TLVSize() const;

  // Appends TLV 10 to the IIH, LSP, CSNP or PSNP of `pdu_len` bytes at the start of
  // `buf`, writes the new PDU length, recomputes an LSP's checksum and returns the
  // new length. Errors: "PDU too short to sign: %d bytes", "unsupported PDU type %d
  // for authentication", "buffer too small for auth TLV: need %d, have %d".
  Result<size_t> Sign(std::span<uint8_t> buf, size_t pdu_len) const;

  // Checks the PDU length against the header and the bytes given, requires a TLV 10
  // of the configured type, length (and key ID), and recomputes the digest. Errors
  // such as "authentication enabled but PDU carries no auth TLV", "auth type
  // mismatch: got %d, want %d", "digest mismatch (wrong key or algorithm)".
  Status Verify(std::span<const uint8_t> pdu) const;

 private:
  enum class Kind { kOff, kMD5, kSHA256 };
  uint8_t AuthType() const;
  size_t DigestSize() const;
  // The HMAC of `data` into `out` (DigestSize bytes).
  void Digest(std::span<const uint8_t> data, uint8_t* out) const;

  Kind kind_ = Kind::kOff;
  std::vector<uint8_t> key_;
  uint16_t key_id_ = 0;
};

}  // namespace lantix::isis
