// EIGRP topology-table routes and their canonical history: one device's route walk
// kept as a snapshot with a content hash and a coverage lease.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

inline constexpr std::string_view kRIBEvidenceComplete = "complete";
inline constexpr std::string_view kRIBEvidenceUnavailable = "unavailable";
inline constexpr std::string_view kRIBEvidenceNotApplicable = "not_applicable";

// An alternate (RIB-installed) next hop.
struct EigrpAltNextHop {
  std::string IP;
  std::string DeviceID;
  friend bool operator==(const EigrpAltNextHop&, const EigrpAltNextHop&) = default;
};

// One route of a device's EIGRP topology table.
struct EigrpRoute {
  std::string ID;
  std::string DeviceID;
  std::optional<std::string> ProtocolInstanceID;
  std::string AddressFamily;  // "ipv4" or "ipv6"
  int64_t ASNumber = 0;
  std::string VRFName;
  std::string DestPrefix;        // network text
  std::string NextHop;           // empty when none
  std::string NextHopInterface;  // empty when none
  std::optional<std::string> NextHopDeviceID;
  std::optional<int64_t> FDistance;
  std::optional<int64_t> ComputedDistance;
  std::optional<int64_t> ReportedDistance;
  std::string RouteOrigin;
  std::optional<int> Successors;
  // Absent means no RIB data was collected; an empty list means none installed.
  std::optional<std::vector<EigrpAltNextHop>> AltNextHops;
  std::optional<bool> Installed;
  std::string RIBEvidence;  // "complete", "unavailable" or "not_applicable"
  bool Active = false;
  bool StuckInActive = false;
  std::string Source;
  Time FirstSeen{};
  Time LastSeen{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string DeviceHostname;   // read only
  std::string NextHopHostname;  // read only
};

// The canonical, device-less form of a route inside a snapshot.
struct EigrpHistoricalRoute {
  std::optional<std::string> ProtocolInstanceID;
  std::string AddressFamily;
  int64_t ASNumber = 0;
  std::string VRFName;
  std::string DestPrefix;  // masked to its network
  std::string NextHop;
  std::string NextHopInterface;
  std::optional<std::string> NextHopDeviceID;
  std::optional<int64_t> FDistance;
  std::optional<int64_t> ComputedDistance;
  std::optional<int64_t> ReportedDistance;
  std::optional<int> Successors;
  bool Active = false;
  bool StuckInActive = false;
  std::string RouteOrigin;
  std::string RIBEvidence;  // never empty
  std::optional<bool> Installed;
  std::optional<std::vector<EigrpAltNextHop>> AltNextHops;  // normalised, sorted, unique

  // The route as a live route of `device_id`: every route field copied, the
  // alternate next hops duplicated; row ID, source and timestamps stay empty.
  EigrpRoute LiveRoute(const std::string& device_id) const;
};

// Fills `dest` with the canonical form of `route`: the prefix masked to its network,
// the alternate next hops as normalised address text, sorted and without duplicates,
// an empty RIB evidence taken as "unavailable". Fails with "invalid EIGRP prefix %q:
// <cause>" or "invalid EIGRP RIB evidence %q".
Status CanonicalEigrpHistoricalRoute(const EigrpRoute& route, EigrpHistoricalRoute& dest);

inline constexpr uint16_t kEigrpSnapshotFormatVersion = 1;

inline constexpr std::string_view kTemporalSampled = "sampled";
inline constexpr std::string_view kTemporalBracketed = "bracketed";
inline constexpr std::string_view kTemporalCarriedForward = "carried_forward";
inline constexpr std::string_view kTemporalUnavailable = "unavailable";

// One device's canonical EIGRP route walk.
struct EigrpRouteSnapshot {
  std::string ID;
  std::string DeviceID;
  Time WalkStartedAt{};
  Time ObservedAt{};
  Time LastConfirmedAt{};
  Time CoverageUntil{};
  std::array<uint8_t, 32> ContentHash{};  // SHA-256 of the canonical content; not serialised
  uint16_t FormatVersion = 0;
  int64_t RouteCount = 0;
  std::vector<std::string> ScopeAreaIDs;
  std::vector<EigrpHistoricalRoute> Routes;

  // No error when the format version is 1, RouteCount matches the routes held, the
  // scope is non-empty and ContentHash matches a fresh computation.
  Status Validate() const;
  // "sampled" at ObservedAt or LastConfirmedAt, "bracketed" strictly between them,
  // "carried_forward" after LastConfirmedAt up to CoverageUntil, else "unavailable".
  std::string_view TemporalEvidence(Time instant) const;
};

// Builds a snapshot of live routes: scope sorted and de-duplicated, routes in
// canonical sorted order, format version 1, route count, last-confirmed time =
// observed time and the content hash; the coverage end stays unset. Fails for an
// empty device ID, an observed time before the walk start, an empty scope or a route
// that cannot be put in canonical form.
Result<EigrpRouteSnapshot> NewEigrpRouteSnapshot(const std::string& device_id, Time walk_started_at,
                                                 Time observed_at, const std::vector<std::string>& scope_area_ids,
                                                 const std::vector<EigrpRoute>& routes);

// Live routes that lack a protocol instance ID, a next-hop device ID or alternate
// next-hop device IDs take them from the snapshot route with the same VRF, address
// family, AS number and canonical prefix. A next-hop device is taken only when that
// route has the same next hop, an alternate's device only from the alternate with the
// same address. Nothing else changes.
void FillEigrpSnapshotResolution(std::vector<EigrpRoute>& routes, const EigrpRouteSnapshot& snapshot);

// The route-walk interval of a recorder configuration value (nullptr when absent).
// Absent, null or a number equal to 0 give 0; otherwise a finite whole number from
// 300 to 2678400 that is a multiple of 60 gives that many seconds. Anything else
// (other numbers, texts, booleans, objects) gives no value: not acceptable.
std::optional<std::chrono::seconds> ParseEigrpRouteWalkInterval(const nlohmann::json* value);

void to_json(nlohmann::ordered_json& j, const EigrpAltNextHop& v);
void from_json(const nlohmann::ordered_json& j, EigrpAltNextHop& v);
void to_json(nlohmann::ordered_json& j, const EigrpRoute& v);
void from_json(const nlohmann::ordered_json& j, EigrpRoute& v);
void to_json(nlohmann::ordered_json& j, const EigrpHistoricalRoute& v);
void from_json(const nlohmann::ordered_json& j, EigrpHistoricalRoute& v);
void to_json(nlohmann::ordered_json& j, const EigrpRouteSnapshot& v);
void from_json(const nlohmann::ordered_json& j, EigrpRouteSnapshot& v);

// Store contract domain interface: EIGRP neighbours, interfaces, routes and route
// history. Operations take the request context first and return a Result; the operations
// arrive with the persistence code that implements them.
struct EigrpNeighbor {
  std::string ID;
  std::string DeviceID;
  std::optional<std::string> ProtocolInstanceID;
  std::string PeerAddr;
  std::string AddressFamily;
  int64_t ASNumber = 0;
  std::string VRFName;
  std::optional<int> LocalIfIndex;
  std::optional<std::string> RemoteDeviceID;
  std::optional<int> HoldTime;
  std::optional<int> SRTTMs;
  std::optional<int> RTOMs;
  std::string Uptime;
  std::string Source;
  Time FirstSeen{}, LastSeen{}, CreatedAt{}, UpdatedAt{};
  std::string LocalIfName;     // read only
  std::string DeviceHostname;  // read only
  std::string RemoteHostname;  // read only
  std::string DeviceRouterID;  // read only
  std::string RemoteRouterID;  // read only
};

struct EigrpInterface {
  int IfIndex = 0;
  std::string Name;
  std::optional<int> HelloInterval;
  std::optional<int> PeerCount;
  std::optional<int> MeanSRTT;
};

struct EigrpInterfaceState {
  std::optional<int> HelloInterval;
  std::optional<int> PeerCount;
  std::optional<int> MeanSRTT;
};

void to_json(nlohmann::ordered_json& j, const EigrpNeighbor& v);
void to_json(nlohmann::ordered_json& j, const EigrpInterface& v);

class EigrpStore {
 public:
  virtual ~EigrpStore() = default;

  // ---- neighbours, routes and interface state (current, owned by the SNMP source) ----
  virtual Status UpsertEigrpNeighborFromSNMP(const Context& ctx, const EigrpNeighbor& n) = 0;
  // The removed rows (ID, device, peer address, address family, AS, VRF, remote device, ifIndex).
  virtual Result<std::vector<EigrpNeighbor>> RemoveStaleSNMPEigrpNeighbors(const Context& ctx,
                                                                           const std::string& device_id,
                                                                           Time cutoff) = 0;
  virtual Result<std::vector<EigrpNeighbor>> ListEigrpNeighborsByDevice(const Context& ctx,
                                                                        const std::string& device_id) = 0;
  virtual Result<std::vector<EigrpNeighbor>> ListEigrpNeighborsByProtocolInstance(const Context& ctx,
                                                                                  const std::string& pi_id) = 0;
  virtual Result<std::vector<EigrpNeighbor>> ListEigrpNeighborsByNetwork(const Context& ctx,
                                                                         const std::string& network_id) = 0;
  virtual Result<std::vector<EigrpInterface>> ListEigrpInterfacesByDevice(const Context& ctx,
                                                                          const std::string& device_id) = 0;
  virtual Status UpsertEigrpRouteFromSNMP(const Context& ctx, const EigrpRoute& r) = 0;
  // The same write for many routes in one statement, all or none; a later route of the
  // same key wins, as it would one statement after another.
  virtual Status UpsertEigrpRoutesFromSNMP(const Context& ctx, std::span<const EigrpRoute> routes) = 0;
  virtual Result<int64_t> RemoveStaleSNMPEigrpRoutes(const Context& ctx, const std::string& device_id,
                                                     Time cutoff) = 0;
  virtual Result<std::vector<EigrpRoute>> ListEigrpRoutesByDevice(const Context& ctx,
                                                                  const std::string& device_id) = 0;
  virtual Status UpdateEigrpInterfaceState(const Context& ctx, const std::string& device_id, int if_index,
                                           const EigrpInterfaceState& state) = 0;
  virtual Result<int64_t> RemoveStaleEigrpInterfaces(const Context& ctx, const std::string& device_id,
                                                     Time cutoff) = 0;

  // ---- route-snapshot history ----
  // True when a new row was inserted; false when the newest row was confirmed or the
  // write was stale.
  virtual Result<bool> RecordEigrpRouteSnapshot(const Context& ctx, const EigrpRouteSnapshot* snapshot,
                                                std::chrono::nanoseconds lease) = 0;
  // ErrEigrpHistoryNotCovered (unwrapped) when no row covers the instant.
  virtual Result<EigrpRouteSnapshot> GetEigrpRouteSnapshotAt(const Context& ctx, const std::string& device_id,
                                                             Time at) = 0;
  virtual Result<EigrpRouteSnapshot> GetLatestEigrpRouteSnapshot(const Context& ctx,
                                                                 const std::string& device_id) = 0;
  virtual Status CloseEigrpRouteSnapshotCoverage(const Context& ctx, const std::string& device_id, Time at) = 0;
  virtual Result<int64_t> DeleteExpiredEigrpRouteSnapshots(const Context& ctx, int days) = 0;
};

}  // namespace lantix::store
