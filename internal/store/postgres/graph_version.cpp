// The graph validator's name digest: one aggregate over the devices of the areas.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

// Names are joined in device-ID order, so the digest does not depend on row order. IN keeps a
// device of several areas to one entry, and a null name counts as empty.
Result<int64_t> Store::GetDeviceNamesDigestMulti(const Context& ctx, const std::vector<std::string>& area_ids) {
  // Skips the query; areas without devices also give 0, through the outer COALESCE.
  if (area_ids.empty()) return int64_t{0};
  auto rows = QueryRow(ctx,
                       "SELECT COALESCE(hashtextextended(string_agg(d.id::text || '/' || COALESCE(d.hostname, '') "
                       "|| '/' || COALESCE(d.dns_name, ''), ',' ORDER BY d.id), 0), 0) FROM device d "
                       "WHERE d.id IN (SELECT device_id FROM device_area_membership WHERE area_id = ANY($1::uuid[]))",
                       Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "get device names digest");
  int64_t digest = 0;
  if (auto st = rows->Scan(digest); !st) return FailWrap(st.error(), "get device names digest");
  return digest;
}

}  // namespace lantix::store::postgres
