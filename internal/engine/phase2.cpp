// Phase 2 of a snapshot: what vanished since the area's stored state becomes removal
// entries and events, vanished links go down, stale rows are swept, and every
// topology event of the snapshot is stored.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/engine/admission.h"
#include "internal/engine/engine.h"
#include "internal/engine/phase1_links.h"

namespace lantix::engine {

namespace {

// A row of another collector is neither reported nor swept by this collector's
// snapshots; an unattributed row counts as this collector's.
bool othersRow(const snapshotState& st, const std::optional<std::string>& reported_by) {
  return st.collectorConfigID && reported_by && *reported_by != *st.collectorConfigID;
}

}  // namespace

Status SnapshotPipeline::applyPhase2(const Context& ctx, store::Store& tx, snapshotState& st) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;

  // A retried attempt starts from the lists exactly as phase 1 left them.
  if (!st.phase1Counts) {
    st.phase1Counts = std::pair{st.changes.size(), st.events.size()};
  } else {
    st.changes.resize(std::min(st.changes.size(), st.phase1Counts->first));
    st.events.resize(std::min(st.events.size(), st.phase1Counts->second));
  }

  // 1. The collector must still accept the snapshot (its row stays share-locked).
  if (!evt.CollectorID.empty() && evt.CollectorConfigVersion > 0) {
    auto cfg = tx.GetCollectorConfigByNameForShare(ctx, evt.CollectorID);
    if (!cfg || !collectorAcceptsSnapshot(&*cfg, &evt)) return Fail(snapshotSupersededError());
  }

  // 2.
  const auto retention = std::chrono::hours(staleRetentionHours());
  const bool quiet = st.warmupSuppressed;

  auto routerOf = [&](const std::string& device_id) {
    auto it = st.prevDeviceRouterIDs.find(device_id);
    return it == st.prevDeviceRouterIDs.end() ? std::string{} : it->second;
  };

  // 3. Devices seen within the last 120 s that the snapshot no longer holds.
  if (!quiet) {
    const Time threshold = st.processingStart - std::chrono::seconds(120);
    for (const auto& [rid, dev] : st.prevDevices) {
      if (st.snapshotRouterIDs.contains(rid)) continue;
      if (!(dev.LastSeen > threshold)) continue;
      // A collector reports removals only of devices it saw itself last time.
      if (st.collectorConfigID && (!st.priorView || !st.priorView->routerIDs.contains(rid))) continue;
      st.changes.push_back(bus::Change{"device_removed", bus::Json{{"router_id", rid}}});
      st.events.push_back(snapshotEvent(st, "device_removed", "device", dev.ID, rid, nlohmann::json{{"router_id", rid}}));
    }
  }

  // 4. Stub networks the snapshot did not write (reported until swept).
  if (!quiet) {
    for (const auto& [key, stub] : st.prevStubs) {
      if (st.seenStubs.contains(key) || othersRow(st, stub.ReportedByCollectorID)) continue;
      st.events.push_back(snapshotEvent(st, "stub_removed", "stub_network", stub.ID, routerOf(stub.DeviceID),
                                       nlohmann::json{{"network", stub.Network}}));
    }
  }

  // 5. Links the snapshot did not write: an up one goes down now; a down one is
  // reported removed once it has been down longer than the retention.
  std::vector<std::string> missing;
  for (const auto& [key, link] : st.prevLinks) {
    if (st.seenLinks.contains(key) || othersRow(st, link.ReportedByCollectorID)) continue;
    const std::string a = routerOf(link.SourceDeviceID);
    const std::string b = routerOf(link.DestDeviceID);
    if (link.State != store::kLinkStateDown) {
      missing.push_back(link.ID);
      if (!quiet) {
        bus::Json data{{"link_id", link.ID}, {"router_a", a}, {"router_b", b}, {"old_state", "up"}, {"new_state", "down"}};
        st.changes.push_back(bus::Change{"link_state_changed", data});
        st.events.push_back(snapshotEvent(st, "link_state_changed", "link", link.ID, "",
                                         nlohmann::json(data)));
      }
    } else if (!quiet && st.processingStart - link.LastSeen > retention) {
      bus::Json data{{"link_id", link.ID}, {"router_a", a}, {"router_b", b}};
      st.changes.push_back(bus::Change{"link_removed", data});
      st.events.push_back(snapshotEvent(st, "link_removed", "link", link.ID, "", nlohmann::json(data)));
    }
  }

  // 6.
  if (!missing.empty()) {
    auto marked = tx.MarkMissingLinksDown(ctx, st.areaUUID, missing);
    if (!marked) {
      log_.Error("failed to mark missing links down", {logging::Err(marked.error()), logging::String("area", st.areaUUID)});
    } else if (*marked > 0) {
      log_.Info("marked missing links as down", {logging::Int("marked_down", *marked)});
    }
  }

  // 7. Sweeps.
  auto sweep = [&](const Result<int64_t>& r, const char* failed, const char* removed) {
    if (!r) {
      log_.Error(failed, {logging::Err(r.error()), logging::String("area", st.areaUUID)});
    } else if (*r > 0) {
      log_.Info(removed, {logging::Int("removed", *r), logging::String("area", st.areaUUID)});
    }
  };
  const Time routeCutoff = st.processingStart - std::chrono::seconds(300);
  sweep(tx.RemoveStaleLinks(ctx, st.areaUUID, st.processingStart - std::chrono::seconds(1), st.collectorConfigID,
                            st.processingStart - retention),
        "failed to remove stale links", "removed stale links");
  sweep(tx.RemoveStaleStubNetworks(ctx, st.areaUUID, routeCutoff, st.collectorConfigID),
        "failed to remove stale stub networks", "removed stale stub networks");
  sweep(tx.RemoveStaleInterAreaRoutes(ctx, st.areaUUID, routeCutoff, st.collectorConfigID),
        "failed to remove stale inter-area routes", "removed stale inter-area routes");
  sweep(tx.RemoveStaleASBREntries(ctx, st.areaUUID, routeCutoff, st.collectorConfigID),
        "failed to remove stale asbr entries", "removed stale asbr entries");
  sweep(tx.RemoveStaleExternalRoutes(ctx, st.areaUUID, routeCutoff, st.collectorConfigID),
        "failed to remove stale external routes", "removed stale external routes");

  // 8. Interfaces of the devices the snapshot gave interfaces for, swept in one
  // statement (one per device would cost a round trip each in a large area).
  std::vector<std::string> swept;
  for (const auto& id : st.seenDeviceIDs) {
    if (st.interfaceDeviceIDs.contains(id)) swept.push_back(id);
  }
  if (!swept.empty()) {
    auto r = tx.RemoveStaleInterfacesOfDevices(ctx, swept, st.areaUUID, st.processingStart - std::chrono::minutes(30),
                                               st.processingStart - std::chrono::hours(24));
    if (!r) {
      log_.Error("failed to remove stale interfaces",
                 {logging::Err(r.error()), logging::Int("devices", swept.size())});
    } else {
      for (const auto& id : swept) {
        auto it = r->find(id);
        if (it == r->end() || it->second <= 0) continue;
        log_.Info("removed stale interfaces", {logging::String("device_id", id), logging::Int("removed", it->second)});
      }
    }
  }

  // 9. Segment routing of the devices an IS-IS snapshot wrote.
  if (evt.Protocol == "isis" && !st.seenDeviceIDs.empty()) {
    const Time srCutoff = st.processingStart - std::chrono::seconds(1);
    sweep(tx.RemoveStaleSRCapability(ctx, st.seenDeviceIDs, srCutoff), "failed to remove stale SR capabilities",
          "removed stale SR capabilities");
    sweep(tx.RemoveStaleSRPrefixSIDs(ctx, st.areaUUID, st.seenDeviceIDs, srCutoff),
          "failed to remove stale SR prefix SIDs", "removed stale SR prefix SIDs");
    sweep(tx.RemoveStaleSRAdjSIDs(ctx, st.areaUUID, st.seenDeviceIDs, srCutoff),
          "failed to remove stale SR adjacency SIDs", "removed stale SR adjacency SIDs");
  }

  // 10. Every event of the snapshot, in one statement whatever their number.
  if (!st.events.empty()) {
    Status inserted = tx.InsertTopologyEvents(ctx, st.events);
    if (!inserted) {
      log_.Error("failed to insert topology events",
                 {logging::Err(inserted.error()), logging::Int("events", st.events.size())});
    } else if (metrics_) {
      metrics_->IncEventsInserted("topology_diff", st.events.size());
    }
  }
  return Ok();
}

}  // namespace lantix::engine
