// Layer-2 views and crawl control: what LLDP and CDP showed (per device, per network,
// per scope), the crawl queue, the layer-2 drawing, hiding rows from the views, asking
// the SNMP poller to crawl, and clearing what was learnt for a network.
#include <cctype>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/l2_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/store/hierarchy.h"
#include "internal/store/l2.h"

namespace lantix::api::handlers {

namespace {

// One code answers both a missing value and a malformed one in this file; the message and the
// field name tell the two apart.
constexpr std::string_view kRequired = "VALIDATION_REQUIRED";

// What a layer-2 neighbour, a discovered neighbour, the topology and a page's summary
// answer as.
constexpr std::string_view kL2NeighborSchema = R"({"type":"object","description":"A layer-2 (LLDP/CDP) neighbour a device reports on one of its ports.","required":["id","local_device_id","local_port_name","remote_chassis_id","remote_port_id","remote_capabilities","protocol","hidden","first_seen","last_seen"],"properties":{"id":{"type":"string","format":"uuid"},"local_device_id":{"type":"string","format":"uuid"},"local_if_index":{"type":"integer"},"local_port_name":{"type":"string"},"remote_device_id":{"type":"string"},"remote_chassis_id":{"type":"string"},"remote_port_id":{"type":"string"},"remote_port_descr":{"type":"string"},"remote_sys_name":{"type":"string"},"remote_mgmt_ip":{"type":"string"},"remote_capabilities":{"type":"integer","description":"The capability bits the neighbour advertises."},"remote_platform":{"type":"string"},"remote_software_version":{"type":"string"},"remote_native_vlan":{"type":"integer"},"lag_if_name":{"type":"string"},"protocol":{"type":"string"},"network_id":{"type":"string"},"hidden":{"type":"boolean"},"first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},"local_hostname":{"type":"string"},"local_router_id":{"type":"string"},"local_system_id":{"type":"string"},"network_name":{"type":"string"}},"additionalProperties":false})";
// Closed by "additionalProperties":false, like the schemas around it: a field that to_json starts
// to write has to be named here too, or the answers no longer match what is declared.
constexpr std::string_view kL2DiscoveredNeighborSchema = R"({"type":"object","description":"A neighbour the layer-2 crawler found but has not polled.","required":["id","chassis_id","capabilities","discovered_from","protocol","reachable","crawl_depth","first_seen","last_seen"],"properties":{"id":{"type":"string","format":"uuid"},"chassis_id":{"type":"string"},"sys_name":{"type":"string"},"mgmt_ip":{"type":"string"},"capabilities":{"type":"integer"},"platform":{"type":"string"},"discovered_from":{"type":"string"},"protocol":{"type":"string"},"network_id":{"type":"string"},"reachable":{"type":"boolean"},"crawl_depth":{"type":"integer"},"last_error":{"type":"string"},"first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"}},"additionalProperties":false})";
// snmp_status is held to three words, so a further state has to be added to the enum before it may
// appear in an answer.
constexpr std::string_view kL2DeviceSchema = R"({"type":"object","description":"A device of the layer-2 topology.","required":["id","device_type","neighbor_count","crawl_depth"],"properties":{"id":{"type":"string"},"router_id":{"type":"string"},"hostname":{"type":"string"},"dns_name":{"type":"string"},"vendor":{"type":"string"},"device_type":{"type":"string"},"model":{"type":"string"},"platform":{"type":"string"},"network_ids":{"type":"array","items":{"type":"string"}},"neighbor_count":{"type":"integer"},"crawl_depth":{"type":"integer"},"last_l2_seen":{"type":"string","format":"date-time"},"snmp_status":{"type":"string","enum":["running","failing","unknown"]}},"additionalProperties":false})";
constexpr std::string_view kL2SummarySchema = R"({"type":"object","required":["total","unique_remotes","lldp_count","cdp_count","hidden_count","networks"],"properties":{"total":{"type":"integer"},"unique_remotes":{"type":"integer"},"lldp_count":{"type":"integer"},"cdp_count":{"type":"integer"},"hidden_count":{"type":"integer"},"networks":{"type":"integer"}},"additionalProperties":false})";

// Both keys are required but either value may be null, so a client can count on finding the key
// and not on finding an array. The closing braces in the literals end the property objects opened
// before each item schema.
std::string L2TopologySchema() {
  return httpd::Object(std::string(R"("devices":{"type":["array","null"],"items":)") + std::string(kL2DeviceSchema) +
                           R"(},"neighbors":{"type":["array","null"],"items":)" + std::string(kL2NeighborSchema) + "}",
                       {"devices", "neighbors"});
}

// Adds a required "summary" to the usual page shape; listL2NeighborsPaginated writes it beside the
// data and the paging values.
std::string L2NeighborPageSchema() {
  return httpd::PageOf("L2NeighborPage", kL2NeighborSchema, R"("summary":)" + std::string(kL2SummarySchema),
                       {"summary"});
}

// Works for any type with a to_json overload that argument-dependent lookup can find; a type
// without one fails to compile here.
template <typename T>
json ToJSON(const T& v) {
  json j;
  to_json(j, v);
  return j;
}

// Starting from json::array() makes an empty list answer [] where a default-made json would answer
// null.
template <typename T>
json ToArray(const std::vector<T>& list) {
  json arr = json::array();
  for (const auto& v : list) arr.push_back(ToJSON(v));
  return arr;
}

// The first value of a query parameter; empty counts as absent.
std::string QueryValue(const Input& in, std::string_view name) { return in.Query(name).value_or(""); }

// The scoped list's scope: a network, or the networks of an area scope.
std::vector<Param> L2Scope() {
  // This is a copy of the common scope parameters, so the changes to network_id below hold for
  // this endpoint and leave the other users of the list alone.
  auto scope = kScopeParams();
  for (auto& p : scope) {
    if (p.name != "network_id") continue;
    p.type = ParamType::kUUIDForms;
    p.description = "The network's ID (a UUID); it wins over the other scope parameters.";
    p.invalid = "network_id must be a UUID";
  }
  return scope;
}

// A UUID in one of its usual textual forms (hyphenated, in braces, behind "urn:uuid:",
// or 32 bare hexadecimal digits), as the hyphenated lower-case form.
std::optional<std::string> ParseUUID(std::string_view s) {
  // 45 is the nine-character prefix plus 36, and 38 is 36 plus two braces. The prefix counts only
  // when wholly lower or wholly upper case: "Urn:uuid:" stays on, and 45 characters then fit
  // neither length below. Braces around 32 bare digits make 34 and are refused as well.
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both faults: a dash where a digit belongs, and another character at
      // positions 8, 13, 18 or 23.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  // Both forms arrive here with exactly 32 characters, since 36 less four dashes is 32, so the
  // cuts below cannot run past the end. The casts matter because isxdigit and tolower are
  // undefined for a negative char.
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Cuts groups of 8, 4, 4, 4 and 12 digits at offsets 0, 8, 12, 16 and 20:
  // 00112233445566778899AABBCCDDEEFF becomes 00112233-4455-6677-8899-aabbccddeeff. The version and
  // variant digits are not looked at.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// A required UUID; nothing after answering 400.
std::optional<std::string> RequireUUID(Response& res, std::string_view value, std::string_view field,
                                       std::string_view missing_message) {
  // An empty value gets the caller's own message, a malformed one a message built from the field
  // name. In both cases the answer is already written, so the caller must return without writing
  // another.
  if (value.empty()) {
    writeErrorWithCode(res, 400, kRequired, missing_message, field);
    return std::nullopt;
  }
  auto id = ParseUUID(value);
  if (!id) writeErrorWithCode(res, 400, kRequired, std::string(field) + " must be a UUID", field);
  return id;
}

// The hide request body {"hidden": flag}; nothing after answering 400.
std::optional<bool> ReadHidden(const Input& in, Response& res) {
  in.ExpectBody();
  const Request& req = in.request();
  // `ok` starts as false so that a body fault without an answer of its own falls through to the
  // 400 at the end.
  bool hidden = false;
  bool ok = false;
  if (!requireJSONContentType(req, res)) return std::nullopt;
  json body;
  const auto fault = httpd::ReadJSONBody(req, body);
  // These three faults keep the status and message of the body reader. Other faults, such as
  // broken JSON, share the "invalid request body" answer below.
  if (fault == httpd::BodyFault::kTooLarge || fault == httpd::BodyFault::kTooDeep ||
      fault == httpd::BodyFault::kNULText) {
    writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, ""));
    return std::nullopt;
  }
  if (fault == httpd::BodyFault::kNone) {
    auto it = body.find("hidden");
    // An absent or null flag is accepted and reads as false, the default the endpoints declare.
    // {"hidden":1} and {"hidden":"true"} are refused, not converted.
    ok = it == body.end() || it->is_null() || it->is_boolean();
    if (ok && it != body.end() && it->is_boolean()) hidden = it->get<bool>();
  }
  if (!ok) {
    writeErrorWithCode(res, 400, kRequired, "invalid request body", "body");
    return std::nullopt;
  }
  return hidden;
}

}  // namespace

const Endpoint L2Handler::kListL2Neighbors = {
    .holds = httpd::kStoreRead,
.summary = "A device's layer-2 (LLDP/CDP) neighbours",
    .params = {{.name = "device_id", .type = ParamType::kString, .description = "The device's ID (a UUID).",
                .required = true, .missing = "device_id query parameter is required", .invalid = "device_id must be a UUID"}},
    .answers = {{.status = 200, .description = "The neighbours.", .schema = httpd::ArrayOf(kL2NeighborSchema)}},
    .errors = {400, 404, 500},
};

// Checks the device before listing, so that a device without neighbours answers an empty array
// while one without a network answers 404.
void L2Handler::ListL2Neighbors(Request& req, Response& res) {
  const Input in(req, kListL2Neighbors);
  auto device = RequireUUID(res, QueryValue(in, "device_id"), "device_id", "device_id query parameter is required");
  if (!device) return;
  // The network ID itself is not used further; this read exists to tell an unknown or unplaced
  // device from one that merely has no neighbours.
  auto net = l2_.GetNetworkIDForDevice(req.ctx, *device);
  if (!net) return writeInternalError(res, callerInput(net.error()), "resolve device network");
  if (net->empty())
    return writeErrorWithCode(res, 404, "NOT_FOUND", "device not found or has no network membership", "device_id");
  auto list = l2_.ListL2NeighborsByDevice(req.ctx, *device);
  if (!list) return writeInternalError(res, list.error(), "list l2 neighbors by device");
  writeJSON(res, 200, ToArray(*list));
}

// Common end of the per-network and the scoped list: it reads search, paging and show_hidden from
// the request itself, so callers supply only the networks. The list of networks may be empty when
// a scope resolves to none.
void L2Handler::listL2NeighborsPaginated(const Input& in, Response& res, const std::vector<std::string>& network_ids) {
  const Request& req = in.request();
  auto [term, mode] = parseSearchMode(in, QueryValue(in, "search"));
  const bool show_hidden = QueryValue(in, "show_hidden") == "true";
  ListParams p = parsePaginationParams(in);
  auto page = l2_.ListL2NeighborsByNetworksPaginated(req.ctx, network_ids, term, mode, p.sort, p.sort_dir,
                                                        show_hidden, p.limit, p.offset);
  if (!page) {
    // A pattern that only the database refuses is the caller's mistake, not ours.
    if (page.error().code() == Code::kInvalid || store::SQLState(page.error()) == "2201B") return writeError(res, 400, "invalid search pattern");
    return writeInternalError(res, page.error(), "list l2 neighbors by network");
  }
  // Read once per page, so every row is named by the same mode.
  const std::string name_mode = displayNameMode(req.ctx);
  json data = json::array();
  for (auto& n : page->Neighbors) {
    // Replaces the hostname in the record just before it is serialised, so local_hostname carries
    // the display name. Sorting and paging were done by the store earlier and therefore do not
    // follow this replaced text.
    n.LocalHostname = resolveDisplayName(n.LocalHostname, "", n.LocalRouterID, name_mode, n.LocalSystemID);
    data.push_back(ToJSON(n));
  }
  json j;
  j["data"] = std::move(data);
  // Taken from the summary, so `total` and summary.total cannot disagree. It counts what the query
  // found and not the rows of this page.
  j["total"] = page->Summary.Total;
  j["limit"] = p.limit;
  j["offset"] = p.offset;
  j["summary"] = ToJSON(page->Summary);
  writeJSON(res, 200, j);
}

// Declares the same paging, search and show_hidden parameters as the scoped endpoint, because one
// method reads them for both. A parameter added to that method has to be declared in both places.
const Endpoint L2Handler::kListL2NeighborsByNetwork = {
    .holds = httpd::kStoreRead,
.summary = "The layer-2 neighbours of a network",
    .params = Params({{PathParam("networkID", "The network's ID.")}, kListParams(), kSearchModeParams(),
        {{.name = "search", .description = "Free text to filter the neighbours by (see search_mode)."},
         {.name = "show_hidden", .type = ParamType::kBoolean, .description = "Also the hidden neighbours.",
          .default_value = "false", .lenient = true,
          .lenient_reads_as = "any value other than \"true\" exactly reads as false"}}}),
    .answers = {{.status = 200, .description = "One page of neighbours with a summary.", .schema = L2NeighborPageSchema()}},
    .errors = {400, 500},
};

void L2Handler::ListL2NeighborsByNetwork(Request& req, Response& res) {
  const Input in(req, kListL2NeighborsByNetwork);
  // Path IDs are checked by the router.
  listL2NeighborsPaginated(in, res, {in.Path("networkID")});
}

const Endpoint L2Handler::kListL2NeighborsScoped = {
    .holds = httpd::kStoreRead,
.summary = "The layer-2 neighbours of a network or of the networks of a scope",
    .params = Params({L2Scope(), kListParams(), kSearchModeParams(),
        {{.name = "search", .description = "Free text to filter the neighbours by (see search_mode)."},
         {.name = "show_hidden", .type = ParamType::kBoolean, .description = "Also the hidden neighbours.",
          .default_value = "false", .lenient = true,
          .lenient_reads_as = "any value other than \"true\" exactly reads as false"}}}),
    .answers = {{.status = 200, .description = "One page of neighbours with a summary.", .schema = L2NeighborPageSchema()}},
    .errors = {400, 500},
};

// Settles the scope in one of two ways: a given network_id is used alone and the area parameters
// are never resolved; otherwise the areas are resolved and turned into their networks. Both ways
// end in the same paged list.
void L2Handler::ListL2NeighborsScoped(Request& req, Response& res) {
  const Input in(req, kListL2NeighborsScoped);
  if (std::string net = QueryValue(in, "network_id"); !net.empty()) {
    // The parsed form goes to the store, so an ID sent in braces or with the URN prefix is queried
    // in its hyphenated lower-case form.
    auto id = ParseUUID(net);
    if (!id) return writeErrorWithCode(res, 400, kRequired, "network_id must be a UUID", "network_id");
    return listL2NeighborsPaginated(in, res, {*id});
  }
  auto areas = resolveAreaIDs(res, in);
  // No value means the answer has already been written through `res`. An empty list of areas is
  // something else and carries on below.
  if (!areas) return;
  for (const auto& a : *areas) {
    // One malformed area ID refuses the whole request before any network is looked up.
    if (!ParseUUID(a)) return writeErrorWithCode(res, 400, kRequired, "area IDs must be UUIDs", "area_ids");
  }
  std::vector<std::string> nets;
  // With no areas there is nothing to look up, so `nets` stays empty. The list method is still
  // called, which gives the caller the ordinary page shape instead of a special answer.
  if (!areas->empty()) {
    auto found = routing_hierarchy_.ListNetworkIDsByAreaIDs(req.ctx, *areas);
    if (!found) return writeInternalError(res, callerInput(found.error()), "resolve networks for l2 scope");
    nets = std::move(*found);
  }
  listL2NeighborsPaginated(in, res, nets);
}

// network_id is marked as checked by the handler: RequireUUID there both refuses a bad value and
// produces the form the store is given.
const Endpoint L2Handler::kListL2DiscoveredNeighbors = {
    .holds = httpd::kStoreRead,
.summary = "The neighbours the layer-2 crawler has found but not yet polled",
    .params = {{.name = "network_id", .type = ParamType::kUUIDForms, .description = "The network's ID (a UUID).", .required = true, .missing = "network_id query parameter is required", .invalid = "network_id must be a UUID", .checked_by_handler = true}},
    .answers = {{.status = 200, .description = "The discovered neighbours.", .schema = httpd::ArrayOf(kL2DiscoveredNeighborSchema)}},
    .errors = {400, 500},
};

void L2Handler::ListL2DiscoveredNeighbors(Request& req, Response& res) {
  const Input in(req, kListL2DiscoveredNeighbors);
  auto net = RequireUUID(res, QueryValue(in, "network_id"), "network_id", "network_id query parameter is required");
  if (!net) return;
  auto list = l2_.ListL2DiscoveredNeighbors(req.ctx, *net);
  if (!list) return writeInternalError(res, list.error(), "list l2 discovered neighbors");
  writeJSON(res, 200, ToArray(*list));
}

// Declared as heavy, read-only work, unlike the neighbour lists, which hold an ordinary store
// read. The area filter is capped at 1000 items.
const Endpoint L2Handler::kGetL2Topology = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "A network's layer-2 topology: switches, neighbours and links",
    .params = {PathParam("networkID", "The network's ID."),
               {.name = "area_ids", .type = ParamType::kUUIDFormsList, .description = "Only what these areas' devices see.",
                .max_items = 1000}},
    .answers = {{.status = 200, .description = "The topology.", .schema = L2TopologySchema()}},
    .errors = {400, 500},
};

// Splits the optional area filter by hand, then draws either the whole network or what the named
// areas' devices see. Every ID is parsed before the store is asked for anything.
void L2Handler::GetL2Topology(Request& req, Response& res) {
  const Input in(req, kGetL2Topology);
  // Built from a plain string, so the optional always holds a value and is dereferenced below
  // without a test.
  const std::optional<std::string> net = in.Path("networkID");
  std::vector<std::string> areas;
  const std::string raw = QueryValue(in, "area_ids");
  size_t start = 0;
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string piece = raw.substr(start, comma - start);
    const auto b = piece.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
      // The last non-blank position exists because a first one was found. For " B " both are 1,
      // which gives a length of 1.
      piece = piece.substr(b, piece.find_last_not_of(" \t\r\n") - b + 1);
      auto id = ParseUUID(piece);
      if (!id) return writeErrorWithCode(res, 400, kRequired, "area_ids must be UUIDs", "area_ids");
      areas.push_back(*id);
    }
    start = comma + 1;
  }
  // No areas means no filter, so a parameter made up only of commas and blanks also draws the
  // whole network.
  Result<store::L2Topology> topo = areas.empty() ? l2_.GetL2Topology(req.ctx, *net)
                                                 : l2_.GetL2TopologyByAreas(req.ctx, *net, areas);
  if (!topo) return writeInternalError(res, topo.error(), areas.empty() ? "get l2 topology" : "get l2 topology by areas");
  writeJSON(res, 200, ToJSON(*topo));
}

const Endpoint L2Handler::kGetL2TopologyGlobal = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "The layer-2 topology of every network",
    .answers = {{.status = 200, .description = "The topology.", .schema = L2TopologySchema()}},
    .errors = {500},
};

// Takes no parameters and answers in the same shape as the single-network drawing, so a client can
// read both alike.
void L2Handler::GetL2TopologyGlobal(Request& req, Response& res) {
  const Input in(req, kGetL2TopologyGlobal);
  auto topo = l2_.GetL2TopologyGlobal(req.ctx);
  if (!topo) return writeInternalError(res, topo.error(), "get l2 topology global");
  writeJSON(res, 200, ToJSON(*topo));
}

const Endpoint L2Handler::kSetL2NeighborHidden = {
    .holds = httpd::kStoreWrite,
.summary = "Hide or show one layer-2 neighbour",
    .params = {PathParam("id", "The neighbour's ID."), {.name = "network_id", .type = ParamType::kUUIDForms, .description = "The network's ID (a UUID).", .required = true, .missing = "network_id query parameter is required", .invalid = "network_id must be a UUID", .checked_by_handler = true}},
    .body = R"({"type":"object","properties":{"hidden":{"type":"boolean","default":false}}})",
    .body_example = R"({"hidden":true})",
    .answers = {{.status = 200, .description = "The new state.", .schema = httpd::Object(R"("hidden":{"type":"boolean"})", {"hidden"})}},
    .errors = {400, 500},
};

// Checks the network, the neighbour's ID and the body in that order, and writes only when all
// three hold. The first fault found is the one answered.
void L2Handler::SetL2NeighborHidden(Request& req, Response& res) {
  const Input in(req, kSetL2NeighborHidden);
  auto net = RequireUUID(res, QueryValue(in, "network_id"), "network_id", "network_id query parameter is required");
  if (!net) return;
  auto id = ParseUUID(in.Path("id"));
  if (!id) return writeErrorWithCode(res, 400, kRequired, "id must be a UUID", "id");
  auto hidden = ReadHidden(in, res);
  // Tests whether a flag was read, not the flag's value: {"hidden":false} passes here and shows
  // the neighbour again.
  if (!hidden) return;
  if (auto st = l2_.SetL2NeighborHiddenScoped(req.ctx, *id, *net, *hidden); !st)
    return writeInternalError(res, callerInput(st.error()), "set l2 neighbor hidden");
  // The store call gives back no count, so the answer repeats the flag that was asked for.
  writeJSON(res, 200, json{{"hidden", *hidden}});
}

const Endpoint L2Handler::kSetL2NeighborHiddenByChassisID = {
    .holds = httpd::kStoreWrite,
.summary = "Hide or show every layer-2 neighbour with one chassis ID",
    .params = {{.name = "chassis_id", .description = "The chassis ID.", .required = true},
               {.name = "network_id", .type = ParamType::kUUIDForms, .description = "The network's ID (a UUID).", .required = true, .checked_by_handler = true}},
    .body = R"({"type":"object","properties":{"hidden":{"type":"boolean","default":false}}})",
    .body_example = R"({"hidden":true})",
    .answers = {{.status = 200, .description = "How many neighbours changed.", .schema = httpd::Object(R"("updated":{"type":"integer"})", {"updated"})}},
    .errors = {400, 500},
};

void L2Handler::SetL2NeighborHiddenByChassisID(Request& req, Response& res) {
  const Input in(req, kSetL2NeighborHiddenByChassisID);
  const std::string chassis = QueryValue(in, "chassis_id");
  const std::string net_text = QueryValue(in, "network_id");
  // Both parameters share one message and the field name "query", which is why RequireUUID is not
  // used here. The chassis ID only has to be non-empty; its form is not checked.
  if (chassis.empty() || net_text.empty())
    return writeErrorWithCode(res, 400, kRequired, "chassis_id and network_id required", "query");
  auto net = ParseUUID(net_text);
  if (!net) return writeErrorWithCode(res, 400, kRequired, "network_id must be a UUID", "network_id");
  auto hidden = ReadHidden(in, res);
  if (!hidden) return;
  auto n = l2_.SetL2NeighborHiddenByChassisID(req.ctx, chassis, *net, *hidden);
  if (!n) return writeInternalError(res, callerInput(n.error()), "set l2 neighbor hidden by chassis");
  // Answers the store's count, since one chassis ID can match several neighbours. A count of 0 is
  // a 200 as well.
  writeJSON(res, 200, json{{"updated", *n}});
}

const Endpoint L2Handler::kTriggerL2Crawl = {
    .holds = httpd::kStoreWrite,
.summary = "Start a layer-2 crawl now",
    .params = {{.name = "network_id", .type = ParamType::kUUIDForms, .description = "Only this network (a UUID); absent: every network.",
                .invalid = "network_id must be a UUID", .checked_by_handler = true}},
    .answers = {{.status = 202, .description = "Started.", .schema = httpd::Ref("Message")}},
    .errors = {400, 500, 503},
};

// Publishes a trigger event and returns; the crawl itself does not run in this request. 202 thus
// says that the request was handed on, not that anything was found.
void L2Handler::TriggerL2Crawl(Request& req, Response& res) {
  const Input in(req, kTriggerL2Crawl);
  const std::string net = QueryValue(in, "network_id");
  // Checked before the bus is fetched, so a malformed ID answers 400 even when there is no bus. An
  // empty ID passes and stays empty in the event.
  if (!net.empty() && !ParseUUID(net))
    return writeErrorWithCode(res, 400, kRequired, "network_id must be a UUID", "network_id");
  bus::MessageBus* mb = messageBus();
  // A missing bus is answered as 503, apart from the 500 of a failed publish, and must be caught
  // before the pointer is dereferenced below.
  if (!mb) return writeError(res, 503, "message bus not available");
  if (auto st = bus::PublishJSON(*mb, bus::kL2CrawlTriggerSubject, bus::L2CrawlTriggerEvent{net}); !st)
    return writeInternalError(res, st.error(), "trigger l2 crawl");
  writeJSON(res, 202, json{{"message", "L2 crawl triggered"}});
}

const Endpoint L2Handler::kResetL2Network = {
    .holds = httpd::kStoreWrite,
.summary = "Forget what layer-2 discovery found in a network",
    .params = {PathParam("networkID", "The network's ID.")},
    .answers = {{.status = 204, .description = "Forgotten."}},
    .errors = {400, 500},
};

void L2Handler::ResetL2Network(Request& req, Response& res) {
  const Input in(req, kResetL2Network);
  const std::optional<std::string> net = in.Path("networkID");
  if (auto st = l2_.ResetL2DiscoveryForNetwork(req.ctx, *net); !st)
    return writeInternalError(res, callerInput(st.error()), "reset l2 discovery for network");
  // Recorded only after the store has succeeded; a failed reset returns above and leaves no audit
  // entry from here.
  audit(req, "reset", "l2_discovery", *net);
  // 204 has no body, so setting the status is the whole answer.
  res.status = 204;
}

const Endpoint L2Handler::kResetCrawlerQueue = {
    .holds = httpd::kStoreWrite,
.summary = "Empty the layer-2 crawler's queue of a network",
    .params = {{.name = "network_id", .type = ParamType::kUUIDForms, .description = "The network's ID (a UUID).", .required = true, .missing = "network_id query parameter is required", .invalid = "network_id must be a UUID", .checked_by_handler = true}},
    .answers = {{.status = 204, .description = "Emptied."}},
    .errors = {400, 500},
};

void L2Handler::ResetCrawlerQueue(Request& req, Response& res) {
  const Input in(req, kResetCrawlerQueue);
  // The normalised ID is used for both the reset and the audit entry, so the same network appears
  // there in one form however the caller wrote it.
  auto net = RequireUUID(res, QueryValue(in, "network_id"), "network_id", "network_id query parameter is required");
  if (!net) return;
  if (auto st = l2_.ResetCrawlerQueue(req.ctx, *net); !st)
    return writeInternalError(res, callerInput(st.error()), "reset crawler queue");
  audit(req, "reset", "l2_crawler_queue", *net);
  res.status = 204;
}

// Each row ties a route name to a method and its endpoint description. The method builds its Input
// from that same description, so the two must be paired correctly or the declared parameters would
// not be those the handler reads. A new handler needs its own row here to be bound.
void L2Handler::Bind(httpd::Bindings& b) {
  bindEndpoints<L2Handler>(b, this, {
      {"ListL2Neighbors", &L2Handler::ListL2Neighbors, &kListL2Neighbors},
      {"ListL2NeighborsByNetwork", &L2Handler::ListL2NeighborsByNetwork, &kListL2NeighborsByNetwork},
      {"ListL2NeighborsScoped", &L2Handler::ListL2NeighborsScoped, &kListL2NeighborsScoped},
      {"ListL2DiscoveredNeighbors", &L2Handler::ListL2DiscoveredNeighbors, &kListL2DiscoveredNeighbors},
      {"ResetCrawlerQueue", &L2Handler::ResetCrawlerQueue, &kResetCrawlerQueue},
      {"GetL2TopologyGlobal", &L2Handler::GetL2TopologyGlobal, &kGetL2TopologyGlobal},
      {"GetL2Topology", &L2Handler::GetL2Topology, &kGetL2Topology},
      {"SetL2NeighborHidden", &L2Handler::SetL2NeighborHidden, &kSetL2NeighborHidden},
      {"SetL2NeighborHiddenByChassisID", &L2Handler::SetL2NeighborHiddenByChassisID, &kSetL2NeighborHiddenByChassisID},
      {"TriggerL2Crawl", &L2Handler::TriggerL2Crawl, &kTriggerL2Crawl},
      {"ResetL2Network", &L2Handler::ResetL2Network, &kResetL2Network},
  });
}

}  // namespace lantix::api::handlers
