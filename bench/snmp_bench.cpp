// The SNMP client and walk engine against real snmpd agents in a private network
// namespace: one walk against the net-snmp tool's, many concurrent walks and GETs per
// core of the SNMP I/O thread (v2c and v3 authPriv), and the memory and threads of
// open sessions.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_size.h"
#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/snmptest/snmpd.h"

namespace {

using lantix::Context;
using lantix::Ok;
using lantix::Result;
using lantix::snmp::client::Packet;
using lantix::snmp::client::Session;
using lantix::snmp::client::Settings;
using lantix::snmp::client::Varbind;
namespace snmptest = lantix::snmp::snmptest;

// GetLab starts the agents on first use, and each benchmark skips itself if that left an error.
// SettingsFor and OpenSessions turn the agents into connected client sessions, shared out in turn.
// The walk and GET benchmarks then drive those sessions, and the concurrent ones sample CPU time
// from /proc before and after the loop to relate throughput to the I/O thread. The last two
// benchmarks read resident memory, and one also the thread count, in the same way. Asynchronous
// answers are counted under a mutex, and the benchmark thread waits on a condition variable for
// the count it needs.
constexpr int kAgents = 8;
constexpr const char* kWalkRoot = ".1.3.6.1.2.1";  // all of MIB-2 that snmpd serves

struct Lab {
  std::vector<std::unique_ptr<snmptest::Snmpd>> agents;
  std::string error;
};

// The static is initialised once, on the first call, and later calls get the same Lab. A failed
// start is kept as well: its error stays set and makes the other benchmarks skip without trying
// again.
Lab& GetLab() {
  static Lab* lab = [] {
    auto* l = new Lab();
    if (!snmptest::SnmpdAvailable()) {
      l->error = "snmpd not installed";
      return l;
    }
    // This has to come before the agents start, because new processes and threads inherit the
    // network namespace of their creator.
    if (auto st = snmptest::EnterPrivateNetns(); !st) {
      l->error = st.error().message();
      return l;
    }
    for (int i = 0; i < kAgents; ++i) {
      snmptest::SnmpdOptions o;
      // Name, protocols and passphrases must match those in SettingsFor, or the v3 sessions cannot
      // authenticate.
      o.Users.push_back({"bench", "SHA", "bench-auth-pass", "AES", "bench-priv-pass"});
      auto d = snmptest::StartSnmpd(o);
      if (!d) {
        l->error = d.error().message();
        return l;
      }
      l->agents.push_back(std::move(*d));
    }
    return l;
  }();
  return *lab;
}

// The version is set for v3 alone; otherwise the client's default applies along with the community
// string.
Settings SettingsFor(const snmptest::Snmpd& a, bool v3) {
  Settings s;
  s.Target = a.Address();
  s.Port = static_cast<uint16_t>(a.Port());
  s.Timeout = std::chrono::seconds(5);
  s.Retries = 1;
  s.Community = "public";
  if (v3) {
    s.SNMPVersion = lantix::snmp::client::Version::kV3;
    s.UserSecurityModel = true;
    s.Flags = lantix::snmp::client::MsgFlags::kAuthPriv;
    s.Usm = lantix::snmp::client::UsmSecurityParameters{
        .UserName = "bench",
        .AuthenticationProtocol = lantix::snmp::client::AuthProtocol::kSHA,
        .AuthenticationPassphrase = "bench-auth-pass",
        .PrivacyProtocol = lantix::snmp::client::PrivProtocol::kAES,
        .PrivacyPassphrase = "bench-priv-pass"};
  }
  return s;
}

// CPU seconds (user + system) of the thread named `name`, or of the whole process.
double ThreadCPUSeconds(const std::string& name) {
  // The stat file counts CPU time in clock ticks. At 100 ticks per second, utime 150 and stime 50
  // add up to 2.0 seconds.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  double total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    // An empty name matches every thread, which gives the sum for the process. Threads that have
    // already ended are no longer listed and do not count.
    if (!name.empty() && c != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread's name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so fields are counted from the last one. Skipping two characters lands on field
    // 3, the state.
    size_t rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 are the user and system time, so reading stops there.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  closedir(d);
  return total;
}
// The name must equal the one the I/O thread carries. It has 14 characters and so fits the 15 that
// Linux keeps of a thread name.
double IOThreadCPU() { return ThreadCPUSeconds("lantix-snmp-io"); }

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Cuts off the six characters of the label; stol then skips the blanks and stops before the
    // unit. If the line is absent the function returns 0.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

// Callers must check lab.error first, since the modulo needs at least one agent. With 8 agents,
// 256 sessions put 32 on each. The result is all or nothing: one failed connect returns an empty
// vector, which callers treat as the error.
std::vector<std::unique_ptr<Session>> OpenSessions(int n, bool v3) {
  Lab& lab = GetLab();
  std::vector<std::unique_ptr<Session>> out;
  for (int i = 0; i < n; ++i) {
    auto s = Session::New(SettingsFor(*lab.agents[i % lab.agents.size()], v3));
    if (!s->Connect(Context::Background())) return {};
    out.push_back(std::move(s));
  }
  return out;
}

// One walk of MIB-2 on one agent by the engine (50 repetitions).
void BM_WalkOneTable(benchmark::State& state) {
  Lab& lab = GetLab();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  auto sess = Session::New(SettingsFor(*lab.agents[0], false));
  if (!sess->Connect(Context::Background())) return state.SkipWithError("connect");
  int64_t rows = 0;
  for (auto _ : state) {
    auto o = lantix::snmp::resumableBulkWalk(Context::Background(), *sess, kWalkRoot, 50,
                                             [&](const Varbind&) { return Ok(); }, lantix::snmp::DiscardLogger());
    // A walk cut short would look fast, so it fails the benchmark.
    if (o.Truncated) return state.SkipWithError("walk truncated");
    rows = o.Delivered;
  }
  state.counters["varbinds"] = static_cast<double>(rows);
  // Uses the row count of the last walk for all iterations, which holds as long as the agent
  // serves the same number of rows each time.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_WalkOneTable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same walk by `snmpbulkwalk -Cr50` (the agent is the bound; the tool's start-up is
// part of its time).
void BM_ToolWalkOneTable(benchmark::State& state) {
  Lab& lab = GetLab();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  // With -On each varbind starts with a dot, so grep counts varbinds and leaves out the
  // continuation lines of long values.
  const std::string cmd = fmt::format("MIBS= snmpbulkwalk -v2c -c public -On -Ox -Cr50 udp:{}:{} {} | grep -c '^\\.'",
                                      lab.agents[0]->Address(), lab.agents[0]->Port(), kWalkRoot);
  long rows = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p || fscanf(p, "%ld", &rows) != 1) return state.SkipWithError("tool");
    pclose(p);
  }
  state.counters["varbinds"] = static_cast<double>(rows);
}
BENCHMARK(BM_ToolWalkOneTable)->Unit(benchmark::kMillisecond)->UseRealTime();

// 256 walks of MIB-2 at once over 8 agents from one caller thread.
void BM_ConcurrentWalks(benchmark::State& state) {
  Lab& lab = GetLab();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  const bool v3 = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  auto sessions = OpenSessions(n, v3);
  if (sessions.empty()) return state.SkipWithError("connect");
  std::atomic<int64_t> varbinds{0};
  // Sampled after the sessions are open, so connecting them is not charged to the walks.
  double io0 = IOThreadCPU(), all0 = ThreadCPUSeconds("");
  for (auto _ : state) {
    // The walk records are made anew per iteration because each holds its own Outcome; the
    // sessions are reused.
    std::vector<lantix::snmp::SessionWalk> walks(n);
    for (int i = 0; i < n; ++i) {
      walks[i].Session = sessions[i].get();
      walks[i].Root = kWalkRoot;
      walks[i].Fn = [&](const Varbind&) {
        // Relaxed order is enough for a plain total that publishes no other data.
        varbinds.fetch_add(1, std::memory_order_relaxed);
        return Ok();
      };
    }
    lantix::snmp::walkSessionsConcurrently(Context::Background(), walks, lantix::snmp::DiscardLogger());
    for (const auto& w : walks) {
      if (w.Outcome.Truncated) return state.SkipWithError("a walk was truncated");
    }
  }
  double io = IOThreadCPU() - io0, all = ThreadCPUSeconds("") - all0;
  state.counters["varbinds_per_s"] = benchmark::Counter(static_cast<double>(varbinds), benchmark::Counter::kIsRate);
  // Divides by CPU seconds and not by elapsed time: 1,000,000 varbinds for 0.5 s of I/O thread
  // time are 2,000,000 per core second. The guard covers runs too short to register a clock tick.
  state.counters["varbinds_per_io_core_s"] = io > 0 ? static_cast<double>(varbinds) / io : 0;
  state.counters["varbinds_per_process_core_s"] = all > 0 ? static_cast<double>(varbinds) / all : 0;
  // CPU seconds per second of wall time, so 0.8 means the I/O thread was busy for 80% of the run.
  state.counters["io_thread_cpu_share"] = benchmark::Counter(io, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConcurrentWalks)
    ->ArgNames({"v3", "walks"})
    ->Args({0, 256})
    ->Args({1, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// GETs of 48 OIDs (16 ifTable columns of three interfaces), 256 in flight at a time,
// over `open` sessions (targets): each chain of GETs moves on to the next target.
void BM_Get48(benchmark::State& state) {
  Lab& lab = GetLab();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  const bool v3 = state.range(0) != 0;
  const int open = static_cast<int>(state.range(1));
  constexpr int kInFlight = 256;
  auto sessions = OpenSessions(open, v3);
  if (sessions.empty()) return state.SkipWithError("connect");
  std::vector<std::string> oids;
  for (int col = 1; col <= 16; ++col) {
    for (int idx = 1; idx <= 3; ++idx) oids.push_back(fmt::format(".1.3.6.1.2.1.2.2.1.{}.{}", col, idx));
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0, failed = 0;
  double io0 = IOThreadCPU();
  for (auto _ : state) {
    // 256 chains of GETs back to back, each on the next of its targets; every target
    // is read at least once.
    const int kRounds = std::max(20, (open + kInFlight - 1) / kInFlight);
    // done keeps growing over the iterations, so the goal is set relative to it. With 256 sessions
    // kRounds is 20 and an iteration makes 5,120 GETs; with 10,000 it is 40, for 10,240 GETs.
    int64_t target = done + static_cast<int64_t>(kInFlight) * kRounds;
    // A std::function held by reference, so that a completed GET can start the next one of its
    // chain; left counts the GETs the chain still has to make.
    std::function<void(int, int)> next = [&](int i, int left) {
      // Round r = kRounds - left uses session (i + 256 * r) % open. Chain 5 in round 2 reads
      // session 517 of 10,000; with 256 sessions it stays on session 5.
      sessions[(i + kInFlight * (kRounds - left)) % open]->GetAsync(oids, [&, i, left](Result<Packet> r) {
        bool more = false;
        {
          std::lock_guard lock(mu);
          ++done;
          // An answer with fewer varbinds than the 48 OIDs asked for counts as a failure, like an
          // error.
          if (!r || r->Variables.size() != 48) ++failed;
          more = left > 1;
        }
        // The mutex is released by now. Calling next while holding it would deadlock if a
        // completion ran within that call, as it locks mu again.
        if (more) {
          next(i, left - 1);
        } else {
          // Only a chain's last GET wakes the waiter. That suffices, because the GET that brings
          // done to the target is necessarily the last of its chain.
          cv.notify_one();
        }
      });
    };
    for (int i = 0; i < kInFlight; ++i) next(i, kRounds);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= target; });
  }
  double io = IOThreadCPU() - io0;
  if (failed) state.SkipWithError("failed GETs");
  state.counters["gets_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["gets_per_io_core_s"] = io > 0 ? static_cast<double>(done) / io : 0;
  // A counter poll of 50 interfaces reads 6 counters each: 300 OIDs in 7 GETs; a
  // target polled every 5 minutes needs 7 GETs per 300 s.
  state.counters["targets_x50if_per_5min_per_io_core"] = io > 0 ? static_cast<double>(done) / io / 7.0 * 300.0 : 0;
}
BENCHMARK(BM_Get48)->ArgNames({"v3", "open"})->Args({0, 256})->Args({1, 256})->Args({0, lantix::bench::Sized(10000, 100)})->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory and threads of open sessions, and memory over many requests.
void BM_SessionFootprint(benchmark::State& state) {
  Lab& lab = GetLab();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  const int n = static_cast<int>(state.range(0));
  // Warm the I/O thread first so its own start-up is not counted.
  { auto warm = OpenSessions(1, false); }
  for (auto _ : state) {
    state.PauseTiming();
    long rss0 = RSSKiB();
    int threads0 = ThreadCount();
    state.ResumeTiming();
    auto sessions = OpenSessions(n, false);
    if (static_cast<int>(sessions.size()) != n) return state.SkipWithError("connect");
    // The readings are taken while the sessions are still open. Closing them also falls in the
    // paused part, so the time covers opening alone.
    state.PauseTiming();
    // RSS is in KiB: growth of 20,000 KiB over 10,000 sessions is 2,048 bytes each.
    state.counters["bytes_per_session"] = static_cast<double>(RSSKiB() - rss0) * 1024.0 / n;
    state.counters["threads_added"] = ThreadCount() - threads0;
    state.counters["threads"] = ThreadCount();
    for (auto& s : sessions) s->Close();
    sessions.clear();
    state.ResumeTiming();
  }
}
// One iteration, because later ones could reuse memory the allocator kept from the first and show
// too little growth.
BENCHMARK(BM_SessionFootprint)->Arg(10)->Arg(lantix::bench::Sized(10000, 100))->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MemoryOverRequests(benchmark::State& state) {
  Lab& lab = GetLab();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  constexpr int kSessions = 100;
  const int64_t total = state.range(0);
  auto sessions = OpenSessions(kSessions, false);
  if (sessions.empty()) return state.SkipWithError("connect");
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0;
  long rss_after_warmup = 0;
  for (auto _ : state) {
    std::function<void(int)> next = [&](int i) {
      sessions[i]->GetAsync({".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.5.0"}, [&, i](Result<Packet>) {
        bool more;
        {
          std::lock_guard lock(mu);
          ++done;
          // Each of the 100 chains has one request in flight, so a chain goes on only while done +
          // 100 stays within total. For 10,000 requests the answers from 9,901 on end their
          // chains, and the count finishes at exactly 10,000.
          more = done + kSessions <= total;
          // done rises by one under the lock, so this equality is met once: at 1,000 of 10,000
          // requests. Growth is measured from there, leaving out the memory of the warm-up.
          if (done == total / 10) rss_after_warmup = RSSKiB();
        }
        if (more) {
          next(i);
        } else {
          cv.notify_one();
        }
      });
    };
    for (int i = 0; i < kSessions; ++i) next(i);
    std::unique_lock lock(mu);
    // total - kSessions + 1 is the count at which the first chain stops and notifies, so up to 99
    // answers may still be outstanding when the wait ends.
    cv.wait(lock, [&] { return done >= total - kSessions + 1; });
    // The remaining callbacks need mu to count their answers, so it must be free during the sleep.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last answers land
  }
  state.counters["requests"] = static_cast<double>(done);
  state.counters["rss_growth_kib_after_first_tenth"] = static_cast<double>(RSSKiB() - rss_after_warmup);
  state.counters["rss_kib"] = static_cast<double>(RSSKiB());
}
BENCHMARK(BM_MemoryOverRequests)->Arg(lantix::bench::Sized(1000000, 10000))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
