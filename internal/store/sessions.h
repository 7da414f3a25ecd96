// User sessions: the record of each login.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct UserSession {
  std::string ID;
  std::string UserID;
  std::string Username;  // filled by listing
  std::string IPAddress;
  std::string UserAgent;
  std::string AuthProvider;  // provider name; empty for password logins
  Time CreatedAt{};
  Time LastSeen{};
  bool Revoked = false;
  std::optional<Time> RevokedAt;
};

void to_json(nlohmann::ordered_json& j, const UserSession& v);

struct UserSessionFilter {
  std::string UserID;  // empty: every user
  bool ActiveOnly = false;
};

inline constexpr int kUserSessionListLimit = 500;

// Store contract domain interface: user sessions.
class UserSessionStore {
 public:
  virtual ~UserSessionStore() = default;

  // Fills ID, CreatedAt and LastSeen. An address that is not an IP address fails.
  virtual Status CreateUserSession(const Context& ctx, UserSession& session) = 0;
  // At most 500, most recently active first, with user names.
  virtual Result<std::vector<UserSession>> ListUserSessions(const Context& ctx,
                                                            const UserSessionFilter& filter) = 0;
  // "session not found or revoked" when no live session has the ID.
  virtual Status UpdateSessionLastSeen(const Context& ctx, const std::string& id) = 0;
  // The owner, revoked or not.
  virtual Result<std::string> GetUserSessionOwner(const Context& ctx, const std::string& id) = 0;
  // "session not found or already revoked" when no live session has the ID.
  virtual Status RevokeUserSession(const Context& ctx, const std::string& id) = 0;
  virtual Status RevokeUserSessions(const Context& ctx, const std::string& user_id) = 0;
  // Deletes sessions idle for longer than `days` days, revoked or not.
  virtual Result<int64_t> DeleteExpiredUserSessions(const Context& ctx, int days) = 0;
};

}  // namespace lantix::store
