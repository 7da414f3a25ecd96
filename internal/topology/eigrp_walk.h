// The observed EIGRP forwarding chain: starting at one device, follow the route each
// router reported for a destination, hop by hop, until a connected network is reached
// or the evidence runs out; then collect up to four equal-cost alternatives.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/eigrp.h"

namespace lantix::topology {

// Why a walk stopped. Only "delivered" marks the path complete.
//   delivered            the router's chosen route is connected (origin begins with
//                        "connected" or "rconnected", any case)
//   invalid_destination  the destination is neither an address nor a prefix, or is a
//                        zoned IPv6 address, which no route can contain
//   max_hops             the next router would exceed the hop budget
//   loop                 the next router was visited before
//   history_unavailable  no route history covers a router at the requested time
//   history_read_error   a router's routes could not be read (the error is kept)
//   no_route             the source holds no route of the VRF containing the
//                        destination, or a later router holds routes of the VRF but
//                        none containing it
//   route_unreachable    routes of the VRF contain the destination, but none has a
//                        successor (all are active or without a feasible path)
//   context_boundary     a router after the source holds no EIGRP route of the VRF at
//                        all: the next hop leads out of the observed EIGRP domain
//   next_hop_unknown     the chosen route names no next-hop device (for a route that
//                        is not installed: the routing table's primary next hop names
//                        none, or the routing table lists no next hop)
inline constexpr std::string_view kEigrpDelivered = "delivered";
inline constexpr std::string_view kEigrpInvalidDestination = "invalid_destination";
inline constexpr std::string_view kEigrpMaxHops = "max_hops";
inline constexpr std::string_view kEigrpLoop = "loop";
inline constexpr std::string_view kEigrpHistoryUnavailable = "history_unavailable";
inline constexpr std::string_view kEigrpHistoryReadError = "history_read_error";
inline constexpr std::string_view kEigrpNoRoute = "no_route";
inline constexpr std::string_view kEigrpRouteUnreachable = "route_unreachable";
inline constexpr std::string_view kEigrpContextBoundary = "context_boundary";
inline constexpr std::string_view kEigrpNextHopUnknown = "next_hop_unknown";

inline constexpr int kEigrpDefaultMaxHops = 32;
inline constexpr size_t kEigrpMaxVariants = 4;

// One router of a walk: the route it used (absent when it had none to use) and the
// device the walk moved to next (empty on the last hop).
struct EigrpPathHop {
  std::string DeviceID;
  std::optional<store::EigrpRoute> Route;
  std::string NextDeviceID;
};

// An equal-cost alternative of a delivered walk, from the source to its own delivery.
// DivergedAt is the device where it leaves the main path.
struct EigrpVariant {
  std::vector<EigrpPathHop> Hops;
  std::vector<std::string> Devices;
  std::string DivergedAt;
};

// The walk's result. Devices lists the routers the walk arrived at, in order; it holds
// one more entry than Hops when the last router's routes could not be read or it lay
// beyond the observed domain. Err is set for "history_read_error" only and is not
// serialised.
struct EigrpObservedPath {
  std::vector<EigrpPathHop> Hops;
  std::vector<std::string> Devices;
  bool Complete = false;
  std::string Terminated;
  std::vector<EigrpVariant> Variants;
  std::optional<Error> Err;
};

// A device's EIGRP routes, live or at the caller's time. `alternate` is true while an
// equal-cost alternative is walked. A device not covered by the route history fails
// with store::ErrEigrpHistoryNotCovered (possibly wrapped).
using EigrpRouteProvider =
    std::function<Result<std::vector<store::EigrpRoute>>(const std::string& device_id, bool alternate)>;

// True when the route's origin, lower-cased, begins with "connected" or "rconnected".
bool EigrpRouteConnected(const store::EigrpRoute& route);

// Walks from `source_device_id` towards `destination` (an address or a prefix) in
// `vrf_name` ("" is "default"; a route without VRF counts as "default"). Each router
// uses the longest-prefix route of the VRF that contains the destination and has
// successors, and hands on to the route's next-hop device, or to the routing table's
// primary next hop when the route is marked not installed. At most `max_hops` routers
// are visited (below 1 means 32). After a delivered walk, the other routing-table next
// hops of each hop are walked into at most four distinct variants; an alternative that
// is not covered by history is dropped, any other read error makes the path
// incomplete with "history_read_error" and no variants.
EigrpObservedPath ChainEigrpPathCtxEvidenceProvider(std::string_view vrf_name, std::string_view source_device_id,
                                                    std::string_view destination,
                                                    const EigrpRouteProvider& provider, int max_hops);

void to_json(nlohmann::ordered_json& j, const EigrpPathHop& v);
void to_json(nlohmann::ordered_json& j, const EigrpVariant& v);
void to_json(nlohmann::ordered_json& j, const EigrpObservedPath& v);

}  // namespace lantix::topology
