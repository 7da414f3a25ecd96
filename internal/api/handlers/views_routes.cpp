// The OSPF route lists of a scope of areas: inter-area routes, external routes with
// the count of those the area type forbids, ASBR entries, the per-prefix summaries,
// and the by-prefix drill-downs with display names and area labels. Every list reads
// live and paged, or whole as it stood at `at`.
#include <fmt/format.h>

#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/views_handler.h"
#include "internal/store/hierarchy.h"
#include "internal/store/routes.h"
#include "internal/store/search.h"

namespace lantix::api::handlers {

namespace {

// The two external list handlers set this header as soon as the count of excluded routes is known,
// and the tests read it back by its literal text, so a rename has to be made in both places. The
// answer for a scope without areas goes out before the count and carries no such header, just a
// zero in its body.
constexpr std::string_view kExcludedHeader = "X-Lantix-Excluded-External-Routes";

template <typename T>
json Rows(const std::vector<T>& rows) {
  // Started as an array on purpose: a default json is null, and an empty vector would then be
  // answered as null instead of []. The push_back below converts a record through the to_json
  // found for its type.
  json arr = json::array();
  for (const auto& r : rows) arr.push_back(r);
  return arr;
}

json Envelope(json data, int64_t total, int64_t limit, int64_t offset) {
  json j;
  // A null would reach the client as "data": null where the schema promises an array, so it
  // becomes []. The value is taken by copy or move in the signature and moved on here, so a large
  // page is not copied a second time.
  j["data"] = data.is_null() ? json::array() : std::move(data);
  j["total"] = total;
  j["limit"] = limit;
  j["offset"] = offset;
  return j;
}

// Builds on Envelope so that the external pages differ from the others by one key alone. That key
// is also listed as required in the schema PageOrRows writes, so the two have to change together.
json ExternalPage(json data, int64_t total, int64_t limit, int64_t offset, int64_t excluded) {
  json j = Envelope(std::move(data), total, limit, offset);
  j["excluded_in_scope"] = excluded;
  return j;
}

// Answers a scope that resolved to no areas. The limit of 100 and the offset of 0 are fixed and do
// not echo the query, and the handlers get here before they parse `at`, so even an unreadable `at`
// yields this 200 envelope.
void WriteEmpty(Response& res, bool external) {
  if (external) return writeJSON(res, 200, ExternalPage(json::array(), 0, 100, 0, 0));
  writeJSON(res, 200, Envelope(json::array(), 0, 100, 0));
}

// The device's display name and the area's label beside a row's own keys.
void Decorate(json& j, const std::string& device_id, const std::string& area_id,
              const std::unordered_map<std::string, std::string>& names,
              const std::unordered_map<std::string, std::string>& labels) {
  // Looked up with find because the maps are const and may lack the key. A missing or empty name
  // leaves the property out of the row instead of sending an empty string, which is why neither
  // property is in a required list.
  if (auto it = names.find(device_id); it != names.end() && !it->second.empty()) j["display_name"] = it->second;
  if (auto it = labels.find(area_id); it != labels.end() && !it->second.empty()) j["area_label"] = it->second;
}

// The route records as the lists answer them; a row of a paged list also carries the
// advertising device's display name and the area's label where they are known.
constexpr std::string_view kRouteExtraProperties =
    R"("display_name":{"type":"string"},"area_label":{"type":"string"})";
// A bare run of properties without outer braces and without a trailing comma: RouteRow puts the
// braces around it and adds a comma before the two extra keys. A key that rows may leave out, such
// as reported_by_collector_id, stands here but not in the required list given beside it.
constexpr std::string_view kInterAreaRouteProperties = R"("id":{"type":"string"},"network":{"type":"string"},
    "adv_router":{"type":"string"},"device_id":{"type":"string"},"metric":{"type":"integer"},
    "area_id":{"type":"string"},"reported_by_collector_id":{"type":"string"},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"})";
constexpr std::string_view kASBREntryProperties = R"("id":{"type":"string"},"asbr_id":{"type":"string"},
    "adv_router":{"type":"string"},"device_id":{"type":"string"},"metric":{"type":"integer"},
    "area_id":{"type":"string"},"reported_by_collector_id":{"type":"string"},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"})";
// The external rows add the metric type, forwarding address, tag, NSSA flag and protocol context
// to the common keys. The forwarding address, the collector and the two protocol keys are missing
// from the required list of kListExternalRoutes, so clients are told that a row may come without
// them.
constexpr std::string_view kExternalRouteProperties = R"("id":{"type":"string"},"network":{"type":"string"},
    "adv_router":{"type":"string"},"device_id":{"type":"string"},"metric_type":{"type":"integer","enum":[1,2]},
    "metric":{"type":"integer"},"fwd_addr":{"type":"string"},"tag":{"type":"integer"},"is_nssa":{"type":"boolean"},
    "area_id":{"type":"string"},"reported_by_collector_id":{"type":"string"},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
    "protocol_instance_id":{"type":"string"},"protocol_context":{"type":"string"})";
constexpr std::string_view kInterAreaSummaryProperties = R"("network":{"type":"string"},
    "router_count":{"type":"integer"},"min_metric":{"type":"integer"},"max_metric":{"type":"integer"},
    "area_count":{"type":"integer"},"first_seen":{"type":"string","format":"date-time"},
    "last_seen":{"type":"string","format":"date-time"})";
// The key of a group is more than the prefix: one network can take several rows that differ in
// metric type, NSSA flag or protocol instance, so a client must not index these rows by network
// alone.
constexpr std::string_view kExternalSummaryProperties = R"("protocol_instance_id":{"type":"string"},
    "protocol_context":{"type":"string"},"is_nssa":{"type":"boolean"},"network":{"type":"string"},
    "metric_type":{"type":"integer","enum":[1,2]},"asbr_count":{"type":"integer"},"min_metric":{"type":"integer"},
    "max_metric":{"type":"integer"},"has_nssa":{"type":"boolean"},"has_fwd_addr":{"type":"boolean"},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"})";

// A row schema from its properties and the names it always has, with the extra keys of
// a listed row.
std::string RouteRow(std::string_view properties, std::string_view required) {
  // In the format text a doubled brace stands for one literal brace, while the inserted fragments
  // are copied as they are and keep single braces. The arguments go in with required first and
  // properties second, the reverse of the parameter order; both are string views, so a swap would
  // still compile. For example, required "id" and properties "id":{...} give
  // {"type":"object","required":["id"],"properties":{"id":{...},...}}.
  return fmt::format(R"({{"type":"object","required":[{}],"properties":{{{},{}}}}})", required, properties,
                     kRouteExtraProperties);
}

// A page of rows (with the count of excluded external routes for the external lists),
// or, as of a past `at`, every row as a plain list.
std::string PageOrRows(const std::string& row, bool external) {
  // The external variant fills two gaps: one more name in the required list and one more property
  // at the end. Both inserts begin with their own comma, so the empty string used for the other
  // lists leaves valid JSON behind.
  std::string page = fmt::format(
      R"({{"type":"object","required":["data","total","limit","offset"{}],"properties":{{
        "data":{{"type":"array","items":{}}},"total":{{"type":"integer","minimum":0}},
        "limit":{{"type":"integer"}},"offset":{{"type":"integer","minimum":0}}{}}}}})",
      external ? R"(,"excluded_in_scope")" : "", row,
      external ? R"(,"excluded_in_scope":{"type":"integer","minimum":0,"description":"External routes of the scope the area types forbid."})"
               : "");
  // The two alternatives cannot both match, as one is an object and the other an array, which is
  // what oneOf demands. The row schema is embedded in both, so a change to it reaches the paged
  // and the plain form together.
  return fmt::format(R"({{"oneOf":[{},{}]}})", page, httpd::ArrayOf(row));
}

// The keys an inter-area row is promised to have. The reporting collector is not among them, since
// rows that no collector reported come without it.
constexpr std::string_view kRouteKeys =
    R"("id","network","adv_router","device_id","metric","area_id","first_seen","last_seen")";

}  // namespace

// Maps device IDs to display names for the devices in the topology graph of the given areas. A
// device outside that graph gets no entry, and Decorate then leaves its row without a name, as for
// a route whose advertising router is no member of the area.
std::unordered_map<std::string, std::string> ViewsHandler::buildDeviceMap(
    const Context& ctx, const std::vector<std::string>& area_ids) const {
  std::unordered_map<std::string, std::string> out;
  auto g = stores_.search.GetTopologyGraphMulti(ctx, area_ids);
  // A failed graph read is swallowed: the names are an extra on rows that have already been read,
  // so the list is still answered, just without them.
  if (!g) return out;
  // Read once ahead of the loop, so that one answer cannot mix names chosen under two modes.
  const std::string mode = displayNameMode(ctx);
  for (const auto& d : g->Devices)
    out[d.ID] = resolveDisplayName(d.Hostname, d.DNSName, d.RouterID, mode, d.SystemID);
  return out;
}

std::unordered_map<std::string, std::string> ViewsHandler::areaLabelsOrNone(
    const Context& ctx, const std::vector<std::string>& area_ids) const {
  // Labels are optional in the same way as the names: on an error the caller gets an empty map and
  // the rows go out without area_label. On success the map is moved out of the local result, not
  // copied.
  auto labels = stores_.routing_hierarchy.GetAreaLabels(ctx, area_ids);
  if (!labels) return {};
  return std::move(*labels);
}

// ---- GET /routes/inter-area ----

const Endpoint ViewsHandler::kListInterAreaRoutes = {
    .holds = httpd::kStoreRead,
.summary = "The inter-area (summary) routes of a scope",
    .description = "A page of rows (the list envelope); as of a past `at`, every row as a plain list.",
    .params = Params({kScopeParams(), kAtParams(), kListParams(), kSearchModeParams(), {{.name = "search", .description = "Free text to filter the rows by (see search_mode)."}, {.name = "network", .description = "Only the routes towards this prefix."}}}),
    .answers = {{.status = 200, .description = "The inter-area routes: a page, or every row as of `at`.",
                 .schema = PageOrRows(RouteRow(kInterAreaRouteProperties, kRouteKeys), false)}},
    .errors = {400, 500},
};

// Picks one of three forms, in this order: by network (paged and decorated), as of `at` (a bare
// array of rows), or live (paged and searchable). The order matters, because a query with both
// network and `at` is answered by the first form and its `at` is not looked at.
void ViewsHandler::ListInterAreaRoutes(Request& req, Response& res) {
  const Input in(req, kListInterAreaRoutes);
  auto ids = resolveListAreaIDs(res, in);
  // No result means that the resolver has already written the error answer, such as the 400 for a
  // missing scope or an invalid UUID. Writing anything more here would replace or double that
  // answer.
  if (!ids) return;
  if (ids->empty()) return WriteEmpty(res, false);
  const Context& ctx = req.ctx;
  const std::string network = in.Query("network").value_or("");
  if (!network.empty()) {
    const ListParams p = parsePaginationParams(in);
    auto page = stores_.routes.ListInterAreaRoutesByNetwork(ctx, *ids, network, p.sort, p.sort_dir, p.limit, p.offset);
    if (!page) return writeInternalError(res, page.error(), "list inter-area routes by network");
    // Two more reads that just this form pays for, made after the page itself has succeeded. Both
    // helpers return an empty map on failure, so they cannot turn a good page into a 500.
    const auto names = buildDeviceMap(ctx, *ids);
    const auto labels = areaLabelsOrNone(ctx, *ids);
    json data = json::array();
    for (const auto& r : page->Records) {
      json j = r;
      Decorate(j, r.DeviceID, r.AreaID, names, labels);
      data.push_back(std::move(j));
    }
    return writeJSON(res, 200, Envelope(std::move(data), page->Total, p.limit, p.offset));
  }
  // The clock comes from the options, so tests can fix the moment against which a future `at` is
  // refused. A failed parse has already answered; an absent parameter comes back as the zero Time,
  // which the next check takes to mean live.
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  if (*at != Time{}) {
    // Search, sorting and paging are not applied here: the rows are answered complete, and as a
    // bare array there is no place for a total.
    auto rows = stores_.routes.ListInterAreaRoutesByAreasAt(ctx, *ids, *at);
    if (!rows) return writeInternalError(res, rows.error(), "list inter-area routes at");
    return writeJSON(res, 200, Rows(*rows));
  }
  auto [term, mode] = parseSearchMode(in, in.Query("search").value_or(""));
  const ListParams p = parsePaginationParams(in);
  auto page = stores_.routes.ListInterAreaRoutesByAreasPaginated(ctx, *ids, term, mode, p.sort, p.sort_dir, p.limit,
                                                                 p.offset);
  if (!page) return writeInternalError(res, page.error(), "list inter-area routes");
  // The total comes from the store and counts the matches of the whole filter, not of this page:
  // four routes read with limit=1 and offset=2 give one row and a total of 4.
  writeJSON(res, 200, Envelope(Rows(page->Records), page->Total, p.limit, p.offset));
}

// ---- GET /routes/inter-area/summary ----

const Endpoint ViewsHandler::kListInterAreaRouteSummary = {
    .holds = httpd::kStoreRead,
.summary = "The inter-area routes grouped by prefix",
    .description = "A page of rows (the list envelope); as of a past `at`, every row as a plain list.",
    .params = Params({kScopeParams(), kListParams(), kSearchModeParams(), {{.name = "search", .description = "Free text to filter the rows by (see search_mode)."}}}),
    .answers = {{.status = 200, .description = "One page of prefixes with their routers, areas and metric range.",
                 .schema = PageOrRows(RouteRow(kInterAreaSummaryProperties,
                                               R"("network","router_count","min_metric","max_metric","area_count",)"
                                               R"("first_seen","last_seen")"),
                                      false)}},
    .errors = {400, 500},
};

void ViewsHandler::ListInterAreaRouteSummary(Request& req, Response& res) {
  const Input in(req, kListInterAreaRouteSummary);
  auto ids = resolveListAreaIDs(res, in);
  if (!ids) return;
  if (ids->empty()) return WriteEmpty(res, false);
  auto [term, mode] = parseSearchMode(in, in.Query("search").value_or(""));
  const ListParams p = parsePaginationParams(in);
  auto page =
      stores_.routes.ListInterAreaRouteSummary(req.ctx, *ids, term, mode, p.sort, p.sort_dir, p.limit, p.offset);
  if (!page) return writeInternalError(res, page.error(), "list inter-area route summary");
  writeJSON(res, 200, Envelope(Rows(page->Records), page->Total, p.limit, p.offset));
}

// ---- GET /routes/external ----

const Endpoint ViewsHandler::kListExternalRoutes = {
    .holds = httpd::kStoreRead,
.summary = "The external routes of a scope",
    .description = "A page of rows (the list envelope); as of a past `at`, every row as a plain list.",
    .params = Params({kScopeParams(), kAtParams(), kListParams(), kSearchModeParams(), {{.name = "search", .description = "Free text to filter the rows by (see search_mode)."}, {.name = "network", .description = "Only the routes towards this prefix."}, {.name = "with_exclusions", .type = ParamType::kBoolean, .description = "As of `at`: answer the envelope with the count of excluded routes.", .default_value = "false"}}}),
    .answers = {{.status = 200,
                 .description = "The external routes: a page with the count of those the area types forbid, or as of "
                                "`at` every row (the page with with_exclusions=true).",
                 .schema = PageOrRows(RouteRow(kExternalRouteProperties,
                                               R"("id","network","adv_router","device_id","metric_type","metric",)"
                                               R"("tag","is_nssa","area_id","first_seen","last_seen")"),
                                      true)}},
    .errors = {400, 500},
};

// Has the same three forms as ListInterAreaRoutes, but counts the excluded routes before it
// chooses among them, so the header is on the bare array too, which has no field for the number.
void ViewsHandler::ListExternalRoutes(Request& req, Response& res) {
  const Input in(req, kListExternalRoutes);
  auto ids = resolveListAreaIDs(res, in);
  if (!ids) return;
  if (ids->empty()) return WriteEmpty(res, true);
  const Context& ctx = req.ctx;
  const std::string network = in.Query("network").value_or("");
  Time at{};
  // The time is parsed ahead of the count, since the count has to be taken for the same moment as
  // the rows. With a network given it is skipped, and the zero Time makes the count a live one, to
  // match the live rows of that form.
  if (network.empty()) {
    auto parsed = parseAtParam(res, in, opts_.clock());
    if (!parsed) return;
    at = *parsed;
  }
  auto excluded = stores_.search.CountExcludedExternalRoutes(ctx, *ids, {}, at);
  if (!excluded) return writeInternalError(res, excluded.error(), "count excluded external routes");
  // Set before any later read, so that a failure still tells how many were hidden.
  res.headers.Set(std::string(kExcludedHeader), std::to_string(*excluded));

  if (!network.empty()) {
    const ListParams p = parsePaginationParams(in);
    auto page = stores_.routes.ListExternalRoutesByNetwork(ctx, *ids, network, p.sort, p.sort_dir, p.limit, p.offset);
    if (!page) return writeInternalError(res, page.error(), "list external routes by network");
    const auto names = buildDeviceMap(ctx, *ids);
    const auto labels = areaLabelsOrNone(ctx, *ids);
    json data = json::array();
    for (const auto& r : page->Records) {
      json j = r;
      Decorate(j, r.DeviceID, r.AreaID, names, labels);
      data.push_back(std::move(j));
    }
    return writeJSON(res, 200, ExternalPage(std::move(data), page->Total, p.limit, p.offset, *excluded));
  }
  if (at != Time{}) {
    auto rows = stores_.routes.ListExternalRoutesByAreasAt(ctx, *ids, at);
    if (!rows) return writeInternalError(res, rows.error(), "list external routes at");
    // The comparison is exact, so with_exclusions=TRUE still gets the bare array. The switch
    // matters just as of a time; the live page has the count in its envelope anyway.
    if (in.Query("with_exclusions").value_or("") == "true") {
      const auto n = static_cast<int64_t>(rows->size());
      // The whole list is presented as a single page: 3 rows give total 3, limit 3 and offset 0,
      // so a client that pages by these numbers stops after it.
      return writeJSON(res, 200, ExternalPage(Rows(*rows), n, n, 0, *excluded));
    }
    return writeJSON(res, 200, Rows(*rows));
  }
  auto [term, mode] = parseSearchMode(in, in.Query("search").value_or(""));
  const ListParams p = parsePaginationParams(in);
  auto page = stores_.routes.ListExternalRoutesByAreasPaginated(ctx, *ids, term, mode, p.sort, p.sort_dir, p.limit,
                                                                p.offset);
  if (!page) return writeInternalError(res, page.error(), "list external routes");
  writeJSON(res, 200, ExternalPage(Rows(page->Records), page->Total, p.limit, p.offset, *excluded));
}

// ---- GET /routes/external/summary ----

const Endpoint ViewsHandler::kListExternalRouteSummary = {
    .holds = httpd::kStoreRead,
.summary = "The external routes grouped by prefix",
    .description = "A page of rows (the list envelope); as of a past `at`, every row as a plain list.",
    .params = Params({kScopeParams(), kListParams(), kSearchModeParams(), {{.name = "search", .description = "Free text to filter the rows by (see search_mode)."}}}),
    .answers = {{.status = 200,
                 .description = "One page of external prefixes per metric type, NSSA flag and protocol instance, with "
                                "the count of excluded routes.",
                 .schema = PageOrRows(RouteRow(kExternalSummaryProperties,
                                               R"("protocol_instance_id","protocol_context","is_nssa","network",)"
                                               R"("metric_type","asbr_count","min_metric","max_metric","has_nssa",)"
                                               R"("has_fwd_addr","first_seen","last_seen")"),
                                      true)}},
    .errors = {400, 500},
};

// The summary counts excluded routes for the present moment, hence the zero Time. The count covers
// the scope and takes no notice of the search term, so it stays the same while a client narrows
// the list.
void ViewsHandler::ListExternalRouteSummary(Request& req, Response& res) {
  const Input in(req, kListExternalRouteSummary);
  auto ids = resolveListAreaIDs(res, in);
  if (!ids) return;
  if (ids->empty()) return WriteEmpty(res, true);
  const Context& ctx = req.ctx;
  auto [term, mode] = parseSearchMode(in, in.Query("search").value_or(""));
  const ListParams p = parsePaginationParams(in);
  auto excluded = stores_.search.CountExcludedExternalRoutes(ctx, *ids, {}, Time{});
  if (!excluded) return writeInternalError(res, excluded.error(), "count excluded external routes");
  // Placed between the count and the page read for the same reason as in ListExternalRoutes: the
  // 500 of a failing page read still carries the number.
  res.headers.Set(std::string(kExcludedHeader), std::to_string(*excluded));
  auto page = stores_.routes.ListExternalRouteSummary(ctx, *ids, term, mode, p.sort, p.sort_dir, p.limit, p.offset);
  if (!page) return writeInternalError(res, page.error(), "list external route summary");
  writeJSON(res, 200, ExternalPage(Rows(page->Records), page->Total, p.limit, p.offset, *excluded));
}

// ---- GET /routes/asbr ----

const Endpoint ViewsHandler::kListASBREntries = {
    .holds = httpd::kStoreRead,
.summary = "The autonomous-system border routers each area knows",
    .description = "A page of rows (the list envelope); as of a past `at`, every row as a plain list.",
    .params = Params({kScopeParams(), kAtParams(), kListParams(), kSearchModeParams(), {{.name = "search", .description = "Free text to filter the rows by (see search_mode)."}}}),
    .answers = {{.status = 200, .description = "The ASBR entries: a page, or every row as of `at`.",
                 .schema = PageOrRows(RouteRow(kASBREntryProperties,
                                               R"("id","asbr_id","adv_router","device_id","metric","area_id",)"
                                               R"("first_seen","last_seen")"),
                                      false)}},
    .errors = {400, 500},
};

void ViewsHandler::ListASBREntries(Request& req, Response& res) {
  const Input in(req, kListASBREntries);
  auto ids = resolveListAreaIDs(res, in);
  if (!ids) return;
  if (ids->empty()) return WriteEmpty(res, false);
  const Context& ctx = req.ctx;
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  if (*at != Time{}) {
    auto rows = stores_.routes.ListASBREntriesByAreasAt(ctx, *ids, *at);
    if (!rows) return writeInternalError(res, rows.error(), "list asbr entries at");
    return writeJSON(res, 200, Rows(*rows));
  }
  auto [term, mode] = parseSearchMode(in, in.Query("search").value_or(""));
  const ListParams p = parsePaginationParams(in);
  auto page =
      stores_.routes.ListASBREntriesByAreasPaginated(ctx, *ids, term, mode, p.sort, p.sort_dir, p.limit, p.offset);
  if (!page) return writeInternalError(res, page.error(), "list asbr entries");
  writeJSON(res, 200, Envelope(Rows(page->Records), page->Total, p.limit, p.offset));
}

}  // namespace lantix::api::handlers
