// The service overlays of one network: EVPN services and Ethernet segments as the BMP
// feed recorded them, and MPLS TE tunnels as the SNMP poller did. The roll-ups are
// the store's; these views validate the filters and write what it returns.
#include <algorithm>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/store/errors.h"
#include "internal/store/evpn.h"
#include "internal/store/mpls.h"

namespace lantix::api::handlers {

using namespace bgpviews;

void BGPViewsHandler::ListEVPNInstances(Request& req, Response& res) {
  auto list = st_.evpn.ListEVPNInstances(req.ctx, req.Param("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list evpn instances");
  writeJSON(res, 200, ToArray(*list));
}

void BGPViewsHandler::GetEVPNInstance(Request& req, Response& res) {
  auto d = st_.evpn.GetEVPNInstance(req.ctx, req.Param("id"));
  if (!d) {
    if (store::IsNotFound(d.error())) return writeError(res, 404, "evpn instance not found");
    return writeInternalError(res, d.error(), "get evpn instance");
  }
  writeJSON(res, 200, ToJSON(*d));
}

void BGPViewsHandler::ListEVPNSegments(Request& req, Response& res) {
  auto list = st_.evpn.ListEVPNSegments(req.ctx, req.Param("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list evpn segments");
  writeJSON(res, 200, ToArray(*list));
}

void BGPViewsHandler::ListMPLSTunnels(Request& req, Response& res) {
  const std::string status = Q(req, "status");
  if (!status.empty() && status != "up" && status != "down")
    return writeError(res, 400, "status must be 'up' or 'down'");
  const std::string role = Q(req, "role");
  if (!role.empty() && role != "head" && role != "transit" && role != "tail")
    return writeError(res, 400, "role must be 'head', 'transit', or 'tail'");
  const Page p = parsePagination(req);
  store::MPLSTunnelListFilter f{.DeviceID = Q(req, "device_id"),
                                .Status = status,
                                .Role = role,
                                .AllObservations = Q(req, "include") == "transit" || role == "transit" || role == "tail",
                                .Limit = static_cast<int>(p.limit),
                                .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.mpls.ListMPLSTunnels(req.ctx, req.Param("networkID"), f);
  if (!page) return writeInternalError(res, page.error(), "list mpls tunnels");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

void BGPViewsHandler::GetMPLSTunnel(Request& req, Response& res) {
  auto t = st_.mpls.GetMPLSTunnel(req.ctx, req.Param("id"));
  if (!t) {
    if (store::IsNotFound(t.error())) return writeError(res, 404, "mpls tunnel not found");
    return writeInternalError(res, t.error(), "get mpls tunnel");
  }
  writeJSON(res, 200, ToJSON(*t));
}

}  // namespace lantix::api::handlers
