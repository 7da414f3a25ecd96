// The PostgreSQL store: the only implementation of the store contract. One Store per
// process, opened with New at start and closed at the end. Its operations run their
// statements on its executor: the connection pool in the store New returns, one open
// transaction (or savepoint) in the copies that the transaction wrappers hand to their
// functions, so the same operations run inside a transaction without knowing it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/pool.h"
#include "internal/store/store.h"

namespace pqxx {
class transaction_base;
}

namespace lantix::store::postgres {

inline constexpr int32_t kDefaultMaxConns = 40;

// Built only inside New: the defaults, then each option in the order given.
struct Options {
  int32_t maxConns = kDefaultMaxConns;
  std::string synchronousCommit;
};
using Option = std::function<void(Options&)>;

// The pool's size, whatever the URL says about it.
Option WithMaxConns(int32_t n);
// A per-connection synchronous_commit ("off", "local", "remote_write", "remote_apply";
// empty and "on" keep the server's setting).
Option WithSynchronousCommit(std::string value);

// One table of the start-up check that the service role owns, and may read and
// write, every table it uses.
struct tablePrivilegeIssue {
  std::string Table;
  std::string Owner;
  bool OwnerMismatch = false;
  bool MissingDML = false;
};

class Store final : public store::Store {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- executor ----
  // Run one statement on this store's executor. `sql` is fixed text with numbered
  // parameters; every value travels in `args`. Errors are database errors (db.h),
  // returned unwrapped for the operation to wrap with its phrase.
  Result<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args = Args());
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = Args());
  // As Query, but a statement that returns no row fails with ErrNoRows().
  Result<Rows> QueryRow(const Context& ctx, std::string_view sql, const Args& args = Args());
  // True in a copy bound to a transaction or savepoint.
  bool InTx() const { return tx_ != nullptr; }

  // ---- transactions (store contract) ----
  Status WithTx(const Context& ctx, const TxFunc& fn) override;
  Status WithSavepoint(const Context& ctx, const TxFunc& fn) override;
  Status WithTxRepeatableRead(const Context& ctx, const TxFunc& fn) override;
  void Close() override;

  // The connection pool, for the database metrics collector and the health checker
  // (its Stat() gives the counters).
  postgres::Pool& Pool() const { return *pool_; }

  const logging::Logger& Log() const { return log_; }

  // The start-up check (New runs it and only logs its outcome).
  Result<std::vector<tablePrivilegeIssue>> findTablePrivilegeIssues(const Context& ctx);

  // ---- domain operations ----
  // Each domain's declarations live beside its implementation file.
#include "internal/store/postgres/hierarchy_ops.inc"
#include "internal/store/postgres/topology_ops.inc"
#include "internal/store/postgres/interfaces_ops.inc"
#include "internal/store/postgres/stubs_ops.inc"
#include "internal/store/postgres/memberships_ops.inc"
#include "internal/store/postgres/routes_ops.inc"
#include "internal/store/postgres/search_ops.inc"
#include "internal/store/postgres/events_ops.inc"
#include "internal/store/postgres/incidents_ops.inc"
#include "internal/store/postgres/snapshots_ops.inc"
#include "internal/store/postgres/collector_ops.inc"
#include "internal/store/postgres/isis_identity_ops.inc"
#include "internal/store/postgres/mgmt_addresses_ops.inc"
#include "internal/store/postgres/segment_routing_ops.inc"
#include "internal/store/postgres/lsdb_ops.inc"
#include "internal/store/postgres/alerts_ops.inc"

 private:
  friend Result<std::unique_ptr<Store>> New(const Context& ctx, std::string_view url,
                                            const logging::Logger& log,
                                            const std::vector<Option>& options);
  struct TxState;

  Store(std::shared_ptr<postgres::Pool> pool, logging::Logger log);
  // A copy bound to an open transaction or savepoint.
  Store(const Store& parent, TxState* tx);

  template <typename Fn>
  auto Run(const Context& ctx, std::string_view sql, const Args& args, Fn&& on_result)
      -> Result<std::invoke_result_t<Fn, Rows>>;
  Status RunTx(const Context& ctx, const TxFunc& fn, bool repeatable_read);
  void checkTablePrivileges(const Context& ctx);

  std::shared_ptr<postgres::Pool> pool_;
  TxState* tx_ = nullptr;
  logging::Logger log_;
};

// Opens and checks the pool: parses the URL ("parse db url: ..."), applies the
// options, validates synchronous_commit ("invalid synchronous_commit value \"...\""),
// pings the database ("ping database: ..."), logs "connected to PostgreSQL" and runs
// the table privilege check (which never fails New). No error or log line carries the
// URL's password.
Result<std::unique_ptr<Store>> New(const Context& ctx, std::string_view url,
                                   const logging::Logger& log,
                                   const std::vector<Option>& options = {});

}  // namespace lantix::store::postgres
