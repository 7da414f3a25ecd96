// The IS-IS views on the whole road: three level-2 frr routers, `lantix collector`
// over the user-space IS-IS-in-GRE tunnel, a real nats-server, `lantix engine`,
// PostgreSQL and `lantix api`. The instance's address families are compared with
// frr's own database on the collector's neighbour, and the LSP listing answers for
// the area the engine keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "internal/auth/tokens.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/isis_lab.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using nlohmann::json;

TEST(ISISViewsE2E, AddressFamiliesMatchFrr) {
  LANTIX_E2E_REQUIRE(std::vector<std::string>{"isisd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "isisviews" + std::to_string(getpid());
  const std::string collector_id = "isis-views-" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "isisviews")};
  ASSERT_FALSE(db.url.empty());
  OpenStore vs;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, vs), "");
  store::Store& st = *vs.st;
  // The collector's own place, so that LSP headers of the first sync find their area.
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65020, "core", "global", "isis", "1", "ipv4", "level-2", ""});
  ASSERT_TRUE(home) << home.error().message();
  ASSERT_EQ(RegisterCollector(ctx, st, collector_id, home->AreaID), "");

  Lab lab("isisviews");
  auto built = BuildISISLab(lab, "");
  ASSERT_TRUE(built) << built.error().message();

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string api_secret = "isis-views-signing-key-32-bytes!";
  const int api_port = FreeTCPPort();
  auto api = lab.StartAPI(db.url, nats_url, api_port, api_secret);
  ASSERT_TRUE(api) << api.error().message();

  auto relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  auto collector_yaml = lab.WriteFile(
      "collector.yaml",
      ISISCollectorFile(collector_id, network, "nats://127.0.0.1:" + std::to_string((*relay)->port()), ""));
  ASSERT_TRUE(collector_yaml) << collector_yaml.error().message();
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  auto logs = [&] {
    return "engine stderr:\n" + (*engine)->Stderr().substr(0, 8000) + "\ncollector stderr:\n" +
           (*col)->Stderr().substr(0, 6000);
  };

  store::AppUser viewer;
  viewer.Username = "isis-viewer";
  viewer.Role = "operator";
  viewer.AuthSource = "oidc";
  viewer.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, viewer));
  auth::Config ac;
  ac.JWTSecret = api_secret;
  auto token = auth::IssueAccessToken(ac, viewer.ID, viewer.Username, viewer.Role);
  ASSERT_TRUE(token) << token.error().message();
  auto get = [&](const std::string& path) -> json {
    auto r = RunCommand({"curl", "-sS", "-m", "10", "-H", "Cookie: lantix_access=" + *token,
                         fmt::format("http://127.0.0.1:{}/api/v1{}", api_port, path)});
    return json::parse(r.output, nullptr, false);
  };

  // The area the engine keeps r1 in.
  std::string area, pi;
  ASSERT_TRUE(WaitUntil([&] {
    auto dev = st.GetDeviceBySystemID(ctx, kSysOf.at("r3"));
    if (!dev) return false;
    auto members = st.ListMembershipsByDevice(ctx, dev->ID);
    if (!members || members->empty()) return false;
    area = members->front().AreaID;
    auto a = st.GetArea(ctx, area);
    if (a) pi = a->ProtocolInstanceID;
    return a.has_value();
  }, 60s)) << logs();

  // The address families as frr's "Protocols Supported" and area addresses give
  // them: a family is visible when some LSP lists it, in use when some LSP carries a
  // prefix of it; CLNS is always visible, in use with an area address.
  const std::string detail = lab.Vtysh("r1", {"show isis database detail"}).output;
  bool v4_listed = false, v6_listed = false;
  std::istringstream lines(detail);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Protocols Supported:") == std::string::npos) continue;
    v4_listed = v4_listed || line.find("IPv4") != std::string::npos;
    v6_listed = v6_listed || line.find("IPv6") != std::string::npos;
  }
  const bool v4_used = detail.find("Extended IP Reachability:") != std::string::npos;
  const bool v6_used = detail.find("IPv6 Reachability:") != std::string::npos;
  const bool areas = detail.find("Area Address: 49.0001") != std::string::npos;
  ASSERT_TRUE(v4_listed && v4_used && areas) << detail;
  json families;
  const json want = {{"address_families",
                      {{{"name", "ipv4"}, {"visible", v4_listed}, {"enabled", v4_used}},
                       {{"name", "ipv6"}, {"visible", v6_listed}, {"enabled", v6_used}},
                       {{"name", "clns"}, {"visible", true}, {"enabled", areas}}}}};
  EXPECT_TRUE(WaitUntil([&] {
    families = get("/topology/isis-address-families?pi_id=" + pi);
    return families == want;
  }, 20s)) << families.dump() << logs();

  const json listing = get("/isis-lsdb?area_id=" + area);
  EXPECT_TRUE(listing.contains("lsps") && listing["lsps"].is_array()) << listing.dump();
  EXPECT_EQ(listing.value("lsp_count", -1), static_cast<int>(listing.value("lsps", json::array()).size()));

  EXPECT_TRUE((*api)->Running()) << (*api)->Stderr().substr(0, 4000);
  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE((*col)->Running()) << logs();
  cancel();
}

}  // namespace
}  // namespace lantix::e2e
