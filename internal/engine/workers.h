// The snapshot intake's hand-over: one bounded queue per worker. A full queue makes
// the producer wait (nothing is dropped while its context lives).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bus/payloads_topology.h"

namespace lantix::engine {

inline constexpr size_t kSnapshotWorkers = 4;
inline constexpr size_t kSnapshotQueueDepth = 16;

// A one-slot result the worker fills exactly once, without waiting.
class appliedSlot {
 public:
  void Send(Status result);
  // Waits for the result or until `ctx` ends or `until` passes; nullopt when it did not come.
  std::optional<Status> Wait(const Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Status> result_;
};

// A snapshot of which only the header was read on intake (snapshot_intake.h): the
// payload is decoded in full by the worker once the snapshot is known not to be
// skipped.
struct pendingSnapshotBody {
  std::string subject;
  std::string payload;
  bool hasDevices = false;  // the payload's device list holds an entry
};

struct snapshotWork {
  snapshotWork() = default;
  snapshotWork(bus::TopologySnapshotEvent e, std::shared_ptr<appliedSlot> a)
      : evt(std::move(e)), applied(std::move(a)) {}

  bus::TopologySnapshotEvent evt;
  std::shared_ptr<appliedSlot> applied;      // set only by applySnapshot
  std::optional<pendingSnapshotBody> body;  // set: `evt` holds the header only
  // Set on a snapshot kept while its collector was not admitted and handed in again
  // once it is: when it was first refused.
  std::optional<Time> parkedAt;
};

class SnapshotQueue {
 public:
  explicit SnapshotQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room; false (the item is dropped) when `ctx` ended first.
  bool Push(const Context& ctx, snapshotWork item);
  // Waits for an item; nullopt once `ctx` has ended.
  std::optional<snapshotWork> Pop(const Context& ctx);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<snapshotWork> items_;
};

// The area key of a snapshot, exactly as received.
std::string snapshotAreaKey(const bus::TopologySnapshotEvent& evt);

}  // namespace lantix::engine
