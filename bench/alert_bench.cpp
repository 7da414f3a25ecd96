// Cost of the alert evaluator on its hot path: one batch of 8,191 link-down events
// evaluated against 50 enabled rules, 10 of which match every event (each event then
// fires 10 alerts: maintenance check, insert and channel read per alert). Reports
// events/s and the database statements per event, counted by the server
// (pg_stat_database.xact_commit of the evaluator's own connections, read after they
// close). Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <thread>

#include "bench/bench_db.h"
#include "internal/alert/evaluator.h"

namespace lantix::alert {
namespace {

using store::postgres::Args;

constexpr int kEvents = 8191;
constexpr int kRules = 50;
constexpr int kMatching = 10;

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string area;
};

std::string One(store::postgres::Store& s, std::string_view sql, const Args& args = Args()) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  std::string v;
  if (rows) (void)rows->Scan(v);
  return v;
}

Status Fill(Env& env) {
  auto st = bench::OpenStore(env.url, 4);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  auto& s = *env.store;
  std::string user = One(s, "SELECT id::text FROM app_user ORDER BY created_at LIMIT 1");
  std::string net = One(s, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  std::string as = One(s, "INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text", Args(net));
  std::string rd = One(s, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'd') RETURNING id::text", Args(as));
  std::string pi = One(s, "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                          "VALUES ($1::uuid, 'ospfv2', '1', 'ipv4') RETURNING id::text", Args(rd));
  env.area = One(s, "INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') RETURNING id::text", Args(pi));
  (void)s.Exec(Context::Background(), "UPDATE alert_rule SET enabled = FALSE");
  for (int i = 0; i < kRules; ++i) {
    store::AlertRule r;
    r.Name = fmt::format("bench rule {}", i);
    r.Severity = "warning";
    r.EventType = i < kMatching ? "link_state_changed" : fmt::format("other_event_{}", i);
    r.Condition = i < kMatching ? nlohmann::json{{"new_state", "down"}} : nlohmann::json::object();
    r.ScopeType = "network";
    r.ScopeID = net;
    r.Enabled = true;
    r.CooldownSecs = 300;
    r.CreatedBy = user;
    if (auto c = s.CreateAlertRule(Context::Background(), r); !c) return c;
  }
  return Ok();
}

int64_t Commits(store::postgres::Store& s) {
  return std::stoll(One(s, "SELECT xact_commit::text FROM pg_stat_database WHERE datname = current_database()"));
}

void BM_EvaluateBatch(benchmark::State& state) {
  Env* env = bench::SharedDatabase<Env>(state, "alertbench", Fill);
  if (!env->store) return;
  std::vector<store::TopologyEvent> batch;
  batch.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    store::TopologyEvent e;
    e.EventTime = Now();
    e.AreaID = env->area;
    e.EventType = "link_state_changed";
    e.EntityType = "link";
    std::string a = fmt::format("10.{}.{}.1", i / 250, i % 250), b = fmt::format("10.{}.{}.2", i / 250, i % 250);
    e.RouterID = a;  // one entity per event: every matching rule fires for every event
    *e.Detail = {{"router_a", a}, {"router_b", b}, {"old_state", "up"}, {"new_state", "down"}};
    batch.push_back(std::move(e));
  }
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  double statements = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)env->store->Exec(Context::Background(), "DELETE FROM alert_instance");
    auto own = bench::OpenStore(env->url, 8, false);
    if (!own) {
      state.SkipWithError(own.error().message().c_str());
      return;
    }
    auto ev = NewEvaluator(**own, nullptr, nullptr, logging::Logger(quiet));
    ev->reloadRules(Context::Background());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const int64_t before = Commits(*env->store);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ev->evaluate(Context::Background(), batch);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    ev.reset();
    (*own)->Close();  // the server flushes the closed sessions' counters
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    statements += static_cast<double>(Commits(*env->store) - before - 1);
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(kEvents * iters / seconds);
  state.counters["queries_per_event"] = benchmark::Counter(statements / (kEvents * iters));
  state.counters["alerts_per_batch"] =
      benchmark::Counter(static_cast<double>(std::stoll(One(*env->store, "SELECT count(*)::text FROM alert_instance"))));
}
BENCHMARK(BM_EvaluateBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::alert
