/*
 * Turns a finished path into numbered sentences for a reader, without looking anything up or
 * changing the path. explainPathAF is the entry point: it first settles the observed EIGRP and
 * replayed chain cases, which return early, then hands other non-empty paths to one helper chosen
 * by external data and route type. The helpers write into one shared step list, so the order of
 * the add calls is the order of the numbers. A null path or one without hops skips the helpers and
 * gets a reason for the missing route instead. The wording keeps modelled results apart from
 * verified forwarding, and edits to the texts should preserve that.
 */
#include "internal/paths/explain.h"

#include <fmt/format.h>

namespace lantix::paths {

namespace {

// Collects the output. The number is taken from the list size before the push, so steps run 1, 2,
// 3 without gaps however many optional steps a helper leaves out.
struct steps {
  std::vector<RouteStep> list;
  void add(std::string description, std::string detail = "") {
    list.push_back(RouteStep{static_cast<int>(list.size()) + 1, std::move(description), std::move(detail)});
  }
};

std::string traverses(const PathInfo& p, const char* word) {
  std::string out;
  for (const auto& s : p.AreaSegments) {
    if (!out.empty()) out += " → ";
    out += fmt::format("{} {} (cost {})", word, s.AreaLabel, s.Cost);
  }
  return out;
}

// Fallback for routes that no other branch claims. It reads the first hop without a check, so the
// caller must have ruled out an empty hop list.
void explainIntraArea(const PathInfo& p, const std::string& src, const std::string& dst, const std::string& protocol,
                      steps& out) {
  const std::string l = p.Hops.front().AreaLabel;
  // IS-IS is recognised from the protocol argument, the route type or a single hop, because one of
  // these alone may be blank or generic.
  bool isis = protocol == "isis" || p.RouteType.starts_with("I ");
  for (const auto& h : p.Hops) isis = isis || h.Protocol == "isis" || h.AreaLabel.starts_with("level-");
  std::string detail, kind;
  if (isis) {
    kind = "IS-IS intra-level";
    if (l.starts_with("level-2")) {
      detail = fmt::format("Source {} and destination {} are both in the level-2 backbone — SPF within single level",
                           src, dst);
    } else if (l.starts_with("level-1") && !isisAreaAddress(l).empty()) {
      // A label such as "level-1:49.0001" names its area as 49.0001. A bare "level-1" has no
      // address and falls to the next branch, which prints the label as it stands.
      detail = fmt::format("Source {} and destination {} share level-1 area {} — SPF within single level", src, dst,
                           isisAreaAddress(l));
    } else {
      detail = fmt::format("Source {} and destination {} share {} — SPF within single level", src, dst, l);
    }
  } else {
    kind = "intra-area";
    detail = fmt::format("Source {} and destination {} share {} — SPF within single area", src, dst, l);
  }
  out.add(fmt::format("Route type: {} ({})", p.RouteType, kind), detail);
  out.add(fmt::format("SPF result: cost {} via {} hops", p.TotalCost, p.Hops.size()));
}

void explainInterArea(const PathInfo& p, const std::string& src, const std::string& dst, steps& out) {
  // With interAreaOrigin set, the hops end at the advertising router and not at the prefix, so the
  // text must not present them as the full way there. Otherwise source and destination are
  // described as two ends joined by the backbone.
  const std::string detail =
      p.interAreaOrigin
          ? fmt::format("Source {} prices prefix {} through its advertising router; the displayed path to that router "
                        "is not a reconstruction of onward forwarding to the prefix",
                        src, dst)
          : fmt::format("Source {} and destination {} have no shared area — routing via backbone (area 0.0.0.0)", src,
                        dst);
  out.add(fmt::format("Route type: {} (inter-area)", p.RouteType), detail);
  if (p.AreaSegments.size() >= 2) out.add("Path traverses: " + traverses(p, "area"));
  out.add(fmt::format("Total cost: {} via {} hops", p.TotalCost, p.Hops.size()));
}

// No segment list is printed here: the cost is made of the way to the leaking router plus the
// metric it leaked, not of two walked levels.
void explainISISLeaked(const PathInfo& p, const std::string& dst, steps& out) {
  // Segments may be empty, which gives an empty label. If the label carries no address, the whole
  // label is shown in its place.
  const std::string l = p.AreaSegments.empty() ? "" : p.AreaSegments.front().AreaLabel;
  const std::string addr = isisAreaAddress(l);
  out.add(fmt::format("Route type: {} (IS-IS leaked into level-1)", p.RouteType),
          fmt::format("Prefix {} was leaked into level-1 area {} by an L1/L2 router (up/down bit set) — it is not "
                      "reachable by level-1 SPF",
                      dst, addr.empty() ? l : addr));
  out.add(fmt::format("Total cost: {} (cost to the leaking L1/L2 router + leaked metric)", p.TotalCost));
}

void explainISISInterLevel(const PathInfo& p, const std::string& src, const std::string& dst, steps& out) {
  // Generic wording that stands unless both ends turn out to have a level-1 area address.
  std::string detail =
      fmt::format("Source {} and destination {} have no shared level — routing via level-2 backbone", src, dst);
  if (p.AreaSegments.size() >= 2) {
    const std::string a = isisAreaAddress(p.AreaSegments.front().AreaLabel);
    const std::string b = isisAreaAddress(p.AreaSegments.back().AreaLabel);
    // Both addresses are required. A path that starts or ends in a segment without one, such as a
    // plain level-2 label, keeps the generic sentence and avoids a blank area name.
    if (!a.empty() && !b.empty())
      detail = fmt::format(
          "Source {} (level-1 area {}) and destination {} (level-1 area {}) — routing via level-2 backbone", src, a,
          dst, b);
  }
  out.add(fmt::format("Route type: {} (IS-IS inter-level)", p.RouteType), detail);
  if (p.AreaSegments.size() >= 2) out.add("Path traverses: " + traverses(p, "level"));
  out.add(fmt::format("Total cost: {} via {} hops", p.TotalCost, p.Hops.size()));
}

// Maps the limitation codes attached during forwarding-address resolution to sentences. A code
// that is not listed here still yields a cautious line, so a new one is not lost silently, but it
// needs its own entry to be specific.
std::string limitationText(const std::string& code) {
  if (code == "rfc1583_preference_unmodelled")
    return "OSPF compatibility preference is not modelled; external selection remains an assumption";
  if (code == "asbr_type4_unmodelled")
    return "Cross-area ASBR reachability does not use Type-4 summaries; external selection remains an assumption";
  if (code == "operator_declared") return "Area eligibility uses an operator-declared classification";
  if (code == "retained_rows_not_versioned") return "Retained route rows do not prove complete historical coverage";
  if (code == "input_lifecycle_unverified")
    return "Retained topology data may include withdrawn networks; input freshness and completeness are not verified";
  return "Additional model limitation; forwarding is not verified";
}

// Dereferences FwdAddrResolution without a check; explainExternal calls it after testing that the
// value is present.
void explainExternalResolution(const ExternalRouteInfo& x, steps& out) {
  const ForwardingAddressResolution& r = *x.FwdAddrResolution;
  if (r.Status == "zero") {
    out.add("No nonzero forwarding address; model uses the ASBR");
  } else if (r.Status == "route_match") {
    out.add(fmt::format(
        "Internal OSPF route covering the forwarding address: {}; installed forwarding is not verified",
        r.MatchedPrefix));
  } else if (r.Status == "no_route_in_model") {
    // Absence from the model is kept distinct from unreachability, as the loaded data may not hold
    // each route the routers have.
    out.add("No eligible internal OSPF route in the loaded model; this does not prove network unreachability");
  } else {
    out.add("Forwarding-address resolution is unknown; forwarding is not verified");
  }
  // The cost is meaningful just for these two outcomes, so a value present under another status is
  // ignored and the "unavailable" line is used.
  if (r.IGPCost && (r.Status == "route_match" || r.Status == "zero")) {
    // For type 1 the two metrics add up: IGP cost 30 and external metric 20 give 50. For type 2
    // the external metric ranks the route and the IGP cost decides between equals, so no sum is
    // printed.
    std::string text =
        x.MetricType == 1
            ? fmt::format("E1 metric: IGP cost ({}) + external metric ({}) = {}", *r.IGPCost, x.Metric,
                          *r.IGPCost + x.Metric)
            : fmt::format("E2 metric: external metric {}; IGP cost {} used as tiebreaker", x.Metric, *r.IGPCost);
    // The network cost is already part of the IGP cost, hence "includes"; it must not be added
    // again.
    if (r.NetworkCost) text += fmt::format("; IGP cost includes network cost {}", *r.NetworkCost);
    out.add(text);
  } else {
    out.add(fmt::format("External metric {}; IGP cost unavailable", x.Metric));
  }
  for (const auto& l : r.Limitations) out.add(limitationText(l));
}

void explainExternal(const PathInfo& p, steps& out) {
  const ExternalRouteInfo& x = *p.ExternalRoute;
  // A resolution replaces the older status-based explanation completely. Printing both could give
  // two different costs for the same route.
  if (x.FwdAddrResolution) {
    explainExternalResolution(x, out);
    return;
  }
  const std::string code = x.IsNSSA ? (x.MetricType == 1 ? "N1" : "N2") : (x.MetricType == 1 ? "E1" : "E2");
  const std::string lsa = x.IsNSSA ? "Type-7 NSSA" : "Type-5";
  out.add(fmt::format("Route type: {} (external via {} LSA)", code, lsa),
          fmt::format("{} LSA from ASBR {} advertising {}, external metric {}", lsa, x.AdvRouter, x.Prefix, x.Metric));
  // Without a resolution the cost towards the ASBR or address owner is summed from the hops. Hop
  // costs 10 and 15 with external metric 20 give 45 for type 1, while type 2 shows 20 with 25 as
  // tiebreaker.
  int64_t sum = 0;
  for (const auto& h : p.Hops) sum += h.Cost;
  if (x.MetricType == 1) {
    // Names the router the sum leads to. A zero or unresolved address means the path was drawn to
    // the ASBR, an interface match means it was drawn to the owner of that address, and other
    // statuses get a neutral term.
    const std::string target = x.FwdAddrStatus == "zero" || x.FwdAddrStatus == "unresolved" ? "ASBR"
                               : x.FwdAddrStatus == "interface_match"                        ? "FA interface owner"
                                                                                             : "model target";
    out.add(fmt::format("E1 metric: intra-area cost to {} ({}) + external metric ({}) = {}", target, sum, x.Metric,
                        x.Metric + sum));
  } else {
    out.add(fmt::format("E2 metric: external metric {} only (intra cost {} used as tiebreaker)", x.Metric, sum));
  }
  // An absent or empty address adds no step, whereas a literal zero address is still printed, with
  // its note.
  if (x.FwdAddr && !x.FwdAddr->empty()) {
    const std::string& st = x.FwdAddrStatus;
    const std::string note = st == "zero"              ? "no nonzero forwarding address; model uses the ASBR"
                             : st == "unresolved"      ? "unresolved in the model; path assumes forwarding via the ASBR"
                             : st == "interface_match" ? "matches an interface in the loaded topology; path targets its "
                                                         "owner, forwarding is not verified"
                                                       : "resolution not evaluated; forwarding is not verified";
    out.add(fmt::format("Forwarding address: {} ({})", *x.FwdAddr, note));
  }
}

void explainBGP(const PathInfo& p, const std::string& dst, steps& out) {
  // "Bi" is the one code shown as iBGP; other route types starting with "B" are shown as eBGP.
  out.add(fmt::format("Route type: {} ({})", p.RouteType, p.RouteType == "Bi" ? "iBGP" : "eBGP"),
          fmt::format("Destination {} resolved via BGP — IGP path to next-hop device", dst));
  if (p.AreaSegments.size() >= 2) out.add("IGP path traverses: " + traverses(p, "area"));
  // The last hop stands for the BGP next hop, as the displayed path covers the IGP part and stops
  // there.
  if (!p.IGPRouteType.empty() && !p.Hops.empty()) {
    const PathHop& last = p.Hops.back();
    const std::string& t = p.IGPRouteType;
    const std::string suffix = t == "I L1"   ? " (level-1)"
                               : t == "I L2" ? " (level-2)"
                               : t == "I IA" ? " (leaked into level-1)"
                               : t == "O IA" ? " (inter-area)"
                                             : "";
    // Route types without a known suffix are printed bare, and the router ID fills in for a
    // missing hostname.
    out.add(fmt::format("Next-hop {} resolved via {}{} route", last.Hostname.empty() ? last.RouterID : last.Hostname,
                        t, suffix));
  }
  out.add(fmt::format("IGP cost to next-hop: {} via {} hops", p.TotalCost, p.Hops.size()));
}

}  // namespace

// Cuts at the first colon: "level-1:49.0001" gives "49.0001". A label without a colon, or with
// nothing after it, gives an empty string, which callers treat as "no address known".
std::string isisAreaAddress(const std::string& label) {
  const auto colon = label.find(':');
  if (colon == std::string::npos) return "";
  return label.substr(colon + 1);
}

std::vector<RouteStep> explainPathAF(const PathInfo* path, const std::string& source, const std::string& dest,
                                     const std::string& protocol, const std::string& /*af*/) {
  steps out;
  if (path != nullptr && !path->Hops.empty()) {
    const PathInfo& p = *path;
    // Checked before the route types because an observed EIGRP chain has no summed cost, and the
    // helpers below would print one.
    if (p.IGPRouteType == "eigrp-observed") {
      if (p.Terminated == "delivered_prefix") {
        out.add("Observed EIGRP prefix chain",
                "Each shown router selects the exact requested prefix within the same protocol instance and address "
                "family. There is no summed path cost; installed alternatives do not establish equal costs.");
        out.add("Connected destination network",
                "The chain ends at a router with the requested network connected. Delivery to a specific address or "
                "device is not verified.");
        // Here the caveat limits a completed chain; in the other branch the same field explains
        // why the chain is partial.
        if (!p.Caveat.empty()) out.add("Observation limits", p.Caveat);
      } else {
        std::string detail =
            "EIGRP has no link-state database; this path follows the routers' own DUAL result (per-hop topology "
            "tables), so there is no summed cost to show";
        if (!p.ECMPPaths.empty())
          detail += fmt::format(" — {} RIB-installed variant(s) shown alongside (the RIB holds equal next-hops)",
                                p.ECMPPaths.size());
        out.add("Observed EIGRP forwarding chain", detail);
        if (!p.Caveat.empty()) out.add("Partial chain", p.Caveat);
      }
      return out.list;
    }
    // Also returns early: the source's own metric and the cost of the links walked can differ, and
    // the helpers below would show a single total.
    if (p.PathModel == "chain" && p.Terminated == "delivered_prefix") {
      // The routers' own decisions replayed to the connected network: the source's
      // metric and the links walked are two measurements and both are shown.
      out.add("Hop-by-hop route to the connected network", p.ModelNote);
      out.add("Source route metric",
              fmt::format("{} selects {} with metric {}; the reconstructed traversal costs {}. These are different "
                          "measurements.",
                          source, p.RouteType, p.TotalCost, p.TraversedCost));
      out.add("Observation limits", p.Caveat);
      return out.list;
    }
    // External data is tested before the route type, so such a path is explained from its LSA even
    // if its type code would match a later branch.
    if (p.ExternalRoute) {
      explainExternal(p, out);
    } else if (p.RouteType.starts_with("B")) {
      explainBGP(p, dest, out);
    } else if (p.RouteType == "O IA") {
      explainInterArea(p, source, dest, out);
    } else if (p.RouteType == "I IA") {
      // This branch covers prefixes leaked down into level-1. Level-2 routes that cross levels are
      // caught by the next one.
      explainISISLeaked(p, dest, out);
    } else if (p.RouteType == "I L2" && (p.interAreaOrigin || p.AreaSegments.size() >= 2)) {
      // "I L2" alone is ambiguous. Without an inter-area origin and with fewer than two segments,
      // it is a route inside level-2 and goes to the intra-area helper.
      explainISISInterLevel(p, source, dest, out);
    } else {
      explainIntraArea(p, source, dest, protocol, out);
    }
    if (p.ECMPCount > 1)
      out.add(fmt::format("ECMP: {} equal-cost paths available", p.ECMPCount),
              "Each path has identical total cost; the traceroute table shows the selected variant");
    // Reached by modelled paths that did not return early. A note here means the hop-by-hop chain
    // could not be built and the source's view is shown in its place.
    if (!p.ModelNote.empty())
      out.add("Hop-by-hop forwarding chain unavailable",
              "Showing the source's own shortest-path view, which every intermediate router may legitimately "
              "disagree with. " +
                  p.ModelNote);
    return out.list;
  }
  // The path object may exist without hops, carrying the reason for the failure. Both reasons
  // below can apply and then both are listed.
  if (path != nullptr) {
    if (path->IGPRouteType == "eigrp-observed" && !path->ModelNote.empty())
      out.add("EIGRP prefix path not reconstructed", path->ModelNote);
    if (!path->coveringNetwork.empty())
      out.add("No exact prefix route",
              fmt::format("No route for exactly {} is in the current topology, but {} ({}) covers it. Prefix "
                          "questions match the requested prefix exactly; routers forward by longest match, so traffic "
                          "to {} can still use a covering route. Ask for {} to trace that route.",
                          dest, path->coveringNetwork, path->coveringKind, dest, path->coveringNetwork));
  }
  // Guarantees at least one step when no specific reason was recorded or the path is null.
  if (out.list.empty())
    out.add("No path found", fmt::format("No route exists between {} and {} in the current topology", source, dest));
  return out.list;
}

}  // namespace lantix::paths
