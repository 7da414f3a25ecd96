// The composition of the handler groups: the one place that hands each group its
// store contracts out of the whole store.
#include "internal/api/handlers/groups.h"

#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/collectors_handler.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/api/handlers/identity_handler.h"
#include "internal/api/handlers/l2_handler.h"
#include "internal/api/handlers/layouts_handler.h"
#include "internal/api/handlers/paths_handler.h"
#include "internal/api/handlers/settings_handler.h"
#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/handlers/snmp_handler.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/api/handlers/users_handler.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

Groups::Groups(store::Store& st, auth::Config cfg, logging::Logger log, Options opts,
               const std::vector<HandlerOpt>& with)
    : ctx_(std::make_unique<HandlerContext>(st, st, std::move(cfg), log, std::move(opts), with)) {
  HandlerContext& hc = *ctx_;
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
  users_ = std::make_unique<UsersHandler>(hc, st, UsersHandler::Stores{
                                                      .users = st,
                                                      .sessions = st,
                                                      .api_keys = st,
                                                      .audit = st,
                                                      .settings = st,
                                                  });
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
  layouts_ = std::make_unique<LayoutsHandler>(hc, st, st);
  identity_ = std::make_unique<IdentityHandler>(hc, st, sign_in);
  paths_ = std::make_unique<PathsHandler>(hc, st);
  l2_ = std::make_unique<L2Handler>(hc, st, st, st);
  simulation_ = std::make_unique<SimulationHandler>(hc, st);
}

Groups::~Groups() = default;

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
  simulation_->Bind(b);
}

httpd::Middleware Groups::SCIMAuth() { return identity_->SCIMAuth(); }

std::unique_ptr<Groups> New(store::Store& st, auth::Config cfg, logging::Logger log,
                            const std::vector<HandlerOpt>& with, Options opts) {
  return std::make_unique<Groups>(st, std::move(cfg), log, std::move(opts), with);
}

}  // namespace lantix::api::handlers
