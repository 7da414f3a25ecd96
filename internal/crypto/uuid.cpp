/*
 * Draws 16 random bytes, overwrites the version and variant bits, and writes them as lower-case
 * hex.
 */
#include "internal/crypto/uuid.h"

#include <openssl/rand.h>

namespace lantix::crypto {

Result<std::string> NewRandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Code::kInternal, "generate uuid: RAND_bytes failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens precede bytes 4, 6, 8 and 10: 32 digits and 4 hyphens fill 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace lantix::crypto
