/*
 * Adapts the Postgres store to the store interface the manager works with: each override makes one
 * call on the wrapped object and hands back its outcome. The adapter has no state beyond a
 * reference to that object, and its class is local to this translation unit, so other code gets it
 * through the factory at the end.
 */
#include "internal/manager/manager.h"
#include "internal/store/postgres/store.h"

namespace lantix::manager {

namespace {

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(store::postgres::Store& st) : st_(st) {}
  Result<std::vector<store::CollectorConfig>> ListCollectorConfigs(const Context& ctx) override {
    return st_.ListCollectorConfigs(ctx, false);
  }
  Status UpdateCollectorStatus(const Context& ctx, const std::string& id, const std::string& status,
                               const std::optional<std::string>& last_error) override {
    return st_.UpdateCollectorStatus(ctx, id, status, last_error);
  }
  Status UpdateCollectorLastData(const Context& ctx, const std::string& id) override {
    return st_.UpdateCollectorLastData(ctx, id);
  }
  Status TouchCollectorsLastSeen(const Context& ctx, const std::vector<std::string>& ids) override {
    // The Postgres call yields a value on success, but this interface reports success or failure
    // alone, so the value is dropped and just an error is carried over.
    auto n = st_.TouchCollectorsLastSeen(ctx, ids);
    if (!n) return Fail(n.error());
    return Ok();
  }
  Result<store::Area> GetArea(const Context& ctx, const std::string& id) override { return st_.GetArea(ctx, id); }
  Result<store::SNMPCredentialProfile> GetSNMPCredentialProfile(const Context& ctx, const std::string& id) override {
    return st_.GetSNMPCredentialProfile(ctx, id);
  }
  Result<store::ISISBootstrapOwnershipTransferResult> TransferCompletedISISBootstrapOwnership(
      const Context& ctx) override {
    return st_.TransferCompletedISISBootstrapOwnership(ctx);
  }
  Result<std::vector<store::SNMPTarget>> ListSNMPTargets(const Context& ctx) override {
    return st_.ListSNMPTargets(ctx);
  }
  Status CreateSNMPTarget(const Context& ctx, store::SNMPTarget& target) override {
    return st_.CreateSNMPTarget(ctx, target);
  }
  Result<std::string> GetCollectorState(const Context& ctx, const std::string& id) override {
    return st_.GetCollectorState(ctx, id);
  }

 private:
  // Not owned: the object given to NewPostgresStore has to outlive the adapter.
  store::postgres::Store& st_;
};

}  // namespace

std::unique_ptr<Store> NewPostgresStore(store::postgres::Store& st) { return std::make_unique<PostgresStore>(st); }

}  // namespace lantix::manager
