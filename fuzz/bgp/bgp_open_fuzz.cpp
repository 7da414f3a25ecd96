// OPEN and NOTIFICATION bodies: no crash, no read out of bounds; every capability
// the reader lists lies inside the body; an OPEN written from the families read
// reads back to the same families and AS.
#include <cstdlib>

#include "internal/bgp/open.h"

using namespace lantix::bgp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)ParseNotification(in);
  auto o = ParseOpen(in);
  if (!o) return 0;
  size_t bytes = 0;
  for (const auto& c : o->Capabilities) bytes += 2 + c.Value.size();
  if (bytes > size) abort();
  OpenParams p{o->FourByteASN ? o->FourByteASN : o->MyAS, o->HoldTime, o->BGPID, o->MPCaps};
  if (p.Families.size() > 41) p.Families.resize(41);
  auto msg = SerializeOpen(p);
  auto back = ParseOpen(std::span<const uint8_t>(msg).subspan(19));
  if (!back || back->MPCaps != p.Families || back->FourByteASN != p.LocalAS) abort();
  return 0;
}
