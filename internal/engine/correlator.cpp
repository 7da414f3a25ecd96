/*
 * Turns bursts of topology events in one area into stored and announced incidents. A request sets
 * or pushes back a per-area due time, a scheduler thread waits for it and gives each due run its
 * own thread, and a per-area mutex makes runs of one area take turns. A run filters the recent
 * uncorrelated events, splits them into groups linked by shared routers, and judges each group
 * with the pure functions in the first half. mu_ guards the timers, area locks, run count and
 * closed flag, and is not held during a run. Close waits for running work, since the run threads
 * are detached and use the object.
 */
#include "internal/engine/correlator.h"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/engine/symptoms.h"
#include "internal/task/task.h"

namespace lantix::engine {

using store::TopologyEvent;

namespace {

// The text value of a detail key, or "" when absent or not text.
std::string DetailText(const TopologyEvent& e, const char* key) {
  if (!e.Detail->is_object()) return {};
  auto it = e.Detail->find(key);
  if (it == e.Detail->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Covers only state changes to down. A removed link is a separate event type, and callers that
// want both must test for both.
bool IsLinkDown(const TopologyEvent& e) {
  return e.EventType == "link_state_changed" && DetailText(e, "new_state") == "down";
}

// Adds 1 per text value of router_a and of router_b.
void CountLinkEnds(const TopologyEvent& e, std::map<std::string, int>& counts) {
  // Both ends are counted because an event does not tell which side failed. The router that
  // several broken links share then stands out by its count.
  for (const char* key : {"router_a", "router_b"}) {
    auto r = DetailText(e, key);
    if (!r.empty()) ++counts[r];
  }
}

// The router with the highest count, the smallest in byte order among equals.
std::string Highest(const std::map<std::string, int>& counts, int at_least) {
  std::string best;
  int best_count = 0;
  for (const auto& [router, n] : counts) {  // ascending byte order
    // The strict comparison keeps the first of equals. With r1 and r2 both at 2, r1 is met first
    // and stays.
    if (n >= at_least && n > best_count) {
      best = router;
      best_count = n;
    }
  }
  return best;
}

// Only four types have wording of their own. Another type is printed by its raw name, such as "3
// stub_added".
std::string Phrase(const std::string& type, int n) {
  const char* s = n == 1 ? "" : "s";
  if (type == "link_removed") return fmt::format("{} link{} down", n, s);
  if (type == "link_state_changed") return fmt::format("{} link state change{}", n, s);
  if (type == "device_removed") return fmt::format("{} device{} removed", n, s);
  if (type == "stub_removed") return fmt::format("{} stub{} withdrawn", n, s);
  return fmt::format("{} {}", n, type);
}

std::map<std::string, int> CountByType(const std::vector<TopologyEvent>& group) {
  std::map<std::string, int> counts;
  for (const auto& e : group) ++counts[e.EventType];
  return counts;
}

}  // namespace

// ---- the pure steps ----

std::vector<std::string> extractRouterIDs(const TopologyEvent& event) {
  // The set removes repeats, for example a router named both in the event's own field and in its
  // detail, and gives byte order. Grouping, the recorder filter and the affected_routers list all
  // rely on this one extraction.
  std::set<std::string> ids;
  if (!event.RouterID.empty()) ids.insert(event.RouterID);
  for (const char* key : {"router_id", "router_a", "router_b", "neighbor_router_id"}) {
    auto v = DetailText(event, key);
    if (!v.empty()) ids.insert(std::move(v));
  }
  return {ids.begin(), ids.end()};
}

bool isAdjacencyLifecycle(const TopologyEvent& event) {
  return event.EventType == "adjacency_up" || event.EventType == "adjacency_down" ||
         event.EventType == "adjacency_change";
}

bool isFailureEvent(const TopologyEvent& event) {
  return event.EventType == "link_removed" || event.EventType == "device_removed" ||
         IsLinkDown(event);
}

bool isRecoveryEvent(const TopologyEvent& event) {
  const auto& t = event.EventType;
  if (t == "link_added" || t == "stub_added" || t == "device_added" || t == "area_recovered")
    return true;
  return t == "link_state_changed" && DetailText(event, "new_state") == "up";
}

// One failure is enough. Otherwise three events that are neither failure nor recovery are needed:
// two such events plus a recovery count as 2 and form nothing.
bool shouldFormIncident(const std::vector<TopologyEvent>& group) {
  int disturbances = 0;
  for (const auto& e : group) {
    if (isFailureEvent(e)) return true;
    if (!isRecoveryEvent(e)) ++disturbances;
  }
  return disturbances >= 3;
}

// Tests the strongest evidence first: a removed device, then a router with at least two removed
// links, then one with at least two down links, then a single down link.
RootCause inferRootCause(const std::vector<TopologyEvent>& group) {
  for (const auto& e : group) {
    if (e.EventType != "device_removed") continue;
    std::string router = !e.RouterID.empty() ? e.RouterID : DetailText(e, "router_id");
    // A removed device that names no router cannot serve as root, so the search goes on with the
    // next event.
    if (!router.empty()) return {std::string(kRootCauseDeviceDown), router};
  }
  // Removed and down links are counted apart and never added up. If r1–r2 is removed and r1–r3
  // goes down, r1 has 1 in each map, so the result is a link down at r1 and not a node failure.
  std::map<std::string, int> removed, down;
  for (const auto& e : group) {
    if (e.EventType == "link_removed") CountLinkEnds(e, removed);
    if (IsLinkDown(e)) CountLinkEnds(e, down);
  }
  // Among several routers that qualify, the one with most links wins, then the
  // smallest ID, so the same burst always names the same root.
  if (auto r = Highest(removed, 2); !r.empty()) return {std::string(kRootCauseNodeFailure), r};
  if (auto r = Highest(down, 2); !r.empty()) return {std::string(kRootCauseNodeFailure), r};
  if (auto r = Highest(down, 1); !r.empty()) return {std::string(kRootCauseLinkDown), r};
  // No rule matched. A single removed link between r1 and r2 ends here as unknown with r1 as its
  // router, and without removed links the router is empty.
  return {std::string(kRootCauseUnknown), Highest(removed, 1)};
}

// A removed device decides at once. A link failure is only noted, because a removed device may
// still follow later in the group.
std::string incidentSeverity(const std::vector<TopologyEvent>& group) {
  bool link = false;
  for (const auto& e : group) {
    if (e.EventType == "device_removed") return std::string(kSeverityCritical);
    if (e.EventType == "link_removed" || IsLinkDown(e)) link = true;
  }
  return std::string(link ? kSeverityWarning : kSeverityInfo);
}

std::string buildSummary(std::string_view root_cause_type, const std::string& root_router_id,
                         const std::vector<TopologyEvent>& group) {
  std::vector<std::string> phrases;
  for (const auto& [type, n] : CountByType(group)) phrases.push_back(Phrase(type, n));
  // Sorts the finished phrases as text, so the same counts always give the same summary. "10 links
  // down" comes before "2 devices removed".
  std::sort(phrases.begin(), phrases.end());
  std::string list = fmt::format("{}", fmt::join(phrases, ", "));
  // Tested before the type, since the other wordings all need a router to name.
  if (root_router_id.empty()) return "Correlated topology events: " + list;
  if (root_cause_type == kRootCauseLinkDown)
    return fmt::format("Link down at {}: {}", root_router_id, list);
  if (root_cause_type == kRootCauseDeviceDown)
    return fmt::format("Router {} failure: {}", root_router_id, list);
  if (root_cause_type == kRootCauseNodeFailure)
    return fmt::format("Node {} failure: {}", root_router_id, list);
  return fmt::format("Correlated events near {}: {}", root_router_id, list);
}

nlohmann::json buildDetail(std::string_view root_cause_type, const std::string& root_router_id,
                           const std::vector<TopologyEvent>& group) {
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [type, n] : CountByType(group)) counts[type] = n;
  std::set<std::string> routers;
  for (const auto& e : group)
    for (auto& r : extractRouterIDs(e)) routers.insert(std::move(r));
  nlohmann::json detail = nlohmann::json::object();
  detail["root_cause_type"] = std::string(root_cause_type);
  detail["root_cause_id"] = root_router_id;
  detail["event_type_counts"] = std::move(counts);
  detail["affected_routers"] = std::vector<std::string>(routers.begin(), routers.end());
  return detail;
}

// Joins events that share a router, directly or through other events. If event 0 names r1 and r2,
// event 1 names r3 and event 2 names r2 and r3, all three form one group. An event without a
// router stays alone. The result holds positions in the batch, and no group is empty.
std::vector<std::vector<size_t>> groupByRouters(const std::vector<TopologyEvent>& batch) {
  std::vector<size_t> parent(batch.size());
  std::iota(parent.begin(), parent.end(), size_t{0});
  // Finds the representative of a set, then points each node on the way straight at it, so later
  // lookups are short.
  auto find = [&](size_t x) {
    size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) x = std::exchange(parent[x], root);
    return root;
  };
  std::map<std::string, std::vector<size_t>> by_router;
  for (size_t i = 0; i < batch.size(); ++i)
    for (auto& r : extractRouterIDs(batch[i])) by_router[std::move(r)].push_back(i);
  for (const auto& [router, positions] : by_router)
    for (size_t k = 1; k < positions.size(); ++k) {
      // Linking each later position to the first is enough to join all events of one router.
      size_t a = find(positions[0]), b = find(positions[k]);
      if (a != b) parent[b] = a;
    }
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<size_t, size_t> group_of_root;
  for (size_t i = 0; i < batch.size(); ++i) {
    // A group gets its number when its first event is met, so groups and their members keep the
    // order of the batch.
    auto [it, fresh] = group_of_root.try_emplace(find(i), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// ---- the correlator ----

Correlator::Correlator(store::Store& store, bus::MessageBus& mb, logging::Logger log)
    : store_(store), mb_(mb), log_(std::move(log)) {
  // The thread uses the lock, the condition variable and the timers at once, so it starts in the
  // body, after the members are constructed.
  scheduler_ = std::thread([this] { schedulerLoop(); });
}

Correlator::~Correlator() { Close(); }

// Drops the runs that have not started, waits for those that have, then joins the scheduler. A
// second call finds nothing left to wait for or join, so the destructor can follow an explicit
// Close.
void Correlator::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  correlationTimers_.clear();
  cv_.notify_all();
  cv_.wait(lock, [&] { return activeRuns_ == 0; });
  // The lock must be released before the join, because the scheduler needs it to see closed_ and
  // leave its loop.
  lock.unlock();
  if (scheduler_.joinable()) scheduler_.join();
}

// Requests for one area merge into one run. With a debounce of 5 s, requests at 0 s and 3 s lead
// to a single run at 8 s.
void Correlator::triggerCorrelation(const Context& ctx, const std::string& area_id) {
  auto due = std::chrono::steady_clock::now() + kCorrelationDebounce;
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto [it, fresh] = correlationTimers_.try_emplace(area_id, Pending{due, ctx});
  // A pending run is pushed back and keeps the context it was created with.
  if (!fresh) it->second.due = due;
  // The scheduler may be sleeping without a deadline or towards a later one, so it has to look at
  // the map again.
  cv_.notify_all();
}

void Correlator::schedulerLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (correlationTimers_.empty()) {
      // Has no condition of its own: the outer loop tests closed_ and the map again after each
      // wake-up, including a spurious one.
      cv_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = correlationTimers_.begin(); it != correlationTimers_.end();) {
      if (it->second.due <= now) {
        // The entry goes first, so a request during the run schedules a new one.
        Context ctx = it->second.ctx;
        std::string area = it->first;
        it = correlationTimers_.erase(it);
        // Counted before the lock is released. Otherwise Close could see no active run in the gap
        // before the thread starts.
        ++activeRuns_;
        lock.unlock();
        startRun(std::move(ctx), std::move(area));
        lock.lock();
        it = correlationTimers_.begin();  // the map may have changed meanwhile
        now = std::chrono::steady_clock::now();
        next = std::chrono::steady_clock::time_point::max();
        continue;
      }
      next = std::min(next, it->second.due);
      ++it;
    }
    // Close may have run while the lock was released for startRun, so the flag is tested again
    // before sleeping.
    if (closed_) break;
    if (next != std::chrono::steady_clock::time_point::max()) cv_.wait_until(lock, next);
  }
}

void Correlator::startRun(Context ctx, std::string area_id) {
  // Each run has a thread of its own, so the areas' runs proceed in parallel.
  std::thread([this, ctx = std::move(ctx), area_id = std::move(area_id)] {
    task::Group::RunGuarded(log_, "event-correlation", [&] {
      // The shared pointer is held for the whole run. A second run of the same area waits at the
      // next line and then sees the events as the first one left them.
      auto lock = areaLock(area_id);
      std::lock_guard area_guard(*lock);
      // The time limit starts only after the area lock is taken, so waiting behind another run
      // does not use it up.
      auto [run_ctx, release] = Context::WithTimeout(ctx, kCorrelationRunTimeout);
      auto st = correlateEvents(run_ctx, area_id);
      release();
      if (!st) log_.Error("event correlation failed", {logging::Err(st.error()),
                                                       logging::String("area", area_id)});
    });
    // Stands outside the guarded body, so a failed correlation is counted down too. The notify is
    // made under the lock: Close cannot return, and the object cannot go away, until this thread
    // is done with cv_.
    std::lock_guard lock(mu_);
    --activeRuns_;
    cv_.notify_all();
  }).detach();
}

// Creates the area's mutex on first use. It takes mu_ itself, so a caller must not already hold
// it.
std::shared_ptr<std::mutex> Correlator::areaLock(const std::string& area_id) {
  std::lock_guard lock(mu_);
  auto& m = areaLocks_[area_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Returns which of the routers named in the events are recorders. No result means that no router
// was named or the lookup failed, and the caller then excludes nothing, so a store problem does
// not suppress incidents.
std::optional<std::unordered_set<std::string>> Correlator::recorderRouterIDs(
    const Context& ctx, const std::vector<TopologyEvent>& events) {
  std::set<std::string> ids;
  for (const auto& e : events)
    for (auto& r : extractRouterIDs(e)) ids.insert(std::move(r));
  if (ids.empty()) return std::nullopt;
  auto devices = store_.GetDeviceNamesByRouterIDs(ctx, {ids.begin(), ids.end()});
  if (!devices) {
    log_.Debug("recorder lookup failed; not excluding recorders from incident correlation",
               {logging::Err(devices.error())});
    return std::nullopt;
  }
  std::unordered_set<std::string> recorders;
  for (const auto& [key, names] : *devices)
    if (names.IsCollector) recorders.insert(key);
  return recorders;
}

// The order of the filters matters: each step works on what the one before left, and only the
// remainder is grouped. A failed listing is the one error reported to the caller. Failures in
// single groups are logged there.
Status Correlator::correlateEvents(const Context& ctx, const std::string& area_id) {
  auto listed = store_.ListRecentUncorrelatedEvents(ctx, area_id, Now() - kCorrelationWindow);
  if (!listed) return FailWrap(listed.error(), "list uncorrelated events");
  std::vector<TopologyEvent> batch;
  batch.reserve(listed->size());
  for (auto& e : *listed)
    if (!isAdjacencyLifecycle(e)) batch.push_back(std::move(e));

  // Events that name a recorder describe the system's own vantage point, not the
  // network: they are left out whatever else they name.
  if (auto recorders = recorderRouterIDs(ctx, batch); recorders && !recorders->empty()) {
    std::erase_if(batch, [&](const TopologyEvent& e) {
      for (const auto& r : extractRouterIDs(e))
        if (recorders->contains(r)) return true;
      return false;
    });
  }

  // The batch is handed over by move, and only the events that come back can form new incidents.
  batch = lateAttachSymptoms(store_, log_, ctx, area_id, std::move(batch));

  // Shortcut that must agree with shouldFormIncident: fewer than three events without a failure
  // cannot pass in any grouping. A change to the threshold there has to be made here as well.
  if (batch.size() < 3 && std::none_of(batch.begin(), batch.end(), isFailureEvent)) return {};

  for (const auto& positions : groupByRouters(batch)) {
    std::vector<TopologyEvent> group;
    group.reserve(positions.size());
    for (size_t p : positions) group.push_back(batch[p]);
    correlateGroup(ctx, area_id, group, batch);
  }
  return {};
}

// Decides on one group and, if it qualifies, stores and announces one incident. The full batch
// comes along only for the symptom sweep.
void Correlator::correlateGroup(const Context& ctx, const std::string& area_id,
                                const std::vector<TopologyEvent>& group,
                                const std::vector<TopologyEvent>& batch) {
  if (!shouldFormIncident(group)) return;
  auto root = inferRootCause(group);
  // Without a root router there is nothing to match an open incident by, so such a group skips the
  // duplicate check.
  if (!root.router_id.empty()) {
    // A lookup failure counts as no duplicate: a second incident is better than a
    // lost one.
    auto open = store_.GetActiveIncidentByRootCause(ctx, area_id, root.type);
    // The type alone is not enough: an open link-down incident at r1 does not suppress one at r2.
    if (open && *open && (*open)->RootCauseID == root.router_id) return;
  }

  store::TopologyIncident incident;
  incident.AreaID = area_id;
  incident.Status = std::string(store::kIncidentActive);
  incident.Severity = incidentSeverity(group);
  incident.RootCauseType = root.type;
  incident.RootCauseID = root.router_id;
  incident.Summary = buildSummary(root.type, root.router_id, group);

  // Comes before the IDs and the count are put together, as the swept events are stored with the
  // incident. Severity, root cause and summary were taken from the group alone.
  auto swept = sweepOrphanSymptoms(store_, log_, ctx, area_id, group, batch);

  std::vector<std::string> event_ids;
  event_ids.reserve(group.size() + swept.size());
  // Reading the front is valid because groupByRouters makes no empty group and shouldFormIncident
  // rejects one.
  incident.FirstEventAt = group.front().EventTime;
  incident.LastEventAt = group.front().EventTime;
  for (const auto& e : group) {
    event_ids.push_back(e.ID);
    incident.FirstEventAt = std::min(incident.FirstEventAt, e.EventTime);
    incident.LastEventAt = std::max(incident.LastEventAt, e.EventTime);
  }
  // Swept symptoms are older evidence: they can only move the start back.
  for (const auto& e : swept) {
    event_ids.push_back(e.ID);
    incident.FirstEventAt = std::min(incident.FirstEventAt, e.EventTime);
  }
  // Counts the group and the swept symptoms together. The log line at the end gives the size of
  // the group only.
  incident.EventCount = static_cast<int64_t>(event_ids.size());
  incident.Detail = buildDetail(root.type, root.router_id, group);

  // The incident and its event IDs are handed over in one transaction, so a failure does not leave
  // an incident with only part of its events.
  auto st = store_.WithTx(ctx, [&](store::Store& tx) {
    return tx.CreateIncident(ctx, incident, event_ids);
  });
  if (!st) {
    log_.Error("failed to persist incident",
               {logging::Err(st.error()), logging::String("area", area_id)});
    return;
  }

  // The announcement is built only after the store succeeded, so listeners do not hear of an
  // incident that was never saved.
  bus::IncidentEvent ev;
  ev.Type = std::string(bus::kIncidentEventType);
  ev.IncidentID = incident.ID;
  ev.AreaID = incident.AreaID;
  ev.Status = incident.Status;
  ev.Severity = incident.Severity;
  ev.RootCauseType = incident.RootCauseType;
  ev.RootCauseID = incident.RootCauseID;
  ev.Summary = incident.Summary;
  ev.EventCount = incident.EventCount;
  ev.FirstEventAt = incident.FirstEventAt;
  ev.LastEventAt = incident.LastEventAt;
  ev.Timestamp = Now();
  // The incident is stored; a lost announcement is not retried.
  (void)bus::PublishJSON(mb_, bus::kIncidentSubject, ev);

  log_.Info("created topology incident",
            {logging::String("area", area_id), logging::String("incident_id", incident.ID),
             logging::String("root_cause", incident.RootCauseType),
             logging::String("root_cause_id", incident.RootCauseID),
             logging::Int("events", static_cast<int64_t>(group.size()))});
}

}  // namespace lantix::engine
