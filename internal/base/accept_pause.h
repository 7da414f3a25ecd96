// What a listener does when accept fails for want of a descriptor: the pending
// connection stays queued, so accepting again at once fails again at once and only
// spins. Every TCP listener pauses for kAcceptPause instead, and reports each
// episode (from the first such failure to the next accepted connection) once.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>

namespace lantix {

inline constexpr std::chrono::milliseconds kAcceptPause{100};

// True for an accept error that says the process or the system has no descriptor
// or socket memory to spare.
constexpr bool IsDescriptorShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// One listener's shortage episodes; safe to call from any thread.
class AcceptShortage {
 public:
  // An accept failed for want of descriptors: true when this begins an episode.
  bool Failed() { return !short_.exchange(true, std::memory_order_relaxed); }
  // A connection was accepted: true when this ends an episode.
  bool Accepted() { return short_.load(std::memory_order_relaxed) && short_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> short_{false};
};

}  // namespace lantix
