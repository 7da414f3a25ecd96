// The layer-2 group: LLDP/CDP neighbours in their scopes, the layer-2 topology,
// hiding neighbours, and the crawl's control. Source: l2.cpp.
#pragma once

#include <string>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/scope.h"

namespace lantix::store {
class L2Store;
class HierarchyStore;
class RoutingHierarchyStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

class L2Handler : public GroupBase, private AreaScope {
 public:
  L2Handler(HandlerContext& hc, store::L2Store& l2, store::HierarchyStore& hierarchy,
            store::RoutingHierarchyStore& routing_hierarchy)
      : GroupBase(hc), AreaScope(hierarchy, hc.log), l2_(l2), routing_hierarchy_(routing_hierarchy) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void ListL2Neighbors(Request& req, Response& res);
  void ListL2NeighborsByNetwork(Request& req, Response& res);
  void ListL2NeighborsScoped(Request& req, Response& res);
  void ListL2DiscoveredNeighbors(Request& req, Response& res);
  void ResetCrawlerQueue(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListL2Neighbors, kListL2NeighborsByNetwork, kListL2NeighborsScoped, kListL2DiscoveredNeighbors, kGetL2Topology, kGetL2TopologyGlobal, kSetL2NeighborHidden, kSetL2NeighborHiddenByChassisID, kTriggerL2Crawl, kResetL2Network, kResetCrawlerQueue;
  void GetL2TopologyGlobal(Request& req, Response& res);
  void GetL2Topology(Request& req, Response& res);
  void SetL2NeighborHidden(Request& req, Response& res);
  void SetL2NeighborHiddenByChassisID(Request& req, Response& res);
  void TriggerL2Crawl(Request& req, Response& res);
  void ResetL2Network(Request& req, Response& res);

 private:
  void listL2NeighborsPaginated(const Input& in, Response& res, const std::vector<std::string>& network_ids);

  store::L2Store& l2_;
  store::RoutingHierarchyStore& routing_hierarchy_;
};

}  // namespace lantix::api::handlers
