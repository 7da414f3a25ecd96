#include "internal/engine/bgp_writer.h"

#include <fmt/format.h>

#include <iterator>
#include <unordered_map>
#include <utility>

namespace lantix::engine {

bgpScopeWriter::bgpScopeWriter(WriteFn write, size_t maxQueuedRows, size_t maxTxRows)
    : write_(std::move(write)), maxQueuedRows_(maxQueuedRows), maxTxRows_(maxTxRows) {
  thread_ = std::thread([this] { run(); });
}

bgpScopeWriter::~bgpScopeWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void bgpScopeWriter::waitForRoom() {
  std::unique_lock lock(mu_);
  progress_.wait(lock, [&] { return queuedRows_ < maxQueuedRows_; });
}

uint64_t bgpScopeWriter::reserve() {
  std::lock_guard lock(mu_);
  bgpQueuedDelta& d = queue_.emplace_back();
  d.seq = nextSeq_++;
  return d.seq;
}

void bgpScopeWriter::fill(uint64_t seq, std::string asID, std::string rdID, bgpDelta delta, bgpScopeState* scope,
                          std::shared_ptr<bool> outcome) {
  {
    std::lock_guard lock(mu_);
    bgpQueuedDelta& d = queue_[static_cast<size_t>(seq - frontSeq_)];
    d.asID = std::move(asID);
    d.rdID = std::move(rdID);
    d.delta = std::move(delta);
    d.scope = scope;
    d.outcome = std::move(outcome);
    d.filled = true;
    queuedRows_ += d.rows();
  }
  work_.notify_one();
}

void bgpScopeWriter::waitFor(uint64_t seq) {
  std::unique_lock lock(mu_);
  progress_.wait(lock, [&] { return done_ >= seq; });
}

void bgpScopeWriter::flush() {
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    last = nextSeq_ - 1;
  }
  waitFor(last);
}

void bgpScopeWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return (!queue_.empty() && queue_.front().filled) || (stop_ && queue_.empty()); });
    if (queue_.empty()) return;
    size_t n = 0, rows = 0;
    while (n < queue_.size() && queue_[n].filled && (n == 0 || rows + queue_[n].rows() <= maxTxRows_)) {
      rows += queue_[n].rows();
      ++n;
    }
    std::vector<bgpQueuedDelta> batch(std::make_move_iterator(queue_.begin()),
                                      std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    frontSeq_ += n;
    lock.unlock();
    try {
      write_(batch);
    } catch (...) {
      // The write function reports its own failures; whatever escapes it counts as one.
      for (auto& d : batch) d.ok = false;
    }
    lock.lock();
    for (auto& d : batch) {
      if (d.outcome) *d.outcome = d.ok;
    }
    done_ = batch.back().seq;
    queuedRows_ -= rows;
    progress_.notify_all();
  }
}

bgpDelta mergeBGPDeltas(const std::vector<const bgpDelta*>& items) {
  // The last operation per key: index into the item and its list, and whether it writes.
  struct Last {
    size_t item, index;
    bool write;
  };
  std::unordered_map<std::string, Last> best, rib;
  size_t bestOps = 0, ribOps = 0;
  for (const bgpDelta* d : items) {
    bestOps += d->upserts.size() + d->deletes.size();
    ribOps += d->rib.size() + d->ribDeletes.size();
  }
  best.reserve(bestOps);
  rib.reserve(ribOps);
  std::string key;
  auto bestKey = [&](std::string_view prefix, std::string_view device) -> const std::string& {
    key.assign(prefix);
    key.push_back('\0');
    key.append(device);
    return key;
  };
  auto ribKey = [&](std::string_view peer, std::string_view prefix, int64_t pathID) -> const std::string& {
    key.assign(peer);
    key.push_back('\0');
    key.append(prefix);
    key.push_back('\0');
    fmt::format_to(std::back_inserter(key), "{}", pathID);
    return key;
  };
  // Within one delta the writes come before the removals, as its own transaction
  // would apply them.
  for (size_t i = 0; i < items.size(); ++i) {
    const bgpDelta& d = *items[i];
    for (size_t j = 0; j < d.upserts.size(); ++j) best[bestKey(d.upserts[j].Prefix, d.upserts[j].DeviceID)] = {i, j, true};
    for (size_t j = 0; j < d.deletes.size(); ++j) best[bestKey(d.deletes[j].Prefix, d.deletes[j].DeviceID)] = {i, j, false};
    for (size_t j = 0; j < d.rib.size(); ++j) {
      rib[ribKey(d.rib[j].PeerID, d.rib[j].Prefix, d.rib[j].PathID)] = {i, j, true};
    }
    for (size_t j = 0; j < d.ribDeletes.size(); ++j) {
      const auto& k = d.ribDeletes[j];
      if (k.PeerID.empty()) continue;
      rib[ribKey(k.PeerID, k.Prefix, k.PathID)] = {i, j, false};
    }
  }
  // The kept operations in the deltas' order, so that the statements see the rows in
  // the order the deltas gave them.
  bgpDelta out;
  for (size_t i = 0; i < items.size(); ++i) {
    const bgpDelta& d = *items[i];
    for (size_t j = 0; j < d.upserts.size(); ++j) {
      const Last& l = best.at(bestKey(d.upserts[j].Prefix, d.upserts[j].DeviceID));
      if (l.item == i && l.index == j && l.write) out.upserts.push_back(d.upserts[j]);
    }
    for (size_t j = 0; j < d.deletes.size(); ++j) {
      const Last& l = best.at(bestKey(d.deletes[j].Prefix, d.deletes[j].DeviceID));
      if (l.item == i && l.index == j && !l.write) out.deletes.push_back(d.deletes[j]);
    }
    for (size_t j = 0; j < d.rib.size(); ++j) {
      const Last& l = rib.at(ribKey(d.rib[j].PeerID, d.rib[j].Prefix, d.rib[j].PathID));
      if (l.item == i && l.index == j && l.write) out.rib.push_back(d.rib[j]);
    }
    for (size_t j = 0; j < d.ribDeletes.size(); ++j) {
      const auto& k = d.ribDeletes[j];
      if (k.PeerID.empty()) continue;
      const Last& l = rib.at(ribKey(k.PeerID, k.Prefix, k.PathID));
      if (l.item == i && l.index == j && !l.write) out.ribDeletes.push_back(k);
    }
  }
  return out;
}

}  // namespace lantix::engine
