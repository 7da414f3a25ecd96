/*
 * Turns a BGP-LS object, given as a parsed NLRI plus optional attribute bytes, into an SR Policy
 * view or an SRv6 view, and renders the SRv6 view as JSON. DecodeLSPolicy takes the identity from
 * the NLRI, then fills the policy TLV by TLV and returns what it has so far together with any
 * error. DecodeLSSRv6 is all or nothing: it splits the attribute strictly, reads the TLV types
 * that belong to the NLRI type, and drops the record on the first error. Both copy the raw
 * attribute bytes into their result, so it does not depend on the caller's buffer.
 */
#include "internal/bgp/lsdecode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/bytes.h"
#include "internal/base/ipaddr.h"
#include "internal/bgp/lsattr.h"

namespace lantix::bgp {

namespace {

lantix::Error Invalid(std::string msg) { return lantix::Error(Code::kInvalid, std::move(msg)); }

// Valid UTF-8 with every invalid run replaced by U+FFFD, then every control
// character (U+0000-U+001F, U+007F-U+009F) replaced by U+FFFD.
std::string CleanName(std::span<const uint8_t> b) {
  // UTF-8 encoding of U+FFFD.
  static const char kRepl[] = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  // Set while inside a run of invalid bytes, so that the run yields one replacement. Control
  // characters are valid UTF-8 and get one replacement each.
  bool in_bad = false;
  while (i < b.size()) {
    const uint8_t c = b[i];
    uint32_t cp = 0;
    size_t len = 0;
    // The lead byte fixes the length. Continuation bytes (0x80-0xBF), 0xC0, 0xC1 and anything
    // above 0xF4 match no branch, keep len at 0 and count as invalid.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // The bounds test comes before the loop reads b[i + k], so a sequence cut off at the end of
    // the input is invalid and not read past.
    bool ok = len > 0 && i + len <= b.size();
    for (size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    // Rejects overlong forms and surrogates: ED A0 80 decodes to U+D800 and fails here, although
    // its bytes have the right shape.
    if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      if (!in_bad) out += kRepl;
      in_bad = true;
      // Advances one byte, not len, so a valid character right after a broken lead byte survives:
      // E2 41 becomes U+FFFD and "A".
      ++i;
      continue;
    }
    in_bad = false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      out += kRepl;
    } else {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
    }
    i += len;
  }
  return out;
}

// Decodes one 1205 value: a 12-byte header, then sub-TLVs of which the 1206 segments are read and
// other types are skipped. The list is built locally and appended to pol at the end, so an error
// drops this list but leaves earlier lists, and notes already added, in pol.
Status DecodeSegmentList(std::span<const uint8_t> v, LSPolicy& pol) {
  if (v.size() < 12) return Fail(Invalid("truncated segment list"));
  LSPolicySegmentList sl;
  sl.Flags = Load16(v.data());
  sl.MTID = Load16(v.data() + 4);
  sl.Algorithm = v[6];
  sl.Weight = Load32(v.data() + 8);
  auto rest = v.subspan(12);
  auto subs = walkLinkStateAttr(rest);
  if (!subs) return Fail(Invalid("truncated segment sub-TLV"));
  for (const auto& s : *subs) {
    if (s.Type != 1206) continue;
    // The references hold offsets into the span that was walked, so they must be resolved against
    // rest and not v.
    auto sv = s.ValueIn(rest);
    if (sv.size() < 4) return Fail(Invalid("truncated segment"));
    LSPolicySegment seg;
    seg.Type = sv[0];
    seg.Flags = Load16(sv.data() + 2);
    seg.SIDPresent = (seg.Flags & 0x8000) != 0;
    seg.Raw.assign(sv.begin(), sv.end());
    if (seg.Type == 1) {
      if (sv.size() < 9) return Fail(Invalid("truncated MPLS segment"));
      // The label is the top 20 bits of the 4-byte entry: 0x00010140 >> 12 = 16.
      seg.Label = Load32(sv.data() + 4) >> 12;
    } else if (seg.Type == 2) {
      // 4 bytes of segment header, the 16-byte SID and at least one more byte make 21.
      if (sv.size() < 21) return Fail(Invalid("truncated SRv6 segment"));
      seg.EncodedSID = FormatIPv6(sv.data() + 4);
    } else {
      pol.Notes.push_back(fmt::format("Segment type {} retained without interpretation.", seg.Type));
    }
    // The low 11 flag bits count as reserved; 0x8001 sets SIDPresent and also triggers this note.
    if (seg.Flags & 0x07FF) {
      pol.Notes.push_back("Segment carries reserved flag bits; encoded SID is not an installation claim.");
    }
    sl.Segments.push_back(std::move(seg));
  }
  pol.SegmentLists.push_back(std::move(sl));
  return Ok();
}

// Strict TLV split with copied values.
Result<std::vector<LinkStateTLV>> srv6TLVs(std::span<const uint8_t> a) {
  std::vector<LinkStateTLV> out;
  Reader r(a);
  while (!r.Empty()) {
    // One to three leftover bytes are an error, not padding. Passing this check also guarantees
    // that both U16 reads below have a value to dereference.
    if (!r.Has(4)) return Fail(Invalid("SRv6 TLV header truncated"));
    const uint16_t t = *r.U16();
    auto v = r.Bytes(*r.U16());
    if (!v) return Fail(Invalid(fmt::format("SRv6 TLV {} truncated", t)));
    out.push_back({t, std::vector<uint8_t>(v->begin(), v->end())});
  }
  return out;
}

Result<LSSRv6Structure> srv6Structure(std::span<const uint8_t> v) {
  // The four bit lengths must fit a 128-bit SID: 32 + 16 + 16 + 0 = 64 passes, 32 + 16 + 64 + 24 =
  // 136 fails.
  if (v.size() != 4 || static_cast<unsigned>(v[0]) + v[1] + v[2] + v[3] > 128) {
    return Fail(Invalid("invalid SRv6 SID structure"));
  }
  return LSSRv6Structure{v[0], v[1], v[2], v[3]};
}

// Reads (type, value) byte pairs. The type becomes a decimal string because it ends up as a JSON
// object key. Entries stored before a duplicate is found stay in out, so callers must discard the
// record on error, as DecodeLSSRv6 does.
Status srv6MSD(std::span<const uint8_t> v, std::map<std::string, uint8_t>& out) {
  if (v.empty() || v.size() % 2) return Fail(Invalid("invalid SRv6 MSD length"));
  for (size_t i = 0; i < v.size(); i += 2) {
    auto [it, inserted] = out.emplace(std::to_string(v[i]), v[i + 1]);
    if (!inserted) return Fail(Invalid("duplicate SRv6 MSD type"));
  }
  return Ok();
}

// Tells which attribute TLVs are read for an NLRI type. DecodeLSSRv6 relies on it for more than
// filtering: 1250 and 1252 dereference EndSID, which is set for type 6 alone, so listing them
// under another type would dereference an empty optional.
bool ReadFor(uint16_t nlri_type, uint16_t tlv) {
  switch (nlri_type) {
    case 1: return tlv == 266 || tlv == 1035 || tlv == 1038;
    case 2: return tlv == 267 || tlv == 1106 || tlv == 1107 || tlv == 1108;
    case 4: return tlv == 1162 || tlv == 1170;
    case 6: return tlv == 1250 || tlv == 1251 || tlv == 1252;
    default: return false;
  }
}

// Values are written as base64 text, and the keys are capitalised, unlike the snake_case keys
// around them.
nlohmann::ordered_json TLVsJSON(const std::vector<LinkStateTLV>& tlvs) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& t : tlvs) arr.push_back(nlohmann::ordered_json{{"Type", t.Type}, {"Value", EncodeBase64(t.Value)}});
  return arr;
}

nlohmann::ordered_json SIDJSON(const LSSRv6SID& s) {
  nlohmann::ordered_json j;
  j["sid"] = s.SID;
  j["behavior"] = s.Behavior;
  j["flags"] = s.Flags;
  j["algorithm"] = s.Algorithm;
  // A weight of 0 is left out, so a reader of the JSON cannot tell a zero weight from a SID that
  // has none.
  if (s.Weight) j["weight"] = s.Weight;
  if (!s.NeighborID.empty()) j["neighbor_id"] = EncodeBase64(s.NeighborID);
  if (s.LAN) j["lan"] = true;
  if (s.Structure) {
    j["structure"] = nlohmann::ordered_json{{"locator_block", s.Structure->LocatorBlock},
                                            {"locator_node", s.Structure->LocatorNode},
                                            {"function", s.Structure->Function},
                                            {"argument", s.Structure->Argument}};
  }
  if (!s.Extensions.empty()) j["extensions"] = TLVsJSON(s.Extensions);
  return j;
}

}  // namespace

LSPolicyResult DecodeLSPolicy(const LinkStateNLRI& nlri, std::optional<std::span<const uint8_t>> attr) {
  LSPolicyResult res;
  auto id = nlri.SRPolicyDescriptor();
  if (!id) {
    res.Err = id.error();
    return res;
  }
  // pol refers to the policy inside res, so each early return below hands back everything decoded
  // up to that point.
  LSPolicy& pol = res.Policy.emplace(std::move(*id));
  std::span<const uint8_t> a = attr.value_or(std::span<const uint8_t>());
  // Stored before the walk, so the raw bytes are available even when the attribute turns out to be
  // truncated.
  pol.AttributesRaw.assign(a.begin(), a.end());
  auto tlvs = walkLinkStateAttr(a);
  if (!tlvs) {
    res.Err = Invalid("truncated policy attributes");
    return res;
  }
  bool have_state = false;
  bool have_cname = false, have_pname = false;
  for (const auto& t : *tlvs) {
    auto v = t.ValueIn(a);
    switch (t.Type) {
      case 1202:
        // The length is checked before have_state: a second state TLV of 7 bytes is an error even
        // though its content would be ignored, while the first state stays in the result.
        if (v.size() != 8) {
          res.Err = Invalid("invalid candidate state length");
          return res;
        }
        if (!have_state) {
          pol.State = LSPolicyState{v[0], Load16(v.data() + 2), Load32(v.data() + 4)};
          have_state = true;
        }
        break;
      case 1203:
      case 1213: {
        size_t end = v.size();
        while (end > 0 && v[end - 1] == 0) --end;
        std::string name = CleanName(v.first(end));
        if (end != v.size()) pol.Notes.push_back("Trailing NUL padding removed from displayed name; raw bytes retained.");
        // The first name of each kind wins. A repeated one still passes through the trimming above
        // and can add its note.
        if (t.Type == 1203 && !have_cname) {
          pol.CandidateName = std::move(name);
          have_cname = true;
        } else if (t.Type == 1213 && !have_pname) {
          pol.PolicyName = std::move(name);
          have_pname = true;
        }
        break;
      }
      case 1205:
        if (auto st = DecodeSegmentList(v, pol); !st) {
          res.Err = st.error();
          return res;
        }
        break;
      default:
        pol.UnconsumedTLVs.push_back(t.Type);
        break;
    }
  }
  return res;
}

Result<std::optional<LSSRv6>> DecodeLSSRv6(const LinkStateNLRI& nlri, std::optional<std::span<const uint8_t>> attr) {
  LSSRv6 rec;
  if (nlri.Type == 6) {
    auto sid = nlri.SRv6SID();
    if (!sid) return Fail(Invalid("invalid SRv6 SID descriptor"));
    // The SID itself comes from the NLRI; the attribute adds behavior, flags, algorithm and
    // structure to it later.
    rec.EndSID.emplace().SID = FormatIPv6(sid->data());
  }
  std::span<const uint8_t> a = attr.value_or(std::span<const uint8_t>());
  // Splits the whole attribute up front, so a truncated TLV fails the decode even if its type
  // would be skipped for this NLRI.
  auto tlvs = srv6TLVs(a);
  if (!tlvs) return Fail(tlvs.error());
  std::vector<uint16_t> seen;
  bool have_behavior = false, have_peer = false;
  for (const auto& t : *tlvs) {
    // Skipping comes before the duplicate check, so repeated TLVs that do not belong to this NLRI
    // type cause no error.
    if (!ReadFor(nlri.Type, t.Type)) continue;
    const bool repeatable = t.Type == 1106 || t.Type == 1107 || t.Type == 1108 || t.Type == 1251;
    if (!repeatable) {
      if (std::find(seen.begin(), seen.end(), t.Type) != seen.end()) {
        return Fail(Invalid(fmt::format("duplicate SRv6 attribute {}", t.Type)));
      }
      seen.push_back(t.Type);
    }
    std::span<const uint8_t> v = t.Value;
    switch (t.Type) {
      case 266:
        if (auto st = srv6MSD(v, rec.NodeMSD); !st) return Fail(st.error());
        break;
      case 267:
        if (auto st = srv6MSD(v, rec.LinkMSD); !st) return Fail(st.error());
        break;
      case 1035:
        for (uint8_t b : v) rec.Algorithms.push_back(b);
        break;
      case 1038:
        if (v.size() != 4) return Fail(Invalid("invalid SRv6 capability length"));
        rec.CapabilityFlags = Load16(v.data());
        break;
      case 1106:
      case 1107:
      case 1108: {
        // Length of the neighbour ID in front of the SID: none for 1106, 6 bytes for the IS-IS LAN
        // form, 4 for the OSPFv3 one.
        const size_t nbr = t.Type == 1106 ? 0 : (t.Type == 1107 ? 6 : 4);
        // Six fixed bytes plus a 16-byte SID give 22, so the minimum is 22, 28 or 26 bytes. This
        // also covers every fixed offset read below and the subspan start.
        if (v.size() < nbr + 22) return Fail(Invalid("invalid SRv6 adjacency length"));
        // The protocol must match the neighbour format: IS-IS (1 and 2) for 1107, OSPFv3 (6) for
        // 1108.
        if ((t.Type == 1107 && nlri.ProtocolID != 1 && nlri.ProtocolID != 2) ||
            (t.Type == 1108 && nlri.ProtocolID != 6)) {
          return Fail(Invalid("SRv6 LAN protocol mismatch"));
        }
        LSSRv6SID s;
        s.Behavior = Load16(v.data());
        s.Flags = v[2];
        s.Algorithm = v[3];
        s.Weight = v[4];
        if (nbr) {
          s.LAN = true;
          s.NeighborID.assign(v.begin() + 6, v.begin() + 6 + static_cast<std::ptrdiff_t>(nbr));
        }
        s.SID = FormatIPv6(v.data() + 6 + nbr);
        auto subs = srv6TLVs(v.subspan(22 + nbr));
        if (!subs) return Fail(subs.error());
        for (auto& sub : *subs) {
          // A structure nested here describes this adjacency's SID; for an endpoint SID, 1252
          // appears at the top level instead. Other sub-TLVs are kept undecoded.
          if (sub.Type == 1252) {
            if (s.Structure) return Fail(Invalid("duplicate SRv6 structure"));
            auto st = srv6Structure(sub.Value);
            if (!st) return Fail(st.error());
            s.Structure = *st;
          } else {
            s.Extensions.push_back(std::move(sub));
          }
        }
        rec.Adjacencies.push_back(std::move(s));
        break;
      }
      case 1162: {
        if (v.size() < 8) return Fail(Invalid("invalid SRv6 locator length"));
        LSSRv6Locator loc;
        loc.Flags = v[0];
        loc.Algorithm = v[1];
        loc.Metric = Load32(v.data() + 4);
        auto subs = srv6TLVs(v.subspan(8));
        if (!subs) return Fail(subs.error());
        loc.Extensions = std::move(*subs);
        rec.Locator = std::move(loc);
        break;
      }
      case 1170:
        if (v.size() != 1) return Fail(Invalid("invalid prefix flags length"));
        rec.PrefixFlags = v[0];
        break;
      case 1250:
        if (v.size() != 4) return Fail(Invalid("invalid SRv6 behavior length"));
        rec.EndSID->Behavior = Load16(v.data());
        rec.EndSID->Flags = v[2];
        rec.EndSID->Algorithm = v[3];
        have_behavior = true;
        break;
      case 1251:
        if (v.size() != 12) return Fail(Invalid("invalid SRv6 peer length"));
        rec.Peers.push_back({v[0], v[1], Load32(v.data() + 4), FormatIPv4(v.data() + 8)});
        have_peer = true;
        break;
      case 1252: {
        auto st = srv6Structure(v);
        if (!st) return Fail(st.error());
        rec.EndSID->Structure = *st;
        break;
      }
      default:
        break;
    }
  }
  // Without an attribute the SID from the NLRI is a complete record. An attribute that is present
  // but empty fails, because the behavior is then required, and for protocol 7 (BGP) a peer as
  // well.
  if (nlri.Type == 6 && attr) {
    if (!have_behavior) return Fail(Invalid("SRv6 endpoint behavior missing"));
    if (nlri.ProtocolID == 7 && !have_peer) return Fail(Invalid("SRv6 EPE peer context missing"));
  }
  // Algorithms, NodeMSD and PrefixFlags do not make a record by themselves, so a node that lists
  // just algorithms yields nothing. Peers need no test, as they come with type 6, where EndSID is
  // set.
  if (!rec.CapabilityFlags && !rec.Locator && !rec.EndSID && rec.Adjacencies.empty() && rec.LinkMSD.empty()) {
    return std::optional<LSSRv6>();
  }
  // Keeps the complete attribute, including the TLVs that were skipped.
  rec.Raw.assign(a.begin(), a.end());
  return std::optional<LSSRv6>(std::move(rec));
}

std::string LSSRv6::JSON() const {
  // Starts as an object so that a record with nothing set dumps as {} and not null. ordered_json
  // keeps insertion order, so the order of the statements below is the order of the keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (CapabilityFlags) j["capability_flags"] = *CapabilityFlags;
  if (!Algorithms.empty()) j["algorithms"] = Algorithms;
  if (!NodeMSD.empty()) j["node_msd"] = NodeMSD;
  if (!LinkMSD.empty()) j["link_msd"] = LinkMSD;
  if (Locator) {
    nlohmann::ordered_json l;
    l["flags"] = Locator->Flags;
    l["algorithm"] = Locator->Algorithm;
    l["metric"] = Locator->Metric;
    if (!Locator->Extensions.empty()) l["extensions"] = TLVsJSON(Locator->Extensions);
    j["locator"] = std::move(l);
  }
  // Tests for presence, not value: flags of 0 are written, whereas empty containers are left out.
  if (PrefixFlags) j["prefix_flags"] = *PrefixFlags;
  if (EndSID) j["end_sid"] = SIDJSON(*EndSID);
  if (!Adjacencies.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& s : Adjacencies) arr.push_back(SIDJSON(s));
    j["adjacencies"] = std::move(arr);
  }
  if (!Peers.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& p : Peers) {
      arr.push_back(nlohmann::ordered_json{
          {"flags", p.Flags}, {"weight", p.Weight}, {"asn", p.ASN}, {"router_id", p.RouterID}});
    }
    j["peers"] = std::move(arr);
  }
  if (!Raw.empty()) j["raw"] = EncodeBase64(Raw);
  if (!Error.empty()) j["error"] = Error;
  return j.dump();
}

}  // namespace lantix::bgp
