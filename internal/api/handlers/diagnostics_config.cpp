// Configuration and addressing diagnostics over the stored topology of a scope:
// links whose two directions cost differently, neighbouring interfaces whose timers,
// MTU, authentication or network type disagree, OSPF design findings with duplicate
// router IDs, and the four kinds of address conflict. The comparisons are store
// queries; this adds display names, groups and counts.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/api/handlers/graph_elements.h"
#include "internal/store/hierarchy.h"
#include "internal/store/interfaces.h"
#include "internal/store/search.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

namespace {

// The n-th element of a parallel list, "" past its end.
const std::string& At(const std::vector<std::string>& v, size_t i) {
  // The empty string is static because the function returns a reference: a local string would be
  // gone by the time the caller reads it. For an index within the list the reference points into
  // the caller's list instead, so it must not be kept longer than that list.
  static const std::string kEmpty;
  // The lists of one store row are meant to run in step, but a shorter one must not be read out of
  // range. With three device IDs and two host names, index 2 gives "" and the third device still
  // gets its entry.
  return i < v.size() ? v[i] : kEmpty;
}

}  // namespace

// Looks up display names for a set of router IDs in one store query. It is a best-effort step: a
// failed query gives an empty map instead of an error, so a caller has to cope with a key that is
// missing. If hostnames is passed it receives the plain host name under the same keys; it stays as
// it was when there are no keys or the query fails.
std::map<std::string, std::string> DiagnosticsHandler::namesByRouterID(const Context& ctx,
                                                                       const std::vector<std::string>& keys,
                                                                       std::map<std::string, std::string>* hostnames) {
  std::map<std::string, std::string> out;
  // Without keys there is nothing to name, so neither the store nor the display setting is
  // consulted.
  if (keys.empty()) return out;
  auto names = st_.topology.GetDeviceNamesByRouterIDs(ctx, keys);
  if (!names) return out;
  // The naming mode is read once here and applied to the whole batch, so that one answer does not
  // mix two naming styles.
  const std::string mode = displayNameMode(ctx);
  for (const auto& [key, n] : *names) {
    out[key] = resolveDisplayName(n.Hostname, n.DNSName, key, mode, n.SystemID);
    if (hostnames) (*hostnames)[key] = n.Hostname;
  }
  return out;
}

// One end of an asymmetric link: the device, its display name and the cost it sends at.
constexpr std::string_view kDiagCostSideSchema = R"({"type":"object","required":["device_id","router_id","name","cost"],
  "properties":{"device_id":{"type":"string"},"router_id":{"type":"string"},"name":{"type":"string"},
    "cost":{"type":"integer"}}})";

// One interface of a timer mismatch; an unknown timer or MTU is null.
constexpr std::string_view kDiagTimerSideSchema = R"({"type":"object",
  "required":["device_id","router_id","ip_address","hello_interval","dead_interval","if_mtu"],
  "properties":{"device_id":{"type":"string"},"router_id":{"type":"string"},"hostname":{"type":"string"},
    "ip_address":{"type":"string"},"if_name":{"type":"string"},"hello_interval":{"type":["integer","null"]},
    "dead_interval":{"type":["integer","null"]},"auth_type":{"type":"string"},"network_type":{"type":"string"},
    "if_mtu":{"type":["integer","null"]}}})";

// A device that shares a router ID or a prefix, with its display name.
constexpr std::string_view kDiagNamedDeviceSchema = R"({"type":"object","required":["device_id","hostname"],
  "properties":{"device_id":{"type":"string"},"hostname":{"type":"string"}}})";

// The schema goes through fmt::format, which is why its literal braces are doubled: a single brace
// would start a placeholder. The side schema comes in as an argument, and argument text is not
// parsed again, so that constant keeps single braces. The field names repeat those
// GetAsymmetricCosts writes; change them in both places.
const Endpoint DiagnosticsHandler::kGetAsymmetricCosts = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
    .summary = "Links whose cost differs by direction",
    .description = "The links of the scope whose forward and reverse costs differ.",
    .params = kScopeParams(),
    .answers = {{.status = 200,
                 .description = "The links whose two costs differ, each with both ends, and how many links were checked.",
                 .schema = httpd::Object(
                     fmt::format(R"("summary":{{"type":"object","required":["total_links_checked","asymmetric_count"],
                        "properties":{{"total_links_checked":{{"type":"integer"}},"asymmetric_count":{{"type":"integer"}}}}}},
                      "asymmetric_links":{{"type":"array","items":{{"type":"object",
                        "required":["link_id","area_id","area_label","link_type","source","destination"],
                        "properties":{{"link_id":{{"type":"string"}},"area_id":{{"type":"string"}},
                          "area_label":{{"type":"string"}},"link_type":{{"type":"string"}},"source":{side},
                          "destination":{side}}}}}}})",
                                 fmt::arg("side", kDiagCostSideSchema)),
                     {"summary", "asymmetric_links"})}},
    .errors = {400, 500},
};

// Resolves the scope to area IDs, fetches the differing links and the area labels, and turns each
// link into a row with two ends. When resolveAreaIDs gives no value the handler returns without
// writing anything, so it counts on that call having sent the answer through res. The same opening
// is used by the other handlers here.
void DiagnosticsHandler::GetAsymmetricCosts(Request& req, Response& res) {
  const Input in(req, kGetAsymmetricCosts);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  // A scope without areas is not an error. It gets the same shape as a full answer, with zero
  // counts and an empty list, so a client needs no special case, and no store query is made.
  if (area_ids->empty()) {
    writeJSON(res, 200, {{"summary", {{"total_links_checked", 0}, {"asymmetric_count", 0}}},
                         {"asymmetric_links", json::array()}});
    return;
  }
  const std::string mode = displayNameMode(req.ctx);
  auto found = st_.search.FindAsymmetricCostLinks(req.ctx, *area_ids);
  if (!found) return writeInternalError(res, found.error(), "find asymmetric cost links");
  // The labels are decoration: this result is not checked for an error, unlike the link query
  // above. If it fails, or an area has no label, the row goes out with area_label set to "",
  // because the schema requires the field.
  auto labels = st_.routing_hierarchy.GetAreaLabels(req.ctx, *area_ids);
  // Starts as an array on purpose. A default json value is null, and with no row pushed it would
  // be sent as null where the schema declares an array.
  json rows = json::array();
  for (const auto& r : found->Rows) {
    std::string label;
    if (labels) {
      if (auto it = labels->find(r.AreaID); it != labels->end()) label = it->second;
    }
    rows.push_back({{"link_id", r.LinkID},
                    {"area_id", r.AreaID},
                    {"area_label", label},
                    {"link_type", r.LinkType},
                    {"source",
                     {{"device_id", r.SourceDeviceID},
                      {"router_id", r.SourceRouterID},
                      {"name", resolveDisplayName(r.SourceHostname, r.SourceDNSName, r.SourceRouterID, mode,
                                                  r.SourceSystemID)},
                      {"cost", r.SourceCost}}},
                    {"destination",
                     {{"device_id", r.DestDeviceID},
                      {"router_id", r.DestRouterID},
                      {"name",
                       resolveDisplayName(r.DestHostname, r.DestDNSName, r.DestRouterID, mode, r.DestSystemID)},
                      {"cost", r.DestCost}}}});
  }
  // The count of differing links is taken from the rows built here, so it agrees with the length
  // of the list. The number checked comes from the store, since links with equal costs never reach
  // this loop.
  writeJSON(res, 200, {{"summary", {{"total_links_checked", found->Checked}, {"asymmetric_count", rows.size()}}},
                       {"asymmetric_links", rows}});
}

// The word mismatches names two things in this answer: the top-level list of pairs, and inside
// summary the integer that counts them. The side schema is inserted for both interface_a and
// interface_b, so the two ends have the same fields.
const Endpoint DiagnosticsHandler::kGetTimerConsistency = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
    .summary = "Neighbours whose hello and dead timers disagree",
    .description = "Adjacent interfaces of the scope whose protocol timers differ.",
    .params = kScopeParams(),
    .answers = {{.status = 200,
                 .description = "The adjacent interface pairs whose timers, MTU or settings differ, and how many "
                                "interfaces were checked.",
                 .schema = httpd::Object(
                     fmt::format(R"("mismatches":{{"type":"array","items":{{"type":"object",
                        "required":["area_id","interface_a","interface_b","mismatch_type"],
                        "properties":{{"area_id":{{"type":"string"}},"interface_a":{side},"interface_b":{side},
                          "mismatch_type":{{"type":"string"}}}}}}}},
                      "summary":{{"type":"object","required":["interfaces_checked","mismatches"],
                        "properties":{{"interfaces_checked":{{"type":"integer"}},"mismatches":{{"type":"integer"}}}}}})",
                                 fmt::arg("side", kDiagTimerSideSchema)),
                     {"mismatches", "summary"})}},
    .errors = {400, 500},
};

// Works in two passes over the mismatches: the first collects the router IDs of both ends, the
// second builds the rows. Between them lies a single name lookup, which would otherwise have to be
// made for each interface.
void DiagnosticsHandler::GetTimerConsistency(Request& req, Response& res) {
  const Input in(req, kGetTimerConsistency);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  if (area_ids->empty()) {
    writeJSON(res, 200,
              {{"mismatches", json::array()}, {"summary", {{"interfaces_checked", 0}, {"mismatches", 0}}}});
    return;
  }
  auto report = st_.interfaces.GetTimerConsistencyReport(req.ctx, *area_ids);
  if (!report) return writeInternalError(res, report.error(), "get timer consistency report");
  // A set, because one router often appears in several mismatches. A hub that disagrees with three
  // neighbours gives six ends but four keys. Ends without a router ID are skipped, as there is
  // nothing to look up for them.
  std::set<std::string> keys;
  for (const auto& m : report->Mismatches) {
    if (!m.InterfaceA.RouterID.empty()) keys.insert(m.InterfaceA.RouterID);
    if (!m.InterfaceB.RouterID.empty()) keys.insert(m.InterfaceB.RouterID);
  }
  // If this lookup fails the map is empty and the mismatches are still reported, just without a
  // hostname field.
  const auto names = namesByRouterID(req.ctx, {keys.begin(), keys.end()});
  // Builds one end of a pair. Text that may be missing (hostname, if_name, auth_type,
  // network_type) is left out when empty, while the two timers and the MTU are always written, as
  // null when unknown, because the side schema lists them as required. A new field has to follow
  // one of these two patterns and match the schema.
  auto side = [&](const store::TimerMismatchSide& s) {
    json j = {{"device_id", s.DeviceID}, {"router_id", s.RouterID}};
    if (auto it = names.find(s.RouterID); it != names.end() && !it->second.empty()) j["hostname"] = it->second;
    j["ip_address"] = s.IPAddress;
    if (!s.IfName.empty()) j["if_name"] = s.IfName;
    // The test is whether a value is present, not whether it is nonzero, so a known 0 is sent as 0
    // and stays distinct from null. Both arms are wrapped in json because an integer and nullptr
    // have no common type for the conditional operator.
    j["hello_interval"] = s.HelloInterval ? json(*s.HelloInterval) : json(nullptr);
    j["dead_interval"] = s.DeadInterval ? json(*s.DeadInterval) : json(nullptr);
    if (!s.AuthType.empty()) j["auth_type"] = s.AuthType;
    if (!s.NetworkType.empty()) j["network_type"] = s.NetworkType;
    j["if_mtu"] = s.IfMtu ? json(*s.IfMtu) : json(nullptr);
    return j;
  };
  json list = json::array();
  for (const auto& m : report->Mismatches) {
    list.push_back({{"area_id", m.AreaID},
                    {"interface_a", side(m.InterfaceA)},
                    {"interface_b", side(m.InterfaceB)},
                    {"mismatch_type", m.MismatchType}});
  }
  writeJSON(res, 200,
            {{"mismatches", list},
             {"summary", {{"interfaces_checked", report->InterfacesChecked}, {"mismatches", list.size()}}}});
}

// This schema is a plain raw string that does not pass through fmt::format, so its braces are
// single, unlike those of the neighbouring endpoints. Adding a placeholder here would mean
// doubling the other braces. The severity values are the three that GetBestPractices counts.
const Endpoint DiagnosticsHandler::kGetBestPractices = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
    .summary = "Configuration findings against common practice",
    .description = "The scope's devices, links and areas checked against common routing practice.",
    .params = kScopeParams(),
    .answers = {{.status = 200,
                 .description = "The findings, each with its category, severity and devices, and their counts by "
                                "severity.",
                 .schema = httpd::Object(R"("findings":{"type":"array","items":{"type":"object",
                      "required":["category","severity","title","description","devices"],
                      "properties":{"category":{"type":"string"},
                        "severity":{"type":"string","enum":["critical","warning","info"]},"title":{"type":"string"},
                        "description":{"type":"string"},"area_id":{"type":"string"},
                        "devices":{"type":"array","items":{"type":"object","required":["id","name","router_id"],
                          "properties":{"id":{"type":"string"},"name":{"type":"string"},
                            "router_id":{"type":"string"}}}}}}},
                    "summary":{"type":"object",
                      "required":["total","critical","warning","info","devices_checked","areas_checked"],
                      "properties":{"total":{"type":"integer"},"critical":{"type":"integer"},
                        "warning":{"type":"integer"},"info":{"type":"integer"},"devices_checked":{"type":"integer"},
                        "areas_checked":{"type":"integer"}}})",
                                         {"findings", "summary"})}},
    .errors = {400, 500},
};

// Drops the IS-IS areas, takes the store's findings for the rest, appends one finding for each
// shared router ID, then names the devices and counts by severity. Appending before the naming
// pass lets both kinds of finding go through the same code below.
void DiagnosticsHandler::GetBestPractices(Request& req, Response& res) {
  const Input in(req, kGetBestPractices);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  // The summary for an answer with nothing checked. It carries the same six keys as the summary
  // written at the end, all of which the schema requires.
  const json zero = {{"total", 0}, {"critical", 0}, {"warning", 0}, {"info", 0}, {"devices_checked", 0},
                     {"areas_checked", 0}};
  // IS-IS areas have no OSPF design to judge; areas of unknown protocol are kept.
  std::vector<std::string> kept;
  if (!area_ids->empty()) {
    // If the protocol lookup itself fails, all areas are kept, just like areas whose protocol is
    // unknown. An area is dropped only on a positive "isis".
    auto protocols = st_.routing_hierarchy.GetAreaProtocols(req.ctx, *area_ids);
    for (const auto& id : *area_ids) {
      if (protocols) {
        if (auto it = protocols->find(id); it != protocols->end() && it->second == "isis") continue;
      }
      kept.push_back(id);
    }
  }
  // Reached for an empty scope and also for one made up of IS-IS areas alone. In the second case
  // areas_checked is 0 even though the scope has areas, since none of them was judged.
  if (kept.empty()) {
    writeJSON(res, 200, {{"findings", json::array()}, {"summary", zero}});
    return;
  }
  auto report = st_.search.GetBestPracticesReport(req.ctx, kept);
  if (!report) return writeInternalError(res, report.error(), "get best practices report");
  // Asked for the kept areas, not the whole scope, so the duplicates cover the same ground as the
  // other findings. A failure fails the request: a list without these critical findings would look
  // like a good result.
  auto dups = st_.search.FindDuplicateRouterIDs(req.ctx, kept);
  if (!dups) return writeInternalError(res, dups.error(), "find duplicate router IDs for best practices");
  // Only the list is moved out of the report. Its DevicesChecked and AreasChecked are separate
  // members, untouched by the move, and are still read for the summary at the end.
  std::vector<store::BestPracticesFinding> findings = std::move(report->Findings);
  for (const auto& d : *dups) {
    store::BestPracticesFinding f;
    f.Category = "router_id";
    f.Severity = "critical";
    f.Title = fmt::format("Duplicate router ID {} ({} devices)", d.RouterID, d.DeviceIDs.size());
    f.Description = fmt::format(
        "Multiple devices share router ID {}. This causes routing anomalies and LSDB corruption. Hostnames: {}",
        d.RouterID, fmt::join(d.Hostnames, ", "));
    f.DeviceIDs = d.DeviceIDs;
    f.RouterIDs.assign(d.DeviceIDs.size(), d.RouterID);
    findings.push_back(std::move(f));
  }
  // Router IDs are gathered over all findings first, so a device named in ten findings costs one
  // key in one lookup.
  std::set<std::string> keys;
  for (const auto& f : findings) {
    for (const auto& r : f.RouterIDs) {
      if (!r.empty()) keys.insert(r);
    }
  }
  const auto names = namesByRouterID(req.ctx, {keys.begin(), keys.end()});
  json list = json::array();
  int64_t critical = 0, warning = 0, info = 0;
  for (const auto& f : findings) {
    // Each comparison adds 1 or 0. A finding with a severity outside these three would count in
    // total and in none of the others, so the three need not add up to total unless the store
    // keeps to the enum.
    critical += f.Severity == "critical";
    warning += f.Severity == "warning";
    info += f.Severity == "info";
    json devices = json::array();
    // The device list sets the number of entries. A finding that carries fewer router IDs than
    // devices still lists them all, the surplus ones with an empty router_id and name.
    for (size_t i = 0; i < f.DeviceIDs.size(); ++i) {
      const std::string& rid = At(f.RouterIDs, i);
      // The router ID stands in as the name until a better one is found, so a failed or incomplete
      // name lookup still leaves the devices recognisable.
      std::string name = rid;
      if (auto it = names.find(rid); it != names.end() && !rid.empty()) name = it->second;
      devices.push_back({{"id", f.DeviceIDs[i]}, {"name", name}, {"router_id", rid}});
    }
    json j = {{"category", f.Category}, {"severity", f.Severity}, {"title", f.Title},
              {"description", f.Description}, {"devices", devices}};
    // A finding that is not tied to one area has no area_id field, which the schema leaves
    // optional.
    if (!f.AreaID.empty()) j["area_id"] = f.AreaID;
    list.push_back(std::move(j));
  }
  writeJSON(res, 200,
            {{"findings", list},
             {"summary",
              {{"total", list.size()}, {"critical", critical}, {"warning", warning}, {"info", info},
               {"devices_checked", report->DevicesChecked}, {"areas_checked", report->AreasChecked}}}});
}

// The named-device schema is used for router IDs and prefixes. Duplicate addresses spell out their
// own device object, because those entries also carry the interface name and a router ID for each
// device.
const Endpoint DiagnosticsHandler::kGetIPConflicts = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
    .summary = "Addresses configured on more than one interface",
    .description = "Interface addresses that appear more than once in the scope.",
    .params = kScopeParams(),
    .answers = {{.status = 200,
                 .description = "Router IDs, interface addresses and stub prefixes found on more than one device, "
                                "external routes announced with differing attributes, and their counts.",
                 .schema = httpd::Object(
                     fmt::format(R"("summary":{{"type":"object",
                        "required":["duplicate_router_ids","duplicate_ips","duplicate_prefixes","conflicting_externals",
                          "total"],
                        "properties":{{"duplicate_router_ids":{{"type":"integer"}},"duplicate_ips":{{"type":"integer"}},
                          "duplicate_prefixes":{{"type":"integer"}},"conflicting_externals":{{"type":"integer"}},
                          "total":{{"type":"integer"}}}}}},
                      "duplicate_router_ids":{{"type":"array","items":{{"type":"object","required":["router_id","devices"],
                        "properties":{{"router_id":{{"type":"string"}},"devices":{{"type":"array","items":{named}}}}}}}}},
                      "duplicate_ips":{{"type":"array","items":{{"type":"object","required":["ip_address","devices"],
                        "properties":{{"ip_address":{{"type":"string"}},"devices":{{"type":"array","items":{{"type":"object",
                          "required":["device_id","hostname","if_name","router_id"],
                          "properties":{{"device_id":{{"type":"string"}},"hostname":{{"type":"string"}},
                            "if_name":{{"type":"string"}},"router_id":{{"type":"string"}}}}}}}}}}}}}},
                      "duplicate_prefixes":{{"type":"array","items":{{"type":"object",
                        "required":["network","source","devices"],
                        "properties":{{"network":{{"type":"string"}},"source":{{"type":"string"}},
                          "devices":{{"type":"array","items":{named}}}}}}}}},
                      "conflicting_externals":{{"type":"array","items":{{"type":"object","required":["network","entries"],
                        "properties":{{"network":{{"type":"string"}},"entries":{{"type":"array","items":{{"type":"object",
                          "required":["adv_router","hostname","metric_type","metric","tag","is_nssa"],
                          "properties":{{"adv_router":{{"type":"string"}},"hostname":{{"type":"string"}},
                            "metric_type":{{"type":"integer"}},"metric":{{"type":"integer"}},"tag":{{"type":"integer"}},
                            "is_nssa":{{"type":"boolean"}}}}}}}}}}}}}})",
                                 fmt::arg("named", kDiagNamedDeviceSchema)),
                     {"summary", "duplicate_router_ids", "duplicate_ips", "duplicate_prefixes",
                      "conflicting_externals"})}},
    .errors = {400, 500},
};

// Runs the four conflict queries one after the other and answers once, at the end. A failure in
// any of them fails the whole request; since nothing has been written by then, the error can still
// be sent in place of a partial result.
void DiagnosticsHandler::GetIPConflicts(Request& req, Response& res) {
  const Input in(req, kGetIPConflicts);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  // The one place where this answer is put together, used for the empty scope and for the full
  // result, so that both have the same shape. The arrays are taken by value and moved on, which
  // spares copying long lists.
  auto answer = [&](json rids, json ips, json prefixes, json externals) {
    // The sizes must be read before the arrays are moved into the answer, as a moved-from json
    // value no longer holds its elements. They count groups, not devices: one router ID on three
    // devices counts as 1. With 1, 2, 0 and 1 groups the total is 4.
    const size_t a = rids.size(), b = ips.size(), c = prefixes.size(), d = externals.size();
    writeJSON(res, 200,
              {{"summary",
                {{"duplicate_router_ids", a}, {"duplicate_ips", b}, {"duplicate_prefixes", c},
                 {"conflicting_externals", d}, {"total", a + b + c + d}}},
               {"duplicate_router_ids", std::move(rids)},
               {"duplicate_ips", std::move(ips)},
               {"duplicate_prefixes", std::move(prefixes)},
               {"conflicting_externals", std::move(externals)}});
  };
  if (area_ids->empty()) return answer(json::array(), json::array(), json::array(), json::array());
  const std::string mode = displayNameMode(req.ctx);

  auto dup_rids = st_.search.FindDuplicateRouterIDs(req.ctx, *area_ids);
  if (!dup_rids) return writeInternalError(res, dup_rids.error(), "find duplicate router IDs");
  json rids = json::array();
  for (const auto& r : *dup_rids) {
    json devices = json::array();
    // Entry i of every list belongs to the same device. DeviceIDs decides how many entries there
    // are, and the rest are read through At so that a short list gives "" instead of a read past
    // its end. The router ID is the group's own, being the value shared.
    for (size_t i = 0; i < r.DeviceIDs.size(); ++i) {
      devices.push_back({{"device_id", r.DeviceIDs[i]},
                         {"hostname", resolveDisplayName(At(r.Hostnames, i), At(r.DNSNames, i), r.RouterID, mode,
                                                         At(r.SystemIDs, i))}});
    }
    rids.push_back({{"router_id", r.RouterID}, {"devices", devices}});
  }

  auto dup_ips = st_.search.FindDuplicateIPs(req.ctx, *area_ids);
  if (!dup_ips) return writeInternalError(res, dup_ips.error(), "find duplicate IPs");
  json ips = json::array();
  for (const auto& r : *dup_ips) {
    json devices = json::array();
    // Here the shared value is the address, so each device brings its own router ID, read from a
    // parallel list both for the display name and for the router_id field.
    for (size_t i = 0; i < r.DeviceIDs.size(); ++i) {
      devices.push_back({{"device_id", r.DeviceIDs[i]},
                         {"hostname", resolveDisplayName(At(r.Hostnames, i), At(r.DNSNames, i), At(r.RouterIDs, i),
                                                         mode, At(r.SystemIDs, i))},
                         {"if_name", At(r.IfNames, i)},
                         {"router_id", At(r.RouterIDs, i)}});
    }
    ips.push_back({{"ip_address", r.IPAddress}, {"devices", devices}});
  }

  auto overlaps = st_.search.FindOverlappingSubnets(req.ctx, *area_ids);
  if (!overlaps) return writeInternalError(res, overlaps.error(), "find duplicate prefixes");
  json prefixes = json::array();
  for (const auto& r : *overlaps) {
    json devices = json::array();
    // The router ID list sets the number of entries in this group, and the name lists are read
    // beside it by the same index.
    for (size_t i = 0; i < r.RouterIDs.size(); ++i) {
      devices.push_back({{"device_id", r.RouterIDs[i]},
                         {"hostname", resolveDisplayName(At(r.Hostnames, i), At(r.DNSNames, i), r.RouterIDs[i],
                                                         mode, At(r.SystemIDs, i))}});
    }
    prefixes.push_back({{"network", r.Network}, {"source", r.Source}, {"devices", devices}});
  }

  auto externals = st_.search.FindConflictingExternals(req.ctx, *area_ids);
  if (!externals) return writeInternalError(res, externals.error(), "find conflicting externals");
  json groups = json::array();
  // Maps a network to the position of its group in the array. A position is kept instead of a
  // reference because pushing another group may reallocate the array and leave references
  // dangling. The groups stay in the order in which their networks first appear.
  std::map<std::string, size_t> group_of;
  for (const auto& r : *externals) {
    // groups.size() is the position the new group would get, so the emplace must come before the
    // push. For rows of networks A, B, A the first two insert 0 and 1; the third finds A already
    // there, fresh is false and the iterator leads back to 0, so A ends up with two entries. Rows
    // of one network therefore need not be adjacent.
    auto [it, fresh] = group_of.emplace(r.Network, groups.size());
    if (fresh) groups.push_back({{"network", r.Network}, {"entries", json::array()}});
    groups[it->second]["entries"].push_back(
        {{"adv_router", r.AdvRouter},
         {"hostname", resolveDisplayName(r.Hostname, r.DNSName, r.AdvRouter, mode, r.SystemID)},
         {"metric_type", r.MetricType},
         {"metric", r.Metric},
         {"tag", r.Tag},
         {"is_nssa", r.IsNSSA}});
  }
  answer(std::move(rids), std::move(ips), std::move(prefixes), std::move(groups));
}

}  // namespace lantix::api::handlers
