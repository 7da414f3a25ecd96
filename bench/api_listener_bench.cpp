// The API listener under connection floods on loopback (a trivial handler, so the
// figures are the listener's own):
//  - BM_OtherAddressDuringOneAddressFlood: one address holds its 256 connections and
//    tries 20,000 more while another address asks again and again; counters p99_ms and
//    max_ms (the other address's answers), flood_per_s (refused connections a second).
//  - BM_OutOfDescriptors: a listener in a child process with room for 40 more
//    descriptors; 400 connections from 100 addresses are held for 2 s, then released.
//    Counters cpu_per_held_s (the child's CPU seconds per second held; a spin is 1 or
//    more) and recover_ms (from the release to the first answer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/api/httpd/server.h"
#include "internal/testutil/loopback_conn.h"
#include "internal/testutil/proc_stat.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Answer(api::httpd::Request&, api::httpd::Response& res) {
  res.status = 200;
  res.body = "{\"status\":\"ok\"}\n";
}

void BM_OtherAddressDuringOneAddressFlood(benchmark::State& state) {
  constexpr int kBound = 256, kAttempts = 20000;
  auto srv = api::httpd::Listen("127.0.0.1:0", Answer, api::httpd::ServerOptions{.max_connections_per_address = kBound});
  if (!srv) {
    state.SkipWithError(srv.error().message().c_str());
    return;
  }
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  for (auto _ : state) {
    std::vector<int> held;
    for (int i = 0; i < kBound; ++i) held.push_back(testutil::ConnectLoopbackFrom("127.0.0.2", port));
    std::atomic<bool> done{false};
    int refused = 0;
    Clock::duration flood_time{};
    std::thread flood([&] {
      auto t0 = Clock::now();
      for (int i = 0; i < kAttempts; ++i) {
        int fd = testutil::ConnectLoopbackFrom("127.0.0.2", port);
        if (fd < 0) continue;
        if (testutil::ReadUntilEnded(fd, std::chrono::seconds(2)).second) ++refused;
        ::close(fd);
      }
      flood_time = Clock::now() - t0;
      done = true;
    });
    std::vector<double> waits;
    int failed = 0;
    while (!done) {
      auto t0 = Clock::now();
      if (testutil::GetStatusFrom("127.0.0.3", port, "/health", std::chrono::seconds(5)) != 200) ++failed;
      waits.push_back(Millis(Clock::now() - t0));
    }
    flood.join();
    for (int fd : held) ::close(fd);
    std::sort(waits.begin(), waits.end());
    state.counters["p99_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
    state.counters["max_ms"] = waits.empty() ? 0 : waits.back();
    state.counters["answers"] = static_cast<double>(waits.size());
    state.counters["not_200"] = failed;
    state.counters["flood_per_s"] = refused / std::chrono::duration<double>(flood_time).count();
  }
  (*srv)->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_OtherAddressDuringOneAddressFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutOfDescriptors(benchmark::State& state) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    auto srv = api::httpd::Listen("127.0.0.1:0", Answer, api::httpd::ServerOptions{.max_connections_per_address = 4});
    if (!srv) _exit(1);
    (*srv)->Start();
    int used = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++used;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(used + 40);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    uint16_t port = (*srv)->Port();
    if (::write(pipefd[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
    ::pause();
    _exit(0);
  }
  ::close(pipefd[1]);
  uint16_t port = 0;
  if (::read(pipefd[0], &port, sizeof(port)) != sizeof(port)) {
    state.SkipWithError("the child listener did not start");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return;
  }
  ::close(pipefd[0]);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    std::vector<int> held;
    for (int a = 1; a <= 100; ++a)
      for (int i = 0; i < 4; ++i) held.push_back(testutil::ConnectLoopbackFrom("127.0.2." + std::to_string(a), port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = testutil::ProcessCPUTicks(child);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu = (testutil::ProcessCPUTicks(child) - before) / hz;
    auto released = Clock::now();
    for (int fd : held)
      if (fd >= 0) ::close(fd);
    while (testutil::GetStatusFrom("127.0.0.3", port, "/health", std::chrono::seconds(2)) != 200 &&
           Clock::now() - released < std::chrono::seconds(30)) {
    }
    state.counters["recover_ms"] = Millis(Clock::now() - released);
    state.counters["cpu_per_held_s"] = cpu / 2.0;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_OutOfDescriptors)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
