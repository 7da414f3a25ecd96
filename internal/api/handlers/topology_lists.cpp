// The device and link lists (one area, or any wider scope), the topology summary of a
// scope and the usage summary of the whole installation.
#include "internal/api/handlers/topology_handler.h"
#include "internal/store/reports.h"
#include "internal/store/search.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

namespace {

// Turns a page's records into a JSON array, relying on each record type having a JSON conversion
// that push_back can find.
template <typename T>
json Rows(const std::vector<T>& records) {
  // Starting from an explicit array matters for an empty page: a default json value would be
  // written as null, whereas this gives [].
  json out = json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}

// Copies limit and offset unchanged into the store's form. Callers keep their own Page, because
// the envelope reports the same two numbers back to the client.
store::PaginationParams StorePage(Page p) {
  store::PaginationParams out;
  out.Limit = p.limit;
  out.Offset = p.offset;
  return out;
}

// The lists' scope: one area, or any wider scope (then the IDs must be UUIDs).
std::vector<Param> ListScope() {
  // Works on a local copy, so the new text for area_id shows only in the two list endpoints; the
  // topology summary, which takes kScopeParams() directly, keeps the shared wording.
  auto scope = kScopeParams();
  for (auto& p : scope)
    if (p.name == "area_id") p.description = "One area's ID; required unless a wider scope parameter is given.";
  return scope;
}

// The leading space separates this sentence from the one it is appended to. Being constexpr, the
// text is ready before the Endpoint constants below are built from it at start-up.
constexpr std::string_view kConditional =
    " The answer carries an ETag; a request with If-None-Match naming it is answered 304 without a body.";

}  // namespace

// The same constant also builds the Input in ListDevices, so the declared parameters and the
// handler's reading of them belong together. The 304 is listed as an answer, not an error, since
// writeConditionalList can send it.
const Endpoint TopologyHandler::kListDevices = {
    .holds = httpd::kStoreRead,
    .summary = "The devices of an area or of a wider scope",
    .description = std::string("Each device's `id` is what every device parameter of this API takes; its "
                               "`router_id` is the routing protocol's name for it.") +
                   std::string(kConditional),
    .params = Params({ListScope(), kPageParams()}),
    .answers = {{.status = 200, .description = "One page of devices.", .schema = httpd::PageOf("DevicePage", httpd::Ref("Device"))},
                {.status = 304, .description = "Unchanged since the ETag given."}},
    .errors = {400, 500},
};

const Endpoint TopologyHandler::kListLinks = {
    .holds = httpd::kStoreRead,
    .summary = "The links of an area or of a wider scope",
    .description = std::string(kConditional),
    .params = Params({ListScope(), kPageParams()}),
    .answers = {{.status = 200, .description = "One page of links.", .schema = httpd::PageOf("LinkPage", httpd::Ref("Link"))},
                {.status = 304, .description = "Unchanged since the ETag given."}},
    .errors = {400, 500},
};

// Answers for one area from the topology store, or hands over to listScopedDevices when a wider
// scope is given. That test has to come first: below it area_id is mandatory, and a request naming
// only a wider scope would get a 400.
void TopologyHandler::ListDevices(Request& req, Response& res) {
  const Input in(req, kListDevices);
  if (usesExtendedListScope(in)) return listScopedDevices(in, res);
  // Two different outcomes: no value means the response is already written and the handler must
  // just stop, while an empty string means the parameter was not given, which is answered here.
  auto area = queryUUID(in, res, "area_id");
  if (!area) return;
  if (area->empty()) {
    writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "area_id query parameter is required", "area_id");
    return;
  }
  Page p = parsePagination(in);
  auto page = stores_.topology.ListDevicesByAreaPaginated(req.ctx, *area, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list devices");
  // The validator covers the page's bytes, so the store is read and the rows are built even when
  // the answer turns out to be 304; what a match saves is sending the body. Total is the store's
  // figure, not the row count: limit 50 with offset 100 may return 7 rows and a total of 107.
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

// Follows the same order as ListDevices: wider scope first, then the mandatory area_id, then
// paging. A change to the scope rules of one list belongs in the other too.
void TopologyHandler::ListLinks(Request& req, Response& res) {
  const Input in(req, kListLinks);
  if (usesExtendedListScope(in)) return listScopedLinks(in, res);
  auto area = queryUUID(in, res, "area_id");
  if (!area) return;
  if (area->empty()) {
    writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "area_id query parameter is required", "area_id");
    return;
  }
  Page p = parsePagination(in);
  auto page = stores_.topology.ListLinksByAreaPaginated(req.ctx, *area, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list links");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

// Reached only from ListDevices, which passes its Input on so the query is not parsed against the
// endpoint twice. The scope becomes a list of area IDs, and the search store pages across all of
// them as one list.
void TopologyHandler::listScopedDevices(const Input& in, Response& res) {
  const Request& req = in.request();
  // No value means the error answer has been written. A list that is present goes to the store as
  // it is, without the shortcut for empty scopes that GetTopologyGraphSummary takes.
  auto ids = resolveListAreaIDs(res, in);
  if (!ids) return;
  Page p = parsePagination(in);
  auto page = stores_.search.ListDevicesByAreasPaginated(req.ctx, *ids, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list devices by scope");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

// The link counterpart of listScopedDevices. The original request is still needed at the end,
// because the ETag depends on its identity and If-None-Match is read from it.
void TopologyHandler::listScopedLinks(const Input& in, Response& res) {
  const Request& req = in.request();
  auto ids = resolveListAreaIDs(res, in);
  if (!ids) return;
  Page p = parsePagination(in);
  auto page = stores_.search.ListLinksByAreasPaginated(req.ctx, *ids, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list links by scope");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

// Heavy: a whole network's summary counts every area's graph, so its store work grows with the whole network.
const Endpoint TopologyHandler::kGetTopologyGraphSummary = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "Counts of a scope's devices, links and areas",
    .params = kScopeParams(),
    .answers = {{.status = 200,
                 .description = "The scope's device, link, area and protocol-instance counts, and the devices and links "
                                "of each area.",
                 .schema = httpd::Object(R"("devices":{"type":"integer"},"links":{"type":"integer"},
                    "areas":{"type":"integer"},"protocol_instances":{"type":"integer"},
                    "per_area":{"type":"array","items":{"type":"object","required":["area_id","area_label","devices","links"],
                      "properties":{"area_id":{"type":"string"},"area_label":{"type":"string"},
                        "devices":{"type":"integer"},"links":{"type":"integer"}}}})",
                                         {"devices", "links", "areas", "protocol_instances", "per_area"})}},
    .errors = {400, 500},
};

// Resolves the scope with resolveAreaIDs rather than the lists' resolveListAreaIDs, and sends a
// plain 200 without a validator. Both success paths serialize the same type, so an empty scope
// yields the same fields as a filled one.
void TopologyHandler::GetTopologyGraphSummary(Request& req, Response& res) {
  const Input in(req, kGetTopologyGraphSummary);
  auto ids = resolveAreaIDs(res, in);
  if (!ids) return;
  if (ids->empty()) {
    // A scope without areas has nothing to count: no store read.
    writeJSON(res, 200, store::TopologySummary{});
    return;
  }
  auto summary = stores_.search.GetTopologySummary(req.ctx, *ids);
  if (!summary) return writeInternalError(res, summary.error(), "get topology summary");
  writeJSON(res, 200, *summary);
}

// Takes no parameters, as the counts span the whole installation, so 500 is the only error
// declared.
const Endpoint TopologyHandler::kGetUsageSummary = {
    .holds = httpd::kStoreRead,
    .summary = "How many devices and links the installation holds, per protocol",
    .answers = {{.status = 200,
                 .description = "The counts.",
                 .schema = httpd::Object(R"("devices":{"type":"integer"},"links":{"type":"integer"},
                   "protocols":{"type":"array","items":{"type":"string"}})",
                                         {"devices", "links", "protocols"})}},
    .errors = {500},
};

void TopologyHandler::GetUsageSummary(Request& req, Response& res) {
  const Input in(req, kGetUsageSummary);
  auto usage = stores_.search.UsageSummary(req.ctx);
  if (!usage) return writeInternalError(res, usage.error(), "usage summary");
  json out;
  out["devices"] = usage->Devices;
  out["links"] = usage->Links;
  // Set before the loop so that an installation without protocols still answers "protocols": [];
  // the schema lists the key as required, and without this line it would be absent.
  out["protocols"] = json::array();
  for (const auto& p : usage->Protocols) out["protocols"].push_back(p);
  writeJSON(res, 200, out);
}

}  // namespace lantix::api::handlers
