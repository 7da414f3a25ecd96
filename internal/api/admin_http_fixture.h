// The fixture of the administration HTTP tests: the api server's router on loopback
// listeners (one with a bus, one without), a migrated PostgreSQL database, a real
// nats-server, three users of the three roles, and curl as the client. Each test
// program that includes it gets its own database and servers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/api/httpd/server.h"
#include "internal/api/server.h"
#include "internal/auth/password.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/subjects.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using nlohmann::json;
const Context bg = Context::Background();

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

struct Reply {
  int status = 0;
  json body;
  std::string raw;
  std::string headers;
  std::string Message() const { return body.is_object() && body.contains("error") ? body["error"].value("message", "") : ""; }
};

// Messages seen on one subject.
class Subscriber {
 public:
  Subscriber(bus::MessageBus& b, std::string_view subject) {
    auto s = b.Subscribe(subject, [this](const std::string&, std::string_view data) {
      std::lock_guard l(mu_);
      seen_.emplace_back(data);
      cv_.notify_all();
    });
    EXPECT_TRUE(s) << s.error().message();
    if (s) sub_ = std::move(*s);
  }
  ~Subscriber() {
    if (sub_) (void)sub_->Unsubscribe();
  }
  // Waits up to 5 s until `times` messages equal to `want` have been seen. A test that
  // expects the same message again must say how many: an earlier copy already seen
  // would otherwise answer for one still on its way.
  bool WaitFor(const std::string& want, size_t times = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] {
      return static_cast<size_t>(std::count(seen_.begin(), seen_.end(), want)) >= times;
    });
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::unique_ptr<bus::Subscription> sub_;
};

class AdminHTTP : public ::testing::Test {
 protected:
  // The shared database, bus and servers are made by the first test's SetUp and kept
  // for the tests after it in this process; not in SetUpTestSuite, where googletest
  // would report a failure as a skip of every test of the suite.
  static void SetUpShared(const std::string& admin, const std::string& nats) {
    s_ = new Shared();
    s_->admin_url = admin;
    s_->nats_url = nats;
    std::string err;
    s_->db_url = store::testing::NewMigratedDatabase(admin, "adminhttp", &err);
    if (!err.empty()) {
      ADD_FAILURE() << err;
      return;
    }
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(bg, s_->db_url, logging::Logger(quiet));
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return;
    }
    s_->store = std::move(*st);
    auto enc = crypto::NewEncryptor("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
    s_->store->SetEncryptor(*enc);
    auto b = bus::nats::Connect(bg, nats, "");
    if (!b) {
      ADD_FAILURE() << b.error().message();
      return;
    }
    s_->bus = std::move(*b);
    s_->cfg.JWTSecret = "admin-http-test-secret-32-bytes!";
    s_->cfg.BcryptCost = 4;
    s_->cfg.AccessTokenTTL = std::chrono::hours(1);
    s_->cfg.RefreshTokenTTL = std::chrono::hours(2);
    s_->port = StartServer(s_->bus.get(), &s_->server, &s_->listener);
    s_->port_no_bus = StartServer(nullptr, &s_->server_no_bus, &s_->listener_no_bus);
    for (auto [name, role, token] : {std::tuple{"adm-admin", "admin", &s_->admin_token},
                                     std::tuple{"adm-engineer", "engineer", &s_->engineer_token},
                                     std::tuple{"adm-operator", "operator", &s_->operator_token}}) {
      store::AppUser u;
      u.Username = name;
      u.PasswordHash = *auth::HashPassword("Passw0rd!", 4);
      u.Role = role;
      u.IsActive = true;
      u.AuthSource = "local";
      EXPECT_TRUE(s_->store->CreateUser(bg, u));
      *token = *auth::IssueAccessToken(s_->cfg, u.ID, u.Username, u.Role);
    }
  }

  static int StartServer(bus::MessageBus* b, std::unique_ptr<Server>* server,
                         std::unique_ptr<httpd::Server>* listener) {
    // The options the api role leaves to the server (the icon renderer among them) are
    // not set here: the server is wired as the role wires it.
    ServerOptions opts;
    opts.bus = b;
    config::APIConfig api_cfg;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto srv = Server::New(*s_->store, s_->cfg, opts, api_cfg, logging::Logger(quiet));
    if (!srv) {
      ADD_FAILURE() << srv.error().message();
      return 0;
    }
    *server = std::move(*srv);
    // Port 0: the kernel picks a free port at bind time, so no other test can take it
    // between the pick and the bind.
    auto l = httpd::Listen("127.0.0.1:0", (*server)->Router());
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return 0;
    }
    *listener = std::move(*l);
    (*listener)->Start();
    return (*listener)->Port();
  }

  static void TearDownTestSuite() {
    if (!s_) return;
    if (s_->listener) (void)s_->listener->Shutdown(std::chrono::seconds(2));
    if (s_->listener_no_bus) (void)s_->listener_no_bus->Shutdown(std::chrono::seconds(2));
    s_->listener.reset();
    s_->listener_no_bus.reset();
    s_->server.reset();
    s_->server_no_bus.reset();
    if (s_->bus) s_->bus->Close();
    if (s_->store) s_->store->Close();
    s_->store.reset();
    testutil::DropTestDatabase(s_->admin_url, s_->db_url);
  }

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    LANTIX_REQUIRE_NATS(nats);
    if (testutil::CommandOutput("command -v curl").empty()) {
      LANTIX_MISSING_PEER() << "curl is missing";
    }
    if (!s_) SetUpShared(admin, nats);
    const char* why = "the shared set-up failed (the first test of this process says why)";
    ASSERT_NE(s_->store, nullptr) << why;
    ASSERT_NE(s_->bus, nullptr) << why;
    ASSERT_NE(s_->listener, nullptr) << why;
    ASSERT_NE(s_->listener_no_bus, nullptr) << why;
  }

  // One request with curl; `token` empty sends no cookie.
  static Reply Call(const std::string& method, const std::string& path, const json& body = nullptr,
                    const std::string* token = nullptr, bool with_bus = true) {
    static std::atomic<int> n{0};
    std::string base = ::testing::TempDir() + "/adminhttp-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    std::string cmd = "curl -s -S -g -o " + base + ".out -D " + base + ".hdr -w '%{http_code}' -X " + method;
    const std::string& tok = token ? *token : s_->admin_token;
    if (!tok.empty()) cmd += " -b " + ShellQuote("lantix_access=" + tok);
    if (!body.is_null()) {
      std::ofstream(base + ".in") << body.dump();
      cmd += " -H 'Content-Type: application/json' --data-binary @" + base + ".in";
    }
    int port = with_bus ? s_->port : s_->port_no_bus;
    cmd += " " + ShellQuote("http://127.0.0.1:" + std::to_string(port) + "/api/v1" + path);
    Reply r;
    std::string code = testutil::CommandOutput(cmd);
    r.status = std::atoi(code.c_str());
    r.raw = ReadFile(base + ".out");
    r.headers = ReadFile(base + ".hdr");
    if (!r.raw.empty()) {
      try {
        r.body = json::parse(r.raw);
      } catch (const std::exception&) {
      }
    }
    for (const char* ext : {".out", ".hdr", ".in"}) ::unlink((base + ext).c_str());
    return r;
  }

  static std::string Unique(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }

  static store::postgres::Store& DB() { return *s_->store; }

  static std::string One(const std::string& sql, const store::postgres::Args& args = store::postgres::Args()) {
    auto rows = DB().QueryRow(bg, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    if (!rows) return "";
    std::optional<std::string> v;
    EXPECT_TRUE(rows->Scan(v));
    return v.value_or("");
  }

  struct Chain {
    std::string network, network_name, as, rd, pi, area;
    std::string Path(int depth) const {
      std::string p = "/networks/" + network;
      if (depth >= 1) p += "/autonomous-systems/" + as;
      if (depth >= 2) p += "/routing-domains/" + rd;
      if (depth >= 3) p += "/protocol-instances/" + pi;
      if (depth >= 4) p += "/areas/" + area;
      return p;
    }
  };

  // A network made by the store, and the levels below it made over HTTP.
  static Chain MakeChain(uint32_t asn) {
    Chain c;
    store::Network n;
    n.Name = Unique("net");
    EXPECT_TRUE(DB().CreateNetwork(bg, n));
    c.network = n.ID;
    c.network_name = n.Name;
    auto as = Call("POST", c.Path(0) + "/autonomous-systems", {{"asn", asn}, {"name", "core"}});
    EXPECT_EQ(as.status, 201) << as.raw;
    c.as = as.body.value("id", "");
    auto rd = Call("POST", c.Path(1) + "/routing-domains", {{"name", "main"}});
    EXPECT_EQ(rd.status, 201) << rd.raw;
    c.rd = rd.body.value("id", "");
    EXPECT_EQ(rd.body.value("type", ""), "global");
    auto pi = Call("POST", c.Path(2) + "/protocol-instances", {{"protocol", "ospfv2"}, {"process_id", "1"}});
    EXPECT_EQ(pi.status, 201) << pi.raw;
    c.pi = pi.body.value("id", "");
    EXPECT_EQ(pi.body.value("address_family", ""), "ipv4");
    auto area = Call("POST", c.Path(3) + "/areas", {{"area_id", "0.0.0.0"}});
    EXPECT_EQ(area.status, 201) << area.raw;
    c.area = area.body.value("id", "");
    EXPECT_EQ(area.body.value("area_type", ""), "normal");
    return c;
  }

  // A collector configuration homed in `area` (empty: no home) whose hierarchy copy
  // names the chain.
  static std::string AddCollector(const Chain& c, const std::string& area, uint32_t asn,
                                  const std::string& mode = "ospf") {
    json cfg = {{"discovery_mode", mode},
                {"hierarchy",
                 {{"network", c.network_name},
                  {"asn", asn},
                  {"routing_domain", "main"},
                  {"protocol", "ospfv2"},
                  {"process_id", "1"},
                  {"area", "0.0.0.0"}}},
                {"snmp", {{"target", "127.0.0.1"}}}};
    std::optional<std::string> home;
    if (!area.empty()) home = area;
    return One("INSERT INTO collector_config (name, config, area_id, enabled) VALUES ($1, $2::jsonb, $3::uuid, true) "
               "RETURNING id::text",
               store::postgres::Args(Unique("rec"), cfg.dump(), home));
  }

  static std::string AddDevice(const std::string& router_id, const std::string& area, bool collector = false) {
    std::string id = One("INSERT INTO device (router_id, hostname, is_collector) VALUES ($1::inet, $2, $3) "
                         "RETURNING id::text",
                         store::postgres::Args(router_id, Unique("dev"), collector));
    if (!area.empty()) {
      One("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) RETURNING id::text",
          store::postgres::Args(id, area));
    }
    return id;
  }

  struct Shared {
    std::string admin_url, nats_url, db_url;
    std::unique_ptr<store::postgres::Store> store;
    std::unique_ptr<bus::MessageBus> bus;
    auth::Config cfg;
    std::unique_ptr<Server> server, server_no_bus;
    std::unique_ptr<httpd::Server> listener, listener_no_bus;
    int port = 0, port_no_bus = 0;
    std::string admin_token, engineer_token, operator_token;
  };
  static inline Shared* s_ = nullptr;
};

}  // namespace
}  // namespace lantix::api
