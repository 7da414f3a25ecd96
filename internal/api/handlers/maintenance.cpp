// Maintenance windows: create with its checks in a fixed order, list, read, partial
// update and delete, each change with its audit entry.
#include <array>

#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/operations_support.h"
#include "internal/api/httpd/middleware.h"
#include "internal/auth/tokens.h"
#include "internal/store/alerts.h"
#include "internal/store/errors.h"

namespace lantix::api::handlers {

namespace {

// Names are matched exactly, so "Device" is refused. The refusal text below spells out the same
// list by hand, and a scope added here has to be added there too.
constexpr std::array<std::string_view, 6> kWindowScopeTypes = {"global", "network", "routing_domain",
                                                               "protocol_instance", "area", "device"};
constexpr std::string_view kWindowScopeMessage =
    "scope_type must be one of global, network, routing_domain, protocol_instance, area, device";
constexpr std::string_view kWindowNotFound = "maintenance window not found";

// An empty string is not in the list and fails. Create turns an empty scope into "global" before
// calling this; update does not, so an empty scope_type given there is refused.
bool ValidWindowScope(std::string_view s) {
  for (auto t : kWindowScopeTypes)
    if (t == s) return true;
  return false;
}

// Create, list, read and update render a window through this one function, so their answers keep
// the same shape.
json WindowJSON(const store::MaintenanceWindow& w) {
  json j;
  to_json(j, w);
  return j;
}

// The body keys of create and update, read with their JSON types checked.
struct WindowBody {
  // The times stay text here. The handlers parse them, so that a refusal can quote the field at
  // fault and pass the given text to TimeRefusal.
  std::string name, description, scope_type, start_time, end_time, scope_id;
  bool recurring = false;
  json recurrence;
  // One flag for each key, telling how its read went. The value alone cannot tell an absent key
  // from one given as empty or false, and the partial update rests on that difference: it changes
  // a field only when its flag is kValue.
  ops::Got g_name{}, g_description{}, g_scope_type{}, g_start{}, g_end{}, g_scope_id{}, g_recurring{},
      g_recurrence{};
};

// Fills w key by key and judges the flags at the end. When it returns false, w may hold some
// values already, so the callers answer 400 at once and use nothing from it.
bool ReadWindowBody(const json& body, WindowBody& w) {
  using ops::Got;
  w.g_name = ops::Text(body, "name", w.name);
  w.g_description = ops::Text(body, "description", w.description);
  w.g_scope_type = ops::Text(body, "scope_type", w.scope_type);
  w.g_start = ops::Text(body, "start_time", w.start_time);
  w.g_end = ops::Text(body, "end_time", w.end_time);
  w.g_scope_id = ops::Text(body, "scope_id", w.scope_id);
  w.g_recurring = ops::Bool(body, "recurring", w.recurring);
  w.g_recurrence = ops::Object(body, "recurrence", w.recurrence);
  // One key of the wrong JSON type refuses the whole body. A new key needs its flag in this list
  // as well, or a wrong type would go unnoticed and the key would just be ignored.
  for (Got g : {w.g_name, w.g_description, w.g_scope_type, w.g_start, w.g_end, w.g_scope_id, w.g_recurring,
                w.g_recurrence})
    if (g == Got::kBad) return false;
  return true;
}

}  // namespace

namespace {

// What a maintenance window answers as.
constexpr std::string_view kMaintenanceWindowSchema = R"({"type":"object","description":"A maintenance window.","required":["id","name","scope_type","start_time","end_time","recurring","created_by","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"name":{"type":"string"},"description":{"type":"string"},"scope_type":{"type":"string"},"scope_id":{"type":"string"},"start_time":{"type":"string","format":"date-time"},"end_time":{"type":"string","format":"date-time"},"recurring":{"type":"boolean"},"recurrence":{"type":"object","additionalProperties":true,"description":"A free-form description of how the window repeats, kept and returned as given; the system never reads it: a window covers exactly its own span."},"created_by":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":false})";

}  // namespace

// The handler enforces the limits on name and description itself, as 255 and 2000 bytes. A limit
// changed in this schema has to change in CreateMaintenanceWindow too.
const Endpoint OperationsHandler::kCreateMaintenanceWindow = {
    .holds = httpd::kStoreWrite,
.summary = "Create a maintenance window (alerts in its scope are held while it is open)",
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true},"description":{"type":"string","maxLength":2000,"description":"At most 2000 bytes.","x-lantix-checked-by-handler":true},"scope_type":{"type":"string","maxLength":50},"scope_id":{"type":["string","null"],"maxLength":255,"description":"null or absent: the window is global."},"start_time":{"type":"string","format":"date-time"},"end_time":{"type":"string","format":"date-time"},"recurring":{"type":"boolean"},"recurrence":{"type":"object","additionalProperties":true,"description":"A free-form description of how the window repeats, kept and returned as given; the system never reads it: a window covers exactly its own span."}},"required":["name","start_time","end_time"]})",
    .body_example = R"({"name":"r2 upgrade","scope_type":"device","scope_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21","start_time":"2026-01-10T22:00:00Z","end_time":"2026-01-10T23:00:00Z"})",
    .answers = {{.status = 201, .description = "The window.", .schema = std::string(kMaintenanceWindowSchema)}},
    .errors = {400, 409, 500},
};

// The first failing check decides the answer: a body with an empty name and a malformed end_time
// hears only about the required fields. The store is reached after all checks have passed, so a
// refused request leaves neither a window nor an audit entry.
void OperationsHandler::CreateMaintenanceWindow(Request& req, Response& res) {
  const Input in(req, kCreateMaintenanceWindow);
  in.ExpectBody();
  // The claims are needed beyond the 401, because their user ID becomes the window's creator.
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  json body;
  if (!ops::ReadBody(req, res, body)) return;
  WindowBody b;
  if (!ReadWindowBody(body, b)) return writeError(res, 400, ops::kInvalidBody);
  // This tests the text and not the flags, so a name given as "" is refused just like a missing
  // one.
  if (b.name.empty() || b.start_time.empty() || b.end_time.empty())
    return writeError(res, 400, "name, start_time, and end_time are required");
  // size() counts bytes, not characters: 128 letters of two bytes each make 256 and are refused.
  if (b.name.size() > 255) return writeError(res, 400, "name exceeds maximum length");
  if (b.description.size() > 2000) return writeError(res, 400, "description exceeds maximum length");
  auto start = ParseRFC3339(b.start_time);
  if (!start) return writeError(res, 400, TimeRefusal("invalid start_time format (use RFC3339)", b.start_time));
  auto end = ParseRFC3339(b.end_time);
  if (!end) return writeError(res, 400, TimeRefusal("invalid end_time format (use RFC3339)", b.end_time));
  // The comparison is strict, so a window from 22:00 to 22:00 is refused. Both values are parsed
  // times by now, which lets start and end be written with different UTC offsets and still compare
  // correctly.
  if (!(*end > *start)) return writeError(res, 400, "end_time must be after start_time");
  // The default has to be set before the check, which would refuse the empty string.
  if (b.scope_type.empty()) b.scope_type = "global";
  if (!ValidWindowScope(b.scope_type)) return writeError(res, 400, kWindowScopeMessage);
  // The store keeps the scope as a UUID: other text is the caller's mistake, not ours.
  if (b.g_scope_id == ops::Got::kValue && !b.scope_id.empty() && !httpd::IsUUID(b.scope_id))
    return writeError(res, 400, "scope_id must be a UUID");

  store::MaintenanceWindow w;
  w.Name = b.name;
  w.Description = b.description;
  w.ScopeType = b.scope_type;
  // Without a scope ID in the body the field keeps its default. Empty text counts as none, in line
  // with the UUID check above, which lets it through.
  if (b.g_scope_id == ops::Got::kValue && !b.scope_id.empty()) w.ScopeID = b.scope_id;
  w.StartTime = *start;
  w.EndTime = *end;
  w.Recurring = b.recurring;
  if (b.g_recurrence == ops::Got::kValue) w.Recurrence = JSONValue(b.recurrence);
  // The creator comes from the caller's claims; the body has no key for it.
  w.CreatedBy = c->UserID;
  // This handler never sets w.ID. The audit entry and the answer read it after this call, so they
  // depend on the store having filled in w.
  if (auto st = stores_.alerts.CreateMaintenanceWindow(req.ctx, w); !st)
    return writeInternalError(res, callerInput(st.error()), "create maintenance window");
  audit(req, "create", "maintenance_window", w.ID, json{{"name", w.Name}});
  writeJSON(res, 201, WindowJSON(w));
}

const Endpoint OperationsHandler::kListMaintenanceWindows = {
    .holds = httpd::kStoreRead,
.summary = "The maintenance windows",
    .answers = {{.status = 200, .description = "The windows.", .schema = httpd::ArrayOf(kMaintenanceWindowSchema)}},
    .errors = {500},
};

// The whole list is answered at once, without paging or filters.
void OperationsHandler::ListMaintenanceWindows(Request& req, Response& res) {
  const Input in(req, kListMaintenanceWindows);
  auto list = stores_.alerts.ListMaintenanceWindows(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list maintenance windows");
  // A default json value is null, so starting from an array makes an empty list answer [] and not
  // null.
  json arr = json::array();
  for (const auto& w : *list) arr.push_back(WindowJSON(w));
  writeJSON(res, 200, arr);
}

const Endpoint OperationsHandler::kGetMaintenanceWindow = {
    .holds = httpd::kStoreRead,
.summary = "One maintenance window",
    .params = {PathParam("windowID", "The maintenance window's ID.")},
    .answers = {{.status = 200, .description = "The window.", .schema = std::string(kMaintenanceWindowSchema)}},
    .errors = {400, 404, 500},
};

void OperationsHandler::GetMaintenanceWindow(Request& req, Response& res) {
  const Input in(req, kGetMaintenanceWindow);
  auto w = stores_.alerts.GetMaintenanceWindow(req.ctx, in.Path("windowID"));
  // The pointer-like w is read only after this return, since a failed lookup holds an error and no
  // window.
  if (!w) return writeLookupErrorAs404(res, w.error(), kWindowNotFound, "get maintenance window");
  writeJSON(res, 200, WindowJSON(*w));
}

// Here null is allowed for the members and means the same as leaving them out, so no member is
// required.
const Endpoint OperationsHandler::kUpdateMaintenanceWindow = {
    .holds = httpd::kStoreWrite,
.summary = "Change a maintenance window",
    .params = {PathParam("windowID", "The maintenance window's ID.")},
    .body = R"({"type":"object","description":"Every member is optional; a member absent or null leaves the stored value unchanged.","properties":{"name":{"type":["string","null"],"maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true},"description":{"type":["string","null"],"maxLength":2000},"scope_type":{"type":["string","null"],"maxLength":50},"scope_id":{"type":["string","null"],"maxLength":255},"start_time":{"type":["string","null"],"format":"date-time"},"end_time":{"type":["string","null"],"format":"date-time"},"recurring":{"type":["boolean","null"]},"recurrence":{"type":["object","null"],"additionalProperties":true,"description":"A free-form description of how the window repeats, kept and returned as given; the system never reads it: a window covers exactly its own span."}}})",
    .body_example = R"({"start_time":"2026-01-10T22:00:00Z","end_time":"2026-01-10T23:30:00Z"})",
    .answers = {{.status = 200, .description = "The window.", .schema = std::string(kMaintenanceWindowSchema)}},
    .errors = {400, 404, 409, 500},
};

// Reads the stored window, lays the given fields over it, checks the merged result and writes the
// whole record back. With 22:00 to 23:00 stored, a body holding only end_time 23:30 gives 22:00 to
// 23:30.
void OperationsHandler::UpdateMaintenanceWindow(Request& req, Response& res) {
  const Input in(req, kUpdateMaintenanceWindow);
  in.ExpectBody();
  const std::string id = in.Path("windowID");
  // The lookup comes before the body is read, so an unknown window is answered as such even when
  // the body is malformed too.
  auto got = stores_.alerts.GetMaintenanceWindow(req.ctx, id);
  if (!got) return writeLookupErrorAs404(res, got.error(), kWindowNotFound, "get maintenance window for update");
  store::MaintenanceWindow w = std::move(*got);
  json body;
  if (!ops::ReadBody(req, res, body)) return;
  WindowBody b;
  if (!ReadWindowBody(body, b)) return writeError(res, 400, ops::kInvalidBody);
  using ops::Got;
  // From here on w is a working copy. A refusal further down drops the changes made so far,
  // because nothing is written until UpdateMaintenanceWindow.
  if (b.g_name == Got::kValue) w.Name = b.name;
  if (b.g_description == Got::kValue) w.Description = b.description;
  if (b.g_scope_type == Got::kValue) {
    if (!ValidWindowScope(b.scope_type)) return writeError(res, 400, kWindowScopeMessage);
    w.ScopeType = b.scope_type;
  }
  // Empty text leaves the stored scope ID as it is, so this endpoint can replace a scope ID but
  // not clear it.
  if (b.g_scope_id == Got::kValue && !b.scope_id.empty()) {
    if (!httpd::IsUUID(b.scope_id)) return writeError(res, 400, "scope_id must be a UUID");
    w.ScopeID = b.scope_id;
  }
  if (b.g_start == Got::kValue) {
    auto t = ParseRFC3339(b.start_time);
    if (!t) return writeError(res, 400, TimeRefusal("invalid start_time format", b.start_time));
    w.StartTime = *t;
  }
  if (b.g_end == Got::kValue) {
    auto t = ParseRFC3339(b.end_time);
    if (!t) return writeError(res, 400, TimeRefusal("invalid end_time format", b.end_time));
    w.EndTime = *t;
  }
  // The merged window is checked, not the body: moving only the start to 23:15 is refused when the
  // stored end is 23:00. That is why this stands after both times have been applied.
  if (!(w.EndTime > w.StartTime)) return writeError(res, 400, "end_time must be after start_time");
  if (b.g_recurring == Got::kValue) w.Recurring = b.recurring;
  if (b.g_recurrence == Got::kValue) w.Recurrence = JSONValue(b.recurrence);
  if (auto st = stores_.alerts.UpdateMaintenanceWindow(req.ctx, w); !st)
    return writeInternalError(res, callerInput(st.error()), "update maintenance window");
  // The entry is written before the window is read again. If that second read fails, the change is
  // still audited and the answer falls back to the merged copy.
  audit(req, "update", "maintenance_window", w.ID);
  // The answer is the record as stored, with the update time the store set.
  if (auto stored = stores_.alerts.GetMaintenanceWindow(req.ctx, id)) w = std::move(*stored);
  writeJSON(res, 200, WindowJSON(w));
}

const Endpoint OperationsHandler::kDeleteMaintenanceWindow = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a maintenance window",
    .params = {PathParam("windowID", "The maintenance window's ID.")},
    .answers = {{.status = 204, .description = "Done."}},
    .errors = {400, 404, 500},
};

// There is no lookup first; a window that does not exist shows up as an error of the delete
// itself. The audit entry follows only a delete that succeeded, and carries the ID from the path
// because no record was loaded.
void OperationsHandler::DeleteMaintenanceWindow(Request& req, Response& res) {
  const Input in(req, kDeleteMaintenanceWindow);
  const std::string id = in.Path("windowID");
  if (auto st = stores_.alerts.DeleteMaintenanceWindow(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "delete maintenance window");
  audit(req, "delete", "maintenance_window", id);
  res.status = 204;
}

}  // namespace lantix::api::handlers
