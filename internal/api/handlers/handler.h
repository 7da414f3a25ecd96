// The handler object on which the API's endpoints hang, and the conventions every
// endpoint answers by: the JSON writer, the error body, store failures as 409 or 500,
// pagination and the list envelope, and audit entries.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/httpd/http.h"
#include "internal/auth/tokens.h"
#include "internal/bus/bus.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace lantix::ldapauth {
struct DirectoryConfig;
}
namespace lantix::iconrender {
class Renderer;
}
namespace lantix::bus {
class MessageBus;
}
namespace lantix::crypto {
class Encryptor;
}
namespace lantix::auth {
class KeySet;
}
namespace lantix::samlsp {
class ServiceProvider;
struct Assertion;
}
namespace lantix::topocache {
class TopoCache;
}

namespace lantix::api::handlers {

namespace topocache = ::lantix::topocache;

using httpd::Request;
using httpd::Response;
using json = nlohmann::ordered_json;

inline constexpr std::string_view kAccessCookie = "lantix_access";
inline constexpr std::string_view kRefreshCookie = "lantix_refresh";
inline constexpr std::string_view kSessionCookie = "lantix_session";

struct Options {
  // The first administrator's initial password as the deployment configured it
  // (compared only, never stored or shown): the default-password warning.
  std::string initial_admin_password;
  // Clock of the handlers' own time decisions (tests).
  std::function<Time()> clock = Now;
  // Path computation and the routing table: the live per-area topology cache (absent:
  // every reader goes to the store).
  topocache::TopoCache* topology_cache = nullptr;
  // External identity: a further trusted CA bundle for the TLS of directories and
  // identity providers (deployments with a private CA, and tests); empty: the
  // system's trust store only.
  std::string identity_ca_file;
  // Icon packs: the SVG converter.
  std::shared_ptr<iconrender::Renderer> icon_renderer;  // none: rsvg-convert with defaults
};

// The option that hands the topology cache to the handler.
inline Options& WithTopologyCache(Options& opts, topocache::TopoCache* cache) {
  opts.topology_cache = cache;
  return opts;
}

class Handler;
// What not every deployment has, or what the api section of the configuration gives:
// each option only stores its argument in the handler, in the order given.
using HandlerOpt = std::function<void(Handler&)>;

class Handler {
 public:
  Handler(store::Store& st, auth::Config cfg, logging::Logger log, Options opts = {},
          const std::vector<HandlerOpt>& with = {});

  // Binds every endpoint this object serves to its name in the route table.
  void Bind(httpd::Bindings& b);

  // Response conventions.
  static void writeJSON(Response& res, int status, const json& value);
  // The JSON text the API writes: HTML-sensitive characters escaped, a trailing newline.
  static std::string encodeJSON(const json& value);
  static void writeError(Response& res, int status, std::string_view message);
  // Responses that carry a credential (a session's cookies, a second-factor token or
  // secret, recovery codes, a new API key) are never kept by a cache.
  static void noStore(Response& res) { res.headers.Set("Cache-Control", "no-store"); }
  static void writeErrorWithCode(Response& res, int status, std::string_view code, std::string_view message,
                                 std::string_view field);
  void writeInternalError(Response& res, const Error& err, std::string_view log_message) const;
  static bool isDuplicateKeyError(const Error& err);
  struct Page {
    int64_t limit, offset;
  };
  static Page parsePagination(const Request& req);
  static void writePaginated(Response& res, int status, json data, int64_t total, int64_t limit, int64_t offset);
  void audit(const Request& req, std::string_view action, std::string_view entity_type, std::string_view entity_id,
             json detail = json()) const;
  void auditAuth(const Request& req, std::string_view action, std::optional<std::string> user_id,
                 std::string_view username, json detail = json()) const;
  // Decodes a JSON object body; false after answering 400 "invalid JSON body" (413
  // when the body passed its limit, 400 "JSON nested too deeply" past the nesting
  // bound, 400 when a text holds a NUL character).
  static bool decodeBody(const Request& req, Response& res, json* out, bool allow_empty = false);
  // A query parameter that names a record: "" when absent or empty; nothing after
  // answering 400 "invalid <name>: must be a valid UUID".
  static std::optional<std::string> queryUUID(const Request& req, Response& res, std::string_view name);
  // A body (anything but white space) must say it is JSON: a cross-site HTML form can
  // post text/plain, form or multipart bodies without the browser asking first, never
  // a JSON one. False after answering 415.
  static bool requireJSONContentType(const Request& req, Response& res);

  // Endpoints.
  void NotFound(Request& req, Response& res);
  void Login(Request& req, Response& res);
  void Refresh(Request& req, Response& res);
  void Logout(Request& req, Response& res);
  void GetMe(Request& req, Response& res);
  void ChangePassword(Request& req, Response& res);
  void LoginMFA(Request& req, Response& res);
  void LoginMFAEnrollStart(Request& req, Response& res);
  void LoginMFAEnrollConfirm(Request& req, Response& res);
  void EnrollMFA(Request& req, Response& res);
  void ConfirmMFA(Request& req, Response& res);
  void DisableMFA(Request& req, Response& res);
  void ResetUserMFA(Request& req, Response& res);
  void ListUsers(Request& req, Response& res);
  void CreateUser(Request& req, Response& res);
  void GetUser(Request& req, Response& res);
  void UpdateUser(Request& req, Response& res);
  void ResetUserPassword(Request& req, Response& res);
  void DeleteUser(Request& req, Response& res);
  void ListSessions(Request& req, Response& res);
  void RevokeSession(Request& req, Response& res);
  void RevokeUserSessions(Request& req, Response& res);
  void CreateAPIKey(Request& req, Response& res);
  void ListAPIKeys(Request& req, Response& res);
  void DeleteAPIKey(Request& req, Response& res);
  void ListAuditLog(Request& req, Response& res);

  // Paths and the computed routing table (rib.cpp).
  void ComputeRIB(Request& req, Response& res);
  void ComputeDeviceRIB(Request& req, Response& res);
  // GET /topology/path and GET /eigrp/path (path.cpp).
  void ComputePath(Request& req, Response& res);
  void GetEigrpObservedPath(Request& req, Response& res);
  void BindPaths(httpd::Bindings& b);
  // ---- hierarchy and inventory administration (hierarchy_admin.cpp,
  // settings_admin.cpp, srlg_admin.cpp, snmp_admin.cpp, search_admin.cpp) ----
  void BindAdministration(httpd::Bindings& b);
  void UpdateNetwork(Request& req, Response& res);
  void DeleteNetwork(Request& req, Response& res);
  void CreateAS(Request& req, Response& res);
  void UpdateAS(Request& req, Response& res);
  void DeleteAS(Request& req, Response& res);
  void CreateRoutingDomain(Request& req, Response& res);
  void UpdateRoutingDomain(Request& req, Response& res);
  void DeleteRoutingDomain(Request& req, Response& res);
  void CreateProtocolInstance(Request& req, Response& res);
  void UpdateProtocolInstance(Request& req, Response& res);
  void DeleteProtocolInstance(Request& req, Response& res);
  void CreateArea(Request& req, Response& res);
  void UpdateArea(Request& req, Response& res);
  void DeleteArea(Request& req, Response& res);
  void GetSystemSettings(Request& req, Response& res);
  void UpdateSystemSettings(Request& req, Response& res);
  void RefreshDNS(Request& req, Response& res);
  void GetMySettings(Request& req, Response& res);
  void UpdateMySettings(Request& req, Response& res);
  void CreateSRLG(Request& req, Response& res);
  void ListSRLGs(Request& req, Response& res);
  void ListSRLGsForSimulation(Request& req, Response& res);
  void GetSRLG(Request& req, Response& res);
  void UpdateSRLG(Request& req, Response& res);
  void DeleteSRLG(Request& req, Response& res);
  void ListSRLGMembers(Request& req, Response& res);
  void CreateSNMPTarget(Request& req, Response& res);
  void ListSNMPTargets(Request& req, Response& res);
  void ListDevicesWithoutSNMP(Request& req, Response& res);
  void AutoDiscoverSNMPTargets(Request& req, Response& res);
  void GetSNMPTargetSummary(Request& req, Response& res);
  void GetSNMPTarget(Request& req, Response& res);
  void UpdateSNMPTarget(Request& req, Response& res);
  void ToggleSNMPTarget(Request& req, Response& res);
  void DeleteSNMPTarget(Request& req, Response& res);
  void TriggerSNMPDiscovery(Request& req, Response& res);
  void CreateSNMPCredentialProfile(Request& req, Response& res);
  void ListSNMPCredentialProfiles(Request& req, Response& res);
  void GetSNMPCredentialProfile(Request& req, Response& res);
  void UpdateSNMPCredentialProfile(Request& req, Response& res);
  void DeleteSNMPCredentialProfile(Request& req, Response& res);
  void GlobalSearch(Request& req, Response& res);
  void ListIconPacks(Request& req, Response& res);
  void ListIconPackIcons(Request& req, Response& res);
  void GetIconSVG(Request& req, Response& res);
  void GetIconPNG(Request& req, Response& res);
  void UpdateIconPackIcon(Request& req, Response& res);
  void DuplicateIconPackIcon(Request& req, Response& res);
  void DeleteIconPack(Request& req, Response& res);
  // "<name> (copy)", then "(copy 2)", ... for a name not in `taken` (at most 80 characters of the name).
  static std::string uniqueCopyName(std::string_view name, const std::set<std::string>& taken);
  // Search term and mode ("text" or "regex", with "_negate" for a term led by "!").
  static std::pair<std::string, std::string> parseSearchMode(const Request& req, std::string_view term);
  // Refuses a deletion an enabled recorder homed elsewhere still feeds; false after answering.
  bool guardCoveredDelete(const Request& req, Response& res, const std::vector<std::string>& area_ids,
                          std::string_view label) const;
  struct HierarchyDeletion {
    std::string kind;       // "network", "AS", "RD", "PI", "area"
    std::string id_field;   // the node's path-parameter name
    std::string id;
    std::vector<std::string> area_ids;  // known before the transaction (not for a network)
    bool delete_history = false;
  };
  Status runHierarchyDeletion(const Context& ctx, const HierarchyDeletion& d,
                              const std::function<Status(store::Store&)>& delete_node) const;

  // Login pieces shared by the login paths.
  Status issueSession(Response& res, const Request& req, const store::AppUser& user, std::string_view provider);
  void setAccessCookie(Response& res, const std::string& value) const;
  void setRefreshCookie(Response& res, const std::string& value) const;
  void setSessionCookie(Response& res, const std::string& value) const;
  void clearAuthCookies(Response& res) const;
  struct LoginLimits {
    int max_attempts = 0;
    int lockout_minutes = 15;
  };
  LoginLimits getLoginLimits(const Request& req) const;
  // Lockout is kept per account and client address: `max_attempts` failures from one
  // address lock the account for that address only, so a stranger's guesses do not
  // keep the owner out from elsewhere. Every failure also counts for the account as a
  // whole, and kAccountLockoutFactor times `max_attempts` of them lock it from every
  // address (a guesser spread over many addresses).
  static constexpr int kAccountLockoutFactor = 4;
  // The lock that holds for this login (not locked when lockout is off).
  store::LoginLock loginLock(const Request& req, const std::string& username, const LoginLimits& limits) const;
  void recordLoginFailure(const Request& req, const std::string& username, const LoginLimits& limits) const;
  // After a successful login: the account's counter and this address's go.
  void clearLoginFailures(const Request& req, const std::string& username) const;
  std::string getLocalLoginPolicy(const Request& req) const;
  bool loginDefaultPasswordWarning(const Request& req, const std::string& username) const;

  // The password policy of every password set through the API; the error's message is
  // the text shown to the user.
  Status validatePasswordPolicy(const Context& ctx, std::string_view password) const;

  const std::string& dummyPasswordHash() const { return dummy_hash_; }

  // External identity: directory logins, identity provider administration, single
  // sign-on completion and SCIM provisioning.
  struct ssoIdentity {
    std::string Subject, Email, DisplayName, DN;
    std::vector<std::string> Groups;
    // Whether the provider vouches for the e-mail address; an identity whose address
    // is not vouched for is never linked to an existing account by that address.
    bool EmailVerified = true;
  };
  struct SSOOutcome {
    std::optional<store::AppUser> user;
    std::string code;  // set exactly when user is not
  };
  struct providerTestCheck {
    std::string id, label, status, detail;
  };
  void BindExternalIdentity(httpd::Bindings& b);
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
  // The SCIM group's bearer-token check.
  httpd::Middleware SCIMAuth();

  SSOOutcome completeSSOIdentityLogin(const Request& req, const store::AuthProvider& provider,
                                      const ssoIdentity& identity);
  void finishSSOLogin(Response& res, const Request& req, const store::AuthProvider& provider,
                      const ssoIdentity& identity);
  static void redirectAuthError(Response& res, std::string_view code);
  bool getBoolSetting(const Context& ctx, const std::string& key) const;
  Result<std::string> externalBaseURL(const Context& ctx) const;
  ldapauth::DirectoryConfig ldapConfigFromProvider(const store::AuthProvider& provider) const;
  void loginViaLDAP(Response& res, const Request& req, const std::string& username, const std::string& password,
                    LoginLimits limits, const store::AppUser* user);
  void finishLDAPLogin(Response& res, const Request& req, const store::AuthProvider& provider,
                       const std::string& username, const ssoIdentity& identity);
  std::vector<providerTestCheck> testLDAPProvider(const Request& req, const store::AuthProvider& provider);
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
  // SAML service provider (sso_saml.cpp).
  struct samlKeypair {
    std::string key_pem, cert_pem, cert_der;
  };
  struct samlIdP {
    std::string entity_id, xml;
    std::vector<std::pair<std::string, std::string>> sso_services;  // binding, location
  };
  static Result<samlKeypair> parseSAMLKeypair(const std::string& key_pem, const std::string& cert_pem);
  Result<samlKeypair> generateSAMLKeypair(const std::string& provider_name) const;
  // The stored pair, or one made now and stored (refreshing `provider`).
  Result<samlKeypair> ensureSAMLKeypair(const Context& ctx, store::AuthProvider& provider);
  Result<samlIdP> samlIDPMetadata(const Context& ctx, const store::AuthProvider& provider);
  static std::string samlRedirectSSO(const samlIdP& idp);
  // The built service provider of one SAML provider, cached by provider ID while the
  // provider's update time stays the one it was built at.
  struct samlServiceProvider {
    std::shared_ptr<const samlsp::ServiceProvider> sp;
    samlIdP idp;
    std::string sp_base;  // external base URL + "/api/v1/auth/saml/" + provider ID
    std::string entity_id, acs_url, cert_der;
  };
  Result<std::shared_ptr<const samlServiceProvider>> samlSP(const Context& ctx, store::AuthProvider& provider);
  static std::string samlSPMetadataXML(const std::string& sp_base, const std::string& cert_der, Time valid_until);
  static ssoIdentity samlIdentity(const samlsp::Assertion& assertion, const std::string& group_attr);
  void SAMLStart(Request& req, Response& res);
  void SAMLACS(Request& req, Response& res);
  void SAMLMetadata(Request& req, Response& res);
  std::vector<providerTestCheck> testSAMLProvider(const Request& req, const store::AuthProvider& provider);
  void OIDCStart(Request& req, Response& res);
  void OIDCCallback(Request& req, Response& res);
  // The provider named by the path when it exists, is enabled and of that kind;
  // none after redirecting with "provider_disabled".
  std::optional<store::AuthProvider> loadEnabledProvider(Response& res, const Request& req, std::string_view kind);
  std::vector<providerTestCheck> testOIDCProvider(const store::AuthProvider& provider);
  Result<std::string> fetchJWKS(const store::AuthProvider& provider, const std::string& address);
  // ---- saved layouts (layouts.cpp) ----
  void BindLayouts(httpd::Bindings& b);
  void ListLayouts(Request& req, Response& res);
  void CreateLayout(Request& req, Response& res);
  void ListDeletedLayouts(Request& req, Response& res);
  void GetActiveLayout(Request& req, Response& res);
  void GetLayout(Request& req, Response& res);
  void UpdateLayout(Request& req, Response& res);
  void DeleteLayout(Request& req, Response& res);
  void RestoreLayout(Request& req, Response& res);
  void ActivateLayout(Request& req, Response& res);
  void SetDefaultLayout(Request& req, Response& res);
  // ---- layer-2 views and crawl control (l2.cpp) ----
  void BindL2(httpd::Bindings& b);
  void ListL2Neighbors(Request& req, Response& res);
  void ListL2NeighborsByNetwork(Request& req, Response& res);
  void ListL2NeighborsScoped(Request& req, Response& res);
  void ListL2DiscoveredNeighbors(Request& req, Response& res);
  void ResetCrawlerQueue(Request& req, Response& res);
  void GetL2TopologyGlobal(Request& req, Response& res);
  void GetL2Topology(Request& req, Response& res);
  void SetL2NeighborHidden(Request& req, Response& res);
  void SetL2NeighborHiddenByChassisID(Request& req, Response& res);
  void TriggerL2Crawl(Request& req, Response& res);
  void ResetL2Network(Request& req, Response& res);
  void listL2NeighborsPaginated(Request& req, Response& res, const std::vector<std::string>& network_ids);
  // ---- live topology: graph, history, diff and events ----
  void BindTopology(httpd::Bindings& b);
  void GetTopologyGraph(Request& req, Response& res);
  void GetSnapshotTimeline(Request& req, Response& res);
  void GetStaleAreasAt(Request& req, Response& res);
  void GetTopologyDiff(Request& req, Response& res);
  void ListTopologyEvents(Request& req, Response& res);
  // Scope of a request (area_ids, area_id, pi_id, rd_id, network_id, first non-empty
  // wins); nothing after answering 400 or 500.
  std::optional<std::vector<std::string>> resolveAreaIDs(Response& res, const Request& req) const;
  // The strict form for the scoped lists: every ID must be a hyphenated UUID.
  std::optional<std::vector<std::string>> resolveListAreaIDs(Response& res, const Request& req) const;
  // `at`: the zero time when absent; nothing after answering 400.
  static std::optional<Time> parseAtParam(Response& res, const Request& req, Time now);
  struct ListParams {
    int64_t limit = 100, offset = 0;
    std::string sort, sort_dir;
  };
  static ListParams parsePaginationParams(const Request& req);
  static bool usesExtendedListScope(const Request& req);
  // The cached display settings (30 s), and their expiry after a settings update.
  std::string displayNameMode(const Context& ctx);
  std::string areaColoringPreference(const Context& ctx);
  void expireDisplaySettings();
  // The graph validator's number: snapshot hashes folded with the interface stamp,
  // the device names and the display settings.
  uint64_t foldEnrichmentIntoHash(const Context& ctx, uint64_t version, const std::vector<std::string>& area_ids);
  uint64_t foldPresentationIntoHash(const Context& ctx, uint64_t version, const std::vector<std::string>& area_ids);
  // Hierarchy and inventory reads.
  void BindHierarchyReads(httpd::Bindings& b);
  void ListNetworks(Request& req, Response& res);
  void GetNetwork(Request& req, Response& res);
  void ListASByNetwork(Request& req, Response& res);
  void GetAS(Request& req, Response& res);
  void ListRoutingDomains(Request& req, Response& res);
  void GetRoutingDomain(Request& req, Response& res);
  void ListProtocolInstances(Request& req, Response& res);
  void GetProtocolInstance(Request& req, Response& res);
  void ListAreas(Request& req, Response& res);
  void GetArea(Request& req, Response& res);
  void GetDevice(Request& req, Response& res);
  void DeleteDevice(Request& req, Response& res);
  void DeleteLink(Request& req, Response& res);
  void CreateNetwork(Request& req, Response& res);
  void GetHierarchyTree(Request& req, Response& res);
  void ListDeletedAreas(Request& req, Response& res);
  void PurgeDeletedAreaHistory(Request& req, Response& res);
  // Collector configuration administration.
  void BindCollectors(httpd::Bindings& b);
  void ListCollectorConfigs(Request& req, Response& res);
  void GetCollectorConfig(Request& req, Response& res);
  void GetCollectorStatus(Request& req, Response& res);
  void CreateCollectorConfig(Request& req, Response& res);
  void UpdateCollectorConfig(Request& req, Response& res);
  void ToggleCollectorConfig(Request& req, Response& res);
  void DeleteCollectorConfig(Request& req, Response& res);
  // The path's hierarchy IDs lie on one parent chain; false after answering 404 or 500.
  bool requireHierarchyChain(Response& res, const Request& req) const;

  // ---- conditional and scoped lists, topology and usage summaries ----
  void BindTopologyLists(httpd::Bindings& b);
  void ListDevices(Request& req, Response& res);
  void ListLinks(Request& req, Response& res);
  void listScopedDevices(Request& req, Response& res);
  void listScopedLinks(Request& req, Response& res);
  void GetTopologyGraphSummary(Request& req, Response& res);
  void GetUsageSummary(Request& req, Response& res);
  // The list envelope with a weak validator over the request's identity and the page's
  // bytes; 304 without a body when "If-None-Match" already holds it.
  void writeConditionalList(Response& res, const Request& req, json list, int64_t total, int64_t limit,
                            int64_t offset) const;
  static bool matchesListETag(const std::vector<std::string_view>& values, std::string_view own);
  // Query parameters sorted by name (values in their given order), percent-encoded.
  static std::string canonicalQuery(std::string_view raw);
  static std::string listETag(const Request& req, std::string_view body);

  // ---- area clouds, device neighbours and link detail ----
  void BindTopologyViews(httpd::Bindings& b);
  void GetAreaClouds(Request& req, Response& res);
  // The protocol instances of the request's scope (pi_id, rd_id, network_id, first
  // non-empty wins); nothing after answering 400, 404 or 500.
  std::optional<std::vector<std::string>> resolveAreaCloudScope(Response& res, const Request& req) const;
  Result<std::vector<std::string>> getAreaIDsForPIs(const Context& ctx, const std::vector<std::string>& pi_ids) const;
  // The live overview's weak validator; empty when no area of it has a snapshot.
  std::string computeAreaCloudETag(const Context& ctx, const store::AreaCloudOverview& overview) const;
  void GetDeviceNeighbors(Request& req, Response& res);
  void GetLinkDetail(Request& req, Response& res);

  // ---- handler options ----
  bool sshRecording() const { return sshRecording_; }
  // The process's bus connection, handed over by WithMessageBus (none: the endpoints
  // that publish answer 503 "message bus not available").
  bus::MessageBus* messageBus() const { return mb_; }
  int64_t maxRestoreSize() const { return maxRestoreSize_; }
  const std::string& restoreStageDir() const { return restoreStageDir_; }
  const std::string& restoreDatabaseDir() const { return restoreDatabaseDir_; }
  int64_t restoreMinFreeBytes() const { return restoreMinFreeBytes_; }
  int restoreMinFreePercent() const { return restoreMinFreePercent_; }
  const std::string& databaseURL() const { return databaseURL_; }
  const std::shared_ptr<const crypto::Encryptor>& encryptor() const { return encryptor_; }
  // After a change that ends an account's open access (logout, a revoked session, a
  // new password, role or active flag, deletion): every api process forgets what it
  // knew of the account and closes its websockets.
  void userAuthChanged(const std::string& user_id) const {
    if (userAuthChanged_ && !user_id.empty()) userAuthChanged_(user_id);
  }
  // The account's role and authentication version for a token about to be issued,
  // read after every change the request made so the token is current; an inactive
  // account fails.
  Result<store::UserAuthState> authStateFor(const Context& ctx, const std::string& user_id) const;

 private:
  friend HandlerOpt WithSSHRecording(bool on);
  friend HandlerOpt WithMessageBus(bus::MessageBus* mb);
  friend HandlerOpt WithMaxRestoreSize(int64_t bytes);
  friend HandlerOpt WithRestoreStagingDir(std::string dir);
  friend HandlerOpt WithRestoreDiskPolicy(std::string dir, int64_t min_free_bytes, int min_free_percent);
  friend HandlerOpt WithDatabaseURL(std::string url);
  friend HandlerOpt WithEncryptor(std::shared_ptr<const crypto::Encryptor> enc);
  friend HandlerOpt WithUserAuthChanged(std::function<void(const std::string&)> fn);
  bool sshRecording_ = false;
  std::function<void(const std::string&)> userAuthChanged_;
  bus::MessageBus* mb_ = nullptr;  // shared with the process, not owned
  int64_t maxRestoreSize_ = 0;
  std::string restoreStageDir_;
  std::string restoreDatabaseDir_;
  int64_t restoreMinFreeBytes_ = 0;
  int restoreMinFreePercent_ = 0;
  std::string databaseURL_;
  std::shared_ptr<const crypto::Encryptor> encryptor_;

 private:
  struct CachedSetting {
    std::mutex mu;
    std::string value;
    Time expiry{};
  };
  std::string cachedSetting(const Context& ctx, CachedSetting& c, const std::string& key, std::string_view fallback);
  CachedSetting dnm_, acp_;

 public:

 private:
  // The account with its password hash, found by ID (so that a rename cannot
  // redirect the lookup): the ID's current name, read back and checked to be the same row.
  Result<store::AppUser> userWithHashByID(const Context& ctx, const std::string& id) const;
  json loginResponse(const json& user, bool default_warning, bool force_change) const;
  void handleRefreshTokenReplay(Response& res, const Request& req, const store::RefreshToken& token);
  Result<std::pair<bool, bool>> mfaRequiredForLogin(const Request& req, const store::AppUser& user);
  void beginMFAChallenge(Response& res, const Request& req, const store::AppUser& user, bool enrolled);
  struct MFASession {
    store::AppUser user;
    store::MFAChallenge challenge;
  };
  std::optional<MFASession> mfaTokenUser(Response& res, const Request& req, const std::string& token);
  struct MFAVerdict {
    bool accepted = false;
    std::optional<int64_t> step;
    std::string recovery_hash;
  };
  MFAVerdict verifyMFA(const store::UserMFA& factor, const std::string& code, const std::string& recovery) const;
  void startEnrollment(Response& res, const Request& req, const store::AppUser& user, bool at_login);
  int64_t cookieSeconds(std::chrono::nanoseconds ttl, int64_t fallback) const;
  // External identity internals.
  SSOOutcome resolveSSOUser(const Request& req, const store::AuthProvider& provider, const std::string& role,
                            const ssoIdentity& identity);
  json toAPIProvider(const Request& req, const store::AuthProvider& provider) const;
  // Ends the sessions of the provider's accounts; their IDs are added to `revoked`.
  Status revokeProviderSessions(const Request& req, store::Store& tx, const std::string& provider_id,
                                std::vector<std::string>* revoked);
  std::optional<store::AppUser> scimScopedUser(Response& res, const Request& req, const std::string& id);
  void scimDeactivate(const Request& req, const store::AppUser& user);

  store::Store& store_;
  auth::Config cfg_;
  logging::Logger log_;
  Options opts_;
  std::string dummy_hash_;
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

// The handler options (each stores its argument and nothing else; given twice, the
// later value stays).
HandlerOpt WithSSHRecording(bool on);
HandlerOpt WithMessageBus(bus::MessageBus* mb);
HandlerOpt WithMaxRestoreSize(int64_t bytes);
HandlerOpt WithRestoreStagingDir(std::string dir);
HandlerOpt WithRestoreDiskPolicy(std::string dir, int64_t min_free_bytes, int min_free_percent);
HandlerOpt WithDatabaseURL(std::string url);
HandlerOpt WithEncryptor(std::shared_ptr<const crypto::Encryptor> enc);
// What to do after an account's login changed (the server drops its cached state,
// closes the account's websockets and announces it on the bus).
HandlerOpt WithUserAuthChanged(std::function<void(const std::string&)> fn);
// A handler with the options applied one after another.
std::unique_ptr<Handler> New(store::Store& st, auth::Config cfg, logging::Logger log,
                             const std::vector<HandlerOpt>& with, Options opts = {});

// A copy of a collector configuration with every stored credential replaced by
// "***" (the input is not changed; null stays null).
json redactCollectorJSONB(const json& config);
// The first rule a collector configuration breaks, as the 400 message.
std::optional<std::string> validateCollectorConfig(const json& config);
// The 409 message for a row the system manages (action: "update", "delete", "toggle").
std::optional<std::string> managedCollectorConflict(const store::CollectorConfig& c, std::string_view action);
// The 400 message for a name or configuration claiming a managed identity.
std::optional<std::string> managedCollectorConfigError(const std::string& name, const json& config,
                                                       bool allow_bootstrap);

}  // namespace lantix::api::handlers
