// BGP peer sessions, best paths, received paths, the per-AS summary and the next-hop
// mapping, live or at an instant of the interval history.
#include <charconv>

#include <fmt/format.h>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/api/handlers/scope.h"
#include "internal/store/bgp.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

// Sent as "notice" when a past answer finds nothing, so a client can tell a gap in the history
// from a network that really had no sessions or paths. The peer list, the route list and the
// received paths share it.
constexpr std::string_view kNoHistoryNotice =
    "No BGP history recorded at the selected time — BGP history may not cover this period.";
// Sent only by ListBGPRIBPaths, when the store says it holds no received-path history for the AS
// at that instant. It differs from the notice above, which means the history was read and gave
// nothing.
constexpr std::string_view kNoFullRIBNotice =
    "Per-peer path history is not available in time-travel mode (requires full-RIB history).";

// A JSON string as the generic writer puts it (HTML-sensitive characters escaped):
// plain text is copied, anything else goes through the generic writer itself.
void AppendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    // Control bytes, quotes and backslashes must be escaped in JSON, and the three HTML characters
    // are escaped to match the generic writer. Reading bytes as unsigned puts every UTF-8 lead and
    // continuation byte at 0x80 or above, so text outside ASCII also goes to the generic writer.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  // An empty string never enters the loop, so it takes this branch and comes out as a pair of
  // quotes.
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // The generic writer adds the surrounding quotes itself, so none are pushed here. It also ends
  // its text with a line break, which has to go because the value lands in the middle of an
  // object.
  std::string text = encodeJSON(json(std::string(s)));
  text.pop_back();  // the newline
  out += text;
}

// Writes the separating comma, the quoted key and the colon, leaving the caller to append the
// value straight after. The key is copied without escaping, so it must be a plain literal name, as
// all the callers pass.
void AppendKey(std::string& out, std::string_view key, bool first = false) {
  // The comma goes before a key rather than after a value, so optional members can be skipped
  // without leaving a stray comma. This needs the first member of each object to be one that is
  // always written.
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

// A BGP session as the peer list answers it. In a past answer the session's own
// fields (addresses, AS, state, received prefixes) come from the history and the rest
// are left out or zero.
constexpr std::string_view kBGPPeerSchema = R"({"type":"object",
  "required":["id","device_id","as_id","peer_ip","peer_as","peer_type","address_family","state",
    "add_paths_negotiated","send_community","first_seen","last_seen","created_at","updated_at"],
  "properties":{"id":{"type":"string","description":"The session's ID (a UUID); empty in a past answer when the session is gone."},
    "device_id":{"type":"string","format":"uuid","description":"The device that holds the session."},
    "as_id":{"type":"string","format":"uuid"},"peer_ip":{"type":"string"},
    "peer_as":{"type":"integer","minimum":0,"maximum":4294967295},"local_ip":{"type":"string"},
    "local_as":{"type":"integer","minimum":1,"maximum":4294967295},
    "peer_type":{"type":"string","enum":["ibgp","ebgp"]},
    "address_family":{"type":"string","enum":["ipv4","ipv6","vpnv4","vpnv6","l2vpn-evpn","link-state"]},
    "state":{"type":"string","enum":["up","down"]},
    "prefixes_received":{"type":"integer","description":"Left out when not measured."},
    "peer_router_id":{"type":"string"},"peer_bgp_id":{"type":"string","description":"The BGP identifier the peer sent in its OPEN."},
    "add_paths_negotiated":{"type":"boolean"},"send_community":{"type":"boolean"},
    "hold_time":{"type":"integer","description":"Seconds."},"keepalive_interval":{"type":"integer","description":"Seconds."},
    "last_notification_code":{"type":"integer"},"last_notification_subcode":{"type":"integer"},
    "bmp_target_id":{"type":"string","format":"uuid","description":"The BMP target that reported the session."},
    "source":{"type":"string","enum":["bmp","snmp"],"description":"What discovered the session."},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
    "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"},
    "device_hostname":{"type":"string"},"peer_hostname":{"type":"string"}}})";

// One path a device received from one session.
constexpr std::string_view kBGPRIBEntrySchema = R"({"type":"object",
  "required":["peer_id","prefix","path_id","next_hop","as_path","as_path_len","origin","med","is_best","first_seen","last_seen"],
  "properties":{"peer_id":{"type":"string","description":"The session's ID (a UUID); empty in a past answer when the session is gone."},
    "prefix":{"type":"string"},"path_id":{"type":"integer","description":"The ADD-PATH path identifier; 0 without ADD-PATH."},
    "next_hop":{"type":"string"},"as_path":{"type":"string","description":"AS numbers separated by spaces."},
    "as_path_len":{"type":"integer","minimum":0},"origin":{"type":"string","enum":["igp","egp","incomplete"]},
    "local_pref":{"type":"integer"},"med":{"type":"integer"},"communities":{"type":"string"},
    "ext_communities":{"type":"string"},"large_communities":{"type":"string"},
    "is_best":{"type":"boolean","description":"The device selected this path."},
    "origin_as":{"type":"integer","minimum":0,"maximum":4294967295},"igp_metric":{"type":"integer"},
    "first_seen":{"type":"string","format":"date-time"},
    "last_seen":{"type":"string","format":"date-time","description":"In a past answer: when the path's interval began."},
    "peer_ip":{"type":"string"},"peer_as":{"type":"integer","minimum":0,"maximum":4294967295},
    "peer_router_id":{"type":"string"},"peer_type":{"type":"string","enum":["ibgp","ebgp"]},
    "roa_status":{"type":"string","enum":["valid","invalid","unknown"],"description":"The origin's validation against the ROAs; left out when not validated."}}})";

// Appends an integer in decimal without building a temporary string and independent of the locale,
// so no grouping characters can get into the JSON.
template <typename T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 bytes hold any
  // integer up to that width. A wider type would need a larger buffer.
  char buf[24];
  // std::to_chars writes no terminating zero, so the returned end pointer is what marks how much
  // of the buffer is text. The size bound above is why the error code needs no branch.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

// Writes the routes as a JSON array directly into one string, with no json tree in between.
// Members come out in the order of the statements below. A field added to store::BGPBestPath does
// not reach clients until it is written here, and the BGPBestPath schema that the route endpoint
// refers to must agree with it.
std::string encodeBGPRoutes(const std::vector<store::BGPBestPath>& routes) {
  std::string out;
  // An estimate of 400 bytes a route plus the two brackets: a page of 50 reserves 20,002 bytes and
  // one of 10,000 reserves 4,000,002. Longer routes still fit, since the string grows, at the cost
  // of a reallocation.
  out.reserve(routes.size() * 400 + 2);
  out.push_back('[');
  // Separates the array elements in the same way that AppendKey separates members: a comma before
  // each route except the first.
  bool first_route = true;
  for (const auto& v : routes) {
    if (!first_route) out.push_back(',');
    first_route = false;
    out.push_back('{');
    // as_id is written unconditionally, which makes it fit to be the member without a leading
    // comma. If another key is moved ahead of it, the first flag has to move too.
    AppendKey(out, "as_id", true);
    AppendString(out, v.ASID);
    AppendKey(out, "routing_domain_id");
    AppendString(out, v.RoutingDomainID);
    AppendKey(out, "prefix");
    AppendString(out, v.Prefix);
    AppendKey(out, "device_id");
    AppendString(out, v.DeviceID);
    AppendKey(out, "next_hop");
    AppendString(out, v.NextHop);
    // Optional fields are tested for presence before they are dereferenced, and an absent one
    // loses its key altogether instead of being written as null.
    if (v.NextHopDeviceID) {
      AppendKey(out, "next_hop_device_id");
      AppendString(out, *v.NextHopDeviceID);
    }
    if (v.OriginAS) {
      AppendKey(out, "origin_as");
      AppendInt(out, *v.OriginAS);
    }
    AppendKey(out, "as_path");
    AppendString(out, v.ASPath);
    // The test is for presence, not for a nonzero value: a local preference of 0 is still written
    // as 0, while a missing one leaves no key. The same holds for origin_as and igp_metric.
    if (v.LocalPref) {
      AppendKey(out, "local_pref");
      AppendInt(out, *v.LocalPref);
    }
    // The MED is no optional here, so it is always written and a path with MED 0 shows 0.
    AppendKey(out, "med");
    AppendInt(out, v.MED);
    // Communities is a plain string with no separate absent state, so empty counts as none and the
    // key is left out. The deciding step and the device host name follow the same rule, whereas
    // next_hop, as_path and source are written even when empty.
    if (!v.Communities.empty()) {
      AppendKey(out, "communities");
      AppendString(out, v.Communities);
    }
    if (v.SourcePeerID) {
      AppendKey(out, "source_peer_id");
      AppendString(out, *v.SourcePeerID);
    }
    if (v.SourcePeerType) {
      AppendKey(out, "source_peer_type");
      AppendString(out, *v.SourcePeerType);
    }
    if (v.IGPMetric) {
      AppendKey(out, "igp_metric");
      AppendInt(out, *v.IGPMetric);
    }
    AppendKey(out, "source");
    AppendString(out, v.Source);
    AppendKey(out, "ecmp_count");
    AppendInt(out, v.ECMPCount);
    if (!v.DecidingStep.empty()) {
      AppendKey(out, "deciding_step");
      AppendString(out, v.DecidingStep);
    }
    AppendKey(out, "path_count");
    AppendInt(out, v.PathCount);
    AppendKey(out, "updated_at");
    // The time is formatted first and then goes through AppendString like other text. RFC 3339
    // uses only digits, letters and plain punctuation, so it takes the copying branch.
    AppendString(out, FormatRFC3339(v.UpdatedAt));
    if (!v.DeviceHostname.empty()) {
      AppendKey(out, "device_hostname");
      AppendString(out, v.DeviceHostname);
    }
    out.push_back('}');
  }
  // Closes the array outside the loop, so an empty vector gives [] and not null or an empty body.
  out.push_back(']');
  return out;
}

// Declares the query parameters and the answer's shape for ListBGPPeers, which reads its input
// through this same constant. The default of 50 and the maximum of 1000 are repeated in the
// handler, so both places must change together. notice is missing from the required list because
// only some past answers carry it.
const Endpoint BGPViewsHandler::kListBGPPeers = {
    .holds = httpd::kStoreRead,
.summary = "The BGP peers the BMP feeds show",
    .params = Params({{{.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID)."},
         {.name = "target_id", .type = ParamType::kUUID, .description = "The BMP target's ID."},
         {.name = "state", .description = "Only peers in this session state."},
         {.name = "peer_type", .description = "Only peers of this kind (ibgp, ebgp)."},
         {.name = "af", .description = "Only peers of this address family (ipv4, ipv6), matched exactly: another value matches no peer."},
         {.name = "limit", .type = ParamType::kInteger, .description = "At most this many. A value that is no number or below 1 reads as 50, one above 1000 as 1000.", .default_value = "50", .minimum = 1, .maximum = 1000, .lenient = true},
         {.name = "offset", .type = ParamType::kInteger, .description = "Rows to skip; a value that is no number or negative reads as 0.", .default_value = "0", .minimum = 0, .lenient = true}}, kAtParams()}),
    .answers = {{.status = 200,
                 .description = "One page of the BGP sessions, with the counts of all that pass the filters.",
                 .schema = httpd::Object(fmt::format(R"("peers":{},"total":{{"type":"integer","minimum":0}},
                     "up":{{"type":"integer","minimum":0,"description":"How many of them are up."}},
                     "unique_peers":{{"type":"integer","minimum":0,"description":"How many distinct peer addresses."}},
                     "limit":{{"type":"integer"}},"offset":{{"type":"integer"}},
                     "notice":{{"type":"string","description":"Given in a past answer that found no session."}})",
                                                     httpd::ArrayOf(kBGPPeerSchema)),
                                         {"peers", "total", "up", "unique_peers", "limit", "offset"})}},
    .errors = {400, 500},
};

// Turns the query into a store filter, reads one page of sessions either live or at the requested
// instant, and answers the page with the counts. Both sources fill the same answer, so clients
// parse live and past results alike.
void BGPViewsHandler::ListBGPPeers(Request& req, Response& res) {
  const Input in(req, kListBGPPeers);
  // One filter object serves both the live and the historic query, so a filter added here has to
  // be understood by both store calls.
  store::BGPPeerFilter f{.DeviceID = Q(in, "device_id"),
                         .ASID = Q(in, "as_id"),
                         .TargetID = Q(in, "target_id"),
                         .State = Q(in, "state"),
                         .PeerType = Q(in, "peer_type"),
                         .AF = Q(in, "af")};
  // Bad limits are replaced, not refused: by the parameter's description, 0 or text reads as 50
  // and 5000 reads as 1000. The value echoed in the answer is this corrected one, so clients can
  // see which page size was used.
  const int64_t limit = BoundedCount(in, "limit", 50, 1000);
  // The bound is the largest 64-bit value, so in practice offsets are not capped here, unlike in
  // the route list.
  const int64_t offset = Offset(in, "offset", INT64_MAX);
  auto at = parseAtParam(res, in, now());
  // parseAtParam is given res so that it can answer a bad time itself. When it yields nothing, the
  // handler must return without writing a second answer.
  if (!at) return;
  // A zero Time means that no instant was asked for, which selects the live tables. Any other
  // value selects the interval history.
  const bool historic = *at != Time{};
  // The two calls differ in shape: the historic one takes the filter first and then limit and
  // offset as loose numbers, the live one takes them packed in PaginationParams ahead of the
  // filter. Both must return the same type for the conditional to compile.
  auto page = historic ? st_.bgp.ListBGPPeersAt(req.ctx, f, limit, offset, *at)
                       : st_.bgp.ListBGPPeers(req.ctx, store::PaginationParams{.Limit = limit, .Offset = offset}, f);
  if (!page) return writeInternalError(res, page.error(), "list bgp peers");
  json j;
  j["peers"] = ToArray(page->first);
  // The counts cover all sessions that pass the filters, not just this page, so an offset past the
  // end gives an empty peers array beside a nonzero total.
  j["total"] = page->second.Total;
  j["up"] = page->second.Up;
  j["unique_peers"] = page->second.UniquePeers;
  j["limit"] = limit;
  j["offset"] = offset;
  // Tests the total and not the page length. With 3 matching sessions and an offset of 50 the page
  // is empty, yet history was found, so no notice is sent. A live answer never carries one.
  if (historic && page->second.Total == 0) j["notice"] = kNoHistoryNotice;
  writeJSON(res, 200, j);
}

// Declares the input and answer of ListBGPRoutes. The page may be far larger than in the peer
// list, up to 10,000 routes, and the offset has its own maximum of 100,000. Both numbers appear
// again in the handler and must stay equal to these.
const Endpoint BGPViewsHandler::kListBGPRoutes = {
    .holds = httpd::kStoreRead,
.summary = "The BGP routes, filtered",
    .params = Params({{{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID)."},
         {.name = "prefix", .type = ParamType::kPrefix, .description = "The prefix (e.g. 10.0.0.0/24); one with bits set past its length is read as its network (198.18.0.1/16 as 198.18.0.0/16).", .host_bits_read_as_network = true},
         {.name = "match", .description = "How `prefix` matches (exact, longer, shorter)."},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "selecting_device_id", .type = ParamType::kUUID, .description = "Only routes this device selected."},
         {.name = "origin_as", .description = "Only routes from this origin AS number."},
         {.name = "next_hop", .type = ParamType::kIPAddress, .description = "Only routes with this next hop."},
         {.name = "community", .description = "Only routes with this community."},
         {.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}, .lenient = true,
          .lenient_reads_as = "any other value (\"IPv4\" in capitals too) is ignored: routes of every family"},
         {.name = "limit", .type = ParamType::kInteger, .description = "At most this many. A value that is no number or below 1 reads as 50, one above 10000 as 10000.", .default_value = "50", .minimum = 1, .maximum = 10000, .lenient = true},
         {.name = "offset", .type = ParamType::kInteger, .description = "Rows to skip; a value that is no number or negative reads as 0.", .default_value = "0", .minimum = 0, .maximum = 100000, .lenient = true}}, kAtParams()}),
    .answers = {{.status = 200,
                 .description = "One page of the best paths, with the counts of all that pass the filters.",
                 .schema = httpd::Object(R"("routes":{"type":"array","items":{"$ref":"#/components/schemas/BGPBestPath"}},
                     "total":{"type":"integer","minimum":0},
                     "unique_prefixes":{"type":"integer","minimum":0,"description":"How many distinct prefixes."},
                     "limit":{"type":"integer"},"offset":{"type":"integer"},
                     "notice":{"type":"string","description":"Given in a past answer that found no path."})",
                                         {"routes", "total", "unique_prefixes", "limit", "offset"})}},
    .errors = {400, 500},
};

// Follows the same steps as ListBGPPeers up to the store call, but then joins the body from two
// texts: the routes from encodeBGPRoutes and the remaining members from the generic writer.
void BGPViewsHandler::ListBGPRoutes(Request& req, Response& res) {
  const Input in(req, kListBGPRoutes);
  store::BGPRouteFilter f{.ASID = Q(in, "as_id"),
                          .Prefix = httpd::PrefixNetwork(Q(in, "prefix")),
                          .Match = Q(in, "match"),
                          .DeviceID = Q(in, "device_id"),
                          .SelectingDeviceID = Q(in, "selecting_device_id"),
                          .OriginAS = Decimal<int64_t>(Q(in, "origin_as")),
                          .NextHop = Q(in, "next_hop"),
                          .Community = Q(in, "community"),
                          .AF = Q(in, "af")};
  const int64_t limit = BoundedCount(in, "limit", 50, 10000);
  // The upper bound of 100000 is specific to this list; the peer list passes INT64_MAX instead.
  const int64_t offset = Offset(in, "offset", 100000);
  auto at = parseAtParam(res, in, now());
  if (!at) return;
  const bool historic = *at != Time{};
  auto page = historic ? st_.bgp.ListBGPBestPathsAt(req.ctx, f, limit, offset, *at)
                       : st_.bgp.ListBGPBestPaths(req.ctx, store::PaginationParams{.Limit = limit, .Offset = offset}, f);
  if (!page) return writeInternalError(res, page.error(), "list bgp routes");
  // Holds every member except routes. It always has at least the four set below, which the joining
  // of the body relies on: the comma placed after the array must be followed by another member.
  json tail;
  tail["total"] = page->second.Total;
  tail["unique_prefixes"] = page->second.UniquePrefixes;
  tail["limit"] = limit;
  tail["offset"] = offset;
  // As with the peers, only a past answer whose total is 0 gets the notice; a page past the end of
  // a nonzero total does not.
  if (historic && page->second.Total == 0) tail["notice"] = kNoHistoryNotice;
  // {"routes":[...], then the rest as the generic writer puts it.
  const std::string rest = encodeJSON(tail);
  // The body does not pass through writeJSON, so the status and content type have to be set by
  // hand. This happens only after the store has succeeded, so an error answer is never mixed with
  // a partial success.
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  // rest is a complete object, so dropping its first character, the opening brace, lets its
  // members continue the object begun here. For example, {"limit":50} would become
  // {"routes":[],"limit":50}. The closing brace comes from rest as well.
  res.body = "{\"routes\":" + encodeBGPRoutes(page->first) + "," + rest.substr(1);
}

// All three parameters are required and carry the same missing message, which the handler repeats
// in its own check. There is no limit or offset: the answer holds all the paths for one prefix on
// one device.
const Endpoint BGPViewsHandler::kListBGPRIBPaths = {
    .holds = httpd::kStoreRead,
.summary = "Every path a device's BGP table holds for a prefix",
    .params = Params({{{.name = "prefix", .type = ParamType::kPrefix, .description = "The prefix (e.g. 10.0.0.0/24).", .required = true, .missing = "prefix, device_id and as_id query parameters are required"},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID).", .required = true, .missing = "prefix, device_id and as_id query parameters are required"},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "prefix, device_id and as_id query parameters are required"}}, kAtParams()}),
    .answers = {{.status = 200,
                 .description = "Every path the device received for the prefix, the best one marked.",
                 .schema = httpd::Object(fmt::format(R"("prefix":{{"type":"string"}},
                     "device_id":{{"type":"string","format":"uuid"}},"paths":{},
                     "path_count":{{"type":"integer","minimum":0}},
                     "notice":{{"type":"string","description":"Given in a past answer without received-path history there."}})",
                                                     httpd::ArrayOf(kBGPRIBEntrySchema)),
                                         {"prefix", "device_id", "paths", "path_count"})}},
    .errors = {400, 500},
};

// Has three ways to succeed: the live paths, a past answer from received-path history, or an empty
// past answer that explains why there is none. All three answer 200 with the same four required
// members, so clients need no special case.
void BGPViewsHandler::ListBGPRIBPaths(Request& req, Response& res) {
  const Input in(req, kListBGPRIBPaths);
  const std::string prefix = Q(in, "prefix"), device = Q(in, "device_id"), as_id = Q(in, "as_id");
  // Any one empty value is enough to refuse the request, and the message names all three
  // parameters whichever is absent. The store is not asked until they are all present.
  if (prefix.empty() || device.empty() || as_id.empty())
    return writeError(res, 400, "prefix, device_id and as_id query parameters are required");
  auto at = parseAtParam(res, in, now());
  if (!at) return;
  json j;
  j["prefix"] = prefix;
  j["device_id"] = device;
  // The live case is finished and returned inside this block, so everything after it may assume a
  // real instant in *at.
  if (*at == Time{}) {
    auto paths = st_.bgp.ListBGPRIBPaths(req.ctx, prefix, device, as_id);
    if (!paths) return writeInternalError(res, paths.error(), "list bgp rib paths");
    j["paths"] = ToArray(*paths);
    j["path_count"] = paths->size();
    return writeJSON(res, 200, j);
  }
  // Received-path history may be absent even where other BGP history exists, so the store is asked
  // about this AS and instant first. Without this check, an unrecorded period would look the same
  // as a prefix for which the device received no path.
  auto full = st_.bgp.BGPHasFullRIBHistoryAt(req.ctx, {as_id}, *at);
  if (!full) return writeInternalError(res, full.error(), "full-rib history capability check");
  // Lack of history is not treated as an error: the answer is still 200, with paths as an empty
  // array and path_count 0 so that the required members are there.
  if (!*full) {
    j["paths"] = json::array();
    j["path_count"] = 0;
    j["notice"] = kNoFullRIBNotice;
    return writeJSON(res, 200, j);
  }
  // This store call works on a batch of prefix and device pairs and returns its entries grouped by
  // key, so the single pair is wrapped in a list.
  auto found = st_.bgp.ListBGPRIBEntriesByPrefixesAt(req.ctx, {store::PrefixDevicePair{prefix, device}}, as_id, *at);
  if (!found) return writeInternalError(res, found.error(), "list bgp rib paths at");
  // Flattens the grouped result into one list, which gives the past answer the same flat array as
  // the live one. If the store returns no group, the list simply stays empty.
  std::vector<store::BGPRIBEntry> paths;
  // One pair was asked for: every entry the store filed belongs to it.
  for (auto& [key, list] : *found) paths.insert(paths.end(), list.begin(), list.end());
  j["paths"] = ToArray(paths);
  j["path_count"] = paths.size();
  // Reached only when the capability check passed, so an empty list here means that the recorded
  // history has no path for this prefix on this device at that instant.
  if (paths.empty()) j["notice"] = kNoHistoryNotice;
  writeJSON(res, 200, j);
}

// Takes only as_id and none of the time parameters, so the summary is available for the live state
// alone.
const Endpoint BGPViewsHandler::kGetBGPSummary = {
    .holds = httpd::kStoreRead,
.summary = "Counts of an AS's BGP peers, routes and prefixes",
    .params = Params({{{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id query parameter is required"}}}),
    .answers = {{.status = 200,
                 .description = "The AS's BGP sessions by state and its best-path prefixes by family.",
                 .schema = httpd::Object(R"("peer_count":{"type":"integer","minimum":0},
                     "peers_up":{"type":"integer","minimum":0},"peers_down":{"type":"integer","minimum":0},
                     "prefixes_ipv4":{"type":"integer","minimum":0},"prefixes_ipv6":{"type":"integer","minimum":0})",
                                         {"peer_count", "peers_up", "peers_down", "prefixes_ipv4", "prefixes_ipv6"})}},
    .errors = {400, 500},
};

// Passes the store's counts on unchanged: a missing as_id answers 400, a failed store call goes to
// writeInternalError, and otherwise ToJSON turns the one summary record into the body.
void BGPViewsHandler::GetBGPSummary(Request& req, Response& res) {
  const Input in(req, kGetBGPSummary);
  const std::string as_id = Q(in, "as_id");
  if (as_id.empty()) return writeError(res, 400, "as_id query parameter is required");
  auto s = st_.bgp.GetBGPSummary(req.ctx, as_id);
  if (!s) return writeInternalError(res, s.error(), "get bgp summary");
  writeJSON(res, 200, ToJSON(*s));
}

// Heavy: it groups every best path's next hop, so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetASBRMapping = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "Which devices are the AS border routers of which BGP sessions",
    .answers = {{.status = 200,
                 .description = "Each BGP next hop that resolves to a device, with that device.",
                 .schema = httpd::ArrayOf(R"({"type":"object","required":["next_hop","device_id"],
                     "properties":{"next_hop":{"type":"string","description":"The next hop's address."},
                       "device_id":{"type":"string","format":"uuid","description":"The device that owns the address."}}})")}},
    .errors = {400, 500},
};

// Returns the whole mapping as a bare JSON array, with no paging, filter or wrapping object. The
// endpoint accordingly declares no parameters, and the result grows with the number of resolved
// next hops.
void BGPViewsHandler::GetASBRMapping(Request& req, Response& res) {
  const Input in(req, kGetASBRMapping);
  auto list = st_.bgp.ListBGPNextHopMappings(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list bgp next-hop mappings");
  writeJSON(res, 200, ToArray(*list));
}

// Connects endpoint names to this object's methods, including the BMP, BGP-LS, EVPN, MPLS, traffic
// and BGP analysis handlers of the same class. A handler needs a row here to be bound by this
// call.
void BGPViewsHandler::Bind(httpd::Bindings& b) {
  using H = BGPViewsHandler;
  // Each row gives a name, a method and the Endpoint that describes it. The method and the
  // Endpoint must belong together, because the handlers above read their input through their own
  // constant: a row with another handler's Endpoint would declare parameters and a work class that
  // the method does not follow. Rows share the same types, so the compiler would not catch such a
  // mix-up.
  bindEndpoints<H>(b, this, {
      {"ListBMPTargets", &H::ListBMPTargets, &H::kListBMPTargets},
      {"GetBMPTarget", &H::GetBMPTarget, &H::kGetBMPTarget},
      {"CreateBMPTarget", &H::CreateBMPTarget, &H::kCreateBMPTarget},
      {"UpdateBMPTarget", &H::UpdateBMPTarget, &H::kUpdateBMPTarget},
      {"ToggleBMPTarget", &H::ToggleBMPTarget, &H::kToggleBMPTarget},
      {"DeleteBMPTarget", &H::DeleteBMPTarget, &H::kDeleteBMPTarget},
      {"ListBGPPeers", &H::ListBGPPeers, &H::kListBGPPeers},
      {"ListBGPRoutes", &H::ListBGPRoutes, &H::kListBGPRoutes},
      {"ListBGPRIBPaths", &H::ListBGPRIBPaths, &H::kListBGPRIBPaths},
      {"GetBGPSummary", &H::GetBGPSummary, &H::kGetBGPSummary},
      {"GetASBRMapping", &H::GetASBRMapping, &H::kGetASBRMapping},
      {"ListBGPLSPeers", &H::ListBGPLSPeers, &H::kListBGPLSPeers},
      {"GetBGPLSPeer", &H::GetBGPLSPeer, &H::kGetBGPLSPeer},
      {"CreateBGPLSPeer", &H::CreateBGPLSPeer, &H::kCreateBGPLSPeer},
      {"UpdateBGPLSPeer", &H::UpdateBGPLSPeer, &H::kUpdateBGPLSPeer},
      {"ToggleBGPLSPeer", &H::ToggleBGPLSPeer, &H::kToggleBGPLSPeer},
      {"DeleteBGPLSPeer", &H::DeleteBGPLSPeer, &H::kDeleteBGPLSPeer},
      {"ListBGPLSObjects", &H::ListBGPLSObjects, &H::kListBGPLSObjects},
      {"GetPolicyAssociations", &H::GetPolicyAssociations, &H::kGetPolicyAssociations},
      {"ListEVPNInstances", &H::ListEVPNInstances, &H::kListEVPNInstances},
      {"GetEVPNInstance", &H::GetEVPNInstance, &H::kGetEVPNInstance},
      {"ListEVPNSegments", &H::ListEVPNSegments, &H::kListEVPNSegments},
      {"ListMPLSTunnels", &H::ListMPLSTunnels, &H::kListMPLSTunnels},
      {"GetMPLSTunnel", &H::GetMPLSTunnel, &H::kGetMPLSTunnel},
      {"ListL3VPNVRFs", &H::ListL3VPNVRFs, &H::kListL3VPNVRFs},
      {"ListL3VPNs", &H::ListL3VPNs, &H::kListL3VPNs},
      {"GetL3VPNVRF", &H::GetL3VPNVRF, &H::kGetL3VPNVRF},
      {"ListMPLSPseudowires", &H::ListMPLSPseudowires, &H::kListMPLSPseudowires},
      {"GetMPLSPseudowire", &H::GetMPLSPseudowire, &H::kGetMPLSPseudowire},
      {"ListVPWSWires", &H::ListVPWSWires, &H::kListVPWSWires},
      {"ListVPLSInstances", &H::ListVPLSInstances, &H::kListVPLSInstances},
      {"BoostTraffic", &H::BoostTraffic, &H::kBoostTraffic},
      {"GetBulkLinkUtilization", &H::GetBulkLinkUtilization, &H::kGetBulkLinkUtilization},
      {"GetInterfaceTraffic", &H::GetInterfaceTraffic, &H::kGetInterfaceTraffic},
      {"GetInterfaceUtilizationHistory", &H::GetInterfaceUtilizationHistory, &H::kGetInterfaceUtilizationHistory},
      {"GetLinkTraffic", &H::GetLinkTraffic, &H::kGetLinkTraffic},
      {"GetDeviceTraffic", &H::GetDeviceTraffic, &H::kGetDeviceTraffic},
      {"GetTrafficHistory", &H::GetTrafficHistory, &H::kGetTrafficHistory},
      {"GetBGPASFlowGraph", &H::GetBGPASFlowGraph, &H::kGetBGPASFlowGraph},
      {"GetBGPASFlowMovers", &H::GetBGPASFlowMovers, &H::kGetBGPASFlowMovers},
      {"GetBGPASDetail", &H::GetBGPASDetail, &H::kGetBGPASDetail},
      {"GetBGPHistoryScenario", &H::GetBGPHistoryScenario, &H::kGetBGPHistoryScenario},
      {"GetBGPHistoryBins", &H::GetBGPHistoryBins, &H::kGetBGPHistoryBins},
      {"GetBGPHistoryCandidates", &H::GetBGPHistoryCandidates, &H::kGetBGPHistoryCandidates},
      {"GetBGPPeerStatHistory", &H::GetBGPPeerStatHistory, &H::kGetBGPPeerStatHistory},
      {"GetBGPPathHalfLife", &H::GetBGPPathHalfLife, &H::kGetBGPPathHalfLife},
      {"GetBGPBlindSpots", &H::GetBGPBlindSpots, &H::kGetBGPBlindSpots},
      {"GetBGPChurnShapes", &H::GetBGPChurnShapes, &H::kGetBGPChurnShapes},
      {"ImportBGPROAs", &H::ImportBGPROAs, &H::kImportBGPROAs},
      {"GetBGPROASummary", &H::GetBGPROASummary, &H::kGetBGPROASummary},
      {"GetBGPSecurityReport", &H::GetBGPSecurityReport, &H::kGetBGPSecurityReport},
      {"GetBGPSelectionFunnel", &H::GetBGPSelectionFunnel, &H::kGetBGPSelectionFunnel},
  });
}

}  // namespace lantix::api::handlers
