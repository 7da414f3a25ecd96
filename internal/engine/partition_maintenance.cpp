// The daily maintenance of the time-partitioned history tables and the retention of
// the other histories: monthly partitions for this month and the next, expired
// partitions dropped, expired rows deleted. Every retention is read from the system
// settings at each run.
#include <charconv>

#include "internal/engine/engine.h"
#include "internal/store/partitions.h"

namespace lantix::engine {

namespace {

// The wait begins after a run has finished, so the start time moves by the length of each run and
// is not tied to a time of day.
constexpr std::chrono::hours kMaintenanceInterval{24};

// Moves to the same day of the next month and keeps the time of day. Adding a fixed 30 days would
// not do: from January 31 it lands in March, and February would get no partition.
Time AddCalendarMonth(Time t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const auto tod = t - day;
  std::chrono::year_month_day ymd(day);
  auto next = ymd + std::chrono::months(1);
  // January 31 plus one month gives February 31, which is not a valid date, so the last day of
  // February is used instead.
  if (!next.ok()) next = next.year() / next.month() / std::chrono::last;
  return std::chrono::sys_days(next) + tod;
}

Time SubtractCalendarDays(Time t, int64_t days) { return t - std::chrono::days(days); }

}  // namespace

// Reads a retention in days and returns the fallback when the setting cannot be read or is not a
// whole number of at least 1. "45" gives 45, while "45d", "0" and "-5" give the fallback. A bad
// setting thus never becomes a retention of zero days.
int64_t Engine::retentionSetting(const Context& ctx, const std::string& key, int64_t fallback) {
  auto v = store_.GetSystemSetting(ctx, key);
  if (!v) return fallback;
  int64_t n = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [p, ec] = std::from_chars(b, e, n);
  // from_chars stops at the first character that does not fit and still reports success, so the
  // end pointer has to be compared to reject trailing text.
  if (ec != std::errc() || p != e || n < 1) return fallback;
  return n;
}

// The first run happens at once, before any waiting, so a restart also creates partitions that are
// due.
void Engine::runPartitionMaintenance(const Context& ctx) {
  ensurePartitions(ctx);
  while (ctx.SleepFor(kMaintenanceInterval)) ensurePartitions(ctx);
}

// Runs the steps one after another; a failed step is logged and the next still runs, so one broken
// table does not hold up the others. Both row deletions and partition work require a store that
// implements EventPartitioner.
void Engine::ensurePartitions(const Context& ctx) {
  // The pointer form of the cast yields null for a store without partition support, where the
  // reference form would throw.
  auto* parts = dynamic_cast<store::EventPartitioner*>(&store_);
  if (!parts) return;
  // Read once, so the current and the next month come from the same instant even if the run
  // crosses a month boundary.
  const Time now = clockNow();
  const Time next = AddCalendarMonth(now);

  auto fail = [&](std::string_view message, const Error& err) { log_.Error(message, {logging::Err(err)}); };
  auto step = [&](std::string_view message, const Status& st) {
    if (!st) fail(message, st.error());
  };
  // Logs an error when the step failed and an info line only when something was removed, so a run
  // with nothing to do stays quiet.
  auto counted = [&](const Result<int64_t>& n, std::string_view ok, std::string_view failed, int64_t days,
                     const char* count_key) {
    if (!n) return fail(failed, n.error());
    if (*n > 0) log_.Info(ok, {logging::Int(count_key, *n), logging::Int("retention_days", days)});
  };
  auto counted_plain = [&](const Result<int64_t>& n, std::string_view ok, std::string_view failed) {
    if (!n) return fail(failed, n.error());
    if (*n > 0) log_.Info(ok, {logging::Int("deleted", *n)});
  };

  step("failed to ensure current month event partition", parts->EnsureEventPartition(ctx, now));
  // Created ahead of time so that rows written right after the month changes already have a
  // partition.
  step("failed to ensure next month event partition", parts->EnsureEventPartition(ctx, next));
  step("failed to drop expired event partitions",
       parts->DropExpiredPartitions(ctx, retentionSetting(ctx, "retention.events_days", retentionDays_)));
  step("failed to ensure current month utilization partition", parts->EnsureUtilizationPartition(ctx, now));
  step("failed to ensure next month utilization partition", parts->EnsureUtilizationPartition(ctx, next));
  step("failed to ensure BGP history partitions", parts->EnsureBGPHistoryPartitions(ctx, now));
  {
    const int64_t days = retentionSetting(ctx, "retention.bgp_history_days", 90);
    counted(parts->DropExpiredBGPHistoryPartitions(ctx, days), "dropped expired BGP history partitions",
            "failed to drop expired BGP history partitions", days, "dropped");
  }
  {
    const int64_t days = retentionSetting(ctx, "retention.bgp_peer_stats_days", 30);
    // This call takes a cutoff time instead of a number of days: a retention of 30 passes the
    // moment 30 days before now.
    counted(store_.DeleteExpiredBGPPeerStatSamples(ctx, SubtractCalendarDays(clockNow(), days)),
            "pruned BGP peer stat history", "failed to prune BGP peer stat history", days, "deleted");
  }
  {
    // One setting governs both the topology and the EIGRP route snapshots, and it is read once so
    // that both are pruned with the same number.
    const int64_t days = retentionSetting(ctx, "retention.snapshots_days", retentionDays_);
    counted(store_.DeleteExpiredSnapshots(ctx, days), "cleaned expired topology snapshots",
            "failed to clean expired snapshots", days, "deleted");
    counted(store_.DeleteExpiredEigrpRouteSnapshots(ctx, days), "cleaned expired EIGRP route snapshots",
            "failed to clean expired EIGRP route snapshots", days, "deleted");
  }
  {
    const int64_t days = retentionSetting(ctx, "retention.ssh_sessions_days", 90);
    counted(store_.DeleteExpiredSSHSessions(ctx, static_cast<int>(days)), "cleaned expired SSH sessions",
            "failed to clean expired SSH sessions", days, "deleted");
  }
  {
    const int64_t days = retentionSetting(ctx, "retention.audit_log_days", 90);
    counted(store_.DeleteExpiredAuditLogs(ctx, static_cast<int>(days)), "cleaned expired audit logs",
            "failed to clean expired audit logs", days, "deleted");
  }
  // Without the system setting the poller's own configured retention applies, so the
  // engine never drops utilisation months the poller still keeps.
  step("failed to drop expired utilization partitions",
       parts->DropExpiredUtilizationPartitions(ctx, retentionSetting(ctx, "snmp.stats_retention_days", statsRetentionDays_)));
  {
    const int64_t days = retentionSetting(ctx, "retention.alerts_days", 90);
    counted(store_.DeleteExpiredAlertInstances(ctx, days), "cleaned expired alert instances",
            "failed to clean expired alert instances", days, "deleted");
  }
  {
    const int64_t days = retentionSetting(ctx, "retention.incidents_days", 90);
    counted(store_.DeleteExpiredIncidents(ctx, days), "cleaned expired topology incidents",
            "failed to clean expired topology incidents", days, "deleted");
  }
  {
    const int64_t days = retentionSetting(ctx, "retention.user_sessions_days", 90);
    counted(store_.DeleteExpiredUserSessions(ctx, static_cast<int>(days)), "cleaned expired user sessions",
            "failed to clean expired user sessions", days, "deleted");
  }
  // The last three cleanups take no retention setting; the store alone decides what has expired,
  // so only the number of deleted rows is logged.
  counted_plain(store_.DeleteExpiredMaintenanceWindows(ctx), "cleaned expired maintenance windows",
                "failed to clean expired maintenance windows");
  counted_plain(store_.DeleteStaleLoginAttempts(ctx), "cleaned stale login attempts",
                "failed to clean stale login attempts");
  counted_plain(store_.DeleteExpiredMFAChallenges(ctx), "cleaned expired mfa challenges",
                "failed to clean expired mfa challenges");
}

}  // namespace lantix::engine
