// EIGRP areas for the engine: EIGRP has no link-state database, so an area's topology
// is drawn from the neighbour relations the passes stored for its protocol instance,
// published when it changed (and once an hour regardless), and kept alive by area
// heartbeats like a collector's areas. Also the two side tasks of the pass that tie
// neighbours to devices: peer router IDs on EIGRP interface rows, and the nudge that
// asks the layer-2 crawler to find the devices behind unresolved neighbours.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/snmppoller/poller.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;
using std::chrono::nanoseconds;

// Counts each record on the side that reported it and takes the larger side as the number of
// links, so an adjacency seen from both ends is drawn once and one polled from a single end is
// still drawn. If r1 lists r2 twice and r2 lists r1 once, the sides are 2 and 1: two links, the
// second keyed "p2p#2".
eigrpSnapshotTopology buildEigrpSnapshotTopology(const std::vector<store::EigrpNeighbor>& neighbours) {
  // Router IDs are interned once; pairs and names work on their numbers.
  std::unordered_map<std::string_view, int> index;
  // These views, the map keys and the name pointers all refer into `neighbours`, which must stay
  // unchanged until the function returns.
  std::vector<std::string_view> rid;
  std::vector<const std::string*> host;  // the latest non-empty name, or null
  index.reserve(neighbours.size());
  rid.reserve(neighbours.size());
  host.reserve(neighbours.size());
  auto intern = [&](const std::string& r, const std::string& h) {
    // The next free number is the current size of `rid`; for an ID already present emplace keeps
    // the old number. `rid` and `host` grow together, so one number indexes both.
    auto [it, fresh] = index.emplace(r, static_cast<int>(rid.size()));
    if (fresh) {
      rid.push_back(r);
      host.push_back(nullptr);
    }
    // An empty name never erases one learned from an earlier record.
    if (!h.empty()) host[it->second] = &h;
    return it->second;
  };
  struct Sides {
    int lo = 0, hi = 0;  // neighbours reported by the smaller and by the larger router ID
  };
  std::unordered_map<uint64_t, Sides> pairs;
  pairs.reserve(neighbours.size());
  for (const auto& n : neighbours) {
    // Dropped before interning, so such a record adds neither a link nor a device.
    if (n.DeviceRouterID.empty() || n.RemoteRouterID.empty() || n.DeviceRouterID == n.RemoteRouterID) continue;
    const int self = intern(n.DeviceRouterID, n.DeviceHostname);
    const int remote = intern(n.RemoteRouterID, n.RemoteHostname);
    const bool self_lo = n.DeviceRouterID < n.RemoteRouterID;
    const int lo = self_lo ? self : remote, hi = self_lo ? remote : self;
    // The lower side's number fills the upper 32 bits and the other the lower 32. The first lookup
    // of a pair creates it with both counts at zero.
    Sides& sd = pairs[(static_cast<uint64_t>(lo) << 32) | static_cast<uint32_t>(hi)];
    ++(self_lo ? sd.lo : sd.hi);
  }
  eigrpSnapshotTopology out;
  if (pairs.empty()) return out;
  struct Pair {
    int lo, hi, count;
  };
  std::vector<Pair> ordered;
  ordered.reserve(pairs.size());
  for (const auto& [key, sd] : pairs)
    ordered.push_back({static_cast<int>(key >> 32), static_cast<int>(key & 0xffffffffu), std::max(sd.lo, sd.hi)});
  // The map yields pairs in no defined order, and the hash depends on order; without this sort an
  // unchanged topology could look changed.
  std::sort(ordered.begin(), ordered.end(), [&](const Pair& a, const Pair& b) {
    if (a.lo != b.lo) return rid[a.lo] < rid[b.lo];
    return rid[a.hi] < rid[b.hi];
  });
  std::vector<int> link_count(rid.size(), 0);
  std::vector<bus::SnapshotLink> links;
  links.reserve(ordered.size());
  for (const Pair& pr : ordered)
    for (int k = 1; k <= pr.count; ++k) {
      bus::SnapshotLink l;
      l.RouterA = rid[pr.lo];
      l.RouterB = rid[pr.hi];
      l.Type = "point-to-point";
      l.State = "up";
      if (k >= 2) l.SegmentKey = fmt::format("p2p#{}", k);
      links.push_back(std::move(l));
      // Counted per link, so two parallel links add 2 at both ends.
      ++link_count[pr.lo];
      ++link_count[pr.hi];
    }
  std::vector<int> order(rid.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return rid[a] < rid[b]; });
  std::vector<bus::SnapshotDevice> devices;
  devices.reserve(order.size());
  for (int i : order) {
    bus::SnapshotDevice d;
    d.RouterID = rid[i];
    if (host[i]) d.Hostname = *host[i];
    d.Links = link_count[i];
    devices.push_back(std::move(d));
  }
  out.devices = std::move(devices);
  out.links = std::move(links);
  return out;
}

// The result depends on the order of both lists, so callers pass them sorted as
// buildEigrpSnapshotTopology returns them. Link type, state and the devices' link counts are left
// out too.
uint64_t hashEigrpTopology(const std::vector<bus::SnapshotDevice>& devices, const std::vector<bus::SnapshotLink>& links) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&h](std::string_view s) {
    for (unsigned char ch : s) {
      h ^= ch;
      h *= 0x100000001b3ULL;
    }
  };
  // A "\0" literal would convert to an empty view and feed nothing, hence the explicit one-byte
  // view. The byte ends each entry, so "ab","c" and "a","bc" feed different sequences.
  const char zero[1] = {0};
  feed("v3|");
  for (const auto& d : devices) {
    feed(d.RouterID);
    feed(std::string_view(zero, 1));
  }
  feed("|");
  for (const auto& l : links) {
    feed(l.RouterA);
    feed("-");
    feed(l.RouterB);
    feed("-");
    feed(l.SegmentKey);
    feed(std::string_view(zero, 1));
  }
  return h;
}

// Extends each placed area's expiry to two counter intervals from now, so one missed pass does not
// silence it. With 5-minute counters the area beats for 10 minutes; 300 seconds stands in when no
// network is cached or its interval is not positive.
void Poller::markEigrpAreasLive(const std::string& device_id, const eigrpPlacements& placements) {
  if (placements.empty()) return;
  nanoseconds period = std::chrono::seconds(300);
  if (auto n = cachedNetwork(device_id); n && n->CountersIntervalMinutes > 0)
    period = std::chrono::minutes(n->CountersIntervalMinutes);
  const Time expires = clock_->Now() + 2 * period;
  std::lock_guard l(eigrp_.mu);
  for (const auto& [_, p] : placements)
    if (!p.piID.empty()) eigrp_.areaLive[p.piID] = eigrpAreaBeat{p.hierarchy, expires};
}

void Poller::runEigrpAreaHeartbeat(const Context& ctx) {
  while (ctx.SleepFor(kEigrpHeartbeatPeriod)) emitEigrpAreaHeartbeats();
}

// Drops expired areas and copies the rest under the lock, then publishes without it, so a slow bus
// does not hold up passes that need the maps.
void Poller::emitEigrpAreaHeartbeats() {
  const Time now = clock_->Now();
  std::vector<std::pair<std::string, store::HierarchySpec>> live;
  {
    std::lock_guard l(eigrp_.mu);
    for (auto it = eigrp_.areaLive.begin(); it != eigrp_.areaLive.end();) {
      // Strictly less: an area expiring exactly now still gets its last beat.
      if (it->second.expires < now) {
        it = eigrp_.areaLive.erase(it);
        continue;
      }
      live.emplace_back(it->first, it->second.hierarchy);
      ++it;
    }
  }
  for (const auto& [pi, hier] : live) {
    bus::AreaHeartbeatEvent ev{.Type = std::string(bus::kAreaHeartbeatType),
                               .Timestamp = now,
                               .CollectorID = "",
                               .Network = hier.NetworkName,
                               .ASN = hier.ASN,
                               .Domain = hier.DomainName,
                               .Protocol = "eigrp",
                               .ProcessID = hier.ProcessID,
                               .AddressFamily = hier.AddressFamily,
                               .Areas = std::vector<std::string>{hier.AreaID}};
    // A failure is only logged; the area stays listed and is tried again at the next beat until it
    // expires.
    if (auto st = bus::PublishJSON(mb_, "lantix.heartbeat", ev); !st)
      log_.Warn("eigrp: publish area heartbeat failed", {logging::Err(st.error()), String("pi", pi)});
  }
}

// Takes `eigrp_.mu` itself, and the mutex is not recursive, so it must not be called with the lock
// held. An instance never published is due.
bool Poller::eigrpFreshnessDue(const std::string& pi_id) const {
  std::lock_guard l(eigrp_.mu);
  auto it = eigrp_.snapFreshAt.find(pi_id);
  return it == eigrp_.snapFreshAt.end() || clock_->Now() - it->second >= kEigrpSnapshotFreshness;
}

bool Poller::publishEigrpTopologySnapshots(const Context& ctx, const eigrpPlacements& placements) {
  if (placements.empty()) return true;
  bool ok = true;
  std::set<std::string> done;
  for (const auto& [_, p] : placements) {
    // Several contexts can share a protocol instance; its area is published once per call.
    if (p.piID.empty() || !done.insert(p.piID).second) continue;
    // The call stands left of `&&` so that one failed area does not keep the later ones from being
    // published.
    ok = publishEigrpAreaSnapshot(ctx, p) && ok;
  }
  return ok;
}

// Returns true when the area was sent or needs no sending, false when the placement is incomplete,
// the read failed or the bus refused.
bool Poller::publishEigrpAreaSnapshot(const Context& ctx, const eigrpPlacement& placement) {
  const store::HierarchySpec& hier = placement.hierarchy;
  const logging::Field pi = String("pi", placement.piID);
  if (hier.NetworkName.empty() || hier.DomainName.empty() || hier.ProcessID.empty() || hier.AddressFamily.empty() ||
      hier.AreaID.empty()) {
    log_.Warn("eigrp: topology snapshot skipped; hierarchy placement is incomplete", {pi});
    return false;
  }
  auto ns = store_.ListEigrpNeighborsByProtocolInstance(ctx, placement.piID);
  if (!ns) {
    log_.Warn("eigrp: topology snapshot skipped; neighbor read failed", {logging::Err(ns.error()), pi});
    return false;
  }
  eigrpSnapshotTopology topo = buildEigrpSnapshotTopology(*ns);
  // Neighbours none of which names two known routers draw nothing yet: publishing an
  // empty area would erase what the engine holds until the devices resolve.
  if (!topo.links && !ns->empty()) return true;
  // With no neighbours stored at all, the absent lists hash as empty ones, so the emptied area
  // counts as a change and is published.
  static const std::vector<bus::SnapshotDevice> kNoDevices;
  static const std::vector<bus::SnapshotLink> kNoLinks;
  const uint64_t hash = hashEigrpTopology(topo.devices ? *topo.devices : kNoDevices, topo.links ? *topo.links : kNoLinks);
  const bool fresh = eigrpFreshnessDue(placement.piID);
  // When a refresh is due the hash is not compared. A first publication also takes this path and
  // is logged with freshness true.
  if (!fresh) {
    std::lock_guard l(eigrp_.mu);
    if (auto it = eigrp_.snapHash.find(placement.piID); it != eigrp_.snapHash.end() && it->second == hash) return true;
  }
  // Counted here because the lists are moved into the event below.
  const size_t devices = topo.devices ? topo.devices->size() : 0, links = topo.links ? topo.links->size() : 0;
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = clock_->Now();
  ev.Protocol = "eigrp";
  ev.Network = hier.NetworkName;
  ev.ASN = hier.ASN;
  ev.Domain = hier.DomainName;
  ev.ProcessID = hier.ProcessID;
  ev.AddressFamily = hier.AddressFamily;
  ev.AreaID = hier.AreaID;
  ev.Devices = std::move(topo.devices);
  ev.Links = std::move(topo.links);
  const std::string subject = bus::TopologySubject(hier.NetworkName, hier.ASN, hier.DomainName, "eigrp", hier.ProcessID,
                                                   hier.AddressFamily, hier.AreaID);
  if (auto st = bus::PublishJSON(mb_, subject, ev); !st) {
    log_.Warn("eigrp: publish topology snapshot failed", {logging::Err(st.error()), pi});
    return false;
  }
  {
    // Recorded only after a successful publication; after a refusal the old hash and time remain,
    // so the next call still sees the change.
    std::lock_guard l(eigrp_.mu);
    eigrp_.snapHash[placement.piID] = hash;
    eigrp_.snapFreshAt[placement.piID] = clock_->Now();
  }
  log_.Info("eigrp: published topology snapshot", {pi, Int("devices", static_cast<int64_t>(devices)),
                                                  Int("links", static_cast<int64_t>(links)),
                                                  logging::Bool("freshness", fresh)});
  return true;
}

// Only rows of source "eigrp" whose ifIndex appears in `remote_by_if` are considered; the others
// keep their peer.
void Poller::bindEigrpInterfacePeers(const Context& ctx, const store::SNMPTarget& t,
                                     const std::map<int64_t, std::string>& remote_by_if) {
  auto ifaces = store_.ListInterfacesByDevice(ctx, t.DeviceID);
  if (!ifaces) return;
  std::map<std::string, std::string> router_of;  // remote device → router ID, once per call
  for (const auto& i : *ifaces) {
    if (i.Source != "eigrp" || !i.IfIndex) continue;
    auto remote = remote_by_if.find(*i.IfIndex);
    if (remote == remote_by_if.end()) continue;
    // The empty placeholder also remembers a failed lookup, so a device behind several interfaces
    // is read once.
    auto [it, fresh] = router_of.emplace(remote->second, "");
    if (fresh)
      if (auto d = store_.GetDevice(ctx, remote->second); d) it->second = d->RouterID;
    const std::string& rid = it->second;
    // An unknown router ID never overwrites a stored peer, and a peer already right costs no
    // write.
    if (rid.empty() || rid == i.PeerID) continue;
    store::Interface up;
    up.DeviceID = t.DeviceID;
    up.AreaID = i.AreaID;
    up.IfIndex = i.IfIndex;
    up.Source = "eigrp";
    up.PeerID = rid;
    up.LinkType = "point-to-point";
    if (auto st = store_.UpsertInterfaceByIfIndex(ctx, up); !st)
      log_.Warn("eigrp: stamp interface peer failed",
                {logging::Err(st.error()), String("target", t.Hostname), Int("ifindex", *i.IfIndex)});
  }
}

// The gap is kept per network, not per device: a second router of the same network within 10
// minutes nudges nothing.
void Poller::maybeNudgeEigrpL2(const std::string& device_id) {
  if (!l2Crawler_) return;
  auto net = cachedNetwork(device_id);
  if (!net) return;
  const Time now = clock_->Now();
  {
    // Check and stamp share one lock, so two devices polled at once cannot both pass. The stamp is
    // set before the offer, whose result is ignored, so the gap runs whether or not it was taken.
    std::lock_guard l(eigrp_.mu);
    if (auto it = eigrp_.l2Nudged.find(net->ID); it != eigrp_.l2Nudged.end() && now - it->second < kEigrpL2NudgeGap)
      return;
    eigrp_.l2Nudged[net->ID] = now;
  }
  log_.Info("eigrp: unresolved neighbors — nudging network-scoped L2 crawl", {String("network", net->Name)});
  (void)l2Crawler_->nudge.Offer(net->ID);
}

}  // namespace lantix::snmppoller
