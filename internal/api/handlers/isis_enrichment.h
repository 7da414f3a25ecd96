// The IS-IS enrichment of a drawn graph: which systems of its IS-IS areas set the
// overload bit, and each IS-IS device's area addresses. Shared by the topology graph
// view and the simulation bundle, which draw the same elements. Failed reads only
// leave the enrichment out.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"

namespace lantix::store {
class LSDBStore;
class ISISStore;
struct TopologyGraph;
}  // namespace lantix::store

namespace lantix::api::handlers {

struct ISISEnrichment {
  std::unordered_map<std::string, bool> overloaded;                 // system ID -> overloaded
  std::map<std::string, std::vector<std::string>> areaAddresses;    // device ID -> area addresses
};

ISISEnrichment readISISEnrichment(const Context& ctx, store::LSDBStore& lsdb, store::ISISStore& isis,
                                  const store::TopologyGraph& graph);

}  // namespace lantix::api::handlers
