// The whole `lantix api` under load (LANTIX_BINARY, on a migrated database of
// LANTIX_TEST_DATABASE_URL and the nats-server of LANTIX_TEST_NATS_URL, at its default
// settings), each benchmark with a process of its own so that its peak is its own:
//  - LockedTable/N/C: a second session holds the device table locked while N concurrent
//    `GET /devices?area_id=` wait on it: the administrator's own (C = 0), or of C
//    operators' API keys, while the administrator reads `GET /networks`, a table
//    nobody locked, over and over (`other_read_p50_ms`, `other_read_max_ms`; goal
//    under 1 s);
//  - NonReading/N/json|csv: N clients that ask the device export of an area of
//    kDevices devices (JSON: one answer held whole; CSV: a stream) and read nothing;
//  - OneCaller/streams|writes|keys: one caller's load beside another user's requests,
//    asked every 100 ms while it lasts (`other_p50_ms`, `other_max_ms`, goal under
//    1 s): 40 unread CSV exports of one operator's key beside another user's same
//    export; `topology_layout` locked under 24 layout writes of one operator's key
//    (past the write workers) beside another user's `POST /networks`; `api_key` locked
//    under 40 `POST /networks` with made-up keys from one address beside another
//    user's `GET /networks`.
// The operators of the keys are accounts of their own, one each (a caller is the
// account).
// Meanwhile three probes ask /health, /version and a login over and over (fresh
// connections, each login from its own address). Counters: p50 and p99 of each probe
// in ms (a probe that got no answer within 10 s counts as 10 s, and `*_unanswered`
// counts it), the api's peak RSS above its idle peak (`peak_above_idle_mb`), the
// flood's answers (`status_503`, `answered`) and the machine's load. Goals at the
// defaults: p99 under 100 ms for /health and /version, under 1 s for a login, and
// the peak under 1.5 GB above idle. LANTIX_BENCH_SMALL=1 runs one small size of each.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_api.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;

constexpr char kInitialPassword[] = "Initial-Adm1n!";
constexpr char kPassword[] = "Load-bench-Adm1n!";
constexpr char kLocker[] = "lantix-bench-locker";
constexpr auto kProbeTimeout = std::chrono::seconds(10);

bool Small() { return bench::SmallSize(); }

int FreePort() { return testutil::FreeLoopbackPort(); }

double PeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One statement's output through psql on `url`, trimmed.
std::string Psql(const std::string& url, const std::string& sql) {
  std::string out = testutil::CommandOutput("PGAPPNAME=lantix-bench-probe psql " + Quote(url) +
                                            " -v ON_ERROR_STOP=1 -Atqc " + Quote(sql) + " 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

using bench::Connect;

std::string RequestText(const std::string& method, const std::string& path, const std::string& cookie,
                        const std::string& body, bool close_after, const std::string& api_key = "") {
  std::string r = method + " /api/v1" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  if (!api_key.empty()) r += "X-API-Key: " + api_key + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close_after) r += "Connection: close\r\n";
  return r + "\r\n" + body;
}

// Ends the lock the benchmark's psql session holds (its statement is cancelled).
void Unlock(const std::string& db) {
  Psql(db, fmt::format("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '{}'", kLocker));
}

std::string LoginBody(const char* password) {
  return fmt::format(R"({{"username":"admin","password":"{}"}})", password);
}

using bench::Answer;

// One request on a connection of its own, read to its end.
Answer Call(int port, uint32_t src, const std::string& method, const std::string& path, const std::string& cookie = "",
            const std::string& body = "", std::chrono::seconds limit = kProbeTimeout, const std::string& api_key = "") {
  Answer a;
  auto start = Clock::now();
  int fd = Connect(port, src, limit);
  if (fd >= 0) {
    std::string req = RequestText(method, path, cookie, body, true, api_key);
    bench::ExchangeToClose(fd, req, a);
    close(fd);
  }
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return a;
}

uint32_t Addr(int a, int b, int c) { return (127u << 24) | (static_cast<uint32_t>(a) << 16) | (b << 8) | c; }

struct Process : bench::APIProcess {
  std::string cookie, area;
  double idle_mb = 0;
  Process() { before_drop = [](const std::string& db) { Unlock(db); }; }
};

// The api on a fresh database with one area of `devices` devices, the administrator
// signed in; `error` says why not.
void Start(Process& p, const std::string& name, int devices) {
  if (!bench::CreateAPIDatabase(p, "apiload", kInitialPassword)) return;
  p.area = Psql(p.db,
                "WITH n AS (INSERT INTO network (name) VALUES ('load') RETURNING id), "
                "a AS (INSERT INTO autonomous_system (network_id, asn) SELECT id, 65000 FROM n RETURNING id), "
                "r AS (INSERT INTO routing_domain (as_id, name) SELECT id, 'd' FROM a RETURNING id), "
                "i AS (INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                "      SELECT id, 'ospfv2', '1', 'ipv4' FROM r RETURNING id) "
                "INSERT INTO area (protocol_instance_id, area_id) SELECT id, '0.0.0.0' FROM i RETURNING id");
  std::string seeded = Psql(
      p.db, "INSERT INTO device (router_id, hostname, vendor, model, platform, software_version) "
            "SELECT '10.0.0.0'::inet + g, 'router-' || g || '.pop' || (g % 97) || '.example.net', 'vendor', "
            "'model-' || (g % 13), 'platform', '1.2.' || (g % 7) FROM generate_series(1, " +
                std::to_string(devices) +
                ") g; "
                "INSERT INTO device_area_membership (device_id, area_id) SELECT id, " +
                Quote(p.area) + "::uuid FROM device");
  if (!seeded.empty()) {
    p.error = "seed: " + seeded;
    return;
  }
  if (!bench::LaunchAPI(p, "load_" + name, "",
                        "metrics:\n  enabled: true\n  listen: \"127.0.0.1:" + std::to_string(FreePort()) +
                            "\"\nauth:\n  jwt_secret: \"load-bench-signing-key-of-32-bytes\"\n"))
    return;
  Answer in = Call(p.port, Addr(0, 0, 2), "POST", "/auth/login", "", LoginBody(kInitialPassword));
  Answer changed = Call(p.port, Addr(0, 0, 2), "PUT", "/auth/password", in.Cookies(),
                        fmt::format(R"({{"current_password":"{}","new_password":"{}"}})", kInitialPassword, kPassword));
  if (changed.status != 200) {
    p.error = "sign in: " + std::to_string(in.status) + " " + in.body + " / " + std::to_string(changed.status) +
              " " + changed.body;
    return;
  }
  p.cookie = changed.Cookies().empty() ? in.Cookies() : changed.Cookies();
  Answer first = Call(p.port, Addr(0, 0, 2), "GET", "/devices?area_id=" + p.area + "&limit=1", p.cookie);
  if (first.status != 200) {
    p.error = "first read: " + std::to_string(first.status) + " " + first.body;
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.idle_mb = PeakMiB(p.pid);
}

// /health, /version and a login asked over and over until `stop`, one thread each.
class Probes {
 public:
  Probes(int port, std::atomic<bool>& stop, int most) {
    auto probe = [&, port, most](std::vector<double>& into, int kind) {
      for (int i = 0; i < most && !stop; ++i) {
        Answer a;
        if (kind == 0) a = Call(port, Addr(0, 1, 1), "GET", "/health");
        if (kind == 1) a = Call(port, Addr(0, 1, 2), "GET", "/version");
        // A login limiter counts per address: each login comes from one of its own.
        if (kind == 2)
          a = Call(port, Addr(0, 2 + i / 250, 1 + i % 250), "POST", "/auth/login", "", LoginBody(kPassword));
        std::lock_guard lock(mu_);
        into.push_back(a.status == 200 ? a.ms : std::max(a.ms, 1000.0 * kProbeTimeout.count()));
        if (a.status != 200) ++unanswered_[kind];
      }
    };
    threads_.emplace_back(probe, std::ref(health_), 0);
    threads_.emplace_back(probe, std::ref(version_), 1);
    threads_.emplace_back(probe, std::ref(login_), 2);
  }
  void Report(benchmark::State& state) {
    for (auto& t : threads_) t.join();
    auto pct = [](std::vector<double> v, double q) {
      if (v.empty()) return -1.0;
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
    };
    const std::pair<const char*, std::vector<double>*> kinds[] = {{"health", &health_}, {"version", &version_},
                                                                  {"login", &login_}};
    for (int k = 0; k < 3; ++k) {
      state.counters[std::string(kinds[k].first) + "_p50_ms"] = pct(*kinds[k].second, 0.5);
      state.counters[std::string(kinds[k].first) + "_p99_ms"] = pct(*kinds[k].second, 0.99);
      state.counters[std::string(kinds[k].first) + "_unanswered"] = unanswered_[k];
    }
  }

 private:
  std::mutex mu_;
  std::vector<double> health_, version_, login_;
  int unanswered_[3] = {0, 0, 0};
  std::vector<std::thread> threads_;
};

// `n` operators, each with one API key of its own, made in the store: the keys' texts.
std::vector<std::string> OperatorKeys(const std::string& db, const std::string& prefix, int n) {
  std::string out = Psql(
      db, fmt::format("WITH u AS (INSERT INTO app_user (username, password_hash, role) "
                      "SELECT '{0}-' || g, 'no-password', 'operator' FROM generate_series(1, {1}) g "
                      "RETURNING id, username) "
                      "INSERT INTO api_key (user_id, name, key_hash, key_prefix, role) "
                      "SELECT id, username, encode(sha256(('lantix_' || username)::bytea), 'hex'), "
                      "left('lantix_' || username, 15), 'operator' FROM u",
                      prefix, n));
  std::vector<std::string> keys;
  if (!out.empty()) return keys;
  for (int g = 1; g <= n; ++g) keys.push_back(fmt::format("lantix_{}-{}", prefix, g));
  return keys;
}

// A psql session of its own holding `table` in ACCESS EXCLUSIVE mode until Unlock:
// false when the lock was not granted.
bool LockTable(const std::string& db, const std::string& table) {
  std::string locker = "PGAPPNAME=" + std::string(kLocker) + " psql " + Quote(db) + " -q -c 'BEGIN' -c 'LOCK TABLE " +
                       table + " IN ACCESS EXCLUSIVE MODE' -c 'SELECT pg_sleep(600)' >/dev/null 2>&1 &";
  (void)std::system(locker.c_str());
  for (int i = 0; i < 200; ++i) {
    if (Psql(db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = '" + table +
                     "' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1")
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BM_LockedTable(benchmark::State& state) {
  const int flood = static_cast<int>(state.range(0));
  // 0: the flood is the administrator's own session; else it reads with this many API
  // keys of operators, and the administrator, another user, reads another table.
  const int callers = static_cast<int>(state.range(1));
  Process p;
  Start(p, "locked_" + std::to_string(flood) + "_" + std::to_string(callers), 100);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::vector<std::string> keys = OperatorKeys(p.db, "flood", callers);
  if (static_cast<int>(keys.size()) != callers) {
    state.SkipWithError("the operators' keys were not made");
    return;
  }
  for (auto _ : state) {
    // The lock: a psql session of its own, until its statement is cancelled.
    std::string locker = "PGAPPNAME=" + std::string(kLocker) + " psql " + Quote(p.db) +
                         " -q -c 'BEGIN' -c 'LOCK TABLE device IN ACCESS EXCLUSIVE MODE' -c 'SELECT pg_sleep(600)' "
                         ">/dev/null 2>&1 &";
    (void)std::system(locker.c_str());
    bool granted = false;
    for (int i = 0; i < 200 && !granted; ++i) {
      granted = Psql(p.db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE "
                           "c.relname = 'device' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1";
      if (!granted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!granted) {
      state.SkipWithError("the lock on device was not granted");
      return;
    }
    std::atomic<int> answered{0}, unavailable{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < flood; ++i) {
      readers.emplace_back([&, i] {
        Answer a = Call(p.port, Addr(0, 3 + i / 100, 1 + i % 100), "GET", "/devices?area_id=" + p.area,
                        keys.empty() ? p.cookie : "", "", std::chrono::seconds(120),
                        keys.empty() ? "" : keys[static_cast<size_t>(i) % keys.size()]);
        if (a.status != 0) ++answered;
        if (a.status == 503) ++unavailable;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Probes probes(p.port, stop, Small() ? 5 : 40);
    // Another user's reads of a table nobody locked, every 100 ms while the flood lasts
    // (within the group's rate limit); a read that is not answered 200 counts as failed.
    std::vector<double> other;
    int other_failed = 0;
    std::thread other_reader([&] {
      if (keys.empty()) return;
      while (!stop) {
        Answer a = Call(p.port, Addr(0, 0, 3), "GET", "/networks", p.cookie, "", std::chrono::seconds(120));
        if (a.status == 200) {
          other.push_back(a.ms);
        } else {
          ++other_failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    for (auto& r : readers) r.join();
    stop = true;
    other_reader.join();
    probes.Report(state);
    if (!other.empty()) {
      std::sort(other.begin(), other.end());
      state.counters["other_read_p50_ms"] = other[other.size() / 2];
      state.counters["other_read_max_ms"] = other.back();
      state.counters["other_reads"] = static_cast<double>(other.size());
      state.counters["other_read_failed"] = other_failed;
    }
    Unlock(p.db);
    state.counters["answered"] = answered.load();
    state.counters["status_503"] = unavailable.load();
  }
  state.counters["peak_above_idle_mb"] = PeakMiB(p.pid) - p.idle_mb;
  state.counters["load_avg"] = bench::LoadAverage();
}

void BM_NonReading(benchmark::State& state, bool csv) {
  const int clients = static_cast<int>(state.range(0));
  const int devices = Small() ? 1000 : 20000;
  const auto hold = std::chrono::seconds(Small() ? 3 : 10);
  Process p;
  Start(p, std::string("nonreading_") + (csv ? "csv" : "json") + "_" + std::to_string(clients), devices);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<int> fds;
    const std::string req = RequestText("GET", "/devices/export?area_id=" + p.area + (csv ? "&format=csv" : ""),
                                        p.cookie, "", false);
    // At most 100 from one address: the per-address connection bound and the group
    // limiter's burst stay out of the way.
    for (int i = 0; i < clients; ++i) {
      int fd = Connect(p.port, Addr(0, 4 + i / 100, 1 + i % 100), std::chrono::seconds(5), 4096);
      if (fd < 0) continue;
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        continue;
      }
      fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    Probes probes(p.port, stop, Small() ? 5 : 40);
    std::this_thread::sleep_for(hold);
    stop = true;
    probes.Report(state);
    state.counters["connected"] = static_cast<double>(fds.size());
    state.counters["peak_above_idle_mb"] = PeakMiB(p.pid) - p.idle_mb;
    for (int fd : fds) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
    }
  }
  state.counters["load_avg"] = bench::LoadAverage();
}

enum class Load { kStreams, kWrites, kKeys };

void BM_OneCaller(benchmark::State& state, Load load) {
  Process p;
  const int devices = load == Load::kStreams ? (Small() ? 2000 : 20000) : 100;
  Start(p, std::string("onecaller_") + std::to_string(static_cast<int>(load)), devices);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::vector<std::string> keys = OperatorKeys(p.db, "one", 1);
  if (keys.size() != 1) {
    state.SkipWithError("the operator's key was not made");
    return;
  }
  // Its first request tells the key's owner.
  (void)Call(p.port, Addr(0, 5, 1), "GET", "/networks", "", "", kProbeTimeout, keys[0]);
  const auto hold = std::chrono::seconds(Small() ? 3 : 10);
  for (auto _ : state) {
    std::vector<int> fds;
    std::vector<std::thread> flood;
    std::atomic<int> done{0}, s401{0}, s429{0}, s503{0}, s2xx{0};
    auto tally = [&](const Answer& a) {
      if (a.status == 401) ++s401;
      if (a.status == 429) ++s429;
      if (a.status == 503) ++s503;
      if (a.status >= 200 && a.status < 300) ++s2xx;
      ++done;
    };
    int flood_size = 0;
    std::string other_method = "GET", other_path = "/networks";
    if (load == Load::kStreams) {
      const std::string req =
          RequestText("GET", "/devices/export?format=csv&area_id=" + p.area, "", "", false, keys[0]);
      for (int i = 0; i < 40; ++i) {
        int fd = Connect(p.port, Addr(0, 6, 1 + i), std::chrono::seconds(5), 4096);
        if (fd < 0) continue;
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
          fds.push_back(fd);
        } else {
          close(fd);
        }
      }
      other_path = "/devices/export?format=csv&area_id=" + p.area;
    } else {
      const std::string table = load == Load::kWrites ? "topology_layout" : "api_key";
      if (!LockTable(p.db, table)) {
        state.SkipWithError(("the lock on " + table + " was not granted").c_str());
        return;
      }
      flood_size = load == Load::kWrites ? 24 : 40;
      for (int i = 0; i < flood_size; ++i) {
        flood.emplace_back([&, i] {
          Answer a;
          if (load == Load::kWrites) {
            a = Call(p.port, Addr(0, 6, 1 + i), "POST", "/layouts?scope_type=area&scope_id=" + p.area, "",
                     fmt::format(R"({{"name":"one-{}","layout_data":{{"positions":{{}}}}}})", i),
                     std::chrono::seconds(180), keys[0]);
          } else {
            a = Call(p.port, Addr(0, 6, 1), "POST", "/networks", "", fmt::format(R"({{"name":"mk-{}"}})", i),
                     std::chrono::seconds(180), fmt::format("lantix_madeup{:04d}", i));
          }
          tally(a);
        });
      }
      if (load == Load::kWrites) {
        other_method = "POST";
        other_path = "/networks";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Another user's requests every 100 ms while the load lasts.
    std::vector<double> other;
    int other_failed = 0, n = 0;
    const auto until = Clock::now() + hold;
    while (Clock::now() < until || (flood_size > 0 && done.load() < flood_size && Clock::now() < until + hold * 6)) {
      Answer a = Call(p.port, Addr(0, 0, 3), other_method, other_path, p.cookie,
                      other_method == "POST" ? fmt::format(R"({{"name":"other-{}"}})", n++) : "",
                      std::chrono::seconds(120));
      if (a.status >= 200 && a.status < 300) {
        other.push_back(a.ms);
      } else {
        ++other_failed;
        other.push_back(a.ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (load != Load::kStreams) Unlock(p.db);
    for (auto& t : flood) t.join();
    for (int fd : fds) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
    }
    std::sort(other.begin(), other.end());
    if (!other.empty()) {
      state.counters["other_p50_ms"] = other[other.size() / 2];
      state.counters["other_max_ms"] = other.back();
    }
    state.counters["other_requests"] = static_cast<double>(other.size());
    state.counters["other_failed"] = other_failed;
    if (flood_size > 0) {
      state.counters["flood_401"] = s401.load();
      state.counters["flood_429"] = s429.load();
      state.counters["flood_503"] = s503.load();
      state.counters["flood_2xx"] = s2xx.load();
    } else {
      state.counters["connected"] = static_cast<double>(fds.size());
    }
  }
  state.counters["load_avg"] = bench::LoadAverage();
}

// Connections past the soft descriptor limit: the api inherits it from here.
const bool kRaisedLimit = [] {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  return true;
}();

void LockedSizes(benchmark::internal::Benchmark* b) {
  const int flood = bench::SmallSize() ? 20 : 100;
  b->Args({flood, 0});
  // One caller's 80 reads, then 80 callers' (goal: another user's read under 1 s).
  const int callers = bench::SmallSize() ? 20 : 80;
  b->Args({callers, 1});
  b->Args({callers, callers});
}
void ReaderSizes(benchmark::internal::Benchmark* b) {
  if (bench::SmallSize()) {
    b->Arg(16);
    return;
  }
  for (int n : {16, 48, 200, 1000}) b->Arg(n);
}

BENCHMARK(BM_LockedTable)->Apply(LockedSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_NonReading, json, false)->Apply(ReaderSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_NonReading, csv, true)->Apply(ReaderSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneCaller, streams, Load::kStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneCaller, writes, Load::kWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneCaller, keys, Load::kKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
