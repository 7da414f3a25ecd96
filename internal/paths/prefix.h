// Paths towards a prefix: the route the source itself would install for it, chosen as
// a routing table does (administrative distance first, each protocol's own preference
// inside its class), and the path that route takes; with a longest-match retry for a
// destination address that no route names exactly.
#pragma once

#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/paths/chain.h"
#include "internal/paths/coverage.h"
#include "internal/paths/result.h"

namespace lantix::paths {

// What one prefix computation reads and leaves behind for its caller.
struct PrefixInput {
  FwdAddrInput in;  // model, source, areas, instant, chain address
  prefixCoverage coverage;
  std::optional<Error> ownerReadErr;
  ForwardingChains* chains = nullptr;
  const logging::Logger* log = nullptr;
};

// The non-empty texts joined with "; ".
std::string joinWarnings(const std::vector<std::string>& parts);

// "N1"/"N2" for NSSA routes, else "E1"/"E2", by metric type.
std::string routeTypeForExternal(const store::ExternalRoute& r);

// The external-route candidates of a prefix: per administrative distance (ascending)
// the best advertisement by external preference, priced via its forwarding address
// or ASBR, with equal-cost alternatives and forwarding-address caveats.
std::vector<PathResult> externalPrefixCandidates(const PerAreaData& m, const std::string& source,
                                                 const std::string& prefix, const std::string& protocol,
                                                 const store::ADConfig& ad,
                                                 const std::vector<store::ExternalRoute>& routes);

// The installed route towards `prefix` and its path; never fails. Without any
// candidate the forward path has no hops and cost -1 and "ad_value" is absent.
PathResult computePathToPrefixWithInput(const Context& ctx, store::Store& st, PrefixInput& in,
                                        const std::string& prefix, const std::string& protocol);

// As above; when nothing usable answers the prefix as asked and the destination
// address lies in a more specific (or less specific) known route, the answer for that
// route, marked with "matched_prefix" and a longest-match note.
PathResult computePathToPrefixLongestMatch(const Context& ctx, store::Store& st, PrefixInput& in,
                                           const std::string& prefix, const std::string& protocol);

}  // namespace lantix::paths
