// User accounts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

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
  bool MFAEnabled = false;
  std::optional<std::string> SCIMExternalID;
  bool SCIMManaged = false;
  std::optional<std::string> SCIMProviderID;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The password hash is neither written nor read.
void to_json(nlohmann::ordered_json& j, const AppUser& v);
void from_json(const nlohmann::ordered_json& j, AppUser& v);

// Store contract domain interface: users, refresh tokens, second factors, sessions, API
// keys, identity providers and user settings. Operations take the request context first
// and return a Result; the operations arrive with the persistence code that implements
// them.
class UserStore {
 public:
  virtual ~UserStore() = default;
};

}  // namespace lantix::store
