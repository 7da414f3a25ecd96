// BGP-LS object batches into the staging tables, the readiness announcement and the
// peer AS cache.
#include <algorithm>

#include "internal/bus/json.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"
#include "internal/engine/bgpls/feed.h"
#include "internal/metrics/engine_metrics.h"

namespace lantix::engine {

namespace {

// Turns one decoded BGP-LS batch at a time into a single staging write. HandleRIB applies its
// gates in order: decoding, the readiness fence, the empty check, the reporter identity and the AS
// lookup. It then retries a refusal latch still owed for that reporter before it touches the
// staging. When a store failure costs objects, latchRefusal records the loss, in the store or else
// in pendingLatch_ until a later batch of that reporter. latchMu_ guards the pending latches and
// peerASMu_ the AS cache, and neither is held across a store call. AnnounceReady runs apart from
// this, repeating the fence time until its context ends.
std::string bytesText(const std::optional<bus::Bytes>& b) {
  if (!b) return "";
  return std::string(b->begin(), b->end());
}

// The prefix keeps the two id spaces apart: target 7 gives "t:7" and peer 7 gives "p:7". The
// session start is not part of the key, so a latch left by one session is retried by batches of
// the reporter's next session.
std::string reporterKey(const store::BGPLSReporter& r) {
  return r.TargetID.empty() ? "p:" + r.PeerID : "t:" + r.TargetID;
}

// Absent stays absent, so a reported 0 remains distinct from a value that was not reported. There
// is no range check: a larger value keeps its low 32 bits.
std::optional<int32_t> narrow32(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// A JSON null becomes empty text, which the projection reads as "no SRv6 data". The replace
// handler substitutes invalid UTF-8; the library's default handler would throw in the middle of a
// batch.
std::string jsonText(const bus::Json& j) {
  if (j.is_null()) return "";
  return j.dump(-1, ' ', false, bus::Json::error_handler_t::replace);
}

}  // namespace

// metrics may be null, and HandleRIB tests it before counting. With no targetAS callback in road,
// batches from targets are dropped because no AS can be resolved; peer batches resolve through the
// store and are not affected.
BGPLSFeed::BGPLSFeed(store::Store& st, bus::MessageBus& mb, logging::Logger log, BGPLSRoad road,
                     metrics::EngineMetrics* metrics, BGPLSTimings timings)
    : store_(st), mb_(mb), log_(std::move(log)), road_(std::move(road)), metrics_(metrics), timings_(timings) {}

// Used for upserts and for policy withdrawals alike. Absent texts become "" while absent numbers
// stay optional, so readers test texts with empty() and numbers for presence.
store::BGPLSObservation bgplsObservationFromUpdate(const std::string& asID, int64_t sessionStart,
                                                   const bus::BGPLSObjectUpdate& u,
                                                   const store::BGPLSReporter& reporter) {
  store::BGPLSObservation o;
  o.ASID = asID;
  o.Reporter = reporter;
  o.SessionStart = sessionStart;
  o.NLRIType = u.NLRIType;
  o.NLRIHash.assign(u.KeyHash.begin(), u.KeyHash.end());
  o.NLRIRaw.assign(u.Raw.begin(), u.Raw.end());
  o.ProtocolID = u.ProtocolID;
  // The projection casts this back to uint64_t before it prints the process ID, so an identifier
  // with its top bit set survives: 18446744073709551615 is held as -1 and printed unchanged.
  o.Identifier = static_cast<int64_t>(u.Identifier);
  o.PathID = u.PathID;
  o.Policy = jsonText(u.Policy);
  o.SRv6 = jsonText(u.SRv6);
  o.MTID = narrow32(u.MTID);
  o.LocalASN = u.LocalASN;
  // Router IDs stay raw bytes. The projection tells their kinds apart by length, such as 6 bytes
  // for an IS-IS system and 7 for its pseudonode, so formatting them here would break it.
  o.LocalIGPRouterID = bytesText(u.LocalIGPRouterID);
  o.LocalRouterKind = u.LocalRouterKind.value_or("");
  o.OSPFAreaID = u.OSPFAreaID;
  o.NodeName = u.NodeName.value_or("");
  o.ISISArea = bytesText(u.ISISArea);
  o.IPv4RouterID = u.IPv4RouterID.value_or("");
  o.NodeFlags = narrow32(u.NodeFlags);
  o.RemoteASN = u.RemoteASN;
  o.RemoteIGPRouterID = bytesText(u.RemoteIGPRouterID);
  o.RemoteRouterKind = u.RemoteRouterKind.value_or("");
  o.IfaceAddr = u.IfaceAddr.value_or("");
  o.NeighborAddr = u.NeighborAddr.value_or("");
  o.LinkLocalID = u.LinkLocalID;
  o.LinkRemoteID = u.LinkRemoteID;
  o.IGPMetric = u.IGPMetric;
  o.TEMetric = u.TEMetric;
  o.MaxBandwidthBps = u.MaxBandwidthBps;
  o.AdminGroup = u.AdminGroup;
  o.Prefix = u.Prefix.value_or("");
  o.OSPFRouteType = narrow32(u.OSPFRouteType);
  o.PrefixMetric = u.PrefixMetric;
  o.UpDown = u.UpDown;
  o.Withheld = u.Withheld;
  o.AttrsDiscarded = u.AttrsDiscarded;
  // Left unset when the update carries no capability, which lets mergeIdentity keep the one from
  // another row of the same node.
  if (u.SRCapability) {
    store::BGPLSSRCapability c;
    c.Flags = u.SRCapability->Flags;
    c.Algorithms = u.SRCapability->Algorithms;
    c.NodeMSD = u.SRCapability->NodeMSD;
    for (const auto& r : u.SRCapability->SRGB) c.SRGB.push_back({r.Base, r.Range});
    for (const auto& r : u.SRCapability->SRLB) c.SRLB.push_back({r.Base, r.Range});
    o.SRCapability = std::move(c);
  }
  for (const auto& a : u.SRAdjSIDs) {
    // An empty NeighborID makes attachAdjSIDs fall back to the system at the far end of the link.
    o.SRAdjSIDs.push_back({a.SID, a.Flags, a.Weight, std::string(a.NeighborID.begin(), a.NeighborID.end())});
  }
  for (const auto& p : u.SRPrefixSIDs) o.SRPrefixSIDs.push_back({p.SID, p.Flags, p.Algorithm});
  return o;
}

// ---- refusal latches that the store did not take ----

void BGPLSFeed::latchRefusal(const Context& ctx, const store::BGPLSReporter& reporter, const std::string& reason,
                             std::string_view failureMessage) {
  const std::string key = reporterKey(reporter);
  // The store is called without latchMu_, so a slow store does not block readers of the pending
  // map.
  if (auto st = store_.SetBGPLSRefusal(ctx, reporter, true, reason); !st) {
    log_.Warn(failureMessage, {logging::Err(st.error()), logging::String("target_id", reporter.TargetID),
                               logging::String("peer_id", reporter.PeerID)});
    // Lost objects must not be forgotten because the store was away for a moment:
    // the projector refuses the source until the latch is stored.
    std::lock_guard lock(latchMu_);
    // One entry per reporter: a second failure replaces the reason of the first.
    pendingLatch_[key] = {reporter, reason};
    return;
  }
  std::lock_guard lock(latchMu_);
  // An older pending entry must go too, or the next retry would overwrite the reason just stored
  // with a stale one.
  pendingLatch_.erase(key);
}

// Copies the entry under the lock, calls the store unlocked, and erases the entry once the store
// has accepted it. Does nothing when the reporter owes no latch.
void BGPLSFeed::retryPendingLatch(const Context& ctx, const std::string& key) {
  std::pair<store::BGPLSReporter, std::string> pending;
  {
    std::lock_guard lock(latchMu_);
    auto it = pendingLatch_.find(key);
    if (it == pendingLatch_.end()) return;
    pending = it->second;
  }
  // On another failure the entry stays for the reporter's next batch. Logged at debug level, since
  // latchRefusal has already warned about the first failure.
  if (auto st = store_.SetBGPLSRefusal(ctx, pending.first, true, pending.second); !st) {
    log_.Debug("bgpls: refusal latch still not stored — retrying later",
               {logging::Err(st.error()), logging::String("target_id", pending.first.TargetID),
                logging::String("peer_id", pending.first.PeerID)});
    return;
  }
  log_.Info("bgpls: stored a refusal latch that had failed before",
            {logging::String("target_id", pending.first.TargetID), logging::String("peer_id", pending.first.PeerID),
             logging::String("reason", pending.second)});
  std::lock_guard lock(latchMu_);
  pendingLatch_.erase(key);
}

// nullopt means nothing is pending. An empty reason is possible as well, because a batch may carry
// an empty RefusalReason, so callers must test for presence and not for text.
std::optional<std::string> BGPLSFeed::pendingLatchReason(const std::string& key) const {
  std::lock_guard lock(latchMu_);
  auto it = pendingLatch_.find(key);
  if (it == pendingLatch_.end()) return std::nullopt;
  return it->second.second;
}

// Counts reporters, not lost batches: two failures of one reporter count as one.
size_t BGPLSFeed::PendingLatches() const {
  std::lock_guard lock(latchMu_);
  return pendingLatch_.size();
}

// ---- one batch ----

void BGPLSFeed::HandleRIB(const Context& ctx, std::string_view data) {
  // No reporter can be read from a malformed batch, so no refusal can be latched for it.
  auto decoded = bus::DecodeJSON<bus::BGPLSObjectBatch>(data);
  if (!decoded) {
    log_.Warn("bgpls: malformed object batch", {logging::Err(decoded.error())});
    return;
  }
  const bus::BGPLSObjectBatch& b = *decoded;

  const int64_t ready = readyAt_.load();
  // With ready at 1000, sessions started at 900 or 1000 are ignored and one started at 1001
  // passes. A zero on either side switches the fence off.
  if (ready > 0 && b.SessionStart > 0 && ready >= b.SessionStart) {
    fenced_.fetch_add(1);
    if (metrics_) metrics_->IncBGPLSFencedBatches();
    log_.Debug("bgpls: ignoring batch from pre-readiness session pending refresh",
               {logging::Int("session_start", b.SessionStart), logging::Int("ready_at", ready)});
    return;
  }
  if (b.Objects.empty() && !b.Exceeded && !b.DumpComplete && !b.SessionEnded && !b.PolicyPeerEnded) return;
  // The two tests are equal when both ids are missing and also when both are set, so one
  // comparison rejects both cases.
  if (b.TargetID.empty() == b.PeerID.empty()) {
    log_.Warn("bgpls: batch without exactly one reporter identity — dropped (provenance is the session)",
              {logging::String("target_id", b.TargetID), logging::String("peer_id", b.PeerID)});
    return;
  }

  std::optional<std::string> asID;
  if (!b.TargetID.empty()) {
    if (road_.targetAS) asID = road_.targetAS(ctx, b.TargetID);
  } else {
    asID = ASForPeer(ctx, b.PeerID);
  }
  // Observations carry the AS, so nothing can be staged without it. The batch ends here without a
  // latch.
  if (!asID) return;

  store::BGPLSReporter reporter;
  reporter.PolicySource = b.PolicySource;
  reporter.PolicyPeer = b.PolicyPeer;
  reporter.TargetID = b.TargetID;
  reporter.PeerID = b.PeerID;
  reporter.SessionStart = b.SessionStart;
  // Comes before this batch's own latch, so when the batch also reports Exceeded, its newer reason
  // is the one that remains.
  retryPendingLatch(ctx, reporterKey(reporter));

  // The batch goes on after the latch: its objects are still staged, and the refusal holds back
  // the projection only.
  if (b.Exceeded) {
    latchRefusal(ctx, reporter, b.RefusalReason, "bgpls: failed to persist the reporter's refusal latch");
    log_.Debug("bgpls: reporter lost objects — scope refuses to project",
               {logging::String("target_id", b.TargetID), logging::String("peer_id", b.PeerID),
                logging::String("reason", b.RefusalReason)});
  }

  // Read from the store for each timed-out marker, so a changed setting applies from the next one.
  // It has no effect on a dump that completed normally.
  bool strict = false;
  if (b.DumpTimedOut) {
    Result<bool> flag = Fail(Code::kInternal, "no reporter");
    if (!b.TargetID.empty()) {
      auto t = store_.GetBMPTarget(ctx, b.TargetID);
      flag = t ? Result<bool>(t->BGPLSStrictEOR) : Result<bool>(Fail(t.error()));
    } else {
      auto p = store_.GetBGPLSPeer(ctx, b.PeerID);
      flag = p ? Result<bool>(p->BGPLSStrictEOR) : Result<bool>(Fail(p.error()));
    }
    if (!flag) {
      log_.Warn("bgpls: cannot read completion policy — retrying marker",
                {logging::Err(flag.error()), b.TargetID.empty() ? logging::String("peer_id", b.PeerID)
                                                                : logging::String("target_id", b.TargetID)});
      // The batch's objects are lost with it: without the latch the projector would
      // publish this session's staging with holes.
      if (!b.Objects.empty()) {
        latchRefusal(ctx, reporter, std::string(kBGPLSDroppedInTransit),
                     "bgpls: failed to latch the refusal after a dropped batch");
      }
      // Nothing has been applied, so neither the sweep nor the epoch has moved. A marker without
      // objects leaves no latch behind.
      return;
    }
    strict = *flag;
  }

  // Rows are marked stale rather than removed. The return below means that objects or a dump
  // marker in the same batch are not applied, and the nudge is sent even if the marking failed.
  if (b.SessionEnded) {
    auto n = store_.MarkBGPLSObservationsStale(ctx, reporter, true, b.SessionStart);
    if (!n) {
      log_.Warn("bgpls: failed to mark observations stale at session end", {logging::Err(n.error())});
    } else if (*n > 0) {
      log_.Info("bgpls: marked observations stale after session end (monitoring gap, not withdrawal)",
                {logging::Int("count", *n), logging::String("target_id", b.TargetID),
                 logging::String("peer_id", b.PeerID)});
    }
    Nudge();
    return;
  }

  store::BGPLSBatchApply apply;
  apply.Reporter = reporter;
  apply.SessionStart = b.SessionStart;
  apply.PolicyPeerEnded = b.PolicyPeerEnded;
  for (const auto& obj : b.Objects) {
    if (obj.IsWithdrawn) {
      // A policy withdrawal is passed on as a full observation. The other types need just their
      // key hash, grouped by NLRI type.
      if (obj.NLRIType == store::kBGPLSNLRIPolicy) {
        apply.PolicyWithdraws.push_back(bgplsObservationFromUpdate(*asID, b.SessionStart, obj, reporter));
      } else {
        apply.Withdraws[obj.NLRIType].emplace_back(obj.KeyHash.begin(), obj.KeyHash.end());
      }
    } else {
      apply.Upserts.push_back(bgplsObservationFromUpdate(*asID, b.SessionStart, obj, reporter));
    }
  }
  // A normal dump end sweeps and advances the epoch. A timed-out one never sweeps, because objects
  // not yet seen may still exist, and it advances the epoch only without strict mode. Completion
  // is set in all these cases; with SessionStart 0, Sweep, AdvanceEpoch and Completion stay false.
  const bool withSession = b.DumpComplete && b.SessionStart > 0;
  apply.Sweep = withSession && !b.DumpTimedOut;
  apply.AdvanceEpoch = withSession && (!b.DumpTimedOut || !strict);
  apply.Completion = withSession;
  apply.CompletionInferred = b.DumpTimedOut;

  auto swept = store_.ApplyBGPLSBatch(ctx, apply);
  if (!swept) {
    failed_.fetch_add(1);
    log_.Warn("bgpls: failed to apply object batch",
              {logging::Err(swept.error()), logging::Int("upserts", apply.Upserts.size()),
               logging::Bool("dump_complete", b.DumpComplete)});
    // The objects of the failed write are gone, so staging may have holes until the reporter sends
    // them again.
    latchRefusal(ctx, reporter, std::string(kBGPLSDroppedInTransit),
                 "bgpls: failed to latch the refusal after a failed batch apply");
    return;
  }
  applied_.fetch_add(1);
  if (b.DumpComplete) {
    std::string_view msg = "bgpls: dump complete — staging is session-faithful and the scope may project";
    if (b.DumpTimedOut) {
      msg = strict ? "bgpls: dump completion inferred — strict EoR keeps the previous epoch projected"
                   : "bgpls: dump completion inferred — epoch opened without sweeping";
    }
    log_.Info(msg, {logging::Int("swept", *swept), logging::String("target_id", b.TargetID),
                    logging::String("peer_id", b.PeerID), logging::Bool("timed_out", b.DumpTimedOut)});
  }
  Nudge();
}

// ---- peers ----

std::optional<std::string> BGPLSFeed::ASForPeer(const Context& ctx, const std::string& peerID) {
  {
    // The shared lock ends with this block, before the store is read, so a cache miss does not
    // hold up other readers.
    std::shared_lock lock(peerASMu_);
    if (auto it = peerAS_.find(peerID); it != peerAS_.end()) return it->second;
  }
  auto p = store_.GetBGPLSPeer(ctx, peerID);
  // A failed lookup is not cached, so a peer that is added later is found by its next batch.
  if (!p) {
    log_.Debug("bgpls: unknown BGP-LS peer", {logging::Err(p.error()), logging::String("peer_id", peerID)});
    return std::nullopt;
  }
  std::unique_lock lock(peerASMu_);
  // Two threads that miss together both read the store and both write here. The entry stays until
  // HandlePeerUpdated erases it.
  peerAS_[peerID] = p->ASID;
  return p->ASID;
}

// Drops the cached AS, and the peer's next batch reads it again. A payload that is not an object,
// or has no text id, is ignored without a nudge.
void BGPLSFeed::HandlePeerUpdated(std::string_view data) {
  std::string id;
  if (auto doc = bus::DecodeJSON<bus::Json>(data); doc && doc->is_object()) {
    if (auto it = doc->find("id"); it != doc->end() && it->is_string()) id = it->get<std::string>();
  }
  if (id.empty()) return;
  {
    std::unique_lock lock(peerASMu_);
    peerAS_.erase(id);
  }
  Nudge();
}

// ---- readiness ----

void BGPLSFeed::AnnounceReady(const Context& ctx, int64_t readyAt) {
  bus::BGPLSIngestReadyEvent evt;
  evt.ReadyAt = readyAt;
  auto delay = timings_.readyRetryFirst;
  bool announcedOnce = false;
  // Blocks its caller until ctx is done, since success leads to another round and not to a return.
  while (!ctx.Done()) {
    if (auto st = bus::PublishJSON(mb_, bus::kBGPLSIngestReadySubject, evt); !st) {
      log_.Warn("failed to publish BGP-LS ingest readiness — retrying", {logging::Err(st.error())});
      if (!ctx.SleepFor(delay)) return;
      // With a first delay of 1 s and a cap of 10 s, the waits are 1, 2, 4, 8, 10 and 10 s.
      delay = std::min(delay * 2, timings_.readyRetryCap);
      continue;
    }
    announced_.fetch_add(1);
    if (!announcedOnce) {
      log_.Info("BGP-LS ingest ready — pre-readiness reporting sessions will refresh",
                {logging::Int("ready_at", readyAt)});
      announcedOnce = true;
    }
    // A later outage starts again from the short delay.
    delay = timings_.readyRetryFirst;
    // Sent again with the same time: a sender that started after the first
    // announcement (or lost it) learns the fence all the same.
    if (!ctx.SleepFor(timings_.readyRepeat)) return;
  }
}

}  // namespace lantix::engine
