// The month partitions of the three BGP history tables: the month of t and the next
// are made sure of each day, and months past retention are dropped whole.
#include <array>
#include <chrono>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

constexpr std::array<std::string_view, 3> kHistoryTables = {"bgp_best_path_history", "bgp_peer_history",
                                                            "bgp_rib_entry_history"};

// A time inside the calendar month after the month of t.
Time InNextMonth(Time t) {
  const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  const auto next = std::chrono::year_month_day(ymd.year() / ymd.month() / 1) + std::chrono::months(1);
  return std::chrono::sys_days(next);
}

}  // namespace

Status Store::EnsureBGPHistoryPartitions(const Context& ctx, Time t) {
  for (auto table : kHistoryTables) {
    if (auto st = ensureValidToPartition(ctx, table, t); !st) return st;
    if (auto st = ensureValidToPartition(ctx, table, InNextMonth(t)); !st) return st;
  }
  return Ok();
}

Result<int64_t> Store::DropExpiredBGPHistoryPartitions(const Context& ctx, int64_t retention_days) {
  return dropExpiredBGPHistoryPartitionsAt(ctx, retention_days, Now());
}

Result<int64_t> Store::dropExpiredBGPHistoryPartitionsAt(const Context& ctx, int64_t retention_days, Time now) {
  int64_t dropped = 0;
  for (auto table : kHistoryTables) {
    auto n = dropExpiredPartitionsForTableAt(ctx, table, retention_days, now);
    if (!n) return Fail(n.error());
    dropped += *n;
  }
  return dropped;
}

}  // namespace lantix::store::postgres
