// The BGP views' hot paths: the ROA import's parse and check, the whole import into
// PostgreSQL, one page of /bgp/routes over a large table with its JSON, the JSON
// writing of routes alone, and the policy associations of a large routing domain.
//
// Goals: parse and check >= 1,000,000 entries/s per core; 200,000 entries end to end
// <= 3 s; /bgp/routes with limit 10,000 over 1,000,000 best paths <= 100 ms; its JSON
// writing >= 500,000 routes/s per core; associations over 10,000 nodes <= 200 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/respond.h"
#include "internal/store/bgp.h"
#include "internal/store/bgp_analytics.h"
#include "internal/store/hierarchy.h"
#include "internal/topology/policy.h"

namespace lantix::bench {
namespace {

const Context bg = Context::Background();

// {"roas":[...]} with `n` distinct IPv4 entries, the AS as a number and as "AS..." text
// in turn.
std::string ROABody(int n) {
  std::string s = "{\"roas\":[";
  s.reserve(static_cast<size_t>(n) * 64);
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    const int a = 20 + (i >> 16), b = (i >> 8) & 255, c = i & 255;
    if (i % 2)
      s += fmt::format("{{\"prefix\":\"{}.{}.{}.0/24\",\"maxLength\":24,\"asn\":{}}}", a, b, c, 64500 + i % 100);
    else
      s += fmt::format("{{\"prefix\":\"{}.{}.{}.0/24\",\"maxLength\":24,\"asn\":\"AS{}\"}}", a, b, c, 64500 + i % 100);
  }
  return s + "]}";
}

void BM_ROAParseAndCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string body = ROABody(n);
  for (auto _ : state) {
    auto r = api::handlers::parseROAImport(body);
    if (!r || r->size() != static_cast<size_t>(n)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ROAParseAndCheck)->Arg(200000)->Unit(benchmark::kMillisecond);

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string as_id, rd_id;
};

Status Fill(Env& env) {
  auto st = OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  auto home = env.store->EnsureHierarchy(bg, store::HierarchySpec{"bgpviews-bench", 64500, "core", "global", "ospfv2",
                                                                  "1", "", "0.0.0.0", ""});
  if (!home) return Fail(home.error());
  env.as_id = home->ASID;
  env.rd_id = home->RoutingDomainID;
  // 1,000,000 best paths over 100 selecting routers.
  auto dev = env.store->Exec(bg,
                             "INSERT INTO device (router_id, hostname) SELECT ('198.19.0.' || g)::inet, 'r' || g "
                             "FROM generate_series(1, 100) g");
  if (!dev) return Fail(dev.error());
  auto rows = env.store->Exec(
      bg,
      "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, origin_as, as_path, local_pref, "
      "source, device_id) SELECT $1::uuid, $2::uuid, "
      "set_masklen(('10.0.0.0'::inet + (g / 100) * 256), 24)::cidr, '198.19.1.1'::inet, 64512 + g % 1000, "
      "'64512 ' || (64512 + g % 1000), 100, 'loc_rib', d.id FROM generate_series(0, 999999) g "
      "JOIN (SELECT id, row_number() OVER (ORDER BY id) - 1 AS n FROM device) d ON d.n = g % 100",
      store::postgres::Args(env.as_id, env.rd_id));
  if (!rows) return Fail(rows.error());
  if (auto a = env.store->Exec(bg, "ANALYZE bgp_best_path"); !a) return Fail(a.error());
  return Ok();
}

void BM_ROAImportEndToEnd(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "bgpviewsbench", Fill);
  if (!env->store) return;
  const std::string body = ROABody(200000);
  int round = 0;
  for (auto _ : state) {
    auto entries = api::handlers::parseROAImport(body);
    if (!entries) {
      state.SkipWithError("parse failed");
      break;
    }
    // A new source each round: every entry is added.
    auto r = env->store->ImportBGPROAs(bg, env->as_id, "bench-" + std::to_string(++round), *entries);
    if (!r || r->Added != 200000) {
      state.SkipWithError(r ? "not every entry added" : r.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_ROAImportEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

// One page of /bgp/routes: the store's page and count, then the answer's JSON.
void BM_RoutesPage(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "bgpviewsbench", Fill);
  if (!env->store) return;
  store::BGPRouteFilter f;
  f.ASID = env->as_id;
  for (auto _ : state) {
    auto page = env->store->ListBGPBestPaths(bg, store::PaginationParams{.Limit = 10000, .Offset = 0}, f);
    if (!page || page->first.size() != 10000) {
      state.SkipWithError(page ? "short page" : page.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(api::handlers::encodeBGPRoutes(page->first));
  }
}
BENCHMARK(BM_RoutesPage)->Unit(benchmark::kMillisecond);

void BM_RoutesJSON(benchmark::State& state) {
  std::vector<store::BGPBestPath> paths(10000);
  for (size_t i = 0; i < paths.size(); ++i) {
    auto& p = paths[i];
    p.ASID = "5b1e0c9a-6d1f-4c1e-8a55-1d2e3f405060";
    p.RoutingDomainID = "6c2f1d0b-7e20-4d2f-9b66-2e3f40516171";
    p.Prefix = fmt::format("10.{}.{}.0/24", i >> 8, i & 255);
    p.DeviceID = "7d30e21c-8f31-4e30-ac77-3f4051627282";
    p.NextHop = "198.19.1.1";
    p.OriginAS = 64512 + static_cast<int64_t>(i % 1000);
    p.ASPath = "64512 " + std::to_string(64512 + i % 1000);
    p.LocalPref = 100;
    p.Source = "loc_rib";
    p.PathCount = 2;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::handlers::encodeBGPRoutes(paths));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_RoutesJSON)->Unit(benchmark::kMillisecond);

// 10,000 IS-IS nodes with one SRv6 locator each; the policy's segments name SIDs of
// some of them.
void BM_PolicyAssociations(benchmark::State& state) {
  topology::PolicyAssociationEvidence ev;
  ev.RoutingDomainID = "rd";
  ev.SourceReady = true;
  for (int i = 0; i < 10000; ++i) {
    topology::PolicyAssociationNode n;
    n.DeviceID = fmt::format("dev-{}", i);
    n.Hostname = fmt::format("r{}", i);
    n.RouterID = fmt::format("198.19.{}.{}", i >> 8, i & 255);
    n.Addresses = {n.RouterID};
    n.AreaID = "area";
    n.ProtocolInstanceID = "pi";
    n.Data = fmt::format(
        "{{\"locators\":[{{\"prefix\":\"fc00:{:x}::/48\",\"algorithm\":0,\"mtid\":0,\"metric\":0,\"flags\":0,"
        "\"end_sids\":[{{\"sid\":\"fc00:{:x}::1\",\"behavior\":1,\"flags\":0}}]}}],\"adjacencies\":[],"
        "\"invalid_advertisements\":0}}",
        i, i);
    n.Verified = true;
    ev.Nodes.push_back(std::move(n));
  }
  std::string segs;
  for (int i = 0; i < 8; ++i) segs += fmt::format("{}{{\"type\":2,\"encoded_sid\":\"fc00:{:x}::1\"}}", i ? "," : "", i * 997);
  topology::StoredPolicy policy;
  policy.Policy = fmt::format(
      "{{\"headend_ipv4\":\"198.19.0.1\",\"endpoint\":\"198.19.38.15\",\"segment_lists\":[{{\"segments\":[{}]}}]}}",
      segs);
  policy.Record = "{}";
  for (auto _ : state) {
    auto r = topology::AssociatePolicySIDs(policy, ev);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PolicyAssociations)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::bench
