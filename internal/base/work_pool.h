// The worker pool of one request's analyses and reads (the what-ifs, the wider BGP
// reports): a batch of items split over
// min(items, workers) workers (workers defaults to the processors, at least 1),
// each taking one contiguous chunk of ceil(items / workers) items and writing only
// its own result slot; the slots come back in worker order once every worker has
// finished, so the merged answer never depends on scheduling. Every thread started
// here for a request is charged to it (ChargeThread) by construction.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <type_traits>
#include <utility>
#include <thread>
#include <vector>

#include "internal/base/charge_thread.h"

namespace lantix {

// The processors this process may run on, at least 1: those of its affinity mask (a
// process started under taskset or in a container's cpuset runs on fewer than the
// machine has), else the machine's.
inline size_t processorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// The workers one request's pages may be computed on at once (the API sets it from
// api.heavy_workers, so that one request cannot take every core); 0, as before it is
// set, half the processors, at least 2.
inline std::atomic<size_t> requestWorkersSet{0};
inline void SetRequestWorkers(size_t n) { requestWorkersSet.store(n, std::memory_order_relaxed); }
// The share of the request's workers that the calling thread may start for its own
// sub-work: all of them on the thread that took the request; on a worker of a batch
// that already spread the request over its workers, the batch's share.
inline thread_local size_t workerShare = 0;
inline size_t requestWorkers() {
  const size_t set = requestWorkersSet.load(std::memory_order_relaxed);
  const size_t all = set > 0 ? set : std::max<size_t>(2, processorCount() / 2);
  return workerShare > 0 ? std::min(workerShare, all) : all;
}
// Holds the calling thread's share while it lives.
class WorkerShare {
 public:
  explicit WorkerShare(size_t n) : saved_(workerShare) { workerShare = std::max<size_t>(n, 1); }
  ~WorkerShare() { workerShare = saved_; }
  WorkerShare(const WorkerShare&) = delete;
  WorkerShare& operator=(const WorkerShare&) = delete;

 private:
  size_t saved_;
};

// The ways a request's work starts a thread of its own. Each charges its thread to the
// request of `ctx` (ChargeThread) before the work runs and until it ends, so that what
// a helper allocates, and what the request's other threads free of it, lands in the
// one account; there is no way to start one uncharged.

// A thread working for the request of `ctx`; joined when it goes (std::jthread).
class RequestThread {
 public:
  RequestThread() = default;
  template <class Fn>
  RequestThread(const Context& ctx, Fn&& fn)
      : thread_([ctx, fn = std::forward<Fn>(fn)]() mutable {
          ChargeThread charged(ctx);
          fn();
        }) {}
  RequestThread(RequestThread&&) = default;
  RequestThread& operator=(RequestThread&&) = default;
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }

 private:
  std::jthread thread_;
};

// `fn()` on a thread of its own working for the request of `ctx`; the future's get()
// (or its end) waits for it.
template <class Fn>
auto RequestAsync(const Context& ctx, Fn&& fn) -> std::future<std::invoke_result_t<std::decay_t<Fn>&>> {
  return std::async(std::launch::async, [ctx, fn = std::forward<Fn>(fn)]() mutable {
    ChargeThread charged(ctx);
    return fn();
  });
}

// `work(begin, end)` returns the result of items [begin, end). With no item no worker
// starts and the answer is empty; with one worker the chunk runs on the calling
// thread (already the request's). `workers` 0 means the processor count.
template <class R, class Work>
std::vector<R> runChunked(const Context& ctx, size_t items, Work&& work, size_t workers = 0) {
  std::vector<R> slots;
  if (items == 0) return slots;
  size_t n = std::min(items, workers == 0 ? processorCount() : workers);
  n = std::max<size_t>(n, 1);
  const size_t chunk = (items + n - 1) / n;
  n = (items + chunk - 1) / chunk;  // a worker whose run would be empty is not started
  slots.resize(n);
  if (n == 1) {
    slots[0] = work(size_t{0}, items);
    return slots;
  }
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t begin = k * chunk, end = std::min(items, begin + chunk);
      threads.emplace_back([&slots, &work, &ctx, k, begin, end] {
        ChargeThread charged(ctx);
        slots[k] = work(begin, end);
      });
    }
  }
  return slots;
}

}  // namespace lantix
