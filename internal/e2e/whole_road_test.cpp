// The whole road once: frr routers in namespaces, `lantix collector` adjacent to one of
// them over the user-space GRE tunnel, a real nats-server, `lantix engine` as a process
// and a fresh PostgreSQL database migrated by `lantix migrate`. What frr holds for the
// area shows up as device and link rows, and a cost change on frr as a "link" event row.
// `lantix api` serves the same area to a browser (python3 with python3-websockets):
// the graph shows frr's routers and link costs, and the cost change reaches the
// browser's websocket as a topology difference.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

TEST(WholeRoad, FrrRoutersBecomeRowsAndACostChangeBecomesALinkEvent) {
  LANTIX_E2E_REQUIRE();
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "road" + std::to_string(getpid());
  const std::string collector_id = "road-ospfv2-" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  // A fresh database, migrated by the binary itself.
  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "wholeroad")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");

  // The collector is configured (enabled, with a home area) before it runs, as an
  // operator would register it; the engine drops snapshots of unknown collectors.
  store::Store& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network + "-home", 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  store::CollectorConfig cfg;
  cfg.Name = collector_id;
  cfg.Description = "whole-road test collector";
  cfg.Enabled = true;
  cfg.Config = nlohmann::json::object();
  cfg.AreaID = home->AreaID;
  auto created = st.CreateCollectorConfig(ctx, cfg);
  ASSERT_TRUE(created) << created.error().message();

  // The routers first: building the lab clears the lab's directory and whatever an
  // earlier run of it left behind.
  Lab lab("road");
  auto built = BuildOSPFv2Lab(lab);
  ASSERT_TRUE(built) << built.error().message();

  // The engine, in the test's own namespace, on the test's bus and database.
  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();

  // The API on loopback, on the same database and bus.
  const std::string api_secret = "road-signing-key-of-32-bytes-ok!";
  const int api_port = FreeTCPPort();
  auto api = lab.StartAPI(db.url, nats_url, api_port, api_secret);
  ASSERT_TRUE(api) << api.error().message();

  // Then the collector in front of r1.
  auto relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  auto inbox = BusInbox::Open(nats_url, OSPFv2Subject("topology", network));
  ASSERT_TRUE(inbox) << inbox.error().message();
  CollectorFileOptions co;
  co.id = collector_id;
  co.network = network;
  co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
  co.log_level = "info";
  auto collector_yaml = lab.WriteFile("collector.yaml", OSPFv2CollectorFile(co));
  ASSERT_TRUE(collector_yaml) << collector_yaml.error().message();
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  auto logs = [&] {
    return "engine stderr:\n" + (*engine)->Stderr().substr(0, 12000) + "\ncollector stderr:\n" +
           (*col)->Stderr().substr(0, 8000);
  };

  // Once the collector has published what frr holds for area 0, the engine's rows hold
  // it too within a few seconds: the routers (the collector's own included) and every
  // link with its cost in each direction.
  OSPFAreaView frr_view;
  const std::string topo_subject = OSPFv2Subject("topology", network);
  auto matching_snapshot = [&](const std::function<bool(const OSPFAreaView&)>& extra, std::chrono::seconds limit) {
    return WaitUntil([&] {
      auto v = FrrOSPFv2AreaView(lab, "r1", "0.0.0.0");
      if (!v || !extra(*v)) return false;
      frr_view = *v;
      return (*inbox)
          ->WaitFor(topo_subject,
                    [&](const BusMessage& m) {
                      return m.body.value("type", "") == "topology.snapshot" && SnapshotAreaView(m.body) == frr_view;
                    },
                    1s)
          .has_value();
    }, limit);
  };
  ASSERT_TRUE(matching_snapshot([](const OSPFAreaView&) { return true; }, 60s))
      << "frr:\n" << Describe(frr_view) << logs();
  ASSERT_EQ(frr_view.routers, (std::set<std::string>{kR1, kR2, kCollectorRID}));
  StoredArea stored;
  EXPECT_TRUE(WaitUntil([&] {
    stored = ReadStoredArea(st, ctx, kR1);
    return stored.routers == frr_view.routers && stored.costs == frr_view.costs;
  }, 5s)) << "frr:\n" << Describe(frr_view) << "stored:\n" << Describe(stored) << logs();
  ASSERT_FALSE(stored.area_id.empty()) << logs();
  EXPECT_EQ(stored.costs[std::make_pair(std::string(kR1), std::string(kR2))], 10u);
  auto area_devices = st.ListDevicesByArea(ctx, stored.area_id);
  ASSERT_TRUE(area_devices) << area_devices.error().message();
  for (const auto& d : *area_devices) EXPECT_EQ(d.EvidenceSource, "lsdb_read") << d.RouterID;

  // The browser reads the graph, then follows the area on the websocket, signed in as
  // an account that exists.
  store::AppUser viewer;
  viewer.Username = "road-viewer";
  viewer.Role = "operator";
  viewer.AuthSource = "oidc";  // signs in elsewhere: no local password
  viewer.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, viewer));
  const std::string graph_file = lab.dir() + "/graph.json", ready_file = lab.dir() + "/browser.ready";
  std::string browser_out;
  std::jthread browser([&] {
    browser_out = testutil::CommandOutput(fmt::format(
        "/usr/bin/python3 {}/internal/e2e/testdata/road_browser.py http://127.0.0.1:{} '{}' {} {} {} 77 {} 2>&1",
        testutil::SourceDir(), api_port, api_secret, stored.area_id, graph_file, ready_file, viewer.ID));
  });
  bool ready = WaitUntil([&] { return std::filesystem::exists(ready_file); }, 20s);
  if (!ready) {
    browser.join();
    FAIL() << "the browser did not get ready: " << browser_out << "\napi stderr:\n" << (*api)->Stderr();
  }
  {
    std::ifstream in(graph_file);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json elements = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(elements.is_array()) << text.str();
    std::map<std::string, std::string> rid_of;
    std::set<std::string> routers;
    for (const auto& e : elements) {
      if (e["group"] != "nodes") continue;
      rid_of[e["data"]["id"]] = e["data"]["router_id"];
      routers.insert(e["data"]["router_id"].get<std::string>());
    }
    EXPECT_EQ(routers, frr_view.routers) << text.str();
    std::map<std::pair<std::string, std::string>, uint32_t> costs;
    for (const auto& e : elements) {
      if (e["group"] != "edges") continue;
      std::string a = rid_of[e["data"]["source"]], b = rid_of[e["data"]["target"]];
      if (e["data"]["cost_forward"].get<int>() > 0) costs[{a, b}] = e["data"]["cost_forward"].get<uint32_t>();
      if (e["data"]["cost_reverse"].get<int>() > 0) costs[{b, a}] = e["data"]["cost_reverse"].get<uint32_t>();
    }
    EXPECT_EQ(costs, frr_view.costs) << text.str();
  }

  // A cost change on r1 towards r2 floods, the collector publishes it, and the engine
  // stores it as a "link" event with the old and the new cost.
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", "interface to-r2", "ip ospf cost 77"}).ok());
  std::vector<store::TopologyEvent> events;
  ASSERT_TRUE(WaitUntil([&] {
    store::EventFilter filter;
    filter.AreaID = stored.area_id;
    filter.EventType = "link_cost_changed";
    filter.EntityType = "link";
    auto page = st.ListTopologyEvents(ctx, filter);
    if (page) events = page->Records;
    return !events.empty();
  }, 40s)) << logs();
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events.front();
  EXPECT_EQ(ev.EntityType, "link");
  EXPECT_FALSE(ev.EntityID.empty());
  const nlohmann::json detail(ev.Detail);
  const bool forward_is_r1 = detail.value("router_a", "") == kR1;
  EXPECT_EQ(std::set<std::string>({detail.value("router_a", ""), detail.value("router_b", "")}),
            (std::set<std::string>{kR1, kR2}))
      << detail.dump();
  EXPECT_EQ(detail.value(forward_is_r1 ? "old_cost_fwd" : "old_cost_rev", -1), 10) << detail.dump();
  EXPECT_EQ(detail.value(forward_is_r1 ? "new_cost_fwd" : "new_cost_rev", -1), 77) << detail.dump();
  EXPECT_EQ(detail.value(forward_is_r1 ? "new_cost_rev" : "new_cost_fwd", -1), 10) << detail.dump();
  stored = ReadStoredArea(st, ctx, kR1);
  EXPECT_EQ(stored.costs[std::make_pair(std::string(kR1), std::string(kR2))], 77u) << Describe(stored);
  EXPECT_EQ(stored.costs[std::make_pair(std::string(kR2), std::string(kR1))], 10u) << Describe(stored);

  // The browser saw the change as a topology difference of its area.
  browser.join();
  EXPECT_NE(browser_out.find("DIFF "), std::string::npos) << browser_out << "\napi stderr:\n"
                                                        << (*api)->Stderr().substr(0, 8000);

  // The processes were still running at the end (none crashed on the way).
  EXPECT_TRUE((*api)->Running()) << (*api)->Stderr().substr(0, 8000);
  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE((*col)->Running()) << logs();
  cancel();
}

}  // namespace
}  // namespace lantix::e2e
