// A path request towards a prefix in one large OSPF area stored in PostgreSQL: 500
// routers on a ring with chords, 50,000 stub networks and 10,000 external routes. Each
// iteration loads the request's model and computes the installed route and its path,
// once for an external prefix (E2 via its ASBR) and once for a stub network. Needs
// the server of LANTIX_TEST_DATABASE_URL; the program migrates a database of its own
// and drops it at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include "bench/bench_db.h"
#include "internal/paths/model.h"
#include "internal/paths/prefix.h"

namespace lantix {
namespace {

constexpr int kRouters = 500;
constexpr int kStubs = 50000;
constexpr int kExternals = 10000;

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string area, source;
};

// Drops the result of a successful statement and passes on its error, which lets Fill chain steps
// as "if it failed, return it". An INSERT ... SELECT that matches no rows still counts as success.
Status Exec(store::postgres::Store& st, const std::string& sql, const store::postgres::Args& args = {}) {
  auto r = st.Exec(Context::Background(), sql, args);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Fill(Env& env) {
  auto st = bench::OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  // The reference is taken after the move, because env.store holds no object before it.
  auto& s = *env.store;
  const Context ctx = Context::Background();
  auto h = s.EnsureHierarchy(ctx, store::HierarchySpec{"bench-prefix", 65001, "core", "global", "ospfv2", "1", "",
                                                       "0.0.0.0", ""});
  if (!h) return Fail(h.error());
  env.area = h->AreaID;
  const store::postgres::Args area(env.area);
  // Router g gets 10.200.(g / 256).(g % 256), so g = 499 becomes 10.200.1.243. Address order is
  // therefore the order of g, which the row_number() in the later statements relies on.
  if (auto r = Exec(s,
                    "INSERT INTO device (router_id, hostname) SELECT ('10.200.' || (g / 256) || '.' || (g % 256))::inet, "
                    "'r' || g FROM generate_series(0, $1 - 1) g",
                    store::postgres::Args(kRouters));
      !r)
    return r;
  if (auto r = Exec(s,
                    "INSERT INTO device_area_membership (device_id, area_id, role) SELECT id, $1::uuid, 'internal' "
                    "FROM device WHERE router_id << '10.200.0.0/16'",
                    area);
      !r)
    return r;
  // A ring plus chords, deterministic costs.
  if (auto r = Exec(s,
                    "WITH d AS (SELECT id, row_number() OVER (ORDER BY router_id) - 1 AS n FROM device "
                    "WHERE router_id << '10.200.0.0/16') "
                    "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, "
                    "area_id) SELECT a.id, b.id, 1 + (a.n * 7) % 10, 1 + (a.n * 7) % 10, 'point-to-point', $1::uuid "
                    "FROM d a JOIN d b ON b.n = (a.n + 1) % $2 OR (a.n % 5 = 0 AND b.n = (a.n * 37 + 11) % $2 AND "
                    "b.n <> a.n)",
                    store::postgres::Args(env.area, kRouters));
      !r)
    return r;
  if (auto r = Exec(s,
                    "WITH d AS (SELECT id, row_number() OVER (ORDER BY router_id) - 1 AS n FROM device "
                    "WHERE router_id << '10.200.0.0/16') "
                    "INSERT INTO stub_network (network, device_id, cost, area_id) SELECT "
                    "('172.' || (16 + g / 65536) || '.' || ((g / 256) % 256) || '.' || (g % 256) || '/32')::cidr, "
                    "d.id, 1 + g % 20, $1::uuid FROM generate_series(0, $2 - 1) g JOIN d ON d.n = g % $3",
                    store::postgres::Args(env.area, kStubs, kRouters));
      !r)
    return r;
  // Every external prefix is advertised by two ASBRs, type 2, metrics 20 and 30.
  if (auto r = Exec(s,
                    "WITH d AS (SELECT id, router_id, row_number() OVER (ORDER BY router_id) - 1 AS n FROM device "
                    "WHERE router_id << '10.200.0.0/16') "
                    "INSERT INTO external_route (network, adv_router, device_id, metric, metric_type, fwd_addr, area_id) "
                    "SELECT ('198.18.' || (g / 2 / 256) || '.' || (g / 2 % 256) || '/32')::cidr, d.router_id, d.id, "
                    "20 + 10 * (g % 2), 2, '0.0.0.0', $1::uuid FROM generate_series(0, $2 - 1) g "
                    "JOIN d ON d.n = (g * 13) % $3",
                    store::postgres::Args(env.area, kExternals, kRouters));
      !r)
    return r;
  // One more prefix from two ASBRs whose forwarding addresses lie in stub networks:
  // each request builds the forwarding-address index over every stub and interface.
  if (auto r = Exec(s,
                    "WITH d AS (SELECT id, router_id, row_number() OVER (ORDER BY router_id) - 1 AS n FROM device "
                    "WHERE router_id << '10.200.0.0/16') "
                    "INSERT INTO external_route (network, adv_router, device_id, metric, metric_type, fwd_addr, area_id) "
                    "SELECT '198.19.0.0/24'::cidr, d.router_id, d.id, 20, 2, ('172.16.0.' || (5 + d.n))::inet, "
                    "$1::uuid FROM d WHERE d.n IN (5, 6)",
                    store::postgres::Args(env.area));
      !r)
    return r;
  // Router 0 of the ring is the source of the measured paths.
  auto src = s.GetDeviceByRouterID(ctx, "10.200.0.0");
  if (!src) return Fail(src.error());
  env.source = src->ID;
  return Ok();
}

// want_type is the route type the answer must have; priced says whether the answer must carry a
// forwarding-address evaluation. Without a store there is nothing to measure, so the function
// leaves before the loop.
void Run(benchmark::State& state, const std::string& prefix, const std::string& want_type, bool priced = false) {
  Env* env = bench::SharedDatabase<Env>(state, "benchprefix", Fill);
  if (!env->store) return;
  const Context ctx = Context::Background();
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  const logging::Logger log(quiet);
  for (auto _ : state) {
    // Loading inside the loop makes the model's database reads part of the measured time.
    auto m = paths::loadPerAreaDataWithHierarchy(ctx, *env->store, nullptr, {env->area}, Time{}, log);
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      return;
    }
    paths::PrefixInput in;
    // A plain pointer: m keeps ownership and has to outlive the computation below.
    in.in.model = m->get();
    in.in.sourceID = env->source;
    in.in.areaIDs = {env->area};
    auto r = paths::computePathToPrefixLongestMatch(ctx, *env->store, in, prefix, "ospfv2");
    // ForwardPath is tested first, since the type check dereferences it. A missing or different
    // answer ends the benchmark, so the time of a wrong path is not reported.
    if (!r.ForwardPath || r.ForwardPath->RouteType != want_type || r.FwdAddrEvaluation.has_value() != priced) {
      state.SkipWithError(("unexpected answer for " + prefix).c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_PrefixPath_External(benchmark::State& state) { Run(state, "198.18.3.7/32", "E2"); }
void BM_PrefixPath_ExternalForwardingAddress(benchmark::State& state) { Run(state, "198.19.0.0/24", "E2", true); }
void BM_PrefixPath_Stub(benchmark::State& state) { Run(state, "172.16.100.77/32", "O"); }
BENCHMARK(BM_PrefixPath_External)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefixPath_ExternalForwardingAddress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefixPath_Stub)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix

BENCHMARK_MAIN();
