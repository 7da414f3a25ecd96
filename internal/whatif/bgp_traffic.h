// The traffic that BGP exit changes move: each peer is mapped to the interface that
// carries its session and weighed by that interface's measured rates; the traffic of
// the failed sessions is sent, from every router in equal shares, to the routers of
// the peers that take over their prefixes instead of to the routers that lost them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/whatif/bgp_shift.h"
#include "internal/whatif/hot_potato.h"
#include "internal/whatif/path_context.h"

namespace lantix::store {
class Store;
struct BGPPeer;
}  // namespace lantix::store

namespace lantix::whatif {

inline constexpr const char* kMappingExact = "exact";
inline constexpr const char* kMappingSubnet = "subnet";
inline constexpr const char* kMappingFallback = "prefix_count_fallback";

struct PeerTrafficInfo {
  std::string PeerID, InterfaceID;
  double InBps = 0, OutBps = 0;
  int64_t CapacityMbps = 0;
  bool IsShared = false, IsUnmappable = false;
  std::string MappingMethod;
};
void to_json(nlohmann::ordered_json& j, const PeerTrafficInfo& v);

struct peeringInterfaceShift {
  std::string PeerIP;
  int64_t PeerAS = 0;
  std::string DeviceID, DeviceLabel, InterfaceID;
  double BeforeBps = 0, DeltaBps = 0;
  int64_t CapacityMbps = 0;
};

struct bgpProjectionResult {
  std::unordered_map<std::string, double> deterministicBGP;  // link ID -> bit/s
  std::vector<peeringInterfaceShift> peeringShifts;
};

Result<PeerTrafficInfo> ResolvePeerTraffic(const Context& ctx, store::Store& st, const store::BGPPeer& peer);
// One info per peer in order; peers sharing an interface split its rates by their
// received-prefix counts (evenly without counts).
Result<std::vector<PeerTrafficInfo>> ResolvePeerTrafficBatch(const Context& ctx, store::Store& st,
                                                             const std::vector<store::BGPPeer>& peers);

// Nothing when there is neither a shift result nor a hot-potato shift. Store failures
// end the projection with what it has; it updates the transitions' mapping methods.
std::optional<bgpProjectionResult> projectBGPTraffic(const Context& ctx, store::Store& st, const PathContext& after,
                                                     BGPShiftResult* shifts, const std::vector<HotPotatoShift>& hot,
                                                     const std::vector<std::string>& areas);

}  // namespace lantix::whatif
