#include "internal/task/task.h"

#include <exception>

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

void Group::Go(std::string name, std::function<void(const Context&)> fn, Options options) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn), options] {
    const Context& ctx = ctx_;
    for (;;) {
      bool ok = RunGuarded(log_, name, [&] { fn(ctx); });
      if (!options.restart || ctx.Done()) return;
      if (!ok) {
        log_.Warn("recovered panic, restarting", {logging::String("task", name)});
      }
      if (!ctx.SleepFor(options.restart_delay)) return;
    }
  });
}

void Group::Cancel() {
  if (cancel_) cancel_();
}

void Group::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace lantix::task
