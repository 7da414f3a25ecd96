// The exports group over HTTP: the api server's router on loopback listeners with the
// listener's admission (spooled uploads), migrated PostgreSQL databases, the real
// pg_dump and psql, curl as the client and Python's csv module as the CSV reader.
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/api/handlers/exports_handler.h"
#include "internal/api/handlers/groups.h"
#include "internal/api/httpd/server.h"
#include "internal/api/server.h"
#include "internal/auth/password.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"
#include "vsdx/vsdxfile.h"

namespace lantix::api {
namespace {

using nlohmann::json;
using store::postgres::Args;
const Context bg = Context::Background();

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string Sh(const std::string& cmd) { return testutil::CommandOutput(cmd + " 2>&1"); }

// The database name of a URL (the last path element, before the query).
std::string WithDatabase(const std::string& url, const std::string& db) {
  size_t q = url.find('?');
  size_t slash = url.rfind('/', q);
  return url.substr(0, slash + 1) + db + (q == std::string::npos ? "" : url.substr(q));
}

struct Reply {
  int status = 0;
  int curl_exit = 0;
  json body;
  std::string raw, headers;
  std::string Message() const {
    return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
  }
};

// One api server over one database.
struct Instance {
  std::unique_ptr<store::postgres::Store> store;
  std::unique_ptr<Server> server;
  std::unique_ptr<httpd::Server> listener;
  std::string db_url, token, token2, token3, admin_id;
  int port = 0;
  handlers::ExportsHandler& Exports() { return server->Handlers().Exports(); }
};

class ExportsHTTP : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    Stop(main_);
  }

  // A new migrated database, three administrators and a server over it.
  static Instance* Start(const std::string& prefix, config::APIConfig api) {
    auto* in = new Instance();
    std::string err;
    in->db_url = store::testing::NewMigratedDatabase(admin_url_, prefix, &err);
    if (!err.empty()) {
      ADD_FAILURE() << err;
      return in;
    }
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(bg, in->db_url, logging::Logger(quiet));
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return in;
    }
    in->store = std::move(*st);
    in->store->SetEncryptor(*crypto::NewEncryptor("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="));
    cfg_.JWTSecret = "exports-http-test-secret-32-byte!";
    cfg_.BcryptCost = 4;
    cfg_.AccessTokenTTL = std::chrono::hours(1);
    cfg_.RefreshTokenTTL = std::chrono::hours(2);
    for (auto [name, token] : {std::pair{"exp-admin", &in->token}, {"exp-admin2", &in->token2}, {"exp-admin3", &in->token3}}) {
      store::AppUser u;
      u.Username = name;
      u.PasswordHash = *auth::HashPassword("Passw0rd!", 4);
      u.Role = "admin";
      u.IsActive = true;
      u.AuthSource = "local";
      EXPECT_TRUE(in->store->CreateUser(bg, u));
      *token = *auth::IssueAccessToken(cfg_, u.ID, u.Username, u.Role);
      if (in->admin_id.empty()) in->admin_id = u.ID;
    }
    Serve(in, api);
    return in;
  }

  // `database_url` is the one the server's own programs (pg_dump, psql) reach, the
  // instance's database unless given.
  static void Serve(Instance* in, config::APIConfig api, const std::string& database_url = "") {
    ServerOptions opts;
    opts.database_url = database_url.empty() ? in->db_url : database_url;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto srv = Server::New(*in->store, cfg_, opts, api, logging::Logger(quiet));
    ASSERT_TRUE(srv) << srv.error().message();
    in->server = std::move(*srv);
    auto l = httpd::Listen("127.0.0.1:0", in->server->Router(),
                           httpd::ServerOptions{.admit = in->server->Built().admit});
    ASSERT_TRUE(l) << l.error().message();
    in->listener = std::move(*l);
    in->listener->Start();
    in->port = in->listener->Port();
  }

  static void Stop(Instance* in) {
    if (!in) return;
    if (in->listener) (void)in->listener->Shutdown(std::chrono::seconds(2));
    in->listener.reset();
    in->server.reset();
    if (in->store) in->store->Close();
    in->store.reset();
    if (!in->db_url.empty()) testutil::DropTestDatabase(admin_url_, in->db_url);
    delete in;
  }

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    for (const char* tool : {"curl", "pg_dump", "psql", "python3", "gzip"}) LANTIX_REQUIRE_TOOL(tool);
    // The shared instance is started by the first test's SetUp and kept for the tests
    // after it in this process; not in SetUpTestSuite, where googletest would report a
    // failure as a skip of every test of the suite.
    admin_url_ = admin;
    if (!main_) main_ = Start("exports", {});
    ASSERT_NE(main_->store, nullptr) << "the shared instance did not start (the first test of this process says why)";
    ASSERT_NE(main_->listener, nullptr) << "the shared instance did not start (the first test of this process says why)";
  }

  // One request; `extra` is further curl arguments (a body, a rate). The body lands in
  // `raw`, the exit status of curl in `curl_exit`.
  static Reply Call(Instance* in, const std::string& method, const std::string& path, const std::string& extra = "",
                    const std::string* token = nullptr) {
    static std::atomic<int> n{0};
    std::string base = ::testing::TempDir() + "/exports-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    std::string cmd = "curl -s -g -o " + base + ".out -D " + base + ".hdr -w '%{http_code}' -X " + method + " -b " +
                      Q("lantix_access=" + (token ? *token : in->token)) + " " + extra + " " +
                      Q("http://127.0.0.1:" + std::to_string(in->port) + "/api/v1" + path) + "; echo \" $?\"";
    Reply r;
    std::string out = testutil::CommandOutput(cmd);
    std::istringstream(out) >> r.status >> r.curl_exit;
    r.raw = ReadAll(base + ".out");
    r.headers = ReadAll(base + ".hdr");
    try {
      r.body = json::parse(r.raw);
    } catch (const std::exception&) {
    }
    ::unlink((base + ".out").c_str());
    ::unlink((base + ".hdr").c_str());
    return r;
  }

  static Reply Upload(Instance* in, const std::string& file, const std::string& name, const std::string& extra = "") {
    return Call(in, "POST", "/admin/restore/database", "-F " + Q("file=@" + file + ";filename=" + name) + " " + extra);
  }

  static std::string Temp(const std::string& name) {
    return ::testing::TempDir() + "/exports-" + std::to_string(getpid()) + "-" + name;
  }

  static std::string One(Instance* in, const std::string& sql, const Args& args = Args()) {
    auto rows = in->store->QueryRow(bg, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    if (!rows) return "";
    std::optional<std::string> v;
    EXPECT_TRUE(rows->Scan(v));
    return v.value_or("");
  }

  struct Chain {
    std::string network, as, rd, pi, area;
  };
  static Chain MakeChain(Instance* in, const std::string& name) {
    Chain c;
    c.network = One(in, "INSERT INTO network (name, snmp_timeout_seconds, discovery_enabled) VALUES ($1, 7, true) "
                        "RETURNING id::text", Args(name));
    c.as = One(in, "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65001, 'core') RETURNING id::text",
               Args(c.network));
    c.rd = One(in, "INSERT INTO routing_domain (as_id, name, type) VALUES ($1::uuid, 'default', 'global') RETURNING id::text",
               Args(c.as));
    c.pi = One(in, "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                   "VALUES ($1::uuid, 'ospfv3', '1', 'ipv4') RETURNING id::text", Args(c.rd));
    One(in, "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family, reference_bandwidth) "
            "VALUES ($1::uuid, 'ospfv3', '1', 'ipv6', 100000) RETURNING id::text", Args(c.rd));
    c.area = One(in, "INSERT INTO area (protocol_instance_id, area_id, name, area_type) VALUES ($1::uuid, '0.0.0.0', 'backbone', "
                     "'normal') RETURNING id::text", Args(c.pi));
    return c;
  }

  static inline std::string admin_url_;
  static inline auth::Config cfg_;
  static inline Instance* main_ = nullptr;
};

TEST_F(ExportsHTTP, DevicesCSVReadsBackAsTheJSONRows) {
  Chain c = MakeChain(main_, "devices-net");
  const char* names[] = {"plain", "with,comma", "say \"hi\"", "two\nlines", " leading"};
  for (int i = 0; i < 5; ++i) {
    std::string id = One(main_, "INSERT INTO device (router_id, hostname, vendor, is_asbr) VALUES ($1::inet, $2, $3, $4) "
                                "RETURNING id::text",
                         Args("198.18.0." + std::to_string(i + 1), std::string(names[i]), i == 0 ? "unknown" : "vendor, inc",
                              i % 2 == 0));
    One(main_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) RETURNING 'x'",
        Args(id, c.area));
  }
  Reply js = Call(main_, "GET", "/devices/export?area_id=" + c.area);
  ASSERT_EQ(js.status, 200) << js.raw;
  ASSERT_EQ(js.body.size(), 5u);
  Reply csv = Call(main_, "GET", "/devices/export?format=csv&area_id=" + c.area);
  ASSERT_EQ(csv.status, 200) << csv.raw;
  EXPECT_NE(csv.headers.find("Content-Type: text/csv"), std::string::npos);
  EXPECT_NE(csv.headers.find("attachment; filename=\"lantix-devices-"), std::string::npos);
  std::string csv_file = Temp("devices.csv"), json_file = Temp("devices.json");
  std::ofstream(csv_file, std::ios::binary) << csv.raw;
  std::ofstream(json_file) << js.raw;
  // Python's csv module reads each record back as the JSON row.
  std::string script =
      "import csv, json, sys\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
      "want = json.load(open(sys.argv[2]))\n"
      "assert len(rows) == len(want), (len(rows), len(want))\n"
      "for r, w in zip(rows, want):\n"
      "    assert r['ID'] == w['id'] and r['Hostname'] == w['hostname'], (r, w)\n"
      "    assert r['Vendor'] == w['vendor'] and r['Areas'] == w['areas'], (r, w)\n"
      "    assert r['ASBR'] == str(w['is_asbr']).lower() and r['Interfaces'] == str(w['interface_count'])\n"
      "print('ok')\n";
  std::string py = Temp("check.py");
  std::ofstream(py) << script;
  EXPECT_EQ(Sh("python3 " + py + " " + csv_file + " " + json_file), "ok\n");
  // Quoting: each case as the CSV writes it.
  for (auto [host, written] : {std::pair{"with,comma", "\"with,comma\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
                               {"two\nlines", "\"two\nlines\""}, {" leading", "\" leading\""}})
    EXPECT_NE(csv.raw.find(std::string(",") + written + ","), std::string::npos) << host;
  // "CSV" is not "csv"; a scope without areas is an empty list whatever the format.
  EXPECT_TRUE(Call(main_, "GET", "/devices/export?format=CSV&area_id=" + c.area).body.is_array());
  std::string bare = One(main_, "INSERT INTO network (name) VALUES ('no-areas') RETURNING id::text");
  Reply none = Call(main_, "GET", "/devices/export?format=csv&network_id=" + bare);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.raw, "[]\n");
}

// What devices report (host names, vendors, versions) may begin like a spreadsheet
// formula: every text column is written so that a spreadsheet reads it as text, and a
// CSV reader gets the value behind one apostrophe.
TEST_F(ExportsHTTP, DevicesCSVCellsNeverStartAFormula) {
  Chain c = MakeChain(main_, "formula-net");
  const std::string leads[] = {"=HYPERLINK(\"http://x.test\",\"y\")", "+1+1", "-2+3", "@SUM(1)", "\tcmd", "\rcmd"};
  const char* columns[] = {"hostname", "dns_name", "vendor", "device_type", "model", "platform", "software_version",
                           "sys_object_id"};
  for (int i = 0; i < 6; ++i) {
    std::vector<std::string> values;
    for (int k = 0; k < 8; ++k) values.push_back(leads[(i + k) % 6] + std::string(columns[k]).substr(0, 3));
    std::string id = One(main_,
                         "INSERT INTO device (router_id, hostname, dns_name, vendor, device_type, model, platform, "
                         "software_version, sys_object_id) VALUES ($1::inet, $2, $3, $4, $5, $6, $7, $8, $9) "
                         "RETURNING id::text",
                         Args("198.18.1." + std::to_string(i + 1), values[0], values[1], values[2], values[3], values[4],
                              values[5], values[6], values[7]));
    One(main_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) RETURNING 'x'",
        Args(id, c.area));
  }
  // A separator of other locales inside a value: quoted, so it starts no cell there.
  std::string semi = One(main_, "INSERT INTO device (router_id, hostname) VALUES ('198.18.1.9', 'a;=1+1') RETURNING id::text");
  One(main_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) RETURNING 'x'",
      Args(semi, c.area));
  Reply js = Call(main_, "GET", "/devices/export?area_id=" + c.area);
  ASSERT_EQ(js.status, 200) << js.raw;
  ASSERT_EQ(js.body.size(), 7u);
  Reply csv = Call(main_, "GET", "/devices/export?format=csv&area_id=" + c.area);
  ASSERT_EQ(csv.status, 200) << csv.raw;
  EXPECT_NE(csv.raw.find(",\"a;=1+1\","), std::string::npos) << csv.raw;
  std::string csv_file = Temp("formula.csv"), json_file = Temp("formula.json"), py = Temp("formula.py");
  std::ofstream(csv_file, std::ios::binary) << csv.raw;
  std::ofstream(json_file) << js.raw;
  std::ofstream(py) << "import csv, json, sys\n"
                       "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
                       "want = json.load(open(sys.argv[2]))\n"
                       "assert len(rows) == len(want), (len(rows), len(want))\n"
                       "cols = {'Hostname': 'hostname', 'DNS Name': 'dns_name', 'Vendor': 'vendor',\n"
                       "        'Device Type': 'device_type', 'Model': 'model', 'Platform': 'platform',\n"
                       "        'Software Version': 'software_version', 'SysObject ID': 'sys_object_id'}\n"
                       "bad = []\n"
                       "for r, w in zip(rows, want):\n"
                       "    for k, v in r.items():\n"
                       "        if v[:1] in ('=', '+', '-', '@', '\\t', '\\r'):\n"
                       "            bad.append('%s starts a formula: %r' % (k, v))\n"
                       "    for k, j in cols.items():\n"
                       "        stored = w[j]\n"
                       "        expect = \"'\" + stored if stored[:1] in ('=', '+', '-', '@', '\\t', '\\r') else stored\n"
                       "        if r[k] != expect:\n"
                       "            bad.append('%s: %r, want %r' % (k, r[k], expect))\n"
                       "print('\\n'.join(bad) if bad else 'ok')\n";
  EXPECT_EQ(Sh("python3 " + py + " " + csv_file + " " + json_file), "ok\n");
}

// Removes what the two sides of a round trip cannot share: IDs, times, creators, the
// sections the import leaves alone, and what was masked.
json Comparable(json doc) {
  for (const char* s : {"collector_configs", "snmp_targets", "users", "maintenance_windows", "exported_at"}) doc.erase(s);
  for (auto& [section, list] : doc.items()) {
    if (!list.is_array()) continue;
    for (auto& e : list) {
      for (const char* k : {"id", "created_at", "updated_at", "created_by", "network_id", "as_id", "routing_domain_id",
                            "protocol_instance_id", "scope_id", "mpls_tunnel_count"})
        e.erase(k);
      if (e.contains("config") && e["config"].is_object()) {
        json cfg = json::object();
        for (auto& [k, v] : e["config"].items())
          if (v != "***") cfg[k] = v;
        e["config"] = cfg;
      }
    }
  }
  json settings = json::object();
  for (auto& [k, v] : doc["system_settings"].items())
    if (v != "***") settings[k] = v;
  doc["system_settings"] = settings;
  return doc;
}

// The drawing download: the scope's graph with a LAN of three routers as one
// pseudonode named by its subnet, include and exclude lists, the attachment headers,
// and the refusal of a request without areas.
TEST_F(ExportsHTTP, VisioExportDrawsTheScope) {
  Chain c = MakeChain(main_, "visio-net");
  std::vector<std::string> dev;
  for (int i = 1; i <= 4; ++i) {
    dev.push_back(One(main_, "INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text",
                      Args("10.9.0." + std::to_string(i), "r" + std::to_string(i))));
    One(main_, "INSERT INTO device_area_membership (device_id, area_id, role) VALUES ($1::uuid, $2::uuid, $3) RETURNING 'x'",
        Args(dev.back(), c.area, std::string(i == 3 ? "asbr" : "internal")));
  }
  std::string ifc = One(main_, "INSERT INTO interface (device_id, area_id, ip_address, mask) VALUES ($1::uuid, $2::uuid, "
                               "'10.20.30.1', '255.255.255.0') RETURNING id::text", Args(dev[0], c.area));
  // r1, r2, r3 on one LAN; r3-r4 point-to-point.
  for (auto [a, b] : {std::pair{0, 1}, {1, 2}, {0, 2}}) {
    One(main_, "INSERT INTO link (source_device_id, destination_device_id, source_interface_id, cost_forward, "
               "cost_reverse, link_type, area_id, segment_key) VALUES ($1::uuid, $2::uuid, $3, 10, 10, 'transit', "
               "$4::uuid, 'lan-1') RETURNING 'x'",
        Args(dev[a], dev[b], a == 0 ? std::optional<std::string>(ifc) : std::nullopt, c.area));
  }
  One(main_, "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id) "
             "VALUES ($1::uuid, $2::uuid, 40, 40, 'point-to-point', $3::uuid) RETURNING 'x'",
      Args(dev[2], dev[3], c.area));
  auto page_of = [](const Reply& r) -> std::string {
    auto vf = vsdx::VisioFile::OpenBytes(r.raw);
    EXPECT_TRUE(vf) << r.raw.substr(0, 200);
    if (!vf) return "";
    return (*vf)->ZipFileContents["visio/pages/page1.xml"];
  };
  Reply r = Call(main_, "POST", "/export/visio?area_id=" + c.area);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  EXPECT_NE(r.headers.find("Content-Type: application/vnd.ms-visio.drawing"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("attachment; filename=\"lantix-topology-"), std::string::npos) << r.headers;
  std::string page = page_of(r);
  for (const char* want : {">r1<", ">r2<", ">r3<", ">r4<", ">10.20.30.0/24<", ">40<", "ASBR", "LANTIX"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // Include only the routers: the pseudonode goes; exclude r4 then.
  json body = {{"include_device_ids", {dev[0], dev[1], dev[2], dev[3]}}, {"exclude_device_ids", {dev[3]}},
               {"icon_pack", "cisco"}, {"label_mode", "router_id"}};
  std::string file = Temp("visio-body.json");
  std::ofstream(file) << body.dump();
  r = Call(main_, "POST", "/export/visio?area_id=" + c.area, "-H 'Content-Type: application/json' --data-binary @" + file);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  page = page_of(r);
  EXPECT_EQ(page.find("10.20.30.0/24"), std::string::npos);
  EXPECT_NE(page.find(">10.9.0.3<"), std::string::npos);
  EXPECT_EQ(page.find(">10.9.0.4<"), std::string::npos);
  // A body that is not JSON is ignored.
  std::ofstream(file) << "not json";
  r = Call(main_, "POST", "/export/visio?area_id=" + c.area, "-H 'Content-Type: application/json' --data-binary @" + file);
  EXPECT_EQ(r.status, 200);
  // Layer-2 neighbours of the network: a switch joins, two routers reach it on their
  // ports; a second record on a used port and a pair that is the routed r3-r4 link add
  // nothing.
  std::string sw = One(main_, "INSERT INTO device (router_id, hostname, device_type) VALUES ('10.9.0.9', 'sw1', 'switch') "
                              "RETURNING id::text");
  auto neighbour = [&](const std::string& local, const std::string& port, const std::string& remote,
                       const std::string& rport, const std::string& lag) {
    One(main_, "INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_device_id, remote_chassis_id, "
               "remote_port_id, remote_port_descr, lag_if_name, protocol, network_id) VALUES ($1::uuid, $2, $3::uuid, "
               "'chassis', $4, 'uplink to core', $5, 'lldp', $6::uuid) RETURNING 'x'",
        Args(local, port, remote, rport, lag, c.network));
  };
  neighbour(dev[0], "eth7", sw, "Gi0/1", "");
  neighbour(dev[1], "eth8", sw, "Gi0/2", "");
  neighbour(dev[0], "eth7", sw, "Gi0/9", "");
  r = Call(main_, "POST", "/export/visio?area_id=" + c.area + "&network_id=" + c.network);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  page = page_of(r);
  for (const char* want : {">sw1<", ">eth7<", ">Gi0/1<", ">eth8<", ">Gi0/2<", "L2 (LLDP/CDP)"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(page.find(">Gi0/9<"), std::string::npos);

  Reply none = Call(main_, "POST", "/export/visio?network_id=" + One(main_, "INSERT INTO network (name) VALUES ('empty-visio') RETURNING id::text"));
  EXPECT_EQ(none.status, 400) << none.raw;
  EXPECT_EQ(none.Message(), "no areas resolved — specify area_id, pi_id, rd_id, or network_id");
}

// Routed links and LLDP adjacencies of two routers, each adjacency stored from both
// ends the way the poller stores what lldpd announces (lldpd's port ID is the port's
// MAC address and its description the interface name; as the lldpd lab of the
// layer-2 poller test shows): a cable is drawn once, whether it carries a routed link
// or only the adjacency, and a second cable beside the routed one is drawn as well.
TEST_F(ExportsHTTP, VisioExportDrawsEachCableOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> routed;  // ports (the same name on both routers) with a routed link
    std::vector<std::string> lldp;    // ports with an LLDP adjacency
    size_t links;                     // links drawn
  } cases[] = {
      {"a routed link and its adjacency", {"eth1"}, {"eth1"}, 1},
      {"an adjacency alone", {}, {"eth1"}, 1},
      {"a second cable beside the routed link", {"eth1"}, {"eth1", "eth2"}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = MakeChain(main_, "visio-cable-" + std::to_string(++n));
    struct End {
      std::string name, device;
      std::map<std::string, std::string> ifc, mac;  // by port
    } ends[2];
    ends[0].name = "r1", ends[1].name = "r2";
    for (int e = 0; e < 2; ++e) {
      End& end = ends[e];
      end.device = One(main_, "INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text",
                       Args(fmt::format("10.{}.0.{}", n, e + 1), end.name));
      One(main_, "INSERT INTO device_area_membership (device_id, area_id, role) VALUES ($1::uuid, $2::uuid, "
                 "'internal') RETURNING 'x'", Args(end.device, chain.area));
      for (int p = 1; p <= 2; ++p) {
        const std::string port = "eth" + std::to_string(p);
        end.ifc[port] = One(main_, "INSERT INTO interface (device_id, area_id, ip_address, mask, if_index, if_name, "
                                   "if_descr) VALUES ($1::uuid, $2::uuid, $3, '255.255.255.252', $4, $5, $5) "
                                   "RETURNING id::text",
                            Args(end.device, chain.area, fmt::format("10.{}.{}.{}", n, p, e + 1), p + 1, port));
        end.mac[port] = fmt::format("02:5e:{:02x}:{:02x}:00:{:02x}", n, e + 1, p);
      }
    }
    for (const auto& port : c.routed)
      One(main_, "INSERT INTO link (source_device_id, destination_device_id, source_interface_id, "
                 "destination_interface_id, cost_forward, cost_reverse, link_type, area_id, state) VALUES ($1::uuid, "
                 "$2::uuid, $3::uuid, $4::uuid, 10, 10, 'point-to-point', $5::uuid, 'up') RETURNING 'x'",
          Args(ends[0].device, ends[1].device, ends[0].ifc[port], ends[1].ifc[port], chain.area));
    for (const auto& port : c.lldp)
      for (auto [local, remote] : {std::pair{0, 1}, {1, 0}}) {
        End &l = ends[local], &r = ends[remote];
        One(main_, "INSERT INTO l2_neighbor (local_device_id, local_if_index, local_port_name, remote_device_id, "
                   "remote_chassis_id, remote_port_id, remote_port_descr, remote_sys_name, remote_mgmt_ip, "
                   "remote_capabilities, protocol, network_id) VALUES ($1::uuid, $2, $3, $4::uuid, $5, $6, $3, $7, $8, "
                   "16, 'lldp', $9::uuid) RETURNING 'x'",
            Args(l.device, port == "eth1" ? 2 : 3, port, r.device, r.mac["eth1"], r.mac[port], r.name,
                 fmt::format("10.{}.0.{}", n, remote + 1), chain.network));
      }
    Reply reply = Call(main_, "POST", "/export/visio?area_id=" + chain.area + "&network_id=" + chain.network);
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
    auto vf = vsdx::VisioFile::OpenBytes(reply.raw);
    ASSERT_TRUE(vf);
    const std::string page = (*vf)->ZipFileContents["visio/pages/page1.xml"];
    const std::string title = fmt::format("2 devices · {} links", c.links);
    const size_t at = page.find("devices ·");
    EXPECT_NE(page.find(title), std::string::npos) << (at == std::string::npos ? "no title" : page.substr(at - 2, 24));
    // A routed link is a connector glued at both ends; a layer-2 link a grey dashed
    // line, the colour the legend's layer-2 row also shows.
    auto count = [&](std::string_view what) {
      size_t n = 0;
      for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
      return n;
    };
    const size_t l2_links = c.links - c.routed.size();
    EXPECT_EQ(count("<Connect "), 2 * c.routed.size());
    EXPECT_EQ(count("RGB(156,163,175)"), l2_links + (l2_links > 0 ? 1 : 0));
    EXPECT_EQ(page.find("L2 (LLDP/CDP)") != std::string::npos, l2_links > 0);
    // A layer-2 link is labelled with the ports as the routers name them, never with
    // the MAC addresses lldpd announces them by.
    if (c.links > c.routed.size()) {
      EXPECT_NE(page.find(">" + c.lldp.back() + "<"), std::string::npos);
    }
    for (const auto& e : ends)
      for (const auto& [port, mac] : e.mac) EXPECT_EQ(page.find(mac), std::string::npos) << mac;
  }
}

TEST_F(ExportsHTTP, BackupMasksSecretsAndRoundTrips) {
  Instance* src = Start("backupsrc", {});
  ASSERT_NE(src->store, nullptr);
  Chain c = MakeChain(src, "backup-net");
  One(src, "INSERT INTO collector_config (name, config, enabled, area_id) VALUES ('c1', $1::jsonb, true, $2::uuid) "
           "RETURNING id::text",
      Args(std::string(R"({"snmp":{"community":"s3cret","v3_auth_pass":"a","version":"v2c"},)"
                       R"("ospf":{"auth":{"key":"k","password":"p","type":"md5"}},"isis":{"authentication":{"key":"ik"}}})"),
           c.area));
  One(src, "INSERT INTO collector_config (name, config, enabled, area_id) VALUES ('c2', $1::jsonb, false, $2::uuid) "
           "RETURNING id::text",
      Args(std::string(R"({"snmp":"not-an-object"})"), c.area));
  store::NotificationChannel slack;
  slack.Name = "slack-ops";
  slack.ChannelType = "slack";
  slack.Config = nlohmann::json{{"webhook_url", "https://hooks.example/T0/B0/x"}, {"channel", "#ops"}};
  slack.Enabled = true;
  slack.CreatedBy = src->admin_id;
  ASSERT_TRUE(src->store->CreateNotificationChannel(bg, slack));
  store::NotificationChannel mail;
  mail.Name = "mail-ops";
  mail.ChannelType = "email";
  mail.Config = nlohmann::json{{"password", nullptr}, {"smtp_host", "smtp.example"}, {"webhook_url", ""}};
  mail.CreatedBy = src->admin_id;
  ASSERT_TRUE(src->store->CreateNotificationChannel(bg, mail));
  store::AlertRule rule;
  rule.Name = "area-rule";
  rule.Severity = "warning";
  rule.EventType = "device.*";
  rule.ScopeType = "area";
  rule.ScopeID = c.area;
  rule.CooldownSecs = 60;
  rule.Enabled = true;
  rule.CreatedBy = src->admin_id;
  ASSERT_TRUE(src->store->CreateAlertRule(bg, rule));
  for (auto [host, community] : {std::pair{"198.18.1.1", "public"}, {"198.18.1.2", ""}}) {
    store::SNMPTarget t;
    t.Hostname = host;
    t.Port = 161;
    t.Version = "v2c";
    t.Community = community;
    t.Enabled = true;
    ASSERT_TRUE(src->store->CreateSNMPTarget(bg, t));
  }
  store::SNMPTarget v3;
  v3.Hostname = "198.18.1.3";
  v3.Port = 161;
  v3.Version = "v3";
  v3.V3Config = store::SNMPV3{.User = "ops", .AuthProto = "SHA", .AuthPass = "", .PrivProto = "AES", .PrivPass = ""};
  v3.Enabled = true;
  ASSERT_TRUE(src->store->CreateSNMPTarget(bg, v3));
  ASSERT_TRUE(src->store->SetSystemSetting(bg, "snmp.default_community", "private"));
  ASSERT_TRUE(src->store->SetSystemSetting(bg, "display.device_name_mode", "hostname"));

  Reply exp = Call(src, "GET", "/admin/backup");
  ASSERT_EQ(exp.status, 200) << exp.raw;
  EXPECT_NE(exp.headers.find("attachment; filename=\"lantix-config-"), std::string::npos);
  const json& d = exp.body;
  EXPECT_EQ(d["version"], "1.0");
  ASSERT_EQ(d["collector_configs"].size(), 2u) << exp.raw;
  ASSERT_EQ(d["notification_channels"].size(), 2u) << exp.raw;
  ASSERT_EQ(d["snmp_targets"].size(), 3u) << exp.raw;
  // The masking table, case by case.
  struct Masked {
    json got, want;
    const char* what;
  } masked[] = {
      {d["collector_configs"][0]["config"]["snmp"]["community"], "***", "collector snmp community"},
      {d["collector_configs"][0]["config"]["snmp"]["v3_auth_pass"], "***", "collector v3 auth pass"},
      {d["collector_configs"][0]["config"]["snmp"]["version"], "v2c", "collector snmp version (no secret)"},
      {d["collector_configs"][0]["config"]["ospf"]["auth"]["key"], "***", "collector ospf auth key"},
      {d["collector_configs"][0]["config"]["ospf"]["auth"]["password"], "***", "collector ospf auth password"},
      {d["collector_configs"][0]["config"]["isis"]["authentication"]["key"], "***", "collector isis key"},
      {d["collector_configs"][1]["config"]["snmp"], "not-an-object", "collector snmp as text"},
      {d["notification_channels"][0]["config"].contains("password"), false, "channel password null: not kept"},
      {d["notification_channels"][0]["config"]["webhook_url"], "", "channel empty webhook"},
      {d["notification_channels"][1]["config"]["webhook_url"], "***", "channel webhook"},
      {d["snmp_targets"][0]["community"], "***", "target community"},
      {d["snmp_targets"][1].contains("community"), false, "empty community left out"},
      {d["snmp_targets"][2]["v3_config"]["auth_pass"], "***", "v3 empty auth pass"},
      {d["snmp_targets"][2]["v3_config"]["priv_pass"], "***", "v3 empty priv pass"},
      {d["snmp_targets"][2]["v3_config"]["user"], "ops", "v3 user"},
      {d["system_settings"]["snmp.default_community"], "***", "default community setting"},
  };
  for (const auto& m : masked) EXPECT_EQ(m.got, m.want) << m.what;
  EXPECT_EQ(exp.raw.find("s3cret"), std::string::npos);
  EXPECT_EQ(exp.raw.find("hooks.example"), std::string::npos);
  EXPECT_EQ(exp.raw.find("private"), std::string::npos);
  // Two exports differ only in their time.
  Reply again = Call(src, "GET", "/admin/backup");
  json a = exp.body, b = again.body;
  a.erase("exported_at");
  b.erase("exported_at");
  EXPECT_EQ(a, b);

  // Into a fresh database, and out again.
  Instance* dst = Start("backupdst", {});
  ASSERT_NE(dst->store, nullptr);
  std::string doc_file = Temp("backup.json");
  std::ofstream(doc_file) << exp.raw;
  Reply imp = Call(dst, "POST", "/admin/restore", "-H 'Content-Type: application/json' --data-binary @" + doc_file);
  ASSERT_EQ(imp.status, 200) << imp.raw;
  EXPECT_TRUE(imp.body["errors"].is_null()) << imp.raw;
  EXPECT_NE(imp.raw.find("masked secret \\\"webhook_url\\\" left out"), std::string::npos) << imp.raw;
  EXPECT_EQ(One(dst, "SELECT address_family || ':' || COALESCE(reference_bandwidth::text, '') FROM protocol_instance "
                     "WHERE address_family = 'ipv6'"),
            "ipv6:100000");
  EXPECT_EQ(One(dst, "SELECT snmp_timeout_seconds::text FROM network WHERE name = 'backup-net'"), "7");
  EXPECT_EQ(One(dst, "SELECT count(*)::text FROM alert_rule r JOIN area a ON a.id = r.scope_id"), "1");
  EXPECT_EQ(One(dst, "SELECT count(*)::text FROM notification_channel WHERE config::text LIKE '%***%'"), "0");
  Reply out = Call(dst, "GET", "/admin/backup");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(Comparable(out.body).dump(1), Comparable(exp.body).dump(1));
  // A second import skips everything it already has.
  Reply second = Call(dst, "POST", "/admin/restore", "-H 'Content-Type: application/json' --data-binary @" + doc_file);
  ASSERT_EQ(second.status, 200);
  // Only the settings that pass validation are written again; the network, AS, RD,
  // two instances, area, two channels and the rule are all skipped.
  int64_t settings = second.body["created"];
  EXPECT_GT(settings, 0);
  EXPECT_EQ(imp.body["created"], 9 + settings) << imp.raw;
  EXPECT_EQ(second.body["skipped"], imp.body["skipped"].get<int64_t>() + 9) << second.raw;
  EXPECT_TRUE(second.body["errors"].is_null()) << second.raw;
  Stop(dst);
  Stop(src);
}

TEST_F(ExportsHTTP, ImportFaults) {
  auto post = [&](const json& doc) {
    std::string f = Temp("fault.json");
    std::ofstream(f) << doc.dump();
    return Call(main_, "POST", "/admin/restore", "-H 'Content-Type: application/json' --data-binary @" + f);
  };
  std::string net = "fault-net";
  json doc = {
      {"version", "1.0"},
      {"networks", {nullptr, {{"id", "00000000-0000-0000-0000-0000000000a1"}, {"name", net}}}},
      {"autonomous_systems",
       {{{"network_name", net}},
        {{"id", "00000000-0000-0000-0000-0000000000b1"}, {"asn", 65100}, {"network_name", net}}}},
      {"routing_domains",
       {{{"id", "00000000-0000-0000-0000-0000000000c1"}, {"as_id", "00000000-0000-0000-0000-0000000000b1"},
         {"name", "rd"}, {"type", "global"}}}},
      {"protocol_instances",
       {{{"id", "00000000-0000-0000-0000-0000000000d1"}, {"routing_domain_id", "00000000-0000-0000-0000-0000000000c1"},
         {"protocol", "ospfv2"}, {"process_id", "9"}, {"address_family", "ipv4"}}}},
      {"areas",
       {{{"protocol_instance_id", "00000000-0000-0000-0000-0000000000d1"}, {"area_id", "0.0.0.1"}, {"area_type", "bogus"}},
        {{"id", "00000000-0000-0000-0000-0000000000e1"}, {"protocol_instance_id", "00000000-0000-0000-0000-0000000000d1"},
         {"area_id", "0.0.0.2"}, {"area_type", "normal"}}}},
      {"alert_rules",
       {{{"name", "orphan-rule"}, {"severity", "warning"}, {"event_type", "x"}, {"scope_type", "area"},
         {"scope_id", "00000000-0000-0000-0000-0000000000ff"}, {"cooldown_secs", 1}},
        {{"name", "fault-rule"}, {"severity", "warning"}, {"event_type", "x"}, {"scope_type", "area"},
         {"scope_id", "00000000-0000-0000-0000-0000000000e1"}, {"cooldown_secs", 1}}}},
  };
  Reply r = post(doc);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Network, AS, RD, PI, the good area and the translated rule.
  EXPECT_EQ(r.body["created"], 6) << r.raw;
  const json& errors = r.body["errors"];
  ASSERT_TRUE(errors.is_array()) << r.raw;
  struct Want {
    const char* text;
  } wants[] = {{"network entry 0: not an object"}, {"AS entry without asn"}, {"area \"0.0.0.1\": "},
               {"alert rule \"orphan-rule\": scope area 00000000-0000-0000-0000-0000000000ff was not imported"}};
  std::string joined;
  for (const auto& e : errors) joined += e.get<std::string>() + "\n";
  for (const auto& w : wants) EXPECT_NE(joined.find(w.text), std::string::npos) << w.text << " in " << joined;
  EXPECT_EQ(errors.size(), 4u) << errors.dump();
  EXPECT_EQ(One(main_, "SELECT count(*)::text FROM alert_rule WHERE name = 'orphan-rule'"), "0");
  EXPECT_EQ(One(main_, "SELECT count(*)::text FROM alert_rule r JOIN area a ON a.id = r.scope_id WHERE r.name = 'fault-rule'"),
            "1");
  // Refused whole.
  EXPECT_EQ(post({{"version", "1.1"}, {"networks", {{{"name", "never"}}}}}).Message(), "unsupported backup version: 1.1");
  EXPECT_EQ(post({{"networks", json::array()}}).Message(), "missing backup version field");
  EXPECT_EQ(One(main_, "SELECT count(*)::text FROM network WHERE name = 'never'"), "0");
  std::string big = Temp("big.json");
  {
    std::ofstream o(big);
    o << "{\"version\":\"1.0\",\"pad\":\"" << std::string(11 << 20, 'x') << "\"}";
  }
  Reply too_big = Call(main_, "POST", "/admin/restore", "-H 'Content-Type: application/json' --data-binary @" + big);
  // Answered as a document that cannot be decoded (as the README says), not with 413.
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.Message(), "invalid JSON: http: request body too large") << too_big.raw;
  std::remove(big.c_str());
}

// A backup whose webhook carries headers that frame the request (written before the
// API refused them) still restores: the channel without them, each listed with what
// the import left out.
TEST_F(ExportsHTTP, RestoreLeavesFramingHeadersOut) {
  const std::string name = "framing-" + std::to_string(getpid());
  json doc = {{"version", "1.0"},
              {"notification_channels",
               {{{"name", name},
                 {"channel_type", "webhook"},
                 {"enabled", true},
                 {"config", {{"headers", {{"Content-Length", 3}, {"transfer-encoding", 0}, {"X-Kept", 1}}}}}}}}};
  std::string f = Temp("framing.json");
  std::ofstream(f) << doc.dump();
  Reply r = Call(main_, "POST", "/admin/restore", "-H 'Content-Type: application/json' --data-binary @" + f);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["errors"].is_null()) << r.raw;
  std::set<std::string> warnings;
  for (const auto& w : r.body["warnings"]) warnings.insert(w.get<std::string>());
  for (const char* header : {"Content-Length", "transfer-encoding"})
    EXPECT_EQ(warnings.count("channel \"" + name + "\": framing header \"headers." + header + "\" left out"), 1u)
        << header << " in " << r.raw;
  EXPECT_EQ(One(main_, "SELECT (config->'headers')::text FROM notification_channel WHERE name = $1", Args(name)),
            "{\"X-Kept\": 1}");
}

// The document's depth is bounded whatever the content type says: a channel
// configuration nested past the bound is refused before anything is stored, one
// within it is stored, and what follows the document is not read.
TEST_F(ExportsHTTP, ImportBoundsDepthWhateverTheContentType) {
  auto document = [](const std::string& channel, int depth, const std::string& after = "") {
    std::string config;
    for (int i = 0; i < depth; ++i) config += "{\"k\":";
    config += "1" + std::string(depth, '}');
    return "{\"version\":\"1.0\",\"notification_channels\":[{\"name\":\"" + channel +
           "\",\"channel_type\":\"webhook\",\"enabled\":false,\"config\":" + config + "}]}" + after;
  };
  struct Case {
    const char* name;
    const char* content_type;  // "" sends none
    int depth;                 // of the channel's configuration
    std::string after;
    int status;
    std::string message;
    bool stored;
  } cases[] = {
      {"plain text, fifty thousand deep", "text/plain", 50000, "", 400, "invalid JSON: JSON nested too deeply", false},
      {"plain text, five thousand deep", "text/plain", 5000, "", 400, "invalid JSON: JSON nested too deeply", false},
      {"octet stream, past the bound", "application/octet-stream", 62, "", 400,
       "invalid JSON: JSON nested too deeply", false},
      {"no content type, past the bound", "", 62, "", 400, "invalid JSON: JSON nested too deeply", false},
      {"JSON, past the bound", "application/json", 62, "", 400, "JSON nested too deeply", false},
      {"plain text, at the bound", "text/plain", 61, "", 200, "", true},
      {"deep text after the document is not read", "text/plain", 3, std::string(60000, '['), 200, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string channel = "depth-channel-" + std::to_string(++n);
    std::string f = Temp("depth.json");
    std::ofstream(f) << document(channel, c.depth, c.after);
    std::string type = *c.content_type ? std::string("-H 'Content-Type: ") + c.content_type + "'" : "-H 'Content-Type:'";
    Reply r = Call(main_, "POST", "/admin/restore", type + " --data-binary @" + f);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw.substr(0, 300);
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.name;
    }
    EXPECT_EQ(One(main_, "SELECT count(*)::text FROM notification_channel WHERE name = '" + channel + "'"),
              c.stored ? "1" : "0")
        << c.name;
    if (c.stored) {
      // What is stored stays within the bound every reader applies.
      std::string depth = One(main_, "WITH RECURSIVE d(v, n) AS (SELECT config, 1 FROM notification_channel WHERE name = '" +
                                         channel + "' UNION ALL SELECT v->'k', n + 1 FROM d WHERE jsonb_typeof(v->'k') = "
                                         "'object') SELECT max(n)::text FROM d");
      EXPECT_EQ(depth, std::to_string(c.depth)) << c.name;
    }
  }
  // The server is still there and answering.
  EXPECT_EQ(Call(main_, "GET", "/admin/backup", "").status, 200);
}

TEST_F(ExportsHTTP, DumpDownloadsRecreateTheDatabaseAndAreRateLimited) {
  Instance* in = Start("dumpsrc", {});
  ASSERT_NE(in->store, nullptr);
  MakeChain(in, "dump-net");
  Reply dump = Call(in, "GET", "/admin/backup/database");
  ASSERT_EQ(dump.status, 200) << dump.raw;
  EXPECT_EQ(dump.curl_exit, 0);
  EXPECT_NE(dump.headers.find("Content-Type: application/gzip"), std::string::npos);
  EXPECT_NE(dump.headers.find("X-Accel-Buffering: no"), std::string::npos);
  std::string gz = Temp("dump.sql.gz");
  std::ofstream(gz, std::ios::binary) << dump.raw;
  // gunzip | psql recreates the database.
  std::string copy = "exports_copy_" + std::to_string(getpid());
  Sh("psql -q " + Q(admin_url_) + " -c " + Q("DROP DATABASE IF EXISTS " + copy) + " -c " + Q("CREATE DATABASE " + copy));
  std::string copy_url = WithDatabase(admin_url_, copy);
  Sh("gunzip -c " + gz + " | psql -q -v ON_ERROR_STOP=1 " + Q(copy_url));
  EXPECT_EQ(Sh("psql -At " + Q(copy_url) + " -c \"SELECT name FROM network\""), "dump-net\n");
  EXPECT_EQ(Sh("psql -At " + Q(copy_url) + " -c \"SELECT count(*) FROM protocol_instance\""), "2\n");
  // Once a minute per administrator.
  Reply soon = Call(in, "GET", "/admin/backup/database");
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(soon.Message(), "database backup can only be requested once per minute");
  EXPECT_EQ(Call(in, "GET", "/admin/backup/database", "", &in->token2).status, 200);
  // A pg_dump that fails after its output began: the transfer is incomplete.
  std::string fake = Temp("fake-pg_dump");
  std::ofstream(fake) << "#!/bin/sh\nprintf 'partial dump'\nsleep 0.2\necho 'boom' >&2\nexit 1\n";
  ::chmod(fake.c_str(), 0700);
  in->Exports().SetPrograms(fake, "psql");
  Reply cut = Call(in, "GET", "/admin/backup/database", "", &in->token3);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.curl_exit, 18) << cut.raw;
  EXPECT_EQ(cut.raw, "partial dump");
  Sh("psql -q " + Q(admin_url_) + " -c " + Q("DROP DATABASE IF EXISTS " + copy));
  std::remove(fake.c_str());
  Stop(in);
}

TEST_F(ExportsHTTP, RestoreScreensStagesAndRunsInOneTransaction) {
  Instance* in = Start("restore", {});
  ASSERT_NE(in->store, nullptr);
  Chain chain = MakeChain(in, "restore-net");
  // A scenario stored before its mutations were checked on write: the dump holding it
  // restores, and the row reads as it was.
  const std::string old_list = R"([0, 1, "x", null])";
  const std::string scenario =
      One(in, "INSERT INTO simulation_scenario (user_id, scope_type, scope_id, name, mutations) VALUES ($1::uuid, "
              "'protocol_instance', $2::uuid, 'stored-before', $3::jsonb) RETURNING id::text",
          Args(in->admin_id, chain.pi, old_list));
  Reply dump = Call(in, "GET", "/admin/backup/database");
  ASSERT_EQ(dump.status, 200);
  std::string gz = Temp("own.sql.gz"), sql = Temp("own.sql");
  std::ofstream(gz, std::ios::binary) << dump.raw;
  Sh("gunzip -c " + gz + " > " + sql);
  EXPECT_NE(ReadAll(sql).find("\n\\restrict "), std::string::npos);
  for (auto [file, name] : {std::pair{gz, "own.sql.gz"}, {sql, "own.sql"}}) {
    One(in, "INSERT INTO network (name) VALUES ('after-dump') RETURNING id::text");
    Reply r = Upload(in, file, name);
    ASSERT_EQ(r.status, 200) << name << ": " << r.raw;
    EXPECT_EQ(r.body["message"], std::string("Database restored from ") + name + ". Services should be restarted.");
    EXPECT_EQ(One(in, "SELECT count(*)::text FROM network WHERE name = 'after-dump'"), "0") << name;
    EXPECT_EQ(One(in, "SELECT count(*)::text FROM network WHERE name = 'restore-net'"), "1") << name;
    Reply read = Call(in, "GET", "/simulation-scenarios/" + scenario);
    EXPECT_EQ(read.status, 200) << name << ": " << read.raw;
    EXPECT_EQ(read.body["mutations"], json::parse(old_list)) << name;
  }
  // Another application's dump: rolled back by the check at the end.
  std::string other = "exports_other_" + std::to_string(getpid());
  Sh("psql -q " + Q(admin_url_) + " -c " + Q("DROP DATABASE IF EXISTS " + other) + " -c " + Q("CREATE DATABASE " + other));
  std::string other_url = WithDatabase(admin_url_, other);
  Sh("psql -q " + Q(other_url) + " -c 'CREATE TABLE orders (id int); INSERT INTO orders VALUES (1)'");
  std::string other_sql = Temp("other.sql");
  Sh("pg_dump --no-owner --no-acl " + Q(other_url) + " > " + other_sql);
  Reply foreign = Upload(in, other_sql, "other.sql");
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(foreign.Message(), "database import failed; the existing database was preserved");
  EXPECT_EQ(One(in, "SELECT count(*)::text FROM network WHERE name = 'restore-net'"), "1");

  // Each refused construct would have run under the restore's own psql arguments.
  std::string scratch_url = other_url;
  struct Refused {
    std::string sql;
    std::string effect;  // a file the construct makes, or "" to check only that psql ran it
  } refused[] = {
      {"SELECT 1; \\! touch {F}\n", "{F}"},
      {"\\restrict k\n\\unrestrict k \\! touch {F}\n", "{F}"},
      {"COPY (SELECT 1) TO PROGRAM 'touch {F}';\n", "{F}"},
      {"COPY (SELECT 1) TO '{F}';\n", "{F}"},
      {"SELECT lo_from_bytea(4242, 'x');\nSELECT lo_export(4242, '{F}');\n", "{F}"},
      {"SET ROLE postgres;\n", ""},
      {"SET SESSION AUTHORIZATION postgres;\n", ""},
      {"ALTER SYSTEM SET work_mem = '64MB'; \n", ""},
  };
  int n = 0;
  for (auto& c : refused) {
    std::string f = testutil::ScratchDir() + "/exports-effect-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("{F}")) != std::string::npos;) s.replace(at, 3, f);
      return s;
    };
    std::string text = fill(c.sql), file = Temp("refused-" + std::to_string(n) + ".sql");
    std::ofstream(file) << text;
    if (c.sql.starts_with("ALTER SYSTEM")) {
      // Not in one transaction: psql's own proof is the server's refusal inside one.
      // Outside one, it rewrites the server's configuration file (put back at once).
      EXPECT_NE(Sh("psql --no-psqlrc -v ON_ERROR_STOP=1 " + Q(scratch_url) + " -f " + file +
                   " -c 'ALTER SYSTEM RESET work_mem'")
                    .find("ALTER SYSTEM"),
                std::string::npos);
    } else {
      std::string ran = Sh("psql --no-psqlrc -v ON_ERROR_STOP=1 --single-transaction " + Q(scratch_url) + " -f " + file +
                           "; echo rc=$?");
      EXPECT_NE(ran.find("rc=0"), std::string::npos) << text << ran;
      if (!c.effect.empty()) {
        EXPECT_TRUE(std::filesystem::exists(f)) << text;
      }
    }
    std::filesystem::remove(f);
    Reply r = Upload(in, file, "refused.sql");
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_EQ(r.Message(), "restore file contains prohibited SQL statements") << text;
    if (!c.effect.empty()) {
      EXPECT_FALSE(std::filesystem::exists(f)) << text;
    }
  }
  // The upload's own faults.
  std::string plain = Temp("plain.sql");
  std::ofstream(plain) << "SELECT 1;\n";
  EXPECT_EQ(Upload(in, plain, "dump.SQL").Message(), "file must be a .sql or .sql.gz dump (from Export Database)");
  EXPECT_EQ(Upload(in, plain, "dump.sql.gz").Message(), "invalid gzip file");
  EXPECT_EQ(Call(in, "POST", "/admin/restore/database", "-F " + Q("other=@" + plain)).Message(), "missing 'file' field");
  EXPECT_EQ(Call(in, "POST", "/admin/restore/database", "-H 'Content-Type: multipart/form-data' --data-binary x").Message(),
            "invalid multipart content-type");
  std::string unterminated = Temp("open.sql");
  std::ofstream(unterminated) << "SELECT 'open;\n";
  EXPECT_EQ(Upload(in, unterminated, "open.sql").Message(), "invalid restore file");
  // A text field before the file part.
  Reply form = Call(in, "POST", "/admin/restore/database",
                    "-F note=hello -F " + Q("file=@" + gz + ";filename=own.sql.gz"));
  EXPECT_EQ(form.status, 200) << form.raw;
  Sh("psql -q " + Q(admin_url_) + " -c " + Q("DROP DATABASE IF EXISTS " + other));
  Stop(in);
}

// An upload that is not a dump is the caller's error, answered before anything
// changes; a database the restore cannot reach is no fault of the upload's.
TEST_F(ExportsHTTP, RestoreOfAFileThatIsNoDump) {
  Instance* in = Start("nodump", {});
  ASSERT_NE(in->store, nullptr);
  MakeChain(in, "nodump-net");
  Reply dump = Call(in, "GET", "/admin/backup/database");
  ASSERT_EQ(dump.status, 200) << dump.raw;
  std::string good = Temp("nodump-good.sql.gz"), cut = Temp("nodump-cut.sql.gz"), text = Temp("nodump-text.sql"),
              empty = Temp("nodump-empty.sql"), words = Temp("nodump-words.sql");
  std::ofstream(good, std::ios::binary) << dump.raw;
  ASSERT_GT(dump.raw.size(), 200u);
  std::ofstream(cut, std::ios::binary) << dump.raw.substr(0, dump.raw.size() / 2);
  std::ofstream(text) << "Notes from the night shift.\nNothing to report; the core stayed up.\n";
  std::ofstream(words) << "hello world\n";
  std::ofstream(empty) << "";
  // Written after the dump: a restore that ran would take it away.
  One(in, "INSERT INTO network (name) VALUES ('after-dump') RETURNING id::text");
  struct Case {
    std::string file, name;
    int status;
    std::string message;
  } cases[] = {
      {text, "notes.sql", 400, "invalid restore file"},
      {words, "words.sql", 400, "invalid restore file"},
      {empty, "empty.sql", 400, "invalid restore file"},
      {cut, "cut.sql.gz", 400, "invalid restore file"},
      {good, "good.sql.gz", 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Upload(in, c.file, c.name);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.name;
    }
    EXPECT_EQ(One(in, "SELECT count(*)::text FROM network WHERE name = 'nodump-net'"), "1") << c.name;
    EXPECT_EQ(One(in, "SELECT count(*)::text FROM network WHERE name = 'after-dump'"), c.status == 200 ? "0" : "1")
        << c.name;
  }

  // The same server with its database at a loopback port where nothing listens.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Bound and never listening: a connection to it is refused, and no other process
  // can take the port while the socket holds it.
  const int closed = ntohs(addr.sin_port);
  (void)in->listener->Shutdown(std::chrono::seconds(2));
  in->listener.reset();
  in->server.reset();
  Serve(in, {}, fmt::format("postgres://lantix@127.0.0.1:{}/lantix?sslmode=disable", closed));
  Reply down = Upload(in, good, "good.sql.gz");
  ::close(fd);
  EXPECT_EQ(down.status, 503) << down.raw;
  EXPECT_EQ(down.Message(), "database unavailable for restore; the existing database was preserved");
  EXPECT_EQ(One(in, "SELECT count(*)::text FROM network WHERE name = 'nodump-net'"), "1");
  for (const std::string& f : {good, cut, text, empty, words}) std::remove(f.c_str());
  Stop(in);
}

TEST_F(ExportsHTTP, RestoreLimitsStagingAndCapacity) {
  std::string stage = Temp("stage");
  config::APIConfig api;
  api.MaxRestoreSize = 1000;
  api.RestoreStagingDir = stage;
  Instance* in = Start("restorelimits", api);
  ASSERT_NE(in->store, nullptr);
  // 500 bytes of gzip that expand to 2000.
  std::string gz = Temp("expands.sql.gz");
  {
    std::string sql = "SELECT 1;\n-- " + std::string(1990, 'x') + "\n";
    std::string raw = Temp("expands.sql");
    std::ofstream(raw) << sql;
    Sh("gzip -c " + raw + " > " + gz);
  }
  ASSERT_LT(std::filesystem::file_size(gz), 1000u);
  Reply big = Upload(in, gz, "expands.sql.gz");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Message(), "decompressed restore exceeds configured size limit");
  EXPECT_TRUE(std::filesystem::is_empty(stage));
  // The upload itself over the limit, chunked and slow: refused as the limit passes.
  std::string body = Temp("large.sql");
  std::ofstream(body) << std::string(4 << 20, ' ') << "SELECT 1;\n";
  auto t0 = std::chrono::steady_clock::now();
  Reply upload = Upload(in, body, "large.sql", "-H 'Transfer-Encoding: chunked' --limit-rate 1M");
  EXPECT_EQ(upload.status, 413);
  EXPECT_EQ(upload.Message(), "restore upload exceeds configured size limit");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(std::filesystem::is_empty(stage));
  // The database's filesystem (the URL is local): room for the SQL, not for the
  // reserve of 10% of 200 GiB; checked before psql runs.
  Stop(in);
  api.RestoreDatabaseDir = "/db-disk";
  api.RestoreMinFreePercent = 10;
  in = Start("restoredbdisk", api);
  ASSERT_NE(in->store, nullptr);
  std::vector<std::string> asked;
  in->Exports().SetDiskSpaceFn([&](const std::string& path) -> Result<handlers::DiskSpace> {
    asked.push_back(path);
    if (path == "/db-disk") return handlers::DiskSpace{200ULL << 30, 19ULL << 30};
    return handlers::DiskSpace{100ULL << 30, 90ULL << 30};
  });
  std::string small = Temp("small.sql");
  std::ofstream(small) << "SELECT 1;\n";
  One(in, "INSERT INTO network (name) VALUES ('kept') RETURNING id::text");
  Reply db = Upload(in, small, "small.sql");
  EXPECT_EQ(db.status, 507) << db.raw;
  EXPECT_EQ(db.Message(), "insufficient disk space for database restore and WAL headroom");
  EXPECT_EQ(asked.back(), "/db-disk");
  EXPECT_EQ(One(in, "SELECT count(*)::text FROM network WHERE name = 'kept'"), "1");
  EXPECT_TRUE(std::filesystem::is_empty(stage));
  Stop(in);
}

// An upload is on disk while it arrives: the staging file grows with the request open.
TEST_F(ExportsHTTP, UploadIsStagedAsItArrives) {
  std::string stage = Temp("grow");
  config::APIConfig api;
  api.RestoreStagingDir = stage;
  Instance* in = Start("restoregrow", api);
  ASSERT_NE(in->store, nullptr);
  std::string body = Temp("slow.sql");
  std::ofstream(body) << std::string(6 << 20, ' ') << "SELECT 1;\n";
  std::thread client([&] { Upload(in, body, "slow.sql", "--limit-rate 2M"); });
  std::vector<uintmax_t> sizes;
  for (int i = 0; i < 40 && sizes.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(stage, ec)) {
      if (e.path().filename().string().starts_with("lantix-upload-")) {
        uintmax_t s = std::filesystem::file_size(e.path(), ec);
        if (!ec && (sizes.empty() || s > sizes.back())) sizes.push_back(s);
      }
    }
  }
  client.join();
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_LT(sizes.back(), 6u << 20);
  EXPECT_TRUE(std::filesystem::is_empty(stage));
  Stop(in);
}

// A staging directory on a small filesystem: 507, and nothing left there.
TEST_F(ExportsHTTP, RestoreOnAFullFilesystemIs507) {
  LANTIX_REQUIRE(geteuid() == 0) << "needs root for a tmpfs in a mount namespace";
  std::string mnt = Temp("tmpfs");
  std::filesystem::create_directories(mnt);
  std::string body = Temp("fill.sql");
  {
    std::ofstream o(body);
    for (int i = 0; i < 30000; ++i) o << "SELECT " << i << "; -- " << std::string(60, 'x') << "\n";
  }
  std::string huge = Temp("huge.sql");
  std::ofstream(huge) << std::string(4 << 20, ' ') << "SELECT 1;\n";
  Reply r, spool;
  bool mounted = false;
  std::string no_mount;
  // The namespace belongs to this thread and the server threads it starts.
  std::thread t([&] {
    if (unshare(CLONE_NEWNS) != 0) {
      no_mount = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      no_mount = std::string("making / private: ") + std::strerror(errno);
      return;
    }
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0) {
      no_mount = std::string("mounting a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted = true;
    config::APIConfig api;
    api.RestoreStagingDir = mnt + "/stage";
    api.RestoreMinFreePercent = 1;
    Instance* in = Start("restorefull", api);
    if (in->store) {
      // Room for the upload, not for the staged SQL beside it.
      r = Upload(in, body, "fill.sql");
      EXPECT_TRUE(std::filesystem::is_empty(mnt + "/stage"));
      // No room for the upload itself.
      spool = Upload(in, huge, "huge.sql");
      EXPECT_TRUE(std::filesystem::is_empty(mnt + "/stage"));
    }
    Stop(in);
    umount(mnt.c_str());
  });
  t.join();
  LANTIX_REQUIRE(mounted) << "no mount namespace with a tmpfs here: " << no_mount;
  EXPECT_EQ(r.status, 507) << r.raw;
  EXPECT_EQ(r.Message(), "insufficient disk space for restore staging and database/WAL headroom");
  EXPECT_EQ(spool.status, 507) << spool.raw;
  std::remove(huge.c_str());
  std::remove(body.c_str());
}

}  // namespace
}  // namespace lantix::api

namespace lantix::api {
namespace {

// The dump's limit of once a minute per administrator, on the handlers' own clock:
// 59 s after the first request the same user is refused, at 60 s accepted, and another
// administrator never waits for someone else's minute.
TEST_F(ExportsHTTP, DumpRateLimitIsAMinutePerAdministrator) {
  Time now = Now();
  handlers::Options opts;
  opts.clock = [&] { return now; };
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  handlers::Groups groups(*main_->store, cfg_, logging::Logger(quiet), opts);
  auto call = [&](const std::string& user) {
    httpd::Request req;
    auth::Claims c;
    c.UserID = user;
    c.Username = "rate-" + user;
    c.Role = "admin";
    req.ctx = auth::WithClaims(Context::Background(), c);
    httpd::Response res;
    groups.Exports().ExportDatabase(req, res);
    return res.Status();
  };
  const std::string a = main_->admin_id, b = "00000000-0000-0000-0000-00000000000b";
  // No database URL here: a request the limiter lets through is answered 503.
  EXPECT_EQ(call(a), 503);
  now += std::chrono::seconds(59);
  EXPECT_EQ(call(a), 429);
  EXPECT_EQ(call(b), 503);
  now += std::chrono::seconds(1);
  EXPECT_EQ(call(a), 503);
}

}  // namespace
}  // namespace lantix::api
