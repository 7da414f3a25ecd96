/*
 * Turns one router's IS-IS discovery result into topology snapshots, one per level that has an
 * adjacency in raw state 3, and wraps a snapshot into a bus event. BuildISISSnapshot first sorts
 * the adjacencies by level, then builds devices, links and interfaces for each level as the polled
 * router sees them. The first pass keeps pointers into the discovery result and a local vector,
 * and the second pass reads through them. A topology's AreaID doubles as its key in the returned
 * map, and ISISSnapshotToEvent copies it into the event.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "internal/isissnmp/discovery.h"
#include "internal/topology/snapshot.h"

namespace lantix::isissnmp {

namespace {

// Holds pointers and owns nothing. circ is null when the adjacency names a circuit index that has
// no record; the other three are set for each entry.
struct adjWithCirc {
  const ISISAdjacency* adj;
  const ISISCircuit* circ;
  // The neighbour's router ID and host name, resolved once for both levels.
  const std::string* neighbour;
  const std::string* hostname;
};

}  // namespace

// Takes the smallest non-empty address in string order, so the key does not change when the device
// lists its areas in another order: 49.0002 and 49.0001 give level-1:49.0001.
std::string l1AreaKeyFromAddresses(const std::vector<std::string>& areas) {
  std::string best;
  for (const auto& a : areas) {
    if (!a.empty() && (best.empty() || a < best)) best = a;
  }
  return best.empty() ? "level-1" : "level-1:" + best;
}

std::map<std::string, topology::Topology> BuildISISSnapshot(const ISISDiscoveryResult& res) {
  std::map<int, const ISISCircuit*> circs;
  for (const auto& c : res.Circuits) circs[c.Index] = &c;
  const std::string self = resolveISISRouterID(res.SystemID, res.TERouterIDs, res.ManagementIP);
  // Static because the lambda returns a reference, whose address is kept in adjWithCirc.
  static const std::string kNoHostname;
  auto hostname = [&](const std::string& id) -> const std::string& {
    auto it = res.Hostnames.find(id);
    return it == res.Hostnames.end() ? kNoHostname : it->second;
  };
  std::map<int, std::vector<adjWithCirc>> byLevel;
  std::vector<std::string> neighbours;  // reserved whole: the pointers into it stay valid
  neighbours.reserve(res.Adjacencies.size());
  for (const auto& a : res.Adjacencies) {
    if (a.RawState != 3) continue;
    auto it = circs.find(a.CircuitIndex);
    neighbours.push_back(resolveISISRouterID(a.NeighborSysID, res.TERouterIDs, firstIP(a.IPAddresses)));
    adjWithCirc w{&a, it == circs.end() ? nullptr : it->second, &neighbours.back(), &hostname(a.NeighborSysID)};
    bool l1 = false, l2 = false;
    switch (a.RawUsage) {
      case 1: l1 = true; break;
      case 2: l2 = true; break;
      case 3: l1 = l2 = true; break;
      // Other usage values fall back to the neighbour type. Usage 0 with type 4 sets neither flag,
      // so that adjacency appears at no level.
      default:
        l1 = a.RawNeighType == 1 || a.RawNeighType == 3;
        l2 = a.RawNeighType == 2 || a.RawNeighType == 3;
    }
    if (l1) byLevel[1].push_back(w);
    if (l2) byLevel[2].push_back(w);
  }
  std::map<std::string, topology::Topology> out;
  for (const auto& [level, adjs] : byLevel) {
    topology::Topology t;
    t.AreaID = level == 1 ? l1AreaKeyFromAddresses(res.AreaAddresses) : fmt::format("level-{}", level);
    topology::Device me;
    me.RouterID = self;
    me.SystemID = res.SystemID;
    me.Hostname = hostname(res.SystemID);
    auto flags = isisDeviceFlags(res.ISType);
    me.Flags = flags.Flags;
    me.IsABR = me.IsISISL1L2 = flags.L1L2;
    // Counts parallel adjacencies and those skipped below for an empty ID, so it can exceed the
    // number of links.
    me.Links = static_cast<int>(adjs.size());
    t.Devices.reserve(adjs.size() + 1);
    t.Links.reserve(adjs.size());
    t.Interfaces.reserve(adjs.size());
    t.Devices.push_back(std::move(me));
    // Each neighbour is one device and one link (the first adjacency to it wins); a
    // neighbour resolving to this router adds no device but still one link.
    std::unordered_set<std::string_view> seen = {self};
    seen.reserve(adjs.size() * 2);
    bool selfLinked = false;
    for (const auto& w : adjs) {
      const ISISAdjacency& a = *w.adj;
      const std::string& nid = *w.neighbour;
      if (nid.empty()) continue;
      // The set holds views of self and the neighbours strings, which must outlive it.
      const bool fresh = seen.insert(nid).second;
      if (fresh) {
        topology::Device d;
        d.RouterID = nid;
        d.SystemID = a.NeighborSysID;
        d.Hostname = *w.hostname;
        auto nf = isisDeviceFlags(a.RawNeighType);
        d.Flags = nf.Flags;
        d.IsABR = d.IsISISL1L2 = nf.L1L2;
        d.Links = 1;
        t.Devices.push_back(std::move(d));
      }
      // self is in the set from the start, so fresh is false for it and a separate flag has to let
      // its first link through.
      if (nid == self) {
        if (selfLinked) continue;
        selfLinked = true;
      } else if (!fresh) {
        continue;
      }
      // The default stays when the circuit, or its metric for this level, is missing, or when that
      // metric is 0.
      uint32_t cost = 10;
      std::string type(topology::kLinkPointToPoint);
      if (w.circ) {
        if (auto m = w.circ->Metrics.find(level); m != w.circ->Metrics.end() && m->second != 0) cost = m->second;
        if (w.circ->RawType == 1) type = topology::kLinkTransit;
      }
      topology::Link l;
      l.RouterA = self;
      l.RouterB = nid;
      l.CostAtoB = cost;
      l.CostBtoA = 0;
      l.Type = type;
      l.State = topology::kLinkUp;
      t.Links.push_back(std::move(l));
      topology::Interface i;
      i.RouterID = self;
      i.PeerID = nid;
      i.PeerSystemID = a.NeighborSysID;
      i.Cost = cost;
      i.LinkType = type;
      i.IfIndex = w.circ ? w.circ->IfIndex : 0;
      t.Interfaces.push_back(std::move(i));
    }
    if (!res.AreaAddresses.empty() && !res.SystemID.empty()) t.AreaAddresses[res.SystemID] = res.AreaAddresses;
    // std::move is just a cast, so the key is read before t is emptied.
    out[t.AreaID] = std::move(t);
  }
  return out;
}

bus::TopologySnapshotEvent ISISSnapshotToEvent(const topology::Topology& t, const snmp::DiscoveryConfig& cfg,
                                               Time now) {
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = now;
  ev.CollectorID = cfg.CollectorID;
  ev.CollectorConfigVersion = static_cast<int>(cfg.ConfigVersion);
  ev.Network = cfg.Network;
  ev.ASN = cfg.ASN;
  ev.Domain = cfg.Domain;
  ev.Protocol = cfg.Protocol;
  ev.ProcessID = FlexProcessID(cfg.ProcessID);
  ev.AddressFamily = cfg.AddressFamily;
  ev.AreaID = t.AreaID;
  topology::PopulateSnapshotEvent(ev, t);
  return ev;
}

}  // namespace lantix::isissnmp
