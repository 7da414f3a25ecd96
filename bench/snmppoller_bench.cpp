// The SNMP poller at 10,000 targets: the synchronisation of unchanged targets (and its
// statement count), the loop state per target, and the scheduling cost of polling them
// every 5 minutes with the stand-in pass, on virtual time with agents that answer at
// once. Goals: sync <= 100 ms, <= 4 KB per target, <= 2 % of a core in scheduling.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <ctime>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/base/base64.h"
#include "internal/bus/noop.h"
#include "internal/crypto/encryptor.h"
#include "internal/snmppoller/poller.h"

namespace lantix::bench {
namespace {

using namespace std::chrono_literals;
const int kTargets = lantix::bench::Sized(10000, 500);

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
};

Env* Database(benchmark::State& state) {
  return SharedDatabase<Env>(state, "snmppoller_bench", [](Env& e) -> Status {
    auto st = OpenStore(e.url, 8);
    if (!st) return Fail(st.error());
    e.store = std::move(*st);
    auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x42)));
    if (!enc) return Fail(enc.error());
    e.store->SetEncryptor(*enc);
    // One network, one area, 10,000 routers of it with a target each.
    auto r = e.store->Exec(
        Context::Background(),
        "WITH n AS (INSERT INTO network (name, counters_enabled, counters_interval_minutes) VALUES ('bench', true, 5) "
        "RETURNING id), a AS (INSERT INTO autonomous_system (network_id, asn, name) SELECT id, 65000, 'core' FROM n "
        "RETURNING id), d AS (INSERT INTO routing_domain (as_id, name, type) SELECT id, 'rd', 'global' FROM a "
        "RETURNING id), p AS (INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
        "SELECT id, 'ospfv2', '1' FROM d RETURNING id) "
        "INSERT INTO area (protocol_instance_id, area_id, area_type) SELECT id, '0.0.0.0', 'normal' FROM p");
    if (!r) return Fail(r.error());
    r = e.store->Exec(Context::Background(),
                      "INSERT INTO device (router_id, hostname) SELECT ('10.200.0.0'::inet + g), 'r' || g "
                      "FROM generate_series(1, $1) g",
                      store::postgres::Args(kTargets));
    if (!r) return Fail(r.error());
    r = e.store->Exec(Context::Background(),
                      "INSERT INTO device_area_membership (device_id, area_id) SELECT d.id, (SELECT id FROM area LIMIT 1) "
                      "FROM device d WHERE d.hostname LIKE 'r%'");
    if (!r) return Fail(r.error());
    r = e.store->Exec(Context::Background(),
                      "INSERT INTO snmp_target (device_id, hostname, version, community, enabled) "
                      "SELECT id, host(router_id), 'v2c', '', true FROM device WHERE hostname LIKE 'r%'");
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Agents that answer at once: the bench measures the poller, not the network.
class Instant final : public snmppoller::PollSession, public snmp::client::SNMPClient {
 public:
  Status Connect(const Context&) override { return Ok(); }
  snmp::client::SNMPClient& Client() override { return *this; }
  Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>& oids) override {
    snmp::client::Packet p;
    p.Variables.push_back({oids.at(0), snmp::client::ber::kOctetString, std::string("r")});
    return p;
  }
  Status BulkWalk(const Context&, const std::string&, const snmp::client::WalkFunc&) override { return Ok(); }
};

// Store writes of the polls are real; only the SNMP answers are instant.
std::unique_ptr<snmppoller::Poller> NewPoller(Env& e, std::shared_ptr<FakeClock> clock, bus::MessageBus& mb) {
  snmppoller::Options o;
  o.clock = std::move(clock);
  o.executor = snmppoller::NewInlineExecutor();
  o.sessions = [](const store::SNMPTarget&, const store::Network*) -> Result<std::unique_ptr<snmppoller::PollSession>> {
    return std::make_unique<Instant>();
  };
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  auto p = std::make_unique<snmppoller::Poller>(*e.store, mb, nullptr, snmppoller::PollerConfig{},
                                                logging::Logger(quiet), std::move(o));
  p->SetRecordPollTimes(false);
  return p;
}

int64_t Statements(Env& e) {
  auto r = e.store->QueryRow(Context::Background(),
                             "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()");
  int64_t n = 0;
  if (r) (void)r->Scan(n);
  return n;
}

void BM_SyncUnchanged(benchmark::State& state) {
  Env* e = Database(state);
  if (!e->store) return;
  bus::Noop mb;
  auto clock = std::make_shared<FakeClock>(Now());
  auto p = NewPoller(*e, clock, mb);
  const Context bg = Context::Background();
  p->syncTargets(bg);  // starts the 10,000 loops
  int64_t before = Statements(*e);
  int64_t runs = 0;
  for (auto _ : state) {
    p->syncTargets(bg);
    ++runs;
  }
  state.counters["loops"] = static_cast<double>(p->RunningLoops());
  // The share of one synchronisation that is the target listing alone.
  const auto l0 = std::chrono::steady_clock::now();
  auto listed = e->store->ListEnabledSNMPTargets(bg);
  state.counters["list_targets_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - l0).count();
  if (!listed) state.SkipWithError(listed.error().message().c_str());
  state.counters["transactions_per_sync"] = static_cast<double>(Statements(*e) - before) / std::max<int64_t>(runs, 1);
}
BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(5, 1));

// Heap per target: the loops and their records, measured by the allocator around the
// first synchronisation (the snapshots of networks and devices included).
void BM_LoopStatePerTarget(benchmark::State& state) {
  Env* e = Database(state);
  if (!e->store) return;
  for (auto _ : state) {
    bus::Noop mb;
    auto clock = std::make_shared<FakeClock>(Now());
    auto p = NewPoller(*e, clock, mb);
    const size_t before = mallinfo2().uordblks;
    p->syncTargets(Context::Background());
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_target"] = static_cast<double>(after - before) / kTargets;
  }
}
BENCHMARK(BM_LoopStatePerTarget)->Unit(benchmark::kMillisecond)->Iterations(1);

// Ten minutes of virtual time (two counter polls per target): the process CPU per
// virtual second, as a share of one core. It includes the client side of the polls'
// store writes, so it bounds the scheduling cost from above.
void BM_SchedulingShareOfACore(benchmark::State& state) {
  Env* e = Database(state);
  if (!e->store) return;
  for (auto _ : state) {
    bus::Noop mb;
    auto clock = std::make_shared<FakeClock>(Now());
    auto p = NewPoller(*e, clock, mb);
    p->syncTargets(Context::Background());
    timespec t0{}, t1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    const auto wall0 = std::chrono::steady_clock::now();
    for (int m = 0; m < 10; ++m) clock->Advance(1min);
    const auto wall = std::chrono::steady_clock::now() - wall0;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    const double cpu = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    state.counters["process_cpu_s"] = cpu;
    state.counters["core_share_pct_incl_store_client"] = cpu / 600.0 * 100.0;
    state.counters["wall_s"] = std::chrono::duration<double>(wall).count();
  }
}
BENCHMARK(BM_SchedulingShareOfACore)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace lantix::bench
