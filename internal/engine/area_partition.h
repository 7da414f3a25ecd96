// The pure parts of the area-partition detector: grouping recorder views that share
// routers into components, and the texts and detail of the partition incident.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/engine/area_cache.h"
#include "internal/store/collector.h"

namespace lantix::engine {

// Recorders whose views of one area are connected by shared routers.
struct partitionComponent {
  std::vector<std::string> collectorNames;  // ascending
  std::vector<std::string> collectorIDs;    // same order
  RouterIDSet routerIDs;
  Time lastChange{};  // latest stableSince of the members
  bool hasBackboneABR = false;
};

// Union-find over the views (two views overlap when they share a router), sorted by
// router count descending, then by first recorder name.
std::vector<partitionComponent> overlapComponents(
    const std::map<std::string, std::shared_ptr<const areaCollectorView>>& views,
    const std::map<std::string, store::CollectorLiveness>& liveness);

// The router IDs sorted as text, joined with ", "; beyond `max` ends in "+N more".
std::string formatRouterList(const RouterIDSet& routers, size_t max);
std::string buildPartitionSummary(const std::string& label, const std::string& consequence,
                                  const std::vector<partitionComponent>& components);
nlohmann::json buildPartitionDetail(const std::string& label, const std::string& consequence,
                                    const std::vector<partitionComponent>& components);

// "1m35s", "2h0m0s": whole seconds as a duration text.
std::string formatSilence(std::chrono::seconds d);

}  // namespace lantix::engine
