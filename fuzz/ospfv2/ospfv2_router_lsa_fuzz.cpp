// Fuzzes ParseRouterLSA and MarshalRouterLSA.
#include "fuzz/ospfv2/common.h"
#include "internal/ospf/v2/lsa_body.h"
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv2_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseRouterLSA(in);
  if (!r) return 0;
  Check(r->Header.Length <= size);
  std::vector<uint8_t> buf(r->Header.Length);
  auto n = MarshalRouterLSA(buf, 0, r->Flags, r->Links, r->Header);
  Check(n.has_value() && *n == r->Header.Length);
  // The encoding keeps every field (reserved bytes are written as zero).
  Check(std::equal(buf.begin(), buf.begin() + 16, in.begin()));
  Check(VerifyFletcherChecksum(buf));
  auto again = ParseRouterLSA(buf);
  Check(again.has_value() && again->Links == r->Links && again->Flags == r->Flags);
  return 0;
}
