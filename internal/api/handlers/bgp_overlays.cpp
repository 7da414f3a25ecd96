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

const Endpoint BGPViewsHandler::kListEVPNInstances = {
.summary = "A network's EVPN instances",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListEVPNInstances(Request& req, Response& res) {
  const Input in(req, kListEVPNInstances);
  auto list = st_.evpn.ListEVPNInstances(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list evpn instances");
  writeJSON(res, 200, ToArray(*list));
}

const Endpoint BGPViewsHandler::kGetEVPNInstance = {
.summary = "One EVPN instance",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetEVPNInstance(Request& req, Response& res) {
  const Input in(req, kGetEVPNInstance);
  auto d = st_.evpn.GetEVPNInstance(req.ctx, in.Path("id"));
  if (!d) {
    if (store::IsNotFound(d.error())) return writeError(res, 404, "evpn instance not found");
    return writeInternalError(res, d.error(), "get evpn instance");
  }
  writeJSON(res, 200, ToJSON(*d));
}

const Endpoint BGPViewsHandler::kListEVPNSegments = {
.summary = "A network's EVPN Ethernet segments",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListEVPNSegments(Request& req, Response& res) {
  const Input in(req, kListEVPNSegments);
  auto list = st_.evpn.ListEVPNSegments(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list evpn segments");
  writeJSON(res, 200, ToArray(*list));
}

const Endpoint BGPViewsHandler::kListMPLSTunnels = {
.summary = "A network's MPLS tunnels",
    .params = Params({{PathParam("networkID", "The network's ID."),
         {.name = "status", .description = "Only records in this state."},
         {.name = "role", .description = "Only tunnels where the device has this role."},
         {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "include", .description = "Extra parts of the answer, separated by commas."}}, kPageParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListMPLSTunnels(Request& req, Response& res) {
  const Input in(req, kListMPLSTunnels);
  const std::string status = Q(in, "status");
  if (!status.empty() && status != "up" && status != "down")
    return writeError(res, 400, "status must be 'up' or 'down'");
  const std::string role = Q(in, "role");
  if (!role.empty() && role != "head" && role != "transit" && role != "tail")
    return writeError(res, 400, "role must be 'head', 'transit', or 'tail'");
  const Page p = parsePagination(in);
  store::MPLSTunnelListFilter f{.DeviceID = Q(in, "device_id"),
                                .Status = status,
                                .Role = role,
                                .AllObservations = Q(in, "include") == "transit" || role == "transit" || role == "tail",
                                .Limit = static_cast<int>(p.limit),
                                .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.mpls.ListMPLSTunnels(req.ctx, in.Path("networkID"), f);
  if (!page) return writeInternalError(res, page.error(), "list mpls tunnels");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

const Endpoint BGPViewsHandler::kGetMPLSTunnel = {
.summary = "One MPLS tunnel",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetMPLSTunnel(Request& req, Response& res) {
  const Input in(req, kGetMPLSTunnel);
  auto t = st_.mpls.GetMPLSTunnel(req.ctx, in.Path("id"));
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

const Endpoint BGPViewsHandler::kListL3VPNVRFs = {
.summary = "A network's L3VPN VRFs",
    .params = Params({{PathParam("networkID", "The network's ID."),
         {.name = "status", .description = "Only records in this state."},
         {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "l3vpn", .description = "Only the VRFs of this VPN."}}, kPageParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListL3VPNVRFs(Request& req, Response& res) {
  const Input in(req, kListL3VPNVRFs);
  const std::string status = Q(in, "status");
  if (!StatusFilter(res, status)) return;
  const Page p = parsePagination(in);
  store::MPLSL3VPNVRFFilter f{.DeviceID = Q(in, "device_id"),
                              .L3VPN = Q(in, "l3vpn"),
                              .Status = status,
                              .Limit = static_cast<int>(p.limit),
                              .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.vpn.ListL3VPNVRFs(req.ctx, in.Path("networkID"), f);
  if (!page) return writeInternalError(res, page.error(), "list l3vpn vrfs");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

const Endpoint BGPViewsHandler::kListL3VPNs = {
.summary = "A network's L3VPNs",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListL3VPNs(Request& req, Response& res) {
  const Input in(req, kListL3VPNs);
  auto list = st_.vpn.ListL3VPNs(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list l3vpns");
  writeJSON(res, 200, ToArray(*list));
}

const Endpoint BGPViewsHandler::kGetL3VPNVRF = {
.summary = "One L3VPN VRF",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetL3VPNVRF(Request& req, Response& res) {
  const Input in(req, kGetL3VPNVRF);
  auto v = st_.vpn.GetL3VPNVRF(req.ctx, in.Path("id"));
  if (!v) {
    if (store::IsNotFound(v.error())) return writeError(res, 404, "l3vpn vrf not found");
    return writeInternalError(res, v.error(), "get l3vpn vrf");
  }
  writeJSON(res, 200, ToJSON(*v));
}

const Endpoint BGPViewsHandler::kListMPLSPseudowires = {
.summary = "A network's pseudowires",
    .params = Params({{PathParam("networkID", "The network's ID."),
         {.name = "status", .description = "Only records in this state."},
         {.name = "pw_id", .description = "Only this pseudowire ID."},
         {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."}}, kPageParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListMPLSPseudowires(Request& req, Response& res) {
  const Input in(req, kListMPLSPseudowires);
  const std::string status = Q(in, "status");
  if (!StatusFilter(res, status)) return;
  int64_t pw_id = 0;
  if (const std::string text = Q(in, "pw_id"); !text.empty()) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pw_id);
    if (ec != std::errc() || end != text.data() + text.size() || pw_id < 0) {
      return writeError(res, 400, "pw_id must be a non-negative integer");
    }
  }
  const Page p = parsePagination(in);
  store::MPLSPseudowireFilter f{.DeviceID = Q(in, "device_id"),
                                .PWID = pw_id,
                                .Status = status,
                                .Limit = static_cast<int>(p.limit),
                                .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.vpn.ListMPLSPseudowires(req.ctx, in.Path("networkID"), f);
  if (!page) return writeInternalError(res, page.error(), "list mpls pseudowires");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

const Endpoint BGPViewsHandler::kGetMPLSPseudowire = {
.summary = "One pseudowire",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetMPLSPseudowire(Request& req, Response& res) {
  const Input in(req, kGetMPLSPseudowire);
  auto pw = st_.vpn.GetMPLSPseudowire(req.ctx, in.Path("id"));
  if (!pw) {
    if (store::IsNotFound(pw.error())) return writeError(res, 404, "pseudowire not found");
    return writeInternalError(res, pw.error(), "get mpls pseudowire");
  }
  writeJSON(res, 200, ToJSON(*pw));
}

const Endpoint BGPViewsHandler::kListVPWSWires = {
.summary = "A network's VPWS wires",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListVPWSWires(Request& req, Response& res) {
  const Input in(req, kListVPWSWires);
  auto list = st_.vpn.ListVPWSWires(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list vpws wires");
  writeJSON(res, 200, ToArray(*list));
}

const Endpoint BGPViewsHandler::kListVPLSInstances = {
.summary = "A network's VPLS instances",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListVPLSInstances(Request& req, Response& res) {
  const Input in(req, kListVPLSInstances);
  auto list = st_.vpn.ListVPLSInstances(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, list.error(), "list vpls instances");
  writeJSON(res, 200, ToArray(*list));
}

}  // namespace lantix::api::handlers
