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
  store::BGPHistoryFilter f;
  f.ASID = Q(req, "as_id");
  f.RoutingDomainID = Q(req, "routing_domain_id");
  f.Prefix = Q(req, "prefix");
  f.Match = Q(req, "match");
  f.DeviceID = Q(req, "device_id");
  return f;
}

// The window every history read takes: both ends are required.
std::vector<Param> kWindowParams() {
  return {{.name = "from", .type = ParamType::kDateTime, .description = "The window's start (RFC 3339).",
           .required = true, .missing = "from and to are required (RFC3339)"},
          {.name = "to", .type = ParamType::kDateTime, .description = "The window's end (RFC 3339).", .required = true,
           .missing = "from and to are required (RFC3339)"}};
}

// What PrefixFilter reads.
std::vector<Param> kPrefixFilterParams() {
  return {{.name = "as_id", .description = "The autonomous system's ID (a UUID)."},
          {.name = "routing_domain_id", .description = "The routing domain's ID."},
          {.name = "prefix", .description = "The prefix (e.g. 10.0.0.0/24)."},
          {.name = "match", .description = "How `prefix` matches (exact, longer, shorter)."},
          {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."}};
}

// What asFlowFilter reads: an address family within one AS, optionally one domain and
// one device.
std::vector<Param> kAFScopeParams() {
  return {{.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}},
          {.name = "as_id", .description = "The autonomous system's ID (a UUID).", .required = true,
           .missing = "as_id is required"},
          {.name = "routing_domain_id", .description = "The routing domain's ID."},
          {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."}};
}

// A JSON array of the records, [] when none.
template <typename T>
json Arr(const std::vector<T>& v) {
  return ToArray(v);
}

}  // namespace

const Endpoint BGPViewsHandler::kGetBGPHistoryScenario = {
.summary = "A prefix's BGP history as a replayable scenario",
    .params = Params({kWindowParams(), kPrefixFilterParams(), {{.name = "cap", .type = ParamType::kInteger, .description = "The cap. A value that is no number or below 1 reads as 5000, one above 20000 as 20000.", .default_value = "5000", .minimum = 1, .maximum = 20000, .lenient = true}}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPHistoryScenario(Request& req, Response& res) {
  const Input in(req, kGetBGPHistoryScenario);
  store::BGPHistoryFilter f = PrefixFilter(in);
  if (f.ASID.empty()) return writeError(res, 400, "as_id is required");
  if (f.Prefix.empty())
    return writeError(res, 400, "prefix is required for a scenario (use /bgp/history/bins for an AS-wide overview)");
  auto w = parseWindowParams(res, in);
  if (!w) return;
  const int64_t cap = BoundedCount(in, "cap", 5000, 20000);
  auto sc = st_.analytics.ListBGPHistoryScenario(req.ctx, f, w->from, w->to, static_cast<int>(cap));
  if (!sc) return writeInternalError(res, sc.error(), "bgp history scenario");
  json j = ToJSON(*sc);
  for (const char* k : {"initial_state", "events", "peer_events"})
    if (!j.contains(k) || j[k].is_null()) j[k] = json::array();
  writeJSON(res, 200, j);
}

const Endpoint BGPViewsHandler::kGetBGPHistoryBins = {
.summary = "A prefix's BGP changes counted per time bucket",
    .params = Params({kWindowParams(), kPrefixFilterParams(), {{.name = "buckets", .type = ParamType::kInteger, .description = "The buckets. A value that is no number or below 1 reads as 200, one above 1000 as 1000.", .default_value = "200", .minimum = 1, .maximum = 1000, .lenient = true}}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPHistoryBins(Request& req, Response& res) {
  const Input in(req, kGetBGPHistoryBins);
  store::BGPHistoryFilter f = PrefixFilter(in);
  if (f.ASID.empty()) return writeError(res, 400, "as_id is required");
  auto w = parseWindowParams(res, in);
  if (!w) return;
  const int64_t buckets = BoundedCount(in, "buckets", 200, 1000);
  const int64_t width = BucketSeconds(w->from, w->to, buckets);
  auto bins = st_.analytics.ListBGPHistoryBins(req.ctx, f, w->from, w->to, width);
  if (!bins) return writeInternalError(res, bins.error(), "bgp history bins");
  json j;
  j["bins"] = Arr(*bins);
  j["bucket_seconds"] = width;
  j["from"] = w->from;
  j["to"] = w->to;
  writeJSON(res, 200, j);
}

const Endpoint BGPViewsHandler::kGetBGPHistoryCandidates = {
.summary = "The prefixes with BGP history in a window",
    .params = Params({{{.name = "as_id", .description = "The autonomous system's ID (a UUID)."},
         {.name = "routing_domain_id", .description = "The routing domain's ID."},
         {.name = "prefix", .description = "The prefix (e.g. 10.0.0.0/24)."},
         {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."}}, kWindowParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPHistoryCandidates(Request& req, Response& res) {
  const Input in(req, kGetBGPHistoryCandidates);
  store::BGPHistoryFilter f;
  f.ASID = Q(in, "as_id");
  f.RoutingDomainID = Q(in, "routing_domain_id");
  f.Prefix = Q(in, "prefix");
  f.DeviceID = Q(in, "device_id");
  f.Match = "exact";
  if (f.ASID.empty() || f.Prefix.empty() || f.DeviceID.empty())
    return writeError(res, 400, "as_id, prefix, and device_id are required");
  auto w = parseWindowParams(res, in);
  if (!w) return;
  auto full = st_.bgp.BGPHasFullRIBHistoryAt(req.ctx, {f.ASID}, w->to);
  if (!full) return writeInternalError(res, full.error(), "bgp history candidates capability");
  auto list = st_.analytics.ListBGPRIBHistoryCandidates(req.ctx, f, w->from, w->to);
  if (!list) return writeInternalError(res, list.error(), "bgp history candidates");
  json j;
  j["candidates"] = Arr(list->Intervals);
  j["full_available"] = *full || !list->Intervals.empty();
  writeJSON(res, 200, j);
}

const Endpoint BGPViewsHandler::kGetBGPPeerStatHistory = {
.summary = "A BMP target's peer statistics over time",
    .params = Params({{{.name = "as_id", .description = "The autonomous system's ID (a UUID)."},
         {.name = "target_id", .description = "The BMP target's ID."},
         {.name = "hours", .type = ParamType::kInteger, .description = "The hours. A value that is no number or below 1 reads as 24, one above 720 as 720.", .default_value = "24", .minimum = 1, .maximum = 720, .lenient = true}}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPPeerStatHistory(Request& req, Response& res) {
  const Input in(req, kGetBGPPeerStatHistory);
  const std::string as_id = Q(in, "as_id"), target_id = Q(in, "target_id");
  if (as_id.empty() && target_id.empty()) return writeError(res, 400, "as_id or target_id is required");
  const int64_t hours = BoundedCount(in, "hours", 24, 720);
  const Time since = now() - std::chrono::hours(hours);
  auto h = st_.analytics.ListBGPPeerStatHistory(req.ctx, as_id, target_id, since);
  if (!h) return writeInternalError(res, h.error(), "bgp peer stat history");
  json peers = json::array();
  std::string current;
  for (const auto& s : h->Samples) {
    if (peers.empty() || s.PeerID != current) {
      current = s.PeerID;
      peers.push_back(json{{"peer_id", s.PeerID}, {"samples", json::array()}});
    }
    peers.back()["samples"].push_back(json{{"t", s.RecordedAt},
                                           {"prefixes_rejected", s.PrefixesRejected},
                                           {"as_path_loops", s.ASPathLoops},
                                           {"adj_rib_in", s.AdjRIBIn},
                                           {"loc_rib", s.LocRIB}});
  }
  json j;
  j["from"] = since;
  j["peers"] = std::move(peers);
  writeJSON(res, 200, j);
}

const Endpoint BGPViewsHandler::kGetBGPPathHalfLife = {
.summary = "How long BGP paths last",
    .params = Params({{{.name = "group", .description = "How the answer is grouped."},
         {.name = "asn", .description = "An AS number."}}, kAFScopeParams(), kWindowParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPPathHalfLife(Request& req, Response& res) {
  const Input in(req, kGetBGPPathHalfLife);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto w = parseWindowParams(res, in);
  if (!w) return;
  std::string group = Q(in, "group");
  if (group.empty()) group = "peer";
  if (group != "peer" && group != "origin") return writeError(res, 400, "group must be peer or origin");
  uint32_t origin = 0;
  if (std::string a = Q(in, "asn"); !a.empty()) {
    auto v = ASNumber(a);
    if (!v) return writeError(res, 400, "invalid asn");
    origin = *v;
  }
  auto rows = st_.analytics.ListBGPPathHalfLife(req.ctx, *f, w->from, w->to, group, origin);
  if (!rows) return writeInternalError(res, rows.error(), "bgp path half-life");
  auto full = st_.bgp.BGPHasFullRIBHistoryAt(req.ctx, {f->ASID}, w->to);
  if (!full) return writeInternalError(res, full.error(), "bgp path half-life gate");
  json j;
  j["from"] = w->from;
  j["full_available"] = *full;
  j["group"] = group;
  j["rows"] = Arr(*rows);
  j["to"] = w->to;
  writeJSON(res, 200, j);
}

const Endpoint BGPViewsHandler::kGetBGPBlindSpots = {
.summary = "Where the BMP feeds miss BGP changes",
    .params = Params({kAFScopeParams(), kWindowParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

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
  j["ledger"] = ToJSON(*ledger);
  j["to"] = w->to;
  writeJSON(res, 200, j);
}

const Endpoint BGPViewsHandler::kGetBGPChurnShapes = {
.summary = "The shapes of BGP churn",
    .params = Params({kAFScopeParams(), kWindowParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPChurnShapes(Request& req, Response& res) {
  const Input in(req, kGetBGPChurnShapes);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto w = parseWindowParams(res, in);
  if (!w) return;
  auto shapes = st_.analytics.ListBGPChurnShapes(req.ctx, w->from, w->to, *f);
  if (!shapes) return writeInternalError(res, shapes.error(), "bgp churn shapes");
  json j;
  j["from"] = w->from;
  j["to"] = w->to;
  j["peers"] = Arr(shapes->Peers);
  j["full_available"] = shapes->FullHistory;
  writeJSON(res, 200, j);
}

}  // namespace lantix::api::handlers
