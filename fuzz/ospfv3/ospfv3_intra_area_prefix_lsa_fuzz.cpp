// Fuzzes ParseIntraAreaPrefixLSA.
#include "fuzz/ospfv3/common.h"

// Runs the shared prefix check on an accepted LSA.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseIntraAreaPrefixLSA(in);
  if (r) {
    // Fewer prefixes than announced are tolerated, more are not.
    Check(r->Prefixes.size() <= r->NumPrefixes);
    Prefixes(r->Prefixes);
  }
  return 0;
}
