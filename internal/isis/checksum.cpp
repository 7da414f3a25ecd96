#include "internal/isis/checksum.h"

#include "internal/isis/bytes.h"

namespace lantix::isis {
namespace {

constexpr size_t kNoSkip = static_cast<size_t>(-2);
constexpr size_t kLSPHeaderLength = 27;

// Adds the bytes of `data` to the running sums. Per block of n bytes b0..bn-1,
// c0 grows by the sum of the bytes and c1 by n*c0 plus the sum of (n-j)*bj: two
// independent sums the compiler can vectorise, instead of one long dependency chain.
void Add(std::span<const uint8_t> data, uint64_t& c0, uint64_t& c1) {
  constexpr size_t kBlock = 1024;
  for (size_t at = 0; at < data.size(); at += kBlock) {
    size_t n = data.size() - at < kBlock ? data.size() - at : kBlock;
    const uint8_t* p = data.data() + at;
    uint32_t sum = 0, weighted = 0;  // at most 1024*255 and 1024*1024*255: both fit
    for (size_t j = 0; j < n; ++j) {
      sum += p[j];
      weighted += static_cast<uint32_t>(n - j) * p[j];
    }
    c1 = (c1 + n * c0 + weighted) % 255;
    c0 = (c0 + sum) % 255;
  }
}

// The running sums over `data`, with the two bytes at `skip` counted as zero.
void Sums(std::span<const uint8_t> data, size_t skip, uint64_t& c0, uint64_t& c1) {
  c0 = 0;
  c1 = 0;
  if (skip >= data.size()) {
    Add(data, c0, c1);
    return;
  }
  Add(data.first(skip), c0, c1);
  c1 = (c1 + 2 * c0) % 255;  // two zero bytes
  if (skip + 2 < data.size()) Add(data.subspan(skip + 2), c0, c1);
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
  // The computation never yields a zero byte (it gives 255 for a zero residue), so
  // a zero byte means no checksum or a damaged one.
  if (length >= kLSPChecksumOffset + 2 && (pdu[kLSPChecksumOffset] == 0 || pdu[kLSPChecksumOffset + 1] == 0)) {
    return false;
  }
  uint64_t c0, c1;
  Sums(pdu.subspan(kLSPChecksumStart, length - kLSPChecksumStart), kNoSkip, c0, c1);
  return c0 == 0 && c1 == 0;
}

}  // namespace lantix::isis
