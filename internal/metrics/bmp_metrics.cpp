/*
 * Creates the BMP counters, gauges and histogram under their exported names, and turns each
 * labelled update into a lookup by label values followed by one change. NewBMPMetrics has to run
 * first: it fills every pointer from a SetBuilder, registers the whole batch at the end and hands
 * out the set if that succeeds. The update methods then dereference those pointers without a
 * check. Label values are given by position, so a method's argument order must follow the label
 * list in the factory.
 */
#include "internal/metrics/bmp_metrics.h"

#include <string>

#include "internal/metrics/set_builder.h"

namespace lantix::metrics {

Result<std::unique_ptr<BMPMetrics>> NewBMPMetrics(Registry& registry) {
  // The constructor is private and this function is a friend, so plain new works here where
  // std::make_unique could not reach it.
  std::unique_ptr<BMPMetrics> m(new BMPMetrics());
  detail::SetBuilder b;
  m->connections_active_ = b.AddGauge("lantix_bmp_connections_active", "Number of live BMP sessions.");
  m->messages_received_ =
      b.AddCounterVec("lantix_bmp_messages_received_total", "Total number of BMP messages received by type.", {"type"});
  m->updates_processed_ =
      b.AddCounter("lantix_bmp_updates_processed_total", "Total number of BGP updates processed from BMP route monitoring.");
  m->rib_entries_ = b.AddGaugeVec("lantix_bmp_rib_entries", "Number of RIB entries held per BMP target.", {"target"});
  m->session_errors_ = b.AddCounter("lantix_bmp_session_errors_total", "Total number of BMP sessions ended by an error.");
  // Bounds are in seconds and ascending: a 45 s dump lies above the 30 bound and within 60, while
  // one over 300 s is past the last bound.
  m->initial_dump_duration_ =
      b.AddHistogram("lantix_bmp_initial_dump_duration_seconds",
                     "Time from BMP session start to the end of the initial RIB dump, in seconds.",
                     {1, 5, 10, 30, 60, 120, 300});
  m->nats_drops_ = b.AddCounter("lantix_bmp_nats_drops_total",
                                "Total number of batches dropped because they could not be queued or published.");
  m->parse_errors_ = b.AddCounter("lantix_bmp_parse_errors_total", "Total number of BMP messages that failed to parse.");
  m->connections_rejected_ =
      b.AddCounter("lantix_bmp_connections_rejected_total", "Total number of BMP connections rejected.");
  m->accept_pauses_ = b.AddCounter(
      "lantix_bmp_accept_pauses_total",
      "Times the BMP listener paused accepting because no descriptor was free (once per episode).");
  m->evpn_routes_ = b.AddCounterVec("lantix_bmp_evpn_routes_total",
                                    "Total number of EVPN routes received by target and route type.",
                                    {"target", "route_type"});
  m->bgpls_objects_ = b.AddCounterVec("lantix_bmp_bgpls_objects_total",
                                      "Total number of BGP-LS objects received by target and kind.", {"target", "kind"});
  m->unsupported_families_ =
      b.AddCounterVec("lantix_bmp_unsupported_family_updates_total",
                      "Total number of BGP updates of an unsupported address family, by AFI and SAFI.", {"afi", "safi"});
  m->zero_timestamps_ = b.AddCounter("lantix_bmp_peer_zero_timestamps_total",
                                     "Total number of BMP peer state changes that carried a zero timestamp.");
  // On failure m is destroyed on return, so the caller gets the wrapped error and no
  // half-registered set to use by mistake.
  if (auto s = b.RegisterIn(registry); !s) return FailWrap(s.error(), "BMP metrics");
  return m;
}

void BMPMetrics::IncMessage(std::string_view type) { messages_received_->WithLabelValues(type).Inc(); }
void BMPMetrics::SetRIBEntries(std::string_view target, double value) {
  rib_entries_->WithLabelValues(target).Set(value);
}
void BMPMetrics::IncEVPNRoute(std::string_view target, std::string_view route_type) {
  evpn_routes_->WithLabelValues(target, route_type).Inc();
}
void BMPMetrics::IncBGPLSObject(std::string_view target, std::string_view kind) {
  bgpls_objects_->WithLabelValues(target, kind).Inc();
}
// The temporary strings live until the end of the full expression, so they outlast both the lookup
// and Inc. A call with (1, 128) counts under afi "1" and safi "128".
void BMPMetrics::IncUnsupportedFamily(uint32_t afi, uint32_t safi) {
  unsupported_families_->WithLabelValues(std::to_string(afi), std::to_string(safi)).Inc();
}

}  // namespace lantix::metrics
