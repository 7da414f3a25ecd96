// GET /audit-log: the audit entries, filtered and paged.
#include <charconv>

#include "internal/api/handlers/users_handler.h"
#include "internal/store/audit.h"

namespace lantix::api::handlers {

namespace {
// Accepts a number only if it fills the whole text. from_chars takes no leading '+', so one is
// removed first: "+25" gives 25, while "", "+", "25x" and a number too large for 64 bits give no
// value.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

// user_id is checked in the handler and can be refused; the times and numbers are marked lenient
// because ListAuditLog drops a value it cannot parse and goes on without it.
const Endpoint UsersHandler::kListAuditLog = {
    .holds = httpd::kStoreRead,
.summary = "The audit log, newest first",
    .params = {
        {.name = "user_id", .type = ParamType::kUUID, .description = "Only this account's entries.", .checked_by_handler = true},
        {.name = "entity_type", .description = "Only entries about this kind of record."},
        {.name = "action", .description = "Only entries of this action (create, update, delete, login …)."},
        {.name = "from", .type = ParamType::kDateTime, .description = "Not before (RFC 3339); not a time: ignored.",
         .lenient = true, .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, is ignored: no lower bound"},
        {.name = "to", .type = ParamType::kDateTime, .description = "Not after (RFC 3339); not a time: ignored.",
         .lenient = true, .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, is ignored: no upper bound"},
        {.name = "limit", .type = ParamType::kInteger, .description = "Entries per page.", .lenient = true},
        {.name = "offset", .type = ParamType::kInteger, .description = "Entries to skip.", .lenient = true},
    },
    .answers = {{.status = 200, .description = "One page of entries.",
                 .schema = httpd::Object(R"("entries":{"type":"array","items":{"type":"object","description":"One audit entry: who did what to which record.","required":["id","username","action","entity_type","created_at"],"properties":{"id":{"type":"string"},"user_id":{"type":"string"},"username":{"type":"string"},"action":{"type":"string"},"entity_type":{"type":"string"},"entity_id":{"type":"string"},"detail":{"type":"object","additionalProperties":true,"description":"What the action changed, keyed by the action (absent when it recorded nothing)."},"ip_address":{"type":"string"},"created_at":{"type":"string","format":"date-time"}},"additionalProperties":false}},"total":{"type":"integer"},"limit":{"type":"integer"},"offset":{"type":"integer"})",
                                         {"entries", "total", "limit", "offset"})}},
    .errors = {400, 500},
};

void UsersHandler::ListAuditLog(Request& req, Response& res) {
  const Input in(req, kListAuditLog);
  store::AuditLogFilter f;
  // Three outcomes: no value ends the request here, with res handed to queryUUID for the refusal;
  // an empty string means no filter; anything else limits the entries to that account.
  auto user = queryUUID(in, res, "user_id");
  if (!user) return;
  if (!user->empty()) f.UserID = *user;
  if (auto v = in.Query("entity_type")) f.EntityType = *v;
  if (auto v = in.Query("action")) f.Action = *v;
  if (auto v = in.Query("from")) {
    if (auto t = ParseRFC3339(*v)) f.From = *t;
  }
  if (auto v = in.Query("to")) {
    if (auto t = ParseRFC3339(*v)) f.To = *t;
  }
  // With "limit=abc" the filter keeps its own default; offset works the same way.
  if (auto v = in.Query("limit")) {
    if (auto n = ParseInt(*v)) f.Limit = static_cast<int>(*n);
  }
  if (auto v = in.Query("offset")) {
    if (auto n = ParseInt(*v)) f.Offset = static_cast<int>(*n);
  }
  auto page = stores_.audit.ListAuditLogs(req.ctx, f);
  if (!page) {
    writeInternalError(res, page.error(), "list audit logs");
    return;
  }
  json j;
  // Set to an array up front so that a page without entries answers [] and not null.
  j["entries"] = json::array();
  for (const auto& e : page->Records) {
    json one;
    to_json(one, e);
    j["entries"].push_back(std::move(one));
  }
  j["total"] = page->Total;
  // Taken from the filter and not from the query, so a client that sent "limit=abc" or no limit
  // sees the value the filter held and can work out its next offset from it.
  j["limit"] = f.Limit;
  j["offset"] = f.Offset;
  writeJSON(res, 200, j);
}

}  // namespace lantix::api::handlers
