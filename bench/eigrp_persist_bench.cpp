// One 20,000-route EIGRP walk persisted as the poller writes it: multi-row statements
// of 1000 routes (each chunk one JSON parameter), then the stale sweep, on the table as
// the migrations leave it. Goal: at most 1 s per walk. The single-row path is measured
// beside it for comparison.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <span>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_size.h"

namespace lantix {
namespace {

using store::postgres::Args;
using store::postgres::Store;

// Routes per walk. In chunks of kChunk this makes 20 statements, against 20,000 on the single-row
// path.
constexpr int kRoutes = 20000;
constexpr size_t kChunk = 1000;  // as the poller writes

struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string device;
  std::vector<store::EigrpRoute> routes;
  std::string error;
};

// Opens the store, inserts the one device and prepares the routes in memory, so that the timed
// loops only write.
Status Build(Env& e) {
  auto bg = Context::Background();
  auto s = bench::OpenStore(e.url, 2);
  if (!s) return Fail(s.error());
  e.store = std::move(*s);
  auto row = e.store->QueryRow(bg, "INSERT INTO device (router_id, hostname) VALUES ('198.18.0.1', 'bench') "
                                   "RETURNING id::text", Args());
  if (!row) return Fail(row.error());
  e.device = std::string((*row)[0].Text(0));
  for (int k = 0; k < kRoutes; ++k) {
    store::EigrpRoute r;
    r.DeviceID = e.device;
    r.AddressFamily = "ipv4";
    r.ASNumber = 100;
    r.VRFName = "default";
    r.DestPrefix = fmt::format("10.{}.{}.0/24", k / 250, k % 250);
    r.NextHop = "198.51.100.2";
    r.NextHopInterface = "Et0/1";
    r.FDistance = 28160;
    r.ComputedDistance = 28160;
    r.ReportedDistance = 25600;
    r.RouteOrigin = "Internal";
    r.Successors = 1;
    r.AltNextHops = std::vector<store::EigrpAltNextHop>{{"198.51.100.2", ""}, {"198.51.100.3", ""}};
    r.Installed = true;
    e.routes.push_back(std::move(r));
  }
  return Ok();
}

// Both benchmarks use the same name and Build function, and so the same device and routes.
Env* Setup(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "eigrpbench", Build); }

void BM_EigrpWalkPersistMultiRow(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    // Read before the first chunk and from the database's clock, so that the sweep can tell rows
    // of this walk from older ones without depending on this host's time.
    auto cutoff = e->store->DatabaseTime(bg);
    for (size_t at = 0; at < e->routes.size(); at += kChunk) {
      // A view into the prepared routes, without copying. The minimum shortens the last chunk when
      // kRoutes is not a multiple of kChunk: 20,500 routes would end with one of 500.
      std::span<const store::EigrpRoute> chunk(e->routes.data() + at, std::min<size_t>(kChunk, e->routes.size() - at));
      if (auto st = e->store->UpsertEigrpRoutesFromSNMP(bg, chunk); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    if (cutoff) (void)e->store->RemoveStaleSNMPEigrpRoutes(bg, e->device, *cutoff);
  }
  // Items are routes, so the goal of 1 s per walk reads as at least 20,000 items per second.
  state.SetItemsProcessed(state.iterations() * kRoutes);
}
// Real time, because the process mostly waits for the database and its own CPU time would leave
// that out.
BENCHMARK(BM_EigrpWalkPersistMultiRow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(lantix::bench::Sized(3.0, 0.01));

// Sends one call per route and does no stale sweep, so it compares the writes alone.
void BM_EigrpWalkPersistSingleRow(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state)
    for (const auto& r : e->routes)
      if (auto st = e->store->UpsertEigrpRouteFromSNMP(bg, r); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
  state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_EigrpWalkPersistSingleRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(2, 1));

}  // namespace
}  // namespace lantix

BENCHMARK_MAIN();
