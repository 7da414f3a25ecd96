// Run-time system settings (one key/value table shared by every process) and each
// user's own interface preferences.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"

namespace lantix::store {

// Keys the break-glass commands write.
inline constexpr const char* kSettingLocalLogin = "auth.local_login";
inline constexpr const char* kSettingMFARequiredRoles = "auth.mfa.required_roles";
// The community of automatically created SNMP targets: a credential, stored enciphered.
inline constexpr const char* kSettingSNMPDefaultCommunity = "snmp.default_community";

// True for the system settings whose values are credentials: the store enciphers them
// (with the key as associated data) and refuses to write one while no encryption key
// is configured; reads give the clear value back.
inline bool IsCredentialSetting(std::string_view key) { return key == kSettingSNMPDefaultCommunity; }

struct UserSettings {
  std::string UserID;
  JSONValue Settings = JSONValue::Object();
  Time UpdatedAt{};
};

void to_json(nlohmann::ordered_json& j, const UserSettings& v);

// Store contract domain interface: system and user settings. The store accepts any
// key and any text value; the API validates them. A credential setting
// (IsCredentialSetting) is enciphered at rest like every other stored secret.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // A key never written fails with "system setting \"<key>\" not found: ..." around
  // the no-rows error.
  virtual Result<std::string> GetSystemSetting(const Context& ctx, const std::string& key) = 0;
  // Creates or replaces the row.
  virtual Status SetSystemSetting(const Context& ctx, const std::string& key,
                                  const std::string& value) = 0;
  virtual Result<std::map<std::string, std::string>> ListSystemSettings(const Context& ctx) = 0;
  // Whether any table that holds stored secrets has a row (SNMP targets and credential
  // profiles, collector configurations, notification channels, second factors,
  // identity providers with a secret, a credential setting with a value).
  virtual Result<bool> HasCredentialData(const Context& ctx) = 0;

  // A user who never saved anything gets an empty object and the zero time.
  virtual Result<UserSettings> GetUserSettings(const Context& ctx, const std::string& user_id) = 0;
  // Shallow merge: each top-level key of `settings` (an object) replaces the stored one.
  virtual Status UpdateUserSettings(const Context& ctx, const std::string& user_id,
                                    const nlohmann::json& settings) = 0;
};

}  // namespace lantix::store
