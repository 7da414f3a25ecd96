/*
 * Decodes the three opaque LSAs that carry router capabilities and segment routing data. Each
 * parser opens the LSA, checks the opaque type held in its link state ID, splits the body with
 * ParseTLVs and then interprets the TLVs it knows. The raw TLVs are kept next to the decoded
 * fields, so unknown types are not lost. A broken TLV structure fails the whole LSA, while a SID
 * of unexpected length only drops the item it belongs to.
 */
#include "internal/ospf/v2/opaque.h"

#include <fmt/format.h>

#include "internal/ospf/v2/lsa_internal.h"

namespace lantix::ospf::v2 {
namespace {

// A SID/label of 3 bytes (a 20-bit label) or 4 bytes (an index).
std::optional<SIDLabel> ReadSIDLabel(Reader& r) {
  // The remaining length is what tells a label from an index, so callers must have read all fixed
  // fields first. The mask drops the top four bits: bytes F0 3E 80 give 0x03E80, label 16000.
  if (r.Remaining() == 3) return SIDLabel{*r.U24() & 0xFFFFF, true};
  if (r.Remaining() == 4) return SIDLabel{*r.U32(), false};
  return std::nullopt;
}

// A range TLV (SID/Label Range or SR Local Block): range size, reserved byte, then
// sub-TLVs of which the SID/Label sub-TLV gives the first value.
std::optional<SIDLabelRange> ReadRange(const TLV& tlv, Status& err) {
  // There are two ways to fail: nullopt with err untouched means the TLV is to be ignored, while a
  // set err means its sub-TLVs are malformed and the caller must reject the LSA.
  Reader r(tlv.Value);
  if (!r.Has(4)) return std::nullopt;
  SIDLabelRange range;
  range.RangeSize = *r.U24();
  r.Skip(1);
  auto subs = ParseTLVs(r.Rest());
  if (!subs) {
    err = Fail(Wrap(subs.error(), fmt::format("TLV {}", tlv.Type)));
    return std::nullopt;
  }
  for (const TLV& sub : *subs) {
    // The first SID/Label sub-TLV decides. If its length is wrong the range is given up, and later
    // ones are not tried.
    if (sub.Type != kSubTLVSIDLabel) continue;
    Reader sr(sub.Value);
    auto sid = ReadSIDLabel(sr);
    if (!sid) return std::nullopt;
    range.First = *sid;
    return range;
  }
  return std::nullopt;
}

}  // namespace

// Splits a byte range into TLVs in their order of arrival; empty input gives an empty list. Values
// are copied, so the result does not depend on the input buffer. Each pass consumes at least the
// four header bytes, so the loop ends even with zero-length TLVs.
Result<std::vector<TLV>> ParseTLVs(std::span<const uint8_t> value) {
  Reader r(value);
  std::vector<TLV> out;
  while (!r.Empty()) {
    if (!r.Has(4)) return Fail(Code::kInvalid, fmt::format("TLV header truncated: {} bytes left", r.Remaining()));
    uint16_t type = *r.U16();
    uint16_t len = *r.U16();
    auto v = r.Bytes(len);
    if (!v) {
      return Fail(Code::kInvalid,
                  fmt::format("TLV {} of length {} runs past its container ({} bytes left)", type, len, r.Remaining()));
    }
    // The padding may be missing after the last TLV.
    size_t pad = (4 - len % 4) % 4;
    // The length field does not count the padding: length 5 is followed by 3 bytes, and length 8
    // by none, because the outer modulo turns 4 into 0. When fewer bytes are left, they are all
    // consumed and the loop ends.
    if (!r.Skip(pad)) r.Skip(r.Remaining());
    out.push_back(TLV{type, std::vector<uint8_t>(v->begin(), v->end())});
  }
  return out;
}

std::optional<uint8_t> RouterInformationLSA::BaseMPLSImpositionMSD() const {
  for (const MSDEntry& e : NodeMSD) {
    if (e.Type == kMSDTypeBaseMPLSImposition) return e.Value;
  }
  // frr (8.x) writes its node MSD as one 4-byte value: type 0, the depth, two zero
  // bytes. Nothing else sends a reserved type 0, so that exact form is read as the
  // base imposition depth.
  if (NodeMSD.size() == 2 && NodeMSD[0].Type == 0 && NodeMSD[1].Type == 0 && NodeMSD[1].Value == 0) {
    // A value of 0, 10, 0, 0 was stored as the pairs {0, 10} and {0, 0}, so the depth returned is
    // 10.
    return NodeMSD[0].Value;
  }
  return std::nullopt;
}

Result<RouterInformationLSA> ParseRouterInformationLSA(std::span<const uint8_t> lsa) {
  Reader r;
  auto h = internal::OpenLSA(lsa, "Router Information LSA", {kOpaqueLinkLSA, kOpaqueAreaLSA, kOpaqueASLSA},
                             kLSAHeaderLength, r);
  if (!h) return Fail(h.error());
  // OpenLSA accepts any of the three flooding scopes; the kind of content is told by the opaque
  // type, so it is checked separately.
  if (OpaqueType(h->LSID) != kOpaqueRouterInformation) {
    return Fail(Code::kInvalid, fmt::format("not a Router Information LSA: opaque type {}", OpaqueType(h->LSID)));
  }
  auto tlvs = ParseTLVs(r.Rest());
  if (!tlvs) return Fail(Wrap(tlvs.error(), "Router Information LSA"));
  RouterInformationLSA out;
  out.Header = *h;
  for (const TLV& tlv : *tlvs) {
    // Fresh for each TLV. Only ReadRange sets it, and the check after the switch turns it into a
    // failure of the whole LSA.
    Status err = Ok();
    switch (tlv.Type) {
      case kRITLVInformationalCapabilities:
        if (tlv.Value.size() >= 4) out.InformationalCapabilities = Load32(tlv.Value.data());
        break;
      case kRITLVSRAlgorithm:
        // Appends, so several algorithm TLVs in one LSA add up instead of replacing each other.
        out.SRAlgorithms.insert(out.SRAlgorithms.end(), tlv.Value.begin(), tlv.Value.end());
        break;
      case kRITLVSIDLabelRange:
        if (auto range = ReadRange(tlv, err)) out.SRGBRanges.push_back(*range);
        break;
      case kRITLVSRLocalBlock:
        if (auto range = ReadRange(tlv, err)) out.SRLBRanges.push_back(*range);
        break;
      case kRITLVNodeMSD:
        // The bound i + 1 keeps the pair inside the value; an odd last byte is ignored, so 5 bytes
        // give two entries.
        for (size_t i = 0; i + 1 < tlv.Value.size(); i += 2) {
          out.NodeMSD.push_back(MSDEntry{tlv.Value[i], tlv.Value[i + 1]});
        }
        break;
    }
    if (!err) return Fail(Wrap(err.error(), "Router Information LSA"));
  }
  // Moved only now, because the loop above reads from this vector.
  out.TLVs = std::move(*tlvs);
  return out;
}

Result<ExtendedPrefixLSA> ParseExtendedPrefixLSA(std::span<const uint8_t> lsa) {
  Reader r;
  auto h = internal::OpenLSA(lsa, "Extended Prefix LSA", {kOpaqueLinkLSA, kOpaqueAreaLSA, kOpaqueASLSA},
                             kLSAHeaderLength, r);
  if (!h) return Fail(h.error());
  if (OpaqueType(h->LSID) != kOpaqueExtendedPrefix) {
    return Fail(Code::kInvalid, fmt::format("not an Extended Prefix LSA: opaque type {}", OpaqueType(h->LSID)));
  }
  auto tlvs = ParseTLVs(r.Rest());
  if (!tlvs) return Fail(Wrap(tlvs.error(), "Extended Prefix LSA"));
  ExtendedPrefixLSA out;
  out.Header = *h;
  for (const TLV& tlv : *tlvs) {
    if (tlv.Type != kTLVExtendedPrefix) continue;
    Reader tr(tlv.Value);
    if (!tr.Has(4)) {
      return Fail(Code::kInvalid, fmt::format("Extended Prefix TLV too short: {} bytes", tlv.Value.size()));
    }
    ExtendedPrefix p;
    p.RouteType = *tr.U8();
    p.PrefixLength = *tr.U8();
    p.AddressFamily = *tr.U8();
    p.Flags = *tr.U8();
    // Checked before the prefix is read, since the four-byte size used below holds for IPv4 alone.
    if (p.AddressFamily != 0) {
      return Fail(Code::kInvalid, fmt::format("Extended Prefix TLV: unknown address family {}", p.AddressFamily));
    }
    if (p.PrefixLength > 32) {
      return Fail(Code::kInvalid, fmt::format("Extended Prefix TLV: IPv4 prefix length {}", p.PrefixLength));
    }
    // The prefix is not shortened to its length: a /8 still takes four bytes, and only the default
    // route, length 0, takes none and leaves Prefix at its initial value.
    size_t prefix_bytes = p.PrefixLength == 0 ? 0 : 4;
    auto addr = tr.Bytes(prefix_bytes);
    if (!addr) return Fail(Code::kInvalid, "Extended Prefix TLV truncated in its prefix");
    if (prefix_bytes == 4) p.Prefix = Load32(addr->data());
    auto subs = ParseTLVs(tr.Rest());
    if (!subs) return Fail(Wrap(subs.error(), "Extended Prefix TLV"));
    for (const TLV& sub : *subs) {
      if (sub.Type != kSubTLVPrefixSID) continue;
      Reader sr(sub.Value);
      // A Prefix-SID that is too short is passed over and stays visible in SubTLVs; the prefix
      // itself is kept.
      if (!sr.Has(4)) continue;
      PrefixSID sid;
      sid.Flags = *sr.U8();
      sr.Skip(1);
      sid.MTID = *sr.U8();
      sid.Algorithm = *sr.U8();
      // Four fixed bytes are gone by now, so a usable sub-TLV is 7 bytes long with a label or 8
      // with an index.
      auto value = ReadSIDLabel(sr);
      if (!value) continue;
      sid.SID = *value;
      p.PrefixSIDs.push_back(sid);
    }
    p.SubTLVs = std::move(*subs);
    out.Prefixes.push_back(std::move(p));
  }
  out.TLVs = std::move(*tlvs);
  return out;
}

Result<ExtendedLinkLSA> ParseExtendedLinkLSA(std::span<const uint8_t> lsa) {
  Reader r;
  auto h = internal::OpenLSA(lsa, "Extended Link LSA", {kOpaqueLinkLSA, kOpaqueAreaLSA, kOpaqueASLSA},
                             kLSAHeaderLength, r);
  if (!h) return Fail(h.error());
  if (OpaqueType(h->LSID) != kOpaqueExtendedLink) {
    return Fail(Code::kInvalid, fmt::format("not an Extended Link LSA: opaque type {}", OpaqueType(h->LSID)));
  }
  auto tlvs = ParseTLVs(r.Rest());
  if (!tlvs) return Fail(Wrap(tlvs.error(), "Extended Link LSA"));
  ExtendedLinkLSA out;
  out.Header = *h;
  for (const TLV& tlv : *tlvs) {
    if (tlv.Type != kTLVExtendedLink) continue;
    Reader tr(tlv.Value);
    // Covers the link type, three skipped bytes, the link ID and the link data, so the reads below
    // cannot run short.
    if (!tr.Has(12)) {
      return Fail(Code::kInvalid, fmt::format("Extended Link TLV too short: {} bytes", tlv.Value.size()));
    }
    ExtendedLink l;
    l.LinkType = *tr.U8();
    tr.Skip(3);
    l.LinkID = *tr.U32();
    l.LinkData = *tr.U32();
    auto subs = ParseTLVs(tr.Rest());
    if (!subs) return Fail(Wrap(subs.error(), "Extended Link TLV"));
    for (const TLV& sub : *subs) {
      if (sub.Type != kSubTLVAdjSID && sub.Type != kSubTLVLANAdjSID) continue;
      Reader sr(sub.Value);
      // The LAN form has a four-byte neighbour ID before the SID, so its valid lengths are 11 and
      // 12 instead of 7 and 8.
      size_t fixed = sub.Type == kSubTLVLANAdjSID ? 8 : 4;
      if (!sr.Has(fixed)) continue;
      AdjSID a;
      a.Flags = *sr.U8();
      sr.Skip(1);
      a.MTID = *sr.U8();
      a.Weight = *sr.U8();
      // Must be read before the SID: left in place, its four bytes would make the remaining length
      // wrong and the entry would be dropped.
      if (sub.Type == kSubTLVLANAdjSID) a.NeighborID = *sr.U32();
      auto value = ReadSIDLabel(sr);
      if (!value) continue;
      a.SID = *value;
      l.AdjSIDs.push_back(a);
    }
    l.SubTLVs = std::move(*subs);
    out.Links.push_back(std::move(l));
  }
  out.TLVs = std::move(*tlvs);
  return out;
}

}  // namespace lantix::ospf::v2
