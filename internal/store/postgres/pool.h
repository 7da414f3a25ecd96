// A bounded pool of PostgreSQL connections. Acquire blocks while every connection is
// in use, until one comes back or the caller's context ends; connections that broke
// are dropped when they come back instead of being handed out again, and an idle
// connection the server closed meanwhile is dropped when it is taken out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pqxx {
class connection_base;
}

namespace lantix::store::postgres {

// A snapshot of the pool's counters, for the database metrics collector.
struct PoolStats {
  int32_t MaxConns = 0;
  int32_t TotalConns = 0;         // open connections, idle or in use (or being opened)
  int32_t IdleConns = 0;
  int32_t AcquiredConns = 0;
  int32_t ConstructingConns = 0;  // being opened
  int64_t AcquireCount = 0;       // successful acquisitions
  int64_t EmptyAcquireCount = 0;  // acquisitions that had to wait
  int64_t CanceledAcquireCount = 0;
  int64_t NewConnsCount = 0;
  int64_t DestroyedConnsCount = 0;  // dropped because they broke or the pool closed
  std::chrono::nanoseconds AcquireDuration{0};  // total time spent acquiring
};

class Pool;

// Owns one client connection; the deleter lives where libpqxx is included.
struct ConnDeleter {
  void operator()(pqxx::connection_base* conn) const noexcept;
};
using ConnPtr = std::unique_ptr<pqxx::connection_base, ConnDeleter>;

// One connection taken from the pool; it goes back when the lease is destroyed.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  explicit operator bool() const { return conn_ != nullptr; }
  pqxx::connection_base& get() const { return *conn_; }
  // Drops the connection instead of returning it (it broke, or its state is unknown).
  void MarkBroken() { broken_ = true; }
  // The connection served earlier callers (it came from the idle list), so a lost
  // connection on its first statement most likely died while it sat idle.
  bool Reused() const { return reused_; }
  void Release();

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, ConnPtr conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  ConnPtr conn_;
  bool broken_ = false;
  bool reused_ = false;
};

struct PoolConfig {
  // libpq connection string (URL or key=value form).
  std::string conninfo;
  int32_t max_conns = 40;
  // Connections kept apart for callers whose session limits ask for them (sign-in),
  // beyond max_conns; 0: those callers share the others.
  int32_t reserved_conns = 0;
  // One connection more, beyond both, for the caller whose session limits name it the
  // background writer; false in that connection's own pool.
  bool keeps_writer = true;
  // Run on every new physical connection before it is handed out; an error fails that
  // connection attempt.
  std::function<Status(pqxx::connection_base&)> after_connect;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Create(PoolConfig config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, a new one while fewer than MaxConns exist, or the next one
  // returned. Ends with Canceled/DeadlineExceeded ("acquire connection: ...") when the
  // context ends first, Unavailable when the pool is closed or a new connection fails.
  // When the context carries store::SessionLimits the session's lock_timeout and
  // statement_timeout are set to them (and set back to the session's defaults for a
  // later caller without).
  Result<Conn> Acquire(const Context& ctx);
  // As Acquire, but never waits: an empty lease when every connection is in use and
  // no new one may be opened.
  Result<Conn> TryAcquire(const Context& ctx);
  PoolStats Stat() const;
  int32_t MaxConns() const { return config_.max_conns; }
  // `message` with the connection string's password replaced by "xxxxx".
  std::string Scrub(std::string message) const;
  // A new pool of at most `max_conns` connections to the same database, set up alike;
  // it shares nothing with this one.
  std::shared_ptr<Pool> Sibling(int32_t max_conns) const;
  // Closes the idle connections now and every leased one when it comes back; later
  // acquisitions fail. Waiting callers are woken and fail.
  void Close();

  // Cancels the statement running on `conn` when `ctx` is cancelled or reaches its
  // deadline while the guard lives. Cancellation goes through libpq's cancel request,
  // so the statement ends with SQLSTATE 57014.
  class StatementGuard {
   public:
    StatementGuard(Pool& pool, const Context& ctx, pqxx::connection_base& conn);
    ~StatementGuard();
    StatementGuard(const StatementGuard&) = delete;
    StatementGuard& operator=(const StatementGuard&) = delete;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

 private:
  friend class Conn;
  explicit Pool(PoolConfig config);
  Result<Conn> acquire(const Context& ctx, bool wait);
  // A lease whose session time-outs are the ones `ctx` asks for (store::SessionLimits).
  Result<Conn> prepared(const Context& ctx, bool wait);
  void Return(ConnPtr conn, bool broken);
  void WatchDeadlines();
  // The pool of the reserved connections, made on first use.
  std::shared_ptr<Pool> Reserve();
  // The background writer's one connection, made on first use.
  std::shared_ptr<Pool> Writer();

  struct Watch;
  void AddWatch(Watch* w);
  void RemoveWatch(Watch* w);

  const PoolConfig config_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ConnPtr> idle_;
  bool closed_ = false;
  PoolStats stats_;

  // Statements with a deadline; a watcher thread cancels those whose deadline passed.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::vector<Watch*> watches_;
  bool watch_stop_ = false;
  std::thread watcher_;

  std::mutex reserve_mu_;
  std::shared_ptr<Pool> reserve_;
  std::shared_ptr<Pool> writer_;
  bool closed_flag_ = false;  // under reserve_mu_
};

}  // namespace lantix::store::postgres
