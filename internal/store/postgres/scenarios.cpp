// Saved simulation scenarios: an opaque mutation list per owner, scope and name.
#include <fmt/format.h>

#include <algorithm>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

// Only the database-made fields are written back into `s`: ID, CreatedAt and UpdatedAt come from
// RETURNING. An unset Mutations is stored as the empty list "[]", while `s.Mutations` itself stays
// unset for the caller.
Status Store::CreateSimulationScenario(const Context& ctx, store::SimulationScenario& s) {
  auto rows = QueryRow(ctx,
                       "INSERT INTO simulation_scenario (user_id, scope_type, scope_id, name, description, "
                       "context_note, mutations, shared) VALUES ($1::uuid, $2, $3::uuid, $4, $5, $6, $7::jsonb, $8) "
                       "RETURNING id::text, created_at, updated_at",
                       Args(s.UserID, s.ScopeType, s.ScopeID, s.Name, s.Description, s.ContextNote,
                            s.Mutations.value_or("[]"), s.Shared));
  if (!rows) return FailWrap(rows.error(), "create simulation scenario");
  if (auto st = rows->Scan(s.ID, s.CreatedAt, s.UpdatedAt); !st) return FailWrap(st.error(), "create simulation scenario");
  return Ok();
}

// Selects by id alone: the owner and the shared flag are returned but take no part in the
// condition, unlike in the list query. The LEFT JOIN keeps a scenario whose user row is gone and
// gives it an empty username.
Result<store::SimulationScenario> Store::GetSimulationScenario(const Context& ctx, const std::string& id) {
  // Built before the query because both failure paths below wrap their error with it.
  const std::string phrase = fmt::format("get simulation scenario {}", id);
  auto rows = QueryRow(ctx,
                       "SELECT s.id::text, s.user_id::text, COALESCE(u.username, ''), s.scope_type, s.scope_id::text, "
                       "s.name, s.description, s.context_note, s.mutations::text, jsonb_array_length(s.mutations), "
                       "s.shared, s.created_at, s.updated_at FROM simulation_scenario s "
                       "LEFT JOIN app_user u ON u.id = s.user_id WHERE s.id = $1::uuid",
                       Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::SimulationScenario s;
  // Mutations is an optional field, so the JSON text is scanned into a plain string first and
  // moved in once the whole row has been read.
  std::string mutations;
  if (auto st = rows->Scan(s.ID, s.UserID, s.Username, s.ScopeType, s.ScopeID, s.Name, s.Description, s.ContextNote,
                           mutations, s.MutationCount, s.Shared, s.CreatedAt, s.UpdatedAt);
      !st)
    return FailWrap(st.error(), phrase);
  s.Mutations = std::move(mutations);
  return s;
}

Result<std::pair<std::vector<store::SimulationScenario>, int64_t>> Store::ListSimulationScenarios(
    const Context& ctx, const store::SimulationScenarioFilter& filter) {
  // Limits below 1 fall back to 50 and large ones are capped: 0 gives 50, 30 stays 30 and 500
  // gives 100.
  const int64_t limit = filter.Limit < 1 ? 50 : std::min<int64_t>(filter.Limit, 100);
  // The page and the number of all matches come from one statement (window count).
  auto rows = Query(ctx,
                    "SELECT s.id::text, s.user_id::text, COALESCE(u.username, ''), s.scope_type, s.scope_id::text, "
                    "s.name, s.description, s.context_note, jsonb_array_length(s.mutations), s.shared, s.created_at, "
                    "s.updated_at, COUNT(*) OVER () FROM simulation_scenario s "
                    "LEFT JOIN app_user u ON u.id = s.user_id "
                    "WHERE s.scope_type = $1 AND s.scope_id = $2::uuid AND (s.user_id = $3::uuid OR s.shared) "
                    "ORDER BY s.updated_at DESC LIMIT $4 OFFSET $5",
                    Args(filter.ScopeType, filter.ScopeID, filter.UserID, limit, filter.Offset));
  if (!rows) return FailWrap(rows.error(), "list simulation scenarios");
  std::vector<store::SimulationScenario> out;
  // The window count is the last column of every row, so each Scan writes the same number again.
  // When the page holds no rows, nothing is scanned and it stays 0.
  int64_t total = 0;
  for (Row r : *rows) {
    // The targets follow the column order of the SELECT. The list fetches only the number of
    // mutations, not their text, so Mutations stays unset here; the single lookup by id fills it.
    store::SimulationScenario s;
    if (auto st = r.Scan(s.ID, s.UserID, s.Username, s.ScopeType, s.ScopeID, s.Name, s.Description, s.ContextNote,
                         s.MutationCount, s.Shared, s.CreatedAt, s.UpdatedAt, total);
        !st)
      return FailWrap(st.error(), "scan simulation scenario");
    out.push_back(std::move(s));
  }
  return std::make_pair(std::move(out), total);
}

// Two absent values behave differently: a NULL context note keeps the stored one through COALESCE,
// but unset Mutations replace the stored list with "[]". Callers that only rename must therefore
// pass the current mutations along. Owner and scope are not updated, and `updated_at` moves the
// scenario to the front of the list order.
Status Store::UpdateSimulationScenario(const Context& ctx, const store::SimulationScenario& s) {
  auto tag = Exec(ctx,
                  "UPDATE simulation_scenario SET name = $2, description = $3, "
                  "context_note = COALESCE($4, context_note), mutations = $5::jsonb, shared = $6, "
                  "updated_at = now() WHERE id = $1::uuid",
                  Args(s.ID, s.Name, s.Description, s.ContextNote, s.Mutations.value_or("[]"), s.Shared));
  if (!tag) return FailWrap(tag.error(), "update simulation scenario");
  // An UPDATE that matches no id still succeeds in SQL, so the row count is what tells an unknown
  // scenario from a changed one.
  if (tag->RowsAffected() == 0) return Fail(ErrNoRows());
  return Ok();
}

Status Store::DeleteSimulationScenario(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "DELETE FROM simulation_scenario WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), "delete simulation scenario");
  // A second delete of the same id ends here with ErrNoRows, as the statement itself succeeds with
  // zero rows.
  if (tag->RowsAffected() == 0) return Fail(ErrNoRows());
  return Ok();
}

}  // namespace lantix::store::postgres
