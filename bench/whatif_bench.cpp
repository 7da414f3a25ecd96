// What-if evaluation on a synthetic backbone of 2,000 routers and 8,000 links (device
// and link IDs in UUID form, a handful of metric values): one evaluation of a link
// failure and a cost change, the path-change comparison with 1 and 8 workers, and
// the shortest-path trees a path context computes per second; the same evaluation with
// the traffic estimate beside the path changes, and the estimate alone; 1,000 (and, for
// the edit alone, 80,000) hypothetical links. The answer's size and the memory of
// an evaluation (peak over idle, and what stays 10 s after) on a 40 x 40 grid and on
// the 2,000-router network: one long hypothetical link, 1,000 link failures, and
// four evaluations of 50 failures at once; one link failure on a ring of 3,000
// and on a chain of 10,000; one failure (a link inside an area, a backbone link, a
// border router) on an OSPF instance of 40 areas and 7,180 routers.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <random>
#include <semaphore>
#include <string>
#include <vector>

#include "bench/bench_ids.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/paths/model.h"
#include "internal/store/topology.h"
#include "internal/whatif/analysis.h"
#include "internal/whatif/evaluate.h"
#include "internal/whatif/incremental.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/path_context.h"
#include "internal/whatif/traffic.h"
#include "internal/store/traffic.h"

namespace lantix::whatif {
namespace {

const int kRouters = lantix::bench::Sized(2000, 200);
const int kLinks = lantix::bench::Sized(8000, 800);
// The roots of the tree benchmarks: a quarter of the routers.
const int kRoots = kRouters / 4;

using bench::RandomUUID;

struct Net {
  std::unique_ptr<paths::PerAreaData> model;
  std::vector<std::string> devices;
  std::vector<std::string> links;
  // Measured load of every link (5 to 60 % of 1, 10 or 100 Gbit/s on its source
  // interface).
  std::vector<store::LinkUtilization> util;
  std::unordered_map<std::string, int64_t> speed;
};

// Each router joins a random earlier one (so the area is connected), the rest of the
// links join random pairs.
const Net& Network() {
  static const Net net = [] {
    Net n;
    std::mt19937_64 rng(42);
    std::mt19937_64 load(7);  // its own stream, so the topology stays that of rng alone
    store::TopologyGraph g;
    for (int i = 0; i < kRouters; ++i) {
      store::Device d;
      d.ID = RandomUUID(rng);
      d.RouterID = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
      d.Hostname = "r" + std::to_string(i);
      n.devices.push_back(d.ID);
      g.Devices.push_back(std::move(d));
    }
    const int metrics[] = {10, 10, 10, 20, 20, 50, 100};
    for (int l = 0; l < kLinks; ++l) {
      store::Link link;
      link.ID = RandomUUID(rng);
      const int a = l + 1 < kRouters ? l + 1 : static_cast<int>(rng() % kRouters);
      int b = l + 1 < kRouters ? static_cast<int>(rng() % (l + 1)) : static_cast<int>(rng() % kRouters);
      if (a == b) b = (b + 1) % kRouters;
      link.SourceDeviceID = n.devices[a];
      link.DestDeviceID = n.devices[b];
      link.CostForward = link.CostReverse = metrics[rng() % std::size(metrics)];
      link.State = "up";
      link.LinkType = "point-to-point";
      link.SourceInterfaceID = "if-" + link.ID;
      {
        const int64_t speeds[] = {1000, 10000, 100000};
        n.speed[*link.SourceInterfaceID] = speeds[load() % 3];
      }
      n.util.push_back(store::LinkUtilization{link.ID, 5.0 + static_cast<double>(load() % 56), "", "", "", ""});
      n.links.push_back(link.ID);
      g.Links.push_back(std::move(link));
    }
    n.model = std::make_unique<paths::PerAreaData>();
    n.model->graphs["area0"] = std::make_shared<const store::TopologyGraph>(std::move(g));
    n.model->areaLabels["area0"] = "0.0.0.0";
    n.model->areaProtocols["area0"] = "ospfv2";
    n.model->areaTypes["area0"] = "normal";
    paths::finishModel(*n.model);
    return n;
  }();
  return net;
}

std::vector<SimulationMutation> Mutations() {
  const Net& n = Network();
  SimulationMutation lf;
  lf.Type = kLinkFailure;
  lf.LinkID = n.links[kLinks / 2];
  SimulationMutation cc;
  cc.Type = kCostChange;
  cc.LinkID = n.links[kLinks * 5 / 8];
  cc.NewCostForward = cc.NewCostReverse = 5;
  return {lf, cc};
}

double MaxRSSMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One evaluation as the endpoint runs it after loading: a fresh "before" copy (so
// that no tree survives between iterations), the after copy with both changes, the
// two contexts, path changes on 8 workers, isolation and new single points of failure.
void BM_Evaluate(benchmark::State& state) {
  const Net& n = Network();
  const auto muts = Mutations();
  size_t changes = 0;
  for (auto _ : state) {
    auto before = clonePerAreaData(*n.model);
    auto after = clonePerAreaData(*before);
    auto failed = applyMutations(*after, muts, {});
    PathContext b(*before), a(*after);
    a.deriveFrom(b);
    auto affected = collectAffectedDevices(*before, muts, {});
    auto pc = computePathChanges(b, a, failed, affected, {}, static_cast<size_t>(state.range(0)));
    auto iso = computeIsolation(*before, *after, failed, {});
    auto spofs = computeNewSPOFs(*before, *after, failed, {});
    changes = pc.changes.size();
    benchmark::DoNotOptimize(iso);
    benchmark::DoNotOptimize(spofs);
  }
  state.counters["path_changes"] = static_cast<double>(changes);
  state.counters["max_rss_MB"] = MaxRSSMB();
}
BENCHMARK(BM_Evaluate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

// Hypothetical links as one evaluation runs them after loading, each from a random
// router of the area to a new router of its own (cost 10), so that every link also
// adds a device: the edit of the copy alone (edit_ms; the part that grew with the
// square of the list) and the whole evaluation with 8 workers.
std::vector<SimulationMutation> HypotheticalLinks(size_t n) {
  const Net& net = Network();
  std::mt19937_64 rng(99);
  std::vector<SimulationMutation> out;
  for (size_t i = 0; i < n; ++i) {
    SimulationMutation h;
    h.Type = kHypotheticalLink;
    h.SourceDeviceID = net.devices[rng() % kRouters];
    h.TargetDeviceID = RandomUUID(rng);
    h.AreaID = "area0";
    h.CostForward = h.CostReverse = 10;
    out.push_back(std::move(h));
  }
  return out;
}

void BM_EvaluateHypotheticalLinks(benchmark::State& state) {
  const Net& n = Network();
  const auto muts = HypotheticalLinks(static_cast<size_t>(state.range(0)));
  double edit_ms = 0;
  size_t changes = 0;
  for (auto _ : state) {
    auto before = clonePerAreaData(*n.model);
    auto after = clonePerAreaData(*before);
    const auto t0 = std::chrono::steady_clock::now();
    auto failed = applyMutations(*after, muts, {});
    edit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (state.range(1) == 0) continue;
    PathContext b(*before), a(*after);
    a.deriveFrom(b);
    auto affected = collectAffectedDevices(*before, muts, {});
    auto pc = computePathChanges(b, a, failed, affected, {}, 8);
    auto iso = computeIsolation(*before, *after, failed, {});
    auto spofs = computeNewSPOFs(*before, *after, failed, {});
    changes = pc.changes.size();
    benchmark::DoNotOptimize(iso);
    benchmark::DoNotOptimize(spofs);
  }
  state.counters["edit_ms"] = edit_ms;
  state.counters["path_changes"] = static_cast<double>(changes);
}
// {links, whole evaluation}: the edit alone at 1,000 and 80,000 links, and the whole
// evaluation at 1,000.
BENCHMARK(BM_EvaluateHypotheticalLinks)
    ->Args({1000, 0})
    ->Args({80000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The path-change comparison alone on `workers` workers (goal: 8 at least 5x faster
// than 1): fresh copies and contexts, made outside the timing, so that every tree is
// searched (before) or derived (after) inside the comparison.
void BM_PathChanges(benchmark::State& state) {
  const Net& n = Network();
  const auto muts = Mutations();
  size_t changes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto before = clonePerAreaData(*n.model);
    auto after = clonePerAreaData(*before);
    auto failed = applyMutations(*after, muts, {});
    auto b = std::make_unique<PathContext>(*before);
    auto a = std::make_unique<PathContext>(*after);
    a->deriveFrom(*b);
    auto affected = collectAffectedDevices(*before, muts, {});
    state.ResumeTiming();
    auto pc = computePathChanges(*b, *a, failed, affected, {}, static_cast<size_t>(state.range(0)));
    changes = pc.changes.size();
    state.PauseTiming();
    a.reset();
    b.reset();
    after.reset();
    before.reset();
    state.ResumeTiming();
  }
  state.counters["path_changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_PathChanges)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

// The evaluation with "traffic_estimate": the estimate runs as one more task beside
// the graph analyses, on `workers` workers like the path changes (goal: 3 s on 8).
void BM_EvaluateWithTraffic(benchmark::State& state) {
  const Net& n = Network();
  const auto muts = Mutations();
  const size_t workers = static_cast<size_t>(state.range(0));
  size_t rows = 0;
  for (auto _ : state) {
    auto before = clonePerAreaData(*n.model);
    auto after = clonePerAreaData(*before);
    auto failed = applyMutations(*after, muts, {});
    PathContext b(*before), a(*after);
    a.deriveFrom(b);
    auto affected = collectAffectedDevices(*before, muts, {});
    auto traffic = std::async(std::launch::async, [&] {
      return estimateTraffic(b, a, failed, affected, n.util, n.speed, {}, workers);
    });
    auto iso = std::async(std::launch::async, [&] { return computeIsolation(*before, *after, failed, {}); });
    auto spofs = std::async(std::launch::async, [&] { return computeNewSPOFs(*before, *after, failed, {}); });
    auto pc = computePathChanges(b, a, failed, affected, {}, workers);
    rows = traffic.get().size();
    benchmark::DoNotOptimize(iso.get());
    benchmark::DoNotOptimize(spofs.get());
    benchmark::DoNotOptimize(pc);
  }
  state.counters["traffic_rows"] = static_cast<double>(rows);
  state.counters["max_rss_MB"] = MaxRSSMB();
}
BENCHMARK(BM_EvaluateWithTraffic)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

// The estimate alone (the before model's trees searched inside it).
void BM_TrafficEstimate(benchmark::State& state) {
  const Net& n = Network();
  const auto muts = Mutations();
  const size_t workers = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto before = clonePerAreaData(*n.model);
    auto after = clonePerAreaData(*before);
    auto failed = applyMutations(*after, muts, {});
    PathContext b(*before), a(*after);
    a.deriveFrom(b);
    auto affected = collectAffectedDevices(*before, muts, {});
    benchmark::DoNotOptimize(estimateTraffic(b, a, failed, affected, n.util, n.speed, {}, workers));
  }
  state.counters["pairs"] = static_cast<double>(kRouters) * (kRouters - 1) / 2;
}
BENCHMARK(BM_TrafficEstimate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

// A new link between two far routers: no link fails, so every pair (not only those
// with an end at the changed link) is compared before and after.
void BM_TrafficEstimateNewLink(benchmark::State& state) {
  const Net& n = Network();
  SimulationMutation h;
  h.Type = kHypotheticalLink;
  h.SourceDeviceID = n.devices[10];
  h.TargetDeviceID = n.devices[kRouters - 10];
  h.AreaID = "area0";
  h.CostForward = h.CostReverse = 10;
  const std::vector<hypLinkInfo> hyp{
      hypLinkInfo{hypotheticalLinkID(h.SourceDeviceID, h.TargetDeviceID, 0), h.SourceDeviceID, h.TargetDeviceID,
                  10000, "area0"}};
  const size_t workers = static_cast<size_t>(state.range(0));
  size_t rows = 0;
  for (auto _ : state) {
    auto before = clonePerAreaData(*n.model);
    auto after = clonePerAreaData(*before);
    auto failed = applyMutations(*after, {h}, {});
    PathContext b(*before), a(*after);
    a.deriveFrom(b);
    rows = estimateTraffic(b, a, failed, {}, n.util, n.speed, hyp, workers).size();
  }
  state.counters["traffic_rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TrafficEstimateNewLink)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- answer size and memory ----

// A side x side grid of routers in one backbone area, each neighbour pair joined by
// two links (one seen from each end, as collectors store them; cost 10): 1,600
// routers and 6,240 links at full size.
const Net& Grid() {
  static const Net net = [] {
    const int side = lantix::bench::Sized(40, 12);
    Net n;
    std::mt19937_64 rng(40);
    store::TopologyGraph g;
    for (int i = 0; i < side * side; ++i) {
      store::Device d;
      d.ID = RandomUUID(rng);
      d.RouterID = "10.40." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      d.Hostname = "g" + std::to_string(i / side) + "-" + std::to_string(i % side);
      n.devices.push_back(d.ID);
      g.Devices.push_back(std::move(d));
    }
    auto join = [&](int a, int b) {
      store::Link link;
      link.ID = RandomUUID(rng);
      link.SourceDeviceID = n.devices[a];
      link.DestDeviceID = n.devices[b];
      link.CostForward = link.CostReverse = 10;
      link.State = "up";
      link.LinkType = "point-to-point";
      n.links.push_back(link.ID);
      g.Links.push_back(std::move(link));
    };
    for (int r = 0; r < side; ++r)
      for (int c = 0; c < side; ++c) {
        const int i = r * side + c;
        for (int j : {c + 1 < side ? i + 1 : -1, r + 1 < side ? i + side : -1}) {
          if (j < 0) continue;
          join(i, j);
          join(j, i);
        }
      }
    n.model = std::make_unique<paths::PerAreaData>();
    n.model->graphs["area0"] = std::make_shared<const store::TopologyGraph>(std::move(g));
    n.model->areaLabels["area0"] = "0.0.0.0";
    n.model->areaProtocols["area0"] = "ospfv2";
    n.model->areaTypes["area0"] = "normal";
    paths::finishModel(*n.model);
    return n;
  }();
  return net;
}

// A ring of routers in one backbone area, each neighbour pair joined by one link
// (cost 10): 3,000 routers at full size. Paths run up to half way round, and one
// failed link moves the paths of about a quarter of all pairs.
const Net& Ring() {
  static const Net net = [] {
    const int count = lantix::bench::Sized(3000, 300);
    Net n;
    std::mt19937_64 rng(30);
    store::TopologyGraph g;
    for (int i = 0; i < count; ++i) {
      store::Device d;
      d.ID = RandomUUID(rng);
      d.RouterID = "10.30." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      d.Hostname = "ring" + std::to_string(i);
      n.devices.push_back(d.ID);
      g.Devices.push_back(std::move(d));
    }
    for (int i = 0; i < count; ++i) {
      store::Link link;
      link.ID = RandomUUID(rng);
      link.SourceDeviceID = n.devices[i];
      link.DestDeviceID = n.devices[(i + 1) % count];
      link.CostForward = link.CostReverse = 10;
      link.State = "up";
      link.LinkType = "point-to-point";
      n.links.push_back(link.ID);
      g.Links.push_back(std::move(link));
    }
    n.model = std::make_unique<paths::PerAreaData>();
    n.model->graphs["area0"] = std::make_shared<const store::TopologyGraph>(std::move(g));
    n.model->areaLabels["area0"] = "0.0.0.0";
    n.model->areaProtocols["area0"] = "ospfv2";
    n.model->areaTypes["area0"] = "normal";
    paths::finishModel(*n.model);
    return n;
  }();
  return net;
}

// A chain of routers in one backbone area (cost 10): 10,000 at full size. One failed
// link cuts it in two.
const Net& Chain() {
  static const Net net = [] {
    const int count = lantix::bench::Sized(10000, 500);
    Net n;
    std::mt19937_64 rng(31);
    store::TopologyGraph g;
    for (int i = 0; i < count; ++i) {
      store::Device d;
      d.ID = RandomUUID(rng);
      d.RouterID = "10.31." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      d.Hostname = "chain" + std::to_string(i);
      n.devices.push_back(d.ID);
      g.Devices.push_back(std::move(d));
    }
    for (int i = 0; i + 1 < count; ++i) {
      store::Link link;
      link.ID = RandomUUID(rng);
      link.SourceDeviceID = n.devices[i];
      link.DestDeviceID = n.devices[i + 1];
      link.CostForward = link.CostReverse = 10;
      link.State = "up";
      link.LinkType = "point-to-point";
      n.links.push_back(link.ID);
      g.Links.push_back(std::move(link));
    }
    n.model = std::make_unique<paths::PerAreaData>();
    n.model->graphs["area0"] = std::make_shared<const store::TopologyGraph>(std::move(g));
    n.model->areaLabels["area0"] = "0.0.0.0";
    n.model->areaProtocols["area0"] = "ospfv2";
    n.model->areaTypes["area0"] = "normal";
    paths::finishModel(*n.model);
    return n;
  }();
  return net;
}

// An OSPF instance of many areas: a backbone of core routers (a ring with chords) and
// `areas - 1` areas of 110 to 248 routers each, every one behind two border routers
// joined to two core routers each; inside an area each router joins a random earlier
// one and a third more links join random pairs (metrics 10 to 100). Full size: 40
// areas, 7,180 routers. `links` lists each area's own links first by area (the
// backbone's, area 0, first), `areaLinks[k]` the index of area k's first link.
struct AreasNet : Net {
  std::vector<size_t> areaLinks;
  std::vector<std::string> borders;  // two per non-backbone area
};

const AreasNet& ManyAreas() {
  static const AreasNet net = [] {
    const int areas = lantix::bench::Sized(40, 6);
    const int total = lantix::bench::Sized(7180, 300);
    const int core = lantix::bench::Sized(40, 10);
    AreasNet n;
    std::mt19937_64 rng(44);
    const int metrics[] = {10, 10, 10, 20, 20, 50, 100};
    auto device = [&](store::TopologyGraph& g, const std::string& host, bool abr) {
      store::Device d;
      d.ID = RandomUUID(rng);
      d.RouterID = "10.44." + std::to_string(n.devices.size() / 256) + "." + std::to_string(n.devices.size() % 256);
      d.Hostname = host;
      d.IsABR = abr;
      n.devices.push_back(d.ID);
      g.Devices.push_back(d);
      return d;
    };
    auto join = [&](store::TopologyGraph& g, const std::string& a, const std::string& b, int64_t cost) {
      store::Link link;
      link.ID = RandomUUID(rng);
      link.SourceDeviceID = a;
      link.DestDeviceID = b;
      link.CostForward = link.CostReverse = cost;
      link.State = "up";
      link.LinkType = "point-to-point";
      n.links.push_back(link.ID);
      g.Links.push_back(std::move(link));
    };
    store::TopologyGraph bb;
    std::vector<std::string> cores;
    for (int c = 0; c < core; ++c) cores.push_back(device(bb, "core" + std::to_string(c), false).ID);
    n.areaLinks.push_back(0);
    for (int c = 0; c < core; ++c) join(bb, cores[c], cores[(c + 1) % core], 10);
    for (int c = 0; c < core; c += 4) join(bb, cores[c], cores[(c + core / 2) % core], 30);
    std::vector<store::TopologyGraph> rest(static_cast<size_t>(areas - 1));
    // Area sizes (with their border routers) from 110 to 248, the last taking what is
    // left of `total` at the full size.
    const int inner_total = total - core - 2 * (areas - 1);
    int placed = 0;
    std::vector<std::vector<store::Device>> abrs(rest.size());
    for (size_t k = 0; k < rest.size(); ++k) {
      for (int b = 0; b < 2; ++b) {
        auto d = device(rest[k], "abr" + std::to_string(k + 1) + "-" + std::to_string(b), true);
        bb.Devices.push_back(d);
        n.borders.push_back(d.ID);
        join(bb, d.ID, cores[(k * 2 + b) % core], 10);
        join(bb, d.ID, cores[(k * 2 + b + 3) % core], 20);
      }
    }
    for (size_t k = 0; k < rest.size(); ++k) {
      const int left = static_cast<int>(rest.size() - k);
      int size = k + 1 == rest.size() ? inner_total - placed
                                      : std::clamp(lantix::bench::Sized(108, 40) + static_cast<int>(rng() % 139),
                                                   1, (inner_total - placed) / left * 2);
      size = std::max(size, 2);
      placed += size;
      auto& g = rest[k];
      for (int r = 0; r < size; ++r) device(g, "a" + std::to_string(k + 1) + "r" + std::to_string(r), false);
      n.areaLinks.push_back(n.links.size());
      const int count = static_cast<int>(g.Devices.size());
      for (int r = 1; r < count; ++r)
        join(g, g.Devices[r].ID, g.Devices[rng() % r].ID, metrics[rng() % std::size(metrics)]);
      for (int e = 0; e < count / 3; ++e) {
        const int a = static_cast<int>(rng() % count);
        const int b = static_cast<int>(rng() % count);
        if (a != b) join(g, g.Devices[a].ID, g.Devices[b].ID, metrics[rng() % std::size(metrics)]);
      }
    }
    n.model = std::make_unique<paths::PerAreaData>();
    auto add = [&](const std::string& id, const std::string& label, store::TopologyGraph g) {
      n.model->graphs[id] = std::make_shared<const store::TopologyGraph>(std::move(g));
      n.model->areaLabels[id] = label;
      n.model->areaProtocols[id] = "ospfv2";
      n.model->areaTypes[id] = "normal";
    };
    add("area0", "0.0.0.0", std::move(bb));
    for (size_t k = 0; k < rest.size(); ++k) add("area" + std::to_string(k + 1), "0.0.0." + std::to_string(k + 1), std::move(rest[k]));
    paths::finishModel(*n.model);
    return n;
  }();
  return net;
}

// One hypothetical link from the first device to the last (the grid's opposite
// corners), cost 30 both ways.
std::vector<SimulationMutation> CornerLink(const Net& n) {
  SimulationMutation h;
  h.Type = kHypotheticalLink;
  h.SourceDeviceID = n.devices.front();
  h.TargetDeviceID = n.devices.back();
  h.AreaID = "area0";
  h.CostForward = h.CostReverse = 30;
  return {h};
}

// `count` failures of distinct links, spread over the list from `offset`.
std::vector<SimulationMutation> LinkFailures(const Net& n, size_t count, size_t offset = 0) {
  std::vector<SimulationMutation> out;
  const size_t step = std::max<size_t>(1, n.links.size() / std::max<size_t>(1, count));
  for (size_t k = 0; k < count && k < n.links.size(); ++k) {
    SimulationMutation lf;
    lf.Type = kLinkFailure;
    lf.LinkID = n.links[(offset + k * step) % n.links.size()];
    out.push_back(std::move(lf));
  }
  return out;
}

// The evaluation as the endpoint runs it once the model is loaded and the mutated
// links resolved (no store: every link is in the model): the copy and its changes, the
// two contexts, isolation and new single points of failure beside the path changes,
// the answer's text.
std::string EvaluateAnswer(const paths::PerAreaData& model, const std::vector<SimulationMutation>& muts) {
  std::string body;
  {
    auto before = clonePerAreaData(model);
    auto after = clonePerAreaData(*before);
    const auto failed = applyMutations(*after, muts, {});
    PathContext b(*before), a(*after);
    a.deriveFrom(b);
    const auto affected = collectAffectedDevices(*before, muts, {});
    EvaluateResponse r;
    auto iso = std::async(std::launch::async, [&] { return computeIsolation(*before, *after, failed, {}); });
    auto spofs = std::async(std::launch::async, [&] { return computeNewSPOFs(*before, *after, failed, {}); });
    r.setPathChanges(computePathChanges(b, a, failed, affected, {}, 0));
    r.isolatedDevices = iso.get();
    r.spofs = spofs.get();
    if (r.pathChangesTotal > 0) r.notices.push_back(kPathNotice);
    r.evaluatedAt = "2026-01-01T00:00:00Z";
    body = EncodeEvaluateResponse(r);
  }
  return body;
}

// Restarts VmHWM at the current RSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double LoadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// `parallel` evaluations of `muts(k)` on `net` asked at once, of which `admitted` run
// at a time (the others wait, as the api's evaluation slots make them): the answer's
// size (of the first), peak RSS over idle during them, and RSS over idle `settle`
// after the last answer is dropped.
void MeasureEvaluations(benchmark::State& state, const Net& net,
                        const std::function<std::vector<SimulationMutation>(size_t)>& muts, size_t parallel,
                        size_t admitted) {
  const int settle_s = lantix::bench::Sized(10, 1);
  double answer_mb = 0, peak_mb = 0, after_mb = 0, listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<SimulationMutation>> lists;
    for (size_t k = 0; k < parallel; ++k) lists.push_back(muts(k));
    malloc_trim(0);
    const double idle = lantix::bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    std::counting_semaphore<64> slots(static_cast<std::ptrdiff_t>(admitted));
    std::vector<std::future<std::string>> runs;
    for (size_t k = 0; k < parallel; ++k)
      runs.push_back(std::async(std::launch::async, [&, k] {
        slots.acquire();
        std::string a = EvaluateAnswer(*net.model, lists[k]);
        slots.release();
        return a;
      }));
    std::vector<std::string> answers;
    for (auto& r : runs) answers.push_back(r.get());
    state.PauseTiming();
    peak_mb = lantix::bench::StatusMiB("VmHWM") - idle;
    answer_mb = static_cast<double>(answers.front().size()) / 1e6;
    auto doc = nlohmann::ordered_json::parse(answers.front());
    listed = static_cast<double>(doc["path_changes"].size());
    state.counters["path_changes_total"] = static_cast<double>(doc["path_changes_total"].get<size_t>());
    doc = nullptr;
    answers.clear();
    answers.shrink_to_fit();
    lists.clear();
    // The parse above is this benchmark's own reading of the answer, not the
    // service's: the allocator gives back what it freed as it gives back what the
    // evaluations freed (on the system's malloc, only a trim does).
    malloc_trim(0);
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    after_mb = lantix::bench::StatusMiB("VmRSS") - idle;
    state.ResumeTiming();
  }
  state.counters["answer_MB"] = answer_mb;
  state.counters["path_changes_listed"] = listed;
  state.counters["peak_over_idle_MiB"] = peak_mb;
  state.counters["rss_after_over_idle_MiB"] = after_mb;
  state.counters["settle_s"] = settle_s;
  state.counters["load_avg_1m"] = LoadAverage();
}

// {network: 0 grid, 1 the 2,000 routers, 2 the ring, 3 the chain; change: 0 the corner link, 1
// 1,000 link failures (100 at the small size), 2 one link failure}. Goals on the grid:
// peak under 500 MB over idle, RSS 10 s after within 100 MB of idle, the answer under
// 20 MB. The ring's one failure moves millions of pairs whose paths are long.
void BM_EvaluationMemory(benchmark::State& state) {
  const Net& net = state.range(0) == 0   ? Grid()
                   : state.range(0) == 1 ? Network()
                   : state.range(0) == 2 ? Ring()
                                         : Chain();
  const size_t failures = lantix::bench::Sized<size_t>(1000, 100);
  MeasureEvaluations(
      state, net,
      [&](size_t) {
        switch (state.range(1)) {
          case 0: return CornerLink(net);
          case 1: return LinkFailures(net, failures);
          default: return LinkFailures(net, 1, net.links.size() / 3);
        }
      },
      1, 1);
}
BENCHMARK(BM_EvaluationMemory)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 2})
    ->Args({3, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One failure on the many-area network, evaluated whole (path changes on every
// processor, isolation, new single points of failure, the answer's text): {0 a link
// inside a non-backbone area, 1 a backbone link, 2 a border router}. Goal: under 10 s
// at the full size.
void BM_ManyAreasFailure(benchmark::State& state) {
  const AreasNet& net = ManyAreas();
  state.counters["devices"] = static_cast<double>(net.devices.size());
  state.counters["areas"] = static_cast<double>(net.model->graphs.size());
  MeasureEvaluations(
      state, net,
      [&](size_t) {
        SimulationMutation m;
        switch (state.range(0)) {
          case 0:
            m.Type = kLinkFailure;
            m.LinkID = net.links[net.areaLinks[3] + 1];
            break;
          case 1:
            m.Type = kLinkFailure;
            m.LinkID = net.links[1];
            break;
          default:
            m.Type = kNodeFailure;
            m.DeviceID = net.borders[4];
        }
        return std::vector<SimulationMutation>{m};
      },
      1, 1);
}
BENCHMARK(BM_ManyAreasFailure)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Four evaluations of 50 link failures each asked at once on the grid (goal: peak
// under 1 GB over idle): all four running together, and two at a time as the api's
// simulation group admits them.
void BM_FourEvaluationsAtOnce(benchmark::State& state) {
  const Net& net = Grid();
  MeasureEvaluations(state, net, [&](size_t k) { return LinkFailures(net, 50, k * 7); }, 4,
                     static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_FourEvaluationsAtOnce)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Shortest-path trees at the context, one root after another on one core.
void BM_ContextTrees(benchmark::State& state) {
  const Net& n = Network();
  size_t trees = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = clonePerAreaData(*n.model);
    PathContext ctx(*m);
    state.ResumeTiming();
    for (int i = 0; i < kRoots; ++i) benchmark::DoNotOptimize(ctx.dijkstra("area0", n.devices[i]));
    trees += kRoots;
  }
  state.counters["trees_per_s"] = benchmark::Counter(static_cast<double>(trees), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContextTrees)->Unit(benchmark::kMillisecond);

// After trees derived from before trees (a link failure), one root after another on
// one core: the root updates per second.
void BM_IncrementalTrees(benchmark::State& state) {
  const Net& n = Network();
  auto after = clonePerAreaData(*n.model);
  applyMutations(*after, {Mutations()[0]}, {});
  const auto* b = n.model->adjacency("area0");
  const auto* a = after->adjacency("area0");
  auto delta = diffGraphs(b->graph, a->graph);
  std::vector<paths::SPFTree> before;
  for (int i = 0; i < kRoots; ++i) before.push_back(paths::RunSPF(*b, n.devices[i], false));
  size_t updates = 0;
  for (auto _ : state) {
    for (const auto& t : before) benchmark::DoNotOptimize(incrementalSPF(t, *a, delta));
    updates += before.size();
  }
  state.counters["root_updates_per_s"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IncrementalTrees)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::whatif

