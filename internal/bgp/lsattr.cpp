/*
 * Reads single values out of a BGP-LS attribute by walking its TLVs afresh on each call, with no
 * state kept between calls. EachTLV does the walking; First and All build on it to pick values by
 * type, and the public getters check the length before decoding and copying. Getters accept what
 * precedes a truncated TLV, whereas walkLinkStateAttr rejects the whole attribute.
 */
#include "internal/bgp/lsattr.h"

#include <bit>
#include <cstring>

#include "internal/base/bytes.h"

namespace lantix::bgp {

namespace {

// Calls visit(type, value) for each TLV until it returns true or a TLV runs past the
// end; false when the walk ended at such a TLV.
template <typename F>
bool EachTLV(AttrBytes a, F&& visit) {
  Reader r(a);
  while (!r.Empty()) {
    auto t = r.U16();
    // Each read depends on the one before, so a cut type, length or value all end up as an empty
    // v.
    auto l = t ? r.U16() : std::nullopt;
    auto v = l ? r.Bytes(*l) : std::nullopt;
    if (!v) return false;
    // Stopping early also returns true, so bytes after the match are never examined and damage
    // there cannot hide a value already found.
    if (visit(*t, *v)) return true;
  }
  return true;
}

// The value of the first TLV of `type`; nothing when the walk hits a truncated TLV first.
std::optional<AttrBytes> First(AttrBytes a, uint16_t type) {
  std::optional<AttrBytes> out;
  EachTLV(a, [&](uint16_t t, AttrBytes v) {
    if (t != type) return false;
    // This is a view into the caller's attribute, not a copy; getters that return bytes copy them
    // out.
    out = v;
    return true;
  });
  return out;
}

// Every TLV of `type` up to the first truncated one.
std::vector<AttrBytes> All(AttrBytes a, uint16_t type) {
  std::vector<AttrBytes> out;
  EachTLV(a, [&](uint16_t t, AttrBytes v) {
    if (t == type) out.push_back(v);
    return false;
  });
  return out;
}

std::optional<uint32_t> Exact32(AttrBytes a, uint16_t type) {
  auto v = First(a, type);
  // Only the first TLV of the type is considered: if its length is wrong, a later well-formed one
  // is not tried.
  if (!v || v->size() != 4) return std::nullopt;
  return Load32(v->data());
}

// A 3-byte label (low 20 bits) or a 4-byte index.
uint32_t SIDValue(AttrBytes v) { return v.size() == 3 ? (Load24(v.data()) & 0xFFFFF) : Load32(v.data()); }

std::optional<LSSRRanges> lsSRRanges(AttrBytes a, uint16_t type) {
  auto v = First(a, type);
  if (!v || v->size() < 2) return std::nullopt;
  LSSRRanges out;
  out.Flags = (*v)[0];
  // Entries start after the flags and one skipped byte. Each has a 3-byte range, a 2-byte type, a
  // 2-byte length and the SID. For 001f40 0489 0003 003e80 the result is base 16000, range 8000,
  // and p moves from 2 to 12.
  size_t p = 2;
  while (p < v->size()) {
    if (v->size() - p < 7) return std::nullopt;
    const uint32_t range = Load24(v->data() + p);
    const uint16_t st = Load16(v->data() + p + 3);
    const size_t sl = Load16(v->data() + p + 5);
    // The check above guarantees 7 remaining bytes, so the subtraction cannot wrap. Limiting sl to
    // 3 or 4 matters because SIDValue reads four bytes for any size other than 3.
    if (st != 1161 || (sl != 3 && sl != 4) || v->size() - p - 7 < sl) return std::nullopt;
    out.Ranges.push_back({SIDValue(v->subspan(p + 7, sl)), range});
    p += 7 + sl;
  }
  if (out.Ranges.empty()) return std::nullopt;
  return out;
}

std::vector<LSAdjSID> AdjSIDs(AttrBytes a, uint16_t type, size_t nbr) {
  std::vector<LSAdjSID> out;
  for (AttrBytes v : All(a, type)) {
    // Four leading bytes, the neighbor ID and a 3- or 4-byte SID: 7 or 8 bytes without a neighbor,
    // 13 or 14 with a 6-byte one. Other lengths are skipped without dropping the remaining SIDs.
    if (v.size() != nbr + 7 && v.size() != nbr + 8) continue;
    LSAdjSID s;
    s.Flags = v[0];
    s.Weight = v[1];
    s.NeighborID.assign(v.begin() + 4, v.begin() + 4 + static_cast<std::ptrdiff_t>(nbr));
    s.SID = SIDValue(v.subspan(4 + nbr));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::optional<std::string> LSNodeName(AttrBytes a) {
  auto v = First(a, 1026);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

std::optional<std::vector<uint8_t>> LSISISArea(AttrBytes a) {
  auto v = First(a, 1027);
  if (!v) return std::nullopt;
  return std::vector<uint8_t>(v->begin(), v->end());
}

std::optional<std::array<uint8_t, 4>> LSLocalIPv4RouterID(AttrBytes a) {
  auto v = First(a, 1028);
  if (!v || v->size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out;
  std::memcpy(out.data(), v->data(), 4);
  return out;
}

std::optional<uint32_t> LSIGPMetric(AttrBytes a) {
  auto v = First(a, 1095);
  if (!v || v->empty() || v->size() > 3) return std::nullopt;
  uint32_t m = 0;
  // Big-endian over one to three bytes: 01 02 gives 258.
  for (uint8_t b : *v) m = m << 8 | b;
  return m;
}

std::optional<uint32_t> LSTEMetric(AttrBytes a) { return Exact32(a, 1092); }
std::optional<float> LSMaxLinkBandwidth(AttrBytes a) {
  auto v = Exact32(a, 1089);
  if (!v) return std::nullopt;
  // The four bytes are an IEEE 754 bit pattern, so the bits are reinterpreted, not converted:
  // 0x3f800000 gives 1.0.
  return std::bit_cast<float>(*v);
}
std::optional<uint32_t> LSAdminGroup(AttrBytes a) { return Exact32(a, 1088); }
std::optional<uint32_t> LSPrefixMetric(AttrBytes a) { return Exact32(a, 1155); }
std::optional<LSSRRanges> LSSRCapabilities(AttrBytes a) { return lsSRRanges(a, 1034); }
std::optional<LSSRRanges> LSSRLocalBlock(AttrBytes a) { return lsSRRanges(a, 1036); }

std::optional<std::vector<uint8_t>> LSSRAlgorithms(AttrBytes a) {
  auto v = First(a, 1035);
  if (!v || v->empty()) return std::nullopt;
  return std::vector<uint8_t>(v->begin(), v->end());
}

std::optional<uint8_t> LSNodeMSD(AttrBytes a) {
  auto v = First(a, 266);
  if (!v || v->size() < 2 || v->size() % 2) return std::nullopt;
  // The value is a list of type and value pairs; 02 05 01 0a gives 10, from the pair of type 1.
  // The even-length check keeps i + 1 in range.
  for (size_t i = 0; i < v->size(); i += 2) {
    if ((*v)[i] == 1) return (*v)[i + 1];
  }
  return std::nullopt;
}

std::vector<LSAdjSID> LSAdjacencySIDs(AttrBytes a) { return AdjSIDs(a, 1099, 0); }
std::vector<LSAdjSID> LSLANAdjacencySIDs(AttrBytes a, uint8_t protocol_id) {
  // Protocols 1 and 2 are IS-IS, whose neighbors are 6-byte system IDs; others use a 4-byte ID.
  return AdjSIDs(a, 1100, protocol_id == 1 || protocol_id == 2 ? 6 : 4);
}

std::vector<LSPrefixSIDInfo> LSPrefixSIDs(AttrBytes a) {
  std::vector<LSPrefixSIDInfo> out;
  for (AttrBytes v : All(a, 1158)) {
    if (v.size() != 7 && v.size() != 8) continue;
    out.push_back({v[0], v[1], SIDValue(v.subspan(4))});
  }
  return out;
}

std::optional<uint8_t> LSNodeFlags(AttrBytes a) {
  auto v = First(a, 1024);
  if (!v || v->empty()) return std::nullopt;
  return (*v)[0];
}

std::optional<bool> LSIGPFlagDown(AttrBytes a) {
  auto v = First(a, 1152);
  if (!v || v->empty()) return std::nullopt;
  return ((*v)[0] & 0x80) != 0;
}

std::optional<std::vector<LinkStateTLVRef>> walkLinkStateAttr(AttrBytes a) {
  std::vector<LinkStateTLVRef> out;
  bool whole = EachTLV(a, [&](uint16_t t, AttrBytes v) {
    // Offsets count from the start of `a`, so ValueIn must be given those same bytes. The size
    // fits 16 bits because it came from a 16-bit length field.
    out.push_back({t, static_cast<uint32_t>(v.data() - a.data()), static_cast<uint16_t>(v.size())});
    return false;
  });
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace lantix::bgp
