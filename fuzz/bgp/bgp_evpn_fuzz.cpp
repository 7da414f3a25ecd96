// EVPN NLRI and the SRv6 service TLVs of the Prefix-SID attribute: no crash, no read
// out of bounds; every route has a type from 1 to 5; a resolved service SID differs
// from its base SID only inside the transposition bits.
#include <cstdlib>

#include "internal/bgp/evpn.h"

using namespace lantix::bgp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = std::min<size_t>(size - 1, data[0]);
  std::span<const uint8_t> nlri(data + 1, split);
  std::span<const uint8_t> sid_value(data + 1 + split, size - 1 - split);
  auto routes = ParseEVPNRoutes(nlri);
  auto services = ParseSRv6Services(sid_value);
  if (!services) return 0;
  std::vector<EVPNRoute> rs = routes ? *routes : std::vector<EVPNRoute>{};
  for (const auto& r : rs) {
    if (r.RouteType < 1 || r.RouteType > 5) abort();
  }
  if (rs.empty()) rs.push_back(EVPNRoute{2});
  for (const auto& svc : *services) {
    for (const auto& r : rs) {
      auto sid = ResolveEVPNServiceSID(svc, r.RouteType, r.EthernetTag, r.Labels[0]);
      if (!sid) continue;
      const unsigned tl = svc.Structure ? svc.Structure->TranspositionLength : 0;
      const unsigned to = svc.Structure ? svc.Structure->TranspositionOffset : 0;
      for (unsigned bit = 0; bit < 128; ++bit) {
        const bool inside = tl && bit >= to && bit < to + tl;
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if (!inside && ((*sid)[bit / 8] & mask) != (svc.BaseSID[bit / 8] & mask)) abort();
      }
    }
  }
  return 0;
}
