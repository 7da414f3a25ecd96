// Time and one-shot timers for the protocol state machines. The system clock runs
// its timers on a task of its own (one thread per clock, started on first use), so
// a timer callback never runs on the caller's task. FakeClock lets a test move time
// by hand and runs the timers that fall due on the test's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/time.h"

namespace lantix::ospf {

using TimerID = uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time.
  virtual Time Now() = 0;
  // Runs `fn` once, `delay` from now, on the clock's timer task.
  virtual TimerID AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Cancels a timer that has not started to run; false when it ran, runs or is unknown.
  virtual bool StopTimer(TimerID id) = 0;
};

// A clock on the system time whose timers run on one thread of its own. Destroying
// it cancels the timers that have not run and joins the thread.
std::shared_ptr<Clock> NewSystemClock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start);
  Time Now() override;
  TimerID AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  bool StopTimer(TimerID id) override;

  // Moves the time forward by `d`, running every timer that falls due, in deadline
  // order (then in the order they were set), on the calling thread, with the time
  // set to each timer's deadline while it runs. Timers set by those callbacks run
  // too when they fall due within `d`.
  void Advance(std::chrono::nanoseconds d);
  size_t PendingTimers();

 private:
  std::mutex mu_;
  Time now_;
  TimerID next_id_ = 1;
  // (deadline, id) -> callback
  std::map<std::pair<Time, TimerID>, std::function<void()>> timers_;
};

}  // namespace lantix::ospf
