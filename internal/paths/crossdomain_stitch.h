// One direction of a path between devices of different ASes: the chain of ASes from
// the BGP data, in each AS a border device and the eBGP transition into the next AS,
// the IGP segment inside each AS, and a numbered step for every decision. Where the
// evidence runs out the rest of the chain becomes opaque domain segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/paths/chain.h"
#include "internal/paths/crossdomain.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

// One way out of the current domain towards a target AS.
struct stitchTransition {
  std::string border;    // inside the current domain
  std::string entry;     // in the target AS; empty when unknown
  std::string evidence;  // "bmp-rib", "bmp-rib-rs" or an edge's evidence
  std::string rsName, rsDeviceID;
};

// How well a device reaches a candidate border: by shortest path (tier) at its cost,
// else by the observed EIGRP walk at its hop count.
struct borderRankValue {
  bool tier = false;
  int64_t value = INT64_MAX;
  bool valid = false;
  bool proceed = true;  // false: EIGRP history made the ranking impossible
};
bool betterRank(const borderRankValue& r, const borderRankValue& best);

borderRankValue borderRank(const Context& ctx, store::Store& st, const PerAreaData& m, const std::string& from,
                           const std::string& border);
std::optional<stitchTransition> findTransition(const Context& ctx, store::Store& st, const PerAreaData& m,
                                               const std::vector<interDomainEdge>& edges, uint32_t target,
                                               const std::string& from, const std::string& lookup, Time at,
                                               const logging::Logger* log);
// (transition or none, proceed).
std::pair<std::optional<stitchTransition>, bool> rsTransition(const Context& ctx, store::Store& st,
                                                              const PerAreaData& m,
                                                              const std::vector<interDomainEdge>& edges,
                                                              const std::string& from, uint32_t target,
                                                              const std::string& lookup, Time at,
                                                              const logging::Logger* log);

// The path inside one domain between two of its devices: the hop-by-hop chain when
// the chain context gives one, else the area-aware shortest path, else (EIGRP) the
// observed walk, towards `address` when one is given.
std::optional<PathInfo> igpSegmentPathToAddress(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                ChainContext* chain, const std::string& from, const std::string& to,
                                                const std::string& address);
// Marks each domain segment that passes a head-end of an operational TE tunnel.
void applyTECaveat(const Context& ctx, store::Store& st, const PerAreaData& m, const std::vector<PathHop>& hops,
                   std::vector<DomainSegment>& segments, const logging::Logger* log);

// The stitched direction from `from` to `to`, or none when no stitched path exists.
// `target_addr` is the IPv6 address standing for `to` (empty otherwise).
std::optional<PathInfo> stitchCrossDomainPath(const Context& ctx, store::Store& st, const PerAreaData& m,
                                              ChainContext* chain, const std::string& from, const ASPairs& pairs,
                                              const std::string& to, const std::string& target_addr,
                                              const std::vector<interDomainEdge>& edges, Time at,
                                              const logging::Logger* log);

}  // namespace lantix::paths
