/*
 * Polls one router, or a whole domain through a `Crawler`, and turns what it reads into topology
 * snapshots and heartbeats on the message bus. `Run` sets the pace and `pollOnce` does the work:
 * compare SPF counters, walk, publish, then take fresh counters and save state. `lastSpfRuns_`
 * decides whether to walk and `topoHash_` whether to publish, so both are updated after
 * publication and depend on the list `publishResults` returns. The two maps travel through
 * `CollectorState` JSON, which the constructor restores and `saveState` writes. The store work on
 * area types and SNMP targets follows publication and logs its errors without failing the poll.
 */
#include "internal/ospfsnmp/collector.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "internal/base/json_bounded.h"
#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/snmp/discovery_events.h"
#include "internal/snmp/metrics.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"

namespace lantix::ospfsnmp {

namespace lg = logging;
using snmp::client::SNMPClient;
using snmp::client::Varbind;

// Fields at zero or empty are omitted because `DecodeCollectorState` leaves a missing key at the
// same default, so the round trip loses nothing. A state with Version 2, ConfigVersion 7 and no
// maps becomes {"config_version":7,"version":2}.
std::string EncodeCollectorState(const CollectorState& s) {
  nlohmann::json j = nlohmann::json::object();
  if (s.Version) j["version"] = s.Version;
  if (!s.SPFRuns.empty()) j["spf_runs"] = s.SPFRuns;
  if (!s.AreaSource.empty()) j["area_source"] = s.AreaSource;
  if (!s.TopoHash.empty()) j["topo_hash"] = s.TopoHash;
  if (!s.WalkReps.empty()) j["walk_reps"] = s.WalkReps;
  if (s.ConfigVersion) j["config_version"] = s.ConfigVersion;
  if (!s.CrawlUnprobed.empty()) j["crawl_unprobed"] = s.CrawlUnprobed;
  if (s.CrawlStall) j["crawl_stall"] = s.CrawlStall;
  return j.dump();
}

// Decoding is all or nothing: a value of the wrong type makes `get` throw, the catch turns that
// into `kInvalid`, and the partly filled state is dropped. Missing keys are fine and keep their
// defaults.
Result<CollectorState> DecodeCollectorState(std::string_view text) {
  auto j = ParseBoundedOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return Fail(Code::kInvalid, "collector state is not a JSON object");
  CollectorState s;
  try {
    if (j.contains("version")) s.Version = j["version"].get<int>();
    if (j.contains("spf_runs")) s.SPFRuns = j["spf_runs"].get<std::map<std::string, int64_t>>();
    if (j.contains("area_source")) s.AreaSource = j["area_source"].get<std::map<std::string, std::string>>();
    if (j.contains("topo_hash")) {
      // Integers above 2^53 parse as unsigned 64-bit numbers, never through a double.
      for (const auto& [k, v] : j["topo_hash"].items()) {
        // `get<uint64_t>` would quietly convert a floating-point number, giving a hash that
        // matches no topology, so a value such as 1.5 rejects the whole state instead.
        if (!v.is_number_integer()) return Fail(Code::kInvalid, "topo_hash value is not an integer");
        s.TopoHash[k] = v.get<uint64_t>();
      }
    }
    if (j.contains("walk_reps")) s.WalkReps = j["walk_reps"].get<std::map<std::string, uint32_t>>();
    if (j.contains("config_version")) s.ConfigVersion = j["config_version"].get<int64_t>();
    if (j.contains("crawl_unprobed")) s.CrawlUnprobed = j["crawl_unprobed"].get<std::vector<std::string>>();
    if (j.contains("crawl_stall")) s.CrawlStall = j["crawl_stall"].get<int>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Code::kInvalid, fmt::format("collector state: {}", e.what()));
  }
  return s;
}

Result<std::unique_ptr<SNMPClient>> ConnectDiscoveryClient(const Context& ctx, const std::string& address,
                                                           const snmp::DiscoveryConfig& cfg) {
  auto s = snmp::createDiscoveryClient(address, cfg);
  if (!s) return FailWrap(s.error(), "failed to create SNMP client");
  // `pollOnce` chooses its error text by testing whether the message starts with "failed to
  // connect", so this wording and that test have to change together.
  if (auto st = (*s)->Connect(ctx); !st) return FailWrap(st.error(), "failed to connect to SNMP target");
  return std::unique_ptr<SNMPClient>(std::move(*s));
}

// Matches on `PeerID`, so interfaces without a peer, and those of other routers, keep their
// values. If the neighbour map gives 7 for the peer, `IfIndex` becomes 7 and the address is looked
// up under 7; with no address there, the old `IPAddress` stays. `publishResults` calls this before
// hashing, so a corrected index or address counts as a topology change.
void repairPolledInterfaces(topology::Topology& t, const OSPFDiscoveryResult& res) {
  if (!res.IfIPv6Map || !res.NbrIfIndexMap) return;
  for (auto& i : t.Interfaces) {
    if (i.PeerID.empty() || i.RouterID != res.RouterID) continue;
    auto n = res.NbrIfIndexMap->find(i.PeerID);
    if (n == res.NbrIfIndexMap->end()) continue;
    i.IfIndex = n->second;
    if (auto a = res.IfIPv6Map->find(n->second); a != res.IfIPv6Map->end()) i.IPAddress = a->second;
  }
}

// The identity fields come from the configuration, while `AreaID` comes from the topology, because
// one collector may publish several areas. `publishResults` sets the truncation flag and the LSA
// count on the returned event, since they are known from the walk and not from the topology.
bus::TopologySnapshotEvent topologyToEvent(const topology::Topology& t, const snmp::DiscoveryConfig& cfg, Time now) {
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = now;
  ev.CollectorID = cfg.CollectorID;
  ev.Network = cfg.Network;
  ev.ASN = cfg.ASN;
  ev.Domain = cfg.Domain;
  ev.Protocol = cfg.Protocol;
  ev.ProcessID = FlexProcessID(cfg.ProcessID);
  ev.AddressFamily = cfg.AddressFamily;
  ev.AreaID = t.AreaID;
  topology::PopulateSnapshotEvent(ev, t);
  return ev;
}

DiscoveryCollector::DiscoveryCollector(snmp::DiscoveryConfig cfg, std::shared_ptr<bus::MessageBus> mb,
                                       store::Store* st, lg::Logger log, std::shared_ptr<Clock> clock)
    : cfg_(std::move(cfg)), mb_(std::move(mb)), st_(st), log_(log), clock_(std::move(clock)) {
  // Zero means unset for these settings. The defaults are filled in before `cfg_` is used anywhere
  // else, so the crawler's copy and the SNMP targets created later get them too.
  if (!clock_) clock_ = NewSystemClock();
  if (cfg_.Port == 0) cfg_.Port = 161;
  if (cfg_.PollInterval.count() == 0) cfg_.PollInterval = std::chrono::seconds(60);
  if (cfg_.MaxDepth == 0) cfg_.MaxDepth = 10;
  std::vector<lg::Field> f = {lg::String("component", "snmp-discovery"), lg::String("target", cfg_.TargetIP),
                              lg::String("collector", cfg_.CollectorID), lg::String("network", cfg_.Network),
                              lg::String("protocol", cfg_.Protocol), lg::String("process", cfg_.ProcessID)};
  if (!cfg_.AreaID.empty()) f.push_back(lg::String("area", cfg_.AreaID));
  log_ = log.With(std::span<const lg::Field>(f));
  // Starting the hour at construction keeps the first poll from being a forced one. Left at
  // `Time{}`, the first poll would be forced and would bypass the counters and hashes restored
  // below.
  lastPublishAll_ = clock_->Now();
  if (cfg_.InitialState.empty()) return;
  auto s = DecodeCollectorState(cfg_.InitialState);
  // State that can't be decoded is dropped without an error: the maps stay empty, so the first
  // poll walks and publishes as on a first run.
  if (!s) return;
  // State saved under another configuration version may describe another target or area, so none
  // of it is used. State from version 4 is discarded whole when the configuration is at 5.
  if (s->ConfigVersion != cfg_.ConfigVersion) {
    log_.Info("discarding persisted state from another config version",
              {lg::Int("state_config_version", s->ConfigVersion), lg::Int("config_version", cfg_.ConfigVersion)});
    return;
  }
  // An older state version invalidates the SPF counters alone. With them cleared the next poll has
  // nothing to compare and must walk, but the restored hashes can still suppress publication of
  // areas that did not change.
  if (s->Version != kCollectorStateVersion && !s->SPFRuns.empty()) {
    log_.Info("discarding persisted SPF-run cache from older state version",
              {lg::Int("state_version", s->Version), lg::Int("want_version", kCollectorStateVersion)});
    s->SPFRuns.clear();
  }
  if (!s->SPFRuns.empty()) lastSpfRuns_ = s->SPFRuns;
  if (!s->TopoHash.empty()) topoHash_ = s->TopoHash;
  if (!s->WalkReps.empty()) walkTuning_.RestoreReps(s->WalkReps);
  if (!s->SPFRuns.empty() || !s->TopoHash.empty()) {
    log_.Info("restored state from previous run",
              {lg::Int("spf_areas", lastSpfRuns_.size()), lg::Int("topo_hashes", topoHash_.size())});
  }
}

Status DiscoveryCollector::Run(const Context& ctx) {
  log_.Info("SNMP discovery collector starting", {lg::String("target", cfg_.TargetIP),
                                                   lg::Duration("interval", cfg_.PollInterval),
                                                   lg::Bool("crawl", cfg_.CrawlABRs)});
  if (onStatus) onStatus("discovering");
  std::mt19937_64 rng(std::random_device{}());
  // The jitter is drawn from the first half of the interval, which spreads out collectors started
  // together. An interval of 60 s gives half = 30000 and a delay of 0 to 29999 ms. The test for a
  // positive half avoids a modulo by zero when the interval is under 2 ms.
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.PollInterval) / 2;
  std::chrono::milliseconds jitter(half.count() > 0 ? rng() % half.count() : 0);
  log_.Debug("startup jitter before initial poll", {lg::Duration("jitter", jitter)});
  if (!ctx.SleepFor(jitter)) return Ok();
  // A false result means the slot could not be acquired, and `Run` then ends. A poll that fails
  // still returns true: it reports through `lastPollOK_`, and the loop carries on.
  auto poll = [&]() -> bool {
    if (semaphore && !semaphore->Acquire(ctx)) return false;
    pollOnce(ctx);
    if (semaphore) semaphore->Release();
    return true;
  };
  if (!poll()) return Ok();
  // The schedule runs on the steady clock, so changes to the wall time do not shift it. The
  // injected `clock_` therefore doesn't drive this loop; it supplies timestamps and the ages of
  // the republication and log summary.
  auto next_poll = std::chrono::steady_clock::now() + cfg_.PollInterval;
  auto next_beat = std::chrono::steady_clock::now() + kAreaHeartbeatInterval;
  while (true) {
    auto wake = std::min(next_poll, next_beat);
    if (!ctx.SleepFor(wake - std::chrono::steady_clock::now())) {
      log_.Info("SNMP discovery collector stopped");
      return Ok();
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_beat) {
      // Deadlines advance from the previous deadline and not from the current time, so the time
      // spent working adds no drift. Deadlines that passed during a long poll are worked off one
      // per pass.
      next_beat += kAreaHeartbeatInterval;
      // The heartbeat depends on the latest finished poll, so it stops once the router can't be
      // polled. When both deadlines are due in one pass, it still reflects the poll before the one
      // about to start.
      if (lastPollOK_) publishHeartbeat();
    }
    if (now >= next_poll) {
      next_poll += cfg_.PollInterval;
      if (!poll()) return Ok();
    }
  }
}

// Returns nothing whenever the counters can't be trusted to be complete: a failed request, an
// absent instance or an empty table. `checkSpfRuns` takes that as changed, and `pollOnce` after a
// walk takes it as no fresh values.
std::optional<std::map<std::string, int64_t>> DiscoveryCollector::readSpfRuns(const Context& ctx, SNMPClient& c) {
  std::map<std::string, int64_t> out;
  if (!cfg_.AreaID.empty()) {
    auto pkt = c.Get(ctx, {snmp::spfRunsInstanceOID(cfg_.Protocol, cfg_.AreaID)});
    if (!pkt) {
      log_.Debug("SPF run GET failed, assuming topology changed", {lg::Err(pkt.error())});
      return std::nullopt;
    }
    if (pkt->Variables.empty()) return std::nullopt;
    const auto& vb = pkt->Variables.front();
    // SNMPv2 reports a missing object inside a successful response, so the variable's type has to
    // be tested. Without this, the placeholder value would be stored as a real counter.
    if (vb.Type == snmp::client::ber::kNoSuchObject || vb.Type == snmp::client::ber::kNoSuchInstance ||
        vb.Type == snmp::client::ber::kEndOfMibView) {
      return std::nullopt;
    }
    out[cfg_.AreaID] = snmp::snmpInt(vb.Val);
    return out;
  }
  auto [col, extract] = snmp::spfRunsOIDAndExtractor(cfg_.Protocol);
  auto st = c.BulkWalk(ctx, col, [&](const Varbind& vb) -> Status {
    // The area is taken from the row's OID, and rows from which `extract` gets no area are
    // skipped.
    if (auto a = extract(vb.Name)) out[*a] = snmp::snmpInt(vb.Val);
    return Ok();
  });
  if (!st) {
    log_.Debug("SPF run check walk failed, assuming topology changed", {lg::Err(st.error())});
    return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

DiscoveryCollector::SpfCheck DiscoveryCollector::checkSpfRuns(const Context& ctx, SNMPClient& c) {
  SpfCheck res;
  auto* session = dynamic_cast<snmp::client::Session*>(&c);
  std::chrono::milliseconds old_timeout{0};
  int old_retries = 0;
  // The check reads little, so it gets a short limit of 5 seconds and one retry instead of holding
  // up the poll. Clients that are not a `Session` keep their own settings.
  if (session) {
    old_timeout = session->Timeout(), old_retries = session->Retries();
    session->SetTimeout(std::chrono::seconds(5));
    session->SetRetries(1);
  }
  auto got = readSpfRuns(ctx, c);
  // Restored before the early return below, because the same client goes on to do the long walk,
  // also after a failed check. `res.changed` is still true at that return, so a failed check leads
  // to a walk.
  if (session) session->SetTimeout(old_timeout), session->SetRetries(old_retries);
  if (!got) return res;
  res.observed = *got;
  res.changed = false;
  for (const auto& [area, v] : res.observed) {
    auto it = lastSpfRuns_.find(area);
    // The test is for inequality, not growth: a restarted router may drop from 840 to 3, and that
    // must count as a change. An area with no stored counter counts too, which is how an area
    // whose publication failed gets walked again.
    if (it == lastSpfRuns_.end() || it->second != v) {
      if (cfg_.AreaID.empty()) {
        log_.Info("SPF run count changed", {lg::String("area", area),
                                            lg::Int("prev_spf_runs", it == lastSpfRuns_.end() ? 0 : it->second),
                                            lg::Int("curr_spf_runs", v)});
      }
      res.changed = true;
    }
  }
  // This applies only without a configured area. A scoped read returns just its own area, so other
  // stored areas would wrongly seem to have disappeared.
  if (cfg_.AreaID.empty()) {
    for (const auto& [area, _] : lastSpfRuns_) {
      if (!res.observed.contains(area)) {
        log_.Info("area disappeared from SPF runs table", {lg::String("area", area)});
        res.changed = true;
      }
    }
  }
  return res;
}

void DiscoveryCollector::pollOnce(const Context& ctx) {
  const Time start = clock_->Now();
  // Cleared first, so the early returns for a failed client or walk leave it false; the success
  // paths set it again.
  lastPollOK_ = false;
  const bool forced = start - lastPublishAll_ >= kPublishAllInterval;
  if (forced) {
    forcePublishAll_ = true;
    log_.Info("OSPF freshness republish — running full cycle, hash shortcuts bypassed",
              {lg::String("last_publish_all", FormatRFC3339(lastPublishAll_))});
  }
  // The destructor runs on each return path, so a forced cycle can't leave `forcePublishAll_` set
  // for the next poll. The new hour counts from the end of the cycle, not its start.
  struct ForcedDone {
    DiscoveryCollector* c;
    bool forced;
    ~ForcedDone() {
      if (forced) {
        c->lastPublishAll_ = c->clock_->Now();
        c->forcePublishAll_ = false;
      }
    }
  } forced_done{this, forced};
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - start); };

  if (cfg_.CrawlABRs) {
    // The crawler is made at the first poll so that a `crawlClientFactory` assigned after
    // construction is used. It is then kept, so what it holds lasts from one poll to the next.
    if (!crawler_) {
      crawler_ = std::make_unique<Crawler>(cfg_, mb_, st_, log_, clock_);
      crawler_->clientFactory = crawlClientFactory;
    }
    crawler_->forcePublishAll = forced;
    struct CrawlForcedDone {
      Crawler* c;
      ~CrawlForcedDone() { c->forcePublishAll = false; }
    } crawl_done{crawler_.get()};
    if (auto st = crawler_->CrawlOnce(ctx); !st) {
      log_.Error("crawl failed", {lg::Err(st.error())});
    } else {
      lastPollOK_ = true;
      if (firstPoll_) {
        firstPoll_ = false;
        if (onStatus) onStatus("running");
      }
    }
    log_.Info("crawl cycle complete", {lg::Duration("duration", elapsed())});
    return;
  }

  auto client = clientFactory(ctx, cfg_.TargetIP, cfg_);
  if (!client) {
    log_.Error(client.error().message().starts_with("failed to connect") ? "failed to connect to SNMP target"
                                                                         : "failed to create SNMP client",
               {lg::Err(client.error())});
    return;
  }
  // Closes the session on each return below. It is declared after `client`, so it is destroyed
  // first, while the pointer it holds is still valid.
  struct Closer {
    SNMPClient* c;
    ~Closer() {
      if (auto* s = dynamic_cast<snmp::client::Session*>(c)) s->Close();
    }
  } closer{client->get()};
  SNMPClient& c = **client;

  // Without stored counters there is nothing to compare. On the first poll restored counters are
  // not enough: if no hash was restored with them, skipping the walk would leave this run with no
  // record of a published snapshot, so it walks.
  if (!forced && !lastSpfRuns_.empty() && (!firstPoll_ || !topoHash_.empty())) {
    auto check = checkSpfRuns(ctx, c);
    if (!check.changed) {
      ++stableSkips_;
      if (cfg_.AreaID.empty()) {
        log_.Debug("topology stable — skipping LSDB poll",
                   {lg::Duration("duration", elapsed()), lg::Int("areas_checked", lastSpfRuns_.size())});
      } else {
        log_.Debug("topology stable — skipping LSDB poll", {lg::Duration("duration", elapsed())});
      }
      // The first skip logs at once, later ones at most every 300 seconds. With a poll each 60
      // seconds, a quiet router gives about five skips per summary.
      if (stableSummaryAt_ == Time{} || clock_->Now() - stableSummaryAt_ >= std::chrono::seconds(300)) {
        log_.Debug("topology stable — LSDB polls skipped (5-min roll-up)", {lg::Int("stable_skips", stableSkips_)});
        stableSkips_ = 0;
        stableSummaryAt_ = clock_->Now();
      }
      // A stable check counts as a successful poll, and the heartbeat tells consumers that the
      // areas are still current although no snapshot is sent.
      lastPollOK_ = true;
      publishHeartbeat();
      saveState(ctx);
      return;
    }
    // The counters are not taken over here: they are stored per area once its
    // snapshot went out, so a walk that fails is tried again at the next poll.
  }

  // An empty scope asks for the router's areas without restriction; otherwise the walk is limited
  // to the configured one.
  std::vector<std::string> scope;
  if (!cfg_.AreaID.empty()) scope.push_back(cfg_.AreaID);
  // Counted before the walk, so `walks()` includes runs that failed.
  ++walks_;
  auto res = cfg_.Protocol == "ospfv3" ? DiscoverOSPFv3Tuned(ctx, c, &walkTuning_, scope, log_)
                                       : DiscoverOSPFTuned(ctx, c, &walkTuning_, scope, log_);
  if (!res) {
    log_.Error("OSPF discovery failed", {lg::Err(res.error())});
    return;
  }
  // Counters read before the walk would claim a change made during it; read after.
  auto delivered = publishResults(*res);
  healAreaTypes(ctx, res->AreaTypes);
  // Repeated at later polls until it succeeds once; after that it is not run again for the life of
  // this collector. It follows publication so that the snapshots go out first.
  if (!snmpTargetsSynced_) autoCreateSNMPTargets(ctx);
  if (firstPoll_) {
    firstPoll_ = false;
    if (onStatus) onStatus("running");
  }
  // cacheSpfRuns: take the fresh counters of the areas whose snapshot is current.
  if (auto fresh = readSpfRuns(ctx, c)) {
    std::set<std::string> ok(delivered.begin(), delivered.end());
    std::map<std::string, int64_t> next;
    // Three cases: a delivered area takes the fresh value, an area the walk did not cover keeps
    // its stored one, and a walked but undelivered area is left out. If 12 is stored for an
    // uncovered area and the router now says 15, keeping 12 makes the next check see the
    // difference.
    for (const auto& [area, v] : *fresh) {
      if (ok.contains(area)) {
        next[area] = v;
      } else if (auto it = lastSpfRuns_.find(area); it != lastSpfRuns_.end() && !res->AreaLSDBs.contains(area)) {
        next[area] = it->second;  // an area this walk did not cover keeps its counter
      }
    }
    // Without a configured area the whole map is replaced, which also drops areas that the router
    // no longer lists. A scoped collector touches its own entry alone.
    if (cfg_.AreaID.empty()) {
      lastSpfRuns_ = std::move(next);
    } else if (next.contains(cfg_.AreaID)) {
      lastSpfRuns_[cfg_.AreaID] = next[cfg_.AreaID];
    } else {
      lastSpfRuns_.erase(cfg_.AreaID);
    }
  } else {
    // Without fresh counters, forget those of areas whose snapshot did not go out.
    std::set<std::string> ok(delivered.begin(), delivered.end());
    // Delivered areas keep their older counter here. If it is out of date, the next check finds a
    // difference and walks again, and an equal hash then prevents a second publication. `erase`
    // returns the following iterator, which keeps the loop valid.
    for (auto it = lastSpfRuns_.begin(); it != lastSpfRuns_.end();) {
      it = res->AreaLSDBs.contains(it->first) && !ok.contains(it->first) ? lastSpfRuns_.erase(it) : std::next(it);
    }
  }
  saveState(ctx);
  if (scope.empty()) {
    log_.Info("single-router poll complete", {lg::String("router_id", res->RouterID),
                                              lg::Int("areas", res->AreaLSDBs.size()),
                                              lg::Duration("duration", elapsed())});
  } else {
    log_.Info("single-router poll complete",
              {lg::String("router_id", res->RouterID), lg::Int("areas", res->AreaLSDBs.size()),
               lg::Duration("duration", elapsed()), lg::String("scoped_areas", cfg_.AreaID)});
  }
}

// The returned list is what allows `pollOnce` to store an area's fresh counter. Leaving an area
// out makes the next check treat it as changed, so an area belongs in the list only when its
// current topology matches what was last published.
std::vector<std::string> DiscoveryCollector::publishResults(const OSPFDiscoveryResult& res) {
  std::vector<std::string> delivered;
  for (const auto& [area, lsdb] : res.AreaLSDBs) {
    if (!cfg_.AreaID.empty() && area != cfg_.AreaID) continue;
    auto topo = lsdb->ExtractTopology(area);
    if (topo.Devices.empty() && topo.Links.empty()) {
      log_.Debug("skipping empty topology snapshot (no Router-LSA data for this area)",
                 {lg::String("area", area), lg::Int("lsas", lsdb->Count())});
      continue;
    }
    repairPolledInterfaces(topo, res);
    if (!cfg_.TargetIP.empty() && !res.RouterID.empty()) {
      for (auto& d : topo.Devices) {
        if (d.RouterID == res.RouterID) d.ManagementIP = cfg_.TargetIP, d.ManagementIPSource = "seed";
      }
    }
    // The polled router's management address is part of what is published and hashed.
    uint64_t hash = topology::HashTopology(topo);
    // An unchanged area is reported as delivered although nothing is sent, because its earlier
    // snapshot is still right. Otherwise an SPF run that altered nothing would cause a walk at
    // each poll. A forced cycle skips this comparison.
    if (!forcePublishAll_) {
      if (auto it = topoHash_.find(area); it != topoHash_.end() && it->second == hash) {
        log_.Debug("topology hash unchanged, skipping publish", {lg::String("area", area)});
        delivered.push_back(area);
        continue;
      }
    }
    auto ev = topologyToEvent(topo, cfg_, clock_->Now());
    // An area with no entry in the map counts as complete.
    bool truncated = false;
    if (auto it = res.LSDBTruncatedAreas.find(area); it != res.LSDBTruncatedAreas.end()) truncated = it->second;
    ev.LSDBTruncated = truncated;
    if (res.AreaLSACounts) {
      if (auto it = res.AreaLSACounts->find(area); it != res.AreaLSACounts->end()) {
        ev.LSDBLSACount = static_cast<int>(it->second);
      }
    }
    if (truncated && snmp::LSDBWalkTruncated) {
      snmp::LSDBWalkTruncated->WithLabelValues(cfg_.TargetIP, area, cfg_.Protocol).Inc();
    }
    std::string subject = bus::TopologySubject(cfg_.Network, cfg_.ASN, cfg_.Domain, cfg_.Protocol, cfg_.ProcessID,
                                               cfg_.AddressFamily, area);
    // Both records depend on this result. On failure the hash is erased and the area is not
    // delivered, so the next poll walks again and can't mistake the topology for one already
    // published, even if it has returned to its earlier form.
    if (auto st = bus::PublishJSON(*mb_, subject, ev); !st) {
      log_.Error("failed to publish topology snapshot", {lg::String("area", area), lg::Err(st.error())});
      topoHash_.erase(area);  // published again at the next walk
      continue;
    }
    topoHash_[area] = hash;
    delivered.push_back(area);
    log_.Info("published topology snapshot",
              {lg::String("area", area), lg::Int("devices", topo.Devices.size()), lg::Int("links", topo.Links.size()),
               lg::Int("stubs", topo.StubNetworks.size()), lg::Int("lsas", ev.LSDBLSACount),
               lg::String("subject", subject)});
  }
  lastPollOK_ = true;
  // Called after each completed walk, also when the hashes were equal and nothing was sent.
  if (onDataPublished) onDataPublished();
  return delivered;
}

void DiscoveryCollector::publishHeartbeat() {
  std::vector<std::string> areas;
  if (!cfg_.AreaID.empty()) {
    auto it = lastSpfRuns_.find(cfg_.AreaID);
    if (topoHash_.contains(cfg_.AreaID) || (it != lastSpfRuns_.end() && it->second > 0)) areas.push_back(cfg_.AreaID);
  } else if (!topoHash_.empty()) {
    for (const auto& [a, _] : topoHash_) areas.push_back(a);
  } else {
    for (const auto& [a, v] : lastSpfRuns_) {
      if (v > 0) areas.push_back(a);
    }
  }
  // With no area to vouch for, no event is sent and `onDataPublished` is not called.
  if (areas.empty()) return;
  auto ev = snmp::DiscoveryAreaHeartbeat(cfg_, clock_->Now(), std::move(areas));
  if (auto st = bus::PublishJSON(*mb_, bus::kHeartbeatSubject, ev); !st) {
    log_.Warn("failed to publish area heartbeat", {lg::Err(st.error())});
  }
  if (onDataPublished) onDataPublished();
}

void DiscoveryCollector::saveState(const Context& ctx) {
  // With both maps empty there is nothing worth restoring, and returning here keeps an earlier
  // saved state from being overwritten by an empty one.
  if (cfg_.ConfigID.empty() || !st_ || (lastSpfRuns_.empty() && topoHash_.empty())) return;
  CollectorState s;
  s.Version = kCollectorStateVersion;
  s.ConfigVersion = cfg_.ConfigVersion;
  s.SPFRuns = lastSpfRuns_;
  s.TopoHash = topoHash_;
  s.WalkReps = walkTuning_.Reps;
  // A failed save is logged and the poll still counts: the maps in memory stay in use, and the
  // next poll that gets this far saves again.
  if (auto st = st_->SaveCollectorState(ctx, cfg_.ConfigID, EncodeCollectorState(s)); !st) {
    log_.Warn("failed to save collector state", {lg::Err(st.error())});
  }
}

store::HierarchySpec DiscoveryCollector::hierarchyFor(const std::string& area, const std::string& type) const {
  return store::HierarchySpec{.NetworkName = cfg_.Network, .ASN = cfg_.ASN, .DomainName = cfg_.Domain,
                              .DomainType = "global", .Protocol = cfg_.Protocol, .ProcessID = cfg_.ProcessID,
                              .AddressFamily = cfg_.AddressFamily, .AreaID = area, .AreaType = type};
}

// Errors are handled per area, so one that can't be resolved doesn't stop the rest.
// `EnsureHierarchy` comes first because the update needs the store's own ID, `r->AreaID`, and not
// the OSPF area number in `area`.
void DiscoveryCollector::healAreaTypes(const Context& ctx, const std::map<std::string, std::string>& types) {
  if (!st_ || types.empty()) return;
  for (const auto& [area, type] : types) {
    if (!cfg_.AreaID.empty() && area != cfg_.AreaID) continue;
    auto r = st_->EnsureHierarchy(ctx, hierarchyFor(area, type));
    if (!r) {
      log_.Warn("area-type heal: resolve area", {lg::String("area", area), lg::Err(r.error())});
      continue;
    }
    // The result has three outcomes: an error, false when the stored type already matched, and
    // true when it was corrected. The last alone is logged as a change.
    auto changed = st_->UpdateAreaTypeIfChanged(ctx, r->AreaID, type);
    if (!changed) {
      log_.Warn("area-type heal: update", {lg::String("area", area), lg::Err(changed.error())});
    } else if (*changed) {
      log_.Info("area type corrected from the router's ospfImportAsExtern claim",
                {lg::String("area", area), lg::String("area_type", type)});
    }
  }
}

bool createMissingSNMPTargets(const Context& ctx, store::Store& st, const snmp::DiscoveryConfig& cfg,
                              const store::HierarchySpec& backbone, const logging::Logger& log) {
  auto pi = st.EnsureHierarchy(ctx, backbone);
  if (!pi) {
    log.Warn("auto-create SNMP targets: failed to resolve protocol instance", {lg::Err(pi.error())});
    return false;
  }
  auto areas = st.ListAreaIDsByProtocolInstance(ctx, pi->ProtocolInstanceID);
  if (!areas) {
    log.Warn("auto-create SNMP targets: failed to list areas for protocol instance", {lg::Err(areas.error())});
    return false;
  }
  if (areas->empty()) return true;
  auto targets = st.ListSNMPTargets(ctx);
  if (!targets) {
    log.Warn("auto-create SNMP targets: failed to list existing targets", {lg::Err(targets.error())});
    return false;
  }
  // Targets not tied to a device are ignored here, so they don't keep a device from getting its
  // own target.
  std::set<std::string> have;
  for (const auto& t : *targets) {
    if (!t.DeviceID.empty()) have.insert(t.DeviceID);
  }
  // A border router is listed under more than one area. Noting its ID on first sight prevents a
  // second target, and a failed creation is not repeated for the next area in the same run.
  std::set<std::string> handled;
  int created = 0;
  for (const auto& area_id : *areas) {
    auto devices = st.ListDevicesByArea(ctx, area_id);
    if (!devices) continue;
    std::vector<std::string> ids;
    for (const auto& d : *devices) ids.push_back(d.ID);
    std::map<std::string, std::string> mgmt;
    if (auto m = st.GetManagementIPs(ctx, ids); m) {
      mgmt = *m;
    } else {
      log.Debug("auto-create SNMP targets: management IP lookup failed, falling back to router_id",
                {lg::Err(m.error())});
    }
    for (const auto& d : *devices) {
      if (handled.contains(d.ID) || have.contains(d.ID) || d.IsCollector) continue;
      handled.insert(d.ID);
      store::SNMPTarget t;
      t.DeviceID = d.ID;
      auto m = mgmt.find(d.ID);
      t.Hostname = m != mgmt.end() ? m->second : d.RouterID;
      t.Port = cfg.Port;
      t.Version = cfg.SNMPVersion;
      t.Community = cfg.Community;
      t.V3Config = cfg.V3Config;
      t.CredentialProfileID = cfg.CredentialProfileID;
      t.Enabled = true;
      if (auto created_st = st.CreateSNMPTarget(ctx, t); !created_st) {
        log.Debug("failed to auto-create SNMP target", {lg::String("device", d.RouterID), lg::Err(created_st.error())});
      } else {
        ++created;
      }
    }
  }
  if (created > 0) {
    log.Info("auto-created SNMP polling targets for discovered devices",
             {lg::Int("created", created), lg::Int("existing", targets->size()),
              lg::Int("total_devices", have.size() + handled.size()),
              lg::String("protocol_instance", pi->ProtocolInstanceID)});
  }
  return true;
}

void DiscoveryCollector::autoCreateSNMPTargets(const Context& ctx) {
  // Without a store the flag becomes true at once, so later polls don't come back here. The
  // backbone is passed even by a collector scoped to another area, because it serves to find the
  // protocol instance, whose areas are then all listed.
  snmpTargetsSynced_ = !st_ || createMissingSNMPTargets(ctx, *st_, cfg_, hierarchyFor("0.0.0.0", "normal"), log_);
}

}  // namespace lantix::ospfsnmp
