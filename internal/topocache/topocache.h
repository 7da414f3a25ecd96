// The api process's short-lived cache of live per-area topology: each area's graph
// (with its label, type and protocol, and its shortest-path adjacency compiled once
// per entry) and the area's inter-area routes, external routes and interfaces.
// Read-through: callers ask for a list of areas, hits are answered from memory and all
// misses are loaded in one batch. Entries live 60 s, at most 512 per family (the
// earliest-loaded goes first), an area is dropped when the engine publishes its
// topology difference, and everything when enrichment changes. Values are shared, never
// copied: callers treat them as read-only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"
#include "internal/logging/logging.h"
#include "internal/store/interfaces.h"
#include "internal/store/routes.h"
#include "internal/store/topology.h"
#include "internal/topology/spf/spf.h"

namespace lantix::store {
class Store;
}

namespace lantix::topocache {

inline constexpr std::chrono::seconds kTTL{60};
inline constexpr size_t kMaxEntriesPerFamily = 512;

// An area's shortest-path adjacency, its dense compiled form and the transposed form
// (for searches towards a device). Built once from a graph and shared read-only.
struct CompiledArea {
  explicit CompiledArea(topology::spf::Adjacency adj)
      : adjacency(std::move(adj)), graph(adjacency), reverse(topology::spf::Transpose(graph)) {}
  CompiledArea(const CompiledArea&) = delete;
  CompiledArea& operator=(const CompiledArea&) = delete;

  topology::spf::Adjacency adjacency;
  topology::spf::Graph graph;    // views into `adjacency`
  topology::spf::Graph reverse;  // every edge of `graph` reversed
};

std::shared_ptr<const CompiledArea> CompileArea(const store::TopologyGraph& graph);

struct graphBundle {
  std::shared_ptr<const store::TopologyGraph> graph;
  std::string label;
  std::string areaType;
  std::string protocol;
  std::shared_ptr<const CompiledArea> compiled;
};

template <typename V>
struct cacheEntry {
  V val;
  Time loadedAt{};
};

// One family: area ID to entry. Every operation is called with the cache's lock held.
template <typename V>
class cacheFamily {
 public:
  std::pair<const V*, bool> get(const std::string& area, Time now) const {
    auto it = entries_.find(area);
    if (it == entries_.end() || now - it->second.loadedAt > kTTL) return {nullptr, false};
    return {&it->second.val, true};
  }
  // Stores the entry; true when another entry was evicted to make room.
  bool put(const std::string& area, V val, Time now) {
    if (auto it = entries_.find(area); it != entries_.end()) {
      it->second = cacheEntry<V>{std::move(val), now};
      return false;
    }
    bool evicted = false;
    if (entries_.size() >= kMaxEntriesPerFamily) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.loadedAt < now && (oldest == entries_.end() || it->second.loadedAt < oldest->second.loadedAt))
          oldest = it;
      }
      if (oldest != entries_.end()) {
        entries_.erase(oldest);
        evicted = true;
      }
    }
    entries_.emplace(area, cacheEntry<V>{std::move(val), now});
    return evicted;
  }
  void invalidate(const std::string& area) { entries_.erase(area); }
  void flush() { entries_ = {}; }
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, cacheEntry<V>> entries_;
};

struct Stats {
  uint64_t hits = 0, misses = 0, evictions = 0, entries = 0;
};

class TopoCache {
 public:
  // `clock` is the cache's notion of now (tests inject one).
  explicit TopoCache(logging::Logger log, std::function<Time()> clock = Now);
  ~TopoCache();

  // Subscribes to topology differences and enrichment notices. Failures only warn.
  void Start(bus::MessageBus* bus);

  void InvalidateArea(const std::string& area_id);
  void Flush();
  Stats GetStats() const;

  Result<std::unordered_map<std::string, graphBundle>> graphsFor(const Context& ctx, store::Store& st,
                                                                 const std::vector<std::string>& area_ids);
  Result<std::vector<store::InterAreaRoute>> iarFor(const Context& ctx, store::Store& st,
                                                    const std::vector<std::string>& area_ids);
  Result<std::vector<store::ExternalRoute>> extFor(const Context& ctx, store::Store& st,
                                                   const std::vector<std::string>& area_ids);
  Result<std::vector<store::Interface>> ifacesFor(const Context& ctx, store::Store& st,
                                                  const std::vector<std::string>& area_ids);

 private:
  template <typename R>
  using Rows = std::shared_ptr<const std::vector<R>>;
  template <typename R>
  Result<std::vector<R>> rowsFor(
      cacheFamily<Rows<R>>& family, const std::vector<std::string>& area_ids,
      const std::function<Result<std::vector<R>>(const std::vector<std::string>&)>& loader);

  logging::Logger log_;
  std::function<Time()> clock_;
  mutable std::mutex mu_;
  cacheFamily<graphBundle> graphs_;
  cacheFamily<Rows<store::InterAreaRoute>> iar_;
  cacheFamily<Rows<store::ExternalRoute>> ext_;
  cacheFamily<Rows<store::Interface>> ifaces_;
  std::atomic<uint64_t> hits_{0}, misses_{0}, evictions_{0};
  std::vector<std::unique_ptr<bus::Subscription>> subs_;
};

// No cache at all when `enabled` is false (the api role passes false exactly when
// `api.topology_cache` is "off"). Every helper below accepts the absent cache.
std::unique_ptr<TopoCache> NewTopoCache(bool enabled, logging::Logger log, std::function<Time()> clock = Now);
void Start(TopoCache* cache, bus::MessageBus* bus);
Stats GetStats(const TopoCache* cache);

}  // namespace lantix::topocache
