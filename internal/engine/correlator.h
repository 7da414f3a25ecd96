// The event correlator: turns a burst of one area's topology events into incidents
// with an inferred root cause, stored with their event links in one transaction and
// announced on "lantix.incident".
//
// Writers of topology events call triggerCorrelation for the area; the request is
// debounced, so a burst costs one run 2 seconds after its last request. A run reads
// the area's uncorrelated events of the last 30 seconds, drops adjacency lifecycle
// events and events of recorder routers, hands service symptoms to the late
// attachment, groups the rest by the routers they name and writes each group that
// looks like a failure as one incident.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace lantix::engine {

inline constexpr std::chrono::milliseconds kCorrelationDebounce{2000};
inline constexpr std::chrono::seconds kCorrelationRunTimeout{10};
inline constexpr std::chrono::seconds kCorrelationWindow{30};

inline constexpr std::string_view kRootCauseDeviceDown = "device_down";
inline constexpr std::string_view kRootCauseNodeFailure = "node_failure";
inline constexpr std::string_view kRootCauseLinkDown = "link_down";
inline constexpr std::string_view kRootCauseUnknown = "unknown";

inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";

// ---- the pure steps of a run ----

// The event's RouterID and the text values of its detail keys router_id, router_a,
// router_b and neighbor_router_id; empty values skipped, duplicates collapsed
// (returned sorted).
std::vector<std::string> extractRouterIDs(const store::TopologyEvent& event);
// "adjacency_up", "adjacency_down", "adjacency_change": never correlated.
bool isAdjacencyLifecycle(const store::TopologyEvent& event);
// "link_removed", "device_removed", "link_state_changed" to "down".
bool isFailureEvent(const store::TopologyEvent& event);
// "link_added", "stub_added", "device_added", "area_recovered", "link_state_changed"
// to "up". Every other event is a disturbance.
bool isRecoveryEvent(const store::TopologyEvent& event);

// At least three disturbance events, or at least one failure event.
bool shouldFormIncident(const std::vector<store::TopologyEvent>& group);

struct RootCause {
  std::string type;       // one of the kRootCause* values
  std::string router_id;  // empty when none was found
};
RootCause inferRootCause(const std::vector<store::TopologyEvent>& group);

// "critical" with a removed device, "warning" with a removed or downed link, else "info".
std::string incidentSeverity(const std::vector<store::TopologyEvent>& group);
std::string buildSummary(std::string_view root_cause_type, const std::string& root_router_id,
                         const std::vector<store::TopologyEvent>& group);
nlohmann::json buildDetail(std::string_view root_cause_type, const std::string& root_router_id,
                           const std::vector<store::TopologyEvent>& group);

// Groups the batch's positions by shared router IDs (a chain of events each sharing
// a router with the next is one group); an event without router IDs is a group of
// its own. Groups come in the order of their oldest event, members in batch order.
std::vector<std::vector<size_t>> groupByRouters(const std::vector<store::TopologyEvent>& batch);

// ---- the correlator ----

class Correlator {
 public:
  Correlator(store::Store& store, bus::MessageBus& mb, logging::Logger log);
  // Drops pending requests and waits for the runs under way (Close).
  ~Correlator();
  Correlator(const Correlator&) = delete;
  Correlator& operator=(const Correlator&) = delete;

  // Schedules a run for the area 2 seconds from now, or pushes back the pending one;
  // the run uses the context of the request that created the pending entry. Never
  // blocks on the database; safe from any thread.
  void triggerCorrelation(const Context& ctx, const std::string& area_id);

  // One correlation run of the area. Fails only when the uncorrelated events cannot
  // be listed; every later failure is logged and the run goes on.
  Status correlateEvents(const Context& ctx, const std::string& area_id);

  // Router IDs among the events' that belong to recorder devices; nothing when the
  // events name no router or the device lookup fails.
  std::optional<std::unordered_set<std::string>> recorderRouterIDs(
      const Context& ctx, const std::vector<store::TopologyEvent>& events);

  // Pending requests are dropped and later ones ignored; returns once no run is
  // under way.
  void Close();

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    Context ctx;
  };

  void schedulerLoop();
  void startRun(Context ctx, std::string area_id);
  void correlateGroup(const Context& ctx, const std::string& area_id,
                      const std::vector<store::TopologyEvent>& group,
                      const std::vector<store::TopologyEvent>& batch);
  std::shared_ptr<std::mutex> areaLock(const std::string& area_id);

  store::Store& store_;
  bus::MessageBus& mb_;
  logging::Logger log_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Area ID to its pending run; an entry exists while a run is scheduled and not
  // yet started.
  std::map<std::string, Pending> correlationTimers_;
  // One lock per area, held for a whole run: two runs of one area never overlap,
  // so they cannot both turn the same events into incidents.
  std::map<std::string, std::shared_ptr<std::mutex>> areaLocks_;
  int activeRuns_ = 0;
  bool closed_ = false;
  std::thread scheduler_;
};

}  // namespace lantix::engine
