// Long-lived tasks under supervision: each runs on its own thread, a crash (an
// escaping exception) is logged with "panic" and "stack" instead of ending the
// process, and a task that should keep running is started again after a pause.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/logging/logging.h"

namespace lantix::task {

struct Options {
  // Start the task again when it returns or crashes while the group is still running.
  bool restart = true;
  std::chrono::milliseconds restart_delay{2000};
};

class Group {
 public:
  // Tasks see a child of `parent`; cancelling the group or the parent stops them.
  Group(const Context& parent, logging::Logger log);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void Go(std::string name, std::function<void(const Context&)> fn, Options options = {});

  // Runs `fn` once on this thread, turning an escaping exception into a logged crash.
  // Returns false when it crashed.
  static bool RunGuarded(const logging::Logger& log, const std::string& name,
                         const std::function<void()>& fn);

  const Context& ctx() const { return ctx_; }
  void Cancel();
  // Waits for every task to return; call Cancel first unless they end on their own.
  void Wait();

 private:
  Group(std::pair<Context, std::function<void()>> child, logging::Logger log);
  Context ctx_;
  std::function<void()> cancel_;
  logging::Logger log_;
  // A task's thread, and whether its task has returned for good: such threads are
  // joined when the next task starts, so that a group starting one-shot tasks all day
  // does not keep every finished thread (and its stack) until it stops.
  struct runner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();
  std::mutex mu_;
  std::vector<runner> threads_;
};

}  // namespace lantix::task
