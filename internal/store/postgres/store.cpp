#include "internal/store/postgres/store.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <pqxx/pqxx>

#include "internal/config/server.h"
#include "internal/store/postgres/db_internal.h"

namespace lantix::store::postgres {

Option WithMaxConns(int32_t n) {
  return [n](Options& o) { o.maxConns = n; };
}

Option WithReservedConns(int32_t n) {
  return [n](Options& o) { o.reservedConns = n; };
}

Option WithSynchronousCommit(std::string value) {
  return [value = std::move(value)](Options& o) { o.synchronousCommit = value; };
}

// One open transaction or savepoint. The top level owns the connection lease and the
// client transaction; a savepoint level runs on the same client transaction and
// points at the top level for the lease and the savepoint counter.
struct Store::TxState {
  TxState* root = nullptr;
  Conn conn;  // top level only; declared before `owned` so that the transaction ends first
  pqxx::connection_base* c = nullptr;
  std::unique_ptr<pqxx::dbtransaction> owned;  // top level only
  pqxx::dbtransaction* txn = nullptr;
  // A statement of this level failed: PostgreSQL refuses everything but a rollback
  // until this level is rolled back.
  bool failed = false;
  int savepoint_seq = 0;  // top level only
};

Store::Store(std::shared_ptr<postgres::Pool> pool, logging::Logger log)
    : pool_(std::move(pool)), log_(std::move(log)) {}

Store::Store(const Store& parent, TxState* tx)
    : pool_(parent.pool_), tx_(tx), log_(parent.log_), encryptor_(parent.encryptor_) {}

Store::~Store() = default;

int Store::SavepointsBegun() const { return tx_ ? tx_->root->savepoint_seq : 0; }

void Store::Close() {
  // Only the store New returned owns the pool's life; a transaction-bound copy
  // closing it would end every other caller's work.
  if (!tx_) pool_->Close();
}

// ---- executor ----

namespace {

// The server ended a connection while it sat idle in the pool (a restart closes every
// session) and the idle check did not see it yet: the failed statement never ran, so
// it may run once more on a fresh connection. A connection that was opened for this
// call, or a caller that gave up, gets the error as it is.
bool LostIdleConnection(const Context& ctx, const internal::DBFailure& f, const Conn& conn) {
  return f.broken && conn.Reused() && f.error.Is(Code::kUnavailable) && !ctx.Done();
}

}  // namespace

template <typename Fn>
auto Store::Run(const Context& ctx, std::string_view sql, const Args& args, Fn&& on_result,
               const std::string* prepared) -> Result<std::invoke_result_t<Fn, Rows>> {
  if (auto st = internal::CheckArgs(args); !st) return std::unexpected(st.error());
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  if (tx_) {
    try {
      postgres::Pool::StatementGuard guard(*pool_, ctx, *tx_->c);
      if (prepared) return on_result(internal::ExecPreparedParams(*tx_->txn, *tx_->c, *prepared, sql, args));
      return on_result(internal::ExecParams(*tx_->txn, sql, args));
    } catch (...) {
      internal::DBFailure f = internal::CurrentException(ctx, "");
      tx_->failed = true;
      if (f.broken) tx_->root->conn.MarkBroken();
      return std::unexpected(Error(f.error.code(), pool_->Scrub(f.error.message())));
    }
  }
  for (int attempt = 1;; ++attempt) {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return std::unexpected(conn.error());
    try {
      pqxx::nontransaction n(conn->get());
      postgres::Pool::StatementGuard guard(*pool_, ctx, conn->get());
      return on_result(internal::ExecParams(n, sql, args));
    } catch (...) {
      internal::DBFailure f = internal::CurrentException(ctx, "");
      if (f.broken) conn->MarkBroken();
      if (attempt == 1 && LostIdleConnection(ctx, f, *conn)) continue;
      return std::unexpected(Error(f.error.code(), pool_->Scrub(f.error.message())));
    }
  }
}

namespace {

// libpqxx 6 keeps a connection's libpq handle to itself, and its table streams write
// text lines only; a binary COPY needs the handle. Its own accessor is named here in
// an explicit instantiation, where access checks do not apply.
using RawConnectionFn = pqxx::internal::pq::PGconn* (pqxx::connection_base::*)() const;
RawConnectionFn RawConnectionAccessor();
template <RawConnectionFn F>
struct ExposeRawConnection {
  friend RawConnectionFn RawConnectionAccessor() { return F; }
};
template struct ExposeRawConnection<&pqxx::connection_base::raw_connection>;

// Runs the COPY and feeds it; failures are thrown as libpqxx throws those of a
// statement, so that they read (and are classified) alike.
void RunCopyIn(pqxx::connection_base& conn, std::string_view sql, std::string_view data) {
  PGconn* pg = (conn.*RawConnectionAccessor())();
  if (!pg) throw pqxx::broken_connection("no connection for COPY");
  const std::string query(sql);
  auto lost = [&] { throw pqxx::broken_connection(PQerrorMessage(pg)); };
  // The first error of the results, thrown after every result is read so that the
  // connection is left ready for the next statement.
  auto drain = [&](PGresult* r) {
    std::string message, state;
    bool failed = false;
    for (; r; r = PQgetResult(pg)) {
      const auto status = PQresultStatus(r);
      if (!failed && status != PGRES_COMMAND_OK && status != PGRES_COPY_IN) {
        failed = true;
        message = PQresultErrorMessage(r);
        if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) state = s;
      }
      PQclear(r);
      if (status == PGRES_COPY_IN) break;  // not expected here; PQputCopyEnd follows
    }
    if (!failed) return;
    if (PQstatus(pg) == CONNECTION_BAD) throw pqxx::broken_connection(message);
    throw pqxx::sql_error(message, query, state.empty() ? nullptr : state.c_str());
  };
  PGresult* r = PQexec(pg, query.c_str());
  if (!r) lost();
  if (PQresultStatus(r) != PGRES_COPY_IN) {
    drain(r);
    throw pqxx::internal_error("COPY did not start: " + query);
  }
  PQclear(r);
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t off = 0; off < data.size(); off += kPiece) {
    const size_t n = std::min(kPiece, data.size() - off);
    if (PQputCopyData(pg, data.data() + off, static_cast<int>(n)) != 1) lost();
  }
  if (PQputCopyEnd(pg, nullptr) != 1) lost();
  drain(PQgetResult(pg));
}

}  // namespace

Status Store::CopyIn(const Context& ctx, std::string_view sql, std::string_view data) {
  if (!tx_) return Fail(Code::kInternal, "COPY outside a transaction");
  if (auto st = ctx.Err(); !st) return st;
  try {
    postgres::Pool::StatementGuard guard(*pool_, ctx, *tx_->c);
    RunCopyIn(*tx_->c, sql, data);
    return Ok();
  } catch (...) {
    internal::DBFailure f = internal::CurrentException(ctx, "");
    tx_->failed = true;
    if (f.broken) tx_->root->conn.MarkBroken();
    return Fail(Error(f.error.code(), pool_->Scrub(f.error.message())));
  }
}

Result<CommandTag> Store::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  return Run(ctx, sql, args, [](Rows rows) { return CommandTag{rows.RowsAffected()}; });
}

Result<CommandTag> Store::ExecPrepared(const Context& ctx, const std::string& name, std::string_view sql,
                                       const Args& args) {
  return Run(
      ctx, sql, args, [](Rows rows) { return CommandTag{rows.RowsAffected()}; }, &name);
}

Result<Rows> Store::Query(const Context& ctx, std::string_view sql, const Args& args) {
  return Run(ctx, sql, args, [](Rows rows) { return rows; });
}

Result<Rows> Store::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows) return rows;
  if (rows->empty()) return Fail(ErrNoRows());
  return rows;
}

// ---- transactions ----

Status Store::RunTx(const Context& ctx, const TxFunc& fn, bool repeatable_read) {
  // Inside a transaction a wrapper joins it: the function's error reaches the
  // outer function, which decides.
  if (tx_) return fn(*this);

  const std::string_view phrase =
      repeatable_read ? "begin repeatable read transaction" : "begin transaction";
  TxState st;
  st.root = &st;
  // Nothing has run yet when BEGIN fails, so a connection that died while idle is
  // replaced once by a fresh one.
  for (int attempt = 1;; ++attempt) {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return FailWrap(conn.error(), phrase);
    st.conn = std::move(*conn);
    st.c = &st.conn.get();
    try {
      if (repeatable_read) {
        st.owned = std::make_unique<pqxx::transaction<pqxx::repeatable_read>>(*st.c);
      } else {
        st.owned = std::make_unique<pqxx::work>(*st.c);
      }
      st.txn = st.owned.get();
      break;
    } catch (...) {
      internal::DBFailure f = internal::CurrentException(ctx, "");
      if (f.broken) st.conn.MarkBroken();
      if (attempt == 1 && LostIdleConnection(ctx, f, st.conn)) {
        st.conn.Release();
        continue;
      }
      return FailWrap(Error(f.error.code(), pool_->Scrub(f.error.message())), phrase);
    }
  }

  auto rollback = [&st] {
    try {
      st.txn->abort();
    } catch (...) {
      // The connection's state is unknown after a failed rollback.
      st.conn.MarkBroken();
    }
  };

  Store tx(*this, &st);
  Status result;
  try {
    result = fn(tx);
  } catch (...) {
    rollback();
    throw;
  }
  if (!result) {
    rollback();
    return result;
  }
  if (st.failed) {
    // A statement failed and the function went on: the server would turn COMMIT into
    // a rollback and report success, so say it.
    rollback();
    return Fail(Code::kInternal, "commit unexpectedly resulted in rollback");
  }
  try {
    st.txn->commit();
  } catch (...) {
    internal::DBFailure f = internal::CurrentException(ctx, "");
    if (f.broken) st.conn.MarkBroken();
    return Fail(Error(f.error.code(), pool_->Scrub(f.error.message())));
  }
  return Ok();
}

Status Store::WithTx(const Context& ctx, const TxFunc& fn) { return RunTx(ctx, fn, false); }

Status Store::WithTxRepeatableRead(const Context& ctx, const TxFunc& fn) {
  return RunTx(ctx, fn, true);
}

Result<std::string> Store::ExportSnapshot(const Context& ctx) {
  if (!tx_) return Fail(Code::kInternal, "export snapshot: no open transaction");
  // The server refuses it there, and the refusal would end the whole transaction.
  if (tx_ != tx_->root) return Fail(Code::kInternal, "export snapshot: inside a savepoint");
  auto rows = QueryRow(ctx, "SELECT pg_export_snapshot()");
  if (!rows) return FailWrap(rows.error(), "export snapshot");
  std::string name;
  if (auto st = rows->Scan(name); !st) return FailWrap(st.error(), "export snapshot");
  return name;
}

Result<bool> Store::WithSideReader(const Context& ctx, const std::string& snapshot, const TxFunc& fn) {
  constexpr std::string_view phrase = "begin side reader";
  auto conn = pool_->TryAcquire(ctx);
  if (!conn) return FailWrap(conn.error(), phrase);
  if (!*conn) return false;
  TxState st;
  st.root = &st;
  st.conn = std::move(*conn);
  st.c = &st.conn.get();
  try {
    postgres::Pool::StatementGuard guard(*pool_, ctx, *st.c);
    // The import has to be the transaction's first statement.
    st.owned = std::make_unique<pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>>(*st.c);
    st.owned->exec0("SET TRANSACTION SNAPSHOT " + st.owned->quote(snapshot));
    st.txn = st.owned.get();
  } catch (...) {
    internal::DBFailure f = internal::CurrentException(ctx, "");
    if (f.broken) st.conn.MarkBroken();
    // A transaction begun before the import failed ends with the lease.
    if (st.owned) {
      try {
        st.owned->abort();
      } catch (...) {
        st.conn.MarkBroken();
      }
    }
    return FailWrap(Error(f.error.code(), pool_->Scrub(f.error.message())), phrase);
  }
  Store side(*this, &st);
  Status result;
  try {
    result = fn(side);
  } catch (...) {
    try {
      st.txn->abort();
    } catch (...) {
      st.conn.MarkBroken();
    }
    throw;
  }
  // It wrote nothing: ending it either way is the same, and a rollback also ends one
  // whose statement failed.
  try {
    st.txn->abort();
  } catch (...) {
    st.conn.MarkBroken();
  }
  if (!result) return std::unexpected(result.error());
  if (st.failed) return Fail(Code::kInternal, "side reader: a statement failed");
  return true;
}

Status Store::WithSavepoint(const Context& ctx, const TxFunc& fn) {
  if (!tx_) return RunTx(ctx, fn, false);

  // Savepoints are plain statements on the open transaction. Their names are the
  // store's own ("lantix_sp_<n>", unique within the transaction), never caller text.
  TxState sub;
  sub.root = tx_->root;
  sub.c = tx_->c;
  sub.txn = tx_->txn;
  const std::string name = fmt::format("lantix_sp_{}", ++tx_->root->savepoint_seq);
  auto direct = [&](const std::string& sql) -> Status {
    try {
      postgres::Pool::StatementGuard guard(*pool_, ctx, *tx_->c);
      tx_->txn->exec0(sql);
      return Ok();
    } catch (...) {
      internal::DBFailure f = internal::CurrentException(ctx, "");
      if (f.broken) tx_->root->conn.MarkBroken();
      return Fail(Error(f.error.code(), pool_->Scrub(f.error.message())));
    }
  };
  if (auto st = direct("SAVEPOINT " + name); !st) {
    tx_->failed = true;
    return FailWrap(st.error(), "begin savepoint");
  }
  // A statement under the savepoint that failed and was ignored by the function makes
  // the release fail, which then marks this level failed too.
  auto rollback = [&] {
    // Without the rollback to the savepoint the whole transaction is unusable.
    if (!direct("ROLLBACK TO SAVEPOINT " + name)) tx_->failed = true;
  };

  Store sp(*this, &sub);
  Status result;
  try {
    result = fn(sp);
  } catch (...) {
    rollback();
    throw;
  }
  if (!result) {
    rollback();
    return result;
  }
  if (auto st = direct("RELEASE SAVEPOINT " + name); !st) {
    tx_->failed = true;
    return FailWrap(st.error(), "release savepoint");
  }
  return Ok();
}

std::function<Status(const Context&)> Store::DedicatedPing() const {
  std::shared_ptr<postgres::Pool> own = pool_->Sibling(1);
  return [own](const Context& ctx) -> Status {
    auto conn = own->Acquire(ctx);
    if (!conn) return FailWrap(conn.error(), "ping database");
    try {
      pqxx::nontransaction n(conn->get());
      postgres::Pool::StatementGuard guard(*own, ctx, conn->get());
      n.exec("SELECT 1");
      return Ok();
    } catch (...) {
      internal::DBFailure f = internal::CurrentException(ctx, "");
      if (f.broken) conn->MarkBroken();
      return Fail(Error(f.error.code(), own->Scrub(f.error.message())).Wrapped("ping database"));
    }
  };
}

// ---- table ownership and privileges ----

Result<std::vector<tablePrivilegeIssue>> Store::findTablePrivilegeIssues(const Context& ctx) {
  // Every ordinary or partitioned table of the default schema that the service role
  // does not own or cannot read and write. The table name reaches has_table_privilege
  // as a quoted, schema-qualified identifier built by the server.
  static constexpr std::string_view kSQL = R"(
SELECT table_name, owner, owner_mismatch, missing_dml FROM (
  SELECT c.relname::text AS table_name,
         pg_get_userbyid(c.relowner)::text AS owner,
         pg_get_userbyid(c.relowner) <> current_user AS owner_mismatch,
         NOT (has_table_privilege(format('%I.%I', n.nspname, c.relname), 'SELECT')
          AND has_table_privilege(format('%I.%I', n.nspname, c.relname), 'INSERT')
          AND has_table_privilege(format('%I.%I', n.nspname, c.relname), 'UPDATE')
          AND has_table_privilege(format('%I.%I', n.nspname, c.relname), 'DELETE')) AS missing_dml
  FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p')
) t
WHERE owner_mismatch OR missing_dml
ORDER BY table_name)";
  auto rows = Query(ctx, kSQL);
  if (!rows) return FailWrap(rows.error(), "find table privilege issues");
  std::vector<tablePrivilegeIssue> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    tablePrivilegeIssue issue;
    if (auto st = row.Scan(issue.Table, issue.Owner, issue.OwnerMismatch, issue.MissingDML); !st)
      return FailWrap(st.error(), "scan table privilege issue");
    out.push_back(std::move(issue));
  }
  return out;
}

void Store::checkTablePrivileges(const Context& ctx) {
  auto [check_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
  auto issues = findTablePrivilegeIssues(check_ctx);
  if (!issues) {
    log_.Warn("table ownership/privilege self-check failed", {logging::Err(issues.error())});
  } else {
    for (const auto& issue : *issues) {
      log_.Error(
          "table ownership/privilege drift: out-of-band DDL? writes fail with SQLSTATE 42501 "
          "and/or the next migration touching this table fails \xE2\x80\x94 repair with ALTER "
          "TABLE ... OWNER TO the service role",
          {logging::String("table", issue.Table), logging::String("owner", issue.Owner),
           logging::Bool("owner_mismatch", issue.OwnerMismatch),
           logging::Bool("missing_dml", issue.MissingDML)});
    }
  }
  cancel();
}

// ---- New ----

namespace {

// Pool settings in the URL's query ("pool_max_conns=8") belong to the pool, not to
// libpq, which refuses unknown parameters; the pool size comes from the options.
std::string StripPoolParams(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return std::string(url);
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q));
  std::string_view query = url.substr(q + 1);
  char sep = '?';
  while (true) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    if (!kv.empty() && !kv.starts_with("pool_")) {
      out.push_back(sep);
      out.append(kv);
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Store>> New(const Context& ctx, std::string_view url,
                                   const logging::Logger& log,
                                   const std::vector<Option>& options) {
  Options opts;
  for (const auto& opt : options) {
    if (opt) opt(opts);
  }

  const std::string conninfo = StripPoolParams(url);
  {
    char* errmsg = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
    if (!parsed) {
      std::string msg = errmsg ? errmsg : "out of memory";
      if (errmsg) PQfreemem(errmsg);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      return Fail(Code::kInvalid, "parse db url: " + ScrubPassword(msg, url));
    }
    PQconninfoFree(parsed);
  }

  if (config::OverridesSynchronousCommit(opts.synchronousCommit)) {
    if (auto st = config::ValidateSynchronousCommit(opts.synchronousCommit); !st)
      return Fail(st.error());
  }
  if (opts.maxConns < 1)
    return Fail(Code::kInvalid, fmt::format("create connection pool: max connections must be at "
                                            "least 1, got {}",
                                            opts.maxConns));

  PoolConfig pc;
  pc.conninfo = conninfo;
  pc.max_conns = opts.maxConns;
  pc.reserved_conns = std::max<int32_t>(0, opts.reservedConns);
  if (config::OverridesSynchronousCommit(opts.synchronousCommit)) {
    std::string value = opts.synchronousCommit;
    pc.after_connect = [value](pqxx::connection_base& c) -> Status {
      try {
        pqxx::nontransaction n(c);
        n.exec_params("SELECT set_config('synchronous_commit', $1, false)", value);
        return Ok();
      } catch (...) {
        return Fail(internal::CurrentException(Context::Background(), "").error);
      }
    };
    log.Info("PostgreSQL synchronous_commit override",
             {logging::String("synchronous_commit", value)});
  }
  std::shared_ptr<Pool> pool = Pool::Create(std::move(pc));

  std::string host, database, user;
  uint16_t port = 0;
  {
    auto conn = pool->Acquire(ctx);
    if (!conn) {
      pool->Close();
      return FailWrap(conn.error(), "ping database");
    }
    try {
      pqxx::nontransaction n(conn->get());
      Pool::StatementGuard guard(*pool, ctx, conn->get());
      n.exec("SELECT 1");
      auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
      host = text(conn->get().hostname());
      database = text(conn->get().dbname());
      user = text(conn->get().username());
      std::string p = text(conn->get().port());
      std::from_chars(p.data(), p.data() + p.size(), port);
    } catch (...) {
      internal::DBFailure f = internal::CurrentException(ctx, "");
      conn->MarkBroken();
      conn->Release();
      pool->Close();
      return FailWrap(Error(f.error.code(), pool->Scrub(f.error.message())), "ping database");
    }
  }
  log.Info("connected to PostgreSQL",
           {logging::String("host", host), logging::Int("port", port),
            logging::String("database", database), logging::String("user", user)});

  auto store = std::unique_ptr<Store>(new Store(pool, log.Component("store")));
  store->checkTablePrivileges(ctx);
  return store;
}

}  // namespace lantix::store::postgres
