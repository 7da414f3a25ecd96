// Whether a computed local repair could be written as an SRv6 segment list from what
// the routers of one IS-IS area advertise: every repair segment, and the destination,
// is bound to exactly one observed End SID (node segment) or End.X SID (adjacency
// segment) in multi-topology 0 and algorithm 0, and the path nodes' SRv6 MSDs are
// compared with a minimum model of the instructions the repair needs. A binding is
// made only when the observations leave no doubt; every doubt is reported with a
// reason meant for the user.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/store/topology.h"
#include "internal/topology/spf/repair.h"

namespace lantix::topology {

inline constexpr std::string_view kRepairSRv6NotApplicable = "not_applicable";
inline constexpr std::string_view kRepairSRv6Resolved = "resolved";
inline constexpr std::string_view kRepairSRv6Unresolved = "unresolved";

inline constexpr std::string_view kBindingResolved = "resolved";
inline constexpr std::string_view kBindingAmbiguous = "ambiguous";
inline constexpr std::string_view kBindingUnknown = "unknown";

inline constexpr std::string_view kMSDNotEvaluated = "not_evaluated";
inline constexpr std::string_view kMSDNodeLimitsMatchMinimum = "node_limits_match_minimum";
inline constexpr std::string_view kMSDNoAdditionalSegments = "no_additional_segments";
inline constexpr std::string_view kMSDExceedsNodeMSD = "exceeds_node_msd";
inline constexpr std::string_view kMSDUnknown = "unknown";
inline constexpr std::string_view kMSDWithinNodeMSD = "within_node_msd";

// SRv6 MSD types checked: Maximum Segments Left, Maximum End Pop, Maximum H.Encaps.
inline constexpr std::string_view kMSDSegmentsLeft = "41";
inline constexpr std::string_view kMSDEndPop = "42";
inline constexpr std::string_view kMSDHEncaps = "44";

inline constexpr std::string_view kRepairSRv6Note =
    "MTID 0 / algorithm 0 only. Advertised SID bindings; forwarding, freshness and installed "
    "protection are not verified. MSD checks compare node advertisements with a minimum model of "
    "repair instructions plus one destination segment. The original packet, headend operation and "
    "link MSD overrides are unobserved; matching node limits cannot certify a usable packet program.";

// The SRv6 data observed for one device in one area.
struct SRv6Observation {
  std::string AreaID;
  std::string DeviceID;
  std::string Data;  // the device's SRv6 record as JSON
  Time ObservedAt{};
};

struct RepairSIDBinding {
  std::string Kind;  // the segment's kind; "node" for the destination
  std::string NodeID;
  std::string LinkID;
  std::string Status;
  std::string Reason;
  std::string SID;  // canonical IPv6 text
  uint16_t Behavior = 0;
  std::string Locator;  // prefix text of the locator holding the SID
  std::optional<Time> ObservedAt;  // the node's observation time; absent without one
};

struct RepairMSDCheck {
  std::string NodeID;
  std::string Type;  // kMSDSegmentsLeft, kMSDEndPop or kMSDHEncaps
  int Required = 0;
  std::optional<uint8_t> Advertised;
  std::string Status;
  std::string Reason;
};

struct RepairSRv6Resolution {
  std::string Status;
  int MTID = 0;
  int Algorithm = 0;
  std::vector<RepairSIDBinding> Bindings;  // one per repair segment, in order
  std::optional<RepairSIDBinding> Destination;
  std::string MSDStatus;
  std::vector<RepairMSDCheck> MSDChecks;
  std::string Note;
};

// Binds the repair of `path` in area `area_id` of `graph` to the SRv6 observations.
// Gives "not_applicable" without a graph, without a path, or for a path whose status
// is not "computed". Observations of other areas or of devices that are not
// non-collector devices of the graph are ignored.
RepairSRv6Resolution ResolveRepairSRv6(std::string_view area_id, const store::TopologyGraph* graph,
                                       const spf::RepairPath* path,
                                       std::span<const SRv6Observation> observations);

// JSON: "kind", "node_id", "link_id" (left out when empty), "status", "reason", "sid"
// (each left out when empty), "behavior" (left out when 0), "locator" (left out when
// empty), "observed_at" (the zero time "0001-01-01T00:00:00Z" without an observation).
void to_json(nlohmann::ordered_json& j, const RepairSIDBinding& v);
// JSON: "node_id", "type", "required", "advertised" (left out when absent), "status",
// "reason" (left out when empty).
void to_json(nlohmann::ordered_json& j, const RepairMSDCheck& v);
// JSON: "status", "mtid", "algorithm", "bindings", "destination" (left out when
// absent), "msd_status", "msd_checks", "note"; the lists are always arrays.
void to_json(nlohmann::ordered_json& j, const RepairSRv6Resolution& v);

}  // namespace lantix::topology
