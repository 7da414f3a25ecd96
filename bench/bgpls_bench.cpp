// BGP-LS: the projection of one source's staged objects into per-area snapshots
// (2,000 routers, 5,000 point-to-point links reported from both ends, one broadcast
// segment of 512 routers), and one staging batch at the default object budget of a
// reporter (100,000 objects in one transaction). The batch needs the PostgreSQL
// server of LANTIX_TEST_DATABASE_URL; the run migrates a database of its own and
// drops it at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "internal/engine/bgpls/projection.h"
#include "internal/store/postgres/store.h"

namespace lantix {
namespace {

using Obs = store::BGPLSObservation;

std::string Be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
std::string Quad(uint32_t v) { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

struct Source {
  std::vector<Obs> nodes, links, prefixes;
};

// Routers 10.0.x.y; link i joins router i % n and (i * 7 + 1) % n over 172.16.0.0/12
// addresses; the segment's pseudonode is keyed by router 0 and 192.168.0.1.
Source SyntheticSource(uint32_t routers, uint32_t p2p, uint32_t segment) {
  Source s;
  int hash = 0;
  auto obs = [&](uint16_t type, const std::string& local) {
    Obs o;
    o.NLRIType = type;
    o.ProtocolID = 3;
    o.OSPFAreaID = 0;
    o.LocalIGPRouterID = local;
    o.LocalRouterKind = "router";
    o.NLRIHash = fmt::format("{:08d}", hash++);
    return o;
  };
  auto rid = [](uint32_t i) { return 0x0a000000u + i + 1; };
  for (uint32_t i = 0; i < routers; ++i) {
    s.nodes.push_back(obs(store::kBGPLSNLRINode, Be32(rid(i))));
    auto lo = obs(store::kBGPLSNLRIPrefixV4, Be32(rid(i)));
    lo.Prefix = Quad(0x0b000000u + i) + "/32";
    lo.PrefixMetric = 0;
    s.prefixes.push_back(std::move(lo));
  }
  for (uint32_t i = 0; i < p2p; ++i) {
    const uint32_t a = i % routers, b = (i * 7 + 1) % routers;
    if (a == b) continue;
    const uint32_t net = 0xac100000u + i * 4;
    for (int dir = 0; dir < 2; ++dir) {
      auto l = obs(store::kBGPLSNLRILink, Be32(rid(dir ? b : a)));
      l.RemoteIGPRouterID = Be32(rid(dir ? a : b));
      l.RemoteRouterKind = "router";
      l.IfaceAddr = Quad(net + 1 + dir);
      l.NeighborAddr = Quad(net + 2 - dir);
      l.IGPMetric = 10 + dir;
      s.links.push_back(std::move(l));
    }
  }
  const std::string pn = Be32(rid(0)) + Be32(0xc0a80001u);
  for (uint32_t i = 0; i < segment; ++i) {
    auto up = obs(store::kBGPLSNLRILink, Be32(rid(i)));
    up.RemoteIGPRouterID = pn;
    up.RemoteRouterKind = "pseudonode";
    up.IfaceAddr = Quad(0xc0a80001u + i);
    up.IGPMetric = 1;
    s.links.push_back(std::move(up));
    auto down = obs(store::kBGPLSNLRILink, pn);
    down.LocalRouterKind = "pseudonode";
    down.RemoteIGPRouterID = Be32(rid(i));
    down.RemoteRouterKind = "router";
    s.links.push_back(std::move(down));
  }
  return s;
}

void BM_ProjectBGPLSSnapshots(benchmark::State& state) {
  const auto src = SyntheticSource(2000, 5000, 512);
  size_t links = 0;
  for (auto _ : state) {
    auto p = engine::ProjectBGPLSSnapshots("bgpls:bench", "bench", 65000, "core", src.nodes, src.links, src.prefixes);
    links = p.snapshots.empty() ? 0 : p.snapshots[0].Links->size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["rows"] = static_cast<double>(src.nodes.size() + src.links.size() + src.prefixes.size());
  state.counters["snapshot_links"] = static_cast<double>(links);
}
BENCHMARK(BM_ProjectBGPLSSnapshots)->Unit(benchmark::kMillisecond);

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string as_id, peer;
};

Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 4);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  auto& st = *env.store;
  const auto bg = Context::Background();
  auto rows = st.QueryRow(bg,
                          "WITH n AS (INSERT INTO network (name) VALUES ('bench') RETURNING id) "
                          "INSERT INTO autonomous_system (network_id, asn, name) SELECT id, 65000, 'a' FROM n "
                          "RETURNING id::text");
  if (!rows) return Fail(rows.error());
  if (auto sc = rows->Scan(env.as_id); !sc) return sc;
  store::BGPLSPeer p;
  p.ASID = env.as_id;
  p.Name = "bench";
  p.PeerAddress = "127.0.0.1";
  p.RemoteAS = 65000;
  p.LocalAS = 65000;
  p.HoldTime = 90;
  p.Enabled = true;
  if (auto c = st.CreateBGPLSPeer(bg, p); !c) return c;
  env.peer = p.ID;
  return Ok();
}

// One reporter session's initial dump of 100,000 objects (nodes, links and prefixes
// in the proportions of the projection's source) applied as one batch; every
// iteration is a newer session, so every row is refreshed.
void BM_ApplyBGPLSBatch(benchmark::State& state) {
  auto* env = bench::SharedDatabase<Env>(state, "bench_bgpls", Fill);
  if (!env->store) return;
  auto src = SyntheticSource(20000, 30000, 0);
  std::vector<Obs> all;
  for (auto* list : {&src.nodes, &src.links, &src.prefixes}) all.insert(all.end(), list->begin(), list->end());
  all.resize(100000);
  int64_t session = 1;
  for (auto _ : state) {
    store::BGPLSBatchApply b;
    b.Reporter.PeerID = env->peer;
    b.Reporter.SessionStart = session;
    b.SessionStart = session;
    b.Upserts = all;
    for (auto& o : b.Upserts) {
      o.ASID = env->as_id;
      o.Reporter = b.Reporter;
      o.SessionStart = session;
      o.NLRIRaw = o.NLRIHash;
    }
    b.Sweep = true;
    b.AdvanceEpoch = true;
    auto r = env->store->ApplyBGPLSBatch(Context::Background(), b);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    ++session;
  }
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ApplyBGPLSBatch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace lantix
