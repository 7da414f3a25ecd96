#include "internal/task/task.h"

#include <exception>
#include <vector>

namespace lantix::task {

Group::Group(const Context& parent, logging::Logger log)
    : Group(Context::WithCancel(parent), std::move(log)) {}

Group::Group(std::pair<Context, std::function<void()>> child, logging::Logger log)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)), log_(std::move(log)) {}

Group::~Group() {
  Cancel();
  Wait();
}

bool Group::RunGuarded(const logging::Logger& log, const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log.Error("task crashed", {logging::String("task", name), logging::Panic(what), logging::Stack(logging::CurrentStack())});
  return false;
}

void Group::reapLocked() {
  std::erase_if(threads_, [](runner& r) {
    if (!r.done->load(std::memory_order_acquire)) return false;
    if (r.thread.joinable()) r.thread.join();  // it is past its task: the join is short
    return true;
  });
}

void Group::Go(std::string name, std::function<void(const Context&)> fn, Options options) {
  std::lock_guard lock(mu_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, done, name = std::move(name), fn = std::move(fn), options]() mutable {
    struct markDone {
      std::atomic<bool>& d;
      ~markDone() { d.store(true, std::memory_order_release); }
    } mark{*done};
    // Declared after the mark, so the task and what it holds are gone before the thread
    // counts as done: joining a done thread then waits for nothing of the task's.
    auto run = std::move(fn);
    const Context& ctx = ctx_;
    for (;;) {
      bool ok = RunGuarded(log_, name, [&] { run(ctx); });
      if (!options.restart || ctx.Done()) return;
      if (!ok) {
        log_.Warn("recovered panic, restarting", {logging::String("task", name)});
      }
      if (!ctx.SleepFor(options.restart_delay)) return;
    }
  });
  threads_.push_back(runner{std::move(t), std::move(done)});
}

void Group::Cancel() {
  if (cancel_) cancel_();
}

void Group::Wait() {
  std::vector<runner> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& r : threads) {
    if (r.thread.joinable()) r.thread.join();
  }
}

}  // namespace lantix::task
