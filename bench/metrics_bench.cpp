// Hot-path cost of the metrics library and the cost of one scrape.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/metrics/metrics.h"

namespace {

using namespace lantix::metrics;

void BM_CounterInc(benchmark::State& state) {
  static auto counter = *NewCounter({"bench_plain_total", "Plain."});
  for (auto _ : state) counter->Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8);

void BM_CounterAddFraction(benchmark::State& state) {
  static auto counter = *NewCounter({"bench_fraction_total", "Fraction."});
  for (auto _ : state) counter->Add(0.25);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAddFraction)->Threads(1)->Threads(8);

// The label lookup of an existing child, as a caller that does not keep the reference.
void BM_CounterVecWithLabelValuesInc(benchmark::State& state) {
  static auto vec = *NewCounterVec({"bench_vec_total", "Vec."}, {"source", "area"});
  const std::string area = "area-" + std::to_string(state.thread_index() % 4);
  for (auto _ : state) vec->WithLabelValues("lsdb", area).Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterVecWithLabelValuesInc)->Threads(1)->Threads(8);

void BM_HistogramObserve(benchmark::State& state) {
  static auto h = *NewHistogram({"bench_seconds", "Seconds."});
  double v = 0;
  for (auto _ : state) {
    h->Observe(v);
    v = v > 10 ? 0 : v + 0.37;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8);

// One scrape of 1000 series: 500 counters and 500 gauges by two labels.
void BM_Expose1000Series(benchmark::State& state) {
  Registry reg;
  auto counters = *NewCounterVec({"bench_events_total", "Events."}, {"target", "kind"});
  auto gauges = *NewGaugeVec({"bench_entries", "Entries."}, {"target", "kind"});
  (void)reg.Register(counters);
  (void)reg.Register(gauges);
  for (int i = 0; i < 500; ++i) {
    std::string target = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    counters->WithLabelValues(target, "node").Add(i * 3);
    gauges->WithLabelValues(target, "link").Set(i * 1.5);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = reg.Expose();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["series"] = 1000;
}
BENCHMARK(BM_Expose1000Series);

}  // namespace
