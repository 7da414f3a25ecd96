/*
 * Converts the segment routing and SRv6 records to and from JSON through the to_json/from_json
 * pairs that nlohmann finds by argument type. Writers start from a fresh object and add members in
 * a fixed order, which the ordered JSON type keeps in the output. Fields that hold JSON as text
 * take a detour: Embedded parses them on the way out and GetEmbedded dumps them on the way in. A
 * key must therefore be spelt the same in both halves of a pair, or the value is lost on a round
 * trip.
 */
#include "internal/store/segment_routing.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;

namespace {

// A JSON document carried as text is written as the document itself; empty text is
// JSON null.
Json Embedded(const std::string& text) {
  // Parsing empty text would throw, so an unset field has to be caught first. Other malformed text
  // still throws out of the to_json that called this.
  if (text.empty()) return Json(nullptr);
  return Json::parse(text);
}

// The reverse: a present member becomes its compact text; null or absent leaves `out`.
void GetEmbedded(const Json& j, const char* key, std::string& out) {
  // The dump is compact, so spacing is not kept: `{"a": 1}` written through Embedded comes back as
  // `{"a":1}`.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->dump();
}

}  // namespace

void to_json(Json& j, const SRCapability& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["srgb_ranges"] = Embedded(v.SRGBRanges);
  // Unlike srgb_ranges, which is written as null when empty, this key disappears altogether.
  if (!v.SRLBRanges.empty()) j["srlb_ranges"] = Embedded(v.SRLBRanges);
  // Tests presence, not value: a NodeMSD of 0 is still written as 0.
  if (v.NodeMSD) j["node_msd"] = *v.NodeMSD;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, SRCapability& v) {
  Get(j, "device_id", v.DeviceID);
  GetEmbedded(j, "srgb_ranges", v.SRGBRanges);
  GetEmbedded(j, "srlb_ranges", v.SRLBRanges);
  Get(j, "node_msd", v.NodeMSD);
  Get(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const SRPrefixSID& v) {
  j = Json::object();
  j["area_id"] = v.AreaID;
  j["prefix"] = v.Prefix;
  j["sid_value"] = v.SIDValue;
  j["algorithm"] = v.Algorithm;
  j["flags"] = v.Flags;
  j["adv_router_id"] = v.AdvRouterID;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, SRPrefixSID& v) {
  Get(j, "area_id", v.AreaID);
  Get(j, "prefix", v.Prefix);
  Get(j, "sid_value", v.SIDValue);
  Get(j, "algorithm", v.Algorithm);
  Get(j, "flags", v.Flags);
  Get(j, "adv_router_id", v.AdvRouterID);
  Get(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const SRAdjSID& v) {
  j = Json::object();
  j["area_id"] = v.AreaID;
  j["device_id"] = v.DeviceID;
  j["neighbor_id"] = v.NeighborID;
  j["sid_label"] = v.SIDLabel;
  j["flags"] = v.Flags;
  j["weight"] = v.Weight;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, SRAdjSID& v) {
  Get(j, "area_id", v.AreaID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "neighbor_id", v.NeighborID);
  Get(j, "sid_label", v.SIDLabel);
  Get(j, "flags", v.Flags);
  Get(j, "weight", v.Weight);
  Get(j, "updated_at", v.UpdatedAt);
}

// Locators are not written, so a record read back from this JSON has none unless the target
// already held some.
void to_json(Json& j, const SRv6Observation& v) {
  j = Json::object();
  j["area_id"] = v.AreaID;
  j["device_id"] = v.DeviceID;
  j["data"] = Embedded(v.Data);
  j["observed_at"] = v.ObservedAt;
}

void from_json(const Json& j, SRv6Observation& v) {
  Get(j, "area_id", v.AreaID);
  Get(j, "device_id", v.DeviceID);
  GetEmbedded(j, "data", v.Data);
  Get(j, "observed_at", v.ObservedAt);
}

void to_json(Json& j, const SRv6Owner& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["hostname"] = v.Hostname;
  j["area_id"] = v.AreaID;
  j["locator"] = v.Locator;
  j["mtid"] = v.MTID;
  j["algorithm"] = v.Algorithm;
}

void from_json(const Json& j, SRv6Owner& v) {
  Get(j, "device_id", v.DeviceID);
  Get(j, "hostname", v.Hostname);
  Get(j, "area_id", v.AreaID);
  Get(j, "locator", v.Locator);
  Get(j, "mtid", v.MTID);
  Get(j, "algorithm", v.Algorithm);
}

void to_json(Json& j, const SRv6Service& v) {
  j = Json::object();
  // Only strings and the owner list are dropped when empty; the numbers and status are written
  // even at zero or empty, so a reader can count on those keys.
  if (!v.SID.empty()) j["sid"] = v.SID;
  if (!v.BaseSID.empty()) j["base_sid"] = v.BaseSID;
  j["behavior"] = v.Behavior;
  j["service_type"] = v.ServiceType;
  j["raw_label"] = v.RawLabel;
  j["status"] = v.Status;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  // Each element goes through the SRv6Owner overload above.
  if (!v.Owners.empty()) j["owners"] = v.Owners;
  if (!v.Ownership.empty()) j["ownership"] = v.Ownership;
}

void from_json(const Json& j, SRv6Service& v) {
  Get(j, "sid", v.SID);
  Get(j, "base_sid", v.BaseSID);
  Get(j, "behavior", v.Behavior);
  Get(j, "service_type", v.ServiceType);
  Get(j, "raw_label", v.RawLabel);
  Get(j, "status", v.Status);
  Get(j, "reason", v.Reason);
  Get(j, "owners", v.Owners);
  Get(j, "ownership", v.Ownership);
}

}  // namespace lantix::store
