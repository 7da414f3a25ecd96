/*
 * Exposes a statistics callback as four metrics through one callback collector. Each collection
 * takes a single snapshot, so the four values come from the same call.
 */
#include "internal/metrics/topo_cache_metrics.h"

#include <utility>
#include <vector>

namespace lantix::metrics {

Status RegisterTopoCache(std::function<TopoCacheStats()> stats, Registry& registry) {
  // Calling an empty std::function throws, so it is refused here instead of failing during a
  // scrape.
  if (!stats) return Fail(Code::kInvalid, "register topology cache metrics: no statistics function");
  std::vector<CallbackMetric> metrics = {
      {MetricType::kCounter, {"lantix_api_topo_cache_hits_total", "Per-area topology cache hits."}},
      {MetricType::kCounter, {"lantix_api_topo_cache_misses_total", "Per-area topology cache misses."}},
      {MetricType::kCounter,
       {"lantix_api_topo_cache_evictions_total", "Per-area topology cache evictions (family cap reached)."}},
      {MetricType::kGauge, {"lantix_api_topo_cache_entries", "Per-area topology cache entries across all families."}},
  };
  // Values pair with the metrics above by position, so both lists must keep the same order: 5
  // hits, 2 misses, 1 eviction and 7 entries become {5, 2, 1, 7}.
  auto collector = NewCallbackCollector(std::move(metrics), [stats = std::move(stats)] {
    TopoCacheStats s = stats();
    return std::vector<double>{static_cast<double>(s.hits), static_cast<double>(s.misses),
                               static_cast<double>(s.evictions), static_cast<double>(s.entries)};
  });
  if (!collector) return FailWrap(collector.error(), "register topology cache metrics");
  if (auto s = registry.Register(*collector); !s) return FailWrap(s.error(), "register topology cache metrics");
  return Ok();
}

}  // namespace lantix::metrics
