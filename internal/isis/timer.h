// One-shot timers behind a small interface, so that code with timers (the hold
// timer of a neighbour) can be driven by a test without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace lantix::isis {

class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps the callback from running if it has not started; does not wait for it.
  virtual void Stop() = 0;
};

// Runs `fn` once after `delay` unless the returned timer is stopped first.
using AfterFunc = std::function<std::unique_ptr<Timer>(std::chrono::nanoseconds delay, std::function<void()> fn)>;

// The system's timer: a thread of its own that waits for the delay. Destroying the
// timer stops it and waits for a callback that is running (except from inside that
// callback), so the owner of the callback's state must destroy the timer without
// holding a lock the callback takes.
std::unique_ptr<Timer> SystemAfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn);

}  // namespace lantix::isis
