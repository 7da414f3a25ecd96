// GET /audit-log: the audit entries, filtered and paged.
#include <charconv>

#include "internal/api/handlers/users_handler.h"
#include "internal/store/audit.h"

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

void UsersHandler::ListAuditLog(Request& req, Response& res) {
  store::AuditLogFilter f;
  auto user = queryUUID(req, res, "user_id");
  if (!user) return;
  if (!user->empty()) f.UserID = *user;
  if (auto v = req.Query("entity_type")) f.EntityType = *v;
  if (auto v = req.Query("action")) f.Action = *v;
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
  auto page = stores_.audit.ListAuditLogs(req.ctx, f);
  if (!page) {
    writeInternalError(res, page.error(), "list audit logs");
    return;
  }
  json j;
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

}  // namespace lantix::api::handlers
