// Time and one-shot timers for the protocol state machines (OSPF and IS-IS). The system clock runs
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
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/time.h"

namespace lantix {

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
  // The deadline of the timer due first; nothing when none is pending.
  std::optional<Time> NextDeadline();

  // Test hook for the race between a timer falling due and StopTimer: on the system
  // clock a callback already taken off the queue runs although StopTimer is called
  // (which then returns false), so code must ignore a callback that arrives after it
  // stopped the timer. FireStopped runs the callback of a timer StopTimer cancelled,
  // on the calling thread, once; false for an ID that names no such timer.
  bool FireStopped(TimerID id);
  // The timers StopTimer cancelled that FireStopped has not run, in the order stopped.
  std::vector<TimerID> StoppedTimers();

 private:
  std::mutex mu_;
  Time now_;
  TimerID next_id_ = 1;
  // (deadline, id) -> callback
  std::map<std::pair<Time, TimerID>, std::function<void()>> timers_;
  // Cancelled timers kept for FireStopped, in the order stopped.
  std::vector<std::pair<TimerID, std::function<void()>>> stopped_;
};

}  // namespace lantix
