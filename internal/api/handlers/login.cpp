// Local login with lockout and sign-in policy, token refresh with rotation and replay
// detection, logout, and the session issue every login path ends in.
#include <fmt/format.h>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/side_writes.h"
#include "internal/auth/password.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace {

// Reads a whole number from the settings map. The entire value has to parse: "15" and "+15" give
// 15, while a missing key, "", "15m" or a number too large for int gives nothing, so that the
// caller's default stands. The sign is not checked, and a negative number comes back as it is.
std::optional<int> SettingInt(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  std::string_view s = it->second;
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is cut off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The client address as the lockout counts it: an IPv4 address as it is, an IPv6
// client by its /64 network (one host commonly holds a whole /64).
std::string LockoutAddress(const std::string& ip) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return ip;
  // Text that is no address at all is still returned unchanged, so such a client is counted under
  // that text.
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return ip;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char text[INET6_ADDRSTRLEN] = {};
  // An IPv4 client seen through an IPv6 socket carries its address in the last four bytes. It is
  // counted under the plain IPv4 text, the same key as over IPv4. Without this step the masking
  // below would clear those bytes and put all such clients under one shared network.
  if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &a4, text, sizeof text);
    return text;
  }
  // Clears the last 8 of the 16 bytes, so two clients that differ only in that half get the same
  // text and share one count.
  std::memset(a6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

// A missing key and a value that is no string both come back as "". A password sent as the number
// 123 therefore ends in Login's 400 for a missing field, not in an exception.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Starts from the defaults of LoginLimits and replaces each one only when its setting parses. When
// the settings cannot be read, the defaults apply and the sign-in goes on.
SignIn::LoginLimits SignIn::getLoginLimits(const Request& req) const {
  LoginLimits l;
  auto settings = stores_.settings.ListSystemSettings(req.ctx);
  if (!settings) return l;
  if (auto v = SettingInt(*settings, "security.max_login_attempts")) l.max_attempts = *v;
  if (auto v = SettingInt(*settings, "security.lockout_duration_minutes")) l.lockout_minutes = *v;
  return l;
}

// Two counts can lock a sign-in: one for the name together with the client's address, one for the
// name from anywhere. The narrower one is asked first, and when it is locked its remaining time is
// the one reported. A limit below 1 turns lockout off, here and in recordLoginFailure alike.
store::LoginLock SignIn::loginLock(const Request& req, const std::string& username,
                                   const LoginLimits& limits) const {
  if (limits.max_attempts < 1) return {};
  store::LoginLock from = stores_.login_attempts.IsLoginLockedFrom(req.ctx, username, LockoutAddress(req.ClientIP()));
  if (from.Locked) return from;
  return stores_.login_attempts.IsLoginLocked(req.ctx, username);
}

// Adds the failure to both counts that loginLock reads. The name with its address locks at
// max_attempts, the name alone at that number times kAccountLockoutFactor. A write that fails is
// logged and leaves the login's answer as it was.
void SignIn::recordLoginFailure(const Request& req, const std::string& username, const LoginLimits& limits) const {
  if (limits.max_attempts < 1) return;
  // The product is taken in 64 bits and capped, because a very large setting would overflow int: a
  // limit of 2147483647 with a factor above 1 ends as 2147483647.
  int ceiling = static_cast<int>(
      std::min<int64_t>(int64_t{limits.max_attempts} * kAccountLockoutFactor, std::numeric_limits<int>::max()));
  if (auto st = stores_.login_attempts.RecordLoginFailureFrom(req.ctx, username, LockoutAddress(req.ClientIP()),
                                              limits.lockout_minutes, limits.max_attempts);
      !st)
    log_.Error("failed to record login failure", {logging::Err(st.error())});
  // Runs even when the write above failed, so one count can move on without the other.
  if (auto st = stores_.login_attempts.RecordLoginFailure(req.ctx, username, limits.lockout_minutes, ceiling); !st)
    log_.Error("failed to record login failure", {logging::Err(st.error())});
}

// Clears only the count of this name at this address. The count for the name alone stays, so a
// success from one place does not wipe out failures made from others.
void SignIn::clearLoginFailures(const Request& req, const std::string& username) const {
  if (auto st = stores_.login_attempts.ClearLoginFailuresFrom(req.ctx, username, LockoutAddress(req.ClientIP())); !st)
    log_.Error("failed to clear login failures", {logging::Err(st.error())});
}

// A missing, unreadable or unknown value counts as "enabled"; only the two restricting values are
// passed on as they stand. Login compares with "enabled" alone and puts the exact value into the
// audit entry.
std::string SignIn::getLocalLoginPolicy(const Request& req) const {
  auto v = stores_.settings.GetSystemSetting(req.ctx, "auth.local_login");
  if (v && (*v == "admins_only" || *v == "disabled")) return *v;
  return "enabled";
}

// Tells whether "admin" still signs in with the configured initial password. The first test spares
// other accounts a second costly password check. A failed read gives no warning and does not fail
// the sign-in.
bool SignIn::loginDefaultPasswordWarning(const Request& req, const std::string& username) const {
  if (username != "admin" || opts_.initial_admin_password.empty()) return false;
  auto u = stores_.users.GetUserByUsername(req.ctx, username);
  if (!u) return false;
  return auth::CheckPassword(u->PasswordHash, opts_.initial_admin_password);
}

json SignIn::loginResponse(const json& user, bool default_warning, bool force_change) const {
  json j;
  j["user"] = user;
  j["default_password_warning"] = default_warning;
  j["force_password_change"] = force_change;
  return j;
}

// A lifetime of zero or less means the fallback. Otherwise fractions of a second are cut off, so
// 1500 milliseconds give 1.
int64_t SignIn::cookieSeconds(std::chrono::nanoseconds ttl, int64_t fallback) const {
  if (ttl <= std::chrono::nanoseconds::zero()) return fallback;
  return std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
}

// The fallback of 900 seconds is 15 minutes. The path has the browser send this cookie with each
// request under /api/.
void SignIn::setAccessCookie(Response& res, const std::string& value) const {
  res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(kAccessCookie), value, "/api/",
                                                        cookieSeconds(cfg_.AccessTokenTTL, 900), true,
                                                        cfg_.SecureCookies}));
}

// The narrower path keeps the refresh token out of ordinary API requests: the browser returns it
// only under /api/v1/auth/, where Refresh and Logout read it. The fallback of 604800 seconds is 7
// days.
void SignIn::setRefreshCookie(Response& res, const std::string& value) const {
  res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(kRefreshCookie), value, "/api/v1/auth/",
                                                        cookieSeconds(cfg_.RefreshTokenTTL, 604800), true,
                                                        cfg_.SecureCookies}));
}

// Lives as long as the refresh cookie, not the access cookie, because Refresh still needs the
// session's ID after the access token has run out.
void SignIn::setSessionCookie(Response& res, const std::string& value) const {
  res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(kSessionCookie), value, "/api/",
                                                        cookieSeconds(cfg_.RefreshTokenTTL, 604800), true,
                                                        cfg_.SecureCookies}));
}

// A browser identifies a cookie by its name and path together, so each path here has to equal the
// one in the matching setter. Change one without the other and the old cookie outlives the logout.
void SignIn::clearAuthCookies(Response& res) const {
  for (auto [name, path] : {std::pair{kAccessCookie, "/api/"}, std::pair{kRefreshCookie, "/api/v1/auth/"},
                            std::pair{kSessionCookie, "/api/"}}) {
    res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(name), "", path, 0, true, cfg_.SecureCookies}));
  }
}

// Turns an inactive user into a kUnauthenticated error, so callers need only one failure check.
// Refresh relies on that code to tell a refused account from a database that does not answer.
Result<store::UserAuthState> SignIn::authStateFor(const Context& ctx, const std::string& user_id) const {
  auto state = stores_.users.GetUserAuthState(ctx, user_id);
  if (!state) return FailWrap(state.error(), "read authentication state");
  if (!state->IsActive) return Fail(Code::kUnauthenticated, "read authentication state: user is inactive");
  return state;
}

// Every step that can fail the sign-in comes before the first cookie is set: the state, both
// tokens and the stored refresh token. An early return thus leaves the response without cookies
// from here. The role comes from the state just read, not from `user`, whose record may be older.
Status SignIn::issueSession(Response& res, const Request& req, const store::AppUser& user,
                             std::string_view provider) {
  // The role and version as they stand now, after every check of this login.
  auto state = authStateFor(req.ctx, user.ID);
  if (!state) return Fail(state.error());
  std::vector<auth::ClaimsOption> opts;
  opts.push_back(auth::WithAuthVersion(state->AuthVersion));
  if (user.ForcePasswordChange) opts.push_back(auth::WithForcePasswordChange());
  auto access = auth::IssueAccessToken(cfg_, user.ID, user.Username, state->Role, opts);
  if (!access) return FailWrap(access.error(), "issue access token");
  auto refresh = auth::GenerateRefreshToken();
  if (!refresh) return FailWrap(refresh.error(), "generate refresh token");
  // Each sign-in starts a family of its own, and Refresh hands it on to every successor token. A
  // replay can then revoke this one chain and leave the user's other sign-ins alone.
  auto family = auth::NewUUIDv4();
  if (!family) return FailWrap(family.error(), "generate refresh token");
  store::RefreshToken rt;
  rt.UserID = user.ID;
  // The database gets only the digest, the browser gets the token itself. Refresh and Logout hash
  // the cookie again to find the row.
  rt.TokenHash = refresh->Digest;
  rt.Family = *family;
  rt.ExpiresAt = opts_.clock() + cfg_.RefreshTokenTTL;
  if (auto st = stores_.users.CreateRefreshToken(req.ctx, rt); !st) return FailWrap(st.error(), "create refresh token");
  noStore(res);
  setAccessCookie(res, *access);
  setRefreshCookie(res, refresh->Token);
  store::UserSession s;
  s.UserID = user.ID;
  s.IPAddress = req.ClientIP();
  s.UserAgent = std::string(req.Header("User-Agent"));
  s.AuthProvider = std::string(provider);
  // On a lane request the row goes on the lane's own connections, its wait bounded by
  // the lane's deadline; when it cannot be written the sign-in stands without the
  // session cookie, and the failure is counted.
  if (auto st = stores_.sessions.CreateUserSession(req.ctx, s); !st) {
    log_.Error("failed to create user session", {logging::Err(st.error())});
    // Relaxed order is enough because this is a bare count that no other data depends on.
    if (SideWrites* w = sideWrites()) w->session_failures.fetch_add(1, std::memory_order_relaxed);
  } else {
    // The cookie carries the ID of the stored row, which is why it is set only after the write
    // succeeded.
    setSessionCookie(res, s.ID);
  }
  return Ok();
}

// `success` is the status the endpoint gives when all went well, 200 for Login and Refresh. The
// call has to come after the answer is written, since it reads the status from `res`.
void SignIn::markSignedIn(const Request& req, const Response& res, std::string_view name, std::string_view user_id,
                          int success) const {
  // Only a sign-in answered as a success counts: one that failed after its session was
  // issued (a later read, a time-out) gives its network no share of the known line.
  if (res.Status() == success) hashSlots().SignedIn(req.ClientIP(), name, user_id);
}

// One 200 schema covers both outcomes, the finished sign-in and the pending second step, so it
// marks none of its fields as required.
const Endpoint AuthHandler::kLogin = {
    .holds = {httpd::WorkKind::kLane, httpd::Deadline::kLane, httpd::Access::kWrites},
.summary = "Sign in with a user name and password",
    .description = "Sets the session cookies. An account with a second factor answers `mfa_required` and an "
                   "`mfa_token` instead, for POST /auth/login/mfa.",
    .body = R"({"type":"object","required":["username","password"],"properties":{"username":{"type":"string"},"password":{"type":"string"}}})",
    .body_example = R"({"username":"admin","password":"the password"})",
    .answers = {{.status = 200, .description = "Signed in (or the second step is due).", .schema = R"({"type":"object","properties":{"user":{"oneOf":[{"$ref":"#/components/schemas/User"},{"type":"null"}]},"default_password_warning":{"type":"boolean"},"force_password_change":{"type":"boolean"},"mfa_required":{"type":"boolean"},"mfa_enroll_required":{"type":"boolean"},"mfa_token":{"type":"string","description":"For POST /auth/login/mfa (or the enrolment) within two minutes."}}})"}},
    .errors = {400, 401, 403, 500},
};

// The order of the checks matters: lock, slot, lookup, password, active flag, policy, second
// factor, session. What is particular to a local account is looked at only after its password
// matched, so the 403 about the policy reaches only someone who knew the password.
void AuthHandler::Login(Request& req, Response& res) {
  const Input in(req, kLogin);
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string username = Text(body, "username"), password = Text(body, "password");
  if (username.empty() || password.empty()) {
    writeError(res, 400, "username and password are required");
    return;
  }
  LoginLimits limits = getLoginLimits(req);
  // Asked before a slot is taken, so a locked name costs no password check. The attempt is audited
  // but not counted as a further failure.
  if (store::LoginLock lock = loginLock(req, username, limits); lock.Locked) {
    auditAuth(req, "login_failed", std::nullopt, username, json{{"reason", "locked"}});
    // Whole minutes are rounded down and 1 is added, so the message never says 0: 30 seconds left
    // give 1, 90 seconds give 2.
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(lock.Remaining).count() + 1;
    writeError(res, 429, fmt::format("account temporarily locked, try again in {} minute(s)", minutes));
    return;
  }
  // Every attempt that gets this far costs one password check, known name or not, so
  // its slot is taken before the name is looked up: a refusal here tells nothing of
  // the account.
  HashSlots::Permit permit = hashSlots().Acquire(req.ClientIP(), username);
  // No failure is recorded here, because no password has been checked yet.
  if (!permit) {
    res.headers.Set("Retry-After", "60");
    writeError(res, 429, "too many requests, please try again later");
    return;
  }
  auto found = stores_.users.GetUserByUsername(req.ctx, username);
  if (!found) {
    // Only a name that surely does not exist goes on to LDAP, with a null user. Any other error is
    // a failed lookup and answers 500, so that an outage does not pass for an unknown account.
    if (store::IsNotFound(found.error())) {
      loginViaLDAP(res, req, username, password, limits, nullptr, &permit);
    } else {
      writeInternalError(res, found.error(), "lookup user for login");
    }
    return;
  }
  store::AppUser& user = *found;
  auto record_failure = [&] { recordLoginFailure(req, username, limits); };
  if (user.AuthSource == "ldap") {
    loginViaLDAP(res, req, username, password, limits, &user, &permit);
    return;
  }
  // An account of another sign-in source has no local password to check. The check against the
  // dummy hash is made for its cost alone and its result is dropped: the refusal then takes about
  // as long as a wrong password and reads the same. The slot is given back before the database
  // writes that follow.
  if (!user.AuthSource.empty() && user.AuthSource != "local") {
    auth::CheckPassword(dummyPasswordHash(), password);
    permit.Reset();
    record_failure();
    auditAuth(req, "login_failed", user.ID, user.Username, json{{"reason", "sso_account"}, {"auth_source", user.AuthSource}});
    writeError(res, 401, "invalid credentials");
    return;
  }
  bool matches = auth::CheckPassword(user.PasswordHash, password);
  // The slot is held on only for the default-password warning's second check, made
  // after a successful sign-in of "admin".
  if (!matches || user.Username != "admin") permit.Reset();
  if (!matches) {
    record_failure();
    auditAuth(req, "login_failed", user.ID, user.Username, json{{"reason", "bad_password"}});
    writeError(res, 401, "invalid credentials");
    return;
  }
  // Inactive accounts get the same answer as a wrong password; the real reason stands only in the
  // audit entry. The password was right, so no failure is counted.
  if (!user.IsActive) {
    auditAuth(req, "login_failed", user.ID, user.Username, json{{"reason", "inactive"}});
    writeError(res, 401, "invalid credentials");
    return;
  }
  std::string policy = getLocalLoginPolicy(req);
  // Both restricting values let only the role "admin" through. The check needs the user's role, so
  // it cannot run before the lookup.
  if (policy != "enabled" && user.Role != "admin") {
    auditAuth(req, "login_failed", user.ID, user.Username, json{{"reason", "local_login_restricted"}, {"policy", policy}});
    writeError(res, 403, "local sign-in is restricted; use your organization's single sign-on");
    return;
  }
  // When it cannot be told whether a second factor is due, the sign-in fails with 500 and does not
  // go on without one.
  auto mfa = mfaRequiredForLogin(req, user);
  if (!mfa) {
    log_.Error("failed to evaluate mfa requirement", {logging::Err(mfa.error())});
    writeError(res, 500, "failed to create session");
    return;
  }
  // The first of the pair says whether a second step is due, the second is passed on to the
  // challenge. Returning here means that no session has been issued and the failure count has not
  // been cleared by this method.
  if (mfa->first) {
    beginMFAChallenge(res, req, user, mfa->second);
    return;
  }
  // Uses the name as typed, the same key under which the failures were recorded.
  clearLoginFailures(req, username);
  if (auto st = issueSession(res, req, user, ""); !st) {
    log_.Error("failed to issue session", {logging::Err(st.error())});
    // Removes any Set-Cookie header already on the response, so the 500 cannot leave the browser
    // with part of a session.
    res.headers.Del("Set-Cookie");
    writeError(res, 500, "failed to create session");
    return;
  }
  auditAuth(req, "login", user.ID, user.Username);
  // The login read carries no MFA or SCIM fields; answer with the full record.
  json u;
  if (auto full = stores_.users.GetUser(req.ctx, user.ID)) {
    to_json(u, *full);
  } else {
    // The session already exists at this point, so a failed read only makes the answer less
    // complete and does not undo the sign-in.
    to_json(u, user);
  }
  // For "admin" this may run the second password check, for which the slot was kept.
  writeJSON(res, 200, loginResponse(u, loginDefaultPasswordWarning(req, user.Username), user.ForcePasswordChange));
  // The name as typed, which is what the next sign-in's turn is looked up by.
  markSignedIn(req, res, username, user.ID);
}

// A used token presented again means two holders of one chain, and nothing here tells which is the
// rightful one. So the whole family is revoked and both have to sign in again. The audit entry is
// written even when the user cannot be read, then with an empty name.
void AuthHandler::handleRefreshTokenReplay(Response& res, const Request& req, const store::RefreshToken& token) {
  log_.Warn("refresh token replay detected -- revoking family",
            {logging::String("family", token.Family), logging::String("user_id", token.UserID)});
  (void)stores_.users.RevokeRefreshTokenFamily(req.ctx, token.Family);
  std::string username;
  if (auto u = stores_.users.GetUser(req.ctx, token.UserID)) username = u->Username;
  auditAuth(req, "token_replay", token.UserID, username, json{{"family", token.Family}});
  clearAuthCookies(res);
  writeError(res, 401, "refresh token reuse detected");
}

const Endpoint AuthHandler::kRefresh = {
    .holds = {httpd::WorkKind::kLane, httpd::Deadline::kLane, httpd::Access::kWrites},
.summary = "A new access token from the refresh cookie",
    .answers = {{.status = 200, .description = "Refreshed; new cookies set."}},
    .errors = {401, 500},
};

// Exchanges a refresh token for a new pair, each token being good for one exchange. Cookies are
// cleared only when the token or its user is known to be no good. After an internal failure they
// stay, so that the client can try again.
void AuthHandler::Refresh(Request& req, Response& res) {
  const Input in(req, kRefresh);
  auto cookie = req.Cookie(kRefreshCookie);
  if (!cookie || cookie->empty()) {
    writeError(res, 401, "no refresh token");
    return;
  }
  auto token = stores_.users.GetRefreshTokenByHash(req.ctx, auth::HashRefreshToken(*cookie));
  // A token that could not be looked up is not thereby invalid: the cookies stay, so
  // that the session goes on once the database answers again.
  if (!token && isOutageError(token.error()))
    return writeInternalError(res, token.error(), "get refresh token");
  if (!token) {
    clearAuthCookies(res);
    writeError(res, 401, "invalid refresh token");
    return;
  }
  // A token whose expiry equals the current time is already expired. This test comes before the
  // one for use, so an expired token that was also used is simply refused and does not set off the
  // replay handling.
  if (token->ExpiresAt <= opts_.clock()) {
    clearAuthCookies(res);
    writeError(res, 401, "refresh token expired");
    return;
  }
  if (token->Used) {
    handleRefreshTokenReplay(res, req, *token);
    return;
  }
  // The state first: a change after it moves the version on and the token is refused.
  auto state = authStateFor(req.ctx, token->UserID);
  if (!state) {
    // A missing or inactive user is a final answer and clears the cookies below. Any other error
    // says nothing about the account, so it answers 500 and leaves them in place.
    if (!store::IsNotFound(state.error()) && !state.error().Is(Code::kUnauthenticated))
      return writeInternalError(res, state.error(), "read authentication state on refresh");
    clearAuthCookies(res);
    writeError(res, 401, "user not found");
    return;
  }
  auto user = stores_.users.GetUser(req.ctx, token->UserID);
  if (!user) {
    if (!store::IsNotFound(user.error())) return writeInternalError(res, user.error(), "get user on refresh");
    clearAuthCookies(res);
    writeError(res, 401, "user not found");
    return;
  }
  std::vector<auth::ClaimsOption> opts;
  opts.push_back(auth::WithAuthVersion(state->AuthVersion));
  if (user->ForcePasswordChange) opts.push_back(auth::WithForcePasswordChange());
  auto access = auth::IssueAccessToken(cfg_, user->ID, user->Username, state->Role, opts);
  if (!access) {
    log_.Error("failed to issue access token on refresh", {logging::Err(access.error())});
    writeError(res, 500, "failed to issue token");
    return;
  }
  // Both new tokens are made before the transaction opens. If either fails, the old token is still
  // unused and the same cookie works on the next try.
  auto next = auth::GenerateRefreshToken();
  if (!next) {
    log_.Error("failed to generate refresh token on refresh", {logging::Err(next.error())});
    writeError(res, 500, "failed to generate token");
    return;
  }
  std::string session = req.Cookie(kSessionCookie).value_or("");
  // Marking the old token and storing its successor stand or fall together. Otherwise a failure
  // between the two could use up the client's token and leave it no new one.
  Status rotated = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    // Comes first, so that of two requests racing with the same token the later one stops here and
    // creates no successor.
    if (auto st = tx.MarkRefreshTokenUsed(req.ctx, token->ID); !st) return st;
    store::RefreshToken rt;
    rt.UserID = token->UserID;
    rt.TokenHash = next->Digest;
    rt.Family = token->Family;
    // The lifetime starts anew with each exchange: with 7 days, a refresh on day 6 carries the
    // sign-in on to day 13.
    rt.ExpiresAt = opts_.clock() + cfg_.RefreshTokenTTL;
    if (auto st = tx.CreateRefreshToken(req.ctx, rt); !st) return st;
    if (!session.empty()) {
      // A missing or revoked session is no reason to refuse the refresh; the savepoint
      // keeps its failure from spoiling the transaction.
      (void)tx.WithSavepoint(req.ctx, [&](store::Store& sp) { return sp.UpdateSessionLastSeen(req.ctx, session); });
    }
    return Ok();
  });
  // The Used flag read earlier may be out of date, so a race lost inside the transaction is
  // treated as a replay too. The handling runs after WithTx has returned, which keeps its
  // revocation out of the failed transaction.
  if (!rotated) {
    if (store::IsError(rotated.error(), store::ErrRefreshTokenUsed())) {
      handleRefreshTokenReplay(res, req, *token);
      return;
    }
    log_.Error("failed to rotate refresh token", {logging::Err(rotated.error())});
    writeError(res, 500, "session error");
    return;
  }
  // The cookies wait until the rotation has succeeded, so the browser never gets a refresh token
  // that has no row.
  noStore(res);
  setAccessCookie(res, *access);
  setRefreshCookie(res, next->Token);
  res.status = 200;
  // A session in use renews its network's place among the known ones.
  markSignedIn(req, res, user->Username, user->ID);
}

const Endpoint AuthHandler::kLogout = {
    .holds = {httpd::WorkKind::kLane, httpd::Deadline::kLane, httpd::Access::kWrites},
.summary = "Sign out: the session ends and its cookies are cleared",
    .answers = {{.status = 200, .description = "Signed out."}},
    .errors = {500},
};

// Ends three separate things: the refresh family, the session row and the access tokens already
// given out. Each hangs on its own cookie or claim, so a request that carries only one of them
// still ends that one.
void AuthHandler::Logout(Request& req, Response& res) {
  const Input in(req, kLogout);
  // Each step is best effort: one that gives up (a locked row, the lane's deadline) is
  // logged, and the cookies are cleared and the answer is 200 all the same.
  if (auto rt = req.Cookie(kRefreshCookie); rt && !rt->empty()) {
    auto token = stores_.users.GetRefreshTokenByHash(req.ctx, auth::HashRefreshToken(*rt));
    if (token) {
      // Revokes the family and not just this token, so that no other token of the same chain can
      // be exchanged.
      if (auto st = stores_.users.RevokeRefreshTokenFamily(req.ctx, token->Family); !st)
        log_.Error("failed to revoke the refresh tokens on logout", {logging::Err(st.error())});
    } else if (!store::IsNotFound(token.error())) {
      log_.Error("failed to look the refresh token up on logout", {logging::Err(token.error())});
    }
  }
  if (auto sid = req.Cookie(kSessionCookie); sid && !sid->empty()) {
    // A session that is already gone is what logout wants, so not-found is not logged.
    if (auto st = stores_.sessions.RevokeUserSession(req.ctx, *sid); !st && !store::IsNotFound(st.error()))
      log_.Error("failed to revoke the session on logout", {logging::Err(st.error())});
  }
  // Access tokens carry the account's version, and raising it outdates them. The version belongs
  // to the user and not to one session, so access tokens from the user's other sign-ins are
  // outdated as well.
  if (const auth::Claims* c = auth::GetClaims(req.ctx)) {
    // Whatever cookies came along, the access this token gave ends here.
    if (auto st = stores_.users.BumpUserAuthVersion(req.ctx, c->UserID); !st)
      log_.Error("failed to end the account's access on logout", {logging::Err(st.error())});
    userAuthChanged(c->UserID);
    auditAuth(req, "logout", c->UserID, c->Username);
  }
  clearAuthCookies(res);
  res.status = 200;
  // The answer is the cookies' clearing, whatever of the revocation got done: nothing
  // of it is cut short when the lane's deadline passed meanwhile (each failure is
  // logged above), so the request's values go on under a context that has not ended.
  req.ctx = Context::Rebase(req.ctx, Context::Background(), Context::Background());
}

// Each row ties a route name to its method and to the Endpoint describing it. The Endpoint should
// be the one the method builds its Input from, as Login, Refresh and Logout do, or the route and
// its handler would follow different descriptions.
void AuthHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<AuthHandler>(b, this, {
      {"Login", &AuthHandler::Login, &kLogin},
      {"Refresh", &AuthHandler::Refresh, &kRefresh},
      {"Logout", &AuthHandler::Logout, &kLogout},
      {"GetMe", &AuthHandler::GetMe, &kGetMe},
      {"ChangePassword", &AuthHandler::ChangePassword, &kChangePassword},
      {"LoginMFA", &AuthHandler::LoginMFA, &kLoginMFA},
      {"LoginMFAEnrollStart", &AuthHandler::LoginMFAEnrollStart, &kLoginMFAEnrollStart},
      {"LoginMFAEnrollConfirm", &AuthHandler::LoginMFAEnrollConfirm, &kLoginMFAEnrollConfirm},
      {"EnrollMFA", &AuthHandler::EnrollMFA, &kEnrollMFA},
      {"ConfirmMFA", &AuthHandler::ConfirmMFA, &kConfirmMFA},
      {"DisableMFA", &AuthHandler::DisableMFA, &kDisableMFA},
      {"ResetUserMFA", &AuthHandler::ResetUserMFA, &kResetUserMFA},
  });
}

}  // namespace lantix::api::handlers
