// Fuzzes ParseLinkLSA.
#include "fuzz/ospfv3/common.h"

// Runs the shared prefix check on every prefix of an accepted Link LSA.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseLinkLSA(in);
  if (r) Prefixes(r->Prefixes);
  return 0;
}
