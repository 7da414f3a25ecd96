// Failed-login counters and lockout, one row per user name as typed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::store {

struct LoginLock {
  bool Locked = false;
  std::chrono::nanoseconds Remaining{0};  // zero when not locked
};

// Counters older than this are purged.
inline constexpr int kStaleLoginAttemptDays = 90;

// Store contract domain interface: login attempts and lockout.
class LoginAttemptStore {
 public:
  virtual ~LoginAttemptStore() = default;

  // Counts one failure; the count reaching `threshold` (and every failure above it)
  // sets the lock to end `lockout_minutes` after now.
  virtual Status RecordLoginFailure(const Context& ctx, const std::string& username,
                                    int lockout_minutes, int threshold) = 0;
  // Never fails: no row, or any database fault, answers "not locked". A lock that has
  // run out is deleted (only while it is still run out, so a failure recorded
  // meanwhile is kept).
  virtual LoginLock IsLoginLocked(const Context& ctx, const std::string& username) = 0;
  virtual Status ClearLoginFailures(const Context& ctx, const std::string& username) = 0;
  virtual Result<int64_t> DeleteStaleLoginAttempts(const Context& ctx) = 0;
};

}  // namespace lantix::store
