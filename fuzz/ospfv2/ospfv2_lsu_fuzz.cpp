// Fuzzes ParseLSUpdate and the LSU encoder.
#include "fuzz/ospfv2/common.h"

// Runs the shared packet round trip, then parses again to see that no LSA is shorter than its
// header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv2_fuzz;
  std::span<const uint8_t> in(data, size);
  PacketRoundTrip(in, [](std::span<const uint8_t> b) { return ParseLSUpdate(b); });
  if (auto p = ParseLSUpdate(in)) {
    for (const auto& lsa : p->LSAs) Check(lsa.size() >= kLSAHeaderLength);
  }
  return 0;
}
