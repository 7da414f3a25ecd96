// SCIM provisioning tokens and the account facts that tie a provisioned account to
// its provider.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/users.h"

namespace lantix::store {

struct SCIMToken {
  std::string ID;
  std::optional<std::string> ProviderID;  // absent for an unbound token
  std::string Description;
  std::string TokenHash;  // never serialised
  std::string TokenPrefix;
  std::optional<Time> ExpiresAt;
  bool Revoked = false;
  std::optional<Time> LastUsedAt;
  Time CreatedAt{};
};

void to_json(nlohmann::ordered_json& j, const SCIMToken& v);

// Store contract domain interface: SCIM tokens and provisioning links. The store
// records the facts; the SCIM handlers apply the scoping rule.
class SCIMStore {
 public:
  virtual ~SCIMStore() = default;

  // Fills ID and CreatedAt; Revoked starts false.
  virtual Status CreateSCIMToken(const Context& ctx, SCIMToken& token) = 0;
  // Revoked and expired tokens alike; the caller judges both.
  virtual Result<SCIMToken> GetSCIMTokenByHash(const Context& ctx,
                                               const std::string& token_hash) = 0;
  // Newest first.
  virtual Result<std::vector<SCIMToken>> ListSCIMTokens(const Context& ctx) = 0;
  virtual Status RevokeSCIMToken(const Context& ctx, const std::string& id) = 0;
  // An unknown ID changes nothing and is no error.
  virtual Status UpdateSCIMTokenLastUsed(const Context& ctx, const std::string& id) = 0;

  virtual Result<AppUser> GetUserByExternalID(const Context& ctx,
                                              const std::string& external_id) = 0;
  // Marks the account SCIM-managed and owned by the provider (empty: an unbound token).
  virtual Status SetUserSCIMProvider(const Context& ctx, const std::string& user_id,
                                     const std::string& provider_id) = 0;
  // Empty clears the external ID.
  virtual Status SetUserExternalID(const Context& ctx, const std::string& user_id,
                                   const std::string& external_id) = 0;
  // Provisions a new account in one transaction: CreateUser, SetUserExternalID (when
  // `external_id` is not empty) and SetUserSCIMProvider. Any failure leaves no account.
  virtual Status ProvisionSCIMUser(const Context& ctx, AppUser& user,
                                   const std::string& external_id,
                                   const std::string& provider_id) = 0;
};

}  // namespace lantix::store
