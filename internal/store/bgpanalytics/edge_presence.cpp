/*
 * Maps a best-path interval to a bucket range and sets that range on the edges its AS path walks.
 * edgePresenceBuckets gives the range, markEdgePresence checks the path and picks where the walk
 * starts, and the helpers write the flags. Calls add to the same map, so n has to stay the same
 * for all of them and the range has to lie within it.
 */
#include "internal/store/bgpanalytics/edge_presence.h"

#include <algorithm>
#include <vector>

#include "internal/bgp/aspath.h"

namespace lantix::store::bgpanalytics {

std::optional<std::pair<int, int>> edgePresenceBuckets(Time from, Time to, int n, Time valid_from,
                                                       std::optional<Time> valid_to) {
  if (n <= 0 || to <= from) return std::nullopt;
  const Time start = std::max(valid_from, from);
  const Time end = valid_to && *valid_to < to ? *valid_to : to;
  if (end <= start) return std::nullopt;
  // Exact quotients in nanoseconds; 128 bits keep n times a long window from
  // overflowing.
  using wide = __int128;
  const wide span = (to - from).count();
  const wide a = (start - from).count();
  // The end is exclusive, so its last nanosecond decides. With four one-hour buckets, an end at 1h
  // gives bucket 0 and one nanosecond more gives bucket 1.
  const wide b = (end - from).count() - 1;
  int first = static_cast<int>(wide(n) * a / span);
  int last = static_cast<int>(wide(n) * b / span);
  first = std::max(first, 0);
  last = std::min(last, n - 1);
  if (last < first) return std::nullopt;
  return std::pair<int, int>{first, last};
}

namespace {

void mark(store::ASFlowEdgePresence& out, uint32_t from, uint32_t to, int n, int first, int last) {
  auto& list = out[store::ASFlowEdgeKey{from, to}];
  // A new edge gets its full length at once; later marks only switch flags on.
  if (list.empty()) list.assign(static_cast<size_t>(n), false);
  for (int i = first; i <= last; ++i) list[static_cast<size_t>(i)] = true;
}

// The edges along seq (consecutive distinct pairs), then to the origin when it is
// known and not already the last AS.
void markSequence(store::ASFlowEdgePresence& out, const std::vector<uint32_t>& seq, size_t begin, uint32_t origin,
                  int n, int first, int last) {
  for (size_t k = begin; k + 1 < seq.size(); ++k)
    if (seq[k] != seq[k + 1]) mark(out, seq[k], seq[k + 1], n, first, last);
  // Needs a non-empty seq; both callers ensure it.
  if (origin != 0 && origin != seq.back()) mark(out, seq.back(), origin, n, first, last);
}

}  // namespace

void markEdgePresence(store::ASFlowEdgePresence& out, std::string_view as_path, uint32_t origin, uint32_t self_asn,
                      uint32_t center_asn, int n, int first, int last) {
  const auto first_as = bgp::FirstExternalAS(as_path);
  if (!first_as || *first_as == 0) return;
  const auto tokens = bgp::ASPathTokens(as_path);
  // The tokens include set members, which the external sequence leaves out, so a 0 inside a set is
  // caught only here.
  if (std::find(tokens.begin(), tokens.end(), 0u) != tokens.end()) return;
  const auto seq = bgp::ExternalASSequence(as_path);
  if (seq.empty()) return;

  if (center_asn == 0) {
    mark(out, self_asn, *first_as, n, first, last);
    markSequence(out, seq, 0, origin, n, first, last);
    return;
  }
  auto it = std::find(seq.begin(), seq.end(), center_asn);
  if (it == seq.end()) return;
  size_t k = static_cast<size_t>(it - seq.begin());
  while (k + 1 < seq.size() && seq[k + 1] == center_asn) ++k;  // prepends of the centre
  if (k + 1 < seq.size()) {
    mark(out, center_asn, seq[k + 1], n, first, last);
    markSequence(out, seq, k + 1, origin, n, first, last);
  } else if (origin != 0 && origin != center_asn) {
    // The centre ends the path, so the origin is the only possible next step.
    mark(out, center_asn, origin, n, first, last);
  }
}

}  // namespace lantix::store::bgpanalytics
