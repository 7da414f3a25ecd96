// Cost of the L3VPN and pseudowire stores on their hot paths: the L3VPN service rollup
// of a network at the 20,000-VRF scan cap (query included), the VPWS and VPLS views
// over 20,000 pseudowire rows, and one poll's upsert of 5,958 VRFs (two statements).
// Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run uses a migrated
// database of its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {
namespace {

struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string network, upsert_device;
};

Status Exec(Store& s, std::string_view sql, const Args& args) {
  auto r = s.Exec(Context::Background(), sql, args);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Fill(Env& env) {
  auto st = bench::OpenStore(env.url, 4);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  auto& s = *env.store;
  const Context ctx = Context::Background();
  auto row = s.QueryRow(ctx, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!row || !row->Scan(env.network)) return Fail(Code::kInternal, "network");
  // 200 PEs; 20,000 VRFs in services of ten sites, every tenth service a hub and spokes.
  if (auto e = Exec(s,
                    "INSERT INTO device (router_id) SELECT ('198.18.' || (g / 250) || '.' || (g % 250 + 1))::inet "
                    "FROM generate_series(0, 200) g",
                    Args());
      !e)
    return e;
  if (auto e = Exec(s,
                    "INSERT INTO mpls_l3vpn_vrf (network_id, device_id, vrf_name, rd, oper_status, admin_status, "
                    "route_count) SELECT $1::uuid, d.id, 'vrf-' || (g / 10), '65000:' || g, 1, 1, g % 500 "
                    "FROM generate_series(0, 19999) g JOIN LATERAL (SELECT id FROM device ORDER BY router_id "
                    "OFFSET (g % 200) LIMIT 1) d ON true",
                    Args(env.network));
      !e)
    return e;
  if (auto e = Exec(s,
                    "INSERT INTO mpls_l3vpn_rt (vrf_id, rt_value, rt_type) "
                    "SELECT v.id, '65000:' || split_part(v.vrf_name, '-', 2), "
                    "  CASE WHEN split_part(v.vrf_name, '-', 2)::int % 10 = 0 THEN "
                    "    CASE WHEN split_part(v.rd, ':', 2)::int % 10 = 0 THEN 2 ELSE 1 END ELSE 3 END "
                    "FROM mpls_l3vpn_vrf v WHERE v.network_id = $1::uuid",
                    Args(env.network));
      !e)
    return e;
  // 20,000 pseudowires: mutual pairs between neighbouring PEs, alternately named.
  if (auto e = Exec(s,
                    "WITH d AS (SELECT id, row_number() OVER (ORDER BY router_id) - 1 AS n FROM device "
                    "  ORDER BY router_id LIMIT 200) "
                    "INSERT INTO mpls_pseudowire (network_id, device_id, pw_index, pw_id, pw_type, psn_type, owner, "
                    "  peer_addr, peer_device_id, name, admin_status, oper_status, mib_source) "
                    "SELECT $1::uuid, a.id, g, g / 2, 5, 1, 2, '198.18.200.1', b.id, "
                    "  CASE WHEN g % 4 < 2 THEN 'pw-' || (g / 2) ELSE '' END, 1, 1, 1 "
                    "FROM generate_series(0, 19999) g "
                    "JOIN d a ON a.n = CASE WHEN g % 2 = 0 THEN (g / 2) % 200 ELSE ((g / 2) + 1) % 200 END "
                    "JOIN d b ON b.n = CASE WHEN g % 2 = 0 THEN ((g / 2) + 1) % 200 ELSE (g / 2) % 200 END",
                    Args(env.network));
      !e)
    return e;
  row = s.QueryRow(ctx, "SELECT id::text FROM device ORDER BY router_id DESC LIMIT 1");
  if (!row || !row->Scan(env.upsert_device)) return Fail(Code::kInternal, "device");
  return Ok();
}

Env* Shared(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "mplsvpnbench", Fill); }

void BM_ListL3VPNsAtCap(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  size_t services = 0;
  for (auto _ : state) {
    auto got = env->store->ListL3VPNs(Context::Background(), env->network);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    services = got->size();
  }
  state.counters["services"] = static_cast<double>(services);
}
BENCHMARK(BM_ListL3VPNsAtCap)->Unit(benchmark::kMillisecond);

void BM_ListVPWSAndVPLS(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  size_t wires = 0, instances = 0;
  for (auto _ : state) {
    auto w = env->store->ListVPWSWires(Context::Background(), env->network);
    auto v = env->store->ListVPLSInstances(Context::Background(), env->network);
    if (!w || !v) {
      state.SkipWithError("list failed");
      return;
    }
    wires = w->size();
    instances = v->size();
  }
  state.counters["wires"] = static_cast<double>(wires);
  state.counters["instances"] = static_cast<double>(instances);
}
BENCHMARK(BM_ListVPWSAndVPLS)->Unit(benchmark::kMillisecond);

void BM_UpsertL3VPNVRFs5958(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  std::vector<store::MPLSL3VPNVRF> vrfs(5958);
  for (size_t i = 0; i < vrfs.size(); ++i) {
    auto& v = vrfs[i];
    v.NetworkID = env->network;
    v.DeviceID = env->upsert_device;
    v.VRFName = "poll-" + std::to_string(i);
    v.RD = "65001:" + std::to_string(i);
    v.Description = "customer " + std::to_string(i);
    v.OperStatus = 1;
    v.AdminStatus = 1;
    v.ActiveInterfaces = 2;
    v.AssociatedInterfaces = 3;
    v.RouteCount = static_cast<int64_t>(i);
  }
  for (auto _ : state) {
    auto n = env->store->UpsertL3VPNVRFs(Context::Background(), vrfs);
    if (!n || *n != 5958) {
      state.SkipWithError("upsert failed");
      return;
    }
  }
}
BENCHMARK(BM_UpsertL3VPNVRFs5958)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::store::postgres

