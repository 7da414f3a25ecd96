/*
 * Binds the pipeline to its engine, forwards the operations that stay there, and keeps each
 * collector's last view of an area. A view is stored under its area's own lock and handed out as a
 * shared pointer to const, so readers hold no lock while using it. Pruning takes the caller's set
 * of live areas and drops cached hashes, settled bindings and views for the others.
 */
#include "internal/engine/snapshot_pipeline.h"

#include "internal/engine/engine.h"
#include "internal/engine/snapshot_records.h"

namespace lantix::engine {

// Most members are references into the engine, so a resolver or enqueuer set on it later is seen
// here. The logger and the metrics pointer are copied, so they stay as they were at construction.
SnapshotPipeline::SnapshotPipeline(Engine& engine)
    : engine_(engine),
      mb_(engine.mb_),
      store_(engine.store_),
      log_(engine.log_),
      metrics_(engine.metrics_),
      areaUUIDs_(engine.areaUUIDs_),
      areaLastSeen_(engine.areaLastSeen_),
      areaStaleWarned_(engine.areaStaleWarned_),
      areaStaleFirstSeen_(engine.areaStaleFirstSeen_),
      areaStalePersisted_(engine.areaStalePersisted_),
      dns_(engine.dns_),
      alertEnqueuer_(engine.alertEnqueuer_),
      correlator_(engine.correlator_),
      nhResolver_(engine.nhResolver_),
      snapshotObserver_(engine.snapshotObserver_),
      startedAt_(Now()),
      checkRecords_(recordCheckEnabled()) {}

Status SnapshotPipeline::runTxWithRetryPath(const Context& ctx, std::string_view path,
                                            const store::Store::TxFunc& fn) {
  return engine_.runTxWithRetryPath(ctx, path, fn);
}

void SnapshotPipeline::safeGo(const Context& ctx, std::string name, std::function<void(const Context&)> fn,
                              std::string key) {
  engine_.safeGo(ctx, std::move(name), std::move(fn), std::move(key));
}

void SnapshotPipeline::dropMalformed(const std::string& subject, const Error& err) {
  engine_.dropMalformed(subject, err);
}

void SnapshotPipeline::evaluateAreaPartition(const Context& ctx, const std::string& area_uuid) {
  engine_.evaluateAreaPartition(ctx, area_uuid);
}

void SnapshotPipeline::refreshNextHops(const Context& ctx) { engine_.refreshNextHops(ctx); }

int SnapshotPipeline::staleRetentionHours() const { return engine_.staleRetentionHours(); }

std::shared_ptr<const areaCollectorView> SnapshotPipeline::loadAreaView(const std::string& area_uuid,
                                                                        const std::string& collector_id) const {
  // Null means either an unknown area or a collector with no view of it yet.
  auto set = areaViews_.Load(area_uuid);
  if (!set) return nullptr;
  std::lock_guard lock((*set)->mu);
  auto it = (*set)->views.find(collector_id);
  return it == (*set)->views.end() ? nullptr : it->second;
}

void SnapshotPipeline::storeAreaView(const std::string& area_uuid, const std::string& collector_id, RouterIDSet router_ids,
                                     Time at) {
  std::shared_ptr<areaViewSet> set = areaViews_.LoadOrStore(area_uuid, std::make_shared<areaViewSet>());
  std::lock_guard lock(set->mu);
  Time stable = at;
  auto it = set->views.find(collector_id);
  // Compared before router_ids is moved from below. The same routers stored at 10:00 and 10:05
  // keep stableSince 10:00 while publishedAt moves to 10:05; a changed set at 10:10 restarts
  // stableSince there.
  if (it != set->views.end() && it->second->routerIDs == router_ids) stable = it->second->stableSince;
  auto view = std::make_shared<areaCollectorView>();
  view->routerIDs = std::move(router_ids);
  view->publishedAt = at;
  view->stableSince = stable;
  // The old view is replaced, not edited, so a reader still holding it sees consistent data.
  set->views[collector_id] = std::move(view);
}

// The result counts entries, not areas: a dead area with two collector hashes, a graph hash and a
// view set adds four. An empty `live` drops everything in these maps.
int64_t SnapshotPipeline::pruneAreas(const std::unordered_set<std::string>& live) {
  int64_t pruned = 0;
  snapshotHashes_.Range([&](const std::string& key, const uint64_t&) {
    // "area UUID|collector ID"; a key without a bar is an area UUID on its own.
    if (!live.contains(key.substr(0, key.find('|')))) {
      snapshotHashes_.Delete(key);
      ++pruned;
    }
  });
  snapshotGraphHashes_.Range([&](const std::string& area, const int64_t&) {
    if (!live.contains(area)) {
      snapshotGraphHashes_.Delete(area);
      ++pruned;
    }
  });
  // Dropped too, but left out of the count.
  settledBindings_.Range([&](const std::string& area, const uint64_t&) {
    if (!live.contains(area)) settledBindings_.Delete(area);
  });
  areaViews_.Range([&](const std::string& area, const std::shared_ptr<areaViewSet>&) {
    if (!live.contains(area)) {
      areaViews_.Delete(area);
      ++pruned;
    }
  });
  return pruned;
}

}  // namespace lantix::engine
