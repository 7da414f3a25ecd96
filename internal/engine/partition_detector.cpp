// The area-partition detector: recorders that watch one OSPF area from different
// routers and see disjoint sets of routers for long enough open one "area_partition"
// incident, classified by what the split means for the backbone; overlapping views
// again (or a split no longer observable) resolve it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"

namespace lantix::engine {

namespace {

// Limit for a single area, not for a whole pass, so one slow evaluation cannot use up the time of
// the areas after it.
constexpr std::chrono::seconds kEvaluationTimeout{15};
// Written to each new incident and used to look up the active one. Changing it would leave
// incidents already open under the old value unfound, and they would neither be reclassified nor
// resolved.
constexpr std::string_view kRootCause = "area_partition";

}  // namespace

Option WithClock(std::function<Time()> clock) {
  return [clock = std::move(clock)](Engine& e) { e.clock_ = clock; };
}

// Stores the values as given. Values below 1 are replaced only when effectivePartitionTuning reads
// them.
Option WithPartitionTuning(PartitionTuning tuning) {
  return [tuning](Engine& e) { e.partitionTuning_ = tuning; };
}

// A value below 1 becomes 30. The result is the fallback for utilization history when the system
// setting is absent or unusable.
Option WithStatsRetentionDays(int days) {
  return [days](Engine& e) { e.statsRetentionDays_ = days < 1 ? 30 : days; };
}

// Repairs each field on its own, so a tuning with only MinDevices set keeps that number and takes
// the defaults for the rest. Readers should go through this method, since partitionTuning_ itself
// may hold zeros.
PartitionTuning Engine::effectivePartitionTuning() const {
  PartitionTuning t = partitionTuning_;
  const PartitionTuning d;
  if (t.EvalInterval.count() < 1) t.EvalInterval = d.EvalInterval;
  if (t.ConfirmWindow.count() < 1) t.ConfirmWindow = d.ConfirmWindow;
  if (t.LivenessTTL.count() < 1) t.LivenessTTL = d.LivenessTTL;
  if (t.MinDevices < 1) t.MinDevices = d.MinDevices;
  if (t.ConfirmCount < 1) t.ConfirmCount = d.ConfirmCount;
  return t;
}

// Loop that ends when the sleep reports a finished context. It sleeps first, so the first
// evaluation comes one interval after the start, and the interval is read once for the life of the
// loop.
void Engine::runAreaPartitionDetector(const Context& ctx) {
  const PartitionTuning tuning = effectivePartitionTuning();
  while (ctx.SleepFor(tuning.EvalInterval)) {
    // Area ids are collected first and evaluated afterwards. The evaluation takes the same set->mu
    // and makes store calls, neither of which may happen while the lock is held inside Range.
    std::vector<std::string> areas;
    pipeline_.areaViews().Range([&](const std::string& area, const std::shared_ptr<areaViewSet>& set) {
      std::lock_guard lock(set->mu);
      int named = 0;
      for (const auto& [name, view] : set->views) named += !name.empty();
      // A split needs at least two named recorders, so areas with fewer are passed over without
      // any store call.
      if (named > 1) areas.push_back(area);
    });
    for (const auto& area : areas) {
      if (ctx.Done()) return;
      auto [ectx, cancel] = Context::WithTimeout(ctx, kEvaluationTimeout);
      evaluateAreaPartition(ectx, area);
      cancel();
    }
  }
}

// Decides for one area whether its recorders currently see one network or several, and drives
// confirmStreak from that. Failed lookups return with the streak unchanged, so a store error
// counts neither for nor against a split.
void Engine::evaluateAreaPartition(const Context& ctx, const std::string& area_uuid) {
  auto set = pipeline_.areaViews().Load(area_uuid);
  if (!set) return;
  std::shared_ptr<areaViewSet> views_of_area = *set;
  // Held for the whole evaluation so that two runs for one area cannot interleave their streak
  // updates. The view mutex is taken inside it for short stretches, and that order has to be kept
  // to avoid a deadlock.
  std::lock_guard eval_lock(views_of_area->evalMu);

  // Copies the pointers under the lock and works on them after releasing it. The views are const
  // and shared, so they stay valid and unchanged even if the pipeline installs newer ones
  // meanwhile.
  std::map<std::string, std::shared_ptr<const areaCollectorView>> views;
  {
    std::lock_guard lock(views_of_area->mu);
    for (const auto& [name, view] : views_of_area->views)
      if (!name.empty()) views.emplace(name, view);
  }
  if (views.size() < 2) {
    views_of_area->confirmStreak = 0;
    return;
  }

  auto protocols = store_.GetAreaProtocols(ctx, {area_uuid});
  if (!protocols) {
    log_.Warn("partition detector: protocol lookup failed", {logging::Err(protocols.error()), logging::String("area", area_uuid)});
    return;
  }
  auto proto = protocols->find(area_uuid);
  // Only OSPF areas are evaluated, because the classification that follows rests on OSPF's
  // backbone and border routers.
  if (proto == protocols->end() || (proto->second != "ospfv2" && proto->second != "ospfv3")) return;

  auto liveness = store_.ListCollectorLiveness(ctx);
  if (!liveness) {
    log_.Warn("partition detector: liveness read failed", {logging::Err(liveness.error()), logging::String("area", area_uuid)});
    return;
  }
  std::map<std::string, store::CollectorLiveness> by_name;
  for (auto& rec : *liveness) by_name.emplace(rec.Name, rec);

  const PartitionTuning tuning = effectivePartitionTuning();
  const Time now = clockNow();
  std::map<std::string, std::shared_ptr<const areaCollectorView>> live;
  std::map<std::string, store::CollectorLiveness> live_records;
  int dropped = 0;
  for (const auto& [name, view] : views) {
    auto rec = by_name.find(name);
    if (rec != by_name.end() && rec->second.Enabled) {
      // An enabled recorder that is not "running" is not live, but its view stays: the
      // snapshot path compares the recorder's next snapshot against it, and dropping
      // it would hide that snapshot's removals and reappearances.
      const auto& last = rec->second.LastDataAt;
      // Live means running, with data no older than LivenessTTL and a non-empty router list. The
      // optional timestamp is tested before it is dereferenced, so a recorder that never delivered
      // data is not live. An empty view would share no router with any other and look like a
      // split.
      if (rec->second.Status == "running" && last && now - *last <= tuning.LivenessTTL && !view->routerIDs.empty()) {
        live.emplace(name, view);
        live_records.emplace(name, rec->second);
      }
      continue;
    }
    // Deleted or disabled: its view goes, unless a newer one replaced it.
    {
      std::lock_guard lock(views_of_area->mu);
      auto it = views_of_area->views.find(name);
      if (it != views_of_area->views.end() && it->second == view) views_of_area->views.erase(it);
    }
    ++dropped;
  }

  if (live.size() > 1) {
    auto components = overlapComponents(live, live_records);
    // One component means the live views show no split, so the streak ends and an open incident is
    // resolved at once, with no confirmation window.
    if (components.size() == 1) {
      views_of_area->confirmStreak = 0;
      resolveAreaPartition(ctx, area_uuid, "recorder views overlap again");
      return;
    }
    std::vector<partitionComponent> qualifying;
    for (auto& c : components) {
      // A component must be large enough and unchanged for the whole confirm window. With a window
      // of 60 seconds and an evaluation at 12:05:00, its last change must be at 12:04:00 or
      // earlier. This keeps a view that is still filling up from passing as an island.
      if (static_cast<int>(c.routerIDs.size()) >= tuning.MinDevices && c.lastChange <= now - tuning.ConfirmWindow)
        qualifying.push_back(std::move(c));
    }
    if (qualifying.size() < 2) {
      views_of_area->confirmStreak = 0;
      return;
    }
    // Consecutive qualifying evaluations are counted. With ConfirmCount at 3 the first two return
    // here and the third confirms. The counter is then held at 3, so later evaluations confirm
    // again, which lets an open incident be reclassified as the split changes.
    if (++views_of_area->confirmStreak < tuning.ConfirmCount) return;
    views_of_area->confirmStreak = tuning.ConfirmCount;
    confirmAreaPartition(ctx, area_uuid, std::move(qualifying));
    return;
  }
  // With fewer than two live views nothing can be compared. An open incident stays open if
  // recorders are merely stopped or stale, and is resolved only when this run found one deleted or
  // disabled.
  views_of_area->confirmStreak = 0;
  if (dropped > 0)
    resolveAreaPartition(ctx, area_uuid, "collector disabled or deleted \u2014 partition no longer observable");
}

// Opens the area's incident, or updates the one already active. It takes the components by value
// because it sets hasBackboneABR on them before building the summary and detail.
void Engine::confirmAreaPartition(const Context& ctx, const std::string& area_uuid,
                                  std::vector<partitionComponent> components) {
  auto labels = store_.GetAreaLabelsAndTypes(ctx, {area_uuid});
  if (!labels) {
    log_.Warn("partition detector: area label lookup failed", {logging::Err(labels.error()), logging::String("area", area_uuid)});
    return;
  }
  std::string label;
  if (auto it = labels->find(area_uuid); it != labels->end()) label = it->second.Label;

  bool monitored = false;
  // The backbone area needs no lookup of routers that link it to the backbone; a split there is
  // classified as critical directly.
  if (label != "0.0.0.0") {
    std::vector<std::string> routers;
    for (const auto& c : components) routers.insert(routers.end(), c.routerIDs.begin(), c.routerIDs.end());
    auto abrs = store_.ClassifyBackboneABRs(ctx, area_uuid, routers);
    if (!abrs) {
      log_.Warn("partition detector: backbone ABR classification failed",
                {logging::Err(abrs.error()), logging::String("area", area_uuid)});
      return;
    }
    monitored = abrs->HasMembers;
    for (auto& c : components) {
      for (const auto& r : c.routerIDs) {
        // An entry may exist with the value false, so the value is tested as well as the key. One
        // such router is enough to mark the component.
        if (auto it = abrs->ABRs.find(r); it != abrs->ABRs.end() && it->second) {
          c.hasBackboneABR = true;
          break;
        }
      }
    }
  }

  // For another area with known backbone members, two islands that both hold a backbone ABR are
  // "bridged" and a warning; if one of them has none, the split is "isolated" and critical.
  // Without known members the effect cannot be judged, which gives "unknown" and a warning.
  std::string consequence, severity;
  if (label == "0.0.0.0") {
    consequence = "backbone_partition";
    severity = "critical";
  } else if (monitored) {
    bool all = std::all_of(components.begin(), components.end(), [](const auto& c) { return c.hasBackboneABR; });
    consequence = all ? "bridged" : "isolated";
    severity = all ? "warning" : "critical";
  } else {
    consequence = "unknown";
    severity = "warning";
  }
  const std::string summary = buildPartitionSummary(label, consequence, components);
  const nlohmann::json detail = buildPartitionDetail(label, consequence, components);

  // The result separates a failed lookup from a successful one that found nothing. On failure the
  // method returns without creating, since a second active incident could otherwise be opened for
  // the same split.
  auto existing = store_.GetActiveIncidentByRootCause(ctx, area_uuid, std::string(kRootCause));
  if (!existing) {
    log_.Error("partition detector: incident dedup lookup failed",
               {logging::Err(existing.error()), logging::String("area", area_uuid)});
    return;
  }
  const Time now = clockNow();
  if (*existing) {
    const auto& inc = **existing;
    std::string old_consequence;
    if (inc.Detail.is_object()) {
      if (auto it = inc.Detail.find("consequence"); it != inc.Detail.end() && it->is_string())
        old_consequence = it->get<std::string>();
    }
    // A standing split is confirmed at every evaluation, so an unchanged classification must stop
    // here or each run would rewrite and republish the incident. A stored detail without a
    // readable consequence leaves old_consequence empty and leads to an update.
    if (inc.Severity == severity && inc.Summary == summary && old_consequence == consequence) return;
    if (auto st = store_.UpdateIncidentClassification(ctx, inc.ID, severity, summary, detail); !st) {
      log_.Error("partition detector: incident reclassification failed",
                 {logging::Err(st.error()), logging::String("incident_id", inc.ID)});
      return;
    }
    // Sent only after the update was stored. It keeps the incident's status and first event time
    // and moves only the last event time forward.
    publishPartitionIncidentEvent(inc.ID, area_uuid, inc.Status, severity, summary, inc.FirstEventAt, now);
    log_.Info("area partition incident reclassified",
              {logging::String("area", area_uuid), logging::String("incident_id", inc.ID),
               logging::String("severity", severity), logging::String("consequence", consequence)});
    return;
  }

  store::TopologyIncident inc;
  inc.AreaID = area_uuid;
  inc.Status = "active";
  inc.Severity = severity;
  inc.RootCauseType = std::string(kRootCause);
  inc.Summary = summary;
  inc.EventCount = 0;
  inc.FirstEventAt = now;
  inc.LastEventAt = now;
  inc.Detail = detail;
  // No ID is assigned above; the event and the log entry read inc.ID only after the creation has
  // succeeded.
  if (auto st = store_.CreateIncident(ctx, inc, {}); !st) {
    log_.Error("partition detector: incident creation failed", {logging::Err(st.error()), logging::String("area", area_uuid)});
    return;
  }
  publishPartitionIncidentEvent(inc.ID, area_uuid, "active", severity, summary, now, now);
  std::vector<std::string> sizes;
  for (const auto& c : components) sizes.push_back(std::to_string(c.routerIDs.size()));
  log_.Warn("area partition detected",
            {logging::String("area", area_uuid), logging::String("area_label", label),
             logging::String("incident_id", inc.ID), logging::String("severity", severity),
             logging::String("consequence", consequence),
             logging::String("island_sizes", fmt::format("{}", fmt::join(sizes, "/")))});
}

// Closes the area's active incident if there is one. It runs at every evaluation with overlapping
// views, so finding no incident is a normal outcome and is not logged.
void Engine::resolveAreaPartition(const Context& ctx, const std::string& area_uuid, const std::string& reason) {
  auto existing = store_.GetActiveIncidentByRootCause(ctx, area_uuid, std::string(kRootCause));
  if (!existing) {
    log_.Error("partition detector: incident lookup failed", {logging::Err(existing.error()), logging::String("area", area_uuid)});
    return;
  }
  if (!*existing) return;
  const auto& inc = **existing;
  if (auto st = store_.ResolveIncidentWithReason(ctx, inc.ID, reason); !st) {
    log_.Error("partition detector: incident resolve failed",
               {logging::Err(st.error()), logging::String("incident_id", inc.ID)});
    return;
  }
  // Carries the severity and summary the incident had when it was loaded; only the status and the
  // last event time differ.
  publishPartitionIncidentEvent(inc.ID, area_uuid, "resolved", inc.Severity, inc.Summary, inc.FirstEventAt, clockNow());
  log_.Info("area partition resolved",
            {logging::String("area", area_uuid), logging::String("incident_id", inc.ID), logging::String("reason", reason)});
}

// Callers store the change first and then publish. A failed publish is only logged, so the store
// remains the record and subscribers may miss a change.
void Engine::publishPartitionIncidentEvent(const std::string& incident_id, const std::string& area_uuid,
                                           const std::string& status, const std::string& severity,
                                           const std::string& summary, Time first_event_at, Time last_event_at) {
  bus::IncidentEvent evt;
  evt.Type = "topology_incident";
  evt.IncidentID = incident_id;
  evt.AreaID = area_uuid;
  evt.Status = status;
  evt.Severity = severity;
  evt.RootCauseType = std::string(kRootCause);
  evt.Summary = summary;
  evt.EventCount = 0;
  evt.FirstEventAt = first_event_at;
  evt.LastEventAt = last_event_at;
  evt.Timestamp = clockNow();
  if (auto st = bus::PublishJSON(mb_, bus::kIncidentSubject, evt); !st)
    log_.Warn("failed to publish partition incident event", {logging::Err(st.error()), logging::String("incident_id", incident_id)});
}

}  // namespace lantix::engine
