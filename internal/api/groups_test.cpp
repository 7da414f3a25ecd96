// The handler groups bound into one route table: every name once and only names the
// table has, the table's other rows still answering 501, and a name bound a second
// time (by the same group or another) refused with the first binding kept.
#include "internal/api/handlers/groups.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/collectors_handler.h"
#include "internal/api/handlers/congestion_report_handler.h"
#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/api/handlers/exports_handler.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/api/handlers/identity_handler.h"
#include "internal/api/handlers/l2_handler.h"
#include "internal/api/handlers/layouts_handler.h"
#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/handlers/paths_handler.h"
#include "internal/api/handlers/settings_handler.h"
#include "internal/api/handlers/snmp_handler.h"
#include "internal/api/handlers/terminal_handler.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/api/handlers/users_handler.h"
#include "internal/api/handlers/views_handler.h"
#include "internal/api/router.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using httpd::Request;
using httpd::Response;

class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    store_ = store::postgres::testing::OpenStore(store::postgres::testing::MigratedDatabase(admin_url));
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "groups-test-secret-of-32-bytes!!";
    cfg.BcryptCost = 4;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    g_ = std::make_unique<handlers::Groups>(*store_, cfg, logging::Logger(quiet));
  }
  void TearDown() override {
    g_.reset();
    if (store_) store_->Close();
  }

  // The names one group binds on its own.
  template <class G>
  std::set<std::string> NamesOf(G& group) {
    Bindings b;
    group.Bind(b);
    EXPECT_TRUE(b.Duplicates().empty());
    std::set<std::string> out;
    for (const auto& [name, h] : b) out.insert(name);
    return out;
  }

  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<handlers::Groups> g_;
};

TEST_F(Groups, EachNameIsBoundByOneGroupAndTheOtherRowsAnswer501) {
  Bindings all;
  g_->Bind(all);
  EXPECT_TRUE(all.Duplicates().empty());
  EXPECT_TRUE(CheckBindings(all));

  // The groups' names are disjoint and together make up the whole binding.
  const std::set<std::string> per_group[] = {
      NamesOf(g_->Auth()), NamesOf(g_->Users()), NamesOf(g_->Topology()), NamesOf(g_->Hierarchy()),
      NamesOf(g_->Settings()), NamesOf(g_->Collectors()), NamesOf(g_->SNMP()), NamesOf(g_->Layouts()),
      NamesOf(g_->Identity()), NamesOf(g_->Paths()), NamesOf(g_->L2()), NamesOf(g_->Diagnostics()),
      NamesOf(g_->Operations()), NamesOf(g_->Exports()), NamesOf(g_->Terminal()), NamesOf(g_->BGPViews()),
      NamesOf(g_->Views()), NamesOf(g_->Simulation()), NamesOf(g_->CongestionReport()),
  };
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& names : per_group) {
    EXPECT_FALSE(names.empty());
    for (const auto& n : names) EXPECT_TRUE(seen.insert(n).second) << n << " is bound by two groups";
    total += names.size();
  }
  EXPECT_EQ(total, all.size());
  for (const char* name : {"Login", "ListUsers", "GetTopologyGraph", "DeleteArea", "GetSystemSettings",
                           "ListCollectorConfigs", "ListSNMPTargets", "ListLayouts", "SAMLACS", "ComputePath",
                           "ListL2Neighbors", "ListAlerts", "ExportDevices", "HandleSSH", "ClearSSHKnownHost",
                           "ListBGPRoutes", "GetLSDB", "EvaluateSimulation"})
    EXPECT_TRUE(all.contains(name)) << name;

  // Every row no group binds stays in the table and answers 501 naming its endpoint.
  RouterDeps deps;
  deps.trusted_proxies = *httpd::AddressSet::Parse({"127.0.0.0/8"});
  deps.api.CORSOrigins = {"https://ui.example.test"};
  deps.authenticate = [](httpd::Handler next) { return next; };  // dispatch only
  deps.bindings = all;
  BuiltRouter built = BuildRouter(std::move(deps));
  size_t bound_rows = 0;
  for (const Route& r : Routes()) bound_rows += all.contains(std::string(r.endpoint)) ? 1 : 0;
  EXPECT_EQ(built.registered.size(), bound_rows);  // a name may serve more than one row
  EXPECT_EQ(built.registered.size() + built.not_implemented.size(), Routes().size());
  const Route* unbound = nullptr;
  for (const Route& r : Routes()) {
    if (all.contains(std::string(r.endpoint)) || r.pattern.find('{') != std::string_view::npos) continue;
    if (r.method == "GET") {
      unbound = &r;
      break;
    }
  }
  ASSERT_NE(unbound, nullptr);
  Request req;
  req.method = "GET";
  req.target = std::string(kAPIPrefix) + std::string(unbound->pattern);
  req.raw_path = req.target;
  req.path = req.target;
  req.remote_addr = "127.0.0.1:40000";
  Response res;
  built.handler(req, res);
  EXPECT_EQ(res.Status(), 501) << req.path << ": " << res.body;
  auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j["error"]["endpoint"], std::string(unbound->endpoint)) << res.body;
}

TEST_F(Groups, ASecondBindingOfANameIsRefusedAndTheFirstStays) {
  // The same group bound twice: each of its names is reported.
  Bindings twice;
  g_->Bind(twice);
  g_->Collectors().Bind(twice);
  auto st = CheckBindings(twice);
  ASSERT_FALSE(st);
  EXPECT_EQ(twice.Duplicates().size(), NamesOf(g_->Collectors()).size());
  EXPECT_TRUE(st.error().message().starts_with("endpoint bound twice: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("ListCollectorConfigs"), std::string::npos) << st.error().message();

  // Another group claiming a name one group already binds.
  Bindings claimed;
  g_->Auth().Bind(claimed);
  handlers::bindEndpoints<handlers::UsersHandler>(claimed, &g_->Users(),
                                                  {{"Login", &handlers::UsersHandler::ListUsers}});
  st = CheckBindings(claimed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "endpoint bound twice: Login");
  // The first binding serves: the login endpoint refuses a body that is not JSON (the
  // user list, bound second, would have answered 200 with the accounts).
  Request req;
  req.method = "POST";
  req.headers.Add("Content-Type", "text/plain");
  req.body = "x";
  req.remote_addr = "127.0.0.1:40000";
  Response res;
  claimed.find("Login")->second(req, res);
  EXPECT_EQ(res.Status(), 415) << res.body;
}

}  // namespace
}  // namespace lantix::api
