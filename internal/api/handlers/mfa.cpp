// The second factor: whether a login needs it, the MFA token between the two steps,
// enrolment (during login and self-service), confirmation, removal and reset.
#include "internal/api/handlers/auth_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/auth/password.h"
#include "internal/auth/totp.h"
#include "internal/store/errors.h"
#include "internal/store/mfa.h"
#include "internal/store/settings.h"
#include "internal/store/users.h"

namespace lantix::api::handlers {

namespace {

// A missing key and a value that is not a string both give "". A code sent as the number 123456
// therefore counts as no code at all, and the handlers' checks for empty text cover both cases.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The cast matters: std::isspace is undefined for negative values, which plain char can yield for
// bytes above 127. Text made only of spaces comes back empty.
std::string TrimCopy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Any source other than empty, "local" and "ldap" counts as single sign-on, so a new kind of
// source falls under that rule unless it is added here. An empty source is treated like a local
// account.
bool SSOAccount(const store::AppUser& u) {
  return !u.AuthSource.empty() && u.AuthSource != "local" && u.AuthSource != "ldap";
}

// Recovery codes are hashed with bcrypt because verifyMFA checks them with auth::CheckPassword. A
// different hash here would have to be matched there.
auth::PasswordHasher RecoveryHasher() {
  return [](std::string_view text, int cost) { return auth::BcryptHash(text, cost); };
}

}  // namespace

// The pair holds whether a second factor is needed and whether one is already enrolled. A
// confirmed factor gives {true, true}, a role that requires one without a confirmed factor gives
// {true, false}, and otherwise the answer is {false, false}. Store failures come back as errors,
// so an outage is never taken for "not needed".
Result<std::pair<bool, bool>> SignIn::mfaRequiredForLogin(const Request& req, const store::AppUser& user) {
  auto factor = stores_.mfa.GetUserMFA(req.ctx, user.ID);
  if (!factor && !store::IsNotFound(factor.error())) return FailWrap(factor.error(), "get user mfa");
  // A confirmed factor is asked for whatever the role. One that was started but not confirmed
  // falls through to the role list, as if there were none.
  if (factor && factor->ConfirmedAt) return std::pair{true, true};
  auto roles = stores_.settings.GetSystemSetting(req.ctx, "auth.mfa.required_roles");
  if (!roles) {
    // A setting that does not exist means that no role requires a factor, the same as an empty
    // list.
    if (store::IsNotFound(roles.error())) return std::pair{false, false};
    return FailWrap(roles.error(), "read mfa.required_roles");
  }
  std::string list = TrimCopy(*roles);
  if (list.empty()) return std::pair{false, false};
  size_t pos = 0;
  // Walks the comma-separated list. For "admin, operator" the first comma is at 5, so "admin" is
  // compared and pos becomes 6. No further comma is found, and npos - 6 is still far past the end,
  // so substr takes the rest, " operator", which is trimmed before comparing. Role names must
  // match in case.
  while (true) {
    size_t comma = list.find(',', pos);
    if (TrimCopy(std::string_view(list).substr(pos, comma - pos)) == user.Role) return std::pair{true, false};
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return std::pair{false, false};
}

// Ends the first step without a session: it stores a challenge, issues a token naming it, and
// answers with that token. The flag enrolled chooses whether the client is told to enter a code or
// to enrol first.
void SignIn::beginMFAChallenge(Response& res, const Request& req, const store::AppUser& user, bool enrolled) {
  store::MFAChallenge ch;
  ch.UserID = user.ID;
  // The login response schema promises two minutes for the token, so this number and that text
  // belong together.
  ch.ExpiresAt = opts_.clock() + std::chrono::seconds(120);
  if (auto st = stores_.mfa.CreateMFAChallenge(req.ctx, ch); !st) {
    log_.Error("failed to create mfa challenge", {logging::Err(st.error())});
    writeError(res, 500, "failed to create session");
    return;
  }
  // The token carries the challenge's ID, so the challenge has to be stored first. Both IDs go in
  // because mfaTokenUser later checks that the challenge belongs to the token's user.
  auto tok = auth::IssueMFAToken(cfg_, user.ID, ch.ID);
  if (!tok) {
    log_.Error("failed to issue mfa token", {logging::Err(tok.error())});
    writeError(res, 500, "failed to create session");
    return;
  }
  auditAuth(req, enrolled ? "mfa_required" : "mfa_enroll_required", user.ID, user.Username);
  // The user is null and both flags are false because nobody is signed in yet; the answer only
  // adds which step comes next, and its token.
  json j = loginResponse(nullptr, false, false);
  j[enrolled ? "mfa_required" : "mfa_enroll_required"] = true;
  j["mfa_token"] = *tok;
  noStore(res);
  writeJSON(res, 200, j);
}

// Turns the token of the first step back into its user and challenge. On nullopt the response is
// already written, so callers just return. It does not use up the challenge: LoginMFA and
// LoginMFAEnrollConfirm do that once a code has passed, and LoginMFAEnrollStart leaves it for the
// confirmation.
std::optional<AuthHandler::MFASession> AuthHandler::mfaTokenUser(Response& res, const Request& req, const std::string& token) {
  if (token.empty()) {
    writeError(res, 400, "mfa_token is required");
    return std::nullopt;
  }
  // One answer serves a bad token, an unusable challenge, a mismatch of users and a failed user
  // lookup, so the client does not learn which it was.
  auto refuse = [&] {
    writeError(res, 401, "invalid or expired verification session");
    return std::nullopt;
  };
  auto claims = auth::ValidateMFAToken(cfg_, token);
  if (!claims) return refuse();
  auto ch = stores_.mfa.GetMFAChallenge(req.ctx, claims->ChallengeID);
  if (!ch || ch->UserID != claims->UserID) return refuse();
  auto user = stores_.users.GetUser(req.ctx, claims->UserID);
  if (!user) return refuse();
  // The account may have been deactivated since the password was accepted, so its state is read
  // again here.
  if (!user->IsActive) {
    auditAuth(req, "login_failed", user->ID, user->Username, json{{"reason", "inactive"}});
    writeError(res, 401, "invalid credentials");
    return std::nullopt;
  }
  // Wrong codes are recorded as login failures under the username, and this is where they take
  // effect: once the account is locked, a token that is still valid no longer helps.
  LoginLimits limits = getLoginLimits(req);
  if (loginLock(req, user->Username, limits).Locked) {
    auditAuth(req, "login_failed", user->ID, user->Username, json{{"reason", "mfa_locked"}});
    writeError(res, 429, "account temporarily locked");
    return std::nullopt;
  }
  return MFASession{std::move(*user), std::move(*ch)};
}

// Only compares and changes nothing. For a code the verdict carries the time step, for a recovery
// code the matching hash, and the login passes these on to the store to be used up. A non-empty
// code decides alone: if it is wrong, a recovery code sent with it is not tried.
AuthHandler::MFAVerdict AuthHandler::verifyMFA(const store::UserMFA& factor, const std::string& code,
                                       const std::string& recovery) const {
  MFAVerdict v;
  if (!code.empty()) {
    auto step = auth::ValidateTOTPWithTimestep(factor.Secret, code, opts_.clock());
    // A code must belong to a later time step than the last one used, which stops it from being
    // used twice. With a last step of 100, a code of step 99 or 100 is refused and one of step 101
    // passes. A factor with no recorded step accepts any step that validates.
    if (step && (!factor.LastTimestep || *factor.LastTimestep < *step)) {
      v.accepted = true;
      v.step = step;
    }
    return v;
  }
  std::string normal = auth::NormalizeRecoveryCode(recovery);
  // Input that normalizes to nothing is refused here, before any hash is compared.
  if (normal.empty()) return v;
  // Bcrypt hashes are salted, so the code cannot be looked up by its hash and each stored one is
  // tried in turn. A wrong code costs one bcrypt check for every code stored.
  for (const auto& h : factor.RecoveryCodes) {
    if (auth::CheckPassword(h, normal)) {
      v.accepted = true;
      v.recovery_hash = h;
      return v;
    }
  }
  return v;
}

// The schema requires only the token, since either kind of code will do; the handler refuses a
// body that has neither.
const Endpoint AuthHandler::kLoginMFA = {
    .holds = {httpd::WorkKind::kLane, httpd::Deadline::kLane, httpd::Access::kWrites},
.summary = "The second step of a sign-in: a code or a recovery code",
    .body = R"({"type":"object","required":["mfa_token"],"properties":{"mfa_token":{"type":"string"},"code":{"type":"string","description":"A six-digit code of the authenticator."},"recovery_code":{"type":"string"}}})",
    .body_example = R"({"mfa_token":"eyJ…","code":"123456"})",
    .answers = {{.status = 200, .description = "Signed in.", .schema = R"({"type":"object","properties":{"user":{"oneOf":[{"$ref":"#/components/schemas/User"},{"type":"null"}]},"default_password_warning":{"type":"boolean"},"force_password_change":{"type":"boolean"},"mfa_required":{"type":"boolean"},"mfa_enroll_required":{"type":"boolean"},"mfa_token":{"type":"string","description":"For POST /auth/login/mfa (or the enrolment) within two minutes."}}})"}},
    .errors = {400, 401, 500},
};

// The order is verify, consume, clear the failures, then issue the session. Each step relies on
// the one before, and no session is issued unless the store has accepted the factor as unused.
void AuthHandler::LoginMFA(Request& req, Response& res) {
  const Input in(req, kLoginMFA);
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string code = Text(body, "code"), recovery = Text(body, "recovery_code");
  // Checked before the token, so a form sent without a code is not counted as a failed login.
  if (code.empty() && recovery.empty()) {
    writeError(res, 400, "mfa_token and a code are required");
    return;
  }
  auto s = mfaTokenUser(res, req, Text(body, "mfa_token"));
  if (!s) return;
  LoginLimits limits = getLoginLimits(req);
  auto factor = stores_.mfa.GetUserMFA(req.ctx, s->user.ID);
  // A factor that could not be read is not thereby missing.
  if (!factor && isOutageError(factor.error())) return writeInternalError(res, factor.error(), "get mfa factor");
  // An enrolment that was started but never confirmed does not count as a factor here.
  if (!factor || !factor->ConfirmedAt) {
    writeError(res, 401, "no verification method is enrolled");
    return;
  }
  MFAVerdict v = verifyMFA(*factor, code, recovery);
  if (!v.accepted) {
    // Recorded under the username, the same key that mfaTokenUser checks for a lock on the next
    // try.
    recordLoginFailure(req, s->user.Username, limits);
    auditAuth(req, "login_failed", s->user.ID, s->user.Username, json{{"reason", "mfa_failed"}});
    writeError(res, 401, "incorrect verification code");
    return;
  }
  // verifyMFA judged a copy read earlier, so two requests with the same code can both get this
  // far. The store has the last word: it is given the challenge with the step or the recovery
  // hash, and reports when either was already used. This must stay ahead of issueSession.
  auto consumed = stores_.mfa.ConsumeMFAChallenge(req.ctx, s->challenge.ID, s->user.ID, v.step, v.recovery_hash);
  if (!consumed) {
    // A factor or challenge used in the meantime is answered with 401; anything else is reported
    // as an internal error.
    if (store::IsError(consumed.error(), store::ErrMFAFactorConsumed()) ||
        store::IsError(consumed.error(), store::ErrMFAChallengeConsumed())) {
      writeError(res, 401, "verification code or session was already used");
    } else {
      writeInternalError(res, consumed.error(), "consume mfa verification");
    }
    return;
  }
  // The failures are cleared only now, after the second factor, so earlier wrong codes keep
  // counting until a sign-in gets through.
  clearLoginFailures(req, s->user.Username);
  if (auto st = issueSession(res, req, s->user, ""); !st) {
    log_.Error("failed to issue session after mfa", {logging::Err(st.error())});
    // Part of the session may already be in the headers when issuing fails. Dropping the cookies
    // keeps the 500 from handing out any of them.
    res.headers.Del("Set-Cookie");
    writeError(res, 500, "failed to create session");
    return;
  }
  auditAuth(req, "login", s->user.ID, s->user.Username, json{{"mfa", true}, {"recovery", !v.recovery_hash.empty()}});
  json u;
  // Reads the account again so that the answer shows its current record. The session exists by
  // now, so a failed read falls back to the copy loaded earlier and does not fail the sign-in.
  if (auto fresh = stores_.users.GetUser(req.ctx, s->user.ID)) {
    to_json(u, *fresh);
  } else {
    to_json(u, s->user);
  }
  writeJSON(res, 200, loginResponse(u, loginDefaultPasswordWarning(req, s->user.Username), s->user.ForcePasswordChange));
  markSignedIn(req, res, s->user.Username, s->user.ID);
}

// Shared by the enrolment during login and the one from a signed-in account. Callers must first
// rule out a confirmed factor, because this writes a new secret for the user without looking at
// what is stored.
void AuthHandler::startEnrollment(Response& res, const Request& req, const store::AppUser& user, bool at_login) {
  auto key = auth::GenerateTOTPKey(auth::kTOTPIssuer, user.Username);
  if (!key) {
    writeInternalError(res, key.error(), "generate totp key");
    return;
  }
  // ConfirmedAt is left unset, which marks the factor as pending: it does not satisfy a login
  // until a first code has been confirmed.
  store::UserMFA pending;
  pending.UserID = user.ID;
  pending.Type = "totp";
  pending.Secret = key->Secret;
  // Stored before it is shown, because the confirmation checks the code against the stored secret
  // and takes none from the client.
  if (auto st = stores_.mfa.UpsertUserMFA(req.ctx, pending); !st) {
    writeInternalError(res, st.error(), "store pending mfa enrollment");
    return;
  }
  auto qr = auth::TOTPQRDataURI(key->URI);
  if (!qr) {
    writeInternalError(res, qr.error(), "render totp qr");
    return;
  }
  if (at_login) {
    auditAuth(req, "mfa_enroll_started", user.ID, user.Username, json{{"at_login", true}});
  } else {
    auditAuth(req, "mfa_enroll_started", user.ID, user.Username);
  }
  noStore(res);
  // The URI and the QR image both carry the same secret; the plain field is for typing it in by
  // hand.
  writeJSON(res, 200, json{{"secret", key->Secret}, {"otpauth_uri", key->URI}, {"qr_png", *qr}});
}

const Endpoint AuthHandler::kLoginMFAEnrollStart = {
    .holds = {httpd::WorkKind::kLane, httpd::Deadline::kLane, httpd::Access::kWrites},
.summary = "Start the enrolment of a second factor that a sign-in requires",
    .body = R"({"type":"object","required":["mfa_token"],"properties":{"mfa_token":{"type":"string"}}})",
    .body_example = R"({"mfa_token":"eyJ…"})",
    .answers = {{.status = 200, .description = "The secret to add to an authenticator.",
                 .schema = httpd::Object(R"("secret":{"type":"string"},"otpauth_uri":{"type":"string"},"qr_png":{"type":"string","contentEncoding":"base64"})")}},
    .errors = {400, 401, 500},
};

// The caller has no session yet, so the MFA token stands in for one. The same token is sent again
// to confirm the enrolment, within the lifetime set when the challenge began.
void AuthHandler::LoginMFAEnrollStart(Request& req, Response& res) {
  const Input in(req, kLoginMFAEnrollStart);
  json body;
  if (!decodeBody(in, res, &body)) return;
  auto s = mfaTokenUser(res, req, Text(body, "mfa_token"));
  if (!s) return;
  if (SSOAccount(s->user)) {
    writeError(res, 400, "single sign-on accounts manage MFA at their identity provider");
    return;
  }
  auto factor = stores_.mfa.GetUserMFA(req.ctx, s->user.ID);
  // A read that failed must not pass for "no factor": the enrolment would then go ahead and write
  // a pending secret over a confirmed one.
  if (!factor && isOutageError(factor.error())) return writeInternalError(res, factor.error(), "get mfa factor");
  if (factor && factor->ConfirmedAt) {
    writeError(res, 409, "MFA is already enabled");
    return;
  }
  startEnrollment(res, req, s->user, true);
}

const Endpoint AuthHandler::kLoginMFAEnrollConfirm = {
    .holds = {httpd::WorkKind::kLane, httpd::Deadline::kLane, httpd::Access::kWrites},
.summary = "Confirm the enrolment with a first code, and sign in",
    .body = R"({"type":"object","required":["mfa_token"],"properties":{"mfa_token":{"type":"string"},"code":{"type":"string","description":"A six-digit code of the authenticator."},"recovery_code":{"type":"string"}}})",
    .body_example = R"({"mfa_token":"eyJ…","code":"123456"})",
    .answers = {{.status = 200, .description = "Signed in, with the recovery codes (shown once).",
                 .schema = httpd::Object(R"("user":{"$ref":"#/components/schemas/User"},"recovery_codes":{"type":"array","items":{"type":"string"}})")}},
    .errors = {400, 401, 500},
};

// Finishes an enrolment that the login demanded and signs the user in with the same request. The
// first code proves that the authenticator holds the stored secret.
void AuthHandler::LoginMFAEnrollConfirm(Request& req, Response& res) {
  const Input in(req, kLoginMFAEnrollConfirm);
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string code = Text(body, "code");
  if (code.empty()) {
    writeError(res, 400, "code is required");
    return;
  }
  auto s = mfaTokenUser(res, req, Text(body, "mfa_token"));
  if (!s) return;
  if (SSOAccount(s->user)) {
    writeError(res, 400, "single sign-on accounts manage MFA at their identity provider");
    return;
  }
  auto factor = stores_.mfa.GetUserMFA(req.ctx, s->user.ID);
  // Unlike at the start of the enrolment, a missing factor is an error here, since there is no
  // secret to check the code against.
  if (!factor) {
    writeLookupError(res, factor.error(), "no pending MFA enrollment", "get mfa factor", 400);
    return;
  }
  if (factor->ConfirmedAt) {
    writeError(res, 409, "MFA is already enabled");
    return;
  }
  // Calls the TOTP check directly and not verifyMFA, as a pending factor has no recovery codes to
  // fall back on. The step is handed to the store with the confirmation, so that verifyMFA can
  // later refuse the same code.
  auto step = auth::ValidateTOTPWithTimestep(factor->Secret, code, opts_.clock());
  if (!step) {
    writeError(res, 401, "incorrect verification code");
    return;
  }
  // Generated before the confirmation so that the hashes are stored in the same call that enables
  // the factor. If generating fails, the factor simply stays pending.
  auto codes = auth::GenerateRecoveryCodes(RecoveryHasher());
  if (!codes) {
    writeInternalError(res, codes.error(), "generate recovery codes");
    return;
  }
  // Takes the challenge along with the factor, so the token cannot complete a second enrolment or
  // login. ConfirmMFA uses the variant without a challenge, as its caller is already signed in.
  auto st = stores_.mfa.ConfirmUserMFAChallenge(req.ctx, s->challenge.ID, s->user.ID, *step, codes->Hashes);
  if (!st) {
    if (store::IsError(st.error(), store::ErrMFAFactorConsumed()) ||
        store::IsError(st.error(), store::ErrMFAChallengeConsumed())) {
      writeError(res, 401, "verification code or session was already used");
    } else {
      writeInternalError(res, st.error(), "confirm mfa");
    }
    return;
  }
  clearLoginFailures(req, s->user.Username);
  auditAuth(req, "mfa_enabled", s->user.ID, s->user.Username, json{{"at_login", true}});
  if (auto is = issueSession(res, req, s->user, ""); !is) {
    log_.Error("failed to issue session after mfa enrollment", {logging::Err(is.error())});
    res.headers.Del("Set-Cookie");
    writeError(res, 500, "failed to create session");
    return;
  }
  auditAuth(req, "login", s->user.ID, s->user.Username, json{{"mfa", true}, {"enrolled_at_login", true}});
  json u;
  to_json(u, s->user);
  noStore(res);
  // The plain codes exist only in this answer; the store was given just their hashes, so they
  // cannot be shown again.
  writeJSON(res, 200, json{{"user", u}, {"recovery_codes", codes->Plain}});
  markSignedIn(req, res, s->user.Username, s->user.ID);
}

const Endpoint AuthHandler::kEnrollMFA = {
    .holds = httpd::kStoreWrite,
.summary = "Start adding a second factor to the signed-in account",
    .answers = {{.status = 200, .description = "The secret to add to an authenticator.",
                 .schema = httpd::Object(R"("secret":{"type":"string"},"otpauth_uri":{"type":"string"},"qr_png":{"type":"string","contentEncoding":"base64"})")}},
    .errors = {400, 401, 404, 409, 500},
};

// The account is loaded because the claims alone do not settle the matter: AuthSource decides
// whether it may enrol, and its username labels the key.
void AuthHandler::EnrollMFA(Request& req, Response& res) {
  const Input in(req, kEnrollMFA);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) {
    writeError(res, 401, "authentication required");
    return;
  }
  auto user = stores_.users.GetUser(req.ctx, c->UserID);
  if (!user) {
    if (store::IsNotFound(user.error())) writeError(res, 404, "user not found");
    else writeInternalError(res, user.error(), "get user");
    return;
  }
  if (SSOAccount(*user)) {
    writeError(res, 400, "single sign-on accounts manage MFA at their identity provider");
    return;
  }
  auto factor = stores_.mfa.GetUserMFA(req.ctx, user->ID);
  if (!factor && isOutageError(factor.error())) return writeInternalError(res, factor.error(), "get mfa factor");
  // A confirmed factor is never replaced directly. It has to be removed through DisableMFA first,
  // which asks for proof.
  if (factor && factor->ConfirmedAt) {
    writeError(res, 409, "MFA is already enabled; disable it before re-enrolling");
    return;
  }
  startEnrollment(res, req, *user, false);
}

const Endpoint AuthHandler::kConfirmMFA = {
    .holds = httpd::kStoreWrite,
.summary = "Confirm the second factor with a first code",
    .body = R"({"type":"object","required":["code"],"properties":{"code":{"type":"string"}}})",
    .body_example = R"({"code":"123456"})",
    .answers = {{.status = 200, .description = "Enrolled, with the recovery codes (shown once).", .schema = httpd::Object(R"("recovery_codes":{"type":"array","items":{"type":"string"}})", {"recovery_codes"})}},
    .errors = {400, 401, 500},
};

// The signed-in counterpart of LoginMFAEnrollConfirm: it works from the session's claims, needs no
// challenge and issues no new session. A wrong code answers 400 here, where the login step answers
// 401.
void AuthHandler::ConfirmMFA(Request& req, Response& res) {
  const Input in(req, kConfirmMFA);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) {
    writeError(res, 401, "authentication required");
    return;
  }
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string code = Text(body, "code");
  if (code.empty()) {
    writeError(res, 400, "code is required");
    return;
  }
  auto factor = stores_.mfa.GetUserMFA(req.ctx, c->UserID);
  if (!factor) {
    writeLookupError(res, factor.error(), "no pending MFA enrollment", "get mfa factor", 400);
    return;
  }
  if (factor->ConfirmedAt) {
    writeError(res, 409, "MFA is already enabled");
    return;
  }
  auto step = auth::ValidateTOTPWithTimestep(factor->Secret, code, opts_.clock());
  if (!step) {
    writeError(res, 400, "incorrect code");
    return;
  }
  auto codes = auth::GenerateRecoveryCodes(RecoveryHasher());
  if (!codes) {
    writeInternalError(res, codes.error(), "generate recovery codes");
    return;
  }
  if (auto st = stores_.mfa.ConfirmUserMFA(req.ctx, c->UserID, codes->Hashes, *step); !st) {
    // Another request may have confirmed the factor since it was read above. That gets the same
    // 409 as the earlier check, and the codes generated here are dropped.
    if (store::IsError(st.error(), store::ErrMFAFactorConsumed())) writeError(res, 409, "MFA is already enabled");
    else writeInternalError(res, st.error(), "confirm mfa");
    return;
  }
  auditAuth(req, "mfa_enabled", c->UserID, c->Username);
  noStore(res);
  writeJSON(res, 200, json{{"recovery_codes", codes->Plain}});
}

const Endpoint AuthHandler::kDisableMFA = {
    .holds = httpd::kStoreWrite,
.summary = "Remove the signed-in account's second factor",
    .description = "Proven by a current code, a recovery code or the password.",
    .body = R"({"type":"object","properties":{"code":{"type":"string"},"recovery_code":{"type":"string"},"password":{"type":"string"}}})",
    .body_example = R"({"password":"the password"})",
    .answers = {{.status = 204, .description = "Removed."}},
    .errors = {400, 401, 500},
};

// Exactly one kind of proof is judged. A code or recovery code goes first, and the password counts
// only when both are empty, so a wrong code sent with the right password is refused.
void AuthHandler::DisableMFA(Request& req, Response& res) {
  const Input in(req, kDisableMFA);
  in.ExpectBody();
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) {
    writeError(res, 401, "authentication required");
    return;
  }
  json body = json::object();
  if (!requireJSONContentType(req, res)) return;
  // Any readable body may carry the factor; one that is not an object carries none.
  switch (auto fault = httpd::ReadJSONBody(req, body, true)) {
    case httpd::BodyFault::kNone: break;
    case httpd::BodyFault::kNotJSON:
    case httpd::BodyFault::kNotObject:
    // Starting over with an empty object makes the Text calls below find nothing, so such a body
    // ends in the 400 that asks for a code or password, not in a message about JSON.
    case httpd::BodyFault::kTooLarge: body = json::object(); break;
    default: writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, "")); return;
  }
  std::string code = Text(body, "code"), recovery = Text(body, "recovery_code"), password = Text(body, "password");
  if (code.empty() && recovery.empty() && password.empty()) {
    writeError(res, 400, "a current code, recovery code or password is required to disable MFA");
    return;
  }
  auto factor = stores_.mfa.GetUserMFA(req.ctx, c->UserID);
  // Nothing to disable answers 204; a factor that could not be read is not nothing.
  if (!factor && isOutageError(factor.error())) return writeInternalError(res, factor.error(), "get mfa factor");
  // A pending enrolment also lands here: it is left in place, and the 204 comes without proof or
  // audit entry because no active factor is removed.
  if (!factor || !factor->ConfirmedAt) {
    res.status = 204;
    return;
  }
  bool ok = false;
  if (!code.empty() || !recovery.empty()) {
    // Only the verdict's yes or no is used. The step and the recovery hash need not be consumed,
    // because the whole factor is deleted on success.
    ok = verifyMFA(*factor, code, recovery).accepted;
  } else {
    // The account of the token's user ID, so that a rename cannot point this at
    // another account.
    auto user = userWithHashByID(req.ctx, c->UserID);
    if (!user && isOutageError(user.error())) return writeInternalError(res, user.error(), "get user for mfa disable");
    // The password counts only for accounts whose source is exactly "local"; others need a code or
    // recovery code. The order of the terms matters, since user may hold an error and must be
    // tested before it is read. An account that was not found ends as a failed verification.
    ok = user && user->AuthSource == "local" && auth::CheckPassword(user->PasswordHash, password);
  }
  if (!ok) {
    auditAuth(req, "mfa_disable_failed", c->UserID, c->Username);
    writeError(res, 401, "verification failed");
    return;
  }
  if (auto st = stores_.mfa.DeleteUserMFA(req.ctx, c->UserID); !st) {
    writeInternalError(res, st.error(), "disable mfa");
    return;
  }
  // Both outcomes of a judged proof leave an entry: mfa_disable_failed above, and this one once
  // the factor is really gone.
  auditAuth(req, "mfa_disabled", c->UserID, c->Username);
  res.status = 204;
}

const Endpoint AuthHandler::kResetUserMFA = {
    .holds = httpd::kStoreWrite,
.summary = "Remove an account's second factor (administrators)",
    .params = {PathParam("userID", "The account's ID.")},
    .answers = {{.status = 204, .description = "Removed."}},
    .errors = {400, 500},
};

// Having no factor counts as success, so a reset can be repeated: the second call also answers 204
// and is audited again. Other store errors stop it before the audit entry.
void AuthHandler::ResetUserMFA(Request& req, Response& res) {
  const Input in(req, kResetUserMFA);
  std::string id = in.Path("userID");
  if (auto st = stores_.mfa.DeleteUserMFA(req.ctx, id); !st && !store::IsNotFound(st.error())) {
    writeInternalError(res, callerInput(st.error()), "reset user mfa");
    return;
  }
  audit(req, "mfa_reset", "user", id);
  res.status = 204;
}

}  // namespace lantix::api::handlers
