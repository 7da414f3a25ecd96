// The diagnostics' analyses on a loaded graph of 10,000 routers and 40,000 links (and
// a 10,000-router tree, where nearly every router is a cut vertex): single points of
// failure, one router's shortest-path tree, the critical link pairs of the dependency
// report, local repair at its size limit, and the address-space union.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ids.h"
#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/topology/spf/connectivity.h"
#include "internal/topology/spf/repair.h"
#include "internal/topology/spf/spf.h"

namespace lantix::api::handlers {
namespace {

using bench::RandomUUID;

// Each router joins a random earlier one (a spanning tree), the other links join
// random pairs; `links` equal to `routers` - 1 leaves the tree alone.
store::TopologyGraph Area(int routers, int links) {
  std::mt19937_64 rng(42);
  store::TopologyGraph g;
  for (int i = 0; i < routers; ++i) {
    store::Device d;
    d.ID = RandomUUID(rng);
    d.RouterID = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    g.Devices.push_back(std::move(d));
  }
  const int metrics[] = {10, 10, 10, 20, 20, 50, 100};
  for (int l = 0; l < links; ++l) {
    store::Link link;
    link.ID = RandomUUID(rng);
    const int a = l + 1 < routers ? l + 1 : static_cast<int>(rng() % routers);
    int b = l + 1 < routers ? static_cast<int>(rng() % (l + 1)) : static_cast<int>(rng() % routers);
    if (a == b) b = (b + 1) % routers;
    link.SourceDeviceID = g.Devices[a].ID;
    link.DestDeviceID = g.Devices[b].ID;
    link.CostForward = link.CostReverse = metrics[rng() % std::size(metrics)];
    link.State = "up";
    link.AreaID = "area";
    link.LinkType = "point-to-point";
    g.Links.push_back(std::move(link));
  }
  return g;
}

const store::TopologyGraph& Mesh() {
  static const store::TopologyGraph g = Area(10000, 40000);
  return g;
}
const store::TopologyGraph& Tree() {
  static const store::TopologyGraph g = Area(10000, 9999);
  return g;
}

void BM_SPOF(benchmark::State& state) {
  const auto& g = state.range(0) ? Tree() : Mesh();
  size_t found = 0;
  for (auto _ : state) {
    SPOFResult r = findSPOF(g);
    found = r.ArticulationPoints.size() + r.Bridges.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["points_and_bridges"] = static_cast<double>(found);
  state.SetLabel(state.range(0) ? "tree" : "mesh");
}
BENCHMARK(BM_SPOF)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SPFTree(benchmark::State& state) {
  const auto& g = Mesh();
  int64_t total = 0;
  for (auto _ : state) {
    SPFTreeNode t = buildSPFTree(g, g.Devices.front().ID, &total);
    benchmark::DoNotOptimize(t);
  }
  state.counters["nodes"] = static_cast<double>(total);
}
BENCHMARK(BM_SPFTree)->Unit(benchmark::kMillisecond);

// The dependency report's topology half: the adjacency and its critical pairs.
void BM_CriticalPairs(benchmark::State& state) {
  const auto& g = Mesh();
  size_t pairs = 0;
  for (auto _ : state) {
    topology::spf::Adjacency adj;
    for (const auto& l : g.Links) {
      adj[l.SourceDeviceID].push_back({l.DestDeviceID, l.CostForward, l.ID});
      adj[l.DestDeviceID].push_back({l.SourceDeviceID, l.CostReverse, l.ID});
    }
    auto p = topology::spf::FindCriticalPairs(adj);
    auto a = topology::spf::ArticulationPoints(adj);
    pairs = p.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_CriticalPairs)->Unit(benchmark::kMillisecond);

// Local repair at its limit: 1,000 devices and 8,000 links, one link of the source.
void BM_LocalRepair(benchmark::State& state) {
  static const store::TopologyGraph g = Area(1000, 8000);
  const auto adj = topology::spf::BuildAdjacency(g);
  const auto& source = g.Links[0].SourceDeviceID;
  const auto& dest = g.Devices[g.Devices.size() / 2].ID;
  for (auto _ : state) {
    auto copy = adj;  // each request works on its own copy
    auto r = topology::spf::ComputeLocalRepair(copy, source, dest, g.Links[0].ID, "");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LocalRepair)->Unit(benchmark::kMillisecond);

void BM_IPv4UniqueSpace(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<std::string> prefixes;
  for (int i = 0; i < 1000000; ++i) {
    const uint32_t a = static_cast<uint32_t>(rng());
    const int len = 8 + static_cast<int>(rng() % 25);
    prefixes.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                       std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" + std::to_string(len));
  }
  for (auto _ : state) benchmark::DoNotOptimize(ipv4UniqueSpace(prefixes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(prefixes.size()));
}
BENCHMARK(BM_IPv4UniqueSpace)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::api::handlers
