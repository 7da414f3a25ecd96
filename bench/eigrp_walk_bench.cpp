// EIGRP topology-table decode and completeness verdict over a recorded stream of a
// 20,000-route table (ten columns, 200,000 bindings), in bindings per second.
// Goal: at least 1,000,000 bindings/s on one core. Also the IPv6 forwarding-table
// index decode, in indexes per second; goal at least 2,000,000 on one core.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/snmp/eigrp_ipv6rib.h"
#include "internal/snmp/eigrp_walk.h"

namespace {

using namespace lantix;
using namespace lantix::snmp;
namespace ber = client::ber;

struct Binding {
  int col;
  std::string index;
  client::Varbind vb;
};

std::vector<Binding> Stream(int routes) {
  std::vector<Binding> out;
  out.reserve(static_cast<size_t>(routes) * 10);
  for (int col : eigrp_detail::kTopoColumns)
    for (int k = 0; k < routes; ++k) {
      std::string index = fmt::format("0.100.1.4.10.{}.{}.0.24", k / 250, k % 250);
      client::Varbind vb;
      switch (col) {
        case 5: case 6: vb = {"", ber::kInteger, int64_t{2}}; break;
        case 7: vb = {"", ber::kGauge32, uint64_t{1}}; break;
        case 8: case 15: case 16: vb = {"", ber::kGauge32, static_cast<uint64_t>(28160 + k)}; break;
        case 9: vb = {"", ber::kOctetString, std::string("Internal")}; break;
        case 12: vb = {"", ber::kInteger, int64_t{1}}; break;
        case 13: vb = {"", ber::kOctetString, std::string("\xc6\x33\x64\x02", 4)}; break;
        default: vb = {"", ber::kOctetString, std::string("GigabitEthernet0/0/1")}; break;
      }
      out.push_back({col, std::move(index), std::move(vb)});
    }
  return out;
}

void BM_EigrpTopoDecode(benchmark::State& state) {
  const auto stream = Stream(20000);
  for (auto _ : state) {
    EigrpTopoDecoder d;
    for (const auto& b : stream) d.Add(b.col, b.index, b.vb);
    EigrpRouteWalk w = d.Finish();
    if (!w.complete || w.rows.size() != 20000) state.SkipWithError("verdict");
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_EigrpTopoDecode)->Unit(benchmark::kMillisecond);

void BM_ParseIPv6RIBIndex(benchmark::State& state) {
  // 1,000 distinct /64 routes through two link-local next hops (policy OID 0.0).
  std::vector<std::string> indexes;
  for (int k = 0; k < 1000; ++k)
    indexes.push_back(fmt::format("2.16.32.1.13.184.{}.{}.0.0.0.0.0.0.0.0.0.0.64.2.0.0.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.{}",
                                  k / 256, k % 256, 1 + k % 2));
  for (auto _ : state)
    for (const auto& ix : indexes) {
      auto r = parseIPv6RIBIndex(ix);
      if (!r) state.SkipWithError("decode");
      benchmark::DoNotOptimize(r);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(indexes.size()));
}
BENCHMARK(BM_ParseIPv6RIBIndex);

}  // namespace

BENCHMARK_MAIN();
