// The global search box, the shared reading of free-text filters, and the binding of
// the administration endpoints.
#include <re2/re2.h>

#include <charconv>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/settings_handler.h"
#include "internal/iconrender/iconrender.h"
#include "internal/store/search.h"

namespace lantix::api::handlers {

void SettingsHandler::GlobalSearch(Request& req, Response& res) {
  auto q = req.Query("q");
  if (!q || q->empty()) return writeError(res, 400, "q query parameter is required");
  if (admin::CharCount(*q) > 200) return writeError(res, 400, "q exceeds maximum length of 200 characters");
  int64_t limit = 10;
  if (auto l = req.Query("limit")) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(l->data(), l->data() + l->size(), v);
    if (ec == std::errc() && end == l->data() + l->size() && v >= 1 && v <= 50) limit = v;
  }
  auto r = stores_.search.GlobalSearch(req.ctx, *q, limit);
  if (!r) return writeInternalError(res, r.error(), "global search");
  json j;
  to_json(j, *r);
  writeJSON(res, 200, j);
}

}  // namespace lantix::api::handlers
