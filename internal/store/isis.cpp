/*
 * Converts IS-IS area addresses and address family flags to and from JSON objects. Each writer and
 * its reader share their key names, so a key renamed in one must be renamed in the other.
 */
#include "internal/store/isis.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;

void to_json(Json& j, const ISISAreaAddress& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["protocol_instance_id"] = v.ProtocolInstanceID;
  j["area_address"] = v.AreaAddress;
}

void from_json(const Json& j, ISISAreaAddress& v) {
  Get(j, "device_id", v.DeviceID);
  Get(j, "protocol_instance_id", v.ProtocolInstanceID);
  Get(j, "area_address", v.AreaAddress);
}

void to_json(Json& j, const ISISAddressFamily& v) {
  j = Json::object();
  j["name"] = v.Name;
  // Both flags are written even when false.
  j["visible"] = v.Visible;
  j["enabled"] = v.Enabled;
}

void from_json(const Json& j, ISISAddressFamily& v) {
  Get(j, "name", v.Name);
  Get(j, "visible", v.Visible);
  Get(j, "enabled", v.Enabled);
}

}  // namespace lantix::store
