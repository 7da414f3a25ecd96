// The EIGRP pass of a poll: CISCO-EIGRP-MIB state into stored neighbours, interface
// state and routes; the device's place in the hierarchy; route history and the
// route-walk schedule; retirement of a device that is no longer recorded.
//
// Rows get last_seen from the database's clock, so every sweep cut-off is read from
// that clock too: the poller's own clock may be ahead of the database (a sweep would
// delete the rows just written) or behind it (a retirement would leave rows).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/snmp/oid.h"
#include "internal/snmppoller/poller.h"
#include "internal/store/errors.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;
using std::chrono::nanoseconds;

// Key of the placement cache, which devices of one network share: network "n1", VPN index 0 and AS
// 100 give "n1|0|100". ensureEigrpHierarchy writes under it and cachedEigrpPlacements reads, so
// both must build it here.
std::string eigrpPlacementKey(const std::string& network_id, const eigrpCtx& c) {
  return fmt::format("{}|{}|{}", network_id, c.vpnID, c.asNumber);
}

// The set removes duplicates and sorts, so the same placements give the same scope on each pass,
// whatever the number of contexts that share an area. Placements without an area are left out.
std::vector<std::string> eigrpScopeAreaIDs(const eigrpPlacements& p) {
  std::set<std::string> ids;
  for (const auto& [_, pl] : p)
    if (!pl.areaDBID.empty()) ids.insert(pl.areaDBID);
  return {ids.begin(), ids.end()};
}

// An exact AS match wins over a recorder for all systems (filter 0), whatever the list order: with
// filters {0, 100}, AS 100 gets the second and AS 200 the first. The pointer leads into the
// caller's vector and lives no longer than it.
const store::EigrpRecorder* eigrpRecorderOf(const std::vector<store::EigrpRecorder>& recorders, uint64_t as_number) {
  for (const auto& r : recorders)
    if (r.ASFilter == as_number) return &r;
  for (const auto& r : recorders)
    if (r.ASFilter == 0) return &r;
  return nullptr;
}

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for a negative char value.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Sixteen bytes hold either family; the parsed address is thrown away and only the success of the
// parse counts.
bool IsIPLiteral(const std::string& host) {
  unsigned char b[16];
  return inet_pton(AF_INET, host.c_str(), b) == 1 || inet_pton(AF_INET6, host.c_str(), b) == 1;
}

// An index without a name and an index with an empty name both read as "default", so routes and
// neighbours of such a VPN carry the same VRF name.
std::string VrfOf(const std::map<uint64_t, std::string>& names, uint64_t vpn) {
  auto it = names.find(vpn);
  return it == names.end() || it->second.empty() ? "default" : it->second;
}

// The largest unsigned 32-bit value. assembleEigrpRoute takes a distance at this ceiling as no
// distance and leaves the field unset.
constexpr int64_t kSaturated = 4294967295;

}  // namespace

// The system resolver, as the SNMP client resolves a host name: IPv4 first.
std::string SystemResolve(const std::string& host) {
  addrinfo hints{};
  // Naming one socket type stops getaddrinfo from listing every address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  std::string v4, v6;
  // Keeps the first address of each family, so an IPv6 entry listed early cannot hide a later IPv4
  // one. The texts are copied out before the list is freed.
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (a->ai_family == AF_INET && v4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      v4 = buf;
    } else if (a->ai_family == AF_INET6 && v6.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      v6 = buf;
    }
  }
  freeaddrinfo(res);
  return v4.empty() ? v6 : v4;
}

// ---- recorders ----

void Poller::setEigrpRecorders(std::vector<store::EigrpRecorder> recorders) {
  // The new map is built outside the lock and then swapped in as a whole. A reader that copied the
  // old pointer keeps a consistent set until it lets go.
  auto snap = std::make_shared<std::map<std::string, std::vector<store::EigrpRecorder>>>();
  for (auto& r : recorders) (*snap)[r.Hierarchy.NetworkName].push_back(std::move(r));
  std::lock_guard l(eigrp_.mu);
  eigrp_.recorders = std::move(snap);
}

// The flag tells "no recorder list loaded yet" (false) from "loaded, and none covers this device"
// (true with an empty list). Callers retire a device on the second only, so mixing them up would
// wipe stored state at start-up.
std::pair<std::vector<store::EigrpRecorder>, bool> Poller::eigrpRecordersFor(const std::string& device_id) const {
  std::shared_ptr<const std::map<std::string, std::vector<store::EigrpRecorder>>> snap;
  {
    std::lock_guard l(eigrp_.mu);
    snap = eigrp_.recorders;
  }
  if (!snap) return {{}, false};
  auto net = cachedNetwork(device_id);
  if (!net) return {{}, true};
  auto it = snap->find(net->Name);
  if (it == snap->end()) return {{}, true};
  return {it->second, true};
}

// Finds the recorder of a target that may have no device yet, by exact text match of its host name
// with the seed lists. It returns a copy, since the snapshot may be replaced once the local
// pointer is gone.
std::optional<store::EigrpRecorder> Poller::eigrpSeedRecorderFor(const std::string& host) const {
  std::shared_ptr<const std::map<std::string, std::vector<store::EigrpRecorder>>> snap;
  {
    std::lock_guard l(eigrp_.mu);
    snap = eigrp_.recorders;
  }
  if (!snap) return std::nullopt;
  for (const auto& [_, list] : *snap)
    for (const auto& r : list)
      if (std::find(r.SeedTargets.begin(), r.SeedTargets.end(), host) != r.SeedTargets.end()) return r;
  return std::nullopt;
}

// Without a database time no cut-off can be placed, so callers get nothing and must skip their
// sweeps or report failure; the poller's own clock is no substitute.
std::optional<Time> Poller::eigrpDatabaseNow(const Context& ctx, const store::SNMPTarget& t) {
  auto now = store_.DatabaseTime(ctx);
  if (!now) {
    log_.Warn("eigrp: read database time failed; sweeps skipped this pass",
              {logging::Err(now.error()), String("target", t.Hostname)});
    return std::nullopt;
  }
  return *now;
}

// ---- schedule ----

nanoseconds Poller::eigrpRouteWalkOverride(const std::string& device_id) const {
  // The shortest positive interval among the device's recorders wins, and zero means that none
  // sets one: intervals of 0, 6 h and 2 h give 2 h.
  auto [recorders, loaded] = eigrpRecordersFor(device_id);
  if (!loaded) return nanoseconds(0);
  nanoseconds best(0);
  for (const auto& r : recorders)
    if (r.RouteWalkInterval.count() > 0 && (best.count() == 0 || r.RouteWalkInterval < best))
      best = r.RouteWalkInterval;
  return best;
}

nanoseconds Poller::eigrpRouteWalkInterval(const std::string& device_id) const {
  // Order of preference: a recorder's own interval, then the network's discovery interval, then
  // the default.
  if (auto o = eigrpRouteWalkOverride(device_id); o.count() > 0) return o;
  if (auto n = cachedNetwork(device_id); n && n->DiscoveryIntervalHours > 0)
    return std::chrono::hours(n->DiscoveryIntervalHours);
  return kEigrpDefaultInterval;
}

nanoseconds Poller::eigrpHistoryCoverage(const std::string& device_id) const {
  // Two intervals and ten minutes: a one-hour cadence gives 2 h 10 min, so a single missed walk
  // does not end the coverage before the next one can renew it.
  return std::max(eigrpRouteWalkInterval(device_id), nanoseconds(0)) * 2 + std::chrono::minutes(10);
}

// Gathers what applyEigrpRouteSchedule compares between calls. A schedule is dedicated when a
// recorder sets an interval; otherwise route walks go along with discovery and need no timer of
// their own.
eigrpRouteSchedule Poller::eigrpRouteScheduleFor(const std::string& device_id) const {
  auto [recorders, loaded] = eigrpRecordersFor(device_id);
  eigrpRouteSchedule s;
  s.known = loaded;
  s.recording = loaded && !recorders.empty();
  nanoseconds o = eigrpRouteWalkOverride(device_id);
  s.dedicated = o.count() > 0;
  s.effective = eigrpRouteWalkInterval(device_id);
  return s;
}

std::optional<eigrpRouteWalkStamp> Poller::eigrpLastRouteWalk(const std::string& device_id) const {
  std::lock_guard l(eigrp_.mu);
  auto it = eigrp_.lastRouteWalk.find(device_id);
  if (it == eigrp_.lastRouteWalk.end()) return std::nullopt;
  return it->second;
}

// The stamp holds the poller's time and the interval the walk ran under, so that a later change of
// interval can be told from a walk that is simply not due.
void Poller::setEigrpLastRouteWalk(const std::string& device_id, eigrpRouteWalkStamp s) {
  std::lock_guard l(eigrp_.mu);
  eigrp_.lastRouteWalk[device_id] = s;
}

// A device with no stamp, or one walked under another interval, is due at once. Otherwise the walk
// is due from kEigrpWalkLead before the full interval, so a timer that fires slightly early does
// not lose its turn.
bool Poller::eigrpRouteWalkDue(const std::string& device_id, nanoseconds interval, Time now) const {
  auto stamp = eigrpLastRouteWalk(device_id);
  if (!stamp) return true;
  if (stamp->interval != interval) return true;
  return now >= stamp->at + interval - kEigrpWalkLead;
}

bool Poller::eigrpRouteWalkPending(const targetState& st) const {
  const std::string& dev = st.target.DeviceID;
  if (dev.empty()) return false;
  // An owed walk is pending even without a dedicated schedule, so this test has to come before the
  // one on the schedule.
  if (st.eigrpForceRouteWalk.load()) return true;
  eigrpRouteSchedule s = eigrpRouteScheduleFor(dev);
  if (!s.dedicated) return false;
  return eigrpRouteWalkDue(dev, s.effective, clock_->Now());
}

nanoseconds Poller::eigrpRouteWalkRearm(const std::string& device_id, nanoseconds interval) const {
  const Time now = clock_->Now();
  // Past this point a stamp must exist, because a device without one is due; that is why the stamp
  // below is read without a check. The floor keeps the timer from spinning on a zero or negative
  // delay.
  if (eigrpRouteWalkDue(device_id, interval, now)) return kEigrpMinTimer;
  auto stamp = eigrpLastRouteWalk(device_id);
  nanoseconds d = stamp->at + interval - kEigrpWalkLead - now;
  return std::max<nanoseconds>(d, kEigrpMinTimer);
}

// Tells whether a walk at the new cadence has already been made since the last schedule was
// applied, in which case no extra one is owed.
bool Poller::eigrpRouteWalkSatisfiedSince(const std::string& device_id, Time since,
                                          const eigrpRouteSchedule& s) const {
  auto stamp = eigrpLastRouteWalk(device_id);
  return stamp && stamp->interval == s.effective && stamp->at >= since;
}

// Compares the schedule armed last time with the current one, turns the difference into an owed
// walk or an owed retirement, and returns the interval for a dedicated timer, or nothing when
// walks follow discovery.
std::optional<nanoseconds> Poller::applyEigrpRouteSchedule(targetState& st) {
  const std::string& dev = st.target.DeviceID;
  eigrpRouteSchedule next = eigrpRouteScheduleFor(dev);
  std::shared_ptr<const eigrpRouteSchedule> prev = st.armedEigrpRoute.load();
  // Raising one flag lowers the other: a retirement cancels an owed walk, an owed
  // walk cancels a retirement.
  auto retire = [&] {
    st.eigrpRetirePending.exchange(true);
    st.eigrpForceRouteWalk.exchange(false);
  };
  auto walk = [&](bool satisfied) {
    if (!satisfied) st.eigrpForceRouteWalk.exchange(true);
    st.eigrpRetirePending.exchange(false);
  };
  const Time since = prev ? prev->appliedAt : Time{};
  // A target without a device counts as satisfied, as there is nothing to attach an owed walk to.
  auto satisfied = [&] { return dev.empty() || eigrpRouteWalkSatisfiedSince(dev, since, next); };
  // While the recorder list is not loaded no flag is touched: silence about recorders must not be
  // read as recording switched off.
  if (next.known) {
    // On the first arming there is nothing to compare with. An unrecorded device is retired, since
    // rows may remain from an earlier run; a recorded one needs no debt, because its first pass
    // walks routes anyway.
    if (!prev) {
      if (!next.recording) retire();
    } else if (prev->known) {
      // Only a change counts here. Going from 2 h to 1 h owes one walk, unless one was already
      // stamped under the 1 h interval since the last call.
      if (prev->recording && !next.recording) {
        retire();
      } else if (next.recording && (!prev->recording || prev->effective != next.effective)) {
        walk(satisfied());
      }
    } else {
      if (!next.recording) retire();
      else walk(satisfied());
    }
  }
  // Stored even when nothing changed: appliedAt is the starting point for the next comparison, and
  // notifyEigrpCadenceChange compares with this copy.
  next.appliedAt = clock_->Now();
  st.armedEigrpRoute.store(std::make_shared<const eigrpRouteSchedule>(next));
  if (next.dedicated) return next.effective;
  return std::nullopt;
}

void Poller::drainEigrpRetire(const Context& ctx, targetState& st) {
  if (st.target.DeviceID.empty() || !st.eigrpRetirePending.load()) return;
  log_.Info("EIGRP recording switched off; retiring device state", {String("target", st.target.Hostname)});
  if (retireEigrpDevice(ctx, st, false)) {
    // The debt is cleared only after a full retirement. A partial one leaves the flag up, and the
    // next cycle starts the retirement again.
    st.eigrpRetirePending.exchange(false);
  } else {
    log_.Warn("EIGRP retirement incomplete; keeping the debt for the next cycle",
              {String("target", st.target.Hostname)});
  }
}

// Returns true only when a poll was made. A paused network or a target in back-off keeps its debt;
// the flag itself is lowered inside the pass, once the walk has been tried.
bool Poller::drainEigrpForcedWalk(const Context& ctx, targetState& st, nanoseconds interval) {
  if (st.target.DeviceID.empty() || !st.eigrpForceRouteWalk.load()) return false;
  if (auto n = cachedNetwork(st.target.DeviceID); n && n->PollerPaused) return false;
  if (backoffSkips(st.consecutiveFailures, st.lastPollTime, interval, clock_->Now())) return false;
  log_.Info("EIGRP route-walk cadence changed; taking one controlled walk", {String("target", st.target.Hostname)});
  pollOnce(ctx, st, false);
  return true;
}

// Wakes the target's task only if the schedule now in force differs from the armed one, so
// reloading an unchanged recorder list disturbs nobody. The result is what wake reports.
bool Poller::notifyEigrpCadenceChange(const targetState* st, const std::function<bool()>& wake) const {
  if (!st || st->target.DeviceID.empty() || !wake) return false;
  auto armed = st->armedEigrpRoute.load();
  if (!armed) return false;
  if (eigrpRouteScheduleFor(st->target.DeviceID).SameAs(*armed)) return false;
  return wake();
}

// ---- route history ----

std::shared_ptr<std::mutex> Poller::eigrpHistoryDeviceLock(const std::string& device_id) {
  std::lock_guard l(eigrp_.mu);
  auto& m = eigrp_.historyLocks[device_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void Poller::recordEigrpRouteHistory(const Context& ctx, const store::SNMPTarget& t,
                                     std::vector<store::EigrpRoute> routes, const eigrpPlacements& placements,
                                     nanoseconds coverage, Time walk_start) {
  // Held from reading the previous snapshot to writing the new one, so a close or a retirement of
  // the same device cannot come in between.
  auto lock = eigrpHistoryDeviceLock(t.DeviceID);
  std::lock_guard held(*lock);
  // Waiting for the lock may take a while, so cancellation is checked once it is held and before
  // the database is used.
  if (ctx.Done()) return;
  auto count = [&](const char* outcome) {
    if (metrics_ && metrics_->EigrpHistoryWrites) metrics_->EigrpHistoryWrites->WithLabelValues(t.Hostname, outcome).Inc();
  };
  // Observed on the database's clock, as the walk start and the retirement's empty
  // snapshots are: a snapshot stamped by a skewed poller clock would sort before its
  // own walk start or be taken for a stale write.
  auto db_now = store_.DatabaseTime(ctx);
  if (!db_now) {
    count("error");
    log_.Warn("eigrp: read previous route snapshot failed", {logging::Err(db_now.error()), String("target", t.Hostname)});
    return;
  }
  const Time now = *db_now;
  auto previous = store_.GetLatestEigrpRouteSnapshot(ctx, t.DeviceID);
  const bool have_prev = previous.has_value();
  // "Not covered" just means that there is no history yet. Other read errors end the attempt,
  // because the scope and the route resolution may depend on the previous snapshot.
  if (!previous && !store::IsError(previous.error(), store::ErrEigrpHistoryNotCovered())) {
    count("error");
    log_.Warn("eigrp: read previous route snapshot failed", {logging::Err(previous.error()), String("target", t.Hostname)});
    return;
  }
  std::vector<std::string> scope = eigrpScopeAreaIDs(placements);
  // A complete walk that finds neither peers nor routes yields no placements. Borrowing the last
  // snapshot's areas lets that empty result be recorded where the earlier routes were.
  if (scope.empty() && have_prev) scope = previous->ScopeAreaIDs;
  if (scope.empty()) {
    count("error");
    log_.Warn("eigrp: complete route walk has no durable history scope", {String("target", t.Hostname)});
    return;
  }
  if (have_prev) {
    // Runs before the new snapshot is built, because that takes the routes as they stand at that
    // moment.
    store::FillEigrpSnapshotResolution(routes, *previous);
    if (metrics_) {
      auto gap = now - previous->LastConfirmedAt;
      // A negative gap, as after a backward step of the database clock, is not a sampling gap and
      // stays out of the metric.
      if (gap >= nanoseconds(0) && metrics_->EigrpHistorySampleGap)
        metrics_->EigrpHistorySampleGap->WithLabelValues(t.Hostname).Observe(std::chrono::duration<double>(gap).count());
      if (previous->CoverageUntil < now && metrics_->EigrpHistoryLeaseExpirations)
        metrics_->EigrpHistoryLeaseExpirations->WithLabelValues(t.Hostname).Inc();
    }
  }
  auto snap = store::NewEigrpRouteSnapshot(t.DeviceID, walk_start, now, scope, routes);
  if (!snap) {
    count("error");
    log_.Warn("eigrp: canonicalize route history failed", {logging::Err(snap.error()), String("target", t.Hostname)});
    return;
  }
  // On success the value tells whether a new payload was stored (true) or the existing one was
  // confirmed again (false); the metric and the debug line keep the two apart.
  auto inserted = store_.RecordEigrpRouteSnapshot(ctx, &*snap, coverage);
  if (!inserted) {
    count("error");
    log_.Warn("eigrp: persist route history failed", {logging::Err(inserted.error()), String("target", t.Hostname)});
    return;
  }
  {
    std::lock_guard l(eigrp_.mu);
    // Remembered so that a later retirement knows there is coverage to close without asking the
    // database.
    eigrp_.historyOpen[t.DeviceID] = true;
  }
  count(*inserted ? "payload" : "confirmed");
  log_.Debug("eigrp: route history confirmed", {logging::Bool("new_payload", *inserted),
                                                Int("routes", static_cast<int64_t>(routes.size()))});
}

void Poller::closeEigrpRouteHistory(const Context& ctx, const std::string& device_id, Time at) {
  // The mutex is not recursive. retireEigrpDevice already holds it and therefore closes coverage
  // through the store itself; calling this method from there would block for good.
  auto lock = eigrpHistoryDeviceLock(device_id);
  std::lock_guard held(*lock);
  if (auto st = store_.CloseEigrpRouteSnapshotCoverage(ctx, device_id, at); !st) {
    log_.Warn("eigrp: close route-history coverage failed", {logging::Err(st.error()), String("device_id", device_id)});
    return;
  }
  std::lock_guard l(eigrp_.mu);
  // Reached only after a successful close; after a failure the old value stays, so a later
  // retirement tries again.
  eigrp_.historyOpen[device_id] = false;
}

bool Poller::eigrpHistoryMayBeOpen(const Context& ctx, const store::SNMPTarget& t, Time now) {
  {
    std::lock_guard l(eigrp_.mu);
    // The remembered answer comes first; the database is asked only when this process has neither
    // recorded, closed nor looked up the device's history.
    if (auto it = eigrp_.historyOpen.find(t.DeviceID); it != eigrp_.historyOpen.end()) return it->second;
  }
  auto latest = store_.GetLatestEigrpRouteSnapshot(ctx, t.DeviceID);
  bool open;
  if (latest) {
    open = latest->CoverageUntil > now;
  } else if (store::IsError(latest.error(), store::ErrEigrpHistoryNotCovered())) {
    open = false;
  } else {
    log_.Warn("eigrp: determine whether route-history coverage is open failed",
              {logging::Err(latest.error()), String("target", t.Hostname)});
    // On a failed read the answer is "maybe", which costs at most a needless close. It is not
    // remembered, so the next call asks again.
    return true;
  }
  std::lock_guard l(eigrp_.mu);
  eigrp_.historyOpen[t.DeviceID] = open;
  return open;
}

// ---- placement ----

bool Poller::ensureEigrpSeedDevice(const Context& ctx, targetState& st,
                                   const std::vector<store::EigrpRecorder>& recorders, snmp::client::SNMPClient& c) {
  store::SNMPTarget& t = st.target;
  // The first recorder that lists this host as a seed decides which network the new device joins.
  // A target that is no seed leaves here with false and the pass ends.
  const store::EigrpRecorder* rec = nullptr;
  for (const auto& r : recorders)
    if (std::find(r.SeedTargets.begin(), r.SeedTargets.end(), t.Hostname) != r.SeedTargets.end()) {
      rec = &r;
      break;
    }
  if (!rec) return false;
  // device.router_id is an address: a seed named by DNS is stored under the address
  // the client resolved (and talked to), never under its name.
  std::string router_id = t.Hostname;
  if (!IsIPLiteral(router_id)) {
    // A resolver from the options takes precedence over the system's. Its answer is checked again
    // below, as it too must be an address literal.
    router_id = opts_.resolve ? opts_.resolve(t.Hostname) : SystemResolve(t.Hostname);
    if (router_id.empty() || !IsIPLiteral(router_id)) {
      // The warning is given once per target state, because an unresolvable name would otherwise
      // fill the log on each poll.
      if (!st.eigrpSeedUnresolvedWarned) {
        st.eigrpSeedUnresolvedWarned = true;
        log_.Warn("eigrp: seed target name does not resolve to an address; no device created",
                  {String("seed", t.Hostname)});
      }
      return false;
    }
  }
  const std::string& net_name = rec->Hierarchy.NetworkName;
  store::Network network;
  if (auto got = store_.GetNetworkByName(ctx, net_name); got) {
    network = *got;
  } else {
    network = store::Network{};
    network.Name = net_name;
    if (auto cr = store_.CreateNetwork(ctx, network); !cr) {
      log_.Warn("eigrp: create network for seed device failed",
                {logging::Err(cr.error()), String("seed", t.Hostname), String("network", net_name)});
      return false;
    }
  }
  // The configured name stays in place if the agent does not return a sysName.
  std::string host = t.Hostname;
  if (auto got = c.Get(ctx, {".1.3.6.1.2.1.1.5.0"}); got && !got->Variables.empty()) {
    std::string name = snmp::snmpString(got->Variables[0].Val);
    if (!name.empty()) {
      size_t dot = name.find('.');
      // The name is cut at the first dot, so "r1.example.net" becomes "r1". A name that starts
      // with a dot is kept whole, since cutting it would leave nothing.
      host = dot != std::string::npos && dot >= 1 ? name.substr(0, dot) : name;
    }
  }
  store::Device dev;
  dev.RouterID = router_id;
  dev.Hostname = host;
  dev.DeviceType = "router";
  dev.EvidenceSource = "mib_reported";
  store::Device* batch[] = {&dev};
  if (auto up = store_.UpsertDevicesBatch(ctx, batch, ""); !up) {
    log_.Warn("eigrp: create seed device failed", {logging::Err(up.error()), String("seed", t.Hostname)});
    return false;
  }
  // Uses the id that the upsert put into dev; the membership and the target binding below both
  // depend on it, so the upsert must come first.
  if (auto m = store_.AddDeviceNetworkMembership(ctx, dev.ID, network.ID); !m) {
    log_.Warn("eigrp: bind seed device to network failed", {logging::Err(m.error()), String("seed", t.Hostname)});
    return false;
  }
  // The binding takes effect in memory before it is stored. If storing it fails there is only a
  // warning, and this pass still goes on with the device.
  t.DeviceID = dev.ID;
  if (auto b = store_.BindSNMPTargetDevice(ctx, t.ID, dev.ID); !b)
    log_.Warn("eigrp: persist target device binding failed", {logging::Err(b.error()), String("seed", t.Hostname)});
  {
    // Later steps of this same pass look the device up through cachedNetwork, and without a
    // network ensureEigrpHierarchy places nothing.
    std::lock_guard l(snapMu_);
    deviceNetworkID_[dev.ID] = network.ID;
    // The map is copied, changed and swapped, never edited in place, so readers that hold the old
    // pointer do not see it change under them.
    auto copy = networkConfigs_ ? std::make_shared<std::map<std::string, store::Network>>(*networkConfigs_)
                                : std::make_shared<std::map<std::string, store::Network>>();
    (*copy)[network.ID] = network;
    networkConfigs_ = std::move(copy);
  }
  log_.Info("eigrp: created device for seed target",
            {String("seed", t.Hostname), String("device", dev.ID), String("network", net_name)});
  return true;
}

// Turns each VPN and AS pair into stored hierarchy rows and returns where it was placed. Pairs
// that fail or have no recorder are simply absent from the result, and persistEigrpRoutes then
// keeps the walk out of history.
eigrpPlacements Poller::ensureEigrpHierarchy(const Context& ctx, const store::SNMPTarget& t,
                                             const std::map<eigrpCtx, std::string>& contexts,
                                             const std::map<uint64_t, std::string>& vpn_names) {
  eigrpPlacements out;
  if (contexts.empty()) return out;
  auto net = cachedNetwork(t.DeviceID);
  if (!net) {
    log_.Debug("eigrp: no cached network; PI attribution deferred", {String("target", t.Hostname)});
    return out;
  }
  auto [recorders, _] = eigrpRecordersFor(t.DeviceID);
  for (const auto& [c, af] : contexts) {
    const store::EigrpRecorder* rec = eigrpRecorderOf(recorders, c.asNumber);
    // No recorder covers this AS number, so it gets no place in the hierarchy; with a single
    // recorder filtered to AS 100, AS 200 ends here.
    if (!rec) continue;
    store::HierarchySpec wanted;
    wanted.NetworkName = rec->Hierarchy.NetworkName;
    wanted.ASN = rec->Hierarchy.ASN;
    if (!rec->Hierarchy.DomainName.empty()) {
      wanted.DomainName = rec->Hierarchy.DomainName;
      wanted.DomainType = rec->Hierarchy.DomainType;
    } else {
      wanted.DomainName = wanted.DomainType = "global";
    }
    // A named VRF overrides the domain of the recorder: VPN name "CUST-A" with AS 100 gives domain
    // "CUST-A" of type "vrf" and process "100".
    if (auto it = vpn_names.find(c.vpnID); it != vpn_names.end() && !it->second.empty() && it->second != "default") {
      wanted.DomainName = it->second;
      wanted.DomainType = "vrf";
    }
    wanted.Protocol = "eigrp";
    wanted.ProcessID = std::to_string(c.asNumber);
    wanted.AddressFamily = af;
    // EIGRP has no areas, so one fixed area carries the whole instance.
    // eigrpPlacementsFromLiveState looks the area up by this same text, so the two must stay
    // equal.
    wanted.AreaID = "0.0.0.0";
    wanted.AreaType = "normal";
    auto ids = store_.EnsureHierarchy(ctx, wanted);
    if (!ids) {
      log_.Warn("eigrp: ensure hierarchy failed", {logging::Err(ids.error()), String("target", t.Hostname),
                                                   Int("eigrp_as", static_cast<int64_t>(c.asNumber))});
      continue;
    }
    store::DeviceAreaMembership m;
    m.DeviceID = t.DeviceID;
    m.AreaID = ids->AreaID;
    m.AreaLabel = "0.0.0.0";
    m.AreaType = "normal";
    m.Role = "internal";
    if (auto st = store_.UpsertDeviceAreaMembership(ctx, m); !st)
      log_.Warn("eigrp: place device in area failed", {logging::Err(st.error()), String("target", t.Hostname)});
    eigrpPlacement p{ids->ProtocolInstanceID, ids->AreaID, wanted};
    out[c] = p;
    // Locked per entry and only after the database calls, so that other targets do not wait on
    // eigrp_.mu while the hierarchy is written.
    std::lock_guard l(eigrp_.mu);
    eigrp_.placements[eigrpPlacementKey(net->ID, c)] = p;
  }
  return out;
}

// Returns nothing if the device has no cached network, and a partial map if some contexts were not
// placed yet. The caller detects the second case by comparing sizes.
std::optional<eigrpPlacements> Poller::cachedEigrpPlacements(const std::string& device_id,
                                                             const std::vector<snmp::eigrpPeerRow>& peers) {
  auto net = cachedNetwork(device_id);
  if (!net) return std::nullopt;
  eigrpPlacements out;
  std::lock_guard l(eigrp_.mu);
  for (const auto& p : peers) {
    eigrpCtx c{p.vpnID, p.asNumber};
    if (out.contains(c)) continue;
    if (auto it = eigrp_.placements.find(eigrpPlacementKey(net->ID, c)); it != eigrp_.placements.end())
      out[c] = it->second;
  }
  return out;
}

void Poller::ensureEigrpInterfaces(const Context& ctx, const store::SNMPTarget& t,
                                   const std::vector<snmp::eigrpPeerRow>& peers,
                                   const std::map<int64_t, store::EigrpInterfaceState>& states,
                                   const eigrpPlacements& placements) {
  if (placements.empty()) return;
  auto existing = store_.ListInterfacesByDevice(ctx, t.DeviceID);
  // Acts only on a device with no interface rows at all. Once one row exists from whatever source
  // this leaves the table alone, and it does the same when the list cannot be read.
  if (!existing || !existing->empty()) return;
  std::map<int64_t, std::string> area_of;
  for (const auto& [c, p] : placements) {  // map order: VPN index, then AS number
    if (p.areaDBID.empty()) continue;
    for (const auto& row : peers)
      if (row.vpnID == c.vpnID && row.asNumber == c.asNumber && row.ifIndex > 0) area_of.emplace(row.ifIndex, p.areaDBID);
  }
  // Interfaces without a peer get the first placement's area. emplace keeps what is already there:
  // with a peer on index 3 and states for 3 and 5, index 3 keeps its peer's area and only 5 gets
  // this one.
  const std::string& first_area = placements.begin()->second.areaDBID;
  if (!first_area.empty())
    for (const auto& [ifx, _] : states) area_of.emplace(ifx, first_area);
  int written = 0;
  for (const auto& [ifx, area] : area_of) {
    store::Interface iface;
    iface.DeviceID = t.DeviceID;
    iface.AreaID = area;
    iface.IfIndex = static_cast<int>(ifx);
    iface.Source = "eigrp";
    iface.LinkType = "point-to-point";
    if (auto st = store_.UpsertInterfaceByIfIndex(ctx, iface); !st) {
      log_.Warn("eigrp: create interface row failed",
                {logging::Err(st.error()), String("target", t.Hostname), Int("ifindex", ifx)});
      continue;
    }
    // Counts rows that were really stored; a failed one is logged and the others still go in.
    ++written;
  }
  if (written > 0)
    log_.Info("eigrp: created interface rows for EIGRP-only device",
              {String("target", t.Hostname), Int("interfaces", written)});
}

void Poller::stampEigrpRecorders(const Context& ctx, const std::vector<store::EigrpRecorder>& recorders,
                                 const std::map<eigrpCtx, std::string>& contexts, const eigrpPlacements& placements) {
  const Time now = clock_->Now();
  // Limits the writes for a key to one per 60 seconds of the poller's clock. The lock covers just
  // the lookup, not the store call that follows.
  auto throttled = [&](const std::string& key) {
    std::lock_guard l(eigrp_.mu);
    auto it = eigrp_.dataStamp.find(key);
    return it != eigrp_.dataStamp.end() && now - it->second < std::chrono::seconds(60);
  };
  auto stamp = [&](const std::string& key) {
    std::lock_guard l(eigrp_.mu);
    eigrp_.dataStamp[key] = now;
  };
  std::set<std::string> done;
  for (const auto& [c, _] : contexts) {
    const store::EigrpRecorder* rec = eigrpRecorderOf(recorders, c.asNumber);
    if (!rec) continue;
    // One recorder may cover several contexts; the set makes sure that it is stamped once per
    // pass. The stamp is set only after a successful write, so a failure is tried again on the
    // next pass.
    if (done.insert(rec->ConfigID).second && !throttled(rec->ConfigID)) {
      if (auto st = store_.UpdateCollectorLastData(ctx, rec->ConfigID); !st)
        log_.Warn("eigrp: stamp recorder last_data_at failed", {logging::Err(st.error()), String("recorder", rec->Name)});
      else
        stamp(rec->ConfigID);
    }
    auto p = placements.find(c);
    if (p == placements.end() || p->second.areaDBID.empty()) continue;
    // The area is part of the key, so the coverage limit runs apart from the recorder's own: a
    // recorder stamped a moment ago can still have a new area recorded.
    std::string key = rec->ConfigID + "|" + p->second.areaDBID;
    if (throttled(key)) continue;
    if (auto st = store_.UpsertCollectorAreaCoverage(ctx, rec->ConfigID, p->second.areaDBID); !st)
      log_.Warn("eigrp: record area coverage failed", {logging::Err(st.error()), String("recorder", rec->Name)});
    else
      stamp(key);
  }
}

namespace {

// Compares the ids and the whole hierarchy. A field added to HierarchySpec must be added here too,
// or Share would hand out an older set that differs in that field.
bool SamePlacement(const eigrpPlacement& a, const eigrpPlacement& b) {
  const store::HierarchySpec &x = a.hierarchy, &y = b.hierarchy;
  return a.piID == b.piID && a.areaDBID == b.areaDBID && x.NetworkName == y.NetworkName && x.ASN == y.ASN &&
         x.DomainName == y.DomainName && x.DomainType == y.DomainType && x.Protocol == y.Protocol &&
         x.ProcessID == y.ProcessID && x.AddressFamily == y.AddressFamily && x.AreaID == y.AreaID &&
         x.AreaType == y.AreaType;
}

bool SamePlacements(const eigrpPlacements& a, const eigrpPlacements& b) {
  // The size test has to come first, because this form of std::equal reads as many elements from b
  // as a has. Both maps are sorted by context, so comparing pair by pair is enough.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && SamePlacement(x.second, y.second);
         });
}

}  // namespace

// Lets devices with equal placements hold one read-only set. The table keeps weak pointers, so a
// set is freed when the last device drops it. The table has no lock of its own: call this with
// eigrp_.mu held, as both callers do.
std::shared_ptr<const eigrpPlacements> EigrpMaps::Share(const eigrpPlacements& p) {
  // Keyed by what identifies a placement; the whole set is compared before it is shared.
  std::string key;
  for (const auto& [c, pl] : p) key += fmt::format("{}/{}/{}/{}|", c.vpnID, c.asNumber, pl.piID, pl.areaDBID);
  auto& slot = sharedCtxs[key];
  // The key leaves out the hierarchy's names, so a renamed network gives the same key with other
  // contents; the full comparison catches that.
  if (auto held = slot.lock(); held && SamePlacements(*held, p)) return held;
  auto made = std::make_shared<const eigrpPlacements>(p);
  // A live but different set keeps its slot, and the new one is then returned without being
  // shared.
  if (slot.expired()) slot = made;
  // Dead entries are cleared only when the table reaches a limit, which then becomes twice the
  // number left and at least 64: with 100 left, the next sweep comes at 200. This spreads the cost
  // over many calls.
  if (sharedCtxs.size() >= sharedCtxsSweepAt) {
    std::erase_if(sharedCtxs, [](const auto& e) { return e.second.expired(); });
    sharedCtxsSweepAt = std::max<size_t>(64, sharedCtxs.size() * 2);
  }
  return made;
}

// Adds the contexts of the previous pass to the current ones, so that an area the device has just
// left is drawn once more without it. Before {A, B} and now {A}: the result is {A, B} and {A} is
// remembered.
eigrpPlacements Poller::eigrpPublicationSet(const std::string& device_id, const eigrpPlacements& placements) {
  eigrpPlacements out = placements;
  std::lock_guard l(eigrp_.mu);
  if (auto it = eigrp_.deviceCtxs.find(device_id); it != eigrp_.deviceCtxs.end() && it->second)
    for (const auto& [c, p] : *it->second) out.emplace(c, p);
  // This entry is also what makes the device "known": pollEIGRPWithRoute treats a device without
  // one as new.
  eigrp_.deviceCtxs[device_id] = eigrp_.Share(placements);
  return out;
}

// Rebuilds placements from stored neighbours for a retirement when memory holds none, as after a
// restart. It fails as a whole rather than return part of the set, because the areas left out
// would never be redrawn.
Result<eigrpPlacements> Poller::eigrpPlacementsFromLiveState(const Context& ctx, const std::string& device_id) {
  auto ns = store_.ListEigrpNeighborsByDevice(ctx, device_id);
  if (!ns) return Fail(ns.error());
  std::map<std::string, int64_t> pis;
  for (const auto& n : *ns)
    if (n.ProtocolInstanceID && !n.ProtocolInstanceID->empty()) pis[*n.ProtocolInstanceID] = n.ASNumber;
  eigrpPlacements out;
  if (pis.empty()) return out;
  std::vector<std::string> area_ids;
  std::vector<store::Area> areas;
  for (const auto& [pi, _] : pis) {
    auto a = store_.GetAreaByProtocolAndAreaID(ctx, pi, "0.0.0.0");
    if (!a) return Fail(a.error().Wrapped(fmt::format("resolve EIGRP retirement area for protocol instance {}", pi)));
    area_ids.push_back(a->ID);
    areas.push_back(*a);
  }
  auto h = store_.GetAreaHierarchy(ctx, area_ids);
  if (!h) return Fail(h.error().Wrapped("resolve EIGRP retirement hierarchy"));
  // The second loop walks the same sorted map as the first, so position i in area_ids and areas
  // belongs to the i-th protocol instance.
  size_t i = 0;
  for (const auto& [pi, as] : pis) {
    auto it = h->find(area_ids[i]);
    if (it == h->end() || it->second.ProtocolInstanceID != pi || it->second.Protocol != "eigrp")
      return Fail(Code::kInternal, fmt::format("incomplete EIGRP retirement hierarchy for protocol instance {}", pi));
    const store::AreaHierarchy& ah = it->second;
    store::HierarchySpec wanted{ah.NetworkName, ah.ASN,    ah.RoutingDomainName, "", "eigrp", ah.ProcessID,
                              ah.AddressFamily, areas[i].AreaID, areas[i].AreaType};
    // Neighbour rows hold no VPN index, so a running number takes its place and only keeps entries
    // apart: two instances of AS 100 become {0, 100} and {1, 100}. Do not look these keys up as
    // real contexts.
    out[eigrpCtx{i, static_cast<uint64_t>(as)}] = eigrpPlacement{pi, areas[i].ID, wanted};
    ++i;
  }
  return out;
}

void Poller::publishEigrpNeighborDown(const store::SNMPTarget& t, const std::vector<store::EigrpNeighbor>& removed) {
  if (removed.empty()) return;
  auto net = cachedNetwork(t.DeviceID);
  // The network id is part of both the event and the subject, so without a cached network nothing
  // can be sent.
  if (!net) return;
  bus::EigrpNeighborDiffEvent ev{.Type = std::string(bus::kEigrpNeighborDiffType),
                                 .Timestamp = clock_->Now(),
                                 .NetworkID = net->ID,
                                 .Changes = {}};
  for (const auto& n : removed)
    ev.Changes.push_back({.Change = "down",
                          .DeviceID = n.DeviceID,
                          .RemoteDeviceID = n.RemoteDeviceID.value_or(""),
                          .PeerAddr = n.PeerAddr,
                          .AddressFamily = n.AddressFamily,
                          .ASNumber = n.ASNumber,
                          .VRFName = n.VRFName});
  if (auto st = bus::PublishJSON(mb_, "lantix.eigrp.neighbor.diff." + net->ID, ev); !st)
    log_.Warn("eigrp: publish neighbor-down diff failed", {logging::Err(st.error()), String("target", t.Hostname)});
}

// With symptom true the device itself reported no EIGRP; with false, recording ended. The first is
// news about the network, so it records an empty route snapshot and announces lost neighbours; the
// second only closes the history. False as a result means that the retirement is still owed.
bool Poller::retireEigrpDevice(const Context& ctx, targetState& st, bool symptom) {
  const store::SNMPTarget& t = st.target;
  if (t.DeviceID.empty()) return true;
  auto lock = eigrpHistoryDeviceLock(t.DeviceID);
  std::lock_guard held_lock(*lock);
  eigrpPlacements held;
  bool clean_before = false;
  {
    std::lock_guard l(eigrp_.mu);
    if (auto it = eigrp_.deviceCtxs.find(t.DeviceID); it != eigrp_.deviceCtxs.end() && it->second)
      held = *it->second;
    clean_before = eigrp_.retireClean.contains(t.DeviceID);
  }
  // An unrecorded device comes through here on each poll. Once it has been cleaned and nothing is
  // held for it, this return spares the database.
  if (!symptom && held.empty() && clean_before) return true;
  // The sweeps below remove every row last seen before this instant, by the clock
  // that stamped them.
  auto db_now = eigrpDatabaseNow(ctx, t);
  if (!db_now) return false;
  // One instant serves as the end of the history and as the cut-off of both sweeps, so the two
  // agree about when the state ended.
  const Time now = *db_now;
  bool result = true;
  auto close = [&](const char* msg) {
    if (auto c = store_.CloseEigrpRouteSnapshotCoverage(ctx, t.DeviceID, now); !c) {
      log_.Warn(msg, {logging::Err(c.error()), String("target", t.Hostname)});
      return false;
    }
    std::lock_guard l(eigrp_.mu);
    eigrp_.historyOpen[t.DeviceID] = false;
    return true;
  };
  if (!symptom) {
    // No empty snapshot is written here: the routes may well still exist, they are just no longer
    // watched, so the coverage simply ends now.
    if (eigrpHistoryMayBeOpen(ctx, t, now)) result = close("eigrp: close route-history coverage failed");
  } else {
    std::vector<std::string> scope = eigrpScopeAreaIDs(held);
    auto latest = store_.GetLatestEigrpRouteSnapshot(ctx, t.DeviceID);
    if (!latest && !store::IsError(latest.error(), store::ErrEigrpHistoryNotCovered())) {
      log_.Warn("eigrp: read durable history scope for deconfiguration failed",
                {logging::Err(latest.error()), String("target", t.Hostname)});
      close("eigrp: close coverage after unreadable deconfiguration scope failed");
      scope.clear();
      result = false;
    } else if (latest) {
      // The union covers areas that either memory or the last snapshot knows: held {A} and stored
      // {A, B} give {A, B}, so the empty snapshot ends the routes in both.
      std::set<std::string> u(scope.begin(), scope.end());
      u.insert(latest->ScopeAreaIDs.begin(), latest->ScopeAreaIDs.end());
      scope.assign(u.begin(), u.end());
    }
    if (!scope.empty()) {
      // An empty route list with the same instant as walk start and observation time states that
      // the device has no routes from now on.
      auto snap = store::NewEigrpRouteSnapshot(t.DeviceID, now, now, scope, {});
      if (!snap) {
        log_.Warn("eigrp: build empty route snapshot failed", {logging::Err(snap.error()), String("target", t.Hostname)});
        result = false;
      } else if (auto rec = store_.RecordEigrpRouteSnapshot(ctx, &*snap, eigrpHistoryCoverage(t.DeviceID)); rec) {
        std::lock_guard l(eigrp_.mu);
        eigrp_.historyOpen[t.DeviceID] = true;
      } else {
        log_.Warn("eigrp: persist empty route snapshot failed", {logging::Err(rec.error()), String("target", t.Hostname)});
        // If the empty snapshot cannot be stored, the old coverage is ended instead, so that the
        // previous routes do not go on counting as confirmed.
        close("eigrp: close coverage after empty snapshot failure failed");
        result = false;
      }
    }
  }
  eigrpPlacements to_clear = held;
  if (to_clear.empty()) {
    if (clean_before) return result;
    // Must run before the neighbour sweep below, because the placements are worked out from the
    // very rows that the sweep deletes.
    auto live = eigrpPlacementsFromLiveState(ctx, t.DeviceID);
    if (!live) {
      log_.Warn("eigrp: read live state for retirement failed", {logging::Err(live.error()), String("target", t.Hostname)});
      return false;
    }
    to_clear = *live;
    if (!to_clear.empty()) {
      std::lock_guard l(eigrp_.mu);
      // Kept in memory at once: if a later step fails after the neighbours are gone, the next
      // attempt could no longer find these areas in the database.
      eigrp_.deviceCtxs[t.DeviceID] = eigrp_.Share(to_clear);
    }
  }
  auto removed = store_.RemoveStaleSNMPEigrpNeighbors(ctx, t.DeviceID, now);
  if (!removed) {
    log_.Warn("eigrp: retire sweep failed", {logging::Err(removed.error()), String("target", t.Hostname)});
    return false;
  }
  if (!removed->empty()) {
    log_.Info("eigrp: adjacencies retired", {String("target", t.Hostname),
                                             Int("removed", static_cast<int64_t>(removed->size())),
                                             logging::Bool("symptom", symptom)});
    // Ending the recording says nothing about the adjacencies themselves, so no "down" is
    // announced in that case.
    if (symptom) publishEigrpNeighborDown(t, *removed);
  }
  if (auto r = store_.RemoveStaleSNMPEigrpRoutes(ctx, t.DeviceID, now); !r) {
    log_.Warn("eigrp: retire route sweep failed", {logging::Err(r.error()), String("target", t.Hostname)});
    return false;
  }
  // The areas are drawn again without this device; a failed publication keeps the
  // retirement owed so the engine does not keep its adjacencies.
  if (!to_clear.empty()) result = publishEigrpTopologySnapshots(ctx, to_clear) && result;
  // The device is forgotten only when all steps succeeded. Dropping its set makes a later pass
  // treat it as new, and the clean mark enables the early return above.
  if (result) {
    std::lock_guard l(eigrp_.mu);
    eigrp_.deviceCtxs.erase(t.DeviceID);
    eigrp_.retireClean[t.DeviceID] = true;
  }
  return result;
}

// ---- the pass ----

std::optional<store::EigrpNeighbor> assembleEigrpNeighbor(const snmp::eigrpPeerRow& row,
                                                          const std::map<uint64_t, std::string>& vpn_names,
                                                          const std::string& device_id) {
  // Only IPv4 (1) and IPv6 (2) rows with a decoded address become neighbours; the address is what
  // identifies the peer in later lookups.
  if ((row.addrType != 1 && row.addrType != 2) || !row.hasAddr) return std::nullopt;
  store::EigrpNeighbor n;
  n.DeviceID = device_id;
  n.PeerAddr = row.peerAddr;
  n.AddressFamily = row.addrType == 1 ? "ipv4" : "ipv6";
  n.ASNumber = static_cast<int64_t>(row.asNumber);
  n.VRFName = VrfOf(vpn_names, row.vpnID);
  n.Uptime = row.upTime;
  // An index of zero or below is not an interface, so the field stays unset rather than being
  // matched with layer-2 rows.
  if (row.ifIndex > 0) n.LocalIfIndex = static_cast<int>(row.ifIndex);
  n.HoldTime = static_cast<int>(row.holdTime);
  n.SRTTMs = static_cast<int>(row.srtt);
  n.RTOMs = static_cast<int>(row.rto);
  return n;
}

std::optional<store::EigrpRoute> assembleEigrpRoute(const snmp::eigrpRouteRow& row,
                                                    const std::map<uint64_t, std::string>& vpn_names,
                                                    const std::string& device_id) {
  // A row that could not be decoded in full gives nothing, and persistEigrpRoutes takes that as a
  // reason to keep the walk out of history.
  if (!row.valid || row.af.empty() || row.destPrefix.empty()) return std::nullopt;
  store::EigrpRoute r;
  r.DeviceID = device_id;
  r.AddressFamily = row.af;
  r.ASNumber = static_cast<int64_t>(row.asNumber);
  r.VRFName = VrfOf(vpn_names, row.vpnID);
  r.DestPrefix = row.destPrefix;
  r.NextHop = row.nextHop;
  r.NextHopInterface = row.nextHopInterface;
  r.RouteOrigin = row.routeOrigin;
  r.Active = row.active;
  r.StuckInActive = row.sia;
  r.Successors = static_cast<int>(row.successors);
  // The feasible distance needs a successor to mean anything: 3072 with one successor is stored,
  // while 3072 with none, or the saturated value, stays unset.
  if (row.fdistance != kSaturated && row.successors > 0) r.FDistance = row.fdistance;
  if (row.hasCDistance && row.cdistance != kSaturated) r.ComputedDistance = row.cdistance;
  if (row.hasRDistance && row.rdistance != kSaturated) r.ReportedDistance = row.rdistance;
  return r;
}

void attachEigrpRIBSet(store::EigrpRoute& r, const std::optional<std::map<std::string, std::vector<std::string>>>& sets,
                       const std::map<std::string, std::string>& neighbour_by_peer) {
  // The next-hop sets come from ipCidrRouteTable, an IPv4 table whose rows name no VRF, so they
  // can speak only for IPv4 routes of the default VRF with a real next hop.
  const bool applicable = r.AddressFamily == "ipv4" && !r.NextHop.empty() && r.NextHop != "0.0.0.0" &&
                          (r.VRFName.empty() || r.VRFName == "default");
  if (!applicable) {
    r.RIBEvidence = std::string(store::kRIBEvidenceNotApplicable);
    return;
  }
  // No sets means that the walk failed. The route is then marked as lacking evidence, and
  // Installed is left alone instead of being set to false.
  if (!sets) {
    r.RIBEvidence = std::string(store::kRIBEvidenceUnavailable);
    return;
  }
  r.RIBEvidence = std::string(store::kRIBEvidenceComplete);
  std::vector<store::EigrpAltNextHop> alts;
  bool installed = false;
  if (auto it = sets->find(r.DestPrefix); it != sets->end())
    for (const auto& hop : it->second) {
      auto dev = neighbour_by_peer.find(Lower(hop));
      alts.push_back({hop, dev == neighbour_by_peer.end() ? "" : dev->second});
      if (Lower(hop) == Lower(r.NextHop)) installed = true;
    }
  r.AltNextHops = std::move(alts);
  r.Installed = installed;
}

std::pair<std::vector<store::EigrpRoute>, bool> Poller::persistEigrpRoutes(
    const Context& ctx, const store::SNMPTarget& t, const std::vector<snmp::eigrpRouteRow>& rows, bool walk_ok,
    bool complete, const std::map<uint64_t, std::string>& vpn_names, const eigrpPlacements& placements,
    const std::map<std::string, std::string>& neighbour_by_peer,
    const std::optional<std::map<std::string, std::vector<std::string>>>& rib,
    const std::optional<snmp::eigrpIPv6RIB>& rib6, Time pass_start) {
  // Two separate verdicts are kept. "eligible" means the walk is faithful enough for history, and
  // it drops on the smallest gap; "all" means no row was cut off by the cap, and it decides on the
  // sweep of live rows.
  bool eligible = walk_ok && complete;
  size_t written = 0;
  bool all = true;
  std::vector<store::EigrpRoute> out;
  for (const auto& row : rows) {
    if (written >= kEigrpRouteCap) {
      log_.Warn("eigrp: route cap reached; remaining routes skipped (sweep suppressed)",
                {String("target", t.Hostname), Int("cap", static_cast<int64_t>(kEigrpRouteCap))});
      // Rows past the cap are never refreshed, so a sweep would delete routes that the device
      // still has.
      all = false;
      break;
    }
    auto r = assembleEigrpRoute(row, vpn_names, t.DeviceID);
    if (!r) {
      eligible = false;
      continue;
    }
    if (auto p = placements.find({row.vpnID, row.asNumber}); p != placements.end()) {
      r->ProtocolInstanceID = p->second.piID;
      if (p->second.areaDBID.empty()) eligible = false;
    } else {
      // The route is still written, only without a protocol instance; history needs an area for
      // each route, so the walk no longer qualifies.
      eligible = false;
    }
    if (!r->NextHop.empty())
      if (auto it = neighbour_by_peer.find(Lower(r->NextHop)); it != neighbour_by_peer.end())
        r->NextHopDeviceID = it->second;
    // The neighbour map must be complete by now: both the next hop above and the alternatives here
    // get their device ids from it.
    attachEigrpRIBSet(*r, rib, neighbour_by_peer);
    snmp::attachEigrpIPv6RIB(rib6 ? &*rib6 : nullptr, *r, row.vpnID, row.asNumber);
    out.push_back(std::move(*r));
    ++written;
  }
  // Written in multi-row statements; a chunk the database refuses is written again
  // route by route, so one bad row costs only itself (and the walk's history).
  constexpr size_t kChunk = 1000;
  for (size_t at = 0; at < out.size(); at += kChunk) {
    // The last chunk is shorter: 2500 routes go out as 1000, 1000 and 500.
    std::span<const store::EigrpRoute> chunk(out.data() + at, std::min(kChunk, out.size() - at));
    if (store_.UpsertEigrpRoutesFromSNMP(ctx, chunk)) continue;
    eligible = false;
    for (const auto& r : chunk)
      if (auto st = store_.UpsertEigrpRouteFromSNMP(ctx, r); !st) {
        log_.Warn("eigrp: persist route failed",
                  {logging::Err(st.error()), String("target", t.Hostname), String("dest", r.DestPrefix)});
        --written;
      }
  }
  // Removes rows that this pass did not refresh, that is, those last seen before pass_start. The
  // caller passes walk_ok as false when it has no database time, which also holds the sweep back.
  if (walk_ok && all) {
    auto swept = store_.RemoveStaleSNMPEigrpRoutes(ctx, t.DeviceID, pass_start);
    if (!swept) {
      log_.Warn("eigrp: route stale sweep failed", {logging::Err(swept.error()), String("target", t.Hostname)});
      eligible = false;
    } else if (*swept > 0) {
      log_.Debug("eigrp: swept stale routes", {String("target", t.Hostname), Int("removed", *swept)});
    }
  }
  if (written > 0)
    log_.Debug("eigrp: topo routes discovered", {String("target", t.Hostname), Int("routes", static_cast<int64_t>(written))});
  // The list may contain routes that the database refused, so use it for history only when the
  // flag is true; a refused chunk has already cleared it.
  return {std::move(out), eligible && all};
}

// An interface identifies a remote device only if all its rows agree: index 7 seen twice with A
// gives A, while 7 with A and with B, as on a shared LAN, gives nothing.
std::map<int64_t, std::string> eigrpRemoteByIfIndex(const std::vector<store::L2Neighbor>& rows) {
  std::map<int64_t, std::string> out;
  std::set<int64_t> ambiguous;
  for (const auto& r : rows) {
    if (!r.LocalIfIndex || !r.RemoteDeviceID || r.RemoteDeviceID->empty()) continue;
    auto [it, fresh] = out.emplace(*r.LocalIfIndex, *r.RemoteDeviceID);
    if (!fresh && it->second != *r.RemoteDeviceID) ambiguous.insert(*r.LocalIfIndex);
  }
  // Erased after the loop, not in it; otherwise a third row for the same interface could put an
  // entry back.
  for (int64_t ifx : ambiguous) out.erase(ifx);
  return out;
}

// Returns the number of neighbours stored, or an error if a table walk that it relies on failed.
// Neighbours come before routes, since routes take device ids from them, and sweeps come after the
// writes, since they remove what was not refreshed.
Result<int> Poller::pollEIGRPWithRoute(const Context& ctx, snmp::client::SNMPClient& c, targetState& st,
                                       bool discovery, bool route_walk) {
  store::SNMPTarget& t = st.target;
  const logging::Field tgt = String("target", t.Hostname);
  // 1-2. Recorders.
  auto [recorders, loaded] = eigrpRecordersFor(t.DeviceID);
  // No recorder list is loaded yet, so it is unknown whether the device is recorded; nothing is
  // read and nothing is retired.
  if (!loaded) return 0;
  if (recorders.empty() && !cachedNetwork(t.DeviceID))
    if (auto seed = eigrpSeedRecorderFor(t.Hostname)) recorders = {*seed};
  if (recorders.empty()) {
    // A walk owed to a device that is no longer recorded would never be made, so the debt is
    // dropped along with the state.
    st.eigrpForceRouteWalk = false;
    retireEigrpDevice(ctx, st, false);
    return 0;
  }
  // 3-4. Pass kind and cadence.
  bool known;
  {
    std::lock_guard l(eigrp_.mu);
    known = !t.DeviceID.empty() && eigrp_.deviceCtxs.contains(t.DeviceID);
  }
  // A device is new if memory holds no placements for it, as after a start or a retirement. It
  // then gets a full pass and a route walk whatever its timers say.
  const bool is_new = !known;
  const bool full = discovery || is_new;
  const nanoseconds override_iv = eigrpRouteWalkOverride(t.DeviceID);
  nanoseconds interval = kEigrpDefaultInterval;
  if (override_iv.count() != 0) {
    interval = override_iv;
  } else if (auto n = cachedNetwork(t.DeviceID); n && n->DiscoveryIntervalHours >= 1) {
    interval = std::chrono::hours(n->DiscoveryIntervalHours);
  }
  // Without an interval of its own the route walk goes along with discovery. With one, discovery
  // alone does not cause a walk and the stamp decides.
  const bool due = route_walk || is_new || st.eigrpForceRouteWalk.load() ||
                   (override_iv.count() == 0 && discovery) ||
                   (override_iv.count() > 0 && eigrpRouteWalkDue(t.DeviceID, interval, clock_->Now()));
  {
    std::lock_guard l(eigrp_.mu);
    // Rows are about to be written again, so the clean mark must go first; a later retirement
    // would otherwise return early and leave them behind.
    eigrp_.retireClean.erase(t.DeviceID);
  }
  // The same formula as eigrpHistoryCoverage, but applied to the interval chosen for this pass, so
  // a recorder change during the pass cannot mix two cadences.
  const nanoseconds coverage = std::max(interval, nanoseconds(0)) * 2 + std::chrono::minutes(10);
  if (due && metrics_ && metrics_->EigrpHistoryCadence)
    metrics_->EigrpHistoryCadence->WithLabelValues(t.Hostname)
        .Set(std::chrono::duration<double>(interval).count());
  // 5. VPN names.
  auto vpns = snmp::walkEigrpVpnNames(ctx, c);
  if (!vpns) return Fail(vpns.error().Wrapped("eigrp vpn table walk"));
  // The device answered and listed no EIGRP VPN, which is evidence that EIGRP is gone. A failed
  // walk returned above and leaves the stored state as it was.
  if (vpns->empty()) {
    st.eigrpForceRouteWalk = false;
    retireEigrpDevice(ctx, st, true);
    return 0;
  }
  // 6. Seed device.
  if (t.DeviceID.empty() && !ensureEigrpSeedDevice(ctx, st, recorders, c)) return 0;
  // 7. Peers. The pass's start is the database's clock: the rows it writes get
  // last_seen from that clock and the sweeps compare with it.
  std::optional<Time> pass_start = eigrpDatabaseNow(ctx, t);
  auto peers = snmp::walkEigrpPeers(ctx, c);
  // Returning here matters: going on with an empty peer list would let the neighbour sweep delete
  // all rows as stale.
  if (!peers) {
    log_.Warn("eigrp: cEigrpPeerTable walk failed; keeping last-known state", {logging::Err(peers.error()), tgt});
    return Fail(peers.error().Wrapped("eigrp peer table walk"));
  }
  // 8. Contexts.
  std::map<eigrpCtx, std::string> contexts;
  for (const auto& p : *peers)
    if (p.addrType == 1 || p.addrType == 2) contexts[{p.vpnID, p.asNumber}] = p.addrType == 1 ? "ipv4" : "ipv6";
  // 9. Route walk.
  std::vector<snmp::eigrpRouteRow> rows;
  bool walk_ok = false, complete = false;
  std::optional<Error> walk_err;
  std::optional<std::map<std::string, std::vector<std::string>>> rib;
  std::optional<snmp::eigrpIPv6RIB> rib6;
  if (due) {
    // The poller's clock is good enough here, since the value only measures a duration and is
    // never compared with stored rows.
    const Time walk_start = clock_->Now();
    auto topo = snmp::walkEigrpRoutes(ctx, c);
    const nanoseconds took = clock_->Now() - walk_start;
    if (metrics_) {
      const double secs = std::chrono::duration<double>(took).count();
      if (metrics_->EigrpRouteWalkDuration) metrics_->EigrpRouteWalkDuration->WithLabelValues(t.Hostname).Observe(secs);
      if (metrics_->EigrpRouteWalkLastDuration)
        metrics_->EigrpRouteWalkLastDuration->WithLabelValues(t.Hostname).Set(secs);
    }
    // Warns from half the interval upwards: with a 10-minute interval, a walk of 5 minutes or more
    // is reported.
    if (took * 2 >= interval)
      log_.Warn("eigrp: route walk duration approaches its configured interval; raise the interval",
                {tgt, logging::Duration("walk", took), logging::Duration("interval", interval)});
    if (!topo) {
      // The error is kept and returned at the very end, so that a failed topology walk does not
      // stop the neighbours and interfaces from being updated.
      walk_err = topo.error();
      log_.Warn("eigrp: cEigrpTopoTable walk failed; keeping last-known routes", {logging::Err(topo.error()), tgt});
    } else {
      rows = std::move(topo->rows);
      complete = topo->complete;
      walk_ok = true;
      if (!complete)
        log_.Warn("eigrp: cEigrpTopoTable is incomplete; updating live routes without confirming history", {tgt});
      if (auto r = snmp::walkIPCidrRouteNextHops(ctx, c); r) {
        rib = std::move(*r);
      } else {
        log_.Warn("eigrp: ipCidrRouteTable walk failed; keeping last-known RIB sets", {logging::Err(r.error()), tgt});
      }
      // A context can have routes but no peer at the moment. Adding it here gets it placed in step
      // 10; its routes would otherwise make the walk unfit for history.
      for (const auto& row : rows)
        if (row.valid && !row.af.empty()) contexts[{row.vpnID, row.asNumber}] = row.af;
      // IPv6 installation evidence only for one IPv6 process, in the default VPN: the
      // forwarding table does not say which process or VPN installed a route.
      std::optional<eigrpCtx> v6;
      bool v6_ok = true;
      int v6_count = 0;
      for (const auto& [cx, af] : contexts) {
        if (af != "ipv6") continue;
        auto name = vpns->find(cx.vpnID);
        if (name == vpns->end() || name->second != "default") {
          v6_ok = false;
          break;
        }
        ++v6_count;
        v6 = cx;
      }
      // Two IPv6 processes, or one in a named VPN, leave the forwarding table ambiguous, and rib6
      // then stays unset as it does after a failed walk.
      if (v6_ok && v6_count == 1 && complete) {
        if (auto got = snmp::walkEigrpIPv6RIB(ctx, c); got) {
          rib6 = snmp::eigrpIPv6RIB{
              .vpnID = v6->vpnID, .asNumber = v6->asNumber, .routes = std::move(*got), .viaDevice = {}, .peerVia = {}};
        } else {
          log_.Warn("eigrp: IPv6 RIB unavailable; keeping last-known installation evidence",
                    {logging::Err(got.error()), tgt});
        }
      }
    }
  }
  // 10. Placements.
  eigrpPlacements placements;
  // Passes that are full or walk routes write the hierarchy. A light pass uses the cache and
  // writes only if it covers fewer contexts than the peers show, as when a new AS appears.
  if (full || due) {
    placements = ensureEigrpHierarchy(ctx, t, contexts, *vpns);
  } else {
    placements = cachedEigrpPlacements(t.DeviceID, *peers).value_or(eigrpPlacements{});
    if (placements.size() < contexts.size()) placements = ensureEigrpHierarchy(ctx, t, contexts, *vpns);
  }
  // 11. Remote devices.
  std::optional<std::map<int64_t, std::string>> remote_by_if;
  // Unset means that the layer-2 rows could not be read; an empty map means that they were read
  // and give no clear remote device.
  if (auto l2 = store_.ListL2NeighborsByDevice(ctx, t.DeviceID); l2) remote_by_if = eigrpRemoteByIfIndex(*l2);
  // Has to happen before the routes are persisted, because that step reads the IPv6 evidence
  // prepared here.
  snmp::bindEigrpIPv6RIB(rib6 ? &*rib6 : nullptr, *peers, remote_by_if ? &*remote_by_if : nullptr);
  // 12. Neighbours.
  std::map<std::string, std::string> neighbour_by_peer;
  int written = 0;
  bool unresolved = false;
  for (const auto& row : *peers) {
    auto n = assembleEigrpNeighbor(row, *vpns, t.DeviceID);
    if (!n) continue;
    if (auto p = placements.find({row.vpnID, row.asNumber}); p != placements.end()) n->ProtocolInstanceID = p->second.piID;
    if (n->LocalIfIndex && remote_by_if)
      if (auto it = remote_by_if->find(*n->LocalIfIndex); it != remote_by_if->end()) n->RemoteDeviceID = it->second;
    // Peer addresses are lower-cased as keys, so that IPv6 next hops written in another case still
    // match on lookup.
    if (n->RemoteDeviceID && !n->RemoteDeviceID->empty())
      neighbour_by_peer[Lower(n->PeerAddr)] = *n->RemoteDeviceID;
    else
      unresolved = true;
    if (auto s = store_.UpsertEigrpNeighborFromSNMP(ctx, *n); !s) {
      log_.Warn("eigrp: persist neighbor failed", {logging::Err(s.error()), tgt, String("peer", n->PeerAddr)});
    } else {
      ++written;
    }
  }
  // One request is enough for the pass, however many peers lack a remote device.
  if (unresolved) maybeNudgeEigrpL2(t.DeviceID);
  // 14. Interfaces, in full passes.
  if (full) {
    auto states = snmp::walkEigrpInterfaces(ctx, c);
    if (!states) {
      log_.Warn("eigrp: cEigrpInterfaceTable walk failed", {logging::Err(states.error()), tgt});
    } else {
      ensureEigrpInterfaces(ctx, t, *peers, *states, placements);
      for (const auto& [ifx, s] : *states)
        if (auto u = store_.UpdateEigrpInterfaceState(ctx, t.DeviceID, static_cast<int>(ifx), s); !u)
          log_.Warn("eigrp: interface enrich failed", {logging::Err(u.error()), tgt, Int("ifindex", ifx)});
      // An empty answer does not trigger the sweep, and the cut-off lies 24 hours back, so an
      // interface missing from a few passes keeps its row.
      if (!states->empty() && pass_start) {
        auto swept = store_.RemoveStaleEigrpInterfaces(ctx, t.DeviceID, *pass_start - std::chrono::hours(24));
        if (!swept)
          log_.Warn("eigrp: stale interface sweep failed", {logging::Err(swept.error()), tgt});
        else if (*swept > 0)
          log_.Info("eigrp: swept interfaces no longer in the EIGRP process", {tgt, Int("removed", *swept)});
      }
    }
    if (remote_by_if && !remote_by_if->empty()) bindEigrpInterfacePeers(ctx, t, *remote_by_if);
  }
  // 15. Routes.
  if (due) {
    // Without the database's time no sweep can be placed safely: the walk is written
    // but neither swept nor recorded.
    auto [routes, eligible] = persistEigrpRoutes(ctx, t, rows, walk_ok && pass_start.has_value(), complete, *vpns,
                                                 placements, neighbour_by_peer, rib, rib6, pass_start.value_or(Time{}));
    // A failed walk counts as "timeout" or "failed" by its message. A walk that was read but may
    // not enter history is "partial", and that includes one made without a database time.
    if (metrics_ && metrics_->EigrpRouteWalks) {
      std::string result;
      if (walk_err)
        result = Lower(walk_err->message()).find("timeout") != std::string::npos ? "timeout" : "failed";
      else
        result = eligible ? "complete" : "partial";
      metrics_->EigrpRouteWalks->WithLabelValues(t.Hostname, result).Inc();
    }
    // pass_start is sure to hold a value here: without one, persistEigrpRoutes got walk_ok as
    // false and cannot have returned eligible.
    if (eligible) recordEigrpRouteHistory(ctx, t, std::move(routes), placements, coverage, *pass_start);
    // Stamped after failed walks too, so a device whose topology walk fails is tried again at the
    // next interval and not on each poll.
    setEigrpLastRouteWalk(t.DeviceID, {clock_->Now(), interval});
    st.eigrpForceRouteWalk = false;
  }
  // 16. Neighbour sweep.
  if (pass_start) {
    // Neighbours stored above were stamped after pass_start and stay. With a pass that began at
    // 12:00:00, a row refreshed at 12:00:03 is kept and one last seen at 11:55 is removed and
    // announced as down.
    auto removed = store_.RemoveStaleSNMPEigrpNeighbors(ctx, t.DeviceID, *pass_start);
    if (!removed) {
      log_.Warn("eigrp: stale sweep failed", {logging::Err(removed.error()), tgt});
    } else if (!removed->empty()) {
      log_.Info("eigrp: swept stale neighbors", {tgt, Int("removed", static_cast<int64_t>(removed->size()))});
      publishEigrpNeighborDown(t, *removed);
    }
  }
  // 17. Recorders and areas.
  stampEigrpRecorders(ctx, recorders, contexts, placements);
  markEigrpAreasLive(t.DeviceID, placements);
  (void)publishEigrpTopologySnapshots(ctx, eigrpPublicationSet(t.DeviceID, placements));
  if (written > 0)
    log_.Debug("eigrp: discovered via CISCO-EIGRP-MIB",
               {tgt, Int("neighbors", written), Int("vrfs", static_cast<int64_t>(vpns->size()))});
  // Reported only now, after neighbours, interfaces and topology have been brought up to date, so
  // the caller still learns that the routes were not read.
  if (walk_err) return Fail(walk_err->Wrapped("eigrp topology table walk"));
  return written;
}

}  // namespace lantix::snmppoller
