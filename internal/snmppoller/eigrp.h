// The EIGRP records of the poller: the working types of the EIGRP pass of a poll, its
// placements in the routing hierarchy, the route-walk schedule and the per-device
// maps the pass keeps between polls.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/time.h"
#include "internal/bus/payloads_topology.h"
#include "internal/store/eigrp.h"
#include "internal/store/eigrp_recorders.h"
#include "internal/store/hierarchy.h"

namespace lantix::snmppoller {

// One EIGRP context of a device: a VPN index and an AS number.
struct eigrpCtx {
  uint64_t vpnID = 0;
  uint64_t asNumber = 0;
  auto operator<=>(const eigrpCtx&) const = default;
};

// Where a context sits: protocol instance, area (empty: none) and the names used.
struct eigrpPlacement {
  std::string piID;
  std::string areaDBID;
  store::HierarchySpec hierarchy;
};
using eigrpPlacements = std::map<eigrpCtx, eigrpPlacement>;

struct eigrpRouteWalkStamp {
  Time at{};
  std::chrono::nanoseconds interval{0};
};

struct eigrpRouteSchedule {
  bool known = false;
  bool recording = false;
  bool dedicated = false;
  std::chrono::nanoseconds effective{0};
  Time appliedAt{};
  // Two schedules differ by what they decide, not by when they were armed.
  bool SameAs(const eigrpRouteSchedule& o) const {
    return known == o.known && recording == o.recording && dedicated == o.dedicated && effective == o.effective;
  }
};

inline constexpr std::chrono::hours kEigrpDefaultInterval{6};
inline constexpr std::chrono::seconds kEigrpWalkLead{30};
inline constexpr std::chrono::seconds kEigrpMinTimer{60};
inline constexpr size_t kEigrpRouteCap = 20000;

// network ID "|" VPN index "|" AS number.
std::string eigrpPlacementKey(const std::string& network_id, const eigrpCtx& c);
// The distinct non-empty area IDs of the placements, sorted.
std::vector<std::string> eigrpScopeAreaIDs(const eigrpPlacements& p);
// The recorder of a context: the first whose AS filter is the context's AS, else the
// first wildcard (filter 0); none otherwise.
const store::EigrpRecorder* eigrpRecorderOf(const std::vector<store::EigrpRecorder>& recorders, uint64_t as_number);

// The liveness of one EIGRP area: heartbeats until `expires`.
struct eigrpAreaBeat {
  store::HierarchySpec hierarchy;
  Time expires{};
};

// An EIGRP area's topology drawn from the stored neighbours of its protocol instance:
// one point-to-point link per adjacency (parallel ones keyed "p2p#2", ...), devices by
// router ID. Two absent lists when no neighbour names two distinct routers.
struct eigrpSnapshotTopology {
  std::optional<std::vector<bus::SnapshotDevice>> devices;
  std::optional<std::vector<bus::SnapshotLink>> links;
};
eigrpSnapshotTopology buildEigrpSnapshotTopology(const std::vector<store::EigrpNeighbor>& neighbours);
// FNV-1a over router IDs and links only: a hostname change alone is not a change.
uint64_t hashEigrpTopology(const std::vector<bus::SnapshotDevice>& devices, const std::vector<bus::SnapshotLink>& links);

inline constexpr std::chrono::seconds kEigrpHeartbeatPeriod{60};
inline constexpr std::chrono::hours kEigrpSnapshotFreshness{1};
inline constexpr std::chrono::minutes kEigrpL2NudgeGap{10};

// The poller's EIGRP maps, one entry per device (or network, or key) as named.
struct EigrpMaps {
  std::mutex mu;  // every map below; values are replaced whole
  // Network name → recorders; null until the first successful load.
  std::shared_ptr<const std::map<std::string, std::vector<store::EigrpRecorder>>> recorders;
  // Routers of one network mostly run the same EIGRP processes and so hold equal
  // placement sets: each device points at one shared, immutable copy of its set.
  std::unordered_map<std::string, std::shared_ptr<const eigrpPlacements>> deviceCtxs;
  std::unordered_map<std::string, std::weak_ptr<const eigrpPlacements>> sharedCtxs;  // by content
  size_t sharedCtxsSweepAt = 64;
  std::unordered_map<std::string, bool> retireClean;
  std::unordered_map<std::string, eigrpRouteWalkStamp> lastRouteWalk;
  std::unordered_map<std::string, eigrpPlacement> placements;  // by eigrpPlacementKey
  std::unordered_map<std::string, bool> historyOpen;
  std::unordered_map<std::string, Time> dataStamp;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> historyLocks;
  // By protocol instance ID: area liveness, last published hash and time.
  std::unordered_map<std::string, eigrpAreaBeat> areaLive;
  std::unordered_map<std::string, uint64_t> snapHash;
  std::unordered_map<std::string, Time> snapFreshAt;
  std::unordered_map<std::string, Time> l2Nudged;  // by network ID

  // The shared copy of a set equal to `p` (made when none is held any more). Call with
  // `mu` held.
  std::shared_ptr<const eigrpPlacements> Share(const eigrpPlacements& p);
};

}  // namespace lantix::snmppoller
