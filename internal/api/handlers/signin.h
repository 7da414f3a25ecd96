// What every sign-in path shares, local or external: lockout and the local login
// policy, the session issue with its cookies, the second-factor challenge, the
// account linked to an external identity, and the directory login. The base of the
// authentication group and of the identity-provider group; it serves no route itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/hash_slots.h"
#include "internal/store/auth_providers.h"
#include "internal/store/login_attempts.h"
#include "internal/store/users.h"

namespace lantix::store {
class Store;
class UserStore;
class MFAStore;
class SettingsStore;
class LoginAttemptStore;
class UserSessionStore;
class AuthProviderStore;
class SCIMStore;
}  // namespace lantix::store
namespace lantix::ldapauth {
struct DirectoryConfig;
}

namespace lantix::api::handlers {

inline constexpr std::string_view kAccessCookie = "lantix_access";
inline constexpr std::string_view kRefreshCookie = "lantix_refresh";
inline constexpr std::string_view kSessionCookie = "lantix_session";

class SignIn : public GroupBase {
 public:
  // External identity as a provider asserted it.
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
  struct LoginLimits {
    int max_attempts = 0;
    int lockout_minutes = 15;
  };
  // Lockout is kept per account and client address: `max_attempts` failures from one
  // address lock the account for that address only, so a stranger's guesses do not
  // keep the owner out from elsewhere. Every failure also counts for the account as a
  // whole, and kAccountLockoutFactor times `max_attempts` of them lock it from every
  // address (a guesser spread over many addresses).
  static constexpr int kAccountLockoutFactor = 4;

  // The contracts the sign-in paths read and write outside a transaction.
  struct Stores {
    store::UserStore& users;
    store::MFAStore& mfa;
    store::SettingsStore& settings;
    store::LoginAttemptStore& login_attempts;
    store::UserSessionStore& sessions;
    store::AuthProviderStore& auth_providers;
    store::SCIMStore& scim;
  };

  // Login pieces shared by the login paths.
  Status issueSession(Response& res, const Request& req, const store::AppUser& user, std::string_view provider);
  // After the answer of a sign-in (or refresh) of the account `user_id`, typed as
  // `name`, is written: when it is `success`, the client's network joins the account's
  // known pairs of the sign-in turns.
  void markSignedIn(const Request& req, const Response& res, std::string_view name, std::string_view user_id,
                    int success = 200) const;
  void setAccessCookie(Response& res, const std::string& value) const;
  void setRefreshCookie(Response& res, const std::string& value) const;
  void setSessionCookie(Response& res, const std::string& value) const;
  void clearAuthCookies(Response& res) const;
  int64_t cookieSeconds(std::chrono::nanoseconds ttl, int64_t fallback) const;
  LoginLimits getLoginLimits(const Request& req) const;
  // The lock that holds for this login (not locked when lockout is off).
  store::LoginLock loginLock(const Request& req, const std::string& username, const LoginLimits& limits) const;
  void recordLoginFailure(const Request& req, const std::string& username, const LoginLimits& limits) const;
  // After a successful login: the account's counter and this address's go.
  void clearLoginFailures(const Request& req, const std::string& username) const;
  std::string getLocalLoginPolicy(const Request& req) const;
  bool loginDefaultPasswordWarning(const Request& req, const std::string& username) const;
  json loginResponse(const json& user, bool default_warning, bool force_change) const;
  // The account's role and authentication version for a token about to be issued,
  // read after every change the request made so the token is current; an inactive
  // account fails.
  Result<store::UserAuthState> authStateFor(const Context& ctx, const std::string& user_id) const;

  // The second factor at login (mfa.cpp): whether one is required, and whether it is
  // already enrolled.
  Result<std::pair<bool, bool>> mfaRequiredForLogin(const Request& req, const store::AppUser& user);
  void beginMFAChallenge(Response& res, const Request& req, const store::AppUser& user, bool enrolled);

  // External identity (sso.cpp): the account of an identity and the browser finish.
  SSOOutcome completeSSOIdentityLogin(const Request& req, const store::AuthProvider& provider,
                                      const ssoIdentity& identity);
  void finishSSOLogin(Response& res, const Request& req, const store::AuthProvider& provider,
                      const ssoIdentity& identity);
  static void redirectAuthError(Response& res, std::string_view code);
  bool getBoolSetting(const Context& ctx, const std::string& key) const;
  Result<std::string> externalBaseURL(const Context& ctx) const;

  // Directory logins (sso_ldap.cpp).
  ldapauth::DirectoryConfig ldapConfigFromProvider(const store::AuthProvider& provider) const;
  // `permit`: the sign-in's hashing slot, given back before a directory is asked (the
  // directory checks the password, not this process).
  void loginViaLDAP(Response& res, const Request& req, const std::string& username, const std::string& password,
                    LoginLimits limits, const store::AppUser* user, HashSlots::Permit* permit = nullptr);
  void finishLDAPLogin(Response& res, const Request& req, const store::AuthProvider& provider,
                       const std::string& username, const ssoIdentity& identity);
  std::vector<providerTestCheck> testLDAPProvider(const Request& req, const store::AuthProvider& provider);

 protected:
  // Transactions span the accounts, their sessions and their links: the whole store
  // for them, the narrow contracts for everything else.
  SignIn(HandlerContext& hc, store::Store& tx, Stores st) : GroupBase(hc), store_(tx), stores_(st) {}

  store::Store& store_;  // transactions only
  Stores stores_;

 private:
  SSOOutcome resolveSSOUser(const Request& req, const store::AuthProvider& provider, const std::string& role,
                            const ssoIdentity& identity);
};

}  // namespace lantix::api::handlers
