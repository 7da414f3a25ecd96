// Provisioning of managed level-1 recorders: the device to poll in each level-1 area
// a level-2 parent hands over, and the one recorder that covers the area. Conflicts
// are reported to the operator; nothing is ever deleted here.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace lantix::isissnmp {

inline constexpr std::string_view kManagedChildNamePrefix = "isis-snmp-managed:v1:";

struct isisBootstrapTargetCandidate {
  std::string IP;
  std::string SystemID;
  std::string Source;
  std::string DeviceID;
  int Rung = 0;
  bool operator==(const isisBootstrapTargetCandidate&) const = default;
};

// The non-empty entries, each once, ascending.
std::vector<std::string> sortedUniqueStrings(std::vector<std::string> in);
// Addresses compare as addresses (IPv4 before IPv6, then value, then zone); anything
// unparsable compares as text.
int compareBootstrapIP(const std::string& a, const std::string& b);
// An address a child may poll: no unspecified, multicast or loopback address, and no
// synthetic router ID (198.18.0.0/15).
bool isBootstrapPollTargetIP(const std::string& text);
bool jsonMapsEqual(const nlohmann::json& a, const nlohmann::json& b);
// The parent's configuration turned into its managed child's for one area.
Result<nlohmann::json> managedISISBootstrapChildConfig(const nlohmann::json& parent, const std::string& parent_id,
                                                       const std::string& area, const std::string& target);

}  // namespace lantix::isissnmp
