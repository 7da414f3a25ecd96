// IS-IS identities of devices (system IDs tied to devices known under a real router
// ID) and the area addresses each router advertises in a protocol instance.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/topology.h"

namespace lantix::store {

// One area address a router advertises in one protocol instance.
struct ISISAreaAddress {
  std::string DeviceID;
  std::string ProtocolInstanceID;
  std::string AreaAddress;  // dotted hexadecimal, such as "49.0001"
};

// Whether an IS-IS protocol instance offers an address family ("ipv4", "ipv6", "clns")
// and whether it holds data of it.
struct ISISAddressFamily {
  std::string Name;
  bool Visible = false;
  bool Enabled = false;
};

void to_json(nlohmann::ordered_json& j, const ISISAreaAddress& v);
void from_json(const nlohmann::ordered_json& j, ISISAreaAddress& v);
void to_json(nlohmann::ordered_json& j, const ISISAddressFamily& v);
void from_json(const nlohmann::ordered_json& j, ISISAddressFamily& v);

// Store contract domain interface: IS-IS identities and area addresses. Reads of one
// device that find none wrap the database client's no-rows error.
class ISISStore {
 public:
  virtual ~ISISStore() = default;

  // The device whose system ID is exactly `system_id`.
  virtual Result<Device> GetDeviceBySystemID(const Context& ctx, const std::string& system_id) = 0;
  // The best stored device with a real (not 198.18.0.0/15) router ID for an IS-IS node:
  // by system ID, else by hostname within the network (`network_id` empty: none given),
  // else by a hostname only one such device carries, else by the chassis ID derived
  // from a system ID of the form xxxx.xxxx.xxxx.
  virtual Result<Device> GetDeviceBySystemIDOrChassisID(const Context& ctx,
                                                        const std::string& system_id,
                                                        const std::string& hostname,
                                                        const std::string& network_id) = 0;
  // Releases the system ID of the device with that router ID; true when one changed.
  virtual Result<bool> ClearDeviceSystemID(const Context& ctx, const std::string& router_id) = 0;
  // Replaces the device's area addresses in the instance by `area_addresses` (two
  // statements: atomic only inside the caller's transaction).
  virtual Status UpsertISISAreaAddresses(const Context& ctx, const std::string& device_id,
                                         const std::string& protocol_instance_id,
                                         const std::vector<std::string>& area_addresses) = 0;
  // "ipv4", "ipv6" and "clns", in that order.
  virtual Result<std::vector<ISISAddressFamily>> GetISISAddressFamilies(
      const Context& ctx, const std::string& protocol_instance_id) = 0;
  // Ordered by device ID, then area address.
  virtual Result<std::vector<ISISAreaAddress>> ListISISAreaAddresses(
      const Context& ctx, const std::string& protocol_instance_id) = 0;
  // Device ID to its area addresses (ordered); devices without any are absent.
  virtual Result<std::map<std::string, std::vector<std::string>>> ListISISAreaAddressesByDevices(
      const Context& ctx, const std::string& protocol_instance_id,
      const std::vector<std::string>& device_ids) = 0;
};

}  // namespace lantix::store
