// The engine's slow tidying loops: forgetting idle areas in the in-memory caches,
// re-checking cached BGP target metadata, and rebinding point-to-point links whose
// interfaces were missing when their snapshot was applied.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::engine {

inline constexpr std::chrono::minutes kCacheCleanupInterval{10};
inline constexpr std::chrono::minutes kBindReconcileInterval{5};
inline constexpr std::chrono::hours kAreaCacheIdle{1};
inline constexpr std::chrono::seconds kBindReconcileAreaTimeout{30};

// The BGP state's cache of BMP target metadata, as the clean-up re-checks it. The BGP
// workers own the cache; the engine runs the re-check only when one is attached.
class BGPTargetCache {
 public:
  virtual ~BGPTargetCache() = default;
  // The cached target IDs, copied under the cache's read lock.
  virtual std::vector<std::string> TargetIDs() const = 0;
  // Reads the stored target; an error when it cannot be read, also when it is gone.
  virtual Status ReadTarget(const Context& ctx, const std::string& target_id) = 0;
  // Drops one entry under the cache's write lock; it is rebuilt on its next use.
  virtual void Evict(const std::string& target_id) = 0;
};

}  // namespace lantix::engine
