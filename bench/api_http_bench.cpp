// The HTTP API under load on loopback, measured by wrk (bounded runs of a few
// seconds): requests per second and the 99th percentile latency of the public
// version document and of a cookie-authenticated read, each alone and while 8
// clients keep logging in (bcrypt cost 12 on the worker pool). Counters:
// req_per_s, p99_ms, non_2xx (answers wrk saw that were not 2xx).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "bench/bench_db.h"
#include "internal/api/httpd/server.h"
#include "internal/api/server.h"
#include "internal/auth/password.h"

namespace {

using namespace lantix;

constexpr const char* kSecret = "bench-signing-key-of-32-bytes!!!";
constexpr const char* kPassword = "Bench-pass1!";

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::httpd::Server> listener;
  std::string cookie;
  uint16_t port = 0;
};

Env* Shared(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "apihttp", [](Env& env) -> Status {
    auto st = bench::OpenStore(env.url, 20);
    if (!st) return Fail(st.error());
    env.store = std::move(*st);
    auto hash = auth::HashPassword(kPassword, 12);
    if (!hash) return Fail(hash.error());
    store::AppUser u;
    u.Username = "bench";
    u.PasswordHash = *hash;
    u.Role = "engineer";
    u.IsActive = true;
    u.AuthSource = "local";
    if (auto c = env.store->CreateUser(Context::Background(), u); !c) return Fail(c.error());
    auth::Config cfg;
    cfg.JWTSecret = kSecret;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    config::APIConfig api;
    api.CORSOrigins = {"https://ui.example.test"};
    api.TrustedProxies = {"127.0.0.0/8", "::1"};
    auto server = api::Server::New(*env.store, cfg, {}, api, logging::Logger(quiet));
    if (!server) return Fail(server.error());
    env.server = std::move(*server);
    auto listener = api::httpd::Listen("127.0.0.1:0", env.server->Router());
    if (!listener) return Fail(listener.error());
    env.listener = std::move(*listener);
    env.listener->Start();
    env.port = env.listener->Port();
    auto tok = auth::IssueAccessToken(cfg, u.ID, u.Username, u.Role);
    if (!tok) return Fail(tok.error());
    env.cookie = "lantix_access=" + *tok;
    return Ok();
  });
}

struct WrkResult {
  double rps = 0, p99_ms = 0;
  long non2xx = 0;
  bool ok = false;
  std::string output;
};

double ToMillis(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

WrkResult RunWrk(const Env& env, const std::string& path, bool with_cookie) {
  // Every request names another client address through the trusted loopback proxy
  // header, so that the per-address group limiter measures nothing but itself.
  std::string script = testutil::ScratchDir() + "/lantix_bench_wrk.lua";
  std::ofstream(script) << "local n = 0\nrequest = function()\n  n = n + 1\n"
                        << "  local ip = '10.' .. (n % 250) .. '.' .. (math.floor(n / 250) % 250) .. '.7'\n"
                        << "  return wrk.format(nil, nil, {['X-Real-IP'] = ip"
                        << (with_cookie ? ", ['Cookie'] = '" + env.cookie + "'" : std::string()) << "})\nend\n";
  std::string cmd = "wrk -t2 -c16 -d3s --latency -s " + script + " http://127.0.0.1:" + std::to_string(env.port) +
                    path + " 2>&1";
  WrkResult r;
  r.output = testutil::CommandOutput(cmd);
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1]);
    r.ok = true;
  }
  if (std::regex_search(r.output, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) r.p99_ms = ToMillis(std::stod(m[1]), m[2]);
  if (std::regex_search(r.output, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) r.non2xx = std::stol(m[1]);
  return r;
}

// Eight clients logging in back to back until stopped; returns how many succeeded.
struct Logins {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  explicit Logins(uint16_t port) {
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([this, port, i] {
        std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -H 'X-Real-IP: "
                          "192.0.2." + std::to_string(i + 1) + "' -d '{\"username\":\"bench\",\"password\":\"" +
                          kPassword + "\"}' http://127.0.0.1:" + std::to_string(port) + "/api/v1/auth/login";
        while (!stop) {
          if (testutil::CommandOutput(cmd) == "200") done++;
        }
      });
    }
  }
  ~Logins() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

void Report(benchmark::State& state, const WrkResult& r) {
  if (!r.ok) {
    state.SkipWithError(("wrk gave no result: " + r.output).c_str());
    return;
  }
  state.counters["req_per_s"] = r.rps;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["non_2xx"] = static_cast<double>(r.non2xx);
}

void BM_Version(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  for (auto _ : state) Report(state, RunWrk(*env, "/api/v1/version", false));
}
BENCHMARK(BM_Version)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuthenticatedRead(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  for (auto _ : state) Report(state, RunWrk(*env, "/api/v1/capabilities", true));
}
BENCHMARK(BM_AuthenticatedRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VersionDuring8Logins(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  for (auto _ : state) {
    Logins logins(env->port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Report(state, RunWrk(*env, "/api/v1/version", false));
    state.counters["logins_ok"] = static_cast<double>(logins.done.load());
  }
}
BENCHMARK(BM_VersionDuring8Logins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuthenticatedReadDuring8Logins(benchmark::State& state) {
  Env* env = Shared(state);
  if (!env->store) return;
  for (auto _ : state) {
    Logins logins(env->port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Report(state, RunWrk(*env, "/api/v1/capabilities", true));
    state.counters["logins_ok"] = static_cast<double>(logins.done.load());
  }
}
BENCHMARK(BM_AuthenticatedReadDuring8Logins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
