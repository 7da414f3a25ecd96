/*
 * Converts SNMP targets, their v3 credentials and device addresses to and from JSON, keeping
 * secrets out of the ordinary output. The to_json overloads replace the community and the v3
 * passphrases by a mask, while EncodeSNMPV3ForStorage is the one path here that writes the
 * passphrases in clear. Both v3 forms share PutV3, so they have the same keys and differ only in
 * those two values. Reading does no unmasking: from_json takes whatever text the document holds.
 */
#include "internal/store/snmp.h"

#include "internal/store/common.h"
#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

namespace {

// Empty stays empty, so a reader can tell a secret that was not set from one that is hidden.
std::string Masked(const std::string& secret) { return secret.empty() ? secret : std::string(kMaskedSecret); }

// `mask` false puts clear passphrases into `j`; only the storage encoder asks for that. A new
// secret field has to be masked here like the other two, or it would show in ordinary output.
void PutV3(Json& j, const SNMPV3& v, bool mask) {
  j = Json::object();
  j["user"] = v.User;
  j["auth_proto"] = v.AuthProto;
  j["auth_pass"] = mask ? Masked(v.AuthPass) : v.AuthPass;
  j["priv_proto"] = v.PrivProto;
  j["priv_pass"] = mask ? Masked(v.PrivPass) : v.PrivPass;
  PutOmitEmpty(j, "context_name", v.ContextName);
}

}  // namespace

// Masking is the default because nlohmann picks this overload by itself wherever an SNMPV3 is
// converted, so no caller has to remember to hide the passphrases.
void to_json(Json& j, const SNMPV3& v) { PutV3(j, v, true); }

// A document made by to_json gives back the mask text in place of a set passphrase, so a round
// trip through it does not restore the credentials. The output of EncodeSNMPV3ForStorage does
// carry them.
void from_json(const Json& j, SNMPV3& v) {
  Get(j, "user", v.User);
  Get(j, "auth_proto", v.AuthProto);
  Get(j, "auth_pass", v.AuthPass);
  Get(j, "priv_proto", v.PrivProto);
  Get(j, "priv_pass", v.PrivPass);
  Get(j, "context_name", v.ContextName);
}

// The returned text holds the passphrases in clear and is not enciphered here, so it must not
// reach an answer or a log.
std::string EncodeSNMPV3ForStorage(const SNMPV3& v) {
  Json j;
  PutV3(j, v, false);
  // Indent -1 gives compact text on one line. With the default strict handler, a string that is
  // not valid UTF-8 would make dump throw; `replace` writes U+FFFD for the bad bytes instead.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void to_json(Json& j, const SNMPTarget& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  j["hostname"] = v.Hostname;
  j["port"] = v.Port;
  j["version"] = v.Version;
  // Masked before the empty test, which still works because Masked keeps an empty community empty.
  PutOmitEmpty(j, "community", Masked(v.Community));
  PutOmitEmpty(j, "v3_config", v.V3Config);
  j["effective_interval_seconds"] = v.EffectiveIntervalSeconds;
  j["enabled"] = v.Enabled;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  PutOmitEmpty(j, "last_poll_at", v.LastPollAt);
  PutOmitEmpty(j, "last_success_at", v.LastSuccessAt);
  PutOmitEmpty(j, "last_discovery_at", v.LastDiscoveryAt);
  PutOmitEmpty(j, "last_error", v.LastError);
  // Counters are written plainly, so a count of 0 is visible instead of looking like a missing
  // value.
  j["interfaces_found"] = v.InterfacesFound;
  j["consecutive_failures"] = v.ConsecutiveFailures;
  PutOmitEmpty(j, "credential_profile_id", v.CredentialProfileID);
  PutOmitEmpty(j, "router_id", v.RouterID);
  PutOmitEmpty(j, "device_hostname", v.DeviceHostname);
  PutOmitEmpty(j, "device_dns_name", v.DeviceDNSName);
  PutOmitEmpty(j, "device_system_id", v.DeviceSystemID);
  PutOmitEmpty(j, "credential_profile_name", v.CredentialProfileName);
  PutOmitEmpty(j, "device_type", v.DeviceType);
  PutOmitEmpty(j, "crawl_depth", v.CrawlDepth);
  PutOmitEmpty(j, "has_area_membership", v.HasAreaMembership);
}

void from_json(const Json& j, SNMPTarget& v) {
  Get(j, "id", v.ID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "hostname", v.Hostname);
  Get(j, "port", v.Port);
  Get(j, "version", v.Version);
  // Taken as it stands: a community that to_json masked is read back as the mask text.
  Get(j, "community", v.Community);
  Get(j, "v3_config", v.V3Config);
  Get(j, "effective_interval_seconds", v.EffectiveIntervalSeconds);
  Get(j, "enabled", v.Enabled);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
  Get(j, "last_poll_at", v.LastPollAt);
  Get(j, "last_success_at", v.LastSuccessAt);
  Get(j, "last_discovery_at", v.LastDiscoveryAt);
  Get(j, "last_error", v.LastError);
  Get(j, "interfaces_found", v.InterfacesFound);
  Get(j, "consecutive_failures", v.ConsecutiveFailures);
  Get(j, "credential_profile_id", v.CredentialProfileID);
  Get(j, "router_id", v.RouterID);
  Get(j, "device_hostname", v.DeviceHostname);
  Get(j, "device_dns_name", v.DeviceDNSName);
  Get(j, "device_system_id", v.DeviceSystemID);
  Get(j, "credential_profile_name", v.CredentialProfileName);
  Get(j, "device_type", v.DeviceType);
  Get(j, "crawl_depth", v.CrawlDepth);
  Get(j, "has_area_membership", v.HasAreaMembership);
}

void to_json(Json& j, const DeviceAddress& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  j["address"] = v.Address;
  j["addr_type"] = v.AddrType;
  j["source"] = v.Source;
  j["priority"] = v.Priority;
  // These two times go through PutOmitEmpty, whereas the failure count and the record's own times
  // below are plain members.
  PutOmitEmpty(j, "reachable_confirmed_at", v.ReachableConfirmedAt);
  PutOmitEmpty(j, "last_failed_at", v.LastFailedAt);
  j["consecutive_failures"] = v.ConsecutiveFailures;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, DeviceAddress& v) {
  Get(j, "id", v.ID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "address", v.Address);
  Get(j, "addr_type", v.AddrType);
  Get(j, "source", v.Source);
  Get(j, "priority", v.Priority);
  Get(j, "reachable_confirmed_at", v.ReachableConfirmedAt);
  Get(j, "last_failed_at", v.LastFailedAt);
  Get(j, "consecutive_failures", v.ConsecutiveFailures);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const DeviceIP& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  j["address"] = v.Address;
  // The index is written whatever its value, while the name beside it goes through PutOmitEmpty; a
  // reader should identify the interface by index and treat the name as optional.
  j["if_index"] = v.IfIndex;
  PutOmitEmpty(j, "if_name", v.IfName);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void from_json(const Json& j, DeviceIP& v) {
  Get(j, "id", v.ID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "address", v.Address);
  Get(j, "if_index", v.IfIndex);
  Get(j, "if_name", v.IfName);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
}

}  // namespace lantix::store
