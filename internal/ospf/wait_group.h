// A counter of running tasks that another task can wait on, for joining the
// background tasks of a protocol instance (aging, timers) at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lantix::ospf {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // False when the tasks were still running after `timeout`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace lantix::ospf
