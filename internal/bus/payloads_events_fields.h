// The field descriptions of the event payloads (payloads_events.h); see payload_fields.h.
#pragma once

#include <tuple>

#include "internal/bus/payload_fields.h"
#include "internal/bus/payloads_events.h"

namespace lantix::bus::fields {

// ---- topology diff ----

template <>
struct Described<Change> {
  static constexpr auto kFields = std::tuple{Always("action", &Change::Action), Always("data", &Change::Data)};
};

template <>
struct Described<DiffEvent> {
  static constexpr auto kFields =
      std::tuple{Always("type", &DiffEvent::Type), Always("timestamp", &DiffEvent::Timestamp),
                 Always("area_id", &DiffEvent::AreaID), Always("changes", &DiffEvent::Changes)};
};

// ---- incident, alert ----

template <>
struct Described<IncidentEvent> {
  using E = IncidentEvent;
  static constexpr auto kFields = std::tuple{
      Always("type", &E::Type),
      Always("incident_id", &E::IncidentID),
      Always("area_id", &E::AreaID),
      Always("status", &E::Status),
      Always("severity", &E::Severity),
      Always("root_cause_type", &E::RootCauseType),
      OmitEmpty("root_cause_id", &E::RootCauseID),
      Always("summary", &E::Summary),
      Always("event_count", &E::EventCount),
      Always("first_event_at", &E::FirstEventAt),
      Always("last_event_at", &E::LastEventAt),
      Always("timestamp", &E::Timestamp),
  };
};

template <>
struct Described<AlertEvent> {
  using E = AlertEvent;
  static constexpr auto kFields = std::tuple{
      Always("type", &E::Type),
      Always("alert_id", &E::AlertID),
      Always("rule_id", &E::RuleID),
      Always("severity", &E::Severity),
      Always("status", &E::Status),
      OmitEmpty("area_id", &E::AreaID),
      OmitEmpty("router_id", &E::RouterID),
      Always("summary", &E::Summary),
      OmitEmpty("correlation_key", &E::CorrelationKey),
      Always("fired_at", &E::FiredAt),
      Always("timestamp", &E::Timestamp),
  };
};

// ---- MPLS and EIGRP diffs: the same four top keys ----

template <typename E>
struct NetworkDiffFields {
  static constexpr auto kFields = std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp),
                                             Always("network_id", &E::NetworkID), Always("changes", &E::Changes)};
};

template <>
struct Described<MPLSTunnelDiffEvent> : NetworkDiffFields<MPLSTunnelDiffEvent> {};
template <>
struct Described<MPLSL3VPNDiffEvent> : NetworkDiffFields<MPLSL3VPNDiffEvent> {};
template <>
struct Described<MPLSPWDiffEvent> : NetworkDiffFields<MPLSPWDiffEvent> {};
template <>
struct Described<EigrpNeighborDiffEvent> : NetworkDiffFields<EigrpNeighborDiffEvent> {};

template <>
struct Described<MPLSTunnelChange> {
  using E = MPLSTunnelChange;
  static constexpr auto kFields = std::tuple{
      Always("change", &E::Change),
      Always("tunnel_index", &E::TunnelIndex),
      Always("ingress_lsr_id", &E::IngressLSRID),
      Always("egress_lsr_id", &E::EgressLSRID),
      OmitEmpty("name", &E::Name),
      Always("observed_by_device_id", &E::ObservedByDeviceID),
      OmitEmpty("headend_device_id", &E::HeadendDeviceID),
      OmitEmpty("tailend_device_id", &E::TailendDeviceID),
      OmitEmpty("old_oper_status", &E::OldOperStatus),
      OmitEmpty("new_oper_status", &E::NewOperStatus),
      OmitEmpty("old_instance", &E::OldInstance),
      OmitEmpty("new_instance", &E::NewInstance),
  };
};

template <>
struct Described<MPLSL3VPNVRFChange> {
  using E = MPLSL3VPNVRFChange;
  static constexpr auto kFields = std::tuple{
      Always("change", &E::Change),
      Always("vrf_name", &E::VRFName),
      OmitEmpty("rd", &E::RD),
      Always("device_id", &E::DeviceID),
      OmitEmpty("old_oper_status", &E::OldOperStatus),
      OmitEmpty("new_oper_status", &E::NewOperStatus),
  };
};

template <>
struct Described<MPLSPWChange> {
  using E = MPLSPWChange;
  static constexpr auto kFields = std::tuple{
      Always("change", &E::Change),
      Always("pw_index", &E::PWIndex),
      Always("pw_id", &E::PWID),
      Always("device_id", &E::DeviceID),
      OmitEmpty("peer_addr", &E::PeerAddr),
      OmitEmpty("peer_device_id", &E::PeerDeviceID),
      OmitEmpty("old_oper_status", &E::OldOperStatus),
      OmitEmpty("new_oper_status", &E::NewOperStatus),
  };
};

template <>
struct Described<EigrpNeighborChange> {
  using E = EigrpNeighborChange;
  static constexpr auto kFields = std::tuple{
      Always("change", &E::Change),
      Always("device_id", &E::DeviceID),
      OmitEmpty("remote_device_id", &E::RemoteDeviceID),
      Always("peer_addr", &E::PeerAddr),
      Always("address_family", &E::AddressFamily),
      Always("as_number", &E::ASNumber),
      OmitEmpty("vrf_name", &E::VRFName),
  };
};

// ---- traffic ----

template <>
struct Described<InterfaceTraffic> {
  using E = InterfaceTraffic;
  static constexpr auto kFields = std::tuple{
      Always("if_index", &E::IfIndex),
      Always("if_name", &E::IfName),
      Always("in_rate_bps", &E::InRateBps),
      Always("out_rate_bps", &E::OutRateBps),
      Always("in_pps", &E::InPps),
      Always("out_pps", &E::OutPps),
      Always("in_errors", &E::InErrors),
      Always("out_errors", &E::OutErrors),
      Always("in_error_rate", &E::InErrorRate),
      Always("out_error_rate", &E::OutErrorRate),
      Always("utilization_pct", &E::UtilizationPct),
      Always("speed_mbps", &E::SpeedMbps),
  };
};

template <>
struct Described<TrafficUpdateEvent> {
  using E = TrafficUpdateEvent;
  static constexpr auto kFields =
      std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp), Always("router_id", &E::RouterID),
                 Always("device_id", &E::DeviceID), Always("interfaces", &E::Interfaces)};
};

// ---- layer 2 ----

template <>
struct Described<L2NeighborChange> {
  using E = L2NeighborChange;
  static constexpr auto kFields = std::tuple{
      Always("action", &E::Action),
      Always("local_port_name", &E::LocalPortName),
      Always("remote_chassis_id", &E::RemoteChassisID),
      OmitEmpty("remote_sys_name", &E::RemoteSysName),
      Always("remote_port_id", &E::RemotePortID),
      Always("protocol", &E::Protocol),
  };
};

template <>
struct Described<L2DiffEvent> {
  using E = L2DiffEvent;
  static constexpr auto kFields = std::tuple{
      Always("type", &E::Type),
      Always("device_id", &E::DeviceID),
      OmitEmpty("hostname", &E::Hostname),
      OmitEmpty("network_id", &E::NetworkID),
      Always("timestamp", &E::Timestamp),
      Always("changes", &E::Changes),
  };
};

// ---- SNMP poller notices and commands ----

template <>
struct Described<EnrichmentUpdatedEvent> {
  using E = EnrichmentUpdatedEvent;
  static constexpr auto kFields = std::tuple{Always("type", &E::Type), OmitEmpty("device_id", &E::DeviceID),
                                             OmitEmpty("target", &E::Target), Always("timestamp", &E::Timestamp)};
};

template <>
struct Described<SNMPDiscoverEvent> {
  static constexpr auto kFields =
      std::tuple{OmitEmpty("device_ids", &SNMPDiscoverEvent::DeviceIDs), OmitEmpty("all", &SNMPDiscoverEvent::All)};
};

template <>
struct Described<TrafficBoostEvent> {
  using E = TrafficBoostEvent;
  static constexpr auto kFields =
      std::tuple{Always("device_ids", &E::DeviceIDs), Always("action", &E::Action), Always("ttl_sec", &E::TTLSec)};
};

template <>
struct Described<L2CrawlTriggerEvent> {
  static constexpr auto kFields = std::tuple{OmitEmpty("network_id", &L2CrawlTriggerEvent::NetworkID)};
};

template <>
struct Described<ServiceHeartbeat> {
  static constexpr auto kFields = std::tuple{Always("service", &ServiceHeartbeat::Service)};
};

template <>
struct Described<ConfigUpdatedNotice> {
  static constexpr auto kFields = std::tuple{Always("id", &ConfigUpdatedNotice::ID)};
};

template <>
struct Described<DNSRefreshRequest> {
  static constexpr std::tuple<> kFields{};
};

}  // namespace lantix::bus::fields
