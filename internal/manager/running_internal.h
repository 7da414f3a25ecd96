// The record of one tracked recorder, shared by the manager's loop and the starters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/manager/manager.h"

namespace lantix::manager {

// One tracked recorder. `live` and the hooks' writes share `mu`, so that once Cancel
// returns no hook of this recorder writes anything more.
struct Manager::Running {
  std::function<void()> cancel;
  int64_t version = 0;
  std::mutex mu;
  bool live = true;

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread thread;

  void Cancel() {
    {
      std::lock_guard lock(mu);
      live = false;
    }
    if (cancel) cancel();
  }
  void Close() {
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  }
  bool Done() {
    std::lock_guard lock(done_mu);
    return done;
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(done_mu);
    return done_cv.wait_until(lock, deadline, [&] { return done; });
  }
  // Joins an ended task; leaves a running one to end on its own.
  void Reap() {
    if (!thread.joinable()) return;
    if (Done()) thread.join();
    else thread.detach();
  }
};

}  // namespace lantix::manager
