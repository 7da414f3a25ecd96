// Fuzzes ParseASExternalLSA.
#include "fuzz/ospfv3/common.h"

// Checks that an accepted LSA's prefix converts to a network and that metric type and forwarding
// address agree with the flags.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseASExternalLSA(in);
  if (r) {
    Prefixes({r->Prefix});
    Check(r->MetricType == ((r->Flags & kExternalFlagE) ? 2 : 1));
    Check(r->ForwardingAddress.has_value() == ((r->Flags & kExternalFlagF) != 0));
  }
  return 0;
}
