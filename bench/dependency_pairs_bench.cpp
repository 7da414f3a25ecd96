// The critical link pairs of the dependency report on a ring of routers with one link
// per neighbour pair (device and link IDs in UUID form), where every pair of links
// cuts the ring: 3,000 routers give 4,498,500 pairs, 10,000 give 49,995,000. One run
// counts them all and makes the records of the first within the answer's bound, as the
// report does: the time, the peak RSS over idle during it, the answer's size and how
// many pairs it lists. The listing form of all pairs is measured beside it on a ring
// of 1,000 for comparison (every pair a record of six strings).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_ids.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/topology/spf/connectivity.h"

namespace lantix::api::handlers {
namespace {

using bench::RandomUUID;

struct Ring {
  topology::spf::Adjacency adj;
  std::unordered_map<std::string, std::string> names;
};

Ring MakeRing(int routers) {
  std::mt19937_64 rng(7);
  Ring r;
  std::vector<std::string> ids;
  for (int i = 0; i < routers; ++i) {
    ids.push_back(RandomUUID(rng));
    r.names[ids.back()] = "ring-router-" + std::to_string(i);
  }
  for (int i = 0; i < routers; ++i) {
    const std::string link = RandomUUID(rng);
    const std::string &a = ids[i], &b = ids[(i + 1) % routers];
    r.adj[a].push_back({b, 10, link});
    r.adj[b].push_back({a, 10, link});
  }
  return r;
}

// Restarts VmHWM at the current RSS.
using bench::LoadAverage;
using bench::ResetPeak;


void BM_DependencyPairs(benchmark::State& state) {
  const Ring ring = MakeRing(static_cast<int>(state.range(0)));
  auto name_of = [&](const std::string& id) {
    auto it = ring.names.find(id);
    return it == ring.names.end() ? std::string() : it->second;
  };
  // The store's SRLG lookups are not part of this measure: no link is in an SRLG.
  auto shared_srlgs = [](const std::string&, const std::string&) { return json::array(); };
  double peak_mib = 0, answer_mb = 0;
  DependencyPairs last;
  for (auto _ : state) {
    state.PauseTiming();
    last = {};
    malloc_trim(0);
    const double idle = lantix::bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    DependencyPairs p = dependencyCriticalPairs(ring.adj, name_of, shared_srlgs);
    const std::string text = p.pairs.dump();
    state.PauseTiming();
    peak_mib = lantix::bench::StatusMiB("VmHWM") - idle;
    answer_mb = static_cast<double>(text.size()) / 1e6;
    last = std::move(p);
    state.ResumeTiming();
  }
  state.counters["routers"] = static_cast<double>(state.range(0));
  state.counters["pairs_total"] = static_cast<double>(last.total);
  state.counters["pairs_listed"] = static_cast<double>(last.pairs.size());
  state.counters["answer_MB"] = answer_mb;
  state.counters["peak_over_idle_MiB"] = peak_mib;
  state.counters["load_avg_1m"] = LoadAverage();
}
BENCHMARK(BM_DependencyPairs)
    ->Arg(lantix::bench::Sized(3000, 300))
    ->Arg(lantix::bench::Sized(10000, 600))
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Every pair as a record, sorted: what the report held before it kept only the first.
void BM_DependencyPairsListingForm(benchmark::State& state) {
  const Ring ring = MakeRing(static_cast<int>(state.range(0)));
  double peak_mib = 0;
  size_t pairs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double idle = lantix::bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    auto all = topology::spf::FindCriticalPairs(ring.adj);
    state.PauseTiming();
    peak_mib = lantix::bench::StatusMiB("VmHWM") - idle;
    pairs = all.size();
    all = {};
    state.ResumeTiming();
  }
  state.counters["routers"] = static_cast<double>(state.range(0));
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["peak_over_idle_MiB"] = peak_mib;
  state.counters["load_avg_1m"] = LoadAverage();
}
BENCHMARK(BM_DependencyPairsListingForm)->Arg(lantix::bench::Sized(1000, 200))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::api::handlers
