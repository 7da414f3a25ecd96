// Stored topology snapshots of areas.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/topology.h"

namespace lantix::store {

// Row IDs of one area's stored graph to read again (GetTopologyRowsByIDs).
struct TopologyRowIDs {
  std::vector<std::string> Devices, Links, StubNetworks, Memberships, Interfaces;
};

// What GetTopologyRowsByIDs found: the rows with those IDs that belong to the area, in
// no particular order, and the area's own columns that each of its memberships
// carries (AreaLabel, AreaType, Protocol, ProcessID, ProtocolInstanceID,
// AddressFamily; the rest empty).
struct TopologyRows {
  TopologyGraph Rows;
  DeviceAreaMembership AreaColumns;
};

// Store contract domain interface. Area and device IDs are UUID texts; IDs read back are
// the database's canonical form.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;

  // Stores AreaID, TopologyHash and TopologyData; the database sets the ID and the
  // time, which are not copied back into the record.
  virtual Status InsertTopologySnapshot(const Context& ctx, const TopologySnapshot& snapshot) = 0;
  // The hash of the area's newest snapshot (NotFound, wrapped, when it has none).
  virtual Result<int64_t> GetLatestSnapshotHash(const Context& ctx,
                                                const std::string& area_id) = 0;
  // The newest hash of each listed area that has snapshots.
  virtual Result<std::unordered_map<std::string, int64_t>> GetLatestSnapshotHashMulti(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // The latest updated_at of the areas' interfaces; the zero time when none.
  virtual Result<Time> GetMaxInterfaceUpdatedAtMulti(const Context& ctx,
                                                     const std::vector<std::string>& area_ids) = 0;
  // The area's newest snapshot at or before `at` (NotFound, wrapped, when none).
  virtual Result<TopologySnapshot> GetNearestSnapshot(const Context& ctx,
                                                      const std::string& area_id, Time at) = 0;
  // One snapshot per listed area that has one at or before `at`, by area ID ascending.
  virtual Result<std::vector<TopologySnapshot>> GetNearestSnapshotMulti(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;
  // The areas whose nearest snapshot at or before `at` holds the device, ascending.
  virtual Result<std::vector<std::string>> ListAreaIDsForDeviceAt(const Context& ctx,
                                                                  const std::string& device_id,
                                                                  Time at) = 0;
  // Distinct snapshot times of the areas in [from, to], newest first, at most `limit`.
  virtual Result<std::vector<Time>> ListSnapshotTimestamps(const Context& ctx,
                                                           const std::vector<std::string>& area_ids,
                                                           Time from, Time to, int64_t limit) = 0;
  // Deletes every snapshot older than `days` calendar days; returns the number deleted.
  virtual Result<int64_t> DeleteExpiredSnapshots(const Context& ctx, int64_t days) = 0;
  // The listed rows of the area's stored graph, each read as GetTopologyGraph and
  // ListInterfacesByAreas read it (devices only when members of the area); rows gone
  // or moved elsewhere are absent. One statement per non-empty list, one for the area.
  virtual Result<TopologyRows> GetTopologyRowsByIDs(const Context& ctx, const std::string& area_id,
                                                    const TopologyRowIDs& ids) = 0;
  // Purges the areas' EIGRP route snapshots, snapshots, incidents and events, in that
  // order. No transaction of its own: run it in WithTx to make it all or nothing.
  virtual Status DeleteHistoryByAreaIDs(const Context& ctx,
                                        const std::vector<std::string>& area_ids) = 0;
};

}  // namespace lantix::store
