// Fuzzes ParseRouterInformationLSA and ParseTLVs.
#include "fuzz/ospfv2/common.h"
#include "internal/ospf/v2/opaque.h"
// Runs the shared LSA check, reads the MSD of an accepted LSA, and gives ParseTLVs the same bytes
// from the first one on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv2_fuzz;
  std::span<const uint8_t> in(data, size);
  LSADecode(in, [](std::span<const uint8_t> b) { return ParseRouterInformationLSA(b); });
  if (auto r = ParseRouterInformationLSA(in)) (void)r->BaseMPLSImpositionMSD();
  (void)ParseTLVs(in);
  return 0;
}
