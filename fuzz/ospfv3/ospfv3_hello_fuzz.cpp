// Fuzzes ParseHello and the common header decoder.
#include "fuzz/ospfv3/common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  PacketRoundTrip<HelloPacket>(in, [](std::span<const uint8_t> b) { return ParseHello(b); });
  Header h;
  (void)h.Unmarshal(in, size % 7);
  return 0;
}
