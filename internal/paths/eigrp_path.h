// EIGRP forwarding as the routers observed it: the hop-by-hop walk through each
// router's reported routes, the test of whether a followed next hop is known to be
// installed, and the answers of GET /eigrp/path (live and at a past instant).
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/base/context.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/topology/eigrp_walk.h"

namespace lantix::paths {

// A connected route, or a followed next hop that the routing table lists among the
// route's next hops towards the same device.
bool eigrpHopInstalled(const topology::EigrpPathHop& hop);
// The sentence about uninstalled followed next hops, or empty.
std::string eigrpInstallationCaveat(const topology::EigrpObservedPath& path);
// Records the routing-table evidence of every followed route in the request's history.
void noteEigrpPathEvidence(const Context& ctx, const topology::EigrpObservedPath& path);

// The live answer: the walk's own form with "caveat".
nlohmann::ordered_json liveEigrpPathResponse(const topology::EigrpObservedPath& path);
// The historical answer: routes in their canonical historical form, with
// "eigrp_history" (null when absent). Fails when a route has no canonical form.
Result<nlohmann::ordered_json> historicalEigrpPathResponse(const topology::EigrpObservedPath& path,
                                                           const std::optional<EigrpHistory>& history);

// Names the links of consecutive hops from the EIGRP graphs of the model: per device
// pair the link of the request's address family, the smallest link ID on a tie.
void resolveEigrpHopLinks(const PerAreaData& m, std::vector<PathHop>& hops, bool ipv6);

// The observed walk from `source` towards `address` as a path answer (cost -1, "D",
// "eigrp-observed", the walk's variants as equal-cost paths), or nothing when either
// end is empty or the walk visited no device.
std::optional<PathInfo> eigrpObservedPathInfoToAddress(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                       const std::string& source, const std::string& address);
// The walk offered to a filter before the path is built: the positions of the hop
// lists to keep (0 the main walk, i the i-th variant); an empty answer rejects it.
using eigrpChainFilter = std::function<std::vector<size_t>(const topology::EigrpObservedPath&)>;
std::optional<PathInfo> eigrpObservedPathInfoFiltered(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                      const std::string& source, const std::string& address,
                                                      const eigrpChainFilter& filter);
// The same towards the destination device's router ID.
std::optional<PathInfo> eigrpObservedPathInfo(const Context& ctx, store::Store& st, const PerAreaData& m,
                                              const std::string& source, const std::string& dest);

}  // namespace lantix::paths
