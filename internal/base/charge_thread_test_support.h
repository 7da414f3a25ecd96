// A request's account for tests: it records which threads did the request's work and
// whether each was charged to it while it did.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/charge_thread.h"
#include "internal/base/context.h"

namespace lantix::chargetest {

// The account counts what a thread allocates only while it is attached, so a thread
// attached while it works is one whose allocations land in the request's account.
class RecordingCharger final : public ThreadCharger {
 public:
  std::shared_ptr<void> Attach() override {
    attached_ = this;
    ++attaches;
    return std::shared_ptr<void>(nullptr, [](void*) { attached_ = nullptr; });
  }
  // Called from the work: records whether the calling thread is charged to this
  // account, and which thread it is.
  void Worked() {
    std::lock_guard lock(mu_);
    threads.insert(std::this_thread::get_id());
    if (std::this_thread::get_id() != owner && attached_ != this) ++uncharged;
  }
  std::thread::id owner = std::this_thread::get_id();
  std::atomic<int> attaches{0};
  int uncharged = 0;
  std::set<std::thread::id> threads;

 private:
  static inline thread_local RecordingCharger* attached_ = nullptr;
  std::mutex mu_;
};

// An account that ends its request as soon as a helper of the request starts: from
// that event on, every walk of the request stops at its next look at the context.
class EndsOnFirstHelper final : public ThreadCharger {
 public:
  explicit EndsOnFirstHelper(std::function<void()> end) : end_(std::move(end)) {}
  std::shared_ptr<void> Attach() override {
    ++attaches;
    end_();
    return nullptr;
  }
  std::atomic<int> attaches{0};

 private:
  std::function<void()> end_;
};

// A context whose request's account is `charger`.
inline Context ChargedTo(const std::shared_ptr<RecordingCharger>& charger, const Context& parent = Context::Background()) {
  return WithThreadCharger(parent, charger);
}

}  // namespace lantix::chargetest
