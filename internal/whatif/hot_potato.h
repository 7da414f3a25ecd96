// Hot-potato exits: a router with several BGP exits of otherwise equal paths leaves
// by the nearest one, so an IGP change can move its traffic to another exit with no
// BGP event. A cheap screen over the IGP costs to every exit finds the routers whose
// nearest exit changes; only their stored best paths are re-selected, on IGP costs
// of the changed topology.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/whatif/path_context.h"

namespace lantix::store {
class Store;
}

namespace lantix::whatif {

struct HotPotatoShift {
  std::string DeviceID, OldExitDevice, NewExitDevice, OldPeerID, NewPeerID;
  int64_t PrefixCount = 0;
  int64_t OldIGPCost = -1, NewIGPCost = -1;
  double ShiftBps = 0;  // not computed here
};
void to_json(nlohmann::ordered_json& j, const HotPotatoShift& v);

// The routers (ascending, exits left out) whose best paths are re-selected: the
// nearest of `exits` differs between the two contexts, or the cost to one of them
// changes (the move may go to an exit no stored best path uses yet).
std::vector<std::string> screenHotPotatoRouters(const PathContext& before, const PathContext& after,
                                                const std::vector<std::string>& exits);

// The moves, by prefix count (largest first), then device, old and new exit; empty
// when nothing moves. Every store failure but the AS read is returned as it came.
// Best paths of each AS are re-selected with that AS's received paths and local AS,
// a page of prefixes at a time (of a record, the old and new peer are those of its
// first prefix in the AS's prefix order).
Result<std::vector<HotPotatoShift>> detectHotPotatoShifts(const Context& ctx, store::Store& st,
                                                          const PathContext& before, const PathContext& after,
                                                          const std::vector<std::string>& as_ids, Time at);

}  // namespace lantix::whatif
