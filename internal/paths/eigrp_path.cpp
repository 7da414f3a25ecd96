/*
 * Turns an observed hop-by-hop walk into answers: JSON for the live and historical responses, and
 * a PathInfo with link names, equal-cost lists and caveats. The PathInfo builders end in
 * eigrpObservedPathInfoFiltered, which opens a history scope, runs the walk through the route
 * provider, lets an optional filter choose hop lists, notes the routes' evidence and then absorbs
 * the scope into the caller's context. observedHops fills the chosen device lists from the model,
 * and resolveEigrpHopLinks adds links and areas. The per-hop installation test feeds one caveat
 * text that the three answers share.
 */
#include "internal/paths/eigrp_path.h"

#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/ipaddr.h"

namespace lantix::paths {

using ojson = nlohmann::ordered_json;

// Addresses are compared after parsing, so two spellings of one IPv6 address still match. A next
// hop that does not parse, or a route without AltNextHops, counts as not installed.
bool eigrpHopInstalled(const topology::EigrpPathHop& hop) {
  if (hop.Route && topology::EigrpRouteConnected(*hop.Route)) return true;
  if (!hop.Route || hop.NextDeviceID.empty()) return false;
  auto nh = ParseIPAddr(hop.Route->NextHop);
  if (!nh) return false;
  if (!hop.Route->AltNextHops) return false;
  for (const auto& alt : *hop.Route->AltNextHops) {
    auto a = ParseIPAddr(alt.IP);
    // The address alone is not enough: the entry must also lead to the device that the walk went
    // to next.
    if (a && *a == *nh && alt.DeviceID == hop.NextDeviceID) return true;
  }
  return false;
}

std::string eigrpInstallationCaveat(const topology::EigrpObservedPath& path) {
  // A hop without a next device is where the walk ended; nothing was followed from it, so it
  // cannot raise the caveat.
  auto uninstalled = [](const std::vector<topology::EigrpPathHop>& hops) {
    for (const auto& h : hops)
      if (!h.NextDeviceID.empty() && !eigrpHopInstalled(h)) return true;
    return false;
  };
  bool any = uninstalled(path.Hops);
  for (const auto& v : path.Variants) any = any || uninstalled(v.Hops);
  if (!any) return "";
  return "EIGRP route candidates are observed, but installation of one or more followed next hops is not "
         "established by the retained routing-table data";
}

// The variants are included, so a device that lies on several hop lists is noted once for each of
// them.
void noteEigrpPathEvidence(const Context& ctx, const topology::EigrpObservedPath& path) {
  for (const auto& h : path.Hops)
    if (h.Route) noteEigrpRouteEvidence(ctx, h.DeviceID, *h.Route);
  for (const auto& v : path.Variants)
    for (const auto& h : v.Hops)
      if (h.Route) noteEigrpRouteEvidence(ctx, h.DeviceID, *h.Route);
}

ojson liveEigrpPathResponse(const topology::EigrpObservedPath& path) {
  ojson j = path;
  if (auto c = eigrpInstallationCaveat(path); !c.empty()) j["caveat"] = c;
  return j;
}

namespace {

Result<ojson> historicalHops(const std::vector<topology::EigrpPathHop>& hops) {
  ojson out = ojson::array();
  for (const auto& h : hops) {
    // Hops without a route are dropped, so "hops" can be shorter than "devices" and the two must
    // not be matched by position.
    if (!h.Route) continue;
    store::EigrpHistoricalRoute r;
    if (auto st = store::CanonicalEigrpHistoricalRoute(*h.Route, r); !st) return Fail(st.error());
    ojson hop = ojson::object();
    hop["device_id"] = h.DeviceID;
    hop["route"] = r;
    if (!h.NextDeviceID.empty()) hop["next_device_id"] = h.NextDeviceID;
    out.push_back(std::move(hop));
  }
  return out;
}

}  // namespace

Result<ojson> historicalEigrpPathResponse(const topology::EigrpObservedPath& path,
                                          const std::optional<EigrpHistory>& history) {
  ojson j = ojson::object();
  auto hops = historicalHops(path.Hops);
  if (!hops) return Fail(hops.error());
  j["hops"] = std::move(*hops);
  j["devices"] = path.Devices;
  j["complete"] = path.Complete;
  j["terminated"] = path.Terminated;
  if (!path.Variants.empty()) {
    ojson vs = ojson::array();
    for (const auto& v : path.Variants) {
      auto vh = historicalHops(v.Hops);
      if (!vh) return Fail(vh.error());
      ojson one = ojson::object();
      one["hops"] = std::move(*vh);
      one["devices"] = v.Devices;
      one["diverged_at"] = v.DivergedAt;
      vs.push_back(std::move(one));
    }
    j["variants"] = std::move(vs);
  }
  // The key is written even without a history, as null, while "caveat" and "variants" are left out
  // when empty.
  j["eigrp_history"] = history ? ojson(*history) : ojson(nullptr);
  if (auto c = eigrpInstallationCaveat(path); !c.empty()) j["caveat"] = c;
  return j;
}

void resolveEigrpHopLinks(const PerAreaData& m, std::vector<PathHop>& hops, bool ipv6) {
  if (m.eigrpGraphs.empty() || hops.size() < 2) return;
  struct Pair {
    std::string link, area;
    bool afMatch = false;
  };
  // Best link for each ordered device pair, collected over all graphs before any hop is touched.
  std::map<std::pair<std::string, std::string>, Pair> best;
  for (const auto& [area, g] : m.eigrpGraphs) {
    const store::AreaHierarchy* h = m.hierarchyOf(area);
    // An area without a hierarchy or address family is taken as matching. For an IPv4 request,
    // "ipv4" gives false == false and matches, while "ipv6" gives true == false and does not.
    const bool match = h == nullptr || h->AddressFamily.empty() || ((h->AddressFamily == "ipv6") == ipv6);
    for (const auto& l : g->Links) {
      // Stored under both directions, because the walk may cross a link from its destination end
      // to its source end.
      for (const auto& key : {std::pair{l.SourceDeviceID, l.DestDeviceID}, std::pair{l.DestDeviceID, l.SourceDeviceID}}) {
        auto it = best.find(key);
        // A matching family beats a smaller ID, and IDs decide only between equals. If L5 of the
        // other family comes first, then L9 and L7 of the right one, the entry goes L5, L9, L7. A
        // link of the other family stays when nothing better exists. IDs compare as text, so "L10"
        // sorts before "L9".
        if (it == best.end() || (match && !it->second.afMatch) ||
            (match == it->second.afMatch && l.ID < it->second.link))
          best[key] = Pair{l.ID, area, match};
      }
    }
  }
  auto label = [&](const std::string& area) {
    const store::AreaHierarchy* h = m.hierarchyOf(area);
    return h != nullptr && !h->ProcessID.empty() ? "AS " + h->ProcessID : std::string("Topology");
  };
  for (size_t i = 1; i < hops.size(); ++i) {
    auto it = best.find({hops[i - 1].DeviceID, hops[i].DeviceID});
    // Without a known link the hop keeps its empty link and area fields.
    if (it == best.end()) continue;
    hops[i].LinkID = it->second.link;
    hops[i].AreaID = it->second.area;
    hops[i].AreaLabel = label(it->second.area);
    // A link describes the hop it arrives at, so the first hop would stay without an area. The
    // same holds for a hop reached over an unknown link: if A-B is unknown and B-C is known, B
    // takes the area of B-C.
    if (hops[i - 1].AreaID.empty()) {
      hops[i - 1].AreaID = it->second.area;
      hops[i - 1].AreaLabel = hops[i].AreaLabel;
    }
  }
}

namespace {

std::vector<PathHop> observedHops(const PerAreaData& m, const std::vector<std::string>& devices,
                                  const std::vector<topology::EigrpPathHop>& walk, bool ipv6) {
  std::vector<PathHop> out;
  // The device list sets the length. The walk's hops are matched by position and may be fewer or
  // lack a route; such a hop keeps its default distances.
  for (size_t i = 0; i < devices.size(); ++i) {
    PathHop h;
    h.DeviceID = devices[i];
    h.RouterID = m.routerIDOf(h.DeviceID);
    h.Hostname = m.hostnameOf(h.DeviceID);
    h.DNSName = m.dnsNameOf(h.DeviceID);
    h.Cost = -1;
    h.Protocol = "eigrp";
    if (i < walk.size() && walk[i].Route) {
      h.FD = walk[i].Route->FDistance;
      h.CD = walk[i].Route->ComputedDistance;
      h.RD = walk[i].Route->ReportedDistance;
    }
    out.push_back(std::move(h));
  }
  resolveEigrpHopLinks(m, out, ipv6);
  return out;
}

}  // namespace

std::optional<PathInfo> eigrpObservedPathInfoFiltered(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                      const std::string& source, const std::string& address,
                                                      const eigrpChainFilter& filter) {
  if (source.empty() || address.empty()) return std::nullopt;
  // The separate scope lets the snapshot further down describe this walk alone. Every return after
  // this point has to absorb it, or the request's history would miss the devices read here,
  // including those of a rejected walk.
  auto [scope, acc] = withEigrpHistoryScope(ctx);
  auto path = topology::ChainEigrpPathCtxEvidenceProvider("", source, address, eigrpRouteProviderWithRole(scope, st),
                                                          topology::kEigrpDefaultMaxHops);
  if (path.Devices.empty()) {
    absorbEigrpHistory(ctx, *acc);
    return std::nullopt;
  }
  std::vector<size_t> keep;
  if (filter) {
    keep = filter(path);
  } else {
    // Without a filter all lists are kept: two variants give positions 0, 1 and 2.
    for (size_t i = 0; i <= path.Variants.size(); ++i) keep.push_back(i);
  }
  if (keep.empty()) {
    absorbEigrpHistory(ctx, *acc);
    return std::nullopt;
  }
  const bool ipv6 = address.find(':') != std::string::npos;
  // Must come before the absorb call and before the snapshot below, or neither would contain the
  // routing-table evidence. It covers the whole walk, including variants the filter dropped.
  noteEigrpPathEvidence(scope, path);
  absorbEigrpHistory(ctx, *acc);
  auto list = [&](size_t i) {
    return i == 0 ? observedHops(m, path.Devices, path.Hops, ipv6)
                  : observedHops(m, path.Variants[i - 1].Devices, path.Variants[i - 1].Hops, ipv6);
  };
  PathInfo p;
  bool first = true;
  // The first kept list becomes the main path even if it is a variant: {2, 3} puts variant 2 in
  // Hops and variant 3 in ECMPPaths, with a count of 2. Positions past the last variant are
  // skipped.
  for (size_t i : keep) {
    if (i > path.Variants.size()) continue;
    if (first) {
      p.Hops = list(i);
      first = false;
    } else {
      p.ECMPPaths.push_back(list(i));
    }
  }
  if (!p.ECMPPaths.empty()) p.ECMPCount = static_cast<int>(p.ECMPPaths.size()) + 1;
  p.TotalCost = -1;
  p.RouteType = "D";
  p.IGPRouteType = "eigrp-observed";
  p.Terminated = path.Terminated;
  if (auto h = acc->snapshot()) p.EigrpHistoryJSON = std::make_shared<const nlohmann::ordered_json>(*h);
  std::string caveat;
  if (!path.Complete) {
    caveat = path.Terminated == topology::kEigrpHistoryUnavailable
                 ? std::string("historical EIGRP forwarding evidence is unavailable; live routes were not substituted")
                 : "partial EIGRP forwarding chain (" + path.Terminated +
                       ") — the observed next-hops ran out before the destination";
  }
  if (auto c = eigrpInstallationCaveat(path); !c.empty()) {
    caveat = caveat.empty() ? c : caveat + "; " + c;
    // Set for uninstalled next hops only; an incomplete walk shows in the caveat text and in
    // Terminated.
    p.eigrpUnconfirmed = true;
  }
  p.Caveat = caveat;
  return p;
}

std::optional<PathInfo> eigrpObservedPathInfoToAddress(const Context& ctx, store::Store& st, const PerAreaData& m,
                                                       const std::string& source, const std::string& address) {
  return eigrpObservedPathInfoFiltered(ctx, st, m, source, address, nullptr);
}

std::optional<PathInfo> eigrpObservedPathInfo(const Context& ctx, store::Store& st, const PerAreaData& m,
                                              const std::string& source, const std::string& dest) {
  // If the router ID comes back empty, the address check of the filtered version returns nothing.
  return eigrpObservedPathInfoToAddress(ctx, st, m, source, m.routerIDOf(dest));
}

}  // namespace lantix::paths
