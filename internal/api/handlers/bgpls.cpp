// BGP-LS: the administration of the receive-only BGP-LS peerings, the staged
// link-state objects, and the association of one stored SR policy with the nodes the
// system observes in the exporter's routing domain.
#include <fmt/format.h>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/api/httpd/middleware.h"
#include "internal/base/base64.h"
#include "internal/base/ipaddr.h"
#include "internal/base/json_depth.h"
#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/store/bgpls.h"
#include "internal/store/errors.h"
#include "internal/store/search.h"
#include "internal/store/store.h"
#include "internal/topology/policy.h"

namespace lantix::store {

// The JSON forms of the peer and the staged object, as the views show them.
void to_json(nlohmann::ordered_json& j, const BGPLSPeer& v) {
  using bus::PutOmitEmpty;
  // The order of the assignments is the order of the keys in the answer, since ordered_json keeps
  // insertion order. The keys assigned directly are those kBGPLSPeerSchema lists as required;
  // those passed through PutOmitEmpty are optional there. Moving a field from one form to the
  // other means changing the schema too.
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["as_id"] = v.ASID;
  PutOmitEmpty(j, "routing_domain_id", v.RoutingDomainID);
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  j["peer_address"] = v.PeerAddress;
  j["peer_port"] = v.PeerPort;
  j["remote_as"] = v.RemoteAS;
  j["local_as"] = v.LocalAS;
  PutOmitEmpty(j, "source_address", v.SourceAddress);
  // Written even at 0, because 0 is a real setting (hold timer disabled) that a client must be
  // able to tell from a missing value.
  j["hold_time"] = v.HoldTime;
  j["enabled"] = v.Enabled;
  j["state"] = v.State;
  PutOmitEmpty(j, "last_established", v.LastEstablished);
  PutOmitEmpty(j, "last_error", v.LastError);
  j["consecutive_failures"] = v.ConsecutiveFailures;
  j["max_bgpls_nlri"] = v.MaxBGPLSNLRI;
  j["bgpls_exceeded"] = v.BGPLSExceeded;
  PutOmitEmpty(j, "bgpls_refusal_reason", v.BGPLSRefusalReason);
  j["bgpls_dump_session"] = v.BGPLSDumpSession;
  j["bgpls_strict_eor"] = v.BGPLSStrictEOR;
  j["bgpls_completion_inferred"] = v.BGPLSCompletionInferred;
  PutOmitEmpty(j, "bgpls_completion_af", v.BGPLSCompletionAF);
  PutOmitEmpty(j, "bgpls_completion_at", v.BGPLSCompletionAt);
  j["bgpls_completion_session"] = v.BGPLSCompletionSession;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  // The two names are for display and stay out when empty; CreateBGPLSPeer builds its record from
  // the body and sets neither itself.
  PutOmitEmpty(j, "as_name", v.ASName);
  PutOmitEmpty(j, "routing_domain_name", v.RoutingDomainName);
}

namespace {
// The store keeps raw bytes in a std::string. They may hold zero bytes or invalid UTF-8, which
// JSON text cannot carry as they stand, so the whole length is copied and encoded.
std::string Base64(const std::string& bytes) {
  return EncodeBase64(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}
// A stored JSON document as JSON (its text when it does not parse).
nlohmann::ordered_json Document(const std::string& text) {
  // A document that fails to parse comes back as a JSON string, so one bad row still shows its
  // content and does not fail the whole list.
  auto doc = ParseOrderedJSON(text);
  if (!doc) return text;
  return std::move(*doc);
}
}  // namespace

// Serves both the object list and the policy record that GetPolicyAssociations passes on. The keys
// assigned unconditionally match the required list of kBGPLSObjectSchema; the rest depend on the
// object's type and on what was announced.
void to_json(nlohmann::ordered_json& j, const BGPLSObservation& v) {
  using bus::PutOmitEmpty;
  using J = nlohmann::ordered_json;
  j = J::object();
  // The test for empty text matters: Document would turn text that does not parse into a JSON
  // string, so an object without SRv6 data would show an empty string here.
  if (!v.SRv6.empty()) j["srv6"] = Document(v.SRv6);
  PutOmitEmpty(j, "path_id", v.PathID);
  if (!v.Policy.empty()) j["policy"] = Document(v.Policy);
  j["id"] = v.ID;
  j["as_id"] = v.ASID;
  // Starting from an object makes a reporter with no fields set come out as {} and not null, which
  // keeps to the schema's object type.
  J rep = J::object();
  PutOmitEmpty(rep, "policy_source", v.Reporter.PolicySource);
  PutOmitEmpty(rep, "policy_peer", v.Reporter.PolicyPeer);
  PutOmitEmpty(rep, "target_id", v.Reporter.TargetID);
  PutOmitEmpty(rep, "peer_id", v.Reporter.PeerID);
  PutOmitEmpty(rep, "session_start", v.Reporter.SessionStart);
  j["reporter"] = rep;
  // The session start stands at the top level in every object, while the copy inside the reporter
  // is dropped when empty.
  j["session_start"] = v.SessionStart;
  j["nlri_type"] = v.NLRIType;
  // Both byte strings go out in base64, as the schema's contentEncoding tells clients.
  j["nlri_hash"] = Base64(v.NLRIHash);
  j["nlri_raw"] = Base64(v.NLRIRaw);
  j["protocol_id"] = v.ProtocolID;
  j["identifier"] = v.Identifier;
  // From here to updown the fields belong to particular object types, such as the two ends of a
  // link or the metric of a prefix. Leaving out the unset ones keeps, for example, a node from
  // showing link fields.
  PutOmitEmpty(j, "mt_id", v.MTID);
  PutOmitEmpty(j, "local_asn", v.LocalASN);
  PutOmitEmpty(j, "local_igp_router_id", v.LocalIGPRouterID);
  PutOmitEmpty(j, "local_router_kind", v.LocalRouterKind);
  PutOmitEmpty(j, "ospf_area_id", v.OSPFAreaID);
  PutOmitEmpty(j, "node_name", v.NodeName);
  PutOmitEmpty(j, "isis_area", v.ISISArea);
  PutOmitEmpty(j, "ipv4_router_id", v.IPv4RouterID);
  PutOmitEmpty(j, "node_flags", v.NodeFlags);
  PutOmitEmpty(j, "remote_asn", v.RemoteASN);
  PutOmitEmpty(j, "remote_igp_router_id", v.RemoteIGPRouterID);
  PutOmitEmpty(j, "remote_router_kind", v.RemoteRouterKind);
  PutOmitEmpty(j, "iface_addr", v.IfaceAddr);
  PutOmitEmpty(j, "neighbor_addr", v.NeighborAddr);
  PutOmitEmpty(j, "link_local_id", v.LinkLocalID);
  PutOmitEmpty(j, "link_remote_id", v.LinkRemoteID);
  PutOmitEmpty(j, "igp_metric", v.IGPMetric);
  PutOmitEmpty(j, "te_metric", v.TEMetric);
  PutOmitEmpty(j, "max_bandwidth_bps", v.MaxBandwidthBps);
  PutOmitEmpty(j, "admin_group", v.AdminGroup);
  PutOmitEmpty(j, "prefix", v.Prefix);
  PutOmitEmpty(j, "ospf_route_type", v.OSPFRouteType);
  PutOmitEmpty(j, "prefix_metric", v.PrefixMetric);
  PutOmitEmpty(j, "updown", v.UpDown);
  if (v.SRCapability) {
    const auto& c = *v.SRCapability;
    // Built on an explicit array, so a block without ranges is written as [] and not as null.
    auto ranges = [](const std::vector<BGPLSSIDRange>& rs) {
      J a = J::array();
      // A braced list whose elements are all pairs led by a string becomes a JSON object in this
      // library, here {"base":..., "range":...}. An element of another shape would silently turn
      // the whole value into an array.
      for (const auto& r : rs) a.push_back(J{{"base", r.Base}, {"range", r.Range}});
      return a;
    };
    J cap{{"flags", c.Flags}, {"srgb", ranges(c.SRGB)}, {"srlb", ranges(c.SRLB)}, {"algorithms", c.Algorithms}};
    PutOmitEmpty(cap, "node_msd", c.NodeMSD);
    j["sr_capability"] = cap;
  }
  // Without adjacency SIDs the key is left out entirely; clients see a missing key, not an empty
  // array. The prefix SIDs below follow the same rule.
  if (!v.SRAdjSIDs.empty()) {
    J a = J::array();
    for (const auto& s : v.SRAdjSIDs) {
      J e{{"sid", s.SID}, {"flags", s.Flags}, {"weight", s.Weight}};
      // The neighbor ID is raw bytes like the NLRI, hence base64, and appears only for the SIDs
      // that carry one.
      if (!s.NeighborID.empty()) e["neighbor_id"] = Base64(s.NeighborID);
      a.push_back(e);
    }
    j["sr_adj_sids"] = a;
  }
  if (!v.SRPrefixSIDs.empty()) {
    J a = J::array();
    for (const auto& s : v.SRPrefixSIDs) a.push_back(J{{"sid", s.SID}, {"flags", s.Flags}, {"algorithm", s.Algorithm}});
    j["sr_prefix_sids"] = a;
  }
  j["withheld"] = v.Withheld;
  PutOmitEmpty(j, "attrs_discarded", v.AttrsDiscarded);
  j["stale"] = v.Stale;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  PutOmitEmpty(j, "reporter_name", v.ReporterName);
}

}  // namespace lantix::store

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

// One text for the get, update, toggle and delete routes, so an unknown ID reads the same on each.
constexpr std::string_view kPeerNotFound = "bgpls peer not found";

// The numbers of a peer body in full width, so that out-of-range values are refused
// by the rules rather than wrapped.
struct PeerNumbers {
  // Width matters because the stored port, hold time and budget are 32-bit: a hold_time of
  // 4294967386 cast at once would become 90 and pass, while here it stays large and is refused.
  // The 0 default doubles as "not sent" where 0 is no valid value.
  int64_t port = 0, remote_as = 0, local_as = 0, hold_time = 0, max_nlri = 0;
};

// False means one thing: the key holds a value of the wrong type. An absent key and a null both
// return true and leave the output as it was, so {"name":null} reads like {} and {"name":5} fails.
// The optional flag tells a caller whether a value was really sent, an empty text included.
bool TextKey(const json& body, const char* key, std::string& out, bool* present = nullptr) {
  // Cleared first, so each early return below leaves it false.
  if (present) *present = false;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  if (present) *present = true;
  return true;
}
// Same contract as TextKey, for whole numbers. A number written with a fraction or exponent, such
// as 90.0, is held as floating point by the parser and is refused.
bool IntKey(const json& body, const char* key, int64_t& out, bool* present = nullptr) {
  if (present) *present = false;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // An unsigned value above the signed range is pinned to INT64_MAX, since a plain conversion
  // would make 18446744073709551615 into -1. Pinned, it fails the upper bounds and gets the
  // message for a value that is too large.
  out = it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                          : it->get<int64_t>();
  if (present) *present = true;
  return true;
}
// Same contract again; neither the text "true" nor the number 1 counts as a boolean.
bool BoolKey(const json& body, const char* key, bool& out, bool* present = nullptr) {
  if (present) *present = false;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  if (present) *present = true;
  return true;
}

// The first rule the peer breaks, or empty.
std::string validBGPLSPeerConfig(const store::BGPLSPeer& p, const PeerNumbers& n) {
  // Texts are read from the record but numbers from the wide struct, because the record's own
  // number fields are not filled until ApplyNumbers runs. The checks run top down and the first
  // failure decides the message. Update passes the merged record, so the rules hold for stored
  // values as well as sent ones.
  if (p.Name.empty()) return "name is required";
  if (p.ASID.empty()) return "as_id is required";
  if (p.RoutingDomainID.empty())
    return "routing_domain_id is required (the projector places rows in the hierarchy and never guesses the domain)";
  if (!ParseIPAddrNoZone(p.PeerAddress)) return "peer_address must be a valid IP address";
  // The source address is optional: empty text skips the check, which is also how an update can
  // clear it.
  if (!p.SourceAddress.empty() && !ParseIPAddrNoZone(p.SourceAddress)) return "source_address must be a valid IP address";
  // A 0 passes this test. Create has already replaced it with 179, and Update takes a sent 0 to
  // mean that the stored port stays.
  if (n.port < 0 || n.port > 65535) return "peer_port must be 1-65535";
  // The 0 that stands for "not sent" falls below the lower bound, so this also makes both AS
  // numbers mandatory on create.
  if (n.remote_as < 1 || n.remote_as > 4294967295LL) return "remote_as must be 1-4294967295";
  if (n.local_as < 1 || n.local_as > 4294967295LL) return "local_as must be 1-4294967295";
  // BGP allows a hold time of zero or of at least three seconds, so 1 and 2 are refused while 0
  // passes. The body schemas state just the range 0 to 65535 as bounds, so the gap is enforced
  // here.
  if (n.hold_time != 0 && (n.hold_time < 3 || n.hold_time > 65535)) return "hold_time must be 0 (disabled) or 3-65535 seconds";
  if (n.max_nlri < 1)
    return "max_bgpls_nlri must be >= 1 (0 or negative would silently disable the NO-PARTIAL-TOPOLOGY budget)";
  // Stored as sent or refused: never cut down to what the column holds.
  if (n.max_nlri > INT32_MAX) return "max_bgpls_nlri must be at most 2147483647";
  // Empty text means that no rule was broken; both callers test for exactly that.
  return "";
}

// Call this after validBGPLSPeerConfig has accepted the same numbers: its bounds are what make the
// three casts to 32 bits lossless. The AS numbers are stored without a cast, since 4294967295 does
// not fit a signed 32-bit field.
void ApplyNumbers(store::BGPLSPeer& p, const PeerNumbers& n) {
  p.PeerPort = static_cast<int32_t>(n.port);
  p.RemoteAS = n.remote_as;
  p.LocalAS = n.local_as;
  p.HoldTime = static_cast<int32_t>(n.hold_time);
  p.MaxBGPLSNLRI = static_cast<int32_t>(n.max_nlri);
}

// The names must stay in step with the enumeration of the type parameter in kListBGPLSObjects and
// with both copies of its error text. Any other text, an empty one included, yields nothing, and
// the caller answers 400.
std::optional<uint16_t> ObjectType(std::string_view t) {
  if (t == "node") return store::kBGPLSNLRINode;
  if (t == "link") return store::kBGPLSNLRILink;
  if (t == "prefix") return store::kBGPLSNLRIPrefixV4;
  if (t == "policy") return store::kBGPLSNLRIPolicy;
  if (t == "srv6_sid") return store::kBGPLSNLRISRv6SID;
  return std::nullopt;
}

}  // namespace

// A BGP-LS peer as every peer route answers it.
constexpr std::string_view kBGPLSPeerSchema = R"({"type":"object",
  "required":["id","as_id","name","peer_address","peer_port","remote_as","local_as","hold_time","enabled","state",
    "consecutive_failures","max_bgpls_nlri","bgpls_exceeded","bgpls_dump_session","bgpls_strict_eor",
    "bgpls_completion_inferred","bgpls_completion_session","created_at","updated_at"],
  "properties":{"id":{"type":"string","format":"uuid"},"as_id":{"type":"string"},
    "routing_domain_id":{"type":"string"},"name":{"type":"string"},"description":{"type":"string"},
    "peer_address":{"type":"string"},"peer_port":{"type":"integer"},"remote_as":{"type":"integer"},
    "local_as":{"type":"integer"},"source_address":{"type":"string"},"hold_time":{"type":"integer"},
    "enabled":{"type":"boolean"},"state":{"type":"string"},
    "last_established":{"type":"string","format":"date-time"},"last_error":{"type":"string"},
    "consecutive_failures":{"type":"integer"},"max_bgpls_nlri":{"type":"integer"},
    "bgpls_exceeded":{"type":"boolean"},"bgpls_refusal_reason":{"type":"string"},
    "bgpls_dump_session":{"type":"integer"},"bgpls_strict_eor":{"type":"boolean"},
    "bgpls_completion_inferred":{"type":"boolean"},"bgpls_completion_af":{"type":"string"},
    "bgpls_completion_at":{"type":"string","format":"date-time"},"bgpls_completion_session":{"type":"integer"},
    "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"},
    "as_name":{"type":"string"},"routing_domain_name":{"type":"string"}}})";

// The handler builds its Input from this declaration, so the parameter name here and the one it
// reads must agree.
const Endpoint BGPViewsHandler::kListBGPLSPeers = {
    .holds = httpd::kStoreRead,
.summary = "The BGP-LS peers",
    .params = Params({{{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID)."}}}),
    .answers = {{.status = 200, .description = "The BGP-LS peers (those of the AS when as_id is given).",
                 .schema = httpd::ArrayOf(kBGPLSPeerSchema)}},
    .errors = {400, 500},
};

void BGPViewsHandler::ListBGPLSPeers(Request& req, Response& res) {
  const Input in(req, kListBGPLSPeers);
  const std::string as_id = Q(in, "as_id");
  // Without as_id the peers of all autonomous systems are listed. The AS itself is not looked up
  // here, so there is no 404 on this route.
  auto list = as_id.empty() ? st_.bgpls.ListBGPLSPeers(req.ctx) : st_.bgpls.ListBGPLSPeersByAS(req.ctx, as_id);
  if (!list) return writeInternalError(res, list.error(), "list bgpls peers");
  // ToArray starts from an empty array, so no peers gives [] and not null.
  writeJSON(res, 200, ToArray(*list));
}

const Endpoint BGPViewsHandler::kGetBGPLSPeer = {
    .holds = httpd::kStoreRead,
.summary = "One BGP-LS peer",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The BGP-LS peer.", .schema = std::string(kBGPLSPeerSchema)}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetBGPLSPeer(Request& req, Response& res) {
  const Input in(req, kGetBGPLSPeer);
  auto p = st_.bgpls.GetBGPLSPeer(req.ctx, in.Path("id"));
  if (!p) return writeLookupErrorAs404(res, p.error(), kPeerNotFound, "get bgpls peer");
  writeJSON(res, 200, ToJSON(*p));
}

// The numbers marked x-lantix-checked-by-handler are held to their ranges by validBGPLSPeerConfig,
// so a bound changed there must change here too. The defaults named in the descriptions (179, 90
// and 100000) are likewise set in the handler.
const Endpoint BGPViewsHandler::kCreateBGPLSPeer = {
    .holds = httpd::kStoreWrite,
.summary = "Create a BGP-LS peer",
    .body = R"({"type":"object","required":["name","peer_address","local_as","remote_as","as_id","routing_domain_id"],"properties":{"name":{"type":"string","maxLength":255},"peer_address":{"type":"string","maxLength":45},"peer_port":{"type":"integer","minimum":0,"maximum":65535,"description":"0 or absent: 179.","x-lantix-checked-by-handler":true},"local_as":{"type":"integer","minimum":1,"maximum":4294967295,"x-lantix-checked-by-handler":true},"remote_as":{"type":"integer","minimum":1,"maximum":4294967295,"x-lantix-checked-by-handler":true},"source_address":{"type":"string","maxLength":45},"hold_time":{"type":"integer","minimum":0,"maximum":65535,"description":"0 (disabled) or 3 to 65535 seconds; absent: 90."},"as_id":{"type":"string","format":"uuid"},"routing_domain_id":{"type":"string","format":"uuid","description":"The routing domain of the autonomous system that the peer's rows are placed in."},"enabled":{"type":"boolean"},"max_bgpls_nlri":{"type":"integer","minimum":1,"maximum":2147483647,"description":"Absent: 100000.","x-lantix-checked-by-handler":true},"bgpls_strict_eor":{"type":"boolean"},"description":{"type":"string"}}})",
    .body_example = R"({"name":"rr1","peer_address":"10.0.0.9","local_as":65001,"remote_as":65001,"as_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11","routing_domain_id":"3d9f1b7a-2c4e-4f6a-8b0d-1e3f5a7c9b2d"})",
    .answers = {{.status = 201, .description = "The BGP-LS peer made.", .schema = std::string(kBGPLSPeerSchema)}},
    .errors = {400, 409, 500},
};

// Works in a fixed order: decode the keys, fill in defaults, check the rules, check the routing
// domain against the store, narrow the numbers, write. Nothing is stored until each check has
// passed.
void BGPViewsHandler::CreateBGPLSPeer(Request& req, Response& res) {
  const Input in(req, kCreateBGPLSPeer);
  json body;
  if (!decodeBody(in, res, &body)) return;
  store::BGPLSPeer p;
  PeerNumbers n;
  bool enabled = false, has_hold = false, has_max = false;
  // The chain stops at the first key of the wrong type. The record may be half filled by then, but
  // it is local and is dropped with the 400.
  if (!(TextKey(body, "name", p.Name) && TextKey(body, "description", p.Description) &&
        TextKey(body, "as_id", p.ASID) && TextKey(body, "routing_domain_id", p.RoutingDomainID) &&
        TextKey(body, "peer_address", p.PeerAddress) && TextKey(body, "source_address", p.SourceAddress) &&
        IntKey(body, "peer_port", n.port) && IntKey(body, "remote_as", n.remote_as) &&
        IntKey(body, "local_as", n.local_as) && IntKey(body, "hold_time", n.hold_time, &has_hold) &&
        IntKey(body, "max_bgpls_nlri", n.max_nlri, &has_max) && BoolKey(body, "bgpls_strict_eor", p.BGPLSStrictEOR) &&
        BoolKey(body, "enabled", enabled)))
    return writeError(res, 400, "invalid JSON body");
  // The port needs no presence flag, because 0 is no usable port: absent, null and 0 all become
  // 179, the standard BGP port.
  if (n.port == 0) n.port = 179;
  // Only an absent value takes the default: a value sent is held to its bounds as sent.
  if (!has_hold) n.hold_time = 90;
  // A budget sent as 0 sets has_max, keeps its 0 and is refused by the rules, while an absent or
  // null one becomes 100000.
  if (!has_max) n.max_nlri = 100000;
  if (auto m = validBGPLSPeerConfig(p, n); !m.empty()) return writeError(res, 400, m);
  // Comes after the rules, which guarantee that both IDs are non-empty. On false the answer has
  // already been written, so the handler must return without writing another.
  if (!validateRD(res, req.ctx, p.ASID, p.RoutingDomainID)) return;
  ApplyNumbers(p, n);
  p.Enabled = true;
  // The handler assigns no ID of its own; the audit entry and the answer below rely on this call
  // having filled in p.ID.
  if (auto st = st_.bgpls.CreateBGPLSPeer(req.ctx, p); !st) return writeInternalError(res, callerInput(st.error()), "create bgpls peer");
  // Recorded after the write has succeeded, so a refused or failed create leaves no audit entry
  // from here.
  audit(req, "create", "bgpls_peer", p.ID, json{{"name", p.Name}, {"peer_address", p.PeerAddress}});
  writeJSON(res, 201, ToJSON(p));
}

// For the port, the AS numbers and the budget 0 means unchanged, whereas for hold_time 0 is a
// value of its own. The handler tells the two cases apart with presence flags, so this text and
// the merge below must change together.
const Endpoint BGPViewsHandler::kUpdateBGPLSPeer = {
    .holds = httpd::kStoreWrite,
.summary = "Change a BGP-LS peer",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255},"peer_address":{"type":"string","maxLength":45},"peer_port":{"type":"integer","minimum":0,"maximum":65535,"description":"0: unchanged.","x-lantix-checked-by-handler":true},"local_as":{"type":"integer","minimum":0,"maximum":4294967295,"description":"0: unchanged.","x-lantix-checked-by-handler":true},"remote_as":{"type":"integer","minimum":0,"maximum":4294967295,"description":"0: unchanged.","x-lantix-checked-by-handler":true},"source_address":{"type":"string","maxLength":45},"hold_time":{"type":["integer","null"],"minimum":0,"maximum":65535,"x-lantix-null-as-absent":true,"description":"0 (disabled) or 3 to 65535 seconds; absent or null: the stored hold time stays."},"as_id":{"type":"string","format":"uuid","x-lantix-lenient":true,"description":"Not read: a peer stays in its autonomous system."},"routing_domain_id":{"type":"string","format":"uuid","description":"A routing domain of the peer's autonomous system."},"enabled":{"type":"boolean","x-lantix-lenient":true,"description":"Not read: the toggle route switches a peer on and off."},"max_bgpls_nlri":{"type":"integer","minimum":0,"maximum":2147483647,"description":"0: unchanged.","x-lantix-checked-by-handler":true},"bgpls_strict_eor":{"type":"boolean"},"description":{"type":["string","null"],"x-lantix-null-as-absent":true,"description":"Replaces the stored text, an empty one included; absent or null: it stays."}}})",
    .body_example = R"({"hold_time":90})",
    .answers = {{.status = 200, .description = "The BGP-LS peer as changed.", .schema = std::string(kBGPLSPeerSchema)}},
    .errors = {400, 404, 409, 500},
};

// A partial update: the stored peer is loaded, the sent fields are laid over a copy, and the
// merged result goes through the same checks as a new peer. The lookup comes before the body is
// decoded, so an unknown ID is answered as not found even when the body is malformed.
void BGPViewsHandler::UpdateBGPLSPeer(Request& req, Response& res) {
  const Input args(req, kUpdateBGPLSPeer);
  const std::string id = args.Path("id");
  auto cur = st_.bgpls.GetBGPLSPeer(req.ctx, id);
  if (!cur) return writeLookupErrorAs404(res, cur.error(), kPeerNotFound, "get bgpls peer for update");
  json body;
  if (!decodeBody(args, res, &body)) return;
  store::BGPLSPeer in;
  PeerNumbers u;
  // Flags exist for the fields where empty, 0 or false is a legitimate new value; the others use
  // that value itself to mean "keep".
  bool has_desc = false, has_source = false, has_hold = false, has_eor = false;
  // The AS is checked for its type and then dropped. The peer keeps the AS of the stored record.
  std::string as_ignored;
  if (!(TextKey(body, "name", in.Name) && TextKey(body, "description", in.Description, &has_desc) &&
        TextKey(body, "as_id", as_ignored) && TextKey(body, "routing_domain_id", in.RoutingDomainID) &&
        TextKey(body, "peer_address", in.PeerAddress) &&
        TextKey(body, "source_address", in.SourceAddress, &has_source) && IntKey(body, "peer_port", u.port) &&
        IntKey(body, "remote_as", u.remote_as) && IntKey(body, "local_as", u.local_as) &&
        IntKey(body, "hold_time", u.hold_time, &has_hold) && IntKey(body, "max_bgpls_nlri", u.max_nlri) &&
        BoolKey(body, "bgpls_strict_eor", in.BGPLSStrictEOR, &has_eor)))
    return writeError(res, 400, "invalid JSON body");
  // Copying the stored record carries over what the body cannot change, such as the ID, the AS,
  // the enabled switch and the session state.
  store::BGPLSPeer p = *cur;
  // Seeded with the stored numbers, so a field that was not sent reaches the checks with its
  // current value and not with 0.
  PeerNumbers n{.port = p.PeerPort,
                .remote_as = p.RemoteAS,
                .local_as = p.LocalAS,
                .hold_time = p.HoldTime,
                .max_nlri = p.MaxBGPLSNLRI};
  // An empty name reads as not sent, so the name can be replaced but not cleared. The routing
  // domain and the peer address follow the same rule.
  if (!in.Name.empty()) p.Name = in.Name;
  // Goes by presence, so sending "" clears the stored description.
  if (has_desc) p.Description = in.Description;
  if (!in.RoutingDomainID.empty()) p.RoutingDomainID = in.RoutingDomainID;
  if (!in.PeerAddress.empty()) p.PeerAddress = in.PeerAddress;
  // Only 0 is skipped: a port of -1 is copied over and then refused by the range check.
  if (u.port != 0) n.port = u.port;
  if (u.remote_as != 0) n.remote_as = u.remote_as;
  if (u.local_as != 0) n.local_as = u.local_as;
  // An empty text sent here removes the source address, and the check then skips it.
  if (has_source) p.SourceAddress = in.SourceAddress;
  // With 90 stored, {"hold_time":0} sets the flag and stores 0, which disables the timer; a body
  // without the key, or with null, leaves 90.
  if (has_hold) n.hold_time = u.hold_time;
  if (u.max_nlri != 0) n.max_nlri = u.max_nlri;
  if (has_eor) p.BGPLSStrictEOR = in.BGPLSStrictEOR;
  // The merged record is judged as a whole. A stored peer that lacks a routing domain is therefore
  // refused, even for a change of name alone, until the body supplies one.
  if (auto m = validBGPLSPeerConfig(p, n); !m.empty()) return writeError(res, 400, m);
  // Checked against the stored AS on each update, also when the domain was not sent, so a domain
  // that no longer fits blocks the change.
  if (!validateRD(res, req.ctx, p.ASID, p.RoutingDomainID)) return;
  ApplyNumbers(p, n);
  if (auto st = st_.bgpls.UpdateBGPLSPeer(req.ctx, p); !st) return writeInternalError(res, callerInput(st.error()), "update bgpls peer");
  // Published after the write has succeeded: a subscriber that reads the peer on an earlier event
  // could still find the old row.
  publishConfigUpdated(bus::kBGPLSPeerUpdatedSubject, id);
  audit(req, "update", "bgpls_peer", id);
  writeJSON(res, 200, ToJSON(p));
}

const Endpoint BGPViewsHandler::kToggleBGPLSPeer = {
    .holds = httpd::kStoreWrite,
.summary = "Switch a BGP-LS peer on or off",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The BGP-LS peer, switched.", .schema = std::string(kBGPLSPeerSchema)}},
    .errors = {400, 404, 500},
};

// The switch is relative and takes no body: the new state is the opposite of the stored one. Two
// calls in a row bring the peer back to where it was, so a client must not blindly repeat a call
// whose answer it lost.
void BGPViewsHandler::ToggleBGPLSPeer(Request& req, Response& res) {
  const Input in(req, kToggleBGPLSPeer);
  const std::string id = in.Path("id");
  auto p = st_.bgpls.GetBGPLSPeer(req.ctx, id);
  if (!p) return writeLookupError(res, p.error(), kPeerNotFound, "get bgpls peer for toggle");
  if (auto st = st_.bgpls.SetBGPLSPeerEnabled(req.ctx, id, !p->Enabled); !st)
    return writeInternalError(res, callerInput(st.error()), "toggle bgpls peer");
  // Flipped in the local copy once the store has accepted the change, so that the audit entry and
  // the answer show the new state without a second read.
  p->Enabled = !p->Enabled;
  audit(req, "toggle", "bgpls_peer", id, json{{"enabled", p->Enabled}});
  writeJSON(res, 200, ToJSON(*p));
}

const Endpoint BGPViewsHandler::kDeleteBGPLSPeer = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a BGP-LS peer",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 500},
};

// Deletes without a lookup first; whether the peer existed is learned from the store's error,
// which becomes a 404 when it means not found.
void BGPViewsHandler::DeleteBGPLSPeer(Request& req, Response& res) {
  const Input in(req, kDeleteBGPLSPeer);
  const std::string id = in.Path("id");
  if (auto st = st_.bgpls.DeleteBGPLSPeer(req.ctx, id); !st) {
    if (store::IsNotFound(st.error())) return writeError(res, 404, kPeerNotFound);
    return writeInternalError(res, callerInput(st.error()), "delete bgpls peer");
  }
  // Uses the same subject as an update, with just the ID passed along. A subscriber has to be
  // ready to find no such peer when it reads the record.
  publishConfigUpdated(bus::kBGPLSPeerUpdatedSubject, id);
  audit(req, "delete", "bgpls_peer", id);
  // A 204 carries no body, so the status is set directly and no JSON is written.
  res.status = 204;
}

// An object a BGP-LS session announced, as the object list answers it; the attributes
// of its type come beside these fields.
constexpr std::string_view kBGPLSObjectSchema = R"({"type":"object",
                   "required":["id","as_id","reporter","session_start","nlri_type","nlri_hash","nlri_raw","protocol_id",
                     "identifier","withheld","stale","first_seen","last_seen"],
                   "properties":{"id":{"type":"string"},"as_id":{"type":"string"},
                     "reporter":{"type":"object","properties":{"policy_source":{"type":"string"},
                       "policy_peer":{"type":"string"},"target_id":{"type":"string"},"peer_id":{"type":"string"},
                       "session_start":{"type":"integer"}}},
                     "session_start":{"type":"integer"},"nlri_type":{"type":"integer"},
                     "nlri_hash":{"type":"string","contentEncoding":"base64"},
                     "nlri_raw":{"type":"string","contentEncoding":"base64"},
                     "protocol_id":{"type":"integer","minimum":0,"maximum":255},"identifier":{"type":"integer"},
                     "withheld":{"type":"boolean"},"stale":{"type":"boolean"},
                     "first_seen":{"type":"string","format":"date-time"},
                     "last_seen":{"type":"string","format":"date-time"}}})";

// Type is the one required filter, and its missing and invalid messages repeat the text the
// handler uses. The limit is declared lenient because the handler replaces a bad one and does not
// refuse it.
const Endpoint BGPViewsHandler::kListBGPLSObjects = {
    .holds = httpd::kStoreRead,
.summary = "The objects the BGP-LS peers announced",
    .params = Params({{{.name = "type", .description = "Only objects of this type.", .required = true, .enumeration = {"node", "link", "prefix", "policy", "srv6_sid"}, .missing = "type must be one of: node, link, prefix, policy, srv6_sid", .invalid = "type must be one of: node, link, prefix, policy, srv6_sid"},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID)."},
         {.name = "target_id", .type = ParamType::kUUID, .description = "The BMP target's ID."},
         {.name = "peer_id", .type = ParamType::kUUID, .description = "The BGP-LS peer's ID."},
         {.name = "include_stale", .type = ParamType::kBoolean, .description = "Also the objects no longer announced."},
         {.name = "protocol_id", .type = ParamType::kInteger, .description = "Only objects of this protocol ID; 0: no filter.", .minimum = 0, .maximum = 255, .checked_by_handler = true},
         {.name = "limit", .type = ParamType::kInteger, .description = "At most this many.", .lenient = true},
         {.name = "offset", .type = ParamType::kInteger, .description = "Rows to skip; a value that is no number or negative reads as 0.", .default_value = "0", .minimum = 0, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "One page of the objects announced, each with the session that reported it and its "
                                "NLRI (base64); the attributes of its type come beside them.",
                 .schema = httpd::PageOf("BGPLSObjectPage", kBGPLSObjectSchema)}},
    .errors = {400, 500},
};

// Turns the query into one filter and reads one page. A wrong type or protocol ID is answered with
// 400, while a wrong limit or offset falls back to a usable value.
void BGPViewsHandler::ListBGPLSObjects(Request& req, Response& res) {
  const Input in(req, kListBGPLSObjects);
  auto type = ObjectType(Q(in, "type"));
  if (!type) return writeError(res, 400, "type must be one of: node, link, prefix, policy, srv6_sid");
  store::BGPLSObservationFilter f;
  f.NLRIType = *type;
  f.ASID = Q(in, "as_id");
  f.TargetID = Q(in, "target_id");
  f.PeerID = Q(in, "peer_id");
  // Only the exact text "true" brings in stale objects; any other value, or none, leaves them out.
  f.IncludeStale = Q(in, "include_stale") == "true";
  // When absent, the filter field keeps its default. A 0 is passed on as it is, which the
  // parameter's description defines as no filter.
  if (std::string pid = Q(in, "protocol_id"); !pid.empty()) {
    // ASNumber serves here as a plain unsigned parser that refuses signs, so "+7" and "-1" fail.
    // The test against 255 must come before the cast to one byte, which would turn 300 into 44.
    auto v = ASNumber(pid);
    if (!v || *v > 255) return writeError(res, 400, "protocol_id must be 0-255");
    f.ProtocolID = static_cast<uint8_t>(*v);
  }
  // A limit outside 1 to 1000 is not clamped but replaced by 50: 1000 is honoured, 1001 gives 50.
  int64_t limit = 50;
  if (auto v = Decimal<int64_t>(Q(in, "limit")); v && *v >= 1 && *v <= 1000) limit = *v;
  // Capping at INT32_MAX makes the cast in the store call below lossless.
  int64_t offset = Offset(in, "offset", INT32_MAX);
  auto page = st_.bgpls.ListBGPLSObservations(req.ctx, f, static_cast<int32_t>(limit), static_cast<int32_t>(offset));
  if (!page) return writeInternalError(res, page.error(), "list bgpls objects");
  // The limit and offset passed on are those in effect after the fallbacks, not the texts the
  // client sent.
  writePaginated(res, 200, ToArray(page->first), page->second, limit, offset);
}

// The schema goes through fmt::format, so each literal brace is doubled and the single {} in oneOf
// is where kBGPLSObjectSchema is inserted. An undoubled brace added here would be taken for a
// format field.
const Endpoint BGPViewsHandler::kGetPolicyAssociations = {
    .holds = httpd::kStoreRead,
.summary = "The objects a BGP-LS policy applies to",
    .params = Params({{PathParam("id", "The record's ID."),
         {.name = "at", .type = ParamType::kDateTime, .description = "A past instant (RFC 3339)."}}}),
    .answers = {{.status = 200,
                 .description = "The routers the policy's head-ends, end-point and segments name, matched against the SRv6 "
                                "locators and addresses the routing domain's IS-IS areas advertise.",
                 .schema = fmt::format(R"({{"type":"object","required":["observation","routing_domain_id","headends","endpoint","lists","note"],
                   "properties":{{"observation":{{"description":"The policy's object as the BGP-LS object list answers it; null when it cannot be read.",
                       "oneOf":[{},{{"type":"null"}}]}},
                     "routing_domain_id":{{"type":"string","description":"The routing domain searched; empty when the exporter's is not configured."}},
                     "headends":{{"type":"array","items":{{"$ref":"#/components/schemas/BGPLSPolicyAssociation"}},
                       "description":"The IPv4 head-end, then the IPv6 one, each when the policy has it."}},
                     "endpoint":{{"$ref":"#/components/schemas/BGPLSPolicyAssociation"}},
                     "lists":{{"type":"array","description":"Each segment list of the policy, in order.",
                       "items":{{"type":"object","required":["segments"],"properties":{{"segments":{{"type":"array",
                         "items":{{"$ref":"#/components/schemas/BGPLSPolicyAssociation"}}}}}}}}}},
                     "note":{{"type":"string","description":"What the matching can and cannot tell."}}}}}})",
                                       kBGPLSObjectSchema)}},
    .errors = {400, 404, 500},
};

// Reads one stored policy and the nodes of its routing domain, converts them to the topology
// package's types and lets AssociatePolicySIDs do the matching. The reads and the matching run
// inside the transaction callback; the HTTP answers are written after it has returned.
void BGPViewsHandler::GetPolicyAssociations(Request& req, Response& res) {
  const Input in(req, kGetPolicyAssociations);
  // An instant is refused and not ignored, so that a caller cannot mistake the live result for a
  // past one.
  if (!Q(in, "at").empty()) return writeError(res, 400, "Policy associations are live-only");
  const std::string id = in.Path("id");
  if (!httpd::IsUUID(id)) return writeError(res, 400, "Invalid policy observation ID");
  // Two expected outcomes leave the callback through these flags while it returns Ok, which keeps
  // st for real failures that are answered as 500.
  bool gone = false, too_large = false;
  topology::PolicyAssociations out;
  // Repeatable read gives both queries the same snapshot. In separate reads the policy could be
  // withdrawn or the nodes replaced between them, and the match would mix two states.
  auto st = store_.WithTxRepeatableRead(req.ctx, [&](store::Store& tx) -> Status {
    store::BGPLSObservationFilter f;
    f.ID = id;
    // Restricting the type means that the ID of a node, link or prefix object finds nothing here
    // and ends as a 404.
    f.NLRIType = store::kBGPLSNLRIPolicy;
    // A stale policy can still be examined; its Stale flag travels on to the matching below.
    f.IncludeStale = true;
    auto page = tx.ListBGPLSObservations(req.ctx, f, 1, 0);
    if (!page) return std::unexpected(page.error());
    if (page->first.empty()) {
      gone = true;
      return Ok();
    }
    // Refers into page, which lives until the callback returns, so the reference holds for the
    // uses below.
    const store::BGPLSObservation& obs = page->first.front();
    auto ev = tx.GetPolicyAssociationEvidence(req.ctx, id);
    if (!ev) {
      // The evidence query can also report the policy as not found; that is treated like the empty
      // page above and not as a server error.
      if (store::IsNotFound(ev.error())) {
        gone = true;
        return Ok();
      }
      return std::unexpected(ev.error());
    }
    // Size > limit - 1 is true as soon as the node count reaches the limit, so a list of exactly
    // that length is already refused and not matched as if it were complete. The cast keeps the
    // comparison signed.
    if (static_cast<int64_t>(ev->Nodes.size()) > store::kPolicyAssociationNodeLimit - 1) {
      too_large = true;
      return Ok();
    }
    topology::PolicyAssociationEvidence evidence;
    evidence.RoutingDomainID = ev->RoutingDomainID;
    evidence.SourceReady = ev->SourceReady;
    evidence.Nodes.reserve(ev->Nodes.size());
    // Taken by non-const reference so that the strings and lists can be moved out; ev->Nodes must
    // not be read after this loop.
    for (auto& nd : ev->Nodes) {
      evidence.Nodes.push_back(topology::PolicyAssociationNode{.Addresses = std::move(nd.Addresses),
                                                               .DeviceID = std::move(nd.DeviceID),
                                                               .Hostname = std::move(nd.Hostname),
                                                               .RouterID = std::move(nd.RouterID),
                                                               .AreaID = std::move(nd.AreaID),
                                                               .ProtocolInstanceID = std::move(nd.ProtocolInstanceID),
                                                               .Data = std::move(nd.Data),
                                                               .ObservedAt = nd.ObservedAt,
                                                               .Verified = nd.Verified});
    }
    // The record is the object's JSON as text, made by the same to_json as the object list, so
    // both routes show the policy in one form.
    topology::StoredPolicy policy{
        .Policy = obs.Policy, .Stale = obs.Stale, .Withheld = obs.Withheld, .Record = ToJSON(obs).dump()};
    auto assoc = topology::AssociatePolicySIDs(policy, evidence);
    if (!assoc) return std::unexpected(assoc.error());
    // The result is moved to the outer variable as the last step, so an error on the way leaves
    // out empty.
    out = std::move(*assoc);
    return Ok();
  });
  // A failed transaction is answered first: the flags and the result count only once the callback
  // and the transaction have ended well.
  if (!st) return writeInternalError(res, st.error(), "get policy associations");
  if (gone) return writeError(res, 404, "Policy observation withdrawn or no longer available");
  // The request itself is well formed but the domain is too big to match, hence 422 and not 400.
  if (too_large) return writeError(res, 422, "Routing domain exceeds the 10000 observation association limit");
  writeJSON(res, 200, ToJSON(out));
}

}  // namespace lantix::api::handlers
