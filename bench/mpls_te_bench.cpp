// The MPLS-TE tunnel pass's CPU and memory: a full walk of 10,000 tunnel instances
// (5,000 tunnels of a head row and one signalled LSP, every column of the table as a
// router serves it) decoded and merged per core (goal: at least 1,000,000 varbinds/s),
// and the state the three MPLS/VPN passes keep per target between polls (goal: at most
// 64 bytes).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/snmp/mpls_te.h"
#include "internal/snmppoller/poller.h"

namespace {

using lantix::snmp::client::Varbind;
namespace ber = lantix::snmp::client::ber;
namespace snmp = lantix::snmp;

constexpr int kTunnels = 5000;
constexpr int kColumns = 37;  // mplsTunnelEntry's columns 1..37

// The cells in walk order: column by column, instances in index order.
std::vector<Varbind> MakeWalk() {
  std::vector<Varbind> out;
  const std::string e = std::string(snmp::kMplsTunnelEntry);
  for (int col = 1; col <= kColumns; ++col)
    for (int t = 1; t <= kTunnels; ++t)
      for (uint32_t inst : {0u, static_cast<uint32_t>(t % 7 + 1)}) {
        const uint32_t ingress = 0xc6120000u + static_cast<uint32_t>(t % 200);
        const uint32_t egress = 0xc6130000u + static_cast<uint32_t>(t % 300);
        std::string name = fmt::format(".{}.{}.{}.{}.{}.{}", e, col, t, inst, ingress, egress);
        switch (col) {
          case 5: out.push_back({name, ber::kOctetString, fmt::format("tunnel-{}-to-pe{}", t, t % 300)}); break;
          case 10: case 12: case 34: out.push_back({name, ber::kInteger, int64_t{inst == 0 ? 1 : 2}}); break;
          case 35: out.push_back({name, ber::kInteger, int64_t{inst == 0 ? 2 : 1}}); break;
          case 3: case 4: case 6: case 7: out.push_back({name, ber::kOctetString, std::string("\x00\x01", 2)}); break;
          default: out.push_back({name, ber::kGauge32, uint64_t(t)}); break;
        }
      }
  return out;
}

void BM_MplsDecodeAndMerge(benchmark::State& state) {
  static const std::vector<Varbind> walk = MakeWalk();
  size_t tunnels = 0;
  for (auto _ : state) {
    snmp::mplsTunnelRows rows;
    for (const auto& v : walk) snmp::addMplsTunnelCell(rows, v);
    auto [merged, skipped] = snmp::mergeMplsRows(rows);
    tunnels = merged.size();
    benchmark::DoNotOptimize(skipped);
  }
  if (tunnels != kTunnels) state.SkipWithError("merge lost tunnels");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * walk.size()));
  state.counters["varbinds_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * walk.size()), benchmark::Counter::kIsRate);
  state.counters["instances"] = kTunnels * 2;
}
BENCHMARK(BM_MplsDecodeAndMerge)->Unit(benchmark::kMillisecond);

// The MPLS-TE, L3VPN and pseudowire fields of the target state lie side by side, from
// the tunnel pass's first to the pseudowire pass's last; none of the passes keeps heap
// memory between polls.
void BM_MplsPassStatePerTarget(benchmark::State& state) {
  lantix::snmppoller::targetState st;
  for (auto _ : state) benchmark::DoNotOptimize(&st);
  const auto* first = reinterpret_cast<const char*>(&st.mplsProbed);
  const auto* last = reinterpret_cast<const char*>(&st.pwKnown) + sizeof st.pwKnown;
  state.counters["bytes_per_target"] = static_cast<double>(last - first);
}
BENCHMARK(BM_MplsPassStatePerTarget)->Iterations(1);

}  // namespace
