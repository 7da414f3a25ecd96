/*
 * Turns the value bytes of reachability TLVs into entry records, treating damage in two ways. The
 * IS side reads through ReadISEntry and keeps the entries it completed, while the IP side goes
 * through ReadPrefix and DecodeIPSubTLVs and passes a structural error up, giving up the entries
 * already read. Both walk a Reader from front to back, so fields must be read in wire order and an
 * entry's sub-TLV bytes taken whole before the next entry starts. The multi-topology forms first
 * read a leading ID, which is then stored in each entry.
 */
#include "internal/isis/reachability.h"

#include <fmt/format.h>

#include "internal/isis/bytes.h"

namespace lantix::isis {
namespace {

// A SID carried as a 3-byte label or a 4-byte index at the end of a sub-TLV.
bool ReadSIDValue(Reader& r, uint32_t& sid, bool& is_label) {
  if (r.Remaining() == 3) {
    // The mask keeps the low 20 bits of the 24 read: F0 3E 80 gives 0x03E80, label 16000. Matching
    // the exact number of bytes left means that a SID with trailing bytes is refused as well as a
    // short one.
    sid = *r.U24() & 0xFFFFF;
    is_label = true;
    return true;
  }
  if (r.Remaining() == 4) {
    sid = *r.U32();
    is_label = false;
    return true;
  }
  return false;
}

// The LAN form has a system ID between the weight and the SID. The length of what remains decides
// between label and index; the flags are stored without being consulted.
std::optional<AdjSID> DecodeAdjSID(const TLV& t, bool lan) {
  Reader r(t.Value);
  AdjSID a;
  auto flags = r.U8();
  auto weight = r.U8();
  // A weight can be read only if the flags byte before it was there, so this one test covers both
  // dereferences below.
  if (!weight) return std::nullopt;
  a.Flags = *flags;
  a.Weight = *weight;
  if (lan) {
    SystemID id;
    if (!r.CopyTo(id.Bytes.data(), kSystemIDLength)) return std::nullopt;
    a.NeighborSystemID = id;
  }
  if (!ReadSIDValue(r, a.SID, a.IsLabel)) return std::nullopt;
  return a;
}

// Unlike the LAN Adj-SID, the LAN form here starts with the system ID, ahead of the flags, so it
// must be read first.
std::optional<SRv6AdjSID> DecodeEndXSID(const TLV& t, bool lan) {
  Reader r(t.Value);
  SRv6AdjSID s;
  if (lan) {
    SystemID id;
    if (!r.CopyTo(id.Bytes.data(), kSystemIDLength)) return std::nullopt;
    s.NeighborSystemID = id;
  }
  auto flags = r.U8();
  auto algorithm = r.U8();
  auto weight = r.U8();
  auto behavior = r.U16();
  if (!flags || !algorithm || !weight || !behavior) return std::nullopt;
  if (!r.CopyTo(s.SID.data(), 16)) return std::nullopt;
  auto sub_len = r.U8();
  if (!sub_len) return std::nullopt;
  auto sub = r.Bytes(*sub_len);
  // The declared length has to use up the sub-TLV exactly; leftover bytes drop the SID just as
  // missing ones do.
  if (!sub || !r.Empty()) return std::nullopt;
  auto structure = DecodeSIDSubSubTLVs(*sub);
  // This tests for a decoding error, not for a missing structure: a SID without one is kept with
  // Structure empty.
  if (!structure) return std::nullopt;
  s.Flags = *flags;
  s.Algorithm = *algorithm;
  s.Weight = *weight;
  s.Behavior = *behavior;
  s.Structure = *structure;
  return s;
}

// One IS reachability entry: neighbour ID, 24-bit metric, sub-TLVs. False when it
// runs past the reader.
template <typename Entry>
bool ReadISEntry(Reader& r, Entry& e) {
  // 11 is the fixed part: 6 bytes of system ID, 1 of pseudonode, 3 of metric and 1 of sub-TLV
  // length. The unchecked reads below depend on this test.
  if (!r.Has(11)) return false;
  r.CopyTo(e.NeighborID.SystemID.Bytes.data(), kSystemIDLength);
  e.NeighborID.PseudonodeID = *r.U8();
  e.Metric = *r.U24();
  uint8_t sub_len = *r.U8();
  auto subs = r.Bytes(sub_len);
  if (!subs) return false;
  // The reader has already moved past all the sub-TLV bytes, so damage among them cannot shift the
  // start of the next entry.
  e.SubTLVs = ParseTLVsLenient(*subs);
  DecodeAdjacencySubTLVs(e.SubTLVs, e.AdjSIDs, e.SRv6AdjSIDs);
  return true;
}

Status DecodeIPSubTLVs(Reader& r, bool present, IPReachabilityEntry& e) {
  // Without the flag there is no length byte on the wire either; reading one would consume the
  // first byte of the next entry.
  if (!present) return Ok();
  auto len = r.U8();
  if (!len) return Fail(Code::kInvalid, "IP reachability entry lacks its sub-TLV length");
  auto subs = r.Bytes(*len);
  if (!subs) {
    return Fail(Code::kInvalid, fmt::format("IP reachability sub-TLV length {} exceeds {} bytes left", *len,
                                            r.Remaining()));
  }
  // Strict parsing, unlike the IS side: one sub-TLV that overruns fails the whole TLV.
  auto tlvs = ParseTLVs(*subs);
  if (!tlvs) return FailWrap(tlvs.error(), "IP reachability sub-TLVs");
  e.SubTLVs = std::move(*tlvs);
  for (const TLV& t : e.SubTLVs) {
    if (t.Type == kSubTLVPrefixSID) {
      Reader s(t.Value);
      PrefixSID p;
      auto flags = s.U8();
      auto algorithm = s.U8();
      // A malformed Prefix-SID is skipped without an error, and its raw bytes stay in SubTLVs.
      // Having the algorithm implies that the flags were read.
      if (!algorithm || !ReadSIDValue(s, p.SID, p.IsLabel)) continue;
      p.Flags = *flags;
      p.Algorithm = *algorithm;
      e.PrefixSIDs.push_back(p);
    } else if (t.Type == kSubTLVPrefixAttributeFlags && !t.Value.empty()) {
      e.PrefixAttributeFlags = t.Value[0];
    }
  }
  return Ok();
}

Status ReadPrefix(Reader& r, IPReachabilityEntry& e, unsigned len, bool v6) {
  unsigned max = v6 ? 128 : 32;
  if (len > max) return Fail(Code::kInvalid, fmt::format("prefix length {} exceeds {}", len, max));
  e.Prefix.Address.Family = v6 ? 6 : 4;
  e.Prefix.Bits = static_cast<int>(len);
  // Only the bytes that the length needs are on the wire: a /20 takes 3, a /0 takes none.
  if (!r.CopyTo(e.Prefix.Address.Bytes.data(), (len + 7) / 8)) {
    return Fail(Code::kInvalid, fmt::format("truncated prefix of length {}", len));
  }
  ClearHostBits(std::span(e.Prefix.Address.Bytes).first(v6 ? 16 : 4), len);
  return Ok();
}

Result<std::vector<IPReachabilityEntry>> DecodeIPv4Entries(Reader r, uint16_t mtid) {
  std::vector<IPReachabilityEntry> out;
  while (!r.Empty()) {
    IPReachabilityEntry e;
    e.MTID = mtid;
    auto metric = r.U32();
    auto control = r.U8();
    if (!metric || !control) return Fail(Code::kInvalid, fmt::format("truncated IPv4 reachability entry at offset {}", r.Offset()));
    e.Metric = *metric;
    // The control byte packs two flags and the length: 0xD8 means down, sub-TLVs present and
    // length 24. Six bits can hold up to 63, so ReadPrefix still has to reject values above 32.
    e.UpDown = (*control & 0x80) != 0;
    if (auto st = ReadPrefix(r, e, *control & 0x3F, false); !st) return FailWrap(st.error(), "IPv4 reachability");
    if (auto st = DecodeIPSubTLVs(r, (*control & 0x40) != 0, e); !st) return FailWrap(st.error(), "IPv4 reachability");
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<IPReachabilityEntry>> DecodeIPv6Entries(Reader r, uint16_t mtid) {
  std::vector<IPReachabilityEntry> out;
  while (!r.Empty()) {
    IPReachabilityEntry e;
    e.MTID = mtid;
    auto metric = r.U32();
    auto flags = r.U8();
    auto len = r.U8();
    if (!metric || !flags || !len) return Fail(Code::kInvalid, fmt::format("truncated IPv6 reachability entry at offset {}", r.Offset()));
    // IPv6 has a length byte of its own, and the sub-TLV flag is 0x20 here, not 0x40 as in IPv4,
    // where 0x40 marks an external prefix.
    e.Metric = *metric;
    e.UpDown = (*flags & 0x80) != 0;
    e.External = (*flags & 0x40) != 0;
    if (auto st = ReadPrefix(r, e, *len, true); !st) return FailWrap(st.error(), "IPv6 reachability");
    if (auto st = DecodeIPSubTLVs(r, (*flags & 0x20) != 0, e); !st) return FailWrap(st.error(), "IPv6 reachability");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Appends to both vectors without clearing them, so a caller that reuses them accumulates SIDs.
// SIDs that do not decode are passed over.
void DecodeAdjacencySubTLVs(std::span<const TLV> subs, std::vector<AdjSID>& adj, std::vector<SRv6AdjSID>& srv6) {
  for (const TLV& t : subs) {
    switch (t.Type) {
      case kSubTLVAdjSID:
      case kSubTLVLANAdjSID:
        if (auto a = DecodeAdjSID(t, t.Type == kSubTLVLANAdjSID)) adj.push_back(*a);
        break;
      case kSubTLVSRv6EndXSID:
      case kSubTLVSRv6LANEndXSID:
        if (auto s = DecodeEndXSID(t, t.Type == kSubTLVSRv6LANEndXSID)) srv6.push_back(*s);
        break;
      default: break;
    }
  }
}

std::vector<ExtISReachabilityEntry> DecodeExtISReachabilityTLV(std::span<const uint8_t> value) {
  std::vector<ExtISReachabilityEntry> out;
  Reader r(value);
  while (!r.Empty()) {
    ExtISReachabilityEntry e;
    // A false result can leave the entry half filled, so it is dropped here, not pushed.
    if (!ReadISEntry(r, e)) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MTISNeighborEntry> DecodeMTISNeighborsTLV(std::span<const uint8_t> value) {
  std::vector<MTISNeighborEntry> out;
  Reader r(value);
  auto mtid = r.U16();
  if (!mtid) return out;
  while (!r.Empty()) {
    MTISNeighborEntry e;
    // The top four bits of the field are not part of the ID: 0x4002 gives topology 2.
    e.MTID = *mtid & 0x0FFF;
    if (!ReadISEntry(r, e)) break;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<IPReachabilityEntry>> DecodeExtIPReachabilityTLV(std::span<const uint8_t> value) {
  return DecodeIPv4Entries(Reader(value), 0);
}

Result<std::vector<IPReachabilityEntry>> DecodeMTIPReachabilityTLV(std::span<const uint8_t> value) {
  Reader r(value);
  auto mtid = r.U16();
  if (!mtid) return Fail(Code::kInvalid, fmt::format("MT IP reachability TLV too short: {} bytes", value.size()));
  // The entries get a fresh Reader, so offsets in their error messages count from the byte after
  // the topology ID, not from the start of the TLV value.
  return DecodeIPv4Entries(Reader(r.Rest()), *mtid & 0x0FFF);
}

Result<std::vector<IPReachabilityEntry>> DecodeIPv6ReachabilityTLV(std::span<const uint8_t> value) {
  return DecodeIPv6Entries(Reader(value), 0);
}

Result<std::vector<IPReachabilityEntry>> DecodeMTIPv6ReachabilityTLV(std::span<const uint8_t> value) {
  Reader r(value);
  auto mtid = r.U16();
  if (!mtid) return Fail(Code::kInvalid, fmt::format("MT IPv6 reachability TLV too short: {} bytes", value.size()));
  return DecodeIPv6Entries(Reader(r.Rest()), *mtid & 0x0FFF);
}

}  // namespace lantix::isis
