// Cost of hashing an extracted area and of copying it into its snapshot payload, both
// paid by a publisher after every extraction. The area is a 50 x 100 grid of 5,000
// routers (see synthetic_area.h).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "internal/bus/json.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/synthetic_area.h"
#include "internal/topology/topology.h"

namespace lantix::topology {
namespace {

constexpr int kRows = 50;
constexpr int kCols = 100;

const Topology& Area(bool isis) {
  static const Topology ospf = GridArea(kRows, kCols, false);
  static const Topology level = GridArea(kRows, kCols, true);
  return isis ? level : ospf;
}

void BM_HashTopology(benchmark::State& state) {
  const Topology& t = Area(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(HashTopology(t));
  state.SetLabel(state.range(0) ? "isis" : "ospf");
  state.counters["elements"] = static_cast<double>(t.Devices.size() + t.Links.size() + t.StubNetworks.size() +
                                                   t.Interfaces.size() + t.ExternalRoutes.size() + t.SRv6.size());
}
BENCHMARK(BM_HashTopology)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PopulateSnapshotEvent(benchmark::State& state) {
  const Topology& t = Area(state.range(0) != 0);
  for (auto _ : state) {
    bus::TopologySnapshotEvent ev;
    PopulateSnapshotEvent(ev, t);
    benchmark::DoNotOptimize(ev);
  }
  state.SetLabel(state.range(0) ? "isis" : "ospf");
}
BENCHMARK(BM_PopulateSnapshotEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the publisher does after the conversion, for scale.
void BM_EncodeSnapshot(benchmark::State& state) {
  const Topology& t = Area(state.range(0) != 0);
  bus::TopologySnapshotEvent ev;
  PopulateSnapshotEvent(ev, t);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string data = bus::EncodeJSON(ev);
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  state.SetLabel(state.range(0) ? "isis" : "ospf");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::topology
