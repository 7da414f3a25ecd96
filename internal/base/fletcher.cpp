#include "internal/base/fletcher.h"

namespace lantix {
namespace {

// Adds the bytes of `data` to the running sums. Per block of n bytes b0..bn-1, c0
// grows by the sum of the bytes and c1 by n*c0 plus the sum of (n-j)*bj: two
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

}  // namespace

uint16_t FletcherCheckValue(std::span<const uint8_t> data, size_t field) {
  if (field > data.size() || data.size() - field < 2) return 0;
  uint64_t c0 = 0, c1 = 0;
  Add(data.first(field), c0, c1);
  c1 = (c1 + 2 * c0) % 255;  // the field's two bytes, counted as zero
  Add(data.subspan(field + 2), c0, c1);
  // Choose the two check bytes so that both sums over the whole range become zero.
  int64_t len = static_cast<int64_t>(data.size());
  int64_t x = (((len - static_cast<int64_t>(field) - 1) % 255) * static_cast<int64_t>(c0) -
               static_cast<int64_t>(c1)) %
              255;
  if (x <= 0) x += 255;
  int64_t y = 510 - static_cast<int64_t>(c0) - x;
  if (y > 255) y -= 255;
  return static_cast<uint16_t>((x << 8) | y);
}

bool FletcherSumsZero(std::span<const uint8_t> data) {
  uint64_t c0 = 0, c1 = 0;
  Add(data, c0, c1);
  return c0 == 0 && c1 == 0;
}

}  // namespace lantix
