/*
 * Finds a path between two devices from per-area shortest-path trees, choosing between areas as a
 * router chooses between routes. The driver, computeAreaAwarePathAnchored, first tries the areas
 * both ends share, then a route through border routers and a backbone, and finally returns a
 * no-path result with a diagnosis. Both stages take distances from trees supplied by PerAreaData,
 * rebuild hops by walking predecessors back from the target, and add equal-cost variants whose
 * device sequence differs. They label results with OSPF codes whatever the protocol, so
 * relabelISISPath has to run on the finished path for an IS-IS answer to carry its own codes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <unordered_set>

#include "internal/paths/paths.h"

namespace lantix::paths {

// ---- ranking and distances ----

int pathTypeRank(const std::string& t) {
  // Lower wins. computeIntraAreaPath compares ranks only between areas of equal distance, so there
  // "I L1" (1) beats "I L2" (2) even at a higher cost. Codes not listed, "B" and "Bi" among them,
  // get 5 and rank last.
  if (t == "C") return 0;
  if (t == "O" || t == "D" || t == "I L1") return 1;
  if (t == "I L2" || t == "I IA" || t == "O IA") return 2;
  if (t == "E1" || t == "N1" || t == "I E1") return 3;
  if (t == "E2" || t == "N2" || t == "I E2" || t == "D EX") return 4;
  return 5;
}

// Every OSPF code maps to the OSPFv2 distance here because the code alone cannot show the version;
// use routePreferenceInArea when the area is known. An unlisted code gets 255, the highest
// administrative distance.
int routePreference(const std::string& t, const store::ADConfig& ad) {
  if (t == "C") return 0;
  if (t == "D") return ad.EIGRP;
  if (t == "D EX") return ad.EIGRPExternal;
  if (t == "O" || t == "O IA" || t == "E1" || t == "E2" || t == "N1" || t == "N2") return ad.OSPFv2;
  if (t == "I L1" || t == "I L2" || t == "I IA" || t == "I E1" || t == "I E2") return ad.ISIS;
  if (t == "B") return ad.EBGP;
  if (t == "Bi") return ad.IBGP;
  return 255;
}

// Takes a protocol name, not a route-type code. A name that is not recognised gets the OSPFv2
// distance, so callers never see an error value.
int protocolAD(const std::string& protocol, const store::ADConfig& ad) {
  if (protocol == "isis") return ad.ISIS;
  if (protocol == "eigrp") return ad.EIGRP;
  if (protocol == "ospfv3") return ad.OSPFv3;
  return ad.OSPFv2;
}

int routePreferenceInArea(const PerAreaData& m, const std::string& area, const std::string& t,
                          const store::ADConfig& ad) {
  // The route-type codes do not tell OSPFv2 from OSPFv3; the area does.
  const bool ospf = t == "O" || t == "O IA" || t == "E1" || t == "E2" || t == "N1" || t == "N2";
  if (ospf) {
    std::string proto = m.lookup(m.areaProtocols, area);
    // A protocol recorded in the hierarchy overrides the one from areaProtocols; a missing or
    // blank entry leaves the first answer in place.
    if (const store::AreaHierarchy* h = m.hierarchyOf(area); h != nullptr && !h->Protocol.empty())
      proto = h->Protocol;
    if (proto == "ospfv3") return ad.OSPFv3;
  }
  return routePreference(t, ad);
}

// An explicit area type decides. The label is consulted only when the type is neither level, and a
// label that does not start with "level-2" then counts as level 1.
bool isisAreaIsLevel2(const PerAreaData& m, const std::string& area) {
  const std::string type = m.lookup(m.areaTypes, area);
  if (type == "level-1") return false;
  if (type == "level-2") return true;
  return m.lookup(m.areaLabels, area).starts_with("level-2");
}

// The caller supplies the three codes and this picks one. With "O", "I L2" and "I L1", an area not
// marked "isis" gives "O" and a level-1 IS-IS area gives "I L1".
std::string areaRouteType(const PerAreaData& m, const std::string& area, const std::string& ospf,
                          const std::string& level2, const std::string& level1) {
  if (m.lookup(m.areaProtocols, area) != "isis") return ospf;
  return isisAreaIsLevel2(m, area) ? level2 : level1;
}

// ---- hops ----

std::string resolveDisplayName(const std::string& hostname, const std::string& dns_name, const std::string& router_id,
                               const std::string& mode, const std::string& substitute) {
  std::string rid = router_id;
  if ((rid.starts_with("198.18.") || rid.starts_with("198.19.")) && !substitute.empty()) rid = substitute;
  if (mode == "router_id") return rid;
  if (mode == "hostname_ip") {
    if (!hostname.empty()) return hostname + " (" + rid + ")";
    if (!dns_name.empty()) return dns_name + " (" + rid + ")";
    return rid;
  }
  if (mode == "dns") {
    if (!dns_name.empty()) return dns_name;
    if (!hostname.empty()) return hostname;
    return rid;
  }
  // Any mode other than the three above ends here, preferring the hostname, then the DNS name,
  // then the ID. The "dns" mode differs only in trying the DNS name first.
  if (!hostname.empty()) return hostname;
  if (!dns_name.empty()) return dns_name;
  return rid;
}

// Passes the system ID as the substitute, so a device with a router ID in the replaced ranges is
// shown by its system ID wherever the label includes the ID.
std::string resolveLabel(const PerAreaData& m, const std::string& d) {
  return resolveDisplayName(m.hostnameOf(d), m.dnsNameOf(d), m.routerIDOf(d),
                            m.displayMode, m.systemIDOf(d));
}

// Link and cost describe the step into this hop, not out of it. The first hop of a path therefore
// has no link and cost 0, and the hop costs add up to the path total. RouterID keeps the stored ID
// even when the label shows a substitute.
PathHop makeHop(const PerAreaData& m, const std::string& device, const std::string& link, int64_t cost,
                const std::string& area) {
  PathHop h;
  h.DeviceID = device;
  h.RouterID = m.routerIDOf(device);
  h.Hostname = resolveLabel(m, device);
  h.DNSName = m.dnsNameOf(device);
  h.LinkID = link;
  h.Cost = cost;
  h.AreaID = area;
  h.AreaLabel = m.lookup(m.areaLabels, area);
  h.IsABR = m.isABR(device);
  h.IsBackbone = m.isBackboneArea(area);
  return h;
}

// Joins device IDs only, for example "a|b|c", so two paths over parallel links between the same
// devices have equal keys and count as one variant.
std::string pathDeviceKey(const std::vector<PathHop>& hops) {
  std::string key;
  for (size_t i = 0; i < hops.size(); ++i) {
    if (i) key += '|';
    key += hops[i].DeviceID;
  }
  return key;
}

// Walks the single predecessor edge of each node from target to source. The tree must be rooted at
// the source, or the walk runs out of predecessors and gives no path. When source and target are
// equal the result is one hop.
std::optional<std::vector<PathHop>> reconstructPath(const SPFTree& t, const PerAreaData& m, const std::string& source,
                                                    const std::string& target, const std::string& area) {
  if (t.Dist(target) < 0) return std::nullopt;
  std::vector<PathHop> hops;
  if (source != target) {
    if (t.root < 0) return std::nullopt;
    int cur = t.Node(target);
    const int src = t.Node(source);
    size_t guard = 0;
    while (cur != src) {
      // A walk without repeats takes fewer steps than the tree has nodes, so passing that number
      // means the predecessors form a loop.
      if (cur < 0 || ++guard > t.dist.size()) return std::nullopt;
      const int e = t.pred_edge[cur];
      if (e < 0) return std::nullopt;
      const int prev = t.graph->EdgeSource(e);
      // The hop cost is the difference of two tree distances: 30 at this node and 20 at its
      // predecessor give 10.
      hops.push_back(makeHop(m, std::string(t.graph->NodeID(cur)), std::string(t.graph->EdgeLink(e)),
                             t.dist[cur] - t.dist[prev], area));
      cur = prev;
    }
  }
  // The walk collected hops from the target back, so the source goes in last and the list is then
  // reversed.
  hops.push_back(makeHop(m, source, "", 0, area));
  std::reverse(hops.begin(), hops.end());
  return hops;
}

// Returns at most cap paths, each from source to target, and an empty list when the target is
// unreachable. The order follows the predecessor lists, so the primary path need not come first;
// callers remove it by its device key.
std::vector<std::vector<PathHop>> reconstructAllPaths(const SPFTree& t, const PerAreaData& m,
                                                      const std::string& source, const std::string& target,
                                                      const std::string& area, int cap) {
  std::vector<std::vector<PathHop>> out;
  if (t.Dist(target) < 0) return out;
  if (source == target) {
    out.push_back({makeHop(m, source, "", 0, area)});
    return out;
  }
  // The search needs the predecessor lists of an equal-cost tree; a tree without them yields
  // nothing.
  if (t.root < 0 || t.pred_begin.empty()) return out;
  // Depth-first over the equal-cost predecessors, the last predecessor of a node
  // first, on one stack of (node, next predecessor) frames: no partial path is copied,
  // so the work stays with the variants kept however many equal-cost ways there are.
  struct Frame {
    int node;
    int next;  // index into preds, counting down; below pred_begin[node] when done
    int edge;  // edge entering the frame below from this node, -1 for the target
  };
  std::vector<Frame> stack;
  const int tgt = t.Node(target);
  // The predecessors of node v are preds[pred_begin[v]] up to preds[pred_begin[v + 1] - 1]. Each
  // frame starts at the last of them and counts down.
  stack.push_back(Frame{tgt, t.pred_begin[tgt + 1] - 1, -1});
  while (!stack.empty() && static_cast<int>(out.size()) < cap) {
    Frame& f = stack.back();
    // With the root on top, the stack holds one complete path. Popping only the root lets the
    // search go on with the next predecessor of the node beneath it.
    if (f.node == t.root) {
      std::vector<PathHop> hops;
      hops.reserve(stack.size());
      // stack[0] is the target, stack.back() the root: hops run root -> target.
      for (size_t k = stack.size(); k-- > 0;) {
        const int v = stack[k].node;
        std::string link;
        int64_t cost = 0;
        if (k + 1 < stack.size()) {
          // The frame above k is the node one step closer to the root, and its edge is the one
          // that leads into node k. Only the root has no frame above it and keeps an empty link
          // and cost 0.
          link = std::string(t.graph->EdgeLink(stack[k + 1].edge));
          cost = t.dist[v] - t.dist[stack[k + 1].node];
        }
        hops.push_back(makeHop(m, std::string(t.graph->NodeID(v)), link, cost, area));
      }
      out.push_back(std::move(hops));
      stack.pop_back();
      continue;
    }
    // All predecessors of this node have been tried, so the search backs up to the node it was
    // reached from.
    if (f.next < t.pred_begin[f.node]) {
      stack.pop_back();
      continue;
    }
    // The index is stepped before the push because push_back may move the stack's storage, after
    // which f must not be used.
    const int e = t.preds[f.next--];
    const int u = t.graph->EdgeSource(e);
    stack.push_back(Frame{u, t.pred_begin[u + 1] - 1, e});
  }
  return out;
}

// Groups consecutive hops of one area, with inclusive start and end indexes. An area entered twice
// gives two segments. Since a hop carries the cost of the link into it, hops costing 0, 10 and 5
// in one area and 7 in the next give segments 0-2 at cost 15 and 3-3 at cost 7.
std::vector<AreaSegment> computeSegments(const std::vector<PathHop>& hops) {
  std::vector<AreaSegment> out;
  for (size_t i = 0; i < hops.size();) {
    size_t j = i;
    AreaSegment s;
    s.AreaID = hops[i].AreaID;
    s.AreaLabel = hops[i].AreaLabel;
    s.IsBackbone = hops[i].IsBackbone;
    s.StartHop = static_cast<int>(i);
    int64_t cost = 0;
    bool negative = false;
    // The first test compares a hop with its own area, so j moves past i at least once and the
    // outer loop always advances.
    while (j < hops.size() && hops[j].AreaID == s.AreaID) {
      if (!negative) {
        if (hops[j].Cost < 0) {
          negative = true;
        } else {
          cost += hops[j].Cost;
        }
      }
      ++j;
    }
    s.EndHop = static_cast<int>(j - 1);
    // One negative hop cost makes the whole segment -1, because a partial sum would look like a
    // real cost.
    s.Cost = negative ? -1 : cost;
    out.push_back(std::move(s));
    i = j;
  }
  return out;
}

// Keeps the order of the first list. That matters to computeIntraAreaPath, where the earlier of
// two equally good areas wins.
std::vector<std::string> intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  return out;
}

// ---- intra-area ----

int candidateAD(const PerAreaData& m, const std::string& area, const std::string& fallback,
                const store::ADConfig& ad) {
  // The area's protocol in the hierarchy comes first; the caller's fallback is used only when
  // there is none.
  const store::AreaHierarchy* h = m.hierarchyOf(area);
  if (h != nullptr && !h->Protocol.empty()) return protocolAD(h->Protocol, ad);
  return protocolAD(fallback, ad);
}

namespace {

std::string hierarchyProtocol(const PerAreaData& m, const std::string& area) {
  const store::AreaHierarchy* h = m.hierarchyOf(area);
  return h == nullptr ? "" : h->Protocol;
}

// The key set starts with the primary path, so its copy among the variants is dropped along with
// duplicates. ECMPCount includes the primary: two added variants give 3, and no variants leave it
// untouched.
void addVariants(PathInfo& p, std::vector<std::vector<PathHop>> variants) {
  std::unordered_set<std::string> keys{pathDeviceKey(p.Hops)};
  for (auto& v : variants) {
    if (keys.insert(pathDeviceKey(v)).second) p.ECMPPaths.push_back(std::move(v));
  }
  if (!p.ECMPPaths.empty()) p.ECMPCount = static_cast<int>(p.ECMPPaths.size()) + 1;
}

}  // namespace

// Orders areas by distance, then route-type rank, then cost, and keeps the first on a tie. With
// distance 110 and cost 30 in one area and distance 115 and cost 10 in another, the first wins and
// the caveat mentions the cheaper one. Areas that cannot reach the destination are skipped.
std::optional<PathInfo> computeIntraAreaPath(const PerAreaData& m, const std::string& source,
                                             const std::string& dest, const std::vector<std::string>& areas) {
  if (areas.empty()) return std::nullopt;
  // Distances count only when both the hierarchy and the distance settings exist. Otherwise each
  // area gets 0 and rank and cost decide; the same flag guards the dereference of adConfig below.
  const bool compare = m.areaHierarchy.has_value() && m.adConfig.has_value();
  struct Best {
    int64_t dist = INT64_MAX, rank = INT64_MAX, cost = INT64_MAX;
    std::string area;
    SPFTreePtr ecmp;
    std::optional<PathInfo> path;
  } best;
  struct Cheapest {
    int64_t cost = INT64_MAX, dist = INT64_MAX, rank = INT64_MAX;
    std::string area;
  } cheapest;
  for (const auto& area : areas) {
    auto tree = m.dijkstraECMP(area, source);
    if (!tree) continue;
    const int64_t cost = tree->Dist(dest);
    if (cost < 0) continue;
    const int64_t dist = compare ? candidateAD(m, area, "", *m.adConfig) : 0;
    const int64_t rank = pathTypeRank(areaRouteType(m, area, "O", "I L2", "I L1"));
    // Recorded before the preference test, because the caveats need the cheapest area precisely
    // when it loses.
    if (cost < cheapest.cost) cheapest = {cost, dist, rank, area};
    const bool better = dist < best.dist || (dist == best.dist && rank < best.rank) ||
                        (dist == best.dist && rank == best.rank && cost < best.cost);
    if (!better) continue;
    auto full = m.dijkstraFull(area, source);
    auto hops = full ? reconstructPath(*full, m, source, dest, area) : std::nullopt;
    PathInfo p;
    if (hops) p.Hops = std::move(*hops);
    p.TotalCost = cost;
    p.RouteType = "O";
    p.AreaSegments = computeSegments(p.Hops);
    best = Best{dist, rank, cost, area, tree, std::move(p)};
  }
  if (!best.path) return std::nullopt;
  PathInfo& p = *best.path;
  // Covers a cheaper path that lost on distance. The next check requires equal distances and
  // covers one that lost on route type, so at most one of the two caveats is written.
  if (compare && cheapest.dist != best.dist && cheapest.cost < best.cost) {
    p.Caveat = fmt::format(
        "lower-AD protocol preferred ({} AD {} over {} AD {}); a cheaper {} path exists (cost {}) but a router would "
        "not install it",
        hierarchyProtocol(m, best.area), best.dist, hierarchyProtocol(m, cheapest.area), cheapest.dist,
        hierarchyProtocol(m, cheapest.area), cheapest.cost);
  }
  if (p.Caveat.empty() && cheapest.dist == best.dist && cheapest.rank != best.rank && cheapest.cost < best.cost &&
      cheapest.area != best.area) {
    p.Caveat = fmt::format(
        "route type preferred over metric ({} in {} over {} in {}); a cheaper path exists (cost {}) but a router would "
        "not install it",
        areaRouteType(m, best.area, "O", "I L2", "I L1"), m.lookup(m.areaLabels, best.area),
        areaRouteType(m, cheapest.area, "O", "I L2", "I L1"), m.lookup(m.areaLabels, cheapest.area), cheapest.cost);
  }
  // The eight enumerated paths may include the primary itself, which addVariants removes.
  addVariants(p, reconstructAllPaths(*best.ecmp, m, source, dest, best.area, 8));
  // p is a reference into best.path, so without the move the returned optional would copy the
  // whole path.
  return std::move(p);
}

// ---- inter-area ----

namespace {

// For an entry router the cost runs from the source to the router, for an exit router from the
// router to the destination, in both cases inside areaID.
struct interABRCost {
  int64_t cost = 0;
  std::string areaID;
  SPFTreePtr spf;  // the source side's tree; exit trees are built for the winner only
};

// When one router is both entry and exit, both names are equal and the backbone tree and area stay
// empty.
struct interABRPair {
  std::string entryABR, exitABR;
  interABRCost entryInfo, exitInfo;
  SPFTreePtr backboneSPF;
  std::string backboneArea;  // the entry ABR's backbone of the same instance: the one that priced the pair
};

// Unknown counts as a match: without a hierarchy, or with an area missing from it, the pair stays
// allowed. Only two known and different instances rule it out.
bool samePairPI(const PerAreaData& m, const std::string& a, const std::string& b) {
  if (!m.areaHierarchy) return true;
  const auto* ha = m.hierarchyOf(a);
  const auto* hb = m.hierarchyOf(b);
  if (ha == nullptr || hb == nullptr) return true;
  return ha->ProtocolInstanceID == hb->ProtocolInstanceID;
}

// Stricter than samePairPI: both areas must be known, because a match here permits a path that
// crosses instances.
bool sameRD(const PerAreaData& m, const std::string& a, const std::string& b) {
  const auto* ha = m.hierarchyOf(a);
  const auto* hb = m.hierarchyOf(b);
  return ha != nullptr && hb != nullptr && ha->RoutingDomainID == hb->RoutingDomainID;
}

bool isABR(const PerAreaData& m, const std::string& d) {
  return m.isABR(d);
}

// Hash-map order is not stable, and the order of candidates decides which tied pair becomes the
// primary path. Sorting makes that choice repeatable.
template <typename V>
std::vector<std::string> sortedKeys(const std::unordered_map<std::string, V>& t) {
  std::vector<std::string> k;
  k.reserve(t.size());
  for (const auto& [key, v] : t) k.push_back(key);
  std::sort(k.begin(), k.end());
  return k;
}

// A leg begins with the device that ended the previous leg, so its first hop is dropped to avoid
// listing the border router twice.
std::vector<PathHop> tail(std::vector<PathHop> v) {
  if (!v.empty()) v.erase(v.begin());
  return v;
}

// Joins up to three legs: source to entry router, entry to exit over the backbone, exit to
// destination. A leg whose two ends are the same device is left out.
std::optional<std::vector<PathHop>> reconstructInterAreaHops(const PerAreaData& m, const std::string& source,
                                                             const std::string& dest, const interABRPair& p) {
  std::vector<PathHop> hops;
  if (source == p.entryABR) {
    hops.push_back(makeHop(m, source, "", 0, p.entryInfo.areaID));
  } else {
    if (!p.entryInfo.spf) return std::nullopt;
    auto leg = reconstructPath(*p.entryInfo.spf, m, source, p.entryABR, p.entryInfo.areaID);
    if (!leg) return std::nullopt;
    hops = std::move(*leg);
  }
  if (p.entryABR != p.exitABR && p.backboneSPF) {
    auto leg = reconstructPath(*p.backboneSPF, m, p.entryABR, p.exitABR, p.backboneArea);
    if (leg && leg->size() > 1) {
      auto rest = tail(std::move(*leg));
      hops.insert(hops.end(), rest.begin(), rest.end());
    }
  }
  if (dest != p.exitABR && !p.exitInfo.areaID.empty()) {
    // The exit cost came from a search towards the destination, which has no tree rooted at the
    // exit router. The forward tree is built here, for the winning pair only.
    auto exit_tree = m.dijkstraFull(p.exitInfo.areaID, p.exitABR);
    if (exit_tree) {
      auto leg = reconstructPath(*exit_tree, m, p.exitABR, dest, p.exitInfo.areaID);
      if (leg) {
        auto rest = tail(std::move(*leg));
        hops.insert(hops.end(), rest.begin(), rest.end());
      }
    }
  }
  return hops;
}

// Combines every variant of each leg for all tied pairs and returns at most seven alternates,
// which with the primary make eight. The flag is true when a further distinct path was found but
// not kept.
std::pair<std::vector<std::vector<PathHop>>, bool> interAreaECMPAlternates(const PerAreaData& m,
                                                                           const std::string& source,
                                                                           const std::string& dest,
                                                                           const std::vector<interABRPair>& tied,
                                                                           const std::vector<PathHop>& primary) {
  std::unordered_set<std::string> keys{pathDeviceKey(primary)};
  std::vector<std::vector<PathHop>> alts;
  for (const auto& p : tied) {
    // The backbone and exit lists start with one empty leg, so the nested loops still run once
    // when that leg is not needed. With no element at all, the product would be empty.
    std::vector<std::vector<PathHop>> src_legs, bb_legs{{}}, exit_legs{{}};
    if (source == p.entryABR) {
      src_legs.push_back({makeHop(m, source, "", 0, p.entryInfo.areaID)});
    } else {
      auto t = m.dijkstraECMP(p.entryInfo.areaID, source);
      if (!t) continue;
      // Nine is one more than the eight paths shown: one may be the primary, seven fill the list,
      // and the ninth sets the flag.
      src_legs = reconstructAllPaths(*t, m, source, p.entryABR, p.entryInfo.areaID, 9);
    }
    if (p.entryABR != p.exitABR && p.backboneSPF) {
      auto t = m.dijkstraECMP(p.backboneArea, p.entryABR);
      if (!t) continue;
      bb_legs = reconstructAllPaths(*t, m, p.entryABR, p.exitABR, p.backboneArea, 9);
    }
    if (dest != p.exitABR && !p.exitInfo.areaID.empty()) {
      auto t = m.dijkstraECMP(p.exitInfo.areaID, p.exitABR);
      if (!t) continue;
      exit_legs = reconstructAllPaths(*t, m, p.exitABR, dest, p.exitInfo.areaID, 9);
    }
    for (const auto& s : src_legs) {
      for (const auto& b : bb_legs) {
        for (const auto& x : exit_legs) {
          std::vector<PathHop> c = s;
          if (b.size() > 1) c.insert(c.end(), b.begin() + 1, b.end());
          if (x.size() > 1) c.insert(c.end(), x.begin() + 1, x.end());
          std::string key = pathDeviceKey(c);
          // Duplicates are skipped before the limit is tested, so a repeat of a kept path cannot
          // set the flag.
          if (keys.contains(key)) continue;
          if (alts.size() >= 7) return {std::move(alts), true};
          keys.insert(std::move(key));
          alts.push_back(std::move(c));
        }
      }
    }
  }
  return {std::move(alts), false};
}

}  // namespace

// Prices each entry and exit pair as entry cost plus backbone distance plus exit cost, so 10 + 5 +
// 20 gives 35, and keeps all pairs at the minimum. Hops are built only after the winner is known.
std::optional<PathInfo> computeInterAreaPath(const PerAreaData& m, const std::string& source,
                                             const std::string& dest, const std::vector<std::string>& dest_areas,
                                             bool anchored) {
  if (m.backboneIDs.empty()) return std::nullopt;
  // Source side: one search per source area from the source.
  std::unordered_map<std::string, interABRCost> entry;
  const std::vector<std::string> src_areas = anchored ? m.entryAreas(source) : m.areasOf(source);
  for (const auto& area : src_areas) {
    auto t = m.dijkstraFull(area, source);
    if (!t) continue;
    // A source inside the backbone is its own entry at cost 0, border router or not. Later
    // candidates must be strictly cheaper, so nothing displaces it.
    if (m.isBackboneArea(area)) entry[source] = interABRCost{0, area, t};
    auto consider = [&](const std::string& d, int64_t dist) {
      // Only a border router with a backbone area can lead into the backbone leg; other reached
      // devices are ignored.
      if (!isABR(m, d) || m.deviceBackboneArea(d).empty()) return;
      auto it = entry.find(d);
      if (it == entry.end() || dist < it->second.cost) entry[d] = interABRCost{dist, area, t};
    };
    // Without a root node there are no distances to scan, so only the source itself is offered.
    if (t->root < 0) {
      consider(source, 0);
      continue;
    }
    for (int v = 0; v < t->graph->NodeCount(); ++v) {
      if (t->dist[v] < 0) continue;
      consider(std::string(t->graph->NodeID(v)), t->dist[v]);
    }
  }
  if (entry.empty()) return std::nullopt;
  // Destination side: one search towards the destination over each destination area's
  // transposed graph prices every exit border router at once.
  std::unordered_map<std::string, interABRCost> exit;
  for (const auto& area : dest_areas) {
    auto g = m.graphs.find(area);
    if (g == m.graphs.end()) continue;
    // A destination inside the backbone needs no exit leg. This is its only way into the exit map,
    // since the loop below skips it.
    if (m.isBackboneArea(area)) exit[dest] = interABRCost{0, area, nullptr};
    SPFTreePtr towards;
    for (const auto& d : g->second->Devices) {
      if (d.ID == dest || !isABR(m, d.ID) || m.deviceBackboneArea(d.ID).empty()) continue;
      // The search is run at the first eligible border router and shared by the rest, so an area
      // without one costs nothing.
      if (!towards) towards = m.distancesTo(area, dest);
      if (!towards) break;
      // Because the graph is transposed, this is the cost from the border router to the
      // destination, which matters where a link costs differ by direction.
      const int64_t dist = towards->Dist(d.ID);
      if (dist < 0) continue;
      auto it = exit.find(d.ID);
      if (it == exit.end() || dist < it->second.cost) exit[d.ID] = interABRCost{dist, area, nullptr};
    }
  }
  if (exit.empty()) return std::nullopt;

  const auto entry_list = sortedKeys(entry);
  const auto exit_list = sortedKeys(exit);
  int64_t best = INT64_MAX;
  std::vector<interABRPair> tied;
  // A cheaper total discards the pairs kept so far, and an equal one joins them as an equal-cost
  // alternative.
  auto offer = [&](interABRPair p, int64_t total) {
    if (total < best) {
      best = total;
      tied.clear();
      tied.push_back(std::move(p));
    } else if (total == best) {
      tied.push_back(std::move(p));
    }
  };
  for (const auto& e : entry_list) {
    const auto& ei = entry.at(e);
    // One router joins both areas, so the total has no backbone part. It is offered before this
    // router's backbone pairs and therefore comes first among them on a tie.
    if (auto x = exit.find(e); x != exit.end() && samePairPI(m, ei.areaID, x->second.areaID))
      offer(interABRPair{e, e, ei, x->second, nullptr, ""}, ei.cost + x->second.cost);
    const std::string bb = m.deviceBackboneAreaFor(e, ei.areaID);
    if (bb.empty() || m.adjacency(bb) == nullptr) continue;
    auto bt = m.dijkstraFull(bb, e);
    if (!bt) continue;
    for (const auto& x : exit_list) {
      if (x == e) continue;
      const auto& xi = exit.at(x);
      if (!samePairPI(m, ei.areaID, xi.areaID)) continue;
      const int64_t d = bt->Dist(x);
      if (d < 0) continue;
      offer(interABRPair{e, x, ei, xi, bt, bb}, ei.cost + d + xi.cost);
    }
  }
  bool crosses = false;
  // A last resort, tried only when no pair within one instance was found. It accepts a single
  // shared device between two instances of the same routing domain, and the caveat then says that
  // redistribution was not verified.
  if (tied.empty() && m.areaHierarchy) {
    for (const auto& e : entry_list) {
      auto x = exit.find(e);
      if (x == exit.end()) continue;
      const auto& ei = entry.at(e);
      if (samePairPI(m, ei.areaID, x->second.areaID) || !sameRD(m, ei.areaID, x->second.areaID)) continue;
      offer(interABRPair{e, e, ei, x->second, nullptr, ""}, ei.cost + x->second.cost);
    }
    crosses = !tied.empty();
  }
  if (tied.empty()) return std::nullopt;
  // The first tied pair, in sorted device order, becomes the primary path; the others can only add
  // variants.
  auto hops = reconstructInterAreaHops(m, source, dest, tied.front());
  if (!hops) return std::nullopt;
  PathInfo p;
  p.Hops = std::move(*hops);
  p.TotalCost = best;
  p.RouteType = "O IA";
  p.AreaSegments = computeSegments(p.Hops);
  if (crosses) {
    const auto& w = tied.front();
    p.Caveat = fmt::format(
        "Path crosses protocol instances ({} → {}) via shared device {} — possible redistribution, not verified in the "
        "LSDBs.",
        m.instanceLabelForArea(w.entryInfo.areaID), m.instanceLabelForArea(w.exitInfo.areaID),
        resolveLabel(m, w.entryABR));
  }
  auto [alts, more] = interAreaECMPAlternates(m, source, dest, tied, p.Hops);
  if (!alts.empty()) {
    p.ECMPCount = static_cast<int>(alts.size()) + 1;
    p.ECMPPaths = std::move(alts);
  }
  if (more) appendCaveat(&p, fmt::format("more than {} equal-cost paths exist; the first {} are shown", 8, 8));
  return p;
}

PathInfo computeAreaAwarePathAnchored(const PerAreaData& m, const std::string& source, const std::string& dest,
                                      const std::vector<std::string>& anchors) {
  const auto& src_areas = m.areasOf(source);
  auto [dst_areas, anchored] = m.destAreas(dest, anchors);
  const auto shared = intersect(src_areas, dst_areas);
  if (!shared.empty()) {
    // A path inside a shared area is returned even if one across the backbone would cost less, as
    // link-state routers prefer intra-area routes.
    if (auto p = computeIntraAreaPath(m, source, dest, shared)) return std::move(*p);
  }
  if (auto p = computeInterAreaPath(m, source, dest, dst_areas, anchored)) return std::move(*p);
  return NoPath(diagnoseNoPath(m, source, dest, src_areas, dst_areas, shared));
}

// Does nothing unless every segment is in an IS-IS area, so OSPF and mixed paths keep their codes.
// One level-2 segment is enough to turn "O" into "I L2"; "O IA" always becomes "I L2", and other
// codes stay as they are.
void relabelISISPath(const PerAreaData* m, PathInfo* path) {
  if (m == nullptr || path == nullptr || path->AreaSegments.empty()) return;
  bool level2 = false;
  for (const auto& s : path->AreaSegments) {
    if (m->lookup(m->areaProtocols, s.AreaID) != "isis") return;
    if (isisAreaIsLevel2(*m, s.AreaID)) level2 = true;
  }
  auto relabel = [&](std::string& t) {
    if (t == "O") {
      t = level2 ? "I L2" : "I L1";
    } else if (t == "O IA") {
      t = "I L2";
    }
  };
  relabel(path->RouteType);
  relabel(path->IGPRouteType);
}

}  // namespace lantix::paths
