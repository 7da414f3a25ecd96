/*
 * Turns the ordered RIB intervals of a session into churn counts by looking one row ahead. Add
 * classifies the held row once its successor is known, and Finish does so for the last one, so
 * skipping Finish loses events and the hot list. Each event goes through count, which also charges
 * it to the current prefix; closePrefix then ranks that prefix. Rows of one prefix and path have
 * to arrive together and in time order.
 */
#include "internal/store/bgpanalytics/churn.h"

#include <algorithm>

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
  // The next hop and other attributes may differ too; a moved path with the same origin outranks
  // them.
  if (origin && !path) return "path_hunting";
  if (path && !nh && origin && lp && med && comm) return "next_hop_only";
  // Only MED or communities can differ here.
  if (path && nh && origin && lp) return "cosmetic";
  return "attribute_change";
}

namespace {

// An event exactly at the start is left out, one exactly at the end counts.
bool inWindow(Time t, Time from, Time to) { return t > from && t <= to; }

int* counterOf(store::BGPChurnShape& s, std::string_view shape) {
  if (shape == "selection_flip") return &s.SelectionFlips;
  if (shape == "path_hunting") return &s.PathHunting;
  if (shape == "next_hop_only") return &s.NextHopOnly;
  if (shape == "cosmetic") return &s.Cosmetic;
  return &s.AttributeChanges;
}

}  // namespace

void ChurnClassifier::count(int& counter) {
  ++counter;
  ++shape_.Total;
  if (cur_->prefix != prefix_) {
    closePrefix();
    prefix_ = cur_->prefix;
  }
  ++prefixCount_;
}

void ChurnClassifier::closePrefix() {
  // True for the first event, when no prefix has been open yet.
  if (prefixCount_ == 0) return;
  // Kept as a sort by count, then by prefix text, would leave them.
  const auto before = [](const std::pair<std::string, int>& a, const std::pair<std::string, int>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  std::pair<std::string, int> entry{std::move(prefix_), prefixCount_};
  hot_.insert(std::upper_bound(hot_.begin(), hot_.end(), entry, before), std::move(entry));
  // The list is sorted, so the last entry is the weakest.
  if (hot_.size() > kChurnHotPrefixes) hot_.pop_back();
  prefix_.clear();
  prefixCount_ = 0;
}

void ChurnClassifier::classify(const churnRow* next) {
  const churnRow& r = *cur_;
  // Null unless the row before is the same path.
  const churnRow* prev = prev_ && prev_->prefix == r.prefix && prev_->pathID == r.pathID ? &*prev_ : nullptr;
  if (r.validTo && inWindow(*r.validTo, from_, to_)) {
    // A seed row never continues a path: the close before it is a withdrawal.
    if (next && next->recordOrigin == "change" && next->validFrom - *r.validTo <= kChurnJoinGap)
      count(*counterOf(shape_, classifyPair(r, *next)));
    else
      count(shape_.Withdrawals);
  }
  if (inWindow(r.validFrom, from_, to_) && r.recordOrigin == "change") {
    // A continuing row was already judged at its predecessor's close, so it is no announcement.
    const bool continues = prev && prev->validTo && r.validFrom - *prev->validTo <= kChurnJoinGap;
    if (!continues) count(shape_.Announces);
  }
}

void ChurnClassifier::Add(churnRow r) {
  if (cur_) {
    // Has to run before prev_ is overwritten, since classify reads both neighbours.
    classify(cur_->prefix == r.prefix && cur_->pathID == r.pathID ? &r : nullptr);
    prev_ = std::move(cur_);
  }
  cur_ = std::move(r);
}

void ChurnClassifier::Finish() {
  if (cur_) classify(nullptr);
  prev_.reset();
  cur_.reset();
  closePrefix();
  shape_.HotPrefixes.clear();
  for (auto& [p, n] : hot_) shape_.HotPrefixes.push_back({p, n});
}

void classifyChurnRows(const std::vector<churnRow>& rows, Time from, Time to, store::BGPChurnShape& shape) {
  ChurnClassifier c(from, to, shape);
  for (const auto& r : rows) c.Add(r);
  c.Finish();
}

}  // namespace lantix::store::bgpanalytics
