// The global search box, the shared reading of free-text filters, and the binding of
// the administration endpoints.
#include <re2/re2.h>

#include <charconv>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/settings_handler.h"
#include "internal/iconrender/iconrender.h"
#include "internal/store/search.h"

namespace lantix::api::handlers {

// The bounds here are repeated by hand in GlobalSearch (200 characters for `q`, 1 to 50 with 10 as
// the fallback for `limit`), so a change to one has to be made in the other. `limit` is lenient
// because the handler replaces an unusable value by 10 instead of answering 400.
const Endpoint SettingsHandler::kGlobalSearch = {
    .holds = httpd::kStoreRead,
    .summary = "Find devices and interfaces by name, router ID or address",
    .description = "The way from what a network engineer knows to the IDs this API takes: "
                   "`GET /search?q=198.18.0.1` answers the device whose router ID (or address, host name) matches, "
                   "with its `id` (a UUID) for `source`, `destination`, `device_id` and the like.",
    .params = {
        {.name = "q", .description = "The text to find (at most 200 characters).", .required = true,
         .missing = "q query parameter is required", .example = "198.18.0.1"},
        {.name = "limit", .type = ParamType::kInteger,
         .description = "At most this many of each kind; outside 1 to 50: 10.", .default_value = "10", .minimum = 1,
         .maximum = 50, .lenient = true},
    },
    .answers = {{.status = 200, .description = "The matching devices and interfaces.",
                 .schema = httpd::Object(R"("devices":{"type":"array","description":"Prefix matches first.","items":{"allOf":[
                      {"$ref":"#/components/schemas/Device"},
                      {"type":"object","required":["id","router_id","device_type","match_field"],"properties":{
                        "match_field":{"type":"string","enum":["hostname","dns_name","router_id","system_id","vendor",
                          "model","platform","software_version"],"description":"The first field the text begins."}}}]}},
                    "interfaces":{"type":"array","description":"Prefix matches first.","items":{"type":"object",
                      "required":["id","device_id","device_router_id","match_field"],"properties":{
                      "id":{"type":"string","format":"uuid"},
                      "device_id":{"type":"string","format":"uuid","description":"The device's ID (a UUID, not its router ID)."},
                      "area_id":{"type":"string","format":"uuid"},"ip_address":{"type":"string"},"if_name":{"type":"string"},
                      "if_descr":{"type":"string"},"if_alias":{"type":"string"},"speed_mbps":{"type":"integer"},
                      "device_router_id":{"type":"string"},"device_hostname":{"type":"string"},
                      "match_field":{"type":"string","enum":["if_alias","if_name","if_descr","ip_address"],
                        "description":"The first field the text begins."}}}})",
                                         {"devices", "interfaces"})}},
    .errors = {400, 500},
};

// Answers 400 for a bad `q` before the store is asked, then passes the text and the settled limit
// to the search store and writes its result as the JSON body. A failed search goes out through
// writeInternalError, so it can't be mistaken for a search without matches.
void SettingsHandler::GlobalSearch(Request& req, Response& res) {
  const Input in(req, kGlobalSearch);
  auto q = in.Query("q");
  // A missing `q` and an empty one (`?q=`) get the same answer, worded like the `missing` text in
  // kGlobalSearch.
  if (!q || q->empty()) return writeError(res, 400, "q query parameter is required");
  if (admin::CharCount(*q) > 200) return writeError(res, 400, "q exceeds maximum length of 200 characters");
  int64_t limit = 10;
  if (auto l = in.Query("limit")) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(l->data(), l->data() + l->size(), v);
    // The number must use up the whole text and lie in range: "20" gives 20, while "20x" stops
    // early, "+5" is no number to from_chars, a value too large for int64_t sets ec, and "0" and
    // "51" fall outside. All but the first leave limit at 10.
    if (ec == std::errc() && end == l->data() + l->size() && v >= 1 && v <= 50) limit = v;
  }
  auto r = stores_.search.GlobalSearch(req.ctx, *q, limit);
  if (!r) return writeInternalError(res, r.error(), "global search");
  json j;
  to_json(j, *r);
  writeJSON(res, 200, j);
}

}  // namespace lantix::api::handlers
