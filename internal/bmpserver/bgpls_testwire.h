// Builders of BGP-LS UPDATE bytes for the BGP-LS object builder and lane tests.
#pragma once

#include <optional>

#include "internal/bgp/testwire.h"

namespace lantix::bmpserver::lswire {

using namespace lantix::bgp::testwire;

// One NLRI: type, length, protocol, 8-byte identifier, descriptors.
inline Bytes NLRI(uint16_t type, uint8_t proto, const Bytes& descriptors, uint64_t id = 0) {
  return TLV(type, Cat({{proto}, U32(static_cast<uint32_t>(id >> 32)), U32(static_cast<uint32_t>(id)), descriptors}));
}
// A node descriptor (256 local, 257 remote) with AS, OSPF area (when given) and IGP
// router identifier, sub-TLVs in ascending order.
inline Bytes NodeDesc(uint16_t which, uint32_t asn, const Bytes& igp, std::optional<uint32_t> area = std::nullopt) {
  Bytes v = TLV(512, U32(asn));
  if (area) v = Cat({v, TLV(514, U32(*area))});
  return TLV(which, Cat({v, TLV(515, igp)}));
}

// MP_REACH_NLRI value of BGP-LS with a 4-byte next hop.
inline Bytes MPReach(const Bytes& nlri) { return Cat({U16(16388), {71, 4}, Hex("c0000201"), {0}, nlri}); }
inline Bytes MPUnreach(const Bytes& nlri) { return Cat({U16(16388), {71}, nlri}); }

// An UPDATE body with ORIGIN, AS_PATH, MP_REACH / MP_UNREACH (when not empty) and
// the BGP-LS attribute (when given; `raw_ls` is put in as it stands, even when its
// TLVs do not cover it).
inline Bytes LSUpdate(const Bytes& reach, const Bytes& unreach, std::optional<Bytes> raw_ls) {
  Bytes attrs = Cat({Attr(0x40, 1, {0}), Attr(0x40, 2, Cat({{2, 1}, U32(65000)}))});
  if (!reach.empty()) attrs = Cat({attrs, Attr(0x90, 14, MPReach(reach), true)});
  if (!unreach.empty()) attrs = Cat({attrs, Attr(0x90, 15, MPUnreach(unreach), true)});
  if (raw_ls) attrs = Cat({attrs, Attr(0x90, 29, *raw_ls, true)});
  return UpdateBody({}, attrs, {});
}

}  // namespace lantix::bmpserver::lswire
