/*
 * Chooses the stored BGP best path whose router serves as the exit for a destination, and flattens
 * a stored path into the form used in results. Selection runs as a cascade: an external route in
 * the IGP, then the cheapest candidate not learned over iBGP, then the EIGRP chain, then the
 * cheapest candidate of any kind, and at last the first row. The first three steps run only when
 * the caller asks for the border. IGP costs come through a small per-call cache, and a cost of -1
 * means unreachable throughout.
 */
#include "internal/paths/bgp_exit.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/base/ipaddr.h"
#include "internal/paths/coverage.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/eigrp_path.h"
#include "internal/paths/paths.h"
#include "internal/topology/eigrp_walk.h"

namespace lantix::paths {

namespace {

// The IGP cost from the source to each device, computed once per device; -1 for none.
class igpCosts {
 public:
  // Both arguments are held by reference, so the model and the source string must outlive this
  // object.
  igpCosts(const PerAreaData& m, const std::string& source) : m_(m), source_(source) {}
  // Unknown or empty devices give -1 before any path is computed, and the source itself costs 0.
  // Other answers are remembered, including -1, so an unreachable device is not computed again
  // when several rows name it.
  int64_t of(const std::string& device) {
    if (device.empty() || !m_.hasDevice(device)) return -1;
    if (device == source_) return m_.hasDevice(source_) ? 0 : -1;
    auto it = memo_.find(device);
    if (it != memo_.end()) return it->second;
    const int64_t c = computeAreaAwarePathAnchored(m_, source_, device, {}).TotalCost;
    return memo_[device] = c < 0 ? -1 : c;
  }

 private:
  const PerAreaData& m_;
  const std::string& source_;
  std::unordered_map<std::string, int64_t> memo_;
};

// The first candidate of the lowest cost among those `use` admits; none without a cost.
std::optional<size_t> cheapest(const std::vector<store::BGPBestPath>& cands, igpCosts& costs,
                               const std::function<bool(const store::BGPBestPath&)>& use) {
  std::optional<size_t> best;
  int64_t best_cost = -1;
  // The strict comparison keeps the earlier candidate on a tie: with costs 20, -1, 10, 10 the
  // result is index 2. The index refers to the full list, not to the admitted subset.
  for (size_t i = 0; i < cands.size(); ++i) {
    if (!use(cands[i])) continue;
    const int64_t c = costs.of(cands[i].DeviceID);
    if (c < 0) continue;
    if (!best || c < best_cost) {
      best = i;
      best_cost = c;
    }
  }
  return best;
}

// Looks at the areas the device belongs to, whereas deviceInEigrpScope searches the device lists
// of the EIGRP graphs; the two tests read different parts of the model.
bool inEigrpArea(const PerAreaData& m, const std::string& device) {
  const auto& areas = m.areasOf(device);
  return std::any_of(areas.begin(), areas.end(), [&](const std::string& a) { return m.eigrpAreas.contains(a); });
}

}  // namespace

// The test is purely textual: a space separates AS numbers, so "65001" passes and "65001 65002"
// does not.
bool isIBGPRoute(const store::BGPBestPath& bp) { return bp.ASPath.find(' ') == std::string::npos; }

BGPRouteInfo bgpRouteInfoFromBestPath(const store::BGPBestPath& bp) {
  BGPRouteInfo info;
  info.Prefix = bp.Prefix;
  info.ASPath = bp.ASPath;
  info.NextHop = bp.NextHop;
  info.LocalPref = bp.LocalPref;
  info.MED = bp.MED;
  info.OriginAS = bp.OriginAS;
  size_t i = 0;
  const std::string& c = bp.Communities;
  // Splits on single spaces and trims other whitespace from each piece. A double space yields an
  // empty piece, which is dropped; after a trailing space, i equals the size and the loop ends.
  while (i < c.size()) {
    const size_t j = c.find(' ', i);
    std::string part = c.substr(i, j == std::string::npos ? std::string::npos : j - i);
    const auto b = part.find_first_not_of(" \t\r\n");
    const auto e = part.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) info.Communities.push_back(part.substr(b, e - b + 1));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  info.Source = bp.Source;
  info.ECMPCount = bp.ECMPCount;
  return info;
}

// Finds the router whose external route best matches the address, then expresses it as a BGP path.
// An unparsable address, no candidates, no matching area, a failed read or no reachable advertiser
// all give none, which lets the caller go on to its next step.
std::optional<store::BGPBestPath> igpExternalBorder(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                    const std::string& dest_addr, const std::string& source,
                                                    const std::vector<std::string>& as_ids,
                                                    const std::vector<store::BGPBestPath>& candidates) {
  auto addr = ParseIPAddr(dest_addr);
  if (!addr || candidates.empty()) return std::nullopt;
  std::vector<std::string> areas;
  for (const auto& [area, g] : m.graphs) {
    const store::AreaHierarchy* h = m.hierarchyOf(area);
    if (h != nullptr && std::find(as_ids.begin(), as_ids.end(), h->ASID) != as_ids.end()) areas.push_back(area);
  }
  // Sorting gives the store the same area list whatever order the graphs are iterated in.
  std::sort(areas.begin(), areas.end());
  if (areas.empty()) return std::nullopt;
  auto routes = st.ListExternalRoutesByAreas(ctx, areas);
  if (!routes) return std::nullopt;
  std::unordered_map<std::string, std::string> by_router_id;
  for (const auto& [id, e] : m.devices())
    if (!e.routerID.empty()) {
      auto [it, fresh] = by_router_id.emplace(e.routerID, id);
      if (!fresh && id < it->second) it->second = id;  // one answer however the table is ordered
    }
  igpCosts costs(m, source);
  std::set<std::string> seen;
  struct Best {
    int bits = -1, type = 0;
    int64_t metric = 0, cost = 0;
    std::string device;
  };
  std::optional<Best> best;
  for (const auto& r : *routes) {
    // The same route can be listed for several areas; the first row for a network and advertising
    // router stands for them all.
    if (!seen.insert(r.Network + "|" + r.AdvRouter).second) continue;
    auto p = ParseIPPrefix(r.Network);
    if (!p || !PrefixContains(*p, *addr)) continue;
    auto dev = by_router_id.find(r.AdvRouter);
    if (dev == by_router_id.end()) continue;
    const int64_t cost = costs.of(dev->second);
    // An advertiser the source cannot reach is no exit, however specific its route.
    if (cost < 0) continue;
    Best b{p->Bits, r.MetricType, r.Metric, cost, dev->second};
    // Prefix length decides first, then the lower metric type, metric and IGP cost. A /24 of type
    // 2 with metric 20 therefore beats a /16 of type 1 with metric 5. On a full tie the earlier
    // row stays.
    if (!best || b.bits > best->bits ||
        (b.bits == best->bits &&
         std::tie(b.type, b.metric, b.cost) < std::tie(best->type, best->metric, best->cost)))
      best = b;
  }
  if (!best) return std::nullopt;
  for (const auto& c : candidates)
    if (c.DeviceID == best->device) return c;
  // The chosen router holds no candidate of its own, so another row supplies the BGP attributes,
  // preferably one with an AS path. front() is valid because an empty list returned at the top.
  auto named = std::find_if(candidates.begin(), candidates.end(),
                            [](const store::BGPBestPath& c) { return !c.ASPath.empty(); });
  store::BGPBestPath copy = named == candidates.end() ? candidates.front() : *named;
  copy.DeviceID = best->device;
  // These two fields describe the router the row was copied from, so they must not be carried over
  // to the new device.
  copy.NextHopDeviceID.reset();
  copy.SourcePeerType.reset();
  return copy;
}

eigrpBorder eigrpChainBorder(const Context& ctx, store::Store& st, const PerAreaData& m,
                             const std::vector<store::BGPBestPath>& candidates, const std::string& source,
                             const std::string& target) {
  eigrpBorder out;
  // A source outside EIGRP gives no border but leaves made true, so the caller carries on with its
  // cost comparison.
  if (!inEigrpArea(m, source)) return out;
  auto [scope, acc] = withEigrpHistoryScope(ctx);
  auto walk = topology::ChainEigrpPathCtxEvidenceProvider("", source, target, eigrpRouteProviderWithRole(scope, st),
                                                          topology::kEigrpDefaultMaxHops);
  // The evidence is noted and absorbed into the caller's context before the termination check, so
  // a walk that failed still leaves its record there.
  noteEigrpPathEvidence(scope, walk);
  absorbEigrpHistory(ctx, *acc);
  if (walk.Terminated == topology::kEigrpHistoryUnavailable || walk.Terminated == topology::kEigrpHistoryReadError) {
    out.made = false;
    return out;
  }
  // An empty walk is not a failure: made stays true and no border is reported.
  if (walk.Devices.empty()) return out;
  int best_pos = -1;
  for (const auto& c : candidates) {
    auto it = std::find(walk.Devices.begin(), walk.Devices.end(), c.DeviceID);
    if (it == walk.Devices.end()) continue;
    const int pos = static_cast<int>(it - walk.Devices.begin());
    // The greatest position wins: if the walk is A, B, C, D and the candidates sit on B and D, D
    // is chosen. Of two candidates on one device, the first stays.
    if (pos > best_pos) {
      best_pos = pos;
      out.best = c;
    }
  }
  if (!out.best) return out;
  // A hop without a next device forwards to nothing in the walk, so it is not tested. One
  // uninstalled hop among the others is enough to set the flag.
  for (const auto& h : walk.Hops)
    if (!h.NextDeviceID.empty() && !eigrpHopInstalled(h)) out.unconfirmed = true;
  return out;
}

bgpExitSelection selectBGPBestPathByIGPCostEvidence(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                    const std::string& dest, const std::string& source,
                                                    const bgpExitOptions& opts) {
  bgpExitSelection out;
  // A zero time selects the live read; any other value reads the candidates as of that time.
  const bool live = opts.at == Time{};
  auto read = live ? st.FindBGPBestPathCandidates(ctx, dest, opts.asIDs)
                   : st.FindBGPBestPathCandidatesAt(ctx, dest, opts.asIDs, opts.at);
  if (!read || read->empty()) return out;
  const std::vector<store::BGPBestPath>& cands = *read;
  // The external routes are requested without a time, so this step is limited to live requests. It
  // comes before the single-candidate shortcut because it may name a router that is not among the
  // candidates.
  if (opts.border && live) {
    if (auto b = igpExternalBorder(ctx, st, m, dest, source, opts.asIDs, cands)) {
      out.best = std::move(b);
      return out;
    }
  }
  const bool eigrp_source = deviceInEigrpScope(m, source);
  // With one candidate there is nothing to compare. An EIGRP source is excepted because its chain
  // walk can still fail or leave the exit unconfirmed.
  if (cands.size() == 1 && !eigrp_source) {
    out.best = cands.front();
    return out;
  }
  igpCosts costs(m, source);
  if (opts.border) {
    // A row with no recorded peer type is admitted here; only an explicit "ibgp" is held back.
    auto ebgp = cheapest(cands, costs, [](const store::BGPBestPath& c) {
      return !c.SourcePeerType || *c.SourcePeerType != "ibgp";
    });
    if (ebgp) {
      out.best = cands[*ebgp];
      return out;
    }
    auto border = eigrpChainBorder(ctx, st, m, cands, source, dest);
    // A walk that could not be made ends the selection with no path, instead of falling back to a
    // cost-based guess.
    if (!border.made) {
      out.made = false;
      return out;
    }
    if (border.best) {
      out.best = std::move(border.best);
      out.unconfirmed = border.unconfirmed;
      return out;
    }
  }
  if (auto any = cheapest(cands, costs, [](const store::BGPBestPath&) { return true; })) {
    out.best = cands[*any];
    return out;
  }
  // No candidate has an IGP cost, so the first row is the answer. It is marked unconfirmed when a
  // border was asked for from an EIGRP source.
  out.best = cands.front();
  out.unconfirmed = opts.border && eigrp_source;
  return out;
}

}  // namespace lantix::paths
