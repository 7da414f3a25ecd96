/*
 * Turns the body of a BGP UPDATE into an Update record. parseUpdateInto splits the body into
 * withdrawn routes, path attributes and trailing NLRI; parsePathAttributes then dispatches on the
 * attribute type and hands the larger values to their own parsers. Each parser returns at its
 * first fault, and callers prefix the error with the name of the part they were reading.
 * ParseUpdate takes its record from a per-thread free list, and the UpdatePtr deleter puts it back
 * there, also when parsing fails.
 */
#include "internal/bgp/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>

#include "internal/base/bytes.h"

namespace lantix::bgp {

namespace {

Error Invalid(std::string msg) { return Error(Code::kInvalid, std::move(msg)); }

// A small per-thread free list: a record put back on one thread is reused by the
// next GetUpdate on that thread; beyond the cap records are freed.
constexpr size_t kPoolCap = 64;
// Set once the thread's pool is gone, so that a record dropped later in the thread's
// exit (a static holding one, say) is freed instead of pooled.
thread_local bool pool_gone = false;
// Owns the raw pointers in free. The destructor deletes them before raising pool_gone, after which
// GetUpdate and PutUpdate no longer touch the list.
struct Pool {
  std::vector<Update*> free;
  ~Pool() {
    for (Update* u : free) delete u;
    free.clear();
    pool_gone = true;
  }
};
thread_local Pool pool;

}  // namespace

// Must cover every field of Update: a field left out would carry a value from an earlier message
// into the next one. clear() empties the vectors but keeps their capacity, which is what makes
// reusing a record worthwhile.
void Reset(Update& u) {
  u.WithdrawnRoutes.clear();
  u.Origin = 0;
  u.OriginSet = false;
  u.ASPath.clear();
  u.NextHop = {};
  u.NextHopSet = false;
  u.MED = 0;
  u.MEDSet = false;
  u.LocalPref = 0;
  u.LocalPrefSet = false;
  u.AtomicAgg = false;
  u.Aggregator.reset();
  u.Communities.clear();
  u.ExtCommunities.clear();
  u.LargeCommunities.clear();
  u.MPReach.reset();
  u.MPUnreach.reset();
  u.AS4Path.clear();
  u.AS4Aggregator.reset();
  u.NLRI.clear();
  // Swapping with an empty vector gives the memory back, unlike clear(), so a pooled record does
  // not hold on to a large attribute buffer.
  std::vector<uint8_t>().swap(u.LinkStateAttr);
  u.LinkStateAttrSet = false;
  u.LinkStateAttrDiscarded = false;
  u.UnknownAttrs.clear();
}

UpdatePtr GetUpdate() {
  Update* u;
  // pool_gone is tested first because the pool may not be used once its destructor has run.
  if (!pool_gone && !pool.free.empty()) {
    u = pool.free.back();
    pool.free.pop_back();
  } else {
    u = new Update();
  }
  // Records are pooled with their old contents, so the reset happens here, on the way out.
  Reset(*u);
  return UpdatePtr(u);
}

// Takes ownership of u, which must come from new, because it ends in delete here or in the pool's
// destructor. The record joins the list of the calling thread, which need not be the one that
// created it.
void PutUpdate(Update* u) {
  if (!u) return;
  if (pool_gone || pool.free.size() >= kPoolCap) {
    delete u;
    return;
  }
  pool.free.push_back(u);
}

Result<UpdatePtr> ParseUpdate(std::span<const uint8_t> body, bool four_octet_as, const AddPathSet* add_path) {
  UpdatePtr u = GetUpdate();
  // On failure u goes out of scope, so the partly filled record returns to the pool and the caller
  // sees just the error.
  if (auto st = parseUpdateInto(*u, body, four_octet_as, add_path); !st) return Fail(std::move(st.error()));
  return u;
}

// Appends to u without resetting it, so a caller bringing a used record must call Reset first.
// After a failure u keeps whatever was decoded before the fault.
Status parseUpdateInto(Update& u, std::span<const uint8_t> body, bool four_octet_as, const AddPathSet* add_path) {
  const size_t len = body.size();
  // An empty body succeeds and leaves u untouched. Otherwise four bytes are the minimum, for the
  // two 2-byte length fields; four zero bytes parse as an update with no routes.
  if (len == 0) return Ok();
  if (len < 4) return Fail(Invalid(fmt::format("UPDATE too short: {} bytes", len)));
  Reader r(body);
  const size_t w = *r.U16();
  auto withdrawn = r.Bytes(w);
  if (!withdrawn) return Fail(Invalid(fmt::format("UPDATE withdrawn routes length {} exceeds message", w)));
  const bool ap4 = HasAddPath(add_path, kFamilyIPv4Unicast);
  if (w > 0) {
    if (auto st = AppendPrefixes(*withdrawn, false, ap4, u.WithdrawnRoutes); !st) {
      return FailWrap(st.error(), "UPDATE withdrawn routes");
    }
  }
  // This can still fail after the size check: in a 4-byte body with a withdrawn length of 2, the
  // routes use up the last two bytes.
  auto a = r.U16();
  if (!a) return Fail(Invalid("UPDATE path attributes length field truncated"));
  auto attrs = r.Bytes(*a);
  if (!attrs) return Fail(Invalid(fmt::format("UPDATE path attributes length {} exceeds message", *a)));
  if (*a > 0) {
    if (auto st = parsePathAttributes(u, *attrs, four_octet_as, add_path); !st) return st;
  }
  // NLRI has no length field of its own; it is whatever remains after the attributes.
  if (!r.Empty()) {
    if (auto st = AppendPrefixes(r.Rest(), false, ap4, u.NLRI); !st) return FailWrap(st.error(), "UPDATE NLRI");
  }
  return Ok();
}

// k is the width of an AS number in bytes and must be 2 or 4. With k = 2, the bytes 02 02 fde9
// fdea give one segment of type 2 holding 65001 and 65002. Segments before a fault stay in out.
Status parseASPathSegments(std::span<const uint8_t> v, int k, std::vector<ASPathSegment>& out) {
  Reader r(v);
  while (!r.Empty()) {
    const size_t q = r.Offset();
    if (!r.Has(2)) return Fail(Invalid(fmt::format("segment header truncated at offset {}", q)));
    const uint8_t s = *r.U8();
    const size_t c = *r.U8();
    if (s == 0 || s > 4) return Fail(Invalid(fmt::format("invalid segment type {} at offset {}", s, q)));
    const size_t need = static_cast<size_t>(k) * c;
    auto data = r.Sub(need);
    if (!data) return Fail(Invalid(fmt::format("segment data truncated: need {} bytes at offset {}", need, q + 2)));
    ASPathSegment& seg = out.emplace_back();
    seg.Type = s;
    seg.ASNs.resize(c);
    // The dereferences rely on data having been cut to k * c bytes above, enough for c reads.
    for (size_t i = 0; i < c; ++i) seg.ASNs[i] = k == 4 ? *data->U32() : *data->U16();
  }
  return Ok();
}

Result<bgp::Aggregator> parseAggregator(std::span<const uint8_t> v, bool four_octet_as) {
  bgp::Aggregator agg;
  if (four_octet_as) {
    if (v.size() < 8) return Fail(Invalid(fmt::format("4-byte AGGREGATOR too short: {} bytes", v.size())));
    agg.ASN = Load32(v.data());
    std::copy_n(v.data() + 4, 4, agg.IP.begin());
  } else {
    if (v.size() < 6) return Fail(Invalid(fmt::format("2-byte AGGREGATOR too short: {} bytes", v.size())));
    agg.ASN = Load16(v.data());
    std::copy_n(v.data() + 2, 4, agg.IP.begin());
  }
  return agg;
}

namespace {

// True when the TLVs of a BGP-LS attribute value end exactly at its end.
bool LinkStateTLVsExact(std::span<const uint8_t> v) {
  // Each TLV is a 2-byte type, a 2-byte length and the value. An empty attribute passes; a cut
  // header or a length running past the end does not.
  Reader r(v);
  while (!r.Empty()) {
    if (!r.U16()) return false;
    auto l = r.U16();
    if (!l || !r.Skip(*l)) return false;
  }
  return true;
}

enum class Family { kEVPN, kLinkState, kPrefix, kOther };
// Selects the NLRI decoder for both MP attributes, so a family added here needs a case in each of
// the two switches.
Family FamilyOf(uint16_t afi, uint8_t safi) {
  if (afi == 25 && safi == 70) return Family::kEVPN;
  if (afi == 16388 && safi == 71) return Family::kLinkState;
  if ((afi == 1 || afi == 2) && (safi == 1 || safi == 2)) return Family::kPrefix;
  return Family::kOther;
}

}  // namespace

Status parseMPReachNLRI(std::span<const uint8_t> v, const AddPathSet* add_path, MPReachNLRI& out) {
  const size_t m = v.size();
  // Five bytes cover AFI (2), SAFI (1), the next-hop length (1) and the SNPA count (1) that
  // follows the next hop.
  if (m < 5) return Fail(Invalid(fmt::format("too short: {} bytes", m)));
  Reader r(v);
  out.AFI = *r.U16();
  out.SAFI = *r.U8();
  const size_t h = *r.U8();
  auto nh = r.Bytes(h);
  if (!nh) return Fail(Invalid(fmt::format("next-hop truncated: need {} bytes at offset {}", h, 4)));
  out.NextHop.assign(nh->begin(), nh->end());
  // A next hop may use up the rest of the value, for example length 1 in a 5-byte value; that is
  // accepted as carrying no routes.
  if (r.Empty()) return Ok();
  const size_t snpas = *r.U8();
  // SNPA entries are stepped over, not stored. With a count of 0 the NLRI starts right after the
  // count byte.
  for (size_t i = 1; i <= snpas; ++i) {
    auto l = r.U8();
    if (!l) return Fail(Invalid(fmt::format("SNPA {}/{} length truncated", i, snpas)));
    if (!r.Skip(*l)) {
      return Fail(Invalid(fmt::format("SNPA {}/{} data truncated: need {} at offset {}", i, snpas, *l, r.Offset())));
    }
  }
  if (r.Empty()) return Ok();
  auto nlri = r.Rest();
  switch (FamilyOf(out.AFI, out.SAFI)) {
    case Family::kEVPN:
      if (auto st = AppendEVPNRoutes(nlri, out.EVPNRoutes); !st) return FailWrap(st.error(), "EVPN NLRI");
      break;
    case Family::kLinkState: {
      // This r hides the Reader of the same name, whose remaining bytes were already taken into
      // nlri. The link-state parser reports failure through Err.
      auto r = ParseLinkStateNLRI(nlri, HasAddPath(add_path, kFamilyLinkState));
      if (r.Err) return FailWrap(*r.Err, "link-state NLRI");
      out.LinkState = std::move(r.NLRI);
      break;
    }
    case Family::kPrefix:
      if (auto st = AppendPrefixes(nlri, out.AFI == 2, HasAddPath(add_path, FamilyKey(out.AFI, out.SAFI)), out.NLRI);
          !st) {
        return FailWrap(st.error(), "NLRI");
      }
      break;
    case Family::kOther:
      // An unknown family is not an error: AFI, SAFI and next hop are kept, and the flag tells
      // that routes were present but not decoded.
      out.NLRIUnparsed = true;
      break;
  }
  return Ok();
}

Status parseMPUnreachNLRI(std::span<const uint8_t> v, const AddPathSet* add_path, MPUnreachNLRI& out) {
  const size_t m = v.size();
  if (m < 3) return Fail(Invalid(fmt::format("too short: {} bytes", m)));
  out.AFI = Load16(v.data());
  out.SAFI = v[2];
  // A bare AFI and SAFI is valid and withdraws nothing; BGP uses this form as the End-of-RIB
  // marker of a family.
  if (m == 3) return Ok();
  auto nlri = v.subspan(3);
  switch (FamilyOf(out.AFI, out.SAFI)) {
    case Family::kEVPN:
      if (auto st = AppendEVPNRoutes(nlri, out.EVPNWithdrawn); !st) return FailWrap(st.error(), "EVPN withdrawn");
      break;
    case Family::kLinkState: {
      auto r = ParseLinkStateNLRI(nlri, HasAddPath(add_path, kFamilyLinkState));
      if (r.Err) return FailWrap(*r.Err, "link-state withdrawn");
      out.LinkStateWithdrawn = std::move(r.NLRI);
      break;
    }
    case Family::kPrefix:
      if (auto st =
              AppendPrefixes(nlri, out.AFI == 2, HasAddPath(add_path, FamilyKey(out.AFI, out.SAFI)), out.Withdrawn);
          !st) {
        return FailWrap(st.error(), "withdrawn routes");
      }
      break;
    case Family::kOther:
      out.NLRIUnparsed = true;
      break;
  }
  return Ok();
}

namespace {

// set is raised after the read succeeds, which lets callers tell a received 0 from an absent
// attribute.
Status ReadFixed32(std::span<const uint8_t> v, const char* name, uint32_t& out, bool& set) {
  if (v.size() < 4) return Fail(Invalid(fmt::format("{} attribute too short: {} bytes", name, v.size())));
  out = Load32(v.data());
  set = true;
  return Ok();
}

}  // namespace

Status parsePathAttributes(Update& u, std::span<const uint8_t> attrs, bool four_octet_as,
                           const AddPathSet* add_path) {
  // One bit for each possible type byte, so repeats of unknown types are caught as well.
  std::bitset<256> seen;
  Reader r(attrs);
  while (!r.Empty()) {
    const size_t p = r.Offset();
    if (!r.Has(2)) return Fail(Invalid(fmt::format("path attribute header truncated at offset {}", p)));
    const uint8_t flags = *r.U8();
    const uint8_t type = *r.U8();
    size_t len;
    // Flag 0x10 marks a 2-byte length; without it the length is one byte and the value at most 255
    // bytes.
    if (flags & 0x10) {
      auto l = r.U16();
      if (!l) return Fail(Invalid(fmt::format("path attribute {} extended length truncated", type)));
      len = *l;
    } else {
      auto l = r.U8();
      if (!l) return Fail(Invalid(fmt::format("path attribute {} length truncated", type)));
      len = *l;
    }
    const size_t vat = r.Offset();
    auto value = r.Bytes(len);
    if (!value) {
      return Fail(Invalid(fmt::format("path attribute {} value truncated: need {} at offset {}, have {}", type, len,
                                      vat, r.Remaining())));
    }
    // Runs after the bounds check, so a truncated repeat is reported as truncated. Refusing
    // repeats also means the cases below fill their fields at most once per call.
    if (seen.test(type)) return Fail(Invalid(fmt::format("duplicate path attribute type {}", type)));
    seen.set(type);
    auto v = *value;
    switch (type) {
      case 1:
        if (v.empty()) return Fail(Invalid("ORIGIN attribute empty"));
        if (v[0] >= 3) return Fail(Invalid(fmt::format("ORIGIN invalid value: {}", v[0])));
        u.Origin = v[0];
        u.OriginSet = true;
        break;
      case 2:
        if (auto st = parseASPathSegments(v, four_octet_as ? 4 : 2, u.ASPath); !st) {
          return FailWrap(st.error(), "AS_PATH");
        }
        break;
      case 3:
        if (v.size() < 4) return Fail(Invalid(fmt::format("NEXT_HOP attribute too short: {} bytes", v.size())));
        std::copy_n(v.data(), 4, u.NextHop.begin());
        u.NextHopSet = true;
        break;
      case 4:
        if (auto st = ReadFixed32(v, "MED", u.MED, u.MEDSet); !st) return st;
        break;
      case 5:
        if (auto st = ReadFixed32(v, "LOCAL_PREF", u.LocalPref, u.LocalPrefSet); !st) return st;
        break;
      case 6:
        u.AtomicAgg = true;
        break;
      case 7: {
        auto agg = parseAggregator(v, four_octet_as);
        if (!agg) return FailWrap(agg.error(), "AGGREGATOR");
        u.Aggregator = *agg;
        break;
      }
      case 8:
        if (v.size() % 4) return Fail(Invalid(fmt::format("COMMUNITY: length {} not multiple of 4", v.size())));
        for (size_t i = 0; i < v.size(); i += 4) u.Communities.push_back(Load32(v.data() + i));
        break;
      case 14: {
        // The optional is engaged before parsing, so after a failure u.MPReach exists with partial
        // contents.
        MPReachNLRI& mp = u.MPReach.emplace();
        if (auto st = parseMPReachNLRI(v, add_path, mp); !st) return FailWrap(st.error(), "MP_REACH_NLRI");
        break;
      }
      case 15: {
        MPUnreachNLRI& mp = u.MPUnreach.emplace();
        if (auto st = parseMPUnreachNLRI(v, add_path, mp); !st) return FailWrap(st.error(), "MP_UNREACH_NLRI");
        break;
      }
      case 16:
        if (v.size() % 8) {
          return Fail(Invalid(fmt::format("EXTENDED_COMMUNITY: length {} not multiple of 8", v.size())));
        }
        for (size_t i = 0; i < v.size(); i += 8) {
          // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
          // Bytes 0002fde8 00000064 become 0x0002FDE800000064.
          u.ExtCommunities.push_back(static_cast<uint64_t>(Load32(v.data() + i)) << 32 | Load32(v.data() + i + 4));
        }
        break;
      case 17:
        // AS4_PATH uses 4-byte numbers whatever four_octet_as says, as does AS4_AGGREGATOR below.
        if (auto st = parseASPathSegments(v, 4, u.AS4Path); !st) return FailWrap(st.error(), "AS4_PATH");
        break;
      case 18: {
        auto agg = parseAggregator(v, true);
        if (!agg) return FailWrap(agg.error(), "AS4_AGGREGATOR");
        u.AS4Aggregator = *agg;
        break;
      }
      case 29:
        // Unlike faults in other attributes, a malformed TLV sequence does not reject the message:
        // the value is dropped and the discard recorded.
        if (LinkStateTLVsExact(v)) {
          u.LinkStateAttr.assign(v.begin(), v.end());
          u.LinkStateAttrSet = true;
        } else {
          u.LinkStateAttrDiscarded = true;
        }
        break;
      case 32:
        if (v.size() % 12) {
          return Fail(Invalid(fmt::format("LARGE_COMMUNITY: length {} not multiple of 12", v.size())));
        }
        // Each community is three 32-bit words, 12 bytes, in the field order of LargeCommunity.
        for (size_t i = 0; i < v.size(); i += 12) {
          u.LargeCommunities.push_back(
              {Load32(v.data() + i), Load32(v.data() + i + 4), Load32(v.data() + i + 8)});
        }
        break;
      // Other types are kept as raw bytes with the flags as received, including the
      // extended-length bit.
      default: {
        RawAttribute& raw = u.UnknownAttrs.emplace_back();
        raw.Flags = flags;
        raw.Type = type;
        raw.Value.assign(v.begin(), v.end());
        break;
      }
    }
  }
  return Ok();
}

}  // namespace lantix::bgp
