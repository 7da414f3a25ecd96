// The PostgreSQL store: the only implementation of the store contract. One Store per
// process, opened with New at start and closed at the end. Its operations run their
// statements on its executor: the connection pool in the store New returns, one open
// transaction (or savepoint) in the copies that the transaction wrappers hand to their
// functions, so the same operations run inside a transaction without knowing it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/pool.h"
#include "internal/store/partitions.h"
#include "internal/store/isis_bootstrap.h"
#include "internal/store/store.h"

namespace pqxx {
class transaction_base;
}

namespace lantix::crypto {
class Encryptor;
}

namespace lantix::store::postgres {

inline constexpr int32_t kDefaultMaxConns = 40;

// Built only inside New: the defaults, then each option in the order given.
struct Options {
  int32_t maxConns = kDefaultMaxConns;
  int32_t reservedConns = 0;
  std::string synchronousCommit;
};
using Option = std::function<void(Options&)>;

// The pool's size, whatever the URL says about it.
Option WithMaxConns(int32_t n);
// Connections kept apart, beyond the pool's size, for callers whose session limits ask
// for them (the api's sign-in); 0: none.
Option WithReservedConns(int32_t n);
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

class Store final : public store::Store, public store::EventPartitioner {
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
  // As Exec, inside a transaction through a statement prepared once per connection
  // under `name` (one fixed `sql` per name: the server then parses and plans it once).
  // Outside a transaction it is Exec.
  Result<CommandTag> ExecPrepared(const Context& ctx, const std::string& name, std::string_view sql,
                                  const Args& args);
  // Inside a transaction only: `sql`, a COPY ... FROM STDIN (FORMAT binary), fed
  // `data` (a whole stream: pgbinary::CopyWriter). Errors as Exec's.
  Status CopyIn(const Context& ctx, std::string_view sql, std::string_view data);
  // True in a copy bound to a transaction or savepoint.
  bool InTx() const { return tx_ != nullptr; }
  // Savepoints begun so far in this copy's transaction (0 outside one).
  int SavepointsBegun() const;

  // ---- transactions (store contract) ----
  Status WithTx(const Context& ctx, const TxFunc& fn) override;
  Status WithSavepoint(const Context& ctx, const TxFunc& fn) override;
  Status WithTxRepeatableRead(const Context& ctx, const TxFunc& fn) override;
  Result<std::string> ExportSnapshot(const Context& ctx) override;
  Result<bool> WithSideReader(const Context& ctx, const std::string& snapshot, const TxFunc& fn) override;
  void Close() override;

  // The connection pool, for the database metrics collector and the health checker
  // (its Stat() gives the counters).
  postgres::Pool& Pool() const { return *pool_; }
  // A round trip to the database over a connection of its own, never one of the pool's:
  // the health document's ping, which answers while every pooled connection is held.
  std::function<Status(const Context&)> DedicatedPing() const;

  const logging::Logger& Log() const { return log_; }

  // The credential encryptor, installed once at process start before any other store
  // work (no lock). Without one, no secret is ever written: writes that carry one are
  // refused with an error naming the field.
  void SetEncryptor(std::shared_ptr<const crypto::Encryptor> encryptor) {
    encryptor_ = std::move(encryptor);
  }
  const std::shared_ptr<const crypto::Encryptor>& GetEncryptor() const { return encryptor_; }

  // ---- IS-IS bootstrap hand-off ----
  // The children that are valid recorders of their area and covered it after `started`,
  // in the order given; nothing is written.
  Result<std::vector<store::ISISBootstrapChildAck>> ListISISBootstrapChildAcks(
      const Context& ctx, const std::string& parent_id, Time started,
      const std::vector<store::ISISBootstrapChildRef>& children) override;
  // Checks everything again under locks and, in one transaction, hands the areas to the
  // children, rescopes the parent to level 2 and writes an audit entry.
  Result<store::ISISBootstrapHandoffResult> CompleteISISBootstrapHandoff(
      const Context& ctx, const store::ISISBootstrapHandoffRequest& req) override;
  // Converts parents whose hand-off left the children recorder-managed.
  Result<store::ISISBootstrapOwnershipTransferResult> TransferCompletedISISBootstrapOwnership(const Context& ctx);

  // Enciphers, once, the secrets still stored in plain text in every table that holds
  // them; returns the number of rows rewritten. Without an encryptor: 0 at once.
  Result<int64_t> MigrateCredentials(const Context& ctx);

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
#include "internal/store/postgres/collector_manager_ops.inc"
#include "internal/store/postgres/isis_identity_ops.inc"
#include "internal/store/postgres/mgmt_addresses_ops.inc"
#include "internal/store/postgres/segment_routing_ops.inc"
#include "internal/store/postgres/lsdb_ops.inc"
#include "internal/store/postgres/bgp_ops.inc"
#include "internal/store/postgres/identity_ops.inc"
#include "internal/store/postgres/alerts_ops.inc"
#include "internal/store/postgres/house_ops.inc"
#include "internal/store/postgres/admin_ops.inc"
#include "internal/store/postgres/graph_version_ops.inc"
#include "internal/store/postgres/eigrp_ops.inc"
#include "internal/store/postgres/layout_ops.inc"
#include "internal/store/postgres/l2_ops.inc"
#include "internal/store/postgres/mpls_ops.inc"
#include "internal/store/postgres/bgpls_ops.inc"
#include "internal/store/postgres/evpn_ops.inc"
#include "internal/store/postgres/bgp_analytics_ops.inc"
#include "internal/store/postgres/traffic_ops.inc"

 private:
  friend Result<std::unique_ptr<Store>> New(const Context& ctx, std::string_view url,
                                            const logging::Logger& log,
                                            const std::vector<Option>& options);
  struct TxState;

  Store(std::shared_ptr<postgres::Pool> pool, logging::Logger log);
  // A copy bound to an open transaction or savepoint.
  Store(const Store& parent, TxState* tx);

  template <typename Fn>
  auto Run(const Context& ctx, std::string_view sql, const Args& args, Fn&& on_result,
           const std::string* prepared = nullptr) -> Result<std::invoke_result_t<Fn, Rows>>;
  Status RunTx(const Context& ctx, const TxFunc& fn, bool repeatable_read);

  // ---- ROA summary by ranges of prefixes (bgp_analytics_roa.cpp) ----
  struct ROAPageCounts {
    int valid = 0, invalid = 0, unknown = 0;
  };
  Result<std::vector<std::string>> ROAPageBounds(const Context& ctx);
  // Adds the counts of the received paths of prefixes in [lo, hi) (no bound when
  // empty) to `got`, by session ID.
  Status CountROAPage(const Context& ctx, const std::string& as_id, const std::string& lo, const std::string& hi,
                      std::map<std::string, ROAPageCounts>& got);

  // ---- stored credentials (credentials.cpp) ----
  // The stored text form of a secret bound to `aad` (empty for none). An empty value
  // stays empty. Without an encryptor a non-empty value is refused with an error
  // naming `field`; an encryption failure is logged and returned, and the caller
  // writes nothing.
  Result<std::string> encryptCred(std::string_view field, const std::string& value,
                                  std::string_view aad) const;
  // The plain value; never fails. Without an encryptor the stored text comes back
  // as it is. A value that opens neither with `aad` nor without associated data is
  // logged and reads as empty.
  std::string decryptCred(std::string_view field, const std::string& stored,
                          std::string_view aad) const;
  // Enciphers a JSON string member in place when it is non-empty plain text;
  // returns whether it changed. Needs an encryptor.
  Result<bool> encryptJSONField(nlohmann::json* value, std::string_view aad) const;
  Result<int64_t> migrateJSONTable(const Context& ctx, std::string_view table,
                                   std::string_view unmarshal_phrase,
                                   std::string_view marshal_phrase,
                                   const std::function<Result<bool>(nlohmann::json&)>& apply);
  // ---- identity helpers ----
  static std::string userSelect(std::string_view where);
  static Status scanUser(const Row& row, store::AppUser& u);
  static Result<std::vector<store::AppUser>> scanUsers(const Rows& rows);
  Status updateUserByID(const Context& ctx, std::string_view set_clause, const Args& args,
                        std::string_view phrase, const std::string& id);
  // Inside a transaction: locks the target's row and, when the change removes an
  // active administrator (`removes_if_admin`, or a next role/active pair that is not
  // an active admin), fails with ErrLastActiveAdmin if it is the last one.
  Status guardLastActiveAdmin(const Context& ctx, const std::string& id, bool removes_if_admin,
                              const std::optional<std::pair<std::string, bool>>& next);

  Status consumeLiveMFAChallenge(const Context& ctx, const std::string& challenge_id,
                                 const std::string& user_id);
  Status confirmPendingMFA(const Context& ctx, const std::string& user_id,
                           const std::string& codes, int64_t timestep, std::string_view phrase);

  Status scanAuthProvider(const Row& row, store::AuthProvider& p) const;
  Result<std::vector<store::AuthProvider>> listAuthProviders(const Context& ctx,
                                                             std::string_view where);

  // The members of a collector configuration that hold secrets, as key paths.
  static const std::vector<std::vector<std::string>>& collectorSecretPaths();
  Result<int64_t> migrateSnmpTargets(const Context& ctx);
  Result<int64_t> migrateCredentialProfiles(const Context& ctx);
  Result<int64_t> migrateCollectorConfigs(const Context& ctx);
  Result<int64_t> migrateNotificationChannels(const Context& ctx);
  Result<int64_t> migrateUserMFA(const Context& ctx);
  Result<int64_t> migrateAuthProviders(const Context& ctx);
  Result<int64_t> migrateCredentialSettings(const Context& ctx);
  void checkTablePrivileges(const Context& ctx);

  std::shared_ptr<postgres::Pool> pool_;
  TxState* tx_ = nullptr;
  logging::Logger log_;
  std::shared_ptr<const crypto::Encryptor> encryptor_;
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
