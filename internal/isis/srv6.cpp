/*
 * Decodes SRv6 locators and the SIDs nested in them, one bounded Reader per level: locator
 * entries, their sub-TLVs, and the sub-sub-TLVs of a SID. An inner length can therefore never
 * reach into the next entry. Errors travel outward unchanged, and a failure at any level discards
 * the locators gathered so far. DecodeSIDSubSubTLVs is also used for adjacency SIDs, so a change
 * to its strictness affects those too.
 */
#include "internal/isis/srv6.h"

#include <fmt/format.h>

#include "internal/isis/bytes.h"

namespace lantix::isis {
namespace {

// An End SID sub-TLV: flags, behaviour, SID, sub-sub-TLV length, sub-sub-TLVs.
Result<SRv6SID> DecodeEndSID(std::span<const uint8_t> value) {
  Reader r(value);
  SRv6SID sid;
  auto flags = r.U8();
  auto behavior = r.U16();
  // Flags, behavior and SID take 19 bytes, and the length byte read next makes 20 the shortest
  // valid value.
  if (!flags || !behavior || !r.CopyTo(sid.SID.data(), 16)) {
    return Fail(Code::kInvalid, fmt::format("SRv6 End SID sub-TLV too short: {} bytes", value.size()));
  }
  sid.Flags = *flags;
  sid.Behavior = *behavior;
  // The sub-sub-TLV length byte is required; nothing may follow the sub-sub-TLVs.
  auto sub_len = r.U8();
  if (!sub_len) return Fail(Code::kInvalid, "SRv6 End SID sub-TLV lacks its sub-sub-TLV length");
  auto sub = r.Bytes(*sub_len);
  if (!sub || !r.Empty()) {
    return Fail(Code::kInvalid, fmt::format("SRv6 End SID sub-sub-TLV length {} does not match {} bytes left",
                                            *sub_len, r.Remaining()));
  }
  auto structure = DecodeSIDSubSubTLVs(*sub);
  if (!structure) return Fail(structure.error());
  sid.Structure = *structure;
  return sid;
}

}  // namespace

// The result has three outcomes: an error for damaged data, an empty optional when no structure is
// present (including empty data), and the structure itself. Callers must test for the error before
// looking at the optional.
Result<std::optional<SRv6SIDStructure>> DecodeSIDSubSubTLVs(std::span<const uint8_t> data) {
  std::optional<SRv6SIDStructure> out;
  Reader r(data);
  while (!r.Empty()) {
    auto type = r.U8();
    auto len = r.U8();
    if (!len) return Fail(Code::kInvalid, "truncated SID sub-sub-TLV header");
    auto v = r.Bytes(*len);
    if (!v) return Fail(Code::kInvalid, fmt::format("truncated SID sub-sub-TLV {}: length {}", *type, *len));
    // Skipping comes after the value was read, so the reader stands at the next header and even an
    // unknown type must fit in the data.
    if (*type != kSubSubTLVSRv6SIDStructure) continue;
    if (v->size() != 4) {
      return Fail(Code::kInvalid, fmt::format("SID structure sub-sub-TLV is {} bytes, want 4", v->size()));
    }
    // If the structure is repeated, the last one wins.
    out = SRv6SIDStructure{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
  }
  return out;
}

Result<std::vector<SRv6Locator>> DecodeSRv6LocatorTLV(std::span<const uint8_t> value) {
  Reader r(value);
  auto mtid = r.U16();
  if (!mtid) return Fail(Code::kInvalid, fmt::format("SRv6 locator TLV too short: {} bytes", value.size()));
  std::vector<SRv6Locator> out;
  // A value that holds just the topology ID is valid and gives an empty list.
  while (!r.Empty()) {
    SRv6Locator loc;
    loc.MTID = *mtid & 0x0FFF;
    loc.Prefix.Address.Family = 6;
    auto metric = r.U32();
    auto flags = r.U8();
    auto algorithm = r.U8();
    auto size = r.U8();
    if (!metric || !flags || !algorithm || !size) return Fail(Code::kInvalid, fmt::format("truncated SRv6 locator entry at offset {}", r.Offset()));
    // This check must come before the copy below, as it limits the copy to the 16 bytes of an IPv6
    // address.
    if (*size > 128) return Fail(Code::kInvalid, fmt::format("SRv6 locator size {} exceeds 128 bits", *size));
    loc.Metric = *metric;
    loc.Flags = *flags;
    loc.Algorithm = *algorithm;
    loc.Prefix.Bits = *size;
    // The size is in bits and rounds up to bytes: 48 takes 6 bytes, 52 takes 7, with the low four
    // bits of the seventh cleared afterwards.
    if (!r.CopyTo(loc.Prefix.Address.Bytes.data(), (*size + 7) / 8)) {
      return Fail(Code::kInvalid, fmt::format("truncated SRv6 locator of {} bits", *size));
    }
    ClearHostBits(loc.Prefix.Address.Bytes, *size);
    // The length byte is required even when there are no sub-TLVs; it is then zero and the loop
    // below does not run.
    auto sub_len = r.U8();
    if (!sub_len) return Fail(Code::kInvalid, "SRv6 locator entry lacks its sub-TLV length");
    auto subs = r.Bytes(*sub_len);
    if (!subs) {
      return Fail(Code::kInvalid, fmt::format("SRv6 locator sub-TLV length {} exceeds {} bytes left", *sub_len,
                                              r.Remaining()));
    }
    Reader s(*subs);
    while (!s.Empty()) {
      auto type = s.U8();
      auto len = s.U8();
      if (!len) return Fail(Code::kInvalid, "truncated SRv6 locator sub-TLV header");
      auto v = s.Bytes(*len);
      if (!v) return Fail(Code::kInvalid, fmt::format("truncated SRv6 locator sub-TLV {}: length {}", *type, *len));
      if (*type == kSubTLVSRv6EndSID) {
        // One bad End SID fails the whole TLV, whereas a bad End.X SID in IS reachability is
        // merely left out.
        auto sid = DecodeEndSID(*v);
        if (!sid) return Fail(sid.error());
        loc.EndSIDs.push_back(std::move(*sid));
      } else if (*type == kSubTLVPrefixAttributeFlags && !v->empty()) {
        loc.PrefixFlags = (*v)[0];
      }
    }
    out.push_back(std::move(loc));
  }
  return out;
}

}  // namespace lantix::isis
