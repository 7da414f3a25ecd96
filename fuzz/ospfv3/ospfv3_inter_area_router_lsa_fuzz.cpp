// Fuzzes ParseInterAreaRouterLSA.
#include "fuzz/ospfv3/common.h"

// Holds the metric and options of an accepted LSA to 24 bits, 0xFFFFFF at most.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseInterAreaRouterLSA(in);
  if (r) Check(r->Metric <= 0xFFFFFF && r->Options <= 0xFFFFFF);
  return 0;
}
