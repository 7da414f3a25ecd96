// A collector's run for the namespace tests: Run on a thread that has entered the
// test's network namespace, so that the tunnel, the sockets and the tasks it starts
// live there (a bus connection made before stays where it was made).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::collector::common::testing {

template <class Collector>
struct RunningCollector {
  std::string ns;  // the namespace's name under /run/netns
  std::shared_ptr<Collector> col;
  Status result;                  // what Run returned; read after Stop
  std::atomic<bool> entered{false};  // the run's thread entered the namespace

  void Start() {
    auto [ctx, c] = Context::WithCancel(Context::Background());
    cancel = c;
    t = std::thread([this, ctx = ctx] {
      int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        result = Fail(Code::kInternal, "setns failed");
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      entered = true;
      result = col->Run(ctx);
    });
  }
  // Cancels the run and waits for it; the time that took.
  std::chrono::steady_clock::duration Stop() {
    auto t0 = std::chrono::steady_clock::now();
    if (cancel) cancel();
    if (t.joinable()) t.join();
    return std::chrono::steady_clock::now() - t0;
  }
  ~RunningCollector() { Stop(); }

 private:
  std::function<void()> cancel;
  std::thread t;
};

}  // namespace lantix::collector::common::testing
