#include "internal/ospf/fletcher.h"

#include "internal/base/fletcher.h"
#include "internal/ospf/bytes.h"

namespace lantix::ospf {
uint16_t FletcherChecksum(std::span<const uint8_t> lsa, size_t offset) {
  // The LS age (bytes 0-1) lies outside the sums, so aging leaves the value valid.
  if (lsa.size() < 4 || offset < 2 || offset + 2 > lsa.size()) return 0;
  return FletcherCheckValue(lsa.subspan(2), offset - 2);
}

bool VerifyFletcherChecksum(std::span<const uint8_t> lsa) {
  if (lsa.size() < kLSAHeaderLength) return false;
  size_t length = Load16(lsa.data() + 18);
  if (length < kLSAHeaderLength || length > lsa.size()) return false;
  if (Load16(lsa.data() + kLSAChecksumOffset) == 0) return false;
  return FletcherSumsZero(lsa.subspan(2, length - 2));
}

}  // namespace lantix::ospf
