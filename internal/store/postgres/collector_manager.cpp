// What the collector manager writes about the recorders it runs besides their status:
// the liveness of every tracked recorder in one statement per reconciliation.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

Result<int64_t> Store::TouchCollectorsLastSeen(const Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return int64_t{0};
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET last_seen = NOW() WHERE id = ANY($1::uuid[]) "
                  "AND (last_seen IS NULL OR last_seen < NOW() - INTERVAL '30 seconds')",
                  Args(ids));
  if (!tag) return FailWrap(tag.error(), "touch collectors last_seen");
  return tag->RowsAffected();
}

Status Store::MarkCollectorRunningOnData(const Context& ctx, const std::string& id) {
  // The condition and the write are one statement, so a "degraded" written by the
  // collector's runner a moment earlier is never replaced by a reader's older view.
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET status = 'running', last_error = NULL, last_seen = NOW(), "
                  "updated_at = NOW() WHERE id = $1::uuid AND (status IS NULL "
                  "OR status IN ('', 'pending', 'starting', 'discovering') "
                  "OR (status = 'running' AND (last_error IS NOT NULL OR last_seen IS NULL "
                  "OR last_seen < NOW() - INTERVAL '60 seconds')))",
                  Args(id));
  if (!tag) return FailWrap(tag.error(), "mark collector running");
  return Ok();
}

}  // namespace lantix::store::postgres
