// Retention of the EIGRP route snapshot history.
#pragma once

#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::store {

class EigrpRetentionStore {
 public:
  virtual ~EigrpRetentionStore() = default;
  // Deletes the route snapshots whose coverage ended more than `days` calendar days
  // before now, of every device; returns how many.
  virtual Result<int64_t> DeleteExpiredEigrpRouteSnapshots(const Context& ctx, int64_t days) = 0;
};

}  // namespace lantix::store
