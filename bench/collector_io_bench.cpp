// The collector's receive path per packet: decoding a captured frame, taking an
// unfragmented datagram, putting a fragmented one back together, the GRE framing of
// an IS-IS PDU, and the warning throttle.
#include <benchmark/benchmark.h>

#include <cstring>

#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/gre_frame.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/reassembly.h"

using namespace lantix;
using namespace lantix::collector::wire;

namespace {

// Builds a packet with a 20-byte header and no options. `frag` is the raw 16-bit field of flags
// and offset, already in wire form. Header and payload together must stay within 65,535 bytes, the
// most the length field holds.
std::vector<uint8_t> IPv4Packet(std::span<const uint8_t> payload, uint16_t id, uint16_t frag) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[8] = 255;
  p[9] = kIPProtocolGRE;
  const uint8_t src[] = {198, 18, 0, 1}, dst[] = {198, 18, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // The sum is taken while bytes 10 and 11 are still zero, as the checksum's definition requires,
  // and after the other header fields are set. A field changed later would invalidate it. The
  // payload is not covered.
  uint16_t sum = InternetChecksum(std::span<const uint8_t>(p).first(20));
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> Ethernet(std::span<const uint8_t> packet) {
  std::vector<uint8_t> f = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// n must be at least 5, since bytes 0 and 4 are written without a check. The rest is filler.
std::vector<uint8_t> PDU(size_t n) {
  std::vector<uint8_t> pdu(n, 0x5a);
  pdu[0] = kISISDiscriminator;
  pdu[4] = 20;
  return pdu;
}

void BM_DecodeFrame(benchmark::State& state) {
  auto gre = EncodeGREISIS(PDU(static_cast<size_t>(state.range(0))));
  // Fragment field 0 means a whole datagram, so the IPv4 payload can go straight to the GRE
  // decoder.
  auto frame = Ethernet(IPv4Packet(gre, 1, 0));
  for (auto _ : state) {
    Packet p(kLinkTypeEthernet, frame);
    auto pdu = ISISPDUFromGRE(p.IPv4()->payload);
    benchmark::DoNotOptimize(pdu);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeFrame)->Arg(64)->Arg(1400);

void BM_ReassembleThreeFragments(benchmark::State& state) {
  auto gre = EncodeGREISIS(PDU(4000));
  std::span<const uint8_t> g(gre);
  // Offsets count units of 8 bytes: 185 is 1480 and 370 is 2960. 0x2000 is the more-fragments
  // flag, missing on the last piece, and the common ID 7 ties the three together. Each piece but
  // the last must be a multiple of 8 bytes long.
  std::vector<std::vector<uint8_t>> frags = {
      IPv4Packet(g.first(1480), 7, 0x2000), IPv4Packet(g.subspan(1480, 1480), 7, 0x2000 | 185),
      IPv4Packet(g.subspan(2960), 7, 370)};
  std::vector<IPv4Layer> layers;
  for (const auto& f : frags) layers.push_back(*DecodeIPv4(f));
  // One reassembler serves all passes, and each pass sends the same datagram again under the same
  // ID. The fixed time keeps clock reads out of the loop.
  Reassembler r;
  Time now = Now();
  for (auto _ : state) {
    for (const auto& l : layers) {
      auto d = r.Process(l, now);
      benchmark::DoNotOptimize(d);
    }
  }
  // Counts the reassembled payload once a pass, without the three IP headers.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gre.size()));
}
BENCHMARK(BM_ReassembleThreeFragments);

void BM_EncodeGREISIS(benchmark::State& state) {
  auto pdu = PDU(1492);
  for (auto _ : state) {
    auto out = EncodeGREISIS(pdu);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeGREISIS);

void BM_WarnThrottle(benchmark::State& state) {
  WarnThrottle t;
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) keys.push_back("198.18.0." + std::to_string(i));
  Time now = Now();
  size_t i = 0;
  for (auto _ : state) {
    // The time never advances, so after the first 64 calls each key is one already seen at this
    // same instant.
    auto v = t.Allow(keys[i++ % keys.size()], now);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_WarnThrottle);

}  // namespace
