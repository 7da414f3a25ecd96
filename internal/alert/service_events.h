// Service changes reported by the SNMP poller (MPLS TE tunnels, L3VPN VRFs,
// pseudowires, EIGRP neighbours) turned into topology events: each change that means
// a service went down or moved is placed in an area through the devices involved,
// stored, grouped by the correlator, streamed on "lantix.event" and handed to the
// alert evaluator.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/bus/bus.h"
#include "internal/engine/alert_enqueuer.h"
#include "internal/logging/logging.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/store/store.h"

namespace lantix::alert {

// The four subjects and handler names, in subscription order.
struct ServiceDiffSubject {
  std::string_view subject;
  std::string_view handler;
  std::string_view phrase;  // of a failed subscription
};
inline constexpr ServiceDiffSubject kServiceDiffSubjects[] = {
    {"lantix.mpls.tunnel.diff.>", "mpls-tunnel-diff", "subscribe to mpls tunnel diffs"},
    {"lantix.mpls.l3vpn.diff.>", "mpls-l3vpn-diff", "subscribe to mpls l3vpn diffs"},
    {"lantix.mpls.pw.diff.>", "mpls-pw-diff", "subscribe to mpls pw diffs"},
    {"lantix.eigrp.neighbor.diff.>", "eigrp-neighbor-diff", "subscribe to eigrp neighbor diffs"},
};

class ServiceChangeEvents {
 public:
  using TriggerFunc = std::function<void(const Context&, const std::string& area_id)>;

  // `metrics`, `enqueuer` and `trigger` may be null/empty.
  ServiceChangeEvents(store::Store& st, bus::MessageBus& mb, metrics::EngineMetrics* metrics,
                      engine::AlertEnqueuer* enqueuer, TriggerFunc trigger, const logging::Logger& log);

  void handleMPLSTunnelDiff(const Context& ctx, std::string_view payload);
  void handleL3VPNDiff(const Context& ctx, std::string_view payload);
  void handleMPLSPWDiff(const Context& ctx, std::string_view payload);
  void handleEigrpNeighborDiff(const Context& ctx, std::string_view payload);
  // The handler of subject `i` of kServiceDiffSubjects.
  void Handle(size_t i, const Context& ctx, std::string_view payload);

  // The first area of the first device (in order, empty IDs skipped) that has one.
  std::string areaForDevices(const Context& ctx, const std::vector<std::string>& device_ids);

 private:
  std::string routerIDOf(const Context& ctx, const std::string& device_id,
                         std::unordered_map<std::string, std::string>& cache, std::string_view failure);
  void finish(const Context& ctx, std::vector<store::TopologyEvent>& batch, std::string_view source,
              std::string_view store_failure, std::string_view publish_failure);

  store::Store& store_;
  bus::MessageBus& mb_;
  metrics::EngineMetrics* metrics_;
  engine::AlertEnqueuer* enqueuer_;
  TriggerFunc trigger_;
  logging::Logger log_;
};

}  // namespace lantix::alert
