// The Router Capability TLV 242 decoder never crashes.
#include <cstdlib>

#include "internal/isis/capability.h"

using namespace lantix::isis;

// Decodes the input as one TLV value and bounds the label ranges a success may hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cap = DecodeRouterCapabilityTLV(std::span(data, size));
  // Router ID and flags fill 5 bytes, so a shorter value must not decode.
  if (cap && size < 5) abort();
  if (cap && cap->SRCapability) {
    for (const auto& r : cap->SRCapability->SRGB) {
      if (r.Range > 0xFFFFFF || (r.IsLabel && r.SID > 0xFFFFF)) abort();
    }
  }
  return 0;
}
