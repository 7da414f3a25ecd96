// Saved what-if simulation scenarios: an owner's list of mutations for one protocol
// instance or network, optionally shared with every user.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct SimulationScenario {
  std::string ID;
  std::string UserID;
  std::string Username;  // filled by the reads
  std::string ScopeType;  // "protocol_instance" or "network"
  std::string ScopeID;
  std::string Name;
  std::string Description;
  std::optional<std::string> ContextNote;
  std::optional<std::string> Mutations;  // raw JSON array text; absent when not loaded
  int64_t MutationCount = 0;             // filled by the reads
  bool Shared = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct SimulationScenarioFilter {
  std::string ScopeType;
  std::string ScopeID;
  std::string UserID;  // the asking user
  int64_t Limit = 0;
  int64_t Offset = 0;
};

void to_json(nlohmann::ordered_json& j, const SimulationScenario& v);

// Store contract domain interface: simulation scenarios.
class ScenarioStore {
 public:
  virtual ~ScenarioStore() = default;
  virtual Status CreateSimulationScenario(const Context& ctx, SimulationScenario& s) = 0;
  virtual Result<SimulationScenario> GetSimulationScenario(const Context& ctx, const std::string& id) = 0;
  // One page (limit 50 when below 1, at most 100) of the caller's own and shared
  // scenarios of the scope, newest change first, with the number of all matches.
  virtual Result<std::pair<std::vector<SimulationScenario>, int64_t>> ListSimulationScenarios(
      const Context& ctx, const SimulationScenarioFilter& filter) = 0;
  virtual Status UpdateSimulationScenario(const Context& ctx, const SimulationScenario& s) = 0;
  virtual Status DeleteSimulationScenario(const Context& ctx, const std::string& id) = 0;
};

}  // namespace lantix::store
