// External identity over real HTTP: the api server on loopback, driven by curl.
// SCIM provisioning with bearer tokens and their scopes (bodies in the shapes that
// common identity systems send), identity provider administration, and directory
// logins against a real slapd (StartTLS, group-to-role mapping, hostile names,
// wrong passwords, the provider test and the address guard).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/api/handlers/identity_handler.h"
#include "internal/api/httpd/server.h"
#include "internal/api/server.h"
#include "internal/auth/idtoken.h"
#include "internal/auth/password.h"
#include "internal/base/base64.h"
#include "internal/crypto/encryptor.h"
#include "internal/ldapauth/slapd_test_support.h"
#include "internal/samlsp/samlsp.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api {
namespace {

using json = nlohmann::json;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The base64 text of a PEM block without its armour and line breaks.
std::string PEMBody(const std::string& pem) {
  std::string out;
  std::istringstream in(pem);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("-----BEGIN", 0) == 0) {
      inside = true;
    } else if (line.rfind("-----END", 0) == 0) {
      break;
    } else if (inside) {
      out += line;
    }
  }
  return out;
}

struct HTTP {
  int status = 0;
  std::string body, headers;
  json JSON() const {
    try {
      return json::parse(body);
    } catch (const std::exception&) {
      return json();
    }
  }
  // Values of one header (name compared without case).
  std::vector<std::string> Header(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(headers);
    std::string line;
    std::string want = name + ":";
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > want.size() && strncasecmp(line.c_str(), want.c_str(), want.size()) == 0) {
        std::string v = line.substr(want.size());
        v.erase(0, v.find_first_not_of(' '));
        out.push_back(v);
      }
    }
    return out;
  }
};

class ExternalIdentity : public ::testing::Test {
 protected:
  // Made by the first test's SetUp and shared by the tests after it in this process;
  // not in SetUpTestSuite, where googletest would report a failure as a skip of every
  // test of the suite.
  static void SetUpShared(const std::string& admin) {
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    db_url_ = new std::string(store::postgres::testing::MigratedDatabase(admin));
    auto st = store::postgres::New(Context::Background(), *db_url_, logging::Logger(quiet));
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return;
    }
    store_ = st->release();
    // Provider secrets are stored enciphered, as in every deployment.
    if (auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)))) store_->SetEncryptor(*enc);
    slapd_ = new ldapauth::testing::Slapd();
    slapd_why_ = new std::string(slapd_->Start());
    if (!slapd_why_->empty()) {
      delete slapd_;
      slapd_ = nullptr;
    }
    cfg_ = new auth::Config();
    cfg_->JWTSecret = "external-identity-test-secret-32b";
    cfg_->BcryptCost = 4;
    ServerOptions so;
    if (slapd_) so.identity_ca_file = slapd_->CAFile();
    // Every request names its own client address (the listener trusts loopback as a
    // proxy), so the per-client rate limits of the login and SCIM routes stay out of
    // the way of these tests.
    config::APIConfig api;
    api.TrustedProxies = {"127.0.0.1/32"};
    // The server's warnings are kept for the tests that read why something was refused.
    server_log_ = new std::shared_ptr<store::postgres::testing::CaptureWriter>(
        std::make_shared<store::postgres::testing::CaptureWriter>());
    logging::Options served = quiet;
    served.level = logging::Level::kWarn;
    served.writer = *server_log_;
    auto srv = Server::New(*store_, *cfg_, so, api, logging::Logger(served));
    if (!srv) {
      ADD_FAILURE() << srv.error().message();
      return;
    }
    server_ = srv->release();
    auto http = httpd::Listen("127.0.0.1:0", server_->Router(), {.admit = server_->Built().admit});
    if (!http) {
      ADD_FAILURE() << http.error().message();
      return;
    }
    http_ = http->release();
    http_->Start();
    // One administrator whose access token signs the administration requests.
    store::AppUser a;
    a.Username = "extid-admin";
    a.PasswordHash = *auth::HashPassword("Adm1n-pass!", 4);
    a.Role = "admin";
    a.AuthSource = "local";
    a.IsActive = true;
    if (auto made = store_->CreateUser(Context::Background(), a); !made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    admin_ = new store::AppUser(a);
    admin_cookie_ = new std::string("lantix_access=" + *auth::IssueAccessToken(*cfg_, a.ID, a.Username, a.Role));
  }
  static void TearDownTestSuite() {
    if (http_) http_->Shutdown(std::chrono::seconds(2));
    if (slapd_) slapd_->Stop();
  }

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(url);
    if (!shared_tried_) {
      shared_tried_ = true;
      SetUpShared(url);
    }
    ASSERT_NE(http_, nullptr) << "the shared set-up failed (the first test of this process says why)";
    ASSERT_NE(admin_cookie_, nullptr) << "the shared set-up failed (the first test of this process says why)";
  }
  static inline bool shared_tried_ = false;

  static HTTP Curl(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::vector<std::string>& headers = {}) {
    static std::atomic<int> seq{0};
    std::string base = ::testing::TempDir() + "/extid-curl-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    int n = seq.load();
    std::string cmd = "curl -s -S -X " + method + " -o " + base + ".body -D " + base + ".hdr -w '%{http_code}'" +
                      fmt::format(" -H 'X-Real-IP: 127.{}.{}.{}'", 100 + (n >> 16) % 100, (n >> 8) & 255, n & 255);
    for (const auto& h : headers) cmd += " -H " + ShellQuote(h);
    if (!body.empty()) {
      std::ofstream(base + ".req") << body;
      cmd += " --data-binary @" + base + ".req";
    }
    cmd += " " + ShellQuote("http://127.0.0.1:" + std::to_string(http_->Port()) + "/api/v1" + path);
    HTTP r;
    r.status = std::atoi(testutil::CommandOutput(cmd).c_str());
    r.body = ReadAll(base + ".body");
    r.headers = ReadAll(base + ".hdr");
    return r;
  }
  static HTTP Admin(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Curl(method, path, body.is_null() ? "" : body.dump(),
                {"Cookie: " + *admin_cookie_, "Content-Type: application/json"});
  }
  static HTTP SCIM(const std::string& token, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
    return Curl(method, "/scim/v2" + path, body.is_null() ? "" : body.dump(),
                {"Authorization: Bearer " + token, "Content-Type: application/scim+json"});
  }
  // A provider made through the administration API; its ID.
  static std::string MakeProvider(const json& body) {
    HTTP r = Admin("POST", "/admin/auth-providers", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("id", "");
  }
  static std::string MakeToken(const std::string& provider_id) {
    json body{{"description", "test"}};
    if (!provider_id.empty()) body["provider_id"] = provider_id;
    HTTP r = Admin("POST", "/admin/scim-tokens", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("token", "");
  }
  static std::string Unique(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  // Gives the account a live refresh token and session, as a login would.
  static void GiveSession(const std::string& user_id) {
    store::RefreshToken rt;
    rt.UserID = user_id;
    rt.TokenHash = auth::HashRefreshToken(Unique("rt"));
    rt.Family = *auth::NewUUIDv4();
    rt.ExpiresAt = Now() + std::chrono::hours(1);
    ASSERT_TRUE(store_->CreateRefreshToken(Context::Background(), rt));
    store::UserSession s;
    s.UserID = user_id;
    s.IPAddress = "127.0.0.1";
    ASSERT_TRUE(store_->CreateUserSession(Context::Background(), s));
  }
  static int LiveSessions(const std::string& user_id) {
    store::UserSessionFilter f;
    f.UserID = user_id;
    auto list = store_->ListUserSessions(Context::Background(), f);
    if (!list) return -1;
    int n = 0;
    for (const auto& s : *list) n += s.Revoked ? 0 : 1;
    return n;
  }
  static std::vector<json> AuditFor(const std::string& username, const std::string& action) {
    // Sign-in entries are written by the server's background writer: read once it has
    // written what the requests gave it.
    if (server_) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server_->SharedSideWrites()->Pending() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    store::AuditLogFilter f;
    f.Action = action;
    f.Limit = 1000;
    std::vector<json> out;
    if (auto page = store_->ListAuditLogs(Context::Background(), f)) {
      for (const auto& e : page->Records) {
        if (e.Username != username) continue;
        nlohmann::ordered_json j;
        to_json(j, e);
        out.push_back(json::parse(j.dump()));
      }
    }
    return out;
  }

  static inline store::postgres::Store* store_ = nullptr;
  static inline std::string* db_url_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline httpd::Server* http_ = nullptr;
  static inline auth::Config* cfg_ = nullptr;
  static inline store::AppUser* admin_ = nullptr;
  static inline std::string* admin_cookie_ = nullptr;
  static inline ldapauth::testing::Slapd* slapd_ = nullptr;
  static inline std::shared_ptr<store::postgres::testing::CaptureWriter>* server_log_ = nullptr;
  static inline std::string* slapd_why_ = nullptr;
};

// ---------------------------------------------------------------- SCIM

TEST_F(ExternalIdentity, SCIMTokenAdmissionAndAdministration) {
  std::string token = MakeToken("");
  ASSERT_EQ(token.rfind("scim_", 0), 0u);
  struct Case {
    std::vector<std::string> headers;
    const char* detail;
  } refusals[] = {
      {{}, "missing bearer token"},
      {{"Authorization: Bearer    "}, "missing bearer token"},
      {{"Authorization: Basic " + token}, "missing bearer token"},
      {{"Authorization: Bearer scim_" + std::string(64, '0')}, "invalid token"},
  };
  for (const auto& c : refusals) {
    HTTP r = Curl("GET", "/scim/v2/Users", "", c.headers);
    EXPECT_EQ(r.status, 401) << c.detail;
    EXPECT_EQ(r.Header("Content-Type"), std::vector<std::string>{"application/scim+json"});
    EXPECT_EQ(r.body, json({{"detail", c.detail},
                            {"schemas", {"urn:ietf:params:scim:api:messages:2.0:Error"}},
                            {"status", "401"}})
                              .dump() +
                          "\n");
  }
  // The scheme in lower case is accepted.
  EXPECT_EQ(Curl("GET", "/scim/v2/Users", "", {"authorization: bearer " + token}).status, 200);

  // Expiry: a date without a time is refused; a past timestamp gives an expired token.
  HTTP bad = Admin("POST", "/admin/scim-tokens", json{{"expires_at", "2030-01-01"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JSON()["error"]["message"], "expires_at must be an RFC3339 timestamp");
  // A provider that is no ID is refused, naming it, and no token is made.
  HTTP unbound = Admin("POST", "/admin/scim-tokens", json{{"provider_id", ""}, {"description", "nowhere"}});
  EXPECT_EQ(unbound.status, 400) << unbound.body;
  EXPECT_EQ(unbound.JSON()["error"]["message"], "invalid provider_id: must be a valid UUID");
  HTTP past = Admin("POST", "/admin/scim-tokens", json{{"expires_at", "2001-02-03T04:05:06+02:00"}, {"description", "old"}});
  ASSERT_EQ(past.status, 201) << past.body;
  std::string expired = past.JSON()["token"];
  EXPECT_EQ(past.JSON()["token_prefix"], expired.substr(0, 13));
  EXPECT_EQ(SCIM(expired, "GET", "/Users").JSON()["detail"], "token expired");

  // Revocation wins over expiry, and takes effect at the next request.
  std::string past_id = past.JSON()["id"];
  EXPECT_EQ(Admin("DELETE", "/admin/scim-tokens/" + past_id).status, 204);
  EXPECT_EQ(SCIM(expired, "GET", "/Users").JSON()["detail"], "token revoked");
  EXPECT_EQ(Admin("DELETE", "/admin/scim-tokens/00000000-0000-4000-8000-000000000000").status, 404);

  // The list never shows the token text; the revoked token stays with revoked true.
  HTTP list = Admin("GET", "/admin/scim-tokens");
  ASSERT_EQ(list.status, 200);
  bool seen = false;
  json tokens = list.JSON();
  for (const auto& t : tokens) {
    EXPECT_FALSE(t.contains("token"));
    EXPECT_FALSE(t.contains("token_hash"));
    if (t["id"] == past_id) {
      seen = true;
      EXPECT_EQ(t["revoked"], true);
      EXPECT_EQ(t["description"], "old");
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(list.body.find(expired), std::string::npos);
  // Non-administrators cannot reach the token routes, and SCIM tokens do not admit there.
  EXPECT_EQ(Curl("GET", "/admin/scim-tokens", "", {"Authorization: Bearer " + token}).status, 401);
}

TEST_F(ExternalIdentity, SCIMProvisioningLifecycle) {
  std::string token = MakeToken("");
  std::string user = Unique("jdoe") + "@example.test";
  // A create in the shape one common identity system sends.
  json create = {{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
                 {"userName", user},
                 {"externalId", Unique("00u1abcd")},
                 {"name", {{"givenName", "John"}, {"familyName", "Doe"}, {"formatted", "John Doe"}}},
                 {"emails", {{{"value", user}, {"primary", true}, {"type", "work"}}}},
                 {"active", true},
                 {"groups", json::array()}};
  HTTP c = SCIM(token, "POST", "/Users", create);
  ASSERT_EQ(c.status, 201) << c.body;
  EXPECT_EQ(c.Header("Content-Type"), std::vector<std::string>{"application/scim+json"});
  json u = c.JSON();
  std::string id = u["id"];
  json want = {{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
               {"id", id},
               {"externalId", create["externalId"]},
               {"userName", user},
               {"name", {{"formatted", "John Doe"}}},
               {"displayName", "John Doe"},
               {"active", true},
               {"meta", {{"resourceType", "User"}, {"location", "/api/v1/scim/v2/Users/" + id}}}};
  EXPECT_EQ(u, want);
  // The key order of the resource is fixed.
  EXPECT_EQ(c.body.rfind("{\"schemas\":", 0), 0u);
  auto stored = store_->GetUser(Context::Background(), id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->SCIMManaged);
  EXPECT_EQ(stored->Role, "operator");
  EXPECT_EQ(stored->AuthSource, "oidc");
  EXPECT_EQ(AuditFor(user, "scim_provision").size(), 1u);

  EXPECT_EQ(SCIM(token, "GET", "/Users/" + id).JSON(), want);

  // Filters: quoted, unquoted with upper-case attribute and operator, external ID.
  struct Filter {
    std::string filter;
    int status;
    std::string detail;  // 400 only
    int results;
  } filters[] = {
      {"userName eq \"" + user + "\"", 200, "", 1},
      {"USERNAME EQ " + user, 200, "", 1},
      {"externalId eq \"" + create["externalId"].get<std::string>() + "\"", 200, "", 1},
      {"userName eq \"nobody-at-all\"", 200, "", 0},
      {"userName eq \"extid-admin\"", 200, "", 0},  // a local account is out of every scope
      {"userName sw \"j\"", 400, "only `attribute eq \"value\"` filters are supported", 0},
      {"userName", 400, "only `attribute eq \"value\"` filters are supported", 0},
      {"emails eq \"" + user + "\"", 400, "unsupported filter attribute \"emails\"", 0},
  };
  for (const auto& f : filters) {
    std::string q;
    for (unsigned char ch : f.filter) q += std::isalnum(ch) ? std::string(1, ch) : fmt::format("%{:02X}", ch);
    HTTP r = SCIM(token, "GET", "/Users?startIndex=5&count=1&filter=" + q);
    EXPECT_EQ(r.status, f.status) << f.filter << " " << r.body;
    json j = r.JSON();
    if (f.status == 400) {
      EXPECT_EQ(j["detail"], f.detail) << f.filter;
      continue;
    }
    EXPECT_EQ(j["totalResults"], f.results) << f.filter;
    EXPECT_EQ(j["itemsPerPage"], f.results);
    EXPECT_EQ(j["startIndex"], 1);
    ASSERT_TRUE(j["Resources"].is_array());
    EXPECT_EQ(j["Resources"].size(), static_cast<size_t>(f.results));
  }

  // Replace: the display name and active flag only; user name and external ID stay.
  HTTP put = SCIM(token, "PUT", "/Users/" + id,
                  json{{"userName", "renamed"}, {"externalId", "other"}, {"displayName", "Johnny"}, {"active", true}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.JSON()["userName"], user);
  EXPECT_EQ(put.JSON()["displayName"], "Johnny");
  EXPECT_EQ(put.JSON()["externalId"], create["externalId"]);

  // Patch in the shape another common system sends: "Replace" without a path.
  GiveSession(id);
  ASSERT_EQ(LiveSessions(id), 1);
  json remove = {{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
                 {"Operations", {{{"op", "remove"}, {"path", "active"}}}}};
  HTTP r0 = SCIM(token, "PATCH", "/Users/" + id, remove);
  EXPECT_EQ(r0.status, 200);
  EXPECT_EQ(r0.JSON()["active"], true);
  json off = {{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
              {"Operations", {{{"op", "Replace"}, {"value", {{"active", false}}}}}}};
  HTTP r1 = SCIM(token, "PATCH", "/Users/" + id, off);
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(r1.JSON()["active"], false);
  EXPECT_EQ(LiveSessions(id), 0);
  EXPECT_EQ(AuditFor(user, "scim_deprovision").size(), 1u);

  // A create of the same user name reactivates the inactive account: 200, not 201,
  // whatever the body's active says.
  json again = create;
  again["active"] = false;
  HTTP re = SCIM(token, "POST", "/Users", again);
  ASSERT_EQ(re.status, 200) << re.body;
  EXPECT_EQ(re.JSON()["id"], id);
  EXPECT_EQ(re.JSON()["active"], true);
  EXPECT_EQ(AuditFor(user, "scim_reactivate").size(), 1u);
  // ... but not with a different external ID.
  again["externalId"] = "another-id";
  HTTP clash = SCIM(token, "POST", "/Users", again);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.JSON()["detail"], "account is already bound to a different externalId");

  // Patch by path; an operation on a path not kept does nothing.
  json paths = {{"Operations",
                 {{{"op", "replace"}, {"path", "displayName"}, {"value", "J. D."}},
                  {{"op", "replace"}, {"path", "name.familyName"}, {"value", "X"}}}}};
  HTTP p2 = SCIM(token, "PATCH", "/Users/" + id, paths);
  ASSERT_EQ(p2.status, 200);
  EXPECT_EQ(p2.JSON()["displayName"], "J. D.");
  EXPECT_EQ(p2.JSON()["active"], true);
  // A value the attribute cannot hold is refused, in SCIM's shape, and nothing of the
  // patch is kept: not skipped in silence, not handed to the store.
  struct BadPatch {
    json operation;
    std::string detail;
  };
  const std::vector<BadPatch> bad_patches = {
      {{{"op", "add"}, {"path", "active"}, {"value", "false"}}, "active: must be a boolean"},
      {{{"op", "replace"}, {"path", "displayName"}, {"value", 12345}}, "displayName: must be a string"},
      {{{"op", "replace"}, {"path", "displayName"}, {"value", std::string(256, 'd')}},
       "displayName: at most 255 characters"},
      {{{"op", "replace"}, {"value", {{"active", 0}}}}, "active: must be a boolean"},
      {{{"op", "replace"}, {"value", "J. D."}}, "value: must be an object when the operation names no path"},
  };
  for (const auto& b : bad_patches) {
    json patch = {{"Operations", {{{"op", "replace"}, {"path", "displayName"}, {"value", "changed first"}}, b.operation}}};
    HTTP refused = SCIM(token, "PATCH", "/Users/" + id, patch);
    EXPECT_EQ(refused.status, 400) << b.detail << ": " << refused.body;
    EXPECT_EQ(refused.JSON()["detail"], b.detail);
    EXPECT_EQ(refused.JSON()["schemas"][0], "urn:ietf:params:scim:api:messages:2.0:Error");
    auto kept = store_->GetUser(Context::Background(), id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->DisplayName, "J. D.") << b.detail;
    EXPECT_TRUE(kept->IsActive) << b.detail;
  }

  // Delete deactivates (204), the account stays; a second delete is 204 and writes nothing.
  EXPECT_EQ(SCIM(token, "DELETE", "/Users/" + id).status, 204);
  auto after = store_->GetUser(Context::Background(), id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->IsActive);
  EXPECT_EQ(SCIM(token, "DELETE", "/Users/" + id).status, 204);
  EXPECT_EQ(AuditFor(user, "scim_deprovision").size(), 2u);

  // Bad bodies.
  EXPECT_EQ(SCIM(token, "POST", "/Users", json{{"displayName", "x"}}).JSON()["detail"], "userName is required");
  HTTP bad = Curl("POST", "/scim/v2/Users", "{not json", {"Authorization: Bearer " + token});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JSON()["detail"], "invalid JSON body");
  EXPECT_EQ(SCIM(token, "POST", "/Users", json{{"userName", 5}}).JSON()["detail"], "invalid JSON body");
  EXPECT_EQ(SCIM(token, "GET", "/Users/not-a-uuid").status, 404);
}

// Attribute names are matched without regard to case on every form of a patch: a
// de-provisioning an identity system sends as "Active" or "ACTIVE" ends the account's
// sessions as one sent as "active" does, and a value of the wrong type is refused
// whatever the name's case.
TEST_F(ExternalIdentity, SCIMPatchMatchesAttributesInAnyCase) {
  std::string token = MakeToken("");
  auto provision = [&] {
    HTTP c = SCIM(token, "POST", "/Users", json{{"userName", Unique("casey") + "@example.test"}, {"active", true}});
    EXPECT_EQ(c.status, 201) << c.body;
    return c.JSON().value("id", "");
  };
  struct Form {
    std::string what;
    json operation;  // the one operation of the patch
  };
  std::vector<Form> off, rename;
  for (const char* name : {"active", "Active", "ACTIVE"}) {
    off.push_back({std::string("value object ") + name, {{"op", "replace"}, {"value", {{name, false}}}}});
    off.push_back({std::string("path ") + name, {{"op", "replace"}, {"path", name}, {"value", false}}});
  }
  for (const char* name : {"displayName", "displayname", "DISPLAYNAME"}) {
    rename.push_back({std::string("value object ") + name, {{"op", "add"}, {"value", {{name, std::string("Dee ") + name}}}}});
    rename.push_back({std::string("path ") + name, {{"op", "replace"}, {"path", name}, {"value", std::string("Dee ") + name}}});
  }
  for (const auto& f : off) {
    std::string id = provision();
    ASSERT_FALSE(id.empty());
    GiveSession(id);
    HTTP r = SCIM(token, "PATCH", "/Users/" + id, json{{"Operations", {f.operation}}});
    ASSERT_EQ(r.status, 200) << f.what << ": " << r.body;
    EXPECT_EQ(r.JSON()["active"], false) << f.what;
    auto kept = store_->GetUser(Context::Background(), id);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->IsActive) << f.what;
    EXPECT_EQ(LiveSessions(id), 0) << f.what;
  }
  for (const auto& f : rename) {
    std::string id = provision();
    HTTP r = SCIM(token, "PATCH", "/Users/" + id, json{{"Operations", {f.operation}}});
    ASSERT_EQ(r.status, 200) << f.what << ": " << r.body;
    const json& value = f.operation["value"];
    std::string want = value.is_object() ? value.begin().value().get<std::string>() : value.get<std::string>();
    EXPECT_EQ(r.JSON()["displayName"], want) << f.what;
    auto kept = store_->GetUser(Context::Background(), id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->DisplayName, want) << f.what;
  }
  // The wrong type, in any case and on either form, is refused and nothing is kept.
  struct Bad {
    json operation;
    std::string detail;
  };
  const std::vector<Bad> bad = {
      {{{"op", "replace"}, {"value", {{"Active", "false"}}}}, "active: must be a boolean"},
      {{{"op", "replace"}, {"value", {{"ACTIVE", nullptr}}}}, "active: must be a boolean"},
      {{{"op", "replace"}, {"path", "Active"}, {"value", 0}}, "active: must be a boolean"},
      {{{"op", "replace"}, {"value", {{"displayname", 5}}}}, "displayName: must be a string"},
      {{{"op", "replace"}, {"value", {{"DISPLAYNAME", std::string(256, 'd')}}}}, "displayName: at most 255 characters"},
      {{{"op", "add"}, {"path", "DisplayName"}, {"value", json::array()}}, "displayName: must be a string"},
  };
  std::string id = provision();
  for (const auto& b : bad) {
    json patch = {{"Operations", {{{"op", "replace"}, {"path", "displayName"}, {"value", "changed first"}}, b.operation}}};
    HTTP r = SCIM(token, "PATCH", "/Users/" + id, patch);
    EXPECT_EQ(r.status, 400) << b.operation.dump() << ": " << r.body;
    EXPECT_EQ(r.JSON()["detail"], b.detail) << b.operation.dump();
    auto kept = store_->GetUser(Context::Background(), id);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->IsActive) << b.operation.dump();
    EXPECT_NE(kept->DisplayName, "changed first") << b.operation.dump();
  }
}

TEST_F(ExternalIdentity, SCIMTokensSeeOnlyTheirProvidersAccounts) {
  std::string pa = MakeProvider({{"type", "oidc"}, {"name", Unique("scim-a")},
                                 {"config", {{"issuer", "https://a.example"}, {"client_id", "a"}}}});
  std::string pb = MakeProvider({{"type", "oidc"}, {"name", Unique("scim-b")},
                                 {"config", {{"issuer", "https://b.example"}, {"client_id", "b"}}}});
  std::string ta = MakeToken(pa), tb = MakeToken(pb), any = MakeToken("");
  HTTP ua = SCIM(ta, "POST", "/Users", json{{"userName", Unique("of-a")}});
  HTTP ub = SCIM(tb, "POST", "/Users", json{{"userName", Unique("of-b")}});
  ASSERT_EQ(ua.status, 201);
  ASSERT_EQ(ub.status, 201);
  std::string ida = ua.JSON()["id"], idb = ub.JSON()["id"];
  auto a = store_->GetUser(Context::Background(), ida);
  ASSERT_TRUE(a && a->SCIMProviderID);
  EXPECT_EQ(*a->SCIMProviderID, pa);

  // Out of scope looks exactly like missing, for every route with an ID.
  for (const char* method : {"GET", "PUT", "PATCH", "DELETE"}) {
    HTTP r = SCIM(tb, method, "/Users/" + ida, json::object());
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.JSON()["detail"], "user not found") << method;
  }
  EXPECT_EQ(SCIM(tb, "GET", "/Users/" + admin_->ID).status, 404);  // local account
  EXPECT_EQ(SCIM(any, "GET", "/Users/" + admin_->ID).status, 404);
  EXPECT_EQ(SCIM(any, "GET", "/Users/" + ida).status, 200);
  EXPECT_EQ(SCIM(any, "GET", "/Users/" + idb).status, 200);

  auto ids = [](const HTTP& r) {
    std::set<std::string> out;
    json j = r.JSON();
    for (const auto& u : j["Resources"]) out.insert(u["id"].get<std::string>());
    EXPECT_EQ(j["totalResults"], out.size());
    return out;
  };
  auto la = ids(SCIM(ta, "GET", "/Users"));
  EXPECT_TRUE(la.contains(ida));
  EXPECT_FALSE(la.contains(idb));
  EXPECT_FALSE(la.contains(admin_->ID));
  auto lany = ids(SCIM(any, "GET", "/Users"));
  EXPECT_TRUE(lany.contains(ida) && lany.contains(idb));
  EXPECT_FALSE(lany.contains(admin_->ID));

  // A create over a name held outside the scope: a local account or another provider's.
  HTTP local = SCIM(ta, "POST", "/Users", json{{"userName", "extid-admin"}});
  EXPECT_EQ(local.status, 409);
  EXPECT_EQ(local.JSON()["detail"], "userName is already in use");
  HTTP other = SCIM(ta, "POST", "/Users", json{{"userName", ub.JSON()["userName"]}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.JSON()["detail"], "userName is already in use");
  auto admin_now = store_->GetUser(Context::Background(), admin_->ID);
  ASSERT_TRUE(admin_now);
  EXPECT_FALSE(admin_now->SCIMManaged);
}

// ---------------------------------------------------------------- providers

TEST_F(ExternalIdentity, ProviderValidationAndPublicList) {
  struct Case {
    json body;
    const char* message;
  } cases[] = {
      {{{"type", "LDAP"}, {"name", "x"}}, "type must be one of: oidc, saml, ldap"},
      {{{"type", "ldap"}, {"name", std::string(101, 'n')}}, "name is required (max 100 characters)"},
      {{{"type", "ldap"}, {"name", ""}}, "name is required (max 100 characters)"},
      {{{"type", "ldap"}, {"name", "x"}, {"default_role", "root"}},
       "default_role must be admin, engineer or operator (or empty to deny)"},
      {{{"type", "ldap"}, {"name", "x"}, {"role_mapping", {{{"group", ""}, {"role", "nope"}}, {{"group", "g"}, {"role", "nope"}}}}},
       "role_mapping entries require a group"},
      {{{"type", "ldap"}, {"name", "x"}, {"role_mapping", {{{"group", "ops"}, {"role", "boss"}}}}},
       "role_mapping for group \"ops\" has invalid role \"boss\""},
      {{{"type", "ldap"}, {"name", "x"}, {"config", {{"base_dn", "dc=x"}}}},
       "config.url is required for LDAP providers (ldap:// or ldaps://)"},
      {{{"type", "ldap"}, {"name", "x"}, {"config", {{"url", "LDAP://h"}, {"base_dn", "dc=x"}}}},
       "config.url must start with ldap:// or ldaps://"},
      {{{"type", "ldap"}, {"name", "x"}, {"config", {{"url", "ldap://h"}}}}, "config.base_dn is required for LDAP providers"},
      {{{"type", "oidc"}, {"name", "x"}, {"config", {{"client_id", "c"}}}}, "config.issuer is required for OIDC providers"},
      {{{"type", "oidc"}, {"name", "x"}, {"config", {{"issuer", "https://i"}}}}, "config.client_id is required for OIDC providers"},
      {{{"type", "saml"}, {"name", "x"}, {"config", {{"idp_metadata_url", ""}}}},
       "config.idp_metadata_url or config.idp_metadata_xml is required for SAML providers"},
  };
  for (const auto& c : cases) {
    HTTP r = Admin("POST", "/admin/auth-providers", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.JSON()["error"]["message"], c.message) << c.body.dump();
  }
  EXPECT_EQ(Curl("POST", "/admin/auth-providers", "{", {"Cookie: " + *admin_cookie_, "Content-Type: application/json"})
                .JSON()["error"]["message"],
            "invalid JSON body");
  // curl's default for a body is a form: not JSON, so refused before it is read.
  HTTP form = Curl("POST", "/admin/auth-providers", "{}", {"Cookie: " + *admin_cookie_});
  EXPECT_EQ(form.status, 415);
  EXPECT_EQ(form.JSON()["error"]["message"], "Content-Type must be application/json");

  // A name of exactly 100 bytes is fine; created disabled, with the secret hidden.
  std::string name = Unique("n");
  name.resize(100, 'x');
  HTTP made = Admin("POST", "/admin/auth-providers",
                    {{"type", "ldap"}, {"name", name}, {"secret", "s3cret"},
                     {"config", {{"url", "ldap://127.0.0.1:1"}, {"base_dn", "dc=x"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  json p = made.JSON();
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(p["secret_set"], true);
  EXPECT_FALSE(p.contains("secret"));
  EXPECT_EQ(made.body.find("s3cret"), std::string::npos);
  EXPECT_FALSE(p.contains("redirect_uri"));
  HTTP dup = Admin("POST", "/admin/auth-providers",
                   {{"type", "ldap"}, {"name", name}, {"config", {{"url", "ldap://h"}, {"base_dn", "dc=x"}}}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.JSON()["error"]["message"], "a provider with that name already exists");

  auto in_public = [&](const std::string& id) {
    HTTP pub = Curl("GET", "/auth/providers");
    EXPECT_EQ(pub.status, 200);
    json list = pub.JSON();
    for (const auto& e : list["providers"]) {
      if (e["id"] == id) {
        EXPECT_EQ(e.size(), 3u);  // id, name, type only
        return true;
      }
    }
    return false;
  };
  std::string id = p["id"];
  EXPECT_FALSE(in_public(id));
  HTTP t = Admin("POST", "/admin/auth-providers/" + id + "/toggle");
  EXPECT_EQ(t.JSON(), json({{"enabled", true}}));
  EXPECT_TRUE(in_public(id));
  EXPECT_EQ(Curl("GET", "/auth/providers").JSON()["local_login"], "enabled");

  // An update with an empty secret keeps the stored one; the config is replaced whole.
  HTTP up = Admin("PUT", "/admin/auth-providers/" + id,
                  {{"type", "oidc"}, {"name", name}, {"secret", ""}, {"config", {{"url", "ldaps://h"}, {"base_dn", "dc=y"}}}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.JSON()["type"], "ldap");
  EXPECT_EQ(up.JSON()["secret_set"], true);
  EXPECT_EQ(up.JSON()["enabled"], true);
  EXPECT_EQ(up.JSON()["config"], json({{"url", "ldaps://h"}, {"base_dn", "dc=y"}}));
  EXPECT_EQ(Admin("GET", "/admin/auth-providers/00000000-0000-4000-8000-000000000000").status, 404);
  EXPECT_EQ(Admin("PUT", "/admin/auth-providers/00000000-0000-4000-8000-000000000000", {{"name", "z"}}).status, 404);
  EXPECT_EQ(Admin("POST", "/admin/auth-providers/00000000-0000-4000-8000-000000000000/toggle").status, 404);
  EXPECT_EQ(Admin("DELETE", "/admin/auth-providers/00000000-0000-4000-8000-000000000000").status, 404);

  // The external URL gives OIDC and SAML providers their addresses.
  ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.external_url", "  https://lantix.example//  "));
  std::string saml = MakeProvider({{"type", "saml"}, {"name", Unique("saml")},
                                   {"config", {{"idp_metadata_xml", "<x/>"}, {"sp_certificate", "CERT"}}}});
  HTTP s = Admin("GET", "/admin/auth-providers/" + saml);
  EXPECT_EQ(s.JSON()["redirect_uri"], "https://lantix.example/api/v1/auth/saml/" + saml + "/acs");
  EXPECT_EQ(s.JSON()["metadata_uri"], "https://lantix.example/api/v1/auth/saml/" + saml + "/metadata");
  // The service-provider certificate survives an update that does not send it.
  HTTP su = Admin("PUT", "/admin/auth-providers/" + saml, {{"name", s.JSON()["name"]}, {"config", {{"idp_metadata_xml", "<y/>"}}}});
  EXPECT_EQ(su.JSON()["config"], json({{"idp_metadata_xml", "<y/>"}, {"sp_certificate", "CERT"}}));
  ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.external_url", ""));
}

TEST_F(ExternalIdentity, DisablingAndDeletingEndSessionsAndOrphans) {
  std::string pid = MakeProvider({{"type", "oidc"}, {"name", Unique("lifecycle")}, {"enabled", true},
                                  {"config", {{"issuer", "https://i.example"}, {"client_id", "c"}}}});
  auto provider = store_->GetAuthProvider(Context::Background(), pid);
  ASSERT_TRUE(provider);
  // Two users: one only at this provider, one local account linked to it.
  store::AppUser only, local;
  only.Username = Unique("only");
  only.Role = "operator";
  only.AuthSource = "oidc";
  only.IsActive = true;
  local.Username = Unique("local");
  local.Role = "operator";
  local.AuthSource = "local";
  local.IsActive = true;
  local.PasswordHash = *auth::HashPassword("Passw0rd!", 4);
  ASSERT_TRUE(store_->CreateUser(Context::Background(), only));
  ASSERT_TRUE(store_->CreateUser(Context::Background(), local));
  for (const auto* u : {&only, &local}) {
    store::UserIdentity link;
    link.UserID = u->ID;
    link.ProviderID = pid;
    link.Subject = u->Username;
    ASSERT_TRUE(store_->UpsertUserIdentity(Context::Background(), link));
    GiveSession(u->ID);
  }
  // Updating an enabled provider without disabling it revokes nothing.
  HTTP up = Admin("PUT", "/admin/auth-providers/" + pid,
                  {{"name", provider->Name}, {"config", {{"issuer", "https://i.example"}, {"client_id", "c2"}}}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(LiveSessions(only.ID), 1);
  // Disabling by update revokes the sessions of every linked user, the local one too.
  up = Admin("PUT", "/admin/auth-providers/" + pid,
             {{"name", provider->Name}, {"enabled", false}, {"config", {{"issuer", "https://i.example"}, {"client_id", "c"}}}});
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(LiveSessions(only.ID), 0);
  EXPECT_EQ(LiveSessions(local.ID), 0);

  GiveSession(only.ID);
  EXPECT_EQ(Admin("DELETE", "/admin/auth-providers/" + pid).status, 204);
  EXPECT_EQ(LiveSessions(only.ID), 0);
  auto o = store_->GetUser(Context::Background(), only.ID);
  auto l = store_->GetUser(Context::Background(), local.ID);
  ASSERT_TRUE(o && l);
  EXPECT_FALSE(o->IsActive);  // depended on the provider alone
  EXPECT_TRUE(l->IsActive);   // local accounts keep their password
  EXPECT_EQ(Admin("GET", "/admin/auth-providers/" + pid).status, 404);
  store::AuditLogFilter f;
  f.Action = "delete";
  f.EntityType = "auth_provider";
  auto page = store_->ListAuditLogs(Context::Background(), f);
  ASSERT_TRUE(page);
  bool found = false;
  for (const auto& e : page->Records) {
    if (e.EntityID != pid) continue;
    found = true;
    ASSERT_TRUE(e.Detail->is_object());
    EXPECT_EQ(e.Detail->value("sessions_revoked_users", -1), 2);
    EXPECT_EQ(e.Detail->value("users_deactivated", -1), 1);
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------- OIDC provider test

// A static document server (python3's http.server) on loopback standing in for an
// issuer: discovery document and key sets as files.
class IssuerFiles {
 public:
  bool Start() {
    dir_ = ::testing::TempDir() + "/extid-issuer-" + std::to_string(getpid());
    testutil::CommandOutput("rm -rf " + dir_ + " && mkdir -p " + dir_ + "/.well-known");
    // A server that lost its probed port to another test's process starts again on a
    // fresh one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testutil::FreeLoopbackPort();
      if (port_ <= 0) return false;
      pid_ = std::atoi(testutil::CommandOutput("python3 -m http.server --bind 127.0.0.1 " + std::to_string(port_) +
                                               " --directory " + dir_ + " >/dev/null 2>&1 & echo $!")
                           .c_str());
      for (int i = 0; i < 200; ++i) {
        if (testutil::CommandOutput("curl -s -o /dev/null -w '%{http_code}' " + Base() + "/") == "200") return true;
        if (kill(pid_, 0) != 0) break;
        usleep(50000);
      }
      if (kill(pid_, 0) == 0) return false;
    }
    return false;
  }
  ~IssuerFiles() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Write(const std::string& path, const std::string& content) { std::ofstream(dir_ + path) << content; }

 private:
  std::string dir_;
  int port_ = 0, pid_ = 0;
};

TEST_F(ExternalIdentity, OIDCProviderTestDiscoversAndCountsKeys) {
  IssuerFiles issuer;
  ASSERT_TRUE(issuer.Start());
  std::string base = issuer.Base();
  issuer.Write("/.well-known/openid-configuration",
               json{{"issuer", base}, {"authorization_endpoint", base + "/auth"}, {"token_endpoint", base + "/token"},
                    {"jwks_uri", base + "/jwks.json"}}.dump());
  issuer.Write("/jwks.json", json{{"keys", {{{"kty", "RSA"}, {"kid", "a"}}, {{"kty", "EC"}, {"kid", "b"}}}}}.dump());
  auto make = [&](bool allow) {
    json config = {{"issuer", base}, {"client_id", "lantix"}};
    if (allow) config["allow_private_network"] = true;
    return MakeProvider({{"type", "oidc"}, {"name", Unique("issuer")}, {"config", config}});
  };
  std::string id = make(true);
  auto run = [&](const std::string& pid) {
    HTTP r = Admin("POST", "/admin/auth-providers/" + pid + "/test");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  };
  // Discovery and keys pass; an http:// issuer still fails the transport check.
  json t = run(id);
  EXPECT_EQ(t, json({{"overall", "fail"},
                     {"checks",
                      {{{"id", "tls"}, {"label", "Issuer uses HTTPS"}, {"status", "fail"}, {"detail", "issuer is not an https:// URL"}},
                       {{"id", "discovery"}, {"label", "OIDC discovery document"}, {"status", "ok"}, {"detail", "issuer " + base}},
                       {{"id", "jwks"}, {"label", "JWKS reachable"}, {"status", "ok"}, {"detail", "2 key(s) at " + base + "/jwks.json"}}}}}));
  // The test rediscovers each time: a changed key set is seen at once.
  issuer.Write("/jwks.json", R"({"keys": []})");
  EXPECT_EQ(run(id)["checks"][2]["detail"], "0 key(s) at " + base + "/jwks.json");
  // A key set past 1 MiB is cut there and fails as not valid JSON.
  std::string big = R"({"keys": [")" + std::string(2 << 20, 'k') + R"("]})";
  issuer.Write("/jwks.json", big);
  json b = run(id);
  EXPECT_EQ(b["checks"][2]["status"], "fail");
  EXPECT_EQ(b["checks"][2]["detail"].get<std::string>().rfind("jwks is not valid JSON: ", 0), 0u) << b.dump();
  // An issuer that does not name itself in its document fails discovery; keys are skipped.
  issuer.Write("/.well-known/openid-configuration", json{{"issuer", "https://elsewhere.example"}, {"jwks_uri", base + "/jwks.json"}}.dump());
  json m = run(id);
  EXPECT_EQ(m["checks"][1]["status"], "fail");
  EXPECT_EQ(m["checks"][2], json({{"id", "jwks"}, {"label", "JWKS reachable"}, {"status", "skip"}}));
  // Without allow_private_network the guard refuses the loopback issuer.
  issuer.Write("/.well-known/openid-configuration", json{{"issuer", base}, {"jwks_uri", base + "/jwks.json"}}.dump());
  json g = run(make(false));
  EXPECT_EQ(g["checks"][1]["status"], "fail");
  EXPECT_NE(g["checks"][1]["detail"].get<std::string>().find("blocked"), std::string::npos) << g.dump();
  EXPECT_EQ(g["checks"][2]["status"], "skip");
}

// ---------------------------------------------------------------- LDAP logins

class DirectoryLogin : public ExternalIdentity {
 protected:
  void SetUp() override {
    ExternalIdentity::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LANTIX_REQUIRE_SLAPD(slapd_, *slapd_why_);
  }
  // The fixture directory as a provider over StartTLS; loopback is reachable only
  // because the provider allows private networks.
  static json DirectoryProvider(const std::string& name) {
    return {{"type", "ldap"},
            {"name", name},
            {"enabled", true},
            {"secret", "svc-secret"},
            {"config",
             {{"url", slapd_->LDAPURL()},
              {"start_tls", true},
              {"bind_dn", "cn=svc,dc=example,dc=test"},
              {"base_dn", "dc=example,dc=test"},
              {"user_filter", "(uid=%s)"},
              {"allow_private_network", "TRUE "}}},
            {"role_mapping", {{{"group", "Net Ops"}, {"role", "engineer"}},
                              {{"group", "cn=admins,ou=groups,dc=example,dc=test"}, {"role", "admin"}}}},
            {"default_role", ""}};
  }
  static HTTP Login(const std::string& user, const std::string& password) {
    return Curl("POST", "/auth/login", json{{"username", user}, {"password", password}}.dump(),
                {"Content-Type: application/json"});
  }
  // Only the directory providers this test made may take part in logins.
  void DisableOtherDirectories(const std::string& keep, const std::string& also = "") {
    auto all = store_->ListAuthProviders(Context::Background());
    ASSERT_TRUE(all);
    for (const auto& p : *all)
      if (p.Type == "ldap" && p.ID != keep && p.ID != also && p.Enabled) {
        ASSERT_TRUE(store_->SetAuthProviderEnabled(Context::Background(), p.ID, false));
      }
  }
};

TEST_F(DirectoryLogin, GroupsMapToRolesAndTheAccountIsMadeOnce) {
  std::string pid = MakeProvider(DirectoryProvider(Unique("corp")));
  DisableOtherDirectories(pid);
  HTTP r = Login("alice", "alice-pw");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.JSON();
  EXPECT_EQ(body["user"]["username"], "alice@example.test");
  EXPECT_EQ(body["user"]["role"], "admin");  // the higher of the two mapped roles
  EXPECT_EQ(body["user"]["auth_source"], "ldap");
  EXPECT_EQ(body["default_password_warning"], false);
  EXPECT_EQ(body["force_password_change"], false);
  EXPECT_FALSE(body.contains("mfa_required"));
  int cookies = 0;
  for (const auto& c : r.Header("Set-Cookie"))
    cookies += c.rfind("lantix_access=", 0) == 0 || c.rfind("lantix_refresh=", 0) == 0 || c.rfind("lantix_session=", 0) == 0;
  EXPECT_EQ(cookies, 3);
  std::string uid = body["user"]["id"];
  store::UserSessionFilter sf;
  sf.UserID = uid;
  auto sessions = store_->ListUserSessions(Context::Background(), sf);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto provider = store_->GetAuthProvider(Context::Background(), pid);
  ASSERT_TRUE(provider);
  EXPECT_EQ((*sessions)[0].AuthProvider, provider->Name);
  auto audit = AuditFor("alice@example.test", "sso_login");
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back()["detail"]["protocol"], "ldap");

  // The second login reaches the same account through the stored link.
  HTTP again = Login("alice", "alice-pw");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.JSON()["user"]["id"], uid);
  auto links = store_->ListUserIdentitiesByUser(Context::Background(), uid);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].DN, "uid=alice,ou=people,dc=example,dc=test");
  EXPECT_EQ((*links)[0].Groups.size(), 4u);

  // A user in no mapped group, with no default role, is refused before any account is made.
  HTTP bob = Login("bob", "bob-pw");
  EXPECT_EQ(bob.status, 403);
  EXPECT_EQ(bob.JSON()["error"]["message"], "your account is not permitted to sign in (no matching role)");
  // The "a*b" user is in Net Ops only.
  HTTP star = Login("a*b", "star-pw");
  ASSERT_EQ(star.status, 200) << star.body;
  EXPECT_EQ(star.JSON()["user"]["role"], "engineer");
  EXPECT_EQ(star.JSON()["user"]["username"], "star@example.test");
}

TEST_F(DirectoryLogin, RefusalsAreAlikeAndAuditedApart) {
  std::string name = Unique("refuse");
  std::string pid = MakeProvider(DirectoryProvider(name));
  DisableOtherDirectories(pid);
  struct Case {
    std::string user, password, reason;
  } cases[] = {
      {"alice", "wrong-pw", "bad_password"},
      {"al*", "alice-pw", "unknown_user"},               // no wildcard match
      {"x)(uid=alice", "alice-pw", "unknown_user"},      // no filter injection
      {"nobody-" + Unique("u"), "pw", "unknown_user"},
  };
  for (const auto& c : cases) {
    HTTP r = Login(c.user, c.password);
    EXPECT_EQ(r.status, 401) << c.user;
    EXPECT_EQ(r.JSON()["error"]["message"], "invalid credentials") << c.user;
    EXPECT_TRUE(r.Header("Set-Cookie").empty()) << c.user;
    auto entries = AuditFor(c.user, "login_failed");
    ASSERT_FALSE(entries.empty()) << c.user;
    EXPECT_EQ(entries.front()["detail"]["reason"], c.reason) << c.user;
    if (c.reason == "bad_password") {
      EXPECT_EQ(entries.front()["detail"]["provider"], name);
    }
  }
  // A directory that cannot be reached is an error of the provider, not of the user.
  HTTP down = Admin("PUT", "/admin/auth-providers/" + pid,
                    [&] {
                      json b = DirectoryProvider(name);
                      b["config"]["url"] = "ldap://127.0.0.1:1";
                      return b;
                    }());
  ASSERT_EQ(down.status, 200);
  HTTP r = Login("alice", "alice-pw");
  EXPECT_EQ(r.status, 401);
  auto entries = AuditFor("alice", "login_failed");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front()["detail"]["reason"], "ldap_error");
}

TEST_F(DirectoryLogin, ProvidersAreTriedInNameOrder) {
  // The first provider searches only the groups, so it knows nobody; the second
  // finds bob and signs him in.
  std::string stem = Unique("order");
  json first = DirectoryProvider(stem + "-1");
  first["config"]["base_dn"] = "ou=groups,dc=example,dc=test";
  json second = DirectoryProvider(stem + "-2");
  second["default_role"] = "operator";
  std::string p1 = MakeProvider(first), p2 = MakeProvider(second);
  DisableOtherDirectories(p1, p2);
  HTTP bob = Login("bob", "bob-pw");
  ASSERT_EQ(bob.status, 200) << bob.body;
  EXPECT_EQ(bob.JSON()["user"]["role"], "operator");
  EXPECT_EQ(bob.JSON()["user"]["display_name"], "Bob Builder");
  store::UserSessionFilter sf;
  sf.UserID = bob.JSON()["user"]["id"];
  auto sessions = store_->ListUserSessions(Context::Background(), sf);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].AuthProvider, stem + "-2");

  // A wrong password at the first provider ends the attempt, even though the second
  // would accept it: for any name but alice's, the first finds alice's entry.
  first["config"]["base_dn"] = "dc=example,dc=test";
  first["config"]["user_filter"] = "(&(uid=alice)(!(uid=%s)))";
  ASSERT_EQ(Admin("PUT", "/admin/auth-providers/" + p1, first).status, 200);
  HTTP stopped = Login("bob", "bob-pw");
  EXPECT_EQ(stopped.status, 401);
  auto entries = AuditFor("bob", "login_failed");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front()["detail"]["reason"], "bad_password");
  EXPECT_EQ(entries.front()["detail"]["provider"], stem + "-1");
}

TEST_F(DirectoryLogin, ProviderTestEndpointAndTheGuard) {
  std::string pid = MakeProvider(DirectoryProvider(Unique("probe")));
  HTTP t = Admin("POST", "/admin/auth-providers/" + pid + "/test");
  ASSERT_EQ(t.status, 200) << t.body;
  json want = {{"overall", "ok"},
               {"checks",
                {{{"id", "connect"}, {"label", "Connect to directory"}, {"status", "ok"}, {"detail", slapd_->LDAPURL()}},
                 {{"id", "tls"}, {"label", "Transport security"}, {"status", "ok"}, {"detail", "StartTLS"}},
                 {{"id", "bind"}, {"label", "Service bind"}, {"status", "ok"}, {"detail", "cn=svc,dc=example,dc=test"}},
                 {{"id", "base"}, {"label", "Base DN reachable"}, {"status", "ok"}, {"detail", "dc=example,dc=test"}}}}};
  EXPECT_EQ(t.JSON(), want);

  // Without allow_private_network the guard refuses the loopback directory: the test
  // fails at connect, and logins through it find nobody.
  json guarded = DirectoryProvider(Unique("guarded"));
  guarded["config"].erase("allow_private_network");
  std::string gid = MakeProvider(guarded);
  HTTP g = Admin("POST", "/admin/auth-providers/" + gid + "/test");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.JSON()["overall"], "fail");
  EXPECT_EQ(g.JSON()["checks"][0]["status"], "fail");
  EXPECT_EQ(g.JSON()["checks"][2]["status"], "skip");
  EXPECT_EQ(g.JSON()["checks"][3]["status"], "skip");
  DisableOtherDirectories(gid);
  HTTP login = Login("alice", "alice-pw");
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(AuditFor("alice", "login_failed").front()["detail"]["reason"], "ldap_error");

  // Plain ldap:// without StartTLS fails the tls check but still connects.
  json plain = DirectoryProvider(Unique("plain"));
  plain["config"]["start_tls"] = false;
  std::string plid = MakeProvider(plain);
  HTTP pl = Admin("POST", "/admin/auth-providers/" + plid + "/test");
  EXPECT_EQ(pl.JSON()["overall"], "fail");
  EXPECT_EQ(pl.JSON()["checks"][0]["status"], "ok");
  EXPECT_EQ(pl.JSON()["checks"][1]["status"], "fail");
  EXPECT_EQ(pl.JSON()["checks"][3]["status"], "ok");

  HTTP other = Admin("POST", "/admin/auth-providers/" +
                                 MakeProvider({{"type", "saml"}, {"name", Unique("s")}, {"config", {{"idp_metadata_xml", "<x/>"}}}}) +
                                 "/test");
  // "<x/>" is no IdP metadata; the SAML checks say so.
  EXPECT_EQ(other.JSON()["overall"], "fail");
  EXPECT_EQ(other.JSON()["checks"][2]["id"], "idp_metadata");
  EXPECT_EQ(other.JSON()["checks"][2]["status"], "fail");
}

// ---------------------------------------------------------------- OIDC logins

// The npm package oidc-provider at exactly the version of testdata/npm's lock file,
// which scripts/deps installs there with npm ci: nothing is fetched at test time.
std::string OIDCProviderModules(std::string* why) {
  const std::string dir = std::string(LANTIX_API_TESTDATA) + "/npm";
  if (testutil::CommandOutput("command -v node >/dev/null && printf yes") != "yes") {
    *why = "node is needed for the OIDC provider (scripts/deps installs it)";
    return "";
  }
  std::string pinned, installed;
  try {
    pinned = json::parse(ReadAll(dir + "/package-lock.json"))["packages"]["node_modules/oidc-provider"].value("version", "");
  } catch (const std::exception& e) {
    *why = std::string("cannot read the lock file of the OIDC provider: ") + e.what();
    return "";
  }
  try {
    installed = json::parse(ReadAll(dir + "/node_modules/oidc-provider/package.json")).value("version", "");
  } catch (const std::exception&) {
  }
  if (pinned.empty() || installed != pinned) {
    *why = "oidc-provider " + pinned + " is not installed under " + dir + " (found \"" + installed +
           "\"): run scripts/deps, which installs its lock file with npm ci";
    return "";
  }
  return dir + "/node_modules";
}

int FreePort() { return testutil::FreeLoopbackPort(); }

// The provider process: oidc-provider on 127.0.0.1 with a fresh signing key under
// the given key ID.
class OIDCPeer {
 public:
  bool Start(const std::string& modules, int port, const std::string& kid, const std::string& redirect,
             const std::string& accounts_file) {
    Stop();
    port_ = port;
    log_ = ::testing::TempDir() + "/extid-oidc-" + std::to_string(getpid()) + "-" + kid + ".log";
    pid_ = std::atoi(testutil::CommandOutput("OIDC_PROVIDER_MODULES=" + ShellQuote(modules) + " node " +
                                             ShellQuote(std::string(LANTIX_API_TESTDATA) + "/oidc_provider.mjs") + " " +
                                             std::to_string(port) + " " + ShellQuote(kid) + " " + ShellQuote(redirect) +
                                             " " + ShellQuote(accounts_file) + " >" + log_ + " 2>&1 & echo $!")
                         .c_str());
    for (int i = 0; i < 200; ++i) {
      if (testutil::CommandOutput("curl -s -o /dev/null -w '%{http_code}' " + Issuer() +
                                  "/.well-known/openid-configuration") == "200")
        return true;
      usleep(50000);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // The port is taken again by the next start: wait until this process let it go.
    for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i) usleep(50000);
    pid_ = 0;
  }
  ~OIDCPeer() { Stop(); }
  std::string Issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int JWKSHits() const {
    try {
      return json::parse(testutil::CommandOutput("curl -s " + Issuer() + "/_test/jwks_hits")).value("hits", -1);
    } catch (const std::exception&) {
      return -1;
    }
  }
  std::string Log() const { return ReadAll(log_); }

 private:
  int port_ = 0, pid_ = 0;
  std::string log_;
};

class OIDCLogin : public ExternalIdentity {
 protected:
  void SetUp() override {
    ExternalIdentity::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    modules_ = OIDCProviderModules(&why);
    if (modules_.empty()) {
      LANTIX_MISSING_PEER() << why;
    }
    domain_ = Unique("corp") + ".test";
    ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.external_url",
                                         "http://127.0.0.1:" + std::to_string(http_->Port()) + "/"));
    ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.link_by_email", "false"));
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    accounts_ = ::testing::TempDir() + "/extid-oidc-accounts-" + std::to_string(getpid()) + ".json";
    std::ofstream(accounts_) << json{
        {"alice", {{"email", Mail("alice")}, {"email_verified", true}, {"name", "Alice A"}, {"groups", {"net", 7, "staff"}}}},
        {"bob", {{"email", Mail("bob")}, {"email_verified", true}, {"name", "Bob"}, {"groups", {"net"}}}},
        {"mallory", {{"email", Mail("target")}, {"email_verified", false}, {"name", "M"}, {"groups", {"net"}}}},
        {"victor", {{"email", Mail("target")}, {"email_verified", true}, {"name", "V"}, {"groups", {"admins"}}}},
        {"uinfo", {{"email", Mail("uinfo")}, {"email_verified", true}, {"groups", json::array()},
                   {"userinfo_groups", {"admins"}}}}}
                                   .dump();
  }
  void TearDown() override { peer_.Stop(); }

  std::string Mail(const std::string& who) const { return who + "@" + domain_; }

  // An enabled provider for the peer on `port_` (its record made before the peer, whose
  // client registration needs the callback address), and the peer started.
  std::string StartProvider(json config = json::object(), const std::string& kid = "key-1") {
    json cfg = {{"issuer", "http://127.0.0.1:" + std::to_string(port_)},
                {"client_id", "lantix-test"},
                {"scopes", "email  profile groups"},
                {"allow_private_network", true}};
    if (config.is_object()) cfg.update(config);
    std::string id = MakeProvider({{"type", "oidc"},
                                   {"name", Unique("oidc")},
                                   {"enabled", true},
                                   {"secret", "lantix-test-client-secret"},
                                   {"config", cfg},
                                   {"role_mapping", {{{"group", "net"}, {"role", "engineer"}},
                                                     {{"group", "admins"}, {"role", "admin"}}}},
                                   {"default_role", ""}});
    EXPECT_TRUE(peer_.Start(modules_, port_, kid, CallbackURL(id), accounts_)) << peer_.Log();
    return id;
  }
  std::string CallbackURL(const std::string& id) const {
    return "http://127.0.0.1:" + std::to_string(http_->Port()) + "/api/v1/auth/oidc/" + id + "/callback";
  }
  // The browser from start to the provider's redirect back (not followed).
  static json Browse(const std::string& id, const std::string& account, const std::string& extra = "") {
    static std::atomic<int> n{0};
    int k = ++n;
    std::string out = testutil::CommandOutput(
        "/usr/bin/python3 " + std::string(LANTIX_API_TESTDATA) + "/oidc_browser.py http://127.0.0.1:" +
        std::to_string(http_->Port()) + " " + id + " " + account + " " + extra +
        fmt::format(" --client-ip 127.250.{}.{}", (k >> 8) & 255, k & 255));
    try {
      return json::parse(out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "browser: " << out;
      return json::object();
    }
  }
  static std::string StateCookie(const json& browsed) {
    for (const auto& line : browsed.value("set_cookie", json::array())) {
      std::string l = line;
      if (l.rfind("lantix_oidc_state=", 0) == 0) return l.substr(18, l.find(';') - 18);
    }
    return "";
  }
  // Calls the callback as the browser would, with the state cookie given.
  static HTTP Callback(const std::string& url, const std::string& cookie) {
    std::string path = url.substr(url.find("/api/v1") + 7);
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie: lantix_oidc_state=" + cookie);
    return Curl("GET", path, "", headers);
  }
  static std::string Location(const HTTP& r) {
    auto l = r.Header("Location");
    return l.empty() ? "" : l.front();
  }
  // The whole login of `account`; the callback's answer.
  HTTP LoginAs(const std::string& id, const std::string& account) {
    json b = Browse(id, account);
    EXPECT_FALSE(b.value("callback_url", "").empty()) << b.dump() << peer_.Log();
    return Callback(b.value("callback_url", ""), StateCookie(b));
  }
  static std::map<std::string, std::string> QueryOf(const std::string& url) {
    std::map<std::string, std::string> out;
    std::string q = url.substr(url.find('?') + 1);
    for (size_t i = 0; i <= q.size();) {
      size_t j = q.find('&', i);
      if (j == std::string::npos) j = q.size();
      std::string kv = q.substr(i, j - i);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) out[kv.substr(0, eq)] = httpd::Unescape(kv.substr(eq + 1), true);
      i = j + 1;
    }
    return out;
  }

  OIDCPeer peer_;
  std::string modules_, domain_, accounts_;
  int port_ = 0;
};

TEST_F(OIDCLogin, CodeFlowWithPKCEAndNonceSignsInOnceWithTheMappedRole) {
  std::string id = StartProvider();
  json b = Browse(id, "alice");
  ASSERT_EQ(b["start_status"], 302) << b.dump();
  // The authorization request: code flow, our callback, scopes with openid in front,
  // 32-digit state and nonce, and the S256 challenge of the verifier the signed state
  // cookie carries.
  std::string loc = b["start_location"];
  EXPECT_EQ(loc.rfind(peer_.Issuer() + "/auth?", 0), 0u) << loc;
  auto q = QueryOf(loc);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["client_id"], "lantix-test");
  EXPECT_EQ(q["redirect_uri"], CallbackURL(id));
  EXPECT_EQ(q["scope"], "openid email profile groups");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  std::string cookie = StateCookie(b);
  auto state = auth::ValidateOIDCStateToken(*cfg_, cookie);
  ASSERT_TRUE(state) << cookie;
  EXPECT_EQ(state->ProviderID, id);
  EXPECT_EQ(q["state"], state->State);
  EXPECT_EQ(q["nonce"], state->Nonce);
  EXPECT_EQ(state->State.size(), 32u);
  EXPECT_NE(state->State, state->Nonce);
  EXPECT_EQ(q["code_challenge"], auth::PKCEChallengeS256(state->PKCEVerifier));
  EXPECT_EQ(state->PKCEVerifier.size(), 43u);
  std::string set_cookie;
  for (const auto& l : b["set_cookie"]) set_cookie += l.get<std::string>();
  for (const char* attr : {"Path=/api/v1/auth/oidc/", "Max-Age=600", "HttpOnly", "SameSite=Lax"})
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr << " in " << set_cookie;

  std::string callback = b["callback_url"];
  ASSERT_FALSE(callback.empty()) << b.dump() << peer_.Log();
  HTTP r = Callback(callback, cookie);
  ASSERT_EQ(r.status, 302) << r.headers;
  EXPECT_EQ(Location(r), "/");
  int session = 0;
  bool cleared = false;
  for (const auto& c : r.Header("Set-Cookie")) {
    session += c.rfind("lantix_access=", 0) == 0 || c.rfind("lantix_refresh=", 0) == 0 || c.rfind("lantix_session=", 0) == 0;
    cleared = cleared || (c.rfind("lantix_oidc_state=;", 0) == 0 && c.find("Max-Age=0") != std::string::npos);
  }
  EXPECT_EQ(session, 3);
  EXPECT_TRUE(cleared);
  // The account made on first login: named by the e-mail, the display name, the role
  // of the "net" group (the number in the groups list is dropped), source "oidc".
  auto u = store_->GetUserByUsername(Context::Background(), Mail("alice"));
  ASSERT_TRUE(u);
  auto full = store_->GetUser(Context::Background(), u->ID);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Role, "engineer");
  EXPECT_EQ(full->AuthSource, "oidc");
  EXPECT_EQ(full->DisplayName, "Alice A");
  auto link = store_->GetUserIdentity(Context::Background(), id, "alice");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->UserID, u->ID);
  EXPECT_EQ(link->Groups, (std::vector<std::string>{"net", "staff"}));
  EXPECT_EQ(AuditFor(Mail("alice"), "sso_login").size(), 1u);

  // The same code again, even with the same (still unexpired) cookie: the provider
  // refuses a used code, so no second session is issued.
  HTTP replay = Callback(callback, cookie);
  EXPECT_EQ(Location(replay), "/?auth_error=sso_failed");
  // Without the cookie, which the first callback cleared, the state is gone.
  EXPECT_EQ(Location(Callback(callback, "")), "/?auth_error=invalid_state");
  EXPECT_EQ(AuditFor(Mail("alice"), "sso_login").size(), 1u);
  EXPECT_EQ(LiveSessions(u->ID), 1);
}

TEST_F(OIDCLogin, CallbackRefusalsLeaveNoAccount) {
  std::string id = StartProvider();
  std::string other = MakeProvider({{"type", "oidc"}, {"name", Unique("other")}, {"enabled", true},
                                    {"config", {{"issuer", peer_.Issuer()}, {"client_id", "x"}}}});
  auto with_query = [](std::string url, const std::string& key, const std::string& value) {
    size_t at = url.find(key + "=");
    size_t end = url.find('&', at);
    return url.replace(at, (end == std::string::npos ? url.size() : end) - at, key + "=" + value);
  };
  struct Case {
    const char* name;
    const char* browse_extra;
    std::function<std::pair<std::string, std::string>(const std::string& url, const std::string& cookie)> tamper;
    const char* code;
  } cases[] = {
      {"wrong state", "", [&](auto url, auto c) { return std::pair{with_query(url, "state", std::string(32, 'a')), c}; },
       "invalid_state"},
      {"no state", "", [&](auto url, auto c) { return std::pair{with_query(url, "state", ""), c}; }, "invalid_state"},
      {"no cookie", "", [&](auto url, auto) { return std::pair{url, std::string()}; }, "invalid_state"},
      {"forged cookie", "", [&](auto url, auto c) { return std::pair{url, c.substr(0, c.size() - 2) + "xx"}; },
       "invalid_state"},
      {"another provider's path", "",
       [&](auto url, auto c) {
         return std::pair{url.replace(url.find(id), id.size(), other), c};
       },
       "invalid_state"},
      {"no code", "", [&](auto url, auto c) { return std::pair{with_query(url, "code", ""), c}; }, "sso_failed"},
      {"other verifier", "",
       [&](auto url, auto c) {
         auto st = auth::ValidateOIDCStateToken(*cfg_, c);
         std::string v = std::string(43, 'v');
         return std::pair{url, *auth::IssueOIDCStateToken(*cfg_, st->ProviderID, st->State, st->Nonce, v)};
       },
       "sso_failed"},
      {"nonce changed on the way", "--nonce 0123456789abcdef0123456789abcdef",
       [&](auto url, auto c) { return std::pair{url, c}; }, "invalid_nonce"},
      {"user refuses", "--abort", [&](auto url, auto) { return std::pair{url, std::string()}; }, "sso_cancelled"},
  };
  for (const auto& c : cases) {
    json b = Browse(id, "bob", c.browse_extra);
    ASSERT_FALSE(b.value("callback_url", "").empty()) << c.name << ": " << b.dump() << peer_.Log();
    auto [url, cookie] = c.tamper(b["callback_url"].get<std::string>(), StateCookie(b));
    HTTP r = Callback(url, cookie);
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(Location(r), std::string("/?auth_error=") + c.code) << c.name;
    bool cleared = false;
    for (const auto& sc : r.Header("Set-Cookie")) cleared = cleared || sc.rfind("lantix_oidc_state=;", 0) == 0;
    EXPECT_TRUE(cleared) << c.name;
  }
  EXPECT_FALSE(store_->GetUserByUsername(Context::Background(), Mail("bob")));
  // The same refused login goes through untouched.
  EXPECT_EQ(Location(LoginAs(id, "bob")), "/");

  // A disabled provider, and a provider whose issuer the address guard refuses.
  ASSERT_TRUE(store_->SetAuthProviderEnabled(Context::Background(), other, false));
  EXPECT_EQ(Location(Curl("GET", "/auth/oidc/" + other + "/start")), "/?auth_error=provider_disabled");
  EXPECT_EQ(Location(Curl("GET", "/auth/oidc/not-a-uuid/start")), "/?auth_error=provider_disabled");
  std::string guarded = MakeProvider({{"type", "oidc"}, {"name", Unique("guarded")}, {"enabled", true},
                                      {"config", {{"issuer", peer_.Issuer()}, {"client_id", "lantix-test"}}}});
  EXPECT_EQ(Location(Curl("GET", "/auth/oidc/" + guarded + "/start")), "/?auth_error=provider_error");
}

TEST_F(OIDCLogin, ExistingAccountIsLinkedByEmailOnlyWhenTheProviderVerifiedIt) {
  std::string id = StartProvider();
  store::AppUser local;
  local.Username = Mail("target");
  local.PasswordHash = *auth::HashPassword("L0cal-pass!", 4);
  local.Role = "operator";
  local.AuthSource = "local";
  local.IsActive = true;
  ASSERT_TRUE(store_->CreateUser(Context::Background(), local));
  ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.link_by_email", "true"));
  // "mallory" claims the address without the provider vouching for it.
  EXPECT_EQ(Location(LoginAs(id, "mallory")), "/?auth_error=link_required");
  EXPECT_FALSE(store_->GetUserIdentity(Context::Background(), id, "mallory"));
  EXPECT_EQ(AuditFor(Mail("target"), "login_failed").back()["detail"]["reason"], "link_required");
  // "victor" has the same address, verified: linked to the local account, whose role
  // stays its own.
  EXPECT_EQ(Location(LoginAs(id, "victor")), "/");
  auto link = store_->GetUserIdentity(Context::Background(), id, "victor");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->UserID, local.ID);
  EXPECT_EQ(store_->GetUser(Context::Background(), local.ID)->Role, "operator");
  // With linking off, even a verified address is not linked.
  ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.link_by_email", "false"));
  std::string second = StartProvider();
  EXPECT_EQ(Location(LoginAs(second, "victor")), "/?auth_error=link_required");
}

TEST_F(OIDCLogin, RotatedKeysAreFetchedOnceAndCachedKeysReused) {
  std::string id = StartProvider(json::object(), "key-1");
  ASSERT_EQ(Location(LoginAs(id, "alice")), "/");
  EXPECT_EQ(peer_.JWKSHits(), 1);
  ASSERT_EQ(Location(LoginAs(id, "alice")), "/");
  EXPECT_EQ(peer_.JWKSHits(), 1);  // the cached set verified the second token
  // The provider restarts with a new key under a new ID: the first token signed by
  // it names a key the cached set lacks, which makes exactly one fetch.
  ASSERT_TRUE(peer_.Start(modules_, port_, "key-2", CallbackURL(id), accounts_)) << peer_.Log();
  EXPECT_EQ(peer_.JWKSHits(), 0);
  ASSERT_EQ(Location(LoginAs(id, "alice")), "/");
  EXPECT_EQ(peer_.JWKSHits(), 1);
  ASSERT_EQ(Location(LoginAs(id, "alice")), "/");
  EXPECT_EQ(peer_.JWKSHits(), 1);
  auto u = store_->GetUserByUsername(Context::Background(), Mail("alice"));
  ASSERT_TRUE(u);
  EXPECT_EQ(AuditFor(Mail("alice"), "sso_login").size(), 4u);
}

TEST_F(OIDCLogin, GroupsFromUserinfoWhenAsked) {
  // Without userinfo the account has no mapped group and no default role.
  std::string plain = StartProvider();
  EXPECT_EQ(Location(LoginAs(plain, "uinfo")), "/?auth_error=access_denied");
  std::string id = StartProvider({{"groups_via_userinfo", " TRUE "}});
  EXPECT_EQ(Location(LoginAs(id, "uinfo")), "/");
  auto u = store_->GetUserByUsername(Context::Background(), Mail("uinfo"));
  ASSERT_TRUE(u);
  EXPECT_EQ(store_->GetUser(Context::Background(), u->ID)->Role, "admin");
  // An ID token that already carries groups keeps them when userinfo has the same.
  EXPECT_EQ(Location(LoginAs(id, "bob")), "/");
  EXPECT_EQ(store_->GetUserIdentity(Context::Background(), id, "bob")->Groups, std::vector<std::string>{"net"});
}

// ---------------------------------------------------------------- SAML service provider

class SAMLServiceProvider : public ExternalIdentity {
 protected:
  void SetUp() override {
    ExternalIdentity::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base_ = "http://127.0.0.1:" + std::to_string(http_->Port());
    ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.external_url", base_ + "//"));
  }
  static std::string IdPMetadata(const std::string& entity) {
    return R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID=")" + entity + R"(">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="https://idp.test/post"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.test/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>)";
  }
  std::string MakeSAML(json config) {
    return MakeProvider({{"type", "saml"}, {"name", Unique("saml")}, {"config", config}});
  }
  static std::string Between(const std::string& s, const std::string& a, const std::string& b) {
    size_t i = s.find(a);
    if (i == std::string::npos) return "";
    i += a.size();
    return s.substr(i, s.find(b, i) - i);
  }
  std::string SQL(const std::string& sql, const std::string& id) {
    auto row = store_->QueryRow(Context::Background(), sql, store::postgres::Args(id));
    std::optional<std::string> v;
    if (!row || !row->Scan(v)) return "";
    return v.value_or("");
  }
  std::string base_;
};

TEST_F(SAMLServiceProvider, MetadataMakesOneKeyPairUnderConcurrentFirstUse) {
  std::string id = MakeSAML({{"idp_metadata_xml", IdPMetadata("https://idp.test/meta")}});
  // Eight first requests at once; every answer carries the same certificate.
  std::string dir = ::testing::TempDir() + "/extid-saml-" + std::to_string(getpid());
  std::string cmd = "rm -rf " + dir + " && mkdir -p " + dir + " && for i in 1 2 3 4 5 6 7 8; do curl -s -o " + dir +
                    "/m$i -w '%{http_code}\\n' -H \"X-Real-IP: 127.77.0.$i\" " + base_ + "/api/v1/auth/saml/" + id +
                    "/metadata & done; wait";
  std::string codes = testutil::CommandOutput(cmd);
  EXPECT_EQ(codes, "200\n200\n200\n200\n200\n200\n200\n200\n") << codes;
  std::set<std::string> certs;
  std::string first;
  for (int i = 1; i <= 8; ++i) {
    std::string m = ReadAll(dir + "/m" + std::to_string(i));
    certs.insert(Between(m, "<X509Certificate>", "</X509Certificate>"));
    if (i == 1) first = m;
  }
  ASSERT_EQ(certs.size(), 1u);
  auto p = store_->GetAuthProvider(Context::Background(), id);
  ASSERT_TRUE(p);
  std::string cert_pem = p->Config->value("sp_certificate", "");
  auto der = PEMBody(cert_pem);
  EXPECT_EQ(*certs.begin(), der);
  // The key is stored enciphered; in the clear it is a 2048-bit PKCS #1 key whose
  // public half is the certificate's.
  EXPECT_EQ(SQL("SELECT left(secret, 4) FROM auth_provider WHERE id = $1::uuid", id), "enc:");
  EXPECT_EQ(p->Secret.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  std::ofstream(dir + "/key.pem") << p->Secret;
  std::ofstream(dir + "/cert.pem") << cert_pem;
  EXPECT_EQ(testutil::CommandOutput("openssl rsa -in " + dir + "/key.pem -noout -modulus"),
            testutil::CommandOutput("openssl x509 -in " + dir + "/cert.pem -noout -modulus"));
  EXPECT_NE(testutil::CommandOutput("openssl rsa -in " + dir + "/key.pem -noout -text | head -1").find("2048 bit"),
            std::string::npos);
  std::string text = testutil::CommandOutput("openssl x509 -in " + dir + "/cert.pem -noout -subject -issuer -ext keyUsage");
  EXPECT_NE(text.find("subject=CN = lantix-saml-sp-" + p->Name), std::string::npos) << text;
  EXPECT_NE(text.find("issuer=CN = lantix-saml-sp-" + p->Name), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  // The store keeps the first pair: a second write (another api process that lost the
  // race) changes nothing.
  auto second = store_->SetSAMLKeypairIfAbsent(Context::Background(), id, "other key", "other cert");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(store_->GetAuthProvider(Context::Background(), id)->Config->value("sp_certificate", ""), cert_pem);
  // A later request reads the stored pair.
  HTTP again = Curl("GET", "/auth/saml/" + id + "/metadata");
  EXPECT_EQ(Between(again.body, "<X509Certificate>", "</X509Certificate>"), der);

  // The document, against the golden file.
  EXPECT_EQ(again.Header("Content-Type"), std::vector<std::string>{"application/samlmetadata+xml"});
  std::string until = Between(first, "validUntil=\"", "\"");
  auto t = ParseRFC3339(until);
  ASSERT_TRUE(t) << until;
  EXPECT_LT(std::chrono::abs(*t - (Now() + std::chrono::hours(48))), std::chrono::minutes(1));
  std::string golden = ReadAll(std::string(LANTIX_API_TESTDATA) + "/saml_sp_metadata.golden.xml");
  for (auto [from, to] : {std::pair<std::string, std::string>{"{{VALID_UNTIL}}", until},
                          {"{{CERT}}", der}, {"{{SP}}", base_ + "/api/v1/auth/saml/" + id}}) {
    for (size_t at; (at = golden.find(from)) != std::string::npos;) golden.replace(at, from.size(), to);
  }
  EXPECT_EQ(first, golden);
  // An independent SAML implementation reads it as SP metadata.
  std::ofstream(dir + "/sp.xml") << first;
  std::string parsed = testutil::CommandOutput(
      "/usr/bin/python3 -c 'import sys; from saml2 import md; e = md.entity_descriptor_from_string(open(sys.argv[1]).read()); "
      "sp = e.spsso_descriptor[0]; print(e.entity_id, sp.want_assertions_signed, "
      "[(a.binding.rsplit(\":\", 1)[1], a.index) for a in sp.assertion_consumer_service], "
      "[k.use for k in sp.key_descriptor])' " + dir + "/sp.xml 2>&1");
  EXPECT_EQ(parsed, base_ + "/api/v1/auth/saml/" + id +
                        "/metadata true [('HTTP-POST', '1'), ('HTTP-Artifact', '2')] ['encryption']\n");
}

TEST_F(SAMLServiceProvider, MetadataRefusalsAndTheProviderTest) {
  std::string oidc = MakeProvider({{"type", "oidc"}, {"name", Unique("o")}, {"config", {{"issuer", "https://x.test"}, {"client_id", "c"}}}});
  for (const std::string& bad : {std::string("not-a-uuid"), oidc, std::string("00000000-0000-0000-0000-000000000000")}) {
    HTTP r = Curl("GET", "/auth/saml/" + bad + "/metadata");
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.JSON()["error"]["message"], "provider not found");
  }
  // No IdP metadata: 409, for a disabled provider as for any.
  // (The administration API refuses such a provider; the store takes it.)
  store::AuthProvider b;
  b.Type = "saml";
  b.Name = Unique("bare");
  *b.Config = {{"group_attr", "roles"}};
  ASSERT_TRUE(store_->CreateAuthProvider(Context::Background(), b));
  std::string bare = b.ID;
  HTTP r = Curl("GET", "/auth/saml/" + bare + "/metadata");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JSON()["error"]["message"], "provider is not fully configured (external URL and IdP metadata required)");

  auto test = [&](const std::string& pid) {
    HTTP t = Admin("POST", "/admin/auth-providers/" + pid + "/test");
    EXPECT_EQ(t.status, 200) << t.body;
    return t.JSON();
  };
  // Inline metadata: every check passes; the pair is still to be made, and the test
  // does not make it.
  std::string good = MakeSAML({{"idp_metadata_xml", IdPMetadata("https://idp.test/meta")}});
  EXPECT_EQ(test(good), json({{"overall", "ok"},
                              {"checks",
                               {{{"id", "external_url"}, {"label", "External URL configured"}, {"status", "ok"}, {"detail", base_}},
                                {{"id", "sp_keypair"}, {"label", "SP signing keypair"}, {"status", "ok"}, {"detail", "will be generated on first use"}},
                                {{"id", "idp_metadata"}, {"label", "IdP metadata"}, {"status", "ok"}, {"detail", "https://idp.test/meta"}},
                                {{"id", "sso_endpoint"}, {"label", "IdP SSO redirect binding"}, {"status", "ok"}, {"detail", "https://idp.test/sso"}}}}}));
  EXPECT_EQ(store_->GetAuthProvider(Context::Background(), good)->Config->contains("sp_certificate"), false);

  // An EC key in PKCS #8 form is refused as not RSA, by the test and by the metadata.
  std::string dir = ::testing::TempDir() + "/extid-saml-ec-" + std::to_string(getpid());
  testutil::CommandOutput("mkdir -p " + dir + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                          dir + "/ec.pem 2>/dev/null && openssl req -x509 -key " + dir + "/ec.pem -subj /CN=x -days 1 -out " +
                          dir + "/ec.crt 2>/dev/null");
  std::string ec = MakeProvider({{"type", "saml"}, {"name", Unique("ec")}, {"secret", ReadAll(dir + "/ec.pem")},
                                 {"config", {{"idp_metadata_xml", IdPMetadata("https://idp.test/meta")},
                                             {"sp_certificate", ReadAll(dir + "/ec.crt")}}}});
  json ect = test(ec);
  EXPECT_EQ(ect["checks"][1], json({{"id", "sp_keypair"}, {"label", "SP signing keypair"}, {"status", "fail"},
                                    {"detail", "sp private key is not RSA"}}));
  EXPECT_EQ(Curl("GET", "/auth/saml/" + ec + "/metadata").status, 409);

  // Fetched metadata: through the guard, and cut at 1 MiB.
  IssuerFiles files;
  ASSERT_TRUE(files.Start());
  files.Write("/idp.xml", IdPMetadata("https://idp.test/fetched"));
  std::string fetched = MakeSAML({{"idp_metadata_url", files.Base() + "/idp.xml"}, {"allow_private_network", true}});
  EXPECT_EQ(test(fetched)["checks"][2]["detail"], "https://idp.test/fetched");
  std::string guarded = MakeSAML({{"idp_metadata_url", files.Base() + "/idp.xml"}});
  json g = test(guarded);
  EXPECT_EQ(g["checks"][2]["status"], "fail");
  EXPECT_NE(g["checks"][2]["detail"].get<std::string>().find("blocked"), std::string::npos) << g.dump();
  EXPECT_EQ(g["checks"][3], json({{"id", "sso_endpoint"}, {"label", "IdP SSO redirect binding"}, {"status", "skip"}}));
  files.Write("/idp.xml", IdPMetadata("https://idp.test/" + std::string(2 << 20, 'x')));
  EXPECT_EQ(test(fetched)["checks"][2]["detail"], "fetch idp metadata: document larger than 1 MiB");
  // Metadata without a redirect binding fails that check only.
  files.Write("/idp.xml", R"(<EntityDescriptor xmlns="urn:oasis:names:tc:SAML:2.0:metadata" entityID="e"><IDPSSODescriptor/></EntityDescriptor>)");
  EXPECT_EQ(test(fetched)["checks"][3]["detail"], "metadata offers no HTTP-Redirect SSO binding");
}

// ---------------------------------------------------------------- SAML logins

// The identity provider: pysaml2 on 127.0.0.1 (testdata/saml_idp.py), one process
// for the suite; it learns each service provider from its metadata address.
class SAMLIdP {
 public:
  bool Start() {
    if (pid_ > 0) return true;
    // A probed port is free only when probed: another test's process may take it before
    // the provider binds it, so a provider that lost its port starts again on a fresh one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::string work = ::testing::TempDir() + "/extid-saml-idp-" + std::to_string(getpid());
      log_ = work + ".log";
      pid_ = std::atoi(testutil::CommandOutput("rm -rf " + work + " && /usr/bin/python3 " +
                                               ShellQuote(std::string(LANTIX_API_TESTDATA) + "/saml_idp.py") + " " +
                                               std::to_string(port_) + " " + ShellQuote(work) + " >" + log_ +
                                               " 2>&1 & echo $!")
                           .c_str());
      for (int i = 0; i < 400; ++i) {
        if (testutil::CommandOutput("curl -s -o /dev/null -w '%{http_code}' " + Base() + "/metadata") == "200")
          return true;
        if (kill(pid_, 0) != 0) break;
        usleep(50000);
      }
      if (kill(pid_, 0) == 0 || ReadAll(log_).find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i) usleep(50000);
    pid_ = 0;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadAll(log_); }

 private:
  int port_ = 0, pid_ = 0;
  std::string log_;
};

class SAMLLogin : public ExternalIdentity {
 protected:
  static void TearDownTestSuite() {
    if (idp_) idp_->Stop();
    ExternalIdentity::TearDownTestSuite();
  }
  void SetUp() override {
    ExternalIdentity::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (testutil::CommandOutput("/usr/bin/python3 -c 'import saml2, requests' 2>&1 && command -v xmlsec1 >/dev/null && printf yes") != "yes") {
      LANTIX_MISSING_PEER() << "python3-pysaml2, python3-requests and xmlsec1 are needed (scripts/deps installs them)";
    }
    if (!idp_) idp_ = new SAMLIdP();
    ASSERT_TRUE(idp_->Start()) << idp_->Log();
    api_ = "http://127.0.0.1:" + std::to_string(http_->Port());
    ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.external_url", api_ + "/"));
    ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.link_by_email", "false"));
  }
  // An enabled provider whose IdP metadata is fetched from the IdP (on loopback, so the
  // provider allows private networks).
  std::string MakeIdPProvider() {
    return MakeProvider({{"type", "saml"},
                         {"name", Unique("saml")},
                         {"enabled", true},
                         {"config", {{"idp_metadata_url", idp_->Base() + "/metadata"}, {"allow_private_network", true}}},
                         {"role_mapping", {{{"group", "net"}, {"role", "engineer"}}, {{"group", "admins"}, {"role", "admin"}}}},
                         {"default_role", ""}});
  }
  std::string ACS(const std::string& id) const { return api_ + "/api/v1/auth/saml/" + id + "/acs"; }
  // The browser from start to the IdP's auto-posting form (not posted).
  static json Browse(const std::string& id, const std::string& account, const std::string& mode) {
    static std::atomic<int> n{0};
    int k = ++n;
    std::string out = testutil::CommandOutput(
        "/usr/bin/python3 " + std::string(LANTIX_API_TESTDATA) + "/saml_browser.py http://127.0.0.1:" +
        std::to_string(http_->Port()) + " " + id + " " + account + " " + mode +
        fmt::format(" --client-ip 127.251.{}.{}", (k >> 8) & 255, k & 255));
    try {
      return json::parse(out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "browser: " << out;
      return json::object();
    }
  }
  static std::string StateCookie(const json& browsed) {
    for (const auto& line : browsed.value("set_cookie", json::array())) {
      std::string l = line;
      if (l.rfind("lantix_saml_state=", 0) == 0) return l.substr(18, l.find(';') - 18);
    }
    return "";
  }
  // Posts the IdP's form to the assertion consumer, with the state cookie given.
  static HTTP Post(const std::string& id, const json& browsed, const std::string& cookie) {
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (!cookie.empty()) headers.push_back("Cookie: lantix_saml_state=" + cookie);
    return Curl("POST", "/auth/saml/" + id + "/acs", browsed.value("post_body", ""), headers);
  }
  static std::string Location(const HTTP& r) {
    auto l = r.Header("Location");
    return l.empty() ? "" : l.front();
  }
  // The whole login of `account` answered as `mode`; the assertion consumer's answer.
  HTTP LoginAs(const std::string& id, const std::string& account, const std::string& mode, json* browsed = nullptr) {
    json b = Browse(id, account, mode);
    EXPECT_EQ(b.value("idp_status", 0), 200) << b.dump() << idp_->Log();
    EXPECT_EQ(b.value("action", ""), ACS(id)) << b.dump();
    if (browsed) *browsed = b;
    return Post(id, b, StateCookie(b));
  }
  static std::string Role(const std::string& username) {
    auto u = store_->GetUserByUsername(Context::Background(), username);
    if (!u) return "";
    auto full = store_->GetUser(Context::Background(), u->ID);
    return full ? full->Role + "/" + full->AuthSource : "";
  }
  // The reason of the last refusal the assertion consumer logged.
  static std::string LastRejection() {
    auto lines = (*server_log_)->Matching({"saml assertion rejected"});
    if (lines.empty()) return "";
    try {
      return json::parse(lines.back()).value("detail", "");
    } catch (const std::exception&) {
      return lines.back();
    }
  }

  static inline SAMLIdP* idp_ = nullptr;
  std::string api_;
};

TEST_F(SAMLLogin, SignedAndEncryptedAssertionsSignInOnceWithTheMappedRole) {
  std::string id = MakeIdPProvider();
  json b = Browse(id, "alice", "signed");
  ASSERT_EQ(b["start_status"], 302) << b.dump();
  // The request: unsigned, by redirect (no RelayState, no signature), its ID the one the
  // signed state cookie carries.
  std::string loc = b["start_location"];
  EXPECT_EQ(loc.rfind(idp_->Base() + "/sso?SAMLRequest=", 0), 0u) << loc;
  EXPECT_EQ(loc.find("RelayState"), std::string::npos);
  EXPECT_EQ(loc.find("Signature"), std::string::npos);
  auto state = auth::ValidateSAMLStateToken(*cfg_, StateCookie(b));
  ASSERT_TRUE(state) << b.dump();
  EXPECT_EQ(state->ProviderID, id);
  EXPECT_EQ(state->RequestID.size(), 43u);
  EXPECT_EQ(state->RequestID.find_first_not_of("0123456789abcdef", 3), std::string::npos) << state->RequestID;
  std::string request = b["request_xml"];
  for (const std::string& part :
       {"ID=\"" + state->RequestID + "\"", std::string("Version=\"2.0\""), "Destination=\"" + idp_->Base() + "/sso\"",
        "AssertionConsumerServiceURL=\"" + ACS(id) + "\"",
        std::string("ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\""),
        "<saml:Issuer Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:entity\">" + api_ + "/api/v1/auth/saml/" + id +
            "/metadata</saml:Issuer>",
        std::string("<samlp:NameIDPolicy Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:transient\" AllowCreate=\"true\"")})
    EXPECT_NE(request.find(part), std::string::npos) << part << " in " << request;
  std::string set_cookie;
  for (const auto& l : b["set_cookie"]) set_cookie += l.get<std::string>();
  for (const char* attr : {"Path=/api/v1/auth/saml/", "Max-Age=600", "HttpOnly", "Secure", "SameSite=None"})
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr << " in " << set_cookie;

  // The IdP's signed assertion: a session, the account made with the role of "net".
  EXPECT_EQ(b["action"], ACS(id));
  HTTP r = Post(id, b, StateCookie(b));
  ASSERT_EQ(r.status, 302) << r.headers << LastRejection();
  EXPECT_EQ(Location(r), "/") << LastRejection();
  int session = 0;
  bool cleared = false;
  for (const auto& c : r.Header("Set-Cookie")) {
    session += c.rfind("lantix_access=", 0) == 0 || c.rfind("lantix_refresh=", 0) == 0 || c.rfind("lantix_session=", 0) == 0;
    cleared = cleared || (c.rfind("lantix_saml_state=;", 0) == 0 && c.find("Max-Age=0") != std::string::npos &&
                          c.find("SameSite=None") != std::string::npos);
  }
  EXPECT_EQ(session, 3);
  EXPECT_TRUE(cleared) << r.headers;
  EXPECT_EQ(Role("alice@saml.test"), "engineer/saml");
  auto u = store_->GetUserByUsername(Context::Background(), "alice@saml.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(store_->GetUser(Context::Background(), u->ID)->DisplayName, "Alice Saml");
  auto link = store_->GetUserIdentity(Context::Background(), id, "saml-alice");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->UserID, u->ID);
  EXPECT_EQ(link->Groups, (std::vector<std::string>{"net", "staff"}));
  EXPECT_EQ(AuditFor("alice@saml.test", "sso_login").size(), 1u);

  // The same response again, with the same unexpired cookie: the request was answered.
  HTTP replay = Post(id, b, StateCookie(b));
  EXPECT_EQ(Location(replay), "/?auth_error=sso_failed");
  EXPECT_EQ(LastRejection(), "the request was already answered (replayed response)");
  // Without the cookie, which the first post cleared, the state is gone.
  EXPECT_EQ(Location(Post(id, b, "")), "/?auth_error=invalid_state");
  EXPECT_EQ(AuditFor("alice@saml.test", "sso_login").size(), 1u);
  EXPECT_EQ(LiveSessions(u->ID), 1);

  // Encrypted for our key (the document carries no readable assertion) and signed
  // inside: accepted, the "admins" group gives the administrator role.
  json e;
  HTTP enc = LoginAs(id, "erin", "encrypted", &e);
  std::string doc = e.value("response_xml", "");
  EXPECT_NE(doc.find("EncryptedAssertion"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("erin@saml.test"), std::string::npos);
  EXPECT_EQ(Location(enc), "/") << LastRejection();
  EXPECT_EQ(Role("erin@saml.test"), "admin/saml");
  // Signed as a whole response (the assertion inside unsigned): accepted too.
  json sr;
  HTTP whole = LoginAs(id, "bob", "signed_response", &sr);
  EXPECT_NE(sr.value("response_xml", "").find("Destination=\"" + ACS(id) + "\""), std::string::npos);
  EXPECT_EQ(Location(whole), "/") << LastRejection();
  EXPECT_EQ(Role("bob@saml.test"), "engineer/saml");
  // By artifact: the form carries a reference only, resolved at the IdP over SOAP
  // (the provider allows its loopback address).
  json ab;
  HTTP art = LoginAs(id, "carol", "artifact_signed", &ab);
  EXPECT_NE(ab.value("post_body", "").rfind("SAMLart=", 0), std::string::npos) << ab.dump();
  EXPECT_EQ(ab.value("response_xml", ""), "");
  EXPECT_EQ(Location(art), "/") << LastRejection() << idp_->Log();
  EXPECT_EQ(Role("carol@saml.test"), "engineer/saml");
  // The artifact is spent at the IdP: sent again, it resolves to nothing.
  EXPECT_EQ(Location(Post(id, ab, StateCookie(ab))), "/?auth_error=sso_failed");
}

// A second api process on the same database: `lantix api` itself, with the suite's
// signing secret and encryption key, listening on a port of its own.
class SecondAPIProcess {
 public:
  ~SecondAPIProcess() { Stop(); }
  // "" once it listens, else why not.
  std::string Start(const std::string& binary, const std::string& db_url, const std::string& nats_url,
                    const std::string& jwt_secret, const std::string& encryption_key) {
    std::string dir = ::testing::TempDir() + "/extid-api2-" + std::to_string(getpid());
    log_ = dir + ".log";
    const std::string config = dir + ".yaml";
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      std::ofstream(config) << "database:\n  url: \"" << db_url << "\"\n"
                            << "nats:\n  url: \"" << nats_url << "\"\n"
                            << "api:\n  listen: \"127.0.0.1:" << port_ << "\"\n"
                            << "encryption_key: \"" << encryption_key << "\"\n"
                            << "auth:\n  jwt_secret: \"" << jwt_secret << "\"\n  bcrypt_cost: 4\n";
      std::ofstream(log_, std::ios::trunc);
      pid_ = fork();
      if (pid_ == 0) {
        FILE* f = std::fopen(log_.c_str(), "w");
        if (f) {
          dup2(fileno(f), 1);
          dup2(fileno(f), 2);
        }
        execl(binary.c_str(), "lantix", "api", "-c", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; i < 300; ++i) {
        if (Log().find("API server listening") != std::string::npos) return "";
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(100000);
      }
      Stop();
      if (Log().find("Address already in use") == std::string::npos) break;
    }
    return "the second api process did not start: " + Log();
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Port() const { return port_; }
  std::string Log() const { return ReadAll(log_); }
  // Posts a browsed IdP form to this process's assertion consumer, with the state cookie.
  HTTP PostACS(const std::string& provider_id, const std::string& body, const std::string& cookie) const {
    std::string base = log_ + ".post";
    std::ofstream(base + ".req") << body;
    HTTP r;
    r.status = std::atoi(testutil::CommandOutput(
                             "curl -s -S -X POST -o " + base + ".body -D " + base + ".hdr -w '%{http_code}'" +
                             " -H 'Content-Type: application/x-www-form-urlencoded' -H " +
                             ShellQuote("Cookie: lantix_saml_state=" + cookie) + " --data-binary @" + base + ".req " +
                             ShellQuote(fmt::format("http://127.0.0.1:{}/api/v1/auth/saml/{}/acs", port_, provider_id)))
                             .c_str());
    r.body = ReadAll(base + ".body");
    r.headers = ReadAll(base + ".hdr");
    return r;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

// Two api processes behind one address: a response consumed through one of them is
// refused by the other, in both directions, within its lifetime and with its cookie.
TEST_F(SAMLLogin, AResponseConsumedOnOneAPIProcessIsRefusedOnTheOther) {
  LANTIX_REQUIRE_BINARY(binary);
  LANTIX_REQUIRE_NATS(nats_url);
  SecondAPIProcess other;
  ASSERT_EQ(other.Start(binary, *db_url_, nats_url, cfg_->JWTSecret, EncodeBase64(std::vector<uint8_t>(32, 0x5a))), "");
  // Accounts an earlier test of this program made through another provider would ask
  // for a link instead of signing in.
  ASSERT_TRUE(store_->Exec(Context::Background(),
                           "DELETE FROM app_user WHERE username IN ('alice@saml.test', 'bob@saml.test')"));
  std::string id = MakeIdPProvider();

  // Consumed by the second process (a session: the access, refresh and session
  // cookies), then replayed to this one.
  json b = Browse(id, "alice", "signed");
  ASSERT_EQ(b.value("action", ""), ACS(id)) << b.dump() << idp_->Log();
  HTTP there = other.PostACS(id, b.value("post_body", ""), StateCookie(b));
  ASSERT_EQ(Location(there), "/") << there.headers << other.Log();
  int session = 0;
  for (const auto& c : there.Header("Set-Cookie")) session += c.rfind("lantix_access=", 0) == 0;
  EXPECT_EQ(session, 1) << there.headers;
  HTTP here = Post(id, b, StateCookie(b));
  EXPECT_EQ(Location(here), "/?auth_error=sso_failed") << here.headers;
  EXPECT_EQ(LastRejection(), "the request was already answered (replayed response)");
  auto u = store_->GetUserByUsername(Context::Background(), "alice@saml.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(LiveSessions(u->ID), 1) << "only the first post signed in";

  // Consumed by this process, then replayed to the second.
  json c = Browse(id, "bob", "signed");
  HTTP first = Post(id, c, StateCookie(c));
  ASSERT_EQ(Location(first), "/") << LastRejection();
  HTTP replay = other.PostACS(id, c.value("post_body", ""), StateCookie(c));
  EXPECT_EQ(Location(replay), "/?auth_error=sso_failed") << replay.headers;
  EXPECT_NE(other.Log().find("the request was already answered (replayed response)"), std::string::npos)
      << other.Log();
  auto bob = store_->GetUserByUsername(Context::Background(), "bob@saml.test");
  ASSERT_TRUE(bob);
  EXPECT_EQ(LiveSessions(bob->ID), 1);
}

TEST_F(SAMLLogin, RefusedResponsesSignNobodyIn) {
  std::string id = MakeIdPProvider();
  struct Case {
    std::string mode, account, code, reason;
  } cases[] = {
      {"unsigned", "mallory", "sso_failed", "response refused: Signature element not found."},
      {"encrypted_unsigned", "mallory", "sso_failed", "response refused"},
      {"tampered", "mallory", "sso_failed", "response refused: Failed to verify signature."},
      {"wrong_irt", "mallory", "sso_failed", "response InResponseTo id-0000000000000000000000000000000000000000 is not the request we sent"},
      {"unsolicited", "mallory", "sso_failed", "response answers no request (unsolicited)"},
      {"expired", "mallory", "sso_failed", "assertion has expired (NotOnOrAfter)"},
      {"wrong_audience", "mallory", "sso_failed", "assertion's AudienceRestriction does not name this service provider"},
      {"wrong_destination", "mallory", "sso_failed", "response Destination " + ACS(id) + "-elsewhere is not our ACS URL"},
      // No role: a valid assertion whose groups map to nothing.
      {"signed", "nobody", "access_denied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    size_t before = (*server_log_)->Matching({"saml assertion rejected"}).size();
    json b;
    HTTP r = LoginAs(id, c.account, c.mode, &b);
    EXPECT_EQ(Location(r), "/?auth_error=" + c.code) << r.headers;
    if (!c.reason.empty()) {
      EXPECT_EQ((*server_log_)->Matching({"saml assertion rejected"}).size(), before + 1);
      EXPECT_EQ(LastRejection().rfind(c.reason, 0), 0u) << LastRejection();
    }
    EXPECT_FALSE(store_->GetUserByUsername(Context::Background(), c.account + "@saml.test"));
  }
  // Each answer was what its case says it was.
  json w = Browse(id, "mallory", "expired");
  EXPECT_NE(w.value("response_xml", "").find("NotOnOrAfter"), std::string::npos);
  EXPECT_EQ(Location(Post(id, w, StateCookie(w))), "/?auth_error=sso_failed");

  // The state cookie must be this provider's and this login's.
  std::string other = MakeIdPProvider();
  json a = Browse(id, "mallory", "signed");
  EXPECT_EQ(Location(Post(other, a, StateCookie(a))), "/?auth_error=invalid_state");
  EXPECT_EQ(Location(Post(id, a, "forged")), "/?auth_error=invalid_state");
  // An artifact the IdP never issued: resolution fails, nobody signs in.
  json art = a;
  art["post_body"] = "SAMLart=AAQAAMh48%2FlpJfwdWSEJz0NHYTRmFBiD3rZ3pg0mLiNTAqq0aFEbdl8%3D";
  EXPECT_EQ(Location(Post(id, art, StateCookie(a))), "/?auth_error=sso_failed");
  EXPECT_FALSE(store_->GetUserByUsername(Context::Background(), "mallory@saml.test"));
  // Artifact resolution goes through the outbound guard: with the IdP's metadata given
  // inline and no exemption for private networks, the loopback IdP is not contacted.
  std::string metadata = testutil::CommandOutput("curl -s " + idp_->Base() + "/metadata");
  std::string guarded = MakeProvider({{"type", "saml"}, {"name", Unique("saml-guarded")}, {"enabled", true},
                                      {"config", {{"idp_metadata_xml", metadata}}},
                                      {"role_mapping", {{{"group", "net"}, {"role", "engineer"}}}}});
  json g = Browse(guarded, "mallory", "artifact_signed");
  ASSERT_NE(g.value("post_body", "").rfind("SAMLart=", 0), std::string::npos) << g.dump();
  EXPECT_EQ(Location(Post(guarded, g, StateCookie(g))), "/?auth_error=sso_failed");
  EXPECT_EQ(LastRejection().rfind("artifact resolution: ", 0), 0u) << LastRejection();
  EXPECT_NE(LastRejection().find("blocked"), std::string::npos) << LastRejection();
  EXPECT_FALSE(store_->GetUserByUsername(Context::Background(), "mallory@saml.test"));
  // A disabled provider refuses before reading the form.
  ASSERT_TRUE(store_->SetAuthProviderEnabled(Context::Background(), id, false));
  json d = a;
  EXPECT_EQ(Location(Post(id, d, StateCookie(a))), "/?auth_error=provider_disabled");
}

// What an assertion's attributes give the identity: keys by FriendlyName (else Name)
// without regard to case, groups from the configured attribute and memberOf, the
// first e-mail and display name, the NameID as e-mail only in the e-mail format.
TEST(SAMLIdentity, AttributesMapToTheIdentity) {
  using handlers::IdentityHandler;
  using A = samlsp::Attribute;
  const std::string email_format = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
  struct Case {
    const char* what;
    std::string name_id, format, group_attr;
    std::vector<A> attrs;
    std::string email, display;
    std::vector<std::string> groups;
  } cases[] = {
      {"friendly name wins over the name", "n1", "", "",
       {{"urn:oid:0.9.2342.19200300.100.1.3", "Mail", {"a@x.test"}}, {"urn:oid:2.5.4.3", "CN", {"Ann"}}},
       "a@x.test", "Ann", {}},
      {"configured group attribute and memberOf add up", "n2", "", "Roles",
       {{"roles", "", {"net", "", "ops"}}, {"memberOf", "", {"cn=all"}}, {"groups", "", {"ignored"}}},
       "", "", {"net", "ops", "cn=all"}},
      {"default group attribute", "n3", "", "", {{"Groups", "", {"g1"}}}, "", "", {"g1"}},
      {"first e-mail and first name stay", "n4", "", "",
       {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", "", {"first@x.test"}},
        {"email", "", {"second@x.test"}},
        {"displayName", "", {"", "Dee"}},
        {"name", "", {"Other"}}},
       "first@x.test", "Dee", {}},
      {"attribute without values is skipped", "n5", "", "", {{"mail", "", {"", ""}}, {"mail", "", {"b@x.test"}}},
       "b@x.test", "", {}},
      {"NameID in the e-mail format", "c@x.test", email_format, "", {}, "c@x.test", "", {}},
      {"NameID with @ in another format", "d@x.test", "urn:oasis:names:tc:SAML:2.0:nameid-format:transient", "", {},
       "", "", {}},
      {"a mail attribute wins over the NameID", "e@x.test", email_format, "", {{"mail", "", {"m@x.test"}}},
       "m@x.test", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    samlsp::Assertion a;
    a.name_id = c.name_id;
    a.name_id_format = c.format;
    a.attributes = c.attrs;
    auto id = IdentityHandler::samlIdentity(a, c.group_attr);
    EXPECT_EQ(id.Subject, c.name_id);
    EXPECT_EQ(id.Email, c.email);
    EXPECT_EQ(id.DisplayName, c.display);
    EXPECT_EQ(id.Groups, c.groups);
    EXPECT_EQ(id.DN, "");
  }
}

}  // namespace
}  // namespace lantix::api
