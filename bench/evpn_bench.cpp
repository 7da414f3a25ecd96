// The EVPN MAC/IP count aggregator at 100,000 MACs per member: announcing, repeating,
// withdrawing, the End-of-RIB sweep, the memory a member's MAC set holds, and the
// flush of many changed members into PostgreSQL, batched and not.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include "bench/bench_db.h"
#include "internal/engine/bgp_evpn.h"

namespace lantix {
namespace {

using store::postgres::Args;
using store::postgres::Store;

// Sizes the shared MAC list, and through it the items per iteration and the divisor of
// bytes_per_mac, so the announce, repeat, withdraw and sweep benchmarks all scale together when it
// changes.
constexpr size_t kMACs = 100000;

// Fill reads url and sets the rest but admin. A null store means the database is not usable, so
// each benchmark tests it before touching as_id or target.
struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string as_id, target;
};

// Expects one row with one text column, which is why the callers end their statements with
// id::text. A failed query and a failed scan both come back as the error.
Result<std::string> One(Store& s, std::string_view sql, const Args& args = Args()) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto st = rows->Scan(v); !st) return Fail(st.error());
  return v;
}

// The inserts run in dependency order: network, autonomous system, routing domain, target. Each
// takes the id returned by an earlier one as text and casts it back to uuid.
Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 8);
  if (!s) return Fail(s.error());
  // The store moves into env before the reference is taken, so st refers to the object that env
  // keeps for the benchmarks.
  env.store = std::move(*s);
  Store& st = *env.store;
  auto net = One(st, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!net) return Fail(net.error());
  auto as = One(st, "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65000, 'a') "
                    "RETURNING id::text", Args(*net));
  if (!as) return Fail(as.error());
  env.as_id = *as;
  auto rd = One(st, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'rd') RETURNING id::text", Args(*as));
  if (!rd) return Fail(rd.error());
  auto t = One(st, "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ('bench', "
                   "'127.0.0.1', $1::uuid, $2::uuid) RETURNING id::text", Args(*as, *rd));
  if (!t) return Fail(t.error());
  env.target = *t;
  return Ok();
}

// Raising the level to errors keeps routine log lines from adding their cost to the timings.
logging::Logger Quiet() {
  logging::Options o;
  o.level = logging::Level::kError;
  return logging::Logger(o);
}

Env* Database(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "evpnbench", Fill); }

// Writes i as the last four bytes, so the addresses are distinct: index 0 gives 02:00:00:00:00:00
// and index 99,999 (0x1869f) gives 02:00:00:01:86:9f.
std::vector<std::string> MACs(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(fmt::format("02:00:{:02x}:{:02x}:{:02x}:{:02x}", (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255));
  return out;
}

// Built on the first call and kept until the process ends, so the reference stays valid. Callers
// fetch it before their loop, which keeps the formatting out of the timings.
const std::vector<std::string>& SharedMACs() {
  static const auto macs = MACs(kMACs);
  return macs;
}

// Announces the member's 100,000 MACs (half with an IP) into a fresh aggregator.
void BM_EVPNAggAnnounce(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  const auto& macs = SharedMACs();
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Heap bytes in use before the aggregator exists, so the later difference covers the
    // aggregator object as well as its MAC set.
    const size_t before = mallinfo2().uordblks;
    auto agg = std::make_unique<engine::evpnAggTap>(*env->store, Quiet());
    state.ResumeTiming();
    for (size_t i = 0; i < macs.size(); ++i)
      agg->addMAC(env->target, "10.0.0.1:1", "10.0.0.1", env->as_id, 5010, macs[i], i % 2 ? "10.1.0.1" : "", 1);
    state.PauseTiming();
    // Must be read before the reset, while the full set is still held.
    bytes = mallinfo2().uordblks - before;
    // Destroyed with the timer stopped, so the next iteration starts without this one's memory and
    // the teardown is not counted.
    agg.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(macs.size()));
  // Bytes is overwritten in each round, so this is the last iteration's figure: 12,000,000 bytes
  // would show as 120 per MAC.
  state.counters["bytes_per_mac"] = static_cast<double>(bytes) / static_cast<double>(macs.size());
}
BENCHMARK(BM_EVPNAggAnnounce)->Unit(benchmark::kMillisecond);

// Repeats, then withdraws, every MAC of a full member.
void BM_EVPNAggRepeatAndWithdraw(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  const auto& macs = SharedMACs();
  const bool withdraw = state.range(0) == 1;
  engine::evpnAggTap agg(*env->store, Quiet());
  // Filled before the loop, so the repeat case meets only MACs the member already has, announced
  // with the same arguments.
  for (const auto& m : macs) agg.addMAC(env->target, "10.0.0.1:1", "10.0.0.1", env->as_id, 5010, m, "", 1);
  for (auto _ : state) {
    if (withdraw) {
      for (const auto& m : macs) agg.removeMAC(env->target, "10.0.0.1:1", "10.0.0.1", m);
      state.PauseTiming();
      // Puts the MACs back untimed. Without this the second iteration would withdraw from a member
      // that no longer holds them.
      for (const auto& m : macs) agg.addMAC(env->target, "10.0.0.1:1", "10.0.0.1", env->as_id, 5010, m, "", 1);
      state.ResumeTiming();
    } else {
      for (const auto& m : macs) agg.addMAC(env->target, "10.0.0.1:1", "10.0.0.1", env->as_id, 5010, m, "", 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(macs.size()));
}
BENCHMARK(BM_EVPNAggRepeatAndWithdraw)->Arg(0)->Arg(1)->ArgName("withdraw")->Unit(benchmark::kMillisecond);

// End-of-RIB: every MAC of a full member came from the earlier session.
void BM_EVPNAggReconcile(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  const auto& macs = SharedMACs();
  engine::evpnAggTap agg(*env->store, Quiet());
  for (auto _ : state) {
    state.PauseTiming();
    // The sweep takes these MACs away, so each iteration announces them again first, with 1 as the
    // last argument.
    for (const auto& m : macs) agg.addMAC(env->target, "10.0.0.1:1", "10.0.0.1", env->as_id, 5010, m, "", 1);
    state.ResumeTiming();
    // The 2 is newer than the 1 the MACs were announced with, so all 100,000 count as left over
    // from the earlier session.
    agg.reconcileTarget(env->target, 2);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(macs.size()));
}
BENCHMARK(BM_EVPNAggReconcile)->Unit(benchmark::kMillisecond);

// One window's flush of `members` changed members, `batch` members per write statement
// (1: a statement for each member, close to writing them one at a time).
void BM_EVPNAggFlush(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  const int members = static_cast<int>(state.range(0));
  engine::evpnAggTap agg(*env->store, Quiet());
  agg.setFlushBatch(static_cast<size_t>(state.range(1)));
  // Rises by one per iteration and goes into both the MAC text and the last argument, so no round
  // repeats an announcement of the one before.
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < members; ++i) {
      const std::string pe = fmt::format("10.{}.{}.1", i / 250, i % 250);
      // The address also forms the route distinguisher, which keeps the members apart. Each gains
      // one new MAC text per round (m1, then m2), so the flush finds all of them changed.
      agg.addMAC(env->target, pe + ":1", pe, env->as_id, 5010, fmt::format("m{}", round), "", round);
    }
    state.ResumeTiming();
    // The only timed step; the announcements that prepare it run with the timer paused.
    agg.flush(Context::Background());
  }
  state.SetItemsProcessed(state.iterations() * members);
}
BENCHMARK(BM_EVPNAggFlush)
    ->ArgNames({"members", "batch"})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 1000})
    ->Args({10000, 1})
    ->Args({10000, 1000})
    ->Args({10000, 10000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix
