// The BGP analytics over a seeded history of one million best-path intervals (four
// vantage devices, 250,000 prefixes each, paths over 8 neighbours, 200 transits and
// 5,000 origins) and a live RIB of one million received paths with 10,000 ROAs: the
// AS-flow graph at an instant (by origins and by IPv4 space through transit), the
// ROA summary, and the movers of a day in which a quarter of one device's lanes
// (62,500) moved to another neighbour. Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run
// migrates a database of its own and drops it at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {
namespace {

const int64_t kPrefixes = lantix::bench::Sized<int64_t>(250000, 5000);
constexpr int kDevices = 4;

struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string as_id;
};

Result<std::string> One(Store& s, std::string_view sql, const Args& args = Args()) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto st = rows->Scan(v); !st) return Fail(st.error());
  return v;
}

// The i-th /24 as SQL over a series column g.
constexpr std::string_view kPrefixOf =
    "(((1 + (g >> 16) % 223)::text || '.' || ((g >> 8) & 255)::text || '.' || (g & 255)::text || '.0/24')::cidr)";

Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 8);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  Store& st = *env.store;
  const Context bg = Context::Background();
  auto net = One(st, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!net) return Fail(net.error());
  auto as = One(st,
                "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65000, 'a') "
                "RETURNING id::text",
                Args(*net));
  if (!as) return Fail(as.error());
  env.as_id = *as;
  auto rd = One(st, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'rd') RETURNING id::text",
                Args(env.as_id));
  if (!rd) return Fail(rd.error());
  std::string first_device;
  for (int d = 0; d < kDevices; ++d) {
    auto dev = One(st, "INSERT INTO device (router_id) VALUES ($1::inet) RETURNING id::text",
                   Args(fmt::format("10.255.0.{}", d + 1)));
    if (!dev) return Fail(dev.error());
    if (d == 0) first_device = *dev;
    // Paths: neighbour 100..107, transit 1000..1199, origin 10000..14999.
    const std::string path = "(100 + (g + {0}) % 8)::text || ' ' || (1000 + g % 200)::text || ' ' || (10000 + g % 5000)::text";
    auto tag = st.Exec(
        bg,
        fmt::format("INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
                    "origin_as, as_path, source, change_hash, valid_from, as_path_asns) "
                    "SELECT $1::uuid, $2::uuid, {0}, $3::uuid, '192.0.2.1', 10000 + g % 5000, {1}, 'inferred', 0, "
                    "'2026-06-01T00:00:00Z', ARRAY[100 + (g + {2}) % 8, 1000 + g % 200, 10000 + g % 5000]::bigint[] "
                    "FROM generate_series(0, $4::bigint - 1) g",
                    kPrefixOf, fmt::format(fmt::runtime(path), d), d),
        Args(env.as_id, *rd, *dev, kPrefixes));
    if (!tag) return Fail(Wrap(tag.error(), "seed best-path history"));
    auto peer = One(st,
                    "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state) "
                    "VALUES ($1, $2, $3::inet, $4, 'ebgp', 'up') RETURNING id::text",
                    Args(*dev, env.as_id, fmt::format("192.0.2.{}", d + 1), int64_t{100 + d}));
    if (!peer) return Fail(peer.error());
    tag = st.Exec(bg,
                  fmt::format("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, origin_as, as_path_len) "
                              "SELECT $1::uuid, {0}, '192.0.2.1', {1}, 10000 + g % 5000, 3 "
                              "FROM generate_series(0, $2::bigint - 1) g",
                              kPrefixOf, fmt::format(fmt::runtime(path), d)),
                  Args(*peer, kPrefixes));
    if (!tag) return Fail(Wrap(tag.error(), "seed live rib"));
  }
  // The day's moves: the lanes of the first device whose transit is a multiple of 4
  // leave for the next neighbour at noon.
  const std::string moved = "d.as_path_asns[2] % 4 = 0";
  auto moves = st.Exec(bg,
                       fmt::format("UPDATE bgp_best_path_history d SET valid_to = '2026-06-02T12:00:00Z' "
                                   "WHERE d.device_id = $1::uuid AND d.valid_to IS NULL AND {}",
                                   moved),
                       Args(first_device));
  if (!moves) return Fail(Wrap(moves.error(), "close moved lanes"));
  moves = st.Exec(
      bg,
      fmt::format("INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
                  "origin_as, as_path, source, change_hash, valid_from, as_path_asns) "
                  "SELECT d.as_id, d.routing_domain_id, d.prefix, d.device_id, d.next_hop, d.origin_as, "
                  "(100 + (d.as_path_asns[1] - 99) % 8)::text || ' ' || d.as_path_asns[2]::text || ' ' || "
                  "d.as_path_asns[3]::text, 'inferred', 1, d.valid_to, "
                  "ARRAY[100 + (d.as_path_asns[1] - 99) % 8, d.as_path_asns[2], d.as_path_asns[3]]::bigint[] "
                  "FROM bgp_best_path_history d WHERE d.device_id = $1::uuid "
                  "AND d.valid_to = '2026-06-02T12:00:00Z' AND {}",
                  moved),
      Args(first_device));
  if (!moves) return Fail(Wrap(moves.error(), "seed moved lanes"));
  std::vector<store::BGPROAEntry> roas;
  for (int i = 0; i < 10000; ++i)
    roas.push_back({10000 + i % 5000, fmt::format("{}.{}.0.0/16", 1 + (i >> 8) % 223, i & 255), 24});
  if (auto r = st.ImportBGPROAs(bg, env.as_id, "bench", roas); !r) return Fail(r.error());
  if (auto tag = st.Exec(bg, "ANALYZE"); !tag) return Fail(tag.error());
  return {};
}

Env* Shared(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "lantix_bench_bgpanalytics", Fill); }

void BM_ASFlowGraph(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  store::ASFlowGraphOpts opts;
  opts.RankBy = state.range(0) == 0 ? "origins" : "via_transit";
  store::BGPHistoryFilter f;
  f.ASID = env->as_id;
  for (auto _ : state) {
    auto g = env->store->ListBGPASFlowGraph(Context::Background(), f,
                                            *ParseRFC3339("2026-06-02T00:00:00Z"), opts);
    if (!g) {
      state.SkipWithError(g.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(g->Nodes.size());
  }
  state.SetLabel(opts.RankBy);
}
BENCHMARK(BM_ASFlowGraph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

void BM_ROASummary(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  for (auto _ : state) {
    auto s = env->store->GetBGPROASummary(Context::Background(), env->as_id);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(s->LiveValid);
  }
}
BENCHMARK(BM_ROASummary)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

void BM_ASFlowMovers(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  store::BGPHistoryFilter f;
  f.ASID = env->as_id;
  int64_t moved = 0;
  for (auto _ : state) {
    auto m = env->store->ListBGPASFlowMovers(Context::Background(), f, *ParseRFC3339("2026-06-02T00:00:00Z"),
                                             *ParseRFC3339("2026-06-03T00:00:00Z"), 0);
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      return;
    }
    moved = m->Totals["upstream_change"];
    benchmark::DoNotOptimize(m->Movers.size());
  }
  state.counters["moved_lanes"] = static_cast<double>(moved);
}
BENCHMARK(BM_ASFlowMovers)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

}  // namespace
}  // namespace lantix::store::postgres
