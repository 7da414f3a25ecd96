/*
 * Runs one-shot timers in two ways: on a worker thread against real time, and on the caller's
 * thread against a time moved by hand. Both keep pending callbacks in a map ordered by (deadline,
 * id), so the first entry is the next one due and equal deadlines go in the order they were set. A
 * due callback is taken out of the map and the mutex released before it runs, which lets it set or
 * stop timers on the same clock without deadlock.
 */
#include "internal/base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace lantix {
namespace {

// The timer state lives apart from the clock object so that the worker thread can
// keep it alive: a callback that drops the last reference to the clock destroys the
// clock on the worker itself, which then leaves its loop and ends on its own.
struct TimerState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  TimerID next_id = 1;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerID>, std::function<void()>> timers;
  std::thread worker;

  static void Loop(std::shared_ptr<TimerState> st) {
    std::unique_lock lock(st->mu);
    while (!st->stopping) {
      if (st->timers.empty()) {
        st->cv.wait(lock);
        continue;
      }
      auto first = st->timers.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // A new timer may be due sooner than this one, so AfterFunc wakes the wait and the loop
        // looks at the first entry afresh. The iterator must not be used after the wait, since
        // StopTimer may have erased its entry.
        st->cv.wait_until(lock, first->first.first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      // Erasing before the call is what makes StopTimer return false for a callback that has
      // already started.
      st->timers.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // drop what the callback captured before taking the lock again
      lock.lock();
    }
  }
};

class SystemClock final : public Clock {
 public:
  SystemClock() : st_(std::make_shared<TimerState>()) {}

  ~SystemClock() override {
    std::thread worker;
    // Holds the cancelled callbacks until the mutex is free, because destroying them runs the
    // destructors of whatever they captured.
    std::map<std::pair<std::chrono::steady_clock::time_point, TimerID>, std::function<void()>> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->stopping = true;
      dropped.swap(st_->timers);
      worker = std::move(st_->worker);
    }
    st_->cv.notify_all();
    if (worker.joinable()) {
      // True when a callback dropped the last reference to the clock. A thread cannot join itself,
      // so it is detached and leaves Loop when the callback returns and it sees the stopping flag.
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
    std::lock_guard lock(st_->mu);
    TimerID id = st_->next_id++;
    if (st_->stopping) return id;
    st_->timers.emplace(std::make_pair(deadline, id), std::move(fn));
    if (!st_->worker.joinable()) st_->worker = std::thread(&TimerState::Loop, st_);
    st_->cv.notify_all();
    return id;
  }

  bool StopTimer(TimerID id) override {
    // Declared before the lock so that it is destroyed after the unlock, keeping the captures'
    // destructors outside the mutex.
    std::function<void()> dropped;
    std::lock_guard lock(st_->mu);
    // The map is ordered by deadline first, so finding a timer by its ID alone takes a scan.
    for (auto it = st_->timers.begin(); it != st_->timers.end(); ++it) {
      if (it->first.second == id) {
        dropped = std::move(it->second);
        st_->timers.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<TimerState> st_;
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
      stopped_.emplace_back(id, std::move(it->second));
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<Time> FakeClock::NextDeadline() {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

bool FakeClock::FireStopped(TimerID id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(stopped_.begin(), stopped_.end(), [id](const auto& s) { return s.first == id; });
    if (it == stopped_.end()) return false;
    fn = std::move(it->second);
    stopped_.erase(it);
  }
  fn();
  return true;
}

std::vector<TimerID> FakeClock::StoppedTimers() {
  std::lock_guard lock(mu_);
  std::vector<TimerID> out;
  for (const auto& s : stopped_) out.push_back(s.first);
  return out;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  const Time end = now_ + d;
  // The first entry is read again on each pass because a callback may add or stop timers. With
  // timers at 1s and 2s, advancing 2.4s runs both; if the first sets another 1.5s ahead, that one
  // is due at 2.5s and stays pending.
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

}  // namespace lantix
