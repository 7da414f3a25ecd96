/*
 * Decides whether the source's live EIGRP routes prove a path to one exact network prefix. It
 * first settles the single protocol instance and address family of the source from the model, then
 * reads the source's own routes to learn which distance a refusal should carry, and last runs the
 * observed walk with a filter that accepts only chains staying on that prefix, instance and AS.
 * The filter passes its verdict back through the captured message and selected route. The result
 * is either a candidate with its distance or a message saying why there is none.
 */
#include "internal/paths/eigrp_prefix.h"

#include <algorithm>
#include <set>

#include "internal/base/ipaddr.h"
#include "internal/paths/coverage.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/eigrp_path.h"
#include "internal/paths/paths.h"
#include "internal/paths/rib.h"
#include "internal/topology/eigrp_walk.h"

namespace lantix::paths {

namespace {

constexpr std::string_view kReadFailed = "EIGRP route data could not be read; no EIGRP prefix path is established.";

bool sameMasked(const IPPrefix& a, const IPPrefix& b) {
  return a.Bits == b.Bits && a.Address.Family == b.Address.Family && PrefixContains(a, b.Address) &&
         PrefixContains(b, a.Address);
}

std::string canonical(const IPPrefix& p) {
  const int bytes = p.Address.Family == 4 ? 4 : 16;
  IPAddr a = p.Address;
  for (int i = 0; i < bytes; ++i) {
    // Number of network bits in byte i. For a /20 it runs 8, 8, 4, 0, and shifting 0xff00 by it
    // leaves the low bytes 0xff, 0xff, 0xf0 and 0x00 as masks.
    const int keep = std::clamp(p.Bits - 8 * i, 0, 8);
    a.Bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return FormatIPAddr(a) + "/" + std::to_string(p.Bits);
}

bool defaultVRF(const std::string& vrf) { return vrf.empty() || vrf == "default"; }

}  // namespace

eigrpPrefixOffer eigrpPrefixCandidate(const Context& ctx, store::Store& st, const FwdAddrInput& in,
                                      const std::string& prefix_text, const store::ADConfig& ad) {
  eigrpPrefixOffer out;
  // An offer with neither message nor candidate means that EIGRP has no say here: a past instant,
  // no model, or a source outside EIGRP.
  if (in.at != Time{} || in.model == nullptr) return out;
  const PerAreaData& m = *in.model;
  const std::string& src = in.sourceID;
  if (!deviceInEigrpScope(m, src)) return out;
  auto prefix = ParseIPPrefix(prefix_text);
  if (!prefix || canonical(*prefix) != FormatIPAddr(prefix->Address) + "/" + std::to_string(prefix->Bits)) {
    out.message = "EIGRP prefix reconstruction requires a canonical network prefix.";
    return out;
  }
  const std::string want = canonical(*prefix);
  // Without a chain address the walk aims at the network address itself.
  std::string target = FormatIPAddr(prefix->Address);
  if (!in.chainAddress.empty()) {
    auto a = ParseIPAddr(in.chainAddress);
    if (!a || !a->Zone.empty() || !PrefixContains(*prefix, *a)) {
      out.message = "The destination address is outside the requested prefix; no EIGRP prefix chain was followed.";
      return out;
    }
    target = FormatIPAddr(*a);
  }
  const std::string family = prefix->Address.Family == 4 ? "ipv4" : "ipv6";
  std::set<std::string> instances;
  bool mixed = false;
  for (const auto& [area, g] : m.eigrpGraphs) {
    if (std::none_of(g->Devices.begin(), g->Devices.end(), [&](const store::Device& d) { return d.ID == src; }))
      continue;
    const store::AreaHierarchy* h = m.hierarchyOf(area);
    if (h == nullptr || h->Protocol != "eigrp" || h->AddressFamily != family || h->ProtocolInstanceID.empty()) {
      // One such graph is enough for a refusal below, even when another graph of the source yields
      // a usable instance.
      mixed = true;
      continue;
    }
    instances.insert(h->ProtocolInstanceID);
  }
  if (instances.empty()) {
    out.message = "The source's EIGRP protocol instance is unavailable.";
    return out;
  }
  if (mixed || instances.size() > 1) {
    out.message = "A single EIGRP protocol instance and address family could not be established for the source.";
    return out;
  }
  const std::string pi = *instances.begin();

  // The lookup below and the later walk share this resolver. The instant is zero here because of
  // the check at the top, so it asks for live routes.
  const Context rctx = withEigrpResolver(ctx, st, in.at);
  auto resolver = resolverFromContext(rctx, st);
  auto own = resolver->resolve(rctx, src);
  if (own.err) {
    out.message = std::string(kReadFailed);
    // With no routes to look at, internal and external cannot be told apart, so the better of the
    // two distances is reported: 90 and 170 give 90.
    out.distance = std::min(ad.EIGRP, ad.EIGRPExternal);
    return out;
  }
  auto inScope = [&](const store::EigrpRoute& r) {
    // A route without a protocol instance is out of scope, not a wildcard.
    return r.ProtocolInstanceID && *r.ProtocolInstanceID == pi && r.AddressFamily == family && defaultVRF(r.VRFName);
  };
  bool exact_found = false;
  // Best distance among the source's own exact, non-connected routes. It goes out with later
  // refusals and stays empty when there is no such route.
  std::optional<int> refusal;
  for (const auto& r : own.routes) {
    auto p = ParseIPPrefix(r.DestPrefix);
    if (!p || !sameMasked(*p, *prefix) || !inScope(r) || topology::EigrpRouteConnected(r)) continue;
    exact_found = true;
    const int d = routePreference(eigrpRIBRoute(r).Type, ad);
    if (!refusal || d < *refusal) refusal = d;
  }

  // Stays in place when the walk visits no device, since the filter is not called then.
  std::string message =
      "No retained EIGRP chain proves a route to this prefix; this does not prove that the router has no route.";
  std::optional<store::EigrpRoute> selected;
  auto filter = [&](const topology::EigrpObservedPath& walk) -> std::vector<size_t> {
    if (walk.Hops.empty() || !walk.Hops.front().Route) return {};
    const store::EigrpRoute& first = *walk.Hops.front().Route;
    if (first.DestPrefix != want) {
      message = "The retained EIGRP lookup selects " + first.DestPrefix +
                ", not the requested prefix; this does not prove that the router has no route for it.";
      if (exact_found)
        message +=
            " An exact EIGRP route is also retained but could not be reconstructed; it can affect which route should "
            "win.";
      return {};
    }
    if (topology::EigrpRouteConnected(first)) {
      message =
          "The requested network is directly connected to the source; this EIGRP chain view does not render a "
          "local-network path.";
      return {};
    }
    // One hop that leaves the prefix, the scope or the first route's AS disqualifies the whole
    // list, and so does an empty list.
    auto hopsStay = [&](const std::vector<topology::EigrpPathHop>& hops) {
      if (hops.empty()) return false;
      return std::all_of(hops.begin(), hops.end(), [&](const topology::EigrpPathHop& h) {
        return h.Route && h.Route->DestPrefix == want && inScope(*h.Route) && h.Route->ASNumber == first.ASNumber;
      });
    };
    if (walk.Complete && walk.Terminated == topology::kEigrpDelivered && hopsStay(walk.Hops)) {
      selected = first;
      std::vector<size_t> keep{0};
      // The main walk has to qualify, while variants are judged one by one. Positions are shifted
      // by one: if only the second variant stays, the result is {0, 2}.
      for (size_t i = 0; i < walk.Variants.size(); ++i)
        if (hopsStay(walk.Variants[i].Hops)) keep.push_back(i + 1);
      return keep;
    }
    message = "The retained EIGRP chain did not reach the connected network within the exact prefix and protocol "
              "scope (" +
              walk.Terminated + "); no EIGRP prefix path is shown.";
    return {};
  };
  auto path = eigrpObservedPathInfoFiltered(rctx, st, m, src, target, filter);
  // Checked before the path is used, because a failed read further along could otherwise pass for
  // a chain that simply ended.
  if (eigrpResolverLiveReadError(rctx)) {
    out.message = std::string(kReadFailed);
    out.distance = refusal;
    return out;
  }
  if (!path || !selected) {
    out.message = message;
    out.distance = refusal;
    return out;
  }
  const std::string code = eigrpRIBRoute(*selected).Type;
  // Replaces the general "D" with the code of the route actually selected, which also sets the
  // distance below. These edits must precede the move of the path into the result.
  path->RouteType = code;
  path->Terminated = "delivered_prefix";
  path->ModelNote =
      "The observed EIGRP chain reaches the connected destination network; delivery to a specific address or device "
      "is not established.";
  const int dist = routePreference(code, ad);
  PathResult r;
  r.ForwardPath = std::move(*path);
  r.ADValue = dist;
  r.Source = "eigrp";
  out.candidate = std::move(r);
  out.distance = dist;
  return out;
}

}  // namespace lantix::paths
