/*
 * Builds one end-to-end path between devices in two different ASes by joining an IGP segment per
 * AS with the eBGP transitions between them. stitchCrossDomainPath settles the chain of ASes and
 * the first border, then walks the chain: findTransition picks the exit of the current AS,
 * igpSegmentPathToAddress computes the hops up to it, and an assembly collects hops, segments and
 * explanation steps. Segments refer to hops by index, so the walk must add them in travel order. A
 * failure inside the source AS yields no path, while a later one keeps what is known and records
 * the remaining ASes as opaque.
 */
#include "internal/paths/crossdomain_stitch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "internal/paths/bgp_exit.h"
#include "internal/paths/coverage.h"
#include "internal/paths/crossdomain_l2.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/eigrp_path.h"
#include "internal/paths/paths.h"
#include "internal/paths/stitch_notes.h"

namespace lantix::paths {

namespace {

const char* const kNoVisibility = "no visibility inside this domain";
// Added to the note of each segment from assembly::unconfirmedFrom onwards.
const char* const kEigrpDowngrade =
    "This domain depends on EIGRP next-hop or exit choices whose installation is not established by the retained "
    "routing-table data";

// A refused history lookup is not the same as "no route": borderRank turns it into proceed =
// false, which ends the whole selection instead of trying the next border.
bool historyRefused(const std::optional<PathInfo>& w) {
  return w && (w->Terminated == "history_unavailable" || w->Terminated == "history_read_error");
}

// A segment the stitcher can build on.
bool accepted(const std::optional<PathInfo>& s) {
  // Observed EIGRP returns before the cost test, so it needs hops and delivery but its TotalCost
  // is not looked at. A chain must be delivered as well. For everything that remains a negative
  // TotalCost means there is no path.
  if (!s) return false;
  if (s->IGPRouteType == "eigrp-observed") return !s->Hops.empty() && s->Terminated == "delivered";
  if (s->PathModel == "chain" && s->Terminated != "delivered") return false;
  return s->TotalCost >= 0;
}

// Describes the session on the hop where the path enters asn; prev is the AS being left. A null
// annotation leaves the layer-2 fields at their defaults.
EBGPHopInfo ebgpHop(uint32_t prev, uint32_t asn, const std::string& evidence, const std::string& rs_name,
                    const std::string& rs_device, const l2Annotation* a) {
  EBGPHopInfo e;
  e.LocalAS = prev;
  e.PeerAS = asn;
  e.Evidence = evidence;
  e.RSName = rs_name;
  e.RSDeviceID = rs_device;
  if (a != nullptr) {
    // Ports and age go together and are copied only when one direct link is known; fabric details
    // are copied even without ports.
    if (!a->localPort.empty()) {
      e.LocalPort = a->localPort;
      e.PeerPort = a->peerPort;
      e.L2AgeSecs = a->ageSecs;
    }
    e.L2Fabric = a->fabric;
    e.L2Bound = a->bound;
    e.TransitFabric = a->transitFabric;
  }
  return e;
}

// What one stitching call has built so far.
class assembly {
 public:
  explicit assembly(const PerAreaData& m) : m_(m) {}

  // Steps are numbered from 1 in call order, so the order of calls is the order of the
  // explanation.
  void step(std::string description, std::string detail) {
    steps.push_back({counter++, std::move(description), std::move(detail)});
  }

  // Appends a computed segment's hops and the DomainSegment that indexes them. With 3 hops stored,
  // a segment of 3 new devices gets StartHop 3 and EndHop 5. A prev of 0 marks the source segment,
  // which was not entered over eBGP.
  void traced(const PathInfo& s, uint32_t asn, const std::string& confidence, const std::string& evidence,
              uint32_t prev, const l2Annotation* a, const std::string& rs_name, const std::string& rs_device) {
    // The size before the push is this segment's own index; only the first unconfirmed segment is
    // remembered, as those after it depend on it.
    if (s.eigrpUnconfirmed && unconfirmedFrom < 0) unconfirmedFrom = static_cast<int>(segments.size());
    const int start = static_cast<int>(hops.size());
    models.insert(s.PathModel);
    if (!s.Caveat.empty()) addUnique(caveats, fmt::format("AS {}: {}", asn, s.Caveat));
    if (!s.ModelNote.empty()) addUnique(notes, fmt::format("AS {}: {}", asn, s.ModelNote));
    for (size_t i = 0; i < s.Hops.size(); ++i) {
      PathHop h = s.Hops[i];
      if (i == 0) {
        if (prev != 0) {
          h.EBGPHop = ebgpHop(prev, asn, evidence, rs_name, rs_device, a);
          h.Cost = s.IGPRouteType == "eigrp-observed" ? -1 : 0;
        }
        // A device that already ends the hop list is not repeated; it stays in the range of the
        // segment that added it.
        if (!hops.empty() && hops.back().DeviceID == h.DeviceID) continue;
      }
      hops.push_back(std::move(h));
    }
    DomainSegment d;
    d.ASN = asn;
    d.StartHop = start;
    d.EndHop = static_cast<int>(hops.size()) - 1;
    d.SegmentCost = s.TotalCost;
    d.Confidence = confidence;
    d.EigrpHistory = s.EigrpHistoryJSON;
    if (s.IGPRouteType == "eigrp-observed" && !s.Hops.empty()) {
      d.SegmentFD = s.Hops.front().FD;
      d.SegmentCD = s.Hops.front().CD;
    }
    // If no hop was added, EndHop is one below StartHop (3 and 2, say); both become -1, which the
    // loop below and applyTECaveat read as "no hops".
    if (d.EndHop < d.StartHop) d.StartHop = d.EndHop = -1;
    std::set<std::string> labels;
    // Names come from the first hop whose hierarchy record has an AS name, while labels are
    // gathered from the whole range. The set makes them unique and sorted, so Instance does not
    // depend on hop order.
    for (int i = d.StartHop; i >= 0 && i <= d.EndHop && i < static_cast<int>(hops.size()); ++i) {
      const auto* h = m_.hierarchyOf(hops[i].AreaID);
      if (h == nullptr) continue;
      if (d.ASName.empty()) {
        d.ASName = h->ASName;
        d.NetworkName = h->NetworkName;
      }
      if (auto l = h->InstanceLabel(); !l.empty()) labels.insert(l);
    }
    d.Instance = fmt::format("{}", fmt::join(labels, ", "));
    if (d.ASName.empty()) asNames(asn, &d.ASName, &d.NetworkName);
    segments.push_back(std::move(d));
  }

  // Records an AS without hops and explains it in a step. The given note is used only if a
  // hierarchy record carries the AS number; otherwise the note tells the user that the AS is out
  // of scope.
  void opaque(uint32_t asn, const std::string& note) {
    DomainSegment d;
    d.ASN = asn;
    d.Confidence = "opaque";
    if (asNames(asn, &d.ASName, &d.NetworkName)) {
      d.Note = note;
    } else {
      d.Note = fmt::format(
          "AS {} has no areas in the selected scope — include its areas to trace through this domain", asn);
    }
    step(fmt::format("AS {}: opaque", asn), d.Note);
    segments.push_back(std::move(d));
  }

  // Keeps the one device known in an AS whose further course is unknown: a single hop, with
  // StartHop equal to EndHop. Unlike opaque() it adds no step, so the caller writes one where it
  // is wanted.
  void entryOnly(const std::string& entry, uint32_t asn, uint32_t prev, const std::string& evidence,
                 const l2Annotation* a, const std::string& rs_name, const std::string& rs_device,
                 const std::string& note) {
    const auto& areas = m_.areasOf(entry);
    const std::string area = areas.empty() ? "" : areas.front();
    PathHop h = makeHop(m_, entry, "", 0, area);
    h.EBGPHop = ebgpHop(prev, asn, evidence, rs_name, rs_device, a);
    hops.push_back(std::move(h));
    DomainSegment d;
    d.ASN = asn;
    d.StartHop = d.EndHop = static_cast<int>(hops.size()) - 1;
    d.Confidence = "opaque";
    d.Note = note;
    if (const auto* r = m_.hierarchyOf(area)) {
      d.ASName = r->ASName;
      d.NetworkName = r->NetworkName;
      d.Instance = r->InstanceLabel();
    } else {
      asNames(asn, &d.ASName, &d.NetworkName);
    }
    segments.push_back(std::move(d));
  }

  // Adds a step only if the segment crosses areas whose topology was router-exported; otherwise it
  // does nothing.
  void routerExported(uint32_t asn, const PathInfo& s) {
    if (s.AreaSegments.empty()) return;
    const auto labels = routerExportedAreaLabels(&m_, &s);
    if (labels.empty()) return;
    step(fmt::format("AS {}: router-exported topology", asn),
         fmt::format("this segment rides topology learned over BGP-LS ({} {}) — the exporter re-expressed its own "
                     "database; Lantix did not read the database itself",
                     labels.size() == 1 ? "area" : "areas", fmt::join(labels, ", ")));
  }

  std::vector<PathHop> hops;
  std::vector<DomainSegment> segments;
  std::vector<RouteStep> steps;
  std::vector<std::string> caveats, notes;
  std::set<std::string> models;
  // Index of the first segment resting on an unconfirmed EIGRP choice, or -1 if there is none.
  int unconfirmedFrom = -1;

 private:
  static void addUnique(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  // The names of an AS from a hierarchy record carrying its number; of several, the
  // record of the smallest area ID, so that the answer does not depend on map order.
  bool asNames(uint32_t asn, std::string* as_name, std::string* network_name) const {
    if (!m_.areaHierarchy) return false;
    const store::AreaHierarchy* pick = nullptr;
    const std::string* pick_area = nullptr;
    for (const auto& [area, h] : *m_.areaHierarchy) {
      if (h.ASN != asn) continue;
      if (pick == nullptr || area < *pick_area) {
        pick = &h;
        pick_area = &area;
      }
    }
    // On failure the outputs stay untouched, so callers keep their empty names.
    if (pick == nullptr) return false;
    *as_name = pick->ASName;
    *network_name = pick->NetworkName;
    return true;
  }

  // Held by reference, so the PerAreaData must outlive the assembly.
  const PerAreaData& m_;
  int counter = 1;
};

}  // namespace

// The tier decides before the value, because the values of the two tiers have different units. An
// SPF cost of 500 (tier true) beats an EIGRP path of 2 hops (tier false). The comparison is
// strict, so on a tie the earlier candidate stays.
bool betterRank(const borderRankValue& r, const borderRankValue& best) {
  if (!r.valid) return false;
  if (r.tier != best.tier) return r.tier;
  return r.value < best.value;
}

// Ranks a border by its distance from the device: SPF cost in the upper tier, or the hop count of
// an observed EIGRP path in the lower one. An unreachable border comes back invalid but with
// proceed still true, so the caller goes on to the next.
borderRankValue borderRank(const Context& ctx, store::Store& st, const PerAreaData& m, const std::string& from,
                           const std::string& border) {
  PathInfo p = computeAreaAwarePathAnchored(m, from, border, {});
  if (p.TotalCost >= 0) return {true, p.TotalCost, true, true};
  if (!m.eigrpAreas.empty()) {
    auto w = eigrpObservedPathInfoToAddress(ctx, st, m, from, m.routerIDOf(border));
    if (historyRefused(w)) return {false, INT64_MAX, false, false};
    if (w && !w->Hops.empty()) return {false, static_cast<int64_t>(w->Hops.size()), true, true};
  }
  return {false, INT64_MAX, false, true};
}

// Looks for an AS in the middle that both sides peer with and whose own RIB reaches the
// destination through the target AS. The second result tells the caller how to go on: true without
// a transition means nothing was found here and weaker evidence may be tried, false means the
// selection must stop.
std::pair<std::optional<stitchTransition>, bool> rsTransition(const Context& ctx, store::Store& st,
                                                              const PerAreaData& m,
                                                              const std::vector<interDomainEdge>& edges,
                                                              const std::string& from, uint32_t target,
                                                              const std::string& lookup, Time at,
                                                              const logging::Logger* log) {
  std::map<uint32_t, std::vector<std::string>> candidates;
  std::map<uint32_t, std::set<std::string>> target_peers;
  for (const auto& e : edges) {
    const uint32_t own = deviceASN(m, e.fromDevice);
    // Skips edges with an unknown AS on either end, sessions inside one AS, and direct sessions to
    // the target, which findTransition handles itself.
    if (e.peerASN == 0 || e.peerASN == target || own == e.peerASN || own == 0) continue;
    if (shareInstance(m, e.fromDevice, from)) {
      candidates[e.peerASN].push_back(e.fromDevice);
    } else if (own == target) {
      target_peers[e.peerASN].insert(e.fromDevice);
    }
  }
  // The map is ordered, so candidates are tried by ascending AS number and the first that
  // qualifies wins.
  std::vector<int64_t> servers;
  for (const auto& [x, c] : candidates)
    if (auto it = target_peers.find(x); it != target_peers.end() && !it->second.empty()) servers.push_back(x);
  if (servers.empty()) return {std::nullopt, true};
  auto ids = st.ListASIDsByNumbers(ctx, servers);
  // A failed lookup is only logged; session evidence may still give a transition.
  if (!ids) {
    if (log) log->Warn("cross-domain stitch: RS AS lookup failed", {logging::Err(ids.error())});
    return {std::nullopt, true};
  }
  for (int64_t x64 : servers) {
    const uint32_t x = static_cast<uint32_t>(x64);
    auto id = ids->find(x64);
    if (id == ids->end() || id->second.empty()) continue;
    auto sel = selectBGPBestPathByIGPCostEvidence(ctx, st, m, lookup, from, {{id->second}, at, false});
    if (!sel.made) return {std::nullopt, false};
    if (!sel.best) continue;
    // A route server may leave its own AS out of the path, so both forms count. With x = 65000 and
    // target = 65020, paths starting "65020" or "65000 65020" qualify, but "65010 65020" does not.
    const auto chain = parseASChain(sel.best->ASPath, 0);
    const bool qualifies = (!chain.empty() && chain[0] == target) ||
                           (chain.size() >= 2 && chain[0] == x && chain[1] == target);
    if (!qualifies) continue;
    borderRankValue best;
    std::string border;
    for (const auto& c : candidates[x]) {
      auto r = borderRank(ctx, st, m, from, c);
      if (!r.proceed) return {std::nullopt, false};
      if (betterRank(r, best)) {
        best = r;
        border = c;
      }
    }
    if (border.empty()) continue;
    std::string entry;
    const std::string nh = sel.best->NextHopDeviceID.value_or("");
    // The next hop names the entry device if it lies in the target AS. Failing that, a sole peer
    // of x in the target AS is unambiguous; with several there is no way to choose, and the next
    // server is tried.
    if (!nh.empty() && deviceASN(m, nh) == target) {
      entry = nh;
    } else if (target_peers[x].size() == 1) {
      entry = *target_peers[x].begin();
    } else {
      continue;
    }
    std::string name;
    if (auto d = st.GetDevice(ctx, sel.best->DeviceID); d && !d->Hostname.empty()) name = d->Hostname;
    if (name.empty()) name = fmt::format("AS {} route server", x);
    return {stitchTransition{border, entry, "bmp-rib-rs", name, sel.best->DeviceID}, true};
  }
  return {std::nullopt, true};
}

// Tries three kinds of evidence from strongest to weakest: the RIB of the device's own AS, a route
// server's RIB, then established sessions ranked by distance. No result means that the exit
// towards the target is unknown.
std::optional<stitchTransition> findTransition(const Context& ctx, store::Store& st, const PerAreaData& m,
                                               const std::vector<interDomainEdge>& edges, uint32_t target,
                                               const std::string& from, const std::string& lookup, Time at,
                                               const logging::Logger* log) {
  const auto as_ids = deviceASIDs(m, from);
  if (!as_ids.empty()) {
    auto sel = selectBGPBestPathByIGPCostEvidence(ctx, st, m, lookup, from, {as_ids, at, false});
    // A selection that could not be made ends the search; falling through to weaker evidence could
    // name an exit that the RIB would contradict.
    if (!sel.made) return std::nullopt;
    if (sel.best && shareInstance(m, sel.best->DeviceID, from)) {
      const std::string nh = sel.best->NextHopDeviceID.value_or("");
      if (!nh.empty() && m.hasDevice(nh)) {
        // The next hop is already in the target AS, so the device holding the path is the border
        // and the next hop is the entry.
        if (deviceASN(m, nh) == target) return stitchTransition{sel.best->DeviceID, nh, "bmp-rib", "", ""};
        // The next hop is inside the same instance, as with next-hop-self, so it is the real
        // border, and the far end has to come from one of its sessions.
        if (shareInstance(m, nh, from)) {
          for (const auto& e : edges)
            if (e.fromDevice == nh && e.peerASN == target && !e.toDevice.empty())
              return stitchTransition{nh, e.toDevice, e.evidence, "", ""};
          // The border is known but not its peer. The empty entry makes the stitching loop record
          // the target AS as opaque.
          return stitchTransition{nh, "", "bmp-rib", "", ""};
        }
      }
    }
  }
  // A stop from the route-server search also rules out the session fallback below.
  auto [rs, proceed] = rsTransition(ctx, st, m, edges, from, target, lookup, at, log);
  if (!proceed) return std::nullopt;
  if (rs) return rs;
  borderRankValue best;
  // Points into edges, which the caller keeps alive for the whole call.
  const interDomainEdge* kept = nullptr;
  for (const auto& e : edges) {
    if (e.peerASN != target || !shareInstance(m, e.fromDevice, from)) continue;
    auto r = borderRank(ctx, st, m, from, e.fromDevice);
    if (!r.proceed) return std::nullopt;
    if (betterRank(r, best)) {
      best = r;
      kept = &e;
    }
  }
  if (kept == nullptr) return std::nullopt;
  return stitchTransition{kept->fromDevice, kept->toDevice, kept->evidence, "", ""};
}

// Computes the hops between two devices of one AS. SPF comes first; if it finds hops and a live
// chain context exists, the hop-by-hop forwarding chain may replace it. EIGRP is consulted only
// when SPF finds no hops. The result may be empty or undelivered, so callers must check it with
// accepted().
std::optional<PathInfo> igpSegmentPathToAddress(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                ChainContext* chain, const std::string& from, const std::string& to,
                                                const std::string& address) {
  PathInfo p = computeAreaAwarePathAnchored(m, from, to, {});
  relabelISISPath(&m, &p);
  if (chain != nullptr && !chain->simulationSPF && !p.Hops.empty()) {
    const std::string code = chainPreflight(m, from, to);
    if (code.empty()) return chain->chainOrSPF(from, to, std::move(p)).path;
    // The chain cannot be built here, so the SPF path stays and its note says why; the stitcher
    // later turns that note into an explanation step.
    p.PathModel = "spf";
    if (p.ModelNote.empty()) p.ModelNote = chainFallbackDetail(code);
    return p;
  }
  if (!p.Hops.empty()) return p;
  if (!deviceInEigrpScope(m, from)) return p;
  // A supplied EIGRP callback replaces the store lookup completely, even if it finds nothing. The
  // touched flag accumulates over the segments of one path.
  if (chain != nullptr && chain->eigrpSegment) {
    auto [path, touched] = chain->eigrpSegment(ctx, from, to);
    chain->eigrpTouched = chain->eigrpTouched || touched;
    return path;
  }
  if (!address.empty()) {
    auto w = eigrpObservedPathInfoToAddress(ctx, st, m, from, address);
    // Delivery to an address proves only that its subnet was reached. If the last hop is another
    // device on that subnet, the path is kept with a caveat.
    if (w && w->Terminated == "delivered" && !w->Hops.empty() && w->Hops.back().DeviceID != to)
      appendCaveat(&*w, "EIGRP reaches the destination subnet; the final hop to the selected device is not verified");
    return w;
  }
  auto w = eigrpObservedPathInfoToAddress(ctx, st, m, from, m.routerIDOf(to));
  // With no EIGRP answer either, the hopless SPF result goes back for accepted() to judge.
  if (w) return w;
  return p;
}

// Marks segments that cross a TE tunnel head-end, since the IGP path shown may not be the one
// traffic takes there. A failed lookup leaves the segments unchanged.
void applyTECaveat(const Context& ctx, store::Store& st, const PerAreaData& m, const std::vector<PathHop>& hops,
                   std::vector<DomainSegment>& segments, const logging::Logger* log) {
  if (hops.empty()) return;
  std::vector<std::string> devices;
  std::unordered_set<std::string> seen;
  for (const auto& h : hops)
    if (seen.insert(h.DeviceID).second) devices.push_back(h.DeviceID);
  auto heads = st.ListMPLSTunnelHeadendDevices(ctx, devices);
  if (!heads) {
    if (log) log->Warn("stitched path: TE head-end lookup failed — skipping caveat", {logging::Err(heads.error())});
    return;
  }
  if (heads->empty()) return;
  for (auto& s : segments) {
    if (s.StartHop < 0) continue;
    for (int i = s.StartHop; i <= s.EndHop && i < static_cast<int>(hops.size()); ++i) {
      if (!heads->contains(hops[i].DeviceID)) continue;
      // Only "resolved" is lowered; a weaker confidence stays as it is.
      if (s.Confidence == "resolved") s.Confidence = "inferred";
      const std::string text =
          fmt::format("IGP shortest path; TE steering may differ (TE tunnel head-end on {})",
                      resolveLabel(m, hops[i].DeviceID));
      if (s.Note.empty()) {
        s.Note = text;
      } else if (s.Note.find("TE steering") == std::string::npos) {
        s.Note += "; " + text;
      }
      // One head-end is enough for a segment, so the note names the first one along the path.
      break;
    }
  }
}

std::optional<PathInfo> stitchCrossDomainPath(const Context& ctx_in, store::Store& st, const PerAreaData& m,
                                              ChainContext* chain, const std::string& source, const ASPairs& pairs,
                                              const std::string& dest, const std::string& target_addr,
                                              const std::vector<interDomainEdge>& edges, Time at,
                                              const logging::Logger* log) {
  // This derived context must go to the calls below, since the EIGRP history attached to the
  // result is read from it at the end.
  const Context ctx = withEigrpResolver(ctx_in, st, at);
  if (m.routerIDOf(dest).empty() || !m.areaHierarchy || m.areaHierarchy->empty()) return std::nullopt;
  const std::string lookup = target_addr.empty() ? m.routerIDOf(dest) : target_addr;
  const auto src_ids = deviceASIDs(m, source);
  const auto dst_ids = deviceASIDs(m, dest);
  const uint32_t src_as = deviceASN(m, source), dst_as = deviceASN(m, dest);
  // Stitching needs two known and different AS numbers.
  if (src_ids.empty() || src_as == 0 || dst_as == 0 || src_as == dst_as) return std::nullopt;
  auto name = [&](const std::string& d) { return resolveLabel(m, d); };

  // The chain of ASes after the source AS, ending at the destination AS.
  auto sel = selectBGPBestPathByIGPCostEvidence(ctx, st, m, lookup, source, {src_ids, at, true});
  // Three outcomes follow: no selection ends the call, a best path gives the chain directly, and a
  // selection without a best path falls back to what other ASes have seen.
  if (!sel.made) return std::nullopt;
  // Drops everything behind the first occurrence of the destination AS; a chain without it is
  // returned unchanged.
  auto cut = [&](std::vector<uint32_t> c) {
    if (auto it = std::find(c.begin(), c.end(), dst_as); it != c.end()) c.erase(it + 1, c.end());
    return c;
  };
  std::vector<uint32_t> walk;
  std::string chain_label;
  if (sel.best) {
    if (!m.hasDevice(sel.best->DeviceID)) return std::nullopt;
    walk = parseASChain(sel.best->ASPath, dst_as);
    if (walk.empty()) return std::nullopt;
  } else {
    bool found = false;
    auto far = findASPathToASN(ctx, st, dst_ids, src_as, at);
    if (!far) {
      if (log) log->Warn("cross-domain stitch: far-side AS-path lookup failed", {logging::Err(far.error())});
    } else if (!far->empty()) {
      // This path was seen from the destination towards the source, so it is turned round. With
      // source 10 and destination 30, a far path "25 20 10" loses the 10, is reversed to 20, 25
      // and gains 30, giving the walk 20, 25, 30.
      auto c = parseASChain(*far, src_as);
      if (c.empty() || c.back() != src_as) return std::nullopt;
      c.pop_back();
      std::reverse(c.begin(), c.end());
      c.push_back(dst_as);
      walk = cut(std::move(c));
      chain_label = "chain observed from the far side";
      found = true;
    }
    if (!found) {
      auto through = findASPathThroughASNs(ctx, st, src_as, dst_as, at);
      if (!through) {
        if (log)
          log->Warn("cross-domain stitch: through-vantage AS-path lookup failed", {logging::Err(through.error())});
        return std::nullopt;
      }
      if (through->empty()) return std::nullopt;
      // Last resort: a path seen elsewhere that passes through both ASes; only the stretch between
      // them is used.
      walk = cut(chainBetweenASNs(*through, src_as, dst_as));
      if (walk.empty()) return std::nullopt;
      chain_label = "chain proven by a third-party vantage";
    }
  }
  // A best path whose AS path never reaches the destination AS leaves the chain open:
  // the walk ends at its last AS with the exit towards the destination AS unknown.
  const bool open_end = std::find(walk.begin(), walk.end(), dst_as) == walk.end();
  // After this the walk holds the destination AS and cannot be empty. An open walk 20, 25 becomes
  // 20, 25, 30: the loop then skips the exit search in 25, keeps its entry hop and records 30 as
  // opaque.
  if (open_end) walk.push_back(dst_as);

  assembly as(m);
  // An unconfirmed exit from the source AS puts the whole path in doubt, from segment 0 on.
  as.unconfirmedFrom = sel.unconfirmed ? 0 : -1;
  l2AnnotCache l2(st, log);
  bool rid_flag = false, l2_flag = false;

  // The first border.
  uint32_t prev = src_as;
  size_t idx = 0;
  uint32_t cur = walk[0];
  std::string border, entry, evidence, rs_name, rs_device, src_confidence;
  if (sel.best) {
    const auto& bp = *sel.best;
    std::string detail = fmt::format("{} holds {} for {} (AS path: {})", name(bp.DeviceID), bp.Prefix, lookup, bp.ASPath);
    if (sel.unconfirmed)
      detail +=
          "; EIGRP exit selection is unconfirmed; the observed candidate chain or fallback does not establish the "
          "installed exit, so subsequent domains are conditional on that exit";
    as.step("BGP border selection", detail);
    border = bp.DeviceID;
    evidence = "bmp-rib";
    const std::string nh = bp.NextHopDeviceID.value_or("");
    // The next hop is the entry only if it lies in the first AS of the walk. Otherwise a session
    // of the border to that AS supplies the entry, and its evidence replaces the RIB's; with
    // neither, entry stays empty.
    if (!nh.empty() && m.hasDevice(nh) && deviceASN(m, nh) == cur) {
      entry = nh;
    } else {
      for (const auto& e : edges)
        if (e.fromDevice == border && e.peerASN == cur && !e.toDevice.empty()) {
          entry = e.toDevice;
          evidence = e.evidence;
          break;
        }
    }
    src_confidence = "resolved";
  } else {
    auto t = findTransition(ctx, st, m, edges, cur, source, lookup, at, log);
    if (!t) return std::nullopt;
    border = t->border;
    entry = t->entry;
    evidence = t->evidence;
    rs_name = t->rsName;
    rs_device = t->rsDeviceID;
    if (!rs_name.empty()) {
      as.step("Border from route-server evidence",
              fmt::format("no RIB coverage in AS {} — route server {}'s RIB reaches the destination via AS {}, and {} "
                          "peers with it ({})",
                          src_as, rs_name, cur, name(border), chain_label));
    } else {
      as.step("Border from session evidence",
              fmt::format("no RIB coverage in AS {} — {} has an established eBGP session toward AS {} ({})", src_as,
                          name(border), cur, chain_label));
    }
    src_confidence = "inferred";
  }

  // The source segment.
  auto s = igpSegmentPathToAddress(ctx, st, m, chain, source, border, "");
  // Without a path to the first border there is nothing to build on, so the call ends here instead
  // of returning a partial path.
  if (!accepted(s)) return std::nullopt;
  as.traced(*s, src_as, src_confidence, "", 0, nullptr, "", "");
  as.step(fmt::format("AS {}: IGP segment", src_as),
          fmt::format("{} → {}, cost {}", name(source), name(border), s->TotalCost));
  as.routerExported(src_as, *s);

  // Explains a gap when the only evidence for an AS pair is a session that history does not
  // record.
  auto live_only = [&](uint32_t a, uint32_t b) {
    if (!pairs.contains({a, b})) return;
    as.step(fmt::format("AS {} → {}: session evidence is live-only", a, b),
            "the only session evidence for this transition is SNMP-discovered (BGP4-MIB) — SNMP sessions are not "
            "recorded in history, so they cannot prove the transition at the selected time");
  };
  auto opaque_after = [&](size_t i) {
    for (size_t k = i + 1; k < walk.size(); ++k) as.opaque(walk[k], kNoVisibility);
  };

  // The transitions, AS by AS.
  while (true) {
    // On each pass cur is walk[idx], prev is the AS before it, border is the last device in prev
    // and entry the first in cur. An empty entry means the session's far end is unknown, so the
    // trace stops here.
    if (entry.empty()) {
      live_only(prev, cur);
      as.opaque(cur, fmt::format("entry point unknown (no resolvable next-hop after {})", name(border)));
      opaque_after(idx);
      break;
    }
    std::string border_addr, entry_addr;
    // An edge may have been recorded from either end; in the reverse case the local and peer
    // addresses swap roles.
    for (const auto& e : edges) {
      if (e.fromDevice == border && e.toDevice == entry) {
        border_addr = e.localIP;
        entry_addr = e.peerIP;
        break;
      }
      if (e.fromDevice == entry && e.toDevice == border) {
        border_addr = e.peerIP;
        entry_addr = e.localIP;
        break;
      }
    }
    std::optional<l2Annotation> ann = l2TransitAnnotation(ctx, l2, border, entry, border_addr, entry_addr, Now());
    // Across a route server the border and entry do not peer directly, so wiring between them
    // would not describe this session.
    if (!rs_name.empty()) ann.reset();
    const l2Annotation* a = ann ? &*ann : nullptr;
    as.step(fmt::format("eBGP transition {} → {}", prev, cur),
            transitionDetail(name(border), name(entry), evidence, rs_name, a));
    if (evidence.find("+rid") != std::string::npos) rid_flag = true;
    if (a != nullptr) l2_flag = true;

    if (cur == dst_as) {
      // The final segment.
      const bool hand_on = at == Time{} && target_addr.find(':') != std::string::npos;
      // The address is handed on only for a live query with an IPv6 target; otherwise it stays
      // empty and an EIGRP lookup aims at the router ID of dest.
      const std::string addr = hand_on ? target_addr : "";
      auto f = igpSegmentPathToAddress(ctx, st, m, chain, entry, dest, addr);
      if (accepted(f)) {
        as.traced(*f, dst_as, evidence == "bmp-rib" ? "resolved" : "inferred", evidence, prev, a, rs_name, rs_device);
        // An EIGRP path towards an address can end on a device other than dest, so the step names
        // the last hop reached.
        if (!addr.empty() && f->IGPRouteType == "eigrp-observed") {
          as.step(fmt::format("AS {}: IGP segment", dst_as),
                  fmt::format("{} → {}, toward {}, cost {}", name(entry), name(f->Hops.back().DeviceID), addr,
                              f->TotalCost));
        } else {
          as.step(fmt::format("AS {}: IGP segment", dst_as),
                  fmt::format("{} → {}, cost {}", name(entry), name(dest), f->TotalCost));
        }
        as.routerExported(dst_as, *f);
      } else {
        as.opaque(dst_as, fmt::format("entered at {} but no IGP path to {} within the domain", name(entry), name(dest)));
      }
      break;
    }

    // cur is not the destination AS here and the walk contains that AS further on, so idx + 1 is
    // in range.
    const uint32_t next = walk[idx + 1];
    std::optional<stitchTransition> t;
    if (!(open_end && idx + 2 == walk.size())) t = findTransition(ctx, st, m, edges, next, entry, lookup, at, log);
    if (!t) {
      as.entryOnly(entry, cur, prev, evidence, a, rs_name, rs_device,
                   fmt::format("entered at {}; exit toward AS {} unknown — no session data", name(entry), next));
      live_only(cur, next);
      as.step(fmt::format("AS {}: exit unknown", cur),
              fmt::format("no RIB or session evidence toward AS {} — remaining chain is opaque", next));
      opaque_after(idx);
      break;
    }
    auto seg = igpSegmentPathToAddress(ctx, st, m, chain, entry, t->border, "");
    if (!accepted(seg)) {
      as.entryOnly(entry, cur, prev, evidence, a, rs_name, rs_device,
                   fmt::format("entered at {}; no IGP path to border {}", name(entry), name(t->border)));
      opaque_after(idx);
      break;
    }
    // Both ends of the segment must come from the RIB: a RIB entry with a session-based exit is
    // still only inferred.
    const std::string confidence = evidence == "bmp-rib" && t->evidence == "bmp-rib" ? "resolved" : "inferred";
    as.traced(*seg, cur, confidence, evidence, prev, a, rs_name, rs_device);
    as.step(fmt::format("AS {}: IGP segment", cur),
            fmt::format("{} → {}, cost {}", name(entry), name(t->border), seg->TotalCost));
    as.routerExported(cur, *seg);
    // Moves the transition just found into place for the next pass; prev has to take the old cur
    // before cur advances.
    border = t->border;
    entry = t->entry;
    evidence = t->evidence;
    rs_name = t->rsName;
    rs_device = t->rsDeviceID;
    prev = cur;
    cur = next;
    ++idx;
  }

  // Finishing.
  if (as.unconfirmedFrom >= 0) {
    // With unconfirmedFrom at 1 of 3 segments, segments 1 and 2 are lowered and get the note,
    // while 0 keeps its confidence. Opaque segments get the note too.
    for (size_t i = static_cast<size_t>(as.unconfirmedFrom); i < as.segments.size(); ++i) {
      auto& d = as.segments[i];
      if (d.Confidence == "resolved") d.Confidence = "inferred";
      d.Note = d.Note.empty() ? std::string(kEigrpDowngrade) : d.Note + "; " + kEigrpDowngrade;
    }
  }
  // Runs only for live queries, because the tunnel lookup takes no time argument.
  if (at == Time{}) applyTECaveat(ctx, st, m, as.hops, as.segments, log);
  const std::string showing =
      "Showing the source's own shortest-path view, which every intermediate router may legitimately disagree "
      "with. ";
  for (const auto& note : as.notes) {
    // Notes were stored as "AS 65001: text", so splitting at the first ": " moves the AS into the
    // step's title.
    const size_t colon = note.find(": ");
    if (colon == std::string::npos || colon == 0) {
      as.step("Hop-by-hop forwarding chain unavailable", showing + note);
    } else {
      as.step(note.substr(0, colon) + ": hop-by-hop forwarding chain unavailable", showing + note.substr(colon + 2));
    }
  }
  if (at != Time{}) {
    if (rid_flag)
      as.step("Time travel: entry resolved via current router-id",
              "an eBGP entry was resolved through the session's advertised router-id; identity attributes "
              "(router-id, local address) are not historized and were borrowed from the live session record");
    if (l2_flag)
      as.step("Time travel: L2 detail is live",
              "L2/port annotations on this path reflect current LLDP/CDP wiring, not the selected time — L2 "
              "adjacency is not historized");
  }
  // If every attempt to place a device failed, there is no path to show.
  if (as.hops.empty()) return std::nullopt;
  PathInfo out;
  out.Hops = std::move(as.hops);
  // Metrics of different IGPs do not add up, so the total stays -1 and each domain segment carries
  // its own cost.
  out.TotalCost = -1;
  // Must follow the move above: the hops now live in out, and as.hops can no longer be relied on.
  out.AreaSegments = computeSegments(out.Hops);
  out.DomainSegments = std::move(as.segments);
  out.Explanation = std::move(as.steps);
  out.Caveat = fmt::format("{}", fmt::join(as.caveats, "; "));
  out.ModelNote = fmt::format("{}", fmt::join(as.notes, "; "));
  if (auto h = eigrpHistoryFromContext(ctx)) out.EigrpHistoryJSON = std::make_shared<const nlohmann::ordered_json>(*h);
  // The path gets a model only if the traced segments agree on one; with a mix the field keeps its
  // default.
  if (as.models.size() == 1) out.PathModel = *as.models.begin();
  return out;
}

}  // namespace lantix::paths
