// Paths between two devices over a request's model: administrative distance, route
// type rank and cost choose among shared areas; inter-area paths run source area ->
// entry border router -> backbone -> exit border router -> destination area; a pair
// without a path gets a step-by-step diagnosis.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/common.h"

namespace lantix::paths {

int pathTypeRank(const std::string& route_type);
int routePreference(const std::string& route_type, const store::ADConfig& ad);
int protocolAD(const std::string& protocol, const store::ADConfig& ad);
// The distance of a route learned in `area`: its hierarchy's protocol, else `fallback`.
int candidateAD(const PerAreaData& m, const std::string& area, const std::string& fallback,
                const store::ADConfig& ad);
// The distance of a route of `route_type` learned in `area`: the OSPF codes of an
// OSPFv3 area take the OSPFv3 distance, every other code `routePreference`.
int routePreferenceInArea(const PerAreaData& m, const std::string& area, const std::string& route_type,
                          const store::ADConfig& ad);
bool isisAreaIsLevel2(const PerAreaData& m, const std::string& area);
std::string areaRouteType(const PerAreaData& m, const std::string& area, const std::string& ospf,
                          const std::string& level2, const std::string& level1);

std::string resolveDisplayName(const std::string& hostname, const std::string& dns_name, const std::string& router_id,
                               const std::string& mode, const std::string& substitute);
std::string resolveLabel(const PerAreaData& m, const std::string& device);
PathHop makeHop(const PerAreaData& m, const std::string& device, const std::string& link, int64_t cost,
                const std::string& area);
std::string pathDeviceKey(const std::vector<PathHop>& hops);
std::optional<std::vector<PathHop>> reconstructPath(const SPFTree& tree, const PerAreaData& m,
                                                    const std::string& source, const std::string& target,
                                                    const std::string& area);
std::vector<std::vector<PathHop>> reconstructAllPaths(const SPFTree& tree, const PerAreaData& m,
                                                      const std::string& source, const std::string& target,
                                                      const std::string& area, int cap);
std::vector<AreaSegment> computeSegments(const std::vector<PathHop>& hops);

std::optional<PathInfo> computeIntraAreaPath(const PerAreaData& m, const std::string& source,
                                             const std::string& dest, const std::vector<std::string>& areas);
std::optional<PathInfo> computeInterAreaPath(const PerAreaData& m, const std::string& source,
                                             const std::string& dest, const std::vector<std::string>& dest_areas,
                                             bool anchored);
PathInfo computeAreaAwarePathAnchored(const PerAreaData& m, const std::string& source, const std::string& dest,
                                      const std::vector<std::string>& anchors);

std::vector<RouteStep> diagnoseNoPath(const PerAreaData& m, const std::string& source, const std::string& dest,
                                      const std::vector<std::string>& source_areas,
                                      const std::vector<std::string>& dest_areas,
                                      const std::vector<std::string>& shared);

// IS-IS codes for a path that runs through IS-IS areas only.
void relabelISISPath(const PerAreaData* m, PathInfo* path);

std::vector<std::string> intersect(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace lantix::paths
