/*
 * Builds the three hub metrics in a SetBuilder and hands them out only once the whole set is
 * registered.
 */
#include "internal/metrics/ws_metrics.h"

#include "internal/metrics/set_builder.h"

namespace lantix::metrics {

Result<std::unique_ptr<WSMetrics>> NewWSMetrics(Registry& registry) {
  // Plain new is used because the constructor is private and std::make_unique is not a friend.
  std::unique_ptr<WSMetrics> m(new WSMetrics());
  detail::SetBuilder b;
  m->clients_connected_ =
      b.AddGauge("lantix_ws_clients_connected", "Number of currently connected WebSocket clients.");
  m->messages_broadcast_ =
      b.AddCounter("lantix_ws_messages_broadcast_total", "Total number of messages broadcast to WebSocket clients.");
  m->messages_dropped_ =
      b.AddCounter("lantix_ws_messages_dropped_total", "Total number of messages dropped due to slow WebSocket clients.");
  // On failure m is discarded, so no caller sees its null metrics.
  if (auto s = b.RegisterIn(registry); !s) return FailWrap(s.error(), "websocket metrics");
  return m;
}

}  // namespace lantix::metrics
