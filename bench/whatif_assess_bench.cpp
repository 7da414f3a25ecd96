// The failure assessment of every router of a chain (3,000 and 10,000 routers): each
// router cuts off the shorter end, so nearly every row lists the full 2,000 labels
// and only the first few hundred rows fit the answer. Peak RSS over idle while the
// answer is made, its size and time, for the answer as it is made (ranked from the
// counts, labels only for the listed rows) and, for comparison, for every row's
// labels built first and cut afterwards.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/paths/model.h"
#include "internal/store/topology.h"
#include "internal/whatif/batch.h"

namespace lantix::whatif {
namespace {

std::unique_ptr<paths::PerAreaData> ChainModel(int n) {
  store::TopologyGraph g;
  auto id = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
    return std::string(buf);
  };
  for (int i = 0; i < n; ++i) {
    store::Device d;
    d.ID = id(i);
    d.RouterID = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
    d.Hostname = "chain-" + std::to_string(i);
    g.Devices.push_back(std::move(d));
  }
  for (int i = 0; i + 1 < n; ++i) {
    store::Link l;
    l.ID = "link-" + std::to_string(i);
    l.SourceDeviceID = id(i);
    l.DestDeviceID = id(i + 1);
    l.CostForward = l.CostReverse = 10;
    l.State = "up";
    g.Links.push_back(std::move(l));
  }
  auto m = std::make_unique<paths::PerAreaData>();
  m->graphs["area0"] = std::make_shared<const store::TopologyGraph>(std::move(g));
  m->areaLabels["area0"] = "0.0.0.0";
  m->areaProtocols["area0"] = "ospfv2";
  m->areaTypes["area0"] = "normal";
  paths::finishModel(*m);
  return m;
}

using bench::LoadAverage;
using bench::ResetPeak;


std::string Join(const std::vector<std::string>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += records[i];
  }
  return out + "]";
}

// The answer's results as the ranked form makes them.
std::string Ranked(const paths::PerAreaData& m, size_t* listed, size_t* total) {
  auto r = assessAllNodesRanked(m);
  *listed = r.results.size();
  *total = r.total;
  return Join(r.results);
}

// Every row with its labels, ranked, then cut: what the assessment did before.
std::string BuiltThenCut(const paths::PerAreaData& m, size_t* listed, size_t* total) {
  auto rows = rankRows(assessAllNodes(m));
  auto r = listRanked(rows);
  *listed = r.results.size();
  *total = r.total;
  return Join(r.results);
}

// {routers, 0: ranked from the counts, 1: built then cut}.
void BM_FailureAssessmentChain(benchmark::State& state) {
  static std::map<int, std::unique_ptr<paths::PerAreaData>> models;
  const int n = bench::Sized(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)) / 10);
  auto& m = models[n];
  if (!m) m = ChainModel(n);
  double peak = 0, answer = 0;
  size_t listed = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double idle = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    std::string body = state.range(1) == 0 ? Ranked(*m, &listed, &total) : BuiltThenCut(*m, &listed, &total);
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - idle;
    answer = static_cast<double>(body.size()) / 1e6;
    body.clear();
    body.shrink_to_fit();
    state.ResumeTiming();
  }
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["answer_MB"] = answer;
  state.counters["rows_listed"] = static_cast<double>(listed);
  state.counters["rows_total"] = static_cast<double>(total);
  state.counters["routers"] = n;
  state.counters["load_avg_1m"] = LoadAverage();
}
BENCHMARK(BM_FailureAssessmentChain)
    ->Args({3000, 0})
    ->Args({10000, 0})
    ->Args({3000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace lantix::whatif
