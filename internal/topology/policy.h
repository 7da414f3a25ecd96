// Association of an SR policy reported over BGP-LS with the nodes the system observes
// itself: its head-ends and end-point against the nodes' router IDs, host addresses and
// SRv6 SIDs, and each SRv6 segment against the nodes' SRv6 SIDs. Exact matches only;
// no path, active policy or forwarding state is inferred. Each element gets a status
// and, unless it is a clean match, a reason meant for the user.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::topology {

inline constexpr std::string_view kAssociationMatched = "matched";
inline constexpr std::string_view kAssociationAmbiguous = "ambiguous";
inline constexpr std::string_view kAssociationStale = "stale";
inline constexpr std::string_view kAssociationUnknown = "unknown";
inline constexpr std::string_view kAssociationUnsupported = "unsupported";

inline constexpr std::string_view kPolicyAssociationNote =
    "Exact observed node associations only. Encoded SID values are matched without interpreting "
    "legacy presence flags. No path, active policy selection or forwarding installation is inferred. "
    "Source health must be verified within five minutes.";

// What the association reads of one stored BGP-LS policy object.
struct StoredPolicy {
  std::string Policy;  // the policy as JSON
  bool Stale = false;     // the reporter's data is marked stale
  bool Withheld = false;  // the policy's attributes were withheld
  // The stored object's own JSON, handed back unchanged as "observation" (null when
  // empty or not JSON).
  std::string Record;
};

// One device in one IS-IS area of the exporter's routing domain.
struct PolicyAssociationNode {
  std::vector<std::string> Addresses;  // host addresses of the node
  std::string DeviceID;
  std::string Hostname;
  std::string RouterID;
  std::string AreaID;
  std::string ProtocolInstanceID;
  std::string Data;  // the node's SRv6 observation as JSON; may be empty or null
  std::optional<Time> ObservedAt;
  bool Verified = false;  // the node's area has fresh, verified source health
};

struct PolicyAssociationEvidence {
  std::string RoutingDomainID;  // empty when the exporter's routing domain is not configured
  bool SourceReady = false;
  std::vector<PolicyAssociationNode> Nodes;
};

struct PolicyAssociationOwner {
  std::string DeviceID;
  std::string Hostname;
  std::string AreaID;
  std::string ProtocolInstanceID;
  uint16_t Behavior = 0;  // endpoint behavior of the matched SID; 0 for an address match
  std::optional<Time> ObservedAt;

  bool operator==(const PolicyAssociationOwner&) const = default;
};

struct PolicyAssociation {
  std::string Address;
  std::string Status;
  std::string Reason;
  std::vector<PolicyAssociationOwner> Owners;
};

struct PolicyAssociationList {
  std::vector<PolicyAssociation> Segments;
};

struct PolicyAssociations {
  std::string Observation;  // StoredPolicy::Record
  std::string RoutingDomainID;
  std::vector<PolicyAssociation> Headends;
  PolicyAssociation Endpoint;
  std::vector<PolicyAssociationList> Lists;
  std::string Note;
};

// Associates the policy's head-ends (IPv4, then IPv6, each when present), its
// end-point (also when absent) and each segment of each segment list. Errors
// (Invalid): "decode stored policy: ..." when the policy JSON cannot be decoded,
// "decode stored SRv6 observation: ..." for the first node whose non-empty, non-null
// SRv6 data cannot be decoded.
Result<PolicyAssociations> AssociatePolicySIDs(const StoredPolicy& policy,
                                               const PolicyAssociationEvidence& evidence);

// JSON: "device_id", "hostname", "area_id", "protocol_instance_id", "behavior" (left
// out when 0), "observed_at" (left out when absent).
void to_json(nlohmann::ordered_json& j, const PolicyAssociationOwner& v);
// JSON: "address", "status", "reason" (left out when empty), "owners" (always a list).
void to_json(nlohmann::ordered_json& j, const PolicyAssociation& v);
// JSON: "segments".
void to_json(nlohmann::ordered_json& j, const PolicyAssociationList& v);
// JSON: "observation", "routing_domain_id", "headends", "endpoint", "lists", "note".
void to_json(nlohmann::ordered_json& j, const PolicyAssociations& v);

}  // namespace lantix::topology
