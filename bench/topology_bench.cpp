// Cost of hashing an extracted area and of copying it into its snapshot payload, both
// paid by a publisher after every extraction. The area is a 50 x 100 grid of 5,000
// routers with two stubs and two interfaces per router, an external route every tenth
// router and, in the IS-IS form, one SRv6 record and SR-MPLS entries per router.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "internal/bus/json.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/topology.h"

namespace lantix::topology {
namespace {

constexpr int kRows = 50;
constexpr int kCols = 100;

std::string RouterID(int i) { return fmt::format("10.{}.{}.1", i / 256, i % 256); }
std::string SystemID(int i) { return fmt::format("0000.{:04x}.{:04x}", i / 65536, i % 65536); }

bus::SRv6DeviceEvent SRv6For(int i) {
  bus::SRv6DeviceEvent ev;
  ev.Capabilities = std::vector<bus::SRv6CapabilityEvent>{
      {RouterID(i), 0, std::vector<int>{0}, std::map<std::string, uint8_t>{{"41", 8}, {"42", 8}, {"44", 8}}}};
  bus::SRv6LocatorEvent loc;
  loc.Prefix = fmt::format("fc00:0:{:x}::/48", i);
  loc.Metric = 10;
  loc.EndSIDs = std::vector<bus::SRv6SIDEvent>{
      {fmt::format("fc00:0:{:x}::", i), 1, 0, bus::SRv6StructureEvent{32, 16, 16, 0}}};
  ev.Locators = std::vector<bus::SRv6LocatorEvent>{loc};
  bus::SRv6AdjacencyEvent adj;
  adj.SID = fmt::format("fc00:0:{:x}:e000::", i);
  adj.Behavior = 5;
  adj.NeighborID = SystemID(i + 1);
  ev.Adjacencies = std::vector<bus::SRv6AdjacencyEvent>{adj};
  return ev;
}

Topology Grid(bool isis) {
  Topology t;
  t.AreaID = isis ? "level-2" : "0.0.0.1";
  const int n = kRows * kCols;
  for (int i = 0; i < n; ++i) {
    Device d;
    d.RouterID = RouterID(i);
    d.Links = 4;
    d.ManagementIP = d.RouterID;
    d.ManagementIPSource = "router_id";
    if (isis) {
      d.SystemID = SystemID(i);
      d.Hostname = fmt::format("r{}", i);
      t.SRv6[d.SystemID] = SRv6For(i);
      t.AreaAddresses[d.SystemID] = {"49.0001"};
      t.ProtocolsSupported[d.SystemID] = {204, 142};
      t.SRCapabilities.push_back({d.SystemID, {{16000, 8000}}, {{15000, 1000}}, 10});
      t.SRPrefixSIDs.push_back({d.SystemID, d.RouterID + "/32", static_cast<uint32_t>(i), 0, 0x40});
      t.SRAdjSIDs.push_back({d.SystemID, SystemID(i + 1), static_cast<uint32_t>(24000 + i % 1000), 0x30, 0});
    }
    t.Devices.push_back(std::move(d));
    t.StubNetworks.push_back({RouterID(i) + "/32", RouterID(i), 0});
    t.StubNetworks.push_back({fmt::format("172.{}.{}.0/24", 16 + i / 256 % 16, i % 256), RouterID(i), 10});
    if (i % 10 == 0) {
      t.ExternalRoutes.push_back({fmt::format("198.51.{}.0/24", i % 256), RouterID(i), 2, 20, "", 0, false});
    }
  }
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      int i = r * kCols + c;
      for (int j : {c + 1 < kCols ? i + 1 : -1, r + 1 < kRows ? i + kCols : -1}) {
        if (j < 0) continue;
        t.Links.push_back({RouterID(i), RouterID(j), 10, 10, "point-to-point", "up", fmt::format("{}-{}", i, j)});
        t.Interfaces.push_back({RouterID(i), fmt::format("10.200.{}.{}", i % 256, j % 256), "255.255.255.254",
                                RouterID(j), "", 10, "point-to-point", j, ""});
      }
    }
  }
  return t;
}

const Topology& Area(bool isis) {
  static const Topology ospf = Grid(false);
  static const Topology level = Grid(true);
  return isis ? level : ospf;
}

void BM_HashTopology(benchmark::State& state) {
  const Topology& t = Area(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(HashTopology(t));
  state.SetLabel(state.range(0) ? "isis" : "ospf");
  state.counters["elements"] = static_cast<double>(t.Devices.size() + t.Links.size() + t.StubNetworks.size() +
                                                   t.Interfaces.size() + t.ExternalRoutes.size() + t.SRv6.size());
}
BENCHMARK(BM_HashTopology)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PopulateSnapshotEvent(benchmark::State& state) {
  const Topology& t = Area(state.range(0) != 0);
  for (auto _ : state) {
    bus::TopologySnapshotEvent ev;
    PopulateSnapshotEvent(ev, t);
    benchmark::DoNotOptimize(ev);
  }
  state.SetLabel(state.range(0) ? "isis" : "ospf");
}
BENCHMARK(BM_PopulateSnapshotEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the publisher does after the conversion, for scale.
void BM_EncodeSnapshot(benchmark::State& state) {
  const Topology& t = Area(state.range(0) != 0);
  bus::TopologySnapshotEvent ev;
  PopulateSnapshotEvent(ev, t);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string data = bus::EncodeJSON(ev);
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  state.SetLabel(state.range(0) ? "isis" : "ospf");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::topology
