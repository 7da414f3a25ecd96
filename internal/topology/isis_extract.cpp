/*
 * Turns the live LSPs of one IS-IS level into a Topology: devices, links, prefixes, interfaces and
 * segment-routing tables. Fragments are merged into Nodes and Pseudonodes, ParseNode decodes the
 * TLVs of each Node, and Extractor derives the output from them in fixed phases. Router IDs are
 * settled before any link is made; link building then leaves partner pointers, pseudonode claims
 * and per-system link counts that the device and interface phases read. Later phases hold pointers
 * and indexes into the node, entry and pseudonode vectors, so these must not grow or be reordered
 * once those are taken. Links with an end that has no node are still counted, and are dropped only
 * in the last phase.
 */
#include "internal/topology/isis_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/isis/capability.h"
#include "internal/isis/lsdb.h"
#include "internal/isis/reachability.h"
#include "internal/isis/tlvs.h"
#include "internal/base/ipaddr.h"
#include "internal/topology/srv6_extract.h"

namespace lantix::topology {
namespace {

// Sub-TLVs of IS reachability that carry the link's addresses.
constexpr uint8_t kSubTLVIPv4InterfaceAddress = 6;
constexpr uint8_t kSubTLVIPv4NeighborAddress = 8;
constexpr uint8_t kSubTLVIPv6InterfaceAddress = 12;
constexpr uint8_t kSubTLVIPv6NeighborAddress = 13;
// Sub-TLV of IP reachability with 32-bit administrative tags.
constexpr uint8_t kSubTLVAdminTag = 1;
// External prefix flag of the prefix attribute flags.
constexpr uint8_t kPrefixAttrFlagX = 0x80;

// One IS neighbour entry of a node, in the standard topology or (for a neighbour
// reached only there) another one.
struct ISEntry {
  isis::NodeID neighbor;
  uint32_t metric = 0;
  // MakeEntry sets this together with remote_id, so remote_id carries meaning only when this has a
  // value.
  std::optional<uint32_t> local_id;  // link identifiers of sub-TLV 4
  uint32_t remote_id = 0;            // 0: not known
  std::optional<IPAddr> v4_local, v4_neighbor, v6_local, v6_neighbor;
  std::vector<isis::AdjSID> adj_sids;
  // Points into another node's entries vector. It stays null for neighbours that are pseudonodes
  // and for entries the other side does not answer.
  const ISEntry* partner = nullptr;  // the other side's entry of the same point-to-point link
};

// Decides which output list a prefix goes to. Only kStub prefixes can also serve as management
// loopbacks or as shared segments.
enum class PrefixKind { kStub, kInterArea, kExternal };

struct PrefixEntry {
  IPPrefix prefix;
  std::string text;
  uint32_t metric = 0;
  PrefixKind kind = PrefixKind::kStub;
  uint32_t tag = 0;
};

// CollectNodes fills the first group of fields and the rest follow from ParseNode and
// AssignRouterIDs. The raw TLVs must outlive parsing, because BuildSideTables reads them again for
// SRv6.
struct Node {
  isis::SystemID sysid;
  std::string sysid_text;
  uint8_t is_type = 0;
  bool overload = false;
  std::vector<isis::TLV> tlvs;  // all live fragments, in fragment order

  std::string router_id;
  // Numeric form of router_id, used to order the two ends of a link; 0 when the text is not a
  // dotted quad.
  uint32_t router_num = 0;
  std::string te_router_id;
  std::string hostname;
  std::vector<ISEntry> entries;
  std::vector<PrefixEntry> prefixes;
  std::unordered_set<std::string> stub_texts;  // non-host stub prefixes, for shared segments
  std::vector<IPAddr> v4_addresses, v6_addresses;  // TLVs 132 and 232
  std::vector<std::string> areas;
  std::vector<int> nlpids;
  std::vector<SRPrefixSID> prefix_sids;
  std::optional<SRCapabilityInfo> sr_capability;
  bool external = false;
};

struct Pseudonode {
  isis::NodeID id;
  std::vector<isis::SystemID> attached;  // each once, in advertised order
};

// The two keys are different number spaces: a node ID is shifted by 8 bits to make room for the
// pseudonode byte, so a node ID with pseudonode 0 does not equal the key of its system ID. A map
// must be filled and searched with the same kind.
uint64_t Key(const isis::SystemID& id) { return id.ToUint64(); }
uint64_t Key(const isis::NodeID& id) { return id.SystemID.ToUint64() << 8 | id.PseudonodeID; }

std::optional<uint32_t> ParseDotted(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint32_t v = 0;
    // Reading at most four digits keeps v from overflowing on long input. Of "12345" it takes
    // 1234, which the range check rejects; of "00012" it takes 1, and the leftover digit fails the
    // check for a dot or the end.
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) v = v * 10 + (text[i++] - '0'), ++digits;
    if (v > 255) return std::nullopt;
    out = out << 8 | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

// Dotted quad without the formatted-output machinery: texts are built for every
// prefix and address of the level. IPv6 goes through the library's canonical form.
std::string AddressText(const IPAddr& a) {
  if (a.Family == 6) return FormatIPv6(a.Bytes.data());
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    unsigned v = a.Bytes[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // The tens digit depends on v >= 10 and not on being nonzero, so that 105 keeps its inner
    // zero: 1, then 105 / 10 % 10 = 0, then 5.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (i < 3) *p++ = '.';
  }
  return std::string(buf, p);
}

std::string PrefixText(const IPPrefix& p) { return AddressText(p.Address) + "/" + std::to_string(p.Bits); }

// A value of the wrong length gives nullopt, which leaves the field in MakeEntry unset so that a
// later sub-TLV of the same type can still fill it.
std::optional<IPAddr> SubAddress(const isis::TLV& t, bool v6) {
  if (t.Value.size() != (v6 ? 16u : 4u)) return std::nullopt;
  return v6 ? IPv6Addr(t.Value) : IPv4Addr(t.Value);
}

// A template because the standard and the multi-topology decoders yield different entry types with
// the same field names. For addresses the first well-formed sub-TLV counts, while for link
// identifiers the last one does.
template <typename Raw>
ISEntry MakeEntry(const Raw& e) {
  ISEntry out;
  out.neighbor = e.NeighborID;
  out.metric = e.Metric;
  out.adj_sids = e.AdjSIDs;
  for (const auto& t : e.SubTLVs) {
    switch (t.Type) {
      case isis::kSubTLVLinkLocalRemoteIDs:
        if (t.Value.size() == 8) {  // the last one counts
          out.local_id = uint32_t(t.Value[0]) << 24 | uint32_t(t.Value[1]) << 16 | uint32_t(t.Value[2]) << 8 | t.Value[3];
          out.remote_id = uint32_t(t.Value[4]) << 24 | uint32_t(t.Value[5]) << 16 | uint32_t(t.Value[6]) << 8 | t.Value[7];
        }
        break;
      case kSubTLVIPv4InterfaceAddress:
        if (!out.v4_local) out.v4_local = SubAddress(t, false);
        break;
      case kSubTLVIPv4NeighborAddress:
        if (!out.v4_neighbor) out.v4_neighbor = SubAddress(t, false);
        break;
      case kSubTLVIPv6InterfaceAddress:
        if (!out.v6_local) out.v6_local = SubAddress(t, true);
        break;
      case kSubTLVIPv6NeighborAddress:
        if (!out.v6_neighbor) out.v6_neighbor = SubAddress(t, true);
        break;
      default: break;
    }
  }
  return out;
}

// Only the first tag of the first long enough sub-TLV is used. A result of 0 stands both for no
// tag and for a tag of 0.
uint32_t FirstAdminTag(std::span<const isis::TLV> subs) {
  for (const auto& t : subs) {
    if (t.Type == kSubTLVAdminTag && t.Value.size() >= 4) {
      return uint32_t(t.Value[0]) << 24 | uint32_t(t.Value[1]) << 16 | uint32_t(t.Value[2]) << 8 | t.Value[3];
    }
  }
  return 0;
}

bool IsHostPrefix(const IPPrefix& p) { return p.Bits == (p.Address.Family == 6 ? 128 : 32); }

// Sets the leading bits one by one. For a /20, bits 0 to 15 fill two bytes with 255 and bits 16 to
// 19 give 0xF0, hence 255.255.240.0. IPv6 masks are written as an address.
std::string MaskText(const IPPrefix& p) {
  std::array<uint8_t, 16> mask{};
  for (unsigned bit = 0; bit < static_cast<unsigned>(p.Bits); ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  if (p.Address.Family != 6) return fmt::format("{}.{}.{}.{}", mask[0], mask[1], mask[2], mask[3]);
  IPAddr a;
  a.Family = 6;
  a.Bytes = mask;
  return FormatIPAddr(a);
}

// Linear search keeps the order of first appearance, which a set would lose.
void AddUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Reads everything but the links from a node's merged TLVs.
void ParseNode(Node& n) {
  // Other topologies may list the same neighbour several times; this keeps one entry for each, the
  // one with the lowest metric. Standard entries are not merged this way, since repeated ones
  // stand for parallel links.
  std::unordered_map<uint64_t, size_t> mt_only;  // neighbour → position in mt_entries
  std::vector<ISEntry> mt_entries;
  std::unordered_map<std::string, size_t> prefix_at;
  std::unordered_set<std::string> sid_seen;  // prefix text and algorithm

  // Shared by all four reachability TLVs, so one prefix advertised in several of them ends up as a
  // single entry.
  auto add_prefixes = [&](const std::vector<isis::IPReachabilityEntry>& list) {
    for (const auto& e : list) {
      PrefixEntry p;
      p.prefix = e.Prefix;
      p.text = PrefixText(e.Prefix);
      p.metric = e.Metric;
      const bool external = e.External || (e.PrefixAttributeFlags && (*e.PrefixAttributeFlags & kPrefixAttrFlagX));
      // The up/down bit wins over the external marks: a prefix that carries both is listed as
      // inter-area.
      p.kind = e.UpDown ? PrefixKind::kInterArea : external ? PrefixKind::kExternal : PrefixKind::kStub;
      p.tag = FirstAdminTag(e.SubTLVs);
      for (const auto& sid : e.PrefixSIDs) {
        if (!sid_seen.insert(fmt::format("{}/{}", p.text, sid.Algorithm)).second) continue;
        n.prefix_sids.push_back(SRPrefixSID{n.sysid_text, p.text, sid.SID, sid.Algorithm, sid.Flags});
      }
      // The position is the size before the push, thus the index the new entry will get. A
      // duplicate replaces the stored entry in place, with its kind and tag, only if its metric is
      // strictly lower: after 20, a 10 replaces it and another 20 does not.
      auto [it, inserted] = prefix_at.try_emplace(p.text, n.prefixes.size());
      if (inserted) {
        n.prefixes.push_back(std::move(p));
      } else if (p.metric < n.prefixes[it->second].metric) {
        n.prefixes[it->second] = std::move(p);
      }
    }
  };

  for (const auto& t : n.tlvs) {
    switch (t.Type) {
      case isis::kTLVAreaAddresses:
        if (auto areas = isis::DecodeAreaAddressesTLV(t.Value)) {
          for (const auto& a : *areas) AddUnique(n.areas, a.String());
        }
        break;
      case isis::kTLVProtocolsSupported:
        for (uint8_t p : isis::DecodeProtocolsSupportedTLV(t.Value)) {
          if (std::find(n.nlpids.begin(), n.nlpids.end(), p) == n.nlpids.end()) n.nlpids.push_back(p);
        }
        break;
      case isis::kTLVIPInterfaceAddress:
        if (auto a = isis::DecodeIPInterfaceAddressTLV(t.Value)) n.v4_addresses.insert(n.v4_addresses.end(), a->begin(), a->end());
        break;
      case isis::kTLVIPv6InterfaceAddress:
        if (auto a = isis::DecodeIPv6InterfaceAddressTLV(t.Value)) n.v6_addresses.insert(n.v6_addresses.end(), a->begin(), a->end());
        break;
      case isis::kTLVTERouterID:
        if (n.te_router_id.empty()) {
          // 0.0.0.0 names no router; taking it would give every such node one ID.
          if (auto id = isis::DecodeTERouterIDTLV(t.Value); id && *id != IPv4Addr(0u)) n.te_router_id = AddressText(*id);
        }
        break;
      case isis::kTLVHostname:
        if (n.hostname.empty()) {
          if (auto h = isis::DecodeHostnameTLV(t.Value)) n.hostname = std::move(*h);
        }
        break;
      case isis::kTLVExtISReachability:
        for (const auto& e : isis::DecodeExtISReachabilityTLV(t.Value)) n.entries.push_back(MakeEntry(e));
        break;
      case isis::kTLVMTISNeighbors:
        for (const auto& e : isis::DecodeMTISNeighborsTLV(t.Value)) {
          // Topology 0 is the standard one; its neighbours are taken from the extended
          // reachability TLV instead.
          if (e.MTID == 0) continue;
          auto [it, inserted] = mt_only.try_emplace(Key(e.NeighborID), mt_entries.size());
          if (inserted) {
            mt_entries.push_back(MakeEntry(e));
          } else if (e.Metric < mt_entries[it->second].metric) {
            mt_entries[it->second] = MakeEntry(e);
          }
        }
        break;
      case isis::kTLVExtIPReachability:
        if (auto l = isis::DecodeExtIPReachabilityTLV(t.Value)) add_prefixes(*l);
        break;
      case isis::kTLVMTIPReachability:
        if (auto l = isis::DecodeMTIPReachabilityTLV(t.Value)) add_prefixes(*l);
        break;
      case isis::kTLVIPv6Reachability:
        if (auto l = isis::DecodeIPv6ReachabilityTLV(t.Value)) add_prefixes(*l);
        break;
      case isis::kTLVMTIPv6Reachability:
        if (auto l = isis::DecodeMTIPv6ReachabilityTLV(t.Value)) add_prefixes(*l);
        break;
      case isis::kTLVRouterCapability:
        if (auto cap = isis::DecodeRouterCapabilityTLV(t.Value)) {
          // Leaves the switch, so a capability TLV without any of these three parts does not
          // create an empty record for the node.
          if (!cap->SRCapability && !cap->SRLocalBlock && !cap->NodeMSD) break;
          if (!n.sr_capability) n.sr_capability = SRCapabilityInfo{n.sysid_text, {}, {}, std::nullopt};
          auto& info = *n.sr_capability;
          // A node can send several capability TLVs. Each part is taken from the first one that
          // has it, so the ranges may come from one TLV and the MSD from another.
          if (cap->SRCapability && info.SRGBRanges.empty()) {
            for (const auto& r : cap->SRCapability->SRGB) info.SRGBRanges.push_back({r.SID, r.Range});
          }
          if (cap->SRLocalBlock && info.SRLBRanges.empty()) {
            for (const auto& r : cap->SRLocalBlock->Ranges) info.SRLBRanges.push_back({r.SID, r.Range});
          }
          if (!info.NodeMSD) info.NodeMSD = cap->NodeMSD;
        }
        break;
      default: break;
    }
  }

  // A neighbour reached only in another topology still is a neighbour.
  std::unordered_set<uint64_t> standard;
  // Collected only after all TLVs are read, because a multi-topology TLV may come before the
  // standard one that names the same neighbour.
  for (const auto& e : n.entries) standard.insert(Key(e.neighbor));
  for (auto& e : mt_entries) {
    if (!standard.contains(Key(e.neighbor))) n.entries.push_back(std::move(e));
  }

  // Has to wait for the complete prefix list, since a cheaper duplicate can still change the kind
  // of an entry.
  for (const auto& p : n.prefixes) {
    if (p.kind == PrefixKind::kExternal) n.external = true;
    if (p.kind == PrefixKind::kStub && !IsHostPrefix(p.prefix)) n.stub_texts.insert(p.text);
  }
}

// Link identifiers of two entries of one point-to-point link agree (a remote
// identifier of 0 is unknown and agrees with anything).
bool Compatible(const ISEntry& x, const ISEntry& y) {
  // Both sides need a local identifier. With x = {local 5, remote 7} and y = {local 7, remote 0}
  // they agree: 7 equals y's local one, and y's 0 is not checked. If y's remote were 6, it would
  // differ from x's 5 and they would not.
  return x.local_id && y.local_id && (x.remote_id == 0 || x.remote_id == *y.local_id) &&
         (y.remote_id == 0 || y.remote_id == *x.local_id);
}

// The remote link identifier of an entry that carries identifiers.
std::optional<uint32_t> RemoteOf(const ISEntry& e) {
  // Keeps "carries no identifiers" (nullopt) apart from "identifier not known" (0), as AddLink
  // builds a segment key only when at least one side has a value.
  if (!e.local_id) return std::nullopt;
  return e.remote_id;
}

// Sorts records of many strings through an index, so that each record moves once.
template <typename T, typename Less>
void SortBy(std::vector<T>& list, Less less) {
  // All comparisons run on the untouched list before the first record is moved out. Records that
  // compare equal come out in no particular order, so the comparators need enough fields to tell
  // records apart.
  std::vector<uint32_t> order(list.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(list[a], list[b]); });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (uint32_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

// A link while it is built, with the system IDs of its ends.
struct WorkLink {
  Link link;
  // Kept beside the link because Finish decides by system, not by router ID, whether both ends
  // have a node.
  uint64_t sys_a = 0, sys_b = 0;
};

// Good for one extraction: Run moves the result out, and the maps filled on the way are not
// cleared.
class Extractor {
 public:
  Extractor(std::string_view area, int level) : level_(level) { topo_.AreaID = std::string(area); }

  // The order matters. AssignRouterIDs needs the parsed TE router IDs, AddLink needs the router
  // IDs, BuildDevices needs the link counts of both link phases, and BuildInterfaces needs the
  // partners and pseudonode claims. BuildSideTables moves the SR capabilities out of the nodes.
  Topology Run(const isis::LSDB& db) {
    CollectNodes(db);
    for (auto& n : nodes_) ParseNode(n);
    AssignRouterIDs();
    BuildPointToPoint();
    BuildTransit();
    BuildDevices();
    BuildPrefixes();
    BuildInterfaces();
    BuildSideTables();
    Finish();
    return std::move(topo_);
  }

 private:
  struct RID {
    std::string text;
    uint32_t num = 0;
  };

  void CollectNodes(const isis::LSDB& db) {
    std::vector<isis::LSPEntry> all = db.GetAll();
    // Pointers into `all`, which therefore must not change size while they are in use. They spare
    // moving whole LSPs during the sort.
    std::vector<isis::LSP*> live;
    live.reserve(all.size());
    for (auto& e : all) {
      if (e.LSP.Level == level_ && e.LSP.RemainingLifetime > 0) live.push_back(&e.LSP);
    }
    std::sort(live.begin(), live.end(), [](const isis::LSP* a, const isis::LSP* b) { return a->LSPID < b->LSPID; });
    // Each round takes the run [i, j) of LSPs with the same system and pseudonode. The sort has
    // made them adjacent with the lowest fragment first, so looking at the first one is enough to
    // know whether fragment 0 is there.
    for (size_t i = 0; i < live.size();) {
      const isis::LSPID& first = live[i]->LSPID;
      size_t j = i;
      while (j < live.size() && live[j]->LSPID.SystemID == first.SystemID &&
             live[j]->LSPID.PseudonodeID == first.PseudonodeID) {
        ++j;
      }
      // Without fragment 0 the other fragments of a system are not used.
      if (first.Fragment == 0) {
        std::vector<isis::TLV> tlvs = std::move(live[i]->TLVs);
        for (size_t k = i + 1; k < j; ++k) {
          std::move(live[k]->TLVs.begin(), live[k]->TLVs.end(), std::back_inserter(tlvs));
        }
        if (first.PseudonodeID == 0) {
          Node n;
          n.sysid = first.SystemID;
          n.sysid_text = first.SystemID.String();
          // The type and the overload bit are read from fragment 0 alone; the other fragments
          // contribute only TLVs.
          n.is_type = live[i]->ISType;
          n.overload = live[i]->OLBit;
          n.tlvs = std::move(tlvs);
          // An index and not a pointer, because nodes_ is still growing here and may reallocate.
          node_at_[Key(n.sysid)] = nodes_.size();
          nodes_.push_back(std::move(n));
        } else {
          pseudonodes_.push_back(MakePseudonode({first.SystemID, first.PseudonodeID}, tlvs));
        }
      }
      i = j;
    }
  }

  // The standard TLVs are read in a first pass so that their systems come first in the attached
  // list; other topologies only add systems not seen yet. Neighbours that are themselves
  // pseudonodes are ignored.
  static Pseudonode MakePseudonode(isis::NodeID id, const std::vector<isis::TLV>& tlvs) {
    Pseudonode p;
    p.id = id;
    std::unordered_set<uint64_t> seen;
    auto add = [&](const isis::NodeID& n) {
      if (n.PseudonodeID == 0 && seen.insert(Key(n.SystemID)).second) p.attached.push_back(n.SystemID);
    };
    for (const auto& t : tlvs) {
      if (t.Type == isis::kTLVExtISReachability) {
        for (const auto& e : isis::DecodeExtISReachabilityTLV(t.Value)) add(e.NeighborID);
      }
    }
    for (const auto& t : tlvs) {
      if (t.Type != isis::kTLVMTISNeighbors) continue;
      for (const auto& e : isis::DecodeMTISNeighborsTLV(t.Value)) {
        if (e.MTID != 0) add(e.NeighborID);
      }
    }
    return p;
  }

  // Must run before the first call of RouterIDOf, which caches what it finds. A node without a
  // usable TE router ID gets one derived from its system ID.
  void AssignRouterIDs() {
    for (auto& n : nodes_) {
      n.router_id = n.te_router_id.empty() ? SyntheticRouterIDFromSystemID(n.sysid.Bytes) : n.te_router_id;
      n.router_num = ParseDotted(n.router_id).value_or(0);
    }
  }

  Node* NodeOf(uint64_t sys) {
    auto it = node_at_.find(sys);
    return it == node_at_.end() ? nullptr : &nodes_[it->second];
  }

  // The router ID of a system: its node's, or a synthetic one when it has no LSP.
  const RID& RouterIDOf(const isis::SystemID& id) {
    // Cached per system, so the synthetic text for a system without an LSP is made and parsed only
    // once.
    auto [it, inserted] = rids_.try_emplace(Key(id));
    if (inserted) {
      if (const Node* n = NodeOf(Key(id))) {
        it->second = RID{n->router_id, n->router_num};
      } else {
        it->second.text = SyntheticRouterIDFromSystemID(id.Bytes);
        it->second.num = ParseDotted(it->second.text).value_or(0);
      }
    }
    return it->second;
  }

  // Takes the ends in any order and stores them with the lower router ID as A, turning costs and
  // identifiers along. Also counts the link, and whether it is down, for both systems.
  void AddLink(const isis::SystemID& x, const isis::SystemID& y, uint32_t cost_x, uint32_t cost_y,
               std::optional<uint32_t> id_x, std::optional<uint32_t> id_y, std::string_view type, bool up,
               std::string segment_key) {
    const RID rx = RouterIDOf(x), ry = RouterIDOf(y);
    // Two systems with the same router ID cannot be told apart in a link, so none is recorded and
    // nothing is counted.
    if (rx.text == ry.text) return;
    const bool x_first = rx.num != ry.num ? rx.num < ry.num : rx.text < ry.text;
    WorkLink w;
    w.link.RouterA = x_first ? rx.text : ry.text;
    w.link.RouterB = x_first ? ry.text : rx.text;
    w.link.CostAtoB = x_first ? cost_x : cost_y;
    w.link.CostBtoA = x_first ? cost_y : cost_x;
    w.link.Type = std::string(type);
    w.link.State = std::string(up ? kLinkUp : kLinkDown);
    // Tells parallel links between the same routers apart. Identifiers 5 on side A and 7 on side B
    // give "ifid:5-7", and an absent one is written as 0. Transit links arrive with a key of their
    // own.
    if (segment_key.empty() && (id_x || id_y)) {
      segment_key = fmt::format("ifid:{}-{}", x_first ? id_x.value_or(0) : id_y.value_or(0),
                                x_first ? id_y.value_or(0) : id_x.value_or(0));
    }
    w.link.SegmentKey = std::move(segment_key);
    w.sys_a = Key(x_first ? x : y);
    w.sys_b = Key(x_first ? y : x);
    for (uint64_t s : {w.sys_a, w.sys_b}) {
      auto& st = stats_[s];
      ++st.first;
      if (!up) ++st.second;
    }
    links_.push_back(std::move(w));
  }

  // Gathers the entries both systems of a pair have for each other, then matches them one to one.
  // A matched pair becomes an up link; an entry without a counterpart becomes a down link with
  // cost 0 in the missing direction.
  void BuildPointToPoint() {
    struct Sides {
      isis::SystemID lo, hi;
      std::vector<ISEntry*> from_lo, from_hi;
    };
    std::map<std::pair<uint64_t, uint64_t>, Sides> pairs;
    for (auto& n : nodes_) {
      for (auto& e : n.entries) {
        if (e.neighbor.PseudonodeID != 0 || e.neighbor.SystemID == n.sysid) continue;
        // Sorting by system ID gives both directions the same map key, whichever node is visited
        // first. This order is independent of the A and B ends that AddLink chooses by router ID.
        const bool self_lo = n.sysid < e.neighbor.SystemID;
        const isis::SystemID& lo = self_lo ? n.sysid : e.neighbor.SystemID;
        const isis::SystemID& hi = self_lo ? e.neighbor.SystemID : n.sysid;
        auto& s = pairs[{Key(lo), Key(hi)}];
        s.lo = lo;
        s.hi = hi;
        (self_lo ? s.from_lo : s.from_hi).push_back(&e);
      }
    }
    for (auto& [key, s] : pairs) {
      // Marks entries of the high side already taken, so that none is matched twice when there are
      // parallel links.
      std::vector<bool> used_hi(s.from_hi.size(), false);
      std::vector<std::pair<ISEntry*, ISEntry*>> matched;
      std::vector<ISEntry*> rest_lo;
      // First by link identifiers, then in order where a side carries none.
      for (ISEntry* x : s.from_lo) {
        bool paired = false;
        for (size_t k = 0; k < s.from_hi.size() && x->local_id; ++k) {
          if (!used_hi[k] && Compatible(*x, *s.from_hi[k])) {
            used_hi[k] = true;
            matched.emplace_back(x, s.from_hi[k]);
            paired = true;
            break;
          }
        }
        if (!paired) rest_lo.push_back(x);
      }
      std::vector<ISEntry*> left_lo;
      // This second pass must follow the first one completely; otherwise an entry without
      // identifiers could take a counterpart that another entry matches exactly.
      for (ISEntry* x : rest_lo) {
        bool paired = false;
        for (size_t k = 0; k < s.from_hi.size(); ++k) {
          // Two entries that both carry identifiers were already compared and did not agree, so
          // they are not paired here and end up as two separate down links.
          if (!used_hi[k] && !(x->local_id && s.from_hi[k]->local_id)) {
            used_hi[k] = true;
            matched.emplace_back(x, s.from_hi[k]);
            paired = true;
            break;
          }
        }
        if (!paired) left_lo.push_back(x);
      }
      for (auto [x, y] : matched) {
        x->partner = y;
        y->partner = x;
        // Both local identifiers known: the key from them; one side only: from its own
        // local and remote identifiers.
        std::optional<uint32_t> id_x = x->local_id, id_y = y->local_id;
        // What y calls its remote identifier is x's local one. If x carries none and y has {local
        // 7, remote 5}, the pair becomes 5 and 7. A remote of 0 is unknown and leaves the side
        // empty.
        if (!id_x && id_y && y->remote_id) id_x = y->remote_id;
        if (!id_y && id_x && x->remote_id) id_y = x->remote_id;
        AddLink(s.lo, s.hi, x->metric, y->metric, id_x, id_y, kLinkPointToPoint, true, "");
      }
      for (ISEntry* x : left_lo) {
        AddLink(s.lo, s.hi, x->metric, 0, x->local_id, RemoteOf(*x), kLinkPointToPoint, false, "");
      }
      // The same for the high side: the cost from the low side is the missing one, and y's
      // identifiers swap places because y is the second end.
      for (size_t k = 0; k < s.from_hi.size(); ++k) {
        if (used_hi[k]) continue;
        const ISEntry* y = s.from_hi[k];
        AddLink(s.lo, s.hi, 0, y->metric, RemoteOf(*y), y->local_id, kLinkPointToPoint, false, "");
      }
    }
  }

  void BuildTransit() {
    // Who lists which pseudonode, with the metric of its first entry toward it.
    for (auto& n : nodes_) {
      for (const auto& e : n.entries) {
        if (e.neighbor.PseudonodeID == 0) continue;
        auto& claims = claims_[Key(e.neighbor)];
        // try_emplace keeps the first metric when a node lists the pseudonode more than once, and
        // its result keeps the node from entering the order twice.
        if (claims.metric.try_emplace(Key(n.sysid), e.metric).second) claims.order.push_back(n.sysid);
      }
    }
    // Sorted before any address is taken, as pseudonode_at_ points into this vector.
    std::sort(pseudonodes_.begin(), pseudonodes_.end(), [](const Pseudonode& a, const Pseudonode& b) { return a.id < b.id; });
    for (const auto& p : pseudonodes_) {
      pseudonode_at_[Key(p.id)] = &p;
      // A LAN becomes a link for each pair of routers, n * (n - 1) / 2 of them: 4 routers give 6
      // links. Above the limit these links are left out, but the pseudonode is already registered,
      // so interfaces can still find their peers through it.
      if (p.attached.size() > static_cast<size_t>(kMaxFullMeshRouters)) continue;
      const std::string key = p.id.String();
      const Claims* claims = nullptr;
      if (auto it = claims_.find(Key(p.id)); it != claims_.end()) claims = &it->second;
      auto metric_of = [&](const isis::SystemID& s) -> std::optional<uint32_t> {
        if (!claims) return std::nullopt;
        auto it = claims->metric.find(Key(s));
        if (it == claims->metric.end()) return std::nullopt;
        return it->second;
      };
      for (size_t i = 0; i < p.attached.size(); ++i) {
        // The pseudonode listing a router is not enough: a link is up only if both routers list
        // the pseudonode too. If one of them has metric 10 and the other no entry, the costs are
        // 10 and 0 and the link is down.
        const auto mi = metric_of(p.attached[i]);
        for (size_t j = i + 1; j < p.attached.size(); ++j) {
          const auto mj = metric_of(p.attached[j]);
          AddLink(p.attached[i], p.attached[j], mi.value_or(0), mj.value_or(0), std::nullopt, std::nullopt, kLinkTransit,
                  mi && mj, key);
        }
      }
    }
  }

  void BuildDevices() {
    // How many nodes advertise each host prefix: a loopback must be the node's own.
    for (const auto& m : nodes_) {
      std::unordered_set<std::string_view> mine;
      for (const auto& p : m.prefixes) {
        if (p.kind == PrefixKind::kStub && IsHostPrefix(p.prefix) && mine.insert(p.text).second) ++host_counts_[p.text];
      }
    }
    topo_.Devices.reserve(nodes_.size());
    for (const auto& n : nodes_) {
      Device d;
      d.RouterID = n.router_id;
      d.SystemID = n.sysid_text;
      d.Hostname = n.hostname;
      // At level 2 the flag does not depend on the advertised type. At level 1 a type other than 1
      // or 3 leaves the flags empty.
      if (level_ == 2) {
        d.Flags = "L2";
      } else if (n.is_type == 1) {
        d.Flags = "L1";
      } else if (n.is_type == 3) {
        d.Flags = "L1L2";
      }
      d.IsISISL1L2 = level_ == 1 && n.is_type == 3;
      d.IsABR = d.IsISISL1L2;
      d.IsASBR = n.external;
      d.NoTransit = n.overload;
      // Counts neighbour entries, not links: a LAN with five routers adds 1 here, but up to four
      // links to the counts in stats_.
      d.Links = static_cast<int>(n.entries.size());
      if (auto it = stats_.find(Key(n.sysid)); it != stats_.end()) {
        // Isolated means at least one link and all of them down: {3, 3} qualifies, {3, 2} does
        // not. A system without any counted link is not marked.
        d.Isolated = it->second.first >= 1 && it->second.second == it->second.first;
      }
      ChooseManagement(n, d);
      topo_.Devices.push_back(std::move(d));
    }
  }

  // Tries, in order, an IPv4 loopback, an IPv6 loopback, the first interface address with IPv4
  // ahead of IPv6, and the TE router ID. If none exists both fields stay as they were.
  void ChooseManagement(const Node& n, Device& d) const {
    for (bool v6 : {false, true}) {
      const PrefixEntry* best = nullptr;
      std::string best_addr;
      for (const auto& p : n.prefixes) {
        if (p.kind != PrefixKind::kStub || (p.prefix.Address.Family == 6) != v6 || !IsHostPrefix(p.prefix)) continue;
        // A host prefix that several nodes advertise, such as an anycast address, would not lead
        // to this node in particular.
        if (auto it = host_counts_.find(p.text); it == host_counts_.end() || it->second != 1) continue;
        std::string addr = AddressText(p.prefix.Address);
        if (!best || addr < best_addr) best = &p, best_addr = std::move(addr);
      }
      if (best) {
        d.ManagementIP = std::move(best_addr);
        d.ManagementIPSource = std::string(kManagementLoopback);
        return;
      }
    }
    if (!n.v4_addresses.empty() || !n.v6_addresses.empty()) {
      d.ManagementIP = AddressText((n.v4_addresses.empty() ? n.v6_addresses : n.v4_addresses).front());
      d.ManagementIPSource = std::string(kManagementInterface);
      return;
    }
    // Uses te_router_id and not router_id, since the latter may be synthetic and not an address of
    // the node.
    if (!n.te_router_id.empty()) {
      d.ManagementIP = n.te_router_id;
      d.ManagementIPSource = std::string(kManagementRouterID);
    }
  }

  void BuildPrefixes() {
    for (const auto& n : nodes_) {
      for (const auto& p : n.prefixes) {
        switch (p.kind) {
          case PrefixKind::kStub: topo_.StubNetworks.push_back(StubNetwork{p.text, n.router_id, p.metric}); break;
          case PrefixKind::kInterArea:
            topo_.InterAreaRoutes.push_back(InterAreaRoute{p.text, n.router_id, p.metric});
            break;
          case PrefixKind::kExternal:
            topo_.ExternalRoutes.push_back(ExternalRoute{p.text, n.router_id, 1, p.metric, "", p.tag, false});
            break;
        }
      }
    }
  }

  // The longest non-host stub prefix of `n` that one of `peers` advertises too, of the
  // address's family and holding it when the address is known.
  const PrefixEntry* SharedSegment(const Node& n, const std::vector<const Node*>& peers,
                                   const std::optional<IPAddr>& addr) {
    // One slot for each family, as prefix lengths compare only within a family: an IPv6 /64 is not
    // more specific than an IPv4 /30. If both are found, IPv4 is returned.
    const PrefixEntry* best[2] = {nullptr, nullptr};
    for (const auto& p : n.prefixes) {
      if (!n.stub_texts.contains(p.text)) continue;
      if (addr && !PrefixContains(p.prefix, *addr)) continue;
      bool shared = false;
      // One peer is enough, so a LAN segment is found even if some attached routers do not
      // advertise it.
      for (const Node* peer : peers) shared = shared || peer->stub_texts.contains(p.text);
      if (!shared) continue;
      auto& slot = best[p.prefix.Address.Family == 6 ? 1 : 0];
      // Strictly longer, so the first advertised prefix stays when two have the same length.
      if (!slot || p.prefix.Bits > slot->prefix.Bits) slot = &p;
    }
    return best[0] ? best[0] : best[1];
  }

  void BuildInterfaces() {
    for (const auto& n : nodes_) {
      for (const auto& e : n.entries) {
        const bool transit = e.neighbor.PseudonodeID != 0;
        Interface f;
        f.RouterID = n.router_id;
        // For a LAN this is the system whose ID the pseudonode carries, which can be the node
        // itself.
        f.PeerID = RouterIDOf(e.neighbor.SystemID).text;
        f.PeerSystemID = e.neighbor.SystemID.String();
        f.Cost = e.metric;
        f.LinkType = std::string(transit ? kLinkTransit : kLinkPointToPoint);
        f.IfIndex = e.local_id ? static_cast<int>(*e.local_id) : 0;

        // The node's own statement comes first, then what the matched entry on the other side
        // calls its neighbour, which is this same end of the link. IPv4 is exhausted before IPv6
        // is tried.
        std::optional<IPAddr> addr = e.v4_local;
        if (!addr && e.partner) addr = e.partner->v4_neighbor;
        if (!addr) addr = e.v6_local;
        if (!addr && e.partner) addr = e.partner->v6_neighbor;

        // Candidates for sharing the segment. On a LAN they are both the routers the pseudonode
        // lists and those that list the pseudonode, so a one-sided adjacency or an absent
        // pseudonode LSP still yields peers.
        std::vector<const Node*> peers;
        if (!transit) {
          if (const Node* peer = NodeOf(Key(e.neighbor.SystemID)); peer && peer != &n) peers.push_back(peer);
        } else {
          auto add_peer = [&](const isis::SystemID& s) {
            const Node* peer = NodeOf(Key(s));
            if (peer && peer != &n && std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
          };
          if (auto it = pseudonode_at_.find(Key(e.neighbor)); it != pseudonode_at_.end()) {
            for (const auto& s : it->second->attached) add_peer(s);
          }
          if (auto it = claims_.find(Key(e.neighbor)); it != claims_.end()) {
            for (const auto& s : it->second.order) add_peer(s);
          }
        }
        if (const PrefixEntry* seg = SharedSegment(n, peers, addr)) {
          f.SegmentNetwork = seg->text;
          f.Mask = MaskText(seg->prefix);
          if (!addr) {
            for (const auto& a : seg->prefix.Address.Family == 6 ? n.v6_addresses : n.v4_addresses) {
              if (PrefixContains(seg->prefix, a)) {
                addr = a;
                break;
              }
            }
          }
        }
        if (addr) f.IPAddress = AddressText(*addr);
        topo_.Interfaces.push_back(std::move(f));
      }
    }
  }

  void BuildSideTables() {
    for (auto& n : nodes_) {
      if (!n.areas.empty()) topo_.AreaAddresses[n.sysid_text] = n.areas;
      if (!n.nlpids.empty()) topo_.ProtocolsSupported[n.sysid_text] = n.nlpids;
      topo_.SRPrefixSIDs.insert(topo_.SRPrefixSIDs.end(), n.prefix_sids.begin(), n.prefix_sids.end());
      for (const auto& e : n.entries) {
        for (const auto& a : e.adj_sids) {
          // On a LAN an adjacency SID can name its neighbour itself; otherwise the neighbour of
          // the entry is meant.
          const std::string neighbor = a.NeighborSystemID ? a.NeighborSystemID->String() : e.neighbor.SystemID.String();
          topo_.SRAdjSIDs.push_back(SRAdjSID{n.sysid_text, neighbor, a.SID, a.Flags, a.Weight});
        }
      }
      // Moved out, so the node's capability must not be read after this. The SRv6 table, unlike
      // the two tables above, gets a value for every node.
      if (n.sr_capability) topo_.SRCapabilities.push_back(std::move(*n.sr_capability));
      topo_.SRv6[n.sysid_text] = extractSRv6(n.tlvs);
    }
    // Nodes come in system-ID order, whose text sorts the same way, so the SR lists
    // are already sorted by system ID.
  }

  void Finish() {
    // Links toward a system without a device are dropped (after being counted).
    std::vector<Link> links;
    links.reserve(links_.size());
    for (auto& w : links_) {
      // The counts in stats_ already include these links, so a node whose only neighbour has no
      // LSP still shows up as isolated although its link is not listed.
      if (node_at_.contains(w.sys_a) && node_at_.contains(w.sys_b)) links.push_back(std::move(w.link));
    }
    topo_.Links = std::move(links);

    SortBy(topo_.Devices, [](const Device& a, const Device& b) {
      return std::tie(a.RouterID, a.SystemID) < std::tie(b.RouterID, b.SystemID);
    });
    // Type, key, costs and state take part so that parallel links between the same routers have a
    // stable order too.
    SortBy(topo_.Links, [](const Link& a, const Link& b) {
      return std::tie(a.RouterA, a.RouterB, a.Type, a.SegmentKey, a.CostAtoB, a.CostBtoA, a.State) <
             std::tie(b.RouterA, b.RouterB, b.Type, b.SegmentKey, b.CostAtoB, b.CostBtoA, b.State);
    });
    SortBy(topo_.StubNetworks, [](const StubNetwork& a, const StubNetwork& b) {
      return std::tie(a.Network, a.Router, a.Cost) < std::tie(b.Network, b.Router, b.Cost);
    });
    SortBy(topo_.InterAreaRoutes, [](const InterAreaRoute& a, const InterAreaRoute& b) {
      return std::tie(a.Network, a.AdvRouter, a.Metric) < std::tie(b.Network, b.AdvRouter, b.Metric);
    });
    SortBy(topo_.ExternalRoutes, [](const ExternalRoute& a, const ExternalRoute& b) {
      return std::tie(a.Network, a.AdvRouter, a.Metric) < std::tie(b.Network, b.AdvRouter, b.Metric);
    });
    SortBy(topo_.Interfaces, [](const Interface& a, const Interface& b) {
      return std::tie(a.RouterID, a.IPAddress, a.PeerID, a.IfIndex, a.LinkType, a.Cost) <
             std::tie(b.RouterID, b.IPAddress, b.PeerID, b.IfIndex, b.LinkType, b.Cost);
    });
  }

  // Who lists one pseudonode. The order repeats the keys of the map as a list, because iterating
  // the unordered map would make the order of peers arbitrary.
  struct Claims {
    std::unordered_map<uint64_t, uint32_t> metric;  // system → metric of its first entry
    std::vector<isis::SystemID> order;
  };

  int level_;
  Topology topo_;
  std::vector<Node> nodes_;  // in system-ID order
  std::unordered_map<uint64_t, size_t> node_at_;
  std::vector<Pseudonode> pseudonodes_;
  std::unordered_map<uint64_t, const Pseudonode*> pseudonode_at_;
  std::unordered_map<uint64_t, Claims> claims_;
  std::unordered_map<uint64_t, RID> rids_;
  std::vector<WorkLink> links_;
  std::unordered_map<uint64_t, std::pair<int, int>> stats_;  // system → {links, down links}
  std::unordered_map<std::string, int> host_counts_;
};

}  // namespace

// Uses a fresh Extractor for each call, so nothing carries over between levels or areas.
Topology ExtractTopologyISIS(const isis::LSDB& db, std::string_view area, int level) {
  return Extractor(area, level).Run(db);
}

}  // namespace lantix::topology
