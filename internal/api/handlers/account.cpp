// The signed-in account and the own password change.
#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/password_policy.h"
#include "internal/auth/password.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace {
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

Result<store::AppUser> AuthHandler::userWithHashByID(const Context& ctx, const std::string& id) const {
  auto byid = stores_.users.GetUser(ctx, id);
  if (!byid) return Fail(byid.error());
  auto byname = stores_.users.GetUserByUsername(ctx, byid->Username);
  if (!byname) return Fail(byname.error());
  // A rename between the two reads would name another row: refuse rather than judge
  // the wrong account's password.
  if (byname->ID != byid->ID) return Fail(Code::kNotFound, "user not found: renamed during the request");
  byid->PasswordHash = byname->PasswordHash;
  return byid;
}

const Endpoint AuthHandler::kGetMe = {
    .holds = httpd::kStoreRead,
.summary = "The signed-in account",
    .answers = {{.status = 200, .description = "The account.", .schema = R"({"type":"object","properties":{"user":{"oneOf":[{"$ref":"#/components/schemas/User"},{"type":"null"}]},"default_password_warning":{"type":"boolean"},"force_password_change":{"type":"boolean"},"mfa_required":{"type":"boolean"},"mfa_enroll_required":{"type":"boolean"},"mfa_token":{"type":"string","description":"For POST /auth/login/mfa (or the enrolment) within two minutes."}}})"}},
    .errors = {404, 500},
};

void AuthHandler::GetMe(Request& req, Response& res) {
  const Input in(req, kGetMe);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, "authentication required");
  auto u = stores_.users.GetUser(req.ctx, c->UserID);
  if (!u) {
    if (store::IsNotFound(u.error())) return writeError(res, 404, "user not found");
    return writeInternalError(res, u.error(), "get user");
  }
  json user;
  to_json(user, *u);
  writeJSON(res, 200, loginResponse(user, loginDefaultPasswordWarning(req, u->Username), u->ForcePasswordChange));
}

const Endpoint AuthHandler::kChangePassword = {
    .holds = httpd::kStoreWrite,
.summary = "Change the signed-in account's password",
    .body = R"({"type":"object","required":["current_password","new_password"],"properties":{"current_password":{"type":"string"},"new_password":{"type":"string","maxLength":72,"description":"At most 72 bytes (what bcrypt reads whole).","x-lantix-checked-by-handler":true}}})",
    .body_example = R"({"current_password":"the old one","new_password":"Harbour-Lantern-42-Quay"})",
    .answers = {{.status = 200, .description = "Changed.", .schema = httpd::Ref("Message")}},
    .errors = {400, 401, 404, 500},
};

void AuthHandler::ChangePassword(Request& req, Response& res) {
  const Input in(req, kChangePassword);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, "authentication required");
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string current = Text(body, "current_password"), next = Text(body, "new_password");
  if (current.empty() || next.empty()) return writeError(res, 400, "current_password and new_password are required");
  if (auto st = validatePasswordPolicy(stores_.settings, req.ctx, next); !st) return writeError(res, 400, st.error().message());
  // By the token's user ID: a rename must not point the change at another account.
  auto user = userWithHashByID(req.ctx, c->UserID);
  if (!user) {
    if (store::IsNotFound(user.error())) return writeError(res, 404, "user not found");
    return writeInternalError(res, user.error(), "get user");
  }
  if (!auth::CheckPassword(user->PasswordHash, current)) return writeError(res, 401, "current password is incorrect");
  auto hash = auth::HashPassword(next, cfg_.BcryptCost);
  if (!hash) return writeError(res, 400, hash.error().message());
  auto refresh = auth::GenerateRefreshToken();
  auto family = auth::NewUUIDv4();
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    if (auto s = tx.UpdateUserPassword(req.ctx, user->ID, *hash); !s) return s;
    if (user->ForcePasswordChange) {
      if (auto s = tx.ClearForcePasswordChange(req.ctx, user->ID); !s) return s;
    }
    if (auto s = tx.RevokeRefreshTokensByUser(req.ctx, user->ID); !s) return s;
    if (auto s = tx.RevokeUserSessions(req.ctx, user->ID); !s) return s;
    if (refresh && family) {
      store::RefreshToken rt;
      rt.UserID = user->ID;
      rt.TokenHash = refresh->Digest;
      rt.Family = *family;
      rt.ExpiresAt = opts_.clock() + cfg_.RefreshTokenTTL;
      if (auto s = tx.CreateRefreshToken(req.ctx, rt); !s) return s;
    }
    return Ok();
  });
  if (!st) {
    log_.Error("failed to change password", {logging::Err(st.error())});
    return writeError(res, 500, "failed to update password");
  }
  userAuthChanged(user->ID);
  noStore(res);
  // Issued after the change: the new password moved the account's version on.
  if (auto state = authStateFor(req.ctx, user->ID)) {
    if (auto access = auth::IssueAccessToken(cfg_, user->ID, user->Username, state->Role,
                                             {auth::WithAuthVersion(state->AuthVersion)}))
      setAccessCookie(res, *access);
  }
  if (refresh && family) setRefreshCookie(res, refresh->Token);
  store::UserSession s;
  s.UserID = user->ID;
  s.IPAddress = req.ClientIP();
  s.UserAgent = std::string(req.Header("User-Agent"));
  if (auto cs = stores_.sessions.CreateUserSession(req.ctx, s); !cs) {
    log_.Error("failed to create user session after password change", {logging::Err(cs.error())});
  } else {
    setSessionCookie(res, s.ID);
  }
  auditAuth(req, "password_change", user->ID, user->Username);
  writeJSON(res, 200, json{{"message", "password updated successfully"}});
}

}  // namespace lantix::api::handlers
