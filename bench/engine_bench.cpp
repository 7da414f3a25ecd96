// Cost of applying topology snapshots through the engine's whole pipeline into
// PostgreSQL: a changed 2,000-router area, an unchanged one (skipped on the
// publisher's hash), and the sustained rate of many areas spread over the workers.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "bench/synthetic_area.h"
#include "internal/bus/noop.h"
#include "internal/engine/engine.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"

namespace lantix::engine {
namespace {

constexpr int kRows = 40;
constexpr int kCols = 50;      // 2,000 routers
constexpr int kSmallAreas = 8;  // for the sustained rate: 8 areas of 250 routers

// `cost` on every link, or only on the first one when `one_link` is set (the rest cost 10).
bus::TopologySnapshotEvent Snapshot(const std::string& area, int rows, int cols, uint32_t cost,
                                    bool one_link = false) {
  topology::Topology t = bench::GridArea(rows, cols, false, one_link ? 10 : cost);
  if (one_link) {
    t.Links[0].CostAtoB = cost;
    t.Interfaces[0].Cost = cost;
  }
  t.AreaID = area;
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = Now();
  ev.Network = "bench";
  ev.ASN = 64512;
  ev.Domain = "bench-domain";
  ev.Protocol = "ospfv2";
  ev.ProcessID = FlexProcessID("1");
  ev.AddressFamily = "ipv4";
  ev.AreaID = area;
  topology::PopulateSnapshotEvent(ev, t);
  ev.TopoHash = topology::HashTopology(t);
  return ev;
}

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  bus::Noop bus;
  std::unique_ptr<Engine> engine;
  Context ctx = Context::Background();
  std::function<void()> cancel;
  std::thread runner;
  // Two variants of each area that differ in every link's cost.
  std::vector<bus::TopologySnapshotEvent> big;    // [cost 10, cost 11 on every link, cost 11 on one]
  std::vector<std::vector<bus::TopologySnapshotEvent>> small;
};

Env* Shared(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "bench_engine", [](Env& env) -> Status {
    auto st = bench::OpenStore(env.url, 40);
    if (!st) return Fail(st.error());
    env.store = std::move(*st);
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    env.engine = NewEngine(env.bus, *env.store, nullptr, 90, logging::Logger(quiet));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    env.ctx = ctx;
    env.cancel = cancel;
    env.runner = std::thread([&env] { (void)env.engine->Run(env.ctx); });
    // Stop the engine before the shared set-up closes the store and drops the database.
    static Env* running = &env;
    std::atexit([] {
      running->cancel();
      if (running->runner.joinable()) running->runner.join();
    });
    env.big = {Snapshot("0.0.0.1", kRows, kCols, 10), Snapshot("0.0.0.1", kRows, kCols, 11),
               Snapshot("0.0.0.1", kRows, kCols, 11, true)};
    for (int a = 0; a < kSmallAreas; ++a) {
      std::string area = fmt::format("0.0.1.{}", a);
      env.small.push_back({Snapshot(area, 10, 25, 10), Snapshot(area, 10, 25, 11)});
    }
    // First application of every area: the benchmarks then measure steady state.
    for (const auto& ev : {env.big[0]}) {
      if (Status s = env.engine->applySnapshot(env.ctx, snapshotWork{ev, nullptr}); !s) return s;
    }
    for (const auto& v : env.small) {
      if (Status s = env.engine->applySnapshot(env.ctx, snapshotWork{v[0], nullptr}); !s) return s;
    }
    return Ok();
  });
}

void Apply(benchmark::State& state, Env* env, bus::TopologySnapshotEvent ev) {
  ev.Timestamp = Now();
  if (Status s = env->engine->applySnapshot(env->ctx, snapshotWork{std::move(ev), nullptr}); !s) {
    state.SkipWithError(s.error().message().c_str());
  }
}

// Every iteration changes the area (argument 0: one link's cost goes back and forth;
// 1: every link's cost does), so each one is written in full.
void BM_ApplyChangedSnapshot(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  const size_t other = state.range(0) ? 1 : 2;
  size_t i = 1;
  for (auto _ : state) Apply(state, env, env->big[i++ % 2 ? other : 0]);
  state.SetLabel(state.range(0) ? "every link changes" : "one link changes");
  state.counters["routers"] = kRows * kCols;
}
BENCHMARK(BM_ApplyChangedSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same snapshot again within the unchanged window: skipped on the publisher's hash.
void BM_SkipUnchangedSnapshot(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  Apply(state, env, env->big[0]);  // make variant 0 the last full write
  for (auto _ : state) Apply(state, env, env->big[0]);
  state.counters["routers"] = kRows * kCols;
}
BENCHMARK(BM_SkipUnchangedSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight threads each apply changed snapshots of their own 250-router area; the areas
// are spread over the four workers by the hash of their keys.
void BM_SustainedSnapshots(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  const auto& mine = env->small[static_cast<size_t>(state.thread_index()) % env->small.size()];
  size_t i = 1;
  for (auto _ : state) Apply(state, env, mine[i++ % 2]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SustainedSnapshots)->Threads(kSmallAreas)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace lantix::engine
