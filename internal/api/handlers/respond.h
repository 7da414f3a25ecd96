// The conventions every endpoint answers by: the JSON writer, the error body, store
// failures as 409 or 500, pagination and the list envelope, the body and query
// readers, and audit entries. Free functions, shared by every handler group.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/httpd/endpoint.h"
#include "internal/api/httpd/http.h"
#include "internal/base/answer_list.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/store/errors.h"

namespace lantix::store {
class AuditStore;
}

namespace lantix::api::handlers {

using httpd::Answer;
using httpd::Endpoint;
using httpd::Input;
using httpd::Param;
using httpd::Params;
using httpd::PathParam;
using httpd::ParamType;
using httpd::Request;
using httpd::Response;
using json = nlohmann::ordered_json;

void writeJSON(Response& res, int status, const json& value);
// The JSON text the API writes: HTML-sensitive characters escaped, a trailing newline.
std::string encodeJSON(const json& value);
void writeError(Response& res, int status, std::string_view message);

// The first elements of `items` (already in the answer's order) within `bound`, as a
// JSON array; `truncated` tells whether any was left out. For the lists of an answer
// that grow with the pairs or paths of a network.
template <class T>
json boundedArray(const std::vector<T>& items, bool* truncated, ListBound bound = {}) {
  json out = json::array();
  size_t bytes = 0;
  for (const auto& item : items) {
    if (out.size() >= bound.items) break;
    json j = item;
    const size_t n = EncodeAnswerRecord(j).size();
    if (bytes + n > bound.bytes) break;
    bytes += n;
    out.push_back(std::move(j));
  }
  *truncated = out.size() < items.size();
  return out;
}

// Responses that carry a credential (a session's cookies, a second-factor token or
// secret, recovery codes, a new API key) are never kept by a cache.
inline void noStore(Response& res) { res.headers.Set("Cache-Control", "no-store"); }
void writeErrorWithCode(Response& res, int status, std::string_view code, std::string_view message,
                        std::string_view field);
bool isDuplicateKeyError(const Error& err);
// The failure of a store call that was handed a value of the caller's. Where the
// database refused that value (a text its column's type cannot read, a date or time it
// cannot take, a reference to a record that does not exist) the error becomes the
// caller's (Invalid), which writeInternalError answers 400; anything else is left as
// it is. Unmarked, the database's refusals are the server's own faults: a statement of
// ours that breaks a constraint, a number that overflows, a stored row it cannot read.
Error callerInput(const Error& err);
// The request ran out of time: its context passed its deadline or was cancelled (the
// client went away), or a statement gave up on a lock or hit its statement time-out.
bool isTimeoutError(const Error& err);
// The answer to a request that ran out of time, whatever the cause (which belongs in
// the log only): 503 INTERNAL_ERROR "request timed out".
inline constexpr std::string_view kTimedOutMessage = "request timed out";
void writeTimedOut(Response& res);
// A read's success, for work cut short, becomes that answer: once the request's
// context ended (its deadline passed, its client left) any step the handler let fail
// may have been cut, and a read whose statement gave up on a lock or passed its
// time-out did not read everything, however the handler handed that on. A route that
// writes keeps its success: what it wrote is committed. A streamed
// answer decides for itself, and one that sets cookies (a session given or taken) stands.
void failCutShort(const Request& req, Response& res);
// The server could not do the work: the request ran out of time (isTimeoutError) or
// the database cannot be reached. Never the caller's: answered 503 wherever it comes.
bool isOutageError(const Error& err);
// Logs the failure and answers it: a timeout (isTimeoutError) 503 "request timed
// out", logged as an error; 409 for a duplicate key; the caller's share (logged
// as a warning) 400 for an Invalid error (a store check of a value it was handed, or
// one marked by callerInput) and 404 for a missing row; the server's share (logged as
// an error) 503 when the database cannot be reached, 500 for anything else, never
// with the cause.
void writeInternalError(const logging::Logger& log, Response& res, const Error& err, std::string_view log_message);
// The read of the record a request names failed: a missing row, or an ID the database
// cannot read as one (it names nothing), answers `status` (404, or 400 for a record a
// body refers to) with `not_found`; any other failure is the server's
// (writeInternalError).
void writeLookupError(const logging::Logger& log, Response& res, const Error& err, std::string_view not_found,
                      std::string_view log_message, int status = 404);
// The same for a read whose every other failure answers 404, a missing row or not (a
// failure that is no missing row is still logged as the server's); an outage
// (isOutageError) answers 503 as writeInternalError does.
void writeLookupErrorAs404(const logging::Logger& log, Response& res, const Error& err, std::string_view not_found,
                           std::string_view log_message);

struct Page {
  int64_t limit, offset;
};
// The paging parameters of the lists that take `limit` (1 to 1000, default 100) and
// `offset` (default 0); `kPageParams()` declares them.
Page parsePagination(const Input& in);
std::vector<Param> kPageParams();
void writePaginated(Response& res, int status, json data, int64_t total, int64_t limit, int64_t offset);

// An audit entry in the caller's name (none without a signed-in caller); a failed
// insert is logged and does not fail the request.
void audit(store::AuditStore& st, const logging::Logger& log, const Request& req, std::string_view action,
           std::string_view entity_type, std::string_view entity_id, json detail = json());
class SideWrites;
// An audit entry of a sign-in event, for a caller who may not be signed in yet. It
// goes to the background writer (`side`) with the event's time, which writes it or
// logs it whole and counts it; only without a writer does the request write it (on
// the lane's own connections for a lane route), a failure logged ("auth audit log
// insert failed").
void auditAuth(store::AuditStore& st, SideWrites* side, const logging::Logger& log, const Request& req,
               std::string_view action, std::optional<std::string> user_id, std::string_view username,
               json detail = json());

// Decodes a JSON object body; false after answering 400 "invalid JSON body" (413
// when the body passed its limit, 400 "JSON nested too deeply" past the nesting
// bound, 400 when a text holds a NUL character).
bool decodeBody(const Request& req, Response& res, json* out, bool allow_empty = false);
// The same for a handler reading through its declaration, which must describe a body.
bool decodeBody(const Input& in, Response& res, json* out, bool allow_empty = false);
// A query parameter that names a record: "" when absent or empty; nothing after
// answering 400 "invalid <name>: must be a valid UUID".
std::optional<std::string> queryUUID(const Input& in, Response& res, std::string_view name);
// Records' IDs read from a request body, checked before they reach the store: false
// after answering 400 naming the member when one is not a UUID. A single member that is
// empty counts as absent and passes; an empty item of a list is refused.
bool bodyUUIDs(Response& res, std::string_view member, std::initializer_list<std::string_view> values);
bool bodyUUIDs(Response& res, std::string_view member, const std::vector<std::string>& values);
// A body (anything but white space) must say it is JSON: a cross-site HTML form can
// post text/plain, form or multipart bodies without the browser asking first, never
// a JSON one. False after answering 415.
bool requireJSONContentType(const Request& req, Response& res);

}  // namespace lantix::api::handlers
