// Whose sign-in gets a password check under a flood of failing ones, by the shape of
// the flood. A `lantix api` process (LANTIX_BINARY, on a migrated database of
// LANTIX_TEST_DATABASE_URL and the nats-server of LANTIX_TEST_NATS_URL, bcrypt cost 12,
// the default sign-in hashing bound, 127.0.0.1/32 as its one trusted proxy) gets 64
// failing sign-ins at a time with unknown user names, one row after another:
//   4, 16, 64 and 256 /24s inside four /16s (127.16-19.x.y, real source addresses,
//     250 per /24);
//   a fresh /64 of a fresh /48 for every attempt (fdXX:XXXX:XXXX:1::1);
//   one /48 spread over a fresh /64 for every attempt (2001:db8:7:X::Y);
//   256 /16s, a fresh /24 for every attempt (10.X.Y.1);
// the IPv6 and the 256 /16 rows come through the trusted proxy's X-Real-IP from
// 127.0.0.1 (loopback has no IPv6 addresses to bind but ::1, and 127/8 has no room for
// 256 flooding /16s beside the users'). During each row the administrator signs in
// with the right password 20 times, one every 1.5 s (3, every 0.5 s, with
// LANTIX_BENCH_SMALL), from a network that signed in before the first row
// (127.200.1.0/24, a new address each time), and as many times, half a period later,
// from a new network each time (127.32-51.R.1: a /24 never seen before). A sign-in
// counts when it is answered 200 within 3 s. Beside it all one client asks
// GET /api/v1/health every 10 ms from 127.2.0.1.
// The table goes to stdout; counters: known_min and known_max_ms (the user from the
// network that signed in before: the fewest sign-ins of a row, the slowest),
// new_min_few (the user from a new network: the fewest of a row whose flood comes from
// at most 16 aggregates), new_min (of any row), health_p99_ms (the worst row's),
// flood_checked and flood_refused (401 and 429 answers), load.
//
// BM_SignInTurnsOfAnAccount is the turns alone against one account that signed in from
// 55 /16s or 4,096 /64s and then floods from them, at the waiting places of small and
// large machines.
//
// BM_SignInTurnsOnTheBinary runs the rows about what the turns remember on the built
// binary, pinned to 2 and to 4 cores: an account's own networks, 4,160 pairs of 520
// accounts, and a restart; BM_SignInBesideAHeldAuditLog measures the administrator's
// sign-in (p50, p95) with the audit table free and held past the writer's queue.
//
// BM_SignInTurnsInProcess is the same table on the turns alone (HashSlots, in this
// process, no server): 4 slots, 30 waiting places, 64 flooding threads that each hold
// a slot 250 ms when they get one and try again 10 ms after a refusal, and the same
// two users, whose granted sign-in holds its slot 250 ms too and is then recorded as
// a successful one. A sign-in counts when its wait and check together take at most
// 3 s. It shows what the turns do where the server's own costs (the per-address
// limiter, the threads, the clients) do not blur them.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_api.h"
#include "bench/bench_proc.h"
#include "internal/api/handlers/hash_slots.h"
#include "internal/auth/password.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;

constexpr int kFlooders = 64;
constexpr const char* kAdminPassword = "Initial-Adm1n!";
constexpr const char* kAdminSignIn = R"({"username":"admin","password":"Initial-Adm1n!"})";
constexpr uint32_t kProxy = 0x7F000001;   // 127.0.0.1, the trusted proxy
constexpr uint32_t kHealth = 0x7F020001;  // 127.2.0.1

uint32_t V4(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

// Where one attempt comes from: the connection's source address, and the X-Real-IP
// the trusted proxy names (none: the connection's own).
struct Source {
  uint32_t src;
  std::string real_ip;
};

struct Row {
  const char* name;
  std::function<Source(uint64_t)> source;
  bool few_aggregates;  // at most 16 /16s or /48s
};

std::function<Source(uint64_t)> Slash24s(int n) {
  return [n](uint64_t k) {
    int j = static_cast<int>(k % static_cast<uint64_t>(n));
    return Source{V4(127, 16 + j % 4, j / 4, 1 + static_cast<int>(k / static_cast<uint64_t>(n) % 250)), ""};
  };
}

std::vector<Row> Rows() {
  return {
      {"4 /24s", Slash24s(4), true},
      {"16 /24s", Slash24s(16), true},
      {"64 /24s", Slash24s(64), true},
      {"256 /24s", Slash24s(256), true},
      {"a fresh /64 (and /48) per attempt",
       [](uint64_t k) {
         char buf[64];
         std::snprintf(buf, sizeof buf, "fd%02x:%x:%x:1::1", static_cast<unsigned>(k >> 32 & 0xff),
                       static_cast<unsigned>(k >> 16 & 0xffff), static_cast<unsigned>(k & 0xffff));
         return Source{kProxy, buf};
       },
       false},
      {"one /48 over fresh /64s",
       [](uint64_t k) {
         char buf[64];
         std::snprintf(buf, sizeof buf, "2001:db8:7:%x::%x", static_cast<unsigned>(k & 0xffff),
                       static_cast<unsigned>(1 + (k >> 16)));
         return Source{kProxy, buf};
       },
       true},
      {"256 /16s",
       [](uint64_t k) {
         char buf[32];
         std::snprintf(buf, sizeof buf, "10.%u.%u.1", static_cast<unsigned>(k % 256),
                       static_cast<unsigned>(k / 256 % 256));
         return Source{kProxy, buf};
       },
       false},
  };
}

// One request on a connection of its own from `src`; the status, 0 when there was no
// answer within `timeout_s`.
int Request(int port, const Source& from, const std::string& method, const std::string& path,
            const std::string& body, int timeout_s = 30) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from.src);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return 0;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!from.real_ip.empty()) req += "X-Real-IP: " + from.real_ip + "\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return 0;
  }
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd);
  if (got.size() < 12 || got.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct UserRun {
  int granted = 0;
  double max_ms = 0;
};

struct RowResult {
  UserRun known, fresh;
  double health_p99 = -1;
  int checked = 0, refused = 0, other = 0;
};

void BM_SignInTurnsByFloodShape(benchmark::State& state) {
  bench::APIProcess p;
  if (bench::CreateAPIDatabase(p, "apisigninturns", kAdminPassword))
    bench::LaunchAPI(p, "signinturns", "  trusted_proxies: [\"127.0.0.1/32\"]\n",
                     "auth:\n  jwt_secret: \"signin-bench-signing-key-32bytes\"\n  bcrypt_cost: 12\n");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const char* small = std::getenv("LANTIX_BENCH_SMALL");
  const bool is_small = small && *small == '1';
  const int attempts = is_small ? 3 : 20;
  const auto every = std::chrono::milliseconds(is_small ? 500 : 1500);
  const auto warmup = std::chrono::milliseconds(is_small ? 500 : 2000);
  const std::vector<Row> rows = Rows();
  std::vector<RowResult> results(rows.size());
  for (auto _ : state) {
    // The network that signed in before: once, with no flood.
    if (int st = Request(p.port, {V4(127, 200, 1, 250), ""}, "POST", "/api/v1/auth/login", kAdminSignIn); st != 200) {
      state.SkipWithError(("the first sign-in answered " + std::to_string(st)).c_str());
      return;
    }
    std::atomic<bool> done{false};
    std::atomic<int> row_at{0};
    std::mutex health_mu;
    std::vector<std::vector<double>> health(rows.size());
    std::thread prober([&] {
      while (!done) {
        auto s = Clock::now();
        Request(p.port, {kHealth, ""}, "GET", "/api/v1/health", "", 10);
        double ms = Ms(Clock::now() - s);
        {
          std::lock_guard lock(health_mu);
          health[static_cast<size_t>(row_at.load())].push_back(ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    for (size_t r = 0; r < rows.size(); ++r) {
      row_at = static_cast<int>(r);
      RowResult& out = results[r];
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> next{0};
      std::atomic<int> checked{0}, refused{0}, other{0};
      std::vector<std::thread> flood;
      for (int i = 0; i < kFlooders; ++i) {
        flood.emplace_back([&] {
          while (!stop) {
            uint64_t n = next++;
            std::string body = R"({"username":"nobody-)" + std::to_string(r) + "-" + std::to_string(n) +
                               R"(","password":"Wrong-passw0rd"})";
            int st = Request(p.port, rows[r].source(n), "POST", "/api/v1/auth/login", body);
            if (st == 401) ++checked;
            else if (st == 429) ++refused;
            else ++other;
          }
        });
      }
      std::this_thread::sleep_for(warmup);
      auto user = [&](UserRun& run, auto source_of, Clock::duration offset) {
        auto t0 = Clock::now() + offset;
        for (int k = 0; k < attempts; ++k) {
          std::this_thread::sleep_until(t0 + k * every);
          auto s = Clock::now();
          int st = Request(p.port, source_of(k), "POST", "/api/v1/auth/login", kAdminSignIn, 10);
          double ms = Ms(Clock::now() - s);
          run.max_ms = std::max(run.max_ms, ms);
          if (st == 200 && ms <= 3000) ++run.granted;
        }
      };
      std::thread known([&] {
        user(out.known, [](int k) { return Source{V4(127, 200, 1, 1 + k), ""}; }, Clock::duration::zero());
      });
      std::thread fresh([&] {
        user(out.fresh, [r](int k) { return Source{V4(127, 32 + k, static_cast<int>(r) + 1, 1), ""}; }, every / 2);
      });
      known.join();
      fresh.join();
      stop = true;
      for (auto& t : flood) t.join();
      out.checked = checked;
      out.refused = refused;
      out.other = other;
    }
    done = true;
    prober.join();
    for (size_t r = 0; r < rows.size(); ++r) results[r].health_p99 = Percentile(health[r], 0.99);
  }
  int known_min = attempts, new_min = attempts, new_min_few = attempts, checked = 0, refused = 0, other = 0;
  double known_max = 0, health_p99 = 0;
  bool met = true, health_met = true;
  std::printf("\n%-34s | %-30s | %-30s | %-13s | %s\n", "flood from", "signed in before: granted, max",
              "new network: granted, max", "/health p99", "flood 401 / 429 / other");
  for (size_t r = 0; r < rows.size(); ++r) {
    const RowResult& x = results[r];
    bool row_met = x.known.granted == attempts && (!rows[r].few_aggregates || x.fresh.granted * 20 >= attempts * 15);
    met = met && row_met;
    health_met = health_met && x.health_p99 < 50;
    std::printf("%-34s | %2d/%-2d %8.0f ms %12s | %2d/%-2d %8.0f ms %12s | %8.1f ms | %d / %d / %d%s%s\n",
                rows[r].name, x.known.granted, attempts, x.known.max_ms, "", x.fresh.granted, attempts,
                x.fresh.max_ms, rows[r].few_aggregates ? "(goal 15/20)" : "", x.health_p99, x.checked, x.refused,
                x.other, row_met ? "" : "  <- sign-in goal missed", x.health_p99 < 50 ? "" : "  <- /health over 50 ms");
    known_min = std::min(known_min, x.known.granted);
    known_max = std::max(known_max, x.known.max_ms);
    new_min = std::min(new_min, x.fresh.granted);
    if (rows[r].few_aggregates) new_min_few = std::min(new_min_few, x.fresh.granted);
    health_p99 = std::max(health_p99, x.health_p99);
    checked += x.checked;
    refused += x.refused;
    other += x.other;
  }
  std::printf("sign-in goal %s; /health p99 under 50 ms %s\n\n", met ? "met" : "missed",
              health_met ? "throughout" : "missed");
  std::fflush(stdout);
  state.counters["attempts"] = attempts;
  state.counters["known_min"] = known_min;
  state.counters["known_max_ms"] = known_max;
  state.counters["new_min_few"] = new_min_few;
  state.counters["new_min"] = new_min;
  state.counters["health_p99_ms"] = health_p99;
  state.counters["flood_checked"] = checked;
  state.counters["flood_refused"] = refused;
  state.counters["flood_other"] = other;
  state.counters["load"] = bench::LoadAverage();
}

BENCHMARK(BM_SignInTurnsByFloodShape)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string SourceText(const Source& s) {
  if (!s.real_ip.empty()) return s.real_ip;
  in_addr a{htonl(s.src)};
  char buf[INET_ADDRSTRLEN];
  return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
}

// One row on the turns alone: `before` runs on the fresh bound first (the flood's own
// sign-ins), then kFlooders threads try `source(n)` for the name `flood_name(n)` while
// the two users sign in (the known one from 100.64.1.0/24, which signed in before).
RowResult InProcessRow(const api::handlers::HashSlots::Options& o, const std::function<Source(uint64_t)>& source,
                       const std::function<std::string(uint64_t)>& flood_name,
                       const std::function<void(api::handlers::HashSlots&)>& before, int attempts,
                       std::chrono::milliseconds every, std::chrono::milliseconds warmup) {
  constexpr auto kHold = std::chrono::milliseconds(250);
  constexpr auto kRetry = std::chrono::milliseconds(10);
  api::handlers::HashSlots slots(o);
  if (before) before(slots);
  slots.SignedIn("100.64.1.250", "user");  // the users' network signed in before
  RowResult out;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> next{0};
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        const uint64_t n = next++;
        api::handlers::HashSlots::Permit p = slots.Acquire(SourceText(source(n)), flood_name(n));
        if (p) {
          ++checked;
          std::this_thread::sleep_for(kHold);
        } else {
          ++refused;
          std::this_thread::sleep_for(kRetry);
        }
      }
    });
  }
  std::this_thread::sleep_for(warmup);
  // Each user counts the sign-ins granted within 3 s, wait and check together.
  auto run_user = [&](UserRun& run, std::function<std::string(int)> address, Clock::time_point t0) {
    for (int k = 0; k < attempts; ++k) {
      std::this_thread::sleep_until(t0 + k * every);
      const std::string ip = address(k);
      auto s = Clock::now();
      api::handlers::HashSlots::Permit permit = slots.Acquire(ip, "user");
      const bool got = static_cast<bool>(permit);
      if (got) {
        std::this_thread::sleep_for(kHold);
        permit.Reset();
        slots.SignedIn(ip, "user");
      }
      double ms = Ms(Clock::now() - s);
      run.max_ms = std::max(run.max_ms, ms);
      if (got && ms <= 3000) ++run.granted;
    }
  };
  const auto t0 = Clock::now();
  std::thread known([&] { run_user(out.known, [](int k) { return "100.64.1." + std::to_string(1 + k); }, t0); });
  std::thread fresh([&] {
    run_user(out.fresh, [](int k) { return "100." + std::to_string(65 + k) + ".0.1"; }, t0 + every / 2);
  });
  known.join();
  fresh.join();
  stop = true;
  for (auto& t : flood) t.join();
  out.checked = checked;
  out.refused = refused;
  return out;
}

void BM_SignInTurnsInProcess(benchmark::State& state) {
  const char* small = std::getenv("LANTIX_BENCH_SMALL");
  const bool is_small = small && *small == '1';
  const int attempts = is_small ? 3 : 20;
  const auto every = std::chrono::milliseconds(is_small ? 500 : 1500);
  const auto warmup = std::chrono::milliseconds(is_small ? 500 : 1000);
  const std::vector<Row> rows = Rows();
  std::vector<RowResult> results(rows.size());
  for (auto _ : state) {
    for (size_t r = 0; r < rows.size(); ++r) {
      api::handlers::HashSlots::Options o;
      o.slots = 4;
      o.queue = 30;
      o.queue_per_prefix = 4;
      o.max_wait = std::chrono::milliseconds(3000);
      results[r] = InProcessRow(
          o, rows[r].source, [](uint64_t n) { return "nobody-" + std::to_string(n); }, {}, attempts, every, warmup);
    }
  }
  int known_min = attempts, new_min_few = attempts, new_min = attempts;
  double known_max = 0;
  bool met = true;
  std::printf("\nin process: 4 slots, 30 waiting places, %d flooding threads holding a slot 250 ms\n", kFlooders);
  std::printf("%-34s | %-30s | %-30s | %s\n", "flood from", "signed in before: granted, max",
              "new network: granted, max", "flood checked / refused");
  for (size_t r = 0; r < rows.size(); ++r) {
    const RowResult& x = results[r];
    bool row_met = x.known.granted == attempts && (!rows[r].few_aggregates || x.fresh.granted * 20 >= attempts * 15);
    met = met && row_met;
    std::printf("%-34s | %2d/%-2d %8.0f ms %12s | %2d/%-2d %8.0f ms %12s | %d / %d%s\n", rows[r].name,
                x.known.granted, attempts, x.known.max_ms, "", x.fresh.granted, attempts, x.fresh.max_ms,
                rows[r].few_aggregates ? "(goal 15/20)" : "", x.checked, x.refused,
                row_met ? "" : "  <- goal missed");
    known_min = std::min(known_min, x.known.granted);
    known_max = std::max(known_max, x.known.max_ms);
    new_min = std::min(new_min, x.fresh.granted);
    if (rows[r].few_aggregates) new_min_few = std::min(new_min_few, x.fresh.granted);
  }
  std::printf("goal %s\n\n", met ? "met" : "missed");
  std::fflush(stdout);
  state.counters["attempts"] = attempts;
  state.counters["known_min"] = known_min;
  state.counters["known_max_ms"] = known_max;
  state.counters["new_min_few"] = new_min_few;
  state.counters["new_min"] = new_min;
  state.counters["load"] = bench::LoadAverage();
}

BENCHMARK(BM_SignInTurnsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The turns against one account that signed in from many networks and then floods
// from them: from its 55 /16s (10.K.0.0/24) for fresh names or for its own, and from
// 4,096 fresh /64s it signed in from (a refresh-like renewal of each). One account
// counts for its last 8 networks, so the user from its own network that signed in
// before still gets every sign-in. At the waiting places of 2, 4 or 8 cores (the
// listener's 8 or 16 workers: 4 places) and of 15 cores (30 workers: 11 places).
void BM_SignInTurnsOfAnAccount(benchmark::State& state) {
  const char* small = std::getenv("LANTIX_BENCH_SMALL");
  const bool is_small = small && *small == '1';
  const int attempts = is_small ? 3 : 20;
  const auto every = std::chrono::milliseconds(is_small ? 500 : 1500);
  const auto warmup = std::chrono::milliseconds(is_small ? 500 : 1000);
  auto v6 = [](uint64_t k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "fd77:%x:%x:1::1", static_cast<unsigned>(k >> 16 & 0xffff),
                  static_cast<unsigned>(k & 0xffff));
    return std::string(buf);
  };
  struct AccountRow {
    const char* name;
    std::function<Source(uint64_t)> source;
    std::function<std::string(uint64_t)> flood_name;
    std::function<void(api::handlers::HashSlots&)> before;
  };
  auto its_55 = [](api::handlers::HashSlots& s) {
    for (int k = 0; k < 55; ++k) s.SignedIn("10." + std::to_string(k) + ".0.1", "operator");
  };
  auto from_55 = [](uint64_t n) {
    return Source{kProxy, "10." + std::to_string(n % 55) + ".0." + std::to_string(2 + n / 55 % 250)};
  };
  const std::vector<AccountRow> rows = {
      {"its 55 /16s, fresh names", from_55, [](uint64_t n) { return "nobody-" + std::to_string(n); }, its_55},
      {"its 55 /16s, its own name", from_55, [](uint64_t) { return std::string("operator"); }, its_55},
      {"its 4,096 /64s, its own name", [v6](uint64_t n) { return Source{kProxy, v6(n % 4096)}; },
       [](uint64_t) { return std::string("operator"); },
       [v6](api::handlers::HashSlots& s) {
         for (uint64_t k = 0; k < 4096; ++k) s.SignedIn(v6(k), "operator");
       }},
  };
  struct Sized {
    const char* cores;
    int workers;
  } sizes[] = {{"2, 4 or 8 cores", 8}, {"15 cores", 30}};
  std::vector<std::pair<std::string, RowResult>> results;
  for (auto _ : state) {
    results.clear();
    for (const auto& sz : sizes) {
      // The small run (the smoke) takes the small machine's places only.
      if (is_small && sz.workers != sizes[0].workers) continue;
      api::handlers::HashSlots::Options o = api::handlers::HashSlots::ForSlots(4, sz.workers);
      for (const auto& row : rows) {
        std::string label = std::string(row.name) + ", " + sz.cores + " (" + std::to_string(o.queue) + " places)";
        results.emplace_back(label, InProcessRow(o, row.source, row.flood_name, row.before, attempts, every, warmup));
      }
    }
  }
  int known_min = attempts;
  double known_max = 0;
  std::printf("\nin process, an account's own networks: %d flooding threads holding a slot 250 ms\n", kFlooders);
  std::printf("%-52s | %-30s | %s\n", "flood from", "signed in before: granted, max", "flood checked / refused");
  for (const auto& [label, x] : results) {
    std::printf("%-52s | %2d/%-2d %8.0f ms %12s | %d / %d%s\n", label.c_str(), x.known.granted, attempts,
                x.known.max_ms, "", x.checked, x.refused, x.known.granted == attempts ? "" : "  <- goal missed");
    known_min = std::min(known_min, x.known.granted);
    known_max = std::max(known_max, x.known.max_ms);
  }
  std::printf("goal %s\n\n", known_min == attempts ? "met" : "missed");
  std::fflush(stdout);
  state.counters["attempts"] = attempts;
  state.counters["known_min"] = known_min;
  state.counters["known_max_ms"] = known_max;
  state.counters["load"] = bench::LoadAverage();
}

BENCHMARK(BM_SignInTurnsOfAnAccount)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// ---- On the built binary: an account's own networks, 4,096 pairs, a restart, and
// sign-in beside a held audit table.
namespace {

// The first `n` cores this process may run on, as a LANTIX_BENCH_CPUS list ("" when
// it may run on fewer).
std::string FirstCores(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "";
  std::string list;
  for (int cpu = 0, got = 0; cpu < CPU_SETSIZE && got < n; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      list += (list.empty() ? "" : ",") + std::to_string(cpu);
      ++got;
    }
  return std::count(list.begin(), list.end(), ',') + 1 == n ? list : "";
}

// LANTIX_BENCH_CPUS set to `list` while it lives (the api launched meanwhile runs on
// those cores), as it was afterwards.
struct PinFor {
  explicit PinFor(const std::string& list) {
    if (const char* v = std::getenv("LANTIX_BENCH_CPUS")) old = v, had = true;
    setenv("LANTIX_BENCH_CPUS", list.c_str(), 1);
  }
  ~PinFor() {
    if (had) setenv("LANTIX_BENCH_CPUS", old.c_str(), 1);
    else unsetenv("LANTIX_BENCH_CPUS");
  }
  std::string old;
  bool had = false;
};

std::string Psql(const std::string& db, const std::string& sql) {
  std::string q = "'";
  for (char c : sql) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  q += "'";
  return testutil::CommandOutput("PGOPTIONS='-c client_min_messages=warning' psql '" + db + "' -Atqc " + q + " 2>&1");
}

// One request with a body and headers; the whole answer.
bench::Answer Send(int port, uint32_t src, const std::string& method, const std::string& path,
                   const std::string& body, const std::string& headers = "", int timeout_s = 30) {
  bench::Answer a;
  auto s = Clock::now();
  int fd = bench::Connect(port, src, std::chrono::seconds(timeout_s));
  if (fd < 0) return a;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  bench::ExchangeToClose(fd, req, a);
  close(fd);
  a.ms = Ms(Clock::now() - s);
  return a;
}

std::string SignInBody(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

// A flood of failing sign-ins from `source(n)` for fresh names while the administrator
// signs in `attempts` times from 127.200.1.0/24 (which signed in before); the granted
// ones (200 within 3 s) and the slowest.
RowResult FloodRow(int port, const std::function<Source(uint64_t)>& source, int attempts,
                   std::chrono::milliseconds every, std::chrono::milliseconds warmup, const char* tag) {
  RowResult out;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> next{0};
  std::atomic<int> checked{0}, refused{0}, other{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        uint64_t n = next++;
        int st = Request(port, source(n), "POST", "/api/v1/auth/login",
                         SignInBody(std::string("nobody-") + tag + "-" + std::to_string(n), "Wrong-passw0rd"));
        if (st == 401) ++checked;
        else if (st == 429) ++refused;
        else ++other;
      }
    });
  }
  std::this_thread::sleep_for(warmup);
  auto t0 = Clock::now();
  for (int k = 0; k < attempts; ++k) {
    std::this_thread::sleep_until(t0 + k * every);
    auto s = Clock::now();
    int st = Request(port, {V4(127, 200, 1, 1 + k), ""}, "POST", "/api/v1/auth/login", kAdminSignIn, 10);
    double ms = Ms(Clock::now() - s);
    out.known.max_ms = std::max(out.known.max_ms, ms);
    if (st == 200 && ms <= 3000) ++out.known.granted;
  }
  stop = true;
  for (auto& t : flood) t.join();
  out.checked = checked;
  out.refused = refused;
  out.other = other;
  return out;
}

Source FreshV6(uint64_t k) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "fd%02x:%x:%x:1::1", static_cast<unsigned>(k >> 32 & 0xff),
                static_cast<unsigned>(k >> 16 & 0xffff), static_cast<unsigned>(k & 0xffff));
  return Source{kProxy, buf};
}

// Accounts acct-0 … acct-<n-1> with one password hashed at bcrypt's least cost, so that
// thousands of their sign-ins cost the machine little.
bool MakeAccounts(const std::string& db, int n, std::string* why) {
  auto hash = auth::BcryptHash("Bench-account-pw-1", 4);
  if (!hash) {
    *why = hash.error().message();
    return false;
  }
  std::string out = Psql(db, "INSERT INTO app_user (username, password_hash, role) SELECT 'acct-' || g, '" + *hash +
                                 "', 'operator' FROM generate_series(0, " + std::to_string(n - 1) + ") g");
  if (!out.empty()) *why = out;
  return out.empty();
}

// `count` sign-ins, 16 at a time, of `who(k)` from `source(k)`; how many answered 200.
int SignInMany(int port, int count, const std::function<std::string(int)>& who,
               const std::function<Source(int)>& source) {
  std::atomic<int> next{0}, ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&] {
      for (int k; (k = next++) < count;)
        if (Request(port, source(k), "POST", "/api/v1/auth/login", SignInBody(who(k), "Bench-account-pw-1")) == 200)
          ++ok;
    });
  for (auto& t : ts) t.join();
  return ok;
}

// Stops the api (SIGTERM, waits for its end) and starts it again on its database.
bool RestartAPI(bench::APIProcess& p, const std::string& name, const std::string& api_extra,
                const std::string& extra) {
  if (p.pid > 0) {
    kill(p.pid, SIGTERM);
    waitpid(p.pid, nullptr, 0);
    p.pid = -1;
  }
  return bench::LaunchAPI(p, name, api_extra, extra);
}

constexpr const char* kBinaryAPI = "  trusted_proxies: [\"127.0.0.1/32\"]\n";
constexpr const char* kBinaryAuth = "auth:\n  jwt_secret: \"signin-bench-signing-key-32bytes\"\n  bcrypt_cost: 12\n";

}  // namespace

// The rows on the built binary, each on a fresh api pinned to 2 and to 4 cores: an
// operator that signed in from 55 /16s and a flood of fresh names from them; 520
// accounts signed in from 8 networks each (past the 4,096 pairs, all after the
// administrator's)
// and a flood from fresh networks; a restart after the administrator signed in, then a
// flood from fresh networks. Each time the administrator signs in from the network it
// signed in from before, `attempts` times; granted counts answers 200 within 3 s.
void BM_SignInTurnsOnTheBinary(benchmark::State& state) {
  const char* small = std::getenv("LANTIX_BENCH_SMALL");
  const bool is_small = small && *small == '1';
  const int attempts = is_small ? 3 : 20;
  const auto every = std::chrono::milliseconds(is_small ? 500 : 1500);
  const auto warmup = std::chrono::milliseconds(is_small ? 500 : 2000);
  struct Out {
    std::string label;
    RowResult r;
    std::string note;
  };
  std::vector<Out> results;
  const char* rows[] = {"an account's own 55 /16s, fresh names", "520 accounts x 8 networks, then fresh /64s",
                        "a restart, then fresh /64s"};
  for (auto _ : state) {
    for (int cores : {2, 4}) {
      // The small run (the smoke) takes the small machine only.
      if (is_small && cores != 2) continue;
      const std::string list = FirstCores(cores);
      if (list.empty()) {
        state.SkipWithError(("this machine gives fewer than " + std::to_string(cores) + " cores").c_str());
        return;
      }
      PinFor pin(list);
      for (int row = 0; row < 3; ++row) {
        bench::APIProcess p;
        const std::string name = "signinbin" + std::to_string(row);
        if (bench::CreateAPIDatabase(p, "apisigninbin", kAdminPassword)) bench::LaunchAPI(p, name, kBinaryAPI, kBinaryAuth);
        if (!p.error.empty()) {
          state.SkipWithError(p.error.c_str());
          return;
        }
        if (int st = Request(p.port, {V4(127, 200, 1, 250), ""}, "POST", "/api/v1/auth/login", kAdminSignIn);
            st != 200) {
          state.SkipWithError(("the administrator's first sign-in answered " + std::to_string(st)).c_str());
          return;
        }
        std::string note, why;
        std::function<Source(uint64_t)> flood = FreshV6;
        if (row == 0) {
          if (!MakeAccounts(p.db, 1, &why)) {
            state.SkipWithError(why.c_str());
            return;
          }
          int ok = SignInMany(p.port, 55, [](int) { return std::string("acct-0"); },
                              [](int k) { return Source{kProxy, "10." + std::to_string(k) + ".0.1"}; });
          note = std::to_string(ok) + "/55 signed in";
          flood = [](uint64_t n) {
            return Source{kProxy, "10." + std::to_string(n % 55) + ".0." + std::to_string(2 + n / 55 % 250)};
          };
        } else if (row == 1) {
          // A few more than the 4,096 pairs, so that some sign-ins fail (the turns'
          // own refusals) and the pairs still pass the bound.
          if (!MakeAccounts(p.db, 520, &why)) {
            state.SkipWithError(why.c_str());
            return;
          }
          int ok = SignInMany(p.port, 4160, [](int k) { return "acct-" + std::to_string(k / 8); },
                              [](int k) {
                                char buf[64];
                                std::snprintf(buf, sizeof buf, "fd77:%x:%x:1::1", k >> 16, k & 0xffff);
                                return Source{kProxy, buf};
                              });
          note = std::to_string(ok) + "/4160 signed in";
        } else {
          // The administrator's entry is written before the api stops (or on its way out).
          if (!RestartAPI(p, name, kBinaryAPI, kBinaryAuth)) {
            state.SkipWithError(p.error.c_str());
            return;
          }
          note = "restarted";
        }
        results.push_back({std::string(rows[row]) + ", " + std::to_string(cores) + " cores",
                           FloodRow(p.port, flood, attempts, every, warmup, "bin"), note});
      }
    }
  }
  int known_min = attempts;
  double known_max = 0;
  std::printf("\non the built binary: %d flooding clients, the administrator from its network\n", kFlooders);
  std::printf("%-54s | %-22s | %-30s | %s\n", "row", "before the flood", "signed in before: granted, max",
              "flood 401 / 429 / other");
  for (const auto& o : results) {
    std::printf("%-54s | %-22s | %2d/%-2d %8.0f ms %12s | %d / %d / %d%s\n", o.label.c_str(), o.note.c_str(),
                o.r.known.granted, attempts, o.r.known.max_ms, "", o.r.checked, o.r.refused, o.r.other,
                o.r.known.granted == attempts ? "" : "  <- goal missed");
    known_min = std::min(known_min, o.r.known.granted);
    known_max = std::max(known_max, o.r.known.max_ms);
  }
  std::printf("goal %s\n\n", known_min == attempts ? "met" : "missed");
  std::fflush(stdout);
  state.counters["attempts"] = attempts;
  state.counters["known_min"] = known_min;
  state.counters["known_max_ms"] = known_max;
  state.counters["load"] = bench::LoadAverage();
}

BENCHMARK(BM_SignInTurnsOnTheBinary)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The administrator's sign-in time (p50, p95 of `n`, one after another) on the built
// binary, first with nothing held, then with the audit table held in SHARE mode by a
// second session after 400 requests with one API key and 300 sign-in events of a
// locked name (far past the writer's queue of 256): the goal is a p95 within 0.1 s of
// the free one. Then the lock goes and every entry is written (counted, with its
// event's time before the release).
void BM_SignInBesideAHeldAuditLog(benchmark::State& state) {
  const char* small = std::getenv("LANTIX_BENCH_SMALL");
  const bool is_small = small && *small == '1';
  const int n = is_small ? 10 : 40;
  bench::APIProcess p;
  if (bench::CreateAPIDatabase(p, "apisigninaudit", kAdminPassword)) bench::LaunchAPI(p, "signinaudit", kBinaryAPI, kBinaryAuth);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::vector<double> free_ms, held_ms;
  long late = -1, written = -1;
  const long expected = 300 + 2L * n + 2;  // the flood's, the administrator's (and its first and password change)
  for (auto _ : state) {
    // The initial password is changed before keys are made.
    bench::Answer in = Send(p.port, V4(127, 200, 1, 250), "POST", "/api/v1/auth/login", kAdminSignIn);
    const std::string pw = "Bench-Adm1n-audit-pw!";
    bench::Answer ch = Send(p.port, V4(127, 200, 1, 250), "PUT", "/api/v1/auth/password",
                            R"({"current_password":")" + std::string(kAdminPassword) + R"(","new_password":")" + pw + R"("})",
                            "Cookie: " + in.Cookies() + "\r\n");
    bench::Answer key = Send(p.port, V4(127, 200, 1, 250), "POST", "/api/v1/api-keys",
                             R"({"name":"bench","role":"operator"})",
                             "Cookie: " + (ch.Cookies().empty() ? in.Cookies() : ch.Cookies()) + "\r\n");
    const size_t at = key.body.find("\"key\":\"");
    if (in.status != 200 || ch.status != 200 || key.status != 201 || at == std::string::npos) {
      state.SkipWithError(("setting up answered " + std::to_string(in.status) + ", " + std::to_string(ch.status) + ", " +
                           std::to_string(key.status))
                              .c_str());
      return;
    }
    const std::string key_text = key.body.substr(at + 7, key.body.find('"', at + 7) - at - 7);
    const std::string admin_body = SignInBody("admin", pw);
    int src = 0;
    auto admin_round = [&](std::vector<double>& out) {
      for (int k = 0; k < n; ++k) {
        ++src;
        bench::Answer a = Send(p.port, V4(127, 200, 2 + src / 250, 1 + src % 250), "POST", "/api/v1/auth/login", admin_body);
        out.push_back(a.status == 200 ? a.ms : 1e9);
      }
    };
    admin_round(free_ms);
    // A name locked from every address by its failures.
    for (int k = 0; k < 25; ++k) Request(p.port, {V4(127, 60, 0, 1 + k), ""}, "POST", "/api/v1/auth/login",
                                         SignInBody("ghost-locked", "Wrong-passw0rd"));
    FILE* holder = popen(("PGAPPNAME=bench-audit-holder psql '" + p.db +
                          "' -q -c 'BEGIN; LOCK TABLE audit_log IN SHARE MODE; SELECT pg_sleep(600); COMMIT;' "
                          ">/dev/null 2>&1")
                             .c_str(),
                         "r");
    for (int i = 0; i < 600; ++i) {
      if (Psql(p.db, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'bench-audit-holder' AND "
                     "query LIKE '%pg_sleep%' AND state = 'active'") == "1\n")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
      std::atomic<int> next{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
          for (int k; (k = next++) < 400;)
            Send(p.port, V4(127, 3, k / 250, 1 + k % 250), "GET", "/api/v1/networks", "",
                 "X-API-Key: " + key_text + "\r\n");
        });
      for (auto& t : ts) t.join();
      next = 0;
      ts.clear();
      for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
          for (int k; (k = next++) < 300;)
            Request(p.port, {V4(127, 61, k / 250, 1 + k % 250), ""}, "POST", "/api/v1/auth/login",
                    SignInBody("ghost-locked", "x"));
        });
      for (auto& t : ts) t.join();
    }
    admin_round(held_ms);
    const std::string release = Psql(p.db, "SELECT clock_timestamp()");
    Psql(p.db, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'bench-audit-holder'");
    if (holder) pclose(holder);
    const std::string cut = release.substr(0, release.find('\n'));
    for (int i = 0; i < 600; ++i) {
      written = std::atol(Psql(p.db, "SELECT count(*) FROM audit_log WHERE entity_type = 'auth' AND (ip_address <<= "
                                     "'127.61.0.0/16' OR ip_address <<= '127.200.0.0/16')").c_str());
      if (written >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    late = std::atol(Psql(p.db, "SELECT count(*) FROM audit_log WHERE entity_type = 'auth' AND ip_address <<= "
                                "'127.61.0.0/16' AND created_at >= '" + cut + "'::timestamptz").c_str());
  }
  const double f50 = Percentile(free_ms, 0.5), f95 = Percentile(free_ms, 0.95);
  const double h50 = Percentile(held_ms, 0.5), h95 = Percentile(held_ms, 0.95);
  std::printf("\nthe administrator's sign-in, %d one after another: free p50 %.0f ms p95 %.0f ms; audit_log held "
              "(after 400 key requests and 300 entries) p50 %.0f ms p95 %.0f ms: %s\n",
              n, f50, f95, h50, h95, h95 <= f95 + 100 ? "goal met (p95 within 0.1 s)" : "goal missed");
  std::printf("after the release: %ld of %ld entries written, %ld of the flood's timed at or after the release\n\n",
              written, expected, late);
  std::fflush(stdout);
  state.counters["free_p50_ms"] = f50;
  state.counters["free_p95_ms"] = f95;
  state.counters["held_p50_ms"] = h50;
  state.counters["held_p95_ms"] = h95;
  state.counters["written"] = static_cast<double>(written);
  state.counters["late"] = static_cast<double>(late);
  state.counters["load"] = bench::LoadAverage();
}

BENCHMARK(BM_SignInBesideAHeldAuditLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
