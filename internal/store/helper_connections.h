// Statements a request runs beside its own (the ranges of a summary, a count beside
// its page, pages read ahead, reads that do not depend on each other) each take a
// connection of the pool. So that one request cannot take several and many such
// requests cannot take the pool, every such statement first takes a helper slot:
// a request holds at most a few at once (its allowance), and the helpers of every
// request together at most a share of the pool, so that the ordinary statements keep
// the rest. A slot is taken without waiting; work that finds none runs in line on
// the thread that took the request, one statement after the other, as it would on a
// store bound to one connection. Helper threads are the request's own (work_pool.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/work_pool.h"
#include "internal/store/session_limits.h"

namespace lantix::store {

namespace helper_detail {
struct Share {
  std::mutex mu;
  int share = 0;        // helper slots of every request together; 0 = no bound
  int per_request = 0;  // slots one request holds at once; 0 = no bound
  int taken = 0;
};
inline Share& share() {
  static Share s;
  return s;
}
}  // namespace helper_detail

// Set once by the role that serves requests, from its pool's size: `share` helper
// slots for every request together, `per_request` for one. 0 leaves either unbounded
// (as for the roles that serve no request).
inline void SetHelperConnections(int share, int per_request) {
  auto& s = helper_detail::share();
  std::lock_guard lock(s.mu);
  s.share = std::max(0, share);
  s.per_request = std::max(0, per_request);
}

// Helper slots taken for a request; given back when it goes.
class HelperSlots {
 public:
  HelperSlots() = default;
  HelperSlots(HelperSlots&& o) noexcept : n_(std::exchange(o.n_, 0)), request_(std::move(o.request_)) {}
  HelperSlots& operator=(HelperSlots&& o) noexcept {
    if (this != &o) {
      Release();
      n_ = std::exchange(o.n_, 0);
      request_ = std::move(o.request_);
    }
    return *this;
  }
  HelperSlots(const HelperSlots&) = delete;
  HelperSlots& operator=(const HelperSlots&) = delete;
  ~HelperSlots() { Release(); }

  size_t count() const { return static_cast<size_t>(n_); }
  void Release() {
    if (n_ == 0) return;
    auto& s = helper_detail::share();
    std::lock_guard lock(s.mu);
    s.taken -= n_;
    if (request_) request_->fetch_sub(n_);
    n_ = 0;
    request_.reset();
  }

 private:
  friend HelperSlots TakeHelpers(const Context& ctx, size_t wanted);
  int n_ = 0;
  std::shared_ptr<std::atomic<int>> request_;
};

// Up to `wanted` helper slots for the request of `ctx`, as many as its allowance and
// the share have left; none (never a wait) when they are spent or the request ended.
inline HelperSlots TakeHelpers(const Context& ctx, size_t wanted) {
  HelperSlots out;
  if (wanted == 0 || ctx.Done()) return out;
  const SessionLimits* limits = GetSessionLimits(ctx);
  auto& s = helper_detail::share();
  std::lock_guard lock(s.mu);
  int n = static_cast<int>(std::min<size_t>(wanted, 1 << 20));
  if (s.share > 0) n = std::min(n, s.share - s.taken);
  if (limits && limits->helpers && s.per_request > 0) n = std::min(n, s.per_request - limits->helpers->load());
  if (n <= 0) return out;
  s.taken += n;
  if (limits && limits->helpers) {
    limits->helpers->fetch_add(n);
    out.request_ = limits->helpers;
  }
  out.n_ = n;
  return out;
}

// The workers of a batch each of which reads the store: the calling thread, and one
// more per helper slot taken, `workers` at most (0: the request's workers). Hold the
// slots while the batch runs.
struct ReadingWorkers {
  HelperSlots slots;
  size_t workers = 1;
};
inline ReadingWorkers TakeReadingWorkers(const Context& ctx, size_t workers) {
  ReadingWorkers out;
  const size_t want = workers == 0 ? requestWorkers() : workers;
  if (want > 1) out.slots = TakeHelpers(ctx, want - 1);
  out.workers = 1 + out.slots.count();
  return out;
}

// `fn()`, whose statements run beside the caller's: on a thread of the request when a
// helper slot is to be had, else on the thread that asks the future for its value.
// A future of the second kind reports std::future_status::deferred to wait_for.
template <class Fn>
auto ReadBeside(const Context& ctx, Fn&& fn) -> std::future<std::invoke_result_t<std::decay_t<Fn>&>> {
  HelperSlots slot = TakeHelpers(ctx, 1);
  if (slot.count() == 0) return std::async(std::launch::deferred, std::forward<Fn>(fn));
  return RequestAsync(ctx, [slot = std::move(slot), fn = std::forward<Fn>(fn)]() mutable {
    HelperSlots held = std::move(slot);  // given back as soon as the statement is done
    return fn();
  });
}

// Waits for a future of ReadBeside that runs on a thread of its own; one left to run
// when asked for is not started.
template <class T>
void WaitIfStarted(std::future<T>& f) {
  if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) f.wait();
}

// `task(worker, i)` for every i in [0, tasks): on the calling thread (worker 0) and on
// a thread of the request per helper slot taken (`workers` in all at most; 0: the
// request's workers), each taking the next task nobody took. A task that answers
// false stops the others from taking more. Returns the workers that ran, so that per
// worker results can be kept in `workers` slots.
template <class Task>
size_t RunSideBySide(const Context& ctx, size_t tasks, size_t workers, Task&& task) {
  if (tasks == 0) return 0;
  ReadingWorkers w = TakeReadingWorkers(ctx, std::min(tasks, workers == 0 ? requestWorkers() : workers));
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto drain = [&](size_t worker) {
    for (size_t i; !stop.load() && (i = next.fetch_add(1)) < tasks;)
      if (!task(worker, i)) stop = true;
  };
  {
    std::vector<RequestThread> helpers;
    helpers.reserve(w.workers - 1);
    for (size_t k = 1; k < w.workers; ++k) helpers.emplace_back(ctx, [&drain, k] { drain(k); });
    drain(0);
  }
  return w.workers;
}

}  // namespace lantix::store
