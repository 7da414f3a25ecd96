// Interface rows of devices: writes, reads and the timer consistency report.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/topology.h"

namespace lantix::store {

// Store contract domain interface. Operations take the request context first and
// return a Result; they arrive with the persistence code that implements them.
class InterfaceStore {
 public:
  virtual ~InterfaceStore() = default;
};

}  // namespace lantix::store
