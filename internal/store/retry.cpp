/*
 * Runs a transaction repeatedly until it succeeds, fails for good or runs out of attempts,
 * sleeping for a doubling, jittered wait in between.
 */
#include "internal/store/retry.h"

#include <random>

#include "internal/store/errors.h"

namespace lantix::store {

// With a 2 ms base, failed_attempt 3 doubles twice to 8 ms, and jitter01 0.5 adds 2 ms, giving 10
// ms.
std::chrono::nanoseconds RetryDelay(const RetryPolicy& policy, int failed_attempt, double jitter01) {
  std::chrono::nanoseconds wait = policy.base_delay;
  for (int i = 1; i < failed_attempt; ++i) wait *= 2;
  auto jitter = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(wait.count()) / 2.0 * jitter01));
  return wait + jitter;
}

Status RunTxWithRetry(const Context& ctx, Store& store, const Store::TxFunc& fn, const RetryPolicy& policy) {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int attempts = policy.max_attempts < 1 ? 1 : policy.max_attempts;
  Status last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = store.WithTx(ctx, fn);
    if (last || !IsRetryable(last.error())) return last;
    // The final failure skips both on_retry and the sleep.
    if (attempt == attempts) break;
    if (policy.on_retry) policy.on_retry(attempt, last.error());
    if (!ctx.SleepFor(RetryDelay(policy, attempt, unit(rng)))) return last;
  }
  return last;
}

}  // namespace lantix::store
