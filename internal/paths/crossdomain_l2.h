// How an eBGP session between a border device and the entry device of the next AS is
// wired, read from the LLDP/CDP neighbour tables and the device IP inventory: one
// direct link with its ports, parallel links, a bridge fabric both ends see, or an
// ambiguous mix; and the sentence a stitched path's transition step shows for it.
// Layer-2 data has no history: the current wiring answers for any instant.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

// Neighbour rows and addresses of the devices one stitching call looks at, each read
// at most once per call (a failed read counts as no rows for the rest of the call).
class l2AnnotCache {
 public:
  l2AnnotCache(store::Store& st, const logging::Logger* log) : st_(st), log_(log) {}
  const std::vector<store::L2Neighbor>& neighbors(const Context& ctx, const std::string& device);
  std::string portForIP(const Context& ctx, const std::string& device, const std::string& address);

 private:
  store::Store& st_;
  const logging::Logger* log_;
  std::unordered_map<std::string, std::vector<store::L2Neighbor>> rows_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> ports_;
};

struct l2Annotation {
  std::string localPort, peerPort;
  std::vector<std::pair<std::string, std::string>> pairs;  // (near port, far port), sorted
  std::vector<L2FabricNode> fabric;                        // by name
  bool hiddenFabric = false;
  int64_t ageSecs = 0;
  bool bound = false;
  std::string transitFabric;
};

// Neighbour rows at most this old count as wiring evidence.
constexpr std::chrono::hours kL2Freshness{13};

std::optional<l2Annotation> l2TransitAnnotation(const Context& ctx, l2AnnotCache& cache, const std::string& near,
                                                const std::string& far, const std::string& near_addr,
                                                const std::string& far_addr, Time now);
std::pair<std::vector<L2FabricNode>, bool> sharedFabricNodes(const std::vector<store::L2Neighbor>& near_rows,
                                                             const std::vector<store::L2Neighbor>& far_rows,
                                                             const std::string& near, const std::string& far,
                                                             Time now);
std::string transitionDetail(const std::string& near_name, const std::string& far_name, const std::string& evidence,
                             const std::string& rs_name, const l2Annotation* annotation);

}  // namespace lantix::paths
