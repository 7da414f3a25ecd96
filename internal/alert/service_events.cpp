/*
 * Decodes a diff message, keeps the changes that count as a failure or a move, and turns each into
 * a topology event in the area of one of its devices. The four handlers share this path: filter,
 * find the area, look up router IDs where the payload has none to use, build the event, then pass
 * the whole batch to `finish`. `finish` stores the batch before anything else learns of it. A
 * change without an area is dropped alone, while a failed insert stops all further steps for the
 * batch. Router IDs are cached per message, so no lookup result outlives the call.
 */
#include "internal/alert/service_events.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"

namespace lantix::alert {

// The store and bus are held by reference and the metrics and enqueuer as plain pointers, none of
// them owned, so they must outlive this object. `finish` checks the optional ones before each use.
ServiceChangeEvents::ServiceChangeEvents(store::Store& st, bus::MessageBus& mb, metrics::EngineMetrics* metrics,
                                         engine::AlertEnqueuer* enqueuer, TriggerFunc trigger,
                                         const logging::Logger& log)
    : store_(st), mb_(mb), metrics_(metrics), enqueuer_(enqueuer), trigger_(std::move(trigger)),
      log_(log.Component("engine")) {}

void ServiceChangeEvents::Handle(size_t i, const Context& ctx, std::string_view payload) {
  // The case numbers are positions in `kServiceDiffSubjects`. Reordering that table without this
  // switch would hand a payload to the wrong decoder. An index past the last case is ignored.
  switch (i) {
    case 0: return handleMPLSTunnelDiff(ctx, payload);
    case 1: return handleL3VPNDiff(ctx, payload);
    case 2: return handleMPLSPWDiff(ctx, payload);
    case 3: return handleEigrpNeighborDiff(ctx, payload);
    default: return;
  }
}

std::string ServiceChangeEvents::areaForDevices(const Context& ctx, const std::vector<std::string>& device_ids) {
  for (const auto& id : device_ids) {
    if (id.empty()) continue;
    auto areas = store_.ListAreaIDsForDevice(ctx, id);
    // A failed lookup counts as no area, so the next device still gets its chance. With devices d1
    // (lookup fails) and d2 (areas A2, A3) the result is "A2"; when no device yields one, the
    // empty string tells the caller to skip the change.
    if (!areas) {
      log_.Debug("area lookup for mpls tunnel event failed", {logging::Err(areas.error()), logging::String("device_id", id)});
      continue;
    }
    if (!areas->empty()) return areas->front();
  }
  return "";
}

std::string ServiceChangeEvents::routerIDOf(const Context& ctx, const std::string& device_id,
                                            std::unordered_map<std::string, std::string>& cache,
                                            std::string_view failure) {
  if (device_id.empty()) return "";
  if (auto it = cache.find(device_id); it != cache.end()) return it->second;
  std::string rid;
  auto dev = store_.GetDevice(ctx, device_id);
  if (dev) rid = dev->RouterID;
  else log_.Debug(failure, {logging::Err(dev.error()), logging::String("device_id", device_id)});
  // An empty result is cached too, so a device whose lookup failed is queried and logged once per
  // message, however many changes name it. The next message starts with a new cache and tries
  // again.
  cache[device_id] = rid;
  return rid;
}

void ServiceChangeEvents::finish(const Context& ctx, std::vector<store::TopologyEvent>& batch, std::string_view source,
                                 std::string_view store_failure, std::string_view publish_failure) {
  if (batch.empty()) return;
  // Storing comes first: if it fails, no area is triggered and nothing is counted, published or
  // enqueued, so no consumer hears of events that were not persisted.
  if (auto st = store_.InsertTopologyEvents(ctx, batch); !st) {
    log_.Error(store_failure, {logging::Err(st.error())});
    return;
  }
  if (trigger_) {
    // Each area is triggered once per batch, in order of first appearance: events in A1, A2, A1
    // give two calls, A1 then A2.
    std::vector<std::string> areas;
    for (const auto& e : batch) {
      if (std::find(areas.begin(), areas.end(), e.AreaID) == areas.end()) areas.push_back(e.AreaID);
    }
    for (const auto& a : areas) trigger_(ctx, a);
  }
  if (metrics_) metrics_->IncEventsInserted(source, batch.size());
  for (const auto& e : batch) {
    // A publish failure is logged and the loop goes on. The events are already stored, and the
    // enqueuer below still receives the full batch.
    if (auto st = bus::PublishJSON(mb_, bus::kEventSubject, e); !st) log_.Warn(publish_failure, {logging::Err(st.error())});
  }
  if (enqueuer_) enqueuer_->Enqueue(batch);
}

void ServiceChangeEvents::handleMPLSTunnelDiff(const Context& ctx, std::string_view payload) {
  auto evt = bus::DecodeJSON<bus::MPLSTunnelDiffEvent>(payload);
  if (!evt) return log_.Warn("failed to unmarshal MPLS tunnel diff", {logging::Err(evt.error())});
  std::vector<store::TopologyEvent> batch;
  for (const auto& c : evt->Changes) {
    // A "status" change is taken only when the new status is not 1, so 1 to 2 is kept and 2 to 1
    // is skipped. "rerouted" and "vanished" are taken whatever the status.
    const bool selected = c.Change == "rerouted" || (c.Change == "status" && c.NewOperStatus != 1) || c.Change == "vanished";
    if (!selected) continue;
    // Order sets the preference: the observing device decides the area only when the headend
    // yields none.
    std::string area = areaForDevices(ctx, {c.HeadendDeviceID, c.ObservedByDeviceID});
    if (area.empty()) {
      log_.Debug("mpls tunnel event has no resolvable area; skipping correlation event",
                 {logging::String("tunnel", c.Name), logging::Int("index", c.TunnelIndex)});
      continue;
    }
    store::TopologyEvent e;
    e.EventTime = evt->Timestamp;
    e.AreaID = area;
    // "status" and "vanished" share one event type; the `change` member of the detail keeps them
    // apart.
    e.EventType = c.Change == "rerouted" ? "mpls_tunnel_rerouted" : "mpls_tunnel_down";
    e.EntityType = "mpls_tunnel";
    e.RouterID = c.IngressLSRID;
    // `router_a` and `router_b` come straight from the payload, with no device lookup. A tunnel
    // without a name is labelled by its index, so index 7 gives "idx 7".
    e.Detail = nlohmann::json{{"change", c.Change},
                              {"tunnel_name", c.Name.empty() ? fmt::format("idx {}", c.TunnelIndex) : c.Name},
                              {"tunnel_index", c.TunnelIndex},
                              {"router_a", c.IngressLSRID},
                              {"router_b", c.EgressLSRID},
                              {"old_oper_status", c.OldOperStatus},
                              {"new_oper_status", c.NewOperStatus},
                              {"old_instance", c.OldInstance},
                              {"new_instance", c.NewInstance}};
    batch.push_back(std::move(e));
  }
  finish(ctx, batch, "mpls", "failed to persist MPLS tunnel events", "failed to publish MPLS tunnel event for streaming");
}

void ServiceChangeEvents::handleL3VPNDiff(const Context& ctx, std::string_view payload) {
  auto evt = bus::DecodeJSON<bus::MPLSL3VPNDiffEvent>(payload);
  if (!evt) return log_.Warn("failed to unmarshal L3VPN VRF diff", {logging::Err(evt.error())});
  std::vector<store::TopologyEvent> batch;
  for (const auto& c : evt->Changes) {
    if (!((c.Change == "status" && c.NewOperStatus != 1) || c.Change == "vanished")) continue;
    // There is a single candidate device, so a VRF change is dropped when that device has no area.
    // The event carries the device ID in its detail and sets no router ID.
    std::string area = areaForDevices(ctx, {c.DeviceID});
    if (area.empty()) {
      log_.Debug("l3vpn vrf event has no resolvable area; skipping correlation event",
                 {logging::String("vrf", c.VRFName), logging::String("device", c.DeviceID)});
      continue;
    }
    store::TopologyEvent e;
    e.EventTime = evt->Timestamp;
    e.AreaID = area;
    e.EventType = "l3vpn_vrf_down";
    e.EntityType = "l3vpn_vrf";
    e.Detail = nlohmann::json{{"change", c.Change},         {"vrf_name", c.VRFName},
                              {"l3vpn", c.VRFName},          {"rd", c.RD},
                              {"device_id", c.DeviceID},     {"old_oper_status", c.OldOperStatus},
                              {"new_oper_status", c.NewOperStatus}};
    batch.push_back(std::move(e));
  }
  finish(ctx, batch, "l3vpn", "failed to persist L3VPN VRF events", "failed to publish L3VPN VRF event for streaming");
}

void ServiceChangeEvents::handleMPLSPWDiff(const Context& ctx, std::string_view payload) {
  auto evt = bus::DecodeJSON<bus::MPLSPWDiffEvent>(payload);
  if (!evt) return log_.Warn("failed to unmarshal MPLS pseudowire diff", {logging::Err(evt.error())});
  std::unordered_map<std::string, std::string> rids;
  std::vector<store::TopologyEvent> batch;
  for (const auto& c : evt->Changes) {
    if (!((c.Change == "status" && c.NewOperStatus != 1) || c.Change == "vanished")) continue;
    std::string area = areaForDevices(ctx, {c.DeviceID, c.PeerDeviceID});
    if (area.empty()) {
      log_.Debug("mpls pw event has no resolvable area; skipping correlation event",
                 {logging::Int("pw_id", c.PWID), logging::String("device", c.DeviceID)});
      continue;
    }
    // Router IDs are looked up only after an area is found, so skipped changes cost no device
    // query.
    std::string ra = routerIDOf(ctx, c.DeviceID, rids, "router-id lookup for pw event failed");
    std::string rb = routerIDOf(ctx, c.PeerDeviceID, rids, "router-id lookup for pw event failed");
    // The peer may be unknown, fail its lookup or have no router ID; its address then stands in.
    // The local end has no such fallback, so `RouterID` and `router_a` can be empty.
    if (rb.empty()) rb = c.PeerAddr;
    store::TopologyEvent e;
    e.EventTime = evt->Timestamp;
    e.AreaID = area;
    e.EventType = "mpls_pw_down";
    e.EntityType = "mpls_pseudowire";
    e.RouterID = ra;
    e.Detail = nlohmann::json{{"change", c.Change},
                              {"pw_id", c.PWID},
                              {"pw_index", c.PWIndex},
                              {"pw_name", fmt::format("PW {}", c.PWID)},
                              {"device_id", c.DeviceID},
                              {"peer_device_id", c.PeerDeviceID},
                              {"peer_addr", c.PeerAddr},
                              {"router_a", ra},
                              {"router_b", rb},
                              {"old_oper_status", c.OldOperStatus},
                              {"new_oper_status", c.NewOperStatus}};
    batch.push_back(std::move(e));
  }
  finish(ctx, batch, "l2vpn", "failed to persist MPLS pseudowire events",
         "failed to publish MPLS pseudowire event for streaming");
}

void ServiceChangeEvents::handleEigrpNeighborDiff(const Context& ctx, std::string_view payload) {
  auto evt = bus::DecodeJSON<bus::EigrpNeighborDiffEvent>(payload);
  if (!evt) return log_.Warn("failed to unmarshal EIGRP neighbor diff", {logging::Err(evt.error())});
  std::unordered_map<std::string, std::string> rids;
  std::vector<store::TopologyEvent> batch;
  for (const auto& c : evt->Changes) {
    // Other kinds of change produce no event, and a message without any "down" leaves the batch
    // empty, which `finish` ignores.
    if (c.Change != "down") continue;
    std::string area = areaForDevices(ctx, {c.DeviceID, c.RemoteDeviceID});
    if (area.empty()) {
      log_.Debug("eigrp neighbor-down has no resolvable area; skipping correlation event",
                 {logging::String("device", c.DeviceID), logging::String("peer", c.PeerAddr)});
      continue;
    }
    std::string ra = routerIDOf(ctx, c.DeviceID, rids, "router-id lookup for eigrp event failed");
    std::string rb = routerIDOf(ctx, c.RemoteDeviceID, rids, "router-id lookup for eigrp event failed");
    // As for pseudowires, the peer address names the far end when no router ID is found.
    if (rb.empty()) rb = c.PeerAddr;
    store::TopologyEvent e;
    e.EventTime = evt->Timestamp;
    e.AreaID = area;
    e.EventType = "eigrp_neighbor_down";
    e.EntityType = "eigrp_neighbor";
    e.RouterID = ra;
    e.Detail = nlohmann::json{{"device_id", c.DeviceID},   {"remote_device_id", c.RemoteDeviceID},
                              {"peer_addr", c.PeerAddr},   {"address_family", c.AddressFamily},
                              {"as_number", c.ASNumber},   {"vrf_name", c.VRFName},
                              {"router_a", ra},            {"router_b", rb}};
    batch.push_back(std::move(e));
  }
  finish(ctx, batch, "eigrp", "failed to persist EIGRP neighbor events", "failed to publish EIGRP neighbor event for streaming");
}

}  // namespace lantix::alert
