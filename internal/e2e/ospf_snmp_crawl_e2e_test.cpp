// An ABR crawl as a user starts it: POST /collectors to `lantix api` with an SNMP-mode
// OSPF collector on r3 of the four-router frr lab (r3 in stub area 1, r2 the ABR of
// areas 0 and 1, r1 of areas 0 and 2, snmpd with ospfd as subagent in each router),
// `lantix collector-manager` in r3's namespace, nats-server and PostgreSQL. The crawl
// publishes every area, stores a child collector for areas 0 and 2 and switches its
// own crawl off; the manager restarts it and starts the children, which publish their
// areas from the ABRs the crawl found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/ospfsnmp/frr_lab_test_support.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSecret = "ospf-snmp-crawl-signing-key-32b!";

// One request to the api as an administrator, through the harness's signed client.
std::pair<int, nlohmann::json> Call(const std::string& base, const std::string& user, const std::string& method,
                                    const std::string& path, const nlohmann::json& body = nullptr) {
  std::vector<std::string> argv = {"/usr/bin/python3", testutil::SourceDir() + "/internal/e2e/testdata/api_call.py",
                                   base, kSecret, user, "admin", method, path};
  if (!body.is_null()) argv.push_back(body.dump());
  auto r = RunCommand(argv, 30s);
  std::istringstream in(r.output);
  int status = 0;
  in >> status;
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {status, nlohmann::json::parse(rest, nullptr, false)};
}

TEST(OSPFSNMPCrawlE2E, APostedCrawlHandsItsAreasToChildrenThatTheManagerRuns) {
  LANTIX_E2E_REQUIRE({"ospfd", "ospf6d", "staticd"});
  if (access("/usr/lib/x86_64-linux-gnu/frr/modules/ospfd_snmp.so", R_OK) != 0 ||
      !snmp::snmptest::SnmpdAvailable()) {
    LANTIX_MISSING_PEER() << "frr-snmp or snmpd is not installed";
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "snmpcrawle2e")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  store::Store& st = *os.st;
  auto home = st.EnsureHierarchy(ctx, store::HierarchySpec{"lab", 65010, "core", "global", "ospfv2", "1", "ipv4",
                                                           "0.0.0.1", "stub"});
  ASSERT_TRUE(home) << home.error().message();
  store::AppUser admin;
  admin.Username = "crawl-admin";
  admin.Role = "admin";
  admin.AuthSource = "oidc";
  admin.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, admin));

  Lab lab("snmpcrawl");
  auto built = ospfsnmp::BuildLab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(WaitUntil([&] {
    auto s = lab.VtyshJSON("r3", "show ip ospf database summary json");
    return s && s->dump().find("198.51.100.8") != std::string::npos;
  }, 60s)) << lab.Vtysh("r3", {"show ip ospf database"}).output;

  const int port = FreeTCPPort();
  auto api = lab.StartAPI(db.url, nats_url, port, kSecret);
  ASSERT_TRUE(api) << api.error().message();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  // The manager runs where r3 is and reaches the bus and the database through relays.
  auto snapshots = BusInbox::Open(nats_url, "lantix.topology.>");
  ASSERT_TRUE(snapshots) << snapshots.error().message();
  auto mgr = lab.StartCollectorManager("r3", db.url, nats_url);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto logs = [&] {
    std::string e = (*mgr)->Stderr();
    return "\nmanager stderr (end):\n" + (e.size() > 12000 ? e.substr(e.size() - 12000) : e);
  };

  // Bad input first: a target that is no address is refused and stores nothing.
  nlohmann::json doc = {
      {"discovery_mode", "snmp"},
      {"hierarchy", {{"network", "lab"}, {"asn", 65010}, {"routing_domain", "core"}, {"protocol", "ospfv2"},
                     {"process_id", "1"}, {"address_family", "ipv4"}}},
      {"snmp", {{"target", "r3.example"}, {"version", "v2c"}, {"community", "public"}, {"crawl_abrs", true},
                {"poll_interval", 10}}}};
  auto [bad, refused] = Call(base, admin.ID, "POST", "/collectors",
                             {{"name", "crawl-r3"}, {"area_id", home->AreaID}, {"config", doc}});
  EXPECT_EQ(bad, 400) << refused.dump();
  EXPECT_NE(refused.dump().find("snmp.target must be a valid IP address"), std::string::npos) << refused.dump();
  EXPECT_TRUE(st.ListCollectorConfigs(ctx, false)->empty());

  doc["snmp"]["target"] = "198.51.100.6";
  auto [pst, created] = Call(base, admin.ID, "POST", "/collectors",
                             {{"name", "crawl-r3"}, {"area_id", home->AreaID}, {"config", doc}});
  ASSERT_EQ(pst, 201) << created.dump();
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(created["config"]["snmp"]["community"], "***");  // answered masked

  // Every area is published by the crawl, each from its source.
  auto area_of = [](const BusMessage& m) { return m.body.value("area_id", ""); };
  std::map<std::string, std::set<std::string>> routers_by_area;
  auto crawl_done = WaitUntil([&] {
    for (const auto& m : (*snapshots)->Matching("lantix.topology.")) {
      if (m.body.value("collector_id", "") != "crawl-r3") continue;
      std::set<std::string> rids;
      for (const auto& d : m.body.value("devices", nlohmann::json::array())) rids.insert(d.value("router_id", ""));
      routers_by_area[area_of(m)] = rids;
    }
    return routers_by_area.size() == 3;
  }, 90s);
  ASSERT_TRUE(crawl_done) << logs();
  EXPECT_EQ(routers_by_area["0.0.0.0"], (std::set<std::string>{"203.0.113.1", "203.0.113.2"}));
  EXPECT_EQ(routers_by_area["0.0.0.1"], (std::set<std::string>{"203.0.113.2", "203.0.113.3"}));
  EXPECT_EQ(routers_by_area["0.0.0.2"], (std::set<std::string>{"203.0.113.1", "203.0.113.4"}));

  // The children, as the api lists them; the parent's crawl off.
  const std::map<std::string, std::string> want_children = {
      {"snmp-198.51.100.5-ospfv2-ipv4-area-0.0.0.0", "0.0.0.0"},
      {"snmp-198.51.100.1-ospfv2-ipv4-area-0.0.0.2", "0.0.0.2"}};
  std::map<std::string, nlohmann::json> listed;
  ASSERT_TRUE(WaitUntil([&] {
    auto [code, list] = Call(base, admin.ID, "GET", "/collectors");
    if (code != 200) return false;
    const nlohmann::json& items = list.is_array() ? list : list.value("data", nlohmann::json::array());
    listed.clear();
    for (const auto& c : items) listed[c.value("name", "")] = c;
    for (const auto& [name, _] : want_children) {
      if (!listed.contains(name)) return false;
    }
    return true;
  }, 30s)) << logs();
  for (const auto& [name, area] : want_children) {
    SCOPED_TRACE(name);
    const auto& c = listed[name];
    EXPECT_EQ(c["config"]["hierarchy"]["area"], area);
    EXPECT_EQ(c["config"]["snmp"]["crawl_abrs"], false);
    EXPECT_EQ(c["config"]["snmp"]["community"], "***");
    EXPECT_TRUE(c.value("enabled", false));
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto p = st.GetCollectorConfig(ctx, id);
    return p && (*p->Config)["snmp"]["crawl_abrs"] == false && p->ConfigVersion > 1;
  }, 30s)) << logs();

  // The manager starts the children: each publishes its area under its own name.
  std::set<std::string> from_children;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& m : (*snapshots)->Matching("lantix.topology.")) {
      const std::string who = m.body.value("collector_id", "");
      if (want_children.contains(who) && want_children.at(who) == area_of(m)) from_children.insert(who);
    }
    return from_children.size() == want_children.size();
  }, 90s)) << logs();
  // And the restarted parent, a single-router collector now, runs with its state emptied
  // by the hand-over and then saved again by its own polls.
  ASSERT_TRUE(WaitUntil([&] {
    auto p = st.GetCollectorConfig(ctx, id);
    return p && p->Status == "running";
  }, 60s)) << logs();
  cancel();
}

}  // namespace
}  // namespace lantix::e2e
