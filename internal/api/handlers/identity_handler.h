// The identity-provider group: the providers' administration and their public list,
// single sign-on through OIDC and SAML, and SCIM provisioning with its tokens.
// Sources: auth_providers.cpp, sso_oidc.cpp, sso_saml.cpp, scim.cpp.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/handlers/signin.h"
#include "internal/api/httpd/http.h"

namespace lantix::auth {
class KeySet;
}
namespace lantix::samlsp {
class ServiceProvider;
struct Assertion;
}  // namespace lantix::samlsp

namespace lantix::api::handlers {

class IdentityHandler : public SignIn {
 public:
  IdentityHandler(HandlerContext& hc, store::Store& tx, Stores st) : SignIn(hc, tx, st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);
  // The SCIM group's bearer-token check.
  httpd::Middleware SCIMAuth();

  void ListPublicAuthProviders(Request& req, Response& res);
  void ListAuthProvidersAdmin(Request& req, Response& res);
  void CreateAuthProviderAdmin(Request& req, Response& res);
  void GetAuthProviderAdmin(Request& req, Response& res);
  void UpdateAuthProviderAdmin(Request& req, Response& res);
  void ToggleAuthProviderAdmin(Request& req, Response& res);
  void DeleteAuthProviderAdmin(Request& req, Response& res);
  void TestAuthProviderAdmin(Request& req, Response& res);
  void SCIMListUsers(Request& req, Response& res);
  void SCIMCreateUser(Request& req, Response& res);
  void SCIMGetUser(Request& req, Response& res);
  void SCIMReplaceUser(Request& req, Response& res);
  void SCIMPatchUser(Request& req, Response& res);
  void SCIMDeleteUser(Request& req, Response& res);
  void ListSCIMTokensAdmin(Request& req, Response& res);
  void CreateSCIMTokenAdmin(Request& req, Response& res);
  void RevokeSCIMTokenAdmin(Request& req, Response& res);
  void OIDCStart(Request& req, Response& res);
  void OIDCCallback(Request& req, Response& res);
  void SAMLStart(Request& req, Response& res);
  void SAMLACS(Request& req, Response& res);
  void SAMLMetadata(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListPublicAuthProviders, kListAuthProvidersAdmin, kGetAuthProviderAdmin, kCreateAuthProviderAdmin, kUpdateAuthProviderAdmin, kToggleAuthProviderAdmin, kDeleteAuthProviderAdmin, kTestAuthProviderAdmin, kSCIMListUsers, kSCIMGetUser, kSCIMCreateUser, kSCIMReplaceUser, kSCIMPatchUser, kSCIMDeleteUser, kListSCIMTokensAdmin, kCreateSCIMTokenAdmin, kRevokeSCIMTokenAdmin, kOIDCStart, kOIDCCallback, kSAMLMetadata, kSAMLStart, kSAMLACS;

  // SAML service provider (sso_saml.cpp).
  struct samlKeypair {
    std::string key_pem, cert_pem, cert_der;
  };
  struct samlIdP {
    std::string entity_id, xml;
    std::vector<std::pair<std::string, std::string>> sso_services;  // binding, location
  };
  static Result<samlKeypair> parseSAMLKeypair(const std::string& key_pem, const std::string& cert_pem);
  static std::string samlRedirectSSO(const samlIdP& idp);
  static std::string samlSPMetadataXML(const std::string& sp_base, const std::string& cert_der, Time valid_until);
  static ssoIdentity samlIdentity(const samlsp::Assertion& assertion, const std::string& group_attr);

 private:
  struct oidcDiscovered {
    std::string issuer, authorization_endpoint, device_authorization_endpoint, token_endpoint, userinfo_endpoint,
        jwks_uri;
    std::shared_ptr<const auth::KeySet> keys;  // the key set, fetched on first use
  };
  Result<oidcDiscovered> oidcDiscover(const store::AuthProvider& provider);
  struct oidcOAuth {
    std::string client_id, client_secret, authorization_endpoint, token_endpoint, redirect_url;
    std::vector<std::string> scopes;
  };
  Result<oidcOAuth> oidcOAuthConfig(const Context& ctx, const store::AuthProvider& provider,
                                    const oidcDiscovered& discovered) const;
  // The provider's key set: the cached one, or fetched (and cached) when absent or
  // when `refetch` asks for it after a token named a key the cached set lacks.
  Result<std::shared_ptr<const auth::KeySet>> oidcKeySet(const store::AuthProvider& provider,
                                                         const oidcDiscovered& discovered, bool refetch);
  // The provider named by the path when it exists, is enabled and of that kind;
  // none after redirecting with "provider_disabled".
  std::optional<store::AuthProvider> loadEnabledProvider(Response& res, const Input& in, std::string_view kind);
  std::vector<providerTestCheck> testOIDCProvider(const store::AuthProvider& provider);
  Result<std::string> fetchJWKS(const store::AuthProvider& provider, const std::string& address);

  Result<samlKeypair> generateSAMLKeypair(const std::string& provider_name) const;
  // The stored pair, or one made now and stored (refreshing `provider`).
  Result<samlKeypair> ensureSAMLKeypair(const Context& ctx, store::AuthProvider& provider);
  Result<samlIdP> samlIDPMetadata(const Context& ctx, const store::AuthProvider& provider);
  // The built service provider of one SAML provider, cached by provider ID while the
  // provider's update time stays the one it was built at.
  struct samlServiceProvider {
    std::shared_ptr<const samlsp::ServiceProvider> sp;
    samlIdP idp;
    std::string sp_base;  // external base URL + "/api/v1/auth/saml/" + provider ID
    std::string entity_id, acs_url, cert_der;
  };
  Result<std::shared_ptr<const samlServiceProvider>> samlSP(const Context& ctx, store::AuthProvider& provider);
  // Whether samlSP would fetch the provider's metadata over the network.
  bool samlCallsProvider(const store::AuthProvider& provider);
  std::vector<providerTestCheck> testSAMLProvider(const Request& req, const store::AuthProvider& provider);

  json toAPIProvider(const Request& req, const store::AuthProvider& provider) const;
  // Ends the sessions of the provider's accounts; their IDs are added to `revoked`.
  Status revokeProviderSessions(const Request& req, store::Store& tx, const std::string& provider_id,
                                std::vector<std::string>* revoked);
  std::optional<store::AppUser> scimScopedUser(Response& res, const Input& in, const std::string& id);
  void scimDeactivate(const Request& req, const store::AppUser& user);

  // OIDC discovery results by provider ID, valid while the provider's update time
  // is the one they were discovered at.
  struct oidcProviderEntry {
    oidcDiscovered provider;
    Time updatedAt{};
  };
  std::mutex oidc_mu_;
  std::map<std::string, oidcProviderEntry> oidc_cache_;
  // Last key-set fetch per provider ID: a token naming an unknown key makes at most
  // one fetch per callback, and none sooner than a second after the previous one.
  std::map<std::string, std::chrono::steady_clock::time_point> oidc_jwks_fetched_;
  // Serialises the making of SAML SP key pairs.
  std::mutex saml_key_mu_;
  struct samlSPEntry {
    std::shared_ptr<const samlServiceProvider> sp;
    Time updatedAt{};
  };
  std::mutex saml_mu_;
  std::map<std::string, samlSPEntry> saml_cache_;
};

}  // namespace lantix::api::handlers
