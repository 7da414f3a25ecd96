// The full decode of a topology snapshot as the engine takes it from the bus: the
// 2,000-router area of the engine benchmark (about 1.8 MB) and a 400-router IS-IS area
// with SRv6 and SR-MPLS records on every router, each read by the bus's decoder
// (a document tree, then the event) and by the engine's on-demand reader.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/bus/json.h"
#include "internal/engine/snapshot_decode.h"
#include "internal/engine/snapshot_intake.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/synthetic_area.h"

namespace lantix::engine {
namespace {

// Argument 0: the 2,000-router OSPFv2 grid; 1: the 400-router IS-IS grid.
std::string Payload(int which) {
  const bool isis = which == 1;
  topology::Topology t = isis ? topology::GridArea(20, 20, true) : topology::GridArea(40, 50, false);
  t.AreaID = isis ? "level-2" : "0.0.0.1";
  return bus::EncodeJSON(topology::GridSnapshotEvent(t, isis));
}

void Label(benchmark::State& state, const std::string& payload) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  state.counters["bytes"] = static_cast<double>(payload.size());
  state.SetLabel(state.range(0) ? "400-router IS-IS grid" : "2,000-router OSPFv2 grid");
}

void BM_DecodeSnapshotBusDecoder(benchmark::State& state) {
  const std::string payload = Payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto evt = bus::DecodeJSON<bus::TopologySnapshotEvent>(payload);
    if (!evt) state.SkipWithError(evt.error().message().c_str());
    benchmark::DoNotOptimize(evt);
  }
  Label(state, payload);
}
BENCHMARK(BM_DecodeSnapshotBusDecoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// From the intake's padded copy of the message, read in place.
void BM_DecodeSnapshotOnDemand(benchmark::State& state) {
  const std::string payload = Payload(static_cast<int>(state.range(0)));
  const std::string body = paddedSnapshotCopy(payload);
  for (auto _ : state) {
    auto evt = decodeSnapshot(body);
    if (!evt) state.SkipWithError(evt.error().message().c_str());
    benchmark::DoNotOptimize(evt);
  }
  Label(state, payload);
}
BENCHMARK(BM_DecodeSnapshotOnDemand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::engine
