// Layer-2 decoding: LLDP and CDP rows decoded, normalised and merged per core (goal:
// at least 1,000,000 varbinds/s), and the diff's memory of the previous run per
// neighbour (goal: at most 256 bytes).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_size.h"
#include "internal/snmp/l2.h"
#include "internal/snmppoller/poller.h"

namespace {

// Per thread, so allocations made by other threads while a measurement is on do not enter its
// total.
thread_local bool counting = false;
// Bytes requested since the last reset. Deletes do not lower it, so it is a running total and not
// the memory held at one moment.
thread_local size_t counted = 0;

}  // namespace

// Replaces the allocator of the whole binary. A request for zero bytes becomes one byte, because
// malloc(0) may return null and null is taken here as out of memory.
void* operator new(size_t n) {
  if (counting) counted += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using lantix::snmp::CDPDecoder;
using lantix::snmp::IfNameMap;
using lantix::snmp::LLDPDecoder;
using lantix::snmp::client::Varbind;
namespace ber = lantix::snmp::client::ber;

constexpr int kNeighbors = 48;  // one access switch's worth of ports

// The address as six raw bytes, the way an octet string carries it: port 48 gives 02 00 00 00 00
// 30.
std::string Mac(int i) {
  std::string s(6, '\0');
  s[0] = 0x02;
  s[4] = static_cast<char>(i >> 8);
  s[5] = static_cast<char>(i);
  return s;
}

struct Rows {
  std::vector<Varbind> locDesc, locSub, locID;
  // The int is the column number, which the decoder takes beside the varbind.
  std::vector<std::pair<int, Varbind>> rem;
  std::vector<Varbind> man;
  std::vector<std::pair<int, Varbind>> cdp;
  IfNameMap names;
  // Each port adds 3 local rows, 8 remote ones, 1 management address and 4 CDP rows, so 48 ports
  // give 768. The names map is a lookup table and is not counted.
  size_t Count() const { return locDesc.size() + locSub.size() + locID.size() + rem.size() + man.size() + cdp.size(); }
};

Rows MakeRows() {
  Rows r;
  const std::string loc = ".1.0.8802.1.1.2.1.3.7.1";
  const std::string rem = ".1.0.8802.1.1.2.1.4.1.1";
  const std::string cdp = ".1.3.6.1.4.1.9.9.23.1.2.1.1";
  for (int p = 1; p <= kNeighbors; ++p) {
    r.names[p] = fmt::format("GigabitEthernet1/0/{}", p);
    r.locDesc.push_back({fmt::format("{}.4.{}", loc, p), ber::kOctetString, fmt::format("GigabitEthernet1/0/{}", p)});
    r.locSub.push_back({fmt::format("{}.2.{}", loc, p), ber::kInteger, int64_t{5}});
    r.locID.push_back({fmt::format("{}.3.{}", loc, p), ber::kOctetString, fmt::format("Gi1/0/{}", p)});
    // The index after the column is time mark 0, the local port and remote index 1: column 7 on
    // port 3 ends in ".7.0.3.1".
    auto n = [&](int col) { return fmt::format("{}.{}.0.{}.1", rem, col, p); };
    r.rem.push_back({4, {n(4), ber::kInteger, int64_t{4}}});
    r.rem.push_back({5, {n(5), ber::kOctetString, Mac(p)}});
    r.rem.push_back({6, {n(6), ber::kInteger, int64_t{5}}});
    r.rem.push_back({7, {n(7), ber::kOctetString, std::string("GigabitEthernet0/1")}});
    r.rem.push_back({8, {n(8), ber::kOctetString, std::string("uplink to core")}});
    r.rem.push_back({9, {n(9), ber::kOctetString, fmt::format("FOC1234X{:03d} (sw-{})", p, p)}});
    // The length is passed because the second byte is zero, where a plain C string would end.
    r.rem.push_back({12, {n(12), ber::kOctetString, std::string("\x28\x00", 2)}});
    r.rem.push_back({10, {n(10), ber::kOctetString, std::string("Cisco IOS Software, C2960X, Version 15.2(7)E")}});
    r.man.push_back({fmt::format(".1.0.8802.1.1.2.1.4.2.1.3.0.{}.1.1.4.198.18.{}.{}", p, p / 250, p % 250), ber::kInteger,
                     int64_t{2}});
    auto c = [&](int col) { return fmt::format("{}.{}.{}.1", cdp, col, p); };
    r.cdp.push_back({6, {c(6), ber::kOctetString, fmt::format("sw-{}", p)}});
    r.cdp.push_back({7, {c(7), ber::kOctetString, std::string("GigabitEthernet0/1")}});
    r.cdp.push_back({8, {c(8), ber::kOctetString, std::string("cisco WS-C2960X-48TS-L")}});
    r.cdp.push_back({5, {c(5), ber::kOctetString, std::string("Cisco IOS Software, Version 15.2(7)E")}});
  }
  return r;
}

void BM_DecodeNormaliseMerge(benchmark::State& state) {
  const Rows rows = MakeRows();
  for (auto _ : state) {
    // The decoders gather state row by row until Finish, so each pass needs new ones.
    LLDPDecoder d;
    for (const auto& v : rows.locDesc) d.LocalPortDesc(v);
    for (const auto& v : rows.locSub) d.LocalPortIDSubtype(v);
    for (const auto& v : rows.locID) d.LocalPortID(v);
    for (const auto& [col, v] : rows.rem) d.Remote(col, v);
    for (const auto& v : rows.man) d.ManAddr(v);
    CDPDecoder c;
    for (const auto& [col, v] : rows.cdp) c.Row(col, v);
    auto merged = lantix::snmp::mergeCDPIntoLLDP(d.Finish(rows.names, nullptr), c.Finish(&rows.names));
    benchmark::DoNotOptimize(merged);
    // LLDP and CDP describe the same 48 neighbours, one per port, so a correct merge leaves 48
    // records; any other size makes the speed meaningless and fails the run.
    if (merged.size() != kNeighbors) state.SkipWithError("merge lost records");
  }
  state.counters["varbinds/s"] =
      benchmark::Counter(static_cast<double>(rows.Count()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeNormaliseMerge);

void BM_PrevL2KeysBytesPerNeighbor(benchmark::State& state) {
  constexpr int kN = 10000;
  double per = 0;
  for (auto _ : state) {
    counted = 0;
    counting = true;
    {
      lantix::snmppoller::l2PrevKeys m;
      for (int i = 0; i < kN; ++i) {
        // The shift binds before the mask, so i = 300 gives a MAC ending in 01:2c, on port
        // Gi1/0/13. The MAC and the name differ for each i, so no two keys collapse into one map
        // entry.
        lantix::snmppoller::l2NeighborKey k{fmt::format("Gi1/0/{}", i % 48 + 1), fmt::format("02:00:00:00:{:02x}:{:02x}", i >> 8 & 255, i & 255),
                                            "Gi0/1", fmt::format("sw-{}", i), "lldp"};
        auto [key, e] = lantix::snmppoller::l2KeyOf(k);
        m.emplace(std::move(key), std::move(e));
      }
      // Counting stops before the result is reported, so that work does not add to the total.
      counting = false;
      per = static_cast<double>(counted) / kN;
      benchmark::DoNotOptimize(m);
    }
  }
  state.counters["bytes/neighbor"] = per;
}
BENCHMARK(BM_PrevL2KeysBytesPerNeighbor)->Iterations(lantix::bench::Sized(3, 1));

}  // namespace

BENCHMARK_MAIN();
