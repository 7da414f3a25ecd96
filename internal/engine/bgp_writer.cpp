/*
 * Cuts each delta by prefix over one queue per lane and runs the threads that commit those queues
 * in order. A place is first reserved in every lane's queue, then filled with that lane's part.
 * The lane's thread takes filled places from the front, writes them without the lock and advances
 * its done mark, on which the waiting calls depend. A single mutex guards the queues, the done
 * marks and the row count. Merging several deltas into one is a separate function that touches
 * none of this state.
 */
#include "internal/engine/bgp_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "internal/base/fnv.h"

namespace lantix::engine {

// The group follows from the prefix text and the count alone, so the count must stay fixed while
// rows are queued, and it must not be zero.
size_t bgpPrefixGroup(std::string_view prefix, size_t groups) { return FNV1a32(prefix) % groups; }

// Moves the rows out of `d`, whose lists keep only moved-from elements. Rows of one group keep
// their relative order.
std::vector<bgpDelta> splitByPrefixGroup(bgpDelta& d, size_t groups) {
  std::vector<bgpDelta> out(groups);
  for (auto& u : d.upserts) out[bgpPrefixGroup(u.Prefix, groups)].upserts.push_back(std::move(u));
  for (auto& k : d.deletes) out[bgpPrefixGroup(k.Prefix, groups)].deletes.push_back(std::move(k));
  for (auto& e : d.rib) out[bgpPrefixGroup(e.Prefix, groups)].rib.push_back(std::move(e));
  for (auto& k : d.ribDeletes) out[bgpPrefixGroup(k.Prefix, groups)].ribDeletes.push_back(std::move(k));
  return out;
}

bgpScopeWriter::bgpScopeWriter(WriteFn write, size_t maxQueuedRows, size_t maxTxRows, size_t lanes)
    : write_(std::move(write)), maxQueuedRows_(maxQueuedRows), maxTxRows_(maxTxRows) {
  lanes_.resize(std::max<size_t>(lanes, 1));
  // Held by pointer so that a lane's address, which its thread uses, survives a resize of the
  // vector.
  for (auto& l : lanes_) l = std::make_unique<Lane>();
  std::lock_guard lock(mu_);  // the lanes started wait until the set of lanes is final
  for (size_t g = 0; g < lanes_.size(); ++g) {
    Lane* lane = lanes_[g].get();
    try {
      lane->thread = std::thread([this, lane] { run(*lane); });
    } catch (const std::system_error&) {
      if (g == 0) throw;
      // With 4 lanes asked for and the third thread failing, g is 2: lanes 0 and 1 stay, and
      // fill() cuts by 2.
      lanes_.resize(g);  // no thread to be had: fewer lanes (the prefix groups follow)
      break;
    }
  }
}

bgpScopeWriter::~bgpScopeWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Stop ends a lane only once its queue is empty, so a reserved place that is never filled would
  // keep the join below waiting.
  for (auto& l : lanes_) l->work.notify_all();
  for (auto& l : lanes_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

// Room is checked, not claimed: several callers may pass together and take the count over the
// limit.
void bgpScopeWriter::waitForRoom() {
  std::unique_lock lock(mu_);
  progress_.wait(lock, [&] { return queuedRows_ < maxQueuedRows_; });
}

uint64_t bgpScopeWriter::reserve() {
  std::lock_guard lock(mu_);
  const uint64_t seq = nextSeq_++;
  // Every lane gets the place under one lock, so all queues hold the same sequence without gaps.
  for (auto& l : lanes_) l->queue.emplace_back().seq = seq;
  return seq;
}

void bgpScopeWriter::fill(uint64_t seq, std::string asID, std::string rdID, bgpDelta delta, bgpScopeState* scope,
                          std::shared_ptr<bool> outcome) {
  // Cut outside the lock: the other lanes and the callers go on meanwhile.
  std::vector<bgpDelta> parts;
  if (lanes_.size() == 1) {
    parts.push_back(std::move(delta));
  } else {
    parts = splitByPrefixGroup(delta, lanes_.size());
  }
  {
    std::lock_guard lock(mu_);
    // Set before any lane can see its part; from then on lanes only turn it false, so one failure
    // is enough.
    if (outcome) *outcome = true;
    for (size_t g = 0; g < lanes_.size(); ++g) {
      Lane& lane = *lanes_[g];
      // Places are consecutive, so the distance from the front is the index: seq 7 with frontSeq 5
      // is queue[2]. The place must be reserved and not yet filled.
      bgpQueuedDelta& d = lane.queue[static_cast<size_t>(seq - lane.frontSeq)];
      d.asID = asID;
      d.rdID = rdID;
      d.delta = std::move(parts[g]);
      d.scope = scope;
      d.outcome = outcome;
      d.filled = true;
      queuedRows_ += d.rows();
    }
  }
  for (auto& l : lanes_) l->work.notify_one();
}

// Call with mu_ held. The slowest lane decides: marks of 5, 3 and 7 give 3.
uint64_t bgpScopeWriter::doneLocked() const {
  uint64_t done = UINT64_MAX;
  for (const auto& l : lanes_) done = std::min(done, l->done);
  return done;
}

void bgpScopeWriter::waitFor(uint64_t seq) {
  std::unique_lock lock(mu_);
  progress_.wait(lock, [&] { return doneLocked() >= seq; });
}

void bgpScopeWriter::flush() {
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    // With nothing reserved yet this is 0, which every lane has already reached.
    last = nextSeq_ - 1;
  }
  waitFor(last);
}

void bgpScopeWriter::run(Lane& lane) {
  std::unique_lock lock(mu_);
  auto& queue = lane.queue;
  for (;;) {
    lane.work.wait(lock, [&] { return (!queue.empty() && queue.front().filled) || (stop_ && queue.empty()); });
    if (queue.empty()) return;
    size_t n = 0, rows = 0;
    // With a limit of 100, parts of 60, 30 and 20 rows give a batch of the first two; a first part
    // of 500 goes alone.
    while (n < queue.size() && queue[n].filled && (n == 0 || rows + queue[n].rows() <= maxTxRows_)) {
      rows += queue[n].rows();
      ++n;
    }
    std::vector<bgpQueuedDelta> batch(std::make_move_iterator(queue.begin()),
                                      std::make_move_iterator(queue.begin() + static_cast<ptrdiff_t>(n)));
    queue.erase(queue.begin(), queue.begin() + static_cast<ptrdiff_t>(n));
    lane.frontSeq += n;
    // The write may take scope locks, and reserve() may be called under one, so holding mu_ across
    // it could deadlock.
    lock.unlock();
    // Parts with no rows (most of a small delta's) are done without a transaction.
    if (rows > 0) {
      try {
        write_(batch);
      } catch (...) {
        // The write function reports its own failures; whatever escapes it counts as one.
        for (auto& d : batch) d.ok = false;
      }
    } else {
      for (auto& d : batch) d.ok = true;
    }
    lock.lock();
    for (auto& d : batch) {
      // `ok` starts false, so a delta the write function leaves unmarked counts as failed.
      if (d.outcome && !d.ok) *d.outcome = false;
    }
    lane.done = batch.back().seq;
    // Rows leave the count only now, so those being written still hold callers back in
    // waitForRoom().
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
    // The separator keeps "ab" + "c" apart from "a" + "bc". The buffer is reused, so a returned
    // key holds only until the next call.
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
      // If item 0 writes a key and item 1 removes it, the entry is {1, 0, false}: this write is
      // dropped and the removal kept.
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
      // Must match the skip in the first pass, since at() throws for a key that was not recorded
      // there.
      if (k.PeerID.empty()) continue;
      const Last& l = rib.at(ribKey(k.PeerID, k.Prefix, k.PathID));
      if (l.item == i && l.index == j && !l.write) out.ribDeletes.push_back(k);
    }
  }
  return out;
}

}  // namespace lantix::engine
