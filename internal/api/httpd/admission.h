// The admission of requests to the listener's workers: the lines each kind of request
// waits in, the share of the workers each kind (and each caller within it) may hold,
// and the memory accounts of the requests within the budget they share. The HTTP
// sessions (server.cpp) hand their requests to it; nothing here reads or writes a
// connection.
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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/api/httpd/http.h"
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

// The memory account of one request: what the threads that work for it (the worker
// that runs its handler, the helpers that hold a ChargeThread) took while they did,
// less what they gave back. Its reservation in the budget is that, or the estimate it
// started with when that is more.
class HeavyAccount : public ThreadCharger, public std::enable_shared_from_this<HeavyAccount> {
 public:
  // Why a request was ended.
  enum class Trip { kNone, kRoom, kTooLarge };

  HeavyAccount(int64_t estimate, uint64_t order) : estimate_(estimate), order_(order) {}

  std::shared_ptr<void> Attach() override;
  // Charges a thread by these counters until the token goes (Attach, with the calling
  // thread's).
  std::shared_ptr<void> Attach(ThreadCounters counters);
  void Expect(int64_t bytes) override;

  // Reads the counters of the threads working for it now: true when it took more
  // since the last look. What one of its threads gives back that another took nets
  // out; what it gives back of memory it never took (a cache entry made before it)
  // does not lower it below nothing, so that it cannot hide what it takes afterwards.
  bool Sample();

  // Raises what it holds at least (what heavy work lately took), under the pool's lock.
  void Floor(int64_t bytes);

  // Its part of the budget.
  int64_t Reservation() const { return std::max({estimate_, taken_.load(), expected_.load(), floor_.load()}); }
  // What it holds by its own measure (what its threads took, or what it expects where
  // the allocator counts nothing), without the estimate or floor it started with.
  int64_t Held() const { return std::max(taken_.load(), expected_.load()); }
  int64_t Taken() const { return taken_.load(); }
  // The most it held at any look, by its own measure.
  int64_t Peak() const { return std::max(peak_.load(), expected_.load()); }
  uint64_t Order() const { return order_; }

  void SetCancel(std::function<void()> cancel);
  // Ends the request: its context is cancelled, and its answer is told by AnswerTripped.
  void End(Trip why);
  bool Tripped() const { return tripped_.load() != Trip::kNone; }
  Trip Why() const { return tripped_.load(); }

 private:
  struct Charged {
    ThreadCounters counters;
    int64_t last = 0;  // its counters at the last look
    bool active = false;
  };
  void Detach(size_t slot);

  const int64_t estimate_;
  const uint64_t order_;
  std::mutex mu_;
  std::vector<Charged> threads_;
  // What threads that stopped working for it took or gave back since the last look.
  int64_t unsampled_ = 0;
  int64_t balance_ = 0;  // under mu_
  int64_t last_ = 0;     // only the sampler reads and writes it
  std::atomic<int64_t> taken_{0}, expected_{0}, floor_{0}, peak_{0};
  std::atomic<Trip> tripped_{Trip::kNone};
  std::function<void()> cancel_;
};

// The answer of a request its account ended (HeavyAccount::End), in place of what its
// handler made of its cancelled context. A request that writes and answered its
// success had committed before it was ended: that answer stands, or its client would
// be told to do again what was done. Any other is a 503: with Retry-After when it was
// ended to make room for others, without when it alone needs more than the whole
// budget (a retry cannot help), naming the setting to raise.
void AnswerTripped(HeavyAccount::Trip why, bool reads_only, Response& res);

// A fixed set of threads shared by kinds of request. Each kind waits in a line of its
// own and may hold at most its share of the threads, so that one kind that waits (on
// a locked table, on slow clients) cannot take every thread from the others; a kind
// with a cost is taken from its line only while that cost fits the budget, counting
// what the running ones reserved. Within a kind each caller waits in a line of its
// own and holds at most its part of the kind's threads; the callers' lines take turns,
// so that one caller's many requests never stand in front of everyone else's.
class WorkerPool {
 public:
  struct Kind {
    int running_cap = 1;    // threads this kind may hold at once
    size_t line_cap = 0;    // requests of this kind waiting for a thread; beyond it refused
    int64_t cost = 0;       // bytes a job reserves from the shared budget when it starts
    // Set: this kind's threads also count as threads of that kind, within its share
    // (and its callers' threads as that kind's callers').
    int parent = -1;
    // Threads of this kind one caller may hold at once (and, where it has a parent,
    // within the caller's part of the parent's); 0: no bound.
    int caller_cap = 0;
    // Requests of one caller waiting in this kind's line (its part of the line's
    // places); beyond it refused (kCaller) before the kind's line is looked at, so that
    // one caller's excess is its own refusal. 0: no bound of its own.
    size_t caller_line_cap = 0;
    // Threads of this kind that jobs may hold with their full lock wait; past it, or
    // while others wait in the line, a job that may have its lock wait shortened
    // starts with it shortened (ShortLockWait). 0: no bound.
    int lock_cap = 0;
  };
  struct Job {
    std::function<void()> run;
    // The memory account of the job: its reservation once it runs.
    std::shared_ptr<HeavyAccount> account;
    std::string caller;
    bool may_shorten = false;  // its lock wait may be shortened when it starts
    bool long_lock = false;    // it started with its full lock wait (under the lock)
    size_t kind = 0;
    // Told, outside the pool's lock, when a newcomer of another caller took its place
    // in a full line: it will never run.
    std::function<void()> displaced;
    enum State { kWaiting, kTaken, kWithdrawn } state = kWaiting;  // under the pool's lock
  };
  // Why a job was not queued.
  enum class Refusal { kNone, kLine, kCaller };

  WorkerPool(int threads, std::vector<Kind> kinds, int64_t budget);
  ~WorkerPool() { Stop(); }

  // The job as queued, or null when its caller holds its part of the kind's line, the
  // kind's line is full, or the pool stopped (`why`, when given, says which). In a full
  // line the newcomer takes the place of the newest job of the caller holding the most
  // places, when that caller holds at least two more than the newcomer's: that job is
  // taken out and told through its `displaced`. An empty caller is bound by the kind's
  // line alone, and its jobs are never displaced.
  std::shared_ptr<Job> TrySubmit(size_t kind, std::function<void()> fn, std::shared_ptr<HeavyAccount> account = nullptr,
                                 std::string caller = {}, bool may_shorten = false, Refusal* why = nullptr,
                                 std::function<void()> displaced = nullptr);

  // Takes a job out of its line before any thread took it: true when it will never
  // run.
  bool Withdraw(const std::shared_ptr<Job>& job);

  void Stop();

  // Looks at what each running job with an account has taken: past the budget, the
  // youngest costly one that grew since the last look is ended (never the oldest still
  // going); any that alone holds more than the whole budget is ended whatever its age
  // or kind. Room given back lets waiting costly jobs start.
  void SampleCostly();

  // On a thread of the pool, while it runs a job: whether the job started with its
  // lock wait shortened.
  static bool ShortLockWait();

 private:
  // One kind's line: a line per caller, and the callers with jobs waiting in the order
  // of their turns.
  struct Line {
    std::unordered_map<std::string, std::deque<std::shared_ptr<Job>>> by_caller;
    std::deque<std::string> turns;
  };

  std::shared_ptr<Job> Pick(size_t& kind);
  std::shared_ptr<Job> TakeFrom(size_t k);
  // Takes the newest waiting job of `caller` out of kind k's line (under the lock).
  std::shared_ptr<Job> TakeNewest(size_t k, const std::string& caller);
  void Unqueue(const std::shared_ptr<Job>& job);
  int Holds(size_t k, const std::string& caller) const;
  int64_t StartCost(size_t k) const;
  int64_t Reserved() const;
  bool Idle() const;
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Kind> kinds_;
  int64_t budget_;
  // The accounts of the jobs running that have one, and how many of them are costly.
  std::vector<std::shared_ptr<HeavyAccount>> accounted_;
  std::vector<std::shared_ptr<HeavyAccount>> costly_;
  // What the last costly jobs took, as their accounts counted it (what they expected,
  // where the allocator counts nothing).
  std::array<int64_t, 16> taken_lately_{};
  size_t taken_next_ = 0;
  int64_t last_total_ = 0;  // only the sampler reads and writes it
  std::vector<Line> lines_;
  std::vector<size_t> waiting_;
  std::vector<int> running_;
  std::vector<int> long_locks_;
  // Per kind: jobs of each caller waiting, and threads each caller holds (a kind's
  // count includes its children's).
  std::vector<std::unordered_map<std::string, size_t>> caller_waiting_;
  std::vector<std::unordered_map<std::string, int>> caller_running_;
  size_t next_ = 0;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace lantix::api::httpd
