/*
 * Walks the graph's memberships once to gather the IS-IS areas and the devices of each protocol
 * instance, then reads the overload bits for all areas together and the area addresses instance by
 * instance.
 */
#include "internal/api/handlers/isis_enrichment.h"

#include <unordered_set>

#include "internal/store/isis.h"
#include "internal/store/lsdb.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

ISISEnrichment readISISEnrichment(const Context& ctx, store::LSDBStore& lsdb, store::ISISStore& isis,
                                  const store::TopologyGraph& graph) {
  ISISEnrichment out;
  std::vector<std::string> isis_areas;
  std::unordered_set<std::string> seen_areas;
  std::vector<std::string> pi_order;
  std::unordered_map<std::string, std::vector<std::string>> devices_by_pi;
  for (const auto& m : graph.Memberships) {
    if (m.Protocol != "isis") continue;
    if (!m.AreaID.empty() && seen_areas.insert(m.AreaID).second) isis_areas.push_back(m.AreaID);
    if (m.ProtocolInstanceID.empty()) continue;
    // `fresh` is true on the first sight of an instance, so pi_order keeps the graph's order,
    // which the unordered map would lose.
    auto [it, fresh] = devices_by_pi.try_emplace(m.ProtocolInstanceID);
    if (fresh) pi_order.push_back(m.ProtocolInstanceID);
    it->second.push_back(m.DeviceID);
  }
  // When no IS-IS membership names an area, the area addresses are not read either.
  if (isis_areas.empty()) return out;
  if (auto ov = lsdb.GetOverloadedSystemIDs(ctx, isis_areas))
    for (const auto& s : *ov) out.overloaded[s] = true;
  for (const auto& pi : pi_order) {
    auto aa = isis.ListISISAreaAddressesByDevices(ctx, pi, devices_by_pi[pi]);
    if (!aa) continue;
    // A device found in two instances keeps the list read last.
    for (auto& [dev, list] : *aa) out.areaAddresses[dev] = list;
  }
  return out;
}

}  // namespace lantix::api::handlers
