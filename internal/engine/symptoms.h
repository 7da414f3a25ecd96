// Service-layer symptoms (a tunnel or pseudowire down, a VPN instance lost, an EVPN
// or BGP-security finding, an EIGRP neighbour lost) belong to the topology failure
// that caused them. These steps of a correlation run link them to the open incident
// that names one of their routers, or sweep older unclaimed ones into an incident
// that is forming.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/logging/logging.h"
#include "internal/store/events.h"

namespace lantix::engine {

// The open incidents a late attachment looks at, newest first.
inline constexpr int64_t kLateAttachOpenIncidents = 20;
// How far back the orphan sweep looks for unclaimed symptoms.
inline constexpr std::chrono::seconds kOrphanSweepLookback{900};

// True when the event type is one of the service symptoms.
bool isServiceSymptom(std::string_view event_type);
bool isServiceSymptom(const store::TopologyEvent& event);

// Links the batch's symptoms to the newest open incident of the area whose events
// share a router with them, and returns the batch without the symptoms that were
// linked, in batch order. Failures are logged, never returned: a symptom that could
// not be linked stays in the batch.
std::vector<store::TopologyEvent> lateAttachSymptoms(store::IncidentStore& store,
                                                     const logging::Logger& log,
                                                     const Context& ctx,
                                                     const std::string& area_id,
                                                     std::vector<store::TopologyEvent> batch);

// The area's unclaimed symptoms of the last 15 minutes, oldest first, that name a
// router of the forming group and are not part of the run's batch. Never fails:
// a lookup error gives none.
std::vector<store::TopologyEvent> sweepOrphanSymptoms(
    store::IncidentStore& store, const logging::Logger& log, const Context& ctx,
    const std::string& area_id, const std::vector<store::TopologyEvent>& group,
    const std::vector<store::TopologyEvent>& batch);

}  // namespace lantix::engine
