#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/bmpserver/server_impl.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(Code::kUnavailable, std::string("read: ") + std::strerror(errno));
  }
}

std::deque<PubItem>& Lanes::laneOf(PubItem::Kind k) {
  if (k == PubItem::kEVPN) return evpn_;
  if (k == PubItem::kBGPLS) return bgpls_;
  return rib_;
}

bool Lanes::Offer(PubItem&& item) {
  {
    std::lock_guard l(mu_);
    auto& q = laneOf(item.kind);
    size_t cap = item.kind == PubItem::kEVPN ? kEVPNCapacity : item.kind == PubItem::kBGPLS ? kBGPLSCapacity : kRIBCapacity;
    if (q.size() >= cap) return false;
    q.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

bool Lanes::OfferWithin(PubItem&& item, std::chrono::milliseconds wait, const Context& ctx) {
  auto until = SteadyClock::now() + wait;
  for (;;) {
    PubItem copy = item;
    if (Offer(std::move(copy))) return true;
    if (SteadyClock::now() >= until || ctx.Done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Lanes::Take(PubItem& out, std::chrono::milliseconds wait) {
  std::unique_lock l(mu_);
  auto any = [this] { return !rib_.empty() || !evpn_.empty() || !bgpls_.empty(); };
  if (!any() && wait.count() > 0) cv_.wait_for(l, wait, any);
  if (!any()) return false;
  // No lane goes first for long: the lanes take turns when several hold items.
  std::deque<PubItem>* order[] = {&rib_, &evpn_, &bgpls_};
  turn_ = (turn_ + 1) % 3;
  for (unsigned i = 0; i < 3; ++i) {
    auto& q = *order[(turn_ + i) % 3];
    if (q.empty()) continue;
    out = std::move(q.front());
    q.pop_front();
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

void Lanes::Wake() { cv_.notify_all(); }

std::string serverImpl::targetID(bmpConn& c) {
  std::lock_guard l(mu_);
  return c.target ? c.target->ID : "";
}

bool serverImpl::offer(bmpConn& c, PubItem&& item, const char* what) {
  bool during_dump = item.duringDump && item.kind == PubItem::kRIB;
  if (c.lanes.Offer(std::move(item))) return true;
  batchesDropped_.fetch_add(1);
  if (m_) m_->NATSDrops().Inc();
  log_.Debug(what, {L::String("remote", c.remote)});
  if (during_dump && !c.lossy.exchange(true)) {
    log_.Warn("initial RIB dump lost a batch; its sync event will be withheld", {L::String("remote", c.remote)});
  }
  return false;
}

bool serverImpl::publishOne(bmpConn& c, PubItem& item) {
  if (item.kind == PubItem::kSync && c.lossy.load()) {
    syncsWithheld_.fetch_add(1);
    log_.Warn("withholding BGP RIB sync event: batches of the initial dump were lost",
              {L::String("remote", c.remote)});
    return true;
  }
  // Recorded before it goes out, so that it is republished until the engine confirms it.
  if (item.kind == PubItem::kBGPLS && item.lsDumpComplete) setBGPLSPendingCompletion(c, item);
  // RIB batches carry no subject of their own: it is fixed before the first is queued.
  const std::string& subject = item.subject.empty() && item.kind == PubItem::kRIB ? c.ribSubject : item.subject;
  auto s = mb_.Publish(subject, item.payload);
  if (s) return true;
  if (item.kind == PubItem::kBGPLS) {
    log_.Warn("failed to publish batch", {L::Err(s.error()), L::String("subject", subject), L::String("lane", "BGP-LS")});
    // A marker is retried or backstopped elsewhere; lost objects leave a hole.
    if (!item.lsDumpComplete && !item.lsSessionEnded) {
      batchesDropped_.fetch_add(1);
      if (m_) m_->NATSDrops().Inc();
      latchBGPLSRefusal(c, kRefusalDroppedInTransit);
    }
    return false;
  }
  const char* lane = item.kind == PubItem::kEVPN ? "EVPN" : "BGP RIB";
  if (item.kind == PubItem::kSync) {
    log_.Warn("failed to publish BGP RIB sync event", {L::Err(s.error()), L::String("subject", item.subject)});
  } else {
    log_.Warn("failed to publish batch", {L::Err(s.error()), L::String("subject", subject), L::String("lane", lane)});
  }
  if (item.duringDump && item.kind == PubItem::kRIB && !c.lossy.exchange(true)) {
    log_.Warn("initial RIB dump lost a batch; its sync event will be withheld", {L::String("remote", c.remote)});
  }
  return false;
}

void serverImpl::publishLoop(bmpConn& c) {
  std::chrono::milliseconds backoff{0};
  PubItem item;
  auto next_tick = SteadyClock::now() + std::chrono::seconds(1);
  while (!c.pubStop.load() && !c.ctx.Done()) {
    if (SteadyClock::now() >= next_tick) {
      next_tick = SteadyClock::now() + std::chrono::seconds(1);
      (void)persistBGPLSRefusal(c, c.ctx);
      retryBGPLSCompletion(c, c.ctx);
    }
    if (!c.lanes.Take(item, std::chrono::milliseconds(200))) continue;
    if (publishOne(c, item)) {
      backoff = std::chrono::milliseconds(0);
      continue;
    }
    if (backoff.count() == 0) backoff = std::chrono::milliseconds(100);
    else if (backoff < std::chrono::seconds(5)) backoff *= 2;
    auto until = SteadyClock::now() + backoff;
    while (SteadyClock::now() < until && !c.pubStop.load() && !c.ctx.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The final drain, bounded to 2 s; what is left is dropped.
  auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  while (SteadyClock::now() < deadline) {
    if (!c.lanes.Take(item, std::chrono::milliseconds(0))) break;
    publishOne(c, item);
  }
  if (size_t left = c.lanes.BGPLSSize(); left > 0) {
    log_.Warn("BGP-LS batches still queued when the publish drain timed out — the scope refuses to project",
              {L::String("remote", c.remoteIP), L::Int("batches", static_cast<int64_t>(left))});
    latchBGPLSRefusal(c, kRefusalDroppedInTransit);
  }
  persistBGPLSRefusalUntil(c, std::chrono::seconds(2));
  retryBGPLSCompletionFinal(c);
}

void serverImpl::handleConnection(std::shared_ptr<bmpConn> cp) {
  bmpConn& c = *cp;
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
  enqueueBGPLSSessionEnd(c);
  c.pubStop.store(true);
  c.lanes.Wake();
  publisher.join();
}

void serverImpl::dispatchMessage(bmpConn& c, const bmp::Message& m) {
  static constexpr const char* kLabels[] = {"route_monitoring", "stats",       "peer_down",      "peer_up",
                                            "initiation",       "termination", "route_mirroring"};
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
