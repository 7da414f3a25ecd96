/*
 * Implements the two clocks on the same structure: a map ordered by deadline and then id, guarded
 * by a mutex that is released while a callback runs, so callbacks may set or stop timers. The
 * system clock drains its map from a worker thread, the fake one from inside Advance.
 */
#include "internal/ospf/clock.h"

#include <condition_variable>
#include <thread>

namespace lantix::ospf {
namespace {

class SystemClock final : public Clock {
 public:
  ~SystemClock() override {
    std::thread worker;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      timers_.clear();
      // Taken out under the lock but joined after it is released, since Loop needs the mutex to
      // see stopping_ and return.
      worker = std::move(worker_);
    }
    cv_.notify_all();
    if (worker.joinable()) {
      // A timer callback that drops the last reference ends up here on the worker.
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
  }

  Time Now() override { return lantix::Now(); }

  TimerID AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto deadline = std::chrono::steady_clock::now() + delay;
    std::lock_guard lock(mu_);
    TimerID id = next_id_++;
    // Once shutdown has begun the caller still gets an id, but nothing is scheduled.
    if (stopping_) return id;
    timers_.emplace(std::make_pair(deadline, id), std::move(fn));
    if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
    // The new timer may be due before the one the worker is waiting for, so it has to look again.
    cv_.notify_all();
    return id;
  }

  bool StopTimer(TimerID id) override {
    std::lock_guard lock(mu_);
    // The map is ordered by deadline, so finding an id takes a linear scan.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // Any wake-up, early or not, goes back to the top, where the earliest timer is looked up
        // afresh.
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      // Erased before it runs, so StopTimer returns false for a callback already under way.
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  TimerID next_id_ = 1;
  // The id in the key keeps timers with equal deadlines apart and in the order they were set.
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerID>, std::function<void()>> timers_;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<SystemClock>(); }

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

TimerID FakeClock::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerID id = next_id_++;
  timers_.emplace(std::make_pair(now_ + delay, id), std::move(fn));
  return id;
}

bool FakeClock::StopTimer(TimerID id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  const Time end = now_ + d;
  // The earliest timer is read again on each pass because callbacks can change the map. Advancing
  // 10 s from 0 with a timer at 4 s that sets another for 5 s later runs them at 4 s and 9 s.
  while (!timers_.empty() && timers_.begin()->first.first <= end) {
    auto first = timers_.begin();
    now_ = first->first.first;
    std::function<void()> fn = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = end;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace lantix::ospf
