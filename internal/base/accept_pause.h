// What a listener does when accept fails for want of a descriptor: the pending
// connection stays queued, so accepting again at once fails again at once and only
// spins. Every TCP listener pauses for kAcceptPause instead, and reports each
// episode once.
//
// An episode lasts until the listener has served normally for a while: a connection
// was kept (not closed at once by the listener's own admission) and no accept has
// failed for kShortageQuiet. At the limit a descriptor freed for a moment (a
// connection that ends, one of the process's own short-lived descriptors) lets one
// accept through and the next fails again; that is the same shortage, not a new one.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace lantix {

inline constexpr std::chrono::milliseconds kAcceptPause{100};
inline constexpr std::chrono::milliseconds kShortageQuiet{1000};

// True for an accept error that says the process or the system has no descriptor
// or socket memory to spare.
constexpr bool IsDescriptorShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// One listener's shortage episodes; safe to call from any thread.
class AcceptShortage {
 public:
  using Clock = std::chrono::steady_clock;

  // An accept failed for want of descriptors: true when this begins an episode (the
  // first failure, or the first after a kept connection and kShortageQuiet without
  // a failure).
  bool Failed(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    bool begins = !seen_ || (served_ && now - last_ >= kShortageQuiet);
    seen_ = true;
    served_ = false;
    last_ = now;
    unserved_.store(true, std::memory_order_relaxed);
    return begins;
  }

  // An accepted connection was kept to be served. One closed at once (past a bound,
  // a refused source, a peer already gone) is not told: it says nothing of whether
  // the shortage is over.
  void Served() {
    // Every connection passes here: no lock unless a failure is waiting for its end.
    if (!unserved_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    served_ = true;
    unserved_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex mu_;
  bool seen_ = false;    // a failure was ever seen
  bool served_ = false;  // a connection was kept since the last failure
  Clock::time_point last_{};
  std::atomic<bool> unserved_{false};
};

}  // namespace lantix
