/*
 * Carries one BMP session from its socket to the bus. The connection's thread reads messages and
 * hands each to the handler of its type; items queued on the way wait in bounded lanes, from which
 * a second thread publishes them. RIB batches and sync events are numbered per session and wait
 * while the engine's window is full; credits coming in move that window or, when they report a
 * gap, reset the session. A full lane holds the reader, so a slow bus or engine slows the router
 * down. At the end the session-end marker is queued first, then the publisher is stopped and
 * joined, and only then is the connection released.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "internal/bus/flow.h"
#include "internal/bus/subjects.h"

#include "internal/bmpserver/server_impl.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

// Returns 0 at the end of the stream, as recv does. With a beforeWait callback the first recv does
// not block; the callback runs at most once per call, and the recv after it blocks.
Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  bool told = false;
  for (;;) {
    // What is already there is taken without waiting; before the reader waits for
    // more, its publisher is told of what it queued.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), told || !beforeWait ? 0 : MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // An EAGAIN after the callback ran comes from the recv without MSG_DONTWAIT and is returned as
    // an error, which keeps this loop from spinning.
    if (!told && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      told = true;
      if (beforeWait) beforeWait();
      continue;
    }
    return Fail(Code::kUnavailable, std::string("read: ") + std::strerror(errno));
  }
}

// Sync events fall through to the RIB lane, which keeps them behind the batches queued before
// them. The caller holds mu_.
std::deque<PubItem>& Lanes::laneOf(PubItem::Kind k) {
  if (k == PubItem::kEVPN) return evpn_;
  if (k == PubItem::kBGPLS) return bgpls_;
  return rib_;
}

size_t Lanes::capacityOf(PubItem::Kind k) {
  return k == PubItem::kEVPN ? kEVPNCapacity : k == PubItem::kBGPLS ? kBGPLSCapacity : kRIBCapacity;
}

// Blocks while the lane is full and fails only if the context ends meanwhile; with room the item
// is taken even after the context ended.
bool Lanes::Put(PubItem&& item, const Context& ctx, const std::function<void()>& waiting) {
  std::unique_lock l(mu_);
  auto& q = laneOf(item.kind);
  const size_t cap = capacityOf(item.kind);
  while (q.size() >= cap) {
    if (ctx.Done()) return false;
    // The publisher must run to make room, whatever it was told so far.
    if (takerWaits_) cv_.notify_one();
    // Take notifies room_ only while putters_ is above zero. The 100 ms bound lets the loop notice
    // the end of the context and run the callback without any notification.
    ++putters_;
    room_.wait_for(l, std::chrono::milliseconds(100));
    --putters_;
    if (waiting) {
      // The callback runs unlocked so that the publisher can take items meanwhile; the loop then
      // tests the size again.
      l.unlock();
      waiting();
      l.lock();
    }
  }
  q.push_back(std::move(item));
  // Wake-ups are batched: fewer than kWakeBatch items stay unsignalled until Flush, a later Offer
  // or the end of the taker's own wait.
  if (++unsignalled_ >= kWakeBatch && takerWaits_) {
    unsignalled_ = 0;
    cv_.notify_one();
  }
  return true;
}

// Never waits, and leaves the item untouched when the lane is full. It signals at once, which also
// covers items Put had left unsignalled.
bool Lanes::Offer(PubItem&& item) {
  {
    std::lock_guard l(mu_);
    auto& q = laneOf(item.kind);
    if (q.size() >= capacityOf(item.kind)) return false;
    q.push_back(std::move(item));
    unsignalled_ = 0;
  }
  cv_.notify_one();
  return true;
}

// Tries at least once, even with a zero wait or an ended context, then about every 5 ms until the
// time is up.
bool Lanes::OfferWithin(PubItem&& item, std::chrono::milliseconds wait, const Context& ctx) {
  auto until = SteadyClock::now() + wait;
  for (;;) {
    PubItem copy = item;
    if (Offer(std::move(copy))) return true;
    if (SteadyClock::now() >= until || ctx.Done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Without this, a few items below kWakeBatch would sit until the taker's wait ran out. A taker
// that is not waiting needs no signal, since it looks at the lanes under mu_ before it waits.
void Lanes::Flush() {
  std::lock_guard l(mu_);
  if (unsignalled_ == 0) return;
  unsignalled_ = 0;
  if (takerWaits_) cv_.notify_one();
}

// A zero wait only polls. False means that all three lanes were empty.
bool Lanes::Take(PubItem& out, std::chrono::milliseconds wait) {
  std::unique_lock l(mu_);
  auto any = [this] { return !rib_.empty() || !evpn_.empty() || !bgpls_.empty(); };
  if (!any() && wait.count() > 0) {
    takerWaits_ = true;
    cv_.wait_for(l, wait, any);
    takerWaits_ = false;
  }
  if (!any()) return false;
  // No lane goes first for long: the lanes take turns when several hold items.
  std::deque<PubItem>* order[] = {&rib_, &evpn_, &bgpls_};
  // Must list the lanes in the same order as the array above. A capacity of 100 gives a quarter of
  // 25, so with a kWakeBatch of at least 25 held putters are released once 75 items or fewer
  // remain.
  static constexpr size_t kCaps[] = {kRIBCapacity, kEVPNCapacity, kBGPLSCapacity};
  // If turn_ was 0 it becomes 1 and the lanes are tried as EVPN, BGP-LS, RIB; the next call starts
  // at BGP-LS. An empty lane passes its turn on.
  turn_ = (turn_ + 1) % 3;
  for (unsigned i = 0; i < 3; ++i) {
    const unsigned lane = (turn_ + i) % 3;
    auto& q = *order[lane];
    if (q.empty()) continue;
    out = std::move(q.front());
    q.pop_front();
    // A waiting reader is let go once a good part of its lane is free, not per item.
    if (putters_ > 0 && q.size() + std::min(kWakeBatch, kCaps[lane] / 4) <= kCaps[lane]) room_.notify_all();
    return true;
  }
  return false;
}

size_t Lanes::Size() {
  std::lock_guard l(mu_);
  return rib_.size() + evpn_.size() + bgpls_.size();
}

size_t Lanes::BGPLSSize() {
  std::lock_guard l(mu_);
  return bgpls_.size();
}

void Lanes::Wake() {
  cv_.notify_all();
  room_.notify_all();
}

// mu_ guards c.target, so callers must not hold it already. A session not yet matched to a target
// gives an empty string.
std::string serverImpl::targetID(bmpConn& c) {
  std::lock_guard l(mu_);
  return c.target ? c.target->ID : "";
}

uint64_t newFlowID() {
  // The atomic counter gives concurrent callers different inputs; the random seed, drawn once per
  // process, keeps a restarted server from repeating its numbers.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  for (;;) {
    uint64_t x = seed + 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1) + 1);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    x &= (1ULL << 62) - 1;  // fits every JSON reader's integers
    // Zero is drawn again because handleCredit takes session 0 as naming no session.
    if (x != 0) return x;
  }
}

bool serverImpl::queueItem(bmpConn& c, PubItem&& item) {
  // Both are read before the item is moved away, since the failure path still needs them.
  const PubItem::Kind kind = item.kind;
  const bool during_dump = item.duringDump && kind == PubItem::kRIB;
  // Called after each wait in Put, it adds only the time since its previous call: calls at 100 ms
  // and 200 ms add 100 ms each, not 300 ms in total.
  auto held = [&c, since = SteadyClock::now(), counted = std::chrono::nanoseconds(0)]() mutable {
    // Waiting for room is not idleness of the router: the dump's clocks stand still.
    auto waited = SteadyClock::now() - since;
    c.heldNs.fetch_add((waited - counted).count());
    counted = waited;
    c.lastUpdate.store(Now().time_since_epoch().count());
  };
  if (c.lanes.Put(std::move(item), c.ctx, held)) return true;
  batchesDropped_.fetch_add(1);
  if (m_) m_->NATSDrops().Inc();
  log_.Error("BMP session ended with a batch not queued for publishing",
             {L::String("remote", c.remote), L::String("lane", kind == PubItem::kEVPN    ? "EVPN"
                                                               : kind == PubItem::kBGPLS ? "BGP-LS"
                                                                                         : "BGP RIB")});
  // Makes publishOne withhold the sync event, as the engine would otherwise take an incomplete
  // table for a full one.
  if (during_dump) c.lossy.store(true);
  return false;
}

bool serverImpl::waitForCredit(bmpConn& c) {
  auto& f = c.flow;
  std::unique_lock l(f.mu);
  // Tested before the next item is counted, so the outstanding bytes can pass kWindowBytes by one
  // item. The subtraction cannot wrap because handleCredit keeps taken at or below sent.
  auto full = [&] {
    return f.sent - f.taken >= sessionFlow::kWindowItems || f.outstandingBytes >= sessionFlow::kWindowBytes;
  };
  // Until some engine has been heard there is no window, and items go out freely.
  if (!engineHeard_.load() || !full()) return !f.gap;
  auto since = SteadyClock::now(), probed = since, warned = since;
  uint64_t taken = f.taken;
  while (full()) {
    if (f.gap || c.ctx.Done()) return false;
    f.cv.wait_for(l, std::chrono::milliseconds(100));
    auto now = SteadyClock::now();
    // Any progress restarts all three clocks, so probes and warnings concern only a session whose
    // credit stands still: a probe about every 2 s, a warning about every 30 s.
    if (f.taken != taken) {
      taken = f.taken;
      since = probed = warned = now;
      continue;
    }
    // No credit for a while: ask whether the engine holds everything sent (it may
    // only be slow) or lost some (it restarted, or its connection dropped).
    if (now - since >= std::chrono::seconds(2) && now - probed >= std::chrono::seconds(2)) {
      probed = now;
      bus::BGPFlowProbe p{f.id, f.sent};
      // handleCredit needs this mutex to record a grant, so it is not held during the publish.
      l.unlock();
      (void)mb_.Publish(bus::kBGPProbeSubject, bus::EncodeFlowProbe(p));
      l.lock();
    }
    if (now - warned >= std::chrono::seconds(30)) {
      warned = now;
      log_.Warn("the engine takes no BGP batches of this session; its router is held until it does",
                {L::String("remote", c.remote), L::Int("outstanding", static_cast<int64_t>(f.sent - f.taken)),
                 L::Duration("waited", now - since)});
    }
  }
  // One credit can open the window and report a gap at once; nothing more may be sent then.
  return !f.gap;
}

void serverImpl::handleCredit(std::string_view payload) {
  auto cr = bus::DecodeFlowCredit(payload);
  if (!cr) {
    log_.Debug("ignoring an undecodable engine credit");
    return;
  }
  // Comes before the session check, so a credit with session 0 is enough to switch the window on
  // for all sessions.
  if (!engineHeard_.exchange(true)) {
    log_.Info("an engine grants credit: BMP sessions keep within its window", {L::String("engine", cr->Engine)});
  }
  if (cr->Session == 0) return;
  // The shared pointer keeps the session alive after mu_ is released.
  std::shared_ptr<bmpConn> c;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, conn] : conns_) {
      if (conn->flow.id == cr->Session) {
        c = conn;
        break;
      }
    }
  }
  if (!c) return;
  bool reset = false;
  uint64_t sent = 0;
  {
    auto& f = c->flow;
    std::lock_guard l(f.mu);
    const auto now = SteadyClock::now();
    // Follows one engine at a time. If A granted last at 0 s, a credit from B at 5 s is ignored;
    // one at 10 s makes B the session's engine if A stayed silent.
    if (f.engine.empty() || now - f.lastGrant >= std::chrono::seconds(10)) {
      f.engine = cr->Engine;
    } else if (cr->Engine != f.engine) {
      return;
    }
    f.lastGrant = now;
    // A credit beyond what was sent is cut down: with 10 sent, a credit for 12 counts as 10.
    const uint64_t seq = std::min(cr->Seq, f.sent);
    if (seq > f.taken) {
      f.taken = seq;
      // Credits are cumulative: with 5, 6 and 7 outstanding, a credit for 6 frees the bytes of 5
      // and 6. An older credit changes nothing.
      while (!f.outstanding.empty() && f.outstanding.front().first <= seq) {
        f.outstandingBytes -= f.outstanding.front().second;
        f.outstanding.pop_front();
      }
    }
    // The gap stays set for the rest of the session, so repeated reports reset and count it once.
    if (cr->Gap && !f.gap) reset = f.gap = true;
    sent = f.sent;
    f.cv.notify_all();
  }
  if (!reset) return;
  flowResets_.fetch_add(1);
  batchesDropped_.fetch_add(1);
  if (m_) m_->NATSDrops().Inc();
  c->lossy.store(true);
  log_.Error("the engine missed BGP batches of this session; resetting it so that the router sends its table again",
             {L::String("remote", c->remote), L::String("engine", cr->Engine), L::Int("taken", cr->Seq),
              L::Int("sent", sent)});
  // Looked up again under mu_, since the session may have been released in the meantime.
  std::lock_guard l(mu_);
  if (conns_.contains(c->remote)) c->cancel();
}

bool serverImpl::publishOne(bmpConn& c, PubItem& item, bool no_credit) {
  if (item.kind == PubItem::kSync && c.lossy.load()) {
    syncsWithheld_.fetch_add(1);
    log_.Error("withholding BGP RIB sync event: batches of the initial dump were lost", {L::String("remote", c.remote)});
    // True lets publishLoop drop the event; false would make it retry the same event over and
    // over.
    return true;
  }
  // Recorded before it goes out, so that it is republished until the engine confirms it.
  if (item.kind == PubItem::kBGPLS && item.lsDumpComplete) setBGPLSPendingCompletion(c, item);
  // RIB batches carry no subject of their own: it is fixed before the first is queued.
  const std::string& subject = item.subject.empty() && item.kind == PubItem::kRIB ? c.ribSubject : item.subject;
  Status s = Ok();
  if (item.kind == PubItem::kRIB || item.kind == PubItem::kSync) {
    // The numbered hand-off: the item goes out within the engine's window.
    if (!no_credit && !waitForCredit(c)) return false;
    uint64_t seq;
    {
      std::lock_guard l(c.flow.mu);
      // sent advances only after a successful publish, so a retry reuses the same number and the
      // engine sees no hole. This relies on the session's publisher thread being the only sender.
      seq = c.flow.sent + 1;
    }
    std::string numbered = bus::FlowPrefix(c.flow.id, seq);
    // The prefix replaces the payload's first byte, so a payload must not be empty: append throws
    // when the start position lies past the end.
    numbered.append(item.payload, 1, std::string::npos);
    s = mb_.Publish(subject, numbered);
    if (s) {
      std::lock_guard l(c.flow.mu);
      c.flow.sent = seq;
      c.flow.outstanding.emplace_back(seq, numbered.size());
      c.flow.outstandingBytes += numbered.size();
    }
  } else {
    s = mb_.Publish(subject, item.payload);
  }
  if (s) return true;
  const char* lane = item.kind == PubItem::kEVPN ? "EVPN" : item.kind == PubItem::kBGPLS ? "BGP-LS" : "BGP RIB";
  if (item.kind == PubItem::kSync) {
    log_.Warn("failed to publish BGP RIB sync event; retrying", {L::Err(s.error()), L::String("subject", subject)});
  } else {
    log_.Warn("failed to publish batch; retrying", {L::Err(s.error()), L::String("subject", subject), L::String("lane", lane)});
  }
  return false;
}

void serverImpl::publishLoop(bmpConn& c) {
  std::chrono::milliseconds backoff{0};
  PubItem item;
  bool held = false;  // `item` still waits to go out
  auto next_tick = SteadyClock::now() + std::chrono::seconds(1);
  // Until the session's context ends, every item goes out, in order: a failed
  // publish is tried again, and after the reader's end the lanes are emptied.
  while (!c.ctx.Done()) {
    if (SteadyClock::now() >= next_tick) {
      next_tick = SteadyClock::now() + std::chrono::seconds(1);
      (void)persistBGPLSRefusal(c, c.ctx);
      retryBGPLSCompletion(c, c.ctx);
    }
    if (!held) {
      // Read before Take: the reader sets the flag after its last item, so a flag seen first and
      // lanes found empty afterwards mean that nothing is left.
      const bool stopping = c.pubStop.load();
      if (!c.lanes.Take(item, stopping ? std::chrono::milliseconds(0) : std::chrono::milliseconds(200))) {
        if (stopping) break;
        continue;
      }
      held = true;
    }
    if (publishOne(c, item)) {
      held = false;
      backoff = std::chrono::milliseconds(0);
      continue;
    }
    if (c.ctx.Done()) break;
    {
      // After a gap the router sends its table again, so retrying this item is pointless.
      std::lock_guard l(c.flow.mu);
      if (c.flow.gap) break;
    }
    // Failures in a row wait 100 ms, 200 ms, 400 ms and so on up to 6.4 s, the first value not
    // below 5 s. A success starts over.
    if (backoff.count() == 0) backoff = std::chrono::milliseconds(100);
    else if (backoff < std::chrono::seconds(5)) backoff *= 2;
    auto until = SteadyClock::now() + backoff;
    while (SteadyClock::now() < until && !c.ctx.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The session was cancelled (server shutdown, or a reset): a final drain, bounded to
  // 2 s and outside the engine's window; what is left is counted as lost.
  bool gap;
  {
    std::lock_guard l(c.flow.mu);
    gap = c.flow.gap;
  }
  uint64_t lost = 0, lost_bgpls = 0;
  auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  for (;;) {
    // An item still held from the loop above goes first, which keeps the order.
    if (!held && !c.lanes.Take(item, std::chrono::milliseconds(0))) break;
    held = true;
    // Each item gets one attempt here; after a gap or past the deadline the rest is only counted.
    if (gap || SteadyClock::now() >= deadline || !publishOne(c, item, /*no_credit=*/true)) {
      if (item.kind != PubItem::kSync) ++lost;
      // Completion and session-end markers carry no objects, so losing one does not latch a
      // refusal.
      if (item.kind == PubItem::kBGPLS && !item.lsDumpComplete && !item.lsSessionEnded) ++lost_bgpls;
    }
    held = false;
  }
  if (lost > 0) {
    batchesDropped_.fetch_add(lost);
    if (m_) m_->NATSDrops().Add(static_cast<double>(lost));
    log_.Error("BMP session ended with batches not published", {L::String("remote", c.remote),
                                                                 L::Int("batches", static_cast<int64_t>(lost))});
  }
  if (lost_bgpls > 0) {
    log_.Warn("BGP-LS batches still queued when the publish drain timed out — the scope refuses to project",
              {L::String("remote", c.remoteIP), L::Int("batches", static_cast<int64_t>(lost_bgpls))});
    latchBGPLSRefusal(c, kRefusalDroppedInTransit);
  }
  // Both come after the drain, because the drain can still latch a refusal or record a pending
  // completion.
  persistBGPLSRefusalUntil(c, std::chrono::seconds(2));
  retryBGPLSCompletionFinal(c);
}

void serverImpl::handleConnection(std::shared_ptr<bmpConn> cp) {
  bmpConn& c = *cp;
  // Declared before the publisher, so it is destroyed after the publisher's thread was joined, on
  // an exception too. The session leaves the server's tables before its descriptor is closed, as
  // the system may reuse that number at once.
  struct Cleanup {
    serverImpl* s;
    bmpConn& c;
    ~Cleanup() {
      c.cancel();
      ::shutdown(c.fd, SHUT_RDWR);
      {
        std::lock_guard l(c.watchersMu);
        c.watchers.clear();  // each watcher sees the cancelled context and ends; joined here
      }
      s->releaseConnection(c.remote);
      ::close(c.fd);
      s->disconnectTarget(c);
    }
  } cleanup{this, c};

  // A router that vanished without closing is probed after 30 s of silence and every 30 s from
  // then on, so the blocking read fails in the end.
  int one = 1, idle = 30;
  setsockopt(c.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));

  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  if (t) {
    log_.Info("BMP connection established", {L::String("remote", c.remote), L::String("target", t->Name)});
    (void)st_.UpdateBMPTargetState(c.ctx, t->ID, "connected", std::nullopt);
    markTargetConnected(t->ID);
    if (t->BGPLSEnabled) rearmBGPLSRefusal(c, *t, "failed to re-arm the BGP-LS refusal latch at session start");
  } else {
    log_.Info("BMP connection established (NAT fallback, pending initiation)", {L::String("remote", c.remote)});
  }

  // On a crash in a handler the thread's destructor asks it to stop before joining.
  std::jthread publisher([this, &c](std::stop_token stop) {
    std::stop_callback on_stop(stop, [&c] {
      c.pubStop.store(true);
      c.lanes.Wake();
    });
    publishLoop(c);
  });

  Error read_err = Error(Code::kOk, "");
  // Handlers run on this thread: one held in queueItem also stops the reading, and TCP flow
  // control passes that on to the router.
  for (;;) {
    auto msg = c.reader->ReadMessage();
    if (!msg) {
      read_err = msg.error();
      break;
    }
    dispatchMessage(c, *msg);
  }
  if (bmp::IsEndOfStream(read_err)) {
    log_.Info("BMP connection closed by peer", {L::String("remote", c.remote)});
  } else if (c.ctx.Done()) {
    log_.Debug("BMP connection cancelled", {L::String("remote", c.remote)});
  } else {
    log_.Warn("BMP read error", {L::Err(read_err), L::String("remote", c.remote)});
    sessionErrors_.fetch_add(1);
    if (m_) m_->SessionErrors().Inc();
  }
  if (c.viewDropped > 0) {
    log_.Info("dropped Route Monitoring messages of other BMP views",
              {L::String("remote", c.remote), L::String("view", c.view), L::Int("messages", c.viewDropped)});
  }
  // Has to be queued before pubStop is set, or the publisher could find the lanes empty and leave
  // without the marker.
  enqueueBGPLSSessionEnd(c);
  c.pubStop.store(true);
  c.lanes.Wake();
  publisher.join();
}

void serverImpl::dispatchMessage(bmpConn& c, const bmp::Message& m) {
  static constexpr const char* kLabels[] = {"route_monitoring", "stats",       "peer_down",      "peer_up",
                                            "initiation",       "termination", "route_mirroring"};
  // The labels are indexed by message type, so the bound must match their number; a higher type is
  // not counted and falls to the default below.
  if (m_ && m.Type < 7) m_->IncMessage(kLabels[m.Type]);
  auto body = m.Body();
  switch (m.Type) {
    case bmp::kRouteMonitoring: handleRouteMonitoring(c, body); break;
    case bmp::kStatisticsReport: handleStatsReport(c, body); break;
    case bmp::kPeerDown: handlePeerDown(c, body); break;
    case bmp::kPeerUp: handlePeerUp(c, body); break;
    case bmp::kInitiation: handleInitiation(c, body); break;
    case bmp::kTermination: handleTermination(c, body); break;
    case bmp::kRouteMirroring: log_.Debug("route mirroring message (discarded)", {L::String("remote", c.remote)}); break;
    default: break;
  }
}

}  // namespace lantix::bmpserver
