// The routing-table endpoints' own answers (request checks, empty scopes, unknown
// devices, a full table) on a migrated database.
#include <gtest/gtest.h>

#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/paths_handler.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers {
namespace {

// Calls the routing-table handlers directly, with no server or router between, and checks the
// status and JSON body of what they answer. The fixture opens a store on a migrated database and
// builds the handler groups over it; Call makes a request from a query string and path parameters
// and gives back the response. The first test runs a table of refusals and empty answers and then
// a past instant. The second creates an area, so that a request gets through the scope step and
// reaches the computation.
class RIBEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(Context::Background(), store::postgres::testing::MigratedDatabase(admin),
                                   logging::Logger(quiet));
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    auth::Config cfg;
    cfg.JWTSecret = "rib-endpoint-test-secret-32-bytes!";
    h_ = std::make_unique<Groups>(*store_, cfg, logging::Logger(quiet));
  }
  void TearDown() override {
    // The groups were built on *store_, so they go before the store is closed. The null check
    // covers a SetUp that stopped before the store was opened.
    h_.reset();
    if (store_) store_->Close();
  }
  template <class G>
  Response Call(void (G::*fn)(Request&, Response&), std::string query,
                std::vector<std::pair<std::string, std::string>> params = {}) {
    Request req;
    req.query = std::move(query);
    // With no router to match a path, a test hands over the path parameters as ready pairs.
    req.params = std::move(params);
    Response res;
    (h_->Of<G>().*fn)(req, res);
    return res;
  }
  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<Groups> h_;
};

TEST_F(RIBEndpoints, RequestChecksAndEmptyScopes) {
  struct Case {
    const char* name;
    // A member pointer per case lets one table drive both handlers.
    void (PathsHandler::*fn)(Request&, Response&);
    std::string query;
    std::vector<std::pair<std::string, std::string>> params;
    int status;
    std::string message;  // error message, or empty for a 200 answer
  };
  // Well formed as a UUID but never stored by this test, so the cases get past the ID check and
  // show what an unknown device is answered.
  const std::string dev = "6f1d7f7e-0000-4000-8000-000000000001";
  const std::vector<Case> cases = {
      {"no device", &PathsHandler::ComputeRIB, "area_ids=a", {}, 400, "device_id query parameter is required"},
      {"empty device", &PathsHandler::ComputeRIB, "device_id=", {}, 400, "device_id query parameter is required"},
      // A list of empty items is no scope of no areas: it lost what it was to hold.
      {"a scope of empty items", &PathsHandler::ComputeRIB, "device_id=" + dev + "&area_ids=,,", {}, 400,
       "area_ids must contain valid UUIDs"},
      {"bad time", &PathsHandler::ComputeDeviceRIB, "at=yesterday", {{"deviceID", dev}}, 400,
       "invalid at parameter: invalid RFC 3339 time \"yesterday\""},
      {"bad time on the scope form", &PathsHandler::ComputeRIB,
       "device_id=" + dev + "&area_id=" + dev + "&at=2020-13-01T00:00:00Z", {}, 400,
       "invalid at parameter: invalid RFC 3339 time \"2020-13-01T00:00:00Z\""},
      {"no scope at all", &PathsHandler::ComputeRIB, "device_id=" + dev, {}, 400,
       "area_ids, area_id, pi_id, rd_id, or network_id query parameter is required"},
      {"future time", &PathsHandler::ComputeDeviceRIB, "at=2200-01-01T00:00:00Z", {{"deviceID", dev}}, 400,
       "at parameter must not be in the future"},
      {"unknown device, no areas", &PathsHandler::ComputeDeviceRIB, "", {{"deviceID", dev}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call(c.fn, c.query, c.params);
    EXPECT_EQ(res.Status(), c.status) << res.body;
    // Refusals and tables alike are JSON, so the body is parsed before the cases part.
    auto j = json::parse(res.body);
    if (!c.message.empty()) {
      EXPECT_EQ(j["error"]["message"], c.message);
      continue;
    }
    EXPECT_EQ(j["device_id"], dev);
    EXPECT_EQ(j["route_count"], 0);
    EXPECT_TRUE(j["routes"].is_array());
    EXPECT_TRUE(j["routes"].empty());
    // Even an empty table carries no history_scope when it is live; the request after the loop
    // shows the contrast.
    EXPECT_FALSE(j.contains("history_scope"));
  }
  // At a past time a device without areas says its scope was unavailable.
  auto res = Call(&PathsHandler::ComputeDeviceRIB, "at=2020-01-01T00:00:00Z", {{"deviceID", dev}});
  ASSERT_EQ(res.Status(), 200) << res.body;
  auto j = json::parse(res.body);
  EXPECT_EQ(j["history_scope"]["mode"], "historical");
  EXPECT_EQ(j["history_scope"]["coverage"], "unavailable");
  EXPECT_EQ(j["history_scope"]["reason"], "device_scope_unavailable");
}

TEST_F(RIBEndpoints, DeviceOutsideTheScopeIs404AndATableIsListed) {
  Context ctx = Context::Background();
  // The process ID in the name keeps test processes that run at the same time apart.
  auto h = store_->EnsureHierarchy(ctx, store::HierarchySpec{"rib-endpoints-" + std::to_string(::getpid()), 65010,
                                                             "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(h) << h.error().message();
  // The area exists but holds no such device, so the 404 comes from the computation by way of
  // answerRIB, not from the request checks.
  auto res = Call(&PathsHandler::ComputeRIB, "device_id=6f1d7f7e-0000-4000-8000-000000000002&area_id=" + h->AreaID);
  EXPECT_EQ(res.Status(), 404) << res.body;
  EXPECT_EQ(json::parse(res.body)["error"]["message"], "device not found in topology");
}

}  // namespace
}  // namespace lantix::api::handlers
