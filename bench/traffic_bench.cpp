// The traffic store and the counter pass: latest-stats batches (one poll's 50 rows, and
// a full 3,640-row statement), the bucket statement of one poll, the congestion report
// over 1,000 interfaces x 168 hours, and one counter run of a 50-interface target
// (an in-memory agent, the real store). Needs the PostgreSQL server of
// LANTIX_TEST_DATABASE_URL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "internal/bus/bus.h"
#include "internal/snmppoller/poller_counters.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 20;
constexpr int kPerDevice = 50;

struct Env {
  std::string admin, url, area;
  std::unique_ptr<Store> store;
  std::vector<std::string> devices;
  std::vector<std::vector<std::string>> ifaces;  // per device
};

Status Build(Env& e) {
  auto bg = Context::Background();
  auto s = bench::OpenStore(e.url, 4);
  if (!s) return Fail(s.error());
  e.store = std::move(*s);
  auto one = [&](std::string_view sql, const Args& args) -> Result<std::string> {
    auto rows = e.store->QueryRow(bg, sql, args);
    if (!rows) return Fail(rows.error());
    return std::string((*rows)[0].Text(0));
  };
  auto net = one("INSERT INTO network (name) VALUES ('bench') RETURNING id::text", Args());
  if (!net) return Fail(net.error());
  auto as = one("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text",
                Args(*net));
  if (!as) return Fail(as.error());
  auto rd = one("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') RETURNING id::text", Args(*as));
  if (!rd) return Fail(rd.error());
  auto pi = one("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                "VALUES ($1::uuid, 'ospfv2', '1') RETURNING id::text",
                Args(*rd));
  if (!pi) return Fail(pi.error());
  auto area = one("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') RETURNING id::text",
                  Args(*pi));
  if (!area) return Fail(area.error());
  e.area = *area;
  for (int d = 0; d < kDevices; ++d) {
    auto dev = one("INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text",
                   Args(fmt::format("198.18.{}.1", d), fmt::format("r{}", d)));
    if (!dev) return Fail(dev.error());
    e.devices.push_back(*dev);
    if (auto t = e.store->Exec(bg, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                               Args(*dev, e.area));
        !t)
      return Fail(t.error());
    auto rows = e.store->Query(bg,
                               "INSERT INTO interface (device_id, if_index, if_name, speed_mbps) "
                               "SELECT $1::uuid, g, 'eth' || g, 1000 FROM generate_series(1, $2::int) g "
                               "RETURNING id::text",
                               Args(*dev, kPerDevice));
    if (!rows) return Fail(rows.error());
    std::vector<std::string> ids;
    for (Row r : *rows) ids.push_back(std::string(r.Text(0)));
    e.ifaces.push_back(std::move(ids));
  }
  // 168 hourly buckets per interface, some of them hot.
  if (auto t = e.store->Exec(bg,
                             "INSERT INTO utilization_history (interface_id, device_id, bucket_time, max_util, avg_util, "
                             "samples) SELECT i.id, i.device_id, date_trunc('hour', NOW()) - make_interval(hours => h), "
                             "(i.if_index * 7 + h) % 100, (i.if_index * 3 + h) % 60, 12 FROM interface i "
                             "JOIN device_area_membership m ON m.device_id = i.device_id, generate_series(1, 168) h "
                             "WHERE m.area_id = $1::uuid",
                             Args(e.area));
      !t)
    return Fail(t.error());
  (void)e.store->Exec(bg, "ANALYZE utilization_history");
  return Ok();
}

Env* Shared(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "traffic_bench", Build); }

std::vector<InterfaceStats> Rows(Env& e, size_t n, int64_t base) {
  std::vector<InterfaceStats> out;
  for (size_t k = 0; k < n; ++k) {
    const size_t d = (k / kPerDevice) % kDevices, i = k % kPerDevice;
    InterfaceStats s;
    s.InterfaceID = e.ifaces[d][i];
    s.DeviceID = e.devices[d];
    s.IfIndex = static_cast<int>(i + 1);
    s.CollectedAt = Now();
    s.InOctets = base + static_cast<int64_t>(k);
    s.OutOctets = base;
    s.InRateBps = 1e6;
    s.OutRateBps = 2e6;
    s.UtilizationPct = 0.2;
    s.SpeedMbps = 1000;
    out.push_back(s);
  }
  return out;
}

void BM_UpsertLatestStatsBatch(benchmark::State& state) {
  Env* e = Shared(state);
  if (!e->store) return;
  const size_t n = static_cast<size_t>(state.range(0));
  int64_t base = 0;
  for (auto _ : state) {
    auto rows = Rows(*e, n, base += 1000);
    if (auto st = e->store->UpsertLatestStatsBatch(Context::Background(), rows); !st)
      state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_UpsertLatestStatsBatch)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsertUtilizationBuckets(benchmark::State& state) {
  Env* e = Shared(state);
  if (!e->store) return;
  std::vector<UtilizationSample> samples;
  for (int i = 0; i < kPerDevice; ++i)
    samples.push_back({e->ifaces[0][i], e->devices[0], 12.5, {.InBps = 1000000, .OutBps = 2000000}});
  for (auto _ : state)
    if (auto st = e->store->UpsertUtilizationBuckets(Context::Background(), samples); !st)
      state.SkipWithError(st.error().message().c_str());
  state.SetItemsProcessed(state.iterations() * kPerDevice);
}
BENCHMARK(BM_UpsertUtilizationBuckets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CongestionReport(benchmark::State& state) {
  Env* e = Shared(state);
  if (!e->store) return;
  size_t hotspots = 0;
  for (auto _ : state) {
    auto r = e->store->GetCongestionReport(Context::Background(), {e->area}, Now() - 168h - 30min, 80);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    hotspots = r->Hotspots.size();
  }
  state.counters["hotspots"] = static_cast<double>(hotspots);
}
BENCHMARK(BM_CongestionReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// An agent that answers every counter GET from memory, the counters growing each run.
class MemoryAgent final : public snmp::client::SNMPClient {
 public:
  uint64_t tick = 1;
  Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>& oids) override {
    snmp::client::Packet p;
    p.Variables.reserve(oids.size());
    for (const auto& o : oids)
      p.Variables.push_back({o, snmp::client::ber::kCounter64, tick * 1000000});
    return p;
  }
  Status BulkWalk(const Context&, const std::string&, const snmp::client::WalkFunc&) override { return Ok(); }
};

class NullBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view, std::string_view) override { return Ok(); }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kUnavailable, "none");
  }
  void Close() override {}
};

void BM_CounterRun50(benchmark::State& state) {
  Env* e = Shared(state);
  if (!e->store) return;
  MemoryAgent agent;
  NullBus nb;
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  logging::Logger log(quiet);
  snmppoller::targetState ts;
  ts.target.DeviceID = e->devices[1];
  ts.target.RouterID = "198.18.1.1";
  ts.target.Hostname = "198.18.1.1";
  // The names discovery leaves for the layer-2 run, as a switch reports them.
  for (int i = 1; i <= kPerDevice; ++i) {
    ts.cachedIfNames[i] = fmt::format("Gi1/0/{}", i);
    ts.cachedIfDescrs[i] = fmt::format("GigabitEthernet1/0/{}", i);
  }
  Time at = Now();
  for (auto _ : state) {
    ++agent.tick;
    at += 300s;
    auto r = snmppoller::collectCounters(Context::Background(), *e->store, nb, log, agent, ts, at);
    if (r.answered != kPerDevice) state.SkipWithError("not every interface answered");
  }
  state.SetItemsProcessed(state.iterations() * kPerDevice);
  // The target's own state: caches, names and baselines.
  size_t bytes = ts.cachedIfaces.capacity() * sizeof(snmppoller::cachedIface) +
                 ts.prevStats.size() * (sizeof(snmppoller::counterSnapshot) + 36 + 64) +
                 ts.lastTraffic.capacity() * sizeof(bus::InterfaceTraffic);
  for (const auto& i : ts.cachedIfaces) bytes += i.ID.capacity() + i.IfName.capacity();
  for (const auto& t : ts.lastTraffic) bytes += t.IfName.capacity();
  // Map nodes: the value, the key and about four words of tree links and colour.
  for (const auto* m : {&ts.cachedIfNames, &ts.cachedIfDescrs})
    for (const auto& [k, v] : *m) bytes += sizeof(std::string) + sizeof(k) + 32 + (v.capacity() > 15 ? v.capacity() + 1 : 0);
  state.counters["state_bytes_per_iface"] = static_cast<double>(bytes) / kPerDevice;
}
BENCHMARK(BM_CounterRun50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::store::postgres

