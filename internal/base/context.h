// Context: the cancellation, deadline and request values every blocking call takes.
// It is a cheap value (one shared pointer); copies share the same state.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace lantix {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled when the parent is, or when the returned function runs.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at the earlier of its parent's deadline and `deadline`.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                               Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                              Clock::duration timeout);
  // A child carrying one more request value; cancellation is the parent's.
  static Context WithValue(const Context& parent, std::string key, std::any value);

  // The values `ctx` gained since `ancestor` (set on it or its children after it, in
  // that order), carried instead by a child of `onto`, whose cancellation and deadline
  // they then have. Values above `ancestor` are left out; when `ancestor` is not on
  // `ctx`'s chain, every value of it is carried.
  static Context Rebase(const Context& ctx, const Context& ancestor, const Context& onto);

  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled or DeadlineExceeded once Done(), otherwise Ok.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::stop_token StopToken() const;

  // Waits for `d` or until the context ends; returns false when it ended first.
  bool SleepFor(Clock::duration d) const;

  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The process-wide root: SIGINT and SIGTERM cancel it once InstallSignalHandlers ran.
struct RootContext {
  Context ctx;
  std::function<void()> cancel;
};
RootContext NewRootContext();

}  // namespace lantix
