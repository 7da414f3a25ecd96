#pragma once

#include <cstdint>
#include <string_view>

namespace lantix {

// 32-bit FNV-1a, used to pick a fixed worker for an area or a BGP target.
inline uint32_t FNV1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// 64-bit FNV-1a fed piece by piece, so that a hash over several fields needs no
// joined copy of them.
class FNV1a64Hasher {
 public:
  static constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;

  FNV1a64Hasher& Byte(unsigned char c) {
    h_ ^= c;
    h_ *= kPrime;
    return *this;
  }
  FNV1a64Hasher& Bytes(std::string_view data) {
    for (unsigned char c : data) Byte(c);
    return *this;
  }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = kOffset;
};

// 64-bit FNV-1a of one byte string.
inline uint64_t FNV1a64(std::string_view data) { return FNV1a64Hasher().Bytes(data).Sum(); }

}  // namespace lantix
