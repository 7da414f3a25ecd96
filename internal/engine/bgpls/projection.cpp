// The BGP-LS projection. BGP-LS reports a link-state database as node, link and prefix
// objects: every link once per direction, a broadcast segment as links between routers
// and a pseudonode. The projection rebuilds what a collector of each area would have
// published: one device per router and area, one link per router pair and segment with
// a cost in each direction, the full mesh of transit links of a broadcast segment, and
// the area's prefixes as stubs and routes.
#include "internal/engine/bgpls/projection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>

#include "internal/base/base64.h"
#include "internal/base/fnv.h"
#include "internal/base/ipaddr.h"
#include "internal/topology/topology.h"

namespace lantix::engine {

namespace {

using Obs = store::BGPLSObservation;
using OJson = nlohmann::ordered_json;

// Builds the snapshots in fixed passes over one Scopes map, keyed by protocol and identifier. Node
// rows create the scopes and identities, so link and prefix rows find their routers only after
// that pass. Address candidates are gathered before the devices that use them, and devices exist
// before SIDs and prefixes attach to them. SRv6 rows are applied last and joined per device just
// before its snapshot is assembled. Many unusable rows raise the skipped counter instead of
// failing the run. The finished lists are sorted before hashing, because the hash depends on their
// order.
constexpr size_t kMaxPseudonodeMembers = 512;

// Protocols 1 and 2 are IS-IS level 1 and level 2, and 3 and 6 below are OSPFv2 and OSPFv3.
bool isISIS(uint8_t p) { return p == 1 || p == 2; }
bool isOSPF(uint8_t p) { return p == 3 || p == 6; }

struct ProtocolTexts {
  std::string_view protocol, af;
};

// Both IS-IS levels get the same texts, so only the scope key and the area label keep them apart.
// nullopt makes the caller count the node as skipped.
std::optional<ProtocolTexts> protocolFor(uint8_t p) {
  switch (p) {
    case 1:
    case 2: return ProtocolTexts{"isis", "multi"};
    case 3: return ProtocolTexts{"ospfv2", "ipv4"};
    case 6: return ProtocolTexts{"ospfv3", "ipv6"};
    default: return std::nullopt;
  }
}

// An absent topology ID counts as the default topology 0. Most passes leave other topologies out,
// but the SRv6 pass accepts them and carries the ID along.
bool multiTopology(const Obs& o) { return o.MTID && *o.MTID != 0; }
bool localPseudonode(const Obs& o) { return o.LocalRouterKind == "pseudonode"; }

// Reads four bytes without a length check, so callers test the size first. The casts make the
// bytes print as numbers; a plain char would print as a character. A longer view is cut to its
// first four bytes.
std::string dottedQuad(std::string_view four) {
  return fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(four[0]), static_cast<uint8_t>(four[1]),
                     static_cast<uint8_t>(four[2]), static_cast<uint8_t>(four[3]));
}

using ScopeKey = std::pair<uint8_t, int64_t>;

// What the rows of one IGP node add up to. routerID is the name used in devices and links. teRID
// is set only when an IS-IS router reported an IPv4 router ID, which tells a reported ID from a
// synthetic one. areas is filled for OSPF alone; IS-IS takes its area from the scope's label.
struct DeviceIdentity {
  std::string routerID, systemID, hostname, teRID;
  bool isABR = false, isASBR = false, noTransit = false;
  std::set<std::string> areas;
  std::string areaAddr;
  std::optional<store::BGPLSSRCapability> srCap;
};

// devices is keyed by router ID and interfaces by router and address, so both come out in text
// order. The vectors collect rows as they arrive and are sorted at assembly.
struct AreaContent {
  std::map<std::string, bus::SnapshotDevice> devices;
  std::vector<bus::SnapshotLink> links;
  std::vector<bus::SnapshotStub> stubs;
  std::vector<bus::SnapshotInterAreaRoute> interArea;
  std::vector<bus::SnapshotExternalRoute> externals;
  std::map<std::string, bus::SnapshotInterface> interfaces;
};

struct LoopCand {
  std::string addr;
  int64_t metric = 0;
};

// loops and ifaces are keyed by the raw IGP router ID bytes, hostAdv and ifOwner by address text.
// An empty owner in ifOwner marks an address that more than one router claimed.
struct MgmtCands {
  std::map<std::string, std::vector<LoopCand>> loops;
  std::map<std::string, std::set<std::string>> ifaces;
  std::map<std::string, std::set<std::string>> hostAdv;
  std::map<std::string, std::string> ifOwner;

  std::vector<std::string> loopbacksFor(uint8_t protocol, const std::string& key) const {
    std::vector<std::string> out;
    auto it = loops.find(key);
    if (it == loops.end() || it->second.empty()) return out;
    int64_t best = it->second.front().metric;
    for (const auto& c : it->second) best = std::min(best, c.metric);
    for (const auto& c : it->second) {
      if (isISIS(protocol) && c.metric != best) continue;
      out.push_back(c.addr);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

struct Projection {
  ScopeKey scope;
  std::string protocol, af;
  std::map<std::string, AreaContent> areas;
  // When set, every object of the scope goes into this one area. When empty, each OSPF row names
  // its own area.
  std::string isisAreaLabel;
};

struct ScopeState {
  Projection proj;
  // Keyed by the raw LocalIGPRouterID bytes, not by the printable router ID, because links and
  // prefixes refer to nodes by those bytes.
  std::map<std::string, DeviceIdentity> byRID;
  MgmtCands mgmt;
};

using Scopes = std::map<ScopeKey, ScopeState>;

ScopeKey scopeOf(const Obs& o) { return {o.ProtocolID, o.Identifier}; }

// Returns nullopt when the router ID has the wrong length for its protocol, 6 bytes for IS-IS and
// 4 for OSPF, or when the protocol is neither. The caller counts such a row as skipped.
std::optional<DeviceIdentity> identityFor(const Obs& o) {
  DeviceIdentity id;
  id.hostname = o.NodeName;
  id.srCap = o.SRCapability;
  const std::string& rid = o.LocalIGPRouterID;
  if (isISIS(o.ProtocolID)) {
    if (rid.size() != 6) return std::nullopt;
    id.systemID = bgplsSystemIDString(rid);
    if (!o.IPv4RouterID.empty()) {
      id.routerID = o.IPv4RouterID;
      id.teRID = o.IPv4RouterID;
    } else {
      // Without a reported IPv4 router ID one is derived from the system ID. teRID stays empty, so
      // selectManagementIP tries loopbacks and interfaces before it falls back to the derived ID.
      id.routerID = topology::SyntheticRouterIDFromSystemID(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rid.data()), rid.size()));
    }
    id.areaAddr = bgplsISISAreaString(o.ISISArea);
  } else if (isOSPF(o.ProtocolID)) {
    if (rid.size() != 4) return std::nullopt;
    id.routerID = dottedQuad(rid);
    if (o.NodeFlags) {
      // The BGP-LS node flags are B (0x10) for an area border router, E (0x20) for an external one
      // and R (0x08) for the OSPFv3 router bit. Flags of 0x30 on OSPFv3 thus give ABR, ASBR and no
      // transit. Absent flags leave all three false, so a missing value is not read as a cleared R
      // bit.
      id.isABR = (*o.NodeFlags & 0x10) != 0;
      id.isASBR = (*o.NodeFlags & 0x20) != 0;
      if (o.ProtocolID == 6) id.noTransit = (*o.NodeFlags & 0x08) == 0;
    }
  } else {
    return std::nullopt;
  }
  return id;
}

void mergeIdentity(const DeviceIdentity& stored, DeviceIdentity& later) {
  later.isABR = later.isABR || stored.isABR;
  later.isASBR = later.isASBR || stored.isASBR;
  later.noTransit = later.noTransit || stored.noTransit;
  later.areas.insert(stored.areas.begin(), stored.areas.end());
  if (later.hostname.empty()) later.hostname = stored.hostname;
  if (later.areaAddr.empty()) later.areaAddr = stored.areaAddr;
  if (later.teRID.empty()) later.teRID = stored.teRID;
  if (!later.srCap) later.srCap = stored.srCap;
}

// ---- management address ----

std::pair<std::string, std::string> selectManagementIP(uint8_t protocol, const std::string& key, const MgmtCands& m,
                                                       const DeviceIdentity& id) {
  // Both lists are in text order, which makes front() a repeatable choice. The second value
  // returned names the kind of source the address came from.
  const auto L = m.loopbacksFor(protocol, key);
  std::vector<std::string> I;
  if (auto it = m.ifaces.find(key); it != m.ifaces.end()) I.assign(it->second.begin(), it->second.end());
  // An address that two routers advertise as a host prefix, as with anycast, does not lead to one
  // particular router.
  auto advertisedOnce = [&](const std::string& addr) {
    auto it = m.hostAdv.find(addr);
    return it != m.hostAdv.end() && it->second.size() == 1;
  };
  if (isISIS(protocol)) {
    // A reported router ID is preferred when a loopback prefix confirms it. Otherwise any loopback
    // wins, and the unconfirmed ID is used only when there is none.
    if (!id.teRID.empty()) {
      if (std::find(L.begin(), L.end(), id.teRID) != L.end()) return {id.teRID, "loopback"};
      if (!L.empty()) return {L.front(), "loopback"};
      return {id.teRID, "router_id"};
    }
    if (!L.empty()) return {L.front(), "loopback"};
    if (!I.empty()) return {I.front(), "interface"};
    return {id.routerID, "router_id"};
  }
  if (protocol == 3) {
    std::optional<std::string> remembered;
    for (const auto& addr : L) {
      if (addr == id.routerID) return {addr, "loopback"};
      if (remembered || !advertisedOnce(addr)) continue;
      auto owner = m.ifOwner.find(addr);
      // Rejects an address that is another router's link interface. A contested address has an
      // empty owner, which does not match this router's key either.
      if (owner == m.ifOwner.end() || owner->second == key) remembered = addr;
    }
    if (remembered) return {*remembered, "stub"};
    if (!I.empty()) return {I.front(), "interface"};
    return {id.routerID, "router_id"};
  }
  // OSPFv3 has no interface step: without a loopback that one router alone advertises, the router
  // ID is the answer.
  if (protocol == 6) {
    for (const auto& addr : L) {
      if (advertisedOnce(addr)) return {addr, "loopback"};
    }
  }
  return {id.routerID, "router_id"};
}

// Must run after the node pass, since links of unknown scopes are passed over. They are not
// counted as skipped here; this pass only gathers candidates.
void collectInterfaceCandidates(Scopes& scopes, const std::vector<Obs>& links) {
  for (const auto& o : links) {
    auto it = scopes.find(scopeOf(o));
    if (it == scopes.end() || multiTopology(o) || localPseudonode(o) || o.IfaceAddr.empty()) continue;
    auto& m = it->second.mgmt;
    const std::string& key = o.LocalIGPRouterID;
    m.ifaces[key].insert(o.IfaceAddr);
    auto [owner, fresh] = m.ifOwner.emplace(o.IfaceAddr, key);
    // emplace keeps the first owner. A second, different router empties the entry, and it stays
    // contested from then on.
    if (!fresh && owner->second != key) owner->second.clear();
  }
}

void collectLoopbackCandidates(Scopes& scopes, const std::vector<Obs>& prefixes) {
  for (const auto& o : prefixes) {
    auto it = scopes.find(scopeOf(o));
    if (it == scopes.end()) continue;
    const uint8_t p = o.ProtocolID;
    if (multiTopology(o) && !(isISIS(p) && *o.MTID == 2)) continue;
    if (localPseudonode(o) || o.Prefix.empty()) continue;
    auto pfx = ParseIPPrefix(o.Prefix);
    if (!pfx) continue;
    const bool v4 = pfx->Address.Family == 4;
    // Only host prefixes, /32 or /128, can be a router's own address.
    if (pfx->Bits != (v4 ? 32 : 128)) continue;
    // A missing route type counts as 1, intra-area, as it does in the prefix pass.
    const int route_type = o.OSPFRouteType.value_or(1);
    bool used = false;
    if (isISIS(p)) {
      // A set up/down bit marks a prefix leaked down from level 2, so its address belongs to some
      // other router.
      used = v4 && !o.UpDown.value_or(false);
    } else if (p == 3) {
      used = v4 && route_type == 1;
    } else if (p == 6) {
      used = !v4 && IsGlobalUnicastIPv6(pfx->Address) && route_type == 1;
    }
    if (!used) continue;
    // Text rebuilt from the parsed bytes gives two spellings of one address the same key in
    // hostAdv.
    const std::string addr = FormatIPAddr(pfx->Address);
    auto& m = it->second.mgmt;
    // Repeats are allowed here, as loopbacksFor removes them. hostAdv holds a set, so one router
    // that advertises an address twice still counts once.
    m.loops[o.LocalIGPRouterID].push_back({addr, o.PrefixMetric.value_or(0)});
    m.hostAdv[addr].insert(o.LocalIGPRouterID);
  }
}

// ---- links ----

struct P2PRow {
  // Points into the link vector given to linkStep, which must stay unchanged while rows are in
  // use. localID and remoteID are printable router IDs, not raw keys.
  const Obs* o;
  std::string localID, remoteID, area;
};

// One link seen from one side, possibly put together from several rows. Empty text and 0 mean
// unknown. primary is the newest row and supplies the metric.
struct MergedP2P {
  std::string iface, nbr;
  int64_t llid = 0, lrid = 0;
  const Obs* primary = nullptr;
};

// A segment is reported from two sides: listed holds the routers the pseudonode names, attached
// the routers that report a link to it, with their costs. The maps are keyed by printable router
// ID.
struct PseudonodeState {
  std::string area, key;
  std::set<std::string> listed;
  std::map<std::string, int64_t> attached;
  std::map<std::string, std::string> ifaceOf;
  std::map<std::string, int64_t> llidOf;
};

// A missing metric becomes cost 0.
uint32_t metricOf(const std::optional<int64_t>& m) { return static_cast<uint32_t>(m.value_or(0)); }

// Joins the rows that describe the same link in one direction. Newest rows come first, so they set
// the values and older rows can only fill gaps. The hash decides between rows of equal age, which
// keeps the result independent of input order.
std::vector<MergedP2P> mergeDirection(std::vector<P2PRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const P2PRow& a, const P2PRow& b) {
    if (a.o->LastSeen != b.o->LastSeen) return a.o->LastSeen > b.o->LastSeen;
    return a.o->NLRIHash < b.o->NLRIHash;
  });
  std::vector<MergedP2P> out;
  for (const auto& r : rows) {
    const Obs& o = *r.o;
    const int64_t llid = o.LinkLocalID.value_or(0), lrid = o.LinkRemoteID.value_or(0);
    auto contradicts = [&](const MergedP2P& e) {
      return (!e.iface.empty() && !o.IfaceAddr.empty() && e.iface != o.IfaceAddr) ||
             (!e.nbr.empty() && !o.NeighborAddr.empty() && e.nbr != o.NeighborAddr) ||
             (e.llid != 0 && llid != 0 && e.llid != llid) || (e.lrid != 0 && lrid != 0 && e.lrid != lrid);
    };
    auto it = std::find_if(out.begin(), out.end(), [&](const MergedP2P& e) { return !contradicts(e); });
    if (it == out.end()) {
      out.push_back({o.IfaceAddr, o.NeighborAddr, llid, lrid, &o});
      continue;
    }
    if (it->iface.empty()) it->iface = o.IfaceAddr;
    if (it->nbr.empty()) it->nbr = o.NeighborAddr;
    if (it->llid == 0) it->llid = llid;
    if (it->lrid == 0) it->lrid = lrid;
  }
  return out;
}

// A later interface with the same router and address replaces the earlier one. The key is built
// first because the move empties the argument.
void putInterface(AreaContent& area, bus::SnapshotInterface iface) {
  std::string key = iface.RouterID + "|" + iface.IPAddress;
  area.interfaces[key] = std::move(iface);
}

// Gives each pair of segment members one link, with the cost each of them reports towards the
// pseudonode. Needs both directions collected for all segments beforehand.
void emitPseudonodeMeshes(Projection& proj, std::map<std::string, PseudonodeState>& pns, int& skipped) {
  const uint8_t protocol = proj.scope.first;
  for (auto& [key, pn] : pns) {
    std::vector<std::string> members(pn.listed.begin(), pn.listed.end());
    // With no list from the pseudonode itself, the routers that report a link to it stand in as
    // members.
    if (members.empty()) {
      for (const auto& [rid, cost] : pn.attached) members.push_back(rid);
    }
    std::sort(members.begin(), members.end());
    // The mesh grows as n(n-1)/2, so 512 members already give 130816 links. A larger segment is
    // left out whole, interfaces included, and adds its member count to skipped.
    if (members.size() > kMaxPseudonodeMembers) {
      skipped += static_cast<int>(members.size());
      continue;
    }
    auto& area = proj.areas[pn.area];
    const std::string segment = bgplsSegmentKey(protocol, key);
    // An OSPF pseudonode key starts with the designated router's ID, which becomes the peer of
    // each interface. IS-IS segments leave the peer empty.
    const std::string peer = isOSPF(protocol) && key.size() == 8 ? dottedQuad(key) : "";
    auto costOf = [&](const std::string& rid) {
      auto it = pn.attached.find(rid);
      // A member that is listed but reported no link of its own gets cost 0, and its links are
      // marked down below.
      return it == pn.attached.end() ? uint32_t{0} : static_cast<uint32_t>(it->second);
    };
    // Each member's place in router order, computed once: OSPF router IDs compare as
    // addresses, so a pair is put in order without parsing its two texts again.
    std::vector<std::optional<std::pair<int, std::array<uint8_t, 16>>>> order(members.size());
    if (isOSPF(protocol)) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (auto ip = ParseIPAddr(members[i])) order[i] = std::make_pair(ip->Family, ip->Bytes);
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size(); ++j) {
        bool swap = members[j] < members[i];
        if (order[i] && order[j]) swap = *order[j] < *order[i];
        const std::string& a = swap ? members[j] : members[i];
        const std::string& b = swap ? members[i] : members[j];
        // Up needs a link report from both ends. Being listed by the pseudonode is not enough.
        const bool up = pn.attached.contains(a) && pn.attached.contains(b);
        area.links.push_back({a, b, costOf(a), costOf(b), "transit", up ? "up" : "down", segment});
      }
    }
    for (const auto& [rid, addr] : pn.ifaceOf) {
      bus::SnapshotInterface iface;
      iface.RouterID = rid;
      iface.IPAddress = addr;
      iface.PeerID = peer;
      iface.Cost = costOf(rid);
      iface.LinkType = "transit";
      // Only OSPFv3 interfaces carry the link-local ID as their index, and 0 means unknown.
      if (protocol == 6) {
        if (auto it = pn.llidOf.find(rid); it != pn.llidOf.end() && it->second != 0)
          iface.IfIndex = static_cast<int>(it->second);
      }
      putInterface(area, std::move(iface));
    }
  }
}

// Puts the two one-way reports of each link together. Rows are grouped by router pair and area,
// each direction is merged, and the two sides are then matched by address or link ID and, failing
// that, by position.
void emitP2PLinks(Projection& proj, const std::vector<P2PRow>& rows, int& skipped) {
  const uint8_t protocol = proj.scope.first;
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<P2PRow>> buckets;
  for (const auto& r : rows) {
    // Ordering the pair puts A to B and B to A into the same bucket.
    auto [lo, hi] = bgplsOrderRouters(protocol, r.localID, r.remoteID);
    buckets[{lo, hi, r.area}].push_back(r);
  }
  for (auto& [bucket, members] : buckets) {
    const auto& [a, b, area_id] = bucket;
    std::vector<P2PRow> fwd_rows, rev_rows;
    for (const auto& r : members) (r.localID == a ? fwd_rows : rev_rows).push_back(r);
    const auto fwd = mergeDirection(std::move(fwd_rows));
    const auto rev = mergeDirection(std::move(rev_rows));
    std::vector<bool> taken(rev.size(), false), matched(fwd.size(), false);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < fwd.size(); ++i) {
      const auto& f = fwd[i];
      for (size_t j = 0; j < rev.size(); ++j) {
        if (taken[j]) continue;
        const auto& r = rev[j];
        // What one side calls local is remote to the other, so the fields are compared crosswise.
        // Empty and 0 are excluded, or two unknown values would count as a match. The taken flag
        // lets each reverse link be used once.
        if ((!f.iface.empty() && f.iface == r.nbr) || (!f.nbr.empty() && f.nbr == r.iface) ||
            (f.llid != 0 && f.llid == r.lrid) || (f.lrid != 0 && f.lrid == r.llid)) {
          taken[j] = true;
          matched[i] = true;
          pairs.emplace_back(i, j);
          break;
        }
      }
    }
    std::vector<size_t> free_fwd, free_rev;
    for (size_t i = 0; i < fwd.size(); ++i)
      if (!matched[i]) free_fwd.push_back(i);
    for (size_t j = 0; j < rev.size(); ++j)
      if (!taken[j]) free_rev.push_back(j);
    // Links without a common identifier are paired in order. With three left forward and one in
    // reverse, one pair is made and two are counted as skipped, since a link needs both
    // directions.
    const size_t positional = std::min(free_fwd.size(), free_rev.size());
    for (size_t k = 0; k < positional; ++k) pairs.emplace_back(free_fwd[k], free_rev[k]);
    skipped += static_cast<int>(std::max(free_fwd.size(), free_rev.size()) - positional);

    auto& area = proj.areas[area_id];
    int counter = 0;
    for (const auto& [i, j] : pairs) {
      const auto& f = fwd[i];
      const auto& r = rev[j];
      // Each end's own address is preferred, and the far side's view of it fills in when missing.
      const std::string addr_a = !f.iface.empty() ? f.iface : r.nbr;
      const std::string addr_b = !f.nbr.empty() ? f.nbr : r.iface;
      const int64_t local_id = f.llid != 0 ? f.llid : r.lrid;
      const int64_t remote_id = f.lrid != 0 ? f.lrid : r.llid;
      std::string segment;
      if (!addr_a.empty() || !addr_b.empty()) {
        segment = fmt::format("addr:{}|{}", std::min(addr_a, addr_b), std::max(addr_a, addr_b));
      } else if (local_id != 0 || remote_id != 0) {
        segment = fmt::format("ifid:{}-{}", std::min(local_id, remote_id), std::max(local_id, remote_id));
      } else {
        // The number restarts for each router pair and area, so two links without any identifier
        // become p2p#0 and p2p#1.
        segment = fmt::format("p2p#{}", counter++);
      }
      const uint32_t cost_ab = metricOf(f.primary->IGPMetric), cost_ba = metricOf(r.primary->IGPMetric);
      area.links.push_back({a, b, cost_ab, cost_ba, "point-to-point", "up", segment});
      auto addIface = [&](const std::string& router, const std::string& peer, const std::string& addr, uint32_t cost,
                          int64_t llid) {
        // Interfaces are keyed by address, so an end without one adds none; the link itself is
        // kept.
        if (addr.empty()) return;
        bus::SnapshotInterface iface;
        iface.RouterID = router;
        iface.IPAddress = addr;
        iface.PeerID = peer;
        iface.Cost = cost;
        iface.LinkType = "point-to-point";
        if (protocol == 6 && llid != 0) iface.IfIndex = static_cast<int>(llid);
        putInterface(area, std::move(iface));
      };
      addIface(a, b, addr_a, cost_ab, f.llid);
      addIface(b, a, addr_b, cost_ba, r.llid);
    }
  }
}

// Needs the device to exist in the area already; otherwise the SIDs are dropped without being
// counted. seen is shared across the whole link step of a scope.
void attachAdjSIDs(ScopeState& st, const Obs& o, const std::string& area_id, const std::string& router_id,
                   const std::string& peer_system_id, std::set<std::string>& seen) {
  if (!isISIS(st.proj.scope.first)) return;
  auto& area = st.proj.areas[area_id];
  auto dev = area.devices.find(router_id);
  if (dev == area.devices.end()) return;
  for (const auto& sid : o.SRAdjSIDs) {
    // A LAN SID names its neighbor in 6 bytes, a point-to-point one relies on the link's far end.
    // On a link to a pseudonode the caller passes an empty peer, so a SID without a neighbor of
    // its own is dropped.
    const std::string nbr = sid.NeighborID.size() == 6 ? bgplsSystemIDString(sid.NeighborID) : peer_system_id;
    if (nbr.empty()) continue;
    // Flags and weight are not in the key, so the first of two rows with the same neighbor and SID
    // decides them.
    std::string key = fmt::format("{}|{}|{}|{}", area_id, router_id, nbr, sid.SID);
    if (!seen.insert(std::move(key)).second) continue;
    dev->second.SRAdjSIDs.push_back({nbr, sid.SID, sid.Flags, sid.Weight});
  }
}

// Sorts the links of one scope into segment memberships and point-to-point rows, then emits both.
// Emission waits until the end because the two directions of a link can arrive in any order.
void linkStep(ScopeState& st, const std::vector<Obs>& links, int& skipped) {
  std::map<std::string, PseudonodeState> pns;
  std::vector<P2PRow> rows;
  std::set<std::string> seen_adj;
  auto identity = [&](const std::string& key) -> const DeviceIdentity* {
    auto it = st.byRID.find(key);
    return it == st.byRID.end() ? nullptr : &it->second;
  };
  for (const auto& o : links) {
    // Links of other scopes are not counted, as each scope makes its own pass over the full list.
    if (scopeOf(o) != st.proj.scope) continue;
    if (multiTopology(o)) {
      ++skipped;
      continue;
    }
    std::string area;
    // The label is set for IS-IS scopes, so this branch must come first; an OSPF link without an
    // area ID cannot be placed.
    if (!st.proj.isisAreaLabel.empty()) {
      area = st.proj.isisAreaLabel;
    } else if (o.OSPFAreaID) {
      area = bgplsAreaFromID(static_cast<uint32_t>(*o.OSPFAreaID));
    } else {
      ++skipped;
      continue;
    }
    const bool local_pn = o.LocalRouterKind == "pseudonode", remote_pn = o.RemoteRouterKind == "pseudonode";
    if (local_pn && remote_pn) {
      ++skipped;
    } else if (!local_pn && remote_pn) {
      const auto* local = identity(o.LocalIGPRouterID);
      if (!local) {
        ++skipped;
        continue;
      }
      // The first row to mention a pseudonode fixes its area. Either direction may be that row, so
      // both branches do this.
      auto [it, fresh] = pns.try_emplace(o.RemoteIGPRouterID);
      if (fresh) {
        it->second.area = area;
        it->second.key = o.RemoteIGPRouterID;
      }
      auto& pn = it->second;
      // A later row of the same router replaces its cost.
      pn.attached[local->routerID] = o.IGPMetric.value_or(0);
      if (!o.IfaceAddr.empty()) pn.ifaceOf[local->routerID] = o.IfaceAddr;
      if (o.LinkLocalID && *o.LinkLocalID != 0) pn.llidOf[local->routerID] = *o.LinkLocalID;
      attachAdjSIDs(st, o, area, local->routerID, "", seen_adj);
    } else if (local_pn) {
      const auto* remote = identity(o.RemoteIGPRouterID);
      if (!remote) {
        ++skipped;
        continue;
      }
      auto [it, fresh] = pns.try_emplace(o.LocalIGPRouterID);
      if (fresh) {
        it->second.area = area;
        it->second.key = o.LocalIGPRouterID;
      }
      // The pseudonode's side proves membership only, and its metric is not read.
      it->second.listed.insert(remote->routerID);
    } else {
      const auto* local = identity(o.LocalIGPRouterID);
      const auto* remote = identity(o.RemoteIGPRouterID);
      // Two different nodes may carry the same router ID, and a link between them would join a
      // device to itself.
      if (!local || !remote || local->routerID == remote->routerID) {
        ++skipped;
        continue;
      }
      rows.push_back({&o, local->routerID, remote->routerID, area});
      attachAdjSIDs(st, o, area, local->routerID, remote->systemID, seen_adj);
    }
  }
  emitPseudonodeMeshes(st.proj, pns, skipped);
  emitP2PLinks(st.proj, rows, skipped);
}

// ---- SRv6 ----

bool locatorOnly(const Obs& o) {
  // True means the row exists only to carry an SRv6 locator, so the prefix pass makes no stub or
  // route from it. Text that is not a JSON object also gives true.
  if (o.SRv6.empty()) return false;
  OJson j;
  try {
    j = OJson::parse(o.SRv6);
  } catch (const std::exception&) {
    return true;
  }
  if (!j.is_object()) return true;
  const bool has_error = j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty();
  // A locator that comes with a prefix metric is ordinary reachability too, and is then kept as a
  // prefix.
  if (j.contains("locator") || has_error) return !o.PrefixMetric.has_value();
  return false;
}

// Adds one row's SRv6 data to a device. Problems raise InvalidAdvertisements instead of failing
// the projection. Everything is decoded before anything is applied, and end SIDs are linked to
// their locators later, in joinSRv6SIDs.
void applySRv6(bus::SnapshotDevice& dev, const Obs& o) {
  // Happens even when the row has no SRv6 text, so the device ends up with empty lists. The
  // dereferences further down rely on all three being set.
  if (!dev.SRv6) {
    bus::SRv6DeviceEvent e;
    e.Capabilities.emplace();
    e.Locators.emplace();
    e.Adjacencies.emplace();
    dev.SRv6 = std::move(e);
  }
  auto& s = *dev.SRv6;
  if (o.SRv6.empty()) return;
  OJson j;
  bool ok = true;
  try {
    j = OJson::parse(o.SRv6);
    ok = j.is_object();
  } catch (const std::exception&) {
    ok = false;
  }
  // An empty error text counts as no error. A value of another type rejects the row.
  if (ok && j.contains("error")) {
    ok = j["error"].is_string() && j["error"].get<std::string>().empty();
  }
  // Withheld or discarded attributes mean the row is incomplete, so it is counted and not applied
  // in part.
  if (!ok || o.Withheld || o.AttrsDiscarded) {
    ++s.InvalidAdvertisements;
    return;
  }
  const int64_t mt = o.MTID.value_or(0);
  // A topology ID has 12 bits, hence the limit of 4095. The check must come before the narrowing
  // to 16 bits.
  if (mt < 0 || mt > 4095) {
    ++s.InvalidAdvertisements;
    return;
  }
  const auto mtid = static_cast<uint16_t>(mt);
  // Each member is decoded on its own, so a malformed one counts before anything of
  // a later member is applied.
  std::optional<bus::SRv6CapabilityEvent> cap;
  std::optional<bus::SRv6LocatorEvent> loc;
  std::optional<uint8_t> prefix_flags;
  std::optional<bus::SRv6NodeSIDEvent> end_sid;
  std::vector<bus::SRv6AdjacencyEvent> adjs;
  std::vector<std::string> adj_neighbors;
  try {
    if (j.contains("capability_flags")) {
      bus::SRv6CapabilityEvent c;
      c.RouterID = dev.RouterID;
      c.Flags = j["capability_flags"].get<uint16_t>();
      if (j.contains("algorithms") && !j["algorithms"].is_null()) c.Algorithms = j["algorithms"].get<std::vector<int>>();
      if (j.contains("node_msd") && !j["node_msd"].is_null())
        c.MSDs = j["node_msd"].get<std::map<std::string, uint8_t>>();
      cap = std::move(c);
    }
    if (j.contains("prefix_flags") && !j["prefix_flags"].is_null()) prefix_flags = j["prefix_flags"].get<uint8_t>();
    if (j.contains("locator") && !j["locator"].is_null()) {
      bus::SRv6LocatorEvent l;
      bus::from_json(j["locator"], l);
      loc = std::move(l);
    }
    if (j.contains("end_sid") && !j["end_sid"].is_null()) {
      bus::SRv6NodeSIDEvent e;
      bus::from_json(j["end_sid"], e);
      end_sid = std::move(e);
    }
    if (j.contains("adjacencies") && j["adjacencies"].is_array()) {
      for (const auto& a : j["adjacencies"]) {
        OJson copy = a;
        std::string nbr_b64;
        if (copy.contains("neighbor_id") && copy["neighbor_id"].is_string()) {
          nbr_b64 = copy["neighbor_id"].get<std::string>();
        }
        // The neighbor is taken out as base64 text before decoding, because its source depends on
        // whether the adjacency turns out to be a LAN one.
        copy.erase("neighbor_id");
        bus::SRv6AdjacencyEvent adj;
        bus::from_json(copy, adj);
        adjs.push_back(std::move(adj));
        // Runs in step with adjs: entry i of both belongs to the same adjacency.
        adj_neighbors.push_back(std::move(nbr_b64));
      }
    }
  } catch (const std::exception&) {
    ++s.InvalidAdvertisements;
    return;
  }
  // Applied in a fixed order: a capability added here stays even if the locator below has a bad
  // prefix, which ends the row before its SIDs are added.
  if (cap) s.Capabilities->push_back(std::move(*cap));
  if (loc) {
    auto pfx = ParseIPPrefix(o.Prefix);
    if (!pfx || pfx->Address.Family != 6) {
      ++s.InvalidAdvertisements;
      return;
    }
    IPAddr masked = pfx->Address;
    // Clears every bit after the prefix length, so 2001:db8:1::5/48 is stored as 2001:db8:1::/48.
    // Bit 50, for example, is mask 0x20 in byte 6.
    for (int bit = pfx->Bits; bit < 128; ++bit) masked.Bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    loc->Prefix = fmt::format("{}/{}", FormatIPAddr(masked), pfx->Bits);
    loc->MTID = mtid;
    loc->PrefixFlags = prefix_flags;
    // Starts as an empty list, which joinSRv6SIDs fills.
    loc->EndSIDs.emplace();
    s.Locators->push_back(std::move(*loc));
  }
  if (end_sid) {
    end_sid->MTID = mtid;
    s.EndSIDs.push_back(std::move(*end_sid));
  }
  for (size_t i = 0; i < adjs.size(); ++i) {
    auto& adj = adjs[i];
    adj.MTID = mtid;
    std::string nbr_bytes;
    if (adj.LAN) {
      if (auto raw = DecodeBase64(adj_neighbors[i])) nbr_bytes.assign(raw->begin(), raw->end());
    } else {
      nbr_bytes = o.RemoteIGPRouterID;
      // Seven bytes are a pseudonode ID. Without its last byte it is the system ID that the text
      // form needs.
      if (nbr_bytes.size() == 7) nbr_bytes.resize(6);
    }
    // Any other length, including a failed base64 decode, gives an empty neighbor ID.
    adj.NeighborID = bgplsSystemIDString(nbr_bytes);
    if (o.LinkLocalID && *o.LinkLocalID >= 1 && *o.LinkLocalID <= 4294967295LL)
      adj.LocalInterfaceID = static_cast<uint32_t>(*o.LinkLocalID);
    s.Adjacencies->push_back(std::move(adj));
  }
}

// Copies each end SID into the one locator it belongs to, then sorts all lists. It must run after
// the last SRv6 row, since SIDs and locators can come from different rows.
void joinSRv6SIDs(bus::SnapshotDevice& dev) {
  if (!dev.SRv6) return;
  auto& s = *dev.SRv6;
  if (s.Locators) {
    for (const auto& sid : s.EndSIDs) {
      auto addr = ParseIPAddr(sid.SID);
      if (!addr) continue;
      // Points into the locator vector, which does not change size during the search.
      bus::SRv6LocatorEvent* only = nullptr;
      int matches = 0;
      for (auto& loc : *s.Locators) {
        auto pfx = ParseIPPrefix(loc.Prefix);
        if (!pfx || !PrefixContains(*pfx, *addr) || loc.MTID != sid.MTID || loc.Algorithm != sid.Algorithm) continue;
        ++matches;
        only = &loc;
      }
      // Two fitting locators leave the SID unjoined. 2001:db8:1::1 lies in both 2001:db8:1::/48
      // and 2001:db8::/32, so with equal topology and algorithm it stays in the device's own list
      // alone.
      if (matches != 1) continue;
      if (!only->EndSIDs) only->EndSIDs.emplace();
      only->EndSIDs->push_back(static_cast<const bus::SRv6SIDEvent&>(sid));
    }
    for (auto& loc : *s.Locators) {
      if (loc.EndSIDs) bus::SortSRv6(*loc.EndSIDs);
    }
    bus::SortSRv6(*s.Locators);
  }
  // The SRv6 part is hashed as JSON text, so a change of order alone would change the hash.
  bus::SortSRv6(s.EndSIDs);
  if (s.Adjacencies) bus::SortSRv6(*s.Adjacencies);
}

// ---- hash ----

class FieldHasher {
 public:
  // The separator after each field keeps "ab","c" from hashing like "a","bc".
  FieldHasher& F(std::string_view v) {
    h_.Bytes(v).Byte(0x1f);
    return *this;
  }
  template <typename T>
    requires std::is_integral_v<T>
  FieldHasher& N(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      return F(v ? "1" : "0");
    } else {
      // Hashed as decimal text, so the width of a field's type has no influence: 5 is the same as
      // uint8_t or int64_t.
      const fmt::format_int text(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
      return F(std::string_view(text.data(), text.size()));
    }
  }
  uint64_t Sum() const { return h_.Sum(); }

 private:
  FNV1a64Hasher h_;
};

}  // namespace

// ---- text forms ----

std::string bgplsAreaFromID(uint32_t area) {
  return fmt::format("{}.{}.{}.{}", area >> 24, (area >> 16) & 0xff, (area >> 8) & 0xff, area & 0xff);
}

// Bytes 19 21 68 00 10 01 in hex give "1921.6800.1001". A wrong length gives an empty text, which
// callers treat as no system ID.
std::string bgplsSystemIDString(std::string_view b) {
  if (b.size() != 6) return "";
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  return fmt::format("{:02x}{:02x}.{:02x}{:02x}.{:02x}{:02x}", u(0), u(1), u(2), u(3), u(4), u(5));
}

// The first byte stands alone and the rest goes in pairs: 49 00 01 gives "49.0001". An odd last
// byte forms its own group, so 49 00 01 02 gives "49.0001.02".
std::string bgplsISISAreaString(std::string_view b) {
  if (b.empty()) return "";
  std::string out = fmt::format("{:02x}", static_cast<uint8_t>(b[0]));
  for (size_t i = 1; i < b.size(); i += 2) {
    out += '.';
    out += fmt::format("{:02x}", static_cast<uint8_t>(b[i]));
    if (i + 1 < b.size()) out += fmt::format("{:02x}", static_cast<uint8_t>(b[i + 1]));
  }
  return out;
}

std::string bgplsSegmentKey(uint8_t protocol_id, std::string_view key) {
  if (isISIS(protocol_id) && key.size() == 7) {
    return fmt::format("{}.{:02x}", bgplsSystemIDString(key.substr(0, 6)), static_cast<uint8_t>(key[6]));
  }
  if (protocol_id == 3 && key.size() == 8) return dottedQuad(key.substr(4));
  if (protocol_id == 6 && key.size() == 8) {
    uint32_t id = 0;
    for (size_t i = 4; i < 8; ++i) id = id << 8 | static_cast<uint8_t>(key[i]);
    return fmt::format("{}:{}", dottedQuad(key), id);
  }
  return "";
}

std::pair<std::string, std::string> bgplsOrderRouters(uint8_t protocol_id, const std::string& a,
                                                      const std::string& b) {
  if (isOSPF(protocol_id)) {
    auto pa = ParseIPAddr(a), pb = ParseIPAddr(b);
    if (pa && pb) {
      const auto ka = std::make_pair(pa->Family, pa->Bytes), kb = std::make_pair(pb->Family, pb->Bytes);
      if (kb < ka) return {b, a};
      return {a, b};
    }
  }
  if (b < a) return {b, a};
  return {a, b};
}

// Covers the content of a snapshot but not its collector, network, domain or area, so it tells
// versions of one snapshot apart rather than different snapshots. Lists are hashed in the order
// given, so they must be sorted beforehand.
uint64_t bgplsTopoHash(const bus::TopologySnapshotEvent& ev) {
  FieldHasher h;
  if (ev.Devices) {
    for (const auto& d : *ev.Devices) {
      std::string areas;
      for (size_t i = 0; i < d.AreaAddresses.size(); ++i) areas += (i ? "," : "") + d.AreaAddresses[i];
      // The leading tag marks the kind of record, which keeps a device field from being taken for
      // one of a link or stub.
      h.F("D").F(d.RouterID).F(d.SystemID).F(d.Hostname).N(d.IsABR).N(d.IsASBR).N(d.NoTransit).F(areas);
      h.F(d.ManagementIP).F(d.ManagementIPSource);
      if (d.SRv6) {
        OJson j;
        bus::to_json(j, *d.SRv6);
        h.F("SRv6").F(j.dump());
      }
      if (d.SRCapability) {
        for (const auto& r : d.SRCapability->SRGBRanges) h.F("Rg").N(r.Base).N(r.Range);
        for (const auto& r : d.SRCapability->SRLBRanges) h.F("Rl").N(r.Base).N(r.Range);
        if (d.SRCapability->NodeMSD) h.F("Rm").N(*d.SRCapability->NodeMSD);
      }
      for (const auto& a : d.SRAdjSIDs) h.F("Ra").F(a.NeighborID).N(a.SIDLabel).N(a.Flags).N(a.Weight);
      for (const auto& p : d.SRPrefixSIDs) h.F("Rp").F(p.Prefix).N(p.SIDValue).N(p.Algorithm).N(p.Flags);
    }
  }
  if (ev.Links) {
    for (const auto& l : *ev.Links)
      h.F("L").F(l.RouterA).F(l.RouterB).N(l.CostAtoB).N(l.CostBtoA).F(l.Type).F(l.State).F(l.SegmentKey);
  }
  if (ev.StubNets) {
    for (const auto& s : *ev.StubNets) h.F("S").F(s.Network).F(s.Router).N(s.Cost);
  }
  for (const auto& r : ev.InterAreaRoutes) h.F("I").F(r.Network).F(r.AdvRouter).N(r.Metric);
  for (const auto& r : ev.ExternalRoutes)
    h.F("E").F(r.Network).F(r.AdvRouter).N(r.MetricType).N(r.Metric).N(r.IsNSSA);
  for (const auto& i : ev.Interfaces)
    h.F("F").F(i.RouterID).F(i.IPAddress).F(i.PeerID).N(i.Cost).F(i.LinkType).N(i.IfIndex);
  const uint64_t sum = h.Sum();
  // Zero is never returned, so a real hash cannot be mistaken for an unset one.
  return sum == 0 ? 1 : sum;
}

// Works purely on its arguments. Where node rows of one router disagree, the later one wins.
// skipped is not a plain row count: an oversized segment, for instance, adds its number of
// members.
BGPLSProjection ProjectBGPLSSnapshots(const std::string& collectorID, const std::string& network, uint32_t asn,
                                      const std::string& domain, const std::vector<store::BGPLSObservation>& nodes,
                                      const std::vector<store::BGPLSObservation>& links,
                                      const std::vector<store::BGPLSObservation>& prefixes) {
  BGPLSProjection result;
  int& skipped = result.skipped;
  Scopes scopes;

  // 1. Nodes: one identity per IGP node of a scope.
  for (const auto& o : nodes) {
    if (multiTopology(o)) {
      ++skipped;
      continue;
    }
    // Pseudonodes become meshes in the link pass, so they need no identity here and do not count
    // as skipped.
    if (localPseudonode(o)) continue;
    auto texts = protocolFor(o.ProtocolID);
    if (!texts) {
      ++skipped;
      continue;
    }
    // The scope is created before the identity is checked. One that never gets a valid router ends
    // with no areas and so yields no snapshot.
    auto [it, fresh] = scopes.try_emplace(scopeOf(o));
    auto& st = it->second;
    if (fresh) {
      st.proj.scope = scopeOf(o);
      st.proj.protocol = texts->protocol;
      st.proj.af = texts->af;
    }
    auto id = identityFor(o);
    if (!id) {
      ++skipped;
      continue;
    }
    // Merging must come before the areas and the label below, which both use the combined
    // identity.
    if (auto prev = st.byRID.find(o.LocalIGPRouterID); prev != st.byRID.end()) mergeIdentity(prev->second, *id);
    if (isOSPF(o.ProtocolID) && o.OSPFAreaID) id->areas.insert(bgplsAreaFromID(static_cast<uint32_t>(*o.OSPFAreaID)));
    if (o.ProtocolID == 1 && !id->areaAddr.empty()) {
      constexpr std::string_view kL1 = "level-1:";
      auto& label = st.proj.isisAreaLabel;
      // The smallest area address wins, so the label does not depend on row order: 49.0002
      // followed by 49.0001 ends as "level-1:49.0001". The empty test must come first, as substr
      // would throw on an empty label.
      if (label.empty() || id->areaAddr < label.substr(kL1.size())) label = std::string(kL1) + id->areaAddr;
    }
    st.byRID[o.LocalIGPRouterID] = std::move(*id);
  }

  // 2, 3. Management-address candidates.
  collectInterfaceCandidates(scopes, links);
  collectLoopbackCandidates(scopes, prefixes);

  // 4. Devices.
  for (auto& [key, st] : scopes) {
    const uint8_t protocol = key.first;
    // Labels must be final before links and prefixes run, because both take their area from them.
    // Level 1 without any area address gets the bare label.
    if (protocol == 1 && st.proj.isisAreaLabel.empty()) st.proj.isisAreaLabel = "level-1";
    if (protocol == 2) st.proj.isisAreaLabel = "level-2";
    for (const auto& [local_key, id] : st.byRID) {
      std::set<std::string> areas = id.areas;
      if (!st.proj.isisAreaLabel.empty()) areas = {st.proj.isisAreaLabel};
      // Reached by OSPF nodes whose rows carried no area ID.
      if (areas.empty()) {
        ++skipped;
        continue;
      }
      auto [mgmt_ip, mgmt_source] = selectManagementIP(protocol, local_key, st.mgmt, id);
      // A border router becomes one device per area, each with the same management address.
      for (const auto& area_id : areas) {
        bus::SnapshotDevice d;
        d.RouterID = id.routerID;
        d.SystemID = id.systemID;
        d.Hostname = id.hostname;
        d.IsABR = id.isABR;
        d.IsOSPFABR = id.isABR;
        d.IsASBR = id.isASBR;
        d.NoTransit = id.noTransit;
        d.ManagementIP = mgmt_ip;
        d.ManagementIPSource = mgmt_source;
        if (!id.areaAddr.empty()) d.AreaAddresses = {id.areaAddr};
        if (isISIS(protocol) && id.srCap) {
          bus::SRCapabilityEvent cap;
          for (const auto& r : id.srCap->SRGB) cap.SRGBRanges.push_back({r.Base, r.Range});
          for (const auto& r : id.srCap->SRLB) cap.SRLBRanges.push_back({r.Base, r.Range});
          cap.NodeMSD = id.srCap->NodeMSD;
          d.SRCapability = std::move(cap);
        }
        // Two nodes with the same router ID in one area share this slot, and the last one stays.
        st.proj.areas[area_id].devices[id.routerID] = std::move(d);
      }
    }
  }

  // 5. Links, pseudonode meshes and point-to-point pairs.
  for (auto& [key, st] : scopes) linkStep(st, links, skipped);

  // 6. Prefixes.
  std::set<std::string> seen_prefix_sids;
  for (const auto& o : prefixes) {
    auto sit = scopes.find(scopeOf(o));
    if (sit == scopes.end() || multiTopology(o) || o.Prefix.empty() || localPseudonode(o)) {
      ++skipped;
      continue;
    }
    auto& st = sit->second;
    auto idit = st.byRID.find(o.LocalIGPRouterID);
    if (idit == st.byRID.end()) {
      ++skipped;
      continue;
    }
    const std::string& rid = idit->second.routerID;
    std::string area_id;
    if (!st.proj.isisAreaLabel.empty()) {
      area_id = st.proj.isisAreaLabel;
    } else if (o.OSPFAreaID) {
      area_id = bgplsAreaFromID(static_cast<uint32_t>(*o.OSPFAreaID));
    } else {
      ++skipped;
      continue;
    }
    auto& area = st.proj.areas[area_id];
    auto dev = area.devices.find(rid);
    // A router may be known in the scope and still have no device in the area its prefix names.
    if (dev == area.devices.end()) {
      ++skipped;
      continue;
    }
    const bool isis = isISIS(o.ProtocolID);
    if (isis) {
      for (const auto& sid : o.SRPrefixSIDs) {
        // The SID value is not part of the key, so the first row for a prefix, algorithm and
        // router wins.
        std::string k = fmt::format("{}|{}|{}|{}|{}|{}", o.ProtocolID, o.Identifier, area_id, o.Prefix, sid.Algorithm,
                                    rid);
        if (!seen_prefix_sids.insert(std::move(k)).second) continue;
        dev->second.SRPrefixSIDs.push_back({o.Prefix, sid.SID, sid.Algorithm, sid.Flags});
      }
    }
    // Follows the prefix SIDs on purpose, so those are kept. The row is not counted as skipped
    // because the SRv6 pass still uses it.
    if (locatorOnly(o)) continue;
    const uint32_t metric = metricOf(o.PrefixMetric);
    if (isis) {
      // Prefixes leaked down from level 2 become inter-area routes, the rest stubs.
      if (o.UpDown.value_or(false)) {
        area.interArea.push_back({o.Prefix, rid, metric});
      } else {
        area.stubs.push_back({o.Prefix, rid, metric});
      }
      continue;
    }
    const int route_type = o.OSPFRouteType.value_or(1);
    bus::SnapshotExternalRoute ext;
    ext.Network = o.Prefix;
    ext.AdvRouter = rid;
    ext.Metric = metric;
    // Types 3 and 4 are external with metric type 1 and 2, and 5 and 6 are the same for NSSA: type
    // 5 gives MetricType 1 with IsNSSA set, type 4 gives MetricType 2 without it. Type 1, a
    // missing type and unknown values become stubs.
    switch (route_type) {
      case 2: area.interArea.push_back({o.Prefix, rid, metric}); break;
      case 3:
      case 4:
      case 5:
      case 6:
        ext.MetricType = (route_type == 3 || route_type == 5) ? 1 : 2;
        ext.IsNSSA = route_type >= 5;
        area.externals.push_back(std::move(ext));
        break;
      default: area.stubs.push_back({o.Prefix, rid, metric}); break;
    }
  }

  // 7. SRv6 data of IS-IS routers, on their device in every area of the scope.
  for (const auto* list : {&nodes, &links, &prefixes}) {
    for (const auto& o : *list) {
      // The kind has to say "router"; an empty kind, which the earlier passes accept, is left out
      // here. Other topologies are let through, as applySRv6 records their ID.
      if (!isISIS(o.ProtocolID) || o.LocalRouterKind != "router") continue;
      auto sit = scopes.find(scopeOf(o));
      if (sit == scopes.end()) continue;
      auto idit = sit->second.byRID.find(o.LocalIGPRouterID);
      if (idit == sit->second.byRID.end()) continue;
      for (auto& [area_id, area] : sit->second.proj.areas) {
        if (auto dev = area.devices.find(idit->second.routerID); dev != area.devices.end()) applySRv6(dev->second, o);
      }
    }
  }

  // 8, 9. Finish devices and assemble one snapshot per scope and area.
  for (auto& [key, st] : scopes) {
    for (auto& [area_id, area] : st.proj.areas) {
      bus::TopologySnapshotEvent ev;
      ev.Type = std::string(bus::kTopologySnapshotType);
      ev.CollectorID = collectorID;
      ev.Network = network;
      ev.ASN = asn;
      ev.Domain = domain;
      ev.Protocol = st.proj.protocol;
      ev.AddressFamily = st.proj.af;
      // Back to unsigned, undoing the cast made when the row was staged.
      ev.ProcessID = FlexProcessID(std::to_string(static_cast<uint64_t>(key.second)));
      ev.AreaID = area_id;
      ev.LSDBTruncated = false;
      auto& devices = ev.Devices.emplace();
      for (auto& [rid, d] : area.devices) {
        // Has to come before the move, and after the SRv6 pass has seen all rows.
        joinSRv6SIDs(d);
        devices.push_back(std::move(d));
      }
      auto& out_links = ev.Links.emplace(std::move(area.links));
      std::stable_sort(out_links.begin(), out_links.end(), [](const auto& a, const auto& b) {
        // The segment key orders parallel links between the same two routers.
        return std::tie(a.RouterA, a.RouterB, a.SegmentKey) < std::tie(b.RouterA, b.RouterB, b.SegmentKey);
      });
      auto& stubs = ev.StubNets.emplace(std::move(area.stubs));
      std::stable_sort(stubs.begin(), stubs.end(), [](const auto& a, const auto& b) {
        return std::tie(a.Network, a.Router) < std::tie(b.Network, b.Router);
      });
      ev.InterAreaRoutes = std::move(area.interArea);
      std::stable_sort(ev.InterAreaRoutes.begin(), ev.InterAreaRoutes.end(), [](const auto& a, const auto& b) {
        return std::tie(a.Network, a.AdvRouter) < std::tie(b.Network, b.AdvRouter);
      });
      ev.ExternalRoutes = std::move(area.externals);
      std::stable_sort(ev.ExternalRoutes.begin(), ev.ExternalRoutes.end(), [](const auto& a, const auto& b) {
        return std::tie(a.Network, a.AdvRouter) < std::tie(b.Network, b.AdvRouter);
      });
      for (auto& [k, iface] : area.interfaces) ev.Interfaces.push_back(std::move(iface));
      // Computed last, when all lists are filled and sorted.
      ev.TopoHash = bgplsTopoHash(ev);
      result.snapshots.push_back(std::move(ev));
    }
  }
  std::stable_sort(result.snapshots.begin(), result.snapshots.end(), [](const auto& a, const auto& b) {
    const std::string pa = a.ProcessID.String(), pb = b.ProcessID.String();
    // Process IDs compare as text, so 10 comes before 9. The area is needed as well, because both
    // IS-IS levels share a protocol text and may share a process ID.
    return std::tie(a.Protocol, pa, a.AreaID) < std::tie(b.Protocol, pb, b.AreaID);
  });
  return result;
}

}  // namespace lantix::engine
