// The collector manager as a user meets it on this kernel: `lantix collector-manager`
// in the collector's namespace, with collector_manager.create_tunnels off and the
// user-space GRE endpoint owning the tunnel device gre-<8 hex>; frr ospfd routers,
// `lantix engine` and `lantix api` on a real nats-server and PostgreSQL. A configuration
// posted to the api becomes an adjacency frr holds, its row follows the adjacency, a
// changed configuration replaces the collector without two neighbours on the tunnel,
// kill -9 and a second manager leave one collector per tunnel, and a delete ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/manager/configbuilder.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

// The server configuration and every manager configuration that the first test writes carry this
// one key, since those processes work on the same database.
constexpr const char* kEncKey = kTestEncryptionKey;
// StartAPI and the api_call.py command line both get this value; the two must stay the same or the
// api has no reason to accept the calls.
constexpr const char* kSecret = "mgr-e2e-signing-key-of-32-bytes!";

// OSPF forms an adjacency only between ends whose hello and dead intervals agree, so 1 and 4 here
// must match hello_interval and dead_interval in the posted document. Point-to-point skips the
// election of a designated router, and the short timers let a lost neighbour drop after 4 seconds.
std::string InterfaceBlock(const std::string& dev) {
  return fmt::format(
      "interface {}\n ip ospf area 0.0.0.0\n ip ospf network point-to-point\n ip ospf cost 10\n"
      " ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n",
      dev);
}
// The interfaces text goes in unchanged between the loopback and the router section, so it must be
// whole blocks ending in "!" and a newline, as InterfaceBlock makes them; several are simply
// concatenated. Note that the format takes interfaces before rid, unlike the parameter list.
std::string OSPFd(const std::string& host, const std::string& rid, const std::string& interfaces) {
  return fmt::format(
      "hostname {}\n!\ninterface lo\n ip ospf area 0.0.0.0\n!\n{}router ospf\n ospf router-id {}\n capability opaque\n!\n",
      host, interfaces, rid);
}

// The priority of r1's neighbour on the tunnel, -1 when there is none.
int TunnelNeighborPriority(Lab& lab) {
  // The -1 also covers a query without usable JSON and an entry without a priority. It has to
  // differ from 0, which is a real priority and the one the test expects before the configuration
  // changes.
  auto j = lab.VtyshJSON("r1", "show ip ospf neighbor json");
  if (!j || !j->contains("neighbors")) return -1;
  // The neighbors object maps a key to a list of entries; the key is not needed, because the
  // interface name inside the entry decides. The first entry on the tunnel wins.
  for (const auto& [_, list] : (*j)["neighbors"].items()) {
    for (const auto& nb : list) {
      if (nb.value("ifaceName", "").find(kTunnelDev) != std::string::npos) return nb.value("priority", -1);
    }
  }
  return -1;
}

// Neighbours frr's r1 has on its tunnel interface, in any state, and those Full.
std::pair<int, int> TunnelNeighbors(Lab& lab) {
  auto j = lab.VtyshJSON("r1", "show ip ospf neighbor json");
  int any = 0, full = 0;
  // No usable answer from vtysh reads the same as an empty neighbour table.
  if (!j || !j->contains("neighbors")) return {0, 0};
  for (const auto& [_, list] : (*j)["neighbors"].items()) {
    for (const auto& nb : list) {
      std::string ifname = nb.value("ifaceName", "");
      // frr puts more than the bare device name into ifaceName, hence a substring search. It also
      // leaves out r2, which r1 sees on to-r2.
      if (ifname.find(kTunnelDev) == std::string::npos) continue;
      ++any;
      // frr appends the neighbour's role to the state, as in "Full/-", so only the prefix is
      // compared. Such an entry raises both counts, while "Init/-" raises just the first.
      if (nb.value("nbrState", "").starts_with("Full")) ++full;
    }
  }
  return {any, full};
}

// A client for the api that runs a Python script for each call, as the user user_id with the role
// admin. Call gives back the HTTP status and the parsed body; a status of 0 means the script
// printed no number first.
struct API {
  std::string base, user_id;
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path,
                                      const nlohmann::json& body = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testutil::SourceDir() + "/internal/e2e/testdata/api_call.py",
                                     base,
                                     kSecret,
                                     user_id,
                                     "admin",
                                     method,
                                     path};
    // The default nullptr becomes a JSON null and adds no argument, which is how GET and DELETE go
    // out without a body. An empty object is not null and would still be passed.
    if (!body.is_null()) argv.push_back(body.dump());
    auto r = RunCommand(argv, 30s);
    // The script's output is read as a status number followed by the body. If extraction fails,
    // status is 0, so a broken run shows up as a wrong status in the caller's assertion.
    std::istringstream in(r.output);
    int status = 0;
    in >> status;
    // The stream buffer iterators take over where the number ended and keep white space, so the
    // body arrives whole; the JSON parser skips a leading newline. The extra parentheses keep this
    // from being parsed as a function declaration.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, an empty or malformed body gives a discarded value instead of a throw.
    // dump() still works on it for failure messages, but value() throws, so callers assert the
    // status before they read fields.
    auto j = nlohmann::json::parse(rest, nullptr, false);
    return {status, j};
  }
};

// One collector goes through its whole life here, and the steps build on each other: create
// disabled, enable, change, lose and regain the link, survive two killed managers, disable,
// enable, delete. The third manager started is the one that is finally stopped in an orderly way.
TEST(ManagerE2E, StoredConfigurationsRunAsCollectors) {
  LANTIX_E2E_REQUIRE();
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  // The process id keeps the network name of this run apart from that of another test process
  // running at the same time.
  const std::string network = "mgr" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  // Locals are destroyed in reverse order, so the store and the processes started further down are
  // gone before db is.
  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "managere2e")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  // The helper returns an error text, and an empty one means success. st below refers into os,
  // which therefore has to outlive it.
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  store::Store& st = *os.st;
  // The names here are repeated in the hierarchy part of the posted document, and the resulting
  // AreaID is the area_id of the POST; change both together.
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "ipv4", "0.0.0.0", "normal"});
  ASSERT_TRUE(home) << home.error().message();
  // The api calls are made in this user's name: its ID becomes user_id in the API helper, and the
  // role matches the "admin" passed there.
  store::AppUser admin;
  admin.Username = "mgr-admin";
  admin.Role = "admin";
  admin.AuthSource = "oidc";
  admin.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, admin));

  // r1 -- r2, and r1's end of the tunnel to the collector's namespace.
  Lab lab("mgr");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"col", "r1", "r2"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.AddAddress("r1", "lo", "198.18.64.1/32"));
  ASSERT_TRUE(lab.AddAddress("r2", "lo", "198.18.64.2/32"));
  ASSERT_TRUE(lab.Link("col", "ul", "198.18.60.1/30", "r1", "ul", "198.18.60.2/30"));
  ASSERT_TRUE(lab.Link("r1", "to-r2", "198.18.62.1/30", "r2", "to-r1", "198.18.62.2/30"));
  // Only r1's end can be set up now. The device name at the collector's end is derived from the
  // configuration's id, which does not exist until the POST.
  ASSERT_TRUE(lab.StartGREEndpoint("r1", "ip", kTunnelDev, "198.18.60.2", "198.18.60.1", {"198.18.61.2/30"}));
  ASSERT_TRUE(lab.StartFrr("r1", {{"ospfd", OSPFd("r1", kR1, InterfaceBlock(kTunnelDev) + InterfaceBlock("to-r2"))}}));
  ASSERT_TRUE(lab.StartFrr("r2", {{"ospfd", OSPFd("r2", kR2, InterfaceBlock("to-r1"))}}));
  // r2 has r1 as its single neighbour, so one Full adjacency means the routed part of the lab has
  // settled before a collector joins it.
  ASSERT_TRUE(WaitUntil([&] { return FullNeighbors(lab, "r2") == 1; }, 40s));

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url, fmt::format("encryption_key: \"{}\"\n", kEncKey));
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const int api_port = FreeTCPPort();
  auto api_proc = lab.StartAPI(db.url, nats_url, api_port, kSecret);
  ASSERT_TRUE(api_proc) << api_proc.error().message();
  API api{fmt::format("http://127.0.0.1:{}", api_port), admin.ID};

  // The manager in the collector's namespace reaches the bus and the database through
  // relays; the tunnel devices are the GRE endpoint's.
  auto nats_relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(nats_relay);
  auto pg_relay = lab.RelayToNode("col", db.url);
  ASSERT_TRUE(pg_relay);
  std::string pg_in_col = db.url;
  {
    // Only host and port of the URL are replaced: the part up to the "@" and the part from the
    // following slash are kept. Searching for the slash from the "@" onwards skips the two in the
    // scheme. The URL must have both characters.
    auto at = pg_in_col.find('@');
    auto slash = pg_in_col.find('/', at);
    pg_in_col = pg_in_col.substr(0, at + 1) + "127.0.0.1:" + std::to_string((*pg_relay)->port()) + pg_in_col.substr(slash);
  }
  // Each manager process its own metrics listener (they share the namespace).
  auto manager_yaml = [&](int n) {
    // The number goes into the file name and the metrics port, so manager 2 listens on 19492
    // beside manager 1 on 19491.
    auto path = lab.WriteFile(
        fmt::format("manager{}.yaml", n),
        fmt::format("database:\n  url: \"{}\"\nnats:\n  url: nats://127.0.0.1:{}\n"
                    "metrics:\n  enabled: true\n  listen: \"127.0.0.1:{}\"\n"
                    "collector_manager:\n  create_tunnels: false\n"
                    "encryption_key: \"{}\"\n"
                    "logging:\n  level: info\n  format: json\n",
                    pg_in_col, (*nats_relay)->port(), 19490 + n, kEncKey));
    // An ASSERT macro returns without a value and cannot be used in a lambda that returns a
    // string, so failure is recorded here and an empty path is returned.
    EXPECT_TRUE(path);
    return path ? *path : std::string();
  };
  const std::string mgr_yaml_1 = manager_yaml(1);
  // Opened before the manager starts, so that its first heartbeat cannot go by unheard.
  auto heartbeats = BusInbox::Open(nats_url, "lantix.service.heartbeat");
  ASSERT_TRUE(heartbeats);
  auto mgr = lab.StartLantix("col", "manager", {"collector-manager", "-c", mgr_yaml_1});
  ASSERT_TRUE(mgr);
  ASSERT_TRUE((*mgr)->WaitForOutput("collector manager lock acquired", 30s)) << (*mgr)->Stderr();
  auto tail = [](const std::string& s) { return s.size() > 8000 ? s.substr(s.size() - 8000) : s; };
  // Called in the streamed part of an assertion, which gtest evaluates only on failure, so the
  // text is current at that moment and costs nothing otherwise.
  auto logs = [&] {
    return "\nmanager stderr (end):\n" + tail((*mgr)->Stderr()) + "\nengine stderr (end):\n" + tail((*engine)->Stderr());
  };
  auto first_beat = (*heartbeats)->WaitFor(
      "lantix.service.heartbeat", [](const BusMessage& m) { return m.body.value("service", "") == "collector-manager"; },
      10s);
  ASSERT_TRUE(first_beat) << logs();

  // POST the configuration switched off, give it its tunnel device, then switch it on.
  nlohmann::json doc = {
      {"discovery_mode", "gre"},
      {"hierarchy", {{"network", network}, {"asn", 65010}, {"routing_domain", "core"}, {"protocol", "ospfv2"},
                     {"process_id", 1}, {"area", "0.0.0.0"}}},
      {"gre", {{"local", "198.18.60.1"}, {"remote", "198.18.60.2"}}},
      {"ospf", {{"router_id", kCollectorRID}, {"inner_ip", "198.18.61.1/30"}, {"inner_peer", kR1TunnelIP},
                {"hello_interval", 1}, {"dead_interval", 4}}}};
  // Disabled at first, because the id in the answer is needed to name the tunnel device, and with
  // create_tunnels off the device has to be in place before the collector starts.
  auto [pst, created] = api.Call("POST", "/collectors",
                                 {{"name", "mgr-ospf"}, {"area_id", home->AreaID}, {"config", doc}, {"enabled", false}});
  ASSERT_EQ(pst, 201) << created.dump();
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty());
  const std::string dev = manager::GRETunnelName(id);
  // The mirror image of r1's endpoint: local and remote are swapped, and the inner address is the
  // other one of the /30.
  ASSERT_TRUE(lab.StartGREEndpoint("col", "ip", dev, "198.18.60.1", "198.18.60.2", {"198.18.61.1/30"}));

  // A failed read of the row also gives "<gone>", not just a deleted row.
  auto status = [&] {
    auto c = st.GetCollectorConfig(ctx, id);
    return c ? c->Status : std::string("<gone>");
  };
  // Watch frr's neighbours on the tunnel for the whole test: never two.
  std::atomic<bool> watching{true};
  std::atomic<int> most_neighbors{0};
  std::set<std::string> statuses_seen;
  std::mutex seen_mu;
  // A failed ASSERT returns from the test in the middle. The jthread destructor requests a stop
  // and joins, but the watcher takes no stop token and looks at this flag alone, so without the
  // guard the join would never end.
  struct StopWatching {
    std::atomic<bool>& w;
    ~StopWatching() { w = false; }
  };
  std::jthread watcher([&] {
    while (watching) {
      // The first count is taken, not the Full one, so a second neighbour that is still forming
      // counts too.
      int n = TunnelNeighbors(lab).first;
      // Compare and store are two steps, which is enough because this thread is the only writer.
      if (n > most_neighbors) most_neighbors = n;
      std::string s = status();
      {
        // The test body reads the set while the watcher is still running, hence the mutex.
        std::lock_guard l(seen_mu);
        statuses_seen.insert(s);
      }
      std::this_thread::sleep_for(150ms);
    }
  });
  StopWatching stop_watching{watching};  // before the watcher is joined, on every exit

  auto [tst, toggled] = api.Call("PUT", "/collectors/" + id, {{"enabled", true}});
  ASSERT_EQ(tst, 200) << toggled.dump();
  // Either status is accepted, since the collector may pass through "starting" between two polls.
  ASSERT_TRUE(WaitUntil([&] { return status() == "starting" || status() == "running"; }, 15s)) << status() << logs();
  ASSERT_TRUE(WaitUntil([&] { return TunnelNeighbors(lab).second == 1 && status() == "running"; }, 60s))
      << status() << logs();
  {
    std::lock_guard l(seen_mu);
    EXPECT_TRUE(statuses_seen.count("starting")) << "running before the adjacency came up?";
  }
  // "running" speaks for the adjacency; a value in LastDataAt shows in addition that data from the
  // collector has been noted.
  ASSERT_TRUE(WaitUntil([&] {
    auto c = st.GetCollectorConfig(ctx, id);
    return c && c->LastDataAt.has_value();
  }, 30s)) << logs();

  // The lab's routers in the graph the api serves.
  std::string area_row;
  // The collector has no adjacency with r2, so a device for r2 shows that the link-state data it
  // got through r1 reached the store. The membership also supplies the area id for the graph
  // query.
  ASSERT_TRUE(WaitUntil([&] {
    auto d = st.GetDeviceByRouterID(ctx, kR2);
    if (!d) return false;
    auto m = st.ListMembershipsByDevice(ctx, d->ID);
    if (!m || m->empty()) return false;
    area_row = m->front().AreaID;
    return true;
  }, 30s)) << logs();
  ASSERT_TRUE(WaitUntil([&] {
    auto [gs, graph] = api.Call("GET", "/topology/graph?area_id=" + area_row);
    if (gs != 200) return false;
    std::set<std::string> rids;
    if (!graph.is_array()) return false;
    for (const auto& e : graph) {
      // The array mixes nodes with other elements, and only nodes are wanted. A node without a
      // router_id adds an empty string, which does not affect the three lookups.
      if (e.value("group", "") == "nodes") rids.insert(e["data"].value("router_id", ""));
    }
    return rids.count(kR1) && rids.count(kR2) && rids.count(kCollectorRID);
  }, 30s)) << logs();

  // A changed configuration restarts the collector: both versions logged, and frr sees
  // the new Hello (the collector's own links always carry the maximum cost, so the
  // router priority is what a changed configuration shows frr).
  EXPECT_EQ(TunnelNeighborPriority(lab), 0);
  doc["ospf"]["priority"] = 5;
  auto [ust, updated] = api.Call("PUT", "/collectors/" + id, {{"config", doc}});
  ASSERT_EQ(ust, 200) << updated.dump();
  ASSERT_TRUE((*mgr)->WaitForOutput("restarting collector due to config change", 30s)) << logs();
  // Enabling the collector had already made version 2, and the new document makes version 3.
  EXPECT_NE((*mgr)->Stderr().find("\"old_version\":2"), std::string::npos) << logs();
  EXPECT_NE((*mgr)->Stderr().find("\"new_version\":3"), std::string::npos) << logs();
  // Both conditions are needed: the new priority can be seen in a Hello before the restarted
  // collector's adjacency is Full again.
  ASSERT_TRUE(WaitUntil([&] { return TunnelNeighborPriority(lab) == 5 && TunnelNeighbors(lab).second == 1; }, 60s))
      << lab.Vtysh("r1", {"show ip ospf neighbor"}).output << logs();
  ASSERT_TRUE(WaitUntil([&] { return status() == "running"; }, 30s)) << status();

  // frr's end goes down: "degraded"; back up: "running".
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", std::string("interface ") + kTunnelDev, "shutdown"}).ok());
  ASSERT_TRUE(WaitUntil([&] { return status() == "degraded"; }, 30s)) << status() << logs();
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", std::string("interface ") + kTunnelDev, "no shutdown"}).ok());
  ASSERT_TRUE(WaitUntil([&] { return status() == "running"; }, 60s)) << status() << logs();

  // kill -9 and a new manager: the collector runs once again, the device stays.
  (*mgr)->Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !(*mgr)->Running(); }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return TunnelNeighbors(lab).first == 0; }, 60s));
  // Left behind for the next manager's start: devices of its form that no
  // configuration owns, one of a disabled configuration, and foreign names.
  auto [pd, parked] = api.Call("POST", "/collectors", {{"name", "mgr-parked"}, {"area_id", home->AreaID},
                                                       {"config", doc}, {"enabled", false}});
  ASSERT_EQ(pd, 201) << parked.dump();
  const std::string parked_dev = manager::GRETunnelName(parked.value("id", ""));
  // The first two have a prefix plus eight hex digits and belong to no configuration; parked_dev
  // has that form but an owner; "uplink" and "core" are not hex digits at all.
  for (const std::string& name : {std::string("gre-deadbeef"), std::string("isis-0badc0de"), parked_dev,
                                  std::string("gre-uplink"), std::string("isis-core")})
    ASSERT_TRUE(lab.IP("col", {"tuntap", "add", "dev", name, "mode", "tun"})) << name;
  auto mgr2 = lab.StartLantix("col", "manager2", {"collector-manager", "-c", manager_yaml(2)});
  ASSERT_TRUE(mgr2);
  ASSERT_TRUE((*mgr2)->WaitForOutput("GRE interface cleanup complete", 30s)) << (*mgr2)->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return TunnelNeighbors(lab).second == 1; }, 60s)) << (*mgr2)->Stderr();
  EXPECT_TRUE(lab.IP("col", {"link", "show", dev}));
  EXPECT_TRUE(lab.IP("col", {"link", "show", parked_dev}));
  EXPECT_TRUE(lab.IP("col", {"link", "show", "gre-uplink"}));
  EXPECT_TRUE(lab.IP("col", {"link", "show", "isis-core"}));
  EXPECT_FALSE(lab.IP("col", {"link", "show", "gre-deadbeef"}));
  EXPECT_FALSE(lab.IP("col", {"link", "show", "isis-0badc0de"}));
  // Of the six devices checked, the running collector's, the parked one's and the two foreign ones
  // stay, which leaves exactly two removals.
  EXPECT_NE((*mgr2)->Stderr().find("\"removed\":2"), std::string::npos) << (*mgr2)->Stderr();

  // A second manager waits and runs nothing until the first dies.
  auto mgr3 = lab.StartLantix("col", "manager3", {"collector-manager", "-c", manager_yaml(3)});
  ASSERT_TRUE(mgr3);
  ASSERT_TRUE((*mgr3)->WaitForOutput("another collector manager runs against this database", 30s))
      << (*mgr3)->Stderr() << (*mgr3)->Stdout();
  // That nothing happens can only be checked after giving it time to happen; a manager that
  // ignored the lock would start the collector within these seconds.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ((*mgr3)->Stderr().find("starting new collector"), std::string::npos);
  (*mgr2)->Signal(SIGKILL);
  // The killed manager could not give up the lock itself, so this also shows that a crash does not
  // block its successor.
  ASSERT_TRUE((*mgr3)->WaitForOutput("collector manager lock acquired", 30s)) << (*mgr3)->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return TunnelNeighbors(lab).second == 1; }, 60s)) << (*mgr3)->Stderr();

  // Disabled: "stopped", frr loses the neighbour.
  auto [dst, disabled] = api.Call("PUT", "/collectors/" + id, {{"enabled", false}});
  ASSERT_EQ(dst, 200) << disabled.dump();
  ASSERT_TRUE(WaitUntil([&] { return status() == "stopped"; }, 30s)) << status() << (*mgr3)->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return TunnelNeighbors(lab).first == 0; }, 60s));
  // Enabled again so that the DELETE meets a running collector. No new endpoint is started, so
  // this also relies on the device having outlived the disabled state.
  auto [est, enabled] = api.Call("PUT", "/collectors/" + id, {{"enabled", true}});
  ASSERT_EQ(est, 200) << enabled.dump();
  ASSERT_TRUE(WaitUntil([&] { return status() == "running"; }, 60s)) << status() << (*mgr3)->Stderr();

  // Deleted: frr loses the neighbour, the device goes, nothing is written.
  auto [xst, deleted] = api.Call("DELETE", "/collectors/" + id);
  ASSERT_TRUE(xst == 200 || xst == 204) << xst << deleted.dump();
  ASSERT_TRUE(WaitUntil([&] { return TunnelNeighbors(lab).first == 0; }, 60s)) << (*mgr3)->Stderr();
  // Unlike disabling or a killed manager, deleting the configuration removes the device too.
  ASSERT_TRUE(WaitUntil([&] { return !lab.IP("col", {"link", "show", dev}); }, 60s)) << (*mgr3)->Stderr();
  // Checked after the collector has gone, when a late status write that brought the row back would
  // show.
  EXPECT_EQ(status(), "<gone>");

  // Joined by hand so that the maximum is final when it is read. It covers the restart, both
  // takeovers and the delete.
  watching = false;
  watcher.join();
  EXPECT_LE(most_neighbors.load(), 1) << "frr held two neighbours on the tunnel";

  // SIGTERM: a clean end.
  auto t0 = std::chrono::steady_clock::now();
  int rc = (*mgr3)->Stop(15s);
  // Tighter than the 15 seconds Stop is given, so a slow shutdown fails here even if it ends by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 11s);
  EXPECT_EQ(rc, 0) << (*mgr3)->Stderr();
  EXPECT_NE((*mgr3)->Stderr().find("collector manager shutting down"), std::string::npos);
}


// OSPFv3 and IS-IS over GRE from stored configurations, side by side in one manager:
// ospf6d behind the user-space endpoint on gre-<8 hex>, isisd on the TAP end of an
// IS-IS-in-GRE endpoint (the IS-IS collector frames GRE itself on the underlay).
TEST(ManagerE2E, OSPFv3AndISISFromStoredConfigurations) {
  LANTIX_E2E_REQUIRE({"ospf6d", "isisd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "mgr6" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "managere2e6")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  store::Store& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv3", "1", "ipv6", "0.0.0.0", "normal"});
  ASSERT_TRUE(home) << home.error().message();
  store::AppUser admin;
  admin.Username = "mgr6-admin";
  admin.Role = "admin";
  admin.AuthSource = "oidc";
  admin.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, admin));

  Lab lab("mgr6");
  ASSERT_TRUE(lab.Reset());
  // The collector's node gets a separate underlay link to each router, so the two tunnels share
  // nothing but the manager.
  for (const char* n : {"col", "r6", "ri"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("col", "ul6", "198.18.70.1/30", "r6", "ul", "198.18.70.2/30"));
  ASSERT_TRUE(lab.Link("col", "uli", "198.18.80.1/30", "ri", "ul", "198.18.80.2/30"));
  ASSERT_TRUE(lab.AddAddress("r6", "lo", "fd00:99::1/128"));
  ASSERT_TRUE(lab.AddAddress("ri", "lo", "198.18.84.1/32"));
  // OSPFv3 sends from link-local addresses and names its neighbours by them, so the inner
  // addresses are fe80:: ones, matching inner_ip and inner_peer in the document.
  ASSERT_TRUE(lab.StartGREEndpoint("r6", "ip", "lxgre6", "198.18.70.2", "198.18.70.1", {"fe80::2/64"}));
  ASSERT_TRUE(lab.StartFrr("r6", {{"ospf6d", "hostname r6\n!\ninterface lo\n ipv6 ospf6 area 0.0.0.0\n!\n"
                                             "interface lxgre6\n ipv6 ospf6 area 0.0.0.0\n"
                                             " ipv6 ospf6 network point-to-point\n ipv6 ospf6 cost 10\n"
                                             " ipv6 ospf6 hello-interval 1\n ipv6 ospf6 dead-interval 4\n!\n"
                                             "router ospf6\n ospf6 router-id 198.18.210.1\n!\n"}}));
  ASSERT_TRUE(lab.StartGREEndpoint("ri", "isis-llc", "lxisis", "198.18.80.2", "198.18.80.1", {"198.18.81.2/30"}, 1400));
  // The level 2 circuit and the hello values of 1 and 3 mirror level, hello_interval and
  // hold_multiplier in the posted IS-IS document.
  ASSERT_TRUE(lab.StartFrr("ri", {{"isisd", "hostname ri\n!\ninterface lo\n ip router isis E2E\n isis passive\n!\n"
                                            "interface lxisis\n ip router isis E2E\n isis network point-to-point\n"
                                            " isis circuit-type level-2-only\n isis metric 10\n"
                                            " isis hello-interval 1\n isis hello-multiplier 3\n!\n"
                                            "router isis E2E\n net 49.0001.0000.0000.0011.00\n"
                                            " is-type level-2-only\n metric-style wide\n lsp-gen-interval 1\n!\n"}}));

  const int api_port = FreeTCPPort();
  auto api_proc = lab.StartAPI(db.url, nats_url, api_port, kSecret);
  ASSERT_TRUE(api_proc) << api_proc.error().message();
  API api{fmt::format("http://127.0.0.1:{}", api_port), admin.ID};

  auto mgr = lab.StartCollectorManager("col", db.url, nats_url);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto logs = [&] {
    const std::string e = (*mgr)->Stderr();
    return "\nmanager stderr (end):\n" + (e.size() > 10000 ? e.substr(e.size() - 10000) : e);
  };

  nlohmann::json v3doc = {
      {"discovery_mode", "gre"},
      {"hierarchy", {{"network", network}, {"asn", 65010}, {"routing_domain", "core"}, {"protocol", "ospfv3"},
                     {"process_id", 1}, {"address_family", "ipv6"}, {"area", "0.0.0.0"}}},
      {"gre", {{"local", "198.18.70.1"}, {"remote", "198.18.70.2"}}},
      {"ospf", {{"router_id", "198.18.250.3"}, {"inner_ip", "fe80::1/64"}, {"inner_peer", "fe80::2"},
                {"hello_interval", 1}, {"dead_interval", 4}}}};
  auto [p6, c6] = api.Call("POST", "/collectors",
                           {{"name", "mgr-ospfv3"}, {"area_id", home->AreaID}, {"config", v3doc}, {"enabled", false}});
  ASSERT_EQ(p6, 201) << c6.dump();
  const std::string id6 = c6.value("id", "");
  // As in the first test, the device can only be named once the id is known, so this collector is
  // created disabled and switched on afterwards.
  ASSERT_TRUE(lab.StartGREEndpoint("col", "ip", manager::GRETunnelName(id6), "198.18.70.1", "198.18.70.2",
                                   {"fe80::1/64"}));
  nlohmann::json isisdoc = {
      {"discovery_mode", "isis-gre"},
      {"hierarchy", {{"network", network}, {"asn", 65010}, {"routing_domain", "core"}, {"process_id", 1}}},
      {"gre", {{"local", "198.18.80.1"}, {"remote", "198.18.80.2"}}},
      {"isis", {{"net", "49.0001.1921.6818.0100.00"}, {"level", "level-2"}, {"inner_ip", "198.18.81.1/30"},
                {"hello_interval", 1}, {"hold_multiplier", 3}}}};
  // Enabled from the start: this collector needs no tunnel device at its end, so there is nothing
  // to prepare between POST and start.
  auto [pi, ci] = api.Call("POST", "/collectors",
                           {{"name", "mgr-isis"}, {"area_id", home->AreaID}, {"config", isisdoc}, {"enabled", true}});
  ASSERT_EQ(pi, 201) << ci.dump();
  const std::string idi = ci.value("id", "");
  auto [e6, en6] = api.Call("PUT", "/collectors/" + id6, {{"enabled", true}});
  ASSERT_EQ(e6, 200) << en6.dump();

  auto status = [&](const std::string& id) {
    auto c = st.GetCollectorConfig(ctx, id);
    return c ? c->Status : std::string("<gone>");
  };
  // The neighbour is recognised by the router_id from the document. A missing neighbors key falls
  // back to an empty array and so counts as not Full.
  auto v3_full = [&] {
    auto j = lab.VtyshJSON("r6", "show ipv6 ospf6 neighbor json");
    if (!j) return false;
    for (const auto& n : j->value("neighbors", nlohmann::json::array()))
      if (n.value("neighborId", "") == "198.18.250.3" && n.value("state", "") == "Full") return true;
    return false;
  };
  // frr nests its answer as areas, then circuits; the collector is recognised by the interface, as
  // lxisis has no other peer.
  auto isis_up = [&] {
    auto j = lab.VtyshJSON("ri", "show isis neighbor json");
    if (!j) return false;
    for (const auto& a : j->value("areas", nlohmann::json::array()))
      for (const auto& c : a.value("circuits", nlohmann::json::array()))
        if (c.value("interface", "") == "lxisis" && c.value("state", "") == "Up") return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return v3_full() && status(id6) == "running"; }, 60s))
      << status(id6) << lab.Vtysh("r6", {"show ipv6 ospf6 neighbor"}).output << logs();
  ASSERT_TRUE(WaitUntil([&] { return isis_up() && status(idi) == "running"; }, 60s))
      << status(idi) << lab.Vtysh("ri", {"show isis neighbor"}).output << logs();
  // Both rows must have a data time, so neither protocol can hide behind the other's progress.
  ASSERT_TRUE(WaitUntil([&] {
    auto a = st.GetCollectorConfig(ctx, id6);
    auto b = st.GetCollectorConfig(ctx, idi);
    return a && b && a->LastDataAt && b->LastDataAt;
  }, 60s)) << logs();

  // Disabled: "stopped" and frr loses the neighbour; deleted: gone, nothing written.
  auto [d6, dis6] = api.Call("PUT", "/collectors/" + id6, {{"enabled", false}});
  ASSERT_EQ(d6, 200) << dis6.dump();
  ASSERT_TRUE(WaitUntil([&] { return status(id6) == "stopped" && !v3_full(); }, 30s)) << status(id6) << logs();
  auto [xi, deli] = api.Call("DELETE", "/collectors/" + idi);
  ASSERT_TRUE(xi == 200 || xi == 204) << xi << deli.dump();
  // The row is gone at once, but isisd may keep the adjacency until the hold time passes, 3
  // seconds with these settings.
  ASSERT_TRUE(WaitUntil([&] { return !isis_up(); }, 30s)) << logs();
  EXPECT_EQ(status(idi), "<gone>");
  int rc = (*mgr)->Stop(15s);
  EXPECT_EQ(rc, 0) << logs();
  // Stopping the manager must leave the status of the already disabled collector as it was.
  EXPECT_EQ(status(id6), "stopped");
}

// An EIGRP recorder posted to the api: the manager only registers it ("running", no
// task of its own) and gives its seeds SNMP targets, which `lantix snmp-poller` polls.
TEST(ManagerE2E, EigrpRecorderIsRegisteredForThePoller) {
  // The empty list asks for no routing daemon by name; this test starts none.
  LANTIX_E2E_REQUIRE({});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "mgreigrp" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "managere2eeigrp")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  store::Store& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65020, "global", "global", "eigrp", "100", "ipv4", "0.0.0.0", "normal"});
  ASSERT_TRUE(home) << home.error().message();
  store::AppUser admin;
  admin.Username = "mgreigrp-admin";
  admin.Role = "admin";
  admin.AuthSource = "oidc";
  admin.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, admin));

  Lab lab("mgre");
  ASSERT_TRUE(lab.Reset());
  // A single node without links is enough: no poller is started, so the seed address is never
  // contacted and only what the manager writes is checked.
  ASSERT_TRUE(lab.AddNode("col"));
  const int api_port = FreeTCPPort();
  auto api_proc = lab.StartAPI(db.url, nats_url, api_port, kSecret);
  ASSERT_TRUE(api_proc) << api_proc.error().message();
  API api{fmt::format("http://127.0.0.1:{}", api_port), admin.ID};
  auto mgr = lab.StartCollectorManager("col", db.url, nats_url);
  ASSERT_TRUE(mgr) << mgr.error().message();
  auto logs = [&] {
    const std::string e = (*mgr)->Stderr();
    return "\nmanager stderr (end):\n" + (e.size() > 10000 ? e.substr(e.size() - 10000) : e);
  };

  // Two different numbers are at work: 65020 is the asn of the hierarchy, while as_number 100 is
  // the EIGRP one that returns as the recorder's ASFilter.
  nlohmann::json doc = {{"discovery_mode", "eigrp-snmp"},
                        {"hierarchy", {{"network", network}, {"asn", 65020}}},
                        {"snmp", {{"targets", {"198.18.82.9"}}, {"community", "public"}}},
                        {"eigrp", {{"as_number", 100}, {"route_walk_interval_seconds", 600}}}};
  auto [pc, created] = api.Call("POST", "/collectors",
                                {{"name", "mgr-eigrp"}, {"area_id", home->AreaID}, {"config", doc}, {"enabled", true}});
  ASSERT_EQ(pc, 201) << created.dump();
  const std::string id = created.value("id", "");
  auto status = [&] {
    auto c = st.GetCollectorConfig(ctx, id);
    return c ? c->Status : std::string("<gone>");
  };
  ASSERT_TRUE(WaitUntil([&] { return status() == "running"; }, 60s)) << status() << logs();
  auto c = st.GetCollectorConfig(ctx, id);
  ASSERT_TRUE(c);
  // The message is evaluated only on failure, and the check fails only when LastError holds a
  // non-empty text, so the dereference there has a value.
  EXPECT_TRUE(!c->LastError || c->LastError->empty()) << *c->LastError;
  EXPECT_NE((*mgr)->Stderr().find("EIGRP recorder registered; the SNMP poller records from the seeds"),
            std::string::npos)
      << logs();
  auto targets = st.ListSNMPTargets(ctx);
  ASSERT_TRUE(targets);
  // The database is new and the document has one seed, so exactly one target is expected, with the
  // seed's address as its Hostname.
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].Hostname, "198.18.82.9");
  EXPECT_TRUE((*targets)[0].Enabled);
  // The poller's view of it: one recorder with its AS filter and interval.
  auto recs = st.ListEigrpRecorders(ctx);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  // The document's as_number and route_walk_interval_seconds must come through unchanged: 100 as
  // the filter, 600 as seconds.
  EXPECT_EQ((*recs)[0].ASFilter, 100u);
  EXPECT_EQ((*recs)[0].RouteWalkInterval, std::chrono::seconds(600));
  int rc = (*mgr)->Stop(15s);
  EXPECT_EQ(rc, 0) << logs();
}

}  // namespace
}  // namespace lantix::e2e
