/*
 * Converts AppUser to and from JSON with the same thirteen keys in both directions. A new field
 * needs a line in each function under the same key, or it is lost on a round trip.
 */
#include "internal/store/users.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const AppUser& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["username"] = v.Username;
  PutOmitEmpty(j, "display_name", v.DisplayName);
  j["role"] = v.Role;
  j["auth_source"] = v.AuthSource;
  j["is_active"] = v.IsActive;
  j["force_password_change"] = v.ForcePasswordChange;
  j["mfa_enabled"] = v.MFAEnabled;
  PutOmitEmpty(j, "scim_external_id", v.SCIMExternalID);
  PutOmitEmpty(j, "scim_managed", v.SCIMManaged);
  PutOmitEmpty(j, "scim_provider_id", v.SCIMProviderID);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// PasswordHash is not touched, so v keeps whatever hash it held before the call. A user decoded
// into a fresh AppUser has an empty one and can't replace the login read.
void from_json(const Json& j, AppUser& v) {
  Get(j, "id", v.ID);
  Get(j, "username", v.Username);
  Get(j, "display_name", v.DisplayName);
  Get(j, "role", v.Role);
  Get(j, "auth_source", v.AuthSource);
  Get(j, "is_active", v.IsActive);
  Get(j, "force_password_change", v.ForcePasswordChange);
  Get(j, "mfa_enabled", v.MFAEnabled);
  Get(j, "scim_external_id", v.SCIMExternalID);
  Get(j, "scim_managed", v.SCIMManaged);
  Get(j, "scim_provider_id", v.SCIMProviderID);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

}  // namespace lantix::store
