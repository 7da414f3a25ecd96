// A `lantix api` process (LANTIX_BINARY, on a migrated database of
// LANTIX_TEST_DATABASE_URL and the nats-server of LANTIX_TEST_NATS_URL, bcrypt cost 12
// and the default sign-in hashing bound) under a flood of failing sign-ins with
// unknown user names, 64 at a time, from 2,000 loopback addresses in eight /24
// networks (127.1.0.0 to 127.1.7.255) taken in rounds, for 15 s (3 s with
// LANTIX_BENCH_SMALL): the first 10,000 are within the per-address limiter's burst,
// later ones meet the limiter as well (one a 12 s per address still passes it). Beside the flood one client asks
// GET /api/v1/health one request after another from 127.2.0.1, and the administrator
// signs in with the right password from another network (127.3.0.x) every 0.5 s.
// Counters: health_p50_ms, health_p99_ms, health_max_ms (under the flood),
// signin_max_ms and signin_ok (the administrator's sign-ins; signins how many),
// flood_401, flood_429, flood_other, flood_s (how long the flood took), api_cores
// (the api's CPU time over the flood's wall time), load (the machine's one-minute load average at the end).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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

#include "bench/bench_api.h"
#include "bench/bench_proc.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;

constexpr int kFlooders = 64;
constexpr int kAddresses = 2000;
constexpr const char* kAdminPassword = "Initial-Adm1n!";  // also in kAdminSignIn
constexpr const char* kAdminSignIn = R"({"username":"admin","password":"Initial-Adm1n!"})";

// The process's user and system CPU time in seconds.
double CPUSeconds(pid_t pid) {
  std::string stat = bench::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using Process = bench::APIProcess;

// One request on a connection of its own from `src`; the status, 0 when there was no
// answer.
int Request(int port, uint32_t src, const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(src);
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return 0;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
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

void Start(Process& p) {
  if (!bench::CreateAPIDatabase(p, "apisignin", kAdminPassword)) return;
  bench::LaunchAPI(p, "signin", "", "auth:\n  jwt_secret: \"signin-bench-signing-key-32bytes\"\n  bcrypt_cost: 12\n");
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_HealthAndSignInUnderFailedSignInFlood(benchmark::State& state) {
  Process p;
  Start(p);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const char* small = std::getenv("LANTIX_BENCH_SMALL");
  bool is_small = small && *small == '1';
  auto most = std::chrono::seconds(is_small ? 3 : 15);
  std::vector<double> health, signins;
  std::atomic<int> f401{0}, f429{0}, fother{0}, ok{0};
  double cores = 0, flood_s = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    double cpu0 = CPUSeconds(p.pid);
    auto t0 = Clock::now();
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlooders; ++i) {
      flood.emplace_back([&] {
        while (!stop) {
          int n = next++;
          // 127.1.0.1 .. 127.1.7.250: eight /24 networks.
          int a = n % kAddresses;
          uint32_t src = 0x7F010000 + static_cast<uint32_t>((a / 250) << 8) + static_cast<uint32_t>(1 + a % 250);
          std::string body;
          body.reserve(80);
          body.append(R"({"username":"nobody-)").append(std::to_string(n)).append(R"(","password":"Wrong-passw0rd"})");
          int s = Request(p.port, src, "POST", "/api/v1/auth/login", body);
          if (s == 401) f401++;
          else if (s == 429) f429++;
          else fother++;
        }
      });
    }
    std::thread prober([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      while (!stop) {
        auto s = Clock::now();
        Request(p.port, 0x7F020001, "GET", "/api/v1/health", "");
        health.push_back(Ms(Clock::now() - s));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::thread signer([&] {
      for (uint32_t i = 1; !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 1 ? 300 : 500));
        if (stop) break;
        auto s = Clock::now();
        int st = Request(p.port, 0x7F030000 + i, "POST", "/api/v1/auth/login", kAdminSignIn);
        signins.push_back(Ms(Clock::now() - s));
        if (st == 200) ok++;
      }
    });
    std::thread timer([&] {
      auto until = Clock::now() + most;
      while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop = true;
    });
    for (auto& t : flood) t.join();
    flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    timer.join();
    prober.join();
    signer.join();
    cores = (CPUSeconds(p.pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["health_p50_ms"] = Percentile(health, 0.50);
  state.counters["health_p99_ms"] = Percentile(health, 0.99);
  state.counters["health_max_ms"] = Percentile(health, 1.0);
  state.counters["health_requests"] = static_cast<double>(health.size());
  state.counters["signins"] = static_cast<double>(signins.size());
  state.counters["signin_ok"] = ok.load();
  state.counters["signin_max_ms"] = signins.empty() ? -1 : *std::max_element(signins.begin(), signins.end());
  state.counters["flood_401"] = f401.load();
  state.counters["flood_429"] = f429.load();
  state.counters["flood_other"] = fother.load();
  state.counters["api_cores"] = cores;
  state.counters["flood_s"] = flood_s;
  state.counters["load"] = bench::LoadAverage();
  if (signins.empty() || ok.load() != static_cast<int>(signins.size()))
    state.SkipWithError("an administrator's sign-in from outside the flood failed");
}

BENCHMARK(BM_HealthAndSignInUnderFailedSignInFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
