// The intake of one established BGP-LS speaker session: UPDATEs become object
// batches, the per-session budget and the sticky refusal latch are kept, the dump is
// declared complete (End-of-RIB or quiet), and one publisher puts batches and markers
// on the bus in the order they were queued.
#include <thread>

#include <fmt/format.h>

#include "internal/bgp/update.h"
#include "internal/bmpserver/bgpls.h"
#include "internal/bmpserver/ribjson.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bmpserver/speaker.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {

namespace L = logging;

// ---- lane ----

bool bgplsLane::TryOffer(BatchRef b) {
  // Never waits for room, because the session's reading task calls it and must not stall on a full
  // lane. One condition variable serves takers and offerers alike, hence notify_all.
  std::lock_guard l(mu_);
  if (closed_ || q_.size() >= capacity_) return false;
  q_.push_back(std::move(b));
  cv_.notify_all();
  return true;
}

bool bgplsLane::OfferWait(const Context& ctx, BatchRef b, std::chrono::milliseconds wait) {
  auto until = SteadyClock::now() + wait;
  std::unique_lock l(mu_);
  for (;;) {
    if (closed_) return false;
    // Room is tested before the deadline, so even a wait of zero makes one attempt.
    if (q_.size() < capacity_) {
      q_.push_back(std::move(b));
      cv_.notify_all();
      return true;
    }
    if (ctx.Done() || SteadyClock::now() >= until) return false;
    // Sleeps in slices of at most 5 ms because the end of ctx does not notify this condition
    // variable.
    cv_.wait_until(l, std::min(until, SteadyClock::now() + std::chrono::milliseconds(5)));
  }
}

BatchRef bgplsLane::Take(SteadyClock::time_point until, bool& closed) {
  std::unique_lock l(mu_);
  cv_.wait_until(l, until, [this] { return !q_.empty() || closed_; });
  closed = false;
  // Queued batches are still handed out after Close; `closed` becomes true only when nothing is
  // left.
  if (!q_.empty()) {
    BatchRef b = std::move(q_.front());
    q_.pop_front();
    // Wakes an OfferWait that is waiting for the freed slot.
    cv_.notify_all();
    return b;
  }
  closed = closed_;
  return nullptr;
}

size_t bgplsLane::Size() {
  std::lock_guard l(mu_);
  return q_.size();
}

void bgplsLane::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- session intake ----

bgplsPeerSession::bgplsPeerSession(serverImpl& server, store::BGPLSPeer peer, std::string network, uint32_t asn,
                                   int64_t session_start, size_t lane_capacity, bool latch_persisted)
    : server_(server),
      peer_(std::move(peer)),
      network_(std::move(network)),
      asn_(asn),
      sessionStart_(session_start),
      lane_(lane_capacity),
      latchPersisted_(latch_persisted) {}

store::BGPLSReporter bgplsPeerSession::reporter() const {
  store::BGPLSReporter r;
  r.PeerID = peer_.ID;
  r.SessionStart = sessionStart_;
  return r;
}

std::string bgplsPeerSession::subject() const { return bus::BGPLSRIBSubject(network_, asn_, peer_.PeerAddress); }

BatchRef bgplsPeerSession::newBatch() {
  auto b = std::make_shared<bus::BGPLSObjectBatch>();
  b->Type = "bgpls.rib.update";
  b->Timestamp = Now();
  b->Network = network_;
  b->ASN = asn_;
  b->RouterIP = peer_.PeerAddress;
  b->PeerID = peer_.ID;
  b->SessionStart = sessionStart_;
  // A snapshot taken at creation. refusal() locks mu_, so newBatch must not be called with that
  // mutex held.
  auto [exceeded, reason] = refusal();
  b->Exceeded = exceeded;
  b->RefusalReason = reason;
  return b;
}

// Restarts the quiet period that watchDumpQuiesce measures.
void bgplsPeerSession::markObject() {
  std::lock_guard l(mu_);
  lastObjectAt_ = SteadyClock::now();
}

// End-of-RIB and the quiet watch both try to finish the dump; only the first caller gets true and
// builds the marker.
bool bgplsPeerSession::claimDumpDone() {
  std::lock_guard l(mu_);
  if (dumpDone_) return false;
  dumpDone_ = true;
  return true;
}

// The first reason wins: a budget overrun after malformed objects keeps the malformed reason.
// Clearing latchPersisted_ makes the next persistRefusal write the new state.
void bgplsPeerSession::latch(std::string_view reason) {
  std::lock_guard l(mu_);
  if (exceeded_) return;
  exceeded_ = true;
  refusalReason_ = std::string(reason);
  latchPersisted_ = false;
}

std::pair<bool, std::string> bgplsPeerSession::refusal() {
  std::lock_guard l(mu_);
  return {exceeded_, refusalReason_};
}

void bgplsPeerSession::persistRefusal(const Context& ctx) {
  bool exceeded;
  std::string reason;
  {
    // Copies the state and releases the mutex before the store call, so a slow store does not
    // block the reading task's use of mu_.
    std::lock_guard l(mu_);
    if (latchPersisted_) return;
    exceeded = exceeded_;
    reason = refusalReason_;
  }
  auto s = server_.st_.SetBGPLSRefusal(ctx, reporter(), exceeded, reason);
  if (!s) {
    server_.log_.Warn("failed to persist BGP-LS refusal state — retrying independently of input",
                      {L::Err(s.error()), L::String("peer", peer_.Name), L::String("reason", reason)});
    return;
  }
  std::lock_guard l(mu_);
  // If the latch closed during the store call, the values differ and the flag stays false, so the
  // next attempt writes the newer state.
  if (exceeded_ == exceeded && refusalReason_ == reason) latchPersisted_ = true;
}

void bgplsPeerSession::persistRefusalUntil(std::chrono::milliseconds d) {
  auto until = SteadyClock::now() + d;
  for (;;) {
    auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return;
    // The background context lets this run after the session's own context has ended, and the
    // shared deadline bounds the store calls as well as the loop.
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), until);
    persistRefusal(ctx);
    cancel();
    {
      std::lock_guard l(mu_);
      if (latchPersisted_) return;
    }
    left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, std::chrono::milliseconds(50)));
  }
}

Status bgplsPeerSession::handleUpdate(const Context& ctx, std::span<const uint8_t> body, bool four_octet) {
  auto parsed = bgp::ParseUpdate(body, four_octet, nullptr);
  if (!parsed) {
    server_.parseError();
    server_.log_.Warn(
        "BGP-LS: UPDATE unparsable — resetting the session (RFC 9552 §8.2.2: silent loss would be a partial topology)",
        {L::Err(parsed.error()), L::String("peer", peer_.Name)});
    return FailWrap(parsed.error(), "update parse");
  }
  bgp::Update& u = **parsed;

  if (isEndOfRIB(u) && u.MPUnreach && u.MPUnreach->AFI == kLinkStateAFI && u.MPUnreach->SAFI == kLinkStateSAFI) {
    // A second End-of-RIB, or one that arrives after completion was inferred from quiet, adds no
    // marker.
    if (claimDumpDone()) {
      auto marker = newBatch();
      marker->DumpComplete = true;
      if (enqueueMarker(ctx, marker)) {
        server_.log_.Info("BGP-LS End-of-RIB — dump-complete marker queued behind this session's objects",
                          {L::String("peer", peer_.Name)});
      } else {
        server_.log_.Warn("BGP-LS End-of-RIB marker missed its bounded lane enqueue — retained for ordered publisher "
                          "retry",
                          {L::String("peer", peer_.Name)});
      }
    }
    return Ok();
  }
  bool reach = u.MPReach && !u.MPReach->LinkState.empty();
  bool unreach = u.MPUnreach && !u.MPUnreach->LinkStateWithdrawn.empty();
  // An UPDATE without link-state content returns before markObject, so it does not prolong the
  // quiet period.
  if (!reach && !unreach) return Ok();

  BGPLSBuild built = BuildBGPLSUpdates(u);
  metrics::BMPMetrics* m = server_.m_;
  if (built.Malformed > 0) {
    if (m) m->IncBGPLSObject(peer_.Name, "malformed");
    server_.log_.Warn("BGP-LS NLRI failed RFC 9552 §8.2.2 syntactic validation — skipped; the scope refuses to "
                      "project (no partial topology)",
                      {L::String("peer", peer_.Name), L::Int("count", built.Malformed)});
    // Latched before newBatch runs, so the batch built from this same UPDATE already carries the
    // refusal.
    latch(kReasonMalformed);
  }
  if (built.Undecoded > 0 && m) m->IncBGPLSObject(peer_.Name, "undecoded");
  markObject();
  // With nothing decoded no batch is sent; the refusal then travels on the next batch or marker.
  if (built.Objects.empty()) {
    persistRefusal(ctx);
    return Ok();
  }

  const int64_t budget = peer_.MaxBGPLSNLRI;
  auto& objs = built.Objects;
  size_t keep = 0;
  for (size_t i = 0; i < objs.size(); ++i) {
    auto& o = objs[i];
    std::string key(o.KeyHash.begin(), o.KeyHash.end());
    // Policies count per path: the same key hash with path IDs 1 and 2 takes two places in the
    // budget.
    if (o.NLRIType == store::kBGPLSNLRIPolicy) key += "/" + std::to_string(o.PathID);
    bool kept = true;
    if (o.IsWithdrawn) {
      // A withdrawal frees budget room and is forwarded even if its object was never counted.
      seen_.erase(key);
    } else if (!seen_.count(key)) {
      // Zero or less means no limit. With a budget of 2 and A and B seen, A again is kept and C is
      // dropped; once A is withdrawn C fits, but the refusal stays.
      if (budget > 0 && static_cast<int64_t>(seen_.size()) >= budget) {
        kept = false;
        // Logs the overrun once and only if no earlier reason has closed the latch.
        if (!refusal().first) {
          latch(kReasonBudget);
          server_.log_.Warn("BGP-LS budget exceeded — the scope will refuse to project (no partial topology, plan "
                            "§13 A4)",
                            {L::String("peer", peer_.Name), L::Int("max_bgpls_nlri", budget)});
        }
      } else {
        seen_.insert(std::move(key));
      }
    }
    if (kept) {
      // Compacts in place and keeps the order; the test avoids moving an object onto itself.
      if (keep != i) objs[keep] = std::move(o);
      ++keep;
    }
  }
  objs.resize(keep);
  if (m) {
    for (const auto& o : objs) m->IncBGPLSObject(peer_.Name, bgplsObjectKind(o.NLRIType));
  }
  persistRefusal(ctx);
  // When the budget removed every object, an empty batch still goes out to carry the refusal.
  if (!objs.empty() || refusal().first) {
    auto b = newBatch();
    b->Objects = std::move(objs);
    if (!lane_.TryOffer(b)) {
      server_.batchesDropped_.fetch_add(1);
      if (m) m->NATSDrops().Inc();
      server_.log_.Warn("dropped BGP-LS batch (backpressure, lane B) — the scope refuses to project until the next "
                        "complete dump",
                        {L::String("peer", peer_.Name)});
      // The lost batch cannot report its own loss, so the latch puts the refusal on the batches
      // created after it.
      latch(kReasonDropped);
    }
  }
  return Ok();
}

void bgplsPeerSession::watchDumpQuiesce(const Context& ctx) {
  const auto& t = server_.opt_.speaker;
  const auto started = SteadyClock::now();
  while (ctx.SleepFor(t.quiet_check)) {
    SteadyClock::time_point since;
    {
      std::lock_guard l(mu_);
      // A session that never sent an object is measured from the start of the watch, so an empty
      // dump completes too.
      since = lastObjectAt_.value_or(started);
    }
    if (SteadyClock::now() - since < t.quiet) continue;
    if (claimDumpDone()) {
      auto marker = newBatch();
      marker->DumpComplete = true;
      marker->DumpTimedOut = true;
      bool queued = enqueueMarker(ctx, marker);
      if (server_.allowCompletionWarning(peer_.ID)) {
        server_.log_.Warn("BGP-LS dump completion inferred from quiet; direct BGP End-of-RIB was not observed",
                          {L::String("peer", peer_.Name), L::String("address_family", "link-state")});
      }
      if (!queued) {
        server_.log_.Warn("BGP-LS dump-complete marker missed its bounded lane enqueue — retained for ordered "
                          "publisher retry",
                          {L::String("peer", peer_.Name)});
      }
    }
    // Reached also when the claim was lost: the dump is already complete and there is nothing left
    // to watch.
    return;
  }
}

// Fills in identity and refusal state afresh, so a caller need only set the flags that say which
// marker it is.
bool bgplsPeerSession::enqueueMarker(const Context& ctx, BatchRef b) {
  b->Type = "bgpls.rib.update";
  b->Timestamp = Now();
  b->Network = network_;
  b->ASN = asn_;
  b->RouterIP = peer_.PeerAddress;
  b->PeerID = peer_.ID;
  auto [exceeded, reason] = refusal();
  b->Exceeded = exceeded;
  b->RefusalReason = reason;
  b->SessionStart = sessionStart_;
  if (b->DumpComplete) {
    // Remembered before the offer, so a marker that finds no room within 50 ms is still there for
    // retryCompletion.
    setPendingCompletion(b);
    return lane_.OfferWait(ctx, b, std::chrono::milliseconds(50));
  }
  // Other markers get one attempt and are not remembered.
  return lane_.TryOffer(b);
}

void bgplsPeerSession::setPendingCompletion(const BatchRef& b) {
  std::lock_guard l(mu_);
  // The publisher sets the same marker again when it takes it from the lane; the retry count
  // restarts only for a different session. A marker of an older session never replaces a newer
  // one.
  if (!pendingCompletion_ || pendingCompletion_->SessionStart != b->SessionStart) completionRetries_ = 0;
  if (pendingCompletion_ && pendingCompletion_->SessionStart > b->SessionStart) return;
  pendingCompletion_ = b;
}

void bgplsPeerSession::retryCompletion(const Context& ctx) {
  // A retry bypasses the lane, so it must wait until the lane is empty or it would overtake queued
  // objects.
  if (lane_.Size() > 0) return;
  BatchRef pending;
  {
    std::lock_guard l(mu_);
    pending = pendingCompletion_;
  }
  if (!pending) return;
  auto rec = server_.st_.GetBGPLSPeer(ctx, peer_.ID);
  // The acknowledgement is read from the store: a recorded completion session at or after this one
  // means that the marker took effect.
  if (rec && rec->BGPLSCompletionSession >= pending->SessionStart) {
    std::lock_guard l(mu_);
    // The marker may have been replaced during the store read; only the one that was checked is
    // cleared.
    if (pendingCompletion_ == pending) {
      pendingCompletion_.reset();
      completionRetries_ = 0;
    }
    return;
  }
  int64_t attempt;
  {
    std::lock_guard l(mu_);
    if (pendingCompletion_ != pending) return;
    attempt = ++completionRetries_;
  }
  // Warns on the fifth attempt and then on every 900th, which at a one-second tick would be every
  // 15 minutes.
  if (attempt == 5 || attempt % 900 == 0) {
    std::vector<L::Field> f{L::String("peer", peer_.Name), L::Int("attempt", attempt)};
    if (!rec) f.push_back(L::Err(rec.error()));
    server_.log_.Log(logging::Level::kWarn, "BGP-LS completion marker remains unacknowledged — ordered retry will continue", f);
  }
  // Without the store's answer nothing is published, though the attempt has been counted.
  if (!rec) return;
  if (auto s = bus::PublishJSON(server_.mb_, subject(), *pending); !s) {
    server_.log_.Debug("BGP-LS completion marker still unacknowledged — retry will continue",
                       {L::Err(s.error()), L::String("peer", peer_.Name)});
  }
}

// Makes a single attempt, under its own 2-second context, so it does not depend on the session's.
void bgplsPeerSession::retryCompletionFinal() {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  retryCompletion(ctx);
  cancel();
}

void bgplsPeerSession::publisher(const Context& runner_ctx, const Context& child_ctx) {
  const auto tick = server_.opt_.speaker.publisher_tick;
  auto next_tick = SteadyClock::now() + tick;
  std::chrono::milliseconds backoff{0};
  const std::string subj = subject();
  for (;;) {
    bool closed = false;
    BatchRef b = lane_.Take(next_tick, closed);
    if (closed) break;
    if (!b) {
      // Tick work runs only when Take comes back without a batch, so queued batches go first.
      if (SteadyClock::now() >= next_tick) {
        persistRefusal(runner_ctx);
        retryCompletion(runner_ctx);
        next_tick = SteadyClock::now() + tick;
      }
      continue;
    }
    // Set before publishing: a successful publish is not yet an acknowledgement, so the marker
    // stays pending until the store confirms it.
    if (b->DumpComplete) setPendingCompletion(b);
    auto s = bus::PublishJSON(server_.mb_, subj, *b);
    if (s) {
      backoff = std::chrono::milliseconds{0};
      continue;
    }
    if (server_.m_) server_.m_->NATSDrops().Inc();
    server_.log_.Warn("failed to publish BGP-LS batch (lane B)", {L::Err(s.error()), L::String("subject", subj)});
    // A failed object batch is not queued again, so its loss closes the latch. Losing a marker
    // loses no objects.
    if (!b->DumpComplete && !b->SessionEnded) latch(kReasonDropped);
    // Grows from 100 ms by doubling while below 5 s, so repeated failures settle at 6.4 s; one
    // success resets it.
    if (backoff.count() == 0) {
      backoff = std::chrono::milliseconds(100);
    } else if (backoff < std::chrono::seconds(5)) {
      backoff *= 2;
    }
    child_ctx.SleepFor(backoff);
  }
  // Runs after the lane is drained because the last publishes may themselves have closed the
  // latch.
  persistRefusalUntil(std::chrono::seconds(2));
}

}  // namespace lantix::bmpserver
