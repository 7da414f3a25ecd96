#include "internal/bus/payloads_events.h"

#include "internal/bus/log_entry.h"
#include "internal/bus/payload_registry.h"
#include "internal/bus/payload_fields_json.h"
#include "internal/bus/payload_registry_impl.h"
#include "internal/bus/payloads_events_fields.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"

namespace lantix::bus {

namespace strict {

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
    case Json::value_t::discarded: break;
  }
  return "an invalid value";
}

void Mismatch(const Json& v, std::string_view expected) {
  std::string reason = "expected ";
  reason.append(expected).append(", got ").append(KindOf(v));
  if (v.is_number()) reason.append(" ").append(v.dump());
  throw FieldError("", std::move(reason));
}

void ExpectObject(const Json& j) {
  if (!j.is_object()) Mismatch(j, "an object");
}

void ReadTime(const Json& v, Time& out) {
  if (!v.is_string()) Mismatch(v, "an RFC 3339 time");
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) throw FieldError("", t.error().message());
  out = *t;
}

}  // namespace strict

// Every record's encoder and decoder walk its description (payloads_events_fields.h).
LANTIX_STRICT_FIELDS_JSON(Change)
LANTIX_STRICT_FIELDS_JSON(DiffEvent)
LANTIX_STRICT_FIELDS_JSON(IncidentEvent)
LANTIX_STRICT_FIELDS_JSON(AlertEvent)
LANTIX_STRICT_FIELDS_JSON(MPLSTunnelChange)
LANTIX_STRICT_FIELDS_JSON(MPLSTunnelDiffEvent)
LANTIX_STRICT_FIELDS_JSON(MPLSL3VPNVRFChange)
LANTIX_STRICT_FIELDS_JSON(MPLSL3VPNDiffEvent)
LANTIX_STRICT_FIELDS_JSON(MPLSPWChange)
LANTIX_STRICT_FIELDS_JSON(MPLSPWDiffEvent)
LANTIX_STRICT_FIELDS_JSON(EigrpNeighborChange)
LANTIX_STRICT_FIELDS_JSON(EigrpNeighborDiffEvent)
LANTIX_STRICT_FIELDS_JSON(InterfaceTraffic)
LANTIX_STRICT_FIELDS_JSON(TrafficUpdateEvent)
LANTIX_STRICT_FIELDS_JSON(L2NeighborChange)
LANTIX_STRICT_FIELDS_JSON(L2DiffEvent)
LANTIX_STRICT_FIELDS_JSON(EnrichmentUpdatedEvent)
LANTIX_STRICT_FIELDS_JSON(SNMPDiscoverEvent)
LANTIX_STRICT_FIELDS_JSON(TrafficBoostEvent)
LANTIX_STRICT_FIELDS_JSON(L2CrawlTriggerEvent)
LANTIX_STRICT_FIELDS_JSON(ServiceHeartbeat)
LANTIX_STRICT_FIELDS_JSON(ConfigUpdatedNotice)
LANTIX_STRICT_FIELDS_JSON(DNSRefreshRequest)

// ---- registry ----

void RegisterEventPayloads(std::vector<PayloadCodec>& out) {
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
