// Directory logins: a provider's configuration as the directory client reads it,
// the walk over the enabled LDAP providers, the finish of a successful login and the
// provider test.
#include <fmt/format.h>

#include <algorithm>

#include "internal/api/handlers/call_slots.h"
#include "internal/api/handlers/signin.h"
#include "internal/auth/password.h"
#include "internal/ldapauth/ldapauth.h"
#include "internal/store/auth_providers.h"

namespace lantix::api::handlers {

namespace {

// Missing keys, values that are not strings and blank text all come out as "", so the directory
// client sees one form of "not set".
std::string ConfigText(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return "";
  std::string s = it->get<std::string>();
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool ConfigBool(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return false;
  // Text goes through ConfigText, so " True " counts as true, while numbers and other words are
  // false.
  std::string t = ConfigText(config, key);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "true";
}

}  // namespace

ldapauth::DirectoryConfig SignIn::ldapConfigFromProvider(const store::AuthProvider& provider) const {
  // A configuration that is not a JSON object is read as an empty one: every text below becomes ""
  // and every switch false.
  const nlohmann::json& c = provider.Config->is_object() ? *provider.Config : nlohmann::json::object();
  ldapauth::DirectoryConfig d;
  d.URL = ConfigText(c, "url");
  d.StartTLS = ConfigBool(c, "start_tls");
  d.InsecureSkipVerify = ConfigBool(c, "insecure_skip_verify");
  d.BindDN = ConfigText(c, "bind_dn");
  // The bind password is kept in the provider's secret, apart from the configuration document that
  // holds the bind DN.
  d.BindPassword = provider.Secret;
  d.BaseDN = ConfigText(c, "base_dn");
  d.UserFilter = ConfigText(c, "user_filter");
  d.GroupAttr = ConfigText(c, "group_attr");
  d.GroupFilter = ConfigText(c, "group_filter");
  d.NestedGroups = ConfigBool(c, "nested_groups");
  d.IDAttr = ConfigText(c, "id_attr");
  d.AllowPrivateNetwork = ConfigBool(c, "allow_private_network");
  d.Timeout = std::chrono::seconds(10);
  d.CAFile = opts_.identity_ca_file;
  return d;
}

// Asks the enabled directories in the order the store lists them. The account found for the name,
// if any, is passed as user and may be null, as may permit, the caller's hold on a password
// hashing slot. Each path through here writes the response.
void SignIn::loginViaLDAP(Response& res, const Request& req, const std::string& username,
                           const std::string& password, LoginLimits limits, const store::AppUser* user,
                           HashSlots::Permit* permit) {
  auto record_failure = [&] { recordLoginFailure(req, username, limits); };
  auto refuse = [&](json detail, std::optional<std::string> user_id) {
    auditAuth(req, "login_failed", std::move(user_id), username, std::move(detail));
    // Each refusal gives the same status and text; the actual reason goes into the audit entry
    // only, so the answer does not reveal whether a name exists.
    writeError(res, 401, "invalid credentials");
  };
  std::vector<store::AuthProvider> providers;
  if (auto all = stores_.auth_providers.ListEnabledAuthProviders(req.ctx)) {
    for (auto& p : *all)
      if (p.Type == "ldap") providers.push_back(std::move(p));
  } else {
    // A failed listing leaves the vector empty and is then handled like having no directory at
    // all.
    log_.Error("failed to list auth providers for ldap login", {logging::Err(all.error())});
  }
  if (providers.empty()) {
    // The result is dropped on purpose. The check spends the time a real password comparison
    // takes, so the speed of the answer does not tell that no directory was asked. It runs while
    // the hashing permit is still held, because it is hashing work.
    auth::CheckPassword(dummyPasswordHash(), password);
    if (permit) permit->Reset();
    record_failure();
    if (user) {
      refuse(json{{"reason", "ldap_unavailable"}}, user->ID);
    } else {
      refuse(json{{"reason", "unknown_user"}}, std::nullopt);
    }
    return;
  }
  // Given back before any network call; otherwise a slow directory would keep password logins
  // waiting for hashing slots.
  if (permit) permit->Reset();
  // A directory may accept and never answer: its binds hold at most the directory
  // slots, and one more sign-in through it is refused at once.
  CallSlots::Permit slot = directorySlots().TryTake();
  // This refusal says nothing about the password, so it is neither audited nor counted as a
  // failure.
  if (!slot) {
    log_.Warn("directory sign-in refused: every directory slot is taken");
    res.headers.Set("Retry-After", "5");
    writeError(res, 503, "the directory is busy, try again");
    return;
  }
  bool errored = false;
  for (const auto& p : providers) {
    auto id = ldapauth::Authenticate(req.ctx, username, password, ldapConfigFromProvider(p));
    if (id) {
      ssoIdentity sso{id->Subject, id->Email, id->DisplayName, id->DN, id->Groups};
      finishLDAPLogin(res, req, p, username, sso);
      return;
    }
    // Only an unknown name moves on quietly to the next directory.
    if (ldapauth::IsUserNotFound(id.error())) continue;
    // The first directory that knows the name decides: a wrong password there ends the search, and
    // later directories are not asked.
    if (ldapauth::IsInvalidCredentials(id.error())) {
      record_failure();
      refuse(json{{"reason", "bad_password"}, {"provider", p.Name}}, std::nullopt);
      return;
    }
    log_.Error("ldap authentication error", {logging::Err(id.error()), logging::String("provider", p.Name)});
    errored = true;
  }
  // An outage is not held against the user. If one directory does not know the name and the next
  // one fails, errored is true: no failure is counted, the audit says "ldap_error" and the answer
  // is still 401.
  if (!errored) record_failure();
  refuse(json{{"reason", errored ? "ldap_error" : "unknown_user"}}, std::nullopt);
}

void SignIn::finishLDAPLogin(Response& res, const Request& req, const store::AuthProvider& provider,
                              const std::string& username, const ssoIdentity& identity) {
  SSOOutcome out = completeSSOIdentityLogin(req, provider, identity);
  if (!out.user) {
    if (out.code == "access_denied") {
      writeError(res, 403, "your account is not permitted to sign in (no matching role)");
    } else if (out.code == "link_required") {
      writeError(res, 403, "an account with this username already exists; contact your administrator to link it");
    } else {
      // Covers the remaining codes, among them "account_disabled", which therefore looks like a
      // wrong password to the person signing in.
      writeError(res, 401, "invalid credentials");
    }
    return;
  }
  const store::AppUser& user = *out.user;
  // Decided before a session exists. When the check itself fails the login stops, since going on
  // would skip a second factor that may be required.
  auto mfa = mfaRequiredForLogin(req, user);
  if (!mfa) {
    log_.Error("failed to evaluate mfa requirement for ldap login", {logging::Err(mfa.error())});
    writeError(res, 500, "failed to create session");
    return;
  }
  if (mfa->first) {
    // Returns with no session issued and the failure count untouched: the password alone has not
    // completed the login.
    beginMFAChallenge(res, req, user, mfa->second);
    return;
  }
  clearLoginFailures(req, username);
  if (auto st = issueSession(res, req, user, provider.Name); !st) {
    log_.Error("failed to issue ldap session", {logging::Err(st.error())});
    // Drops any cookie set before the failure, so that the 500 does not arrive with half a
    // session.
    res.headers.Del("Set-Cookie");
    writeError(res, 500, "failed to create session");
    return;
  }
  auditAuth(req, "sso_login", user.ID, user.Username,
            json{{"provider", provider.Name}, {"protocol", "ldap"}, {"subject", identity.Subject}});
  json u;
  to_json(u, user);
  writeJSON(res, 200, loginResponse(u, false, user.ForcePasswordChange));
  // The name as typed, which is what the next sign-in's turn is looked up by.
  markSignedIn(req, res, username, user.ID);
}

std::vector<SignIn::providerTestCheck> SignIn::testLDAPProvider(const Request& req,
                                                                  const store::AuthProvider& provider) {
  std::vector<providerTestCheck> out;
  // Uses the same configuration reading as a real login, so the test exercises the settings a
  // login would use.
  for (auto& c : ldapauth::Test(req.ctx, ldapConfigFromProvider(provider)))
    out.push_back({std::move(c.ID), std::move(c.Label), std::move(c.Status), std::move(c.Detail)});
  return out;
}

}  // namespace lantix::api::handlers
