// The handler groups bound into one route table: every name once and only names the
// table has, the table's other rows still answering 501, and a name bound a second
// time (by the same group or another) refused with the first binding kept.
#include "internal/api/handlers/groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/collectors_handler.h"
#include "internal/api/handlers/congestion_report_handler.h"
#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/api/handlers/exports_handler.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/api/handlers/identity_handler.h"
#include "internal/api/handlers/l2_handler.h"
#include "internal/api/handlers/layouts_handler.h"
#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/handlers/paths_handler.h"
#include "internal/api/handlers/settings_handler.h"
#include "internal/api/handlers/snmp_handler.h"
#include "internal/api/handlers/terminal_handler.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/api/handlers/users_handler.h"
#include "internal/api/handlers/views_handler.h"
#include "internal/api/httpd/endpoint.h"
#include "internal/api/openapi.h"
#include "internal/api/openapi_tools_test_support.h"
#include "internal/api/router.h"
#include "internal/store/session_limits.h"
#include "internal/auth/password.h"
#include "internal/auth/tokens.h"
#include "internal/base/base64.h"
#include "internal/store/icon_packs.h"
#include "internal/store/postgres/test_support.h"
#include "internal/store/ssh.h"
#include "internal/store/users.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using httpd::Request;
using httpd::Response;

// The places in a success answer's schema where an object says nothing of its members:
// neither properties nor a schema for them, nor (for a value that is free-form on
// purpose) additionalProperties true with a description of what it holds.
void OpenObjects(const nlohmann::json& doc, const nlohmann::json& schema, const std::string& at,
                 std::set<std::string> seen, std::vector<std::string>* out) {
  if (!schema.is_object()) return;
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    const std::string name = ref.substr(ref.rfind('/') + 1);
    if (!seen.insert(name).second) return;
    OpenObjects(doc, doc["components"]["schemas"][name], at, seen, out);
    return;
  }
  bool composed = false;
  for (const char* k : {"allOf", "oneOf", "anyOf"}) {
    if (!schema.contains(k)) continue;
    composed = true;
    for (const auto& part : schema[k]) OpenObjects(doc, part, at, seen, out);
  }
  const auto type = schema.value("type", nlohmann::json());
  const bool object = type == "object" || (type.is_array() && std::find(type.begin(), type.end(), "object") != type.end()) ||
                      schema.contains("properties");
  if (object) {
    const auto extra = schema.value("additionalProperties", nlohmann::json());
    const bool free_form = extra.is_object() || (extra == true && schema.contains("description"));
    const bool has_members = schema.contains("properties") && !schema["properties"].empty();
    if (!has_members && !free_form && !composed) out->push_back(at);
    if (schema.contains("properties"))
      for (const auto& [name, member] : schema["properties"].items()) OpenObjects(doc, member, at + "." + name, seen, out);
    if (extra.is_object()) OpenObjects(doc, extra, at + ".*", seen, out);
  }
  if (schema.contains("items")) OpenObjects(doc, schema["items"], at + "[]", seen, out);
}

// Each array a request body's schema declares, at any depth and through references and
// alternatives, with its maxItems (-1: none), by member path as the screen names them
// ("links[].srlg_ids", ".*" for a member of a map).
void InputArrays(const nlohmann::json& doc, const nlohmann::json& schema, const std::string& at,
                 std::set<std::string> seen, std::multimap<std::string, int64_t>* out) {
  if (!schema.is_object()) return;
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    const std::string name = ref.substr(ref.rfind('/') + 1);
    if (!seen.insert(name).second) return;
    InputArrays(doc, doc["components"]["schemas"][name], at, seen, out);
    return;
  }
  for (const char* k : {"allOf", "oneOf", "anyOf"})
    if (schema.contains(k))
      for (const auto& part : schema[k]) InputArrays(doc, part, at, seen, out);
  const auto type = schema.value("type", nlohmann::json());
  if (type == "array" || schema.contains("items") ||
      (type.is_array() && std::find(type.begin(), type.end(), "array") != type.end())) {
    const auto bound = schema.value("maxItems", nlohmann::json());
    out->emplace(at, bound.is_number_integer() ? bound.get<int64_t>() : -1);
    if (schema.contains("items")) InputArrays(doc, schema["items"], at + "[]", seen, out);
  }
  if (schema.contains("properties"))
    for (const auto& [name, member] : schema["properties"].items())
      InputArrays(doc, member, at.empty() ? name : at + "." + name, seen, out);
  if (schema.value("additionalProperties", nlohmann::json()).is_object())
    InputArrays(doc, schema["additionalProperties"], at + ".*", seen, out);
}

class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    store_ = store::postgres::testing::OpenStore(store::postgres::testing::MigratedDatabase(admin_url));
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "groups-test-secret-of-32-bytes!!";
    cfg.BcryptCost = 4;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    g_ = std::make_unique<handlers::Groups>(*store_, cfg, logging::Logger(quiet));
  }
  void TearDown() override {
    g_.reset();
    if (store_) store_->Close();
  }

  // The names one group binds on its own.
  template <class G>
  std::set<std::string> NamesOf(G& group) {
    Bindings b;
    group.Bind(b);
    EXPECT_TRUE(b.Duplicates().empty());
    std::set<std::string> out;
    for (const auto& [name, h] : b) out.insert(name);
    return out;
  }

  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<handlers::Groups> g_;
};

TEST_F(Groups, EachNameIsBoundByOneGroupAndTheOtherRowsAnswer501) {
  Bindings all;
  g_->Bind(all);
  EXPECT_TRUE(all.Duplicates().empty());
  EXPECT_TRUE(CheckBindings(all));

  // The groups' names are disjoint and together make up the whole binding.
  const std::set<std::string> per_group[] = {
      NamesOf(g_->Auth()), NamesOf(g_->Users()), NamesOf(g_->Topology()), NamesOf(g_->Hierarchy()),
      NamesOf(g_->Settings()), NamesOf(g_->Collectors()), NamesOf(g_->SNMP()), NamesOf(g_->Layouts()),
      NamesOf(g_->Identity()), NamesOf(g_->Paths()), NamesOf(g_->L2()), NamesOf(g_->Diagnostics()),
      NamesOf(g_->Operations()), NamesOf(g_->Exports()), NamesOf(g_->Terminal()), NamesOf(g_->BGPViews()),
      NamesOf(g_->Views()), NamesOf(g_->Simulation()), NamesOf(g_->CongestionReport()),
  };
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& names : per_group) {
    EXPECT_FALSE(names.empty());
    for (const auto& n : names) EXPECT_TRUE(seen.insert(n).second) << n << " is bound by two groups";
    total += names.size();
  }
  EXPECT_EQ(total, all.size());
  for (const char* name : {"Login", "ListUsers", "GetTopologyGraph", "DeleteArea", "GetSystemSettings",
                           "ListCollectorConfigs", "ListSNMPTargets", "ListLayouts", "SAMLACS", "ComputePath",
                           "ListL2Neighbors", "ListAlerts", "ExportDevices", "HandleSSH", "ClearSSHKnownHost",
                           "ListBGPRoutes", "GetLSDB", "EvaluateSimulation"})
    EXPECT_TRUE(all.contains(name)) << name;

  // Every row no group binds stays in the table and answers 501 naming its endpoint.
  RouterDeps deps;
  deps.trusted_proxies = *httpd::AddressSet::Parse({"127.0.0.0/8"});
  deps.api.CORSOrigins = {"https://ui.example.test"};
  deps.authenticate = [](httpd::Handler next) { return next; };  // dispatch only
  deps.bindings = all;
  BuiltRouter built = BuildRouter(std::move(deps));
  size_t bound_rows = 0;
  for (const Route& r : Routes()) bound_rows += all.contains(std::string(r.endpoint)) ? 1 : 0;
  EXPECT_EQ(built.registered.size(), bound_rows);  // a name may serve more than one row
  EXPECT_EQ(built.registered.size() + built.not_implemented.size(), Routes().size());
  const Route* unbound = nullptr;
  for (const Route& r : Routes()) {
    if (all.contains(std::string(r.endpoint)) || r.pattern.find('{') != std::string_view::npos) continue;
    if (r.method == "GET") {
      unbound = &r;
      break;
    }
  }
  ASSERT_NE(unbound, nullptr);
  Request req;
  req.method = "GET";
  req.target = std::string(kAPIPrefix) + std::string(unbound->pattern);
  req.raw_path = req.target;
  req.path = req.target;
  req.remote_addr = "127.0.0.1:40000";
  Response res;
  built.handler(req, res);
  EXPECT_EQ(res.Status(), 501) << req.path << ": " << res.body;
  auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j["error"]["endpoint"], std::string(unbound->endpoint)) << res.body;
}

// Every operation the groups serve is described by the declaration its handler reads
// through: a summary, every path parameter of its pattern (and no other), a success
// answer, error answers, for a write with a body an example request, and the document
// made from them passes the 3.1 schema check and the linter's recommended rules.
TEST_F(Groups, EveryOperationIsDescribedByItsDeclaration) {
  Bindings all;
  g_->Bind(all);
  for (const Route& r : Routes()) {
    auto b = all.find(std::string(r.endpoint));
    if (b == all.end()) continue;
    const std::string name(r.endpoint);
    const std::string op = std::string(r.method) + " " + std::string(r.pattern);
    const httpd::Endpoint* e = b->second.endpoint();
    if (e == nullptr) {
      ADD_FAILURE() << op << " (" << name << ") has no declaration";
      continue;
    }
    EXPECT_FALSE(e->summary.empty()) << op;
    std::set<std::string> in_pattern, declared, names;
    for (size_t open = r.pattern.find('{'); open != std::string_view::npos; open = r.pattern.find('{', open + 1))
      in_pattern.insert(std::string(r.pattern.substr(open + 1, r.pattern.find('}', open) - open - 1)));
    for (const auto& p : e->params) {
      EXPECT_TRUE(names.insert((p.in == httpd::ParamIn::kPath ? "path " : "query ") + p.name).second)
          << op << ": " << p.name << " declared twice";
      if (p.in == httpd::ParamIn::kPath) declared.insert(p.name);
      if (p.in == httpd::ParamIn::kQuery) {
        EXPECT_FALSE(p.description.empty()) << op << " ?" << p.name;
      }
      for (const auto& v : p.enumeration) {
        EXPECT_TRUE(httpd::CheckParam(p, v).empty()) << op << " " << p.name;
      }
      // The document says what a lenient parameter reads a value outside its form as:
      // a number by its default and bounds, any other in words of its own.
      if (p.lenient && p.type != httpd::ParamType::kInteger && p.type != httpd::ParamType::kNumber) {
        EXPECT_FALSE(p.lenient_reads_as.empty()) << op << " " << p.name << " is lenient without saying how";
      }
      if (!p.default_value.empty() && !p.lenient) {
        EXPECT_TRUE(httpd::CheckParam(p, p.default_value).empty()) << op << " " << p.name << " default";
      }
    }
    // A declaration serving several rows (PUT and POST of a toggle) declares each one's.
    for (const auto& n : in_pattern) EXPECT_TRUE(declared.contains(n)) << op << ": {" << n << "} not declared";
    bool success = false;
    // A redirect (sign-on) or a protocol switch (websocket) is those routes' success.
    for (const auto& a : e->answers) success = success || (a.status >= 200 && a.status < 400) || a.status == 101;
    EXPECT_TRUE(success) << op << " declares no success answer";
    const bool write = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (!e->body.empty() && write) {
      EXPECT_FALSE(e->body_example.empty()) << op << " has a body but no example request";
      if (e->body_media_type == "application/json" && !e->body_example.empty()) {
        EXPECT_FALSE(nlohmann::json::parse(e->body_example, nullptr, false).is_discarded()) << op;
      }
    }
  }

  RouterDeps deps;
  deps.trusted_proxies = *httpd::AddressSet::Parse({"127.0.0.0/8"});
  deps.authenticate = [](httpd::Handler next) { return next; };
  deps.bindings = all;
  BuiltRouter built = BuildRouter(std::move(deps));
  const auto doc = nlohmann::json::parse(*built.openapi);
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      bool ok = false, refusal = false;
      for (const auto& [status, answer] : op["responses"].items()) {
        ok = ok || status.starts_with("2") || status.starts_with("3") || status == "101";
        refusal = refusal || status.starts_with("4");
      }
      EXPECT_TRUE(ok && refusal) << method << " " << path << ": " << op["responses"].dump();
      EXPECT_FALSE(op["security"].is_null()) << method << " " << path;
      // A success answer says what it holds, member by member: a client can be written
      // from it.
      for (const auto& [status, answer] : op["responses"].items()) {
        if (!status.starts_with("2") || !answer.contains("content")) continue;
        for (const auto& [media, body] : answer["content"].items()) {
          if (media.find("json") == std::string::npos) continue;
          std::vector<std::string> open;
          OpenObjects(doc, body.value("schema", nlohmann::json::object()), "$", {}, &open);
          EXPECT_TRUE(open.empty()) << method << " " << path << " " << status
                                    << ": objects that do not describe their members at "
                                    << nlohmann::json(open).dump();
        }
      }
    }
  }
  // What the declarations say reaches the document: bodies, required and enumerated
  // parameters, the roles of a row.
  EXPECT_EQ(doc["paths"]["/collectors"]["post"]["requestBody"]["content"]["application/json"]["schema"]["required"],
            nlohmann::json::array({"name", "config", "area_id"}));
  std::map<std::string, nlohmann::json> path_params;
  for (const auto& p : doc["paths"]["/topology/path"]["get"]["parameters"]) path_params[p["name"]] = p;
  EXPECT_EQ(path_params["source"]["required"], true);
  EXPECT_EQ(path_params["af"]["schema"]["enum"], nlohmann::json::array({"clns", "ipv4", "ipv6"}));
  // A lenient parameter says what it reads a value outside its form as; an optional
  // one that an empty value leaves absent says so; a required one does not.
  EXPECT_EQ(path_params["explain"]["schema"]["x-lantix-lenient"], "any value other than \"true\" exactly reads as false");
  EXPECT_FALSE(path_params["af"]["schema"].contains("x-lantix-lenient"));
  EXPECT_EQ(path_params["af"]["allowEmptyValue"], true);
  EXPECT_FALSE(path_params["source"].contains("allowEmptyValue"));
  std::map<std::string, nlohmann::json> routes_params;
  for (const auto& p : doc["paths"]["/bgp/routes"]["get"]["parameters"]) routes_params[p["name"]] = p;
  EXPECT_EQ(routes_params["limit"]["schema"]["x-lantix-lenient"],
            "a value that is no integer or is below 1 reads as 50; one above 10000 as 10000");
  // Each list answers a page type of its own, its rows' type inline, so a generated
  // client names each list and reads its rows as what they are (a generator that merges
  // a shared envelope through allOf gave every list one list's row type).
  const std::map<std::string, std::string> lists = {
      {"/devices", "DevicePage"}, {"/links", "LinkPage"}, {"/networks", "NetworkPage"}, {"/users", "UserPage"}};
  for (const auto& [path, page] : lists)
    EXPECT_EQ(doc["paths"][path]["get"]["responses"]["200"]["content"]["application/json"]["schema"],
              nlohmann::json({{"$ref", "#/components/schemas/" + page}}))
        << path;
  EXPECT_EQ(doc["components"]["schemas"]["DevicePage"]["properties"]["data"]["items"],
            nlohmann::json({{"$ref", "#/components/schemas/Device"}}));
  EXPECT_NE(doc["components"]["schemas"]["NetworkPage"]["properties"]["data"]["items"],
            doc["components"]["schemas"]["AreaPage"]["properties"]["data"]["items"]);
  EXPECT_EQ(built.openapi->find(httpd::kComponentKey), std::string::npos);
  int pages = 0;
  for (const auto& [name, schema] : doc["components"]["schemas"].items()) {
    if (!name.ends_with("Page")) continue;
    ++pages;
    EXPECT_FALSE(schema.contains("allOf")) << name;
    EXPECT_EQ(schema["type"], "object") << name;
    EXPECT_EQ(schema["properties"]["data"]["type"], "array") << name;
    EXPECT_TRUE(schema["properties"]["data"].contains("items")) << name;
    std::set<std::string> required(schema["required"].begin(), schema["required"].end());
    for (const char* member : {"data", "total", "limit", "offset"}) {
      EXPECT_TRUE(required.contains(member)) << name << " does not always have " << member;
      EXPECT_TRUE(schema["properties"].contains(member)) << name << " does not describe " << member;
    }
  }
  EXPECT_GE(pages, static_cast<int>(lists.size()));
  EXPECT_EQ(doc["paths"]["/users"]["post"]["security"][0]["cookie"], nlohmann::json::array({"admin"}));
  EXPECT_EQ(doc["paths"]["/srlgs"]["post"]["security"][0]["cookie"], nlohmann::json::array({"admin", "engineer"}));
  // Mutations are one schema per type, chosen by `type`, and the document lists the types.
  const auto& mutation = doc["components"]["schemas"]["Mutation"];
  EXPECT_EQ(mutation["discriminator"]["propertyName"], "type");
  EXPECT_EQ(doc["components"]["schemas"]["MutationType"]["enum"],
            nlohmann::json::array({"link_failure", "node_failure", "cost_change", "srlg", "peer_failure",
                                   "hypothetical_link", "hypothetical_node"}));

  std::string why, out;
  const std::string validator = testing::OpenAPIValidator(&why);
  if (validator.empty()) {
    LANTIX_MISSING_PEER() << why;
  }
  EXPECT_TRUE(testing::ValidatesAs31(validator, *built.openapi, &out)) << out.substr(0, 3000);
  const std::string lint = testing::RedoclyCLI(&why);
  if (lint.empty()) {
    LANTIX_MISSING_PEER() << why;
  }
  // No error and no warning, but the places the linter's ignore file lists with why.
  EXPECT_TRUE(testing::LintsStrictly(lint, *built.openapi, &out)) << out.substr(0, 8000);
  // A warning it does not list fails: an operation that answers no refusal.
  auto warned = nlohmann::json::parse(*built.openapi);
  warned["paths"]["/unlisted"]["get"] = {{"operationId", "Unlisted"}, {"summary", "s"}, {"description", "d"},
                                         {"security", nlohmann::json::array()},
                                         {"responses", {{"200", {{"description", "ok"}}}}}};
  warned["paths"]["/unlisted"]["get"]["tags"] = nlohmann::json::array({warned["tags"][0]["name"]});
  EXPECT_FALSE(testing::LintsStrictly(lint, warned.dump(), &out));
  EXPECT_NE(out.find("operation-4xx-response"), std::string::npos) << out.substr(0, 3000);
  const std::string checker = testing::DocumentChecker(&why);
  if (checker.empty()) {
    LANTIX_MISSING_PEER() << why;
  }
  EXPECT_TRUE(testing::DocumentHolds(checker, *built.openapi, &out)) << out.substr(0, 8000);
}

// Every list a request may send is bounded where its declaration is read: each query
// list by its max_items, each array of a JSON body (at any depth) by its maxItems, and
// the document states each bound. The screen reads a body's bounds from the
// declaration's own text and the component schemas its references name: what the
// document finds through them must be what the screen holds the body to.
TEST_F(Groups, EveryListInputDeclaresTheBoundTheScreenHoldsItTo) {
  Bindings all;
  g_->Bind(all);
  RouterDeps deps;
  deps.trusted_proxies = *httpd::AddressSet::Parse({"127.0.0.0/8"});
  deps.authenticate = [](httpd::Handler next) { return next; };
  deps.bindings = all;
  BuiltRouter built = BuildRouter(std::move(deps));
  const auto doc = nlohmann::json::parse(*built.openapi);
  const auto components = nlohmann::ordered_json::parse(doc["components"]["schemas"].dump());
  int lists = 0;
  for (const Route& r : Routes()) {
    auto b = all.find(std::string(r.endpoint));
    if (b == all.end() || b->second.endpoint() == nullptr) continue;
    const httpd::Endpoint& e = *b->second.endpoint();
    const std::string op = std::string(r.method) + " " + std::string(r.pattern);
    std::string method(r.method);
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto& described = doc["paths"][std::string(r.pattern)][method];
    for (const auto& p : e.params) {
      if (p.type != httpd::ParamType::kUUIDList && p.type != httpd::ParamType::kList) continue;
      ++lists;
      EXPECT_TRUE(p.max_items && *p.max_items > 0) << op << " ?" << p.name << " declares no max_items";
      for (const auto& param : described.value("parameters", nlohmann::json::array())) {
        if (param["name"] == p.name && param["in"] == "query") {
          EXPECT_EQ(param["schema"].value("maxItems", int64_t{-1}), p.max_items.value_or(-2)) << op << " ?" << p.name;
        }
      }
    }
    if (e.body.empty() || !httpd::IsJSONMediaType(e.body_media_type)) continue;
    std::multimap<std::string, int64_t> in_document;
    InputArrays(doc, described["requestBody"]["content"][e.body_media_type]["schema"], "", {}, &in_document);
    std::map<std::string, int64_t> screened;
    if (auto bounds = httpd::ArrayBounds::FromSchema(e.body, false, &components))
      for (const auto& [at, bound] : bounds->Arrays()) screened[at] = bound;
    std::map<std::string, int64_t> widest;
    for (const auto& [at, bound] : in_document) {
      ++lists;
      EXPECT_GT(bound, 0) << op << ": the body's " << at << " declares no maxItems";
      auto& w = widest.try_emplace(at, bound).first->second;
      w = bound < 0 || w < 0 ? -1 : std::max(w, bound);
    }
    for (const auto& [at, bound] : widest) {
      auto it = screened.find(at);
      if (it == screened.end()) {
        ADD_FAILURE() << op << ": the body's " << at
                      << " is in the document but not held by the screen";
        continue;
      }
      EXPECT_EQ(it->second, bound) << op << ": the body's " << at;
    }
  }
  EXPECT_GT(lists, 20) << "the walk found the lists";
}

// The document check catches each fault it is there for, in a document that has only
// that one, and passes the same document without it.
TEST(OpenAPIDocumentCheck, CatchesEachFaultItLooksFor) {
  std::string why, out;
  const std::string checker = testing::DocumentChecker(&why);
  if (checker.empty()) {
    LANTIX_MISSING_PEER() << why;
  }
  // One operation; `param`, `body` and `components` are put in as given.
  auto document = [](const std::string& param, const std::string& body, const std::string& components) {
    return R"({"openapi":"3.1.0","info":{"title":"t","version":"1"},"paths":{"/x":{"post":{"parameters":[)" + param +
           R"(],"requestBody":{"content":{"application/json":)" + body +
           R"(}},"responses":{"200":{"description":"ok"}}}}},"components":{"schemas":{"Mode":{"type":"string","enum":["gre","snmp"]}}, "responses":{)" +
           components + "}}}";
  };
  const std::string good_param =
      R"({"name":"limit","in":"query","schema":{"type":"integer","minimum":0,"maximum":100,"default":0},"example":50})";
  const std::string good_body =
      R"({"schema":{"type":"object","required":["name"],"properties":{"name":{"type":"string"},"mode":{"$ref":"#/components/schemas/Mode"}}},"example":{"name":"a","mode":"snmp"}})";
  struct Case {
    const char* what;
    std::string doc;
    const char* fault;  // a part of the line that names it
  };
  const Case cases[] = {
      {"a default below its minimum",
       document(R"({"name":"limit","in":"query","schema":{"type":"integer","minimum":1,"default":0}})", good_body, ""),
       "/paths/~1x/post/parameters/0/schema/default: the default 0 does not fit its schema"},
      {"a default outside its valid values",
       document(R"({"name":"af","in":"query","schema":{"type":"string","enum":["ipv4","ipv6"],"default":"clns"}})",
                good_body, ""),
       "the default \"clns\" does not fit its schema"},
      {"a parameter example of another type",
       document(R"({"name":"limit","in":"query","schema":{"type":"integer"},"example":"50"})", good_body, ""),
       "/paths/~1x/post/parameters/0/example: the example \"50\" does not fit its schema"},
      {"a body example without a required member",
       document(good_param, R"({"schema":{"type":"object","required":["name"]},"example":{"mode":"snmp"}})", ""),
       "/paths/~1x/post/requestBody/content/application~1json/example: the example"},
      {"a body example with a value its referred schema refuses",
       document(good_param,
                R"({"schema":{"type":"object","properties":{"mode":{"$ref":"#/components/schemas/Mode"}}},"example":{"mode":"ospf-lsdb"}})",
                ""),
       "does not fit its schema at mode"},
      {"a body example in an examples map",
       document(good_param,
                R"({"schema":{"type":"array"},"examples":{"one":{"value":{"not":"a list"}}}})", ""),
       "/examples/one/value: the example"},
      {"a $ref that resolves nowhere",
       document(good_param, R"({"schema":{"$ref":"#/components/schemas/Nowhere"}})", ""),
       "$ref '#/components/schemas/Nowhere' resolves to nothing"},
      {"a $ref to a missing response",
       document(good_param, good_body, R"("E":{"$ref":"#/components/responses/Missing"})"),
       "/components/responses/E: $ref '#/components/responses/Missing' resolves to nothing"},
      {"a parameter's type beside an anyOf of formats",
       document(R"({"name":"ip","in":"query","schema":{"type":"string","anyOf":[{"format":"ipv4"},{"format":"ipv6"}]}})",
                good_body, ""),
       "/paths/~1x/post/parameters/0/schema: a schema gives both \"type\" and \"anyOf\""},
      {"a body member's type beside a oneOf",
       document(good_param,
                R"({"schema":{"type":"object","properties":{"at":{"type":"string","oneOf":[{"format":"date-time"},{"const":"now"}]}}}})",
                ""),
       "properties/at: a schema gives both \"type\" and \"oneOf\""},
  };
  EXPECT_TRUE(testing::DocumentHolds(checker, document(good_param, good_body, ""), &out)) << out;
  for (const Case& c : cases) {
    EXPECT_FALSE(testing::DocumentHolds(checker, c.doc, &out)) << c.what << ": passed\n" << c.doc;
    EXPECT_NE(out.find(c.fault), std::string::npos) << c.what << ": " << out;
  }
}

// A named schema is declared once in the document and referred to from each answer
// that uses it; two declarations giving one name to different schemas are refused.
TEST(OpenAPIComponents, OneNameIsOneSchema) {
  const auto routes = Routes();
  ASSERT_GE(routes.size(), 2u);
  config::APIConfig api;
  httpd::Endpoint devices{.holds = httpd::kStoreRead}, links{.holds = httpd::kStoreRead};
  devices.answers.resize(1);
  devices.answers[0].schema = httpd::PageOf("SamplePage", httpd::Ref("Device"));
  links.answers.resize(1);
  links.answers[0].schema = httpd::PageOf("SamplePage", httpd::Ref("Link"));

  const auto doc = nlohmann::json::parse(OpenAPIDocument({{&routes[0], &devices}, {&routes[1], &devices}}, api));
  for (const Route* r : {&routes[0], &routes[1]}) {
    std::string method(r->method);
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(doc["paths"][std::string(r->pattern)][method]["responses"]["200"]["content"]["application/json"]["schema"],
              nlohmann::json({{"$ref", "#/components/schemas/SamplePage"}}))
        << r->pattern;
  }
  const auto& page = doc["components"]["schemas"]["SamplePage"];
  EXPECT_EQ(page["properties"]["data"]["items"], nlohmann::json({{"$ref", "#/components/schemas/Device"}}));
  EXPECT_FALSE(page.contains(httpd::kComponentKey));

  EXPECT_THROW(OpenAPIDocument({{&routes[0], &devices}, {&routes[1], &links}}, api), std::logic_error);
}

// What each route may hold comes from its declaration: the kind of workers it runs
// on, its deadline (api.request_timeouts, the lane's own), and its lock wait: a route
// that only reads, whatever its method, and every lane route give up on a lock after
// api.read_lock_timeout, while a write waits up to its deadline. The lane's statements
// take the connections kept for sign-in.
TEST_F(Groups, EachRouteHoldsWhatItsDeclarationSays) {
  using httpd::WorkKind;
  using std::chrono::milliseconds;
  Bindings all;
  g_->Bind(all);
  RouterDeps deps;
  deps.trusted_proxies = *httpd::AddressSet::Parse({"127.0.0.0/8"});
  deps.api.CORSOrigins = {"https://ui.example.test"};
  deps.api.RequestTimeouts = {.Reads = "1s", .Writes = "2s", .Reports = "3s", .Simulations = "4s", .Exports = "5s",
                              .Imports = "6s"};
  deps.api.ReadLockTimeout = "700ms";
  deps.api.Lane.Timeout = "800ms";
  deps.authenticate = [](httpd::Handler next) { return next; };
  deps.bindings = all;
  BuiltRouter built = BuildRouter(std::move(deps));
  const std::string id = "11111111-1111-1111-1111-111111111111";
  struct Case {
    std::string method, path;
    WorkKind kind;
    int64_t deadline_ms, lock_ms;
    bool reads_only;
  } cases[] = {
      {"POST", "/api/v1/auth/login", WorkKind::kLane, 800, 700, false},
      {"POST", "/api/v1/auth/refresh", WorkKind::kLane, 800, 700, false},
      {"POST", "/api/v1/auth/logout", WorkKind::kLane, 800, 700, false},
      {"GET", "/api/v1/auth/providers", WorkKind::kLane, 800, 700, true},
      // Off the lane: its provider's calls may wait their whole time-out.
      {"GET", "/api/v1/auth/oidc/" + id + "/callback", WorkKind::kStore, 1000, 700, false},
      {"GET", "/api/v1/devices", WorkKind::kStore, 1000, 700, true},
      {"DELETE", "/api/v1/devices/" + id, WorkKind::kStore, 2000, 0, false},
      {"PUT", "/api/v1/settings", WorkKind::kStore, 2000, 0, false},
      {"GET", "/api/v1/networks/" + id + "/evpn/instances", WorkKind::kStream, 1000, 700, true},
      {"GET", "/api/v1/networks/" + id + "/evpn/segments", WorkKind::kStream, 1000, 700, true},
      {"GET", "/api/v1/bgp/peers/" + id + "/impact-summary", WorkKind::kHeavy, 1000, 700, true},
      {"GET", "/api/v1/topology/spf-tree", WorkKind::kHeavy, 1000, 700, true},
      {"GET", "/api/v1/reports/bgp-security", WorkKind::kHeavy, 3000, 700, true},
      {"GET", "/api/v1/diagnostics/spof", WorkKind::kHeavy, 3000, 700, true},
      {"POST", "/api/v1/reports/dependency-impact", WorkKind::kHeavy, 3000, 700, true},
      {"POST", "/api/v1/simulation/evaluate", WorkKind::kHeavy, 4000, 700, true},
      {"POST", "/api/v1/simulation/path", WorkKind::kHeavy, 4000, 700, true},
      {"GET", "/api/v1/simulation/bundle", WorkKind::kHeavy, 4000, 700, true},
      {"GET", "/api/v1/devices/export", WorkKind::kStream, 5000, 700, true},
      {"POST", "/api/v1/export/visio", WorkKind::kHeavy, 5000, 700, true},
      {"GET", "/api/v1/admin/backup/database", WorkKind::kStream, 5000, 700, true},
      {"POST", "/api/v1/icon-packs/import", WorkKind::kHeavy, 6000, 0, false},
      {"POST", "/api/v1/admin/restore/database", WorkKind::kHeavy, 6000, 0, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.target = req.raw_path = req.path = c.path;
    req.headers.Add("Cookie", "lantix_access=x");
    req.remote_addr = "127.0.0.1:1";
    httpd::Admission a = built.admit(req);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(static_cast<int>(a.kind), static_cast<int>(c.kind));
    EXPECT_EQ(a.deadline, milliseconds(c.deadline_ms));
    EXPECT_EQ(a.reads_only, c.reads_only);
    const store::SessionLimits* limits = store::GetSessionLimits(req.ctx);
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(limits->lock_timeout, milliseconds(c.lock_ms));
    EXPECT_EQ(limits->reserved, c.kind == WorkKind::kLane);
  }
  // Every bound route's admission is its declaration's, and the document says it.
  auto doc = nlohmann::json::parse(*built.openapi);
  for (const Route& r : Routes()) {
    auto b = all.find(std::string(r.endpoint));
    if (b == all.end()) continue;
    std::string method(r.method);
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const auto& work = doc["paths"][std::string(r.pattern)][method]["x-lantix-work"];
    const httpd::Holds& h = b->second.endpoint()->holds;
    EXPECT_EQ(work["kind"], std::string(httpd::WorkKindName(h.kind()))) << r.method << " " << r.pattern;
    EXPECT_EQ(work["deadline"], std::string(httpd::DeadlineName(h.deadline()))) << r.method << " " << r.pattern;
    EXPECT_EQ(work["reads_only"], h.reads_only()) << r.method << " " << r.pattern;
  }
  // A path no route serves has no deadline of its own: the listener's write limit.
  Request stray;
  stray.method = "GET";
  stray.target = stray.raw_path = stray.path = "/api/v1/nowhere";
  EXPECT_EQ(built.admit(stray).deadline, milliseconds(0));
}

TEST_F(Groups, ASecondBindingOfANameIsRefusedAndTheFirstStays) {
  // The same group bound twice: each of its names is reported.
  Bindings twice;
  g_->Bind(twice);
  g_->Collectors().Bind(twice);
  auto st = CheckBindings(twice);
  ASSERT_FALSE(st);
  EXPECT_EQ(twice.Duplicates().size(), NamesOf(g_->Collectors()).size());
  EXPECT_TRUE(st.error().message().starts_with("endpoint bound twice: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("ListCollectorConfigs"), std::string::npos) << st.error().message();

  // Another group claiming a name one group already binds.
  Bindings claimed;
  g_->Auth().Bind(claimed);
  handlers::bindEndpoints<handlers::UsersHandler>(claimed, &g_->Users(),
                                                  {{"Login", &handlers::UsersHandler::ListUsers, &handlers::UsersHandler::kListUsers}});
  st = CheckBindings(claimed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "endpoint bound twice: Login");
  // The first binding serves: the login endpoint refuses a body that is not JSON (the
  // user list, bound second, would have answered 200 with the accounts).
  Request req;
  req.method = "POST";
  req.headers.Add("Content-Type", "text/plain");
  req.body = "x";
  req.remote_addr = "127.0.0.1:40000";
  Response res;
  claimed.find("Login")->second.handler(req, res);
  EXPECT_EQ(res.Status(), 415) << res.body;
}

// The groups built with no options at all: every optional collaborator of the shared
// context (icon renderer, topology cache, bus, credential encryptor, account-change
// callback) is absent. Each endpoint that uses one either gets its documented default
// or answers as it says it does without it; none touches what is not there.
TEST_F(Groups, EveryOptionalCollaboratorAbsent) {
  const Context bg = Context::Background();
  store::AppUser admin, gone;
  for (auto [u, name, role] : {std::tuple{&admin, "absent-admin", "admin"}, std::tuple{&gone, "absent-gone", "operator"}}) {
    u->Username = name;
    u->PasswordHash = *auth::HashPassword("Passw0rd!", 4);
    u->Role = role;
    u->IsActive = true;
    u->AuthSource = "local";
    ASSERT_TRUE(store_->CreateUser(bg, *u));
  }
  store::IconPack pack;
  pack.Name = "absent-pack";
  ASSERT_TRUE(store_->CreateIconPack(bg, pack));
  std::vector<store::IconPackIcon> icons(1);
  icons[0].PackID = pack.ID;
  icons[0].Name = "Router";
  icons[0].SVGData = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 8"><rect width="16" height="8"/></svg>)";
  icons[0].Width = 16;
  icons[0].Height = 8;
  ASSERT_TRUE(store_->CreateIconPackIconsBatch(bg, icons));
  // A protocol instance with one area and no topology: the what-if loads it.
  store::Network net;
  net.Name = "absent-net";
  ASSERT_TRUE(store_->CreateNetwork(bg, net));
  store::AutonomousSystem as;
  as.NetworkID = net.ID;
  as.ASN = 65077;
  ASSERT_TRUE(store_->CreateAS(bg, as));
  store::RoutingDomain rd;
  rd.ASID = as.ID;
  rd.Name = "absent-rd";
  rd.Type = "global";
  ASSERT_TRUE(store_->CreateRoutingDomain(bg, rd));
  store::ProtocolInstance pi;
  pi.RoutingDomainID = rd.ID;
  pi.Protocol = "ospfv2";
  pi.ProcessID = "1";
  ASSERT_TRUE(store_->CreateProtocolInstance(bg, pi));
  store::Area area;
  area.ProtocolInstanceID = pi.ID;
  area.AreaID = "0.0.0.0";
  area.AreaType = "normal";
  ASSERT_TRUE(store_->CreateArea(bg, area));
  // A recorded terminal session as a process without an encryptor stores it.
  store::SSHSession ssh;
  ssh.UserID = admin.ID;
  ssh.DeviceRouterID = "10.0.0.1";
  ssh.DeviceHostname = "r1";
  ssh.Protocol = "ssh";
  ssh.ClientIP = "127.0.0.1";
  ASSERT_TRUE(store_->CreateSSHSession(bg, ssh));
  const std::string typed = "show version\r\n";
  ASSERT_TRUE(store_->AppendSessionLog(bg, ssh.ID, 0, std::vector<uint8_t>(typed.begin(), typed.end())));

  using Call = std::function<void(Request&, Response&)>;
  struct Case {
    const char* collaborator;
    const char* what;
    Call call;
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
    int status;
    // A check of the answer's body beyond its status.
    std::function<bool(const std::string&)> body_ok;
  };
  auto png = [](const std::string& b) { return b.size() > 8 && b.substr(1, 3) == "PNG"; };
  auto message = [](std::string want) {
    return [want](const std::string& b) {
      auto j = nlohmann::json::parse(b, nullptr, false);
      return j.is_object() && j.contains("error") && j["error"].value("message", "") == want;
    };
  };
  auto& layouts = g_->Layouts();
  const Case cases[] = {
      {"icon renderer", "a built-in icon as PNG", [&](Request& q, Response& r) { layouts.GetBuiltinIconPNG(q, r); },
       {{"pack", "default"}, {"deviceType", "router"}}, "", 200, png},
      {"icon renderer", "a pack icon as PNG", [&](Request& q, Response& r) { layouts.GetIconPNG(q, r); },
       {{"packID", pack.ID}, {"iconID", icons[0].ID}}, "", 200, png},
      {"icon renderer", "deleting the pack forgets its renderings",
       [&](Request& q, Response& r) { layouts.DeleteIconPack(q, r); }, {{"packID", pack.ID}}, "", 204, nullptr},
      {"bus", "the DNS refresh has nowhere to go", [&](Request& q, Response& r) { g_->Settings().RefreshDNS(q, r); },
       {}, "{}", 503, message("message bus not available")},
      {"bus", "the SNMP discovery has nowhere to go",
       [&](Request& q, Response& r) { g_->SNMP().TriggerSNMPDiscovery(q, r); }, {}, "{}", 503,
       message("message bus not available")},
      {"topology cache", "the what-if reads the areas from the store",
       [&](Request& q, Response& r) { g_->Simulation().EvaluateSimulation(q, r); }, {},
       nlohmann::json{{"pi_id", pi.ID},
                      {"mutations", {{{"type", "link_failure"}, {"link_id", "00000000-0000-4000-8000-000000000001"}}}}}
           .dump(),
       200, nullptr},
      {"encryptor", "a recording is read as it was stored",
       [&](Request& q, Response& r) { g_->Terminal().GetSSHSessionLog(q, r); }, {{"sessionID", ssh.ID}}, "", 200,
       [&](const std::string& b) {
         auto j = nlohmann::json::parse(b, nullptr, false);
         return j.is_array() && j.size() == 1 &&
                j[0].value("data", "") == EncodeBase64(std::vector<uint8_t>(typed.begin(), typed.end()));
       }},
      {"account-change callback", "deleting an account", [&](Request& q, Response& r) { g_->Users().DeleteUser(q, r); },
       {{"userID", gone.ID}}, "", 204, nullptr},
  };
  for (const auto& c : cases) {
    Request req;
    auth::Claims claims;
    claims.UserID = admin.ID;
    claims.Username = admin.Username;
    claims.Role = admin.Role;
    req.ctx = auth::WithClaims(bg, claims);
    req.params = c.params;
    if (!c.body.empty()) req.headers.Add("Content-Type", "application/json");
    req.body = c.body;
    req.remote_addr = "127.0.0.1:9";
    Response res;
    c.call(req, res);
    EXPECT_EQ(res.Status(), c.status) << c.collaborator << ": " << c.what << ": " << res.body.substr(0, 300);
    if (c.body_ok) {
      EXPECT_TRUE(c.body_ok(res.body)) << c.collaborator << ": " << c.what << ": " << res.body.substr(0, 300);
    }
  }
  EXPECT_FALSE(store_->GetUser(bg, gone.ID)) << "the account was not deleted";
}

}  // namespace
}  // namespace lantix::api
