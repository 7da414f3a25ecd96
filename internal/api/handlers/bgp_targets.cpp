// BMP target administration: the routers BMP sessions are accepted from, with the
// checks of every field that steers the BMP server (RIB and history modes, the
// history prefix filter, limits, BGP-LS options) and the hierarchy they belong to.
#include <fmt/format.h>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/api/httpd/middleware.h"
#include "internal/base/ipaddr.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/store/bgp.h"
#include "internal/store/errors.h"
#include "internal/store/hierarchy.h"
#include "internal/store/store.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

// Shared by the get, update, toggle and delete handlers, so a missing target reads the same in
// each.
constexpr std::string_view kTargetNotFound = "bmp target not found";
// The same bound stands as maxItems in kBMPTargetBody and in the replacement text of
// BMPTargetUpdateBody. All three have to change together.
constexpr size_t kMaxHistoryPrefixFilter = 1024;

// An exact, case-sensitive match that refuses the empty string. Callers deal with an absent mode
// first: create fills in loc_rib, update skips the check. A new mode also has to go into
// kRIBModeMessage and the schema's enum.
bool ValidRIBMode(std::string_view m) {
  return m == "none" || m == "loc_rib" || m == "adj_rib_in_pre" || m == "adj_rib_in_post" || m == "adj_rib_out";
}
constexpr std::string_view kRIBModeMessage =
    "rib_mode must be one of: none, loc_rib, adj_rib_in_pre, adj_rib_in_post, adj_rib_out";

// The normalised history mode, or the 400 message.
Result<std::string> validateHistoryConfig(std::string mode, const std::vector<std::string>& filter) {
  // An empty mode becomes the default before the test, so callers must store the returned text and
  // not the one they passed in. UpdateBMPTarget uses the two halves apart: it passes a mode with
  // an empty filter, or a fixed valid mode with the new filter.
  if (mode.empty()) mode = "best_path_peer";
  if (mode != "off" && mode != "best_path" && mode != "best_path_peer" && mode != "full")
    return Fail(Code::kInvalid, "history_mode must be one of: off, best_path, best_path_peer, full");
  // The size is tested before any entry is parsed, which bounds the work of the loop. Exactly 1024
  // entries pass. An empty filter passes as well.
  if (filter.size() > kMaxHistoryPrefixFilter)
    return Fail(Code::kInvalid,
                fmt::format("history_prefix_filter has {} entries, max {}", filter.size(), kMaxHistoryPrefixFilter));
  for (const auto& e : filter) {
    // Entries are tested but not rewritten, so the list is stored in the caller's spelling. The
    // first bad one ends the check and is named in the message.
    if (!ParseIPPrefix(e)) return Fail(Code::kInvalid, fmt::format("history_prefix_filter entry \"{}\" is not a valid CIDR", e));
  }
  return mode;
}

// Typed readers of one body key: false when the key holds another JSON type.
bool Text(const json& body, const char* key, std::string& out) {
  // An absent key and a null both leave out as it was and count as success. The caller cannot tell
  // them from an empty string when out started empty, and the handlers build on that: create
  // reports a required member as missing, update keeps the stored value.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// Like Text, but it also reports whether a string was sent. An empty string counts as present,
// which is how UpdateBMPTarget learns that a link is to be removed.
bool OptText(const json& body, const char* key, std::optional<std::string>& out, bool& present) {
  present = false;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  present = true;
  out = it->get<std::string>();
  return true;
}
bool Int32(const json& body, const char* key, int32_t& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  const int64_t v = it->get<int64_t>();
  // The range is tested in 64 bits before the value is narrowed. 2147483648 is refused here; a
  // bare cast would turn it into a negative number.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}
// present may be left null by a caller that does not care whether the key was sent. It is set to
// false before the early returns, so it holds a definite value on each way out.
bool Bool(const json& body, const char* key, bool& out, bool* present = nullptr) {
  auto it = body.find(key);
  if (present) *present = false;
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  if (present) *present = true;
  return true;
}
// present turns true after the last element has been read, so a list with one wrong element does
// not count as sent. On such a failure out may hold the elements before it; callers drop the whole
// body then. An empty list does count as present.
bool TextList(const json& body, const char* key, std::vector<std::string>& out, bool& present) {
  present = false;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  present = true;
  return true;
}

// The administrative keys of a target body; presence of the keys an update treats
// apart.
struct TargetBody {
  // What a request sent, before defaults or merging. The flags cover the keys whose "empty" value
  // is itself an order: false for a switch, an empty list for the filter, an empty string for a
  // link. For the other members UpdateBMPTarget reads an empty string or 0 as "not sent".
  store::BMPTarget t;
  bool has_pi = false, has_device = false, has_filter = false, has_bgpls = false, has_strict_eor = false;
};

// Shared by create and update, so both accept the same members and types. The chain stops at the
// first key of a wrong type and leaves the later ones unread, so b must not be used after a false.
// Values are checked later, by the handlers.
bool ReadTargetBody(const json& body, TargetBody& b) {
  store::BMPTarget& t = b.t;
  bool enabled = false;
  return Text(body, "name", t.Name) && Text(body, "description", t.Description) && Text(body, "sys_name", t.SysName) &&
         Text(body, "router_ip", t.RouterIP) && Text(body, "as_id", t.ASID) &&
         Text(body, "routing_domain_id", t.RoutingDomainID) &&
         OptText(body, "protocol_instance_id", t.ProtocolInstanceID, b.has_pi) &&
         OptText(body, "device_id", t.DeviceID, b.has_device) && Text(body, "rib_mode", t.RIBMode) &&
         Text(body, "history_mode", t.HistoryMode) &&
         TextList(body, "history_prefix_filter", t.HistoryPrefixFilter, b.has_filter) &&
         Int32(body, "max_prefixes", t.MaxPrefixes) && Int32(body, "max_initial_dump_seconds", t.MaxInitialDumpSeconds) &&
         Int32(body, "max_evpn_routes", t.MaxEVPNRoutes) && Bool(body, "bgpls_enabled", t.BGPLSEnabled, &b.has_bgpls) &&
         Bool(body, "bgpls_strict_eor", t.BGPLSStrictEOR, &b.has_strict_eor) && Int32(body, "max_bgpls_nlri", t.MaxBGPLSNLRI) &&
         Bool(body, "enabled", enabled);
}

// Checks the router address the store would otherwise cast and fail on, and the one
// limit the store keeps no floor for.
std::string CheckAddressAndLimit(const store::BMPTarget& t) {
  // Returns the message for a 400, or empty text when both checks pass. Create uses it once
  // router_ip is known to be there. Update makes the same two checks itself, because there the
  // address may be absent.
  if (!ParseIPAddrNoZone(t.RouterIP)) return "router_ip must be a valid IP address";
  if (t.MaxPrefixes < 0) return "max_prefixes must not be negative";
  return "";
}

}  // namespace

// Checks that the routing domain exists and belongs to the AS. True means go on; false means the
// response is already written, so the caller must return at once.
bool BGPViewsHandler::validateRD(Response& res, const Context& ctx, const std::string& as_id,
                                 const std::string& rd_id) const {
  // With either ID empty there is nothing to compare, and the check passes. Whether the IDs are
  // required is for the caller to say: CreateBMPTarget refuses empty ones before it comes here.
  if (as_id.empty() || rd_id.empty()) return true;
  auto rd = st_.hierarchy.GetRoutingDomain(ctx, rd_id);
  // A domain that could not be read for the server's reasons is not the body's mistake.
  if (!rd && isOutageError(rd.error())) {
    writeInternalError(res, rd.error(), "check routing domain");
    return false;
  }
  // Errors that are not an outage end here together with a record that has no ID, and both are put
  // down to the request. The order matters: an outage tested later would be answered as a 400.
  if (!rd || rd->ID.empty()) {
    writeError(res, 400, "routing_domain_id does not name an existing routing domain");
    return false;
  }
  if (rd->ASID != as_id) {
    writeError(res, 400, "routing_domain_id belongs to a different autonomous system than as_id");
    return false;
  }
  return true;
}

// Without a message bus this does nothing, and a failed publish is dropped on purpose, so the
// request still succeeds. Call it after the store write; a listener that reloads on the notice
// would otherwise read the old row.
void BGPViewsHandler::publishConfigUpdated(std::string_view subject, const std::string& id) const {
  // Fire and forget: the engine also reloads periodically.
  if (bus::MessageBus* mb = messageBus()) (void)bus::PublishJSON(*mb, subject, bus::ConfigUpdatedNotice{id});
}

// The refusal of a filter past its bound, counted to its end (the screen only counts
// the body, so that the count is the one sent).
namespace {
// Gives the same sentence as validateHistoryConfig, whichever of the two refuses the list: 1025
// entries read "history_prefix_filter has 1025 entries, max 1024". Keep the wordings the same.
std::string HistoryFilterTooLong(std::string_view member, uint64_t sent, int64_t bound) {
  return fmt::format("{} has {} entries, max {}", member, sent, bound);
}
}  // namespace

// What a BMP target's create and update read: each member held to its column.
constexpr std::string_view kBMPTargetBody =
    R"({"type":"object","properties":{"name":{"type":"string","maxLength":255},"description":{"type":"string"},"sys_name":{"type":"string","maxLength":255},"router_ip":{"type":"string","maxLength":45},"as_id":{"type":"string","format":"uuid"},"routing_domain_id":{"type":"string","format":"uuid"},"protocol_instance_id":{"type":["string","null"],"maxLength":45,"description":"The protocol instance's ID; null or empty: none."},"device_id":{"type":["string","null"],"maxLength":45,"description":"The device's ID; null or empty: none."},"rib_mode":{"type":"string","enum":["none","loc_rib","adj_rib_in_pre","adj_rib_in_post","adj_rib_out"],"description":"loc_rib when absent."},"history_mode":{"type":"string","enum":["off","best_path","best_path_peer","full"],"description":"best_path_peer when absent."},"history_prefix_filter":{"type":"array","maxItems":1024,"items":{"type":"string","maxLength":49},"description":"Prefixes (CIDR) whose history is kept; empty: every prefix."},"max_prefixes":{"type":"integer","minimum":0,"maximum":2147483647,"x-lantix-checked-by-handler":true},"max_initial_dump_seconds":{"type":"integer","minimum":-2147483648,"maximum":2147483647},"max_evpn_routes":{"type":"integer","minimum":-2147483648,"maximum":2147483647},"bgpls_enabled":{"type":"boolean"},"bgpls_strict_eor":{"type":"boolean"},"max_bgpls_nlri":{"type":"integer","minimum":-2147483648,"maximum":2147483647},"enabled":{"type":"boolean"},"loc_rib":{"type":"boolean","x-lantix-lenient":true,"description":"Not read: rib_mode chooses the RIB."}}})";

// An update's body: the create's, with a null filter read as its absence (the stored
// list stays).
std::string BMPTargetUpdateBody() {
  // Builds the text from the create schema, so a member added there shows up in the update without
  // a second edit. The source is a constexpr view and needs no run-time initialisation, so the
  // endpoint constant below can call this while it is itself being initialised.
  std::string body(kBMPTargetBody);
  // Has to match the piece inside kBMPTargetBody character for character, description included.
  // Edit both together.
  constexpr std::string_view kFilter =
      R"("history_prefix_filter":{"type":"array","maxItems":1024,"items":{"type":"string","maxLength":49},"description":"Prefixes (CIDR) whose history is kept; empty: every prefix."})";
  const size_t at = body.find(kFilter);
  // If the piece is not found, the create schema is returned unchanged and no error is raised; the
  // update would then lose its allowance for a null filter.
  if (at != std::string::npos)
    body.replace(at, kFilter.size(),
                 R"("history_prefix_filter":{"type":["array","null"],"maxItems":1024,"items":{"type":"string","maxLength":49},"x-lantix-null-as-absent":true,"description":"Prefixes (CIDR) whose history is kept; an empty list: every prefix; absent or null: the stored list stays."})");
  return body;
}

// A BMP target as every target route answers it.
constexpr std::string_view kBMPTargetSchema = R"({"type":"object",
  "required":["id","name","router_ip","as_id","routing_domain_id","state","rib_mode","history_mode","enabled",
    "consecutive_failures","max_prefixes","max_evpn_routes","bgpls_enabled","max_bgpls_nlri","bgpls_exceeded",
    "bgpls_dump_session","bgpls_strict_eor","bgpls_completion_inferred","bgpls_completion_session",
    "max_initial_dump_seconds","stats_prefixes_ipv4","stats_prefixes_ipv6","created_at","updated_at"],
  "properties":{"id":{"type":"string","format":"uuid"},"device_id":{"type":"string"},"name":{"type":"string"},
    "description":{"type":"string"},"sys_name":{"type":"string"},"router_ip":{"type":"string"},
    "as_id":{"type":"string"},"routing_domain_id":{"type":"string"},"protocol_instance_id":{"type":"string"},
    "state":{"type":"string"},"rib_mode":{"type":"string"},"history_mode":{"type":"string"},
    "history_prefix_filter":{"type":"array","items":{"type":"string"}},"enabled":{"type":"boolean"},
    "last_connected":{"type":"string","format":"date-time"},"exporter_prepends_local_as":{"type":"boolean"},
    "last_error":{"type":"string"},"consecutive_failures":{"type":"integer"},"max_prefixes":{"type":"integer"},
    "max_evpn_routes":{"type":"integer"},"bgpls_enabled":{"type":"boolean"},"max_bgpls_nlri":{"type":"integer"},
    "bgpls_exceeded":{"type":"boolean"},"bgpls_refusal_reason":{"type":"string"},
    "bgpls_dump_session":{"type":"integer"},"bgpls_strict_eor":{"type":"boolean"},
    "bgpls_completion_inferred":{"type":"boolean"},"bgpls_completion_af":{"type":"string"},
    "bgpls_completion_at":{"type":"string","format":"date-time"},"bgpls_completion_session":{"type":"integer"},
    "max_initial_dump_seconds":{"type":"integer"},"stats_prefixes_ipv4":{"type":"integer"},
    "stats_prefixes_ipv6":{"type":"integer"},"created_at":{"type":"string","format":"date-time"},
    "updated_at":{"type":"string","format":"date-time"},"device_hostname":{"type":"string"},
    "as_name":{"type":"string"},"rd_name":{"type":"string"}}})";

const Endpoint BGPViewsHandler::kListBMPTargets = {
    .holds = httpd::kStoreRead,
.summary = "The BMP targets",
    .params = Params({{{.name = "pi_id", .type = ParamType::kUUID, .description = "The protocol instance's ID."}}}),
    .answers = {{.status = 200, .description = "The BMP targets (those of the protocol instance when pi_id is given).",
                 .schema = httpd::ArrayOf(kBMPTargetSchema)}},
    .errors = {400, 500},
};

void BGPViewsHandler::ListBMPTargets(Request& req, Response& res) {
  const Input in(req, kListBMPTargets);
  const std::string pi = Q(in, "pi_id");
  // The choice is made on the parameter alone: without pi_id the full list is read, with it the
  // store filters by protocol instance.
  auto list = pi.empty() ? st_.bgp.ListBMPTargets(req.ctx) : st_.bgp.ListBMPTargetsByPI(req.ctx, pi);
  if (!list) return writeInternalError(res, list.error(), "list bmp targets");
  writeJSON(res, 200, ToArray(*list));
}

const Endpoint BGPViewsHandler::kGetBMPTarget = {
    .holds = httpd::kStoreRead,
.summary = "One BMP target",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The BMP target.", .schema = std::string(kBMPTargetSchema)}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetBMPTarget(Request& req, Response& res) {
  const Input in(req, kGetBMPTarget);
  auto t = st_.bgp.GetBMPTarget(req.ctx, in.Path("id"));
  if (!t) return writeLookupErrorAs404(res, t.error(), kTargetNotFound, "get bmp target");
  writeJSON(res, 200, ToJSON(*t));
}

// The schema has no list of required members; CreateBMPTarget makes those checks. The example
// shows the four it insists on: name, router_ip, as_id and routing_domain_id.
const Endpoint BGPViewsHandler::kCreateBMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Create a BMP target",
    .body = std::string(kBMPTargetBody),
    .body_example = R"({"name":"r1","router_ip":"10.0.0.1","as_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11","routing_domain_id":"3d9f1b7a-2c4e-4f6a-8b0d-1e3f5a7c9b2d"})",
    .body_read_as_text = true,
    .too_many_items = HistoryFilterTooLong,
    .answers = {{.status = 201, .description = "The BMP target made.", .schema = std::string(kBMPTargetSchema)}},
    .errors = {400, 409, 500},
};

// Works on one record, b.t, from start to end: it is read from the body, checked, completed with
// defaults and handed to the store. Checks that need no store come early, and each failure answers
// and returns before anything is written.
void BGPViewsHandler::CreateBMPTarget(Request& req, Response& res) {
  const Input in(req, kCreateBMPTarget);
  json body;
  if (!decodeBody(in, res, &body)) return;
  TargetBody b;
  // One message covers every wrong type, because ReadTargetBody does not report which key failed.
  if (!ReadTargetBody(body, b)) return writeError(res, 400, "invalid JSON body");
  store::BMPTarget& t = b.t;
  if (t.Name.empty()) return writeError(res, 400, "name is required");
  if (t.RouterIP.empty()) return writeError(res, 400, "router_ip is required");
  if (t.ASID.empty()) return writeError(res, 400, "as_id is required");
  if (t.RoutingDomainID.empty()) return writeError(res, 400, "routing_domain_id is required");
  // Comes before validateRD so that a malformed address or a negative limit costs no store read.
  if (auto m = CheckAddressAndLimit(t); !m.empty()) return writeError(res, 400, m);
  if (!validateRD(res, req.ctx, t.ASID, t.RoutingDomainID)) return;
  // The default has to be set before the check, as ValidRIBMode refuses the empty string.
  if (t.RIBMode.empty()) t.RIBMode = "loc_rib";
  if (!ValidRIBMode(t.RIBMode)) return writeError(res, 400, kRIBModeMessage);
  auto mode = validateHistoryConfig(t.HistoryMode, t.HistoryPrefixFilter);
  if (!mode) return writeError(res, 400, mode.error().message());
  // Takes the returned mode, which is best_path_peer when the body named none.
  t.HistoryMode = *mode;
  // An absent limit and an explicit 0 both become 2000000, so 0 does not mean "no limit". Negative
  // values were already refused by CheckAddressAndLimit.
  if (t.MaxPrefixes == 0) t.MaxPrefixes = 2000000;
  // Two tests are needed: the optional may be unset, or set to an empty string. Both mean "no
  // instance", and the else branch reduces them to the unset form, so the store does not get an
  // empty ID.
  if (t.ProtocolInstanceID && !t.ProtocolInstanceID->empty()) {
    auto pi = st_.hierarchy.GetProtocolInstance(req.ctx, *t.ProtocolInstanceID);
    if (!pi) return writeLookupError(res, pi.error(), "protocol_instance_id not found", "validate protocol_instance_id for bmp target", 400);
    // Existing is not enough: an instance of another routing protocol is refused as well.
    if (pi->Protocol != "bgp") return writeError(res, 400, "protocol_instance must have protocol 'bgp'");
  } else {
    t.ProtocolInstanceID.reset();
  }
  // An empty device ID is stored as no device, the same rule as for the protocol instance.
  if (t.DeviceID && t.DeviceID->empty()) t.DeviceID.reset();
  t.Enabled = true;
  if (auto st = st_.bgp.CreateBMPTarget(req.ctx, t); !st) return writeInternalError(res, callerInput(st.error()), "create bmp target");
  // Nothing in this handler sets t.ID, so the audit entry and the answer rely on the store call to
  // have filled it in. Both must stay after it.
  audit(req, "create", "bmp_target", t.ID, json{{"name", t.Name}, {"router_ip", t.RouterIP}});
  writeJSON(res, 201, ToJSON(t));
}

// The body is built by a function because its filter member differs from the create's. The target
// itself is named in the path, not in the body.
const Endpoint BGPViewsHandler::kUpdateBMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Change a BMP target",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .body = BMPTargetUpdateBody(),
    .body_example = R"({"enabled":false})",
    .body_read_as_text = true,
    .too_many_items = HistoryFilterTooLong,
    .answers = {{.status = 200, .description = "The BMP target as changed.", .schema = std::string(kBMPTargetSchema)}},
    .errors = {400, 404, 409, 500},
};

// A read, merge and write: the stored target is copied into t, the members sent are laid over it
// one by one, and the whole record is written back. Refusals on the way return with t changed at
// most, which is a local copy, so the stored target stays as it was.
void BGPViewsHandler::UpdateBMPTarget(Request& req, Response& res) {
  const Input args(req, kUpdateBMPTarget);
  const std::string id = args.Path("id");
  // The target is looked up before the body is read, so an unknown ID is answered as such even
  // when the body is faulty too.
  auto cur = st_.bgp.GetBMPTarget(req.ctx, id);
  if (!cur) return writeLookupErrorAs404(res, cur.error(), kTargetNotFound, "get bmp target for update");
  auto raw = req.ReadBody();
  if (!raw) return writeError(res, 400, "failed to read body");
  json body;
  if (!decodeBody(args, res, &body)) return;
  TargetBody b;
  if (!ReadTargetBody(body, b)) return writeError(res, 400, "invalid JSON body");
  // From here on `in` holds what was sent and t what will be stored. Checks on a single member
  // look at `in`; checks across members have to look at t.
  const store::BMPTarget& in = b.t;
  store::BMPTarget t = *cur;
  // Each pair names a field of t and its counterpart in `in`. An empty string reads the same as an
  // absent key here, so these six texts can be replaced but not blanked.
  for (auto [dst, src] : {std::pair{&t.Name, &in.Name}, std::pair{&t.Description, &in.Description},
                          std::pair{&t.SysName, &in.SysName}, std::pair{&t.RouterIP, &in.RouterIP},
                          std::pair{&t.ASID, &in.ASID}, std::pair{&t.RoutingDomainID, &in.RoutingDomainID}}) {
    if (!src->empty()) *dst = *src;
  }
  if (!in.RouterIP.empty() && !ParseIPAddrNoZone(in.RouterIP))
    return writeError(res, 400, "router_ip must be a valid IP address");
  // Checks the merged pair, not the sent one. A body with just a new as_id is compared with the
  // stored routing domain, and is refused if that domain belongs to the old AS; moving a target
  // takes both members in one request.
  if (!validateRD(res, req.ctx, t.ASID, t.RoutingDomainID)) return;
  if (!in.RIBMode.empty()) {
    if (!ValidRIBMode(in.RIBMode)) return writeError(res, 400, kRIBModeMessage);
    t.RIBMode = in.RIBMode;
  }
  if (!in.HistoryMode.empty()) {
    // The empty filter makes this a test of the mode alone.
    auto mode = validateHistoryConfig(in.HistoryMode, {});
    if (!mode) return writeError(res, 400, mode.error().message());
    t.HistoryMode = *mode;
  }
  if (b.has_filter) {
    // The mode passed is a fixed valid one, so that only the filter can fail; the returned mode is
    // not used. An empty list passes and replaces the stored filter, which by the schema means
    // every prefix.
    auto ok = validateHistoryConfig("best_path_peer", in.HistoryPrefixFilter);
    if (!ok) return writeError(res, 400, ok.error().message());
    t.HistoryPrefixFilter = in.HistoryPrefixFilter;
  }
  if (in.MaxPrefixes < 0) return writeError(res, 400, "max_prefixes must not be negative");
  // A 0 leaves the stored limit alone, here and in the lines below. With 500000 stored, sending 0
  // keeps 500000 and sending 1000 sets 1000.
  if (in.MaxPrefixes != 0) t.MaxPrefixes = in.MaxPrefixes;
  if (in.MaxInitialDumpSeconds != 0) t.MaxInitialDumpSeconds = in.MaxInitialDumpSeconds;
  if (in.MaxBGPLSNLRI != 0) t.MaxBGPLSNLRI = in.MaxBGPLSNLRI;
  // The flag decides, not the value: without it, a body that leaves the switch out could not be
  // told from one that sends false.
  if (b.has_bgpls) t.BGPLSEnabled = in.BGPLSEnabled;
  if (b.has_strict_eor) t.BGPLSStrictEOR = in.BGPLSStrictEOR;
  if (b.has_pi) {
    // has_pi is set together with the value, so the optional can be dereferenced here. An empty
    // string removes the link, anything else must name an existing BGP instance.
    if (in.ProtocolInstanceID->empty()) {
      t.ProtocolInstanceID.reset();
    } else {
      auto pi = st_.hierarchy.GetProtocolInstance(req.ctx, *in.ProtocolInstanceID);
      if (!pi) return writeLookupError(res, pi.error(), "protocol_instance_id not found", "validate protocol_instance_id for bmp target", 400);
      if (pi->Protocol != "bgp") return writeError(res, 400, "protocol_instance must have protocol 'bgp'");
      t.ProtocolInstanceID = in.ProtocolInstanceID;
    }
  }
  if (b.has_device) {
    if (in.DeviceID->empty()) {
      t.DeviceID.reset();
    } else {
      auto d = st_.topology.GetDevice(req.ctx, *in.DeviceID);
      if (!d) {
        // Text that is not a UUID can name no device, so whatever error the store gave for it is
        // answered like a missing device, as a 400. Other failures for a well-formed ID are the
        // server's and go out as internal errors.
        if (store::IsNotFound(d.error()) || !httpd::IsUUID(*in.DeviceID)) return writeError(res, 400, "device_id not found");
        return writeInternalError(res, d.error(), "validate device_id for bmp target");
      }
      t.DeviceID = in.DeviceID;
    }
  }
  if (auto st = st_.bgp.UpdateBMPTarget(req.ctx, t); !st) return writeInternalError(res, callerInput(st.error()), "update bmp target");
  // Sent after the store has accepted the change and before the answer. The notice carries just
  // the ID, so a receiver has to read the target itself.
  publishConfigUpdated(bus::kBMPTargetUpdatedSubject, id);
  audit(req, "update", "bmp_target", id);
  writeJSON(res, 200, ToJSON(t));
}

const Endpoint BGPViewsHandler::kToggleBMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Switch a BMP target on or off",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The BMP target, switched.", .schema = std::string(kBMPTargetSchema)}},
    .errors = {400, 404, 500},
};

// Flips the stored state instead of setting a given one, so two calls cancel each other out and a
// repeated request undoes the first.
void BGPViewsHandler::ToggleBMPTarget(Request& req, Response& res) {
  const Input in(req, kToggleBMPTarget);
  const std::string id = in.Path("id");
  auto t = st_.bgp.GetBMPTarget(req.ctx, id);
  if (!t) return writeLookupError(res, t.error(), kTargetNotFound, "get bmp target for toggle");
  // Changes the copy that was read; the update below writes it, and the audit entry and the answer
  // then report the new state from the same copy.
  t->Enabled = !t->Enabled;
  if (auto st = st_.bgp.UpdateBMPTarget(req.ctx, *t); !st)
    return writeInternalError(res, callerInput(st.error()), "toggle bmp target");
  audit(req, "toggle", "bmp_target", id, json{{"enabled", t->Enabled}});
  writeJSON(res, 200, ToJSON(*t));
}

const Endpoint BGPViewsHandler::kDeleteBMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a BMP target",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::DeleteBMPTarget(Request& req, Response& res) {
  const Input in(req, kDeleteBMPTarget);
  const std::string id = in.Path("id");
  // The target's sessions and the target go together: a failed target delete must not
  // leave a target whose peers are gone.
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    // The sessions go first and an error there ends the transaction before the target is touched.
    if (auto s = tx.DeleteBGPPeersByTarget(req.ctx, id); !s) return s;
    return tx.DeleteBMPTarget(req.ctx, id);
  });
  if (!st) {
    // An unknown ID shows itself here, through the store's not-found error, since the handler
    // makes no lookup beforehand.
    if (store::IsNotFound(st.error())) return writeError(res, 404, kTargetNotFound);
    return writeInternalError(res, callerInput(st.error()), "delete bmp target");
  }
  audit(req, "delete", "bmp_target", id);
  // A 204 has no body, so the status is set directly and no JSON is written.
  res.status = 204;
}

}  // namespace lantix::api::handlers
