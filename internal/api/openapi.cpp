/*
 * Turns the bound rows of the route table into one OpenAPI 3.1 document, returned as JSON text.
 * OpenAPIDocument first counts how often each endpoint name occurs, then builds one operation per
 * row from two sources: the row's group and guard, which give callers, security and refusals, and
 * the handler's declaration, when there is one, which gives parameters, body and answers. The
 * schemas that operations refer to start as a copy of a set that ComponentSchemas builds once per
 * process, and HoistComponents adds the named schemas it meets to that copy. Error statuses are
 * gathered while the rows are read, so the shared error responses are written after the loop. The
 * JSON type keeps insertion order, so the order of the statements is the order of the published
 * text.
 */
#include "internal/api/openapi.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "internal/api/authz.h"
#include "internal/api/handlers/hierarchy_schemas.h"
#include "internal/api/httpd/server.h"
#include "internal/api/router.h"
#include "internal/base/version.h"
#include "internal/whatif/mutation.h"

namespace lantix::api {

namespace {

using ojson = nlohmann::ordered_json;

// Decides whether an undeclared path parameter is published with the uuid format. The test is
// case-sensitive: "id" and "deviceID" pass, while "device_id" and "guid" do not. A parameter the
// handler declares does not come through here; its declared type decides.
bool IsIdentifier(std::string_view name) { return name == "id" || (name.size() >= 2 && name.ends_with("ID")); }

// Lists the names between braces in the order they stand in the pattern:
// "/areas/{id}/links/{linkID}" gives "id" and "linkID". The names are copied out, so the result
// does not depend on the pattern's storage. A pattern without braces gives an empty list.
std::vector<std::string> PathParameters(std::string_view pattern) {
  std::vector<std::string> out;
  for (size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open + 1)) {
    size_t close = pattern.find('}', open);
    // An opening brace without a closing one ends the scan; the names found before it are still
    // returned.
    if (close == std::string_view::npos) break;
    // Both braces are left out of the name. In "{id}" the opening brace is at 0 and the closing
    // one at 3, so the name starts at 1 and has 3 - 0 - 1 = 2 characters.
    out.emplace_back(pattern.substr(open + 1, close - open - 1));
  }
  return out;
}

// Who may call a row: its group's rule, narrowed by a role guard.
std::string Audience(const Route& r) {
  // The guard is looked at before the group, so a kAuthenticated row guarded by kAdminOnly reads
  // "administrators" and not "any signed-in user". Guards that say nothing about roles, such as
  // the rate limiters, fall to the default and leave the wording to the group.
  switch (r.guard) {
    case Guard::kAdminOnly: return "administrators";
    case Guard::kAdminEngineer: return "administrators and engineers";
    default: break;
  }
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a group is added. A new group or role guard also has to be considered in RolesOf and
  // RouteErrors, which read the same two fields for the security list and the refusals.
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

// Parses a schema or example written as JSON text. Malformed text makes the parser throw, so a
// stray comma in one of the literals below stops the whole document from being built instead of
// publishing a damaged part. Members keep the order in which the text writes them.
ojson Schema(std::string_view text) { return ojson::parse(text); }

// Builds a reference object: Ref("schemas", "Error") gives {"$ref": "#/components/schemas/Error"}.
// The name goes into the pointer as it stands, so a component name must not hold a slash or a
// tilde, which a JSON pointer would read as syntax.
ojson Ref(std::string_view kind, std::string_view name) {
  return {{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}

// The mutations a what-if takes, one schema per type, chosen by `type`.
ojson MutationSchemas(ojson& schemas) {
  // One row of the table below. `required` names the members needed besides `type`, which the loop
  // adds itself. `properties` is the inside of a JSON object without its outer braces, so that
  // fragments can be joined with commas before they are parsed.
  struct Kind {
    const char* type;
    const char* name;
    const char* description;
    std::vector<const char*> required;
    std::string properties;
  };
  // A mutation's identifiers are texts: they are not checked when the list is read or
  // stored (a stored scenario keeps its list exactly as sent), only when the list is
  // evaluated, where one that names nothing is reported back as a skipped mutation. The
  // reader of the list refuses an identifier that is no text in its own words.
  const char* id = R"({"type":"string","x-lantix-checked-by-handler":true,"description":"An ID; checked only when the mutation is evaluated (one that names nothing is reported as skipped)."})";
  // Writes the property fragment for one or more identifier members that share the schema in `id`.
  // The comma goes in front of each name except the first, recognised by `out` still being empty,
  // so ids({"a", "b"}) gives "a":{...},"b":{...} with no comma at either end. Code that appends to
  // such a fragment has to begin with its own comma.
  auto ids = [&](std::initializer_list<const char*> names) {
    std::string out;
    for (const char* n : names) out += fmt::format(R"({}"{}":{})", out.empty() ? "" : ",", n, id);
    return out;
  };
  // The fragments are named strings because several rows use or extend them. `ends` holds three
  // members, the two devices and the area, which are the ones a hypothetical link requires.
  const std::string link_id = ids({"link_id"}), device_id = ids({"device_id"}), srlg_id = ids({"srlg_id"}),
                    peer_id = ids({"peer_id"}), ends = ids({"source_device_id", "target_device_id", "area_id"}),
                    area_id = ids({"area_id"});
  // The order of these rows becomes the order of the oneOf branches, of the discriminator mapping
  // and of the MutationType enum. A member in `properties` that is missing from `required` is
  // optional: a hypothetical node needs its device_id, while area_id and display_name may be left
  // out.
  const std::vector<Kind> kinds = {
      {whatif::kLinkFailure, "LinkFailureMutation", "The link fails (both directions).", {"link_id"}, link_id},
      {whatif::kNodeFailure, "NodeFailureMutation", "The device fails with every link it has (its device ID, not its router ID).",
       {"device_id"}, device_id},
      {whatif::kCostChange, "CostChangeMutation",
       "The link's cost changes; at least one of the new costs must be positive, and a new cost of 0 or less leaves that direction's cost as it is.",
       {"link_id"},
       link_id + R"(,"direction":{"type":"string","description":"forward, reverse, or anything else for both."},
          "new_cost_forward":{"type":"integer"},"new_cost_reverse":{"type":"integer"})"},
      {whatif::kSRLG, "SRLGMutation", "Every member link of the shared-risk group fails (GET /srlgs/for-simulation).",
       {"srlg_id"}, srlg_id},
      {whatif::kPeerFailure, "PeerFailureMutation", "The BGP peer goes down.", {"peer_id"}, peer_id},
      {whatif::kHypotheticalLink, "HypotheticalLinkMutation",
       "A link that does not exist yet, between two devices in one area (device IDs, not router IDs).",
       {"source_device_id", "target_device_id", "area_id"},
       ends + R"(,"cost_forward":{"type":"integer","minimum":0},"cost_reverse":{"type":"integer","minimum":0},
          "capacity_mbps":{"type":"integer","minimum":0})"},
      {whatif::kHypotheticalNode, "HypotheticalNodeMutation", "A device that does not exist yet.", {"device_id"},
       device_id + "," + area_id + R"(,"display_name":{"type":"string"})"},
  };
  // These three are filled side by side in the loop, one entry per row, so the choice of records,
  // the mapping that picks one of them and the list of type names cannot drift apart.
  ojson one_of = ojson::array();
  ojson mapping = ojson::object();
  ojson types = ojson::array();
  for (const Kind& k : kinds) {
    // The braces that the fragment lacks are added here. A missing or doubled comma in a row shows
    // up as a parse error at this point, when the document is built.
    ojson props = Schema(std::string("{") + k.properties + "}");
    ojson schema = {{"type", "object"}, {"description", k.description}};
    // The type chooses the record; one that names none is the reader's to refuse, in
    // its words ("unknown mutation type: <type>"), as a type of another JSON type is.
    ojson all = {{"type",
                  {{"type", "string"}, {"const", k.type}, {std::string(httpd::ArrayBounds::kCheckedByHandler), true}}}};
    // The row's own members are copied in after `type`, so `type` stands first in the published
    // record. The copy assigns by name: a fragment that brought a "type" member of its own would
    // replace the constant that selects the record.
    for (auto& [name, v] : props.items()) all[name] = v;
    schema["properties"] = std::move(all);
    // `type` is required in each record because the discriminator reads it. For a link failure the
    // list comes out as ["type", "link_id"].
    ojson required = ojson::array({"type"});
    for (const char* r : k.required) required.push_back(r);
    schema["required"] = std::move(required);
    // Each record becomes a component of its own in the caller's object, since the discriminator
    // mapping can point only at named schemas. The assignment overwrites without a check, so these
    // names must not be used for other shared schemas.
    schemas[k.name] = std::move(schema);
    one_of.push_back(Ref("schemas", k.name));
    // The mapping takes the reference as a plain string, unlike the oneOf branch above, which
    // takes a {"$ref": ...} object.
    mapping[k.type] = "#/components/schemas/" + std::string(k.name);
    types.push_back(k.type);
  }
  schemas["MutationType"] = {{"type", "string"}, {"enum", types},
                             {"description", "The kinds of change a what-if applies."}};
  // A mutation that is no object is refused by the reader of the list, in its words
  // ("invalid request body"); its members are held to their records' declarations.
  return {{"description", "One change of a what-if, chosen by its `type`, and held to that record's members only; "
                          "any other type is refused with \"unknown mutation type: <type>\"."},
          {"oneOf", std::move(one_of)},
          {"discriminator", {{"propertyName", "type"}, {"mapping", std::move(mapping)}}},
          {std::string(httpd::ArrayBounds::kTypedByHandler), true}};
}

// No member is listed as required, so the schema promises a type for each member that is present
// but not that the member is there. The text is parsed when SharedSchemas runs; a syntax error is
// not found at compile time.
constexpr std::string_view kUser = R"({"type":"object","properties":{
  "id":{"type":"string","format":"uuid"},"username":{"type":"string"},"display_name":{"type":"string"},
  "role":{"type":"string","enum":["admin","engineer","operator"]},"auth_source":{"type":"string"},
  "is_active":{"type":"boolean"},"force_password_change":{"type":"boolean"},"mfa_enabled":{"type":"boolean"},
  "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}}})";

// Only the ID and the name are promised. The `config` object is left open with
// additionalProperties, because its members differ by kind of collector; just the two members
// common to the description of a kind and its place are spelled out. HierarchyTreeDomain refers to
// this record for the collectors of an area.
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

// Builds the components that exist independently of the routes served. The literals are checked
// only for being valid JSON: a "$ref" inside one is plain text here, so renaming a key of `s`
// means searching the literals, and the handlers' declarations, for references to the old name.
ojson SharedSchemas() {
  ojson s = ojson::object();
  // The whole error sits under one `error` member, so a client reads error.code and error.message,
  // and not top-level members. `field` is optional and present when the refusal concerns one named
  // member. The codes are given in prose and not as an enum, so validation against this schema
  // accepts a code that the description does not list.
  s["Error"] = Schema(R"({"type":"object","required":["error"],"properties":{
      "error":{"type":"object","required":["code","message"],"properties":{
        "code":{"type":"string","description":"What kind of refusal: BAD_REQUEST (400), VALIDATION_ERROR (400, a member outside its bounds or of a wrong value; `field` names it), VALIDATION_REQUIRED (400, a required member absent), INVALID_PROTOCOL, INVALID_AREA_ID, INVALID_AREA_TYPE (400, a hierarchy value not allowed), AUTH_REQUIRED (401), AUTH_FORBIDDEN (403), NOT_FOUND (404), METHOD_NOT_ALLOWED (405), CONFLICT_DUPLICATE (409), PAYLOAD_TOO_LARGE (413), UNSUPPORTED_MEDIA_TYPE (415), RATE_LIMITED (429), NOT_IMPLEMENTED (501), INTERNAL_ERROR (500, and every other status without a code of its own: 422, 502, 503, 504, 507)."},
        "message":{"type":"string"},"field":{"type":"string"}}}}})");
  // The SCIM routes answer errors as SCIM clients expect them (RFC 7644, section 3.12).
  s["SCIMError"] = Schema(R"({"type":"object","required":["schemas","status"],"properties":{
      "schemas":{"type":"array","items":{"const":"urn:ietf:params:scim:api:messages:2.0:Error"}},
      "status":{"type":"string"},"detail":{"type":"string"}}})");
  // The text comes from the httpd layer instead of being written here, so a change to that text
  // reaches this document without an edit in this function.
  s["Message"] = Schema(httpd::MessageSchema());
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
  // `id` and `router_id` are the only members a client may count on. They are not interchangeable:
  // `id` is a UUID and is what other operations take, whereas `router_id` is the routing
  // protocol's name for the device.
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
  // `destination_device_id` is not required, so a client has to cope with a link whose far end is
  // not given; the near end, `source_device_id`, is promised. The two costs are separate members
  // because a link may cost differently in each direction.
  s["Link"] = Schema(R"({"type":"object","required":["id","source_device_id"],"properties":{
      "id":{"type":"string","format":"uuid"},"source_device_id":{"type":"string","format":"uuid"},
      "destination_device_id":{"type":"string","format":"uuid"},"source_interface_id":{"type":"string","format":"uuid"},
      "destination_interface_id":{"type":"string","format":"uuid"},
      "cost_forward":{"type":"integer"},"cost_reverse":{"type":"integer"},"link_type":{"type":"string"},
      "state":{"type":"string"},"area_id":{"type":"string","format":"uuid"},"segment_key":{"type":"string"},
      "reported_by_collector_id":{"type":"string"},"evidence_source":{"type":"string"},
      "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
      "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}}})");
  // Path, what-if and view answers
  // The EIGRP route history behind an answer at a past instant: how many of the
  // devices walked had a route snapshot covering the instant, and how good it was.
  s["EigrpHistory"] = Schema(R"({"type":"object","description":"Coverage of the EIGRP route history behind an answer at a past instant.",
      "required":["mode","requested_at","devices_covered","coverage","temporal_evidence","rib_ecmp"],"properties":{
      "mode":{"type":"string","const":"historical"},"requested_at":{"type":"string","format":"date-time"},
      "devices_covered":{"type":"integer","minimum":0,"description":"Devices whose route snapshot covered the instant."},
      "coverage":{"type":"string","enum":["complete","partial","unavailable"]},
      "temporal_evidence":{"type":"string","enum":["sampled","bracketed","carried_forward","unavailable"],
        "description":"The weakest evidence of the covered devices: a sample at the instant, samples on both sides, or the last sample carried forward."},
      "rib_ecmp":{"type":"string","enum":["not_applicable","complete","partial","unavailable"],
        "description":"Whether the routing-table evidence of the followed routes (their equal-cost next hops) was retained."},
      "content_observed_from":{"type":"string","format":"date-time"},"last_confirmed_through":{"type":"string","format":"date-time"},
      "coverage_until":{"type":"string","format":"date-time"},
      "unavailable_device_id":{"type":"string","format":"uuid","description":"The first device of the path without coverage."},
      "reason":{"type":"string","enum":["history_unavailable"]},
      "rib_unavailable_device_id":{"type":"string","format":"uuid","description":"The first device of an equal-cost alternative without coverage."},
      "rib_reason":{"type":"string","enum":["ecmp_history_unavailable"]}}})");
  // An EIGRP route as a router reported it; the historical form (from a route
  // snapshot) has no row ID, source or timestamps.
  s["EigrpRoute"] = Schema(R"({"type":"object","description":"An EIGRP route one router holds.",
      "required":["address_family","as_number","vrf_name","dest_prefix","active","stuck_in_active"],"properties":{
      "id":{"type":"string","format":"uuid"},"device_id":{"type":"string","format":"uuid"},
      "protocol_instance_id":{"type":"string","format":"uuid"},"address_family":{"type":"string","enum":["ipv4","ipv6"]},
      "as_number":{"type":"integer"},"vrf_name":{"type":"string","description":"Empty for the global table."},
      "dest_prefix":{"type":"string"},"next_hop":{"type":"string","description":"Empty (or absent) for a connected route."},
      "next_hop_interface":{"type":"string"},"next_hop_device_id":{"type":"string","format":"uuid"},
      "fdistance":{"type":"integer","description":"Feasible distance."},"computed_distance":{"type":"integer"},
      "reported_distance":{"type":"integer"},"route_origin":{"type":"string"},"successors":{"type":"integer"},
      "alt_next_hops":{"type":"array","description":"The routing table's next hops of the route; absent when no routing-table data was collected.",
        "items":{"type":"object","required":["ip"],"properties":{"ip":{"type":"string"},"device_id":{"type":"string","format":"uuid"}}}},
      "installed":{"type":"boolean"},"rib_evidence":{"type":"string","enum":["complete","unavailable","not_applicable"]},
      "active":{"type":"boolean"},"stuck_in_active":{"type":"boolean"},"source":{"type":"string"},
      "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
      "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"},
      "device_hostname":{"type":"string"},"next_hop_hostname":{"type":"string"}}})");
  // `route` can be in three states: an object for the route followed, null when the router had
  // none, and absent, since it is not listed as required. The null is expressed as a oneOf branch
  // of type "null", which is how OpenAPI 3.1 writes it; the `nullable` keyword of 3.0 no longer
  // exists there.
  s["EigrpPathHop"] = Schema(R"({"type":"object","required":["device_id"],"properties":{
      "device_id":{"type":"string","format":"uuid"},
      "route":{"oneOf":[{"$ref":"#/components/schemas/EigrpRoute"},{"type":"null"}],"description":"The route the router followed; null when it had none."},
      "next_device_id":{"type":"string","format":"uuid","description":"The device the route hands on to; absent at the end."}}})");
  s["RouteStep"] = Schema(R"({"type":"object","description":"One numbered step of an explanation.","required":["step","description"],
      "properties":{"step":{"type":"integer","minimum":1},"description":{"type":"string"},"detail":{"type":"string"}}})");
  s["HopInterface"] = Schema(R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},
      "ip":{"type":"string"},"speed":{"type":"integer","description":"Megabits per second."},"if_index":{"type":"integer"}}})");
  // `cost` is required and therefore carries sentinels instead of being left out: 0 on the first
  // hop and -1 on an observed EIGRP hop. A client that adds up hop costs has to test for -1 first,
  // or a path of hops 0, 10 and -1 would seem to cost 9.
  s["PathHop"] = Schema(R"({"type":"object","description":"One device on a path, with the link and cost by which it was reached.",
      "required":["device_id","router_id","cost","area_id","area_label"],"properties":{
      "device_id":{"type":"string","format":"uuid"},"router_id":{"type":"string"},
      "hostname":{"type":"string","description":"The display name under the display-name setting."},"dns_name":{"type":"string"},
      "system_id":{"type":"string"},"nets":{"type":"array","items":{"type":"string"}},
      "link_id":{"type":"string","description":"The link the hop was reached by; absent on the first hop."},
      "cost":{"type":"integer","description":"The cost from the previous hop; 0 on the first, -1 on an observed EIGRP hop."},
      "fd":{"type":"integer"},"cd":{"type":"integer"},"rd":{"type":"integer"},
      "area_id":{"type":"string"},"area_label":{"type":"string"},"protocol":{"type":"string"},
      "is_abr":{"type":"boolean"},"is_backbone":{"type":"boolean"},"is_bgp_egress":{"type":"boolean"},
      "in_interface":{"$ref":"#/components/schemas/HopInterface"},"out_interface":{"$ref":"#/components/schemas/HopInterface"},
      "label":{"type":"integer","description":"The hop's segment-routing label."},
      "ebgp_hop":{"type":"object","description":"The eBGP transition that leaves this hop on a multi-domain path.",
        "required":["local_as","peer_as","evidence"],"properties":{
        "local_as":{"type":"integer"},"peer_as":{"type":"integer"},
        "evidence":{"type":"string","enum":["bmp-peer","snmp-peer","bmp-rib","bmp-rib-rs"]},
        "local_port":{"type":"string"},"peer_port":{"type":"string"},"l2_age_secs":{"type":"integer"},
        "l2_fabric":{"type":"array","items":{"type":"object","required":["name"],"properties":{
          "device_id":{"type":"string"},"name":{"type":"string"},"from_local_port":{"type":"string"},
          "from_fabric_port":{"type":"string"},"to_local_port":{"type":"string"},"to_fabric_port":{"type":"string"},
          "age_secs":{"type":"integer"}}}},
        "l2_bound":{"type":"boolean"},"transit_fabric":{"type":"string"},"rs_name":{"type":"string"},"rs_device_id":{"type":"string"}}},
      "route_metric":{"type":"integer"},"route_type":{"type":"string"},"ecmp_branches":{"type":"integer"},
      "proven":{"type":"boolean"}}})");
  // Both indexes are inclusive: a run with start_hop 0 and end_hop 2 covers three hops, and a run
  // of one hop has equal indexes. As on a hop, a cost of -1 marks an unknown value and is no
  // amount to add.
  s["AreaSegment"] = Schema(R"({"type":"object","description":"A run of consecutive hops in one area; hop indexes count from 0, both inclusive.",
      "required":["area_id","area_label","start_hop","end_hop","cost"],"properties":{
      "area_id":{"type":"string"},"area_label":{"type":"string"},"start_hop":{"type":"integer","minimum":0},
      "end_hop":{"type":"integer","minimum":0},"cost":{"type":"integer","description":"The run's hop costs summed; -1 when one is unknown."},
      "is_backbone":{"type":"boolean"}}})");
  s["DomainSegment"] = Schema(R"({"type":"object","description":"A run of hops of a multi-domain path inside one autonomous system.",
      "required":["asn","start_hop","end_hop","segment_cost","confidence","note"],"properties":{
      "asn":{"type":"integer"},"as_name":{"type":"string"},"network_name":{"type":"string"},"instance":{"type":"string"},
      "start_hop":{"type":"integer"},"end_hop":{"type":"integer"},"segment_cost":{"type":"integer"},
      "segment_fd":{"type":"integer"},"segment_cd":{"type":"integer"},
      "confidence":{"type":"string","enum":["resolved","inferred","opaque"]},"note":{"type":"string"},
      "eigrp_history":{"$ref":"#/components/schemas/EigrpHistory"}}})");
  // Only `status` is promised; the other members depend on how far the lookup got. The external
  // route of a Path uses this record twice, once for its own forwarding address and as a list for
  // the equal-cost ones.
  s["ForwardingAddressResolution"] = Schema(R"({"type":"object","description":"How the forwarding address of one external candidate was priced.",
      "required":["status"],"properties":{"status":{"type":"string"},"reason":{"type":"string"},"fwd_addr":{"type":"string"},
      "lookup_basis":{"type":"string"},"matched_prefix":{"type":"string"},"route_type":{"type":"string"},
      "area_id":{"type":"string"},"protocol_instance_id":{"type":"string"},"igp_cost":{"type":"integer"},
      "network_cost":{"type":"integer"},"limitations":{"type":"array","items":{"type":"string"}}}})");
  // A missing path is shown by values and not by missing members: `hops` is empty, `total_cost` is
  // -1 and `route_type` is an empty string, while all four required members stay present. -1 alone
  // does not prove that there is no path, because an observed EIGRP path also has it; an empty
  // `hops` does. `terminated` lists its values in the description and has no enum, so validation
  // does not reject a further value.
  s["Path"] = Schema(R"({"type":"object","description":"One direction of a path answer.",
      "required":["hops","total_cost","route_type","area_segments"],"properties":{
      "hops":{"type":"array","items":{"$ref":"#/components/schemas/PathHop"},"description":"Empty when there is no path."},
      "total_cost":{"type":"integer","description":"-1 when there is no path or its cost is not known (an observed EIGRP path carries its metrics on the hops)."},
      "route_type":{"type":"string","description":"The route-type code: C, O, O IA, E1, E2, N1, N2, I L1, I L2, I IA, I E1, I E2, D, D EX, B, Bi; empty without a path."},
      "area_segments":{"type":"array","items":{"$ref":"#/components/schemas/AreaSegment"}},
      "ecmp_paths":{"type":"array","description":"The other equal-cost hop lists.","items":{"type":"array","items":{"$ref":"#/components/schemas/PathHop"}}},
      "ecmp_count":{"type":"integer","description":"Equal-cost paths, the main one included; absent without an alternative."},
      "external_route":{"type":"object","description":"The external route behind an external prefix answer.",
        "required":["prefix","metric_type","metric","adv_router"],"properties":{
        "prefix":{"type":"string"},"metric_type":{"type":"integer","enum":[1,2]},"metric":{"type":"integer"},
        "adv_router":{"type":"string"},"fwd_addr":{"type":"string"},"tag":{"type":"integer"},"is_nssa":{"type":"boolean"},
        "fwd_addr_status":{"type":"string"},"ecmp_fwd_addr_statuses":{"type":"array","items":{"type":"string"}},
        "fwd_addr_resolution":{"$ref":"#/components/schemas/ForwardingAddressResolution"},
        "ecmp_fwd_addr_resolutions":{"type":"array","items":{"$ref":"#/components/schemas/ForwardingAddressResolution"}}}},
      "explanation":{"type":"array","items":{"$ref":"#/components/schemas/RouteStep"}},
      "igp_route_type":{"type":"string","description":"Of a BGP prefix answer: the route type of the path to the BGP exit; of an observed EIGRP path: eigrp-observed."},
      "role":{"type":"string","enum":["asbr","nexthop"],"description":"What the hops lead to when they do not end at the prefix itself."},
      "caveat":{"type":"string"},
      "domain_segments":{"type":"array","items":{"$ref":"#/components/schemas/DomainSegment"}},
      "path_model":{"type":"string","enum":["spf","chain"],"description":"spf: shortest paths from the source; chain: each router's own route decision replayed hop by hop."},
      "model_note":{"type":"string"},
      "terminated":{"type":"string","description":"How a hop-by-hop walk ended: delivered, delivered_elsewhere, delivered_prefix, unmodelled, next_hop_unknown, no_route, loop, max_hops, invalid_destination, history_unavailable, history_read_error, route_unreachable, context_boundary."},
      "traversed_cost":{"type":"integer","description":"Summed by a hop-by-hop walk; -1 when it cannot be summed."},
      "eigrp_history":{"$ref":"#/components/schemas/EigrpHistory"}}})");
  // Describes one end of a pair whose devices share no routing domain; PathAnswer uses it for both
  // ends in `domain_info`. `instances` is required, so a device without any would be shown by an
  // empty list and not by a missing member.
  s["PathDomainEndpoint"] = Schema(R"({"type":"object","required":["device_id","label","asn","instances"],"properties":{
      "device_id":{"type":"string","format":"uuid"},"label":{"type":"string","description":"The device's display name."},
      "asn":{"type":"integer"},"as_name":{"type":"string"},"network_id":{"type":"string","format":"uuid"},
      "network_name":{"type":"string"},
      "instances":{"type":"array","items":{"type":"string"},"description":"The protocol instances of the device's areas: protocol/process ID."}}})");
  // `forward_path` and `reverse_path` are required but may be null, so the keys are there even
  // when a direction has no answer. `source_view` and its reverse work the other way round: they
  // do not take null and are left out when they do not apply.
  s["PathAnswer"] = Schema(R"({"type":"object","required":["forward_path","reverse_path","sr_enabled"],"properties":{
      "forward_path":{"oneOf":[{"$ref":"#/components/schemas/Path"},{"type":"null"}]},
      "reverse_path":{"oneOf":[{"$ref":"#/components/schemas/Path"},{"type":"null"}],"description":"null for a prefix answer."},
      "source_addr":{"type":"string"},"dest_addr":{"type":"string"},"protocol":{"type":"string"},
      "address_family":{"type":"string","enum":["ipv4","ipv6","clns"]},
      "sr_enabled":{"type":"boolean","description":"Segment-routing labels were put on the hops."},
      "source":{"type":"string","description":"The routing source of a prefix answer: bgp, eigrp or the IGP."},
      "bgp_info":{"type":"object","description":"The BGP route behind a BGP prefix answer.",
        "required":["prefix","as_path","next_hop","med","communities","source","ecmp_count"],"properties":{
        "prefix":{"type":"string"},"as_path":{"type":"string"},"next_hop":{"type":"string"},"local_pref":{"type":"integer"},
        "med":{"type":"integer"},"origin_as":{"type":"integer"},"communities":{"type":"array","items":{"type":"string"}},
        "source":{"type":"string"},"ecmp_count":{"type":"integer"}}},
      "warning":{"type":"string"},"ad_value":{"type":"integer","description":"The administrative distance of the winning prefix candidate."},
      "domain_info":{"type":"object","description":"The two ends of a device pair that shares no routing domain.",
        "required":["source","destination"],"properties":{
        "source":{"$ref":"#/components/schemas/PathDomainEndpoint"},"destination":{"$ref":"#/components/schemas/PathDomainEndpoint"},
        "bgp_chain_hint":{"type":"string","description":"The AS chain between the two ends as the BGP data suggests it."}}},
      "path_kind":{"type":"string","enum":["igp","multi-domain"]},
      "source_view":{"$ref":"#/components/schemas/Path"},"source_view_reverse":{"$ref":"#/components/schemas/Path"},
      "resolved_dest_addr":{"type":"string"},"resolved_dest_kind":{"type":"string","enum":["router_id_loopback"]},
      "fwd_addr_evaluation":{"type":"object","required":["evaluated_candidates","excluded_candidates","unknown_candidates","selection_assumed"],
        "properties":{"evaluated_candidates":{"type":"integer"},"excluded_candidates":{"type":"integer"},
        "unknown_candidates":{"type":"integer"},"selection_assumed":{"type":"boolean"},
        "reasons":{"type":"array","items":{"type":"string"}},"limitations":{"type":"array","items":{"type":"string"}}}},
      "matched_prefix":{"type":"string","description":"The most specific known network holding the destination, answered when no route for exactly the requested prefix exists."}}})");
  // The drawing of a topology: one node per device (and per folded broadcast segment),
  // one edge per group of parallel links.
  s["GraphNodeData"] = Schema(R"({"type":"object","description":"A device node, or (with _pseudo) the pseudonode of a broadcast segment of three or more routers.",
      "required":["id","label","area_color_label"],"properties":{
      "id":{"type":"string","description":"The device's ID; a pseudonode's is pseudo-<area ID>-<segment key>."},
      "router_id":{"type":"string","description":"The router ID shown (the system ID for a synthetic one)."},
      "system_id":{"type":"string"},"label":{"type":"string","description":"The display name under the display-name setting."},
      "hostname":{"type":"string"},"dns_name":{"type":"string"},"management_ip":{"type":"string"},
      "management_ip_source":{"type":"string"},"vendor":{"type":"string"},"model":{"type":"string"},
      "platform":{"type":"string"},"software_version":{"type":"string"},"device_type":{"type":"string"},
      "role":{"type":"string","description":"internal, abr, asbr, abr+asbr or the IS-IS level role."},
      "is_abr":{"type":"boolean"},"is_asbr":{"type":"boolean"},"is_collector":{"type":"boolean"},
      "evidence_source":{"type":"string"},"area_color_label":{"type":"string","description":"The label of the area the node is coloured by."},
      "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
      "areas":{"type":"array","items":{"type":"string"},"description":"The labels of the device's areas."},
      "area_info":{"type":"array","items":{"type":"object","required":["id","label","protocol"],"properties":{
        "id":{"type":"string","format":"uuid"},"label":{"type":"string"},"protocol":{"type":"string"},
        "area_type":{"type":"string"},"role":{"type":"string"},"pid":{"type":"string","description":"The process ID."},
        "protocol_instance_id":{"type":"string","format":"uuid"},"address_family":{"type":"string"}}}},
      "is_overloaded":{"type":"boolean","description":"IS-IS overload bit set (devices with a system ID)."},
      "area_addresses":{"type":"array","items":{"type":"string"}},
      "protocols_supported":{"type":"array","items":{"type":"integer"},"description":"IS-IS NLPIDs."},
      "isolated":{"type":"boolean","description":"All the device's links are down, or it has none."},
      "_pseudo":{"type":"boolean","const":true},"segment_key":{"type":"string"},
      "attached_count":{"type":"integer"},"attached_devices":{"type":"array","items":{"type":"string","format":"uuid"}},
      "dr_identity":{"type":"string"},"protocol":{"type":"string"}}})");
  // The keys for the two interfaces are declared by pattern, not one by one: "source_ip" matches
  // the first pattern and must be a string, "target_speed_mbps" matches the second and must be an
  // integer. A new interface key has to be added to the group of its type; a name that matches
  // neither pattern is still accepted, but nothing constrains its value. `cost` is for display and
  // may be text, so arithmetic belongs on `cost_forward` and `cost_reverse`.
  s["GraphEdgeData"] = Schema(R"({"type":"object","description":"One group of parallel links between two devices (merged across protocols over one interface pair or segment), or (with _pseudo_edge) a device's edge to a pseudonode. The interface at each end is described by keys prefixed source_ and target_.",
      "required":["id","source","target","cost_forward","cost_reverse","cost","link_type","state","area_color_label","protocol"],"properties":{
      "id":{"type":"string","description":"The lead link's ID."},"source":{"type":"string","description":"A device ID."},
      "target":{"type":"string","description":"A device ID, or a pseudonode's ID."},
      "cost_forward":{"type":"integer"},"cost_reverse":{"type":"integer"},
      "cost":{"type":["integer","string"],"description":"The cost shown: the forward cost, →f / ←r when the two differ, ∞ when down."},
      "link_type":{"type":"string"},"state":{"type":"string"},"area_color_label":{"type":"string"},
      "area_id":{"type":"string","format":"uuid"},"protocol":{"type":"string","enum":["ospf","isis"]},
      "protocols":{"type":"array","items":{"type":"string"}},"segment_key":{"type":"string"},
      "reported_by_collector_id":{"type":"string"},"evidence_source":{"type":"string"},
      "merged_link_ids":{"type":"array","items":{"type":"string","format":"uuid"}},
      "merged_protocols":{"type":"array","items":{"type":"object","properties":{
        "protocol":{"type":"string"},"area_label":{"type":"string"},"area_id":{"type":"string"},"pid":{"type":"string"},
        "address_family":{"type":"string"},"cost_forward":{"type":"integer"},"cost_reverse":{"type":"integer"},
        "state":{"type":"string"},"link_id":{"type":"string"}}}},
      "protocol_count":{"type":"integer","description":"The number of links merged."},
      "pid":{"type":"string","description":"The EIGRP process ID."},"address_family":{"type":"string"},
      "_pseudo_edge":{"type":"boolean","const":true}},
      "patternProperties":{
      "^(source|target)_(if_name|if_alias|ip|mask|ip_v6|mask_v6|interface_id|dns_name|if_descr|ospf_auth|ospf_network_type|isis_circuit_type|isis_level|first_seen)$":{"type":"string"},
      "^(source|target)_(speed_mbps|ospf_hello|ospf_dead|if_mtu|isis_hello|isis_hold|isis_metric|isis_priority)$":{"type":"integer"}}})");
  // The two branches differ in the constant of `group`, so an element can match one of them at
  // most, as oneOf demands. Without those constants a validator would have to tell nodes from
  // edges by their data alone.
  s["GraphElement"] = Schema(R"({"description":"One drawing element, a node or an edge, chosen by its group.","oneOf":[
      {"type":"object","required":["group","data"],"properties":{"group":{"const":"nodes"},
        "data":{"$ref":"#/components/schemas/GraphNodeData"},"classes":{"type":"string","description":"Space-separated style classes."}}},
      {"type":"object","required":["group","data"],"properties":{"group":{"const":"edges"},
        "data":{"$ref":"#/components/schemas/GraphEdgeData"},"classes":{"type":"string","description":"Space-separated style classes (up, down, degraded, asymmetric)."}}}]})");
  // OSPF records of an area: summaries, external routes and ASBR entries.
  s["InterAreaRoute"] = Schema(R"({"type":"object","description":"An inter-area (summary) route an area border router advertises.",
      "required":["id","network","adv_router","device_id","metric","area_id","first_seen","last_seen"],"properties":{
      "id":{"type":"string","format":"uuid"},"network":{"type":"string"},"adv_router":{"type":"string","description":"The advertising router's ID."},
      "device_id":{"type":"string","format":"uuid"},"metric":{"type":"integer"},"area_id":{"type":"string","format":"uuid"},
      "reported_by_collector_id":{"type":"string"},"first_seen":{"type":"string","format":"date-time"},
      "last_seen":{"type":"string","format":"date-time"}}})");
  // The record names two routers: `asbr_id` is the boundary router being described, and
  // `adv_router` is the border router that advertises the summary. `metric` is the cost from the
  // second to the first, as OSPF defines such a summary.
  s["ASBREntry"] = Schema(R"({"type":"object","description":"An area border router's summary of an AS boundary router.",
      "required":["id","asbr_id","adv_router","device_id","metric","area_id","first_seen","last_seen"],"properties":{
      "id":{"type":"string","format":"uuid"},"asbr_id":{"type":"string","description":"The boundary router's router ID."},
      "adv_router":{"type":"string"},"device_id":{"type":"string","format":"uuid"},"metric":{"type":"integer"},
      "area_id":{"type":"string","format":"uuid"},"reported_by_collector_id":{"type":"string"},
      "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"}}})");
  // `metric_type` decides how `metric` is read. In OSPF a type 1 metric is comparable with
  // internal costs and the cost to the advertising router is added to it, while type 2 metrics are
  // compared first and the internal cost merely breaks ties. `fwd_addr` is optional; `tag` is
  // required, so it is present even when it is 0.
  s["ExternalRoute"] = Schema(R"({"type":"object","description":"An external route an AS boundary router advertises.",
      "required":["id","network","adv_router","device_id","metric_type","metric","tag","is_nssa","area_id","first_seen","last_seen"],"properties":{
      "id":{"type":"string","format":"uuid"},"network":{"type":"string"},"adv_router":{"type":"string"},
      "device_id":{"type":"string","format":"uuid"},"metric_type":{"type":"integer","enum":[1,2]},"metric":{"type":"integer"},
      "fwd_addr":{"type":"string"},"tag":{"type":"integer"},"is_nssa":{"type":"boolean"},"area_id":{"type":"string","format":"uuid"},
      "reported_by_collector_id":{"type":"string"},"first_seen":{"type":"string","format":"date-time"},
      "last_seen":{"type":"string","format":"date-time"}}})");
  // The latest counters of one interface, with the rates derived from the last two polls.
  s["InterfaceTrafficSample"] = Schema(R"({"type":"object","description":"The latest traffic sample of an interface.",
      "required":["id","interface_id","device_id","if_index","collected_at"],"properties":{
      "id":{"type":"string"},"interface_id":{"type":"string"},"device_id":{"type":"string"},"if_index":{"type":"integer"},
      "collected_at":{"type":"string","format":"date-time"},
      "in_octets":{"type":"integer"},"out_octets":{"type":"integer"},"in_ucast_pkts":{"type":"integer"},
      "out_ucast_pkts":{"type":"integer"},"in_errors":{"type":"integer"},"out_errors":{"type":"integer"},
      "in_discards":{"type":"integer"},"out_discards":{"type":"integer"},
      "in_rate_bps":{"type":"number","description":"Bits per second."},"out_rate_bps":{"type":"number","description":"Bits per second."},
      "in_pps":{"type":"number","description":"Packets per second."},"out_pps":{"type":"number","description":"Packets per second."},
      "utilization_pct":{"type":"number","description":"Percent of the interface's speed."},
      "if_name":{"type":"string"},"speed_mbps":{"type":"integer"},
      "bgp_peer_ip":{"type":"string","description":"The BGP session over the interface (device reads)."},
      "bgp_peer_as":{"type":"integer"},"bgp_peer_type":{"type":"string"},"bgp_peer_hostname":{"type":"string"},
      "bgp_peer_state":{"type":"string"}}})");
  // One segment of a local repair bound to an advertised SRv6 SID.
  s["RepairSIDBinding"] = Schema(R"({"type":"object","required":["kind","node_id","status","observed_at"],"properties":{
      "kind":{"type":"string","enum":["node","adjacency"],"description":"The segment's kind; node for the destination."},
      "node_id":{"type":"string","description":"A device ID."},"link_id":{"type":"string"},
      "status":{"type":"string","enum":["resolved","ambiguous","unknown"]},"reason":{"type":"string"},
      "sid":{"type":"string","description":"The SID (IPv6 text)."},"behavior":{"type":"integer","description":"The SRv6 endpoint behaviour code."},
      "locator":{"type":"string","description":"The locator prefix holding the SID."},
      "observed_at":{"type":"string","format":"date-time","description":"When the node's SIDs were observed; 0001-01-01T00:00:00Z without an observation."}}})");
  // What a what-if reports back.
  s["SkippedMutation"] = Schema(R"({"type":"object","description":"A mutation that changed nothing, and why.",
      "required":["index","type","reason"],"properties":{
      "index":{"type":"integer","minimum":0,"description":"Its position among the mutations (shared-risk groups expanded)."},
      "type":{"$ref":"#/components/schemas/MutationType"},"reason":{"type":"string"}}})");
  // `delta_pct` is a difference in percentage points: a link that goes from 40 % to 60 % has 20,
  // not 50. The end devices are called source_device_id and dest_device_id here, whereas the Link
  // record says destination_device_id, so the two records cannot be read with the same member
  // names.
  s["TrafficShift"] = Schema(R"({"type":"object","description":"A link's estimated load before and after the change.",
      "required":["link_id","source_device_id","dest_device_id","source_label","dest_label","before_utilization_pct",
        "after_utilization_pct","delta_pct","before_bps","after_bps","capacity_mbps","congestion_risk","is_failed"],"properties":{
      "link_id":{"type":"string"},"source_device_id":{"type":"string","format":"uuid"},
      "dest_device_id":{"type":"string","format":"uuid"},"source_label":{"type":"string"},"dest_label":{"type":"string"},
      "before_utilization_pct":{"type":"number"},"after_utilization_pct":{"type":"number"},
      "delta_pct":{"type":"number","description":"Percentage points."},
      "before_bps":{"type":"number","description":"Bits per second."},"after_bps":{"type":"number","description":"Bits per second."},
      "capacity_mbps":{"type":"integer"},
      "congestion_risk":{"type":"string","enum":["ok","warning","critical"],"description":"warning from 80 %, critical from 95 % after the change."},
      "is_failed":{"type":"boolean","description":"The link itself fails."},
      "bgp_delta_bps":{"type":"number","description":"The part of the change that BGP exits moving bring."}}})");
  // The routing hierarchy as one tree: a routing domain with its sub-domains, protocol
  // instances, areas and the recorders homed in or covering each area.
  {
    // These nested schemas are put together as text from the inside out: `covering` goes into
    // `area`, `area` into `instance`, and `instance` into the domain. The result is parsed once at
    // the end, so each piece has to be a complete JSON value by itself.
    const std::string covering = R"({"type":"object","description":"A recorder homed elsewhere whose snapshots cover the area.",
        "required":["collector_config_id","name","discovery_mode","status","enabled","verification_state","lsdb_truncated"],"properties":{
        "collector_config_id":{"type":"string","format":"uuid"},"name":{"type":"string"},
        "discovery_mode":{"type":"string","enum":["gre","snmp","bgpls","isis-gre","isis-snmp","eigrp-snmp"]},
        "status":{"type":"string"},"enabled":{"type":"boolean"},"home_area_label":{"type":"string"},
        "verification_state":{"type":"string","enum":["unknown","verified","pending","unreachable","truncated"]},
        "last_verified_at":{"type":"string","format":"date-time"},"verification_reason_code":{"type":"string"},
        "lsdb_truncated":{"type":"boolean"},"lsdb_lsa_count":{"type":"integer"},
        "lsdb_truncated_at":{"type":"string","format":"date-time"},
        "last_observed_at":{"type":"string","format":"date-time","description":"The latest snapshot evidence (eigrp-snmp recorders)."}}})";
    // Extends the handlers' area schema through allOf instead of copying its members, so the tree
    // follows a change of that schema. An area must satisfy both branches, which means the base
    // schema must not forbid additional properties, or it would reject the two lists added here.
    // The closing text ends, in this order, covering_recorders, properties, the second branch, the
    // allOf array and the whole object.
    const std::string area = std::string(R"({"allOf":[)") + std::string(handlers::kHierAreaSchema) +
        R"(,{"type":"object","properties":{
          "collectors":{"type":"array","description":"The recorders homed in the area, by name; absent when none.",
            "items":{"$ref":"#/components/schemas/Collector"}},
          "covering_recorders":{"type":"array","description":"Absent when none.","items":)" + covering + "}}}]}";
    // Uses the same allOf construction one level up. `areas` is required, so a protocol instance
    // without areas answers an empty list, unlike the two lists of an area, which are left out
    // when empty.
    const std::string instance = std::string(R"({"allOf":[)") + std::string(handlers::kHierProtocolInstanceSchema) +
        R"(,{"type":"object","required":["areas"],"properties":{"areas":{"type":"array","items":)" + area + "}}}]}";
    // This level needs a name of its own because it contains itself: `children` refers back to
    // HierarchyTreeDomain by reference, which allows sub-domains to any depth. Written in place
    // like the other levels, it would have no end.
    s["HierarchyTreeDomain"] = Schema(std::string(R"({"description":"A routing domain of the tree with what it holds.","allOf":[)") +
        std::string(handlers::kHierRoutingDomainSchema) +
        R"(,{"type":"object","required":["protocol_instances"],"properties":{
          "children":{"type":"array","description":"The sub-domains; absent when none.","items":{"$ref":"#/components/schemas/HierarchyTreeDomain"}},
          "protocol_instances":{"type":"array","items":)" + instance + "}}}]}");
  }
  // A node of a shortest-path tree: the device, its distance from the root and the link
  // it is reached over (none at the root), then the devices it leads to.
  s["DiagSPFTreeNode"] = Schema(R"({"type":"object","required":["device_id","router_id","cost","link_cost"],"properties":{
      "device_id":{"type":"string"},"router_id":{"type":"string"},"hostname":{"type":"string"},
      "dns_name":{"type":"string"},"cost":{"type":"integer"},"link_cost":{"type":"integer"},
      "link_id":{"type":"string"},"is_abr":{"type":"boolean"},"is_asbr":{"type":"boolean"},
      "ecmp_count":{"type":"integer","minimum":2},
      "children":{"type":"array","items":{"$ref":"#/components/schemas/DiagSPFTreeNode"}}}})");
  // The call adds the record of each mutation type and MutationType to `s`, and its return value
  // then becomes "Mutation". Since C++17 the right side of an assignment is evaluated first, and
  // that matters: ordered_json keeps its members in a vector, so a reference to s["Mutation"]
  // taken before the call could be left dangling when the additions make the vector grow.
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
  // `status` and `ownership` answer different questions: the first tells whether the SID itself
  // could be formed from the route, the second how many routers hold it in a locator. `sid` is
  // therefore optional, and a client should look at `status` before it reads it.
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
  // `address` and `owners` are required even when there is nothing to tell, so both can be empty
  // and `status` has to be read first. More than one owner goes with the status "ambiguous".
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
  // The four lengths follow one another from the first bit of the SID. With a block of 32, a node
  // part of 16, a function of 16 and an argument of 0 they describe the first 64 of the 128 bits.
  // None of them is required.
  s["SRv6SIDStructure"] = Schema(R"({"type":"object","description":"How an SRv6 SID's bits divide (lengths in bits).",
      "properties":{"locator_block":{"type":"integer"},"locator_node":{"type":"integer"},
        "function":{"type":"integer"},"argument":{"type":"integer"}}})");
  // The four members together name a session, so all are required: the same peer address can occur
  // on several devices and in several address families. The upper bound 4294967295 is 2^32 - 1,
  // the largest four-byte AS number.
  s["BGPSessionKey"] = Schema(R"({"type":"object","description":"A BGP session named by the device that holds it, the peer's address, the address family and the peer's AS.",
      "required":["device_id","peer_ip","address_family","peer_as"],
      "properties":{"device_id":{"type":"string","format":"uuid"},"peer_ip":{"type":"string"},
        "address_family":{"type":"string"},"peer_as":{"type":"integer","minimum":0,"maximum":4294967295}}})");
  return s;
}

// Ties a status to the key of its shared response. `name` is used both as the key under
// components/responses and in the references the operations make, and `description` is published
// with it.
struct ErrorAnswer {
  int status;
  const char* name;
  const char* description;
};
// Each status and each name may occur once: the lookup stops at the first row with a status, and a
// repeated name would overwrite the earlier response. The order of the rows is the order in the
// document. A status that a handler declares is published as an error answer only if it has a row
// here.
constexpr ErrorAnswer kErrorAnswers[] = {
    {400, "BadRequest", "The request breaks the parameters or body described (the message names the part), or the listener could not read it as HTTP (a request line or header past 64 KiB, a malformed header)."},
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

// Returns a pointer into the constant table, so it stays valid and nobody owns it, or null for a
// status without a row. The row for 400 has to stay: the branch for endpoints without a
// declaration reads its description without testing for null.
const ErrorAnswer* FindErrorAnswer(int status) {
  for (const auto& e : kErrorAnswers)
    if (e.status == status) return &e;
  return nullptr;
}

// The error answers the operations refer to.
ojson ErrorResponses(const std::set<int>& used) {
  // Walks the table and not the set, which gives the table's order and drops statuses that have no
  // row. Leaving out the unused ones keeps the document free of components that nothing refers to.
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
  // Collects statuses only; the caller adds the errors the handler declares itself. A kWriters row
  // with a JSON body, no role guard and no 503 of its own gives 400, 401, 403, 413, 415, 429 and
  // 503. A kPublic row without a guard, a body or a declared 500 gives just 400.
  std::set<int> out;
  if (r.group != Group::kPublic) out.insert(401);
  // kSelfService and kSCIM rows get a 403 only through a role guard. Self-service routes stay open
  // before a forced password change and take any signed-in role, so their group has no reason to
  // forbid a caller.
  if (r.group == Group::kAuthenticated || r.group == Group::kWriters || r.group == Group::kAdministrators ||
      r.guard == Guard::kAdminEngineer || r.guard == Guard::kAdminOnly)
    out.insert(403);
  // Rows outside the public group can run into a rate limit whatever their guard is. A public row
  // can do so only when it carries one of the three limiter guards.
  if (r.group != Group::kPublic || r.guard == Guard::kLoginLimiter || r.guard == Guard::kRefreshLimiter ||
      r.guard == Guard::kSignOnLimiter)
    out.insert(429);
  // The listener refuses a request it cannot read as HTTP (a request line or header
  // past its limit) before any route is known: 400 on every route.
  out.insert(400);
  if (e && !e->body.empty()) {
    // The size limit applies to a body of whatever media type, but 415 is tied to bodies declared
    // as exactly "application/json". A body declared with another media type therefore lists 413
    // without 415.
    out.insert(413);
    if (e->body_media_type == "application/json") out.insert(415);
  }
  // A signed-in caller's account is read on each request, and a store failure that
  // answers 500 answers 503 instead while the database cannot be reached (unless the
  // endpoint's own answers describe a 503 of theirs).
  bool own_503 = false;
  // The caller writes a shared reference for each status in the returned set and thereby replaces
  // an answer already described under the same status. Leaving 503 out when the endpoint describes
  // its own keeps that description in the document.
  if (e)
    for (const auto& a : e->answers) own_503 = own_503 || a.status == 503;
  // A public row has no account to read, so it gets a 503 only when its handler declares a 500,
  // the answer that turns into 503 while the database cannot be reached. Rows of the other groups
  // get it without that condition.
  if (!own_503 && (r.group != Group::kPublic || (e && std::set<int>(e->errors.begin(), e->errors.end()).contains(500))))
    out.insert(503);
  return out;
}

// A parameter's value written as text in its declaration (a valid value, the default,
// the example), as the JSON value of the parameter's type; text that does not read as
// that type stays text, which the document's checks then show.
ojson ParamValue(const httpd::Param& p, const std::string& text) {
  try {
    // `used` receives the number of characters the conversion consumed. Comparing it with the
    // length refuses a half-read value: "12abc" converts to 12 with used = 2, which is not 5, so
    // the text is kept instead of a wrong number.
    size_t used = 0;
    switch (p.type) {
      case httpd::ParamType::kInteger: {
        // std::stoll throws for text that does not begin with a number and for a value beyond the
        // range of long long. The empty handler below catches both, and the value then falls
        // through to the text form.
        const long long v = std::stoll(text, &used);
        if (used == text.size()) return v;
        break;
      }
      case httpd::ParamType::kNumber: {
        const double v = std::stod(text, &used);
        if (used == text.size()) return v;
        break;
      }
      case httpd::ParamType::kBoolean:
        // Only the two lower-case words become JSON booleans. "1" or "True" leaves the switch and
        // is returned as text.
        if (text == "true" || text == "false") return text == "true";
        break;
      default: break;
    }
  } catch (const std::exception&) {
  }
  // Reached by the types that are written as text in JSON anyway, such as strings, UUIDs and
  // timestamps, and by numbers and booleans that could not be read as such.
  return text;
}

// Builds the schema in two stages: the switch sets the base for the type, and the steps after it
// add or replace single members. The order matters because many cases assign the whole object,
// which would wipe out anything set earlier. Throws std::logic_error for a declaration that
// contradicts itself.
ojson ParamSchema(const httpd::Param& p) {
  ojson s;
  switch (p.type) {
    case httpd::ParamType::kString: s["type"] = "string"; break;
    case httpd::ParamType::kUUID: s = {{"type", "string"}, {"format", "uuid"}}; break;
    case httpd::ParamType::kInteger: s["type"] = "integer"; break;
    case httpd::ParamType::kNumber: s["type"] = "number"; break;
    case httpd::ParamType::kBoolean: s["type"] = "boolean"; break;
    case httpd::ParamType::kDateTime: s = {{"type", "string"}, {"format", "date-time"}}; break;
    // The list stays one string, described by a pattern that allows blanks around the commas and
    // at both ends. At least one UUID is needed and no item may be empty, so neither an empty text
    // nor "a,,b" with valid UUIDs for a and b would match.
    case httpd::ParamType::kUUIDList:
      s = {{"type", "string"},
           {"pattern", "^ *[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}( *, *[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-"
                       "[0-9a-fA-F]{12})* *$"},
           {"description", "comma-separated UUIDs"}};
      break;
    case httpd::ParamType::kList: s = {{"type", "string"}, {"description", "comma-separated values"}}; break;
    case httpd::ParamType::kIPAddress:
      // Each branch typed, none beside them: generators that read a `type` next to an
      // `anyOf` write a member without a type.
      s = {{"anyOf", ojson::array({{{"type", "string"}, {"format", "ipv4"}}, {{"type", "string"}, {"format", "ipv6"}}})},
           {"description", "an IPv4 or IPv6 address"}};
      break;
    case httpd::ParamType::kPrefix:
      s = {{"type", "string"},
           {"pattern", "^([0-9]{1,3}(\\.[0-9]{1,3}){3}|[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*)(/[0-9]{1,3})?$"},
           {"description", p.host_bits_read_as_network
                               ? "an address prefix (address/length) or a single address; bits set past the length "
                                 "are cleared (the prefix is read as its network)"
                               : "an address prefix (address/length) or a single address; a prefix with bits set "
                                 "past its length is refused"},
           // What the server does with a prefix whose address has bits set past its
           // length: "network" reads it as its network, "refused" answers 400 naming
           // the parameter.
           {"x-lantix-host-bits", p.host_bits_read_as_network ? "network" : "refused"}};
      break;
    // Accepts one of three written forms, and they do not combine: braces cannot be used together
    // with the urn prefix, and the 32 bare digits take neither. The prefix matches when it is
    // wholly lower-case or wholly upper-case, so "Urn:uuid:" fails.
    case httpd::ParamType::kUUIDForms:
      s = {{"type", "string"},
           {"pattern",
            "^(\\{[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\}|(urn:uuid:|URN:UUID:)?[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-"
            "[0-9a-fA-F]{12}|[0-9a-fA-F]{32})$"},
           {"description", "a UUID: hyphenated, in braces, after \"urn:uuid:\" or as 32 bare hexadecimal digits"}};
      break;
    case httpd::ParamType::kUUIDFormsList: {
      // The expression for one UUID is kept without anchors, since it is used twice in the pattern
      // below. Its outer parentheses are needed: without them the alternatives would also split
      // the part that repeats after each comma.
      const std::string one =
          "(\\{[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\}|(urn:uuid:|URN:UUID:)?[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-"
          "[0-9a-fA-F]{12}|[0-9a-fA-F]{32})";
      s = {{"type", "string"},
           {"pattern", "^ *" + one + "( *, *" + one + ")* *$"},
           {"description", "comma-separated UUIDs, each hyphenated, in braces, after \"urn:uuid:\" or as 32 bare "
                           "hexadecimal digits"}};
      break;
    }
  }
  // A text its handler holds to a form of its own, stated for clients.
  if (!p.pattern.empty()) {
    // A published pattern is a promise that something enforces it, and for a pattern of this kind
    // that is the handler. A declaration that gives one without checked_by_handler is a
    // programming error and stops the building of the document.
    if (!p.checked_by_handler)
      throw std::logic_error("parameter " + p.name + " states a pattern that nothing checks");
    // Replaces the pattern that the type may have set in the switch; the two are not combined.
    s["pattern"] = p.pattern;
  }
  // A lenient parameter reads a value outside its form instead of refusing it; the
  // document says what it reads it as, beside the form it takes. Every other
  // parameter refuses such a value with 400.
  if (p.lenient) s["x-lantix-lenient"] = httpd::LenientReading(p);
  // The handler refuses a value outside the form in its own words (and only where the
  // value decides): the answer is still 400 naming the parameter.
  if (p.checked_by_handler) s["x-lantix-checked-by-handler"] = true;
  if (!p.enumeration.empty()) {
    ojson values = ojson::array();
    // The allowed values are declared as text and converted to the parameter's type. For an
    // integer parameter "1" and "2" become [1, 2]; left as ["1", "2"] the enum would contradict
    // the type and no value could satisfy both.
    for (const auto& v : p.enumeration) values.push_back(ParamValue(p, v));
    s["enum"] = std::move(values);
  }
  // Tests whether a bound was given, not its value, so a bound of 0 is written as well.
  if (p.minimum) s["minimum"] = *p.minimum;
  if (p.maximum) s["maximum"] = *p.maximum;
  // A comma-separated list stays a string for clients, but states its bound in the
  // array's own word, so that one reading of the document finds every list's bound.
  if (p.max_items) {
    // Validators apply maxItems to arrays alone and pass over it on a string, so the bound is
    // repeated in words. A UUID list limited to 50 ends up with the description "comma-separated
    // UUIDs, at most 50"; a type that has set no description starts from "comma-separated values".
    s["maxItems"] = *p.max_items;
    s["description"] = fmt::format("{}, at most {}", s.value("description", std::string("comma-separated values")),
                                   *p.max_items);
  }
  // An empty text means that no default was declared, so a default that is itself the empty string
  // cannot be expressed this way.
  if (!p.default_value.empty()) s["default"] = ParamValue(p, p.default_value);
  return s;
}

// Wraps the schema in a parameter object. `pattern` matters only for a parameter with
// required_unless_path; callers that publish path parameters leave it empty.
ojson ParamObject(const httpd::Param& p, std::string_view pattern = {}) {
  ojson o = {{"name", p.name}, {"in", p.in == httpd::ParamIn::kPath ? "path" : "query"}};
  if (!p.description.empty()) o["description"] = p.description;
  // A parameter can be required on one route and optional on another that already carries the
  // value in its path. With required_unless_path set to "id", it is optional on
  // "/areas/{id}/links" and required on "/links". The braces are part of the search, so a longer
  // name such as "{areaid}" does not count as "id".
  const bool unless_path = !p.required_unless_path.empty() &&
                           pattern.find("{" + p.required_unless_path + "}") == std::string_view::npos;
  // OpenAPI demands required = true for path parameters, so it is set for them whatever the
  // declaration says.
  o["required"] = p.required || p.in == httpd::ParamIn::kPath || unless_path;
  // An optional query parameter sent empty (`?name=`) reads as absent.
  if (p.in == httpd::ParamIn::kQuery && !o["required"].get<bool>() && !p.empty_refused) o["allowEmptyValue"] = true;
  o["schema"] = ParamSchema(p);
  if (!p.example.empty()) o["example"] = ParamValue(p, p.example);
  return o;
}

// Moves each schema in `node` that names its component (httpd::kComponentKey) into
// `schemas` and leaves a reference to it. One name is one schema: two endpoints that
// declare different schemas under one name are a programming error.
void HoistComponents(ojson& node, ojson& schemas) {
  // Arrays carry no component name themselves, but their items may, for example in a oneOf, so the
  // search goes on inside them.
  if (node.is_array()) {
    for (auto& v : node) HoistComponents(v, schemas);
    return;
  }
  if (!node.is_object()) return;
  // The children are handled before the node itself. By the time this node is compared and stored,
  // the named schemas inside it are already references, so equal declarations give equal results.
  // The loop changes values in place and adds or removes no member of this object.
  for (auto& [key, v] : node.items()) HoistComponents(v, schemas);
  auto named = node.find(std::string(httpd::kComponentKey));
  if (named == node.end()) return;
  // The name is copied out before the member that holds it is erased, because the erase
  // invalidates `named`.
  const std::string name = named->get<std::string>();
  // The marker has to go before the comparison: the stored schema has none, so a second use of the
  // same component would otherwise look like a different schema. It also keeps the marker out of
  // the published document.
  node.erase(named);
  // Meeting the same schema again is normal and simply stores it again. The comparison covers the
  // schemas of SharedSchemas too, and with ordered_json it depends on member order, so the same
  // members written in another order count as different.
  if (schemas.contains(name) && schemas[name] != node)
    throw std::logic_error("two different schemas are declared as the component " + name);
  // `node` must not lie inside `schemas`: adding a member can move the storage of that object, and
  // the next line still writes to `node`. The caller keeps to this by working on a body or answer
  // that is not yet part of the components.
  schemas[name] = std::move(node);
  node = Ref("schemas", name);
}

// The entries of the returned array are alternatives, so a caller needs the cookie or the API key
// and not both. An empty array states that no credentials are needed. A kWriters row gives
// [{"cookie": ["admin", "engineer"]}, {"api_key": ["admin", "engineer"]}].
ojson Security(const Route& r) {
  if (r.group == Group::kPublic) return ojson::array();
  if (r.group == Group::kSCIM) return ojson::array({{{"scim", ojson::array()}}});
  ojson roles = RolesOf(r);
  return ojson::array({{{"cookie", roles}}, {{"api_key", roles}}});
}

}  // namespace

// The static is initialised on the first call, and the language makes that happen once even with
// several threads. Callers share one constant object instead of a copy each. It holds only the
// schemas of SharedSchemas; the components hoisted while a document is built go into that
// document's own copy.
std::shared_ptr<const nlohmann::ordered_json> ComponentSchemas() {
  static const auto schemas = std::make_shared<const ojson>(SharedSchemas());
  return schemas;
}

// The tests run from the narrowest to the widest, and group and guard are taken together: a
// kWriters row guarded by kAdminOnly gives just "admin", and so does a kAdministrators row with
// the wider kAdminEngineer guard. For public and SCIM rows the empty list means that account roles
// play no part, not that nobody may call.
std::vector<std::string> RolesOf(const Route& r) {
  if (r.group == Group::kPublic || r.group == Group::kSCIM) return {};
  if (r.guard == Guard::kAdminOnly || r.group == Group::kAdministrators) return {"admin"};
  if (r.guard == Guard::kAdminEngineer || r.group == Group::kWriters) return {"admin", "engineer"};
  return {"admin", "engineer", "operator"};
}

// Each row must have a route; its endpoint may be null, and the operation is then described from
// the route table alone. The order of `bound` sets the order of the paths and the numbering of
// operation IDs. Throws when a schema text does not parse or a declaration contradicts itself, so
// a faulty declaration yields no document at all.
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
       "body limit in bytes (x-lantix-body-limit) and what it may hold (x-lantix-work: the workers it runs on, "
       "the request deadline that bounds it, and whether it only reads, so that its statements give up on a lock "
       "after api.read_lock_timeout); its security lists the account roles that may call it, and "
       "x-lantix-read-only-key whether an API key made read-only may (any other operation answers such a key 403 "
       "\"this read-only API key does not allow this operation\"). Each "
       "text and integer of a request body is held to its maxLength (in characters), minimum and maximum before "
       "its handler runs (400 VALIDATION_ERROR naming the member), except a member marked "
       "x-lantix-checked-by-handler, whose handler holds it to those bounds in its own words. A null is refused "
       "(400 VALIDATION_ERROR naming the member) wherever the schema does not take one (a type naming null). "
       "Where a member takes one, its description says what a null does; one marked x-lantix-null-as-absent reads "
       "a null as its absence. "
       "A member that refers to a component schema is held to what the component declares, as if declared in "
       "place, and keeps the members the component does not name; an object of a choice of records (a oneOf "
       "with a discriminator) is held to the one record its discriminating member names, and to nothing another "
       "record declares; a value marked x-lantix-typed-by-handler is "
       "of a JSON type its handler judges in its own words, while what it holds is held to its schema. "
       "Members a body's schema does not name are ignored: what an array or object of theirs holds is not kept. "
       "A free-form object the server reads bounds what it holds with x-lantix-max-nodes (its values, itself "
       "included) and x-lantix-max-depth (its levels, itself the first), and a body as a whole with its schema's "
       "x-lantix-max-nodes (250000 values when it names none); a member marked x-lantix-kept-as-text is kept and "
       "answered as the JSON text sent. A row "
       "of the table with no handler in this build answers 501 and is not listed.\n\n"
       "Devices are named by their ID (a UUID), never by their router ID: to find a device's ID from its router "
       "ID, search for it, e.g. `GET /api/v1/search?q=198.18.0.1` answers the device with its `id`, or list the "
       "area's devices (`GET /api/v1/devices?area_id=…`) and pick the one whose `router_id` matches."}};
  // The paths below are the route patterns as they stand, and clients read them relative to this
  // prefix.
  doc["servers"] = ojson::array({{{"url", std::string(kAPIPrefix)}}});
  ojson components;
  // The three keys here are the names that Security refers to; renaming one means changing it
  // there as well.
  components["securitySchemes"] = {
      {"cookie", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "lantix_access"},
                  {"description", "the session cookie POST /auth/login sets"}}},
      {"api_key", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-API-Key"},
                   {"description", "an API key (POST /api-keys), sent as the X-API-Key header"}}},
      {"scim", {{"type", "http"}, {"scheme", "bearer"}, {"description", "a SCIM token (POST /admin/scim-tokens)"}}}};
  // This is a deep copy. HoistComponents adds to it for this document, while the shared object is
  // constant and serves other callers.
  components["schemas"] = *ComponentSchemas();

  // Endpoint names bound to more than one row get the method in their operation ID,
  // and a count when one method serves several paths.
  std::map<std::string_view, int> uses;
  // `per_method` holds the totals and is complete before the IDs are made; `seen` counts upwards
  // while they are made. Both are keyed by the endpoint name, an underscore and the lower-case
  // method, the same text the ID has before a number is added.
  std::map<std::string, int> per_method, seen;
  auto lower = [](std::string_view m) {
    std::string out(m);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // A pass of its own is needed because the first row of an endpoint must already know whether
  // others follow; otherwise it would get the plain name and the later ones the longer form.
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
    // Path items in OpenAPI use lower-case method names as keys. The same form goes into the
    // operation ID, where it has to match the keys counted in the first pass.
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ojson op;
    std::string id(r->endpoint);
    // Makes the ID unique, as OpenAPI requires. If endpoint "list" serves GET /a, GET /b and POST
    // /a, the IDs are list_get, list_get_2 and list_post; bound to a single row it stays "list".
    // The number follows the order of the rows, so reordering them renames operations in clients
    // generated from the document.
    if (uses[r->endpoint] > 1) {
      id += "_" + method;
      if (per_method[id] > 1 && ++seen[id] > 1) id += "_" + std::to_string(seen[id]);
    }
    op["operationId"] = id;
    op["x-lantix-endpoint"] = std::string(r->endpoint);
    const std::string tag(GroupName(r->group));
    tags.insert(tag);
    op["tags"] = ojson::array({tag});
    // The summary falls back to the endpoint name when there is no declaration or its summary is
    // empty, so each operation has one.
    op["summary"] = e && !e->summary.empty() ? e->summary : std::string(r->endpoint);
    std::string description = e && !e->description.empty() ? e->description + "\n\n" : "";
    op["description"] = description + "Callable by " + Audience(*r) + ".";
    op["x-lantix-group"] = tag;
    if (r->guard != Guard::kNone) op["x-lantix-guard"] = std::string(GuardText(r->guard));
    op["x-lantix-body-limit"] = BodyLimit(*r, api);
    // What the route may hold, as declared: the route sweep holds each route to it.
    if (e)
      op["x-lantix-work"] = {{"kind", std::string(httpd::WorkKindName(e->holds.kind()))},
                             {"deadline", std::string(httpd::DeadlineName(e->holds.deadline()))},
                             {"reads_only", e->holds.reads_only()}};
    op["security"] = Security(*r);
    // Whether a read-only API key may call it, from the list the server's gate holds
    // requests to; given wherever an API key is a way in.
    if (r->group != Group::kPublic && r->group != Group::kSCIM)
      op["x-lantix-read-only-key"] = ReadOnlyAPIOperation(r->method, r->pattern);

    ojson params = ojson::array();
    // The names are taken from the pattern, so each placeholder gets exactly the parameter entry
    // OpenAPI demands. A path parameter that is declared but absent from this row's pattern is not
    // published, which lets one declaration serve several paths.
    for (const auto& name : PathParameters(r->pattern)) {
      const httpd::Param* declared = e ? e->Find(name, httpd::ParamIn::kPath) : nullptr;
      if (declared) {
        params.push_back(ParamObject(*declared));
        continue;
      }
      // An undeclared placeholder is published as a plain string. The uuid format is added only
      // where the name has the form of an identifier.
      ojson p = {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
      if (IsIdentifier(name)) p["schema"]["format"] = "uuid";
      params.push_back(std::move(p));
    }
    if (e) {
      // The path parameters were dealt with above, so only query parameters are added here. The
      // pattern goes along because required_unless_path depends on the path of this row.
      for (const auto& p : e->params)
        if (p.in == httpd::ParamIn::kQuery) params.push_back(ParamObject(p, r->pattern));
    }
    if (!params.empty()) op["parameters"] = std::move(params);

    ojson responses = ojson::object();
    const bool scim = r->group == Group::kSCIM;
    if (e) {
      // An empty body text means that the endpoint takes no body, and the operation then has no
      // requestBody.
      if (!e->body.empty()) {
        ojson media = {{"schema", Schema(e->body)}};
        // Has to run before `media` is moved into the operation, so that what ends up there
        // already refers to the components.
        HoistComponents(media["schema"], components["schemas"]);
        if (!e->body_example.empty()) media["example"] = Schema(e->body_example);
        op["requestBody"] = {{"required", !e->body_optional}, {"content", {{e->body_media_type, std::move(media)}}}};
      }
      for (const auto& a : e->answers) {
        // A second answer of the same status is another form of it (another media type).
        const std::string status = std::to_string(a.status);
        // The first answer of a status provides the description, and later ones with the same
        // status only add to its content. An endpoint that answers 200 as JSON and as CSV gets one
        // 200 with two media types.
        if (!responses.contains(status))
          responses[status] = {{"description", a.description.empty() ? std::string("success") : a.description}};
        // An answer without a schema, such as one with no content, is described in words alone and
        // gets no content member.
        if (a.schema.empty()) continue;
        ojson schema = Schema(a.schema);
        HoistComponents(schema, components["schemas"]);
        responses[status]["content"][a.media_type]["schema"] = std::move(schema);
      }
      std::set<int> errors = RouteErrors(*r, e);
      // Joins the refusals of the route with the errors the handler declares. The set removes
      // duplicates and sorts by number, so the error answers appear in ascending order.
      errors.insert(e->errors.begin(), e->errors.end());
      for (int status : errors) {
        const ErrorAnswer* ea = FindErrorAnswer(status);
        // A declared status without a row in the error table is passed over, so it has to be given
        // as an answer of its own to appear in the document.
        if (!ea) continue;
        // SCIM errors have another body and media type than the shared responses, so they are
        // written in place. They are not added to used_errors either, because they do not refer to
        // a shared response.
        if (scim) {
          responses[std::to_string(status)] = {
              {"description", ea->description},
              {"content", {{"application/scim+json", {{"schema", Ref("schemas", "SCIMError")}}}}}};
          continue;
        }
        // Assigning replaces an answer the handler described under the same status: for an error
        // in this set the shared wording wins. RouteErrors holds back its own 503 for that reason.
        responses[std::to_string(status)] = Ref("responses", ea->name);
        used_errors.insert(status);
      }
    } else {
      // An endpoint without a declaration yet: only what the route table knows.
      responses["200"] = {{"description", "success"}};
      // The listener's refusal of a request it cannot read, as on every route.
      responses["400"] = {{"description", FindErrorAnswer(400)->description},
                          {"content", {{scim ? "application/scim+json" : "application/json",
                                        {{"schema", Ref("schemas", scim ? "SCIMError" : "Error")}}}}}};
      // `default` stands for each status that is not listed, which is as much as can be said about
      // an undeclared handler's errors. The schema is written in place, so this branch adds
      // nothing to used_errors.
      responses["default"] = {
          {"description", "an error"},
          {"content", {{scim ? "application/scim+json" : "application/json",
                        {{"schema", Ref("schemas", scim ? "SCIMError" : "Error")}}}}}};
    }
    op["responses"] = std::move(responses);
    // Rows with the same pattern share one path item, each under its method. Two rows with the
    // same pattern and method would leave only the later one.
    paths[path][method] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  // Can be written only now, when each operation has noted the shared responses it refers to.
  components["responses"] = ErrorResponses(used_errors);
  // The components are kept apart until this point because the loop goes on adding hoisted schemas
  // to them.
  doc["components"] = std::move(components);
  ojson tag_list = ojson::array();
  // The tags come from a set, so they are listed once each and in alphabetical order, independent
  // of the order of the rows.
  for (const auto& t : tags) tag_list.push_back({{"name", t}, {"description", "Routes of the " + t + " group."}});
  doc["tags"] = std::move(tag_list);
  // Indents by one space per level and ends the text with a newline. The library throws here if a
  // string is not valid UTF-8.
  return doc.dump(1) + "\n";
}

}  // namespace lantix::api
