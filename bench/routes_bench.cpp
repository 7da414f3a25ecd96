// What one snapshot of a large OSPF area costs the store beyond its devices and links:
// refreshing 10,000 stub networks, 2,000 memberships, 5,000 inter-area routes, 500
// ASBR entries and 5,000 external routes in one transaction, the role roll-up the
// engine asks for before writing 2,000 routers, and the API's paged route views over
// those rows. Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run
// migrates a database of its own and drops it at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres {
namespace {

// Build creates the hierarchy, the routers and one in-memory vector for each kind of row, then
// stores them once, so the timed refreshes write keys that already exist. Setup hands the
// resulting Env to the benchmarks, which leave at once if it has no store. The write benchmarks
// send the same unchanged vectors again inside a transaction, together through WriteSnapshot or
// one kind at a time through RefreshOne. The read benchmarks query the rows that Build left
// behind.
constexpr int kDevices = 2000;
constexpr int kStubs = 10000;
constexpr int kInterArea = 5000;
constexpr int kASBR = 500;
constexpr int kExternal = 5000;

std::string Addr(int base, int i) { return fmt::format("{}.{}.{}.{}", base, i >> 16 & 255, i >> 8 & 255, i & 255); }
std::string Prefix(int base, int i) { return fmt::format("{}.{}.{}.0/24", base, i >> 8 & 255, i & 255); }

struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string area, other_area;
  std::vector<std::string> devices, router_ids;
  std::vector<StubNetwork> stubs;
  std::vector<DeviceAreaMembership> members;
  std::vector<InterAreaRoute> inter_area;
  std::vector<ASBREntry> asbr;
  std::vector<ExternalRoute> external;
};

// Reads one text column of one row. The inserts in Build cast the new id to text to fit it, and
// the id then becomes the parent key of the next insert.
Result<std::string> One(Store& s, std::string_view sql, const Args& args) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto st = rows->Scan(v); !st) return Fail(st.error());
  return v;
}

// The pointers refer to the elements of v itself, so v must outlive them and must not grow while
// they are in use.
template <typename T>
std::vector<T*> Refs(std::vector<T>& v) {
  std::vector<T*> out;
  out.reserve(v.size());
  for (auto& r : v) out.push_back(&r);
  return out;
}

// Writes every kind of row once, in one transaction, as a snapshot does.
Status WriteSnapshot(Env* e) {
  auto bg = Context::Background();
  // The callback's status is the outcome of the transaction's work: the first batch that fails
  // returns its error, and the batches after it are not sent.
  return e->store->WithTx(bg, [&](store::Store& tx) -> Status {
    auto stubs = Refs(e->stubs);
    if (auto st = tx.UpsertStubNetworksBatch(bg, stubs); !st) return st;
    auto members = Refs(e->members);
    if (auto st = tx.UpsertMembershipsBatch(bg, members); !st) return st;
    auto ia = Refs(e->inter_area);
    if (auto st = tx.UpsertInterAreaRoutesBatch(bg, ia); !st) return st;
    auto asbr = Refs(e->asbr);
    if (auto st = tx.UpsertASBREntriesBatch(bg, asbr); !st) return st;
    auto ext = Refs(e->external);
    return tx.UpsertExternalRoutesBatch(bg, ext);
  });
}

// Order matters here, as each level needs the id of the one above it: network, autonomous system,
// routing domain, protocol instance, areas. Devices must exist before the vectors are filled,
// because those rows hold device ids.
Status Build(Env* e) {
  auto bg = Context::Background();
  Store& s = *e->store;
  auto net = One(s, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text", Args());
  if (!net) return Fail(net.error());
  auto as = One(s, "INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text",
                Args(*net));
  if (!as) return Fail(as.error());
  auto rd = One(s, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') RETURNING id::text",
                Args(*as));
  if (!rd) return Fail(rd.error());
  auto pi = One(s, "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                   "VALUES ($1::uuid, 'ospfv2', '1') RETURNING id::text",
                Args(*rd));
  if (!pi) return Fail(pi.error());
  auto area = One(s, "INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') RETURNING id::text",
                  Args(*pi));
  auto other = One(s, "INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.1') RETURNING id::text",
                   Args(*pi));
  if (!area || !other) return Fail(Code::kInternal, "areas");
  e->area = *area;
  e->other_area = *other;
  for (int i = 0; i < kDevices; ++i) e->router_ids.push_back(Addr(10, i + 1));
  auto rows = s.Query(bg, "INSERT INTO device (router_id) SELECT unnest($1::inet[]) RETURNING id::text",
                      Args(e->router_ids));
  if (!rows) return Fail(rows.error());
  // The rows below use devices[i] and router_ids[i] as one router, so the ids have to be collected
  // in the order of the address array.
  for (Row r : *rows) {
    std::string id;
    if (auto st = r.Scan(id); !st) return st;
    e->devices.push_back(id);
  }
  for (int i = 0; i < kStubs; ++i)
    e->stubs.push_back({.Network = Prefix(20 + i / 65536, i), .DeviceID = e->devices[i % kDevices],
                        .Cost = i % 100, .AreaID = e->area});
  // Devices 0, 50, 100 and so on up to 1950 are border routers, 40 in total.
  for (int i = 0; i < kDevices; ++i)
    e->members.push_back({.DeviceID = e->devices[i], .AreaID = e->area,
                          .Role = i % 50 == 0 ? "abr" : "internal"});
  for (int i = 0; i < kInterArea; ++i)
    e->inter_area.push_back({.Network = Prefix(30, i), .AdvRouter = e->router_ids[(i % 40) * 50],
                             .DeviceID = e->devices[(i % 40) * 50], .Metric = i % 1000,
                             .AreaID = e->area});
  // The same 40 border routers advertise the ASBR entries, 12 or 13 each.
  for (int i = 0; i < kASBR; ++i)
    e->asbr.push_back({.ASBRID = Addr(40, i), .AdvRouter = e->router_ids[(i % 40) * 50],
                       .DeviceID = e->devices[(i % 40) * 50], .Metric = i, .AreaID = e->area});
  // One hundred advertisers, devices 0, 20, 40 and so on, with 50 routes each. Every prefix occurs
  // once, and metric types 1 and 2 alternate.
  for (int i = 0; i < kExternal; ++i)
    e->external.push_back({.Network = Prefix(50, i), .AdvRouter = e->router_ids[(i % 100) * 20],
                           .DeviceID = e->devices[(i % 100) * 20], .MetricType = 1 + i % 2,
                           .Metric = i % 500, .AreaID = e->area});
  // The routers are also members of a second area, where some are border routers.
  std::vector<DeviceAreaMembership> second;
  // Takes 500 of the routers: multiples of 8 are border routers here and the rest ASBRs. Device 4,
  // for example, is internal in the first area but an ASBR in this one, so its roles differ
  // between areas.
  for (int i = 0; i < kDevices; i += 4)
    second.push_back({.DeviceID = e->devices[i], .AreaID = e->other_area,
                      .Role = i % 8 == 0 ? "abr" : "asbr"});
  auto refs = Refs(second);
  // Written outside WriteSnapshot and kept in a local vector, so the timed refreshes do not send
  // these rows again.
  if (auto st = s.UpsertMembershipsBatch(bg, refs); !st) return st;
  // This first write inserts the rows; without it the first timed iteration would measure inserts
  // and the later ones updates of existing rows.
  return WriteSnapshot(e);
}

Env* Setup(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "routesbench", [](Env& e) -> Status {
    auto s = bench::OpenStore(e.url, 2);
    if (!s) return Fail(s.error());
    e.store = std::move(*s);
    // The prefix in the error text separates a failure while building the data from one in a
    // measured call.
    if (auto st = Build(&e); !st) return Fail(Wrap(st.error(), "set-up"));
    return Ok();
  });
}

void Report(benchmark::State& state, const Status& st) {
  if (!st) state.SkipWithError(st.error().message().c_str());
}

// One snapshot's refresh of every row above: the steady state of an unchanged area.
void BM_SnapshotRouteRowsRefresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  for (auto _ : state) {
    auto st = WriteSnapshot(e);
    if (!st) {
      Report(state, st);
      break;
    }
  }
  // 22,500 rows per iteration; kDevices stands for the memberships, one per router in the main
  // area.
  state.SetItemsProcessed(state.iterations() *
                          (kStubs + kDevices + kInterArea + kASBR + kExternal));
}
// Wall time is the useful measure because the PostgreSQL server works in a process of its own,
// which this program's CPU time does not include.
BENCHMARK(BM_SnapshotRouteRowsRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// One kind of batch alone, refreshed in its own transaction.
template <typename Fn>
void RefreshOne(benchmark::State& state, size_t n, Fn&& fn) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    // Each iteration is a transaction of its own, so the cost of beginning and ending it is part
    // of the figure for every kind of row.
    auto st = e->store->WithTx(bg, [&](store::Store& tx) { return fn(e, tx); });
    if (!st) {
      Report(state, st);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_StubNetworksBatchRefresh10000(benchmark::State& state) {
  RefreshOne(state, kStubs, [](Env* e, store::Store& tx) {
    // Built inside the callback, so the time includes collecting the 10,000 pointers.
    auto r = Refs(e->stubs);
    return tx.UpsertStubNetworksBatch(Context::Background(), r);
  });
}
BENCHMARK(BM_StubNetworksBatchRefresh10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MembershipsBatchRefresh2000(benchmark::State& state) {
  RefreshOne(state, kDevices, [](Env* e, store::Store& tx) {
    auto r = Refs(e->members);
    return tx.UpsertMembershipsBatch(Context::Background(), r);
  });
}
BENCHMARK(BM_MembershipsBatchRefresh2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InterAreaRoutesBatchRefresh5000(benchmark::State& state) {
  RefreshOne(state, kInterArea, [](Env* e, store::Store& tx) {
    auto r = Refs(e->inter_area);
    return tx.UpsertInterAreaRoutesBatch(Context::Background(), r);
  });
}
BENCHMARK(BM_InterAreaRoutesBatchRefresh5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExternalRoutesBatchRefresh5000(benchmark::State& state) {
  RefreshOne(state, kExternal, [](Env* e, store::Store& tx) {
    auto r = Refs(e->external);
    return tx.UpsertExternalRoutesBatch(Context::Background(), r);
  });
}
BENCHMARK(BM_ExternalRoutesBatchRefresh5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The record-by-record refresh the stub batch replaces, for scale.
void BM_StubNetworksRowByRowRefresh10000(benchmark::State& state) {
  RefreshOne(state, kStubs, [](Env* e, store::Store& tx) -> Status {
    // The rows share one transaction, as in the batch case, so the difference between the two is
    // the cost of separate calls and not of separate commits. The first failing row ends the loop.
    for (auto& s : e->stubs)
      if (auto st = tx.UpsertStubNetwork(Context::Background(), s); !st) return st;
    return Ok();
  });
}
// A fixed iteration count keeps the library from choosing one itself for this slow case.
BENCHMARK(BM_StubNetworksRowByRowRefresh10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

void BM_OSPFRoleRollup2000(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  for (auto _ : state) {
    auto r = e->store->GetOSPFRoleRollup(Context::Background(), e->router_ids, e->area);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_OSPFRoleRollup2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Paged views of the API: a page of 100 with its total, plain and with a text search.
void BM_StubNetworksPage(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const std::string search = state.range(0) ? "20.1" : "";
  for (auto _ : state) {
    // Costs are i % 100, so 100 stubs share each cost value and the sort has many ties to order.
    auto r = e->store->ListStubNetworksPaginated(Context::Background(), {e->area}, search, "text",
                                                 "cost", "desc", 100, 200);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Total);
  }
}
BENCHMARK(BM_StubNetworksPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExternalRouteSummaryPage(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  for (auto _ : state) {
    // In this data each of the 5,000 prefixes has a single advertising router, so a summary by
    // prefix has as many entries as there are routes.
    auto r = e->store->ListExternalRouteSummary(Context::Background(), {e->area}, "", "", "asbrs",
                                                "desc", 100, 0);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Total);
  }
}
BENCHMARK(BM_ExternalRouteSummaryPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::store::postgres
