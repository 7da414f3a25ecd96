// Which collector covers which area: snapshot evidence (last_seen), retention claims
// (last_retained_at) and the collector's own health verdict, kept apart on one row per
// (collector, area). Heartbeats and health reports arrive periodically, so the
// statements write a row only when its value changed or its stamp is a minute old.
#include <fmt/format.h>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

Status Store::UpsertCollectorAreaCoverage(const Context& ctx, const std::string& collector_id,
                                          const std::string& area_id) {
  auto tag = Exec(ctx,
                  "INSERT INTO collector_area_coverage "
                  "(collector_config_id, area_id, last_seen, last_retained_at) "
                  "VALUES ($1::uuid, $2::uuid, NOW(), NOW()) "
                  "ON CONFLICT (collector_config_id, area_id) DO UPDATE SET "
                  "last_seen = NOW(), last_retained_at = NOW()",
                  Args(collector_id, area_id));
  if (!tag) return FailWrap(tag.error(), "upsert collector area coverage");
  return Ok();
}

Result<std::vector<std::string>> Store::TouchCollectorAreaRetention(
    const Context& ctx, const std::string& collector_id, const std::vector<std::string>& area_ids) {
  std::vector<std::string> out;
  if (area_ids.empty()) return out;
  // The owned set is evaluated once; the update's count is joined in so the statement
  // reads as depending on it, although a data-modifying CTE always runs.
  auto rows = Query(ctx,
                    "WITH owned AS MATERIALIZED ("
                    "  SELECT area_id FROM collector_area_coverage"
                    "  WHERE collector_config_id = $1::uuid AND area_id = ANY($2::uuid[])"
                    "), touched AS ("
                    "  UPDATE collector_area_coverage c SET last_retained_at = NOW()"
                    "  FROM owned o"
                    "  WHERE c.collector_config_id = $1::uuid AND c.area_id = o.area_id"
                    "    AND (c.last_retained_at IS NULL"
                    "         OR c.last_retained_at < NOW() - INTERVAL '60 seconds')"
                    "  RETURNING 1"
                    ") "
                    "SELECT o.area_id::text FROM owned o "
                    "CROSS JOIN (SELECT count(*) FROM touched) t ORDER BY o.area_id",
                    Args(collector_id, area_ids));
  if (!rows) return FailWrap(rows.error(), "touch collector area retention");
  out.reserve(rows->size());
  for (Row row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan retained collector area");
    out.push_back(std::move(id));
  }
  return out;
}

Status Store::DeleteCollectorAreaCoverage(const Context& ctx, const std::string& collector_id,
                                          const std::string& area_id) {
  auto tag = Exec(ctx,
                  "DELETE FROM collector_area_coverage "
                  "WHERE collector_config_id = $1::uuid AND area_id = $2::uuid",
                  Args(collector_id, area_id));
  if (!tag) return FailWrap(tag.error(), "delete collector area coverage");
  return Ok();
}

Status Store::SetCollectorAreaHealth(const Context& ctx, const std::string& collector_id,
                                     const std::string& area_id,
                                     const store::CollectorAreaHealth& health) {
  // A "verified" report always writes (it moves last_verified_at); any other report
  // writes only what differs from the stored verdict. An absent truncation flag leaves
  // the three truncation columns alone; an ongoing truncation keeps its first time.
  auto tag = Exec(
      ctx,
      "UPDATE collector_area_coverage SET "
      "  verification_state = $3::text,"
      "  verification_reason_code = $4::text,"
      "  last_verified_at = CASE WHEN $3::text = 'verified' THEN NOW() ELSE last_verified_at END,"
      "  lsdb_truncated = COALESCE($5::boolean, lsdb_truncated),"
      "  lsdb_lsa_count = CASE WHEN $5::boolean IS NULL THEN lsdb_lsa_count"
      "                        ELSE $6::integer END,"
      "  lsdb_truncated_at = CASE WHEN $5::boolean IS NULL THEN lsdb_truncated_at"
      "                           WHEN $5::boolean THEN COALESCE(lsdb_truncated_at, NOW())"
      "                           ELSE NULL END "
      "WHERE collector_config_id = $1::uuid AND area_id = $2::uuid AND ("
      "  $3::text = 'verified'"
      "  OR verification_state IS DISTINCT FROM $3::text"
      "  OR verification_reason_code IS DISTINCT FROM $4::text"
      "  OR ($5::boolean IS NOT NULL AND (lsdb_truncated IS DISTINCT FROM $5::boolean"
      "      OR lsdb_lsa_count IS DISTINCT FROM $6::integer)))",
      Args(collector_id, area_id, health.VerificationState, health.VerificationReasonCode,
           health.LSDBTruncated, health.LSDBLSACount));
  if (!tag) return FailWrap(tag.error(), "set collector area health");
  return Ok();
}

Result<int64_t> Store::DisableCollectorsByAreaIDs(const Context& ctx,
                                                  const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return int64_t{0};
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET enabled = FALSE, status = 'stopped', "
                  "updated_at = NOW() WHERE area_id = ANY($1::uuid[]) AND enabled = TRUE",
                  Args(area_ids));
  if (!tag) return FailWrap(tag.error(), "disable collectors by area");
  return tag->RowsAffected();
}

Result<int64_t> Store::CountLSDBTruncatedAreas(const Context& ctx,
                                               const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return int64_t{0};
  auto rows = QueryRow(ctx,
                       "SELECT count(DISTINCT area_id) FROM collector_area_coverage "
                       "WHERE area_id = ANY($1::uuid[]) AND lsdb_truncated",
                       Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "count lsdb truncated areas");
  int64_t n = 0;
  if (auto st = rows->Scan(n); !st) return FailWrap(st.error(), "count lsdb truncated areas");
  return n;
}

}  // namespace lantix::store::postgres
