// IS-IS topology extraction of one synthetic level: routers on a grid of point-to-point
// links (each with link identifiers, addresses and two Adj-SIDs), every tenth router
// also on a LAN of five behind a pseudonode, each with a hostname, TE router ID, router
// capability, a loopback with Prefix-SIDs and its link prefixes, and one LSP of raw
// bytes as a router sends it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/isis_extract_fixtures_test_support.h"

namespace {

using namespace lantix::topology;
using namespace lantix::topology::isisfix;

constexpr int kColumns = 50;

std::string Sys(int i) { return fmt::format("0000.{:04x}.{:04x}", i >> 16, i & 0xFFFF); }
std::string RouterID(int i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF); }
// The /31 between routers i < j of the grid (j is i + 1 or i + kColumns).
std::string LinkNet(int i, int j) { return fmt::format("172.{}.{}.{}", 16 + (j - i == 1 ? 0 : 8) + (i >> 14), (i >> 6) & 0xFF, (i & 0x3F) << 2); }
std::string LinkAddr(int i, int j, int side) {
  return fmt::format("172.{}.{}.{}", 16 + (j - i == 1 ? 0 : 8) + (i >> 14), (i >> 6) & 0xFF, ((i & 0x3F) << 2) + side);
}

// TLVs of `type` holding the entries, as many per TLV as fit in 255 bytes.
void Pack(std::vector<lantix::isis::TLV>& out, uint8_t type, const std::vector<Bytes>& entries) {
  Bytes v;
  for (const auto& e : entries) {
    if (v.size() + e.size() > 255) {
      out.push_back(T(type, v));
      v.clear();
    }
    v = Cat({v, e});
  }
  if (!v.empty()) out.push_back(T(type, v));
}

std::unique_ptr<lantix::isis::LSDB> Area(int routers) {
  auto db = NewDB();
  const int rows = (routers + kColumns - 1) / kColumns;
  std::vector<uint8_t> buf(65535);
  for (int i = 0; i < routers; ++i) {
    LSPSpec s{.level = 1, .system_id = Sys(i + 1), .is_type = static_cast<uint8_t>(i % 100 == 0 ? 3 : 1)};
    s.tlvs = {Areas({{0x49, 0x00, 0x01}}), Protocols({0xCC, 0x8E}), Hostname(fmt::format("r{}", i)),
              TERouterID(RouterID(i + 1)), IPv4Addresses({RouterID(i + 1)}),
              RouterCapability(i + 1, Cat({SRCapability(0xC0, {SRGBRange(8000, 16000)}),
                                           SRLocalBlock({SRGBRange(1000, 15000)}), SRAlgorithms({0})}))};
    std::vector<Bytes> is, ip = {IPv4Entry(RouterID(i + 1) + "/32", 0, PrefixSID(0x40, 0, i + 1))};
    auto neighbor = [&](int j, uint32_t local_id) {
      const int lo = std::min(i, j), hi = std::max(i, j);
      const int self = i == lo ? 0 : 1;
      is.push_back(ISNeighbor(Sys(j + 1), 0, 10 + (i + j) % 7,
                              Cat({LinkIDs(local_id, 0), IPv4Local(LinkAddr(lo, hi, self)),
                                   IPv4Neighbor(LinkAddr(lo, hi, 1 - self)), AdjSID(0x30, 0, 24000 + local_id),
                                   AdjSID(0xB0, 0, 25000 + local_id)})));
      ip.push_back(IPv4Entry(LinkNet(lo, hi) + "/30", 10));
    };
    const int r = i / kColumns, c = i % kColumns;
    if (c > 0) neighbor(i - 1, 1);
    if (c + 1 < kColumns && i + 1 < routers) neighbor(i + 1, 2);
    if (r > 0) neighbor(i - kColumns, 3);
    if (r + 1 < rows && i + kColumns < routers) neighbor(i + kColumns, 4);
    // Routers 10k .. 10k+4 share a LAN whose designated system is 10k.
    const int lan = i / 10 * 10;
    if (i % 10 < 5) {
      is.push_back(ISNeighbor(Sys(lan + 1), 1, 20));
      ip.push_back(IPv4Entry(fmt::format("192.168.{}.{}/29", (lan >> 5) & 0xFF, (lan & 0x1F) << 3), 20));
    }
    Pack(s.tlvs, 22, is);
    Pack(s.tlvs, 135, ip);
    auto lsp = MakeLSP(s);
    if (auto n = lantix::isis::MarshalLSP(buf, lsp)) lsp.Raw.assign(buf.begin(), buf.begin() + *n);
    db->Install(lsp);
    if (i % 10 == 0) {
      LSPSpec pn{.level = 1, .system_id = Sys(i + 1), .pseudonode = 1, .is_type = 1};
      std::vector<Bytes> members;
      for (int k = i; k < std::min(i + 5, routers); ++k) members.push_back(ISNeighbor(Sys(k + 1), 0, 0));
      Pack(pn.tlvs, 22, members);
      db->Install(MakeLSP(pn));
    }
  }
  return db;
}

void BM_ExtractTopologyISIS(benchmark::State& state) {
  auto db = Area(static_cast<int>(state.range(0)));
  size_t devices = 0, links = 0;
  for (auto _ : state) {
    auto t = ExtractTopologyISIS(*db, "level-1:49.0001", 1);
    devices = t.Devices.size();
    links = t.Links.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["lsps"] = static_cast<double>(db->Size());
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["links"] = static_cast<double>(links);
  state.counters["routers_per_s"] = benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractTopologyISIS)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The share of the database copy that every extraction starts with.
void BM_LSDBGetAll(benchmark::State& state) {
  auto db = Area(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(db->GetAll());
}
BENCHMARK(BM_LSDBGetAll)->Arg(5000)->Unit(benchmark::kMillisecond);

// Extraction plus the hash that decides whether the snapshot is published.
void BM_ExtractAndHash(benchmark::State& state) {
  auto db = Area(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = ExtractTopologyISIS(*db, "level-1:49.0001", 1);
    benchmark::DoNotOptimize(HashTopology(t));
  }
}
BENCHMARK(BM_ExtractAndHash)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
