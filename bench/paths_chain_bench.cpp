// Forwarding chains on a warm model (graphs compiled once, as the topology cache keeps
// them; a fresh request memo each iteration): both directions of a device chain with
// its equal-cost variants at 1,000 and 10,000 routers, and an inter-area prefix chain
// into a 10,000-router backbone. "searches" counts the shortest-path searches each
// request asked of the model (one per distinct area and advertiser).
#include <benchmark/benchmark.h>

#include <random>

#include "internal/paths/fwdchain.h"
#include "internal/paths/paths.h"

namespace {

using namespace lantix;
using paths::PerAreaData;

// BM_PrefixChain10000 spells the ID "a0-dev-0" out by hand, so a change of this format must be
// made there too.
std::string DeviceID(const std::string& area, int i) { return area + "-dev-" + std::to_string(i); }
// Spreads i over the last three octets: 5001 gives 10.0.19.137. Results are distinct for i below
// 2^24 and repeat after that.
std::string RouterID(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// A connected area: a ring plus random chords, costs 1 to `max_cost` (1: equal-cost
// paths everywhere), every router with its router ID as a /32 stub.
store::TopologyGraph RandomArea(const std::string& area, int n, int links, uint64_t seed, int max_cost = 4) {
  // The standard fixes this generator's output for a given seed, so every run measures the same
  // graph. Plain remainders keep that true, whereas library distributions may differ between
  // implementations.
  std::mt19937_64 rng(seed);
  store::TopologyGraph g;
  for (int i = 0; i < n; ++i) {
    store::Device d;
    d.ID = DeviceID(area, i);
    d.RouterID = RouterID(i + 1);
    g.Devices.push_back(d);
    g.StubNetworks.push_back({"", d.RouterID + "/32", d.ID, 0, area});
  }
  auto add = [&](int a, int b) {
    store::Link l;
    l.ID = area + "-link-" + std::to_string(g.Links.size());
    l.SourceDeviceID = g.Devices[a].ID;
    l.DestDeviceID = g.Devices[b].ID;
    // With max_cost 1 the remainder is 0 and every link costs 1. A number is drawn in either case,
    // so graphs with equal seed and size have the same links whatever max_cost is.
    l.CostForward = l.CostReverse = 1 + static_cast<int>(rng() % max_cost);
    l.State = "up";
    g.Links.push_back(l);
  };
  // The ring alone connects all routers and gives n links; chords are added only when `links` is
  // larger.
  for (int i = 0; i < n; ++i) add(i, (i + 1) % n);
  while (static_cast<int>(g.Links.size()) < links) {
    int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
    // Self-links are drawn again, but two routers may get several parallel links. n must be at
    // least 2, or no draw would ever be accepted.
    if (a != b) add(a, b);
  }
  return g;
}

std::unique_ptr<PerAreaData> Model(int n) {
  auto m = std::make_unique<PerAreaData>();
  m->graphs["a0"] = std::make_shared<const store::TopologyGraph>(RandomArea("a0", n, 4 * n, 7, 1));
  m->areaLabels["a0"] = "0.0.0.0";
  m->areaProtocols["a0"] = "ospfv2";
  paths::finishModel(*m);
  // Compiles the adjacency during setup, so the first timed iteration does not pay for it.
  m->adjacency("a0");
  return m;
}

void DeviceChain(benchmark::State& state, int n) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count. Keeping models by size builds each one once, and map references stay valid as other
  // sizes are added.
  static std::map<int, std::unique_ptr<PerAreaData>> models;
  auto& m = models[n];
  if (!m) m = Model(n);
  // Half way round the ring, so the chain cannot be one of the short ring neighbours.
  const std::string src = DeviceID("a0", 0), dst = DeviceID("a0", n / 2);
  size_t searches = 0, hops = 0, variants = 0;
  for (auto _ : state) {
    // Forgets the searches of the previous iteration; otherwise later iterations would only read
    // stored results.
    m->resetSPFMemo();
    auto c = paths::chainCtxFromRows(*m, "ospfv2", {}, {});
    // Both directions use one context, so `searches` counts them together.
    auto f = c->chainOrSPF(src, dst, std::nullopt);
    auto r = c->chainOrSPF(dst, src, std::nullopt);
    if (!f.path || f.path->Terminated != "delivered" || !r.path || r.path->Terminated != "delivered")
      state.SkipWithError("no chain");
    searches = c->searches();
    hops = f.path->Hops.size();
    // Variants are summed over both directions, while hops are those of the forward chain only.
    variants = f.path->ECMPPaths.size() + r.path->ECMPPaths.size();
  }
  state.counters["searches"] = static_cast<double>(searches);
  state.counters["hops"] = static_cast<double>(hops);
  state.counters["variants"] = static_cast<double>(variants);
}
void BM_DeviceChainBothWays1000(benchmark::State& state) { DeviceChain(state, 1000); }
void BM_DeviceChainBothWays10000(benchmark::State& state) { DeviceChain(state, 10000); }
BENCHMARK(BM_DeviceChainBothWays1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceChainBothWays10000)->Unit(benchmark::kMillisecond);

// A source in a small area behind border router a0-dev-0 of the 10,000-router backbone;
// the prefix is connected at a0-dev-5000.
void BM_PrefixChain10000(benchmark::State& state) {
  static auto m = [] {
    auto m = std::make_unique<PerAreaData>();
    m->graphs["a0"] = std::make_shared<const store::TopologyGraph>(RandomArea("a0", 10000, 40000, 7));
    store::TopologyGraph edge;
    for (const char* id : {"src", "a0-dev-0"}) {
      store::Device d;
      d.ID = id;
      d.RouterID = std::string(id) == "src" ? "10.250.0.1" : RouterID(1);
      edge.Devices.push_back(d);
    }
    store::Link l;
    l.ID = "edge-link";
    l.SourceDeviceID = "src";
    l.DestDeviceID = "a0-dev-0";
    l.CostForward = l.CostReverse = 10;
    l.State = "up";
    edge.Links.push_back(l);
    m->graphs["a1"] = std::make_shared<const store::TopologyGraph>(std::move(edge));
    m->areaLabels = {{"a0", "0.0.0.0"}, {"a1", "0.0.0.1"}};
    m->areaProtocols = {{"a0", "ospfv2"}, {"a1", "ospfv2"}};
    // Both areas get the same instance, protocol and process ID, so they belong to one OSPF
    // process.
    std::unordered_map<std::string, store::AreaHierarchy> h;
    for (const char* a : {"a0", "a1"}) {
      store::AreaHierarchy e;
      e.ProtocolInstanceID = "pi";
      e.Protocol = "ospfv2";
      e.ProcessID = "1";
      e.AddressFamily = "ipv4";
      h[a] = e;
    }
    m->areaHierarchy = h;
    m->adConfig = store::ADConfig{};
    paths::finishModel(*m);
    m->adjacency("a0");
    m->adjacency("a1");
    return m;
  }();
  std::vector<store::Interface> ifaces(1);
  ifaces[0].DeviceID = DeviceID("a0", 5000);
  ifaces[0].AreaID = "a0";
  ifaces[0].IPAddress = "198.18.99.1";
  ifaces[0].Mask = "255.255.255.0";
  ifaces[0].Cost = 1;
  // The border router's distance to the device that owns the prefix. Adding the interface cost of
  // 1 gives the summary metric, so a distance of 12 would give metric 13 and, over the edge link
  // of 10, a total of 23. Keep these in step with the graph if costs change.
  const int64_t to_dest = m->distancesTo("a0", DeviceID("a0", 5000))->Dist("a0-dev-0");
  std::vector<store::InterAreaRoute> sums(1);
  sums[0].AreaID = "a1";
  sums[0].DeviceID = "a0-dev-0";
  sums[0].Network = "198.18.99.0/24";
  sums[0].Metric = to_dest + 1;
  // The route that already won the lookup, written by hand: source to border router over the edge
  // link, with the prefix beyond it.
  paths::PathResult winner;
  winner.ForwardPath = paths::PathInfo{};
  winner.ForwardPath->Hops = {paths::makeHop(*m, "src", "", 0, "a1"), paths::makeHop(*m, "a0-dev-0", "", 10, "a1")};
  winner.ForwardPath->TotalCost = 10 + sums[0].Metric;
  winner.ForwardPath->RouteType = "O IA";
  winner.ForwardPath->prefixChainEligible = true;
  winner.ADValue = 110;
  // The input holds plain pointers to the model and both row vectors, which must outlive the loop.
  paths::FwdAddrInput in;
  in.model = m.get();
  in.sourceID = "src";
  in.chainAddress = "198.18.99.7";
  in.interfacesRead = in.summariesRead = true;
  in.interfaces = &ifaces;
  in.summaries = &sums;
  const std::vector<std::string> areas{"a0", "a1"};
  size_t hops = 0;
  for (auto _ : state) {
    // Also drops the distances computed during setup, so each iteration searches again.
    m->resetSPFMemo();
    auto p = paths::prefixForwardingChainWith(
        [&](const std::string&) -> Result<std::vector<std::string>> { return areas; }, in, "198.18.99.0/24",
        "ospfv2", {}, false, winner);
    if (!p) {
      state.SkipWithError("no prefix chain");
      // Leaves before p->Hops would be read from a failed result.
      break;
    }
    hops = p->Hops.size();
  }
  state.counters["hops"] = static_cast<double>(hops);
}
BENCHMARK(BM_PrefixChain10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
