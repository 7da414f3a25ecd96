// SR-MPLS helpers for the hops of a computed path: the label that the path's
// destination prefix SID maps to at each transit hop, and the IS-IS network entity
// titles of a hop. Both are pure functions of their inputs.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

namespace lantix::topology {

// Implicit null: the penultimate hop pops the label.
inline constexpr int64_t kImplicitNullLabel = 3;
// Prefix-SID flags read by ComputeSRLabelStack.
inline constexpr uint16_t kPrefixSIDFlagNoPHP = 0x20;  // P: no penultimate-hop popping
inline constexpr uint16_t kPrefixSIDFlagValue = 0x08;  // V: the SID is a label, not an index

// The label of one transit hop; -1 when it cannot be formed.
struct HopLabel {
  std::string DeviceID;
  int64_t Label = 0;

  bool operator==(const HopLabel&) const = default;
};

// One SRGB range of a device. JSON: "base", "range".
struct SRGBRange {
  uint32_t Base = 0;
  uint32_t Range = 0;

  bool operator==(const SRGBRange&) const = default;
};

struct SRPrefixSIDInfo {
  std::string AdvRouterID;  // device ID, as in the path
  uint32_t SIDValue = 0;    // SRGB index, or a label when V is set
  uint16_t Flags = 0;
  uint16_t Algorithm = 0;
};

// For a path (device IDs, source first), one label per transit hop in path order:
// the source and the destination get none. The SID is the first algorithm-0 entry of
// `prefix_sids` advertised by the destination. The hop just before the destination
// gets implicit null unless P is set; otherwise a hop gets the SID value itself when V
// is set, else the base of its first SRGB range plus the index (wrapping at 32 bits,
// not checked against the range size), else -1. Empty when the path has fewer than 3
// devices or the destination has no such SID.
std::vector<HopLabel> ComputeSRLabelStack(std::span<const std::string> path,
                                          const std::map<std::string, std::vector<SRGBRange>>& srgbs,
                                          std::span<const SRPrefixSIDInfo> prefix_sids);

// The NETs of one IS-IS node, "<area>.<system ID>.00" per area address, sorted by
// bytes; repeated areas give repeated NETs. Empty when either input is empty.
std::vector<std::string> ReconstructNETs(std::span<const std::string> area_addresses,
                                         const std::string& system_id);

void to_json(nlohmann::ordered_json& j, const SRGBRange& v);
void from_json(const nlohmann::ordered_json& j, SRGBRange& v);

}  // namespace lantix::topology
