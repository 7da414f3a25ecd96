// What a part of the network depends on, and what losing one dependency costs. The
// report has a BGP half (per neighbour AS: sessions, prefixes, address space without
// alternative, session stability over a window) and a topology half (link pairs whose
// joint loss cuts devices off, shared-risk groups, critical devices); the impact
// takes one neighbour AS, shared-risk group, device or link pair and lists what is
// cut off with the address space it takes along.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/api/handlers/graph_elements.h"
#include "internal/api/httpd/json_body.h"
#include "internal/store/bgp.h"
#include "internal/store/bgp_analytics.h"
#include "internal/store/hierarchy.h"
#include "internal/store/l2.h"
#include "internal/store/routes.h"
#include "internal/store/search.h"
#include "internal/store/srlg.h"
#include "internal/store/stubs.h"
#include "internal/topology/spf/connectivity.h"

namespace lantix::api::handlers {

namespace spf = topology::spf;

// Expresses a number of addresses as the prefix length of about the same size, rounded to the
// nearest whole length. 256 addresses give 32 - 8 = 24, so "/24"; 400 give 32 - 8.64 = 23.36, so
// "/23". The result is a measure of size for display, not a prefix that exists.
std::string cidrEquivalent(int64_t n) {
  // The logarithm has no usable value at zero or below, so these are answered first. One address
  // also gives "/32", which means the text alone does not tell none from one; the count sent
  // beside it does.
  if (n <= 0) return "/32";
  // The whole IPv4 space and anything above it is "/0", as a length cannot be negative.
  if (n >= (int64_t{1} << 32)) return "/0";
  const double bits = std::max(32.0 - std::log2(static_cast<double>(n)), 0.0);
  return fmt::format("/{:.0f}", bits);
}

namespace {

// "a.b.c.d/len" in strict dotted decimal (no leading zeros, as addresses are written
// everywhere else): the network number and length; false for anything else.
bool ParseIPv4Prefix(std::string_view s, uint32_t& net, int& bits) {
  // Reads the text once from left to right with the cursor i. The two output arguments are written
  // only after the last check has passed, so on false they keep what the caller put there.
  uint32_t addr = 0;
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    // At least one digit is required here, so an empty octet as in "10..0.1/24" is refused before
    // the digits are read.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    const size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    // Reading stops after three digits, so v is at most 999 and cannot overflow. A fourth digit
    // stays under the cursor and fails the check for the dot or the slash that follows. A lone "0"
    // is accepted, "01" is not.
    if (v > 255 || (i - start > 1 && s[start] == '0')) return false;
    addr = (addr << 8) | v;
    if (octet < 3) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i >= s.size() || s[i] != '/') return false;
  ++i;
  const size_t start = i;
  int len = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 2) len = len * 10 + (s[i++] - '0');
  // The cursor has to stand exactly at the end of the text. This refuses "/240", where the digit
  // limit leaves a "0" unread, as well as an empty length, "/33" and "/08".
  if (i != s.size() || i == start || len > 32 || (i - start > 1 && s[start] == '0')) return false;
  bits = len;
  net = len == 0 ? 0 : addr & (~uint32_t{0} << (32 - len));
  return true;
}

}  // namespace

int64_t ipv4UniqueSpace(const std::vector<std::string>& prefixes) {
  // Each prefix as one key: its network number above the size exponent, so that
  // ascending keys order the intervals by start, then by end. Sorted by four passes
  // of an 11-bit radix over the 38 bits.
  std::vector<uint64_t> keys;
  keys.reserve(prefixes.size());
  for (const auto& p : prefixes) {
    uint32_t net = 0;
    int bits = 0;
    if (ParseIPv4Prefix(p, net, bits)) keys.push_back((uint64_t{net} << 6) | static_cast<uint64_t>(32 - bits));
  }
  std::vector<uint64_t> scratch(keys.size());
  // Goes from the lowest digit to the highest. Each pass keeps keys with equal digits in their
  // previous order, and that stability is what lets the later passes build on the earlier ones.
  // Three passes would cover 33 bits and miss the top of the address. The swap at the end of each
  // pass leaves the result in keys.
  for (int shift = 0; shift < 44; shift += 11) {
    // There is one slot more than there are digits because counts are stored one place up. After
    // the running sum count[d] is then the number of keys with a smaller digit, which is the first
    // free position for digit d, and the increment moves it on for the next key.
    size_t count[2049] = {};
    for (uint64_t k : keys) ++count[((k >> shift) & 2047) + 1];
    for (size_t i = 1; i < 2049; ++i) count[i] += count[i - 1];
    for (uint64_t k : keys) scratch[count[(k >> shift) & 2047]++] = k;
    keys.swap(scratch);
  }
  int64_t total = 0;
  int64_t reach = -1;
  for (uint64_t k : keys) {
    const auto start = static_cast<int64_t>(k >> 6);
    // The shift is done in 64 bits because a /0 holds 2^32 addresses, which a 32-bit integer
    // cannot represent. The end is exclusive.
    const int64_t end = start + (int64_t{1} << (k & 63));
    if (end > reach) {
      total += end - std::max(start, reach);
      reach = end;
    }
  }
  return total;
}

namespace {

// The undirected adjacency of the up links between non-collector devices. Links of
// one device pair in different areas (two levels or two protocols over one circuit)
// count as one link, the first; two links of one area stay two, so the pair counts as
// doubled and none of its links is ever critical.
// (std::minmax returns references, here to two temporary views that end with their
// statement: each key holds copies of the views.)
spf::Adjacency DependencyAdjacency(const store::TopologyGraph& g) {
  // The keys of this map and the ones below are views into the strings of g, so g must not change
  // while they are in use. A link end that is missing from the device list is entered by
  // operator[] as false and so is treated as an ordinary device.
  std::unordered_map<std::string_view, bool> collector;
  for (const auto& d : g.Devices) collector[d.ID] = d.IsCollector;
  // First pass: counts the usable links of each device pair by area. The two IDs are put in order,
  // so a link stored as A to B and one stored as B to A fall under the same pair. The count must
  // be complete before the second pass, which has to know about a doubled pair at its first link.
  std::map<std::pair<std::string_view, std::string_view>, std::map<std::string_view, int>> per_area;
  for (const auto& l : g.Links) {
    if (l.State != "up" || collector[l.SourceDeviceID] || collector[l.DestDeviceID]) continue;
    const std::pair<std::string_view, std::string_view> key =
        std::minmax(std::string_view(l.SourceDeviceID), std::string_view(l.DestDeviceID));
    ++per_area[key][l.AreaID];
  }
  std::set<std::pair<std::string_view, std::string_view>> taken;
  spf::Adjacency adj;
  for (const auto& l : g.Links) {
    // The same filter as in the first pass. The two must stay alike, or a pair would be judged by
    // links that are not the ones being added.
    if (l.State != "up" || collector[l.SourceDeviceID] || collector[l.DestDeviceID]) continue;
    const std::pair<std::string_view, std::string_view> key =
        std::minmax(std::string_view(l.SourceDeviceID), std::string_view(l.DestDeviceID));
    const auto& areas = per_area[key];
    // One link in area 1 and one in area 2 give the counts 1 and 1: not doubled, and only the
    // first link enters the graph. Two links in area 1 give the count 2, and then all links of the
    // pair are added, including any in other areas.
    const bool doubled = std::any_of(areas.begin(), areas.end(), [](const auto& a) { return a.second >= 2; });
    if (!doubled && !taken.insert(key).second) continue;
    // Each link is entered from both ends, each with the cost of its own direction, under one link
    // ID that marks the two entries as the same link.
    adj[l.SourceDeviceID].push_back({l.DestDeviceID, l.CostForward, l.ID});
    adj[l.DestDeviceID].push_back({l.SourceDeviceID, l.CostReverse, l.ID});
  }
  return adj;
}

// Grades a neighbour AS by the share of its prefixes without an alternative and by its number of
// sessions. Red needs both a single session and a share above one half: 0.6 over one session is
// red, 0.6 over two is yellow, and exactly 0.5 over one is yellow too. Green is for a share of
// exactly 0, so even a very small one gives yellow.
std::string PeerSeverity(double no_alternative, int sessions) {
  if (no_alternative == 0) return "green";
  if (sessions <= 1 && no_alternative > 0.5) return "red";
  return "yellow";
}

// Uses the steady clock, which does not jump when the system time is set. The value is truncated,
// so work below one millisecond shows as 0.
int64_t ElapsedMillis(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Joins three sources by peer AS: the summary rows, the cards of the single sessions and the path
// lifetimes. The rows decide which ASes appear and in what order; a card or lifetime of an AS
// without a row makes no record of its own. A figure of -1 means not known, which the client must
// tell apart from a real 0.
json peerASSummaryRows(const std::vector<store::PeerASSummary>& rows, const std::vector<store::BGPPeerScorecard>& cards,
                       const std::vector<store::BGPPathHalfLifeRow>& half_life, bool full_rib) {
  // Sums over the sessions of one AS. churn_known separates a churn that is known to be 0 from one
  // that no session could report, since both leave the sum at 0.
  struct Aggregate {
    int64_t flaps = 0, up = 0, window = 0, churn = 0;
    bool churn_known = false;
  };
  std::map<int64_t, Aggregate> per_as;
  int64_t churn_total = 0;
  for (const auto& c : cards) {
    // Seconds are added up and divided later, so each session weighs in by the length of its
    // window. One session up for 3600 of 3600 seconds and another up for 0 of 3600 give 50
    // percent.
    auto& a = per_as[c.PeerAS];
    a.flaps += c.Flaps;
    a.up += c.UptimeSeconds;
    a.window += c.WindowSeconds;
    // -1 opens: not known, left out of both sums.
    if (c.ChurnOpens >= 0) {
      a.churn += c.ChurnOpens;
      a.churn_known = true;
      // The total runs over all cards, including those of ASes that have no summary row, so the
      // shares shown need not add up to 100.
      churn_total += c.ChurnOpens;
    }
  }
  std::map<int64_t, const store::BGPPathHalfLifeRow*> life;
  // Keeps pointers into half_life, which stays alive for the whole call, instead of copying rows.
  // If an AS occurred twice the later row would replace the earlier one.
  for (const auto& h : half_life) life[h.PeerAS] = &h;
  json out = json::array();
  for (const auto& r : rows) {
    json j = {{"peer_as", r.PeerAS},
              {"peer_count", r.PeerCount},
              {"total_prefixes", r.TotalPrefixes},
              {"ipv4_space", r.IPv4Space},
              {"cidr_equiv", cidrEquivalent(r.IPv4Space)},
              {"severity", PeerSeverity(r.NoAlternativeRatio, r.PeerCount)}};
    // The defaults for an AS without cards: the rates, the median and the flaps are unknown, while
    // the two path counts are 0.
    double uptime = -1, churn = -1, median = -1;
    int64_t flaps = -1, closed = 0, open = 0;
    auto a = per_as.find(r.PeerAS);
    // A window of 0 seconds would be a division by zero below, so such an AS is treated like one
    // without cards and keeps the defaults.
    if (a != per_as.end() && a->second.window != 0) {
      flaps = a->second.flaps;
      uptime = static_cast<double>(a->second.up) * 100.0 / static_cast<double>(a->second.window);
      // There are three cases: no session knows its churn, giving -1; the churn is known but
      // nobody had any, giving 0 without dividing 0 by 0; otherwise the AS's share of the total.
      // With 30 opens for this AS and 10 for all others the share is 75.
      churn = !a->second.churn_known ? -1.0
              : churn_total == 0     ? 0.0
                                     : static_cast<double>(a->second.churn) * 100.0 / static_cast<double>(churn_total);
      // Without the full routing history a lifetime would rest on partial data, so the median
      // stays -1 even if a row exists. With it, an AS that has no row gets 0, meaning that no
      // lifetime was recorded rather than that it is unknown.
      if (!full_rib) {
        median = -1;
      } else if (auto h = life.find(r.PeerAS); h != life.end()) {
        median = h->second->MedianSeconds;
        closed = h->second->ClosedCount;
        open = h->second->OpenCount;
      } else {
        median = 0;
      }
    }
    j["flaps"] = flaps;
    j["uptime_pct"] = uptime;
    j["churn_share"] = churn;
    j["median_path_life_s"] = median;
    j["path_life_closed"] = closed;
    j["path_life_open"] = open;
    out.push_back(std::move(j));
  }
  return out;
}

// Lists pairs of links whose joint loss splits the graph, up to a number and a size given by
// bound. Names and shared groups come from callbacks, so this function needs neither the store nor
// the request and can be run on a bare adjacency.
DependencyPairs dependencyCriticalPairs(const topology::spf::Adjacency& adj,
                                        const std::function<std::string(const std::string&)>& name_of,
                                        const std::function<json(const std::string&, const std::string&)>& shared_srlgs,
                                        ListBound bound) {
  // A ring of k links holds k(k-1)/2 pairs: all are counted, the first within the
  // list's count are kept as integers while the search runs, and records (names, two
  // SRLG lookups) are made only for those, in order, until the bytes run out.
  DependencyPairs out;
  auto first = spf::FindFirstCriticalPairs(adj, 3, bound.items);
  out.total = first.total;
  auto edge_json = [&](const spf::Bridge& b) {
    json j = {{"u", b.U}, {"v", b.V}, {"u_name", name_of(b.U)}, {"v_name", name_of(b.V)}};
    // The field is optional in the bridge schema, so a bridge without a link ID omits it instead
    // of sending an empty text.
    if (!b.LinkID.empty()) j["link_id"] = b.LinkID;
    return j;
  };
  size_t bytes = 0;
  for (const auto& p : first.pairs) {
    json row = {{"edge_a", edge_json(p.EdgeA)},
                {"edge_b", edge_json(p.EdgeB)},
                {"small_side", p.SmallSide},
                {"shared_srlgs", shared_srlgs(p.EdgeA.LinkID, p.EdgeB.LinkID)}};
    // A record's size is known only once it is built, so the first one that does not fit has
    // already cost its lookups and is dropped. The loop stops there instead of trying smaller
    // records further on, which keeps the list an unbroken run from the start of the search order.
    const size_t n = EncodeAnswerRecord(row).size();
    if (bytes + n > bound.bytes) break;
    bytes += n;
    out.pairs.push_back(std::move(row));
  }
  // Compares with the full count, so it is true whichever limit was hit, the number of pairs or
  // the bytes.
  out.truncated = out.pairs.size() < out.total;
  return out;
}

// One bridge of a critical pair: its two devices with their display names, and the link.
constexpr std::string_view kDiagBridgeSchema = R"({"type":"object","required":["u","v","u_name","v_name"],
  "properties":{"u":{"type":"string"},"v":{"type":"string"},"u_name":{"type":"string"},"v_name":{"type":"string"},
    "link_id":{"type":"string"}}})";

// The bounds of window appear here, in its message and in the handler's own check, and have to be
// changed together. Three groups of fields are not in the list of always-present ones because the
// handler omits them: as_id with the window times, the sessions, and the observability record.
const Endpoint DiagnosticsHandler::kGetDependencyReport = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
.summary = "Which prefixes and services depend on which devices and links",
    .description = "Over a scope (optional) or an autonomous system; the window counts recent changes.",
    .params = Params({
        kScopeParams(),
        {
            {.name = "as_id", .description = "The autonomous system's ID; absent: the scope's first."},
            {.name = "window", .type = ParamType::kInteger, .description = "Hours of history to weigh.",
             .default_value = "24", .minimum = 1, .maximum = 168, .invalid = "window must be 1..168 hours"},
        },
    }),
    .answers = {{.status = 200,
                 .description = "The peer ASes the AS depends on (-1 where a figure is not known), the link pairs "
                                "whose loss cuts the scope, the SRLGs and cut devices, and the BGP window read.",
                 .schema = httpd::Object(
                     fmt::format(R"("peer_as_summary":{{"type":"array","items":{{"type":"object",
                        "required":["peer_as","peer_count","total_prefixes","ipv4_space","cidr_equiv","severity","flaps",
                          "uptime_pct","churn_share","median_path_life_s","path_life_closed","path_life_open"],
                        "properties":{{"peer_as":{{"type":"integer"}},"peer_count":{{"type":"integer"}},
                          "total_prefixes":{{"type":"integer"}},"ipv4_space":{{"type":"integer"}},
                          "cidr_equiv":{{"type":"string"}},"severity":{{"type":"string","enum":["green","yellow","red"]}},
                          "flaps":{{"type":"integer"}},"uptime_pct":{{"type":"number"}},"churn_share":{{"type":"number"}},
                          "median_path_life_s":{{"type":"number"}},"path_life_closed":{{"type":"integer"}},
                          "path_life_open":{{"type":"integer"}}}}}}}},
                      "critical_pairs":{{"type":"array","items":{{"type":"object",
                        "required":["edge_a","edge_b","small_side","shared_srlgs"],
                        "properties":{{"edge_a":{bridge},"edge_b":{bridge},"small_side":{{"type":"integer"}},
                          "shared_srlgs":{{"type":"array","items":{{"type":"string"}}}}}}}},
                        "description":"The first 2,000 link pairs by small_side, or fewer when their records pass 8 MiB (see critical_pairs_truncated)."}},
                      "critical_pairs_total":{{"type":"integer","minimum":0,"description":"The critical link pairs, listed or not."}},
                      "critical_pairs_truncated":{{"type":"boolean","description":"True when critical_pairs lists fewer pairs than critical_pairs_total."}},
                      "srlg_devices":{{"type":"array","items":{{"type":"object",
                        "required":["type","id","name","member_count","neighbor_count"],
                        "properties":{{"type":{{"type":"string","enum":["srlg","device"]}},"id":{{"type":"string"}},
                          "name":{{"type":"string"}},"member_count":{{"type":"integer"}},
                          "neighbor_count":{{"type":"integer"}}}}}}}},
                      "bgp_available":{{"type":"boolean"}},"as_id":{{"type":"string"}},
                      "peer_sessions":{{"type":"array","description":"The AS's BGP sessions over the window; absent when none.",
                        "items":{{"type":"object","required":["device_id","peer_ip","address_family","peer_as","flaps",
                          "uptime_seconds","window_seconds","churn_opens","last_dump_seconds","last_dump_routes"],
                        "properties":{{"peer_id":{{"type":"string"}},"device_id":{{"type":"string"}},"hostname":{{"type":"string"}},
                          "peer_ip":{{"type":"string"}},"address_family":{{"type":"string"}},"peer_as":{{"type":"integer"}},
                          "peer_type":{{"type":"string"}},"state":{{"type":"string"}},"flaps":{{"type":"integer"}},
                          "uptime_seconds":{{"type":"integer"}},"window_seconds":{{"type":"integer"}},
                          "churn_opens":{{"type":"integer","description":"-1 when not known."}},
                          "last_dump_seconds":{{"type":"number","description":"-1 when not known."}},
                          "last_dump_routes":{{"type":"integer","description":"-1 when not known."}}}}}}}},
                      "observability":{{"type":"object","description":"Where the BGP record of the window has gaps: sessions down, and history suppressed.",
                        "required":["peer_count","peers","suppressions"],"properties":{{
                        "peer_count":{{"type":"integer"}},
                        "peers":{{"type":"array","items":{{"type":"object",
                          "required":["device_id","peer_ip","address_family","peer_as","down_seconds","seed_count"],
                          "properties":{{"device_id":{{"type":"string"}},"peer_ip":{{"type":"string"}},
                            "address_family":{{"type":"string"}},"peer_as":{{"type":"integer"}},
                            "down_seconds":{{"type":"integer"}},
                            "down_intervals":{{"type":"array","items":{{"type":"object","required":["from","to"],"properties":{{
                              "from":{{"type":"string","format":"date-time"}},"to":{{"type":"string","format":"date-time"}}}}}}}},
                            "seed_count":{{"type":"integer"}},"last_seed":{{"type":"string","format":"date-time"}}}}}}}},
                        "suppressions":{{"type":"array","items":{{"type":"object",
                          "required":["bmp_target_id","kind","started_at","suppressed_rows"],"properties":{{
                          "bmp_target_id":{{"type":"string"}},"kind":{{"type":"string"}},
                          "started_at":{{"type":"string","format":"date-time"}},"ended_at":{{"type":"string","format":"date-time"}},
                          "suppressed_rows":{{"type":"integer"}}}}}}}}}}}},
                      "window_from":{{"type":"string","format":"date-time"}},
                      "window_to":{{"type":"string","format":"date-time"}},
                      "full_rib_available":{{"type":"boolean"}},"computation_time_ms":{{"type":"integer"}})",
                                 fmt::arg("bridge", kDiagBridgeSchema)),
                     {"peer_as_summary", "critical_pairs", "critical_pairs_total", "critical_pairs_truncated", "srlg_devices", "bgp_available", "full_rib_available",
                      "computation_time_ms"})}},
    .errors = {400, 500},
};

// Builds the report from two independent halves. The BGP half runs when an AS is known, the
// topology half when the scope has areas; a half that does not run leaves its lists empty and its
// flags false. A request without scope and AS is therefore answered with an empty report, not an
// error. Most lookups that fail end the request, except where noted below.
void DiagnosticsHandler::GetDependencyReport(Request& req, Response& res) {
  const Input in(req, kGetDependencyReport);
  // Taken before the scope is resolved, so that computation_time_ms includes those lookups as
  // well.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> area_ids;
  bool scoped = false;
  // The scope is optional here, so the areas are resolved only if one of these parameters has a
  // value. This is what allows a request that names just an as_id, for which area_ids stays empty.
  for (const char* p : {"area_ids", "area_id", "pi_id", "rd_id", "network_id"}) {
    scoped = scoped || !in.Query(p).value_or("").empty();
  }
  if (scoped) {
    auto resolved = resolveAreaIDs(res, in);
    if (!resolved) return;
    area_ids = std::move(*resolved);
  }
  std::string as_id = in.Query("as_id").value_or("");
  // An as_id from the client wins. Otherwise the first AS found for the areas is used. If the
  // lookup fails because the store is out of reach the request fails; any other failure, like an
  // empty result, leaves as_id empty and the BGP half is skipped.
  if (as_id.empty() && !area_ids.empty()) {
    auto ases = st_.routing_hierarchy.ListASIDsByAreaIDs(req.ctx, area_ids);
    if (!ases && isOutageError(ases.error())) return writeInternalError(res, ases.error(), "resolve dependency AS");
    if (ases && !ases->empty()) as_id = ases->front();
  }
  constexpr int kMaxWindowHours = 168;
  int window = 24;
  if (const std::string w = in.Query("window").value_or(""); !w.empty()) {
    // from_chars takes no leading blanks or plus sign, and the end check refuses trailing text, so
    // "24h" is an error instead of being read as 24. A number too large for int comes back through
    // ec. A missing or empty parameter never gets here and keeps the 24 hours.
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), window);
    if (ec != std::errc() || end != w.data() + w.size() || window < 1 || window > kMaxWindowHours) {
      return writeError(res, 400, fmt::format("window must be 1..{} hours", kMaxWindowHours));
    }
  }

  json summary = json::array(), pairs = json::array(), srlg_devices = json::array();
  size_t pairs_total = 0;
  bool pairs_cut = false;
  bool bgp_available = false, full_rib = false;
  // sessions starts as an array and observability as null. Null marks that nothing was filled in,
  // which is what decides further down whether the field is sent.
  json sessions = json::array(), observability;
  std::string window_from, window_to;
  if (!as_id.empty()) {
    auto rows = st_.bgp_analytics.ListPeerASSummary(req.ctx, as_id);
    if (!rows) return writeInternalError(res, callerInput(rows.error()), "list peer AS summary");
    std::vector<store::PeerASSummary> sorted = *rows;
    // Largest address space first. The sort is stable, so ASes of equal size keep the order the
    // store gave them and the list does not change between two calls with the same data.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.IPv4Space > b.IPv4Space; });
    bgp_available = !sorted.empty();
    // The clock is read once, and the same start and end go into all the queries below, so the
    // cards, lifetimes and gaps describe one and the same window.
    const Time end = now();
    const Time start = end - std::chrono::hours(window);
    auto cards = st_.bgp_analytics.ListBGPPeerScorecards(req.ctx, as_id, start, end);
    if (!cards) return writeInternalError(res, callerInput(cards.error()), "list bgp peer scorecards");
    store::BGPHistoryFilter filter;
    filter.ASID = as_id;
    auto half_life = st_.bgp_analytics.ListBGPPathHalfLife(req.ctx, filter, start, end, "peer_as", 0);
    if (!half_life) return writeInternalError(res, callerInput(half_life.error()), "list peer-as path half-life");
    auto blind = st_.bgp_analytics.ListBGPBlindSpots(req.ctx, filter, start, end);
    if (!blind) return writeInternalError(res, callerInput(blind.error()), "list bgp blind spots");
    // Asks about the end of the window. A false answer does not stop the report: it is passed on
    // as full_rib_available and makes peerASSummaryRows give the median lifetime as -1.
    auto has_full = st_.bgp.BGPHasFullRIBHistoryAt(req.ctx, {as_id}, end);
    if (!has_full) return writeInternalError(res, callerInput(has_full.error()), "full-rib capability");
    full_rib = *has_full;
    // Sessions alone are enough for true: an AS whose sessions delivered no prefixes has no
    // summary rows, but there is still BGP data to show.
    bgp_available = bgp_available || !cards->empty();
    for (const auto& c : *cards) {
      json j;
      to_json(j, c);
      sessions.push_back(std::move(j));
    }
    to_json(observability, *blind);
    window_from = FormatRFC3339(start);
    window_to = FormatRFC3339(end);

    summary = peerASSummaryRows(sorted, *cards, *half_life, full_rib);
  }

  if (!area_ids.empty()) {
    auto graph = st_.search.GetTopologyGraphMulti(req.ctx, area_ids);
    if (!graph) return writeInternalError(res, graph.error(), "get topology graph for dependency report");
    const std::string mode = displayNameMode(req.ctx);
    std::unordered_map<std::string, std::string> names;
    // All names are resolved once up front, so that name_of is a mere map lookup however often a
    // device turns up in pairs. An ID outside the graph gives an empty name.
    for (const auto& d : graph->Devices) {
      names[d.ID] = resolveDisplayName(d.Hostname, d.DNSName, d.RouterID, mode, d.SystemID);
    }
    auto name_of = [&](const std::string& id) {
      auto it = names.find(id);
      return it == names.end() ? std::string() : it->second;
    };
    const spf::Adjacency adj = DependencyAdjacency(*graph);
    // Gives the shared-risk groups that contain both links. With the first link in s1 and s2 and
    // the second in s2 and s3 the result is s2. A failed lookup counts as no shared group, so the
    // pair itself is still reported. This costs up to two store queries for each listed pair,
    // which is why the list is bounded.
    auto shared_srlgs = [&](const std::string& a, const std::string& b) {
      json ids = json::array();
      if (a.empty() || b.empty()) return ids;
      auto first = st_.srlg.ListSRLGsForLink(req.ctx, a);
      // If the first link is in no group there can be none in common, so the second query is
      // saved.
      if (!first || first->empty()) return ids;
      auto second = st_.srlg.ListSRLGsForLink(req.ctx, b);
      if (!second) return ids;
      std::set<std::string> in_first;
      for (const auto& s : *first) in_first.insert(s.ID);
      for (const auto& s : *second) {
        if (in_first.count(s.ID)) ids.push_back(s.ID);
      }
      return ids;
    };
    // No bound is passed, so the default of the declaration applies. The description of
    // critical_pairs in the schema quotes the limits in words and has to follow that default if it
    // changes.
    auto critical = dependencyCriticalPairs(adj, name_of, shared_srlgs);
    pairs = std::move(critical.pairs);
    pairs_total = critical.total;
    pairs_cut = critical.truncated;
    // The groups are listed by network, and the network is that of the first device in the graph;
    // they are not filtered by area. This part is optional: if either lookup fails, the groups are
    // missing from srlg_devices and the report goes on.
    if (!graph->Devices.empty()) {
      if (auto net = st_.l2.GetNetworkIDForDevice(req.ctx, graph->Devices.front().ID); net && !net->empty()) {
        if (auto groups = st_.srlg.ListSRLGs(req.ctx, *net); groups) {
          for (const auto& s : *groups) {
            // Groups and devices share one list and one record shape in which both counts are
            // required. The one that does not apply is 0: neighbor_count for a group, member_count
            // for a device.
            srlg_devices.push_back({{"type", "srlg"}, {"id", s.ID}, {"name", s.Name},
                                    {"member_count", s.MemberCount}, {"neighbor_count", 0}});
          }
        }
      }
    }
    // Devices whose own loss splits the graph. They come from the same adjacency as the pairs, so
    // collectors and links that are down play no part here either.
    for (const auto& ap : spf::ArticulationPoints(adj)) {
      std::set<std::string_view> neighbours;
      if (auto it = adj.find(ap.DeviceID); it != adj.end()) {
        // A set, because two links to the same device are two edges but one neighbour. Edges to X,
        // X and Y give a count of 2.
        for (const auto& e : it->second) neighbours.insert(e.Target);
      }
      srlg_devices.push_back({{"type", "device"}, {"id", ap.DeviceID}, {"name", name_of(ap.DeviceID)},
                              {"member_count", 0}, {"neighbor_count", neighbours.size()}});
    }
  }

  json out = {{"peer_as_summary", summary},
              {"critical_pairs", pairs},
              {"critical_pairs_total", pairs_total},
              {"critical_pairs_truncated", pairs_cut},
              {"srlg_devices", srlg_devices},
              {"bgp_available", bgp_available}};
  if (!as_id.empty()) out["as_id"] = as_id;
  if (!sessions.empty()) out["peer_sessions"] = sessions;
  if (!observability.is_null()) out["observability"] = observability;
  // Both times are set together in the BGP half, so testing one of them is enough. Without an AS
  // no window was read, and none is reported.
  if (!window_from.empty()) {
    out["window_from"] = window_from;
    out["window_to"] = window_to;
  }
  out["full_rib_available"] = full_rib;
  out["computation_time_ms"] = ElapsedMillis(started);
  writeJSON(res, 200, out);
}

namespace {

// What a scenario takes out of the network, as IDs. The graph walk looks at these two sets and not
// at the scenario type, so a new kind of failure only has to fill them in.
struct Failures {
  std::set<std::string> devices, links;
};

}  // namespace

// No field is marked as required in the body schema; the handler checks scenario_type and
// scenario_id itself and answers with its own messages. The three parts peer_as_dependency,
// isolated_devices and prefix_impact are likewise missing from the list of required answer fields,
// since which of them appear depends on the scenario and the scope.
const Endpoint DiagnosticsHandler::kPostDependencyImpact = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
.summary = "What a scenario (a stored what-if or a failure) would take from the dependencies",
    .body = R"({"type":"object","properties":{"as_id":{"type":"string"},"pi_id":{"type":"string"},
        "scenario_id":{"type":"string"},"scenario_type":{"type":"string"},
        "area_ids":{"type":"array","maxItems":1000,"description":"At most 1,000 areas; each counted once.","items":{"type":"string","format":"uuid"}},
        "prefix_limit":{"type":"integer","minimum":0},"prefix_offset":{"type":"integer","minimum":0}}})",
    .body_example = R"({"pi_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11","scenario_type":"device","scenario_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21"})",
    .answers = {{.status = 200,
                 .description = "The impact: for a peer AS the prefixes that depend on it, otherwise the devices cut off "
                                "from the largest part and the address space they take along.",
                 .schema = httpd::Object(R"("scenario_type":{"type":"string","enum":["peer_as","srlg","device","critical_pair"]},
                    "scenario_id":{"type":"string","description":"The peer AS number, SRLG ID, device ID, or two link IDs joined by a comma."},
                    "peer_as_dependency":{"type":"object","description":"peer_as only.",
                      "required":["total_prefixes","no_alternative","with_alternative","ipv4_space_lost","cidr_equiv",
                        "transit_prefixes","prefixes","prefix_total","prefix_limit","prefix_offset"],"properties":{
                      "total_prefixes":{"type":"integer"},"no_alternative":{"type":"integer"},"with_alternative":{"type":"integer"},
                      "ipv4_space_lost":{"type":"integer","description":"IPv4 addresses without an alternative."},
                      "cidr_equiv":{"type":"string","description":"That space as a prefix length (/N)."},
                      "transit_prefixes":{"type":"integer"},
                      "prefixes":{"type":"array","items":{"type":"object","required":["prefix","has_alternative","ipv4_space","cidr_equiv"],
                        "properties":{"prefix":{"type":"string"},"has_alternative":{"type":"boolean"},"ipv4_space":{"type":"integer"},
                        "cidr_equiv":{"type":"string"},"origin_as":{"type":"integer"}}}},
                      "prefix_total":{"type":"integer"},"prefix_limit":{"type":"integer"},"prefix_offset":{"type":"integer"}}},
                    "isolated_devices":{"type":"array","description":"Absent when nothing is cut off.","items":{"type":"object",
                      "required":["device_id","router_id","stub_networks","external_routes","ipv4_space","cidr_equiv"],"properties":{
                      "device_id":{"type":"string","format":"uuid"},"router_id":{"type":"string"},
                      "hostname":{"type":"string","description":"The display name."},
                      "stub_networks":{"type":"integer"},"external_routes":{"type":"integer"},
                      "ipv4_space":{"type":"integer"},"cidr_equiv":{"type":"string"}}}},
                    "prefix_impact":{"type":"object","required":["excluded_external_routes","total_stub_networks",
                        "total_external_routes","total_ipv4_space","cidr_equiv"],"properties":{
                      "excluded_external_routes":{"type":"integer","description":"External routes of the cut-off devices that their area types forbid."},
                      "total_stub_networks":{"type":"integer"},"total_external_routes":{"type":"integer"},
                      "total_ipv4_space":{"type":"integer"},"cidr_equiv":{"type":"string"}}},
                    "computation_time_ms":{"type":"integer"})",
                                         {"scenario_type", "scenario_id", "computation_time_ms"})}},
    .errors = {400, 404, 500},
};

// Checks the body, settles the AS and the areas, then takes one of two ways. A peer_as scenario is
// answered from BGP data alone and returns early. The others become sets of failed devices and
// links, the graph is walked without them, and the devices outside the largest remaining part are
// listed with their address space.
void DiagnosticsHandler::PostDependencyImpact(Request& req, Response& res) {
  const Input in(req, kPostDependencyImpact);
  in.ExpectBody();
  json body;
  // An oversized body has its own status and message. All other faults, and valid JSON that is not
  // an object, give the same 400; the object check is needed because the key lookups below assume
  // one.
  if (const auto fault = httpd::ReadJSONBody(req, body); fault == httpd::BodyFault::kTooLarge) {
    return writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, "invalid JSON body"));
  } else if (fault != httpd::BodyFault::kNone || !body.is_object()) {
    return writeError(res, 400, "invalid JSON body");
  }
  // Both readers return false only for a value of the wrong type. A missing or null field returns
  // true and leaves the variable at its default, so the defaults are set where the variables are
  // declared.
  auto text = [&](const char* key, std::string& out) {
    if (!body.contains(key) || body[key].is_null()) return true;
    if (!body[key].is_string()) return false;
    out = body[key].get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, int64_t& out) {
    if (!body.contains(key) || body[key].is_null()) return true;
    // A number written with a fraction, such as 5.0, is parsed as floating point and refused
    // rather than rounded.
    if (!body[key].is_number_integer()) return false;
    out = body[key].get<int64_t>();
    return true;
  };
  std::string type, id, pi_id, as_id;
  std::vector<std::string> area_ids;
  int64_t prefix_limit = 0, prefix_offset = 0;
  bool ok = text("scenario_type", type) && text("scenario_id", id) && text("pi_id", pi_id) && text("as_id", as_id) &&
            integer("prefix_limit", prefix_limit) && integer("prefix_offset", prefix_offset);
  if (ok && body.contains("area_ids") && !body["area_ids"].is_null()) {
    ok = body["area_ids"].is_array();
    // If the value is not an array the loop runs over an empty one instead. Iterating over a lone
    // json string would visit that string as if it were an element.
    for (const auto& a : ok ? body["area_ids"] : json::array()) {
      if (!a.is_string()) {
        ok = false;
        break;
      }
      area_ids.push_back(a.get<std::string>());
    }
  }
  if (!ok) return writeError(res, 400, "invalid JSON body");
  if (type != "srlg" && type != "device" && type != "peer_as" && type != "critical_pair") {
    return writeError(res, 400, "invalid scenario_type: must be peer_as, srlg, device, or critical_pair");
  }
  if (id.empty()) return writeError(res, 400, "scenario_id is required");
  // Returns without writing, so it relies on bodyUUIDs having sent the answer when an ID is
  // malformed. The check comes before the IDs go into store queries.
  if (!bodyUUIDs(res, "area_ids", area_ids)) return;
  const auto started = std::chrono::steady_clock::now();
  json out = {{"scenario_type", type}, {"scenario_id", id}};

  // A lookup that fails for want of the data leaves its part of the scope empty; one
  // the server could not do (the database down, the time spent) fails the request,
  // which an empty scope would answer with an empty impact.
  if (as_id.empty() && !area_ids.empty()) {
    auto ases = st_.routing_hierarchy.ListASIDsByAreaIDs(req.ctx, area_ids);
    if (!ases && isOutageError(ases.error())) return writeInternalError(res, ases.error(), "resolve impact AS");
    if (ases && !ases->empty()) as_id = ases->front();
  }
  // Areas given in the body take precedence; the protocol instance is expanded to its areas only
  // when none were given.
  std::vector<std::string> scope = area_ids;
  if (scope.empty() && !pi_id.empty()) {
    auto listed = st_.hierarchy.ListAreaIDsByProtocolInstance(req.ctx, pi_id);
    if (!listed && isOutageError(listed.error())) return writeInternalError(res, listed.error(), "list impact areas");
    if (listed) scope = *listed;
  }

  // Depends on an AS and not on areas, so it comes before the check for a topology scope. The
  // as_id may have been found from area_ids above, which is why the message offers them as an
  // alternative.
  if (type == "peer_as") {
    if (as_id.empty()) {
      return writeError(res, 400, "as_id is required for peer_as scenario (or provide area_ids)");
    }
    int64_t peer_as = 0;
    // The whole text has to be a number: "65001x" stops before the end and is refused, and so is
    // an empty remainder after a sign.
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), peer_as);
    if (ec != std::errc() || end != id.data() + id.size()) {
      return writeError(res, 400, "scenario_id must be a valid AS number for peer_as scenario");
    }
    // No limit, 0 or a negative one means 500, and anything above 5000 is cut to 5000. The
    // comparison is made in 64 bits before narrowing to int, so a huge value cannot wrap around.
    // The values in effect are sent back, which a client needs for finding the next page.
    const int limit = prefix_limit <= 0 ? 500 : static_cast<int>(std::min<int64_t>(prefix_limit, 5000));
    const int offset = prefix_offset < 0 ? 0 : static_cast<int>(std::min<int64_t>(prefix_offset, INT32_MAX));
    auto dep = st_.bgp_analytics.GetPeerASDependency(req.ctx, as_id, peer_as, limit, offset);
    if (!dep) return writeInternalError(res, callerInput(dep.error()), "get peer AS dependency");
    json prefixes = json::array();
    for (const auto& p : dep->Prefixes) {
      json j = {{"prefix", p.Prefix}, {"has_alternative", p.HasAlternative}, {"ipv4_space", p.IPv4Space},
                {"cidr_equiv", cidrEquivalent(p.IPv4Space)}};
      // The field is left out when the origin is not known, so a client never sees a placeholder
      // number.
      if (p.OriginAS) j["origin_as"] = *p.OriginAS;
      prefixes.push_back(std::move(j));
    }
    out["peer_as_dependency"] = {{"total_prefixes", dep->TotalPrefixes},
                                 {"no_alternative", dep->NoAlternative},
                                 {"with_alternative", dep->WithAlternative},
                                 {"ipv4_space_lost", dep->IPv4SpaceLost},
                                 {"cidr_equiv", cidrEquivalent(dep->IPv4SpaceLost)},
                                 {"transit_prefixes", dep->TransitPrefixes},
                                 {"prefixes", prefixes},
                                 {"prefix_total", dep->PrefixTotal},
                                 {"prefix_limit", limit},
                                 {"prefix_offset", offset}};
    out["computation_time_ms"] = ElapsedMillis(started);
    return writeJSON(res, 200, out);
  }

  // A protocol instance that has no areas passes this check, as pi_id is set. The scope is then
  // empty, the graph part is skipped, and the answer carries neither isolated_devices nor
  // prefix_impact.
  if (pi_id.empty() && scope.empty()) {
    return writeError(res, 400, "pi_id or area_ids is required for " + type + " scenario");
  }
  Failures failed;
  if (type == "srlg") {
    auto group = st_.srlg.GetSRLGWithMembers(req.ctx, id);
    if (!group) return writeInternalError(res, group.error(), "get SRLG members for impact");
    failed.links.insert(group->MemberLinkIDs.begin(), group->MemberLinkIDs.end());
  } else if (type == "device") {
    // Only the device is marked. Its links need no entry, because the walk ignores a link with an
    // end that did not survive.
    failed.devices.insert(id);
  } else {
    // Splits at the first comma. For "a," the second part is an empty text, which is valid for
    // substr at the very end and is removed below, so the scenario fails just link a.
    const size_t comma = id.find(',');
    if (comma == std::string::npos) {
      return writeError(res, 400, "critical_pair scenario_id must be 'linkA_id,linkB_id'");
    }
    failed.links.insert(id.substr(0, comma));
    failed.links.insert(id.substr(comma + 1));
  }
  failed.links.erase("");  // an empty link ID fails nothing

  if (!scope.empty()) {
    auto graph = st_.search.GetTopologyGraphMulti(req.ctx, scope);
    if (!graph) {
      // Wraps the error with the step that failed but keeps its code, so that writeInternalError
      // can still judge the cause.
      return writeInternalError(res, Error(graph.error().code(), "load topology: " + graph.error().message()),
                                "compute dependency impact");
    }
    const std::string mode = displayNameMode(req.ctx);
    // Collectors are left out: a collector hangs off its router over a tunnel, and its
    // being cut off with that router is no loss of the network's.
    std::map<std::string, const store::Device*> survivors;  // by ID, so parts are found in one order
    // The map holds pointers into graph->Devices, which must stay unchanged until the answer is
    // built. A failed device is no survivor, so it does not show up among the cut-off devices and
    // its own prefixes are not counted as taken along.
    for (const auto& d : graph->Devices) {
      if (!d.IsCollector && !failed.devices.count(d.ID)) survivors.emplace(d.ID, &d);
    }
    std::unordered_map<std::string_view, std::vector<std::string_view>> neighbours;
    for (const auto& l : graph->Links) {
      if (l.State != "up" || failed.links.count(l.ID)) continue;
      // With both ends required to survive, links of the failed device and of collectors drop out
      // here. Parallel links put a neighbour in the list twice, which does no harm as the walk
      // visits each device once.
      if (!survivors.count(l.SourceDeviceID) || !survivors.count(l.DestDeviceID)) continue;
      neighbours[l.SourceDeviceID].push_back(l.DestDeviceID);
      neighbours[l.DestDeviceID].push_back(l.SourceDeviceID);
    }
    std::unordered_map<std::string_view, int> part_of;
    std::vector<int> sizes;
    // Walks the graph breadth first from each device not yet reached; each such start opens a new
    // part. In a chain A-B-C-D-E with B failed, A forms part 0 of size 1 and C starts part 1,
    // which grows to 3 with D and E.
    for (const auto& [start, _] : survivors) {
      if (part_of.count(start)) continue;
      const int part = static_cast<int>(sizes.size());
      sizes.push_back(0);
      std::deque<std::string_view> queue{start};
      // A device is assigned its part when it is queued, not when it is taken out, so it cannot be
      // queued twice. Its size is counted on removal, once for each device.
      part_of[start] = part;
      while (!queue.empty()) {
        const std::string_view u = queue.front();
        queue.pop_front();
        ++sizes[part];
        // operator[] gives an empty list for a device without usable links, which then remains a
        // part of size 1.
        for (const auto& v : neighbours[u]) {
          if (part_of.emplace(v, part).second) queue.push_back(v);
        }
      }
    }
    int main_part = -1;
    for (int p = 0; p < static_cast<int>(sizes.size()); ++p) {
      // Only a strictly larger part replaces the current one, so on a tie the part found first
      // stays, the one with the smallest device ID. With sizes 3 and 3 part 0 is the main one, and
      // the same request gives the same answer each time. With no survivors the value stays -1,
      // and the loop below has nothing to visit.
      if (main_part < 0 || sizes[p] > sizes[main_part]) main_part = p;
    }
    json isolated = json::array();
    std::vector<std::string> all_prefixes, isolated_ids;
    int64_t total_stubs = 0, total_externals = 0;
    for (const auto& [device_id, d] : survivors) {
      // Everything outside the largest part counts as cut off, even if the smaller parts are still
      // connected within themselves.
      if (part_of[device_id] == main_part) continue;
      auto stubs = st_.stubs.ListStubNetworksByDevice(req.ctx, device_id);
      auto externals = st_.routes.ListExternalRoutesByDevice(req.ctx, device_id);
      for (const Error* err : {stubs ? nullptr : &stubs.error(), externals ? nullptr : &externals.error()})
        if (err && isOutageError(*err)) return writeInternalError(res, *err, "compute dependency impact");
      // A lookup that failed for another reason leaves the device out altogether: out of the list,
      // the totals and the IDs used for the excluded routes, so these figures stay consistent with
      // one another.
      if (!stubs || !externals) continue;
      std::vector<std::string> prefixes;
      for (const auto& s : *stubs) prefixes.push_back(s.Network);
      for (const auto& e : *externals) prefixes.push_back(e.Network);
      // Stubs and external routes are measured together, so an address range that the device
      // announces both ways counts once.
      const int64_t space = ipv4UniqueSpace(prefixes);
      json j = {{"device_id", device_id}, {"router_id", d->RouterID}};
      if (auto n = resolveDisplayName(d->Hostname, d->DNSName, d->RouterID, mode, d->SystemID); !n.empty()) {
        j["hostname"] = n;
      }
      j["stub_networks"] = stubs->size();
      j["external_routes"] = externals->size();
      j["ipv4_space"] = space;
      j["cidr_equiv"] = cidrEquivalent(space);
      isolated.push_back(std::move(j));
      total_stubs += static_cast<int64_t>(stubs->size());
      total_externals += static_cast<int64_t>(externals->size());
      all_prefixes.insert(all_prefixes.end(), prefixes.begin(), prefixes.end());
      isolated_ids.push_back(device_id);
    }
    int64_t excluded = 0;
    // With nothing cut off the count is 0 without a query.
    if (!isolated_ids.empty()) {
      auto n = st_.search.CountExcludedExternalRoutes(req.ctx, {}, isolated_ids, Time{});
      if (!n) {
        return writeInternalError(
            res, Error(n.error().code(), "count excluded impact advertisements: " + n.error().message()),
            "compute dependency impact");
      }
      excluded = *n;
    }
    const int64_t space = ipv4UniqueSpace(all_prefixes);
    if (!isolated.empty()) out["isolated_devices"] = isolated;
    // Sent even when nothing is cut off, with zeros, so a client can tell an examined scenario
    // without losses from one that had no areas to examine.
    out["prefix_impact"] = {{"excluded_external_routes", excluded},
                            {"total_stub_networks", total_stubs},
                            {"total_external_routes", total_externals},
                            {"total_ipv4_space", space},
                            {"cidr_equiv", cidrEquivalent(space)}};
  }
  out["computation_time_ms"] = ElapsedMillis(started);
  writeJSON(res, 200, out);
}

}  // namespace lantix::api::handlers
