// What-if questions: the changes a user asks about (a link or device down, a new
// cost, a shared-risk group failing, a BGP session dropping, a link or router added),
// their check, and the replacement of shared-risk groups by their member links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::store {
class SRLGStore;
}

namespace lantix::whatif {

inline constexpr const char* kLinkFailure = "link_failure";
inline constexpr const char* kNodeFailure = "node_failure";
inline constexpr const char* kCostChange = "cost_change";
inline constexpr const char* kSRLG = "srlg";
inline constexpr const char* kPeerFailure = "peer_failure";
inline constexpr const char* kHypotheticalLink = "hypothetical_link";
inline constexpr const char* kHypotheticalNode = "hypothetical_node";

struct SimulationMutation {
  std::string Type;
  std::string LinkID;
  std::string DeviceID;
  std::string Direction;  // cost_change: "forward", "reverse", anything else both
  int64_t NewCostForward = 0;
  int64_t NewCostReverse = 0;
  std::string SourceDeviceID;
  std::string TargetDeviceID;
  int64_t CostForward = 0;
  int64_t CostReverse = 0;
  std::string AreaID;
  int64_t CapacityMbps = 0;
  std::string DisplayName;
  std::string SRLGID;
  std::string PeerID;

  bool operator==(const SimulationMutation&) const = default;
};

// A mutation that passed the check but was not evaluated.
struct SkippedMutation {
  int64_t Index = 0;  // position in the expanded list
  std::string Type;
  std::string Reason;
};

// Every key but "type" is left out when empty or zero. Decoding throws on a key of the
// wrong JSON type (callers answer "invalid request body").
void to_json(nlohmann::ordered_json& j, const SimulationMutation& m);
void from_json(const nlohmann::ordered_json& j, SimulationMutation& m);
void to_json(nlohmann::ordered_json& j, const SkippedMutation& s);

// Mutations one request may carry; a longer list is refused whole.
inline constexpr size_t kMaxMutationsPerRequest = 1000;

// The first fault of the list as its message, empty when the list is valid: a list
// longer than kMaxMutationsPerRequest first, then the rules of each type. Pure.
std::string validateSimMutations(const std::vector<SimulationMutation>& mutations);

struct SRLGExpansion {
  std::vector<SimulationMutation> mutations;
  // One notice per group that contributed no link (unknown or without members).
  std::vector<std::string> notices;
};

// Replaces every "srlg" entry by one "link_failure" per member link (ascending link
// ID), in place. An unknown group or one without members contributes nothing and a
// notice; any other store failure is an error (an evaluation of a group that could
// not be read must not answer "no change").
Result<SRLGExpansion> expandSRLGMutations(const Context& ctx, store::SRLGStore& st,
                                          std::vector<SimulationMutation> mutations);

}  // namespace lantix::whatif
