// What an operator reads off a router, added to computed paths before they are
// answered: the protocol and interfaces of each hop, the segment-routing label each
// transit hop expects, the IS-IS identity of each hop of a CLNS path, and a note when
// traffic-engineering tunnels may steer traffic away from the IGP path. None of these
// steps fails a request: what cannot be read is simply not added.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/topology/sr_mpls.h"

namespace lantix::paths {

HopInterface toHopInterface(const store::Interface& i, const std::string& af);

void enrichPathInterfaces(const Context& ctx, store::Store& st, const PerAreaData& m, PathInfo* path,
                          const std::string& af);

bool applySRLabelsToHops(std::vector<PathHop>& hops, const std::map<std::string, std::vector<topology::SRGBRange>>& srgbs,
                         const std::vector<topology::SRPrefixSIDInfo>& sids);
// True when a hop of the forward path or of its equal-cost variants got a label.
bool enrichSRLabels(const Context& ctx, store::Store& st, PathResult* result, const std::vector<std::string>& area_ids,
                    const std::string& prefix);

void enrichCLNSHops(const Context& ctx, store::Store& st, const PerAreaData& m, const std::vector<std::string>& area_ids,
                    PathInfo* path);

// Live paths only (`at` zero): the note about a TE head-end on the path.
void applyPlainTECaveat(const Context& ctx, store::Store& st, const PerAreaData& m, Time at,
                        const std::vector<PathInfo*>& paths, const logging::Logger* log);

}  // namespace lantix::paths
