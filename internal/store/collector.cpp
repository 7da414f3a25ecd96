/*
 * Validates IS-IS area identifiers, tells from a collector's name and configuration whether it is
 * system managed or was provisioned by the bootstrap, and converts collector records to and from
 * JSON with secrets masked. The ownership checks share one strict identity test, which in turn
 * relies on the area validation, so loosening the accepted area form also widens what counts as
 * managed. Small lookup helpers let these checks walk configuration documents of unknown shape
 * without throwing.
 */
#include "internal/store/collector.h"

#include <fmt/format.h>

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

namespace {

// The error text in ValidateISISAreaID spells out the same limit, so both have to change together.
constexpr size_t kMaxAreaAddressBytes = 13;

// Returns -1 for a character that is not a hexadecimal digit. ParseAreaAddress rejects those
// before it does arithmetic with the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text in double quotes with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up do not turn negative and get escaped as control
  // bytes; they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The area address bytes of dotted hexadecimal text (dots anywhere, either case).
Result<std::vector<uint8_t>> ParseAreaAddress(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Dots are dropped without checking where they stand; ValidateISISAreaID catches wrong
    // grouping later by comparing with the canonical text.
    if (c == '.') continue;
    if (HexValue(c) < 0) return Fail(Code::kInvalid, "invalid hexadecimal digit " + Quote(std::string(1, c)));
    digits += c;
  }
  if (digits.empty()) return Fail(Code::kInvalid, "empty area address");
  // Two digits make one byte, and an even count also keeps the digits[i + 1] access below in
  // range.
  if (digits.size() % 2 != 0) return Fail(Code::kInvalid, "odd number of hexadecimal digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexValue(digits[i]) * 16 + HexValue(digits[i + 1])));
  }
  return bytes;
}

// The first byte alone, then groups of two bytes, a lone last byte on its own.
std::string FormatAreaAddress(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 0) {
      // Bytes 49 00 01 give 49.0001, and 49 00 01 02 give 49.0001.02.
      out += fmt::format("{:02x}", bytes[0]);
    } else if (i + 1 < bytes.size()) {
      out += fmt::format(".{:02x}{:02x}", bytes[i], bytes[i + 1]);
      // The group used two bytes, so this skips the second one in addition to the loop's own step.
      ++i;
    } else {
      out += fmt::format(".{:02x}", bytes[i]);
    }
  }
  return out;
}

// Gives null both for a missing key and for a value that is not an object, so nested lookups need
// no type check first. A key that holds JSON null is still found.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool Has(const nlohmann::json& obj, const char* key) { return Member(obj, key) != nullptr; }

bool StringIs(const nlohmann::json& obj, const char* key, std::string_view want) {
  const nlohmann::json* v = Member(obj, key);
  // The type test has to come first, since get_ref throws when the value is not a string.
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

bool NonEmptyString(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Member(obj, key);
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Replaces a present value whatever its type, and never adds a key that was absent, so the masked
// document still shows which secrets are configured.
void MaskKeys(nlohmann::json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it != obj.end()) *it = std::string(kMaskedSecret);
  }
}

}  // namespace

// Accepts level-2, or level-1: followed by an address in its one canonical spelling. For example
// level-1:49.0001 passes, while level-1:490001 is refused with 49.0001 named as the canonical
// form.
Status ValidateISISAreaID(std::string_view area_id) {
  constexpr std::string_view kLevel1 = "level-1:";
  if (area_id == "level-2") return Ok();
  if (area_id.substr(0, kLevel1.size()) != kLevel1) {
    return Fail(Code::kInvalid, "must be level-2 or level-1:<canonical-area-address>");
  }
  std::string_view address = area_id.substr(kLevel1.size());
  auto bytes = ParseAreaAddress(address);
  if (!bytes) return Fail(bytes.error().Wrapped("invalid level-1 area address"));
  if (bytes->size() > kMaxAreaAddressBytes) {
    return Fail(Code::kInvalid, fmt::format("level-1 area address is {} bytes; maximum is 13", bytes->size()));
  }
  // Formatting the parsed bytes again exposes misplaced dots and uppercase digits. With one
  // spelling per area, identifiers can be compared as plain text.
  std::string canonical = FormatAreaAddress(*bytes);
  if (canonical != address) {
    return Fail(Code::kInvalid, "level-1 area address must use canonical form " + Quote(canonical));
  }
  return Ok();
}

// The identity shared by managed and provisioned bootstrap collectors: name prefix, discovery
// mode, level-1 area and a disabled ABR crawl must all match. Any missing or wrongly typed part
// gives false, not an error.
bool HasStrictISISLevel1Identity(const CollectorConfig& record) {
  if (record.Name.rfind(kISISBootstrapChildNamePrefix, 0) != 0) return false;
  const nlohmann::json& cfg = record.Config;
  if (!StringIs(cfg, "discovery_mode", "isis-snmp")) return false;
  const nlohmann::json* hierarchy = Member(cfg, "hierarchy");
  if (!hierarchy) return false;
  const nlohmann::json* area = Member(*hierarchy, "area");
  if (!area || !area->is_string()) return false;
  const std::string& scope = area->get_ref<const std::string&>();
  // The prefix is tested separately because the validation alone would also let level-2 through.
  if (scope.rfind("level-1:", 0) != 0 || !ValidateISISAreaID(scope)) return false;
  const nlohmann::json* snmp = Member(cfg, "snmp");
  if (!snmp) return false;
  const nlohmann::json* crawl = Member(*snmp, "crawl_abrs");
  // The setting must be present and explicitly false; leaving it out does not count as disabled.
  return crawl && crawl->is_boolean() && !crawl->get<bool>();
}

// True while the bootstrap still manages the collector. A record cannot pass both this and
// HasISISBootstrapProvenance, because this one requires managed_by and the other requires its
// absence.
bool IsManagedISISBootstrapCollector(const CollectorConfig* record) {
  if (!record || !record->Config->is_object()) return false;
  if (!HasStrictISISLevel1Identity(*record)) return false;
  const nlohmann::json& cfg = record->Config;
  if (!StringIs(cfg, "managed_by", kISISBootstrapManager)) return false;
  if (!NonEmptyString(cfg, "managed_parent_id")) return false;
  // The mere presence of one of these keys disqualifies the record, even with a null or empty
  // value.
  for (const char* key : {"provisioned_by", "provisioned_parent_id", "provisioned_generation", "provisioned_at"}) {
    if (Has(cfg, key)) return false;
  }
  return true;
}

// True for a collector that the bootstrap provisioned but no longer manages: the managed keys must
// be gone, and parent, generation and a parseable time must be recorded.
bool HasISISBootstrapProvenance(const CollectorConfig& record) {
  if (!record.Config->is_object() || !HasStrictISISLevel1Identity(record)) return false;
  const nlohmann::json& cfg = record.Config;
  if (Has(cfg, "managed_by") || Has(cfg, "managed_parent_id")) return false;
  if (!StringIs(cfg, "provisioned_by", kISISBootstrapManager)) return false;
  if (!NonEmptyString(cfg, "provisioned_parent_id") || !NonEmptyString(cfg, "provisioned_generation")) return false;
  if (!NonEmptyString(cfg, "provisioned_at")) return false;
  // Indexing a const document needs an existing key and get_ref needs a string; the check just
  // before guarantees both.
  return ParseRFC3339(cfg["provisioned_at"].get_ref<const std::string&>()).has_value();
}

// A BGP-LS collector must match on name prefix, discovery mode and manager together, so a user's
// collector that merely has a similar name is not claimed. Everything else is left to the IS-IS
// test, and null gives false.
bool IsLantixManagedCollector(const CollectorConfig* record) {
  if (!record) return false;
  if (record->Name.rfind(kBGPLSCollectorNamePrefix, 0) == 0 && StringIs(record->Config, "discovery_mode", "bgpls") &&
      StringIs(record->Config, "managed_by", "bgpls")) {
    return true;
  }
  return IsManagedISISBootstrapCollector(record);
}

// Works on a copy, so the caller's configuration keeps its real secrets. Only the keys listed here
// are masked; a new secret setting needs its own entry.
nlohmann::json MaskCollectorConfigSecrets(const nlohmann::json& config) {
  if (!config.is_object()) return config;
  nlohmann::json out = config;
  if (auto snmp = out.find("snmp"); snmp != out.end() && snmp->is_object()) {
    MaskKeys(*snmp, {"community", "v3_auth_pass", "v3_priv_pass"});
    if (auto v3 = snmp->find("v3_config"); v3 != snmp->end() && v3->is_object()) {
      MaskKeys(*v3, {"auth_pass", "priv_pass"});
    }
  }
  if (auto ospf = out.find("ospf"); ospf != out.end() && ospf->is_object()) {
    if (auto auth = ospf->find("auth"); auth != ospf->end() && auth->is_object()) MaskKeys(*auth, {"key", "password"});
  }
  if (auto isis = out.find("isis"); isis != out.end() && isis->is_object()) {
    if (auto auth = isis->find("authentication"); auth != isis->end() && auth->is_object()) MaskKeys(*auth, {"key"});
  }
  return out;
}

// ---- JSON ----

void to_json(Json& j, const ISISBootstrapAreaStatus& v) {
  j = Json::object();
  j["area"] = v.Area;
  PutOmitEmpty(j, "collector_config_id", v.CollectorConfigID);
  PutOmitEmpty(j, "target", v.Target);
  PutOmitEmpty(j, "management_source", v.ManagementSource);
  // Written even when false, so that an area still waiting for its acknowledgement shows up as
  // such.
  j["acked"] = v.Acked;
  PutOmitEmpty(j, "retry_failures", v.RetryFailures);
  PutOmitEmpty(j, "next_attempt_at", v.NextAttemptAt);
}

void from_json(const Json& j, ISISBootstrapAreaStatus& v) {
  Get(j, "area", v.Area);
  Get(j, "collector_config_id", v.CollectorConfigID);
  Get(j, "target", v.Target);
  Get(j, "management_source", v.ManagementSource);
  Get(j, "acked", v.Acked);
  Get(j, "retry_failures", v.RetryFailures);
  Get(j, "next_attempt_at", v.NextAttemptAt);
}

void to_json(Json& j, const ISISBootstrapStatus& v) {
  j = Json::object();
  j["generation_id"] = v.GenerationID;
  j["phase"] = v.Phase;
  PutOmitEmpty(j, "handoff_started_at", v.HandoffStartedAt);
  // Both counts are written even at zero, which lets a reader compare progress without handling
  // absent keys.
  j["desired_count"] = v.DesiredCount;
  j["acked_count"] = v.AckedCount;
  j["areas"] = v.Areas;
}

void from_json(const Json& j, ISISBootstrapStatus& v) {
  Get(j, "generation_id", v.GenerationID);
  Get(j, "phase", v.Phase);
  Get(j, "handoff_started_at", v.HandoffStartedAt);
  Get(j, "desired_count", v.DesiredCount);
  Get(j, "acked_count", v.AckedCount);
  Get(j, "areas", v.Areas);
}

void to_json(Json& j, const CollectorConfig& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  // The masking makes this output differ from the stored record: JSON written here and read back
  // carries the mask text instead of the secrets.
  j["config"] = detail::ToOrdered(MaskCollectorConfigSecrets(v.Config));
  j["enabled"] = v.Enabled;
  PutOmitEmpty(j, "area_id", v.AreaID);
  j["status"] = v.Status;
  PutOmitEmpty(j, "last_seen", v.LastSeen);
  PutOmitEmpty(j, "last_data_at", v.LastDataAt);
  PutOmitEmpty(j, "last_observed_at", v.LastObservedAt);
  PutOmitEmpty(j, "last_error", v.LastError);
  j["config_version"] = v.ConfigVersion;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  PutOmitEmpty(j, "verification_state", v.VerificationState);
  PutOmitEmpty(j, "last_verified_at", v.LastVerifiedAt);
  PutOmitEmpty(j, "verification_reason_code", v.VerificationReasonCode);
  PutOmitEmpty(j, "lsdb_truncated", v.LSDBTruncated);
  PutOmitEmpty(j, "lsdb_lsa_count", v.LSDBLSACount);
  PutOmitEmpty(j, "lsdb_truncated_at", v.LSDBTruncatedAt);
  PutOmitEmpty(j, "isis_bootstrap", v.ISISBootstrap);
  PutOmitEmpty(j, "bootstrap_provisioned", v.BootstrapProvisioned);
}

// Reads the same keys that to_json writes, so a renamed or added field has to change in both.
void from_json(const Json& j, CollectorConfig& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  detail::GetObject(j, "config", v.Config);
  Get(j, "enabled", v.Enabled);
  Get(j, "area_id", v.AreaID);
  Get(j, "status", v.Status);
  Get(j, "last_seen", v.LastSeen);
  Get(j, "last_data_at", v.LastDataAt);
  Get(j, "last_observed_at", v.LastObservedAt);
  Get(j, "last_error", v.LastError);
  Get(j, "config_version", v.ConfigVersion);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
  Get(j, "verification_state", v.VerificationState);
  Get(j, "last_verified_at", v.LastVerifiedAt);
  Get(j, "verification_reason_code", v.VerificationReasonCode);
  Get(j, "lsdb_truncated", v.LSDBTruncated);
  Get(j, "lsdb_lsa_count", v.LSDBLSACount);
  Get(j, "lsdb_truncated_at", v.LSDBTruncatedAt);
  Get(j, "isis_bootstrap", v.ISISBootstrap);
  Get(j, "bootstrap_provisioned", v.BootstrapProvisioned);
}

// A short form for status views that leaves out the configuration, so no masking is needed.
void to_json(Json& j, const CollectorLiveness& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["enabled"] = v.Enabled;
  j["status"] = v.Status;
  PutOmitEmpty(j, "last_data_at", v.LastDataAt);
}

}  // namespace lantix::store
