// Cache clean-up every 10 minutes (idle areas leave the in-memory caches, the DNS
// cache sizes are reported, cached BGP targets that can no longer be read are
// evicted) and the bind reconciler every 5 minutes (areas with unbound
// point-to-point links get their binding retried, each in a short transaction).
#include <unordered_set>

#include "internal/engine/engine.h"

namespace lantix::engine {

Option WithBGPTargetCache(BGPTargetCache* cache) {
  return [cache](Engine& e) { e.bgpTargets_ = cache; };
}

void Engine::startMaintenanceLoops(const Context& ctx) {
  safeGoRestart(ctx, "cache-cleanup", [this](const Context& c) { runCacheCleanup(c); });
  safeGoRestart(ctx, "bind-reconciler", [this](const Context& c) { runBindReconciler(c); });
}

void Engine::runCacheCleanup(const Context& ctx) {
  // The first cycle comes a full period after the start.
  while (ctx.SleepFor(kCacheCleanupInterval)) {
    pruneAreaCaches();
    pruneDNSCaches();
    pruneBGPTargetCache(ctx);
  }
}

void Engine::pruneAreaCaches() {
  const Time cutoff = Now() - kAreaCacheIdle;
  std::unordered_set<std::string> live;
  areaLastSeen_.Range([&](const std::string& area, const Time& seen) {
    if (seen > cutoff) live.insert(area);
  });
  int64_t pruned = 0;
  areaUUIDs_.Range([&](const std::string& key, const std::string& uuid) {
    if (!live.contains(uuid)) {
      areaUUIDs_.Delete(key);
      ++pruned;
    }
  });
  pruned += pipeline_.pruneAreas(live);
  if (pruned > 0) log_.Debug("pruned stale area cache entries", {logging::Int("pruned", pruned)});
}

void Engine::pruneDNSCaches() {
  const auto dns = static_cast<int64_t>(dns_.DeviceEntries());
  const auto ifdns = static_cast<int64_t>(dns_.InterfaceEntries());
  if (dns > 0 || ifdns > 0)
    log_.Debug("DNS cache sizes", {logging::Int("dns_entries", dns), logging::Int("if_dns_entries", ifdns)});
}

void Engine::pruneBGPTargetCache(const Context& ctx) {
  // Without the BGP state there is no target cache to re-check.
  if (!bgpTargets_) return;
  int64_t pruned = 0;
  for (const auto& id : bgpTargets_->TargetIDs()) {
    if (bgpTargets_->ReadTarget(ctx, id)) continue;
    if (ctx.Done()) return;
    // Any read failure evicts; the entry is rebuilt from the store on its next use.
    bgpTargets_->Evict(id);
    ++pruned;
  }
  if (pruned > 0) log_.Info("pruned stale BGP target cache entries", {logging::Int("pruned", pruned)});
}

void Engine::runBindReconciler(const Context& ctx) {
  while (ctx.SleepFor(kBindReconcileInterval)) reconcileBindings(ctx);
}

void Engine::reconcileBindings(const Context& ctx) {
  auto areas = store_.ListAreasWithUnboundLinks(ctx);
  if (!areas) {
    log_.Warn("bind reconciler: unbound-area query failed", {logging::Err(areas.error())});
    return;
  }
  for (const auto& area : *areas) {
    auto [actx, cancel] = Context::WithTimeout(ctx, kBindReconcileAreaTimeout);
    int64_t bound = 0;
    auto st = store_.WithTx(actx, [&](store::Store& tx) -> Status {
      auto n = tx.BindUnboundLinkInterfaces(actx, area);
      if (!n) return std::unexpected(n.error());
      bound = *n;
      return Ok();
    });
    if (!st) {
      log_.Warn("bind reconciler: rebind failed", {logging::Err(st.error()), logging::String("area", area)});
    } else if (bound > 0) {
      log_.Info("bind reconciler: bound link interfaces",
                {logging::Int("newly_bound", bound), logging::String("area", area)});
    } else {
      log_.Debug("bind reconciler: nothing to bind", {logging::String("area", area)});
    }
    cancel();
  }
}

}  // namespace lantix::engine
