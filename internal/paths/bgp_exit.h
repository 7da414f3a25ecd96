// Where a path towards a BGP destination leaves the IGP: among the routers holding a
// stored best path for it, the one the source reaches at the lowest IGP cost, or, for
// callers that ask for the border, an eBGP-learned exit, a router redistributing the
// destination into the IGP, or the border reached along the observed EIGRP chain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

struct bgpExitOptions {
  std::vector<std::string> asIDs;
  Time at{};  // zero: live
  bool border = false;
};

struct bgpExitSelection {
  std::optional<store::BGPBestPath> best;
  bool made = true;          // false only when the EIGRP route history could not be walked
  bool unconfirmed = false;  // the exit rests on an EIGRP hop not known to be installed
};

// `dest` is a prefix or an address text.
bgpExitSelection selectBGPBestPathByIGPCostEvidence(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                    const std::string& dest, const std::string& source,
                                                    const bgpExitOptions& opts);

// A router of the scope that redistributes the destination address into the IGP,
// given as a best path (a candidate's, or a copy naming that router), or none.
std::optional<store::BGPBestPath> igpExternalBorder(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                    const std::string& dest_addr, const std::string& source,
                                                    const std::vector<std::string>& as_ids,
                                                    const std::vector<store::BGPBestPath>& candidates);

// The candidate whose device lies furthest along the EIGRP chain from the source.
struct eigrpBorder {
  std::optional<store::BGPBestPath> best;
  bool made = true;
  bool unconfirmed = false;
};
eigrpBorder eigrpChainBorder(const Context& ctx, store::Store& st, const PerAreaData& m,
                             const std::vector<store::BGPBestPath>& candidates, const std::string& source,
                             const std::string& target);

BGPRouteInfo bgpRouteInfoFromBestPath(const store::BGPBestPath& bp);

// An empty AS path or one of a single AS number.
bool isIBGPRoute(const store::BGPBestPath& bp);

}  // namespace lantix::paths
