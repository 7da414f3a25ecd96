// The topology drawing: 1,000 devices and 2,000 links with six distinct icons built
// and saved on one core (goal ≤ 1 s besides the six converter runs, peak resident
// memory ≤ 150 MB, ≤ 4 KB of package per device with its two links beyond the
// distinct pictures), and cache hits of the icon renderer (goal ≥ 1 M per second per
// core). The converter is a script that prints one small PNG, so its six runs cost
// only their process starts.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/export/visio/visio.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;

std::string FakeConverter() {
  static const std::string path = [] {
    std::string dir = testutil::ScratchDir() + "/visio-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/icon.png", std::ios::binary) << visio::CreateFallbackPNG("#3B82F6", 64);
    std::string p = dir + "/convert.sh";
    std::ofstream(p) << "#!/bin/sh\ncat >/dev/null\ncat " << dir << "/icon.png\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }();
  return path;
}

// Six kinds of icon: router, ABR and ASBR in two areas, switches and firewalls.
store::TopologyGraph Graph(int n) {
  store::TopologyGraph g;
  for (int i = 0; i < n; ++i) {
    std::string id = "dev-" + std::to_string(i);
    g.Devices.push_back({.ID = id, .RouterID = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1",
                         .Hostname = "router-" + std::to_string(i),
                         .DeviceType = i % 10 == 7 ? "switch" : i % 10 == 8 ? "firewall" : "router"});
    const char* role = i % 10 == 1 ? "abr" : i % 10 == 2 ? "asbr" : "internal";
    g.Memberships.push_back({.DeviceID = id, .AreaID = "A0", .AreaLabel = "0.0.0.0", .Role = role});
  }
  for (int i = 0; i < 2 * n; ++i) {
    int a = i % n, b = (i * 7 + 1) % n;
    if (a == b) b = (b + 1) % n;
    g.Links.push_back({.ID = "l" + std::to_string(i), .SourceDeviceID = "dev-" + std::to_string(a),
                       .DestDeviceID = "dev-" + std::to_string(b), .CostForward = 10 + i % 5, .CostReverse = 10,
                       .LinkType = "point-to-point", .State = i % 13 == 0 ? "down" : "up", .AreaID = "A0"});
  }
  return g;
}

void BM_Export1000Devices(benchmark::State& state) {
  std::string converter = FakeConverter();
  size_t bytes = 0, png_bytes = 0;
  for (auto _ : state) {
    auto g = Graph(1000);
    visio::ExportOptions opt;
    opt.Converter = converter;
    opt.IconThreads = 1;
    auto out = visio::ExportTopology(g, nullptr, {}, opt);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    png_bytes = visio::CreateFallbackPNG("#3B82F6", 64).size() * 6;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["package_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_device"] = static_cast<double>(bytes - png_bytes) / 1000.0;
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Export1000Devices)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

// Starts the peak (VmHWM) over from the resident size now.
using lantix::bench::ResetPeak;

// A chain of routers as the api exports it: every link end an interface with an
// address of the link's /30, so each connector carries its cost and subnet texts and
// each end its port label. Counts the memory the export itself takes above what the
// graph holds (goal: a chain of 10,000 under 256 MB) and the package's size.
void BM_ExportChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string converter = FakeConverter();
  size_t bytes = 0;
  double above = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::TopologyGraph g;
    std::vector<store::Interface> ifaces;
    for (int i = 0; i < n; ++i) {
      std::string id = "dev-" + std::to_string(i);
      g.Devices.push_back({.ID = id, .RouterID = "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250),
                           .Hostname = "cost-chain-" + std::to_string(i)});
      g.Memberships.push_back({.DeviceID = id, .AreaID = "A0", .AreaLabel = "0.0.0.0", .Role = "internal"});
    }
    for (int k = 0; k + 1 < n; ++k) {
      int net = k * 4;
      std::string ia = "if-" + std::to_string(k) + "a", ib = "if-" + std::to_string(k) + "b";
      for (auto [iid, dev, host] : {std::tuple{ia, k, 1}, std::tuple{ib, k + 1, 2}}) {
        ifaces.push_back({.ID = iid, .DeviceID = "dev-" + std::to_string(dev), .AreaID = "A0",
                          .IPAddress = "100.66." + std::to_string(net / 256 % 256) + "." + std::to_string(net % 256 + host),
                          .Mask = "255.255.255.252", .Cost = 10});
        ifaces.back().IfName = "eth" + std::to_string(k);
      }
      g.Links.push_back({.ID = "l" + std::to_string(k), .SourceDeviceID = "dev-" + std::to_string(k),
                         .DestDeviceID = "dev-" + std::to_string(k + 1), .SourceInterfaceID = ia,
                         .DestInterfaceID = ib, .CostForward = 10, .CostReverse = 10,
                         .LinkType = "point-to-point", .State = "up", .AreaID = "A0"});
    }
    const double before = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    visio::ExportOptions opt;
    opt.Converter = converter;
    auto out = visio::ExportTopology(g, nullptr, ifaces, opt);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    above = std::max(above, bench::StatusMiB("VmHWM") - before);
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MB_above_before"] = above;
}
BENCHMARK(BM_ExportChain)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->Iterations(1);

// A network of many areas as the store holds it: `areas` areas of `per` routers each,
// each area a ladder (every router linked to the next and to the one `rung` further),
// the first two routers of every area but the backbone its border routers (members of
// the backbone too, linked there in a chain). Every link end is an interface with an
// address of the link's /30.
struct ManyAreas {
  store::TopologyGraph graph;
  std::vector<store::Interface> interfaces;
};

ManyAreas ManyAreaNetwork(int devices, int areas) {
  ManyAreas m;
  const int per = (devices + areas - 1) / areas, rung = 20;
  auto area_of = [&](int i) { return std::min(i / per, areas - 1); };
  auto dev = [](int i) { return "dev-" + std::to_string(i); };
  auto label = [](int a) { return "0.0.0." + std::to_string(a); };
  std::vector<int> abrs;
  for (int i = 0; i < devices; ++i) {
    const int a = area_of(i);
    const bool abr = a > 0 && i - a * per < 2;
    m.graph.Devices.push_back({.ID = dev(i),
                               .RouterID = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                           "." + std::to_string(i % 256),
                               .Hostname = "router-" + std::to_string(i) + ".pop" + std::to_string(a) + ".example.net",
                               .Vendor = "vendor",
                               .DeviceType = "router",
                               .Model = "model"});
    m.graph.Memberships.push_back(
        {.DeviceID = dev(i), .AreaID = "A" + std::to_string(a), .AreaLabel = label(a), .Role = abr ? "abr" : "internal"});
    if (abr) {
      m.graph.Memberships.push_back({.DeviceID = dev(i), .AreaID = "A0", .AreaLabel = label(0), .Role = "abr"});
      abrs.push_back(i);
    }
  }
  int k = 0;
  auto link = [&](int a, int b, int area) {
    const int net = k * 4;
    std::string ia = "if-" + std::to_string(k) + "a", ib = "if-" + std::to_string(k) + "b";
    for (auto [iid, d, host] : {std::tuple{ia, a, 1}, std::tuple{ib, b, 2}}) {
      m.interfaces.push_back({.ID = iid, .DeviceID = dev(d), .AreaID = "A" + std::to_string(area),
                              .IPAddress = "100." + std::to_string(64 + net / 65536) + "." +
                                           std::to_string(net / 256 % 256) + "." + std::to_string(net % 256 + host),
                              .Mask = "255.255.255.252", .Cost = 10});
      m.interfaces.back().IfName = "eth" + std::to_string(k);
    }
    m.graph.Links.push_back({.ID = "l" + std::to_string(k), .SourceDeviceID = dev(a), .DestDeviceID = dev(b),
                             .SourceInterfaceID = ia, .DestInterfaceID = ib, .CostForward = 10, .CostReverse = 10,
                             .LinkType = "point-to-point", .State = "up", .AreaID = "A" + std::to_string(area)});
    ++k;
  };
  for (int i = 0; i < devices; ++i) {
    for (int j : {i + 1, i + rung}) {
      if (j < devices && area_of(j) == area_of(i)) link(i, j, area_of(i));
    }
  }
  for (size_t i = 0; i + 1 < abrs.size(); ++i) link(abrs[i], abrs[i + 1], 0);
  return m;
}

// A whole network of many areas drawn in process with the pictures rsvg-convert makes
// (20,480 routers over 43 areas; 2,064 under LANTIX_BENCH_SMALL): the memory the
// export takes above what the graph and the interfaces hold, and the package's size.
void BM_ExportManyAreas(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0)), areas = static_cast<int>(state.range(1));
  size_t bytes = 0;
  double above = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ManyAreas m = ManyAreaNetwork(devices, areas);
    const double before = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    visio::ExportOptions opt;
    auto out = visio::ExportTopology(m.graph, nullptr, m.interfaces, opt);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    above = std::max(above, bench::StatusMiB("VmHWM") - before);
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MB_above_before"] = above;
  state.counters["load"] = bench::LoadAverage();
}
BENCHMARK(BM_ExportManyAreas)
    ->Args({lantix::bench::Sized(20480, 2064), 43})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_RenderIconCacheHit(benchmark::State& state) {
  visio::IconRenderer r(visio::ConverterSettings{FakeConverter(), std::chrono::milliseconds(10000)});
  if (!r.RenderIcon("default", "router", "#3B82F6")) {
    state.SkipWithError("first render failed");
    return;
  }
  for (auto _ : state) {
    auto hit = r.RenderIcon("default", "router", "#3B82F6");
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderIconCacheHit);

}  // namespace
