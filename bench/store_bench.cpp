// Cost of writing one snapshot's worth of rows: 5,000 records of five parameters
// through one ordinal batch statement, first as new rows and then as a refresh of the
// same rows, against the record-by-record upsert it replaces. Needs the PostgreSQL
// server of LANTIX_TEST_DATABASE_URL; each run uses a database of its own.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"
#include "bench/bench_db.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres {
namespace {

struct Stub {
  std::string Network, DeviceID, AreaID;
  int Cost = 0;
  std::string ID;
  Time FirstSeen{}, LastSeen{};
};

const OrdinalUpsert kSpec{
    "bench_stub",
    {{"network", "{}::cidr"}, {"device_id", "{}::uuid"}, {"area_id", "{}::uuid"}, {"cost", "{}::int"},
     {"reported_by", "{}::uuid"}},
    "ON CONFLICT (network, device_id, area_id) DO UPDATE SET cost = EXCLUDED.cost, "
    "reported_by = EXCLUDED.reported_by, last_seen = NOW()",
    {"network", "device_id", "area_id"},
    {}};

void Bind(Args& a, const Stub& s) {
  a.Add(s.Network);
  a.Add(s.DeviceID);
  a.Add(s.AreaID);
  a.Add(s.Cost);
  a.AddNull();
}

struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::vector<Stub> stubs;
  std::vector<Stub*> refs;
};

Env* Setup(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "storebench", [](Env& e) -> Status {
    auto s = bench::OpenStore(e.url, 2, /*migrate=*/false);
    if (!s) return Fail(s.error());
    e.store = std::move(*s);
    auto made = e.store->Exec(Context::Background(),
                              "CREATE TABLE bench_stub (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), "
                              "network cidr NOT NULL, device_id uuid NOT NULL, area_id uuid NOT NULL, "
                              "cost int NOT NULL, reported_by uuid, first_seen timestamptz NOT NULL "
                              "DEFAULT now(), last_seen timestamptz NOT NULL DEFAULT now(), "
                              "UNIQUE (network, device_id, area_id))");
    if (!made) return Fail(made.error());
    const std::string area = "6f1c1f0e-6a59-4d61-9f9e-6a1cf2c43b5e";
    for (int i = 0; i < 5000; ++i) {
      e.stubs.push_back({fmt::format("10.{}.{}.0/24", i / 256, i % 256),
                         fmt::format("00000000-0000-4000-8000-{:012d}", i % 400), area, i % 100});
    }
    for (auto& st : e.stubs) e.refs.push_back(&st);
    return Ok();
  });
}

Status Truncate(Env* e) {
  auto r = e->store->Exec(Context::Background(), "TRUNCATE bench_stub");
  if (!r) return Fail(r.error());
  return Ok();
}

Status WriteBatch(Env* e) {
  OrdinalBatch<Stub> batch;
  batch.shape = kSpec;
  batch.phrase = "upsert bench stubs batch";
  batch.bind = Bind;
  batch.fill = [](Stub& s, const std::string& id, Time f, Time l) {
    s.ID = id;
    s.FirstSeen = f;
    s.LastSeen = l;
  };
  batch.single = [](const Context&, Store&, Stub&) -> Status {
    return Fail(Code::kInternal, "single-row path not expected");
  };
  auto bg = Context::Background();
  return e->store->WithTx(bg, [&](store::Store& tx) {
    return batch.Run(bg, static_cast<Store&>(tx), e->refs);
  });
}

Status WriteOneByOne(Env* e) {
  auto bg = Context::Background();
  const std::string sql = BuildOrdinalUpsert(kSpec, 1);
  return e->store->WithTx(bg, [&](store::Store& tx) -> Status {
    auto& pg = static_cast<Store&>(tx);
    for (Stub* s : e->refs) {
      Args a;
      Bind(a, *s);
      auto st = RunOrdinalUpsert(bg, pg, sql, a, 1, "upsert bench stub",
                                 [&](size_t, const std::string& id, Time f, Time l) {
                                   s->ID = id;
                                   s->FirstSeen = f;
                                   s->LastSeen = l;
                                 });
      if (!st) return st;
    }
    return Ok();
  });
}

void BM_BatchUpsert5000New(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto st = Truncate(e); !st) state.SkipWithError(st.error().message().c_str());
    state.ResumeTiming();
    if (auto st = WriteBatch(e); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_BatchUpsert5000New)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchUpsert5000Refresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  if (auto st = WriteBatch(e); !st) state.SkipWithError(st.error().message().c_str());
  for (auto _ : state) {
    if (auto st = WriteBatch(e); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_BatchUpsert5000Refresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RowByRowUpsert5000Refresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  if (auto st = WriteBatch(e); !st) state.SkipWithError(st.error().message().c_str());
  for (auto _ : state) {
    if (auto st = WriteOneByOne(e); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_RowByRowUpsert5000Refresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building the statement text and arguments alone, without the server.
void BM_BuildBatchStatement5000(benchmark::State& state) {
  std::vector<Stub> stubs(5000, Stub{"10.0.0.0/24", "00000000-0000-4000-8000-000000000001",
                                     "6f1c1f0e-6a59-4d61-9f9e-6a1cf2c43b5e", 10});
  for (auto _ : state) {
    std::string sql = BuildOrdinalUpsert(kSpec, stubs.size());
    Args a;
    a.Reserve(stubs.size() * kSpec.columns.size());
    for (const auto& s : stubs) Bind(a, s);
    benchmark::DoNotOptimize(sql);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_BuildBatchStatement5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lantix::store::postgres
