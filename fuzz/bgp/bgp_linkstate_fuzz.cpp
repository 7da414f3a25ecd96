// BGP-LS: the NLRI reader, every accessor, the SR Policy and SRv6 identities and
// decoders and the attribute getters on any bytes. No crash, no read out of bounds; a
// field that reads without error is exactly the NLRI's raw bytes (plus path ids) one
// after the other; descriptors always lie inside the NLRI's own copy.
#include <cstdlib>
#include <cstring>

#include "internal/bgp/linkstate.h"
#include "internal/bgp/lsattr.h"
#include "internal/bgp/lsdecode.h"

using namespace lantix::bgp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool add_path = data[0] & 1;
  const size_t split = std::min<size_t>(size - 1, static_cast<size_t>(data[1]) << 2 | (data[2] & 3));
  std::span<const uint8_t> field(data + 3, split > 2 ? split - 2 : 0);
  std::span<const uint8_t> attr = std::span<const uint8_t>(data, size).subspan(3 + field.size());
  auto r = ParseLinkStateNLRI(field, add_path);
  if (!r.Err) {
    size_t total = 0;
    for (const auto& n : r.NLRI) total += n.Raw.size() + (add_path ? 4 : 0);
    if (total != field.size()) abort();
  }
  for (const auto& n : r.NLRI) {
    if (n.Raw.size() < 4) abort();
    for (const auto& d : n.Descriptors) {
      if (static_cast<size_t>(d.Offset) + d.Length > n.Raw.size()) abort();
    }
    (void)n.KeyHash();
    (void)n.LocalASN();
    (void)n.LocalIGPRouterID();
    (void)n.RemoteIGPRouterID();
    (void)n.OSPFAreaID();
    (void)n.LinkIdentifiers();
    (void)n.IPv4InterfaceAddress();
    (void)n.IPv4NeighborAddress();
    (void)n.IPv6InterfaceAddress();
    (void)n.IPv6NeighborAddress();
    (void)n.MTID();
    (void)n.OSPFRouteType();
    (void)n.Prefix();
    (void)n.SRv6SID();
    if (n.Type == 5 && !n.Malformed && !n.SRPolicyDescriptor()) abort();
    auto pol = DecodeLSPolicy(n, attr);
    if (pol.Policy) (void)pol.Policy->JSON();
    auto srv6 = DecodeLSSRv6(n, attr);
    if (srv6 && *srv6) (void)(*srv6)->JSON();
    (void)DecodeLSSRv6(n, std::nullopt);
    (void)LSLANAdjacencySIDs(attr, n.ProtocolID);
  }
  (void)LSNodeName(attr);
  (void)LSISISArea(attr);
  (void)LSLocalIPv4RouterID(attr);
  (void)LSIGPMetric(attr);
  (void)LSTEMetric(attr);
  (void)LSMaxLinkBandwidth(attr);
  (void)LSAdminGroup(attr);
  (void)LSPrefixMetric(attr);
  (void)LSSRCapabilities(attr);
  (void)LSSRLocalBlock(attr);
  (void)LSSRAlgorithms(attr);
  (void)LSNodeMSD(attr);
  (void)LSAdjacencySIDs(attr);
  (void)LSPrefixSIDs(attr);
  (void)LSNodeFlags(attr);
  (void)LSIGPFlagDown(attr);
  auto tlvs = walkLinkStateAttr(attr);
  if (tlvs) {
    for (const auto& t : *tlvs) {
      if (static_cast<size_t>(t.Offset) + t.Length > attr.size()) abort();
    }
  }
  return 0;
}
