// The device and link lists (one area, or any wider scope), the topology summary of a
// scope and the usage summary of the whole installation.
#include "internal/api/handlers/topology_handler.h"
#include "internal/store/reports.h"
#include "internal/store/search.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

namespace {

template <typename T>
json Rows(const std::vector<T>& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}

store::PaginationParams StorePage(Page p) {
  store::PaginationParams out;
  out.Limit = p.limit;
  out.Offset = p.offset;
  return out;
}

}  // namespace

void TopologyHandler::ListDevices(Request& req, Response& res) {
  if (usesExtendedListScope(req)) return listScopedDevices(req, res);
  auto area = queryUUID(req, res, "area_id");
  if (!area) return;
  if (area->empty()) {
    writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "area_id query parameter is required", "area_id");
    return;
  }
  Page p = parsePagination(req);
  auto page = stores_.topology.ListDevicesByAreaPaginated(req.ctx, *area, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list devices");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void TopologyHandler::ListLinks(Request& req, Response& res) {
  if (usesExtendedListScope(req)) return listScopedLinks(req, res);
  auto area = queryUUID(req, res, "area_id");
  if (!area) return;
  if (area->empty()) {
    writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "area_id query parameter is required", "area_id");
    return;
  }
  Page p = parsePagination(req);
  auto page = stores_.topology.ListLinksByAreaPaginated(req.ctx, *area, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list links");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void TopologyHandler::listScopedDevices(Request& req, Response& res) {
  auto ids = resolveListAreaIDs(res, req);
  if (!ids) return;
  Page p = parsePagination(req);
  auto page = stores_.search.ListDevicesByAreasPaginated(req.ctx, *ids, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list devices by scope");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void TopologyHandler::listScopedLinks(Request& req, Response& res) {
  auto ids = resolveListAreaIDs(res, req);
  if (!ids) return;
  Page p = parsePagination(req);
  auto page = stores_.search.ListLinksByAreasPaginated(req.ctx, *ids, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list links by scope");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void TopologyHandler::GetTopologyGraphSummary(Request& req, Response& res) {
  auto ids = resolveAreaIDs(res, req);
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

void TopologyHandler::GetUsageSummary(Request& req, Response& res) {
  auto usage = stores_.search.UsageSummary(req.ctx);
  if (!usage) return writeInternalError(res, usage.error(), "usage summary");
  json out;
  out["devices"] = usage->Devices;
  out["links"] = usage->Links;
  out["protocols"] = json::array();
  for (const auto& p : usage->Protocols) out["protocols"].push_back(p);
  writeJSON(res, 200, out);
}

}  // namespace lantix::api::handlers
