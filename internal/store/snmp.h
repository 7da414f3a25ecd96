// SNMP polling targets, their SNMPv3 settings and the candidate management
// addresses of devices.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct SNMPV3 {
  std::string User;
  std::string AuthProto{};
  std::string AuthPass{};
  std::string PrivProto{};
  std::string PrivPass{};
  std::string ContextName{};
};

struct SNMPTarget {
  std::string ID{};
  std::string DeviceID{};  // empty when bound to no device
  std::string Hostname;  // the address or name polled
  int Port = 0;
  std::string Version;  // "v2c" or "v3"
  std::string Community{};
  std::optional<SNMPV3> V3Config{};
  int EffectiveIntervalSeconds = 0;
  bool Enabled = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> LastPollAt{};
  std::optional<Time> LastSuccessAt{};
  std::optional<Time> LastDiscoveryAt{};
  std::string LastError{};
  int InterfacesFound = 0;
  int ConsecutiveFailures = 0;
  std::string CredentialProfileID{};
  // Read-only values joined from the device and the credential profile.
  std::string RouterID{};
  std::string DeviceHostname{};
  std::string DeviceDNSName{};
  std::string DeviceSystemID{};
  std::string CredentialProfileName{};
  std::string DeviceType{};
  int CrawlDepth = 0;
  bool HasAreaMembership = false;
};

// A stored candidate management address of a device.
struct DeviceAddress {
  std::string ID{};
  std::string DeviceID;
  std::string Address;  // without prefix length
  std::string AddrType;
  std::string Source;
  int Priority = 0;
  std::optional<Time> ReachableConfirmedAt{};
  std::optional<Time> LastFailedAt{};
  int ConsecutiveFailures = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One IP address a device reports over SNMP, with its interface.
struct DeviceIP {
  std::string ID;
  std::string DeviceID;
  std::string Address;
  int IfIndex = 0;
  std::string IfName;
  Time FirstSeen{};
  Time LastSeen{};
};
void to_json(nlohmann::ordered_json& j, const DeviceIP& v);
void from_json(const nlohmann::ordered_json& j, DeviceIP& v);

// The JSON forms of SNMPTarget and SNMPV3 are for API output: a non-empty community
// and non-empty pass phrases are written as "***", never in the clear. Decoding reads
// the values as given (a client may send "***" to mean "keep the stored one").
void to_json(nlohmann::ordered_json& j, const SNMPV3& v);
void from_json(const nlohmann::ordered_json& j, SNMPV3& v);
void to_json(nlohmann::ordered_json& j, const SNMPTarget& v);
void from_json(const nlohmann::ordered_json& j, SNMPTarget& v);
void to_json(nlohmann::ordered_json& j, const DeviceAddress& v);
void from_json(const nlohmann::ordered_json& j, DeviceAddress& v);

// The SNMPv3 settings with their real pass phrases, for the store's own column (the
// caller encrypts the pass phrases first). Never use it for output.
std::string EncodeSNMPV3ForStorage(const SNMPV3& v);

// Store contract domain interface: SNMP targets, credential profiles, device addresses
// and the layer-2 inventory. Operations take the request context first and return a
// Result; the operations arrive with the persistence code that implements them.
class SNMPStore {
 public:
  virtual ~SNMPStore() = default;

  // ---- management address candidates and the device IP inventory ----
  // Inserts or refreshes candidates keyed by (device, address): type and source are
  // replaced, the lower priority is kept (0 means the type's default), a missing
  // confirmation keeps the stored one. Does not reselect.
  virtual Status UpsertDeviceAddressesBatch(const Context& ctx,
                                            std::span<const DeviceAddress> addresses) = 0;
  // The same refresh for the stored ones among `addresses` (each (device, address)
  // at most once, none with a confirmation), in one statement without inserting:
  // returns the positions of the candidates that have no stored row, left unwritten.
  virtual Result<std::vector<size_t>> RefreshDeviceAddresses(const Context& ctx,
                                                             std::span<const DeviceAddress> addresses) = 0;
  // The device's candidates, best first.
  virtual Result<std::vector<DeviceAddress>> ListDeviceAddresses(const Context& ctx,
                                                                 const std::string& device_id) = 0;
  // Points each listed device's management_ip at its best candidate; returns the
  // number of devices changed.
  virtual Result<int64_t> SelectManagementIPForDevices(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
  virtual Status MarkAddressReachable(const Context& ctx, const std::string& device_id,
                                      const std::string& address) = 0;
  virtual Status MarkAddressFailed(const Context& ctx, const std::string& device_id,
                                   const std::string& address) = 0;
  // Device ID to its selected management address; devices without one are absent.
  virtual Result<std::map<std::string, std::string>> GetManagementIPs(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
  // Router ID (address text) to the device's selected management address.
  virtual Result<std::map<std::string, std::string>> GetManagementIPsByRouterID(
      const Context& ctx, const std::vector<std::string>& router_ids) = 0;
  // Replaces the device's IP inventory with `ips` (their DeviceID is not used).
  virtual Status ReplaceDeviceIPs(const Context& ctx, const std::string& device_id,
                                  const std::vector<DeviceIP>& ips) = 0;
  virtual Result<std::vector<DeviceIP>> ListDeviceIPsByDevices(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
};

}  // namespace lantix::store
