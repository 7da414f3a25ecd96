// BGP views from a router to the browser: frr's r1 exports its two iBGP peers' routes
// over BMP to `lantix bmp-server` in "col"; `lantix engine` and `lantix api` run on the
// test's PostgreSQL and nats-server. r1's session is refused until the target is
// created over the API, then admitted; the API's peers, routes and RIB paths equal
// what frr shows; an update is announced on the bus; after a toggle off, r1's next
// connection after the server's reload is refused; the delete takes the peers along.
//
//   x1 198.18.91.2/30 -- 198.18.91.1/30 r1 (AS 65030) 198.18.93.2/30 -- 198.18.93.1/30 col
//   x2 198.18.92.2/30 -- 198.18.92.1/30 r1
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "internal/auth/tokens.h"
#include "internal/base/time.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

std::string PeerBGPd(const std::string& name, const std::string& self, const std::string& r1, int lp,
                     const std::string& prepend) {
  return fmt::format(
      "hostname {0}\nroute-map OUT permit 10\n set local-preference {3}\n{4}"
      "router bgp 65030\n bgp router-id {1}\n no bgp network import-check\n"
      " neighbor {2} remote-as 65030\n neighbor {2} timers 3 9\n neighbor {2} timers connect 1\n"
      " address-family ipv4 unicast\n  network 10.93.1.0/24\n  network 10.93.2.0/24\n"
      "  neighbor {2} route-map OUT out\n exit-address-family\n",
      name, self, r1, lp, prepend.empty() ? "" : " set as-path prepend " + prepend + "\n");
}

struct API {
  int port = 0;
  std::string token;
  nlohmann::json Call(const std::string& method, const std::string& path, int* status,
                      const nlohmann::json& body = nullptr) const {
    const std::string out = ::testing::TempDir() + "/bgpviews-e2e-" + std::to_string(getpid()) + ".out";
    std::string cmd = "curl -s -g -o " + out + " -w '%{http_code}' -X " + method + " -b 'lantix_access=" + token + "'";
    if (!body.is_null()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body.dump() + "'";
    cmd += " 'http://127.0.0.1:" + std::to_string(port) + "/api/v1" + path + "'";
    *status = std::atoi(testutil::CommandOutput(cmd).c_str());
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    ::unlink(out.c_str());
    return nlohmann::json::parse(s.str(), nullptr, false);
  }
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(BGPViewsE2E, TargetAdmissionAndViewsMatchFrr) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string binary = LantixBinary();
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bgpviewse2e")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  auto& st = *os.st;
  auto home = st.EnsureHierarchy(ctx, store::HierarchySpec{"bgpv" + std::to_string(getpid()), 65030, "core",
                                                           "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();

  Lab lab("bgpv");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"r1", "x1", "x2", "col"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("r1", "to-x1", "198.18.91.1/30", "x1", "to-r1", "198.18.91.2/30"));
  ASSERT_TRUE(lab.Link("r1", "to-x2", "198.18.92.1/30", "x2", "to-r1", "198.18.92.2/30"));
  ASSERT_TRUE(lab.Link("r1", "to-col", "198.18.93.2/30", "col", "to-r1", "198.18.93.1/30"));
  // Both offer both prefixes; x1 wins on local preference, x2's path is one AS longer.
  ASSERT_TRUE(lab.StartFrr("x1", {{"bgpd", PeerBGPd("x1", "198.18.91.2", "198.18.91.1", 200, "")}}));
  ASSERT_TRUE(lab.StartFrr("x2", {{"bgpd", PeerBGPd("x2", "198.18.92.2", "198.18.92.1", 100, "65201")}}));
  const std::string r1_bgpd =
      "hostname r1\nrouter bgp 65030\n bgp router-id 198.18.93.2\n"
      " neighbor 198.18.91.2 remote-as 65030\n neighbor 198.18.91.2 timers 3 9\n neighbor 198.18.91.2 timers connect 1\n"
      " neighbor 198.18.92.2 remote-as 65030\n neighbor 198.18.92.2 timers 3 9\n neighbor 198.18.92.2 timers connect 1\n"
      " address-family ipv4 unicast\n  neighbor 198.18.91.2 soft-reconfiguration inbound\n"
      "  neighbor 198.18.92.2 soft-reconfiguration inbound\n exit-address-family\n"
      " bmp targets lab\n  bmp monitor ipv4 unicast pre-policy\n  bmp monitor ipv4 unicast post-policy\n"
      "  bmp stats interval 1000\n exit\n";
  ASSERT_TRUE(lab.StartFrr("r1", {{"bgpd", r1_bgpd}}));

  auto server_yaml =
      lab.WriteServerConfig(db.url, nats_url, "bgp_history:\n  enabled: true\n  debounce_seconds: 0\n");
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string secret = "bgp-views-signing-key-32-bytes!!";
  API api;
  api.port = FreeTCPPort();
  auto api_proc = lab.StartAPI(db.url, nats_url, api.port, secret);
  ASSERT_TRUE(api_proc) << api_proc.error().message();
  store::AppUser engineer;
  engineer.Username = "bgpv-engineer";
  engineer.Role = "engineer";
  engineer.AuthSource = "oidc";
  engineer.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, engineer));
  auth::Config tc;
  tc.JWTSecret = secret;
  tc.AccessTokenTTL = std::chrono::hours(1);
  api.token = *auth::IssueAccessToken(tc, engineer.ID, engineer.Username, engineer.Role);

  // The server accepts exporters from the lab's range but knows no target yet.
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url,
                                  .allowed_cidrs = "198.18.0.0/16", .log_level = "debug"});
  ASSERT_TRUE(srv) << srv.error().message();
  Process* bmp = *srv;
  Process* eng = *engine;  // the running engine (a second one after the restart)
  auto logs = [&] {
    auto tail = [](const std::string& s) { return s.substr(s.size() > 30000 ? s.size() - 30000 : 0); };
    return "\nbmp-server:\n" + tail(bmp->Stderr()) + "\nengine:\n" + tail(eng->Stderr()) + "\napi:\n" +
           tail((*api_proc)->Stderr());
  };
  lab.Vtysh("r1", {"configure terminal", "router bgp 65030", "bmp targets lab",
                   "bmp connect 198.18.93.1 port 11019 min-retry 100 max-retry 500"});
  const std::string refused = "rejected BMP connection: unknown source IP";
  ASSERT_TRUE(WaitUntil([&] { return Count(bmp->Stderr(), refused) >= 1; }, 60s)) << logs();

  // r1's device: sessions and best paths are kept per router.
  auto dev_row = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ('198.18.93.2', 'r1') "
                                  "RETURNING id::text");
  ASSERT_TRUE(dev_row) << dev_row.error().message();
  std::string r1_device;
  ASSERT_TRUE(dev_row->Scan(r1_device));
  int status = 0;
  auto created = api.Call("POST", "/bgp/targets", &status,
                          {{"name", "r1"}, {"router_ip", "198.18.93.2"}, {"as_id", home->ASID},
                           {"device_id", r1_device},
                           {"routing_domain_id", home->RoutingDomainID}, {"rib_mode", "adj_rib_in_post"},
                           {"history_mode", "full"}, {"max_initial_dump_seconds", 60}});
  ASSERT_EQ(status, 201) << created.dump();
  const std::string target_id = created.value("id", "");
  // Admitted at the server's next reload of targets.
  ASSERT_TRUE(WaitUntil([&] { return bmp->Stderr().find("\"message\":\"BMP Peer Up\"") != std::string::npos; }, 60s))
      << logs();

  // Both sessions and both prefixes as frr holds them.
  nlohmann::json frr_routes;
  ASSERT_TRUE(WaitUntil([&] {
    auto j = lab.VtyshJSON("r1", "show bgp ipv4 unicast json");
    if (!j || !j->contains("routes")) return false;
    frr_routes = (*j)["routes"];
    return frr_routes.contains("10.93.1.0/24") && frr_routes["10.93.1.0/24"].size() == 2 &&
           frr_routes.contains("10.93.2.0/24") && frr_routes["10.93.2.0/24"].size() == 2;
  }, 60s)) << lab.Vtysh("r1", {"show bgp ipv4 unicast summary"}).output;
  auto summary = lab.VtyshJSON("r1", "show bgp summary json");
  ASSERT_TRUE(summary);
  std::set<std::string> frr_up;
  for (auto& [ip, p] : (*summary)["ipv4Unicast"]["peers"].items())
    if (p.value("state", "") == "Established") frr_up.insert(ip);
  ASSERT_EQ(frr_up, (std::set<std::string>{"198.18.91.2", "198.18.92.2"}));

  std::string r1_dev;
  nlohmann::json peers;
  auto both_up = [&] {
    peers = api.Call("GET", "/bgp/peers?target_id=" + target_id + "&state=up&af=ipv4", &status);
    if (status != 200 || peers.value("total", 0) != 2) return false;
    r1_dev = peers["peers"][0].value("device_id", "");
    return true;
  };
  // Now and then frr exports a Peer Up without the session's OPEN messages, which the
  // server refuses as unreadable; resetting the sessions makes frr send whole ones.
  if (!WaitUntil(both_up, 30s)) lab.Vtysh("r1", {"clear bgp ipv4 unicast *"});
  ASSERT_TRUE(WaitUntil(both_up, 60s)) << peers.dump() << logs();
  std::set<std::string> ours;
  for (const auto& p : peers["peers"]) ours.insert(p.value("peer_ip", ""));
  EXPECT_EQ(ours, frr_up);
  EXPECT_EQ(peers["up"], 2);

  // Per prefix: frr's paths, best first, with next hop, AS path and local preference.
  for (const char* prefix : {"10.93.1.0/24", "10.93.2.0/24"}) {
    SCOPED_TRACE(prefix);
    const nlohmann::json& fp = frr_routes[prefix];
    const nlohmann::json* best = nullptr;
    // The whole table marks the best path `"bestpath": true`, a single prefix with an object.
    for (const auto& p : fp) {
      if (!p.contains("bestpath")) continue;
      const auto& b = p["bestpath"];
      if ((b.is_boolean() && b.get<bool>()) || (b.is_object() && b.value("overall", false))) best = &p;
    }
    ASSERT_NE(best, nullptr) << fp.dump();
    const std::string best_nh = (*best)["nexthops"][0].value("ip", "");
    nlohmann::json rib;
    ASSERT_TRUE(WaitUntil([&] {
      rib = api.Call("GET", fmt::format("/bgp/rib-paths?prefix={}&device_id={}&as_id={}", prefix, r1_dev, home->ASID),
                     &status);
      return status == 200 && rib.value("path_count", 0) == 2;
    }, 30s)) << rib.dump() << logs();
    ASSERT_TRUE(rib["paths"][0].value("is_best", false)) << rib.dump();
    EXPECT_EQ(rib["paths"][0].value("next_hop", ""), best_nh) << rib.dump() << fp.dump();
    std::map<std::string, std::pair<std::string, int>> frr_by_nh, ours_by_nh;  // next hop -> AS path, local pref
    for (const auto& p : fp)
      frr_by_nh[p["nexthops"][0].value("ip", "")] = {p.value("path", ""), p.value("locPrf", -1)};
    for (const auto& p : rib["paths"]) ours_by_nh[p.value("next_hop", "")] = {p.value("as_path", ""), p.value("local_pref", -1)};
    EXPECT_EQ(ours_by_nh, frr_by_nh) << rib.dump() << fp.dump();
    nlohmann::json routes;
    ASSERT_TRUE(WaitUntil([&] {
      routes = api.Call("GET", fmt::format("/bgp/routes?as_id={}&prefix={}", home->ASID, prefix), &status);
      return status == 200 && routes.value("total", 0) == 1 &&
             routes["routes"][0].value("next_hop", "") == best_nh;
    }, 30s)) << routes.dump() << logs();
    EXPECT_EQ(routes["routes"][0].value("as_path", ""), (*best).value("path", ""));
    EXPECT_EQ(routes["routes"][0].value("path_count", 0), 2);
  }
  auto sum = api.Call("GET", "/bgp/summary?as_id=" + home->ASID, &status);
  EXPECT_EQ(sum.value("prefixes_ipv4", 0), 2) << sum.dump();
  EXPECT_EQ(sum.value("peers_up", 0), 2) << sum.dump();

  // x1 (the best path of both prefixes) flaps three times inside a window. The `at`
  // forms show the state at its start, and the history views show the flaps.
  auto x1_state = [&](const std::string& want) {
    return WaitUntil([&] {
      auto j = api.Call("GET", "/bgp/peers?target_id=" + target_id + "&af=ipv4", &status);
      if (status != 200 || !j.contains("peers")) return false;
      for (const auto& p : j["peers"])
        if (p.value("peer_ip", "") == "198.18.91.2") return p.value("state", "") == want;
      return want == "down";
    }, 30s);
  };
  auto x1_best_again = [&] {
    return WaitUntil([&] {
      auto r = api.Call("GET", fmt::format("/bgp/routes?as_id={}&prefix=10.93.1.0/24", home->ASID), &status);
      return status == 200 && r.value("total", 0) == 1 && r["routes"][0].value("next_hop", "") == "198.18.91.2";
    }, 30s);
  };
  auto flap = [&](int i) {
    lab.Vtysh("r1", {"configure terminal", "router bgp 65030", "neighbor 198.18.91.2 shutdown"});
    EXPECT_TRUE(x1_state("down")) << "flap " << i << logs();
    std::this_thread::sleep_for(2s);
    lab.Vtysh("r1", {"configure terminal", "router bgp 65030", "no neighbor 198.18.91.2 shutdown"});
    EXPECT_TRUE(x1_state("up")) << "flap " << i << logs();
    // frr re-sends x1's routes a few seconds after the session is back.
    EXPECT_TRUE(x1_best_again()) << "flap " << i << logs();
  };
  auto rfc3339 = [](std::chrono::system_clock::time_point t) {
    return FormatRFC3339(Time(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())));
  };
  // History begins with the first change the engine sees: one flap before the window,
  // once the history writer has flushed it (every 5 s), gives the instant t0 a recorded
  // state. t0 is the first instant whose state the history answers.
  flap(0);
  std::chrono::system_clock::time_point t0;
  ASSERT_TRUE(WaitUntil([&] {
    t0 = std::chrono::system_clock::now();
    auto r = api.Call("GET", fmt::format("/bgp/routes?as_id={}&prefix=10.93.1.0/24&at={}", home->ASID, rfc3339(t0)),
                      &status);
    return status == 200 && r.value("total", 0) == 1 && r["routes"][0].value("next_hop", "") == "198.18.91.2";
  }, 60s)) << "no recorded state for the instant after the first flap" << logs();
  const std::string at0 = rfc3339(t0);
  std::this_thread::sleep_for(1s);  // the flaps come after t0
  for (int i = 1; i <= 3; ++i) flap(i);
  // The history writer flushes what it buffered every 5 s: t1 is the first instant at
  // which the window shows three flaps of x1 (the checks below count them exactly).
  std::string at1, window, last_scenario;
  ASSERT_TRUE(WaitUntil([&] {
    at1 = rfc3339(std::chrono::system_clock::now());
    window = "&from=" + at0 + "&to=" + at1;
    auto sc = api.Call(
        "GET", fmt::format("/bgp/history/scenario?as_id={}&prefix=10.93.1.0/24{}", home->ASID, window), &status);
    last_scenario = std::to_string(status) + " " + sc.dump().substr(0, 3000);
    if (status != 200 || !sc.contains("peer_events")) return false;
    int downs = 0, ups = 0;
    for (const auto& e : sc["peer_events"]) {
      if (e.value("peer_ip", "") == "198.18.91.2") (e.value("state", "") == "up" ? ups : downs)++;
    }
    int to_x2 = 0, to_x1 = 0;
    for (const auto& e : sc.value("events", nlohmann::json::array())) {
      const std::string type = e.value("type", "");
      if (!e.contains("new")) continue;
      const std::string nh = e["new"].value("next_hop", "");
      // x1's path coming back is a change to it, or (when the writer flushed the
      // session's end and its return in one batch) its announce beside a withdraw.
      if (type == "change") to_x2 += nh == "198.18.92.2";
      if (type == "change" || type == "announce") to_x1 += nh == "198.18.91.2";
    }
    return downs >= 3 && ups >= 3 && to_x2 >= 3 && to_x1 >= 3;
  }, 60s)) << "the history never showed the three flaps; the last answer: " << last_scenario << logs();
  auto peers_then = api.Call("GET", "/bgp/peers?target_id=" + target_id + "&af=ipv4&at=" + at0, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(peers_then.value("total", 0), 2) << peers_then.dump();
  EXPECT_EQ(peers_then.value("up", 0), 2) << peers_then.dump();
  EXPECT_FALSE(peers_then.contains("notice"));
  auto routes_then =
      api.Call("GET", fmt::format("/bgp/routes?as_id={}&prefix=10.93.1.0/24&at={}", home->ASID, at0), &status);
  auto history_rows = [&] {
    std::string out = "t0 " + at0 + "\n";
    auto rows = st.Query(ctx, "SELECT prefix::text, host(next_hop), valid_from::text, COALESCE(valid_to::text, '-'), "
                              "COALESCE(origin, '') FROM bgp_best_path_history ORDER BY prefix, valid_from");
    if (rows)
      for (const auto& row : *rows) {
        std::string a, b, c, d, e;
        if (row.Scan(a, b, c, d, e)) out += a + " " + b + " " + c + " " + d + " " + e + "\n";
      }
    return out;
  };
  ASSERT_EQ(routes_then.value("total", 0), 1) << routes_then.dump() << history_rows();
  EXPECT_EQ(routes_then["routes"][0].value("next_hop", ""), "198.18.91.2");
  auto rib_then = api.Call(
      "GET", fmt::format("/bgp/rib-paths?prefix=10.93.1.0/24&device_id={}&as_id={}&at={}", r1_dev, home->ASID, at0),
      &status);
  EXPECT_EQ(rib_then.value("path_count", 0), 2) << rib_then.dump();
  auto none = api.Call("GET", fmt::format("/bgp/routes?as_id={}&at=2020-01-01T00:00:00Z", home->ASID), &status);
  EXPECT_EQ(none.value("notice", ""),
            "No BGP history recorded at the selected time — BGP history may not cover this period.");

  // Each flap moves the best path to x2 and back. The engine writes the last moves
  // back after the sessions' events, a batch at a time: the scenario is read again
  // until it holds them all (or a minute passes, and the checks below tell what lacks).
  nlohmann::json scenario;
  int x1_downs = 0, x1_ups = 0, to_x2 = 0, to_x1 = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    scenario = api.Call(
        "GET", fmt::format("/bgp/history/scenario?as_id={}&prefix=10.93.1.0/24{}", home->ASID, window), &status);
    ASSERT_EQ(status, 200) << scenario.dump();
    x1_downs = x1_ups = to_x2 = to_x1 = 0;
    for (const auto& e : scenario["peer_events"]) {
      if (e.value("peer_ip", "") != "198.18.91.2") continue;
      (e.value("state", "") == "up" ? x1_ups : x1_downs)++;
    }
    for (const auto& e : scenario["events"]) {
      if (e.value("type", "") != "change" || !e.contains("new")) continue;
      const std::string nh = e["new"].value("next_hop", "");
      (nh == "198.18.92.2" ? to_x2 : to_x1) += nh == "198.18.92.2" || nh == "198.18.91.2" ? 1 : 0;
    }
    if ((x1_downs >= 3 && x1_ups >= 3 && to_x2 >= 3 && to_x1 >= 3) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(x1_downs, 3) << scenario["peer_events"].dump() << logs();
  EXPECT_EQ(x1_ups, 3) << scenario["peer_events"].dump();
  EXPECT_FALSE(scenario["initial_state"].empty()) << scenario.dump();
  EXPECT_EQ(to_x2, 3) << scenario["events"].dump() << history_rows();
  EXPECT_EQ(to_x1, 3) << scenario["events"].dump();
  auto bins = api.Call("GET", fmt::format("/bgp/history/bins?as_id={}{}", home->ASID, window), &status);
  ASSERT_EQ(status, 200) << bins.dump();
  int peer_changes = 0;
  for (const auto& b : bins["bins"]) peer_changes += b.value("peer_changes", 0);
  EXPECT_GE(peer_changes, 6) << bins.dump();
  // The ledger counts both sessions. frr stamps a session's Peer Down and its next
  // Peer Up with one instant, so its down intervals are empty and no down time shows.
  auto blind = api.Call("GET", fmt::format("/bgp/history/blind-spots?as_id={}{}", home->ASID, window), &status);
  ASSERT_EQ(status, 200) << blind.dump();
  EXPECT_EQ(blind["ledger"].value("peer_count", 0), 2) << blind.dump();
  auto stats = api.Call("GET", "/bgp/peers/stat-history?target_id=" + target_id + "&hours=1", &status);
  ASSERT_EQ(status, 200) << stats.dump();
  EXPECT_FALSE(stats["peers"].empty()) << stats.dump();

  // An update is announced; a toggle off refuses the next connection after the reload.
  auto inbox = BusInbox::Open(nats_url, "lantix.config.bmp_target.updated");
  ASSERT_TRUE(inbox) << inbox.error().message();
  api.Call("PUT", "/bgp/targets/" + target_id, &status, {{"description", "edge router"}});
  EXPECT_EQ(status, 200);
  EXPECT_TRUE((*inbox)->WaitFor("lantix.config.bmp_target.updated",
                                [&](const BusMessage& m) { return m.body == nlohmann::json{{"id", target_id}}; }, 5s))
      << logs();
  auto off = api.Call("POST", "/bgp/targets/" + target_id + "/toggle", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(off.value("enabled", true), false);
  const size_t refreshes = Count(bmp->Stderr(), "refreshed BMP targets");
  ASSERT_TRUE(WaitUntil([&] { return Count(bmp->Stderr(), "refreshed BMP targets") > refreshes; }, 45s)) << logs();
  const size_t refused_before = Count(bmp->Stderr(), refused);
  lab.Vtysh("r1", {"configure terminal", "router bgp 65030", "bmp targets lab",
                   "no bmp connect 198.18.93.1 port 11019 min-retry 100 max-retry 500"});
  lab.Vtysh("r1", {"configure terminal", "router bgp 65030", "bmp targets lab",
                   "bmp connect 198.18.93.1 port 11019 min-retry 100 max-retry 500"});
  EXPECT_TRUE(WaitUntil([&] { return Count(bmp->Stderr(), refused) > refused_before; }, 60s)) << logs();

  // The delete takes the target's sessions along; a second delete is not found.
  api.Call("DELETE", "/bgp/targets/" + target_id, &status);
  EXPECT_EQ(status, 204);
  auto left = st.QueryRow(ctx, "SELECT count(*) FROM bgp_peer WHERE bmp_target_id = $1::uuid",
                          store::postgres::Args(target_id));
  int64_t n = -1;
  ASSERT_TRUE(left && left->Scan(n));
  EXPECT_EQ(n, 0);
  auto again = api.Call("DELETE", "/bgp/targets/" + target_id, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(again["error"].value("message", ""), "bmp target not found");
}

// One ROA file, with the AS once as "AS64500" and once as a number, feeds stayrtr (RTR
// to r1's bgpd -M rpki) and POST /bgp/roa/import; for every prefix frr's origin
// validation equals the roa_status of /bgp/rib-paths ("not found" is "unknown"), and a
// second import of the file leaves every entry unchanged.
//
//   x1 198.18.95.2/30 -- 198.18.95.1/30 r1 (AS 65040) 198.18.96.2/30 -- 198.18.96.1/30 col (stayrtr)
TEST(BGPViewsE2E, ROAStatusesMatchFrrOriginValidation) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  if (access("/usr/bin/stayrtr", X_OK) != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/frr/modules/bgpd_rpki.so")) {
    LANTIX_MISSING_PEER() << "stayrtr or frr's RPKI module is missing";
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string binary = LantixBinary();
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bgpvroa")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  auto& st = *os.st;
  auto home = st.EnsureHierarchy(ctx, store::HierarchySpec{"bgpvroa" + std::to_string(getpid()), 65040, "core",
                                                           "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();

  Lab lab("bgpvroa");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"r1", "x1", "col"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("r1", "to-x1", "198.18.95.1/30", "x1", "to-r1", "198.18.95.2/30"));
  ASSERT_TRUE(lab.Link("r1", "to-col", "198.18.96.2/30", "col", "to-r1", "198.18.96.1/30"));
  // 10.94.1.0/24 from AS 64500 (valid), 10.94.2.0/24 from AS 64501 where the ROA names
  // 64500 (invalid), 10.94.3.0/24 without ROA (not found).
  const std::string roas = R"({"roas":[{"prefix":"10.94.1.0/24","maxLength":24,"asn":"AS64500"},)"
                           R"({"prefix":"10.94.2.0/24","maxLength":24,"asn":64500}]})";
  auto roa_file = lab.WriteFile("roas.json", roas);
  ASSERT_TRUE(roa_file);
  auto rtr = Spawn({"ip", "netns", "exec", lab.Namespace("col"), "stayrtr", "-cache", *roa_file, "-bind",
                    "198.18.96.1:8282", "-metrics.addr", "127.0.0.1:9847", "-checktime=false", "-refresh", "5"},
                   lab.dir() + "/stayrtr.out", lab.dir() + "/stayrtr.err");
  ASSERT_TRUE(rtr) << rtr.error().message();
  // bgpd tries the cache when it starts and then only after its retry interval, much
  // longer than this test waits: the cache must be listening before r1 starts.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = RunCommand({"ip", "netns", "exec", lab.Namespace("col"), "ss", "-Hltn", "sport = :8282"});
    return r.ok() && !r.output.empty();
  }, 30s)) << (*rtr)->Stderr();
  ASSERT_TRUE(lab.StartFrr(
      "x1", {{"bgpd", "hostname x1\n"
                      "ip prefix-list P1 seq 5 permit 10.94.1.0/24\nip prefix-list P2 seq 5 permit 10.94.2.0/24\n"
                      "route-map OUT permit 10\n match ip address prefix-list P1\n set as-path prepend 64500\n"
                      "route-map OUT permit 20\n match ip address prefix-list P2\n set as-path prepend 64501\n"
                      "route-map OUT permit 30\n set as-path prepend 64502\n"
                      "router bgp 65040\n bgp router-id 198.18.95.2\n no bgp network import-check\n"
                      " neighbor 198.18.95.1 remote-as 65040\n neighbor 198.18.95.1 timers 3 9\n"
                      " neighbor 198.18.95.1 timers connect 1\n address-family ipv4 unicast\n"
                      "  network 10.94.1.0/24\n  network 10.94.2.0/24\n  network 10.94.3.0/24\n"
                      "  neighbor 198.18.95.1 route-map OUT out\n exit-address-family\n"}}));
  ASSERT_TRUE(lab.StartFrr(
      "r1", {{"bgpd", "hostname r1\nrpki\n rpki cache 198.18.96.1 8282 preference 1\nexit\n"
                      "router bgp 65040\n bgp router-id 198.18.96.2\n"
                      " neighbor 198.18.95.2 remote-as 65040\n neighbor 198.18.95.2 timers 3 9\n"
                      " neighbor 198.18.95.2 timers connect 1\n address-family ipv4 unicast\n"
                      "  neighbor 198.18.95.2 soft-reconfiguration inbound\n exit-address-family\n"
                      " bmp targets lab\n  bmp monitor ipv4 unicast post-policy\n"
                      "  bmp connect 198.18.96.1 port 11019 min-retry 100 max-retry 500\n exit\n"}}));

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string secret = "bgp-views-roa-signing-key-32byte";
  API api;
  api.port = FreeTCPPort();
  auto api_proc = lab.StartAPI(db.url, nats_url, api.port, secret);
  ASSERT_TRUE(api_proc) << api_proc.error().message();
  store::AppUser engineer;
  engineer.Username = "bgpvroa-engineer";
  engineer.Role = "engineer";
  engineer.AuthSource = "oidc";
  engineer.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, engineer));
  auth::Config tc;
  tc.JWTSecret = secret;
  tc.AccessTokenTTL = std::chrono::hours(1);
  api.token = *auth::IssueAccessToken(tc, engineer.ID, engineer.Username, engineer.Role);
  auto dev_row = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ('198.18.96.2', 'r1') "
                                  "RETURNING id::text");
  ASSERT_TRUE(dev_row) << dev_row.error().message();
  std::string r1_dev;
  ASSERT_TRUE(dev_row->Scan(r1_dev));
  int status = 0;
  auto created = api.Call("POST", "/bgp/targets", &status,
                          {{"name", "r1"}, {"router_ip", "198.18.96.2"}, {"as_id", home->ASID},
                           {"device_id", r1_dev}, {"routing_domain_id", home->RoutingDomainID},
                           {"rib_mode", "adj_rib_in_post"}});
  ASSERT_EQ(status, 201) << created.dump();
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url,
                                  .allowed_cidrs = "198.18.0.0/16", .log_level = "info"});
  ASSERT_TRUE(srv) << srv.error().message();
  Process* bmp = *srv;
  auto logs = [&] {
    auto tail = [](const std::string& s) { return s.substr(s.size() > 8000 ? s.size() - 8000 : 0); };
    return "\nbmp-server:\n" + tail(bmp->Stderr()) + "\nengine:\n" + tail((*engine)->Stderr()) + "\nstayrtr:\n" +
           tail((*rtr)->Stderr());
  };

  const char* const prefixes[] = {"10.94.1.0/24", "10.94.2.0/24", "10.94.3.0/24"};
  const std::map<std::string, std::string> want_frr = {
      {"10.94.1.0/24", "valid"}, {"10.94.2.0/24", "invalid"}, {"10.94.3.0/24", "not found"}};
  std::map<std::string, std::string> frr_state;
  ASSERT_TRUE(WaitUntil([&] {
    for (const char* p : prefixes) {
      auto j = lab.VtyshJSON("r1", std::string("show bgp ipv4 unicast ") + p + " json");
      if (!j || !j->contains("paths") || (*j)["paths"].empty()) return false;
      frr_state[p] = (*j)["paths"][0].value("rpkiValidationState", "");
    }
    return frr_state == want_frr;
  }, 60s)) << [&] {
    std::string out;
    for (auto& [p, v] : frr_state) out += p + "=" + v + " ";
    return out;
  }() << lab.Vtysh("r1", {"show rpki cache-connection", "show rpki prefix-table", "show bgp ipv4 unicast 10.94.2.0/24 json"}).output
     << logs();

  auto imported = api.Call("POST", "/bgp/roa/import?as_id=" + home->ASID + "&source=stayrtr", &status,
                           nlohmann::json::parse(roas));
  ASSERT_EQ(status, 200) << imported.dump();
  EXPECT_EQ(imported, (nlohmann::json{{"added", 2}, {"removed", 0}, {"unchanged", 0}, {"open_total", 2}}));
  const std::map<std::string, std::string> ours_for = {{"valid", "valid"}, {"invalid", "invalid"}, {"not found", "unknown"}};
  for (const char* p : prefixes) {
    SCOPED_TRACE(p);
    nlohmann::json rib;
    ASSERT_TRUE(WaitUntil([&] {
      rib = api.Call("GET", fmt::format("/bgp/rib-paths?prefix={}&device_id={}&as_id={}", p, r1_dev, home->ASID),
                     &status);
      return status == 200 && rib.value("path_count", 0) == 1;
    }, 60s)) << rib.dump() << logs();
    EXPECT_EQ(rib["paths"][0].value("roa_status", ""), ours_for.at(frr_state[p])) << rib.dump();
  }
  auto again = api.Call("POST", "/bgp/roa/import?as_id=" + home->ASID + "&source=stayrtr", &status,
                        nlohmann::json::parse(roas));
  ASSERT_EQ(status, 200) << again.dump();
  EXPECT_EQ(again, (nlohmann::json{{"added", 0}, {"removed", 0}, {"unchanged", 2}, {"open_total", 2}}));
  (*rtr)->Stop();
}

}  // namespace
}  // namespace lantix::e2e
