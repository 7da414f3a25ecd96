#include "internal/api/openapi.h"

#include <map>
#include <nlohmann/json.hpp>

#include "internal/api/httpd/server.h"
#include "internal/api/router.h"
#include "internal/base/version.h"

namespace lantix::api {

namespace {

using ojson = nlohmann::ordered_json;

bool IsIdentifier(std::string_view name) { return name == "id" || (name.size() >= 2 && name.ends_with("ID")); }

std::vector<std::string> PathParameters(std::string_view pattern) {
  std::vector<std::string> out;
  for (size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open + 1)) {
    size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    out.emplace_back(pattern.substr(open + 1, close - open - 1));
  }
  return out;
}

// Who may call a row: its group's rule, narrowed by a role guard.
std::string Audience(const Route& r) {
  switch (r.guard) {
    case Guard::kAdminOnly: return "administrators";
    case Guard::kAdminEngineer: return "administrators and engineers";
    default: break;
  }
  switch (r.group) {
    case Group::kPublic: return "anyone";
    case Group::kSCIM: return "the identity provider's SCIM token";
    case Group::kSelfService: return "any signed-in user, also before a forced password change";
    case Group::kAuthenticated: return "any signed-in user";
    case Group::kWriters: return "administrators and engineers";
    case Group::kAdministrators: return "administrators";
  }
  return "";
}

// The limit the listener applies while reading (router.h).
int64_t BodyLimit(const Route& r, const config::APIConfig& api) { return RouteBodyLimit(api, r); }

ojson Schema(std::string_view text) { return ojson::parse(text); }

}  // namespace

std::string OpenAPIDocument(const std::vector<const Route*>& bound, const config::APIConfig& api) {
  ojson doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "lantix API"},
                 {"version", std::string(kVersion)},
                 {"description",
                  "The routes this build serves, made from its route table. Each operation names its route "
                  "group (x-lantix-group), guard (x-lantix-guard) and request body limit in bytes "
                  "(x-lantix-body-limit). A row of the table with no handler in this build answers 501 and is not "
                  "listed."}};
  doc["servers"] = ojson::array({{{"url", std::string(kAPIPrefix)}}});
  ojson components;
  components["securitySchemes"] = {
      {"cookie", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "lantix_access"}}},
      {"bearer", {{"type", "http"}, {"scheme", "bearer"}, {"description", "an API key or an access token"}}}};
  components["schemas"]["Error"] = Schema(R"({"type":"object","required":["error"],"properties":{
      "error":{"type":"object","required":["code","message"],"properties":{
        "code":{"type":"string"},"message":{"type":"string"},"field":{"type":"string"}}}}})");
  // The SCIM routes answer errors as SCIM clients expect them (RFC 7644, section 3.12).
  components["schemas"]["SCIMError"] = Schema(R"({"type":"object","required":["schemas","status"],"properties":{
      "schemas":{"type":"array","items":{"const":"urn:ietf:params:scim:api:messages:2.0:Error"}},
      "status":{"type":"string"},"detail":{"type":"string"}}})");
  components["schemas"]["User"] = Schema(UserSchema());

  // Endpoint names bound to more than one method get the method in their operation ID.
  std::map<std::string_view, int> uses;
  for (const Route* r : bound) ++uses[r->endpoint];

  ojson paths = ojson::object();
  for (const Route* r : bound) {
    const std::string path = std::string(r->pattern);
    std::string method(r->method);
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ojson op;
    op["operationId"] = uses[r->endpoint] > 1 ? std::string(r->endpoint) + "_" + method : std::string(r->endpoint);
    op["tags"] = ojson::array({std::string(GroupName(r->group))});
    op["summary"] = std::string(r->endpoint);
    op["description"] = "Callable by " + Audience(*r) + ".";
    op["x-lantix-group"] = std::string(GroupName(r->group));
    if (r->guard != Guard::kNone) op["x-lantix-guard"] = std::string(GuardText(r->guard));
    op["x-lantix-body-limit"] = BodyLimit(*r, api);
    if (r->group == Group::kPublic) {
      op["security"] = ojson::array();
    } else {
      op["security"] = ojson::array({{{"cookie", ojson::array()}}, {{"bearer", ojson::array()}}});
    }
    for (const auto& name : PathParameters(r->pattern)) {
      ojson p = {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
      if (IsIdentifier(name)) p["schema"]["format"] = "uuid";
      op["parameters"].push_back(std::move(p));
    }
    const EndpointSchemas s = SchemasFor(r->endpoint);
    if (!s.request.empty()) {
      op["requestBody"] = {{"required", true},
                           {"content", {{"application/json", {{"schema", Schema(s.request)}}}}}};
    }
    ojson ok = {{"description", "success"}};
    if (!s.response.empty()) ok["content"]["application/json"]["schema"] = Schema(s.response);
    op["responses"][std::to_string(s.status)] = std::move(ok);
    if (r->group == Group::kSCIM) {
      op["responses"]["default"] = {
          {"description", "an error"},
          {"content", {{"application/scim+json", {{"schema", {{"$ref", "#/components/schemas/SCIMError"}}}}}}}};
    } else {
      op["responses"]["default"] = {
          {"description", "an error"},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}};
    }
    paths[path][method] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  doc["components"] = std::move(components);
  return doc.dump(1) + "\n";
}

}  // namespace lantix::api
