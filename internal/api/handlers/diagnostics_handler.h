// The diagnostics group: single points of failure, configuration checks, address
// conflicts, stability and change reports, the shortest-path tree of a router, IS-IS
// local repair, and the dependency report with the impact of losing one dependency.
// All of it is read-only and computed per request from the stored state. Sources:
// diagnostics_spof.cpp, diagnostics_config.cpp, diagnostics_stability.cpp,
// diagnostics_spf_tree.cpp, diagnostics_dependencies.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/scope.h"
#include "internal/base/answer_list.h"
#include "internal/store/bgp_analytics.h"
#include "internal/store/topology.h"
#include "internal/topology/spf/spf.h"

namespace lantix::store {
class SearchStore;
class HierarchyStore;
class RoutingHierarchyStore;
class InterfaceStore;
class ReportStore;
class TopologyStore;
class SnapshotStore;
class LSDBStore;
class SegmentRoutingStore;
class BGPAnalyticsStore;
class BGPStore;
class SRLGStore;
class L2Store;
class StubNetworkStore;
class RouteStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

// ---- the analyses, without HTTP (tests and benchmarks call them directly) ----

struct SPOFDevice {
  std::string DeviceID;
  int AffectedComponents = 0;
};
struct SPOFBridge {
  std::string LinkID;
  std::string SourceDeviceID;  // the parent in the search
  std::string TargetDeviceID;  // the child
  int AffectedComponents = 0;
};
struct SPOFResult {
  std::vector<SPOFDevice> ArticulationPoints;  // by device ID
  std::vector<SPOFBridge> Bridges;             // as each child's subtree closes
};

// Articulation points and bridges of the up links between non-collector devices,
// found by one iterative low-link search whose numbers also give how many connected
// parts the usable graph has without each device or link. A device pair joined by
// two or more up links of one area is never a bridge; its links in different areas
// (two levels, two protocols over one circuit) count as one.
SPOFResult findSPOF(const store::TopologyGraph& graph);

// The window of the stability and change reports: "" is 24 hours; a positive
// duration text ("36h", "1h30m") that; "7d" and "30d" 7 and 30 days; anything else
// 24 hours. `understood` tells whether the text was one of those forms.
std::chrono::nanoseconds parsePeriod(std::string_view text, bool* understood = nullptr);
// The window text an answer echoes: the text sent when it was understood, "24h"
// when it was absent or not understood (the window then used).
std::string periodEcho(std::string_view text);

// One node of a router's shortest-path tree.
struct SPFTreeNode {
  std::string DeviceID;
  int64_t Cost = 0;
  int64_t LinkCost = 0;
  std::string LinkID;
  int ECMPCount = 0;  // 0 when reached over one path only
  std::vector<SPFTreeNode> Children;
};
// The tree of `root` over the graph's usable directed links, children by distance
// then device ID; built without recursion. `total` receives the node count.
SPFTreeNode buildSPFTree(const store::TopologyGraph& graph, const std::string& root, int64_t* total);

// "/32" for up to one address, "/0" from 2^32 on, else the prefix length that holds
// about n addresses, rounded to the nearest whole number.
std::string cidrEquivalent(int64_t n);
// The number of distinct IPv4 addresses the prefixes cover (other texts add nothing).
int64_t ipv4UniqueSpace(const std::vector<std::string>& prefixes);

// The dependency report's rows per neighbour AS, largest address space first as
// given: severity from the share of prefixes without alternative and the session
// count, and the stability columns from the window's session scorecards and path
// lifetimes (-1 where nothing is known).
json peerASSummaryRows(const std::vector<store::PeerASSummary>& rows, const std::vector<store::BGPPeerScorecard>& cards,
                       const std::vector<store::BGPPathHalfLifeRow>& half_life, bool full_rib);

// The dependency report's critical link pairs over its adjacency: those whose joint
// loss leaves three or more devices outside the largest part, all counted, the first
// within the list bound as records (display names from `name_of`, the SRLGs both
// links share from `shared_srlgs`, asked for the listed pairs only).
struct DependencyPairs {
  json pairs = json::array();
  size_t total = 0;
  bool truncated = false;
};
DependencyPairs dependencyCriticalPairs(const topology::spf::Adjacency& adj,
                                        const std::function<std::string(const std::string&)>& name_of,
                                        const std::function<json(const std::string&, const std::string&)>& shared_srlgs,
                                        ListBound bound = {});

// ---- the group ----

class DiagnosticsHandler : public GroupBase, private AreaScope {
 public:
  struct Stores {
    store::SearchStore& search;
    store::HierarchyStore& hierarchy;
    store::RoutingHierarchyStore& routing_hierarchy;
    store::InterfaceStore& interfaces;
    store::ReportStore& reports;
    store::TopologyStore& topology;
    store::SnapshotStore& snapshots;
    store::LSDBStore& lsdb;
    store::SegmentRoutingStore& segment_routing;
    store::BGPAnalyticsStore& bgp_analytics;
    store::BGPStore& bgp;
    store::SRLGStore& srlg;
    store::L2Store& l2;
    store::StubNetworkStore& stubs;
    store::RouteStore& routes;
  };
  DiagnosticsHandler(HandlerContext& hc, Stores st) : GroupBase(hc), AreaScope(st.hierarchy, hc.log), st_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void GetSPOF(Request& req, Response& res);
  void GetAsymmetricCosts(Request& req, Response& res);
  void GetTimerConsistency(Request& req, Response& res);
  void GetBestPractices(Request& req, Response& res);
  void GetIPConflicts(Request& req, Response& res);
  void GetStability(Request& req, Response& res);
  void GetStabilityReport(Request& req, Response& res);
  void GetChangeSummary(Request& req, Response& res);
  void GetSPFTree(Request& req, Response& res);
  void GetLocalRepair(Request& req, Response& res);
  void GetDependencyReport(Request& req, Response& res);
  void PostDependencyImpact(Request& req, Response& res);

  // What each migrated endpoint reads and answers (beside its handler).
  static const Endpoint kGetSPOF, kGetAsymmetricCosts, kGetTimerConsistency, kGetBestPractices, kGetIPConflicts,
      kGetStability, kGetSPFTree, kGetLocalRepair, kGetStabilityReport, kGetChangeSummary, kGetDependencyReport,
      kPostDependencyImpact;

 private:
  // Display names per router ID (or system ID) for the keys given; none when the read
  // fails (names are a courtesy of these answers, never a reason to fail them).
  std::map<std::string, std::string> namesByRouterID(const Context& ctx, const std::vector<std::string>& keys,
                                                      std::map<std::string, std::string>* hostnames = nullptr);
  Time now() const { return opts_.clock(); }

  Stores st_;
};

}  // namespace lantix::api::handlers
