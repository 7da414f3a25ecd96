// BGP peer sessions, best paths, received paths, the per-AS summary and the next-hop
// mapping, live or at an instant of the interval history.
#include <charconv>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/api/handlers/scope.h"
#include "internal/store/bgp.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

constexpr std::string_view kNoHistoryNotice =
    "No BGP history recorded at the selected time — BGP history may not cover this period.";
constexpr std::string_view kNoFullRIBNotice =
    "Per-peer path history is not available in time-travel mode (requires full-RIB history).";

// A JSON string as the generic writer puts it (HTML-sensitive characters escaped):
// plain text is copied, anything else goes through the generic writer itself.
void AppendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  std::string text = encodeJSON(json(std::string(s)));
  text.pop_back();  // the newline
  out += text;
}

void AppendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string encodeBGPRoutes(const std::vector<store::BGPBestPath>& routes) {
  std::string out;
  out.reserve(routes.size() * 400 + 2);
  out.push_back('[');
  bool first_route = true;
  for (const auto& v : routes) {
    if (!first_route) out.push_back(',');
    first_route = false;
    out.push_back('{');
    AppendKey(out, "as_id", true);
    AppendString(out, v.ASID);
    AppendKey(out, "routing_domain_id");
    AppendString(out, v.RoutingDomainID);
    AppendKey(out, "prefix");
    AppendString(out, v.Prefix);
    AppendKey(out, "device_id");
    AppendString(out, v.DeviceID);
    AppendKey(out, "next_hop");
    AppendString(out, v.NextHop);
    if (v.NextHopDeviceID) {
      AppendKey(out, "next_hop_device_id");
      AppendString(out, *v.NextHopDeviceID);
    }
    if (v.OriginAS) {
      AppendKey(out, "origin_as");
      AppendInt(out, *v.OriginAS);
    }
    AppendKey(out, "as_path");
    AppendString(out, v.ASPath);
    if (v.LocalPref) {
      AppendKey(out, "local_pref");
      AppendInt(out, *v.LocalPref);
    }
    AppendKey(out, "med");
    AppendInt(out, v.MED);
    if (!v.Communities.empty()) {
      AppendKey(out, "communities");
      AppendString(out, v.Communities);
    }
    if (v.SourcePeerID) {
      AppendKey(out, "source_peer_id");
      AppendString(out, *v.SourcePeerID);
    }
    if (v.SourcePeerType) {
      AppendKey(out, "source_peer_type");
      AppendString(out, *v.SourcePeerType);
    }
    if (v.IGPMetric) {
      AppendKey(out, "igp_metric");
      AppendInt(out, *v.IGPMetric);
    }
    AppendKey(out, "source");
    AppendString(out, v.Source);
    AppendKey(out, "ecmp_count");
    AppendInt(out, v.ECMPCount);
    if (!v.DecidingStep.empty()) {
      AppendKey(out, "deciding_step");
      AppendString(out, v.DecidingStep);
    }
    AppendKey(out, "path_count");
    AppendInt(out, v.PathCount);
    AppendKey(out, "updated_at");
    AppendString(out, FormatRFC3339(v.UpdatedAt));
    if (!v.DeviceHostname.empty()) {
      AppendKey(out, "device_hostname");
      AppendString(out, v.DeviceHostname);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

void BGPViewsHandler::ListBGPPeers(Request& req, Response& res) {
  store::BGPPeerFilter f{.DeviceID = Q(req, "device_id"),
                         .ASID = Q(req, "as_id"),
                         .TargetID = Q(req, "target_id"),
                         .State = Q(req, "state"),
                         .PeerType = Q(req, "peer_type"),
                         .AF = Q(req, "af")};
  const int64_t limit = BoundedCount(req, "limit", 50, 1000);
  const int64_t offset = Offset(req, "offset", INT64_MAX);
  auto at = parseAtParam(res, req, now());
  if (!at) return;
  const bool historic = *at != Time{};
  auto page = historic ? st_.bgp.ListBGPPeersAt(req.ctx, f, limit, offset, *at)
                       : st_.bgp.ListBGPPeers(req.ctx, store::PaginationParams{.Limit = limit, .Offset = offset}, f);
  if (!page) return writeInternalError(res, page.error(), "list bgp peers");
  json j;
  j["peers"] = ToArray(page->first);
  j["total"] = page->second.Total;
  j["up"] = page->second.Up;
  j["unique_peers"] = page->second.UniquePeers;
  j["limit"] = limit;
  j["offset"] = offset;
  if (historic && page->second.Total == 0) j["notice"] = kNoHistoryNotice;
  writeJSON(res, 200, j);
}

void BGPViewsHandler::ListBGPRoutes(Request& req, Response& res) {
  store::BGPRouteFilter f{.ASID = Q(req, "as_id"),
                          .Prefix = Q(req, "prefix"),
                          .Match = Q(req, "match"),
                          .DeviceID = Q(req, "device_id"),
                          .SelectingDeviceID = Q(req, "selecting_device_id"),
                          .OriginAS = Decimal<int64_t>(Q(req, "origin_as")),
                          .NextHop = Q(req, "next_hop"),
                          .Community = Q(req, "community"),
                          .AF = Q(req, "af")};
  const int64_t limit = BoundedCount(req, "limit", 50, 10000);
  const int64_t offset = Offset(req, "offset", 100000);
  auto at = parseAtParam(res, req, now());
  if (!at) return;
  const bool historic = *at != Time{};
  auto page = historic ? st_.bgp.ListBGPBestPathsAt(req.ctx, f, limit, offset, *at)
                       : st_.bgp.ListBGPBestPaths(req.ctx, store::PaginationParams{.Limit = limit, .Offset = offset}, f);
  if (!page) return writeInternalError(res, page.error(), "list bgp routes");
  json tail;
  tail["total"] = page->second.Total;
  tail["unique_prefixes"] = page->second.UniquePrefixes;
  tail["limit"] = limit;
  tail["offset"] = offset;
  if (historic && page->second.Total == 0) tail["notice"] = kNoHistoryNotice;
  // {"routes":[...], then the rest as the generic writer puts it.
  const std::string rest = encodeJSON(tail);
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = "{\"routes\":" + encodeBGPRoutes(page->first) + "," + rest.substr(1);
}

void BGPViewsHandler::ListBGPRIBPaths(Request& req, Response& res) {
  const std::string prefix = Q(req, "prefix"), device = Q(req, "device_id"), as_id = Q(req, "as_id");
  if (prefix.empty() || device.empty() || as_id.empty())
    return writeError(res, 400, "prefix, device_id and as_id query parameters are required");
  auto at = parseAtParam(res, req, now());
  if (!at) return;
  json j;
  j["prefix"] = prefix;
  j["device_id"] = device;
  if (*at == Time{}) {
    auto paths = st_.bgp.ListBGPRIBPaths(req.ctx, prefix, device, as_id);
    if (!paths) return writeInternalError(res, paths.error(), "list bgp rib paths");
    j["paths"] = ToArray(*paths);
    j["path_count"] = paths->size();
    return writeJSON(res, 200, j);
  }
  auto full = st_.bgp.BGPHasFullRIBHistoryAt(req.ctx, {as_id}, *at);
  if (!full) return writeInternalError(res, full.error(), "full-rib history capability check");
  if (!*full) {
    j["paths"] = json::array();
    j["path_count"] = 0;
    j["notice"] = kNoFullRIBNotice;
    return writeJSON(res, 200, j);
  }
  auto found = st_.bgp.ListBGPRIBEntriesByPrefixesAt(req.ctx, {store::PrefixDevicePair{prefix, device}}, as_id, *at);
  if (!found) return writeInternalError(res, found.error(), "list bgp rib paths at");
  std::vector<store::BGPRIBEntry> paths;
  // One pair was asked for: every entry the store filed belongs to it.
  for (auto& [key, list] : *found) paths.insert(paths.end(), list.begin(), list.end());
  j["paths"] = ToArray(paths);
  j["path_count"] = paths.size();
  if (paths.empty()) j["notice"] = kNoHistoryNotice;
  writeJSON(res, 200, j);
}

void BGPViewsHandler::GetBGPSummary(Request& req, Response& res) {
  const std::string as_id = Q(req, "as_id");
  if (as_id.empty()) return writeError(res, 400, "as_id query parameter is required");
  auto s = st_.bgp.GetBGPSummary(req.ctx, as_id);
  if (!s) return writeInternalError(res, s.error(), "get bgp summary");
  writeJSON(res, 200, ToJSON(*s));
}

void BGPViewsHandler::GetASBRMapping(Request& req, Response& res) {
  auto list = st_.bgp.ListBGPNextHopMappings(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list bgp next-hop mappings");
  writeJSON(res, 200, ToArray(*list));
}

void BGPViewsHandler::Bind(httpd::Bindings& b) {
  using H = BGPViewsHandler;
  bindEndpoints<H>(b, this, {
      {"ListBMPTargets", &H::ListBMPTargets},
      {"GetBMPTarget", &H::GetBMPTarget},
      {"CreateBMPTarget", &H::CreateBMPTarget},
      {"UpdateBMPTarget", &H::UpdateBMPTarget},
      {"ToggleBMPTarget", &H::ToggleBMPTarget},
      {"DeleteBMPTarget", &H::DeleteBMPTarget},
      {"ListBGPPeers", &H::ListBGPPeers},
      {"ListBGPRoutes", &H::ListBGPRoutes},
      {"ListBGPRIBPaths", &H::ListBGPRIBPaths},
      {"GetBGPSummary", &H::GetBGPSummary},
      {"GetASBRMapping", &H::GetASBRMapping},
      {"ListBGPLSPeers", &H::ListBGPLSPeers},
      {"GetBGPLSPeer", &H::GetBGPLSPeer},
      {"CreateBGPLSPeer", &H::CreateBGPLSPeer},
      {"UpdateBGPLSPeer", &H::UpdateBGPLSPeer},
      {"ToggleBGPLSPeer", &H::ToggleBGPLSPeer},
      {"DeleteBGPLSPeer", &H::DeleteBGPLSPeer},
      {"ListBGPLSObjects", &H::ListBGPLSObjects},
      {"GetPolicyAssociations", &H::GetPolicyAssociations},
      {"ListEVPNInstances", &H::ListEVPNInstances},
      {"GetEVPNInstance", &H::GetEVPNInstance},
      {"ListEVPNSegments", &H::ListEVPNSegments},
      {"ListMPLSTunnels", &H::ListMPLSTunnels},
      {"GetMPLSTunnel", &H::GetMPLSTunnel},
      {"ListL3VPNVRFs", &H::ListL3VPNVRFs},
      {"ListL3VPNs", &H::ListL3VPNs},
      {"GetL3VPNVRF", &H::GetL3VPNVRF},
      {"ListMPLSPseudowires", &H::ListMPLSPseudowires},
      {"GetMPLSPseudowire", &H::GetMPLSPseudowire},
      {"ListVPWSWires", &H::ListVPWSWires},
      {"ListVPLSInstances", &H::ListVPLSInstances},
      {"BoostTraffic", &H::BoostTraffic},
      {"GetBulkLinkUtilization", &H::GetBulkLinkUtilization},
      {"GetInterfaceTraffic", &H::GetInterfaceTraffic},
      {"GetInterfaceUtilizationHistory", &H::GetInterfaceUtilizationHistory},
      {"GetLinkTraffic", &H::GetLinkTraffic},
      {"GetDeviceTraffic", &H::GetDeviceTraffic},
      {"GetTrafficHistory", &H::GetTrafficHistory},
      {"GetBGPASFlowGraph", &H::GetBGPASFlowGraph},
      {"GetBGPASFlowMovers", &H::GetBGPASFlowMovers},
      {"GetBGPASDetail", &H::GetBGPASDetail},
      {"GetBGPHistoryScenario", &H::GetBGPHistoryScenario},
      {"GetBGPHistoryBins", &H::GetBGPHistoryBins},
      {"GetBGPHistoryCandidates", &H::GetBGPHistoryCandidates},
      {"GetBGPPeerStatHistory", &H::GetBGPPeerStatHistory},
      {"GetBGPPathHalfLife", &H::GetBGPPathHalfLife},
      {"GetBGPBlindSpots", &H::GetBGPBlindSpots},
      {"GetBGPChurnShapes", &H::GetBGPChurnShapes},
      {"ImportBGPROAs", &H::ImportBGPROAs},
      {"GetBGPROASummary", &H::GetBGPROASummary},
      {"GetBGPSecurityReport", &H::GetBGPSecurityReport},
      {"GetBGPSelectionFunnel", &H::GetBGPSelectionFunnel},
  });
}

}  // namespace lantix::api::handlers
