// The authentication group: local login, refresh and logout, the caller's own
// account and password, and the second factor (at login, enrolment, confirmation,
// removal and an administrator's reset). Sources: login.cpp, mfa.cpp, account.cpp
// (with the sign-in pieces of signin.h in login.cpp, mfa.cpp, sso.cpp, sso_ldap.cpp).
#pragma once

#include <optional>
#include <string>

#include "internal/api/handlers/signin.h"
#include "internal/store/mfa.h"
#include "internal/store/sessions.h"

namespace lantix::api::handlers {

class AuthHandler : public SignIn {
 public:
  AuthHandler(HandlerContext& hc, store::Store& tx, Stores st) : SignIn(hc, tx, st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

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

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kLogin, kRefresh, kLogout, kGetMe, kChangePassword, kLoginMFA, kLoginMFAEnrollStart, kLoginMFAEnrollConfirm, kEnrollMFA, kConfirmMFA, kDisableMFA, kResetUserMFA;

 private:
  // The account with its password hash, found by ID (so that a rename cannot
  // redirect the lookup): the ID's current name, read back and checked to be the same row.
  Result<store::AppUser> userWithHashByID(const Context& ctx, const std::string& id) const;
  void handleRefreshTokenReplay(Response& res, const Request& req, const store::RefreshToken& token);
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
};

}  // namespace lantix::api::handlers
