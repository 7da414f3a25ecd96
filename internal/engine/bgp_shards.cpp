/*
 * Spreads the calls of run over the pool's threads and the calling thread. Indexes are handed out
 * under the pool's mu_, while completions and the first exception are recorded under the job's own
 * mu. The shared pointer keeps a job alive for a helper that still holds it after run has
 * returned.
 */
#include "internal/engine/bgp_shards.h"

namespace lantix::engine {

bgpShardPool::bgpShardPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

bgpShardPool::~bgpShardPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void bgpShardPool::work(job& j) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lock(mu_);
      if (j.next >= j.n) return;
      i = j.next++;
      // Only the front job is removed here; one further back is dropped by loop once it reaches
      // the front.
      if (j.next == j.n && !jobs_.empty() && jobs_.front().get() == &j) jobs_.pop_front();
    }
    std::exception_ptr err;
    try {
      (*j.fn)(i);
    } catch (...) {
      // The exception is held so that the call still counts down `left`, which run waits on.
      err = std::current_exception();
    }
    std::lock_guard lock(j.mu);
    if (err && !j.err) j.err = err;
    if (--j.left == 0) j.done.notify_all();
  }
}

void bgpShardPool::loop() {
  for (;;) {
    std::shared_ptr<job> j;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      j = jobs_.front();
      // A job whose calls are all handed out leaves the queue with its last one.
      if (j->next >= j->n) {
        jobs_.pop_front();
        continue;
      }
    }
    work(*j);
  }
}

void bgpShardPool::run(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || threads_.empty()) {
    std::exception_ptr err;
    for (size_t i = 0; i < n; ++i) {
      try {
        fn(i);
      } catch (...) {
        if (!err) err = std::current_exception();
      }
    }
    if (err) std::rethrow_exception(err);
    return;
  }
  auto j = std::make_shared<job>();
  j->fn = &fn;
  j->n = n;
  j->left = n;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(j);
  }
  // The caller takes one call itself, so at most n - 1 helpers are woken.
  for (size_t i = 1; i < n && i <= threads_.size(); ++i) cv_.notify_one();
  // The caller claims indexes until none remain, so the job finishes even if every helper is busy;
  // the wait below covers calls still running elsewhere, which use the caller's fn.
  work(*j);
  std::unique_lock lock(j->mu);
  j->done.wait(lock, [&] { return j->left == 0; });
  if (j->err) std::rethrow_exception(j->err);
}

}  // namespace lantix::engine
