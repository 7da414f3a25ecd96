// Stored collector configurations: their rows, run status, liveness, saved run-time
// state and version counting. The table is small but hot (a heartbeat every few
// seconds per recorder), so periodic reports that carry nothing new are filtered out
// inside the statements and cost no row version.
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/store/errors.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Accepts a null pointer, so a SecretAt result can be passed straight in. The type test must come
// before get_ref, which throws when the value is not a string.
bool IsNonEmptyString(const nlohmann::json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Joins the keys with dots: {"snmp", "v3_config", "auth_pass"} becomes "snmp.v3_config.auth_pass".
// The result goes into the labels handed to encryptCred and decryptCred, so it names the field
// without showing its value.
std::string PathText(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

// The member at `path` when every enclosing member is an object; null otherwise.
nlohmann::json* SecretAt(nlohmann::json& doc, const std::vector<std::string>& path) {
  // The returned pointer refers into `doc` itself, so assigning through it changes the document in
  // place. Nothing is created on the way: a missing key ends the walk with null.
  nlohmann::json* cur = &doc;
  for (const auto& key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Shared by the methods that find no row for an id, so that callers get the same error from each
// of them.
Status NotFound(const std::string& id) {
  return Fail(store::NotFoundError(fmt::format("collector config not found: {}", id)));
}

}  // namespace

// The order here is a contract with scanCollector, which reads the columns by position; a column
// added, removed or moved must be changed in both. COALESCE turns a NULL description into '' and a
// NULL enabled into false. collector_state is left out and is read through GetCollectorState.
const std::string& Store::collectorColumns() {
  static const std::string cols =
      "id::text, name, COALESCE(description, ''), config::text, COALESCE(enabled, false), "
      "area_id::text, status, last_seen, last_data_at, last_error, config_version, created_at, "
      "updated_at";
  return cols;
}

// Fills everything except Config, which comes back as JSON text in `raw_config` with its secrets
// still in stored form. The caller has to parse it and then run decryptCollectorJSONB.
Status Store::scanCollector(const Row& row, store::CollectorConfig& r, std::string& raw_config) {
  return row.Scan(r.ID, r.Name, r.Description, raw_config, r.Enabled, r.AreaID, r.Status,
                  r.LastSeen, r.LastDataAt, r.LastError, r.ConfigVersion, r.CreatedAt,
                  r.UpdatedAt);
}

// Both encryption on write and decryption on read walk this one list, so the two stay in step.
// Removing a path makes reads return the stored form of values already written; adding one sends
// values already in the table through decryptCred on the next read.
const std::vector<std::vector<std::string>>& Store::collectorSecretPaths() {
  // The SNMP community and SNMPv3 passphrases, and the OSPF and IS-IS authentication
  // keys. None is bound to the row (the document moves between rows on import).
  static const std::vector<std::vector<std::string>> paths = {
      {"snmp", "community"},         {"snmp", "v3_config", "auth_pass"},
      {"snmp", "v3_config", "priv_pass"}, {"ospf", "auth", "key"},
      {"ospf", "auth", "password"},  {"isis", "authentication", "key"},
  };
  return paths;
}

Result<std::string> Store::encryptCollectorJSONB(const nlohmann::json& config) const {
  // An absent document is written as given: the JSON null value.
  if (config.is_null()) return std::string("null");
  // Works on a copy, so the caller's record keeps its readable secrets after a create or update.
  nlohmann::json doc = config;
  for (const auto& p : collectorSecretPaths()) {
    nlohmann::json* v = SecretAt(doc, p);
    // Absent, empty and non-string values are left as they are; decryptCollectorJSONB skips by the
    // same test, so such values pass through unchanged both ways.
    if (!IsNonEmptyString(v)) continue;
    // One field that fails to encrypt abandons the whole document, and the callers then return
    // before running any SQL.
    auto enc = encryptCred("collector config field " + PathText(p), v->get<std::string>(), "");
    if (!enc) return Fail(enc.error());
    *v = std::move(*enc);
  }
  std::string text;
  // dump() throws on strings that are not valid UTF-8, so bad text in a config is reported as
  // kInvalid instead of escaping as an exception.
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal config: {}", e.what()));
  }
  return text;
}

// Changes `config` in place and reports no error, so one unreadable secret does not stop the rest
// of the record from loading.
void Store::decryptCollectorJSONB(nlohmann::json& config) const {
  // Without an encryptor the document is returned as stored; an unreadable secret reads
  // as empty, never as its stored form.
  if (!encryptor_) return;
  for (const auto& p : collectorSecretPaths()) {
    nlohmann::json* v = SecretAt(config, p);
    if (!IsNonEmptyString(v)) continue;
    *v = decryptCred("collector config field " + PathText(p), v->get<std::string>(), "");
  }
}

// All or nothing: a single row that fails to scan or parse fails the whole list, and the rows read
// before it are dropped.
Result<std::vector<store::CollectorConfig>> Store::scanCollectors(const Rows& rows) const {
  std::vector<store::CollectorConfig> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    store::CollectorConfig r;
    std::string raw;
    if (auto st = scanCollector(row, r, raw); !st) return FailWrap(st.error(), "scan config");
    try {
      r.Config = ParseBoundedOrThrow(raw);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal config: {}", e.what()));
    }
    decryptCollectorJSONB(r.Config);
    // HasISISBootstrapProvenance takes the whole record, so it is called only once the columns and
    // Config are filled in. getCollectorWhere keeps the same order.
    r.BootstrapProvisioned = store::HasISISBootstrapProvenance(r);
    out.push_back(std::move(r));
  }
  return out;
}

// `where` is pasted into the statement text, so it must be a fixed fragment written in code, as in
// the three callers; the variable part travels in `value`, bound as $1. As the fragment ends the
// statement, it may also carry a locking clause. `phrase` prefixes query and scan errors.
Result<store::CollectorConfig> Store::getCollectorWhere(const Context& ctx, std::string_view where,
                                                        const std::string& value,
                                                        std::string_view phrase) {
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM collector_config WHERE {}",
                                        collectorColumns(), where),
                       Args(value));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::CollectorConfig r;
  std::string raw;
  if (auto st = scanCollector((*rows)[0], r, raw); !st) return FailWrap(st.error(), phrase);
  try {
    r.Config = ParseBoundedOrThrow(raw);
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("unmarshal config: {}", e.what()));
  }
  decryptCollectorJSONB(r.Config);
  r.BootstrapProvisioned = store::HasISISBootstrapProvenance(r);
  return r;
}

Status Store::CreateCollectorConfig(const Context& ctx, store::CollectorConfig& record) {
  // Zero passes because it means "not set" and is stored as 1 below; -1 or anything above
  // kMaxConfigVersion is refused before any encryption or SQL.
  if (record.ConfigVersion < 0 || record.ConfigVersion > store::kMaxConfigVersion)
    return Fail(Error(Code::kInvalid, fmt::format("config_version must be from 1 to {}", store::kMaxConfigVersion)));
  auto doc = encryptCollectorJSONB(record.Config);
  if (!doc) return Fail(doc.error());
  const std::string status = record.Status.empty() ? "pending" : record.Status;
  const int64_t version = record.ConfigVersion == 0 ? 1 : record.ConfigVersion;
  auto rows = QueryRow(ctx,
                       "INSERT INTO collector_config "
                       "(name, description, config, enabled, area_id, status, config_version) "
                       "VALUES ($1, $2, $3::jsonb, $4, $5::uuid, $6, $7) "
                       "RETURNING id::text, created_at, updated_at",
                       Args(record.Name, record.Description, *doc, record.Enabled, record.AreaID,
                            status, version));
  if (!rows) return Fail(rows.error());
  // Only the values made by the database are copied back. A record passed in with an empty status
  // and version 0 still holds those, while its row has "pending" and 1.
  return rows->Scan(record.ID, record.CreatedAt, record.UpdatedAt);
}

Result<store::CollectorConfig> Store::GetCollectorConfig(const Context& ctx, const std::string& id) {
  return getCollectorWhere(ctx, "id = $1::uuid", id, "get collector config");
}

Result<store::CollectorConfig> Store::GetCollectorConfigByName(const Context& ctx,
                                                               const std::string& name) {
  return getCollectorWhere(ctx, "name = $1", name, "get collector config by name");
}

// FOR SHARE makes other transactions wait before they update or delete the row, while further
// share locks are still granted. The lock lasts until the transaction ends, so it is useful only
// when `ctx` runs inside one that also does the dependent work.
Result<store::CollectorConfig> Store::GetCollectorConfigByNameForShare(const Context& ctx,
                                                                       const std::string& name) {
  return getCollectorWhere(ctx, "name = $1 FOR SHARE", name,
                           "get collector config by name for share");
}

Result<std::vector<store::CollectorConfig>> Store::ListCollectorConfigs(const Context& ctx,
                                                                        bool enabled_only) {
  // With $1 false the condition holds for every row; with $1 true only rows with enabled = TRUE
  // remain, and a NULL enabled is left out, matching its reading as false. COLLATE "C" sorts by
  // byte value, whatever the database locale.
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM collector_config "
                                "WHERE (NOT $1::boolean OR enabled = TRUE) "
                                "ORDER BY name COLLATE \"C\"",
                                collectorColumns()),
                    Args(enabled_only));
  if (!rows) return FailWrap(rows.error(), "list collector configs");
  return scanCollectors(*rows);
}

Result<store::CollectorConfigPage> Store::ListCollectorConfigsPaginated(const Context& ctx,
                                                                        bool enabled_only,
                                                                        PaginationParams page) {
  // Must run before Limit and Offset are bound below. `page` is a by-value copy, so the caller's
  // parameters do not change.
  page.Normalize();
  store::CollectorConfigPage out;
  // The count and the page are separate statements and need the same WHERE condition, or Total
  // would not describe the listed rows. A collector added or removed between them can still make
  // the two differ slightly.
  auto count = QueryRow(ctx,
                        "SELECT count(*) FROM collector_config "
                        "WHERE (NOT $1::boolean OR enabled = TRUE)",
                        Args(enabled_only));
  if (!count) return FailWrap(count.error(), "count collector configs");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count collector configs");
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM collector_config "
                                "WHERE (NOT $1::boolean OR enabled = TRUE) "
                                "ORDER BY name COLLATE \"C\" LIMIT $2 OFFSET $3",
                                collectorColumns()),
                    Args(enabled_only, page.Limit, page.Offset));
  if (!rows) return FailWrap(rows.error(), "list collector configs paginated");
  auto records = scanCollectors(*rows);
  if (!records) return Fail(records.error());
  out.Records = std::move(*records);
  return out;
}

// The version is raised inside the statement and record.ConfigVersion is ignored, so two
// concurrent updates of a row at 7 leave it at 9 with neither step lost. The later write's
// contents win. Status, liveness columns and collector_state are untouched.
Status Store::UpdateCollectorConfig(const Context& ctx, const store::CollectorConfig& record) {
  auto doc = encryptCollectorJSONB(record.Config);
  if (!doc) return Fail(doc.error());
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET name = $2, description = $3, config = $4::jsonb, "
                  "enabled = $5, area_id = $6::uuid, config_version = config_version + 1, "
                  "updated_at = NOW() WHERE id = $1::uuid",
                  Args(record.ID, record.Name, record.Description, *doc, record.Enabled,
                       record.AreaID));
  if (!tag) return FailWrap(tag.error(), "update collector config");
  if (tag->RowsAffected() == 0) return NotFound(record.ID);
  return Ok();
}

Status Store::DeleteCollectorConfig(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "DELETE FROM collector_config WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), "delete collector config");
  if (tag->RowsAffected() == 0) return NotFound(id);
  return Ok();
}

// Marks each collector that refers to the profile as changed, though its own document stays the
// same. SaveCollectorStateForVersion calls holding the earlier version are then refused. A config
// without the snmp member or the id yields NULL and does not match; zero matches is a valid
// result.
Result<int64_t> Store::BumpCollectorVersionsByCredentialProfile(
    const Context& ctx, const std::string& credential_profile_id) {
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET config_version = config_version + 1, "
                  "updated_at = NOW() WHERE config->'snmp'->>'credential_profile_id' = $1",
                  Args(credential_profile_id));
  if (!tag) return FailWrap(tag.error(), "bump collector versions");
  return tag->RowsAffected();
}

Status Store::UpdateCollectorStatus(const Context& ctx, const std::string& id,
                                    const std::string& status,
                                    const std::optional<std::string>& last_error) {
  // IS DISTINCT FROM treats NULL as an ordinary value, so setting or clearing last_error counts as
  // a change, where <> would yield NULL and skip it. With an unchanged report every 5 seconds, a
  // write at 0 is followed by the next at about 65. Code judging age by last_seen must allow for
  // that lag.
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET status = $2, last_error = $3, last_seen = NOW(), "
                  "updated_at = NOW() WHERE id = $1::uuid AND (status IS DISTINCT FROM $2 "
                  "OR last_error IS DISTINCT FROM $3 OR last_seen IS NULL "
                  "OR last_seen < NOW() - INTERVAL '60 seconds')",
                  Args(id, status, last_error));
  if (!tag) return FailWrap(tag.error(), "update collector status");
  if (tag->RowsAffected() > 0) return Ok();
  // Zero updated rows can mean a filtered repeat or an unknown id; this query tells them apart, so
  // only the latter becomes NotFound. It runs only when nothing was written.
  auto exists = QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM collector_config WHERE id = $1::uuid)",
                         Args(id));
  bool found = false;
  if (exists) {
    if (auto st = exists->Scan(found); !st)
      return FailWrap(st.error(), "update collector status (existence check)");
  } else {
    return FailWrap(exists.error(), "update collector status (existence check)");
  }
  return found ? Ok() : NotFound(id);
}

// Writes at most about once a minute per collector and leaves updated_at alone. The row count is
// not examined, so a skipped write and an id without a row both return Ok.
Status Store::UpdateCollectorLastData(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET last_data_at = NOW() WHERE id = $1::uuid AND "
                  "(last_data_at IS NULL OR last_data_at < NOW() - INTERVAL '60 seconds')",
                  Args(id));
  if (!tag) return FailWrap(tag.error(), "update collector last_data_at");
  return Ok();
}

Status Store::SaveCollectorState(const Context& ctx, const std::string& id,
                                 const std::string& state) {
  // The comparison is on jsonb, so key order and spacing do not count: {"a":1,"b":2} equals
  // {"b":2,"a":1} and causes no write. A NULL state differs from any document, so the first save
  // goes through. config_version stays as it is, since state is not configuration.
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET collector_state = $2::jsonb, updated_at = NOW() "
                  "WHERE id = $1::uuid AND collector_state IS DISTINCT FROM $2::jsonb",
                  Args(id, state));
  if (!tag) return FailWrap(tag.error(), "save collector state");
  if (tag->RowsAffected() > 0) return Ok();
  auto exists = QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM collector_config WHERE id = $1::uuid)",
                         Args(id));
  if (!exists) return FailWrap(exists.error(), "save collector state (existence check)");
  bool found = false;
  if (auto st = exists->Scan(found); !st)
    return FailWrap(st.error(), "save collector state (existence check)");
  return found ? Ok() : NotFound(id);
}

// Saves state only while the row is still at the version the state was produced under. If the
// caller expects 4 and an update has moved the row to 5, nothing is written and the precondition
// error reports both numbers.
Status Store::SaveCollectorStateForVersion(const Context& ctx, const std::string& id,
                                           int64_t expected_version, const std::string& state) {
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET collector_state = $3::jsonb, updated_at = NOW() "
                  "WHERE id = $1::uuid AND config_version = $2 "
                  "AND collector_state IS DISTINCT FROM $3::jsonb",
                  Args(id, expected_version, state));
  if (!tag) return FailWrap(tag.error(), "save versioned collector state");
  if (tag->RowsAffected() > 0) return Ok();
  // No row was updated, so read back why: a different version, or a state already equal to the new
  // one.
  auto rows = QueryRow(ctx,
                       "SELECT config_version, collector_state IS NOT DISTINCT FROM $2::jsonb "
                       "FROM collector_config WHERE id = $1::uuid",
                       Args(id, state));
  if (!rows) return FailWrap(rows.error(), "save versioned collector state (verify row)");
  int64_t version = 0;
  bool same = false;
  if (auto st = rows->Scan(version, same); !st)
    return FailWrap(st.error(), "save versioned collector state (verify row)");
  // Same version and same state means there was nothing to write. Same version with another state
  // means the row changed between the two statements, for example through a concurrent save, and
  // is reported as a conflict.
  if (version == expected_version) {
    if (same) return Ok();
    return Fail(Code::kConflict,
                fmt::format("save versioned collector state: collector {} was not updated", id));
  }
  return Fail(store::WithDetail(store::ErrISISBootstrapHandoffPrecondition(),
                                fmt::format("collector {} config version is {}, expected {}", id,
                                            version, expected_version)));
}

Result<std::string> Store::GetCollectorState(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx,
                       "SELECT collector_state::text FROM collector_config WHERE id = $1::uuid",
                       Args(id));
  if (!rows) return FailWrap(rows.error(), "get collector state");
  std::optional<std::string> state;
  if (auto st = rows->Scan(state); !st) return FailWrap(st.error(), "get collector state");
  // A NULL state becomes an empty string. This cannot be confused with a saved state, because the
  // text of a jsonb value is never empty.
  return state.value_or("");
}

// Disabled collectors keep their state. The IS NOT NULL test keeps the returned count to rows
// really cleared, so an immediate second call returns 0 if nothing was saved in between.
Result<int64_t> Store::ClearAllCollectorStates(const Context& ctx) {
  auto tag = Exec(ctx,
                  "UPDATE collector_config SET collector_state = NULL, updated_at = NOW() "
                  "WHERE enabled = TRUE AND collector_state IS NOT NULL");
  if (!tag) return FailWrap(tag.error(), "clear all collector states");
  return tag->RowsAffected();
}

// Leaves out the config column, so nothing is parsed or decrypted and a malformed document cannot
// fail this list. There is no ORDER BY, so callers must not rely on the order.
Result<std::vector<store::CollectorLiveness>> Store::ListCollectorLiveness(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT id::text, name, COALESCE(enabled, false), status, last_data_at "
                    "FROM collector_config");
  if (!rows) return FailWrap(rows.error(), "list collector liveness");
  std::vector<store::CollectorLiveness> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::CollectorLiveness l;
    if (auto st = row.Scan(l.ID, l.Name, l.Enabled, l.Status, l.LastDataAt); !st)
      return FailWrap(st.error(), "scan collector liveness");
    out.push_back(std::move(l));
  }
  return out;
}

Result<Time> Store::DatabaseTime(const Context& ctx) {
  // clock_timestamp() keeps moving within a transaction, while NOW() stays at its start. Being the
  // database server's clock, which also stamps last_seen and last_data_at, it lets ages be
  // computed without skew from the application host.
  auto rows = QueryRow(ctx, "SELECT clock_timestamp()");
  if (!rows) return FailWrap(rows.error(), "read database time");
  Time t{};
  if (auto st = rows->Scan(t); !st) return FailWrap(st.error(), "read database time");
  return t;
}

}  // namespace lantix::store::postgres
