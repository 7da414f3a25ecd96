// User accounts and the refresh tokens of browser logins.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/common.h"

namespace lantix::store {

struct AppUser {
  std::string ID;
  std::string Username;
  std::string PasswordHash;  // bcrypt hash text; never serialised
  std::string DisplayName;
  std::string Role;        // "admin", "engineer" or "operator"
  std::string AuthSource;  // "local", "oidc", "saml" or "ldap"
  bool IsActive = false;
  bool ForcePasswordChange = false;
  bool MFAEnabled = false;  // a confirmed second factor exists
  std::optional<std::string> SCIMExternalID;
  bool SCIMManaged = false;
  std::optional<std::string> SCIMProviderID;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The password hash is neither written nor read.
void to_json(nlohmann::ordered_json& j, const AppUser& v);
void from_json(const nlohmann::ordered_json& j, AppUser& v);

// What an access token relies on, read on its own: the account's role, whether it is
// active, and the counter that every change ending its open access moves on (a new
// role, deactivation, a new password, a revoked session).
struct UserAuthState {
  std::string ID;
  std::string Role;
  bool IsActive = false;
  int64_t AuthVersion = 0;
};

struct RefreshToken {
  std::string ID;
  std::string UserID;
  std::string TokenHash;  // SHA-256 hex of the raw token; never serialised
  std::string Family;     // rotation family UUID
  bool Used = false;
  Time ExpiresAt{};
  Time CreatedAt{};
};

void to_json(nlohmann::ordered_json& j, const RefreshToken& v);

struct UserPage {
  std::vector<AppUser> Records;
  int64_t Total = 0;
};

// The key of the transaction-scoped advisory lock that serialises every check of the
// last-active-administrator rule across processes.
inline constexpr int64_t kActiveAdminLockKey = 1280201816;

// Store contract domain interface: user accounts and refresh tokens.
//
// Reads that find no row fail with the no-rows condition wrapped by their phrase
// (IsNotFound holds); writes by ID that change no row fail with NotFound
// "user not found: <id>".
class UserStore {
 public:
  virtual ~UserStore() = default;

  // The full user columns (MFA flag and SCIM fields; never the password hash).
  virtual Result<AppUser> GetUser(const Context& ctx, const std::string& id) = 0;
  // The login read: the only one with the password hash; exact, case-sensitive name.
  // MFA and SCIM fields stay at their zero values.
  virtual Result<AppUser> GetUserByUsername(const Context& ctx, const std::string& username) = 0;
  // The account's authentication state; a missing account fails with the no-rows
  // condition (IsNotFound holds).
  virtual Result<UserAuthState> GetUserAuthState(const Context& ctx, const std::string& id) = 0;
  // Moves the account's version on: every access token issued before is refused. A
  // missing account changes nothing and does not fail.
  virtual Status BumpUserAuthVersion(const Context& ctx, const std::string& id) = 0;
  // Every user by user name.
  virtual Result<std::vector<AppUser>> ListUsers(const Context& ctx) = 0;
  // One page by user name (page normalised: limit 1..1000, default 100) and the total.
  virtual Result<UserPage> ListUsersPaginated(const Context& ctx, PaginationParams page) = 0;

  // Inserts the account (an empty AuthSource becomes "local" in `user` first; an empty
  // hash is stored as null) and fills ID, CreatedAt, UpdatedAt.
  virtual Status CreateUser(const Context& ctx, AppUser& user) = 0;
  virtual Status UpdateUserPassword(const Context& ctx, const std::string& id,
                                    const std::string& password_hash) = 0;
  virtual Status ClearForcePasswordChange(const Context& ctx, const std::string& id) = 0;
  virtual Status SetForcePasswordChange(const Context& ctx, const std::string& id) = 0;
  // Sets Username, DisplayName, Role, IsActive of user.ID. Demoting or deactivating the
  // last active administrator fails with ErrLastActiveAdmin (bare) and changes nothing.
  virtual Status UpdateUser(const Context& ctx, const AppUser& user) = 0;
  // Deletes the account (dependent rows follow their foreign keys). Deleting the last
  // active administrator fails with ErrLastActiveAdmin.
  virtual Status DeleteUser(const Context& ctx, const std::string& id) = 0;

  // Inserts the token (UserID, TokenHash, Family, ExpiresAt); fills ID and CreatedAt.
  virtual Status CreateRefreshToken(const Context& ctx, RefreshToken& token) = 0;
  // The token whatever its Used flag and expiry; an inactive owner fails with
  // "get refresh token by hash: user is inactive".
  virtual Result<RefreshToken> GetRefreshTokenByHash(const Context& ctx,
                                                     const std::string& token_hash) = 0;
  // The atomic test-and-set of rotation: exactly one caller per token succeeds, the
  // others fail with "mark refresh token used <id>: refresh token already used".
  virtual Status MarkRefreshTokenUsed(const Context& ctx, const std::string& id) = 0;
  virtual Status RevokeRefreshTokenFamily(const Context& ctx, const std::string& family) = 0;
  virtual Status RevokeRefreshTokensByUser(const Context& ctx, const std::string& user_id) = 0;
  // Deletes tokens that expired before the database's now; returns how many.
  virtual Result<int64_t> DeleteExpiredRefreshTokens(const Context& ctx) = 0;
};

}  // namespace lantix::store
