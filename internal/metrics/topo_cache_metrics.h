// The API-side topology cache's counters, read from the cache at every scrape.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::metrics {

struct TopoCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t entries = 0;
};

// Registers the cache's counters once per process; a second registration in the same
// registry is a Duplicate error, which the api role treats as fatal.
Status RegisterTopoCache(std::function<TopoCacheStats()> stats, Registry& registry = DefaultRegistry());

}  // namespace lantix::metrics
