// The topology-reads group: the graph as the browser draws it with its history,
// diff and events; the conditional device and link lists with the topology and usage
// summaries; the area clouds, device neighbours and link detail. Sources:
// topology_graph.cpp, topology_events.cpp, topology_lists.cpp, list_etag.cpp,
// topology_views.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/scope.h"

namespace lantix::store {
class EventStore;
class GraphVersionStore;
class HierarchyStore;
class ISISStore;
class IncidentStore;
class InterfaceStore;
class LSDBStore;
class MembershipStore;
class ReportStore;
class RoutingHierarchyStore;
class SearchStore;
class SnapshotStore;
class TopologyStore;
struct AreaCloudOverview;
}  // namespace lantix::store

namespace lantix::api::handlers {

class TopologyHandler : public GroupBase, private AreaScope {
 public:
  // The read contracts of the topology this group answers from.
  struct Stores {
    store::TopologyStore& topology;
    store::SnapshotStore& snapshots;
    store::HierarchyStore& hierarchy;
    store::RoutingHierarchyStore& routing_hierarchy;
    store::InterfaceStore& interfaces;
    store::MembershipStore& memberships;
    store::SearchStore& search;
    store::EventStore& events;
    store::IncidentStore& incidents;
    store::GraphVersionStore& graph_versions;
    store::ReportStore& reports;
    store::LSDBStore& lsdb;
    store::ISISStore& isis;
  };
  TopologyHandler(HandlerContext& hc, Stores st) : GroupBase(hc), AreaScope(st.hierarchy, hc.log), stores_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void GetTopologyGraph(Request& req, Response& res);
  void GetSnapshotTimeline(Request& req, Response& res);
  void GetStaleAreasAt(Request& req, Response& res);
  void GetTopologyDiff(Request& req, Response& res);
  void ListTopologyEvents(Request& req, Response& res);
  void ListDevices(Request& req, Response& res);
  void ListLinks(Request& req, Response& res);
  void GetTopologyGraphSummary(Request& req, Response& res);
  void GetUsageSummary(Request& req, Response& res);
  void GetAreaClouds(Request& req, Response& res);
  void GetDeviceNeighbors(Request& req, Response& res);
  void GetLinkDetail(Request& req, Response& res);

  // What each migrated endpoint reads and answers (beside its handler).
  static const Endpoint kListDevices, kListLinks, kGetTopologyGraphSummary, kGetUsageSummary, kGetDeviceNeighbors,
      kGetLinkDetail, kGetTopologyGraph, kGetSnapshotTimeline, kGetStaleAreasAt, kGetTopologyDiff, kListTopologyEvents,
      kGetAreaClouds;

  static bool matchesListETag(const std::vector<std::string_view>& values, std::string_view own);
  // Query parameters sorted by name (values in their given order), percent-encoded.
  static std::string canonicalQuery(std::string_view raw);
  static std::string listETag(const Request& req, std::string_view body);

 private:
  // The graph validator's number: snapshot hashes folded with the interface stamp,
  // the device names and the display settings.
  uint64_t foldEnrichmentIntoHash(const Context& ctx, uint64_t version, const std::vector<std::string>& area_ids);
  uint64_t foldPresentationIntoHash(const Context& ctx, uint64_t version, const std::vector<std::string>& area_ids);
  void listScopedDevices(const Input& in, Response& res);
  void listScopedLinks(const Input& in, Response& res);
  // The list envelope with a weak validator over the request's identity and the page's
  // bytes; 304 without a body when "If-None-Match" already holds it.
  void writeConditionalList(Response& res, const Request& req, json list, int64_t total, int64_t limit,
                            int64_t offset) const;
  // The protocol instances of the request's scope (pi_id, rd_id, network_id, first
  // non-empty wins); nothing after answering 400, 404 or 500.
  std::optional<std::vector<std::string>> resolveAreaCloudScope(Response& res, const Input& req) const;
  Result<std::vector<std::string>> getAreaIDsForPIs(const Context& ctx, const std::vector<std::string>& pi_ids) const;
  // The live overview's weak validator; empty when no area of it has a snapshot.
  std::string computeAreaCloudETag(const Context& ctx, const store::AreaCloudOverview& overview) const;

  Stores stores_;
};

}  // namespace lantix::api::handlers
