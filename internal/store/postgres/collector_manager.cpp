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

}  // namespace lantix::store::postgres
