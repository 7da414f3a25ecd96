/*
 * Ties service symptoms to topology incidents by comparing the router IDs that extractRouterIDs
 * finds in their events. lateAttachSymptoms works towards incidents that are already open and
 * hands back what it could not place, while sweepOrphanSymptoms fetches older symptoms for a group
 * about to become an incident. Both avoid the store when there is nothing to match, and both treat
 * a store error as "no match" so that the correlation run goes on.
 */
#include "internal/engine/symptoms.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/engine/correlator.h"

namespace lantix::engine {

using store::TopologyEvent;

namespace {

// Built once, on the first call. The views point at string literals, so they stay valid for the
// life of the program.
const std::unordered_set<std::string_view>& SymptomTypes() {
  static const std::unordered_set<std::string_view> types = {
      "mpls_pw_down",   "mpls_tunnel_down",    "mpls_tunnel_rerouted",
      "l3vpn_vrf_down", "evpn_mac_move",       "evpn_pe_lost",
      "eigrp_neighbor_down", "bgp_moas_observed", "bgp_own_as_offered",
  };
  return types;
}

bool SharesRouter(const std::vector<std::string>& routers,
                  const std::unordered_set<std::string>& set) {
  return std::any_of(routers.begin(), routers.end(),
                     [&](const std::string& r) { return set.contains(r); });
}

}  // namespace

bool isServiceSymptom(std::string_view event_type) { return SymptomTypes().contains(event_type); }
bool isServiceSymptom(const TopologyEvent& event) { return isServiceSymptom(event.EventType); }

// Works in three steps: pick the symptoms, assign each to one incident, then link them incident by
// incident. For a batch of four with symptoms at 1 and 3 that share a router with the same
// incident, one call links both and events 0 and 2 are returned.
std::vector<TopologyEvent> lateAttachSymptoms(store::IncidentStore& store,
                                              const logging::Logger& log, const Context& ctx,
                                              const std::string& area_id,
                                              std::vector<TopologyEvent> batch) {
  std::vector<size_t> symptoms;
  for (size_t i = 0; i < batch.size(); ++i)
    if (isServiceSymptom(batch[i])) symptoms.push_back(i);
  if (symptoms.empty()) return batch;

  auto open = store.ListOpenIncidents(ctx, area_id, kLateAttachOpenIncidents);
  if (!open) {
    log.Debug("late-attach: open-incident lookup failed",
              {logging::Err(open.error()), logging::String("area", area_id)});
    return batch;
  }
  if (open->empty()) return batch;

  // Router sets of the open incidents, read on first need.
  std::vector<std::optional<std::unordered_set<std::string>>> routers(open->size());
  // Reads an incident's events at most once. The set is created before the lookup, so after an
  // error it stays empty, matches nothing and is not asked for again. The vector is not resized
  // later, which keeps the returned references valid.
  auto router_set = [&](size_t k) -> const std::unordered_set<std::string>& {
    if (!routers[k]) {
      routers[k].emplace();
      const auto& id = (*open)[k].ID;
      auto events = store.ListIncidentEvents(ctx, id);
      if (!events) {
        log.Debug("late-attach: incident event lookup failed",
                  {logging::Err(events.error()), logging::String("incident", id)});
      } else {
        for (const auto& e : *events)
          for (auto& r : extractRouterIDs(e)) routers[k]->insert(std::move(r));
      }
    }
    return *routers[k];
  };

  // Incident position to the batch positions assigned to it, in batch order.
  std::map<size_t, std::vector<size_t>> assigned;
  for (size_t pos : symptoms) {
    auto ids = extractRouterIDs(batch[pos]);
    // A symptom that names no router cannot match and stays in the batch.
    if (ids.empty()) continue;
    for (size_t k = 0; k < open->size(); ++k) {  // newest first
      if (SharesRouter(ids, router_set(k))) {
        assigned[k].push_back(pos);
        // Stopping at the first match gives the symptom to the newest incident and to no other.
        break;
      }
    }
  }

  std::vector<bool> attached(batch.size(), false);
  for (const auto& [k, positions] : assigned) {
    const auto& incident_id = (*open)[k].ID;
    std::vector<std::string> ids;
    // The latest symptom time, passed along with the IDs; batch order need not be time order.
    Time last = batch[positions.front()].EventTime;
    for (size_t p : positions) {
      ids.push_back(batch[p].ID);
      last = std::max(last, batch[p].EventTime);
    }
    auto linked = store.AttachEventsToIncident(ctx, incident_id, ids, last);
    if (!linked) {
      log.Warn("late-attach: linking symptom events failed",
               {logging::Err(linked.error()), logging::String("incident", incident_id)});
      // The positions stay unmarked, so these symptoms return to the caller, while other incidents
      // are still tried.
      continue;
    }
    for (size_t p : positions) attached[p] = true;
    log.Info("late-attached service symptoms to open incident",
             {logging::Int("events", *linked), logging::String("incident", incident_id),
              logging::String("area", area_id)});
  }

  std::vector<TopologyEvent> rest;
  rest.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i)
    if (!attached[i]) rest.push_back(std::move(batch[i]));
  return rest;
}

// Matches against the routers of the whole forming group, not of a single event. The batch is
// passed as well because its own uncorrelated events can show up in the store's listing.
std::vector<TopologyEvent> sweepOrphanSymptoms(store::IncidentStore& store,
                                               const logging::Logger& log, const Context& ctx,
                                               const std::string& area_id,
                                               const std::vector<TopologyEvent>& group,
                                               const std::vector<TopologyEvent>& batch) {
  std::unordered_set<std::string> group_routers;
  for (const auto& e : group)
    for (auto& r : extractRouterIDs(e)) group_routers.insert(std::move(r));
  // Nothing could match, so the lookup is spared.
  if (group_routers.empty()) return {};

  std::unordered_set<std::string> in_batch;
  for (const auto& e : batch) in_batch.insert(e.ID);

  auto listed = store.ListRecentUncorrelatedEvents(ctx, area_id, Now() - kOrphanSweepLookback);
  if (!listed) {
    log.Debug("orphan-symptom sweep lookup failed",
              {logging::Err(listed.error()), logging::String("area", area_id)});
    return {};
  }
  std::vector<TopologyEvent> kept;
  for (auto& e : *listed) {
    // Batch members are handled by the run itself; taking them here would count them twice or pull
    // them out of another group.
    if (in_batch.contains(e.ID) || !isServiceSymptom(e)) continue;
    if (SharesRouter(extractRouterIDs(e), group_routers)) kept.push_back(std::move(e));
  }
  if (!kept.empty())
    log.Info("swept orphaned service symptoms into forming incident",
             {logging::Int("symptoms", static_cast<int64_t>(kept.size())),
              logging::String("area", area_id)});
  return kept;
}

}  // namespace lantix::engine
