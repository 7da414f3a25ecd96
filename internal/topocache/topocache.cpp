/*
 * Answers requests for per-area topology from memory and reads the rest from the store. A request
 * looks up its areas under the lock, runs the store queries with the lock released, then takes the
 * lock again to keep what was loaded. Graphs follow their own path because each is compiled as it
 * is loaded; the three row families share one template. Bus handlers remove entries through the
 * same lock, while the counters are atomics outside it.
 */
#include "internal/topocache/topocache.h"

#include <cctype>
#include <unordered_set>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/store/store.h"

namespace lantix::topocache {

namespace {
// The store writes IDs in lower case; a caller may have named one in upper case.
std::string LowerCase(std::string s) {
  // tolower is undefined for negative values, which a plain char may hold, so each byte passes
  // through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The result is built in place on the heap and stays there: its graph views into its own
// adjacency, so copying or moving the object would leave that view pointing at the wrong one.
std::shared_ptr<const CompiledArea> CompileArea(const store::TopologyGraph& graph) {
  return std::make_shared<const CompiledArea>(topology::spf::BuildAdjacency(graph));
}

TopoCache::TopoCache(logging::Logger log, std::function<Time()> clock)
    : log_(log.Component("topo-cache")), clock_(std::move(clock)) {}

// The handlers capture `this`, so the subscriptions are ended before the members they use are
// destroyed.
TopoCache::~TopoCache() {
  for (auto& s : subs_) (void)s->Unsubscribe();
}

void TopoCache::Start(bus::MessageBus* bus) {
  // Without a bus the cache still works; entries then leave by age, by eviction or by a direct
  // call.
  if (bus == nullptr) return;
  auto diff = bus->Subscribe(bus::kTopologyDiffSubject, [this](const std::string&, std::string_view data) {
    auto ev = bus::DecodeJSON<bus::DiffEvent>(data);
    if (!ev || ev->AreaID.empty()) return;
    InvalidateArea(ev->AreaID);
  });
  if (diff) {
    subs_.push_back(std::move(*diff));
  } else {
    log_.Warn("topology-diff subscription failed — cache falls back to TTL-only invalidation",
              {logging::Err(diff.error())});
  }
  // The payload is ignored: a notice of this kind drops all areas, whatever it says.
  auto enrich = bus->Subscribe(bus::kEnrichmentUpdatedSubject, [this](const std::string&, std::string_view) { Flush(); });
  if (enrich) {
    subs_.push_back(std::move(*enrich));
  } else {
    log_.Warn("enrichment subscription failed — cache falls back to TTL-only invalidation",
              {logging::Err(enrich.error())});
  }
}

// All four families change under one lock, so no reader sees an area half dropped. Requests that
// already hold its shared values keep them alive.
void TopoCache::InvalidateArea(const std::string& area_id) {
  std::lock_guard lock(mu_);
  graphs_.invalidate(area_id);
  iar_.invalidate(area_id);
  ext_.invalidate(area_id);
  ifaces_.invalidate(area_id);
}

void TopoCache::Flush() {
  std::lock_guard lock(mu_);
  graphs_.flush();
  iar_.flush();
  ext_.flush();
  ifaces_.flush();
}

// `entries` includes expired ones, since a lookup skips them without erasing. The counters are
// read one by one after the lock is released, so they need not belong to the same instant.
Stats TopoCache::GetStats() const {
  Stats s;
  {
    std::lock_guard lock(mu_);
    s.entries = graphs_.size() + iar_.size() + ext_.size() + ifaces_.size();
  }
  s.hits = hits_.load();
  s.misses = misses_.load();
  s.evictions = evictions_.load();
  return s;
}

Result<std::unordered_map<std::string, graphBundle>> TopoCache::graphsFor(const Context& ctx, store::Store& st,
                                                                          const std::vector<std::string>& area_ids) {
  // One instant serves the whole call. `put` evicts only entries loaded before `now`, so areas of
  // the same batch never push each other out.
  const Time now = clock_();
  std::unordered_map<std::string, graphBundle> out;
  std::vector<std::string> misses;
  {
    std::lock_guard lock(mu_);
    std::unordered_set<std::string_view> seen;
    for (const auto& id : area_ids) {
      if (!seen.insert(id).second) continue;  // each area once, however often it is named
      auto [val, hit] = graphs_.get(id, now);
      if (hit) {
        // Copied while locked: `val` points into the map, and an invalidation could erase it once
        // the lock is gone.
        out.emplace(id, *val);
      } else {
        misses.push_back(id);
      }
    }
  }
  // So far `out` holds only the hits; the loaded areas are added further down.
  hits_ += out.size();
  misses_ += misses.size();
  if (misses.empty()) return out;

  auto labels = st.GetAreaLabelsAndTypes(ctx, misses);
  // A failed query fails the whole call, hits included. Nothing has been stored yet, as the `put`
  // calls come after the last query.
  if (!labels) return Fail(labels.error());
  auto protocols = st.GetAreaProtocols(ctx, misses);
  if (!protocols) return Fail(protocols.error());
  std::vector<std::pair<std::string, graphBundle>> loaded;
  loaded.reserve(labels->size());
  for (const auto& id : misses) {
    // An area the store does not have is neither loaded nor kept: the labels above
    // name every area that exists, in one query for the whole list.
    if (!labels->contains(id) && !labels->contains(LowerCase(id))) continue;
    auto g = st.GetTopologyGraph(ctx, id);
    if (!g) return Fail(g.error());
    graphBundle b;
    b.graph = std::make_shared<const store::TopologyGraph>(std::move(*g));
    if (auto it = labels->find(id); it != labels->end()) {
      b.label = it->second.Label;
      b.areaType = it->second.AreaType;
    }
    if (auto it = protocols->find(id); it != protocols->end()) b.protocol = it->second;
    // Compiled here, once per entry and outside the lock, so that no request pays
    // for the adjacency of a cached area again.
    b.compiled = CompileArea(*b.graph);
    loaded.emplace_back(id, std::move(b));
  }
  std::lock_guard lock(mu_);
  for (auto& [id, b] : loaded) {
    // `put` gets a copy first; moving into `out` before it would store an emptied bundle.
    if (graphs_.put(id, b, now)) ++evictions_;
    out[id] = std::move(b);
  }
  return out;
}

template <typename R>
Result<std::vector<R>> TopoCache::rowsFor(
    cacheFamily<Rows<R>>& family, const std::vector<std::string>& area_ids,
    const std::function<Result<std::vector<R>>(const std::vector<std::string>&)>& loader) {
  const Time now = clock_();
  std::unordered_map<std::string, Rows<R>> found;
  std::vector<std::string> misses;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : area_ids) {
      auto [val, hit] = family.get(id, now);
      if (hit) {
        found.emplace(id, *val);
      } else {
        misses.push_back(id);
      }
    }
  }
  // `found` holds an area once, so asking for {a, b, a} with both cached counts two hits.
  hits_ += found.size();
  misses_ += misses.size();
  if (!misses.empty()) {
    auto rows = loader(misses);
    if (!rows) return Fail(rows.error());
    std::unordered_map<std::string, std::vector<R>> groups;
    // Each missed area gets a group even if no row comes back; otherwise an area without rows
    // would be queried again on every request.
    for (const auto& id : misses) groups.try_emplace(id);
    for (auto& r : *rows) groups[r.AreaID].push_back(std::move(r));
    std::lock_guard lock(mu_);
    for (auto& [id, list] : groups) {
      auto shared = std::make_shared<const std::vector<R>>(std::move(list));
      if (family.put(id, shared, now)) ++evictions_;
      found[id] = std::move(shared);
    }
  }
  // Rows are copied out of the shared lists in the order of the request. {a, b, a} yields a's
  // rows, b's rows, then a's rows again.
  std::vector<R> out;
  for (const auto& id : area_ids) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    out.insert(out.end(), it->second->begin(), it->second->end());
  }
  return out;
}

Result<std::vector<store::InterAreaRoute>> TopoCache::iarFor(const Context& ctx, store::Store& st,
                                                             const std::vector<std::string>& area_ids) {
  // Capturing by reference is fine here: `rowsFor` calls the loader before it returns and does not
  // keep it.
  return rowsFor<store::InterAreaRoute>(iar_, area_ids, [&](const std::vector<std::string>& ids) {
    return st.ListInterAreaRoutesByAreas(ctx, ids);
  });
}

Result<std::vector<store::ExternalRoute>> TopoCache::extFor(const Context& ctx, store::Store& st,
                                                            const std::vector<std::string>& area_ids) {
  return rowsFor<store::ExternalRoute>(ext_, area_ids, [&](const std::vector<std::string>& ids) {
    return st.ListExternalRoutesByAreas(ctx, ids);
  });
}

Result<std::vector<store::Interface>> TopoCache::ifacesFor(const Context& ctx, store::Store& st,
                                                           const std::vector<std::string>& area_ids) {
  return rowsFor<store::Interface>(ifaces_, area_ids, [&](const std::vector<std::string>& ids) {
    return st.ListInterfacesByAreas(ctx, ids);
  });
}

std::unique_ptr<TopoCache> NewTopoCache(bool enabled, logging::Logger log, std::function<Time()> clock) {
  if (!enabled) return nullptr;
  return std::make_unique<TopoCache>(std::move(log), std::move(clock));
}

void Start(TopoCache* cache, bus::MessageBus* bus) {
  if (cache != nullptr) cache->Start(bus);
}

Stats GetStats(const TopoCache* cache) { return cache == nullptr ? Stats{} : cache->GetStats(); }

}  // namespace lantix::topocache
