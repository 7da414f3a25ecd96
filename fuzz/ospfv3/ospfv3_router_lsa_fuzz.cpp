// Fuzzes ParseRouterLSA, MarshalRouterLSA and the LSA header.
#include "fuzz/ospfv3/common.h"

// Encodes the parsed links into a new LSA and parses that, comparing links, flags, options and
// sequence number.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv3_fuzz;
  std::span<const uint8_t> in(data, size);
  auto r = ParseRouterLSA(in);
  if (!r) return 0;
  // The buffer has 24 bytes plus 16 per link, so two links need 56.
  std::vector<uint8_t> buf(24 + 16 * r->Links.size());
  auto n = MarshalRouterLSA(buf, 0, r->Flags, r->Options, r->Links, r->Header);
  Check(n.has_value() && VerifyFletcherChecksum(buf));
  auto again = ParseRouterLSA(buf);
  Check(again.has_value() && again->Links == r->Links && again->Flags == r->Flags &&
        again->Options == r->Options && again->Header.SeqNumber == r->Header.SeqNumber);
  LSAHeader h;
  // ParseRouterLSA accepted these bytes, so their header must also decode alone.
  Check(h.Unmarshal(in).has_value());
  (void)CompareLSA(h, again->Header);
  (void)LSAOptions(in);
  return 0;
}
