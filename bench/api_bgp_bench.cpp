// The built `lantix api` (LANTIX_BINARY) over a BGP table seeded by SQL: one router R
// with two iBGP sessions that each carry 1,000,000 prefixes (the first the best path of
// every one), the same table in history since an hour before the instant asked, and a
// best-path history of 1,000,000 prefixes over some 300,000 AS paths; R joined to E1
// and E2 in one OSPF area. Measured: sixteen impact summaries at the instant, the
// widest AS-flow graph, R's failure evaluated, and the failure assessment of every
// BGP peer, live and at the instant. Each benchmark
// starts a process of its own, so that its memory is its own, and reads its VmRSS and
// VmHWM from /proc. Needs LANTIX_TEST_DATABASE_URL and LANTIX_TEST_NATS_URL, as
// scripts/test sets them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_api.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;

constexpr char kInitialPassword[] = "Initial-Adm1n!";
constexpr char kPassword[] = "Bgp-bench-Adm1n!";

const int64_t kPrefixes = bench::Sized<int64_t>(1000000, 20000);

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The output of a script through psql on `url`, trimmed; "ERROR" in it on failure.
std::string Psql(const std::string& url, const std::string& sql) {
  std::string out = testutil::CommandOutput("psql " + Quote(url) + " -v ON_ERROR_STOP=1 -Atqc " + Quote(sql) + " 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A line of /proc/<pid>/status in MiB, or -1.
double ProcMiB(pid_t pid, const char* key) { return bench::StatusMiBOf(std::to_string(pid), key); }

void ResetProcPeak(pid_t pid) { bench::ResetPeakOf(std::to_string(pid)); }

using bench::Answer;

// One request on a connection of its own, read to its end.
Answer Call(int port, const std::string& method, const std::string& path, const std::string& cookie = "",
            const std::string& body = "") {
  Answer a;
  const auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string req = method + " /api/v1" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    bench::ExchangeToClose(fd, req, a);
  }
  if (fd >= 0) close(fd);
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return a;
}

struct Process : bench::APIProcess {
  std::string cookie, as_id, peer, at, pi, router;
  double idle_mb = 0;
};

// The table, as the file's head says; `error` says what failed.
void Seed(Process& p) {
  const std::string prefix = "set_masklen('16.0.0.0'::inet + (g * 256), 24)::cidr";
  const std::string n = std::to_string(kPrefixes);
  p.at = "2026-06-01T12:00:00Z";
  const std::string from = "2026-06-01T11:00:00Z";
  std::string ids = Psql(
      p.db,
      "WITH n AS (INSERT INTO network (name) VALUES ('bgp') RETURNING id), "
      "a AS (INSERT INTO autonomous_system (network_id, asn, name) SELECT id, 64997, 'bgp' FROM n RETURNING id) "
      "SELECT id::text FROM a");
  p.as_id = ids;
  std::string out = Psql(
      p.db,
      fmt::format(
          "INSERT INTO routing_domain (as_id, name) VALUES ('{0}', 'global');"
          "INSERT INTO device (router_id, hostname) VALUES ('10.255.0.1', 'r'), ('10.255.0.3', 'e1'), "
          "('10.255.0.4', 'e2');"
          "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, address_family) "
          "SELECT d.id, '{0}', ip::inet, 64997, 'ibgp', 'up', 'bmp', 'ipv4' FROM device d, "
          "unnest(ARRAY['10.255.0.3', '10.255.0.4']) ip WHERE d.hostname = 'r';"
          "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, is_best, "
          "origin_as) SELECT p.id, {1}, p.peer_ip, '65100 65000', 2, 'igp', 100, p.peer_ip = '10.255.0.3', 65000 "
          "FROM bgp_peer p, generate_series(0, {2} - 1) g;"
          "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
          "peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, is_best, origin_as, "
          "change_hash, record_origin, valid_from) SELECT '{0}', (SELECT id FROM routing_domain), p.device_id, "
          "p.peer_ip, 'ipv4', 64997, 'ibgp', e.prefix, 0, e.next_hop, e.as_path, e.as_path_len, e.origin, "
          "e.local_pref, e.is_best, e.origin_as, 0, 'seed', '{3}' FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = "
          "e.peer_id;"
          "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state, "
          "peer_id, origin, valid_from) SELECT device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
          "'up', id, 'seed', '{3}' FROM bgp_peer;"
          // The wide best-path history of e1: group k = g % 400,000 (as the analytics
          // benchmark's wide table).
          "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, origin_as, "
          "as_path, source, change_hash, valid_from, as_path_asns) SELECT '{0}', (SELECT id FROM routing_domain), "
          "{1}, (SELECT id FROM device WHERE hostname = 'e1'), '198.18.1.1', o, array_to_string(a, ' '), "
          "'inferred', 0, '{3}', a FROM (SELECT g, 100000 + k % 40000 AS o, ARRAY[100 + k % 8, 1000 + (k / 8) % "
          "400] || CASE WHEN k % 2 = 1 THEN ARRAY[3000 + k % 97] ELSE ARRAY[]::bigint[] END || CASE WHEN k % 3 = 0 "
          "THEN ARRAY[5000 + k % 31] ELSE ARRAY[]::bigint[] END || ARRAY[100000 + k % 40000] AS a FROM (SELECT g, "
          "g % 400000 AS k FROM generate_series(0, {2} - 1) g) s) t;"
          // The IGP: R joined to E1 and E2 in one OSPF area.
          "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) SELECT id, "
          "'ospfv2', '1', 'ipv4' FROM routing_domain;"
          "INSERT INTO area (protocol_instance_id, area_id, area_type) SELECT id, '0.0.0.0', 'normal' FROM "
          "protocol_instance;"
          "INSERT INTO device_area_membership (device_id, area_id) SELECT d.id, a.id FROM device d, area a;"
          "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, "
          "state) SELECT r.id, e.id, 10, 10, 'point-to-point', a.id, 'up' FROM device r, device e, area a WHERE "
          "r.hostname = 'r' AND e.hostname IN ('e1', 'e2');"
          "ANALYZE;",
          p.as_id, prefix, n, from));
  if (out.find("ERROR") != std::string::npos) {
    p.error = "seed: " + out.substr(0, 2000);
    return;
  }
  p.peer = Psql(p.db, "SELECT id::text FROM bgp_peer WHERE peer_ip = '10.255.0.3'");
  p.pi = Psql(p.db, "SELECT id::text FROM protocol_instance");
  p.router = Psql(p.db, "SELECT id::text FROM device WHERE hostname = 'r'");
}

void Start(Process& p, const std::string& name) {
  if (!bench::CreateAPIDatabase(p, "apibgp", kInitialPassword)) return;
  Seed(p);
  if (!p.error.empty()) return;
  if (!bench::LaunchAPI(p, "bgp_" + name, "", "auth:\n  jwt_secret: \"bgp-bench-signing-key-of-32-bytes\"\n")) return;
  Answer in = Call(p.port, "POST", "/auth/login", "",
                   fmt::format(R"({{"username":"admin","password":"{}"}})", kInitialPassword));
  Answer changed = Call(p.port, "PUT", "/auth/password", in.Cookies(),
                        fmt::format(R"({{"current_password":"{}","new_password":"{}"}})", kInitialPassword, kPassword));
  if (changed.status != 200) {
    p.error = "sign in: " + std::to_string(in.status) + " " + in.body + " / " + std::to_string(changed.status);
    return;
  }
  p.cookie = changed.Cookies().empty() ? in.Cookies() : changed.Cookies();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  p.idle_mb = ProcMiB(p.pid, "VmRSS");
}

// Impact summaries of the first session at the instant, one after another (16 by
// default, 200 with argument 1, 24 at the small size): the api's RSS after each (two
// seconds after its answer, a second over many calls, so that freed pages have had
// time to go back), the first's peak, the growth from the first to the last, and over
// many calls the growth across the second half.
// Goals: the peak under 256 MB over idle; the held memory after 16 calls within 64 MB
// of the first; over 200 calls, less than 1 MiB of growth across the last 100. At
// 1,000,000 prefixes (load 11-14), before the allocator's arenas were bounded: the
// first in 8.1 s, peak +91 MiB, held over idle 4, 5, 6 ... 12 MiB after the 16th; run
// to 48 calls, 21 MiB after the last, the step shrinking (about 0.4 MiB a call).
void BM_ImpactSummaryHeldAt(benchmark::State& state) {
  Process p;
  Start(p, "held");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const int calls = state.range(0) == 1 ? bench::Sized(200, 24) : 16;
  std::vector<double> held;
  double peak = 0, ms = 0;
  size_t answer = 0;
  for (auto _ : state) {
    ResetProcPeak(p.pid);
    for (int i = 0; i < calls; ++i) {
      Answer a = Call(p.port, "GET", "/bgp/peers/" + p.peer + "/impact-summary?at=" + p.at, p.cookie);
      if (a.status != 200 || a.body.find("\"prefix_count\":" + std::to_string(kPrefixes)) == std::string::npos) {
        state.SkipWithError(("impact summary: " + std::to_string(a.status) + " " + a.body.substr(0, 300)).c_str());
        return;
      }
      if (i == 0) {
        peak = ProcMiB(p.pid, "VmHWM") - p.idle_mb;
        ms = a.ms;
        answer = a.body.size();
      }
      // Over many calls a shorter pause: the background thread returns freed pages
      // within about a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(calls > 16 ? bench::Sized(1100, 200) : bench::Sized(2000, 200)));
      held.push_back(ProcMiB(p.pid, "VmRSS") - p.idle_mb);
    }
  }
  state.counters["prefixes"] = static_cast<double>(kPrefixes);
  state.counters["calls"] = calls;
  state.counters["idle_MiB"] = p.idle_mb;
  state.counters["first_ms"] = ms;
  state.counters["answer_B"] = static_cast<double>(answer);
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["held_after_1_MiB"] = held.front();
  state.counters["held_after_last_MiB"] = held.back();
  // The growth across the second half of the calls: the mean of the last ten after
  // each less the mean of the ten before the half (one reading moves by several MiB
  // with the pages the background thread has not yet returned).
  if (held.size() > 16) {
    auto mean = [&](size_t end) {
      double sum = 0;
      for (size_t i = end - 10; i < end; ++i) sum += held[i];
      return sum / 10;
    };
    state.counters["growth_second_half_MiB"] = mean(held.size()) - mean(held.size() / 2);
  }
  std::string line;
  for (size_t i = 0; i < held.size(); i += held.size() > 16 ? 10 : 1) line += fmt::format("{:.1f} ", held[i]);
  state.SetLabel("held over idle after each (every tenth past 16), MiB: " + line);
  state.counters["load_avg_1m"] = bench::LoadAverage();
}
BENCHMARK(BM_ImpactSummaryHeldAt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The widest AS-flow graph of the instant (`af=ipv4`, `rank_by=via_transit`, and by
// origins): time, the api's peak over idle, answer size. Goals: under 256 MB over idle
// and under 10 s. At 1,000,000 prefixes (load 19-29): by origins 4.9 s, +67.6 MiB,
// 2.1 MB; through transit 5.6 s, +39.8 MiB, 34 KB.
void BM_ASFlowGraphWidest(benchmark::State& state) {
  Process p;
  Start(p, "asgraph");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string rank = state.range(0) == 0 ? "origins" : "via_transit";
  double peak = 0;
  size_t answer = 0;
  for (auto _ : state) {
    ResetProcPeak(p.pid);
    Answer a = Call(p.port, "GET",
                    "/bgp/history/as-graph?as_id=" + p.as_id + "&at=" + p.at + "&af=ipv4&rank_by=" + rank, p.cookie);
    if (a.status != 200) {
      state.SkipWithError(("as-graph: " + std::to_string(a.status) + " " + a.body.substr(0, 300)).c_str());
      return;
    }
    peak = ProcMiB(p.pid, "VmHWM") - p.idle_mb;
    answer = a.body.size();
  }
  state.SetLabel(rank);
  state.counters["prefixes"] = static_cast<double>(kPrefixes);
  state.counters["answer_KB"] = static_cast<double>(answer) / 1e3;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["load_avg_1m"] = bench::LoadAverage();
}
BENCHMARK(BM_ASFlowGraphWidest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One request's time, the api's peak over idle and the answer's size, in counters.
void Measure(benchmark::State& state, Process& p, const std::string& method, const std::string& path,
             const std::string& body, const std::string& want) {
  double peak = 0, ms = 0;
  size_t answer = 0;
  for (auto _ : state) {
    ResetProcPeak(p.pid);
    Answer a = Call(p.port, method, path, p.cookie, body);
    if (a.status != 200 || a.body.find(want) == std::string::npos) {
      state.SkipWithError((path + ": " + std::to_string(a.status) + " " + a.body.substr(0, 300)).c_str());
      return;
    }
    peak = ProcMiB(p.pid, "VmHWM") - p.idle_mb;
    ms = a.ms;
    answer = a.body.size();
  }
  state.counters["prefixes"] = static_cast<double>(kPrefixes);
  state.counters["ms"] = ms;
  state.counters["answer_KB"] = static_cast<double>(answer) / 1e3;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["load_avg_1m"] = bench::LoadAverage();
}

// The evaluation of R's failure, live: both its sessions fail (every prefix left
// without a path). Goal: the peak under 256 MB over idle. At 1,000,000 prefixes (load
// 13): 9.4 s, +109.6 MiB, 500 KB.
void BM_EvaluateNodeFailure(benchmark::State& state) {
  Process p;
  Start(p, "node");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  Measure(state, p, "POST", "/simulation/evaluate",
          fmt::format(R"({{"pi_id":"{}","mutations":[{{"type":"node_failure","device_id":"{}"}}]}})", p.pi, p.router),
          "\"affected_prefixes\":" + std::to_string(kPrefixes));
}
BENCHMARK(BM_EvaluateNodeFailure)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The impact summary of the first session, live (0) and at the instant (1). Goal:
// under 10 s and under 256 MB over idle.
void BM_ImpactSummary(benchmark::State& state) {
  Process p;
  Start(p, "impact");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const bool past = state.range(0) == 1;
  Measure(state, p, "GET", "/bgp/peers/" + p.peer + "/impact-summary" + (past ? "?at=" + p.at : std::string()), "",
          "\"prefix_count\":" + std::to_string(kPrefixes));
  state.SetLabel(past ? "at" : "live");
}
BENCHMARK(BM_ImpactSummary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The evaluation of the first session's failure (its every prefix moves to the other
// session), live (0) and at the instant (1). Goal: under 10 s and under 256 MB over idle.
void BM_EvaluatePeerFailure(benchmark::State& state) {
  Process p;
  Start(p, "peer");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const bool past = state.range(0) == 1;
  Measure(state, p, "POST", "/simulation/evaluate",
          fmt::format(R"({{"pi_id":"{}",{}"mutations":[{{"type":"peer_failure","peer_id":"{}"}}]}})", p.pi,
                      past ? fmt::format(R"("at":"{}",)", p.at) : std::string(), p.peer),
          "\"affected_prefixes\":" + std::to_string(kPrefixes));
  state.SetLabel(past ? "at" : "live");
}
BENCHMARK(BM_EvaluatePeerFailure)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The failure assessment of every BGP peer, live (0) and at the instant (1). Goal: the
// peak under 256 MB over idle. At 1,000,000 prefixes (load 15-19): live 13.6 s,
// +113.6 MiB; at the instant 8.0 s, +89.9 MiB.
void BM_FailureAssessmentAllBGPPeers(benchmark::State& state) {
  Process p;
  Start(p, "assess");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const bool past = state.range(0) == 1;
  Measure(state, p, "POST", "/simulation/failure-assessment",
          past ? fmt::format(R"({{"pi_id":"{}","target":"all_bgp_peers","at":"{}"}})", p.pi, p.at)
               : fmt::format(R"({{"pi_id":"{}","target":"all_bgp_peers"}})", p.pi),
          "\"results\"");
  state.SetLabel(past ? "at" : "live");
}
BENCHMARK(BM_FailureAssessmentAllBGPPeers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
