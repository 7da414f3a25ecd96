// The SNMP-administration group: SNMP targets (with discovery and the devices
// without one, and a network's enrichment summary) and SNMP credential profiles. Source: snmp_admin.cpp.
#pragma once

#include "internal/api/handlers/context.h"

namespace lantix::store {
class SNMPTargetStore;
class HierarchyStore;
class RoutingHierarchyStore;
class TopologyStore;
class MembershipStore;
class CollectorStore;
class SettingsStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

class SNMPHandler : public GroupBase {
 public:
  struct Stores {
    store::SNMPTargetStore& snmp_targets;
    store::HierarchyStore& hierarchy;
    store::RoutingHierarchyStore& routing_hierarchy;
    store::TopologyStore& topology;
    store::MembershipStore& memberships;
    store::CollectorStore& collectors;
    store::SettingsStore& settings;
  };
  SNMPHandler(HandlerContext& hc, Stores st) : GroupBase(hc), stores_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void CreateSNMPTarget(Request& req, Response& res);
  void ListSNMPTargets(Request& req, Response& res);
  void ListDevicesWithoutSNMP(Request& req, Response& res);
  void GetNetworkEnrichmentSummary(Request& req, Response& res);
  void AutoDiscoverSNMPTargets(Request& req, Response& res);
  void GetSNMPTargetSummary(Request& req, Response& res);
  void GetSNMPTarget(Request& req, Response& res);
  void UpdateSNMPTarget(Request& req, Response& res);
  void ToggleSNMPTarget(Request& req, Response& res);
  void DeleteSNMPTarget(Request& req, Response& res);
  void TriggerSNMPDiscovery(Request& req, Response& res);
  void CreateSNMPCredentialProfile(Request& req, Response& res);
  void ListSNMPCredentialProfiles(Request& req, Response& res);
  void GetSNMPCredentialProfile(Request& req, Response& res);
  void UpdateSNMPCredentialProfile(Request& req, Response& res);
  void DeleteSNMPCredentialProfile(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kCreateSNMPTarget, kListSNMPTargets, kListDevicesWithoutSNMP, kGetNetworkEnrichmentSummary, kAutoDiscoverSNMPTargets, kGetSNMPTargetSummary, kGetSNMPTarget, kUpdateSNMPTarget, kToggleSNMPTarget, kDeleteSNMPTarget, kTriggerSNMPDiscovery, kCreateSNMPCredentialProfile, kListSNMPCredentialProfiles, kGetSNMPCredentialProfile, kUpdateSNMPCredentialProfile, kDeleteSNMPCredentialProfile;

 private:
  Stores stores_;
};

}  // namespace lantix::api::handlers
