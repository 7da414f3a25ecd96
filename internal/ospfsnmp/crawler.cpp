/*
 * Discovers OSPF areas over SNMP from one seed router and publishes a topology snapshot per area.
 * CrawlOnce runs one cycle: an initial one reads the seed, probes the ABRs found in its databases
 * and reads unknown areas from a small set of them, round by round; a steady one compares SPF
 * counters per source and re-reads the areas that moved. The maps of area sources, counters and
 * hashes are shared by worker threads under mu_, which is released before SNMP requests and
 * publications. The constructor restores them from the configuration, and a successful cycle saves
 * them.
 */
#include "internal/ospfsnmp/crawler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/internal.h"
#include "internal/snmp/discovery_events.h"
#include "internal/topology/hash.h"

namespace lantix::ospfsnmp {

namespace lg = logging;
using snmp::client::SNMPClient;
using snmp::client::Varbind;

namespace {

// Runs fn(0..n-1) as tasks, at most `limit` at a time, and waits for all of them.
// No task is started once `ctx` is done.
void RunBounded(const Context& ctx, size_t n, int limit, const std::function<void(size_t)>& fn) {
  // The threads use these locals by reference, which works because the joins at the end come
  // before the function returns. limit must be at least 1, or the wait below would not end.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock l(mu);
      // The slot is awaited first and ctx checked after it, so a cancellation that arrives during
      // the wait still stops the next task. Tasks already running are not interrupted; fn has to
      // watch ctx itself.
      cv.wait(l, [&] { return running < limit; });
      if (ctx.Done()) break;
      ++running;
    }
    // i is copied because the loop goes on changing it. An exception leaving fn would end the
    // process, as it would leave a thread's function.
    threads.emplace_back([&, i] {
      fn(i);
      std::lock_guard l(mu);
      --running;
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();
}

// The polled router is reachable at the address it was read from.
// What the polled router's own MIB says about it: the address it answered at and,
// for OSPFv3, its interfaces' ifIndex and address, as a single-router collector
// publishes them (an area handed to a child collector keeps its hash).
void stampPolledRouter(topology::Topology& topo, const OSPFDiscoveryResult& res, const std::string& address) {
  // The interface repair runs even without an address; the stamp needs an address and a router ID.
  // Both come before hashing at every call, so that hashes of the same area stay comparable
  // between cycles.
  repairPolledInterfaces(topo, res);
  if (address.empty() || res.RouterID.empty()) return;
  for (auto& d : topo.Devices) {
    if (d.RouterID == res.RouterID) d.ManagementIP = address, d.ManagementIPSource = "probe";
  }
}

void CloseClient(SNMPClient* c) {
  // Only a Session has something to close here. Other clients, and a null pointer, fail the cast
  // and are left alone.
  if (auto* s = dynamic_cast<snmp::client::Session*>(c)) s->Close();
}

// Borrows the client and closes it on every way out of the scope. It must be declared after the
// owning unique_ptr, so that it is destroyed first and finds the client still alive.
struct ClientCloser {
  SNMPClient* c;
  ~ClientCloser() { CloseClient(c); }
};

}  // namespace

// Returns a client that is already connected. Without timing the configuration's own timeout and
// retries apply. Error codes pass through unchanged because probeABRAreas tells a refused setting
// from a failed connection by them.
Result<std::unique_ptr<SNMPClient>> ConnectCrawlClient(const Context& ctx, const std::string& address,
                                                       const snmp::DiscoveryConfig& cfg,
                                                       std::optional<ClientTiming> timing) {
  auto s = snmp::createDiscoveryClient(address, cfg);
  if (!s) return std::unexpected(s.error());
  if (timing) {
    (*s)->SetTimeout(timing->timeout);
    (*s)->SetRetries(timing->retries);
  }
  if (auto st = (*s)->Connect(ctx); !st) return std::unexpected(st.error());
  return std::unique_ptr<SNMPClient>(std::move(*s));
}

std::vector<std::string> orderABRProbeCandidates(const std::string& management_ip,
                                                 const std::vector<std::string>& interface_ips,
                                                 const std::vector<store::DeviceAddress>& stored) {
  std::set<std::string> failing;
  for (const auto& a : stored) {
    if (a.ConsecutiveFailures > 0) failing.insert(a.Address);
  }
  std::vector<std::string> fresh, from_store, failed;
  // Shared by both sources, so an address is tried once even when it is management address,
  // interface address and stored address together.
  std::set<std::string> met;
  auto lsdb = [&](const std::string& a) {
    if (a.empty() || !met.insert(a).second) return;
    (failing.contains(a) ? failed : fresh).push_back(a);
  };
  lsdb(management_ip);
  for (const auto& a : interface_ips) lsdb(a);
  for (const auto& a : stored) {
    if (a.Address.empty() || !met.insert(a.Address).second) continue;
    from_store.push_back(a.Address);
  }
  std::vector<std::string> out;
  for (auto* g : {&fresh, &from_store, &failed}) out.insert(out.end(), g->begin(), g->end());
  return out;
}

// Repeatedly takes the probe that adds the most uncovered areas. With area 0 known and probes
// A{0,1}, B{1,2,3}, C{3}, the scores are 1, 3 and 1: B is assigned 1, 2 and 3, nothing is left,
// and A and C are not read. An area is thus assigned to a single ABR.
CoverResult greedyCoverABRs(const std::vector<abrProbe>& probes, const std::set<std::string>& known) {
  CoverResult out;
  std::set<std::string> uncovered;
  for (const auto& p : probes) {
    for (const auto& a : p.Areas) {
      if (!known.contains(a)) uncovered.insert(a);
    }
  }
  std::vector<bool> chosen(probes.size(), false);
  while (!uncovered.empty()) {
    int best = -1;
    size_t best_score = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
      if (chosen[i]) continue;
      size_t score = 0;
      for (const auto& a : probes[i].Areas) score += uncovered.contains(a);
      // The strict comparison gives a tie to the earlier probe and leaves a score of 0 unchosen.
      // Probes arrive in the order in which they finished, so a tie can fall differently from one
      // cycle to the next.
      if (score > best_score) best = static_cast<int>(i), best_score = score;
    }
    // Leaves the loop when no probe adds anything, which also keeps -1 from being used as an
    // index.
    if (best < 0) break;
    chosen[best] = true;
    const auto& p = probes[best];
    std::vector<std::string> assigned;
    for (const auto& a : p.Areas) {
      if (uncovered.contains(a)) assigned.push_back(a);
    }
    for (const auto& a : assigned) uncovered.erase(a);
    out.selected.push_back(p);
    out.assignment[p.ABR.RouterID] = std::move(assigned);
  }
  return out;
}

// Edits only objects the parent already has; a parent without an "hierarchy" or "snmp" object is
// copied without those changes.
nlohmann::json cloneSNMPConfig(const nlohmann::json& parent, const std::string& area, const std::string& source) {
  nlohmann::json out = nlohmann::json::parse(parent.dump());
  if (out.is_object() && out.contains("hierarchy") && out["hierarchy"].is_object()) out["hierarchy"]["area"] = area;
  if (out.is_object() && out.contains("snmp") && out["snmp"].is_object()) {
    out["snmp"]["target"] = source;
    // The child reads its one source and must not start a crawl of its own from there.
    out["snmp"]["crawl_abrs"] = false;
  }
  return out;
}

Crawler::Crawler(const snmp::DiscoveryConfig& cfg, std::shared_ptr<bus::MessageBus> mb, store::Store* st,
                 const lg::Logger& log, std::shared_ptr<Clock> clock)
    : cfg_(cfg), mb_(std::move(mb)), st_(st), log_(log.With({lg::String("component", "snmp-crawler")})),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = NewSystemClock();
  if (cfg_.InitialState.empty()) return;
  auto s = DecodeCollectorState(cfg_.InitialState);
  // State that does not decode is dropped without an error, and the crawler starts empty, as on
  // its first run.
  if (!s) return;
  if (s->ConfigVersion != cfg_.ConfigVersion) {
    log_.Info("discarding persisted crawler state from another config version",
              {lg::Int("state_config_version", s->ConfigVersion), lg::Int("config_version", cfg_.ConfigVersion)});
    return;
  }
  // Counters are taken over from the current state version only. Losing them costs one extra read,
  // since an area without a stored counter counts as changed. The other parts are restored
  // whatever the state version.
  if (s->Version == kCollectorStateVersion && !s->SPFRuns.empty()) areaSpfRuns_ = s->SPFRuns;
  // The known areas are rebuilt from the sources, so after a restart each known area has a router
  // to be read from.
  if (!s->AreaSource.empty()) {
    areaSource_ = s->AreaSource;
    for (const auto& [a, _] : areaSource_) knownAreas_.insert(a);
  }
  if (!s->TopoHash.empty()) topoHash_ = s->TopoHash;
  // The stall count refers to this list of unprobed ABRs and means nothing without it, so the two
  // are restored together.
  if (!s->CrawlUnprobed.empty()) {
    unprobedABRs_ = s->CrawlUnprobed;
    crawlStall_ = s->CrawlStall;
  }
  if (!areaSpfRuns_.empty() || !areaSource_.empty()) {
    log_.Info("restored crawler state from previous run",
              {lg::Int("areas", areaSource_.size()), lg::Int("spf_entries", areaSpfRuns_.size()),
               lg::Int("topo_hashes", topoHash_.size())});
  }
}

// This and the getters below return copies made under mu_, which stay valid while worker threads
// change the members.
std::map<std::string, std::string> Crawler::areaSource() const {
  std::lock_guard l(mu_);
  return areaSource_;
}
std::map<std::string, int64_t> Crawler::areaSpfRuns() const {
  std::lock_guard l(mu_);
  return areaSpfRuns_;
}
std::map<std::string, uint64_t> Crawler::topoHash() const {
  std::lock_guard l(mu_);
  return topoHash_;
}
std::set<std::string> Crawler::knownAreas() const {
  std::lock_guard l(mu_);
  return knownAreas_;
}
std::vector<std::string> Crawler::unprobedABRs() const {
  std::lock_guard l(mu_);
  return unprobedABRs_;
}
int Crawler::crawlStall() const {
  std::lock_guard l(mu_);
  return crawlStall_;
}
std::map<std::string, int> Crawler::lsdbReads() const {
  std::lock_guard l(mu_);
  return lsdbReads_;
}
int Crawler::initialCycles() const {
  std::lock_guard l(mu_);
  return initialCycles_;
}

Status Crawler::CrawlOnce(const Context& ctx) {
  bool initial;
  {
    std::lock_guard l(mu_);
    const bool first = firstCycle_;
    firstCycle_ = false;
    // Discovery runs while ABRs are left unprobed or no area has a source. Missing hashes count on
    // the first cycle alone: a crawler restored with three sources but no hashes starts with
    // discovery, whereas an empty hash map later on does not bring it back.
    initial = !unprobedABRs_.empty() || areaSource_.empty() || (first && topoHash_.empty());
  }
  Status st = initial ? initialDiscoveryCycle(ctx) : steadyStateCycle(ctx);
  // A failed cycle is not saved, so the stored state stays that of the last cycle that succeeded.
  if (st) saveState(ctx);
  return st;
}

// An empty scope reads every area of the router. The count per address is raised before the read,
// so failed attempts are included.
Result<OSPFDiscoveryResult> Crawler::discover(const Context& ctx, SNMPClient& c, const std::string& address,
                                              const std::vector<std::string>& scope) {
  {
    std::lock_guard l(mu_);
    ++lsdbReads_[address];
  }
  auto log = log_.With({lg::String("target", address)});
  return cfg_.Protocol == "ospfv3" ? DiscoverOSPFv3(ctx, c, scope, log) : DiscoverOSPF(ctx, c, scope, log);
}

Result<OSPFDiscoveryResult> Crawler::pollRouter(const Context& ctx, const std::string& address) {
  auto c = clientFactory(ctx, address, cfg_, std::nullopt);
  if (!c) return std::unexpected(c.error());
  ClientCloser closer{c->get()};
  auto res = discover(ctx, **c, address, {});
  // Returning here leaves the stored counters alone, so a failed read of the seed does not make
  // its areas look up to date.
  if (!res) return res;
  // Every area of the seed is read from it.
  std::set<std::string> areas;
  for (const auto& [a, _] : res->AreaLSDBs) areas.insert(a);
  storeAreaSpfRuns(ctx, **c, areas);
  return res;
}

// Returns the counter per area; rows from which extract gets no area are ignored. After a failed
// walk the map may be partial or empty, and checkAllAreaSpfRuns treats an area missing from it as
// changed.
std::map<std::string, int64_t> Crawler::readSpfRuns(const Context& ctx, SNMPClient& c) {
  std::map<std::string, int64_t> out;
  auto [col, extract] = snmp::spfRunsOIDAndExtractor(cfg_.Protocol);
  // A failed walk is not an error here: what arrived counts.
  (void)c.BulkWalk(ctx, col, [&](const Varbind& vb) -> Status {
    if (auto a = extract(vb.Name)) out[*a] = snmp::snmpInt(vb.Val);
    return Ok();
  });
  return out;
}

// SPF counters belong to one router, so they can be compared only with earlier values from the
// same one. The filter keeps a router that also reports other areas from overwriting counters read
// from those areas' own sources. The walk is done before mu_ is taken.
void Crawler::storeAreaSpfRuns(const Context& ctx, SNMPClient& c, const std::set<std::string>& areas) {
  auto got = readSpfRuns(ctx, c);
  std::lock_guard l(mu_);
  for (const auto& [a, v] : got) {
    if (areas.contains(a)) areaSpfRuns_[a] = v;
  }
}

// Reports failure to the caller and changes no crawler state. The reason is logged at debug level
// here, and the callers add the error with their own context.
bool Crawler::publish(const topology::Topology& topo, const std::string& area) {
  auto ev = topologyToEvent(topo, cfg_, clock_->Now());
  std::string subject = bus::TopologySubject(cfg_.Network, cfg_.ASN, cfg_.Domain, cfg_.Protocol, cfg_.ProcessID,
                                             cfg_.AddressFamily, area);
  if (auto st = bus::PublishJSON(*mb_, subject, ev); !st) {
    log_.Debug("topology publication refused", {lg::String("area", area), lg::Err(st.error())});
    return false;
  }
  return true;
}

void Crawler::publishAreas(const OSPFDiscoveryResult& res, const std::string& address) {
  for (const auto& [area, lsdb] : res.AreaLSDBs) {
    auto topo = lsdb->ExtractTopology(area);
    stampPolledRouter(topo, res, address);
    uint64_t hash = topology::HashTopology(topo);
    {
      std::lock_guard l(mu_);
      // A forced republication skips the comparison but still records the hash, so the cycles
      // after it compare against what was built last.
      if (!forcePublishAll) {
        if (auto it = topoHash_.find(area); it != topoHash_.end() && it->second == hash) {
          log_.Debug("topology unchanged, skipping publish", {lg::String("area", area)});
          continue;
        }
      }
      topoHash_[area] = hash;
    }
    if (!publish(topo, area)) {
      log_.Error("failed to publish topology", {lg::String("area", area)});
      continue;
    }
    log_.Info("published topology snapshot",
              {lg::String("area", area), lg::String("source", address), lg::Int("devices", topo.Devices.size()),
               lg::Int("links", topo.Links.size()), lg::Int("stubs", topo.StubNetworks.size()),
               lg::Int("lsas", lsdb->Count())});
  }
}

// Does nothing without a store or a stored device. Store errors are only logged, since failing to
// note an outcome must not turn a good probe into a failed one.
void Crawler::recordProbeOutcome(const Context& ctx, const std::optional<store::Device>& device,
                                 const std::string& reachable, const std::vector<std::string>& failed) {
  if (!device || !st_) return;
  if (!reachable.empty()) {
    if (auto st = st_->MarkAddressReachable(ctx, device->ID, reachable); !st) {
      log_.Debug("crawler: mark ABR address reachable failed",
                 {lg::Err(st.error()), lg::String("device", device->RouterID), lg::String("ip", reachable)});
    }
  }
  for (const auto& ip : failed) {
    // The address that answered is not marked failed as well, even if it is in the list.
    if (ip == reachable) continue;
    if (auto st = st_->MarkAddressFailed(ctx, device->ID, ip); !st) {
      log_.Debug("crawler: mark ABR address failed",
                 {lg::Err(st.error()), lg::String("device", device->RouterID), lg::String("ip", ip)});
    }
  }
}

// Tries the candidate addresses in order and stops at the first that reports OSPF areas. Without a
// store, or for a device it does not know, the candidates are just those from the LSDB.
Result<abrProbe> Crawler::probeABRAreas(const Context& ctx, const topology::ABRInfo& abr) {
  std::optional<store::Device> device;
  std::vector<store::DeviceAddress> stored;
  if (st_) {
    if (auto d = st_->GetDeviceByRouterID(ctx, abr.RouterID); d) {
      device = *d;
      if (auto a = st_->ListDeviceAddresses(ctx, d->ID); a) stored = *a;
    }
  }
  std::optional<Error> last;
  std::vector<std::string> failed;
  for (const auto& ip : orderABRProbeCandidates(abr.ManagementIP, abr.InterfaceIPs, stored)) {
    // Two seconds and no retry, because several candidates may be dead and each is waited for in
    // turn. The LSDB read in pollABRAreas gets ten seconds and two retries.
    auto c = clientFactory(ctx, ip, cfg_, ClientTiming{std::chrono::seconds(2), 0});
    if (!c) {
      last = c.error();
      // A client that cannot be built (a setting it refuses) says nothing about the
      // address; one that was built but could not connect does.
      if (c.error().code() != Code::kInvalid) failed.push_back(ip);
      continue;
    }
    std::vector<std::string> areas;
    if (cfg_.Protocol == "ospfv3") {
      areas = discoverV3Areas(ctx, **c, log_);
    } else {
      areas = discoverAreas(ctx, **c, log_).first;
    }
    // Closed before the areas are looked at, so neither the return below nor the next candidate
    // leaves the session open.
    CloseClient(c->get());
    if (!areas.empty()) {
      recordProbeOutcome(ctx, device, ip, failed);
      return abrProbe{abr, ip, areas};
    }
    // An address that answers without any OSPF area is of no use for the crawl and counts as
    // failed, like one that did not connect.
    last = Error(Code::kUnavailable, fmt::format("no OSPF areas via {}", ip));
    failed.push_back(ip);
  }
  recordProbeOutcome(ctx, device, "", failed);
  // With no candidates at all there is no error to pass on, so one is made. Otherwise the caller
  // sees the code and text of the last address tried.
  if (!last) last = Error(Code::kNotFound, "no candidate addresses");
  return std::unexpected(Error(last->code(), fmt::format("probe ABR {}: {}", abr.RouterID, last->message())));
}

// Reads the assigned areas from one ABR and returns the ABRs seen in them, which feed the next
// round. Areas without LSAs are appended to missing. On an error missing is left as it was, and
// the caller then has to treat all assigned areas as unread.
Result<std::vector<topology::ABRInfo>> Crawler::pollABRAreas(const Context& ctx, const abrProbe& probe,
                                                             const std::vector<std::string>& areas,
                                                             std::vector<std::string>& missing) {
  const std::string& rid = probe.ABR.RouterID;
  auto c = clientFactory(ctx, probe.ReachableIP, cfg_, ClientTiming{std::chrono::seconds(10), 2});
  if (!c) {
    return std::unexpected(Error(c.error().code(), fmt::format("connect to ABR {} at {}: {}", rid, probe.ReachableIP,
                                                               c.error().message())));
  }
  ClientCloser closer{c->get()};
  auto res = discover(ctx, **c, probe.ReachableIP, areas);
  if (!res) return std::unexpected(Error(res.error().code(), fmt::format("LSDB poll ABR {}: {}", rid,
                                                                         res.error().message())));
  std::vector<topology::ABRInfo> found;
  for (const auto& area : areas) {
    // The discovery lists an empty database for every area the router reports; one
    // without a single LSA was not read.
    auto it = res->AreaLSDBs.find(area);
    if (it == res->AreaLSDBs.end() || it->second->Count() == 0) {
      missing.push_back(area);
      continue;
    }
    auto topo = it->second->ExtractTopology(area);
    stampPolledRouter(topo, *res, probe.ReachableIP);
    uint64_t hash = topology::HashTopology(topo);
    {
      // Source and hash are entered together. The source entry is what brings the area into the
      // later counter checks and heartbeats.
      std::lock_guard l(mu_);
      topoHash_[area] = hash;
      areaSource_[area] = probe.ReachableIP;
    }
    if (!publish(topo, area)) {
      log_.Error("failed to publish new area topology", {lg::String("area", area)});
    } else {
      log_.Info("published new area topology from ABR",
                {lg::String("area", area), lg::String("via_abr", rid), lg::Int("devices", topo.Devices.size()),
                 lg::Int("links", topo.Links.size()), lg::Int("lsas", it->second->Count())});
    }
    auto abrs = it->second->ExtractABRs();
    found.insert(found.end(), abrs.begin(), abrs.end());
  }
  // Areas that brought no LSA are taken out, so no counter is stored that would make them look
  // already read.
  std::set<std::string> read(areas.begin(), areas.end());
  for (const auto& a : missing) read.erase(a);
  storeAreaSpfRuns(ctx, **c, read);
  return found;
}

Status Crawler::initialDiscoveryCycle(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    ++initialCycles_;
  }
  // The seed must answer: on an error the cycle ends before any area, source or list of unprobed
  // ABRs has changed.
  auto seed = pollRouter(ctx, cfg_.TargetIP);
  if (!seed) return std::unexpected(seed.error());
  {
    std::lock_guard l(mu_);
    for (const auto& [area, _] : seed->AreaLSDBs) {
      knownAreas_.insert(area);
      // The seed becomes the source of all its areas, including one that was read from another ABR
      // before.
      areaSource_[area] = cfg_.TargetIP;
    }
  }
  publishAreas(*seed, cfg_.TargetIP);
  log_.Info("seed published, extracting ABRs",
            {lg::String("router_id", seed->RouterID), lg::Int("areas", seed->AreaLSDBs.size())});

  // seen covers the whole cycle, not one round, so an ABR is probed at most once per cycle and the
  // rounds come to an end. consider takes no lock, because it is called from this thread alone and
  // not while workers run.
  std::set<std::string> seen;
  std::vector<topology::ABRInfo> candidates;
  auto consider = [&](const topology::ABRInfo& abr) {
    if (abr.RouterID == seed->RouterID || !seen.insert(abr.RouterID).second) return;
    candidates.push_back(abr);
  };
  std::vector<std::string> previous_unprobed;
  {
    std::lock_guard l(mu_);
    previous_unprobed = unprobedABRs_;
  }
  for (const auto& [area, lsdb] : seed->AreaLSDBs) {
    for (const auto& abr : lsdb->ExtractABRs()) {
      std::lock_guard l(mu_);
      abrInfo_[abr.RouterID] = abr;
      consider(abr);
    }
  }
  // ABRs left unprobed last time are probed again even when the seed's areas no
  // longer lead to them (they were found behind an area read from another ABR).
  for (const auto& rid : previous_unprobed) {
    // After a restart the details of an ABR are not in memory, only its router ID from the saved
    // list. The ID then serves as the address to try, until abrInfo_ has a better entry.
    topology::ABRInfo abr{.RouterID = rid, .ManagementIP = rid, .InterfaceIPs = {}};
    {
      std::lock_guard l(mu_);
      if (auto it = abrInfo_.find(rid); it != abrInfo_.end()) abr = it->second;
    }
    consider(abr);
  }
  log_.Info("starting ABR-targeted discovery",
            {lg::Int("abrs_found", candidates.size()), lg::Int("seed_areas", seed->AreaLSDBs.size())});

  std::mutex unprobed_mu;
  std::vector<std::string> unprobed;
  int abrs_polled = 0, new_areas = 0;
  // One round probes the candidates, picks a cover of the unknown areas, reads it, and takes the
  // ABRs found there as the next candidates. It ends when there are no new ABRs, no unknown areas,
  // or ctx is done.
  while (!candidates.empty() && !ctx.Done()) {
    std::mutex probes_mu;
    std::vector<abrProbe> probes;
    RunBounded(ctx, candidates.size(), kCrawlConcurrency, [&](size_t i) {
      const auto& abr = candidates[i];
      auto p = probeABRAreas(ctx, abr);
      if (!p) {
        log_.Debug("ABR probe failed",
                   {lg::Err(p.error()), lg::String("abr", abr.RouterID), lg::String("ip", abr.ManagementIP)});
        std::lock_guard l(unprobed_mu);
        unprobed.push_back(abr.RouterID);
        return;
      }
      std::lock_guard l(probes_mu);
      probes.push_back(std::move(*p));
    });
    // A copy, so that the cover and the count of unknown areas below work on the same set.
    std::set<std::string> known;
    {
      std::lock_guard l(mu_);
      known = knownAreas_;
    }
    auto cover = greedyCoverABRs(probes, known);
    std::set<std::string> unknown;
    for (const auto& p : probes) {
      for (const auto& a : p.Areas) {
        if (!known.contains(a)) unknown.insert(a);
      }
    }
    log_.Info("ABR probe complete, running greedy set-cover",
              {lg::Int("probed", probes.size()), lg::Int("with_unknown_areas", cover.selected.size()),
               lg::Int("unknown_areas", unknown.size())});
    // New ABRs come from newly read areas, so without an unknown area another round would have
    // nothing to start from.
    if (cover.selected.empty()) break;
    log_.Info("greedy cover selected ABRs for unknown areas",
              {lg::Int("selected", cover.selected.size()), lg::Int("total_probed", probes.size()),
               lg::Int("unknown_areas", unknown.size())});
    {
      std::lock_guard l(mu_);
      // The areas are marked known ahead of the reads. forget below takes back those that bring
      // nothing, or no later cycle would ask for them again.
      for (const auto& [_, areas] : cover.assignment) knownAreas_.insert(areas.begin(), areas.end());
    }
    // One slot per task, allocated up front. Each task writes only to its own slot, so no lock is
    // needed as long as the vector is not resized while they run.
    std::vector<pollResult> results(cover.selected.size());
    RunBounded(ctx, cover.selected.size(), kCrawlConcurrency, [&](size_t i) {
      const auto& probe = cover.selected[i];
      const auto& assigned = cover.assignment.at(probe.ABR.RouterID);
      results[i].probe = probe;
      if (assigned.empty()) return;
      std::vector<std::string> missing;
      auto found = pollABRAreas(ctx, probe, assigned, missing);
      auto forget = [&](const std::vector<std::string>& areas) {
        std::lock_guard l(mu_);
        for (const auto& a : areas) {
          // An area that has a source was read at some time and stays known; only one without a
          // source is given up.
          if (!areaSource_.contains(a)) knownAreas_.erase(a);
        }
      };
      if (!found) {
        log_.Warn("ABR LSDB poll failed", {lg::Err(found.error()), lg::String("abr", probe.ABR.RouterID),
                                           lg::String("ip", probe.ReachableIP)});
        forget(assigned);
        std::lock_guard l(unprobed_mu);
        unprobed.push_back(probe.ABR.RouterID);
        return;
      }
      // An area the ABR returned no LSDB for is not known: it is asked for again next
      // cycle, from this ABR or another.
      if (!missing.empty()) {
        log_.Warn("ABR returned no LSDB for assigned areas",
                  {lg::String("abr", probe.ABR.RouterID), lg::String("ip", probe.ReachableIP),
                   lg::String("areas", JoinList(missing))});
        forget(missing);
        std::lock_guard l(unprobed_mu);
        // An ABR that delivered part of its areas is listed too. That keeps the list non-empty and
        // makes the next cycle a discovery again.
        unprobed.push_back(probe.ABR.RouterID);
      }
      for (const auto& a : assigned) {
        if (std::find(missing.begin(), missing.end(), a) == missing.end()) results[i].areas.push_back(a);
      }
      results[i].newABRs = std::move(*found);
    });
    // The workers refer into candidates, so it is cleared after RunBounded has joined them.
    candidates.clear();
    for (const auto& r : results) {
      ++abrs_polled;
      new_areas += static_cast<int>(r.areas.size());
      for (const auto& abr : r.newABRs) {
        {
          std::lock_guard l(mu_);
          // Keeps an existing entry, unlike the loop over the seed's areas, which replaces it with
          // fresh data.
          abrInfo_.try_emplace(abr.RouterID, abr);
        }
        consider(abr);
      }
    }
  }
  // A cancelled cycle returns before the stall count and the unprobed list are updated, because
  // ABRs it did not get to would distort both.
  if (ctx.Done()) return ctx.Err();

  // Tasks finish in any order, so the list is sorted to stay the same between cycles for the same
  // set of ABRs.
  std::sort(unprobed.begin(), unprobed.end());
  unprobed.erase(std::unique(unprobed.begin(), unprobed.end()), unprobed.end());
  size_t total_sources, total_areas;
  bool giving_up = false;
  int stall;
  {
    std::lock_guard l(mu_);
    std::set<std::string> sources;
    for (const auto& [_, s] : areaSource_) sources.insert(s);
    total_sources = sources.size();
    total_areas = knownAreas_.size();
    const size_t prev_len = unprobedABRs_.size();
    // A cycle stalls when there were unprobed ABRs before, no fewer remain, and no area was
    // gained. From 2 unprobed to 2 without a new area adds one; going down to 1, or gaining an
    // area, resets the count. The first cycle has no previous list and cannot stall.
    if (!unprobed.empty() && prev_len > 0 && unprobed.size() >= prev_len && new_areas == 0) {
      crawlStall_ = crawlStall_ + 1;
      giving_up = crawlStall_ >= kCrawlGiveUpStall;
    } else {
      crawlStall_ = 0;
    }
    stall = crawlStall_;
    unprobedABRs_ = unprobed;
  }
  log_.Info("initial discovery complete",
            {lg::Int("abrs_polled", abrs_polled), lg::Int("abrs_unprobed", unprobed.size()),
             lg::Int("new_areas", new_areas), lg::Int("total_areas", total_areas),
             lg::Int("total_sources", total_sources)});
  if (cfg_.CrawlABRs && st_ && !cfg_.ConfigID.empty()) {
    if (!unprobed.empty()) {
      log_.Warn("crawl incomplete: ABRs unreachable via SNMP, areas behind them are not discovered yet",
                {lg::String("unprobed_abrs", JoinList(unprobed)), lg::Int("stall_cycles", stall),
                 lg::Bool("giving_up", giving_up)});
    }
    // The flag is true once no ABR is left unprobed or the crawl gives up on the rest. A failure
    // to spawn is logged and does not fail the cycle.
    if (auto st = spawnChildCollectors(ctx, unprobed.empty() || giving_up); !st) {
      log_.Warn("failed to spawn child collectors", {lg::Err(st.error())});
    }
    // While the list holds an entry CrawlOnce keeps choosing discovery. Emptying it lets the next
    // cycle be a steady one.
    if (giving_up) {
      std::lock_guard l(mu_);
      unprobedABRs_.clear();
      crawlStall_ = 0;
    }
  }
  return Ok();
}

// Turns area-to-source around: {0: A, 1: A, 2: B} becomes {A: [0, 1], B: [2]}. An area has one
// source and so appears in one list, and no source has an empty list.
std::map<std::string, std::vector<std::string>> Crawler::groupBySource() const {
  std::lock_guard l(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [area, src] : areaSource_) out[src].push_back(area);
  return out;
}

Status Crawler::steadyStateCycle(const Context& ctx) {
  if (!snmpTargetsSynced_) autoCreateSNMPTargets(ctx);
  if (forcePublishAll) {
    std::vector<areaCheckResult> all;
    // All areas are passed as changed and no counters are given, so pollChangedSources reads
    // everything and leaves the stored counters as they are.
    for (auto& [src, areas] : groupBySource()) all.push_back({src, areas, areas, std::nullopt});
    log_.Info("OSPF crawl freshness republish — repolling every source, hash shortcuts bypassed",
              {lg::Int("sources", all.size())});
    pollChangedSources(ctx, all);
  } else {
    auto checked = checkAllAreaSpfRuns(ctx);
    if (!checked) {
      log_.Warn("SPF run check failed, falling back to full cycle", {lg::Err(checked.error())});
      // The check fails as a whole only when there is no source to ask. A source that does not
      // answer is reported as changed instead.
      return initialDiscoveryCycle(ctx);
    }
    if (!checked->empty()) {
      std::vector<std::string> changed;
      for (const auto& r : *checked) changed.insert(changed.end(), r.changedAreas.begin(), r.changedAreas.end());
      log_.Info(fmt::format("SPF recalculation on {} — {} areas changed [{}], polling affected sources",
                            cfg_.TargetIP, changed.size(), fmt::join(changed, " ")),
                {lg::Int("sources_changed", checked->size()), lg::Int("areas_changed", changed.size()),
                 lg::String("changed_areas", JoinList(changed))});
      pollChangedSources(ctx, *checked);
    } else {
      auto groups = groupBySource();
      size_t areas = 0;
      for (const auto& [_, a] : groups) areas += a.size();
      log_.Info(fmt::format("topology stable across {} sources ({} areas) — no SPF changes on {}", groups.size(),
                            areas, cfg_.TargetIP),
                {lg::Int("sources_checked", groups.size()), lg::Int("areas_monitored", areas)});
    }
  }
  publishHeartbeat();
  return Ok();
}

Result<std::vector<Crawler::areaCheckResult>> Crawler::checkAllAreaSpfRuns(const Context& ctx) {
  auto groups = groupBySource();
  if (groups.empty()) return Fail(Code::kNotFound, "no area sources configured");
  std::vector<std::pair<std::string, std::vector<std::string>>> list(groups.begin(), groups.end());
  std::mutex out_mu;
  std::vector<areaCheckResult> out;
  RunBounded(ctx, list.size(), kCrawlConcurrency, [&](size_t i) {
    const auto& [src, areas] = list[i];
    // Starts with every area changed and no counters. This is what remains when the connection
    // fails, so the source is tried again in full by pollChangedSources.
    areaCheckResult r{src, areas, areas, std::nullopt};
    auto c = clientFactory(ctx, src, cfg_, ClientTiming{std::chrono::seconds(5), 1});
    if (c) {
      ClientCloser closer{c->get()};
      auto runs = readSpfRuns(ctx, **c);
      std::lock_guard l(mu_);
      r.changedAreas.clear();
      for (const auto& a : areas) {
        auto seen = runs.find(a);
        auto had = areaSpfRuns_.find(a);
        // With 7 and 4 stored and 7 and 5 read, only the second area is changed. The test is for
        // inequality, not growth, because a counter starts low again after a restart of the router
        // or a 32-bit wrap.
        if (seen == runs.end() || had == areaSpfRuns_.end() || seen->second != had->second) r.changedAreas.push_back(a);
      }
      // For changed areas the new counters are only handed on. Storing them before the LSDB is
      // read would hide the change from the next cycle if that read failed.
      r.newSpfRuns = std::move(runs);
      if (r.changedAreas.empty()) {
        // No change means that every area was found in the counters, so at() finds an entry for
        // each. The source is left out of the result, and an empty result therefore means a stable
        // topology.
        for (const auto& a : areas) areaSpfRuns_[a] = r.newSpfRuns->at(a);
        return;
      }
    }
    std::lock_guard l(out_mu);
    out.push_back(std::move(r));
  });
  return out;
}

void Crawler::pollChangedSources(const Context& ctx, const std::vector<areaCheckResult>& results) {
  RunBounded(ctx, results.size(), kCrawlConcurrency, [&](size_t i) {
    const auto& r = results[i];
    auto c = clientFactory(ctx, r.sourceIP, cfg_, std::nullopt);
    if (!c) {
      log_.Warn(c.error().code() == Code::kInvalid ? "failed to create client for source poll"
                                                   : "failed to connect to source",
                {lg::Err(c.error()), lg::String("source", r.sourceIP)});
      // Like the failed read below, this leaves hashes and counters untouched, so the difference
      // is still there at the next check.
      return;
    }
    ClientCloser closer{c->get()};
    auto res = discover(ctx, **c, r.sourceIP, r.changedAreas);
    if (!res) {
      log_.Warn("source LSDB poll failed", {lg::Err(res.error()), lg::String("source", r.sourceIP)});
      return;
    }
    int published = 0;
    std::set<std::string> unread;
    for (const auto& area : r.changedAreas) {
      // A scoped discovery also lists empty databases for the router's other areas:
      // only the areas asked for were read, and only those holding LSAs.
      auto found = res->AreaLSDBs.find(area);
      if (found == res->AreaLSDBs.end() || found->second->Count() == 0) {
        unread.insert(area);
        continue;
      }
      const auto& lsdb = found->second;
      {
        std::lock_guard l(mu_);
        auto it = areaSource_.find(area);
        // The entry is looked up again at this point, and an area that is gone or belongs to
        // another source is not published from here.
        if (it == areaSource_.end() || it->second != r.sourceIP) continue;
      }
      auto topo = lsdb->ExtractTopology(area);
      // Stamped as at discovery: the address is part of the hash, and a re-read
      // snapshot must not lose it.
      stampPolledRouter(topo, *res, r.sourceIP);
      uint64_t hash = topology::HashTopology(topo);
      {
        std::lock_guard l(mu_);
        if (!forcePublishAll) {
          // SPF can run without changing the topology. The counter then moves, the hash stays
          // equal, and nothing is published, but the area counts as read and its new counter is
          // stored below.
          if (auto it = topoHash_.find(area); it != topoHash_.end() && it->second == hash) continue;
        }
        topoHash_[area] = hash;
      }
      if (!publish(topo, area)) {
        log_.Error("failed to publish area topology", {lg::String("area", area)});
        continue;
      }
      ++published;
      log_.Info("published updated area topology",
                {lg::String("area", area), lg::String("source", r.sourceIP), lg::Int("devices", topo.Devices.size()),
                 lg::Int("links", topo.Links.size()), lg::Int("lsas", lsdb->Count())});
    }
    // These counters were read before the LSDB. An SPF run between the two reads therefore shows
    // up as a difference at the next check instead of being lost.
    if (r.newSpfRuns) {
      // An area not read keeps its old counter, so the next check reads it again.
      std::lock_guard l(mu_);
      for (const auto& a : r.areas) {
        auto v = r.newSpfRuns->find(a);
        if (v != r.newSpfRuns->end() && !unread.contains(a)) areaSpfRuns_[a] = v->second;
      }
    }
    log_.Info("source poll complete", {lg::String("source", r.sourceIP),
                                       lg::String("areas_polled", JoinList(r.changedAreas)),
                                       lg::Int("areas_published", published)});
  });
}

// Names the areas that have a source, in map order, and sends nothing when there are none. A
// refused heartbeat is only logged, and the next steady cycle sends a new one.
void Crawler::publishHeartbeat() {
  std::vector<std::string> areas;
  {
    std::lock_guard l(mu_);
    for (const auto& [a, _] : areaSource_) areas.push_back(a);
  }
  if (areas.empty()) return;
  auto ev = snmp::DiscoveryAreaHeartbeat(cfg_, clock_->Now(), std::move(areas));
  if (auto st = bus::PublishJSON(*mb_, bus::kHeartbeatSubject, ev); !st) {
    log_.Warn("failed to publish area heartbeat", {lg::Err(st.error())});
  }
}

}  // namespace lantix::ospfsnmp
