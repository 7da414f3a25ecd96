// The device and link lists (one area, or any wider scope), the topology summary of a
// scope and the usage summary of the whole installation.
#include "internal/api/handlers/handler.h"

namespace lantix::api::handlers {

namespace {

template <typename T>
json Rows(const std::vector<T>& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}

store::PaginationParams StorePage(Handler::Page p) {
  store::PaginationParams out;
  out.Limit = p.limit;
  out.Offset = p.offset;
  return out;
}

}  // namespace

void Handler::ListDevices(Request& req, Response& res) {
  if (usesExtendedListScope(req)) return listScopedDevices(req, res);
  auto area = queryUUID(req, res, "area_id");
  if (!area) return;
  if (area->empty()) {
    writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "area_id query parameter is required", "area_id");
    return;
  }
  Page p = parsePagination(req);
  auto page = store_.ListDevicesByAreaPaginated(req.ctx, *area, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list devices");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void Handler::ListLinks(Request& req, Response& res) {
  if (usesExtendedListScope(req)) return listScopedLinks(req, res);
  auto area = queryUUID(req, res, "area_id");
  if (!area) return;
  if (area->empty()) {
    writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "area_id query parameter is required", "area_id");
    return;
  }
  Page p = parsePagination(req);
  auto page = store_.ListLinksByAreaPaginated(req.ctx, *area, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list links");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void Handler::listScopedDevices(Request& req, Response& res) {
  auto ids = resolveListAreaIDs(res, req);
  if (!ids) return;
  Page p = parsePagination(req);
  auto page = store_.ListDevicesByAreasPaginated(req.ctx, *ids, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list devices by scope");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void Handler::listScopedLinks(Request& req, Response& res) {
  auto ids = resolveListAreaIDs(res, req);
  if (!ids) return;
  Page p = parsePagination(req);
  auto page = store_.ListLinksByAreasPaginated(req.ctx, *ids, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list links by scope");
  writeConditionalList(res, req, Rows(page->Records), page->Total, p.limit, p.offset);
}

void Handler::GetTopologyGraphSummary(Request& req, Response& res) {
  auto ids = resolveAreaIDs(res, req);
  if (!ids) return;
  if (ids->empty()) {
    // A scope without areas has nothing to count: no store read.
    writeJSON(res, 200, store::TopologySummary{});
    return;
  }
  auto summary = store_.GetTopologySummary(req.ctx, *ids);
  if (!summary) return writeInternalError(res, summary.error(), "get topology summary");
  writeJSON(res, 200, *summary);
}

void Handler::GetUsageSummary(Request& req, Response& res) {
  auto usage = store_.UsageSummary(req.ctx);
  if (!usage) return writeInternalError(res, usage.error(), "usage summary");
  json out;
  out["devices"] = usage->Devices;
  out["links"] = usage->Links;
  out["protocols"] = json::array();
  for (const auto& p : usage->Protocols) out["protocols"].push_back(p);
  writeJSON(res, 200, out);
}

void Handler::BindTopologyLists(httpd::Bindings& b) {
  auto bind = [&](const char* name, void (Handler::*fn)(Request&, Response&)) {
    b[name] = [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  bind("ListDevices", &Handler::ListDevices);
  bind("ListLinks", &Handler::ListLinks);
  bind("GetTopologyGraphSummary", &Handler::GetTopologyGraphSummary);
  bind("GetUsageSummary", &Handler::GetUsageSummary);
}

}  // namespace lantix::api::handlers
