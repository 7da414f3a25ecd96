// A generated BMP stream for tests and benchmarks: the Initiation, a Peer Up with
// both OPENs for each of a few eBGP peers (post-policy Adj-RIB-In), each peer's IPv4
// /24s `per_update` to a Route Monitoring message, and each peer's End-of-RIB.
// A realistic feed sends instead a table shaped like an Internet one: prefixes of /8
// to /24 in the proportions of a full table, in address order, each with one of tens
// of thousands of attribute sets (AS paths of several lengths, communities, MED and
// LOCAL_PREF), consecutive prefixes of one set packed up to `per_update`.
// Header-only; written for test and benchmark programs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/bgp/testwire.h"

namespace lantix::bmp::testfeed {

using bgp::testwire::Bytes;

struct Feed {
  int peers = 1;
  int prefixes = 1000;   // per peer; every peer announces the same prefixes
  int per_update = 1;    // prefixes in one UPDATE (1: frr's way)
  uint32_t local_as = 65000;
  uint32_t first_peer_as = 65101;  // peer i has AS first_peer_as + i
  bool realistic = false;          // the table shaped like an Internet one (above)
  int attribute_sets = 40000;      // distinct attribute sets of a realistic table
};

// Peer i's address: 198.18.200.(1+i).
inline Bytes PeerAddress(int i) { return {198, 18, 200, static_cast<uint8_t>(1 + i)}; }
inline std::string PeerAddressText(int i) { return "198.18.200." + std::to_string(1 + i); }
// The prefix of index n: (1 + n / 65536).(n / 256 % 256).(n % 256).0/24.
inline std::string PrefixText(int n) {
  return std::to_string(1 + (n >> 16)) + "." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF) +
         ".0/24";
}

namespace detail {
using namespace bgp::testwire;

inline Bytes BMPMessage(uint8_t type, const Bytes& body) {
  Bytes m = {3};
  Put32(m, static_cast<uint32_t>(6 + body.size()));
  m.push_back(type);
  return Cat({m, body});
}

// Post-policy Adj-RIB-In of a global-instance peer.
inline Bytes PeerHeader(const Feed& f, int i) {
  return Cat({{0, 0x40}, Bytes(8, 0), Bytes(12, 0), PeerAddress(i), U32(f.first_peer_as + static_cast<uint32_t>(i)),
              PeerAddress(i), U32(1700000000), U32(0)});
}

// An OPEN with IPv4 unicast and 4-octet AS numbers.
inline Bytes Open(uint32_t as, const Bytes& id) {
  Bytes caps = Cat({{1, 4, 0, 1, 0, 1}, {65, 4}, U32(as)});
  Bytes params = Cat({{2, static_cast<uint8_t>(caps.size())}, caps});
  Bytes body = Cat({{4}, U16(as > 0xFFFF ? 23456 : as), U16(180), id, {static_cast<uint8_t>(params.size())}, params});
  return BGPMessage(1, body);
}

inline Bytes Attrs(const Feed& f, int i) {
  const uint32_t peer_as = f.first_peer_as + static_cast<uint32_t>(i);
  return Cat({Attr(0x40, 1, {0}), Attr(0x40, 2, Cat({{2, 2}, U32(peer_as), U32(64900)})), Attr(0x40, 3, PeerAddress(i)),
              Attr(0x80, 4, U32(10))});
}
}  // namespace detail

inline Bytes Initiation() {
  using namespace bgp::testwire;
  const std::string name = "feed", descr = "generated BMP feed";
  return detail::BMPMessage(4, Cat({TLV(2, Bytes(name.begin(), name.end())), TLV(1, Bytes(descr.begin(), descr.end()))}));
}

inline Bytes PeerUp(const Feed& f, int i) {
  using namespace bgp::testwire;
  Bytes local = Cat({Bytes(12, 0), {198, 18, 200, 254}});
  return detail::BMPMessage(3, Cat({detail::PeerHeader(f, i), local, U16(179), U16(40000 + i),
                                    detail::Open(f.local_as, {198, 18, 200, 254}),
                                    detail::Open(f.first_peer_as + static_cast<uint32_t>(i), PeerAddress(i))}));
}

// Peer i's prefixes [from, to), `per_update` to a message, appended to `out`.
inline void AppendRoutes(const Feed& f, int i, int from, int to, Bytes& out) {
  using namespace bgp::testwire;
  const Bytes hdr = detail::PeerHeader(f, i), attrs = detail::Attrs(f, i);
  for (int n = from; n < to;) {
    Bytes nlri;
    for (int k = 0; k < f.per_update && n < to; ++k, ++n) {
      nlri.insert(nlri.end(), {24, static_cast<uint8_t>(1 + (n >> 16)), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)});
    }
    Bytes m = detail::BMPMessage(0, Cat({hdr, BGPMessage(2, UpdateBody({}, attrs, nlri))}));
    out.insert(out.end(), m.begin(), m.end());
  }
}

inline Bytes EndOfRIB(const Feed& f, int i) {
  using namespace bgp::testwire;
  return detail::BMPMessage(0, Cat({detail::PeerHeader(f, i), BGPMessage(2, UpdateBody({}, {}, {}))}));
}


namespace detail {

inline uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Prefixes of each length /8 .. /24 in a full IPv4 table of about 920,000 routes.
inline constexpr std::array<int, 17> kLengthCounts = {16,    13,    37,    100,   290,    580,    1100,  1900,  13000,
                                                      8000,  13500, 24000, 40000, 45000,  115000, 100000, 560000};

// The prefixes of a realistic table in address order (address, length), each with its
// attribute set.
struct RealisticRoute {
  uint32_t addr = 0;
  uint8_t len = 0;
  uint32_t set = 0;
};

inline std::vector<RealisticRoute> RealisticTable(const Feed& f) {
  const int n = f.prefixes;
  int64_t total = 0;
  for (int c : kLengthCounts) total += c;
  std::array<int, 17> counts{};
  int64_t placed = 0;
  for (size_t i = 0; i + 1 < counts.size(); ++i) {
    // At most a quarter of the usable room of a length.
    const int64_t room = (int64_t{222} << (i)) / 4;
    counts[i] = static_cast<int>(std::min<int64_t>(room, int64_t{kLengthCounts[i]} * n / total));
    placed += counts[i];
  }
  counts.back() = static_cast<int>(n - placed);
  std::vector<RealisticRoute> out;
  out.reserve(static_cast<size_t>(n));
  std::unordered_set<uint64_t> seen;
  seen.reserve(static_cast<size_t>(n) * 2);
  uint64_t draw = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const uint8_t len = static_cast<uint8_t>(8 + i);
    const uint32_t mask = ~(0xFFFFFFFFu >> len);
    for (int k = 0; k < counts[i];) {
      const uint32_t a = static_cast<uint32_t>(Mix(++draw)) & mask;
      const uint32_t first = a >> 24;
      if (first == 0 || first == 127 || first >= 224) continue;
      if (!seen.insert((uint64_t{a} << 8) | len).second) continue;
      out.push_back({a, len, 0});
      ++k;
    }
  }
  std::sort(out.begin(), out.end(),
            [](const RealisticRoute& x, const RealisticRoute& y) { return std::pair(x.addr, x.len) < std::pair(y.addr, y.len); });
  // Popular sets carry many prefixes and most sets a few: the square of a uniform draw.
  const uint64_t sets = static_cast<uint64_t>(std::max(1, f.attribute_sets));
  for (size_t k = 0; k < out.size(); ++k) {
    const double u = static_cast<double>(Mix(0xfeed0000ULL + k) >> 11) / 9007199254740992.0;
    out[k].set = static_cast<uint32_t>(std::min<uint64_t>(sets - 1, static_cast<uint64_t>(u * u * sets)));
  }
  return out;
}

// Attribute set `k` of peer i: ORIGIN, an AS path of 2 to 7 ASNs from the peer to an
// origin AS, NEXT_HOP, MED on most sets, LOCAL_PREF, and 0 to 6 communities.
inline bgp::testwire::Bytes RealisticAttrs(const Feed& f, int i, uint32_t k) {
  using namespace bgp::testwire;
  const uint32_t peer_as = f.first_peer_as + static_cast<uint32_t>(i);
  const uint64_t h = Mix(k);
  const int hops = 1 + static_cast<int>(h % 6);
  Bytes path = {2, static_cast<uint8_t>(hops + 1)};
  Put32(path, peer_as);
  for (int j = 1; j < hops; ++j) Put32(path, 1000 + static_cast<uint32_t>(Mix(h + j) % 800));
  const uint32_t origin_as = (k % 7 == 0) ? 200000 + k % 150000 : 2000 + (k * 7919u) % 60000;
  Put32(path, origin_as);
  Bytes attrs = Cat({Attr(0x40, 1, {static_cast<uint8_t>(k % 10 == 9 ? 2 : 0)}), Attr(0x40, 2, path),
                     Attr(0x40, 3, PeerAddress(i))});
  if (k % 4 != 3) attrs = Cat({attrs, Attr(0x80, 4, U32(static_cast<uint32_t>((h >> 8) % 1000)))});
  static constexpr uint32_t kLocalPrefs[] = {100, 100, 200, 80, 120};
  attrs = Cat({attrs, Attr(0x40, 5, U32(kLocalPrefs[k % 5]))});
  const int communities = static_cast<int>((h >> 16) % 7);
  if (communities > 0) {
    Bytes c;
    for (int j = 0; j < communities; ++j) Put32(c, (peer_as & 0xFFFF) << 16 | (100 + static_cast<uint32_t>((h >> (20 + j)) % 900)));
    attrs = Cat({attrs, Attr(0xC0, 8, c)});
  }
  return attrs;
}

inline void AppendRealisticRoutes(const Feed& f, int i, const std::vector<RealisticRoute>& table, Bytes& out) {
  using namespace bgp::testwire;
  const Bytes hdr = PeerHeader(f, i);
  std::vector<Bytes> attrs(static_cast<size_t>(std::max(1, f.attribute_sets)));
  for (size_t n = 0; n < table.size();) {
    const uint32_t set = table[n].set;
    if (attrs[set].empty()) attrs[set] = RealisticAttrs(f, i, set);
    Bytes nlri;
    for (int k = 0; k < f.per_update && n < table.size() && table[n].set == set; ++k, ++n) {
      const auto& r = table[n];
      nlri.push_back(r.len);
      for (int b = 0; b < (r.len + 7) / 8; ++b) nlri.push_back(static_cast<uint8_t>(r.addr >> (24 - 8 * b)));
    }
    Bytes m = BMPMessage(0, Cat({hdr, BGPMessage(2, UpdateBody({}, attrs[set], nlri))}));
    out.insert(out.end(), m.begin(), m.end());
  }
}

}  // namespace detail

// The whole stream: Initiation, every Peer Up, every peer's routes, every End-of-RIB.
inline Bytes Stream(const Feed& f) {
  Bytes out = Initiation();
  for (int i = 0; i < f.peers; ++i) {
    Bytes m = PeerUp(f, i);
    out.insert(out.end(), m.begin(), m.end());
  }
  if (f.realistic) {
    const auto table = detail::RealisticTable(f);
    for (int i = 0; i < f.peers; ++i) detail::AppendRealisticRoutes(f, i, table, out);
  } else {
    for (int i = 0; i < f.peers; ++i) AppendRoutes(f, i, 0, f.prefixes, out);
  }
  for (int i = 0; i < f.peers; ++i) {
    Bytes m = EndOfRIB(f, i);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace lantix::bmp::testfeed
