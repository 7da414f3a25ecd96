// Decode rates of the OSPFv3 packets and LSAs, the two checksums, and the database's
// install rate for a 10,000-LSA area.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/ospf/v3/packet.h"

namespace {

using namespace lantix::ospf::v3;
using lantix::ospf::Store16;
using lantix::ospf::Store32;

// Drops log text, so a message that passes the level filter costs no output during a timed loop.
class NullWriter : public lantix::logging::Writer {
 public:
  void Write(std::string_view) override {}
};

lantix::logging::Logger QuietLogger() {
  return lantix::logging::Logger(lantix::logging::Options{
      .level = lantix::logging::Level::kError, .writer = std::make_shared<NullWriter>()});
}

// fe80::1, the source address of the benchmark packets. The braces zero the array, which the bytes
// not assigned here rely on.
IPv6Address LinkLocal() {
  IPv6Address a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[15] = 1;
  return a;
}
// ff02::5, the multicast group of all OSPF routers, used as the destination.
IPv6Address AllSPF() {
  IPv6Address a{};
  a[0] = 0xff;
  a[1] = 0x02;
  a[15] = 5;
  return a;
}

// A Router-LSA of `links` point-to-point interfaces.
std::vector<uint8_t> RouterLSA(uint32_t adv, size_t links) {
  std::vector<RouterLink> ls;
  for (size_t i = 0; i < links; ++i) {
    ls.push_back(RouterLink{kLinkPointToPoint, 10, static_cast<uint32_t>(i + 1), 7,
                            static_cast<uint32_t>(0x0A000000 + i)});
  }
  // 20 bytes of LSA header, 4 fixed body bytes and 16 per link: 2 links give 56 bytes. The
  // marshalled length is discarded and the buffer is returned whole, so this sum must match what
  // the marshaller writes.
  std::vector<uint8_t> buf(24 + 16 * links);
  LSAHeader h;
  h.AdvRouter = adv;
  h.SeqNumber = kInitialSequenceNumber;
  (void)MarshalRouterLSA(buf, 0, 0, 0x13, ls, h);
  return buf;
}

// An Intra-Area-Prefix-LSA of `n` /64 prefixes.
std::vector<uint8_t> PrefixLSA(size_t n) {
  // After the 20-byte header come 12 fixed bytes, then 12 per prefix: 4 of fields and 8 of
  // address, which is all a /64 needs. Four prefixes give 80 bytes. The 16-bit length field limits
  // n to 5,458.
  std::vector<uint8_t> lsa(20 + 12 + n * 12);
  LSAHeader h{0, kIntraAreaPrefixLSA, 0, 1, kInitialSequenceNumber, 0,
              static_cast<uint16_t>(lsa.size())};
  (void)h.Marshal(lsa);
  // The body starts at byte 20 with the prefix count and the referenced LSA's type. Its link state
  // ID at byte 24 stays zero, and its advertising router at byte 28 is 1, as in the header.
  Store16(lsa.data() + 20, static_cast<uint16_t>(n));
  Store16(lsa.data() + 22, kRouterLSA);
  Store32(lsa.data() + 28, 1);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = lsa.data() + 32 + 12 * i;
    // Prefix i is 2001:db8:0:i::/64 with metric 10, so i = 3 gives 2001:db8:0:3::/64. The options
    // byte p[1] stays zero.
    p[0] = 64;
    Store16(p + 2, 10);
    Store32(p + 4, 0x20010db8);
    Store32(p + 8, static_cast<uint32_t>(i));
  }
  // Comes last because the checksum covers the body written above; a later edit of those bytes
  // needs a new one.
  Store16(lsa.data() + 16, FletcherChecksum(lsa, 16));
  return lsa;
}

void BM_ParseHello(benchmark::State& state) {
  HelloPacket h;
  h.InterfaceID = 1;
  h.Options = 0x13;
  h.HelloInterval = 10;
  h.RouterDeadInterval = 40;
  h.Neighbors = {0x0A000001, 0x0A000002};
  std::vector<uint8_t> buf(2048);
  size_t n = *h.Marshal(buf, 1, 0, 0, LinkLocal(), AllSPF());
  // The view ends at the marshalled length, so the parser does not see the rest of the 2,048-byte
  // buffer.
  std::span<const uint8_t> pkt(buf.data(), n);
  for (auto _ : state) benchmark::DoNotOptimize(ParseHello(pkt));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHello);

void BM_MarshalHello(benchmark::State& state) {
  HelloPacket h;
  h.Neighbors = {0x0A000001};
  // One buffer serves all iterations, which keeps its allocation out of the timing.
  std::vector<uint8_t> buf(2048);
  for (auto _ : state) benchmark::DoNotOptimize(h.Marshal(buf, 1, 0, 0, LinkLocal(), AllSPF()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalHello);

// A full 2048-byte-class update of 1,400 bytes of Router-LSAs.
void BM_ParseLSUpdate(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> lsas;
  std::vector<std::span<const uint8_t>> views;
  for (uint32_t i = 0; i < 25; ++i) lsas.push_back(RouterLSA(i + 1, 2));
  // The views point into the vectors in lsas, which must stay alive and unchanged until Marshal
  // has copied them into buf. 25 LSAs of 56 bytes make the 1,400 bytes.
  for (const auto& l : lsas) views.push_back(l);
  std::vector<uint8_t> buf(2048);
  size_t n = *LSUpdatePacket{views}.Marshal(buf, 1, 0, 0, LinkLocal(), AllSPF());
  std::span<const uint8_t> pkt(buf.data(), n);
  for (auto _ : state) benchmark::DoNotOptimize(ParseLSUpdate(pkt));
  state.SetItemsProcessed(state.iterations() * 25);
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_ParseLSUpdate);

void BM_ParseRouterLSA(benchmark::State& state) {
  auto lsa = RouterLSA(1, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseRouterLSA(lsa));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRouterLSA)->Arg(1)->Arg(16);

void BM_ParseIntraAreaPrefixLSA(benchmark::State& state) {
  auto lsa = PrefixLSA(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseIntraAreaPrefixLSA(lsa));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseIntraAreaPrefixLSA)->Arg(1)->Arg(20);

void BM_FletcherChecksum(benchmark::State& state) {
  // The argument is a link count, not a byte size: 1 link is 40 bytes and 64 links are 1,048.
  auto lsa = RouterLSA(1, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(FletcherChecksum(lsa, 16));
  state.SetBytesProcessed(state.iterations() * lsa.size());
}
BENCHMARK(BM_FletcherChecksum)->Arg(1)->Arg(64);

void BM_PacketChecksum(benchmark::State& state) {
  std::vector<uint8_t> pkt(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(PacketChecksum(pkt, LinkLocal(), AllSPF()));
  // The addresses also enter the checksum through the pseudo-header, but only the packet's bytes
  // are counted.
  state.SetBytesProcessed(state.iterations() * pkt.size());
}
BENCHMARK(BM_PacketChecksum)->Arg(40)->Arg(1500);

// Installing a 10,000-LSA area into a fresh database: 8,000 Router-LSAs and 2,000
// Intra-Area-Prefix-LSAs.
void BM_LSDBInstall10k(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> lsas;
  for (uint32_t i = 0; i < 8000; ++i) lsas.push_back(RouterLSA(i + 1, 2));
  auto prefix = PrefixLSA(4);
  for (uint32_t i = 0; i < 2000; ++i) {
    // Byte 8 starts the advertising router field. Changing it gives each copy of the one template
    // its own database key, from 1 to 2000.
    Store32(prefix.data() + 8, i + 1);
    // Cleared first so that the previous round's checksum cannot enter the new sum; PrefixLSA
    // likewise computes it over a zero field.
    Store16(prefix.data() + 16, 0);
    Store16(prefix.data() + 16, FletcherChecksum(prefix, 16));
    lsas.push_back(prefix);
  }
  auto log = QuietLogger();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = NewLSDB(log);
    state.ResumeTiming();
    for (const auto& l : lsas) benchmark::DoNotOptimize(db->Install(l));
    state.PauseTiming();
    // Destroys the database while the timer is stopped. Left to the end of the scope, freeing
    // 10,000 entries would count as install time.
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * lsas.size());
}
BENCHMARK(BM_LSDBInstall10k)->Unit(benchmark::kMillisecond);

void BM_GetByTypeShallow8k(benchmark::State& state) {
  auto db = NewLSDB(QuietLogger());
  for (uint32_t i = 0; i < 8000; ++i) db->Install(RouterLSA(i + 1, 2));
  for (auto _ : state) benchmark::DoNotOptimize(db->GetByTypeShallow(kRouterLSA));
  state.SetItemsProcessed(state.iterations() * 8000);
}
BENCHMARK(BM_GetByTypeShallow8k)->Unit(benchmark::kMicrosecond);

// One aging step over 10,000 LSAs (the database is refilled before they reach MaxAge).
void BM_AgeOnce10k(benchmark::State& state) {
  auto log = QuietLogger();
  std::vector<std::vector<uint8_t>> lsas;
  for (uint32_t i = 0; i < 10000; ++i) lsas.push_back(RouterLSA(i + 1, 1));
  std::unique_ptr<LSDB> db;
  int steps = 0;
  for (auto _ : state) {
    // The post-increment makes this true on the first pass, while db is still null, and again at
    // steps 3000, 6000 and so on. One filling is thus aged at most 3,000 times, and replacing the
    // old database is not timed.
    if (steps++ % 3000 == 0) {
      state.PauseTiming();
      db = NewLSDB(log);
      for (const auto& l : lsas) db->Install(l);
      state.ResumeTiming();
    }
    db->AgeOnce(0, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AgeOnce10k)->Unit(benchmark::kMicrosecond);

}  // namespace
