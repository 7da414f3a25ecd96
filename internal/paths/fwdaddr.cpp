/*
 * Finds which internal OSPF route of the model covers the forwarding address of an external route,
 * and prices the external route through it. candidates() asks the resolver, which memoises answers
 * and builds one prefix index per protocol instance on first need; the index holds the source's
 * best routes from stubs, interfaces and summaries. The longest covering prefix is chosen first
 * and the area rules are applied to it afterwards. Incomplete or doubtful input leads to an
 * unknown result, not a guess, and no corrected candidates are returned. The counters gathered on
 * the way are written to the result by finish(), which therefore has to run after the candidates
 * are evaluated.
 */
#include "internal/paths/fwdaddr.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/ipaddr.h"
#include "internal/paths/coverage.h"
#include "internal/paths/paths.h"
#include "internal/paths/prefix.h"

namespace lantix::paths {

namespace {

// Used as an exclusive upper bound: 16,777,214 is the highest cost accepted.
constexpr int64_t kMaxMetric = 16'777'215;  // 24-bit LSInfinity
// The limit is passed for each covering route, so an external route with two equal covers can
// yield more candidates than this.
constexpr int kMaxPathsPerCover = 8;

uint32_t v4(const IPAddr& a) {
  return uint32_t(a.Bytes[0]) << 24 | uint32_t(a.Bytes[1]) << 16 | uint32_t(a.Bytes[2]) << 8 | uint32_t(a.Bytes[3]);
}

// Length 0 needs its own case, because shifting a 32-bit value by 32 is undefined in C++. Length
// 24 gives 0xFFFFFF00.
uint32_t maskOf(int len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

std::string v4Text(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Keeps first-seen order while dropping blanks and repeats, so merged reasons and limitations stay
// short and stable.
void mergeOnce(std::vector<std::string>& into, const std::string& s) {
  if (!s.empty() && !has(into, s)) into.push_back(s);
}

bool ospfProtocol(const std::string& p) { return p == "ospfv2" || p == "ospf"; }

// A missing, empty and all-zero address are equal here. The resolver does tell missing from empty,
// since a missing one may just not have been observed.
bool zeroAddress(const std::optional<std::string>& fa) { return !fa || fa->empty() || *fa == "0.0.0.0"; }

// Fills the index one network at a time. It keeps references to the sources and the index, so both
// must outlive it, and the per-area trees must be in place before add() is called.
class indexBuilder {
 public:
  indexBuilder(const fwdAddrSources& in, fwdAddrIndex& idx) : in_(in), idx_(idx) {}

  std::map<std::string, SPFTreePtr> indexed;  // area -> the source's equal-cost tree

  // Prices a network as the distance from the source to its anchor router plus the network's own
  // cost. Rank 0 marks intra-area and rank 1 inter-area routes. Success is also returned for
  // networks that are skipped; an error makes the whole index fail.
  Status add(const std::string& network, const std::string& area, const std::string& anchor, int64_t network_cost,
             int rank, bool interface_only) {
    auto it = indexed.find(area);
    // Comes before validation on purpose of order: a malformed row in an area that is not indexed
    // is ignored, while one in an indexed area is an error.
    if (it == indexed.end()) return {};
    auto p = ParseIPPrefix(network);
    if (!p || p->Address.Family != 4 || network_cost < 0 || network_cost >= kMaxMetric)
      return Fail(Code::kInvalid, fmt::format("FA index invalid prefix/cost in area {}", area));
    const SPFTree& tree = *it->second;
    const int64_t dist = tree.Dist(anchor);
    // A negative distance means the tree does not reach the anchor. Such networks are left out
    // without an error.
    if (dist < 0 || !has(in_.pag->areasOf(anchor), area)) return {};
    // Tests by subtraction, since adding first could already overflow. The network cost is known
    // to be non-negative at this point.
    if (dist > std::numeric_limits<int64_t>::max() - network_cost)
      return Fail(Code::kInvalid, "FA index path cost overflow");
    fwdAddrRoute r;
    r.areaID = area;
    r.areaType = in_.pag->lookup(in_.pag->areaTypes, area);
    r.anchor = anchor;
    r.rank = rank;
    r.cost = dist + network_cost;
    r.networkCost = network_cost;
    r.paths = it->second;
    r.interfaceOnly = interface_only;
    auto& list = idx_.routes[{v4(p->Address) & maskOf(p->Bits), p->Bits}];
    if (!list.empty()) {
      const fwdAddrRoute& cur = list.front();
      // Rank is compared before cost: an intra-area route of cost 100 beats a summary of cost 5.
      // Entries kept in a list share rank and cost, so comparing with the first is enough; a
      // better route clears the list and an equal one joins it.
      if (cur.rank < r.rank || (cur.rank == r.rank && cur.cost < r.cost)) return {};
      if (r.rank < cur.rank || r.cost < cur.cost) list.clear();
    }
    list.push_back(std::move(r));
    return {};
  }

 private:
  const fwdAddrSources& in_;
  fwdAddrIndex& idx_;
};

}  // namespace

// Builds the index for one protocol instance and IPv4 as seen from the source router. It fails as
// a whole on doubtful input, because a missing prefix could let a shorter one win the lookup.
Result<fwdAddrIndex> buildFwdAddrIndex(const fwdAddrSources& in, const std::string& pi, const std::string& af) {
  if (in.pag == nullptr || pi.empty() || af != "ipv4")
    return Fail(Code::kInvalid, "missing or unsupported FA index scope");
  if (!in.interfaces.loaded || !in.summaries.loaded)
    return Fail(Code::kInvalid, "FA index reads incomplete");
  if (in.interfaces.err || in.summaries.err) {
    std::string joined;
    // Both messages are joined so neither read failure is hidden; the error code comes from the
    // interface read if that failed.
    for (const auto* e : {&in.interfaces.err, &in.summaries.err}) {
      if (!*e) continue;
      if (!joined.empty()) joined += "\n";
      joined += (*e)->message();
    }
    const Error& first = in.interfaces.err ? *in.interfaces.err : *in.summaries.err;
    return Fail(Wrap(Error(first.code(), joined), "FA index reads failed"));
  }
  const PerAreaData& m = *in.pag;
  fwdAddrIndex idx;
  idx.piID = pi;
  idx.af = af;
  indexBuilder b(in, idx);
  const auto& src_areas = m.areasOf(in.sourceID);
  for (const auto& area : in.areaIDs) {
    const store::AreaHierarchy* h = m.hierarchyOf(area);
    // An area without a known instance cannot be ruled out of the requested one, so it stops the
    // build and is not skipped.
    if (h == nullptr || h->ProtocolInstanceID.empty())
      return Fail(Code::kInvalid, fmt::format("FA index area {} has unknown PI", area));
    if (h->ProtocolInstanceID != pi) continue;
    if ((h->AddressFamily != "ipv4" && h->AddressFamily != "ipv6") || !ospfProtocol(h->Protocol))
      return Fail(Code::kInvalid, fmt::format("FA index area {} has unsupported protocol/AF", area));
    // An IPv6 area of this instance is valid but irrelevant, and so is an area the source does not
    // belong to.
    if (h->AddressFamily != af || !has(src_areas, area)) continue;
    if (!m.graphs.contains(area))
      return Fail(Code::kInvalid, fmt::format("FA index area {} has no graph", area));
    auto tree = m.dijkstraECMP(area, in.sourceID);
    if (!tree) return Fail(Code::kInvalid, fmt::format("FA index area {} has no graph", area));
    b.indexed[area] = std::move(tree);
  }
  if (b.indexed.empty()) return Fail(Code::kInvalid, "FA index source has no area in requested PI/AF");
  // Counts the areas the source belongs to, not just the ones passed in areaIDs, so a narrowed
  // request does not change whether the source counts as an area border router.
  int source_areas = 0;
  for (const auto& a : src_areas)
    if (const auto* h = m.hierarchyOf(a); h && h->ProtocolInstanceID == pi && h->AddressFamily == af) ++source_areas;
  const bool source_abr = source_areas > 1;

  for (const auto& [area, tree] : b.indexed) {
    for (const auto& s : m.graphs.at(area)->StubNetworks) {
      if (!s.AreaID.empty() && s.AreaID != area)
        return Fail(Code::kInvalid, "FA index stub has inconsistent area");
      if (auto st = b.add(s.Network, area, s.DeviceID, s.Cost, 0, false); !st) return Fail(st.error());
    }
  }
  for (const auto& i : *in.interfaces.rows) {
    // Rows with neither address nor mask describe no network and are ignored.
    if (i.IPAddress.empty() && i.Mask.empty()) continue;
    if (!i.Mask.empty()) {
      if (auto st = b.add(networkOfIPMask(i.IPAddress, i.Mask), i.AreaID, i.DeviceID, i.Cost, 0, true); !st)
        return Fail(st.error());
      continue;
    }
    if (!b.indexed.contains(i.AreaID)) continue;
    auto a = ParseIPAddr(i.IPAddress);
    if (!a || a->Family != 4 || !a->Zone.empty() || i.Cost < 0 || i.Cost >= kMaxMetric)
      return Fail(Code::kInvalid, fmt::format("FA index invalid address/cost in area {}", i.AreaID));
    // Without a mask the prefix length is unknown. The address is remembered so that lookup() can
    // refuse an answer which this interface might overrule.
    idx.unmasked.push_back(v4(*a));
  }
  for (const auto& r : *in.summaries.rows) {
    if (r.DeviceID == in.sourceID) continue;
    // A border router takes summaries from the backbone alone, following the OSPF rule that
    // prevents loops between areas. Its own summaries are skipped above, as they describe routes
    // it already has.
    if (source_abr && !m.isBackboneArea(r.AreaID)) continue;
    if (auto st = b.add(r.Network, r.AreaID, r.DeviceID, r.Metric, 1, false); !st) return Fail(st.error());
  }
  for (auto& [key, list] : idx.routes) {
    // The same network can arrive as a stub and as an interface of one router. The stable sort
    // keeps insertion order for equal keys, so the stub entry, added first, survives the removal
    // of duplicates.
    std::stable_sort(list.begin(), list.end(), [](const fwdAddrRoute& a, const fwdAddrRoute& b) {
      return std::tie(a.areaID, a.anchor) < std::tie(b.areaID, b.anchor);
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const fwdAddrRoute& a, const fwdAddrRoute& b) {
                             return a.areaID == b.areaID && a.anchor == b.anchor;
                           }),
               list.end());
  }
  return idx;
}

// Filters the chosen covering routes by area type and sets the final status. It does not fall back
// to a shorter prefix when all are rejected.
fwdAddrResolution applyFwdAddrAreaPolicy(const std::vector<fwdAddrRoute>& routes, const std::string& area,
                                         const std::string& /*address*/, bool nssa, bool /*absent*/,
                                         fwdAddrResolution res) {
  bool unknown = false;
  std::vector<fwdAddrRoute> kept;
  for (const auto& r : routes) {
    const std::string& t = r.areaType;
    if (t != "normal" && t != "stub" && t != "nssa" && t != "totally_stub" && t != "totally_nssa") {
      unknown = true;
      continue;
    }
    // The "totally" types are flagged as operator-declared even if the route is then rejected,
    // since the verdict depended on that classification.
    if (t == "totally_stub" || t == "totally_nssa") mergeOnce(res.limitations, "operator_declared");
    // An address from an NSSA route must be covered by an intra-area route of that same NSSA. For
    // other external routes the cover must lie in a normal area, whether intra-area or inter-area.
    const bool survives =
        nssa ? (r.rank == 0 && r.areaID == area && (t == "nssa" || t == "totally_nssa")) : t == "normal";
    if (survives) kept.push_back(r);
  }
  res.routes.clear();
  // One unknown area type outweighs good matches: with two equal covers, one normal and one
  // unclassified, the result is unknown, not a partial match.
  if (unknown) {
    res.status = "unknown";
    res.reason = "area_type_unknown";
  } else if (!kept.empty()) {
    res.status = "route_match";
    res.reason.clear();
    res.routes = std::move(kept);
  } else {
    res.status = "no_route_in_model";
    res.reason = "area_policy_rejected";
  }
  return res;
}

fwdAddrResolution fwdAddrResolver::resolve(const store::ExternalRoute& r) {
  if (in_ == nullptr || in_->pag == nullptr) return fwdAddrResolution{};
  const bool absent = !r.FwdAddr.has_value();
  // The absent flag is part of the key because value_or maps a missing address to the same text as
  // an empty one, and the two can resolve differently.
  auto key = std::make_tuple(r.AreaID, r.FwdAddr.value_or(""), r.IsNSSA, absent);
  auto it = memo_.find(key);
  if (it == memo_.end()) it = memo_.emplace(key, lookup(r.AreaID, r.FwdAddr.value_or(""), r.IsNSSA, absent)).first;
  return it->second;
}

fwdAddrResolution fwdAddrResolver::lookup(const std::string& area, const std::string& address, bool nssa,
                                          bool absent) {
  fwdAddrResolution res;
  const PerAreaData& m = *in_->pag;
  const store::AreaHierarchy* h = m.hierarchyOf(area);
  if (h != nullptr) {
    res.piID = h->ProtocolInstanceID;
    res.af = h->AddressFamily;
  }
  if (!has(in_->areaIDs, area) || h == nullptr || h->ProtocolInstanceID.empty() || h->AddressFamily != "ipv4" ||
      !ospfProtocol(h->Protocol))
    return res;
  // If the router's own export was loaded, a missing address there means it was not observed.
  // Without such an export it is treated as zero, which points to the ASBR.
  if (absent && m.routerExported(area)) {
    res.reason = "fa_not_observed";
    return res;
  }
  if (absent || address.empty() || address == "0.0.0.0") {
    res.status = "zero";
    res.reason.clear();
    return res;
  }
  auto a = ParseIPAddr(address);
  if (!a || a->Family != 4 || !a->Zone.empty()) {
    res.reason = "invalid_forwarding_address";
    return res;
  }
  res.lookupBasis = "ospf_internal";
  res.limitations = {"rfc1583_preference_unmodelled"};
  auto& slot = indexes_[{h->ProtocolInstanceID, "ipv4"}];
  // Holds either an index or an error. A failed build is remembered too, so later lookups for this
  // instance report it without building again.
  if (!slot.first && !slot.second) {
    auto built = buildFwdAddrIndex(*in_, h->ProtocolInstanceID, "ipv4");
    if (built) {
      slot.first = std::move(*built);
    } else {
      slot.second = built.error();
    }
  }
  if (slot.second) {
    res.reason = "index_unavailable";
    res.err = slot.second;
    return res;
  }
  const fwdAddrIndex& idx = *slot.first;
  const uint32_t fa = v4(*a);
  for (int len = 32; len >= 0; --len) {
    const uint32_t net = fa & maskOf(len);
    auto it = idx.routes.find({net, len});
    if (it == idx.routes.end() || it->second.empty()) continue;
    for (uint32_t u : idx.unmasked) {
      if ((u & maskOf(len)) == net) {
        res.reason = "index_unavailable";
        res.err = Error(Code::kInvalid, "FA index has relevant interface without mask");
        return res;
      }
    }
    res.prefix = v4Text(net) + "/" + std::to_string(len);
    return applyFwdAddrAreaPolicy(it->second, area, address, nssa, absent, std::move(res));
  }
  // With no cover at all, an interface of unknown size could still be the missing one, so "no
  // route" can be claimed only if there are none.
  if (!idx.unmasked.empty()) {
    res.reason = "index_unavailable";
    res.err = Error(Code::kInvalid, "FA index has interface without mask and no known cover");
    return res;
  }
  res.status = "no_route_in_model";
  res.reason = "no_internal_cover";
  return res;
}

// Returns the priced paths and true, or an empty list and false when no correction applies. Each
// candidate points at the given route, so that route must outlive them.
std::pair<std::vector<extCandidate>, bool> fwdAddrCostCorrection::candidates(const store::ExternalRoute& r) {
  if (zeroAddress(r.FwdAddr) || in_.pag == nullptr) return {{}, false};
  const store::AreaHierarchy* h = in_.pag->hierarchyOf(r.AreaID);
  if (h == nullptr || h->Protocol != "ospfv2" || h->AddressFamily != "ipv4" || h->ProtocolInstanceID.empty())
    return {{}, false};
  if (!resolver_) resolver_ = std::make_unique<fwdAddrResolver>(&in_);
  // Counted after the checks above, so routes with a zero address or outside OSPFv2 IPv4 leave the
  // evaluation untouched.
  ++eval_.EvaluatedCandidates;
  eval_.SelectionAssumed = true;
  fwdAddrResolution res = resolver_->resolve(r);
  res.limitations.push_back("input_lifecycle_unverified");
  res.limitations.push_back("asbr_type4_unmodelled");
  for (const auto& l : res.limitations) mergeOnce(eval_.Limitations, l);

  std::vector<extCandidate> out;
  if (res.status == "route_match" && r.Metric < kMaxMetric && (r.MetricType == 1 || r.MetricType == 2)) {
    const std::string rt = routeTypeForExternal(r);
    // All or nothing: if one equal-cost cover cannot be priced or rebuilt, the others are dropped
    // too, so an incomplete equal-cost set is not presented as the full one.
    bool whole = true;
    for (const auto& cover : res.routes) {
      if (cover.cost > std::numeric_limits<int64_t>::max() - r.Metric) {
        whole = false;
        break;
      }
      auto lists = reconstructAllPaths(*cover.paths, *in_.pag, in_.sourceID, cover.anchor, cover.areaID,
                                       kMaxPathsPerCover);
      if (lists.empty()) {
        whole = false;
        break;
      }
      // Each rebuilt path becomes its own candidate, all with the cost of their cover.
      for (auto& hops : lists) {
        extCandidate c;
        c.route = &r;
        c.path.Hops = std::move(hops);
        c.path.TotalCost = cover.cost;
        c.path.RouteType = rt;
        c.path.AreaSegments = computeSegments(c.path.Hops);
        c.pathCost = cover.cost;
        // The total for type 1 comparison: cover cost 30 plus external metric 20 gives 50.
        // pathCost stays at 30, which is what a type 2 tiebreak needs.
        c.e1Total = cover.cost + r.Metric;
        c.metric = r.Metric;
        c.metricType = r.MetricType;
        c.status = "route_match";
        ForwardingAddressResolution fr;
        fr.Status = "route_match";
        fr.FwdAddr = r.FwdAddr;
        fr.LookupBasis = res.lookupBasis;
        fr.MatchedPrefix = res.prefix;
        fr.RouteType = cover.rank == 1 ? "inter_area" : "intra_area";
        fr.AreaID = cover.areaID;
        fr.ProtocolInstanceID = res.piID;
        fr.IGPCost = cover.cost;
        fr.NetworkCost = cover.networkCost;
        fr.Limitations = res.limitations;
        c.resolution = std::move(fr);
        out.push_back(std::move(c));
      }
    }
    if (!whole) out.clear();
  }
  if (!out.empty()) return {std::move(out), true};
  ++eval_.UnknownCandidates;
  // A successful match has an empty reason, so a match whose paths could not be used is recorded
  // as index_unavailable.
  mergeOnce(eval_.Reasons, res.reason.empty() ? "index_unavailable" : res.reason);
  return {{}, false};
}

// Does nothing if no candidate was evaluated or there is no forward path, which leaves results
// without forwarding addresses unchanged.
void fwdAddrCostCorrection::finish(PathResult* result) const {
  if (result == nullptr || eval_.EvaluatedCandidates == 0 || !result->ForwardPath) return;
  result->FwdAddrEvaluation = eval_;
  PathInfo& fwd = *result->ForwardPath;
  appendCaveat(&fwd,
               "External forwarding-address costs use retained topology data; withdrawn networks may remain in the "
               "model until existing updates and cleanup take effect. Installed forwarding is not verified.");
  if (eval_.UnknownCandidates > 0)
    appendCaveat(&fwd,
                 "Some forwarding addresses have no usable covering route in the loaded model; their existing "
                 "forwarding assumptions are retained.");
  // The resolution supersedes the older status fields. Clearing them keeps the answer from
  // carrying two verdicts on the same address.
  if (fwd.ExternalRoute && fwd.ExternalRoute->FwdAddrResolution) {
    fwd.ExternalRoute->FwdAddrStatus.clear();
    fwd.ExternalRoute->ECMPFwdAddrStatuses.reset();
  }
}

}  // namespace lantix::paths
