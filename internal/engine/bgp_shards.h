// The helpers of the BGP workers. A scope's tables are cut into prefix groups (a
// prefix's best path depends only on that prefix's paths), each with its own lock, so
// that the groups of one batch are worked at once: the worker that took the batch
// hands its groups to this pool, works one itself and goes on only when every group is
// done. Everything a worker does between batches (peer events, End-of-RIB, credit)
// thus still follows every group of every batch before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lantix::engine {

// The prefix groups of a scope's tables; the writer's lanes (kBGPWriteLanes, 8) are a
// multiple, so that each lane's prefixes come from one group.
inline constexpr size_t kBGPScopeShards = 4;

class bgpShardPool {
 public:
  explicit bgpShardPool(size_t threads);
  ~bgpShardPool();
  bgpShardPool(const bgpShardPool&) = delete;
  bgpShardPool& operator=(const bgpShardPool&) = delete;

  // Calls fn(0) ... fn(n - 1), on the pool's threads and on the caller's, and returns
  // once every call returned. The first exception a call threw is thrown here, after
  // the others finished. A call must not itself wait for this pool.
  void run(size_t n, const std::function<void(size_t)>& fn);

 private:
  struct job {
    const std::function<void(size_t)>* fn = nullptr;
    size_t n = 0;
    size_t next = 0;  // the next index to hand out (under the pool's mu_)
    size_t left = 0;  // calls not yet returned (under mu)
    std::mutex mu;
    std::condition_variable done;
    std::exception_ptr err;
  };
  // Takes and runs calls of `j` until none is left to hand out.
  void work(job& j);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<job>> jobs_;  // jobs with calls still to hand out
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lantix::engine
