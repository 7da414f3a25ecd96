// IS-IS discovery by SNMP: the MIB index decoders per varbind, and the snapshot of
// one router's adjacency-mode discovery.
// Goals: index decoders >= 1,000,000 varbinds/s per core; BuildISISSnapshot of a
// router with 500 adjacencies <= 1 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/isissnmp/discovery.h"
#include "internal/isissnmp/mib.h"

namespace {

using namespace lantix;
using namespace lantix::isissnmp;

std::vector<std::string> Rows(const std::string& col, int n, int arcs_kind) {
  std::vector<std::string> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (arcs_kind) {
      case 0:  // LSP summary with the length arc
        rows.push_back(fmt::format("{}.2.8.1.0.0.{}.{}.{}.0.0", col, (i >> 16) & 255, (i >> 8) & 255, i & 255));
        break;
      case 1:  // LSP TLV
        rows.push_back(fmt::format("{}.1.1.0.0.{}.{}.{}.0.{}.{}", col, (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 4, i % 7));
        break;
      case 2:  // router table, frr's form
        rows.push_back(fmt::format("{}.6.1.0.0.{}.{}.{}.2", col, (i >> 16) & 255, (i >> 8) & 255, i & 255));
        break;
      default:  // adjacency
        rows.push_back(fmt::format("{}.{}.{}", col, i % 64, i));
    }
  }
  return rows;
}

void BM_LSPSummaryIndex(benchmark::State& state) {
  const std::string col = ".1.3.6.1.2.1.138.1.9.1.1.3";
  auto rows = Rows(col, 1000, 0);
  LSPIndex idx;
  for (auto _ : state) {
    for (const auto& r : rows) benchmark::DoNotOptimize(extractLSPSummaryIndex(r, col, idx));
  }
  state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_LSPSummaryIndex);

void BM_LSPTLVIndex(benchmark::State& state) {
  const std::string col = ".1.3.6.1.2.1.138.1.9.2.1.4";
  auto rows = Rows(col, 1000, 1);
  LSPIndex idx;
  for (auto _ : state) {
    for (const auto& r : rows) benchmark::DoNotOptimize(extractLSPTLVIndex(r, col, idx));
  }
  state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_LSPTLVIndex);

void BM_RouterIndex(benchmark::State& state) {
  const std::string col = ".1.3.6.1.2.1.138.1.1.6.1.3";
  auto rows = Rows(col, 1000, 2);
  std::string id;
  int lv = 0;
  for (auto _ : state) {
    for (const auto& r : rows) benchmark::DoNotOptimize(extractIsisRouterIndex(r, col, id, lv));
  }
  state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_RouterIndex);

void BM_AdjIndex(benchmark::State& state) {
  const std::string col = ".1.3.6.1.2.1.138.1.6.1.1.2";
  auto rows = Rows(col, 1000, 3);
  int a = 0, b = 0;
  for (auto _ : state) {
    for (const auto& r : rows) benchmark::DoNotOptimize(extractIsisAdjIndex(r, col, a, b));
  }
  state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_AdjIndex);

ISISDiscoveryResult Router(int adjacencies) {
  ISISDiscoveryResult r;
  r.SystemID = "0100.0000.0001";
  r.ISType = 3;
  r.AreaAddresses = {"49.0001"};
  for (int i = 1; i <= adjacencies; ++i) {
    ISISCircuit c;
    c.Index = i, c.RawType = i % 2 ? 1 : 2, c.IfIndex = i, c.Metrics = {{1, 10}, {2, 20}};
    r.Circuits.push_back(c);
    ISISAdjacency a;
    a.CircuitIndex = i, a.AdjIndex = 1, a.RawState = 3, a.RawNeighType = 3, a.RawUsage = 3;
    a.NeighborSysID = fmt::format("0200.0000.{:04x}", i);
    a.IPAddresses = {fmt::format("198.51.{}.{}", i / 250, i % 250 + 1)};
    r.Adjacencies.push_back(a);
    r.Hostnames[a.NeighborSysID] = fmt::format("r{}", i);
  }
  return r;
}

void BM_BuildISISSnapshot500(benchmark::State& state) {
  auto r = Router(500);
  for (auto _ : state) {
    auto m = BuildISISSnapshot(r);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildISISSnapshot500)->Unit(benchmark::kMicrosecond);

}  // namespace
