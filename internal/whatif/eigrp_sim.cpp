/*
 * Filters observed EIGRP chains against a simulated change, keeping untouched branches instead of
 * computing new ones. eigrpSimulatedObserved passes a filter to the path lookup; the filter tests
 * each branch with eigrpSimTouchesChain and records what it saw in locals that are read after the
 * call. useSimulationChain installs this as the segment callback of a chain context.
 */
#include "internal/whatif/eigrp_sim.h"

#include <set>

#include "internal/paths/eigrp_path.h"
#include "internal/topology/eigrp_walk.h"

namespace lantix::whatif {

bool eigrpSimTouchesChain(const std::vector<paths::PathHop>& branch, const std::vector<SimulationMutation>& mutations,
                          const DevicePairs& pairs) {
  std::set<std::string> devices, links;
  std::set<std::pair<std::string, std::string>> adjacent;
  for (size_t i = 0; i < branch.size(); ++i) {
    devices.insert(branch[i].DeviceID);
    if (!branch[i].LinkID.empty()) links.insert(branch[i].LinkID);
    if (i > 0) {
      // Stored in both directions, because a failed link's device pair may run opposite to the
      // branch.
      adjacent.emplace(branch[i - 1].DeviceID, branch[i].DeviceID);
      adjacent.emplace(branch[i].DeviceID, branch[i - 1].DeviceID);
    }
  }
  for (const auto& mu : mutations) {
    // Either change could alter route choice away from the branch too, so where it lies doesn't
    // matter.
    if (mu.Type == kCostChange || mu.Type == kHypotheticalLink) return true;
    if (mu.Type == kLinkFailure) {
      if (links.contains(mu.LinkID)) return true;
      // Catches branches whose hops carry no link ID. It also means that failing one of several
      // parallel links between two hops touches the branch.
      if (auto it = pairs.find(mu.LinkID); it != pairs.end() && adjacent.contains({it->second.src, it->second.dst}))
        return true;
    }
    if (mu.Type == kNodeFailure && devices.contains(mu.DeviceID)) return true;
  }
  return false;
}

EigrpSimulated eigrpSimulatedObserved(const Context& ctx, store::Store& st, const paths::PerAreaData& unchanged,
                                      const std::string& source, const std::string& dest, const DevicePairs& pairs,
                                      const std::vector<SimulationMutation>& mutations) {
  EigrpSimulated out;
  bool found = false, primary_touched = false;
  // Hops get only a device ID, so link failures are matched through `pairs` here.
  auto branch = [](const std::vector<std::string>& devices) {
    std::vector<paths::PathHop> hops;
    for (const auto& d : devices) {
      paths::PathHop h;
      h.DeviceID = d;
      hops.push_back(std::move(h));
    }
    return hops;
  };
  paths::eigrpChainFilter filter = [&](const topology::EigrpObservedPath& p) {
    found = true;
    std::vector<size_t> keep;
    // Index 0 is the primary branch and i is Variants[i - 1]. With two variants of which only the
    // first is touched, the filter returns 0 and 2.
    for (size_t i = 0; i <= p.Variants.size(); ++i) {
      const auto& devs = i == 0 ? p.Devices : p.Variants[i - 1].Devices;
      const bool touched = eigrpSimTouchesChain(branch(devs), mutations, pairs);
      if (i == 0) primary_touched = touched;
      if (!touched) keep.push_back(i);
    }
    return keep;
  };
  auto p = paths::eigrpObservedPathInfoFiltered(ctx, st, unchanged, source, unchanged.routerIDOf(dest), filter);
  if (!p) {
    // `found` is set only when the filter ran, which separates a chain left without branches from
    // no observed chain at all.
    out.allRemoved = found;
    return out;
  }
  const bool historical = p->EigrpHistoryJSON != nullptr;
  std::string caveat;
  if (historical) {
    // A path that remains although the primary was touched rests on a surviving variant, so the
    // caveat must say so.
    caveat = primary_touched
                 ? "sampled historical EIGRP chain — the simulated failure removes the primary branch, but this "
                   "equal-cost branch was recorded as installed by the selected historical sample (DUAL "
                   "re-convergence beyond the recorded installed set is not modelled)"
                 : "sampled historical EIGRP chain — the simulated failure does not touch it (EIGRP re-convergence "
                   "itself is not modelled)";
  } else {
    caveat = primary_touched
                 ? "observed live EIGRP ECMP chain — the simulated failure removes the primary branch, but this "
                   "already-installed equal-cost branch survives (DUAL re-convergence beyond the installed set is "
                   "not modelled)"
                 : "observed live EIGRP chain — the simulated failure does not touch it (EIGRP re-convergence itself "
                   "is not modelled)";
  }
  paths::appendCaveat(&*p, caveat);
  out.path = std::move(p);
  return out;
}

void useSimulationChain(paths::ChainContext& chain, store::Store& st, const paths::PerAreaData& unchanged,
                        const DevicePairs& pairs, const std::vector<SimulationMutation>& mutations) {
  chain.simulationSPF = true;
  // The mutations are captured by reference and read on each call, so later edits to the list
  // affect segments resolved afterwards.
  chain.eigrpSegment = [&st, &unchanged, &pairs, &mutations](const Context& ctx, const std::string& from,
                                                            const std::string& to) {
    EigrpSimulated sim = eigrpSimulatedObserved(ctx, st, unchanged, from, to, pairs, mutations);
    return std::make_pair(std::move(sim.path), sim.allRemoved);
  };
}

}  // namespace lantix::whatif
