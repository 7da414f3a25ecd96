// The websocket hub's metric set, built only when metrics are enabled; without it
// the hub counts nothing.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::metrics {

class WSMetrics {
 public:
  Gauge& ClientsConnected() { return *clients_connected_; }
  Counter& MessagesBroadcast() { return *messages_broadcast_; }
  Counter& MessagesDropped() { return *messages_dropped_; }

 private:
  friend Result<std::unique_ptr<WSMetrics>> NewWSMetrics(Registry& registry);
  WSMetrics() = default;
  std::shared_ptr<Gauge> clients_connected_;
  std::shared_ptr<Counter> messages_broadcast_;
  std::shared_ptr<Counter> messages_dropped_;
};

Result<std::unique_ptr<WSMetrics>> NewWSMetrics(Registry& registry = DefaultRegistry());

}  // namespace lantix::metrics
