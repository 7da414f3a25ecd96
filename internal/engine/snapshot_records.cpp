/*
 * Reduces a topology to one 64-bit number, taken from an incoming snapshot or from a stored graph,
 * and writes a record when the graph's number differs from the one last claimed for its area. Both
 * hash functions feed the same per-element helpers, so a change to a helper's fields or their
 * order shifts both sides together. The writer takes a prebuilt graph or reads one, hashes it,
 * claims the hash and then inserts the record. Claimed hashes are shared between tasks, so they
 * are compared and replaced under one mutex.
 */
#include "internal/engine/snapshot_records.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/engine/engine.h"

namespace lantix::engine {

namespace {

// One link's element: the byte-wise smaller router first (`a` when equal), then the
// cost from the first to the second, the cost back, and the state.
uint64_t linkElement(std::string_view a, std::string_view b, uint32_t cost_ab, uint32_t cost_ba,
                     std::string_view state) {
  elementHash h;
  // The costs swap together with the ends, so either direction of reporting gives one hash: (B, A,
  // 20, 10) is fed as A, B, 10, 20, just like (A, B, 10, 20).
  if (b < a) {
    h.text(b);
    h.text(a);
    h.u32(cost_ba);
    h.u32(cost_ab);
  } else {
    h.text(a);
    h.text(b);
    h.u32(cost_ab);
    h.u32(cost_ba);
  }
  h.text(state);
  return h.value();
}

uint64_t deviceElement(std::string_view router_id, bool ospf_abr, bool isis_l1l2, bool asbr, bool no_transit) {
  elementHash h;
  h.text(router_id);
  h.flag(ospf_abr);
  h.flag(isis_l1l2);
  h.flag(asbr);
  h.flag(no_transit);
  return h.value();
}

uint64_t stubElement(std::string_view network, std::string_view router_id, uint32_t cost) {
  elementHash h;
  h.text(network);
  h.text(router_id);
  h.u32(cost);
  return h.value();
}

uint64_t interfaceElement(std::string_view router_id, std::string_view ip) {
  elementHash h;
  h.text(router_id);
  h.text(":");
  h.text(ip);
  return h.value();
}

}  // namespace

// An absent list adds nothing, just like an empty one. A repeated element is added each time, so
// duplicates change the sum.
uint64_t topologyContentHash(const bus::TopologySnapshotEvent& evt) {
  uint64_t sum = 0;
  if (evt.Devices) {
    for (const auto& d : *evt.Devices) sum += deviceElement(d.RouterID, d.IsOSPFABR, d.IsISISL1L2, d.IsASBR, d.NoTransit);
  }
  if (evt.Links) {
    for (const auto& l : *evt.Links) sum += linkElement(l.RouterA, l.RouterB, l.CostAtoB, l.CostBtoA, l.State);
  }
  if (evt.StubNets) {
    for (const auto& s : *evt.StubNets) sum += stubElement(s.Network, s.Router, s.Cost);
  }
  for (const auto& i : evt.Interfaces) sum += interfaceElement(i.RouterID, i.IPAddress);
  return sum;
}

uint64_t computeGraphHash(const store::TopologyGraph& graph) {
  // Keys and values are views into the graph's own strings, so the graph must stay unchanged while
  // the map is in use. For a repeated device ID the first router ID stays.
  std::unordered_map<std::string_view, std::string_view> routerOf;
  routerOf.reserve(graph.Devices.size());
  for (const auto& d : graph.Devices) routerOf.emplace(d.ID, d.RouterID);
  std::unordered_set<std::string_view> noTransit;
  // One membership with the flag is enough to mark the device, whatever its other memberships say.
  for (const auto& m : graph.Memberships) {
    if (m.NoTransit) noTransit.insert(m.DeviceID);
  }
  auto rid = [&](std::string_view id) -> std::string_view {
    auto it = routerOf.find(id);
    return it == routerOf.end() ? std::string_view{} : it->second;
  };

  uint64_t sum = 0;
  for (const auto& d : graph.Devices) {
    sum += deviceElement(d.RouterID, d.IsOSPFABR, d.IsISISL1L2, d.IsASBR, noTransit.contains(d.ID));
  }
  for (const auto& l : graph.Links) {
    sum += linkElement(rid(l.SourceDeviceID), rid(l.DestDeviceID), static_cast<uint32_t>(l.CostForward),
                       static_cast<uint32_t>(l.CostReverse), l.State);
  }
  for (const auto& s : graph.StubNetworks) sum += stubElement(s.Network, rid(s.DeviceID), static_cast<uint32_t>(s.Cost));
  for (const auto& i : graph.Interfaces) sum += interfaceElement(rid(i.DeviceID), i.IPAddress);
  return sum;
}

uint64_t SnapshotPipeline::computeTopologyHash(const bus::TopologySnapshotEvent& evt) { return topologyContentHash(evt); }

bool SnapshotPipeline::claimGraphHash(const std::string& area_uuid, uint64_t hash) {
  // One decision at a time: of two tasks that computed the same new hash for an
  // area, exactly one records it.
  std::lock_guard lock(graphHashClaimMu_);
  // The cast keeps equality: equal hashes stay equal, and one above the signed range turns
  // negative, for example 2^64 - 1 becomes -1.
  const auto stored = static_cast<int64_t>(hash);
  // An area with no remembered hash falls through and is claimed, even when the hash is 0.
  if (auto prev = snapshotGraphHashes_.Load(area_uuid); prev && *prev == stored) return false;
  snapshotGraphHashes_.Store(area_uuid, stored);
  return true;
}

// A non-null `built` is moved from, so the caller must not rely on that graph's contents
// afterwards; null means the area is read from the store.
void SnapshotPipeline::writeSnapshot(const Context& ctx, const std::string& area_uuid, Time at,
                                     std::shared_ptr<store::TopologyGraph> built) {
  Result<store::TopologyGraph> graph = built ? Result<store::TopologyGraph>(std::move(*built))
                                             : store_.GetTopologyGraph(ctx, area_uuid);
  if (!graph) {
    log_.Error("failed to read topology for snapshot", {logging::Err(graph.error()), logging::String("area", area_uuid)});
    return;
  }
  // Without its interfaces the record is still worth writing (hashed without them).
  if (!built) {
    if (auto ifaces = store_.ListInterfacesByAreas(ctx, {area_uuid})) graph->Interfaces = std::move(*ifaces);
  }

  const uint64_t hash = computeGraphHash(*graph);
  const auto signedHash = static_cast<int64_t>(hash);
  // Claiming comes before the insert, so a second task with the same graph stops here instead of
  // adding another row.
  if (!claimGraphHash(area_uuid, hash)) {
    log_.Debug("topology snapshot skipped: merged graph unchanged",
               {logging::String("area", area_uuid), logging::Int("hash", signedHash)});
    return;
  }
  store::TopologySnapshot record;
  record.AreaID = area_uuid;
  record.TopologyHash = signedHash;
  record.SnapshotTime = at;
  // The graph is given away here, so its hash has to be computed before this point.
  record.TopologyData = std::move(*graph);
  if (auto s = store_.InsertTopologySnapshot(ctx, record); !s) {
    log_.Error("failed to insert topology snapshot", {logging::String("area", area_uuid), logging::Err(s.error())});
    return;
  }
  log_.Debug("topology snapshot saved", {logging::String("area", area_uuid), logging::Int("hash", signedHash)});
}

}  // namespace lantix::engine
