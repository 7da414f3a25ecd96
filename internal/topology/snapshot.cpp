/*
 * Copies a topology into a bus event list by list, one converted record per element. Side tables
 * keyed by system ID are indexed once before the device pass, so each device costs a few hash
 * lookups instead of a scan of every list. Those indexes hold views and pointers into the
 * topology, so they are valid only while it stays unchanged, and they die with the call. Lists are
 * appended to, not replaced, so converting twice into one event would double its elements.
 */
#include "internal/topology/snapshot.h"

#include <string_view>
#include <unordered_map>

namespace lantix::topology {
namespace {

// Range order is kept and NodeMSD is copied as it is, so an unset value stays unset.
bus::SRCapabilityEvent CapabilityEvent(const SRCapabilityInfo& info) {
  bus::SRCapabilityEvent ev;
  ev.SRGBRanges.reserve(info.SRGBRanges.size());
  for (const auto& r : info.SRGBRanges) ev.SRGBRanges.push_back({r.Base, r.Range});
  ev.SRLBRanges.reserve(info.SRLBRanges.size());
  for (const auto& r : info.SRLBRanges) ev.SRLBRanges.push_back({r.Base, r.Range});
  ev.NodeMSD = info.NodeMSD;
  return ev;
}

// Positions of the entries of a side list, grouped by system ID, in list order.
template <typename T, typename Key>
std::unordered_map<std::string_view, std::vector<const T*>> GroupBy(const std::vector<T>& list, Key key) {
  // Neither keys nor entries are copied: the key function must return a view into the entry
  // itself, and the list must not grow while the groups are in use.
  std::unordered_map<std::string_view, std::vector<const T*>> groups;
  for (const auto& entry : list) groups[key(entry)].push_back(&entry);
  return groups;
}

template <typename Event, typename Element, typename Convert>
void AppendAll(std::optional<std::vector<Event>>& out, const std::vector<Element>& in, Convert convert) {
  // Must come before the emplace, or an empty input would turn an unset list into a set but empty
  // one.
  if (in.empty()) return;
  if (!out) out.emplace();
  out->reserve(out->size() + in.size());
  for (const auto& e : in) out->push_back(convert(e));
}

template <typename Event, typename Element, typename Convert>
void AppendAll(std::vector<Event>& out, const std::vector<Element>& in, Convert convert) {
  out.reserve(out.size() + in.size());
  for (const auto& e : in) out.push_back(convert(e));
}

}  // namespace

void PopulateSnapshotEvent(bus::TopologySnapshotEvent& event, const Topology& t) {
  // The first capability entry of a system ID wins.
  std::unordered_map<std::string_view, const SRCapabilityInfo*> capabilities;
  for (const auto& c : t.SRCapabilities) capabilities.emplace(c.SystemID, &c);
  // The explicit return type matters: a deduced one would return the field by value, and the map
  // key would then view a destroyed temporary.
  auto prefix_sids = GroupBy(t.SRPrefixSIDs, [](const SRPrefixSID& s) -> std::string_view { return s.AdvRouterID; });
  auto adj_sids = GroupBy(t.SRAdjSIDs, [](const SRAdjSID& s) -> std::string_view { return s.AdvRouterID; });

  AppendAll(event.Devices, t.Devices, [&](const Device& d) {
    bus::SnapshotDevice sd;
    sd.RouterID = d.RouterID;
    sd.SystemID = d.SystemID;
    sd.Hostname = d.Hostname;
    sd.Flags = d.Flags;
    sd.IsABR = d.IsABR;
    sd.IsOSPFABR = d.IsOSPFABR;
    sd.IsISISL1L2 = d.IsISISL1L2;
    sd.IsASBR = d.IsASBR;
    sd.Links = d.Links;
    sd.Isolated = d.Isolated;
    sd.NoTransit = d.NoTransit;
    sd.ManagementIP = d.ManagementIP;
    sd.ManagementIPSource = d.ManagementIPSource;
    // A key may be present with a null record, which leaves the device without one.
    if (auto it = t.SRv6.find(d.SystemID); it != t.SRv6.end()) sd.SRv6 = it->second;
    // Without this guard, side-table entries with an empty ID would attach to every device that
    // has no system ID.
    if (!d.SystemID.empty()) {
      if (auto it = t.AreaAddresses.find(d.SystemID); it != t.AreaAddresses.end()) sd.AreaAddresses = it->second;
      if (auto it = t.ProtocolsSupported.find(d.SystemID); it != t.ProtocolsSupported.end()) {
        sd.ProtocolsSupported = it->second;
      }
      if (auto it = capabilities.find(d.SystemID); it != capabilities.end()) {
        sd.SRCapability = CapabilityEvent(*it->second);
      }
      if (auto it = prefix_sids.find(d.SystemID); it != prefix_sids.end()) {
        sd.SRPrefixSIDs.reserve(it->second.size());
        for (const SRPrefixSID* s : it->second) {
          // Filled by position, so the order here must follow the payload's member order; swapping
          // two numbers would still compile.
          sd.SRPrefixSIDs.push_back({s->Prefix, s->SIDValue, s->Algorithm, s->Flags});
        }
      }
      if (auto it = adj_sids.find(d.SystemID); it != adj_sids.end()) {
        sd.SRAdjSIDs.reserve(it->second.size());
        for (const SRAdjSID* s : it->second) sd.SRAdjSIDs.push_back({s->NeighborID, s->SIDLabel, s->Flags, s->Weight});
      }
    }
    return sd;
  });
  AppendAll(event.Links, t.Links, [](const Link& l) {
    // Also positional: the A to B cost goes before the B to A cost.
    return bus::SnapshotLink{l.RouterA, l.RouterB, l.CostAtoB, l.CostBtoA, l.Type, l.State, l.SegmentKey};
  });
  AppendAll(event.StubNets, t.StubNetworks, [](const StubNetwork& s) {
    return bus::SnapshotStub{s.Network, s.Router, s.Cost};
  });
  AppendAll(event.InterAreaRoutes, t.InterAreaRoutes, [](const InterAreaRoute& r) {
    return bus::SnapshotInterAreaRoute{r.Network, r.AdvRouter, r.Metric};
  });
  AppendAll(event.ASBREntries, t.ASBREntries, [](const ASBREntry& a) {
    return bus::SnapshotASBREntry{a.ASBRID, a.AdvRouter, a.Metric};
  });
  AppendAll(event.ExternalRoutes, t.ExternalRoutes, [](const ExternalRoute& e) {
    return bus::SnapshotExternalRoute{e.Network, e.AdvRouter, e.MetricType, e.Metric, e.FwdAddr, e.Tag, e.IsNSSA};
  });
  AppendAll(event.Interfaces, t.Interfaces, [](const Interface& i) {
    return bus::SnapshotInterface{i.RouterID,     i.IPAddress, i.Mask,    i.PeerID,        i.PeerSystemID,
                                  i.Cost,         i.LinkType,  i.IfIndex, i.SegmentNetwork};
  });
}

}  // namespace lantix::topology
