// Republication of log lines on the bus: every line a logger accepts goes out as a
// LogEntry on "lantix.logs." + service + "." + level.
//
// Logging never waits for the bus: the hook only formats the entry and puts it on a
// bounded queue (a full queue drops the line and counts it); one thread of the
// republisher publishes, holding no lock while the bus runs. That thread logs under
// logging::SuppressHooks, so a failing publish that logs (here or inside the bus
// transport, on that thread) is written to standard error but never republished,
// and cannot loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/bus/bus.h"
#include "internal/logging/logging.h"

namespace lantix::bus::loghook {

struct Options {
  // Lines waiting for the bus; more are dropped and counted.
  size_t queue_size = 1024;
};

class Republisher {
 public:
  // Starts republishing the lines of `logger` (and of every logger derived from its
  // root) on `bus` under `service`. The bus must outlive Close().
  static std::unique_ptr<Republisher> Attach(const logging::Logger& logger, MessageBus& bus,
                                             std::string service, Options options = {});
  ~Republisher();
  Republisher(const Republisher&) = delete;
  Republisher& operator=(const Republisher&) = delete;

  // Detaches from the logger, publishes the lines already queued and stops the
  // thread. Call it before the bus closes. Idempotent.
  void Close();

  // Lines dropped because the queue was full.
  uint64_t Dropped() const;
  // Lines the bus refused.
  uint64_t Failed() const;
  // Lines handed to the bus without error.
  uint64_t Published() const;

  struct State;

 private:
  Republisher() = default;
  std::shared_ptr<State> state_;
};

}  // namespace lantix::bus::loghook
