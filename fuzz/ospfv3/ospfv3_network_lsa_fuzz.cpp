// Fuzzes ParseNetworkLSA.
#include "fuzz/ospfv3/common.h"

// Ties the router count to the LSA length: 32 bytes give (32 - 24) / 4 = 2 routers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseNetworkLSA(in);
  if (r) Check(r->AttachedRouters.size() == (r->Header.Length - 24u) / 4);
  return 0;
}
