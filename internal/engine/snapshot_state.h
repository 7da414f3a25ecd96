// The working state of one snapshot application: made by processSnapshot before
// phase 1, filled and read by the two phases and the steps after them, and gone
// when the call returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/time.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/payloads_topology.h"
#include "internal/engine/area_cache.h"
#include "internal/store/events.h"
#include "internal/store/hierarchy.h"
#include "internal/store/stubs.h"
#include "internal/store/topology.h"

namespace lantix::engine {

// (source device ID, destination device ID, segment key or empty).
using linkKey = std::tuple<std::string, std::string, std::string>;
// (network, device ID).
using stubKey = std::pair<std::string, std::string>;

// The area's stored graph as the two phases leave it, kept so that the snapshot record
// need not read the area back: the rows phase 1 read, the times its renewals returned,
// and the IDs of rows a phase wrote otherwise (or may have changed), which are read
// again by ID. `complete` is false until phase 1 read the whole area, and again once
// something happened that these notes cannot follow (a phase failed, a read failed).
struct recordNotes {
  bool complete = false;
  std::vector<store::Device> devices;
  std::vector<store::Link> links;
  std::vector<store::StubNetwork> stubs;
  std::vector<store::DeviceAreaMembership> memberships;  // without the area's own columns
  std::vector<store::Interface> interfaces;
  // Renewed rows: ID -> (last_seen, updated_at) as the renewal returned them (stub
  // networks: last_seen only; interfaces: first_seen and last_seen).
  std::unordered_map<std::string, std::pair<Time, Time>> devicesRenewed, linksRenewed, interfacesRenewed;
  std::unordered_map<std::string, Time> stubsRenewed;
  // Stored links the upsert refreshed: their rows as the upsert's rules left them.
  std::unordered_map<std::string, store::Link> linksRefreshed;
  // Rows to read again.
  std::unordered_set<std::string> devicesWritten, linksWritten, stubsWritten, membershipsWritten, interfacesWritten;

  void reset() { *this = recordNotes{}; }
};

struct snapshotState {
  const bus::TopologySnapshotEvent* snapshot = nullptr;  // the snapshot being applied

  std::vector<bus::Change> changes;          // phase 1 (emptied at each attempt), phase 2
  std::vector<store::TopologyEvent> events;  // phase 1 (emptied at each attempt), phase 2
  std::vector<std::string> seenDeviceIDs;    // phase 1 (emptied at each attempt)
  std::vector<std::string> newDeviceIDs;     // router ID not stored in the area before
  std::string areaUUID;                      // from the hierarchy (phase 1)
  std::function<void()> afterCommit;         // run once after the phase-1 commit
  std::string evidenceSource;
  std::optional<std::string> collectorConfigID;  // absent when the snapshot names no collector
  // The collector's sighting of the area as phase 1's attempt moved it (none before the
  // links are renewed, or when rows are touched one by one).
  std::optional<store::AreaSighting> sighting;
  bool warmupSuppressed = false;

  std::unordered_map<std::string, store::Device> prevDevices;          // router ID -> stored device
  std::unordered_map<std::string, std::string> prevDeviceRouterIDs;    // device ID -> router ID
  std::map<linkKey, store::Link> prevLinks;
  std::map<stubKey, store::StubNetwork> prevStubs;
  std::unordered_set<std::string> snapshotRouterIDs;
  bool isOSPF = false;
  Time processingStart{};
  std::set<linkKey> seenLinks;
  std::set<stubKey> seenStubs;
  std::unordered_set<std::string> interfaceDeviceIDs;
  std::optional<std::unordered_set<std::string>> deferredV3DeviceIDs;

  // The hierarchy IDs phase 1 resolved (for the steps that need more than the area).
  std::string networkID;
  std::string protocolInstanceID;
  store::ResolvedHierarchy hierarchy;
  // The IDs came from the pipeline's memory of the area (the chain is then refreshed
  // as phase 1's last step); `hierarchyResolveFirst` makes an attempt resolve the
  // chain first instead, as for an area the pipeline does not know.
  bool hierarchyRemembered = false;
  bool hierarchyResolveFirst = false;

  // Phase 1 (devices): router ID after substitution -> written device ID, the written
  // devices that are the collector's own router, and the collector's previous view of
  // the area (null when there is none).
  std::unordered_map<std::string, std::string> deviceIDByRouterID;
  std::unordered_set<std::string> collectorDeviceIDs;
  std::shared_ptr<const areaCollectorView> priorView;
  // Phase 2: how many changes and events phase 1 left, so a retried attempt of phase 2
  // drops what an earlier attempt appended.
  std::optional<std::pair<size_t, size_t>> phase1Counts;

  recordNotes record;

  // Phase 1 (binding): the fingerprint of the area's binding inputs when its binding
  // is known to leave them as they are (it ran and changed nothing, or was skipped for
  // that reason); kept as the area's settled bindings once phase 1 commits.
  std::optional<uint64_t> settledBindingInputs;

  // Phase 1 (devices): synthetic router ID of a snapshot device -> router ID of the
  // stored device that is the same router; the link, stub, route, interface and
  // segment-routing steps resolve every router ID through it first.
  std::unordered_map<std::string, std::string> routerIDRemap;

  // Empties what each attempt of phase 1 fills, so a retried attempt starts clean.
  void resetForAttempt() {
    changes.clear();
    events.clear();
    seenDeviceIDs.clear();
    newDeviceIDs.clear();
    collectorDeviceIDs.clear();
  }
};

// The place a snapshot names, as phase 1 hands it to EnsureHierarchy.
store::HierarchySpec snapshotHierarchySpec(const bus::TopologySnapshotEvent& evt);

}  // namespace lantix::engine
