// The database writes of one BGP scope's deltas, taken off the worker that computed
// them: a delta is handed over in the order its scope computed it (a place in the
// queue is reserved while the scope is locked), and the writer commits the queue in
// that order, each transaction carrying every delta that is ready, up to a size. The
// workers go on with their next batch meanwhile.
//
// The writer has lanes, one per prefix group: each delta is cut by prefix into one
// part a lane, and each lane commits its own queue on its own thread and connection.
// A prefix always falls in the same lane, so its writes still commit in the order its
// scope computed them; the lanes do not wait for each other, so a slow statement in
// one holds up only the prefixes of that lane. A delta is done when every lane wrote
// or failed its part.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/engine/bgp_state.h"

namespace lantix::engine {

// One delta in the queue.
struct bgpQueuedDelta {
  uint64_t seq = 0;
  bool filled = false;
  std::string asID, rdID;
  bgpDelta delta;
  bgpScopeState* scope = nullptr;
  bool ok = false;                           // set by the write: the delta committed (or was empty)
  std::shared_ptr<bool> outcome;             // told `ok` when someone waits for this delta
  size_t rows() const {
    return delta.upserts.size() + delta.deletes.size() + delta.rib.size() + delta.ribDeletes.size();
  }
};

// The prefix group of a row: a prefix's best paths and RIB rows always share one.
size_t bgpPrefixGroup(std::string_view prefix, size_t groups);
// The rows of `d` whose prefixes fall in each of `groups` groups.
std::vector<bgpDelta> splitByPrefixGroup(bgpDelta& d, size_t groups);

class bgpScopeWriter {
 public:
  // `write` commits the deltas it is given (all of one lane) as one transaction and
  // sets `ok` on each. It is called from every lane's thread at once.
  using WriteFn = std::function<void(std::vector<bgpQueuedDelta>&)>;
  // At most `maxQueuedRows` rows wait (over all lanes) before waitForRoom holds
  // callers back; one transaction of a lane takes deltas up to `maxTxRows` rows
  // (always at least one delta).
  bgpScopeWriter(WriteFn write, size_t maxQueuedRows, size_t maxTxRows, size_t lanes = 1);
  // Writes everything queued, then stops.
  ~bgpScopeWriter();
  bgpScopeWriter(const bgpScopeWriter&) = delete;
  bgpScopeWriter& operator=(const bgpScopeWriter&) = delete;

  // Waits while the queue is over its size. Call with no scope lock held: the writer
  // takes scope locks when it repairs memory after a failed write.
  void waitForRoom();
  // A place in the queue; never waits, so it may be taken under the scope's lock.
  uint64_t reserve();
  // Hands the delta to its place (its part to each lane's). Every reserved place must
  // be filled (an empty delta will do): the writer goes past no empty place. The
  // outcome is told true unless some lane's part failed.
  void fill(uint64_t seq, std::string asID, std::string rdID, bgpDelta delta, bgpScopeState* scope,
            std::shared_ptr<bool> outcome = nullptr);
  // Waits until the delta of `seq` and everything before it was written or failed.
  void waitFor(uint64_t seq);
  // Waits until every place reserved so far was written or failed.
  void flush();

 private:
  struct Lane {
    std::condition_variable work;      // a part arrived, or stop
    std::deque<bgpQueuedDelta> queue;  // reserved places in order; the front is written next
    uint64_t frontSeq = 1;             // seq of queue.front()
    uint64_t done = 0;                 // every seq up to this one is written or failed here
    std::thread thread;
  };
  void run(Lane& lane);
  uint64_t doneLocked() const;  // every seq up to this one is done in every lane

  WriteFn write_;
  const size_t maxQueuedRows_, maxTxRows_;
  std::mutex mu_;
  std::condition_variable progress_;  // callers: room, or deltas done
  std::vector<std::unique_ptr<Lane>> lanes_;
  uint64_t nextSeq_ = 1;
  size_t queuedRows_ = 0;
  bool stop_ = false;
};

// A reserved place that is filled with an empty delta unless something else fills it
// (so that an early return cannot stall the queue).
class bgpWriteTicket {
 public:
  bgpWriteTicket() = default;
  explicit bgpWriteTicket(bgpScopeWriter& w) : w_(&w), seq_(w.reserve()) {}
  bgpWriteTicket(bgpWriteTicket&& o) noexcept : w_(o.w_), seq_(o.seq_) { o.seq_ = 0; }
  bgpWriteTicket& operator=(bgpWriteTicket&& o) noexcept {
    if (this != &o) {
      release();
      w_ = o.w_;
      seq_ = o.seq_;
      o.seq_ = 0;
    }
    return *this;
  }
  ~bgpWriteTicket() { release(); }
  bool valid() const { return seq_ != 0; }
  // Fills the place; returns its seq (for waitFor).
  uint64_t fill(std::string asID, std::string rdID, bgpDelta delta, bgpScopeState* scope,
                std::shared_ptr<bool> outcome = nullptr) {
    const uint64_t s = seq_;
    seq_ = 0;
    w_->fill(s, std::move(asID), std::move(rdID), std::move(delta), scope, std::move(outcome));
    return s;
  }
  bgpScopeWriter* writer() const { return w_; }

 private:
  void release() {
    if (seq_ != 0) fill({}, {}, {}, nullptr);
  }
  bgpScopeWriter* w_ = nullptr;
  uint64_t seq_ = 0;
};

// The deltas' combined effect, applied in their order: per best-path key and per RIB
// key only the last write or removal is kept (one statement may touch a row once).
// RIB removals without a stored peer are left out (they write nothing).
bgpDelta mergeBGPDeltas(const std::vector<const bgpDelta*>& deltas);

}  // namespace lantix::engine
