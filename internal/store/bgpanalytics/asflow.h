// The in-memory core of the AS-flow graph: AS paths already grouped and counted by the
// database become walks away from a root AS, folded into weighted edges, a hop
// distance and one tree parent per AS, the originating ASes (and IPv4 address space)
// below every tree node, and a short spine of transit ASes covering most of that.
// Every map is ordered and every tie broken by AS number, so equal input gives equal
// output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/bgp_analytics.h"

namespace lantix::store::bgpanalytics {

// One row of a grouped path query: n route entries share the AS path and origin
// (0 when the database holds none).
struct asFlowPathGroup {
  std::string asPath;
  uint32_t origin = 0;
  int64_t n = 0;
};

// The plain AS numbers of a path away from the root, before the origin is appended.
struct asFlowWalkGroup {
  std::vector<uint32_t> seq;
  uint32_t origin = 0;
  int64_t n = 0;
};

// Per origin AS: the size of the union of its IPv4 prefixes, their number, and the
// number of contiguous address runs they form.
struct asFlowOriginStats {
  int64_t space = 0;
  int64_t prefixes = 0;
  int64_t blocks = 0;
};
using asFlowOriginStatsMap = std::map<uint32_t, asFlowOriginStats>;

struct asFlowAnalysis {
  uint32_t root = 0;
  std::map<uint32_t, int64_t> mass;        // walks through the AS, each counted once
  std::map<uint32_t, int64_t> originated;  // walks the AS originates
  std::map<uint32_t, int64_t> originMass;  // the same sums, read for ranking and totals
  std::map<std::pair<uint32_t, uint32_t>, int64_t> edgeW;
  std::map<uint32_t, int64_t> hop;
  std::map<uint32_t, uint32_t> parent;
  std::map<uint32_t, std::vector<uint32_t>> kids;
  std::map<uint32_t, int64_t> reach;       // originating ASes strictly below
  std::map<uint32_t, int64_t> reachSpace;  // their address space

  int64_t hopOf(uint32_t asn) const;
  // Fills reach and reachSpace.
  void fillReach(const asFlowOriginStatsMap& stats);
  // Up to 8 transit ASes at hop 2 or more covering the reach, with cumulative coverage.
  std::vector<store::ASFlowSpineMember> asFlowSpine(const asFlowOriginStatsMap& stats) const;
  // Percentage of the weight of edges into non-root ASes that does not come from the
  // AS's tree parent.
  double offTreePct() const;
  // Percentage of origin mass whose origin is at hop 5 or more.
  double deepPct() const;
};

// Drops the groups without a first external AS or with AS 0 anywhere; the rest become
// walks of their external AS sequence.
std::vector<asFlowWalkGroup> asFlowTokenize(const std::vector<asFlowPathGroup>& groups);
// The same for one group (nothing when it is dropped).
std::optional<asFlowWalkGroup> asFlowTokenizeOne(const asFlowPathGroup& group);
// The walks cut to what lies beyond the centre AS c; walks that never cross c are
// dropped, unless c originates them (then an empty walk).
std::vector<asFlowWalkGroup> asFlowTrimCenter(const std::vector<asFlowWalkGroup>& walks, uint32_t c);
std::optional<asFlowWalkGroup> asFlowTrimCenterOne(const asFlowWalkGroup& walk, uint32_t c);
asFlowAnalysis buildASFlowAnalysis(const std::vector<asFlowWalkGroup>& walks, uint32_t root);

// The analysis folded one walk at a time, in any order (every figure is a sum or an
// ordered map of sums), so that the walks need not be held: what it keeps grows with
// the ASes and edges, not with the groups.
class asFlowAnalysisFold {
 public:
  explicit asFlowAnalysisFold(uint32_t root) { a_.root = root; }
  void add(const asFlowWalkGroup& g);
  // The hop distances and the tree, once every walk is in.
  asFlowAnalysis finish() &&;

 private:
  asFlowAnalysis a_;
  std::set<uint32_t> seen_;
  std::vector<uint32_t> walk_;
};
// The tree's nodes reachable from the root, every node after all its descendants.
std::vector<uint32_t> asFlowPostOrder(const std::map<uint32_t, std::vector<uint32_t>>& kids, uint32_t root);
// The n heaviest origin ASes (mass descending, then AS number ascending).
std::set<uint32_t> topNOrigins(const std::map<uint32_t, int64_t>& mass, size_t n);

// What the shown graph is assembled from, once the database has answered.
struct asFlowShowInputs {
  uint32_t root = 0;
  bool center = false;
  const std::vector<asFlowWalkGroup>* walks = nullptr;  // tokenized (and trimmed) at t
  const asFlowAnalysis* analysis = nullptr;             // reach filled
  const asFlowOriginStatsMap* space = nullptr;          // origin stats at t
  std::map<uint32_t, int64_t> rankMass;
  std::map<uint32_t, int64_t> rankSpace;
  int topOrigins = 30;
  std::vector<uint32_t> pins;
  std::optional<std::map<uint32_t, int64_t>> offeringPeers;  // read for candidates only
  std::optional<std::map<uint32_t, bool>> liveness;          // peer AS -> any session up
};

// Names the origins, walks the groups into the shown nodes and edges, the other
// bucket, the folds and the spine's folded figures. `report` already carries the
// spine and RankBy/RankNote as far as known; both may be amended here.
void assembleASFlowGraph(const asFlowShowInputs& in, store::ASFlowGraph& report);

// The same a walk at a time (`in.walks` is not read): the origins are named when it is
// made, each walk is folded into the shown graph's sums as it comes, in any order, and
// finish() writes the graph. `in` and `report` must outlive it.
class asFlowShownFold {
 public:
  asFlowShownFold(const asFlowShowInputs& in, store::ASFlowGraph& report);
  void add(const asFlowWalkGroup& g);
  void finish();

 private:
  void addDistinct(const std::vector<uint32_t>& path, int64_t n);

  const asFlowShowInputs& in_;
  store::ASFlowGraph& report_;
  std::set<uint32_t> named_;
  bool viaTransit_ = false;
  std::map<uint32_t, int64_t> count_;
  std::set<uint32_t> firstHops_, shownOrigins_, foldedOrigins_;
  std::map<std::pair<uint32_t, uint32_t>, int64_t> edges_;
  std::map<uint32_t, int64_t> anchorCount_;
  std::map<uint32_t, std::set<uint32_t>> anchorOrigins_;
  int64_t rootCount_ = 0, otherTotal_ = 0;
  std::set<uint32_t> done_;
  std::vector<uint32_t> cut_;
};

}  // namespace lantix::store::bgpanalytics
