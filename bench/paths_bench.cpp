// Path computation: shortest paths with equal-cost predecessors at the call level
// against Boost.Graph's Dijkstra on the same graph, a warm (compiled once, shared)
// against a cold per-area model, an inter-area path across five large areas, the
// routing table of a device in a large area, and a full mesh whose equal-cost paths grow.
#include <benchmark/benchmark.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <random>

#include "internal/paths/paths.h"
#include "internal/paths/rib.h"
#include "internal/topology/spf/spf.h"

namespace {

using namespace lantix;
using paths::PerAreaData;

std::string DeviceID(const std::string& area, int i) { return area + "-dev-" + std::to_string(i); }

// A connected area of `n` routers and `links` links: a ring plus random chords, costs
// 1 to 10, deterministic. Devices listed in `abrs` are area border routers.
store::TopologyGraph RandomArea(const std::string& area, int n, int links, uint64_t seed,
                                const std::vector<std::string>& extra_devices = {}) {
  std::mt19937_64 rng(seed);
  store::TopologyGraph g;
  for (int i = 0; i < n; ++i) {
    store::Device d;
    d.ID = DeviceID(area, i);
    d.RouterID = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    g.Devices.push_back(d);
    store::StubNetwork s;
    s.Network = d.RouterID + "/32";
    s.DeviceID = d.ID;
    s.AreaID = area;
    g.StubNetworks.push_back(s);
  }
  for (const auto& id : extra_devices) {
    store::Device d;
    d.ID = id;
    d.RouterID = "192.0.2." + std::to_string(g.Devices.size() % 250);
    d.IsABR = true;
    g.Devices.push_back(d);
  }
  const int total = static_cast<int>(g.Devices.size());
  auto add = [&](int a, int b) {
    store::Link l;
    l.ID = area + "-link-" + std::to_string(g.Links.size());
    l.SourceDeviceID = g.Devices[a].ID;
    l.DestDeviceID = g.Devices[b].ID;
    l.CostForward = l.CostReverse = 1 + static_cast<int>(rng() % 10);
    l.State = "up";
    g.Links.push_back(l);
  };
  for (int i = 0; i < total; ++i) add(i, (i + 1) % total);
  while (static_cast<int>(g.Links.size()) < links) {
    int a = static_cast<int>(rng() % total), b = static_cast<int>(rng() % total);
    if (a != b) add(a, b);
  }
  return g;
}

std::unique_ptr<PerAreaData> OneArea(store::TopologyGraph g, const std::string& area, const std::string& label) {
  auto m = std::make_unique<PerAreaData>();
  m->graphs[area] = std::make_shared<const store::TopologyGraph>(std::move(g));
  m->areaLabels[area] = label;
  m->areaProtocols[area] = "ospfv2";
  paths::finishModel(*m);
  return m;
}

const PerAreaData& BigArea() {
  static auto m = OneArea(RandomArea("big", 10000, 40000, 1), "big", "0.0.0.0");
  return *m;
}

void BM_SPFECMP_CallLevel(benchmark::State& state) {
  const auto& base = BigArea();
  auto m = base.Clone();
  m->adjacency("big");  // compiled once, as in a cache entry
  const std::string root = DeviceID("big", 0), target = DeviceID("big", 5000);
  for (auto _ : state) {
    m->resetSPFMemo();
    auto t = m->dijkstraECMP("big", root);
    benchmark::DoNotOptimize(t->Dist(target));
  }
}
BENCHMARK(BM_SPFECMP_CallLevel)->Unit(benchmark::kMillisecond);

void BM_SPFECMP_StringKeyedResult(benchmark::State& state) {
  const auto* c = BigArea().adjacency("big");
  const std::string root = DeviceID("big", 0), target = DeviceID("big", 5000);
  for (auto _ : state) {
    auto r = topology::spf::DijkstraECMP(c->graph, root);
    benchmark::DoNotOptimize(r.Dist.find(target));
  }
}
BENCHMARK(BM_SPFECMP_StringKeyedResult)->Unit(benchmark::kMillisecond);

void BM_BoostDijkstra(benchmark::State& state) {
  using G = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                  boost::property<boost::edge_weight_t, int>>;
  const auto* c = BigArea().adjacency("big");
  const auto& graph = c->graph;
  G g(graph.NodeCount());
  for (int e = 0; e < graph.EdgeCount(); ++e) boost::add_edge(graph.EdgeSource(e), graph.EdgeTarget(e), graph.EdgeCost(e), g);
  const int root = graph.Find(DeviceID("big", 0)), target = graph.Find(DeviceID("big", 5000));
  std::vector<int> dist(graph.NodeCount());
  std::vector<G::vertex_descriptor> pred(graph.NodeCount());
  for (auto _ : state) {
    boost::dijkstra_shortest_paths(g, root,
                                   boost::predecessor_map(pred.data()).distance_map(dist.data()));
    benchmark::DoNotOptimize(dist[target]);
  }
}
BENCHMARK(BM_BoostDijkstra)->Unit(benchmark::kMillisecond);

// 20 areas x 500 routers: one path per area over a fresh model. Cold is a model
// without the cache: its graphs are new objects (as read from the store; the copy
// stands in for the read, which costs far more), so it builds its device tables and
// compiles every area's adjacency. Warm is a live model over the cache's entries: the
// same graph objects, their adjacency compiled once per entry and the device tables
// built once for them.
struct TwentyAreas {
  std::vector<std::pair<std::string, std::shared_ptr<const store::TopologyGraph>>> graphs;
  std::vector<std::shared_ptr<const paths::CompiledArea>> compiled;
  TwentyAreas() {
    for (int a = 0; a < 20; ++a) {
      const std::string id = "area-" + std::to_string(a);
      graphs.emplace_back(id, std::make_shared<const store::TopologyGraph>(RandomArea(id, 500, 2000, 100 + a)));
      compiled.push_back(topocache::CompileArea(*graphs.back().second));
    }
  }
};
const TwentyAreas& Twenty() {
  static TwentyAreas t;
  return t;
}

void RunTwenty(benchmark::State& state, bool warm) {
  const auto& t = Twenty();
  for (auto _ : state) {
    PerAreaData m;
    for (size_t i = 0; i < t.graphs.size(); ++i) {
      m.graphs[t.graphs[i].first] =
          warm ? t.graphs[i].second : std::make_shared<const store::TopologyGraph>(*t.graphs[i].second);
      m.areaLabels[t.graphs[i].first] = "0.0.0." + std::to_string(i + 1);
      m.areaProtocols[t.graphs[i].first] = "ospfv2";
    }
    paths::finishModel(m);
    if (warm)
      for (size_t i = 0; i < t.graphs.size(); ++i) m.SetGraph(t.graphs[i].first, t.graphs[i].second, t.compiled[i]);
    int64_t total = 0;
    for (const auto& [area, g] : t.graphs) {
      auto p = paths::computeIntraAreaPath(m, DeviceID(area, 0), DeviceID(area, 250), {area});
      total += p ? p->TotalCost : 0;
    }
    benchmark::DoNotOptimize(total);
  }
}
void BM_Model20x500_Cold(benchmark::State& state) { RunTwenty(state, false); }
void BM_Model20x500_Warm(benchmark::State& state) { RunTwenty(state, true); }
BENCHMARK(BM_Model20x500_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Model20x500_Warm)->Unit(benchmark::kMillisecond);

// 5 areas x 2,000 routers: the backbone and four others, each joined to it by 10
// border routers that sit in both.
void BM_InterArea5x2000(benchmark::State& state) {
  static auto model = [] {
    auto m = std::make_unique<PerAreaData>();
    std::vector<std::string> abrs_all;
    std::vector<std::vector<std::string>> abrs(5);
    for (int a = 1; a < 5; ++a)
      for (int k = 0; k < 10; ++k) {
        abrs[a].push_back("abr-" + std::to_string(a) + "-" + std::to_string(k));
        abrs_all.push_back(abrs[a].back());
      }
    for (int a = 0; a < 5; ++a) {
      const std::string id = "ia-" + std::to_string(a);
      auto g = RandomArea(id, 2000, 8000, 500 + a, a == 0 ? abrs_all : abrs[a]);
      m->graphs[id] = std::make_shared<const store::TopologyGraph>(std::move(g));
      m->areaLabels[id] = a == 0 ? "0.0.0.0" : "0.0.0." + std::to_string(a);
      m->areaProtocols[id] = "ospfv2";
    }
    paths::finishModel(*m);
    for (const auto& [id, g] : m->graphs) m->adjacency(id);
    return m;
  }();
  const std::string src = DeviceID("ia-1", 7), dst = DeviceID("ia-4", 1234);
  for (auto _ : state) {
    model->resetSPFMemo();
    auto p = paths::computeAreaAwarePathAnchored(*model, src, dst, {});
    if (p.TotalCost < 0) state.SkipWithError("no inter-area path");
    benchmark::DoNotOptimize(p.TotalCost);
  }
}
BENCHMARK(BM_InterArea5x2000)->Unit(benchmark::kMillisecond);

void BM_RIB5000(benchmark::State& state) {
  static auto m = OneArea(RandomArea("rib", 5000, 20000, 9), "rib", "0.0.0.0");
  m->adjacency("rib");
  size_t routes = 0;
  for (auto _ : state) {
    auto r = paths::computeRIBFromModel(Context::Background(), nullptr, *m, DeviceID("rib", 0), store::ADConfig{}, {},
                                        {}, {}, nullptr, Time{}, nullptr);
    routes = r ? r->size() : 0;
    benchmark::DoNotOptimize(routes);
  }
  state.counters["routes"] = static_cast<double>(routes);
}
BENCHMARK(BM_RIB5000)->Unit(benchmark::kMillisecond);

// 64 routers, every pair linked. a and b are 2 apart directly and through each of the
// first k others (cost 1 + 1); every other link costs 5. The answer keeps at most 8
// variants however many equal-cost paths exist.
void BM_FullMesh64(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  store::TopologyGraph g;
  for (int i = 0; i < 64; ++i) {
    store::Device d;
    d.ID = DeviceID("mesh", i);
    d.RouterID = "10.9.0." + std::to_string(i + 1);
    g.Devices.push_back(d);
  }
  for (int i = 0; i < 64; ++i)
    for (int j = i + 1; j < 64; ++j) {
      store::Link l;
      l.ID = "mesh-" + std::to_string(i) + "-" + std::to_string(j);
      l.SourceDeviceID = g.Devices[i].ID;
      l.DestDeviceID = g.Devices[j].ID;
      int cost = 5;
      if (i == 0 && j == 1) cost = 2;
      if ((i == 0 || i == 1) && j >= 2 && j < 2 + k) cost = 1;
      l.CostForward = l.CostReverse = cost;
      l.State = "up";
      g.Links.push_back(l);
    }
  auto m = OneArea(std::move(g), "mesh", "0.0.0.0");
  m->adjacency("mesh");
  int ecmp = 0;
  for (auto _ : state) {
    m->resetSPFMemo();
    auto p = paths::computeIntraAreaPath(*m, DeviceID("mesh", 0), DeviceID("mesh", 1), {"mesh"});
    ecmp = p ? p->ECMPCount : 0;
    benchmark::DoNotOptimize(ecmp);
  }
  state.counters["ecmp_count"] = ecmp;
}
BENCHMARK(BM_FullMesh64)->Arg(1)->Arg(8)->Arg(32)->Arg(62)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
