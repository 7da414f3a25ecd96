// The evaluator of an evaluation's traffic and BGP effects together: the traffic
// estimate beside the graph analyses, then the BGP effects, the traffic their exit
// changes move (live only), and one row per link and interface pair in the answer.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/whatif/bgp_effects.h"
#include "internal/whatif/bgp_traffic.h"
#include "internal/whatif/traffic.h"

namespace lantix::whatif {

// The rows of a BGP projection added to `rows`, then every row by its moved load,
// largest first; nothing is added when the projection moves no link load.
void addBGPTrafficRows(const EvaluationInputs& in, const bgpProjectionResult& proj, std::vector<TrafficShift>& rows);

class TrafficEffectsEvaluator : public EffectsEvaluator {
 public:
  explicit TrafficEffectsEvaluator(logging::Logger log) : log_(std::move(log)) {}
  std::expected<std::optional<nlohmann::ordered_json>, EffectsFailure> traffic(const EvaluationInputs& in) override;
  std::expected<EvaluationEffects, EffectsFailure> bgp(const EvaluationInputs& in,
                                                       const std::vector<IsolatedDevice>& isolated,
                                                       std::optional<nlohmann::ordered_json> traffic) override;

 private:
  logging::Logger log_;
};

}  // namespace lantix::whatif
