// The BMP server's metric set, built only when metrics are enabled; every use is
// skipped when it is absent.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::metrics {

// The factory fills the private pointers before it hands the set out, which is why no method tests
// them for null. Labelled metrics are changed through methods that take the label values;
// unlabelled ones are handed out by reference for the caller to change.
class BMPMetrics {
 public:
  void IncMessage(std::string_view type);
  // Replaces the target's last value, so pass the full current count and not a difference.
  void SetRIBEntries(std::string_view target, double value);
  void IncEVPNRoute(std::string_view target, std::string_view route_type);
  void IncBGPLSObject(std::string_view target, std::string_view kind);
  // AFI and SAFI are written as decimal label values.
  void IncUnsupportedFamily(uint32_t afi, uint32_t safi);

  // The references returned from here on are to metrics this set co-owns, so do not keep one
  // beyond the life of the set.
  Gauge& ConnectionsActive() { return *connections_active_; }
  Counter& UpdatesProcessed() { return *updates_processed_; }
  Counter& SessionErrors() { return *session_errors_; }
  Histogram& InitialDumpDuration() { return *initial_dump_duration_; }
  Counter& NATSDrops() { return *nats_drops_; }
  Counter& ParseErrors() { return *parse_errors_; }
  Counter& ConnectionsRejected() { return *connections_rejected_; }
  Counter& ZeroTimestamps() { return *zero_timestamps_; }
  Counter& AcceptPauses() { return *accept_pauses_; }

 private:
  // Repeats the signature without the default registry, because a friend declaration that is not a
  // definition may not carry default arguments.
  friend Result<std::unique_ptr<BMPMetrics>> NewBMPMetrics(Registry& registry);
  BMPMetrics() = default;
  // Shared ownership keeps the metrics usable after the SetBuilder that made them has gone out of
  // scope.
  std::shared_ptr<Gauge> connections_active_;
  std::shared_ptr<CounterVec> messages_received_;
  std::shared_ptr<Counter> updates_processed_;
  std::shared_ptr<GaugeVec> rib_entries_;
  std::shared_ptr<Counter> session_errors_;
  std::shared_ptr<Histogram> initial_dump_duration_;
  std::shared_ptr<Counter> nats_drops_;
  std::shared_ptr<Counter> parse_errors_;
  std::shared_ptr<Counter> connections_rejected_;
  std::shared_ptr<CounterVec> evpn_routes_;
  std::shared_ptr<CounterVec> bgpls_objects_;
  std::shared_ptr<CounterVec> unsupported_families_;
  std::shared_ptr<Counter> zero_timestamps_;
  std::shared_ptr<Counter> accept_pauses_;
};

Result<std::unique_ptr<BMPMetrics>> NewBMPMetrics(Registry& registry = DefaultRegistry());

}  // namespace lantix::metrics
