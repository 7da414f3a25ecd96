// What a BMP session does with BGP-LS: objects through a per-session budget and
// de-duplication into the session's BGP-LS lane, a refusal latch that every loss sets
// and every later batch carries (the engine refuses to project a scope with holes),
// and object-less markers for dump completion and session end. The dump-complete
// marker is republished until the target row shows the engine has applied it.
#include <fmt/format.h>

#include "internal/bmpserver/bgpls.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

namespace {

// Two lower-case digits per byte, so 0x0a gives "0a" and the text length is always twice the byte
// count.
std::string hex(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

// The batch is encoded here, so later changes to it do not reach the item. The marker flags and
// the session start are copied beside the payload, where they can be read without parsing it.
PubItem itemOf(const bus::BGPLSObjectBatch& b) {
  PubItem item;
  item.kind = PubItem::kBGPLS;
  item.subject = bus::BGPLSRIBSubject(b.Network, b.ASN, b.RouterIP);
  item.payload = bus::EncodeJSON(b);
  item.lsDumpComplete = b.DumpComplete;
  item.lsSessionEnded = b.SessionEnded;
  item.lsSessionStart = b.SessionStart;
  return item;
}

}  // namespace

// Names one peer as seen on this session, without its flags: views of a peer that differ only in
// flags share this prefix, and handleLinkState appends the flags to get the full source. The
// closing slash ends the last field, so one identifier cannot match as the beginning of a longer
// one.
std::string bgplsPolicySourcePrefix(const bmp::PerPeerHeader& h) {
  return fmt::format("{}/{}/{}/{}/{}/", h.PeerType, hex(h.PeerDistinguisher), h.PeerAddress.String(), h.PeerAS,
                     hex(h.PeerBGPID));
}

// Lets one warning per key through in 15 minutes, across sessions, since the map belongs to the
// server. A refused call does not move the stored time, so a condition that persists is still
// reported once per interval.
bool serverImpl::allowCompletionWarning(const std::string& key) {
  std::lock_guard l(completionWarnMu_);
  auto now = SteadyClock::now();
  auto it = completionWarnAt_.find(key);
  if (it != completionWarnAt_.end() && now - it->second < std::chrono::minutes(15)) return false;
  completionWarnAt_[key] = now;
  return true;
}

// Takes peersMu exclusively, so the caller must not hold it.
void serverImpl::latchBGPLSRefusal(bmpConn& c, std::string_view reason) {
  std::unique_lock l(c.peersMu);
  // The first reason wins; later losses in the session do not overwrite it.
  if (c.bgplsExceeded) return;
  c.bgplsExceeded = true;
  c.bgplsRefusalReason = std::string(reason);
  // Marks the new state as unwritten, which makes the next persistBGPLSRefusal call store it.
  c.bgplsLatchPersisted = false;
}

bool serverImpl::bgplsRefusalLatched(bmpConn& c) {
  std::shared_lock l(c.peersMu);
  return c.bgplsExceeded;
}

// Writes the current refusal state, latched or clear, to the target's row. Returns true when
// nothing is left to write and false when the caller should try again. The two mutexes are taken
// one after the other and neither is held during the store call.
bool serverImpl::persistBGPLSRefusal(bmpConn& c, const Context& ctx) {
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  bool exceeded, persisted;
  std::string reason;
  {
    std::shared_lock l(c.peersMu);
    exceeded = c.bgplsExceeded;
    reason = c.bgplsRefusalReason;
    persisted = c.bgplsLatchPersisted;
  }
  // Without a target, or with BGP-LS off for it, there is no row to write, so this counts as done
  // and ends a retry loop.
  if (!t || !t->BGPLSEnabled || persisted) return true;
  store::BGPLSReporter rep;
  rep.TargetID = t->ID;
  rep.SessionStart = c.sessionStart.time_since_epoch().count();
  if (auto s = st_.SetBGPLSRefusal(ctx, rep, exceeded, reason); !s) {
    log_.Warn("failed to persist BGP-LS refusal state — retrying independently of input",
              {L::Err(s.error()), L::String("target", t->Name), L::String("reason", reason)});
    return false;
  }
  std::unique_lock l(c.peersMu);
  // A latch may have been set while the store call ran. The flag is raised only if the written
  // state is still the current one; otherwise this returns false and the newer state gets written
  // by the next attempt.
  if (c.bgplsExceeded == exceeded && c.bgplsRefusalReason == reason) c.bgplsLatchPersisted = true;
  return c.bgplsLatchPersisted;
}

// Retries until the state is written or `limit` has passed. It builds its contexts from
// Background, so a cancelled session context does not stop it, and each attempt gets only the time
// that remains.
void serverImpl::persistBGPLSRefusalUntil(bmpConn& c, std::chrono::milliseconds limit) {
  auto until = SteadyClock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), left);
    bool done = persistBGPLSRefusal(c, ctx);
    cancel();
    if (done) return;
    left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return;
    // With 20 ms left this sleeps 20 ms, not 50, so the pause does not overrun the limit.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
}

// Clears the stored refusal for this session. When the write fails, the session's persisted flag
// and the cached target are left as they are, and `failure` is the text logged.
void serverImpl::rearmBGPLSRefusal(bmpConn& c, const store::BMPTarget& t, const char* failure) {
  store::BGPLSReporter rep;
  rep.TargetID = t.ID;
  rep.SessionStart = c.sessionStart.time_since_epoch().count();
  if (auto s = st_.SetBGPLSRefusal(c.ctx, rep, false, ""); !s) {
    log_.Warn(failure, {L::Err(s.error()), L::String("target", t.Name)});
    return;
  }
  {
    // The session holds its own copy of the target, which has to follow the row just written.
    std::lock_guard l(mu_);
    if (c.target) c.target->BGPLSExceeded = false;
  }
  std::unique_lock l(c.peersMu);
  // Only when nothing latched meanwhile: that latch still has to be written.
  if (!c.bgplsExceeded) c.bgplsLatchPersisted = true;
}

void serverImpl::handleLinkState(bmpConn& c, bgp::Update& u, const bmp::PerPeerHeader& hdr) {
  // Recorded before the target is checked, so NLRI that are then dropped still count as link-state
  // activity.
  c.lastBGPLSObject.store(Now().time_since_epoch().count());
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  if (!t || !t->BGPLSEnabled) {
    log_.Debug("BGP-LS NLRI received but bgpls_enabled is off for this target — dropped",
               {L::String("remote", c.remote)});
    return;
  }
  // Moves the raw bytes out of `u`: the NLRI that became objects can no longer be read through
  // their descriptors after this.
  BGPLSBuild built = BuildBGPLSUpdates(u);
  if (built.Malformed > 0) {
    if (m_) m_->IncBGPLSObject(t->Name, "malformed");
    log_.Warn("BGP-LS NLRI failed RFC 9552 §8.2.2 syntactic validation — skipped; the scope refuses to project (no "
              "partial topology)",
              {L::String("remote", c.remote), L::Int("count", built.Malformed)});
    // Latched before the state is read below, so the batch built from this same update already
    // carries the refusal. Undecoded NLRI are counted and logged but do not latch.
    latchBGPLSRefusal(c, kRefusalMalformed);
  }
  if (built.Undecoded > 0) {
    if (m_) m_->IncBGPLSObject(t->Name, "undecoded");
    log_.Debug("BGP-LS NLRI of an undecoded type (unknown) — retained by the parser, not staged",
               {L::String("remote", c.remote), L::Int("count", built.Undecoded)});
  }
  // Once a refusal is latched, an update without usable objects still goes on and sends an empty
  // batch, which repeats the refusal to the engine.
  if (built.Objects.empty() && !bgplsRefusalLatched(c)) return;

  const int64_t budget = t->MaxBGPLSNLRI;
  const std::string prefix = bgplsPolicySourcePrefix(hdr);
  const std::string source = prefix + std::to_string(hdr.PeerFlags);
  std::vector<bus::BGPLSObjectUpdate> kept;
  kept.reserve(built.Objects.size());
  bool set_budget = false, exceeded;
  std::string reason;
  {
    std::unique_lock l(c.peersMu);
    if (!c.bgplsSeen) c.bgplsSeen = std::make_unique<std::unordered_set<std::string>>();
    auto& seen = *c.bgplsSeen;
    for (auto& o : built.Objects) {
      std::string key(o.KeyHash.begin(), o.KeyHash.end());
      // One SR Policy NLRI may come from several peers' views: each is its own object.
      if (o.NLRIType == 5) key += fmt::format("/{}/{}", source, o.PathID);
      if (o.IsWithdrawn) {
        // Frees a place in the budget. The withdrawal is passed on even if its key was never
        // counted here.
        seen.erase(key);
      } else if (!seen.contains(key)) {
        // Only new keys are held to the budget, and zero or less means no limit. With a budget of
        // 2 and A and B seen, an update of A passes, while C is dropped and latches the refusal.
        // After B is withdrawn, D is admitted, but the latch stays.
        if (budget > 0 && seen.size() >= static_cast<size_t>(budget)) {
          if (!c.bgplsExceeded) {
            c.bgplsExceeded = true;
            c.bgplsRefusalReason = std::string(kRefusalBudget);
            c.bgplsLatchPersisted = false;
            set_budget = true;
          }
          continue;
        }
        seen.insert(std::move(key));
      }
      kept.push_back(std::move(o));
    }
    exceeded = c.bgplsExceeded;
    reason = c.bgplsRefusalReason;
  }
  if (set_budget) {
    log_.Warn("BGP-LS budget exceeded — the scope will refuse to project (no partial topology, plan §13 A4)",
              {L::String("target", t->Name), L::Int("max_bgpls_nlri", budget)});
  }
  // The result can be ignored: a failed write leaves the state marked as unwritten, so a later
  // call tries again.
  if (exceeded) (void)persistBGPLSRefusal(c, c.ctx);
  if (m_) {
    for (const auto& o : kept) m_->IncBGPLSObject(t->Name, bgplsObjectKind(o.NLRIType));
  }
  if (kept.empty() && !exceeded) return;

  auto [network, asn] = resolveHierarchy(c);
  bus::BGPLSObjectBatch b;
  b.PolicySource = source;
  b.PolicyPeer = hdr.PeerAddress.String();
  b.Type = std::string(bus::kBGPLSRIBUpdateType);
  b.Timestamp = Now();
  b.Network = network;
  b.ASN = asn;
  b.RouterIP = c.remoteIP;
  b.TargetID = t->ID;
  b.Exceeded = exceeded;
  b.RefusalReason = reason;
  b.SessionStart = c.sessionStart.time_since_epoch().count();
  b.Objects = std::move(kept);
  // The objects of a batch that could not be queued are lost to the engine, so the scope now has a
  // hole and the next batch or marker has to say so.
  if (!queueItem(c, itemOf(b))) latchBGPLSRefusal(c, kRefusalDroppedInTransit);
}

// Builds a batch without objects that carries the refusal state of this moment; the caller sets
// the flag that says what it marks. Returns none when there is no target or BGP-LS is off for it.
std::optional<bus::BGPLSObjectBatch> serverImpl::newBGPLSMarker(bmpConn& c) {
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  if (!t || !t->BGPLSEnabled) return std::nullopt;
  auto [network, asn] = resolveHierarchy(c);
  bus::BGPLSObjectBatch b;
  b.Type = std::string(bus::kBGPLSRIBUpdateType);
  b.Timestamp = Now();
  b.Network = network;
  b.ASN = asn;
  b.RouterIP = c.remoteIP;
  b.TargetID = t->ID;
  {
    std::shared_lock l(c.peersMu);
    b.Exceeded = c.bgplsExceeded;
    b.RefusalReason = c.bgplsRefusalReason;
  }
  b.SessionStart = c.sessionStart.time_since_epoch().count();
  return b;
}

bool serverImpl::enqueueBGPLSMarker(bmpConn& c, const bus::BGPLSObjectBatch& marker, const Context& ctx) {
  PubItem item = itemOf(marker);
  if (marker.DumpComplete) {
    // Remembered before the offer, so a completion marker that finds the lane full is still sent
    // by retryBGPLSCompletion. The other markers get a single offer without waiting.
    setBGPLSPendingCompletion(c, item);
    return c.lanes.OfferWithin(std::move(item), std::chrono::milliseconds(50), ctx);
  }
  return c.lanes.Offer(std::move(item));
}

void serverImpl::enqueueBGPLSDumpComplete(bmpConn& c, bool timed_out) {
  auto m = newBGPLSMarker(c);
  if (!m) return;
  m->DumpComplete = true;
  m->DumpTimedOut = timed_out;
  // The order of the test matters: only an inferred completion may use up the target's one warning
  // per interval.
  if (timed_out && allowCompletionWarning(m->TargetID)) {
    std::string name, mode;
    {
      std::lock_guard l(mu_);
      if (c.target) {
        name = c.target->Name;
        mode = c.target->RIBMode;
      }
    }
    const char* text = mode == "loc_rib"
                           ? "BGP-LS dump completion inferred from quiet; RFC 9069 Loc-RIB monitoring defines no "
                             "completion marker"
                           : "BGP-LS dump completion inferred from quiet; exporter omitted the mandatory BMP "
                             "End-of-RIB (violates RFC 7854 §3.3)";
    log_.Warn(text, {L::String("target", name), L::String("remote", c.remote), L::String("address_family", "link-state")});
  }
  if (enqueueBGPLSMarker(c, *m, c.ctx)) {
    log_.Info("BGP-LS dump complete — marker queued behind this session's objects",
              {L::String("remote", c.remote), L::Bool("timed_out", timed_out)});
  } else {
    log_.Warn("BGP-LS dump-complete marker missed its bounded lane enqueue — retained for ordered publisher retry",
              {L::String("remote", c.remote)});
  }
}

void serverImpl::enqueueBGPLSSessionEnd(bmpConn& c) {
  auto m = newBGPLSMarker(c);
  if (!m) return;
  m->SessionEnded = true;
  if (!enqueueBGPLSMarker(c, *m, c.ctx)) {
    log_.Debug("could not queue the BGP-LS session-end marker — the direct stale marking backstops it",
               {L::String("remote", c.remote)});
  }
}

// Keeps the marker of the newest session; one from an older session is ignored.
void serverImpl::setBGPLSPendingCompletion(bmpConn& c, const PubItem& marker) {
  std::unique_lock l(c.peersMu);
  auto& p = c.bgplsPendingCompletion;
  // The attempt count belongs to a session, so replacing a marker within the same session does not
  // reset it.
  if (!p || p->item.lsSessionStart != marker.lsSessionStart) c.bgplsCompletionRetryCount = 0;
  if (!p || marker.lsSessionStart >= p->item.lsSessionStart) {
    // Each replacement gets a new number, by which a retry working on a copy notices that its
    // marker is no longer the current one.
    p = bmpConn::PendingMarker{marker, ++c.bgplsPendingSeq};
  }
}

// One attempt at getting the pending completion marker applied. The target row is the
// acknowledgement: a publish that succeeds leaves the marker pending, and it is dropped only once
// the row names this session or a later one.
void serverImpl::retryBGPLSCompletion(bmpConn& c, const Context& ctx) {
  // The marker must follow the session's objects: nothing while any is queued.
  if (c.lanes.BGPLSSize() > 0) return;
  std::optional<bmpConn::PendingMarker> pending;
  {
    std::shared_lock l(c.peersMu);
    pending = c.bgplsPendingCompletion;
  }
  if (!pending) return;
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  if (!t) return;
  auto row = st_.GetBMPTarget(ctx, t->ID);
  if (row && row->BGPLSCompletionSession >= pending->item.lsSessionStart) {
    std::unique_lock l(c.peersMu);
    // The row was read without the lock. If another marker became pending meanwhile, that one has
    // not been checked and must stay.
    if (c.bgplsPendingCompletion && c.bgplsPendingCompletion->seq == pending->seq) {
      c.bgplsPendingCompletion.reset();
      c.bgplsCompletionRetryCount = 0;
    }
    return;
  }
  int64_t attempt;
  {
    std::unique_lock l(c.peersMu);
    if (!c.bgplsPendingCompletion || c.bgplsPendingCompletion->seq != pending->seq) return;
    attempt = ++c.bgplsCompletionRetryCount;
  }
  // Warns at the fifth attempt and then at 900, 1800 and so on, so a long outage does not flood
  // the log.
  if (attempt == 5 || attempt % 900 == 0) {
    std::vector<L::Field> f = {L::String("target", t->Name), L::Int("attempt", attempt)};
    if (!row) f.push_back(L::Err(row.error()));
    log_.Log(L::Level::kWarn, "BGP-LS completion marker remains unacknowledged — ordered retry will continue", f);
  }
  // An unreadable row still counts as an attempt, but nothing is published until the row can be
  // checked.
  if (!row) return;
  // Goes to the bus directly, not through the lane; the check for an empty lane at the top is what
  // keeps the marker behind the objects.
  if (auto s = mb_.Publish(pending->item.subject, pending->item.payload); !s) {
    log_.Debug("BGP-LS completion marker still unacknowledged — retry will continue",
               {L::Err(s.error()), L::String("target", t->Name)});
  }
}

// A single last attempt, bounded to two seconds and independent of the session's own context,
// which may already be cancelled.
void serverImpl::retryBGPLSCompletionFinal(bmpConn& c) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  retryBGPLSCompletion(c, ctx);
  cancel();
}

void serverImpl::markBGPLSStale(bmpConn& c, const store::BMPTarget& t) {
  store::BGPLSReporter rep;
  rep.TargetID = t.ID;
  rep.SessionStart = c.sessionStart.time_since_epoch().count();
  // Uses a background context so that the end of the session does not cancel the marking. A
  // failure is only logged and not retried here.
  auto n = st_.MarkBGPLSObservationsStale(Context::Background(), rep, true, rep.SessionStart);
  if (!n) {
    log_.Debug("failed to mark BGP-LS observations stale", {L::Err(n.error()), L::String("target", t.Name)});
    return;
  }
  if (*n > 0) {
    log_.Info("marked BGP-LS observations stale after BMP session loss (monitoring gap, not withdrawal)",
              {L::Int("count", *n), L::String("target", t.Name)});
  }
}

}  // namespace lantix::bmpserver
