// OSPF discovery by SNMP: the MIB index parsers and value readings per varbind, and
// the rebuild of a 100,000-LSA area from its advertisement varbinds, with the heap the
// rebuilt databases keep against the bytes of the LSAs.
// Goals: parsers >= 1,000,000 varbinds/s per core; rebuild >= 200,000 LSAs/s (a
// 100,000-LSA area in under 0.5 s), heap <= 3x the LSA bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include "internal/ospf/fletcher.h"
#include "internal/ospfsnmp/discovery.h"
#include "internal/ospfsnmp/fixture_test_support.h"
#include "internal/snmp/ospf_mib.h"

namespace {

using namespace lantix;
using namespace lantix::ospfsnmp;
using namespace lantix::ospfsnmp::testing;

// A Router-LSA of `id` with `links` stub links.
std::vector<uint8_t> RouterLSA(uint32_t id, int links) {
  std::vector<uint8_t> b(24 + 12 * links, 0);
  b[1] = 1, b[2] = 0x02, b[3] = 1;
  for (int i = 0; i < 4; ++i) b[4 + i] = b[8 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  b[12] = 0x80, b[15] = 1;
  b[18] = static_cast<uint8_t>(b.size() >> 8), b[19] = static_cast<uint8_t>(b.size());
  b[23] = static_cast<uint8_t>(links);
  for (int l = 0; l < links; ++l) {
    uint8_t* p = &b[24 + 12 * l];
    p[0] = 198, p[1] = 18, p[2] = static_cast<uint8_t>(l), p[4] = p[5] = p[6] = 255, p[8] = 3, p[11] = 10;
  }
  uint16_t ck = ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset);
  b[16] = static_cast<uint8_t>(ck >> 8), b[17] = static_cast<uint8_t>(ck);
  return b;
}

// `n` rows of area 0: summary LSAs (36 bytes) when `links` is 0, else Router-LSAs
// with that many links.
std::vector<Varbind> LsdbRows(int n, int links = 0) {
  std::vector<Varbind> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    uint32_t lsid = 0x0a000000u + static_cast<uint32_t>(i);
    std::string id = fmt::format("{}.{}.{}.{}", lsid >> 24, (lsid >> 16) & 255, (lsid >> 8) & 255, lsid & 255);
    if (links == 0) {
      rows.push_back({Lsdb("0.0.0.0", 3, id, "10.255.0.1"), ber::kOctetString, Bytes(V2LSA(3, lsid, 0x0aff0001))});
    } else {
      rows.push_back({Lsdb("0.0.0.0", 1, id, id), ber::kOctetString, Bytes(RouterLSA(lsid, links))});
    }
  }
  return rows;
}

void BM_ParseAndRead(benchmark::State& state) {
  auto rows = LsdbRows(1000);
  const std::string col(kOspfLsdbAdvertisement);
  std::string area, lsid, adv;
  int type = 0;
  for (auto _ : state) {
    for (const auto& vb : rows) {
      bool ok = snmp::extractLsdbIndex(vb.Name, col, area, type, lsid, adv);
      auto b = snmp::snmpBytes(vb.Val);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(b.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_ParseAndRead);

void BM_ReadValues(benchmark::State& state) {
  std::vector<snmp::client::Value> vals = {std::string("\x0a\x00\x00\x01", 4), int64_t{8}, uint64_t{0x01020304}};
  for (auto _ : state) {
    for (const auto& v : vals) {
      benchmark::DoNotOptimize(snmp::ipFromSNMP(v));
      benchmark::DoNotOptimize(snmp::snmpInt(v));
      benchmark::DoNotOptimize(snmp::snmpUint32ToIP(v));
    }
  }
  state.SetItemsProcessed(state.iterations() * vals.size());
}
BENCHMARK(BM_ReadValues);

void BM_RebuildArea(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FixtureClient c;
  c.Add(std::string(kOspfRouterID), std::string("\x0a\xff\x00\x01", 4), ber::kIpAddress);
  c.Add(std::string(kOspfAreaID) + ".0.0.0.0", std::string(4, '\0'), ber::kIpAddress);
  auto rows = LsdbRows(n, static_cast<int>(state.range(1)));
  size_t lsa_bytes = 0;
  for (auto& r : rows) lsa_bytes += std::get<std::string>(r.Val).size();
  c.rows.insert(c.rows.end(), rows.begin(), rows.end());
  logging::Logger quiet(logging::Options{.level = logging::Level::kError});
  double heap_ratio = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto r = DiscoverOSPF(Context::Background(), c, {}, quiet);
    size_t after = mallinfo2().uordblks;
    if (!r || r->AreaLSDBs["0.0.0.0"]->Count() != static_cast<size_t>(n)) state.SkipWithError("rebuild lost LSAs");
    heap_ratio = static_cast<double>(after - before) / static_cast<double>(lsa_bytes);
    state.PauseTiming();
    r = Fail(Code::kCanceled, "done");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["heap_per_lsa_byte"] = heap_ratio;
}
// Summary LSAs of 36 bytes; Router-LSAs of 8 links (120 bytes).
BENCHMARK(BM_RebuildArea)->Args({100000, 0})->Args({100000, 8})->Unit(benchmark::kMillisecond);

}  // namespace
