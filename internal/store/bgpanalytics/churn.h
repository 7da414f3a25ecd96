// The kinds of change the received paths of one session went through in a window:
// announcements, withdrawals, and the transitions between consecutive intervals of
// one path, sorted by which of the compared attributes moved.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::store::bgpanalytics {

// One RIB-history interval of a received path.
struct churnRow {
  std::string prefix;
  int32_t pathID = 0;
  Time validFrom{};
  std::optional<Time> validTo;
  std::string recordOrigin = "change";  // "change" or "seed"
  std::string nextHop;
  std::string asPath;
  int64_t originAS = 0;
  std::optional<int32_t> localPref;
  int32_t med = 0;
  std::string communities;  // standard|extended|large
  bool isBest = false;
};

// The shape of the change from `a` to the next interval of the same path `b`:
// "selection_flip", "cosmetic", "path_hunting", "next_hop_only" or
// "attribute_change".
std::string_view classifyPair(const churnRow& a, const churnRow& b);

// A successor opening at most this long after its predecessor closed continues it.
inline constexpr std::chrono::seconds kChurnJoinGap{300};
inline constexpr size_t kChurnHotPrefixes = 10;

// Counts the events of the window [from, to] in rows given one at a time, ordered by
// prefix, path ID and start, into the counters and hot prefixes of `shape`: it holds
// the row before, the row itself and the hottest prefixes so far, so that a session's
// history can be read a page at a time.
class ChurnClassifier {
 public:
  ChurnClassifier(Time from, Time to, store::BGPChurnShape& shape) : from_(from), to_(to), shape_(shape) {}
  void Add(churnRow r);
  // Counts the last row and writes the hot prefixes.
  void Finish();

 private:
  void classify(const churnRow* next);
  void count(int& counter);
  void closePrefix();

  Time from_, to_;
  store::BGPChurnShape& shape_;
  std::optional<churnRow> prev_, cur_;
  std::string prefix_;
  int prefixCount_ = 0;
  std::vector<std::pair<std::string, int>> hot_;  // the most first, then by prefix text
};

// The same over rows at hand.
void classifyChurnRows(const std::vector<churnRow>& rows, Time from, Time to, store::BGPChurnShape& shape);

}  // namespace lantix::store::bgpanalytics
