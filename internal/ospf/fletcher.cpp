#include "internal/ospf/fletcher.h"

#include "internal/ospf/bytes.h"

namespace lantix::ospf {
namespace {

// Running sums of the checksum over `data`, with the two bytes at `skip` (when in
// range) counted as zero. Reduced every 4096 bytes; the partial sums fit easily
// in 64 bits over such a block.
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
