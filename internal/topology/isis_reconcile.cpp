/*
 * Edits already extracted topologies in place, in two separate passes joined only by system ID.
 * Each pass first reads the whole list to build tables keyed by system ID and only then writes, so
 * what a device receives may come from a topology later in the list. The level pass sets marks on
 * devices; the identity pass picks one winner per system, copies its identity to the system's
 * devices and carries changed router IDs into the records that refer to them. The overloads taking
 * topologies by value-span just forward pointers.
 */
#include "internal/topology/isis_reconcile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lantix::topology {
namespace {

// The pointers borrow the caller's elements, so edits land there; the result must not outlive that
// storage.
std::vector<Topology*> Pointers(std::span<Topology> topologies) {
  std::vector<Topology*> out;
  out.reserve(topologies.size());
  for (auto& t : topologies) out.push_back(&t);
  return out;
}

// An unknown or empty source ranks 0 rather than being rejected, so such a device still wins when
// its system has nothing better.
int SourceRank(std::string_view source) {
  if (source == kManagementLoopback) return 3;
  if (source == kManagementInterface) return 2;
  if (source == kManagementRouterID) return 1;
  return 0;
}

// Router IDs order as unsigned numbers when both are dotted quads, else as text.
bool RouterIDLess(const std::string& a, const std::string& b) {
  in_addr x{}, y{};
  if (inet_pton(AF_INET, a.c_str(), &x) == 1 && inet_pton(AF_INET, b.c_str(), &y) == 1) {
    return ntohl(x.s_addr) < ntohl(y.s_addr);
  }
  return a < b;
}

// Holds copies, so overwriting devices later cannot alter an identity that other devices still
// have to receive.
struct Identity {
  std::string RouterID;
  std::string ManagementIP;
  std::string ManagementIPSource;
  std::string Hostname;
};

// Looks up once and does not follow chains: with A→B and B→C in the map, a field holding A becomes
// B.
void Rename(std::string& field, const std::unordered_map<std::string, std::string>& renamed) {
  if (auto it = renamed.find(field); it != renamed.end()) field = it->second;
}

void SortAsExtracted(Topology& t) {
  std::stable_sort(t.Devices.begin(), t.Devices.end(),
                   [](const Device& a, const Device& b) { return a.RouterID < b.RouterID; });
  std::stable_sort(t.Links.begin(), t.Links.end(), [](const Link& a, const Link& b) {
    return std::tie(a.RouterA, a.RouterB) < std::tie(b.RouterA, b.RouterB);
  });
  std::stable_sort(t.Interfaces.begin(), t.Interfaces.end(), [](const Interface& a, const Interface& b) {
    return std::tie(a.RouterID, a.IPAddress) < std::tie(b.RouterID, b.IPAddress);
  });
}

}  // namespace

void ReconcileISISLevels(std::span<Topology* const> topologies, std::string_view level2_area_key) {
  std::unordered_set<std::string> in_backbone;
  std::unordered_map<std::string, std::unordered_set<size_t>> seen_in;  // system ID → topologies
  for (size_t i = 0; i < topologies.size(); ++i) {
    const Topology* t = topologies[i];
    if (!t) continue;
    for (const auto& d : t->Devices) {
      if (d.SystemID.empty()) continue;
      // A set of indices, not a counter: two devices with one system ID in the same topology count
      // as one sighting.
      seen_in[d.SystemID].insert(i);
      if (t->AreaID == level2_area_key) in_backbone.insert(d.SystemID);
    }
  }
  for (Topology* t : topologies) {
    if (!t) continue;
    for (auto& d : t->Devices) {
      // A system seen at indices {0, 2} with 0 the backbone passes; one seen only at {0} does not.
      if (d.SystemID.empty() || !in_backbone.contains(d.SystemID) || seen_in[d.SystemID].size() < 2) continue;
      d.IsISISL1L2 = true;
      d.IsABR = true;
      if (d.Flags == "L1" || d.Flags == "L2") d.Flags = "L1L2";
    }
  }
}

void ReconcileISISLevels(std::span<Topology> topologies, std::string_view level2_area_key) {
  auto p = Pointers(topologies);
  ReconcileISISLevels(std::span<Topology* const>(p), level2_area_key);
}

void ReconcileISISRouterIDs(std::span<Topology* const> topologies) {
  // Every device of each system ID, in topology and device order.
  std::unordered_map<std::string, std::vector<const Device*>> devices_of;
  std::vector<std::string> order;
  for (const Topology* t : topologies) {
    if (!t) continue;
    for (const auto& d : t->Devices) {
      if (d.SystemID.empty()) continue;
      auto& list = devices_of[d.SystemID];
      if (list.empty()) order.push_back(d.SystemID);
      // These pointers stay valid because no device list is reordered until the identities have
      // been copied out.
      list.push_back(&d);
    }
  }
  std::unordered_map<std::string, Identity> identity;
  for (const auto& sys : order) {
    std::vector<const Device*> ranked = devices_of[sys];
    std::stable_sort(ranked.begin(), ranked.end(), [](const Device* a, const Device* b) {
      return SourceRank(a->ManagementIPSource) > SourceRank(b->ManagementIPSource);
    });
    const Device* best = ranked.front();
    Identity id{best->RouterID, best->ManagementIP, best->ManagementIPSource, best->Hostname};
    // The host name may thus come from a lower-ranked device than the addresses; it stays empty
    // only if the system has no name anywhere.
    for (const Device* d : ranked) {
      if (!id.Hostname.empty()) break;
      id.Hostname = d->Hostname;
    }
    identity.emplace(sys, std::move(id));
  }

  for (Topology* t : topologies) {
    if (!t) continue;
    std::unordered_map<std::string, std::string> renamed;  // old router ID → new
    bool changed = false;
    for (auto& d : t->Devices) {
      auto it = identity.find(d.SystemID);
      if (it == identity.end()) continue;
      const Identity& id = it->second;
      if (d.RouterID != id.RouterID) {
        // If two devices of this topology share an old router ID, the first mapping is kept.
        renamed.try_emplace(d.RouterID, id.RouterID);
        changed = true;
      }
      d.RouterID = id.RouterID;
      // Written even when the router ID already matches. These fields are neither sort keys nor
      // references, so they do not set `changed`.
      d.ManagementIP = id.ManagementIP;
      d.ManagementIPSource = id.ManagementIPSource;
      d.Hostname = id.Hostname;
    }
    if (!changed) {
      // Peers named through their system ID may still have another identity.
      for (const auto& f : t->Interfaces) {
        auto it = identity.find(f.PeerSystemID);
        if (it != identity.end() && it->second.RouterID != f.PeerID) changed = true;
      }
      if (!changed) continue;
    }
    for (auto& l : t->Links) {
      Rename(l.RouterA, renamed);
      Rename(l.RouterB, renamed);
      if (RouterIDLess(l.RouterB, l.RouterA)) {
        std::swap(l.RouterA, l.RouterB);
        std::swap(l.CostAtoB, l.CostBtoA);
      }
    }
    for (auto& f : t->Interfaces) {
      Rename(f.RouterID, renamed);
      // The system ID goes first because `renamed` covers only devices present in this topology,
      // and a peer may have its device in another one.
      if (auto it = identity.find(f.PeerSystemID); it != identity.end()) {
        f.PeerID = it->second.RouterID;
      } else {
        Rename(f.PeerID, renamed);
      }
    }
    for (auto& s : t->StubNetworks) Rename(s.Router, renamed);
    for (auto& r : t->InterAreaRoutes) Rename(r.AdvRouter, renamed);
    for (auto& r : t->ExternalRoutes) Rename(r.AdvRouter, renamed);
    for (auto& a : t->ASBREntries) {
      Rename(a.ASBRID, renamed);
      Rename(a.AdvRouter, renamed);
    }
    // Has to follow the rewrites above, which change the sort keys.
    SortAsExtracted(*t);
  }
}

void ReconcileISISRouterIDs(std::span<Topology> topologies) {
  auto p = Pointers(topologies);
  ReconcileISISRouterIDs(std::span<Topology* const>(p));
}

}  // namespace lantix::topology
