/*
 * Decodes TLV 242 in one pass: the fixed router ID and flags first, then a loop that cuts out one
 * sub-TLV at a time and switches on its type. Each sub-TLV is read from its own slice, so a bad
 * length inside it cannot shift the ones that follow. SRGB and SRLB share DecodeRanges for their
 * descriptor lists.
 */
#include "internal/isis/capability.h"

#include <fmt/format.h>

#include "internal/isis/bytes.h"

namespace lantix::isis {
namespace {

// Descriptors: a 3-byte range, then a SID/Label sub-TLV of 3 (label) or 4 (index)
// bytes. Stops at the first descriptor that is malformed.
std::vector<SIDLabelRange> DecodeRanges(Reader r) {
  std::vector<SIDLabelRange> out;
  while (!r.Empty()) {
    SIDLabelRange d;
    auto range = r.U24();
    auto type = r.U8();
    auto len = r.U8();
    if (!range || !type || !len || *type != kSubTLVSIDLabel) break;
    if (*len == 3 && r.Has(3)) {
      // A label is the low 20 bits of its 3 bytes. The descriptor 00 1F 40 01 03 00 3E 80 gives
      // Range 8000 and label 16000.
      d.SID = *r.U24() & 0xFFFFF;
      d.IsLabel = true;
    } else if (*len == 4 && r.Has(4)) {
      d.SID = *r.U32();
    } else {
      break;
    }
    d.Range = *range;
    out.push_back(d);
  }
  return out;
}

}  // namespace

Result<RouterCapability> DecodeRouterCapabilityTLV(std::span<const uint8_t> value) {
  // Four bytes of router ID and one of flags; the unchecked reads below depend on this.
  if (value.size() < 5) {
    return Fail(Code::kInvalid, fmt::format("router capability TLV too short: {} bytes", value.size()));
  }
  Reader r(value);
  RouterCapability cap;
  cap.RouterID = *r.U32();
  cap.Flags = *r.U8();
  while (r.Has(2)) {
    uint8_t type = *r.U8();
    uint8_t len = *r.U8();
    auto v = r.Bytes(len);
    if (!v) break;  // a truncated sub-TLV ends decoding
    switch (type) {
      case kSubTLVSRCapability:
        // An empty value has no flags byte to read, so it is skipped and a later sub-TLV of this
        // type can still count.
        if (!cap.SRCapability && !v->empty()) {
          Reader s(*v);
          SRCapability sr;
          sr.Flags = *s.U8();
          sr.SRGB = DecodeRanges(Reader(s.Rest()));
          cap.SRCapability = std::move(sr);
        }
        break;
      case kSubTLVSRLocalBlock:
        if (!cap.SRLocalBlock && !v->empty()) {
          Reader s(*v);
          SRLocalBlock lb;
          lb.Flags = *s.U8();
          lb.Ranges = DecodeRanges(Reader(s.Rest()));
          cap.SRLocalBlock = std::move(lb);
        }
        break;
      case kSubTLVSRAlgorithm:
        // Unlike the two blocks above, a repeated sub-TLV replaces the earlier list.
        cap.SRAlgorithms.assign(v->begin(), v->end());
        break;
      case kSubTLVNodeMSD: {
        // With an odd length the SRv6 types are ignored, but the base MPLS depth is still taken
        // from complete pairs: 41 5 1 10 7 sets NodeMSD to 10 and adds no SRv6 entry.
        bool even = v->size() % 2 == 0;
        for (size_t i = 0; i + 1 < v->size(); i += 2) {
          uint8_t t = (*v)[i], val = (*v)[i + 1];
          if (t == kMSDTypeBaseMPLSImposition) {
            cap.NodeMSD = val;
          } else if (even && (t == kMSDTypeSRHMaxSL || t == kMSDTypeSRHMaxEndPop || t == kMSDTypeSRHMaxHEncaps ||
                              t == kMSDTypeSRHMaxEndD)) {
            cap.SRv6MSDs.push_back(SRv6MSD{t, val});
          }
        }
        break;
      }
      case kSubTLVSRv6Capabilities:
        if (v->size() >= 2) cap.SRv6Capability = SRv6Capability{Load16(v->data())};
        break;
      default: break;
    }
  }
  return cap;
}

}  // namespace lantix::isis
