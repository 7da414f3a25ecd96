// The stale-area sweep: areas whose recorders fall silent are warned about after 90 s
// (an "area_stale" change every check), recorded as a stored "area_stale" event once
// the silence lasts 10 minutes, and swept out of the stored topology after the stale
// retention; the same task removes superseded interfaces and resolves incidents
// whose cause has gone.
#include <fmt/format.h>

#include <unordered_set>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"

namespace lantix::engine {

namespace {

// Compared strictly: an area last heard from exactly 90 s ago does not count as stale yet.
constexpr std::chrono::seconds kStaleWarnAfter{90};
constexpr std::chrono::minutes kStalePersistAfter{10};
// Counted from the start of the sweep task. Areas are not swept during this time, which leaves
// their recorders a chance to report first.
constexpr std::chrono::minutes kSweepGrace{10};
constexpr std::chrono::seconds kWarnTick{15};
constexpr std::chrono::seconds kSweepTick{60};

// What a log line or event can say about an area. Fields stay empty when the area's key could not
// be split or is not known.
struct areaInfo {
  std::string label, network, asn, domain, protocol, process, af;
};

areaInfo SplitAreaKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 6) {
    size_t pos = key.find(':', start);
    if (pos == std::string::npos) break;
    parts.push_back(key.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(key.substr(start));
  areaInfo info;
  if (parts.size() != 7) {
    info.label = key;
    return info;
  }
  info.network = parts[0];
  info.asn = parts[1];
  info.domain = parts[2];
  info.protocol = parts[3];
  info.process = parts[4];
  info.af = parts[5];
  info.label = parts[6];
  return info;
}

bool IsAreaUUID(const std::string& key) { return key.find('-') != std::string::npos; }

}  // namespace

// Loops until the context ends, sleeping to the nearer of two deadlines. The deadlines use the
// steady clock, so a change of the wall clock does not disturb the rhythm, while the work itself
// compares stored times with clockNow().
void Engine::runStaleSweep(const Context& ctx) {
  staleSweepReadyAt_ = clockNow() + kSweepGrace;
  auto next_warn = std::chrono::steady_clock::now() + kWarnTick;
  auto next_sweep = std::chrono::steady_clock::now() + kSweepTick;
  while (!ctx.Done()) {
    const auto wake = std::min(next_warn, next_sweep);
    if (!ctx.SleepFor(wake - std::chrono::steady_clock::now())) return;
    const auto t = std::chrono::steady_clock::now();
    if (t >= next_warn) {
      checkStaleWarnings(ctx);
      // Advances from the old deadline, not from the present, so the time a pass takes does not
      // make the schedule drift.
      next_warn += kWarnTick;
    }
    if (t >= next_sweep) {
      sweepStaleAreas(ctx);
      sweepSupersededInterfaces(ctx);
      resolveStaleInfoIncidents(ctx);
      resolveRecoveredFailureIncidents(ctx);
      next_sweep += kSweepTick;
    }
  }
}

// Sorts each tracked area into deleted, fresh or silent, and reports on the deleted and the silent
// ones. The warned, first-seen and persisted maps carry state from one check to the next, so a log
// line or stored event is not repeated while the change notice is.
void Engine::checkStaleWarnings(const Context& ctx) {
  const Time now = clockNow();
  std::unordered_map<std::string, areaInfo> infos;
  // The map runs from descriptive key to UUID. The checks below start from the UUID, so it is
  // turned round here.
  areaUUIDs_.Range([&](const std::string& key, const std::string& uuid) { infos[uuid] = SplitAreaKey(key); });

  // Areas whose collector is still discovering or starting are expected to be silent. If the
  // lookup fails the set stays empty and no area is held back.
  std::unordered_set<std::string> suppressed;
  if (auto configs = store_.ListCollectorConfigs(ctx, true)) {
    for (const auto& c : *configs)
      if ((c.Status == "discovering" || c.Status == "starting") && c.AreaID) suppressed.insert(*c.AreaID);
  }
  // Empty optional means the lookup failed, which differs from an empty set. Without that
  // difference a store error would make each tracked area look deleted and wipe its tracking.
  std::optional<std::unordered_set<std::string>> active;
  if (auto ids = store_.ListActiveAreaIDs(ctx)) active.emplace(ids->begin(), ids->end());

  const Time stale_cutoff = now - kStaleWarnAfter;
  const Time persist_cutoff = now - kStalePersistAfter;
  // Copied out first because the loop below deletes from areaLastSeen_ and calls the store and the
  // bus, none of which should happen inside Range.
  std::vector<std::pair<std::string, Time>> seen;
  areaLastSeen_.Range([&](const std::string& area, const Time& t) { seen.emplace_back(area, t); });

  for (const auto& [area, last] : seen) {
    if (!IsAreaUUID(area) || suppressed.contains(area)) continue;
    const areaInfo info = infos.contains(area) ? infos[area] : areaInfo{};
    // The publish result is dropped: a lost notice does not change the tracking state.
    auto publish = [&](std::string_view action, bus::Json data) {
      bus::DiffEvent diff;
      diff.Type = bus::kDiffEventType;
      diff.Timestamp = now;
      diff.AreaID = area;
      diff.Changes.push_back(bus::Change{std::string(action), std::move(data)});
      (void)bus::PublishJSON(mb_, bus::kTopologyDiffSubject, diff);
    };
    // Comes before the silence test, so a deleted area is forgotten even if it reported a second
    // ago.
    if (active && !active->contains(area)) {
      // Recovery is announced just for areas that had been warned about, and LoadAndDelete makes
      // that happen once.
      if (areaStaleWarned_.LoadAndDelete(area)) {
        publish("area_recovered", bus::Json{{"area_id", area}, {"area_label", info.label}});
        log_.Info("area deleted \u2014 cleared stale tracking", {logging::String("area", area)});
      }
      areaStaleFirstSeen_.Delete(area);
      areaStalePersisted_.Delete(area);
      areaLastSeen_.Delete(area);
      continue;
    }
    if (last >= stale_cutoff) continue;
    // Entered on the first stale check of a silence. It fixes the first-seen time that the
    // ten-minute rule below reads.
    if (!areaStaleWarned_.Load(area)) {
      areaStaleWarned_.Store(area, true);
      areaStaleFirstSeen_.Store(area, now);
      log_.Warn("area stale warning \u2014 no data received for >90 seconds",
                {logging::String("area", area), logging::String("area_label", info.label),
                 logging::String("network", info.network), logging::String("asn", info.asn),
                 logging::String("domain", info.domain), logging::String("protocol", info.protocol),
                 logging::String("process", info.process), logging::String("af", info.af),
                 logging::String("silent_for",
                                 formatSilence(std::chrono::duration_cast<std::chrono::seconds>(now - last)))});
    }
    if (!areaStalePersisted_.Load(area)) {
      // Either clock will do: the last data or the first warning lies more than ten minutes back.
      // An area already silent for 11 minutes when first checked is therefore warned about and
      // recorded in the same pass.
      if (auto first = areaStaleFirstSeen_.Load(area); first && (last < persist_cutoff || *first < persist_cutoff)) {
        // Keeps later checks, 15 s apart, from storing the event again.
        areaStalePersisted_.Store(area, true);
        store::TopologyEvent evt;
        evt.EventTime = now;
        evt.AreaID = area;
        evt.EventType = "area_stale";
        evt.EntityType = "area";
        evt.EntityID = area;
        evt.Detail = nlohmann::json{{"area_label", info.label}};
        if (auto st = store_.InsertTopologyEvents(ctx, {evt}); !st)
          log_.Error("failed to persist area_stale event", {logging::Err(st.error()), logging::String("area", area)});
        log_.Warn("area stale persisted \u2014 sustained for >10 minutes",
                  {logging::String("area", area), logging::String("area_label", info.label)});
      }
    }
    publish("area_stale", bus::Json{{"area_id", area}, {"area_label", info.label}});
  }
}

// Collects areas past the retention from two sources, the in-memory last-seen times and, for areas
// missing there, the stored devices. Each is then removed in its own transaction, so one failing
// area does not hold up the others.
void Engine::sweepStaleAreas(const Context& ctx) {
  const Time now = clockNow();
  if (now < staleSweepReadyAt_) return;
  int64_t hours = retentionSetting(ctx, "topology.stale_retention_hours", staleRetentionHours());
  // With 24 hours of retention, a sweep on Tuesday at noon takes areas last heard from before
  // Monday noon.
  const Time cutoff = now - std::chrono::hours(hours);

  std::unordered_set<std::string> candidates;
  std::vector<std::pair<std::string, Time>> seen;
  areaLastSeen_.Range([&](const std::string& area, const Time& t) { seen.emplace_back(area, t); });
  for (const auto& [area, t] : seen) {
    if (!IsAreaUUID(area)) {
      areaLastSeen_.Delete(area);
      continue;
    }
    if (t < cutoff) candidates.insert(area);
  }

  // On failure nothing is swept in this pass, not even candidates already found in memory; the
  // next tick starts over.
  auto active = store_.ListActiveAreaIDs(ctx);
  if (!active) {
    log_.Error("failed to list active areas for stale sweep", {logging::Err(active.error())});
    return;
  }
  for (const auto& area : *active) {
    // An area with an in-memory time was judged above. The rest, such as areas silent since before
    // a restart, are judged by their most recently seen device.
    if (areaLastSeen_.Load(area)) continue;
    auto devices = store_.ListDevicesByArea(ctx, area);
    // Without devices, newest would keep its zero value, fall before the cutoff and turn an empty
    // area into a candidate.
    if (!devices || devices->empty()) continue;
    Time newest{};
    for (const auto& d : *devices) newest = std::max(newest, d.LastSeen);
    if (newest < cutoff) candidates.insert(area);
  }

  for (const auto& area : candidates) {
    if (metrics_) metrics_->StaleSweeps().Inc();
    log_.Warn("retention expired \u2014 sweeping stale area",
              {logging::String("area", area), logging::Int("retention_hours", hours)});
    // The first failing step ends the body with its error. Memberships go before orphan devices,
    // because losing a membership is what can orphan a device.
    Status st = store_.WithTx(ctx, [&](store::Store& tx) -> Status {
      auto down = tx.MarkLinksDown(ctx, area, cutoff);
      if (!down) return Fail(down.error());
      if (*down > 0) log_.Info("marked stale links down", {logging::String("area", area), logging::Int("marked_down", *down)});
      auto links = tx.RemoveStaleLinks(ctx, area, cutoff, std::nullopt, cutoff);
      if (!links) return Fail(links.error());
      if (*links > 0) log_.Info("swept stale links", {logging::String("area", area), logging::Int("removed", *links)});
      auto stubs = tx.RemoveStaleStubNetworks(ctx, area, cutoff, std::nullopt);
      if (!stubs) return Fail(stubs.error());
      if (*stubs > 0) log_.Info("swept stale stub networks", {logging::String("area", area), logging::Int("removed", *stubs)});
      auto members = tx.RemoveStaleMemberships(ctx, area, {});
      if (!members) return Fail(members.error());
      if (*members > 0)
        log_.Info("swept stale memberships", {logging::String("area", area), logging::Int("removed", *members)});
      // Takes no area, unlike the steps before it.
      auto orphans = tx.RemoveOrphanDevices(ctx);
      if (!orphans) return Fail(orphans.error());
      if (*orphans > 0) log_.Info("swept orphan devices", {logging::Int("removed", *orphans)});
      return Ok();
    });
    if (!st) {
      log_.Error("failed to sweep stale area", {logging::Err(st.error()), logging::String("area", area)});
      // The last-seen entry is left in place, so an area found through it is a candidate again at
      // the next sweep.
      continue;
    }
    areaLastSeen_.Delete(area);
    bus::DiffEvent diff;
    diff.Type = bus::kDiffEventType;
    diff.Timestamp = now;
    diff.AreaID = area;
    diff.Changes.push_back(bus::Change{"stale_sweep", bus::Json{{"area_id", area}, {"reason", "retention period expired"}}});
    (void)bus::PublishJSON(mb_, bus::kTopologyDiffSubject, diff);
  }

  // Independent of the candidates: it runs even when no area expired, with a fixed 48-hour cutoff
  // instead of the retention setting.
  auto bgp = store_.RemoveOrphanBGPInterfaces(ctx, now - std::chrono::hours(48));
  if (!bgp) log_.Error("failed to sweep orphan BGP interfaces", {logging::Err(bgp.error())});
  else if (*bgp >= 1) log_.Info("swept orphan BGP interfaces (no matching bgp_peer)", {logging::Int("removed", *bgp)});
}

// Not subject to the start-up grace. Interfaces are judged against a two-hour cutoff, and a
// failure is logged and left to the next tick.
void Engine::sweepSupersededInterfaces(const Context& ctx) {
  auto n = store_.RemoveSupersededInterfaces(ctx, clockNow() - std::chrono::hours(2));
  if (!n) log_.Error("failed to sweep superseded interfaces", {logging::Err(n.error())});
  else if (*n >= 1) log_.Info("swept superseded (phantom) interfaces", {logging::Int("removed", *n)});
}

void Engine::resolveStaleInfoIncidents(const Context& ctx) {
  auto n = store_.ResolveStaleInfoIncidents(ctx, clockNow() - std::chrono::hours(1));
  if (!n) log_.Error("failed to resolve stale info incidents", {logging::Err(n.error())});
  else if (*n >= 1) log_.Info("auto-resolved stale unknown incidents", {logging::Int("resolved", *n)});
}

void Engine::resolveRecoveredFailureIncidents(const Context& ctx) {
  auto n = store_.ResolveRecoveredFailureIncidents(ctx, clockNow() - std::chrono::hours(1));
  if (!n) log_.Error("failed to resolve recovered failure incidents", {logging::Err(n.error())});
  else if (*n >= 1)
    log_.Info("auto-resolved recovered link_down/node_failure/device_down incidents", {logging::Int("resolved", *n)});
}

// Sets the tracking state that checkStaleWarnings reads, so it does not log the warning again.
// LoadOrStore keeps an earlier first-seen time, which would otherwise restart the ten minutes.
// With persisted set, no second "area_stale" event is stored either.
void Engine::markAreaStale(const std::string& area_uuid, bool persisted) {
  areaStaleWarned_.Store(area_uuid, true);
  areaStaleFirstSeen_.LoadOrStore(area_uuid, Now());
  if (persisted) areaStalePersisted_.Store(area_uuid, true);
}

}  // namespace lantix::engine
