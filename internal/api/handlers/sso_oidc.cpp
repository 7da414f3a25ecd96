// OIDC providers: the outbound client toward them (guarded unless the provider
// allows private networks), cached discovery and key sets, the provider test, and
// the browser login (authorization code with PKCE and nonce, the state in a signed
// cookie, the ID token checked against the provider's keys, userinfo).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/api/handlers/call_slots.h"
#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/identity_handler.h"
#include "internal/api/handlers/sso_common.h"
#include "internal/auth/idtoken.h"
#include "internal/base/base64.h"
#include "internal/base/json_depth.h"
#include "internal/store/auth_providers.h"
#include "internal/urlsafe/urlsafe.h"

namespace lantix::api::handlers {

namespace {

constexpr size_t kMaxProviderDocument = 1 << 20;  // 1 MiB: discovery documents, key sets, token answers

using sso::ConfigString;
using sso::ConfigTrue;
using sso::Trimmed;

}  // namespace

// An entry is valid only while its updatedAt equals the provider's, so editing a provider makes
// its entry stale without an explicit purge. The lock is not held during the fetch: two callers
// may both fetch, and the later one overwrites the entry.
Result<IdentityHandler::oidcDiscovered> IdentityHandler::oidcDiscover(const store::AuthProvider& provider) {
  {
    std::lock_guard lock(oidc_mu_);
    if (auto it = oidc_cache_.find(provider.ID); it != oidc_cache_.end() && it->second.updatedAt == provider.UpdatedAt)
      return it->second.provider;
  }
  std::string issuer = Trimmed(ConfigString(provider.Config, "issuer"));
  if (issuer.empty()) return Fail(Code::kInvalid, fmt::format("provider {} has no issuer configured", provider.Name));
  auto fail = [&](const std::string& why) {
    return Fail(Code::kUnavailable, fmt::format("oidc discovery for {}: {}", provider.Name, why));
  };
  // Slashes are dropped only to build the address. An issuer ending in "/realm/" is fetched at
  // "/realm/.well-known/openid-configuration", yet the comparison below uses the issuer exactly as
  // configured, slash included.
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = sso::ProviderHTTPClient(provider, opts_.identity_ca_file);
  // Starts from the background context, not the request's, so the fetch has its own limit of 10
  // seconds and does not end when the browser goes away.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = client.Get(ctx, base + "/.well-known/openid-configuration", {{"Accept", "application/json"}},
                        kMaxProviderDocument);
  cancel();
  if (!got) return fail(got.error().message());
  if (got->status != 200) return fail(fmt::format("discovery endpoint returned HTTP {}", got->status));
  if (got->truncated) return fail("discovery document larger than 1 MiB");
  nlohmann::json doc;
  // The depth is measured on the raw text, before the parser builds a tree from it.
  if (!JSONDepthWithin(got->body)) return fail(fmt::format("discovery document: {}", kJSONTooDeep));
  try {
    doc = nlohmann::json::parse(got->body);
  } catch (const std::exception& e) {
    return fail(fmt::format("discovery document is not valid JSON: {}", e.what()));
  }
  if (!doc.is_object()) return fail("discovery document is not a JSON object");
  oidcDiscovered d;
  d.issuer = ConfigString(doc, "issuer");
  // An exact comparison, as OpenID discovery demands. The value is used again later: the callback
  // checks the ID token's issuer against d.issuer.
  if (d.issuer != issuer)
    return fail(fmt::format("issuer did not match the issuer returned by provider, expected \"{}\" got \"{}\"",
                            issuer, d.issuer));
  // An endpoint the document lacks stays "" and does not fail discovery; jwks_uri and
  // userinfo_endpoint are tested for that where they are used.
  d.authorization_endpoint = ConfigString(doc, "authorization_endpoint");
  d.device_authorization_endpoint = ConfigString(doc, "device_authorization_endpoint");
  d.token_endpoint = ConfigString(doc, "token_endpoint");
  d.userinfo_endpoint = ConfigString(doc, "userinfo_endpoint");
  d.jwks_uri = ConfigString(doc, "jwks_uri");
  std::lock_guard lock(oidc_mu_);
  // Only a success is stored, so a failed discovery is tried again on the next call. The new entry
  // has no keys yet; oidcKeySet adds them on first use.
  oidc_cache_[provider.ID] = {d, provider.UpdatedAt};
  return d;
}

// Serves the provider test only: it counts the keys and returns a line of text such as "2 key(s)
// at ..." for display. Logins get their keys from oidcKeySet, which parses and caches them.
Result<std::string> IdentityHandler::fetchJWKS(const store::AuthProvider& provider, const std::string& address) {
  auto parsed_host = urlsafe::URLHost(address);
  if (parsed_host.empty()) return Fail(Code::kInvalid, "invalid jwks_uri: no host");
  auto client = sso::ProviderHTTPClient(provider, opts_.identity_ca_file);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = client.Get(ctx, address, {{"Accept", "application/json"}}, kMaxProviderDocument);
  cancel();
  if (!got) {
    // An invalid-argument error from the client is reported as a fault of the address in the
    // discovery document, other errors as a failed fetch.
    if (got.error().code() == Code::kInvalid) return Fail(Code::kInvalid, "invalid jwks_uri: " + got.error().message());
    return Fail(got.error().code(), "fetch jwks: " + got.error().message());
  }
  if (got->status != 200) return Fail(Code::kUnavailable, fmt::format("jwks endpoint returned HTTP {}", got->status));
  if (!JSONDepthWithin(got->body)) return Fail(Code::kInvalid, fmt::format("jwks: {}", kJSONTooDeep));
  try {
    nlohmann::json doc = nlohmann::json::parse(got->body);  // a cut body does not parse
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
      return Fail(Code::kInvalid, "jwks is not valid JSON: no keys list");
    return fmt::format("{} key(s) at {}", doc["keys"].size(), address);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("jwks is not valid JSON: {}", e.what()));
  }
}

// Reports the checks in a fixed order, and a failed one does not hide those after it: with no
// issuer the list reads tls "fail", discovery "fail", jwks "skip".
std::vector<SignIn::providerTestCheck> IdentityHandler::testOIDCProvider(const store::AuthProvider& provider) {
  std::vector<providerTestCheck> out;
  std::string issuer = Trimmed(ConfigString(provider.Config, "issuer"));
  if (issuer.empty()) {
    out.push_back({"tls", "Issuer uses HTTPS", "fail", "no issuer configured"});
  } else if (issuer.rfind("https://", 0) == 0) {
    out.push_back({"tls", "Issuer uses HTTPS", "ok", ""});
  } else {
    out.push_back({"tls", "Issuer uses HTTPS", "fail", "issuer is not an https:// URL"});
  }
  {
    // The cached entry is removed so that the test contacts the provider now instead of repeating
    // an earlier answer. The block ends the lock before oidcDiscover, which takes the same mutex
    // itself.
    std::lock_guard lock(oidc_mu_);
    oidc_cache_.erase(provider.ID);
  }
  auto d = oidcDiscover(provider);
  if (!d) {
    out.push_back({"discovery", "OIDC discovery document", "fail", d.error().message()});
    out.push_back({"jwks", "JWKS reachable", "skip", ""});
    return out;
  }
  out.push_back({"discovery", "OIDC discovery document", "ok", "issuer " + issuer});
  if (d->jwks_uri.empty()) {
    out.push_back({"jwks", "JWKS reachable", "fail", "discovery document has no jwks_uri"});
    return out;
  }
  auto keys = fetchJWKS(provider, d->jwks_uri);
  if (!keys) {
    out.push_back({"jwks", "JWKS reachable", "fail", keys.error().message()});
  } else {
    out.push_back({"jwks", "JWKS reachable", "ok", *keys});
  }
  return out;
}

namespace {

constexpr std::string_view kOIDCStateCookie = "lantix_oidc_state";
// Covers both the start and the callback route of every provider, and keeps the cookie off all
// other requests. The callback must clear the cookie with this same path, or the browser would
// treat it as a different one.
constexpr std::string_view kOIDCCookiePath = "/api/v1/auth/oidc/";

// n bytes of the system's secure random source as 2n lower-case hex digits. Without
// a random source no login can be made safe: the process stops.
std::string randomHex(size_t n) {
  auto bytes = auth::RandomBytes(n);
  if (!bytes) {
    std::fprintf(stderr, "crypto/rand unavailable: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : *bytes) out += fmt::format("{:02x}", b);
  return out;
}

// One claim value as a list of group names.
std::vector<std::string> GroupsOf(const nlohmann::json& claims, const std::string& name) {
  std::vector<std::string> out;
  if (!claims.is_object()) return out;
  auto it = claims.find(name);
  if (it == claims.end()) return out;
  // Entries that are not strings are skipped: ["ops", 7] gives just "ops". A plain string is taken
  // as one group and not split, so "ops,dev" is a single name.
  if (it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  } else if (it->is_string() && !it->get<std::string>().empty()) {
    out.push_back(it->get<std::string>());
  }
  return out;
}

// "email_verified" as providers send it: the boolean, or the text "true".
bool EmailVerifiedClaim(const nlohmann::json& claims) {
  auto it = claims.find("email_verified");
  if (it == claims.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // The text must be exactly "true"; unlike ConfigTrue, nothing is trimmed or lowered. Anything
  // else counts as not verified, which keeps the address from being used to link an account.
  return it->is_string() && it->get<std::string>() == "true";
}

// Builds both the query of the authorization redirect and the body of the token request; the two
// use the same encoding.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += sso::QueryEscape(k) + "=" + sso::QueryEscape(v);
  }
  return out;
}

std::string AppendQuery(const std::string& url, const std::string& query) {
  // An endpoint may carry a query of its own: "/auth?p=1" is continued with "&", "/auth" with "?".
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

// When this returns nothing the redirect has already been written, and the caller must simply
// return.
std::optional<store::AuthProvider> IdentityHandler::loadEnabledProvider(Response& res, const Input& in,
                                                                std::string_view kind) {
  const Request& req = in.request();
  std::string id = in.Path("providerID");
  // Tested before the store is asked, so a malformed ID does not reach a query. An ID that is
  // unknown, disabled or of another kind ends in the same redirect, which does not tell which it
  // was.
  if (admin::IsUUID(id)) {
    auto p = stores_.auth_providers.GetAuthProvider(req.ctx, id);
    if (p && p->Enabled && p->Type == kind) return std::move(*p);
  }
  redirectAuthError(res, "provider_disabled");
  return std::nullopt;
}

// Used by both the start and the callback, so the two requests build the redirect address in the
// same way. OAuth requires the token request to repeat the address used for the authorization.
Result<IdentityHandler::oidcOAuth> IdentityHandler::oidcOAuthConfig(const Context& ctx, const store::AuthProvider& provider,
                                                    const oidcDiscovered& discovered) const {
  auto base = externalBaseURL(ctx);
  if (!base) return Fail(base.error());
  oidcOAuth out;
  out.client_id = ConfigString(provider.Config, "client_id");
  if (out.client_id.empty())
    return Fail(Code::kInvalid, fmt::format("provider {} has no client_id configured", provider.Name));
  std::string scopes = Trimmed(ConfigString(provider.Config, "scopes"));
  for (size_t i = 0; i < scopes.size();) {
    size_t j = scopes.find_first_of(" \t\r\n\v\f", i);
    if (j == std::string::npos) j = scopes.size();
    // Neighbouring blanks produce empty pieces, which are left out: "profile  groups" becomes
    // "profile" and "groups", and "openid" is then put in front.
    if (j > i) out.scopes.push_back(scopes.substr(i, j - i));
    i = j + 1;
  }
  if (out.scopes.empty()) {
    out.scopes = {"openid", "profile", "email"};
  } else if (std::find(out.scopes.begin(), out.scopes.end(), "openid") == out.scopes.end()) {
    // Without the "openid" scope a provider need not send an ID token, and the callback cannot
    // finish without one.
    out.scopes.insert(out.scopes.begin(), "openid");
  }
  out.client_secret = provider.Secret;
  out.authorization_endpoint = discovered.authorization_endpoint;
  out.token_endpoint = discovered.token_endpoint;
  out.redirect_url = *base + "/api/v1/auth/oidc/" + provider.ID + "/callback";
  return out;
}

// Returns the cached set unless refetch asks for a new one. The lock covers only the cache reads
// and is released for the network call, so a slow provider does not block other logins at the
// mutex.
Result<std::shared_ptr<const auth::KeySet>> IdentityHandler::oidcKeySet(const store::AuthProvider& provider,
                                                                const oidcDiscovered& discovered, bool refetch) {
  // The steady clock keeps the one-second spacing right even when the system time is changed.
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(oidc_mu_);
    auto it = oidc_cache_.find(provider.ID);
    std::shared_ptr<const auth::KeySet> cached =
        it != oidc_cache_.end() && it->second.updatedAt == provider.UpdatedAt ? it->second.provider.keys : nullptr;
    // The caller's copy of the discovery result may still hold keys when the cache entry is gone
    // or belongs to another state of the provider.
    if (!cached) cached = discovered.keys;
    if (cached && !refetch) return cached;
    // A token naming a key we lack may be a rotation, or a forgery repeated to make
    // us hammer the provider: one fetch per second at most.
    if (cached) {
      auto last = oidc_jwks_fetched_.find(provider.ID);
      // With a cached set, two tokens naming an unknown key 0.3 seconds apart cause one fetch: the
      // second gets the cached set back and fails its check against it.
      if (last != oidc_jwks_fetched_.end() && now - last->second < std::chrono::seconds(1)) return cached;
    }
    // Noted before the fetch, so a fetch that fails or is still running also counts towards the
    // spacing.
    oidc_jwks_fetched_[provider.ID] = now;
  }
  if (discovered.jwks_uri.empty()) return Fail(Code::kInvalid, "discovery document has no jwks_uri");
  auto client = sso::ProviderHTTPClient(provider, opts_.identity_ca_file);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = client.Get(ctx, discovered.jwks_uri, {{"Accept", "application/json"}}, kMaxProviderDocument);
  cancel();
  if (!got) return Fail(got.error().code(), "fetch jwks: " + got.error().message());
  if (got->status != 200) return Fail(Code::kUnavailable, fmt::format("jwks endpoint returned HTTP {}", got->status));
  if (got->truncated) return Fail(Code::kInvalid, "jwks larger than 1 MiB");
  auto parsed = auth::KeySet::Parse(got->body);
  if (!parsed) return Fail(parsed.error());
  // Shared and constant: a login that is verifying with this set keeps it alive while another
  // thread puts a newer one into the cache.
  auto keys = std::make_shared<const auth::KeySet>(std::move(*parsed));
  std::lock_guard lock(oidc_mu_);
  // Looked up afresh because the lock was released during the fetch. If the provider was edited or
  // its entry removed meanwhile, the keys still go to the caller but are not cached.
  if (auto it = oidc_cache_.find(provider.ID); it != oidc_cache_.end() && it->second.updatedAt == provider.UpdatedAt)
    it->second.provider.keys = keys;
  return keys;
}

const Endpoint IdentityHandler::kOIDCStart = {
    .holds = httpd::kStoreRead,
.summary = "Sign in through an OpenID provider: redirects to it",
    .params = {sso::SignOnProviderParam()},
    .answers = {{.status = 302, .description = "To the provider's authorization endpoint."}},
    .errors = {400, 404, 500},
};

namespace {

// An identity provider may accept and never answer: its calls hold at most the
// provider slots, and one more sign-in through one is refused at once.
void refuseProviderBusy(Response& res) {
  res.headers.Set("Retry-After", "5");
  writeError(res, 503, "the identity provider is busy, try again");
}

}  // namespace

// Prepares one login: the state, nonce and PKCE verifier are made here, kept in the browser's
// cookie as a signed token, and compared again by OIDCCallback. The server itself stores nothing
// between the two requests.
void IdentityHandler::OIDCStart(Request& req, Response& res) {
  const Input in(req, kOIDCStart);
  auto provider = loadEnabledProvider(res, in, "oidc");
  if (!provider) return;
  CallSlots::Permit slot = providerSlots().TryTake();
  // The slot is taken before discovery, the first step that may wait on the provider, and is held
  // until the handler returns.
  if (!slot) return refuseProviderBusy(res);
  auto d = oidcDiscover(*provider);
  if (!d) {
    log_.Error("oidc discovery failed", {logging::Err(d.error()), logging::String("provider", provider->Name)});
    redirectAuthError(res, "provider_error");
    return;
  }
  auto oauth = oidcOAuthConfig(req.ctx, *provider, *d);
  if (!oauth) {
    log_.Error("oidc config invalid", {logging::Err(oauth.error()), logging::String("provider", provider->Name)});
    redirectAuthError(res, "provider_error");
    return;
  }
  // Sixteen random bytes each, so 32 hex digits. The state ties the callback to the browser that
  // began the login; the nonce ties the ID token to this particular login.
  std::string state = randomHex(16);
  std::string nonce = randomHex(16);
  auto verifier = auth::NewPKCEVerifier();
  // A failed verifier is carried over into token, so one branch handles both errors. Past that
  // branch the verifier is known to hold a value, which the challenge below relies on.
  auto token = verifier ? auth::IssueOIDCStateToken(cfg_, provider->ID, state, nonce, *verifier, opts_.clock)
                        : Result<std::string>(Fail(verifier.error()));
  if (!token) {
    log_.Error("failed to issue oidc state token", {logging::Err(token.error())});
    redirectAuthError(res, "internal_error");
    return;
  }
  // The cookie lives 600 seconds, the time a person has to finish at the provider. "Lax" is
  // needed: the provider returns the browser by a cross-site navigation, and with "Strict" the
  // cookie would not be sent along.
  res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(kOIDCStateCookie), *token,
                                                        std::string(kOIDCCookiePath), 600, true, cfg_.SecureCookies,
                                                        "Lax"}));
  std::string scope;
  // Joined by single spaces, which FormBody then writes as "+": "openid profile" becomes
  // scope=openid+profile.
  for (const auto& sc : oauth->scopes) scope += (scope.empty() ? "" : " ") + sc;
  // Only the hash of the verifier goes to the provider here. The verifier itself follows in the
  // token request, which proves that both requests come from the same login.
  std::string query = FormBody({{"client_id", oauth->client_id},
                                {"redirect_uri", oauth->redirect_url},
                                {"response_type", "code"},
                                {"scope", scope},
                                {"state", state},
                                {"nonce", nonce},
                                {"code_challenge", auth::PKCEChallengeS256(*verifier)},
                                {"code_challenge_method", "S256"}});
  res.status = 302;
  res.headers.Set("Location", AppendQuery(oauth->authorization_endpoint, query));
}

const Endpoint IdentityHandler::kOIDCCallback = {
    .holds = {httpd::WorkKind::kStore, httpd::Deadline::kReads, httpd::Access::kWrites},
.summary = "Where the OpenID provider sends the browser back: signs in and redirects to the app",
    .params = {sso::SignOnProviderParam(),
               {.name = "code", .description = "The authorization code."},
               {.name = "state", .description = "The state the start sent."},
               {.name = "error", .description = "The provider's refusal, when it refused."},
               {.name = "error_description", .description = "Its words for the refusal."}},
    .answers = {{.status = 302, .description = "To the app, signed in or with the reason it failed."}},
    .errors = {400, 500},
};

// The order matters: the checks on the cookie, state and code cost nothing and come first, and
// only a callback that passes them takes a provider slot and causes outbound calls. The provider's
// answers are then checked step by step before an identity is formed for finishSSOLogin.
void IdentityHandler::OIDCCallback(Request& req, Response& res) {
  const Input in(req, kOIDCCallback);
  auto cookie = req.Cookie(kOIDCStateCookie);
  // Clears the cookie by a lifetime of 0 whatever the outcome, since the state belongs to one
  // attempt; a new attempt gets a new one from OIDCStart.
  res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(kOIDCStateCookie), "",
                                                        std::string(kOIDCCookiePath), 0, true, cfg_.SecureCookies,
                                                        "Lax"}));
  if (auto err = in.Query("error"); err && !err->empty()) {
    log_.Warn("oidc callback returned an error",
              {logging::String("error", *err), logging::String("description", in.Query("error_description").value_or(""))});
    // The provider's own "access_denied" becomes "sso_cancelled", because "access_denied" in the
    // redirect already means that no role matched. The provider's text goes to the log only.
    redirectAuthError(res, *err == "access_denied" ? "sso_cancelled" : "provider_error");
    return;
  }
  if (!cookie || cookie->empty()) return redirectAuthError(res, "invalid_state");
  auto claims = auth::ValidateOIDCStateToken(cfg_, *cookie, opts_.clock);
  if (!claims) return redirectAuthError(res, "invalid_state");
  // The state token names the provider it was issued for, so a login begun with one provider
  // cannot be completed at another's callback.
  if (in.Path("providerID") != claims->ProviderID) return redirectAuthError(res, "invalid_state");
  auto state = in.Query("state");
  if (!state || *state != claims->State) return redirectAuthError(res, "invalid_state");
  auto code = in.Query("code");
  if (!code || code->empty()) return redirectAuthError(res, "sso_failed");
  // Loaded again rather than assumed from the start: the provider may have been disabled while the
  // person was signing in there.
  auto provider = loadEnabledProvider(res, in, "oidc");
  if (!provider) return;
  // Held until the handler returns, so it covers discovery, the code exchange, the key fetch and
  // the userinfo call together.
  CallSlots::Permit slot = providerSlots().TryTake();
  if (!slot) return refuseProviderBusy(res);
  auto d = oidcDiscover(*provider);
  if (!d) {
    log_.Error("oidc discovery failed on callback",
               {logging::Err(d.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "provider_error");
  }
  auto oauth = oidcOAuthConfig(req.ctx, *provider, *d);
  if (!oauth) {
    log_.Error("oidc config invalid on callback",
               {logging::Err(oauth.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "provider_error");
  }
  auto client = sso::ProviderHTTPClient(*provider, opts_.identity_ca_file);

  // The code exchange: the client's credentials by HTTP Basic first, in the form when
  // the provider turns that down (as automatic detection of the method does).
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", *code},
                                                           {"redirect_uri", oauth->redirect_url},
                                                           {"code_verifier", claims->PKCEVerifier}};
  auto exchange = [&](bool basic) -> Result<urlsafe::SafeHTTPClient::Fetched> {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // A copy, so that credentials added for one attempt do not remain in the form of the other.
    auto fields = form;
    if (basic) {
      // OAuth wants both parts form-encoded before they are joined: a colon inside the client ID
      // becomes "%3A" and cannot be mistaken for the separator.
      std::string pair = sso::QueryEscape(oauth->client_id) + ":" + sso::QueryEscape(oauth->client_secret);
      headers.emplace_back("Authorization", "Basic " + EncodeBase64(std::vector<uint8_t>(pair.begin(), pair.end())));
    } else {
      fields.emplace_back("client_id", oauth->client_id);
      // A client without a secret sends only its ID and relies on the PKCE verifier.
      if (!oauth->client_secret.empty()) fields.emplace_back("client_secret", oauth->client_secret);
    }
    return client.PostForResponse(req.ctx, oauth->token_endpoint, FormBody(fields), headers, kMaxProviderDocument);
  };
  auto answer = exchange(true);
  // Only signs of rejected client credentials lead to the second attempt. Another 400, such as
  // "invalid_grant", is final, because sending the same code again would not help. The second
  // answer replaces the first, even when it is an error.
  if (answer && (answer->status == 401 || (answer->status == 400 && answer->body.find("invalid_client") != std::string::npos)))
    answer = exchange(false);
  nlohmann::json token_doc;
  Status exchanged;
  if (!answer) {
    exchanged = Fail(answer.error());
  } else if (answer->truncated) {
    exchanged = Fail(Code::kInvalid, "token response larger than 1 MiB");
  } else {
    try {
      // A body that is nested too deeply or does not parse ends as null, which the object tests
      // below treat as "no document".
      token_doc = JSONDepthWithin(answer->body) ? nlohmann::json::parse(answer->body) : nlohmann::json();
    } catch (const std::exception&) {
      token_doc = nullptr;
    }
    // The status is looked at before the form of the body, so an HTML error page with 502 is
    // reported as HTTP 502 and not as bad JSON.
    if (answer->status != 200) {
      // The provider's error code only: its description may echo what was sent.
      std::string why = token_doc.is_object() ? ConfigString(token_doc, "error") : "";
      exchanged = Fail(Code::kUnavailable, fmt::format("token endpoint returned HTTP {}{}", answer->status,
                                                       why.empty() ? "" : " (" + why + ")"));
    } else if (!token_doc.is_object()) {
      exchanged = Fail(Code::kInvalid, "token response is not a JSON object");
    }
  }
  if (!exchanged) {
    log_.Error("oidc code exchange failed", {logging::Err(exchanged.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "sso_failed");
  }
  std::string id_token = ConfigString(token_doc, "id_token");
  if (id_token.empty()) {
    log_.Error("token response carried no id_token", {logging::String("provider", provider->Name)});
    return redirectAuthError(res, "sso_failed");
  }

  // The ID token: signature by a key of the provider's set (fetched once more when
  // the token names a key the cached set lacks: the provider rotated its keys).
  Result<std::string> payload = Fail(Code::kInternal, "no key set");
  auto keys = oidcKeySet(*provider, *d, false);
  if (keys) payload = (*keys)->Verify(id_token);
  // The not-found code marks a token whose key is not in the set. Other failures, such as a wrong
  // signature, would not be cured by new keys and cause no second fetch.
  if (keys && !payload && payload.error().code() == Code::kNotFound) {
    keys = oidcKeySet(*provider, *d, true);
    if (keys) payload = (*keys)->Verify(id_token);
  }
  // Moves the error of a failed key fetch into payload, so that the log shows why no keys were
  // available.
  if (!keys) payload = Fail(keys.error());
  // The claims are checked only on a payload whose signature has been verified: against the
  // discovered issuer, our client ID and the current time.
  Result<std::string> checked = payload ? auth::CheckIDTokenClaims(*payload, d->issuer, oauth->client_id, opts_.clock())
                                        : Result<std::string>(Fail(payload.error()));
  if (!checked) {
    log_.Error("id_token verification failed", {logging::Err(checked.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "sso_failed");
  }
  nlohmann::json id_claims;
  try {
    if (!JSONDepthWithin(*checked)) throw std::invalid_argument(std::string(kJSONTooDeep));
    id_claims = nlohmann::json::parse(*checked);
  } catch (const std::exception& e) {
    log_.Error("failed to decode id_token claims", {logging::String("error", e.what())});
    return redirectAuthError(res, "sso_failed");
  }
  // A token without a nonce reads as "" and fails here, as the nonce made at the start is never
  // empty.
  if (ConfigString(id_claims, "nonce") != claims->Nonce) return redirectAuthError(res, "invalid_nonce");

  std::string groups_claim = Trimmed(ConfigString(provider->Config, "groups_claim"));
  if (groups_claim.empty()) groups_claim = "groups";
  ssoIdentity identity;
  // A missing "sub" becomes "", which completeSSOIdentityLogin refuses and audits.
  identity.Subject = ConfigString(id_claims, "sub");
  identity.Email = ConfigString(id_claims, "email");
  identity.EmailVerified = !identity.Email.empty() && EmailVerifiedClaim(id_claims);
  identity.DisplayName = ConfigString(id_claims, "name");
  identity.Groups = GroupsOf(id_claims, groups_claim);

  // Userinfo is an addition, not a condition: if the call fails, a warning is logged and the login
  // continues with what the ID token said.
  if (ConfigTrue(provider->Config, "groups_via_userinfo")) {
    std::string access_token = ConfigString(token_doc, "access_token");
    Result<urlsafe::SafeHTTPClient::Fetched> info = Fail(Code::kInvalid, "no userinfo endpoint");
    if (!d->userinfo_endpoint.empty())
      info = client.Get(req.ctx, d->userinfo_endpoint,
                        {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}},
                        kMaxProviderDocument);
    // Turns any other status into an error, so that the next test covers failed calls and refused
    // ones alike.
    if (info && info->status != 200)
      info = Fail(Code::kUnavailable, fmt::format("userinfo endpoint returned HTTP {}", info->status));
    if (!info) {
      log_.Warn("userinfo fetch failed", {logging::Err(info.error()), logging::String("provider", provider->Name)});
    } else {
      nlohmann::json ui;
      try {
        if (JSONDepthWithin(info->body)) ui = nlohmann::json::parse(info->body);
      } catch (const std::exception&) {
        ui = nullptr;
      }
      if (ui.is_object()) {
        auto g = GroupsOf(ui, groups_claim);
        // Replaces the groups and does not merge them: "a" from the token and "b", "c" from
        // userinfo give "b", "c". An empty userinfo list leaves "a" in place.
        if (!g.empty()) identity.Groups = std::move(g);
        if (identity.Email.empty()) {
          identity.Email = ConfigString(ui, "email");
          // The address and its verified flag are taken from the same document, so a flag in one
          // never vouches for an address in the other.
          identity.EmailVerified = !identity.Email.empty() && EmailVerifiedClaim(ui);
        }
      }
    }
  }
  finishSSOLogin(res, req, *provider, identity);
}

}  // namespace lantix::api::handlers
