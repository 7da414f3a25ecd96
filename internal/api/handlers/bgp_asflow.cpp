// How the routes of one AS flow through neighbour, transit and origin ASes: the
// AS-flow graph (with edge presence over a window), the movers between two instants
// and the detail of one AS; and the filter and window parsers the other BGP analytics
// views share.
#include <chrono>
#include <cctype>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/api/handlers/scope.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {
// The number also appears as text in the pin_asns description of the endpoint table and in the
// handler's refusal message, so a change here has to be carried to both.
constexpr size_t kMaxPinASNs = 50;
}  // namespace

// Builds the store filter from the query parameters. On a bad value it writes the 400 itself and
// returns nullopt, so a caller must then return at once without writing another response. The
// address family is tested before as_id, so a request with both wrong hears about af first.
std::optional<store::BGPHistoryFilter> BGPViewsHandler::asFlowFilter(Response& res, const Input& req) const {
  const std::string af = Q(req, "af");
  // An absent af passes and leaves the filter's address family empty; a value that is present must
  // match one of the two spellings exactly, so "IPv4" is refused.
  if (!af.empty() && af != "ipv4" && af != "ipv6") {
    writeError(res, 400, "af must be ipv4 or ipv6");
    return std::nullopt;
  }
  store::BGPHistoryFilter f;
  f.ASID = Q(req, "as_id");
  if (f.ASID.empty()) {
    writeError(res, 400, "as_id is required");
    return std::nullopt;
  }
  // These two are optional and are copied as they arrive, empty when absent. This function does
  // not look at their format; the endpoint tables declare them as UUIDs.
  f.RoutingDomainID = Q(req, "routing_domain_id");
  f.DeviceID = Q(req, "device_id");
  f.AddressFamily = af;
  return f;
}

// Reads the from and to pair under the same contract as asFlowFilter: nullopt means the 400 has
// already been written. A returned window has a start strictly before its end, which the callers
// rely on when they hand both ends to the store or derive a bucket width from them.
std::optional<BGPViewsHandler::Window> BGPViewsHandler::parseWindowParams(Response& res, const Input& req) const {
  const std::string from = Q(req, "from"), to = Q(req, "to");
  if (from.empty() || to.empty()) {
    // One message covers either end being absent. The movers and detail tables carry the same text
    // in their .missing entries, so the wordings should change together.
    writeError(res, 400, "from and to are required (RFC3339)");
    return std::nullopt;
  }
  // The start is parsed before the end, so when both are malformed the response names from. The
  // parser's own message is appended to tell the client what was wrong with the value.
  auto f = ParseRFC3339(from);
  if (!f) {
    writeError(res, 400, "invalid from parameter: " + f.error().message());
    return std::nullopt;
  }
  auto t = ParseRFC3339(to);
  if (!t) {
    writeError(res, 400, "invalid to parameter: " + t.error().message());
    return std::nullopt;
  }
  // Written as a negated less-than so that equal instants are refused too: from and to both at
  // 12:00:00Z give a 400, because an empty window has nothing to compare or divide into buckets.
  if (!(*f < *t)) {
    writeError(res, 400, "from must be before to");
    return std::nullopt;
  }
  return Window{*f, *t};
}

// The handler builds its Input from this table, so a parameter it reads should be declared here.
// Limits are stated twice: top_origins has default 30 and maximum 200 here and again in the
// handler's BoundedCount call, and presence_buckets likewise has 96 and 200. Entries marked
// checked_by_handler have their test and error text in the handler body.
const Endpoint BGPViewsHandler::kGetBGPASFlowGraph = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "The AS-level flow graph of an AS's routes",
    .params = Params({{{.name = "source", .description = "The source of the data: the best paths, or every candidate path (live, or as recorded when `at` is more than a minute away); another value is refused.", .enumeration = {"best", "candidates"}, .default_value = "best", .invalid = "source must be best or candidates"},
         {.name = "rank_by", .description = "What the origins are ranked by.", .enumeration = {"origins", "via_transit"}, .checked_by_handler = true},
         {.name = "rank_at", .type = ParamType::kDateTime, .description = "The instant the origins are ranked at (RFC 3339)."},
         {.name = "center_asn", .type = ParamType::kInteger, .description = "The AS number the graph is centred on.", .minimum = 1, .maximum = 4294967295, .checked_by_handler = true},
         {.name = "pin_asns", .description = "AS numbers (1 to 4294967295) always shown, at most 50, separated by commas; empty items are skipped.", .checked_by_handler = true, .pattern = "^[0-9\\s,]*$"},
         {.name = "presence_from", .type = ParamType::kDateTime, .description = "The start of the presence strip (RFC 3339)."},
         {.name = "presence_to", .type = ParamType::kDateTime, .description = "The end of the presence strip (RFC 3339)."},
         {.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}, .checked_by_handler = true},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "top_origins", .type = ParamType::kInteger, .description = "The top origins. A value that is no number or below 1 reads as 30, one above 200 as 200.", .default_value = "30", .minimum = 1, .maximum = 200, .lenient = true},
         {.name = "presence_buckets", .type = ParamType::kInteger, .description = "The presence buckets. A value that is no number or below 1 reads as 96, one above 200 as 200.", .default_value = "96", .minimum = 1, .maximum = 200, .lenient = true}}, kAtParams()}),
    .answers = {{.status = 200,
                 .description = "Where the AS's routes go at the instant: the AS itself, its neighbours, the transit ASes "
                                "and the origins, each weighted by route entries; the lighter origins fold into one bucket.",
                 .schema = httpd::Object(R"("at":{"type":"string","format":"date-time"},
                     "self_asn":{"type":"integer","minimum":0,"maximum":4294967295},
                     "nodes":{"type":"array","items":{"type":"object","required":["asn","role","count"],
                       "properties":{"asn":{"type":"integer","minimum":0,"maximum":4294967295},
                         "role":{"type":"string","enum":["self","neighbor","origin","transit","other"]},
                         "count":{"type":"integer","minimum":0,"description":"Route entries through this AS."},
                         "sessions_down":{"type":"boolean","description":"A session to this neighbour is down."},
                         "parent":{"type":"integer","minimum":0,"maximum":4294967295,"description":"The AS in front of it on the tree."},
                         "hop":{"type":"integer","minimum":0,"description":"Its distance from the AS itself, in AS hops."},
                         "originated":{"type":"integer","minimum":0,"description":"Prefixes it originates."},
                         "space":{"type":"integer","minimum":0,"description":"The IPv4 addresses those prefixes cover."},
                         "deagg":{"type":"number","description":"How far its prefixes are split up (prefixes over the aggregates they form)."},
                         "reach":{"type":"integer","minimum":0},"reach_space":{"type":"integer","minimum":0},
                         "offering_peers":{"type":"integer","minimum":0}}}},
                     "edges":{"type":"array","items":{"type":"object","required":["from","to","count"],
                       "properties":{"from":{"type":"integer","minimum":0,"maximum":4294967295},
                         "to":{"type":"integer","minimum":0,"maximum":4294967295,"description":"0: the bucket of folded origins."},
                         "count":{"type":"integer","minimum":0},
                         "presence":{"type":"string","pattern":"^[01]*$",
                           "description":"With presence_from and presence_to: one character per bucket of that window, 1 where the edge was in use."}}}},
                     "other":{"type":"object","required":["origins","count"],"description":"The bucket the lighter origins fold into.",
                       "properties":{"origins":{"type":"integer","minimum":0},"count":{"type":"integer","minimum":0}}},
                     "unit":{"type":"string","enum":["best_path_entries","candidate_entries"],"description":"What the counts count."},
                     "truncated":{"type":"boolean"},
                     "source":{"type":"string","enum":["best","candidates"]},
                     "data_source":{"type":"string","enum":["live","history"],"description":"Where the candidate paths came from."},
                     "available":{"type":"boolean","description":"False when the data the source needs is not recorded."},
                     "rib_modes":{"type":"array","items":{"type":"string"},"description":"The RIB modes of the AS's BMP targets."},
                     "scope_warning":{"type":"string"},
                     "presence_buckets":{"type":"integer","minimum":1},
                     "presence_from":{"type":"string","format":"date-time"},"presence_to":{"type":"string","format":"date-time"},
                     "off_tree_pct":{"type":"number","description":"The share of the route entries the tree does not show, in percent."},
                     "deep_pct":{"type":"number","description":"The share beyond the tree's depth, in percent."},
                     "origins_total":{"type":"integer","minimum":0},"origin_mass":{"type":"integer","minimum":0},
                     "spine":{"type":"array","items":{"type":"object","required":["asn","reach","coverage_pct"],
                       "properties":{"asn":{"type":"integer","minimum":0,"maximum":4294967295},
                         "reach":{"type":"integer","minimum":0},"reach_space":{"type":"integer","minimum":0},
                         "coverage_pct":{"type":"number"},"folded_origins":{"type":"integer","minimum":0},
                         "folded_count":{"type":"integer","minimum":0},"folded_space":{"type":"integer","minimum":0}}}},
                     "folds":{"type":"array","items":{"type":"object","required":["anchor_asn","origins","count"],
                       "properties":{"anchor_asn":{"type":"integer","minimum":0,"maximum":4294967295},
                         "origins":{"type":"integer","minimum":0},"count":{"type":"integer","minimum":0},
                         "space":{"type":"integer","minimum":0}}}},
                     "via_transit":{"type":"object","required":["candidates","space_total","named_space"],
                       "properties":{"candidates":{"type":"integer","minimum":0},"space_total":{"type":"integer","minimum":0},
                         "named_space":{"type":"integer","minimum":0}}},
                     "rank_by":{"type":"string","enum":["origins","via_transit"]},"rank_note":{"type":"string"},
                     "rank_at":{"type":"string","format":"date-time"},
                     "center_asn":{"type":"integer","minimum":0,"maximum":4294967295})",
                                         {"at", "self_asn", "nodes", "edges", "unit", "truncated", "source", "available"})}},
    .errors = {400, 404, 500},
};

// Runs in three stages: turn the parameters into a filter, an instant and graph options; fetch the
// graph from the store; then, if a presence window is given and the graph is built from best
// paths, run a second query and write its result into the graph's edges. The response body is
// written at the very end, so every earlier stage can still answer with an error instead.
void BGPViewsHandler::GetBGPASFlowGraph(Request& req, Response& res) {
  const Input in(req, kGetBGPASFlowGraph);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  // The clock is read once and reused, so the distance of `at` from now and the default instant of
  // the graph are measured against the same moment.
  const Time current = now();
  // Two outcomes have to be told apart: nullopt means the request was refused and the response is
  // done, while a Time{} value means that no `at` was given and the graph is for the current
  // instant.
  auto at = parseAtParam(res, in, current);
  if (!at) return;
  const bool at_given = *at != Time{};
  store::ASFlowGraphOpts opts;
  const std::string source = Q(in, "source");
  if (source.empty() || source == "best") {
    opts.Source = "best";
  } else if (source == "candidates") {
    // The distance is taken without sign, so an `at` ahead of the clock counts the same as one
    // behind it. Without an `at` the distance is zero.
    const auto off = at_given ? (*at > current ? *at - current : current - *at) : std::chrono::nanoseconds{};
    // The comparison is strict. An `at` 45 seconds or exactly 60 seconds away still selects the
    // live candidates, and one 61 seconds away selects the recorded ones. The client does not
    // choose between the two; it asks for "candidates" and the distance decides.
    opts.Source = at_given && off > std::chrono::seconds(60) ? "candidates_history" : "candidates_live";
  } else {
    return writeError(res, 400, "source must be best or candidates");
  }
  // The store gets a concrete instant in every case, also for the live candidates, where a given
  // `at` within the minute is passed on unchanged rather than replaced by the current time.
  const Time when = at_given ? *at : current;
  // Out-of-range input is adjusted rather than refused: as the table describes it, 0 or "abc"
  // reads as 30 and 500 reads as 200. The result therefore fits an int, which makes the cast
  // harmless.
  opts.TopOrigins = static_cast<int>(BoundedCount(in, "top_origins", 30, 200));
  opts.RankBy = Q(in, "rank_by");
  // An empty rank_by is let through and reaches the store as an empty string; the handler does not
  // fill in a default of its own.
  if (!opts.RankBy.empty() && opts.RankBy != "origins" && opts.RankBy != "via_transit")
    return writeError(res, 400, "rank_by must be origins or via_transit");
  // The ranking instant is separate from the graph's instant, so origins can be ranked as of one
  // time and drawn as of another. When the parameter is absent, RankAt keeps the default value of
  // the options struct.
  if (std::string ra = Q(in, "rank_at"); !ra.empty()) {
    auto t = ParseRFC3339(ra);
    if (!t) return writeError(res, 400, "invalid rank_at: " + t.error().message());
    opts.RankAt = *t;
  }
  if (std::string c = Q(in, "center_asn"); !c.empty()) {
    auto v = ASNumber(c);
    // Zero is refused separately from unreadable text because 0 is not a usable AS here: in the
    // graph's edges it stands for the bucket of folded origins, so it cannot also name a centre.
    if (!v || *v == 0) return writeError(res, 400, "center_asn must be a valid AS number");
    opts.CenterASN = *v;
  }
  const std::string pins = Q(in, "pin_asns");
  // Walks the list one comma at a time. The bound is <= so that an item after a final comma is
  // still visited, as an empty one: for "65001," the second pass has start 6, equal to the size,
  // finds an empty part, and moves start to 7, which ends the loop. The test for an empty string
  // skips the loop when no pins were sent.
  for (size_t start = 0; start <= pins.size() && !pins.empty();) {
    size_t comma = pins.find(',', start);
    // The last item has no comma after it, so the end of the string takes that role; this also
    // pushes start past the size below and stops the loop.
    if (comma == std::string::npos) comma = pins.size();
    // The view points into pins, which is const and outlives the loop, so trimming moves the
    // view's ends without copying or changing the text.
    std::string_view part(pins.data() + start, comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    // Blank items are skipped and do not count towards the cap: "65001, ,65002" yields two pins.
    if (!part.empty()) {
      auto v = ASNumber(part);
      if (!v || *v == 0) return writeError(res, 400, "pin_asns must be comma-separated AS numbers");
      // Tested before the push, so 50 pins are accepted and the 51st is refused. Repeated numbers
      // are not merged and count separately. An unreadable item is reported before the cap is
      // looked at.
      if (opts.PinASNs.size() == kMaxPinASNs) return writeError(res, 400, "pin_asns is capped at 50");
      opts.PinASNs.push_back(*v);
    }
    start = comma + 1;
  }
  // This has to come before the presence query, which takes the graph's own SelfASN and CenterASN
  // as arguments and whose result is matched against the graph's edges.
  auto graph = st_.analytics.ListBGPASFlowGraph(req.ctx, *f, when, opts);
  if (!graph) return writeInternalError(res, graph.error(), "bgp as-flow graph");

  const std::string pf = Q(in, "presence_from"), pt = Q(in, "presence_to");
  // Presence is optional as a pair. With neither parameter the edges go out without a presence
  // string; with one alone the request is refused, since a single end does not make a window.
  if (!pf.empty() || !pt.empty()) {
    if (pf.empty() || pt.empty()) return writeError(res, 400, "presence_from and presence_to must both be set (RFC3339)");
    auto from = ParseRFC3339(pf);
    if (!from) return writeError(res, 400, "invalid presence_from: " + from.error().message());
    auto to = ParseRFC3339(pt);
    if (!to) return writeError(res, 400, "invalid presence_to: " + to.error().message());
    if (!(*from < *to)) return writeError(res, 400, "presence_from must be before presence_to");
    // Tests the source the store reports in the graph, not the option that was sent. For candidate
    // paths the two presence times are still parsed and validated, but no presence is computed and
    // the three Presence fields of the graph stay unset here.
    if (graph->Source == "best") {
      const int64_t buckets = BoundedCount(in, "presence_buckets", 96, 200);
      // The query takes the number of buckets, unlike the detail query further down, which takes a
      // bucket width. The same clamped count sizes the strings below, so the length the client
      // sees matches what was asked of the store.
      auto presence = st_.analytics.ListBGPASFlowEdgePresence(req.ctx, *f, graph->SelfASN, graph->CenterASN, *from,
                                                              *to, static_cast<int>(buckets));
      if (!presence) return writeInternalError(res, presence.error(), "bgp as-flow edge presence");
      // Iterates by reference because the presence string is stored in the graph's own edges.
      for (auto& e : graph->Edges) {
        // An edge with 0 at either end leads to the folded bucket and not to a real AS, so it has
        // no single AS pair to look up. It is left without a presence string, which differs from a
        // string of zeros.
        if (e.From == 0 || e.To == 0) continue;
        // Starts with every bucket unused. An edge that the presence result does not contain keeps
        // this value, so it is reported as not in use throughout the window.
        std::string bits(static_cast<size_t>(buckets), '0');
        if (auto it = presence->find(store::ASFlowEdgeKey{e.From, e.To}); it != presence->end()) {
          // Both lengths are checked, so a shorter row from the store leaves the remaining buckets
          // at 0 and a longer one is cut off. With 4 buckets and a row of true, false, true the
          // string becomes 1010.
          for (size_t i = 0; i < bits.size() && i < it->second.size(); ++i)
            if (it->second[i]) bits[i] = '1';
        }
        e.Presence = std::move(bits);
      }
      // The count and both ends are returned next to the strings so that a client can map a
      // character's position back to a time, including when the count it asked for was clamped.
      graph->PresenceBuckets = buckets;
      graph->PresenceFrom = *from;
      graph->PresenceTo = *to;
    }
  }
  writeJSON(res, 200, ToJSON(*graph));
}

// Heavy: every AS path in the window is read for its edges, so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetBGPASFlowMovers = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "The AS paths that moved most in a window",
    .params = Params({{{.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}, .checked_by_handler = true},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "from", .type = ParamType::kDateTime, .description = "The window's start (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)", .checked_by_handler = true},
         {.name = "to", .type = ParamType::kDateTime, .description = "The window's end (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)", .checked_by_handler = true},
         {.name = "cap", .type = ParamType::kInteger, .description = "The cap. A value that is no number or below 1 reads as 500, one above 5000 as 5000.", .default_value = "500", .minimum = 1, .maximum = 5000, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "The lanes (from AS to AS) whose route entries moved most between the window's ends.",
                 .schema = httpd::Object(R"("movers":{"type":"array","items":{"type":"object","required":["category","from_as","to_as","count"],
                       "properties":{"category":{"type":"string","enum":["announce","withdraw","upstream_change","path_internal"]},
                         "from_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "to_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "count":{"type":"integer","minimum":0},
                         "sample_prefixes":{"type":"array","maxItems":5,"items":{"type":"string"}}}}},
                     "totals":{"type":"object","description":"Lanes per category, \"unchanged\" included.",
                       "additionalProperties":{"type":"integer","minimum":0}},
                     "truncated":{"type":"boolean","description":"More lanes moved than `cap`."})",
                                         {"movers", "totals", "truncated"})}},
    .errors = {400, 500},
};

// Uses the two shared parsers in order, so a bad af or as_id is reported before a bad window.
// Either parser has already written its response when it returns nullopt, hence the bare returns.
void BGPViewsHandler::GetBGPASFlowMovers(Request& req, Response& res) {
  const Input in(req, kGetBGPASFlowMovers);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto w = parseWindowParams(res, in);
  if (!w) return;
  // Limits how many lanes come back, not how much of the window is examined. A request for 9000
  // becomes 5000, and the answer's truncated flag tells the client when more lanes moved than the
  // cap let through. The numbers 500 and 5000 are repeated in the endpoint table.
  const int64_t cap = BoundedCount(in, "cap", 500, 5000);
  auto movers = st_.analytics.ListBGPASFlowMovers(req.ctx, *f, w->from, w->to, static_cast<int>(cap));
  if (!movers) return writeInternalError(res, movers.error(), "bgp as-flow movers");
  writeJSON(res, 200, ToJSON(*movers));
}

// Heavy: one AS's presence over the window is read from every path that crosses it,
// so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetBGPASDetail = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "One AS in the flow graph, over time",
    .params = Params({{{.name = "asn", .type = ParamType::kInteger, .description = "An AS number (1 to 4294967295).", .required = true, .minimum = 1, .maximum = 4294967295, .missing = "asn is required (a valid AS number)", .checked_by_handler = true},
         {.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}, .checked_by_handler = true},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "from", .type = ParamType::kDateTime, .description = "The window's start (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)", .checked_by_handler = true},
         {.name = "to", .type = ParamType::kDateTime, .description = "The window's end (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)", .checked_by_handler = true},
         {.name = "buckets", .type = ParamType::kInteger, .description = "The buckets. A value that is no number or below 1 reads as 48, one above 200 as 200.", .default_value = "48", .minimum = 1, .maximum = 200, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "One AS over the window: its share of the route entries over time, what it gained and lost, "
                                "its top prefixes, the devices that exit through it and the sessions to it.",
                 .schema = httpd::Object(R"("asn":{"type":"integer","minimum":0,"maximum":4294967295},
                     "role":{"type":"string","enum":["neighbor","origin","transit"]},
                     "count_at_start":{"type":"integer","minimum":0},"count_at_end":{"type":"integer","minimum":0},
                     "share":{"type":"array","items":{"type":"object","required":["t","count"],
                       "properties":{"t":{"type":"string","format":"date-time"},"count":{"type":"integer","minimum":0}}}},
                     "churn":{"type":"object","required":["gained","lost","rerouted"],
                       "properties":{"gained":{"type":"integer","minimum":0},"lost":{"type":"integer","minimum":0},
                         "rerouted":{"type":"integer","minimum":0}}},
                     "top_prefixes":{"type":"array","items":{"type":"object","required":["prefix","device_id"],
                       "properties":{"prefix":{"type":"string"},"device_id":{"type":"string","format":"uuid"}}}},
                     "exits":{"type":"array","items":{"type":"object","required":["device_id","count"],
                       "properties":{"device_id":{"type":"string","format":"uuid"},"count":{"type":"integer","minimum":0}}}},
                     "sessions":{"type":"array","items":{"type":"object","required":["device_id","peer_ip","address_family","state_at_end","flaps"],
                       "properties":{"device_id":{"type":"string","format":"uuid"},"peer_ip":{"type":"string"},
                         "address_family":{"type":"string"},"state_at_end":{"type":"string"},
                         "flaps":{"type":"integer","minimum":0}}}},
                     "shadow":{"type":"object","required":["backup_for","sole_path_for","available"],
                       "properties":{"backup_for":{"type":"integer","minimum":0,"description":"Prefix and device pairs where some, not all, of the received paths pass through it."},
                         "sole_path_for":{"type":"integer","minimum":0,"description":"Prefix and device pairs whose every received path passes through it."},
                         "available":{"type":"boolean","description":"False without received-path data."}}},
                     "half_life":{"type":"object","required":["closed_count","open_count","median_seconds","p90_seconds","available"],
                       "properties":{"closed_count":{"type":"integer","minimum":0},"open_count":{"type":"integer","minimum":0},
                         "median_seconds":{"type":"number"},"p90_seconds":{"type":"number"},"available":{"type":"boolean"}}},
                     "transit_space":{"type":"integer","minimum":0,"description":"The IPv4 addresses of the prefixes it carries in transit."},
                     "transit_prefixes":{"type":"integer","minimum":0})",
                                         {"asn", "role", "count_at_start", "count_at_end", "share", "churn", "top_prefixes", "exits",
                                          "sessions", "shadow", "half_life", "transit_space", "transit_prefixes"})}},
    .errors = {400, 500},
};

// Follows the movers handler, with one more required parameter checked between the filter and the
// window. All parameters are settled before the store is asked, so a bad request does not cost a
// heavy query.
void BGPViewsHandler::GetBGPASDetail(Request& req, Response& res) {
  const Input in(req, kGetBGPASDetail);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto asn = ASNumber(Q(in, "asn"));
  // Text that does not parse and the number 0 get the same answer, worded like the table's
  // .missing entry, so the two should be kept alike.
  if (!asn || *asn == 0) return writeError(res, 400, "asn is required (a valid AS number)");
  auto w = parseWindowParams(res, in);
  if (!w) return;
  const int64_t buckets = BoundedCount(in, "buckets", 48, 200);
  // The store is given a bucket width in place of a count. It is derived from both window ends and
  // the clamped count, so it depends on parseWindowParams having established that from is before
  // to; for the same count, a longer window means wider buckets.
  auto d = st_.analytics.GetBGPASDetail(req.ctx, *f, *asn, w->from, w->to, BucketSeconds(w->from, w->to, buckets));
  if (!d) return writeInternalError(res, d.error(), "bgp as-flow detail");
  writeJSON(res, 200, ToJSON(*d));
}

}  // namespace lantix::api::handlers
