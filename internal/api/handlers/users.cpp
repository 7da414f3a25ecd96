// User administration, sessions, and the password policy.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <locale>

#include "internal/api/handlers/password_policy.h"
#include "internal/api/handlers/users_handler.h"
#include "internal/store/store.h"
#include "internal/auth/password.h"
#include "internal/store/errors.h"

namespace lantix::api::handlers {

namespace {

// The stored user-name column holds at most this many characters.
constexpr size_t kMaxUsernameChars = 100;
// Compared with std::string::size(), so this limit is in bytes while the user name's is in code
// points: 200 two-byte letters make 400 bytes and are refused as a display name.
constexpr size_t kMaxDisplayNameBytes = 255;

// Yields an empty string for an absent member, a null and a value of another type alike, so
// callers read empty as "not given". Where that difference matters, TextMembersAreText has to run
// first.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The match is exact and case-sensitive: "Admin" is refused, and so is an empty role. Callers
// therefore settle the absent case before asking.
bool ValidRole(std::string_view r) { return r == "admin" || r == "engineer" || r == "operator"; }

// The text members of an account's body: one of another JSON type is refused (a role
// as no valid role), never read as absent and so dropped or defaulted in silence.
bool TextMembersAreText(const json& body, Response& res) {
  // Stops at the first offending member, so the caller gets one refusal. On false the answer is
  // already written and the handler must simply return.
  for (const char* name : {"username", "password", "display_name", "role"}) {
    auto it = body.find(name);
    // An explicit null passes like an absent member; Text later turns both into an empty string.
    if (it == body.end() || it->is_null() || it->is_string()) continue;
    if (std::string_view(name) == "role")
      writeErrorWithCode(res, 400, "VALIDATION_ERROR", "role must be 'admin', 'engineer', or 'operator'", "role");
    else
      writeErrorWithCode(res, 400, "VALIDATION_ERROR", fmt::format("{} must be a string", name), name);
    return false;
  }
  return true;
}

// Code points of UTF-8 text; a byte that starts no sequence counts as one.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // A sequence cut off by the end of the text would read past the view, so its lead byte is
    // taken alone as one code point. The loop still advances by one and ends.
    if (i + len > s.size()) len = 1, cp = c;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The wide-character classification table of the C.UTF-8 locale, or null where the system lacks
// that locale. The lookup runs once, on first use, and its result is kept for the life of the
// process.
const std::ctype<wchar_t>* UnicodeClasses() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static because the returned facet belongs to the locale: the pointer stays valid only
      // while some locale object holds the facet.
      static std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      // The std::locale constructor throws for an unknown name. Returning null instead lets
      // IsClass go on with its own fallback rather than fail the request.
      return nullptr;
    }
  }();
  return facet;
}

// Tells whether a code point belongs to a character class, by the Unicode table when there is one
// and by the classic C locale for ASCII otherwise.
bool IsClass(char32_t cp, std::ctype_base::mask m) {
  if (const auto* f = UnicodeClasses()) return f->is(m, static_cast<wchar_t>(cp));
  // In this fallback a non-ASCII character is neither upper case nor a digit, and as a letter it
  // is not special either: "É" then meets none of the three character rules.
  if (cp >= 0x80) return m == std::ctype_base::alpha;  // without tables, treat non-ASCII as letters
  // Only values below 0x80 get here, so the narrowing to char loses nothing.
  return std::use_facet<std::ctype<char>>(std::locale::classic()).is(m, static_cast<char>(cp));
}

// Reads a whole decimal integer or nothing: "12" and "+12" give 12, while an absent key, an empty
// value, "12a", " 12" and a number too large for int give nullopt, which leaves the default to the
// caller.
std::optional<int> SettingInt(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  std::string_view s = it->second;
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it cannot use; comparing end with the end of
  // the text is what refuses "12a".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only the exact text "true" switches a rule on; "TRUE", "1" and an absent key leave it off.
bool SettingTrue(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second == "true";
}

json UserJSON(const store::AppUser& u) {
  json j;
  to_json(j, u);
  return j;
}

}  // namespace

// Checks a password against the stored security settings, read afresh on each call, so a changed
// setting applies to the next password set. CreateUser and ResetUserPassword both call it before
// hashing and pass its message on as a 400.
Status validatePasswordPolicy(store::SettingsStore& st, const Context& ctx, std::string_view password) {
  auto settings = st.ListSystemSettings(ctx);
  // When the settings cannot be read, a fixed minimum of 8 bytes stands in for them and the
  // request goes on, rather than failing with a server error.
  if (!settings) {
    if (password.size() < 8) return Fail(Code::kInvalid, "password must be at least 8 characters");
    return Ok();
  }
  // Every rule the password breaks, in one answer: a user should not find them one
  // refusal at a time.
  std::vector<std::string> broken;
  // A missing or unreadable number counts as 8. A readable one is used as it is, even when it is
  // lower than 8.
  int min = SettingInt(*settings, "security.min_password_length").value_or(8);
  // The clamp comes before the cast because a negative int turned into size_t would be huge and
  // refuse every password. With a setting of -1 the limit becomes 0. The length is in bytes, so
  // "é" counts as two.
  if (password.size() < static_cast<size_t>(std::max(min, 0)))
    broken.push_back(fmt::format("password must be at least {} characters", min));
  // Also in bytes, and independent of the settings: bcrypt takes no more than 72 bytes of input.
  if (password.size() > 72) broken.push_back("password must not exceed 72 characters");
  // The character rules need whole code points; judged byte by byte, a multi-byte letter would not
  // be recognised as a letter.
  auto cps = CodePoints(password);
  auto any = [&](auto pred) { return std::any_of(cps.begin(), cps.end(), pred); };
  if (SettingTrue(*settings, "security.require_uppercase") &&
      !any([](char32_t c) { return IsClass(c, std::ctype_base::upper); }))
    broken.push_back("password must contain at least one uppercase letter");
  if (SettingTrue(*settings, "security.require_number") &&
      !any([](char32_t c) { return IsClass(c, std::ctype_base::digit); }))
    broken.push_back("password must contain at least one number");
  // Special means neither letter nor digit, so a space or a hyphen will do.
  // "Harbour-Lantern-42-Quay" passes all three character rules: H is upper case, 4 is a digit and
  // the hyphen is special.
  if (SettingTrue(*settings, "security.require_special_char") &&
      !any([](char32_t c) { return !IsClass(c, std::ctype_base::alpha) && !IsClass(c, std::ctype_base::digit); }))
    broken.push_back("password must contain at least one special character");
  if (broken.empty()) return Ok();
  // The broken rules are joined in the order they were checked. With a minimum of 8 and numbers
  // required, "abc" gives "password must be at least 8 characters; password must contain at least
  // one number".
  return Fail(Code::kInvalid, fmt::format("{}", fmt::join(broken, "; ")));
}

const Endpoint UsersHandler::kListUsers = {
    .holds = httpd::kStoreRead,
.summary = "The accounts",
    .params = kPageParams(),
    .answers = {{.status = 200, .description = "One page of accounts.", .schema = httpd::PageOf("UserPage", httpd::Ref("User"))}},
    .errors = {400, 500},
};

// Answers one page of accounts; the limit and offset sent back are the ones used for the query,
// next to the store's total.
void UsersHandler::ListUsers(Request& req, Response& res) {
  const Input in(req, kListUsers);
  Page p = parsePagination(in);
  store::PaginationParams pp;
  pp.Limit = p.limit;
  pp.Offset = p.offset;
  auto page = stores_.users.ListUsersPaginated(req.ctx, pp);
  if (!page) {
    writeInternalError(res, page.error(), "list users");
    return;
  }
  // Starts as an array so that a page without accounts is written as [] and not as null.
  json data = json::array();
  for (const auto& u : page->Records) data.push_back(UserJSON(u));
  writePaginated(res, 200, std::move(data), page->Total, p.limit, p.offset);
}

// The members marked x-lantix-checked-by-handler have their limits enforced in CreateUser, with
// its own error codes and field names. A limit changed here must be changed there too.
const Endpoint UsersHandler::kCreateUser = {
    .holds = httpd::kStoreWrite,
.summary = "Create an account",
    .description = "The password must pass the password policy; the role defaults to operator.",
    .body = R"({"type":"object","required":["username","password"],"properties":{"username":{"type":"string","maxLength":100,"x-lantix-checked-by-handler":true},"password":{"type":"string","maxLength":72,"description":"8 to 72 bytes.","x-lantix-checked-by-handler":true},"display_name":{"type":"string","maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true},"role":{"type":"string","enum":["admin","engineer","operator"]}}})",
    .body_example = R"({"username":"alice","password":"Harbour-Lantern-42-Quay","role":"engineer"})",
    .answers = {{.status = 201, .description = "The account.", .schema = httpd::Ref("User")}},
    .errors = {400, 409, 500},
};

// Checks the body from cheap to costly: types, required members and lengths first, then the
// policy, which reads the settings, and last the deliberately slow password hash. Nothing is
// stored until all of them pass.
void UsersHandler::CreateUser(Request& req, Response& res) {
  const Input in(req, kCreateUser);
  json body;
  if (!decodeBody(in, res, &body) || !TextMembersAreText(body, res)) return;
  std::string username = Text(body, "username"), password = Text(body, "password"), role = Text(body, "role"),
              display = Text(body, "display_name");
  if (username.empty()) return writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "username is required", "username");
  // Counted in code points to match the column's limit in characters: 100 two-byte letters pass
  // although they take 200 bytes.
  if (CodePoints(username).size() > kMaxUsernameChars)
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "username exceeds maximum length", "username");
  if (display.size() > kMaxDisplayNameBytes)
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "display_name exceeds maximum length", "display_name");
  if (password.empty()) return writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "password is required", "password");
  // The default goes in before ValidRole, which would refuse an empty role.
  if (role.empty()) role = "operator";
  if (!ValidRole(role))
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "role must be 'admin', 'engineer', or 'operator'", "role");
  if (auto st = validatePasswordPolicy(stores_.settings, req.ctx, password); !st) return writeError(res, 400, st.error().message());
  auto hash = auth::HashPassword(password, cfg_.BcryptCost);
  if (!hash) return writeError(res, 400, hash.error().message());
  store::AppUser u;
  u.Username = username;
  u.PasswordHash = *hash;
  u.DisplayName = display;
  u.Role = role;
  u.IsActive = true;
  u.AuthSource = "local";
  // Nothing in this handler sets u.ID, yet the audit entry and the read below use it: the store's
  // CreateUser has to fill it in.
  if (auto st = stores_.users.CreateUser(req.ctx, u); !st) return writeInternalError(res, callerInput(st.error()), "create user");
  audit(req, "create", "user", u.ID, json{{"username", u.Username}});
  // Read back so that the answer shows the row as stored. The account exists by now, so a failed
  // read falls back to the local copy instead of reporting a failure that would invite a second
  // attempt.
  auto fresh = stores_.users.GetUser(req.ctx, u.ID);
  writeJSON(res, 201, UserJSON(fresh ? *fresh : u));
}

const Endpoint UsersHandler::kGetUser = {
    .holds = httpd::kStoreRead,
.summary = "One account",
    .params = {PathParam("userID", "The account's ID.")},
    .answers = {{.status = 200, .description = "The account.", .schema = httpd::Ref("User")}},
    .errors = {400, 404, 500},
};

void UsersHandler::GetUser(Request& req, Response& res) {
  const Input in(req, kGetUser);
  auto u = stores_.users.GetUser(req.ctx, in.Path("userID"));
  if (!u) return writeLookupErrorAs404(res, u.error(), "user not found", "get user");
  writeJSON(res, 200, UserJSON(*u));
}

const Endpoint UsersHandler::kUpdateUser = {
    .holds = httpd::kStoreWrite,
.summary = "Change an account (name, display name, role, active flag)",
    .params = {PathParam("userID", "The account's ID.")},
    .body = R"({"type":"object","properties":{"username":{"type":"string","maxLength":100,"x-lantix-checked-by-handler":true},"display_name":{"type":"string","maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true},"role":{"type":"string","enum":["admin","engineer","operator"]},"is_active":{"type":"boolean"}}})",
    .body_example = R"({"role":"operator"})",
    .answers = {{.status = 200, .description = "The account.", .schema = httpd::Ref("User")}},
    .errors = {400, 404, 409, 500},
};

// A partial update: the stored account is copied, the members given are laid over the copy, and
// the copy is written whole. The stored row stays untouched in `stored` for the comparisons that
// decide about sessions and tokens.
void UsersHandler::UpdateUser(Request& req, Response& res) {
  const Input in(req, kUpdateUser);
  json body;
  if (!decodeBody(in, res, &body) || !TextMembersAreText(body, res)) return;
  std::string id = in.Path("userID");
  auto stored = stores_.users.GetUser(req.ctx, id);
  if (!stored) return writeLookupError(res, stored.error(), "user not found", "get user");
  std::string username = Text(body, "username"), display = Text(body, "display_name"), role = Text(body, "role");
  // A role of another JSON type is no role, not an absent one.
  if (auto it = body.find("role"); it != body.end() && !it->is_null() && !it->is_string())
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "role must be 'admin', 'engineer', or 'operator'", "role");
  if (CodePoints(username).size() > kMaxUsernameChars) return writeError(res, 400, "username exceeds maximum length");
  if (display.size() > kMaxDisplayNameBytes) return writeError(res, 400, "display_name exceeds maximum length");
  bool was_admin = stored->Role == "admin", was_active = stored->IsActive;
  store::AppUser u = *stored;
  // An empty string is treated like an absent member, here and for the display name and role, so
  // it leaves the stored value as it is.
  if (!username.empty()) u.Username = username;
  if (!display.empty()) u.DisplayName = display;
  if (!role.empty()) {
    if (!ValidRole(role))
      return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "role must be 'admin', 'engineer', or 'operator'",
                                "role");
    u.Role = role;
  }
  // Tested by presence and not by value, because false is a real request here: it deactivates the
  // account.
  if (auto it = body.find("is_active"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return writeError(res, 400, "invalid JSON body");
    u.IsActive = it->get<bool>();
  }
  const auth::Claims* c = auth::GetClaims(req.ctx);
  // Stops active admins from demoting or deactivating themselves. It looks at the outcome in `u`,
  // not at the body, so sending one's own unchanged role passes. Without claims in the context the
  // check does not apply.
  if (was_admin && was_active && (u.Role != "admin" || !u.IsActive) && c && c->UserID == id)
    return writeError(res, 400, "cannot remove your own admin role or deactivate your own account");
  Status st = Ok();
  // Only the step from active to inactive takes the other branch. An account that stays active, is
  // activated or was already inactive needs just the single update.
  if (!was_active || u.IsActive) {
    st = stores_.users.UpdateUser(req.ctx, u);
  } else {
    // Deactivation and the end of the account's refresh tokens and sessions succeed or fail
    // together; otherwise a failure halfway could leave an inactive account with live sessions.
    // The first error ends the lambda and is what WithTx is given.
    st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
      if (auto s = tx.UpdateUser(req.ctx, u); !s) return s;
      if (auto s = tx.RevokeRefreshTokensByUser(req.ctx, id); !s) return s;
      return tx.RevokeUserSessions(req.ctx, id);
    });
  }
  if (!st) {
    // Told apart from other failures because the caller can act on it: the request conflicts with
    // the rule that an active admin must remain, hence 409.
    if (store::IsError(st.error(), store::ErrLastActiveAdmin()))
      return writeError(res, 409, std::string(store::ErrLastActiveAdmin().message()));
    return writeInternalError(res, callerInput(st.error()), "update user");
  }
  // What the account's tokens were issued under changed (its names are not part of
  // it): they end, and so do its websockets.
  if (u.Role != stored->Role || u.IsActive != stored->IsActive)
    userAuthChanged(id);
  audit(req, "update", "user", id);
  auto fresh = stores_.users.GetUser(req.ctx, id);
  writeJSON(res, 200, UserJSON(fresh ? *fresh : u));
}

const Endpoint UsersHandler::kResetUserPassword = {
    .holds = httpd::kStoreWrite,
.summary = "Set an account's password (the account must change it at its next sign-in)",
    .params = {PathParam("userID", "The account's ID.")},
    .body = R"({"type":"object","required":["password"],"properties":{"password":{"type":"string","maxLength":72,"description":"8 to 72 bytes.","x-lantix-checked-by-handler":true}}})",
    .body_example = R"({"password":"Temporary-Lantern-42"})",
    .answers = {{.status = 200, .description = "Set.", .schema = httpd::Object(R"("status":{"type":"string"})", {"status"})}},
    .errors = {400, 404, 500},
};

// Sets a new password for an account and ends its sign-ins. The policy is checked before the
// account is looked up, so a weak password for an unknown ID is answered with 400, not 404.
void UsersHandler::ResetUserPassword(Request& req, Response& res) {
  const Input in(req, kResetUserPassword);
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string password = Text(body, "password");
  if (auto st = validatePasswordPolicy(stores_.settings, req.ctx, password); !st) return writeError(res, 400, st.error().message());
  std::string id = in.Path("userID");
  auto u = stores_.users.GetUser(req.ctx, id);
  if (!u) return writeLookupError(res, u.error(), "user not found", "get user");
  // Hashed before the transaction opens, so that the slow bcrypt work does not hold it open.
  auto hash = auth::HashPassword(password, cfg_.BcryptCost);
  if (!hash) return writeError(res, 400, hash.error().message());
  // The new hash, the forced change at next sign-in and both revocations are one unit: the
  // password must not change while sessions opened under the old one stay valid.
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    if (auto s = tx.UpdateUserPassword(req.ctx, id, *hash); !s) return s;
    if (auto s = tx.SetForcePasswordChange(req.ctx, id); !s) return s;
    if (auto s = tx.RevokeRefreshTokensByUser(req.ctx, id); !s) return s;
    return tx.RevokeUserSessions(req.ctx, id);
  });
  if (!st) return writeInternalError(res, callerInput(st.error()), "reset user password");
  // Comes after the transaction has succeeded, so a failed reset neither disturbs the account's
  // connections nor leaves an audit entry.
  userAuthChanged(id);
  audit(req, "password_reset", "user", id);
  writeJSON(res, 200, json{{"status", "password updated"}});
}

const Endpoint UsersHandler::kDeleteUser = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an account",
    .params = {PathParam("userID", "The account's ID.")},
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// Deletes an account other than the caller's own. There is no lookup beforehand: the store's error
// tells an unknown ID (404) from the last active admin (409) and from a real failure.
void UsersHandler::DeleteUser(Request& req, Response& res) {
  const Input in(req, kDeleteUser);
  std::string id = in.Path("userID");
  const auth::Claims* c = auth::GetClaims(req.ctx);
  // Compared before the store is touched, so the refusal does not depend on the caller's role or
  // on how many admins there are.
  if (c && c->UserID == id) return writeError(res, 400, "cannot delete your own account");
  if (auto st = stores_.users.DeleteUser(req.ctx, id); !st) {
    if (store::IsNotFound(st.error())) return writeError(res, 404, "user not found");
    if (store::IsError(st.error(), store::ErrLastActiveAdmin()))
      return writeError(res, 409, std::string(store::ErrLastActiveAdmin().message()));
    return writeInternalError(res, callerInput(st.error()), "delete user");
  }
  userAuthChanged(id);
  audit(req, "delete", "user", id);
  res.status = 204;
}

const Endpoint UsersHandler::kListSessions = {
    .holds = httpd::kStoreRead,
.summary = "The sign-in sessions",
    .params = {{.name = "user_id", .type = ParamType::kUUID, .description = "Only this account's sessions.", .checked_by_handler = true},
               {.name = "active_only", .type = ParamType::kBoolean, .description = "Only the sessions still open.",
                .default_value = "false"}},
    .answers = {{.status = 200, .description = "The sessions.",
                 .schema = httpd::Object(R"("sessions":{"type":"array","items":{"type":"object","required":["id","user_id","created_at","last_seen","revoked"],"properties":{"id":{"type":"string"},"user_id":{"type":"string"},"username":{"type":"string"},"ip_address":{"type":"string"},"user_agent":{"type":"string"},"auth_provider":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},"revoked":{"type":"boolean"},"revoked_at":{"type":"string","format":"date-time"}},"additionalProperties":false}})", {"sessions"})}},
    .errors = {400, 500},
};

// Lists sessions, narrowed by account and by whether they are still open; both filters go to the
// store and none is applied here.
void UsersHandler::ListSessions(Request& req, Response& res) {
  const Input in(req, kListSessions);
  store::UserSessionFilter f;
  auto user = queryUUID(in, res, "user_id");
  // queryUUID is handed the response, so a malformed user_id has been answered by the time it
  // returns nothing.
  if (!user) return;
  f.UserID = *user;
  // An absent parameter becomes an empty string and so means false, which agrees with the default
  // in the descriptor.
  f.ActiveOnly = in.Query("active_only").value_or("") == "true";
  auto list = stores_.sessions.ListUserSessions(req.ctx, f);
  if (!list) return writeInternalError(res, list.error(), "list sessions");
  json arr = json::array();
  for (const auto& s : *list) {
    json one;
    to_json(one, s);
    arr.push_back(std::move(one));
  }
  writeJSON(res, 200, json{{"sessions", arr}});
}

const Endpoint UsersHandler::kRevokeSession = {
    .holds = httpd::kStoreWrite,
.summary = "End one session",
    .params = {PathParam("sessionID", "The session's ID.")},
    .answers = {{.status = 204, .description = "Ended."}},
    .errors = {400, 404, 500},
};

// Ends one session and the refresh tokens of its account. Tokens are revoked by account and not by
// session, so the account's other sessions lose theirs too.
void UsersHandler::RevokeSession(Request& req, Response& res) {
  const Input in(req, kRevokeSession);
  std::string sid = in.Path("sessionID");
  // The path names only the session, while the token revocation, userAuthChanged and the
  // transaction below need the account behind it.
  auto owner = stores_.sessions.GetUserSessionOwner(req.ctx, sid);
  if (!owner) return writeLookupError(res, owner.error(), "session not found or already revoked", "revoke session");
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    // The session goes first: if it was revoked since the owner was read and the store reports
    // that, the lambda ends before any token is touched and the answer is a 404.
    if (auto s = tx.RevokeUserSession(req.ctx, sid); !s) return s;
    return tx.RevokeRefreshTokensByUser(req.ctx, *owner);
  });
  if (!st) return writeLookupErrorAs404(res, st.error(), "session not found or already revoked", "revoke session");
  userAuthChanged(*owner);
  audit(req, "revoke", "session", sid);
  res.status = 204;
}

const Endpoint UsersHandler::kRevokeUserSessions = {
    .holds = httpd::kStoreWrite,
.summary = "End every session of an account",
    .params = {PathParam("userID", "The account's ID.")},
    .answers = {{.status = 204, .description = "Ended."}},
    .errors = {400, 500},
};

// Ends all sessions and refresh tokens of an account in one transaction. The account itself is not
// looked up, which is why the descriptor lists no 404.
void UsersHandler::RevokeUserSessions(Request& req, Response& res) {
  const Input in(req, kRevokeUserSessions);
  std::string id = in.Path("userID");
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    if (auto s = tx.RevokeUserSessions(req.ctx, id); !s) return s;
    return tx.RevokeRefreshTokensByUser(req.ctx, id);
  });
  if (!st) return writeInternalError(res, callerInput(st.error()), "revoke user sessions");
  userAuthChanged(id);
  audit(req, "revoke_all", "session", id, json{{"target_user_id", id}});
  res.status = 204;
}

// Ties each route name to its handler and descriptor. A handler builds its Input from the same
// descriptor, so the two in a row must belong together, and a new endpoint needs a row here to be
// reachable through this group.
void UsersHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<UsersHandler>(b, this, {
      {"ListUsers", &UsersHandler::ListUsers, &kListUsers},
      {"CreateUser", &UsersHandler::CreateUser, &kCreateUser},
      {"GetUser", &UsersHandler::GetUser, &kGetUser},
      {"UpdateUser", &UsersHandler::UpdateUser, &kUpdateUser},
      {"ResetUserPassword", &UsersHandler::ResetUserPassword, &kResetUserPassword},
      {"DeleteUser", &UsersHandler::DeleteUser, &kDeleteUser},
      {"ListSessions", &UsersHandler::ListSessions, &kListSessions},
      {"RevokeSession", &UsersHandler::RevokeSession, &kRevokeSession},
      {"RevokeUserSessions", &UsersHandler::RevokeUserSessions, &kRevokeUserSessions},
      {"CreateAPIKey", &UsersHandler::CreateAPIKey, &kCreateAPIKey},
      {"ListAPIKeys", &UsersHandler::ListAPIKeys, &kListAPIKeys},
      {"DeleteAPIKey", &UsersHandler::DeleteAPIKey, &kDeleteAPIKey},
      {"ListAuditLog", &UsersHandler::ListAuditLog, &kListAuditLog},
  });
}

}  // namespace lantix::api::handlers
