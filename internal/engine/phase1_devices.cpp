// Phase 1's opening and device part: admission re-check, hierarchy, the area's
// link-write lock, coverage, the area's current state, device rows with their diff
// entries and events, management addresses and memberships.
#include "internal/engine/phase1_devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/engine/admission.h"
#include "internal/engine/engine.h"
#include "internal/engine/phase1_reads.h"

namespace lantix::engine {

namespace {

constexpr std::chrono::seconds kWarmupWindow{180};

// Phase 1's device rows: a device the area holds already, whose refresh would leave
// every stored column as it is, only has its sighting renewed; the rest (and any
// device gone since it was read) go through the full upsert. The identity
// realignment the upsert starts with cannot move a touched device: its router ID is
// taken by its own row.
Status writeDeviceRows(const Context& ctx, store::Store& tx, snapshotState& st,
                       std::vector<store::Device>& records) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;
  if (!records.empty()) {
    std::vector<store::Device*> touch, ptrs;
    touch.reserve(records.size());
    for (auto& r : records) {
      auto stored = st.prevDevices.find(r.RouterID);
      if (stored != st.prevDevices.end() && deviceRowUnchanged(stored->second, r, st.isOSPF)) {
        r.ID = stored->second.ID;
        touch.push_back(&r);
      } else {
        ptrs.push_back(&r);
      }
    }
    auto gone = tx.TouchDevices(ctx, touch);
    if (!gone) return FailWrap(gone.error(), "touch unchanged devices");
    for (store::Device* d : *gone) {
      d->ID.clear();
      ptrs.push_back(d);
    }
    for (const store::Device* d : touch) {
      if (!d->ID.empty()) st.record.devicesRenewed[d->ID] = {d->LastSeen, d->UpdatedAt};
    }
    if (!ptrs.empty()) {
      if (auto s = tx.UpsertDevicesBatch(ctx, ptrs, evt.Protocol); !s) {
        return FailWrap(s.error(), fmt::format("upsert devices batch (area={} collector={} devices={})", evt.AreaID,
                                               evt.CollectorID, ptrs.size()));
      }
      for (const store::Device* d : ptrs) st.record.devicesWritten.insert(d->ID);
    }
  }
  return Ok();
}

// Phase 1's management-address candidates: those of devices the area held already
// are refreshed in place where they are stored; the rest (and those carrying a
// confirmation) take the upsert; then each device's management address is chosen.
Status writeManagementAddresses(const Context& ctx, store::Store& tx, snapshotState& st,
                                std::vector<store::DeviceAddress>& candidates,
                                const std::vector<std::string>& candidateDevices) {
  if (!candidates.empty()) {
    std::vector<store::DeviceAddress> refresh, upsert;
    for (auto& c : candidates) {
      auto owner = st.prevDeviceRouterIDs.find(c.DeviceID);
      const bool known = owner != st.prevDeviceRouterIDs.end() && st.prevDevices.contains(owner->second);
      (known && !c.ReachableConfirmedAt ? refresh : upsert).push_back(std::move(c));
    }
    auto absent = tx.RefreshDeviceAddresses(ctx, refresh);
    if (!absent) return FailWrap(absent.error(), "refresh device addresses");
    for (size_t i : *absent) upsert.push_back(std::move(refresh[i]));
    if (auto s = tx.UpsertDeviceAddressesBatch(ctx, upsert); !s) return FailWrap(s.error(), "upsert device addresses");
    auto chosen = tx.SelectManagementIPForDevices(ctx, candidateDevices);
    if (!chosen) return FailWrap(chosen.error(), "select management ip");
    if (*chosen > 0) st.record.devicesWritten.insert(candidateDevices.begin(), candidateDevices.end());
  }
  return Ok();
}

// Phase 1's memberships. They carry no times, so one stored with this role and flag
// is left as it is (and kept from deletion until commit).
Status writeMemberships(const Context& ctx, store::Store& tx, snapshotState& st,
                        std::vector<store::DeviceAreaMembership>& memberships) {
  // Without devices the area's memberships are not read: the record reads them back.
  if (memberships.empty()) st.record.complete = false;
  if (!memberships.empty()) {
    auto stored = tx.LockMembershipsOfArea(ctx, st.areaUUID);
    if (!stored) return FailWrap(stored.error(), "read memberships of area");
    st.record.memberships = *stored;
    std::unordered_map<std::string_view, const store::DeviceAreaMembership*> storedByDevice;
    storedByDevice.reserve(stored->size());
    for (const auto& m : *stored) storedByDevice.emplace(m.DeviceID, &m);
    std::vector<store::DeviceAreaMembership*> ptrs;
    ptrs.reserve(memberships.size());
    for (auto& m : memberships) {
      auto was = storedByDevice.find(m.DeviceID);
      if (was != storedByDevice.end() && was->second->Role == m.Role && was->second->NoTransit == m.NoTransit) {
        m.ID = was->second->ID;
        continue;
      }
      ptrs.push_back(&m);
    }
    if (!ptrs.empty()) {
      if (auto s = tx.UpsertMembershipsBatch(ctx, ptrs); !s) return FailWrap(s.error(), "upsert memberships batch");
      for (const store::DeviceAreaMembership* m : ptrs) st.record.membershipsWritten.insert(m->ID);
    }
  }
  return Ok();
}

}  // namespace

bool isSyntheticRouterID(std::string_view router_id) {
  return router_id.size() >= 7 && (router_id.starts_with("198.18.") || router_id.starts_with("198.19."));
}

std::string membershipRole(bool is_abr, bool is_asbr) {
  if (is_abr && is_asbr) return "abr+asbr";
  if (is_abr) return "abr";
  if (is_asbr) return "asbr";
  return "internal";
}

bool deviceRowUnchanged(const store::Device& stored, const store::Device& row, bool ospf_writer) {
  auto kept = [](const std::string& in, const std::string& was) { return in.empty() || in == was; };
  const std::string_view incoming = row.EvidenceSource.empty() ? std::string_view("lsdb_read") : row.EvidenceSource;
  const std::string_view evidence =
      incoming == "router_exported" && stored.EvidenceSource != "router_exported" ? stored.EvidenceSource : incoming;
  const bool flags = ospf_writer ? row.IsOSPFABR == stored.IsOSPFABR && row.IsASBR == stored.IsASBR
                                 : row.IsISISL1L2 == stored.IsISISL1L2;
  return flags && kept(row.Hostname, stored.Hostname) && kept(row.DNSName, stored.DNSName) &&
         kept(row.SystemID, stored.SystemID) && (!row.IsCollector || stored.IsCollector) &&
         (row.ProtocolsSupported.empty() || row.ProtocolsSupported == stored.ProtocolsSupported) &&
         stored.CrawlDepth <= row.CrawlDepth && evidence == stored.EvidenceSource;
}

store::DeviceAddress managementAddressCandidate(const std::string& device_id, Time at,
                                                const bus::SnapshotDevice& device) {
  store::DeviceAddress a;
  a.DeviceID = device_id;
  a.Address = device.ManagementIP;
  const std::string& src = device.ManagementIPSource;
  if (src == "seed" || src == "probe") {
    a.AddrType = "probe";
    a.Source = src;
    a.Priority = 10;
    a.ReachableConfirmedAt = at;
  } else if (src == "loopback") {
    a.AddrType = "loopback";
    a.Source = "lsdb";
    a.Priority = 20;
  } else if (src == "stub") {
    a.AddrType = "stub";
    a.Source = "lsdb";
    a.Priority = 30;
  } else if (src == "interface") {
    a.AddrType = "interface";
    a.Source = "lsdb";
    a.Priority = 50;
  } else {
    a.AddrType = "router_id";
    a.Source = "lsdb";
    a.Priority = 90;
  }
  return a;
}

store::HierarchySpec snapshotHierarchySpec(const bus::TopologySnapshotEvent& evt) {
  store::HierarchySpec want;
  want.NetworkName = evt.Network;
  want.ASN = evt.ASN;
  want.DomainName = evt.Domain;
  want.DomainType = "global";
  want.Protocol = evt.Protocol;
  want.ProcessID = evt.ProcessID.String();
  want.AddressFamily = evt.AddressFamily;
  want.AreaID = evt.AreaID;
  return want;
}

Status SnapshotPipeline::phase1Devices(const Context& ctx, store::Store& tx, snapshotState& st) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;
  static const std::vector<bus::SnapshotDevice> kNoDevices;
  const auto& devices = evt.Devices ? *evt.Devices : kNoDevices;

  // 1. A retried attempt starts clean.
  st.resetForAttempt();
  st.deviceIDByRouterID.clear();
  st.record.reset();

  // 2. The collector may have been disabled or re-versioned while the snapshot queued;
  // the share lock keeps its row as read until this transaction ends.
  if (!evt.CollectorID.empty() && evt.CollectorConfigVersion > 0) {
    auto cfg = tx.GetCollectorConfigByNameForShare(ctx, evt.CollectorID);
    if (!cfg || !collectorAcceptsSnapshot(&*cfg, &evt)) return Fail(snapshotSupersededError());
  }

  // 3. Hierarchy: resolved here for an area not known yet, otherwise the IDs of the
  // area's last snapshot, with the chain refreshed at the end of phase 1.
  std::optional<store::ResolvedHierarchy> hier;
  if (!st.hierarchyResolveFirst) hier = hierarchyIDs_.Load(snapshotAreaKey(evt));
  st.hierarchyRemembered = hier.has_value();
  if (!hier) {
    auto ensured = tx.EnsureHierarchy(ctx, snapshotHierarchySpec(evt));
    if (!ensured) return FailWrap(ensured.error(), "ensure hierarchy");
    hier = std::move(*ensured);
  }
  st.hierarchy = *hier;
  st.areaUUID = hier->AreaID;
  st.networkID = hier->NetworkID;
  st.protocolInstanceID = hier->ProtocolInstanceID;

  // 4. Serialise with every other writer of the area's links until commit.
  if (auto s = tx.LockAreaForLinkWrites(ctx, st.areaUUID); !s) return FailWrap(s.error(), "lock area for link writes");

  // 5. Commit preparation and collector registration.
  auto after = prepareSnapshotCommit(ctx, tx, evt, st.areaUUID);
  if (!after) return Fail(after.error());
  st.afterCommit = std::move(*after);
  // The configuration the pipeline admitted the snapshot under is gone when one had to
  // be created: the coverage and the rows this snapshot reports belong to the new one
  // (the old ID would break their references and abort the transaction).
  if (auto created = ensureCollectorConfigTx(ctx, tx, evt, st.areaUUID)) st.collectorConfigID = *created;

  // 6. Coverage and health; an empty relayed snapshot says nothing about coverage.
  const bool emptyRelayed = st.evidenceSource == "router_exported" && !evt.LSDBTruncated.has_value() &&
                            devices.empty() && (!evt.Links || evt.Links->empty()) &&
                            (!evt.StubNets || evt.StubNets->empty()) && evt.InterAreaRoutes.empty() &&
                            evt.ExternalRoutes.empty();
  if (!emptyRelayed && st.collectorConfigID) {
    if (auto s = tx.UpsertCollectorAreaCoverage(ctx, *st.collectorConfigID, st.areaUUID); !s) {
      log_.Warn("failed to record collector area coverage",
                {logging::String("area", st.areaUUID), logging::Err(s.error())});
    }
    if (evt.LSDBTruncated) {
      store::CollectorAreaHealth health;
      health.VerificationState = *evt.LSDBTruncated ? "truncated" : "verified";
      health.VerificationReasonCode = *evt.LSDBTruncated ? "lsdb_incomplete" : "complete_snapshot";
      health.LSDBTruncated = evt.LSDBTruncated;
      health.LSDBLSACount = evt.LSDBLSACount;
      if (auto s = tx.SetCollectorAreaHealth(ctx, *st.collectorConfigID, st.areaUUID, health); !s) {
        log_.Warn("failed to record collector area health",
                  {logging::String("area", st.areaUUID), logging::Err(s.error())});
      }
    }
  }

  // 7. Current state of the area, and the warm-up decision. The device rows are read
  // on the transaction, at the moment they always were: devices are shared with other
  // areas, whose snapshots write them without this area's lock. The area's own link
  // and stub rows (and, below, the roles held in other areas) are read meanwhile on
  // connections of their own, from the transaction's snapshot as it stands here:
  // nothing the transaction wrote so far is among those rows, and until the serial
  // reads would have run the transaction only reads, so a commit they miss is one
  // the serial reads could as well have missed, not one the transaction waited for.
  // Each is read on the transaction after all when no connection is free or its side
  // read fails.
  struct linkRows {
    std::vector<store::Link> rows;
    std::map<linkKey, store::Link> byKey;
  };
  struct stubRows {
    std::vector<store::StubNetwork> rows;
    std::map<stubKey, store::StubNetwork> byKey;
  };
  sideRead<linkRows> linkRead([ctx, area = st.areaUUID](store::Store& s) -> Result<linkRows> {
    auto rows = s.ListLinksByArea(ctx, area);
    if (!rows) return Fail(rows.error());
    linkRows out;
    for (const auto& l : *rows) out.byKey.insert_or_assign(linkKey{l.SourceDeviceID, l.DestDeviceID, l.SegmentKey.value_or("")}, l);
    out.rows = std::move(*rows);
    return out;
  });
  sideRead<stubRows> stubRead([ctx, area = st.areaUUID](store::Store& s) -> Result<stubRows> {
    auto rows = s.ListStubNetworksByArea(ctx, area);
    if (!rows) return Fail(rows.error());
    stubRows out;
    for (const auto& r : *rows) out.byKey.insert_or_assign(stubKey{r.Network, r.DeviceID}, r);
    out.rows = std::move(*rows);
    return out;
  });
  // The roles read the memberships of the instance's other areas at step 9, after
  // step 8, which writes only for a synthetic router ID with a system ID; they also
  // read the area and instance rows, which a first snapshot of the area may have
  // written at step 3. Otherwise they are read here beside the transaction as well.
  std::vector<std::string> roleRouterIDs;
  bool rolesBeside = st.isOSPF && !devices.empty() && st.hierarchyRemembered;
  for (const auto& d : devices) {
    if (!d.SystemID.empty() && isSyntheticRouterID(d.RouterID)) rolesBeside = false;
  }
  if (rolesBeside) {
    roleRouterIDs.reserve(devices.size());
    for (const auto& d : devices) roleRouterIDs.push_back(d.RouterID);
  }
  using roleMap = std::unordered_map<std::string, store::OSPFRoleRollup>;
  sideRead<roleMap> roleRead([ctx, area = st.areaUUID, &roleRouterIDs](store::Store& s) {
    return s.GetOSPFRoleRollup(ctx, roleRouterIDs, area);
  });
  if (auto shared = tx.ExportSnapshot(ctx)) {
    linkRead.Start(ctx, tx, *shared);
    stubRead.Start(ctx, tx, *shared);
    if (rolesBeside) roleRead.Start(ctx, tx, *shared);
  } else {
    log_.Debug("phase 1 reads on its transaction alone: no snapshot to share",
               {logging::String("area", st.areaUUID), logging::Err(shared.error())});
  }

  auto curDevices = tx.ListDevicesByArea(ctx, st.areaUUID);
  if (!curDevices) return FailWrap(curDevices.error(), "read current devices");
  auto curLinks = linkRead.Take(tx);
  if (!curLinks) return FailWrap(curLinks.error(), "read current links");
  st.warmupSuppressed =
      !areaWarmup_.Load(st.areaUUID) && !curLinks->rows.empty() && Now() - startedAt_ < kWarmupWindow;
  if (st.warmupSuppressed) {
    log_.Info("suppressing diff events for first snapshot after startup (warmup)",
              {logging::String("area", st.areaUUID), logging::Int("prev_links", curLinks->rows.size())});
  }
  auto curStubs = stubRead.Take(tx);
  if (!curStubs) return FailWrap(curStubs.error(), "read current stubs");
  st.record.devices = *curDevices;
  st.record.links = std::move(curLinks->rows);
  st.record.stubs = std::move(curStubs->rows);
  st.record.complete = true;
  st.prevDevices.clear();
  st.prevDeviceRouterIDs.clear();
  for (auto& d : *curDevices) {
    st.prevDeviceRouterIDs[d.ID] = d.RouterID;
    st.prevDevices.insert_or_assign(d.RouterID, std::move(d));
  }
  st.prevLinks = std::move(curLinks->byKey);
  st.prevStubs = std::move(curStubs->byKey);
  st.snapshotRouterIDs.clear();

  // 8. Synthetic router IDs of nodes already known under a real one.
  std::unordered_map<std::string, std::string>& routerIDRemap = st.routerIDRemap;
  routerIDRemap.clear();
  for (const auto& d : devices) {
    if (d.SystemID.empty() || !isSyntheticRouterID(d.RouterID)) continue;
    auto real = tx.GetDeviceBySystemIDOrChassisID(ctx, d.SystemID, d.Hostname, st.networkID);
    if (real) routerIDRemap[d.RouterID] = real->RouterID;
  }
  for (const auto& [synthetic, real] : routerIDRemap) {
    for (const auto& d : st.record.devices) {
      if (d.RouterID == synthetic) st.record.devicesWritten.insert(d.ID);
    }
    if (auto r = tx.ClearDeviceSystemID(ctx, synthetic); !r) {
      log_.Warn("failed to clear system_id on synthetic device",
                {logging::String("synthetic_rid", synthetic), logging::Err(r.error())});
    }
  }
  auto substituted = [&](const std::string& rid) -> const std::string& {
    auto it = routerIDRemap.find(rid);
    return it == routerIDRemap.end() ? rid : it->second;
  };

  // 9. Roles the routers hold in the instance's other OSPF areas.
  std::unordered_map<std::string, store::OSPFRoleRollup> ospfRoles;
  if (st.isOSPF && !devices.empty()) {
    Result<std::unordered_map<std::string, store::OSPFRoleRollup>> roles;
    if (rolesBeside) {
      roles = roleRead.Take(tx);
    } else {
      std::vector<std::string> rids;
      rids.reserve(devices.size());
      for (const auto& d : devices) rids.push_back(substituted(d.RouterID));
      roles = tx.GetOSPFRoleRollup(ctx, rids, st.areaUUID);
    }
    if (!roles) {
      log_.Warn("ospf flag rollup query failed; using snapshot flags only",
                {logging::String("area_id", st.areaUUID), logging::Err(roles.error())});
    } else {
      ospfRoles = std::move(*roles);
    }
  }

  // 10. Device records and their events.
  st.priorView = loadAreaView(st.areaUUID, evt.CollectorID);
  std::vector<store::Device> records;
  std::vector<std::string> roles;
  std::vector<bool> noTransit;
  std::unordered_map<std::string, size_t> recordIndex;  // router ID -> position in records
  std::unordered_map<std::string, const bus::SnapshotDevice*> mgmtSources;
  records.reserve(devices.size());
  for (const auto& d : devices) {
    const std::string rid = substituted(d.RouterID);
    if (!d.ManagementIP.empty()) mgmtSources[rid] = &d;

    store::Device rec;
    rec.RouterID = rid;
    rec.SystemID = d.SystemID;
    rec.Hostname = d.Hostname;
    rec.Vendor = "unknown";
    rec.DeviceType = "router";
    for (int p : d.ProtocolsSupported) rec.ProtocolsSupported.push_back(static_cast<uint16_t>(p));
    rec.IsABR = d.IsABR;
    auto role = ospfRoles.find(rid);
    rec.IsOSPFABR = d.IsOSPFABR || (role != ospfRoles.end() && role->second.ABR);
    rec.IsISISL1L2 = d.IsISISL1L2;
    rec.IsASBR = d.IsASBR || (role != ospfRoles.end() && role->second.ASBR);
    rec.IsCollector = !evt.CollectorRouterID.empty() && evt.CollectorRouterID == d.RouterID;
    rec.DNSName = dns_.DeviceNameOrQueue(rid);
    rec.EvidenceSource = st.evidenceSource;

    // The store takes each router ID once: a repeated one replaces the earlier record
    // and derives no second set of events.
    if (auto dup = recordIndex.find(rid); dup != recordIndex.end()) {
      rec.IsCollector = rec.IsCollector || records[dup->second].IsCollector;
      records[dup->second] = std::move(rec);
      roles[dup->second] = membershipRole(d.IsABR, d.IsASBR);
      noTransit[dup->second] = d.NoTransit;
      continue;
    }

    if (!st.warmupSuppressed) {
      auto stored = st.prevDevices.find(rid);
      if (stored == st.prevDevices.end()) {
        st.changes.push_back(bus::Change{"device_added", bus::Json{{"router_id", rid}}});
        store::TopologyEvent e;
        e.EventTime = st.processingStart;
        e.AreaID = st.areaUUID;
        e.CollectorID = evt.CollectorID;
        e.EventType = "device_added";
        e.EntityType = "device";
        e.RouterID = rid;
        e.Detail = nlohmann::json{{"router_id", rid}, {"is_abr", d.IsABR}, {"is_asbr", d.IsASBR}};
        st.events.push_back(std::move(e));
      } else {
        const store::Device& old = stored->second;
        if (st.isOSPF) {
          const bool newABR = rec.IsOSPFABR ? true : old.IsISISL1L2;
          const bool newASBR = rec.IsASBR;
          if (newABR != old.IsABR || newASBR != old.IsASBR) {
            st.changes.push_back(bus::Change{"device_flags_changed", bus::Json{{"router_id", rid},
                                                                              {"old_abr", old.IsABR},
                                                                              {"new_abr", newABR},
                                                                              {"old_asbr", old.IsASBR},
                                                                              {"new_asbr", newASBR}}});
            store::TopologyEvent e;
            e.EventTime = st.processingStart;
            e.AreaID = st.areaUUID;
            e.CollectorID = evt.CollectorID;
            e.EventType = "device_flags_changed";
            e.EntityType = "device";
            e.EntityID = old.ID;
            e.RouterID = rid;
            e.Detail = nlohmann::json{
                {"old_abr", old.IsABR}, {"new_abr", newABR}, {"old_asbr", old.IsASBR}, {"new_asbr", newASBR}};
            st.events.push_back(std::move(e));
          }
        }
        if (st.priorView && !st.priorView->routerIDs.contains(rid)) {
          st.changes.push_back(bus::Change{"device_added", bus::Json{{"router_id", rid}, {"reappeared", true}}});
          store::TopologyEvent e;
          e.EventTime = st.processingStart;
          e.AreaID = st.areaUUID;
          e.CollectorID = evt.CollectorID;
          e.EventType = "device_added";
          e.EntityType = "device";
          e.EntityID = old.ID;
          e.RouterID = rid;
          e.Detail = nlohmann::json{{"router_id", rid}, {"reappeared", true}};
          st.events.push_back(std::move(e));
        }
      }
    }

    st.snapshotRouterIDs.insert(rid);
    recordIndex.emplace(rid, records.size());
    records.push_back(std::move(rec));
    roles.push_back(membershipRole(d.IsABR, d.IsASBR));
    noTransit.push_back(d.NoTransit);
  }

  // 11. Device rows (touched when unchanged, upserted otherwise).
  if (auto s = writeDeviceRows(ctx, tx, st, records); !s) return s;

  // 12. A stored device that moved to a new router ID (same system ID) is present,
  // not added.
  for (const auto& rec : records) {
    auto was = st.prevDeviceRouterIDs.find(rec.ID);
    if (was == st.prevDeviceRouterIDs.end() || was->second == rec.RouterID) continue;
    if (auto node = st.prevDevices.extract(was->second)) {
      node.key() = rec.RouterID;
      st.prevDevices.insert_or_assign(rec.RouterID, std::move(node.mapped()));
    }
    std::erase_if(st.changes, [&](const bus::Change& c) {
      return c.Action == "device_added" && c.Data.is_object() && c.Data.value("router_id", "") == rec.RouterID;
    });
    std::erase_if(st.events, [&](const store::TopologyEvent& e) {
      return e.EntityType == "device" && e.EventType == "device_added" && e.RouterID == rec.RouterID;
    });
  }

  // 13. Follow-up per written device.
  std::vector<store::DeviceAddress> candidates;
  std::vector<std::string> candidateDevices;
  std::vector<store::DeviceAreaMembership> memberships;
  memberships.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const store::Device& rec = records[i];
    st.deviceIDByRouterID[rec.RouterID] = rec.ID;
    st.seenDeviceIDs.push_back(rec.ID);
    if (rec.IsCollector) st.collectorDeviceIDs.insert(rec.ID);
    if (!st.prevDevices.contains(rec.RouterID)) st.newDeviceIDs.push_back(rec.ID);
    if (auto m = mgmtSources.find(rec.RouterID); m != mgmtSources.end()) {
      candidates.push_back(managementAddressCandidate(rec.ID, st.processingStart, *m->second));
      candidateDevices.push_back(rec.ID);
    }
    store::DeviceAreaMembership mem;
    mem.DeviceID = rec.ID;
    mem.AreaID = st.areaUUID;
    mem.Role = roles[i];
    mem.NoTransit = noTransit[i];
    memberships.push_back(std::move(mem));
  }
  if (auto s = writeManagementAddresses(ctx, tx, st, candidates, candidateDevices); !s) return s;
  for (auto& e : st.events) {
    if (e.EntityType != "device" || !e.EntityID.empty() || e.RouterID.empty()) continue;
    if (auto id = st.deviceIDByRouterID.find(e.RouterID); id != st.deviceIDByRouterID.end()) e.EntityID = id->second;
  }

  // 14. Memberships.
  if (auto s = writeMemberships(ctx, tx, st, memberships); !s) return s;

  // 15. IS-IS level-1-2 flags from the memberships.
  if (evt.Protocol == "isis" && !st.seenDeviceIDs.empty()) {
    st.record.devicesWritten.insert(st.seenDeviceIDs.begin(), st.seenDeviceIDs.end());
    if (auto s = tx.ReconcileISISL1L2(ctx, st.seenDeviceIDs); !s) {
      log_.Warn("failed to reconcile IS-IS L1L2 flags", {logging::Err(s.error())});
    }
  }
  return Ok();
}

}  // namespace lantix::engine
