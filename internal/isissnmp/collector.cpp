/*
 * Polls one device over SNMP for its IS-IS topology and publishes area snapshots, health events
 * and heartbeats on the message bus. Run drives pollOnce, which connects, settles the MIB prefix
 * and the LSDB mode, and skips discovery while the SPF counters and the other change checks are
 * stable; otherwise it hands over to an LSDB walk or to adjacency discovery. Topology hashes,
 * counters and incomplete areas are shared members that decide what may be skipped. saveState
 * persists them and the constructor reads them back, so a restart can resume with them.
 */
#include "internal/isissnmp/collector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/json_bounded.h"
#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/snmp/discovery_events.h"
#include "internal/snmp/metrics.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/isis_reconcile.h"

namespace lantix::isissnmp {

namespace lg = logging;
using snmp::client::SNMPClient;

namespace {

// publishAreaHealth sets the gauge of the current state to 1 and the others in this list to 0. A
// state missing from the list would be published as an event but have no gauge.
const char* const kStates[] = {"unknown", "verified", "pending", "unreachable", "truncated"};

// JSON object keys are strings, so level 2 with the value 57 becomes {"2": 57}; readLevelMap
// reverses this.
template <typename V>
nlohmann::json levelMap(const std::map<int, V>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[std::to_string(k)] = v;
  return j;
}

// One bad entry rejects the whole map: {"1": 5, "2": "7"} fails because the second value is a
// string, and the good level 1 entry is dropped with it.
Result<std::map<int, int64_t>> readLevelMap(const nlohmann::json& j) {
  std::map<int, int64_t> out;
  if (!j.is_object()) return Fail(Code::kInvalid, "level map is not an object");
  for (const auto& [k, v] : j.items()) {
    auto lv = atoiOIDArc(k);
    if (!lv || !v.is_number_integer()) return Fail(Code::kInvalid, fmt::format("bad level entry \"{}\"", k));
    out[*lv] = v.get<int64_t>();
  }
  return out;
}

}  // namespace

// Empty, zero and false members are left out, so a fresh state encodes as {}. The set of
// incomplete areas becomes an object with the area names as keys and true as each value.
// DecodeISISCollectorState must know the same key names.
std::string EncodeISISCollectorState(const ISISCollectorState& s) {
  nlohmann::json j = nlohmann::json::object();
  if (!s.SpfRunsByLevel.empty()) j["spf_runs_by_level"] = levelMap(s.SpfRunsByLevel);
  if (!s.TopoHash.empty()) j["topo_hash"] = s.TopoHash;
  if (!s.LSDBIncompleteAreas.empty()) {
    for (const auto& a : s.LSDBIncompleteAreas) j["lsdb_incomplete_areas"][a] = true;
  }
  if (s.ConfigVersion) j["config_version"] = s.ConfigVersion;
  if (!s.MIBPrefix.empty()) j["mib_prefix"] = s.MIBPrefix;
  if (!s.RemoteSpfRuns.empty()) {
    for (const auto& [src, m] : s.RemoteSpfRuns) j["remote_spf_runs"][src] = levelMap(m);
  }
  if (!s.RemoteAreaSources.empty()) j["remote_area_sources"] = s.RemoteAreaSources;
  if (s.LSDBMode) j["lsdb_mode"] = true;
  if (s.LSDBProbed) j["lsdb_probed"] = true;
  if (s.Bootstrap) j["bootstrap"] = EncodeISISBootstrapState(*s.Bootstrap);
  return j.dump();
}

// Text that does not parse, or whose top level is not an object, is refused before a member is
// read. Missing keys keep their defaults and unknown keys are ignored. A member of the wrong type
// fails the whole decode, either through an explicit check or through the json exception caught
// below.
Result<ISISCollectorState> DecodeISISCollectorState(std::string_view text) {
  auto j = ParseBoundedOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return Fail(Code::kInvalid, "IS-IS collector state is not a JSON object");
  ISISCollectorState s;
  try {
    if (j.contains("spf_runs_by_level")) {
      auto m = readLevelMap(j["spf_runs_by_level"]);
      if (!m) return Fail(m.error());
      s.SpfRunsByLevel = *m;
    }
    if (j.contains("topo_hash")) {
      for (const auto& [k, v] : j["topo_hash"].items()) {
        // is_number_integer also holds for unsigned numbers, so a hash above the int64_t maximum
        // passes. A floating-point value is refused, since it could not carry 64 bits exactly.
        if (!v.is_number_integer()) return Fail(Code::kInvalid, "topo_hash value is not an integer");
        s.TopoHash[k] = v.get<uint64_t>();
      }
    }
    if (j.contains("lsdb_incomplete_areas")) {
      for (const auto& [k, v] : j["lsdb_incomplete_areas"].items()) {
        // A false or non-boolean value is skipped without an error; the area then counts as
        // complete.
        if (v.is_boolean() && v.get<bool>()) s.LSDBIncompleteAreas.insert(k);
      }
    }
    if (j.contains("config_version")) s.ConfigVersion = j["config_version"].get<int64_t>();
    if (j.contains("mib_prefix")) s.MIBPrefix = j["mib_prefix"].get<std::string>();
    if (j.contains("remote_spf_runs")) {
      for (const auto& [src, m] : j["remote_spf_runs"].items()) {
        auto lm = readLevelMap(m);
        if (!lm) return Fail(lm.error());
        s.RemoteSpfRuns[src] = *lm;
      }
    }
    if (j.contains("remote_area_sources")) {
      s.RemoteAreaSources = j["remote_area_sources"].get<std::map<std::string, std::string>>();
    }
    if (j.contains("lsdb_mode")) s.LSDBMode = j["lsdb_mode"].get<bool>();
    if (j.contains("lsdb_probed")) s.LSDBProbed = j["lsdb_probed"].get<bool>();
    // A null bootstrap is treated like an absent one, while an object that fails to decode fails
    // the entire state.
    if (j.contains("bootstrap") && !j["bootstrap"].is_null()) {
      auto b = DecodeISISBootstrapState(j["bootstrap"]);
      if (!b) return Fail(b.error());
      s.Bootstrap = std::move(*b);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Code::kInvalid, fmt::format("IS-IS collector state: {}", e.what()));
  }
  return s;
}

// "level-2" gives 2, and "level-1" or "level-1:49.0001" gives 1. Other text, "level-2:x" included,
// gives 0, which callers take to mean that the key names no level.
int areaKeyLevel(std::string_view key) {
  if (key == "level-2") return 2;
  if (key == "level-1" || key.starts_with("level-1:")) return 1;
  return 0;
}

// pollOnce tests whether a client error starts with "failed to connect" to pick its log message,
// so that wording matters when this function serves as the client factory.
Result<std::unique_ptr<SNMPClient>> ConnectISISClient(const Context& ctx, const std::string& address,
                                                      const snmp::DiscoveryConfig& cfg) {
  auto s = snmp::createDiscoveryClient(address, cfg);
  if (!s) return FailWrap(s.error(), "failed to create SNMP client");
  if (auto st = (*s)->Connect(ctx); !st) return FailWrap(st.error(), "failed to connect to SNMP target");
  return std::unique_ptr<SNMPClient>(std::move(*s));
}

// Fills in configuration defaults, tags the logger, installs the two probe hooks and restores
// saved state. The hooks capture this, so the object has to stay at the same address while they
// are in use. Saved text that does not decode leaves the members at their initial values.
ISISDiscoveryCollector::ISISDiscoveryCollector(snmp::DiscoveryConfig cfg, std::shared_ptr<bus::MessageBus> mb,
                                               store::Store* st, lg::Logger log, std::shared_ptr<Clock> clock)
    : cfg_(std::move(cfg)), mb_(std::move(mb)), st_(st), log_(log), clock_(std::move(clock)) {
  if (!clock_) clock_ = NewSystemClock();
  if (cfg_.Port == 0) cfg_.Port = 161;
  if (cfg_.PollInterval.count() == 0) cfg_.PollInterval = std::chrono::seconds(60);
  std::vector<lg::Field> f = {lg::String("component", "isis-snmp-discovery"), lg::String("target", cfg_.TargetIP),
                              lg::String("collector", cfg_.CollectorID), lg::String("network", cfg_.Network),
                              lg::String("protocol", cfg_.Protocol), lg::String("process", cfg_.ProcessID)};
  log_ = log.With(std::span<const lg::Field>(f));
  // Counting from now puts the first timed full republish one kPublishAllInterval after
  // construction. Until then, restored hashes can still suppress a publish that would repeat the
  // previous run.
  lastPublishAll_ = clock_->Now();
  probeRemoteSpf = [this](const std::string& source, const std::map<int, int64_t>& previous) {
    return probeRemoteSpfSNMP(source, previous);
  };
  probeBootstrapTarget = [this](const Context& ctx, const std::string& address, const std::string& area) {
    return bootstrapTargetMatches(ctx, address, area);
  };
  if (!cfg_.InitialState.empty()) {
    if (auto s = DecodeISISCollectorState(cfg_.InitialState)) {
      // Saved state is valid for one config version. On a mismatch it is replaced by an empty
      // state, so none of the restore steps below takes effect, the bootstrap record included.
      if (s->ConfigVersion != cfg_.ConfigVersion) {
        log_.Info("discarding persisted IS-IS state from another config version",
                  {lg::Int("state_config_version", s->ConfigVersion), lg::Int("config_version", cfg_.ConfigVersion)});
        *s = ISISCollectorState{};
      }
      if (!s->SpfRunsByLevel.empty()) lastSpfRuns_ = s->SpfRunsByLevel;
      if (!s->RemoteSpfRuns.empty()) remoteSpfRuns_ = s->RemoteSpfRuns;
      if (!s->TopoHash.empty()) topoHash_ = s->TopoHash;
      if (!s->LSDBIncompleteAreas.empty()) lsdbIncompleteAreas_ = s->LSDBIncompleteAreas;
      // Saved remote sources stand for a finished baseline, which pollOnce requires before it may
      // skip discovery in multi-area LSDB mode.
      if (!s->RemoteAreaSources.empty()) remoteAreaSources_ = s->RemoteAreaSources, remoteBaselined_ = true;
      if (!s->MIBPrefix.empty()) ois_ = oisForBase(s->MIBPrefix);
      // The mode is restored only together with the probed flag; otherwise a saved false could not
      // be told from a probe that never ran.
      if (s->LSDBProbed) lsdbProbed_ = true, lsdbMode_ = s->LSDBMode;
      if (s->Bootstrap) bootstrap_ = s->Bootstrap;
      if (!s->SpfRunsByLevel.empty() || !s->TopoHash.empty()) {
        log_.Info("restored IS-IS state from previous run",
                  {lg::Int("spf_levels", lastSpfRuns_.size()), lg::Int("topo_hashes", topoHash_.size()),
                   lg::String("mib_prefix", s->MIBPrefix), lg::Bool("lsdb_mode", lsdbMode_)});
      }
    }
  }
  // Has to follow the restore, because the saved members may name areas or levels that the
  // configured scope does not cover.
  enforceConfiguredScopeOnState();
}

// ---- Scope.

Status ISISDiscoveryCollector::validateRuntimeScope() const {
  if (auto st = store::ValidateISISAreaID(cfg_.AreaID); !st) {
    return FailWrap(st.error(), fmt::format("hierarchy.area \"{}\"", cfg_.AreaID));
  }
  // A crawl configured with "level-1:49.0001" fails here, and pollOnce then returns before it
  // contacts the device.
  if (cfg_.CrawlABRs && cfg_.AreaID != "level-2") {
    return Fail(Code::kInvalid, "crawl_abrs=true requires hierarchy.area level-2");
  }
  return Ok();
}

// Usable only without crawling and with a valid area ID: "level-1:49.0001" gives that area and
// level 1. Callers test usable before they rely on the other two members.
ISISDiscoveryCollector::HomeScope ISISDiscoveryCollector::strictHomeScope() const {
  if (cfg_.CrawlABRs || !store::ValidateISISAreaID(cfg_.AreaID)) return {};
  return {cfg_.AreaID, areaKeyLevel(cfg_.AreaID), true};
}

// When crawling from "level-2", any area name is in scope. Otherwise the match is exact, so a
// collector for "level-1:49.0001" refuses plain "level-1" as well as "level-1:49.0002".
bool ISISDiscoveryCollector::areaInConfiguredScope(const std::string& area) const {
  if (cfg_.CrawlABRs) return cfg_.AreaID == "level-2";
  auto h = strictHomeScope();
  return h.usable && area == h.area;
}

// Trims shared state to the home area. With home "level-1:49.0001", a hash for "level-2" and the
// level 2 SPF counter are dropped, along with the remote data, which belongs to crawling. A
// leftover hash or counter would otherwise feed the change checks of an area that this collector
// does not own.
void ISISDiscoveryCollector::enforceConfiguredScopeOnState() {
  if (cfg_.CrawlABRs) return;
  auto h = strictHomeScope();
  if (!h.usable) {
    topoHash_.clear(), lsdbIncompleteAreas_.clear(), lastSpfRuns_.clear();
    remoteSpfRuns_.clear(), remoteAreaSources_.clear();
    return;
  }
  std::erase_if(topoHash_, [&](const auto& kv) { return kv.first != h.area; });
  std::erase_if(lsdbIncompleteAreas_, [&](const std::string& a) { return a != h.area; });
  std::erase_if(lastSpfRuns_, [&](const auto& kv) { return kv.first != h.level; });
  remoteSpfRuns_.clear(), remoteAreaSources_.clear();
  remoteBaselined_ = false;
}

// ---- Health.

std::vector<std::string> ISISDiscoveryCollector::knownAreas() const {
  // An area becomes known when its hash is stored after a successful publish, or when that hash is
  // restored from saved state. The scope test is repeated here so that health and heartbeats
  // follow the same rule as snapshots.
  std::vector<std::string> out;
  for (const auto& [a, _] : topoHash_) {
    if (areaInConfiguredScope(a)) out.push_back(a);
  }
  return out;
}

// Known areas without an entry in remoteAreaSources_. Verdicts drawn from the polled device's own
// counters go to these, not to areas that were learned from another source.
std::vector<std::string> ISISDiscoveryCollector::seedAreas() const {
  std::vector<std::string> out;
  for (const auto& a : knownAreas()) {
    if (!remoteAreaSources_.contains(a)) out.push_back(a);
  }
  return out;
}

// Updates the area's gauges and sends one health event; an empty or out-of-scope area does
// neither. A failed send is logged and not returned, so health reporting cannot stop a poll.
void ISISDiscoveryCollector::publishAreaHealth(const std::string& area, const std::string& state,
                                               const std::string& reason, std::optional<bool> truncated,
                                               int lsp_count) {
  if (area.empty() || !areaInConfiguredScope(area)) return;
  // The mark turns off the hash shortcut in publishAreaTopology. The next complete snapshot is
  // then published even if its hash equals the last one, and that publish removes the mark.
  if (state == "truncated" && truncated.value_or(false)) lsdbIncompleteAreas_.insert(area);
  if (snmp::ISISAreaVerification) {
    for (const char* s : kStates) {
      snmp::ISISAreaVerification->WithLabelValues(cfg_.CollectorID, area, s).Set(state == s ? 1 : 0);
    }
  }
  bus::AreaHealthEvent ev;
  ev.Type = std::string(bus::kAreaHealthType);
  ev.Timestamp = clock_->Now();
  ev.CollectorID = cfg_.CollectorID;
  ev.Network = cfg_.Network;
  ev.ASN = cfg_.ASN;
  ev.Domain = cfg_.Domain;
  ev.Protocol = cfg_.Protocol;
  ev.ProcessID = FlexProcessID(cfg_.ProcessID);
  ev.AddressFamily = cfg_.AddressFamily;
  ev.Area = area;
  ev.VerificationState = state;
  ev.ReasonCode = reason;
  // An empty optional means that the event carries no verdict on completeness, which differs from
  // false, the value sent with a complete snapshot.
  ev.LSDBTruncated = truncated;
  ev.LSDBLSACount = lsp_count;
  if (auto st = bus::PublishJSON(*mb_, bus::kAreaHealthSubject, ev); !st) {
    log_.Warn("failed to publish area health", {lg::Err(st.error()), lg::String("area", area)});
  }
}

void ISISDiscoveryCollector::publishKnownAreaHealth(const std::string& state, const std::string& reason) {
  for (const auto& a : knownAreas()) publishAreaHealth(a, state, reason, std::nullopt, 0);
}

// Leaves out areas that have a remote source, unlike publishKnownAreaHealth, which covers those
// too.
void ISISDiscoveryCollector::publishSeedAreaHealth(const std::string& state, const std::string& reason) {
  for (const auto& a : seedAreas()) publishAreaHealth(a, state, reason, std::nullopt, 0);
}

// Counts and logs without touching state or the bus, so it can also be used for a level that has
// no known area name.
void ISISDiscoveryCollector::observeLSDBTruncated(const std::string& area, bool truncated, int lsp_count,
                                                  const std::vector<std::string>& reasons) {
  if (!truncated) return;
  if (snmp::LSDBWalkTruncated) snmp::LSDBWalkTruncated->WithLabelValues(cfg_.TargetIP, area, cfg_.Protocol).Inc();
  log_.Warn("IS-IS LSDB level incomplete; retaining last complete topology",
            {lg::String("area", area), lg::Int("lsp_count", lsp_count),
             lg::String("reasons", fmt::format("{}", fmt::join(reasons, ",")))});
}

void ISISDiscoveryCollector::publishAreaLSDBTruncated(const std::string& area, bool truncated, int lsp_count,
                                                      const std::vector<std::string>& reasons) {
  observeLSDBTruncated(area, truncated, lsp_count, reasons);
  publishAreaHealth(area, "truncated", "lsdb_incomplete", true, lsp_count);
}

// Turns verdicts per level into reports per area. If level 2 is truncated and "level-2" is a known
// area, that area gets a health event and level 2 goes into reported, so the second loop does not
// count the same truncation again.
void ISISDiscoveryCollector::publishSeedLSDBCompleteness(const std::map<int, isisLSDBLevelVerdict>& verdicts) {
  std::set<std::string> areas;
  for (const auto& a : seedAreas()) areas.insert(a);
  // The configured area is added even before its first snapshot, so a truncated first walk is
  // still reported under its name.
  if (areaInConfiguredScope(cfg_.AreaID) && areaKeyLevel(cfg_.AreaID) != 0) areas.insert(cfg_.AreaID);
  std::set<int> reported;
  for (const auto& a : areas) {
    int lv = areaKeyLevel(a);
    auto it = verdicts.find(lv);
    if (it == verdicts.end() || !it->second.Truncated) continue;
    publishAreaLSDBTruncated(a, true, it->second.LSPCount, it->second.Reasons);
    reported.insert(lv);
  }
  // A truncated level that no area above stood for still gets its metric and log line, under the
  // plain level name and without a health event. Without crawling, just the home level is
  // considered.
  for (int lv : {1, 2}) {
    if (!cfg_.CrawlABRs && lv != areaKeyLevel(cfg_.AreaID)) continue;
    auto it = verdicts.find(lv);
    if (it == verdicts.end() || !it->second.Truncated || reported.contains(lv)) continue;
    observeLSDBTruncated(lv == 1 ? "level-1" : "level-2", true, it->second.LSPCount, it->second.Reasons);
  }
}

// ---- Automatic SNMP targets.

void ISISDiscoveryCollector::autoCreateSNMPTargets(const Context& ctx) {
  // With no store there is nothing to reconcile, so the flag is set and pollOnce stops asking. The
  // later early returns leave it false, which makes the next poll try again.
  if (!st_) {
    snmpTargetsSynced_ = true;
    return;
  }
  if (topoHash_.empty()) return;
  // The area serves to resolve the protocol instance, whose areas are then listed in full.
  // "level-2" is preferred; failing that, the first key in map order is used.
  const std::string area = topoHash_.contains("level-2") ? "level-2" : topoHash_.begin()->first;
  auto pi = st_->EnsureHierarchy(
      ctx, store::HierarchySpec{.NetworkName = cfg_.Network, .ASN = cfg_.ASN, .DomainName = cfg_.Domain,
                                .DomainType = "global", .Protocol = cfg_.Protocol, .ProcessID = cfg_.ProcessID,
                                .AddressFamily = cfg_.AddressFamily, .AreaID = area, .AreaType = ""});
  if (!pi) {
    log_.Warn("IS-IS auto-create SNMP targets: resolve protocol instance failed", {lg::Err(pi.error())});
    return;
  }
  auto areas = st_->ListAreaIDsByProtocolInstance(ctx, pi->ProtocolInstanceID);
  if (!areas) {
    log_.Warn("IS-IS auto-create SNMP targets: list areas failed", {lg::Err(areas.error())});
    return;
  }
  auto targets = st_->ListSNMPTargets(ctx);
  if (!targets) {
    log_.Warn("IS-IS auto-create SNMP targets: list existing targets failed", {lg::Err(targets.error())});
    return;
  }
  std::map<std::string, std::string> byDevice;  // device ID to target ID, the last listed wins
  for (const auto& t : *targets) {
    if (!t.DeviceID.empty()) byDevice[t.DeviceID] = t.ID;
  }
  std::set<std::string> seen;
  int created = 0, removed = 0;
  for (const auto& area_id : *areas) {
    auto devices = st_->ListDevicesByArea(ctx, area_id);
    if (!devices) continue;
    std::vector<std::string> ids;
    for (const auto& d : *devices) ids.push_back(d.ID);
    std::map<std::string, std::string> mgmt;
    // If this lookup fails, mgmt stays empty and each device falls back to its router ID below.
    if (auto m = st_->GetManagementIPs(ctx, ids)) mgmt = *m;
    for (const auto& d : *devices) {
      // A device can be listed in more than one area; the set makes sure it is handled and counted
      // once.
      if (!seen.insert(d.ID).second) continue;
      auto have = byDevice.find(d.ID);
      // The recorder's own node appears among the devices but is not a polling target, so a target
      // that exists for it is removed and none is created.
      if (d.IsCollector) {
        if (have == byDevice.end()) continue;
        if (auto st = st_->DeleteSNMPTarget(ctx, have->second); st) {
          log_.Info("removed stale SNMP target for recorder self-node",
                    {lg::String("device", d.RouterID), lg::String("target", have->second)});
          ++removed;
        } else {
          log_.Debug("remove stale SNMP target for recorder self-node failed",
                     {lg::Err(st.error()), lg::String("device", d.RouterID)});
        }
        continue;
      }
      if (have != byDevice.end()) continue;
      auto m = mgmt.find(d.ID);
      // A non-empty management address wins over the router ID. A device left without an address,
      // or with one under the two prefixes tested next, gets no target and may be looked at again
      // on a later run.
      std::string addr = m != mgmt.end() && !m->second.empty() ? m->second : d.RouterID;
      if (addr.empty() || addr.starts_with("198.18.") || addr.starts_with("198.19.")) continue;
      store::SNMPTarget t;
      t.DeviceID = d.ID;
      t.Hostname = addr;
      t.Port = cfg_.Port;
      t.Version = cfg_.SNMPVersion;
      // A new target takes over this collector's own port, SNMP version and credentials.
      t.Community = cfg_.Community;
      t.CredentialProfileID = cfg_.CredentialProfileID;
      t.V3Config = cfg_.V3Config;
      t.Enabled = true;
      if (auto st = st_->CreateSNMPTarget(ctx, t); st) {
        ++created;
      } else {
        log_.Debug("IS-IS auto-create SNMP target failed", {lg::Err(st.error()), lg::String("device", d.RouterID)});
      }
    }
  }
  // No devices listed yet: the flag stays false so that a later poll repeats the attempt.
  if (seen.empty()) return;
  if (created > 0 || removed > 0) {
    log_.Info("IS-IS reconciled SNMP targets for discovered devices",
              {lg::Int("created", created), lg::Int("removed", removed), lg::Int("devices", seen.size())});
  }
  snmpTargetsSynced_ = true;
}

// ---- Run loop and poll.

void ISISDiscoveryCollector::TriggerRediscovery() { rediscover_->store(true); }

// Blocks until the context ends and then returns Ok. Poll failures are logged and reported inside
// pollOnce, and do not end the loop.
Status ISISDiscoveryCollector::Run(const Context& ctx) {
  log_.Info("IS-IS SNMP discovery collector starting",
            {lg::String("target", cfg_.TargetIP), lg::Duration("interval", cfg_.PollInterval)});
  if (onStatus) onStatus("discovering");
  std::mt19937_64 rng(std::random_device{}());
  // Spreads the first polls of collectors that start together. An interval of 60 s gives half =
  // 30000 ms and a delay from 0 to 29999 ms. The test for a positive half also prevents a modulo
  // by zero for very short intervals.
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.PollInterval) / 2;
  std::chrono::milliseconds jitter(half.count() > 0 ? rng() % half.count() : 0);
  log_.Debug("startup jitter before initial poll", {lg::Duration("jitter", jitter)});
  if (!ctx.SleepFor(jitter)) return Ok();
  pollOnce(ctx);
  // The schedule uses the steady clock, so a change of wall time does not move it. It starts after
  // the first poll has finished.
  auto next_poll = std::chrono::steady_clock::now() + cfg_.PollInterval;
  auto next_beat = std::chrono::steady_clock::now() + kAreaHeartbeatInterval;
  while (true) {
    // Short naps so that a rediscovery request is served within a second.
    auto wake = std::min({next_poll, next_beat, std::chrono::steady_clock::now() + std::chrono::seconds(1)});
    if (!ctx.SleepFor(wake - std::chrono::steady_clock::now())) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_beat) {
      next_beat += kAreaHeartbeatInterval;
      publishHeartbeat();
    }
    // exchange reads and clears the flag in one step: a request made while pollOnce runs stays set
    // for the next wake, and several requests before one wake lead to a single poll.
    if (rediscover_->exchange(false)) {
      // A zero time makes the age of the last full publish exceed the interval, so pollOnce treats
      // this poll as forced and bypasses the hash shortcuts.
      lastPublishAll_ = Time{};
      pollOnce(ctx);
    } else if (now >= next_poll) {
      // Adding to the old deadline keeps the cadence steady instead of drifting by the length of
      // each poll. A deadline that passes during a slow poll is still due at the next wake.
      next_poll += cfg_.PollInterval;
      pollOnce(ctx);
    }
  }
  log_.Info("IS-IS SNMP discovery collector stopped");
  return Ok();
}

// Runs one complete cycle, and the branch it ends in sets lastPollOK_ when the cycle succeeded. An
// invalid scope returns before the guard below exists, so that case logs an error without changing
// the health of an area.
void ISISDiscoveryCollector::pollOnce(const Context& ctx) {
  const Time start = clock_->Now();
  if (auto st = validateRuntimeScope(); !st) {
    log_.Error("invalid IS-IS SNMP recorder scope", {lg::Err(st.error())});
    return;
  }
  lastPollOK_ = false;
  // Covers the many early returns: unless some path sets lastPollOK_, the known areas are reported
  // as pending on the way out. Being declared before the client and the other guards, it is
  // destroyed last, after the session has been closed.
  struct Pending {
    ISISDiscoveryCollector* c;
    ~Pending() {
      if (!c->lastPollOK_) c->publishKnownAreaHealth("pending", "seed_unavailable");
    }
  } pending{this};
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - start); };

  auto client = clientFactory(ctx, cfg_.TargetIP, cfg_);
  if (!client) {
    log_.Error(client.error().message().starts_with("failed to connect") ? "failed to connect to SNMP target"
                                                                         : "failed to create SNMP client",
               {lg::Err(client.error())});
    return;
  }
  // Closes the session on each way out, while the client it points to still exists, because it is
  // declared after it. The cast lets a factory return a client that is not a Session; such a
  // client is simply destroyed.
  struct Closer {
    SNMPClient* c;
    ~Closer() {
      if (auto* s = dynamic_cast<snmp::client::Session*>(c)) s->Close();
    }
  } closer{client->get()};
  SNMPClient& c = **client;

  // Resolved once and then kept, also across restarts through the saved prefix. After a failed
  // probe ois_ stays empty, so the next poll probes again; the error kind just selects the log
  // message.
  if (!ois_) {
    auto base = probeISISMIB(ctx, c, log_);
    if (!base) {
      if (IsISISMIBUnsupported(base.error())) {
        log_.Error("IS-IS MIB probe failed: device does not implement the ISIS-MIB", {lg::Err(base.error())});
      } else {
        log_.Warn("IS-IS MIB probe could not reach the device; will retry next poll", {lg::Err(base.error())});
      }
      return;
    }
    ois_ = oisForBase(*base);
    log_.Info("IS-IS MIB prefix resolved", {lg::String("mib_prefix", ois_->Base)});
  }
  // The answer is kept for later polls and saved with the state, so the table is not probed at
  // each poll.
  if (!lsdbProbed_) {
    lsdbProbed_ = true;
    lsdbMode_ = ProbeLSDBTable(ctx, c, *ois_);
    log_.Info("IS-IS LSDB table probe complete", {lg::Bool("lsdb_mode", lsdbMode_)});
  }
  // A bootstrap child leaves target creation alone by counting as synced from the start. For
  // others this step runs before discovery, so it works from areas published by earlier polls.
  if (cfg_.BootstrapChild) {
    snmpTargetsSynced_ = true;
  } else if (lsdbMode_ && !snmpTargetsSynced_) {
    autoCreateSNMPTargets(ctx);
  }

  // True after kPublishAllInterval without a full cycle, and also right after a rediscovery
  // request, which resets lastPublishAll_ to zero.
  const bool forced = start - lastPublishAll_ >= kPublishAllInterval;
  if (forced) {
    forcePublishAll_ = forceMultiArea_ = true;
    log_.Info("IS-IS freshness republish — running full cycle, hash shortcuts bypassed",
              {lg::String("last_publish_all", FormatRFC3339(lastPublishAll_))});
  }
  // Ends the forced cycle on whichever path leaves the poll, so that the bypass flags do not leak
  // into the next one.
  struct ForcedDone {
    ISISDiscoveryCollector* c;
    bool forced;
    ~ForcedDone() {
      if (forced) c->lastPublishAll_ = c->clock_->Now(), c->forcePublishAll_ = c->forceMultiArea_ = false;
    }
  } forced_done{this, forced};

  // In adjacency mode the fingerprint is read before discovery, so a change made
  // while discovery runs shows at the next poll rather than being absorbed.
  std::optional<uint64_t> fingerprint;
  bool fingerprintRead = false;
  // True when no area is marked incomplete, since all_of holds for an empty set. An incomplete
  // area without a remote source makes it false and so keeps full discovery running until a
  // complete snapshot arrives.
  bool incompleteOnlyRemote = std::all_of(lsdbIncompleteAreas_.begin(), lsdbIncompleteAreas_.end(),
                                          [&](const std::string& a) { return remoteAreaSources_.contains(a); });
  // Skipping needs something to compare with: stored SPF counters, topology hashes if this is the
  // first poll, and a remote baseline when crawling in LSDB mode. If one is lacking, the poll goes
  // straight to discovery.
  if (!forced && incompleteOnlyRemote && !lastSpfRuns_.empty() && (!firstPoll_ || !topoHash_.empty()) &&
      (!(cfg_.CrawlABRs && lsdbMode_) || remoteBaselined_)) {
    int level = (!lsdbMode_ || cfg_.CrawlABRs) ? 0 : areaKeyLevel(cfg_.AreaID);
    auto check = isisCheckSpfRuns(ctx, c, *ois_, lastSpfRuns_, level);
    bool changed = check.changed;
    // In adjacency mode, stable SPF counters are not enough; the fingerprint must match too. An
    // unknown value on either side counts as a change. After a restart adjFingerprint_ is empty,
    // as it is not part of the saved state, so the first poll runs discovery.
    if (!changed && !lsdbMode_) {
      fingerprint = adjacencyFingerprint(ctx, c, *ois_);
      fingerprintRead = true;
      if (!fingerprint || !adjFingerprint_ || *fingerprint != *adjFingerprint_) {
        changed = true;
        log_.Info("IS-IS adjacency or circuit metrics changed, running full discovery",
                  {lg::Bool("fingerprint_known", fingerprint.has_value() && adjFingerprint_.has_value())});
      }
    }
    std::optional<std::string> remote;
    // Remote sources are probed just when the local checks found no change, because a local change
    // leads to full discovery anyway.
    if (!changed && cfg_.CrawlABRs && lsdbMode_) remote = remoteSpfChanged();
    if (remote) {
      forceMultiArea_ = true;
      log_.Info("IS-IS remote L1 source changed, running full discovery",
                {lg::String("source", *remote), lg::Bool("lsdb_mode", lsdbMode_)});
    } else if (changed) {
      auto lv = [&](int l) {
        auto it = check.current.find(l);
        return it == check.current.end() ? int64_t{0} : it->second;
      };
      // Sent before the walk, so listeners learn that the last snapshot is being rechecked while
      // discovery is still running.
      publishSeedAreaHealth("pending", "spf_changed");
      log_.Info("IS-IS SPF counter changed, running full discovery",
                {lg::Int("l1_spf", lv(1)), lg::Int("l2_spf", lv(2)), lg::Bool("lsdb_mode", lsdbMode_)});
    } else {
      log_.Debug("IS-IS topology stable -- skipping discovery",
                 {lg::Duration("duration", elapsed()), lg::Int("levels_checked", lastSpfRuns_.size()),
                  lg::Int("remote_sources", remoteSpfRuns_.size()), lg::Bool("lsdb_mode", lsdbMode_)});
      // Must be set before the return; otherwise the Pending guard would follow the "verified"
      // events with "pending" ones.
      lastPollOK_ = true;
      publishSeedAreaHealth("verified", "spf_stable");
      publishHeartbeat();
      if (onDataPublished) onDataPublished();
      // Comes before the save, so that the stored state holds bootstrap_ as this call leaves it.
      advanceISISBootstrap(ctx, nullptr);
      saveState(ctx);
      return;
    }
  }
  if (lsdbMode_) {
    if (cfg_.CrawlABRs) {
      pollLSDBModeMultiArea(ctx, c, start);
    } else {
      pollLSDBMode(ctx, c, start);
    }
    return;
  }
  // The shortcut check may have been skipped or may have stopped at the SPF counters; in both
  // cases the fingerprint has not been read yet.
  if (!fingerprintRead) fingerprint = adjacencyFingerprint(ctx, c, *ois_);
  pollAdjacencyMode(ctx, c, start);
  // After a failed poll the old fingerprint stays, so a fingerprint change that led here is still
  // seen next time.
  if (lastPollOK_) adjFingerprint_ = fingerprint;
}

// Records "empty_summary" for a level that should have rows but has none, so that completeness can
// take it into account. For the area "level-1:49.0001" and a summary with level 2 rows alone,
// level 1 gets the entry. Expected levels come from the known areas without a remote source and
// from the configured area.
void ISISDiscoveryCollector::requireKnownSeedLevels(lspSummaryWalk& w) const {
  std::set<int> present;
  for (const auto& [k, _] : w.rows) present.insert(k.level);
  std::set<int> expected;
  for (const auto& [a, _] : topoHash_) {
    if (areaInConfiguredScope(a) && !remoteAreaSources_.contains(a) && areaKeyLevel(a) != 0) {
      expected.insert(areaKeyLevel(a));
    }
  }
  if (int lv = areaKeyLevel(cfg_.AreaID); lv != 0) expected.insert(lv);
  for (int lv : expected) {
    if (!present.contains(lv)) w.integrity.levels[lv].insert("empty_summary");
  }
}

// The result separates two questions. Published says that an event went out; accepted says that
// the topology is good and current, which also holds when an equal hash made sending unnecessary.
// Both are false for an area out of scope, an empty topology or a failed publish.
ISISDiscoveryCollector::Publication ISISDiscoveryCollector::publishAreaTopology(const topology::Topology* t,
                                                                                const std::string& area,
                                                                                int lsp_count) {
  if (!areaInConfiguredScope(area)) {
    log_.Error("blocked IS-IS topology outside recorder scope",
               {lg::String("area", area), lg::String("home_area", cfg_.AreaID)});
    return {};
  }
  if (!t || (t->Devices.empty() && t->Links.empty())) return {};
  uint64_t hash = topology::HashTopology(*t);
  // A forced cycle and an area marked incomplete both bypass the comparison: receivers then get a
  // complete snapshot even if nothing in it has changed.
  if (!forcePublishAll_ && !lsdbIncompleteAreas_.contains(area)) {
    if (auto it = topoHash_.find(area); it != topoHash_.end() && it->second == hash) {
      log_.Debug("IS-IS LSDB topology hash unchanged, skipping publish", {lg::String("area", area)});
      return {false, true};
    }
  }
  auto ev = ISISSnapshotToEvent(*t, cfg_, clock_->Now());
  ev.LSDBTruncated = false;
  ev.LSDBLSACount = lsp_count;
  std::string subject = bus::TopologySubject(cfg_.Network, cfg_.ASN, cfg_.Domain, cfg_.Protocol, cfg_.ProcessID,
                                             cfg_.AddressFamily, area);
  if (auto st = bus::PublishJSON(*mb_, subject, ev); !st) {
    log_.Error("failed to publish IS-IS topology snapshot", {lg::Err(st.error()), lg::String("area", area)});
    return {};
  }
  // Stored after the bus took the event. After a failed publish the old hash remains, so the same
  // topology is tried again instead of being taken for unchanged.
  topoHash_[area] = hash;
  lsdbIncompleteAreas_.erase(area);
  log_.Info("published IS-IS topology snapshot",
            {lg::String("area", area), lg::String("mode", cfg_.CrawlABRs ? "lsdb-multiarea" : "lsdb"),
             lg::Int("devices", t->Devices.size()), lg::Int("links", t->Links.size()), lg::String("subject", subject)});
  return {true, true};
}

// Works from cheap to costly: the LSP summary is read first, and the TLV table is walked just when
// the sequence numbers or the completeness checks call for it. The extracted levels are then
// reconciled, published and, if accepted, reported as verified.
void ISISDiscoveryCollector::pollLSDBMode(const Context& ctx, SNMPClient& c, Time start) {
  auto home = strictHomeScope();
  if (!home.usable) {
    log_.Error("refusing unscoped IS-IS LSDB poll", {lg::String("area", cfg_.AreaID)});
    return;
  }
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - start); };
  auto summary = walkLSPSummaryTable(ctx, c, *ois_, home.level, log_);
  // Has to run before completeness, which would otherwise judge the summary without the missing
  // levels.
  requireKnownSeedLevels(summary);
  auto judged = completeness(summary);
  bool anyTruncated = std::any_of(judged.begin(), judged.end(), [](const auto& kv) { return kv.second.Truncated; });
  bool incompleteOnlyRemote = std::all_of(lsdbIncompleteAreas_.begin(), lsdbIncompleteAreas_.end(),
                                          [&](const std::string& a) { return remoteAreaSources_.contains(a); });
  // Equal sequence numbers alone do not allow a skip. A truncated summary may lack rows, a forced
  // cycle must publish, and an incomplete area still waits for a full walk.
  const bool same = !anyTruncated && !forcePublishAll_ && incompleteOnlyRemote &&
                    sameLSPSequenceNumbers(lastLSPSummary_, summary.rows);
  if (same) {
    log_.Info("IS-IS LSDB unchanged (seq numbers stable) — skipping TLV walk",
              {lg::Duration("duration", elapsed()), lg::Int("lsps", summary.rows.size())});
    lastPollOK_ = true;
    publishSeedAreaHealth("verified", "spf_stable");
    publishHeartbeat();
    if (onDataPublished) onDataPublished();
    advanceISISBootstrap(ctx, nullptr);
    saveState(ctx);
    return;
  }
  // The count is used for the log line. With old rows A:5, B:2 and new rows A:6, C:1 it is 3: A
  // has a new number, C was added and B is gone.
  int changed = 0;
  if (lastLSPSummary_.empty()) {
    changed = static_cast<int>(summary.rows.size());
  } else {
    for (const auto& [k, r] : summary.rows) {
      auto it = lastLSPSummary_.find(k);
      changed += it == lastLSPSummary_.end() || it->second.seqNumber != r.seqNumber;
    }
    for (const auto& [k, _] : lastLSPSummary_) changed += !summary.rows.contains(k);
  }
  log_.Info("IS-IS LSP seq numbers changed, walking full TLV table",
            {lg::Int("changed_lsps", changed), lg::Int("total_lsps", summary.rows.size())});
  ++tlvWalks_;
  auto walked = DiscoverISISLSDB(ctx, c, *ois_, &summary, home.level, log_);
  if (!walked) {
    log_.Error("IS-IS LSDB walk failed", {lg::Err(walked.error())});
    return;
  }
  // True means that the poll has already been brought to its end, by truncation handling or by the
  // adjacency fallback.
  if (settleLSDBWalk(ctx, c, start, *walked, summary)) return;
  ISISDiscoveryResult spf;
  discoverISISSPFRuns(ctx, c, *ois_, spf, home.level);
  struct levelTopo {
    topology::Topology topo;
    std::string area;
    int lsps = 0;
  };
  std::vector<levelTopo> kept;
  int l1n = walked->L1 ? static_cast<int>(walked->L1->Size()) : 0;
  int l2n = walked->L2 ? static_cast<int>(walked->L2->Size()) : 0;
  if (walked->L1 && l1n > 0) {
    std::string key = l1AreaKeyFromLSDB(walked->L1.get());
    if (key == home.area) {
      auto t = topology::ExtractTopologyISIS(*walked->L1, key, 1);
      if (!t.Devices.empty() || !t.Links.empty()) kept.push_back({std::move(t), key, l1n});
    } else {
      // The area key is derived from the LSDB itself. If "level-1:49.0001" is configured and
      // "level-1:49.0002" is observed, publishing would put one area's routers under the other's
      // name. The mark on the home area also keeps the next polls from taking the shortcuts.
      lsdbIncompleteAreas_.insert(home.area);
      publishAreaHealth(home.area, "pending", "scope_mismatch", std::nullopt, l1n);
      log_.Error("IS-IS L1 LSDB does not match recorder home area; retaining last complete topology",
                 {lg::String("configured_area", home.area), lg::String("observed_area", key)});
    }
  }
  if (walked->L2 && l2n > 0) {
    auto t = topology::ExtractTopologyISIS(*walked->L2, "level-2", 2);
    if (!t.Devices.empty() || !t.Links.empty()) kept.push_back({std::move(t), "level-2", l2n});
  }
  if (kept.empty()) {
    log_.Warn("IS-IS LSDB non-empty but topology extraction produced 0 devices and 0 links — check TLV data quality",
              {lg::Int("l1_lsps", l1n), lg::Int("l2_lsps", l2n)});
  }
  // Pointers are taken after kept has its final size, since a push_back could move the elements
  // and leave them dangling.
  std::vector<topology::Topology*> ptrs;
  for (auto& k : kept) ptrs.push_back(&k.topo);
  // Works on the topologies in place, so it must come before they are hashed and published.
  topology::ReconcileISISLevels(std::span<topology::Topology* const>(ptrs), "level-2");
  int published = 0, accepted = 0;
  for (auto& k : kept) {
    auto p = publishAreaTopology(&k.topo, k.area, k.lsps);
    published += p.published;
    // An unchanged topology is accepted too, so its area is reported as verified even though no
    // snapshot was sent.
    if (p.accepted) {
      ++accepted;
      publishAreaHealth(k.area, "verified", "complete_snapshot", false, k.lsps);
    }
  }
  lastPollOK_ = true;
  if (accepted > 0 && onDataPublished) onDataPublished();
  if (firstPoll_) {
    firstPoll_ = false;
    if (onStatus) onStatus("running");
  }
  // Merges by level: a level absent from this reading keeps its previous counter.
  for (const auto& [lv, v] : spf.SPFRuns) lastSpfRuns_[lv] = v;
  saveState(ctx);
  auto done = [&](auto&& logfn) {
    logfn("IS-IS LSDB poll complete", {lg::Bool("lsdb_mode", true), lg::Int("topos_extracted", kept.size()),
                                       lg::Int("topos_published", published), lg::Duration("duration", elapsed())});
  };
  // Logged at info level when topologies were found but none was sent. Otherwise a publish or the
  // warning about empty extraction has already left a line, and debug is enough.
  if (!kept.empty() && published == 0) {
    done([&](std::string_view m, std::initializer_list<lg::Field> f) { log_.Info(m, f); });
  } else {
    done([&](std::string_view m, std::initializer_list<lg::Field> f) { log_.Debug(m, f); });
  }
}

// Reports completeness, then decides how the poll goes on. With at least one level present it
// returns false and the caller extracts topologies; with none it finishes the poll here and
// returns true.
bool ISISDiscoveryCollector::settleLSDBWalk(const Context& ctx, snmp::client::SNMPClient& c, Time start,
                                            const LSDBWalkResult& walked, const lspSummaryWalk& summary) {
  publishSeedLSDBCompleteness(walked.Verdicts);
  const bool truncated = std::any_of(walked.Verdicts.begin(), walked.Verdicts.end(),
                                     [](const auto& kv) { return kv.second.Truncated; });
  // A truncated summary is not remembered. If it were, an equally short one at the next poll could
  // look unchanged.
  if (!truncated) lastLSPSummary_ = summary.rows;
  if (walked.L1 || walked.L2) return false;
  if (truncated) {
    // The truncated areas have just had their health event. Counting the poll as done stops the
    // Pending guard from replacing that state with "pending".
    lastPollOK_ = true;
    publishHeartbeat();
    saveState(ctx);
    return true;
  }
  // Empty without truncation: adjacency discovery takes over for this poll, while lsdbMode_ stays
  // set and the next poll may walk the LSDB again.
  log_.Warn("LSDB walk returned empty, falling back to adjacency mode");
  pollAdjacencyMode(ctx, c, start);
  return true;
}

// If discovery fails it returns with lastPollOK_ still false, so the counters stay as they were
// and the guard in pollOnce reports the known areas as pending.
void ISISDiscoveryCollector::pollAdjacencyMode(const Context& ctx, SNMPClient& c, Time start) {
  ++discoveries_;
  auto res = DiscoverISIS(ctx, c, *ois_, log_);
  if (!res) {
    log_.Error("IS-IS discovery failed", {lg::Err(res.error())});
    return;
  }
  publishResults(*res);
  if (firstPoll_) {
    firstPoll_ = false;
    if (onStatus) onStatus("running");
  }
  for (const auto& [lv, v] : res->SPFRuns) lastSpfRuns_[lv] = v;
  saveState(ctx);
  log_.Debug("IS-IS poll complete",
             {lg::String("system_id", res->SystemID), lg::Int("circuits", res->Circuits.size()),
              lg::Int("adjacencies", res->Adjacencies.size()), lg::Bool("lsdb_mode", false),
              lg::Duration("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - start))});
}

// Adjacency counterpart of publishAreaTopology, applied to each area of the snapshot. A skipped or
// failed area does not hold up the others.
void ISISDiscoveryCollector::publishResults(const ISISDiscoveryResult& res) {
  for (const auto& [area, topo] : BuildISISSnapshot(res)) {
    if (!areaInConfiguredScope(area)) {
      log_.Error("blocked IS-IS adjacency topology outside recorder scope",
                 {lg::String("area", area), lg::String("home_area", cfg_.AreaID)});
      continue;
    }
    if (topo.Devices.empty() && topo.Links.empty()) {
      log_.Debug("skipping empty IS-IS topology snapshot", {lg::String("area", area)});
      continue;
    }
    uint64_t hash = topology::HashTopology(topo);
    if (!forcePublishAll_ && !lsdbIncompleteAreas_.contains(area)) {
      if (auto it = topoHash_.find(area); it != topoHash_.end() && it->second == hash) {
        log_.Debug("IS-IS topology hash unchanged, skipping publish", {lg::String("area", area)});
        continue;
      }
    }
    auto ev = ISISSnapshotToEvent(topo, cfg_, clock_->Now());
    std::string subject = bus::TopologySubject(cfg_.Network, cfg_.ASN, cfg_.Domain, cfg_.Protocol, cfg_.ProcessID,
                                               cfg_.AddressFamily, area);
    if (auto st = bus::PublishJSON(*mb_, subject, ev); !st) {
      log_.Error("failed to publish IS-IS topology snapshot", {lg::Err(st.error()), lg::String("area", area)});
      continue;
    }
    // As in LSDB mode, the hash follows a successful publish, so a failed one is repeated at the
    // next discovery.
    topoHash_[area] = hash;
    log_.Info("published IS-IS topology snapshot",
              {lg::String("area", area), lg::Int("devices", topo.Devices.size()), lg::Int("links", topo.Links.size()),
               lg::String("subject", subject)});
  }
  // Reached with unchanged topologies as well: a discovery that finds nothing new still counts as
  // a successful poll.
  lastPollOK_ = true;
  if (onDataPublished) onDataPublished();
}

// Tells listeners which areas this collector still covers without resending topology. Run calls it
// on its own timer and the polls that skip discovery call it too; before the first known area
// nothing is sent.
void ISISDiscoveryCollector::publishHeartbeat() {
  std::vector<std::string> areas = knownAreas();  // the map's keys, already ascending
  if (areas.empty()) return;
  auto ev = snmp::DiscoveryAreaHeartbeat(cfg_, clock_->Now(), std::move(areas));
  if (auto st = bus::PublishJSON(*mb_, bus::kHeartbeatSubject, ev); !st) {
    log_.Warn("failed to publish area heartbeat", {lg::Err(st.error())});
  }
}

// Gathers the members that survive a restart. A new one has to be added here, in the encoder and
// decoder, and in the constructor's restore step, or it is lost on the way.
ISISCollectorState ISISDiscoveryCollector::snapshotState() const {
  ISISCollectorState s;
  s.SpfRunsByLevel = lastSpfRuns_;
  s.TopoHash = topoHash_;
  s.LSDBIncompleteAreas = lsdbIncompleteAreas_;
  s.ConfigVersion = cfg_.ConfigVersion;
  // Stays empty until the probe has succeeded. The encoder then leaves the key out, and a
  // restarted collector probes again.
  s.MIBPrefix = ois_ ? ois_->Base : "";
  s.RemoteSpfRuns = remoteSpfRuns_;
  s.RemoteAreaSources = remoteAreaSources_;
  s.LSDBMode = lsdbMode_;
  s.LSDBProbed = lsdbProbed_;
  s.Bootstrap = bootstrap_;
  return s;
}

// Having no config ID or store counts as success. So does having learned nothing yet, which keeps
// an empty state from being written over a useful one. The config version goes into the text as
// well, where the constructor compares it.
Status ISISDiscoveryCollector::persistCollectorState(const Context& ctx) {
  if (cfg_.ConfigID.empty() || !st_) return Ok();
  if (lastSpfRuns_.empty() && topoHash_.empty() && !bootstrap_) return Ok();
  return st_->SaveCollectorStateForVersion(ctx, cfg_.ConfigID, cfg_.ConfigVersion,
                                           EncodeISISCollectorState(snapshotState()));
}

// A failed save is just logged: the poll's result stands, and the next save writes the whole state
// again.
void ISISDiscoveryCollector::saveState(const Context& ctx) {
  if (auto st = persistCollectorState(ctx); !st) {
    log_.Warn("failed to save IS-IS collector state", {lg::Err(st.error())});
  }
}

}  // namespace lantix::isissnmp
