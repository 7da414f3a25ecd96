/*
 * Works out which layer-2 links or shared bridges may carry a hop between two devices and words
 * the finding as one line. l2TransitAnnotation reads the neighbour rows of both ends through
 * l2AnnotCache, pairs the ports of rows that name the other end, and has sharedFabricNodes match
 * the bridges that both ends see. Ports found by session address are then laid over that evidence,
 * and transitionDetail chooses the text, starting with the most certain case. The cache also keeps
 * failed look-ups, as empty entries, so a store error weakens the annotation but does not stop it.
 */
#include "internal/paths/crossdomain_l2.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/store/l2.h"

namespace lantix::paths {

namespace {

using Duration = std::chrono::nanoseconds;

// Used as a mask, so a neighbour that announces further capabilities besides this one still counts
// as a bridge.
constexpr int64_t kBridgeCapability = 4;
// In seconds, 21600; only data older than this gets the age note in transitionDetail.
constexpr int64_t kOldL2Secs = 6 * 3600;

bool bridge(const store::L2Neighbor& r) { return (r.RemoteCapabilities & kBridgeCapability) != 0; }

// "sw1.example.net" gives "sw1"; without a dot, find returns npos and the whole name is kept.
std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

bool remoteIs(const store::L2Neighbor& r, const std::string& device) {
  return r.RemoteDeviceID && *r.RemoteDeviceID == device;
}

// The limit itself still counts as fresh, and so does a row stamped later than now, whose age is
// negative.
bool fresh(Time now, Time seen) { return now - seen <= kL2Freshness; }

int64_t wholeSecs(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// A shared bridge's row qualifies when it is visible, names a bridge, and does not lead
// straight to one of the two ends.
bool bridgeRow(const store::L2Neighbor& r, const std::string& near, const std::string& far) {
  return !r.Hidden && bridge(r) && !remoteIs(r, near) && !remoteIs(r, far);
}

// Keys run from strongest to weakest, and the prefixes stop an ID from matching an equal chassis
// or name text. A row with none of the three fields gets no key and can never be matched.
std::vector<std::string> bridgeKeys(const store::L2Neighbor& r) {
  std::vector<std::string> keys;
  if (r.RemoteDeviceID && !r.RemoteDeviceID->empty()) keys.push_back("id:" + *r.RemoteDeviceID);
  if (!r.RemoteChassisID.empty()) keys.push_back("ch:" + r.RemoteChassisID);
  if (!r.RemoteSysName.empty()) keys.push_back("sys:" + firstLabel(r.RemoteSysName));
  return keys;
}

std::string pairText(const std::pair<std::string, std::string>& p) { return p.first + "↔" + p.second; }

std::string pairList(const std::vector<std::pair<std::string, std::string>>& pairs, size_t shown) {
  std::string out;
  for (size_t i = 0; i < pairs.size() && i < shown; ++i) out += (i ? ", " : "") + pairText(pairs[i]);
  if (pairs.size() > shown) out += ", …";
  return out;
}

// Five nodes a to e give "a, b, +3 more".
std::string fabricNames(const std::vector<L2FabricNode>& nodes) {
  std::string out;
  for (size_t i = 0; i < nodes.size() && i < 2; ++i) out += (i ? ", " : "") + nodes[i].Name;
  if (nodes.size() > 2) out += fmt::format(", +{} more", nodes.size() - 2);
  return out;
}

}  // namespace

// Returns a reference into the cache. l2TransitAnnotation holds two of them at once, so the
// container must not move its entries when another device is added.
const std::vector<store::L2Neighbor>& l2AnnotCache::neighbors(const Context& ctx, const std::string& device) {
  if (auto it = rows_.find(device); it != rows_.end()) return it->second;
  auto rows = st_.ListL2NeighborsByDevice(ctx, device);
  if (!rows) {
    if (log_)
      log_->Warn("cross-domain stitch: L2 annotation lookup failed",
                 {logging::Err(rows.error()), logging::String("device", device)});
    // Indexing creates an empty entry, so a failed look-up is not repeated for this device.
    return rows_[device];
  }
  return rows_[device] = std::move(*rows);
}

std::string l2AnnotCache::portForIP(const Context& ctx, const std::string& device, const std::string& address) {
  if (device.empty() || address.empty()) return "";
  auto it = ports_.find(device);
  if (it == ports_.end()) {
    // The entry is created before the query, so a failure is remembered as a device without ports.
    // The address then yields an empty name, like an unknown one.
    auto& ports = ports_[device];
    auto ips = st_.ListDeviceIPsByDevices(ctx, {device});
    if (!ips) {
      if (log_)
        log_->Warn("cross-domain stitch: device_ip lookup failed",
                   {logging::Err(ips.error()), logging::String("device", device)});
    } else {
      for (const auto& ip : *ips)
        if (!ip.IfName.empty()) ports[ip.Address] = ip.IfName;
    }
    it = ports_.find(device);
  }
  auto p = it->second.find(address);
  return p == it->second.end() ? "" : p->second;
}

// Files the near end's bridges under their keys, then looks up each far row among them. The flag
// in the result says that some bridge matched at all, even if it was too weak or too old to be
// listed.
std::pair<std::vector<L2FabricNode>, bool> sharedFabricNodes(const std::vector<store::L2Neighbor>& near_rows,
                                                             const std::vector<store::L2Neighbor>& far_rows,
                                                             const std::string& near, const std::string& far,
                                                             Time now) {
  struct side {
    std::string localPort, fabricPort;
    std::chrono::nanoseconds age{};
    std::string deviceID, name;
    bool matched = false;
  };
  std::vector<side> sides;
  // Maps a key to a position in sides; positions stay valid while the vector grows, where pointers
  // would not.
  std::map<std::string, size_t> filed;
  for (const auto& r : near_rows) {
    if (!bridgeRow(r, near, far)) continue;
    side s;
    s.localPort = r.LocalPortName;
    s.fabricPort = r.RemotePortID;
    s.age = now - r.LastSeen;
    s.deviceID = r.RemoteDeviceID.value_or("");
    s.name = !r.RemoteSysName.empty() ? firstLabel(r.RemoteSysName)
             : !r.RemoteChassisID.empty() ? r.RemoteChassisID
                                          : "bridge";
    sides.push_back(std::move(s));
    const size_t idx = sides.size() - 1;
    for (const auto& k : bridgeKeys(r)) {
      auto it = filed.find(k);
      if (it == filed.end()) {
        filed.emplace(k, idx);
      } else if (sides[idx].age < sides[it->second].age) {
        // The most recent row takes over the key: for one bridge seen 50 s and 10 s ago, the 10 s
        // row wins. Equal ages keep the earlier row.
        it->second = idx;
      }
    }
  }
  if (filed.empty()) return {{}, false};
  std::vector<L2FabricNode> nodes;
  bool matched = false;
  for (const auto& r : far_rows) {
    if (!bridgeRow(r, near, far)) continue;
    const auto keys = bridgeKeys(r);
    std::optional<size_t> found;
    for (const auto& k : keys)
      if (auto it = filed.find(k); it != filed.end()) {
        // The keys come strongest first, so a match by device ID is preferred to one by chassis or
        // name.
        found = it->second;
        break;
      }
    // A near row is used once, so several far rows of the same bridge do not list it repeatedly.
    if (!found || sides[*found].matched) continue;
    // A shared short name is not enough, since "sw1.east" and "sw1.west" both shorten to "sw1". A
    // device ID or chassis key must lead to the same near row.
    bool strong = false;
    for (const auto& k : keys) {
      if (k.starts_with("sys:")) continue;
      if (auto it = filed.find(k); it != filed.end() && it->second == *found) strong = true;
    }
    side& s = sides[*found];
    s.matched = true;
    // Set before the strength and age tests, so that the caller still learns of a bridge that is
    // then left out.
    matched = true;
    const std::chrono::nanoseconds far_age = now - r.LastSeen;
    if (!strong || s.age > kL2Freshness || far_age > kL2Freshness) continue;
    L2FabricNode n;
    n.Name = s.name;
    n.DeviceID = !s.deviceID.empty() ? s.deviceID : r.RemoteDeviceID.value_or("");
    n.FromLocalPort = s.localPort;
    n.FromFabricPort = s.fabricPort;
    n.ToLocalPort = r.LocalPortName;
    n.ToFabricPort = r.RemotePortID;
    // The older sighting counts, as the link needs both halves: ages of 100 s and 400 s give 400.
    n.AgeSecs = wholeSecs(std::max(s.age, far_age));
    nodes.push_back(std::move(n));
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const L2FabricNode& a, const L2FabricNode& b) { return a.Name < b.Name; });
  return {std::move(nodes), matched};
}

std::optional<l2Annotation> l2TransitAnnotation(const Context& ctx, l2AnnotCache& cache, const std::string& near,
                                                const std::string& far, const std::string& near_addr,
                                                const std::string& far_addr, Time now) {
  if (near.empty() || far.empty() || near == far) return std::nullopt;
  const auto& near_rows = cache.neighbors(ctx, near);
  const auto& far_rows = cache.neighbors(ctx, far);
  std::set<std::pair<std::string, std::string>> pairs;
  std::optional<std::chrono::nanoseconds> direct_age;
  // Equal pairs merge in the set, while the age kept is that of the newest direct row.
  auto take = [&](const store::L2Neighbor& r, std::pair<std::string, std::string> p) {
    pairs.insert(std::move(p));
    const std::chrono::nanoseconds age = now - r.LastSeen;
    if (!direct_age || age < *direct_age) direct_age = age;
  };
  // Each end's far port as that device names it (lldpd announces a port by its MAC
  // address, with the name as description), so that the records of the two ends of one
  // cable give one pair.
  store::L2PortNames names;
  // Names from both ends go in before the first RemotePort call, because the loops below translate
  // ports of either device.
  for (const auto* rows : {&near_rows, &far_rows})
    for (const auto& r : *rows) names.AddName(r.LocalDeviceID, r.LocalPortName);
  for (const auto& r : near_rows)
    if (!r.Hidden && remoteIs(r, far) && fresh(now, r.LastSeen) && !r.LocalPortName.empty() &&
        !r.RemotePortID.empty())
      take(r, {r.LocalPortName, names.RemotePort(r, r.RemotePortID)});
  // A far row sees the cable from the other side, so the pair is flipped to keep the near port
  // first. A cable from eth1 to eth2 then gives (eth1, eth2) from both ends and is counted once.
  for (const auto& r : far_rows)
    if (!r.Hidden && remoteIs(r, near) && fresh(now, r.LastSeen) && !r.RemotePortID.empty() &&
        !r.LocalPortName.empty())
      take(r, {names.RemotePort(r, r.RemotePortID), r.LocalPortName});
  auto [nodes, matched] = sharedFabricNodes(near_rows, far_rows, near, far, now);
  std::optional<l2Annotation> a;
  // A match that was left out creates no annotation by itself, so hiddenFabric can be true only
  // beside at least one direct pair.
  if (!pairs.empty() || !nodes.empty()) {
    a.emplace();
    a->pairs.assign(pairs.begin(), pairs.end());
    a->fabric = std::move(nodes);
    a->hiddenFabric = matched && a->fabric.empty();
    a->ageSecs = direct_age ? wholeSecs(*direct_age) : 0;
    // The newest evidence sets the age: 300 s for the direct link and nodes of 500 s and 120 s end
    // at 120.
    for (const auto& n : a->fabric) {
      if (a->ageSecs == 0) {
        a->ageSecs = n.AgeSecs;
      } else if (n.AgeSecs > 0 && n.AgeSecs < a->ageSecs) {
        a->ageSecs = n.AgeSecs;
      }
    }
    // Ports are named only if a single cable is the sole explanation; even a weak bridge match
    // leaves them blank.
    if (a->pairs.size() == 1 && !matched) {
      a->localPort = a->pairs.front().first;
      a->peerPort = a->pairs.front().second;
    }
  }
  if (!near_addr.empty() && !far_addr.empty()) {
    const std::string lp = cache.portForIP(ctx, near, near_addr);
    const std::string pp = cache.portForIP(ctx, far, far_addr);
    // Both ports must be known for a binding. It replaces ports taken from the neighbour rows, and
    // it can create an annotation where those rows gave none.
    if (!lp.empty() && !pp.empty()) {
      if (!a) a.emplace();
      a->localPort = lp;
      a->peerPort = pp;
      a->bound = true;
      // Nodes are sorted by name, so the first one attached to a bound port at either end is taken
      // as the transit bridge.
      for (const auto& n : a->fabric)
        if ((!n.FromLocalPort.empty() && n.FromLocalPort == lp) || (!n.ToLocalPort.empty() && n.ToLocalPort == pp)) {
          a->transitFabric = n.Name;
          break;
        }
    }
  }
  return a;
}

// The branches run from certain to vague and their order matters: a bound port pair hides any
// ambiguity, and a pair beside a bridge must be tested before the plain list of parallel links.
std::string transitionDetail(const std::string& near_name, const std::string& far_name, const std::string& evidence,
                             const std::string& rs_name, const l2Annotation* a) {
  const std::string base =
      rs_name.empty()
          ? fmt::format("{} → {} ({})", near_name, far_name, evidence)
          : fmt::format("{} → {} via route server {} ({}; dataplane may transit the RS)", near_name, far_name, rs_name,
                        evidence);
  if (a == nullptr) return base;
  std::string text;
  if (a->bound && !a->transitFabric.empty()) {
    text = fmt::format("{} {} → {} {} ({}; ip-bound, transits {})", near_name, a->localPort, far_name, a->peerPort,
                       evidence, a->transitFabric);
  } else if (a->bound) {
    text = fmt::format("{} {} → {} {} ({}; ip-bound)", near_name, a->localPort, far_name, a->peerPort, evidence);
  } else if (!a->localPort.empty()) {
    text = fmt::format("{} {} → {} {} ({})", near_name, a->localPort, far_name, a->peerPort, evidence);
  } else if (!a->pairs.empty() && (!a->fabric.empty() || a->hiddenFabric)) {
    text = fmt::format("{} — L2 ambiguous: direct link ({}) or {} (session path unconfirmed)", base,
                       pairList(a->pairs, 2),
                       a->hiddenFabric ? std::string("a shared fabric (unconfirmed L2 evidence)")
                                       : "shared fabric " + fabricNames(a->fabric));
  } else if (a->pairs.size() >= 2) {
    text = fmt::format("{} — {} parallel L2 links: {} (session link undetermined)", base, a->pairs.size(),
                       pairList(a->pairs, 4));
  } else if (!a->fabric.empty()) {
    const auto& n = a->fabric.front();
    std::string ports;
    // The port chain is shown only when all four names are known, and it describes the first node
    // even if several are listed.
    if (!n.FromLocalPort.empty() && !n.FromFabricPort.empty() && !n.ToLocalPort.empty() && !n.ToFabricPort.empty())
      ports = fmt::format(" ({} {} ↔ {} {}; {} {} ↔ {} {})", near_name, n.FromLocalPort, n.Name, n.FromFabricPort,
                          n.Name, n.ToFabricPort, far_name, n.ToLocalPort);
    text = fmt::format("{} — shared L2 fabric: {}{} (session path unconfirmed)", base, fabricNames(a->fabric), ports);
  } else {
    // Nothing usable was found, so the plain text goes out without an age note.
    return base;
  }
  // Whole hours, rounded down: 25000 s gives "6h old", while exactly 21600 s adds nothing.
  if (a->ageSecs > kOldL2Secs) text += fmt::format(" [L2 data {}h old]", a->ageSecs / 3600);
  return text;
}

}  // namespace lantix::paths
