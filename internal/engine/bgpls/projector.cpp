// The BGP-LS projector: every cycle turns the staged rows of every configured source
// into per-area snapshots and hands them to the snapshot road under the source's
// managed collector record. It keeps no copy of what it sent; what vanished is found
// from the coverage the road recorded for the record.
#include <algorithm>

#include <fmt/format.h>

#include "internal/engine/bgpls/feed.h"
#include "internal/engine/bgpls/projection.h"

namespace lantix::engine {

namespace {

// Page size of the staging reads. readStaging takes a page shorter than this as the last one, so
// the limit passed to the store and the length test must use the same constant.
constexpr int32_t kStagingPage = 1000;

// Reads a text value and never throws on odd config: a config that is not an object, an absent key
// and a value that is not text all give "". Callers compare the result with a fixed word, so a
// malformed row simply fails to match.
std::string configString(const nlohmann::json& cfg, std::string_view key) {
  if (!cfg.is_object()) return "";
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string managedDescription(const std::string& label) {
  return "Managed BGP-LS source declaration (" + label + ") — configure on the BMP target / BGP-LS peer";
}

// The first feeder that reads the area first-hand; empty when none does.
std::string suppressedBy(const std::vector<store::AreaFeeder>& feeders) {
  for (const auto& f : feeders) {
    if (f.DiscoveryMode != "bgpls") return f.Name;
  }
  return "";
}

}  // namespace

// The name is derived from the source ID alone, so renaming a source keeps its row. ProjectCycle
// finds rows by this name, and the snapshots carry it as their collector ID.
std::string bgplsManagedName(const std::string& sourceID) {
  return std::string(store::kBGPLSCollectorNamePrefix) + sourceID;
}

// Guards the teardown in ProjectCycle. Name prefix, discovery mode and managed_by must all agree
// before a row may be withdrawn or deleted, so a hand-made row that only carries the managed_by
// key is left alone.
bool bgplsIsManagedShape(const store::CollectorConfig& record) {
  return record.Config->is_object() && record.Name.starts_with(store::kBGPLSCollectorNamePrefix) &&
         configString(record.Config, "discovery_mode") == "bgpls" && configString(record.Config, "managed_by") == "bgpls";
}

// Builds the withdrawal message for one area: the full scope with nothing in it. Teardown,
// refusal, suppression and the vanished step all send this form, and only the refusal sets the
// truncated flag.
bus::TopologySnapshotEvent ProjectBGPLSEmptySnapshot(const std::string& collectorID, const std::string& network,
                                                     uint32_t asn, const std::string& domain,
                                                     const std::string& protocol, const std::string& processID,
                                                     const std::string& addressFamily, const std::string& areaID,
                                                     bool truncated) {
  bus::TopologySnapshotEvent e;
  e.Type = bus::kTopologySnapshotType;
  e.CollectorID = collectorID;
  e.Network = network;
  e.ASN = asn;
  e.Domain = domain;
  e.Protocol = protocol;
  e.ProcessID = processID;
  e.AddressFamily = addressFamily;
  e.AreaID = areaID;
  // The three lists are set but empty. That states that the area has no devices, links or stub
  // nets, which an unset field would not say.
  e.Devices.emplace();
  e.Links.emplace();
  e.StubNets.emplace();
  if (truncated) e.LSDBTruncated = true;
  return e;
}

// ---- loop ----

void BGPLSFeed::Nudge() {
  {
    // The flag is set under the lock and stays set until a wait takes it, so a nudge that arrives
    // while a cycle is running is not lost. Several nudges before that wait merge into one.
    std::lock_guard lock(nudgeMu_);
    nudged_ = true;
  }
  nudgeCv_.notify_all();
}

// Runs a cycle on each tick and also soon after a nudge. Nudges are debounced so that a burst of
// staging writes costs one cycle, while the tick covers changes nobody nudged for.
void BGPLSFeed::RunProjector(const Context& ctx) {
  using clock = std::chrono::steady_clock;
  auto stop = ctx.StopToken();
  auto nextTick = clock::now() + timings_.tick;
  // Waits for a nudge until `until`; true when one came (and takes it).
  auto waitNudge = [&](clock::time_point until) {
    std::unique_lock lock(nudgeMu_);
    // The stop token ends this wait early on shutdown. The result then only reflects the flag, so
    // callers must test ctx.Done() themselves after each wait.
    nudgeCv_.wait_until(lock, stop, until, [&] { return nudged_; });
    if (!nudged_) return false;
    nudged_ = false;
    return true;
  };
  while (!ctx.Done()) {
    const bool nudge = waitNudge(nextTick);
    if (ctx.Done()) return;
    if (!nudge) {
      // A tick that fell during a cycle starts the next one at once; the ticker
      // keeps its own rhythm.
      while (nextTick <= clock::now()) nextTick += timings_.tick;
      ProjectCycle(ctx);
      continue;
    }
    // maxAt is fixed at the first nudge, while quietAt moves with each later one. With a debounce
    // of 2 s, a maximum delay of 10 s and a nudge every second, quietAt never passes but the cycle
    // still starts at about 10 s.
    const auto maxAt = clock::now() + timings_.maxDelay;
    auto quietAt = clock::now() + timings_.debounce;
    for (;;) {
      const auto until = std::min(quietAt, maxAt);
      // A wait that ends without a nudge means that either the quiet time or the maximum delay has
      // passed, so the collected burst can be projected.
      if (!waitNudge(until)) break;
      if (ctx.Done()) return;
      quietAt = clock::now() + timings_.debounce;
    }
    if (ctx.Done()) return;
    ProjectCycle(ctx);
  }
}

// ---- cycle ----

Result<std::vector<bgplsSource>> BGPLSFeed::desiredSources(const Context& ctx) {
  std::vector<bgplsSource> out;
  auto targets = store_.ListEnabledBMPTargets(ctx);
  if (!targets) return Fail(Wrap(targets.error(), "list bmp targets"));
  for (const auto& t : *targets) {
    // A BMP target counts as a source only while BGP-LS is switched on for it. Switching it off
    // therefore has the same effect as removing the source: its projection is withdrawn and its
    // row deleted.
    if (!t.BGPLSEnabled) continue;
    out.push_back({"bmp_target", t.ID, t.Name, t.ASID, t.RoutingDomainID, t.BGPLSExceeded, t.BGPLSRefusalReason,
                   t.BGPLSDumpSession});
  }
  auto peers = store_.ListEnabledBGPLSPeers(ctx);
  if (!peers) return Fail(Wrap(peers.error(), "list bgpls peers"));
  for (const auto& p : *peers) {
    out.push_back({"bgpls_peer", p.ID, p.Name, p.ASID, p.RoutingDomainID, p.BGPLSExceeded, p.BGPLSRefusalReason,
                   p.BGPLSDumpSession});
  }
  return out;
}

// One pass over everything: first rows whose source is gone, then each configured source. Only a
// failed listing ends the pass. A failure at one row or source is logged, and the others still get
// their turn.
void BGPLSFeed::ProjectCycle(const Context& ctx) {
  // Cycles run one at a time. teardownPending_ and refusalSent_ are read and changed throughout
  // the pass and rely on this lock.
  std::lock_guard cycle(cycleMu_);
  cycles_.fetch_add(1);
  auto sources = desiredSources(ctx);
  // Stopping here matters: going on with an empty list would treat each managed row as belonging
  // to a removed source.
  if (!sources) {
    log_.Warn("bgpls projector: failed to list sources", {logging::Err(sources.error())});
    return;
  }
  auto records = store_.ListCollectorConfigsByManagedBy(ctx, "bgpls");
  if (!records) {
    log_.Warn("bgpls projector: failed to list managed rows", {logging::Err(records.error())});
    return;
  }
  // The pointers lead into *records, which must stay unchanged for the rest of the cycle.
  std::map<std::string, const store::CollectorConfig*> byName;
  for (const auto& r : *records) byName[r.Name] = &r;
  std::set<std::string> desired;
  for (const auto& s : *sources) desired.insert(bgplsManagedName(s.id));

  for (const auto& r : *records) {
    if (!bgplsIsManagedShape(r)) {
      log_.Error("bgpls projector: collector row claims managed_by=bgpls but is not a projector-created row (name "
                 "prefix/discovery_mode mismatch) — refusing to manage or tear it down; remove the managed_by key "
                 "from its config",
                 {logging::String("name", r.Name)});
      continue;
    }
    if (desired.contains(r.Name)) {
      // The source is configured, so a deletion planned in an earlier cycle is called off. This
      // covers a source that was removed and put back between two cycles.
      teardownPending_.erase(r.Name);
      continue;
    }
    // Second half of the teardown. The withdrawal went out in an earlier cycle, so the row can go
    // now. If the delete fails the mark stays, and the next cycle tries only the delete again.
    if (teardownPending_.contains(r.Name)) {
      if (auto st = store_.DeleteCollectorConfig(ctx, r.ID); !st) {
        log_.Warn("bgpls projector: failed to delete managed row",
                  {logging::Err(st.error()), logging::String("source", r.Name)});
        continue;
      }
      teardownPending_.erase(r.Name);
      refusalSent_.erase(r.Name);
      log_.Info("bgpls projector: deleted the managed row of a removed source", {logging::String("source", r.Name)});
      continue;
    }
    // First half of the teardown. The row is kept until each covered area was withdrawn, because
    // the coverage that tells which areas to empty is looked up by the row's ID.
    auto [areas, ok] = publishEmptiesForCoverage(ctx, r, false);
    if (!ok) {
      log_.Warn("bgpls projector: withdraw could not be published — retrying next cycle before deleting the row",
                {logging::String("source", r.Name)});
      continue;
    }
    teardownPending_[r.Name] = true;
    log_.Info("bgpls projector: source removed — withdrew its projection; the row is deleted next cycle",
              {logging::String("source", r.Name), logging::Int("areas", areas)});
  }

  // Iterates by copy, so that a pending latch can be written into src below without changing the
  // list.
  for (auto src : *sources) {
    const std::string name = bgplsManagedName(src.id);
    store::CollectorConfig record;
    if (auto it = byName.find(name); it != byName.end()) {
      record = *it->second;
      // The row is written only when it is disabled or its label differs, so an unchanged source
      // causes no config write per cycle. A managed row that somebody disabled is enabled again
      // here.
      if (!record.Enabled || configString(record.Config, "source_label") != src.label) {
        record.Enabled = true;
        if (!record.Config->is_object()) record.Config = nlohmann::json::object();
        (*record.Config)["source_label"] = src.label;
        record.Description = managedDescription(src.label);
        if (auto st = store_.UpdateCollectorConfig(ctx, record); !st) {
          log_.Warn("bgpls projector: failed to sync managed row",
                    {logging::Err(st.error()), logging::String("source", name)});
          // Without a synced row the source sits out this cycle. Nothing is withdrawn, and the
          // next cycle finds the same difference and tries again.
          continue;
        }
      }
    } else {
      record.Name = name;
      record.Description = managedDescription(src.label);
      record.Config = nlohmann::json{{"discovery_mode", "bgpls"},
                                     {"managed_by", "bgpls"},
                                     {"source_kind", src.kind},
                                     {"source_id", src.id},
                                     {"source_label", src.label}};
      record.Enabled = true;
      record.Status = "running";
      if (auto st = store_.CreateCollectorConfig(ctx, record); !st) {
        log_.Warn("bgpls projector: failed to create managed row",
                  {logging::Err(st.error()), logging::String("source", name)});
        continue;
      }
    }
    // A latch the store did not take yet refuses the source as a stored one would.
    const std::string key = (src.kind == "bmp_target" ? "t:" : "p:") + src.id;
    retryPendingLatch(ctx, key);
    if (auto reason = pendingLatchReason(key); reason && !src.exceeded) {
      src.exceeded = true;
      src.reason = *reason;
    }
    projectSource(ctx, record, src);
  }
}

// Follows the source to the names a snapshot needs: its AS gives the number and the network, its
// routing domain gives the domain. If a lookup fails there is no result and projectSource stops
// before it publishes anything, so the earlier projection stays.
std::optional<BGPLSFeed::meta> BGPLSFeed::resolveMeta(const Context& ctx, const store::CollectorConfig& record,
                                                      const bgplsSource& src) {
  meta m;
  // The collector ID in snapshots is the row's name, not its database ID. The withdrawals use the
  // same name, so they address what the projections created.
  m.collectorID = record.Name;
  auto as = store_.GetAS(ctx, src.asID);
  if (!as) {
    log_.Warn("bgpls projector: AS unresolvable", {logging::Err(as.error()), logging::String("source", src.label)});
    return std::nullopt;
  }
  m.asn = as->ASN;
  auto net = store_.GetNetwork(ctx, as->NetworkID);
  if (!net) {
    log_.Warn("bgpls projector: network unresolvable",
              {logging::Err(net.error()), logging::String("source", src.label)});
    return std::nullopt;
  }
  m.network = net->Name;
  auto rd = store_.GetRoutingDomain(ctx, src.rdID);
  if (!rd) {
    log_.Warn("bgpls projector: routing domain unresolvable",
              {logging::Err(rd.error()), logging::String("source", src.label)});
    return std::nullopt;
  }
  m.domain = rd->Name;
  return m;
}

// Loads all staged rows of one reporter and derives the two facts projectSource decides on:
// whether at least one row is fresh and which session is the newest.
Result<bgplsStaging> BGPLSFeed::readStaging(const Context& ctx, const store::BGPLSReporter& reporter) {
  bgplsStaging out;
  // The types and their pages are read in separate queries. Repeatable read makes them see one
  // state, so a link is not loaded without a node that was written along with it between two
  // queries.
  auto st = store_.WithTxRepeatableRead(ctx, [&](store::Store& tx) -> Status {
    auto readType = [&](uint16_t type, std::vector<store::BGPLSObservation>& into) -> Status {
      std::string cursor;
      for (;;) {
        // Pages by the last ID seen. With 2500 rows the pages hold 1000, 1000 and 500, and the
        // short one ends the loop. With exactly 2000 rows a third, empty page is read.
        auto page = tx.ListBGPLSObservationsForReporter(ctx, reporter, type, cursor, kStagingPage);
        if (!page) return Fail(page.error());
        const size_t n = page->size();
        // The cursor must be copied before the next line moves the rows out of the page.
        if (n > 0) cursor = page->back().ID;
        for (auto& o : *page) into.push_back(std::move(o));
        if (n < static_cast<size_t>(kStagingPage)) return Ok();
      }
    };
    if (auto s = readType(store::kBGPLSNLRINode, out.nodes); !s) return s;
    if (auto s = readType(store::kBGPLSNLRILink, out.links); !s) return s;
    if (auto s = readType(store::kBGPLSNLRIPrefixV4, out.prefixes); !s) return s;
    // SRv6 SID rows are added to the same list as the IPv4 prefixes, so code that walks the
    // prefixes meets both types.
    return readType(store::kBGPLSNLRISRv6SID, out.prefixes);
  });
  if (!st) return Fail(st.error());
  for (const auto* list : {&out.nodes, &out.links, &out.prefixes}) {
    for (const auto& o : *list) {
      if (!o.Stale) out.anyFresh = true;
      out.newestSession = std::max(out.newestSession, o.SessionStart);
    }
  }
  return out;
}

// Debug aid that explains part of the skipped count. It groups rows by protocol and identifier:
// three rows of topology 2 and one of topology 3 give skipped_mt 4 and mt_counts {"2":3,"3":1}.
void BGPLSFeed::logExcludedMT(const std::string& label, const bgplsStaging& s) {
  std::map<std::pair<int, int64_t>, std::map<int32_t, int64_t>> counts;
  for (const auto* list : {&s.nodes, &s.links, &s.prefixes}) {
    for (const auto& o : *list) {
      // A row without a topology ID counts as the default topology, just as ID 0 does, and is not
      // reported.
      if (o.MTID && *o.MTID != 0) counts[{o.ProtocolID, o.Identifier}][*o.MTID]++;
    }
  }
  for (const auto& [scope, mts] : counts) {
    int64_t total = 0;
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [mt, n] : mts) {
      total += n;
      obj[std::to_string(mt)] = n;
    }
    log_.Debug("bgpls projector: non-default MT objects excluded from MT-0 reachability",
               {logging::String("source", label), logging::Int("protocol_id", scope.first),
                logging::Int("identifier", scope.second), logging::Int("skipped_mt", total),
                logging::String("mt_counts", obj.dump())});
  }
}

// Handles one source in a fixed order: refuse, hold, project, then withdraw what is gone. The
// early returns matter, because each hold must leave before the vanished step, which would
// otherwise read missing data as areas that disappeared.
void BGPLSFeed::projectSource(const Context& ctx, const store::CollectorConfig& record, const bgplsSource& src) {
  const std::string& label = src.label;
  auto heartbeat = [&] {
    if (auto st = store_.UpdateCollectorLastData(ctx, record.ID); !st) {
      log_.Debug("bgpls projector: heartbeat failed", {logging::Err(st.error())});
    }
  };
  if (src.rdID.empty()) {
    log_.Warn("bgpls projector: peer has no routing domain — refusing to project; set routing_domain_id on the "
              "BGP-LS peer",
              {logging::String("source", label)});
    return;
  }
  auto m = resolveMeta(ctx, record, src);
  if (!m) return;

  if (src.exceeded) {
    // The empty snapshots go out once per refusal, not in each cycle. The mark is set only if all
    // were applied, so a failed attempt is repeated next cycle.
    if (!refusalSent_.contains(record.Name)) {
      auto [areas, ok] = publishEmptiesForCoverage(ctx, record, true);
      if (ok) refusalSent_[record.Name] = true;
      log_.Warn("bgpls projector: source lost objects between the wire and staging — refusing to project (empty "
                "snapshots published, refusal recorded)",
                {logging::String("source", label), logging::Int("areas", areas), logging::String("reason", src.reason)});
    }
    heartbeat();
    return;
  }
  // The source is accepted again, so a later refusal must publish its empty snapshots anew.
  refusalSent_.erase(record.Name);

  // Exactly one of the two IDs is set, which limits the staging read to rows of this target or
  // this peer.
  store::BGPLSReporter reporter;
  if (src.kind == "bmp_target") {
    reporter.TargetID = src.id;
  } else {
    reporter.PeerID = src.id;
  }
  auto staging = readStaging(ctx, reporter);
  if (!staging) {
    log_.Warn("bgpls projector: failed to read staging", {logging::Err(staging.error()), logging::String("source", label)});
    return;
  }
  const auto& s = *staging;
  // The two holds apply only when rows exist. With empty staging the code goes on, no snapshot is
  // built, and the areas still covered in this scope are withdrawn at the end.
  if (!s.nodes.empty() || !s.links.empty() || !s.prefixes.empty()) {
    // Rows of a newer session than the last one with a finished dump are an incomplete picture. If
    // the newest rows carry session 500 and dumpSession is 300, projecting now could drop objects
    // that simply have not arrived yet.
    if (s.newestSession > src.dumpSession) {
      log_.Debug("bgpls projector: session's dump still in progress — holding the previous projection",
                 {logging::String("source", label), logging::Int("newest_session", s.newestSession),
                  logging::Int("dump_session", src.dumpSession)});
      heartbeat();
      return;
    }
    // Stale rows alone say nothing new about the network, so the last projection stands. Unlike
    // the hold above, this one sends no heartbeat, so the row's last-data time stops moving while
    // the session is down.
    if (!s.anyFresh) {
      log_.Debug("bgpls projector: all staging rows stale (session down) — holding the last projection",
                 {logging::String("source", label)});
      return;
    }
  }

  auto proj = ProjectBGPLSSnapshots(m->collectorID, m->network, m->asn, m->domain, s.nodes, s.links, s.prefixes);
  if (proj.skipped > 0) {
    logExcludedMT(label, s);
    log_.Debug("bgpls projector: rows not projectable (other protocol/topology, pseudonode identity, unresolvable "
               "endpoint)",
               {logging::String("source", label), logging::Int("skipped", proj.skipped)});
  }

  std::set<std::string> coverage;
  // Projection itself does not need the coverage, so a failed read does not stop it. Both kinds of
  // withdrawal do need it and wait for a cycle in which it can be read.
  bool coverageOK = true;
  if (auto cov = store_.ListCollectorCoverageAreaIDs(ctx, record.ID); cov) {
    coverage.insert(cov->begin(), cov->end());
  } else {
    coverageOK = false;
    log_.Warn("bgpls projector: coverage read failed — suppression withdraws deferred this cycle",
              {logging::Err(cov.error()), logging::String("source", label)});
  }

  struct resolved {
    std::vector<store::AreaScopeCandidate> cands;
    bool err = false;
  };
  // Remembers each label lookup, failures included, so snapshots with the same protocol, address
  // family and area share one query and one answer. The process ID in these keys is left empty
  // because it is not known yet.
  std::map<areaKey, resolved> resolutions;
  // Scopes accounted for in this cycle. withdrawVanished leaves them alone, so a scope must be
  // entered here before its snapshot is moved away.
  std::set<areaKey> projected;
  // Areas whose placement could not be read this cycle: a transient store failure is
  // no evidence that the area vanished, so the vanished step leaves them alone (the
  // pid is empty when the instance itself is unknown: every instance of the label).
  std::set<areaKey> held;

  for (auto& snap : proj.snapshots) {
    const std::string area = snap.AreaID;
    const areaKey rkey{snap.Protocol, "", snap.AddressFamily, area};
    auto rit = resolutions.find(rkey);
    if (rit == resolutions.end()) {
      resolved r;
      store::AreaLabelSpec wanted{m->network, m->asn, m->domain, snap.Protocol, snap.AddressFamily, area};
      if (auto c = store_.ResolveAreaCandidatesByLabel(ctx, wanted); c) {
        r.cands = std::move(*c);
      } else {
        r.err = true;
        log_.Warn("bgpls projector: scope resolution failed — not projecting this area",
                  {logging::Err(c.error()), logging::String("source", label), logging::String("area", area)});
      }
      rit = resolutions.emplace(rkey, std::move(r)).first;
    }
    const resolved& res = rit->second;
    if (res.err) {
      held.insert(rkey);
      continue;
    }
    // The store knows no area with this label, so there is no other feeder to respect and no
    // process ID to adopt. The snapshot goes out with the one it came with.
    if (res.cands.empty()) {
      projected.insert({snap.Protocol, snap.ProcessID.String(), snap.AddressFamily, area});
      road_.dispatch(ctx, std::move(snap));
      continue;
    }
    const store::AreaScopeCandidate* chosen = nullptr;
    if (res.cands.size() == 1) {
      chosen = &res.cands.front();
    } else {
      // Several processes use the same area label. The export is attributed only if exactly one of
      // them is read first-hand: with processes 1 and 2 and a recorder on 1, process 1 is chosen.
      // A recorder on both or on neither gives a count of 2 or 0 and the scope is refused.
      int counted = 0;
      bool readFailed = false;
      for (const auto& c : res.cands) {
        auto feeders = store_.ListAreaFeeders(ctx, c.AreaUUID);
        if (!feeders) {
          readFailed = true;
          log_.Warn("bgpls projector: feeder check failed — not projecting this area",
                    {logging::Err(feeders.error()), logging::String("source", label), logging::String("area", area)});
          break;
        }
        if (!suppressedBy(*feeders).empty()) {
          ++counted;
          chosen = &c;
        }
      }
      if (readFailed) {
        held.insert(rkey);
        continue;
      }
      // The refused scope enters neither projected nor held. Coverage left under this label from
      // an earlier cycle is therefore withdrawn by the vanished step.
      if (counted != 1) {
        log_.Warn("bgpls projector: area label exists under multiple protocol instances and none is uniquely "
                  "recorder-fed — cannot attribute the export to one process; refusing this scope",
                  {logging::String("source", label), logging::String("area", area),
                   logging::Int("instances", res.cands.size())});
        continue;
      }
    }
    // Adopts the process ID of the existing area, so that the snapshot, the key below and the
    // stored coverage all name the same instance.
    snap.ProcessID = chosen->ProcessID;
    const areaKey pkey{snap.Protocol, chosen->ProcessID, snap.AddressFamily, area};
    auto feeders = store_.ListAreaFeeders(ctx, chosen->AreaUUID);
    if (!feeders) {
      log_.Warn("bgpls projector: feeder check failed — not projecting this area",
                {logging::Err(feeders.error()), logging::String("source", label), logging::String("area", area)});
      // The process is known here, so only this one instance is held and not each instance of the
      // label.
      held.insert(pkey);
      continue;
    }
    // Entered before the suppression test on purpose: a suppressed area is withdrawn right below,
    // and the vanished step must not do it a second time.
    projected.insert(pkey);
    const std::string recorder = suppressedBy(*feeders);
    if (recorder.empty()) {
      road_.dispatch(ctx, std::move(snap));
      continue;
    }
    // The withdrawal is sent only while this source still covers the area. Once the coverage is
    // dropped, later cycles pass over the suppressed area without sending anything. If the drop
    // fails, the next cycle withdraws again.
    if (coverageOK && coverage.contains(chosen->AreaUUID)) {
      log_.Info("bgpls projector: area already fed by a recorder — withdrawing this source's projection (the "
                "recorder reads the source itself)",
                {logging::String("source", label), logging::String("area", area), logging::String("fed_by", recorder)});
      road_.dispatch(ctx, ProjectBGPLSEmptySnapshot(m->collectorID, m->network, m->asn, m->domain, snap.Protocol,
                                                    chosen->ProcessID, snap.AddressFamily, area, false));
      if (auto st = store_.DeleteCollectorAreaCoverage(ctx, record.ID, chosen->AreaUUID); !st) {
        log_.Warn("bgpls projector: failed to drop coverage after suppression withdraw",
                  {logging::Err(st.error()), logging::String("source", label), logging::String("area", area)});
      } else {
        coverage.erase(chosen->AreaUUID);
      }
    }
  }

  if (coverageOK) {
    // What is left of the coverage after the suppression drops. withdrawVanished sorts out which
    // of these areas were projected or held.
    std::vector<std::string> rest(coverage.begin(), coverage.end());
    withdrawVanished(ctx, record, rest, projected, held, *m);
  }
  heartbeat();
}

// Empties each area the record covers, for a removed source or, with truncated set, for a refused
// one. Returns how many were applied and whether the work is complete. The scope names come from
// the store, so it works without the source's own settings.
std::pair<int, bool> BGPLSFeed::publishEmptiesForCoverage(const Context& ctx, const store::CollectorConfig& record,
                                                          bool truncated) {
  const std::string& source = record.Name;
  auto cov = store_.ListCollectorCoverageAreaIDs(ctx, record.ID);
  if (!cov) {
    log_.Warn("bgpls projector: coverage lookup failed", {logging::Err(cov.error()), logging::String("source", source)});
    return {0, false};
  }
  // Nothing covered means nothing to withdraw, which counts as success. A source that never
  // projected can thus be torn down without delay.
  if (cov->empty()) return {0, true};
  auto hier = store_.GetAreaHierarchy(ctx, *cov);
  if (!hier) {
    log_.Warn("bgpls projector: coverage hierarchy lookup failed",
              {logging::Err(hier.error()), logging::String("source", source)});
    return {0, false};
  }
  auto labels = store_.GetAreaLabelsAndTypes(ctx, *cov);
  if (!labels) {
    log_.Warn("bgpls projector: coverage label lookup failed",
              {logging::Err(labels.error()), logging::String("source", source)});
    return {0, false};
  }
  int count = 0;
  for (const auto& id : *cov) {
    auto h = hier->find(id);
    auto l = labels->find(id);
    // An area that either lookup no longer knows has no scope to address, so it is passed over and
    // does not block the teardown.
    if (h == hier->end() || l == labels->end()) continue;
    const auto& a = h->second;
    // Uses apply because its status is needed: callers delete the row or mark the refusal as sent
    // only on success.
    auto st = road_.apply(ctx, ProjectBGPLSEmptySnapshot(source, a.NetworkName, a.ASN, a.RoutingDomainName,
                                                         a.Protocol, a.ProcessID, a.AddressFamily, l->second.Label,
                                                         truncated));
    if (!st) {
      log_.Warn("bgpls projector: empty snapshot was not applied",
                {logging::Err(st.error()), logging::String("source", source), logging::String("area", id)});
      // Stops at the first failure. If the third of five areas fails the result is 2 and false,
      // and the caller's next attempt reads the coverage afresh.
      return {count, false};
    }
    ++count;
  }
  return {count, true};
}

// Withdraws covered areas that this cycle neither projected nor held. It compares the stored scope
// of each area with the keys projectSource collected, so both sides must build areaKey from the
// same fields.
void BGPLSFeed::withdrawVanished(const Context& ctx, const store::CollectorConfig& record,
                                 const std::vector<std::string>& areaIDs, const std::set<areaKey>& projected,
                                 const std::set<areaKey>& held, const meta& m) {
  if (areaIDs.empty()) return;
  const std::string& source = record.Name;
  auto hier = store_.GetAreaHierarchy(ctx, areaIDs);
  if (!hier) {
    log_.Warn("bgpls projector: vanished-scope hierarchy lookup failed — withdrawal deferred",
              {logging::Err(hier.error()), logging::String("source", source)});
    return;
  }
  auto labels = store_.GetAreaLabelsAndTypes(ctx, areaIDs);
  if (!labels) {
    log_.Warn("bgpls projector: vanished-scope label lookup failed — withdrawal deferred",
              {logging::Err(labels.error()), logging::String("source", source)});
    return;
  }
  for (const auto& id : areaIDs) {
    auto h = hier->find(id);
    auto l = labels->find(id);
    if (h == hier->end() || l == labels->end()) continue;
    const auto& a = h->second;
    // Coverage recorded under another network, AS or routing domain than the source has now is
    // left alone, since the keys carry none of these three and could match by chance.
    if (a.NetworkName != m.network || a.ASN != m.asn || a.RoutingDomainName != m.domain) continue;
    const areaKey key{a.Protocol, a.ProcessID, a.AddressFamily, l->second.Label};
    if (projected.contains(key) || held.contains(key)) continue;
    // The empty process ID is the mark for a label whose lookup failed. It protects every process
    // instance under that label.
    if (held.contains(areaKey{a.Protocol, "", a.AddressFamily, l->second.Label})) continue;
    auto st = road_.apply(ctx, ProjectBGPLSEmptySnapshot(source, a.NetworkName, a.ASN, a.RoutingDomainName, a.Protocol,
                                                         a.ProcessID, a.AddressFamily, l->second.Label, false));
    if (!st) {
      log_.Warn("bgpls projector: vanished-scope withdraw was not applied — coverage retained for retry",
                {logging::Err(st.error()), logging::String("source", source), logging::String("area", id)});
      // One failed area does not stop the others. Its coverage is kept, and that is what brings it
      // back here next cycle.
      continue;
    }
    // Coverage is dropped only after the empty snapshot was applied. In the other order a failed
    // withdrawal would leave the area populated with no record that it needs clearing.
    if (auto d = store_.DeleteCollectorAreaCoverage(ctx, record.ID, id); !d) {
      log_.Warn("bgpls projector: failed to drop coverage after vanished-scope withdraw",
                {logging::Err(d.error()), logging::String("source", source), logging::String("area", id)});
    }
  }
}

}  // namespace lantix::engine
