// Maintenance windows: periods during which alerts of a part of the network are not
// raised, and the coverage test the evaluator and the SNMP poller ask.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/store.h"
#include "internal/base/json_bounded.h"

namespace lantix::store::postgres {

namespace {

// Read by position in ScanWindow, so the two must change together. Description and creator turn
// NULL into an empty string, while recurrence keeps NULL so that "none" can be told from a value.
constexpr std::string_view kWindowColumns =
    "id::text, name, COALESCE(description, ''), scope_type, scope_id::text, start_time, end_time, recurring, "
    "recurrence::text, COALESCE(created_by::text, ''), created_at, updated_at";

Status ScanWindow(const Row& row, store::MaintenanceWindow& w) {
  std::optional<std::string> recurrence;
  if (auto st = row.Scan(w.ID, w.Name, w.Description, w.ScopeType, w.ScopeID, w.StartTime, w.EndTime, w.Recurring,
                         recurrence, w.CreatedBy, w.CreatedAt, w.UpdatedAt);
      !st)
    return st;
  // Cleared first, so a window object that is used again cannot keep the recurrence of an earlier
  // row.
  w.Recurrence.reset();
  if (recurrence) {
    nlohmann::json j = ParseBoundedOrDiscarded(*recurrence);
    // Only a JSON object is accepted. Stored text that does not parse, a list or a JSON null all
    // read as no recurrence, and the row itself still loads.
    if (!j.is_discarded() && j.is_object()) w.Recurrence = std::move(j);
  }
  return Ok();
}

// The result has two layers: the outer one fails when the JSON cannot be written, while an empty
// inner optional is a success that binds SQL NULL.
Result<std::optional<std::string>> EncodeRecurrence(const store::MaintenanceWindow& w) {
  // Both an absent recurrence and one holding JSON null become SQL NULL, so the column does not
  // store the jsonb value null.
  if (!w.Recurrence || (*w.Recurrence)->is_null()) return std::optional<std::string>{};
  try {
    // The strict handler throws on invalid UTF-8, which the catch reports as kInvalid.
    return std::optional<std::string>((*w.Recurrence)->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal recurrence: {}", e.what()));
  }
}

}  // namespace

// The recurrence is encoded before any statement is sent, so a window that cannot be serialised
// leaves the table untouched. On success the ID and both times are filled in from the new row.
Status Store::CreateMaintenanceWindow(const Context& ctx, store::MaintenanceWindow& w) {
  auto recurrence = EncodeRecurrence(w);
  if (!recurrence) return Fail(recurrence.error());
  Args args(w.Name, w.Description, w.ScopeType, w.ScopeID, w.StartTime, w.EndTime, w.Recurring, *recurrence);
  // An empty creator goes in as NULL, since '' would fail the $9::uuid cast. It is added after the
  // other eight arguments to land on $9.
  if (w.CreatedBy.empty()) args.AddNull();
  else args.Add(w.CreatedBy);
  auto rows = QueryRow(ctx,
                       "INSERT INTO maintenance_window (name, description, scope_type, scope_id, start_time, "
                       "end_time, recurring, recurrence, created_by) "
                       "VALUES ($1, $2, $3, $4::uuid, $5::timestamptz, $6::timestamptz, $7, $8::jsonb, $9::uuid) "
                       "RETURNING id::text, created_at, updated_at",
                       args);
  if (!rows) return FailWrap(rows.error(), "create maintenance window");
  if (auto st = rows->Scan(w.ID, w.CreatedAt, w.UpdatedAt); !st) {
    return FailWrap(st.error(), "create maintenance window");
  }
  return Ok();
}

Result<store::MaintenanceWindow> Store::GetMaintenanceWindow(const Context& ctx, const std::string& id) {
  const std::string phrase = fmt::format("get maintenance window {}", id);
  auto rows =
      QueryRow(ctx, fmt::format("SELECT {} FROM maintenance_window WHERE id = $1::uuid", kWindowColumns), Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::MaintenanceWindow w;
  // Reads row 0 directly, relying on QueryRow to yield a row whenever it succeeds.
  if (auto st = ScanWindow((*rows)[0], w); !st) return FailWrap(st.error(), phrase);
  return w;
}

// Returns past, current and future windows alike, latest start first; nothing is filtered by time.
Result<std::vector<store::MaintenanceWindow>> Store::ListMaintenanceWindows(const Context& ctx) {
  auto rows = Query(ctx, fmt::format("SELECT {} FROM maintenance_window ORDER BY start_time DESC", kWindowColumns));
  if (!rows) return FailWrap(rows.error(), "list maintenance windows");
  std::vector<store::MaintenanceWindow> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::MaintenanceWindow w;
    if (auto st = ScanWindow(row, w); !st) return FailWrap(st.error(), "scan maintenance window");
    out.push_back(std::move(w));
  }
  return out;
}

// Writes every editable column, so a window passed without a recurrence clears the stored one. The
// creator is left as it was, the caller's UpdatedAt is not refreshed, and an ID that matches no
// row still gives Ok.
Status Store::UpdateMaintenanceWindow(const Context& ctx, store::MaintenanceWindow& w) {
  auto recurrence = EncodeRecurrence(w);
  if (!recurrence) return Fail(recurrence.error());
  auto tag = Exec(ctx,
                  "UPDATE maintenance_window SET name = $1, description = $2, scope_type = $3, scope_id = $4::uuid, "
                  "start_time = $5::timestamptz, end_time = $6::timestamptz, recurring = $7, "
                  "recurrence = $8::jsonb, updated_at = NOW() WHERE id = $9::uuid",
                  Args(w.Name, w.Description, w.ScopeType, w.ScopeID, w.StartTime, w.EndTime, w.Recurring,
                       *recurrence, w.ID));
  if (!tag) return FailWrap(tag.error(), "update maintenance window");
  return Ok();
}

// Returns Ok whether or not the window existed.
Status Store::DeleteMaintenanceWindow(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "DELETE FROM maintenance_window WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), "delete maintenance window");
  return Ok();
}

// Deletes one-off windows a week after they end and returns how many went. One that ended eight
// days ago is removed, one that ended six days ago stays, and a recurring window is kept however
// old its end time is.
Result<int64_t> Store::DeleteExpiredMaintenanceWindows(const Context& ctx) {
  auto tag = Exec(ctx,
                  "DELETE FROM maintenance_window WHERE recurring = FALSE AND end_time < NOW() - INTERVAL '7 days'");
  if (!tag) return FailWrap(tag.error(), "delete expired maintenance windows");
  return tag->RowsAffected();
}

// BETWEEN includes both ends, so a check at exactly start_time or end_time is covered. An area is
// also covered by a window on its protocol instance, routing domain or network, found by climbing
// the parent tables. Any other scope type matches only a global window or one of its own type and
// ID. Where a parent is missing the subquery yields NULL, which matches nothing.
Result<bool> Store::IsInMaintenanceWindow(const Context& ctx, const std::string& scope_type,
                                          const std::string& scope_id, Time at) {
  auto rows = QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM maintenance_window mw "
      "WHERE $3::timestamptz BETWEEN mw.start_time AND mw.end_time AND ("
      "  mw.scope_type = 'global' "
      "  OR (mw.scope_type = $1 AND mw.scope_id = $2::uuid) "
      "  OR ($1 = 'area' AND mw.scope_type = 'protocol_instance' AND mw.scope_id = "
      "      (SELECT a.protocol_instance_id FROM area a WHERE a.id = $2::uuid)) "
      "  OR ($1 = 'area' AND mw.scope_type = 'routing_domain' AND mw.scope_id = "
      "      (SELECT pi.routing_domain_id FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      "       WHERE a.id = $2::uuid)) "
      "  OR ($1 = 'area' AND mw.scope_type = 'network' AND mw.scope_id = "
      "      (SELECT asys.network_id FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      "       JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
      "       JOIN autonomous_system asys ON asys.id = rd.as_id WHERE a.id = $2::uuid))))",
      Args(scope_type, scope_id, at));
  if (!rows) return FailWrap(rows.error(), "check maintenance window");
  bool covered = false;
  if (auto st = rows->Scan(covered); !st) return FailWrap(st.error(), "check maintenance window");
  return covered;
}

namespace {

// The 8-4-4-4-12 hexadecimal form; anything else cannot name a window's scope.
bool IsUUIDText(std::string_view s) {
  // 36 is 32 hexadecimal digits plus four hyphens. Checking the length first also settles that all
  // four hyphen positions exist.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The hyphens follow groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, then 18 and 23.
    // PostgreSQL itself accepts looser spellings, such as one without hyphens, but those are
    // turned down here.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Keeps order and duplicates; the query removes duplicates with SELECT DISTINCT. Filtering is
// needed because a single malformed entry would make the uuid[] cast fail the whole statement.
std::vector<std::string> UUIDsOnly(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (IsUUIDText(id)) out.push_back(id);
  return out;
}

}  // namespace

// Finds the active windows once in the "mw" part, then tests each area and device against them.
// The parent tables are joined with LEFT JOIN so that an area with no row, or with a missing
// parent, stays in the result and can still be covered by a global window. The scope rules must
// stay in step with IsInMaintenanceWindow.
Result<store::MaintenanceCoverage> Store::ListMaintenanceCoverage(const Context& ctx,
                                                                  const std::vector<std::string>& area_ids,
                                                                  const std::vector<std::string>& device_ids,
                                                                  Time at) {
  store::MaintenanceCoverage out;
  // An ID that is not a UUID fails the single check; here it is simply not covered.
  const std::vector<std::string> areas = UUIDsOnly(area_ids), devices = UUIDsOnly(device_ids);
  // With no usable ID left nothing can be covered, not even by a global window, so the query is
  // skipped.
  if (areas.empty() && devices.empty()) return out;
  // The scopes of IsInMaintenanceWindow, for every area and device of the lists at once.
  auto rows = Query(
      ctx,
      "WITH mw AS (SELECT scope_type, scope_id FROM maintenance_window "
      "            WHERE $3::timestamptz BETWEEN start_time AND end_time) "
      "SELECT 'area', x.id::text FROM (SELECT DISTINCT unnest($1::uuid[]) AS id) x "
      "LEFT JOIN area a ON a.id = x.id "
      "LEFT JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      "LEFT JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
      "LEFT JOIN autonomous_system asys ON asys.id = rd.as_id "
      "WHERE EXISTS (SELECT 1 FROM mw WHERE mw.scope_type = 'global' "
      "  OR (mw.scope_type = 'area' AND mw.scope_id = x.id) "
      "  OR (mw.scope_type = 'protocol_instance' AND mw.scope_id = a.protocol_instance_id) "
      "  OR (mw.scope_type = 'routing_domain' AND mw.scope_id = pi.routing_domain_id) "
      "  OR (mw.scope_type = 'network' AND mw.scope_id = asys.network_id)) "
      "UNION ALL "
      "SELECT 'device', y.id::text FROM (SELECT DISTINCT unnest($2::uuid[]) AS id) y "
      "WHERE EXISTS (SELECT 1 FROM mw WHERE mw.scope_type = 'global' "
      "  OR (mw.scope_type = 'device' AND mw.scope_id = y.id))",
      Args(areas, devices, at));
  if (!rows) return FailWrap(rows.error(), "check maintenance windows");
  for (const Row& row : *rows) {
    // "kind" is one of the two literals in the query, which is why the choice below needs only one
    // test. IDs come back in the server's lower-case form, and that is the form the sets hold.
    std::string kind, id;
    if (auto st = row.Scan(kind, id); !st) return FailWrap(st.error(), "check maintenance windows");
    (kind == "area" ? out.Areas : out.Devices).insert(std::move(id));
  }
  return out;
}

}  // namespace lantix::store::postgres
