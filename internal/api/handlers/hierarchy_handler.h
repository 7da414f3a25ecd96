// The hierarchy group: the reads and the administration of networks, autonomous
// systems, routing domains, protocol instances and areas (with device and link
// deletion, the tree and the deleted areas), and the shared-risk link groups.
// Sources: hierarchy_reads.cpp, hierarchy_admin.cpp, srlg_admin.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/hierarchy_schemas.h"

namespace lantix::store {
class Store;
class HierarchyStore;
class RoutingHierarchyStore;
class TopologyStore;
class SnapshotStore;
class SRLGStore;
class BGPStore;
class EigrpRecorderStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

// The path parameters of the hierarchy's nested routes, `depth` levels deep (1: the
// network, 5: down to the area).
inline std::vector<Param> HierarchyPath(int depth) {
  std::vector<Param> out;
  const char* names[] = {"networkID", "asID", "rdID", "piID", "areaID"};
  const char* what[] = {"The network's ID.", "The autonomous system's ID.", "The routing domain's ID.",
                        "The protocol instance's ID.", "The area's ID."};
  for (int i = 0; i < depth && i < 5; ++i) out.push_back(PathParam(names[i], what[i]));
  return out;
}

class HierarchyHandler : public GroupBase {
 public:
  struct Stores {
    store::HierarchyStore& hierarchy;
    store::RoutingHierarchyStore& routing_hierarchy;
    store::TopologyStore& topology;
    store::SnapshotStore& snapshots;
    store::SRLGStore& srlg;
    store::BGPStore& bgp;
    store::EigrpRecorderStore& eigrp_recorders;
  };
  // A deletion removes a subtree with its history in one transaction: the whole store
  // for the transactions, the narrow contracts for everything else.
  HierarchyHandler(HandlerContext& hc, store::Store& tx, Stores st) : GroupBase(hc), store_(tx), stores_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void ListNetworks(Request& req, Response& res);
  void GetNetwork(Request& req, Response& res);
  void ListASByNetwork(Request& req, Response& res);
  void GetAS(Request& req, Response& res);
  void ListRoutingDomains(Request& req, Response& res);
  void GetRoutingDomain(Request& req, Response& res);
  void ListProtocolInstances(Request& req, Response& res);
  void GetProtocolInstance(Request& req, Response& res);
  void ListAreas(Request& req, Response& res);
  void GetArea(Request& req, Response& res);
  void GetDevice(Request& req, Response& res);
  void DeleteDevice(Request& req, Response& res);
  void DeleteLink(Request& req, Response& res);
  void CreateNetwork(Request& req, Response& res);
  void GetHierarchyTree(Request& req, Response& res);
  void ListDeletedAreas(Request& req, Response& res);
  void PurgeDeletedAreaHistory(Request& req, Response& res);
  void UpdateNetwork(Request& req, Response& res);
  void DeleteNetwork(Request& req, Response& res);
  void CreateAS(Request& req, Response& res);
  void UpdateAS(Request& req, Response& res);
  void DeleteAS(Request& req, Response& res);
  void CreateRoutingDomain(Request& req, Response& res);
  void UpdateRoutingDomain(Request& req, Response& res);
  void DeleteRoutingDomain(Request& req, Response& res);
  void CreateProtocolInstance(Request& req, Response& res);
  void UpdateProtocolInstance(Request& req, Response& res);
  void DeleteProtocolInstance(Request& req, Response& res);
  void CreateArea(Request& req, Response& res);
  void UpdateArea(Request& req, Response& res);
  void DeleteArea(Request& req, Response& res);
  void CreateSRLG(Request& req, Response& res);
  void ListSRLGs(Request& req, Response& res);
  void ListSRLGsForSimulation(Request& req, Response& res);
  void GetSRLG(Request& req, Response& res);
  void UpdateSRLG(Request& req, Response& res);
  void DeleteSRLG(Request& req, Response& res);
  void ListSRLGMembers(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListNetworks, kGetNetwork, kListASByNetwork, kGetAS, kListRoutingDomains, kGetRoutingDomain,
      kListProtocolInstances, kGetProtocolInstance, kListAreas, kGetArea, kGetDevice, kDeleteDevice, kDeleteLink,
      kCreateNetwork, kGetHierarchyTree, kListDeletedAreas, kPurgeDeletedAreaHistory, kUpdateNetwork, kDeleteNetwork,
      kCreateAS, kUpdateAS, kDeleteAS, kCreateRoutingDomain, kUpdateRoutingDomain, kDeleteRoutingDomain,
      kCreateProtocolInstance, kUpdateProtocolInstance, kDeleteProtocolInstance, kCreateArea, kUpdateArea, kDeleteArea,
      kCreateSRLG, kListSRLGs, kListSRLGsForSimulation, kGetSRLG, kUpdateSRLG, kDeleteSRLG, kListSRLGMembers;

 private:
  // The path's hierarchy IDs lie on one parent chain; false after answering 404 or 500.
  bool requireHierarchyChain(Response& res, const Input& in) const;
  // Refuses a deletion an enabled recorder homed elsewhere still feeds; false after answering.
  bool guardCoveredDelete(const Input& in, Response& res, const std::vector<std::string>& area_ids,
                          std::string_view label) const;
  struct HierarchyDeletion {
    std::string kind;       // "network", "AS", "RD", "PI", "area"
    std::string id_field;   // the node's path-parameter name
    std::string id;
    std::vector<std::string> area_ids;  // known before the transaction (not for a network)
    bool delete_history = false;
  };
  Status runHierarchyDeletion(const Context& ctx, const HierarchyDeletion& d,
                              const std::function<Status(store::Store&)>& delete_node) const;

  store::Store& store_;  // transactions only
  Stores stores_;
};

}  // namespace lantix::api::handlers
