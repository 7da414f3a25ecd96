// Cost of the operations endpoints on PostgreSQL: GET /alerts answering a 100-row page
// of 1,000,000 alert instances with device names and scope labels (goal: p50 at most
// 10 ms, p99 at most 30 ms, at most 3 statements), and the group resolve of 10,000
// alerts with their 10,000 "alert.resolved" notices on nats-server (goal: at most
// 500 ms). The statements of one page are read from the server's statement log
// (log_statement = 'all': the page with its total, the device names, the area scopes);
// the server's per-database counters lag too far behind an idle session to count
// them here. Needs the server of LANTIX_TEST_DATABASE_URL and a NATS server (testutil::NatsURL).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/operations_handler.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/subjects.h"
#include "internal/store/alerts.h"
#include "internal/store/hierarchy.h"
#include "internal/testutil/testutil.h"

namespace lantix::bench {
namespace {

using api::handlers::Groups;

constexpr int kInstances = 1'000'000;
constexpr int kGroup = 10'000;

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string rule, area;
};

Status Fill(Env& env) {
  auto st = OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  Context bg = Context::Background();
  store::HierarchySpec chain{"bench-net", 65000, "rd", "global", "ospfv3", "10", "ipv6", "0.0.0.0", "normal"};
  auto h = env.store->EnsureHierarchy(bg, chain);
  if (!h) return Fail(h.error());
  env.area = h->AreaID;
  store::AlertRule r;
  r.Name = "bench rule";
  r.Severity = "critical";
  r.EventType = "link_state_changed";
  r.Condition = nlohmann::json::object();
  r.ScopeType = "network";
  r.ScopeID = std::string(store::kNilUUID);
  r.Enabled = true;
  r.CooldownSecs = 300;
  if (auto c = env.store->CreateAlertRule(bg, r); !c) return c;
  env.rule = r.ID;
  // 1,000 devices; the alerts name them round robin, every tenth one without a router.
  if (auto e = env.store->Exec(bg,
                               "INSERT INTO device (router_id, hostname) SELECT ('10.9.' || (g / 256) || '.' || "
                               "(g % 256))::inet, 'r' || g FROM generate_series(0, 999) g");
      !e)
    return Fail(e.error());
  auto e = env.store->Exec(
      bg,
      fmt::format("INSERT INTO alert_instance (rule_id, area_id, router_id, severity, status, summary, detail, "
                  "entity_key, correlation_key, fired_at) SELECT $1::uuid, $2::uuid, CASE WHEN g % 10 = 0 THEN NULL "
                  "ELSE '10.9.' || ((g % 1000) / 256) || '.' || ((g % 1000) % 256) END, 'critical', "
                  "CASE WHEN g % 3 = 0 THEN 'firing' ELSE 'resolved' END, 'link ' || g || ' down', "
                  "'{{\"new_state\":\"down\"}}'::jsonb, 'link:' || g, 'corr:' || (g / 2), "
                  "now() - (g || ' seconds')::interval FROM generate_series(1, {}) g",
                  kInstances),
      store::postgres::Args(env.rule, env.area));
  if (!e) return Fail(e.error());
  // Settled statistics and visibility: autovacuum's own commits would blur the
  // statement count, and an index-only count needs the visibility map.
  if (auto a = env.store->Exec(bg, "VACUUM ANALYZE"); !a) return Fail(a.error());
  return Ok();
}

std::unique_ptr<Groups> NewGroups(store::Store& st, bus::MessageBus* mb = nullptr) {
  auth::Config cfg;
  cfg.JWTSecret = "bench-signing-secret-of-32-bytes";
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  std::vector<api::handlers::HandlerOpt> with;
  if (mb) with.push_back(api::handlers::WithMessageBus(mb));
  return std::make_unique<Groups>(st, cfg, logging::Logger(quiet), api::handlers::Options{}, with);
}

api::httpd::Response ListPage(Groups& g) {
  api::httpd::Request req;
  req.method = "GET";
  req.query = "limit=100";
  api::httpd::Response res;
  g.Operations().ListAlerts(req, res);
  return res;
}

void BM_ListAlertsPageOfAMillion(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "opsbench", Fill);
  if (!env->store) return;
  auto g = NewGroups(*env->store);
  auto first = ListPage(*g);
  if (first.status != 200 || first.body.find("OSPFv3 (IPv6)") == std::string::npos ||
      first.body.find("\"10.9.") == std::string::npos) {
    state.SkipWithError(("unexpected answer: " + first.body.substr(0, 300)).c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = ListPage(*g);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(res.body);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_ListAlertsPageOfAMillion)->Iterations(lantix::bench::Sized(100, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupResolveTenThousand(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "opsbench", Fill);
  if (!env->store) return;
  std::string why, nats_url = testutil::NatsURL(&why);
  if (nats_url.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto mb = bus::nats::Connect(Context::Background(), nats_url, "");
  auto listener = bus::nats::Connect(Context::Background(), nats_url, "");
  if (!mb || !listener) {
    state.SkipWithError("nats-server not reachable");
    return;
  }
  std::atomic<int64_t> seen{0};
  auto sub = (*listener)->Subscribe(bus::kAlertsSubject, [&](const std::string&, std::string_view) { ++seen; });
  if (!sub) {
    state.SkipWithError(sub.error().message().c_str());
    return;
  }
  auto g = NewGroups(*env->store, mb->get());
  int round = 0;
  double resolved = 0, received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string key = fmt::format("bench-group-{}", ++round);
    (void)env->store->Exec(Context::Background(),
                           fmt::format("INSERT INTO alert_instance (rule_id, severity, status, summary, detail, "
                                       "entity_key, correlation_key) SELECT $1::uuid, 'critical', 'firing', "
                                       "'s', '{{}}'::jsonb, $2 || ':' || g, $2 FROM generate_series(1, {}) g",
                                       kGroup),
                           store::postgres::Args(env->rule, key));
    seen = 0;
    api::httpd::Request req;
    req.method = "POST";
    req.headers.Set("Content-Type", "application/json");
    req.body = nlohmann::json{{"correlation_key", key}}.dump();
    api::httpd::Response res;
    state.ResumeTiming();
    g->Operations().ResolveAlertGroup(req, res);
    state.PauseTiming();
    resolved = static_cast<double>(nlohmann::json::parse(res.body).value("resolved", 0));
    for (int i = 0; i < 100 && seen.load() < kGroup; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    received = static_cast<double>(seen.load());
    state.ResumeTiming();
  }
  state.counters["resolved"] = resolved;
  state.counters["notices_received"] = received;
  (void)(*sub)->Unsubscribe();
  (*listener)->Close();
  (*mb)->Close();
}
BENCHMARK(BM_GroupResolveTenThousand)->Iterations(lantix::bench::Sized(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::bench
