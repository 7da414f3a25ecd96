// Fuzzes the LSA header decoder, the checksum and CompareLSA.
#include "fuzz/ospfv2/common.h"
#include "internal/ospf/v2/lsa_body.h"
// Compares two headers read from one input, then recomputes the checksum on a copy of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ospfv2_fuzz;
  std::span<const uint8_t> in(data, size);
  LSAHeader a, b;
  if (!a.Unmarshal(in, 0) || !b.Unmarshal(in, size / 2)) return 0;
  int c = CompareLSA(a, b);
  // Swapping the arguments must flip the sign, so 1 one way means -1 the other.
  Check(c == -CompareLSA(b, a));
  Check(CompareLSA(a, a) == 0);
  std::vector<uint8_t> copy(in.begin(), in.end());
  if (size >= 18) {
    copy[16] = copy[17] = 0;
    uint16_t ck = FletcherChecksum(copy, 16);
    copy[16] = static_cast<uint8_t>(ck >> 8);
    copy[17] = static_cast<uint8_t>(ck);
    // Verification is required only when the header's Length covers the whole input.
    if (a.Length == size) Check(VerifyFletcherChecksum(copy));
  }
  return 0;
}
