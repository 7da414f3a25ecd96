// The BGP views group: BMP target and BGP-LS peer administration, the BGP peer,
// route, RIB-path and summary views (live or at an instant), the staged BGP-LS
// objects and SR policy associations, the EVPN and MPLS tunnel overlays, the traffic
// boost, the AS-flow, history and intelligence analyses, and the ROA import with the
// security report and the selection funnel. Sources: bgp_targets.cpp, bgp_views.cpp,
// bgpls.cpp, bgp_overlays.cpp, traffic_boost.cpp, bgp_asflow.cpp, bgp_history.cpp,
// bgp_roa.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/base/time.h"

namespace lantix::store {
class Store;
class BGPStore;
class BGPLSStore;
class BGPAnalyticsStore;
class EVPNStore;
class MPLSTunnelStore;
class MPLSVPNStore;
class RoutingHierarchyStore;
class TopologyStore;
class TrafficStore;
struct BGPHistoryFilter;
struct BGPROAEntry;
struct BGPBestPath;
}  // namespace lantix::store

namespace lantix::api::handlers {

// ---- ROA import parsing (shared with the benchmarks) ----

// The most entries one import may carry.
inline constexpr size_t kMaxROAImportEntries = 200000;

// The authorised origin AS of one ROA entry from its raw JSON text: a JSON number, or
// a JSON string holding the number, optionally led by "AS" or "as". Errors: "missing
// asn" for empty text or null, the decoder's text otherwise.
Result<int64_t> parseROAASN(std::string_view raw);

// The entries of an import body {"roas": [...]}, each checked (AS number in range,
// prefix, maximum length within the prefix length and the address width) and in its
// stored form (host bits cleared). The error's message is the 400 message the import
// answers with; nothing is returned on the first bad entry.
Result<std::vector<store::BGPROAEntry>> parseROAImport(std::string_view body);

// The JSON array of best paths as the routes view writes it: byte for byte what the
// generic writer makes of the records, without building a document first (a page
// holds up to 10,000 routes).
std::string encodeBGPRoutes(const std::vector<store::BGPBestPath>& routes);

class BGPViewsHandler : public GroupBase {
 public:
  struct Stores {
    store::BGPStore& bgp;
    store::BGPLSStore& bgpls;
    store::BGPAnalyticsStore& analytics;
    store::EVPNStore& evpn;
    store::MPLSTunnelStore& mpls;
    store::MPLSVPNStore& vpn;
    store::RoutingHierarchyStore& hierarchy;
    store::TopologyStore& topology;
    store::TrafficStore& traffic;
  };
  // Deleting a target with its peers and reading a policy with its evidence each run
  // in one transaction: the whole store for those, the narrow contracts elsewhere.
  BGPViewsHandler(HandlerContext& hc, store::Store& tx, Stores st) : GroupBase(hc), store_(tx), st_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  // BMP targets.
  void ListBMPTargets(Request& req, Response& res);
  void GetBMPTarget(Request& req, Response& res);
  void CreateBMPTarget(Request& req, Response& res);
  void UpdateBMPTarget(Request& req, Response& res);
  void ToggleBMPTarget(Request& req, Response& res);
  void DeleteBMPTarget(Request& req, Response& res);

  // Peers, routes, RIB paths, summary, next hops.
  void ListBGPPeers(Request& req, Response& res);
  void ListBGPRoutes(Request& req, Response& res);
  void ListBGPRIBPaths(Request& req, Response& res);
  void GetBGPSummary(Request& req, Response& res);
  void GetASBRMapping(Request& req, Response& res);

  // BGP-LS.
  void ListBGPLSPeers(Request& req, Response& res);
  void GetBGPLSPeer(Request& req, Response& res);
  void CreateBGPLSPeer(Request& req, Response& res);
  void UpdateBGPLSPeer(Request& req, Response& res);
  void ToggleBGPLSPeer(Request& req, Response& res);
  void DeleteBGPLSPeer(Request& req, Response& res);
  void ListBGPLSObjects(Request& req, Response& res);
  void GetPolicyAssociations(Request& req, Response& res);

  // Overlays.
  void ListEVPNInstances(Request& req, Response& res);
  void GetEVPNInstance(Request& req, Response& res);
  void ListEVPNSegments(Request& req, Response& res);
  void ListMPLSTunnels(Request& req, Response& res);
  void GetMPLSTunnel(Request& req, Response& res);
  void ListL3VPNVRFs(Request& req, Response& res);
  void ListL3VPNs(Request& req, Response& res);
  void GetL3VPNVRF(Request& req, Response& res);
  void ListMPLSPseudowires(Request& req, Response& res);
  void GetMPLSPseudowire(Request& req, Response& res);
  void ListVPWSWires(Request& req, Response& res);
  void ListVPLSInstances(Request& req, Response& res);

  // Traffic.
  void BoostTraffic(Request& req, Response& res);
  void GetBulkLinkUtilization(Request& req, Response& res);
  void GetInterfaceTraffic(Request& req, Response& res);
  void GetInterfaceUtilizationHistory(Request& req, Response& res);
  void GetLinkTraffic(Request& req, Response& res);
  void GetDeviceTraffic(Request& req, Response& res);
  void GetTrafficHistory(Request& req, Response& res);

  // AS flows.
  void GetBGPASFlowGraph(Request& req, Response& res);
  void GetBGPASFlowMovers(Request& req, Response& res);
  void GetBGPASDetail(Request& req, Response& res);

  // History and intelligence.
  void GetBGPHistoryScenario(Request& req, Response& res);
  void GetBGPHistoryBins(Request& req, Response& res);
  void GetBGPHistoryCandidates(Request& req, Response& res);
  void GetBGPPeerStatHistory(Request& req, Response& res);
  void GetBGPPathHalfLife(Request& req, Response& res);
  void GetBGPBlindSpots(Request& req, Response& res);
  void GetBGPChurnShapes(Request& req, Response& res);

  // ROAs, security report, selection funnel.
  void ImportBGPROAs(Request& req, Response& res);
  void GetBGPROASummary(Request& req, Response& res);
  void GetBGPSecurityReport(Request& req, Response& res);
  void GetBGPSelectionFunnel(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListBGPPeers, kListBGPRoutes, kListBGPRIBPaths, kGetBGPSummary, kGetASBRMapping, kListEVPNInstances, kGetEVPNInstance, kListEVPNSegments, kListMPLSTunnels, kGetMPLSTunnel, kListL3VPNVRFs, kListL3VPNs, kGetL3VPNVRF, kListMPLSPseudowires, kGetMPLSPseudowire, kListVPWSWires, kListVPLSInstances, kGetBGPHistoryScenario, kGetBGPHistoryBins, kGetBGPHistoryCandidates, kGetBGPPeerStatHistory, kGetBGPPathHalfLife, kGetBGPBlindSpots, kGetBGPChurnShapes, kGetBGPASFlowGraph, kGetBGPASFlowMovers, kGetBGPASDetail, kImportBGPROAs, kGetBGPROASummary, kGetBGPSecurityReport, kGetBGPSelectionFunnel, kListBMPTargets, kGetBMPTarget, kCreateBMPTarget, kUpdateBMPTarget, kToggleBMPTarget, kDeleteBMPTarget, kListBGPLSPeers, kGetBGPLSPeer, kCreateBGPLSPeer, kUpdateBGPLSPeer, kToggleBGPLSPeer, kDeleteBGPLSPeer, kListBGPLSObjects, kGetPolicyAssociations, kGetInterfaceTraffic, kGetDeviceTraffic, kGetInterfaceUtilizationHistory, kGetTrafficHistory, kGetBulkLinkUtilization, kGetLinkTraffic, kBoostTraffic;

 private:
  struct Window {
    Time from, to;
  };
  Time now() const { return opts_.clock(); }
  // The AS-flow filter (af, as_id, routing_domain_id, device_id); nothing after 400.
  std::optional<store::BGPHistoryFilter> asFlowFilter(Response& res, const Input& req) const;
  // from and to, from strictly before to; nothing after 400.
  std::optional<Window> parseWindowParams(Response& res, const Input& req) const;
  // The routing domain named for a target or peer must exist and belong to its AS;
  // false after answering (400, or the server's failure to read it).
  bool validateRD(Response& res, const Context& ctx, const std::string& as_id, const std::string& rd_id) const;
  void publishConfigUpdated(std::string_view subject, const std::string& id) const;

  store::Store& store_;
  Stores st_;
};

}  // namespace lantix::api::handlers
