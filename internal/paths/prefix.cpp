/*
 * Answers how a source router reaches a prefix by collecting candidates from stub networks,
 * interface subnets, inter-area summaries, external routes, BGP and observed EIGRP, then picking
 * the lowest administrative distance. Directly attached prefixes return at once; other kinds of
 * route are read in a fixed order, because EIGRP and BGP are judged against the candidates
 * gathered before them and ties favour the earlier entry. The rows read on the way also feed
 * prefix coverage, forwarding-address pricing and the optional onward chain. A wrapper uses that
 * coverage to repeat the computation for a longer matching prefix when the first answer falls
 * short. A default Time stands for a live query; another value selects stored history.
 */
#include "internal/paths/prefix.h"

#include <algorithm>
#include <climits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "internal/paths/bgp_exit.h"
#include "internal/paths/eigrp_prefix.h"
#include "internal/paths/fwdaddr.h"
#include "internal/paths/paths.h"
#include "internal/paths/request.h"
#include "internal/paths/rib.h"

namespace lantix::paths {

namespace {

// Limits how many alternatives a single merge collects, not counting the primary path. Seven
// external alternatives therefore give an ECMPCount of 8.
constexpr int kMaxAlternatives = 7;

// The distance is held beside the result's own ADValue so that selection can compare plain
// integers without unwrapping an optional.
struct Candidate {
  PathResult result;
  int ad = 0;
};

bool isISIS(const PerAreaData& m, const std::string& area) { return m.lookup(m.areaProtocols, area) == "isis"; }
bool isLevel2(const PerAreaData& m, const std::string& area) { return isISIS(m, area) && isisAreaIsLevel2(m, area); }
// Within IS-IS this is the exact complement of the level-2 test, so an area that is not known as
// level 2 counts as level 1. Both tests are false for other protocols.
bool isLevel1(const PerAreaData& m, const std::string& area) { return isISIS(m, area) && !isisAreaIsLevel2(m, area); }

// Gives an empty string when the device belongs to no area, so callers can label a hop without
// checking first.
std::string firstArea(const PerAreaData& m, const std::string& device) {
  const auto& areas = m.areasOf(device);
  return areas.empty() ? "" : areas.front();
}

// Builds a path that stays on one device. The cost is taken as given, and callers rely on that: an
// external route ending at the source passes 0, and a BGP route with an unresolved next hop passes
// -1 to mark the cost as unknown.
PathInfo oneHop(const PerAreaData& m, const std::string& device, const std::string& area, int64_t cost,
                const std::string& route_type) {
  PathInfo p;
  p.Hops.push_back(makeHop(m, device, "", 0, area));
  p.AreaSegments = computeSegments(p.Hops);
  p.TotalCost = cost;
  p.RouteType = route_type;
  return p;
}

// Distance 0 marks a connected route. Callers return this result immediately, so it is never
// weighed against other candidates.
PathResult connectedResult(const PerAreaData& m, const std::string& source, const std::string& area, int64_t cost) {
  PathResult r;
  r.ForwardPath = oneHop(m, source, area, cost, "C");
  r.ADValue = 0;
  return r;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The lowest tuple of distance, rank, cost, owner and key wins. The maximum defaults lose to the
// first real row, and the key of area and device makes equal rows resolve the same way whatever
// their order.
struct IntraBest {
  int64_t ad = INT64_MAX, rank = INT64_MAX, cost = INT64_MAX, owner = INT64_MAX;
  std::string key = "~~";
  std::optional<PathInfo> path;
};

// Keeps each level-1 stub row with its comparison values, because its rivals are known as equal or
// worse only after the scan has settled on a winner.
struct L1Alt {
  std::string key;
  int64_t ad = 0, rank = 0, cost = 0, owner = 0;
  std::vector<PathHop> hops;
};

// Summaries have no rank or owner, so distance, then total cost, then the key of area and device
// decide.
struct SummaryBest {
  int64_t ad = INT64_MAX, cost = INT64_MAX;
  std::string key = "~~";
  std::optional<PathInfo> path;
};

using ExtCandidate = extCandidate;

// Type 1 over type 2; type 1 by total, any other type by external metric then path cost.
bool betterExternal(const ExtCandidate& a, const ExtCandidate& b) {
  // When neither candidate is better in either direction the two are tied, which is how the caller
  // finds alternatives. A type 1 route with total 500 still beats a type 2 route with metric 20,
  // and between two type 2 routes of metric 20, path cost 30 beats 40.
  if (a.metricType == 1 && b.metricType != 1) return true;
  if (a.metricType != 1 && b.metricType == 1) return false;
  if (a.metricType == 1) return a.e1Total < b.e1Total;
  if (a.metric != b.metric) return a.metric < b.metric;
  return a.pathCost < b.pathCost;
}

// The forwarding-address status of a route and the device its path ends at.
std::pair<std::string, std::string> classifyForwardingAddress(const PerAreaData& m, const store::ExternalRoute& r) {
  // An absent forwarding address is not the same as a zero one. In a router-exported area the
  // status stays empty, meaning there is no evidence, and this later produces its own caveat;
  // elsewhere absence counts as zero.
  if (!r.FwdAddr) return {m.routerExported(r.AreaID) ? "" : "zero", r.DeviceID};
  const std::string& fa = *r.FwdAddr;
  if (fa.empty() || fa == "0.0.0.0") return {"zero", r.DeviceID};
  // Searches the interfaces of all areas in the model, since the owner of the address need not be
  // in the advertising area. The path then ends at the owner rather than at the advertising
  // router.
  for (const auto& [area, g] : m.graphs)
    for (const auto& i : g->Interfaces)
      if (!i.DeviceID.empty() && (i.IPAddress == fa || i.IPv6Address == fa)) return {"interface_match", i.DeviceID};
  return {"unresolved", r.DeviceID};
}

constexpr std::string_view kUnresolvedPrimary =
    "A forwarding address in the primary path or a shown ECMP alternative is unresolved by the current model; "
    "forwarding via the ASBR is an assumption, and the displayed cost does not verify reachability.";
constexpr std::string_view kUnresolvedCompeting =
    "External route selection depends on an unresolved forwarding address in a competing advertisement; its ASBR "
    "distance is a model assumption.";
constexpr std::string_view kNoFwdEvidence =
    "A relevant external advertisement has no forwarding-address evidence in a BGP-LS-marked area; pricing it via "
    "the ASBR assumes a zero forwarding address.";

// Appends at most one candidate per distance, in ascending distance.
// The resolution shown for a candidate when some candidate of its group has one.
ForwardingAddressResolution candidateFwdAddrResolution(const ExtCandidate& c) {
  // A resolution already worked out for the candidate takes precedence. Otherwise only a zero
  // address gets an IGP cost, and any other status is reported as unknown without one.
  if (c.resolution) return *c.resolution;
  ForwardingAddressResolution r;
  r.Status = c.status == "zero" ? "zero" : "unknown";
  r.FwdAddr = c.route->FwdAddr;
  if (c.status == "zero") r.IGPCost = c.pathCost;
  return r;
}

void externalCandidates(const PerAreaData& m, const std::string& source, const std::string& prefix,
                        const std::string& protocol, const store::ADConfig& adc,
                        const std::vector<store::ExternalRoute>& routes, fwdAddrCostCorrection* corr,
                        std::vector<Candidate>& out) {
  // The ordered map makes candidates come out by ascending distance. Routes of different distance
  // never compete on metric: with groups at 110 and 115, each yields its own best and the later
  // selection compares the distances.
  std::map<int, std::vector<const store::ExternalRoute*>> groups;
  for (const auto& r : routes)
    if (r.Network == prefix) groups[candidateAD(m, r.AreaID, protocol, adc)].push_back(&r);
  for (auto& [ad, group] : groups) {
    std::vector<ExtCandidate> cands;
    for (const auto* r : group) {
      // A route from a device outside the model has no endpoint to compute a path to, so it is
      // dropped.
      if (!m.hasDevice(r->DeviceID)) continue;
      // When the correction applies, its priced candidates replace the plain one entirely, even if
      // it returns none. Without the early continue the same route would be counted twice.
      if (corr != nullptr) {
        auto [priced, applies] = corr->candidates(*r);
        if (applies) {
          for (auto& c : priced) cands.push_back(std::move(c));
          continue;
        }
      }
      auto [status, target] = classifyForwardingAddress(m, *r);
      const std::string rt = routeTypeForExternal(*r);
      ExtCandidate c;
      c.route = r;
      c.metric = r->Metric;
      c.metricType = r->MetricType;
      c.status = status;
      // The source is itself the endpoint, so there is no path to compute and the external metric
      // alone decides. A type 1 route of metric 20 then totals 20.
      if (target == source) {
        c.path = oneHop(m, source, firstArea(m, source), 0, rt);
        c.path.Role = "asbr";
        c.pathCost = 0;
      } else {
        c.path = computeAreaAwarePathAnchored(m, source, target, {});
        // A negative total means no path was found. Letting it through would lower the type 1
        // total and make an unreachable router look best.
        if (c.path.TotalCost < 0) continue;
        c.path.RouteType = rt;
        c.path.Role = "asbr";
        c.pathCost = c.path.TotalCost;
      }
      c.e1Total = c.metric + c.pathCost;
      cands.push_back(std::move(c));
    }
    if (cands.empty()) continue;
    // The scan below keeps the first of several tied candidates as best, so sorting first makes
    // the primary path and the order of its alternatives independent of row order.
    std::sort(cands.begin(), cands.end(),
              [](const ExtCandidate& a, const ExtCandidate& b) { return a.sortKey() < b.sortKey(); });
    size_t best = 0;
    std::vector<size_t> equal;
    for (size_t i = 1; i < cands.size(); ++i) {
      // A strictly better candidate invalidates the ties collected so far, because they were ties
      // with the old best.
      if (betterExternal(cands[i], cands[best])) {
        best = i;
        equal.clear();
      } else if (!betterExternal(cands[best], cands[i])) {
        equal.push_back(i);
      }
    }
    ExtCandidate& b = cands[best];
    PathInfo path = b.path;
    // Type 1 shows metric plus path cost, other types the external metric alone. With metric 20
    // and path cost 30 the result shows 50 for type 1 and 20 for type 2.
    path.TotalCost = b.metricType == 1 ? b.e1Total : b.metric;
    ExternalRouteInfo info;
    info.Prefix = b.route->Network;
    info.MetricType = b.route->MetricType;
    info.Metric = b.route->Metric;
    info.AdvRouter = b.route->AdvRouter;
    info.FwdAddr = b.route->FwdAddr;
    info.Tag = b.route->Tag;
    info.IsNSSA = b.route->IsNSSA;
    info.FwdAddrStatus = b.status;
    const bool resolved =
        std::any_of(cands.begin(), cands.end(), [](const ExtCandidate& c) { return c.resolution.has_value(); });
    if (resolved) info.FwdAddrResolution = candidateFwdAddrResolution(b);
    // Equal-cost paths that came with the best candidate lead to the same endpoint, so they all
    // inherit its status. The list is replaced below if tied advertisements supply alternatives.
    std::vector<std::string> statuses(path.ECMPPaths.size(), b.status);
    // Seeding with the primary path keeps an advertisement that follows the same devices from
    // appearing as an alternative to it.
    std::unordered_set<std::string> seen{pathDeviceKey(path.Hops)};
    std::vector<std::vector<PathHop>> alts;
    std::vector<std::string> alt_statuses;
    std::vector<ForwardingAddressResolution> alt_resolutions;
    for (size_t i : equal) {
      if (static_cast<int>(alts.size()) >= kMaxAlternatives) break;
      if (!seen.insert(pathDeviceKey(cands[i].path.Hops)).second) continue;
      alts.push_back(cands[i].path.Hops);
      alt_statuses.push_back(cands[i].status);
      // Once one candidate in the group carries a resolution, each alternative gets an entry as
      // well, so the resolution list stays index-aligned with the alternative paths.
      if (resolved) {
        ForwardingAddressResolution r;
        if (cands[i].resolution) {
          r = *cands[i].resolution;
        } else {
          r.Status = cands[i].status == "zero" ? "zero" : "unknown";
        }
        alt_resolutions.push_back(std::move(r));
      }
    }
    if (!alts.empty()) {
      // Paths, statuses and resolutions are replaced together, since readers match them by
      // position.
      path.ECMPPaths = std::move(alts);
      path.ECMPCount = static_cast<int>(path.ECMPPaths.size()) + 1;
      statuses = std::move(alt_statuses);
      info.ECMPFwdAddrResolutions = std::move(alt_resolutions);
    }
    const bool primary_unresolved =
        b.status == "unresolved" || std::find(statuses.begin(), statuses.end(), "unresolved") != statuses.end();
    // Limits caveats to advertisements that could have influenced the choice. Type 1 needs only
    // the same type, because its total depends on the assumed distance; for type 2 a different
    // external metric already settles the order, so metric 30 is irrelevant when the best has 20.
    auto same_choice = [&](const ExtCandidate& c) {
      return c.metricType == b.metricType && (b.metricType != 2 || c.metric == b.metric);
    };
    if (primary_unresolved) {
      appendCaveat(&path, std::string(kUnresolvedPrimary));
    } else if (std::any_of(cands.begin(), cands.end(),
                           [&](const ExtCandidate& c) { return c.status == "unresolved" && same_choice(c); })) {
      appendCaveat(&path, std::string(kUnresolvedCompeting));
    }
    if (std::any_of(cands.begin(), cands.end(),
                    [&](const ExtCandidate& c) { return c.status.empty() && same_choice(c); }))
      appendCaveat(&path, std::string(kNoFwdEvidence));
    // Statuses are published only when each one is known; a single empty entry withholds the whole
    // list.
    if (std::find(statuses.begin(), statuses.end(), "") == statuses.end()) info.ECMPFwdAddrStatuses = statuses;
    path.ExternalRoute = std::move(info);
    Candidate cand;
    cand.result.ForwardPath = std::move(path);
    cand.result.ADValue = ad;
    cand.ad = ad;
    out.push_back(std::move(cand));
  }
}

constexpr std::string_view kNoBGPHistory =
    "No BGP route recorded in history at the selected time — BGP history may not cover this period.";

// Made means the route lookup ran, kept that a best path survived it. Kept can be true without a
// candidate, when neither the next-hop device nor the router holding the route can be reached.
struct bgpStepResult {
  bool made = false, kept = false;
  std::optional<Candidate> candidate;
};

// The BGP candidate of a prefix: the stored best path chosen by IGP cost from the
// source, reached over the IGP to its next-hop device.
bgpStepResult bgpCandidate(const Context& ctx, store::Store& st, const PerAreaData& m, const FwdAddrInput& in,
                           const std::string& prefix, const store::ADConfig& adc, bool exact_only,
                           const logging::Logger* log) {
  bgpStepResult out;
  const std::string& src = in.sourceID;
  const bool live = in.at == Time{};
  auto as_ids = st.ListASIDsByAreaIDs(ctx, in.areaIDs);
  if (!as_ids) {
    if (log) log->Warn("BGP Step 4: failed to resolve AS scope — skipping BGP lookup", {logging::Err(as_ids.error())});
    return out;
  }
  if (as_ids->empty()) return out;
  // This gate applies to live queries only. A source known to have no session up gets no BGP
  // candidate, while a failed check lets the lookup continue, so a read error does not hide
  // routes.
  if (live) {
    auto up = st.BGPDeviceHasUpPeer(ctx, src);
    if (!up) {
      if (log) log->Warn("BGP Step 4: source session check failed — proceeding without the gate", {logging::Err(up.error())});
    } else if (!*up) {
      if (log)
        log->Debug("BGP Step 4: source holds no up BGP session — BGP candidates not offered",
                   {logging::String("source", src), logging::String("prefix", prefix)});
      return out;
    }
  }
  out.made = true;
  auto sel = selectBGPBestPathByIGPCostEvidence(ctx, st, m, prefix, src, bgpExitOptions{*as_ids, in.at, false});
  // A less specific BGP route must not compete on distance with a route for the exact prefix, so
  // the caller can ask for exact matches only.
  if (sel.best && exact_only && sel.best->Prefix != prefix) sel.best.reset();
  if (!sel.best) return out;
  out.kept = true;
  const store::BGPBestPath& bp = *sel.best;
  std::string warning;
  // For a past instant, a session that was down at the exit device does not remove the route; it
  // only adds a staleness warning. A failed check adds nothing.
  if (!live) {
    auto up = st.BGPDeviceHasUpPeerAt(ctx, bp.DeviceID, in.at);
    if (up && !*up)
      warning = "BGP for the exit device was in a monitoring gap at the selected time — the historical best-path may "
                "be stale.";
  }
  // The stored peer type decides when it is one of the two known values. Otherwise an inferred
  // route counts as internal, and the remaining ones are judged from the route itself.
  bool ibgp;
  if (bp.SourcePeerType && *bp.SourcePeerType == "ibgp") {
    ibgp = true;
  } else if (bp.SourcePeerType && *bp.SourcePeerType == "ebgp") {
    ibgp = false;
  } else {
    ibgp = bp.Source == "inferred" || isIBGPRoute(bp);
  }
  int ad = ibgp ? adc.IBGP : adc.EBGP;
  // Another router's eBGP route reaches the source over iBGP.
  if (bp.DeviceID != src && ad == adc.EBGP) ibgp = true;
  // The distance must follow the final classification. With eBGP at 20 and iBGP at 200, a route
  // another router learned over eBGP is offered here at 200, not 20.
  if (ibgp) ad = adc.IBGP;
  const std::string rt = ibgp ? "Bi" : "B";
  Candidate c;
  c.ad = ad;
  c.result.Source = "bgp";
  c.result.BGPInfo = bgpRouteInfoFromBestPath(bp);
  c.result.ADValue = ad;
  if (bp.NextHopDeviceID && !bp.NextHopDeviceID->empty()) {
    auto reach = [&](const std::string& dev) -> std::optional<PathInfo> {
      PathInfo p = computeAreaAwarePathAnchored(m, src, dev, {});
      if (p.TotalCost < 0) return std::nullopt;
      return p;
    };
    // Tries the next-hop device first and falls back to the router holding the route. If neither
    // is reachable, the result keeps its flags but offers no candidate.
    auto path = reach(*bp.NextHopDeviceID);
    if (!path) {
      path = reach(bp.DeviceID);
      if (!path) return out;
      warning = joinWarnings({warning, "BGP next-hop lies beyond the scoped IGP view — path shown to the border "
                                       "holding the route"});
    }
    // The IGP route type has to be saved before the BGP type overwrites it two lines below.
    path->IGPRouteType = path->RouteType;
    path->Role = "nexthop";
    path->RouteType = rt;
    if (!path->Hops.empty()) path->Hops.back().IsBGPEgress = true;
    c.result.ForwardPath = std::move(*path);
    c.result.Warning = warning;
  } else {
    // Cost -1 keeps this answer available but lets a candidate of equal distance with a known cost
    // win the final selection.
    c.result.ForwardPath = oneHop(m, src, firstArea(m, src), -1, rt);
    c.result.Warning = "BGP route found but next-hop device is unresolved — configure next-hop-self on route reflectors";
  }
  out.candidate = std::move(c);
  return out;
}

// Chooses the row source in one place for the three row kinds: history when an instant is given,
// otherwise the topology cache if the model has one, otherwise the store. History bypasses the
// cache, whose call takes no time argument.
template <typename T>
Result<std::vector<T>> readRows(const Context& ctx, store::Store& st, const PerAreaData& m,
                                const std::vector<std::string>& areas, Time at,
                                Result<std::vector<T>> (topocache::TopoCache::*cached)(const Context&, store::Store&,
                                                                                       const std::vector<std::string>&),
                                Result<std::vector<T>> (store::Store::*live)(const Context&,
                                                                             const std::vector<std::string>&),
                                Result<std::vector<T>> (store::Store::*past)(const Context&,
                                                                             const std::vector<std::string>&, Time)) {
  if (at != Time{}) return (st.*past)(ctx, areas, at);
  if (m.topoCache != nullptr) return (m.topoCache->*cached)(ctx, st, areas);
  return (st.*live)(ctx, areas);
}

}  // namespace

// Skips empty parts so that no stray separator appears: an empty part, then a, then b, gives "a;
// b". Callers can pass possibly empty warnings unchecked.
std::string joinWarnings(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// Runs the external selection without forwarding-address correction, so costs come from the plain
// classification. Results are in ascending distance, one per distance at most.
std::vector<PathResult> externalPrefixCandidates(const PerAreaData& m, const std::string& source,
                                                 const std::string& prefix, const std::string& protocol,
                                                 const store::ADConfig& ad,
                                                 const std::vector<store::ExternalRoute>& routes) {
  std::vector<Candidate> cands;
  externalCandidates(m, source, prefix, protocol, ad, routes, nullptr, cands);
  std::vector<PathResult> out;
  for (auto& c : cands) out.push_back(std::move(c.result));
  return out;
}

// A metric type other than 1 is labelled as type 2, matching the way the comparison treats it.
std::string routeTypeForExternal(const store::ExternalRoute& r) {
  if (r.IsNSSA) return r.MetricType == 1 ? "N1" : "N2";
  return r.MetricType == 1 ? "E1" : "E2";
}

// The model pointer must be set, as it is dereferenced straight away. Besides returning a result,
// the call writes read flags into the input and fills its coverage, which the longest-match
// wrapper reads afterwards. A connected prefix returns before coverage is computed.
PathResult computePathToPrefixWithInput(const Context& ctx, store::Store& st, PrefixInput& pin,
                                        const std::string& prefix_in, const std::string& protocol) {
  FwdAddrInput& in = pin.in;
  const PerAreaData& m = *in.model;
  const std::string& src = in.sourceID;
  std::string refusal;
  // Rows are matched against this text by string equality below, so the normalised form is used
  // from here on instead of the caller's spelling.
  const std::string prefix = checkRequestPrefix(prefix_in, "", "", "", &refusal).text;
  const bool live = in.at == Time{};

  // The fallback answer holds a path without hops. The path must exist, because the EIGRP and
  // coverage steps write notes into it directly.
  PathResult def;
  def.ForwardPath = PathInfo{};

  store::ADConfig adc;
  if (m.adConfig) {
    adc = *m.adConfig;
  } else if (auto read = GetADConfig(ctx, st)) {
    adc = *read;
  } else if (pin.log) {
    pin.log->Warn("computePathToPrefix: failed to load AD config — using defaults", {logging::Err(read.error())});
  }
  const selfStubClassifier cls = selfStubClassifier::New(ctx, &st, &m, src, in.at, pin.log);
  const std::vector<std::string>& src_areas = m.areasOf(src);

  // Level-1 originators of the prefix, per area.
  std::map<std::string, std::vector<std::string>> l1orig;
  for (const auto& [area, g] : m.graphs) {
    if (!isLevel1(m, area)) continue;
    for (const auto& s : g->StubNetworks)
      if (s.Network == prefix) l1orig[area].push_back(s.DeviceID);
  }

  // Stub rows are added first and interface rows later, both competing for this one slot, so
  // intra-area routing contributes at most one candidate.
  IntraBest intra;
  std::vector<L1Alt> l1alts;
  for (const auto& [area, g] : m.graphs) {
    for (const auto& s : g->StubNetworks) {
      if (s.Network != prefix) continue;
      // A stub the source advertises but is not attached to falls through and is priced like the
      // others, with a caveat added if it wins.
      if (s.DeviceID == src && cls.isConnected(area, s.Network, s.Cost)) return connectedResult(m, src, area, s.Cost);
      PathInfo path = computeAreaAwarePathAnchored(m, src, s.DeviceID, {area});
      if (path.TotalCost < 0) continue;
      const int64_t ad = candidateAD(m, area, protocol, adc);
      relabelISISPath(&m, &path);
      // The rank is read after relabelling, so it agrees with the route type finally shown.
      const int64_t rank = pathTypeRank(path.RouteType);
      const int64_t cost = s.Cost + path.TotalCost;
      const std::string key = area + "|" + s.DeviceID;
      int64_t owner = 0;
      // Breaks ties between level-2 rows of equal distance, rank and cost. Owner is 0 if the
      // advertising device also originates the prefix at level 1, and 1 if only other devices in
      // its level-1 areas do. With no such originator it stays 0.
      if (!l1orig.empty() && isLevel2(m, area)) {
        bool any = false, found = false;
        for (const auto& a : m.areasOf(s.DeviceID)) {
          auto it = l1orig.find(a);
          if (it == l1orig.end()) continue;
          for (const auto& d : it->second) {
            any = true;
            if (d == s.DeviceID) {
              found = true;
              break;
            }
          }
          if (found) break;
        }
        owner = found ? 0 : (any ? 1 : 0);
      }
      if (isLevel1(m, area)) l1alts.push_back({key, ad, rank, cost, owner, path.Hops});
      // Strict comparison keeps the earlier row on full equality. For example, a stub cost of 10
      // behind a path of 20 competes as 30 and beats 35 at equal distance and rank.
      if (std::tie(ad, rank, cost, owner, key) < std::tie(intra.ad, intra.rank, intra.cost, intra.owner, intra.key)) {
        path.TotalCost = cost;
        if (s.DeviceID == src)
          appendCaveat(&path,
                       "advertised by the source itself but not attached to it — the real next hop lies in an area "
                       "outside the requested scope; include that area for the installed route");
        intra = IntraBest{ad, rank, cost, owner, key, std::move(path)};
      }
    }
  }

  // Interface subnets of the scope.
  auto ifaces = readRows<store::Interface>(ctx, st, m, in.areaIDs, in.at, &topocache::TopoCache::ifacesFor,
                                           &store::Store::ListInterfacesByAreas, &store::Store::ListInterfacesByAreasAt);
  // The flags separate a failed read from an empty one. A failure does not stop the computation;
  // it continues with no interface rows.
  in.interfacesRead = true;
  in.interfaceReadFailed = !ifaces;
  std::vector<store::Interface> iface_rows;
  if (ifaces) {
    iface_rows = std::move(*ifaces);
  } else if (pin.log) {
    pin.log->Warn("computePathToPrefix: interface load for transit-prefix candidates failed — falling back to "
                  "summary-only pricing",
                  {logging::Err(ifaces.error())});
  }
  if (live) {
    // Reads by device rather than by area, so a subnet attached to the source is found even when
    // its interface lies outside the requested areas. A failed read is recorded and the search
    // goes on.
    auto own = st.ListInterfacesByDevice(ctx, src);
    if (!own) {
      pin.ownerReadErr = own.error();
      in.sourceInterfaceReadFailed = true;
    } else {
      for (const auto& i : *own) {
        if (i.IPAddress.empty() || i.Mask.empty() || networkOfIPMask(i.IPAddress, i.Mask) != prefix) continue;
        return connectedResult(m, src, i.AreaID.empty() ? firstArea(m, src) : i.AreaID, i.Cost);
      }
    }
  }
  // Covers transit subnets that have no stub row. Only areas the source belongs to are considered,
  // and EIGRP areas are left out because their routes are offered separately further down.
  for (const auto& i : iface_rows) {
    if (i.IPAddress.empty() || i.Mask.empty() || i.AreaID.empty() || m.eigrpAreas.contains(i.AreaID) ||
        !contains(src_areas, i.AreaID) || networkOfIPMask(i.IPAddress, i.Mask) != prefix)
      continue;
    if (i.DeviceID == src) return connectedResult(m, src, i.AreaID, i.Cost);
    auto path = computeIntraAreaPath(m, src, i.DeviceID, {i.AreaID});
    if (!path || path->TotalCost < 0) continue;
    const int64_t ad = candidateAD(m, i.AreaID, protocol, adc);
    relabelISISPath(&m, &*path);
    const int64_t rank = pathTypeRank(path->RouteType);
    const int64_t cost = i.Cost + path->TotalCost;
    const std::string key = i.AreaID + "|" + i.DeviceID;
    if (std::tie(ad, rank, cost, key) < std::tie(intra.ad, intra.rank, intra.cost, intra.key)) {
      path->TotalCost = cost;
      intra = IntraBest{ad, rank, cost, 0, key, std::move(*path)};
    }
  }

  std::vector<Candidate> cands;
  if (intra.path) {
    // Sorting by key makes the alternatives that fit under the cap independent of the order in
    // which rows were read.
    std::sort(l1alts.begin(), l1alts.end(), [](const L1Alt& a, const L1Alt& b) { return a.key < b.key; });
    std::unordered_set<std::string> seen{pathDeviceKey(intra.path->Hops)};
    bool found = false;
    std::vector<std::vector<PathHop>> alts;
    for (const auto& a : l1alts) {
      if (a.ad != intra.ad || a.rank != intra.rank || a.cost != intra.cost || a.owner != intra.owner) continue;
      // Seeing the winner's own key shows that it is one of the level-1 stub rows. If a level-2 or
      // interface row won, found stays false and no alternatives are attached.
      if (a.key == intra.key) {
        found = true;
        continue;
      }
      if (static_cast<int>(alts.size()) < kMaxAlternatives && seen.insert(pathDeviceKey(a.hops)).second)
        alts.push_back(a.hops);
    }
    if (found && !alts.empty()) {
      for (auto& h : alts) intra.path->ECMPPaths.push_back(std::move(h));
      intra.path->ECMPCount = static_cast<int>(intra.path->ECMPPaths.size()) + 1;
    }
    if (intra.owner == 1) {
      intra.path->PathModel = "spf";
      intra.path->ModelNote =
          "The displayed prefix path ends at the level-2 router that advertises this prefix; its level-1 metric does "
          "not match the level-2 advertisement, so onward level-1 forwarding has not been reconstructed.";
    }
    Candidate c;
    c.result.ForwardPath = *intra.path;
    c.result.ADValue = static_cast<int>(intra.ad);
    c.ad = static_cast<int>(intra.ad);
    cands.push_back(std::move(c));
  }

  // Inter-area summaries.
  auto iar = readRows<store::InterAreaRoute>(ctx, st, m, in.areaIDs, in.at, &topocache::TopoCache::iarFor,
                                             &store::Store::ListInterAreaRoutesByAreas,
                                             &store::Store::ListInterAreaRoutesByAreasAt);
  in.summariesRead = true;
  in.summaryReadFailed = !iar;
  std::vector<store::InterAreaRoute> iar_rows;
  if (iar) {
    iar_rows = std::move(*iar);
    SummaryBest sum;
    // Prices one summary as path cost to its advertiser plus its metric, so 10 plus 20 competes as
    // 30, and keeps it only if it beats the best so far. A summary advertised by the source itself
    // is offered at its bare metric.
    auto offer = [&](const store::InterAreaRoute& r, bool direct) {
      const int64_t ad = candidateAD(m, r.AreaID, protocol, adc);
      const std::string rt = isISIS(m, r.AreaID) ? (isLevel2(m, r.AreaID) ? "I L2" : "I IA") : "O IA";
      const std::string key = r.AreaID + "|" + r.DeviceID;
      if (r.DeviceID == src) {
        if (std::tie(ad, r.Metric, key) < std::tie(sum.ad, sum.cost, sum.key)) {
          PathInfo p = oneHop(m, src, firstArea(m, src), r.Metric, rt);
          p.interAreaOrigin = true;
          sum = SummaryBest{ad, r.Metric, key, std::move(p)};
        }
        return;
      }
      std::optional<PathInfo> p;
      if (direct) {
        p = computeIntraAreaPath(m, src, r.DeviceID, {r.AreaID});
      } else {
        p = computeAreaAwarePathAnchored(m, src, r.DeviceID, {r.AreaID});
      }
      if (!p || p->TotalCost < 0) return;
      const int64_t cost = p->TotalCost + r.Metric;
      if (std::tie(ad, cost, key) < std::tie(sum.ad, sum.cost, sum.key)) {
        p->TotalCost = cost;
        p->RouteType = rt;
        p->interAreaOrigin = true;
        sum = SummaryBest{ad, cost, key, std::move(*p)};
      }
    };
    std::vector<const store::InterAreaRoute*> deferred;
    for (const auto& r : iar_rows) {
      if (r.Network != prefix || !m.hasDevice(r.DeviceID)) continue;
      // Summaries are examined directly only in areas the source belongs to and where the backbone
      // does not take precedence. The others wait, so they cannot displace a regular route through
      // a lower metric.
      if (contains(src_areas, r.AreaID) && !m.backboneOverrides(src, r.AreaID)) {
        offer(r, true);
      } else {
        deferred.push_back(&r);
      }
    }
    // Deferred summaries are a last resort, used only when neither an intra-area path nor a direct
    // summary exists. The result is marked as approximate.
    if (!sum.path && !intra.path) {
      for (const auto* r : deferred) offer(*r, false);
      if (sum.path) {
        appendCaveat(&*sum.path,
                     "reconstructed from a summary-LSA this router does not examine (RFC 2328 §16 step (3)) — metric "
                     "and next hop are approximate");
        sum.path->PathModel = "spf";
        sum.path->ModelNote =
            "prefix answered from a non-backbone summary-LSA the source defers per RFC 2328 §16 step (3); no "
            "intra-area prefix row covers this transit subnet";
      }
    }
    // The note set for deferred summaries keeps them out of this branch, so only directly examined
    // inter-area OSPF routes become eligible for the onward chain.
    if (sum.path && sum.path->RouteType == "O IA" && sum.path->ModelNote.empty()) {
      sum.path->prefixChainEligible = true;
      sum.path->PathModel = "spf";
      sum.path->ModelNote =
          "The displayed prefix path ends at the advertising router used for the source's route metric; onward "
          "forwarding to the destination prefix has not been reconstructed.";
    }
    // An intra-area route wins at equal distance regardless of cost; a summary is added only with
    // a strictly lower distance.
    if (sum.path && (!intra.path || sum.ad < intra.ad)) {
      Candidate c;
      c.result.ForwardPath = std::move(*sum.path);
      c.result.ADValue = static_cast<int>(sum.ad);
      c.ad = static_cast<int>(sum.ad);
      cands.push_back(std::move(c));
    }
  }

  // External routes, then the coverage of the prefix by every row read.
  auto ext = readRows<store::ExternalRoute>(ctx, st, m, in.areaIDs, in.at, &topocache::TopoCache::extFor,
                                            &store::Store::ListExternalRoutesByAreas,
                                            &store::Store::ListExternalRoutesByAreasAt);
  std::vector<store::ExternalRoute> ext_rows;
  if (ext) ext_rows = std::move(*ext);
  // Coverage needs the interface, summary and external rows together, so it can be computed only
  // after all three reads.
  pin.coverage = prefixCoverageFor(m, src, prefix, in.chainAddress, iface_rows, iar_rows, ext_rows);
  // Forwarding addresses are priced for live answers only: the rows at a past
  // instant carry no evidence of which covering routes were installed then.
  std::optional<fwdAddrCostCorrection> corr;
  if (live) {
    // The correction holds pointers to row vectors local to this call. They must not be moved or
    // resized while it is in use, and it must not outlive them.
    fwdAddrSources fs;
    fs.pag = &m;
    fs.sourceID = src;
    fs.areaIDs = in.areaIDs;
    fs.interfaces = {&iface_rows, ifaces ? std::nullopt : std::optional<Error>(ifaces.error()), true};
    fs.summaries = {&iar_rows, iar ? std::nullopt : std::optional<Error>(iar.error()), true};
    corr.emplace(std::move(fs));
  }
  // Both exits below go through this step, so the correction sees the fallback result as well as
  // the winner.
  auto finish = [&](PathResult r) {
    if (corr) corr->finish(&r);
    return r;
  };
  if (ext) externalCandidates(m, src, prefix, protocol, adc, ext_rows, corr ? &*corr : nullptr, cands);

  // EIGRP: the routers' own observed chain, offered below once BGP has had its turn.
  eigrpPrefixOffer eigrp = eigrpPrefixCandidate(ctx, st, in, prefix, adc);
  if (!eigrp.message.empty()) {
    def.ForwardPath->IGPRouteType = "eigrp-observed";
    def.ForwardPath->ModelNote = eigrp.message;
  }

  // Once an exact route is known, a covering BGP route must not win through a low distance. In
  // address mode an earlier candidate triggers this, and an exact EIGRP candidate does so in
  // either mode.
  const bool exact_only = eigrp.candidate.has_value() || (pin.coverage.addressMode && !cands.empty());
  bgpStepResult bgp = bgpCandidate(ctx, st, m, in, prefix, adc, exact_only, pin.log);
  if (bgp.candidate) cands.push_back(std::move(*bgp.candidate));

  std::string eigrp_tie;
  // EIGRP joins only when its distance is strictly below that of all others. At 90 against 110 it
  // is added; against another 90 it yields and leaves a note; against 20 it is dropped silently.
  if (eigrp.candidate) {
    const int ead = eigrp.candidate->ADValue.value_or(0);
    const bool lower = std::any_of(cands.begin(), cands.end(), [&](const Candidate& c) { return c.ad < ead; });
    const bool equal = std::any_of(cands.begin(), cands.end(), [&](const Candidate& c) { return c.ad == ead; });
    if (!lower && equal) {
      eigrp_tie =
          "The exact EIGRP route has the same configured preference as another candidate; EIGRP prefix selection is "
          "not established for this tie.";
    } else if (!lower) {
      Candidate c;
      c.result = std::move(*eigrp.candidate);
      c.ad = ead;
      cands.push_back(std::move(c));
    }
  }
  const std::string eigrp_notes = joinWarnings({eigrp.message, eigrp_tie});
  const bool no_history = !live && bgp.made && !bgp.kept;

  if (cands.empty()) {
    if (no_history) def.Warning = std::string(kNoBGPHistory);
    // With no route found, the result still names the less specific network that covers the
    // prefix, if there is one.
    if (!pin.coverage.exact && !pin.coverage.network.empty()) {
      def.ForwardPath->coveringNetwork = pin.coverage.network;
      def.ForwardPath->coveringKind = pin.coverage.kind;
    }
    return finish(std::move(def));
  }
  size_t win = 0;
  for (size_t i = 1; i < cands.size(); ++i) {
    const int64_t wc = cands[win].result.ForwardPath ? cands[win].result.ForwardPath->TotalCost : -1;
    const int64_t ic = cands[i].result.ForwardPath ? cands[i].result.ForwardPath->TotalCost : -1;
    // Distance decides. On a tie the earlier candidate stays, unless its cost is unknown and the
    // later one has a usable cost, so the order in which candidates were appended matters.
    if (cands[i].ad < cands[win].ad || (cands[i].ad == cands[win].ad && wc < 0 && ic >= 0)) win = i;
  }
  PathResult winner = std::move(cands[win].result);
  if (no_history && winner.Warning.empty()) winner.Warning = std::string(kNoBGPHistory);
  // EIGRP notes matter only if EIGRP could have changed the outcome, so a winner with a lower
  // distance than the observed one does not carry them.
  if (!eigrp_notes.empty() && eigrp.distance && winner.ADValue.value_or(0) >= *eigrp.distance)
    winner.Warning = joinWarnings({winner.Warning, eigrp_notes});
  if (pin.chains != nullptr) {
    // The rows are this call's own: the input points at them only for the chain.
    in.interfaces = ifaces ? &iface_rows : nullptr;
    in.summaries = iar ? &iar_rows : nullptr;
    auto chain = pin.chains->prefixForwardingChain(ctx, st, in, prefix, protocol, ext_rows, !ext, winner);
    // The vectors end with this call while the caller's input lives on, so both pointers are
    // cleared before returning.
    in.interfaces = nullptr;
    in.summaries = nullptr;
    if (chain) winner.ForwardPath = std::move(*chain);
  }
  return finish(std::move(winner));
}

// Computes the requested prefix first and repeats the work for the longest known match only when
// that answer is not good enough. For a query answered by a BGP /16 while a /24 is known, the /24
// is tried. At most one retry is made.
PathResult computePathToPrefixLongestMatch(const Context& ctx, store::Store& st, PrefixInput& in,
                                           const std::string& prefix, const std::string& protocol) {
  PathResult first = computePathToPrefixWithInput(ctx, st, in, prefix, protocol);
  const prefixCoverage& cov = in.coverage;
  if (!cov.addressMode || cov.exact || cov.longest.empty() || !cov.address) return first;
  const auto longest = ParseIPPrefix(cov.longest);
  if (!longest) return first;
  if (first.BGPInfo) {
    // A BGP answer for a less specific prefix than the known longest match is retried.
    auto bgp = ParseIPPrefix(first.BGPInfo->Prefix);
    // A BGP route at least as specific as the known longest match is kept; a shorter one leads to
    // the retry.
    if (bgp && bgp->Bits >= longest->Bits) return first;
  } else if (first.ForwardPath && !first.ForwardPath->Hops.empty()) {
    return first;
  }
  // The retry gets its own input, so its read flags and coverage do not overwrite those of the
  // first call, which are still referenced here.
  PrefixInput retry;
  retry.in.model = in.in.model;
  retry.in.sourceID = in.in.sourceID;
  retry.in.areaIDs = in.in.areaIDs;
  retry.in.at = in.in.at;
  retry.in.chainAddress = FormatIPAddr(*cov.address);
  retry.chains = in.chains;
  retry.log = in.log;
  PathResult second = computePathToPrefixWithInput(ctx, st, retry, cov.longest, protocol);
  // If the longer prefix yields no hops either, the first answer is returned with its warnings and
  // coverage notes intact.
  if (!second.ForwardPath || second.ForwardPath->Hops.empty()) return first;
  second.MatchedPrefix = cov.longest;
  second.ForwardPath->longestMatch = longestMatchNote{prefix, cov.longest, cov.longestKind, retry.in.chainAddress};
  return second;
}

}  // namespace lantix::paths
