#include "internal/api/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/api/authz.h"
#include "internal/api/httpd/endpoint.h"
#include "internal/api/openapi.h"
#include "internal/api/openapi_tools_test_support.h"
#include "internal/auth/tokens.h"
#include "internal/store/session_limits.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using httpd::Request;
using httpd::Response;

// What the stubs below declare: nothing read, an ordinary read of the store.
const httpd::Endpoint kStubDeclared = {.holds = httpd::kStoreRead,
                                       .summary = "a stub",
                                       .answers = {{.status = 200, .description = "success"}},
                                       .errors = {400, 500}};
// The Bound keeps a pointer to kStubDeclared, not a copy, so the declaration has to live at
// namespace scope and outlast the routers built from it. Sharing one declaration also means that
// each stubbed row is documented alike: no request body, a 200 answer and the errors 400 and 500.
httpd::Bound Stub(httpd::Handler h) { return httpd::Bound{std::move(h), &kStubDeclared}; }

// Issuing and validating must use the same secret, so the harness, the middleware and the tests
// all take their configuration from here. A token signed under another secret would fail
// ValidateAccessToken and turn the expected 200 or 403 into a 401.
auth::Config TokenConfig() {
  auth::Config c;
  c.JWTSecret = "router-test-secret-of-enough-len";
  return c;
}

// Cookie authentication, and keys "key-of-<user ID>" for a key's owner: these tests
// exercise dispatch, not the key store.
httpd::Middleware CookieAuth() {
  // The key header is looked at before the cookie, so a request carrying both is judged by its key
  // alone. Each refusal returns without calling next, which is what keeps the endpoint from
  // running; a request that passes has its claims on req.ctx before next is called, because the
  // role and password-change guards further in read them from there.
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      if (std::string_view key = req.Header("X-API-Key"); !key.empty()) {
        if (!key.starts_with("key-of-")) return httpd::JSONError(res, 401, "invalid API key");
        auth::Claims claims;
        // Drops the 7 characters of "key-of-", so "key-of-abc" belongs to user "abc". Having the
        // owner in the key's own text lets the admission test compare a key's caller with that of
        // the owner's cookie without any key table.
        claims.UserID = std::string(key.substr(7));
        claims.Role = "admin";
        claims.KeyName = "k";
        req.ctx = auth::WithClaims(req.ctx, claims);
        return next(req, res);
      }
      auto cookie = req.Cookie("lantix_access");
      if (!cookie) {
        httpd::JSONError(res, 401, "authentication required");
        return;
      }
      // Checks signature and expiry, so a cookie such as "lantix_access=x" passes the presence
      // test above and is refused here with another message. The pre-check test relies on the two
      // messages being distinct.
      auto claims = auth::ValidateAccessToken(TokenConfig(), *cookie);
      if (!claims) {
        httpd::JSONError(res, 401, "invalid or expired token");
        return;
      }
      req.ctx = auth::WithClaims(req.ctx, *claims);
      next(req, res);
    };
  };
}

// Every endpoint answers its own name and parameters.
Bindings StubBindings() {
  Bindings b;
  // Walks the real route table, so a new row gets a stub without a change here. The echoed JSON is
  // what the tests judge: the endpoint name proves which row matched, params what the pattern
  // captured, body_too_large what the body limit decided, and client the address left after the
  // proxy header was handled.
  for (const Route& r : Routes()) {
    std::string name(r.endpoint);
    // The name is captured by value because the handler runs long after this loop's local string
    // is gone.
    b[name] = Stub([name](Request& req, Response& res) {
      nlohmann::json j;
      j["endpoint"] = name;
      for (const auto& [k, v] : req.params) j["params"][k] = v;
      j["body_too_large"] = req.body_too_large;
      j["client"] = req.ClientIP();
      res.status = 200;
      // ExportDevices alone answers as CSV, which gives the compression test a response of a type
      // that must stay uncompressed. Its body is JSON text all the same, so the dispatch test can
      // still parse the endpoint name from it.
      res.headers.Set("Content-Type", name == "ExportDevices" ? "text/csv" : "application/json");
      res.body = j.dump();
    });
  }
  return b;
}

// Owns one built router, and with it one set of limiter buckets that fill up over the life of the
// object. A test that needs fresh budgets makes a new Harness or sends from another address.
struct Harness {
  BuiltRouter built;
  // `scim`: the SCIM group checks a bearer token (any passes).
  explicit Harness(Bindings b = StubBindings(), config::APIConfig api = {}, bool scim = false) {
    // Supplies a default origin only when the test gave none, so that the cross-origin cases have
    // one allowed origin to compare against.
    if (api.CORSOrigins.empty()) api.CORSOrigins = {"https://ui.example.test"};
    RouterDeps deps;
    deps.api = api;
    deps.trusted_proxies = *httpd::AddressSet::Parse({"127.0.0.0/8", "::1"});
    deps.authenticate = CookieAuth();
    // Names the account of a cookie from its token alone, with the same configuration the tokens
    // are issued under. A token that fails validation gives "", which makes admission count the
    // request by its network instead.
    deps.access_user = [](std::string_view token) -> std::string {
      auto claims = auth::ValidateAccessToken(TokenConfig(), token);
      return claims ? claims->UserID : std::string();
    };
    // Left empty, the SCIM group asks for no credential at all. The pass-through middleware
    // accepts any token, but its presence is enough to make the group one that checks bearer
    // tokens, which changes how admission names a SCIM caller.
    if (scim) deps.scim_auth = [](httpd::Handler next) { return next; };
    deps.bindings = std::move(b);
    built = BuildRouter(std::move(deps));
  }

  // Builds a request the way a parsed one would look and runs it through the whole chain, without
  // calling admit. Limiters, body limits and the proxy header are therefore applied by the chain
  // itself here. An empty role sends no access cookie, so the request is anonymous unless the
  // headers carry a credential.
  Response Do(std::string method, std::string target, std::string role = "", std::vector<httpd::Headers::Line> headers = {},
              std::string body = "", std::string remote = "127.0.0.1:40000", bool force_password = false) {
    Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    // With no '?' in the target, q is npos and substr takes the whole string. For "/a?x=1" the raw
    // path is "/a" and the query "x=1", without the question mark.
    req.raw_path = target.substr(0, q);
    req.path = httpd::Unescape(req.raw_path);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    for (auto& h : headers) req.headers.Add(h.name, h.value);
    if (!role.empty()) {
      std::vector<auth::ClaimsOption> opts;
      if (force_password) opts.push_back(auth::WithForcePasswordChange());
      auto tok = auth::IssueAccessToken(TokenConfig(), "11111111-1111-1111-1111-111111111111", "u-" + role, role, opts);
      // The access cookie is placed second, behind an unrelated one, so each signed-in request
      // also checks that the cookie is found by name and not by position. The user ID is the same
      // for all roles; only the user name and role differ.
      req.headers.Add("Cookie", "other=1; lantix_access=" + *tok);
    }
    req.body = std::move(body);
    req.remote_addr = remote;
    Response res;
    built.handler(req, res);
    return res;
  }
};

// A response may carry its body as a shared string instead of its own, as the OpenAPI document
// may. Reading r.body directly would then see nothing, so parsing goes through this choice.
const std::string& BodyText(const Response& r) { return r.shared_body ? *r.shared_body : r.body; }
nlohmann::json Body(const Response& r) { return nlohmann::json::parse(BodyText(r)); }

// Lower case with hyphens, the plain form that the identifier check accepts. The tests derive
// their refused variants from the same digits, so that only the form differs.
constexpr const char* kUUID = "0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405060";

TEST(RouteTable, MatchesTheGoldenFile) {
  std::ifstream in(std::string(LANTIX_API_TESTDATA) + "/routes.tsv");
  // Stops here if the file cannot be opened; otherwise the comparison below would report the whole
  // table as a difference and hide the real cause.
  ASSERT_TRUE(in) << "testdata/routes.tsv is missing";
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(DumpRoutes(), golden.str());
  // The fixed count goes with the golden file: adding or removing a route means changing both, so
  // a row cannot slip in by regenerating the file alone.
  EXPECT_EQ(Routes().size(), 313u);
}

// StubBindings covers the whole table, so one registration is expected for each row. A smaller
// number would mean that rows were dropped or merged while the router was being built.
TEST(RouteTable, EveryRowRegistersOnce) {
  Harness h;
  EXPECT_EQ(h.built.registered.size(), Routes().size());
}

// Checks that a literal segment wins over a parameter at the same place. "layouts/active" has to
// reach GetActiveLayout and must not be taken as a layout ID, which would end in a 400 from the
// UUID check. The slash cases show that "snmp-targets/" reaches the same endpoint as
// "snmp-targets", while "links/" answers 404.
TEST(Dispatch, LiteralsParametersAndTrailingSlashes) {
  Harness h;
  struct Case {
    const char* method;
    std::string path;
    const char* role;
    int status;
    const char* endpoint;
  } cases[] = {
      {"GET", "/api/v1/layouts/active", "operator", 200, "GetActiveLayout"},
      {"GET", "/api/v1/layouts/trash", "operator", 200, "ListDeletedLayouts"},
      {"GET", std::string("/api/v1/layouts/") + kUUID, "operator", 200, "GetLayout"},
      {"GET", "/api/v1/alerts/rules", "operator", 200, "ListAlertRules"},
      {"GET", "/api/v1/alerts/suppressions", "operator", 200, "ListAlertSuppressions"},
      {"POST", "/api/v1/alerts/group/resolve", "operator", 200, "ResolveAlertGroup"},
      {"GET", "/api/v1/devices/export", "operator", 200, "ExportDevices"},
      {"GET", "/api/v1/icon-packs/builtin/any pack/icons/router/png", "operator", 200, "GetBuiltinIconPNG"},
      {"GET", "/api/v1/l2-neighbors/scoped", "operator", 200, "ListL2NeighborsScoped"},
      {"GET", std::string("/api/v1/l2-neighbors/network/") + kUUID, "operator", 200, "ListL2NeighborsByNetwork"},
      {"GET", "/api/v1/bgp/peers/stat-history", "operator", 200, "GetBGPPeerStatHistory"},
      {"GET", "/api/v1/srlgs/for-simulation", "engineer", 200, "ListSRLGsForSimulation"},
      {"GET", "/api/v1/snmp-targets/summary", "operator", 200, "GetSNMPTargetSummary"},
      {"GET", "/api/v1/snmp-targets/uncovered", "engineer", 200, "ListDevicesWithoutSNMP"},
      {"GET", "/api/v1/snmp-targets", "engineer", 200, "ListSNMPTargets"},
      {"GET", "/api/v1/snmp-targets/", "engineer", 200, "ListSNMPTargets"},
      {"POST", "/api/v1/bgpls/peers/", "admin", 200, "CreateBGPLSPeer"},
      {"GET", std::string("/api/v1/devices/") + kUUID + "/", "operator", 200, "GetDevice"},
      {"GET", std::string("/api/v1/devices/") + kUUID + "/interfaces", "operator", 200, "ListDeviceInterfaces"},
      {"GET", "/api/v1/links/", "operator", 404, nullptr},
      // GET of one BMP target is open to all; the writes need a writer.
      {"GET", std::string("/api/v1/bgp/targets/") + kUUID, "operator", 200, "GetBMPTarget"},
      {"PUT", std::string("/api/v1/bgp/targets/") + kUUID, "operator", 403, nullptr},
      {"PUT", std::string("/api/v1/bgp/targets/") + kUUID, "engineer", 200, "UpdateBMPTarget"},
      {"POST", std::string("/api/v1/bgp/targets/") + kUUID + "/toggle", "engineer", 200, "ToggleBMPTarget"},
      {"PUT", std::string("/api/v1/bgp/targets/") + kUUID + "/toggle", "engineer", 200, "ToggleBMPTarget"},
  };
  for (const auto& c : cases) {
    Response r = h.Do(c.method, c.path, c.role);
    EXPECT_EQ(r.Status(), c.status) << c.method << " " << c.path << ": " << r.body;
    // The endpoint name is compared only for a 200, since the body of a refusal comes from the
    // chain and has no endpoint field at its top level. Those rows have a null endpoint.
    if (c.endpoint && r.Status() == 200) {
      EXPECT_EQ(Body(r)["endpoint"], c.endpoint) << c.path;
    }
  }
}

// Accepts only the 36-character hyphenated form, in either case. Braces around it, missing hyphens
// and one extra character are each refused, even though some UUID parsers take the first two. With
// two bad identifiers, as in "areas/bad/layouts/worse", the first in the path is the one named.
TEST(Dispatch, PathIdentifiersMustBeUUIDs) {
  Harness h;
  std::string upper = "0B4B5D0E-9F6A-4C1E-8A55-1D2E3F405060";
  struct Case {
    std::string path;
    int status;
    const char* message;
  } cases[] = {
      {"/api/v1/devices/" + upper, 200, nullptr},
      {"/api/v1/devices/{" + std::string(kUUID) + "}", 400, "invalid deviceID: must be a valid UUID"},
      {"/api/v1/devices/0b4b5d0e9f6a4c1e8a551d2e3f405060", 400, "invalid deviceID: must be a valid UUID"},
      {"/api/v1/devices/" + std::string(kUUID) + "x", 400, "invalid deviceID: must be a valid UUID"},
      {"/api/v1/areas/bad/layouts/worse", 400, "invalid areaID: must be a valid UUID"},
      {"/api/v1/mpls-tunnels/nope", 400, "invalid id: must be a valid UUID"},
      {"/api/v1/icon-packs/p/icons/i/png", 400, "invalid packID: must be a valid UUID"},
  };
  for (const auto& c : cases) {
    Response r = h.Do("GET", c.path, "admin");
    EXPECT_EQ(r.Status(), c.status) << c.path << ": " << r.body;
    if (c.message) {
      EXPECT_EQ(Body(r)["error"]["message"], c.message);
      EXPECT_EQ(Body(r)["error"]["code"], "BAD_REQUEST");
      // The parameter is named in the message only; the error object has no field member, and
      // clients that look for one must not find it here.
      EXPECT_FALSE(Body(r)["error"].contains("field"));
    }
  }
  // Public routes do not check their parameters this way.
  EXPECT_EQ(h.Do("GET", "/api/v1/auth/oidc/not-a-uuid/start").Status(), 200);
}

// Separates the two refusals: no credential gives 401, a credential with too low a role gives 403.
// It also shows that guards belong to routes as well as groups, for example an engineer may POST
// to l2/crawl but not DELETE l2/discovered, and an operator may acknowledge an alert but not
// delete it.
TEST(Dispatch, RolesOfGroupsAndRoutes) {
  Harness h;
  std::string alert = std::string("/api/v1/alerts/") + kUUID;
  struct Case {
    const char* method;
    std::string path;
    const char* role;
    int status;
  } cases[] = {
      {"GET", "/api/v1/snmp-targets", "operator", 403},
      {"GET", "/api/v1/srlgs", "operator", 403},
      {"GET", std::string("/api/v1/alerts/rules/") + kUUID, "operator", 403},
      {"GET", std::string("/api/v1/alerts/rules/") + kUUID, "engineer", 200},
      {"DELETE", "/api/v1/l2/discovered", "engineer", 403},
      {"DELETE", "/api/v1/l2/discovered", "admin", 200},
      {"POST", "/api/v1/l2/crawl", "engineer", 200},
      {"DELETE", alert, "operator", 403},
      {"DELETE", alert, "engineer", 200},
      {"PUT", alert + "/acknowledge", "operator", 200},
      {"PUT", std::string("/api/v1/incidents/") + kUUID + "/resolve", "operator", 200},
      {"POST", "/api/v1/traffic/boost", "operator", 200},
      {"GET", "/api/v1/users", "engineer", 403},
      {"GET", "/api/v1/users", "admin", 200},
      {"GET", "/api/v1/capabilities", "", 401},
      {"GET", "/api/v1/auth/me", "", 401},
      {"GET", "/api/v1/health", "", 200},
  };
  for (const auto& c : cases) {
    Response r = h.Do(c.method, c.path, c.role);
    EXPECT_EQ(r.Status(), c.status) << c.method << " " << c.path << " as " << c.role << ": " << r.body;
  }
  Response forbidden = h.Do("GET", "/api/v1/users", "operator");
  EXPECT_EQ(Body(forbidden)["error"]["message"], "insufficient permissions");
  EXPECT_EQ(Body(forbidden)["error"]["code"], "AUTH_FORBIDDEN");
}

// An account that must change its password is held back from the main group, but has to reach the
// routes that let it see who it is, change the password and log out. If the guard covered those
// too, the account could never get out of this state.
TEST(Dispatch, PendingPasswordChangeHoldsOnlyTheMainGroup) {
  Harness h;
  // The role is admin, so a 403 here can only come from the pending password change and not from a
  // missing permission.
  auto as_forced = [&](const char* method, const char* path) {
    return h.Do(method, path, "admin", {}, "", "127.0.0.1:1", true);
  };
  Response held = as_forced("GET", "/api/v1/capabilities");
  EXPECT_EQ(held.Status(), 403);
  EXPECT_EQ(Body(held)["error"]["message"], "password change required before accessing this resource: change it with PUT /api/v1/auth/password");
  EXPECT_EQ(as_forced("GET", "/api/v1/auth/me").Status(), 200);
  EXPECT_EQ(as_forced("PUT", "/api/v1/auth/password").Status(), 200);
  EXPECT_EQ(as_forced("POST", "/api/v1/auth/logout").Status(), 200);
}

// A known path with a wrong method answers 405 with the methods it does have; a path with no row
// answers 404. HEAD is not served by a GET row, so it gets 405 as well. For "bgp/targets/x" the
// method is judged before the identifier, or the answer would be the 400 for a bad UUID.
TEST(Dispatch, UnknownPathsAndWrongMethods) {
  Harness h;
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::vector<std::string> allow;
  } cases[] = {
      {"GET", "/api/v1/auth/login", 405, {"POST"}},
      {"DELETE", "/api/v1/settings", 405, {"GET", "PUT"}},
      {"HEAD", "/api/v1/health", 405, {"GET"}},
      {"PATCH", std::string_view("/api/v1/bgp/targets/x").data(), 405, {"GET", "PUT", "DELETE"}},
      {"GET", "/api/v1/no-such-thing", 404, {}},
      {"GET", "/elsewhere", 404, {}},
      {"GET", "/", 404, {}},
  };
  for (const auto& c : cases) {
    Response r = h.Do(c.method, c.path, "admin");
    EXPECT_EQ(r.Status(), c.status) << c.method << " " << c.path;
    std::vector<std::string> allow;
    // Collects each Allow header value as its own entry and compares them in order, so one joined
    // value such as "GET, PUT" or another order fails the comparison.
    for (auto v : r.headers.Values("Allow")) allow.emplace_back(v);
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.path;
    auto j = Body(r);
    if (c.status == 404) {
      EXPECT_EQ(j["error"]["code"], "NOT_FOUND");
      EXPECT_EQ(j["error"]["message"], "endpoint not found");
    } else {
      EXPECT_EQ(j["error"]["code"], "METHOD_NOT_ALLOWED");
      EXPECT_EQ(j["error"]["message"], "method not allowed");
    }
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
}

TEST(Dispatch, OnlyBoundRowsAreServed) {
  Bindings b;
  b["Login"] = Stub([](Request&, Response& res) { res.status = 200; });
  b["GetDevice"] = Stub([](Request&, Response& res) { res.status = 200; });
  Harness h(b);
  EXPECT_EQ(h.built.registered.size(), 2u);
  // With two rows bound, each remaining row must be listed as not implemented, so that registered
  // and not_implemented together account for the whole table.
  EXPECT_EQ(h.built.not_implemented.size(), Routes().size() - 2);
  EXPECT_EQ(h.Do("POST", "/api/v1/auth/login").Status(), 200);
  EXPECT_EQ(h.Do("GET", std::string("/api/v1/devices/") + kUUID, "admin").Status(), 200);

  // Rows of the table with no handler answer 501 naming the endpoint, with or without
  // credentials; paths that are no row still answer 404, and a method that is no row
  // on a known path 405.
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* endpoint;  // for 501
  } cases[] = {
      {"GET", "/api/v1/health", 501, "handleHealth"},
      {"DELETE", std::string("/api/v1/devices/") + kUUID, 501, "DeleteDevice"},
      {"PUT", "/api/v1/auth/password", 501, "ChangePassword"},
      {"GET", "/api/v1/healthz", 404, ""},
      {"GET", "/api/v1/devicez/" + std::string(kUUID), 404, ""},
      {"GET", "/api/v1/auth/login", 405, ""},
  };
  for (const auto& c : cases) {
    // Sent without a role on purpose. An unbound row answers 501 before any authentication, so
    // DELETE of a device gives 501 here and not the 401 that a bound one would give.
    Response r = h.Do(c.method, c.path);
    EXPECT_EQ(r.Status(), c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.status != 501) continue;
    auto j = Body(r);
    EXPECT_EQ(j["error"]["code"], "NOT_IMPLEMENTED") << r.body;
    EXPECT_EQ(j["error"]["message"], std::string("not implemented in this build: ") + c.endpoint) << r.body;
    EXPECT_EQ(j["error"]["endpoint"], c.endpoint) << r.body;
  }
}

TEST(Bindings, AnEndpointIsBoundOnceAndOnlyIfTheTableHasIt) {
  auto ok = [](Request&, Response& res) { res.status = 200; };
  // Answers 418 so that it can be told apart from the first handler: if the second binding of
  // Login replaced the first, the request further down would show 418 instead of 200.
  auto other = [](Request&, Response& res) { res.status = 418; };
  Bindings fine;
  fine["Login"] = Stub(ok);
  fine["GetDevice"] = Stub(ok);
  EXPECT_TRUE(CheckBindings(fine));

  Bindings twice;
  twice["Login"] = Stub(ok);
  twice["GetDevice"] = Stub(ok);
  // Assigning the same name again does not overwrite as it would in a std::map. The bindings keep
  // the first handler and remember the repeat, which CheckBindings then reports by name.
  twice["Login"] = Stub(other);
  auto st = CheckBindings(twice);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "endpoint bound twice: Login");
  // The first binding stays: the second never replaces it silently.
  Harness h(twice);
  EXPECT_EQ(h.Do("POST", "/api/v1/auth/login").Status(), 200);

  Bindings typo;
  typo["Login"] = Stub(ok);
  typo["GetDevise"] = Stub(ok);
  st = CheckBindings(typo);
  // The misspelt name is an error even though its handler is well formed, because the row it was
  // meant for would go on answering 501 with nothing to point at the cause.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "endpoint bound but not in the route table: GetDevise");
}

TEST(OpenAPI, DocumentCoversEveryBoundRouteAndIsValid) {
  Harness h;
  Response r = h.Do("GET", std::string(kOpenAPIPath));
  ASSERT_EQ(r.Status(), 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  auto doc = Body(r);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  size_t operations = 0;
  // Each path item holds one member per method, so the sum of their sizes is the number of
  // operations. It has to equal the number of registered rows, which rules out both missing
  // operations and extra ones.
  for (const auto& [path, item] : doc["paths"].items()) operations += item.size();
  EXPECT_EQ(operations, h.built.registered.size());
  for (const Route& row : Routes()) {
    std::string method(row.method);
    // OpenAPI writes methods as lower-case keys while the route table has them in upper case. The
    // cast to unsigned char is needed because std::tolower is undefined for negative values other
    // than EOF.
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string path(row.pattern);
    // Must be an ASSERT, and come before the lookups: operator[] on a non-const nlohmann object
    // inserts a null for a missing key, so later checks would read an empty operation instead of
    // reporting the absent one.
    ASSERT_TRUE(doc["paths"].contains(path) && doc["paths"][path].contains(method)) << row.method << " " << path;
    const auto& op = doc["paths"][path][method];
    EXPECT_EQ(op["x-lantix-group"], std::string(GroupName(row.group))) << path;
    if (row.guard != Guard::kNone) {
      EXPECT_EQ(op["x-lantix-guard"], std::string(GuardText(row.guard))) << path;
    }
    EXPECT_TRUE(op["x-lantix-body-limit"].is_number_integer()) << path;
    // Public rows have an empty security list and the other groups a filled one. The comparison
    // works in both directions, so a protected row documented as open fails just as a public row
    // documented as protected does.
    EXPECT_EQ(op["security"].empty(), row.group == Group::kPublic) << path;
    size_t braces = std::count(path.begin(), path.end(), '{');
    size_t in_path = 0;
    for (const auto& p : op.value("parameters", nlohmann::json::array())) in_path += p["in"] == "path" ? 1 : 0;
    // Counts the '{' in the pattern against the declared path parameters.
    // "/devices/{deviceID}/interfaces" has one brace and needs exactly one parameter in "path";
    // query parameters are not counted.
    EXPECT_EQ(in_path, braces) << path;
  }
  // Rows bound with a declaration of no body carry none.
  EXPECT_FALSE(doc["paths"]["/collectors"]["post"].contains("requestBody"));
  EXPECT_EQ(doc["paths"]["/auth/login"]["post"]["x-lantix-guard"], "login limiter");
  // Errors are described in the shape and media type each group answers them in.
  EXPECT_EQ(doc["paths"]["/scim/v2/Users"]["get"]["responses"]["400"]["content"]["application/scim+json"]["schema"]
               ["$ref"],
            "#/components/schemas/SCIMError");
  EXPECT_TRUE(doc["paths"]["/users"]["get"]["responses"].contains("400"));
  EXPECT_EQ(doc["paths"]["/admin/restore/database"]["post"]["x-lantix-body-limit"], config::APIConfig{}.MaxRestoreSize);

  // Only bound rows are described.
  Bindings few;
  few["Login"] = Stub([](Request&, Response& res) { res.status = 200; });
  Harness small(few);
  auto only = Body(small.Do("GET", std::string(kOpenAPIPath)));
  // Of the whole table only Login is bound, so a single path may appear. Rows that answer 501 are
  // left out of the document.
  EXPECT_EQ(only["paths"].size(), 1u);
  EXPECT_TRUE(only["paths"].contains("/auth/login"));

  // A real validator agrees, and so does the linter with its recommended rules; a
  // document without its info object is refused by both.
  std::string why;
  const std::string cli = testing::OpenAPIValidator(&why);
  if (cli.empty()) {
    LANTIX_MISSING_PEER() << why;
  }
  std::string out;
  EXPECT_TRUE(testing::ValidatesAs31(cli, BodyText(r), &out)) << out.substr(0, 3000);
  // Works on a copy, so the document from the response stays whole for the linter. Both tools must
  // refuse the copy without its info object; without that check, a tool that accepts anything
  // would let the positive checks pass too.
  auto broken = doc;
  broken.erase("info");
  EXPECT_FALSE(testing::ValidatesAs31(cli, broken.dump(), &out));
  const std::string lint = testing::RedoclyCLI(&why);
  if (lint.empty()) {
    LANTIX_MISSING_PEER() << why;
  }
  EXPECT_TRUE(testing::LintsClean(lint, BodyText(r), &out)) << out.substr(0, 6000);
  EXPECT_FALSE(testing::LintsClean(lint, broken.dump(), &out));
}

// Origins are compared as exact text: a capital letter in the host or a slash at the end is enough
// to lose the cross-origin headers. A foreign origin still gets its 200, only without those
// headers, since it is the browser that enforces them. OPTIONS answers 204 with no body even for a
// path that has no row.
TEST(GlobalChain, CrossOriginAndSecurityHeaders) {
  Harness h;
  struct Case {
    const char* method;
    const char* path;
    const char* origin;
    int status;
    bool cors;
  } cases[] = {
      {"OPTIONS", "/api/v1/nowhere", "", 204, false},
      {"OPTIONS", "/api/v1/users", "https://ui.example.test", 204, true},
      {"OPTIONS", "/api/v1/users", "https://UI.example.test", 204, false},
      {"OPTIONS", "/api/v1/users", "https://ui.example.test/", 204, false},
      {"GET", "/api/v1/health", "https://ui.example.test", 200, true},
      {"GET", "/api/v1/health", "https://evil.example.test", 200, false},
  };
  for (const auto& c : cases) {
    std::vector<httpd::Headers::Line> hdrs;
    if (*c.origin) hdrs.push_back({"Origin", c.origin});
    Response r = h.Do(c.method, c.path, "", hdrs);
    EXPECT_EQ(r.Status(), c.status) << c.method << " " << c.origin;
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty());
    }
    // Expected on each answer, also where no Origin was sent. The response depends on that header,
    // so a shared cache that was not told so could hand the answer for one origin to another.
    EXPECT_EQ(r.headers.Get("Vary"), "Origin");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(r.headers.Has("Access-Control-Allow-Origin"), c.cors) << c.method << " " << c.origin;
    if (c.cors) {
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-API-Key, If-None-Match");
      EXPECT_EQ(r.headers.Get("Access-Control-Expose-Headers"), "ETag");
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(r.headers.Get("Access-Control-Max-Age"), "3600");
    }
  }
}

// Unpacks a gzip body in a single call. The output buffer is 64 KiB, ample for the small JSON of
// the stubs; a test with a larger body would need a bigger one.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // The 15 is zlib's largest window and the added 16 makes it accept a gzip header and trailer
  // only. A zlib or raw deflate stream therefore does not decode, which helps to prove that the
  // body really is what Content-Encoding says.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  // zlib declares next_in as non-const although inflate only reads from it, hence the const_cast.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  // total_out is the number of bytes produced, so this cuts off the zero bytes left over from the
  // preallocated buffer. Without it the comparison with the plain body would fail on length.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(GlobalChain, CompressesOnlyJSONAndText) {
  Harness h;
  Response plain = h.Do("GET", "/api/v1/health");
  // gzip is expected although the client gives it the lower weight (0.9 against the implied 1 of
  // deflate), so the choice follows the server's order among the acceptable encodings. Only q=0
  // rules an encoding out, as the later request shows.
  Response gz = h.Do("GET", "/api/v1/health", "", {{"Accept-Encoding", "deflate, gzip;q=0.9"}});
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(gz.body), plain.body);
  Response df = h.Do("GET", "/api/v1/health", "", {{"Accept-Encoding", "deflate"}});
  EXPECT_EQ(df.headers.Get("Content-Encoding"), "deflate");
  Response refused = h.Do("GET", "/api/v1/health", "", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_FALSE(refused.headers.Has("Content-Encoding"));
  Response csv = h.Do("GET", "/api/v1/devices/export", "operator", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(csv.Status(), 200);
  EXPECT_FALSE(csv.headers.Has("Content-Encoding"));
}

TEST(GlobalChain, BodyLimits) {
  config::APIConfig api;
  // Zero means no limit for the database restore, so the body that is refused elsewhere must pass
  // there. The configuration restore is not affected by this setting and keeps its own 10 MiB.
  api.MaxRestoreSize = 0;
  Harness h(StubBindings(), api);
  // One byte over 20 MiB, or 20,971,521 bytes. The chain marks such a request and still calls the
  // endpoint, which is why the result is read from the stub's body_too_large and not from the
  // status.
  std::string big((20 << 20) + 1, 'x');
  Response over = h.Do("POST", "/api/v1/auth/login", "", {}, big);
  EXPECT_EQ(Body(over)["body_too_large"], true);
  Response restore = h.Do("POST", "/api/v1/admin/restore/database", "admin", {}, big);
  EXPECT_EQ(Body(restore)["body_too_large"], false);
  // The two sides of the 10 MiB limit: 10,485,761 bytes are too many, and exactly 10,485,760 still
  // fit.
  Response config_restore = h.Do("POST", "/api/v1/admin/restore", "admin", {}, std::string((10 << 20) + 1, 'x'));
  EXPECT_EQ(Body(config_restore)["body_too_large"], true);
  Response fits = h.Do("POST", "/api/v1/admin/restore", "admin", {}, std::string(10 << 20, 'x'));
  EXPECT_EQ(Body(fits)["body_too_large"], false);
}

TEST(Limiters, LoginBucketIsSharedAndRefreshIsNot) {
  Harness h;
  // Three logins, one MFA step and one enrolment use up the shared burst of 5, so the next login
  // is the sixth request and gets 429. A token returns only every 12 seconds, far longer than this
  // test takes. The refresh route still answers because it has a separate limiter.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.Do("POST", "/api/v1/auth/login").Status(), 200) << i;
  EXPECT_EQ(h.Do("POST", "/api/v1/auth/login/mfa").Status(), 200);
  EXPECT_EQ(h.Do("POST", "/api/v1/auth/login/mfa/enroll").Status(), 200);
  Response sixth = h.Do("POST", "/api/v1/auth/login");
  EXPECT_EQ(sixth.Status(), 429);
  EXPECT_EQ(sixth.headers.Get("Retry-After"), "60");
  EXPECT_EQ(Body(sixth)["error"]["code"], "RATE_LIMITED");
  EXPECT_EQ(Body(sixth)["error"]["message"], "too many requests, please try again later");
  EXPECT_EQ(h.Do("POST", "/api/v1/auth/refresh").Status(), 200);
  // Another address has its own bucket.
  EXPECT_EQ(h.Do("POST", "/api/v1/auth/login", "", {}, "", "127.0.0.2:1").Status(), 200);
}

// The SCIM routes' limiter refuses as SCIM clients read refusals: the SCIM error
// object as application/scim+json, not the API's own error body; the other groups keep
// theirs.
TEST(Limiters, SCIMRefusesInSCIMForm) {
  Harness h;
  int status = 200;
  Response last;
  // The SCIM limiter holds 30 tokens and gains one per second, so 40 requests run it dry unless
  // they take about 10 seconds. The bound ends the loop if the limiter never refuses, and the
  // assertion after it then says so.
  for (int i = 0; i < 40 && status != 429; ++i) {
    last = h.Do("GET", "/api/v1/scim/v2/Users", "", {{"Authorization", "Bearer t"}});
    status = last.Status();
  }
  ASSERT_EQ(status, 429) << "the SCIM limiter never refused";
  EXPECT_EQ(last.headers.Get("Content-Type"), "application/scim+json");
  EXPECT_EQ(last.headers.Get("Retry-After"), "60");
  EXPECT_EQ(Body(last), nlohmann::json::parse(R"({"detail":"too many requests, please try again later",
      "schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"429"})"));
  status = 200;
  // The ordinary group holds 200 tokens and gains 50 per second. 400 requests exceed that as long
  // as they take less than about 4 seconds, since 200 + 4 x 50 = 400.
  for (int i = 0; i < 400 && status != 429; ++i) {
    last = h.Do("GET", "/api/v1/devices", "operator");
    status = last.Status();
  }
  ASSERT_EQ(status, 429);
  EXPECT_EQ(last.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Body(last)["error"]["code"], "RATE_LIMITED");
}

// The self-service budget (3, then one per 20 s) counts authentication attempts only:
// answers that refuse the request's form give their token back.
TEST(Limiters, SelfServiceCountsOnlyAuthenticationAttempts) {
  Bindings b;
  for (const Route& r : Routes()) {
    // Skipped here and bound once below. Binding it in the loop too would keep the loop's stub,
    // because the first binding of a name stays.
    if (r.endpoint == "ChangePassword") continue;
    b[std::string(r.endpoint)] = Stub([](Request&, Response& res) { res.status = 200; });
  }
  // 400 for a body without the fields, 415 for a wrong type, 401 for a wrong password.
  b["ChangePassword"] = Stub([](Request& req, Response& res) {
    if (req.body == "form") return httpd::JSONError(res, 415, "unsupported media type");
    if (req.body.find("current_password") == std::string::npos) return httpd::JSONError(res, 400, "missing");
    httpd::JSONError(res, 401, "current password is incorrect");
  });
  Harness h(b);
  auto put = [&](std::string body) { return h.Do("PUT", "/api/v1/auth/password", "viewer", {}, body).Status(); };
  // Twenty badly formed requests go through a budget of 3. If the 400 or 415 answers kept their
  // tokens, the fourth request would already be a 429.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(put("{}"), 400) << i;
    EXPECT_EQ(put("form"), 415) << i;
  }
  // The 401 answers are real password attempts and keep their tokens, so exactly three fit and the
  // fourth is refused. Since one token takes 20 seconds to return, the refill plays no part.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(put(R"({"current_password":"x","new_password":"y"})"), 401) << i;
  EXPECT_EQ(put(R"({"current_password":"x","new_password":"y"})"), 429);
  // Out of budget, even a malformed request is refused before it is read.
  EXPECT_EQ(put("{}"), 429);
}

TEST(Limiters, RealIPOnlyFromTrustedProxies) {
  Harness h;
  // Through a trusted (loopback) proxy each client has its own bucket.
  for (int client = 0; client < 2; ++client) {
    std::string ip = "203.0.113." + std::to_string(client + 1);
    for (int i = 0; i < 5; ++i) {
      Response r = h.Do("POST", "/api/v1/auth/login", "", {{"X-Real-IP", ip}});
      EXPECT_EQ(r.Status(), 200);
      EXPECT_EQ(Body(r)["client"], ip);
    }
  }
  // From an untrusted peer the header is ignored: both "clients" share its bucket.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(h.Do("POST", "/api/v1/auth/login", "", {{"X-Real-IP", "198.51.100.9"}}, "", "192.0.2.7:9").Status(), 200);
  Response shared = h.Do("POST", "/api/v1/auth/login", "", {{"X-Real-IP", "198.51.100.10"}}, "", "192.0.2.7:9");
  EXPECT_EQ(shared.Status(), 429);
  // Header texts that are not one address leave the peer address.
  for (const char* bad : {"word", "10.0.0.1, 10.0.0.2", "10.0.0.1:80"}) {
    Response r = h.Do("POST", "/api/v1/auth/refresh", "", {{"X-Real-IP", bad}}, "", "127.0.0.9:1");
    EXPECT_EQ(Body(r)["client"], "127.0.0.9") << bad;
  }
}

// The listener's admission of a request on its header: the route's body limit, and
// no body at all for what will be refused or answered without one.
TEST(Admission, BodyLimitsByRouteAndRefusalsWithoutBody) {
  config::APIConfig api;
  api.MaxRestoreSize = 123456;
  Harness h(StubBindings(), api);
  // Not a valid token, yet enough to have the body read: admission looks only at whether a
  // credential is present, and its validity is judged later by the pre-check or the chain. An
  // empty cookie value counts as no credential.
  std::string cookie = "lantix_access=x";
  struct Case {
    std::string method, path;
    std::vector<httpd::Headers::Line> headers;
    bool read_body;
    int64_t limit;  // when the body is read
  } cases[] = {
      {"POST", "/api/v1/auth/login", {}, true, 8 << 10},
      {"POST", "/api/v1/auth/login/mfa/enroll/confirm", {}, true, 8 << 10},
      {"POST", "/api/v1/auth/refresh", {}, true, 8 << 10},
      {"POST", std::string("/api/v1/auth/saml/") + kUUID + "/acs", {}, true, 256 << 10},
      {"PUT", "/api/v1/auth/password", {{"Cookie", cookie}}, true, 8 << 10},
      {"PUT", "/api/v1/settings", {{"Cookie", cookie}}, true, 20 << 20},
      {"PUT", "/api/v1/settings", {{"X-API-Key", "k"}}, true, 20 << 20},
      {"POST", "/api/v1/admin/restore", {{"Cookie", cookie}}, true, 10 << 20},
      {"POST", "/api/v1/admin/restore/database", {{"Cookie", cookie}}, true, 123456},
      {"POST", "/api/v1/scim/v2/Users", {{"Authorization", "Bearer t"}}, true, 20 << 20},
      // Refused before any body: no credentials where the route needs them, an
      // empty cookie, an unknown path, a wrong method, a preflight. (The harness
      // has no SCIM token check, so SCIM asks for no credential here.)
      {"PUT", "/api/v1/settings", {}, false, 0},
      {"PUT", "/api/v1/settings", {{"Cookie", "lantix_access="}}, false, 0},
      {"POST", "/api/v1/nowhere", {}, false, 0},
      {"DELETE", "/api/v1/settings", {{"Cookie", cookie}}, false, 0},
      {"OPTIONS", "/api/v1/auth/login", {}, false, 0},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.target = req.raw_path = req.path = c.path;
    for (const auto& hd : c.headers) req.headers.Add(hd.name, hd.value);
    req.remote_addr = "198.51.100.20:1";
    httpd::Admission a = h.built.admit(req);
    EXPECT_EQ(a.read_body, c.read_body) << c.method << " " << c.path;
    // The limit is compared only where the body is read, as it has no meaning for a request that
    // is refused on its header.
    if (c.read_body) {
      EXPECT_EQ(a.body_limit, c.limit) << c.method << " " << c.path;
    }
  }
  // The chain holds the same limit when it is called without the listener.
  EXPECT_FALSE(Body(h.Do("POST", "/api/v1/auth/login", "", {}, std::string(8 << 10, 'x'), "198.51.100.22:1"))
                   ["body_too_large"]);
  EXPECT_TRUE(Body(h.Do("POST", "/api/v1/auth/login", "", {}, std::string((8 << 10) + 1, 'x'), "198.51.100.22:1"))
                  ["body_too_large"]);
}

// Who a request counts as in the listener's lines: the account its credential names
// (a cookie's by its token's signature alone, a key's once the key's owner is known),
// never the credential as sent; else, and for a credential that names no account yet,
// its client's network. A read may have its lock wait shortened, and then to the busy
// lock wait, its own flag of running out kept.
TEST(Admission, CallersByAccountOrNetworkAndReadsLockWaitsShortened) {
  Harness h;
  auto admit = [&](std::string method, std::string path, std::vector<httpd::Headers::Line> headers,
                   std::string remote = "198.51.100.20:1") {
    Request req;
    req.method = method;
    req.target = req.raw_path = req.path = path;
    for (const auto& hd : headers) req.headers.Add(hd.name, hd.value);
    req.remote_addr = remote;
    httpd::Admission a = h.built.admit(req);
    // The context is returned along with the admission because the request dies with this lambda,
    // and the lock-wait check below needs what admission put on it.
    return std::make_pair(a, req.ctx);
  };
  const std::string devices = "/api/v1/devices";
  auto caller = [&](std::vector<httpd::Headers::Line> headers, std::string remote = "198.51.100.20:1") {
    return admit("GET", devices, std::move(headers), std::move(remote)).first.caller;
  };
  const std::string alice = "11111111-1111-1111-1111-11111111aaaa", bob = "22222222-2222-2222-2222-22222222bbbb";
  auto token = [](const std::string& uid) {
    return "lantix_access=" + *auth::IssueAccessToken(TokenConfig(), uid, "u", "operator");
  };
  // Without a credential (a public route), the client's network.
  const std::string network = admit("POST", "/api/v1/auth/login", {}).first.caller;
  EXPECT_EQ(network, "net:198.51.100.0");
  const std::string one = caller({{"Cookie", token(alice)}});
  EXPECT_NE(one, network);
  // 14 is the length of "lantix_access=", so this searches the caller for the bare token. The
  // caller text may end up in log lines, where a usable credential must not appear.
  EXPECT_EQ(one.find(token(alice).substr(14)), std::string::npos) << one;  // the credential is not kept
  // Another session of the same account, from anywhere, is the same caller; another
  // account's is not.
  EXPECT_EQ(caller({{"Cookie", token(alice)}}, "203.0.113.9:2"), one);
  EXPECT_NE(caller({{"Cookie", token(bob)}}), one);
  // A forged or expired cookie names no account: its network.
  EXPECT_EQ(caller({{"Cookie", "lantix_access=forged"}}), network);
  // A key not looked up yet counts as its network; once a request of it passed the
  // check, as its owner, with the owner's sessions.
  EXPECT_EQ(caller({{"X-API-Key", "key-of-" + alice}}), network);
  // This request passes authentication, and that is the moment the router learns whose key it is.
  // Admission before it could only use the network; after it the same key counts as alice, also
  // from another address.
  EXPECT_EQ(Body(h.Do("GET", "/api/v1/networks", "", {{"X-API-Key", "key-of-" + alice}}))["endpoint"], "ListNetworks");
  EXPECT_EQ(caller({{"X-API-Key", "key-of-" + alice}}), one);
  EXPECT_EQ(caller({{"X-API-Key", "key-of-" + alice}}, "203.0.113.9:2"), one);
  EXPECT_EQ(caller({{"X-API-Key", "made-up"}}), network);
  (void)h.Do("GET", "/api/v1/networks", "", {{"X-API-Key", "made-up"}});
  // A key that was tried and refused teaches nothing, so it stays with its network. Were each
  // made-up key a caller of its own, a client could get a new identity by changing the key.
  EXPECT_EQ(caller({{"X-API-Key", "made-up"}}), network);
  // A SCIM request counts as its bearer token, whatever key it carries beside it.
  Harness with_scim(StubBindings(), {}, true);
  auto scim = [&](std::vector<httpd::Headers::Line> headers) {
    Request req;
    req.method = "GET";
    req.target = req.raw_path = req.path = "/api/v1/scim/v2/Users";
    for (const auto& hd : headers) req.headers.Add(hd.name, hd.value);
    req.remote_addr = "198.51.100.20:1";
    return with_scim.built.admit(req).caller;
  };
  const std::string bearer = scim({{"Authorization", "Bearer t"}, {"X-API-Key", "junk-1"}});
  // The bearer token is the same and only the key beside it changes, so the caller must not
  // change. The next check turns this round, with the same key and another token.
  EXPECT_EQ(bearer, scim({{"Authorization", "Bearer t"}, {"X-API-Key", "junk-2"}}));
  EXPECT_NE(bearer, scim({{"Authorization", "Bearer u"}, {"X-API-Key", "junk-1"}}));
  EXPECT_NE(bearer, network);
  // Without a credential (a public route), the network: a /24, a /64.
  auto open_caller = [&](std::string remote) {
    return admit("POST", "/api/v1/auth/login", {}, std::move(remote)).first.caller;
  };
  EXPECT_EQ(open_caller("198.51.100.20:1"), open_caller("198.51.100.99:7"));
  EXPECT_NE(open_caller("198.51.100.20:1"), open_caller("198.51.101.20:1"));
  EXPECT_EQ(open_caller("[2001:db8:1:2::1]:1"), open_caller("[2001:db8:1:2:ffff::9]:1"));
  EXPECT_NE(open_caller("[2001:db8:1:2::1]:1"), open_caller("[2001:db8:1:3::1]:1"));
  // A read may have its lock wait shortened, to the busy lock wait.
  auto [read, read_ctx] = admit("GET", devices, {{"Cookie", "lantix_access=one"}});
  ASSERT_TRUE(read.shorten_lock_wait);
  Request started;
  started.ctx = read_ctx;
  read.shorten_lock_wait(started);
  const store::SessionLimits* limits = store::GetSessionLimits(started.ctx);
  ASSERT_NE(limits, nullptr);
  EXPECT_EQ(limits->lock_timeout, std::chrono::milliseconds(250));
  // Compares pointers, not values: the shortened limits must share the flag object of the original
  // request. With a flag of its own, a lock wait that gave up would be recorded where the
  // request's final answer does not look.
  EXPECT_EQ(limits->ran_out, store::GetSessionLimits(read_ctx)->ran_out);  // still the request's own flag
}

// However a handler answered, a request whose context ended answers 503 "request timed
// out" (a 5xx only: a 404 or a 200 stays the handler's), and a store error that is a
// timeout answers the same where the handler asks writeInternalError.
TEST(Admission, ARequestOutOfTimeAnswers503) {
  struct Case {
    std::string name;
    bool ended, ran_out;
    int status;
    std::string message;
    int want;
    std::string want_message;
  } cases[] = {
      {"a 500 after the deadline", true, false, 500, "internal server error", 503, "request timed out"},
      {"another 503 after the deadline", true, false, 503, "authentication is unavailable, try again", 503,
       "request timed out"},
      {"a 404 after the deadline", true, false, 404, "not found", 404, "not found"},
      {"a 500 in time", false, false, 500, "internal server error", 500, "internal server error"},
      {"a 503 of its own in time", false, false, 503, "service unavailable: the database cannot be reached", 503,
       "service unavailable: the database cannot be reached"},
      // A statement gave up on a lock and the handler answered its own 500.
      {"a 500 after a lock wait gave up", false, true, 500, "failed to create session", 503, "request timed out"},
      {"a 409 after a lock wait gave up", false, true, 409, "already exists", 409, "already exists"},
  };
  for (const auto& c : cases) {
    Bindings b = StubBindings();
    Bindings only;
    for (const auto& [name, bound] : b) {
      // ListDevices is left out of the copy so that its only binding is the one made below; a
      // second binding of the same name would not replace the first.
      if (name == "ListDevices") continue;
      only[name] = bound;
    }
    only["ListDevices"] = Stub([c](Request& req, Response& res) {
      if (c.ended) {
        // A timeout of zero gives a context that has already ended. It is stored back on req,
        // which the chain sees after the handler returns, so the chain finds the request out of
        // time when it looks at the answer.
        auto [ctx, cancel] = Context::WithTimeout(req.ctx, std::chrono::milliseconds(0));
        req.ctx = ctx;
      }
      if (c.ran_out) {
        const store::SessionLimits* limits = store::GetSessionLimits(req.ctx);
        ASSERT_NE(limits, nullptr);
        // Sets the flag that tells of a statement giving up on a lock, while the context itself is
        // still alive. The two causes are tested apart, and either one alone must turn a 5xx into
        // the 503.
        limits->ran_out->store(true);
      }
      httpd::JSONError(res, c.status, c.message);
    });
    Harness h(std::move(only));
    // As the listener does: its admission puts the route's session limits on the request.
    Request req;
    req.method = "GET";
    req.target = "/api/v1/devices?area_id=x";
    req.raw_path = req.path = "/api/v1/devices";
    req.query = "area_id=x";
    auto tok = auth::IssueAccessToken(TokenConfig(), "11111111-1111-1111-1111-111111111111", "u-admin", "admin", {});
    req.headers.Add("Cookie", "lantix_access=" + *tok);
    req.remote_addr = "127.0.0.1:40000";
    (void)h.built.admit(req);
    Response r;
    h.built.handler(req, r);
    EXPECT_EQ(r.Status(), c.want) << c.name;
    EXPECT_EQ(Body(r)["error"]["message"], c.want_message) << c.name;
  }
}

// A limiter that judged a request at admission does not charge it again in the
// chain, and its refusal is answered by the chain as before.
TEST(Admission, LimiterChargesOncePerRequest) {
  Harness h;
  // Each round takes one token from the burst of 5. If admission and the chain both charged, the
  // first two rounds would use four, the third admission the fifth, and the third call of the
  // handler would answer 429. The same Request goes to both calls, since the chain has to know
  // that it was already judged.
  for (int i = 0; i < 5; ++i) {
    Request req;
    req.method = "POST";
    req.target = req.raw_path = req.path = "/api/v1/auth/login";
    req.remote_addr = "198.51.100.21:1";
    ASSERT_TRUE(h.built.admit(req).read_body) << i;
    Response res;
    h.built.handler(req, res);
    EXPECT_EQ(res.Status(), 200) << "attempt " << i + 1 << " is charged once, not twice";
  }
  Request req;
  req.method = "POST";
  req.target = req.raw_path = req.path = "/api/v1/auth/login";
  req.remote_addr = "198.51.100.21:1";
  // The sixth request is refused at admission only by not reading its body; the 429 with its
  // Retry-After comes from the handler afterwards.
  EXPECT_FALSE(h.built.admit(req).read_body);
  Response res;
  h.built.handler(req, res);
  EXPECT_EQ(res.Status(), 429);
  EXPECT_EQ(res.headers.Get("Retry-After"), "60");
  // The header rewrite applies at admission already: a trusted proxy's client has its
  // own bucket there.
  Request proxied;
  proxied.method = "POST";
  proxied.target = proxied.raw_path = proxied.path = "/api/v1/auth/login";
  proxied.remote_addr = "127.0.0.1:1";
  proxied.headers.Add("X-Real-IP", "203.0.113.50");
  // This client has no requests yet, so it is admitted. The ClientIP check after it shows that
  // admission itself has replaced the peer address on the request.
  EXPECT_TRUE(h.built.admit(proxied).read_body);
  EXPECT_EQ(proxied.ClientIP(), "203.0.113.50");
}

// The chain run on a request's header alone (the listener's pre-check, before any
// body is read): a credential that does not hold, a role below the route's or a
// pending password change is answered there as the chain answers it, without the
// endpoint; a request that passes is left unanswered, and the run after its body
// reaches the endpoint without checking the credential again.
TEST(Admission, PrecheckAnswersBeforeTheBodyAndAuthenticatesOnce) {
  std::atomic<int> checks{0}, reached{0};
  RouterDeps deps;
  deps.api.CORSOrigins = {"https://ui.example.test"};
  // Wraps the cookie check with a counter around the whole middleware, so refused credentials are
  // counted as well. Both counters are captured by reference and are declared before the router,
  // so they outlive it.
  deps.authenticate = [&checks](httpd::Handler next) -> httpd::Handler {
    httpd::Handler inner = CookieAuth()(std::move(next));
    return [&checks, inner](Request& req, Response& res) {
      ++checks;
      inner(req, res);
    };
  };
  for (const Route& r : Routes())
    if (r.endpoint != "ImportIconPack")
      deps.bindings[std::string(r.endpoint)] = Stub([](Request&, Response& res) { res.status = 200; });
  // Echoes the request body, which shows that the run after the pre-check sees the body that
  // arrived in between.
  deps.bindings["ImportIconPack"] = Stub([&reached](Request& req, Response& res) {
    ++reached;
    res.status = 200;
    res.body = req.body;
  });
  BuiltRouter built = BuildRouter(std::move(deps));
  auto cookie = [](std::string role, bool force = false) {
    std::vector<auth::ClaimsOption> opts;
    if (force) opts.push_back(auth::WithForcePasswordChange());
    return "lantix_access=" + *auth::IssueAccessToken(TokenConfig(), "11111111-1111-1111-1111-111111111111",
                                                       "u-" + role, role, opts);
  };
  struct Case {
    std::string method, path, cookie;
    int status;  // of the pre-check; 0: it lets the body be read
    std::string message;
  } cases[] = {
      {"POST", "/api/v1/icon-packs/import", "lantix_access=x", 401, "invalid or expired token"},
      {"POST", "/api/v1/icon-packs/import", cookie("operator"), 403, "insufficient permissions"},
      {"POST", "/api/v1/admin/restore/database", cookie("engineer"), 403, "insufficient permissions"},
      {"PUT", "/api/v1/settings", cookie("admin", true), 403,
       "password change required before accessing this resource: change it with PUT /api/v1/auth/password"},
      {"POST", "/api/v1/icon-packs/import", cookie("engineer"), 0, ""},
      {"PUT", "/api/v1/auth/password", cookie("operator", true), 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.cookie.substr(0, 20));
    Request req;
    req.method = c.method;
    req.target = req.raw_path = req.path = c.path;
    req.headers.Add("Cookie", c.cookie);
    req.remote_addr = "198.51.100." + std::to_string(30 + n++) + ":1";
    httpd::Admission a = built.admit(req);
    ASSERT_TRUE(a.read_body);
    ASSERT_TRUE(a.precheck);
    // Reset after admission, so that the counts cover the pre-check and the run that follows it
    // and nothing from an earlier case.
    checks = 0;
    reached = 0;
    Response pre;
    a.precheck(req, pre);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(reached, 0);
    // The marker must be cleared when the pre-check returns. The same Request is used for the full
    // run, which would otherwise stop short of the endpoint as well.
    EXPECT_FALSE(req.precheck.running);
    if (c.status != 0) {
      EXPECT_EQ(pre.Status(), c.status);
      EXPECT_EQ(Body(pre)["error"]["message"], c.message);
      EXPECT_EQ(pre.headers.Get("X-Content-Type-Options"), "nosniff") << "the global chain's headers";
      continue;
    }
    // Nothing written is how the pre-check says "go on": the caller reads the body and runs the
    // handler on the same Request. The passed flag is what lets that second run skip the
    // credential check.
    EXPECT_FALSE(pre.Written());
    EXPECT_TRUE(req.precheck.passed);
    req.body = "the body";
    Response res;
    built.handler(req, res);
    // Still 1 after two runs of the chain. The counter was not reset in between, so a second check
    // of the credential would show as 2.
    EXPECT_EQ(checks, 1) << "the credential is checked once";
    if (c.path == "/api/v1/icon-packs/import") {
      EXPECT_EQ(reached, 1);
      EXPECT_EQ(res.body, "the body");
    } else {
      EXPECT_EQ(res.Status(), 200);
    }
  }
  // Routes open to anyone need no pre-check.
  Request login;
  login.method = "POST";
  login.target = login.raw_path = login.path = "/api/v1/auth/login";
  login.remote_addr = "198.51.100.50:1";
  // A route that needs no credential has nothing to answer ahead of its body, so the pre-check is
  // an empty function. A caller has to test it before calling.
  EXPECT_FALSE(built.admit(login).precheck);
}

TEST(Limiters, BucketRefillsAndIsSweptAfterFiveIdleMinutes) {
  // The clock is a local variable handed to the limiter by reference, so the test moves time by
  // hand and needs no sleeping.
  auto now = std::chrono::steady_clock::time_point{};
  httpd::RateLimiter lim(1.0 / 12.0, 5, [&] { return now; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
  // At 1/12 token per second, 11 seconds give 11/12 of a token, which is not enough. One second
  // later the token is whole, so the fraction gathered before the refusal was not lost.
  now += std::chrono::seconds(11);
  EXPECT_FALSE(lim.Allow("a"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(lim.Allow("a"));
  now += std::chrono::minutes(5);
  lim.Sweep();
  // The bucket has been idle for exactly 300 seconds and is kept; at 301 it is removed. A sweep
  // that dropped buckets too early would hand a refused client a full burst again.
  EXPECT_EQ(lim.Size(), 1u);
  now += std::chrono::seconds(1);
  lim.Sweep();
  EXPECT_EQ(lim.Size(), 0u);
}

TEST(APIKeyRules, EffectiveRoleAndReadOnlyAllowList) {
  struct RoleCase {
    const char *key, *owner, *want;
  } roles[] = {{"admin", "operator", "operator"}, {"operator", "admin", "operator"}, {"engineer", "engineer", "engineer"},
               {"admin", "admin", "admin"},       {"root", "admin", "operator"},     {"admin", "", "operator"}};
  // The key acts with the lower of its own role and its owner's, so a key made by an admin who is
  // now an operator has only an operator's rights. A role that is unknown or empty on either side
  // counts as operator, the lowest.
  for (const auto& c : roles) EXPECT_EQ(EffectiveAPIKeyRole(c.key, c.owner), c.want) << c.key << "/" << c.owner;

  struct PathCase {
    const char* method;
    std::string path;
    bool upgrade;
    bool want;
  } paths[] = {
      {"GET", "/api/v1/devices", false, true},
      {"GET", "/api/v1/devices/", false, false},
      {"HEAD", "/api/v1/devices", false, false},
      {"GET", "/api/v1/devices", true, false},
      {"POST", "/api/v1/devices", false, false},
      {"GET", std::string("/api/v1/devices/") + kUUID + "/interfaces", false, true},
      {"GET", std::string("/api/v1/devices/") + kUUID + "/neighbors", false, false},
      {"GET", std::string("/api/v1/incidents/") + kUUID, false, true},
      {"GET", "/api/v1/reports/change-summary", false, true},
      {"GET", "/api/v1/users", false, false},
      {"GET", std::string("/api/v1/links/") + kUUID, false, true},
      {"GET", std::string("/api/v1/alerts/") + kUUID, false, true},
      {"GET", std::string("/api/v1/alerts/") + kUUID + "x", false, false},
      {"GET", "/api/v1/links/12345", false, false},
      {"GET", "/api/v1//links", false, false},
      {"GET", "/api/v1/hierarchy/tree/", false, false},
      {"GET", "/api/v1/hierarchy", false, false},
      {"GET", "/api/v1", false, false},
      {"GET", "/links", false, false},
  };
  for (const auto& c : paths) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    // An Upgrade header turns a GET that would be allowed into a refused one, because the
    // connection would no longer be a plain read.
    if (c.upgrade) req.headers.Add("Upgrade", "websocket");
    // The match is exact: only GET, only listed paths, no trailing or doubled slash, and a real
    // UUID where an ID belongs. Anything not on the list is refused, so a new endpoint stays
    // closed to read-only keys until it is added.
    EXPECT_EQ(ReadOnlyAPIRequest(req), c.want) << c.method << " " << c.path;
  }

  // The document's answer per route: from the same list, every served route judged.
  struct RouteCase {
    const char* method;
    const char* pattern;
    bool want;
  } routes[] = {
      {"GET", "/devices", true},           {"GET", "/devices/{deviceID}", true},
      {"GET", "/devices/{deviceID}/interfaces", true}, {"GET", "/devices/{deviceID}/neighbors", false},
      {"DELETE", "/devices/{deviceID}", false},        {"GET", "/links/{linkID}", true},
      {"GET", "/incidents/{incidentID}", true},        {"PUT", "/incidents/{incidentID}/acknowledge", false},
      {"GET", "/hierarchy/tree", true},                {"GET", "/topology/graph", false},
      {"GET", "/reports/congestion", true},            {"GET", "/networks/{networkID}", false},
  };
  for (const auto& c : routes) EXPECT_EQ(ReadOnlyAPIOperation(c.method, c.pattern), c.want) << c.method << " " << c.pattern;
  // Each row of the route table: a GET of its pattern with its parameters as IDs is
  // let through by the gate exactly when the document's answer says so.
  for (const Route& r : Routes()) {
    std::string path = "/api/v1";
    std::string_view pattern = r.pattern;
    // Turns "/devices/{deviceID}/interfaces" into "/api/v1/devices/<kUUID>/interfaces" by
    // replacing each braced name and copying the other characters. It needs a '}' after each '{',
    // since a failed find plus one is 0 and would start the scan again.
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] == '{') {
        path += kUUID;
        i = pattern.find('}', i) + 1;
      } else {
        path += pattern[i++];
      }
    }
    Request req;
    req.method = std::string(r.method);
    req.path = path;
    // The gate works on concrete paths and the document on patterns, so the two could drift apart.
    // Comparing them over the whole table, writes included, catches a row where the document
    // promises something else than the gate does.
    EXPECT_EQ(ReadOnlyAPIRequest(req), ReadOnlyAPIOperation(r.method, r.pattern)) << r.method << " " << r.pattern;
  }
}

}  // namespace
}  // namespace lantix::api
