// Retention of the EIGRP route snapshot history, run by the engine's daily maintenance.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

Result<int64_t> Store::DeleteExpiredEigrpRouteSnapshots(const Context& ctx, int64_t days) {
  return deleteExpiredEigrpRouteSnapshotsAt(ctx, days, Now());
}

Result<int64_t> Store::deleteExpiredEigrpRouteSnapshotsAt(const Context& ctx, int64_t days, Time now) {
  auto tag = Exec(ctx, "DELETE FROM eigrp_route_snapshot WHERE coverage_until < $1::timestamptz",
                  Args(retentionCutoff(now, days)));
  if (!tag) return FailWrap(tag.error(), "delete expired EIGRP route snapshots");
  return tag->RowsAffected();
}

}  // namespace lantix::store::postgres
