// The composition of the handler groups: the one place that hands each group its
// store contracts out of the whole store.
#include "internal/api/handlers/groups.h"

#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/collectors_handler.h"
#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/api/handlers/exports_handler.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/api/handlers/identity_handler.h"
#include "internal/api/handlers/l2_handler.h"
#include "internal/api/handlers/layouts_handler.h"
#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/paths_handler.h"
#include "internal/api/handlers/settings_handler.h"
#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/handlers/congestion_report_handler.h"
#include "internal/api/handlers/snmp_handler.h"
#include "internal/api/handlers/terminal_handler.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/api/handlers/users_handler.h"
#include "internal/api/handlers/views_handler.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

// Runs in two stages: the initializer list builds the shared context, then the body fills the
// group pointers one by one. Until its assignment has run a group pointer is null, so nothing
// called from here may reach a later group through an accessor. If a group's constructor throws,
// the groups already built and the context are released by their unique_ptr members, although
// ~Groups itself does not run.
Groups::Groups(store::Store& st, auth::Config cfg, logging::Logger log, Options opts,
               const std::vector<HandlerOpt>& with)
    : ctx_(std::make_unique<HandlerContext>(st, st, std::move(cfg), log, std::move(opts), with)) {
  // The body works through this reference because cfg and opts have already been moved into the
  // context and must not be read here. The context lives on the heap behind ctx_, so its address
  // stays the same for the whole life of the Groups object.
  HandlerContext& hc = *ctx_;
  // One bundle for the two groups that take part in sign-in, AuthHandler and IdentityHandler, so a
  // store added to it reaches both. It is a local that ends with this constructor: a group has to
  // copy what it needs from it and must not keep a reference to the bundle itself.
  const SignIn::Stores sign_in{
      .users = st,
      .mfa = st,
      .settings = st,
      .login_attempts = st,
      .sessions = st,
      .auth_providers = st,
      .scim = st,
  };
  auth_ = std::make_unique<AuthHandler>(hc, st, sign_in);
  // Each field converts the same st to the contract type declared in the Stores struct, which is
  // why the full definition of store::Store is included here while the header only
  // forward-declares it. Designated initializers must follow the declaration order of that struct,
  // so a new field goes at the matching place in this list.
  users_ = std::make_unique<UsersHandler>(hc, st, UsersHandler::Stores{
                                                      .users = st,
                                                      .sessions = st,
                                                      .api_keys = st,
                                                      .audit = st,
                                                      .settings = st,
                                                  });
  // No bare st is passed here, so besides the context this struct is the full list of contracts
  // handed to the group. An endpoint that needs another one takes a new field in
  // TopologyHandler::Stores and a line here. SNMP, diagnostics, terminal and views are built the
  // same way.
  topology_ = std::make_unique<TopologyHandler>(hc, TopologyHandler::Stores{
                                                        .topology = st,
                                                        .snapshots = st,
                                                        .hierarchy = st,
                                                        .routing_hierarchy = st,
                                                        .interfaces = st,
                                                        .memberships = st,
                                                        .search = st,
                                                        .events = st,
                                                        .incidents = st,
                                                        .graph_versions = st,
                                                        .reports = st,
                                                        .lsdb = st,
                                                        .isis = st,
                                                    });
  hierarchy_ = std::make_unique<HierarchyHandler>(hc, st, HierarchyHandler::Stores{
                                                              .hierarchy = st,
                                                              .routing_hierarchy = st,
                                                              .topology = st,
                                                              .snapshots = st,
                                                              .srlg = st,
                                                              .bgp = st,
                                                              .eigrp_recorders = st,
                                                          });
  settings_ = std::make_unique<SettingsHandler>(hc, st, SettingsHandler::Stores{.settings = st, .search = st});
  collectors_ = std::make_unique<CollectorsHandler>(hc, st);
  snmp_ = std::make_unique<SNMPHandler>(hc, SNMPHandler::Stores{
                                                .snmp_targets = st,
                                                .hierarchy = st,
                                                .routing_hierarchy = st,
                                                .topology = st,
                                                .memberships = st,
                                                .collectors = st,
                                                .settings = st,
                                            });
  // The three st arguments differ only in the parameter types of the constructor, each of which
  // picks its own contract. Reordering those parameters in LayoutsHandler therefore needs no
  // change here. L2Handler and CongestionReportHandler below follow the same pattern.
  layouts_ = std::make_unique<LayoutsHandler>(hc, st, st, st);
  identity_ = std::make_unique<IdentityHandler>(hc, st, sign_in);
  paths_ = std::make_unique<PathsHandler>(hc, st);
  l2_ = std::make_unique<L2Handler>(hc, st, st, st);
  // Field names are local to each Stores struct: bgp_analytics here and analytics in
  // BGPViewsHandler::Stores are separate members, even though both are filled from st.
  diagnostics_ = std::make_unique<DiagnosticsHandler>(hc, DiagnosticsHandler::Stores{
                                                              .search = st,
                                                              .hierarchy = st,
                                                              .routing_hierarchy = st,
                                                              .interfaces = st,
                                                              .reports = st,
                                                              .topology = st,
                                                              .snapshots = st,
                                                              .lsdb = st,
                                                              .segment_routing = st,
                                                              .bgp_analytics = st,
                                                              .bgp = st,
                                                              .srlg = st,
                                                              .l2 = st,
                                                              .stubs = st,
                                                              .routes = st,
                                                          });
  operations_ = std::make_unique<OperationsHandler>(
      hc, st, OperationsHandler::Stores{.alerts = st, .incidents = st, .topology = st, .hierarchy = st});
  exports_ = std::make_unique<ExportsHandler>(hc, st);
  terminal_ = std::make_unique<TerminalHandler>(hc, TerminalHandler::Stores{
                                                        .ssh = st,
                                                        .settings = st,
                                                        .topology = st,
                                                        .snmp = st,
                                                    });
  bgp_views_ = std::make_unique<BGPViewsHandler>(hc, st, BGPViewsHandler::Stores{
                                                             .bgp = st,
                                                             .bgpls = st,
                                                             .analytics = st,
                                                             .evpn = st,
                                                             .mpls = st,
                                                             .vpn = st,
                                                             .hierarchy = st,
                                                             .topology = st,
                                                             .traffic = st,
                                                         });
  views_ = std::make_unique<ViewsHandler>(hc, ViewsHandler::Stores{
                                                  .hierarchy = st,
                                                  .routing_hierarchy = st,
                                                  .routes = st,
                                                  .search = st,
                                                  .interfaces = st,
                                                  .stubs = st,
                                                  .snapshots = st,
                                                  .lsdb = st,
                                                  .collectors = st,
                                                  .topology = st,
                                                  .isis = st,
                                                  .segment_routing = st,
                                                  .eigrp = st,
                                              });
  // No group receives another group as an argument; what they have in common comes through hc and
  // st. The groups could thus be built in a different order without changing any argument, as long
  // as the context exists first.
  simulation_ = std::make_unique<SimulationHandler>(hc, st);
  congestion_ = std::make_unique<CongestionReportHandler>(hc, st, st, st);
}

// Defaulted here and not in the header because deleting through the unique_ptr members needs the
// complete handler types, which the header only forward-declares. Members go in reverse order of
// declaration, so congestion_ is destroyed first and ctx_ last, and the context is still alive
// while every group is torn down.
Groups::~Groups() = default;

// Lists the groups by hand in the order the constructor builds them. A group built above but left
// out here still compiles, and its endpoints simply stay unbound, so a new group needs a line in
// both places.
void Groups::Bind(httpd::Bindings& b) {
  auth_->Bind(b);
  users_->Bind(b);
  topology_->Bind(b);
  hierarchy_->Bind(b);
  settings_->Bind(b);
  collectors_->Bind(b);
  snmp_->Bind(b);
  layouts_->Bind(b);
  identity_->Bind(b);
  paths_->Bind(b);
  l2_->Bind(b);
  diagnostics_->Bind(b);
  operations_->Bind(b);
  exports_->Bind(b);
  terminal_->Bind(b);
  bgp_views_->Bind(b);
  views_->Bind(b);
  simulation_->Bind(b);
  congestion_->Bind(b);
}

// Bind does not hand out this check, so whoever assembles the routes has to fetch it here. It
// comes from the identity group, which received the scim store through sign_in.
httpd::Middleware Groups::SCIMAuth() { return identity_->SCIMAuth(); }

// The last two parameters are in the opposite order to the constructor's: with comes before opts
// here, so that opts can be left out while with must be given. The caller keeps ownership of st,
// which has to outlive the returned object.
std::unique_ptr<Groups> New(store::Store& st, auth::Config cfg, logging::Logger log,
                            const std::vector<HandlerOpt>& with, Options opts) {
  return std::make_unique<Groups>(st, std::move(cfg), log, std::move(opts), with);
}

}  // namespace lantix::api::handlers
