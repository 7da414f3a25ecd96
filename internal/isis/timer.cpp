#include "internal/isis/timer.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lantix::isis {
namespace {

class SystemTimer final : public Timer {
 public:
  SystemTimer(std::chrono::nanoseconds delay, std::function<void()> fn)
      : thread_([this, delay, fn = std::move(fn)](std::stop_token st) {
          std::unique_lock lock(mu_);
          // Returns true only when stopped before the delay ran out.
          if (cv_.wait_for(lock, st, delay, [] { return false; }) || st.stop_requested()) return;
          lock.unlock();
          fn();
        }) {}

  ~SystemTimer() override {
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // destroyed from its own callback: it ends by itself
    }
  }

  void Stop() override { thread_.request_stop(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace

std::unique_ptr<Timer> SystemAfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  return std::make_unique<SystemTimer>(delay, std::move(fn));
}

}  // namespace lantix::isis
