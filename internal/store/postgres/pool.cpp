#include "internal/store/postgres/pool.h"

#include <poll.h>

#include <algorithm>
#include <fmt/format.h>
#include <pqxx/pqxx>
#include <stop_token>

#include "internal/store/postgres/db.h"
#include "internal/store/session_limits.h"

namespace lantix::store::postgres {

namespace {

// libpqxx prints server notices to standard error by default; the store's own
// logging decides what is worth a line, so notices are dropped.
class QuietNotices final : public pqxx::errorhandler {
 public:
  explicit QuietNotices(pqxx::connection_base& conn) : pqxx::errorhandler(conn) {}
  bool operator()(const char*) noexcept override { return false; }
};

// A connection together with the notice handler registered on it.
class PooledConnection final : public pqxx::connection {
 public:
  explicit PooledConnection(const std::string& conninfo)
      : pqxx::connection(conninfo), quiet_(*this) {
    // Verbose messages carry the SQLSTATE even where libpqxx's exception class for
    // an error does not keep it.
    set_verbosity(verbose);
  }

  // The session's lock and statement time-outs as the pool last set them, in
  // milliseconds; 0 is the session's default (the server's or the role's setting).
  int64_t lock_timeout_ms = 0;
  int64_t statement_timeout_ms = 0;
  // default_transaction_read_only as the pool last set it.
  bool read_only = false;

 private:
  QuietNotices quiet_;
};

// An idle connection receives nothing from the server. Data or an end of stream
// waiting on its socket means the server ended the session while the connection sat
// in the pool (a restart, pg_terminate_backend, an idle time-out): libpq notices only
// at the next use, and that use would fail. Such a connection is dropped instead.
bool IdleConnectionAlive(pqxx::connection_base& conn) {
  try {
    if (!conn.is_open()) return false;
    int fd = conn.sock();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return true;  // interrupted: nothing learnt, the statement itself will tell
    return n == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Every connection of the pool is a PooledConnection, and libpqxx's connection
// classes have no virtual destructor: delete through the real type.
void ConnDeleter::operator()(pqxx::connection_base* conn) const noexcept {
  delete static_cast<PooledConnection*>(conn);
}

// ---- Conn ----

Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      broken_(other.broken_),
      reused_(other.reused_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    broken_ = other.broken_;
    reused_ = other.reused_;
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_), broken_);
  conn_.reset();
  pool_.reset();
  broken_ = false;
  reused_ = false;
}

// ---- Pool ----

struct Pool::Watch {
  Context::Clock::time_point deadline;
  pqxx::connection_base* conn;
  bool fired = false;
};

struct Pool::StatementGuard::Impl {
  Pool* pool = nullptr;
  Watch watch{};
  bool watched = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

Pool::StatementGuard::StatementGuard(Pool& pool, const Context& ctx, pqxx::connection_base& conn)
    : impl_(std::make_unique<Impl>()) {
  impl_->pool = &pool;
  pqxx::connection_base* c = &conn;
  std::stop_token tok = ctx.StopToken();
  if (tok.stop_possible()) {
    impl_->on_stop.emplace(tok, std::function<void()>([c] {
                             try {
                               c->cancel_query();
                             } catch (...) {
                               // The statement then runs to its end; nothing else to do.
                             }
                           }));
  }
  if (auto deadline = ctx.Deadline()) {
    impl_->watch = Watch{*deadline, c};
    impl_->watched = true;
    pool.AddWatch(&impl_->watch);
  }
}

Pool::StatementGuard::~StatementGuard() {
  if (impl_->watched) impl_->pool->RemoveWatch(&impl_->watch);
  impl_->on_stop.reset();
}

std::shared_ptr<Pool> Pool::Create(PoolConfig config) {
  auto pool = std::shared_ptr<Pool>(new Pool(std::move(config)));
  pool->watcher_ = std::thread([p = pool.get()] { p->WatchDeadlines(); });
  return pool;
}

Pool::Pool(PoolConfig config) : config_(std::move(config)) {
  stats_.MaxConns = config_.max_conns;
}

Pool::~Pool() {
  Close();
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void Pool::AddWatch(Watch* w) {
  {
    std::lock_guard lock(watch_mu_);
    watches_.push_back(w);
  }
  watch_cv_.notify_all();
}

void Pool::RemoveWatch(Watch* w) {
  std::lock_guard lock(watch_mu_);
  watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
}

void Pool::WatchDeadlines() {
  std::unique_lock lock(watch_mu_);
  while (!watch_stop_) {
    auto now = Context::Clock::now();
    std::optional<Context::Clock::time_point> next;
    for (Watch* w : watches_) {
      if (w->fired) continue;
      if (w->deadline <= now) {
        w->fired = true;
        // Cancelling under the lock keeps the guard (and its connection) alive until
        // the request went out; the request is a short exchange on a new socket.
        try {
          w->conn->cancel_query();
        } catch (...) {
        }
      } else if (!next || w->deadline < *next) {
        next = w->deadline;
      }
    }
    if (next) {
      watch_cv_.wait_until(lock, *next);
    } else {
      watch_cv_.wait(lock);
    }
  }
}

namespace {

// The time-outs a caller's statements run under, in milliseconds (0: the session's
// default). Only a context that carries session limits changes them: the statement
// time-out is the remaining time cut to whole seconds (at least one; the exact deadline
// is the statement guard's), so that most leases find their connection already set.
std::pair<int64_t, int64_t> WantedTimeouts(const Context& ctx) {
  const store::SessionLimits* limits = store::GetSessionLimits(ctx);
  if (!limits) return {0, 0};
  int64_t statement_ms = 0;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    statement_ms = std::max<int64_t>(1000, left / 1000 * 1000);
  }
  int64_t lock_ms = limits->lock_timeout.count();
  // A lock wait is bounded by the statement's own time-out anyway.
  if (statement_ms > 0 && lock_ms >= statement_ms) lock_ms = 0;
  return {lock_ms, statement_ms};
}

std::string SetTimeout(std::string_view name, int64_t ms) {
  return ms > 0 ? fmt::format("SET {} = {}", name, ms) : fmt::format("SET {} TO DEFAULT", name);
}

}  // namespace

Result<Conn> Pool::Acquire(const Context& ctx) { return prepared(ctx, true); }

Result<Conn> Pool::TryAcquire(const Context& ctx) { return prepared(ctx, false); }

std::shared_ptr<Pool> Pool::Reserve() {
  std::lock_guard lock(reserve_mu_);
  if (!reserve_) {
    PoolConfig c = config_;
    c.max_conns = config_.reserved_conns;
    c.reserved_conns = 0;
    reserve_ = Create(std::move(c));
    if (closed_flag_) reserve_->Close();
  }
  return reserve_;
}

std::shared_ptr<Pool> Pool::Writer() {
  std::lock_guard lock(reserve_mu_);
  if (!writer_) {
    PoolConfig c = config_;
    c.max_conns = 1;
    c.reserved_conns = 0;
    c.keeps_writer = false;
    writer_ = Create(std::move(c));
    if (closed_flag_) writer_->Close();
  }
  return writer_;
}

Result<Conn> Pool::prepared(const Context& ctx, bool wait) {
  const store::SessionLimits* limits = store::GetSessionLimits(ctx);
  if (limits && limits->writer && config_.keeps_writer) return Writer()->prepared(ctx, wait);
  if (limits && limits->reserved && config_.reserved_conns > 0) return Reserve()->prepared(ctx, wait);
  const bool read_only = limits && limits->read_only;
  for (int attempt = 1;; ++attempt) {
    auto lease = acquire(ctx, wait);
    if (!lease || !*lease) return lease;
    auto& conn = static_cast<PooledConnection&>(lease->get());
    auto [lock_ms, statement_ms] = WantedTimeouts(ctx);
    if (lock_ms == conn.lock_timeout_ms && statement_ms == conn.statement_timeout_ms && read_only == conn.read_only)
      return lease;
    try {
      pqxx::nontransaction n(conn);
      std::string sql;
      if (lock_ms != conn.lock_timeout_ms) sql = SetTimeout("lock_timeout", lock_ms);
      if (statement_ms != conn.statement_timeout_ms)
        sql += (sql.empty() ? "" : "; ") + SetTimeout("statement_timeout", statement_ms);
      if (read_only != conn.read_only)
        sql += std::string(sql.empty() ? "" : "; ") + "SET default_transaction_read_only = " +
               (read_only ? "on" : "off");
      n.exec(sql);
      conn.lock_timeout_ms = lock_ms;
      conn.statement_timeout_ms = statement_ms;
      conn.read_only = read_only;
      return lease;
    } catch (...) {
      lease->MarkBroken();
      // A connection that died while it sat idle is replaced once, as a statement's is.
      const bool reused = lease->Reused();
      std::string why = "unknown failure";
      try {
        throw;
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      lease->Release();
      if (attempt == 1 && reused && !ctx.Done()) continue;
      if (auto st = ctx.Err(); !st) return FailWrap(st.error(), "acquire connection");
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      return Fail(Code::kUnavailable, "acquire connection: set session time-outs: " + Scrub(why));
    }
  }
}

Result<Conn> Pool::acquire(const Context& ctx, bool wait) {
  auto started = Context::Clock::now();
  std::unique_lock lock(mu_);
  bool waited = false;
  while (true) {
    if (closed_) return Fail(Code::kUnavailable, "acquire connection: pool closed");
    if (auto st = ctx.Err(); !st) {
      ++stats_.CanceledAcquireCount;
      return FailWrap(st.error(), "acquire connection");
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.front());
      idle_.pop_front();
      --stats_.IdleConns;
      if (!IdleConnectionAlive(*conn)) {
        // Its slot is free again: the loop takes the next idle one or opens a new one.
        --stats_.TotalConns;
        ++stats_.DestroyedConnsCount;
        lock.unlock();
        conn.reset();  // closes the socket outside the lock
        lock.lock();
        continue;
      }
      ++stats_.AcquiredConns;
      ++stats_.AcquireCount;
      if (waited) ++stats_.EmptyAcquireCount;
      stats_.AcquireDuration += Context::Clock::now() - started;
      Conn lease(shared_from_this(), std::move(conn));
      lease.reused_ = true;
      return lease;
    }
    if (stats_.TotalConns < config_.max_conns) {
      ++stats_.TotalConns;
      ++stats_.ConstructingConns;
      lock.unlock();
      ConnPtr conn;
      Error err;
      bool ok = false;
      try {
        conn = ConnPtr(new PooledConnection(config_.conninfo));
        if (config_.after_connect) {
          if (auto st = config_.after_connect(*conn); !st) {
            err = st.error();
          } else {
            ok = true;
          }
        } else {
          ok = true;
        }
      } catch (const std::exception& e) {
        // libpq's messages span lines ("...failed: Connection refused\n\tIs the
        // server running..."); errors stay on one line.
        std::string m = ScrubPassword(e.what(), config_.conninfo);
        std::string one;
        for (char c : m) {
          if (c == '\n' || c == '\t') {
            if (!one.empty() && one.back() != ' ') one.push_back(' ');
          } else {
            one.push_back(c);
          }
        }
        while (!one.empty() && one.back() == ' ') one.pop_back();
        err = Error(Code::kUnavailable, one);
      }
      lock.lock();
      --stats_.ConstructingConns;
      if (!ok || closed_) {
        --stats_.TotalConns;
        if (ok) ++stats_.DestroyedConnsCount;
        cv_.notify_one();
        if (!ok) return FailWrap(err, "connect");
        return Fail(Code::kUnavailable, "acquire connection: pool closed");
      }
      ++stats_.NewConnsCount;
      ++stats_.AcquiredConns;
      ++stats_.AcquireCount;
      if (waited) ++stats_.EmptyAcquireCount;
      stats_.AcquireDuration += Context::Clock::now() - started;
      lock.unlock();
      return Conn(shared_from_this(), std::move(conn));
    }
    if (!wait) return Conn();
    waited = true;
    std::stop_token tok = ctx.StopToken();
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, tok, *deadline, [&] {
        return closed_ || !idle_.empty() || stats_.TotalConns < config_.max_conns;
      });
    } else {
      cv_.wait(lock, tok, [&] {
        return closed_ || !idle_.empty() || stats_.TotalConns < config_.max_conns;
      });
    }
  }
}

void Pool::Return(ConnPtr conn, bool broken) {
  bool drop = broken;
  if (!drop) {
    try {
      drop = !conn->is_open();
    } catch (...) {
      drop = true;
    }
  }
  std::unique_lock lock(mu_);
  --stats_.AcquiredConns;
  if (drop || closed_) {
    --stats_.TotalConns;
    ++stats_.DestroyedConnsCount;
    lock.unlock();
    cv_.notify_one();
    conn.reset();  // closes the socket outside the lock
    return;
  }
  idle_.push_back(std::move(conn));
  ++stats_.IdleConns;
  lock.unlock();
  cv_.notify_one();
}

std::shared_ptr<Pool> Pool::Sibling(int32_t max_conns) const {
  PoolConfig c = config_;
  c.max_conns = max_conns;
  return Create(std::move(c));
}

std::string Pool::Scrub(std::string message) const {
  return ScrubPassword(std::move(message), config_.conninfo);
}

PoolStats Pool::Stat() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Pool::Close() {
  {
    std::lock_guard lock(reserve_mu_);
    closed_flag_ = true;
    if (reserve_) reserve_->Close();
    if (writer_) writer_->Close();
  }
  std::deque<ConnPtr> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    stats_.TotalConns -= static_cast<int32_t>(idle.size());
    stats_.DestroyedConnsCount += static_cast<int64_t>(idle.size());
    stats_.IdleConns = 0;
  }
  cv_.notify_all();
  idle.clear();
}

}  // namespace lantix::store::postgres
