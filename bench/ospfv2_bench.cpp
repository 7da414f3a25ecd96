// OSPFv2 library rates: packet and LSA decoding, the Fletcher checksum, packet
// authentication, and the link-state database of a 10,000-LSA area.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_size.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/auth.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/ospf/v2/lsa_body.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/opaque.h"
#include "internal/ospf/v2/packet.h"

namespace {

using namespace lantix::ospf::v2;

// A Router-LSA of router `id` with `links` point-to-point links.
std::vector<uint8_t> RouterLSA(uint32_t id, int links, uint32_t seq = kInitialSequenceNumber) {
  std::vector<RouterLink> ls;
  // Link i points at router id + 1 + i, so id 0x0A000010 with four links names 0x0A000011 to
  // 0x0A000014.
  for (int i = 0; i < links; ++i) ls.push_back({id + 1 + static_cast<uint32_t>(i), 0x0A000000u + i, kLinkPointToPoint, 0, 10, {}});
  LSAHeader h;
  h.Options = 0x02;
  h.LSID = id;
  h.AdvRouter = id;
  h.SeqNumber = seq;
  // The 24 bytes are the 20-byte LSA header and the 4 fixed bytes of the Router-LSA body; a link
  // without TOS entries takes 12 more, so 4 links give 72 bytes.
  std::vector<uint8_t> buf(24 + 12 * links);
  auto n = MarshalRouterLSA(buf, 0, 0, ls, h);
  buf.resize(*n);
  return buf;
}

// Callers pass *Null() straight to Marshal, which works because the temporary shared_ptr lives
// until that full expression ends. A reference kept longer would dangle.
std::shared_ptr<Authenticator> Null() { return NewAuthenticator("", 0, "", "", ""); }

// An LSU holding `count` Router-LSAs of 4 links each (about 1.3 KB for 20).
std::vector<uint8_t> Update(int count) {
  LSUpdatePacket p;
  // Router IDs are 16 apart, so the four link targets of one router (ID + 1 to ID + 4) never reach
  // the next router's ID. 20 LSAs of 72 bytes make 1,440 bytes before the packet's own headers.
  for (int i = 0; i < count; ++i) p.LSAs.push_back(RouterLSA(0x0A000000u + 16 * i, 4));
  // Room for the largest IP packet; the resize below cuts it to the marshalled length, so callers
  // can use size() as the packet length.
  std::vector<uint8_t> buf(65535);
  auto n = p.Marshal(buf, 1, 0, *Null());
  buf.resize(*n);
  return buf;
}

void BM_ParseLSUpdate(benchmark::State& state) {
  auto pkt = Update(20);
  for (auto _ : state) {
    auto p = ParseLSUpdate(pkt);
    benchmark::DoNotOptimize(p);
  }
  // The byte rate covers the whole packet with its headers, while the item rate counts the 20 LSAs
  // inside it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
  state.SetItemsProcessed(state.iterations() * 20);  // LSAs
}
BENCHMARK(BM_ParseLSUpdate);

void BM_ParseHello(benchmark::State& state) {
  HelloPacket h;
  h.HelloInterval = 10;
  h.RouterDeadInterval = 40;
  h.Neighbors = {1, 2, 3};
  std::vector<uint8_t> buf(256);
  auto n = h.Marshal(buf, 1, 0, *Null());
  // Without this cut the parser would be handed the unused zero bytes after the packet as well.
  buf.resize(*n);
  for (auto _ : state) {
    auto p = ParseHello(buf);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHello);

void BM_ParseRouterLSA(benchmark::State& state) {
  auto lsa = RouterLSA(0x0A000001, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto p = ParseRouterLSA(lsa);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRouterLSA)->Arg(4)->Arg(64);

void BM_ParseExtendedPrefixLSA(benchmark::State& state) {
  // 10.0.0.2/32 with a Prefix-SID.
  std::vector<uint8_t> lsa = {0x00, 0x01, 0x42, 0x0a, 0x07, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x80,
                              0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x30, 0x00, 0x01, 0x00, 0x18, 0x01, 0x20,
                              0x00, 0x40, 0x0a, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x02};
  // Takes the header's length field, bytes 18 and 19, from the vector itself, so it agrees with
  // the bytes held even if the literal is edited.
  lantix::ospf::Store16(lsa.data() + 18, static_cast<uint16_t>(lsa.size()));
  for (auto _ : state) {
    auto p = ParseExtendedPrefixLSA(lsa);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseExtendedPrefixLSA);

void BM_FletcherChecksum(benchmark::State& state) {
  // Turns a byte size into a link count: 36 gives 1 link and 1464 gives 120. A size that is not 24
  // + 12n rounds down, and the byte rate stays right because it uses lsa.size().
  auto lsa = RouterLSA(1, static_cast<int>((state.range(0) - 24) / 12));
  for (auto _ : state) {
    benchmark::DoNotOptimize(FletcherChecksum(lsa, 16));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lsa.size()));
}
BENCHMARK(BM_FletcherChecksum)->Arg(36)->Arg(1464);

void BM_VerifyFletcherChecksum(benchmark::State& state) {
  // The same size as the larger FletcherChecksum case, so the two rates can be compared directly.
  auto lsa = RouterLSA(1, 120);  // 1464 bytes
  for (auto _ : state) {
    benchmark::DoNotOptimize(VerifyFletcherChecksum(lsa));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lsa.size()));
}
BENCHMARK(BM_VerifyFletcherChecksum);

void BM_Authenticate(benchmark::State& state, const char* type, const char* algorithm) {
  auto auth = NewAuthenticator(type, 1, "a-test-key-of-some-length", "password", algorithm);
  auto pkt = Update(20);
  // Update marshalled the packet with Null(), so the AuType field at bytes 14 and 15 must be
  // changed to this authenticator's type before signing.
  lantix::ospf::Store16(pkt.data() + 14, auth->AuType());
  for (auto _ : state) {
    auto signed_pkt = auth->Sign(pkt);
    auto st = auth->Verify(*signed_pkt);
    benchmark::DoNotOptimize(st);
  }
  // One iteration signs and verifies, yet the packet's bytes are counted once, so the rate is for
  // the full round trip.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK_CAPTURE(BM_Authenticate, null, "", "");
BENCHMARK_CAPTURE(BM_Authenticate, md5, "md5", "");
// The HMAC cases keep the md5 type and change only the algorithm argument.
BENCHMARK_CAPTURE(BM_Authenticate, hmac_sha256, "md5", "sha256");
BENCHMARK_CAPTURE(BM_Authenticate, hmac_sha512, "md5", "sha512");

// Consecutive IDs serve as both LSID and advertising router, so each LSA has its own database key
// and `count` LSAs make `count` entries.
std::vector<std::vector<uint8_t>> Area(int count) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) out.push_back(RouterLSA(0x0A000000u + static_cast<uint32_t>(i), 4));
  return out;
}

lantix::logging::Logger QuietLogger() {
  lantix::logging::Options o;
  o.level = lantix::logging::Level::kError;
  return lantix::logging::Logger(o);
}

// Installs a whole 10,000-LSA area into a fresh database.
void BM_LSDBInstallArea(benchmark::State& state) {
  auto area = Area(10000);
  auto log = QuietLogger();
  for (auto _ : state) {
    state.PauseTiming();
    // A new database per pass makes each Install a first insertion; a reused one would be offered
    // LSAs it already holds.
    auto db = NewLSDB(log);
    state.ResumeTiming();
    for (const auto& lsa : area) benchmark::DoNotOptimize(db->Install(lsa));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(area.size()));
}
BENCHMARK(BM_LSDBInstallArea)->Unit(benchmark::kMillisecond);

void BM_LSDBGet(benchmark::State& state) {
  auto area = Area(10000);
  auto db = NewLSDB(QuietLogger());
  for (const auto& lsa : area) db->Install(lsa);
  uint32_t i = 0;
  for (auto _ : state) {
    // Walks the IDs that Area installed and wraps around: i = 9999 asks for 0x0A00270F and i =
    // 10000 for 0x0A000000 again. Each lookup therefore names an installed LSA.
    uint32_t id = 0x0A000000u + (i++ % 10000);
    benchmark::DoNotOptimize(db->Get(kRouterLSA, id, id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LSDBGet);

void BM_LSDBGetByTypeShallow(benchmark::State& state) {
  auto area = Area(10000);
  auto db = NewLSDB(QuietLogger());
  for (const auto& lsa : area) db->Install(lsa);
  for (auto _ : state) benchmark::DoNotOptimize(db->GetByTypeShallow(kRouterLSA));
  // One call covers the whole area, so it counts as 10,000 items.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LSDBGetByTypeShallow)->Unit(benchmark::kMicrosecond);

void BM_LSDBAgeOnce(benchmark::State& state) {
  auto area = Area(10000);
  auto db = NewLSDB(QuietLogger());
  for (const auto& lsa : area) db->Install(lsa);
  for (auto _ : state) db->AgeOnce(1, nullptr);  // 10,000 ticks stay well below MaxAge
  state.SetItemsProcessed(state.iterations() * 10000);
}
// The iteration count is fixed because every pass ages the same database further; left to the
// library, the number of aging steps would depend on the speed of the machine.
BENCHMARK(BM_LSDBAgeOnce)->Unit(benchmark::kMicrosecond)->Iterations(lantix::bench::Sized(1000, 1));

}  // namespace
