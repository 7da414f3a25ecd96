// Stored topology snapshots of areas.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/topology.h"

namespace lantix::store {

// Store contract domain interface. Operations take the request context first and
// return a Result; they arrive with the persistence code that implements them.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;
};

}  // namespace lantix::store
