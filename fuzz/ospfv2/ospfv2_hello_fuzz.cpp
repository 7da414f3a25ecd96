// Fuzzes ParseHello and the Hello encoder.
#include "fuzz/ospfv2/common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv2_fuzz;
  std::span<const uint8_t> in(data, size);
  PacketRoundTrip(in, [](std::span<const uint8_t> b) { return ParseHello(b); });
  return 0;
}
