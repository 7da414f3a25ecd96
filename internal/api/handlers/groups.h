// The API's handler groups, composed: one shared context and one object per resource
// group, each built with the store contracts it uses, all bound into one set of
// bindings. Only this composition sees the whole store; the groups' headers are
// included by the code that calls a group directly.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "internal/api/handlers/context.h"

namespace lantix::store {
class Store;
}

namespace lantix::api::handlers {

class AuthHandler;
class UsersHandler;
class TopologyHandler;
class HierarchyHandler;
class SettingsHandler;
class CollectorsHandler;
class SNMPHandler;
class LayoutsHandler;
class IdentityHandler;
class PathsHandler;
class L2Handler;
class DiagnosticsHandler;
class OperationsHandler;
class ExportsHandler;
class TerminalHandler;
class BGPViewsHandler;
class ViewsHandler;
class SimulationHandler;
class CongestionReportHandler;

class Groups {
 public:
  Groups(store::Store& st, auth::Config cfg, logging::Logger log, Options opts = {},
         const std::vector<HandlerOpt>& with = {});
  ~Groups();
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  // Binds every group's endpoints to their names in the route table. A name bound
  // twice is recorded by `b` (CheckBindings then refuses the start); the table's rows
  // no group binds stay unbound and answer 501.
  void Bind(httpd::Bindings& b);
  // The SCIM group's bearer-token check.
  httpd::Middleware SCIMAuth();

  HandlerContext& Context() { return *ctx_; }
  AuthHandler& Auth() { return *auth_; }
  UsersHandler& Users() { return *users_; }
  TopologyHandler& Topology() { return *topology_; }
  HierarchyHandler& Hierarchy() { return *hierarchy_; }
  SettingsHandler& Settings() { return *settings_; }
  CollectorsHandler& Collectors() { return *collectors_; }
  SNMPHandler& SNMP() { return *snmp_; }
  LayoutsHandler& Layouts() { return *layouts_; }
  IdentityHandler& Identity() { return *identity_; }
  PathsHandler& Paths() { return *paths_; }
  L2Handler& L2() { return *l2_; }
  DiagnosticsHandler& Diagnostics() { return *diagnostics_; }
  OperationsHandler& Operations() { return *operations_; }
  ExportsHandler& Exports() { return *exports_; }
  TerminalHandler& Terminal() { return *terminal_; }
  BGPViewsHandler& BGPViews() { return *bgp_views_; }
  ViewsHandler& Views() { return *views_; }
  SimulationHandler& Simulation() { return *simulation_; }
  CongestionReportHandler& CongestionReport() { return *congestion_; }
  // The group of type G (for callers that hold an endpoint as a member pointer).
  template <class G>
  G& Of();

 private:
  std::unique_ptr<HandlerContext> ctx_;
  std::unique_ptr<AuthHandler> auth_;
  std::unique_ptr<UsersHandler> users_;
  std::unique_ptr<TopologyHandler> topology_;
  std::unique_ptr<HierarchyHandler> hierarchy_;
  std::unique_ptr<SettingsHandler> settings_;
  std::unique_ptr<CollectorsHandler> collectors_;
  std::unique_ptr<SNMPHandler> snmp_;
  std::unique_ptr<LayoutsHandler> layouts_;
  std::unique_ptr<IdentityHandler> identity_;
  std::unique_ptr<PathsHandler> paths_;
  std::unique_ptr<L2Handler> l2_;
  std::unique_ptr<DiagnosticsHandler> diagnostics_;
  std::unique_ptr<OperationsHandler> operations_;
  std::unique_ptr<ExportsHandler> exports_;
  std::unique_ptr<TerminalHandler> terminal_;
  std::unique_ptr<BGPViewsHandler> bgp_views_;
  std::unique_ptr<ViewsHandler> views_;
  std::unique_ptr<SimulationHandler> simulation_;
  std::unique_ptr<CongestionReportHandler> congestion_;
};

template <class G>
G& Groups::Of() {
  if constexpr (std::is_same_v<G, AuthHandler>) return *auth_;
  else if constexpr (std::is_same_v<G, UsersHandler>) return *users_;
  else if constexpr (std::is_same_v<G, TopologyHandler>) return *topology_;
  else if constexpr (std::is_same_v<G, HierarchyHandler>) return *hierarchy_;
  else if constexpr (std::is_same_v<G, SettingsHandler>) return *settings_;
  else if constexpr (std::is_same_v<G, CollectorsHandler>) return *collectors_;
  else if constexpr (std::is_same_v<G, SNMPHandler>) return *snmp_;
  else if constexpr (std::is_same_v<G, LayoutsHandler>) return *layouts_;
  else if constexpr (std::is_same_v<G, IdentityHandler>) return *identity_;
  else if constexpr (std::is_same_v<G, PathsHandler>) return *paths_;
  else if constexpr (std::is_same_v<G, L2Handler>) return *l2_;
  else if constexpr (std::is_same_v<G, OperationsHandler>) return *operations_;
  else if constexpr (std::is_same_v<G, DiagnosticsHandler>) return *diagnostics_;
  else if constexpr (std::is_same_v<G, ExportsHandler>) return *exports_;
  else if constexpr (std::is_same_v<G, TerminalHandler>) return *terminal_;
  else if constexpr (std::is_same_v<G, BGPViewsHandler>) return *bgp_views_;
  else if constexpr (std::is_same_v<G, ViewsHandler>) return *views_;
  else if constexpr (std::is_same_v<G, SimulationHandler>) return *simulation_;
  else if constexpr (std::is_same_v<G, CongestionReportHandler>) return *congestion_;
  else static_assert(!sizeof(G*), "not a handler group");
}

// The groups with the options applied one after another.
std::unique_ptr<Groups> New(store::Store& st, auth::Config cfg, logging::Logger log,
                            const std::vector<HandlerOpt>& with, Options opts = {});

}  // namespace lantix::api::handlers
