// The best-path selection funnel: for (device, prefix) pairs whose chosen path runs
// over one AS adjacency, the decision step at which it beat the runner-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/bgppath/bgppath.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::store::bgpanalytics {

// One received path of a pair, with the router's own best flag.
struct funnelCand {
  std::string deviceID;
  std::string prefix;
  std::string peerID;
  int64_t pathID = 0;
  bool storedBest = false;
  bgppath::BGPCandidate cand;
};

// Whether the path's AS sequence runs over from -> to, seen from the root AS.
bool funnelChainHasEdge(const bgppath::BGPCandidate& best, uint32_t root, uint32_t from, uint32_t to);

// Adds the pairs (each the candidates of one device and prefix, in pair order) to the
// funnel's counts and fills its step list.
void funnelTally(const std::vector<std::vector<funnelCand>>& pairs, uint32_t root, store::BGPSelectionFunnel& out);

}  // namespace lantix::store::bgpanalytics
