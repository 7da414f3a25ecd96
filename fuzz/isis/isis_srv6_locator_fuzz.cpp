// The SRv6 Locator TLV 27 decoder never crashes and clears host bits.
#include <cstdlib>

#include "internal/isis/srv6.h"

using namespace lantix;
using namespace lantix::isis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto locs = DecodeSRv6LocatorTLV(std::span(data, size));
  if (!locs) return 0;
  for (const auto& l : *locs) {
    if (l.Prefix.Bits > 128 || l.MTID > 0x0FFF) abort();
    IPPrefix p = l.Prefix;
    ClearHostBits(p.Address.Bytes, static_cast<unsigned>(p.Bits));
    if (p != l.Prefix) abort();
    (void)FormatIPPrefix(l.Prefix);
  }
  return 0;
}
