// Running a whole transaction again when the database aborted it for a deadlock or a
// serialization failure. The transaction wrappers never retry on their own: only the
// caller knows that its function can safely run again from its start, so it asks for
// that here.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace lantix::store {

struct RetryPolicy {
  int max_attempts = 5;
  // The wait before attempt n+1 is base * 2^(n-1) plus a random jitter below half of
  // that: 2, 4, 8, 16 ms (plus jitter) with the defaults.
  std::chrono::milliseconds base_delay{2};
  // Called before each further attempt with the attempt that failed (1, 2, ...) and
  // its error, for a metric or a log line.
  std::function<void(int attempt, const Error& err)> on_retry;
};

// Runs `fn` through store.WithTx up to policy.max_attempts times. Returns at once on
// success, and at once with the error when it is not retryable (IsRetryable). When
// the context ends during a wait, or the attempts are used up, the last error is
// returned.
Status RunTxWithRetry(const Context& ctx, Store& store, const Store::TxFunc& fn, const RetryPolicy& policy = {});

// The wait before attempt `failed_attempt + 1`, `jitter01` in [0, 1).
std::chrono::nanoseconds RetryDelay(const RetryPolicy& policy, int failed_attempt, double jitter01);

}  // namespace lantix::store
