// Builders of IS-IS TLVs and LSPs for the extraction tests: the bytes as RFCs 5305,
// 5308, 5120, 7981, 8667 and 9352 lay them out, so the library's decoders read them
// as they would read a router's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/isis/ids.h"
#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"
#include "internal/isis/tlv.h"
#include "internal/logging/logging.h"

namespace lantix::topology::isisfix {

using Bytes = std::vector<uint8_t>;

// Parts are joined in list order, which is the order on the wire. An empty part adds no bytes, so
// optional pieces can be passed as an empty Bytes.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Only the low 8 bits survive, so a size of 256 would be written as 0; everything whose length
// goes through here must stay at 255 bytes or less.
inline Bytes U8(uint32_t v) { return {static_cast<uint8_t>(v)}; }
inline Bytes U16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes U24(uint32_t v) { return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes U32(uint32_t v) { return Cat({U16(v >> 16), U16(v)}); }

// The parse result is dereferenced unchecked, so the text has to be a valid system ID.
inline Bytes SysID(std::string_view text) {
  auto id = isis::ParseSystemID(text);
  return Bytes(id->Bytes.begin(), id->Bytes.end());
}
inline Bytes Addr(std::string_view text) {
  auto a = ParseIPAddr(text);
  // An IPv4 address sits in the first 4 bytes of the address array, so the rest is cut off; IPv6
  // uses the whole array.
  return a->Family == 6 ? Bytes(a->Bytes.begin(), a->Bytes.end()) : Bytes(a->Bytes.begin(), a->Bytes.begin() + 4);
}
inline isis::TLV T(uint8_t type, const Bytes& value) { return *isis::MakeTLV(type, value); }
// The length byte counts the value only, not the two header bytes: Sub(4, {0x80}) gives 04 01 80.
inline Bytes Sub(uint8_t type, const Bytes& value) { return Cat({U8(type), U8(value.size()), value}); }

// ---- IS reachability (TLVs 22 and 222) and its sub-TLVs ----
// `neighbor` is "xxxx.xxxx.xxxx" with the pseudonode ID given apart.
inline Bytes ISNeighbor(std::string_view neighbor, uint8_t pseudonode, uint32_t metric, const Bytes& subs = {}) {
  // The sub-TLV length is written even when it is 0, so a bare entry is 11 bytes (6 + 1 + 3 + 1).
  // With one LinkIDs sub-TLV the length byte is 10 and the entry 21 bytes.
  return Cat({SysID(neighbor), U8(pseudonode), U24(metric), U8(subs.size()), subs});
}
inline isis::TLV TLV22(std::initializer_list<Bytes> entries) { return T(22, Cat(entries)); }
inline isis::TLV TLV222(uint16_t mtid, std::initializer_list<Bytes> entries) {
  // The topology ID appears once, ahead of all entries; neighbours in two topologies need two
  // TLVs.
  return T(222, Cat({U16(mtid), Cat(entries)}));
}
// The identifiers are as the advertising side sees them, so the two ends of one link carry them
// swapped: LinkIDs(1, 2) pairs with LinkIDs(2, 1).
inline Bytes LinkIDs(uint32_t local, uint32_t remote) { return Sub(4, Cat({U32(local), U32(remote)})); }
inline Bytes IPv4Local(std::string_view a) { return Sub(6, Addr(a)); }
inline Bytes IPv4Neighbor(std::string_view a) { return Sub(8, Addr(a)); }
inline Bytes IPv6Local(std::string_view a) { return Sub(12, Addr(a)); }
// Adj-SID with a 3-byte label (V and L set) / LAN Adj-SID naming its neighbour.
inline Bytes AdjSID(uint8_t flags, uint8_t weight, uint32_t label) { return Sub(31, Cat({U8(flags), U8(weight), U24(label)})); }
inline Bytes LANAdjSID(uint8_t flags, uint8_t weight, std::string_view neighbor, uint32_t label) {
  return Sub(32, Cat({U8(flags), U8(weight), SysID(neighbor), U24(label)}));
}
// For the sub-sub-TLV argument of EndX and EndSID. Type numbers are scoped by their container,
// which is why AdminTag can also use 1.
inline Bytes Structure(uint8_t lb, uint8_t ln, uint8_t fn, uint8_t arg) { return Sub(1, {lb, ln, fn, arg}); }
// SRv6 End.X SID (sub-TLV 43) / LAN End.X SID (sub-TLV 44).
inline Bytes EndX(uint8_t flags, uint8_t algorithm, uint8_t weight, uint16_t behavior, std::string_view sid,
                  const Bytes& subsubs = {}) {
  // The SID has to be IPv6 text: it is a fixed 16-byte field, and a 4-byte address would shift the
  // length byte after it.
  return Sub(43, Cat({U8(flags), U8(algorithm), U8(weight), U16(behavior), Addr(sid), U8(subsubs.size()), subsubs}));
}
inline Bytes LANEndX(std::string_view neighbor, uint8_t flags, uint8_t algorithm, uint8_t weight, uint16_t behavior,
                     std::string_view sid) {
  return Sub(44, Cat({SysID(neighbor), U8(flags), U8(algorithm), U8(weight), U16(behavior), Addr(sid), U8(0)}));
}

// ---- IP reachability (TLVs 135, 235, 236, 237) ----
inline Bytes PrefixBytes(std::string_view prefix, uint8_t& length) {
  // The text must contain a slash followed by a decimal length.
  auto slash = prefix.find('/');
  length = static_cast<uint8_t>(std::stoi(std::string(prefix.substr(slash + 1))));
  Bytes a = Addr(prefix.substr(0, slash));
  // Only the bytes the length covers are kept, rounded up: /20 keeps 3, /0 none. Host bits inside
  // the last kept byte are not cleared.
  a.resize((length + 7) / 8);
  return a;
}
inline Bytes IPv4Entry(std::string_view prefix, uint32_t metric, const Bytes& subs = {}, bool up_down = false) {
  uint8_t len = 0;
  Bytes p = PrefixBytes(prefix, len);
  // The length comes from PrefixBytes, so that call has to come first. A /24 with up/down set and
  // sub-TLVs present gives 0x18 | 0x80 | 0x40 = 0xD8.
  uint8_t control = static_cast<uint8_t>(len | (up_down ? 0x80 : 0) | (subs.empty() ? 0 : 0x40));
  // Unlike in ISNeighbor, the sub-TLV length byte exists only when the 0x40 bit is set; a stray 0
  // would be read as the start of the next entry's metric.
  return Cat({U32(metric), U8(control), p, subs.empty() ? Bytes{} : Cat({U8(subs.size()), subs})});
}
inline Bytes IPv6Entry(std::string_view prefix, uint32_t metric, const Bytes& subs = {}, bool up_down = false,
                       bool external = false) {
  uint8_t len = 0;
  Bytes p = PrefixBytes(prefix, len);
  // IPv6 keeps the prefix length in a byte of its own, so the flag bits differ from IPv4: sub-TLV
  // presence is 0x20, and 0x40 means external.
  uint8_t flags = static_cast<uint8_t>((up_down ? 0x80 : 0) | (external ? 0x40 : 0) | (subs.empty() ? 0 : 0x20));
  return Cat({U32(metric), U8(flags), U8(len), p, subs.empty() ? Bytes{} : Cat({U8(subs.size()), subs})});
}
inline isis::TLV TLV135(std::initializer_list<Bytes> entries) { return T(135, Cat(entries)); }
inline isis::TLV TLV235(uint16_t mtid, std::initializer_list<Bytes> entries) { return T(235, Cat({U16(mtid), Cat(entries)})); }
inline isis::TLV TLV236(std::initializer_list<Bytes> entries) { return T(236, Cat(entries)); }
inline isis::TLV TLV237(uint16_t mtid, std::initializer_list<Bytes> entries) { return T(237, Cat({U16(mtid), Cat(entries)})); }
// Prefix-SID with a 4-byte index.
inline Bytes PrefixSID(uint8_t flags, uint8_t algorithm, uint32_t index) { return Sub(3, Cat({U8(flags), U8(algorithm), U32(index)})); }
inline Bytes PrefixAttrFlags(uint8_t flags) { return Sub(4, {flags}); }
inline Bytes AdminTag(uint32_t tag) { return Sub(1, U32(tag)); }

// ---- node TLVs ----
inline isis::TLV Hostname(std::string_view name) { return *isis::MarshalHostnameTLV(name); }
inline isis::TLV TERouterID(std::string_view a) { return T(134, Addr(a)); }
inline isis::TLV IPv4Addresses(std::initializer_list<std::string_view> addrs) {
  Bytes v;
  // Addresses follow each other with no length of their own, so all must be of the TLV's family.
  for (auto a : addrs) v = Cat({v, Addr(a)});
  return T(132, v);
}
inline isis::TLV IPv6Addresses(std::initializer_list<std::string_view> addrs) {
  Bytes v;
  for (auto a : addrs) v = Cat({v, Addr(a)});
  return T(232, v);
}
inline isis::TLV Areas(std::initializer_list<Bytes> areas) {
  Bytes v;
  // Areas vary in size, so each one carries its own length byte.
  for (const auto& a : areas) v = Cat({v, U8(a.size()), a});
  return T(1, v);
}
inline isis::TLV Protocols(const Bytes& nlpids) { return T(129, nlpids); }

// ---- router capability (TLV 242) ----
inline Bytes SRGBRange(uint32_t range, uint32_t first_label) { return Cat({U24(range), Sub(1, U24(first_label))}); }
// SRCapability(0, {SRGBRange(8000, 16000)}) has the value 00, then 00 1F 40 for the range size,
// then 01 03 00 3E 80 for the first label.
inline Bytes SRCapability(uint8_t flags, std::initializer_list<Bytes> ranges) { return Sub(2, Cat({U8(flags), Cat(ranges)})); }
inline Bytes SRLocalBlock(std::initializer_list<Bytes> ranges) { return Sub(22, Cat({U8(0), Cat(ranges)})); }
inline Bytes SRAlgorithms(const Bytes& algorithms) { return Sub(19, algorithms); }
inline Bytes NodeMSD(const Bytes& pairs) { return Sub(23, pairs); }
inline Bytes SRv6Capabilities(uint16_t flags) { return Sub(25, U16(flags)); }
inline isis::TLV RouterCapability(uint32_t router_id, const Bytes& subs) { return T(242, Cat({U32(router_id), U8(0), subs})); }

// ---- SRv6 locator (TLV 27) ----
inline Bytes EndSID(uint8_t flags, uint16_t behavior, std::string_view sid, const Bytes& subsubs = {}) {
  // No algorithm is written, unlike in EndX; an End SID takes that of the locator enclosing it.
  return Sub(5, Cat({U8(flags), U16(behavior), Addr(sid), U8(subsubs.size()), subsubs}));
}
inline Bytes Locator(uint32_t metric, uint8_t flags, uint8_t algorithm, std::string_view prefix, const Bytes& subs = {}) {
  uint8_t len = 0;
  Bytes p = PrefixBytes(prefix, len);
  // The sub-TLV length byte is always present here, even at 0, in contrast to the IP reachability
  // entries.
  return Cat({U32(metric), U8(flags), U8(algorithm), U8(len), p, U8(subs.size()), subs});
}
inline isis::TLV LocatorTLV(uint16_t mtid, std::initializer_list<Bytes> locators) {
  return T(27, Cat({U16(mtid), Cat(locators)}));
}

// ---- LSPs and databases ----
struct LSPSpec {
  int level = 1;
  std::string system_id;
  uint8_t pseudonode = 0;
  uint8_t fragment = 0;
  // Independent of level: a level-2 spec that leaves it alone still carries 1. Use 3 for an L1L2
  // router.
  uint8_t is_type = 1;
  std::vector<isis::TLV> tlvs;
  // Set to 0 for an LSP that the extraction must treat as no longer live.
  uint16_t lifetime = 1200;
  bool overload = false;
  uint32_t seq = 1;
};

// The LSP is filled in directly rather than encoded and parsed, so only the TLV contents pass
// through the decoders.
inline isis::LSP MakeLSP(const LSPSpec& s) {
  isis::LSP lsp;
  lsp.Level = s.level;
  lsp.RemainingLifetime = s.lifetime;
  lsp.LSPID = isis::LSPID{*isis::ParseSystemID(s.system_id), s.pseudonode, s.fragment};
  lsp.SeqNumber = s.seq;
  lsp.OLBit = s.overload;
  lsp.ISType = s.is_type;
  lsp.TLVs = s.tlvs;
  return lsp;
}

inline std::unique_ptr<isis::LSDB> NewDB() {
  logging::Options o;
  o.level = logging::Level::kError;
  return isis::NewLSDB(logging::Logger(o));
}

inline std::unique_ptr<isis::LSDB> DB(const std::vector<LSPSpec>& lsps) {
  auto db = NewDB();
  // LSPs go in by list order and the result of Install is ignored, so a test that depends on each
  // one being accepted has to check the database itself.
  for (const auto& s : lsps) db->Install(MakeLSP(s));
  return db;
}

}  // namespace lantix::topology::isisfix
