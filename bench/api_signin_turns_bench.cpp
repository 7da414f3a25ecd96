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
#include <sys/socket.h>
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
