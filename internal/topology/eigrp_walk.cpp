#include "internal/topology/eigrp_walk.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "internal/store/errors.h"
#include "internal/base/ipaddr.h"

namespace lantix::topology {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDefaultVRF = "default";

// What the walk is aimed at: an address is a /32 or /128 of itself.
struct Target {
  IPAddr Address;
  int Bits = 0;
};

std::optional<Target> ParseTarget(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto prefix = ParseIPPrefix(text);
    if (!prefix) return std::nullopt;
    return Target{prefix->Address, prefix->Bits};
  }
  auto addr = ParseIPAddr(text);
  // A zoned address names a link, not a routed destination.
  if (!addr || !addr->Zone.empty()) return std::nullopt;
  int bits = addr->Family == 4 ? 32 : 128;
  return Target{std::move(*addr), bits};
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view RouteVRF(const store::EigrpRoute& route) {
  return route.VRFName.empty() ? kDefaultVRF : std::string_view(route.VRFName);
}

// The outcome of one router's route lookup.
enum class Lookup { kFound, kNoVRFRoutes, kNoContaining, kNoSuccessor };

struct Selection {
  Lookup Outcome = Lookup::kNoVRFRoutes;
  const store::EigrpRoute* Route = nullptr;
};

Selection SelectRoute(const std::vector<store::EigrpRoute>& routes, std::string_view vrf, const Target& target) {
  Selection sel;
  bool any_vrf = false;
  bool any_containing = false;
  int best_bits = -1;
  for (const auto& route : routes) {
    if (RouteVRF(route) != vrf) continue;
    any_vrf = true;
    auto prefix = ParseIPPrefix(route.DestPrefix);
    if (!prefix || prefix->Bits > target.Bits || !PrefixContains(*prefix, target.Address)) continue;
    any_containing = true;
    if (!route.Successors || *route.Successors <= 0) continue;
    // Among routes of equal length the first reported one is kept.
    if (prefix->Bits > best_bits) {
      best_bits = prefix->Bits;
      sel.Route = &route;
    }
  }
  if (sel.Route) {
    sel.Outcome = Lookup::kFound;
  } else if (any_containing) {
    sel.Outcome = Lookup::kNoSuccessor;
  } else if (any_vrf) {
    sel.Outcome = Lookup::kNoContaining;
  }
  return sel;
}

// The device the route forwards to: its EIGRP next hop, or for a route the routing
// table did not install, the table's primary next hop. Empty when unknown.
std::string NextDevice(const store::EigrpRoute& route) {
  if (route.Installed.has_value() && !*route.Installed) {
    if (!route.AltNextHops || route.AltNextHops->empty()) return {};
    return route.AltNextHops->front().DeviceID;
  }
  return route.NextHopDeviceID.value_or(std::string());
}

struct WalkInput {
  std::string_view VRF;
  Target Dest;
  const EigrpRouteProvider* Provider = nullptr;
  int MaxHops = kEigrpDefaultMaxHops;
};

// The part of a walk under way: what has been recorded so far.
struct Trail {
  std::vector<EigrpPathHop> Hops;
  std::vector<std::string> Devices;
  std::unordered_set<std::string> Visited;
};

struct WalkEnd {
  std::string_view Terminated;
  std::optional<Error> Err;
};

// Follows the chain from `device` onwards, appending to `trail`. `first` marks the
// source of the whole walk, where a router without routes of the VRF means no route
// rather than the edge of the observed domain.
WalkEnd Follow(const WalkInput& in, std::string device, bool alternate, bool first, Trail& trail) {
  while (true) {
    if (trail.Visited.contains(device)) return {kEigrpLoop, std::nullopt};
    if (static_cast<int>(trail.Devices.size()) >= in.MaxHops) return {kEigrpMaxHops, std::nullopt};
    trail.Visited.insert(device);
    trail.Devices.push_back(device);

    auto routes = (*in.Provider)(device, alternate);
    if (!routes) {
      if (store::IsError(routes.error(), store::ErrEigrpHistoryNotCovered())) {
        return {kEigrpHistoryUnavailable, std::nullopt};
      }
      return {kEigrpHistoryReadError, routes.error()};
    }
    Selection sel = SelectRoute(*routes, in.VRF, in.Dest);
    switch (sel.Outcome) {
      case Lookup::kNoVRFRoutes:
        if (!first) return {kEigrpContextBoundary, std::nullopt};
        trail.Hops.push_back({device, std::nullopt, {}});
        return {kEigrpNoRoute, std::nullopt};
      case Lookup::kNoContaining:
        trail.Hops.push_back({device, std::nullopt, {}});
        return {kEigrpNoRoute, std::nullopt};
      case Lookup::kNoSuccessor:
        trail.Hops.push_back({device, std::nullopt, {}});
        return {kEigrpRouteUnreachable, std::nullopt};
      case Lookup::kFound:
        break;
    }
    const store::EigrpRoute& route = *sel.Route;
    if (EigrpRouteConnected(route)) {
      trail.Hops.push_back({device, route, {}});
      return {kEigrpDelivered, std::nullopt};
    }
    std::string next = NextDevice(route);
    if (next.empty()) {
      trail.Hops.push_back({device, route, {}});
      return {kEigrpNextHopUnknown, std::nullopt};
    }
    trail.Hops.push_back({device, route, next});
    device = std::move(next);
    first = false;
  }
}

// Walks the equal-cost alternatives of a delivered path into its variants.
void CollectVariants(const WalkInput& in, EigrpObservedPath& path) {
  for (size_t i = 0; i < path.Hops.size() && path.Variants.size() < kEigrpMaxVariants; ++i) {
    const EigrpPathHop& hop = path.Hops[i];
    if (!hop.Route || !hop.Route->AltNextHops || hop.NextDeviceID.empty()) continue;
    std::unordered_set<std::string> tried{hop.NextDeviceID};
    for (const auto& alt : *hop.Route->AltNextHops) {
      if (path.Variants.size() >= kEigrpMaxVariants) return;
      // Each alternative device gives a path of its own: the variants differ from the
      // main path and from one another at the device after their divergence.
      if (alt.DeviceID.empty() || !tried.insert(alt.DeviceID).second) continue;

      Trail trail;
      trail.Devices.assign(path.Devices.begin(), path.Devices.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      trail.Visited.insert(trail.Devices.begin(), trail.Devices.end());
      trail.Hops.assign(path.Hops.begin(), path.Hops.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      trail.Hops.back().NextDeviceID = alt.DeviceID;

      WalkEnd end = Follow(in, alt.DeviceID, /*alternate=*/true, /*first=*/false, trail);
      if (end.Terminated == kEigrpHistoryReadError) {
        path.Complete = false;
        path.Terminated = std::string(kEigrpHistoryReadError);
        path.Err = std::move(end.Err);
        path.Variants.clear();
        return;
      }
      if (end.Terminated != kEigrpDelivered) continue;
      path.Variants.push_back({std::move(trail.Hops), std::move(trail.Devices), hop.DeviceID});
    }
  }
}

}  // namespace

bool EigrpRouteConnected(const store::EigrpRoute& route) {
  return StartsWithNoCase(route.RouteOrigin, "connected") || StartsWithNoCase(route.RouteOrigin, "rconnected");
}

EigrpObservedPath ChainEigrpPathCtxEvidenceProvider(std::string_view vrf_name, std::string_view source_device_id,
                                                    std::string_view destination,
                                                    const EigrpRouteProvider& provider, int max_hops) {
  EigrpObservedPath path;
  auto target = ParseTarget(destination);
  if (!target) {
    path.Terminated = std::string(kEigrpInvalidDestination);
    return path;
  }
  if (source_device_id.empty()) {
    path.Terminated = std::string(kEigrpNoRoute);
    return path;
  }
  if (!provider) {
    path.Terminated = std::string(kEigrpHistoryReadError);
    path.Err = Error(Code::kInternal, "no EIGRP route provider");
    return path;
  }

  WalkInput in{vrf_name.empty() ? kDefaultVRF : vrf_name, std::move(*target), &provider,
               max_hops < 1 ? kEigrpDefaultMaxHops : max_hops};
  Trail trail;
  WalkEnd end = Follow(in, std::string(source_device_id), /*alternate=*/false, /*first=*/true, trail);
  path.Hops = std::move(trail.Hops);
  path.Devices = std::move(trail.Devices);
  path.Terminated = std::string(end.Terminated);
  path.Err = std::move(end.Err);
  path.Complete = end.Terminated == kEigrpDelivered;
  if (path.Complete) CollectVariants(in, path);
  return path;
}

void to_json(Json& j, const EigrpPathHop& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  if (v.Route) {
    j["route"] = *v.Route;
  } else {
    j["route"] = nullptr;
  }
  if (!v.NextDeviceID.empty()) j["next_device_id"] = v.NextDeviceID;
}

void to_json(Json& j, const EigrpVariant& v) {
  j = Json::object();
  j["hops"] = v.Hops;
  j["devices"] = v.Devices;
  j["diverged_at"] = v.DivergedAt;
}

void to_json(Json& j, const EigrpObservedPath& v) {
  j = Json::object();
  j["hops"] = v.Hops;
  j["devices"] = v.Devices;
  j["complete"] = v.Complete;
  j["terminated"] = v.Terminated;
  if (!v.Variants.empty()) j["variants"] = v.Variants;
}

}  // namespace lantix::topology
