// A session-level advisory lock held on one connection taken from the store's pool
// for as long as the holder lives. The database releases it when that connection
// ends, also when the holding process is killed, so a waiting process takes over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/postgres/pool.h"

namespace lantix::store::postgres {

// The key of the lock that lets one collector manager run per database.
inline constexpr int64_t kCollectorManagerLockKey = 0x6c616e7469780d01;  // "lantix" 0d01

class SessionLock {
 public:
  // Takes a connection and tries the lock every `poll` until it is granted or `ctx`
  // ends (Canceled). `on_wait` runs once, when the first try finds it held elsewhere.
  static Result<std::unique_ptr<SessionLock>> Acquire(const Context& ctx, Pool& pool, int64_t key,
                                                      std::chrono::milliseconds poll,
                                                      const std::function<void()>& on_wait = {});
  ~SessionLock();  // unlocks and closes the connection
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // Ok while the holding connection still answers; an error once it broke (the
  // server has then released the lock and another holder may have it).
  Status Check(const Context& ctx);

 private:
  SessionLock(Conn conn, int64_t key) : conn_(std::move(conn)), key_(key) {}
  Conn conn_;
  int64_t key_;
};

}  // namespace lantix::store::postgres
