// The common end of every external login: role from groups, the account linked to
// the identity (by link, by e-mail when allowed, or made on first login), role
// synchronisation and the stored link; and the browser finish with its redirects.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/api/handlers/signin.h"
#include "internal/api/handlers/sso_common.h"
#include "internal/store/errors.h"
#include "internal/store/auth_providers.h"
#include "internal/store/settings.h"
#include "internal/store/users.h"

namespace lantix::api::handlers {

namespace sso {

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b&é" gives
// "a+b%26%C3%A9". The loop variable is unsigned because std::isalnum is undefined for negative
// values.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  // A non-blank character was found from the front, so this search finds one too and e is at least
  // b.
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string ConfigString(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

bool ConfigTrue(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return false;
  auto it = config.find(key);
  if (it == config.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return false;
  // " TRUE " reads as true after trimming and lowering; "yes", "1" and the number 1 read as false.
  std::string t = Trimmed(it->get<std::string>());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "true";
}

// Each call builds its own client, so one provider's permission to reach private networks does not
// carry over to another.
urlsafe::SafeHTTPClient ProviderHTTPClient(const store::AuthProvider& provider, const std::string& ca_file) {
  urlsafe::SafeHTTPClient c;
  c.SetAllowPrivateNetwork(ConfigTrue(provider.Config, "allow_private_network"));
  if (!ca_file.empty()) c.SetCAFile(ca_file);
  return c;
}

httpd::Param SignOnProviderParam() {
  httpd::Param p = httpd::PathParam("providerID", "The identity provider's ID.");
  // A malformed ID is let through to the handler, where loadEnabledProvider tests it and answers
  // with the redirect.
  p.lenient = true;
  p.lenient_reads_as =
      "an ID that is not a UUID names no provider: the sign-in ends as a failed one does, with a redirect to the "
      "sign-in page carrying the error";
  return p;
}

httpd::Param MetadataProviderParam() {
  httpd::Param p = httpd::PathParam("providerID", "The identity provider's ID.");
  p.lenient = true;
  p.lenient_reads_as = "an ID that is not a UUID names no provider: 404";
  return p;
}

}  // namespace sso

namespace {

// Orders the roles so that the strongest matching group wins. 0 stands for "no usable role": the
// empty string and every unknown name get it, and completeSSOIdentityLogin refuses a login that
// ends with it.
int RoleRank(std::string_view role) {
  if (role == "operator") return 1;
  if (role == "engineer") return 2;
  if (role == "admin") return 3;
  return 0;
}

std::string Cut100(std::string s) {
  // The limit counts bytes, not characters.
  if (s.size() > 100) s.resize(100);
  return s;
}

}  // namespace

void SignIn::redirectAuthError(Response& res, std::string_view code) {
  res.status = 302;
  res.headers.Set("Location", "/?auth_error=" + sso::QueryEscape(code));
}

bool SignIn::getBoolSetting(const Context& ctx, const std::string& key) const {
  auto v = stores_.settings.GetSystemSetting(ctx, key);
  // A setting that cannot be read counts as false, so linking by e-mail stays off unless it is
  // switched on explicitly.
  if (!v) return false;
  std::string t = sso::Trimmed(*v);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "true";
}

Result<std::string> SignIn::externalBaseURL(const Context& ctx) const {
  auto v = stores_.settings.GetSystemSetting(ctx, "auth.external_url");
  if (!v || sso::Trimmed(*v).empty()) return Fail(Code::kInvalid, "auth.external_url is not configured");
  std::string url = sso::Trimmed(*v);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // An absolute URL: a scheme (a letter, then letters, digits, "+", "-" or ".") and,
  // after "//", a non-empty host.
  auto bad = [] { return Fail(Code::kInvalid, "auth.external_url is not a valid absolute URL"); };
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return bad();
  // Starts at 1 because the first character has already been tested to be a letter.
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return bad();
  }
  if (url.compare(colon, 3, "://") != 0) return bad();
  std::string_view rest = std::string_view(url).substr(colon + 3);
  // The authority ends at the first "/", "?" or "#"; with none of them find_first_of gives npos
  // and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information before the last "@" is no part of the host, so "user@" alone does not pass as
  // one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // An IPv6 literal holds colons of its own, so it is cut at "]" and not at a port colon:
    // "[::1]:8443" gives "[::1]". Without a closing bracket the host becomes empty and is rejected
    // below.
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return bad();
  return url;
}

// Tries three ways in a fixed order: the stored link, an existing account named like the e-mail, a
// new account. The link comes first because it is tied to the provider's subject and holds even
// after the e-mail has changed. On failure the user is empty and the code says why; auditing is
// left to the caller.
SignIn::SSOOutcome SignIn::resolveSSOUser(const Request& req, const store::AuthProvider& provider,
                                            const std::string& role, const ssoIdentity& identity) {
  if (auto link = stores_.auth_providers.GetUserIdentity(req.ctx, provider.ID, identity.Subject)) {
    auto u = stores_.users.GetUser(req.ctx, link->UserID);
    if (u) return {std::move(*u), ""};
    log_.Error("identity points at missing user", {logging::Err(u.error()), logging::String("subject", identity.Subject)});
    // Ends the login here. Falling through would go on to match or create another account for a
    // subject that is already linked.
    return {std::nullopt, "sso_failed"};
  }
  if (!identity.Email.empty()) {
    if (auto existing = stores_.users.GetUserByUsername(req.ctx, identity.Email)) {
      // An address the provider does not vouch for could be anyone's: never link by it.
      if (!identity.EmailVerified || !getBoolSetting(req.ctx, "auth.link_by_email"))
        return {std::nullopt, "link_required"};
      // The login read has no SCIM or MFA fields; answer with the full record.
      if (auto full = stores_.users.GetUser(req.ctx, existing->ID)) return {std::move(*full), ""};
      // This record comes from the login read and still carries the hash, which has no use past
      // this point.
      existing->PasswordHash.clear();
      return {std::move(*existing), ""};
    }
  }
  std::string base = identity.Email.empty() ? identity.Subject : identity.Email;
  // The second name is the way out of a collision: when "ada" is taken, a provider named Corp gets
  // "ada#Corp". Both are cut to 100 bytes after joining.
  for (const std::string& name : {Cut100(base), Cut100(base + "#" + provider.Name)}) {
    store::AppUser u;
    u.Username = name;
    u.DisplayName = identity.DisplayName;
    u.Role = role;
    u.AuthSource = provider.Type;
    u.IsActive = true;
    auto st = stores_.users.CreateUser(req.ctx, u);
    if (st) return {std::move(u), ""};
    // Only a duplicate name is worth a second attempt; any other store error would not be cured by
    // a different name.
    if (!isDuplicateKeyError(st.error())) {
      log_.Error("JIT user creation failed", {logging::Err(st.error()), logging::String("username", name)});
      return {std::nullopt, "sso_failed"};
    }
  }
  log_.Warn("JIT username collision not resolvable",
            {logging::String("base", base), logging::String("provider", provider.Name)});
  return {std::nullopt, "sso_failed"};
}

// Shared by the browser and directory logins. It settles the role before touching accounts, so a
// person with no permitted role never gets an account created. Every refusal is audited in here,
// and callers only turn the code into an answer.
SignIn::SSOOutcome SignIn::completeSSOIdentityLogin(const Request& req, const store::AuthProvider& provider,
                                                      const ssoIdentity& identity) {
  std::string audit_name = identity.Email.empty() ? identity.Subject : identity.Email;
  auto refuse = [&](const char* reason, const char* code) -> SSOOutcome {
    auditAuth(req, "login_failed", std::nullopt, audit_name, json{{"reason", reason}, {"provider", provider.Name}});
    return {std::nullopt, code};
  };
  // The subject is the key of the stored link; with an empty one, different people would share a
  // single link.
  if (identity.Subject.empty()) return refuse("sso_missing_subject", "sso_failed");

  std::set<std::string> groups(identity.Groups.begin(), identity.Groups.end());
  std::string role;
  for (const auto& m : provider.RoleMapping) {
    // The strict comparison keeps the highest rank whatever the order of the mapping: groups
    // mapped to engineer and admin give admin. A mapping to an unknown role ranks 0 and is never
    // taken.
    if (groups.contains(m.Group) && RoleRank(m.Role) > RoleRank(role)) role = m.Role;
  }
  // The default applies only when no mapping matched; it does not raise or lower a mapped role. An
  // empty or unknown default ends in the refusal below.
  if (role.empty()) role = provider.DefaultRole;
  if (RoleRank(role) == 0) return refuse("no_matching_role", "access_denied");

  SSOOutcome resolved = resolveSSOUser(req, provider, role, identity);
  if (!resolved.user) {
    auditAuth(req, "login_failed", std::nullopt, audit_name,
              json{{"reason", resolved.code}, {"provider", provider.Name}});
    return resolved;
  }
  store::AppUser user = std::move(*resolved.user);
  if (!user.IsActive) {
    auditAuth(req, "login_failed", user.ID, user.Username, json{{"reason", "inactive"}, {"provider", provider.Name}});
    return {std::nullopt, "account_disabled"};
  }
  // A local account reached through a link keeps the role set here; accounts that came from a
  // provider follow its groups at each login, downwards as well as upwards.
  if (user.AuthSource != "local" && user.Role != role) {
    std::string previous = user.Role;
    user.Role = role;
    if (auto st = stores_.users.UpdateUser(req.ctx, user); !st) {
      log_.Error("failed to sync SSO role", {logging::Err(st.error()), logging::String("user", user.Username)});
      // The login goes on with the role the store still holds, so the session does not claim one
      // that was not saved.
      user.Role = previous;
    } else {
      // Called only once the new role is stored, not when the update failed.
      userAuthChanged(user.ID);
      auditAuth(req, "update", user.ID, user.Username,
                json{{"role_sync", role}, {"previous", previous}, {"provider", provider.Name}});
    }
  }
  store::UserIdentity link;
  link.UserID = user.ID;
  link.ProviderID = provider.ID;
  link.Subject = identity.Subject;
  link.DN = identity.DN;
  link.Email = identity.Email;
  link.DisplayName = identity.DisplayName;
  link.Groups = identity.Groups;
  link.LastLoginAt = opts_.clock();
  // A failed write of the link is logged and does not stop the login.
  if (auto st = stores_.auth_providers.UpsertUserIdentity(req.ctx, link); !st) {
    log_.Error("failed to upsert user identity", {logging::Err(st.error())});
  } else if (link.UserID != user.ID) {
    // The upsert can hand back another owner in link.UserID, when a parallel first login stored
    // the same subject first. The stored owner wins, so both logins end on one account.
    if (auto stored = stores_.users.GetUser(req.ctx, link.UserID)) {
      log_.Warn("identity upsert race \u2014 using stored link", {logging::String("subject", identity.Subject)});
      user = std::move(*stored);
    }
  }
  return {std::move(user), ""};
}

void SignIn::finishSSOLogin(Response& res, const Request& req, const store::AuthProvider& provider,
                             const ssoIdentity& identity) {
  SSOOutcome out = completeSSOIdentityLogin(req, provider, identity);
  if (!out.user) {
    redirectAuthError(res, out.code);
    return;
  }
  if (auto st = issueSession(res, req, *out.user, provider.Name); !st) {
    log_.Error("failed to issue SSO session", {logging::Err(st.error())});
    // issueSession may have set a cookie before it failed; the browser must not keep it alongside
    // an error.
    res.headers.Del("Set-Cookie");
    redirectAuthError(res, "internal_error");
    return;
  }
  auditAuth(req, "sso_login", out.user->ID, out.user->Username,
            json{{"provider", provider.Name}, {"subject", identity.Subject}});
  res.status = 302;
  res.headers.Set("Location", "/");
  // The browser's finish of a single sign-on is its redirect home.
  markSignedIn(req, res, out.user->Username, out.user->ID, 302);
}

}  // namespace lantix::api::handlers
