// The MT IS Neighbors TLV 222 decoder never crashes.
#include <cstdlib>

#include "internal/isis/reachability.h"

using namespace lantix::isis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = DecodeMTISNeighborsTLV(std::span(data, size));
  for (const auto& e : entries) {
    if (e.MTID > 0x0FFF || e.Metric > 0xFFFFFF) abort();
  }
  return 0;
}
