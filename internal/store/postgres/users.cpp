// User accounts and refresh tokens. The one piece of logic is the rule that no update
// or deletion may leave the system without an active administrator: the target's row
// is locked, then a transaction-scoped advisory lock serialises every such check in
// every process, and the count runs as a fresh statement after the lock is held, so a
// second transaction that waited sees the first one's committed change.
#include <fmt/format.h>

#include "internal/store/errors.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The full user columns: never the password hash.
constexpr std::string_view kUserColumns =
    "u.id::text, u.username, COALESCE(u.display_name, ''), u.role, u.auth_source, u.is_active, "
    "u.force_password_change, (m.user_id IS NOT NULL), u.scim_external_id, "
    "u.scim_provider_id::text, u.scim_managed, u.created_at, u.updated_at";
// The test for a confirmed enrolment sits in the join condition on purpose. In a WHERE clause it
// would drop every user without confirmed MFA; here such a user stays in the result with a null
// m.user_id, which the column list turns into false.
constexpr std::string_view kUserFrom =
    "FROM app_user u LEFT JOIN user_mfa m ON m.user_id = u.id AND m.confirmed_at IS NOT NULL";

// Shared by the writes that match no row, so that they all name the missing id in the same way.
Status UserNotFound(const std::string& id) {
  return Fail(store::NotFoundError(fmt::format("user not found: {}", id)));
}

}  // namespace

// The argument is whatever follows the FROM clause, not just a condition: the list methods pass an
// ORDER BY. Values belong in numbered parameters, since this text goes into the statement as it
// is.
std::string Store::userSelect(std::string_view where) {
  return fmt::format("SELECT {} {} {}", kUserColumns, kUserFrom, where);
}

// Reads by position, so the order here has to match kUserColumns exactly; a column added to one
// has to be added at the same place in the other. The password hash is not selected and stays at
// its default.
Status Store::scanUser(const Row& row, store::AppUser& u) {
  return row.Scan(u.ID, u.Username, u.DisplayName, u.Role, u.AuthSource, u.IsActive,
                  u.ForcePasswordChange, u.MFAEnabled, u.SCIMExternalID, u.SCIMProviderID,
                  u.SCIMManaged, u.CreatedAt, u.UpdatedAt);
}

// The first row that cannot be read fails the whole call, so a caller never gets a partial list.
Result<std::vector<store::AppUser>> Store::scanUsers(const Rows& rows) {
  std::vector<store::AppUser> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    store::AppUser u;
    if (auto st = scanUser(row, u); !st) return FailWrap(st.error(), "scan user");
    out.push_back(std::move(u));
  }
  return out;
}

Result<store::AppUser> Store::GetUser(const Context& ctx, const std::string& id) {
  // An empty result arrives as an error from QueryRow, which DeleteUser also relies on, so row 0
  // exists once the check below has passed.
  auto rows = QueryRow(ctx, userSelect("WHERE u.id = $1::uuid"), Args(id));
  const std::string phrase = fmt::format("get user {}", id);
  if (!rows) return FailWrap(rows.error(), phrase);
  store::AppUser u;
  if (auto st = scanUser((*rows)[0], u); !st) return FailWrap(st.error(), phrase);
  return u;
}

// Unlike the shared column list, this one reads the password hash. An account without one gives an
// empty string. The MFA and SCIM fields are not loaded here and keep their defaults, so they say
// nothing about the account.
Result<store::AppUser> Store::GetUserByUsername(const Context& ctx, const std::string& username) {
  auto rows = QueryRow(ctx,
                       "SELECT id::text, username, COALESCE(password_hash, ''), "
                       "COALESCE(display_name, ''), role, auth_source, is_active, "
                       "force_password_change, created_at, updated_at FROM app_user "
                       "WHERE username = $1",
                       Args(username));
  const std::string phrase = fmt::format("get user by username {}", username);
  if (!rows) return FailWrap(rows.error(), phrase);
  store::AppUser u;
  if (auto st = rows->Scan(u.ID, u.Username, u.PasswordHash, u.DisplayName, u.Role, u.AuthSource,
                           u.IsActive, u.ForcePasswordChange, u.CreatedAt, u.UpdatedAt);
      !st)
    return FailWrap(st.error(), phrase);
  return u;
}

// Reads just the fields that describe the current access of an account, without the join to the
// MFA table.
Result<store::UserAuthState> Store::GetUserAuthState(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx, "SELECT id::text, role, is_active, auth_version FROM app_user WHERE id = $1::uuid",
                       Args(id));
  const std::string phrase = fmt::format("get user auth state {}", id);
  if (!rows) return FailWrap(rows.error(), phrase);
  store::UserAuthState s;
  if (auto st = rows->Scan(s.ID, s.Role, s.IsActive, s.AuthVersion); !st) return FailWrap(st.error(), phrase);
  return s;
}

// The increment happens inside the database, so two calls at the same time raise the version by
// two instead of overwriting each other. An id that matches no user is not reported as an error.
Status Store::BumpUserAuthVersion(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "UPDATE app_user SET auth_version = auth_version + 1 WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "bump user auth version");
  return Ok();
}

Result<std::vector<store::AppUser>> Store::ListUsers(const Context& ctx) {
  auto rows = Query(ctx, userSelect("ORDER BY u.username"));
  if (!rows) return FailWrap(rows.error(), "list users");
  return scanUsers(*rows);
}

Result<store::UserPage> Store::ListUsersPaginated(const Context& ctx, PaginationParams page) {
  // The parameters are passed by value, so this adjusts a local copy and has to run before Limit
  // and Offset go into the query.
  page.Normalize();
  store::UserPage out;
  // The total comes from its own statement, so a user added between the two queries can appear in
  // the page without being counted.
  auto count = QueryRow(ctx, "SELECT count(*) FROM app_user");
  if (!count) return FailWrap(count.error(), "count users");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count users");
  // Ordering by username gives the pages a fixed sequence; without it the database could return a
  // row on two pages or on none. A limit of 50 with an offset of 100 gives users 101 to 150.
  auto rows = Query(ctx, userSelect("ORDER BY u.username LIMIT $1 OFFSET $2"),
                    Args(page.Limit, page.Offset));
  if (!rows) return FailWrap(rows.error(), "list users paginated");
  auto users = scanUsers(*rows);
  if (!users) return Fail(users.error());
  out.Records = std::move(*users);
  return out;
}

// Writes back into the argument: an empty AuthSource becomes "local", and the id and both
// timestamps come from the inserted row.
Status Store::CreateUser(const Context& ctx, store::AppUser& user) {
  if (user.AuthSource.empty()) user.AuthSource = "local";
  // An account without a password is stored with a null hash rather than an empty string, which is
  // the reverse of what GetUserByUsername does when reading.
  std::optional<std::string> hash;
  if (!user.PasswordHash.empty()) hash = user.PasswordHash;
  auto rows = QueryRow(ctx,
                       "INSERT INTO app_user (username, password_hash, display_name, role, "
                       "is_active, auth_source) VALUES ($1, $2, $3, $4, $5, $6) "
                       "RETURNING id::text, created_at, updated_at",
                       Args(user.Username, hash, user.DisplayName, user.Role, user.IsActive,
                            user.AuthSource));
  if (!rows) return FailWrap(rows.error(), "create user");
  if (auto st = rows->Scan(user.ID, user.CreatedAt, user.UpdatedAt); !st)
    return FailWrap(st.error(), "create user");
  return Ok();
}

// Common path for updates of one user. The clause becomes part of the SQL text, so callers pass
// fixed text and put values in args. The id must be the first argument because the WHERE clause
// uses $1; the clause's own values start at $2.
Status Store::updateUserByID(const Context& ctx, std::string_view set_clause, const Args& args,
                             std::string_view phrase, const std::string& id) {
  auto res = Exec(ctx, fmt::format("UPDATE app_user SET {}, updated_at = NOW() WHERE id = $1::uuid",
                                   set_clause),
                  args);
  if (!res) return FailWrap(res.error(), phrase);
  // An update that matches nothing succeeds in SQL, so the row count is what reveals a missing
  // user.
  if (res->RowsAffected() == 0) return UserNotFound(id);
  return Ok();
}

// Expects a finished hash, not the password. The flag that forces a password change and the auth
// version are left alone, so each needs its own call.
Status Store::UpdateUserPassword(const Context& ctx, const std::string& id,
                                 const std::string& password_hash) {
  return updateUserByID(ctx, "password_hash = $2", Args(id, password_hash), "update user password",
                        id);
}

Status Store::ClearForcePasswordChange(const Context& ctx, const std::string& id) {
  return updateUserByID(ctx, "force_password_change = FALSE", Args(id),
                        "clear force password change", id);
}

Status Store::SetForcePasswordChange(const Context& ctx, const std::string& id) {
  return updateUserByID(ctx, "force_password_change = TRUE", Args(id), "set force password change",
                        id);
}

// Returns Ok when the caller may go ahead. It must run in the same transaction as the change,
// because both locks last until that transaction ends. With two administrators A and B, one
// transaction demotes A and another deletes B: the first counts 2 and commits, the second waits at
// the lock, then counts 1 and is refused.
Status Store::guardLastActiveAdmin(const Context& ctx, const std::string& id, bool removes_if_admin,
                                   const std::optional<std::pair<std::string, bool>>& next) {
  // 1. The target's row, locked on every call.
  auto cur = QueryRow(ctx, "SELECT role, is_active FROM app_user WHERE id = $1::uuid FOR UPDATE",
                      Args(id));
  if (!cur) return FailWrap(cur.error(), "get user for update");
  std::string role;
  bool active = false;
  if (auto st = cur->Scan(role, active); !st) return FailWrap(st.error(), "get user for update");
  // A target that is not an active administrator cannot lower the count, so the common case ends
  // here without taking the shared lock.
  if (role != "admin" || !active) return Ok();
  // A deletion passes true and no next state, so this is false for it. An update keeps the
  // administrator only if the new role is admin and the account stays active: a rename passes,
  // while admin with is_active = false goes on to the count.
  bool stays_admin = !removes_if_admin && next && next->first == "admin" && next->second;
  if (stays_admin) return Ok();
  // 2. Removal of an active administrator: serialise the check across processes.
  if (auto lock = Exec(ctx, "SELECT pg_advisory_xact_lock($1)", Args(kActiveAdminLockKey)); !lock)
    return FailWrap(lock.error(), "lock active-admin invariant");
  // A plain read, so it is not held up by row locks of other transactions that are waiting for the
  // advisory lock.
  auto count = QueryRow(ctx, "SELECT count(*) FROM app_user WHERE role = 'admin' AND is_active");
  if (!count) return FailWrap(count.error(), "count active admins");
  int64_t n = 0;
  if (auto st = count->Scan(n); !st) return FailWrap(st.error(), "count active admins");
  // The change has not been written yet, so the target is still part of the count: 1 means it is
  // the last one, and 2 leaves one other.
  if (n <= 1) return Fail(store::ErrLastActiveAdmin());
  return Ok();
}

// Checks the new role and active state against the administrator rule before writing them. A
// missing user is already noticed by the guard, so that error carries the phrase "get user for
// update".
Status Store::UpdateUser(const Context& ctx, const store::AppUser& user) {
  return WithTx(ctx, [&](store::Store& tx_store) -> Status {
    // Both the guard and the update have to go through this object. Calls on the outer store would
    // run outside the transaction, and the locks would no longer cover the write.
    auto& tx = static_cast<Store&>(tx_store);
    if (auto st = tx.guardLastActiveAdmin(ctx, user.ID, false,
                                          std::make_pair(user.Role, user.IsActive));
        !st)
      return st;
    return tx.updateUserByID(ctx, "username = $2, display_name = $3, role = $4, is_active = $5",
                             Args(user.ID, user.Username, user.DisplayName, user.Role, user.IsActive),
                             "update user", user.ID);
  });
}

// Runs the same guard as UpdateUser, but as a removal, so that an active administrator always
// reaches the count.
Status Store::DeleteUser(const Context& ctx, const std::string& id) {
  return WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    auto guard = tx.guardLastActiveAdmin(ctx, id, true, std::nullopt);
    // Turns the guard's empty result into the usual "user not found". The second condition makes
    // sure that a refusal to remove the last administrator is passed on as it is.
    if (!guard) {
      // A missing account keeps its own message.
      if (IsNoRows(guard.error()) && !store::IsError(guard.error(), store::ErrLastActiveAdmin()))
        return UserNotFound(id);
      return guard;
    }
    auto res = tx.Exec(ctx, "DELETE FROM app_user WHERE id = $1::uuid", Args(id));
    if (!res) return FailWrap(res.error(), "delete user");
    if (res->RowsAffected() == 0) return UserNotFound(id);
    return Ok();
  });
}

// ---- refresh tokens ----

Status Store::CreateRefreshToken(const Context& ctx, store::RefreshToken& token) {
  // The caller supplies the hash, the family and the expiry; the id and the creation time are
  // filled in from the new row.
  auto rows = QueryRow(ctx,
                       "INSERT INTO refresh_token (user_id, token_hash, family, expires_at) "
                       "VALUES ($1::uuid, $2, $3::uuid, $4) RETURNING id::text, created_at",
                       Args(token.UserID, token.TokenHash, token.Family, token.ExpiresAt));
  if (!rows) return FailWrap(rows.error(), "create refresh token");
  if (auto st = rows->Scan(token.ID, token.CreatedAt); !st)
    return FailWrap(st.error(), "create refresh token");
  return Ok();
}

// Reads the token together with the active flag of its owner in one query. Used and expired tokens
// are returned as well, so the caller has to look at Used and ExpiresAt.
Result<store::RefreshToken> Store::GetRefreshTokenByHash(const Context& ctx,
                                                         const std::string& token_hash) {
  auto rows = QueryRow(ctx,
                       "SELECT t.id::text, t.user_id::text, t.token_hash, t.family::text, t.used, "
                       "t.expires_at, t.created_at, u.is_active FROM refresh_token t "
                       "JOIN app_user u ON u.id = t.user_id WHERE t.token_hash = $1",
                       Args(token_hash));
  if (!rows) return FailWrap(rows.error(), "get refresh token by hash");
  store::RefreshToken t;
  bool owner_active = false;
  if (auto st = rows->Scan(t.ID, t.UserID, t.TokenHash, t.Family, t.Used, t.ExpiresAt, t.CreatedAt,
                           owner_active);
      !st)
    return FailWrap(st.error(), "get refresh token by hash");
  // A token whose owner has been deactivated is reported as unauthenticated, which callers can
  // tell apart from a hash that does not exist.
  if (!owner_active) return Fail(Code::kUnauthenticated, "get refresh token by hash: user is inactive");
  return t;
}

Status Store::MarkRefreshTokenUsed(const Context& ctx, const std::string& id) {
  // The condition on used makes this a one-time claim. If two requests present the same token at
  // once, one update changes the row; the other waits for it, finds used already true and changes
  // nothing.
  auto res = Exec(ctx, "UPDATE refresh_token SET used = TRUE WHERE id = $1::uuid AND used = FALSE",
                  Args(id));
  if (!res) return FailWrap(res.error(), "mark refresh token used");
  // Zero rows means that the token was already used. An id that no longer exists, for instance
  // after its family was revoked, gives the same error.
  if (res->RowsAffected() == 0)
    return FailWrap(store::ErrRefreshTokenUsed(), fmt::format("mark refresh token used {}", id));
  return Ok();
}

// Deletes every token of the family, used ones included, so a later lookup by hash finds none of
// them. A family without rows counts as success, which makes a repeated call harmless.
Status Store::RevokeRefreshTokenFamily(const Context& ctx, const std::string& family) {
  auto res = Exec(ctx, "DELETE FROM refresh_token WHERE family = $1::uuid", Args(family));
  if (!res) return FailWrap(res.error(), "revoke refresh token family");
  return Ok();
}

// Covers all families of the user at once. It does not touch the auth version, which
// BumpUserAuthVersion changes.
Status Store::RevokeRefreshTokensByUser(const Context& ctx, const std::string& user_id) {
  auto res = Exec(ctx, "DELETE FROM refresh_token WHERE user_id = $1::uuid", Args(user_id));
  if (!res) return FailWrap(res.error(), "revoke refresh tokens by user");
  return Ok();
}

// Compares with the database clock, so the result does not depend on the clock of the calling
// host. Used tokens stay until they expire, and the return value is the number of rows deleted.
Result<int64_t> Store::DeleteExpiredRefreshTokens(const Context& ctx) {
  auto res = Exec(ctx, "DELETE FROM refresh_token WHERE expires_at < NOW()");
  if (!res) return FailWrap(res.error(), "delete expired refresh tokens");
  return res->RowsAffected();
}

}  // namespace lantix::store::postgres
