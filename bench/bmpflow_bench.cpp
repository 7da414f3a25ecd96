// A full table end to end: a generated BMP stream (Initiation, Peer Up with both
// OPENs, N IPv4 prefixes per eBGP peer post-policy, End-of-RIB) over TCP on loopback
// to `lantix bmp-server` → nats-server → `lantix engine` → PostgreSQL, timed from the
// first byte sent until every prefix is in bgp_rib_entry and bgp_best_path. Reports
// the prefixes lost (rows missing after the wait), the memory peaks of both
// processes per live prefix, and the CPU time of each process.
//
// `history` 1 runs the defaults users run: the target is created as the API creates
// it (no history mode given, so "best_path_peer") and the engine keeps its default
// bgp_history settings (on, 30 s debounce); `history` 0 creates the target with
// history "off". With history on, `history_seconds` is the time until every prefix
// also has its open best-path interval, which the debounce window holds back.
// `realistic` 1 sends a table shaped like an Internet one (testfeed.h) instead of
// consecutive /24s of one attribute set.
//
// LANTIX_BMPFLOW_PREFIXES=N (e.g. 10000) replaces the cases by one quick run of N
// prefixes at the defaults on the realistic table.
//
// Needs LANTIX_BINARY, LANTIX_TEST_DATABASE_URL (a server with fsync off, as
// scripts/test starts it, on this host for its CPU figures) and a NATS server
// (testutil::NatsURL: one of this process's own under LANTIX_TEST_NATS_PRIVATE).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/bmp/testfeed.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;
using namespace std::chrono_literals;

int64_t PeakRSS(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// CPU seconds (user and system) of a process, and with `children` those of its
// children that it waited for.
double CPUSeconds(pid_t pid, bool children = false) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string v; in >> v;) fields.push_back(v);
  // After the name: state is field 3; utime, stime, cutime, cstime are fields 14 to 17.
  if (fields.size() < 15) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  if (children) ticks += std::stod(fields[13]) + std::stod(fields[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t ParentOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

// The CPU seconds of a server and every process it started: those still running and
// those it waited for.
double TreeCPUSeconds(pid_t root) {
  double s = CPUSeconds(root, true);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ParentOf(pid) == root) s += CPUSeconds(pid);
  }
  return s;
}

// The nats-server that listens on the port of `url`, or 0.
pid_t NATSServerOf(const std::string& url) {
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  const std::string port = url.substr(colon + 1);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t at = 0; at < cmd.size();) {
      const auto end = cmd.find('\0', at);
      args.push_back(cmd.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (args.empty() || std::filesystem::path(args[0]).filename() != "nats-server") continue;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if ((args[i] == "-p" || args[i] == "--port") && args[i + 1] == port) return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

double SelfCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int FreePort() { return testutil::FreeLoopbackPort(); }

// Arguments: peers, prefixes per peer, prefixes per UPDATE, history (0 off, 1 the
// defaults), realistic table (0 uniform, 1 realistic).
void BM_FullTableEndToEnd(benchmark::State& state) {
  const char* admin = std::getenv("LANTIX_TEST_DATABASE_URL");
  // A nats-server of this process's own (with LANTIX_TEST_NATS_PRIVATE, as scripts/test
  // sets it): another program's engine on a shared server takes and answers this
  // run's batches, and its gap reports reset the session.
  const std::string nats_url = testutil::NatsURL();
  const char* nats = nats_url.c_str();
  if (!admin || nats_url.empty() || !std::getenv("LANTIX_BINARY")) {
    state.SkipWithError("needs LANTIX_BINARY, LANTIX_TEST_DATABASE_URL and LANTIX_TEST_NATS_URL");
    return;
  }
  bmp::testfeed::Feed feed{.peers = static_cast<int>(state.range(0)), .prefixes = static_cast<int>(state.range(1)),
                           .per_update = static_cast<int>(state.range(2)), .realistic = state.range(4) != 0};
  const bool history = state.range(3) != 0;
  const auto stream = bmp::testfeed::Stream(feed);
  const int64_t want_rib = int64_t{feed.peers} * feed.prefixes, want_best = feed.prefixes;
  for (auto _ : state) {
    const Context ctx = Context::Background();
    e2e::TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bmpflowbench")};
    e2e::OpenStore os;
    if (auto e = e2e::MigrateAndOpen(ctx, e2e::LantixBinary(), db.url, os); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    auto& st = *os.st;
    auto home = st.EnsureHierarchy(ctx, store::HierarchySpec{"bench", 65000, "core", "global", "ospfv2", "1", "",
                                                             "0.0.0.0", ""});
    auto dev = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ('198.18.200.254', 'feed') "
                                "RETURNING id::text", {});
    std::string device_id;
    if (!home || !dev || !dev->Scan(device_id)) {
      state.SkipWithError("hierarchy or device");
      return;
    }
    store::BMPTarget t;
    t.Name = "feed";
    t.RouterIP = "127.0.0.1";
    t.ASID = home->ASID;
    t.RoutingDomainID = home->RoutingDomainID;
    t.DeviceID = device_id;
    t.RIBMode = "adj_rib_in_post";
    t.Enabled = true;
    // With history on the target is created as the API creates one without a history
    // mode: the store gives it its default.
    t.HistoryMode = history ? "" : "off";
    t.MaxInitialDumpSeconds = 600;
    if (!st.CreateBMPTarget(ctx, t)) {
      state.SkipWithError("target");
      return;
    }
    e2e::Lab lab("bmpflowbench");
    if (!lab.Reset()) {
      state.SkipWithError("lab");
      return;
    }
    auto yaml = lab.WriteFile("server.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\n"
                                                         "metrics:\n  enabled: false\n"
                                                         "logging:\n  level: info\n  format: json\n",
                                                         db.url, nats));
    auto engine = lab.StartLantix("", "engine", {"engine", "-c", *yaml});
    if (!engine || !(*engine)->WaitForOutput("engine started", 30s)) {
      state.SkipWithError("engine did not start");
      return;
    }
    const int port = FreePort();
    auto srv = e2e::StartBMPServer(lab, {.node = "", .db_url = db.url, .nats_url = nats,
                                         .listen = fmt::format("127.0.0.1:{}", port),
                                         .allowed_cidrs = "127.0.0.0/8", .log_level = "info"});
    if (!srv || !(*srv)->WaitForOutput("an engine grants credit", 30s)) {
      state.SkipWithError("bmp-server did not start or heard no engine");
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      state.SkipWithError("connect");
      return;
    }
    auto count = [&](const char* table) -> int64_t {
      auto row = st.QueryRow(ctx, fmt::format("SELECT count(*) FROM {}", table), {});
      int64_t n = -1;
      if (row) (void)row->Scan(n);
      return n;
    };
    // The database server: the parent of this connection's backend.
    pid_t postmaster = 0;
    if (auto row = st.QueryRow(ctx, "SELECT pg_backend_pid()", {})) {
      int64_t backend = 0;
      if (row->Scan(backend)) postmaster = ParentOf(static_cast<pid_t>(backend));
    }
    const pid_t natsd = NATSServerOf(nats);
    const pid_t enginePID = (*engine)->pid(), srvPID = (*srv)->pid();
    const double cpu0_engine = CPUSeconds(enginePID), cpu0_bmp = CPUSeconds(srvPID),
                 cpu0_pg = postmaster ? TreeCPUSeconds(postmaster) : 0, cpu0_nats = natsd ? CPUSeconds(natsd) : 0,
                 cpu0_self = SelfCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
      size_t off = 0;
      while (off < stream.size()) {
        ssize_t n = ::send(fd, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    // The server's own row statistics (up to a second late, and nearly free) are
    // watched until they show most of the rows; only then are the rows counted, every
    // 100 ms. Counting a table of a million rows ten times a second took as much server
    // time as a writer, and slowed what it measured. The rows inserted less those
    // deleted, not the live-row estimate: an automatic ANALYZE that ran during the load
    // set the estimate from its sample and dropped the rows inserted meanwhile, so the
    // estimate could stay under the mark until the next ANALYZE a minute later (runs of
    // 15 s measured 76 s). Inserts rolled back by a retry count too, which only starts
    // the exact count sooner.
    auto approx = [&]() -> std::pair<int64_t, int64_t> {
      auto row = st.QueryRow(ctx,
                             "SELECT COALESCE(sum(n_tup_ins - n_tup_del) FILTER (WHERE relname = 'bgp_rib_entry'), "
                             "0)::bigint, "
                             "COALESCE(sum(n_tup_ins - n_tup_del) FILTER (WHERE relname = 'bgp_best_path'), 0)::bigint "
                             "FROM pg_stat_user_tables WHERE relname IN ('bgp_rib_entry', 'bgp_best_path')",
                             {});
      int64_t r = 0, b = 0;
      if (row) (void)row->Scan(r, b);
      return {r, b};
    };
    int64_t rib = 0, best = 0;
    const auto limit = start + 300s;
    // A server process that goes idle holds its last counts back for up to ten seconds,
    // so counts that stand still for a while are checked exactly instead of awaited.
    std::pair<int64_t, int64_t> last{-1, -1};
    auto lastMove = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < limit) {
      const auto counts = approx();
      const auto [r, b] = counts;
      if (r * 5 >= want_rib * 4 && b * 5 >= want_best * 4) break;
      const auto now = std::chrono::steady_clock::now();
      if (counts != last) {
        last = counts;
        lastMove = now;
      } else if (now - lastMove >= 1500ms) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    for (;;) {
      rib = count("bgp_rib_entry");
      best = count("bgp_best_path");
      if ((rib >= want_rib && best >= want_best) || std::chrono::steady_clock::now() >= limit) break;
      std::this_thread::sleep_for(100ms);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    // The open intervals, counted every half second (through the open-row index).
    int64_t intervals = 0;
    double history_secs = 0;
    if (history) {
      for (;;) {
        auto row = st.QueryRow(ctx, "SELECT count(*) FROM bgp_best_path_history WHERE valid_to IS NULL", {});
        if (row) (void)row->Scan(intervals);
        if (intervals >= want_best || std::chrono::steady_clock::now() >= limit) break;
        std::this_thread::sleep_for(500ms);
      }
      history_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetIterationTime(secs);
    const double live = static_cast<double>(want_rib);
    state.counters["seconds"] = secs;
    state.counters["lost_rib"] = static_cast<double>(want_rib - rib);
    state.counters["lost_best"] = static_cast<double>(want_best - best);
    state.counters["prefixes_per_s"] = live / secs;
    state.counters["bmp_peak_B_per_prefix"] = static_cast<double>(PeakRSS((*srv)->pid())) / live;
    state.counters["engine_peak_B_per_prefix"] = static_cast<double>(PeakRSS((*engine)->pid())) / live;
    state.counters["bmp_peak_MiB"] = static_cast<double>(PeakRSS((*srv)->pid())) / 1048576;
    state.counters["engine_peak_MiB"] = static_cast<double>(PeakRSS((*engine)->pid())) / 1048576;
    if (history) {
      state.counters["history_seconds"] = history_secs;
      state.counters["lost_history"] = static_cast<double>(want_best - intervals);
    }
    // CPU seconds from the first byte sent to the end of the wait(s).
    state.counters["cpu_engine_s"] = CPUSeconds(enginePID) - cpu0_engine;
    state.counters["cpu_bmp_s"] = CPUSeconds(srvPID) - cpu0_bmp;
    if (postmaster) state.counters["cpu_postgres_s"] = TreeCPUSeconds(postmaster) - cpu0_pg;
    if (natsd) state.counters["cpu_nats_s"] = CPUSeconds(natsd) - cpu0_nats;
    state.counters["cpu_bench_s"] = SelfCPUSeconds() - cpu0_self;
    ::close(fd);
  }
}
// The cases, or with LANTIX_BMPFLOW_PREFIXES one quick run of that many prefixes.
const bool kRegistered = [] {
  auto* b = benchmark::RegisterBenchmark("BM_FullTableEndToEnd", BM_FullTableEndToEnd)
                ->ArgNames({"peers", "prefixes", "per_update", "history", "realistic"})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
  const char* small = std::getenv("LANTIX_BMPFLOW_PREFIXES");
  if (small && std::atoi(small) > 0) {
    b->Args({1, std::atoi(small), 1, 1, 1});
    return true;
  }
  // The defaults and history off, on the realistic table and the uniform one.
  for (int64_t realistic : {1, 0}) {
    for (int64_t history : {1, 0}) b->Args({1, 1000000, 1, history, realistic});
  }
  b->Args({1, 1000000, 20, 0, 0})->Args({4, 250000, 1, 0, 0})->Args({4, 250000, 20, 0, 0});
  return true;
}();

}  // namespace
