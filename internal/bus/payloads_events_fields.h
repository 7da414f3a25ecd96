// The field descriptions of the event payloads (payloads_events.h); see payload_fields.h.
#pragma once

#include <tuple>

#include "internal/bus/payload_fields.h"
#include "internal/bus/payloads_events.h"

namespace lantix::bus::fields {

// ---- topology diff ----

LANTIX_DESCRIBE(Change, std::tuple{Always("action", &E::Action), Always("data", &E::Data)});

// Always and OmitEmpty differ only when encoding: Always writes the key even for an empty value,
// so a diff without changes still ends in "changes":[], while OmitEmpty drops it. Decoding accepts
// a missing key for both. Keys are written in the order listed here, so moving an entry changes
// the encoded bytes.
LANTIX_DESCRIBE(DiffEvent, std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp),
                                      Always("area_id", &E::AreaID), Always("changes", &E::Changes)});

// ---- incident, alert ----

LANTIX_DESCRIBE(IncidentEvent, std::tuple{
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
                               });

// An alert may concern no area or router and may have no correlation key, so those three keys
// vanish when empty. A resolved alert with none of them is written with eight keys, from type to
// timestamp.
LANTIX_DESCRIBE(AlertEvent, std::tuple{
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
                            });

// ---- MPLS and EIGRP diffs: the same four top keys ----

template <typename E>
constexpr auto NetworkDiffFields() {
  // The member pointers are resolved separately for each E, so Changes may hold a different record
  // type in every event. E must have members with exactly these four names. Reordering or renaming
  // a key here alters all the events that share the list.
  return std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp), Always("network_id", &E::NetworkID),
                    Always("changes", &E::Changes)};
}

// network_id is part of the shared list as an Always key, so these events carry it even when it is
// empty, unlike L2DiffEvent, which leaves it out.
LANTIX_DESCRIBE(MPLSTunnelDiffEvent, NetworkDiffFields<E>());
LANTIX_DESCRIBE(MPLSL3VPNDiffEvent, NetworkDiffFields<E>());
LANTIX_DESCRIBE(MPLSPWDiffEvent, NetworkDiffFields<E>());
LANTIX_DESCRIBE(EigrpNeighborDiffEvent, NetworkDiffFields<E>());

// A status or instance of 0 counts as empty and its key is dropped, so a reader cannot tell a
// reported 0 from an unknown value. tunnel_index is a real identifier at 0 and stays: an
// "appeared" change with nothing else set still has change, tunnel_index, both LSR ids and
// observed_by_device_id.
LANTIX_DESCRIBE(MPLSTunnelChange, std::tuple{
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
                                  });

// rd may be empty, as for a VRF without one, and then its key is left out. vrf_name and device_id
// say which VRF changed, so they are written in any case.
LANTIX_DESCRIBE(MPLSL3VPNVRFChange, std::tuple{
                                        Always("change", &E::Change),
                                        Always("vrf_name", &E::VRFName),
                                        OmitEmpty("rd", &E::RD),
                                        Always("device_id", &E::DeviceID),
                                        OmitEmpty("old_oper_status", &E::OldOperStatus),
                                        OmitEmpty("new_oper_status", &E::NewOperStatus),
                                    });

// Both numeric ids are kept at 0. With a status going from 0 to 3 and no peer known, the output
// has pw_index, pw_id and new_oper_status but no old_oper_status, peer_addr or peer_device_id.
LANTIX_DESCRIBE(MPLSPWChange, std::tuple{
                                  Always("change", &E::Change),
                                  Always("pw_index", &E::PWIndex),
                                  Always("pw_id", &E::PWID),
                                  Always("device_id", &E::DeviceID),
                                  OmitEmpty("peer_addr", &E::PeerAddr),
                                  OmitEmpty("peer_device_id", &E::PeerDeviceID),
                                  OmitEmpty("old_oper_status", &E::OldOperStatus),
                                  OmitEmpty("new_oper_status", &E::NewOperStatus),
                              });

// as_number is kept at 0 and peer_addr even when empty. An absent vrf_name stands for an empty
// one, and an absent remote_device_id for a neighbor with no device id filled in.
LANTIX_DESCRIBE(EigrpNeighborChange, std::tuple{
                                         Always("change", &E::Change),
                                         Always("device_id", &E::DeviceID),
                                         OmitEmpty("remote_device_id", &E::RemoteDeviceID),
                                         Always("peer_addr", &E::PeerAddr),
                                         Always("address_family", &E::AddressFamily),
                                         Always("as_number", &E::ASNumber),
                                         OmitEmpty("vrf_name", &E::VRFName),
                                     });

// ---- traffic ----

LANTIX_DESCRIBE(InterfaceTraffic, std::tuple{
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
                                  });

// interfaces is written as [] when there are none, so a subscriber can iterate over it without
// first testing for the key.
LANTIX_DESCRIBE(TrafficUpdateEvent, std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp),
                                               Always("router_id", &E::RouterID), Always("device_id", &E::DeviceID),
                                               Always("interfaces", &E::Interfaces)});

// ---- layer 2 ----

LANTIX_DESCRIBE(L2NeighborChange, std::tuple{
                                      Always("action", &E::Action),
                                      Always("local_port_name", &E::LocalPortName),
                                      Always("remote_chassis_id", &E::RemoteChassisID),
                                      OmitEmpty("remote_sys_name", &E::RemoteSysName),
                                      Always("remote_port_id", &E::RemotePortID),
                                      Always("protocol", &E::Protocol),
                                  });

// The layout is spelled out because it does not fit NetworkDiffFields: device_id comes before
// timestamp, and hostname and network_id are optional. With both empty, the keys are type,
// device_id, timestamp and changes.
LANTIX_DESCRIBE(L2DiffEvent, std::tuple{
                                 Always("type", &E::Type),
                                 Always("device_id", &E::DeviceID),
                                 OmitEmpty("hostname", &E::Hostname),
                                 OmitEmpty("network_id", &E::NetworkID),
                                 Always("timestamp", &E::Timestamp),
                                 Always("changes", &E::Changes),
                             });

// ---- SNMP poller notices and commands ----

LANTIX_DESCRIBE(EnrichmentUpdatedEvent,
                std::tuple{Always("type", &E::Type), OmitEmpty("device_id", &E::DeviceID),
                           OmitEmpty("target", &E::Target), Always("timestamp", &E::Timestamp)});

// A false flag and an empty list are both dropped, so a default value encodes as {} and a request
// for everything as {"all":true}. A subscriber has to read a missing "all" as false.
LANTIX_DESCRIBE(SNMPDiscoverEvent, std::tuple{OmitEmpty("device_ids", &E::DeviceIDs), OmitEmpty("all", &E::All)});

// Unlike the discover command, no key is dropped here: a default value gives
// {"device_ids":[],"action":"","ttl_sec":0}.
LANTIX_DESCRIBE(TrafficBoostEvent, std::tuple{Always("device_ids", &E::DeviceIDs), Always("action", &E::Action),
                                              Always("ttl_sec", &E::TTLSec)});

// An empty network id gives {}, which stands for a crawl of every network rather than for a
// malformed request.
LANTIX_DESCRIBE(L2CrawlTriggerEvent, std::tuple{OmitEmpty("network_id", &E::NetworkID)});

// The service name is the whole content of the heartbeat, so the key is present even if the name
// is empty.
LANTIX_DESCRIBE(ServiceHeartbeat, std::tuple{Always("service", &E::Service)});

// An unset id is still written as {"id":""}, yet decoding {} is accepted and yields an empty id.
LANTIX_DESCRIBE(ConfigUpdatedNotice, std::tuple{Always("id", &E::ID)});

// The message has no fields, so its arrival is the whole signal. The empty description still makes
// it a JSON object: {"anything":true} decodes with the key ignored, while [] is refused.
LANTIX_DESCRIBE(DNSRefreshRequest, std::tuple<>{});

}  // namespace lantix::bus::fields
