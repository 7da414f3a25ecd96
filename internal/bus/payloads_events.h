// Bus payloads of the event feeds: topology diffs, incidents, alerts, the MPLS,
// EIGRP, traffic and layer-2 diffs, the SNMP poller's commands and the small
// notices (service heartbeat, configuration changes, DNS refresh).
//
// Every type encodes to compact JSON with its keys in declaration order; a key
// marked "omitted when empty" is left out for "", 0, false or an empty list. Each
// record's keys, members and rules are described once, in payloads_events_fields.h,
// and the encoder and the decoder both walk that description.
// Decoding is strict about types and ranges (a negative number for an unsigned
// field, a fraction for an integer, text for a number are all refused with the
// path of the field) and lenient about presence: a missing key or null keeps the
// field's zero value, and unknown keys are ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/bus/field_error.h"
#include "internal/bus/json.h"

namespace lantix::bus {

// ---- strict readers shared by the hand-written from_json functions ----
namespace strict {

std::string_view KindOf(const Json& v);
[[noreturn]] void Mismatch(const Json& v, std::string_view expected);
// Refuses anything but a JSON object as a payload or nested record.
void ExpectObject(const Json& j);

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <std::integral T>
void ReadInteger(const Json& v, T& out) {
  bool ok = false;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    ok = std::in_range<T>(u);
    if (ok) out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    ok = std::in_range<T>(s);
    if (ok) out = static_cast<T>(s);
  } else {
    Mismatch(v, "a whole number");
  }
  if (!ok) {
    throw FieldError("", v.dump() + " is out of range [" + std::to_string(std::numeric_limits<T>::min()) + ", " +
                             std::to_string(std::numeric_limits<T>::max()) + "]");
  }
}

void ReadTime(const Json& v, Time& out);

// Reads one JSON value into `out`. Null leaves the zero value, as a missing key does.
template <typename T>
void ReadValue(const Json& v, T& out) {
  if (v.is_null()) {
    out = T{};
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) Mismatch(v, "a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    ReadInteger(v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) Mismatch(v, "a number");
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) Mismatch(v, "text");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, Time>) {
    ReadTime(v, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    ReadValue(v, inner);
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) Mismatch(v, "a list");
    T list;
    list.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename T::value_type elem{};
      try {
        ReadValue(v[i], elem);
      } catch (const FieldError& e) {
        throw e.Under("[" + std::to_string(i) + "]");
      } catch (const std::exception& e) {
        throw FieldError("[" + std::to_string(i) + "]", e.what());
      }
      list.push_back(std::move(elem));
    }
    out = std::move(list);
  } else {
    ExpectObject(v);
    v.get_to(out);  // the record's own from_json
  }
}

// Reads the member `key` of the object `j` when it is present and not null.
template <typename T>
void Read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    ReadValue(*it, out);
  } catch (const FieldError& e) {
    throw e.Under(key);
  } catch (const std::exception& e) {  // a record decoded by another family's reader
    throw FieldError(key, e.what());
  }
}

}  // namespace strict

// ---- "lantix.topology.diff" ----

inline constexpr std::string_view kDiffEventType = "topology.diff";

struct Change {
  std::string Action;  // "action": "full_sync", "area_stale", "area_recovered", "stale_sweep", ...
  Json Data;           // "data": any JSON value, null when unset
};

struct DiffEvent {
  std::string Type;  // "type"
  Time Timestamp{};  // "timestamp"
  std::string AreaID;  // "area_id"
  std::vector<Change> Changes;  // "changes", [] when empty
};

// ---- "lantix.incident" ----

inline constexpr std::string_view kIncidentEventType = "topology_incident";

struct IncidentEvent {
  std::string Type;           // "type"
  std::string IncidentID;     // "incident_id"
  std::string AreaID;         // "area_id"
  std::string Status;         // "status"
  std::string Severity;       // "severity"
  std::string RootCauseType;  // "root_cause_type"
  std::string RootCauseID;    // "root_cause_id", omitted when empty
  std::string Summary;        // "summary"
  std::int64_t EventCount = 0;  // "event_count"
  Time FirstEventAt{};        // "first_event_at"
  Time LastEventAt{};         // "last_event_at"
  Time Timestamp{};           // "timestamp"
};

// ---- "lantix.alerts" ----

inline constexpr std::string_view kAlertFiredType = "alert.fired";
inline constexpr std::string_view kAlertResolvedType = "alert.resolved";
inline constexpr std::string_view kAlertStatusFiring = "firing";
inline constexpr std::string_view kAlertStatusResolved = "resolved";

struct AlertEvent {
  std::string Type;            // "type"
  std::string AlertID;         // "alert_id"
  std::string RuleID;          // "rule_id"
  std::string Severity;        // "severity"
  std::string Status;          // "status"
  std::string AreaID;          // "area_id", omitted when empty
  std::string RouterID;        // "router_id", omitted when empty
  std::string Summary;         // "summary"
  std::string CorrelationKey;  // "correlation_key", omitted when empty
  Time FiredAt{};              // "fired_at"
  Time Timestamp{};            // "timestamp"
};

// ---- MPLS diffs, on "lantix.mpls.{tunnel,l3vpn,pw}.diff." + network ID ----

inline constexpr std::string_view kMPLSTunnelDiffType = "mpls.tunnel.diff";
inline constexpr std::string_view kMPLSL3VPNDiffType = "mpls.l3vpn.diff";
inline constexpr std::string_view kMPLSPWDiffType = "mpls.pw.diff";

struct MPLSTunnelChange {
  std::string Change;              // "change": "appeared", "status", "rerouted", "vanished"
  std::uint32_t TunnelIndex = 0;   // "tunnel_index"
  std::string IngressLSRID;        // "ingress_lsr_id"
  std::string EgressLSRID;         // "egress_lsr_id"
  std::string Name;                // "name", omitted when empty
  std::string ObservedByDeviceID;  // "observed_by_device_id"
  std::string HeadendDeviceID;     // "headend_device_id", omitted when empty
  std::string TailendDeviceID;     // "tailend_device_id", omitted when empty
  std::int16_t OldOperStatus = 0;  // "old_oper_status", omitted when 0
  std::int16_t NewOperStatus = 0;  // "new_oper_status", omitted when 0
  std::uint32_t OldInstance = 0;   // "old_instance", omitted when 0
  std::uint32_t NewInstance = 0;   // "new_instance", omitted when 0
};

struct MPLSTunnelDiffEvent {
  std::string Type;       // "type"
  Time Timestamp{};       // "timestamp"
  std::string NetworkID;  // "network_id"
  std::vector<MPLSTunnelChange> Changes;  // "changes"
};

struct MPLSL3VPNVRFChange {
  std::string Change;              // "change": "appeared", "status", "vanished"
  std::string VRFName;             // "vrf_name"
  std::string RD;                  // "rd", omitted when empty
  std::string DeviceID;            // "device_id" (the PE)
  std::int16_t OldOperStatus = 0;  // "old_oper_status", omitted when 0
  std::int16_t NewOperStatus = 0;  // "new_oper_status", omitted when 0
};

struct MPLSL3VPNDiffEvent {
  std::string Type;
  Time Timestamp{};
  std::string NetworkID;
  std::vector<MPLSL3VPNVRFChange> Changes;
};

struct MPLSPWChange {
  std::string Change;              // "change": "appeared", "status", "vanished"
  std::int64_t PWIndex = 0;        // "pw_index"
  std::int64_t PWID = 0;           // "pw_id"
  std::string DeviceID;            // "device_id" (the PE)
  std::string PeerAddr;            // "peer_addr", omitted when empty
  std::string PeerDeviceID;        // "peer_device_id", omitted when empty
  std::int16_t OldOperStatus = 0;  // "old_oper_status", omitted when 0
  std::int16_t NewOperStatus = 0;  // "new_oper_status", omitted when 0
};

struct MPLSPWDiffEvent {
  std::string Type;
  Time Timestamp{};
  std::string NetworkID;
  std::vector<MPLSPWChange> Changes;
};

// ---- "lantix.eigrp.neighbor.diff." + network ID ----

inline constexpr std::string_view kEigrpNeighborDiffType = "eigrp.neighbor.diff";

struct EigrpNeighborChange {
  std::string Change;          // "change": "down" for a removed neighbour
  std::string DeviceID;        // "device_id"
  std::string RemoteDeviceID;  // "remote_device_id", omitted when empty
  std::string PeerAddr;        // "peer_addr"
  std::string AddressFamily;   // "address_family"
  std::int64_t ASNumber = 0;   // "as_number"
  std::string VRFName;         // "vrf_name", omitted when empty
};

struct EigrpNeighborDiffEvent {
  std::string Type;
  Time Timestamp{};
  std::string NetworkID;
  std::vector<EigrpNeighborChange> Changes;
};

// ---- "lantix.traffic." + router ID ----

inline constexpr std::string_view kTrafficUpdateType = "traffic.update";

struct InterfaceTraffic {
  std::int64_t IfIndex = 0;     // "if_index"
  std::string IfName{};           // "if_name"
  double InRateBps = 0;         // "in_rate_bps"
  double OutRateBps = 0;        // "out_rate_bps"
  double InPps = 0;             // "in_pps"
  double OutPps = 0;            // "out_pps"
  std::int64_t InErrors = 0;    // "in_errors"
  std::int64_t OutErrors = 0;   // "out_errors"
  double InErrorRate = 0;       // "in_error_rate"
  double OutErrorRate = 0;      // "out_error_rate"
  double UtilizationPct = 0;    // "utilization_pct"
  std::int64_t SpeedMbps = 0;   // "speed_mbps"
};

struct TrafficUpdateEvent {
  std::string Type;      // "type"
  Time Timestamp{};      // "timestamp": time of the sample
  std::string RouterID;  // "router_id"
  std::string DeviceID;  // "device_id"
  std::vector<InterfaceTraffic> Interfaces;  // "interfaces"
};

// ---- "lantix.l2.diff." + network ID ----

inline constexpr std::string_view kL2DiffType = "l2.diff";

struct L2NeighborChange {
  std::string Action;           // "action": "added" or "removed"
  std::string LocalPortName;    // "local_port_name"
  std::string RemoteChassisID;  // "remote_chassis_id"
  std::string RemoteSysName;    // "remote_sys_name", omitted when empty
  std::string RemotePortID;     // "remote_port_id"
  std::string Protocol;         // "protocol"
};

struct L2DiffEvent {
  std::string Type;       // "type"
  std::string DeviceID;   // "device_id"
  std::string Hostname;   // "hostname", omitted when empty
  std::string NetworkID;  // "network_id", omitted when empty
  Time Timestamp{};       // "timestamp"
  std::vector<L2NeighborChange> Changes;  // "changes"
};

// ---- SNMP poller notices and commands ----

inline constexpr std::string_view kEnrichmentUpdatedType = "enrichment.updated";

// "lantix.enrichment.updated": the names of a device or target changed.
struct EnrichmentUpdatedEvent {
  std::string Type;      // "type"
  std::string DeviceID;  // "device_id", omitted when empty
  std::string Target;    // "target", omitted when empty
  Time Timestamp{};      // "timestamp"
};

// "lantix.snmp.discover_now": run an interface discovery now.
struct SNMPDiscoverEvent {
  std::vector<std::string> DeviceIDs;  // "device_ids", omitted when empty
  bool All = false;                    // "all", omitted when false
};

inline constexpr std::string_view kTrafficUnboost = "unboost";

// "lantix.traffic.boost": poll these devices' counters faster for a while.
struct TrafficBoostEvent {
  std::vector<std::string> DeviceIDs;  // "device_ids"
  std::string Action;                  // "action": "unboost" ends, anything else starts or extends
  std::int64_t TTLSec = 0;             // "ttl_sec"
};

// "lantix.l2.crawl.trigger": crawl layer 2 now; an empty network means every network.
struct L2CrawlTriggerEvent {
  std::string NetworkID;  // "network_id", omitted when empty
};

// "lantix.service.heartbeat": {"service": role name}.
struct ServiceHeartbeat {
  std::string Service;  // "service"
};

// "lantix.config.bmp_target.updated", "lantix.config.bgpls_peer.updated",
// "lantix.config.as.updated": {"id": ID of the changed record}.
struct ConfigUpdatedNotice {
  std::string ID;  // "id"
};

// "lantix.dns.refresh": the empty object {}.
struct DNSRefreshRequest {};

void to_json(Json& j, const Change& v);
void from_json(const Json& j, Change& v);
void to_json(Json& j, const DiffEvent& v);
void from_json(const Json& j, DiffEvent& v);
void to_json(Json& j, const IncidentEvent& v);
void from_json(const Json& j, IncidentEvent& v);
void to_json(Json& j, const AlertEvent& v);
void from_json(const Json& j, AlertEvent& v);
void to_json(Json& j, const MPLSTunnelChange& v);
void from_json(const Json& j, MPLSTunnelChange& v);
void to_json(Json& j, const MPLSTunnelDiffEvent& v);
void from_json(const Json& j, MPLSTunnelDiffEvent& v);
void to_json(Json& j, const MPLSL3VPNVRFChange& v);
void from_json(const Json& j, MPLSL3VPNVRFChange& v);
void to_json(Json& j, const MPLSL3VPNDiffEvent& v);
void from_json(const Json& j, MPLSL3VPNDiffEvent& v);
void to_json(Json& j, const MPLSPWChange& v);
void from_json(const Json& j, MPLSPWChange& v);
void to_json(Json& j, const MPLSPWDiffEvent& v);
void from_json(const Json& j, MPLSPWDiffEvent& v);
void to_json(Json& j, const EigrpNeighborChange& v);
void from_json(const Json& j, EigrpNeighborChange& v);
void to_json(Json& j, const EigrpNeighborDiffEvent& v);
void from_json(const Json& j, EigrpNeighborDiffEvent& v);
void to_json(Json& j, const InterfaceTraffic& v);
void from_json(const Json& j, InterfaceTraffic& v);
void to_json(Json& j, const TrafficUpdateEvent& v);
void from_json(const Json& j, TrafficUpdateEvent& v);
void to_json(Json& j, const L2NeighborChange& v);
void from_json(const Json& j, L2NeighborChange& v);
void to_json(Json& j, const L2DiffEvent& v);
void from_json(const Json& j, L2DiffEvent& v);
void to_json(Json& j, const EnrichmentUpdatedEvent& v);
void from_json(const Json& j, EnrichmentUpdatedEvent& v);
void to_json(Json& j, const SNMPDiscoverEvent& v);
void from_json(const Json& j, SNMPDiscoverEvent& v);
void to_json(Json& j, const TrafficBoostEvent& v);
void from_json(const Json& j, TrafficBoostEvent& v);
void to_json(Json& j, const L2CrawlTriggerEvent& v);
void from_json(const Json& j, L2CrawlTriggerEvent& v);
void to_json(Json& j, const ServiceHeartbeat& v);
void from_json(const Json& j, ServiceHeartbeat& v);
void to_json(Json& j, const ConfigUpdatedNotice& v);
void from_json(const Json& j, ConfigUpdatedNotice& v);
void to_json(Json& j, const DNSRefreshRequest& v);
void from_json(const Json& j, DNSRefreshRequest& v);

}  // namespace lantix::bus
