// API keys, user sessions and the audit log.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/store/errors.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Sends an empty string as SQL NULL. Addresses need this because the inet cast rejects ''.
std::optional<std::string> NullIfEmpty(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

// Columns are read by position, so this order must match the Scan call in ScanAPIKeys. key_hash is
// left out, so listed keys have an empty KeyHash.
constexpr std::string_view kAPIKeyListColumns =
    "id::text, user_id::text, name, key_prefix, role, is_active, created_at, last_used_at, "
    "expires_at, read_only";

Result<std::vector<store::APIKey>> ScanAPIKeys(const Rows& rows) {
  std::vector<store::APIKey> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    store::APIKey k;
    if (auto st = row.Scan(k.ID, k.UserID, k.Name, k.KeyPrefix, k.Role, k.IsActive, k.CreatedAt,
                           k.LastUsedAt, k.ExpiresAt, k.ReadOnly);
        !st)
      return FailWrap(st.error(), "scan API key");
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

// ---- API keys ----

Status Store::CreateAPIKey(const Context& ctx, store::APIKey& key) {
  // RETURNING hands back the ID and creation time the database gave the row, and Scan writes them
  // into the caller's key.
  auto rows = QueryRow(ctx,
                       "INSERT INTO api_key (user_id, name, key_hash, key_prefix, role, is_active, "
                       "expires_at, read_only) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8) "
                       "RETURNING id::text, created_at",
                       Args(key.UserID, key.Name, key.KeyHash, key.KeyPrefix, key.Role, key.IsActive,
                            key.ExpiresAt, key.ReadOnly));
  if (!rows) return FailWrap(rows.error(), "create API key");
  if (auto st = rows->Scan(key.ID, key.CreatedAt); !st) return FailWrap(st.error(), "create API key");
  return Ok();
}

// Only the owner's active flag filters the row: an inactive or expired key is still returned, and
// the caller must check IsActive and ExpiresAt. No match is a not-found error.
Result<store::APIKey> Store::GetAPIKeyByHash(const Context& ctx, const std::string& key_hash) {
  auto rows = QueryRow(ctx,
                       "SELECT k.id::text, k.user_id::text, k.name, k.key_hash, k.key_prefix, k.role, "
                       "k.is_active, k.created_at, k.last_used_at, k.expires_at, u.username, u.role, "
                       "k.read_only FROM api_key k JOIN app_user u ON u.id = k.user_id "
                       "WHERE k.key_hash = $1 AND u.is_active = TRUE",
                       Args(key_hash));
  if (!rows) return FailWrap(rows.error(), "get API key by hash");
  store::APIKey k;
  // Both roles are text, so swapping k.Role and k.OwnerRole here would raise no error. The order
  // follows the SELECT, where k.read_only comes last.
  if (auto st = rows->Scan(k.ID, k.UserID, k.Name, k.KeyHash, k.KeyPrefix, k.Role, k.IsActive,
                           k.CreatedAt, k.LastUsedAt, k.ExpiresAt, k.OwnerUsername, k.OwnerRole,
                           k.ReadOnly);
      !st)
    return FailWrap(st.error(), "get API key by hash");
  return k;
}

Result<std::vector<store::APIKey>> Store::ListAPIKeysByUser(const Context& ctx,
                                                            const std::string& user_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM api_key WHERE user_id = $1::uuid "
                                "ORDER BY created_at DESC",
                                kAPIKeyListColumns),
                    Args(user_id));
  if (!rows) return FailWrap(rows.error(), "list API keys by user");
  return ScanAPIKeys(*rows);
}

Result<std::vector<store::APIKey>> Store::ListAPIKeys(const Context& ctx) {
  auto rows =
      Query(ctx, fmt::format("SELECT {} FROM api_key ORDER BY created_at DESC", kAPIKeyListColumns));
  if (!rows) return FailWrap(rows.error(), "list API keys");
  return ScanAPIKeys(*rows);
}

// An unknown ID shows as zero affected rows, so a second delete of the same key returns not found.
// An ID that is not a UUID fails in the cast and gives a database error instead.
Status Store::DeleteAPIKey(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "DELETE FROM api_key WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "delete API key");
  if (res->RowsAffected() == 0)
    return Fail(store::NotFoundError(fmt::format("API key not found: {}", id)));
  return Ok();
}

// Does not look at the affected row count, so an ID that matches no key still returns Ok.
Status Store::UpdateAPIKeyLastUsed(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "UPDATE api_key SET last_used_at = NOW() WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "update API key last used");
  return Ok();
}

// ---- user sessions ----

Status Store::CreateUserSession(const Context& ctx, store::UserSession& session) {
  // An address that does not parse as inet fails the insert. The user agent is bound unchanged, so
  // an empty one is stored as ''.
  auto rows = QueryRow(ctx,
                       "INSERT INTO user_session (user_id, ip_address, user_agent, auth_provider) "
                       "VALUES ($1::uuid, $2::inet, $3, $4) RETURNING id::text, created_at, last_seen",
                       Args(session.UserID, NullIfEmpty(session.IPAddress), session.UserAgent,
                            NullIfEmpty(session.AuthProvider)));
  if (!rows) return FailWrap(rows.error(), "create user session");
  if (auto st = rows->Scan(session.ID, session.CreatedAt, session.LastSeen); !st)
    return FailWrap(st.error(), "create user session");
  return Ok();
}

Result<std::vector<store::UserSession>> Store::ListUserSessions(
    const Context& ctx, const store::UserSessionFilter& filter) {
  std::string sql =
      "SELECT s.id::text, s.user_id::text, u.username, host(s.ip_address), "
      "COALESCE(s.user_agent, ''), COALESCE(s.auth_provider, ''), s.created_at, s.last_seen, "
      "s.revoked, s.revoked_at FROM user_session s JOIN app_user u ON u.id = s.user_id";
  std::vector<std::string> conds;
  Args args;
  // The value is added before the condition is formatted, so args.size() is already the number of
  // its own placeholder, here $1.
  if (!filter.UserID.empty()) {
    args.Add(filter.UserID);
    conds.push_back(fmt::format("s.user_id = ${}::uuid", args.size()));
  }
  if (filter.ActiveOnly) conds.push_back("s.revoked = FALSE");
  if (!conds.empty()) sql += " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  sql += fmt::format(" ORDER BY s.last_seen DESC LIMIT {}", store::kUserSessionListLimit);
  auto rows = Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "list user sessions");
  std::vector<store::UserSession> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::UserSession s;
    std::optional<std::string> ip;
    if (auto st = row.Scan(s.ID, s.UserID, s.Username, ip, s.UserAgent, s.AuthProvider, s.CreatedAt,
                           s.LastSeen, s.Revoked, s.RevokedAt);
        !st)
      return FailWrap(st.error(), "scan user session");
    s.IPAddress = ip.value_or("");
    out.push_back(std::move(s));
  }
  return out;
}

// Testing revoked inside the UPDATE means a revoked session's last_seen cannot move. Unknown and
// revoked sessions give the same not-found error.
Status Store::UpdateSessionLastSeen(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx,
                  "UPDATE user_session SET last_seen = NOW() WHERE id = $1::uuid AND revoked = FALSE",
                  Args(id));
  if (!res) return FailWrap(res.error(), "update session last_seen");
  if (res->RowsAffected() == 0) return Fail(store::NotFoundError("session not found or revoked"));
  return Ok();
}

// Does not filter on revoked, so the owner of a revoked session can still be looked up.
Result<std::string> Store::GetUserSessionOwner(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx, "SELECT user_id::text FROM user_session WHERE id = $1::uuid", Args(id));
  if (!rows) return FailWrap(rows.error(), "get user session owner");
  std::string owner;
  if (auto st = rows->Scan(owner); !st) return FailWrap(st.error(), "get user session owner");
  return owner;
}

// Matching only unrevoked rows keeps the first revoked_at: a second call changes nothing and
// returns not found.
Status Store::RevokeUserSession(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx,
                  "UPDATE user_session SET revoked = TRUE, revoked_at = NOW() "
                  "WHERE id = $1::uuid AND revoked = FALSE",
                  Args(id));
  if (!res) return FailWrap(res.error(), "revoke user session");
  if (res->RowsAffected() == 0)
    return Fail(store::NotFoundError("session not found or already revoked"));
  return Ok();
}

// Finding no session to revoke is not an error here, unlike in RevokeUserSession. The version bump
// follows a successful update whatever its row count, and its status becomes the result.
Status Store::RevokeUserSessions(const Context& ctx, const std::string& user_id) {
  auto res = Exec(ctx,
                  "UPDATE user_session SET revoked = TRUE, revoked_at = NOW() "
                  "WHERE user_id = $1::uuid AND revoked = FALSE",
                  Args(user_id));
  if (!res) return FailWrap(res.error(), "revoke user sessions");
  // Ends the account's open access even when it holds no live session record.
  return BumpUserAuthVersion(ctx, user_id);
}

// Age is counted from last_seen, not from creation: with days = 90, a session last seen 91 days
// ago goes and one seen 89 days ago stays. A bind parameter cannot stand inside an INTERVAL
// literal, hence the multiplication.
Result<int64_t> Store::DeleteExpiredUserSessions(const Context& ctx, int days) {
  auto res = Exec(ctx, "DELETE FROM user_session WHERE last_seen < NOW() - $1::int * INTERVAL '1 day'",
                  Args(days));
  if (!res) return FailWrap(res.error(), "delete expired user sessions");
  return res->RowsAffected();
}

// ---- audit log ----

Status Store::InsertAuditLog(const Context& ctx, store::AuditLog& entry) {
  std::optional<std::string> detail;
  // JSON null is stored as SQL NULL, while an empty object is stored as {}. dump() throws on
  // strings that are not valid UTF-8, and the catch turns that into kInvalid before anything is
  // sent.
  if (!entry.Detail->is_null()) {
    try {
      detail = entry.Detail->dump();
    } catch (const std::exception& e) {
      return Fail(Code::kInvalid, fmt::format("marshal audit detail: {}", e.what()));
    }
  }
  // The zero time leaves the entry the database's.
  std::optional<Time> at;
  if (entry.CreatedAt != Time{}) at = entry.CreatedAt;
  auto rows = QueryRow(ctx,
                       "INSERT INTO audit_log (user_id, username, action, entity_type, entity_id, "
                       "detail, ip_address, created_at) VALUES ($1::uuid, $2, $3, $4, $5, $6::jsonb, $7::inet, "
                       "COALESCE($8::timestamptz, NOW())) "
                       "RETURNING id::text, created_at",
                       Args(entry.UserID, entry.Username, entry.Action, entry.EntityType,
                            entry.EntityID, detail, NullIfEmpty(entry.IPAddress), at));
  if (!rows) return FailWrap(rows.error(), "insert audit log");
  // CreatedAt is overwritten either way: with the database's time, or with the entry's own as
  // timestamptz keeps it, to the microsecond.
  if (auto st = rows->Scan(entry.ID, entry.CreatedAt); !st)
    return FailWrap(st.error(), "insert audit log");
  return Ok();
}

// One INSERT over parallel arrays writes the batch, so one bad value, such as an address that does
// not parse, refuses all of it.
Status Store::InsertAuditLogs(const Context& ctx, std::vector<store::AuditLog>& entries) {
  if (entries.empty()) return Ok();
  // Absent values travel as "" beside a flag each: 1 an account, 2 a detail, 4 an
  // address, 8 a time of its own.
  std::vector<std::string> user, name, action, type, entity, detail, ip;
  std::vector<Time> at;
  std::vector<int16_t> flags;
  // Each pass must push one element onto every array, since a skipped push would shift later
  // values onto the wrong entry. An entry with an account and an address but no detail or time
  // gets f = 1 | 4 = 5, with "" as its detail and the zero time in at.
  for (const auto& e : entries) {
    int16_t f = 0;
    std::string d;
    if (!e.Detail->is_null()) {
      try {
        d = e.Detail->dump();
      } catch (const std::exception& ex) {
        // Returns before the query runs, so nothing is written, not even the entries ahead of this
        // one.
        return Fail(Code::kInvalid, fmt::format("marshal audit detail: {}", ex.what()));
      }
      f |= 2;
    }
    if (e.UserID) f |= 1;
    if (!e.IPAddress.empty()) f |= 4;
    if (e.CreatedAt != Time{}) f |= 8;
    user.push_back(e.UserID.value_or(""));
    name.push_back(e.Username);
    action.push_back(e.Action);
    type.push_back(e.EntityType);
    entity.push_back(e.EntityID);
    detail.push_back(std::move(d));
    ip.push_back(e.IPAddress);
    at.push_back(e.CreatedAt);
    flags.push_back(f);
  }
  // The CASE tests keep '' away from the uuid, jsonb and inet casts, which would reject it, and
  // give NULL for an unset flag; the time falls back to NOW() instead. NOW() is fixed for the
  // transaction, so entries without a time of their own share one. n is the position in the
  // arrays, and ORDER BY u.n inserts in that order.
  auto rows = Query(ctx,
                    "INSERT INTO audit_log (user_id, username, action, entity_type, entity_id, detail, ip_address, "
                    "created_at) "
                    "SELECT CASE WHEN u.f & 1 <> 0 THEN u.uid::uuid END, u.name, u.action, u.type, u.entity, "
                    "CASE WHEN u.f & 2 <> 0 THEN u.detail::jsonb END, CASE WHEN u.f & 4 <> 0 THEN u.ip::inet END, "
                    "CASE WHEN u.f & 8 <> 0 THEN u.at ELSE NOW() END "
                    "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
                    "$8::timestamptz[], $9::smallint[]) WITH ORDINALITY "
                    "AS u(uid, name, action, type, entity, detail, ip, at, f, n) ORDER BY u.n "
                    "RETURNING id::text, created_at",
                    Args(user, name, action, type, entity, detail, ip, at, flags));
  if (!rows) return FailWrap(rows.error(), "insert audit logs");
  // The rows come back in the order they were inserted.
  size_t i = 0;
  for (Row row : *rows) {
    if (i >= entries.size()) break;
    if (auto st = row.Scan(entries[i].ID, entries[i].CreatedAt); !st) return FailWrap(st.error(), "insert audit logs");
    ++i;
  }
  return Ok();
}

Result<std::vector<store::AuditLog>> Store::ListSignInNetworks(const Context& ctx, int per_account, int limit) {
  // set_masklen changes only the prefix length; network() then clears the host bits, without which
  // each address would count as its own network. per_account is raised to at least 1, and a
  // negative limit, which PostgreSQL would reject, becomes 0 and returns no rows.
  auto rows = Query(ctx,
                    "WITH s AS ("
                    "  SELECT DISTINCT ON (user_id, net) user_id, username, ip_address, created_at FROM ("
                    "    SELECT user_id, username, ip_address, created_at, "
                    "      network(set_masklen(ip_address, CASE WHEN family(ip_address) = 4 THEN 24 ELSE 64 END)) AS net "
                    "    FROM audit_log WHERE entity_type = 'auth' AND action IN ('login', 'sso_login') "
                    "      AND user_id IS NOT NULL AND ip_address IS NOT NULL) a "
                    "  ORDER BY user_id, net, created_at DESC), "
                    "r AS (SELECT s.*, row_number() OVER (PARTITION BY user_id ORDER BY created_at DESC) AS k FROM s), "
                    "t AS (SELECT * FROM r WHERE k <= $1 ORDER BY created_at DESC LIMIT $2) "
                    "SELECT user_id::text, username, host(ip_address), created_at FROM t ORDER BY created_at",
                    Args(std::max(1, per_account), std::max(0, limit)));
  if (!rows) return FailWrap(rows.error(), "list sign-in networks");
  std::vector<store::AuditLog> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::AuditLog e;
    // The query does not select the action, so an sso_login also comes back as "login".
    e.Action = "login";
    e.EntityType = "auth";
    if (auto st = row.Scan(e.UserID, e.Username, e.IPAddress, e.CreatedAt); !st)
      return FailWrap(st.error(), "scan sign-in network");
    out.push_back(std::move(e));
  }
  return out;
}

Result<store::AuditLogPage> Store::ListAuditLogs(const Context& ctx,
                                                 const store::AuditLogFilter& filter) {
  std::vector<std::string> conds;
  Args args;
  // The value goes in before the condition is formatted, so args.size() is its placeholder number:
  // with UserID and Action set, the conditions are user_id = $1::uuid and action = $2.
  auto add = [&](std::string_view fmt_cond, const auto& value) {
    args.Add(value);
    conds.push_back(fmt::format(fmt::runtime(fmt_cond), args.size()));
  };
  if (!filter.UserID.empty()) add("user_id = ${}::uuid", filter.UserID);
  if (!filter.EntityType.empty()) add("entity_type = ${}", filter.EntityType);
  if (!filter.Action.empty()) add("action = ${}", filter.Action);
  if (filter.From != Time{}) add("created_at >= ${}", filter.From);
  if (filter.To != Time{}) add("created_at <= ${}", filter.To);
  std::string where = conds.empty() ? "" : " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));

  store::AuditLogPage out;
  // Must run before limit and offset join args: this statement has no placeholders for them, and
  // PostgreSQL refuses a bind with more parameters than the statement uses.
  auto count = QueryRow(ctx, "SELECT COUNT(*) FROM audit_log" + where, args);
  if (!count) return FailWrap(count.error(), "count audit logs");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count audit logs");

  // A limit below 1 becomes 50 and one above 1000 becomes 1000; a negative offset becomes 0.
  int64_t limit = filter.Limit < 1 ? 50 : std::min(filter.Limit, 1000);
  int64_t offset = std::max(filter.Offset, 0);
  args.Add(limit);
  args.Add(offset);
  // Limit and offset are the last two arguments, so with two filters set they are $3 and $4.
  auto rows = Query(ctx,
                    fmt::format("SELECT id::text, user_id::text, username, action, entity_type, "
                                "COALESCE(entity_id, ''), detail::text, host(ip_address), created_at "
                                "FROM audit_log{} ORDER BY created_at DESC LIMIT ${} OFFSET ${}",
                                where, args.size() - 1, args.size()),
                    args);
  if (!rows) return FailWrap(rows.error(), "list audit logs");
  for (Row row : *rows) {
    store::AuditLog e;
    std::optional<std::string> detail, ip;
    if (auto st = row.Scan(e.ID, e.UserID, e.Username, e.Action, e.EntityType, e.EntityID, detail,
                           ip, e.CreatedAt);
        !st)
      return FailWrap(st.error(), "scan audit log");
    // Text that does not parse, or parses to something other than an object, is replaced by an
    // empty object, so one such entry does not fail the whole page. A NULL detail leaves e.Detail
    // at its default.
    if (detail) {
      try {
        e.Detail = ParseBoundedOrThrow(*detail);
      } catch (const std::exception&) {
        e.Detail = nlohmann::json::object();
      }
      if (!e.Detail->is_object()) e.Detail = nlohmann::json::object();
    }
    e.IPAddress = ip.value_or("");
    out.Records.push_back(std::move(e));
  }
  return out;
}

// Age is counted from created_at, so an entry inserted with a time of its own older than the limit
// is deleted by the next call.
Result<int64_t> Store::DeleteExpiredAuditLogs(const Context& ctx, int days) {
  auto res = Exec(ctx, "DELETE FROM audit_log WHERE created_at < NOW() - $1::int * INTERVAL '1 day'",
                  Args(days));
  if (!res) return FailWrap(res.error(), "delete expired audit logs");
  return res->RowsAffected();
}

}  // namespace lantix::store::postgres
