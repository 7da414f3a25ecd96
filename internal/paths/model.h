// The in-memory model of the areas of one request: each area's graph and compiled
// adjacency, lookup tables from device to router ID, names and areas, the backbone
// set, the EIGRP areas set apart, optionally the hierarchy and the administrative
// distances, and a memo of shortest-path trees keyed by dense indexes (area slot and
// root node), so that one request searches each area from each root once.
//
// Graphs and compiled adjacencies are shared read-only: live models take them from the
// topology cache (compiled once per cache entry), historical models compile their own.
// `Clone` copies the tables and shares the graphs, with an empty memo, so that a
// simulation can change the copy's graphs and call `resetSPFMemo`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/store/common.h"
#include "internal/store/store.h"
#include "internal/topocache/topocache.h"

namespace lantix::paths {

using topocache::CompiledArea;

// One single-source shortest-path tree over an area's compiled graph. Distances and
// predecessors are indexed by node; a root that has no edges reaches only itself.
struct SPFTree {
  const CompiledArea* area = nullptr;
  const topology::spf::Graph* graph = nullptr;  // the graph searched (forward or reverse)
  int root = -1;                                // node index, -1 when the root has no edges
  std::string rootID;
  std::vector<int64_t> dist;        // -1 = unreached
  std::vector<int32_t> pred_edge;   // first equal-cost edge into the node, -1 for none
  // Equal-cost trees only: all predecessor edges of node v are preds[pred_begin[v]..pred_begin[v+1]).
  std::vector<int32_t> pred_begin;
  std::vector<int32_t> preds;

  // Distance of a device from the root, or -1.
  int64_t Dist(std::string_view device) const;
  int64_t DistNode(int node) const { return node < 0 ? -1 : dist[node]; }
  int Node(std::string_view device) const;
  bool Reached(std::string_view device) const { return Dist(device) >= 0; }
};

using SPFTreePtr = std::shared_ptr<const SPFTree>;

// Searches an area's graph from `root`; `ecmp` also keeps every equal-cost predecessor;
// `reverse` searches the transposed graph (distances towards the root).
SPFTree RunSPF(const CompiledArea& area, std::string_view root, bool ecmp, bool reverse = false);

class PerAreaData {
 public:
  PerAreaData() = default;
  PerAreaData(const PerAreaData&) = delete;
  PerAreaData& operator=(const PerAreaData&) = delete;
  PerAreaData(PerAreaData&&) = delete;

  // Copy of the tables sharing the graphs and compiled adjacencies; empty memo.
  std::unique_ptr<PerAreaData> Clone() const;

  // Sets the graph of an area (replacing the compiled adjacency); for simulation copies
  // and tests. Call resetSPFMemo afterwards.
  void SetGraph(const std::string& area, std::shared_ptr<const store::TopologyGraph> graph,
                std::shared_ptr<const CompiledArea> compiled = nullptr);

  // What the model knows of one device, over every area of the scope that lists it.
  struct DeviceEntry {
    std::string routerID, hostname, dnsName, systemID;
    bool isABR = false;
    std::vector<std::string> areas;  // ascending
  };
  // The device tables of a set of graphs. Built once for a given set of graph objects
  // and shared by every model over the same objects (live models over the same cache
  // entries), so that a warm model costs no table building.
  struct DeviceTables {
    std::unordered_map<std::string, DeviceEntry> devices;
    std::set<std::string> routerExportedAreas;
  };

  // Tables (filled by the loaders; read-only afterwards).
  std::map<std::string, std::shared_ptr<const store::TopologyGraph>> graphs;  // ascending area ID
  std::unordered_map<std::string, std::string> areaLabels;
  std::string backboneID;
  std::set<std::string> backboneIDs;
  std::string displayMode;
  std::unordered_map<std::string, std::string> areaProtocols;
  std::unordered_map<std::string, std::string> areaTypes;
  std::set<std::string> eigrpAreas;
  std::map<std::string, std::shared_ptr<const store::TopologyGraph>> eigrpGraphs;
  std::optional<std::unordered_map<std::string, store::AreaHierarchy>> areaHierarchy;
  std::optional<store::ADConfig> adConfig;
  topocache::TopoCache* topoCache = nullptr;

  // Shortest paths (memoised; safe from several tasks of one request).
  const CompiledArea* adjacency(const std::string& area) const;
  SPFTreePtr dijkstraFull(const std::string& area, std::string_view root) const;
  // The same tree, computed on a miss by `derive` (over the area's compiled graph)
  // when it gives one, else by a search.
  using DeriveTree = std::function<std::optional<SPFTree>(const CompiledArea&)>;
  SPFTreePtr dijkstraFullDerived(const std::string& area, std::string_view root, const DeriveTree& derive) const;
  SPFTreePtr dijkstraECMP(const std::string& area, std::string_view root) const;
  // Distances from every device of the area towards `target` (one search over the
  // transposed graph).
  SPFTreePtr distancesTo(const std::string& area, std::string_view target) const;
  void resetSPFMemo();
  size_t memoSize() const;

  // Device queries (empty text / false for a device not in the model). They read the
  // shared device tables in place of per-model copies of routerIDMap, hostnameMap,
  // dnsNameMap, systemIDMap, isABRMap and deviceAreas; an entry in routerIDMap is
  // `hasDevice`.
  bool hasDevice(const std::string& device) const { return device_(device) != nullptr; }
  std::string routerIDOf(const std::string& device) const;
  std::string hostnameOf(const std::string& device) const;
  std::string dnsNameOf(const std::string& device) const;
  std::string systemIDOf(const std::string& device) const;
  bool isABR(const std::string& device) const;
  bool routerExported(const std::string& area) const;
  // Every device of the model with its entry.
  const std::unordered_map<std::string, DeviceEntry>& devices() const;
  void setDeviceTables(std::shared_ptr<const DeviceTables> t) {
    tables_ = std::move(t);
    tablesOwned_ = false;
  }
  // The device tables for writing: the first call takes a private copy of the shared
  // tables (a simulation copy must never write the tables of the model it came from),
  // later calls return that copy. Call resetSPFMemo after writing.
  DeviceTables& mutableDeviceTables();
  // Rebuilds the device tables from every graph of the model (routed and EIGRP), for
  // a model that gained areas; each device's areas stay ascending.
  void rebuildDeviceTables();

  // Queries.
  bool isBackboneArea(const std::string& area) const { return backboneIDs.contains(area); }
  std::string deviceBackboneArea(const std::string& device) const;
  std::string deviceBackboneAreaFor(const std::string& device, const std::string& area) const;
  bool backboneOverrides(const std::string& device, const std::string& area) const;
  std::vector<std::string> entryAreas(const std::string& device) const;
  std::vector<std::string> destAnchorAreas(const std::string& device) const;
  std::pair<std::vector<std::string>, bool> destAreas(const std::string& device,
                                                      const std::vector<std::string>& given) const;
  std::vector<std::string> ipv6CorridorAnchorAreas(const std::string& device) const;
  std::string instanceLabelForArea(const std::string& area) const;
  int scopeInstanceCount() const;
  std::string instanceSuffix(const std::string& area) const;
  std::vector<std::string> deviceInstanceLabels(const std::string& device) const;
  const std::vector<std::string>& areasOf(const std::string& device) const;
  const store::AreaHierarchy* hierarchyOf(const std::string& area) const;
  std::string lookup(const std::unordered_map<std::string, std::string>& table, const std::string& key) const;

 private:
  struct Slot {
    std::shared_ptr<const store::TopologyGraph> graph;
    std::shared_ptr<const CompiledArea> compiled;  // built on first use when absent
  };
  const Slot* slot(const std::string& area, int* index) const;
  SPFTreePtr memoised(const std::string& area, std::string_view root, int kind,
                      const DeriveTree* derive = nullptr) const;

  const DeviceEntry* device_(const std::string& device) const;

  friend class Loader;
  std::shared_ptr<const DeviceTables> tables_;
  mutable bool tablesOwned_ = false;  // tables_ is this model's own copy
  std::map<std::string, int> slotIndex_;
  mutable std::vector<Slot> slots_;
  mutable std::mutex spfMemoMu_;
  // Key: kind (2 bits) | slot (22 bits) | root node (40 bits).
  mutable std::unordered_map<uint64_t, SPFTreePtr> memo_;
  // Roots without edges have no node; their trees are kept by text.
  mutable std::map<std::tuple<int, int, std::string>, SPFTreePtr, std::less<>> rootlessMemo_;
};

// Each area once, in the order first named, in the store's spelling of an ID (lower
// case): a caller's list may repeat an area, in one spelling or in several, and every
// area loaded costs queries and a graph of its own.
std::vector<std::string> canonicalAreaIDs(const std::vector<std::string>& area_ids);

// The loaders. `at` zero means live (through `cache` when given); each area of
// `area_ids` is loaded once, however often and in whatever case it is named.
Result<std::unique_ptr<PerAreaData>> loadPerAreaData(const Context& ctx, store::Store& st, topocache::TopoCache* cache,
                                                     const std::vector<std::string>& area_ids, Time at);
Result<std::unique_ptr<PerAreaData>> loadPerAreaDataWithHierarchy(const Context& ctx, store::Store& st,
                                                                  topocache::TopoCache* cache,
                                                                  const std::vector<std::string>& area_ids, Time at,
                                                                  const logging::Logger& log);
// Builds the lookup tables of a model whose graphs, labels, types and protocols are set.
void finishModel(PerAreaData& m);

// The broadcast network a transit link crosses, as "a.b.c.0/len" from its segment key
// ("<designated router address>:<length>"); empty for any other link, a link that is
// down, or a key that names no IPv4 network. Each router attached to the network reaches
// it at its own cost onto it (the link's cost from that router).
std::string transitNetworkOf(const store::Link& l);

// The administrative distances from the stored system settings.
Result<store::ADConfig> GetADConfig(const Context& ctx, store::Store& st);

}  // namespace lantix::paths
