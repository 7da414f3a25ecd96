/*
 * Removes from a topology the routers that a walk over up links from the given roots does not
 * reach, together with the elements that name them. The walk uses an adjacency map built from the
 * devices; the routers it misses form a set that then filters each list. When no root is a device,
 * or nothing was missed, the topology is returned untouched.
 */
#include "internal/topology/reachable.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace lantix::topology {
namespace {

template <class T, class F>
void KeepIf(std::vector<T>& v, F keep) {
  v.erase(std::remove_if(v.begin(), v.end(), [&](const T& x) { return !keep(x); }), v.end());
}

}  // namespace

void KeepReachable(Topology& topo, const std::vector<std::string>& roots) {
  // Neighbours are pointers to the map's own keys. They stay valid while entries are added, since
  // unordered_map does not move its elements, but not beyond the life of adj.
  std::unordered_map<std::string, std::vector<const std::string*>> adj;
  adj.reserve(topo.Devices.size());
  // Gives a device without links an entry too, so it can be a root and counts as unreached
  // otherwise.
  for (const auto& d : topo.Devices) adj[d.RouterID];
  for (const auto& l : topo.Links) {
    if (l.State != kLinkUp || l.RouterA == l.RouterB) continue;
    auto a = adj.find(l.RouterA), b = adj.find(l.RouterB);
    if (a == adj.end() || b == adj.end()) continue;
    a->second.push_back(&b->first);
    b->second.push_back(&a->first);
  }
  std::unordered_set<std::string> seen;
  std::vector<const std::string*> stack;
  for (const auto& r : roots) {
    auto it = adj.find(r);
    if (it == adj.end() || !seen.insert(it->first).second) continue;
    stack.push_back(&it->first);
  }
  if (stack.empty()) return;
  while (!stack.empty()) {
    const std::string* r = stack.back();
    stack.pop_back();
    for (const std::string* n : adj.find(*r)->second) {
      if (seen.insert(*n).second) stack.push_back(n);
    }
  }
  // seen holds only keys of adj, so equal sizes mean that every device was reached.
  if (seen.size() == adj.size()) return;
  // Only routers of the area that were not reached go; an element naming a router
  // that is no device here (an AS boundary router of another area) stays.
  std::unordered_set<std::string> gone;
  for (const auto& [r, _] : adj) {
    if (!seen.contains(r)) gone.insert(r);
  }
  auto kept = [&](const std::string& r) { return !gone.contains(r); };
  KeepIf(topo.Devices, [&](const Device& d) { return kept(d.RouterID); });
  KeepIf(topo.Links, [&](const Link& l) { return kept(l.RouterA) && kept(l.RouterB); });
  KeepIf(topo.StubNetworks, [&](const StubNetwork& s) { return kept(s.Router); });
  KeepIf(topo.Interfaces, [&](const Interface& i) { return kept(i.RouterID); });
  KeepIf(topo.InterAreaRoutes, [&](const InterAreaRoute& r) { return kept(r.AdvRouter); });
  KeepIf(topo.ASBREntries, [&](const ASBREntry& e) { return kept(e.AdvRouter); });
  KeepIf(topo.ExternalRoutes, [&](const ExternalRoute& e) { return kept(e.AdvRouter); });
}

}  // namespace lantix::topology
