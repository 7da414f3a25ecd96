// An EIGRP candidate for a path to a prefix: EIGRP areas have no graph to search, so
// the candidate is the source's observed chain, accepted only when it stays inside the
// exact prefix, the source's EIGRP instance, address family and default VRF up to the
// connected network. Otherwise the reason is given as a sentence for the answer.
#pragma once

#include <optional>
#include <string>

#include "internal/paths/chain.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

struct eigrpPrefixOffer {
  std::optional<PathResult> candidate;  // with "ad_value" and "source" "eigrp"
  std::string message;                  // why there is none, or empty
  std::optional<int> distance;          // the distance the message stands for
};

eigrpPrefixOffer eigrpPrefixCandidate(const Context& ctx, store::Store& st, const FwdAddrInput& in,
                                      const std::string& prefix, const store::ADConfig& ad);

}  // namespace lantix::paths
