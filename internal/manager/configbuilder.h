// The stored collector configuration document and the builders that turn one stored
// configuration into the record its recorder takes: the collector configuration for
// OSPF and IS-IS over GRE, the discovery configuration for the SNMP recorders, and
// the EIGRP recorder configuration. The builders are pure: they read the record and
// its document only, and every refusal names the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/collector.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/store/collector.h"
#include "internal/store/hierarchy.h"
#include "internal/store/snmp.h"

namespace lantix::manager {

// ---- value readers over one object of the document ----
// Text: a string as it is; a number without fraction as its integer (2.0 → "2"),
// other numbers in their short form (1.5, 1e+21); true/false as words; an object or
// array as its JSON text. Missing or null reads as "".
std::string strVal(const nlohmann::json& obj, std::string_view key);
// As strVal, but a number with a fraction is written in plain decimal, never with an
// exponent (process IDs).
std::string flexStrVal(const nlohmann::json& obj, std::string_view key);
// An integer: a number truncated toward zero, a decimal integer text; 0 for missing,
// null, other texts and values, and for non-finite numbers or ones outside the range
// of a 32-bit signed integer.
int intVal(const nlohmann::json& obj, std::string_view key);
// The autonomous system number: as intVal over the unsigned 32-bit range, 0 outside it.
uint32_t asnVal(const nlohmann::json& obj, std::string_view key);
// True for true, a non-zero number, the texts "true" and "1"; false otherwise.
bool boolVal(const nlohmann::json& obj, std::string_view key);
// The member when it is an object, else null (a section that is not an object is missing).
const nlohmann::json* section(const nlohmann::json& obj, std::string_view key);

// "gre-" / "isis-" and the first 8 characters of the ID without dashes; "" when fewer
// than 8 remain.
std::string GRETunnelName(std::string_view config_id);
std::string ISISTunnelName(std::string_view config_id);
// True for the names this manager gives its tunnels: "gre-" or "isis-" followed by
// exactly 8 hexadecimal digits.
bool IsManagerTunnelName(std::string_view name);

// The configuration of one SNMP recorder (OSPF or IS-IS by SNMP).
using DiscoveryConfig = snmp::DiscoveryConfig;

struct EigrpRecorderConfig {
  std::vector<std::string> SeedTargets;
  std::string SNMPVersion;
  std::string Community;
  std::optional<store::SNMPV3> V3Config;
  std::string CredentialProfileID;
  uint64_t ASFilter = 0;
  std::chrono::seconds RouteWalkInterval{0};
  store::HierarchySpec Hierarchy;
};

// "gre": OSPF over GRE. The protocol word is handed on as read when the collector
// takes it ("ospfv2", "ospfv3", "ospf" or empty); any other word becomes "ospfv2",
// since this mode runs OSPFv2 for everything but "ospfv3".
Result<config::CollectorConfig> BuildCollectorConfig(const store::CollectorConfig& rec, const std::string& nats_url,
                                                     const std::string& nats_token);
Result<config::CollectorConfig> BuildISISGREConfig(const store::CollectorConfig& rec, const std::string& nats_url,
                                                   const std::string& nats_token);
Result<DiscoveryConfig> BuildSNMPDiscoveryConfig(const store::CollectorConfig& rec);
Result<DiscoveryConfig> BuildISISSNMPDiscoveryConfig(const store::CollectorConfig& rec);
Result<EigrpRecorderConfig> BuildEigrpRecorderConfig(const store::CollectorConfig& rec);

// The document's discovery_mode: its text, "gre" when absent or not text.
std::string DiscoveryMode(const store::CollectorConfig& rec);

}  // namespace lantix::manager
