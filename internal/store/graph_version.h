// What the topology graph's validator folds in besides the snapshot hashes and the
// interface stamp: the names shown for the devices, which change without a new
// snapshot (a DNS refresh, a host name learned over SNMP).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::store {

class GraphVersionStore {
 public:
  virtual ~GraphVersionStore() = default;
  // A 64-bit digest of the ID, host name and DNS name of every device with a
  // membership in one of the areas; 0 when there is none.
  virtual Result<int64_t> GetDeviceNamesDigestMulti(const Context& ctx, const std::vector<std::string>& area_ids) = 0;
};

}  // namespace lantix::store
