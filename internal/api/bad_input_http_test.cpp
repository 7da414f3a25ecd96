// Hostile input through the real server and curl: bodies nested past the JSON bound on
// every route that takes a body, malformed identifiers in queries, text no store can
// keep (NUL characters, invalid UTF-8) in bodies and queries, and the 413 answer.
// Each must be a clear 4xx and leave the process serving.
#include <map>
#include <set>

#include "internal/api/admin_http_fixture.h"
#include "internal/api/router.h"
#include "internal/api/routes.h"
#include "internal/base/json_depth.h"

namespace lantix::api {
namespace {

constexpr const char* kUnknownID = "00000000-0000-4000-8000-0000000000aa";

class BadInputHTTP : public AdminHTTP {
 protected:
  // Each test has a server of its own, so that one test's requests do not use up the
  // per-client budgets of the login and self-service routes for the next.
  void SetUp() override {
    AdminHTTP::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    port_ = StartServer(s_->bus.get(), &server_, &listener_);
    for (const auto& r : server_->Built().registered) bound_.insert(r);
  }
  void TearDown() override {
    if (listener_) (void)listener_->Shutdown(std::chrono::seconds(2));
    listener_.reset();
    server_.reset();
  }

  // One request whose body is `body_file` sent as it is, with `headers`.
  Reply Raw(const std::string& method, const std::string& path, const std::string& body_file,
            const std::vector<std::string>& headers, const std::string* token = nullptr) const {
    static std::atomic<int> n{0};
    std::string base = ::testing::TempDir() + "/badinput-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    std::string cmd = "curl -s -S -g -o " + base + ".out -w '%{http_code}' -X " + method;
    const std::string& tok = token ? *token : s_->admin_token;
    if (!tok.empty()) cmd += " -b " + ShellQuote("lantix_access=" + tok);
    for (const auto& h : headers) cmd += " -H " + ShellQuote(h);
    if (!body_file.empty()) cmd += " --data-binary @" + ShellQuote(body_file);
    cmd += " " + ShellQuote("http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path);
    Reply r;
    r.status = std::atoi(testutil::CommandOutput(cmd).c_str());
    r.raw = ReadFile(base + ".out");
    try {
      r.body = json::parse(r.raw);
    } catch (const std::exception&) {
    }
    ::unlink((base + ".out").c_str());
    return r;
  }

  Reply Get(const std::string& path) const { return Raw("GET", path, "", {}); }
  Reply Send(const std::string& method, const std::string& path, const json& body) const {
    static std::atomic<int> n{0};
    return Raw(method, path, WriteBody("send-" + std::to_string(++n), body.dump()), {"Content-Type: application/json"});
  }
  bool Bound(const Route& r) const {
    return bound_.contains(std::string(r.method) + " " + std::string(kAPIPrefix) + std::string(r.pattern));
  }

  static std::string WriteBody(const std::string& name, const std::string& text) {
    std::string path = ::testing::TempDir() + "/badinput-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The error text of an API or SCIM error body.
  static std::string ErrorText(const Reply& r) {
    if (!r.body.is_object()) return "";
    if (r.body.contains("error")) return r.body["error"].value("message", "");
    return r.body.value("detail", "");
  }
  static std::string ErrorCode(const Reply& r) {
    return r.body.is_object() && r.body.contains("error") ? r.body["error"].value("code", "") : "";
  }

  // The route's pattern with every path parameter filled in.
  static std::string Fill(std::string_view pattern, const std::map<std::string, std::string>& values) {
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] != '{') {
        out.push_back(pattern[i++]);
        continue;
      }
      size_t close = pattern.find('}', i);
      std::string name(pattern.substr(i + 1, close - i - 1));
      auto it = values.find(name);
      out += it != values.end() ? it->second : (name == "pack" || name == "deviceType" ? "x" : kUnknownID);
      i = close + 1;
    }
    return out;
  }

  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httpd::Server> listener_;
  std::set<std::string> bound_;
};

// {"username": <objects nested 100,000 deep>, "password": "x"}: about 600 kB.
std::string DeepBody() {
  std::string s = "{\"username\":";
  for (int i = 0; i < 100000; ++i) s += "{\"a\":";
  s += "1";
  s.append(100000, '}');
  s += ",\"password\":\"x\"}";
  return s;
}

TEST_F(BadInputHTTP, BodiesNestedTooDeeplyAreRefusedOnEveryBodyRouteAndTheProcessServesOn) {
  // A SCIM token and a SCIM user, so the SCIM routes that name a user reach the body.
  Reply token = Send("POST", "/admin/scim-tokens", json{{"description", "deep"}});
  ASSERT_EQ(token.status, 201) << token.raw;
  const std::string scim_token = token.body.value("token", "");
  Reply user = Raw("POST", "/scim/v2/Users",
                   WriteBody("scim-user", json{{"userName", Unique("scim")}, {"active", true}}.dump()),
                   {"Content-Type: application/scim+json", "Authorization: Bearer " + scim_token});
  ASSERT_EQ(user.status, 201) << user.raw;
  const std::map<std::string, std::string> ids = {{"id", user.body.value("id", "")}};

  const std::string deep = WriteBody("deep", DeepBody());
  const int64_t deep_size = static_cast<int64_t>(DeepBody().size());
  std::map<Group, int> refused_per_group;
  std::set<Group> body_groups;
  std::set<std::string> exercised;
  for (const Route& r : Routes()) {
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") continue;
    // Logging out ends the admin's session, and with it every later request's access:
    // it is sent last, below.
    if (r.endpoint == "Logout") continue;
    if (!Bound(r)) continue;  // not served by this build: 404 whatever the body
    body_groups.insert(r.group);
    const bool scim = r.group == Group::kSCIM;
    std::string path = Fill(r.pattern, scim ? ids : std::map<std::string, std::string>{});
    std::vector<std::string> headers = {scim ? "Content-Type: application/scim+json"
                                             : "Content-Type: application/json"};
    if (scim) headers.push_back("Authorization: Bearer " + scim_token);
    Reply got = Raw(std::string(r.method), path, deep, headers);
    SCOPED_TRACE(std::string(r.method) + " " + path + " (" + std::string(r.endpoint) + ")");
    ASSERT_NE(got.status, 0) << "the server stopped answering";
    // The routes open before signing in take far smaller bodies than this one: it is
    // refused for its size before anything parses it.
    const int64_t limit = RouteBodyLimit(config::APIConfig{}, r);
    const bool over_limit = limit > 0 && deep_size > limit;
    // An endpoint that reads a body answers 413; one that does not (logout, the
    // refresh, the SAML consumer without its state cookie) answers as it always does:
    // either way the body is never parsed.
    if (over_limit) {
      EXPECT_NE(got.status, 500) << got.raw;
      EXPECT_NE(ErrorText(got), kJSONTooDeep) << got.raw;
      if (got.status == 413) {
        EXPECT_EQ(ErrorText(got), "request body too large") << got.raw;
      }
      ++refused_per_group[r.group];
    } else {
      EXPECT_EQ(got.status, 400) << got.raw;
      EXPECT_EQ(ErrorText(got), kJSONTooDeep) << got.raw;
      if (got.status == 400) ++refused_per_group[r.group];
    }
    exercised.insert(std::string(r.method) + " " + std::string(r.pattern));
  }
  EXPECT_TRUE(exercised.contains("POST /auth/login"));
  EXPECT_TRUE(exercised.contains("POST /areas/{areaID}/layouts"));
  EXPECT_TRUE(exercised.contains("PUT /settings"));
  for (Group g : body_groups) EXPECT_GT(refused_per_group[g], 0) << GroupName(g);
  EXPECT_EQ(body_groups.size(), 6u);
  // Without a JSON media type the body passes the check in front of the endpoints and
  // meets the endpoint's own reader, which holds the same bound (or the body is refused
  // for its media type).
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/auth/login"}, {"PUT", "/settings"}, {"POST", "/srlgs"}, {"POST", "/users"}}) {
    SCOPED_TRACE(method + " " + path + " without a media type");
    Reply got = Raw(method, path, deep, {"Content-Type:"});
    ASSERT_NE(got.status, 0) << "the server stopped answering";
    if (path == "/auth/login") {
      EXPECT_EQ(got.status, 413) << got.raw;  // far past the login's body limit
    } else if (got.status != 415) {
      EXPECT_EQ(got.status, 400) << got.raw;
      EXPECT_EQ(ErrorText(got), kJSONTooDeep) << got.raw;
    }
  }
  // Still serving, and what the deep requests named was never stored.
  Reply me = Get("/auth/me");
  EXPECT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(One("SELECT count(*)::text FROM topology_layout"), "0");
  // Logout reads no body: the deep one changes nothing of its answer.
  Reply out = Raw("POST", "/auth/logout", deep, {"Content-Type: application/json"});
  ASSERT_NE(out.status, 0) << "the server stopped answering";
  EXPECT_NE(out.status, 500) << out.raw;
  EXPECT_NE(ErrorText(out), kJSONTooDeep) << out.raw;
}

TEST_F(BadInputHTTP, MalformedIdentifiersInQueriesAre400NamingTheParameter) {
  struct Case {
    std::string path, parameter;
  } cases[] = {
      {"/devices?area_id=not-a-uuid", "area_id"},
      {"/links?area_id=1234", "area_id"},
      {"/devices?pi_id=zz", "pi_id"},
      {"/topology/graph?area_id=not-a-uuid", "area_id"},
      {"/topology/graph?network_id=not-a-uuid", "network_id"},
      {"/topology/graph?area_ids=" + std::string(kUnknownID) + ",x", "area_ids"},
      {"/topology/graph?rd_id=%27%20OR%201=1", "rd_id"},
      {"/audit-log?user_id=not-a-uuid", "user_id"},
      {"/sessions?user_id=not-a-uuid", "user_id"},
      {"/topology/rib?device_id=not-a-uuid&area_id=" + std::string(kUnknownID), "device_id"},
      {"/topology/rib?device_id=" + std::string(kUnknownID) + "&area_id=nope", "area_id"},
      {"/devices/" + std::string(kUnknownID) + "/rib?area_id=nope", "area_id"},
      {"/eigrp/path?source_device_id=nope&dest_ip=10.0.0.1", "source_device_id"},
      {"/topology/path?source=a&destination=b&area_id=nope", "area_id"},
      {"/events?area_id=nope", "area_id"},
      // Once handed on to the database as they stand, and answered 500.
      {"/alerts?area_id=aaaa", "area_id"},
      {"/alerts?rule_id=x", "rule_id"},
      {"/incidents?area_id=-1", "area_id"},
      {"/events?entity_id=%5B%5D", "entity_id"},
      {"/events?entity_id=x", "entity_id"},
      {"/traffic/links?area_id=x", "area_id"},
      {"/traffic/links?network_id=x", "network_id"},
      {"/bgp/routes?prefix=*", "prefix"},
      {"/bgp/routes?next_hop=10.0.0", "next_hop"},
      {"/bgp/targets?pi_id=x", "pi_id"},
      {"/bgp/peers?as_id=x", "as_id"},
      {"/bgp/peers/stat-history?as_id=x", "as_id"},
      {"/bgpls/peers?as_id=x", "as_id"},
      {"/bgp/rib-paths?as_id=x&prefix=10.0.0.0/8&device_id=" + std::string(kUnknownID), "as_id"},
      {"/topology/spf-tree?area_id=" + std::string(kUnknownID) + "&root=y", "root"},
      // A prefix with bits set past its length, which the database's prefix type refuses.
      {"/bgp/rib-paths?as_id=" + std::string(kUnknownID) + "&prefix=198.18.0.1/16&device_id=" + std::string(kUnknownID),
       "prefix"},
      {"/bgp/history/scenario?as_id=" + std::string(kUnknownID) + "&prefix=fd00::1/8", "prefix"},
      {"/bgp/history/bins?as_id=" + std::string(kUnknownID) + "&prefix=198.18.0.1/0", "prefix"},
      // A valid time the server cannot hold, and an offset no zone has.
      {"/topology/graph?area_id=" + std::string(kUnknownID) + "&at=9999-12-31T23:59:59Z", "at"},
      {"/topology/graph?area_id=" + std::string(kUnknownID) + "&at=2026-01-01T00:00:00%2B25:00", "at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply got = Get(c.path);
    EXPECT_EQ(got.status, 400) << got.raw;
    EXPECT_EQ(ErrorCode(got), "BAD_REQUEST") << got.raw;
    EXPECT_NE(ErrorText(got).find(c.parameter), std::string::npos) << got.raw;
  }
  EXPECT_NE(ErrorText(Get("/topology/graph?area_id=" + std::string(kUnknownID) + "&at=9999-12-31T23:59:59Z"))
                .find("is outside the supported range 1678–2262"),
            std::string::npos);
  // Where the match is by network, a prefix with host bits reads as its network.
  Reply hosts = Get("/bgp/routes?prefix=198.18.0.1/16"), network = Get("/bgp/routes?prefix=198.18.0.0/16");
  EXPECT_EQ(hosts.status, 200) << hosts.raw;
  EXPECT_EQ(hosts.raw, network.raw);
  // A later scope parameter is not read where an earlier one is given, as declared.
  EXPECT_EQ(Get("/traffic/links?area_id=" + std::string(kUnknownID) + "&network_id=not-a-uuid&pi_id=x").status, 200);
  Reply clouds = Get("/topology/area-clouds?pi_id=" + std::string(kUnknownID) + "&rd_id=x&network_id=zz");
  EXPECT_NE(clouds.status, 400) << clouds.raw;
  // A well-formed identifier of nothing is an empty answer, not an error.
  EXPECT_EQ(Get("/audit-log?user_id=" + std::string(kUnknownID)).status, 200);
  EXPECT_EQ(Get("/sessions?user_id=" + std::string(kUnknownID)).status, 200);
}

// Records named in a body or a write's query: of another form, or naming no row the
// database can refer to, they are the caller's error (400 naming the member), not a
// failure of the server.
TEST_F(BadInputHTTP, MalformedOrMissingRecordsInWritesAre400) {
  struct Case {
    std::string method, path;
    json body;
    std::string want;  // a text the message holds
    // The screen's refusal of a value below the body's own members names it as a field.
    std::string code = "BAD_REQUEST";
  } cases[] = {
      {"POST", "/admin/scim-tokens", {{"description", "x"}, {"provider_id", "x"}}, "provider_id"},
      {"POST", "/admin/scim-tokens", {{"description", "x"}, {"provider_id", ""}}, "provider_id"},
      {"POST", "/admin/scim-tokens", {{"description", "x"}, {"provider_id", kUnknownID}},
       "a referenced record does not exist"},
      {"POST", "/collectors", {{"name", "c"}, {"config", {{"discovery_mode", "snmp"}}}, {"area_id", "x"}}, "area_id"},
      {"POST", "/simulation/path",
       {{"source_id", kUnknownID}, {"dest_id", kUnknownID}, {"area_ids", {"x"}},
        {"mutations", {{{"type", "link_failure"}, {"link_id", kUnknownID}}}}},
       "area_ids[0]", "VALIDATION_ERROR"},
      {"POST", "/bgp/roa/import?as_id=x", {{"roas", json::array()}}, "as_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    Reply got = Send(c.method, c.path, c.body);
    EXPECT_EQ(got.status, 400) << got.raw;
    EXPECT_EQ(ErrorCode(got), c.code) << got.raw;
    EXPECT_NE(ErrorText(got).find(c.want), std::string::npos) << got.raw;
  }
}

TEST_F(BadInputHTTP, TextNoStoreCanKeepIsRefusedWith400) {
  // Queries: a NUL character and bytes that are not UTF-8, decoded from escapes.
  for (const std::string path :
       {"/search?q=a%00b", "/search?q=%ff", "/search?q=caf%e9", "/events?type=%00", "/events?entity_id=%c3%28",
        "/audit-log?action=%00", "/audit-log?entity_type=%ed%a0%80", "/devices?area_id=%00"}) {
    SCOPED_TRACE(path);
    Reply got = Get(path);
    EXPECT_EQ(got.status, 400) << got.raw;
    EXPECT_EQ(ErrorCode(got), "BAD_REQUEST") << got.raw;
  }
  EXPECT_EQ(Get("/search?q=caf%c3%a9").status, 200);

  Chain c = MakeChain(64601);
  // Bodies: the JSON escape of NUL (valid JSON, but no text column can hold it), and
  // raw bytes that are not UTF-8.
  struct Case {
    std::string method, path, body, token;
  } cases[] = {
      {"POST", "/auth/login", R"({"username":"a\u0000b","password":"x"})", ""},
      {"POST", "/auth/login", "{\"username\":\"adm-admin\xff\",\"password\":\"x\"}", ""},
      {"PUT", "/settings", R"({"theme":"dark\u0000"})", "admin"},
      {"PUT", "/settings", "{\"th\xc0\xafme\":\"dark\"}", "admin"},
      {"POST", "/layouts",
       R"({"scope_type":"area","scope_id":")" + c.area + R"(","name":"n\u0000","layout_data":{}})", "admin"},
      {"POST", "/areas/" + c.area + "/layouts", "{\"name\":\"n\xed\xa0\x80\",\"layout_data\":{}}", "admin"},
      {"POST", "/srlgs", R"({"name":"s\u0000","network_id":")" + c.network + R"("})", "admin"},
      {"POST", "/srlgs", "{\"name\":\"s\xfe\",\"network_id\":\"" + c.network + "\"}", "admin"},
      {"POST", "/users", R"({"username":"u\u0000","password":"Passw0rd!long","role":"operator"})", "admin"},
      {"POST", "/users", "{\"username\":\"u\x80\",\"password\":\"Passw0rd!long\",\"role\":\"operator\"}", "admin"},
      {"POST", "/networks", R"({"name":"net\u0000"})", "admin"},
      {"PUT", "/networks/" + c.network, "{\"description\":\"d\xf4\x90\x80\x80\"}", "admin"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + std::to_string(n));
    std::string none;
    Reply got = Raw(tc.method, tc.path, WriteBody("text-" + std::to_string(++n), tc.body),
                    {"Content-Type: application/json"}, tc.token.empty() ? &none : nullptr);
    EXPECT_EQ(got.status, 400) << got.raw;
    EXPECT_EQ(ErrorCode(got), "BAD_REQUEST") << got.raw;
  }
  // Nothing of it was kept.
  EXPECT_EQ(One("SELECT count(*)::text FROM srlg"), "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM topology_layout"), "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM app_user WHERE username LIKE 'u%'"), "0");
  EXPECT_EQ(Get("/auth/me").status, 200);
}

TEST_F(BadInputHTTP, BodiesPastTheLimitAre413WithTheirOwnCode) {
  const std::string big = WriteBody("big", "{\"theme\":\"" + std::string((20 << 20) + 16, 'a') + "\"}");
  Reply got = Raw("PUT", "/settings", big, {"Content-Type: application/json"});
  EXPECT_EQ(got.status, 413) << got.raw.substr(0, 200);
  EXPECT_EQ(ErrorCode(got), "PAYLOAD_TOO_LARGE") << got.raw.substr(0, 200);
  EXPECT_EQ(ErrorText(got), "request body too large");
  ::unlink(big.c_str());
}

}  // namespace
}  // namespace lantix::api
