// One what-if evaluation after its request was checked and its model loaded: resolve
// the mutated links, copy and rewrite the model, build the two path contexts, run
// isolation, path changes and new single points of failure side by side, then the
// traffic and BGP effects through `EffectsEvaluator`, and assemble the answer.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/paths/model.h"
#include "internal/whatif/analysis.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/mutation.h"
#include "internal/whatif/path_context.h"

namespace lantix::store {
class Store;
}

namespace lantix::whatif {

inline constexpr const char* kPathNotice =
    "simulated paths are shown as an SPF projection (source-rooted least-cost tree) so before and after stay "
    "comparable; the live path panel shows the hop-by-hop forwarding chain, which can differ where an intermediate "
    "router's own routing table disagrees with the source's view";

// One hypothetical link as the traffic estimate sees it.
struct hypLinkInfo {
  std::string syntheticID, srcDeviceID, dstDeviceID;
  int64_t capacityMbps = 10000;
  std::string areaID;
};

struct EvaluateOptions {
  std::vector<std::string> compute;  // "traffic_estimate" enables the traffic estimate
  std::string trafficProfile = "current";
  std::optional<bool> includeBGP;  // absent: true
  Time at{};                       // zero: live
  std::string atText;              // as sent, echoed as evaluated_at
  size_t workers = 0;              // path-change workers; 0: one per processor
};

// Everything the traffic and BGP effects read, all of it read-only.
struct EvaluationInputs {
  const Context& ctx;
  store::Store& store;
  const paths::PerAreaData& before;
  const paths::PerAreaData& after;
  const PathContext& beforeCtx;
  const PathContext& afterCtx;
  const std::vector<SimulationMutation>& mutations;
  const DevicePairs& pairs;
  const std::set<std::string>& failed;
  const std::set<std::string>& affected;
  const std::vector<std::string>& scopeAreaList;
  const std::vector<hypLinkInfo>& hypLinks;
  const EvaluateOptions& options;
};

// A refusal of the effects: the status and message answered, with the logged cause
// for a 500.
struct EffectsFailure {
  int status = 500;
  std::string message;
  std::optional<Error> cause;
};

// What the effects add to the answer; a key whose value is absent is left out.
struct EvaluationEffects {
  // The traffic rows and hot-potato moves as listed (the first within the answer's
  // bound), with their totals and whether they were cut.
  std::optional<nlohmann::ordered_json> trafficShifts;
  size_t trafficShiftsTotal = 0;
  bool trafficShiftsTruncated = false;
  std::optional<nlohmann::ordered_json> bgpShifts;
  std::optional<nlohmann::ordered_json> hotPotatoShifts;
  size_t hotPotatoShiftsTotal = 0;
  bool hotPotatoShiftsTruncated = false;
  std::vector<SkippedMutation> skipped;
  std::vector<std::string> notices;  // before the path notice
};

// The traffic estimate and the BGP effects of an evaluation. `traffic` runs as one task
// beside the graph analyses (only when "traffic_estimate" is asked for); `bgp` runs
// after all of them, with the isolated devices and the traffic rows, and gives the
// final traffic rows. Without an evaluator those keys are left out.
class EffectsEvaluator {
 public:
  virtual ~EffectsEvaluator() = default;
  // No rows when the estimate failed for a fault of the data (logged); an estimate cut
  // short by time or an outage fails the evaluation.
  virtual std::expected<std::optional<nlohmann::ordered_json>, EffectsFailure> traffic(const EvaluationInputs& in) = 0;
  virtual std::expected<EvaluationEffects, EffectsFailure> bgp(const EvaluationInputs& in,
                                                               const std::vector<IsolatedDevice>& isolated,
                                                               std::optional<nlohmann::ordered_json> traffic) = 0;
};

struct EvaluateResponse {
  std::vector<IsolatedDevice> isolatedDevices;
  std::vector<SimPathChange> pathChanges;  // the first, within the answer's bound
  std::vector<std::string> pathChangesEncoded;
  size_t pathChangesTotal = 0;
  bool pathChangesTruncated = false;
  // The path changes, their total and flag, and the affected links of `pc`.
  void setPathChanges(PathChanges pc);
  std::vector<SPOFEntry> spofs;
  std::vector<std::string> affectedLinks;
  EvaluationEffects effects;
  std::vector<std::string> notices;
  std::string evaluatedAt;
  double computeTimeMs = 0;
};
// The answer's JSON text (as the API writes it, with a final newline): the path
// changes from their encoded records, so that the answer is written without a copy
// several times its size.
std::string EncodeEvaluateResponse(const EvaluateResponse& r);

// `before` is the loaded model (its display mode set); `scope_areas` the instance's
// area IDs in the store's order. `notices` are the expansion's notices. The clock for
// compute_time_ms starts at `started`.
std::expected<EvaluateResponse, EffectsFailure> Evaluate(const Context& ctx, store::Store& st,
                                                         paths::PerAreaData& before,
                                                         const std::vector<std::string>& scope_areas,
                                                         const std::vector<SimulationMutation>& mutations,
                                                         std::vector<std::string> notices, const EvaluateOptions& opts,
                                                         EffectsEvaluator* effects, const logging::Logger& log,
                                                         std::chrono::steady_clock::time_point started);

}  // namespace lantix::whatif
