// Cost of the alert evaluator on its hot path. Needs the PostgreSQL server of
// LANTIX_TEST_DATABASE_URL.
//
// BM_EvaluateBatch: one batch of 8,191 link-down events evaluated against 50 enabled
// rules, 10 of which match every event (each event then fires 10 alerts). Reports
// events/s and the database statements per event, counted by the server
// (pg_stat_database.xact_commit of the evaluator's own connections, read after they
// close).
//
// BM_AlertStorm: a storm of 100,000 events, one event per batch as the feed handlers
// hand them over, pushed through Enqueue by a producer while Run evaluates them
// against 100 enabled rules; each event is its own entity and matches one rule, and
// one entity in twenty is suppressed. Reports events/s from the first hand-off to
// the last event evaluated, the events lost (handed over but never evaluated), the
// times the producer waited for room, and the alerts recorded against those that
// should have fired.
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

// SharedDatabase is given Fill along with this type; Fill reads url and sets store and area.
struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string area;
};

// Runs a statement on a background context and returns the one value of its row as text. The SQL
// casts to text because the value is scanned into a string. A failed query gives an empty string
// and no error.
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
  // Each insert needs the ID returned by the one before it: network, autonomous system, routing
  // domain, protocol instance, area. The rules are scoped to the network while the events name
  // only the area, so this chain is what ties an event to the rules.
  std::string net = One(s, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  std::string as = One(s, "INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text", Args(net));
  std::string rd = One(s, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'd') RETURNING id::text", Args(as));
  std::string pi = One(s, "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                          "VALUES ($1::uuid, 'ospfv2', '1', 'ipv4') RETURNING id::text", Args(rd));
  env.area = One(s, "INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') RETURNING id::text", Args(pi));
  (void)s.Exec(Context::Background(), "UPDATE alert_rule SET enabled = FALSE");
  // Rules 0 to 9 ask for link_state_changed with new_state down, which every event carries. Rules
  // 10 to 49 each have an event type of their own, such as other_event_10, that no event has, so
  // they are enabled but never match.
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

// The count is cumulative and covers the whole database, whichever session did the work, so only
// the difference of two readings means anything.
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
    // The evaluator gets a store of its own so that its sessions can be closed before the second
    // reading, while env->store stays open to take both readings.
    auto own = bench::OpenStore(env->url, 8, false);
    if (!own) {
      state.SkipWithError(own.error().message().c_str());
      return;
    }
    auto ev = NewEvaluator(**own, nullptr, nullptr, logging::Logger(quiet));
    // evaluate is called directly and Run is never started here, so the rules have to be loaded by
    // hand first.
    ev->reloadRules(Context::Background());
    // PostgreSQL sessions publish their transaction counts with a delay, at most about once a
    // second while busy, so the baseline is read after a longer pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const int64_t before = Commits(*env->store);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ev->evaluate(Context::Background(), batch);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    // The evaluator was built on this store, so it goes before the store is closed.
    ev.reset();
    (*own)->Close();  // the server flushes the closed sessions' counters
    // A server process ends some time after its client disconnects; reading at once could miss its
    // last counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The extra 1 is the first reading's own transaction, which commits after it has read the
    // counter. With 1,000 before and 200 commits by the evaluator, the second reading shows 1,201,
    // and 1,201 - 1,000 - 1 = 200.
    statements += static_cast<double>(Commits(*env->store) - before - 1);
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(kEvents * iters / seconds);
  // A commit stands for a statement here, so several statements inside one transaction would count
  // as one.
  state.counters["queries_per_event"] = benchmark::Counter(statements / (kEvents * iters));
  // Each iteration starts by emptying the table, so this counts the last iteration's rows: 8,191 x
  // 10 = 81,910 when every alert is stored.
  state.counters["alerts_per_batch"] =
      benchmark::Counter(static_cast<double>(std::stoll(One(*env->store, "SELECT count(*)::text FROM alert_instance"))));
}
// Wall time is used because much of the work happens in the database server, outside this thread's
// CPU time.
BENCHMARK(BM_EvaluateBatch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kStormEvents = 100000;
constexpr int kStormRules = 100;
constexpr int kSuppressEvery = 20;

struct StormEnv {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string area;
  // Kept in creation order: rules[i] is the rule for class c{i}, which the suppressions rely on.
  std::vector<std::string> rules;
};

// Spreads i over the last three octets, so each index has its own address: 99,999 gives
// 10.21.134.159. The second octet starts at 20 and would pass 255 from i = 15,466,496.
std::string StormRouter(int i) { return fmt::format("10.{}.{}.{}", 20 + i / 65536, (i / 256) % 256, i % 256); }

Status FillStorm(StormEnv& env) {
  auto st = bench::OpenStore(env.url, 4);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  auto& s = *env.store;
  std::string user = One(s, "SELECT id::text FROM app_user ORDER BY created_at LIMIT 1");
  std::string net = One(s, "INSERT INTO network (name) VALUES ('storm') RETURNING id::text");
  std::string as = One(s, "INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65001) RETURNING id::text", Args(net));
  std::string rd = One(s, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'd') RETURNING id::text", Args(as));
  std::string pi = One(s, "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                          "VALUES ($1::uuid, 'ospfv2', '1', 'ipv4') RETURNING id::text", Args(rd));
  env.area = One(s, "INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') RETURNING id::text", Args(pi));
  (void)s.Exec(Context::Background(), "UPDATE alert_rule SET enabled = FALSE");
  // All the rules share one event type, so the type alone rules none out and only the class
  // condition tells them apart.
  for (int i = 0; i < kStormRules; ++i) {
    store::AlertRule r;
    r.Name = fmt::format("storm rule {}", i);
    r.Severity = "critical";
    r.EventType = "link_state_changed";
    // One rule per interface class: each event meets the conditions of exactly one.
    r.Condition = nlohmann::json{{"new_state", "down"}, {"class", fmt::format("c{}", i)}};
    r.ScopeType = "network";
    r.ScopeID = net;
    r.Enabled = true;
    r.CooldownSecs = 300;
    r.CreatedBy = user;
    if (auto c = s.CreateAlertRule(Context::Background(), r); !c) return c;
    // The ID is read after CreateAlertRule, which has to have filled it in r.
    env.rules.push_back(r.ID);
  }
  for (int i = 0; i < kStormEvents; i += kSuppressEvery) {
    store::AlertSuppression sup{env.rules[static_cast<size_t>(i % kStormRules)], "link:" + StormRouter(i), "bench",
                                std::nullopt, {}, ""};
    if (auto c = s.CreateAlertSuppression(Context::Background(), sup); !c) return c;
  }
  return Ok();
}

void BM_AlertStorm(benchmark::State& state) {
  StormEnv* env = bench::SharedDatabase<StormEnv>(state, "alertstorm", FillStorm);
  if (!env->store) return;
  std::vector<std::vector<store::TopologyEvent>> storm;
  storm.reserve(kStormEvents);
  for (int i = 0; i < kStormEvents; ++i) {
    store::TopologyEvent e;
    e.EventTime = Now();
    e.AreaID = env->area;
    e.EventType = "link_state_changed";
    e.EntityType = "link";
    const std::string a = StormRouter(i);
    e.RouterID = a;
    *e.Detail = {{"router_a", a},        {"router_b", "10.255.0.1"}, {"old_state", "up"},
                 {"new_state", "down"}, {"class", fmt::format("c{}", i % kStormRules)}};
    storm.push_back({std::move(e)});
  }
  // 100,000 - 5,000 = 95,000. This agrees with the number of suppressions only while
  // kSuppressEvery divides kStormEvents, since the loop in FillStorm rounds up and this division
  // rounds down.
  const int expected = kStormEvents - kStormEvents / kSuppressEvery;
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  double seconds = 0, lost = 0, waits = 0, recorded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)env->store->Exec(Context::Background(), "DELETE FROM alert_instance");
    auto own = bench::OpenStore(env->url, 8, false);
    if (!own) {
      state.SkipWithError(own.error().message().c_str());
      return;
    }
    auto ev = NewEvaluator(**own, nullptr, nullptr, logging::Logger(quiet));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::jthread runner([&, ctx = ctx] { ev->Run(ctx); });
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // Enqueue can wait for room, so the producer has its own thread and this one is free to watch
    // progress.
    std::jthread producer([&] {
      for (const auto& batch : storm) ev->Enqueue(batch);
    });
    // Bounded: a storm that has not drained in five minutes counts its remainder lost.
    const auto until = t0 + std::chrono::minutes(5);
    // Polling each millisecond adds about that much to the measured time. If any event is lost the
    // count never reaches the total, and the loop runs to its time limit.
    while (ev->evaluated() < static_cast<uint64_t>(kStormEvents) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    // Cancelling comes before joining the runner, because nothing else here tells Run to end.
    cancel();
    producer.join();
    runner.join();
    // Both threads have ended, so the evaluator's counts and the alert table are final from here
    // on.
    lost += static_cast<double>(kStormEvents) - static_cast<double>(ev->evaluated());
    waits += static_cast<double>(ev->waits());
    recorded += static_cast<double>(std::stoll(One(*env->store, "SELECT count(*)::text FROM alert_instance")));
    // Both threads used the evaluator by reference, so it is destroyed only after they are joined,
    // and still before its store closes.
    ev.reset();
    (*own)->Close();
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  // The full storm is the numerator even when some events were not evaluated, so this figure is to
  // be read beside events_lost.
  state.counters["events_per_s"] = benchmark::Counter(kStormEvents * iters / seconds);
  state.counters["events_lost"] = benchmark::Counter(lost / iters);
  state.counters["producer_waits"] = benchmark::Counter(waits / iters);
  state.counters["alerts_recorded"] = benchmark::Counter(recorded / iters);
  // Fewer recorded than expected means alerts went missing; more means a suppression did not hold
  // or an event fired more than once.
  state.counters["alerts_expected"] = benchmark::Counter(static_cast<double>(expected));
}
BENCHMARK(BM_AlertStorm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::alert
