#include "internal/isis/checksum.h"

#include "internal/isis/bytes.h"

namespace lantix::isis {
namespace {

constexpr size_t kNoSkip = static_cast<size_t>(-2);
constexpr size_t kLSPHeaderLength = 27;

// The running sums over `data`, with the two bytes at `skip` counted as zero.
// Reduced every 4096 bytes: the partial sums stay far below 2^64 over one block.
void Sums(std::span<const uint8_t> data, size_t skip, uint64_t& c0, uint64_t& c1) {
  c0 = 0;
  c1 = 0;
  size_t i = 0;
  while (i < data.size()) {
    size_t end = i + 4096 < data.size() ? i + 4096 : data.size();
    for (; i < end; ++i) {
      uint8_t b = (i == skip || i == skip + 1) ? 0 : data[i];
      c0 += b;
      c1 += c0;
    }
    c0 %= 255;
    c1 %= 255;
  }
}

}  // namespace

uint16_t ComputeLSPChecksum(std::span<const uint8_t> pdu) {
  if (pdu.size() < kLSPHeaderLength) return 0;
  std::span<const uint8_t> data = pdu.subspan(kLSPChecksumStart);
  const size_t pos = kLSPChecksumOffset - kLSPChecksumStart;  // the field within `data`
  uint64_t c0, c1;
  Sums(data, pos, c0, c1);
  // Choose the two check bytes so that both sums over the whole range become zero.
  int64_t len = static_cast<int64_t>(data.size());
  int64_t x = (((len - static_cast<int64_t>(pos) - 1) % 255) * static_cast<int64_t>(c0) -
               static_cast<int64_t>(c1)) %
              255;
  if (x <= 0) x += 255;
  int64_t y = 510 - static_cast<int64_t>(c0) - x;
  if (y > 255) y -= 255;
  return static_cast<uint16_t>((x << 8) | y);
}

void SetLSPChecksum(std::span<uint8_t> pdu) {
  if (pdu.size() < kLSPHeaderLength) return;
  Store16(pdu.data() + kLSPChecksumOffset, ComputeLSPChecksum(pdu));
}

bool VerifyFletcherChecksum(std::span<const uint8_t> pdu) {
  if (pdu.size() < 14) return false;
  size_t length = Load16(pdu.data() + 8);
  if (length < 14 || length > pdu.size()) return false;
  if (length >= kLSPChecksumOffset + 2 && Load16(pdu.data() + kLSPChecksumOffset) == 0) return false;
  uint64_t c0, c1;
  Sums(pdu.subspan(kLSPChecksumStart, length - kLSPChecksumStart), kNoSkip, c0, c1);
  return c0 == 0 && c1 == 0;
}

}  // namespace lantix::isis
