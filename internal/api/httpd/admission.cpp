#include "internal/api/httpd/admission.h"

#include <algorithm>

#include <dlfcn.h>


namespace lantix::api::httpd {

MallctlFunc AllocatorCtl() {
  static const MallctlFunc ctl = reinterpret_cast<MallctlFunc>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return ctl;
}

ThreadCounters ThisThreadCounters() {
  thread_local const ThreadCounters counters = [] {
    ThreadCounters c;
    MallctlFunc ctl = AllocatorCtl();
    if (!ctl) return c;
    uint64_t *a = nullptr, *d = nullptr;
    size_t len = sizeof(a);
    if (ctl("thread.allocatedp", &a, &len, nullptr, 0) != 0) return c;
    len = sizeof(d);
    if (ctl("thread.deallocatedp", &d, &len, nullptr, 0) != 0) return c;
    c.allocated = a;
    c.deallocated = d;
    return c;
  }();
  return counters;
}

bool AllocatorCountsThreads() {
  static const bool counts = static_cast<bool>(ThisThreadCounters());
  return counts;
}

std::shared_ptr<void> HeavyAccount::Attach() { return Attach(ThisThreadCounters()); }

std::shared_ptr<void> HeavyAccount::Attach(ThreadCounters c) {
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

void HeavyAccount::Expect(int64_t bytes) {
  if (AllocatorCountsThreads()) return;
  int64_t now = expected_.load();
  while (bytes > now && !expected_.compare_exchange_weak(now, bytes)) {
  }
}

void HeavyAccount::Detach(size_t slot) {
  std::lock_guard lock(mu_);
  auto& t = threads_[slot];
  if (!t.active) return;
  unsampled_ += t.counters.Net() - t.last;
  t.active = false;
}

bool HeavyAccount::Sample() {
  int64_t balance;
  {
    std::lock_guard lock(mu_);
    // What all its threads took and gave back since the last look, together: one
    // thread's frees of another's allocations net out within the same look.
    int64_t delta = unsampled_;
    unsampled_ = 0;
    for (auto& t : threads_) {
      if (!t.active) continue;
      const int64_t now = t.counters.Net();
      delta += now - t.last;
      t.last = now;
    }
    balance_ = std::max<int64_t>(0, balance_ + delta);
    balance = balance_;
  }
  taken_.store(balance);
  if (balance > peak_.load()) peak_.store(balance);
  const int64_t held = Held();
  const bool grew = held > last_;
  last_ = held;
  return grew;
}

void HeavyAccount::Floor(int64_t bytes) {
  int64_t now = floor_.load();
  while (bytes > now && !floor_.compare_exchange_weak(now, bytes)) {
  }
}

void HeavyAccount::SetCancel(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
}

void HeavyAccount::End(Trip why) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    Trip none = Trip::kNone;
    if (!tripped_.compare_exchange_strong(none, why)) return;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void AnswerTripped(HeavyAccount::Trip why, bool reads_only, Response& res) {
  if (!reads_only && res.Written() && res.status >= 200 && res.status < 300) return;
  res = Response();
  if (why == HeavyAccount::Trip::kTooLarge) {
    JSONError(res, 503, "request needs more memory than the whole budget of heavy work; raise api.heavy_memory_budget");
    return;
  }
  JSONError(res, 503, "server busy, please try again later");
  res.headers.Set("Retry-After", "2");
}

namespace {

// Whether the job the calling thread runs started with its lock wait shortened.
thread_local bool t_short_lock_wait = false;

}  // namespace

bool WorkerPool::ShortLockWait() { return t_short_lock_wait; }

WorkerPool::WorkerPool(int threads, std::vector<Kind> kinds, int64_t budget)
    : kinds_(std::move(kinds)), budget_(budget), lines_(kinds_.size()), waiting_(kinds_.size(), 0),
      running_(kinds_.size(), 0), long_locks_(kinds_.size(), 0), caller_waiting_(kinds_.size()),
      caller_running_(kinds_.size()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

int WorkerPool::Holds(size_t k, const std::string& caller) const {
  const auto& holds = caller_running_[k];
  auto h = holds.find(caller);
  return h == holds.end() ? 0 : h->second;
}

std::shared_ptr<WorkerPool::Job> WorkerPool::TrySubmit(size_t kind, std::function<void()> fn,
                                                       std::shared_ptr<HeavyAccount> account, std::string caller,
                                                       bool may_shorten, Refusal* why,
                                                       std::function<void()> displaced) {
  if (why) *why = Refusal::kLine;
  std::shared_ptr<Job> victim;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return nullptr;
    const Kind& k = kinds_[kind];
    auto w = caller_waiting_[kind].find(caller);
    const size_t waits = w == caller_waiting_[kind].end() ? 0 : w->second;
    // The caller's own part of the line first: its excess is its own refusal, whatever
    // room the line has, and never takes a place another caller could have had.
    if (!caller.empty() && k.caller_line_cap > 0) {
      const size_t its_about_to_run =
          k.caller_cap > 0 ? static_cast<size_t>(std::max(0, k.caller_cap - Holds(kind, caller))) : 0;
      if (waits >= k.caller_line_cap + its_about_to_run) {
        if (why) *why = Refusal::kCaller;
        return nullptr;
      }
    }
    // Jobs a thread is about to take (their kind holds less than its share) are not
    // yet in the line.
    const size_t about_to_run = static_cast<size_t>(std::max(0, k.running_cap - running_[kind]));
    if (waiting_[kind] >= k.line_cap + about_to_run) {
      // A full line: the caller holding the most places gives its newest one up, while
      // it holds at least two more than this one's caller (so that two callers never
      // take each other's places in turn).
      const std::string* most = nullptr;
      size_t most_waits = 0;
      for (const auto& [who, n] : caller_waiting_[kind]) {
        if (who.empty() || who == caller) continue;
        if (n > most_waits) {
          most = &who;
          most_waits = n;
        }
      }
      if (!most || most_waits < waits + 2) return nullptr;
      victim = TakeNewest(kind, *most);
      if (!victim) return nullptr;
    }
    job = std::make_shared<Job>();
    job->run = std::move(fn);
    job->account = std::move(account);
    job->caller = std::move(caller);
    job->may_shorten = may_shorten;
    job->kind = kind;
    job->displaced = std::move(displaced);
    Line& line = lines_[kind];
    auto [at, fresh] = line.by_caller.try_emplace(job->caller);
    if (fresh || at->second.empty()) line.turns.push_back(job->caller);
    at->second.push_back(job);
    ++waiting_[kind];
    ++caller_waiting_[kind][job->caller];
    cv_.notify_one();
  }
  if (why) *why = Refusal::kNone;
  if (victim) {
    // Told outside the lock: its session answers it, and may submit again.
    auto tell = std::move(victim->displaced);
    victim->run = nullptr;
    if (tell) tell();
  }
  return job;
}

// Takes a waiting job out of its kind's line and counts (under the lock).
void WorkerPool::Unqueue(const std::shared_ptr<Job>& job) {
  job->state = Job::kWithdrawn;
  const size_t k = job->kind;
  Line& line = lines_[k];
  if (auto at = line.by_caller.find(job->caller); at != line.by_caller.end()) {
    std::erase(at->second, job);
    if (at->second.empty()) {
      line.by_caller.erase(at);
      std::erase(line.turns, job->caller);
    }
  }
  --waiting_[k];
  if (auto w = caller_waiting_[k].find(job->caller); w != caller_waiting_[k].end() && --w->second == 0)
    caller_waiting_[k].erase(w);
}

std::shared_ptr<WorkerPool::Job> WorkerPool::TakeNewest(size_t k, const std::string& caller) {
  auto at = lines_[k].by_caller.find(caller);
  if (at == lines_[k].by_caller.end() || at->second.empty()) return nullptr;
  std::shared_ptr<Job> job = at->second.back();
  Unqueue(job);
  return job;
}

bool WorkerPool::Withdraw(const std::shared_ptr<Job>& job) {
  if (!job) return false;
  std::lock_guard lock(mu_);
  if (job->state != Job::kWaiting) return false;
  Unqueue(job);
  job->run = nullptr;  // what it holds (the request, its body) goes now
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// The next job of kind k whose caller holds less than its part, taking the callers'
// lines in turn (under the lock); at the stop, any caller's.
std::shared_ptr<WorkerPool::Job> WorkerPool::TakeFrom(size_t k) {
  Line& line = lines_[k];
  const int cap = kinds_[k].caller_cap;
  const int parent = kinds_[k].parent;
  const int parent_cap = parent >= 0 ? kinds_[parent].caller_cap : 0;
  for (size_t i = 0; i < line.turns.size(); ++i) {
    const std::string who = line.turns[i];
    auto at = line.by_caller.find(who);
    if (!stopped_ && !who.empty()) {
      if (cap > 0 && Holds(k, who) >= cap) continue;
      if (parent_cap > 0 && Holds(static_cast<size_t>(parent), who) >= parent_cap) continue;
    }
    std::shared_ptr<Job> job = std::move(at->second.front());
    at->second.pop_front();
    // Its next request waits for the other callers' turns.
    line.turns.erase(line.turns.begin() + static_cast<std::ptrdiff_t>(i));
    if (at->second.empty()) {
      line.by_caller.erase(at);
    } else {
      line.turns.push_back(who);
    }
    return job;
  }
  return nullptr;
}

// The next job a thread may take, under the lock; at the stop every waiting job is
// run whatever its kind holds, so that no request stays without an answer.
std::shared_ptr<WorkerPool::Job> WorkerPool::Pick(size_t& kind) {
  for (size_t i = 0; i < lines_.size(); ++i) {
    size_t k = (next_ + i) % lines_.size();
    if (waiting_[k] == 0) continue;
    const int parent = kinds_[k].parent;
    if (!stopped_) {
      if (running_[k] >= kinds_[k].running_cap) continue;
      if (parent >= 0 && running_[parent] >= kinds_[parent].running_cap) continue;
      // One costly job runs even when its estimate alone passes the budget.
      if (kinds_[k].cost > 0 && !costly_.empty() && Reserved() + StartCost(k) > budget_) continue;
    }
    std::shared_ptr<Job> job = TakeFrom(k);
    if (!job) continue;
    job->state = Job::kTaken;
    --waiting_[k];
    if (auto w = caller_waiting_[k].find(job->caller); w != caller_waiting_[k].end() && --w->second == 0)
      caller_waiting_[k].erase(w);
    ++running_[k];
    if (parent >= 0) ++running_[parent];
    ++caller_running_[k][job->caller];
    if (parent >= 0) ++caller_running_[parent][job->caller];
    if (job->may_shorten) {
      // While others wait behind it, or while its kind's part of long lock waits is
      // held, it waits briefly on a lock: requests for a locked table then cycle
      // through the threads instead of holding them.
      const int lock_cap = kinds_[k].lock_cap;
      job->long_lock = waiting_[k] == 0 && (lock_cap <= 0 || long_locks_[k] < lock_cap);
      if (job->long_lock) ++long_locks_[k];
    }
    if (job->account) {
      if (kinds_[k].cost > 0) {
        // It holds at first what heavy work lately took, when that is more than its
        // estimate: a burst of requests is not let in on a guess that each one of the
        // last ones passed.
        job->account->Floor(StartCost(k));
        costly_.push_back(job->account);
      }
      accounted_.push_back(job->account);
    }
    next_ = k + 1;
    kind = k;
    return job;
  }
  return nullptr;
}

// What a costly job of kind k reserves as it starts: its estimate, or the most that
// one of the last finished ones took, when that is more (under the lock).
int64_t WorkerPool::StartCost(size_t k) const {
  int64_t most = kinds_[k].cost;
  for (int64_t t : taken_lately_) most = std::max(most, t);
  return most;
}

// What the running jobs with an account hold of the budget, under the lock.
int64_t WorkerPool::Reserved() const {
  int64_t sum = 0;
  for (const auto& a : accounted_) sum += a->Reservation();
  return sum;
}

void WorkerPool::SampleCostly() {
  std::vector<std::shared_ptr<HeavyAccount>> running, costly;
  {
    std::lock_guard lock(mu_);
    if (accounted_.empty()) return;
    running = accounted_;
    costly = costly_;
  }
  auto is_costly = [&](const std::shared_ptr<HeavyAccount>& a) {
    return std::find(costly.begin(), costly.end(), a) != costly.end();
  };
  std::shared_ptr<HeavyAccount> youngest_costly, oldest_going;
  int64_t total = 0;
  for (const auto& a : running) {
    const bool grew = a->Sample();
    // One that alone holds more than the budget cannot finish within it, however
    // long the others wait: it is ended whatever its age.
    if (budget_ > 0 && !a->Tripped() && a->Held() > budget_) a->End(HeavyAccount::Trip::kTooLarge);
    if (grew && !a->Tripped() && is_costly(a) && (!youngest_costly || a->Order() > youngest_costly->Order()))
      youngest_costly = a;
    if (!a->Tripped() && (!oldest_going || a->Order() < oldest_going->Order())) oldest_going = a;
    total += a->Reservation();
  }
  // The oldest of those still going always finishes: past the budget the youngest
  // heavy request that grew makes room, one a look, while the ones already ended give
  // theirs back. Ordinary requests and streams count in the total, so that heavy work
  // is let in and ended by what they take too, but they never make room themselves:
  // heavy work may reserve the whole budget by its estimates, and an ordinary read
  // that grows by a page must not be ended for that.
  if (total > budget_ && youngest_costly && youngest_costly != oldest_going)
    youngest_costly->End(HeavyAccount::Trip::kRoom);
  bool waiting;
  {
    std::lock_guard lock(mu_);
    waiting = false;
    for (size_t k = 0; k < kinds_.size(); ++k) waiting = waiting || (kinds_[k].cost > 0 && waiting_[k] > 0);
  }
  if (waiting && total < last_total_) cv_.notify_all();
  last_total_ = total;
}

bool WorkerPool::Idle() const {
  for (size_t w : waiting_)
    if (w > 0) return false;
  return true;
}

void WorkerPool::Loop() {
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
    t_short_lock_wait = job->may_shorten && !job->long_lock;
    job->run();
    job->run = nullptr;
    t_short_lock_wait = false;
    {
      std::lock_guard lock(mu_);
      --running_[kind];
      if (kinds_[kind].parent >= 0) --running_[kinds_[kind].parent];
      auto give = [&](size_t k) {
        auto& holds = caller_running_[k];
        if (auto h = holds.find(job->caller); h != holds.end() && --h->second <= 0) holds.erase(h);
      };
      give(kind);
      if (kinds_[kind].parent >= 0) give(static_cast<size_t>(kinds_[kind].parent));
      if (job->long_lock) --long_locks_[kind];
      if (job->account) {
        std::erase(accounted_, job->account);
        if (std::erase(costly_, job->account) > 0 && !job->account->Tripped()) {
          taken_lately_[taken_next_++ % taken_lately_.size()] = job->account->Peak();
        }
      }
    }
    // A thread of this kind, or room in the budget, came free: others may now take a
    // job that had to wait.
    cv_.notify_all();
  }
}

}  // namespace lantix::api::httpd
