// Fuzzes ParseSummaryLSA.
#include "fuzz/ospfv2/common.h"
#include "internal/ospf/v2/lsa_body.h"
// Runs the shared LSA check, which holds an accepted LSA's length to the bytes given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv2_fuzz;
  std::span<const uint8_t> in(data, size);
  LSADecode(in, [](std::span<const uint8_t> b) { return ParseSummaryLSA(b); });
  return 0;
}
