// Failed-login counters and lockout: one row per user name as typed, and one per
// user name and client address.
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
  // Clears the name's counter and those of every address (the break-glass reset).
  virtual Status ClearLoginFailures(const Context& ctx, const std::string& username) = 0;
  // Purges counters of both kinds not touched for kStaleLoginAttemptDays.
  virtual Result<int64_t> DeleteStaleLoginAttempts(const Context& ctx) = 0;

  // The same for one user name from one client address: a lock there holds only for
  // that address.
  virtual Status RecordLoginFailureFrom(const Context& ctx, const std::string& username, const std::string& address,
                                        int lockout_minutes, int threshold) = 0;
  virtual LoginLock IsLoginLockedFrom(const Context& ctx, const std::string& username,
                                      const std::string& address) = 0;
  // After a successful login from `address`: the name's counter and that address's
  // go; other addresses keep theirs.
  virtual Status ClearLoginFailuresFrom(const Context& ctx, const std::string& username,
                                        const std::string& address) = 0;
};

}  // namespace lantix::store
