// The collector manager's reconciliation on PostgreSQL: one sync of 1,000 unchanged
// configurations whose recorders all run. Counters: the statements one sync sends
// (counted at the manager's store), and the heap the manager keeps per tracked
// recorder (malloc's in-use bytes before and after the first sync, over 1,000,
// the recorders' own small objects included; each recorder also has a thread).
// BM_PerRecorderStatusRefresh is the refresh written as one status update per
// recorder, for comparison.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "bench/bench_db.h"
#include "internal/collector/wire/gre.h"
#include "internal/manager/manager.h"

namespace lantix::bench {
namespace {

constexpr int kConfigs = 1000;

// Counts the statements the manager sends.
class CountingStore final : public manager::Store {
 public:
  explicit CountingStore(manager::Store& inner) : inner_(inner) {}
  std::atomic<int64_t> calls{0};
  Result<std::vector<store::CollectorConfig>> ListCollectorConfigs(const Context& ctx) override {
    ++calls;
    return inner_.ListCollectorConfigs(ctx);
  }
  Status UpdateCollectorStatus(const Context& ctx, const std::string& id, const std::string& status,
                               const std::optional<std::string>& err) override {
    ++calls;
    return inner_.UpdateCollectorStatus(ctx, id, status, err);
  }
  Status UpdateCollectorLastData(const Context& ctx, const std::string& id) override {
    ++calls;
    return inner_.UpdateCollectorLastData(ctx, id);
  }
  Status TouchCollectorsLastSeen(const Context& ctx, const std::vector<std::string>& ids) override {
    ++calls;
    return inner_.TouchCollectorsLastSeen(ctx, ids);
  }
  Result<store::Area> GetArea(const Context& ctx, const std::string& id) override {
    ++calls;
    return inner_.GetArea(ctx, id);
  }
  Result<store::SNMPCredentialProfile> GetSNMPCredentialProfile(const Context& ctx, const std::string& id) override {
    ++calls;
    return inner_.GetSNMPCredentialProfile(ctx, id);
  }
  Result<std::vector<store::SNMPTarget>> ListSNMPTargets(const Context& ctx) override {
    ++calls;
    return inner_.ListSNMPTargets(ctx);
  }
  Status CreateSNMPTarget(const Context& ctx, store::SNMPTarget& t) override {
    ++calls;
    return inner_.CreateSNMPTarget(ctx, t);
  }
  Result<std::string> GetCollectorState(const Context& ctx, const std::string& id) override {
    ++calls;
    return inner_.GetCollectorState(ctx, id);
  }
  Result<store::ISISBootstrapOwnershipTransferResult> TransferCompletedISISBootstrapOwnership(
      const Context& ctx) override {
    ++calls;
    return inner_.TransferCompletedISISBootstrapOwnership(ctx);
  }

 private:
  manager::Store& inner_;
};

// A recorder that waits for its context, as a collector with its adjacency up does.
class IdleRecorder final : public manager::Recorder {
 public:
  Status Run(const Context& ctx) override {
    if (onStatus) onStatus("running");
    while (ctx.SleepFor(std::chrono::hours(1))) {
    }
    return Ok();
  }
};

class NoLinks final : public collector::wire::GRELinkOps {
 public:
  Result<collector::wire::GRELink> LinkByName(const std::string& n) override {
    return Fail(Code::kNotFound, n);
  }
  Status AddGRELink(const collector::wire::GRETunnelSpec&) override { return Ok(); }
  Status AddAddress(const collector::wire::GRELink&, const collector::wire::LinkAddress&) override { return Ok(); }
  Result<std::vector<IPAddr>> ListAddresses(const collector::wire::GRELink&, int) override {
    return std::vector<IPAddr>{};
  }
  Status SetUp(const collector::wire::GRELink&) override { return Ok(); }
  Status DeleteLink(const collector::wire::GRELink&) override { return Ok(); }
  Result<std::vector<collector::wire::GRELink>> ListLinks() override {
    return std::vector<collector::wire::GRELink>{};
  }
};

class NoBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view, std::string_view) override { return Ok(); }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kUnavailable, "none");
  }
  void Close() override {}
};

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::unique_ptr<manager::Store> mstore;
  std::unique_ptr<CountingStore> counting;
  std::unique_ptr<manager::Manager> manager;
  double bytes_per_recorder = 0;
};

Status Fill(Env& env) {
  auto st = OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  Context ctx = Context::Background();
  store::HierarchySpec hier{"bench", 65010, "core", "global", "ospfv2", "1", "ipv4", "0.0.0.0", "normal"};
  auto h = env.store->EnsureHierarchy(ctx, hier);
  if (!h) return Fail(h.error());
  for (int i = 0; i < kConfigs; ++i) {
    store::CollectorConfig c;
    c.Name = fmt::format("bench-{:04}", i);
    c.Enabled = true;
    c.AreaID = h->AreaID;
    c.Config = JSONValue(nlohmann::json{
        {"discovery_mode", "gre"},
        {"hierarchy", {{"network", "bench"}, {"asn", 65010}, {"routing_domain", "core"}, {"area", "0"}}},
        {"gre", {{"local", "198.18.60.1"}, {"remote", "198.18.60.2"}}},
        {"ospf", {{"inner_ip", fmt::format("198.18.{}.{}/30", 100 + i / 64, (i % 64) * 4 + 1)}}}});
    if (auto s = env.store->CreateCollectorConfig(ctx, c); !s) return s;
  }
  env.mstore = manager::NewPostgresStore(*env.store);
  env.counting = std::make_unique<CountingStore>(*env.mstore);
  manager::Options o;
  o.links = std::make_shared<NoLinks>();
  manager::Recorders r;
  r.gre = [](const config::CollectorConfig&, std::shared_ptr<bus::MessageBus>,
             logging::Logger) -> Result<std::unique_ptr<manager::Recorder>> {
    return std::unique_ptr<manager::Recorder>(new IdleRecorder());
  };
  o.recorders = r;
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  env.manager = std::make_unique<manager::Manager>(*env.counting, std::make_shared<NoBus>(), "", logging::Logger(quiet),
                                                   nullptr, std::move(o));
  size_t before = mallinfo2().uordblks;
  if (auto s = env.manager->sync(ctx); !s) return s;
  size_t after = mallinfo2().uordblks;
  if (env.manager->Tracked() != kConfigs) return Fail(Code::kInternal, "not every configuration started");
  env.bytes_per_recorder = static_cast<double>(after - before) / kConfigs;
  // Let every recorder report "running" before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return Ok();
}

void BM_SyncUnchanged1000(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "bench_manager", Fill);
  if (!env->store) return;
  Context ctx = Context::Background();
  int64_t calls = 0, syncs = 0;
  for (auto _ : state) {
    int64_t before = env->counting->calls.load();
    if (auto s = env->manager->sync(ctx); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    calls += env->counting->calls.load() - before;
    ++syncs;
  }
  state.counters["statements_per_sync"] = benchmark::Counter(static_cast<double>(calls) / syncs);
  state.counters["tracked"] = benchmark::Counter(static_cast<double>(env->manager->Tracked()));
  state.counters["heap_bytes_per_recorder"] = benchmark::Counter(env->bytes_per_recorder);
}
BENCHMARK(BM_SyncUnchanged1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same list and one status update per recorder, as a refresh that rewrites each
// status would send.
void BM_PerRecorderStatusRefresh(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "bench_manager", Fill);
  if (!env->store) return;
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto list = env->mstore->ListCollectorConfigs(ctx);
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      return;
    }
    for (const auto& c : *list) (void)env->mstore->UpdateCollectorStatus(ctx, c.ID, "running", std::nullopt);
  }
  state.counters["statements_per_sync"] = benchmark::Counter(1 + kConfigs);
}
BENCHMARK(BM_PerRecorderStatusRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::bench
