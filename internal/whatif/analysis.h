// What a change does to the routed network: the devices it cuts off (isolation over
// the reachability the area model gives: backbone areas hold the network together and
// a non-backbone area is reached through its border routers), the device pairs whose
// best path changes, and the devices that become single points of failure.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/answer_list.h"
#include "internal/paths/model.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/mutation.h"
#include "internal/whatif/path_context.h"

namespace lantix::whatif {

struct IsolatedDevice {
  std::string DeviceID, RouterID, Hostname, DNSName, Label;
};

struct SimPathChange {
  std::string SourceDeviceID, DestDeviceID, SourceLabel, DestLabel;
  int64_t BeforeCost = -1, AfterCost = -1;
  std::string BeforeRouteType, AfterRouteType;
  std::vector<std::string> BeforeHops, AfterHops, BeforeLinkIDs, AfterLinkIDs;
};

struct SPOFEntry {
  std::string DeviceID, RouterID, Hostname, DNSName, Label;
  int64_t IsolatedCount = 0;
};

void to_json(nlohmann::ordered_json& j, const IsolatedDevice& v);
void to_json(nlohmann::ordered_json& j, const SimPathChange& v);
void to_json(nlohmann::ordered_json& j, const SPOFEntry& v);

// Reachability components of `devices`, each sorted, keyed by its smallest member.
// The backbone component (the largest connected part of the backbone areas, spread
// into the non-backbone areas of its members) is one component and every device it
// does not reach is one of its own. When no device lies in a backbone area, the
// components are the connected parts over all areas.
std::map<std::string, std::vector<std::string>> buildMergedReachability(const paths::PerAreaData& m,
                                                                        const std::set<std::string>& devices);

// `scope` empty stands for every area.
std::vector<IsolatedDevice> computeIsolation(const paths::PerAreaData& before, const paths::PerAreaData& after,
                                             const std::set<std::string>& failed, const std::set<std::string>& scope);

std::set<std::string> collectAffectedDevices(const paths::PerAreaData& before,
                                             const std::vector<SimulationMutation>& mutations,
                                             const DevicePairs& pairs);

struct PathChanges {
  // The first changed pairs by source then destination ID, within the answer's bound,
  // and each as the answer writes it.
  std::vector<SimPathChange> changes;
  std::vector<std::string> encoded;
  size_t total = 0;        // the pairs that changed, listed or not
  bool truncated = false;  // fewer listed than changed
  std::vector<std::string> affectedLinks;  // of every changed pair, ascending
};
// Every pair of in-scope devices that are not failed is compared, so that a pair whose
// path runs through a changed link is reported although neither of its ends is
// touched; `affected` (the touched devices) is kept for callers that report it.
// `workers` 0: one per processor. Each worker keeps only the first changes of its own
// within `bound` and counts the rest, so memory follows what is listed.
PathChanges computePathChanges(const PathContext& before, const PathContext& after, const std::set<std::string>& failed,
                               const std::set<std::string>& affected, const std::set<std::string>& scope,
                               size_t workers = 0, ListBound bound = {});

// Work item k (0 <= k < n(n-1)/2) of the device pairs (i, j), i < j, of n devices in
// the order the path changes hand them to workers: source row i (n-1-i pairs) followed
// by row n-2-i (i+1 pairs), n pairs in all, then the middle row alone when the rows
// are odd in number. Every contiguous run of items then holds about as many sources
// (each a shortest-path tree to search) as its share of pairs.
std::pair<size_t, size_t> foldedPairAt(size_t n, size_t k);

std::vector<SPOFEntry> computeNewSPOFs(const paths::PerAreaData& before, const paths::PerAreaData& after,
                                       const std::set<std::string>& failed, const std::set<std::string>& scope);

}  // namespace lantix::whatif
