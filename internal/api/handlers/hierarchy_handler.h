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

// What the routing hierarchy's records answer as, shared by its reads and its writes.
inline constexpr std::string_view kHierNetworkSchema = R"({"type":"object","description":"A network: the top of the routing hierarchy, with its polling settings.","required":["id","name","poller_paused","snmp_timeout_seconds","snmp_retries","snmp_auto_disable_threshold","discovery_enabled","discovery_interval_hours","counters_enabled","counters_interval_minutes","counters_poll_interval_seconds","l2_enrichment_enabled","l2_enrichment_interval_hours","l2_crawl_enabled","l2_crawl_interval_hours","l2_crawl_max_depth","l2_crawl_include_routers","l2_stale_hours","mpls_discovery","mpls_tunnel_count","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"name":{"type":"string"},"description":{"type":"string"},"poller_paused":{"type":"boolean"},"snmp_credential_profile_id":{"type":"string"},"snmp_fallback_credential_profile_id":{"type":"string"},"snmp_timeout_seconds":{"type":"integer"},"snmp_retries":{"type":"integer"},"snmp_auto_disable_threshold":{"type":"integer"},"discovery_enabled":{"type":"boolean"},"discovery_interval_hours":{"type":"integer"},"counters_enabled":{"type":"boolean"},"counters_interval_minutes":{"type":"integer"},"counters_poll_interval_seconds":{"type":"integer"},"l2_enrichment_enabled":{"type":"boolean"},"l2_enrichment_interval_hours":{"type":"integer"},"l2_crawl_enabled":{"type":"boolean"},"l2_crawl_interval_hours":{"type":"integer"},"l2_crawl_max_depth":{"type":"integer"},"l2_crawl_include_routers":{"type":"boolean"},"l2_stale_hours":{"type":"integer"},"l2_credential_profile_id":{"type":"string"},"l2_fallback_credential_profile_id":{"type":"string"},"mpls_discovery":{"type":"string"},"mpls_tunnel_count":{"type":"integer"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":true})";
inline constexpr std::string_view kHierASSchema = R"({"type":"object","description":"An autonomous system of a network.","required":["id","network_id","asn","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"network_id":{"type":"string","format":"uuid"},"asn":{"type":"integer"},"name":{"type":"string"},"description":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":true})";
inline constexpr std::string_view kHierRoutingDomainSchema = R"({"type":"object","description":"A routing domain of an autonomous system.","required":["id","as_id","name","type","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"as_id":{"type":"string","format":"uuid"},"parent_id":{"type":"string"},"name":{"type":"string"},"type":{"type":"string"},"rd":{"type":"string"},"description":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":true})";
inline constexpr std::string_view kHierProtocolInstanceSchema = R"({"type":"object","description":"A routing protocol instance of a routing domain.","required":["id","routing_domain_id","protocol","process_id","address_family","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"routing_domain_id":{"type":"string","format":"uuid"},"protocol":{"type":"string"},"process_id":{"type":"string"},"address_family":{"type":"string"},"router_id":{"type":"string"},"reference_bandwidth":{"type":"integer"},"description":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":true})";
inline constexpr std::string_view kHierAreaSchema = R"({"type":"object","description":"An area of a protocol instance.","required":["id","protocol_instance_id","area_id","area_type","no_summary","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"protocol_instance_id":{"type":"string","format":"uuid"},"area_id":{"type":"string"},"name":{"type":"string"},"area_type":{"type":"string"},"default_cost":{"type":"integer"},"no_summary":{"type":"boolean"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":true})";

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
