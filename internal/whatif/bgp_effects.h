// The BGP side of an evaluation: the sessions its changes fail (named peers and the
// sessions of failed routers), their re-selection, and the hot-potato exit moves of
// the changed topology; live, or at a past instant where full received-path history
// is recorded for the scope.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/whatif/bgp_shift.h"
#include "internal/whatif/evaluate.h"
#include "internal/whatif/hot_potato.h"

namespace lantix::whatif {

inline constexpr const char* kBGPNotice =
    "BGP effects (peer failure, hot-potato exit shifts, BGP traffic) are not evaluated at this time — no full-RIB "
    "history (history_mode='full') is recorded for the scope. Enable full history mode on a BMP target to "
    "time-travel BGP.";

// The typed outcome, kept for the traffic projection that reads it.
struct BGPEffects {
  std::optional<BGPShiftResult> shifts;  // absent when no session failed
  std::vector<HotPotatoShift> hotPotato;
  std::vector<SkippedMutation> skipped;
  std::vector<std::string> notices;
  std::vector<std::string> asIDs;  // the scope's ASes
  bool evaluable = false;
};

std::expected<BGPEffects, EffectsFailure> evaluateBGPEffects(const EvaluationInputs& in, const logging::Logger& log);

// The answer's part of the effects; the traffic rows are given as they are.
EvaluationEffects toEvaluationEffects(BGPEffects&& b, std::optional<nlohmann::ordered_json> traffic);

// The evaluator of the BGP effects: the traffic rows pass through unchanged.
class BGPEffectsEvaluator : public EffectsEvaluator {
 public:
  explicit BGPEffectsEvaluator(logging::Logger log) : log_(std::move(log)) {}
  std::expected<std::optional<nlohmann::ordered_json>, EffectsFailure> traffic(const EvaluationInputs&) override {
    return std::nullopt;
  }
  std::expected<EvaluationEffects, EffectsFailure> bgp(const EvaluationInputs& in,
                                                       const std::vector<IsolatedDevice>& isolated,
                                                       std::optional<nlohmann::ordered_json> traffic) override;

 private:
  logging::Logger log_;
};

}  // namespace lantix::whatif
