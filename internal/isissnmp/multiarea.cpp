// Multi-area polling: a level-2 recorder with CrawlABRs also reads every level-1
// area behind its backbone, each through one of that area's own routers, since a
// level-1 area's LSPs never leave it. Between changes each remote source costs one
// SPF counter read per poll; a failing source backs off 1, 2 and then 4 minutes.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/isissnmp/collector.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/isis_reconcile.h"

namespace lantix::isissnmp {

namespace lg = logging;
using snmp::client::SNMPClient;

namespace {

// The lowest address in string order names the area, so a router with 49.0005 and 49.0002 always
// gives level-1:49.0002. A bare "level-1" means no usable area: the router is unlisted, has no
// addresses, or has an empty one, which sorts first. Both callers below drop that key.
std::string backboneAreaKey(const topology::Topology& l2, const std::string& system_id) {
  auto it = l2.AreaAddresses.find(system_id);
  if (it == l2.AreaAddresses.end() || it->second.empty()) return "level-1";
  std::string lowest = *std::min_element(it->second.begin(), it->second.end());
  return lowest.empty() ? "level-1" : "level-1:" + lowest;
}

bool acceptedSource(const topology::Device& d) {
  const auto& a = d.ManagementIP;
  if (a.empty() || a.starts_with("198.18.") || a.starts_with("198.19.")) return false;
  return d.ManagementIPSource == "loopback" || d.ManagementIPSource == "interface" ||
         d.ManagementIPSource == "router_id";
}

// Holds a borrowed pointer, so declare it after the client it closes: destruction runs in reverse
// order and Close must come before the client is freed. Clients that are not a Session are left
// alone.
struct Closer {
  SNMPClient* c;
  ~Closer() {
    if (auto* s = dynamic_cast<snmp::client::Session*>(c)) s->Close();
  }
};

}  // namespace

// Reads the area addresses and not the devices, so an area is listed even when none of its routers
// has an acceptable management address. The set makes the result sorted and free of duplicates.
std::vector<std::string> l1AreasFromL2Topology(const topology::Topology* l2, const std::string& seed_area) {
  std::set<std::string> out;
  if (!l2) return {};
  for (const auto& [sys, _] : l2->AreaAddresses) {
    std::string key = backboneAreaKey(*l2, sys);
    if (key != "level-1" && key != seed_area) out.insert(key);
  }
  return {out.begin(), out.end()};
}

// Areas come out in key order, and one without an accepted router gets no entry. Within an area
// the routers flagged level-1/level-2 go first, then the others, each group in device order: with
// routers 1 to 6 and the even ones flagged, the order is 2, 4, 6, 1, 3, 5 before the cut.
std::vector<remoteAreaSource> selectRemoteAreaSources(const topology::Topology* l2, const std::string& seed_area) {
  if (!l2) return {};
  struct cands {
    std::vector<std::string> l1l2, other;
  };
  std::map<std::string, cands> byArea;
  for (const auto& d : l2->Devices) {
    auto it = l2->AreaAddresses.find(d.SystemID);
    if (it == l2->AreaAddresses.end() || it->second.empty()) continue;
    std::string key = backboneAreaKey(*l2, d.SystemID);
    if (key == seed_area || key == "level-1") continue;
    if (!acceptedSource(d)) continue;
    auto& c = byArea[key];
    (d.IsISISL1L2 ? c.l1l2 : c.other).push_back(d.ManagementIP);
  }
  std::vector<remoteAreaSource> out;
  for (auto& [key, c] : byArea) {
    remoteAreaSource r{key, {}};
    for (const auto* list : {&c.l1l2, &c.other}) {
      for (const auto& ip : *list) {
        if (std::find(r.ips.begin(), r.ips.end(), ip) == r.ips.end()) r.ips.push_back(ip);
      }
    }
    // Cutting after duplicates are dropped keeps a repeated address from using up a candidate
    // slot.
    if (r.ips.size() > kMaxRemoteCandidates) r.ips.resize(kMaxRemoteCandidates);
    out.push_back(std::move(r));
  }
  return out;
}

void ISISDiscoveryCollector::noteRemoteFailure(const std::string& source) {
  auto& r = remoteRetry_[source];
  int n = r.Failures;
  // The shift uses the failure count before this one: 0 gives 60 s, 1 gives 120 s, and from 2 on
  // min holds it at 240 s, while Failures itself keeps growing.
  r.NextAttempt = clock_->Now() + std::chrono::seconds(60) * (1 << std::min(n, 2));
  r.Failures = n + 1;
}

// One source can serve several areas, so the map is searched by value and each matching area is
// published.
void ISISDiscoveryCollector::publishRemoteAreaHealth(const std::string& source, const std::string& state,
                                                     const std::string& reason) {
  for (const auto& [area, src] : remoteAreaSources_) {
    if (src == source) publishAreaHealth(area, state, reason, std::nullopt, 0);
  }
}

void ISISDiscoveryCollector::publishRemoteAreasHealth(const std::string& state, const std::string& reason) {
  for (const auto& [area, _] : remoteAreaSources_) publishAreaHealth(area, state, reason, std::nullopt, 0);
}

// Every early return of {} reads as "not answered" in remoteSpfChanged, which then counts it as a
// failure of the source.
RemoteSpfProbe ISISDiscoveryCollector::probeRemoteSpfSNMP(const std::string& source,
                                                          const std::map<int, int64_t>& previous) {
  auto ctx = Context::Background();
  auto client = clientFactory(ctx, source, cfg_);
  if (!client) return {};
  Closer closer{client->get()};
  // The OID set is remembered per source, so the MIB probe is needed only until it has succeeded
  // once; later polls just read the counter.
  auto oit = remoteOis_.find(source);
  if (oit == remoteOis_.end()) {
    auto base = probeISISMIB(ctx, **client, log_);
    if (!base) return {};
    oit = remoteOis_.emplace(source, oisForBase(*base)).first;
  }
  auto check = isisCheckSpfRuns(ctx, **client, oit->second, previous, 1);
  // An agent that replies without a level-1 counter counts as not answering, since there is
  // nothing to compare.
  if (!check.current.contains(1)) return {};
  return {check.changed, true, check.current};
}

// Returns the first source that calls for a full poll, or nullopt if none does. Sources after the
// returned one are not probed in that call.
std::optional<std::string> ISISDiscoveryCollector::remoteSpfChanged() {
  const Time now = clock_->Now();
  // The map may lose nothing here, but publishing touches other members: iterate a copy.
  std::vector<std::string> sources;
  for (const auto& [src, _] : remoteSpfRuns_) sources.push_back(src);
  for (const auto& src : sources) {
    // A source still waiting for its next attempt is passed over without publishing, so its area's
    // last reported health stands.
    if (auto r = remoteRetry_.find(src); r != remoteRetry_.end() && r->second.NextAttempt > now) continue;
    auto p = probeRemoteSpf(src, remoteSpfRuns_[src]);
    if (p.answered) {
      remoteRetry_.erase(src);
      if (remoteSpfFail_[src]) remoteSpfFail_[src] = false;
      // A stable counter says nothing about an LSDB that was read incompletely, so such an area
      // asks for a new crawl before the counter is considered.
      for (const auto& [area, s] : remoteAreaSources_) {
        if (s == src && lsdbIncompleteAreas_.contains(area)) return src;
      }
      // The new counter is not stored here, so later calls report the change again until a crawl
      // replaces the baseline.
      if (p.changed) {
        publishRemoteAreaHealth(src, "pending", "spf_changed");
        return src;
      }
      publishRemoteAreaHealth(src, "verified", "spf_stable");
      continue;
    }
    noteRemoteFailure(src);
    publishRemoteAreaHealth(src, "unreachable", "source_unreachable");
    // The flag lets one outage force one full poll. Further failures only lengthen the wait, and
    // an answer resets the flag.
    if (!remoteSpfFail_[src]) {
      remoteSpfFail_[src] = true;
      log_.Warn("IS-IS remote SPF probe failed; forcing full discovery once", {lg::String("source", src)});
      return src;
    }
  }
  return std::nullopt;
}

// Outcome 0 means no LSDB could be read, 1 a complete one in db, and 2 a source that answered with
// a truncated or empty one. The caller turns 2 into truncated health and 0 into unreachable.
ISISDiscoveryCollector::RemoteWalk ISISDiscoveryCollector::walkRemoteL1LSDB(const Context& ctx,
                                                                            const std::string& source) {
  auto client = clientFactory(ctx, source, cfg_);
  if (!client) {
    // The error's text picks only the log message; the outcome is the same for both.
    bool connect = client.error().message().starts_with("failed to connect");
    log_.Warn(connect ? "IS-IS ABR crawl: failed to connect" : "IS-IS ABR crawl: failed to create SNMP client",
              {lg::Err(client.error()), lg::String("source", source)});
    return {};
  }
  Closer closer{client->get()};
  SNMPClient& c = **client;
  auto base = probeISISMIB(ctx, c, log_);
  if (!base) {
    log_.Warn("IS-IS ABR crawl: MIB probe failed", {lg::Err(base.error()), lg::String("source", source)});
    return {};
  }
  auto ois = oisForBase(*base);
  if (!ProbeLSDBTable(ctx, c, ois)) {
    log_.Warn("IS-IS ABR crawl: source lacks LSP TLV table", {lg::String("source", source)});
    return {};
  }
  auto walked = DiscoverISISLSDB(ctx, c, ois, nullptr, 1, log_);
  if (!walked) {
    log_.Warn("IS-IS ABR crawl: L1 LSDB walk failed", {lg::Err(walked.error()), lg::String("source", source)});
    return {};
  }
  RemoteWalk out;
  out.verdict = walked->Verdicts[1];
  // The partial database is not handed on, so it cannot replace the area's last topology.
  if (out.verdict.Truncated) {
    out.outcome = 2;
    return out;
  }
  // An empty database gets a verdict of its own, so the area is reported as truncated and not as
  // unreachable.
  if (!walked->L1 || walked->L1->Size() == 0) {
    out.verdict.Truncated = true;
    out.verdict.Reasons = {"empty_summary"};
    out.outcome = 2;
    return out;
  }
  out.db = std::move(walked->L1);
  out.outcome = 1;
  return out;
}

// Reads the seed's LSP summary first and stops there if nothing moved. Otherwise it walks the
// seed, picks remote sources from its backbone, crawls them, reconciles all topologies together
// and only then publishes.
void ISISDiscoveryCollector::pollLSDBModeMultiArea(const Context& ctx, SNMPClient& c, Time start) {
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - start); };
  // An incomplete area without a remote source forces the walk, because stable sequence numbers
  // would hide its gap. Incomplete remote areas are left to remoteSpfChanged.
  bool forced = forceMultiArea_ || std::any_of(lsdbIncompleteAreas_.begin(), lsdbIncompleteAreas_.end(),
                                               [&](const std::string& a) { return !remoteAreaSources_.contains(a); });
  forceMultiArea_ = false;
  auto summary = walkLSPSummaryTable(ctx, c, *ois_, 0, log_);
  requireKnownSeedLevels(summary);
  auto judged = completeness(summary);
  bool anyTruncated = std::any_of(judged.begin(), judged.end(), [](const auto& kv) { return kv.second.Truncated; });
  // A truncated summary can match the last one and still lack LSPs, so it never counts as
  // unchanged.
  const bool same = !anyTruncated && !forced && sameLSPSequenceNumbers(lastLSPSummary_, summary.rows);
  if (same) {
    log_.Info("IS-IS LSDB unchanged (seq numbers stable) — skipping multi-area walk",
              {lg::Duration("duration", elapsed()), lg::Int("lsps", summary.rows.size())});
    lastPollOK_ = true;
    publishSeedAreaHealth("verified", "spf_stable");
    publishHeartbeat();
    if (onDataPublished) onDataPublished();
    saveState(ctx);
    return;
  }
  ++tlvWalks_;
  auto walked = DiscoverISISLSDB(ctx, c, *ois_, &summary, 0, log_);
  if (!walked) {
    log_.Error("IS-IS LSDB walk failed", {lg::Err(walked.error())});
    return;
  }
  // Remote areas are found through the backbone, so a truncated level 2 leaves their state open.
  // This must come before settleLSDBWalk, which may end the poll.
  if (auto v = walked->Verdicts.find(2); v != walked->Verdicts.end() && v->second.Truncated) {
    publishRemoteAreasHealth("pending", "seed_unavailable");
  }
  if (settleLSDBWalk(ctx, c, start, *walked, summary)) return;
  ISISDiscoveryResult spf;
  discoverISISSPFRuns(ctx, c, *ois_, spf, 0);

  // The fallback fields name the address an area was read from and how it was found. They stay
  // empty for level-2, which is not passed to the bootstrap.
  struct areaTopo {
    std::string areaID;
    topology::Topology topo;
    int lspCount = 0;
    std::string fallbackTarget, fallbackSource;
  };
  std::vector<areaTopo> kept;
  std::optional<size_t> backbone;
  if (walked->L2 && walked->L2->Size() > 0) {
    kept.push_back({"level-2", topology::ExtractTopologyISIS(*walked->L2, "level-2", 2),
                    static_cast<int>(walked->L2->Size()), "", ""});
    backbone = 0;
  }
  std::string seedArea;
  if (walked->L1 && walked->L1->Size() > 0) {
    seedArea = l1AreaKeyFromLSDB(walked->L1.get());
    kept.push_back({seedArea, topology::ExtractTopologyISIS(*walked->L1, seedArea, 1),
                    static_cast<int>(walked->L1->Size()), cfg_.TargetIP, "l1l2-seed"});
  }
  // Copied: extraction below appends to `kept`, which would move the backbone.
  std::optional<topology::Topology> l2copy;
  // The copy also predates the reconciliation below, so source choice and the bootstrap see the
  // backbone as extracted.
  if (backbone) l2copy = kept[*backbone].topo;
  const topology::Topology* l2 = l2copy ? &*l2copy : nullptr;
  auto chosen = selectRemoteAreaSources(l2, seedArea);
  // The crawl edits copies of these two maps and stores them after the loop; retry and failure
  // marks change in place.
  auto sources = remoteAreaSources_;
  auto runs = remoteSpfRuns_;
  // The seed reads its own area directly, so that area needs no remote source.
  sources.erase(seedArea);
  int crawled = 0;
  auto stillUsed = [&](const std::string& addr) {
    return std::any_of(sources.begin(), sources.end(), [&](const auto& kv) { return kv.second == addr; });
  };
  for (const auto& area : chosen) {
    if (ctx.Done()) break;
    std::vector<std::string> cand;
    // The source recorded for this area is tried first, ahead of the chosen routers, so there can
    // be one candidate more than the selection limit.
    if (auto it = sources.find(area.areaKey); it != sources.end()) cand.push_back(it->second);
    for (const auto& ip : area.ips) {
      if (std::find(cand.begin(), cand.end(), ip) == cand.end()) cand.push_back(ip);
    }
    std::optional<isisLSDBLevelVerdict> incomplete;
    std::unique_ptr<isis::LSDB> db;
    std::string from;
    for (const auto& ip : cand) {
      if (ctx.Done()) break;
      auto w = walkRemoteL1LSDB(ctx, ip);
      if (w.outcome == 1 && w.db && w.db->Size() > 0) {
        db = std::move(w.db), from = ip;
        break;
      }
      // The verdict survives later candidates that do not answer, but a complete database from any
      // of them wins.
      if (w.outcome == 2) incomplete = w.verdict;
    }
    if (db) {
      // The key comes from the database actually read and may differ from area.areaKey, so the
      // records below use found.
      std::string found = l1AreaKeyFromLSDB(db.get());
      kept.push_back({found, topology::ExtractTopologyISIS(*db, found, 1), static_cast<int>(db->Size()), from,
                      "l1l2-source"});
      auto old = sources.find(found);
      std::string replaced = old != sources.end() && old->second != from ? old->second : "";
      sources[found] = from;
      // Another area may still be read through the replaced address, so its counters and retry
      // state go only when no area uses it. The new source is already in the map at this point.
      if (!replaced.empty() && !stillUsed(replaced)) {
        runs.erase(replaced), remoteSpfFail_.erase(replaced), remoteRetry_.erase(replaced);
      }
      auto base = probeRemoteSpf(from, {});
      if (base.answered) {
        runs[from] = base.current;
        remoteSpfFail_.erase(from), remoteRetry_.erase(from);
      } else {
        // Even without a baseline the source needs an entry, since remoteSpfChanged probes only
        // the keys of this map. Counters already there are kept.
        runs.try_emplace(from);
        noteRemoteFailure(from);
        log_.Debug("IS-IS remote SPF baseline probe failed; keeping source in retry set", {lg::String("source", from)});
      }
      if (announcedL1Areas_.insert(found).second) {
        log_.Info("IS-IS ABR crawl: L1 area discovered", {lg::String("area", found), lg::String("source", from)});
      } else {
        log_.Debug("IS-IS ABR crawl: L1 area discovered", {lg::String("area", found), lg::String("source", from)});
      }
      ++crawled;
      continue;
    }
    if (!cand.empty()) {
      // The front candidate is the earlier source if there was one, so a failed crawl keeps it on
      // record and on the retry ladder.
      sources[area.areaKey] = cand.front();
      runs.try_emplace(cand.front());
      noteRemoteFailure(cand.front());
    }
    if (incomplete) {
      publishAreaLSDBTruncated(area.areaKey, true, incomplete->LSPCount, incomplete->Reasons);
    } else {
      publishAreaHealth(area.areaKey, "unreachable", "source_unreachable", std::nullopt, 0);
    }
    log_.Warn("IS-IS ABR crawl: no L1 LSDB from any candidate (unreachable or no LSP TLV table)",
              {lg::String("expected_area", area.areaKey), lg::String("candidates", fmt::format("{}", fmt::join(cand, ",")))});
  }
  remoteAreaSources_ = sources;
  remoteSpfRuns_ = runs;
  remoteBaselined_ = true;

  std::vector<topology::Topology*> ptrs;
  for (auto& k : kept) ptrs.push_back(&k.topo);
  // Both passes work through pointers into kept, so nothing may be appended to it from here on.
  topology::ReconcileISISRouterIDs(std::span<topology::Topology* const>(ptrs));
  topology::ReconcileISISLevels(std::span<topology::Topology* const>(ptrs), "level-2");
  int published = 0, accepted = 0;
  size_t devices = 0;
  for (auto& k : kept) {
    devices += k.topo.Devices.size();
    auto p = publishAreaTopology(&k.topo, k.areaID, k.lspCount);
    published += p.published;
    if (p.accepted) {
      ++accepted;
      publishAreaHealth(k.areaID, "verified", "complete_snapshot", false, k.lspCount);
    }
  }
  // A remote area that could not be read shows in its own health and does not fail the poll.
  lastPollOK_ = true;
  if (accepted > 0 && onDataPublished) onDataPublished();
  ISISBootstrapObservation obs;
  // The seed area is left out of the list and added once below. Areas names what the backbone
  // shows, while ByArea holds only level-1 areas read in this poll.
  obs.Areas = l1AreasFromL2Topology(l2, seedArea);
  if (!seedArea.empty()) obs.Areas.push_back(seedArea);
  for (const auto& k : kept) {
    if (areaKeyLevel(k.areaID) == 1) obs.ByArea[k.areaID] = {k.areaID, k.topo, k.fallbackTarget, k.fallbackSource};
  }
  if (l2) {
    for (const auto& d : l2->Devices) {
      if (!d.SystemID.empty()) obs.L2SystemIDs.insert(d.SystemID);
    }
  }
  advanceISISBootstrap(ctx, &obs);
  if (firstPoll_) {
    firstPoll_ = false;
    if (onStatus) onStatus("running");
  }
  // Only levels that were read are overwritten; the others keep their last counter. This precedes
  // saveState so that the saved state includes the new values.
  for (const auto& [lv, v] : spf.SPFRuns) lastSpfRuns_[lv] = v;
  saveState(ctx);
  log_.Info("IS-IS multi-area LSDB poll complete",
            {lg::Bool("lsdb_mode", true), lg::Bool("crawl_abrs", true), lg::String("seed_area", seedArea),
             lg::Int("remote_area_sources", chosen.size()), lg::Int("abrs_crawled", crawled),
             lg::Int("areas_published", published), lg::Int("total_devices", devices),
             lg::Duration("duration", elapsed())});
}

}  // namespace lantix::isissnmp
