// The service overlays of one network: EVPN services and Ethernet segments as the BMP
// feed recorded them, and MPLS TE tunnels as the SNMP poller did. The roll-ups are
// the store's; these views validate the filters and write what it returns.
#include <algorithm>
#include <charconv>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/store/errors.h"
#include "internal/store/evpn.h"
#include "internal/store/mpls.h"
#include "internal/store/mpls_vpn.h"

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

// ---- L3VPN VRFs and services, pseudowires, VPWS and VPLS ----

namespace {

// "", "up" or "down" exactly; nothing after answering 400.
bool StatusFilter(Response& res, const std::string& status) {
  if (status.empty() || status == "up" || status == "down") return true;
  writeError(res, 400, "status must be 'up' or 'down'");
  return false;
}

}  // namespace

void BGPViewsHandler::ListL3VPNVRFs(Request& req, Response& res) {
  const std::string status = Q(req, "status");
  if (!StatusFilter(res, status)) return;
  const Page p = parsePagination(req);
  store::MPLSL3VPNVRFFilter f{.DeviceID = Q(req, "device_id"),
                              .L3VPN = Q(req, "l3vpn"),
                              .Status = status,
                              .Limit = static_cast<int>(p.limit),
                              .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.vpn.ListL3VPNVRFs(req.ctx, req.Param("networkID"), f);
  if (!page) return writeInternalError(res, page.error(), "list l3vpn vrfs");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

void BGPViewsHandler::ListL3VPNs(Request& req, Response& res) {
  auto list = st_.vpn.ListL3VPNs(req.ctx, req.Param("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list l3vpns");
  writeJSON(res, 200, ToArray(*list));
}

void BGPViewsHandler::GetL3VPNVRF(Request& req, Response& res) {
  auto v = st_.vpn.GetL3VPNVRF(req.ctx, req.Param("id"));
  if (!v) {
    if (store::IsNotFound(v.error())) return writeError(res, 404, "l3vpn vrf not found");
    return writeInternalError(res, v.error(), "get l3vpn vrf");
  }
  writeJSON(res, 200, ToJSON(*v));
}

void BGPViewsHandler::ListMPLSPseudowires(Request& req, Response& res) {
  const std::string status = Q(req, "status");
  if (!StatusFilter(res, status)) return;
  int64_t pw_id = 0;
  if (const std::string text = Q(req, "pw_id"); !text.empty()) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pw_id);
    if (ec != std::errc() || end != text.data() + text.size() || pw_id < 0) {
      return writeError(res, 400, "pw_id must be a non-negative integer");
    }
  }
  const Page p = parsePagination(req);
  store::MPLSPseudowireFilter f{.DeviceID = Q(req, "device_id"),
                                .PWID = pw_id,
                                .Status = status,
                                .Limit = static_cast<int>(p.limit),
                                .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.vpn.ListMPLSPseudowires(req.ctx, req.Param("networkID"), f);
  if (!page) return writeInternalError(res, page.error(), "list mpls pseudowires");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

void BGPViewsHandler::GetMPLSPseudowire(Request& req, Response& res) {
  auto pw = st_.vpn.GetMPLSPseudowire(req.ctx, req.Param("id"));
  if (!pw) {
    if (store::IsNotFound(pw.error())) return writeError(res, 404, "pseudowire not found");
    return writeInternalError(res, pw.error(), "get mpls pseudowire");
  }
  writeJSON(res, 200, ToJSON(*pw));
}

void BGPViewsHandler::ListVPWSWires(Request& req, Response& res) {
  auto list = st_.vpn.ListVPWSWires(req.ctx, req.Param("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list vpws wires");
  writeJSON(res, 200, ToArray(*list));
}

void BGPViewsHandler::ListVPLSInstances(Request& req, Response& res) {
  auto list = st_.vpn.ListVPLSInstances(req.ctx, req.Param("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list vpls instances");
  writeJSON(res, 200, ToArray(*list));
}

}  // namespace lantix::api::handlers
