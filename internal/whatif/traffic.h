// The traffic a what-if change moves between links. Measured link loads are turned
// into a demand between every pair of devices (a gravity model: each device weighs
// half the load of its links), each pair's demand is spread over its equal-cost
// shortest paths, the demand that crossed a failed link is calibrated against that
// link's measured load and moved onto the pair's paths after the change; cost changes
// and new links move the scaled demand of every pair whose paths differ.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/paths/model.h"
#include "internal/whatif/evaluate.h"
#include "internal/whatif/path_context.h"

namespace lantix::store {
class Store;
struct LinkUtilization;
}  // namespace lantix::store

namespace lantix::whatif {

struct TrafficShift {
  std::string LinkID, SourceDeviceID, DestDeviceID, SourceLabel, DestLabel;
  double BeforeUtilPct = 0, AfterUtilPct = 0, DeltaPct = 0, BeforeBps = 0, AfterBps = 0;
  int64_t CapacityMbps = 0;
  std::string CongestionRisk = "ok";
  bool IsFailed = false;
  std::optional<double> BgpDeltaBps;
};
void to_json(nlohmann::ordered_json& j, const TrafficShift& v);
void from_json(const nlohmann::ordered_json& j, TrafficShift& v);

// Half away from zero, to two decimals.
double round2(double v);
// "critical" from 95 %, "warning" from 80 %, else (and for a value that is no number) "ok".
std::string congestionRisk(double util_pct);

// The equal-cost tree must be rooted at `source`. Nothing when the destination is not
// reached, an empty map when it is the source. The flow splits equally over the first
// `cap` predecessors of every node (all of them when `cap` is 0 or less).
std::optional<LinkWeights> ecmpLinkWeights(const paths::SPFTree& tree, const std::string& source,
                                           const std::string& dest, int cap);

// The display label of a device in `before`, else (a device only the changed model
// knows, or one labelled by its own ID) in `after`.
std::string resolveLabelWithFallback(const paths::PerAreaData& before, const paths::PerAreaData& after,
                                     const std::string& device);

// The tables the estimate builds once and every worker reads.
struct TrafficTables {
  std::unordered_map<std::string, double> util;        // percent per link
  std::unordered_map<std::string, int64_t> capacity;   // Mbit/s per link with a known capacity
  std::unordered_map<std::string, std::string> src, dst;
  std::unordered_map<std::string, std::set<std::string>> linkAreas;
  std::unordered_map<std::string, double> mass;  // bit/s per device
  double totalMass = 0;
  std::unordered_map<std::string, double> weightSum, baseLoad;
  std::set<std::string> failedLinks;
  std::set<std::string> failedAreas;
};

// Measured load of a link in bit/s (0 without capacity or utilisation).
double measuredLoad(const TrafficTables& t, const std::string& link);

// A device pair whose paths before the change crossed a failed link. Its weights
// before the change are not kept (a pair's map of every link of its equal-cost paths,
// for every such pair at once, is what made the estimate's memory grow with the
// network): the estimate reads them again, for the pairs that carry demand, one batch
// at a time (PathContext::ecmpWeightsForPair gives the same weights).
struct reroutablePair {
  uint32_t srcIdx = 0, dstIdx = 0;  // positions in the device list
  std::vector<std::string> failedLIDs;  // ascending
  double gravityDemand = 0;
};

// Fills the weight sums and base loads of `t` (its masses, total mass and failed links
// set) over every pair i < j of `devs` on the model before the change, and returns
// the pairs that crossed a failed link, in pair order. The sums do not depend on the
// number of workers.
std::vector<reroutablePair> sumBaseWeights(const PathContext& before, const std::vector<std::string>& devs,
                                           TrafficTables& t, size_t workers = 0);

// The rows of the failed links and of the links whose load moves by at least half a
// percentage point, by delta, largest first.
std::vector<TrafficShift> buildTrafficShifts(const paths::PerAreaData& before, const TrafficTables& t,
                                             const std::unordered_map<std::string, double>& deltas);

// The pairs whose equal-cost weights differ before and after (only pairs with an end
// in `affected` when it has members), each moving its scaled gravity demand, capped at
// 5 % of the total mass. `workers` 0: one per processor.
std::vector<TrafficShift> computeCostChangeShifts(const PathContext& before, const PathContext& after,
                                                  const std::set<std::string>& failed,
                                                  const std::set<std::string>* affected, const TrafficTables& t,
                                                  size_t workers = 0);

// The estimate of one evaluation. Only a failed utilisation read is an error.
Result<std::vector<TrafficShift>> computeTrafficEstimate(const Context& ctx, store::Store& st,
                                                         const PathContext& before, const PathContext& after,
                                                         const std::set<std::string>& failed,
                                                         const std::set<std::string>& affected,
                                                         const std::vector<std::string>& areas,
                                                         const std::string& profile, Time at,
                                                         const std::vector<hypLinkInfo>& hyp, size_t workers = 0);

// The estimate on measured utilisation per link and speeds per interface ID.
std::vector<TrafficShift> estimateTraffic(const PathContext& before, const PathContext& after,
                                          const std::set<std::string>& failed, const std::set<std::string>& affected,
                                          const std::vector<store::LinkUtilization>& util,
                                          const std::unordered_map<std::string, int64_t>& speed,
                                          const std::vector<hypLinkInfo>& hyp, size_t workers = 0);

// Drops rows between two isolated devices and keeps one row per interface pair (a
// failed one over one that is not, else the larger |delta_pct|), in the place of the
// first. `link_ifaces`: link ID -> (source interface ID, destination interface ID).
std::vector<TrafficShift> deduplicateTrafficShifts(
    std::vector<TrafficShift> shifts, const std::set<std::string>& isolated,
    const std::unordered_map<std::string, std::pair<std::string, std::string>>& link_ifaces);

}  // namespace lantix::whatif
