/*
 * Estimates how measured link loads move when a network change reroutes traffic, as one row per
 * link. estimateTraffic builds tables of capacity, utilization and device mass, and basePass adds
 * the weights and demands of all pairs per link. If links failed, the pairs that crossed them are
 * scaled to the measured load and moved to their new paths, and cost-change rows fill in the
 * remaining links; otherwise the cost-change rows are the whole answer. The order is fixed: masses
 * need capacities, base sums need masses, and demand factors need base sums.
 */
#include "internal/whatif/traffic.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/paths/paths.h"
#include "internal/store/store.h"
#include "internal/base/work_pool.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

void to_json(json& j, const TrafficShift& v) {
  j = json{{"link_id", v.LinkID},
           {"source_device_id", v.SourceDeviceID},
           {"dest_device_id", v.DestDeviceID},
           {"source_label", v.SourceLabel},
           {"dest_label", v.DestLabel},
           {"before_utilization_pct", v.BeforeUtilPct},
           {"after_utilization_pct", v.AfterUtilPct},
           {"delta_pct", v.DeltaPct},
           {"before_bps", v.BeforeBps},
           {"after_bps", v.AfterBps},
           {"capacity_mbps", v.CapacityMbps},
           {"congestion_risk", v.CongestionRisk},
           {"is_failed", v.IsFailed}};
  // The key is left out when there is no value, and from_json leaves the field unset when the key
  // is absent or not a number.
  if (v.BgpDeltaBps) j["bgp_delta_bps"] = *v.BgpDeltaBps;
}

// A missing key takes the default given here, but a key that holds the wrong type, null included,
// makes value() throw, as does input that is not an object. Only bgp_delta_bps is checked for its
// type first.
void from_json(const json& j, TrafficShift& v) {
  v.LinkID = j.value("link_id", "");
  v.SourceDeviceID = j.value("source_device_id", "");
  v.DestDeviceID = j.value("dest_device_id", "");
  v.SourceLabel = j.value("source_label", "");
  v.DestLabel = j.value("dest_label", "");
  v.BeforeUtilPct = j.value("before_utilization_pct", 0.0);
  v.AfterUtilPct = j.value("after_utilization_pct", 0.0);
  v.DeltaPct = j.value("delta_pct", 0.0);
  v.BeforeBps = j.value("before_bps", 0.0);
  v.AfterBps = j.value("after_bps", 0.0);
  v.CapacityMbps = j.value("capacity_mbps", int64_t{0});
  v.CongestionRisk = j.value("congestion_risk", "ok");
  v.IsFailed = j.value("is_failed", false);
  if (auto it = j.find("bgp_delta_bps"); it != j.end() && it->is_number()) v.BgpDeltaBps = it->get<double>();
}

// Halves go away from zero: 12.346 becomes 1234.6, then 1235, then 12.35.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Both limits are inclusive: 80 is a warning and 95 is critical. loadRow passes the unrounded
// percentage, so 94.996 is shown as 95 but still rated a warning.
std::string congestionRisk(double u) {
  if (std::isnan(u)) return "ok";
  if (u >= 95) return "critical";
  if (u >= 80) return "warning";
  return "ok";
}

namespace {

// The most predecessor edges of a node that traffic is split over. The walk per pair and the
// summed walk of basePass have to use the same limit, or the sums would not match the weights of
// the pairs.
constexpr int kPredCap = 8;

int capped(int count) { return count < kPredCap ? count : kPredCap; }

// Per-thread working arrays of one weight walk, sized to the largest graph seen.
struct walkScratch {
  // flow and seen are all zero between two walks. Each walk clears just the nodes it touched,
  // which costs less than clearing the arrays for a large graph.
  std::vector<double> flow;
  std::vector<char> seen;
  std::vector<int> nodes;
};

}  // namespace

// Sends one unit from the destination back to the root and splits it evenly over the predecessor
// edges at each node. With two equal paths, over B and over C, each of their links gets 0.5.
// Parallel links count as separate edges, each with its own share. An unreachable destination
// gives no value, while a path to itself or a tree without predecessor lists gives an empty map. A
// cap of 0 or less means no limit.
std::optional<LinkWeights> ecmpLinkWeights(const paths::SPFTree& tree, const std::string& source,
                                           const std::string& dest, int cap) {
  if (tree.Dist(dest) < 0) return std::nullopt;
  if (source == dest) return LinkWeights{};
  if (tree.root < 0 || tree.graph == nullptr || tree.pred_begin.empty()) return LinkWeights{};
  const int d = tree.Node(dest);
  const auto& g = *tree.graph;
  // The predecessor edges of node v are the slice of preds from pred_begin[v] up to pred_begin[v +
  // 1]; the cap keeps the first ones of that slice.
  auto preds_of = [&](int v) {
    const int b = tree.pred_begin[v], e = tree.pred_begin[v + 1];
    const int n = cap > 0 ? std::min(e - b, cap) : e - b;
    return std::pair<int, int>{b, b + n};
  };
  thread_local walkScratch s;
  const size_t n = tree.dist.size();
  if (s.flow.size() < n) {
    s.flow.assign(n, 0.0);
    s.seen.assign(n, 0);
  }
  s.nodes.clear();
  // The nodes on some shortest path to the destination, first in first out.
  std::deque<int> queue{d};
  s.seen[d] = 1;
  while (!queue.empty()) {
    const int v = queue.front();
    queue.pop_front();
    s.nodes.push_back(v);
    auto [b, e] = preds_of(v);
    for (int k = b; k < e; ++k) {
      const int u = g.EdgeSource(tree.preds[k]);
      if (tree.dist[u] < 0 || s.seen[u]) continue;
      s.seen[u] = 1;
      queue.push_back(u);
    }
  }
  // A node hands its flow on once, so everything that flows into it must have arrived by then.
  // With positive link costs those nodes lie farther from the root, hence the descending distance.
  // The stable sort leaves nodes of equal distance in the order they were found.
  std::stable_sort(s.nodes.begin(), s.nodes.end(), [&](int a, int b) { return tree.dist[a] > tree.dist[b]; });
  LinkWeights w;
  s.flow[d] = 1.0;
  for (int v : s.nodes) {
    const double x = s.flow[v];
    if (v == tree.root || x == 0) continue;
    auto [b, e] = preds_of(v);
    if (e == b) continue;
    const double share = x / static_cast<double>(e - b);
    for (int k = b; k < e; ++k) {
      const int edge = tree.preds[k];
      w[std::string(g.EdgeLink(edge))] += share;
      s.flow[g.EdgeSource(edge)] += share;
    }
  }
  // Restores the zeros the next walk on this thread relies on.
  for (int v : s.nodes) {
    s.flow[v] = 0;
    s.seen[v] = 0;
  }
  return w;
}

// The areas' ranks play no part here, unlike in choose: the nearest shared area counts.
// basePass::source repeats this choice for its sums, so the two have to change together.
std::optional<LinkWeights> PathContext::ecmpWeightsForPair(const std::string& source, const std::string& dest) const {
  const auto& sa = m_.areasOf(source);
  const auto& da = m_.areasOf(dest);
  std::optional<LinkWeights> kept;
  int64_t best = -1;
  for (const auto& a : sa) {
    if (std::find(da.begin(), da.end(), a) == da.end() || !hasAdjacency(a)) continue;
    auto t = dijkstraECMP(a, source);
    const int64_t c = t->Dist(dest);
    // An area at the same distance does not replace the one already kept, which makes the first
    // area win a tie.
    if (c < 0 || (best >= 0 && c >= best)) continue;
    kept = ecmpLinkWeights(*t, source, dest, kPredCap);
    best = c;
  }
  if (kept) return kept;
  const auto p = computePathFast(source, dest);
  if (p.TotalCost < 0) return std::nullopt;
  LinkWeights w;
  for (const auto& h : p.Hops)
    if (!h.LinkID.empty()) w[h.LinkID] = 1.0;
  return w;
}

// A label equal to the device ID counts as no label. The second model then names devices that
// exist only after the change.
std::string resolveLabelWithFallback(const paths::PerAreaData& before, const paths::PerAreaData& after,
                                     const std::string& device) {
  std::string l = paths::resolveLabel(before, device);
  if (!l.empty() && l != device) return l;
  return paths::resolveLabel(after, device);
}

// Bits per second from a capacity in Mbps and a utilization in percent: 1000 at 40 percent gives
// 400,000,000. A link with no entry in either table counts as 0.
double measuredLoad(const TrafficTables& t, const std::string& link) {
  auto c = t.capacity.find(link);
  auto u = t.util.find(link);
  if (c == t.capacity.end() || u == t.util.end()) return 0;
  return static_cast<double>(c->second) * u->second * 1e6 / 100.0;
}

namespace {

// Looks up without inserting, so workers can read the shared tables at the same time.
template <class M>
auto valueOr(const M& m, const std::string& k, typename M::mapped_type def) {
  auto it = m.find(k);
  return it == m.end() ? def : it->second;
}

bool inFailedAreas(const TrafficTables& t, const std::string& link) {
  // An empty set means no restriction; once there are areas, a link of unknown area is left out.
  if (t.failedAreas.empty()) return true;
  auto it = t.linkAreas.find(link);
  if (it == t.linkAreas.end()) return false;
  for (const auto& a : it->second)
    if (t.failedAreas.contains(a)) return true;
  return false;
}

// A row for a link whose load changes by `delta`, or nothing when it has no capacity
// or moves less than `min_move` points.
std::optional<TrafficShift> loadRow(const TrafficTables& t, const std::string& link, double delta, double min_move) {
  auto c = t.capacity.find(link);
  if (c == t.capacity.end()) return std::nullopt;
  const double k = static_cast<double>(c->second) * 1e6;
  const double p = valueOr(t.util, link, 0.0);
  const double before = k * p / 100.0;
  // The delta is modelled and can exceed what was measured, so the load is held at 0. For a link
  // of 1000 Mbps at 40 percent, a delta of 200,000,000 gives 600,000,000, or 60 percent and a
  // change of 20 points.
  const double after = std::max(0.0, delta + before);
  const double q = after / k * 100.0;
  // Compared before rounding, so a change just under the limit is not lifted over it.
  if (std::abs(q - p) < min_move) return std::nullopt;
  TrafficShift r;
  r.LinkID = link;
  r.SourceDeviceID = valueOr(t.src, link, "");
  r.DestDeviceID = valueOr(t.dst, link, "");
  r.BeforeUtilPct = round2(p);
  r.AfterUtilPct = round2(q);
  r.DeltaPct = round2(q - p);
  r.BeforeBps = before;
  r.AfterBps = after;
  r.CapacityMbps = c->second;
  r.CongestionRisk = congestionRisk(q);
  return r;
}

// The largest increase comes first and the decreases last. Being stable, the sort keeps the order
// of the input, by link ID where the caller sorted it, among equal deltas.
void sortByDelta(std::vector<TrafficShift>& v) {
  std::stable_sort(v.begin(), v.end(), [](const TrafficShift& a, const TrafficShift& b) { return a.DeltaPct > b.DeltaPct; });
}

// Pairs are stored as indices into this list, so its order has to stay the same from the moment a
// pair is made until it is read.
std::vector<std::string> sortedDevices(const paths::PerAreaData& m, const std::set<std::string>& failed) {
  std::vector<std::string> out;
  out.reserve(m.devices().size());
  for (const auto& [id, e] : m.devices())
    if (!failed.contains(id)) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

// Adds the moves of one pair: its after weights minus its before weights, times the
// demand, on every link that is not failed.
void addMove(std::vector<std::pair<std::string, double>>& out, const LinkWeights& before, const LinkWeights& after,
             double demand, const std::set<std::string>& failed) {
  // The first loop writes the increases and the second the decreases, so a link appears at most
  // once per pair. With a demand of 100, a weight going from 0.5 to 1 adds 50. Skipping failed
  // links keeps them from getting a second row beside the one buildTrafficShifts makes.
  for (const auto& [l, wa] : after) {
    const double wb = valueOr(before, l, 0.0);
    if (wa > wb && !failed.contains(l)) out.emplace_back(l, (wa - wb) * demand);
  }
  for (const auto& [l, wb] : before) {
    const double wa = valueOr(after, l, 0.0);
    if (wb > wa && !failed.contains(l)) out.emplace_back(l, -(wb - wa) * demand);
  }
}

// No path and an empty path count as equal. The tolerance absorbs the rounding left by shares that
// were added up along different routes.
bool sameWeights(const std::optional<LinkWeights>& a, const std::optional<LinkWeights>& b) {
  const bool ea = !a || a->empty(), eb = !b || b->empty();
  if (ea && eb) return true;
  if (ea != eb || a->size() != b->size()) return false;
  for (const auto& [l, w] : *a) {
    auto it = b->find(l);
    if (it == b->end() || std::abs(it->second - w) > 1e-9) return false;
  }
  return true;
}

// Pool results merged in item order, so the sums never depend on the number of
// workers: each item's moves are kept apart until all workers of its batch have
// finished, and the batches are merged in order.
using Moves = std::vector<std::pair<std::string, double>>;
void mergeMoves(const std::vector<std::vector<std::pair<size_t, Moves>>>& slots,
                std::unordered_map<std::string, double>& delta) {
  // Adding doubles in another order can change the last digits, so both the slots and the items
  // inside them are taken in sequence.
  for (const auto& slot : slots)
    for (const auto& [item, moves] : slot)
      for (const auto& [l, d] : moves) delta[l] += d;
}

// Items taken a batch at a time, so that the moves held at once are those of one
// batch however many pairs change.
constexpr size_t kMoveBatch = 2048;
template <typename F>
void forEachBatch(size_t items, F&& batch) {
  // For 5000 items the ranges are 0 to 2048, 2048 to 4096 and 4096 to 5000; with no items the
  // callback is not called.
  for (size_t lo = 0; lo < items; lo += kMoveBatch) batch(lo, std::min(items, lo + kMoveBatch));
}

}  // namespace

// The failed links come first, each losing its whole utilization and each getting a row even when
// nothing was measured on it. The other links get one only if they lie in a failed area and move
// far enough.
std::vector<TrafficShift> buildTrafficShifts(const paths::PerAreaData& before, const TrafficTables& t,
                                             const std::unordered_map<std::string, double>& deltas) {
  std::vector<TrafficShift> out;
  for (const auto& l : t.failedLinks) {
    TrafficShift r;
    r.LinkID = l;
    r.SourceDeviceID = valueOr(t.src, l, "");
    r.DestDeviceID = valueOr(t.dst, l, "");
    const double p = round2(valueOr(t.util, l, 0.0));
    const int64_t c = valueOr(t.capacity, l, int64_t{0});
    r.BeforeUtilPct = p;
    r.DeltaPct = -p;
    // Calculated from the unrounded utilization, unlike the percentage above.
    r.BeforeBps = c >= 1 ? static_cast<double>(c) * valueOr(t.util, l, 0.0) * 1e6 / 100.0 : 0;
    r.CapacityMbps = c;
    r.IsFailed = true;
    out.push_back(std::move(r));
  }
  // Links in ID order so that equal deltas keep one order from run to run.
  std::vector<std::string> links;
  links.reserve(deltas.size());
  for (const auto& [l, d] : deltas) links.push_back(l);
  std::sort(links.begin(), links.end());
  for (const auto& l : links) {
    if (!inFailedAreas(t, l)) continue;
    // Changes under half a point are dropped here, a coarser limit than the 0.1 that
    // computeCostChangeShifts uses.
    if (auto r = loadRow(t, l, deltas.at(l), 0.5)) out.push_back(std::move(*r));
  }
  for (auto& r : out) {
    r.SourceLabel = paths::resolveLabel(before, r.SourceDeviceID);
    r.DestLabel = paths::resolveLabel(before, r.DestDeviceID);
  }
  sortByDelta(out);
  return out;
}

// Compares the weights of device pairs in both models and moves each pair's demand from its old
// links to its new ones. It reads the weight sums and base loads, so sumBaseWeights has to have
// filled the tables.
std::vector<TrafficShift> computeCostChangeShifts(const PathContext& before, const PathContext& after,
                                                  const std::set<std::string>& failed,
                                                  const std::set<std::string>* affected, const TrafficTables& t,
                                                  size_t workers) {
  const std::vector<std::string> devs = sortedDevices(before.model(), failed);
  // A null set and an empty one both mean that every pair is compared.
  const bool filter = affected != nullptr && !affected->empty();
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (size_t i = 0; i < devs.size(); ++i) {
    const bool ai = filter && affected->contains(devs[i]);
    // Each pair is taken once, with the lower index as its source, so 4 devices give 6 pairs.
    for (size_t j = i + 1; j < devs.size(); ++j)
      if (!filter || ai || affected->contains(devs[j])) pairs.emplace_back(i, j);
  }
  double measured = 0, base = 0;
  for (const auto& [l, p] : t.util) {
    if (p <= 0 || !t.capacity.contains(l)) continue;
    measured += measuredLoad(t, l);
    base += valueOr(t.baseLoad, l, 0.0);
  }
  // Gravity demands are right only relative to each other; this factor brings their total up to
  // the measured one. If the links measured 800,000,000 together and the model put 200,000,000 on
  // them, every demand is multiplied by 4.
  const double scale = base > 0 ? measured / base : 0;
  // No single pair may move more than 5 percent of the total mass. Without any mass there is
  // nothing to measure that against, so the limit is lifted.
  double cap = 0.05 * t.totalMass;
  if (!(cap > 0)) cap = std::numeric_limits<double>::max();

  std::unordered_map<std::string, double> delta;
  forEachBatch(pairs.size(), [&](size_t lo, size_t hi) {
    const Context& ctx = before.context();
    auto slots = runChunked<std::vector<std::pair<size_t, Moves>>>(
        ctx, hi - lo,
        [&](size_t begin, size_t end) {
          std::vector<std::pair<size_t, Moves>> out;
          // The chunk bounds count from the start of the batch, hence the offset lo. The loop ends
          // early when the request does, and the rows then rest on the pairs finished so far.
          for (size_t k = lo + begin; k < lo + end && !ctx.Done(); ++k) {
            const std::string& a = devs[pairs[k].first];
            const std::string& b = devs[pairs[k].second];
            auto wb = before.ecmpWeightsForPair(a, b);
            auto wa = after.ecmpWeightsForPair(a, b);
            // Most of the work below is saved for pairs whose traffic stays where it was.
            if (sameWeights(wb, wa)) continue;
            double demand = 0;
            // Gravity: masses of 4 and 6 out of a total of 20 give a demand of 1.2 before scaling.
            if (t.totalMass > 0) demand = valueOr(t.mass, a, 0.0) * valueOr(t.mass, b, 0.0) / t.totalMass;
            demand = demand > 0 && scale > 0 ? demand * scale : 0;
            // Without a gravity demand, the pair's old links tell what one unit of weight carries
            // on average. Loads of 400,000,000 and 100,000,000 with weight sums of 8 and 1 give
            // 50,000,000 and 100,000,000, so the demand is 75,000,000. Links without capacity or
            // utilization are not counted.
            if (!(demand > 0) && wb) {
              double sum = 0;
              int n = 0;
              for (const auto& [l, w] : *wb) {
                if (valueOr(t.capacity, l, int64_t{0}) <= 0 || valueOr(t.util, l, 0.0) <= 0) continue;
                const double ws = valueOr(t.weightSum, l, 0.0);
                sum += measuredLoad(t, l) / (ws > 0 ? ws : 1.0);
                ++n;
              }
              if (n > 0) demand = sum / n;
            }
            if (!(demand > 0)) continue;
            demand = std::min(demand, cap);
            Moves m;
            static const LinkWeights kNone;
            addMove(m, wb ? *wb : kNone, wa ? *wa : kNone, demand, t.failedLinks);
            if (!m.empty()) out.emplace_back(k, std::move(m));
          }
          return out;
        },
        workers);
    mergeMoves(slots, delta);
  });

  std::vector<std::string> links;
  for (const auto& [l, d] : delta) links.push_back(l);
  std::sort(links.begin(), links.end());
  std::vector<TrafficShift> rows;
  for (const auto& l : links) {
    if (!inFailedAreas(t, l)) continue;
    // Links whose ID starts with "hyp-" are reported however little they move; the others need a
    // tenth of a point.
    auto r = loadRow(t, l, delta.at(l), l.starts_with("hyp-") ? 0.0 : 0.1);
    if (!r) continue;
    r->SourceLabel = resolveLabelWithFallback(before.model(), after.model(), r->SourceDeviceID);
    r->DestLabel = resolveLabelWithFallback(before.model(), after.model(), r->DestDeviceID);
    rows.push_back(std::move(*r));
  }
  sortByDelta(rows);
  return rows;
}

namespace {

// The before weights of every pair summed per link in one walk per source: the flow of
// all destinations of a source splits at each node exactly as each pair's flow does,
// so one reverse pass over the source's equal-cost tree adds up what a walk per pair
// would. Pairs whose paths cross a failed link are found on the way and given their
// own weights.
class basePass {
 public:
  // Gives every link one index, even if several graphs list it, so the sums can be plain arrays
  // instead of maps. The pass keeps references to the context, the device list and the tables,
  // which therefore have to outlive it.
  basePass(const PathContext& ctx, const std::vector<std::string>& devs, TrafficTables& t) : ctx_(ctx), devs_(devs), t_(t) {
    const auto& m = ctx.model();
    for (const auto& [area, g] : m.graphs)
      for (const auto& l : g->Links)
        if (!index_.contains(l.ID)) {
          index_.emplace(l.ID, static_cast<int>(ids_.size()));
          ids_.push_back(l.ID);
        }
    failed_.assign(ids_.size(), 0);
    for (const auto& l : t.failedLinks)
      if (auto it = index_.find(l); it != index_.end()) failed_[it->second] = 1;
    // Translates the edges of each compiled graph to link indices once, so accumulate needs no
    // string lookups per edge. The table is found by the graph's address, and -1 marks an edge
    // whose link has no index.
    for (const auto& [area, g] : m.graphs) {
      const auto* c = ctx.hasAdjacency(area) ? m.adjacency(area) : nullptr;
      if (c == nullptr) continue;
      std::vector<int> links(c->graph.EdgeCount(), -1);
      for (int e = 0; e < c->graph.EdgeCount(); ++e)
        if (auto it = index_.find(std::string(c->graph.EdgeLink(e))); it != index_.end()) links[e] = it->second;
      edgeLinks_.emplace(&c->graph, std::move(links));
    }
    massOf_.resize(devs.size());
    for (size_t i = 0; i < devs.size(); ++i) massOf_[i] = valueOr(t.mass, devs[i], 0.0);
  }

  // Fills the weight sums and base loads and returns the reroutable pairs.
  std::vector<reroutablePair> run(size_t workers) {
    constexpr size_t kBlock = 16;  // sources per partial sum, whatever the worker count
    // Rounded up, so 40 sources make 3 blocks. The blocks do not depend on the number of workers,
    // and as they are added in order, neither does the rounding of the sums.
    const size_t blocks = (devs_.size() + kBlock - 1) / kBlock;
    const Context& ctx = ctx_.context();
    auto slots = runChunked<std::vector<partial>>(
        ctx, blocks,
        [&](size_t begin, size_t end) {
          std::vector<partial> out;
          for (size_t b = begin; b < end && !ctx.Done(); ++b) {
            partial p;
            p.wsum.assign(ids_.size(), 0.0);
            p.load.assign(ids_.size(), 0.0);
            for (size_t i = b * kBlock; i < std::min(devs_.size(), (b + 1) * kBlock); ++i) source(i, p);
            out.push_back(std::move(p));
          }
          return out;
        },
        workers);
    std::vector<double> wsum(ids_.size(), 0.0), load(ids_.size(), 0.0);
    std::vector<reroutablePair> rr;
    for (auto& slot : slots)
      for (auto& p : slot) {
        for (size_t k = 0; k < ids_.size(); ++k) {
          wsum[k] += p.wsum[k];
          load[k] += p.load[k];
        }
        for (auto& r : p.rr) rr.push_back(std::move(r));
      }
    for (size_t k = 0; k < ids_.size(); ++k) {
      // Zero sums are not stored; readers get 0 for them through valueOr.
      if (wsum[k] != 0) t_.weightSum[ids_[k]] = wsum[k];
      if (load[k] != 0) t_.baseLoad[ids_[k]] = load[k];
    }
    return rr;
  }

 private:
  // The sums of one block of sources, indexed by link. Each worker fills its own, so no lock is
  // needed.
  struct partial {
    std::vector<double> wsum, load;
    std::vector<reroutablePair> rr;
  };

  // The unscaled gravity demand of two devices given by index, 0 when nothing was measured.
  double demand(size_t i, size_t j) const {
    return t_.totalMass > 0 ? massOf_[i] * massOf_[j] / t_.totalMass : 0;
  }

  // Handles the pairs of one source with every later device, so each pair is counted once over the
  // whole run. Destinations are first assigned to the tree that serves them; each tree is then
  // walked a single time for all of its destinations.
  void source(size_t i, partial& p) {
    const std::string& a = devs_[i];
    const auto& m = ctx_.model();
    const auto& areas = m.areasOf(a);
    struct areaTree {
      const std::string* area;
      paths::SPFTreePtr tree;
      std::vector<std::pair<uint32_t, int>> dests;  // device index, node
    };
    std::vector<areaTree> trees;
    for (const auto& area : areas)
      if (ctx_.hasAdjacency(area))
        if (auto t = ctx_.dijkstraECMP(area, a); t->root >= 0) trees.push_back(areaTree{&area, std::move(t), {}});
    std::vector<reroutablePair> mine;
    for (size_t j = i + 1; j < devs_.size(); ++j) {
      const std::string& b = devs_[j];
      const auto& barea = m.areasOf(b);
      // Points into trees, which no longer grows at this stage, so the address stays valid.
      areaTree* best = nullptr;
      int64_t bestDist = -1;
      int bestNode = -1;
      for (auto& at : trees) {
        if (std::find(barea.begin(), barea.end(), *at.area) == barea.end()) continue;
        const int node = at.tree->Node(b);
        const int64_t c = at.tree->DistNode(node);
        // The same rule as in ecmpWeightsForPair: the nearest shared area, and the first one on a
        // tie.
        if (c < 0 || (bestDist >= 0 && c >= bestDist)) continue;
        best = &at;
        bestDist = c;
        bestNode = node;
      }
      if (best != nullptr) {
        best->dests.emplace_back(static_cast<uint32_t>(j), bestNode);
        continue;
      }
      // No shared area reaches it: the projected path, weight 1 on each of its links.
      const auto path = ctx_.computePathFast(a, b);
      if (path.TotalCost < 0) continue;
      reroutablePair r;
      const double dem = demand(i, j);
      std::set<std::string_view> seen;
      for (const auto& h : path.Hops) {
        // Counts a link once per path, which matches the weight of 1 that ecmpWeightsForPair gives
        // it.
        if (h.LinkID.empty() || !seen.insert(h.LinkID).second) continue;
        auto it = index_.find(h.LinkID);
        if (it == index_.end()) continue;
        p.wsum[it->second] += 1.0;
        p.load[it->second] += dem;
        if (failed_[it->second]) r.failedLIDs.push_back(h.LinkID);
      }
      if (!r.failedLIDs.empty()) {
        r.srcIdx = static_cast<uint32_t>(i);
        r.dstIdx = static_cast<uint32_t>(j);
        r.gravityDemand = dem;
        std::sort(r.failedLIDs.begin(), r.failedLIDs.end());
        mine.push_back(std::move(r));
      }
    }
    // The source's part of the gravity formula. accumulate multiplies it by the destination mass
    // that crosses a link, which equals adding up the demands pair by pair.
    const double scaleA = t_.totalMass > 0 ? massOf_[i] / t_.totalMass : 0;
    for (auto& at : trees) {
      if (at.dests.empty()) continue;
      accumulate(i, *at.tree, at.dests, scaleA, p, mine);
    }
    // Pairs with a projected path were added before those found in trees; sorting by destination
    // gives one order regardless of how a pair was found.
    std::sort(mine.begin(), mine.end(), [](const auto& x, const auto& y) { return x.dstIdx < y.dstIdx; });
    for (auto& r : mine) p.rr.push_back(std::move(r));
  }

  // Carries two flows through the tree together: the number of destinations and their mass. The
  // first ends up in the weight sums, the second in the base loads.
  void accumulate(size_t i, const paths::SPFTree& tree, const std::vector<std::pair<uint32_t, int>>& dests,
                  double scaleA, partial& p, std::vector<reroutablePair>& rr) {
    if (tree.graph == nullptr || tree.pred_begin.empty()) return;
    const auto& g = *tree.graph;
    auto el = edgeLinks_.find(&g);
    if (el == edgeLinks_.end()) return;
    const std::vector<int>& links = el->second;
    const size_t n = tree.dist.size();
    thread_local std::vector<double> one, mass;
    thread_local std::vector<int> order;
    thread_local std::vector<char> cross;
    one.assign(n, 0.0);
    mass.assign(n, 0.0);
    order.clear();
    for (size_t v = 0; v < n; ++v)
      if (tree.dist[v] >= 0) order.push_back(static_cast<int>(v));
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return tree.dist[a] < tree.dist[b]; });
    const bool anyFailed = !t_.failedLinks.empty();
    if (anyFailed) {
      // Whether some equal-cost path from the source to a node crosses a failed link.
      cross.assign(n, 0);
      // Nodes are visited nearest first, so the flag of a predecessor is normally settled before
      // it is read. The predecessor limit is applied here too, so that a path which carries no
      // traffic does not mark a node.
      for (int v : order) {
        const int b = tree.pred_begin[v], e = b + capped(tree.pred_begin[v + 1] - b);
        for (int k = b; k < e && !cross[v]; ++k) {
          const int edge = tree.preds[k];
          const int li = links[edge];
          if ((li >= 0 && failed_[li]) || cross[g.EdgeSource(edge)]) cross[v] = 1;
        }
      }
    }
    for (const auto& [j, node] : dests) {
      // Each destination puts one unit and its own mass on its node, and the pass below carries
      // them towards the source.
      one[node] += 1.0;
      mass[node] += massOf_[j];
      if (anyFailed && cross[node]) {
        reroutablePair r;
        r.srcIdx = static_cast<uint32_t>(i);
        r.dstIdx = j;
        r.gravityDemand = demand(i, j);
        // The flag only says that some failed link is crossed; the pair's own weights tell which.
        // They have a value here, because source assigned only destinations that this tree
        // reaches.
        const auto weights = ecmpLinkWeights(tree, devs_[i], devs_[j], kPredCap);
        for (const auto& [l, w] : *weights)
          if (t_.failedLinks.contains(l)) r.failedLIDs.push_back(l);
        std::sort(r.failedLIDs.begin(), r.failedLIDs.end());
        rr.push_back(std::move(r));
      }
    }
    // Farthest nodes first, so a node has collected what flows in from beyond it before it is
    // split. A node with 3 units and 2 predecessor edges passes 1.5 to each, and each edge's link
    // gets the same amount.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const int v = *it;
      if (v == tree.root) continue;
      const double x = one[v], xm = mass[v];
      if (x == 0 && xm == 0) continue;
      const int b = tree.pred_begin[v], e = b + capped(tree.pred_begin[v + 1] - b);
      if (e == b) continue;
      const double k = static_cast<double>(e - b);
      for (int q = b; q < e; ++q) {
        const int edge = tree.preds[q];
        const int u = g.EdgeSource(edge);
        one[u] += x / k;
        mass[u] += xm / k;
        if (const int li = links[edge]; li >= 0) {
          p.wsum[li] += x / k;
          p.load[li] += xm / k * scaleA;
        }
      }
    }
  }

  const PathContext& ctx_;
  const std::vector<std::string>& devs_;
  TrafficTables& t_;
  // index_ leads from a link ID to its position in ids_, failed_ and the sum arrays; ids_ leads
  // back.
  std::unordered_map<std::string, int> index_;
  std::vector<std::string> ids_;
  std::vector<char> failed_;
  std::unordered_map<const topology::spf::Graph*, std::vector<int>> edgeLinks_;
  std::vector<double> massOf_;
};

}  // namespace

// Needs the masses, their total and the failed links in the tables, and writes the weight sums and
// base loads into them. The pairs returned name devices by their index in devs, so the caller has
// to read them with the same list.
std::vector<reroutablePair> sumBaseWeights(const PathContext& before, const std::vector<std::string>& devs,
                                           TrafficTables& t, size_t workers) {
  basePass pass(before, devs, t);
  return pass.run(workers);
}

Result<std::vector<TrafficShift>> computeTrafficEstimate(const Context& ctx, store::Store& st,
                                                         const PathContext& before, const PathContext& after,
                                                         const std::set<std::string>& failed,
                                                         const std::set<std::string>& affected,
                                                         const std::vector<std::string>& areas,
                                                         const std::string& profile, Time at,
                                                         const std::vector<hypLinkInfo>& hyp, size_t workers) {
  // Only "peak" and "average" read the historical figures; any other profile uses the current
  // ones. An error here ends the estimate, as nothing can be measured without utilization, whereas
  // a failed interface listing below is ignored.
  auto util = profile == "peak" || profile == "average" ? st.ListLinkUtilizationHistorical(ctx, areas, profile)
                                                        : st.ListLinkUtilization(ctx, areas);
  if (!util) return std::unexpected(util.error());
  std::unordered_map<std::string, int64_t> speed;
  // Best effort: without speeds only the failed links have rows.
  if (auto ifs = at == Time{} ? st.ListInterfacesByAreas(ctx, areas) : st.ListInterfacesByAreasAt(ctx, areas, at))
    for (const auto& i : *ifs)
      if (i.SpeedMbps) speed[i.ID] = *i.SpeedMbps;
  return estimateTraffic(before, after, failed, affected, *util, speed, hyp, workers);
}

std::vector<TrafficShift> estimateTraffic(const PathContext& before, const PathContext& after,
                                          const std::set<std::string>& failed, const std::set<std::string>& affected,
                                          const std::vector<store::LinkUtilization>& util,
                                          const std::unordered_map<std::string, int64_t>& speed,
                                          const std::vector<hypLinkInfo>& hyp, size_t workers) {
  const auto& bm = before.model();
  const auto& am = after.model();
  TrafficTables t;
  for (const auto& u : util) t.util[u.LinkID] = u.UtilizationPct;
  auto speedOf = [&](const std::optional<std::string>& id) -> int64_t {
    if (!id || id->empty()) return 0;
    return valueOr(speed, *id, int64_t{0});
  };
  for (const auto& [area, g] : bm.graphs)
    for (const auto& l : g->Links) {
      t.src[l.ID] = l.SourceDeviceID;
      t.dst[l.ID] = l.DestDeviceID;
      t.linkAreas[l.ID].insert(area);
      const int64_t s = speedOf(l.SourceInterfaceID), d = speedOf(l.DestInterfaceID);
      // The slower end limits the link: 10000 and 1000 give 1000. If one speed is unknown the
      // other is used, and if both are, the link has no capacity entry and loadRow makes no row
      // for it.
      const int64_t c = s > 0 && d > 0 ? std::min(s, d) : std::max<int64_t>({s, d, 0});
      if (c > 0) t.capacity[l.ID] = c;
    }
  // Hypothetical links get a capacity and a utilization of 0, so that loadRow can report the load
  // they attract while they add nothing to the masses.
  for (const auto& h : hyp) {
    t.capacity[h.syntheticID] = h.capacityMbps;
    t.src[h.syntheticID] = h.srcDeviceID;
    t.dst[h.syntheticID] = h.dstDeviceID;
    t.util[h.syntheticID] = 0;
    t.linkAreas[h.syntheticID].insert(h.areaID);
  }
  // Failed: up before, and down or gone in every graph of the changed model.
  std::set<std::string> upAfter;
  // One graph in which the link is up is enough, as a link may be listed in several areas.
  for (const auto& [area, g] : am.graphs)
    for (const auto& l : g->Links)
      if (l.State != "down") upAfter.insert(l.ID);
  for (const auto& [area, g] : bm.graphs)
    for (const auto& l : g->Links)
      if (l.State != "down" && !upAfter.contains(l.ID)) t.failedLinks.insert(l.ID);
  for (const auto& l : t.failedLinks)
    for (const auto& a : t.linkAreas[l]) t.failedAreas.insert(a);

  const std::vector<std::string> devs = sortedDevices(bm, failed);
  for (const auto& [l, p] : t.util) {
    if (!t.capacity.contains(l)) continue;
    const double load = measuredLoad(t, l);
    // Half of a link's load goes to each end: 400,000,000 adds 200,000,000 to both devices. The
    // total mass therefore equals the measured load of all links with a known capacity.
    t.mass[valueOr(t.src, l, "")] += load / 2;
    t.mass[valueOr(t.dst, l, "")] += load / 2;
  }
  for (const auto& [d, m] : t.mass) t.totalMass += m;

  std::vector<reroutablePair> rr = sumBaseWeights(before, devs, t, workers);

  if (t.failedLinks.empty()) {
    // With no failed link, the areas of the hypothetical links limit the rows. A new link can
    // attract any pair, so the affected set is then replaced by null and every pair is compared.
    for (const auto& h : hyp) t.failedAreas.insert(h.areaID);
    return computeCostChangeShifts(before, after, failed, hyp.empty() ? &affected : nullptr, t, workers);
  }

  // What the demands of the pairs on a failed link are multiplied by so that they add up to its
  // measured load: 600,000,000 measured against 200,000,000 modelled gives 3. Without a modelled
  // load, the measured load per unit of weight is used.
  std::unordered_map<std::string, double> factor;
  for (const auto& l : t.failedLinks) {
    if (!t.capacity.contains(l) || valueOr(t.util, l, 0.0) <= 0) continue;
    const double m = measuredLoad(t, l);
    const double bl = valueOr(t.baseLoad, l, 0.0), ws = valueOr(t.weightSum, l, 0.0);
    if (bl > 0)
      factor[l] = m / bl;
    else if (ws > 0)
      factor[l] = m / ws;
  }
  struct pairWork {
    uint32_t srcIdx, dstIdx;
    double demand;
  };
  std::vector<pairWork> work;
  for (const auto& r : rr) {
    double d = 0;
    if (r.gravityDemand > 0) {
      double sum = 0;
      for (const auto& l : r.failedLIDs) sum += valueOr(factor, l, 0.0);
      // A pair that crossed several failed links takes the mean of their factors: 3 and 1 double
      // its demand. A link without a factor counts as 0 and lowers the mean.
      d = r.gravityDemand * sum / static_cast<double>(r.failedLIDs.size());
    } else {
      // With no gravity demand to scale, the first positive factor serves as the demand itself.
      // The IDs were sorted, so the choice is the same in every run.
      for (const auto& l : r.failedLIDs)
        if (auto f = valueOr(factor, l, 0.0); f > 0) {
          d = f;
          break;
        }
    }
    if (d > 0) work.push_back(pairWork{r.srcIdx, r.dstIdx, d});
  }
  // Frees the pair list before the batches run, since it can be large.
  rr.clear();
  rr.shrink_to_fit();
  std::unordered_map<std::string, double> delta;
  forEachBatch(work.size(), [&](size_t lo, size_t hi) {
    const Context& ctx = before.context();
    auto slots = runChunked<std::vector<std::pair<size_t, Moves>>>(
        ctx, hi - lo,
        [&](size_t begin, size_t end) {
          std::vector<std::pair<size_t, Moves>> out;
          for (size_t k = lo + begin; k < lo + end && !ctx.Done(); ++k) {
            auto wa = after.ecmpWeightsForPair(devs[work[k].srcIdx], devs[work[k].dstIdx]);
            // A pair that is no longer connected adds no moves at all, so its old links are not
            // relieved either.
            if (!wa) continue;
            auto wb = before.ecmpWeightsForPair(devs[work[k].srcIdx], devs[work[k].dstIdx]);
            static const LinkWeights kNone;
            Moves m;
            addMove(m, wb ? *wb : kNone, *wa, work[k].demand, t.failedLinks);
            out.emplace_back(k, std::move(m));
          }
          return out;
        },
        workers);
    mergeMoves(slots, delta);
  });

  auto cost = computeCostChangeShifts(before, after, failed, &affected, t, workers);
  auto rows = buildTrafficShifts(bm, t, delta);
  std::set<std::string> have;
  for (const auto& r : rows) have.insert(r.LinkID);
  // The rerouting rows take precedence; a cost-change row is added only for a link that has none
  // and did not fail. The result is sorted again because these rows are appended at the end.
  for (auto& r : cost)
    if (!have.contains(r.LinkID) && !t.failedLinks.contains(r.LinkID)) rows.push_back(std::move(r));
  sortByDelta(rows);
  return rows;
}

// Keeps one row per physical link, recognized by its two interfaces, and drops rows whose two ends
// are both isolated. Rows without a known interface pair are passed through and are not merged.
std::vector<TrafficShift> deduplicateTrafficShifts(
    std::vector<TrafficShift> shifts, const std::set<std::string>& isolated,
    const std::unordered_map<std::string, std::pair<std::string, std::string>>& link_ifaces) {
  std::vector<TrafficShift> out;
  std::map<std::pair<std::string, std::string>, size_t> seen;
  for (auto& s : shifts) {
    if (!s.SourceDeviceID.empty() && !s.DestDeviceID.empty() && isolated.contains(s.SourceDeviceID) &&
        isolated.contains(s.DestDeviceID))
      continue;
    auto it = link_ifaces.find(s.LinkID);
    if (it == link_ifaces.end() || it->second.first.empty() || it->second.second.empty()) {
      out.push_back(std::move(s));
      continue;
    }
    // Ordering the two interfaces makes both directions of a link share one key. minmax returns
    // references, so the names are copied into k.
    auto key = std::minmax(it->second.first, it->second.second);
    std::pair<std::string, std::string> k{key.first, key.second};
    auto f = seen.find(k);
    if (f == seen.end()) {
      seen.emplace(std::move(k), out.size());
      out.push_back(std::move(s));
      continue;
    }
    TrafficShift& kept = out[f->second];
    // A failed row beats one that is not; between two of the same kind the larger change wins, so
    // -30 replaces 20. The winner takes the place of the first row, so the order of the list may
    // no longer follow the deltas.
    if ((s.IsFailed && !kept.IsFailed) ||
        (s.IsFailed == kept.IsFailed && std::abs(s.DeltaPct) > std::abs(kept.DeltaPct)))
      kept = std::move(s);
  }
  return out;
}

}  // namespace lantix::whatif
