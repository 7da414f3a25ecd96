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
constexpr size_t kMaxPinASNs = 50;
}  // namespace

std::optional<store::BGPHistoryFilter> BGPViewsHandler::asFlowFilter(Response& res, const Input& req) const {
  const std::string af = Q(req, "af");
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
  f.RoutingDomainID = Q(req, "routing_domain_id");
  f.DeviceID = Q(req, "device_id");
  f.AddressFamily = af;
  return f;
}

std::optional<BGPViewsHandler::Window> BGPViewsHandler::parseWindowParams(Response& res, const Input& req) const {
  const std::string from = Q(req, "from"), to = Q(req, "to");
  if (from.empty() || to.empty()) {
    writeError(res, 400, "from and to are required (RFC3339)");
    return std::nullopt;
  }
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
  if (!(*f < *t)) {
    writeError(res, 400, "from must be before to");
    return std::nullopt;
  }
  return Window{*f, *t};
}

const Endpoint BGPViewsHandler::kGetBGPASFlowGraph = {
.summary = "The AS-level flow graph of an AS's routes",
    .params = Params({{{.name = "source", .description = "The source of the data."},
         {.name = "rank_by", .description = "What the origins are ranked by."},
         {.name = "rank_at", .type = ParamType::kDateTime, .description = "The instant the origins are ranked at (RFC 3339)."},
         {.name = "center_asn", .description = "The AS number the graph is centred on."},
         {.name = "pin_asns", .description = "AS numbers always shown, separated by commas."},
         {.name = "presence_from", .type = ParamType::kDateTime, .description = "The start of the presence strip (RFC 3339)."},
         {.name = "presence_to", .type = ParamType::kDateTime, .description = "The end of the presence strip (RFC 3339)."},
         {.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}},
         {.name = "as_id", .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .description = "The routing domain's ID."},
         {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "top_origins", .type = ParamType::kInteger, .description = "The top origins. A value that is no number or below 1 reads as 30, one above 200 as 200.", .default_value = "30", .minimum = 1, .maximum = 200, .lenient = true},
         {.name = "presence_buckets", .type = ParamType::kInteger, .description = "The presence buckets. A value that is no number or below 1 reads as 96, one above 200 as 200.", .default_value = "96", .minimum = 1, .maximum = 200, .lenient = true}}, kAtParams()}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPASFlowGraph(Request& req, Response& res) {
  const Input in(req, kGetBGPASFlowGraph);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  const Time current = now();
  auto at = parseAtParam(res, in, current);
  if (!at) return;
  const bool at_given = *at != Time{};
  store::ASFlowGraphOpts opts;
  const std::string source = Q(in, "source");
  if (source.empty() || source == "best") {
    opts.Source = "best";
  } else if (source == "candidates") {
    const auto off = at_given ? (*at > current ? *at - current : current - *at) : std::chrono::nanoseconds{};
    opts.Source = at_given && off > std::chrono::seconds(60) ? "candidates_history" : "candidates_live";
  } else {
    return writeError(res, 400, "source must be best or candidates");
  }
  const Time when = at_given ? *at : current;
  opts.TopOrigins = static_cast<int>(BoundedCount(in, "top_origins", 30, 200));
  opts.RankBy = Q(in, "rank_by");
  if (!opts.RankBy.empty() && opts.RankBy != "origins" && opts.RankBy != "via_transit")
    return writeError(res, 400, "rank_by must be origins or via_transit");
  if (std::string ra = Q(in, "rank_at"); !ra.empty()) {
    auto t = ParseRFC3339(ra);
    if (!t) return writeError(res, 400, "invalid rank_at: " + t.error().message());
    opts.RankAt = *t;
  }
  if (std::string c = Q(in, "center_asn"); !c.empty()) {
    auto v = ASNumber(c);
    if (!v || *v == 0) return writeError(res, 400, "center_asn must be a valid AS number");
    opts.CenterASN = *v;
  }
  const std::string pins = Q(in, "pin_asns");
  for (size_t start = 0; start <= pins.size() && !pins.empty();) {
    size_t comma = pins.find(',', start);
    if (comma == std::string::npos) comma = pins.size();
    std::string_view part(pins.data() + start, comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) {
      auto v = ASNumber(part);
      if (!v || *v == 0) return writeError(res, 400, "pin_asns must be comma-separated AS numbers");
      if (opts.PinASNs.size() == kMaxPinASNs) return writeError(res, 400, "pin_asns is capped at 50");
      opts.PinASNs.push_back(*v);
    }
    start = comma + 1;
  }
  auto graph = st_.analytics.ListBGPASFlowGraph(req.ctx, *f, when, opts);
  if (!graph) return writeInternalError(res, graph.error(), "bgp as-flow graph");

  const std::string pf = Q(in, "presence_from"), pt = Q(in, "presence_to");
  if (!pf.empty() || !pt.empty()) {
    if (pf.empty() || pt.empty()) return writeError(res, 400, "presence_from and presence_to must both be set (RFC3339)");
    auto from = ParseRFC3339(pf);
    if (!from) return writeError(res, 400, "invalid presence_from: " + from.error().message());
    auto to = ParseRFC3339(pt);
    if (!to) return writeError(res, 400, "invalid presence_to: " + to.error().message());
    if (!(*from < *to)) return writeError(res, 400, "presence_from must be before presence_to");
    if (graph->Source == "best") {
      const int64_t buckets = BoundedCount(in, "presence_buckets", 96, 200);
      auto presence = st_.analytics.ListBGPASFlowEdgePresence(req.ctx, *f, graph->SelfASN, graph->CenterASN, *from,
                                                              *to, static_cast<int>(buckets));
      if (!presence) return writeInternalError(res, presence.error(), "bgp as-flow edge presence");
      for (auto& e : graph->Edges) {
        if (e.From == 0 || e.To == 0) continue;
        std::string bits(static_cast<size_t>(buckets), '0');
        if (auto it = presence->find(store::ASFlowEdgeKey{e.From, e.To}); it != presence->end()) {
          for (size_t i = 0; i < bits.size() && i < it->second.size(); ++i)
            if (it->second[i]) bits[i] = '1';
        }
        e.Presence = std::move(bits);
      }
      graph->PresenceBuckets = buckets;
      graph->PresenceFrom = *from;
      graph->PresenceTo = *to;
    }
  }
  writeJSON(res, 200, ToJSON(*graph));
}

const Endpoint BGPViewsHandler::kGetBGPASFlowMovers = {
.summary = "The AS paths that moved most in a window",
    .params = Params({{{.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}},
         {.name = "as_id", .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .description = "The routing domain's ID."},
         {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "from", .type = ParamType::kDateTime, .description = "The window's start (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)"},
         {.name = "to", .type = ParamType::kDateTime, .description = "The window's end (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)"},
         {.name = "cap", .type = ParamType::kInteger, .description = "The cap. A value that is no number or below 1 reads as 500, one above 5000 as 5000.", .default_value = "500", .minimum = 1, .maximum = 5000, .lenient = true}}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPASFlowMovers(Request& req, Response& res) {
  const Input in(req, kGetBGPASFlowMovers);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto w = parseWindowParams(res, in);
  if (!w) return;
  const int64_t cap = BoundedCount(in, "cap", 500, 5000);
  auto movers = st_.analytics.ListBGPASFlowMovers(req.ctx, *f, w->from, w->to, static_cast<int>(cap));
  if (!movers) return writeInternalError(res, movers.error(), "bgp as-flow movers");
  writeJSON(res, 200, ToJSON(*movers));
}

const Endpoint BGPViewsHandler::kGetBGPASDetail = {
.summary = "One AS in the flow graph, over time",
    .params = Params({{{.name = "asn", .description = "An AS number."},
         {.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}},
         {.name = "as_id", .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .description = "The routing domain's ID."},
         {.name = "device_id", .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "from", .type = ParamType::kDateTime, .description = "The window's start (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)"},
         {.name = "to", .type = ParamType::kDateTime, .description = "The window's end (RFC 3339).", .required = true, .missing = "from and to are required (RFC3339)"},
         {.name = "buckets", .type = ParamType::kInteger, .description = "The buckets. A value that is no number or below 1 reads as 48, one above 200 as 200.", .default_value = "48", .minimum = 1, .maximum = 200, .lenient = true}}}),
    .answers = {{.status = 200, .description = "The answer.", .schema = R"({"type":["object","array"]})"}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBGPASDetail(Request& req, Response& res) {
  const Input in(req, kGetBGPASDetail);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto asn = ASNumber(Q(in, "asn"));
  if (!asn || *asn == 0) return writeError(res, 400, "asn is required (a valid AS number)");
  auto w = parseWindowParams(res, in);
  if (!w) return;
  const int64_t buckets = BoundedCount(in, "buckets", 48, 200);
  auto d = st_.analytics.GetBGPASDetail(req.ctx, *f, *asn, w->from, w->to, BucketSeconds(w->from, w->to, buckets));
  if (!d) return writeInternalError(res, d.error(), "bgp as-flow detail");
  writeJSON(res, 200, ToJSON(*d));
}

}  // namespace lantix::api::handlers
