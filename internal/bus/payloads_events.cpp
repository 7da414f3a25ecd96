/*
 * Converts the event structs to JSON and back, and lists their codecs for the payload registry.
 * Encoding starts from a fresh object and adds one key at a time; nlohmann's argument-dependent
 * lookup finds the element overloads for nested lists. Decoding checks for an object first, then
 * hands each key to the Read template in the header, which comes back here for times, mismatch
 * errors and nested records. An error starts with an empty path and gains the enclosing key or
 * list index as it unwinds. A key must be spelt the same in both functions of a pair, because a
 * misspelt one reads as missing and raises no error.
 */
#include "internal/bus/payloads_events.h"

#include "internal/bus/log_entry.h"
#include "internal/bus/payload_registry.h"
#include "internal/bus/payload_registry_impl.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"

namespace lantix::bus {

namespace strict {

// Supplies the words after "got" in a mismatch message. The returned views point at string
// literals, so they stay valid after v is gone.
std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "a list";
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "a whole number";
    case Json::value_t::number_float: return "a fractional number";
    case Json::value_t::binary: return "binary data";
    // With no default label, the compiler can warn when a value kind has no case. This one drops
    // to the final return, which also covers a value outside the enum.
    case Json::value_t::discarded: break;
  }
  return "an invalid value";
}

// Does not return, so a caller can use it as a guard and treat the value as having the right type
// on the next line.
void Mismatch(const Json& v, std::string_view expected) {
  std::string reason = "expected ";
  reason.append(expected).append(", got ").append(KindOf(v));
  // Only numbers are quoted: 1.5 for an integer field gives "expected a whole number, got a
  // fractional number 1.5". Text is named by kind alone, which also avoids dump() throwing on a
  // string that is not valid UTF-8.
  if (v.is_number()) reason.append(" ").append(v.dump());
  // The path is empty because this function sees only the value. Read and the list loop in
  // ReadValue catch the error and put the key or "[i]" in front of it.
  throw FieldError("", std::move(reason));
}

// Has to run before the first Read: find() on a non-object returns end(), so a payload such as []
// or "x" would otherwise look like a record with all its keys missing and decode without an error.
void ExpectObject(const Json& j) {
  if (!j.is_object()) Mismatch(j, "an object");
}

// Assigns out only after a successful parse, so a refused time leaves the earlier value in place.
// Null never gets here through ReadValue, which handles it first.
void ReadTime(const Json& v, Time& out) {
  if (!v.is_string()) Mismatch(v, "an RFC 3339 time");
  // get_ref borrows the string without copying it and throws nlohmann's own type error on another
  // kind, so the is_string check must come first to give the worded mismatch.
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) throw FieldError("", t.error().message());
  out = *t;
}

}  // namespace strict

using strict::ExpectObject;
using strict::Read;

// ---- topology diff ----

void to_json(Json& j, const Change& v) {
  j = Json::object();
  j["action"] = v.Action;
  // Data is copied as a whole subtree. An unset one is written as "data": null, so the key is
  // present either way.
  j["data"] = v.Data;
}

void from_json(const Json& j, Change& v) {
  ExpectObject(j);
  Read(j, "action", v.Action);
  // The target is itself Json, so a number, a list or an object is taken as it stands with no
  // check of its shape.
  Read(j, "data", v.Data);
}

void to_json(Json& j, const DiffEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["area_id"] = v.AreaID;
  j["changes"] = v.Changes;
}

// Fields are filled one after another, so a throw at a later key leaves the earlier ones already
// set in v. A caller that catches the error should not use the half-read event.
void from_json(const Json& j, DiffEvent& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "timestamp", v.Timestamp);
  Read(j, "area_id", v.AreaID);
  // The list is built aside and moved in only when each element has decoded. One bad element
  // refuses the whole event, with its index in the error path.
  Read(j, "changes", v.Changes);
}

// ---- incident, alert ----

void to_json(Json& j, const IncidentEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  j["incident_id"] = v.IncidentID;
  j["area_id"] = v.AreaID;
  j["status"] = v.Status;
  j["severity"] = v.Severity;
  j["root_cause_type"] = v.RootCauseType;
  // The type of the root cause is written even when its ID is left out, so a reader can meet a
  // root_cause_type with no ID beside it.
  PutOmitEmpty(j, "root_cause_id", v.RootCauseID);
  j["summary"] = v.Summary;
  j["event_count"] = v.EventCount;
  PutTime(j, "first_event_at", v.FirstEventAt);
  PutTime(j, "last_event_at", v.LastEventAt);
  PutTime(j, "timestamp", v.Timestamp);
}

// A missing key leaves the member untouched while null resets it to zero. The two agree only when
// v starts out freshly constructed, so do not decode into a reused event.
void from_json(const Json& j, IncidentEvent& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "incident_id", v.IncidentID);
  Read(j, "area_id", v.AreaID);
  Read(j, "status", v.Status);
  Read(j, "severity", v.Severity);
  Read(j, "root_cause_type", v.RootCauseType);
  Read(j, "root_cause_id", v.RootCauseID);
  Read(j, "summary", v.Summary);
  Read(j, "event_count", v.EventCount);
  Read(j, "first_event_at", v.FirstEventAt);
  Read(j, "last_event_at", v.LastEventAt);
  Read(j, "timestamp", v.Timestamp);
}

void to_json(Json& j, const AlertEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  j["alert_id"] = v.AlertID;
  j["rule_id"] = v.RuleID;
  j["severity"] = v.Severity;
  j["status"] = v.Status;
  PutOmitEmpty(j, "area_id", v.AreaID);
  PutOmitEmpty(j, "router_id", v.RouterID);
  j["summary"] = v.Summary;
  PutOmitEmpty(j, "correlation_key", v.CorrelationKey);
  PutTime(j, "fired_at", v.FiredAt);
  PutTime(j, "timestamp", v.Timestamp);
}

// Checks JSON types only. Type, status and severity are plain text here, so a value outside the
// constants in the header is accepted, as is a type that disagrees with the status.
void from_json(const Json& j, AlertEvent& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "alert_id", v.AlertID);
  Read(j, "rule_id", v.RuleID);
  Read(j, "severity", v.Severity);
  Read(j, "status", v.Status);
  Read(j, "area_id", v.AreaID);
  Read(j, "router_id", v.RouterID);
  Read(j, "summary", v.Summary);
  Read(j, "correlation_key", v.CorrelationKey);
  Read(j, "fired_at", v.FiredAt);
  Read(j, "timestamp", v.Timestamp);
}

// ---- MPLS and EIGRP diffs: the same four top keys ----

namespace {

// Works for a struct that has members named Type, Timestamp, NetworkID and Changes. DiffEvent does
// not fit because it carries an area instead of a network, and L2DiffEvent has extra keys and
// another order.
template <typename Event>
void DiffTopToJSON(Json& j, const Event& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["network_id"] = v.NetworkID;
  j["changes"] = v.Changes;
}

// Reading Changes picks the element's own from_json through the vector's value type, so the one
// template serves different change records.
template <typename Event>
void DiffTopFromJSON(const Json& j, Event& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "timestamp", v.Timestamp);
  Read(j, "network_id", v.NetworkID);
  Read(j, "changes", v.Changes);
}

}  // namespace

// Zero statuses and instances are dropped, so after decoding a real 0 and an absent value look the
// same. The tunnel index is written even when it is 0.
void to_json(Json& j, const MPLSTunnelChange& v) {
  j = Json::object();
  j["change"] = v.Change;
  j["tunnel_index"] = v.TunnelIndex;
  j["ingress_lsr_id"] = v.IngressLSRID;
  j["egress_lsr_id"] = v.EgressLSRID;
  PutOmitEmpty(j, "name", v.Name);
  j["observed_by_device_id"] = v.ObservedByDeviceID;
  PutOmitEmpty(j, "headend_device_id", v.HeadendDeviceID);
  PutOmitEmpty(j, "tailend_device_id", v.TailendDeviceID);
  PutOmitEmpty(j, "old_oper_status", v.OldOperStatus);
  PutOmitEmpty(j, "new_oper_status", v.NewOperStatus);
  PutOmitEmpty(j, "old_instance", v.OldInstance);
  PutOmitEmpty(j, "new_instance", v.NewInstance);
}

// Ranges come from the member types. A tunnel_index of -1 is refused as outside [0, 4294967295],
// and an old_oper_status of 40000 as outside [-32768, 32767]; changing a member's width changes
// what is accepted.
void from_json(const Json& j, MPLSTunnelChange& v) {
  ExpectObject(j);
  Read(j, "change", v.Change);
  Read(j, "tunnel_index", v.TunnelIndex);
  Read(j, "ingress_lsr_id", v.IngressLSRID);
  Read(j, "egress_lsr_id", v.EgressLSRID);
  Read(j, "name", v.Name);
  Read(j, "observed_by_device_id", v.ObservedByDeviceID);
  Read(j, "headend_device_id", v.HeadendDeviceID);
  Read(j, "tailend_device_id", v.TailendDeviceID);
  Read(j, "old_oper_status", v.OldOperStatus);
  Read(j, "new_oper_status", v.NewOperStatus);
  Read(j, "old_instance", v.OldInstance);
  Read(j, "new_instance", v.NewInstance);
}

// nlohmann looks up to_json and from_json by name for the concrete type, so each event needs this
// thin pair around the shared templates.
void to_json(Json& j, const MPLSTunnelDiffEvent& v) { DiffTopToJSON(j, v); }
void from_json(const Json& j, MPLSTunnelDiffEvent& v) { DiffTopFromJSON(j, v); }

void to_json(Json& j, const MPLSL3VPNVRFChange& v) {
  j = Json::object();
  j["change"] = v.Change;
  j["vrf_name"] = v.VRFName;
  PutOmitEmpty(j, "rd", v.RD);
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "old_oper_status", v.OldOperStatus);
  PutOmitEmpty(j, "new_oper_status", v.NewOperStatus);
}

// An absent rd or status is not an error; the member keeps its default of "" or 0.
void from_json(const Json& j, MPLSL3VPNVRFChange& v) {
  ExpectObject(j);
  Read(j, "change", v.Change);
  Read(j, "vrf_name", v.VRFName);
  Read(j, "rd", v.RD);
  Read(j, "device_id", v.DeviceID);
  Read(j, "old_oper_status", v.OldOperStatus);
  Read(j, "new_oper_status", v.NewOperStatus);
}

void to_json(Json& j, const MPLSL3VPNDiffEvent& v) { DiffTopToJSON(j, v); }
void from_json(const Json& j, MPLSL3VPNDiffEvent& v) { DiffTopFromJSON(j, v); }

void to_json(Json& j, const MPLSPWChange& v) {
  j = Json::object();
  j["change"] = v.Change;
  // The index and the ID are both written even when 0, unlike the statuses below, so a reader can
  // rely on the two keys being there.
  j["pw_index"] = v.PWIndex;
  j["pw_id"] = v.PWID;
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "peer_addr", v.PeerAddr);
  PutOmitEmpty(j, "peer_device_id", v.PeerDeviceID);
  PutOmitEmpty(j, "old_oper_status", v.OldOperStatus);
  PutOmitEmpty(j, "new_oper_status", v.NewOperStatus);
}

void from_json(const Json& j, MPLSPWChange& v) {
  ExpectObject(j);
  Read(j, "change", v.Change);
  Read(j, "pw_index", v.PWIndex);
  Read(j, "pw_id", v.PWID);
  Read(j, "device_id", v.DeviceID);
  Read(j, "peer_addr", v.PeerAddr);
  Read(j, "peer_device_id", v.PeerDeviceID);
  Read(j, "old_oper_status", v.OldOperStatus);
  Read(j, "new_oper_status", v.NewOperStatus);
}

void to_json(Json& j, const MPLSPWDiffEvent& v) { DiffTopToJSON(j, v); }
void from_json(const Json& j, MPLSPWDiffEvent& v) { DiffTopFromJSON(j, v); }

void to_json(Json& j, const EigrpNeighborChange& v) {
  j = Json::object();
  j["change"] = v.Change;
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "remote_device_id", v.RemoteDeviceID);
  j["peer_addr"] = v.PeerAddr;
  j["address_family"] = v.AddressFamily;
  // Written as a JSON number. The reader refuses the same digits sent as text with "expected a
  // whole number, got text".
  j["as_number"] = v.ASNumber;
  PutOmitEmpty(j, "vrf_name", v.VRFName);
}

void from_json(const Json& j, EigrpNeighborChange& v) {
  ExpectObject(j);
  Read(j, "change", v.Change);
  Read(j, "device_id", v.DeviceID);
  Read(j, "remote_device_id", v.RemoteDeviceID);
  Read(j, "peer_addr", v.PeerAddr);
  Read(j, "address_family", v.AddressFamily);
  Read(j, "as_number", v.ASNumber);
  Read(j, "vrf_name", v.VRFName);
}

void to_json(Json& j, const EigrpNeighborDiffEvent& v) { DiffTopToJSON(j, v); }
void from_json(const Json& j, EigrpNeighborDiffEvent& v) { DiffTopFromJSON(j, v); }

// ---- traffic ----

void to_json(Json& j, const InterfaceTraffic& v) {
  j = Json::object();
  j["if_index"] = v.IfIndex;
  j["if_name"] = v.IfName;
  // The rates are doubles, and nlohmann dumps a NaN or an infinity as null, which the reader turns
  // into 0.
  j["in_rate_bps"] = v.InRateBps;
  j["out_rate_bps"] = v.OutRateBps;
  j["in_pps"] = v.InPps;
  j["out_pps"] = v.OutPps;
  j["in_errors"] = v.InErrors;
  j["out_errors"] = v.OutErrors;
  j["in_error_rate"] = v.InErrorRate;
  j["out_error_rate"] = v.OutErrorRate;
  j["utilization_pct"] = v.UtilizationPct;
  j["speed_mbps"] = v.SpeedMbps;
}

// The double members also take whole numbers, so "in_pps": 12 becomes 12.0. The integer members do
// not take fractions: "in_errors": 3.0 is refused, because the parser stores it as a float even
// though its value is whole.
void from_json(const Json& j, InterfaceTraffic& v) {
  ExpectObject(j);
  Read(j, "if_index", v.IfIndex);
  Read(j, "if_name", v.IfName);
  Read(j, "in_rate_bps", v.InRateBps);
  Read(j, "out_rate_bps", v.OutRateBps);
  Read(j, "in_pps", v.InPps);
  Read(j, "out_pps", v.OutPps);
  Read(j, "in_errors", v.InErrors);
  Read(j, "out_errors", v.OutErrors);
  Read(j, "in_error_rate", v.InErrorRate);
  Read(j, "out_error_rate", v.OutErrorRate);
  Read(j, "utilization_pct", v.UtilizationPct);
  Read(j, "speed_mbps", v.SpeedMbps);
}

void to_json(Json& j, const TrafficUpdateEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["router_id"] = v.RouterID;
  j["device_id"] = v.DeviceID;
  // Each element goes through the InterfaceTraffic overload above. An event without interfaces
  // still carries the key, as [].
  j["interfaces"] = v.Interfaces;
}

void from_json(const Json& j, TrafficUpdateEvent& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "timestamp", v.Timestamp);
  Read(j, "router_id", v.RouterID);
  Read(j, "device_id", v.DeviceID);
  Read(j, "interfaces", v.Interfaces);
}

// ---- layer 2 ----

void to_json(Json& j, const L2NeighborChange& v) {
  j = Json::object();
  j["action"] = v.Action;
  j["local_port_name"] = v.LocalPortName;
  j["remote_chassis_id"] = v.RemoteChassisID;
  PutOmitEmpty(j, "remote_sys_name", v.RemoteSysName);
  j["remote_port_id"] = v.RemotePortID;
  j["protocol"] = v.Protocol;
}

void from_json(const Json& j, L2NeighborChange& v) {
  ExpectObject(j);
  Read(j, "action", v.Action);
  Read(j, "local_port_name", v.LocalPortName);
  Read(j, "remote_chassis_id", v.RemoteChassisID);
  Read(j, "remote_sys_name", v.RemoteSysName);
  Read(j, "remote_port_id", v.RemotePortID);
  Read(j, "protocol", v.Protocol);
}

// Written out by hand because hostname and the optional network_id do not fit the shared diff
// template, where network_id is written even when empty.
void to_json(Json& j, const L2DiffEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "hostname", v.Hostname);
  PutOmitEmpty(j, "network_id", v.NetworkID);
  PutTime(j, "timestamp", v.Timestamp);
  j["changes"] = v.Changes;
}

void from_json(const Json& j, L2DiffEvent& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "device_id", v.DeviceID);
  Read(j, "hostname", v.Hostname);
  Read(j, "network_id", v.NetworkID);
  Read(j, "timestamp", v.Timestamp);
  Read(j, "changes", v.Changes);
}

// ---- SNMP poller notices and commands ----

void to_json(Json& j, const EnrichmentUpdatedEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutOmitEmpty(j, "device_id", v.DeviceID);
  PutOmitEmpty(j, "target", v.Target);
  PutTime(j, "timestamp", v.Timestamp);
}

// Accepts a notice with neither device_id nor target; both members are then "" in a fresh event,
// and the receiver has to handle that.
void from_json(const Json& j, EnrichmentUpdatedEvent& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "device_id", v.DeviceID);
  Read(j, "target", v.Target);
  Read(j, "timestamp", v.Timestamp);
}

void to_json(Json& j, const SNMPDiscoverEvent& v) {
  // Both keys below can be left out. Without this line j could stay null, and from_json refuses
  // null as a payload; with it, an event with no devices and All false encodes as {}.
  j = Json::object();
  PutOmitEmpty(j, "device_ids", v.DeviceIDs);
  PutOmitEmpty(j, "all", v.All);
}

void from_json(const Json& j, SNMPDiscoverEvent& v) {
  ExpectObject(j);
  Read(j, "device_ids", v.DeviceIDs);
  Read(j, "all", v.All);
}

void to_json(Json& j, const TrafficBoostEvent& v) {
  j = Json::object();
  // Written even when empty, as [], whereas the discover command above drops its device_ids key.
  j["device_ids"] = v.DeviceIDs;
  j["action"] = v.Action;
  j["ttl_sec"] = v.TTLSec;
}

// A negative or zero ttl_sec passes, as does an unknown action; only the JSON types and the 64-bit
// range are checked.
void from_json(const Json& j, TrafficBoostEvent& v) {
  ExpectObject(j);
  Read(j, "device_ids", v.DeviceIDs);
  Read(j, "action", v.Action);
  Read(j, "ttl_sec", v.TTLSec);
}

void to_json(Json& j, const L2CrawlTriggerEvent& v) {
  j = Json::object();
  PutOmitEmpty(j, "network_id", v.NetworkID);
}

// {} and {"network_id": null} both give an empty NetworkID in a fresh event, which stands for
// every network.
void from_json(const Json& j, L2CrawlTriggerEvent& v) {
  ExpectObject(j);
  Read(j, "network_id", v.NetworkID);
}

void to_json(Json& j, const ServiceHeartbeat& v) {
  j = Json::object();
  j["service"] = v.Service;
}

void from_json(const Json& j, ServiceHeartbeat& v) {
  ExpectObject(j);
  Read(j, "service", v.Service);
}

void to_json(Json& j, const ConfigUpdatedNotice& v) {
  j = Json::object();
  j["id"] = v.ID;
}

void from_json(const Json& j, ConfigUpdatedNotice& v) {
  ExpectObject(j);
  Read(j, "id", v.ID);
}

// There are no fields to write, but the object must still be made: a null body would fail the
// check in the matching from_json.
void to_json(Json& j, const DNSRefreshRequest&) { j = Json::object(); }

// Any object passes, whatever keys it holds, while null, a list or text is refused.
void from_json(const Json& j, DNSRefreshRequest&) { ExpectObject(j); }

// ---- registry ----

void RegisterEventPayloads(std::vector<PayloadCodec>& out) {
  // Appends to out without clearing it, so a second call on the same vector adds each codec again.
  // Each string repeats the struct's name, and a new top-level payload needs a line here besides
  // its to_json and from_json pair. Nested records such as Change have no line because they travel
  // only inside their parent event.
  out.push_back(MakeCodec<DiffEvent>("DiffEvent"));
  out.push_back(MakeCodec<IncidentEvent>("IncidentEvent"));
  out.push_back(MakeCodec<AlertEvent>("AlertEvent"));
  out.push_back(MakeCodec<MPLSTunnelDiffEvent>("MPLSTunnelDiffEvent"));
  out.push_back(MakeCodec<MPLSL3VPNDiffEvent>("MPLSL3VPNDiffEvent"));
  out.push_back(MakeCodec<MPLSPWDiffEvent>("MPLSPWDiffEvent"));
  out.push_back(MakeCodec<EigrpNeighborDiffEvent>("EigrpNeighborDiffEvent"));
  out.push_back(MakeCodec<TrafficUpdateEvent>("TrafficUpdateEvent"));
  out.push_back(MakeCodec<L2DiffEvent>("L2DiffEvent"));
  out.push_back(MakeCodec<EnrichmentUpdatedEvent>("EnrichmentUpdatedEvent"));
  out.push_back(MakeCodec<SNMPDiscoverEvent>("SNMPDiscoverEvent"));
  out.push_back(MakeCodec<TrafficBoostEvent>("TrafficBoostEvent"));
  out.push_back(MakeCodec<L2CrawlTriggerEvent>("L2CrawlTriggerEvent"));
  out.push_back(MakeCodec<ServiceHeartbeat>("ServiceHeartbeat"));
  out.push_back(MakeCodec<ConfigUpdatedNotice>("ConfigUpdatedNotice"));
  out.push_back(MakeCodec<DNSRefreshRequest>("DNSRefreshRequest"));
  // From here on the payload types come from the BGP, BGP-LS and log entry headers included at the
  // top; their conversion functions are not defined alongside the ones above.
  out.push_back(MakeCodec<BGPRIBUpdateBatch>("BGPRIBUpdateBatch"));
  out.push_back(MakeCodec<BGPPeerStateEvent>("BGPPeerStateEvent"));
  out.push_back(MakeCodec<BGPRIBSyncEvent>("BGPRIBSyncEvent"));
  out.push_back(MakeCodec<BGPStatsEvent>("BGPStatsEvent"));
  out.push_back(MakeCodec<EVPNRouteBatch>("EVPNRouteBatch"));
  out.push_back(MakeCodec<BGPLSObjectBatch>("BGPLSObjectBatch"));
  out.push_back(MakeCodec<BGPLSIngestReadyEvent>("BGPLSIngestReadyEvent"));
  out.push_back(MakeCodec<BGPDiffEvent>("BGPDiffEvent"));
  out.push_back(MakeCodec<LogEntry>("LogEntry"));
}

}  // namespace lantix::bus
