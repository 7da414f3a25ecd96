// Cost of placing a snapshot in the hierarchy once its chain exists: EnsureHierarchy
// on a warm chain (five insert-or-touch statements and the domain count), on the pool
// and inside the snapshot's transaction, and from several workers on the same chain
// at once. Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run uses a
// migrated database of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "bench/bench_db.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres {
namespace {

struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
};

const store::HierarchySpec kSpec{.NetworkName = "bench",
                                 .ASN = 65000,
                                 .DomainName = "default",
                                 .Protocol = "ospfv2",
                                 .ProcessID = "1",
                                 .AreaID = "0.0.0.0"};

Env* Setup(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "hierarchybench", [](Env& e) -> Status {
    auto s = bench::OpenStore(e.url, 16);
    if (!s) return Fail(s.error());
    e.store = std::move(*s);
    // Warm the chain.
    if (auto ids = e.store->EnsureHierarchy(Context::Background(), kSpec); !ids) return Fail(ids.error());
    return Ok();
  });
}

void BM_EnsureHierarchyWarm(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  for (auto _ : state) {
    auto r = e->store->EnsureHierarchy(bg, kSpec);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->AreaID);
  }
}
BENCHMARK(BM_EnsureHierarchyWarm)->Unit(benchmark::kMicrosecond);

void BM_EnsureHierarchyWarmInTx(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  for (auto _ : state) {
    auto st = e->store->WithTx(bg, [&](store::Store& tx) -> Status {
      auto r = tx.EnsureHierarchy(bg, kSpec);
      if (!r) return std::unexpected(r.error());
      benchmark::DoNotOptimize(r->AreaID);
      return Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_EnsureHierarchyWarmInTx)->Unit(benchmark::kMicrosecond);

// Workers ensuring the same chain contend for the same rows' locks.
void BM_EnsureHierarchyWarmContended(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  for (auto _ : state) {
    auto r = e->store->EnsureHierarchy(bg, kSpec);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->AreaID);
  }
}
BENCHMARK(BM_EnsureHierarchyWarmContended)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lantix::store::postgres
