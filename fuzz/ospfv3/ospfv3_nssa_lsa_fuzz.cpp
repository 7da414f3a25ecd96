// Fuzzes ParseNSSAExternalLSA.
#include "fuzz/ospfv3/common.h"

// Checks an accepted LSA's prefix, and that PropagateNSSA is set exactly when the prefix options
// carry kPrefixP.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseNSSAExternalLSA(in);
  if (r) {
    Prefixes({r->Prefix});
    Check(r->PropagateNSSA == ((r->Prefix.PrefixOptions & kPrefixP) != 0));
  }
  return 0;
}
