// The level-1 bootstrap: a level-2 parent that crawls its level-1 areas hands each
// one to a recorder of its own, one generation at a time, and becomes a strict
// level-2 recorder once every child has covered its area after a common start time.
// The record lives in the recorder's state, so a restart resumes the generation.
#include <fmt/format.h>

#include <random>

#include "internal/base/fnv.h"
#include "internal/isissnmp/collector.h"
#include "internal/snmp/metrics.h"

namespace lantix::isissnmp {

namespace lg = logging;

namespace {

// Returns a pointer into j, valid only while j lives and is unchanged. A non-object and a missing
// key both give null; a key holding JSON null gives a non-null pointer, so callers still check the
// type.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing key and a value that is not a string both read as empty text.
std::string textMember(const nlohmann::json& j, std::string_view key) {
  auto* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

// Only a JSON true counts; the string "true" and the number 1 are false.
bool trueMember(const nlohmann::json& j, std::string_view key) {
  auto* m = member(j, key);
  return m && m->is_boolean() && m->get<bool>();
}

ISISBootstrapChildState freshChild(const std::string& area) {
  ISISBootstrapChildState c;
  c.Area = area;
  return c;
}

// Two 64-bit draws, zero-padded to 16 hex digits each, so an ID is always 32 characters.
std::string newGenerationID() {
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

}  // namespace

// Sets the next attempt after 60, 120 and then 240 seconds, plus a jitter below a quarter of that:
// a first failure waits 60 to 75 seconds, a third or later one 240 to 300. The jitter is a hash of
// area and failure count, so it is repeatable, yet areas that fail together tend to spread out.
void noteISISBootstrapRetry(ISISBootstrapChildState& child, Time now) {
  int n = std::max(child.Retry.Failures, 0);
  child.Retry.Failures = n + 1;
  // The cap of 2 on the shift keeps the delay at 240 seconds however many failures pile up.
  auto delay = std::chrono::nanoseconds(std::chrono::seconds(60)) * (1 << std::min(n, 2));
  uint64_t quarter = static_cast<uint64_t>(delay.count() / 4);
  uint64_t jitter = FNV1a64(fmt::format("{}:{}", child.Area, child.Retry.Failures)) % quarter;
  child.Retry.NextAttemptAt = now + delay + std::chrono::nanoseconds(jitter);
}

// Logs a failure itself, so callers that can carry on with the state in memory may discard the
// status.
Status ISISDiscoveryCollector::persistBootstrapState(const Context& ctx) {
  auto st = persistCollectorState(ctx);
  if (!st) log_.Warn("failed to persist IS-IS bootstrap state", {lg::Err(st.error())});
  return st;
}

// Reads the parent's record from the store again instead of relying on cfg_, so an edit made while
// this collector runs is noticed. Any difference in version, or a shape other than an opted-in
// level-2 parent, is a conflict that stops the current pass.
Result<store::CollectorConfig> ISISDiscoveryCollector::currentISISBootstrapParent(const Context& ctx) {
  auto rec = st_->GetCollectorConfig(ctx, cfg_.ConfigID);
  if (!rec) return Fail(rec.error());
  if (!rec->Enabled || rec->ConfigVersion != cfg_.ConfigVersion || !rec->AreaID || rec->AreaID->empty()) {
    return Fail(Code::kConflict, "parent enabled, area, or config version changed");
  }
  const nlohmann::json& c = *rec->Config;
  auto* h = member(c, "hierarchy");
  auto* s = member(c, "snmp");
  if (textMember(c, "discovery_mode") != "isis-snmp" || !textMember(c, "managed_by").empty() || !h ||
      textMember(*h, "area") != "level-2" || !s || !trueMember(*s, "crawl_abrs") ||
      !trueMember(*s, "bootstrap_recorders")) {
    return Fail(Code::kConflict, "parent no longer has the opted-in multi-area IS-IS shape");
  }
  return rec;
}

// Takes the first candidate that answers a probe for this area, so the order of the candidate list
// decides. An empty pair means no target was found, which keeps the generation in discovery.
std::pair<std::string, std::string> ISISDiscoveryCollector::selectISISBootstrapTarget(
    const Context& ctx, const ISISBootstrapChildState& child, const std::set<std::string>& l2_system_ids,
    const std::string& area, const topology::Topology* l1, const std::string& fallback_target,
    const std::string& fallback_source) {
  for (const auto& c : isisBootstrapTargetCandidates(ctx, child.AreaID, l1, l2_system_ids)) {
    if (!probeBootstrapTarget(ctx, c.IP, area)) continue;
    if (!c.DeviceID.empty()) {
      // Recording the address as reachable is a side benefit: if it fails, the target is used all
      // the same.
      if (auto st = st_->MarkAddressReachable(ctx, c.DeviceID, c.IP); !st) {
        log_.Debug("IS-IS bootstrap target probe succeeded but address confirmation failed",
                   {lg::Err(st.error()), lg::String("target", c.IP)});
      }
    }
    return {c.IP, c.Source};
  }
  // The fallback is returned without a probe here.
  if (!fallback_target.empty()) return {fallback_target, fallback_source};
  return {};
}

// Merges one discovery result into the record: starts a generation if needed, resolves each area's
// ID and picks targets still missing. An error on one area returns before the state is saved.
Status ISISDiscoveryCollector::applyISISBootstrapObservation(const Context& ctx, const ISISBootstrapObservation& obs) {
  auto areas = sortedUniqueStrings(obs.Areas);
  if (areas.empty()) return Fail(Code::kConflict, "complete L2 discovery found no canonical L1 areas");
  // Both lists are sorted and free of duplicates, so this compares sets: b, a, a equals a, b. Any
  // area added or removed starts a new generation and drops every child's target, version and
  // acknowledgement.
  if (!bootstrap_ || bootstrap_->DesiredAreas != areas) {
    ISISBootstrapState s;
    s.GenerationID = newGenerationID();
    s.Phase = "discovering";
    s.DesiredAreas = areas;
    for (const auto& a : areas) s.Children[a] = freshChild(a);
    bootstrap_ = std::move(s);
  }
  for (const auto& a : areas) {
    // try_emplace leaves an existing child as it is and fills in one that the record lacks.
    auto& child = bootstrap_->Children.try_emplace(a, freshChild(a)).first->second;
    auto h = st_->EnsureHierarchy(
        ctx, store::HierarchySpec{.NetworkName = cfg_.Network, .ASN = cfg_.ASN, .DomainName = cfg_.Domain,
                                  .DomainType = "global", .Protocol = cfg_.Protocol, .ProcessID = cfg_.ProcessID,
                                  .AddressFamily = cfg_.AddressFamily, .AreaID = a, .AreaType = "level-1"});
    if (!h) return FailWrap(h.error(), fmt::format("resolve bootstrap area {}", a));
    child.AreaID = h->AreaID;
    auto o = obs.ByArea.find(a);
    // A target once chosen is kept across observations until reselectFailedISISBootstrapTarget
    // clears it.
    if (o != obs.ByArea.end() && child.Target.empty()) {
      auto [target, source] = selectISISBootstrapTarget(ctx, child, obs.L2SystemIDs, a, &o->second.Topology,
                                                        o->second.FallbackTarget, o->second.FallbackSource);
      child.Target = target, child.TargetSource = source;
    }
  }
  return persistBootstrapState(ctx);
}

// Disables this parent's managed children whose area is not in the current generation. Children of
// other parents and those already disabled are skipped, so repeating the call is harmless. The
// first failed update ends the loop.
Status ISISDiscoveryCollector::disableStaleManagedISISBootstrapChildren(const Context& ctx,
                                                                        const store::CollectorConfig& parent,
                                                                        const std::vector<store::CollectorConfig>& all) {
  std::set<std::string> desired(bootstrap_->DesiredAreas.begin(), bootstrap_->DesiredAreas.end());
  // Copied on purpose: Enabled is changed on the copy, and the caller's list stays as it was read.
  for (auto c : all) {
    if (!store::IsManagedISISBootstrapCollector(&c) || textMember(*c.Config, "managed_parent_id") != parent.ID ||
        !c.Enabled) {
      continue;
    }
    auto* h = member(*c.Config, "hierarchy");
    std::string area = h ? textMember(*h, "area") : "";
    if (desired.contains(area)) continue;
    c.Enabled = false;
    if (auto st = st_->UpdateCollectorConfig(ctx, c); !st) {
      return FailWrap(st.error(), fmt::format("disable stale managed child {}", c.Name));
    }
    log_.Info("disabled managed child outside the active bootstrap generation",
              {lg::String("name", c.Name), lg::String("area", area)});
  }
  return Ok();
}

// Probes the targets of unacknowledged managed children once the handoff has waited five minutes.
// It clears at most one failed target per call; true tells the caller that the handoff must start
// over.
bool ISISDiscoveryCollector::reselectFailedISISBootstrapTarget(const Context& ctx,
                                                               const std::vector<store::CollectorConfig>& all) {
  if (!bootstrap_->HandoffStartedAt) return false;
  const Time now = clock_->Now();
  if (now - *bootstrap_->HandoffStartedAt < std::chrono::minutes(5)) return false;
  std::set<std::string> ids;
  for (const auto& c : all) ids.insert(c.ID);
  for (const auto& a : bootstrap_->DesiredAreas) {
    auto it = bootstrap_->Children.find(a);
    if (it == bootstrap_->Children.end()) continue;
    auto& child = it->second;
    // Skips children with nothing to replace: acknowledged, without a target, not managed by this
    // parent's bootstrap, or whose config is not in the list just read.
    if (child.Acked || child.Target.empty() || child.ManagementSource != "managed" || !ids.contains(child.ConfigID)) {
      continue;
    }
    if (child.Retry.NextAttemptAt && *child.Retry.NextAttemptAt > now) continue;
    if (!probeBootstrapTarget(ctx, child.Target, a)) {
      log_.Warn("managed IS-IS child target failed its scoped probe; rerunning selection ladder",
                {lg::String("area", a), lg::String("target", child.Target)});
      // The empty target makes the next pass unready, and a later observation then selects again.
      // Version 0 marks the child as not provisioned, and clearing Retry lets it be reconciled
      // without waiting out an old delay.
      child.Target.clear(), child.TargetSource.clear(), child.ConfigVersion = 0, child.Retry = {};
      return true;
    }
    child.Retry.NextAttemptAt = now + std::chrono::minutes(5);
  }
  return false;
}

// Without a bootstrap record both gauges are set to 0, so they drop after a handoff instead of
// keeping their last values.
void ISISDiscoveryCollector::observeISISBootstrapMetrics() {
  if (!snmp::ISISBootstrapAreas) return;
  int desired = bootstrap_ ? static_cast<int>(bootstrap_->DesiredAreas.size()) : 0;
  int acked = 0;
  if (bootstrap_) {
    for (const auto& [_, c] : bootstrap_->Children) acked += c.Acked;
  }
  snmp::ISISBootstrapAreas->WithLabelValues(cfg_.CollectorID, "desired").Set(desired);
  snmp::ISISBootstrapAreas->WithLabelValues(cfg_.CollectorID, "acked").Set(acked);
}

// Runs one pass of the bootstrap: discovering, provisioning, awaiting_ack, handoff. With a null
// obs it works from the saved record. Each pass reconciles the children again before looking at
// acknowledgements, and the pass that sets the start time returns at once, so the handoff itself
// needs at least one more.
void ISISDiscoveryCollector::advanceISISBootstrap(const Context& ctx, const ISISBootstrapObservation* obs) {
  if (!cfg_.ISISBootstrapEnabled || !cfg_.BootstrapRecorders || !cfg_.CrawlABRs || !lsdbMode_ ||
      cfg_.ConfigID.empty() || !st_) {
    return;
  }
  // The destructor publishes the gauges on every return below, including the one after bootstrap_
  // is reset.
  struct Metrics {
    ISISDiscoveryCollector* c;
    ~Metrics() { c->observeISISBootstrapMetrics(); }
  } metrics{this};
  auto parent = currentISISBootstrapParent(ctx);
  if (!parent) {
    log_.Warn("IS-IS bootstrap paused: parent precondition changed", {lg::Err(parent.error())});
    return;
  }
  if (obs) {
    if (auto st = applyISISBootstrapObservation(ctx, *obs); !st) {
      log_.Warn("IS-IS bootstrap discovery state incomplete", {lg::Err(st.error())});
      return;
    }
  }
  if (!bootstrap_) return;
  auto& b = *bootstrap_;
  // Every desired area needs both an area ID and a target before any child is provisioned. Both
  // are filled in from an observation, so passes without one return here until it arrives.
  bool ready = !b.DesiredAreas.empty();
  for (const auto& a : b.DesiredAreas) {
    auto it = b.Children.find(a);
    if (it == b.Children.end() || it->second.AreaID.empty() || it->second.Target.empty()) ready = false;
  }
  if (!ready) {
    b.Phase = "discovering";
    forceMultiArea_ = true;
    (void)persistBootstrapState(ctx);
    return;
  }
  // Checked again because resolving areas and probing targets above takes time in which the parent
  // may have been edited. The fresh record is also the one the children are reconciled against.
  parent = currentISISBootstrapParent(ctx);
  if (!parent) {
    log_.Warn("IS-IS bootstrap provisioning cancelled: parent precondition changed", {lg::Err(parent.error())});
    return;
  }
  b.Phase = "provisioning";
  auto all = st_->ListCollectorConfigs(ctx, false);
  if (!all) {
    log_.Warn("IS-IS bootstrap: list collector configs failed", {lg::Err(all.error())});
    return;
  }
  if (auto st = disableStaleManagedISISBootstrapChildren(ctx, *parent, *all); !st) {
    log_.Warn("IS-IS bootstrap: stale managed child cleanup failed", {lg::Err(st.error())});
    return;
  }
  const Time now = clock_->Now();
  bool full = true;
  // A failing child does not hold up the others; it only clears full, which blocks the handoff for
  // this pass.
  for (const auto& a : b.DesiredAreas) {
    auto it = b.Children.find(a);
    if (it == b.Children.end()) {
      full = false;
      continue;
    }
    auto& child = it->second;
    // The retry delay applies only to a child without a provisioned config. One that has a version
    // is reconciled on each pass.
    if (child.ConfigVersion == 0 && child.Retry.NextAttemptAt && *child.Retry.NextAttemptAt > now) {
      full = false;
      continue;
    }
    auto r = reconcileISISBootstrapChild(ctx, *parent, child, *all);
    if (r) {
      child.ConfigID = r->config.ID, child.ConfigVersion = r->config.ConfigVersion;
      child.ManagementSource = r->managementSource;
      child.Retry = {};
    } else {
      // Version 0 brings the child under the delay check above on the next pass.
      child.ConfigVersion = 0;
      noteISISBootstrapRetry(child, now);
      full = false;
      log_.Warn("IS-IS bootstrap child reconcile failed; parent remains multi-area",
                {lg::Err(r.error()), lg::String("area", a)});
    }
  }
  // The child config IDs and versions must be saved before the handoff goes on, so that a restart
  // resumes with the same ones.
  if (!persistBootstrapState(ctx) || !full) return;
  if (!b.HandoffStartedAt) {
    // The boundary is the database's time, not this host's clock, so clock differences between
    // recorders do not shift it.
    auto t = st_->DatabaseTime(ctx);
    if (!t) {
      log_.Warn("IS-IS bootstrap: database acknowledgement boundary failed", {lg::Err(t.error())});
      return;
    }
    b.Phase = "awaiting_ack";
    b.HandoffStartedAt = *t;
    // Acknowledgements from before the new boundary do not count.
    for (auto& [_, c] : b.Children) c.Acked = false, c.AckedAt.reset();
    (void)persistBootstrapState(ctx);
    return;
  }
  b.Phase = "awaiting_ack";
  std::vector<store::ISISBootstrapChildRef> refs;
  for (const auto& a : b.DesiredAreas) {
    // at() cannot throw here, since the readiness check found a child for every desired area.
    const auto& c = b.Children.at(a);
    refs.push_back({c.Area, c.AreaID, c.ConfigID, c.ConfigVersion, c.ManagementSource});
  }
  auto acks = st_->ListISISBootstrapChildAcks(ctx, parent->ID, *b.HandoffStartedAt, refs);
  if (!acks) {
    log_.Warn("IS-IS bootstrap: read child acknowledgements failed", {lg::Err(acks.error())});
    return;
  }
  std::map<std::string, Time> acked;
  for (const auto& k : *acks) acked[k.Area] = k.LastSeen;
  bool all_acked = true;
  // Acknowledgement is worked out afresh on each pass, so an area missing from the latest answer
  // loses the one it had.
  for (const auto& a : b.DesiredAreas) {
    auto& c = b.Children.at(a);
    if (auto it = acked.find(a); it != acked.end()) {
      c.Acked = true, c.AckedAt = it->second;
    } else {
      c.Acked = false, c.AckedAt.reset(), all_acked = false;
    }
  }
  if (all_acked) {
    b.Phase = "handoff";
    // The phase is saved before the store is asked to switch the parent. If saving fails nothing
    // has been handed over, and the next pass tries again.
    if (!persistBootstrapState(ctx)) return;
    if (!currentISISBootstrapParent(ctx)) return;
    // Carries the parent version, generation, start time and children this decision rests on, so
    // the request describes exactly what was acknowledged.
    store::ISISBootstrapHandoffRequest req{.ParentConfigID = parent->ID,
                                           .ExpectedParentConfigVersion = cfg_.ConfigVersion,
                                           .GenerationID = b.GenerationID,
                                           .HandoffStartedAt = *b.HandoffStartedAt,
                                           .HomeAreaID = parent->AreaID.value_or(""),
                                           .Children = refs};
    auto done = st_->CompleteISISBootstrapHandoff(ctx, req);
    // After a refusal the record stays, and the next pass goes through provisioning and
    // acknowledgement again.
    if (!done) {
      log_.Warn("IS-IS bootstrap handoff refused; parent remains multi-area", {lg::Err(done.error())});
      return;
    }
    log_.Info("IS-IS bootstrap handoff complete; parent is now strict level-2",
              {lg::String("generation", b.GenerationID), lg::Int("children", refs.size()),
               lg::Int("coverage_deleted", done->CoverageDeleted), lg::Int("new_config_version", done->NewConfigVersion)});
    if (snmp::ISISAreaVerification) {
      // The handed-over areas are no longer this recorder's to report: their series go.
      for (const auto& a : b.DesiredAreas) {
        // Each state is deleted by name; one added elsewhere must be added here too, or its series
        // would remain.
        for (const char* s : {"unknown", "verified", "pending", "unreachable", "truncated"}) {
          snmp::ISISAreaVerification->DeleteLabelValues(cfg_.CollectorID, a, s);
        }
      }
    }
    // b refers into bootstrap_, so it must not be used after this line; the log and the series
    // clean-up come first for that reason. With CrawlABRs false, later calls return at the first
    // check.
    bootstrap_.reset();
    cfg_.CrawlABRs = false;
    cfg_.AreaID = "level-2";
    enforceConfiguredScopeOnState();
    return;
  }
  // The areas have not changed, so the generation ID stays. Clearing the start time makes a later
  // pass take a new boundary, and all children must then acknowledge again, not just the one with
  // the new target.
  if (reselectFailedISISBootstrapTarget(ctx, *all)) {
    b.HandoffStartedAt.reset();
    b.Phase = "discovering";
    for (auto& [_, c] : b.Children) c.Acked = false, c.AckedAt.reset();
    forceMultiArea_ = true;
  }
  (void)persistBootstrapState(ctx);
}

}  // namespace lantix::isissnmp
