// SNMP polling targets and named credential profiles: their persistence (secrets
// enciphered at rest, bound to the owning row) and the read-only figures shown about
// them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/common.h"
#include "internal/store/snmp.h"

namespace lantix::store {

struct SNMPCredentialProfile {
  std::string ID{};
  std::string Name;
  std::string Description{};
  std::string Version;  // "v2c" or "v3"
  std::string Community{};
  std::string V3User{};
  std::string V3AuthProto{};
  std::string V3AuthPass{};
  std::string V3PrivProto{};
  std::string V3PrivPass{};
  bool IsDefaultL2 = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  int64_t TargetCount = 0;
};

struct SNMPTargetSummary {
  int64_t Total = 0;
  int64_t Active = 0;
  int64_t Stale = 0;
  bool CountersEnabled = false;
};

// What the SNMP poller knows about one network's devices.
struct NetworkEnrichmentSummary {
  std::string NetworkID;
  int64_t TotalDevices = 0;
  int64_t DevicesWithSNMP = 0;
  int64_t SNMPActive = 0;
  int64_t SNMPStale = 0;
  int64_t SNMPErrored = 0;
  int64_t SNMPDisabled = 0;
  int64_t RouterTargets = 0;
  int64_t RouterActive = 0;
  int64_t L2NeighborCount = 0;
  int64_t L2UnresolvedCount = 0;
  std::optional<Time> LastDiscoveryAt;
  std::optional<Time> LastPollAt;
  std::optional<Time> LastL2EnrichmentAt;
};

struct DeviceWithoutSNMP {
  std::string DeviceID;
  std::string RouterID;
  std::string Hostname;
  std::string DNSName;
  std::string DeviceType;
};

// The JSON form of a profile is for API output: the community and the pass phrases
// are written as "***" when set, never in the clear.
void to_json(nlohmann::ordered_json& j, const SNMPCredentialProfile& v);
void to_json(nlohmann::ordered_json& j, const SNMPTargetSummary& v);
void to_json(nlohmann::ordered_json& j, const DeviceWithoutSNMP& v);
void to_json(nlohmann::ordered_json& j, const NetworkEnrichmentSummary& v);

struct SNMPTargetPage {
  std::vector<SNMPTarget> Targets;
  int64_t Total = 0;
};

class SNMPTargetStore {
 public:
  virtual ~SNMPTargetStore() = default;

  // Generates the ID; fills ID, CreatedAt and UpdatedAt. A second target of a device
  // fails with the database's unique violation (constraint snmp_target_device_id_key).
  virtual Status CreateSNMPTarget(const Context& ctx, SNMPTarget& target) = 0;
  // NotFound when no row matches.
  virtual Result<SNMPTarget> GetSNMPTarget(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::optional<SNMPTarget>> GetSNMPTargetByDevice(const Context& ctx,
                                                                  const std::string& device_id) = 0;
  // Oldest first.
  virtual Result<std::vector<SNMPTarget>> ListSNMPTargets(const Context& ctx) = 0;
  virtual Result<std::vector<SNMPTarget>> ListEnabledSNMPTargets(const Context& ctx) = 0;
  // Limit below 1 becomes 100, above 1000 becomes 1000; a negative offset 0.
  virtual Result<SNMPTargetPage> ListSNMPTargetsPaginated(const Context& ctx, int64_t limit,
                                                          int64_t offset) = 0;
  // Rewrites everything but the device and the poll status; no error for a missing row.
  virtual Status UpdateSNMPTarget(const Context& ctx, SNMPTarget& target) = 0;
  // No error for a missing row.
  virtual Status DeleteSNMPTarget(const Context& ctx, const std::string& id) = 0;
  // Binds a bare (or differently bound) target to the device; no write when unchanged.
  virtual Status BindSNMPTargetDevice(const Context& ctx, const std::string& id, const std::string& device_id) = 0;
  // The outcome of one poll. Success with interfaces_found >= 0 also records a
  // discovery; a negative count leaves the discovery columns alone. A failure records
  // the error text and counts one more consecutive failure. updated_at is not changed.
  virtual Status UpdateSNMPTargetStatus(const Context& ctx, const std::string& id, bool success,
                                        const std::string& error_text, int interfaces_found) = 0;
  // Moves the device's target to another host; no write when unchanged.
  virtual Status UpdateSNMPTargetHostByDevice(const Context& ctx, const std::string& device_id,
                                              const std::string& host) = 0;
  // No write when already disabled.
  virtual Status DisableSNMPTarget(const Context& ctx, const std::string& id) = 0;
  // No write when already 0.
  virtual Status ResetSNMPTargetFailures(const Context& ctx, const std::string& id) = 0;
  // One statement for all entries, writing only rows whose interval differs; an empty
  // map does nothing.
  virtual Status UpdateSNMPTargetEffectiveIntervals(const Context& ctx,
                                                    const std::map<std::string, int>& seconds_by_target) = 0;
  virtual Result<SNMPTargetSummary> GetSNMPTargetSummary(const Context& ctx) = 0;
  // The figures of one network; a network that does not exist gives zeros.
  virtual Result<NetworkEnrichmentSummary> GetNetworkEnrichmentSummary(const Context& ctx,
                                                                       const std::string& network_id) = 0;
  // The poller's set reads, one statement each whatever the number of devices: the
  // network of each device (as GetNetworkIDForDevice decides it; devices in no network
  // are absent) and the areas each device is a member of (devices in none are absent).
  virtual Result<std::map<std::string, std::string>> GetNetworkIDsForDevices(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
  virtual Result<std::map<std::string, std::vector<std::string>>> ListAreaIDsForDevices(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
  // Devices of the network without a target, leaving out collectors and synthetic
  // router IDs (198.18.0.0/15); by host name, else router ID.
  virtual Result<std::vector<DeviceWithoutSNMP>> ListDevicesWithoutSNMP(const Context& ctx,
                                                                         const std::string& network_id) = 0;

  // Generates the ID; fills ID and the times. A duplicate name fails unwrapped.
  virtual Status CreateSNMPCredentialProfile(const Context& ctx, SNMPCredentialProfile& profile) = 0;
  // NotFound when no row matches; with TargetCount.
  virtual Result<SNMPCredentialProfile> GetSNMPCredentialProfile(const Context& ctx,
                                                                 const std::string& id) = 0;
  // By name, each with TargetCount.
  virtual Result<std::vector<SNMPCredentialProfile>> ListSNMPCredentialProfiles(const Context& ctx) = 0;
  virtual Status UpdateSNMPCredentialProfile(const Context& ctx, SNMPCredentialProfile& profile) = 0;
  virtual Status DeleteSNMPCredentialProfile(const Context& ctx, const std::string& id) = 0;
  // Profiles offered for layer-2 crawling, by name; TargetCount is 0.
  virtual Result<std::vector<SNMPCredentialProfile>> ListDefaultL2CredentialProfiles(const Context& ctx) = 0;
};

}  // namespace lantix::store
