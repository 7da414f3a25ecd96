/*
 * Builds each metric set in a fresh Registry, drives its operations and compares the text that
 * Expose returns. TypeLines reduces that text to names and types for a check of the complete list,
 * while Has looks for single lines with their labels and values. The names, label names and help
 * texts are spelled out here, so renaming one in a set fails a test. The last test puts several
 * sets in one registry and then repeats them to check the duplicate errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/metrics/bmp_metrics.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/metrics/http_metrics.h"
#include "internal/metrics/manager_metrics.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/topo_cache_metrics.h"
#include "internal/metrics/ws_metrics.h"

namespace lantix::metrics {
namespace {

using namespace std::chrono_literals;
using NameType = std::pair<std::string, std::string>;

// The (name, type) of every "# TYPE" line, in exposition order.
std::vector<NameType> TypeLines(const std::string& text) {
  // Other lines are skipped, so "# TYPE lantix_ws_clients_connected gauge" yields the pair
  // (lantix_ws_clients_connected, gauge) and sample lines yield nothing. The order of the text is
  // kept.
  std::vector<NameType> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("# TYPE ")) continue;
    // 7 is the length of "# TYPE ", which leaves the name and the type as two words.
    std::istringstream words(line.substr(7));
    NameType nt;
    words >> nt.first >> nt.second;
    out.push_back(nt);
  }
  return out;
}

// Orders the expected list by name, as the registry does. The actual list is deliberately compared
// unsorted, so a wrong exposition order fails too.
std::vector<NameType> Sorted(std::vector<NameType> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The needles mostly end in a newline, so that a value of 2 does not also match 20.
bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(EngineMetrics, RegistersEveryNameWithItsType) {
  Registry reg;
  auto made = NewEngineMetrics(reg);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EngineMetrics& m = **made;
  // Labelled families appear once they have a series; touch every operation.
  m.ObserveSnapshot("0.0.0.0", 1500ms, 12, 30);
  // A second snapshot of the same area adds to the first: devices 12 + 3 = 15, links 30 + 4 = 34,
  // and durations 1.5 + 0.02 = 1.52 seconds.
  m.ObserveSnapshot("0.0.0.0", 20ms, 3, 4);
  m.IncEventsInserted("lsdb", 5);
  m.IncEventsReceived("adjacency");
  m.IncTxRetry("upsert_links");
  m.AddBGPLoopOffered(2);
  m.SetBGPCandidates("as1/rd1", 17);
  m.AddBGPHistoryOpened("rib", 3);
  m.AddBGPHistoryClosed("best_path", 1);
  m.AddBGPHistoryDebounced("rib", 4);
  m.IncBGPHistoryBufferOverflow("rib");
  m.AddBGPHistorySeedReconciled("best_path", 9);
  m.AddBGPHistoryStormSuppressed("rib", "t1", 6);
  m.IncEVPNMacMove("t1");
  m.AddEVPNMovesSuppressed("t1", "storm", 2);
  m.SnapshotErrors().Inc();
  m.SnapshotsSkipped().Inc();
  m.ExternalRoutesUnresolved().Add(3);
  m.StaleSweeps().Inc();
  m.IncBGPLSFencedBatches();
  m.IncBGPLSFencedBatches();

  const std::string text = reg.Expose();
  // The comparison is of the whole list, so a metric added to the set must be added here as well.
  // Gather drops a family without samples, so a labelled one is present only if the calls above
  // created a series in it.
  EXPECT_EQ(TypeLines(text), Sorted({
                                 {"lantix_engine_snapshots_total", "counter"},
                                 {"lantix_engine_snapshot_duration_seconds", "histogram"},
                                 {"lantix_engine_devices_processed_total", "counter"},
                                 {"lantix_engine_links_processed_total", "counter"},
                                 {"lantix_engine_events_inserted_total", "counter"},
                                 {"lantix_engine_events_received_total", "counter"},
                                 {"lantix_engine_snapshot_errors_total", "counter"},
                                 {"lantix_engine_snapshots_skipped_total", "counter"},
                                 {"lantix_engine_snapshot_record_readbacks_total", "counter"},
                                 {"lantix_engine_external_routes_unresolved_total", "counter"},
                                 {"lantix_engine_stale_sweeps_total", "counter"},
                                 {"lantix_engine_tx_retries_total", "counter"},
                                 {"lantix_engine_bgp_loop_offered_total", "counter"},
                                 {"lantix_bgp_candidates_total", "gauge"},
                                 {"lantix_bgp_history_intervals_opened_total", "counter"},
                                 {"lantix_bgp_history_intervals_closed_total", "counter"},
                                 {"lantix_bgp_history_debounced_total", "counter"},
                                 {"lantix_bgp_history_buffer_overflow_total", "counter"},
                                 {"lantix_bgp_history_seed_reconciled_total", "counter"},
                                 {"lantix_bgp_history_storm_suppressed_total", "counter"},
                                 {"lantix_evpn_mac_moves_total", "counter"},
                                 {"lantix_evpn_moves_suppressed_total", "counter"},
                                 {"lantix_engine_bgpls_fenced_batches_total", "counter"},
                             }));
  // Buckets are cumulative: 0.02s is counted from le="0.025" on, and 1.5s joins it at le="2.5",
  // giving 1 and then 2. Labels appear sorted by name, so reason precedes target although the call
  // passes the target first.
  for (const char* line : {
           "lantix_engine_snapshots_total{area=\"0.0.0.0\"} 2\n",
           "lantix_engine_snapshot_duration_seconds_bucket{area=\"0.0.0.0\",le=\"0.025\"} 1\n",
           "lantix_engine_snapshot_duration_seconds_bucket{area=\"0.0.0.0\",le=\"2.5\"} 2\n",
           "lantix_engine_snapshot_duration_seconds_sum{area=\"0.0.0.0\"} 1.52\n",
           "lantix_engine_devices_processed_total 15\n",
           "lantix_engine_links_processed_total 34\n",
           "lantix_engine_events_inserted_total{source=\"lsdb\"} 5\n",
           "lantix_engine_tx_retries_total{path=\"upsert_links\"} 1\n",
           "lantix_bgp_candidates_total{scope=\"as1/rd1\"} 17\n",
           "lantix_bgp_history_storm_suppressed_total{kind=\"rib\",target=\"t1\"} 6\n",
           "lantix_evpn_moves_suppressed_total{reason=\"storm\",target=\"t1\"} 2\n",
           "lantix_engine_bgpls_fenced_batches_total 2\n",
           "# HELP lantix_engine_events_inserted_total Total number of topology events inserted by source.\n",
           "# HELP lantix_engine_events_received_total Total number of LSDB/adjacency events received by source.\n",
           "# HELP lantix_bgp_history_debounced_total Total BGP transitions coalesced away by the debounce buffer, by "
           "kind.\n",
       }) {
    EXPECT_TRUE(Has(text, line)) << line;
  }

  // IncTxRetry is the one operation that accepts an absent set.
  IncTxRetry(nullptr, "anything");
  // Raises the series from 1 to 2, which shows that the free function reaches the same counter as
  // the member.
  IncTxRetry(&m, "upsert_links");
  EXPECT_TRUE(Has(reg.Expose(), "lantix_engine_tx_retries_total{path=\"upsert_links\"} 2\n"));
}

// The counter is split by status but the histogram is not, so the two GET requests share one
// duration series with a count of 2. The route label is the pattern, not the requested path, which
// keeps the number of series small.
TEST(HTTPMetrics, CountsByMethodRouteAndStatus) {
  Registry reg;
  auto made = NewHTTPMetrics(reg);
  ASSERT_TRUE(made.has_value());
  (*made)->Observe("GET", "/api/v1/areas/{id}", 200, 30ms);
  (*made)->Observe("GET", "/api/v1/areas/{id}", 200, 10ms);
  (*made)->Observe("POST", "", 404, 1ms);
  const std::string text = reg.Expose();
  EXPECT_EQ(TypeLines(text), Sorted({{"lantix_http_requests_total", "counter"},
                                     {"lantix_http_request_duration_seconds", "histogram"}}));
  EXPECT_TRUE(Has(text, "lantix_http_requests_total{method=\"GET\",route=\"/api/v1/areas/{id}\",status=\"200\"} 2\n"));
  // An empty route, as given for the 404 above, is exposed as "unknown".
  EXPECT_TRUE(Has(text, "lantix_http_requests_total{method=\"POST\",route=\"unknown\",status=\"404\"} 1\n"));
  EXPECT_TRUE(Has(text, "lantix_http_request_duration_seconds_count{method=\"GET\",route=\"/api/v1/areas/{id}\"} 2\n"));
}

TEST(WSMetrics, NamesAndHelpTexts) {
  Registry reg;
  auto made = NewWSMetrics(reg);
  ASSERT_TRUE(made.has_value());
  (*made)->ClientsConnected().Inc();
  (*made)->MessagesBroadcast().Add(3);
  const std::string text = reg.Expose();
  // Compares the complete text, which pins the help texts, the order by name and the fact that an
  // unlabelled counter nobody touched is still exposed, with the value 0.
  EXPECT_EQ(text,
            "# HELP lantix_ws_clients_connected Number of currently connected WebSocket clients.\n"
            "# TYPE lantix_ws_clients_connected gauge\n"
            "lantix_ws_clients_connected 1\n"
            "# HELP lantix_ws_messages_broadcast_total Total number of messages broadcast to WebSocket clients.\n"
            "# TYPE lantix_ws_messages_broadcast_total counter\n"
            "lantix_ws_messages_broadcast_total 3\n"
            "# HELP lantix_ws_messages_dropped_total Total number of messages dropped due to slow WebSocket clients.\n"
            "# TYPE lantix_ws_messages_dropped_total counter\n"
            "lantix_ws_messages_dropped_total 0\n");
}

TEST(TopoCache, ReadAtScrapeTimeAndOncePerRegistry) {
  Registry reg;
  TopoCacheStats stats{1, 2, 3, 4};
  // The callback holds stats by reference and must not outlive it; here the registry is used only
  // while stats exists.
  ASSERT_TRUE(RegisterTopoCache([&] { return stats; }, reg).has_value());
  std::string text = reg.Expose();
  EXPECT_EQ(TypeLines(text), Sorted({{"lantix_api_topo_cache_hits_total", "counter"},
                                     {"lantix_api_topo_cache_misses_total", "counter"},
                                     {"lantix_api_topo_cache_evictions_total", "counter"},
                                     {"lantix_api_topo_cache_entries", "gauge"}}));
  EXPECT_TRUE(Has(text, "# HELP lantix_api_topo_cache_evictions_total Per-area topology cache evictions (family cap "
                        "reached).\n"));
  EXPECT_TRUE(Has(text, "lantix_api_topo_cache_hits_total 1\n"));
  // Only the source changes, with no call to the metrics. The next exposition shows 100 hits and 0
  // entries, so the callback ran again for it. Entries can fall because it is a gauge.
  stats = {100, 2, 3, 0};
  text = reg.Expose();
  EXPECT_TRUE(Has(text, "lantix_api_topo_cache_hits_total 100\n"));
  EXPECT_TRUE(Has(text, "lantix_api_topo_cache_entries 0\n"));

  // A second callback is refused even though it reads the same data, because the names are already
  // taken.
  auto again = RegisterTopoCache([&] { return stats; }, reg);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), Code::kDuplicate);
}

TEST(ManagerMetrics, RegistersEveryNameWithItsType) {
  Registry reg;
  auto made = NewManagerMetrics(reg);
  ASSERT_TRUE(made.has_value());
  (*made)->CollectorsRunning().Set(4);
  (*made)->SyncTotal().Inc();
  const std::string text = reg.Expose();
  // Only two of these were touched above; the others appear because a metric without labels has
  // its one sample from the start.
  EXPECT_EQ(TypeLines(text), Sorted({{"lantix_manager_collectors_running", "gauge"},
                                     {"lantix_manager_collectors_errored", "gauge"},
                                     {"lantix_manager_isis_bootstrap_ownership_pending", "gauge"},
                                     {"lantix_manager_sync_total", "counter"},
                                     {"lantix_manager_sync_errors_total", "counter"}}));
  EXPECT_TRUE(Has(text, "lantix_manager_collectors_running 4\n"));
  EXPECT_TRUE(Has(text, "lantix_manager_sync_total 1\n"));
}

TEST(BMPMetrics, RegistersEveryNameWithItsTypeAndBuckets) {
  Registry reg;
  auto made = NewBMPMetrics(reg);
  ASSERT_TRUE(made.has_value());
  BMPMetrics& m = **made;
  m.IncMessage("route_monitoring");
  m.SetRIBEntries("t1", 1200);
  m.IncEVPNRoute("t1", "2");
  m.IncBGPLSObject("t1", "node");
  // The two numbers become decimal label values, afi="1" and safi="128".
  m.IncUnsupportedFamily(1, 128);
  m.InitialDumpDuration().Observe(42);
  m.ConnectionsActive().Inc();
  const std::string text = reg.Expose();
  EXPECT_EQ(TypeLines(text), Sorted({
                                 {"lantix_bmp_connections_active", "gauge"},
                                 {"lantix_bmp_messages_received_total", "counter"},
                                 {"lantix_bmp_updates_processed_total", "counter"},
                                 {"lantix_bmp_rib_entries", "gauge"},
                                 {"lantix_bmp_session_errors_total", "counter"},
                                 {"lantix_bmp_initial_dump_duration_seconds", "histogram"},
                                 {"lantix_bmp_nats_drops_total", "counter"},
                                 {"lantix_bmp_parse_errors_total", "counter"},
                                 {"lantix_bmp_connections_rejected_total", "counter"},
                                 {"lantix_bmp_accept_pauses_total", "counter"},
                                 {"lantix_bmp_evpn_routes_total", "counter"},
                                 {"lantix_bmp_bgpls_objects_total", "counter"},
                                 {"lantix_bmp_unsupported_family_updates_total", "counter"},
                                 {"lantix_bmp_peer_zero_timestamps_total", "counter"},
                             }));
  EXPECT_TRUE(Has(text, "lantix_bmp_unsupported_family_updates_total{afi=\"1\",safi=\"128\"} 1\n"));
  // The target is passed first but route_type comes first in the text, as labels are sorted by
  // name.
  EXPECT_TRUE(Has(text, "lantix_bmp_evpn_routes_total{route_type=\"2\",target=\"t1\"} 1\n"));
  EXPECT_TRUE(Has(text, "lantix_bmp_rib_entries{target=\"t1\"} 1200\n"));
  // The observed 42 lies above 30 and at or below 60, so the cumulative counts turn from 0 to 1 at
  // le="60" and stay there. One contiguous string also proves that no other bound lies between
  // these and that the sum follows the +Inf line.
  const std::string buckets =
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"1\"} 0\n"
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"5\"} 0\n"
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"10\"} 0\n"
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"30\"} 0\n"
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"60\"} 1\n"
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"120\"} 1\n"
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"300\"} 1\n"
      "lantix_bmp_initial_dump_duration_seconds_bucket{le=\"+Inf\"} 1\n"
      "lantix_bmp_initial_dump_duration_seconds_sum 42\n";
  EXPECT_TRUE(Has(text, buckets)) << text;
}

TEST(MetricSets, ASecondSetInTheSameRegistryIsADuplicate) {
  Registry reg;
  // These first registrations must all succeed, which also shows that no two of the sets share a
  // metric name.
  ASSERT_TRUE(NewEngineMetrics(reg).has_value());
  ASSERT_TRUE(NewHTTPMetrics(reg).has_value());
  ASSERT_TRUE(NewWSMetrics(reg).has_value());
  ASSERT_TRUE(NewManagerMetrics(reg).has_value());
  ASSERT_TRUE(NewBMPMetrics(reg).has_value());
  std::vector<Error> errors;
  if (auto r = NewEngineMetrics(reg); !r) errors.push_back(r.error());
  if (auto r = NewHTTPMetrics(reg); !r) errors.push_back(r.error());
  if (auto r = NewWSMetrics(reg); !r) errors.push_back(r.error());
  if (auto r = NewManagerMetrics(reg); !r) errors.push_back(r.error());
  if (auto r = NewBMPMetrics(reg); !r) errors.push_back(r.error());
  // An assertion rather than an expectation, since errors[0] is read below. Five errors mean that
  // each repeated set was refused.
  ASSERT_EQ(errors.size(), 5u);
  for (const Error& e : errors) EXPECT_EQ(e.code(), Code::kDuplicate) << e.message();
  // The prefixes show the way the error took: Registry::Register wrote "register metrics", and the
  // set's factory put its own name in front. Which metric clashed first is left open.
  EXPECT_TRUE(errors[0].message().starts_with("engine metrics: register metrics: metric \"lantix_"))
      << errors[0].message();
}

}  // namespace
}  // namespace lantix::metrics
