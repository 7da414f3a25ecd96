// The BGP analytics over a seeded history of one million best-path intervals (four
// vantage devices, 250,000 prefixes each, paths over 8 neighbours, 200 transits and
// 5,000 origins) and a live RIB of one million received paths with 10,000 ROAs: the
// AS-flow graph at an instant (by origins and by IPv4 space through transit), the
// ROA summary, and the movers of a day in which a quarter of one device's lanes
// (62,500) moved to another neighbour; and the AS-flow graph of a wide table (one
// million best paths over some 300,000 AS paths) with its peak memory. Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run
// migrates a database of its own and drops it at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_db.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/store/bgp_analytics.h"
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

// A network of that name with AS 65000 and its routing domain "rd": their IDs (AS,
// domain).
Result<std::pair<std::string, std::string>> InsertASAndDomain(Store& st, const std::string& network) {
  auto net = One(st, "INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(network));
  if (!net) return Fail(net.error());
  auto as = One(st,
                "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65000, 'a') "
                "RETURNING id::text",
                Args(*net));
  if (!as) return Fail(as.error());
  auto rd = One(st, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'rd') RETURNING id::text", Args(*as));
  if (!rd) return Fail(rd.error());
  return std::pair{*as, *rd};
}

Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 8);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  Store& st = *env.store;
  const Context bg = Context::Background();
  auto ids = InsertASAndDomain(st, "bench");
  if (!ids) return Fail(ids.error());
  env.as_id = ids->first;
  const std::string* rd = &ids->second;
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

// A wide table: 1,000,000 best paths of one router over 400,000 (AS path, origin)
// groups of three to five ASes (8 neighbours, 400 first transits, 40,000 origins, and
// a second and third transit on some), the shape of a full Internet table.
const int64_t kWidePrefixes = lantix::bench::Sized<int64_t>(1000000, 20000);
constexpr int64_t kWideGroups = 400000;

struct WideEnv {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string as_id;
  int64_t groups = 0;  // distinct (AS path, origin)
};

Status FillWide(WideEnv& env) {
  auto s = bench::OpenStore(env.url, 8);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  Store& st = *env.store;
  const Context bg = Context::Background();
  auto ids = InsertASAndDomain(st, "wide");
  if (!ids) return Fail(ids.error());
  env.as_id = ids->first;
  const std::string* rd = &ids->second;
  auto dev = One(st, "INSERT INTO device (router_id) VALUES ('10.255.1.1'::inet) RETURNING id::text");
  if (!dev) return Fail(dev.error());
  // Group k = g % 400,000: neighbour 100 + k % 8, transit 1000 + (k / 8) % 400, a
  // second transit 3000 + k % 97 on odd groups and a third 5000 + k % 31 on every
  // third, origin 100000 + k % 40,000 (each origin reached by two paths).
  auto tag = st.Exec(
      bg,
      fmt::format(
          "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, origin_as, "
          "as_path, source, change_hash, valid_from, as_path_asns) "
          "SELECT $1::uuid, $2::uuid, {0}, $3::uuid, '198.18.1.1', o, array_to_string(a, ' '), 'inferred', 0, "
          "'2026-06-01T00:00:00Z', a FROM (SELECT g, 100000 + k % 40000 AS o, "
          "ARRAY[100 + k % 8, 1000 + (k / 8) % 400] || CASE WHEN k % 2 = 1 THEN ARRAY[3000 + k % 97] "
          "ELSE ARRAY[]::bigint[] END || CASE WHEN k % 3 = 0 THEN ARRAY[5000 + k % 31] ELSE ARRAY[]::bigint[] END "
          "|| ARRAY[100000 + k % 40000] AS a FROM (SELECT g, g % {1} AS k FROM generate_series(0, $4::bigint - 1) g) "
          "s) t",
          kPrefixOf, kWideGroups),
      Args(env.as_id, *rd, *dev, kWidePrefixes));
  if (!tag) return Fail(Wrap(tag.error(), "seed wide best-path history"));
  auto peer = st.Exec(bg,
                      "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state) "
                      "SELECT $1::uuid, $2::uuid, ('198.18.1.' || (1 + n))::inet, 100 + n, 'ebgp', 'up' "
                      "FROM generate_series(0, 7) n",
                      Args(*dev, env.as_id));
  if (!peer) return Fail(peer.error());
  if (auto t = st.Exec(bg, "ANALYZE"); !t) return Fail(t.error());
  auto groups = One(st, "SELECT count(*)::text FROM (SELECT DISTINCT as_path, origin_as FROM bgp_best_path_history) g");
  if (!groups) return Fail(groups.error());
  env.groups = std::stoll(*groups);
  return {};
}

// The widest graph of the wide table at an instant, by origins and by IPv4 space
// through transit: time, peak memory over idle, answer size. Goals: under 256 MB over
// idle and under 10 s at 1,000,000 prefixes. With every group held and folded after
// (306,667 groups, load 5): by origins +106.8 MiB in 3.5 s, through transit +91.2 MiB
// in 3.2 s; folded as they come through a cursor, read twice: +66.8 MiB in 4.8 s and
// +40.2 MiB in 4.3 s (what stays is the analysis's edges and ASes).
void BM_ASFlowGraphWide(benchmark::State& state) {
  WideEnv* env = bench::SharedDatabase<WideEnv>(state, "lantix_bench_asflow_wide", FillWide);
  if (!env->store) return;
  store::ASFlowGraphOpts opts;
  opts.RankBy = state.range(0) == 0 ? "origins" : "via_transit";
  store::BGPHistoryFilter f;
  f.ASID = env->as_id;
  f.AddressFamily = "ipv4";
  double peak = 0, answer = 0, nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double idle = bench::StatusMiB("VmRSS");
    bench::ResetPeak();
    state.ResumeTiming();
    auto g = env->store->ListBGPASFlowGraph(Context::Background(), f, *ParseRFC3339("2026-06-02T00:00:00Z"), opts);
    if (!g) {
      state.SkipWithError(g.error().message().c_str());
      return;
    }
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - idle;
    answer = static_cast<double>(nlohmann::ordered_json(*g).dump().size()) / 1e3;
    nodes = static_cast<double>(g->Nodes.size());
    if (g->OriginsTotal != 40000 && kWidePrefixes >= 1000000) {
      state.SkipWithError("the graph does not count every origin");
      return;
    }
    state.ResumeTiming();
  }
  state.SetLabel(opts.RankBy);
  state.counters["prefixes"] = static_cast<double>(kWidePrefixes);
  state.counters["groups"] = static_cast<double>(env->groups);
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["answer_KB"] = answer;
  state.counters["nodes"] = nodes;
  state.counters["load_avg_1m"] = bench::LoadAverage();
}
BENCHMARK(BM_ASFlowGraphWide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The edges' presence over the day of the wide table's instant in 96 buckets (what
// the graph's presence window reads): time and peak memory over idle. Goal: under
// 256 MB over idle at 1,000,000 prefixes. Every interval read in one answer: +159.9 MiB
// in 3.1 s; distinct intervals through a cursor: +36.1 MiB in 2.2 s (364,082 edges
// both, load 7).
void BM_ASFlowEdgePresenceWide(benchmark::State& state) {
  WideEnv* env = bench::SharedDatabase<WideEnv>(state, "lantix_bench_asflow_wide", FillWide);
  if (!env->store) return;
  store::BGPHistoryFilter f;
  f.ASID = env->as_id;
  double peak = 0, edges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double idle = bench::StatusMiB("VmRSS");
    bench::ResetPeak();
    state.ResumeTiming();
    auto p = env->store->ListBGPASFlowEdgePresence(Context::Background(), f, 65000, 0,
                                                   *ParseRFC3339("2026-06-01T12:00:00Z"),
                                                   *ParseRFC3339("2026-06-02T12:00:00Z"), 96);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - idle;
    edges = static_cast<double>(p->size());
    state.ResumeTiming();
  }
  state.counters["prefixes"] = static_cast<double>(kWidePrefixes);
  state.counters["edges"] = edges;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["load_avg_1m"] = bench::LoadAverage();
}
BENCHMARK(BM_ASFlowEdgePresenceWide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
