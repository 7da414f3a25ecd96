#include "internal/api/handlers/hash_slots.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace lantix::api::handlers {

HashSlots::Options HashSlots::ForSlots(int slots, int workers) {
  Options o;
  int held = std::max(1, workers / 2);
  o.slots = std::clamp(slots, 1, held);
  o.queue = std::min(4 * o.slots, held - o.slots);
  o.queue_per_prefix = o.slots;
  return o;
}

HashSlots::HashSlots(Options opts) : opts_(opts) {}

HashSlots::Permit& HashSlots::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void HashSlots::Permit::Reset() {
  if (owner_) owner_->Release();
  owner_ = nullptr;
}

std::string HashSlots::Prefix(std::string_view ip) {
  std::string text(ip);
  in_addr a4{};
  in6_addr a6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a6.s6_addr, kMapped, 12) != 0) {
      std::memset(a6.s6_addr + 8, 0, 8);
      inet_ntop(AF_INET6, &a6, out, sizeof out);
      return std::string(out) + "/64";
    }
    std::memcpy(&a4, a6.s6_addr + 12, 4);
  } else if (inet_pton(AF_INET, text.c_str(), &a4) != 1) {
    return text;
  }
  auto* b = reinterpret_cast<uint8_t*>(&a4);
  b[3] = 0;
  inet_ntop(AF_INET, &a4, out, sizeof out);
  return std::string(out) + "/24";
}

HashSlots::Permit HashSlots::Acquire(std::string_view client_ip) {
  std::string prefix = Prefix(client_ip);
  std::unique_lock lock(mu_);
  if (waiting_ == 0 && in_use_ < opts_.slots) {
    ++in_use_;
    Served(prefix);
    return Permit(this);
  }
  auto mine = queues_.find(prefix);
  size_t have = mine == queues_.end() ? 0 : mine->second.size();
  if (have >= static_cast<size_t>(std::max(0, opts_.queue_per_prefix))) return {};
  if (waiting_ >= opts_.queue) {
    // Full: a prefix takes the newest place of the busiest one (of those, the one
    // served last) when it waits less by two, or by one and was served longer ago, so
    // that many sign-ins from a few networks cannot keep out one from another.
    auto busiest = queues_.end();
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      if (it->first == prefix) continue;
      if (busiest == queues_.end() || it->second.size() > busiest->second.size() ||
          (it->second.size() == busiest->second.size() && LastServed(it->first) > LastServed(busiest->first)))
        busiest = it;
    }
    if (busiest == queues_.end()) return {};
    size_t theirs = busiest->second.size();
    bool fairer = theirs >= have + 2 || (theirs == have + 1 && LastServed(busiest->first) > LastServed(prefix));
    if (!fairer) return {};
    Waiter* out = busiest->second.back();
    out->evicted = true;
    Remove(busiest->first, out);
    out->cv.notify_one();
  }
  Waiter w;
  auto& q = queues_[prefix];
  if (q.empty()) turns_.push_back(prefix);
  q.push_back(&w);
  ++waiting_;
  w.cv.wait_for(lock, opts_.max_wait, [&] { return w.granted || w.evicted; });
  if (w.granted) return Permit(this);
  if (!w.evicted) Remove(prefix, &w);
  return {};
}

void HashSlots::Remove(std::string prefix, Waiter* w) {
  auto it = queues_.find(prefix);
  if (it == queues_.end()) return;
  auto& q = it->second;
  auto pos = std::find(q.begin(), q.end(), w);
  if (pos == q.end()) return;
  q.erase(pos);
  --waiting_;
  if (q.empty()) {
    queues_.erase(it);
    turns_.erase(std::remove(turns_.begin(), turns_.end(), prefix), turns_.end());
  }
}

void HashSlots::Release() {
  std::lock_guard lock(mu_);
  if (turns_.empty()) {
    --in_use_;
    return;
  }
  // The slot passes straight to the next prefix in turn; it stays in use.
  std::string prefix = turns_.front();
  turns_.pop_front();
  auto it = queues_.find(prefix);
  Waiter* next = it->second.front();
  it->second.pop_front();
  --waiting_;
  if (it->second.empty()) {
    queues_.erase(it);
  } else {
    turns_.push_back(prefix);
  }
  Served(prefix);
  next->granted = true;
  next->cv.notify_one();
}

void HashSlots::Served(const std::string& prefix) {
  // Only the recent past matters; a long history of networks is forgotten at once.
  if (served_.size() >= 4096 && !served_.contains(prefix)) served_.clear();
  served_[prefix] = ++grants_;
}

uint64_t HashSlots::LastServed(const std::string& prefix) const {
  auto it = served_.find(prefix);
  return it == served_.end() ? 0 : it->second;
}

int HashSlots::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

int HashSlots::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace lantix::api::handlers
