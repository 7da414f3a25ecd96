// Protocol state kept beside the topology: the IS-IS LSP headers of one area as an
// LSDB listing, the address families of an IS-IS instance, and the SRv6 and EIGRP
// data of a device or a network. All live: none of them keeps history.
#include <algorithm>

#include <fmt/format.h>

#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/views_handler.h"
#include "internal/api/httpd/middleware.h"
#include "internal/store/eigrp.h"
#include "internal/store/errors.h"
#include "internal/store/hierarchy.h"
#include "internal/store/isis.h"
#include "internal/store/lsdb.h"
#include "internal/store/segment_routing.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

namespace {

// Turns store rows into a JSON array through each row type's own conversion, in the order given.
// An empty vector gives [] and not null, which the schemas that promise an array depend on.
template <typename T>
json Rows(const std::vector<T>& rows) {
  json arr = json::array();
  for (const auto& r : rows) arr.push_back(r);
  return arr;
}

// Gives the text form that the schemas declare as "date-time".
std::string UTC(Time t) { return FormatRFC3339(t); }

}  // namespace

// An EIGRP neighbour as the device and network views list it.
constexpr std::string_view kEIGRPNeighborSchema = R"({"type":"object",
  "required":["id","device_id","peer_addr","address_family","as_number","vrf_name","first_seen","last_seen",
    "created_at","updated_at"],
  "properties":{"id":{"type":"string"},"device_id":{"type":"string"},"protocol_instance_id":{"type":"string"},
    "peer_addr":{"type":"string"},"address_family":{"type":"string"},"as_number":{"type":"integer"},
    "vrf_name":{"type":"string"},"local_ifindex":{"type":"integer"},"remote_device_id":{"type":"string"},
    "hold_time":{"type":"integer"},"srtt_ms":{"type":"integer"},"rto_ms":{"type":"integer"},
    "uptime":{"type":"string"},"source":{"type":"string"},"first_seen":{"type":"string","format":"date-time"},
    "last_seen":{"type":"string","format":"date-time"},"created_at":{"type":"string","format":"date-time"},
    "updated_at":{"type":"string","format":"date-time"},"local_if_name":{"type":"string"},
    "device_hostname":{"type":"string"},"remote_hostname":{"type":"string"},"device_router_id":{"type":"string"},
    "remote_router_id":{"type":"string"}}})";

// ---- GET /isis-lsdb ----

const Endpoint ViewsHandler::kGetISISLSDB = {
    .holds = httpd::kStoreRead,
.summary = "The IS-IS link-state database of an area",
    .params = {{.name = "area_id", .type = ParamType::kUUID, .description = "The area's ID.", .required = true,
                .missing = "area_id query parameter is required", .invalid = "area_id must be a valid UUID", .checked_by_handler = true}},
    .answers = {{.status = 200,
                 .description = "The area's LSP headers in LSP ID order, each with its lifetime left now, and their "
                                "count.",
                 .schema = httpd::Object(R"("lsp_count":{"type":"integer"},
                    "lsps":{"type":"array","items":{"type":"object",
                      "required":["lsp_id","system_id","pseudonode_id","fragment","seq_number","remaining_lifetime",
                        "checksum","overload_bit","attached_bit","is_type_bits","first_seen","updated_at"],
                      "properties":{"lsp_id":{"type":"string"},"system_id":{"type":"string"},
                        "pseudonode_id":{"type":"integer"},"fragment":{"type":"integer"},
                        "seq_number":{"type":"integer"},"remaining_lifetime":{"type":"integer"},
                        "checksum":{"type":"integer"},"overload_bit":{"type":"boolean"},
                        "attached_bit":{"type":"boolean"},"is_type_bits":{"type":"integer"},
                        "pdu_length":{"type":"integer"},"first_seen":{"type":"string","format":"date-time"},
                        "updated_at":{"type":"string","format":"date-time"},"hostname":{"type":"string"}}}})",
                                         {"lsp_count", "lsps"})}},
    .errors = {400, 500},
};

// Reads the LSP headers and the area's devices, joins them by system ID to give each LSP a host
// name, then sorts and counts. Both checks of area_id are made here, with the same messages the
// endpoint declares. Either read failing ends the request, so a partial listing is never sent.
void ViewsHandler::GetISISLSDB(Request& req, Response& res) {
  const Input in(req, kGetISISLSDB);
  const std::string area_id = in.Query("area_id").value_or("");
  if (area_id.empty()) return writeError(res, 400, "area_id query parameter is required");
  if (!httpd::IsUUID(area_id)) return writeError(res, 400, "area_id must be a valid UUID");
  const Context& ctx = req.ctx;
  // Taken once, so that the lifetimes in one answer are all measured against the same moment. It
  // is read before the headers, so a header stored in between can carry a later time; the clamp on
  // the elapsed seconds covers that.
  const Time now = opts_.clock();
  auto headers = stores_.lsdb.ListISISLSPHeaders(ctx, area_id);
  if (!headers) return writeInternalError(res, headers.error(), "list isis lsp headers");
  // Read once for the whole listing, so all names in it follow one naming mode.
  const std::string mode = displayNameMode(ctx);
  auto devices = stores_.topology.ListDevicesByArea(ctx, area_id);
  if (!devices) return writeInternalError(res, devices.error(), "list devices for isis lsdb");
  // Display names by system ID. Devices without a system ID are skipped, since they would
  // otherwise share the empty key. If two devices have the same system ID, the later one in the
  // list replaces the earlier.
  std::unordered_map<std::string, std::string> name_of;
  for (const auto& d : *devices)
    if (!d.SystemID.empty())
      name_of[d.SystemID] = resolveDisplayName(d.Hostname, d.DNSName, d.RouterID, mode, d.SystemID);

  // Keeps the sort key beside the finished JSON, so that the comparison reads a plain string and
  // need not look into the body.
  struct Entry {
    std::string lsp_id;
    json body;
  };
  std::vector<Entry> entries;
  entries.reserve(headers->size());
  for (const auto& h : *headers) {
    json j;
    // Kept as a local because it is used twice: copied into the JSON here, then moved into the
    // entry as its sort key at the end of the loop.
    std::string id = h.LSPID();
    j["lsp_id"] = id;
    j["system_id"] = h.SystemID;
    j["pseudonode_id"] = h.PseudonodeID;
    j["fragment"] = h.Fragment;
    j["seq_number"] = h.SeqNumber;
    // Whole seconds since the header was stored, with the fraction cut off. The result is negative
    // if the header is newer than `now`.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - h.UpdatedAt).count();
    // The stored lifetime was true at UpdatedAt, so the time since then is taken off. With 1200
    // stored, 300 seconds later gives 900, and 1500 seconds later gives 0, not -300. A header 5
    // seconds ahead of the clock counts as 0 elapsed and stays at 1200; without the inner clamp it
    // would grow to 1205. The type is spelled out because std::max needs both arguments to have
    // the same one.
    j["remaining_lifetime"] = std::max<int64_t>(0, h.RemainingLifetime - std::max<int64_t>(0, elapsed));
    j["checksum"] = h.Checksum;
    j["overload_bit"] = h.OverloadBit;
    j["attached_bit"] = h.AttachedBit;
    j["is_type_bits"] = h.IsTypeBits;
    // An unknown length leaves the key out, which is why the schema does not list it as required.
    if (h.PDULength) j["pdu_length"] = *h.PDULength;
    j["first_seen"] = UTC(h.FirstSeen);
    j["updated_at"] = UTC(h.UpdatedAt);
    // Looked up by system ID alone, so the fragments and pseudonode LSPs of one system all carry
    // the same name. The key is left out when no device of the area matches or its name is empty.
    if (auto it = name_of.find(h.SystemID); it != name_of.end() && !it->second.empty()) j["hostname"] = it->second;
    // Both locals are given away here, so this has to remain the last step of the loop.
    entries.push_back({std::move(id), std::move(j)});
  }
  // Orders by plain string comparison of the LSP ID. Entries with equal IDs keep the order in
  // which the store returned them, so the listing does not shuffle them between requests.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.lsp_id < b.lsp_id; });
  json lsps = json::array();
  // Moves the bodies out but leaves the entries themselves in place, so their number is still
  // right for the count below.
  for (auto& e : entries) lsps.push_back(std::move(e.body));
  json j;
  j["lsp_count"] = entries.size();
  j["lsps"] = std::move(lsps);
  writeJSON(res, 200, j);
}

// ---- GET /topology/isis-address-families ----

const Endpoint ViewsHandler::kGetISISAddressFamilies = {
    .holds = httpd::kStoreRead,
.summary = "The address families an IS-IS instance carries",
    .params = {{.name = "pi_id", .description = "The protocol instance's ID.", .required = true,
                .missing = "pi_id query parameter is required"}},
    .answers = {{.status = 200,
                 .description = "The instance's address families (none for an instance that is not IS-IS).",
                 .schema = httpd::Object(R"("address_families":{"type":"array","items":{"type":"object",
                      "required":["name","visible","enabled"],
                      "properties":{"name":{"type":"string"},"visible":{"type":"boolean"},
                        "enabled":{"type":"boolean"}}}})",
                                         {"address_families"})}},
    .errors = {400, 404, 500},
};

// Looks up the protocol instance first, because its protocol decides whether there are address
// families to read at all. A missing ID is a 400, while text that is not a UUID is a 404, the same
// answer as for an instance that does not exist.
void ViewsHandler::GetISISAddressFamilies(Request& req, Response& res) {
  const Input in(req, kGetISISAddressFamilies);
  const std::string pi_id = in.Query("pi_id").value_or("");
  if (pi_id.empty()) return writeError(res, 400, "pi_id query parameter is required");
  // No instance has an ID that is not a UUID.
  if (!httpd::IsUUID(pi_id)) return writeError(res, 404, "protocol instance not found");
  const Context& ctx = req.ctx;
  auto pi = stores_.routing_hierarchy.GetProtocolInstance(ctx, pi_id);
  // Every failure of the read answers as an unknown instance; one that is no missing
  // row is still logged as the server's.
  if (!pi)
    return writeLookupErrorAs404(res, pi.error(), "protocol instance not found",
                                 "get protocol instance for ISIS address families");
  json j;
  // An instance of another protocol is a valid question with an empty answer: status 200 and [].
  // The comparison is exact and case-sensitive, and it comes before the read so that the IS-IS
  // store is not asked about other protocols.
  if (pi->Protocol != "isis") {
    j["address_families"] = json::array();
    return writeJSON(res, 200, j);
  }
  auto families = stores_.isis.GetISISAddressFamilies(ctx, pi_id);
  // The instance is known to exist by now, so a failure here is the server's and not a 404 like
  // the lookup above.
  if (!families) return writeInternalError(res, families.error(), "get ISIS address families");
  json arr = json::array();
  for (const auto& f : *families) {
    // Built key by key, so the answer holds just the three keys the schema names, whatever else a
    // family may carry in the store.
    json item;
    item["name"] = f.Name;
    item["visible"] = f.Visible;
    item["enabled"] = f.Enabled;
    arr.push_back(std::move(item));
  }
  j["address_families"] = std::move(arr);
  writeJSON(res, 200, j);
}

// ---- GET /devices/{deviceID}/srv6 ----

const Endpoint ViewsHandler::kGetDeviceSRv6 = {
    .holds = httpd::kStoreRead,
.summary = "A device's SRv6 locators and SIDs, as observed",
    .params = {PathParam("deviceID", "The device's ID (a UUID, not its router ID)."),
               {.name = "at", .type = ParamType::kDateTime, .description = "Refused: the observations are live-only."}},
    .answers = {{.status = 200,
                 .description = "The device's SRv6 observations, flagged as live-only.",
                 .schema = httpd::Object(R"("live_only":{"type":"boolean","const":true},
                    "observations":{"type":"array","description":"One per IS-IS area the device advertises SRv6 in.",
                      "items":{"type":"object","required":["area_id","device_id","data","observed_at"],
                      "properties":{"area_id":{"type":"string","format":"uuid"},"device_id":{"type":"string","format":"uuid"},
                        "observed_at":{"type":"string","format":"date-time"},
                        "data":{"description":"The SRv6 advertisements as the IS-IS collector reported them; null when none were.",
                          "oneOf":[{"type":"null"},{"type":"object","properties":{
                            "end_sids":{"type":"array","items":{"type":"object","required":["sid","behavior"],"properties":{
                              "sid":{"type":"string"},"behavior":{"type":"integer"},"flags":{"type":"integer"},
                              "mtid":{"type":"integer"},"algorithm":{"type":"integer"},
                              "structure":{"$ref":"#/components/schemas/SRv6SIDStructure"}}}},
                            "capabilities":{"type":["array","null"],"items":{"type":"object","properties":{
                              "router_id":{"type":"string"},"flags":{"type":"integer"},
                              "algorithms":{"type":["array","null"],"items":{"type":"integer"}},
                              "msds":{"type":["object","null"],"description":"Maximum SID depths by MSD type (written in decimal).",
                                "additionalProperties":{"type":"integer"}}}}},
                            "locators":{"type":["array","null"],"items":{"type":"object","required":["prefix"],"properties":{
                              "prefix":{"type":"string"},"mtid":{"type":"integer"},"algorithm":{"type":"integer"},
                              "metric":{"type":"integer"},"flags":{"type":"integer"},"prefix_flags":{"type":"integer"},
                              "end_sids":{"type":["array","null"],"items":{"type":"object","required":["sid","behavior"],"properties":{
                                "sid":{"type":"string"},"behavior":{"type":"integer"},"flags":{"type":"integer"},
                                "structure":{"$ref":"#/components/schemas/SRv6SIDStructure"}}}}}}},
                            "adjacencies":{"type":["array","null"],"items":{"type":"object","required":["sid","behavior"],"properties":{
                              "sid":{"type":"string"},"behavior":{"type":"integer"},"flags":{"type":"integer"},
                              "structure":{"$ref":"#/components/schemas/SRv6SIDStructure"},
                              "neighbor_id":{"type":"string"},"local_interface_id":{"type":"integer"},
                              "mtid":{"type":"integer"},"algorithm":{"type":"integer"},"weight":{"type":"integer"},
                              "lan":{"type":"boolean"}}}},
                            "invalid_advertisements":{"type":"integer","minimum":0}}}]}}}})",
                                         {"live_only", "observations"})}},
    .errors = {400, 404, 500},
};

// Answers what was observed for one device, with no past state to choose from. The `at` parameter
// is declared in the endpoint just so that it can be refused with a clear message instead of being
// silently ignored.
void ViewsHandler::GetDeviceSRv6(Request& req, Response& res) {
  const Input in(req, kGetDeviceSRv6);
  // Looks only at whether there is text, not at what time it names, so even the present moment is
  // refused. An empty `at=` counts as not given. The test comes before the device ID's, so a
  // request with both wrong hears about `at`.
  if (!in.Query("at").value_or("").empty()) return writeError(res, 400, "SRv6 observations are live-only");
  const std::string device_id = in.Path("deviceID");
  if (device_id.empty()) return writeError(res, 400, "deviceID is required");
  // Checked before the store is called, so text that cannot be an ID is a 400 and does not reach
  // the query.
  if (!httpd::IsUUID(device_id)) return writeError(res, 400, "deviceID must be a valid UUID");
  auto obs = stores_.segment_routing.GetDeviceSRv6(req.ctx, device_id);
  if (!obs) return writeInternalError(res, callerInput(obs.error()), "get device SRv6");
  json j;
  // Fixed at true, as the schema's const demands. It tells a client that this part does not follow
  // a chosen past time.
  j["live_only"] = true;
  // A device without SRv6 observations gives [], so the key is there in each successful answer.
  j["observations"] = Rows(*obs);
  writeJSON(res, 200, j);
}

// ---- GET /devices/{deviceID}/eigrp ----

const Endpoint ViewsHandler::kGetDeviceEIGRP = {
    .holds = httpd::kStoreRead,
.summary = "A device's EIGRP neighbours and topology table, as observed",
    .params = {PathParam("deviceID", "The device's ID (a UUID, not its router ID).")},
    .answers = {{.status = 200,
                 .description = "The device's EIGRP neighbours and the interfaces EIGRP runs on.",
                 .schema = httpd::Object(fmt::format(R"("neighbors":{},
                    "interfaces":{{"type":"array","items":{{"type":"object","required":["if_index","name"],
                      "properties":{{"if_index":{{"type":"integer"}},"name":{{"type":"string"}},
                        "hello_interval":{{"type":"integer"}},"peer_count":{{"type":"integer"}},
                        "mean_srtt":{{"type":"integer"}}}}}}}})",
                                                     httpd::ArrayOf(kEIGRPNeighborSchema)),
                                         {"neighbors", "interfaces"})}},
    .errors = {400, 404, 500},
};

// Makes two store reads, neighbours and then interfaces, and writes the answer after both have
// succeeded. If the second fails, the neighbours already read are dropped and the client gets an
// error, never half of the data.
void ViewsHandler::GetDeviceEIGRP(Request& req, Response& res) {
  const Input in(req, kGetDeviceEIGRP);
  const std::string device_id = in.Path("deviceID");
  if (device_id.empty()) return writeError(res, 400, "deviceID is required");
  if (!httpd::IsUUID(device_id)) return writeError(res, 400, "deviceID must be a valid UUID");
  const Context& ctx = req.ctx;
  auto neighbors = stores_.eigrp.ListEigrpNeighborsByDevice(ctx, device_id);
  if (!neighbors) return writeInternalError(res, callerInput(neighbors.error()), "list eigrp neighbors");
  auto interfaces = stores_.eigrp.ListEigrpInterfacesByDevice(ctx, device_id);
  if (!interfaces) return writeInternalError(res, callerInput(interfaces.error()), "list eigrp interfaces");
  json j;
  // The rows go out through their own JSON conversion, so a field added to that conversion appears
  // here too and needs its place in kEIGRPNeighborSchema.
  j["neighbors"] = Rows(*neighbors);
  // Both keys are required by the schema, and Rows keeps that promise: a device that does not run
  // EIGRP and has no rows gives two empty arrays.
  j["interfaces"] = Rows(*interfaces);
  writeJSON(res, 200, j);
}

// ---- GET /networks/{networkID}/eigrp/topology ----

const Endpoint ViewsHandler::kGetNetworkEIGRPTopology = {
    .holds = httpd::kStoreRead,
.summary = "A network's EIGRP adjacencies, as observed",
    .params = {PathParam("networkID", "The network's ID.")},
    .answers = {{.status = 200, .description = "The EIGRP neighbours seen in the network.",
                 .schema = httpd::Object(fmt::format(R"("neighbors":{})", httpd::ArrayOf(kEIGRPNeighborSchema)),
                                         {"neighbors"})}},
    .errors = {400, 404, 500},
};

// The counterpart of GetDeviceEIGRP for a whole network, with neighbours in the same form and no
// interface list. The ID passes the same two checks, empty and then UUID, before the store is
// asked.
void ViewsHandler::GetNetworkEIGRPTopology(Request& req, Response& res) {
  const Input in(req, kGetNetworkEIGRPTopology);
  const std::string network_id = in.Path("networkID");
  if (network_id.empty()) return writeError(res, 400, "networkID is required");
  if (!httpd::IsUUID(network_id)) return writeError(res, 400, "networkID must be a valid UUID");
  auto neighbors = stores_.eigrp.ListEigrpNeighborsByNetwork(req.ctx, network_id);
  if (!neighbors) return writeInternalError(res, callerInput(neighbors.error()), "list eigrp neighbors by network");
  json j;
  // Wrapped in an object instead of sent as a bare array, in keeping with the declared schema. A
  // network without neighbours gives an empty array under the key.
  j["neighbors"] = Rows(*neighbors);
  writeJSON(res, 200, j);
}

// ---- bindings ----

void ViewsHandler::Bind(httpd::Bindings& b) {
  // Ties a name to the method that serves it and to the endpoint that describes it. The three must
  // belong together: the methods here pass that same endpoint to Input, so a mismatched row would
  // publish one set of parameters and read another. The name is a plain string, so the compiler
  // does not notice a misspelling. A new handler needs its own row here; this one table also
  // covers the route, interface and stub network handlers.
  bindEndpoints(b, this,
                {
                    {"ListInterAreaRoutes", &ViewsHandler::ListInterAreaRoutes, &kListInterAreaRoutes},
                    {"ListInterAreaRouteSummary", &ViewsHandler::ListInterAreaRouteSummary, &kListInterAreaRouteSummary},
                    {"ListExternalRoutes", &ViewsHandler::ListExternalRoutes, &kListExternalRoutes},
                    {"ListExternalRouteSummary", &ViewsHandler::ListExternalRouteSummary, &kListExternalRouteSummary},
                    {"ListASBREntries", &ViewsHandler::ListASBREntries, &kListASBREntries},
                    {"ListInterfacesByArea", &ViewsHandler::ListInterfacesByArea, &kListInterfacesByArea},
                    {"ListDeviceInterfaces", &ViewsHandler::ListDeviceInterfaces, &kListDeviceInterfaces},
                    {"ListStubNetworks", &ViewsHandler::ListStubNetworks, &kListStubNetworks},
                    {"GetLSDB", &ViewsHandler::GetLSDB, &kGetLSDB},
                    {"GetISISLSDB", &ViewsHandler::GetISISLSDB, &kGetISISLSDB},
                    {"GetISISAddressFamilies", &ViewsHandler::GetISISAddressFamilies, &kGetISISAddressFamilies},
                    {"GetDeviceSRv6", &ViewsHandler::GetDeviceSRv6, &kGetDeviceSRv6},
                    {"GetDeviceEIGRP", &ViewsHandler::GetDeviceEIGRP, &kGetDeviceEIGRP},
                    {"GetNetworkEIGRPTopology", &ViewsHandler::GetNetworkEIGRPTopology, &kGetNetworkEIGRPTopology},
                });
}

}  // namespace lantix::api::handlers
