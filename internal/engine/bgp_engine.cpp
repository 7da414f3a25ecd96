// The engine's BGP road: worker dispatch, target resolution, RIB batches, peer
// state and End-of-RIB, best-path persistence with the diff messages, security
// findings and the next-hop refresh.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/base/fnv.h"
#include "internal/bus/flow.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/subjects.h"
#include "internal/engine/bgp_batch_decode.h"
#include "internal/engine/bgpls/feed.h"
#include "internal/engine/engine.h"
#include "internal/engine/subscriptions.h"
#include "internal/store/errors.h"

namespace lantix::engine {

namespace {

constexpr auto kNHWarnWindow = std::chrono::minutes(15);
constexpr auto kSyncReconcileTimeout = std::chrono::seconds(30);

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

class engineTargetCache : public BGPTargetCache {
 public:
  engineTargetCache(Engine& e, store::Store& st) : e_(e), store_(st) {}
  std::vector<std::string> TargetIDs() const override {
    auto& b = e_.bgpState();
    std::shared_lock lock(b.metaMu);
    std::vector<std::string> out;
    out.reserve(b.targets.size());
    for (const auto& [id, m] : b.targets) out.push_back(id);
    return out;
  }
  Status ReadTarget(const Context& ctx, const std::string& id) override {
    auto t = store_.GetBMPTarget(ctx, id);
    if (!t) return Fail(t.error());
    return Ok();
  }
  void Evict(const std::string& id) override {
    auto& b = e_.bgpState();
    std::unique_lock lock(b.metaMu);
    b.targets.erase(id);
  }

 private:
  Engine& e_;
  store::Store& store_;
};

// The soft memory limit of the process: its address-space limit, when one is set.
uint64_t processMemoryLimit() {
  struct rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace

std::unique_ptr<BGPTargetCache> newEngineBGPTargetCache(Engine& e) {
  return std::make_unique<engineTargetCache>(e, e.storeRef());
}

void Engine::SetBGPHistoryConfig(bool enabled, std::chrono::seconds window, int stormCeiling, int ribBufferCap) {
  if (!enabled) {
    bgpHistory_.reset();
    bgpRIBHistory_.reset();
    return;
  }
  if (window < std::chrono::seconds(0)) window = std::chrono::seconds(0);
  if (stormCeiling < 1) stormCeiling = 1000000;
  bgpHistory_ = newBGPHistoryTap(store_, metrics_, window, stormCeiling, log_);
  bgpRIBHistory_ = newBGPRIBHistoryTap(store_, metrics_, window, stormCeiling, ribBufferCap, log_,
                                       processMemoryLimit());
}

// ---- workers and dispatch ----

void Engine::startBGPWorkers(const Context& ctx) {
  if (!bgpFlow_) {
    std::string id = fmt::format("{:016x}", (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}());
    bgpFlow_ = std::make_unique<bgpFlow>(
        std::move(id), [this](const std::string& p) { (void)mb_.Publish(bus::kBMPCreditSubject, p); },
        log_.Component("engine"));
  }
  bgpCh_.clear();
  for (size_t i = 0; i < kBGPWorkers; ++i) bgpCh_.push_back(std::make_unique<BGPQueue>(kBGPQueueDepth));
  for (size_t i = 0; i < kBGPWorkers; ++i) bgpWorkers_.emplace_back([this, ctx, i] { runBGPWorker(ctx, i); });
  log_.Info("BGP worker pool started",
            {logging::Int("workers", kBGPWorkers), logging::Int("queue_depth", kBGPQueueDepth)});
}

void Engine::runBGPWorker(const Context& ctx, size_t index) {
  for (;;) {
    std::string what;
    bool crashed = false;
    try {
      // The body: take items until the context ends.
      std::vector<bgpWork> run;
      for (;;) {
        auto item = bgpCh_[index]->Pop(ctx);
        if (!item) break;
        if (!startsWith(item->subject, bus::kBGPRIBPrefix)) {
          handleBGPMessage(ctx, item->subject, item->data);
          if (item->flowSession != 0) bgpFlow_->Done(item->flowSession, item->flowSeq);
          continue;
        }
        // A run of one subject's RIB batches waiting behind this one is worked as one
        // batch: exporters send a prefix to a message, and each batch's fixed cost
        // (target, scope lock, selection, the writer's turn) would otherwise be paid
        // per prefix. The run stops at anything else, so order is kept.
        run.clear();
        run.push_back(std::move(*item));
        size_t bytes = run.back().data.size();
        while (run.size() < kBGPRunItems && bytes < kBGPRunBytes) {
          auto next = bgpCh_[index]->TryPopIf([&](const bgpWork& w) { return w.subject == run.front().subject; });
          if (!next) break;
          bytes += next->data.size();
          run.push_back(std::move(*next));
        }
        handleBGPRIBRun(ctx, run);
        bgpHandled_.fetch_add(run.size());
        for (const auto& w : run) {
          if (w.flowSession != 0) bgpFlow_->Done(w.flowSession, w.flowSeq);
        }
      }
    } catch (const std::exception& e) {
      what = e.what();
      crashed = true;
    } catch (...) {
      what = "unknown exception";
      crashed = true;
    }
    if (crashed) {
      log_.Error("recovered panic, restarting worker", {logging::Panic(what), logging::String("task", "bgp-worker"),
                                                        logging::Stack(logging::CurrentStack())});
    }
    if (ctx.Done()) return;
    ctx.SleepFor(kWorkerRestartDelay);
    if (ctx.Done()) return;
  }
}

void Engine::dispatchBGP(const Context& ctx, const std::string& subject, std::string_view data) {
  if (bgpCh_.empty()) return;
  if (subject == bus::kBGPProbeSubject) {
    bgpFlow_->Probe(data);
    return;
  }
  // Statistics and the engine's own diffs are no work of the BGP road: they are not
  // queued, so they never wait in the bus's buffer behind the road's work.
  if (!startsWith(subject, bus::kBGPRIBPrefix) && !startsWith(subject, bus::kBGPPeerPrefix) &&
      !startsWith(subject, bus::kBGPSyncPrefix) && !startsWith(subject, bus::kEVPNRIBPrefix) &&
      !startsWith(subject, bus::kBGPLSRIBPrefix)) {
    return;
  }
  bgpWork work{subject, std::string(data)};
  const size_t idx = bgpQueueIndex(data);
  if (auto f = bus::ReadFlowPrefix(data); f && f->Session != 0) {
    work.flowSession = f->Session;
    work.flowSeq = f->Seq;
    bgpFlow_->Received(f->Session, f->Seq);
    // A numbered item is within its session's credit: queued at once, so that a slow
    // worker holds back only its own sessions (through their credit) and never the
    // delivery of everything else on this subscription (other targets, probes, peer
    // events), which would otherwise pile up in the bus's buffer until it overflows.
    bgpCh_[idx]->PushCredited(std::move(work));
    return;
  }
  // Peer events are few (one per peer and session change) and must not wait behind
  // credited batches either; batches of a sender without credit wait for room.
  if (startsWith(subject, bus::kBGPPeerPrefix)) {
    bgpCh_[idx]->PushCredited(std::move(work));
    return;
  }
  (void)bgpCh_[idx]->Push(ctx, std::move(work));
}

void Engine::handleBGPMessage(const Context& ctx, const std::string& subject, std::string_view data) {
  if (startsWith(subject, bus::kBGPRIBPrefix)) {
    handleBGPRIBUpdate(ctx, data);
  } else if (startsWith(subject, bus::kBGPPeerPrefix)) {
    handleBGPPeerState(ctx, data);
  } else if (startsWith(subject, bus::kBGPSyncPrefix)) {
    handleBGPSync(ctx, data);
  } else if (startsWith(subject, bus::kEVPNRIBPrefix)) {
    handleEVPNRIB(ctx, data);
  } else if (startsWith(subject, bus::kBGPLSRIBPrefix)) {
    bgpls_->HandleRIB(ctx, data);
  } else {
    // Statistics and the engine's own diffs are not this road's business.
    return;
  }
  bgpHandled_.fetch_add(1);
}

Status Engine::subscribeBGP(const Context& ctx) {
  auto sub = mb_.Subscribe("lantix.bgp.>", safeHandler(log_, "bgp", [this, ctx](const std::string& s, std::string_view d) {
                             dispatchBGP(ctx, s, d);
                           }));
  if (!sub) return Fail(Wrap(sub.error(), "subscribe to bgp events"));
  bgpSubs_.push_back(std::move(*sub));
  // EVPN batches run on their target's BGP worker, in order with its other messages.
  auto evpn = mb_.Subscribe(std::string(bus::kEVPNRIBPrefix) + ">",
                            safeHandler(log_, "evpn", [this, ctx](const std::string& s, std::string_view d) {
                              dispatchBGP(ctx, s, d);
                            }));
  if (!evpn) return Fail(Wrap(evpn.error(), "subscribe to evpn routes"));
  bgpSubs_.push_back(std::move(*evpn));
  // BGP-LS batches likewise: a target's on its worker, all peers' on one worker.
  auto bgpls = mb_.Subscribe(std::string(bus::kBGPLSRIBPrefix) + ">",
                             safeHandler(log_, "bgpls", [this, ctx](const std::string& s, std::string_view d) {
                               dispatchBGP(ctx, s, d);
                             }));
  if (!bgpls) return Fail(Wrap(bgpls.error(), "subscribe to bgpls objects"));
  bgpSubs_.push_back(std::move(*bgpls));
  auto lsPeer = mb_.Subscribe(bus::kBGPLSPeerUpdatedSubject,
                              safeHandler(log_, "bgpls-peer-updated", [this](const std::string&, std::string_view d) {
                                bgpls_->HandlePeerUpdated(d);
                              }));
  if (!lsPeer) return Fail(Wrap(lsPeer.error(), "subscribe to bgpls peer updates"));
  bgpSubs_.push_back(std::move(*lsPeer));
  auto cfg = mb_.Subscribe(bus::kBMPTargetUpdatedSubject,
                           safeHandler(log_, "bmp-target-updated",
                                       [this](const std::string&, std::string_view d) { handleBMPTargetUpdated(d); }));
  if (!cfg) return Fail(Wrap(cfg.error(), "subscribe to bmp target updates"));
  bgpSubs_.push_back(std::move(*cfg));
  return Ok();
}

// ---- targets ----

Result<bgpTargetMeta> Engine::resolveBGPTarget(const Context& ctx, const std::string& targetID) {
  {
    std::shared_lock lock(bgp_->metaMu);
    if (auto it = bgp_->targets.find(targetID); it != bgp_->targets.end()) return it->second;
  }
  auto t = store_.GetBMPTarget(ctx, targetID);
  if (!t) return Fail(Wrap(t.error(), "get bmp target " + targetID));
  bgpTargetMeta m;
  m.ASID = t->ASID;
  m.RDID = t->RoutingDomainID;
  m.DeviceID = t->DeviceID.value_or("");
  m.RIBMode = t->RIBMode;
  if (auto as = store_.GetAS(ctx, t->ASID)) m.LocalAS = as->ASN;
  m.HistoryMode = t->HistoryMode;
  m.HistoryFilter = parseHistoryFilter(t->HistoryPrefixFilter);
  if (m.HistoryMode == "full" && m.HistoryFilter.empty()) {
    log_.Info("BMP target records full RIB history without a history_prefix_filter: DFZ-scale churn can exceed "
              "bgp_history.storm_ceiling_per_hour and history then goes incomplete (suppression is ledgered \u2014 "
              "GET /bgp/history/blind-spots); scope with history_prefix_filter or raise the ceiling "
              "(docs/deployment.md \u00a7 Memory and disk sizing at DFZ scale)",
              {logging::String("target_id", targetID)});
  }
  std::optional<bgpTargetMeta> moved;
  {
    std::unique_lock lock(bgp_->metaMu);
    bgp_->targets[targetID] = m;
    auto [it, fresh] = bgp_->lastPlacement.try_emplace(targetID, m);
    if (!fresh) {
      const bgpTargetMeta& old = it->second;
      if (old.ASID != m.ASID || old.RDID != m.RDID || old.DeviceID != m.DeviceID) moved = old;
      it->second = m;
    }
  }
  if (moved) purgeMovedTarget(ctx, targetID, *moved);
  return m;
}

TargetDeviceMap Engine::buildTargetDeviceMap() const {
  TargetDeviceMap out;
  std::shared_lock lock(bgp_->metaMu);
  for (const auto& [id, m] : bgp_->targets) {
    if (!m.DeviceID.empty()) out.emplace(id, m.DeviceID);
  }
  return out;
}

std::string Engine::scopeFallbackDevice(const std::string& asID, const std::string& rdID) const {
  // Deterministic among the scope's devices: the lowest ID.
  std::string best;
  std::shared_lock lock(bgp_->metaMu);
  for (const auto& [id, m] : bgp_->targets) {
    if (m.DeviceID.empty() || m.ASID != asID || m.RDID != rdID) continue;
    if (best.empty() || m.DeviceID < best) best = m.DeviceID;
  }
  return best;
}

void Engine::handleBMPTargetUpdated(std::string_view data) {
  std::string id;
  if (auto doc = bus::DecodeJSON<bus::Json>(data); doc && doc->is_object()) {
    if (auto it = doc->find("id"); it != doc->end() && it->is_string()) id = it->get<std::string>();
  }
  evpnTargetUpdated(id);
  bgpls_->Nudge();
  std::unique_lock lock(bgp_->metaMu);
  if (id.empty()) {
    bgp_->targets.clear();
    lock.unlock();
    log_.Info("invalidated all BGP target metadata caches");
    return;
  }
  bgp_->targets.erase(id);
  lock.unlock();
  log_.Info("invalidated BGP target metadata cache", {logging::String("target_id", id)});
}

void Engine::purgeMovedTarget(const Context& ctx, const std::string& targetID, const bgpTargetMeta& old) {
  if (old.ASID.empty() && old.RDID.empty()) return;
  const auto shards = bgpScopeShards(old.ASID, old.RDID);
  bgpScopeWriter& writer = bgpWriter(shards.front().get());
  // The old device keeps its best paths in this scope only while another target of
  // the same scope still reports for it.
  bool deviceStays = false;
  if (!old.DeviceID.empty()) {
    std::shared_lock meta(bgp_->metaMu);
    for (const auto& [id, m] : bgp_->targets) {
      if (id != targetID && m.DeviceID == old.DeviceID && m.ASID == old.ASID && m.RDID == old.RDID) {
        deviceStays = true;
      }
    }
  }
  size_t removed = 0, upserts = 0, deletions = 0;
  for (const auto& scope : shards) {
    bgpDelta delta;
    bgpPrefixSet affected;
    writer.waitForRoom();
    bgpWriteTicket ticket;
    {
      std::lock_guard lock(scope->mu);
      ticket = bgpWriteTicket(writer);
      std::vector<bgpCandidateKey> keys;
      for (const auto& [k, prefixes] : scope->peerPrefixes) {
        if (k.TargetID == targetID) keys.push_back(k);
      }
      for (const auto& k : keys) {
        for (auto& [p, c] : scope->removeKey(k)) {
          affected.insert(p);
          ++removed;
        }
      }
      TargetDeviceMap devices = buildTargetDeviceMap();
      if (!old.DeviceID.empty() && !deviceStays) {
        for (auto& k : scope->eraseDeviceBestPaths(bgppath::SharedText(old.DeviceID))) {
          affected.erase(bgppath::SharedText(k.Prefix));
          delta.deletes.push_back(std::move(k));
        }
        // The moved target no longer maps the old device here.
        for (auto it = devices.begin(); it != devices.end();) {
          if (it->second == old.DeviceID) it = devices.erase(it);
          else ++it;
        }
      }
      auto rc = scope->recomputeBestPaths(old.ASID, old.RDID, old.LocalAS, affected, devices);
      delta.upserts = std::move(rc.upserts);
      delta.deletes.insert(delta.deletes.end(), rc.deletes.begin(), rc.deletes.end());
      delta.rib = scope->snapshotRIBEntries(affected, devices);
    }
    upserts += delta.upserts.size();
    deletions += delta.deletes.size();
    bgpHistoryDelta hist;
    for (const auto& u : delta.upserts) hist.changed.push_back(std::make_shared<const store::BGPBestPath>(u));
    hist.removed = delta.deletes;
    hist.timestamp = Now();
    persistBGPBestPathDeltas(ctx, old.ASID, old.RDID, delta, scope.get(), std::move(ticket));
    if (bgpHistory_ && old.HistoryMode != "off") bgpHistory_->record(targetID, old, old.ASID, old.RDID, true, hist);
  }
  log_.Info("BMP target moved: purged its paths from the previous scope",
            {logging::String("target_id", targetID), logging::Int("candidates", removed),
             logging::Int("upserts", upserts), logging::Int("deletions", deletions)});
}

// ---- RIB batches ----

void Engine::handleBGPRIBUpdate(const Context& ctx, std::string_view data) {
  auto decoded = decodeBGPRIBBatch(data);
  if (!decoded) {
    log_.Warn("failed to decode BGP RIB update batch", {logging::Err(decoded.error())});
    return;
  }
  handleBGPRIBBatch(ctx, *decoded);
  recycleBGPUpdates(decoded->Updates);
}

void Engine::handleBGPRIBRun(const Context& ctx, const std::vector<bgpWork>& run) {
  // The run's items are decoded at once, each part of them by one helper; they are
  // joined and worked in their order.
  std::vector<std::optional<Result<bus::BGPRIBUpdateBatch>>> decoded(run.size());
  const size_t parts = std::min(run.size(), bgpShards_);
  bgpPool().run(parts, [&](size_t part) {
    for (size_t i = part; i < run.size(); i += parts) decoded[i].emplace(decodeBGPRIBBatch(run[i].data));
  });
  std::optional<bus::BGPRIBUpdateBatch> joined;
  for (auto& slot : decoded) {
    auto& b = *slot;
    if (!b) {
      log_.Warn("failed to decode BGP RIB update batch", {logging::Err(b.error())});
      continue;
    }
    if (joined && joined->TargetID == b->TargetID) {
      // Later updates follow earlier ones, as if one batch had carried them all; the
      // batch's time is its last part's.
      auto& to = joined->Updates;
      to.insert(to.end(), std::make_move_iterator(b->Updates.begin()), std::make_move_iterator(b->Updates.end()));
      joined->Timestamp = b->Timestamp;
      continue;
    }
    if (joined) {
      handleBGPRIBBatch(ctx, *joined);
      recycleBGPUpdates(joined->Updates);
    }
    joined = std::move(*b);
  }
  if (joined) {
    handleBGPRIBBatch(ctx, *joined);
    recycleBGPUpdates(joined->Updates);
  }
}

void Engine::handleBGPRIBBatch(const Context& ctx, bus::BGPRIBUpdateBatch& batch) {
  if (batch.TargetID.empty() || batch.Updates.empty()) return;
  auto meta = resolveBGPTarget(ctx, batch.TargetID);
  if (!meta) {
    log_.Debug("failed to resolve BGP target",
               {logging::Err(meta.error()), logging::String("target_id", batch.TargetID)});
    return;
  }
  if (meta->RIBMode == "none") return;
  if (meta->DeviceID.empty()) {
    log_.Warn("BMP target has no linked device_id \u2014 skipping best-path computation. Link the target to a "
              "device via the API.",
              {logging::String("target_id", batch.TargetID)});
    return;
  }
  const size_t shards = bgpShards_;
  if (shards == 1) {
    const size_t total = handleBGPRIBShard(ctx, batch, *meta, 0);
    if (metrics_) metrics_->SetBGPCandidates(meta->ASID + "/" + meta->RDID, static_cast<double>(total));
    return;
  }
  // Each prefix group takes the batch's updates of its prefixes, in the batch's order,
  // so a prefix's updates are folded in the order they came; the groups share nothing
  // a prefix's selection depends on, and are worked at once.
  std::vector<bus::BGPRIBUpdateBatch> parts(shards);
  for (auto& part : parts) {
    part.Type = batch.Type;
    part.Timestamp = batch.Timestamp;
    part.Network = batch.Network;
    part.ASN = batch.ASN;
    part.RouterIP = batch.RouterIP;
    part.TargetID = batch.TargetID;
    part.Updates.reserve(batch.Updates.size() / shards + 16);
  }
  for (auto& u : batch.Updates) parts[bgpShardOf(u.Prefix)].Updates.push_back(std::move(u));
  batch.Updates.clear();
  std::vector<size_t> totals(shards, 0);
  bgpPool().run(shards, [&](size_t i) {
    if (!parts[i].Updates.empty()) totals[i] = handleBGPRIBShard(ctx, parts[i], *meta, static_cast<uint32_t>(i));
  });
  size_t total = 0;
  for (size_t i = 0; i < shards; ++i) {
    if (parts[i].Updates.empty()) {
      auto scope = bgp_->getOrCreateScope(meta->ASID, meta->RDID, static_cast<uint32_t>(i));
      std::lock_guard lock(scope->mu);
      totals[i] = scope->candidateCount();
    }
    total += totals[i];
  }
  for (auto& part : parts) recycleBGPUpdates(part.Updates);
  if (metrics_) metrics_->SetBGPCandidates(meta->ASID + "/" + meta->RDID, static_cast<double>(total));
}

size_t Engine::handleBGPRIBShard(const Context& ctx, bus::BGPRIBUpdateBatch& batch_, const bgpTargetMeta& meta_,
                                 uint32_t shard) {
  bus::BGPRIBUpdateBatch* const batch = &batch_;
  const bgpTargetMeta* const meta = &meta_;
  // Candidates are built before the scope is locked: next-hop look-ups may reach
  // the database, under a short deadline of their own.
  bgpBatchCandidates cands;
  {
    auto routerID = [&](std::string_view peerIP) {
      std::shared_lock lock(bgp_->metaMu);
      auto it = bgp_->peers.find(bgpEngineState::peerKey(batch->TargetID, peerIP));
      return it == bgp_->peers.end() ? std::string() : it->second.PeerRouterID;
    };
    auto [nhctx, nhcancel] = Context::WithTimeout(ctx, kNextHopLookupTimeout);
    const std::function<bgpNextHopFacts(std::string_view)> resolve = [&](std::string_view nextHop) {
      bgpNextHopFacts f;
      auto [device, found] = nhResolver_->Resolve(nhctx, nextHop);
      f.ok = found;
      if (found) {
        f.device = bgppath::SharedText(device);
        f.cost = nhResolver_->IGPCost(nhctx, meta->DeviceID, device);
      }
      return f;
    };
    cands = buildBatchCandidates(*batch, meta->LocalAS, routerID, nhResolver_ ? &resolve : nullptr);
    nhcancel();
  }
  const int64_t announcements = cands.announcements, unresolved = cands.unresolved, ebgp = cands.ebgp;

  auto scope = bgp_->getOrCreateScope(meta->ASID, meta->RDID, shard);
  bgpPrefixSet changed;
  bgpDelta delta;
  bgpRecomputeResult rc;
  std::pair<std::vector<bgpMOASFinding>, std::vector<std::string>> moas;
  size_t total = 0;
  TargetDeviceMap devices;
  // The batch's writes go to the scope's writer in the order the scope computed them;
  // this worker goes on with its next batch while they are written. Every group of a
  // scope hands its rows to group 0's writer: a prefix stays in one group, so its rows
  // still go in the order its group computed them.
  bgpScopeWriter& writer =
      bgpWriter(shard == 0 ? scope.get() : bgp_->getOrCreateScope(meta->ASID, meta->RDID, 0).get());
  writer.waitForRoom();
  bgpWriteTicket ticket;
  {
    std::lock_guard lock(scope->mu);
    ticket = bgpWriteTicket(writer);
    bgpBatchFold fold = foldBatch(*scope, *batch, cands.built);
    changed = std::move(fold.changed);
    delta.ribDeletes = std::move(fold.ribDeletes);
    devices = buildTargetDeviceMap();
    // A new path of one peer writes its own row and those whose selection turned, not
    // every other peer's row of the prefix again.
    auto outcome = scope->recomputeBatch(meta->ASID, meta->RDID, meta->LocalAS, changed, devices, fold.written);
    rc = std::move(outcome.rc);
    moas = std::move(outcome.moas);
    delta.rib = std::move(outcome.rib);
    total = scope->candidateCount();
  }
  reportBGPLoopOffers(meta->LocalAS, rc.loops);
  emitBGPSecurityEvents(ctx, meta->ASID, meta->RDID, scopeFallbackDevice(meta->ASID, meta->RDID), moas.first,
                        moas.second, rc.loops);
  if (nhResolver_) accumulateNHWarn(batch->TargetID, announcements, unresolved, ebgp);

  delta.upserts = std::move(rc.upserts);
  delta.deletes = std::move(rc.deletes);
  bgpHistoryDelta hist;
  if (bgpHistory_ && meta->HistoryMode != "off") {
    hist.changed.reserve(delta.upserts.size());
    for (const auto& u : delta.upserts) hist.changed.push_back(std::make_shared<const store::BGPBestPath>(u));
    hist.removed = delta.deletes;
    hist.timestamp = batch->Timestamp;
  }
  // The RIB recorder keeps its own copy of the rows when it records them.
  const bool ribHistory = bgpRIBHistory_ && meta->HistoryMode == "full";
  bgpRIBHistoryDelta ribHist;
  if (ribHistory) ribHist = bgpRIBHistoryDelta{delta.rib, delta.ribDeletes, batch->Timestamp};
  if (!delta.empty()) ticket.fill(meta->ASID, meta->RDID, std::move(delta), scope.get());
  if (bgpHistory_ && meta->HistoryMode != "off") {
    bgpHistory_->record(batch->TargetID, *meta, meta->ASID, meta->RDID, false, hist);
  }
  if (ribHistory) bgpRIBHistory_->record(batch->TargetID, *meta, meta->ASID, meta->RDID, std::move(ribHist));
  return total;
}

void Engine::accumulateNHWarn(const std::string& targetID, int64_t announcements, int64_t unresolved, int64_t ebgp) {
  if (announcements == 0) return;
  std::lock_guard lock(nhWarnMu_);
  auto [it, fresh] = nhWarn_.try_emplace(targetID);
  nhWarnState& s = it->second;
  if (fresh) s.windowStart = Now();
  s.announcements += announcements;
  s.unresolved += unresolved;
  s.ebgp += ebgp;
  if (Now() - s.windowStart < kNHWarnWindow) return;
  if (s.announcements >= 20 && s.announcements < 10 * s.unresolved) {
    std::vector<logging::Field> fields{logging::Int("unresolved", s.unresolved), logging::Int("total", s.announcements),
                                       logging::Duration("window", kNHWarnWindow),
                                       logging::String("target_id", targetID)};
    if (s.announcements < 2 * s.ebgp) {
      log_.Log(logging::Level::kWarn, "BGP next-hop resolution: many next-hops unresolved over the last window. On an eBGP edge this "
                "usually means the external interfaces are not yet discovered \u2014 wait for SNMP enrichment, or "
                "add the edge subnets to discovery.",
                std::span<const logging::Field>(fields));
    } else {
      log_.Log(logging::Level::kWarn, "BGP next-hop resolution: many next-hops unresolved over the last window. Ensure next-hop-self is "
                "configured on route reflectors, or wait for SNMP enrichment to discover external interfaces.",
                std::span<const logging::Field>(fields));
    }
  }
  s.announcements = s.unresolved = s.ebgp = 0;
  s.windowStart = Now();
}

// ---- peer state and End-of-RIB ----

void Engine::handleBGPPeerState(const Context& ctx, std::string_view data) {
  auto evt = bus::DecodeJSON<bus::BGPPeerStateEvent>(data);
  if (!evt) {
    log_.Warn("failed to decode BGP peer state event", {logging::Err(evt.error())});
    return;
  }
  if (evt->TargetID.empty()) return;
  if (evt->State == bus::kBGPPeerStateDown) evpnPeerDown(ctx, evt->TargetID, evt->PeerIP);
  auto meta = resolveBGPTarget(ctx, evt->TargetID);
  if (!meta) {
    log_.Debug("failed to resolve BGP target for peer state",
               {logging::Err(meta.error()), logging::String("target_id", evt->TargetID)});
    return;
  }
  const std::string pkey = bgpEngineState::peerKey(evt->TargetID, evt->PeerIP);
  if (evt->State == bus::kBGPPeerStateUp) {
    bgpPeerMeta pm{evt->PeerRouterID, evt->PeerAS == meta->LocalAS ? "ibgp" : "ebgp"};
    {
      std::unique_lock lock(bgp_->metaMu);
      bgp_->peers[pkey] = pm;
    }
    log_.Debug("BGP peer up, cached metadata",
               {logging::String("peer_ip", evt->PeerIP), logging::String("peer_type", pm.PeerType),
                logging::String("router_id", pm.PeerRouterID)});
    return;
  }
  if (meta->RIBMode == "none" || meta->DeviceID.empty()) return;

  // Every prefix group drops the peer's paths and recomputes what they touched, at
  // once; the peer's rows are purged only after every group's writes.
  const auto shards = bgpScopeShards(meta->ASID, meta->RDID);
  bgpScopeWriter& writer = bgpWriter(shards.front().get());
  struct groupOutcome {
    std::vector<ribDeleteKey> ribDeletes;
    std::set<std::string> purge;
    std::vector<store::BGPRIBEntry> rib;
    size_t affected = 0, upserts = 0, deletions = 0;
  };
  std::vector<groupOutcome> outcomes(shards.size());
  bgpPool().run(shards.size(), [&](size_t i) {
    bgpScopeState* const scope = shards[i].get();
    groupOutcome& out = outcomes[i];
    bgpPrefixSet affected;
    bgpRecomputeResult rc;
    std::pair<std::vector<bgpMOASFinding>, std::vector<std::string>> moas;
    writer.waitForRoom();
    bgpWriteTicket ticket;
    {
      std::lock_guard lock(scope->mu);
      ticket = bgpWriteTicket(writer);
      std::vector<bgpCandidateKey> keys;
      for (const auto& [k, prefixes] : scope->peerPrefixes) {
        if (k.TargetID == evt->TargetID && k.PeerIP == evt->PeerIP) keys.push_back(k);
      }
      for (const auto& k : keys) {
        for (auto& [p, c] : scope->removeKey(k)) {
          affected.insert(p);
          out.ribDeletes.push_back({"", evt->PeerIP, p.str(), k.PathID});
          if (!c->SourcePeerID.empty()) out.purge.insert(c->SourcePeerID.str());
        }
      }
      TargetDeviceMap devices = buildTargetDeviceMap();
      rc = scope->recomputeBestPaths(meta->ASID, meta->RDID, meta->LocalAS, affected, devices);
      moas = scope->collectMOAS(affected, devices);
      out.rib = scope->snapshotRIBEntries(affected, devices);
    }
    reportBGPLoopOffers(meta->LocalAS, rc.loops);
    emitBGPSecurityEvents(ctx, meta->ASID, meta->RDID, scopeFallbackDevice(meta->ASID, meta->RDID), moas.first,
                          moas.second, rc.loops);
    out.affected = affected.size();
    out.upserts = rc.upserts.size();
    out.deletions = rc.deletes.size();
    bgpDelta delta;
    delta.upserts = std::move(rc.upserts);
    delta.deletes = std::move(rc.deletes);
    delta.rib = out.rib;
    bgpHistoryDelta hist;
    if (bgpHistory_ && meta->HistoryMode != "off") {
      for (const auto& u : delta.upserts) hist.changed.push_back(std::make_shared<const store::BGPBestPath>(u));
      hist.removed = delta.deletes;
      hist.timestamp = evt->Timestamp;
    }
    // Waits for the writes queued before it too, so that the peer's purge below comes
    // after every write of its rows.
    persistBGPBestPathDeltas(ctx, meta->ASID, meta->RDID, delta, scope, std::move(ticket));
    if (bgpHistory_ && meta->HistoryMode != "off") {
      // A peer's loss closes the intervals of the best paths it took away.
      bgpHistory_->record(evt->TargetID, *meta, meta->ASID, meta->RDID, true, hist);
    }
  });
  {
    std::unique_lock lock(bgp_->metaMu);
    bgp_->peers.erase(pkey);
  }
  std::set<std::string> purge;
  std::vector<ribDeleteKey> ribDeletes;
  std::vector<store::BGPRIBEntry> rib;
  size_t affected = 0, upserts = 0, deletions = 0;
  for (auto& o : outcomes) {
    purge.merge(o.purge);
    ribDeletes.insert(ribDeletes.end(), std::make_move_iterator(o.ribDeletes.begin()),
                      std::make_move_iterator(o.ribDeletes.end()));
    rib.insert(rib.end(), std::make_move_iterator(o.rib.begin()), std::make_move_iterator(o.rib.end()));
    affected += o.affected;
    upserts += o.upserts;
    deletions += o.deletions;
  }
  log_.Info("BGP peer down, recomputed best-paths",
            {logging::String("peer_ip", evt->PeerIP), logging::Int("affected_prefixes", affected),
             logging::Int("upserts", upserts), logging::Int("deletions", deletions)});
  for (const auto& id : purge) {
    if (auto s = store_.DeleteBGPRIBEntriesByPeer(ctx, id); !s) {
      log_.Warn("failed to delete RIB entries for downed peer", {logging::Err(s.error()), logging::String("peer_id", id)});
    }
  }
  if (bgpRIBHistory_ && meta->HistoryMode == "full") {
    bgpRIBHistory_->record(evt->TargetID, *meta, meta->ASID, meta->RDID,
                           bgpRIBHistoryDelta{std::move(rib), std::move(ribDeletes), evt->Timestamp});
  }
}

void Engine::handleBGPSync(const Context& ctx, std::string_view data) {
  auto evt = bus::DecodeJSON<bus::BGPRIBSyncEvent>(data);
  if (!evt) {
    log_.Warn("failed to decode BGP sync event", {logging::Err(evt.error())});
    return;
  }
  log_.Info("BGP End-of-RIB sync complete",
            {logging::String("target_id", evt->TargetID), logging::String("router_ip", evt->RouterIP),
             logging::Int("prefix_count_ipv4", evt->PrefixCountIPv4),
             logging::Int("prefix_count_ipv6", evt->PrefixCountIPv6)});
  if (evt->TargetID.empty() || evt->SessionStart <= 0) return;
  // A dump with batches missing here must not sweep what they would have refreshed.
  if (auto f = bus::ReadFlowPrefix(data); f && f->Session != 0 && bgpFlow_ && bgpFlow_->Gapped(f->Session)) {
    log_.Error("BGP End-of-RIB sync ignored: batches of its dump never arrived; the session is reset and sent again",
               {logging::String("target_id", evt->TargetID), logging::String("router_ip", evt->RouterIP)});
    return;
  }
  evpn_->agg.reconcileTarget(evt->TargetID, evt->SessionStart);
  // The sweep judges rows by their last write: the writes already handed over go first.
  flushBGPWrites();
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kSyncReconcileTimeout);
  // Rows carry the database's clock (last_seen), so the cut-off is the session's start
  // as the database saw it (the target's last connection), never the BMP host's clock
  // in session_start: a host running ahead would sweep fresh rows, one running behind
  // would keep stale ones. A newer session's start is a sound cut-off too: it re-sends
  // its whole table, and the older session's peers went down with it.
  auto target = store_.GetBMPTarget(c, evt->TargetID);
  Result<int64_t> removed = 0;
  if (!target) {
    removed = Fail(target.error());
  } else if (!target->LastConnected) {
    log_.Warn("BMP target has no recorded session start: stale RIB entries kept",
              {logging::String("target_id", evt->TargetID)});
  } else {
    removed = store_.DeleteStaleBGPRIBEntriesByTarget(c, evt->TargetID, *target->LastConnected);
  }
  cancel();
  if (!removed) {
    log_.Warn("failed to reconcile RIB entries against completed dump",
              {logging::Err(removed.error()), logging::String("target_id", evt->TargetID)});
  } else if (*removed > 0) {
    log_.Info("reconciled RIB entries against completed dump (withdrawn while unrecordable)",
              {logging::Int("removed", *removed), logging::String("target_id", evt->TargetID)});
  }
}

// ---- persistence and diffs ----

// Deltas waiting for the writer: past this many rows the workers wait. The writer
// has kBGPWriteLanes lanes (prefix groups), each committing its own transactions on
// its own pooled connection; one transaction of a lane takes the parts that are ready
// up to kBGPLaneTxRows rows. One server process inserts a few tens of thousands of
// rows a second (each best path also goes into six indexes), so a full table needs
// several at once; since the best paths' references are checked per statement, the
// lanes do not queue on the same parent rows.
constexpr size_t kBGPQueuedRows = 192 * 1024;
constexpr size_t kBGPLaneTxRows = 8 * 1024;
constexpr size_t kBGPWriteLanes = 8;
// The history recorders partition their keys as the workers and this writer do.
static_assert(kHistoryGroups == kBGPScopeShards && kHistoryLanes == kBGPWriteLanes);
// How long a write is tried again while the store is unavailable.
constexpr auto kBGPWriteRetryLimit = std::chrono::minutes(5);

bgpScopeWriter& Engine::bgpWriter(const bgpScopeState* scope) {
  std::lock_guard lock(bgpWritersMu_);
  auto& w = bgpWriters_[scope];
  if (!w) {
    w = std::make_unique<bgpScopeWriter>([this](std::vector<bgpQueuedDelta>& items) { writeBGPDeltas(items); },
                                         kBGPQueuedRows, kBGPLaneTxRows, kBGPWriteLanes);
  }
  return *w;
}

uint32_t Engine::bgpShardOf(std::string_view prefix) const {
  // The writer's own prefix hash: with its lanes a multiple of the groups, each lane
  // takes the rows of one group.
  return bgpShards_ == 1 ? 0 : static_cast<uint32_t>(bgpPrefixGroup(prefix, bgpShards_));
}

std::vector<std::shared_ptr<bgpScopeState>> Engine::bgpScopeShards(const std::string& asID, const std::string& rdID) {
  std::vector<std::shared_ptr<bgpScopeState>> out;
  out.reserve(bgpShards_);
  for (size_t i = 0; i < bgpShards_; ++i) out.push_back(bgp_->getOrCreateScope(asID, rdID, static_cast<uint32_t>(i)));
  return out;
}

std::shared_ptr<bgpScopeState> Engine::bgpScopeOf(const std::string& asID, const std::string& rdID,
                                                  std::string_view prefix) {
  return bgp_->getOrCreateScope(asID, rdID, bgpShardOf(prefix));
}

bgpShardPool& Engine::bgpPool() {
  // The workers take one group of each batch themselves: the helpers take the rest.
  std::call_once(bgpPoolOnce_, [this] { bgpPool_ = std::make_unique<bgpShardPool>(bgpShards_ - 1); });
  return *bgpPool_;
}

void Engine::flushBGPWrites() {
  std::vector<bgpScopeWriter*> writers;
  {
    std::lock_guard lock(bgpWritersMu_);
    for (auto& [s, w] : bgpWriters_) writers.push_back(w.get());
  }
  for (auto* w : writers) w->flush();
}

bool Engine::persistBGPBestPathDeltas(const Context& ctx, const std::string& asID, const std::string& rdID,
                                      const bgpDelta& delta, bgpScopeState* scope, bgpWriteTicket ticket) {
  (void)ctx;  // the writer's transaction is not cut short by the caller's end
  if (!scope) {
    std::vector<bgpQueuedDelta> one(1);
    one[0].asID = asID;
    one[0].rdID = rdID;
    one[0].delta = delta;
    writeBGPDeltas(one);
    return one[0].ok;
  }
  if (!ticket.valid()) {
    bgpScopeWriter& writer = bgpWriter(scope);
    writer.waitForRoom();
    ticket = bgpWriteTicket(writer);
  }
  // The ticket's writer: a prefix group's rows go through its scope's group 0 writer.
  bgpScopeWriter& writer = *ticket.writer();
  auto outcome = std::make_shared<bool>(false);
  const uint64_t seq = ticket.fill(asID, rdID, delta, scope, outcome);
  writer.waitFor(seq);
  return *outcome;
}

void Engine::writeBGPDeltas(std::vector<bgpQueuedDelta>& items) {
  std::vector<bgpQueuedDelta*> live;
  for (auto& it : items) {
    it.ok = it.delta.empty();
    if (!it.ok) live.push_back(&it);
  }
  if (live.empty()) return;
  const std::string& asID = live.front()->asID;
  const std::string& rdID = live.front()->rdID;
  // Several deltas go as their combined effect; a single one as it is. The lists are
  // this writer's own: the statements may sort them in place, and a retry writes the
  // same rows again.
  bgpDelta merged;
  if (live.size() > 1) {
    std::vector<const bgpDelta*> deltas;
    deltas.reserve(live.size());
    for (auto* it : live) deltas.push_back(&it->delta);
    merged = mergeBGPDeltas(deltas);
  } else {
    merged = live.front()->delta;
  }
  // The rows go as one transaction: a prefix's best paths and RIB rows commit together
  // (the writer's lanes cut the work by prefix, each lane calling this on its own).
  auto once = [&](bgpDelta& d) {
    return runTxWithRetryPath(Context::Background(), "bgp", [&](store::Store& tx) -> Status {
      if (!d.upserts.empty()) {
        if (auto s = tx.UpsertBGPBestPathBatch(Context::Background(), d.upserts); !s) {
          return Fail(Wrap(s.error(), "upsert bgp best paths"));
        }
      }
      for (const auto& k : d.deletes) {
        if (auto s = tx.DeleteBGPBestPath(Context::Background(), asID, rdID, k.Prefix, k.DeviceID); !s) {
          if (store::IsRetryable(s.error())) return s;
          log_.Debug("delete bgp best path in tx", {logging::Err(s.error()), logging::String("prefix", k.Prefix),
                                                    logging::String("device_id", k.DeviceID)});
        }
      }
      if (!d.rib.empty()) {
        if (auto s = tx.UpsertBGPRIBEntryBatch(Context::Background(), d.rib); !s) {
          return Fail(Wrap(s.error(), "upsert bgp rib entries"));
        }
      }
      for (const auto& k : d.ribDeletes) {
        if (k.PeerID.empty()) continue;
        if (auto s = tx.DeleteBGPRIBEntry(Context::Background(), k.PeerID, k.Prefix, static_cast<int32_t>(k.PathID));
            !s) {
          if (store::IsRetryable(s.error())) return s;
          log_.Debug("delete bgp rib entry in tx", {logging::Err(s.error()), logging::String("prefix", k.Prefix),
                                                    logging::String("peer_id", k.PeerID)});
        }
      }
      return Ok();
    });
  };
  // A store that is away (a lost connection, a restart, a timeout) is waited for: the
  // rows are written again until they commit. The workers, and through the bus's
  // credit the BMP sessions, wait meanwhile instead of losing the rows.
  auto body = [&](bgpDelta& d) {
    const auto until = std::chrono::steady_clock::now() + kBGPWriteRetryLimit;
    auto pause = std::chrono::milliseconds(100);
    for (;;) {
      Status s = once(d);
      if (s || (s.error().code() != Code::kUnavailable && s.error().code() != Code::kDeadlineExceeded) ||
          std::chrono::steady_clock::now() + pause > until) {
        return s;
      }
      bgpWriteRetries_.fetch_add(1);
      log_.Warn("BGP rows not written, the store is unavailable; writing them again",
                {logging::Err(s.error()), logging::Duration("retry_in", pause)});
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(5));
    }
  };
  const Status result = body(merged);
  if (!result) {
    log_.Error("failed to persist BGP best-path deltas",
               {logging::Err(result.error()), logging::Int("upserts", merged.upserts.size()),
                logging::Int("deletions", merged.deletes.size())});
  }
  for (auto* it : live) {
    it->ok = static_cast<bool>(result);
    if (it->ok) {
      // The counts of what committed.
      publishBGPDiffs(it->delta.upserts, it->delta.deletes);
      continue;
    }
    bgpPersistFailures_.fetch_add(1);
    // Memory must not claim what the store lacks: forget the selections whose write
    // failed (the next recomputation of those prefixes writes them again) and
    // remember such removals so that the next recomputation sends them again.
    if (it->scope) {
      std::lock_guard lock(it->scope->mu);
      for (const auto& u : it->delta.upserts) it->scope->eraseBestPath(u.Prefix, u.DeviceID);
      for (const auto& k : it->delta.deletes) {
        if (!it->scope->findBestPath(k.Prefix, k.DeviceID)) it->scope->unstoredDeletes.insert(k);
      }
    }
  }
}

void Engine::publishBGPDiffs(const std::vector<store::BGPBestPath>& upserts, const std::vector<bestPathKey>& deletes) {
  std::map<std::string, int64_t> counts;
  for (const auto& u : upserts) {
    if (u.NextHopDeviceID) counts[*u.NextHopDeviceID] += 1;
  }
  for (const auto& d : deletes) counts[d.DeviceID] -= 1;
  for (const auto& [device, n] : counts) {
    bus::BGPDiffEvent ev;
    ev.Type = std::string(bus::kBGPDiffType);
    ev.Timestamp = Now();
    ev.DeviceID = device;
    ev.Changes.push_back(bus::BGPPeerChange{"prefix_update", "", 0, "", n});
    if (auto s = bus::PublishJSON(mb_, bus::kBGPDiffSubject, ev); !s) {
      log_.Debug("failed to publish BGP diff event", {logging::Err(s.error()), logging::String("device_id", device)});
    }
  }
}

void Engine::reportBGPLoopOffers(uint32_t localAS, const std::vector<loopOffer>& offers) {
  if (offers.empty()) return;
  if (metrics_) metrics_->AddBGPLoopOffered(offers.size());
  std::lock_guard lock(bgpLoopMu_);
  for (const auto& o : offers) {
    std::string key = o.DeviceID + "|" + o.Prefix + "|" + o.PeerIP + "|" + o.ASPath;
    if (bgpLoopSeen_.contains(key)) continue;
    if (bgpLoopSeen_.size() >= kBGPLoopSeenCap) {
      if (!bgpLoopLogCapped_) {
        bgpLoopLogCapped_ = true;
        log_.Warn("bgp loop-offer log dedup set full; further distinct offers counted but not logged",
                  {logging::Int("cap", kBGPLoopSeenCap)});
      }
      return;
    }
    bgpLoopSeen_.insert(std::move(key));
    log_.Info("peer offered path containing local AS (rejected per RFC 4271 \u00a79.1.2, pre-policy visibility)",
              {logging::String("prefix", o.Prefix), logging::String("device_id", o.DeviceID),
               logging::String("peer_ip", o.PeerIP), logging::Int("peer_as", o.PeerAS),
               logging::Int("local_as", localAS), logging::String("as_path", o.ASPath)});
  }
}

// ---- security findings ----

std::string Engine::areaForDevices(const Context& ctx, const std::vector<std::string>& deviceIDs) {
  for (const auto& id : deviceIDs) {
    if (id.empty()) continue;
    auto areas = store_.ListAreaIDsForDevice(ctx, id);
    if (!areas) {
      log_.Debug("area lookup for device failed", {logging::Err(areas.error()), logging::String("device_id", id)});
      continue;
    }
    if (!areas->empty()) return areas->front();
  }
  return "";
}

std::string Engine::bgpDeviceRouterID(const Context& ctx, const std::string& deviceID) {
  if (deviceID.empty()) return "";
  auto d = store_.GetDevice(ctx, deviceID);
  if (!d) return "";
  return d->RouterID;
}

void Engine::emitBGPSecurityEvents(const Context& ctx, const std::string& asID, const std::string& rdID,
                                   const std::string& fallbackDevice, const std::vector<bgpMOASFinding>& findings,
                                   const std::vector<std::string>& others, const std::vector<loopOffer>& offers) {
  (void)rdID;
  if (!bgpAlerts_) return;
  const Time now = Now();
  std::vector<store::TopologyEvent> events;
  std::vector<std::function<void()>> commits;
  auto event = [&](std::string type, const std::string& area, const std::string& router, bus::Json detail) {
    store::TopologyEvent e;
    e.EventTime = now;
    e.AreaID = area;
    e.EventType = std::move(type);
    e.EntityType = "bgp_prefix";
    e.RouterID = router;
    e.Detail = std::move(detail);
    events.push_back(std::move(e));
  };
  for (const auto& f : findings) {
    if (!bgpAlerts_->checkMOAS(asID, f.Prefix, now)) continue;
    const std::string device = f.DeviceID.empty() ? fallbackDevice : f.DeviceID;
    const std::string area = areaForDevices(ctx, {device});
    if (area.empty()) {
      log_.Debug("bgp: moas event has no resolvable area; skipping correlation event",
                 {logging::String("prefix", f.Prefix)});
      continue;
    }
    const std::string router = bgpDeviceRouterID(ctx, device);
    bus::Json origins = bus::Json::array();
    for (auto o : f.Origins) origins.push_back(o);
    event("bgp_moas_observed", area, router,
          {{"prefix", f.Prefix}, {"origins", origins}, {"origin_count", f.Origins.size()},
           {"claim", "offered with multiple origins"}, {"router_a", router}});
    commits.push_back([this, asID, p = f.Prefix, now] { bgpAlerts_->allowMOAS(asID, p, now); });
  }
  for (const auto& p : others) {
    if (!bgpAlerts_->peekCleared(asID, p)) continue;
    const std::string area = areaForDevices(ctx, {fallbackDevice});
    if (area.empty()) {
      log_.Debug("bgp: moas cleared has no resolvable area; skipping correlation event", {logging::String("prefix", p)});
      continue;
    }
    const std::string router = bgpDeviceRouterID(ctx, fallbackDevice);
    event("bgp_moas_cleared", area, router, {{"prefix", p}, {"claim", "single origin again"}, {"router_a", router}});
    commits.push_back([this, asID, p] { bgpAlerts_->commitCleared(asID, p); });
  }
  for (const auto& o : offers) {
    if (!bgpAlerts_->checkOwnAS(asID, o.Prefix, o.PeerIP, now)) continue;
    const std::string area = areaForDevices(ctx, {o.DeviceID});
    if (area.empty()) {
      log_.Debug("bgp: own-as offer has no resolvable area; skipping correlation event",
                 {logging::String("prefix", o.Prefix), logging::String("peer", o.PeerIP)});
      continue;
    }
    const std::string router = bgpDeviceRouterID(ctx, o.DeviceID);
    event("bgp_own_as_offered", area, router,
          {{"prefix", o.Prefix}, {"peer_ip", o.PeerIP}, {"peer_as", o.PeerAS}, {"as_path", o.ASPath},
           {"claim", "own AS offered back"}, {"router_a", router}});
    commits.push_back([this, asID, o, now] { bgpAlerts_->allowOwnAS(asID, o.Prefix, o.PeerIP, now); });
  }
  if (!bgpPersistSymptoms(ctx, events)) return;
  for (auto& c : commits) c();
}

bool Engine::bgpPersistSymptoms(const Context& ctx, const std::vector<store::TopologyEvent>& events) {
  if (events.empty()) return false;
  if (auto s = store_.InsertTopologyEvents(ctx, events); !s) {
    log_.Error("failed to persist BGP symptom events", {logging::Err(s.error())});
    return false;
  }
  std::unordered_set<std::string> areas;
  for (const auto& e : events) {
    if (!e.AreaID.empty() && areas.insert(e.AreaID).second) correlator_->triggerCorrelation(ctx, e.AreaID);
  }
  if (metrics_) metrics_->IncEventsInserted("bgp", events.size());
  for (const auto& e : events) {
    if (auto s = bus::PublishJSON(mb_, bus::kEventSubject, e); !s) {
      log_.Warn("failed to publish BGP symptom event for streaming", {logging::Err(s.error())});
    }
  }
  if (alertEnqueuer_) alertEnqueuer_->Enqueue(events);
  return true;
}

// ---- next-hop refresh ----

void Engine::refreshNextHops(const Context& ctx) {
  if (!nhResolver_) return;
  {
    std::lock_guard lock(nhRefreshMu_);
    if (nhRefreshRunning_) {
      nhRefreshPending_ = true;
      return;
    }
    nhRefreshRunning_ = true;
  }
  safeGo(ctx, "nh-refresh", [this](const Context& c) {
    // A crash must not leave the flag set, or no refresh would run again.
    struct release {
      Engine* e;
      bool armed = true;
      ~release() {
        if (!armed) return;
        std::lock_guard lock(e->nhRefreshMu_);
        e->nhRefreshRunning_ = false;
        e->nhRefreshPending_ = false;
      }
    } guard{this};
    for (;;) {
      if (auto s = nhResolver_->Refresh(c); !s) {
        log_.Warn("failed to refresh BGP next-hop resolver", {logging::Err(s.error())});
      } else {
        reResolveUnresolvedBestPaths(c);
      }
      std::lock_guard lock(nhRefreshMu_);
      if (!nhRefreshPending_ || c.Done()) {
        nhRefreshRunning_ = false;
        nhRefreshPending_ = false;
        guard.armed = false;
        return;
      }
      nhRefreshPending_ = false;
    }
  });
}

size_t Engine::reResolveUnresolvedBestPaths(const Context& ctx) {
  if (!nhResolver_) return 0;
  auto rows = store_.ListUnresolvedBGPBestPaths(ctx, kReResolveLimit);
  if (!rows) {
    log_.Warn("failed to list unresolved BGP best-paths for re-resolution", {logging::Err(rows.error())});
    return 0;
  }
  // Look-ups and costs (which may reach the database) before any scope is locked.
  struct found {
    std::string device;
    int64_t cost = -1;
  };
  std::unordered_map<std::string, std::pair<std::string, bool>> byNextHop;
  std::map<std::pair<std::string, std::string>, found> byDeviceNextHop;  // (selecting device, next hop)
  std::map<std::pair<std::string, std::string>, std::vector<const store::BGPBestPath*>> byScope;
  for (const auto& p : *rows) {
    auto [it, fresh] = byNextHop.try_emplace(p.NextHop);
    if (fresh) it->second = nhResolver_->Resolve(ctx, p.NextHop);
    if (!it->second.second) continue;
    auto [f, added] = byDeviceNextHop.try_emplace({p.DeviceID, p.NextHop});
    if (added) f->second = found{it->second.first, nhResolver_->IGPCost(ctx, p.DeviceID, it->second.first)};
    byScope[{p.ASID, p.RoutingDomainID}].push_back(&p);
  }
  size_t recomputed = 0;
  for (const auto& [key, list] : byScope) {
    const auto& [asID, rdID] = key;
    // A scope this engine does not hold is recomputed, next hop and all, by its next batch.
    std::vector<std::shared_ptr<bgpScopeState>> shards(bgpShards_);
    {
      std::shared_lock lock(bgp_->scopeMu);
      for (uint32_t i = 0; i < shards.size(); ++i) {
        if (auto it = bgp_->scopes.find(bgpScopeKey{asID, rdID, i}); it != bgp_->scopes.end()) shards[i] = it->second;
      }
    }
    if (!shards.front()) continue;
    uint32_t localAS = 0;
    {
      std::shared_lock meta(bgp_->metaMu);
      for (const auto& [id, m] : bgp_->targets) {
        if (m.ASID == asID && m.RDID == rdID) {
          localAS = m.LocalAS;
          break;
        }
      }
    }
    bgpScopeWriter& writer = bgpWriter(shards.front().get());
    for (uint32_t shard = 0; shard < shards.size(); ++shard) {
      const std::shared_ptr<bgpScopeState>& scope = shards[shard];
      if (!scope) continue;
      writer.waitForRoom();
      bgpWriteTicket ticket;
      bgpDelta delta;
      {
        std::lock_guard lock(scope->mu);
        ticket = bgpWriteTicket(writer);
        TargetDeviceMap devices = buildTargetDeviceMap();
        bgpPrefixSet changed;
        for (const auto* row : list) {
          if (bgpShardOf(row->Prefix) != shard) continue;
          auto it = scope->candidates.find(bgppath::SharedText(row->Prefix));
          if (it == scope->candidates.end()) continue;
          for (auto& c : it.value().paths) {
            // Only what the engine holds now is changed: a path replaced since the row
            // was read keeps its own next-hop facts.
            if (!c || c->NextHop != row->NextHop || !c->NextHopDeviceID.empty()) continue;
            auto d = devices.find(c->TargetID);
            if (d == devices.end()) continue;
            auto f = byDeviceNextHop.find({d->second.str(), row->NextHop});
            if (f == byDeviceNextHop.end()) continue;
            bgppath::BGPCandidate next = *c;
            next.NextHopDeviceID = bgppath::SharedText(f->second.device);
            next.IGPCost = f->second.cost;
            c = makeCandidate(std::move(next));
            changed.insert(it->first);
          }
        }
        if (!changed.empty()) {
          auto rc = scope->recomputeBestPaths(asID, rdID, localAS, changed, devices);
          delta.upserts = std::move(rc.upserts);
          delta.deletes = std::move(rc.deletes);
          delta.rib = scope->snapshotRIBEntries(changed, devices);
          recomputed += changed.size();
        }
      }
      if (!delta.empty()) ticket.fill(asID, rdID, std::move(delta), scope.get());
    }
  }
  if (recomputed > 0) {
    log_.Info("re-resolved previously unresolved BGP next-hops after topology refresh",
              {logging::Int("count", recomputed)});
  }
  return recomputed;
}

}  // namespace lantix::engine
