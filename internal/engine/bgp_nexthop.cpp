/*
 * Turns a BGP next-hop address into the device that owns it and gives the IGP cost between two
 * devices. Load builds the address maps from the store and swaps them in whole; Resolve reads them
 * first, then falls back to store queries and keeps hits and definite misses. IGPCost computes
 * shortest paths per source device and keeps each result until InvalidateArea or Load drops it.
 * mu_ is not held during store queries or path computation, so generation counters tell whether a
 * miss or a path result is still current enough to cache.
 */
#include <map>

#include "internal/engine/bgp_state.h"

namespace lantix::engine {

size_t NextHopResolver::addrHash::operator()(const IPAddr& a) const {
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(a.Family);
  for (uint8_t b : a.Bytes) h = (h ^ b) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

NextHopResolver::NextHopResolver(store::Store& st, const logging::Logger& log)
    : store_(st), log_(log.Component("bgp-nexthop")) {}

std::optional<IPAddr> NextHopResolver::parse(std::string_view text) {
  auto a = ParseIPAddr(text);
  if (!a) return std::nullopt;
  a->Zone.clear();
  // An IPv4-mapped IPv6 address is the IPv4 address it carries.
  if (a->Family == 6 && IsIPv4Mapped(a->Bytes.data())) {
    IPAddr v4;
    v4.Family = 4;
    for (int i = 0; i < 4; ++i) v4.Bytes[i] = a->Bytes[12 + i];
    return v4;
  }
  return a;
}

bool NextHopResolver::loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

size_t NextHopResolver::negativeCount() const {
  std::shared_lock lock(mu_);
  return negIfaceIP_.size();
}

// Reads everything into local maps before taking the lock. A failing query returns early and
// leaves the earlier maps, caches and generations in use.
Status NextHopResolver::Load(const Context& ctx) {
  auto pairs = store_.ListInterfaceAddresses(ctx);
  if (!pairs) return Fail(pairs.error());
  auto areas = store_.ListActiveAreaIDs(ctx);
  if (!areas) return Fail(areas.error());
  std::unordered_map<IPAddr, std::string, addrHash> routers;
  std::unordered_map<std::string, std::string> systems;
  if (!areas->empty()) {
    auto devices = store_.ListDevicesOfAreas(ctx, *areas);
    if (!devices) return Fail(devices.error());
    for (const auto& d : *devices) {
      if (auto a = parse(d.RouterID)) routers[*a] = d.ID;
      if (!d.SystemID.empty()) systems[d.SystemID] = d.ID;
    }
  } else {
    log_.Warn("no active areas: next-hop resolver has no router-id/system-id identity");
  }
  // The claim that leads for one address so far. With rows b (no area), c (area-scoped), a (no
  // area), b leads first, c displaces it, and a loses although its ID is lowest, because scope is
  // compared before ID.
  struct owner {
    std::string device;
    bool scoped = false;
    bool contested = false;
  };
  std::unordered_map<IPAddr, owner, addrHash> owners;
  int64_t unscoped = 0;
  for (const auto& p : *pairs) {
    if (p.Address.empty()) continue;
    auto a = parse(p.Address);
    if (!a) continue;
    if (!p.AreaScoped) ++unscoped;
    auto [it, fresh] = owners.try_emplace(*a, owner{p.DeviceID, p.AreaScoped, false});
    if (fresh) continue;
    owner& o = it->second;
    if (o.device == p.DeviceID) {
      // A repeated row of the leading device is no contest, but one scoped row is enough to make
      // its claim scoped.
      o.scoped = o.scoped || p.AreaScoped;
      continue;
    }
    o.contested = true;
    // Area-scoped claims beat area-less ones, then the lowest device ID wins, so
    // the outcome does not depend on the order of the rows.
    if ((p.AreaScoped && !o.scoped) || (p.AreaScoped == o.scoped && p.DeviceID < o.device)) {
      o.device = p.DeviceID;
      o.scoped = p.AreaScoped;
    }
  }
  std::unordered_map<IPAddr, std::string, addrHash> ifaces;
  int64_t contested = 0;
  for (auto& [a, o] : owners) {
    if (o.contested) {
      ++contested;
      std::string text = a.Family == 4 ? FormatIPv4(a.Bytes.data()) : FormatIPv6(a.Bytes.data());
      log_.Warn("next-hop resolver: address claimed by more than one device",
                {logging::String("address", text), logging::String("winner", o.device)});
    }
    ifaces.emplace(a, std::move(o.device));
  }
  bool first = false;
  {
    // The three maps, the emptied caches and both generations change under one exclusive lock, so
    // a reader never mixes two loads.
    std::unique_lock lock(mu_);
    loaded_ = true;
    first = !loggedFirst_;
    loggedFirst_ = true;
    byRouterID_ = std::move(routers);
    byIfaceIP_ = std::move(ifaces);
    bySystemID_ = std::move(systems);
    negIfaceIP_.clear();
    ++loadGen_;
    spfCache_.clear();
    ++spfGen_;
    // The sizes come from the members, since the local maps were moved away, and so are read
    // before the unlock; the logging itself needs no lock.
    std::vector<logging::Field> fields{logging::Int("router_ids", byRouterID_.size()),
                                       logging::Int("interface_ips", byIfaceIP_.size()),
                                       logging::Int("address_pairs", pairs->size()),
                                       logging::Int("area_unscoped_pairs", unscoped),
                                       logging::Int("contested_addresses", contested),
                                       logging::Int("system_ids", bySystemID_.size())};
    lock.unlock();
    log_.Log(first ? logging::Level::kInfo : logging::Level::kDebug, "next-hop resolver loaded", fields);
  }
  return Ok();
}

std::pair<std::string, bool> NextHopResolver::Resolve(const Context& ctx, std::string_view nextHop) {
  auto a = parse(nextHop);
  if (!a) return {"", false};
  uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    // A router ID wins over an interface address. The generation is read under the same lock as
    // the misses, which ties a later negative entry to the maps that were searched.
    if (auto it = byRouterID_.find(*a); it != byRouterID_.end()) return {it->second, true};
    if (auto it = byIfaceIP_.find(*a); it != byIfaceIP_.end()) return {it->second, true};
    if (negIfaceIP_.contains(*a)) return {"", false};
    gen = loadGen_;
  }
  const std::string text = a->Family == 4 ? FormatIPv4(a->Bytes.data()) : FormatIPv6(a->Bytes.data());
  auto sub = store_.FindDeviceByContainingSubnet(ctx, text);
  if (sub) return {cacheFallback(*a, *sub), true};
  const bool subMissing = sub.error().code() == Code::kNotFound;
  auto peer = store_.FindDeviceByBGPPeerNextHop(ctx, text);
  if (peer) return {cacheFallback(*a, *peer), true};
  const bool peerMissing = peer.error().code() == Code::kNotFound;
  // Only a definite "no row" from both is remembered; a failing database is asked again.
  if (subMissing && peerMissing) recordNegative(*a, gen);
  return {"", false};
}

// If another thread stored an owner for this address first, that one is kept and returned, so
// concurrent callers get the same device.
std::string NextHopResolver::cacheFallback(const IPAddr& addr, const std::string& device) {
  std::unique_lock lock(mu_);
  auto [it, fresh] = byIfaceIP_.try_emplace(addr, device);
  return it->second;
}

void NextHopResolver::recordNegative(const IPAddr& addr, uint64_t gen) {
  std::unique_lock lock(mu_);
  // If a Load moved the generation from 4 to 5 during the queries, a miss found under 4 is
  // dropped, as the new data may know the address. An owner cached meanwhile also beats the miss.
  if (loadGen_ != gen || byIfaceIP_.contains(addr)) return;
  // At the cap new misses are not remembered and go to the store each time, until a Load empties
  // the set.
  if (negIfaceIP_.size() >= kNextHopNegativeCap) return;
  negIfaceIP_.insert(addr);
}

// Returns -1 when the cost is unknown: an empty ID, a failed computation or an unreachable device.
// A device costs 0 to itself, without any lookup.
int64_t NextHopResolver::IGPCost(const Context& ctx, const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return -1;
  if (from == to) return 0;
  uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    if (auto it = spfCache_.find(from); it != spfCache_.end()) {
      auto d = it->second->Dist.find(to);
      return d == it->second->Dist.end() ? -1 : d->second;
    }
    gen = spfGen_;
  }
  auto result = computeSPF(ctx, from);
  if (!result) return -1;
  auto shared = std::make_shared<const topology::spf::Result>(std::move(*result));
  {
    std::unique_lock lock(mu_);
    // An invalidation during the computation keeps the result out of the cache, but this caller
    // still gets its answer from it.
    if (spfGen_ == gen) spfCache_[from] = shared;
  }
  auto d = shared->Dist.find(to);
  return d == shared->Dist.end() ? -1 : d->second;
}

// Runs Dijkstra in each area of the device and keeps the nearest distance per target. A target at
// 30 in the first area and 20 in the second ends at 20 with the second's predecessor and link; on
// a tie the earlier area stays. An area whose graph cannot be read is skipped, while a failed area
// list gives nullopt.
std::optional<topology::spf::Result> NextHopResolver::computeSPF(const Context& ctx, const std::string& device) {
  auto areas = store_.ListAreaIDsForDevice(ctx, device);
  if (!areas) {
    log_.Warn("failed to list areas for SPF computation",
              {logging::Err(areas.error()), logging::String("device_id", device)});
    return std::nullopt;
  }
  topology::spf::Result merged;
  merged.Dist[device] = 0;
  for (const auto& area : *areas) {
    auto graph = store_.GetTopologyGraph(ctx, area);
    if (!graph) {
      log_.Warn("failed to get topology graph for SPF",
                {logging::Err(graph.error()), logging::String("area_id", area)});
      continue;
    }
    topology::spf::Result r = topology::spf::DijkstraFull(topology::spf::BuildAdjacency(*graph), device);
    for (const auto& [dev, dist] : r.Dist) {
      auto it = merged.Dist.find(dev);
      if (it != merged.Dist.end() && it->second <= dist) continue;
      merged.Dist[dev] = dist;
      if (auto p = r.Prev.find(dev); p != r.Prev.end()) merged.Prev[dev] = p->second;
      if (auto l = r.PrevLink.find(dev); l != r.PrevLink.end()) merged.PrevLink[dev] = l->second;
    }
  }
  return merged;
}

// The area is ignored and every source is dropped, because a cached result merges areas without
// noting which ones it used.
void NextHopResolver::InvalidateArea(const std::string&) {
  std::unique_lock lock(mu_);
  spfCache_.clear();
  ++spfGen_;
}

Status NextHopResolver::Refresh(const Context& ctx) { return Load(ctx); }

}  // namespace lantix::engine
