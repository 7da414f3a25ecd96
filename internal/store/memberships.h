// Device-area memberships and the active areas of devices.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/topology.h"

namespace lantix::store {

// The verdict for one router across the OSPF areas it was asked about: border
// router of some area, AS boundary router of some area.
struct OSPFRoleRollup {
  bool ABR = false;
  bool ASBR = false;
};

// Store contract domain interface: which devices belong to which areas, in what
// role. Every operation runs on the store's executor (inside the caller's transaction
// when there is one) and opens none of its own.
class MembershipStore {
 public:
  virtual ~MembershipStore() = default;

  // Inserts or refreshes the membership of (DeviceID, AreaID): an existing one keeps
  // its ID and takes the new Role and NoTransit. The ID is filled in.
  virtual Status UpsertDeviceAreaMembership(const Context& ctx, DeviceAreaMembership& m) = 0;
  // The same for many records, one statement per 16383 of them. Each (device, area)
  // may appear once.
  virtual Status UpsertMembershipsBatch(const Context& ctx,
                                        std::span<DeviceAreaMembership* const> memberships) = 0;
  // Sets each listed device's level-1/level-2 flag to whether it is a member of both a
  // "level-1" and a "level-2" area; devices whose flag is already right are not written.
  virtual Status ReconcileISISL1L2(const Context& ctx,
                                   const std::vector<std::string>& device_ids) = 0;
  // For each listed router ID (address text) with an OSPF membership outside
  // `exclude_area_id`: whether any such membership is a border or AS boundary role.
  // Routers without one have no entry.
  virtual Result<std::unordered_map<std::string, OSPFRoleRollup>> GetOSPFRoleRollup(
      const Context& ctx, const std::vector<std::string>& router_ids,
      const std::string& exclude_area_id) = 0;
  // Memberships with their area and protocol instance, by device, protocol, process,
  // area label and area ID.
  virtual Result<std::vector<DeviceAreaMembership>> ListMembershipsByArea(
      const Context& ctx, const std::string& area_id) = 0;
  // The area's memberships as stored (ID, device, area, role with null as empty and the
  // no-transit flag; no area or instance fields), each kept from deletion until the
  // transaction ends, so that a writer may leave a row it would write unchanged.
  virtual Result<std::vector<DeviceAreaMembership>> LockMembershipsOfArea(const Context& ctx,
                                                                          const std::string& area_id) = 0;
  virtual Result<std::vector<DeviceAreaMembership>> ListMembershipsByDevice(
      const Context& ctx, const std::string& device_id) = 0;
  // Deletes the area's memberships of devices not in `keep_device_ids` (all of them
  // when it is empty); devices left without any membership go with them. Returns the
  // number of memberships deleted.
  virtual Result<int64_t> RemoveStaleMemberships(
      const Context& ctx, const std::string& area_id,
      const std::vector<std::string>& keep_device_ids) = 0;
  // Deletes every device without an area or network membership; returns how many.
  virtual Result<int64_t> RemoveOrphanDevices(const Context& ctx) = 0;
  // The areas with at least one member, in no defined order.
  virtual Result<std::vector<std::string>> ListActiveAreaIDs(const Context& ctx) = 0;
};

}  // namespace lantix::store
