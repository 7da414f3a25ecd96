#include "internal/ospf/fletcher.h"

#include "internal/ospf/bytes.h"

namespace lantix::ospf {
namespace {

// Running sums of the checksum over `data`, with the two bytes at `skip` (when in
// range) counted as zero. The sums run over every byte without a branch, reduced
// every 4096 bytes (the partial sums fit easily in 64 bits over such a block), and
// the skipped bytes' share is taken out at the end: byte i adds b to c0 and
// b * (n - i) to c1.
void Sums(std::span<const uint8_t> data, size_t skip, uint64_t& c0, uint64_t& c1) {
  c0 = 0;
  c1 = 0;
  const size_t n = data.size();
  size_t i = 0;
  while (i < n) {
    size_t end = i + 4096 < n ? i + 4096 : n;
    // Eight bytes at a time: c1 gains 8*c0 plus the bytes weighted 8..1, c0 their sum.
    for (; i + 8 <= end; i += 8) {
      const uint8_t* p = data.data() + i;
      c1 += 8 * c0 + 8u * p[0] + 7u * p[1] + 6u * p[2] + 5u * p[3] + 4u * p[4] + 3u * p[5] + 2u * p[6] + p[7];
      c0 += static_cast<uint64_t>(p[0]) + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + p[7];
    }
    for (; i < end; ++i) {
      c0 += data[i];
      c1 += c0;
    }
    c0 %= 255;
    c1 %= 255;
  }
  for (size_t k = skip; k < skip + 2 && k < n; ++k) {
    uint64_t b = data[k];
    c0 = (c0 + 255 - b % 255) % 255;
    c1 = (c1 + 255 - (b * ((n - k) % 255)) % 255) % 255;
  }
}

constexpr size_t kNoSkip = static_cast<size_t>(-2);

}  // namespace

uint16_t FletcherChecksum(std::span<const uint8_t> lsa, size_t offset) {
  if (lsa.size() < 4 || offset < 2 || offset + 2 > lsa.size()) return 0;
  std::span<const uint8_t> data = lsa.subspan(2);
  size_t pos = offset - 2;  // the field's place in the summed bytes
  uint64_t c0, c1;
  Sums(data, pos, c0, c1);
  int64_t len = static_cast<int64_t>(data.size());
  int64_t x = ((len - static_cast<int64_t>(pos) - 1) % 255 * static_cast<int64_t>(c0) -
               static_cast<int64_t>(c1)) %
              255;
  if (x <= 0) x += 255;
  int64_t y = 510 - static_cast<int64_t>(c0) - x;
  if (y > 255) y -= 255;
  return static_cast<uint16_t>((x << 8) | y);
}

bool VerifyFletcherChecksum(std::span<const uint8_t> lsa) {
  if (lsa.size() < kLSAHeaderLength) return false;
  size_t length = Load16(lsa.data() + 18);
  if (length < kLSAHeaderLength || length > lsa.size()) return false;
  if (Load16(lsa.data() + kLSAChecksumOffset) == 0) return false;
  uint64_t c0, c1;
  Sums(lsa.subspan(2, length - 2), kNoSkip, c0, c1);
  return c0 == 0 && c1 == 0;
}

}  // namespace lantix::ospf
