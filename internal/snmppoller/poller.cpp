/*
 * Keeps one running poll loop per enabled SNMP target, carries out single polls and turns their
 * results into stored status, events and alerts. syncTargets reads the wanted state from the
 * store, refreshes the cached snapshots and then starts, restarts or cancels loops to match. A
 * poll enters at pollOnce, which chooses the passes, lets runPasses talk to the device, may try a
 * fallback profile, and ends in the success path or in failover and recordFailure. Bus events
 * reach running loops as posted signals. mu_ guards the loop map and snapMu_ the snapshots, device
 * maps and boosts; code that needs both takes mu_ first.
 */
#include "internal/snmppoller/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/session.h"
#include "internal/snmppoller/loop.h"

namespace lantix::snmppoller {

using logging::Duration;
using logging::Int;
using logging::String;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kSysName0 = ".1.3.6.1.2.1.1.5.0";
constexpr std::string_view kAllZeroID = "00000000-0000-0000-0000-000000000000";
// Used by thresholdFor when the device has no cached network or the network's own threshold is
// below 1.
constexpr int kDefaultThreshold = 10;

// ---- executors ----

class WorkerPool final : public Executor {
 public:
  // A count of zero or less still gives one thread, so submitted work has something to run it.
  explicit WorkerPool(int workers) {
    for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { Work(); });
  }
  // A task already running is waited for by the join, while tasks still queued are dropped,
  // because a worker leaves as soon as it sees stop_. The pool must not be destroyed from one of
  // its own tasks: a thread cannot join itself.
  ~WorkerPool() override {
    {
      // stop_ changes under the mutex the workers test it with. Set without it, the change could
      // fall between a worker's test and its sleep, and the wake-up below would be lost.
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(std::function<void()> fn) override {
    {
      std::lock_guard l(mu_);
      // Work that arrives after the stop is dropped, and the caller is not told.
      if (stop_) return;
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  // Tasks are taken in the order of submission, but with several workers they overlap and may
  // finish in another order.
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [this] { return stop_ || !q_.empty(); });
        // Tested before the queue, so a stop wins over waiting tasks. Past this line the wait's
        // condition guarantees a task, which makes front() valid.
        if (stop_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // The lock is released by now, so other workers go on and a task may itself call Submit. An
      // exception must not leave the task: it would leave the thread's function too and end the
      // process.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Runs the task on the caller's thread before Submit returns. A caller must therefore not hold a
// non-recursive lock that the task takes.
class InlineExecutor final : public Executor {
 public:
  void Submit(std::function<void()> fn) override { fn(); }
};

// ---- the real SNMP session ----

class ClientSession final : public PollSession {
 public:
  // The session must not be null, since the other methods dereference it without a test;
  // DefaultSessionFactory builds this object only after the client was created.
  explicit ClientSession(std::unique_ptr<snmp::client::Session> s) : s_(std::move(s)) {}
  // Closing here ties the connection to the object's life: runPasses holds the session in a local,
  // so it is closed on whichever return ends the poll.
  ~ClientSession() override { s_->Close(); }
  Status Connect(const Context& ctx) override { return s_->Connect(ctx); }
  // The reference is valid only as long as this object lives.
  snmp::client::SNMPClient& Client() override { return *s_; }

 private:
  std::unique_ptr<snmp::client::Session> s_;
};

// The stand-in pass: one GET of sysName.0 per poll, whatever the poll's kind.
class StandInPasses final : public PollPasses {
 public:
  PassResult Discovery(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) override {
    return ReadSysName(ctx, st, c);
  }
  // Stands in for the counter pass: the one value read counts as its sample.
  PassResult Counters(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) override {
    PassResult r = ReadSysName(ctx, st, c);
    // Moving the value from Other to Samples, rather than copying it, keeps it from being counted
    // twice. pollOnce then sees samples above zero, as it would after a real counter read.
    r.Samples = r.Other;
    r.Other = 0;
    return r;
  }

 private:
  // Gives Other = 1 when a string came back and an all-zero result otherwise. There is no error
  // text here; runPasses decides whether a poll without data counts as failed.
  static PassResult ReadSysName(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) {
    PassResult r;
    auto pkt = c.Get(ctx, {std::string(kSysName0)});
    // The order matters: the packet is tested before it is read, and the list of variables before
    // its first element is.
    if (!pkt || pkt->ErrorStatus != 0 || pkt->Variables.empty()) return r;
    // A value of another type, such as one that says the object does not exist, leaves both the
    // stored name and the count untouched.
    if (const auto* s = std::get_if<std::string>(&pkt->Variables[0].Val)) {
      st.sysName = *s;
      r.Other = 1;
    }
    return r;
  }
};

// An absent value and an empty string become the same thing, so callers need a single empty()
// test.
std::string Str(const std::optional<std::string>& v) { return v.value_or(""); }

// Overwrites the target's inline credentials with the profile's and clears the kind the version
// does not use, so that old values cannot linger beside the new. A version other than v3 or v2c
// changes the version field alone. syncTargets applies this before it compares targets, so an
// edited profile shows up as a changed target.
void ApplyProfile(store::SNMPTarget& t, const store::SNMPCredentialProfile& p) {
  t.Version = p.Version;
  if (p.Version == "v3") {
    t.Community.clear();
    t.V3Config = store::SNMPV3{.User = p.V3User,
                               .AuthProto = p.V3AuthProto,
                               .AuthPass = p.V3AuthPass,
                               .PrivProto = p.V3PrivProto,
                               .PrivPass = p.V3PrivPass,
                               .ContextName = ""};
  } else if (p.Version == "v2c") {
    t.Community = p.Community;
    t.V3Config.reset();
  }
}

}  // namespace

std::unique_ptr<Executor> NewWorkerPool(int workers) { return std::make_unique<WorkerPool>(workers); }
std::unique_ptr<Executor> NewInlineExecutor() { return std::make_unique<InlineExecutor>(); }
std::unique_ptr<PollPasses> NewStandInPasses() { return std::make_unique<StandInPasses>(); }

SessionFactory DefaultSessionFactory() {
  // The network pointer may be null: runPasses passes null for a device without a cached network.
  return [](const store::SNMPTarget& t, const store::Network* n) -> Result<std::unique_ptr<PollSession>> {
    auto s = snmp::createSNMPClient(t, n);
    if (!s) return std::unexpected(s.error());
    return std::make_unique<ClientSession>(std::move(*s));
  };
}

// ---- plain functions ----

bool snmpTargetChanged(const store::SNMPTarget& a, const store::SNMPTarget& b) {
  // Compares what a running loop depends on; a difference makes syncTargets restart the loop. The
  // failure count and the stored effective interval are left out, as both change in normal running
  // and would otherwise cause restarts.
  if (a.Hostname != b.Hostname || a.Port != b.Port || a.Version != b.Version || a.Community != b.Community ||
      a.CredentialProfileID != b.CredentialProfileID || a.DeviceID != b.DeviceID ||
      a.HasAreaMembership != b.HasAreaMembership)
    return true;
  // Settles the case of one side having a v3 block and the other not, so that the block below may
  // dereference both after testing only one.
  if (a.V3Config.has_value() != b.V3Config.has_value()) return true;
  if (a.V3Config) {
    const auto &x = *a.V3Config, &y = *b.V3Config;
    if (x.User != y.User || x.AuthProto != y.AuthProto || x.AuthPass != y.AuthPass || x.PrivProto != y.PrivProto ||
        x.PrivPass != y.PrivPass)
      return true;
  }
  return false;
}

std::string resolveDisplayName(const std::string& hostname, const std::string& dns_name,
                               const std::string& router_id, const std::string& mode,
                               const std::string& system_id) {
  std::string ident = router_id;
  if ((router_id.starts_with("198.18.") || router_id.starts_with("198.19.")) && !system_id.empty())
    ident = system_id;
  if (mode == "router_id") return ident;
  if (mode == "hostname_ip") {
    if (!hostname.empty()) return hostname + " (" + ident + ")";
    if (!dns_name.empty()) return dns_name + " (" + ident + ")";
    return ident;
  }
  if (mode == "dns") {
    if (!dns_name.empty()) return dns_name;
    if (!hostname.empty()) return hostname;
    return ident;
  }
  // An empty or unknown mode ends here: hostname first, then DNS name, then the identifier.
  if (!hostname.empty()) return hostname;
  if (!dns_name.empty()) return dns_name;
  return ident;
}

// Tells whether a poll should be skipped because the target failed lately. The wait doubles with
// each failure: at an interval of 5 minutes, one failure gives 10 minutes, two give 20 and three
// give 40, while four would give 80 and are cut to an hour. *backoff is written whenever a wait
// was computed, also when it has already passed, but not on the early return.
bool backoffSkips(int failures, std::optional<Time> last_poll, nanoseconds interval, Time now,
                  nanoseconds* backoff) {
  if (failures <= 0 || !last_poll) return false;
  // Capping the exponent at 6 limits the factor to 64. Without it a long run of failures would
  // shift past the width of the integer.
  nanoseconds b = interval * (int64_t{1} << std::min(failures, 6));
  if (b > nanoseconds(1h)) b = 1h;
  if (backoff) *backoff = b;
  return now - *last_poll < b;
}

// ---- the poller ----

Poller::Poller(store::Store& st, bus::MessageBus& mb, snmp::PollerMetrics* metrics, PollerConfig cfg,
               logging::Logger log, Options opts)
    : store_(st),
      mb_(mb),
      log_(log.Component("snmp-poller")),
      metrics_(metrics),
      cfg_(cfg),
      opts_(std::move(opts)) {
  // Reads opts_ and not opts, which has been moved from by now.
  clock_ = opts_.clock ? opts_.clock : NewSystemClock();
  exec_ = opts_.executor ? opts_.executor : std::shared_ptr<Executor>(NewWorkerPool(opts_.workers));
  if (!opts_.sessions) opts_.sessions = DefaultSessionFactory();
  if (!opts_.passes) opts_.passes = NewStandInPasses();
  if (!opts_.jitter) {
    opts_.jitter = [](nanoseconds bound) {
      // One generator per thread, because worker threads may ask for jitter at the same time and a
      // shared engine would need a lock.
      thread_local std::mt19937_64 rng{std::random_device{}()};
      // The distribution needs a lower bound no greater than its upper one; a bound of 0 would ask
      // for the range 0 to -1. Otherwise the result lies between 0 and one nanosecond below the
      // bound.
      if (bound <= nanoseconds(0)) return nanoseconds(0);
      return nanoseconds(std::uniform_int_distribution<int64_t>(0, bound.count() - 1)(rng));
    };
  }
  l2Crawler_ = std::make_unique<L2Crawler>(store_, log, clock_);
  // Null means that no network list has been read yet, which cachedNetwork tests for. The fallback
  // map starts as an empty map instead, because getFallbackProfile dereferences it without a test.
  networkConfigs_ = nullptr;
  networkFallbackProfiles_ = std::make_shared<const std::map<std::string, store::SNMPCredentialProfile>>();
}

Poller::~Poller() {
  // Loops are cancelled before the executor is released, so that they are already told to stop
  // while its workers wind down.
  stopAll();
  // The pool joins its workers before the loops' owner goes.
  exec_.reset();
  // Timers that name this poller are stopped, and a clock of its own is joined, before
  // the members they touch go.
  {
    std::lock_guard l(sweepMu_);
    if (sweepTimer_) clock_->StopTimer(*sweepTimer_);
    sweepTimer_.reset();
  }
  {
    std::lock_guard s(snapMu_);
    for (const auto& [_, id] : boostedDevices_) clock_->StopTimer(id);
    boostedDevices_.clear();
  }
  clock_.reset();
}

Status Poller::Run(const Context& ctx) {
  log_.Info("SNMP poller starting");
  std::unique_ptr<bus::Subscription> boost_sub, disc_sub;
  // A failed subscription is not fatal: polling on the normal schedule goes on, only without the
  // signals from that subject.
  if (auto s = mb_.Subscribe("lantix.traffic.boost",
                             [this](const std::string& subj, std::string_view d) { handleBoostEvent(subj, d); });
      s) {
    boost_sub = std::move(*s);
  } else {
    log_.Warn("failed to subscribe to traffic boost subject", {logging::Err(s.error())});
  }
  if (auto s = mb_.Subscribe("lantix.snmp.discover_now",
                             [this](const std::string& subj, std::string_view d) { handleDiscoverEvent(subj, d); });
      s) {
    disc_sub = std::move(*s);
  } else {
    log_.Warn("failed to subscribe to SNMP discover subject", {logging::Err(s.error())});
  }

  // The first synchronisation finishes before the helper threads start, so they begin with
  // whatever snapshots it could load.
  syncTargets(ctx);

  // Each thread holds its own copy of the context, and this poller must outlive the threads. That
  // holds because Run joins the four of them before it returns.
  std::thread heartbeat([this, ctx] { runServiceHeartbeat(ctx); });
  std::thread crawl([this, ctx] { l2CrawlLoop(ctx); });
  std::thread resolution([this, ctx] { l2ResolutionSweepLoop(ctx); });
  std::thread eigrp_beat([this, ctx] { runEigrpAreaHeartbeat(ctx); });
  // Every sync_interval until cancellation, on this task.
  while (ctx.SleepFor(opts_.sync_interval)) syncTargets(ctx);

  stopAll();
  {
    std::lock_guard l(sweepMu_);
    if (sweepTimer_) clock_->StopTimer(*sweepTimer_);
    sweepTimer_.reset();
  }
  // The handlers capture this poller, so the subscriptions end before Run hands control back to
  // the owner.
  if (boost_sub) (void)boost_sub->Unsubscribe();
  if (disc_sub) (void)disc_sub->Unsubscribe();
  heartbeat.join();
  crawl.join();
  resolution.join();
  eigrp_beat.join();
  log_.Info("SNMP poller stopped");
  return Ok();
}

void Poller::runServiceHeartbeat(const Context& ctx) {
  // The payload does not change, so it is encoded once. The do-while sends the first heartbeat at
  // once and not after a full interval.
  const std::string payload = bus::EncodeJSON(bus::ServiceHeartbeat{.Service = "snmp-poller"});
  do {
    (void)mb_.Publish("lantix.service.heartbeat", payload);
  } while (ctx.SleepFor(opts_.heartbeat_interval));
}

// Goes from device to network ID to network and returns a copy, so the caller needs no lock and a
// later synchronisation cannot change it underneath. A gap at either step gives nullopt, which
// callers treat as "use the defaults".
std::optional<store::Network> Poller::cachedNetwork(const std::string& device_id) const {
  std::lock_guard l(snapMu_);
  if (!networkConfigs_) return std::nullopt;
  auto d = deviceNetworkID_.find(device_id);
  if (d == deviceNetworkID_.end()) return std::nullopt;
  auto n = networkConfigs_->find(d->second);
  if (n == networkConfigs_->end()) return std::nullopt;
  return n->second;
}

// Returns a profile only if the device's network names one and syncTargets could read it; a
// network whose profile failed to load has no entry in the map.
std::optional<store::SNMPCredentialProfile> Poller::getFallbackProfile(const std::string& device_id) const {
  std::lock_guard l(snapMu_);
  auto d = deviceNetworkID_.find(device_id);
  if (d == deviceNetworkID_.end()) return std::nullopt;
  auto p = networkFallbackProfiles_->find(d->second);
  if (p == networkFallbackProfiles_->end()) return std::nullopt;
  return p->second;
}

std::vector<std::string> Poller::cachedDeviceAreas(const std::string& device_id) const {
  if (device_id.empty()) return {};
  std::lock_guard l(snapMu_);
  auto it = deviceAreaIDs_.find(device_id);
  return it == deviceAreaIDs_.end() ? std::vector<std::string>{} : it->second;
}

std::string Poller::DisplayNameMode() const {
  std::lock_guard l(snapMu_);
  return displayNameMode_;
}

// Six hours without a cached network, otherwise the network's own setting with a floor of one
// hour.
nanoseconds Poller::discoveryInterval(const std::optional<store::Network>& n) const {
  if (!n) return 6h;
  if (n->DiscoveryIntervalHours < 1) {
    std::lock_guard l(snapMu_);
    // insert reports true only for a new key, so the warning appears once per network and kind
    // instead of at each calculation. The "/discovery" suffix keeps it apart from the layer-2
    // warning for the same network.
    if (clampLogged_.insert(n->ID + "/discovery").second)
      log_.Warn("stored discovery interval below 1 hour, using 1 hour",
                {String("network", n->ID), Int("hours", n->DiscoveryIntervalHours)});
    return 1h;
  }
  return std::chrono::hours(n->DiscoveryIntervalHours);
}

nanoseconds Poller::l2Interval(const std::optional<store::Network>& n) const {
  if (!n) return 6h;
  if (n->L2EnrichmentIntervalHours < 1) {
    std::lock_guard l(snapMu_);
    if (clampLogged_.insert(n->ID + "/l2").second)
      log_.Warn("stored layer-2 enrichment interval below 1 hour, using 1 hour",
                {String("network", n->ID), Int("hours", n->L2EnrichmentIntervalHours)});
    return 1h;
  }
  return std::chrono::hours(n->L2EnrichmentIntervalHours);
}

// A target outside the monitored areas runs on the layer-2 interval. For the others, a missing
// network or a setting of zero or less means five minutes, the same default as the 300 seconds in
// effectivePollIntervalSeconds.
nanoseconds Poller::counterInterval(const store::SNMPTarget& t, const std::optional<store::Network>& n) const {
  if (!t.HasAreaMembership) return l2Interval(n);
  if (n && n->CountersIntervalMinutes > 0) return std::chrono::minutes(n->CountersIntervalMinutes);
  return 5min;
}

// The number of seconds between polls as stored with the target. The work that is enabled decides
// it: counters first, then discovery for a target with an area, else layer-2 enrichment. With a
// 6-hour layer-2 interval this gives 21600; a dedicated route-walk interval of 15 minutes lowers
// it to 900.
int Poller::effectivePollIntervalSeconds(const store::SNMPTarget& t) const {
  const auto n = cachedNetwork(t.DeviceID);
  // The same condition as in pollOnce; if the two differed, the stored interval would describe
  // polls that are not made.
  const bool counters = t.HasAreaMembership && (!n || n->CountersEnabled);
  int64_t secs;
  if (counters) {
    secs = (n && n->CountersIntervalMinutes > 0) ? n->CountersIntervalMinutes * 60 : 300;
  } else if (t.HasAreaMembership) {
    secs = std::chrono::duration_cast<std::chrono::seconds>(discoveryInterval(n)).count();
  } else {
    secs = std::chrono::duration_cast<std::chrono::seconds>(l2Interval(n)).count();
  }
  // A recorder's own route-walk interval polls the target that often too.
  if (!t.DeviceID.empty())
    if (auto s = eigrpRouteScheduleFor(t.DeviceID); s.dedicated)
      secs = std::min<int64_t>(secs, std::chrono::duration_cast<std::chrono::seconds>(s.effective).count());
  // No result goes below 10 seconds, whatever the route-walk interval says.
  return static_cast<int>(std::max<int64_t>(secs, 10));
}

int Poller::thresholdFor(const std::string& device_id) const {
  auto n = cachedNetwork(device_id);
  return (n && n->SNMPAutoDisableThreshold >= 1) ? n->SNMPAutoDisableThreshold : kDefaultThreshold;
}

void Poller::syncTargets(const Context& ctx) {
  // On failure the method returns before it touches a loop. Treating the failure as an empty list
  // would cancel every running loop.
  auto listed = store_.ListEnabledSNMPTargets(ctx);
  if (!listed) {
    log_.Error("failed to list SNMP targets", {logging::Err(listed.error())});
    return;
  }
  std::vector<store::SNMPTarget>& targets = *listed;

  // Each distinct profile is read once per synchronisation.
  std::map<std::string, Result<store::SNMPCredentialProfile>> profiles;
  // Credentials are filled in before the comparison further down, so running and listed targets
  // are compared by what they would really send.
  for (auto& t : targets) {
    if (t.CredentialProfileID.empty()) continue;
    auto it = profiles.find(t.CredentialProfileID);
    if (it == profiles.end())
      it = profiles.emplace(t.CredentialProfileID, store_.GetSNMPCredentialProfile(ctx, t.CredentialProfileID)).first;
    // A failed lookup stays in the map as well, so a profile that cannot be read is tried once
    // however many targets name it, though each of them logs the warning.
    if (!it->second) {
      log_.Warn("failed to resolve credential profile, using inline credentials",
                {logging::Err(it->second.error()), String("target", t.Hostname),
                 String("profile", t.CredentialProfileID)});
      continue;
    }
    ApplyProfile(t, *it->second);
  }

  // A failed read or an empty value keeps the mode from the last synchronisation.
  if (auto mode = store_.GetSystemSetting(ctx, "display.device_name_mode"); mode && !mode->empty()) {
    std::lock_guard l(snapMu_);
    displayNameMode_ = *mode;
  }

  if (auto nets = store_.ListNetworks(ctx); nets) {
    // The new maps are built without the lock and then swapped in whole. Readers wait only for the
    // swap and cannot see a half-filled map. If the networks cannot be listed, the previous maps
    // stay in use.
    auto cfgs = std::make_shared<std::map<std::string, store::Network>>();
    auto fallbacks = std::make_shared<std::map<std::string, store::SNMPCredentialProfile>>();
    for (const auto& n : *nets) {
      (*cfgs)[n.ID] = n;
      const std::string fb = Str(n.SNMPFallbackCredentialProfileID);
      if (fb.empty()) continue;
      auto it = profiles.find(fb);
      // Shares the lookups made for the targets, so a profile used both ways is still read once.
      if (it == profiles.end()) it = profiles.emplace(fb, store_.GetSNMPCredentialProfile(ctx, fb)).first;
      if (it->second) (*fallbacks)[n.ID] = *it->second;
    }
    std::lock_guard l(snapMu_);
    networkConfigs_ = std::move(cfgs);
    networkFallbackProfiles_ = std::move(fallbacks);
  }

  if (auto recs = store_.ListEigrpRecorders(ctx); recs) {
    setEigrpRecorders(std::move(*recs));
  } else {
    log_.Warn("failed to list EIGRP recorders; keeping the last snapshot", {logging::Err(recs.error())});
  }

  // Networks and areas of every bound device: two set reads, whatever the count.
  std::vector<std::string> devices;
  for (const auto& t : targets)
    if (!t.DeviceID.empty()) devices.push_back(t.DeviceID);
  if (!devices.empty()) {
    // Both reads happen before the lock is taken, so readers of the snapshots do not wait for the
    // database.
    auto nets = store_.GetNetworkIDsForDevices(ctx, devices);
    auto areas = store_.ListAreaIDsForDevices(ctx, devices);
    int mapped = 0, missed = 0;
    {
      std::lock_guard l(snapMu_);
      for (const auto& d : devices) {
        // A device missing from the answer keeps its earlier mapping, as do all devices when the
        // read fails; such devices count as missed.
        if (nets && nets->contains(d)) {
          deviceNetworkID_[d] = nets->at(d);
          ++mapped;
        } else {
          ++missed;
        }
        // Areas work differently: after a successful read, a device without an entry gets an empty
        // list, which clears areas it has left. Only a failed read keeps the old list.
        if (areas) {
          auto it = areas->find(d);
          deviceAreaIDs_[d] = it == areas->end() ? std::vector<std::string>{} : it->second;
        }
      }
    }
    if (missed > 0) {
      log_.Info("device→network mapping refreshed",
                {Int("mapped", mapped), Int("missed", missed), Int("targets", targets.size())});
    } else if (mapped > 0) {
      log_.Debug("device→network mapping refreshed", {Int("mapped", mapped), Int("targets", targets.size())});
    }
  }

  // Only the intervals that differ from the stored ones travel: an unchanged fleet
  // costs no write at all.
  std::map<std::string, int> intervals;
  for (const auto& t : targets) {
    // This has to come after the snapshots were refreshed, because the interval is worked out from
    // them. A changed network setting then reaches the store in the same synchronisation.
    const int secs = effectivePollIntervalSeconds(t);
    if (secs != t.EffectiveIntervalSeconds) intervals[t.ID] = secs;
  }
  if (auto st = store_.UpdateSNMPTargetEffectiveIntervals(ctx, intervals); !st)
    log_.Error("failed to update effective intervals", {logging::Err(st.error())});

  // A listed (enabled) target at its auto-disable threshold was enabled again after
  // it was disabled: its loop starts anew, so that the count is reset and the alert
  // resolved, also when the loop that disabled it has not been stopped yet.
  std::unordered_set<std::string> reenabled;
  // Worked out before the locks below, since thresholdFor takes snapMu_ itself and the comparison
  // loop holds it throughout.
  for (const auto& t : targets) {
    if (t.ConsecutiveFailures >= thresholdFor(t.DeviceID)) reenabled.insert(t.ID);
  }
  std::lock_guard l(mu_);
  std::unordered_set<std::string> seen;
  seen.reserve(targets.size());
  // These point into targets, so that vector must not grow or shrink until the start loop is done.
  std::vector<store::SNMPTarget*> to_start;
  std::vector<std::shared_ptr<Loop>> to_notify;  // unchanged loops with a device
  std::unique_lock snap(snapMu_);
  for (auto& t : targets) {
    seen.insert(t.ID);
    auto it = targets_.find(t.ID);
    if (it != targets_.end()) {
      if (!snmpTargetChanged(it->second->target(), t) && !reenabled.contains(t.ID)) {
        if (!t.DeviceID.empty()) {
          // Written again for unchanged loops too, so the device leads to a target that is still
          // listed.
          deviceToTarget_[t.DeviceID] = t.ID;
          to_notify.push_back(it->second);
        }
        continue;
      }
      log_.Info("config changed, restarting poll loop", {String("target", t.Hostname)});
      // The old loop is cancelled here and its replacement made further down; the target may go
      // through this at a changed configuration or after being enabled again.
      it->second->Cancel();
      targets_.erase(it);
    }
    to_start.push_back(&t);
  }
  snap.unlock();
  // The schedule reads the snapshots, so this waits for their lock to be released.
  for (const auto& loop : to_notify)
    (void)notifyEigrpCadenceChange(&loop->State(), [&loop] { return loop->Post(Loop::kEigrpCfg); });
  // The batch is the loops started in this synchronisation, so their first polls
  // spread over one interval however many loops stopped meanwhile.
  const int batch = static_cast<int>(to_start.size());
  int index = 0;
  for (store::SNMPTarget* tp : to_start) {
    store::SNMPTarget& t = *tp;
    const int threshold = thresholdFor(t.DeviceID);
    // Both the running count and the stored one go back to zero. Otherwise the new loop would
    // begin at the threshold and its first failure would disable the target again. If the stored
    // reset fails, the loop still starts from zero.
    if (t.ConsecutiveFailures >= threshold) {
      log_.Info("re-enabled target had auto-disable failures, resetting counter and resolving alert",
                {String("target", t.Hostname), Int("failures", t.ConsecutiveFailures)});
      if (auto st = store_.ResetSNMPTargetFailures(ctx, t.ID); !st)
        log_.Error("failed to reset failure counter", {logging::Err(st.error()), String("target", t.Hostname)});
      t.ConsecutiveFailures = 0;
      resolveAutoDisableAlert(ctx, t);
    }
    // Position and batch size let the loop place its first poll. With three loops to start they
    // receive 0, 1 and 2 of 3.
    auto loop = std::make_shared<Loop>(*this, t, ctx, index, batch);
    targets_[t.ID] = loop;
    if (!t.DeviceID.empty()) {
      std::lock_guard s(snapMu_);
      deviceToTarget_[t.DeviceID] = t.ID;
    }
    loop->Start();
    log_.Info("started polling target", {String("target", t.Hostname), String("device", t.RouterID)});
    ++index;
  }
  // Running after the starts, this removes the loops whose target is no longer listed: deleted
  // targets and disabled ones, including those autoDisableTarget switched off.
  for (auto it = targets_.begin(); it != targets_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->Cancel();
    // Copied before the entry is erased, as the steps below still need it.
    const std::string dev = it->second->DeviceID();
    if (!dev.empty()) {
      {
        std::lock_guard s(snapMu_);
        auto d = deviceToTarget_.find(dev);
        // Erased only if the entry still names this target. When a device has moved from target A
        // to target B, the code above has already pointed it at B, and that entry must survive the
        // removal of A.
        if (d != deviceToTarget_.end() && d->second == it->first) deviceToTarget_.erase(d);
      }
      // Coverage ends by the clock that stamps the history, as the walks do.
      auto at = store_.DatabaseTime(ctx);
      closeEigrpRouteHistory(ctx, dev, at ? *at : clock_->Now());
    }
    log_.Info("stopped polling target", {String("target", it->second->target().Hostname)});
    it = targets_.erase(it);
  }
  if (metrics_) metrics_->TargetsActive->Set(static_cast<double>(targets_.size()));
}

// Cancels and forgets the loops. A second call finds the map empty, so Run and the destructor may
// both make it.
void Poller::stopAll() {
  std::lock_guard l(mu_);
  for (auto& [_, loop] : targets_) loop->Cancel();
  targets_.clear();
  if (metrics_) metrics_->TargetsActive->Set(0);
}

size_t Poller::RunningLoops() const {
  std::lock_guard l(mu_);
  return targets_.size();
}

// Returns a copy taken under the lock, as failoverHost may change the host of a running target.
std::optional<store::SNMPTarget> Poller::RunningTarget(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return std::nullopt;
  return it->second->target();
}

std::map<std::string, std::vector<Time>> Poller::PollTimes() const {
  std::lock_guard l(pollLogMu_);
  return pollTimes_;
}

// Called before the device is contacted, so failed polls are recorded as well. Nothing is kept
// unless recordPollTimes_ is set, which otherwise saves the map from growing with each poll.
void Poller::notePoll(const std::string& target_id, Time at) {
  std::lock_guard l(pollLogMu_);
  if (recordPollTimes_) pollTimes_[target_id].push_back(at);
}

// Takes the two locks one after the other and not nested: syncTargets takes snapMu_ while it holds
// mu_, and nesting them the other way round here could deadlock. The shared pointer keeps the loop
// object alive if a synchronisation drops it from the map in the meantime.
std::shared_ptr<Loop> Poller::findLoop(const std::string& device_id) {
  std::string target_id;
  {
    std::lock_guard s(snapMu_);
    auto it = deviceToTarget_.find(device_id);
    if (it == deviceToTarget_.end()) return nullptr;
    target_id = it->second;
  }
  std::lock_guard l(mu_);
  auto it = targets_.find(target_id);
  return it == targets_.end() ? nullptr : it->second;
}

// ---- boosts and on-demand discovery ----

void Poller::handleBoostEvent(const std::string&, std::string_view payload) {
  // Registers, renews or cancels boosts for the devices of one event. A boost is recorded even for
  // a device without a loop, so isDeviceBoosted can already answer for a target started later.
  auto ev = bus::DecodeJSON<bus::TrafficBoostEvent>(payload);
  if (!ev) {
    log_.Warn("failed to decode traffic boost event", {logging::Err(ev.error())});
    return;
  }
  for (const auto& dev : ev->DeviceIDs) {
    if (ev->Action == bus::kTrafficUnboost) {
      cancelBoost(dev);
      continue;
    }
    // A time of zero or less means 60 seconds, so no boost is without an end.
    const nanoseconds ttl = ev->TTLSec > 0 ? nanoseconds(std::chrono::seconds(ev->TTLSec)) : nanoseconds(60s);
    {
      std::lock_guard s(snapMu_);
      auto it = boostedDevices_.find(dev);
      const bool existed = it != boostedDevices_.end();
      // Renewal replaces the timer instead of adding one: a boost of 60 seconds renewed after 40
      // ends at 100, not at 60.
      if (existed) clock_->StopTimer(it->second);
      // The expiry removes the boost only while it is still this timer's.
      auto id = std::make_shared<TimerID>(0);
      *id = clock_->AfterFunc(ttl, [this, dev, id] {
        std::lock_guard s2(snapMu_);
        auto b = boostedDevices_.find(dev);
        if (b != boostedDevices_.end() && b->second == *id) boostedDevices_.erase(b);
      });
      boostedDevices_[dev] = *id;
      if (!existed)
        log_.Info("traffic boost registered", {String("device_id", dev), Duration("ttl", ttl)});
    }
    // Done after the block above has released snapMu_, because findLoop takes it again. The signal
    // goes out on a renewal too.
    if (auto loop = findLoop(dev)) loop->Post(Loop::kBoost);
  }
}

// A device without a boost is passed over silently, so a repeated or late cancellation does no
// harm.
void Poller::cancelBoost(const std::string& device_id) {
  std::lock_guard s(snapMu_);
  auto it = boostedDevices_.find(device_id);
  if (it == boostedDevices_.end()) return;
  clock_->StopTimer(it->second);
  boostedDevices_.erase(it);
  log_.Info("traffic boost cancelled", {String("device_id", device_id)});
}

bool Poller::isDeviceBoosted(const std::string& device_id) {
  if (device_id.empty()) return false;
  std::lock_guard s(snapMu_);
  return boostedDevices_.contains(device_id);
}

// Returns how many loops took the signal, which can be fewer than are running, since a Post that
// returns false is not counted.
int Poller::signalAllTargets() {
  std::lock_guard l(mu_);
  int n = 0;
  for (auto& [_, loop] : targets_)
    if (loop->Post(Loop::kDiscover)) ++n;
  return n;
}

void Poller::handleDiscoverEvent(const std::string&, std::string_view payload) {
  auto ev = bus::DecodeJSON<bus::SNMPDiscoverEvent>(payload);
  if (!ev) {
    log_.Warn("failed to decode SNMP discover event", {logging::Err(ev.error())});
    return;
  }
  // A request for everything is complete in itself, so it schedules no later sweep.
  if (ev->All) {
    const int n = signalAllTargets();
    log_.Info("full interface-discovery sweep requested (manual trigger)", {Int("targets", n)});
    return;
  }
  int signalled = 0, unresolved = 0;
  for (const auto& dev : ev->DeviceIDs) {
    auto loop = findLoop(dev);
    bool known;
    {
      // Looked up separately because findLoop returns null in two cases: no target for the device,
      // or a target whose loop is not in the map. Only the first counts as unresolved.
      std::lock_guard s(snapMu_);
      known = deviceToTarget_.contains(dev);
    }
    if (!known) {
      ++unresolved;
      continue;
    }
    if (loop && loop->Post(Loop::kDiscover)) ++signalled;
  }
  if (signalled > 0) log_.Info("on-demand SNMP discovery requested by engine", {Int("targets", signalled)});
  if (unresolved > 0)
    log_.Debug("discover_now devices without an SNMP target — request dropped for those",
               {Int("unresolved", unresolved), Int("signaled", signalled)});
  // Scheduled whatever the counts say, so even devices that had no target at this moment get a
  // chance if a synchronisation adds one before the sweep runs.
  scheduleDiscoverySweep();
}

// Each call moves the sweep to 300 seconds from now. Requests at 0 and at 200 seconds therefore
// lead to a single sweep at 500, once the requests have calmed down.
void Poller::scheduleDiscoverySweep() {
  std::lock_guard l(sweepMu_);
  if (sweepTimer_) clock_->StopTimer(*sweepTimer_);
  auto id = std::make_shared<TimerID>(0);
  *id = clock_->AfterFunc(300s, [this, id] {
    {
      std::lock_guard l2(sweepMu_);
      // A callback that was already under way when its timer was replaced finds another ID, or
      // none, and leaves. The ID is written under sweepMu_, which this callback has just taken.
      if (!sweepTimer_ || *sweepTimer_ != *id) return;
      sweepTimer_.reset();
    }
    // Runs after sweepMu_ is released, so the signalling, which takes mu_, does not hold up new
    // requests.
    const int n = signalAllTargets();
    log_.Info("post-discovery interface sweep (debounced) — re-running discovery on all targets",
              {Int("targets", n)});
  });
  sweepTimer_ = *id;
}

void Poller::publishEnrichmentUpdated(const std::string& device_id, const std::string& host) {
  bus::EnrichmentUpdatedEvent ev{.Type = std::string(bus::kEnrichmentUpdatedType),
                                 .DeviceID = device_id,
                                 .Target = host,
                                 .Timestamp = clock_->Now()};
  if (auto st = bus::PublishJSON(mb_, "lantix.enrichment.updated", ev); !st)
    log_.Debug("failed to publish enrichment-updated event", {logging::Err(st.error())});
}

// ---- one poll ----

void Poller::pollOnce(const Context& ctx, targetState& st, bool discovery_requested) {
  // A reference and not a copy: failoverHost changes the host behind it during this method.
  const store::SNMPTarget& t = st.target;
  const auto net = cachedNetwork(t.DeviceID);
  // Discovery runs only when asked for, whereas counters run on every poll of a target with an
  // area, unless the network has them switched off. Without a cached network both count as
  // enabled.
  const bool discovery = discovery_requested && (!net || net->DiscoveryEnabled);
  const bool counters = t.HasAreaMembership && (!net || net->CountersEnabled);
  // A pending EIGRP route walk polls on its own when nothing else is due.
  const bool route_walk = !discovery && !counters && eigrpRouteWalkPending(st);
  if (!discovery && !counters && !route_walk) return;

  const Time start = clock_->Now();
  // The duration metric uses the steady clock, as clock_ may be supplied through the options and
  // need not follow real time.
  const auto wall_start = std::chrono::steady_clock::now();
  notePoll(t.ID, start);
  PollOutcome r = doPoll(ctx, st, discovery, counters, route_walk);
  // The fallback is tried only when the poll brought nothing and named an error. A poll that found
  // nothing but ended without an error stands as it is.
  if (r.interfaces == 0 && r.samples == 0 && !r.error.empty()) {
    auto fb = getFallbackProfile(t.DeviceID);
    // A fallback that is the target's own profile is not tried, as it would repeat the same
    // credentials.
    if (fb && fb->ID != t.CredentialProfileID) {
      log_.Info("primary credentials failed, retrying with fallback profile",
                {String("target", t.Hostname), String("fallback", fb->Name)});
      r = doPollWithProfile(ctx, st, discovery, counters, *fb, route_walk);
      if (r.interfaces > 0 || r.samples > 0)
        log_.Warn("fallback credentials succeeded — consider updating target's credential profile",
                  {String("target", t.Hostname), String("fallback", fb->Name)});
    }
  }
  // Copied before failover can change the hostname, so the metrics, the address marks and the
  // closing log line name the host that was polled.
  const std::string host = t.Hostname;
  if (metrics_) {
    metrics_->PollsTotal->WithLabelValues(host).Inc();
    metrics_->PollDuration->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
  }
  // This comes before any status is written, since an interrupted poll would otherwise be taken
  // for a device failure and counted towards disabling.
  if (ctx.Done()) return;  // cancelled mid-poll: the loop is gone, record nothing
  if (!r.error.empty()) {
    if (metrics_) metrics_->PollErrors->WithLabelValues(host).Inc();
    (void)store_.UpdateSNMPTargetStatus(ctx, t.ID, false, r.error, 0);
    // The failed address is marked before failoverHost asks the store for the device's management
    // address.
    if (!t.DeviceID.empty()) {
      (void)store_.MarkAddressFailed(ctx, t.DeviceID, host);
      failoverHost(ctx, st);
    }
    recordFailure(ctx, st, r.error);
    log_.Warn(fmt::format("poll failed [{}]: {}", host, r.error),
              {String("target", host), Duration("duration", clock_->Now() - start)});
    return;
  }
  (void)store_.UpdateSNMPTargetStatus(ctx, t.ID, true, "", discovery ? r.interfaces : -1);
  if (!t.DeviceID.empty()) (void)store_.MarkAddressReachable(ctx, t.DeviceID, host);
  // One good poll clears the whole count, so only failures in an unbroken row lead to disabling.
  if (st.consecutiveFailures > 0) {
    log_.Info("target recovered after consecutive failures",
              {String("target", host), Int("prev_failures", st.consecutiveFailures)});
    st.consecutiveFailures = 0;
  }
  st.lastPollTime = clock_->Now();
  log_.Debug("poll successful", {String("target", host)});
  if (discovery && r.interfaces > 0) publishEnrichmentUpdated(t.DeviceID, host);
}

Poller::PollOutcome Poller::doPoll(const Context& ctx, targetState& st, bool discovery, bool counters,
                                  bool route_walk) {
  return runPasses(ctx, st, st.target, discovery, counters, false, route_walk);
}

// Works on a copy, so the loop's target keeps its own credentials and the next poll starts with
// them again. The session is made from the copy, while the results still go into the shared state
// st.
Poller::PollOutcome Poller::doPollWithProfile(const Context& ctx, targetState& st, bool discovery, bool counters,
                                              const store::SNMPCredentialProfile& profile, bool route_walk) {
  store::SNMPTarget copy = st.target;
  copy.Version = profile.Version;
  if (profile.Version == "v3") {
    copy.Community.clear();
    copy.V3Config = store::SNMPV3{.User = profile.V3User,
                                  .AuthProto = profile.V3AuthProto,
                                  .AuthPass = profile.V3AuthPass,
                                  .PrivProto = profile.V3PrivProto,
                                  .PrivPass = profile.V3PrivPass,
                                  .ContextName = ""};
  } else if (profile.Version == "v2c") {
    copy.Community = profile.Community;
    copy.V3Config.reset();
  }
  return runPasses(ctx, st, copy, discovery, counters, true, route_walk);
}

// Opens a session for one poll and runs the wanted passes in turn. An empty error text in the
// result means success, and each failure returns zero counts with a text, which is what pollOnce
// tests before it tries the fallback. rec supplies the host and credentials, and st receives what
// the passes read.
Poller::PollOutcome Poller::runPasses(const Context& ctx, targetState& st, const store::SNMPTarget& rec,
                                      bool discovery, bool counters, bool fallback, bool route_walk) {
  const auto net = cachedNetwork(rec.DeviceID);
  auto session = opts_.sessions(rec, net ? &*net : nullptr);
  if (!session) {
    // A failure with fallback credentials is not logged here; its text goes back to pollOnce,
    // which reports the poll as a whole.
    if (!fallback)
      log_.Error(fmt::format("poll failed [{}]: create SNMP client", rec.Hostname),
                 {logging::Err(session.error()), String("target", rec.Hostname)});
    return {0, 0, session.error().message()};
  }
  if (auto c = (*session)->Connect(ctx); !c) {
    if (!fallback)
      log_.Error(fmt::format("poll failed [{}]: SNMP connect", rec.Hostname),
                 {logging::Err(c.error()), String("target", rec.Hostname)});
    return {0, 0, c.error().message()};
  }
  auto& client = (*session)->Client();
  const std::string no_data =
      fallback ? "fallback credentials also returned no data" : "no SNMP data returned (timeout or empty response)";
  // A device that answers nothing would take every pass's walks to their timeouts one
  // after another (tens of seconds a poll, so failover and disabling came late): one
  // GET tells first. An error status is an answer.
  if (auto alive = client.Get(ctx, {std::string(snmp::kProbeOID)}); !alive) {
    log_.Debug("device did not answer the liveness request; passes skipped",
               {String("target", rec.Hostname), logging::Err(alive.error())});
    // Only silence is "no data": an agent that answered with a fault (a wrong key, an
    // unknown user) has named the cause, and the cause is what the target records.
    const Code code = alive.error().code();
    if (code == Code::kDeadlineExceeded || code == Code::kCanceled) return {0, 0, no_data};
    return {0, 0, fallback ? "fallback credentials: " + alive.error().message() : alive.error().message()};
  }
  int interfaces = 0, samples = 0, other = 0;
  // With counters not wanted there is nothing to expect from them; if they are, the pass itself
  // says whether the target had something to read.
  bool nothing_to_poll = !counters;
  if (discovery) {
    PassResult d = opts_.passes->Discovery(ctx, st, client);
    interfaces = d.Interfaces;
    other += d.Other;
  }
  if (counters) {
    PassResult c = opts_.passes->Counters(ctx, st, client);
    samples = c.Samples;
    other += c.Other;
    nothing_to_poll = c.NothingToPoll;
  }
  {
    auto e = pollEIGRPWithRoute(ctx, client, st, discovery, route_walk);
    if (e) {
      other += *e;
      // In a poll made only for the route walk, that walk decides the result: success needs no
      // data count, and failure fails the poll. Beside other passes its failure is only logged,
      // and their results stand.
      if (route_walk) return {interfaces, samples, ""};
    } else if (route_walk) {
      return {0, 0, e.error().message()};
    } else {
      log_.Warn("eigrp pass failed", {logging::Err(e.error()), String("target", rec.Hostname)});
    }
  }
  // Finding no data is no error when none was expected, as when the counter pass reports nothing
  // to poll and no discovery was asked for. A discovery that yields nothing at all does fail. One
  // that yields no interfaces but one other value succeeds with a count of 0.
  const bool data = interfaces > 0 || samples > 0 || other > 0;
  if (data || (!discovery && nothing_to_poll)) return {interfaces, samples, ""};
  return {0, 0, no_data};
}

// Points the target at the management address the store now gives for the device. It leaves
// quietly if there is none or if it is the host already in use. The new host takes effect with the
// next poll.
void Poller::failoverHost(const Context& ctx, targetState& st) {
  const std::string dev = st.target.DeviceID;
  auto ips = store_.GetManagementIPs(ctx, {dev});
  if (!ips) return;
  auto it = ips->find(dev);
  if (it == ips->end() || it->second.empty()) return;
  std::string old_host;
  {
    // The hostname changes under mu_ because syncTargets and RunningTarget read the targets of
    // running loops under that lock. It is released before the store is called.
    std::lock_guard l(mu_);
    if (it->second == st.target.Hostname) return;
    old_host = st.target.Hostname;
    st.target.Hostname = it->second;
  }
  // Saving the new host keeps the stored target in line with the running one. If they differ, the
  // next synchronisation sees a changed hostname and restarts the loop.
  if (auto s = store_.UpdateSNMPTargetHostByDevice(ctx, dev, it->second); !s)
    log_.Debug("failover: failed to persist new poll host", {logging::Err(s.error())});
  log_.Info("management-address failover: switched SNMP poll host to next-best candidate",
            {String("device", st.target.RouterID), String("old_host", old_host), String("new_host", it->second)});
}

// ---- failures and automatic disabling ----

void Poller::recordFailure(const Context& ctx, targetState& st, const std::string& error_text) {
  st.consecutiveFailures++;
  st.lastPollTime = clock_->Now();
  log_.Warn(fmt::format("poll failed [{}] ({} consecutive)", st.target.Hostname, st.consecutiveFailures),
            {String("target", st.target.Hostname), Int("consecutive_failures", st.consecutiveFailures)});
  const int threshold = thresholdFor(st.target.DeviceID);
  // Tests for "below" and not for "equal", because maintenance can carry the count past the
  // threshold. With a threshold of 10 and a window covering failures 10 to 14, the fifteenth
  // failure, after the window, disables the target.
  if (st.consecutiveFailures < threshold) return;
  if (deviceInMaintenance(ctx, st.target.DeviceID)) {
    log_.Debug("auto-disable deferred: device is in a maintenance window",
               {String("target", st.target.Hostname), Int("failures", st.consecutiveFailures)});
    return;
  }
  autoDisableTarget(ctx, st, error_text);
}

// True if the device itself or one of its cached areas is in a maintenance window; the first match
// ends the search. A lookup that fails counts as no window.
bool Poller::deviceInMaintenance(const Context& ctx, const std::string& device_id) {
  const Time now = clock_->Now();
  auto in = store_.IsInMaintenanceWindow(ctx, "device", device_id.empty() ? std::string(kAllZeroID) : device_id, now);
  if (in && *in) return true;
  for (const auto& area : cachedDeviceAreas(device_id)) {
    auto a = store_.IsInMaintenanceWindow(ctx, "area", area, now);
    if (a && *a) return true;
  }
  return false;
}

// Disables the target and raises the alert in the store, then announces it. The loop is not
// stopped here: the next synchronisation no longer finds the target among the enabled ones and
// cancels it.
void Poller::autoDisableTarget(const Context& ctx, targetState& st, const std::string& error_text) {
  const store::SNMPTarget& t = st.target;
  log_.Warn("auto-disabling SNMP target after repeated failures",
            {String("target", t.Hostname), String("router_id", t.RouterID), Int("failures", st.consecutiveFailures)});
  const std::string name =
      resolveDisplayName(t.DeviceHostname, t.DeviceDNSName, t.RouterID, DisplayNameMode(), t.DeviceSystemID);
  store::AlertInstance inst;
  inst.RuleID = std::string(store::kSNMPTargetDisabledRuleID);
  inst.Severity = "warning";
  inst.Status = "firing";
  inst.Summary =
      fmt::format("SNMP target auto-disabled: {} ({}) — {} consecutive failures", name, t.Hostname, st.consecutiveFailures);
  inst.Detail = JSONValue(nlohmann::json{{"hostname", t.Hostname},
                                         {"router_id", t.RouterID},
                                         {"device_id", t.DeviceID},
                                         {"last_error", error_text},
                                         {"failures", st.consecutiveFailures}});
  // resolveAutoDisableAlert looks the alert up by this same prefix and ID. If the two forms
  // drifted apart, alerts would stay open after the target was enabled again.
  inst.EntityKey = "snmp_target:" + t.ID;
  inst.RouterID = t.RouterID;
  bool created = false;
  // Both writes share one transaction, so a target is not left disabled without its alert, nor an
  // alert raised for a target still enabled. The callback must use s and not store_ for its writes
  // to belong to it.
  auto tx = store_.WithTx(ctx, [&](store::Store& s) -> Status {
    if (auto d = s.DisableSNMPTarget(ctx, t.ID); !d) return d;
    auto c = s.CreateAlertInstance(ctx, inst);
    if (!c) return Fail(c.error());
    created = *c;
    return Ok();
  });
  if (!tx) {
    log_.Error("failed to auto-disable SNMP target", {logging::Err(tx.error()), String("target", t.Hostname)});
    return;
  }
  // The event follows only a committed transaction that created a new alert; when
  // CreateAlertInstance reports none was created, subscribers are not told again.
  if (!created) return;
  bus::AlertEvent ev{.Type = std::string(bus::kAlertFiredType),
                     .AlertID = inst.ID,
                     .RuleID = inst.RuleID,
                     .Severity = "warning",
                     .Status = "firing",
                     .AreaID = "",
                     .RouterID = t.RouterID,
                     .Summary = inst.Summary,
                     .CorrelationKey = "",
                     .FiredAt = inst.FiredAt,
                     .Timestamp = clock_->Now()};
  if (auto s = bus::PublishJSON(mb_, "lantix.alerts", ev); !s)
    log_.Warn("failed to publish auto-disable alert event", {logging::Err(s.error())});
}

// The counterpart of autoDisableTarget, called by syncTargets when a listed target is at its
// threshold. Without a firing alert to resolve there is nothing to do, and it returns without
// logging.
void Poller::resolveAutoDisableAlert(const Context& ctx, const store::SNMPTarget& t) {
  auto inst = store_.GetFiringAlertByEntityKey(ctx, std::string(store::kSNMPTargetDisabledRuleID), "snmp_target:" + t.ID);
  if (!inst) return;
  if (auto s = store_.ResolveAlert(ctx, inst->ID); !s) {
    log_.Error("failed to resolve auto-disable alert", {logging::Err(s.error()), String("target", t.Hostname)});
    // Nothing is published when the store could not resolve the alert, so subscribers do not see
    // it as closed while it is still stored as firing.
    return;
  }
  bus::AlertEvent ev{.Type = std::string(bus::kAlertResolvedType),
                     .AlertID = inst->ID,
                     .RuleID = std::string(store::kSNMPTargetDisabledRuleID),
                     .Severity = inst->Severity,
                     .Status = "resolved",
                     .AreaID = "",
                     .RouterID = t.RouterID,
                     .Summary = inst->Summary,
                     .CorrelationKey = "",
                     .FiredAt = inst->FiredAt,
                     .Timestamp = clock_->Now()};
  if (auto s = bus::PublishJSON(mb_, "lantix.alerts", ev); !s)
    log_.Warn("failed to publish alert resolution event", {logging::Err(s.error())});
  log_.Info("resolved auto-disable alert after re-enable", {String("target", t.Hostname), String("alert_id", inst->ID)});
}

}  // namespace lantix::snmppoller
