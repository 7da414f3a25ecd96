// BGP codec and decision speeds: UPDATE decoding in prefixes per second on the two
// shapes a BMP feed brings (frr's one prefix per message, and full 4 KiB UPDATEs of
// /24s as a packed table dump), BMP framing plus Route Monitoring decoding, and
// best-path selection over 2, 8 and 32 candidates.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/bgp/testwire.h"
#include "internal/bgp/update.h"
#include "internal/bgppath/bgppath.h"
#include "internal/bmp/bmp.h"

namespace {

using namespace lantix;
using namespace lantix::bgp::testwire;

Bytes Attrs() {
  return Cat({Attr(0x40, 1, Hex("00")), Attr(0x40, 2, Hex("0203 0000fde9 0000fdea 0000fdeb")),
              Attr(0x40, 3, Hex("c6120c02")), Attr(0x80, 4, Hex("00000032")),
              Attr(0xc0, 8, Hex("fdea0064 fdea00c8")), Attr(0xc0, 32, Hex("0000fdea 00000001 00000002"))});
}

// One prefix, as frr sends it.
Bytes FrrShaped() { return UpdateBody({}, Attrs(), Hex("180a0201")); }

// A whole 4096-byte UPDATE message of /24s; returns the body and the prefix count.
Bytes Packed(int& count) {
  Bytes attrs = Attrs();
  Bytes nlri;
  count = 0;
  while (19 + 4 + attrs.size() + nlri.size() + 4 <= 4096) {
    nlri.push_back(24);
    nlri.push_back(static_cast<uint8_t>(10 + (count >> 16)));
    nlri.push_back(static_cast<uint8_t>(count >> 8));
    nlri.push_back(static_cast<uint8_t>(count));
    ++count;
  }
  return UpdateBody({}, attrs, nlri);
}

void BM_UpdateDecodeFrrShaped(benchmark::State& state) {
  Bytes body = FrrShaped();
  for (auto _ : state) {
    auto u = bgp::ParseUpdate(body, true, nullptr);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["prefixes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateDecodeFrrShaped);

void BM_UpdateDecodePacked(benchmark::State& state) {
  int count = 0;
  Bytes body = Packed(count);
  for (auto _ : state) {
    auto u = bgp::ParseUpdate(body, true, nullptr);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size() + 19));
  state.counters["prefixes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
  state.counters["prefixes/update"] = count;
}
BENCHMARK(BM_UpdateDecodePacked);

// Framing and reading whole BMP Route Monitoring messages carrying frr-shaped UPDATEs.
void BM_BMPRouteMonitoringFrrShaped(benchmark::State& state) {
  Bytes peer = Cat({{0, 0x40}, Bytes(8, 0), Bytes(12, 0), Hex("c6120c02"), U32(65002), Hex("c6120c02"), U32(1), U32(0)});
  Bytes one = Cat({peer, BGPMessage(2, FrrShaped())});
  Bytes msg = {3};
  Put32(msg, static_cast<uint32_t>(6 + one.size()));
  msg.push_back(0);
  msg = Cat({msg, one});
  Bytes stream;
  for (int i = 0; i < 1000; ++i) stream.insert(stream.end(), msg.begin(), msg.end());
  for (auto _ : state) {
    bmp::MemoryStream s(stream);
    bmp::Reader r(s, 0);
    for (int i = 0; i < 1000; ++i) {
      auto m = r.ReadMessage();
      auto body = m->Body();
      auto hdr = bmp::ParsePerPeerHeader(body);
      auto rm = bmp::ParseRouteMonitoring(body.subspan(bmp::kPerPeerHeaderLen), true, nullptr, *hdr);
      benchmark::DoNotOptimize(rm);
    }
  }
  state.counters["prefixes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BMPRouteMonitoringFrrShaped);

// n candidates over n/2 origin ASes, differing late (MED, IGP cost, router ID), so
// that most pairwise decisions run most steps.
void BM_SelectBestPath(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<bgppath::BGPCandidate> cands(n);
  for (int i = 0; i < n; ++i) {
    auto& c = cands[i];
    c.PeerIP = "198.18.0." + std::to_string(i + 1);
    c.ASPath = "65001 " + std::to_string(65100 + i / 2);
    c.ASPathLen = 2;
    c.OriginAS = 65100 + static_cast<uint32_t>(i / 2);
    c.MED = static_cast<uint32_t>(i % 3);
    c.PeerType = i % 4 ? "ebgp" : "ibgp";
    c.IGPCost = i % 5 ? 10 : -1;
    c.PeerRouterID = "10.0." + std::to_string(i / 256) + "." + std::to_string(255 - i % 256);
  }
  std::vector<const bgppath::BGPCandidate*> ptrs;
  for (const auto& c : cands) ptrs.push_back(&c);
  for (auto _ : state) {
    auto s = bgppath::SelectBestPathWithStep(ptrs, 65000);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectBestPath)->Arg(2)->Arg(8)->Arg(32);

}  // namespace
