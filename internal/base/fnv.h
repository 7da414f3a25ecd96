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

}  // namespace lantix
