// Shortest paths and connectivity on a synthetic area of 10,000 routers and 40,000
// links with device and link IDs in UUID form (what the store holds) and a handful
// of metric values, so equal-cost ties are common.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ids.h"
#include "internal/store/topology.h"
#include "internal/topology/spf/connectivity.h"
#include "internal/topology/spf/search.h"
#include "internal/topology/spf/spf.h"

namespace lantix::topology::spf {
namespace {

constexpr int kRouters = 10000;
constexpr int kLinks = 40000;

using bench::RandomUUID;

// Each router joins a random earlier one (so the area is connected), and the rest
// of the links join random pairs.
const store::TopologyGraph& Area() {
  static const store::TopologyGraph graph = [] {
    std::mt19937_64 rng(42);
    store::TopologyGraph g;
    std::vector<std::string> ids;
    for (int i = 0; i < kRouters; ++i) {
      store::Device d;
      d.ID = RandomUUID(rng);
      ids.push_back(d.ID);
      g.Devices.push_back(std::move(d));
    }
    const int metrics[] = {10, 10, 10, 20, 20, 50, 100};
    auto metric = [&] { return metrics[rng() % std::size(metrics)]; };
    for (int l = 0; l < kLinks; ++l) {
      store::Link link;
      link.ID = RandomUUID(rng);
      const int a = l + 1 < kRouters ? l + 1 : static_cast<int>(rng() % kRouters);
      int b = l + 1 < kRouters ? static_cast<int>(rng() % (l + 1)) : static_cast<int>(rng() % kRouters);
      if (a == b) b = (b + 1) % kRouters;
      link.SourceDeviceID = ids[a];
      link.DestDeviceID = ids[b];
      link.CostForward = link.CostReverse = metric();
      link.State = "up";
      link.LinkType = "point-to-point";
      g.Links.push_back(std::move(link));
    }
    return g;
  }();
  return graph;
}

const Adjacency& AreaAdjacency() {
  static const Adjacency adj = BuildAdjacency(Area());
  return adj;
}

const std::string& Root(size_t i) { return Area().Devices[(i * 7919) % kRouters].ID; }

void BM_BuildAdjacency(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BuildAdjacency(Area()));
}
BENCHMARK(BM_BuildAdjacency)->Unit(benchmark::kMillisecond);

void BM_CompileGraph(benchmark::State& state) {
  const Adjacency& adj = AreaAdjacency();
  for (auto _ : state) benchmark::DoNotOptimize(Graph(adj));
}
BENCHMARK(BM_CompileGraph)->Unit(benchmark::kMillisecond);

// The whole call as the path computations make it: compile, search, map results.
void BM_DijkstraECMP(benchmark::State& state) {
  const Adjacency& adj = AreaAdjacency();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DijkstraECMP(adj, Root(i++)));
}
BENCHMARK(BM_DijkstraECMP)->Unit(benchmark::kMillisecond);

// Many roots over one adjacency: compile once, then search and map results.
void BM_DijkstraECMPCompiled(benchmark::State& state) {
  const Graph graph(AreaAdjacency());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DijkstraECMP(graph, Root(i++)));
}
BENCHMARK(BM_DijkstraECMPCompiled)->Unit(benchmark::kMillisecond);

// The search alone on dense indices, with all equal-cost predecessors collected.
void BM_SearchECMPDense(benchmark::State& state) {
  const Graph graph(AreaAdjacency());
  detail::Search search;
  size_t i = 0;
  for (auto _ : state) {
    search.Run(graph, graph.Find(Root(i++)));
    search.CollectPredecessors(graph);
    benchmark::DoNotOptimize(search.preds.data());
  }
}
BENCHMARK(BM_SearchECMPDense)->Unit(benchmark::kMillisecond);

void BM_DijkstraFull(benchmark::State& state) {
  const Adjacency& adj = AreaAdjacency();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DijkstraFull(adj, Root(i++)));
}
BENCHMARK(BM_DijkstraFull)->Unit(benchmark::kMillisecond);

void BM_DijkstraFullCompiled(benchmark::State& state) {
  const Graph graph(AreaAdjacency());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DijkstraFull(graph, Root(i++)));
}
BENCHMARK(BM_DijkstraFullCompiled)->Unit(benchmark::kMillisecond);

void BM_FirstHopsECMP(benchmark::State& state) {
  const ECMPResult r = DijkstraECMP(AreaAdjacency(), Root(0));
  size_t i = 1;
  for (auto _ : state) benchmark::DoNotOptimize(FirstHopsECMP(&r, Root(0), Root(i++)));
}
BENCHMARK(BM_FirstHopsECMP)->Unit(benchmark::kMicrosecond);

void BM_FindBridges(benchmark::State& state) {
  const Adjacency& adj = AreaAdjacency();
  for (auto _ : state) benchmark::DoNotOptimize(FindBridges(adj));
}
BENCHMARK(BM_FindBridges)->Unit(benchmark::kMillisecond);

void BM_ArticulationPoints(benchmark::State& state) {
  const Adjacency& adj = AreaAdjacency();
  for (auto _ : state) benchmark::DoNotOptimize(ArticulationPoints(adj));
}
BENCHMARK(BM_ArticulationPoints)->Unit(benchmark::kMillisecond);

void BM_FindCriticalPairs(benchmark::State& state) {
  const Adjacency& adj = AreaAdjacency();
  for (auto _ : state) benchmark::DoNotOptimize(FindCriticalPairs(adj));
}
BENCHMARK(BM_FindCriticalPairs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::topology::spf
