// Alert rules, alert instances and suppressions, and the network above an area.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/store.h"
#include "internal/base/json_bounded.h"

namespace lantix::store::postgres {

namespace {

// ScanRule reads these thirteen columns by position. They carry no table alias, so they suit
// queries over alert_rule alone.
constexpr std::string_view kRuleColumns =
    "id::text, name, COALESCE(description, ''), severity, event_type, condition::text, scope_type, "
    "scope_id::text, enabled, cooldown_secs, COALESCE(created_by::text, ''), created_at, updated_at";

// The fifteen instance columns, in the order scanAlertInstance reads them.
constexpr std::string_view kInstanceColumns =
    "id::text, rule_id::text, area_id::text, router_id, severity, status, summary, detail::text, entity_key, "
    "correlation_key, fired_at, resolved_at, acknowledged_at, acknowledged_by::text, triggering_event_id::text";

// Used by ListAlertInstances when the filter gives a limit below 1.
constexpr int64_t kDefaultInstancePage = 50;
// The ceiling for a page: a request for 5000 alerts gets at most 1000.
constexpr int64_t kMaxInstancePage = 1000;

// A stored JSON map: an object as it is, JSON null as absent (null), anything else
// (a list, a number, text that is not JSON) as an empty map.
nlohmann::json DecodeMap(std::string_view text) {
  nlohmann::json j = ParseBoundedOrDiscarded(text);
  if (j.is_discarded()) return nlohmann::json::object();
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

// Writes the value as it is, so a null map becomes the JSON text null, which DecodeMap reads back
// as null. Callers that want {} instead must substitute it first, as the rule writers do. Invalid
// UTF-8 makes dump throw, which is returned as kInvalid after the given phrase.
Result<std::string> EncodeMap(const nlohmann::json& m, std::string_view phrase) {
  try {
    return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("{}: {}", phrase, e.what()));
  }
}

// Expects exactly the columns of kRuleColumns. A condition that cannot be read becomes an empty
// map through DecodeMap, so the rule still loads.
Status ScanRule(const Row& row, store::AlertRule& r) {
  std::string condition;
  int64_t cooldown = 0;
  if (auto st = row.Scan(r.ID, r.Name, r.Description, r.Severity, r.EventType, condition, r.ScopeType, r.ScopeID,
                         r.Enabled, cooldown, r.CreatedBy, r.CreatedAt, r.UpdatedAt);
      !st)
    return st;
  r.CooldownSecs = cooldown;
  r.Condition = DecodeMap(condition);
  return Ok();
}

// The order must match kInstanceColumns and also the RETURNING lists written out in the two
// recovery methods. ListAlertInstances repeats this scan with a total behind it, so a new column
// has to be added there as well.
Status scanAlertInstance(const Row& row, store::AlertInstance& v) {
  std::string detail;
  if (auto st = row.Scan(v.ID, v.RuleID, v.AreaID, v.RouterID, v.Severity, v.Status, v.Summary, detail, v.EntityKey,
                         v.CorrelationKey, v.FiredAt, v.ResolvedAt, v.AcknowledgedAt, v.AcknowledgedBy,
                         v.TriggeringEventID);
      !st)
    return st;
  v.Detail = DecodeMap(detail);
  return Ok();
}

// "label" names the kind of row in a scan error, as in "scan firing alert". One failing row
// discards those collected before it.
Result<std::vector<store::AlertInstance>> collectAlertInstances(const Rows& rows, std::string_view label) {
  std::vector<store::AlertInstance> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    store::AlertInstance v;
    if (auto st = scanAlertInstance(row, v); !st) return FailWrap(st.error(), fmt::format("scan {}", label));
    out.push_back(std::move(v));
  }
  return out;
}

// Runs a query whose select list is kRuleColumns and reads all its rows; the first unreadable row
// fails the call.
Result<std::vector<store::AlertRule>> QueryRules(Store& s, const Context& ctx, std::string_view sql,
                                                 const Args& args, std::string_view phrase) {
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<store::AlertRule> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::AlertRule r;
    if (auto st = ScanRule(row, r); !st) return FailWrap(st.error(), "scan alert rule");
    out.push_back(std::move(r));
  }
  return out;
}

// Also used for UPDATE ... RETURNING. There the list holds exactly the alerts that statement
// changed, in their state after the change, so a caller learns which ones it has to act on.
Result<std::vector<store::AlertInstance>> QueryInstances(Store& s, const Context& ctx, std::string_view sql,
                                                         const Args& args, std::string_view phrase,
                                                         std::string_view label) {
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), phrase);
  return collectAlertInstances(*rows, label);
}

// Only a failed statement is an error. The number of rows touched is not reported, so updating or
// deleting an unknown ID gives Ok.
Status ExecPhrase(Store& s, const Context& ctx, std::string_view sql, const Args& args, std::string_view phrase) {
  auto tag = s.Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), phrase);
  return Ok();
}

// Binds NULL for an empty user, because an empty string cannot be cast to uuid. It appends one
// argument, so it must be called at the point where the creator's placeholder comes up.
void AddOptionalCreator(Args& args, const std::string& user_id) {
  if (user_id.empty()) args.AddNull();
  else args.Add(user_id);
}

}  // namespace

// ---- rules ----

Status Store::CreateAlertRule(const Context& ctx, store::AlertRule& rule) {
  // Runs before anything is encoded or sent, so a rule that fails validation does not reach the
  // database.
  if (auto st = store::ValidateAlertRule(rule); !st) return FailWrap(st.error(), "create alert rule");
  // A null condition is stored as {}, so a rule read back has a map there and not a null.
  auto condition = EncodeMap(rule.Condition->is_null() ? nlohmann::json::object() : *rule.Condition,
                             "marshal condition");
  if (!condition) return Fail(condition.error());
  Args args(rule.Name, rule.Description, rule.Severity, rule.EventType, *condition, rule.ScopeType, rule.ScopeID,
            rule.Enabled, rule.CooldownSecs);
  // The creator is $10, so it has to follow the nine arguments above.
  AddOptionalCreator(args, rule.CreatedBy);
  auto rows = QueryRow(ctx,
                       "INSERT INTO alert_rule (name, description, severity, event_type, condition, scope_type, "
                       "scope_id, enabled, cooldown_secs, created_by) "
                       "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7::uuid, $8, $9, $10::uuid) "
                       "RETURNING id::text, created_at, updated_at",
                       args);
  if (!rows) return FailWrap(rows.error(), "create alert rule");
  // Copies the server's ID and times into the caller's rule.
  if (auto st = rows->Scan(rule.ID, rule.CreatedAt, rule.UpdatedAt); !st) {
    return FailWrap(st.error(), "create alert rule");
  }
  return Ok();
}

Result<store::AlertRule> Store::GetAlertRule(const Context& ctx, const std::string& id) {
  const std::string phrase = fmt::format("get alert rule {}", id);
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM alert_rule WHERE id = $1::uuid", kRuleColumns), Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::AlertRule r;
  // Takes row 0 without testing for an empty result, counting on QueryRow to have failed in that
  // case.
  if (auto st = ScanRule((*rows)[0], r); !st) return FailWrap(st.error(), phrase);
  return r;
}

// Newest first. The filter is a fixed piece of SQL, so no argument is bound.
Result<std::vector<store::AlertRule>> Store::ListAlertRules(const Context& ctx, bool enabled_only) {
  std::string sql = fmt::format("SELECT {} FROM alert_rule", kRuleColumns);
  if (enabled_only) sql += " WHERE enabled = TRUE";
  sql += " ORDER BY created_at DESC";
  return QueryRules(*this, ctx, sql, Args(), "list alert rules");
}

Result<std::pair<std::vector<store::AlertRule>, int64_t>> Store::ListAlertRulesPaginated(
    const Context& ctx, bool enabled_only, store::PaginationParams page) {
  // Must come first, as Limit and Offset are bound below just as they stand.
  page.Normalize();
  const std::string where = enabled_only ? " WHERE enabled = TRUE" : "";
  // The count and the page share this WHERE text so that they describe the same set. They are
  // separate statements, so a rule added between them can make the total differ from what the
  // pages show.
  auto count = QueryRow(ctx, "SELECT COUNT(*) FROM alert_rule" + where, Args());
  if (!count) return FailWrap(count.error(), "count alert rules");
  int64_t total = 0;
  if (auto st = count->Scan(total); !st) return FailWrap(st.error(), "count alert rules");
  auto rules = QueryRules(*this, ctx,
                          fmt::format("SELECT {} FROM alert_rule{} ORDER BY created_at DESC LIMIT $1 OFFSET $2",
                                      kRuleColumns, where),
                          Args(page.Limit, page.Offset), "list alert rules paginated");
  if (!rules) return Fail(rules.error());
  return std::make_pair(std::move(*rules), total);
}

// Overwrites all editable columns but leaves created_by and created_at alone. The caller's
// UpdatedAt is not refreshed, and an ID that matches no row still gives Ok.
Status Store::UpdateAlertRule(const Context& ctx, store::AlertRule& rule) {
  if (auto st = store::ValidateAlertRule(rule); !st) return FailWrap(st.error(), "update alert rule");
  auto condition = EncodeMap(rule.Condition->is_null() ? nlohmann::json::object() : *rule.Condition,
                             "marshal condition");
  if (!condition) return Fail(condition.error());
  return ExecPhrase(*this, ctx,
                    "UPDATE alert_rule SET name = $1, description = $2, severity = $3, event_type = $4, "
                    "condition = $5::jsonb, scope_type = $6, scope_id = $7::uuid, enabled = $8, "
                    "cooldown_secs = $9, updated_at = NOW() WHERE id = $10::uuid",
                    Args(rule.Name, rule.Description, rule.Severity, rule.EventType, *condition, rule.ScopeType,
                         rule.ScopeID, rule.Enabled, rule.CooldownSecs, rule.ID),
                    "update alert rule");
}

Status Store::DeleteAlertRule(const Context& ctx, const std::string& id) {
  return ExecPhrase(*this, ctx, "DELETE FROM alert_rule WHERE id = $1::uuid", Args(id), "delete alert rule");
}

// ---- instances ----

Result<bool> Store::CreateAlertInstance(const Context& ctx, store::AlertInstance& instance) {
  // Encoded first, so a detail that cannot be serialised fails before any row is written.
  auto detail = EncodeMap(instance.Detail, "marshal alert detail");
  if (!detail) return Fail(detail.error());
  // An alert without a group becomes a group of its own under its entity key, so the methods that
  // work by correlation key can reach it too. The caller's object is changed as well, even when no
  // row is created.
  if (instance.CorrelationKey.empty()) instance.CorrelationKey = instance.EntityKey;
  // The conflict rule covers only firing and acknowledged rows. While an alert for a rule and
  // entity is active a second one is silently skipped; once it is resolved, the same pair can be
  // inserted again. Query is used and not QueryRow, because getting no row back is a normal
  // outcome.
  auto rows = Query(ctx,
                    "INSERT INTO alert_instance (rule_id, area_id, router_id, severity, status, summary, detail, "
                    "entity_key, correlation_key, triggering_event_id) "
                    "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7::jsonb, $8, $9, $10::uuid) "
                    "ON CONFLICT (rule_id, entity_key) WHERE status IN ('firing', 'acknowledged') DO NOTHING "
                    "RETURNING id::text, fired_at",
                    Args(instance.RuleID, instance.AreaID, instance.RouterID, instance.Severity, instance.Status,
                         instance.Summary, *detail, instance.EntityKey, instance.CorrelationKey,
                         instance.TriggeringEventID));
  if (!rows) return FailWrap(rows.error(), "create alert instance");
  // An empty result means an active alert already holds this rule and entity. The caller gets
  // false, and the instance's ID and FiredAt stay as they were.
  if (rows->empty()) return false;
  if (auto st = rows->Scan(instance.ID, instance.FiredAt); !st) return FailWrap(st.error(), "create alert instance");
  return true;
}

namespace {

// Rows per INSERT of CreateAlertInstances: large enough that a storm costs few
// statements, small enough that one statement stays well under the protocol limits.
constexpr size_t kInstanceChunk = 5000;

// PostgreSQL prints a uuid in lower case, so rule IDs are folded before they are compared with
// what it returns. Only A to Z are touched; digits and hyphens pass unchanged.
std::string LowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Batch form of CreateAlertInstance. created[i] belongs to instances[i] and is true only when that
// instance got a new row; it is false for a repeat within the batch and for one blocked by an
// active alert. If a chunk fails, the error takes the place of the flags, although instances of
// earlier chunks may already carry their new ID and FiredAt.
Result<std::vector<bool>> Store::CreateAlertInstances(const Context& ctx, std::vector<store::AlertInstance>& instances) {
  std::vector<bool> created(instances.size(), false);
  // Every detail is encoded before anything is written.
  std::vector<std::string> details(instances.size());
  for (size_t i = 0; i < instances.size(); ++i) {
    auto d = EncodeMap(instances[i].Detail, "marshal alert detail");
    if (!d) return Fail(d.error());
    details[i] = std::move(*d);
  }
  // Identifies an alert as the database does, by rule and entity key, with the rule ID folded
  // because uuid comparison ignores case.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<size_t> order;
  order.reserve(instances.size());
  for (size_t i = 0; i < instances.size(); ++i) {
    auto& inst = instances[i];
    if (inst.CorrelationKey.empty()) inst.CorrelationKey = inst.EntityKey;
    // The first instance of a pair wins. If entries 0 and 2 share a rule and entity and entry 1
    // differs, order becomes [0, 1] and created[2] stays false. Uniqueness here also means a
    // returned row can belong to only one instance.
    if (seen.emplace(LowerASCII(inst.RuleID), inst.EntityKey).second) order.push_back(i);
  }
  // Each column travels as one array, so a statement has eleven parameters however many rows it
  // inserts. The bits of "flags" say which optional values are present: 1 for the area, 2 for the
  // router, 4 for the event. The CASE turns the rest into NULL and keeps their empty text away
  // from the uuid cast. Ordering by n inserts the rows in the order of the batch.
  static constexpr std::string_view kSQL =
      "INSERT INTO alert_instance (rule_id, area_id, router_id, severity, status, summary, detail, "
      "entity_key, correlation_key, triggering_event_id) "
      "SELECT u.rule_id::uuid, CASE WHEN u.flags & 1 <> 0 THEN u.area_id::uuid END, "
      "CASE WHEN u.flags & 2 <> 0 THEN u.router_id END, u.severity, u.status, u.summary, u.detail::jsonb, "
      "u.entity_key, u.correlation_key, CASE WHEN u.flags & 4 <> 0 THEN u.event_id::uuid END "
      "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
      "$8::text[], $9::text[], $10::text[], $11::smallint[]) WITH ORDINALITY "
      "AS u(rule_id, area_id, router_id, severity, status, summary, detail, entity_key, correlation_key, "
      "event_id, flags, n) ORDER BY u.n "
      "ON CONFLICT (rule_id, entity_key) WHERE status IN ('firing', 'acknowledged') DO NOTHING "
      "RETURNING id::text, rule_id::text, entity_key, fired_at";
  // Steps through the deduplicated positions: 12000 of them give chunks of 5000, 5000 and 2000.
  // When there are none, no statement is sent.
  for (size_t start = 0; start < order.size(); start += kInstanceChunk) {
    const size_t end = std::min(order.size(), start + kInstanceChunk);
    std::vector<std::string> rule, area, router, severity, status, summary, detail, entity, correlation, event;
    std::vector<int16_t> flags;
    // Leads from a returned row back to its instance. Position cannot be used for that, since rows
    // skipped by the conflict rule are missing from the result.
    std::map<std::pair<std::string, std::string>, size_t> index;
    for (size_t k = start; k < end; ++k) {
      const size_t i = order[k];
      const auto& inst = instances[i];
      rule.push_back(inst.RuleID);
      // The empty text only fills the slot so that all the arrays stay the same length; the flag
      // bit is what marks the value as absent.
      area.push_back(inst.AreaID.value_or(""));
      router.push_back(inst.RouterID.value_or(""));
      severity.push_back(inst.Severity);
      status.push_back(inst.Status);
      summary.push_back(inst.Summary);
      // Moving is possible because a position occurs once in order, so each encoded detail is
      // consumed a single time.
      detail.push_back(std::move(details[i]));
      entity.push_back(inst.EntityKey);
      correlation.push_back(inst.CorrelationKey);
      event.push_back(inst.TriggeringEventID.value_or(""));
      // An instance with an area and a triggering event but no router gets 1 | 4 = 5. The bit
      // values must match the tests in kSQL.
      flags.push_back(static_cast<int16_t>((inst.AreaID ? 1 : 0) | (inst.RouterID ? 2 : 0) |
                                           (inst.TriggeringEventID ? 4 : 0)));
      index.emplace(std::make_pair(LowerASCII(inst.RuleID), inst.EntityKey), i);
    }
    auto rows = Query(ctx, kSQL,
                      Args(rule, area, router, severity, status, summary, detail, entity, correlation, event, flags));
    if (!rows) return FailWrap(rows.error(), "create alert instances");
    for (const Row& row : *rows) {
      std::string id, rule_id, entity_key;
      Time fired_at{};
      if (auto st = row.Scan(id, rule_id, entity_key, fired_at); !st) return FailWrap(st.error(), "create alert instances");
      // Both sides are folded to lower case, so a rule ID passed in capitals still finds its
      // instance.
      auto it = index.find({LowerASCII(rule_id), entity_key});
      if (it == index.end()) continue;
      instances[it->second].ID = std::move(id);
      instances[it->second].FiredAt = fired_at;
      // Set only for rows the server returned, meaning rows it really inserted.
      created[it->second] = true;
    }
  }
  return created;
}

Result<store::AlertInstance> Store::GetAlertInstance(const Context& ctx, const std::string& id) {
  const std::string phrase = fmt::format("get alert instance {}", id);
  auto rows =
      QueryRow(ctx, fmt::format("SELECT {} FROM alert_instance WHERE id = $1::uuid", kInstanceColumns), Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::AlertInstance v;
  // Relies on QueryRow yielding at least one row on success, since row 0 is read unchecked.
  if (auto st = scanAlertInstance((*rows)[0], v); !st) return FailWrap(st.error(), phrase);
  return v;
}

Result<std::pair<std::vector<store::AlertInstance>, int64_t>> Store::ListAlertInstances(
    const Context& ctx, const store::AlertInstanceFilter& f) {
  // Conditions and arguments grow together, and each condition names the placeholder of the
  // argument just added. Filtering on status and area gives "status = $1 AND area_id = $2::uuid".
  // Values are bound as arguments; only fixed column text goes into the SQL.
  std::vector<std::string> conds;
  Args args;
  auto add = [&](std::string_view column_op, auto value) {
    // Must precede the formatting, as args.size() then equals the number of the new placeholder.
    args.Add(value);
    conds.push_back(fmt::format("{} ${}", column_op, args.size()));
  };
  // An empty field in the filter means no restriction on that column.
  if (!f.Status.empty()) add("status =", f.Status);
  if (!f.Severity.empty()) add("severity =", f.Severity);
  if (!f.AreaID.empty()) {
    args.Add(f.AreaID);
    conds.push_back(fmt::format("area_id = ${}::uuid", args.size()));
  }
  if (!f.RuleID.empty()) {
    args.Add(f.RuleID);
    conds.push_back(fmt::format("rule_id = ${}::uuid", args.size()));
  }
  if (!f.RouterID.empty()) add("router_id =", f.RouterID);
  // A default Time stands for an open end. Both bounds are inclusive, so an alert fired exactly at
  // From or To is listed.
  if (f.From != Time{}) {
    args.Add(f.From);
    conds.push_back(fmt::format("fired_at >= ${}::timestamptz", args.size()));
  }
  if (f.To != Time{}) {
    args.Add(f.To);
    conds.push_back(fmt::format("fired_at <= ${}::timestamptz", args.size()));
  }
  std::string where;
  if (!conds.empty()) where = " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));

  // One statement for the page and its total: the total rides on every row (a
  // subquery the server runs once). Without a filter it is the kept count of
  // alert_instance_total rather than a count of the whole table.
  const std::string total_sql =
      where.empty() ? "SELECT n FROM alert_instance_total" : "SELECT COUNT(*) FROM alert_instance" + where;
  // Limits of 0, 200 and 5000 become 50, 200 and 1000. A negative offset is treated as 0, because
  // PostgreSQL rejects one.
  int64_t limit = f.Limit < 1 ? kDefaultInstancePage : std::min(f.Limit, kMaxInstancePage);
  int64_t offset = f.Offset < 0 ? 0 : f.Offset;
  // Remembers how many arguments belong to the filter. With two filters the page uses LIMIT $3
  // OFFSET $4, while the total subquery shares $1 and $2 with the outer query.
  const size_t n = args.size();
  // A copy, because the separate count further down needs the filter arguments alone; limit and
  // offset would have no placeholder there.
  Args page_args = args;
  page_args.Add(limit).Add(offset);
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, ({}) FROM alert_instance{} ORDER BY fired_at DESC LIMIT ${} OFFSET ${}",
                                kInstanceColumns, total_sql, where, n + 1, n + 2),
                    page_args);
  if (!rows) return FailWrap(rows.error(), "list alert instances");
  std::vector<store::AlertInstance> page;
  page.reserve(rows->size());
  int64_t total = 0;
  for (const Row& row : *rows) {
    store::AlertInstance v;
    std::string detail;
    // The total is the sixteenth column, which is why scanAlertInstance is not used here. It has
    // the same value in every row, so overwriting it each time does no harm.
    if (auto st = row.Scan(v.ID, v.RuleID, v.AreaID, v.RouterID, v.Severity, v.Status, v.Summary, detail,
                           v.EntityKey, v.CorrelationKey, v.FiredAt, v.ResolvedAt, v.AcknowledgedAt,
                           v.AcknowledgedBy, v.TriggeringEventID, total);
        !st)
      return FailWrap(st.error(), "scan alert instance");
    v.Detail = DecodeMap(detail);
    page.push_back(std::move(v));
  }
  if (page.empty()) {
    // A page past the end carries no row, so no total: count on its own.
    auto count = QueryRow(ctx, total_sql, args);
    if (!count) return FailWrap(count.error(), "count alert instances");
    if (auto st = count->Scan(total); !st) return FailWrap(st.error(), "count alert instances");
  }
  return std::make_pair(std::move(page), total);
}

// Only a firing alert changes. One already acknowledged keeps its first user and time, and a
// resolved one is not reopened. In those cases, and for an unknown ID, the call still returns Ok.
Status Store::AcknowledgeAlert(const Context& ctx, const std::string& id, const std::string& user_id) {
  return ExecPhrase(*this, ctx,
                    "UPDATE alert_instance SET status = 'acknowledged', acknowledged_at = NOW(), "
                    "acknowledged_by = $1::uuid WHERE id = $2::uuid AND status = 'firing'",
                    Args(user_id, id), fmt::format("acknowledge alert {}", id));
}

// Applies to firing and acknowledged alerts. One already resolved keeps its original resolved_at,
// so calling this twice does not move the time.
Status Store::ResolveAlert(const Context& ctx, const std::string& id) {
  return ExecPhrase(*this, ctx,
                    "UPDATE alert_instance SET status = 'resolved', resolved_at = NOW() "
                    "WHERE id = $1::uuid AND status IN ('firing', 'acknowledged')",
                    Args(id), fmt::format("resolve alert {}", id));
}

// Removes the row whatever its status is.
Status Store::DeleteAlertInstance(const Context& ctx, const std::string& id) {
  return ExecPhrase(*this, ctx, "DELETE FROM alert_instance WHERE id = $1::uuid", Args(id),
                    fmt::format("delete alert instance {}", id));
}

Status Store::DeleteAllAlertInstances(const Context& ctx) {
  return ExecPhrase(*this, ctx, "DELETE FROM alert_instance", Args(), "delete all alert instances");
}

// Acknowledged alerts count as firing here: both states are still active. An empty rule list
// returns at once without a query.
Result<std::vector<store::AlertInstance>> Store::ListFiringAlertsByRuleIDs(const Context& ctx,
                                                                          const std::vector<std::string>& rule_ids) {
  if (rule_ids.empty()) return std::vector<store::AlertInstance>{};
  return QueryInstances(*this, ctx,
                        fmt::format("SELECT {} FROM alert_instance WHERE rule_id = ANY($1::uuid[]) "
                                    "AND status IN ('firing', 'acknowledged')",
                                    kInstanceColumns),
                        Args(rule_ids), "list firing alerts by rule IDs", "firing alert");
}

// Age is measured from fired_at and status is not considered, so an alert that is still active
// goes too once it is old enough. With days = 30, one fired 31 days ago is deleted. Returns the
// number removed.
Result<int64_t> Store::DeleteExpiredAlertInstances(const Context& ctx, int64_t days) {
  auto tag = Exec(ctx, "DELETE FROM alert_instance WHERE fired_at < NOW() - INTERVAL '1 day' * $1", Args(days));
  if (!tag) return FailWrap(tag.error(), "delete expired alert instances");
  return tag->RowsAffected();
}

// Looks for the active alert of a rule and entity, acknowledged ones included. Errors are handed
// on without a phrase of their own, unlike in GetAlertInstance.
Result<store::AlertInstance> Store::GetFiringAlertByEntityKey(const Context& ctx, const std::string& rule_id,
                                                              const std::string& entity_key) {
  auto rows = QueryRow(ctx,
                       fmt::format("SELECT {} FROM alert_instance WHERE rule_id = $1::uuid AND entity_key = $2 "
                                   "AND status IN ('firing', 'acknowledged') LIMIT 1",
                                   kInstanceColumns),
                       Args(rule_id, entity_key));
  if (!rows) return Fail(rows.error());
  store::AlertInstance v;
  if (auto st = scanAlertInstance((*rows)[0], v); !st) return Fail(st.error());
  return v;
}

// Resolves active alerts of the entity that describe a loss: those whose detail has new_state
// "down" or "init" in any letter case, or whose rule watches device_removed or link_removed. An
// alert with new_state "Full" under another kind of rule stays open. A non-empty network_id keeps
// the change to that network, except that alerts without an area match regardless. It is compared
// as text, so it must be in the server's lower-case uuid form.
Result<std::vector<store::AlertInstance>> Store::ResolveAlertsForRecovery(const Context& ctx,
                                                                          const std::string& entity_key,
                                                                          const std::string& network_id) {
  // The RETURNING list is written out with the "ai." alias, but its order must remain that of
  // kInstanceColumns, because scanAlertInstance reads the rows.
  return QueryInstances(
      *this, ctx,
      fmt::format(
          "UPDATE alert_instance ai SET status = 'resolved', resolved_at = NOW() "
          "WHERE ai.entity_key = $1 AND ai.status IN ('firing', 'acknowledged') "
          "AND (LOWER(COALESCE(ai.detail->>'new_state', '')) IN ('down', 'init') "
          "     OR EXISTS (SELECT 1 FROM alert_rule r WHERE r.id = ai.rule_id "
          "                AND r.event_type IN ('device_removed', 'link_removed'))) "
          "AND ($2 = '' OR ai.area_id IS NULL OR EXISTS ("
          "     SELECT 1 FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
          "     JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
          "     JOIN autonomous_system asys ON asys.id = rd.as_id "
          "     WHERE a.id = ai.area_id AND asys.network_id::text = $2)) "
          "RETURNING {}",
          "ai.id::text, ai.rule_id::text, ai.area_id::text, ai.router_id, ai.severity, ai.status, ai.summary, "
          "ai.detail::text, ai.entity_key, ai.correlation_key, ai.fired_at, ai.resolved_at, ai.acknowledged_at, "
          "ai.acknowledged_by::text, ai.triggering_event_id::text"),
      Args(entity_key, network_id), "resolve alerts for recovery", "recovery-resolved alert");
}

// Each pair is an entity key and a network ID, and an empty network means any network. All pairs
// are handled in one UPDATE. An alert matched by two pairs, say one with its network and one with
// none, is still updated and returned once.
Result<std::vector<store::AlertInstance>> Store::ResolveAlertsForRecoveries(
    const Context& ctx, const std::vector<std::pair<std::string, std::string>>& recoveries) {
  if (recoveries.empty()) return std::vector<store::AlertInstance>{};
  // Parallel arrays that unnest joins again by position, so each pair must add one entry to both.
  std::vector<std::string> keys, networks;
  keys.reserve(recoveries.size());
  networks.reserve(recoveries.size());
  for (const auto& [key, network] : recoveries) {
    keys.push_back(key);
    networks.push_back(network);
  }
  // The conditions of ResolveAlertsForRecovery, with the pair taken from the list.
  return QueryInstances(
      *this, ctx,
      fmt::format(
          "UPDATE alert_instance ai SET status = 'resolved', resolved_at = NOW() "
          "FROM (SELECT DISTINCT k, n FROM unnest($1::text[], $2::text[]) AS u(k, n)) u "
          "WHERE ai.entity_key = u.k AND ai.status IN ('firing', 'acknowledged') "
          "AND (LOWER(COALESCE(ai.detail->>'new_state', '')) IN ('down', 'init') "
          "     OR EXISTS (SELECT 1 FROM alert_rule r WHERE r.id = ai.rule_id "
          "                AND r.event_type IN ('device_removed', 'link_removed'))) "
          "AND (u.n = '' OR ai.area_id IS NULL OR EXISTS ("
          "     SELECT 1 FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
          "     JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
          "     JOIN autonomous_system asys ON asys.id = rd.as_id "
          "     WHERE a.id = ai.area_id AND asys.network_id::text = u.n)) "
          "RETURNING {}",
          "ai.id::text, ai.rule_id::text, ai.area_id::text, ai.router_id, ai.severity, ai.status, ai.summary, "
          "ai.detail::text, ai.entity_key, ai.correlation_key, ai.fired_at, ai.resolved_at, ai.acknowledged_at, "
          "ai.acknowledged_by::text, ai.triggering_event_id::text"),
      Args(keys, networks), "resolve alerts for recovery", "recovery-resolved alert");
}

// Closes device_removed alerts whose device has in fact been seen since seen_after. The device is
// found by building the entity key from its router ID, where host() leaves out any prefix length;
// a change to how those keys are formed must be repeated here. Alerts fired at or after
// fired_before are left alone, however recently the device was seen.
Result<std::vector<store::AlertInstance>> Store::ResolveStuckDeviceDownAlerts(const Context& ctx, Time seen_after,
                                                                              Time fired_before) {
  return QueryInstances(
      *this, ctx,
      fmt::format("UPDATE alert_instance SET status = 'resolved', resolved_at = NOW() "
                  "WHERE status IN ('firing', 'acknowledged') AND fired_at < $2::timestamptz "
                  "AND rule_id IN (SELECT id FROM alert_rule WHERE event_type = 'device_removed') "
                  "AND EXISTS (SELECT 1 FROM device d WHERE 'device:' || host(d.router_id) = entity_key "
                  "            AND d.last_seen > $1::timestamptz) "
                  "RETURNING {}",
                  kInstanceColumns),
      Args(seen_after, fired_before), "resolve stuck device-down alerts", "stuck-resolved alert");
}

// Resolves the active members of a group and returns just those. Members resolved earlier keep
// their time and are not in the list, so a second call returns an empty one.
Result<std::vector<store::AlertInstance>> Store::ResolveAlertsByCorrelationKey(const Context& ctx,
                                                                               const std::string& key) {
  return QueryInstances(*this, ctx,
                        fmt::format("UPDATE alert_instance SET status = 'resolved', resolved_at = NOW() "
                                    "WHERE correlation_key = $1 AND status IN ('firing', 'acknowledged') "
                                    "RETURNING {}",
                                    kInstanceColumns),
                        Args(key), "resolve alerts by correlation key", "group-resolved alert");
}

// Touches only firing members: those acknowledged before keep their user and time and are not
// returned. In a group with two firing and one acknowledged alert the result has two entries.
Result<std::vector<store::AlertInstance>> Store::AcknowledgeAlertsByCorrelationKey(const Context& ctx,
                                                                                   const std::string& key,
                                                                                   const std::string& user_id) {
  return QueryInstances(*this, ctx,
                        fmt::format("UPDATE alert_instance SET status = 'acknowledged', acknowledged_at = NOW(), "
                                    "acknowledged_by = $2::uuid WHERE correlation_key = $1 AND status = 'firing' "
                                    "RETURNING {}",
                                    kInstanceColumns),
                        Args(key, user_id), "acknowledge alerts by correlation key", "group-acknowledged alert");
}

// Firing and acknowledged members both count as active. No order is promised.
Result<std::vector<store::AlertInstance>> Store::ListActiveAlertsByCorrelationKey(const Context& ctx,
                                                                                  const std::string& key) {
  return QueryInstances(*this, ctx,
                        fmt::format("SELECT {} FROM alert_instance WHERE correlation_key = $1 "
                                    "AND status IN ('firing', 'acknowledged')",
                                    kInstanceColumns),
                        Args(key), "list active alerts by correlation key", "group alert");
}

// ---- suppressions ----

Status Store::CreateAlertSuppression(const Context& ctx, store::AlertSuppression& s) {
  // Suppressing the same rule and entity again renews the entry: reason, user and time are
  // replaced. Because the conflict branch updates instead of doing nothing, RETURNING gives a row
  // in both cases and the scan below always has one to read.
  auto rows = QueryRow(ctx,
                       "INSERT INTO alert_suppression (rule_id, entity_key, reason, created_by) "
                       "VALUES ($1::uuid, $2, $3, $4::uuid) "
                       "ON CONFLICT (rule_id, entity_key) DO UPDATE SET reason = EXCLUDED.reason, "
                       "created_by = EXCLUDED.created_by, created_at = NOW() RETURNING created_at",
                       Args(s.RuleID, s.EntityKey, s.Reason, s.CreatedBy));
  if (!rows) return FailWrap(rows.error(), "create alert suppression");
  if (auto st = rows->Scan(s.CreatedAt); !st) return FailWrap(st.error(), "create alert suppression");
  return Ok();
}

// Returns Ok even when there was no such suppression.
Status Store::DeleteAlertSuppression(const Context& ctx, const std::string& rule_id, const std::string& entity_key) {
  return ExecPhrase(*this, ctx, "DELETE FROM alert_suppression WHERE rule_id = $1::uuid AND entity_key = $2",
                    Args(rule_id, entity_key), "delete alert suppression");
}

// The LEFT JOIN keeps a suppression whose rule cannot be found and gives it an empty rule name.
// Newest come first.
Result<std::vector<store::AlertSuppression>> Store::ListAlertSuppressions(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT s.rule_id::text, s.entity_key, s.reason, s.created_by::text, s.created_at, "
                    "COALESCE(r.name, '') FROM alert_suppression s LEFT JOIN alert_rule r ON r.id = s.rule_id "
                    "ORDER BY s.created_at DESC");
  if (!rows) return FailWrap(rows.error(), "list alert suppressions");
  std::vector<store::AlertSuppression> out;
  for (const Row& row : *rows) {
    store::AlertSuppression s;
    if (auto st = row.Scan(s.RuleID, s.EntityKey, s.Reason, s.CreatedBy, s.CreatedAt, s.RuleName); !st) {
      return FailWrap(st.error(), "scan alert suppression");
    }
    out.push_back(std::move(s));
  }
  return out;
}

// SELECT EXISTS yields one row in any case, so "not suppressed" arrives as false and not as a
// missing row. ListSuppressedEntityKeys answers the same question for many rules at once.
Result<bool> Store::IsAlertSuppressed(const Context& ctx, const std::string& rule_id, const std::string& entity_key) {
  auto rows = QueryRow(ctx,
                       "SELECT EXISTS (SELECT 1 FROM alert_suppression WHERE rule_id = $1::uuid AND entity_key = $2)",
                       Args(rule_id, entity_key));
  if (!rows) return FailWrap(rows.error(), "check alert suppression");
  bool found = false;
  if (auto st = rows->Scan(found); !st) return FailWrap(st.error(), "check alert suppression");
  return found;
}

Result<std::optional<std::map<std::string, std::set<std::string>>>> Store::ListSuppressedEntityKeys(
    const Context& ctx, const std::vector<std::string>& rule_ids) {
  // No rules asked for gives an empty optional, which differs from a present but empty map: the
  // latter means the rules were looked up and none has a suppression.
  if (rule_ids.empty()) return std::optional<std::map<std::string, std::set<std::string>>>{};
  auto rows = Query(ctx, "SELECT rule_id::text, entity_key FROM alert_suppression WHERE rule_id = ANY($1::uuid[])",
                    Args(rule_ids));
  if (!rows) return FailWrap(rows.error(), "list suppressed entity keys");
  std::map<std::string, std::set<std::string>> out;
  for (const Row& row : *rows) {
    std::string rule, key;
    if (auto st = row.Scan(rule, key); !st) return FailWrap(st.error(), "scan suppressed entity key");
    // Only rules with at least one suppression get an entry, so a caller must treat a missing rule
    // as having none.
    out[rule].insert(std::move(key));
  }
  return std::optional<std::map<std::string, std::set<std::string>>>(std::move(out));
}

// Lets a caller notice changes without loading the rules. Two rules with xmin 100 and 105 and no
// suppressions give "2:205/0:0"; if transaction 110 updates the first, the text becomes
// "2:215/0:0". The COALESCE supplies the 0 for an empty table. The text has no order, so it is
// only good for testing equality.
Result<std::string> Store::GetAlertRulesVersion(const Context& ctx) {
  // Every insert and update gives a row a new xmin and every delete lowers the count,
  // so the pair of count and xmin sum moves with each change of either table.
  auto rows = QueryRow(ctx,
                       "SELECT (SELECT count(*)::text || ':' || COALESCE(sum(xmin::text::bigint), 0)::text "
                       "        FROM alert_rule) || '/' || "
                       "       (SELECT count(*)::text || ':' || COALESCE(sum(xmin::text::bigint), 0)::text "
                       "        FROM alert_suppression)");
  if (!rows) return FailWrap(rows.error(), "get alert rules version");
  std::string v;
  if (auto st = rows->Scan(v); !st) return FailWrap(st.error(), "get alert rules version");
  return v;
}

// ---- hierarchy ----

Result<std::string> Store::GetNetworkIDForArea(const Context& ctx, const std::string& area_id) {
  // Climbs from the area through protocol instance, routing domain and autonomous system to the
  // network. These are inner joins, so an unknown area, or one with a missing parent, produces no
  // row. The phrase carries the area ID into each error.
  const std::string phrase = fmt::format("get network id for area {}", area_id);
  auto rows = QueryRow(ctx,
                       "SELECT asys.network_id::text FROM area a "
                       "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
                       "JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
                       "JOIN autonomous_system asys ON asys.id = rd.as_id WHERE a.id = $1::uuid",
                       Args(area_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  std::string id;
  if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), phrase);
  return id;
}

}  // namespace lantix::store::postgres
