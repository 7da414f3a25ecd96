// The admission of requests to the listener's workers: the lines each kind of request
// waits in, the share of the workers each kind may hold, and the memory accounts of
// heavy work within the budget it shares. The HTTP sessions (server.cpp) hand their
// requests to it; nothing here reads or writes a connection.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/charge_thread.h"

namespace lantix::api::httpd {

// The allocator's own count of the bytes each thread took and gave back, where it keeps
// one (jemalloc's thread.allocatedp and thread.deallocatedp); none under another
// allocator (the C library's, a sanitizer's).
struct ThreadCounters {
  const uint64_t* allocated = nullptr;
  const uint64_t* deallocated = nullptr;
  explicit operator bool() const { return allocated && deallocated; }
  // What the thread holds of what it took, as far as these counters tell: bytes it
  // took less bytes it gave back (of its own or of others'). Read from any thread.
  int64_t Net() const {
    return static_cast<int64_t>(__atomic_load_n(allocated, __ATOMIC_RELAXED) -
                                __atomic_load_n(deallocated, __ATOMIC_RELAXED));
  }
};

using MallctlFunc = int (*)(const char*, void*, size_t*, void*, size_t);

// The allocator's control entry, where the allocator in use has one (jemalloc's
// mallctl); null under another.
MallctlFunc AllocatorCtl();
// The calling thread's counters (empty where the allocator keeps none).
ThreadCounters ThisThreadCounters();
// Whether the allocator in use counts each thread's bytes.
bool AllocatorCountsThreads();

// The memory account of one heavy request: what the threads that work for it (the
// worker that runs its handler, the helpers that hold a ChargeThread) took while they
// did, less what they gave back. Its reservation in the heavy budget is that, or the
// estimate it started with when that is more.
class HeavyAccount : public ThreadCharger, public std::enable_shared_from_this<HeavyAccount> {
 public:
  HeavyAccount(int64_t estimate, uint64_t order) : estimate_(estimate), order_(order) {}

  std::shared_ptr<void> Attach() override {
    ThreadCounters c = ThisThreadCounters();
    if (!c) return nullptr;
    size_t slot;
    {
      std::lock_guard lock(mu_);
      threads_.push_back({c, c.Net(), true});
      slot = threads_.size() - 1;
    }
    return std::shared_ptr<void>(new char(0), [self = shared_from_this(), slot](void* p) {
      delete static_cast<char*>(p);
      self->Detach(slot);
    });
  }

  void Expect(int64_t bytes) override {
    if (AllocatorCountsThreads()) return;
    int64_t now = expected_.load();
    while (bytes > now && !expected_.compare_exchange_weak(now, bytes)) {
    }
  }

  // Reads the counters of the threads working for it now: true when it took more
  // since the last look.
  bool Sample() {
    int64_t sum;
    {
      std::lock_guard lock(mu_);
      sum = retired_;
      for (const auto& t : threads_)
        if (t.active) sum += t.counters.Net() - t.base;
    }
    sum = std::max<int64_t>(0, sum);
    bool grew = sum > last_;
    last_ = sum;
    taken_.store(sum);
    if (sum > peak_.load()) peak_.store(sum);
    return grew;
  }

  // Raises what it holds at least (what heavy work lately took), under the pool's lock.
  void Floor(int64_t bytes) {
    int64_t now = floor_.load();
    while (bytes > now && !floor_.compare_exchange_weak(now, bytes)) {
    }
  }

  // Its part of the heavy budget.
  int64_t Reservation() const { return std::max({estimate_, taken_.load(), expected_.load(), floor_.load()}); }
  int64_t Taken() const { return taken_.load(); }
  // The most it held at any look.
  int64_t Peak() const { return peak_.load(); }
  uint64_t Order() const { return order_; }

  void SetCancel(std::function<void()> cancel) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
  }
  // Ends the request for want of room: its context is cancelled, and its answer,
  // whatever the handler made of that, is a 503.
  void Trip() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      if (tripped_.exchange(true)) return;
      cancel = cancel_;
    }
    if (cancel) cancel();
  }
  bool Tripped() const { return tripped_.load(); }

 private:
  struct Charged {
    ThreadCounters counters;
    int64_t base = 0;
    bool active = false;
  };
  void Detach(size_t slot) {
    std::lock_guard lock(mu_);
    auto& t = threads_[slot];
    if (!t.active) return;
    retired_ += t.counters.Net() - t.base;
    t.active = false;
  }

  const int64_t estimate_;
  const uint64_t order_;
  std::mutex mu_;
  std::vector<Charged> threads_;
  int64_t retired_ = 0;
  int64_t last_ = 0;  // only the sampler reads and writes it
  std::atomic<int64_t> taken_{0}, expected_{0}, floor_{0}, peak_{0};
  std::atomic<bool> tripped_{false};
  std::function<void()> cancel_;
};

// A fixed set of threads shared by kinds of request. Each kind waits in a line of its
// own and may hold at most its share of the threads, so that one kind that waits (on
// a locked table, on slow clients) cannot take every thread from the others; a kind
// with a cost is taken from its line only while that cost fits the budget the
// costly kinds share, counting what the running ones reserved.
class WorkerPool {
 public:
  struct Kind {
    int running_cap = 1;    // threads this kind may hold at once
    size_t line_cap = 0;    // requests of this kind waiting for a thread; beyond it refused
    int64_t cost = 0;       // bytes a job reserves from the shared budget when it starts
    // Set: this kind's threads also count as threads of that kind, within its share.
    int parent = -1;
  };
  struct Job {
    std::function<void()> run;
    // The memory account of a costly job: its reservation once it runs.
    std::shared_ptr<HeavyAccount> account;
    enum State { kWaiting, kTaken, kWithdrawn } state = kWaiting;  // under the pool's lock
  };

  WorkerPool(int threads, std::vector<Kind> kinds, int64_t budget)
      : kinds_(std::move(kinds)), budget_(budget), lines_(kinds_.size()), waiting_(kinds_.size(), 0),
        running_(kinds_.size(), 0) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() { Stop(); }

  // The job as queued, or null when its kind's line is full (or the pool stopped).
  std::shared_ptr<Job> TrySubmit(size_t kind, std::function<void()> fn,
                                 std::shared_ptr<HeavyAccount> account = nullptr) {
    std::lock_guard lock(mu_);
    // Jobs a thread is about to take (their kind holds less than its share) are not
    // yet in the line.
    size_t about_to_run = static_cast<size_t>(std::max(0, kinds_[kind].running_cap - running_[kind]));
    if (stopped_ || waiting_[kind] >= kinds_[kind].line_cap + about_to_run) return nullptr;
    auto job = std::make_shared<Job>();
    job->run = std::move(fn);
    job->account = std::move(account);
    lines_[kind].push_back(job);
    ++waiting_[kind];
    cv_.notify_one();
    return job;
  }

  // Takes a job out of its line before any thread took it: true when it will never
  // run.
  bool Withdraw(const std::shared_ptr<Job>& job) {
    if (!job) return false;
    std::lock_guard lock(mu_);
    if (job->state != Job::kWaiting) return false;
    job->state = Job::kWithdrawn;
    job->run = nullptr;  // what it holds (the request, its body) goes now
    for (size_t k = 0; k < lines_.size(); ++k) {
      auto& line = lines_[k];
      if (std::find(line.begin(), line.end(), job) != line.end()) {
        --waiting_[k];
        break;
      }
    }
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // The next job a thread may take, under the lock; at the stop every waiting job is
  // run whatever its kind holds, so that no request stays without an answer.
  std::shared_ptr<Job> Pick(size_t& kind) {
    for (size_t i = 0; i < lines_.size(); ++i) {
      size_t k = (next_ + i) % lines_.size();
      auto& line = lines_[k];
      while (!line.empty() && line.front()->state == Job::kWithdrawn) line.pop_front();
      if (line.empty()) continue;
      const int parent = kinds_[k].parent;
      if (!stopped_) {
        if (running_[k] >= kinds_[k].running_cap) continue;
        if (parent >= 0 && running_[parent] >= kinds_[parent].running_cap) continue;
        // One costly job runs even when its estimate alone passes the budget.
        if (kinds_[k].cost > 0 && !costly_.empty() && Reserved() + StartCost(k) > budget_) continue;
      }
      auto job = std::move(line.front());
      line.pop_front();
      job->state = Job::kTaken;
      --waiting_[k];
      ++running_[k];
      if (parent >= 0) ++running_[parent];
      if (job->account) {
        // It holds at first what heavy work lately took, when that is more than its
        // estimate: a burst of requests is not let in on a guess that each one of the
        // last ones passed.
        job->account->Floor(StartCost(k));
        costly_.push_back(job->account);
      }
      next_ = k + 1;
      kind = k;
      return job;
    }
    return nullptr;
  }

  // What a costly job of kind k reserves as it starts: its estimate, or the most that
  // one of the last finished ones took, when that is more (under the lock).
  int64_t StartCost(size_t k) const {
    int64_t most = kinds_[k].cost;
    for (int64_t t : taken_lately_) most = std::max(most, t);
    return most;
  }

  // What the running costly jobs hold of the budget, under the lock.
  int64_t Reserved() const {
    int64_t sum = 0;
    for (const auto& a : costly_) sum += a->Reservation();
    return sum;
  }

 public:
  // Looks at what each running costly job has taken: past the budget, the youngest
  // of those that grew since the last look is ended (never the only one running).
  // Room given back lets waiting costly jobs start.
  void SampleCostly() {
    std::vector<std::shared_ptr<HeavyAccount>> running;
    {
      std::lock_guard lock(mu_);
      if (costly_.empty()) return;
      running = costly_;
    }
    std::shared_ptr<HeavyAccount> youngest_grown, oldest_going;
    int64_t total = 0;
    for (const auto& a : running) {
      if (a->Sample() && !a->Tripped() && (!youngest_grown || a->Order() > youngest_grown->Order()))
        youngest_grown = a;
      if (!a->Tripped() && (!oldest_going || a->Order() < oldest_going->Order())) oldest_going = a;
      total += a->Reservation();
    }
    // The oldest of those still going always finishes: past the budget the youngest
    // that grew makes room, one a look, while the ones already ended give theirs back.
    if (total > budget_ && youngest_grown && youngest_grown != oldest_going) youngest_grown->Trip();
    bool waiting;
    {
      std::lock_guard lock(mu_);
      waiting = false;
      for (size_t k = 0; k < kinds_.size(); ++k) waiting = waiting || (kinds_[k].cost > 0 && waiting_[k] > 0);
    }
    if (waiting && total < last_total_) cv_.notify_all();
    last_total_ = total;
  }

 private:
  bool Idle() const {
    for (const auto& line : lines_)
      for (const auto& j : line)
        if (j->state == Job::kWaiting) return false;
    return true;
  }

  void Loop() {
    while (true) {
      std::shared_ptr<Job> job;
      size_t kind = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          job = Pick(kind);
          return job || (stopped_ && Idle());
        });
        if (!job) return;
      }
      job->run();
      job->run = nullptr;
      {
        std::lock_guard lock(mu_);
        --running_[kind];
        if (kinds_[kind].parent >= 0) --running_[kinds_[kind].parent];
        if (job->account) {
          std::erase(costly_, job->account);
          if (!job->account->Tripped()) {
            taken_lately_[taken_next_++ % taken_lately_.size()] = job->account->Peak();
          }
        }
      }
      // A thread of this kind, or room in the budget, came free: others may now
      // take a job that had to wait.
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Kind> kinds_;
  int64_t budget_;
  // The accounts of the costly jobs running.
  std::vector<std::shared_ptr<HeavyAccount>> costly_;
  // What the last costly jobs took, as their accounts counted it (0 where the allocator
  // counts nothing).
  std::array<int64_t, 16> taken_lately_{};
  size_t taken_next_ = 0;
  int64_t last_total_ = 0;  // only the sampler reads and writes it
  std::vector<std::deque<std::shared_ptr<Job>>> lines_;
  std::vector<size_t> waiting_;
  std::vector<int> running_;
  size_t next_ = 0;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace lantix::api::httpd
