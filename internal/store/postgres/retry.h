// The retrying transaction runner of the store contract (internal/store/retry.h),
// under the names the PostgreSQL store's own code and tests use.
#pragma once

#include "internal/store/retry.h"

namespace lantix::store::postgres {

using store::RetryDelay;
using store::RetryPolicy;
using store::RunTxWithRetry;

}  // namespace lantix::store::postgres
