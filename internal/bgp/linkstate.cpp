/*
 * Splits BGP link-state NLRI into entries, answers typed questions about them and writes SR
 * policies as JSON. ParseLinkStateNLRI copies an entry with its header into Raw, and decodeBody
 * notes where each descriptor value lies, as offsets from the start of Raw. The accessors look
 * values up through these references, so Raw and Descriptors have to stay in step. A framing fault
 * ends the parse with Err set and keeps the entries found so far, while bad content only marks its
 * own entry as Malformed.
 */
#include "internal/bgp/linkstate.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/bytes.h"
#include "internal/base/ipaddr.h"

namespace lantix::bgp {

namespace {

Error Invalid(std::string msg) { return Error(Code::kInvalid, std::move(msg)); }

// The length rules of descriptor TLVs and node-descriptor sub-TLVs.
bool linkStateTLVLenValid(uint16_t type, std::span<const uint8_t> v) {
  // Types with no rule pass, so an unknown TLV does not make its entry malformed.
  const size_t n = v.size();
  switch (type) {
    case 258: return n == 8;
    case 259:
    case 260: return n == 4;
    case 261:
    case 262: return n == 16;
    // A list of 2-byte IDs, with at least one in it.
    case 263: return n >= 2 && n % 2 == 0;
    case 264: return n == 1;
    case 265: {
      // The first byte is the prefix length in bits, followed by just as many bytes as it needs: a
      // /20 takes 1 + (20 + 7) / 8 = 4 bytes. The address family is not known here, so 128 is the
      // limit, and Prefix() applies the tighter one for IPv4.
      if (n < 1 || v[0] > 128) return false;
      return n == 1 + (static_cast<size_t>(v[0]) + 7) / 8;
    }
    case 512:
    case 513:
    case 514:
    case 516:
    case 517: return n == 4;
    case 515: return n == 4 || n == 6 || n == 7 || n == 8;
    default: return true;
  }
}

// True when (type b, value vb) does not sort before (type a, value va).
bool linkStateTLVOrder(uint16_t ta, std::span<const uint8_t> va, uint16_t tb, std::span<const uint8_t> vb) {
  // The order is type, then length, then bytes, so a 2-byte value comes before any 4-byte value of
  // the same type. Two equal TLVs count as ordered; refusing repeats is left to the callers.
  if (ta != tb) return ta < tb;
  if (va.size() != vb.size()) return va.size() < vb.size();
  return std::memcmp(va.data(), vb.data(), va.size()) <= 0;
}

// Checks the sub-TLVs inside a node descriptor (256 or 257). An empty container passes.
bool validNodeDescriptors(std::span<const uint8_t> v) {
  Reader r(v);
  std::vector<uint16_t> seen;
  bool have_prev = false;
  uint16_t prev_t = 0;
  std::span<const uint8_t> prev_v;
  while (!r.Empty()) {
    auto t = r.U16();
    // A failed read leaves the following optionals empty, so the single test of val covers type,
    // length and value.
    auto l = t ? r.U16() : std::nullopt;
    auto val = l ? r.Bytes(*l) : std::nullopt;
    if (!val) return false;
    if (!linkStateTLVLenValid(*t, *val)) return false;
    // Types 512 to 1023 may occur once each; a repeated type outside this range passes as long as
    // the order holds.
    if (*t >= 512 && *t <= 1023) {
      if (std::find(seen.begin(), seen.end(), *t) != seen.end()) return false;
      seen.push_back(*t);
    }
    if (have_prev && !linkStateTLVOrder(prev_t, prev_v, *t, *val)) return false;
    have_prev = true;
    prev_t = *t;
    prev_v = *val;
  }
  return true;
}

// Walks `v` (which lies at `base_off` inside the owner's bytes) as TLVs with the
// length and order rules, appending references; false on any fault.
bool walkLinkStateTLVs(std::span<const uint8_t> v, uint32_t base_off, bool node_check,
                       std::vector<LinkStateTLVRef>& out) {
  Reader r(v);
  bool have_prev = false;
  uint16_t prev_t = 0;
  std::span<const uint8_t> prev_v;
  while (!r.Empty()) {
    auto t = r.U16();
    auto l = t ? r.U16() : std::nullopt;
    // Taken after the 4-byte header, so the reference points at the value and not at the TLV.
    const size_t at = r.Offset();
    auto val = l ? r.Bytes(*l) : std::nullopt;
    if (!val) return false;
    if (!linkStateTLVLenValid(*t, *val)) return false;
    // The caller turns this off when v is itself the inside of a node descriptor.
    if (node_check && (*t == 256 || *t == 257) && !validNodeDescriptors(*val)) return false;
    if (have_prev && !linkStateTLVOrder(prev_t, prev_v, *t, *val)) return false;
    have_prev = true;
    prev_t = *t;
    prev_v = *val;
    // Offsets, unlike spans, stay right when the entry with its bytes is copied or moved. The
    // first descriptor of an entry has its value at 13 + 4 = 17.
    out.push_back({*t, static_cast<uint32_t>(base_off + at), *l});
  }
  return true;
}

void decodeBody(LinkStateNLRI& n) {
  // Raw must already hold the 4-byte header, which ParseLinkStateNLRI ensures by checking for it
  // first.
  std::span<const uint8_t> body = std::span<const uint8_t>(n.Raw).subspan(4);
  // The fixed part is 1 byte of protocol and 8 of identifier. A shorter body still yields the
  // protocol if that byte is there.
  if (body.size() < 9) {
    if (!body.empty()) n.ProtocolID = body[0];
    n.Malformed = true;
    return;
  }
  n.ProtocolID = body[0];
  n.Identifier = static_cast<uint64_t>(Load32(body.data() + 1)) << 32 | Load32(body.data() + 5);
  if (!walkLinkStateTLVs(body.subspan(9), 4 + 9, true, n.Descriptors)) {
    // References collected before the fault are dropped, so the accessors find nothing in a
    // half-read entry.
    n.Descriptors.clear();
    n.Malformed = true;
  }
}

std::string AddrText(std::span<const uint8_t> b) {
  // Any size other than 4 is read as 16 bytes, so callers must pass one of these two sizes.
  return b.size() == 4 ? FormatIPv4(b.data()) : FormatIPv6(b.data());
}

}  // namespace

std::array<uint8_t, 32> LinkStateNLRI::KeyHash() const {
  std::array<uint8_t, 32> out{};
  // The hash covers type, length and body but not PathID, which is kept outside Raw. The same NLRI
  // received under two path IDs therefore has one hash.
  SHA256(Raw.data(), Raw.size(), out.data());
  return out;
}

// Gives the first descriptor of the type; later ones are reached only by going through
// Descriptors.
std::optional<std::span<const uint8_t>> LinkStateNLRI::Descriptor(uint16_t type) const {
  for (const auto& d : Descriptors) {
    if (d.Type == type) return ValueOf(d);
  }
  return std::nullopt;
}

// Walks the container again on each call. A missing container and a missing sub-TLV give the same
// empty result.
std::optional<std::span<const uint8_t>> LinkStateNLRI::nodeSubTLV(uint16_t outer, uint16_t type) const {
  auto v = Descriptor(outer);
  if (!v) return std::nullopt;
  Reader r(*v);
  while (r.Has(4)) {
    const uint16_t t = *r.U16();
    auto val = r.Bytes(*r.U16());
    if (!val) return std::nullopt;  // the search stops at a truncated sub-TLV
    if (t == type) return val;
  }
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> LinkStateNLRI::LocalNodeSubTLV(uint16_t type) const {
  return nodeSubTLV(256, type);
}
std::optional<std::span<const uint8_t>> LinkStateNLRI::RemoteNodeSubTLV(uint16_t type) const {
  return nodeSubTLV(257, type);
}

std::optional<uint32_t> LinkStateNLRI::LocalASN() const {
  auto v = LocalNodeSubTLV(512);
  if (!v || v->size() != 4) return std::nullopt;
  return Load32(v->data());
}
// Returned as raw bytes because the length differs by IGP and node kind: 4, 6, 7 or 8 bytes are
// accepted.
std::optional<std::span<const uint8_t>> LinkStateNLRI::LocalIGPRouterID() const { return LocalNodeSubTLV(515); }
std::optional<std::span<const uint8_t>> LinkStateNLRI::RemoteIGPRouterID() const { return RemoteNodeSubTLV(515); }
std::optional<uint32_t> LinkStateNLRI::OSPFAreaID() const {
  auto v = LocalNodeSubTLV(514);
  if (!v || v->size() != 4) return std::nullopt;
  return Load32(v->data());
}

std::optional<std::pair<uint32_t, uint32_t>> LinkStateNLRI::LinkIdentifiers() const {
  auto v = Descriptor(258);
  if (!v || v->size() != 8) return std::nullopt;
  // The local identifier comes first, then the remote one.
  return std::make_pair(Load32(v->data()), Load32(v->data() + 4));
}

std::optional<std::array<uint8_t, 4>> LinkStateNLRI::addr4(uint16_t type) const {
  auto v = Descriptor(type);
  if (!v || v->size() != 4) return std::nullopt;
  std::array<uint8_t, 4> a;
  std::memcpy(a.data(), v->data(), 4);
  return a;
}
std::optional<std::array<uint8_t, 16>> LinkStateNLRI::addr16(uint16_t type) const {
  auto v = Descriptor(type);
  if (!v || v->size() != 16) return std::nullopt;
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), v->data(), 16);
  return a;
}
std::optional<std::array<uint8_t, 4>> LinkStateNLRI::IPv4InterfaceAddress() const { return addr4(259); }
std::optional<std::array<uint8_t, 4>> LinkStateNLRI::IPv4NeighborAddress() const { return addr4(260); }
std::optional<std::array<uint8_t, 16>> LinkStateNLRI::IPv6InterfaceAddress() const { return addr16(261); }
std::optional<std::array<uint8_t, 16>> LinkStateNLRI::IPv6NeighborAddress() const { return addr16(262); }

std::optional<uint16_t> LinkStateNLRI::MTID() const {
  auto v = Descriptor(263);
  if (!v || v->size() < 2) return std::nullopt;
  // Only the first ID of the list is used, and its upper four bits are masked off: 0xF002 becomes
  // 2.
  return static_cast<uint16_t>(Load16(v->data()) & 0x0FFF);
}

std::optional<uint8_t> LinkStateNLRI::OSPFRouteType() const {
  auto v = Descriptor(264);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

std::optional<LinkStateNLRI::LSPrefix> LinkStateNLRI::Prefix() const {
  if (Type != 3 && Type != 4) return std::nullopt;
  auto v = Descriptor(265);
  if (!v || v->empty()) return std::nullopt;
  const bool v6 = Type == 4;
  const size_t max_len = v6 ? 128 : 32, max_bytes = v6 ? 16 : 4;
  const size_t len = (*v)[0];
  // The TLV rule lets 128 bits through for both families, so an IPv4 entry with a /64 is turned
  // away here. The byte limit also keeps the copy below inside the address.
  if (len > max_len || v->size() - 1 > max_bytes) return std::nullopt;
  LSPrefix p;
  p.Length = static_cast<uint8_t>(len);
  p.IsIPv6 = v6;
  // Only the bytes that the prefix length needs are sent: three for a /20, none for a /0.
  if (v->size() > 1) std::memcpy(p.IP.data(), v->data() + 1, v->size() - 1);
  return p;
}

// Needs exactly one local node descriptor and one SID descriptor; with two SIDs there is no
// telling which one is meant, so the result is empty.
std::optional<std::array<uint8_t, 16>> LinkStateNLRI::SRv6SID() const {
  if (Type != 6) return std::nullopt;
  int nodes = 0, sids = 0;
  std::span<const uint8_t> sid;
  for (const auto& d : Descriptors) {
    if (d.Type == 256) ++nodes;
    if (d.Type == 518) {
      ++sids;
      // The general length rules say nothing about type 518, so this test is what makes the
      // 16-byte copy below valid.
      if (d.Length != 16) return std::nullopt;
      sid = ValueOf(d);
    }
  }
  if (nodes != 1 || sids != 1) return std::nullopt;
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), sid.data(), 16);
  return out;
}

// Reads the identity of a policy from the headend node (256) and the candidate path (554); State
// and SegmentLists are not filled here. ParseLinkStateNLRI also calls it just to see whether a
// type 5 entry is valid.
Result<LSPolicy> LinkStateNLRI::SRPolicyDescriptor() const {
  if (Type != 5 || ProtocolID != 9) return Fail(Invalid("SR policy requires type 5 / protocol 9"));
  LSPolicy pol;
  pol.WireFormat = "rfc9857";
  int headends = 0;
  std::optional<std::span<const uint8_t>> cand;
  std::string igp_id;
  for (const auto& d : Descriptors) {
    auto v = ValueOf(d);
    if (d.Type == 256) {
      std::vector<LinkStateTLVRef> subs;
      // The references count from the start of v, not from Raw, which is why they are resolved
      // with ValueIn(v) below.
      if (!walkLinkStateTLVs(v, 0, false, subs)) return Fail(Invalid("invalid headend descriptors"));
      bool have4 = false, have6 = false;
      for (const auto& s : subs) {
        auto sv = s.ValueIn(v);
        // Kept aside and used only by the legacy form below; in the normal form it does not count
        // as a headend.
        if (s.Type == 515 && sv.size() == 4) igp_id = FormatIPv4(sv.data());
        if (s.Type == 1028) {
          if (sv.size() != 4 || have4) return Fail(Invalid("invalid IPv4 headend descriptor"));
          have4 = true;
          pol.HeadendIPv4 = FormatIPv4(sv.data());
        }
        if (s.Type == 1029) {
          if (sv.size() != 16 || have6) return Fail(Invalid("invalid IPv6 headend descriptor"));
          have6 = true;
          pol.HeadendIPv6 = FormatIPv6(sv.data());
        }
      }
      ++headends;
    } else if (d.Type == 554) {
      if (cand) return Fail(Invalid("duplicate candidate descriptor"));
      cand = v;
    }
  }
  // Four bytes are needed before the flags can be read and the addresses start.
  if (headends != 1 || !cand || cand->size() < 4) return Fail(Invalid("missing policy identity"));
  const auto& c = *cand;
  const uint8_t flags = c[1];
  size_t width = 4;
  // With flags 3 the normal reading expects 4 + 4 + 16 = 24 bytes, so a 48-byte descriptor would
  // be refused. This form is accepted only if the headend has no router ID of its own but a 4-byte
  // IGP ID; both addresses are then 16 bytes wide.
  if (flags == 3 && c.size() == 48 && pol.HeadendIPv4.empty() && pol.HeadendIPv6.empty() && !igp_id.empty()) {
    pol.HeadendIPv4 = igp_id;
    pol.WireFormat = "junos-legacy-v6";
    pol.Notes.push_back(
        "Measured Junos legacy encoding; headend shown from IGP ID. Flags retained without RFC state "
        "interpretation.");
    width = 16;
  }
  if (pol.HeadendIPv4.empty() && pol.HeadendIPv6.empty()) return Fail(Invalid("missing headend router ID"));
  // Bit 0x80 makes the endpoint 16 bytes wide and bit 0x40 the originator, each on its own.
  const size_t ew = (flags & 0x80) ? 16 : width;
  const size_t ow = (flags & 0x40) ? 16 : width;
  // The other fields take 16 bytes: 4 at the front, then color, ASN and discriminator with 4 each.
  // The exact match keeps the reads below in bounds. With two IPv4 addresses the endpoint is at 4,
  // color at 8, ASN at 12, originator at 16 and discriminator at 20.
  if (c.size() != ew + ow + 16) return Fail(Invalid("invalid candidate descriptor length"));
  pol.Origin = c[0];
  size_t p = 4;
  pol.Endpoint = AddrText(c.subspan(p, ew));
  p += ew;
  pol.Color = Load32(c.data() + p);
  pol.OriginatorASN = Load32(c.data() + p + 4);
  p += 8;
  pol.OriginatorAddress = AddrText(c.subspan(p, ow));
  p += ow;
  pol.Discriminator = Load32(c.data() + p);
  return pol;
}

LinkStateParse ParseLinkStateNLRI(std::span<const uint8_t> f, bool add_path) {
  LinkStateParse out;
  Reader r(f);
  while (!r.Empty()) {
    uint32_t path_id = 0;
    // The bytes do not show whether path IDs are present, so the caller has to know; a wrong
    // choice shifts the start of each header by four bytes.
    if (add_path) {
      const size_t at = r.Offset();
      auto id = r.U32();
      if (!id) {
        out.Err = Invalid(fmt::format("link-state NLRI path-id truncated at offset {}", at));
        return out;
      }
      path_id = *id;
    }
    const size_t p = r.Offset();
    if (!r.Has(4)) {
      out.Err = Invalid(fmt::format("link-state NLRI header truncated at offset {}", p));
      return out;
    }
    const uint16_t type = *r.U16();
    const size_t len = *r.U16();
    // Without a full body the start of the next entry is unknown, so the parse cannot go on.
    if (!r.Skip(len)) {
      out.Err = Invalid(fmt::format("link-state NLRI type {} body truncated: need {} bytes at offset {}, have {}",
                                    type, len, p + 4, r.Remaining()));
      return out;
    }
    // This reference is good only until the next emplace_back, so it must not be used beyond this
    // round of the loop.
    LinkStateNLRI& nlri = out.NLRI.emplace_back();
    nlri.PathID = path_id;
    nlri.Type = type;
    auto raw = f.subspan(p, 4 + len);
    nlri.Raw.assign(raw.begin(), raw.end());
    if (type >= 1 && type <= 6) {
      decodeBody(nlri);
      // These checks need decoded descriptors. If they fail, the entry is marked but keeps its
      // descriptors, unlike after a fault in decodeBody.
      if (!nlri.Malformed) {
        if (type == 6 && !nlri.SRv6SID()) nlri.Malformed = true;
        if (type == 5 && !nlri.SRPolicyDescriptor()) nlri.Malformed = true;
      }
    } else {
      // Other types are no error: the entry stays in the list with its raw bytes.
      nlri.Undecoded = true;
    }
  }
  return out;
}

std::string LSPolicy::JSON() const {
  // The ordered variant writes keys in the order they are added, so moving a statement changes the
  // text. Empty names, notes and raw attributes are left out, while the identity fields are
  // written even when zero or empty.
  nlohmann::ordered_json j;
  j["wire_format"] = WireFormat;
  if (!HeadendIPv4.empty()) j["headend_ipv4"] = HeadendIPv4;
  if (!HeadendIPv6.empty()) j["headend_ipv6"] = HeadendIPv6;
  j["origin"] = Origin;
  j["endpoint"] = Endpoint;
  j["color"] = Color;
  j["originator_asn"] = OriginatorASN;
  j["originator_address"] = OriginatorAddress;
  j["discriminator"] = Discriminator;
  if (!CandidateName.empty()) j["candidate_name"] = CandidateName;
  if (!PolicyName.empty()) j["policy_name"] = PolicyName;
  if (State) {
    // A braced list of string and value pairs becomes a JSON object, not an array.
    j["state"] = nlohmann::ordered_json{
        {"priority", State->Priority}, {"flags", State->Flags}, {"preference", State->Preference}};
  }
  auto lists = nlohmann::ordered_json::array();
  for (const auto& sl : SegmentLists) {
    auto segs = nlohmann::ordered_json::array();
    for (const auto& s : sl.Segments) {
      nlohmann::ordered_json js;
      js["type"] = s.Type;
      js["flags"] = s.Flags;
      if (!s.EncodedSID.empty()) js["encoded_sid"] = s.EncodedSID;
      // Label is optional, so label 0 is written and only a missing one is left out.
      if (s.Label) js["label"] = *s.Label;
      js["sid_present"] = s.SIDPresent;
      // JSON strings cannot hold arbitrary bytes, hence the base64 text.
      js["raw"] = EncodeBase64(s.Raw);
      segs.push_back(std::move(js));
    }
    lists.push_back(nlohmann::ordered_json{{"flags", sl.Flags},
                                           {"mt_id", sl.MTID},
                                           {"algorithm", sl.Algorithm},
                                           {"weight", sl.Weight},
                                           {"segments", std::move(segs)}});
  }
  // Written even with no lists, as an empty array, so a reader can count on the key.
  j["segment_lists"] = std::move(lists);
  if (!AttributesRaw.empty()) j["attributes_raw"] = EncodeBase64(AttributesRaw);
  if (!Notes.empty()) j["notes"] = Notes;
  if (!UnconsumedTLVs.empty()) j["unconsumed_tlvs"] = UnconsumedTLVs;
  return j.dump();
}

}  // namespace lantix::bgp
