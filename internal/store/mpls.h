// MPLS traffic-engineering tunnels as each polled router reports them, the device's
// MPLS capability flag, and the address-to-device look-up the poller and the engine
// share.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

// One observation of a tunnel: one row per observing device and tunnel identity
// (index, ingress and egress LSR IDs). IDs are texts, LSR IDs address texts without
// prefix length; NULL columns read as empty texts or 0.
struct MPLSTunnel {
  std::string ID;
  std::string NetworkID;
  std::string AreaID;
  int64_t TunnelIndex = 0;
  int64_t ActiveInstance = 0;
  std::string IngressLSRID;
  std::string EgressLSRID;
  std::string HeadendDeviceID;
  std::string TailendDeviceID;
  std::string ObservedByDeviceID;
  int16_t TunnelRole = 0;       // head 1, transit 2, tail 3, head and tail 4
  std::string Name;
  int16_t AdminStatus = 0;      // up 1, down 2, testing 3
  int16_t OperStatus = 0;       // up 1, down 2, ... lowerLayerDown 7
  int16_t SignallingProto = 0;  // none 1, rsvp 2, crldp 3, other 4; 0 unknown
  int64_t BandwidthBps = 0;
  Time FirstSeen{};
  Time LastSeen{};
  Time UpdatedAt{};
};

void to_json(nlohmann::ordered_json& j, const MPLSTunnel& v);
void from_json(const nlohmann::ordered_json& j, MPLSTunnel& v);

// A page of the tunnel list.
struct MPLSTunnelListFilter {
  std::string DeviceID;   // empty: all; else head end, tail end or observer
  std::string Status;     // "", "up", "down"; anything else keeps nothing
  std::string Role;       // "", "head", "transit", "tail"; anything else keeps nothing
  bool AllObservations = false;
  int Limit = 0;          // 0 or less: 100
  int Offset = 0;
};

class MPLSTunnelStore {
 public:
  virtual ~MPLSTunnelStore() = default;

  // Deduplicates by key (the last record wins, at the first one's place) and writes
  // in batches that commit one by one; returns the rows inserted or updated. A failed
  // batch returns the count of the batches before it with the error.
  virtual Result<int64_t> UpsertMPLSTunnels(const Context& ctx, const std::vector<MPLSTunnel>& tunnels) = 0;
  // Deletes the observer's rows last seen before `cutoff`; returns how many.
  virtual Result<int64_t> RemoveStaleMPLSTunnels(const Context& ctx, const std::string& observer_id,
                                                 Time cutoff) = 0;
  // The page and the number of rows that passed the filters before paging.
  virtual Result<std::pair<std::vector<MPLSTunnel>, int64_t>> ListMPLSTunnels(
      const Context& ctx, const std::string& network_id, const MPLSTunnelListFilter& filter) = 0;
  // Every row the observer reported, by tunnel index then ingress LSR ID.
  virtual Result<std::vector<MPLSTunnel>> ListMPLSTunnelsByObserver(const Context& ctx,
                                                                    const std::string& observer_id) = 0;
  // The wrapped cause is ErrNoRows() when no row has the ID.
  virtual Result<MPLSTunnel> GetMPLSTunnel(const Context& ctx, const std::string& tunnel_id) = 0;
  // The ID of a device of the network owning `address` (candidate management
  // addresses first, then router ID, then management address); empty when none.
  virtual Result<std::string> GetDeviceIDByAnyAddress(const Context& ctx, const std::string& network_id,
                                                      const std::string& address) = 0;
  // Writes only when the flag differs; an unknown device is no error.
  virtual Status SetDeviceMPLSCapable(const Context& ctx, const std::string& device_id, bool capable) = 0;
  // Those of `device_ids` that head at least one operationally up tunnel (any
  // observer's row counts); an empty list asks nothing.
  virtual Result<std::set<std::string>> ListMPLSTunnelHeadendDevices(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
};

}  // namespace lantix::store
