// Fuzzes the common header decoder.
#include "fuzz/ospfv2/common.h"

// Decodes a header, which may succeed only on kHeaderLength bytes or more, and checksums shorter
// inputs as an empty span.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv2_fuzz;
  std::span<const uint8_t> in(data, size);
  Header h;
  if (h.Unmarshal(in)) Check(size >= kHeaderLength);
  (void)PacketChecksum(size >= kHeaderLength ? in : std::span<const uint8_t>());
  return 0;
}
