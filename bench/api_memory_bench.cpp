// The memory of a `lantix api` process (LANTIX_BINARY, on a migrated database of
// LANTIX_TEST_DATABASE_URL and the nats-server of LANTIX_TEST_NATS_URL) while 20
// clients without credentials, each from its own loopback address, upload 20 MiB at
// once to the public login route: announced with Content-Length, or chunked without
// a length. Each benchmark starts a process of its own, so that its high-water mark
// is its own. Counters: peak_mb (VmHWM of /proc/<pid>/status after the uploads),
// start_mb (VmHWM before them), answered (clients that got an HTTP answer), status_413.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_api.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;

constexpr int kClients = 20;
constexpr size_t kUpload = 20u << 20;

// VmHWM of a process in MiB, or -1.
double PeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

using Process = bench::APIProcess;

// Starts `lantix api`; `error` says why not.
void Start(Process& p, const std::string& name) {
  if (!bench::CreateAPIDatabase(p, "apimem", "Initial-Adm1n!")) return;
  bench::LaunchAPI(p, "memory_" + name, "", "auth:\n  jwt_secret: \"memory-bench-signing-key-32bytes\"\n");
}

// One client from 127.0.0.<10+i>: the header, then the whole 20 MiB until the server
// stops taking it; returns the answer's status, 0 when there was none.
int Upload(int port, int i, bool chunked) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7F00000A + static_cast<uint32_t>(i));
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n";
  bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  std::string piece(64 * 1024, 'x');
  if (chunked) piece = "10000\r\n" + piece + "\r\n";
  for (size_t sent = 0; open && sent < kUpload; sent += 64 * 1024) {
    size_t off = 0;
    while (open && off < piece.size()) {
      ssize_t n = send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
      if (n <= 0) open = false;
      else off += static_cast<size_t>(n);
    }
  }
  if (open && chunked) send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  if (n < 12 || std::string_view(buf, 9) != "HTTP/1.1 ") return 0;
  return std::atoi(std::string(buf + 9, 3).c_str());
}

void BM_ParallelUploadsToLogin(benchmark::State& state, bool chunked) {
  Process p;
  Start(p, chunked ? "chunked" : "announced");
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double start_mb = PeakMiB(p.pid);
  std::atomic<int> answered{0}, refused{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        int status = Upload(p.port, i, chunked);
        if (status != 0) answered++;
        if (status == 413) refused++;
      });
    }
    for (auto& c : clients) c.join();
  }
  state.counters["start_mb"] = start_mb;
  state.counters["peak_mb"] = PeakMiB(p.pid);
  state.counters["answered"] = answered.load();
  state.counters["status_413"] = refused.load();
}

BENCHMARK_CAPTURE(BM_ParallelUploadsToLogin, announced, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ParallelUploadsToLogin, chunked, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
