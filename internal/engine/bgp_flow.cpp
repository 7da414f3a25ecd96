#include "internal/engine/bgp_flow.h"

#include <vector>

#include "internal/bus/flow.h"

namespace lantix::engine {

namespace {
// Credit goes out this often when work was done; the BMP server's window covers
// many times the work of one period.
constexpr auto kGrantPeriod = std::chrono::milliseconds(5);
// ... and at once when this many of a session's items are done and not yet granted:
// the BMP server sends only within its window, so a worker that finishes a run of a
// window's items would otherwise wait for the next period with nothing to do.
constexpr uint64_t kGrantAtOnce = 64;
// A session not heard of for this long is forgotten.
constexpr auto kSessionIdle = std::chrono::minutes(30);
}  // namespace

bgpFlow::bgpFlow(std::string engineID, PublishFn publish, logging::Logger log)
    : engine_(std::move(engineID)), publish_(std::move(publish)), log_(std::move(log)) {}

bgpFlow::~bgpFlow() { Stop(); }

void bgpFlow::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  publishCredit(0, 0, false);
}

void bgpFlow::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool bgpFlow::Received(uint64_t id, uint64_t seq) {
  std::lock_guard lock(mu_);
  session& s = sessions_[id];
  s.last = std::chrono::steady_clock::now();
  if (seq == s.received + 1) {
    s.received = seq;
    return !s.gap;
  }
  if (seq <= s.received) return !s.gap;  // seen before: no news
  // Items in between never came (or this engine started in the middle of the stream).
  if (!s.gap) {
    log_.Error("BGP batches of a BMP session never arrived; its sender is told to reset it",
               {logging::Int("expected", static_cast<int64_t>(s.received + 1)),
                logging::Int("arrived", static_cast<int64_t>(seq))});
  }
  s.gap = true;
  s.received = seq;
  dirty_ = true;
  cv_.notify_one();
  return false;
}

void bgpFlow::Done(uint64_t id, uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  session& s = it->second;
  if (seq <= s.done) return;
  if (seq == s.done + 1) {
    s.done = seq;
    while (!s.ahead.empty() && *s.ahead.begin() == s.done + 1) {
      s.done = *s.ahead.begin();
      s.ahead.erase(s.ahead.begin());
    }
  } else {
    s.ahead.insert(seq);
  }
  dirty_ = true;
  if (s.done - s.granted >= kGrantAtOnce) cv_.notify_one();
}

bool bgpFlow::Gapped(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second.gap;
}

void bgpFlow::Probe(std::string_view payload) {
  auto p = bus::DecodeFlowProbe(payload);
  if (!p) return;
  if (p->Session == 0) {
    publishCredit(0, 0, false);
    return;
  }
  std::lock_guard lock(mu_);
  session& s = sessions_[p->Session];
  s.last = std::chrono::steady_clock::now();
  if (s.received < p->Seq && !s.gap) {
    log_.Error("BGP batches of a BMP session never arrived; its sender is told to reset it",
               {logging::Int("expected", static_cast<int64_t>(s.received + 1)),
                logging::Int("sent", static_cast<int64_t>(p->Seq))});
    s.gap = true;
  }
  s.answer = true;
  dirty_ = true;
  cv_.notify_one();
}

void bgpFlow::publishCredit(uint64_t id, uint64_t seq, bool gap) {
  publish_(bus::EncodeFlowCredit(bus::BGPFlowCredit{engine_, id, seq, gap}));
}

void bgpFlow::run() {
  struct grant {
    uint64_t id, seq;
    bool gap;
  };
  std::vector<grant> out;
  auto pruned = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, kGrantPeriod);
    if (stop_) break;
    if (!dirty_) continue;
    dirty_ = false;
    out.clear();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      session& s = it->second;
      if (now - s.last > kSessionIdle && now - pruned > std::chrono::minutes(1)) {
        it = sessions_.erase(it);
        continue;
      }
      const bool gapNews = s.gap && !s.gapSent;
      if (s.done > s.granted || gapNews || s.answer) {
        out.push_back({it->first, s.done, s.gap});
        s.granted = s.done;
        s.gapSent = s.gapSent || s.gap;
        s.answer = false;
      }
      ++it;
    }
    if (now - pruned > std::chrono::minutes(1)) pruned = now;
    lock.unlock();
    for (const auto& g : out) publishCredit(g.id, g.seq, g.gap);
    lock.lock();
  }
}

}  // namespace lantix::engine
