// Layer-2 views and crawl control over real HTTP, on a migrated PostgreSQL database
// and a real nats-server: the drawings of a network and of chosen areas, the paged
// neighbour list with its summary, hiding rows, the crawl trigger and the resets. The
// rows are written, and their far ends resolved, by the store's own operations.
#include <set>

#include "internal/api/admin_http_fixture.h"

namespace lantix::api {
namespace {

using store::postgres::Args;

class L2HTTP : public AdminHTTP {
 protected:
  // A network whose OSPF area holds router R; behind R a chain of three switches known
  // only by layer-2 membership, plus a fourth switch whose only row goes to a phone.
  struct Lab {
    Chain c;
    std::string r, s1, s2, s3, s4, lonely;
  };
  Lab MakeLab(uint32_t asn, int subnet) {
    Lab l;
    l.c = MakeChain(asn);
    const std::string p = "10." + std::to_string(subnet) + ".0.";
    l.r = AddDevice(p + "1", l.c.area);
    for (auto [dev, n] : {std::pair{&l.s1, 11}, std::pair{&l.s2, 12}, std::pair{&l.s3, 13}, std::pair{&l.s4, 14}}) {
      *dev = AddDevice(p + std::to_string(n), "");
      EXPECT_TRUE(DB().AddDeviceNetworkMembership(bg, *dev, l.c.network));
      EXPECT_TRUE(DB().AddDeviceNetworkMembership(bg, *dev, l.c.network));  // kept as it is
    }
    l.lonely = AddDevice(p + "99", "");
    auto row = [&](const std::string& local, const std::string& port, const std::string& chassis,
                   std::optional<std::string> remote, const std::string& proto, const std::string& sys) {
      store::L2Neighbor n;
      n.LocalDeviceID = local;
      n.LocalPortName = port;
      n.RemoteChassisID = chassis;
      n.RemotePortID = "p-" + port;
      n.RemoteDeviceID = remote;
      n.Protocol = proto;
      n.RemoteSysName = sys;
      n.NetworkID = l.c.network;
      return n;
    };
    std::vector<store::L2Neighbor> rows = {
        row(l.r, "Gi0/1", "ch-s1", l.s1, "lldp", "sw1"),
        row(l.r, "Gi0/2", "ch-phone", std::nullopt, "cdp", "phone_1"),
        row(l.r, "Gi0/3", "ch-hide", std::nullopt, "lldp", "hidden-a"),
        row(l.s1, "1", "ch-s2", l.s2, "cdp", "sw2"),
        row(l.s1, "9", "ch-hide", std::nullopt, "lldp", "hidden-b"),
        row(l.s2, "1", "ch-s3", l.s3, "lldp+cdp", "sw3"),
        row(l.s3, "2", "ch-cam", std::nullopt, "lldp", "phoneX1"),
        row(l.s4, "1", "ch-hide", std::nullopt, "lldp", "hidden-c"),
    };
    EXPECT_TRUE(DB().UpsertL2Neighbors(bg, rows));
    return l;
  }
  std::string RowID(const std::string& local, const std::string& port) {
    return One("SELECT id::text FROM l2_neighbor WHERE local_device_id = $1::uuid AND local_port_name = $2",
               Args(local, port));
  }
  static std::vector<std::string> Field(const json& list, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.value(key, ""));
    return out;
  }
};

TEST_F(L2HTTP, DrawingsWalkOutFromTheAreaRoutersAndLeaveHiddenRowsOut) {
  Lab l = MakeLab(64701, 71);
  // Three rows of one chassis in the network are hidden at once; an unknown chassis none.
  Reply hide = Call("PUT", "/l2-neighbors/chassis/hidden?chassis_id=ch-hide&network_id=" + l.c.network,
                    {{"hidden", true}}, &s_->engineer_token);
  ASSERT_EQ(hide.status, 200) << hide.raw;
  EXPECT_EQ(hide.body, json({{"updated", 3}}));
  EXPECT_EQ(Call("PUT", "/l2-neighbors/chassis/hidden?chassis_id=none&network_id=" + l.c.network,
                 {{"hidden", true}}, &s_->engineer_token)
                .body,
            json({{"updated", 0}}));

  // The network: its router, and the switches while they have a visible row; s4's only
  // row is hidden, so s4 is not drawn.
  // An empty list reads as none given; one of empty items is refused below.
  for (const std::string query : {"", "?area_ids="}) {
    Reply net = Call("GET", "/l2/topology/" + l.c.network + query);
    ASSERT_EQ(net.status, 200) << net.raw;
    std::set<std::string> ids;
    for (const auto& d : net.body["devices"]) ids.insert(d.value("id", ""));
    EXPECT_EQ(ids, (std::set<std::string>{l.r, l.s1, l.s2, l.s3})) << query;
    EXPECT_EQ(net.body["neighbors"].size(), 5u) << query;
    for (const auto& n : net.body["neighbors"]) EXPECT_FALSE(n.value("hidden", true));
  }
  Reply blanks = Call("GET", "/l2/topology/" + l.c.network + "?area_ids=%20,%20,");
  EXPECT_EQ(blanks.status, 400) << blanks.raw;
  EXPECT_EQ(blanks.Message(), "invalid area_ids: must be a comma-separated list without empty items");

  // The areas: the router's rows (the unresolved phone included), then each switch
  // reached hop by hop, every row between them once; a reached switch's unresolved
  // neighbour is left out.
  const std::string other_area = "00000000-0000-4000-8000-0000000000aa";
  for (const std::string& query : {"?area_ids=" + l.c.area, "?area_ids=" + l.c.area + ",%20" + other_area}) {
    Reply areas = Call("GET", "/l2/topology/" + l.c.network + query);
    ASSERT_EQ(areas.status, 200) << areas.raw;
    EXPECT_EQ(Field(areas.body["devices"], "id"), (std::vector<std::string>{l.r, l.s1, l.s2, l.s3})) << query;
    std::vector<std::string> rows;
    for (const auto& n : areas.body["neighbors"]) rows.push_back(n.value("local_port_name", "") + ">" + n.value("remote_chassis_id", ""));
    EXPECT_EQ(rows, (std::vector<std::string>{"Gi0/1>ch-s1", "Gi0/2>ch-phone", "1>ch-s2", "1>ch-s3"})) << query;
    const json& r = areas.body["devices"][0];
    EXPECT_EQ(r.value("neighbor_count", -1), 2);  // hidden rows do not count
    EXPECT_EQ(r.value("snmp_status", ""), "unknown");
    EXPECT_TRUE(r.contains("last_l2_seen"));
  }
  Reply bad = Call("GET", "/l2/topology/" + l.c.network + "?area_ids=" + l.c.area + ",nope");
  EXPECT_EQ(bad.status, 400);

  // Everything at once: the same visible rows, and no hidden one.
  Reply all = Call("GET", "/l2/topology");
  ASSERT_EQ(all.status, 200);
  std::set<std::string> ids;
  for (const auto& d : all.body["devices"]) ids.insert(d.value("id", ""));
  EXPECT_TRUE(ids.count(l.r) && ids.count(l.s3));
  EXPECT_FALSE(ids.count(l.s4) || ids.count(l.lonely));
  for (const auto& n : all.body["neighbors"]) EXPECT_FALSE(n.value("hidden", true));

  // Unhiding one row brings s4 back.
  const std::string s4_row = RowID(l.s4, "1");
  Reply one = Call("PUT", "/l2-neighbors/" + s4_row + "/hidden?network_id=" + l.c.network, {{"hidden", false}},
                   &s_->engineer_token);
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.body, json({{"hidden", false}}));
  Reply net = Call("GET", "/l2/topology/" + l.c.network);
  EXPECT_EQ(net.body["devices"].size(), 5u);
}

TEST_F(L2HTTP, ThePagedListSearchesSortsAndSummarises) {
  Lab l = MakeLab(64702, 72);
  ASSERT_EQ(Call("PUT", "/l2-neighbors/chassis/hidden?chassis_id=ch-hide&network_id=" + l.c.network,
                 {{"hidden", true}}, &s_->engineer_token)
                .status,
            200);
  const std::string base = "/l2-neighbors/network/" + l.c.network;
  Reply page = Call("GET", base);
  ASSERT_EQ(page.status, 200) << page.raw;
  // Five visible rows: two "lldp", one "cdp", one "lldp+cdp" in neither count.
  EXPECT_EQ(page.body["summary"], json({{"total", 5},
                                        {"unique_remotes", 5},
                                        {"lldp_count", 2},
                                        {"cdp_count", 2},
                                        {"hidden_count", 3},
                                        {"networks", 1}}));
  EXPECT_EQ(page.body.value("total", -1), 5);
  EXPECT_EQ(page.body["data"][0].value("network_name", ""), l.c.network_name);

  struct Case {
    std::string query;
    std::vector<std::string> ports;  // local_port_name in order
    int64_t hidden_count = 3;
  };
  const Case cases[] = {
      {"?show_hidden=true&sort=localPort", {"1", "1", "1", "2", "9", "Gi0/1", "Gi0/2", "Gi0/3"}},
      {"?show_hidden=TRUE&sort=localPort", {"1", "1", "2", "Gi0/1", "Gi0/2"}},
      {"?show_hidden=1&sort=localPort&sort_dir=desc", {"Gi0/2", "Gi0/1", "2", "1", "1"}},
      {"?sort=localPort&sort_dir=DESC", {"1", "1", "2", "Gi0/1", "Gi0/2"}},  // only lower-case "desc" reverses
      {"?sort=localPort&limit=2&offset=1", {"1", "2"}},
      {"?sort=localPort&offset=-5&limit=0", {"1", "1", "2", "Gi0/1", "Gi0/2"}},
      {"?search=phone_1&sort=localPort", {"2", "Gi0/2"}},  // "_" matches any one character
      {"?search=%20phone_1%20&sort=localPort", {"2", "Gi0/2"}},
      {"?search=!phone&sort=localPort", {"1", "1", "Gi0/1"}},
      {"?search=%5Ephone.1%24&search_mode=regex&sort=localPort", {"2", "Gi0/2"}},
      {"?search=sw%5B12%5D&search_mode=regex&sort=localPort", {"1", "Gi0/1"}},
      {"?search=(%5B&search_mode=regex", {}},  // does not compile: searched as text
  };
  for (const auto& k : cases) {
    Reply r = Call("GET", base + k.query);
    ASSERT_EQ(r.status, 200) << k.query << ": " << r.raw;
    EXPECT_EQ(Field(r.body["data"], "local_port_name"), k.ports) << k.query;
    EXPECT_EQ(r.body["summary"].value("hidden_count", -1), k.hidden_count) << k.query;
  }

  // The scoped list reaches the same network through its area.
  Reply scoped = Call("GET", "/l2-neighbors/scoped?area_id=" + l.c.area);
  ASSERT_EQ(scoped.status, 200) << scoped.raw;
  EXPECT_EQ(scoped.body.value("total", -1), 5);
  Reply by_id = Call("GET", "/l2-neighbors/scoped?network_id=" + l.c.network);
  EXPECT_EQ(by_id.body.value("total", -1), 5);
  Reply braces = Call("GET", "/l2-neighbors/scoped?network_id=%7B" + l.c.network + "%7D");
  EXPECT_EQ(braces.body.value("total", -1), 5);

  // One device's rows, hidden ones included, by port.
  Reply dev = Call("GET", "/l2-neighbors?device_id=" + l.r);
  ASSERT_EQ(dev.status, 200) << dev.raw;
  EXPECT_EQ(Field(dev.body, "local_port_name"), (std::vector<std::string>{"Gi0/1", "Gi0/2", "Gi0/3"}));
  EXPECT_EQ(dev.body[0].value("remote_device_id", ""), l.s1);
  EXPECT_FALSE(dev.body[1].contains("remote_device_id"));
}

TEST_F(L2HTTP, ParametersAreRefusedBeforeAnythingChanges) {
  Lab l = MakeLab(64703, 73);
  const std::string net = l.c.network;
  const std::string row = RowID(l.r, "Gi0/1");
  struct Case {
    std::string method, path;
    std::string body;  // raw
    const std::string* token;
    int status;
    std::string code, message, field;
  };
  const std::string* eng = &s_->engineer_token;
  const Case cases[] = {
      {"GET", "/l2-neighbors", "", nullptr, 400, "VALIDATION_REQUIRED", "device_id query parameter is required",
       "device_id"},
      {"GET", "/l2-neighbors?device_id=" + l.lonely, "", nullptr, 404, "NOT_FOUND",
       "device not found or has no network membership", "device_id"},
      {"GET", "/l2-neighbors?device_id=xyz", "", nullptr, 400, "VALIDATION_REQUIRED", "device_id must be a UUID",
       "device_id"},
      {"GET", "/l2-neighbors/scoped?network_id=42", "", nullptr, 400, "VALIDATION_REQUIRED",
       "network_id must be a UUID", "network_id"},
      // Path IDs are checked by the router before the handler runs.
      {"GET", "/l2-neighbors/network/42", "", nullptr, 400, "BAD_REQUEST", "invalid networkID: must be a valid UUID",
       ""},
      {"GET", "/l2-discovered", "", nullptr, 400, "VALIDATION_REQUIRED", "network_id query parameter is required",
       "network_id"},
      {"DELETE", "/l2/discovered", "", nullptr, 400, "VALIDATION_REQUIRED", "network_id query parameter is required",
       "network_id"},
      {"PUT", "/l2-neighbors/" + row + "/hidden", "{\"hidden\":true}", eng, 400, "VALIDATION_REQUIRED",
       "network_id query parameter is required", "network_id"},
      {"PUT", "/l2-neighbors/" + row + "/hidden?network_id=" + net, "{\"hidden\":", eng, 400, "VALIDATION_REQUIRED",
       "invalid request body", "body"},
      {"PUT", "/l2-neighbors/" + row + "/hidden?network_id=" + net, "{\"hidden\":\"yes\"}", eng, 400,
       "VALIDATION_REQUIRED", "invalid request body", "body"},
      {"PUT", "/l2-neighbors/chassis/hidden?chassis_id=ch-s1", "{\"hidden\":true}", eng, 400, "VALIDATION_REQUIRED",
       "chassis_id and network_id required", "query"},
      {"POST", "/l2/crawl?network_id=not-a-uuid", "", eng, 400, "VALIDATION_REQUIRED", "network_id must be a UUID",
       "network_id"},
      {"DELETE", "/l2/network/nope", "", eng, 400, "BAD_REQUEST", "invalid networkID: must be a valid UUID", ""},
  };
  Subscriber sub(*s_->bus, bus::kL2CrawlTriggerSubject);
  for (const auto& k : cases) {
    // Raw bodies go through a file so malformed JSON reaches the server as sent.
    std::string path = ::testing::TempDir() + "/l2-body-" + std::to_string(getpid());
    std::string cmd = "curl -s -g -o " + path + ".out -w '%{http_code}' -X " + k.method + " -b " +
                      ShellQuote("lantix_access=" + (k.token ? *k.token : s_->admin_token));
    if (!k.body.empty()) {
      std::ofstream(path + ".in") << k.body;
      cmd += " -H 'Content-Type: application/json' --data-binary @" + path + ".in";
    }
    cmd += " " + ShellQuote("http://127.0.0.1:" + std::to_string(s_->port) + "/api/v1" + k.path);
    int status = std::atoi(testutil::CommandOutput(cmd).c_str());
    json got = json::parse(ReadFile(path + ".out"), nullptr, false);
    if (!got.is_object() || !got["error"].is_object()) {
      ADD_FAILURE() << k.method << " " << k.path << " answered " << status << " without an error body";
      continue;
    }
    EXPECT_EQ(status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(got["error"].value("code", ""), k.code) << k.path;
    EXPECT_EQ(got["error"].value("message", ""), k.message) << k.path;
    EXPECT_EQ(got["error"].value("field", ""), k.field) << k.path;
  }
  // Nothing was hidden, deleted or published.
  EXPECT_EQ(One("SELECT count(*)::text FROM l2_neighbor WHERE network_id = $1::uuid AND hidden", Args(net)), "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM l2_neighbor WHERE network_id = $1::uuid", Args(net)), "8");

  // A row is hidden only through its own network.
  const std::string elsewhere = MakeChain(64704).network;
  EXPECT_EQ(Call("PUT", "/l2-neighbors/" + row + "/hidden?network_id=" + elsewhere, {{"hidden", true}}, eng).status,
            200);
  EXPECT_EQ(One("SELECT hidden::text FROM l2_neighbor WHERE id = $1::uuid", Args(row)), "false");
  EXPECT_EQ(Call("PUT", "/l2-neighbors/" + row + "/hidden?network_id=" + net, {{"hidden", true}}, eng).status, 200);
  EXPECT_EQ(One("SELECT hidden::text FROM l2_neighbor WHERE id = $1::uuid", Args(row)), "true");

  // The crawl: every network ({}), or one; nothing without a bus.
  EXPECT_EQ(Call("POST", "/l2/crawl", nullptr, eng).status, 202);
  Reply one = Call("POST", "/l2/crawl?network_id=" + net, nullptr, eng);
  EXPECT_EQ(one.status, 202);
  EXPECT_EQ(one.body.value("message", ""), "L2 crawl triggered");
  EXPECT_TRUE(sub.WaitFor("{}"));
  EXPECT_TRUE(sub.WaitFor("{\"network_id\":\"" + net + "\"}"));
  EXPECT_EQ(sub.Seen().size(), 2u);
  Reply no_bus = Call("POST", "/l2/crawl", nullptr, eng, false);
  EXPECT_EQ(no_bus.status, 503);
  EXPECT_EQ(no_bus.Message(), "message bus not available");

  // The crawl queue: listed for admins and engineers, cleared by admins only.
  store::L2DiscoveredNeighbor q;
  q.ChassisID = "ch-new";
  q.DiscoveredFrom = l.s3;
  q.Protocol = "lldp";
  q.NetworkID = net;
  q.MgmtIP = "192.0.2.7";
  q.CrawlDepth = 3;
  q.LastError = "timeout";
  ASSERT_TRUE(DB().UpsertL2DiscoveredNeighbor(bg, q));
  q.LastError = "";
  q.Reachable = true;
  ASSERT_TRUE(DB().UpsertL2DiscoveredNeighbor(bg, q));  // the same entry, refreshed
  Reply queue = Call("GET", "/l2-discovered?network_id=" + net, nullptr, eng);
  ASSERT_EQ(queue.status, 200) << queue.raw;
  ASSERT_EQ(queue.body.size(), 1u);
  EXPECT_EQ(queue.body[0].value("mgmt_ip", ""), "192.0.2.7");
  EXPECT_TRUE(queue.body[0].value("reachable", false));
  EXPECT_FALSE(queue.body[0].contains("last_error"));
  EXPECT_EQ(Call("GET", "/l2-discovered?network_id=" + net, nullptr, &s_->operator_token).status, 403);
  EXPECT_EQ(Call("DELETE", "/l2/discovered?network_id=" + net, nullptr, eng).status, 403);
  EXPECT_EQ(Call("DELETE", "/l2/discovered?network_id=" + net).status, 204);
  EXPECT_EQ(Call("GET", "/l2-discovered?network_id=" + net, nullptr, eng).body, json::array());
  EXPECT_EQ(One("SELECT count(*)::text FROM audit_log WHERE entity_type = 'l2_crawler_queue' AND entity_id = $1",
                Args(net)),
            "1");

  // Resetting the network removes its rows and its queue.
  ASSERT_TRUE(DB().UpsertL2DiscoveredNeighbor(bg, q));
  EXPECT_EQ(Call("DELETE", "/l2/network/" + net, nullptr, eng).status, 204);
  EXPECT_EQ(One("SELECT count(*)::text FROM l2_neighbor WHERE network_id = $1::uuid", Args(net)), "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM l2_discovered_neighbor WHERE network_id = $1::uuid", Args(net)), "0");
}

TEST_F(L2HTTP, TheAreaViewStopsAtOSPFBordersButNotAtISISLevels) {
  Chain c = MakeChain(64707);
  Reply a1 = Call("POST", c.Path(3) + "/areas", {{"area_id", "0.0.0.1"}});
  ASSERT_EQ(a1.status, 201) << a1.raw;
  Reply isis = Call("POST", c.Path(2) + "/protocol-instances", {{"protocol", "isis"}, {"process_id", "2"}});
  ASSERT_EQ(isis.status, 201) << isis.raw;
  const std::string isis_pi = isis.body.value("id", "");
  Reply isis_area = Call("POST", c.Path(2) + "/protocol-instances/" + isis_pi + "/areas", {{"area_id", "49.0001"}});
  ASSERT_EQ(isis_area.status, 201) << isis_area.raw;
  auto member = [&](const std::string& dev, const std::string& area) {
    One("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) RETURNING id::text",
        Args(dev, area));
  };
  // A router without a host name whose router ID lies in the synthetic range.
  const std::string seed = One("INSERT INTO device (router_id, system_id) VALUES ('198.18.0.7', '0000.0000.0007') "
                               "RETURNING id::text");
  member(seed, c.area);
  const std::string abr = AddDevice("10.77.0.2", c.area);
  member(abr, a1.body.value("id", ""));
  const std::string l1l2 = AddDevice("10.77.0.3", c.area);
  member(l1l2, isis_area.body.value("id", ""));
  const std::string behind_abr = AddDevice("10.77.0.11", "");
  const std::string behind_isis = AddDevice("10.77.0.12", "");
  auto row = [&](const std::string& local, const std::string& port, const std::string& remote) {
    store::L2Neighbor n;
    n.LocalDeviceID = local;
    n.LocalPortName = port;
    n.RemoteChassisID = "ch-" + port;
    n.RemotePortID = "1";
    if (!remote.empty()) n.RemoteDeviceID = remote;
    n.Protocol = "lldp";
    n.NetworkID = c.network;
    return n;
  };
  ASSERT_TRUE(DB().UpsertL2Neighbors(
      bg, {row(abr, "abr-1", behind_abr), row(l1l2, "isis-1", behind_isis), row(seed, "seed-1", "")}));

  Reply view = Call("GET", "/l2/topology/" + c.network + "?area_ids=" + c.area);
  ASSERT_EQ(view.status, 200) << view.raw;
  std::set<std::string> devices;
  for (const auto& d : view.body["devices"]) devices.insert(d.value("id", ""));
  EXPECT_EQ(devices, (std::set<std::string>{seed, abr, l1l2, behind_isis}));
  std::set<std::string> ports;
  for (const auto& n : view.body["neighbors"]) ports.insert(n.value("local_port_name", ""));
  EXPECT_EQ(ports, (std::set<std::string>{"isis-1", "seed-1"}));

  // The list shows the label standing in for a synthetic router ID.
  Reply list = Call("GET", "/l2-neighbors/network/" + c.network + "?sort=localPort");
  ASSERT_EQ(list.status, 200) << list.raw;
  std::string label;
  for (const auto& n : list.body["data"]) {
    if (n.value("local_device_id", "") == seed) label = n.value("local_hostname", "");
  }
  EXPECT_EQ(label, "0000.0000.0007");
}

// The store's own layer-2 operations behind those views: upserts that keep what the
// operator and the first sighting set, and the tiered resolution of far ends.
TEST_F(L2HTTP, UpsertsKeepTheOperatorsFlagAndResolutionNeverLoopsBack) {
  Chain c = MakeChain(64705);
  const std::string a = AddDevice("10.74.0.1", c.area);
  const std::string b = AddDevice("10.74.0.2", c.area);
  ASSERT_TRUE(DB().UpdateDeviceChassisID(bg, a, "ch-a"));
  ASSERT_TRUE(DB().UpdateDeviceChassisID(bg, b, "ch-a"));  // held by a: b keeps none
  EXPECT_EQ(One("SELECT COALESCE(chassis_id, 'null') FROM device WHERE id = $1::uuid", Args(b)), "null");
  ASSERT_TRUE(DB().UpdateDeviceChassisID(bg, b, "ch-b"));
  const std::string b_name = One("SELECT hostname FROM device WHERE id = $1::uuid", Args(b));

  auto row = [&](const std::string& port, const std::string& chassis, const std::string& ip, const std::string& sys) {
    store::L2Neighbor n;
    n.LocalDeviceID = a;
    n.LocalPortName = port;
    n.RemoteChassisID = chassis;
    n.RemotePortID = "x";
    n.RemoteMgmtIP = ip;
    n.RemoteSysName = sys;
    n.Protocol = "cdp";
    n.NetworkID = c.network;
    n.RemoteNativeVLAN = 0;
    return n;
  };
  // A hairpin (a sees its own chassis, address and name), then one row per tier.
  ASSERT_TRUE(DB().UpsertL2Neighbors(
      bg, {row("hairpin", "ch-a", "10.74.0.1", One("SELECT hostname FROM device WHERE id = $1::uuid", Args(a))),
           row("by-chassis", "ch-b", "", ""), row("by-router-id", "unknown-1", "10.74.0.2", ""),
           row("by-name", "unknown-2", "", b_name + ".example.net"), row("nothing", "unknown-3", "", "")}));
  const std::string hairpin = RowID(a, "hairpin");
  ASSERT_TRUE(DB().SetL2NeighborHidden(bg, hairpin, true));
  auto resolved = DB().ResolveL2NeighborsByDevice(bg, a);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, 3);
  struct Want {
    std::string port, remote;
  };
  for (const Want& w : {Want{"hairpin", "null"}, Want{"by-chassis", b}, Want{"by-router-id", b},
                        Want{"by-name", b}, Want{"nothing", "null"}}) {
    EXPECT_EQ(One("SELECT COALESCE(remote_device_id::text, 'null') FROM l2_neighbor WHERE id = $1::uuid",
                  Args(RowID(a, w.port))),
              w.remote)
        << w.port;
  }
  EXPECT_EQ(*DB().ResolveAllUnresolvedL2Neighbors(bg), 0);  // nothing left that can be resolved

  // A later sighting over LLDP without a far end or a network keeps all three, and the
  // operator's hide flag; a native VLAN of 0 is stored as none.
  store::L2Neighbor again = row("by-chassis", "ch-b", "", "");
  again.Protocol = "lldp";
  again.NetworkID.reset();
  store::L2Neighbor hair = row("hairpin", "ch-a", "10.74.0.1", "");
  ASSERT_TRUE(DB().UpsertL2Neighbors(bg, {again, hair}));
  EXPECT_EQ(One("SELECT remote_device_id::text || '/' || protocol || '/' || network_id::text || '/' || "
                "COALESCE(remote_native_vlan::text, 'null') FROM l2_neighbor WHERE id = $1::uuid",
                Args(RowID(a, "by-chassis"))),
            b + "/cdp/" + c.network + "/null");
  EXPECT_EQ(One("SELECT hidden::text FROM l2_neighbor WHERE id = $1::uuid", Args(hairpin)), "true");
  // A management address that is no address fails its record after the ones before it.
  store::L2Neighbor bad = row("bad-ip", "ch-z", "not-an-ip", "");
  auto st = DB().UpsertL2Neighbors(bg, {row("before-bad", "ch-y", "", ""), bad});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("upsert l2 neighbor (port=bad-ip chassis=ch-z)"), std::string::npos);
  EXPECT_FALSE(RowID(a, "before-bad").empty());

  // Device lookups by address and host name, inside and outside the network.
  EXPECT_EQ(*DB().LookupDeviceByMgmtIP(bg, "10.74.0.2", "", c.network), b);
  EXPECT_EQ(*DB().LookupDeviceByMgmtIP(bg, "203.0.113.9", "ch-b", c.network), b);
  EXPECT_EQ(*DB().LookupDeviceByMgmtIP(bg, "10.74.0.2", "", MakeChain(64706).network), "");
  EXPECT_EQ(DB().FindDeviceByHostnameInNetwork(bg, b_name + ".corp", c.network), b);
  EXPECT_EQ(DB().FindDeviceByHostnameInNetwork(bg, b_name, ""), "");
  EXPECT_EQ(*DB().GetNetworkIDForDevice(bg, a), c.network);
  auto depths = DB().GetDeviceCrawlDepths(bg, {a, "00000000-0000-4000-8000-0000000000ff"});
  ASSERT_TRUE(depths);
  EXPECT_EQ(*depths, (std::map<std::string, int64_t>{{a, 0}}));
  auto latest = DB().GetLatestL2NeighborTime(bg, b);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, Time{});
}

TEST_F(L2HTTP, EachResolutionTierFindsItsDeviceAndTheSweepsRemoveWhatTheyShould) {
  Chain c = MakeChain(64708);
  const std::string local = AddDevice("10.78.0.1", c.area);
  const std::string by_target = AddDevice("10.78.0.2", c.area);
  const std::string by_interface = AddDevice("10.78.0.3", c.area);
  const std::string by_name = AddDevice("10.78.0.4", "");  // in no network
  const std::string name = One("SELECT hostname FROM device WHERE id = $1::uuid", Args(by_name));
  One("UPDATE device SET hostname = 'Twin' WHERE id = $1::uuid RETURNING id::text", Args(AddDevice("10.78.0.5", "")));
  One("UPDATE device SET hostname = 'twin' WHERE id = $1::uuid RETURNING id::text", Args(AddDevice("10.78.0.6", "")));
  One("INSERT INTO snmp_target (hostname, device_id) VALUES ('192.0.2.52', $1::uuid) RETURNING id::text",
      Args(by_target));
  One("INSERT INTO interface (device_id, ip_address) VALUES ($1::uuid, '192.0.2.53') RETURNING id::text",
      Args(by_interface));
  One("INSERT INTO interface (device_id, ip_address) VALUES ($1::uuid, '192.0.2.54') RETURNING id::text",
      Args(local));
  auto row = [&](const std::string& port, const std::string& ip, const std::string& sys, bool in_network) {
    store::L2Neighbor n;
    n.LocalDeviceID = local;
    n.LocalPortName = port;
    n.RemoteChassisID = "ch-" + port;
    n.RemotePortID = "1";
    n.RemoteMgmtIP = ip;
    n.RemoteSysName = sys;
    n.Protocol = "lldp";
    if (in_network) n.NetworkID = c.network;
    return n;
  };
  ASSERT_TRUE(DB().UpsertL2Neighbors(bg, {row("target", "192.0.2.52", "", true),
                                          row("interface", "192.0.2.53", "", true),
                                          row("own-interface", "192.0.2.54", "", true),
                                          row("global-name", "", name + ".example", false),
                                          row("twin-name", "", "TWIN.lab", false),
                                          row("late", "", "", true)}));
  auto resolved = DB().ResolveL2NeighborsByDevice(bg, local);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, 3);
  struct Want {
    std::string port, remote;
  };
  // A late-learnt chassis points every unresolved row advertising it at its device.
  auto late = DB().ResolveL2NeighborDevice(bg, "ch-late", by_target);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 1);
  for (const Want& w : {Want{"target", by_target}, Want{"interface", by_interface}, Want{"own-interface", "null"},
                        Want{"global-name", by_name}, Want{"twin-name", "null"}, Want{"late", by_target}}) {
    EXPECT_EQ(One("SELECT COALESCE(remote_device_id::text, 'null') FROM l2_neighbor WHERE id = $1::uuid",
                  Args(RowID(local, w.port))),
              w.remote)
        << w.port;
  }

  // The stale sweeps: by device with a cut-off after every sighting, and overall
  // with one before them.
  auto none = DB().DeleteStaleL2Neighbors(bg, Now() - std::chrono::hours(1));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto gone = DB().DeleteStaleL2NeighborsByDevice(bg, local, Now() + std::chrono::hours(1));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 6);

  // Queue entries without a network never meet each other; with one they do.
  store::L2DiscoveredNeighbor q;
  q.ChassisID = "ch-queue";
  q.DiscoveredFrom = local;
  q.Protocol = "cdp";
  ASSERT_TRUE(DB().UpsertL2DiscoveredNeighbor(bg, q));
  ASSERT_TRUE(DB().UpsertL2DiscoveredNeighbor(bg, q));
  q.NetworkID = c.network;
  ASSERT_TRUE(DB().UpsertL2DiscoveredNeighbor(bg, q));
  q.Protocol = "lldp";
  ASSERT_TRUE(DB().UpsertL2DiscoveredNeighbor(bg, q));
  EXPECT_EQ(One("SELECT count(*)::text FROM l2_discovered_neighbor WHERE chassis_id = 'ch-queue'"), "3");
  auto listed = DB().ListL2DiscoveredNeighbors(bg, c.network);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Protocol, "cdp");  // the first sighting's protocol stays
  ASSERT_TRUE(DB().DeleteL2DiscoveredNeighborByChassisID(bg, "ch-queue", c.network));
  EXPECT_EQ(One("SELECT count(*)::text FROM l2_discovered_neighbor WHERE chassis_id = 'ch-queue'"), "2");
  const std::string entry = One("SELECT id::text FROM l2_discovered_neighbor WHERE chassis_id = 'ch-queue' LIMIT 1");
  ASSERT_TRUE(DB().DeleteL2DiscoveredNeighbor(bg, entry));
  EXPECT_EQ(One("SELECT count(*)::text FROM l2_discovered_neighbor WHERE chassis_id = 'ch-queue'"), "1");
}

}  // namespace
}  // namespace lantix::api
