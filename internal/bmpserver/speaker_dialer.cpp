// The BGP-LS peer dialer: one runner per enabled peer of the store, each keeping one
// session alive with reconnection back-off.
#include <boost/stacktrace.hpp>
#include <thread>

#include <fmt/format.h>

#include "internal/bmpserver/server_impl.h"
#include "internal/bmpserver/speaker.h"

namespace lantix::bmpserver {

namespace L = logging;

// Keeps the running peer threads in step with the enabled peers of the store. A reconcile pass
// stops runners whose peer is gone, changed or whose thread has ended, then starts the missing
// ones; it runs at start, on a timer and after a refresh request. A runner closes its doneSignal
// on exit, so the old session is over before a successor starts. The runner map belongs to the
// dialer's thread, while the thread counter is shared under its own mutex.
void doneSignal::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool doneSignal::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

void doneSignal::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return closed_; });
}

// A change to one of these fields restarts the session. A rename does not, so the runner goes on
// logging the old name.
std::string bgplsFingerprint(const store::BGPLSPeer& p) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", p.PeerAddress, p.PeerPort, p.RemoteAS, p.LocalAS, p.SourceAddress,
                     p.HoldTime, p.MaxBGPLSNLRI);
}

int restartBGPLSRunnersBefore(std::map<std::string, bgplsRunner>& runners, int64_t cutoff) {
  std::vector<std::string> hit;
  for (auto& [id, r] : runners) {
    if (r.startedAt <= cutoff) {
      r.cancel();
      hit.push_back(id);
    }
  }
  // Waiting starts only after every hit is cancelled, so the sessions wind down side by side and
  // the total wait is about that of the slowest.
  for (const auto& id : hit) {
    runners[id].done->Wait();
    runners.erase(id);
  }
  return static_cast<int>(hit.size());
}

std::chrono::milliseconds nextBGPLSBackoff(std::chrono::milliseconds previous, std::chrono::nanoseconds established,
                                           const std::chrono::milliseconds initial,
                                           const std::chrono::milliseconds cap,
                                           const std::chrono::milliseconds stable) {
  if (established >= stable) return initial;
  if (previous < cap) return previous * 2;
  return previous;
}

void serverImpl::runBGPLSPeer(const Context& ctx, const store::BGPLSPeer& peer) {
  const auto& t = opt_.speaker;
  // Uses a background context because ctx has already ended whenever this is called.
  auto idle = [&] { (void)st_.UpdateBGPLSPeerState(Context::Background(), peer.ID, "idle", ""); };
  std::chrono::milliseconds delay = t.backoff_initial;
  for (;;) {
    if (ctx.Done()) return idle();
    auto established = bgplsSession(ctx, peer);
    if (ctx.Done()) return idle();
    // The delay is stepped before the first sleep: with an initial 5 s and a higher cap, a first
    // short-lived session is followed by 10 s, not 5 s.
    delay = nextBGPLSBackoff(delay, established, t.backoff_initial, t.backoff_cap, t.stable_session);
    ctx.SleepFor(delay);
  }
}

void serverImpl::runBGPLSDialer(const Context& ctx) {
  std::map<std::string, bgplsRunner> runners;
  std::mutex wg_mu;
  std::condition_variable wg_cv;
  int wg = 0;

  auto reconcile = [&] {
    auto peers = st_.ListEnabledBGPLSPeers(ctx);
    // A failed listing must not look like an empty one, which would stop every runner.
    if (!peers) {
      log_.Warn("bgpls dialer: failed to list peers", {L::Err(peers.error())});
      return;
    }
    std::map<std::string, const store::BGPLSPeer*> by_id;
    for (const auto& p : *peers) by_id[p.ID] = &p;
    for (auto it = runners.begin(); it != runners.end();) {
      auto& r = it->second;
      auto found = by_id.find(it->first);
      // A closed signal means the thread ended although nobody stopped it, for instance by an
      // exception; erasing the entry lets the loop below start it again.
      if (r.done->Closed() || found == by_id.end() || bgplsFingerprint(*found->second) != r.fingerprint) {
        r.cancel();
        r.done->Wait();
        it = runners.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& p : *peers) {
      if (runners.count(p.ID)) continue;
      auto [rctx, cancel] = Context::WithCancel(ctx);
      bgplsRunner r;
      r.fingerprint = bgplsFingerprint(p);
      // Taken before the thread starts, so it is never later than the runner's first session when
      // compared with a refresh instant.
      r.startedAt = Now().time_since_epoch().count();
      r.cancel = cancel;
      r.done = std::make_shared<doneSignal>();
      auto done = r.done;
      runners.emplace(p.ID, std::move(r));
      {
        // Counted before the thread exists; a thread that counted itself could be missed by the
        // final wait.
        std::lock_guard l(wg_mu);
        ++wg;
      }
      std::thread([this, rctx = rctx, peer = p, done, &wg_mu, &wg_cv, &wg] {
        try {
          runBGPLSPeer(rctx, peer);
        } catch (const std::exception& e) {
          log_.Error("BGP-LS peer runner panicked — recovering; the reconcile loop restarts it",
                     {L::Panic(e.what()), L::String("peer", peer.Name),
                      L::Stack(boost::stacktrace::to_string(boost::stacktrace::stacktrace()))});
        } catch (...) {
          log_.Error("BGP-LS peer runner panicked — recovering; the reconcile loop restarts it",
                     {L::Panic("unknown exception"), L::String("peer", peer.Name)});
        }
        done->Close();
        // Notifying under the mutex keeps the dialer from returning and destroying these locals
        // while the thread still uses them.
        std::lock_guard l(wg_mu);
        if (--wg == 0) wg_cv.notify_all();
      }).detach();
      log_.Info("BGP-LS peer runner started", {L::String("peer", p.Name), L::String("address", p.PeerAddress)});
    }
  };

  reconcile();
  auto next_tick = SteadyClock::now() + opt_.speaker.reconcile;
  while (!ctx.Done()) {
    std::optional<int64_t> instant;
    {
      std::unique_lock l(refreshMu_);
      auto stop = ctx.StopToken();
      // Wakes for a stop, the tick or a queued refresh. Requests are taken one at a time, and
      // `continue` serves the rest before the tick is looked at.
      bgplsRefreshCv_.wait_until(l, stop, next_tick, [this] { return !bgplsRefresh_.empty(); });
      if (!bgplsRefresh_.empty()) {
        instant = bgplsRefresh_.front();
        bgplsRefresh_.pop_front();
      }
    }
    if (ctx.Done()) break;
    if (instant) {
      int n = restartBGPLSRunnersBefore(runners, *instant);
      if (n > 0) {
        log_.Warn("refreshing BGP-LS peer sessions that predate the engine subscription",
                  {L::Int("peers", n), L::Int("ready_at", *instant)});
      }
      reconcile();
      continue;
    }
    if (SteadyClock::now() >= next_tick) {
      reconcile();
      next_tick = SteadyClock::now() + opt_.speaker.reconcile;
    }
  }
  for (auto& [_, r] : runners) r.cancel();
  std::unique_lock l(wg_mu);
  wg_cv.wait(l, [&] { return wg == 0; });
}

}  // namespace lantix::bmpserver
