/*
 * Turns hierarchy records into JSON objects and back, and builds the two display labels of an
 * AreaHierarchy. Each record type has a to_json and from_json pair that must name the same keys,
 * because nothing but those literals ties the two directions together. The functions keep no state
 * between calls and touch no database; they work on the record and the JSON value handed to them.
 * AreaHierarchy has no JSON pair here, just its labels.
 */
#include "internal/store/hierarchy.h"

#include <fmt/format.h>

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

// Protocol "ospfv2" with ProcessID "100" gives "ospfv2/100"; with an empty ProcessID it gives
// "ospfv2", with no trailing slash. An empty Protocol is not handled apart, so ProcessID "100"
// alone gives "/100".
std::string AreaHierarchy::InstanceLabel() const {
  if (ProcessID.empty()) return Protocol;
  return Protocol + "/" + ProcessID;
}

std::string AreaHierarchy::DomainLabel() const {
  // Both operands are string members, so the reference binds to one of them without a copy. With
  // ASN 65001, an empty ASName and NetworkName "Core", the label becomes "AS 65001 'Core'".
  const std::string& name = ASName.empty() ? NetworkName : ASName;
  // An unknown ASN is held as 0 and is still printed, so a record with nothing filled in reads "AS
  // 0".
  if (name.empty()) return fmt::format("AS {}", ASN);
  return fmt::format("AS {} '{}'", ASN, name);
}

// ---- Network ----

void to_json(Json& j, const Network& v) {
  // Replaces whatever j held, so no key of an earlier value survives. The header declares j as an
  // ordered_json, which keeps insertion order: the order of the statements below is the order of
  // the keys in the output.
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  // Plain assignments like this one write the key even when the value is false, 0 or empty, so a
  // reader can tell a disabled setting from an absent one.
  j["poller_paused"] = v.PollerPaused;
  PutOmitEmpty(j, "snmp_credential_profile_id", v.SNMPCredentialProfileID);
  PutOmitEmpty(j, "snmp_fallback_credential_profile_id", v.SNMPFallbackCredentialProfileID);
  j["snmp_timeout_seconds"] = v.SNMPTimeoutSeconds;
  j["snmp_retries"] = v.SNMPRetries;
  j["snmp_auto_disable_threshold"] = v.SNMPAutoDisableThreshold;
  j["discovery_enabled"] = v.DiscoveryEnabled;
  j["discovery_interval_hours"] = v.DiscoveryIntervalHours;
  j["counters_enabled"] = v.CountersEnabled;
  j["counters_interval_minutes"] = v.CountersIntervalMinutes;
  j["counters_poll_interval_seconds"] = v.CountersPollIntervalSeconds;
  j["l2_enrichment_enabled"] = v.L2EnrichmentEnabled;
  j["l2_enrichment_interval_hours"] = v.L2EnrichmentIntervalHours;
  j["l2_crawl_enabled"] = v.L2CrawlEnabled;
  j["l2_crawl_interval_hours"] = v.L2CrawlIntervalHours;
  j["l2_crawl_max_depth"] = v.L2CrawlMaxDepth;
  j["l2_crawl_include_routers"] = v.L2CrawlIncludeRouters;
  j["l2_stale_hours"] = v.L2StaleHours;
  PutOmitEmpty(j, "l2_credential_profile_id", v.L2CredentialProfileID);
  PutOmitEmpty(j, "l2_fallback_credential_profile_id", v.L2FallbackCredentialProfileID);
  j["mpls_discovery"] = v.MPLSDiscovery;
  j["mpls_tunnel_count"] = v.MPLSTunnelCount;
  j["created_at"] = v.CreatedAt;
  // v is a plain Network here: when a NetworkNode is passed as one, its AutonomousSystems are not
  // written by this function.
  j["updated_at"] = v.UpdatedAt;
}

// Fills an existing record in place and does not reset it first. ID, the tunnel count and both
// times are read from the JSON like the settings, so a caller that wants its own values there must
// set them after this call.
void from_json(const Json& j, Network& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "poller_paused", v.PollerPaused);
  Get(j, "snmp_credential_profile_id", v.SNMPCredentialProfileID);
  Get(j, "snmp_fallback_credential_profile_id", v.SNMPFallbackCredentialProfileID);
  Get(j, "snmp_timeout_seconds", v.SNMPTimeoutSeconds);
  Get(j, "snmp_retries", v.SNMPRetries);
  Get(j, "snmp_auto_disable_threshold", v.SNMPAutoDisableThreshold);
  Get(j, "discovery_enabled", v.DiscoveryEnabled);
  Get(j, "discovery_interval_hours", v.DiscoveryIntervalHours);
  Get(j, "counters_enabled", v.CountersEnabled);
  Get(j, "counters_interval_minutes", v.CountersIntervalMinutes);
  Get(j, "counters_poll_interval_seconds", v.CountersPollIntervalSeconds);
  Get(j, "l2_enrichment_enabled", v.L2EnrichmentEnabled);
  Get(j, "l2_enrichment_interval_hours", v.L2EnrichmentIntervalHours);
  Get(j, "l2_crawl_enabled", v.L2CrawlEnabled);
  Get(j, "l2_crawl_interval_hours", v.L2CrawlIntervalHours);
  Get(j, "l2_crawl_max_depth", v.L2CrawlMaxDepth);
  Get(j, "l2_crawl_include_routers", v.L2CrawlIncludeRouters);
  Get(j, "l2_stale_hours", v.L2StaleHours);
  Get(j, "l2_credential_profile_id", v.L2CredentialProfileID);
  Get(j, "l2_fallback_credential_profile_id", v.L2FallbackCredentialProfileID);
  Get(j, "mpls_discovery", v.MPLSDiscovery);
  Get(j, "mpls_tunnel_count", v.MPLSTunnelCount);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

// ---- AutonomousSystem ----

void to_json(Json& j, const AutonomousSystem& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["network_id"] = v.NetworkID;
  j["asn"] = v.ASN;
  // Unlike a network's name, which is assigned outright, this one goes through PutOmitEmpty;
  // DomainLabel likewise allows for an AS without a name.
  PutOmitEmpty(j, "name", v.Name);
  PutOmitEmpty(j, "description", v.Description);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, AutonomousSystem& v) {
  Get(j, "id", v.ID);
  Get(j, "network_id", v.NetworkID);
  Get(j, "asn", v.ASN);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

// ---- RoutingDomain ----

void to_json(Json& j, const RoutingDomain& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["as_id"] = v.ASID;
  // ParentID is an optional: a top-level domain has no parent, whereas as_id is written for nested
  // and top-level domains alike.
  PutOmitEmpty(j, "parent_id", v.ParentID);
  j["name"] = v.Name;
  j["type"] = v.Type;
  PutOmitEmpty(j, "rd", v.RD);
  PutOmitEmpty(j, "description", v.Description);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, RoutingDomain& v) {
  Get(j, "id", v.ID);
  Get(j, "as_id", v.ASID);
  Get(j, "parent_id", v.ParentID);
  Get(j, "name", v.Name);
  Get(j, "type", v.Type);
  Get(j, "rd", v.RD);
  Get(j, "description", v.Description);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

// ---- ProtocolInstance ----

void to_json(Json& j, const ProtocolInstance& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["routing_domain_id"] = v.RoutingDomainID;
  j["protocol"] = v.Protocol;
  // Written even when empty, as text, since ProcessID is a string in the record.
  j["process_id"] = v.ProcessID;
  j["address_family"] = v.AddressFamily;
  PutOmitEmpty(j, "router_id", v.RouterID);
  PutOmitEmpty(j, "reference_bandwidth", v.ReferenceBandwidth);
  PutOmitEmpty(j, "description", v.Description);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, ProtocolInstance& v) {
  Get(j, "id", v.ID);
  Get(j, "routing_domain_id", v.RoutingDomainID);
  Get(j, "protocol", v.Protocol);
  // process_id is read through a FlexProcessID instead of straight into the string member, so this
  // key is decoded by that type's own conversion. Reading it directly into v.ProcessID would
  // bypass that.
  FlexProcessID pid;
  Get(j, "process_id", pid);
  // Runs unconditionally: the record's earlier ProcessID is replaced by whatever pid holds after
  // the read.
  v.ProcessID = pid.value;
  Get(j, "address_family", v.AddressFamily);
  Get(j, "router_id", v.RouterID);
  Get(j, "reference_bandwidth", v.ReferenceBandwidth);
  Get(j, "description", v.Description);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

// ---- Area ----

void to_json(Json& j, const Area& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["protocol_instance_id"] = v.ProtocolInstanceID;
  // The protocol's own area label, not a row ID; the row's ID is under "id". Swapping the two
  // would still compile, as both are strings.
  j["area_id"] = v.AreaID;
  PutOmitEmpty(j, "name", v.Name);
  j["area_type"] = v.AreaType;
  PutOmitEmpty(j, "default_cost", v.DefaultCost);
  j["no_summary"] = v.NoSummary;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, Area& v) {
  Get(j, "id", v.ID);
  Get(j, "protocol_instance_id", v.ProtocolInstanceID);
  Get(j, "area_id", v.AreaID);
  Get(j, "name", v.Name);
  Get(j, "area_type", v.AreaType);
  Get(j, "default_cost", v.DefaultCost);
  Get(j, "no_summary", v.NoSummary);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

}  // namespace lantix::store
