// Shared checks of the OSPFv3 fuzz targets: a decoder must refuse or accept any input
// without reading out of bounds, and what it accepts must survive an encode and a
// second decode unchanged.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <span>
#include <vector>

#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/packet.h"

namespace ospfv3_fuzz {

using namespace lantix::ospf::v3;

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Decodes, re-encodes into a buffer of the packet's own size and decodes again.
template <typename Body, typename ParseFn>
void PacketRoundTrip(std::span<const uint8_t> in, ParseFn parse) {
  auto first = parse(in);
  if (!first) return;
  std::vector<uint8_t> buf(first->header.PacketLength);
  IPv6Address src{}, dst{};
  src[0] = 0xfe;
  src[1] = 0x80;
  dst[0] = 0xff;
  dst[1] = 0x02;
  dst[15] = 5;
  auto n = first->body.Marshal(buf, first->header.RouterID, first->header.AreaID,
                               first->header.InstanceID, src, dst);
  // An update may carry bytes after its last LSA, which are not kept.
  Check(n.has_value() && (*n == first->header.PacketLength ||
                          (std::is_same_v<Body, LSUpdatePacket> && *n < first->header.PacketLength)));
  Check(PacketChecksum(std::span(buf).first(*n), src, dst) ==
        static_cast<uint16_t>((buf[12] << 8) | buf[13]));
  auto second = parse(std::span<const uint8_t>(buf).first(*n));
  Check(second.has_value());
  Check(second->header.RouterID == first->header.RouterID);
  Check(second->header.InstanceID == first->header.InstanceID);
  if constexpr (std::is_same_v<Body, LSUpdatePacket>) {
    Check(second->body.LSAs.size() == first->body.LSAs.size());
    for (size_t i = 0; i < first->body.LSAs.size(); ++i) {
      auto a = first->body.LSAs[i];
      auto b = second->body.LSAs[i];
      Check(a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
    }
  } else {
    Check(second->body == first->body);
  }
}

// Every decoded prefix turns into a network without trouble.
inline void Prefixes(const std::vector<PrefixData>& ps) {
  for (const auto& p : ps) {
    Check(p.PrefixLength <= 128);
    IPNet n = PrefixToIPNet(p);
    for (int i = 0; i < 16; ++i) Check((n.IP[i] & ~n.Mask[i]) == 0);
  }
}

}  // namespace ospfv3_fuzz
