// Operations end to end: frr routers in namespaces, `lantix collector` in front of r1,
// `lantix engine` as a process, and this api's router on the same database and bus.
// A rule and its two channels are made over HTTP; shutting r1's interface towards r2
// fires one alert, which the list shows with names and labels; resolving it over HTTP
// reaches both channels through the engine; a maintenance window made over HTTP keeps
// the next link-down silent; the incident of the event is read, acknowledged and
// resolved.
#include <fmt/format.h>
#include <algorithm>
#include <sstream>

#include "internal/alert/alert_test_support.h"
#include "internal/api/admin_http_fixture.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/store/collector.h"
#include "internal/store/hierarchy.h"

namespace lantix::api {
namespace {

using namespace std::chrono_literals;

std::string GoldenText(const std::string& name) {
  std::string s = ReadFile(std::string(LANTIX_API_TESTDATA) + "/operations/" + name);
  s.erase(s.find_last_not_of("\n") + 1);
  return s;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

class OperationsRoad : public AdminHTTP {
 protected:
  static std::string Relayed(const std::string& url, uint16_t port);
  // Two namespaces of the lab: "api", whose interfaces carry addresses outside every
  // private range (its end of a veth pair to `far`, `link`.1/30, and one end of a
  // second veth pair, whose other end stays there too, holding `own`.1/24 and
  // `own6`::1/64), and `far` (`link`.2/30), another host.
  static bool OwnAddressLab(e2e::Lab& lab, const std::string& far, const std::string& link, const std::string& own,
                            const std::string& own6) {
    return lab.Reset() && lab.AddNode("api") && lab.AddNode(far) &&
           lab.Link("api", "to-" + far, link + ".1/30", far, "to-api", link + ".2/30") &&
           lab.IP("api", {"link", "add", "own0", "type", "veth", "peer", "name", "own1"}) &&
           lab.AddAddress("api", "own0", own + ".1/24") && lab.AddAddress("api", "own0", own6 + "::1/64") &&
           lab.IP("api", {"link", "set", "own1", "up"}) && lab.IP("api", {"link", "set", "own0", "up"});
  }
  // The built api in the lab's `node`, listening on 127.0.0.1:`port` there and reaching
  // the test's database and bus through relays; returned once its hub runs.
  static Result<e2e::Process*> StartAPIInNode(e2e::Lab& lab, const std::string& node, int port) {
    auto pg = lab.RelayToNode(node, s_->db_url);
    if (!pg) return Fail(pg.error());
    auto bus = lab.RelayToNode(node, s_->nats_url);
    if (!bus) return Fail(bus.error());
    auto yaml = lab.WriteFile(
        node + "-api.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\nmetrics:\n  enabled: false\n"
                                        "api:\n  listen: \"127.0.0.1:{}\"\n"
                                        "encryption_key: \"{}\"\nauth:\n  jwt_secret: \"{}\"\n"
                                        "logging:\n  level: info\n  format: json\n",
                                        Relayed(s_->db_url, (*pg)->port()), Relayed(s_->nats_url, (*bus)->port()),
                                        port, e2e::kTestEncryptionKey, s_->cfg.JWTSecret));
    if (!yaml) return Fail(yaml.error());
    auto api = lab.StartLantix(node, "api", {"api", "-c", *yaml});
    if (!api) return Fail(api.error());
    if (!(*api)->WaitForOutput("WebSocket hub started", 30s))
      return Fail(Code::kUnavailable, "the api did not start:\n" + (*api)->Stderr());
    return *api;
  }
};

TEST_F(OperationsRoad, LinkDownAlertResolvedOverHTTPWindowAndIncident) {
  LANTIX_E2E_REQUIRE();
  LANTIX_ALERT_LAB_REQUIRE();
  const std::string binary = e2e::LantixBinary();
  const std::string network = "opsroad" + std::to_string(getpid());
  const std::string collector_id = "opsroad-" + std::to_string(getpid());

  // The collector is registered before it runs, as an operator would.
  auto home = DB().EnsureHierarchy(
      bg, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  store::CollectorConfig cfg;
  cfg.Name = collector_id;
  cfg.Enabled = true;
  cfg.Config = nlohmann::json::object();
  cfg.AreaID = home->AreaID;
  ASSERT_TRUE(DB().CreateCollectorConfig(bg, cfg));

  alert::testing::WebhookLab hooks;
  ASSERT_TRUE(hooks.Start());
  const std::string dir = ::testing::TempDir() + "lantix-opsroad-" + std::to_string(getpid());
  auto cert = alert::testing::MakeCert(dir);
  ASSERT_TRUE(cert);
  alert::testing::SMTPServer smtp;
  ASSERT_TRUE(smtp.Start(dir, *cert, "127.0.0.2", 2527, "plain"));

  e2e::Lab lab("opsroad");
  auto built = e2e::BuildOSPFv2Lab(lab);
  ASSERT_TRUE(built) << built.error().message();
  auto server_yaml = lab.WriteFile(
      "server.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\nmetrics:\n  enabled: false\n"
                                 "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                                 "logging:\n  level: debug\n  format: json\n"
                                 // The test's mail server listens on a port of its own.
                                 "notifications:\n  smtp_allowed_destinations: [\"127.0.0.2:2527\"]\n",
                                 s_->db_url, s_->nats_url));
  ASSERT_TRUE(server_yaml);
  auto engine = lab.StartLantix("", "engine", {"engine", "-c", *server_yaml});
  ASSERT_TRUE(engine) << engine.error().message();
  ASSERT_TRUE((*engine)->WaitForOutput("alert evaluator started", 30s)) << (*engine)->Stderr();
  auto relay = lab.RelayToNode("col", s_->nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  e2e::CollectorFileOptions co;
  co.id = collector_id;
  co.network = network;
  co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
  co.log_level = "info";
  auto collector_yaml = lab.WriteFile("collector.yaml", e2e::OSPFv2CollectorFile(co));
  ASSERT_TRUE(collector_yaml);
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  auto logs = [&] {
    // The engine's latest lines: what it did about the alert comes last.
    const std::string e = (*engine)->Stderr();
    return "engine stderr (last part):\n" + e.substr(e.size() > 20000 ? e.size() - 20000 : 0) + "\ncollector stderr:\n" +
           (*col)->Stderr().substr(0, 6000);
  };
  auto count = [&](const std::string& sql, const store::postgres::Args& args = store::postgres::Args()) {
    return std::atoi(One(sql, args).c_str());
  };
  const std::string up_links =
      "SELECT count(*)::text FROM link l JOIN device a ON a.id = l.source_device_id JOIN device b ON "
      "b.id = l.destination_device_id WHERE l.state = 'up' AND host(a.router_id) IN ('198.18.64.1', '198.18.64.2') AND "
      "host(b.router_id) IN ('198.18.64.1', '198.18.64.2')";
  ASSERT_TRUE(e2e::WaitUntil([&] { return count(up_links) == 1; }, 90s)) << logs();

  // The rule and its channels, over HTTP.
  auto rule = Call("POST", "/alerts/rules",
                   {{"name", "r1 links down"},
                    {"severity", "critical"},
                    {"event_type", "link_state_changed"},
                    {"condition", {{"new_state", "down"}}},
                    {"scope_type", "network"},
                    {"scope_id", "00000000-0000-0000-0000-000000000000"},
                    {"cooldown_secs", 1}});
  ASSERT_EQ(rule.status, 201) << rule.raw;
  const std::string rule_id = rule.body["id"];
  auto hook = Call("POST", "/notifications/channels",
                   {{"name", "road hook"}, {"channel_type", "webhook"}, {"config", {{"url", hooks.URL("/ok/road")}}}});
  auto mail = Call("POST", "/notifications/channels",
                   {{"name", "road mail"},
                    {"channel_type", "email"},
                    {"config", {{"smtp_host", "127.0.0.2"}, {"smtp_port", 2527}, {"from", "lantix@example.org"}, {"to", "noc@example.org"}}}});
  ASSERT_EQ(hook.status, 201) << hook.raw;
  ASSERT_EQ(mail.status, 201) << mail.raw;
  auto bound = Call("PUT", "/alerts/rules/" + rule_id + "/channels",
                    json::array({{{"channel_id", hook.body["id"]}, {"notify_on", "both"}},
                                 {{"channel_id", mail.body["id"]}, {"notify_on", "both"}}}));
  ASSERT_EQ(bound.status, 200) << bound.raw;
  ASSERT_EQ(bound.body.size(), 2u);
  // The engine reads the rules when their version moves: wait until it has read as many
  // enabled rules as the database holds now, this one among them.
  const std::string enabled_rules = One("SELECT count(*)::text FROM alert_rule WHERE enabled");
  ASSERT_TRUE(e2e::WaitUntil([&] {
    std::istringstream lines((*engine)->Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("reloaded alert rules") != std::string::npos &&
          line.find("\"rules\":" + enabled_rules) != std::string::npos)
        return true;
    }
    return false;
  }, 60s)) << "the engine did not read the " << enabled_rules << " enabled rules\n" << logs();

  // r1's interface towards r2 goes down: one alert.
  ASSERT_TRUE(lab.IP("r1", {"link", "set", "to-r2", "down"}));
  json alerts;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    alerts = Call("GET", "/alerts?rule_id=" + rule_id).body;
    return alerts.value("total", 0) >= 1;
  }, 60s)) << logs();
  std::this_thread::sleep_for(2s);
  alerts = Call("GET", "/alerts?rule_id=" + rule_id).body;
  ASSERT_EQ(alerts["total"], 1) << alerts.dump();
  const json a = alerts["alerts"][0];
  const std::string alert_id = a["id"];
  ASSERT_TRUE(a.contains("router_id")) << a.dump();
  ASSERT_TRUE(a.contains("area_id")) << a.dump();
  EXPECT_TRUE(alerts["display_names"].contains(a["router_id"].get<std::string>())) << alerts.dump();
  EXPECT_EQ(alerts["scope_labels"][a["area_id"].get<std::string>()], "OSPFv2 \u00b7 pid 1 \u00b7 0.0.0.0")
      << alerts.dump();
  // What the webhook was told, once each: a post whose answer came after the client's
  // time limit is posted again with the same body (the sender cannot know that the first
  // one arrived), which a loaded machine can make happen.
  const auto told = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : hooks.Requests()) {
      std::string b = r["body"];
      if (std::find(bodies.begin(), bodies.end(), b) == bodies.end()) bodies.push_back(b);
    }
    return bodies;
  };
  // Both channels are told once: waited for until each has an answer (bounded only
  // as a hang bound, a loaded machine may take seconds to deliver), then counted.
  ASSERT_TRUE(e2e::WaitUntil([&] { return !told().empty() && !smtp.Records().empty(); }, 60s))
      << "webhook requests " << hooks.Requests().size() << ", mails " << smtp.Records().size() << "\n" << logs();
  ASSERT_EQ(told().size(), 1u) << logs();
  ASSERT_EQ(smtp.Records().size(), 1u) << logs();

  // Resolved over HTTP: the notice on the bus, and the engine tells both channels.
  Subscriber notices(*s_->bus, bus::kAlertsSubject);
  auto resolved = Call("PUT", "/alerts/" + alert_id + "/resolve");
  ASSERT_EQ(resolved.status, 200) << resolved.raw;
  EXPECT_EQ(resolved.body["status"], "resolved");
  ASSERT_TRUE(e2e::WaitUntil([&] { return told().size() >= 2 && smtp.Records().size() >= 2; }, 60s))
      << "webhook bodies " << told().size() << ", mails " << smtp.Records().size() << "\n" << logs();
  ASSERT_EQ(told().size(), 2u) << logs();
  ASSERT_EQ(smtp.Records().size(), 2u) << logs();
  bool notice = false;
  for (const auto& m : notices.Seen()) notice |= json::parse(m)["type"] == "alert.resolved";
  EXPECT_TRUE(notice);
  const std::string fired_at = a["fired_at"];
  std::string body = told()[1];
  ReplaceAll(body, alert_id, "ALERT_ID");
  ReplaceAll(body, fired_at.substr(0, 19), "FIRED_AT");
  const auto at = body.find("FIRED_AT");
  if (at != std::string::npos) body.replace(at, body.find('"', at) - at, "FIRED_AT");
  ReplaceAll(body, e2e::kR1, "R1");
  ReplaceAll(body, e2e::kR2, "R2");
  EXPECT_EQ(body, GoldenText("road_webhook_resolved.json"));
  std::string data = smtp.Records()[1]["data"];
  ReplaceAll(data, "\r\n", "\n");
  const auto d = data.find("Date: ");
  ASSERT_NE(d, std::string::npos);
  data.replace(d + 6, data.find('\n', d) - d - 6, "DATE");
  ReplaceAll(data, e2e::kR1, "R1");
  ReplaceAll(data, e2e::kR2, "R2");
  ReplaceAll(data, alert_id, "ALERT_ID");
  data.erase(data.find_last_not_of("\n") + 1);
  EXPECT_EQ(data, GoldenText("road_email_resolved.txt"));

  // The incident of the event: listed with names, read with its events, acknowledged,
  // resolved.
  const std::string area = a["area_id"];
  json incidents;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    incidents = Call("GET", "/incidents?area_id=" + area).body;
    return incidents.value("total", 0) >= 1;
  }, 30s)) << logs();
  const json inc = incidents["incidents"][0];
  const std::string inc_id = inc["id"];
  EXPECT_TRUE(inc.contains("display_names")) << inc.dump();
  auto detail = Call("GET", "/incidents/" + inc_id);
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_GE(detail.body["events"].size(), 1u) << detail.raw;
  EXPECT_FALSE(detail.body["display_names"].empty()) << detail.raw;
  EXPECT_EQ(Call("PUT", "/incidents/" + inc_id + "/acknowledge").body["status"], "acknowledged");
  EXPECT_EQ(Call("PUT", "/incidents/" + inc_id + "/resolve").body["status"], "resolved");

  // A window over the area keeps the next link-down silent.
  auto win = Call("POST", "/maintenance-windows",
                  {{"name", "r1 work"},
                   {"scope_type", "area"},
                   {"scope_id", area},
                   {"start_time", FormatRFC3339(Now() - 1min)},
                   {"end_time", FormatRFC3339(Now() + 1h)}});
  ASSERT_EQ(win.status, 201) << win.raw;
  ASSERT_TRUE(lab.IP("r1", {"link", "set", "to-r2", "up"}));
  ASSERT_TRUE(e2e::WaitUntil([&] { return count(up_links) == 1; }, 60s)) << logs();
  ASSERT_TRUE(lab.IP("r1", {"link", "set", "to-r2", "down"}));
  ASSERT_TRUE((*engine)->WaitForOutput("alert suppressed by maintenance window", 60s)) << logs();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Call("GET", "/alerts?rule_id=" + rule_id).body["total"], 1);
  EXPECT_EQ(told().size(), 2u);
  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE((*col)->Running()) << logs();
}

// The URL with its host and port replaced by 127.0.0.1:`port` (a relay into a node).
std::string OperationsRoad::Relayed(const std::string& url, uint16_t port) {
  const auto scheme = url.find("://");
  const auto at = url.find('@', scheme + 3);
  const auto host = at == std::string::npos ? scheme + 3 : at + 1;
  const auto end = url.find('/', host);
  return url.substr(0, host) + "127.0.0.1:" + std::to_string(port) + (end == std::string::npos ? "" : url.substr(end));
}

// The host's own addresses are refused as its loopback is, whatever range they lie in.
// The built api runs in a namespace of the test's own whose interfaces carry addresses
// outside every private range: a veth interface (IPv4 and IPv6) and its end of a veth
// pair to a second namespace. A receiver in the api's namespace listens on all of
// them and gets nothing; the receiver at the far end of the pair, which is not this
// host, still gets the test sends and its error answer is reported as before.
TEST_F(OperationsRoad, WebhookTestsNeverReachTheHostsOwnAddresses) {
  LANTIX_E2E_REQUIRE();
  LANTIX_ALERT_LAB_REQUIRE();
  e2e::Lab lab("ownaddr");
  ASSERT_TRUE(OwnAddressLab(lab, "hook", "198.18.212", "198.18.213", "2001:db8:213"));

  const std::string receiver = alert::testing::SourceDir() + "/testdata/alert/http_receiver.py";
  const std::string own_log = lab.dir() + "/own.jsonl", far_log = lab.dir() + "/far.jsonl";
  auto own = e2e::Spawn({"ip", "netns", "exec", lab.Namespace("api"), "/usr/bin/python3", receiver, "0.0.0.0", "8080", own_log},
                        lab.dir() + "/own.out", lab.dir() + "/own.err");
  ASSERT_TRUE(own) << own.error().message();
  auto far = e2e::Spawn({"ip", "netns", "exec", lab.Namespace("hook"), "/usr/bin/python3", receiver, "198.18.212.2", "8080",
                         far_log},
                        lab.dir() + "/far.out", lab.dir() + "/far.err");
  ASSERT_TRUE(far) << far.error().message();
  ASSERT_TRUE((*own)->WaitForOutput("ready", 10s, true)) << (*own)->Stderr();
  ASSERT_TRUE((*far)->WaitForOutput("ready", 10s, true)) << (*far)->Stderr();
  // The api's namespace reaches its own receiver: what the guard refuses is there.
  {
    auto direct = lab.Exec("api", {"curl", "-sS", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d",
                                   "{}", "http://198.18.213.1:8080/ok/direct"});
    ASSERT_EQ(direct.output, "200") << direct.errors;
  }
  const size_t direct_requests = alert::testing::ReadJSONLines(own_log).size();
  ASSERT_EQ(direct_requests, 1u);

  auto api = StartAPIInNode(lab, "api", 18090);
  ASSERT_TRUE(api) << api.error().message();

  // An engineer's calls to the api in its namespace.
  auto call = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> argv = {"curl", "-sS", "-m", "30", "-w", "\n%{http_code}", "-X", method,
                                     "-b", "lantix_access=" + s_->engineer_token};
    if (!body.is_null()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    argv.push_back("http://127.0.0.1:18090/api/v1" + path);
    auto r = lab.Exec("api", argv);
    Reply out;
    const auto nl = r.output.rfind('\n');
    out.raw = nl == std::string::npos ? r.output : r.output.substr(0, nl);
    out.status = nl == std::string::npos ? 0 : std::atoi(r.output.c_str() + nl + 1);
    out.body = json::parse(out.raw, nullptr, false);
    return out;
  };
  auto send = [&](const std::string& url) {
    auto made = call("POST", "/notifications/channels",
                     {{"name", Unique("own")}, {"channel_type", "webhook"}, {"config", {{"url", url}}}});
    EXPECT_EQ(made.status, 201) << made.raw;
    return call("POST", "/notifications/channels/" + made.body.value("id", "") + "/test");
  };

  const std::string refused = "webhook delivery failed: webhook URL rejected: ";
  struct Case {
    const char* what;
    std::string url;
    int status;
    std::string message;  // exact, or after `refused` when it names the address
    std::string address;  // the refused address the message names
  } cases[] = {
      {"the second interface's address", "http://198.18.213.1:8080/ok/a", 502, "", "198.18.213.1"},
      {"its IPv6 address", "http://[2001:db8:213::1]:8080/ok/c", 502, "", "2001:db8:213::1"},
      {"the api's end of the veth pair", "http://198.18.212.1:8080/ok/d", 502, "", "198.18.212.1"},
      {"the far end, an other host", "http://198.18.212.2:8080/ok/far", 200, "", ""},
      {"the far end's error answer", "http://198.18.212.2:8080/error", 502,
       "webhook delivery failed: HTTP 500: " + std::string(200, 'E') + std::string(56, 'F'), ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.url);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    const std::string message = r.Message();
    if (!c.address.empty()) {
      EXPECT_EQ(message.rfind(refused, 0), 0u) << c.what << ": " << r.raw;
      EXPECT_NE(message.find("private/internal IP " + c.address), std::string::npos) << c.what << ": " << r.raw;
    } else if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
  EXPECT_EQ(alert::testing::ReadJSONLines(own_log).size(), direct_requests);
  auto far_requests = alert::testing::ReadJSONLines(far_log);
  ASSERT_EQ(far_requests.size(), 2u);
  EXPECT_EQ(far_requests[0]["path"], "/ok/far");
  EXPECT_EQ(far_requests[1]["path"], "/error");
  EXPECT_TRUE((*api)->Running()) << (*api)->Stderr();
  (*own)->Stop(1s);
  (*far)->Stop(1s);
}

// The terminal never dials the api host's own addresses either: with the built api in
// a namespace of the test's own, devices whose management address (or, without one,
// router ID) is an address of that namespace are refused as loopback is, with the
// terminal's 403, and a listener on port 22 there sees no connection; the device at
// the far end of a veth pair, another host, is dialled (its listener sees it).
TEST_F(OperationsRoad, TerminalNeverDialsTheHostsOwnAddresses) {
  LANTIX_E2E_REQUIRE();
  if (testutil::CommandOutput("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").empty()) {
    LANTIX_MISSING_PEER() << "python3-websockets is missing";
  }
  e2e::Lab lab("termown");
  ASSERT_TRUE(OwnAddressLab(lab, "dev", "198.18.216", "198.18.217", "2001:db8:217"));

  // Listeners on port 22 that write one line per connection they accept.
  auto listener = lab.WriteFile("listener.py",
                                "import socket, sys\n"
                                "s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)\n"
                                "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                "s.bind((sys.argv[1], 22))\n"
                                "s.listen(16)\n"
                                "print('ready', flush=True)\n"
                                "while True:\n"
                                "    c, peer = s.accept()\n"
                                "    with open(sys.argv[2], 'a') as f:\n"
                                "        f.write(peer[0] + '\\n')\n"
                                "    c.close()\n");
  ASSERT_TRUE(listener);
  const std::string own_log = lab.dir() + "/own22.log", far_log = lab.dir() + "/far22.log";
  auto own = e2e::Spawn({"ip", "netns", "exec", lab.Namespace("api"), "/usr/bin/python3", *listener, "::", own_log},
                        lab.dir() + "/own22.out", lab.dir() + "/own22.err");
  ASSERT_TRUE(own) << own.error().message();
  auto far = e2e::Spawn(
      {"ip", "netns", "exec", lab.Namespace("dev"), "/usr/bin/python3", *listener, "::ffff:198.18.216.2", far_log},
      lab.dir() + "/far22.out", lab.dir() + "/far22.err");
  ASSERT_TRUE(far) << far.error().message();
  ASSERT_TRUE((*own)->WaitForOutput("ready", 10s, true)) << (*own)->Stderr();
  ASSERT_TRUE((*far)->WaitForOutput("ready", 10s, true)) << (*far)->Stderr();
  auto lines = [](const std::string& path) {
    std::string text = ReadFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // The api's namespace reaches its own listener: what the terminal refuses is there.
  ASSERT_TRUE(lab.Exec("api", {"/usr/bin/python3", "-c",
                               "import socket; socket.create_connection(('198.18.217.1', 22), 5).close()"})
                  .ok());
  ASSERT_TRUE(e2e::WaitUntil([&] { return lines(own_log) == 1; }, 5s));

  // The devices, by router ID; each dialled at its management address when it has one.
  const std::string tag = std::to_string(getpid() % 200 + 20);
  struct Device {
    const char* what;
    std::string router_id;
    std::string management_ip;  // empty: none, dialled at the router ID
    bool refused;
  } devices[] = {
      {"management address on the api's end of the veth pair", "10.216." + tag + ".1", "198.18.216.1", true},
      {"management address on its second interface", "10.216." + tag + ".2", "198.18.217.1", true},
      {"its IPv6 address", "10.216." + tag + ".3", "2001:db8:217::1", true},
      {"no management address, the router ID one of its addresses", "198.18.217.1", "", true},
      {"the far end of the veth pair, another host", "10.216." + tag + ".9", "198.18.216.2", false},
  };
  for (const auto& d : devices) {
    One(d.management_ip.empty()
            ? "INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text"
            : "INSERT INTO device (router_id, hostname, management_ip) VALUES ($1::inet, $2, $3::inet) RETURNING id::text",
        d.management_ip.empty() ? store::postgres::Args(d.router_id, Unique("own-dev"))
                                : store::postgres::Args(d.router_id, Unique("own-dev"), d.management_ip));
  }

  auto api = StartAPIInNode(lab, "api", 18091);
  ASSERT_TRUE(api) << api.error().message();

  // A terminal for an engineer: the websocket, the authentication message, and what the
  // terminal then shows until it closes (or 30 s).
  auto client = lab.WriteFile(
      "terminal.py",
      "import asyncio, sys, websockets\n"
      "async def main():\n"
      "    try:\n"
      "        async with websockets.connect(sys.argv[1], extra_headers={'Cookie': 'lantix_access=' + sys.argv[2]},\n"
      "                                      open_timeout=10) as ws:\n"
      "            await ws.send('{\"type\": \"auth\", \"username\": \"probe\"}')\n"
      "            try:\n"
      "                while True:\n"
      "                    await asyncio.wait_for(ws.recv(), 30)\n"
      "            except websockets.ConnectionClosed as e:\n"
      "                print('closed', e.code, e.reason)\n"
      "    except websockets.InvalidStatusCode as e:\n"
      "        print('refused', e.status_code)\n"
      "asyncio.run(main())\n");
  ASSERT_TRUE(client);
  for (const auto& d : devices) {
    auto r = lab.Exec("api", {"/usr/bin/python3", *client, "ws://127.0.0.1:18091/api/v1/ws/ssh?host=" + d.router_id,
                              s_->engineer_token},
                      60s);
    if (d.refused) {
      EXPECT_EQ(r.output, "refused 403\n") << d.what << ": " << r.errors;
      // The refusal, as the browser's request gets it: an unknown device's answer.
      auto body = lab.Exec("api", {"curl", "-sS", "-m", "10", "-b", "lantix_access=" + s_->engineer_token, "-H",
                                   "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                                   "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-w", "\n%{http_code}",
                                   "http://127.0.0.1:18091/api/v1/ws/ssh?host=" + d.router_id});
      const auto nl = body.output.rfind('\n');
      ASSERT_NE(nl, std::string::npos) << d.what << ": " << body.errors;
      EXPECT_EQ(body.output.substr(nl + 1), "403") << d.what;
      EXPECT_EQ(json::parse(body.output.substr(0, nl), nullptr, false)["error"].value("message", ""),
                "host not found in topology")
          << d.what << ": " << body.output;
    } else {
      // The listener closes at once: the SSH exchange fails, after the connection.
      EXPECT_EQ(r.output.rfind("closed 1000", 0), 0u) << d.what << ": " << r.output << r.errors;
    }
  }
  EXPECT_EQ(lines(own_log), 1u) << "a terminal reached the api host's own listener";
  EXPECT_GE(lines(far_log), 1u) << "the far device was not dialled";
  EXPECT_NE((*api)->Stderr().find("SSH proxy denied: blocked IP range"), std::string::npos);
  EXPECT_TRUE((*api)->Running()) << (*api)->Stderr();
  (*own)->Stop(1s);
  (*far)->Stop(1s);
}

}  // namespace
}  // namespace lantix::api
