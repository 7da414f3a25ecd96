#include "internal/bmpserver/ribjson.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/ipaddr.h"
#include "internal/bgp/aspath.h"

namespace lantix::bmpserver {

std::string afiSafiToString(uint16_t afi, uint8_t safi) {
  if (afi == 1 && safi == 1) return "ipv4";
  if (afi == 2 && safi == 1) return "ipv6";
  if (afi == 1 && safi == 2) return "ipv4-multicast";
  if (afi == 2 && safi == 2) return "ipv6-multicast";
  if (afi == 1 && safi == 128) return "vpnv4";
  if (afi == 2 && safi == 128) return "vpnv6";
  if (afi == 25 && safi == 70) return "l2vpn-evpn";
  if (afi == 16388 && safi == 71) return "link-state";
  return fmt::format("afi{}-safi{}", afi, safi);
}

std::string addressFamilyFromUpdate(const bgp::Update& u) {
  if (u.MPReach) return afiSafiToString(u.MPReach->AFI, u.MPReach->SAFI);
  if (u.MPUnreach) return afiSafiToString(u.MPUnreach->AFI, u.MPUnreach->SAFI);
  return "ipv4";
}

std::string parseMPNextHop(std::span<const uint8_t> nh, uint16_t afi) {
  if (afi == 1 && nh.size() == 12) return FormatIPv4(nh.data() + 8);
  if (afi == 2 && nh.size() == 24) return FormatIPv6(nh.data() + 8);
  if (afi == 1 && nh.size() >= 4) return FormatIPv4(nh.data());
  if (afi == 2 && nh.size() >= 16) return FormatIPv6(nh.data());
  if (nh.size() < 4) return "";
  return FormatIPv4(nh.data());
}

namespace {
void appendDec(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}
}  // namespace

std::string formatCommunities(const std::vector<uint32_t>& v) {
  std::string out;
  for (uint32_t c : v) {
    if (!out.empty()) out += ' ';
    appendDec(out, c >> 16);
    out += ':';
    appendDec(out, c & 0xFFFF);
  }
  return out;
}

std::string formatExtCommunities(const std::vector<uint64_t>& v) {
  std::string out;
  for (uint64_t c : v) {
    if (!out.empty()) out += ' ';
    uint8_t type = static_cast<uint8_t>(c >> 56);
    switch (type) {
      case 0x00:
      case 0x40:
        out += fmt::format("{}:{}:{}", type, (c >> 32) & 0xFFFF, c & 0xFFFFFFFF);
        break;
      case 0x01:
      case 0x41:
        out += fmt::format("{}:{}.{}.{}.{}:{}", (c >> 48) & 0xFF, (c >> 40) & 0xFF, (c >> 32) & 0xFF, (c >> 24) & 0xFF,
                           (c >> 16) & 0xFF, c & 0xFFFF);
        break;
      case 0x02:
      case 0x42:
        out += fmt::format("{}:{}:{}", type, (c >> 16) & 0xFFFFFFFF, c & 0xFFFF);
        break;
      default:
        out += fmt::format("0x{:016x}", c);
    }
  }
  return out;
}

std::string formatLargeCommunities(const std::vector<bgp::LargeCommunity>& v) {
  std::string out;
  for (const auto& c : v) {
    if (!out.empty()) out += ' ';
    appendDec(out, c.GlobalAdmin);
    out += ':';
    appendDec(out, c.LocalData1);
    out += ':';
    appendDec(out, c.LocalData2);
  }
  return out;
}

std::string originString(uint8_t origin) {
  switch (origin) {
    case 0: return "igp";
    case 1: return "egp";
    default: return "incomplete";
  }
}

bool isEndOfRIB(const bgp::Update& u) {
  bool no_segments = true;
  for (const auto& s : u.ASPath) {
    if (!s.ASNs.empty()) no_segments = false;
  }
  if (u.WithdrawnRoutes.empty() && u.NLRI.empty() && !u.OriginSet && !u.NextHopSet && no_segments && !u.MPReach &&
      !u.MPUnreach) {
    return true;
  }
  if (u.MPUnreach && u.MPUnreach->Withdrawn.empty() && u.MPUnreach->EVPNWithdrawn.empty() &&
      u.MPUnreach->LinkStateWithdrawn.empty() && !u.MPReach && u.NLRI.empty() && u.WithdrawnRoutes.empty() &&
      !u.OriginSet) {
    return true;
  }
  return false;
}

bool hasEVPNRoutes(const bgp::Update& u) {
  return (u.MPReach && !u.MPReach->EVPNRoutes.empty()) || (u.MPUnreach && !u.MPUnreach->EVPNWithdrawn.empty());
}

bool hasLinkStateNLRI(const bgp::Update& u) {
  return (u.MPReach && !u.MPReach->LinkState.empty()) || (u.MPUnreach && !u.MPUnreach->LinkStateWithdrawn.empty());
}

int64_t asPathLen(const std::vector<bgp::ASPathSegment>& segs) { return bgp::ASPathLength(segs); }

namespace {

std::string classicNextHop(const bgp::Update& u) { return u.NextHopSet ? FormatIPv4(u.NextHop.data()) : ""; }

// The texts one UPDATE's announcements share.
struct SharedAttrs {
  std::string as_path;
  int64_t as_path_len = 0;
  uint32_t origin_as = 0;
  std::string origin;
  std::string communities, ext_communities, large_communities;
};

SharedAttrs sharedAttrs(const bgp::Update& u) {
  SharedAttrs s;
  s.as_path = bgp::FormatASPath(u.ASPath);
  s.as_path_len = asPathLen(u.ASPath);
  s.origin_as = bgp::OriginAS(u.ASPath);
  s.origin = originString(u.Origin);
  s.communities = formatCommunities(u.Communities);
  s.ext_communities = formatExtCommunities(u.ExtCommunities);
  s.large_communities = formatLargeCommunities(u.LargeCommunities);
  return s;
}

}  // namespace

std::vector<bus::BGPRIBUpdate> buildRIBUpdates(const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                                               const std::string& af, const std::string& peer_db_id,
                                               const bmp::PerPeerHeader& hdr) {
  std::vector<bus::BGPRIBUpdate> out;
  SharedAttrs s = sharedAttrs(u);
  bool loc_rib = hdr.PeerType == 3;
  auto announce = [&](const bgp::Prefix& p, const std::string& family, const std::string& nh) {
    bus::BGPRIBUpdate r;
    r.PeerIP = peer;
    r.PeerAS = peer_as;
    r.PeerDBID = peer_db_id;
    r.AddressFamily = family;
    r.Prefix = p.String();
    r.PathID = p.PathID;
    r.NextHop = nh;
    r.ASPath = s.as_path;
    r.ASPathLen = s.as_path_len;
    r.Origin = s.origin;
    r.LocalPref = u.LocalPref;
    r.LocalPrefSet = u.LocalPrefSet;
    r.MED = u.MED;
    r.OriginAS = s.origin_as;
    r.Communities = s.communities;
    r.ExtCommunities = s.ext_communities;
    r.LargeCommunities = s.large_communities;
    r.IsLocRIB = loc_rib;
    out.push_back(std::move(r));
  };
  auto withdraw = [&](const bgp::Prefix& p, const std::string& family) {
    bus::BGPRIBUpdate r;
    r.PeerIP = peer;
    r.PeerAS = peer_as;
    r.AddressFamily = family;
    r.Prefix = p.String();
    r.PathID = p.PathID;
    r.IsWithdrawn = true;
    out.push_back(std::move(r));
  };
  std::string nh = classicNextHop(u);
  for (const auto& p : u.NLRI) announce(p, af, nh);
  for (const auto& p : u.WithdrawnRoutes) withdraw(p, af);
  if (u.MPReach) {
    std::string fam = afiSafiToString(u.MPReach->AFI, u.MPReach->SAFI);
    std::string mpnh = parseMPNextHop(u.MPReach->NextHop, u.MPReach->AFI);
    for (const auto& p : u.MPReach->NLRI) announce(p, fam, mpnh);
  }
  if (u.MPUnreach) {
    std::string fam = afiSafiToString(u.MPUnreach->AFI, u.MPUnreach->SAFI);
    for (const auto& p : u.MPUnreach->Withdrawn) withdraw(p, fam);
  }
  return out;
}

// ---- the encoder ----

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

namespace {

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void appendPrefix(std::string& out, const bgp::Prefix& p) {
  out += '"';
  if (!p.IsIPv6) {
    char buf[24];
    char* w = buf;
    for (int i = 0; i < 4; ++i) {
      if (i) *w++ = '.';
      w = std::to_chars(w, buf + sizeof(buf), p.IP[i]).ptr;
    }
    *w++ = '/';
    w = std::to_chars(w, buf + sizeof(buf), p.Length).ptr;
    out.append(buf, w);
  } else {
    out += p.String();
  }
  out += '"';
}

std::string batchHead(const RIBBatchHeader& h) {
  std::string out = "{\"type\":\"bgp.rib.update\",\"timestamp\":";
  appendJSONString(out, FormatRFC3339(h.Timestamp));
  out += ",\"network\":";
  appendJSONString(out, h.Network);
  out += ",\"asn\":";
  appendInt(out, h.ASN);
  out += ",\"router_ip\":";
  appendJSONString(out, h.RouterIP);
  out += ",\"target_id\":";
  appendJSONString(out, h.TargetID);
  out += ",\"updates\":[";
  return out;
}

// `{"peer_ip":"..","peer_as":N[,"peer_db_id":".."],"address_family":"..","prefix":` up to the prefix.
std::string routeHead(const std::string& peer, uint32_t peer_as, const std::string& peer_db_id, const std::string& af) {
  std::string out = "{\"peer_ip\":";
  appendJSONString(out, peer);
  out += ",\"peer_as\":";
  appendInt(out, peer_as);
  if (!peer_db_id.empty()) {
    out += ",\"peer_db_id\":";
    appendJSONString(out, peer_db_id);
  }
  out += ",\"address_family\":";
  appendJSONString(out, af);
  out += ",\"prefix\":";
  return out;
}

std::string announceTail(const SharedAttrs& s, const bgp::Update& u, const std::string& nh, bool loc_rib) {
  std::string out;
  auto text = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    appendJSONString(out, v);
  };
  auto num = [&](const char* key, auto v) {
    if (v == 0) return;
    out += ",\"";
    out += key;
    out += "\":";
    appendInt(out, v);
  };
  text("next_hop", nh);
  text("as_path", s.as_path);
  num("as_path_len", s.as_path_len);
  text("origin", s.origin);
  num("local_pref", u.LocalPref);
  out += u.LocalPrefSet ? ",\"local_pref_set\":true" : ",\"local_pref_set\":false";
  num("med", u.MED);
  num("origin_as", s.origin_as);
  text("communities", s.communities);
  text("ext_communities", s.ext_communities);
  text("large_communities", s.large_communities);
  out += ",\"is_withdrawn\":false";
  if (loc_rib) out += ",\"is_loc_rib\":true";
  out += '}';
  return out;
}

constexpr std::string_view kWithdrawTail = ",\"local_pref_set\":false,\"is_withdrawn\":true}";

// Collects routes into payloads, closing one before it would pass the limit.
class Cutter {
 public:
  Cutter(const std::string& head, size_t max, std::vector<std::string>& out) : head_(head), max_(max), out_(out) {}
  // `route` is one complete route object.
  void Add(std::string_view route) {
    if (n_ > 0 && cur_.size() + 1 + route.size() + 2 > max_) Flush();
    if (n_ == 0) {
      cur_.reserve(std::min<size_t>(max_, 4096));
      cur_ = head_;
    } else {
      cur_ += ',';
    }
    cur_ += route;
    ++n_;
    ++total_;
  }
  void Flush() {
    if (n_ == 0) return;
    cur_ += "]}";
    out_.push_back(std::move(cur_));
    cur_.clear();
    n_ = 0;
  }
  size_t Total() const { return total_; }

 private:
  const std::string& head_;
  size_t max_;
  std::vector<std::string>& out_;
  std::string cur_;
  size_t n_ = 0;
  size_t total_ = 0;
};

}  // namespace

size_t EncodeRIBBatches(const RIBBatchHeader& h, const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                        const std::string& af, const std::string& peer_db_id, bool loc_rib, size_t max_payload,
                        std::vector<std::string>& out) {
  bool any = !u.NLRI.empty() || !u.WithdrawnRoutes.empty() || (u.MPReach && !u.MPReach->NLRI.empty()) ||
             (u.MPUnreach && !u.MPUnreach->Withdrawn.empty());
  if (!any) return 0;
  const std::string head = batchHead(h);
  Cutter cut(head, max_payload, out);
  std::string route;
  bool have_announce = !u.NLRI.empty() || (u.MPReach && !u.MPReach->NLRI.empty());
  SharedAttrs s;
  if (have_announce) s = sharedAttrs(u);
  auto emit = [&](const std::string& rh, const bgp::Prefix& p, std::string_view tail) {
    route.assign(rh);
    appendPrefix(route, p);
    if (p.PathID != 0) {
      route += ",\"path_id\":";
      appendInt(route, p.PathID);
    }
    route += tail;
    cut.Add(route);
  };
  if (!u.NLRI.empty()) {
    std::string rh = routeHead(peer, peer_as, peer_db_id, af);
    std::string tail = announceTail(s, u, classicNextHop(u), loc_rib);
    for (const auto& p : u.NLRI) emit(rh, p, tail);
  }
  if (!u.WithdrawnRoutes.empty()) {
    std::string rh = routeHead(peer, peer_as, "", af);
    for (const auto& p : u.WithdrawnRoutes) emit(rh, p, kWithdrawTail);
  }
  if (u.MPReach && !u.MPReach->NLRI.empty()) {
    std::string rh = routeHead(peer, peer_as, peer_db_id, afiSafiToString(u.MPReach->AFI, u.MPReach->SAFI));
    std::string tail = announceTail(s, u, parseMPNextHop(u.MPReach->NextHop, u.MPReach->AFI), loc_rib);
    for (const auto& p : u.MPReach->NLRI) emit(rh, p, tail);
  }
  if (u.MPUnreach && !u.MPUnreach->Withdrawn.empty()) {
    std::string rh = routeHead(peer, peer_as, "", afiSafiToString(u.MPUnreach->AFI, u.MPUnreach->SAFI));
    for (const auto& p : u.MPUnreach->Withdrawn) emit(rh, p, kWithdrawTail);
  }
  cut.Flush();
  return cut.Total();
}

std::string EncodeRIBBatch(const bus::BGPRIBUpdateBatch& b) {
  RIBBatchHeader h{b.Network, b.ASN, b.RouterIP, b.TargetID, b.Timestamp};
  std::string out = batchHead(h);
  // batchHead fixes the type; a batch of another type is written as it says.
  if (b.Type != bus::kBGPRIBUpdateType) {
    std::string t = "{\"type\":";
    appendJSONString(t, b.Type);
    out.replace(0, std::string_view("{\"type\":\"bgp.rib.update\"").size(), t);
  }
  bool first = true;
  for (const auto& r : b.Updates) {
    if (!first) out += ',';
    first = false;
    out += routeHead(r.PeerIP, r.PeerAS, r.PeerDBID, r.AddressFamily);
    appendJSONString(out, r.Prefix);
    if (r.PathID != 0) {
      out += ",\"path_id\":";
      appendInt(out, r.PathID);
    }
    auto text = [&](const char* key, const std::string& v) {
      if (v.empty()) return;
      out += ",\"";
      out += key;
      out += "\":";
      appendJSONString(out, v);
    };
    auto num = [&](const char* key, auto v) {
      if (v == 0) return;
      out += ",\"";
      out += key;
      out += "\":";
      appendInt(out, v);
    };
    text("next_hop", r.NextHop);
    text("as_path", r.ASPath);
    num("as_path_len", r.ASPathLen);
    text("origin", r.Origin);
    num("local_pref", r.LocalPref);
    out += r.LocalPrefSet ? ",\"local_pref_set\":true" : ",\"local_pref_set\":false";
    num("med", r.MED);
    num("origin_as", r.OriginAS);
    text("communities", r.Communities);
    text("ext_communities", r.ExtCommunities);
    text("large_communities", r.LargeCommunities);
    out += r.IsWithdrawn ? ",\"is_withdrawn\":true" : ",\"is_withdrawn\":false";
    if (r.IsLocRIB) out += ",\"is_loc_rib\":true";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace lantix::bmpserver
