// The enabled EIGRP recorders: stored collector configurations that declare EIGRP to
// be recorded over SNMP at one place of the hierarchy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/hierarchy.h"

namespace lantix::store {

struct EigrpRecorder {
  std::string ConfigID;
  std::string Name;
  std::vector<std::string> SeedTargets;
  uint64_t ASFilter = 0;                         // 0: any AS
  std::chrono::seconds RouteWalkInterval{0};     // 0: the poller's default
  HierarchySpec Hierarchy;
};

class EigrpRecorderStore {
 public:
  virtual ~EigrpRecorderStore() = default;
  // Every enabled recorder by name; rows without a hierarchy, an SNMP section or a
  // network name are left out, and so (with a warning) are rows declaring an unusable
  // route-walk interval.
  virtual Result<std::vector<EigrpRecorder>> ListEigrpRecorders(const Context& ctx) = 0;
};

}  // namespace lantix::store
