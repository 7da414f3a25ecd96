/*
 * Folds the topology data of several snapshots into one graph in a single pass, with devices
 * deduplicated by ID and everything else appended in snapshot order.
 */
#include "internal/api/handlers/snapshot_merge.h"

#include <string>
#include <unordered_set>

namespace lantix::api::handlers {

store::TopologyGraph mergeSnapshots(const std::vector<store::TopologySnapshot>& snaps) {
  store::TopologyGraph g;
  // Declared outside the loop because a device may repeat across snapshots, not just within one.
  std::unordered_set<std::string> seen;
  for (const auto& s : snaps) {
    if (!s.TopologyData) continue;
    const auto& d = *s.TopologyData;
    for (const auto& dev : d.Devices)
      if (seen.insert(dev.ID).second) g.Devices.push_back(dev);
    g.Links.insert(g.Links.end(), d.Links.begin(), d.Links.end());
    g.StubNetworks.insert(g.StubNetworks.end(), d.StubNetworks.begin(), d.StubNetworks.end());
    g.Memberships.insert(g.Memberships.end(), d.Memberships.begin(), d.Memberships.end());
    g.Interfaces.insert(g.Interfaces.end(), d.Interfaces.begin(), d.Interfaces.end());
  }
  return g;
}

}  // namespace lantix::api::handlers
