// JSON forms of the identity records. Secrets, hashes and the owner's role never
// appear in them.
#include "internal/store/api_keys.h"
#include "internal/store/auth_providers.h"
#include "internal/store/json_internal.h"
#include "internal/store/mfa.h"
#include "internal/store/scim.h"
#include "internal/store/sessions.h"
#include "internal/store/settings.h"
#include "internal/store/users.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const RefreshToken& v) {
  // Starting from an empty object drops whatever j held, so no earlier key can remain; the keys
  // then appear in the order they are assigned.
  j = Json::object();
  j["id"] = v.ID;
  j["user_id"] = v.UserID;
  j["family"] = v.Family;
  j["used"] = v.Used;
  j["expires_at"] = v.ExpiresAt;
  j["created_at"] = v.CreatedAt;
}

void to_json(Json& j, const UserMFA& v) {
  j = Json::object();
  j["user_id"] = v.UserID;
  j["type"] = v.Type;
  // Goes through the omitting helper, unlike the other four keys, which are assigned directly and
  // so are present in every record.
  PutOmitEmpty(j, "confirmed_at", v.ConfirmedAt);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void to_json(Json& j, const MFAChallenge& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["user_id"] = v.UserID;
  j["expires_at"] = v.ExpiresAt;
  j["created_at"] = v.CreatedAt;
}

void to_json(Json& j, const UserSettings& v) {
  j = Json::object();
  j["user_id"] = v.UserID;
  // The output is an object whatever was stored: null or [1, 2] fails is_object and becomes {},
  // while {"a": 1} is converted to the ordered type and kept.
  j["settings"] = v.Settings->is_object() ? detail::ToOrdered(v.Settings) : Json::object();
  j["updated_at"] = v.UpdatedAt;
}

void to_json(Json& j, const APIKey& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["user_id"] = v.UserID;
  j["name"] = v.Name;
  j["key_prefix"] = v.KeyPrefix;
  j["role"] = v.Role;
  j["read_only"] = v.ReadOnly;
  j["is_active"] = v.IsActive;
  j["created_at"] = v.CreatedAt;
  PutOmitEmpty(j, "last_used_at", v.LastUsedAt);
  PutOmitEmpty(j, "expires_at", v.ExpiresAt);
  PutOmitEmpty(j, "owner_username", v.OwnerUsername);
}

void to_json(Json& j, const UserSession& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["user_id"] = v.UserID;
  PutOmitEmpty(j, "username", v.Username);
  PutOmitEmpty(j, "ip_address", v.IPAddress);
  PutOmitEmpty(j, "user_agent", v.UserAgent);
  PutOmitEmpty(j, "auth_provider", v.AuthProvider);
  j["created_at"] = v.CreatedAt;
  j["last_seen"] = v.LastSeen;
  j["revoked"] = v.Revoked;
  // The revoked flag is written even when false, but this time can be missing, so readers should
  // test the flag and not the presence of this key.
  PutOmitEmpty(j, "revoked_at", v.RevokedAt);
}

void to_json(Json& j, const RoleMapping& v) {
  j = Json::object();
  j["group"] = v.Group;
  j["role"] = v.Role;
}

// Reads the same two keys that the writer above emits, so a renamed key must change in both.
void from_json(const Json& j, RoleMapping& v) {
  Get(j, "group", v.Group);
  Get(j, "role", v.Role);
}

void to_json(Json& j, const AuthProvider& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["name"] = v.Name;
  j["enabled"] = v.Enabled;
  j["config"] = v.Config->is_object() ? detail::ToOrdered(v.Config) : Json::object();
  // Created as an array because a default Json is null: a provider without mappings yields [] and
  // not null. Each push_back converts its element through the RoleMapping to_json, so one mapping
  // gives [{"group": ..., "role": ...}], and the stored order is kept.
  Json mapping = Json::array();
  for (const auto& m : v.RoleMapping) mapping.push_back(m);
  j["role_mapping"] = std::move(mapping);
  PutOmitEmpty(j, "default_role", v.DefaultRole);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void to_json(Json& j, const UserIdentity& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["user_id"] = v.UserID;
  j["provider_id"] = v.ProviderID;
  j["subject"] = v.Subject;
  PutOmitEmpty(j, "dn", v.DN);
  PutOmitEmpty(j, "email", v.Email);
  PutOmitEmpty(j, "display_name", v.DisplayName);
  // Assigned directly, so the key stays even when the identity has no groups.
  j["groups"] = v.Groups;
  PutOmitEmpty(j, "last_login_at", v.LastLoginAt);
}

void to_json(Json& j, const SCIMToken& v) {
  j = Json::object();
  j["id"] = v.ID;
  PutOmitEmpty(j, "provider_id", v.ProviderID);
  PutOmitEmpty(j, "description", v.Description);
  j["token_prefix"] = v.TokenPrefix;
  PutOmitEmpty(j, "expires_at", v.ExpiresAt);
  j["revoked"] = v.Revoked;
  PutOmitEmpty(j, "last_used_at", v.LastUsedAt);
  j["created_at"] = v.CreatedAt;
}

}  // namespace lantix::store
