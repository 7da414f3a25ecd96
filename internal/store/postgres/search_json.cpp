// JSON forms of the records of the search domain: external route evidence and policy
// association evidence.
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/store/search.h"

namespace lantix::store {

using Json = nlohmann::ordered_json;
using bus::GetIfPresent;
using bus::PutOmitEmpty;

void to_json(Json& j, const ExternalRouteEvidence& v) {
  // The cast selects the overload for the base record. Without it the call would resolve to this
  // very function and recurse without end. The base goes first so that the evidence fields are
  // added to what it wrote.
  to_json(j, static_cast<const ExternalRoute&>(v));
  j["area_type"] = v.AreaType;
  j["area_type_source"] = v.AreaTypeSource;
  PutOmitEmpty(j, "routing_exclusion", v.RoutingExclusion);
}

void from_json(const Json& j, ExternalRouteEvidence& v) {
  // The same cast as in to_json, for the same reason: it reads the base fields through the base
  // overload.
  from_json(j, static_cast<ExternalRoute&>(v));
  GetIfPresent(j, "area_type", v.AreaType);
  GetIfPresent(j, "area_type_source", v.AreaTypeSource);
  GetIfPresent(j, "routing_exclusion", v.RoutingExclusion);
}

void to_json(Json& j, const PolicyAssociationNode& v) {
  // The ordered JSON type keeps insertion order, so the assignments below fix the order of keys in
  // the output.
  j = Json::object();
  j["addresses"] = v.Addresses;
  j["device_id"] = v.DeviceID;
  j["hostname"] = v.Hostname;
  j["router_id"] = v.RouterID;
  j["area_id"] = v.AreaID;
  j["protocol_instance_id"] = v.ProtocolInstanceID;
  // The observation is stored JSON and goes out as it is; an empty one is null.
  Json data = v.Data.empty() ? Json(nullptr) : Json::parse(v.Data, nullptr, false);
  // Parsing runs with exceptions off and marks malformed text as discarded. Such an observation
  // goes out as null, so one bad record does not fail the whole document.
  if (data.is_discarded()) data = nullptr;
  j["data"] = std::move(data);
  j["observed_at"] = v.ObservedAt;
  j["verified"] = v.Verified;
}

void from_json(const Json& j, PolicyAssociationNode& v) {
  GetIfPresent(j, "addresses", v.Addresses);
  GetIfPresent(j, "device_id", v.DeviceID);
  GetIfPresent(j, "hostname", v.Hostname);
  GetIfPresent(j, "router_id", v.RouterID);
  GetIfPresent(j, "area_id", v.AreaID);
  GetIfPresent(j, "protocol_instance_id", v.ProtocolInstanceID);
  auto data = j.find("data");
  // The value is kept as compact JSON text, so spacing of the stored form is not preserved. A
  // missing key becomes the text "null"; likewise an empty Data written as null is read back as
  // "null", not as an empty string.
  v.Data = data == j.end() ? "null" : data->dump();
  GetIfPresent(j, "observed_at", v.ObservedAt);
  GetIfPresent(j, "verified", v.Verified);
}

void to_json(Json& j, const PolicyAssociationEvidence& v) {
  j = Json::object();
  j["routing_domain_id"] = v.RoutingDomainID;
  j["source_ready"] = v.SourceReady;
  j["nodes"] = v.Nodes;
}

void from_json(const Json& j, PolicyAssociationEvidence& v) {
  GetIfPresent(j, "routing_domain_id", v.RoutingDomainID);
  GetIfPresent(j, "source_ready", v.SourceReady);
  GetIfPresent(j, "nodes", v.Nodes);
}

}  // namespace lantix::store
