// The persisted progress of a recorder's level-1 bootstrap: one record per
// generation of desired areas, with one child record per area, kept as the member
// "bootstrap" of the recorder's state so that a restart resumes the same generation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "nlohmann/json.hpp"

namespace lantix::isissnmp {

// "discovering", "provisioning", "awaiting_ack" or "handoff".
using ISISBootstrapPhase = std::string;

struct ISISBootstrapRetryState {
  int Failures = 0;
  std::optional<Time> NextAttemptAt;
  bool operator==(const ISISBootstrapRetryState&) const = default;
};

struct ISISBootstrapChildState {
  std::string Area;
  std::string AreaID{};
  std::string ConfigID{};
  int64_t ConfigVersion = 0;
  std::string Target{};
  std::string TargetSource{};
  std::string ManagementSource{};  // "managed" or "operator"
  bool Acked = false;
  std::optional<Time> AckedAt{};
  ISISBootstrapRetryState Retry{};
  bool operator==(const ISISBootstrapChildState&) const = default;
};

struct ISISBootstrapState {
  std::string GenerationID;
  ISISBootstrapPhase Phase;
  std::optional<Time> HandoffStartedAt{};
  std::vector<std::string> DesiredAreas{};
  std::map<std::string, ISISBootstrapChildState> Children{};
  bool operator==(const ISISBootstrapState&) const = default;
};

nlohmann::json EncodeISISBootstrapState(const ISISBootstrapState& s);
Result<ISISBootstrapState> DecodeISISBootstrapState(const nlohmann::json& j);

}  // namespace lantix::isissnmp
