#include "internal/store/bgpanalytics/churn.h"

#include <algorithm>
#include <map>

namespace lantix::store::bgpanalytics {

std::string_view classifyPair(const churnRow& a, const churnRow& b) {
  const bool nh = a.nextHop == b.nextHop;
  const bool path = a.asPath == b.asPath;
  const bool origin = a.originAS == b.originAS;
  const bool lp = a.localPref == b.localPref;  // two absent values are equal
  const bool med = a.med == b.med;
  const bool comm = a.communities == b.communities;
  const bool all = nh && path && origin && lp && med && comm;
  if (all && a.isBest != b.isBest) return "selection_flip";
  if (all) return "cosmetic";
  if (origin && !path) return "path_hunting";
  if (path && !nh && origin && lp && med && comm) return "next_hop_only";
  if (path && nh && origin && lp) return "cosmetic";
  return "attribute_change";
}

namespace {

bool inWindow(Time t, Time from, Time to) { return t > from && t <= to; }

int* counterOf(store::BGPChurnShape& s, std::string_view shape) {
  if (shape == "selection_flip") return &s.SelectionFlips;
  if (shape == "path_hunting") return &s.PathHunting;
  if (shape == "next_hop_only") return &s.NextHopOnly;
  if (shape == "cosmetic") return &s.Cosmetic;
  return &s.AttributeChanges;
}

}  // namespace

void classifyChurnRows(const std::vector<churnRow>& rows, Time from, Time to, store::BGPChurnShape& shape) {
  std::map<std::string, int> perPrefix;
  auto count = [&](int& counter, const std::string& prefix) {
    ++counter;
    ++shape.Total;
    ++perPrefix[prefix];
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const churnRow& r = rows[i];
    const auto samePath = [&](const churnRow& o) { return o.prefix == r.prefix && o.pathID == r.pathID; };
    const churnRow* next = i + 1 < rows.size() && samePath(rows[i + 1]) ? &rows[i + 1] : nullptr;
    const churnRow* prev = i > 0 && samePath(rows[i - 1]) ? &rows[i - 1] : nullptr;

    if (r.validTo && inWindow(*r.validTo, from, to)) {
      // A seed row never continues a path: the close before it is a withdrawal.
      if (next && next->recordOrigin == "change" && next->validFrom - *r.validTo <= kChurnJoinGap)
        count(*counterOf(shape, classifyPair(r, *next)), r.prefix);
      else
        count(shape.Withdrawals, r.prefix);
    }
    if (inWindow(r.validFrom, from, to) && r.recordOrigin == "change") {
      const bool continues = prev && prev->validTo && r.validFrom - *prev->validTo <= kChurnJoinGap;
      if (!continues) count(shape.Announces, r.prefix);
    }
  }
  std::vector<std::pair<std::string, int>> hot(perPrefix.begin(), perPrefix.end());
  std::stable_sort(hot.begin(), hot.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (hot.size() > kChurnHotPrefixes) hot.resize(kChurnHotPrefixes);
  shape.HotPrefixes.clear();
  for (auto& [p, n] : hot) shape.HotPrefixes.push_back({p, n});
}

}  // namespace lantix::store::bgpanalytics
