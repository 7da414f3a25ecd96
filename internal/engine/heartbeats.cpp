// Area heartbeats and area-health verdicts: a collector with nothing new to report
// keeps its areas fresh, and SNMP discovery records whether it could verify an area.
#include <unordered_set>

#include "internal/bus/area_key.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/payloads_topology.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"

namespace lantix::engine {

namespace {

// The label travels with the UUID because the recovery diff and the stored event both name the
// area as the sender did, while every cache and store call below is keyed by the UUID.
struct resolvedArea {
  std::string label;  // the area ID as the heartbeat names it
  std::string uuid;
};

// The match is exact and case-sensitive, so "Verified" and an empty string are both rejected.
bool validVerificationState(const std::string& s) {
  return s == "pending" || s == "verified" || s == "truncated" || s == "unreachable";
}

}  // namespace

// Refreshes the last-seen time of the areas a heartbeat names and announces the recovery of those
// marked stale. Labels pass two filters: the UUID cache drops unknown areas, then, for a named
// collector, the store's coverage answer drops areas it does not cover. The message counts as
// received once it decodes, even if its sender is then ignored.
void Engine::handleHeartbeatContext(const Context& ctx, std::string_view payload) {
  const std::string subject(bus::kHeartbeatSubject);
  auto evt = bus::DecodeJSON<bus::AreaHeartbeatEvent>(payload);
  if (!evt) return dropFeedPayload("failed to unmarshal heartbeat", subject, evt.error());
  countReceived(Feed::kHeartbeat);

  // Stays empty for an anonymous sender, which later skips both the retention write and the
  // coverage filter.
  std::optional<std::string> config_id;
  if (!evt->CollectorID.empty()) {
    auto cfg = store_.GetCollectorConfigByName(ctx, evt->CollectorID);
    if (!cfg || !cfg->Enabled) {
      std::vector<logging::Field> fields;
      // There is an error to log only when the read failed; a disabled collector was read
      // successfully, so its log line carries no error field.
      if (!cfg) fields.push_back(logging::Err(cfg.error()));
      fields.push_back(logging::String("collector", evt->CollectorID));
      log_.Log(logging::Level::kDebug, "ignoring heartbeat from disabled or deleted collector", fields);
      return;
    }
    config_id = cfg->ID;
  } else if (evt->Protocol != "eigrp") {
    // Only the SNMP poller's EIGRP heartbeats come without a collector name.
    log_.Debug("ignoring anonymous heartbeat outside the EIGRP poller path",
               {logging::String("protocol", evt->Protocol)});
    return;
  }

  std::vector<resolvedArea> areas;
  if (evt->Areas) {
    for (const auto& label : *evt->Areas) {
      auto uuid = areaUUIDs_.Load(bus::AreaKey(evt->Network, evt->ASN, evt->Domain, evt->Protocol,
                                               evt->ProcessID.value, evt->AddressFamily, label));
      if (uuid) areas.push_back(resolvedArea{label, *uuid});
    }
  }

  // A collector refreshes only the areas it covers; the store also extends their
  // retention (at most once a minute per area).
  std::unordered_set<std::string> covered;
  if (config_id && !areas.empty()) {
    std::vector<std::string> ids;
    ids.reserve(areas.size());
    for (const auto& a : areas) ids.push_back(a.uuid);
    auto touched = store_.TouchCollectorAreaRetention(ctx, *config_id, ids);
    if (!touched) {
      log_.Warn("failed to extend collector area retention",
                {logging::Err(touched.error()), logging::String("collector", evt->CollectorID)});
      // Returning here leaves last-seen times and stale marks untouched: without the store's
      // answer there is no telling which areas the collector covers.
      return;
    }
    // The store's answer serves as the coverage list. It also has to name covered areas whose
    // retention was extended less than a minute ago, or their last-seen time would stop advancing
    // between writes.
    covered.insert(touched->begin(), touched->end());
  }

  const Time now = Now();
  int refreshed = 0;
  for (const auto& a : areas) {
    if (config_id && !covered.contains(a.uuid)) continue;
    // The new time goes in before the warned mark is taken, so the area is not left unmarked with
    // its old time.
    areaLastSeen_.Store(a.uuid, now);
    // Whoever takes the warned mark first (this or a snapshot commit) announces it.
    if (areaStaleWarned_.LoadAndDelete(a.uuid)) {
      log_.Info("area recovered \u2014 heartbeat received",
                {logging::String("area", a.uuid), logging::String("collector", evt->CollectorID)});
      bus::DiffEvent diff;
      diff.Type = bus::kDiffEventType;
      diff.Timestamp = Now();
      diff.AreaID = a.uuid;
      diff.Changes.push_back(bus::Change{"area_recovered", bus::Json{{"area_id", a.uuid}, {"area_label", a.label}}});
      (void)bus::PublishJSON(mb_, bus::kTopologyDiffSubject, diff);  // encoding or publishing errors: nothing sent
      // A stored recovery pairs with a stored staleness: an area that was only warned about gets
      // the diff but no database event. Taking the mark also keeps a later heartbeat from storing
      // the event again.
      if (areaStalePersisted_.LoadAndDelete(a.uuid)) {
        store::TopologyEvent recovered;
        recovered.EventTime = Now();
        recovered.AreaID = a.uuid;
        recovered.EventType = "area_recovered";
        recovered.EntityType = "area";
        recovered.EntityID = a.uuid;
        recovered.Detail = nlohmann::json{{"area_label", a.label}};
        // Not the message's context: the recovery is recorded even while shutting down.
        if (auto st = store_.InsertTopologyEvents(Context::Background(), {recovered}); !st) {
          log_.Error("failed to persist area_recovered event",
                     {logging::Err(st.error()), logging::String("area", a.uuid)});
        }
      }
      // Runs only for the caller that took the warned mark, so the next stale period starts
      // without the old first-seen time.
      areaStaleFirstSeen_.Delete(a.uuid);
    }
    ++refreshed;
  }
  if (refreshed > 0) {
    log_.Debug("heartbeat refreshed area timestamps",
               {logging::Int("areas", refreshed), logging::String("collector", evt->CollectorID)});
  }
}

// Checks run from cheapest to dearest: state, cached area, then the collector's configuration in
// the database. The verdict is stored per collector and area, and it neither refreshes last-seen
// times nor clears stale marks.
void Engine::handleAreaHealth(const Context& ctx, std::string_view payload) {
  const std::string subject(bus::kAreaHealthSubject);
  auto evt = bus::DecodeJSON<bus::AreaHealthEvent>(payload);
  if (!evt) return dropFeedPayload("failed to unmarshal area health", subject, evt.error());
  countReceived(Feed::kAreaHealth);

  if (!validVerificationState(evt->VerificationState)) {
    log_.Warn("ignoring area health with invalid verification state",
              {logging::String("state", evt->VerificationState)});
    return;
  }
  // The area first: messages for unknown areas cost no database read.
  auto uuid = areaUUIDs_.Load(bus::AreaKey(evt->Network, evt->ASN, evt->Domain, evt->Protocol, evt->ProcessID.value,
                                           evt->AddressFamily, evt->Area));
  // Unlike the other rejections this one logs nothing, though the message has already been counted
  // as received.
  if (!uuid) return;

  auto cfg = store_.GetCollectorConfigByName(ctx, evt->CollectorID);
  if (!cfg || !cfg->Enabled) {
    std::vector<logging::Field> fields;
    if (!cfg) fields.push_back(logging::Err(cfg.error()));
    fields.push_back(logging::String("collector", evt->CollectorID));
    log_.Log(logging::Level::kDebug, "ignoring area health from disabled or deleted collector", fields);
    return;
  }

  store::CollectorAreaHealth health;
  health.VerificationState = evt->VerificationState;
  health.VerificationReasonCode = evt->ReasonCode;
  health.LSDBTruncated = evt->LSDBTruncated;
  health.LSDBLSACount = evt->LSDBLSACount;
  // A failed write is logged and the verdict dropped; there is no retry. An area the collector
  // does not cover is not a failure: no row is created and no error comes back.
  if (auto st = store_.SetCollectorAreaHealth(ctx, cfg->ID, *uuid, health); !st) {
    log_.Warn("failed to update collector area health",
              {logging::Err(st.error()), logging::String("collector", evt->CollectorID),
               logging::String("area", evt->Area)});
  }
}

}  // namespace lantix::engine
