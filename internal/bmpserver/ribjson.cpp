/*
 * Turns a parsed BGP UPDATE into JSON route batches, along with the texts they contain: family
 * names, next hops, communities and origins. There are two ways to the same JSON. EncodeRIBBatches
 * writes size-limited payloads straight from the UPDATE, through a per-thread Scratch of reusable
 * text and a Cutter that splits the payloads. buildRIBUpdates makes records instead, and
 * EncodeRIBBatch writes a batch of such records as one string. Both encoders use the same keys in
 * the same order and leave out empty texts and zero numbers, so a change to a field has to be made
 * in both.
 */
#include "internal/bmpserver/ribjson.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "internal/base/ipaddr.h"
#include "internal/bgp/aspath.h"

namespace lantix::bmpserver {

// A pair without a name here still gets a text, such as "afi1-safi4" for 1 and 4, so the result is
// never empty. No result holds a character that JSON must escape, which appendRaw relies on when
// it writes the family.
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

// The reach attribute wins when both are present, so if the two name different families only the
// announced one is returned. An UPDATE with neither attribute is a classic IPv4 one.
std::string addressFamilyFromUpdate(const bgp::Update& u) {
  if (u.MPReach) return afiSafiToString(u.MPReach->AFI, u.MPReach->SAFI);
  if (u.MPUnreach) return afiSafiToString(u.MPUnreach->AFI, u.MPUnreach->SAFI);
  return "ipv4";
}

// The exact sizes 12 and 24 are tested first: there an 8-byte route distinguisher stands before
// the address and is skipped. Tested after the ">=" lines, the distinguisher would be read as the
// address. A 32-byte IPv6 next hop, global and link-local, yields its first 16 bytes. Under 4
// bytes the result is empty, and the encoders then write no next_hop.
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
  // The largest uint64_t has 20 digits, so 24 bytes suffice and the error code needs no check.
  // to_chars writes no terminator; the length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}
}  // namespace

namespace {

// The high 16 bits come first: 4259840100 is 65000 * 65536 + 100 and is written "65000:100". Items
// are separated by one space.
void appendCommunities(std::string& out, const std::vector<uint32_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    appendDec(out, v[i] >> 16);
    out += ':';
    appendDec(out, v[i] & 0xFFFF);
  }
}

void appendExtCommunities(std::string& out, const std::vector<uint64_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    uint64_t c = v[i];
    if (i) out += ' ';
    // The top byte selects the layout of the other bytes.
    uint8_t type = static_cast<uint8_t>(c >> 56);
    switch (type) {
      case 0x00:
      case 0x40:
        appendDec(out, type);
        out += ':';
        appendDec(out, (c >> 32) & 0xFFFF);
        out += ':';
        appendDec(out, c & 0xFFFFFFFF);
        break;
      case 0x01:
      case 0x41:
        appendDec(out, (c >> 48) & 0xFF);
        out += ':';
        for (int shift = 40; shift >= 16; shift -= 8) {
          appendDec(out, (c >> shift) & 0xFF);
          out += shift == 16 ? ':' : '.';
        }
        appendDec(out, c & 0xFFFF);
        break;
      case 0x02:
      case 0x42:
        appendDec(out, type);
        out += ':';
        appendDec(out, (c >> 16) & 0xFFFFFFFF);
        out += ':';
        appendDec(out, c & 0xFFFF);
        break;
      default: {
        static const char* hex = "0123456789abcdef";
        out += "0x";
        // Other types are written as all 16 hex digits, leading zeros included, so no bit is lost.
        // The shift has to be signed for the loop to end after 0.
        for (int shift = 60; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
      }
    }
  }
}

void appendLargeCommunities(std::string& out, const std::vector<bgp::LargeCommunity>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    appendDec(out, v[i].GlobalAdmin);
    out += ':';
    appendDec(out, v[i].LocalData1);
    out += ':';
    appendDec(out, v[i].LocalData2);
  }
}

}  // namespace

// An empty list gives an empty string, as in the two functions below.
std::string formatCommunities(const std::vector<uint32_t>& v) {
  std::string out;
  appendCommunities(out, v);
  return out;
}

std::string formatExtCommunities(const std::vector<uint64_t>& v) {
  std::string out;
  appendExtCommunities(out, v);
  return out;
}

std::string formatLargeCommunities(const std::vector<bgp::LargeCommunity>& v) {
  std::string out;
  appendLargeCommunities(out, v);
  return out;
}

// Every value above 1 reads as "incomplete", so the text is never empty and each announcement
// carries an origin key.
std::string originString(uint8_t origin) {
  switch (origin) {
    case 0: return "igp";
    case 1: return "egp";
    default: return "incomplete";
  }
}

// Recognises both forms of the marker: an UPDATE with nothing in it for classic IPv4, and one
// whose MP_UNREACH withdraws nothing for the other families.
bool isEndOfRIB(const bgp::Update& u) {
  // A segment without AS numbers counts as no path, so an empty segment does not hide the marker.
  bool no_segments = true;
  for (const auto& s : u.ASPath) {
    if (!s.ASNs.empty()) no_segments = false;
  }
  if (u.WithdrawnRoutes.empty() && u.NLRI.empty() && !u.OriginSet && !u.NextHopSet && no_segments && !u.MPReach &&
      !u.MPUnreach) {
    return true;
  }
  // All three withdrawal lists must be empty. Testing only Withdrawn would take an UPDATE that
  // withdraws just EVPN or link-state routes for the end of the dump.
  if (u.MPUnreach && u.MPUnreach->Withdrawn.empty() && u.MPUnreach->EVPNWithdrawn.empty() &&
      u.MPUnreach->LinkStateWithdrawn.empty() && !u.MPReach && u.NLRI.empty() && u.WithdrawnRoutes.empty() &&
      !u.OriginSet) {
    return true;
  }
  return false;
}

// These lists are read by neither buildRIBUpdates nor EncodeRIBBatches: an UPDATE with EVPN routes
// alone in it yields no payload from them. The same holds for the link-state lists below.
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

// Fills `s` in place, so that a reused record keeps its buffers.
void fillSharedAttrs(SharedAttrs& s, const bgp::Update& u) {
  s.as_path = bgp::FormatASPath(u.ASPath);
  s.as_path_len = asPathLen(u.ASPath);
  s.origin_as = bgp::OriginAS(u.ASPath);
  s.origin = originString(u.Origin);
  // The append helpers add to what is there, so each text is cleared first; clearing rather than
  // assigning a new string keeps the buffer.
  s.communities.clear();
  appendCommunities(s.communities, u.Communities);
  s.ext_communities.clear();
  appendExtCommunities(s.ext_communities, u.ExtCommunities);
  s.large_communities.clear();
  appendLargeCommunities(s.large_communities, u.LargeCommunities);
}

SharedAttrs sharedAttrs(const bgp::Update& u) {
  SharedAttrs s;
  fillSharedAttrs(s, u);
  return s;
}

}  // namespace

// The records come in the order in which EncodeRIBBatches writes its routes: classic
// announcements, classic withdrawals, MP announcements, MP withdrawals. The classic ones take the
// family `af` from the caller, the MP ones take it from their own attribute.
std::vector<bus::BGPRIBUpdate> buildRIBUpdates(const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                                               const std::string& af, const std::string& peer_db_id,
                                               const bmp::PerPeerHeader& hdr) {
  std::vector<bus::BGPRIBUpdate> out;
  SharedAttrs s = sharedAttrs(u);
  // Peer type 3 is BMP's Loc-RIB instance peer.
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
  // A withdrawal carries only what identifies the path: peer, family, prefix and path ID. The
  // database ID, the attributes and the Loc-RIB flag are not set, which matches kWithdrawTail.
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

namespace {
// Appends `s` quoted, as is: for the texts this encoder makes itself (addresses,
// prefixes, AS paths, communities, family names), which never need escaping.
void appendRaw(std::string& out, std::string_view s) {
  // The 2 is for the quotes. resize_and_overwrite keeps the first n bytes and spares zeroing the
  // new ones before they are written. `s` must not point into `out`, whose buffer may move as it
  // grows.
  const size_t n = out.size();
  const size_t total = n + s.size() + 2;
  // The size is taken from `total`, not from the operation's second argument: this
  // standard library hands it the grown capacity.
  out.resize_and_overwrite(total, [&](char* p, size_t) {
    p[n] = '"';
    std::memcpy(p + n + 1, s.data(), s.size());
    p[total - 1] = '"';
    return total;
  });
}
}  // namespace

// Text with nothing to escape, found by the first loop, is copied in one piece by appendRaw.
// Otherwise the second loop copies the runs between the escaped characters.
void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  size_t first = 0;
  while (first < s.size()) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, pass the "<
    // 0x20" test and be escaped, which would break UTF-8 text.
    unsigned char c = static_cast<unsigned char>(s[first]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++first;
  }
  if (first == s.size()) {
    appendRaw(out, s);
    return;
  }
  out += '"';
  // `start` is the first byte not yet written. For a"b the quote at index 1 writes the run "a",
  // sets start to 2 and adds the escape; the append after the loop writes "b".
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

// Leaves the updates array open; Cutter::Flush or EncodeRIBBatch closes it with "]}". The
// beginning is repeated elsewhere: Scratch::Head writes type and timestamp itself, and
// EncodeRIBBatch replaces the type by its length. Changing the first two keys means changing those
// as well.
void appendBatchHead(std::string& out, const RIBBatchHeader& h) {
  out += "{\"type\":\"bgp.rib.update\",\"timestamp\":\"";
  appendRFC3339(out, h.Timestamp);
  out += "\",\"network\":";
  appendJSONString(out, h.Network);
  out += ",\"asn\":";
  appendInt(out, h.ASN);
  out += ",\"router_ip\":";
  appendJSONString(out, h.RouterIP);
  out += ",\"target_id\":";
  appendJSONString(out, h.TargetID);
  out += ",\"updates\":[";
}

std::string batchHead(const RIBBatchHeader& h) {
  std::string out;
  appendBatchHead(out, h);
  return out;
}

// `{"peer_ip":"..","peer_as":N[,"peer_db_id":".."],"address_family":"..","prefix":` up to the prefix.
void appendRouteHead(std::string& out, std::string_view peer, uint32_t peer_as, std::string_view peer_db_id,
                     std::string_view af) {
  out += "{\"peer_ip\":";
  // Peer and family go out unescaped, so callers may pass only address and family texts here. The
  // database ID below is escaped.
  appendRaw(out, peer);
  out += ",\"peer_as\":";
  appendInt(out, peer_as);
  if (!peer_db_id.empty()) {
    out += ",\"peer_db_id\":";
    appendJSONString(out, peer_db_id);
  }
  out += ",\"address_family\":";
  appendRaw(out, af);
  out += ",\"prefix\":";
}

std::string routeHead(const std::string& peer, uint32_t peer_as, const std::string& peer_db_id, const std::string& af) {
  std::string out;
  appendRouteHead(out, peer, peer_as, peer_db_id, af);
  return out;
}

// Absent and zero look alike for most numbers, since zero is left out. For the local preference
// the flag tells them apart: a received value of 0 gives no local_pref but "local_pref_set":true.
void appendAnnounceTail(std::string& out, const SharedAttrs& s, const bgp::Update& u, std::string_view nh,
                        bool loc_rib) {
  auto text = [&](std::string_view key, std::string_view v) {
    if (v.empty()) return;
    out += key;
    appendRaw(out, v);
  };
  auto num = [&](std::string_view key, auto v) {
    if (v == 0) return;
    out += key;
    appendInt(out, v);
  };
  text(",\"next_hop\":", nh);
  text(",\"as_path\":", s.as_path);
  num(",\"as_path_len\":", s.as_path_len);
  text(",\"origin\":", s.origin);
  num(",\"local_pref\":", u.LocalPref);
  out += u.LocalPrefSet ? ",\"local_pref_set\":true" : ",\"local_pref_set\":false";
  num(",\"med\":", u.MED);
  num(",\"origin_as\":", s.origin_as);
  text(",\"communities\":", s.communities);
  text(",\"ext_communities\":", s.ext_communities);
  text(",\"large_communities\":", s.large_communities);
  out += ",\"is_withdrawn\":false";
  if (loc_rib) out += ",\"is_loc_rib\":true";
  out += '}';
}

// The same text that EncodeRIBBatch produces for a withdrawn record without attributes.
constexpr std::string_view kWithdrawTail = ",\"local_pref_set\":false,\"is_withdrawn\":true}";

// The text one UPDATE's encoding builds before its payloads, kept per thread so that
// their buffers are reused from one UPDATE to the next.
struct Scratch {
  // `head` opens every payload of the current UPDATE. `route_head` and `tail` are what surrounds
  // the prefix, rebuilt for each section of a multi-route UPDATE.
  std::string head, route_head, tail;
  SharedAttrs attrs;
  // The attributes `attrs` was made from: consecutive UPDATEs often carry the same.
  bool attrsValid = false;
  std::vector<bgp::ASPathSegment> asPath;
  uint8_t origin = 0;
  std::vector<uint32_t> communities;
  std::vector<uint64_t> extCommunities;
  std::vector<bgp::LargeCommunity> largeCommunities;
  // The batch text after the timestamp and what it was made from.
  std::string headTail, network, routerIP, targetID;
  uint32_t asn = 0;
  bool headValid = false;

  // The five compared fields are exactly what fillSharedAttrs reads. If it comes to read another,
  // that one must be compared and copied here too, or a route would go out with the texts of an
  // earlier UPDATE. MED, local preference and next hop are not cached; they are written from the
  // UPDATE at hand.
  void Attrs(const bgp::Update& u) {
    if (attrsValid && u.Origin == origin && u.ASPath == asPath && u.Communities == communities &&
        u.ExtCommunities == extCommunities && u.LargeCommunities == largeCommunities) {
      return;
    }
    fillSharedAttrs(attrs, u);
    asPath = u.ASPath;
    origin = u.Origin;
    communities = u.Communities;
    extCommunities = u.ExtCommunities;
    largeCommunities = u.LargeCommunities;
    attrsValid = true;
  }
  void Head(const RIBBatchHeader& h) {
    if (!headValid || h.ASN != asn || h.Network != network || h.RouterIP != routerIP || h.TargetID != targetID) {
      std::string full;
      // Formats the head with the epoch as its time, then keeps what follows that timestamp's
      // closing quote, from ,"network": up to the open array. The timestamp stands before the
      // network, so find meets it first whatever the names contain. This depends on a zero time
      // being written exactly as `zero`.
      appendBatchHead(full, RIBBatchHeader{h.Network, h.ASN, h.RouterIP, h.TargetID, Time{}});
      constexpr std::string_view zero = "1970-01-01T00:00:00Z\"";
      headTail = full.substr(full.find(zero) + zero.size());
      network = h.Network;
      routerIP = h.RouterIP;
      targetID = h.TargetID;
      asn = h.ASN;
      headValid = true;
    }
    head.assign("{\"type\":\"bgp.rib.update\",\"timestamp\":\"");
    appendRFC3339(head, h.Timestamp);
    head += '"';
    head += headTail;
  }
};
// One per thread, so no lock is needed. EncodeRIBBatches keeps references into it for its whole
// run and must not be entered again on the same thread meanwhile.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Collects routes into payloads, closing one before it would pass the limit. Each
// route is written straight into the payload between Begin and End.
class Cutter {
 public:
  // `head` is held by reference: it has to outlive the Cutter and stay unchanged until the last
  // Flush. Payloads are added to `out`, and what it already holds stays.
  Cutter(const std::string& head, size_t max, std::vector<std::string>& out) : head_(head), max_(max), out_(out) {}
  // About the size of the routes still to come.
  void SetEstimate(size_t n) { estimate_ = n; }
  // The text to append one complete route object to.
  std::string& Begin() {
    if (n_ == 0) {
      start();
    } else {
      cur_ += ',';
    }
    // Taken after the comma, so that End can move the route alone into the next payload.
    mark_ = cur_.size();
    return cur_;
  }
  void End() {
    // The 2 is for the "]}" that Flush adds. With a limit of 1000, a second route that brings the
    // text to 999 bytes would end at 1001 and is moved. A first route is never moved, so one that
    // is too large by itself goes out alone in a payload above the limit.
    if (n_ > 0 && cur_.size() + 2 > max_) {
      // The route does not fit: the payload ends before it and it starts the next.
      std::string route = cur_.substr(mark_);
      // Also drops the comma that Begin put before the route; there is one because n_ > 0.
      cur_.resize(mark_ - 1);
      Flush();
      start();
      cur_ += route;
    }
    ++n_;
    ++total_;
  }
  void Flush() {
    // With no route collected nothing is pushed, so an extra Flush adds no empty batch.
    if (n_ == 0) return;
    cur_ += "]}";
    out_.push_back(std::move(cur_));
    // A moved-from string has unspecified content, so it is replaced before the next payload
    // starts.
    cur_ = std::string();
    n_ = 0;
  }
  size_t Total() const { return total_; }

 private:
  void start() {
    // Payloads wait in the lane until published: reserve about what this one needs.
    cur_.reserve(std::min(max_, head_.size() + std::max<size_t>(estimate_, 512)));
    cur_ = head_;
  }

  const std::string& head_;
  size_t max_;
  size_t estimate_ = 0;
  std::vector<std::string>& out_;
  std::string cur_;
  size_t mark_ = 0;
  // Routes in the open payload; 0 means that none is open and Begin must write the head. total_
  // counts across payloads and is not reset by Flush.
  size_t n_ = 0;
  size_t total_ = 0;
};

}  // namespace

void appendRFC3339(std::string& out, Time t) {
  // The date and time of day change once a second: they are formatted once for it.
  thread_local int64_t cached_sec = std::numeric_limits<int64_t>::min();
  thread_local std::string cached;
  // floor, unlike a truncating cast, keeps the remainder from being negative for times before
  // 1970; a negative one would turn into a huge number in the unsigned cast below.
  auto sec = std::chrono::floor<std::chrono::seconds>(t);
  if (sec.time_since_epoch().count() != cached_sec) {
    cached = FormatRFC3339(Time(sec));
    cached.pop_back();  // the 'Z'
    cached_sec = sec.time_since_epoch().count();
  }
  out += cached;
  auto frac = static_cast<uint64_t>((t - sec).count());
  if (frac != 0) {
    char d[9];
    // Fills nine digits from the right, so leading zeros are kept, then trailing zeros are cut:
    // 250000000 gives ".25" and 5000 gives ".000005". The cutting loop ends because frac was not
    // zero.
    for (int i = 8; i >= 0; --i) {
      d[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (d[n - 1] == '0') --n;
    out += '.';
    out.append(d, static_cast<size_t>(n));
  }
  out += 'Z';
}

// Returns the number of routes written. An UPDATE without prefixes, such as an End-of-RIB, returns
// 0 and leaves `out` as it was.
size_t EncodeRIBBatches(const RIBBatchHeader& h, const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                        const std::string& af, const std::string& peer_db_id, bool loc_rib, size_t max_payload,
                        std::vector<std::string>& out) {
  const size_t routes = u.NLRI.size() + u.WithdrawnRoutes.size() + (u.MPReach ? u.MPReach->NLRI.size() : 0) +
                        (u.MPUnreach ? u.MPUnreach->Withdrawn.size() : 0);
  if (routes == 0) return 0;
  Scratch& sc = scratch();
  sc.Head(h);
  bool have_announce = !u.NLRI.empty() || (u.MPReach && !u.MPReach->NLRI.empty());
  // Withdrawals read no attributes, so an UPDATE with nothing else skips this. `attrs` may then
  // still hold the texts of an earlier UPDATE, which count in the single-route size estimate but
  // are not written.
  if (have_announce) sc.Attrs(u);
  std::string& rh = sc.route_head;
  std::string& tail = sc.tail;
  // A route's text is about its head, prefix and tail: the first section's gives the
  // size estimate of a payload.
  size_t estimate = 0;
  Cutter cut(sc.head, max_payload, out);
  auto section = [&](const std::vector<bgp::Prefix>& prefixes, std::string_view family, bool announce,
                     std::string_view nh) {
    // An empty ID makes appendRouteHead leave the key out for withdrawals, as buildRIBUpdates
    // does.
    std::string_view db_id = announce ? std::string_view(peer_db_id) : std::string_view();
    if (routes == 1) {
      // One route in all (frr sends one a message): written straight into its payload.
      cut.SetEstimate(256 + peer.size() + db_id.size() + sc.attrs.as_path.size() + sc.attrs.communities.size() +
                      sc.attrs.ext_communities.size() + sc.attrs.large_communities.size());
      // Sections are called only with non-empty lists, so front() exists, and with one route in
      // all it is the whole section.
      const bgp::Prefix& p = prefixes.front();
      std::string& o = cut.Begin();
      appendRouteHead(o, peer, peer_as, db_id, family);
      appendPrefix(o, p);
      if (p.PathID != 0) {
        o += ",\"path_id\":";
        appendInt(o, p.PathID);
      }
      if (announce) appendAnnounceTail(o, sc.attrs, u, nh, loc_rib);
      else o += kWithdrawTail;
      cut.End();
      return;
    }
    rh.clear();
    // Within a section only the prefix and path ID differ, so the text around them is built once
    // and copied for each route.
    appendRouteHead(rh, peer, peer_as, db_id, family);
    tail.clear();
    if (announce) appendAnnounceTail(tail, sc.attrs, u, nh, loc_rib);
    else tail = kWithdrawTail;
    // Zero means not yet estimated, so later sections keep the first value. A head of 100 and a
    // tail of 300 bytes with 10 routes give (100 + 300 + 48) * 10 + 2 = 4482. It only sets the
    // reserved capacity; a low estimate costs a reallocation.
    if (estimate == 0) {
      estimate = (rh.size() + tail.size() + 48) * routes + 2;
      cut.SetEstimate(estimate);
    }
    for (const auto& p : prefixes) {
      std::string& o = cut.Begin();
      o += rh;
      appendPrefix(o, p);
      if (p.PathID != 0) {
        o += ",\"path_id\":";
        appendInt(o, p.PathID);
      }
      o += tail;
      cut.End();
    }
  };
  if (!u.NLRI.empty()) {
    std::string nh = classicNextHop(u);
    section(u.NLRI, af, true, nh);
  }
  if (!u.WithdrawnRoutes.empty()) section(u.WithdrawnRoutes, af, false, {});
  if (u.MPReach && !u.MPReach->NLRI.empty()) {
    // The family and next hop are temporaries passed as views; they live until the call returns,
    // and section keeps neither.
    section(u.MPReach->NLRI, afiSafiToString(u.MPReach->AFI, u.MPReach->SAFI), true,
            parseMPNextHop(u.MPReach->NextHop, u.MPReach->AFI));
  }
  if (u.MPUnreach && !u.MPUnreach->Withdrawn.empty()) {
    section(u.MPUnreach->Withdrawn, afiSafiToString(u.MPUnreach->AFI, u.MPUnreach->SAFI), false, {});
  }
  // Closes the last payload, which End leaves open; without it the final routes would not reach
  // `out`.
  cut.Flush();
  return cut.Total();
}

// Puts all records into one string with no size limit; a batch without records gets an empty
// updates array.
std::string EncodeRIBBatch(const bus::BGPRIBUpdateBatch& b) {
  RIBBatchHeader h{b.Network, b.ASN, b.RouterIP, b.TargetID, b.Timestamp};
  std::string out = batchHead(h);
  // batchHead fixes the type; a batch of another type is written as it says.
  if (b.Type != bus::kBGPRIBUpdateType) {
    std::string t = "{\"type\":";
    appendJSONString(t, b.Type);
    // Replaces the opening brace, key and quoted type, and leaves the comma after them in place.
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
    // Unlike appendAnnounceTail, this escapes its values, because a record's strings can be set by
    // whoever filled it.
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
    // Written for withdrawals as well, as in kWithdrawTail.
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
