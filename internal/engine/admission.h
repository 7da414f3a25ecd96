// Whether a stored collector configuration still takes a snapshot, and the error a
// phase body returns when it no longer does.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/bus/payloads_topology.h"
#include "internal/engine/area_cache.h"
#include "internal/store/collector.h"

namespace lantix::engine {

inline constexpr std::string_view kSnapshotSuperseded = "collector snapshot superseded";

// The error of a phase body that found its collector no longer accepting the snapshot.
Error snapshotSupersededError();
bool isSnapshotSuperseded(const Error& err);

// Refuses an absent or disabled configuration and a snapshot whose configuration
// version (when 1 or more) differs from the stored one; an "isis-snmp" collector
// takes only its configured area, or every area when it crawls from level 2.
bool collectorAcceptsSnapshot(const store::CollectorConfig* cfg, const bus::TopologySnapshotEvent* evt);

// The text under `key` of a JSON object, empty when the key is missing or not text.
std::string configText(const nlohmann::json& obj, std::string_view key);
// The text under obj[outer][inner], empty when any step is missing or of another type.
std::string configText(const nlohmann::json& obj, std::string_view outer, std::string_view inner);
// The boolean under obj[outer][inner], false when missing or of another type.
bool configFlag(const nlohmann::json& obj, std::string_view outer, std::string_view inner);

// The evidence source of a snapshot: "mib_reported" for EIGRP, else "lsdb_read";
// a collector's discovery mode overrides it ("snmp", "isis-snmp", "eigrp-snmp":
// "mib_reported"; "bgpls": "router_exported"). `cfg` may be null.
std::string snapshotEvidenceSource(const bus::TopologySnapshotEvent& evt, const store::CollectorConfig* cfg);

// Appends to the discovery request the deferred devices not already listed and not
// asked for in the last 15 minutes, recording `now` for each one added. New devices
// (already in the request) are never throttled or recorded.
inline constexpr std::chrono::minutes kDeferredDiscoveryThrottle{15};
void addDeferredDiscovery(std::vector<std::string>& request, const std::unordered_set<std::string>& deferred,
                          ConcurrentMap<std::string, Time>& asked, Time now);

}  // namespace lantix::engine
