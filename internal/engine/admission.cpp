/*
 * Decides whether a stored collector configuration still takes a snapshot, names the source of the
 * snapshot's evidence, and holds two steps that run on a caller's transaction: registering an
 * unknown collector and preparing the follow-up of a commit. The JSON readers turn a missing or
 * mistyped step into empty text or false, so the decisions built on them need no error path.
 * Database writes go through the passed `tx`, while cache updates and the published recovery wait
 * in a returned callback, which belongs after the commit.
 */
#include "internal/engine/admission.h"

#include <fmt/format.h>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"
#include "internal/engine/workers.h"

namespace lantix::engine {

Error snapshotSupersededError() { return Error(Code::kConflict, std::string(kSnapshotSuperseded)); }

// Matches on the end of the message, so context put in front of the text by a caller does not hide
// it, while anything appended would.
bool isSnapshotSuperseded(const Error& err) { return err.message().ends_with(kSnapshotSuperseded); }

std::string configText(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string configText(const nlohmann::json& obj, std::string_view outer, std::string_view inner) {
  if (!obj.is_object()) return "";
  auto it = obj.find(outer);
  // Only the missing key is handled here; the two-argument form rejects a value that is not an
  // object.
  if (it == obj.end()) return "";
  return configText(*it, inner);
}

bool configFlag(const nlohmann::json& obj, std::string_view outer, std::string_view inner) {
  if (!obj.is_object()) return false;
  auto it = obj.find(outer);
  if (it == obj.end() || !it->is_object()) return false;
  auto v = it->find(inner);
  // Only a JSON boolean counts: the text "true" or the number 1 reads as false.
  return v != it->end() && v->is_boolean() && v->get<bool>();
}

bool collectorAcceptsSnapshot(const store::CollectorConfig* cfg, const bus::TopologySnapshotEvent* evt) {
  if (cfg == nullptr || evt == nullptr || !cfg->Enabled) return false;
  // An event version below 1 skips the comparison, so 0 passes against any stored version, while 3
  // against a stored 4 is refused.
  if (evt->CollectorConfigVersion >= 1 && evt->CollectorConfigVersion != cfg->ConfigVersion) return false;
  if (configText(cfg->Config, "discovery_mode") != "isis-snmp") return true;
  const std::string area = configText(cfg->Config, "hierarchy", "area");
  // With the crawl on, the event's own area is not compared: "level-2" takes them all and any
  // other configured area takes none, even a matching one.
  if (configFlag(cfg->Config, "snmp", "crawl_abrs")) return area == "level-2";
  // Without the empty test, a collector with no configured area would match an event whose area is
  // empty too.
  return !area.empty() && area == evt->AreaID;
}

std::string snapshotEvidenceSource(const bus::TopologySnapshotEvent& evt, const store::CollectorConfig* cfg) {
  // The protocol gives only the default; an "eigrp" event from a "bgpls" collector still ends as
  // "router_exported".
  std::string source = evt.Protocol == "eigrp" ? "mib_reported" : "lsdb_read";
  if (cfg == nullptr) return source;
  const std::string mode = configText(cfg->Config, "discovery_mode");
  if (mode == "snmp" || mode == "isis-snmp" || mode == "eigrp-snmp") return "mib_reported";
  if (mode == "bgpls") return "router_exported";
  return source;
}

// Returns an ID only when a row was newly created; an unnamed collector, a known one and a failed
// insert all give nullopt.
std::optional<std::string> SnapshotPipeline::ensureCollectorConfigTx(const Context& ctx, store::Store& tx,
                                                                     const bus::TopologySnapshotEvent& evt,
                                                                     const std::string& area_uuid) {
  if (evt.CollectorID.empty()) return std::nullopt;
  if (auto existing = tx.GetCollectorConfigByName(ctx, evt.CollectorID)) return std::nullopt;

  store::CollectorConfig record;
  record.Name = evt.CollectorID;
  record.Description = fmt::format("Auto-discovered from NATS (network={}, area={})", evt.Network, evt.AreaID);
  record.Enabled = true;
  record.AreaID = area_uuid;
  record.Config = nlohmann::json{
      {"collector",
       {{"id", evt.CollectorID},
        {"network", evt.Network},
        {"autonomous_system", evt.ASN},
        {"routing_domain", evt.Domain},
        {"protocol_instance", {{"protocol", evt.Protocol}, {"process_id", evt.ProcessID.String()}}}}},
      {"ospf", {{"area", evt.AreaID}}}};
  if (auto st = tx.CreateCollectorConfig(ctx, record); !st) {
    log_.Warn("failed to auto-register collector config",
              {logging::String("collector", evt.CollectorID), logging::Err(st.error())});
    return std::nullopt;
  }
  log_.Info("auto-registered collector config",
            {logging::String("collector", evt.CollectorID), logging::String("area_id", area_uuid)});
  // The ID is never set above, so it is the one CreateCollectorConfig filled into the record.
  return record.ID;
}

Result<std::function<void()>> SnapshotPipeline::prepareSnapshotCommit(const Context& ctx, store::Store& tx,
                                                                      const bus::TopologySnapshotEvent& evt,
                                                                      const std::string& area_uuid) {
  // Both marks are needed: an area that was warned about but whose stale event was never stored
  // gets no stored recovery, only the published one. Writing through `tx` ties the event to the
  // fate of the snapshot.
  if (areaStaleWarned_.Load(area_uuid) && areaStalePersisted_.Load(area_uuid)) {
    store::TopologyEvent recovered;
    recovered.EventTime = Now();
    recovered.AreaID = area_uuid;
    recovered.EventType = "area_recovered";
    recovered.EntityType = "area";
    recovered.EntityID = area_uuid;
    recovered.Detail = nlohmann::json{{"area_label", evt.AreaID}};
    if (auto st = tx.InsertTopologyEvents(ctx, {recovered}); !st) return Fail(st.error());
  }
  std::string key = snapshotAreaKey(evt);
  // Captures copies of the event's fields, because `evt` is a reference that may be gone when the
  // callback runs.
  return [this, key = std::move(key), area_uuid, collector = evt.CollectorID, label = evt.AreaID] {
    // These three updates come before the early return because they are due for an area that was
    // never stale as well.
    areaUUIDs_.Store(key, area_uuid);
    areaLastSeen_.Store(area_uuid, Now());
    areaWarmup_.Store(area_uuid, true);
    // Taken in one step, so that of a racing heartbeat and this commit exactly one
    // announces the recovery.
    if (!areaStaleWarned_.LoadAndDelete(area_uuid)) return;
    // If this mark stayed, the next warning followed by a snapshot would store a recovery with no
    // stored stale event before it.
    areaStalePersisted_.Delete(area_uuid);
    areaStaleFirstSeen_.Delete(area_uuid);
    log_.Info("area recovered — snapshot committed",
              {logging::String("area", area_uuid), logging::String("collector", collector)});
    bus::DiffEvent diff;
    diff.Type = bus::kDiffEventType;
    diff.Timestamp = Now();
    diff.AreaID = area_uuid;
    diff.Changes.push_back(bus::Change{"area_recovered", bus::Json{{"area_id", area_uuid}, {"area_label", label}}});
    (void)bus::PublishJSON(mb_, bus::kTopologyDiffSubject, diff);
  };
}

}  // namespace lantix::engine
