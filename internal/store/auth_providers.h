// External identity providers (LDAP, OIDC, SAML) and the identities that link
// accounts to them.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"

namespace lantix::store {

struct RoleMapping {
  std::string Group;
  std::string Role;
};

void to_json(nlohmann::ordered_json& j, const RoleMapping& v);
void from_json(const nlohmann::ordered_json& j, RoleMapping& v);

struct AuthProvider {
  std::string ID;
  std::string Type;  // "oidc", "saml" or "ldap"
  std::string Name;
  bool Enabled = false;
  JSONValue Config = JSONValue::Object();  // non-secret settings
  std::string Secret;  // in clear in memory; never serialised
  std::vector<::lantix::store::RoleMapping> RoleMapping;
  std::string DefaultRole;
  Time CreatedAt{};
  Time UpdatedAt{};
};

void to_json(nlohmann::ordered_json& j, const AuthProvider& v);

struct UserIdentity {
  std::string ID;
  std::string UserID;
  std::string ProviderID;
  std::string Subject;
  std::string DN;
  std::string Email;
  std::string DisplayName;
  std::vector<std::string> Groups;
  std::optional<Time> LastLoginAt;
};

void to_json(nlohmann::ordered_json& j, const UserIdentity& v);

// Store contract domain interface: identity providers, linked identities, and the two
// account writes single sign-on needs.
class AuthProviderStore {
 public:
  virtual ~AuthProviderStore() = default;

  // Always stores a fresh random ID (written into `provider`, replacing any given one):
  // the ID is the associated data of the enciphered secret. Fills the times.
  virtual Status CreateAuthProvider(const Context& ctx, AuthProvider& provider) = 0;
  // Reads decipher the secret with the row's ID; an unreadable one reads empty.
  virtual Result<AuthProvider> GetAuthProvider(const Context& ctx, const std::string& id) = 0;
  virtual Result<AuthProvider> GetAuthProviderByName(const Context& ctx,
                                                     const std::string& name) = 0;
  virtual Result<std::vector<AuthProvider>> ListAuthProviders(const Context& ctx) = 0;
  virtual Result<std::vector<AuthProvider>> ListEnabledAuthProviders(const Context& ctx) = 0;
  // Name, Enabled, Config, RoleMapping, DefaultRole; Secret only when not empty (an
  // update cannot clear a secret). Type never changes.
  virtual Status UpdateAuthProvider(const Context& ctx, const AuthProvider& provider) = 0;
  // Stores a SAML service provider's key pair (the key enciphered like the secret,
  // the certificate under "sp_certificate") only when the row has no pair yet; false
  // when it already had one, which then stays.
  virtual Result<bool> SetSAMLKeypairIfAbsent(const Context& ctx, const std::string& id,
                                              const std::string& key_pem, const std::string& cert_pem) = 0;
  virtual Status SetAuthProviderEnabled(const Context& ctx, const std::string& id,
                                        bool enabled) = 0;
  // Records the messages of one answered SAML login, the request the login state
  // named and (when not empty) the assertion that answered it, for `lifetime` on the
  // database's clock; false when either is on record and has not expired: the answer
  // was seen before (a replay). The record is shared by every api process, so a
  // response consumed on one is refused on all. Expired records are removed here too.
  virtual Result<bool> RecordSAMLAnswer(const Context& ctx, const std::string& request_id,
                                        const std::string& assertion_id,
                                        std::chrono::seconds lifetime) = 0;
  // The database deletes its identities and SCIM tokens and clears the SCIM owner of
  // the accounts it provisioned.
  virtual Status DeleteAuthProvider(const Context& ctx, const std::string& id) = 0;

  // Links (provider, subject) to identity.UserID, or refreshes an existing link, whose
  // owner never changes. ID and UserID come back from the row.
  virtual Status UpsertUserIdentity(const Context& ctx, UserIdentity& identity) = 0;
  virtual Result<UserIdentity> GetUserIdentity(const Context& ctx, const std::string& provider_id,
                                               const std::string& subject) = 0;
  virtual Result<std::vector<UserIdentity>> ListUserIdentitiesByUser(
      const Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::vector<std::string>> ListUserIDsByProvider(
      const Context& ctx, const std::string& provider_id) = 0;
  // Non-local accounts whose only identities are at this provider.
  virtual Result<std::vector<std::string>> ListOrphanCandidatesByProvider(
      const Context& ctx, const std::string& provider_id) = 0;
  virtual Status DeleteUserIdentity(const Context& ctx, const std::string& id) = 0;

  // Sets the password hash and auth_source 'local'; everything else stays.
  virtual Status ConvertUserToLocal(const Context& ctx, const std::string& user_id,
                                    const std::string& password_hash) = 0;
  // Switches the account on or off. Switching off the last active administrator fails
  // with ErrLastActiveAdmin, as UpdateUser does.
  virtual Status SetUserActive(const Context& ctx, const std::string& user_id, bool active) = 0;
};

}  // namespace lantix::store
