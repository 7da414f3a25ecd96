// System settings (one key/value table shared by every process), user settings, and
// the start-up question whether any stored secret exists.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json_depth.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Renders a key as a JSON string for error texts, so quotes and control characters in it are
// escaped: a"b becomes "a\"b".
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

// A missing key is an error with its own "not found" text, so callers can tell it from a setting
// stored as an empty string.
Result<std::string> Store::GetSystemSetting(const Context& ctx, const std::string& key) {
  auto rows = QueryRow(ctx, "SELECT value FROM system_setting WHERE key = $1", Args(key));
  if (!rows) {
    if (IsNoRows(rows.error()))
      return FailWrap(rows.error(), fmt::format("system setting {} not found", Quoted(key)));
    return FailWrap(rows.error(), fmt::format("get system setting {}", Quoted(key)));
  }
  std::string value;
  if (auto st = rows->Scan(value); !st)
    return FailWrap(st.error(), fmt::format("get system setting {}", Quoted(key)));
  // Decryption is given the setting's key, as encryption was in `SetSystemSetting`; the two calls
  // have to keep using the same arguments.
  if (IsCredentialSetting(key)) return decryptCred(key, value, key);
  return value;
}

Status Store::SetSystemSetting(const Context& ctx, const std::string& key, const std::string& value) {
  std::string stored = value;
  if (IsCredentialSetting(key)) {
    auto enc = encryptCred(key, value, key);
    // A failed encryption returns before the INSERT, so the plain value is never written in its
    // place and the stored setting stays as it was.
    if (!enc) return FailWrap(enc.error(), fmt::format("set system setting {}", Quoted(key)));
    stored = std::move(*enc);
  }
  auto res = Exec(ctx,
                  "INSERT INTO system_setting (key, value, updated_at) VALUES ($1, $2, NOW()) "
                  "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW()",
                  Args(key, stored));
  if (!res) return FailWrap(res.error(), fmt::format("set system setting {}", Quoted(key)));
  return Ok();
}

Result<std::map<std::string, std::string>> Store::ListSystemSettings(const Context& ctx) {
  auto rows = Query(ctx, "SELECT key, value FROM system_setting ORDER BY key");
  if (!rows) return FailWrap(rows.error(), "list system settings");
  std::map<std::string, std::string> out;
  for (Row row : *rows) {
    std::string k, v;
    if (auto st = row.Scan(k, v); !st) return FailWrap(st.error(), "scan system setting");
    // Credential settings are decrypted here as in `GetSystemSetting`, so the returned map holds
    // their plain values.
    if (IsCredentialSetting(k)) v = decryptCred(k, v, k);
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// In the first five tables any row counts, whatever it contains. An auth provider counts only with
// a secret set, and the system setting only when its value is not empty.
Result<bool> Store::HasCredentialData(const Context& ctx) {
  // Every table whose rows can hold a stored secret.
  auto rows = QueryRow(ctx,
                       "SELECT EXISTS (SELECT 1 FROM snmp_target) "
                       "OR EXISTS (SELECT 1 FROM snmp_credential_profile) "
                       "OR EXISTS (SELECT 1 FROM collector_config) "
                       "OR EXISTS (SELECT 1 FROM notification_channel) "
                       "OR EXISTS (SELECT 1 FROM user_mfa) "
                       "OR EXISTS (SELECT 1 FROM auth_provider WHERE secret IS NOT NULL) "
                       "OR EXISTS (SELECT 1 FROM system_setting WHERE key = $1 AND value <> '')",
                       Args(std::string(kSettingSNMPDefaultCommunity)));
  if (!rows) return FailWrap(rows.error(), "has credential data");
  bool any = false;
  if (auto st = rows->Scan(any); !st) return FailWrap(st.error(), "has credential data");
  return any;
}

Result<store::UserSettings> Store::GetUserSettings(const Context& ctx, const std::string& user_id) {
  auto rows = Query(ctx, "SELECT settings::text, updated_at FROM user_settings WHERE user_id = $1::uuid",
                    Args(user_id));
  if (!rows) return FailWrap(rows.error(), fmt::format("get user settings {}", user_id));
  store::UserSettings out;
  out.UserID = user_id;
  // A user without a row is not an error: the result carries the id and leaves `Settings` unset.
  if (rows->empty()) return out;
  std::string text;
  if (auto st = rows->Scan(text, out.UpdatedAt); !st)
    return FailWrap(st.error(), fmt::format("get user settings {}", user_id));
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(Code::kInternal, fmt::format("unmarshal user settings: {}", parsed.error().message()));
  out.Settings = std::move(*parsed);
  // Valid JSON may still be an array or a plain value, which callers expecting named settings
  // could not use.
  if (!out.Settings->is_object())
    return Fail(Code::kInternal, "unmarshal user settings: not a JSON object");
  return out;
}

Status Store::UpdateUserSettings(const Context& ctx, const std::string& user_id,
                                 const nlohmann::json& settings) {
  // The merge below depends on this: in PostgreSQL, `||` with an array operand builds an array
  // instead of merging keys.
  if (!settings.is_object()) return Fail(Code::kInvalid, "marshal user settings: not a JSON object");
  // Depth is checked before `dump`, which recurses once per nesting level.
  if (!JSONValueDepthWithin(settings))
    return Fail(Code::kInvalid, fmt::format("marshal user settings: {}", kJSONTooDeep));
  std::string text;
  try {
    // `dump` throws on strings that are not valid UTF-8; that is reported as invalid input.
    text = settings.dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal user settings: {}", e.what()));
  }
  // New settings are merged into the stored ones at the top level only. Stored {"a":1,"b":{"x":1}}
  // updated with {"b":{"y":2}} becomes {"a":1,"b":{"y":2}}: `a` stays, while `b` is replaced
  // whole. Leaving a key out therefore does not delete it.
  auto res = Exec(ctx,
                  "INSERT INTO user_settings (user_id, settings, updated_at) "
                  "VALUES ($1::uuid, $2::jsonb, NOW()) ON CONFLICT (user_id) DO UPDATE SET "
                  "settings = user_settings.settings || EXCLUDED.settings, updated_at = NOW()",
                  Args(user_id, text));
  if (!res) return FailWrap(res.error(), "update user settings");
  return Ok();
}

// ---- login attempts ----

Status Store::RecordLoginFailure(const Context& ctx, const std::string& username,
                                 int lockout_minutes, int threshold) {
  // Counting and locking happen in one statement, so failures arriving together are all counted.
  // With a threshold of 3 and 15 minutes, the first two failures store counts 1 and 2 without a
  // lock, the third locks for 15 minutes, and a fourth moves the end to 15 minutes from then. The
  // INSERT branch has its own CASE because a threshold of 1 must lock on the very first failure.
  // Below the threshold, an existing `locked_until` is left alone.
  auto res = Exec(ctx,
                  "INSERT INTO login_attempt AS a (username, failure_count, locked_until, last_attempt) "
                  "VALUES ($1, 1, CASE WHEN 1 >= $3::int "
                  "THEN NOW() + ($2::text || ' minutes')::interval END, NOW()) "
                  "ON CONFLICT (username) DO UPDATE SET failure_count = a.failure_count + 1, "
                  "last_attempt = NOW(), locked_until = CASE WHEN a.failure_count + 1 >= $3::int "
                  "THEN NOW() + ($2::text || ' minutes')::interval ELSE a.locked_until END",
                  Args(username, std::to_string(lockout_minutes), threshold));
  if (!res) return FailWrap(res.error(), "record login failure");
  return Ok();
}

namespace {

// The lock of one counter row: `where` picks the row with bound parameters $1 (and $2).
store::LoginLock ReadLock(Store& st, const Context& ctx, std::string_view table, std::string_view where,
                          const Args& args) {
  store::LoginLock out;
  // The remaining time is measured on the database's clock, the clock that set the lock.
  auto rows = st.Query(ctx,
                           fmt::format("SELECT (EXTRACT(EPOCH FROM (locked_until - NOW())) * 1000000)::bigint "
                                       "FROM {} WHERE {} AND locked_until IS NOT NULL",
                                       table, where),
                           args);
  if (!rows || rows->empty()) return out;
  int64_t micros = 0;
  if (auto ok = rows->Scan(micros); !ok) return out;
  // The query returns whole microseconds, so 90 seconds left arrive as 90000000. Zero or less
  // means the lock is over, and the row is then deleted along with its count, so the next failure
  // starts again at 1.
  if (micros > 0) {
    out.Locked = true;
    out.Remaining = std::chrono::microseconds(micros);
    return out;
  }
  // The lock has run out. Only a row whose lock is still run out goes: a failure
  // recorded meanwhile that set a new lock is kept.
  (void)st.Exec(ctx, fmt::format("DELETE FROM {} WHERE {} AND locked_until <= NOW()", table, where), args);
  return out;
}

}  // namespace

// Asking can also write: an expired lock's row is removed on the way.
store::LoginLock Store::IsLoginLocked(const Context& ctx, const std::string& username) {
  return ReadLock(*this, ctx, "login_attempt", "username = $1", Args(username));
}

// Clears the name's own counter and its counters for all addresses, where `ClearLoginFailuresFrom`
// spares the other addresses.
Status Store::ClearLoginFailures(const Context& ctx, const std::string& username) {
  auto res = Exec(ctx, "DELETE FROM login_attempt WHERE username = $1", Args(username));
  if (!res) return FailWrap(res.error(), "clear login failures");
  res = Exec(ctx, "DELETE FROM login_attempt_address WHERE username = $1", Args(username));
  if (!res) return FailWrap(res.error(), "clear login failures");
  return Ok();
}

Result<int64_t> Store::DeleteStaleLoginAttempts(const Context& ctx) {
  auto res = Exec(ctx, "DELETE FROM login_attempt WHERE last_attempt < NOW() - make_interval(days => $1)",
                  Args(store::kStaleLoginAttemptDays));
  if (!res) return FailWrap(res.error(), "delete stale login attempts");
  auto by_address =
      Exec(ctx, "DELETE FROM login_attempt_address WHERE last_attempt < NOW() - make_interval(days => $1)",
           Args(store::kStaleLoginAttemptDays));
  if (!by_address) return FailWrap(by_address.error(), "delete stale login attempts");
  // One total covers both tables, so a name with a stale row in each adds 2.
  return res->RowsAffected() + by_address->RowsAffected();
}

Status Store::RecordLoginFailureFrom(const Context& ctx, const std::string& username, const std::string& address,
                                     int lockout_minutes, int threshold) {
  // Same counting as `RecordLoginFailure`, but with one row per name and address. With a threshold
  // of 3, two failures from one address and two from another lock neither. The counter kept by
  // name alone is not touched here.
  auto res = Exec(ctx,
                  "INSERT INTO login_attempt_address AS a (username, address, failure_count, locked_until, "
                  "last_attempt) VALUES ($1, $2, 1, CASE WHEN 1 >= $4::int "
                  "THEN NOW() + ($3::text || ' minutes')::interval END, NOW()) "
                  "ON CONFLICT (username, address) DO UPDATE SET failure_count = a.failure_count + 1, "
                  "last_attempt = NOW(), locked_until = CASE WHEN a.failure_count + 1 >= $4::int "
                  "THEN NOW() + ($3::text || ' minutes')::interval ELSE a.locked_until END",
                  Args(username, address, std::to_string(lockout_minutes), threshold));
  if (!res) return FailWrap(res.error(), "record login failure");
  return Ok();
}

store::LoginLock Store::IsLoginLockedFrom(const Context& ctx, const std::string& username,
                                          const std::string& address) {
  // Only the lock of this exact pair is read; a lock on the name alone is what `IsLoginLocked`
  // reports.
  return ReadLock(*this, ctx, "login_attempt_address", "username = $1 AND address = $2", Args(username, address));
}

// Resets the counter kept by name and the one for this address. Counts and locks of the same name
// from other addresses stay in place.
Status Store::ClearLoginFailuresFrom(const Context& ctx, const std::string& username, const std::string& address) {
  auto res = Exec(ctx, "DELETE FROM login_attempt WHERE username = $1", Args(username));
  if (!res) return FailWrap(res.error(), "clear login failures");
  res = Exec(ctx, "DELETE FROM login_attempt_address WHERE username = $1 AND address = $2", Args(username, address));
  if (!res) return FailWrap(res.error(), "clear login failures");
  return Ok();
}

}  // namespace lantix::store::postgres
