// A generated BMP stream for tests and benchmarks: the Initiation, a Peer Up with
// both OPENs for each of a few eBGP peers (post-policy Adj-RIB-In), each peer's IPv4
// /24s `per_update` to a Route Monitoring message, and each peer's End-of-RIB.
// Header-only; written for test and benchmark programs.
#pragma once

#include <cstdint>
#include <string>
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

// The whole stream: Initiation, every Peer Up, every peer's routes, every End-of-RIB.
inline Bytes Stream(const Feed& f) {
  Bytes out = Initiation();
  for (int i = 0; i < f.peers; ++i) {
    Bytes m = PeerUp(f, i);
    out.insert(out.end(), m.begin(), m.end());
  }
  for (int i = 0; i < f.peers; ++i) AppendRoutes(f, i, 0, f.prefixes, out);
  for (int i = 0; i < f.peers; ++i) {
    Bytes m = EndOfRIB(f, i);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace lantix::bmp::testfeed
