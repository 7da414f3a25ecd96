// The monthly partitions of the history tables, kept outside the store contract: the
// engine's daily maintenance asks its store whether it offers them.
#pragma once

#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

class EventPartitioner {
 public:
  virtual ~EventPartitioner() = default;
  // The partition of the month holding `t` of the topology event history.
  virtual Status EnsureEventPartition(const Context& ctx, Time t) = 0;
  // Drops the event partitions wholly older than the retention.
  virtual Status DropExpiredPartitions(const Context& ctx, int64_t retention_days) = 0;
  // The same two for the interface utilisation history.
  virtual Status EnsureUtilizationPartition(const Context& ctx, Time t) = 0;
  virtual Status DropExpiredUtilizationPartitions(const Context& ctx, int64_t retention_days) = 0;
  // The three BGP history tables: the month of `t` and the next; drops return their number.
  virtual Status EnsureBGPHistoryPartitions(const Context& ctx, Time t) = 0;
  virtual Result<int64_t> DropExpiredBGPHistoryPartitions(const Context& ctx, int64_t retention_days) = 0;
};

}  // namespace lantix::store
