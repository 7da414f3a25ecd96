// The application of one topology snapshot: admission, the publisher-hash skip, the
// two retried transactions, and the publication of what changed.
#include <fmt/format.h>

#include <algorithm>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/engine/admission.h"
#include "internal/engine/engine.h"
#include "internal/engine/snapshot_decode.h"
#include "internal/engine/workers.h"
#include "internal/store/errors.h"
#include "internal/store/retry.h"

namespace lantix::engine {

namespace {

constexpr std::chrono::seconds kPhase1Timeout{60};

size_t listSize(const auto& opt) { return opt ? opt->size() : 0; }

}  // namespace

void addDeferredDiscovery(std::vector<std::string>& request, const std::unordered_set<std::string>& deferred,
                          ConcurrentMap<std::string, Time>& asked, Time now) {
  std::unordered_set<std::string> listed(request.begin(), request.end());
  std::vector<std::string> ordered(deferred.begin(), deferred.end());
  std::sort(ordered.begin(), ordered.end());  // a stable request order
  for (const auto& id : ordered) {
    if (listed.contains(id)) continue;
    if (auto last = asked.Load(id); last && now - *last < kDeferredDiscoveryThrottle) continue;
    asked.Store(id, now);
    request.push_back(id);
    listed.insert(id);
  }
}

Option WithAlertEnqueuer(AlertEnqueuer* enqueuer) {
  return [enqueuer](Engine& e) { e.alertEnqueuer_ = enqueuer; };
}

Option WithStartedAt(Time started) {
  return [started](Engine& e) { e.pipeline_.startedAt_ = started; };
}

Option WithUnchangedWindow(std::chrono::seconds window) {
  return [window](Engine& e) { e.pipeline_.unchangedWindow_ = window; };
}

Status Engine::runTxWithRetryPath(const Context& ctx, std::string_view path, const store::Store::TxFunc& fn) {
  store::RetryPolicy policy;
  const std::string label(path);
  policy.on_retry = [this, label](int attempt, const Error&) {
    metrics::IncTxRetry(metrics_, label);
    log_.Debug("retrying transaction after transient serialization/deadlock error",
               {logging::String("path", label), logging::Int("attempt", attempt)});
  };
  int attempts = 0;
  Status result = store::RunTxWithRetry(
      ctx, store_,
      [&](store::Store& tx) {
        ++attempts;
        return fn(tx);
      },
      policy);
  if (!result && attempts >= policy.max_attempts && store::IsRetryable(result.error())) {
    log_.Warn("transaction retries exhausted on transient serialization/deadlock error",
              {logging::String("path", label), logging::Int("attempts", attempts)});
  }
  return result;
}

Status SnapshotPipeline::applyPhase1(const Context& ctx, store::Store& tx, snapshotState& st) {
  if (auto s = phase1Devices(ctx, tx, st); !s) return s;
  if (auto s = phase1Links(ctx, tx, st); !s) return s;
  if (auto s = phase1Interfaces(ctx, tx, st); !s) return s;
  if (st.hierarchyRemembered) {
    // The refresh of the chain the remembered IDs skipped at the start. IDs that no
    // longer match (the area renamed, deleted or moved meanwhile) undo the attempt.
    auto ensured = tx.EnsureHierarchy(ctx, snapshotHierarchySpec(*st.snapshot));
    if (!ensured) return FailWrap(ensured.error(), "ensure hierarchy");
    const auto& h = st.hierarchy;
    if (ensured->AreaID != h.AreaID || ensured->ProtocolInstanceID != h.ProtocolInstanceID ||
        ensured->RoutingDomainID != h.RoutingDomainID || ensured->ASID != h.ASID || ensured->NetworkID != h.NetworkID) {
      return Fail(Code::kConflict, "the area's hierarchy changed while the snapshot was written");
    }
  }
  return Ok();
}

Status SnapshotPipeline::processSnapshot(const Context& ctx, size_t worker, snapshotWork& work) {
  // `evt` holds only the header until the body is decoded below; the same object then
  // holds the whole snapshot.
  const bus::TopologySnapshotEvent& evt = work.evt;
  if (snapshotObserver_) snapshotObserver_(worker, evt);

  snapshotState st;
  st.snapshot = &evt;

  // Admission: a named collector must still be configured and accept the snapshot.
  std::optional<store::CollectorConfig> cfg;
  if (!evt.CollectorID.empty()) {
    auto got = store_.GetCollectorConfigByName(ctx, evt.CollectorID);
    if (!got && !store::IsNotFound(got.error())) {
      // The database could not answer: the snapshot is still dropped, but as a
      // failure, so an outage does not read as a deleted collector.
      log_.Error("dropping snapshot: collector look-up failed",
                 {logging::Err(got.error()), logging::String("collector", evt.CollectorID),
                  logging::String("area", evt.AreaID)});
      if (metrics_) metrics_->SnapshotErrors().Inc();
      return Ok();
    }
    if (!got) {
      log_.Warn("dropping snapshot from unknown collector: register it with POST /api/v1/collectors (see README: "
                "Adding a network); its data is applied as soon as it is registered",
                {logging::String("collector", evt.CollectorID), logging::String("area", evt.AreaID)});
      if (!work.parkedAt) parkSnapshot(work);
      return Ok();
    }
    if (!collectorAcceptsSnapshot(&*got, &evt)) {
      log_.Info("dropping snapshot from disabled or deleted collector",
                {logging::String("collector", evt.CollectorID), logging::String("area", evt.AreaID)});
      // Kept only for a collector switched off, which may be switched on: one of an
      // older configuration version waits for its collector's restart instead.
      if (!got->Enabled && !work.parkedAt) parkSnapshot(work);
      return Ok();
    }
    const std::string parkKey = evt.CollectorID + "|" + snapshotAreaKey(evt);
    if (work.parkedAt) {
      if (auto last = lastAdmitted_.Load(parkKey); last && *last > *work.parkedAt) {
        log_.Debug("kept snapshot superseded by a newer one of its collector",
                   {logging::String("collector", evt.CollectorID), logging::String("area", evt.AreaID)});
        return Ok();
      }
      log_.Info("applying the snapshot kept from before the collector was admitted",
                {logging::String("collector", evt.CollectorID), logging::String("area", evt.AreaID)});
    }
    lastAdmitted_.Store(parkKey, work.parkedAt ? *work.parkedAt : Now());
    {
      std::lock_guard lock(parkedMu_);
      if (auto it = parked_.find(parkKey); it != parked_.end()) {
        parkedBytes_ -= it->second.bytes;
        parked_.erase(it);
      }
    }
    cfg = std::move(*got);
    st.collectorConfigID = cfg->ID;
    markCollectorData(ctx, *cfg);
  }
  st.evidenceSource = snapshotEvidenceSource(evt, cfg ? &*cfg : nullptr);

  const std::string areaKey = snapshotAreaKey(evt);
  const std::string skipKey = areaKey + "|" + evt.CollectorID;

  // An empty snapshot resets every collector's skip state of the area, so the next
  // non-empty one is written in full.
  if (work.body ? !work.body->hasDevices : listSize(evt.Devices) == 0) {
    const std::string prefix = areaKey + "|";
    snapshotSkip_.Range([&](const std::string& k, const snapshotSkipState&) {
      if (k.starts_with(prefix)) snapshotSkip_.Delete(k);
    });
  }

  if (evt.TopoHash != 0 && !evt.LSDBTruncated.has_value()) {
    if (auto prev = snapshotSkip_.Load(skipKey);
        prev && prev->hash == evt.TopoHash && Now() - prev->lastFullWrite < unchangedWindow_ &&
        !areaStaleWarned_.Load(prev->areaID)) {
      areaLastSeen_.Store(prev->areaID, Now());
      if (metrics_) metrics_->SnapshotsSkipped().Inc();
      log_.Debug("unchanged snapshot skipped (publisher hash matches last full write)",
                 {logging::String("collector", evt.CollectorID), logging::String("area", evt.AreaID)});
      return Ok();
    }
  }

  if (work.body) {
    auto full = decodeSnapshot(work.body->payload);
    if (!full) {
      dropMalformed(work.body->subject, full.error());
      return Ok();
    }
    work.evt = std::move(*full);
    work.body.reset();
  }

  if (auto uuid = areaUUIDs_.Load(areaKey)) areaLastSeen_.Store(*uuid, Now());

  st.processingStart = Now();
  st.isOSPF = evt.Protocol == "ospfv2" || evt.Protocol == "ospfv3";

  // Phase 1: every upsert and the changes it reveals, bounded at 60 s.
  {
    auto [p1ctx, p1cancel] = Context::WithTimeout(ctx, kPhase1Timeout);
    Status p1 = runTxWithRetryPath(p1ctx, "snapshot_p1", [&](store::Store& tx) { return applyPhase1(p1ctx, tx, st); });
    if (!p1 && st.hierarchyRemembered && !isSnapshotSuperseded(p1.error()) && !p1ctx.Done()) {
      // The remembered IDs may be what failed (an area deleted or renamed since):
      // once more, resolving the chain first as for an unknown area.
      hierarchyIDs_.Delete(areaKey);
      st.hierarchyResolveFirst = true;
      p1 = runTxWithRetryPath(p1ctx, "snapshot_p1", [&](store::Store& tx) { return applyPhase1(p1ctx, tx, st); });
    }
    if (p1) {
      hierarchyIDs_.Store(areaKey, st.hierarchy);
      if (st.settledBindingInputs) {
        settledBindings_.Store(st.areaUUID, *st.settledBindingInputs);
      } else {
        settledBindings_.Delete(st.areaUUID);
      }
    } else {
      hierarchyIDs_.Delete(areaKey);
    }
    bool expired = p1ctx.Done();
    p1cancel();
    if (!p1) {
      if (isSnapshotSuperseded(p1.error())) return Ok();
      if (expired) {
        log_.Warn("Phase 1 transaction timed out after 60s — snapshot dropped, will retry on next cycle",
                  {logging::String("area", evt.AreaID)});
      }
      return p1;
    }
  }
  if (st.afterCommit) st.afterCommit();

  // On-demand discovery of new devices, and of deferred ones at most every 15 minutes.
  if (st.deferredV3DeviceIDs) addDeferredDiscovery(st.newDeviceIDs, *st.deferredV3DeviceIDs, deferDiscoveryAsked_, Now());
  if (!st.newDeviceIDs.empty()) {
    bus::SNMPDiscoverEvent discover;
    discover.DeviceIDs = st.newDeviceIDs;
    if (auto s = bus::PublishJSON(mb_, bus::kSNMPDiscoverNowSubject, discover); !s) {
      log_.Warn("failed to publish on-demand SNMP discovery trigger", {logging::Err(s.error())});
    } else {
      log_.Info("requested on-demand SNMP discovery for new devices",
                {logging::Int("devices", st.newDeviceIDs.size()), logging::String("area", evt.AreaID)});
    }
  }

  // Phase 2: removals and the stored events, judged against the collector's view of
  // the area as it stood before this snapshot.
  st.priorView = loadAreaView(st.areaUUID, evt.CollectorID);
  Status p2 = runTxWithRetryPath(ctx, "snapshot_p2", [&](store::Store& tx) { return applyPhase2(ctx, tx, st); });
  if (!p2) {
    st.record.complete = false;  // phase 2's writes are not known: the record reads back
    if (isSnapshotSuperseded(p2.error())) return Ok();
    log_.Error("snapshot phase 2 (cleanup/events) failed; upserts committed, cleanup will retry next cycle",
               {logging::Err(p2.error()), logging::String("area", st.areaUUID)});
  } else {
    storeAreaView(st.areaUUID, evt.CollectorID, st.snapshotRouterIDs, st.processingStart);
    // A registered recorder's new view may split or rejoin the area.
    if (st.collectorConfigID) {
      auto [pctx, pcancel] = Context::WithTimeout(ctx, std::chrono::seconds(15));
      evaluateAreaPartition(pctx, st.areaUUID);
      pcancel();
    }
  }

  publishSnapshotOutcome(ctx, st);

  // Snapshot record, written on its own when the content changed. It is built here,
  // before a later snapshot of the area can change the rows it reads again, and
  // encoded and written in the background. With the check on, every applied
  // snapshot's record is built and compared, written or not.
  const uint64_t contentHash = computeTopologyHash(evt);
  if (auto uuid = areaUUIDs_.Load(areaKey)) {
    const std::string recordKey = *uuid + "|" + evt.CollectorID;
    const bool due = snapshotHashes_.Load(recordKey) != contentHash;
    std::shared_ptr<store::TopologyGraph> built;
    if ((due || checkRecords_) && !readBackRecords_.load() && *uuid == st.areaUUID && st.record.complete) {
      if (auto g = buildSnapshotRecord(ctx, st)) {
        built = std::make_shared<store::TopologyGraph>(std::move(*g));
        if (checkRecords_) checkSnapshotRecord(ctx, st.areaUUID, *built);
      } else {
        log_.Warn("failed to build the snapshot record; reading the area back",
                  {logging::String("area", st.areaUUID), logging::Err(g.error())});
      }
    }
    if (due) {
      snapshotHashes_.Store(recordKey, contentHash);
      if (!built) {
        recordReadBacks_.fetch_add(1);
        if (metrics_) metrics_->SnapshotRecordReadBacks().Inc();
      }
      safeGo(
          ctx, "snapshot-write",
          [this, uuid = *uuid, at = evt.Timestamp, built = std::move(built)](const Context& c) mutable {
            writeSnapshot(c, uuid, at, std::move(built));
          },
          snapshotRecordTaskKey(*uuid));
    }
  }

  log_.Info("topology snapshot processed",
            {logging::String("area", evt.AreaID), logging::Int("devices", listSize(evt.Devices)),
             logging::Int("links", listSize(evt.Links)), logging::Int("stubs", listSize(evt.StubNets)),
             logging::Int("inter_area_routes", evt.InterAreaRoutes.size()),
             logging::Int("asbr_entries", evt.ASBREntries.size()),
             logging::Int("external_routes", evt.ExternalRoutes.size()),
             logging::Int("interfaces", evt.Interfaces.size()), logging::Int("changes", st.changes.size())});

  // BGP next hops: the area's costs are recomputed on demand, and stored best paths
  // whose next hop did not resolve get another chance.
  if (nhResolver_) {
    nhResolver_->InvalidateArea(st.areaUUID);
    refreshNextHops(ctx);
  }

  if (evt.TopoHash != 0) snapshotSkip_.Store(skipKey, snapshotSkipState{evt.TopoHash, Now(), st.areaUUID});
  return Ok();
}

void SnapshotPipeline::parkSnapshot(const snapshotWork& work) {
  parkedSnapshot kept{snapshotWork{}, Now()};
  kept.work.evt = work.evt;
  kept.work.body = work.body;
  kept.work.parkedAt = kept.parkedAt;
  // The payload's size, or for a decoded snapshot a rough size of its lists.
  kept.bytes = work.body ? work.body->payload.size()
                         : 256 * (listSize(work.evt.Devices) + listSize(work.evt.Links) + listSize(work.evt.StubNets) +
                                  work.evt.Interfaces.size()) +
                               1024;
  if (kept.bytes > kMaxParkedBytes) return;  // too large to keep: the next publication shows it
  const std::string key = work.evt.CollectorID + "|" + snapshotAreaKey(work.evt);
  std::lock_guard lock(parkedMu_);
  if (auto old = parked_.find(key); old != parked_.end()) {
    parkedBytes_ -= old->second.bytes;
    parked_.erase(old);
  }
  parkedBytes_ += kept.bytes;
  parked_.emplace(key, std::move(kept));
  while (parked_.size() > kMaxParkedSnapshots || parkedBytes_ > kMaxParkedBytes) {
    auto oldest = parked_.begin();
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->second.parkedAt < oldest->second.parkedAt) oldest = it;
    }
    parkedBytes_ -= oldest->second.bytes;
    parked_.erase(oldest);
  }
}

size_t SnapshotPipeline::parkedCount() const {
  std::lock_guard lock(parkedMu_);
  return parked_.size();
}

std::vector<snapshotWork> SnapshotPipeline::takeAdmittedParked(const Context& ctx) {
  std::vector<std::string> collectors;
  {
    std::lock_guard lock(parkedMu_);
    const Time cutoff = Now() - kParkedSnapshotTTL;
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second.parkedAt < cutoff) {
        parkedBytes_ -= it->second.bytes;
        it = parked_.erase(it);
        continue;
      }
      const std::string& id = it->second.work.evt.CollectorID;
      if (std::find(collectors.begin(), collectors.end(), id) == collectors.end()) collectors.push_back(id);
      ++it;
    }
  }
  std::vector<snapshotWork> out;
  for (const auto& id : collectors) {
    auto got = store_.GetCollectorConfigByName(ctx, id);
    if (!got) continue;  // still unknown, or the database cannot say: kept
    std::lock_guard lock(parkedMu_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second.work.evt.CollectorID == id && collectorAcceptsSnapshot(&*got, &it->second.work.evt)) {
        out.push_back(std::move(it->second.work));
        parkedBytes_ -= it->second.bytes;
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return out;
}

void SnapshotPipeline::markCollectorData(const Context& ctx, const store::CollectorConfig& cfg) {
  // Only the states that say nothing came yet become "running"; "degraded" and "error"
  // belong to whoever runs the collector. Checked by the database in the write itself:
  // `cfg` may be older than a status its runner wrote meanwhile.
  if (auto up = store_.MarkCollectorRunningOnData(ctx, cfg.ID); !up) {
    log_.Debug("failed to update collector status", {logging::Err(up.error()), logging::String("id", cfg.ID)});
  }
  if (auto up = store_.UpdateCollectorLastData(ctx, cfg.ID); !up) {
    log_.Debug("failed to update last_data_at", {logging::Err(up.error()), logging::String("id", cfg.ID)});
  }
}

void SnapshotPipeline::publishSnapshotOutcome(const Context& ctx, snapshotState& st) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;
  if (st.changes.empty()) {
    st.changes.push_back(bus::Change{
        "full_sync", bus::Json{{"area_id", evt.AreaID},
                               {"device_count", listSize(evt.Devices)},
                               {"link_count", listSize(evt.Links)}}});
  }

  bus::DiffEvent diff;
  diff.Type = bus::kDiffEventType;
  diff.Timestamp = Now();
  diff.AreaID = st.areaUUID;
  // The changes are lent to the message and taken back once it is encoded: a copy of
  // every change of a large area cost as much as a fifth of the publishing.
  diff.Changes = std::move(st.changes);
  std::string data;
  bool encoded = true;
  try {
    data = bus::EncodeJSON(diff);
  } catch (const std::exception&) {
    encoded = false;  // nothing to publish
  }
  st.changes = std::move(diff.Changes);
  if (encoded) {
    if (auto s = mb_.Publish(bus::kTopologyDiffSubject, data); !s) {
      log_.Error("failed to publish diff event", {logging::Err(s.error())});
    }
  }

  for (auto& event : st.events) {
    // Lent to the typed form and given back, as the changes above.
    store::TypedTopologyEvent typed{std::move(event)};
    Status published = bus::PublishJSON(mb_, bus::kEventSubject, typed);
    event = std::move(typed.Event);
    if (!published) log_.Warn("failed to publish topology event", {logging::Err(published.error())});
  }

  if (alertEnqueuer_ && !st.events.empty()) alertEnqueuer_->Enqueue(st.events);

  if (!st.events.empty()) {
    if (auto uuid = areaUUIDs_.Load(snapshotAreaKey(evt))) correlator_->triggerCorrelation(ctx, *uuid);
  }
}

}  // namespace lantix::engine
