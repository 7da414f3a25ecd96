/*
 * Turns the BGP-LS NLRI of one parsed UPDATE into flat bus objects. BuildBGPLSUpdates walks the
 * reachable list and then the withdrawn one, counts and skips NLRI flagged malformed or undecoded,
 * and copies the identity fields of the rest. Reachable ones also go through decomposeBGPLSObject,
 * which picks the fill helpers by NLRI type and reads the one attribute that the update's NLRI
 * share. An NLRI's raw bytes are moved out last, because its descriptors are offsets into them. No
 * state is kept between calls.
 */
#include "internal/bmpserver/bgpls.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/ipaddr.h"
#include "internal/bgp/lsattr.h"
#include "internal/bgp/lsdecode.h"
#include "internal/bus/json.h"

namespace lantix::bmpserver {

namespace {

// One code point of `s` at `i` as UTF-8 reads it: its length, or 0 when the byte at
// `i` does not start a valid sequence (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t utf8Len(std::string_view s, size_t i) {
  // Reads without a bounds check: `i` must be inside `s`, and the later bytes may be read only
  // after the length check below.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 9F BF would spell U+07FF, which fits in two bytes, so after E0 the second byte starts at
    // A0. ED A0 80 would be U+D800, the first surrogate, so after ED it stops at 9F.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 90 80 80 is U+10000, the first value that needs four bytes; F4 8F BF BF is U+10FFFF, the
    // last one there is.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid. This has to come before the first read
  // past the lead byte.
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

// Any size other than 4 is formatted as IPv6 from the bare pointer, so the caller must then pass
// 16 bytes.
std::string addrText(std::span<const uint8_t> a) {
  return a.size() == 4 ? FormatIPv4(a.data()) : FormatIPv6(a.data());
}

// For text that a record's own JSON() produced: parsing it back nests it in the object as a JSON
// value, not as a quoted string.
bus::Json embedded(const std::string& text) { return bus::Json::parse(text); }

std::vector<bus::SIDLabelRangeEvent> rangesOf(const bgp::LSSRRanges& r) {
  std::vector<bus::SIDLabelRangeEvent> out;
  out.reserve(r.Ranges.size());
  for (const auto& x : r.Ranges) {
    bus::SIDLabelRangeEvent e;
    e.Base = x.Base;
    e.Range = x.Range;
    out.push_back(e);
  }
  return out;
}

// A descriptor that is absent leaves its field untouched. The router kind is derived from the
// protocol and the identifier's length, so it is set only together with the identifier.
void fillDescriptors(const bgp::LinkStateNLRI& n, bus::BGPLSObjectUpdate& o) {
  if (auto v = n.MTID()) o.MTID = *v;
  if (auto v = n.LocalASN()) o.LocalASN = *v;
  if (auto v = n.LocalIGPRouterID()) {
    o.LocalIGPRouterID = bus::Bytes(v->begin(), v->end());
    o.LocalRouterKind = std::string(bgplsRouterKind(n.ProtocolID, v->size()));
  }
  if (auto v = n.OSPFAreaID()) o.OSPFAreaID = *v;
}

void fillNode(std::span<const uint8_t> a, bus::BGPLSObjectUpdate& o) {
  if (auto v = bgp::LSNodeName(a)) o.NodeName = bgplsSanitizeNodeName(*v);
  if (auto v = bgp::LSISISArea(a)) o.ISISArea = std::move(*v);
  if (auto v = bgp::LSLocalIPv4RouterID(a)) o.IPv4RouterID = FormatIPv4(v->data());
  if (auto v = bgp::LSNodeFlags(a)) o.NodeFlags = *v;
  o.SRCapability = bgplsSRCapability(a);
}

void fillLinkDescriptors(const bgp::LinkStateNLRI& n, bus::BGPLSObjectUpdate& o) {
  if (auto v = n.RemoteNodeSubTLV(512); v && v->size() == 4) {
    // The first byte is widened to 64 bits before the shift, so an AS number of 2^31 or more, such
    // as 4200000000, stays positive. A value that is not four bytes long is ignored.
    o.RemoteASN = static_cast<int64_t>((*v)[0]) << 24 | (*v)[1] << 16 | (*v)[2] << 8 | (*v)[3];
  }
  if (auto v = n.RemoteIGPRouterID()) {
    o.RemoteIGPRouterID = bus::Bytes(v->begin(), v->end());
    o.RemoteRouterKind = std::string(bgplsRouterKind(n.ProtocolID, v->size()));
  }
  // The object has one field per address, so IPv4 wins and IPv6 is looked at only when there is no
  // IPv4 address.
  if (auto v = n.IPv4InterfaceAddress()) {
    o.IfaceAddr = FormatIPv4(v->data());
  } else if (auto v6 = n.IPv6InterfaceAddress()) {
    o.IfaceAddr = FormatIPv6(v6->data());
  }
  if (auto v = n.IPv4NeighborAddress()) {
    o.NeighborAddr = FormatIPv4(v->data());
  } else if (auto v6 = n.IPv6NeighborAddress()) {
    o.NeighborAddr = FormatIPv6(v6->data());
  }
  if (auto v = n.LinkIdentifiers()) {
    o.LinkLocalID = v->first;
    o.LinkRemoteID = v->second;
  }
}

void fillLinkAttributes(const bgp::LinkStateNLRI& n, std::span<const uint8_t> a, bus::BGPLSObjectUpdate& o) {
  if (auto v = bgp::LSIGPMetric(a)) o.IGPMetric = *v;
  if (auto v = bgp::LSTEMetric(a)) o.TEMetric = *v;
  if (auto v = bgp::LSMaxLinkBandwidth(a)) {
    // Bytes per second become bits per second: 1.25e9 turns into 1e10. An infinite or NaN value
    // leaves the field unset.
    const double bps = static_cast<double>(*v) * 8;
    if (std::isfinite(bps)) o.MaxBandwidthBps = bps;
  }
  if (auto v = bgp::LSAdminGroup(a)) o.AdminGroup = *v;
  for (const auto& s : bgp::LSAdjacencySIDs(a)) {
    o.SRAdjSIDs.push_back(bus::BGPLSAdjSIDUpdate{s.SID, s.Flags, s.Weight, {}});
  }
  // Both kinds of adjacency SID share one list; only the LAN entries are given a neighbor ID.
  for (auto& s : bgp::LSLANAdjacencySIDs(a, n.ProtocolID)) {
    o.SRAdjSIDs.push_back(bus::BGPLSAdjSIDUpdate{s.SID, s.Flags, s.Weight, std::move(s.NeighborID)});
  }
}

void fillPrefixDescriptors(const bgp::LinkStateNLRI& n, bus::BGPLSObjectUpdate& o) {
  if (auto p = n.Prefix()) {
    std::array<uint8_t, 16> ip = p->IP;
    const size_t bytes = p->IsIPv6 ? 16 : 4;
    for (size_t i = 0; i < bytes; ++i) {
      const int keep = std::clamp(static_cast<int>(p->Length) - static_cast<int>(i) * 8, 0, 8);
      ip[i] &= static_cast<uint8_t>(0xFF00u >> keep);
    }
    o.Prefix = addrText(std::span<const uint8_t>(ip.data(), bytes)) + "/" + std::to_string(p->Length);
  }
  if (auto v = n.OSPFRouteType()) o.OSPFRouteType = *v;
}

void fillPrefixAttributes(const bgp::LinkStateNLRI& n, std::span<const uint8_t> a, bus::BGPLSObjectUpdate& o) {
  if (auto v = bgp::LSPrefixMetric(a)) o.PrefixMetric = *v;
  // The down flag is taken only for the two IS-IS protocol IDs; for the others UpDown is left
  // alone even if the attribute has the flag.
  if (n.ProtocolID == 1 || n.ProtocolID == 2) {
    if (auto v = bgp::LSIGPFlagDown(a)) o.UpDown = *v;
  }
  for (const auto& s : bgp::LSPrefixSIDs(a)) o.SRPrefixSIDs.push_back(bus::BGPLSPrefixSIDUpdate{s.SID, s.Flags, s.Algorithm});
}

// For a withdrawn object these fields and the raw bytes are all that BuildBGPLSUpdates sets.
bus::BGPLSObjectUpdate identityOf(const bgp::LinkStateNLRI& n, bool withdrawn) {
  bus::BGPLSObjectUpdate o;
  auto key = n.KeyHash();
  o.KeyHash.assign(key.begin(), key.end());
  o.PathID = n.PathID;
  o.NLRIType = n.Type;
  o.ProtocolID = n.ProtocolID;
  o.Identifier = n.Identifier;
  o.IsWithdrawn = withdrawn;
  return o;
}

// The NLRI's bytes become the object's; its descriptor offsets go with them.
void takeRaw(bgp::LinkStateNLRI& n, bus::BGPLSObjectUpdate& o) {
  o.Raw = std::move(n.Raw);
  n.Raw.clear();
  n.Descriptors.clear();
}

}  // namespace

// The length decides because a pseudonode's identifier is the router's with more bytes appended: 6
// + 1 for IS-IS, 4 + 4 for OSPF. Protocols 4, 5 and 7 have no pseudonode form here.
std::string_view bgplsRouterKind(uint8_t protocol_id, size_t length) {
  switch (protocol_id) {
    case 1:
    case 2:
      if (length == 6) return "router";
      if (length == 7) return "pseudonode";
      break;
    case 3:
    case 6:
      if (length == 4) return "router";
      if (length == 8) return "pseudonode";
      break;
    case 4:
    case 5:
    case 7:
      if (length == 4) return "router";
      break;
    default: break;
  }
  return "unknown";
}

std::string bgplsSanitizeNodeName(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char ch : name) {
    if (ch != '\0') s.push_back(ch);
  }
  size_t count = 0;
  // Counting stops at 256, enough to know that the name must be cut. A byte that starts no valid
  // sequence counts as one code point.
  for (size_t i = 0; i < s.size() && count < 256; ++count) {
    const size_t n = utf8Len(s, i);
    i += n == 0 ? 1 : n;
  }
  // Having counted 256 code points guarantees that the loop below finds its 255, so `i` stays
  // inside `s`.
  if (count < 256) return s;
  std::string out;
  // Only a size hint: 255 four-byte code points need 1020 bytes and make the string grow.
  out.reserve(255 * 3);
  size_t i = 0;
  for (int k = 0; k < 255; ++k) {
    const size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::optional<bus::BGPLSSRCapabilityUpdate> bgplsSRCapability(std::span<const uint8_t> a) {
  auto caps = bgp::LSSRCapabilities(a);
  auto local = bgp::LSSRLocalBlock(a);
  auto algos = bgp::LSSRAlgorithms(a);
  auto msd = bgp::LSNodeMSD(a);
  // None at all gives no record, so a reader can tell a node without SR data from one whose record
  // has empty lists.
  if (!caps && !local && !algos && !msd) return std::nullopt;
  bus::BGPLSSRCapabilityUpdate c;
  if (caps) {
    c.Flags = caps->Flags;
    c.SRGB = rangesOf(*caps);
  }
  if (local) c.SRLB = rangesOf(*local);
  if (algos) c.Algorithms.assign(algos->begin(), algos->end());
  c.NodeMSD = msd;
  return c;
}

void decomposeBGPLSObject(const bgp::LinkStateNLRI& n, std::span<const uint8_t> attr, bool attr_missing,
                          bus::BGPLSObjectUpdate& o) {
  o.Withheld = attr_missing;
  // Keeps "no attribute" apart from an attribute that is present but empty; an empty span alone
  // could not tell the two apart.
  const std::optional<std::span<const uint8_t>> a =
      attr_missing ? std::nullopt : std::optional<std::span<const uint8_t>>(attr);

  // An SR policy goes wholly into the Policy document and returns here, so the common descriptor
  // fields stay unset for type 5.
  if (n.Type == 5) {
    auto res = bgp::DecodeLSPolicy(n, a);
    bgp::LSPolicy pol = res.Policy ? std::move(*res.Policy) : bgp::LSPolicy{};
    if (res.Err) {
      // The identity is kept so that the object can still be staged and refused;
      // what the attribute said is only kept raw, with the reason it did not decode.
      pol.State.reset();
      pol.CandidateName.clear();
      pol.PolicyName.clear();
      pol.UnconsumedTLVs.clear();
      pol.SegmentLists.clear();
      pol.AttributesRaw.assign(attr.begin(), attr.end());
      pol.Notes = {res.Err->message()};
      o.Withheld = true;
      o.AttrsDiscarded = true;
    }
    o.Policy = embedded(pol.JSON());
    return;
  }

  // Tried for every type but 5, with three outcomes: an error gives a record of the raw attribute
  // and the message, an empty result leaves SRv6 unset, and a decoded record is embedded. The
  // fields below are filled in each case.
  auto srv6 = bgp::DecodeLSSRv6(n, a);
  if (!srv6) {
    bgp::LSSRv6 rec;
    rec.Raw.assign(attr.begin(), attr.end());
    rec.Error = srv6.error().message();
    o.SRv6 = embedded(rec.JSON());
  } else if (*srv6) {
    o.SRv6 = embedded((*srv6)->JSON());
  }

  fillDescriptors(n, o);
  // Descriptors come from the NLRI itself, so they are filled even when the attribute is missing;
  // only the attribute helpers are skipped then.
  switch (n.Type) {
    case 1:
      if (!attr_missing) fillNode(attr, o);
      break;
    case 2:
      fillLinkDescriptors(n, o);
      if (!attr_missing) fillLinkAttributes(n, attr, o);
      break;
    case 3:
    case 4:
      fillPrefixDescriptors(n, o);
      if (!attr_missing) fillPrefixAttributes(n, attr, o);
      break;
    default: break;
  }
}

BGPLSBuild BuildBGPLSUpdates(bgp::Update& u) {
  BGPLSBuild out;
  std::vector<bgp::LinkStateNLRI>* reach = u.MPReach ? &u.MPReach->LinkState : nullptr;
  std::vector<bgp::LinkStateNLRI>* unreach = u.MPUnreach ? &u.MPUnreach->LinkStateWithdrawn : nullptr;
  if ((!reach || reach->empty()) && (!unreach || unreach->empty())) return out;

  // An attribute that was sent but is empty does not count as missing.
  const bool missing = !u.LinkStateAttrSet || u.LinkStateAttrDiscarded;
  const std::span<const uint8_t> attr = missing ? std::span<const uint8_t>() : std::span<const uint8_t>(u.LinkStateAttr);
  out.Objects.reserve((reach ? reach->size() : 0) + (unreach ? unreach->size() : 0));

  auto each = [&](std::vector<bgp::LinkStateNLRI>* list, bool withdrawn) {
    if (!list) return;
    for (auto& n : *list) {
      if (n.Malformed) {
        ++out.Malformed;
        continue;
      }
      if (n.Undecoded) {
        ++out.Undecoded;
        continue;
      }
      bus::BGPLSObjectUpdate o = identityOf(n, withdrawn);
      if (!withdrawn) {
        decomposeBGPLSObject(n, attr, missing, o);
        // A discarded attribute is also a missing one, so Withheld is already set; this flag tells
        // it from an attribute that was never sent.
        if (u.LinkStateAttrDiscarded) o.AttrsDiscarded = true;
      }
      // Must stay after the key hash and the decomposition, which still read the NLRI.
      takeRaw(n, o);
      out.Objects.push_back(std::move(o));
    }
  };
  // handleLinkState walks the objects in this order, so a key found in both lists ends up
  // withdrawn in its set of seen keys.
  each(reach, false);
  each(unreach, true);
  return out;
}

std::string_view bgplsObjectKind(uint16_t nlri_type) {
  switch (nlri_type) {
    case 1: return "node";
    case 2: return "link";
    case 3: return "prefix-v4";
    case 4: return "prefix-v6";
    case 5: return "sr-policy";
    case 6: return "srv6-sid";
    // Types without a name share one label, which keeps the set of metric labels fixed.
    default: return "other";
  }
}

}  // namespace lantix::bmpserver
