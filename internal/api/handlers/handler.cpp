/*
 * Turns the outcome of a request into an HTTP answer and ties endpoint names to member functions.
 * Error bodies, list envelopes and the audit listing go through writeJSON, so status, content type
 * and escaping are settled in one place. decodeBody and queryUUID write the refusal themselves; a
 * caller that gets false or nullopt must return without writing again. Audit entries are best
 * effort: when the store reports a failed insert, it is logged and the answer stays as it was.
 */
#include "internal/api/handlers/handler.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/api/httpd/json_body.h"
#include "internal/api/httpd/middleware.h"
#include "internal/auth/password.h"
#include "internal/store/errors.h"

namespace lantix::api::handlers {

namespace {
// A fixed 21-character text no one uses as a password: only its hash is kept, to make
// refusals that no stored hash can judge cost as much as a real check.
constexpr std::string_view kDummyPassword = "lantix-timing-dummy-1";
// bcrypt's cost is the base-2 logarithm of its rounds, so 12 means 4096. A dummy check takes as
// long as a real one only while the stored hashes use this same cost.
constexpr int kDummyCost = 12;

// Accepts a text only when the whole of it is a decimal number that fits 64 bits: "+5" gives 5,
// while "", "+", "5x" and an overflowing number give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  // std::from_chars takes a leading minus but not a plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

Handler::Handler(store::Store& st, auth::Config cfg, logging::Logger log, Options opts,
                 const std::vector<HandlerOpt>& with)
    : store_(st), cfg_(std::move(cfg)), log_(log.Component("handlers")), opts_(std::move(opts)) {
  // Options run after the members above are set, in vector order. An empty std::function is
  // skipped because calling it would throw.
  for (const auto& opt : with)
    if (opt) opt(*this);
  // Hashed once here because bcrypt is slow by design; dummyPasswordHash() then hands out the same
  // hash for the life of the object.
  auto h = auth::BcryptHash(kDummyPassword, kDummyCost);
  if (h) dummy_hash_ = *h;
}

std::string Handler::encodeJSON(const json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default, strict handler would throw
  // in the middle of an answer.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  // Each escape adds five characters, so 16 spare bytes hold three escapes and the final newline
  // before the string has to grow.
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

void Handler::writeJSON(Response& res, int status, const json& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  // A json that was never assigned is null, so a list nobody filled reaches the client as an empty
  // array. An empty object is not null and is written as {}.
  if (value.is_null()) {
    res.body = "[]\n";
    return;
  }
  res.body = encodeJSON(value);
}

void Handler::writeError(Response& res, int status, std::string_view message) {
  json j;
  j["error"]["code"] = httpd::ErrorCodeForStatus(status);
  j["error"]["message"] = message;
  writeJSON(res, status, j);
}

void Handler::writeErrorWithCode(Response& res, int status, std::string_view code, std::string_view message,
                                 std::string_view field) {
  json j;
  j["error"]["code"] = code;
  j["error"]["message"] = message;
  if (!field.empty()) j["error"]["field"] = field;
  writeJSON(res, status, j);
}

// Checks the typed code first, then the message text, which also catches a database error that
// arrives under another code. 23505 is PostgreSQL's SQLSTATE for a unique violation.
bool Handler::isDuplicateKeyError(const Error& err) {
  return err.code() == Code::kDuplicate || err.message().find("SQLSTATE 23505") != std::string::npos ||
         err.message().find("duplicate key") != std::string::npos;
}

void Handler::writeInternalError(Response& res, const Error& err, std::string_view log_message) const {
  // The error's detail goes to the log only; the client gets one of two fixed texts. Duplicates
  // are logged too.
  log_.Error(log_message, {logging::Err(err)});
  if (isDuplicateKeyError(err)) {
    writeError(res, 409, "already exists (duplicate name or key)");
  } else {
    writeError(res, 500, "internal server error");
  }
}

// Never refuses a request: a limit of 5000 becomes 1000, limits of 0 or "abc" leave 100, and an
// offset of -5 leaves 0.
Handler::Page Handler::parsePagination(const Request& req) {
  Page p{100, 0};
  if (auto l = req.Query("limit")) {
    if (auto v = ParseInt(*l); v && *v >= 1) p.limit = std::min<int64_t>(*v, 1000);
  }
  if (auto o = req.Query("offset")) {
    if (auto v = ParseInt(*o); v && *v > 0) p.offset = *v;
  }
  return p;
}

void Handler::writePaginated(Response& res, int status, json data, int64_t total, int64_t limit, int64_t offset) {
  json j;
  // The null rule in writeJSON covers only the outermost value, so a null list inside the envelope
  // has to be made an array here.
  j["data"] = data.is_null() ? json::array() : std::move(data);
  j["total"] = total;
  j["limit"] = limit;
  j["offset"] = offset;
  writeJSON(res, status, j);
}

void Handler::audit(const Request& req, std::string_view action, std::string_view entity_type,
                    std::string_view entity_id, json detail) const {
  const auth::Claims* c = auth::GetClaims(req.ctx);
  // Without claims in the context there is no one to name, so nothing is recorded; auditAuth
  // serves requests that carry no claims yet.
  if (!c) return;
  store::AuditLog e;
  e.UserID = c->UserID;
  e.Username = c->Username;
  e.Action = std::string(action);
  e.EntityType = std::string(entity_type);
  e.EntityID = std::string(entity_id);
  // `detail` keeps its keys in insertion order and is a different type from nlohmann::json, so it
  // crosses over as text; the parsed copy has its keys sorted.
  if (!detail.is_null()) e.Detail = nlohmann::json::parse(detail.dump());
  e.IPAddress = req.ClientIP();
  if (auto st = store_.InsertAuditLog(req.ctx, e); !st) {
    log_.Warn("audit log insert failed", {logging::Err(st.error()), logging::String("action", action),
                                          logging::String("entity_type", entity_type)});
  }
}

// Takes the account from the caller instead of the claims, so login attempts can be recorded
// before anyone is signed in. `user_id` may be nullopt when only a name is known.
void Handler::auditAuth(const Request& req, std::string_view action, std::optional<std::string> user_id,
                        std::string_view username, json detail) const {
  store::AuditLog e;
  e.UserID = std::move(user_id);
  e.Username = std::string(username);
  e.Action = std::string(action);
  e.EntityType = "auth";
  if (!detail.is_null()) e.Detail = nlohmann::json::parse(detail.dump());
  e.IPAddress = req.ClientIP();
  if (auto st = store_.InsertAuditLog(req.ctx, e); !st) {
    log_.Warn("auth audit log insert failed", {logging::Err(st.error()), logging::String("action", action)});
  }
}

bool Handler::decodeBody(const Request& req, Response& res, json* out, bool allow_empty) {
  // `out` is dereferenced unchecked and must not be null.
  const httpd::BodyFault fault = httpd::ReadJSONBody(req, *out, allow_empty);
  if (fault == httpd::BodyFault::kNone) return true;
  writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, "invalid JSON body"));
  return false;
}

std::optional<std::string> Handler::queryUUID(const Request& req, Response& res, std::string_view name) {
  std::string v = req.Query(name).value_or("");
  if (!v.empty() && !httpd::IsUUID(v)) {
    writeError(res, 400, fmt::format("invalid {}: must be a valid UUID", name));
    return std::nullopt;
  }
  return v;
}

void Handler::NotFound(Request&, Response& res) { writeError(res, 404, "endpoint not found"); }

void Handler::ListAuditLog(Request& req, Response& res) {
  store::AuditLogFilter f;
  auto user = queryUUID(req, res, "user_id");
  if (!user) return;
  // An empty string means the parameter was absent or blank, so the filter stays open to every
  // user.
  if (!user->empty()) f.UserID = *user;
  if (auto v = req.Query("entity_type")) f.EntityType = *v;
  if (auto v = req.Query("action")) f.Action = *v;
  // Unlike user_id, a time that does not parse is not refused: that bound is left unset and the
  // listing runs without it.
  if (auto v = req.Query("from")) {
    if (auto t = ParseRFC3339(*v)) f.From = *t;
  }
  if (auto v = req.Query("to")) {
    if (auto t = ParseRFC3339(*v)) f.To = *t;
  }
  if (auto v = req.Query("limit")) {
    if (auto n = ParseInt(*v)) f.Limit = static_cast<int>(*n);
  }
  if (auto v = req.Query("offset")) {
    if (auto n = ParseInt(*v)) f.Offset = static_cast<int>(*n);
  }
  auto page = store_.ListAuditLogs(req.ctx, f);
  if (!page) {
    writeInternalError(res, page.error(), "list audit logs");
    return;
  }
  json j;
  // Set before the loop so that a page without records gives [] and not null.
  j["entries"] = json::array();
  for (const auto& e : page->Records) {
    json one;
    to_json(one, e);
    j["entries"].push_back(std::move(one));
  }
  j["total"] = page->Total;
  j["limit"] = f.Limit;
  j["offset"] = f.Offset;
  writeJSON(res, 200, j);
}

void Handler::Bind(httpd::Bindings& b) {
  auto bind = [&](const char* name, void (Handler::*fn)(Request&, Response&)) {
    // The closure copies `this` and the member pointer, not the Handler, so the Handler must
    // outlive the bindings and must not be moved to another address.
    b[name] = [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  BindTopology(b);
  BindPaths(b);
  bind("Login", &Handler::Login);
  bind("Refresh", &Handler::Refresh);
  bind("Logout", &Handler::Logout);
  bind("GetMe", &Handler::GetMe);
  bind("ChangePassword", &Handler::ChangePassword);
  bind("LoginMFA", &Handler::LoginMFA);
  bind("LoginMFAEnrollStart", &Handler::LoginMFAEnrollStart);
  bind("LoginMFAEnrollConfirm", &Handler::LoginMFAEnrollConfirm);
  bind("EnrollMFA", &Handler::EnrollMFA);
  bind("ConfirmMFA", &Handler::ConfirmMFA);
  bind("DisableMFA", &Handler::DisableMFA);
  bind("ResetUserMFA", &Handler::ResetUserMFA);
  bind("ListUsers", &Handler::ListUsers);
  bind("CreateUser", &Handler::CreateUser);
  bind("GetUser", &Handler::GetUser);
  bind("UpdateUser", &Handler::UpdateUser);
  bind("ResetUserPassword", &Handler::ResetUserPassword);
  bind("DeleteUser", &Handler::DeleteUser);
  bind("ListSessions", &Handler::ListSessions);
  bind("RevokeSession", &Handler::RevokeSession);
  bind("RevokeUserSessions", &Handler::RevokeUserSessions);
  bind("CreateAPIKey", &Handler::CreateAPIKey);
  bind("ListAPIKeys", &Handler::ListAPIKeys);
  bind("DeleteAPIKey", &Handler::DeleteAPIKey);
  bind("ListAuditLog", &Handler::ListAuditLog);
  // Declaring an endpoint does not make it reachable by name: it has to be bound in the list above
  // or in one of the group binders.
  BindAdministration(b);
  BindLayouts(b);
  BindL2(b);
  BindExternalIdentity(b);
  BindTopologyViews(b);
}

}  // namespace lantix::api::handlers
