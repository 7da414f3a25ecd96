/*
 * Turns weighted AS paths into a flow graph around one root AS. Tokenizing drops unusable paths,
 * trimming keeps what lies beyond a centre AS, and the analysis fold sums edge weights, from which
 * its finish step derives hop distances and a parent tree. Reach has to be filled before the spine
 * is picked, because spine candidates are filtered and ranked by it. A second fold goes over the
 * walks again, keeps the named origins in full and folds the others into a shared node. ASN 0
 * stands for "no origin" in a walk and for that shared node in the graph.
 */
#include "internal/store/bgpanalytics/asflow.h"

#include <algorithm>
#include <deque>

#include "internal/bgp/aspath.h"

namespace lantix::store::bgpanalytics {

namespace {

// Bounds climbs along parent links. Each parent is picked on its own by edge weight, so links can
// form a loop that never meets the root: if 2→3 and 3→2 are each the heaviest edge into their
// target, 2 and 3 are each other's parent.
constexpr int kMaxParentSteps = 64;
constexpr size_t kMaxSpine = 8;

// Lookup that yields a default for a missing key and, unlike operator[], never inserts one, so it
// works on const maps and adds no empty entries.
template <typename M>
auto getOr(const M& m, const typename M::key_type& k, typename M::mapped_type def = {}) {
  auto it = m.find(k);
  return it == m.end() ? def : it->second;
}

}  // namespace

std::optional<asFlowWalkGroup> asFlowTokenizeOne(const asFlowPathGroup& g) {
  if (!bgp::FirstExternalAS(g.asPath)) return std::nullopt;
  const auto tokens = bgp::ASPathTokens(g.asPath);
  // A path holding AS 0 is dropped whole, since 0 is reserved here for a missing origin and for
  // the "other" node.
  if (std::find(tokens.begin(), tokens.end(), 0u) != tokens.end()) return std::nullopt;
  return asFlowWalkGroup{bgp::ExternalASSequence(g.asPath), g.origin, g.n};
}

std::vector<asFlowWalkGroup> asFlowTokenize(const std::vector<asFlowPathGroup>& groups) {
  std::vector<asFlowWalkGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups)
    if (auto w = asFlowTokenizeOne(g)) out.push_back(std::move(*w));
  return out;
}

// Keeps the part of the walk after the first run of c: with c = 5, the sequence 1 5 5 7 becomes 7.
// Only that run is skipped, so a later 5 would stay. When c is not in the sequence but is the
// origin, the walk survives with an empty sequence; otherwise it is dropped.
std::optional<asFlowWalkGroup> asFlowTrimCenterOne(const asFlowWalkGroup& w, uint32_t c) {
  auto it = std::find(w.seq.begin(), w.seq.end(), c);
  if (it != w.seq.end()) {
    while (it != w.seq.end() && *it == c) ++it;
    return asFlowWalkGroup{std::vector<uint32_t>(it, w.seq.end()), w.origin, w.n};
  }
  if (w.origin == c) return asFlowWalkGroup{{}, w.origin, w.n};
  return std::nullopt;
}

std::vector<asFlowWalkGroup> asFlowTrimCenter(const std::vector<asFlowWalkGroup>& walks, uint32_t c) {
  std::vector<asFlowWalkGroup> out;
  for (const auto& w : walks)
    if (auto t = asFlowTrimCenterOne(w, c)) out.push_back(std::move(*t));
  return out;
}

void asFlowAnalysisFold::add(const asFlowWalkGroup& g) {
  asFlowAnalysis& a = a_;
  const uint32_t root = a.root;
  walk_ = g.seq;
  const uint32_t last = walk_.empty() ? root : walk_.back();
  // The origin is appended only when the walk does not already end there. An empty sequence counts
  // as ending at the root, so a route the root originates adds no edge.
  if (g.origin != 0 && g.origin != last) walk_.push_back(g.origin);
  if (g.origin != 0) {
    a.originated[g.origin] += g.n;
    a.originMass[g.origin] += g.n;
  }
  if (walk_.empty()) return;
  seen_.clear();
  uint32_t prev = root;
  // Edges gain weight on each crossing, but an AS gains mass once per walk. Starting prev at the
  // root creates the first edge, and equal neighbours, as left by path prepending, are skipped so
  // that no self-edge appears.
  for (uint32_t c : walk_) {
    if (c != prev) {
      a.edgeW[{prev, c}] += g.n;
      if (seen_.insert(c).second) a.mass[c] += g.n;
    }
    prev = c;
  }
}

// Moves the accumulated analysis out, so the fold is spent afterwards. Reach is not computed here;
// fillReach has to run on the result before asFlowSpine, which would otherwise find no candidates.
asFlowAnalysis asFlowAnalysisFold::finish() && {
  asFlowAnalysis a = std::move(a_);
  const uint32_t root = a.root;
  // The edge map is ordered by (from, to), so every adjacency list comes out ascending.
  std::map<uint32_t, std::vector<uint32_t>> adj;
  for (const auto& [k, w] : a.edgeW) adj[k.first].push_back(k.second);
  a.hop[root] = 0;
  std::deque<uint32_t> queue{root};
  while (!queue.empty()) {
    const uint32_t cur = queue.front();
    queue.pop_front();
    auto it = adj.find(cur);
    if (it == adj.end()) continue;
    for (uint32_t nb : it->second) {
      // Breadth-first search reaches each AS first over a shortest route, so the first hop value
      // is final.
      if (a.hop.contains(nb)) continue;
      a.hop[nb] = a.hop[cur] + 1;
      queue.push_back(nb);
    }
  }
  // Heaviest incoming edge; equal weights go to the lower from (visited first).
  std::map<uint32_t, int64_t> best;
  for (const auto& [k, w] : a.edgeW) {
    const auto [from, to] = k;
    // The root never gets a parent, which lets climbs along the tree end there.
    if (to == root) continue;
    auto it = best.find(to);
    if (it == best.end() || w > it->second) {
      best[to] = w;
      a.parent[to] = from;
    }
  }
  for (const auto& [child, par] : a.parent) a.kids[par].push_back(child);
  return a;
}

asFlowAnalysis buildASFlowAnalysis(const std::vector<asFlowWalkGroup>& walks, uint32_t root) {
  asFlowAnalysisFold fold(root);
  for (const auto& g : walks) fold.add(g);
  return std::move(fold).finish();
}

// Lists children before their parents by reversing a walk that visits parents first: root 1 with
// kids 2 and 3 is visited as 1, 3, 2 and returned as 2, 3, 1. ASes caught in a parent loop cannot
// be reached from the root and are left out.
std::vector<uint32_t> asFlowPostOrder(const std::map<uint32_t, std::vector<uint32_t>>& kids, uint32_t root) {
  std::vector<uint32_t> order;
  std::set<uint32_t> visited{root};
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const uint32_t cur = stack.back();
    stack.pop_back();
    order.push_back(cur);
    auto it = kids.find(cur);
    if (it == kids.end()) continue;
    for (uint32_t k : it->second)
      if (visited.insert(k).second) stack.push_back(k);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

int64_t asFlowAnalysis::hopOf(uint32_t asn) const { return getOr(hop, asn); }

// Sums what lies below each AS, excluding what the AS itself originates. If 2 has kids 3 and 4 and
// all three originate, reach is 2 for AS 2 and 3 for its parent. Post-order matters: a child's
// total must be complete before it is added upwards.
void asFlowAnalysis::fillReach(const asFlowOriginStatsMap& stats) {
  reach.clear();
  reachSpace.clear();
  for (uint32_t a : asFlowPostOrder(kids, root)) {
    auto it = kids.find(a);
    if (it == kids.end()) continue;
    for (uint32_t k : it->second) {
      int64_t b = getOr(reach, k);
      int64_t s = getOr(reachSpace, k);
      if (getOr(originated, k) > 0) {
        b += 1;
        s += getOr(stats, k).space;
      }
      reach[a] += b;
      reachSpace[a] += s;
    }
  }
}

std::vector<store::ASFlowSpineMember> asFlowAnalysis::asFlowSpine(const asFlowOriginStatsMap& stats) const {
  bool space_mode = false;
  // One origin with known address space is enough to rank by space; without any, ranking falls
  // back to counting origins.
  for (const auto& [asn, n] : originated)
    if (asn != root && getOr(stats, asn).space > 0) space_mode = true;
  double total = 0;
  for (const auto& [asn, n] : originated) {
    if (asn == root) continue;
    total += space_mode ? static_cast<double>(getOr(stats, asn).space) : 1.0;
  }
  auto metric = [&](uint32_t asn) { return space_mode ? getOr(reachSpace, asn) : getOr(reach, asn); };
  std::vector<uint32_t> cands;
  for (const auto& [asn, m] : mass)
    if (asn != root && hopOf(asn) >= 2 && getOr(reach, asn) > 0) cands.push_back(asn);
  std::stable_sort(cands.begin(), cands.end(), [&](uint32_t x, uint32_t y) {
    const int64_t mx = metric(x), my = metric(y);
    return mx != my ? mx > my : x < y;
  });
  // A member must cover at least 0.5% of the total space, or two origins when counting. With a
  // total of 1000 the bar is 5.
  const double threshold = space_mode ? 0.005 * total : 2.0;
  std::set<uint32_t> chosen;
  double covered = 0;
  std::vector<store::ASFlowSpineMember> out;
  for (uint32_t c : cands) {
    if (out.size() >= kMaxSpine) break;
    bool nested = false;
    // A candidate below an already chosen member is skipped, because that member's reach already
    // includes it.
    uint32_t cur = c;
    for (int step = 0; step < kMaxParentSteps; ++step) {
      auto it = parent.find(cur);
      if (it == parent.end()) break;
      cur = it->second;
      if (cur == root) break;
      if (chosen.contains(cur)) {
        nested = true;
        break;
      }
    }
    if (nested) continue;
    const int64_t m = metric(c);
    // Candidates are sorted by descending metric, so none after this one can pass and the loop may
    // stop.
    if (static_cast<double>(m) < threshold) break;
    chosen.insert(c);
    covered += static_cast<double>(m);
    store::ASFlowSpineMember mem;
    mem.ASN = c;
    mem.Reach = getOr(reach, c);
    mem.ReachSpace = getOr(reachSpace, c);
    // Coverage is cumulative: with a total of 1000, members of 600 and 200 show 60 and then 80.
    // The floor of 1 avoids dividing by zero.
    mem.CoveragePct = 100.0 * covered / std::max(total, 1.0);
    out.push_back(mem);
  }
  return out;
}

// Percentage of edge weight that the parent tree does not show, ignoring edges back into the root.
// If AS 4 receives 7 from its parent and 3 from another AS, these edges alone give 30.
double asFlowAnalysis::offTreePct() const {
  int64_t total = 0, off = 0;
  for (const auto& [k, w] : edgeW) {
    if (k.second == root) continue;
    total += w;
    auto it = parent.find(k.second);
    if (it == parent.end() || it->second != k.first) off += w;
  }
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(off) / static_cast<double>(total);
}

double asFlowAnalysis::deepPct() const {
  int64_t total = 0, deep = 0;
  for (const auto& [asn, m] : originMass) {
    total += m;
    // An origin with no recorded hop reads as 0 and therefore counts as shallow.
    if (hopOf(asn) >= 5) deep += m;
  }
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(deep) / static_cast<double>(total);
}

std::set<uint32_t> topNOrigins(const std::map<uint32_t, int64_t>& mass, size_t n) {
  std::vector<std::pair<uint32_t, int64_t>> v(mass.begin(), mass.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  std::set<uint32_t> out;
  for (size_t i = 0; i < v.size() && i < n; ++i) out.insert(v[i].first);
  return out;
}

namespace {

constexpr std::string_view kViaTransitFallback =
    "no IPv4 address-space figures at hop \xE2\x89\xA5 2 in scope \xE2\x80\x94 via_transit cannot rank; ranked by "
    "origin count instead";

void appendNote(std::string& note, std::string_view text) {
  if (!note.empty()) note += "; ";
  note += text;
}

}  // namespace

void assembleASFlowGraph(const asFlowShowInputs& in, store::ASFlowGraph& report) {
  asFlowShownFold fold(in, report);
  for (const auto& g : *in.walks) fold.add(g);
  fold.finish();
}

// Settles which origins are named before any walk is added, since add decides by that set whether
// to show, fold or skip a walk. It also writes the ranking outcome into the report.
asFlowShownFold::asFlowShownFold(const asFlowShowInputs& in, store::ASFlowGraph& report) : in_(in), report_(report) {
  const asFlowAnalysis& an = *in.analysis;
  const asFlowOriginStatsMap& space = *in.space;
  const uint32_t r = in.root;
  const size_t top_n = static_cast<size_t>(std::max(in.topOrigins, 1));
  auto spaceOf = [&](uint32_t asn) { return getOr(space, asn).space; };

  // Named origins.
  std::set<uint32_t>& named = named_;
  bool via_transit = report.RankBy == "via_transit";
  if (via_transit) {
    struct Cand {
      uint32_t asn;
      int64_t shown;
      int64_t rank;
    };
    std::vector<Cand> cands;
    // Candidates are ordered by rankSpace but reported with the space figure in scope, so the two
    // may differ.
    for (const auto& [asn, n] : an.originated)
      if (n > 0 && asn != r && an.hopOf(asn) >= 2 && spaceOf(asn) > 0)
        cands.push_back({asn, spaceOf(asn), getOr(in.rankSpace, asn)});
    if (cands.empty()) {
      appendNote(report.RankNote, kViaTransitFallback);
      report.RankBy = "origins";
      via_transit = false;
    } else {
      std::stable_sort(cands.begin(), cands.end(), [](const Cand& x, const Cand& y) {
        return x.rank != y.rank ? x.rank > y.rank : x.asn < y.asn;
      });
      store::ASFlowViaTransit vt;
      vt.Candidates = static_cast<int64_t>(cands.size());
      std::set<uint32_t> cand_set;
      int64_t named_cands = 0;
      for (size_t i = 0; i < cands.size(); ++i) {
        vt.SpaceTotal += cands[i].shown;
        cand_set.insert(cands[i].asn);
        if (i < top_n) {
          vt.NamedSpace += cands[i].shown;
          named.insert(cands[i].asn);
          ++named_cands;
        }
      }
      // Pins come on top of the top_n limit. A pin that is no candidate is still named but stays
      // out of the totals: with 5 candidates, a limit of 3 and one pinned candidate outside it, 4
      // are named and the report is truncated.
      for (uint32_t p : in.pins) {
        if (getOr(an.originated, p) <= 0 || named.contains(p)) continue;
        named.insert(p);
        if (cand_set.contains(p)) {
          vt.NamedSpace += spaceOf(p);
          ++named_cands;
        }
      }
      report.Truncated = named_cands < vt.Candidates;
      report.ViaTransit = vt;
    }
  }
  if (!via_transit) {
    named = topNOrigins(in.rankMass, top_n);
    for (uint32_t p : in.pins)
      if (getOr(an.originMass, p) > 0) named.insert(p);
  }
  viaTransit_ = via_transit;
}

// Counts each AS once per walk but each change of AS as an edge: 2 3 2 with n = 4 adds 4 to both
// nodes and 4 to each of 2→3 and 3→2.
void asFlowShownFold::addDistinct(const std::vector<uint32_t>& path, int64_t n) {
  done_.clear();
  for (uint32_t a : path)
    if (done_.insert(a).second) count_[a] += n;
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i - 1] != path[i]) edges_[{path[i - 1], path[i]}] += n;
}

void asFlowShownFold::add(const asFlowWalkGroup& g) {
  const uint32_t r = in_.root;
  if (g.seq.empty() && (g.origin == 0 || g.origin == r)) return;
  // In via_transit mode unnamed origins are left out entirely, so nothing is folded into the
  // "other" node.
  if (viaTransit_ && !named_.contains(g.origin)) return;
  const uint32_t f = g.seq.empty() ? g.origin : g.seq.front();
  firstHops_.insert(f);
  edges_[{r, f}] += g.n;
  rootCount_ += g.n;
  if (g.seq.empty()) {
    count_[g.origin] += g.n;
    return;
  }
  if (g.origin != 0 && named_.contains(g.origin)) {
    addDistinct(g.seq, g.n);
    shownOrigins_.insert(g.origin);
    if (g.seq.back() != g.origin) {
      // An origin that already appears earlier in the sequence was counted by addDistinct;
      // counting it again would weigh this walk twice.
      if (std::find(g.seq.begin(), g.seq.end(), g.origin) == g.seq.end()) count_[g.origin] += g.n;
      edges_[{g.seq.back(), g.origin}] += g.n;
    }
    return;
  }
  // An unnamed origin is cut off the end and its traffic goes to node 0 from the last AS left. For
  // 2 3 9 9 with origin 9, the cut is 2 3 and the anchor is 3.
  cut_ = g.seq;
  if (g.origin != 0)
    while (!cut_.empty() && cut_.back() == g.origin) cut_.pop_back();
  const bool all_origin = cut_.empty();
  // When the whole sequence is the origin, it is itself the first hop and stays visible as a
  // neighbour, so nothing is folded.
  if (cut_.empty()) cut_ = {g.seq.front()};
  addDistinct(cut_, g.n);
  if (all_origin) return;
  const uint32_t anchor = cut_.back();
  edges_[{anchor, 0}] += g.n;
  anchorCount_[anchor] += g.n;
  otherTotal_ += g.n;
  if (g.origin != 0) {
    foldedOrigins_.insert(g.origin);
    anchorOrigins_[anchor].insert(g.origin);
  }
}

void asFlowShownFold::finish() {
  const asFlowShowInputs& in = in_;
  store::ASFlowGraph& report = report_;
  const asFlowAnalysis& an = *in.analysis;
  const asFlowOriginStatsMap& space = *in.space;
  const uint32_t r = in.root;
  auto spaceOf = [&](uint32_t asn) { return getOr(space, asn).space; };
  auto& count = count_;
  auto& first_hops = firstHops_;
  auto& shown_origins = shownOrigins_;
  auto& folded_origins = foldedOrigins_;
  auto& edges = edges_;
  auto& anchor_count = anchorCount_;
  auto& anchor_origins = anchorOrigins_;
  const int64_t root_count = rootCount_, other_total = otherTotal_;

  auto nodeFigures = [&](store::ASFlowNode& node) {
    node.Originated = getOr(an.originated, node.ASN);
    if (node.Originated > 0) {
      const auto st = getOr(space, node.ASN);
      node.Space = st.space;
      if (st.blocks > 0) node.Deagg = static_cast<double>(st.prefixes) / static_cast<double>(st.blocks);
      if (in.offeringPeers) node.OfferingPeers = getOr(*in.offeringPeers, node.ASN);
    }
    node.Reach = getOr(an.reach, node.ASN);
    node.ReachSpace = getOr(an.reachSpace, node.ASN);
  };

  report.Nodes.clear();
  store::ASFlowNode root_node;
  root_node.ASN = r;
  root_node.Role = "self";
  root_node.Count = root_count;
  nodeFigures(root_node);
  report.Nodes.push_back(root_node);
  auto shownFrom = [&](uint32_t a) { return a == r || count.contains(a); };
  for (const auto& [asn, c] : count) {
    if (asn == r) continue;
    store::ASFlowNode node;
    node.ASN = asn;
    node.Count = c;
    if (first_hops.contains(asn)) {
      node.Role = "neighbor";
      if (in.liveness) {
        auto it = in.liveness->find(asn);
        // Only a neighbour listed as not live is marked down; one absent from the liveness map is
        // not.
        node.SessionsDown = it != in.liveness->end() && !it->second;
      }
    } else if (shown_origins.contains(asn)) {
      node.Role = "origin";
    } else {
      node.Role = "transit";
    }
    node.Hop = an.hopOf(asn);
    // The tree parent may not be among the shown nodes. The heaviest drawn edge from a shown node
    // then takes its place, so that the node still hangs on something visible.
    if (auto it = an.parent.find(asn); it != an.parent.end() && shownFrom(it->second)) {
      node.Parent = it->second;
    } else {
      int64_t best = -1;
      for (const auto& [k, w] : edges)  // ordered by from: the first maximum is the lowest
        if (k.second == asn && shownFrom(k.first) && w > best) {
          best = w;
          node.Parent = k.first;
        }
    }
    nodeFigures(node);
    report.Nodes.push_back(node);
  }
  if (other_total > 0) {
    store::ASFlowNode other;
    other.ASN = 0;
    other.Role = "other";
    other.Count = other_total;
    report.Nodes.push_back(other);
    report.Other = store::ASFlowOther{static_cast<int64_t>(folded_origins.size()), other_total};
    report.Truncated = true;

    for (const auto& [anchor, c] : anchor_count) {
      store::ASFlowFold f;
      f.AnchorASN = anchor;
      f.Count = c;
      // Walks without an origin add to an anchor's count but not to its set, so a fold can have
      // traffic and zero origins.
      const auto& set = anchor_origins[anchor];
      f.Origins = static_cast<int64_t>(set.size());
      for (uint32_t o : set) f.Space += spaceOf(o);
      report.Folds.push_back(f);
    }
    if (!report.Spine.empty()) {
      std::map<uint32_t, size_t> member;
      for (size_t i = 0; i < report.Spine.size(); ++i) member[report.Spine[i].ASN] = i;
      std::map<size_t, std::set<uint32_t>> merged;
      for (const auto& [anchor, c] : anchor_count) {
        uint32_t cur = anchor;
        std::optional<size_t> hit;
        // Climbs from the anchor, itself included, to the nearest spine member. Reaching the root
        // or running out of parents or steps leaves the fold unassigned. The spine has to be in
        // the report before this runs.
        for (int step = 0; step <= kMaxParentSteps; ++step) {
          if (cur == r) break;
          if (auto it = member.find(cur); it != member.end()) {
            hit = it->second;
            break;
          }
          if (step == kMaxParentSteps) break;
          auto pit = an.parent.find(cur);
          if (pit == an.parent.end()) break;
          cur = pit->second;
        }
        if (!hit) continue;
        report.Spine[*hit].FoldedCount += c;
        const auto& set = anchor_origins[anchor];
        // Sets are merged per member before counting, so origin 9 folded at two anchors under the
        // same member adds one origin and its space once.
        merged[*hit].insert(set.begin(), set.end());
      }
      for (auto& [i, set] : merged) {
        report.Spine[i].FoldedOrigins = static_cast<int64_t>(set.size());
        for (uint32_t o : set) report.Spine[i].FoldedSpace += spaceOf(o);
      }
    }
  }

  report.Edges.clear();
  for (const auto& [k, c] : edges) report.Edges.push_back({k.first, k.second, c, ""});
}

}  // namespace lantix::store::bgpanalytics
