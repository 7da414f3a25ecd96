// The starters: one per discovery mode, each building its recorder's configuration
// from the stored document, preparing what the recorder needs, writing the run status
// and starting the recorder's task. They run inside sync with the manager's lock held.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/collector/instance.h"
#include "internal/manager/manager.h"
#include "internal/manager/running_internal.h"

namespace lantix::manager {

using logging::Err;
using logging::String;

namespace {

// A link-state collector behind the manager's recorder interface.
class InstanceRecorder final : public Recorder {
 public:
  explicit InstanceRecorder(std::unique_ptr<collector::Instance> inst) : inst_(std::move(inst)) {}
  // The hooks are copied here and not in the constructor because launch sets them after the
  // recorder is built. A hook assigned once Run has begun does not reach the instance.
  Status Run(const Context& ctx) override {
    inst_->onDataPublished = onDataPublished;
    inst_->statusF = onStatus;
    return inst_->Run(ctx);
  }

 private:
  std::unique_ptr<collector::Instance> inst_;
};

}  // namespace

// Only the GRE seam builds something by default; the other two fail with kUnavailable until
// replaced. UseOSPFSNMPDiscovery and UseISISSNMPDiscovery each wrap the snmp function they find,
// so a kind that neither takes falls through to the failing default here.
Recorders DefaultRecorders() {
  Recorders r;
  r.gre = [](const config::CollectorConfig& cfg, std::shared_ptr<bus::MessageBus> bus,
             logging::Logger log) -> Result<std::unique_ptr<Recorder>> {
    auto inst = collector::New(cfg, std::move(bus), std::move(log), collector::Options{});
    if (!inst) return Fail(inst.error());
    return std::unique_ptr<Recorder>(new InstanceRecorder(std::move(*inst)));
  };
  r.snmp = [](SNMPKind, const DiscoveryConfig&, std::shared_ptr<PollSlots>,
              logging::Logger) -> Result<std::unique_ptr<Recorder>> {
    return Fail(Code::kUnavailable, kSNMPPollerNotBuilt);
  };
  r.eigrp = [](const EigrpRecorderConfig&) -> Status {
    return Fail(Code::kUnavailable, fmt::format("EIGRP recording: {}", kSNMPPollerNotBuilt));
  };
  return r;
}

// A mode not named here falls through to the GRE starter. The starters return nothing, so a failed
// start also reaches recordManagedStartOutcome, which has to run after them.
void Manager::startOne(const Context& ctx, const store::CollectorConfig& cfg) {
  const std::string mode = DiscoveryMode(cfg);
  if (mode == "snmp") startSNMPCollector(ctx, cfg, SNMPKind::kOSPF);
  else if (mode == "bgpls") registerBGPLSDeclaration(ctx, cfg);
  else if (mode == "isis-gre") startISISGRECollector(ctx, cfg);
  else if (mode == "isis-snmp") startSNMPCollector(ctx, cfg, SNMPKind::kISIS);
  else if (mode == "eigrp-snmp") startEigrpRecorder(ctx, cfg);
  else startGRECollector(ctx, cfg);
  recordManagedStartOutcome(cfg);
}

// Ends a start that cannot go on. The background context lets the error status be written even if
// the starter's context has ended, and the cache entry ties the failure to this config version.
void Manager::failStart(const store::CollectorConfig& cfg, std::string_view text, const Error& err) {
  log_.Error(text, {Err(err), String("name", cfg.Name)});
  setStatus(Context::Background(), cfg.ID, "error", err.message());
  errorCache_[cfg.ID] = cfg.ConfigVersion;
}

// Tracks a collector that has no task of its own. The record is closed at once, so WaitUntil
// returns true without waiting, Cancel finds no function to call and Reap finds no thread to join.
void Manager::trackDeclaration(const store::CollectorConfig& cfg) {
  auto rc = std::make_shared<Running>();
  rc->version = cfg.ConfigVersion;
  rc->Close();
  collectors_[cfg.ID] = std::move(rc);
}

// Hands the recorder to a new thread. The hooks and the map entry are set before the thread
// starts, so the recorder never runs without them. The thread and the hooks share ownership of rc,
// which therefore outlives its map entry while they need it; `this` is a plain pointer, so the
// manager must outlive the thread.
void Manager::launch(const Context& ctx, const store::CollectorConfig& cfg, std::unique_ptr<Recorder> rec,
                     std::shared_ptr<Running> rc, std::string_view run_failure, std::string_view crash_text) {
  const std::string id = cfg.ID;
  const std::string name = cfg.Name;
  auto [child, cancel] = Context::WithCancel(ctx);
  rc->cancel = cancel;
  rc->version = cfg.ConfigVersion;
  // Hooks write with a background context so that their last writes land after the
  // manager's context ended; none writes once the recorder was cancelled.
  rec->onDataPublished = [this, rc, id] {
    std::lock_guard lock(rc->mu);
    if (!rc->live) return;
    if (auto st = store_.UpdateCollectorLastData(Context::Background(), id); !st)
      log_.Debug("failed to update last_data_at", {Err(st.error()), String("id", id)});
  };
  rec->onStatus = [this, rc, id](const std::string& status) {
    // The lock is held across the write, so Cancel waits for a write under way to finish. Calling
    // Cancel from inside a hook would deadlock, as the mutex is not recursive.
    std::lock_guard lock(rc->mu);
    if (!rc->live) return;
    setStatus(Context::Background(), id, status);
  };
  collectors_[id] = rc;
  // The two texts are copied into strings because the views may not outlast this call. The lambda
  // is mutable so that it can reset the recorder it owns.
  rc->thread = std::thread([this, rec = std::move(rec), rc, id, name, child = child,
                            run_failure = std::string(run_failure), crash_text = std::string(crash_text)]() mutable {
    auto report = [&](std::string_view text, const std::string& status_text, std::initializer_list<logging::Field> f) {
      std::lock_guard lock(rc->mu);
      if (!rc->live) return;
      log_.Error(text, f);
      setStatus(Context::Background(), id, "error", status_text);
    };
    // An exception that left the thread function would terminate the whole process, so it is
    // turned into an error status for this one collector.
    try {
      Status st = rec->Run(child);
      // A failure after the child context ended counts as part of stopping and is not reported. A
      // clean return writes nothing, so the last status stays. The crash branches skip the context
      // check and depend on `live` alone.
      if (!st && !child.Done()) report(run_failure, st.error().message(), {Err(st.error()), String("name", name)});
    } catch (const std::exception& e) {
      report(crash_text, fmt::format("panic: {}", e.what()), {logging::Panic(e.what()), String("name", name)});
    } catch (...) {
      report(crash_text, "panic: unknown exception", {logging::Panic("unknown exception"), String("name", name)});
    }
    // The recorder (and the tunnel it owns) is gone before anyone learns it ended.
    rec.reset();
    rc->Close();
  });
}

// Picks the area type by precedence: a non-empty word in the stored document wins, then the linked
// area's type. With no linked area, or a failed lookup, the built value stays and the start goes
// on.
void Manager::resolveAreaType(const Context& ctx, const store::CollectorConfig& stored,
                              config::CollectorConfig& cfg) {
  if (const nlohmann::json* o = section(*stored.Config, "ospf"); o && !strVal(*o, "area_type").empty()) return;
  if (!stored.AreaID) return;
  auto area = store_.GetArea(ctx, *stored.AreaID);
  if (!area) {
    log_.Warn("failed to resolve area type from area entity, assuming normal",
              {Err(area.error()), String("name", stored.Name)});
    return;
  }
  const std::string& t = area->AreaType;
  // Only these four words are copied: "nssa" replaces the built value, while "normal" or an
  // unknown word leaves it alone.
  if (t == "stub" || t == "nssa" || t == "totally_stub" || t == "totally_nssa") cfg.OSPF.AreaType = t;
}

void Manager::startGRECollector(const Context& ctx, const store::CollectorConfig& cfg) {
  auto built = BuildCollectorConfig(cfg, natsURL_, natsToken_);
  if (!built) return failStart(cfg, "invalid collector config", built.error());
  // This mode runs OSPFv2 for every word but "ospfv3"; a word the collector would not
  // take is handed on as "ospfv2", so subjects and the path model see OSPF.
  if (const nlohmann::json* h = section(*cfg.Config, "hierarchy")) {
    std::string word = strVal(*h, "protocol");
    if (word != built->Collector.ProtocolInstance.Protocol)
      log_.Warn("unknown protocol word for an OSPF collector over GRE; running OSPFv2",
                {String("name", cfg.Name), String("protocol", word)});
  }
  resolveAreaType(ctx, cfg, *built);
  // The option can only switch tunnel management off; when it is true, the collector's own setting
  // stands.
  if (!opts_.CreateTunnels) built->GRE.Manage = false;
  // Written before the recorder exists, so it cannot overwrite a status the running task reports.
  // If creation fails, failStart replaces it with "error".
  setStatus(ctx, cfg.ID, "starting");
  auto logger = log_.With({String("collector", cfg.Name)});
  auto rec = recorders_.gre(*built, bus_, logger);
  if (!rec) return failStart(cfg, "failed to create collector", rec.error());
  launch(ctx, cfg, std::move(*rec), std::make_shared<Running>(), "collector failed",
         "collector panicked — recovering");
}

// Uses the same GRE seam as the OSPF starter; the builder differs, and there is no protocol word
// check or area lookup.
void Manager::startISISGRECollector(const Context& ctx, const store::CollectorConfig& cfg) {
  auto built = BuildISISGREConfig(cfg, natsURL_, natsToken_);
  if (!built) return failStart(cfg, "invalid IS-IS GRE collector config", built.error());
  if (!opts_.CreateTunnels) built->GRE.Manage = false;
  setStatus(ctx, cfg.ID, "starting");
  auto logger = log_.With({String("collector", cfg.Name)});
  auto rec = recorders_.gre(*built, bus_, logger);
  if (!rec) return failStart(cfg, "failed to create IS-IS GRE collector", rec.error());
  launch(ctx, cfg, std::move(*rec), std::make_shared<Running>(), "IS-IS GRE collector failed",
         "IS-IS GRE collector panicked — recovering");
}

// Lays a stored profile over the inline credentials, which remain in force if the lookup fails. A
// profile takes effect only when its version has its key field: "v2c" needs a community, "v3" a
// user.
void Manager::overlayCredentials(const Context& ctx, const store::CollectorConfig& stored, DiscoveryConfig& d,
                                 std::string_view info_text) {
  if (d.CredentialProfileID.empty()) return;
  auto p = store_.GetSNMPCredentialProfile(ctx, d.CredentialProfileID);
  if (!p) {
    log_.Warn("failed to resolve credential profile, using inline credentials",
              {Err(p.error()), String("name", stored.Name), String("profile", d.CredentialProfileID)});
    return;
  }
  if (p->Version == "v2c" && !p->Community.empty()) {
    d.SNMPVersion = "v2c";
    d.Community = p->Community;
  } else if (p->Version == "v3" && !p->V3User.empty()) {
    d.SNMPVersion = "v3";
    // Filled from empty and assigned whole, so no inline v3 field mixes with the profile's.
    store::SNMPV3 v3;
    v3.User = p->V3User;
    v3.AuthProto = p->V3AuthProto;
    v3.AuthPass = p->V3AuthPass;
    v3.PrivProto = p->V3PrivProto;
    v3.PrivPass = p->V3PrivPass;
    d.V3Config = v3;
  }
  log_.Info(info_text, {String("name", stored.Name), String("profile", p->Name)});
}

void Manager::startSNMPCollector(const Context& ctx, const store::CollectorConfig& cfg, SNMPKind kind) {
  const bool isis = kind == SNMPKind::kISIS;
  auto built = isis ? BuildISISSNMPDiscoveryConfig(cfg) : BuildSNMPDiscoveryConfig(cfg);
  if (!built)
    return failStart(cfg, isis ? "invalid IS-IS SNMP discovery config" : "invalid SNMP discovery config",
                     built.error());
  DiscoveryConfig& d = *built;
  overlayCredentials(ctx, cfg, d,
                     isis ? "resolved credential profile for IS-IS discovery collector"
                          : "resolved credential profile for discovery collector");
  d.ConfigVersion = cfg.ConfigVersion;
  if (isis) {
    d.ISISBootstrapEnabled = opts_.ISISBootstrapEnabled;
    // A parent id is kept only for a managed bootstrap collector; for others it is cleared,
    // whatever the builder put there.
    if (!store::IsManagedISISBootstrapCollector(&cfg)) d.ManagedParentID.clear();
  }
  // Saved state is optional: a failed read or an empty string leaves InitialState as built, and
  // the start continues.
  if (auto state = store_.GetCollectorState(ctx, cfg.ID); state && !state->empty()) {
    d.InitialState = *state;
    log_.Info(isis ? "loaded persisted IS-IS collector state" : "loaded persisted collector state",
              {String("name", cfg.Name)});
  }
  setStatus(ctx, cfg.ID, "starting");
  std::shared_ptr<PollSlots> slots;
  if (!isis) {
    // OSPF recorders for one address share one slots object, created on first use. A third
    // recorder for that address gets the same object made with 2, not two more slots. For IS-IS
    // the pointer stays null.
    auto& s = targetSem_[d.TargetIP];
    if (!s) s = std::make_shared<PollSlots>(2);
    slots = s;
  }
  auto logger = log_.With({String("collector", cfg.Name)});
  // The one seam of the SNMP kinds: the recorder itself.
  auto rec = recorders_.snmp(kind, d, slots, logger);
  if (!rec)
    return failStart(cfg, isis ? "failed to create IS-IS SNMP discovery collector"
                               : "failed to create SNMP discovery collector",
                     rec.error());
  launch(ctx, cfg, std::move(*rec), std::make_shared<Running>(),
         isis ? "IS-IS SNMP discovery collector failed" : "SNMP discovery collector failed",
         isis ? "IS-IS SNMP collector panicked — recovering" : "SNMP collector panicked — recovering");
}

// Creates the missing seed targets. With b already stored and seeds a, b, a, it creates a, skips
// b, then skips the second a because the set was updated. If a creation fails, targets made
// earlier stay, and a later call finds and skips them.
Status Manager::ensureEigrpSeedTargets(const Context& ctx, const EigrpRecorderConfig& cfg) {
  if (cfg.SeedTargets.empty()) return Ok();
  auto targets = store_.ListSNMPTargets(ctx);
  if (!targets) return FailWrap(targets.error(), "list snmp targets");
  std::set<std::string> hosts;
  for (const auto& t : *targets) hosts.insert(t.Hostname);
  for (const auto& seed : cfg.SeedTargets) {
    // Hostname alone decides: an existing target keeps its own port and credentials even if they
    // differ from this config.
    if (hosts.count(seed)) continue;
    store::SNMPTarget t;
    t.Hostname = seed;
    // The standard SNMP agent port.
    t.Port = 161;
    t.Version = cfg.SNMPVersion.empty() ? "v2c" : cfg.SNMPVersion;
    t.Community = cfg.Community;
    t.V3Config = cfg.V3Config;
    t.CredentialProfileID = cfg.CredentialProfileID;
    t.Enabled = true;
    if (auto st = store_.CreateSNMPTarget(ctx, t); !st)
      return FailWrap(st.error(), fmt::format("create snmp target for seed {}", seed));
    hosts.insert(seed);
    log_.Info("EIGRP recorder: created SNMP target for seed", {String("seed", seed)});
  }
  return Ok();
}

// Seed targets come before the recorder seam, because the poller behind it expects them to exist.
// No thread is launched, so "running" is written here directly.
void Manager::startEigrpRecorder(const Context& ctx, const store::CollectorConfig& cfg) {
  auto built = BuildEigrpRecorderConfig(cfg);
  if (!built) return failStart(cfg, "invalid EIGRP recorder config", built.error());
  std::string seeds = fmt::format("{}", fmt::join(built->SeedTargets, ","));
  if (auto st = ensureEigrpSeedTargets(ctx, *built); !st) {
    // Repeats the steps of failStart in order to log the seeds too, so a change to that
    // bookkeeping belongs here as well.
    log_.Error("EIGRP recorder: seed target unavailable",
               {Err(st.error()), String("name", cfg.Name), String("seeds", seeds)});
    setStatus(ctx, cfg.ID, "error", st.error().message());
    errorCache_[cfg.ID] = cfg.ConfigVersion;
    return;
  }
  // The one seam of this kind: the poller that records from the seeds.
  if (auto st = recorders_.eigrp(*built); !st) return failStart(cfg, "EIGRP recorder cannot record", st.error());
  setStatus(ctx, cfg.ID, "running");
  trackDeclaration(cfg);
  log_.Info("EIGRP recorder registered; the SNMP poller records from the seeds",
            {String("name", cfg.Name), String("seeds", seeds), logging::Int("eigrp_as", built->ASFilter)});
}

// Nothing is built or launched: the status and a closed record are all this mode needs from the
// manager.
void Manager::registerBGPLSDeclaration(const Context& ctx, const store::CollectorConfig& cfg) {
  setStatus(ctx, cfg.ID, "running");
  trackDeclaration(cfg);
  log_.Debug("BGP-LS source declaration registered; the engine projector owns it", {String("name", cfg.Name)});
}

}  // namespace lantix::manager
