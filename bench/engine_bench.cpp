// Cost of applying topology snapshots through the engine's whole pipeline into
// PostgreSQL: a changed 2,000-router area (one link or every link changed), an
// unchanged one skipped on the publisher's hash (from the bus message's bytes), and the
// sustained rate of many areas spread over the workers. When the server loads
// pg_stat_statements, the statements and the database time per snapshot are reported
// too ("statements", "db_ms").
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/bus/json.h"
#include "internal/bus/noop.h"
#include "internal/engine/engine.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/synthetic_area.h"

namespace lantix::engine {
namespace {

constexpr int kRows = 40;
constexpr int kCols = 50;      // 2,000 routers
constexpr int kSmallAreas = 8;  // for the sustained rate: 8 areas of 250 routers

// `cost` on every link, or only on the first one when `one_link` is set (the rest cost 10).
bus::TopologySnapshotEvent Snapshot(const std::string& area, int rows, int cols, uint32_t cost,
                                    bool one_link = false, int first_router = 0) {
  topology::Topology t = topology::GridArea(rows, cols, false, one_link ? 10 : cost, first_router);
  if (one_link) {
    t.Links[0].CostAtoB = cost;
    t.Interfaces[0].Cost = cost;
  }
  t.AreaID = area;
  return topology::GridSnapshotEvent(t, false);
}

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  bus::Noop bus;
  metrics::Registry registry;
  std::unique_ptr<metrics::EngineMetrics> metrics;
  bool statements = false;  // pg_stat_statements is there
  std::string bigPayload;   // big[0] as the bus carries it
  std::unique_ptr<Engine> engine;
  Context ctx = Context::Background();
  std::function<void()> cancel;
  std::thread runner;
  // Two variants of each area that differ in every link's cost.
  std::vector<bus::TopologySnapshotEvent> big;    // [cost 10, cost 11 on every link, cost 11 on one]
  // The small areas with routers of their own, and (`smallShared`) the same areas all
  // made of the big area's first 250 routers, as the sustained rate was first measured.
  std::vector<std::vector<bus::TopologySnapshotEvent>> small, smallShared;
};

Env* Shared(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "bench_engine", [](Env& env) -> Status {
    auto st = bench::OpenStore(env.url, 40);
    if (!st) return Fail(st.error());
    env.store = std::move(*st);
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto em = metrics::NewEngineMetrics(env.registry);
    if (!em) return Fail(em.error());
    env.metrics = std::move(*em);
    env.engine = NewEngine(env.bus, *env.store, env.metrics.get(), 90, logging::Logger(quiet));
    env.statements = static_cast<bool>(env.store->Exec(Context::Background(),
                                                       "CREATE EXTENSION IF NOT EXISTS pg_stat_statements")) &&
                     static_cast<bool>(env.store->Exec(Context::Background(), "SELECT pg_stat_statements_reset()"));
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
    env.bigPayload = bus::EncodeJSON(env.big[0]);
    for (int a = 0; a < kSmallAreas; ++a) {
      std::string area = fmt::format("0.0.1.{}", a);
      const int first = kRows * kCols + a * 250;
      env.small.push_back({Snapshot(area, 10, 25, 10, false, first), Snapshot(area, 10, 25, 11, false, first)});
      std::string shared = fmt::format("0.0.2.{}", a);
      env.smallShared.push_back({Snapshot(shared, 10, 25, 10), Snapshot(shared, 10, 25, 11)});
    }
    // First application of every area: the benchmarks then measure steady state.
    for (const auto& ev : {env.big[0]}) {
      if (Status s = env.engine->applySnapshot(env.ctx, snapshotWork{ev, nullptr}); !s) return s;
    }
    for (const auto* set : {&env.small, &env.smallShared}) {
      for (const auto& v : *set) {
        if (Status s = env.engine->applySnapshot(env.ctx, snapshotWork{v[0], nullptr}); !s) return s;
      }
    }
    return Ok();
  });
}

// Statements and database time of this database's sessions since the last call.
class StatementMeter {
 public:
  explicit StatementMeter(Env* env) : env_(env) { Reset(); }
  void Reset() {
    if (env_->statements) (void)env_->store->Exec(Context::Background(), "SELECT pg_stat_statements_reset()");
  }
  // Adds the per-snapshot figures to the benchmark's counters.
  void Report(benchmark::State& state, double snapshots) {
    if (!env_->statements || snapshots <= 0) return;
    auto row = env_->store->QueryRow(
        Context::Background(),
        "SELECT COALESCE(sum(calls), 0)::bigint, COALESCE(sum(total_exec_time), 0)::float8 FROM pg_stat_statements "
        "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "AND toplevel AND query NOT LIKE '%pg_stat_statements%'");
    int64_t calls = 0;
    double ms = 0;
    if (!row || !row->Scan(calls, ms)) return;
    state.counters["statements"] = static_cast<double>(calls) / snapshots;
    state.counters["db_ms"] = ms / snapshots;
    // LANTIX_BENCH_TOP_STATEMENTS=N prints the N statements that took the most database
    // time, per snapshot, to see where it goes.
    const char* top = std::getenv("LANTIX_BENCH_TOP_STATEMENTS");
    if (!top || std::atoi(top) <= 0) return;
    auto rows = env_->store->Query(
        Context::Background(),
        "SELECT calls::bigint, total_exec_time::float8, left(regexp_replace(query, '\\s+', ' ', 'g'), 110) "
        "FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "AND toplevel AND query NOT LIKE '%pg_stat_statements%' ORDER BY total_exec_time DESC LIMIT $1::bigint",
        store::postgres::Args(static_cast<int64_t>(std::atoi(top))));
    if (!rows) return;
    std::fprintf(stderr, "database time per snapshot by statement:\n");
    for (auto row : *rows) {
      int64_t n = 0;
      double t = 0;
      std::string q;
      if (!row.Scan(n, t, q)) continue;
      std::fprintf(stderr, "  %8.2f ms %6.2f calls  %s\n", t / snapshots, static_cast<double>(n) / snapshots, q.c_str());
    }
  }

 private:
  Env* env_;
};

// Lets the background snapshot records of earlier iterations finish, so that their
// statements are counted where they belong.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// How long an iteration waits for the background work of its snapshot.
constexpr std::chrono::seconds kBackgroundWait{60};

// Applies `ev` with a fresh time. With `counted`, also waits for the background work
// the snapshot started (its snapshot record, the next-hop refresh), so that the
// iteration holds everything the snapshot costs; without it the iteration ends when
// the worker returns (the earlier method, kept to show the difference).
void Apply(benchmark::State& state, Env* env, bus::TopologySnapshotEvent ev, bool counted = true) {
  ev.Timestamp = Now();
  const bus::TopologySnapshotEvent* sent = counted ? &ev : nullptr;
  bus::TopologySnapshotEvent header;
  if (sent) {
    header.Network = ev.Network;
    header.ASN = ev.ASN;
    header.Domain = ev.Domain;
    header.Protocol = ev.Protocol;
    header.ProcessID = ev.ProcessID;
    header.AddressFamily = ev.AddressFamily;
    header.AreaID = ev.AreaID;
  }
  if (Status s = env->engine->applySnapshot(env->ctx, snapshotWork{std::move(ev), nullptr}); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  if (sent && !env->engine->waitSnapshotTasks(header, kBackgroundWait)) {
    state.SkipWithError("background work of the snapshot did not finish");
  }
}

const char* MethodLabel(bool counted) { return counted ? "counted" : "uncounted"; }

const char* RecordLabel(bool built) { return built ? "record built" : "record read back"; }

// Every iteration changes the area (argument 0: one link's cost goes back and forth;
// 1: every link's cost does), so each one is written in full. Argument 1: 1 waits for
// the snapshot's background work in each iteration (the record write included), 0 is
// the earlier method that stops when the worker returns. Argument 2: 1 builds the
// snapshot record from what the snapshot wrote, 0 reads the area back for it (as
// before records were built).
void BM_ApplyChangedSnapshot(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  const size_t other = state.range(0) ? 1 : 2;
  const bool counted = state.range(1) != 0;
  const bool built = state.range(2) != 0;
  env->engine->pipeline().readBackRecords(!built);
  size_t i = 1;
  Settle();
  StatementMeter meter(env);
  const uint64_t skippedBefore = env->engine->pipeline().bindingsSkipped();
  for (auto _ : state) Apply(state, env, env->big[i++ % 2 ? other : 0], counted);
  if (!counted) Settle();
  meter.Report(state, static_cast<double>(state.iterations()));
  // The share of snapshots whose link binding was skipped (nothing it reads changed).
  state.counters["binding_skipped"] =
      static_cast<double>(env->engine->pipeline().bindingsSkipped() - skippedBefore) / static_cast<double>(state.iterations());
  env->engine->pipeline().readBackRecords(false);
  state.SetLabel(fmt::format("{}, {}, {}", state.range(0) ? "every link changes" : "one link changes",
                             MethodLabel(counted), RecordLabel(built)));
  state.counters["routers"] = kRows * kCols;
}
BENCHMARK(BM_ApplyChangedSnapshot)
    ->ArgNames({"every_link", "counted", "built"})
    ->Args({0, 1, 1})
    ->Args({0, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 0})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(lantix::bench::Sized(10, 1));

// The renewal of the rows a changed snapshot carries unchanged, both ways in one run:
// argument 1 is 1 for links and stub networks carried under the area's sighting (only
// rows that change carrier are written), 0 for every such row touched on each
// snapshot (as before). Argument 0 as above; the iteration counts the record write.
void BM_ApplyChangedSnapshotRenewals(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  const size_t other = state.range(0) ? 1 : 2;
  const bool sighting = state.range(1) != 0;
  env->engine->pipeline().touchEveryRow(!sighting);
  // Two changed snapshots in the mode measured first, so that no iteration pays for
  // the switch.
  Apply(state, env, env->big[other]);
  Apply(state, env, env->big[0]);
  size_t i = 1;
  Settle();
  StatementMeter meter(env);
  for (auto _ : state) Apply(state, env, env->big[i++ % 2 ? other : 0]);
  Settle();
  meter.Report(state, static_cast<double>(state.iterations()));
  env->engine->pipeline().touchEveryRow(false);
  state.SetLabel(fmt::format("{}, {}", state.range(0) ? "every link changes" : "one link changes",
                             sighting ? "renewed under the sighting" : "every row touched"));
  state.counters["routers"] = kRows * kCols;
}
BENCHMARK(BM_ApplyChangedSnapshotRenewals)
    ->ArgNames({"every_link", "sighting"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(lantix::bench::Sized(10, 1));

// The same snapshot again within the unchanged window: skipped on the publisher's hash.
// Each iteration checks that the engine counted it as skipped.
void BM_SkipUnchangedSnapshot(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  Apply(state, env, env->big[0]);  // make variant 0 the last full write
  auto& skipped = env->metrics->SnapshotsSkipped();
  for (auto _ : state) {
    const double before = skipped.Value();
    Apply(state, env, env->big[0], false);
    if (skipped.Value() != before + 1) {
      state.SkipWithError("snapshot was not skipped");
      break;
    }
  }
  state.counters["routers"] = kRows * kCols;
}
BENCHMARK(BM_SkipUnchangedSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same unchanged snapshot as it arrives from the bus: the message's bytes are
// handed to the engine's intake, and the iteration ends when the worker skipped it.
void BM_SkipUnchangedFromBusBytes(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  Apply(state, env, env->big[0]);  // make variant 0 the last full write
  Settle();
  const std::string subject = "lantix.topology.bench.64512.bench-domain.ospfv2";
  auto& skipped = env->metrics->SnapshotsSkipped();
  StatementMeter meter(env);
  for (auto _ : state) {
    const double before = skipped.Value();
    env->engine->handleMessage(env->ctx, subject, env->bigPayload);
    while (skipped.Value() == before) std::this_thread::yield();
  }
  meter.Report(state, static_cast<double>(state.iterations()));
  state.counters["routers"] = kRows * kCols;
  state.counters["bytes"] = static_cast<double>(env->bigPayload.size());
}
BENCHMARK(BM_SkipUnchangedFromBusBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Snapshots the engine's workers have finished so far, over every area.
double SnapshotsDone(const Env* env) {
  double n = 0;
  for (const auto& f : env->registry.Gather()) {
    if (f.name != "lantix_engine_snapshots_total") continue;
    for (const auto& sample : f.samples) n += sample.value;
  }
  return n;
}

// One link's cost changes back and forth, each snapshot arriving as the bus's bytes:
// the intake, the full decode of the changed message and its application. The
// iteration ends when the worker has applied it and the background work it started
// (record write, next-hop refresh) has finished.
void BM_ApplyOneLinkChangedFromBusBytes(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  const std::string subject = "lantix.topology.bench.64512.bench-domain.ospfv2";
  Settle();
  StatementMeter meter(env);
  size_t i = 1;
  for (auto _ : state) {
    // A fresh time on each message, encoded outside the measured time.
    state.PauseTiming();
    auto ev = env->big[i++ % 2 ? 2 : 0];
    ev.Timestamp = Now();
    const std::string payload = bus::EncodeJSON(ev);
    const double before = SnapshotsDone(env);
    const double errors = env->metrics->SnapshotErrors().Value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    state.ResumeTiming();
    env->engine->handleMessage(env->ctx, subject, payload);
    while (SnapshotsDone(env) == before) {
      if (env->metrics->SnapshotErrors().Value() != errors || std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("snapshot not applied");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!env->engine->waitSnapshotTasks(ev, kBackgroundWait)) {
      state.SkipWithError("background work of the snapshot did not finish");
      return;
    }
  }
  Settle();
  meter.Report(state, static_cast<double>(state.iterations()));
  state.counters["routers"] = kRows * kCols;
}
BENCHMARK(BM_ApplyOneLinkChangedFromBusBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(10, 1));

// Eight threads each apply changed snapshots of their own 250-router area; the areas
// are spread over the four workers by the hash of their keys. Argument 0: 1 waits in
// each iteration for the background work of its snapshot (the area's record write and
// the next-hop refresh), 0 is the earlier method that does not. Argument 1: records
// built (1) or read back (0). Argument 2: 0 gives every area routers of its own, 1
// makes all eight areas of the same 250 routers (the big area's first ones), so every
// snapshot renews the rows the others renew (the set-up the rate was first measured
// with).
void BM_SustainedSnapshots(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  const auto& areas = state.range(2) ? env->smallShared : env->small;
  const auto& mine = areas[static_cast<size_t>(state.thread_index()) % areas.size()];
  const bool counted = state.range(0) != 0;
  const bool built = state.range(1) != 0;
  size_t i = 1;
  std::optional<StatementMeter> meter;
  if (state.thread_index() == 0) {
    env->engine->pipeline().readBackRecords(!built);
    meter.emplace(env);
  }
  for (auto _ : state) Apply(state, env, mine[i++ % 2], counted);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.SetLabel(fmt::format("{}, {}, {}", MethodLabel(counted), RecordLabel(built),
                               state.range(2) ? "routers shared by the areas" : "routers of their own"));
  }
  if (meter) meter->Report(state, static_cast<double>(state.iterations() * state.threads()));
  if (state.thread_index() == 0) env->engine->pipeline().readBackRecords(false);
}
BENCHMARK(BM_SustainedSnapshots)
    ->ArgNames({"counted", "built", "shared_routers"})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 0, 1})
    ->Args({0, 0, 1})
    ->Threads(kSmallAreas)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(lantix::bench::Sized(3.0, 0.01));

// The sustained rate with the renewal both ways in one run (argument 0: 1 under the
// area's sighting, 0 every row touched), areas with routers of their own, each
// iteration waiting for its snapshot's background work.
void BM_SustainedSnapshotsRenewals(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  const auto& mine = env->small[static_cast<size_t>(state.thread_index()) % env->small.size()];
  const bool sighting = state.range(0) != 0;
  std::optional<StatementMeter> meter;
  if (state.thread_index() == 0) {
    env->engine->pipeline().touchEveryRow(!sighting);
    meter.emplace(env);
  }
  size_t i = 1;
  for (auto _ : state) Apply(state, env, mine[i++ % 2]);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.SetLabel(sighting ? "renewed under the sighting" : "every row touched");
    meter->Report(state, static_cast<double>(state.iterations() * state.threads()));
    env->engine->pipeline().touchEveryRow(false);
  }
}
BENCHMARK(BM_SustainedSnapshotsRenewals)
    ->ArgNames({"sighting"})
    ->Args({0})
    ->Args({1})
    ->Args({0})
    ->Args({1})
    ->Threads(kSmallAreas)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(lantix::bench::Sized(3.0, 0.01));

}  // namespace
}  // namespace lantix::engine
