// Cost of building subjects and of choosing an area's worker, both paid once per
// published or received message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/bus/area_key.h"
#include "internal/bus/subjects.h"

namespace lantix::bus {
namespace {

void BM_TopologySubject(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(TopologySubject("core", 65000, "backbone", "ospfv2", "1", "", "0.0.0.0"));
  }
}
BENCHMARK(BM_TopologySubject);

// Names that need replacing take the same single pass.
void BM_TopologySubjectOddNames(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(TopologySubject("dc.east *", 65000, "back bone", "isis", "CORE-1", "multi",
                                             "level-1:49.0001..>"));
  }
}
BENCHMARK(BM_TopologySubjectOddNames);

void BM_BGPRIBSubject(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(BGPRIBSubject("core", 4200000000u, "192.0.2.254"));
  }
}
BENCHMARK(BM_BGPRIBSubject);

void BM_AreaKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(AreaKey("core", 65000, "backbone", "ospfv2", "1", "ipv4", "0.0.0.0"));
  }
}
BENCHMARK(BM_AreaKey);

// Building the key and picking one of four workers, as the snapshot intake does.
void BM_WorkerSelection(benchmark::State& state) {
  std::vector<std::string> areas;
  for (int i = 0; i < 64; ++i) areas.push_back("0.0.0." + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    std::string key = AreaKey("core", 65000, "backbone", "ospfv2", "1", "ipv4", areas[i++ & 63]);
    benchmark::DoNotOptimize(WorkerIndex(key, 4));
  }
}
BENCHMARK(BM_WorkerSelection);

// Hashing alone, over keys of growing length.
void BM_WorkerIndex(benchmark::State& state) {
  std::string key(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(WorkerIndex(key, 4));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WorkerIndex)->Arg(16)->Arg(48)->Arg(256);

}  // namespace
}  // namespace lantix::bus
