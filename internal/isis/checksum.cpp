#include "internal/isis/checksum.h"

#include "internal/base/fletcher.h"
#include "internal/isis/bytes.h"

namespace lantix::isis {
namespace {

constexpr size_t kLSPHeaderLength = 27;

}  // namespace

uint16_t ComputeLSPChecksum(std::span<const uint8_t> pdu) {
  if (pdu.size() < kLSPHeaderLength) return 0;
  return FletcherCheckValue(pdu.subspan(kLSPChecksumStart), kLSPChecksumOffset - kLSPChecksumStart);
}

void SetLSPChecksum(std::span<uint8_t> pdu) {
  if (pdu.size() < kLSPHeaderLength) return;
  Store16(pdu.data() + kLSPChecksumOffset, ComputeLSPChecksum(pdu));
}

bool VerifyFletcherChecksum(std::span<const uint8_t> pdu) {
  if (pdu.size() < 14) return false;
  size_t length = Load16(pdu.data() + 8);
  if (length < 14 || length > pdu.size()) return false;
  // The computation never yields a zero byte (it gives 255 for a zero residue), so
  // a zero byte means no checksum or a damaged one.
  if (length >= kLSPChecksumOffset + 2 && (pdu[kLSPChecksumOffset] == 0 || pdu[kLSPChecksumOffset + 1] == 0)) {
    return false;
  }
  return FletcherSumsZero(pdu.subspan(kLSPChecksumStart, length - kLSPChecksumStart));
}

}  // namespace lantix::isis
