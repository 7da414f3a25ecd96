// OSPFv2 packet authentication: none, simple password, keyed MD5 and HMAC-SHA
// (SHA-256, SHA-384, SHA-512). Keys and passwords never appear in error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::ospf::v2 {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The authentication type written into every packet header (0, 1 or 2).
  virtual uint16_t AuType() const = 0;
  // What the packets carry: "none", "simple", "md5", "hmac-sha-256", "hmac-sha-384"
  // or "hmac-sha-512".
  virtual std::string_view Name() const = 0;
  // Takes an encoded packet (its header's length covers it) and returns the bytes
  // to send: unchanged for no authentication; the password in the header for simple
  // authentication; key ID, digest length and a new cryptographic sequence number in
  // the header and the digest appended for cryptographic authentication.
  virtual Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> packet) = 0;
  // Checks a received packet from its header on (trailing bytes after the packet
  // and its digest are allowed). Fails on a wrong authentication type, password,
  // key ID, digest length, digest, checksum, or a cryptographic sequence number
  // below the last one accepted from the same router.
  virtual Status Verify(std::span<const uint8_t> packet) = 0;
};

// `type` "md5" with `algorithm` "sha256", "sha384" or "sha512" gives HMAC-SHA; any
// other "md5" keyed MD5 (the key cut or zero-padded to 16 bytes); "simple" a simple
// password (its first 8 bytes, zero-padded); anything else no authentication.
// Never fails.
std::shared_ptr<Authenticator> NewAuthenticator(std::string_view type, uint8_t key_id, std::string_view key,
                                                std::string_view password, std::string_view algorithm);

}  // namespace lantix::ospf::v2
