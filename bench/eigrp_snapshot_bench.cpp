// An EIGRP area's snapshot topology built and hashed from the stored neighbours of an
// instance with 10,000 neighbours (5,000 routers in a ring, each reporting both
// sides). Goal: at most 5 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "internal/snmppoller/eigrp.h"

namespace {

using namespace lantix;

void BM_EigrpSnapshotBuildAndHash(benchmark::State& state) {
  const int routers = 5000;
  auto rid = [](int k) { return fmt::format("10.{}.{}.1", k / 250, k % 250); };
  std::vector<store::EigrpNeighbor> ns;
  for (int k = 0; k < routers; ++k) {
    store::EigrpNeighbor n;
    n.DeviceRouterID = rid(k);
    n.DeviceHostname = fmt::format("r{}", k);
    n.RemoteRouterID = rid((k + 1) % routers);
    n.RemoteHostname = fmt::format("r{}", (k + 1) % routers);
    ns.push_back(n);
    std::swap(n.DeviceRouterID, n.RemoteRouterID);
    std::swap(n.DeviceHostname, n.RemoteHostname);
    ns.push_back(std::move(n));
  }
  for (auto _ : state) {
    auto t = snmppoller::buildEigrpSnapshotTopology(ns);
    if (!t.links || t.links->size() != static_cast<size_t>(routers)) state.SkipWithError("links");
    benchmark::DoNotOptimize(snmppoller::hashEigrpTopology(*t.devices, *t.links));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ns.size()));
}
BENCHMARK(BM_EigrpSnapshotBuildAndHash)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
