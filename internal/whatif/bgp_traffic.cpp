/*
 * Maps BGP sessions to interface rates, then turns exit changes into signed bit-rate deltas per
 * link and loads per peering interface. ResolvePeerTraffic looks up one peer, and the batch
 * version calls it for each peer before splitting the rates of shared interfaces.
 * projectBGPTraffic first books the hot-potato moves, then sizes the failed sessions' traffic with
 * those lookups, and last spreads it over the paths from each router. Once the hot-potato moves
 * are booked, its exits go through one lambda, so a store failure still returns the deltas and
 * peering shifts gathered so far.
 */
#include "internal/whatif/bgp_traffic.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

void to_json(json& j, const PeerTrafficInfo& v) {
  j = json::object();
  j["peer_id"] = v.PeerID;
  if (!v.InterfaceID.empty()) j["interface_id"] = v.InterfaceID;
  j["in_bps"] = v.InBps;
  j["out_bps"] = v.OutBps;
  j["capacity_mbps"] = v.CapacityMbps;
  j["is_shared"] = v.IsShared;
  j["is_unmappable"] = v.IsUnmappable;
  j["mapping_method"] = v.MappingMethod;
}

// A missing interface is a normal outcome: the peer comes back unmappable with zero rates and the
// fallback method, as it does when LocalIP is empty. Other store errors are wrapped with the peer
// ID and returned.
Result<PeerTrafficInfo> ResolvePeerTraffic(const Context& ctx, store::Store& st, const store::BGPPeer& peer) {
  PeerTrafficInfo info;
  info.PeerID = peer.ID;
  if (!peer.LocalIP.empty()) {
    auto ifc = st.FindInterfaceByLocalIP(ctx, peer.DeviceID, peer.LocalIP);
    if (ifc) {
      info.InterfaceID = ifc->ID;
      // The lookup may return an interface whose own address differs from the session's local
      // address; only equality counts as exact.
      info.MappingMethod = ifc->IPAddress == peer.LocalIP ? kMappingExact : kMappingSubnet;
      if (ifc->SpeedMbps) info.CapacityMbps = *ifc->SpeedMbps;
      // Missing stats leave the rates at 0 but the peer stays mapped. The interface's own speed
      // wins; the speed in the stats only fills in for a zero.
      auto stats = st.GetLatestStatsByInterfaceID(ctx, ifc->ID);
      if (stats) {
        if (stats->InRateBps) info.InBps = *stats->InRateBps;
        if (stats->OutRateBps) info.OutBps = *stats->OutRateBps;
        if (info.CapacityMbps == 0 && stats->SpeedMbps) info.CapacityMbps = *stats->SpeedMbps;
      } else if (!store::IsNotFound(stats.error())) {
        return FailWrap(stats.error(), fmt::format("resolve peer {} stats", peer.ID));
      }
      return info;
    }
    if (!store::IsNotFound(ifc.error()))
      return FailWrap(ifc.error(), fmt::format("resolve peer {} interface", peer.ID));
  }
  info.IsUnmappable = true;
  info.MappingMethod = kMappingFallback;
  return info;
}

Result<std::vector<PeerTrafficInfo>> ResolvePeerTrafficBatch(const Context& ctx, store::Store& st,
                                                             const std::vector<store::BGPPeer>& peers) {
  std::vector<PeerTrafficInfo> out;
  // Parallel to `out`, so one index reaches both a peer's info and its prefix count; a missing
  // count is taken as 0.
  std::vector<int64_t> counts;
  for (const auto& p : peers) {
    auto r = ResolvePeerTraffic(ctx, st, p);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    counts.push_back(p.PrefixesReceived.value_or(0));
  }
  std::map<std::string, std::vector<size_t>> groups;  // interface -> members in list order
  for (size_t i = 0; i < out.size(); ++i)
    if (!out[i].IsUnmappable && !out[i].InterfaceID.empty()) groups[out[i].InterfaceID].push_back(i);
  for (const auto& [ifc, members] : groups) {
    if (members.size() < 2) continue;
    // Copied before the loop below, which overwrites the first member's rates along with the
    // others.
    const double in = out[members.front()].InBps, outb = out[members.front()].OutBps;
    int64_t sum = 0;
    for (size_t i : members) sum += counts[i];
    for (size_t i : members) {
      // Counts of 300 and 100 on an interface with 8 Gbit/s in give shares 0.75 and 0.25, so 6 and
      // 2 Gbit/s. If the counts sum to 0, two members get 1/2 each, which also avoids a division
      // by zero.
      const double share = sum > 0 ? static_cast<double>(counts[i]) / static_cast<double>(sum)
                                   : 1.0 / static_cast<double>(members.size());
      out[i].IsShared = true;
      out[i].InBps = in * share;
      out[i].OutBps = outb * share;
    }
  }
  return out;
}

namespace {

// Missing weights leave the map unchanged. A negative amount takes traffic off the links.
void addWeighted(std::unordered_map<std::string, double>& m, const std::optional<LinkWeights>& w, double amount) {
  if (!w) return;
  for (const auto& [l, x] : *w) m[l] += amount * x;
}

}  // namespace

std::optional<bgpProjectionResult> projectBGPTraffic(const Context& ctx, store::Store& st, const PathContext& after,
                                                     BGPShiftResult* shifts, const std::vector<HotPotatoShift>& hot,
                                                     const std::vector<std::string>& areas) {
  if (shifts == nullptr && hot.empty()) return std::nullopt;
  bgpProjectionResult res;
  std::unordered_map<std::string, double> delta;
  for (const auto& h : hot) {
    if (!(h.ShiftBps > 0)) continue;
    // The new path gains what the old one loses, so a link that carries the full weight on both
    // nets to zero.
    addWeighted(delta, after.ecmpWeightsForPair(h.DeviceID, h.NewExitDevice), h.ShiftBps);
    addWeighted(delta, after.ecmpWeightsForPair(h.DeviceID, h.OldExitDevice), -h.ShiftBps);
  }
  // Links whose gains and losses cancel out are left out of the result.
  auto finish = [&]() {
    for (const auto& [l, d] : delta)
      if (d != 0) res.deterministicBGP[l] = d;
    return res;
  };
  if (shifts == nullptr || shifts->Summary.Transitions.empty()) return finish();

  // The sessions of every AS of the scope, each AS read under its own filter.
  auto ases = st.ListASIDsByAreaIDs(ctx, areas);
  if (!ases || ases->empty()) return finish();
  // Later code keeps pointers to these entries, which stay valid because map nodes don't move. A
  // peer ID seen again keeps its first entry.
  std::map<std::string, store::BGPPeer> peers;
  for (const auto& as : *ases) {
    store::BGPPeerFilter f;
    f.ASID = as;
    auto list = st.ListBGPPeers(ctx, store::PaginationParams{1000, 0}, f);
    if (!list) return finish();
    for (auto& p : list->first) peers.emplace(p.ID, std::move(p));
  }
  if (peers.size() < 2) return finish();

  // A session failed twice (named, and again as a session of its failed router)
  // carries its traffic once.
  double failedBps = 0;
  std::vector<const store::BGPPeer*> failedPeers;
  {
    std::set<std::string> seen;
    for (const auto& fp : shifts->Summary.FailedPeers) {
      if (!seen.insert(fp.PeerID).second) continue;
      auto it = peers.find(fp.PeerID);
      if (it == peers.end()) continue;
      failedPeers.push_back(&it->second);
      auto info = ResolvePeerTraffic(ctx, st, it->second);
      // A failed session that can't be mapped adds no rate, but it stays in failedPeers and so
      // still counts in the prefix estimate and the old exit shares.
      if (info && !info->IsUnmappable) failedBps += info->InBps + info->OutBps;
    }
  }

  std::vector<store::BGPPeer> newPeers;
  std::unordered_map<std::string, int64_t> newCount;
  for (const auto& t : shifts->Summary.Transitions) {
    auto it = peers.find(t.NewPeerID);
    // Each new peer is listed once; a repeat would look to the batch lookup like a second session
    // on the interface and halve its rates.
    if (it == peers.end() || newCount.contains(t.NewPeerID)) continue;
    newPeers.push_back(it->second);
    newCount[t.NewPeerID] = t.PrefixCount;
  }
  if (newPeers.empty()) return finish();
  auto infos = ResolvePeerTrafficBatch(ctx, st, newPeers);
  if (!infos) return finish();

  const int64_t A = shifts->Summary.AffectedPrefixes, U = shifts->Summary.UnreachableCount;
  // Only traffic that still has an exit moves: with 100 affected prefixes, 20 unreachable and 50
  // Mbit/s failed, d is 80 * 50 / 100 = 40 Mbit/s.
  double d = A < 1 || U < 1 ? failedBps : static_cast<double>(A - U) * failedBps / static_cast<double>(A);
  // Without a positive measured amount, d is estimated from the new peers' rate per received
  // prefix: 200 failed prefixes, against new peers with 300 prefixes and 600 Mbit/s, give 400
  // Mbit/s.
  if (!(d > 0)) {
    double S = 0, P = 0, R = 0;
    for (const auto& i : *infos) S += i.InBps + i.OutBps;
    for (const auto* p : failedPeers) P += p->PrefixesReceived.value_or(0);
    for (const auto& p : newPeers) R += p.PrefixesReceived.value_or(0);
    if (R > 0 && P > 0 && S > 0) d = P * S / R;
  }

  std::unordered_map<std::string, const PeerTrafficInfo*> byPeer;
  for (const auto& i : *infos) byPeer.emplace(i.PeerID, &i);
  for (auto& t : shifts->Summary.Transitions) {
    auto it = byPeer.find(t.NewPeerID);
    t.MappingMethod = it == byPeer.end() ? kMappingFallback : it->second->MappingMethod;
  }

  const auto& m = after.model();
  for (size_t k = 0; k < infos->size(); ++k) {
    // The batch keeps the order of its input, so infos[k] and newPeers[k] are the same peer.
    const auto& i = (*infos)[k];
    if (i.IsUnmappable || i.InterfaceID.empty()) continue;
    peeringInterfaceShift s;
    for (const auto& t : shifts->Summary.Transitions)
      if (t.NewPeerID == i.PeerID) {
        s.PeerIP = t.NewPeerIP;
        s.PeerAS = t.NewPeerAS;
        break;
      }
    s.DeviceID = newPeers[k].DeviceID;
    s.DeviceLabel = m.hostnameOf(s.DeviceID);
    if (s.DeviceLabel.empty()) s.DeviceLabel = m.routerIDOf(s.DeviceID);
    s.InterfaceID = i.InterfaceID;
    s.BeforeBps = i.InBps + i.OutBps;
    // A peer that takes 30 of 100 affected prefixes gets 30% of d.
    s.DeltaBps = A > 0 ? static_cast<double>(newCount[i.PeerID]) * d / static_cast<double>(A) : 0;
    s.CapacityMbps = i.CapacityMbps;
    res.peeringShifts.push_back(std::move(s));
  }
  if (!(failedBps > 0) && !(d > 0)) return finish();

  // Exit routers before (one share per failed session) and after (by prefixes taken).
  std::map<std::string, double> oldExit, newExit;
  // Two failed sessions on one router and one on another give old exit shares of 2/3 and 1/3.
  for (const auto* p : failedPeers) oldExit[p->DeviceID] += 1;
  double total = 0;
  for (const auto& [dev, v] : oldExit) total += v;
  if (total > 0)
    for (auto& [dev, v] : oldExit) v /= total;
  total = 0;
  for (const auto& t : shifts->Summary.Transitions) {
    auto it = peers.find(t.NewPeerID);
    if (it == peers.end()) continue;
    newExit[it->second.DeviceID] += static_cast<double>(t.PrefixCount);
    total += static_cast<double>(t.PrefixCount);
  }
  if (total > 0)
    for (auto& [dev, v] : newExit) v /= total;

  std::vector<std::string> sources;
  for (const auto& [id, e] : m.devices()) sources.push_back(id);
  // Floating-point sums can depend on the order of addition, so sources are visited in a fixed
  // order.
  std::sort(sources.begin(), sources.end());
  const double n = static_cast<double>(sources.size());
  // Each router sends d/n towards the new exits and withdraws failedBps/n from the old ones. With
  // 4 routers, d = 40 Mbit/s and an exit share of 0.75, a source adds 7.5 Mbit/s along its path. A
  // router that is itself the exit uses no link for that share.
  for (const auto& s : sources) {
    if (d / n > 0)
      for (const auto& [x, w] : newExit)
        if (x != s) addWeighted(delta, after.ecmpWeightsForPair(s, x), d / n * w);
    for (const auto& [y, w] : oldExit)
      if (y != s) addWeighted(delta, after.ecmpWeightsForPair(s, y), -failedBps / n * w);
  }
  return finish();
}

}  // namespace lantix::whatif
