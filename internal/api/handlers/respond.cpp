#include "internal/api/handlers/respond.h"

#include "internal/api/handlers/side_writes.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/api/httpd/json_body.h"
#include "internal/api/httpd/middleware.h"
#include "internal/auth/tokens.h"
#include "internal/base/answer_list.h"
#include "internal/store/audit.h"
#include "internal/store/errors.h"
#include "internal/store/session_limits.h"

namespace lantix::api::handlers {

namespace {
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::string encodeJSON(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  AppendEscapedJSON(out, text);
  out.push_back('\n');
  return out;
}

void writeJSON(Response& res, int status, const json& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  if (value.is_null()) {
    res.body = "[]\n";
    return;
  }
  res.body = encodeJSON(value);
}

void writeError(Response& res, int status, std::string_view message) {
  json j;
  j["error"]["code"] = httpd::ErrorCodeForStatus(status);
  j["error"]["message"] = message;
  writeJSON(res, status, j);
}

void writeErrorWithCode(Response& res, int status, std::string_view code, std::string_view message,
                                 std::string_view field) {
  json j;
  j["error"]["code"] = code;
  j["error"]["message"] = message;
  if (!field.empty()) j["error"]["field"] = field;
  writeJSON(res, status, j);
}

bool isDuplicateKeyError(const Error& err) {
  return err.code() == Code::kDuplicate || err.message().find("SQLSTATE 23505") != std::string::npos ||
         err.message().find("duplicate key") != std::string::npos;
}

namespace {
// SQL states of a value the database could not take: what a caller's value causes
// where a handler hands it on unchecked. The screen holds each declared member to its
// column first; these catch what a declaration missed (text too long, a number out of
// its column's range, a required value absent, a check refused).
bool RefusedValueState(std::string_view state) {
  return state == "22P02" || state == "22007" || state == "22008" || state == "23503" || state == "22001" ||
         state == "22003" || state == "23502" || state == "23514";
}

// The caller's share of a store failure, without the database's own words (which name
// tables and columns).
std::string_view InvalidInputMessage(const Error& err) {
  const std::string state = store::SQLState(err);
  if (state == "23503") return "a referenced record does not exist";
  if (state == "22P02") return "a value is not of the form its field takes";
  if (state == "22007" || state == "22008") return "a date or time is not valid";
  if (state == "22001") return "a text is longer than its field takes";
  if (state == "22003") return "a number is outside the range its field takes";
  if (state == "23502") return "a required value is missing";
  if (state == "23514") return "a value breaks a rule its field holds";
  return "invalid request";
}

// A secret reached a store that has no key to encipher it: the deployment's setting is
// missing, which the caller cannot mend.
constexpr std::string_view kNoEncryptionKeyMessage =
    "secrets cannot be stored: the server has no encryption_key configured";
}  // namespace

Error callerInput(const Error& err) {
  if (!err.Is(Code::kInvalid) && RefusedValueState(store::SQLState(err))) return Error(Code::kInvalid, err.message());
  return err;
}

bool isTimeoutError(const Error& err) {
  return err.Is(Code::kDeadlineExceeded) || err.Is(Code::kCanceled) || store::SQLState(err) == "55P03" ||
         store::SQLState(err) == "57014";
}

void writeTimedOut(Response& res) { writeError(res, 503, kTimedOutMessage); }

void failCutShort(const Request& req, Response& res) {
  if (res.stream || res.upgrade || res.Status() >= 300) return;
  // An answer that gives or takes a session stands: its cookies are the state it left
  // (a sign-out clears them whatever its best-effort steps did).
  if (res.headers.Has("Set-Cookie")) return;
  // A write that reported success has committed: its answer stands, or the client
  // would do again what was done. Only a read can have answered with less than it read.
  const bool reads = req.endpoint ? req.endpoint->holds.reads_only() : (req.method == "GET" || req.method == "HEAD");
  if (!reads) return;
  if (!req.ctx.Done() && !store::RanOutOfTime(req.ctx)) return;
  res = Response();
  if (req.endpoint && req.endpoint->refuse) return req.endpoint->refuse(res, 503, kTimedOutMessage);
  if (req.path.starts_with("/api/v1/scim/")) return httpd::SCIMError(res, 503, kTimedOutMessage);
  writeTimedOut(res);
}

bool isOutageError(const Error& err) { return isTimeoutError(err) || store::IsOutage(err); }

void writeInternalError(const logging::Logger& log, Response& res, const Error& err, std::string_view log_message) {
  if (isTimeoutError(err)) {
    log.Error(log_message, {logging::Err(err)});
    writeTimedOut(res);
  } else if (isDuplicateKeyError(err)) {
    log.Error(log_message, {logging::Err(err)});
    writeError(res, 409, "already exists (duplicate name or key)");
  } else if (store::IsError(err, store::ErrNoEncryptionKey())) {
    log.Error(log_message, {logging::Err(err)});
    writeError(res, 500, kNoEncryptionKeyMessage);
  } else if (err.code() == Code::kInvalid) {
    log.Warn(log_message, {logging::Err(err)});
    writeError(res, 400, InvalidInputMessage(err));
  } else if (err.code() == Code::kNotFound) {
    log.Warn(log_message, {logging::Err(err)});
    writeError(res, 404, "not found");
  } else if (err.code() == Code::kUnavailable) {
    log.Error(log_message, {logging::Err(err)});
    writeError(res, 503, "service unavailable: the database cannot be reached");
  } else {
    log.Error(log_message, {logging::Err(err)});
    writeError(res, 500, "internal server error");
  }
}

void writeLookupError(const logging::Logger& log, Response& res, const Error& err, std::string_view not_found,
                      std::string_view log_message, int status) {
  if (store::NamesNothing(err)) return writeError(res, status, not_found);
  writeInternalError(log, res, err, log_message);
}

void writeLookupErrorAs404(const logging::Logger& log, Response& res, const Error& err, std::string_view not_found,
                           std::string_view log_message) {
  // Whatever the store says, the record is not shown; but an outage is never told as
  // a missing record, which a caller keeping a copy would take for a deletion.
  if (isOutageError(err)) return writeInternalError(log, res, err, log_message);
  if (!store::NamesNothing(err)) log.Error(log_message, {logging::Err(err)});
  writeError(res, 404, not_found);
}

Page parsePagination(const Input& in) {
  Page p{100, 0};
  if (auto l = in.Query("limit")) {
    if (auto v = ParseInt(*l); v && *v >= 1) p.limit = std::min<int64_t>(*v, 1000);
  }
  if (auto o = in.Query("offset")) {
    if (auto v = ParseInt(*o); v && *v > 0) p.offset = *v;
  }
  return p;
}

std::vector<Param> kPageParams() {
  return {
      {.name = "limit", .type = ParamType::kInteger,
       .description = "Rows per page; a value that is no number or below 1 reads as 100, one above 1000 as 1000.",
       .default_value = "100", .minimum = 1, .maximum = 1000, .lenient = true},
      {.name = "offset", .type = ParamType::kInteger,
       .description = "Rows to skip; a value that is no number or below 0 reads as 0.", .default_value = "0",
       .minimum = 0, .lenient = true},
  };
}

void writePaginated(Response& res, int status, json data, int64_t total, int64_t limit, int64_t offset) {
  json j;
  j["data"] = data.is_null() ? json::array() : std::move(data);
  j["total"] = total;
  j["limit"] = limit;
  j["offset"] = offset;
  writeJSON(res, status, j);
}

namespace {
// How long an audit insert may take. Its context is its own, not the request's: a
// request that spent its time, or whose client left, still leaves its entry.
constexpr std::chrono::seconds kAuditTimeout{5};

Status InsertAudit(store::AuditStore& audit_store, store::AuditLog& e, const Context& request) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kAuditTimeout);
  // Bounded as a write of the request would be: a locked audit table costs it the
  // timeout at most, and no more than the request's own lock wait where it has one (a
  // sign-in or logout on the lane gives up on a locked account as its statements do).
  store::SessionLimits limits;
  limits.lock_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAuditTimeout);
  if (const store::SessionLimits* own = store::GetSessionLimits(request)) {
    if (own->lock_timeout.count() > 0 && own->lock_timeout < limits.lock_timeout) limits.lock_timeout = own->lock_timeout;
    // A lane request's entry goes on the lane's connections, as its statements do.
    limits.reserved = own->reserved;
  }
  auto st = audit_store.InsertAuditLog(store::WithSessionLimits(ctx, limits), e);
  cancel();
  return st;
}
}  // namespace

void audit(store::AuditStore& audit_store, const logging::Logger& log, const Request& req, std::string_view action, std::string_view entity_type,
                    std::string_view entity_id, json detail) {
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return;
  store::AuditLog e;
  e.UserID = c->UserID;
  e.Username = c->Username;
  e.Action = std::string(action);
  e.EntityType = std::string(entity_type);
  e.EntityID = std::string(entity_id);
  if (!detail.is_null()) e.Detail = nlohmann::json::parse(detail.dump());
  e.IPAddress = req.ClientIP();
  if (auto st = InsertAudit(audit_store, e, req.ctx); !st) {
    log.Warn("audit log insert failed", {logging::Err(st.error()), logging::String("action", action),
                                          logging::String("entity_type", entity_type)});
  }
}

void auditAuth(store::AuditStore& audit_store, SideWrites* side, const logging::Logger& log, const Request& req,
               std::string_view action, std::optional<std::string> user_id, std::string_view username, json detail) {
  store::AuditLog e;
  e.UserID = std::move(user_id);
  e.Username = std::string(username);
  e.Action = std::string(action);
  e.EntityType = "auth";
  if (!detail.is_null()) e.Detail = nlohmann::json::parse(detail.dump());
  e.IPAddress = req.ClientIP();
  // The writer keeps it, or logs it whole and counts it: a sign-in never waits on it.
  if (side) {
    (void)side->OfferAudit(e);
    return;
  }
  if (auto st = InsertAudit(audit_store, e, req.ctx); !st) {
    log.Warn("auth audit log insert failed", {logging::Err(st.error()), logging::String("action", action)});
  }
}

bool requireJSONContentType(const Request& req, Response& res) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  if (httpd::IsJSONMediaType(req.Header("Content-Type"))) return true;
  writeErrorWithCode(res, 415, "UNSUPPORTED_MEDIA_TYPE", "Content-Type must be application/json", "");
  return false;
}

bool decodeBody(const Request& req, Response& res, json* out, bool allow_empty) {
  // A cross-site form posts text/plain: only a JSON media type is read as JSON.
  if (!requireJSONContentType(req, res)) return false;
  const httpd::BodyFault fault = httpd::ReadJSONBody(req, *out, allow_empty);
  if (fault == httpd::BodyFault::kNone) return true;
  writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, "invalid JSON body"));
  return false;
}

bool decodeBody(const Input& in, Response& res, json* out, bool allow_empty) {
  in.ExpectBody();
  return decodeBody(in.request(), res, out, allow_empty);
}

namespace {
// `empty_ok`: an empty value is an absent one (single members); an item of a list is
// never absent, so there "" is no ID either.
template <class List>
bool AllUUIDs(Response& res, std::string_view member, const List& values, bool empty_ok) {
  for (std::string_view v : values) {
    if ((!empty_ok || !v.empty()) && !httpd::IsUUID(v)) {
      writeError(res, 400, fmt::format("invalid {}: must be a valid UUID", member));
      return false;
    }
  }
  return true;
}
}  // namespace

bool bodyUUIDs(Response& res, std::string_view member, std::initializer_list<std::string_view> values) {
  return AllUUIDs(res, member, values, true);
}

bool bodyUUIDs(Response& res, std::string_view member, const std::vector<std::string>& values) {
  return AllUUIDs(res, member, values, false);
}

std::optional<std::string> queryUUID(const Input& in, Response& res, std::string_view name) {
  std::string v = in.Query(name).value_or("");
  if (!v.empty() && !httpd::IsUUID(v)) {
    writeError(res, 400, fmt::format("invalid {}: must be a valid UUID", name));
    return std::nullopt;
  }
  return v;
}

}  // namespace lantix::api::handlers
