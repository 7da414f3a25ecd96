// The poller's interface passes against real agents: 8 network namespaces made here,
// each with 50 veth interfaces (their peers in a sink namespace of its own; a little
// traffic out of each, so that every run has rates and buckets) and its own snmpd
// serving IF-MIB from the kernel, reached over a veth (198.18.139.0/27). The store holds 10,000 devices of 50 interfaces, spread over the
// 8 agents. Measured in the poller's own CPU (the process's, not snmpd's or the
// database's):
// - the counter pass, one run a target, batches and buckets a target: goal >= 10,000
//   targets x 50 interfaces every 5 minutes on one core (>= 1,667 rows per CPU-second);
// - the discovery of a 50-interface device: goal <= 20 ms.
// Needs root (namespaces), snmpd and LANTIX_TEST_DATABASE_URL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "internal/bus/noop.h"
#include "internal/snmp/session.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller_counters.h"
#include "internal/snmppoller/poller_discovery.h"

namespace lantix::bench {
namespace {

using namespace std::chrono_literals;
constexpr int kAgents = 8;
constexpr int kInterfaces = 50;
constexpr int kTargets = 10000;
constexpr int kWarmTargets = 400;  // targets with a baseline, run in turn by the pass

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
std::string NS(int k) { return fmt::format("lxbench-snmp-a{}", k); }
std::string Sink(int k) { return fmt::format("lxbench-snmp-p{}", k); }
std::string RootIf(int k) { return fmt::format("lxbsnmp{}", k); }
std::string AgentIP(int k) { return fmt::format("198.18.139.{}", 4 * k + 2); }

double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Agents {
  std::vector<std::unique_ptr<snmp::snmptest::Snmpd>> snmpd;
  std::vector<pid_t> traffic;
  std::vector<std::vector<int>> ifindex;  // per agent, eth1..eth50
  std::string error;

  ~Agents() { Stop(); }
  void Stop() {
    for (pid_t p : traffic) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    traffic.clear();
    snmpd.clear();
    for (int k = 0; k < kAgents; ++k) {
      Sh("ip link del " + RootIf(k));
      Sh("ip netns del " + NS(k));
      Sh("ip netns del " + Sink(k));
    }
  }
  Status Start() {
    if (getuid() != 0 || !snmp::snmptest::SnmpdAvailable()) return Fail(Code::kUnavailable, "needs root and snmpd");
    for (int k = 0; k < kAgents; ++k) {
      // Left by an earlier run that was killed: this program's own names only.
      Sh("ip link del " + RootIf(k));
      Sh("ip netns del " + NS(k));
      Sh("ip netns del " + Sink(k));
      const std::string ns = NS(k);
      const std::string batch = fmt::format("{}/{}.ip", testutil::ScratchDir(), ns),
                        sink_batch = fmt::format("{}/{}.ip", testutil::ScratchDir(), Sink(k));
      {
        std::ofstream f(batch), g(sink_batch);
        f << "link set lo up\n";
        for (int i = 1; i <= kInterfaces; ++i) {
          // A fixed neighbour: the datagrams leave without an ARP exchange.
          f << fmt::format(
              "link add eth{0} type veth peer name eth{0} netns {2}\nlink set eth{0} up\n"
              "addr add 10.{1}.{0}.1/24 dev eth{0}\nneigh add 10.{1}.{0}.2 lladdr 02:00:00:00:00:01 dev eth{0} nud "
              "permanent\n",
              i, 100 + k, Sink(k));
          g << fmt::format("link set eth{} up\n", i);
        }
      }
      if (Sh("ip netns add " + ns) != 0 || Sh("ip netns add " + Sink(k)) != 0 ||
          Sh(fmt::format("ip -n {} -batch {}", ns, batch)) != 0 ||
          Sh(fmt::format("ip -n {} -batch {}", Sink(k), sink_batch)) != 0)
        return Fail(Code::kUnavailable, "namespace " + ns);
      std::remove(batch.c_str());
      std::remove(sink_batch.c_str());
      for (const std::string& c :
           {fmt::format("ip link add {} type veth peer name mgmt0 netns {}", RootIf(k), ns),
            fmt::format("ip addr add 198.18.139.{}/30 dev {}", 4 * k + 1, RootIf(k)),
            fmt::format("ip link set {} up", RootIf(k)), fmt::format("ip -n {} addr add {}/30 dev mgmt0", ns, AgentIP(k)),
            fmt::format("ip -n {} link set mgmt0 up", ns)})
        if (Sh(c) != 0) return Fail(Code::kUnavailable, c);
      std::vector<int> idx;
      for (int i = 1; i <= kInterfaces; ++i) {
        FILE* p = popen(fmt::format("ip netns exec {} cat /sys/class/net/eth{}/ifindex", ns, i).c_str(), "r");
        int v = 0;
        if (!p || fscanf(p, "%d", &v) != 1) v = 0;
        if (p) pclose(p);
        if (v <= 0) return Fail(Code::kUnavailable, "ifindex");
        idx.push_back(v);
      }
      ifindex.push_back(std::move(idx));
      snmp::snmptest::SnmpdOptions o;
      o.Netns = ns;
      o.Address = AgentIP(k);
      o.Port = 161;
      auto d = snmp::snmptest::StartSnmpd(o);
      if (!d) return Fail(d.error());
      snmpd.push_back(std::move(*d));
      // One datagram a second out of each dummy, for an hour at most.
      const std::string script = fmt::format(
          "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\nend=time.time()+3600\n"
          "while time.time()<end:\n for i in range(1,{}):\n  s.sendto(b'x'*100,('10.{}.%d.2'%i,9))\n time.sleep(1)\n",
          kInterfaces + 1, 100 + k);
      pid_t pid = fork();
      if (pid == 0) {
        execl("/usr/bin/ip", "ip", "netns", "exec", ns.c_str(), "python3", "-c", script.c_str(), nullptr);
        _exit(127);
      }
      if (pid < 0) return Fail(Code::kUnavailable, "fork");
      traffic.push_back(pid);
    }
    return Ok();
  }
};

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  Agents agents;
  std::vector<std::string> devices;  // target t polls agent t % kAgents
  std::vector<std::unique_ptr<snmp::client::Session>> sessions;
};

Status Fill(Env& e) {
  if (auto st = e.agents.Start(); !st) return st;
  auto s = OpenStore(e.url, 4);
  if (!s) return Fail(s.error());
  e.store = std::move(*s);
  auto bg = Context::Background();
  auto r = e.store->Exec(
      bg,
      "WITH n AS (INSERT INTO network (name, counters_enabled, counters_interval_minutes) VALUES ('bench', true, 5) "
      "RETURNING id), a AS (INSERT INTO autonomous_system (network_id, asn, name) SELECT id, 65000, 'core' FROM n "
      "RETURNING id), d AS (INSERT INTO routing_domain (as_id, name, type) SELECT id, 'rd', 'global' FROM a "
      "RETURNING id), p AS (INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
      "SELECT id, 'ospfv2', '1' FROM d RETURNING id) "
      "INSERT INTO area (protocol_instance_id, area_id, area_type) SELECT id, '0.0.0.0', 'normal' FROM p");
  if (!r) return Fail(r.error());
  r = e.store->Exec(bg,
                    "INSERT INTO device (router_id, hostname) SELECT ('10.200.0.0'::inet + g), 'r' || g "
                    "FROM generate_series(0, $1 - 1) g",
                    store::postgres::Args(kTargets));
  if (!r) return Fail(r.error());
  // Agent k's ifIndexes, as one array a agent.
  for (int k = 0; k < kAgents; ++k) {
    std::vector<int64_t> idx(e.agents.ifindex[k].begin(), e.agents.ifindex[k].end());
    r = e.store->Exec(bg,
                      "INSERT INTO interface (device_id, area_id, if_index, if_name, speed_mbps, ip_address) "
                      "SELECT d.id, (SELECT id FROM area LIMIT 1), x.idx, 'eth' || x.n, 1000, "
                      "('10.' || (100 + $1) || '.' || x.n || '.1')::inet FROM device d "
                      "CROSS JOIN unnest($2::bigint[]) WITH ORDINALITY AS x(idx, n) "
                      "WHERE d.hostname LIKE 'r%' AND (d.router_id - '10.200.0.0'::inet) % $3 = $1",
                      store::postgres::Args(k, idx, kAgents));
    if (!r) return Fail(r.error());
  }
  (void)e.store->Exec(bg, "ANALYZE");
  auto rows = e.store->Query(bg,
                             "SELECT id::text FROM device WHERE hostname LIKE 'r%' "
                             "ORDER BY router_id - '10.200.0.0'::inet");
  if (!rows) return Fail(rows.error());
  for (store::postgres::Row row : *rows) e.devices.emplace_back(row.Text(0));
  for (int k = 0; k < kAgents; ++k) {
    snmp::client::Settings st;
    st.Target = AgentIP(k);
    st.Port = 161;
    st.Timeout = 2000ms;
    st.Retries = 1;
    st.Community = "public";
    auto sess = snmp::client::Session::New(st);
    if (auto c = sess->Connect(bg); !c) return Fail(c.error());
    e.sessions.push_back(std::move(sess));
  }
  return Ok();
}

Env* g_env = nullptr;  // for the namespaces' removal at the end

Env* Shared(benchmark::State& state) {
  return g_env = SharedDatabase<Env>(state, "snmppoller_lab_bench", Fill);
}

logging::Logger Quiet() {
  logging::Options o;
  o.level = logging::Level::kError;
  return logging::Logger(o);
}

std::unique_ptr<snmppoller::targetState> StateOf(Env& e, int t) {
  auto p = std::make_unique<snmppoller::targetState>();
  snmppoller::targetState& ts = *p;
  ts.target.DeviceID = e.devices[t];
  ts.target.RouterID = fmt::format("10.200.{}.{}", t / 256, t % 256);
  ts.target.Hostname = AgentIP(t % kAgents);
  if (auto l = e.store->ListInterfacesByDevice(Context::Background(), e.devices[t]))
    ts.cachedIfaces = snmppoller::cacheIfaces(std::move(*l));
  return p;
}

void BM_CounterPassOverAgents(benchmark::State& state) {
  Env* e = Shared(state);
  if (!e->store) return;
  bus::Noop nb;
  auto log = Quiet();
  const auto bg = Context::Background();
  // The targets in turn, each with its baseline taken first (a first run has no rates).
  std::vector<std::unique_ptr<snmppoller::targetState>> ts;
  Time at = Now();
  for (int t = 0; t < kWarmTargets; ++t) {
    ts.push_back(StateOf(*e, t * (kTargets / kWarmTargets)));
    (void)snmppoller::collectCounters(bg, *e->store, nb, log, *e->sessions[(t * (kTargets / kWarmTargets)) % kAgents],
                                      *ts.back(), at);
  }
  // Every run is 5 minutes after the target's last one; the counters grew meanwhile.
  std::this_thread::sleep_for(1100ms);
  size_t next = 0, rows = 0, with_rates = 0;
  int64_t runs = 0;
  const double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    const size_t t = next++ % ts.size();
    if (t == 0) at += 300s;
    auto r = snmppoller::collectCounters(bg, *e->store, nb, log,
                                         *e->sessions[(t * (kTargets / kWarmTargets)) % kAgents], *ts[t], at);
    if (r.answered != kInterfaces) {
      state.SkipWithError("not every interface answered");
      break;
    }
    rows += static_cast<size_t>(r.answered);
    with_rates += ts[t]->lastTraffic.size();
    ++runs;
  }
  const double cpu = ProcessCPUSeconds() - cpu0;
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  state.counters["rows_per_cpu_second"] = cpu > 0 ? static_cast<double>(rows) / cpu : 0;
  state.counters["rows_with_rates"] = static_cast<double>(with_rates) / static_cast<double>(rows ? rows : 1);
  state.counters["goal_rows_per_cpu_second"] = kTargets * kInterfaces / 300.0;
  // Buckets written by the measured runs (this hour's, for the warm targets).
  if (auto b = e->store->QueryRow(bg, "SELECT count(*)::text FROM utilization_history")) {
    state.counters["bucket_rows"] = std::stod(std::string((*b)[0].Text(0)));
  }
}
BENCHMARK(BM_CounterPassOverAgents)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Discovery50(benchmark::State& state) {
  Env* e = Shared(state);
  if (!e->store) return;
  auto log = Quiet();
  const auto bg = Context::Background();
  auto ts = StateOf(*e, 1);
  int found = 0;
  const double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) found = snmppoller::discoverInterfaces(bg, *e->store, log, *e->sessions[1], *ts);
  const double cpu = ProcessCPUSeconds() - cpu0;
  if (found != kInterfaces) state.SkipWithError(fmt::format("discovered {} interfaces", found).c_str());
  state.counters["cpu_ms_per_discovery"] = state.iterations() ? cpu * 1e3 / static_cast<double>(state.iterations()) : 0;
  state.counters["goal_cpu_ms"] = 20;
}
BENCHMARK(BM_Discovery50)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace lantix::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (lantix::bench::g_env) lantix::bench::g_env->agents.Stop();
  return 0;
}
