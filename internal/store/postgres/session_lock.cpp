/*
 * Ties a PostgreSQL advisory lock to one pooled connection. `Acquire` polls without blocking in
 * the database and moves the connection that won into the new object; `Check` probes that same
 * connection, and the destructor unlocks over it before discarding it.
 */
#include "internal/store/postgres/session_lock.h"

#include <pqxx/pqxx>

namespace lantix::store::postgres {

namespace {

// False means that another session holds the key; only a failed query is an error.
Result<bool> tryLock(pqxx::connection_base& conn, int64_t key) {
  try {
    pqxx::nontransaction w(conn);
    pqxx::result r = w.exec_params("SELECT pg_try_advisory_lock($1)", key);
    return r.at(0).at(0).as<bool>();
  } catch (const std::exception& e) {
    return Fail(Code::kUnavailable, std::string("try advisory lock: ") + e.what());
  }
}

}  // namespace

Result<std::unique_ptr<SessionLock>> SessionLock::Acquire(const Context& ctx, Pool& pool, int64_t key,
                                                          std::chrono::milliseconds poll,
                                                          const std::function<void()>& on_wait) {
  bool waited = false;
  for (;;) {
    auto conn = pool.Acquire(ctx);
    if (!conn) return Fail(conn.error());
    auto got = tryLock(conn->get(), key);
    if (!got) {
      conn->MarkBroken();
      return Fail(got.error());
    }
    if (*got) return std::unique_ptr<SessionLock>(new SessionLock(std::move(*conn), key));
    // A refused try holds nothing, so the connection goes back to the pool before the sleep
    // instead of staying taken while waiting.
    conn->Release();
    if (!waited && on_wait) on_wait();
    waited = true;
    if (!ctx.SleepFor(poll)) return Fail(ctx.Err().error());
  }
}

Status SessionLock::Check(const Context& ctx) {
  if (!conn_) return Fail(Code::kUnavailable, "advisory lock connection is gone");
  try {
    pqxx::nontransaction w(conn_.get());
    w.exec("SELECT 1");
    return Ok();
  } catch (const std::exception& e) {
    conn_.MarkBroken();
    return Fail(Code::kUnavailable, std::string("advisory lock connection lost: ") + e.what());
  }
}

SessionLock::~SessionLock() {
  if (!conn_) return;
  try {
    pqxx::nontransaction w(conn_.get());
    // Errors are swallowed because a destructor must not throw, and ending the session releases
    // the lock anyway.
    w.exec_params("SELECT pg_advisory_unlock($1)", key_);
  } catch (const std::exception&) {
  }
  // The session ends with the lease, so nothing it held outlives the holder.
  conn_.MarkBroken();
}

}  // namespace lantix::store::postgres
