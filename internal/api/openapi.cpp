#include "internal/api/openapi.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/api/httpd/server.h"
#include "internal/api/router.h"
#include "internal/base/version.h"
#include "internal/whatif/mutation.h"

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

ojson Ref(std::string_view kind, std::string_view name) {
  return {{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}

// The mutations a what-if takes, one schema per type, chosen by `type`.
ojson MutationSchemas(ojson& schemas) {
  struct Kind {
    const char* type;
    const char* name;
    const char* description;
    std::vector<const char*> required;
    const char* properties;
  };
  const std::vector<Kind> kinds = {
      {whatif::kLinkFailure, "LinkFailureMutation", "The link fails (both directions).", {"link_id"},
       R"("link_id":{"type":"string","format":"uuid","description":"The link's ID (GET /links)."})"},
      {whatif::kNodeFailure, "NodeFailureMutation", "The device fails with every link it has.", {"device_id"},
       R"("device_id":{"type":"string","format":"uuid","description":"The device's ID (a UUID, not its router ID)."})"},
      {whatif::kCostChange, "CostChangeMutation",
       "The link's cost changes; at least one of the new costs must be positive.", {"link_id"},
       R"("link_id":{"type":"string","format":"uuid"},"direction":{"type":"string"},
          "new_cost_forward":{"type":"integer","minimum":0},"new_cost_reverse":{"type":"integer","minimum":0})"},
      {whatif::kSRLG, "SRLGMutation", "Every member link of the shared-risk group fails.", {"srlg_id"},
       R"("srlg_id":{"type":"string","format":"uuid","description":"The group's ID (GET /srlgs/for-simulation)."})"},
      {whatif::kPeerFailure, "PeerFailureMutation", "The BGP peer goes down.", {"peer_id"},
       R"("peer_id":{"type":"string"})"},
      {whatif::kHypotheticalLink, "HypotheticalLinkMutation",
       "A link that does not exist yet, between two devices in one area (device IDs, not router IDs).",
       {"source_device_id", "target_device_id", "area_id"},
       R"("source_device_id":{"type":"string","format":"uuid"},"target_device_id":{"type":"string","format":"uuid"},
          "area_id":{"type":"string","format":"uuid"},"cost_forward":{"type":"integer","minimum":0},
          "cost_reverse":{"type":"integer","minimum":0},"capacity_mbps":{"type":"integer","minimum":0})"},
      {whatif::kHypotheticalNode, "HypotheticalNodeMutation", "A device that does not exist yet.", {"device_id"},
       R"("device_id":{"type":"string"},"display_name":{"type":"string"},"area_id":{"type":"string","format":"uuid"})"},
  };
  ojson one_of = ojson::array();
  ojson mapping = ojson::object();
  ojson types = ojson::array();
  for (const Kind& k : kinds) {
    ojson props = Schema(std::string("{") + k.properties + "}");
    ojson schema = {{"type", "object"}, {"description", k.description}};
    ojson all = {{"type", {{"type", "string"}, {"const", k.type}}}};
    for (auto& [name, v] : props.items()) all[name] = v;
    schema["properties"] = std::move(all);
    ojson required = ojson::array({"type"});
    for (const char* r : k.required) required.push_back(r);
    schema["required"] = std::move(required);
    schemas[k.name] = std::move(schema);
    one_of.push_back(Ref("schemas", k.name));
    mapping[k.type] = "#/components/schemas/" + std::string(k.name);
    types.push_back(k.type);
  }
  schemas["MutationType"] = {{"type", "string"}, {"enum", types},
                             {"description", "The kinds of change a what-if applies."}};
  return {{"description", "One change of a what-if, chosen by its `type`; any other type is refused with "
                          "\"unknown mutation type: <type>\"."},
          {"oneOf", std::move(one_of)},
          {"discriminator", {{"propertyName", "type"}, {"mapping", std::move(mapping)}}}};
}

constexpr std::string_view kUser = R"({"type":"object","properties":{
  "id":{"type":"string","format":"uuid"},"username":{"type":"string"},"display_name":{"type":"string"},
  "role":{"type":"string","enum":["admin","engineer","operator"]},"auth_source":{"type":"string"},
  "is_active":{"type":"boolean"},"force_password_change":{"type":"boolean"},"mfa_enabled":{"type":"boolean"},
  "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}}})";

constexpr std::string_view kCollectorRecord = R"({"type":"object","required":["id","name"],"properties":{
  "id":{"type":"string","format":"uuid"},"name":{"type":"string"},"description":{"type":"string"},
  "config":{"type":"object","additionalProperties":true,
    "description":"The collector's own settings: `discovery_mode` picks the kind, `hierarchy` its place; the other members are those of its kind (tunnel and router addresses, SNMP targets, intervals …). Secrets are shown masked.",
    "properties":{"discovery_mode":{"type":"string","enum":["gre","snmp","bgpls","isis-gre","isis-snmp","eigrp-snmp"]},
      "hierarchy":{"type":"object","additionalProperties":true,"description":"The network, AS, routing domain, protocol instance and area the collector reports into."}}},
  "enabled":{"type":"boolean"},"area_id":{"type":"string","format":"uuid"},
  "status":{"type":"string","enum":["pending","starting","discovering","running","degraded","stopped","error"]},
  "last_seen":{"type":"string","format":"date-time"},"last_data_at":{"type":"string","format":"date-time"},
  "last_error":{"type":"string"},"config_version":{"type":"integer"},
  "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"},
  "bootstrap_provisioned":{"type":"boolean"}}})";

ojson SharedSchemas() {
  ojson s = ojson::object();
  s["Error"] = Schema(R"({"type":"object","required":["error"],"properties":{
      "error":{"type":"object","required":["code","message"],"properties":{
        "code":{"type":"string","description":"BAD_REQUEST, UNAUTHORIZED, FORBIDDEN, NOT_FOUND, CONFLICT, …"},
        "message":{"type":"string"},"field":{"type":"string"}}}}})");
  // The SCIM routes answer errors as SCIM clients expect them (RFC 7644, section 3.12).
  s["SCIMError"] = Schema(R"({"type":"object","required":["schemas","status"],"properties":{
      "schemas":{"type":"array","items":{"const":"urn:ietf:params:scim:api:messages:2.0:Error"}},
      "status":{"type":"string"},"detail":{"type":"string"}}})");
  s["Message"] = Schema(httpd::MessageSchema());
  s["Page"] = Schema(R"({"type":"object","required":["data","total","limit","offset"],
      "description":"The list envelope: one page of rows and the count of all.",
      "properties":{"data":{"type":"array","items":{}},"total":{"type":"integer","minimum":0},
        "limit":{"type":"integer","minimum":1},"offset":{"type":"integer","minimum":0}}})");
  s["User"] = Schema(kUser);
  s["Collector"] = Schema(kCollectorRecord);
  // Events and administration answers.
  s["TopologyEvent"] = Schema(R"({"type":"object","description":"One change the engine recorded in an area.",
      "required":["id","event_time","area_id","event_type","entity_type","detail"],
      "properties":{"id":{"type":"string"},"event_time":{"type":"string","format":"date-time"},
        "area_id":{"type":"string"},"collector_id":{"type":"string"},"event_type":{"type":"string"},
        "entity_type":{"type":"string"},"entity_id":{"type":"string"},"router_id":{"type":"string"},
        "detail":{"type":"object","additionalProperties":true,"description":"What changed; its fields depend on the event type."},
        "display_names":{"type":"object","description":"The display name of each router the event names, by router ID.",
          "additionalProperties":{"type":"string"}},
        "incident_id":{"type":"string"}}})");
  s["Device"] = Schema(R"({"type":"object","required":["id","router_id"],"properties":{
      "id":{"type":"string","format":"uuid","description":"The device's ID: what every `device_id`, `source` and `destination` parameter takes."},
      "router_id":{"type":"string","description":"The router ID the routing protocol knows it by (not an ID of this API)."},
      "system_id":{"type":"string"},"hostname":{"type":"string"},"dns_name":{"type":"string"},
      "vendor":{"type":"string"},"device_type":{"type":"string"},"model":{"type":"string"},"platform":{"type":"string"},
      "software_version":{"type":"string"},"sys_object_id":{"type":"string"},
      "is_ospf_abr":{"type":"boolean"},"is_isis_l1l2":{"type":"boolean"},"is_abr":{"type":"boolean"},
      "is_asbr":{"type":"boolean"},"is_collector":{"type":"boolean"},
      "protocols_supported":{"type":"array","items":{"type":"string"}},"crawl_depth":{"type":"integer"},
      "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
      "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"},
      "management_ip":{"type":"string"},"management_ip_source":{"type":"string"},"evidence_source":{"type":"string"}}})");
  s["Link"] = Schema(R"({"type":"object","required":["id","source_device_id"],"properties":{
      "id":{"type":"string","format":"uuid"},"source_device_id":{"type":"string","format":"uuid"},
      "destination_device_id":{"type":"string","format":"uuid"},"source_interface_id":{"type":"string","format":"uuid"},
      "destination_interface_id":{"type":"string","format":"uuid"},
      "cost_forward":{"type":"integer"},"cost_reverse":{"type":"integer"},"link_type":{"type":"string"},
      "state":{"type":"string"},"area_id":{"type":"string","format":"uuid"},"segment_key":{"type":"string"},
      "reported_by_collector_id":{"type":"string"},"evidence_source":{"type":"string"},
      "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
      "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}}})");
  s["PathHop"] = Schema(R"({"type":"object","description":"One device on a path, with the link and cost that lead to the next.",
      "properties":{"device_id":{"type":"string","format":"uuid"},"router_id":{"type":"string"},
        "hostname":{"type":"string"},"cost":{"type":"integer"}}})");
  s["Path"] = Schema(R"({"type":"object","required":["hops","total_cost"],"properties":{
      "hops":{"type":"array","items":{"$ref":"#/components/schemas/PathHop"}},
      "total_cost":{"type":"integer"},"route_type":{"type":"string"},
      "area_segments":{"type":"array","items":{"type":"object"}},
      "ecmp_paths":{"type":"array","items":{"type":"array","items":{"$ref":"#/components/schemas/PathHop"}}},
      "ecmp_count":{"type":"integer"},"explanation":{"type":"array","items":{}},
      "role":{"type":"string"},"caveat":{"type":"string"},"path_model":{"type":"string"},
      "terminated":{"type":"string"},"traversed_cost":{"type":"integer"}}})");
  s["PathAnswer"] = Schema(R"({"type":"object","required":["forward_path","reverse_path"],"properties":{
      "forward_path":{"oneOf":[{"$ref":"#/components/schemas/Path"},{"type":"null"}]},
      "reverse_path":{"oneOf":[{"$ref":"#/components/schemas/Path"},{"type":"null"}]},
      "source_addr":{"type":"string"},"dest_addr":{"type":"string"},"protocol":{"type":"string"},
      "address_family":{"type":"string"},"sr_enabled":{"type":"boolean"},"source":{"type":"string"},
      "bgp_info":{"type":"object"},"warning":{"type":"string"},"ad_value":{"type":"integer"},
      "domain_info":{"type":"object"},"path_kind":{"type":"string"},"matched_prefix":{"type":"string"},
      "resolved_dest_addr":{"type":"string"},"resolved_dest_kind":{"type":"string"}}})");
  // A node of a shortest-path tree: the device, its distance from the root and the link
  // it is reached over (none at the root), then the devices it leads to.
  s["DiagSPFTreeNode"] = Schema(R"({"type":"object","required":["device_id","router_id","cost","link_cost"],"properties":{
      "device_id":{"type":"string"},"router_id":{"type":"string"},"hostname":{"type":"string"},
      "dns_name":{"type":"string"},"cost":{"type":"integer"},"link_cost":{"type":"integer"},
      "link_id":{"type":"string"},"is_abr":{"type":"boolean"},"is_asbr":{"type":"boolean"},
      "ecmp_count":{"type":"integer","minimum":2},
      "children":{"type":"array","items":{"$ref":"#/components/schemas/DiagSPFTreeNode"}}}})");
  s["Mutation"] = MutationSchemas(s);
  // BGP and overlay answers
  s["BGPBestPath"] = Schema(R"({"type":"object","description":"The best path one device selected for a prefix.",
      "required":["as_id","routing_domain_id","prefix","device_id","next_hop","as_path","med","source","ecmp_count",
        "path_count","updated_at"],
      "properties":{"as_id":{"type":"string","format":"uuid"},"routing_domain_id":{"type":"string","format":"uuid"},
        "prefix":{"type":"string","description":"The prefix in network form, e.g. 10.0.0.0/24."},
        "device_id":{"type":"string","format":"uuid","description":"The device whose selection this is."},
        "next_hop":{"type":"string","description":"The next hop's address."},
        "next_hop_device_id":{"type":"string","format":"uuid","description":"The device the next hop resolves to; left out until it resolves."},
        "origin_as":{"type":"integer","minimum":0,"maximum":4294967295},
        "as_path":{"type":"string","description":"The AS path as text, AS numbers separated by spaces."},
        "local_pref":{"type":"integer"},"med":{"type":"integer"},
        "communities":{"type":"string","description":"The communities as text, separated by spaces; left out when none."},
        "source_peer_id":{"type":"string","format":"uuid","description":"The BGP session the path was learned from."},
        "source_peer_type":{"type":"string","enum":["ibgp","ebgp"]},
        "igp_metric":{"type":"integer","description":"The IGP cost to the next hop."},
        "source":{"type":"string","enum":["loc_rib","inferred"],
          "description":"loc_rib: the router reported its selection; inferred: selected here from its received paths."},
        "ecmp_count":{"type":"integer","minimum":0,"description":"How many equal paths the device uses."},
        "deciding_step":{"type":"string","enum":["eligibility","only_path","local_pref","as_path_len","origin","med",
          "ebgp_over_ibgp","igp_cost","router_id","tie","undetermined"],
          "description":"The decision step that set this path above the runner-up; left out when not recorded."},
        "path_count":{"type":"integer","minimum":0,"description":"How many paths the device holds for the prefix (0 where not counted)."},
        "updated_at":{"type":"string","format":"date-time","description":"When the selection last changed (in a past answer: when its interval began)."},
        "device_hostname":{"type":"string"}}})");
  s["SRv6Service"] = Schema(R"({"type":"object","description":"An SRv6 service SID a route carries, and the routers whose locator holds it.",
      "required":["behavior","service_type","raw_label","status"],
      "properties":{"sid":{"type":"string","description":"The SID as an IPv6 address; left out when it could not be formed."},
        "base_sid":{"type":"string"},"behavior":{"type":"integer","minimum":0,"maximum":65535,"description":"The endpoint behavior code."},
        "service_type":{"type":"integer","minimum":0,"maximum":255},"raw_label":{"type":"integer","minimum":0},
        "status":{"type":"string","enum":["complete","unresolved"]},"reason":{"type":"string","description":"Why the SID is unresolved."},
        "owners":{"type":"array","items":{"type":"object","required":["device_id","hostname","area_id","locator","mtid","algorithm"],
          "properties":{"device_id":{"type":"string","format":"uuid"},"hostname":{"type":"string"},"area_id":{"type":"string"},
            "locator":{"type":"string","description":"The locator prefix that holds the SID."},
            "mtid":{"type":"integer"},"algorithm":{"type":"integer"}}}},
        "ownership":{"type":"string","enum":["unique","ambiguous","unknown"],"description":"Whether one router, several or none hold the SID."}}})");
  s["BGPLSPolicyAssociation"] = Schema(R"({"type":"object","description":"One address or SID of an SR policy and the routers it was matched to.",
      "required":["address","status","owners"],
      "properties":{"address":{"type":"string","description":"The address or SID; empty for a segment that is no SRv6 SID."},
        "status":{"type":"string","enum":["matched","ambiguous","stale","unknown","unsupported"]},
        "reason":{"type":"string","description":"Why it is not matched; left out when it is."},
        "owners":{"type":"array","items":{"type":"object","required":["device_id","hostname","area_id","protocol_instance_id"],
          "properties":{"device_id":{"type":"string","format":"uuid"},"hostname":{"type":"string"},
            "area_id":{"type":"string"},"protocol_instance_id":{"type":"string"},
            "behavior":{"type":"integer","minimum":1,"maximum":65535,"description":"The endpoint behavior of the matched SID; left out for an address match."},
            "observed_at":{"type":"string","format":"date-time","description":"When the router's SRv6 data was observed."}}}}}})");
  s["SRv6SIDStructure"] = Schema(R"({"type":"object","description":"How an SRv6 SID's bits divide (lengths in bits).",
      "properties":{"locator_block":{"type":"integer"},"locator_node":{"type":"integer"},
        "function":{"type":"integer"},"argument":{"type":"integer"}}})");
  s["BGPSessionKey"] = Schema(R"({"type":"object","description":"A BGP session named by the device that holds it, the peer's address, the address family and the peer's AS.",
      "required":["device_id","peer_ip","address_family","peer_as"],
      "properties":{"device_id":{"type":"string","format":"uuid"},"peer_ip":{"type":"string"},
        "address_family":{"type":"string"},"peer_as":{"type":"integer","minimum":0,"maximum":4294967295}}})");
  return s;
}

struct ErrorAnswer {
  int status;
  const char* name;
  const char* description;
};
constexpr ErrorAnswer kErrorAnswers[] = {
    {400, "BadRequest", "The request breaks the parameters or body described; the message names the part."},
    {401, "Unauthorized", "No valid session, API key or token."},
    {403, "Forbidden", "The caller's role may not do this (or a password change is due first)."},
    {404, "NotFound", "No such record."},
    {409, "Conflict", "The change conflicts with what is stored (a duplicate name or key, a record in use)."},
    {413, "PayloadTooLarge", "The body passed its limit (x-lantix-body-limit)."},
    {415, "UnsupportedMediaType", "A body that is not sent as JSON."},
    {422, "UnprocessableEntity", "The request is well-formed but cannot be carried out as asked."},
    {429, "TooManyRequests", "A rate limit of the route; Retry-After says when to come back."},
    {500, "InternalError", "The server failed; the log has the cause."},
    {501, "NotImplemented", "Not available in this build or configuration."},
    {502, "BadGateway", "A system this one calls failed."},
    {503, "Unavailable", "A service this endpoint needs is not available."},
    {504, "GatewayTimeout", "A system this one calls did not answer in time."},
};

const ErrorAnswer* FindErrorAnswer(int status) {
  for (const auto& e : kErrorAnswers)
    if (e.status == status) return &e;
  return nullptr;
}

// The error answers the operations refer to.
ojson ErrorResponses(const std::set<int>& used) {
  ojson out = ojson::object();
  for (const auto& e : kErrorAnswers) {
    if (!used.contains(e.status)) continue;
    out[e.name] = {{"description", e.description},
                   {"content", {{"application/json", {{"schema", Ref("schemas", "Error")}}}}}};
  }
  return out;
}

// The refusals a row's group and guards give before its handler runs.
std::set<int> RouteErrors(const Route& r, const httpd::Endpoint* e) {
  std::set<int> out;
  if (r.group != Group::kPublic) out.insert(401);
  if (r.group == Group::kAuthenticated || r.group == Group::kWriters || r.group == Group::kAdministrators ||
      r.guard == Guard::kAdminEngineer || r.guard == Guard::kAdminOnly)
    out.insert(403);
  if (r.group != Group::kPublic || r.guard == Guard::kLoginLimiter || r.guard == Guard::kRefreshLimiter ||
      r.guard == Guard::kSignOnLimiter)
    out.insert(429);
  if (r.pattern.find('{') != std::string_view::npos || (e && !e->params.empty())) out.insert(400);
  if (e && !e->body.empty()) {
    out.insert(400);
    out.insert(413);
    if (e->body_media_type == "application/json") out.insert(415);
  }
  return out;
}

ojson ParamSchema(const httpd::Param& p) {
  ojson s;
  switch (p.type) {
    case httpd::ParamType::kString: s["type"] = "string"; break;
    case httpd::ParamType::kUUID: s = {{"type", "string"}, {"format", "uuid"}}; break;
    case httpd::ParamType::kInteger: s["type"] = "integer"; break;
    case httpd::ParamType::kNumber: s["type"] = "number"; break;
    case httpd::ParamType::kBoolean: s["type"] = "boolean"; break;
    case httpd::ParamType::kDateTime: s = {{"type", "string"}, {"format", "date-time"}}; break;
    case httpd::ParamType::kUUIDList:
      s = {{"type", "string"}, {"pattern", "^[0-9a-fA-F-]+( *, *[0-9a-fA-F-]+)*$"},
           {"description", "comma-separated UUIDs"}};
      break;
    case httpd::ParamType::kList: s = {{"type", "string"}, {"description", "comma-separated values"}}; break;
  }
  if (!p.enumeration.empty()) {
    ojson values = ojson::array();
    for (const auto& v : p.enumeration) {
      if (p.type == httpd::ParamType::kInteger) values.push_back(std::stoll(v));
      else if (p.type == httpd::ParamType::kNumber) values.push_back(std::stod(v));
      else if (p.type == httpd::ParamType::kBoolean) values.push_back(v == "true");
      else values.push_back(v);
    }
    s["enum"] = std::move(values);
  }
  if (p.minimum) s["minimum"] = *p.minimum;
  if (p.maximum) s["maximum"] = *p.maximum;
  if (!p.default_value.empty()) {
    switch (p.type) {
      case httpd::ParamType::kInteger: s["default"] = std::stoll(p.default_value); break;
      case httpd::ParamType::kNumber: s["default"] = std::stod(p.default_value); break;
      case httpd::ParamType::kBoolean: s["default"] = p.default_value == "true"; break;
      default: s["default"] = p.default_value; break;
    }
  }
  return s;
}

ojson ParamObject(const httpd::Param& p) {
  ojson o = {{"name", p.name}, {"in", p.in == httpd::ParamIn::kPath ? "path" : "query"}};
  if (!p.description.empty()) o["description"] = p.description;
  o["required"] = p.required || p.in == httpd::ParamIn::kPath;
  o["schema"] = ParamSchema(p);
  if (!p.example.empty()) o["example"] = p.example;
  return o;
}

ojson Security(const Route& r) {
  if (r.group == Group::kPublic) return ojson::array();
  if (r.group == Group::kSCIM) return ojson::array({{{"scim", ojson::array()}}});
  ojson roles = RolesOf(r);
  return ojson::array({{{"cookie", roles}}, {{"bearer", roles}}});
}

}  // namespace

std::vector<std::string> RolesOf(const Route& r) {
  if (r.group == Group::kPublic || r.group == Group::kSCIM) return {};
  if (r.guard == Guard::kAdminOnly || r.group == Group::kAdministrators) return {"admin"};
  if (r.guard == Guard::kAdminEngineer || r.group == Group::kWriters) return {"admin", "engineer"};
  return {"admin", "engineer", "operator"};
}

std::string OpenAPIDocument(const std::vector<BoundRow>& bound, const config::APIConfig& api) {
  ojson doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {
      {"title", "lantix API"},
      {"version", std::string(kVersion)},
      {"license", {{"name", "Proprietary"}, {"identifier", "LicenseRef-lantix"}}},
      {"description",
       "The routes this build serves, made from its route table and from the declaration each handler reads its "
       "input through. Each operation names its route group (x-lantix-group), guard (x-lantix-guard) and request "
       "body limit in bytes (x-lantix-body-limit); its security lists the account roles that may call it. A row "
       "of the table with no handler in this build answers 501 and is not listed.\n\n"
       "Devices are named by their ID (a UUID), never by their router ID: to find a device's ID from its router "
       "ID, search for it, e.g. `GET /api/v1/search?q=198.18.0.1` answers the device with its `id`, or list the "
       "area's devices (`GET /api/v1/devices?area_id=…`) and pick the one whose `router_id` matches."}};
  doc["servers"] = ojson::array({{{"url", std::string(kAPIPrefix)}}});
  ojson components;
  components["securitySchemes"] = {
      {"cookie", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "lantix_access"},
                  {"description", "the session cookie POST /auth/login sets"}}},
      {"bearer", {{"type", "http"}, {"scheme", "bearer"}, {"description", "an API key or an access token"}}},
      {"scim", {{"type", "http"}, {"scheme", "bearer"}, {"description", "a SCIM token (POST /admin/scim-tokens)"}}}};
  components["schemas"] = SharedSchemas();

  // Endpoint names bound to more than one row get the method in their operation ID,
  // and a count when one method serves several paths.
  std::map<std::string_view, int> uses;
  std::map<std::string, int> per_method, seen;
  auto lower = [](std::string_view m) {
    std::string out(m);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const BoundRow& b : bound) {
    ++uses[b.route->endpoint];
    ++per_method[std::string(b.route->endpoint) + "_" + lower(b.route->method)];
  }

  std::set<std::string> tags;
  std::set<int> used_errors;
  ojson paths = ojson::object();
  for (const BoundRow& b : bound) {
    const Route* r = b.route;
    const httpd::Endpoint* e = b.endpoint;
    const std::string path = std::string(r->pattern);
    std::string method(r->method);
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ojson op;
    std::string id(r->endpoint);
    if (uses[r->endpoint] > 1) {
      id += "_" + method;
      if (per_method[id] > 1 && ++seen[id] > 1) id += "_" + std::to_string(seen[id]);
    }
    op["operationId"] = id;
    op["x-lantix-endpoint"] = std::string(r->endpoint);
    const std::string tag(GroupName(r->group));
    tags.insert(tag);
    op["tags"] = ojson::array({tag});
    op["summary"] = e && !e->summary.empty() ? e->summary : std::string(r->endpoint);
    std::string description = e && !e->description.empty() ? e->description + "\n\n" : "";
    op["description"] = description + "Callable by " + Audience(*r) + ".";
    op["x-lantix-group"] = tag;
    if (r->guard != Guard::kNone) op["x-lantix-guard"] = std::string(GuardText(r->guard));
    op["x-lantix-body-limit"] = BodyLimit(*r, api);
    op["security"] = Security(*r);

    ojson params = ojson::array();
    for (const auto& name : PathParameters(r->pattern)) {
      const httpd::Param* declared = e ? e->Find(name, httpd::ParamIn::kPath) : nullptr;
      if (declared) {
        params.push_back(ParamObject(*declared));
        continue;
      }
      ojson p = {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
      if (IsIdentifier(name)) p["schema"]["format"] = "uuid";
      params.push_back(std::move(p));
    }
    if (e) {
      for (const auto& p : e->params)
        if (p.in == httpd::ParamIn::kQuery) params.push_back(ParamObject(p));
    }
    if (!params.empty()) op["parameters"] = std::move(params);

    ojson responses = ojson::object();
    const bool scim = r->group == Group::kSCIM;
    if (e) {
      if (!e->body.empty()) {
        ojson media = {{"schema", Schema(e->body)}};
        if (!e->body_example.empty()) media["example"] = Schema(e->body_example);
        op["requestBody"] = {{"required", !e->body_optional}, {"content", {{e->body_media_type, std::move(media)}}}};
      }
      for (const auto& a : e->answers) {
        // A second answer of the same status is another form of it (another media type).
        const std::string status = std::to_string(a.status);
        if (!responses.contains(status))
          responses[status] = {{"description", a.description.empty() ? std::string("success") : a.description}};
        if (!a.schema.empty()) responses[status]["content"][a.media_type]["schema"] = Schema(a.schema);
      }
      std::set<int> errors = RouteErrors(*r, e);
      errors.insert(e->errors.begin(), e->errors.end());
      for (int status : errors) {
        const ErrorAnswer* ea = FindErrorAnswer(status);
        if (!ea) continue;
        if (scim) {
          responses[std::to_string(status)] = {
              {"description", ea->description},
              {"content", {{"application/scim+json", {{"schema", Ref("schemas", "SCIMError")}}}}}};
          continue;
        }
        responses[std::to_string(status)] = Ref("responses", ea->name);
        used_errors.insert(status);
      }
    } else {
      // An endpoint without a declaration yet: only what the route table knows.
      responses["200"] = {{"description", "success"}};
      responses["default"] = {
          {"description", "an error"},
          {"content", {{scim ? "application/scim+json" : "application/json",
                        {{"schema", Ref("schemas", scim ? "SCIMError" : "Error")}}}}}};
    }
    op["responses"] = std::move(responses);
    paths[path][method] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  components["responses"] = ErrorResponses(used_errors);
  doc["components"] = std::move(components);
  ojson tag_list = ojson::array();
  for (const auto& t : tags) tag_list.push_back({{"name", t}, {"description", "Routes of the " + t + " group."}});
  doc["tags"] = std::move(tag_list);
  return doc.dump(1) + "\n";
}

}  // namespace lantix::api
