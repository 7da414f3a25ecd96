// The in-process hand-off of newly stored topology events to the alert evaluator.
// The engine holds it as an optional collaborator: without one, alerting is skipped.
#pragma once

#include <vector>

#include "internal/store/events.h"

namespace lantix::engine {

class AlertEnqueuer {
 public:
  virtual ~AlertEnqueuer() = default;
  // Hands the batch to the evaluator's queue; while the queue is full the caller
  // waits for room, so nothing handed over is lost.
  virtual void Enqueue(const std::vector<store::TopologyEvent>& events) = 0;
};

}  // namespace lantix::engine
