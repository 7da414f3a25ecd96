// EIGRP under a what-if change. The routers' DUAL decisions cannot be recomputed
// from what is observed, so the observed chain is kept where the change does not
// touch it, and its touched branches are dropped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/paths/chain.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/mutation.h"

namespace lantix::store {
class Store;
}

namespace lantix::whatif {

// Whether a mutation touches the branch: any cost change or hypothetical link; a link
// failure of one of its links or of two consecutive hops; a node failure of a hop.
bool eigrpSimTouchesChain(const std::vector<paths::PathHop>& branch, const std::vector<SimulationMutation>& mutations,
                          const DevicePairs& pairs);

struct EigrpSimulated {
  std::optional<paths::PathInfo> path;
  bool allRemoved = false;  // a chain was found and the change removes every branch
};

// The observed chain from `source` towards `dest`'s router ID in the unchanged model,
// with the branches the change touches removed. `ctx` carries the EIGRP resolver.
EigrpSimulated eigrpSimulatedObserved(const Context& ctx, store::Store& st, const paths::PerAreaData& unchanged,
                                      const std::string& source, const std::string& dest, const DevicePairs& pairs,
                                      const std::vector<SimulationMutation>& mutations);

// Turns a stitching chain context into the simulation's: shortest-path segments on
// the changed model, and EIGRP segments from `eigrpSimulatedObserved` on `unchanged`
// with this change, touched when the change removes every observed branch. The
// references must outlive the context.
void useSimulationChain(paths::ChainContext& chain, store::Store& st, const paths::PerAreaData& unchanged,
                        const DevicePairs& pairs, const std::vector<SimulationMutation>& mutations);

}  // namespace lantix::whatif
