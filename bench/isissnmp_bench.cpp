// IS-IS discovery by SNMP: the MIB index decoders per varbind, and the snapshot of
// one router's adjacency-mode discovery.
// Goals: index decoders >= 1,000,000 varbinds/s per core; rebuilding a 100,000-LSP
// level through Install >= 250,000 LSPs/s with the heap the databases keep, and the
// most the rebuild holds at once, <= 3x the TLV bytes; BuildISISSnapshot of a router with 500 adjacencies <= 1 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include "bench/bench_size.h"
#include "internal/isissnmp/discovery.h"
#include "internal/isissnmp/lsdb.h"
#include "internal/isissnmp/mib.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The heap the rebuild holds at its highest, counted by this binary's operator new
// and delete while a measurement is on (a relaxed load per allocation otherwise).
// Each block counts with its allocator header, as mallinfo2's in-use bytes do.
namespace heap {
int64_t Held(void* p) { return static_cast<int64_t>(malloc_usable_size(p) + sizeof(size_t)); }
std::atomic<bool> tracking{false};
std::atomic<int64_t> current{0}, peak{0};
void Start() {
  current = 0, peak = 0;
  tracking = true;
}
int64_t Stop() {
  tracking = false;
  return peak.load();
}
}  // namespace heap

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (heap::tracking.load(std::memory_order_relaxed)) {
    int64_t now = heap::current.fetch_add(heap::Held(p)) + heap::Held(p);
    int64_t was = heap::peak.load(std::memory_order_relaxed);
    while (now > was && !heap::peak.compare_exchange_weak(was, now)) {
    }
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p && heap::tracking.load(std::memory_order_relaxed)) {
    heap::current.fetch_sub(heap::Held(p));
  }
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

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

// 100,000 level-2 LSPs shaped like the lab's: area, protocols, host name, interface
// address, router capability, two extended IS reachability TLVs of four neighbours
// and two extended IP reachability TLVs of four prefixes (about 250 TLV bytes each).
struct WalkData {
  std::map<lspKey, lspSummaryData> summary;
  std::map<lspKey, std::vector<lspTLVRow>> tlvs;
  size_t tlvBytes = 0;
};

const WalkData& Level(int n) {
  static WalkData w = [n] {
    WalkData d;
    for (int i = 0; i < n; ++i) {
      lspKey k{2, {0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1}, 0, 0};
      d.summary[k] = lspSummaryData{1, 0x1234, 1200, 0x03, 15};
      std::vector<lspTLVRow> rows = {{1, 1, std::string("\x03\x49\x00\x01", 4)},
                                     {2, 129, std::string("\xcc\x8e", 2)},
                                     {3, 137, fmt::format("router-{:06}", i)},
                                     {4, 132, std::string(4, '\x0a')},
                                     {5, 242, std::string(30, '\x01')}};
      for (int j = 0; j < 2; ++j) {
        std::string is;
        for (int n = 0; n < 4; ++n) {
          std::string one(11, '\0');
          one[5] = static_cast<char>(i + 4 * j + n + 1);
          one[9] = 10;
          is += one;
        }
        rows.push_back({6 + j, 22, is});
        std::string ip;
        for (int n = 0; n < 4; ++n) ip += std::string{0, 0, 0, 10, 24, static_cast<char>(203), 0, static_cast<char>(n)};
        rows.push_back({8 + j, 135, ip});
      }
      for (const auto& r : rows) d.tlvBytes += r.tlvValue.size() + 2;
      d.tlvs[k] = std::move(rows);
    }
    return d;
  }();
  return w;
}

void BM_RebuildLevel100k(benchmark::State& state) {
  const auto& w = Level(100000);
  auto log = logging::Logger(logging::Options{.level = logging::Level::kError});
  double heap_ratio = 0, peak_ratio = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    heap::Start();
    auto built = BuildLSDBFromWalkData(w.summary, w.tlvs, log);
    int64_t peak = heap::Stop();
    size_t after = mallinfo2().uordblks;
    heap_ratio = static_cast<double>(after - before) / static_cast<double>(w.tlvBytes);
    peak_ratio = static_cast<double>(peak) / static_cast<double>(w.tlvBytes);
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations() * w.summary.size());
  state.counters["heap_per_tlv_byte"] = heap_ratio;  // kept once the rebuild returned
  state.counters["peak_per_tlv_byte"] = peak_ratio;  // the most held during it
}
BENCHMARK(BM_RebuildLevel100k)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

}  // namespace
