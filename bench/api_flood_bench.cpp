// The whole `lantix api` (LANTIX_BINARY, on a migrated database of
// LANTIX_TEST_DATABASE_URL and the nats-server of LANTIX_TEST_NATS_URL, at its default
// settings) under floods of connections and of open requests, each benchmark with a
// process of its own:
//  - IdleConnections/N: N idle keep-alive connections from N/200 addresses (200 each,
//    under the per-address bound), each after one request, opened by two helper processes so that the
//    benchmark's own descriptors do not bound them;
//  - HealthLoops/N: N clients asking GET /health over and over from 3 addresses;
//  - DocumentReaders/N/gzip|plain: N clients reading the API document over and over,
//    with or without Accept-Encoding: gzip;
//  - SlowConnections/N: the api under an open-files limit of 2,048 (so a bound of
//    1,792 connections), N connections from a helper process, renewed as soon as the
//    api ends one, a quarter of each kind: one byte of a request and no more, a
//    header sent a byte every 0.5 s, a layout upload announcing 19 MB sent a byte a
//    second, and nothing at all. Also counted: the connections the helper opened and
//    the api ended, and the descriptors the api holds.
// Meanwhile an administrator signs in from an address of its own every 250 ms, and a
// /health probe of its own asks every 50 ms. Counters: the sign-ins' p50, p99 and
// worst in ms and how many took more than 1 s (`signin_over_1s`; no answer within
// 10 s counts as 10 s), /health's p99 and how many probes got a 503 (its line full of
// the flood's own) or no answer at all, the api's RSS above idle at the end of the flood
// (`rss_delta_mb`), the flood's answers and the machine's load. Goals: every sign-in
// within 1 s, /health within 1 s, RSS under +512 MB. LANTIX_BENCH_SMALL=1 runs one
// small size of each.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_api.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;

constexpr char kInitialPassword[] = "Initial-Adm1n!";
constexpr char kPassword[] = "Flood-bench-Adm1n!";
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr auto kHold = std::chrono::seconds(15);

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

double OpenDescriptors(pid_t pid) {
  std::error_code ec;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

uint32_t Addr(int a, int b, int c) { return (127u << 24) | (static_cast<uint32_t>(a) << 16) | (b << 8) | c; }

using bench::Connect;

using bench::Answer;

// One request on a connection of its own (Connection: close), read to its end.
Answer Call(int port, uint32_t src, const std::string& method, const std::string& target,
            const std::string& headers = "", const std::string& body = "") {
  Answer a;
  auto start = Clock::now();
  int fd = Connect(port, src, kProbeTimeout);
  if (fd >= 0) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    bench::ExchangeToClose(fd, req, a);
    close(fd);
  }
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return a;
}

std::string LoginBody(const char* password) {
  return fmt::format(R"({{"username":"admin","password":"{}"}})", password);
}

struct Process : bench::APIProcess {
  double idle_mb = 0;
};

void Start(Process& p, const std::string& name) {
  if (!bench::CreateAPIDatabase(p, "apiflood", kInitialPassword)) return;
  // LANTIX_FLOOD_IO_THREADS sets api.io_threads, to compare with the default.
  std::string api_extra;
  if (const char* io = std::getenv("LANTIX_FLOOD_IO_THREADS"); io && *io) api_extra = "  io_threads: " + std::string(io) + "\n";
  if (!bench::LaunchAPI(p, "flood_" + name, api_extra, "auth:\n  jwt_secret: \"flood-bench-signing-key-of-32-bytes\"\n"))
    return;
  Answer in = Call(p.port, Addr(0, 0, 2), "POST", "/api/v1/auth/login", "", LoginBody(kInitialPassword));
  Answer changed =
      Call(p.port, Addr(0, 0, 2), "PUT", "/api/v1/auth/password", "Cookie: " + bench::CookiesOf(in.head) + "\r\n",
           fmt::format(R"({{"current_password":"{}","new_password":"{}"}})", kInitialPassword, kPassword));
  if (changed.status != 200) {
    p.error = "sign in: " + std::to_string(in.status) + " " + in.body + " / " + std::to_string(changed.status);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.idle_mb = RssMiB(p.pid);
}

double Pct(std::vector<double> v, double q) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// The administrator's sign-ins (each from an address of its own, 127.9.x.y) and a
// /health probe, until `stop`.
class Probes {
 public:
  Probes(int port, std::atomic<bool>& stop) {
    threads_.emplace_back([&, port] {
      for (int i = 0; !stop; ++i) {
        Answer a = Call(port, Addr(9, 1 + i / 250, 1 + i % 250), "POST", "/api/v1/auth/login", "",
                        LoginBody(kPassword));
        std::lock_guard lock(mu_);
        signin_.push_back(a.status == 200 ? a.ms : std::max(a.ms, 1000.0 * kProbeTimeout.count()));
        if (a.status != 200) ++signin_failed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    threads_.emplace_back([&, port] {
      for (int i = 0; !stop; ++i) {
        Answer a = Call(port, Addr(8, 1, 1 + i % 250), "GET", "/api/v1/health");
        std::lock_guard lock(mu_);
        // A 503 is an answer (its line is full of the flood's own); no answer counts as
        // the probe's whole limit.
        health_.push_back(a.status != 0 ? a.ms : std::max(a.ms, 1000.0 * kProbeTimeout.count()));
        if (a.status == 503) ++health_busy_;
        else if (a.status != 200) ++health_failed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  void Report(benchmark::State& state) {
    for (auto& t : threads_) t.join();
    state.counters["signin_p50_ms"] = Pct(signin_, 0.5);
    state.counters["signin_p99_ms"] = Pct(signin_, 0.99);
    state.counters["signin_max_ms"] = signin_.empty() ? -1 : *std::max_element(signin_.begin(), signin_.end());
    state.counters["signin_over_1s"] =
        static_cast<double>(std::count_if(signin_.begin(), signin_.end(), [](double ms) { return ms > 1000; }));
    state.counters["signin_samples"] = static_cast<double>(signin_.size());
    state.counters["signin_not_200"] = signin_failed_;
    state.counters["health_p99_ms"] = Pct(health_, 0.99);
    state.counters["health_503"] = health_busy_;
    state.counters["health_unanswered"] = health_failed_;
  }

 private:
  std::mutex mu_;
  std::vector<double> signin_, health_;
  int signin_failed_ = 0, health_failed_ = 0, health_busy_ = 0;
  std::vector<std::thread> threads_;
};

// A helper process holding `n` idle connections from addresses 127.20+k.x.y (200 per
// address), until it is killed; it writes how many it opened to `report`.
pid_t HoldIdle(int port, int first, int n, int report) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  // Each asks /health once and keeps its connection (keep-alive), as a client between
  // requests does.
  const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int opened = 0;
  for (int i = first; i < first + n; ++i) {
    int addr = i / 200;
    int fd = Connect(port, Addr(20 + addr / 250, addr % 250, 1 + i % 200), std::chrono::seconds(5));
    if (fd < 0) continue;
    char buf[4096];
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
        recv(fd, buf, sizeof buf, 0) > 0)
      ++opened;
  }
  (void)!write(report, &opened, sizeof opened);
  pause();
  _exit(0);
}

void BM_IdleConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Process p;
  Start(p, "idle");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::atomic<bool> stop{false};
    Probes probes(p.port, stop);
    auto start = Clock::now();
    pid_t a = HoldIdle(p.port, 0, n / 2, fds[1]);
    pid_t b = HoldIdle(p.port, n / 2, n - n / 2, fds[1]);
    int opened = 0;
    for (int k = 0; k < 2; ++k) {
      int got = 0;
      if (read(fds[0], &got, sizeof got) == sizeof got) opened += got;
    }
    state.counters["open_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(kHold);
    state.counters["rss_delta_mb"] = RssMiB(p.pid) - p.idle_mb;
    stop = true;
    probes.Report(state);
    state.counters["connected"] = opened;
    state.counters["api_descriptors"] = OpenDescriptors(p.pid);
    for (pid_t c : {a, b}) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
    close(fds[0]);
    close(fds[1]);
  }
  state.counters["load_avg"] = bench::LoadAverage();
}

// `n` clients asking `target` over and over (with `headers`) from `addresses` addresses.
void Loops(benchmark::State& state, const std::string& name, const std::string& target, const std::string& headers,
           int addresses) {
  const int n = static_cast<int>(state.range(0));
  Process p;
  Start(p, name);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> stop{false}, flood_stop{false};
    std::atomic<int64_t> ok{0}, busy{0}, other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        const int k = i % addresses;
        uint32_t src = Addr(30 + k / 250, 0, 1 + k % 250);
        while (!flood_stop) {
          Answer a = Call(p.port, src, "GET", target, headers);
          (a.status == 200 ? ok : a.status == 503 ? busy : other)++;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Probes probes(p.port, stop);
    std::this_thread::sleep_for(kHold);
    state.counters["rss_delta_mb"] = RssMiB(p.pid) - p.idle_mb;
    stop = true;
    probes.Report(state);
    flood_stop = true;
    for (auto& c : clients) c.join();
    state.counters["flood_200"] = static_cast<double>(ok.load());
    state.counters["flood_503"] = static_cast<double>(busy.load());
    state.counters["flood_other"] = static_cast<double>(other.load());
  }
  state.counters["load_avg"] = bench::LoadAverage();
}

// A helper process holding `n` slow connections of four kinds from 127.40+kind.x.y
// (200 per address), each renewed as soon as the api ends it, until it is killed.
// counts[0] and counts[1]: connections opened, and ended by the api.
pid_t HoldSlow(int port, int n, const std::string& cookie, std::atomic<int64_t>* counts) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  const std::string heads[4] = {
      "G",
      "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "POST /api/v1/layouts HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
          "\r\nContent-Type: application/json\r\nContent-Length: 19000000\r\n\r\n",
      ""};
  auto open = [&](int i) {
    const int kind = i % 4, k = i / 4;
    int fd = Connect(port, Addr(40 + kind, k / 200 % 250, 1 + k % 200), std::chrono::seconds(5));
    if (fd < 0) return -1;
    const std::string& head = heads[kind];
    if (!head.empty() && send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      close(fd);
      return -1;
    }
    counts[0]++;
    return fd;
  };
  std::vector<int> fds(n);
  for (int i = 0; i < n; ++i) fds[i] = open(i);
  for (int tick = 0;; ++tick) {
    for (int i = 0; i < n; ++i) {
      int& fd = fds[i];
      if (fd >= 0) {
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          // An end, a reset or an answer (a refusal): the api ended it.
          counts[1]++;
          close(fd);
          fd = -1;
        }
      }
      if (fd < 0) {
        fd = open(i);
        continue;
      }
      if (i % 4 == 1 || (i % 4 == 2 && tick % 2 == 0))
        (void)!send(fd, i % 4 == 1 ? "X" : " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void BM_SlowConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Process p;
  p.files_limit = 2048;
  Start(p, "slow");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  Answer in = Call(p.port, Addr(0, 0, 3), "POST", "/api/v1/auth/login", "", LoginBody(kPassword));
  if (in.status != 200) {
    state.SkipWithError(("sign in for the uploads: " + std::to_string(in.status)).c_str());
    return;
  }
  auto* counts = static_cast<std::atomic<int64_t>*>(
      mmap(nullptr, 2 * sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counts == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  new (counts) std::atomic<int64_t>[2]{};
  for (auto _ : state) {
    auto start = Clock::now();
    pid_t h = HoldSlow(p.port, n, bench::CookiesOf(in.head), counts);
    // The flood holds the bound before the probes begin.
    while (OpenDescriptors(p.pid) < 1792 && Clock::now() - start < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["open_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    std::atomic<bool> stop{false};
    Probes probes(p.port, stop);
    std::this_thread::sleep_for(kHold);
    state.counters["api_descriptors"] = OpenDescriptors(p.pid);
    state.counters["rss_delta_mb"] = RssMiB(p.pid) - p.idle_mb;
    stop = true;
    probes.Report(state);
    kill(h, SIGKILL);
    waitpid(h, nullptr, 0);
    state.counters["flood_opened"] = static_cast<double>(counts[0].load());
    state.counters["flood_ended"] = static_cast<double>(counts[1].load());
  }
  munmap(counts, 2 * sizeof(std::atomic<int64_t>));
  state.counters["load_avg"] = bench::LoadAverage();
}

void BM_HealthLoops(benchmark::State& state) { Loops(state, "health", "/api/v1/health", "", 3); }
void BM_DocumentReaders(benchmark::State& state, bool gzip) {
  Loops(state, gzip ? "document_gzip" : "document_plain", "/api-reference/openapi.json",
        gzip ? "Accept-Encoding: gzip\r\n" : "", 1000);
}

// The floods' own descriptors: the api inherits the same raised soft limit.
const bool kRaisedLimit = [] {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  return true;
}();

void IdleSizes(benchmark::internal::Benchmark* b) { b->Arg(bench::SmallSize() ? 1100 : 22000); }
void HealthSizes(benchmark::internal::Benchmark* b) { b->Arg(bench::SmallSize() ? 60 : 600); }
void GzipSizes(benchmark::internal::Benchmark* b) { b->Arg(bench::SmallSize() ? 60 : 600); }
void PlainSizes(benchmark::internal::Benchmark* b) { b->Arg(bench::SmallSize() ? 150 : 1500); }
void SlowSizes(benchmark::internal::Benchmark* b) { b->Arg(bench::SmallSize() ? 1900 : 2400); }

BENCHMARK(BM_IdleConnections)->Apply(IdleSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SlowConnections)->Apply(SlowSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthLoops)->Apply(HealthSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DocumentReaders, gzip, true)->Apply(GzipSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DocumentReaders, plain, false)->Apply(PlainSizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
