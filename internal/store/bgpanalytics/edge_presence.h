// When each AS-to-AS edge of the AS-flow graph was in use: a window cut into n equal
// buckets, and per edge one flag per bucket, set by every best-path interval whose AS
// path walks the edge while the interval lasts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/time.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::store::bgpanalytics {

// The most buckets a presence list has.
inline constexpr int kEdgePresenceMaxBuckets = 1000;

// The first and last bucket (of n over [from, to)) that the interval [valid_from,
// valid_to) touches, valid_to absent while open; none when the interval misses the
// window. An interval ending exactly on a bucket boundary stays out of the next one.
std::optional<std::pair<int, int>> edgePresenceBuckets(Time from, Time to, int n, Time valid_from,
                                                       std::optional<Time> valid_to);

// Sets buckets first..last of every edge the path walks: from the self AS (or, with
// a non-zero centre, from the centre onward) toward the origin. Paths beginning with
// an AS set or containing AS 0 add nothing.
void markEdgePresence(store::ASFlowEdgePresence& out, std::string_view as_path, uint32_t origin, uint32_t self_asn,
                      uint32_t center_asn, int n, int first, int last);

}  // namespace lantix::store::bgpanalytics
