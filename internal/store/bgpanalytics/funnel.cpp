/*
 * Counts, for the pairs whose best path crosses the FromASN to ToASN edge, which decision step
 * picked that path. The tally reselects the best path of each pair, tests its AS chain for the
 * edge and compares it with the router's stored flag before it credits a step. A pair added to
 * Prefixes is then added to either Undetermined or one step count. The caller sets FromASN and
 * ToASN first, because the tally reads them from the object it fills.
 */
#include "internal/store/bgpanalytics/funnel.h"

#include <algorithm>
#include <array>
#include <map>

#include "internal/bgp/aspath.h"

namespace lantix::store::bgpanalytics {

namespace {

// Serves both as the output order and as the list of accepted names: a step not found here is
// counted as undetermined.
constexpr std::array<std::string_view, 10> kStepOrder = {
    "eligibility", "only_path", "local_pref", "as_path_len", "origin",
    "med",         "ebgp_over_ibgp", "igp_cost", "router_id", "tie"};

double effectiveLocalPref(const bgppath::BGPCandidate& c) { return c.LocalPrefSet ? c.LocalPref : 100.0; }

}  // namespace

bool funnelChainHasEdge(const bgppath::BGPCandidate& best, uint32_t root, uint32_t from, uint32_t to) {
  const auto seq = bgp::ExternalASSequence(best.ASPath);
  // The root is not looked up in the sequence; its edge leads to the first AS. With path 100 200,
  // root 65000 reaches 100 but not 200.
  if (from == root) return !seq.empty() && seq.front() == to;
  for (size_t i = 1; i < seq.size(); ++i)
    if (seq[i - 1] == from && seq[i] == to && from != to) return true;
  return best.OriginAS != 0 && best.OriginAS == to && !seq.empty() && seq.back() == from &&
         seq.back() != best.OriginAS;
}

void funnelTally(const std::vector<std::vector<funnelCand>>& pairs, uint32_t root, store::BGPSelectionFunnel& out) {
  std::map<std::string_view, int> counts;
  std::map<std::string_view, std::vector<double>> margins;
  std::vector<const bgppath::BGPCandidate*> ptrs;
  for (const auto& pair : pairs) {
    if (pair.empty()) continue;
    ptrs.clear();
    for (const auto& c : pair) ptrs.push_back(&c.cand);
    const bgppath::Candidates cands(ptrs.data(), ptrs.size());
    const bgppath::BGPCandidate* best = bgppath::SelectBestPath(cands, root);
    if (!best) continue;
    if (!funnelChainHasEdge(*best, root, out.FromASN, out.ToASN)) continue;
    ++out.Prefixes;
    const funnelCand* chosen = nullptr;
    bool any_stored = false, stored_is_best = false;
    for (const auto& c : pair) {
      // Addresses can be compared because ptrs points at the elements of this same pair.
      if (&c.cand == best) chosen = &c;
    }
    for (const auto& c : pair) {
      if (!c.storedBest) continue;
      any_stored = true;
      if (c.peerID == chosen->peerID && c.pathID == chosen->pathID) stored_is_best = true;
    }
    if (any_stored && !stored_is_best) {
      ++out.Undetermined;
      continue;
    }
    const auto sel = bgppath::SelectBestPathWithStep(cands, root);
    if (sel.Step == "undetermined") {
      ++out.Undetermined;
      continue;
    }
    auto name = std::find(kStepOrder.begin(), kStepOrder.end(), sel.Step);
    if (name == kStepOrder.end()) {
      ++out.Undetermined;
      continue;
    }
    ++counts[*name];
    // A path without a rival is counted but adds no margin.
    if (!sel.RunnerUp) continue;
    const auto& b = *sel.Best;
    const auto& r = *sel.RunnerUp;
    if (*name == "local_pref") {
      // Higher preference wins but lower length, MED and cost win, so the operands swap below to
      // keep a better winner's margin positive.
      margins[*name].push_back(effectiveLocalPref(b) - effectiveLocalPref(r));
    } else if (*name == "as_path_len") {
      margins[*name].push_back(static_cast<double>(r.ASPathLen) - static_cast<double>(b.ASPathLen));
    } else if (*name == "med") {
      margins[*name].push_back(static_cast<double>(r.MED) - static_cast<double>(b.MED));
    } else if (*name == "igp_cost" && b.IGPCost >= 0 && r.IGPCost >= 0) {
      margins[*name].push_back(static_cast<double>(r.IGPCost) - static_cast<double>(b.IGPCost));
    }
  }
  for (auto name : kStepOrder) {
    auto it = counts.find(name);
    if (it == counts.end() || it->second == 0) continue;
    store::BGPSelectionFunnelStep st;
    st.Step = std::string(name);
    st.Count = it->second;
    if (auto m = margins.find(name); m != margins.end() && !m->second.empty()) {
      auto v = m->second;
      std::sort(v.begin(), v.end());
      st.MedianMargin = v[v.size() / 2];
    }
    out.Steps.push_back(std::move(st));
  }
}

}  // namespace lantix::store::bgpanalytics
