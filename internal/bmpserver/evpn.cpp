/*
 * Turns the EVPN part of a BGP UPDATE into bus records and queues them as one batch per UPDATE.
 * buildEVPNUpdates works out what the routes share (next hop, encapsulation, route targets,
 * mobility, SRv6 services) and then fills one record per route with the format helpers.
 * handleEVPNRoutes pairs those records by index with keys from evpnRouteKey, applies the target's
 * route cap and queues what is left. The set of keys, its count and the truncation latch belong to
 * the session and are guarded by peersMu.
 */
#include "internal/bmpserver/evpn.h"

#include <fmt/format.h>

#include "internal/base/fnv.h"
#include "internal/base/ipaddr.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bus/json.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

// Longer lengths are tested first and extra bytes ignored: a 32-byte IPv6 next hop (global, then
// link-local) gives the global address. Fewer than 4 bytes give an empty string.
std::string formatMPNextHop(std::span<const uint8_t> nh) {
  if (nh.size() >= 16) return FormatIPv6(nh.data());
  if (nh.size() >= 4) return FormatIPv4(nh.data());
  return "";
}

std::string formatRD(const std::array<uint8_t, 8>& b) {
  uint16_t type = static_cast<uint16_t>(b[0] << 8 | b[1]);
  auto u16 = [&](int i) { return static_cast<uint32_t>(b[i] << 8 | b[i + 1]); };
  auto u32 = [&](int i) {
    // Widened before the shift: as a plain int, a byte of 0x80 or more would be moved into the
    // sign bit.
    return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
           static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
  };
  switch (type) {
    case 0: return fmt::format("{}:{}", u16(2), u32(4));
    case 1: return fmt::format("{}.{}.{}.{}:{}", b[2], b[3], b[4], b[5], u16(6));
    case 2: return fmt::format("{}:{}", u32(2), u16(6));
    default: {
      std::string out;
      for (uint8_t x : b) out += fmt::format("{:02x}", x);
      return out;
    }
  }
}

// An all-zero identifier means no multihomed segment and gives an empty string; others give five
// groups of two bytes.
std::string formatESI(const std::array<uint8_t, 10>& e) {
  bool zero = true;
  for (uint8_t x : e) zero = zero && x == 0;
  if (zero) return "";
  return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}", e[0], e[1], e[2], e[3], e[4],
                     e[5], e[6], e[7], e[8], e[9]);
}

std::string formatEVPNIP(const bgp::EVPNRoute& r) {
  // For type 5, IPLen is the prefix length and says nothing about the family: an IPv6 /32 would be
  // taken for an IPv4 address by the tests below.
  if (r.RouteType == 5) return r.IsIPv6 ? FormatIPv6(r.IP.data()) : FormatIPv4(r.IP.data());
  if (r.IPLen == 32) return FormatIPv4(r.IP.data());
  if (r.IPLen == 128) return FormatIPv6(r.IP.data());
  return "";
}

// Keeps communities of subtype 0x02 in their order, repeats included; the top byte selects the
// layout. 0x0002fdfc0000012c has type 0x00, AS 0xfdfc and number 0x12c, giving "65020:300". Types
// 0x40 to 0x42 are the non-transitive forms with the same layouts.
std::vector<std::string> extractRouteTargets(const std::vector<uint64_t>& ext) {
  std::vector<std::string> out;
  for (uint64_t c : ext) {
    if (((c >> 48) & 0xFF) != 0x02) continue;
    uint8_t type = static_cast<uint8_t>(c >> 56);
    switch (type) {
      case 0x00:
      case 0x40: out.push_back(fmt::format("{}:{}", (c >> 32) & 0xFFFF, c & 0xFFFFFFFF)); break;
      case 0x01:
      case 0x41:
        out.push_back(fmt::format("{}.{}.{}.{}:{}", (c >> 40) & 0xFF, (c >> 32) & 0xFF, (c >> 24) & 0xFF,
                                  (c >> 16) & 0xFF, c & 0xFFFF));
        break;
      case 0x02:
      case 0x42: out.push_back(fmt::format("{}:{}", (c >> 16) & 0xFFFFFFFF, c & 0xFFFF)); break;
      default: break;
    }
  }
  return out;
}

// Announcements come first and withdrawals second, each in UPDATE order. handleEVPNRoutes builds
// its keys in that order, so adding, dropping or reordering records here would pair them with the
// wrong keys.
std::vector<bus::EVPNRouteUpdate> buildEVPNUpdates(const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                                                   const bmp::PerPeerHeader& hdr) {
  std::vector<bus::EVPNRouteUpdate> out;
  const std::vector<bgp::EVPNRoute>* ann = u.MPReach ? &u.MPReach->EVPNRoutes : nullptr;
  const std::vector<bgp::EVPNRoute>* wd = u.MPUnreach ? &u.MPUnreach->EVPNWithdrawn : nullptr;
  if ((!ann || ann->empty()) && (!wd || wd->empty())) return out;
  std::string nh = u.MPReach ? formatMPNextHop(u.MPReach->NextHop) : "";
  std::string encap;
  for (uint64_t c : u.ExtCommunities) {
    // The first encapsulation community decides; a tunnel type other than these two leaves encap
    // empty.
    if ((c >> 48) == 0x030C) {
      uint16_t tunnel = static_cast<uint16_t>(c & 0xFFFF);
      if (tunnel == 8) encap = "vxlan";
      else if (tunnel == 10) encap = "mpls";
      break;
    }
  }
  // Three states: unset when no service TLV was seen, an error when parsing failed, otherwise the
  // parsed list.
  std::optional<Result<std::vector<bgp::SRv6Service>>> services;
  for (const auto& a : u.UnknownAttrs) {
    if (a.Type != 40) continue;
    std::span<const uint8_t> v(a.Value);
    bool seen = false;
    size_t i = 0;
    // Each TLV has a type byte and a two-byte length. The walk stops at a length that runs past
    // the end: in a 10-byte value a first length of 7 fits, 8 does not.
    while (i + 3 <= v.size()) {
      uint8_t t = v[i];
      size_t len = static_cast<size_t>(v[i + 1] << 8 | v[i + 2]);
      if (i + 3 + len > v.size()) break;
      if (t == 5 || t == 6) seen = true;
      i += 3 + len;
    }
    if (seen) {
      services = bgp::ParseSRv6Services(v);
      // This overrides the community above. A failed parse also counts as SRv6, so that label
      // fields are not published as VNIs and the error reaches the records; an empty list changes
      // nothing.
      if ((*services && !(*services)->empty()) || !*services) encap = "srv6";
    }
    break;
  }
  std::vector<std::string> rts = extractRouteTargets(u.ExtCommunities);
  std::optional<uint64_t> mobility;
  for (uint64_t c : u.ExtCommunities) {
    if ((c >> 48) == 0x0600) {
      mobility = c;
      break;
    }
  }
  // Peer type 3 is the Loc-RIB instance peer.
  bool loc_rib = hdr.PeerType == 3;
  auto fill = [&](const bgp::EVPNRoute& r, bool withdrawn) {
    bus::EVPNRouteUpdate e;
    e.PeerIP = peer;
    e.PeerAS = peer_as;
    e.RouteType = r.RouteType;
    e.RD = formatRD(r.RD);
    e.ESI = formatESI(r.ESI);
    e.EthernetTag = r.EthernetTag;
    if (r.RouteType == 2) {
      e.MAC = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", r.MAC[0], r.MAC[1], r.MAC[2], r.MAC[3],
                          r.MAC[4], r.MAC[5]);
    }
    e.IP = formatEVPNIP(r);
    if (r.RouteType == 5) e.IPPrefixLen = r.IPLen;
    e.NextHop = nh;
    // An MPLS label is the upper 20 bits of the 24-bit field, so 0x000641 gives 100. VXLAN and
    // unknown encapsulations take the whole field. For SRv6 neither is set, as the field may hold
    // part of the SID.
    if (encap == "mpls") {
      e.VNIOrLabel = r.Labels[0] >> 4;
      e.Label2 = r.Labels[1] >> 4;
    } else if (encap != "srv6") {
      e.VNIOrLabel = r.Labels[0];
      e.Label2 = r.Labels[1];
    }
    e.IsWithdrawn = withdrawn;
    e.IsLocRIB = loc_rib;
    // A withdrawal names a route without describing it, so path attributes of the same UPDATE go
    // to the announcements alone.
    if (!withdrawn) {
      e.Encap = encap;
      e.RTs = rts;
      if (mobility) {
        // 0x0600010000000005 gives sequence 5 with the sticky flag set. MobilitySet tells sequence
        // 0 from no community.
        e.MobilitySeq = static_cast<uint32_t>(*mobility & 0xFFFFFFFF);
        e.MobilitySet = true;
        e.MobilitySticky = ((*mobility >> 40) & 1) != 0;
      }
      if (encap == "srv6" && services) {
        // The route is still published, with one unresolved entry that carries the parse error.
        if (!*services) {
          bus::SRv6ServiceEvent s;
          s.Status = bus::kSRv6ServiceUnresolved;
          s.Reason = services->error().message();
          e.SRv6Services.push_back(s);
        } else {
          for (const auto& svc : **services) {
            bus::SRv6ServiceEvent s;
            uint32_t label = r.Labels[0];
            // A type 2 route can carry two labels; the L3 service (type 5) belongs to the second,
            // every other combination to the first.
            bool need2 = svc.Type == 5 && r.RouteType == 2;
            if (need2) label = r.Labels[1];
            s.BaseSID = FormatIPv6(svc.BaseSID.data());
            s.Behavior = svc.Behavior;
            s.ServiceType = svc.Type;
            s.RawLabel = label;
            s.Status = bus::kSRv6ServiceComplete;
            // Tested before resolving, since Labels[1] has no meaning when the route carried no
            // second label.
            if (need2 && !r.Label2Present) {
              s.Status = bus::kSRv6ServiceUnresolved;
              s.Reason = "SRv6 L3 service requires RT-2 Label2";
            } else if (auto sid = bgp::ResolveEVPNServiceSID(svc, r.RouteType, r.EthernetTag, label); !sid) {
              s.Status = bus::kSRv6ServiceUnresolved;
              s.Reason = sid.error().message();
            } else {
              s.SID = FormatIPv6(sid->data());
            }
            e.SRv6Services.push_back(s);
          }
        }
      }
    }
    out.push_back(std::move(e));
  };
  if (ann) {
    for (const auto& r : *ann) fill(r, false);
  }
  if (wd) {
    for (const auto& r : *wd) fill(r, true);
  }
  return out;
}

// Hashes what identifies a route and leaves out labels and next hop, so a new announcement that
// changes only those keeps its key. The zero byte ends the variable-length peer text before the
// fields that follow.
uint64_t evpnRouteKey(const std::string& peer, const bgp::EVPNRoute& r) {
  FNV1a64Hasher h;
  h.Bytes(peer).Byte(0).Byte(r.RouteType);
  auto bytes = [&](const uint8_t* p, size_t n) { h.Bytes(std::string_view(reinterpret_cast<const char*>(p), n)); };
  bytes(r.RD.data(), r.RD.size());
  bytes(r.ESI.data(), r.ESI.size());
  for (int i = 0; i < 4; ++i) h.Byte(static_cast<uint8_t>(r.EthernetTag >> (8 * i)));
  if (r.RouteType == 2) bytes(r.MAC.data(), r.MAC.size());
  bytes(r.IP.data(), r.IP.size());
  h.Byte(r.IPLen).Byte(r.IsIPv6 ? 1 : 0);
  uint64_t k = h.Sum();
  // The set reserves the Empty() value, so a hash equal to it is moved to its neighbour.
  return k == U64Traits::Empty() ? k - 1 : k;
}

void serverImpl::handleEVPNRoutes(bmpConn& c, const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                                  const bmp::PerPeerHeader& hdr) {
  auto updates = buildEVPNUpdates(u, peer, peer_as, hdr);
  if (updates.empty()) return;
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  // Zero or less means no limit, which is also the case for a session without a target.
  int64_t cap = t ? t->MaxEVPNRoutes : 0;
  // Keys in the same order as the updates: announcements first, then withdrawals.
  std::vector<uint64_t> keys;
  if (u.MPReach) {
    for (const auto& r : u.MPReach->EVPNRoutes) keys.push_back(evpnRouteKey(peer, r));
  }
  if (u.MPUnreach) {
    for (const auto& r : u.MPUnreach->EVPNWithdrawn) keys.push_back(evpnRouteKey(peer, r));
  }
  std::vector<bus::EVPNRouteUpdate> kept;
  bool truncated;
  {
    std::unique_lock l(c.peersMu);
    for (size_t i = 0; i < updates.size(); ++i) {
      if (updates[i].IsWithdrawn) {
        // The count drops only if the route was held. A withdrawal of an unknown or capped route
        // is still passed on.
        if (c.evpnKeys.erase(keys[i])) --c.evpnRoutes;
        kept.push_back(std::move(updates[i]));
        continue;
      }
      // The cap counts distinct routes: a repeated announcement replaces its route.
      if (c.evpnKeys.contains(keys[i])) {
        kept.push_back(std::move(updates[i]));
      } else if (cap <= 0 || c.evpnRoutes < cap) {
        c.evpnKeys.insert(keys[i]);
        ++c.evpnRoutes;
        kept.push_back(std::move(updates[i]));
      } else {
        // The route is dropped and the latch set; nothing in this method clears it. With a cap of
        // 2, tags 1, 2 and 3 publish 1 and 2, and later batches stay marked truncated even after
        // withdrawals.
        c.evpnTruncated = true;
      }
    }
    truncated = c.evpnTruncated;
  }
  if (m_) {
    static constexpr const char* kTypes[] = {"other", "ethernet-ad", "mac-ip", "imet", "ethernet-segment", "ip-prefix"};
    // Route types above 5 are counted as "other", which keeps the index inside the table.
    for (const auto& k : kept) m_->IncEVPNRoute(c.label, kTypes[k.RouteType <= 5 ? k.RouteType : 0]);
  }
  // A truncated session still sends an empty batch, so consumers learn that routes are missing.
  if (kept.empty() && !truncated) return;
  auto [network, asn] = resolveHierarchy(c);
  bus::EVPNRouteBatch b;
  b.Type = bus::kEVPNRIBUpdateType;
  b.Timestamp = Now();
  b.Network = network;
  b.ASN = asn;
  b.RouterIP = c.remoteIP;
  b.TargetID = t ? t->ID : "";
  b.Truncated = truncated;
  b.SessionStart = c.sessionStart.time_since_epoch().count();
  b.Routes = std::move(kept);
  bool during_dump;
  {
    std::lock_guard l(c.syncMu);
    during_dump = c.dumpStart.has_value();
  }
  (void)queueItem(c, PubItem{PubItem::kEVPN, bus::EVPNRIBSubject(network, asn, c.remoteIP), bus::EncodeJSON(b),
                             during_dump});
}

}  // namespace lantix::bmpserver
