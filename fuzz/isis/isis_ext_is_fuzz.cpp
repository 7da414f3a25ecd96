// The Extended IS Reachability TLV 22 decoder never crashes.
#include <cstdlib>

#include "internal/isis/reachability.h"

using namespace lantix::isis;

// Decodes the input as one TLV value and aborts if the result breaks a size or field limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = DecodeExtISReachabilityTLV(std::span(data, size));
  // An entry takes at least 11 bytes, so 22 bytes of input give two at most.
  if (entries.size() * 11 > size) abort();
  for (const auto& e : entries) {
    if (e.Metric > 0xFFFFFF) abort();
    for (const auto& a : e.AdjSIDs) {
      if (a.IsLabel && a.SID > 0xFFFFF) abort();
    }
  }
  return 0;
}
