/*
 * Writes credential profiles, target summaries and per-network figures as JSON objects for API
 * output; no decoder is defined alongside them. Both secret handling and optional keys depend on
 * an order: a secret goes through Masked first and then PutOmitEmpty, so a client can tell a set
 * secret from an unset one without seeing it.
 */
#include "internal/store/snmp_targets.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Json;
using detail::PutOmitEmpty;

namespace {
// Keeps an empty secret empty so that PutOmitEmpty can still drop its key; masking it too would
// make an unset community look configured.
std::string Masked(const std::string& secret) { return secret.empty() ? secret : std::string(kMaskedSecret); }
}  // namespace

void to_json(Json& j, const SNMPCredentialProfile& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  j["version"] = v.Version;
  PutOmitEmpty(j, "community", Masked(v.Community));
  // The user and protocol names go out as stored; only the pass phrases are masked.
  PutOmitEmpty(j, "v3_user", v.V3User);
  PutOmitEmpty(j, "v3_auth_proto", v.V3AuthProto);
  PutOmitEmpty(j, "v3_auth_pass", Masked(v.V3AuthPass));
  PutOmitEmpty(j, "v3_priv_proto", v.V3PrivProto);
  PutOmitEmpty(j, "v3_priv_pass", Masked(v.V3PrivPass));
  j["is_default_l2"] = v.IsDefaultL2;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  j["target_count"] = v.TargetCount;
}

void to_json(Json& j, const SNMPTargetSummary& v) {
  j = Json::object();
  j["total"] = v.Total;
  j["active"] = v.Active;
  j["stale"] = v.Stale;
  j["counters_enabled"] = v.CountersEnabled;
}

void to_json(Json& j, const NetworkEnrichmentSummary& v) {
  j = Json::object();
  j["network_id"] = v.NetworkID;
  j["total_devices"] = v.TotalDevices;
  j["devices_with_snmp"] = v.DevicesWithSNMP;
  j["snmp_active"] = v.SNMPActive;
  j["snmp_stale"] = v.SNMPStale;
  j["snmp_errored"] = v.SNMPErrored;
  j["snmp_disabled"] = v.SNMPDisabled;
  j["router_targets"] = v.RouterTargets;
  j["router_active"] = v.RouterActive;
  j["l2_neighbor_count"] = v.L2NeighborCount;
  j["l2_unresolved_count"] = v.L2UnresolvedCount;
  // An absent time leaves its key out instead of writing null, whereas the counts above appear
  // even at 0.
  if (v.LastDiscoveryAt) j["last_discovery_at"] = *v.LastDiscoveryAt;
  if (v.LastPollAt) j["last_poll_at"] = *v.LastPollAt;
  if (v.LastL2EnrichmentAt) j["last_l2_enrichment_at"] = *v.LastL2EnrichmentAt;
}

void to_json(Json& j, const DeviceWithoutSNMP& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["router_id"] = v.RouterID;
  j["hostname"] = v.Hostname;
  PutOmitEmpty(j, "dns_name", v.DNSName);
  j["device_type"] = v.DeviceType;
}

}  // namespace lantix::store
