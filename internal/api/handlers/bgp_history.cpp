// The recorded BGP history of one AS over a window: what happened to a prefix, the
// activity per bucket, the candidate paths of a router, the sessions' counters, path
// lifetimes, the gaps of the history and the kinds of churn per session.
#include <chrono>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/bus/json.h"
#include "internal/store/bgp.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

// The prefix filter of the scenario and the bins: no family.
store::BGPHistoryFilter PrefixFilter(const Input& req) {
  // Nothing is checked here. A parameter that was not given shows up as an empty field, so the
  // callers test ASID, and the scenario also Prefix, before the filter goes to the store.
  store::BGPHistoryFilter f;
  f.ASID = Q(req, "as_id");
  f.RoutingDomainID = Q(req, "routing_domain_id");
  f.Prefix = Q(req, "prefix");
  // The match mode is passed on as the text the client sent. The candidates handler does not use
  // this function, because it fixes the mode itself.
  f.Match = Q(req, "match");
  f.DeviceID = Q(req, "device_id");
  return f;
}

// The window every history read takes: both ends are required.
std::vector<Param> kWindowParams() {
  // Both ends carry the same message, so a request lacking either one gets the same answer. The
  // check is left to parseWindowParams, which each handler that takes a window calls before its
  // first store read.
  return {{.name = "from", .type = ParamType::kDateTime, .description = "The window's start (RFC 3339).",
           .required = true, .missing = "from and to are required (RFC3339)", .checked_by_handler = true},
          {.name = "to", .type = ParamType::kDateTime, .description = "The window's end (RFC 3339).", .required = true,
           .missing = "from and to are required (RFC3339)", .checked_by_handler = true}};
}

// What PrefixFilter reads.
std::vector<Param> kPrefixFilterParams() {
  // The names here have to stay the same as the strings PrefixFilter looks up. Only as_id is
  // required: the bins accept a request without a prefix, and the scenario tightens that on its
  // own copy.
  return {{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
          {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
          {.name = "prefix", .type = ParamType::kPrefix, .description = "The prefix (e.g. 10.0.0.0/24)."},
          {.name = "match", .description = "How `prefix` matches (exact, longer, shorter)."},
          {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."}};
}

// What asFlowFilter reads: an address family within one AS, optionally one domain and
// one device.
std::vector<Param> kAFScopeParams() {
  // The family is not marked as required and its check is left to the handler, whereas as_id has
  // its own message. Half-life, blind spots and churn shapes share this list and read it through
  // asFlowFilter.
  return {{.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}, .checked_by_handler = true},
          {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true,
           .missing = "as_id is required"},
          {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
          {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."}};
}

// A JSON array of the records, [] when none.
template <typename T>
json Arr(const std::vector<T>& v) {
  // Used for the top-level lists that the schemas declare as required arrays, so a client can loop
  // over the field without testing for null first.
  return ToArray(v);
}

}  // namespace

namespace {
// A scenario replays one prefix: of the filter's parameters, the prefix is required.
std::vector<Param> kScenarioFilterParams() {
  // kPrefixFilterParams returns a new vector on each call, so the edits below touch this copy
  // alone and the prefix stays optional for the bins.
  std::vector<Param> out = kPrefixFilterParams();
  for (Param& p : out) {
    // The entry is found by its name, not its position, so reordering the shared list does no
    // harm. If the parameter were renamed there, this loop would match nothing and the prefix
    // would be declared optional here.
    if (p.name != "prefix") continue;
    p.required = true;
    // GetBGPHistoryScenario answers with the same sentence in its own check, so a change of the
    // wording belongs in both places.
    p.missing = "prefix is required for a scenario (use /bgp/history/bins for an AS-wide overview)";
  }
  return out;
}
}  // namespace

// The handler builds its Input from this description and repeats the default 5000 and the maximum
// 20000 in its call of BoundedCount, so the numbers have to be changed together. Being lenient,
// the parameter does not fail a request: cap=0 reads as 5000 and cap=50000 as 20000.
const Endpoint BGPViewsHandler::kGetBGPHistoryScenario = {
    .holds = httpd::kStoreRead,
.summary = "A prefix's BGP history as a replayable scenario",
    .params = Params({kWindowParams(), kScenarioFilterParams(), {{.name = "cap", .type = ParamType::kInteger, .description = "The cap. A value that is no number or below 1 reads as 5000, one above 20000 as 20000.", .default_value = "5000", .minimum = 1, .maximum = 20000, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "The best paths in force at `from`, then every announcement, change and withdrawal up to "
                                "`to` and the sessions' state changes, oldest first.",
                 .schema = httpd::Object(R"("initial_state":{"type":"array","items":{"$ref":"#/components/schemas/BGPBestPath"}},
                     "events":{"type":"array","items":{"type":"object","required":["type","event_time","prefix","device_id","origin"],
                       "properties":{"type":{"type":"string","enum":["announce","change","withdraw"]},
                         "event_time":{"type":"string","format":"date-time"},"prefix":{"type":"string"},
                         "device_id":{"type":"string","format":"uuid","description":"The device whose selection changed."},
                         "origin":{"type":"string","enum":["change","seed","reconcile"],"description":"What recorded the interval: a change, a seed from a full dump or a reconciliation."},
                         "new":{"$ref":"#/components/schemas/BGPBestPath","description":"The path after the event; left out for a withdrawal."},
                         "old":{"description":"The path before the event; left out for an announcement. For a change only the fields that can change (next hop, AS path, local preference, MED) beside the prefix and device; for a withdrawal the whole path.",
                           "anyOf":[{"$ref":"#/components/schemas/BGPBestPath"},
                             {"type":"object","required":["prefix","device_id","med"],
                               "properties":{"prefix":{"type":"string"},"device_id":{"type":"string","format":"uuid"},
                                 "next_hop":{"type":"string"},"as_path":{"type":"string"},"local_pref":{"type":"integer"},
                                 "med":{"type":"integer"}}}]}}}},
                     "peer_events":{"type":"array","items":{"type":"object",
                       "required":["event_time","device_id","peer_ip","address_family","peer_as","peer_type","state","origin"],
                       "properties":{"event_time":{"type":"string","format":"date-time"},
                         "device_id":{"type":"string","format":"uuid"},"peer_ip":{"type":"string"},
                         "address_family":{"type":"string"},"peer_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "peer_type":{"type":"string"},"state":{"type":"string","enum":["up","down"]},
                         "origin":{"type":"string","enum":["change","seed","backfill","reconcile"],"description":"What recorded the interval."}}}},
                     "truncated":{"type":"boolean","description":"More events matched than `cap`."})",
                                         {"initial_state", "events", "peer_events", "truncated"})}},
    .errors = {400, 500},
};

// Checks the AS, the prefix and the window in that order, then makes a single store read and
// passes its result on almost unchanged. A request with several mistakes hears about the first one
// only, and no store work is done for it.
void BGPViewsHandler::GetBGPHistoryScenario(Request& req, Response& res) {
  const Input in(req, kGetBGPHistoryScenario);
  store::BGPHistoryFilter f = PrefixFilter(in);
  // writeError returns nothing, so returning its call both sends the answer and leaves the
  // handler. The same form is used for the errors below, which keeps it to one answer per request.
  if (f.ASID.empty()) return writeError(res, 400, "as_id is required");
  if (f.Prefix.empty())
    return writeError(res, 400, "prefix is required for a scenario (use /bgp/history/bins for an AS-wide overview)");
  // It is given the response because it writes the error itself when the window can't be read. An
  // empty result therefore means the answer is already out, and the handler must return without
  // writing another.
  auto w = parseWindowParams(res, in);
  if (!w) return;
  const int64_t cap = BoundedCount(in, "cap", 5000, 20000);
  // The narrowing to int loses nothing, since BoundedCount has already limited the value to 20000.
  auto sc = st_.analytics.ListBGPHistoryScenario(req.ctx, f, w->from, w->to, static_cast<int>(cap));
  if (!sc) return writeInternalError(res, sc.error(), "bgp history scenario");
  json j = ToJSON(*sc);
  for (const char* k : {"initial_state", "events", "peer_events"})
    if (!j.contains(k) || j[k].is_null()) j[k] = json::array();
  writeJSON(res, 200, j);
}

// Heavy: every change in the window is binned, so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetBGPHistoryBins = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "A prefix's BGP changes counted per time bucket",
    .params = Params({kWindowParams(), kPrefixFilterParams(), {{.name = "buckets", .type = ParamType::kInteger, .description = "The buckets. A value that is no number or below 1 reads as 200, one above 1000 as 1000.", .default_value = "200", .minimum = 1, .maximum = 1000, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "The window cut into equal buckets, each with the changes that began in it.",
                 .schema = httpd::Object(R"("bins":{"type":"array","items":{"type":"object",
                       "required":["t","announces","changes","withdrawals","peer_changes"],
                       "properties":{"t":{"type":"string","format":"date-time","description":"The bucket's start."},
                         "announces":{"type":"integer","minimum":0},"changes":{"type":"integer","minimum":0},
                         "withdrawals":{"type":"integer","minimum":0},
                         "peer_changes":{"type":"integer","minimum":0,"description":"Session state changes."}}}},
                     "bucket_seconds":{"type":"integer","minimum":1},
                     "from":{"type":"string","format":"date-time"},"to":{"type":"string","format":"date-time"})",
                                         {"bins", "bucket_seconds", "from", "to"})}},
    .errors = {400, 500},
};

// Unlike the scenario, this accepts an empty prefix, which gives the overview of the whole AS that
// the scenario's error message points to. The client asks for a number of buckets, but the store
// is given a width in seconds, so the number is converted first.
void BGPViewsHandler::GetBGPHistoryBins(Request& req, Response& res) {
  const Input in(req, kGetBGPHistoryBins);
  store::BGPHistoryFilter f = PrefixFilter(in);
  if (f.ASID.empty()) return writeError(res, 400, "as_id is required");
  auto w = parseWindowParams(res, in);
  if (!w) return;
  // 200 and 1000 repeat the default and the maximum declared for this parameter: buckets=0 gives
  // 200 and buckets=5000 gives 1000.
  const int64_t buckets = BoundedCount(in, "buckets", 200, 1000);
  // The width is computed after the window is known to be valid, because it depends on both ends.
  // As plain arithmetic, a day of 86400 seconds cut into 200 equal buckets has 432 seconds in
  // each.
  const int64_t width = BucketSeconds(w->from, w->to, buckets);
  auto bins = st_.analytics.ListBGPHistoryBins(req.ctx, f, w->from, w->to, width);
  if (!bins) return writeInternalError(res, bins.error(), "bgp history bins");
  json j;
  j["bins"] = Arr(*bins);
  // This is the very width the store binned with. A client needs it to find where a bucket ends,
  // since a bin carries its start but not its end.
  j["bucket_seconds"] = width;
  // The window is echoed as it was parsed, so the client sees the range that was really used next
  // to the bins.
  j["from"] = w->from;
  j["to"] = w->to;
  writeJSON(res, 200, j);
}

// The parameters are spelled out here and not taken from kPrefixFilterParams, because the prefix
// and the device are required too and there is no match parameter. The three required ones share
// one message, the same that the handler sends.
const Endpoint BGPViewsHandler::kGetBGPHistoryCandidates = {
    .holds = httpd::kStoreRead,
.summary = "The prefixes with BGP history in a window",
    .params = Params({{{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id, prefix, and device_id are required"},
         {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
         {.name = "prefix", .type = ParamType::kPrefix, .description = "The prefix (e.g. 10.0.0.0/24).", .required = true, .missing = "as_id, prefix, and device_id are required"},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID).", .required = true, .missing = "as_id, prefix, and device_id are required"}}, kWindowParams()}),
    .answers = {{.status = 200,
                 .description = "Every path the device received for the prefix during the window, one interval each.",
                 .schema = httpd::Object(R"("candidates":{"type":"array","items":{"type":"object",
                       "required":["peer_ip","peer_as","peer_type","path_id","next_hop","as_path","med","origin","is_best","valid_from"],
                       "properties":{"peer_ip":{"type":"string"},"peer_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "peer_type":{"type":"string"},"path_id":{"type":"integer"},"next_hop":{"type":"string"},
                         "as_path":{"type":"string"},"local_pref":{"type":"integer"},"med":{"type":"integer"},
                         "origin":{"type":"string"},"communities":{"type":"string"},"is_best":{"type":"boolean"},
                         "valid_from":{"type":"string","format":"date-time"},
                         "valid_to":{"type":"string","format":"date-time","description":"Left out while the path is still held."},
                         "roa_status":{"type":"string","enum":["valid","invalid","unknown"]}}}},
                     "full_available":{"type":"boolean","description":"The AS records every received path (full history) at the window's end, or some were found."})",
                                         {"candidates", "full_available"})}},
    .errors = {400, 500},
};

// Combines two store reads: whether the AS had full history at the window's end, and the paths
// found in the window. Either one failing ends the request with an internal error, so the client
// is not given a list without knowing how complete it can be.
void BGPViewsHandler::GetBGPHistoryCandidates(Request& req, Response& res) {
  const Input in(req, kGetBGPHistoryCandidates);
  // The filter is filled by hand, as PrefixFilter would also read a match mode, which this
  // endpoint does not declare.
  store::BGPHistoryFilter f;
  f.ASID = Q(in, "as_id");
  f.RoutingDomainID = Q(in, "routing_domain_id");
  f.Prefix = Q(in, "prefix");
  f.DeviceID = Q(in, "device_id");
  // The answered rows name neither a prefix nor a device. With a wider match, paths of different
  // prefixes would be mixed in one list and the client could not tell them apart. The device is
  // required for the same reason.
  f.Match = "exact";
  if (f.ASID.empty() || f.Prefix.empty() || f.DeviceID.empty())
    return writeError(res, 400, "as_id, prefix, and device_id are required");
  auto w = parseWindowParams(res, in);
  if (!w) return;
  // Two different questions hide in this result: !full means the read failed and gives a 500,
  // while *full is the yes or no itself. Testing the wrong one would turn a plain "no full
  // history" into an error. The call takes a list of ASes, here with one entry.
  auto full = st_.bgp.BGPHasFullRIBHistoryAt(req.ctx, {f.ASID}, w->to);
  if (!full) return writeInternalError(res, full.error(), "bgp history candidates capability");
  auto list = st_.analytics.ListBGPRIBHistoryCandidates(req.ctx, f, w->from, w->to);
  if (!list) return writeInternalError(res, list.error(), "bgp history candidates");
  json j;
  j["candidates"] = Arr(list->Intervals);
  // The found paths count as evidence of their own. With the flag false and two intervals found
  // the answer is true; with the flag false and none found it is false. With the flag true and an
  // empty list it stays true, which tells the client that the empty list is not due to a lack of
  // recording.
  j["full_available"] = *full || !list->Intervals.empty();
  writeJSON(res, 200, j);
}

// Neither ID is marked as required, because either one is enough and a single parameter's flag
// can't express that; the handler checks the pair. The time range is a number of hours back from
// now, so this endpoint does not use kWindowParams.
const Endpoint BGPViewsHandler::kGetBGPPeerStatHistory = {
    .holds = httpd::kStoreRead,
.summary = "A BMP target's peer statistics over time",
    .params = Params({{{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID)."},
         {.name = "target_id", .type = ParamType::kUUID, .description = "The BMP target's ID."},
         {.name = "hours", .type = ParamType::kInteger, .description = "The hours. A value that is no number or below 1 reads as 24, one above 720 as 720.", .default_value = "24", .minimum = 1, .maximum = 720, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "The statistics samples of each session since `from`, oldest first.",
                 .schema = httpd::Object(R"("from":{"type":"string","format":"date-time","description":"The start: `hours` before now."},
                     "peers":{"type":"array","items":{"type":"object","required":["peer_id","samples"],
                       "properties":{"peer_id":{"type":"string","format":"uuid"},
                         "samples":{"type":"array","items":{"type":"object",
                           "required":["t","prefixes_rejected","as_path_loops","adj_rib_in","loc_rib"],
                           "properties":{"t":{"type":"string","format":"date-time"},
                             "prefixes_rejected":{"type":"integer"},"as_path_loops":{"type":"integer"},
                             "adj_rib_in":{"type":"integer","description":"Routes in the session's Adj-RIB-In."},
                             "loc_rib":{"type":"integer","description":"Routes in the Loc-RIB."}}}}}}})",
                                         {"from", "peers"})}},
    .errors = {400, 500},
};

// Turns the flat list of samples from the store into one entry per session, in a single pass and
// without a map. The order of the samples therefore decides the grouping.
void BGPViewsHandler::GetBGPPeerStatHistory(Request& req, Response& res) {
  const Input in(req, kGetBGPPeerStatHistory);
  const std::string as_id = Q(in, "as_id"), target_id = Q(in, "target_id");
  // Fails only when both are missing. With one given, the other goes to the store as an empty
  // string, and with both given the two are passed on together.
  if (as_id.empty() && target_id.empty()) return writeError(res, 400, "as_id or target_id is required");
  const int64_t hours = BoundedCount(in, "hours", 24, 720);
  // The start is computed once and used both for the query and for the answer's "from". Calling
  // now() a second time would report a slightly different start. The largest value, 720 hours,
  // reaches back 30 days.
  const Time since = now() - std::chrono::hours(hours);
  auto h = st_.analytics.ListBGPPeerStatHistory(req.ctx, as_id, target_id, since);
  if (!h) return writeInternalError(res, h.error(), "bgp peer stat history");
  json peers = json::array();
  // The session whose entry is being filled, which is the last one in peers.
  std::string current;
  // The samples of one session have to follow one another. The order A, A, B gives two entries
  // with two samples and one, but A, B, A would give three entries, with A appearing twice. A
  // change to the sorting of ListBGPPeerStatHistory would show up here.
  for (const auto& s : h->Samples) {
    // The test for an empty array opens the first entry whatever the first PeerID is. Without it,
    // a first ID equal to the initial value of current would open no entry, and back() below would
    // be called on an empty array.
    if (peers.empty() || s.PeerID != current) {
      current = s.PeerID;
      peers.push_back(json{{"peer_id", s.PeerID}, {"samples", json::array()}});
    }
    // The sample goes to the newest entry, so within a session the samples keep the order in which
    // the store returned them.
    peers.back()["samples"].push_back(json{{"t", s.RecordedAt},
                                           {"prefixes_rejected", s.PrefixesRejected},
                                           {"as_path_loops", s.ASPathLoops},
                                           {"adj_rib_in", s.AdjRIBIn},
                                           {"loc_rib", s.LocRIB}});
  }
  json j;
  j["from"] = since;
  // Moving avoids a copy of what may be a long list, and peers is not used afterwards. When there
  // were no samples it is still the [] it was created as, so the required field is present.
  j["peers"] = std::move(peers);
  writeJSON(res, 200, j);
}

// Heavy: every interval in the window is read for its lifetime, so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetBGPPathHalfLife = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "How long BGP paths last",
    .params = Params({{{.name = "group", .description = "How the answer is grouped."},
         {.name = "asn", .type = ParamType::kInteger, .description = "An AS number; 0: every origin.", .minimum = 0, .maximum = 4294967295, .checked_by_handler = true}}, kAFScopeParams(), kWindowParams()}),
    .answers = {{.status = 200,
                 .description = "How long the paths a change opened in the window lasted, per session or per origin AS.",
                 .schema = httpd::Object(R"("from":{"type":"string","format":"date-time"},"to":{"type":"string","format":"date-time"},
                     "full_available":{"type":"boolean","description":"The AS records every received path (full history) at the window's end."},
                     "group":{"type":"string","enum":["peer","origin"]},
                     "rows":{"type":"array","items":{"type":"object",
                       "required":["closed_count","open_count","median_seconds","p90_seconds"],
                       "description":"Only the fields of the grouping's key are given.",
                       "properties":{"peer_id":{"type":"string","format":"uuid"},"device_id":{"type":"string","format":"uuid"},
                         "peer_ip":{"type":"string"},"address_family":{"type":"string"},
                         "origin_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "peer_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "closed_count":{"type":"integer","minimum":0,"description":"Paths that ended inside the window."},
                         "open_count":{"type":"integer","minimum":0,"description":"Paths still held at its end."},
                         "median_seconds":{"type":"number"},"p90_seconds":{"type":"number"}}}})",
                                         {"from", "to", "full_available", "group", "rows"})}},
    .errors = {400, 500},
};

// All parameters are checked before either of the two store reads, in the order filter, window,
// grouping, origin AS. The rows are read first and the full-history flag second, and both must
// succeed for an answer.
void BGPViewsHandler::GetBGPPathHalfLife(Request& req, Response& res) {
  const Input in(req, kGetBGPPathHalfLife);
  // Like parseWindowParams, it receives the response to report a bad parameter itself, so an empty
  // result means return at once. Past this point f can be dereferenced.
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto w = parseWindowParams(res, in);
  if (!w) return;
  std::string group = Q(in, "group");
  // The default is filled in before the check and is also what the answer's "group" reports, so a
  // client that sent nothing learns which grouping it got.
  if (group.empty()) group = "peer";
  // The text goes on to the store as the choice of grouping, so just these two spellings may pass.
  // The comparison is exact: "Peer" is refused with a 400.
  if (group != "peer" && group != "origin") return writeError(res, 400, "group must be peer or origin");
  // Zero stands for every origin, so leaving the parameter out means no restriction. The unsigned
  // 32-bit type holds the whole declared range, up to 4294967295.
  uint32_t origin = 0;
  // Absent and unreadable are kept apart: an absent number leaves the zero in place, while text
  // that ASNumber can't read gives a 400. Falling back to zero there would quietly answer for all
  // origins instead of the one asked for.
  if (std::string a = Q(in, "asn"); !a.empty()) {
    auto v = ASNumber(a);
    if (!v) return writeError(res, 400, "invalid asn");
    origin = *v;
  }
  auto rows = st_.analytics.ListBGPPathHalfLife(req.ctx, *f, w->from, w->to, group, origin);
  if (!rows) return writeInternalError(res, rows.error(), "bgp path half-life");
  // Asked for the end of the window, not for the present moment, so the flag describes the
  // recording at the time the client is looking at.
  auto full = st_.bgp.BGPHasFullRIBHistoryAt(req.ctx, {f->ASID}, w->to);
  // The label differs from the one for the rows, which keeps the failures of the two reads
  // distinguishable.
  if (!full) return writeInternalError(res, full.error(), "bgp path half-life gate");
  json j;
  j["from"] = w->from;
  // This is the bare flag. Unlike in the candidates' answer, rows that were found do not turn it
  // to true.
  j["full_available"] = *full;
  j["group"] = group;
  j["rows"] = Arr(*rows);
  j["to"] = w->to;
  writeJSON(res, 200, j);
}

// Heavy: every prefix's intervals in the window are compared, so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetBGPBlindSpots = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "Where the BMP feeds miss BGP changes",
    .params = Params({kAFScopeParams(), kWindowParams()}),
    .answers = {{.status = 200,
                 .description = "Where the history has gaps in the window: the sessions' down time and re-seeds, and the "
                                "episodes in which the history was suppressed.",
                 .schema = httpd::Object(R"("from":{"type":"string","format":"date-time"},"to":{"type":"string","format":"date-time"},
                     "ledger":{"type":"object","required":["peer_count","peers","suppressions"],"properties":{
                       "peer_count":{"type":"integer","minimum":0},
                       "peers":{"type":"array","items":{"type":"object",
                         "required":["device_id","peer_ip","address_family","peer_as","down_seconds","seed_count"],
                         "properties":{"device_id":{"type":"string","format":"uuid"},"peer_ip":{"type":"string"},
                           "address_family":{"type":"string"},"peer_as":{"type":"integer","minimum":0,"maximum":4294967295},
                           "down_seconds":{"type":"integer","minimum":0},
                           "down_intervals":{"type":"array","items":{"type":"object","required":["from","to"],
                             "properties":{"from":{"type":"string","format":"date-time"},"to":{"type":"string","format":"date-time"}}}},
                           "seed_count":{"type":"integer","minimum":0,"description":"How often the session's paths were re-seeded from a full dump."},
                           "last_seed":{"type":"string","format":"date-time"}}}},
                       "suppressions":{"type":"array","items":{"type":"object",
                         "required":["bmp_target_id","kind","started_at","suppressed_rows"],
                         "properties":{"bmp_target_id":{"type":"string","format":"uuid"},
                           "kind":{"type":"string","enum":["rib","best_path"]},
                           "started_at":{"type":"string","format":"date-time"},
                           "ended_at":{"type":"string","format":"date-time","description":"Left out while it lasts."},
                           "suppressed_rows":{"type":"integer","minimum":0}}}}}})",
                                         {"from", "to", "ledger"})}},
    .errors = {400, 500},
};

// One store read yields the whole answer, and the handler adds only the window it was made for.
// The filter is checked before the window, so a request wrong in both gets the filter's error.
void BGPViewsHandler::GetBGPBlindSpots(Request& req, Response& res) {
  const Input in(req, kGetBGPBlindSpots);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto w = parseWindowParams(res, in);
  if (!w) return;
  auto ledger = st_.analytics.ListBGPBlindSpots(req.ctx, *f, w->from, w->to);
  if (!ledger) return writeInternalError(res, ledger.error(), "bgp blind spots");
  json j;
  j["from"] = w->from;
  // The ledger is a single object that holds its own lists and the peer count, so it is converted
  // with ToJSON and not with Arr.
  j["ledger"] = ToJSON(*ledger);
  j["to"] = w->to;
  writeJSON(res, 200, j);
}

// Heavy: it sorts every change of every session in the window, so its store work grows
// with the whole history, not with a page of it.
const Endpoint BGPViewsHandler::kGetBGPChurnShapes = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "The shapes of BGP churn",
    .params = Params({kAFScopeParams(), kWindowParams()}),
    .answers = {{.status = 200,
                 .description = "Each session's changes in the window sorted into kinds of churn.",
                 .schema = httpd::Object(R"("from":{"type":"string","format":"date-time"},"to":{"type":"string","format":"date-time"},
                     "peers":{"type":"array","items":{"type":"object",
                       "required":["device_id","peer_ip","address_family","peer_as","selection_flips","next_hop_only","path_hunting",
                         "cosmetic","attribute_changes","announces","withdrawals","total","truncated"],
                       "properties":{"peer_id":{"type":"string","format":"uuid"},"device_id":{"type":"string","format":"uuid"},
                         "peer_ip":{"type":"string"},"address_family":{"type":"string"},
                         "peer_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "selection_flips":{"type":"integer","minimum":0,"description":"Changes of only the best-path mark."},
                         "next_hop_only":{"type":"integer","minimum":0,"description":"Changes of only the next hop."},
                         "path_hunting":{"type":"integer","minimum":0,"description":"A new AS path to the same origin AS."},
                         "cosmetic":{"type":"integer","minimum":0,"description":"Changes of only the MED or communities, or of nothing compared."},
                         "attribute_changes":{"type":"integer","minimum":0,"description":"Every other change (origin AS, local preference, …)."},"announces":{"type":"integer","minimum":0},
                         "withdrawals":{"type":"integer","minimum":0},"total":{"type":"integer","minimum":0},
                         "hot_prefixes":{"type":"array","items":{"type":"object","required":["prefix","transitions"],
                           "properties":{"prefix":{"type":"string"},"transitions":{"type":"integer","minimum":0}}}},
                         "truncated":{"type":"boolean"}}}},
                     "full_available":{"type":"boolean","description":"The AS records every received path (full history) at the window's end."})",
                                         {"from", "to", "peers", "full_available"})}},
    .errors = {400, 500},
};

// The sorting into kinds of churn is done behind the one store call; this handler validates the
// scope and the window and then shapes the answer.
void BGPViewsHandler::GetBGPChurnShapes(Request& req, Response& res) {
  const Input in(req, kGetBGPChurnShapes);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto w = parseWindowParams(res, in);
  if (!w) return;
  // The window comes before the filter in this call, the other way round from the other window
  // reads in these handlers.
  auto shapes = st_.analytics.ListBGPChurnShapes(req.ctx, w->from, w->to, *f);
  if (!shapes) return writeInternalError(res, shapes.error(), "bgp churn shapes");
  json j;
  j["from"] = w->from;
  j["to"] = w->to;
  j["peers"] = Arr(shapes->Peers);
  // The full-history flag arrives with the shapes themselves, so there is no separate call of
  // BGPHasFullRIBHistoryAt, and no second failure to handle, as there is for the half-life and the
  // candidates.
  j["full_available"] = shapes->FullHistory;
  writeJSON(res, 200, j);
}

}  // namespace lantix::api::handlers
