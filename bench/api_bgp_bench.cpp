// The built `lantix api` (LANTIX_BINARY) over the route sweep cost pass's BGP shape: AS
// 65001 over an OSPF grid of 15 x 20 routers, an eBGP full-table session on each of two
// border routers and five iBGP sessions carrying the tables, best paths on four routers,
// their history and the received paths' history, ROAs, and the grid's topology as its
// snapshot of three hours ago in the form the engine stores. The shape is the pass's
// own: internal/api/testdata/route_sweep_cost.py seeds it (`seed-bgp N`, against an api
// started here) and prints the requests the pass sends over it, which are sent here
// again as they are: the impact summary of an eBGP full-table session, the failure
// assessment of every BGP peer, the evaluation of a border router's failure, of one
// eBGP session's failure and of a cost change on an interior router's links (hot
// potato), each live and at the pass's instant (an hour before the seeding); the ROA
// summary; a page of /bgp/routes at offset 100,000 (a tenth of a smaller table) live and
// at the instant; the widest AS-flow graph at the instant. Then a day's churn (Churn):
// half of each history table's open rows closed 20 minutes after the instant and
// opened again as they were, so that this month's partition holds millions of closed
// rows; and every request at an instant again (.../at_churned), 30 minutes after the
// instant, inside that month, where every closed row of the partition ended before it
// and the answers are still the live ones. Then the impact summary at the instant over
// and over, for the memory it holds. The tables are analysed as the autovacuum daemon
// does, each plain table and partition on its own, never a partitioned parent. Then
// another user's reads while 40 ROA summaries and 40 deep pages run at once, and how
// soon a what-if whose client left stops working.
//
// 1,000,000 prefixes (7 M received paths); 5,000 under LANTIX_BENCH_SMALL, or
// LANTIX_BENCH_BGP_PREFIXES. The shape is
// seeded once per run into a database of its own, dropped at the end; each benchmark
// starts an api of its own on it, so that its memory is its own (at the small size the
// request benchmarks share one), and reads its VmRSS, VmHWM (reset before each request)
// and CPU time from /proc. Seeding 1,000,000 prefixes
// takes about five minutes and 10 GB of database: LANTIX_BENCH_BGP_SEEDED=FILE keeps the
// seeded database and what the seeding printed in FILE, and a later run given the same
// FILE measures on that database again without seeding (drop it by hand when done: its
// URL is the file's "db"). LANTIX_BENCH_CPUS (e.g. "0-7") pins the api and PostgreSQL
// to those cores (bench_pin.h); LANTIX_BENCH_BGP_SHOW=1 prints the start of each
// answer. Needs LANTIX_TEST_DATABASE_URL and LANTIX_TEST_NATS_URL,
// as scripts/test sets them, and /usr/bin/python3 with the modules the route sweep
// imports (scripts/deps installs them).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_api.h"
#include "bench/bench_pin.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kInitialPassword[] = "Initial-Adm1n!";
constexpr char kSigningKey[] = "auth:\n  jwt_secret: \"bgp-bench-signing-key-of-32-bytes\"\n";

// LANTIX_BENCH_BGP_PREFIXES sets another size (a shape between the two, where the full
// one's ten gigabytes of database are not to be had).
const int64_t kPrefixes = [] {
  const char* n = std::getenv("LANTIX_BENCH_BGP_PREFIXES");
  const int64_t set = n ? std::atoll(n) : 0;
  return set > 0 ? set : bench::Sized<int64_t>(1000000, 5000);
}();

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The output of a statement through psql on `url`, trimmed.
std::string Psql(const std::string& url, const std::string& sql) {
  return Trimmed(testutil::CommandOutput("psql " + Quote(url) + " -v ON_ERROR_STOP=1 -Atqc " + Quote(sql) + " 2>&1"));
}

// A line of /proc/<pid>/status in MiB, or -1.
double ProcMiB(pid_t pid, const char* key) { return bench::StatusMiBOf(std::to_string(pid), key); }

// The sum of fields [first, last] of /proc/<pid>/stat (counted from 1, as proc(5) does)
// in seconds: 14-15 the CPU time (user and system) the process has used, 16-17 that of
// its children it has waited for; -1 when unread.
double StatSeconds(pid_t pid, int first, int last) {
  std::ifstream in(bench::ProcFile(std::to_string(pid), "stat"));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream f(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state (3), ...
  for (int i = 3; i <= last && f >> field; ++i)
    if (i >= first) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CPUSeconds(pid_t pid) { return StatSeconds(pid, 14, 15); }

// The CPU time PostgreSQL has used, in seconds: its postmaster's own and that of the
// children it has reaped (backends and parallel workers that ended), and that of the
// children still running. The difference over a request is what the server spent on
// it, when nothing else uses the server; -1 without a postmaster of this machine.
double PostgresCPUSeconds(pid_t postmaster) {
  if (postmaster <= 1) return -1;
  double total = StatSeconds(postmaster, 14, 17);
  if (total < 0) return -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid > 0 && bench::ParentOf(pid) == postmaster) total += std::max(0.0, CPUSeconds(pid));
  }
  return total;
}

using bench::Answer;

using bench::CallOnce;

// The seeded shape: its database, what the seeding printed, and whether it is kept.
struct Shape {
  bench::APIProcess owner;  // the database's owner (dropped with it unless kept)
  json doc;
  std::string error, pinned;
  double seed_s = 0;
  pid_t postmaster = -1;  // PostgreSQL's, when it runs on this machine
  ~Shape() {
    if (owner.pid > 0) {
      kill(owner.pid, SIGKILL);
      waitpid(owner.pid, nullptr, 0);
      owner.pid = -1;
    }
    if (!doc.is_null() && doc.value("kept", false)) owner.db.clear();
  }
};

// Finds PostgreSQL's postmaster through one of its lasting processes (the parent of its
// checkpointer) and pins the server when LANTIX_BENCH_CPUS asks.
void FindAndPinPostgres(Shape& s) {
  const std::string pid = Psql(s.owner.db, "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer' LIMIT 1");
  const pid_t checkpointer = static_cast<pid_t>(std::atol(pid.c_str()));
  if (checkpointer > 0) s.postmaster = bench::ParentOf(checkpointer);
  s.pinned = bench::PinPostgresFromEnv(checkpointer);
}

// VACUUM ANALYZE of every plain table and partition, one by one as the autovacuum
// daemon takes them: no partitioned table's own statistics, which only an ANALYZE of
// the partitioned table makes (a VACUUM ANALYZE of the whole database does).
void VacuumAnalyzeTables(const std::string& db) {
  const std::string tables = Psql(db,
                                  "SELECT string_agg(format('%I', c.relname), ', ') FROM pg_class c JOIN pg_namespace n "
                                  "ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND c.relkind = 'r'");
  if (!tables.empty()) Psql(db, "VACUUM (ANALYZE) " + tables);
}

// Seeds the shape through the cost pass's seeding (an api started for it, ended after).
void Seed(Shape& s) {
  bench::APIProcess& p = s.owner;
  if (!bench::CreateAPIDatabase(p, "apibgp", kInitialPassword)) {
    s.error = p.error;
    return;
  }
  if (!bench::LaunchAPI(p, "bgp_seed", "", kSigningKey)) {
    s.error = p.error;
    return;
  }
  const std::string src = testutil::SourceDir();
  const std::string log = testutil::ScratchDir() + "/lantix_api_bgp_seed." + std::to_string(getpid()) + ".log";
  std::string nats_why, nats = testutil::NatsURL(&nats_why);
  const std::string cmd = "SWEEP_BASE=" + Quote("http://127.0.0.1:" + std::to_string(p.port)) +
                          " SWEEP_PID=" + std::to_string(p.pid) + " SWEEP_ADMIN_PASSWORD=" + Quote(kInitialPassword) +
                          " SWEEP_ROUTES=" + Quote(src + "/internal/api/testdata/routes.tsv") +
                          " SWEEP_DB_URL=" + Quote(p.db) + " SWEEP_NATS_URL=" + Quote(nats) +
                          " SWEEP_SOURCE_DIR=" + Quote(src) + " SWEEP_WORK=" + Quote(testutil::ScratchDir()) +
                          " /usr/bin/python3 " + Quote(src + "/internal/api/testdata/route_sweep_cost.py") + " seed-bgp " +
                          std::to_string(kPrefixes) + " 2>" + Quote(log);
  const auto start = Clock::now();
  const std::string out = Trimmed(testutil::CommandOutput(cmd));
  s.seed_s = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  s.doc = json::parse(last, nullptr, false);
  if (s.doc.is_discarded() || !s.doc.is_object() || !s.doc.contains("requests")) {
    s.doc = json();
    s.error = "seed-bgp: " + out.substr(0, 500) + " / " + bench::ReadWholeFile(log).substr(0, 1500);
    return;
  }
  std::remove(log.c_str());
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  p.pid = -1;
  VacuumAnalyzeTables(p.db);
  s.doc["db"] = p.db;
}

// The shape of this run: seeded at first use, or the kept one LANTIX_BENCH_BGP_SEEDED
// names.
Shape& TheShape() {
  static std::unique_ptr<Shape> shape = [] {
    auto s = std::make_unique<Shape>();
    const char* kept = std::getenv("LANTIX_BENCH_BGP_SEEDED");
    const std::string file = kept ? kept : "";
    if (!file.empty() && std::filesystem::exists(file)) {
      s->doc = json::parse(bench::ReadWholeFile(file), nullptr, false);
      if (s->doc.is_discarded() || !s->doc.contains("db") || s->doc.value("prefixes", int64_t{0}) != kPrefixes) {
        s->error = file + ": no seeded shape of " + std::to_string(kPrefixes) + " prefixes";
        s->doc = json();
        return s;
      }
      s->owner.db = s->doc["db"].get<std::string>();
      std::fprintf(stderr, "the BGP shape of %s: %s\n", file.c_str(), s->owner.db.c_str());
    } else {
      Seed(*s);
      if (!s->error.empty()) return s;
      std::fprintf(stderr, "seeded the BGP shape at %lld prefixes in %.1f s\n", static_cast<long long>(kPrefixes),
                   s->seed_s);
      if (!file.empty()) {
        s->doc["kept"] = true;
        std::ofstream(file) << s->doc.dump();
        std::fprintf(stderr, "kept it in %s (%s)\n", file.c_str(), s->owner.db.c_str());
      }
    }
    FindAndPinPostgres(*s);
    if (!s->pinned.empty()) std::fprintf(stderr, "%s\n", s->pinned.c_str());
    return s;
  }();
  return *shape;
}

// A request the seeding printed: method, path with its query, body.
struct Request {
  std::string method, path, body;
};

bool FindRequest(const Shape& s, const std::string& key, const std::string& kase, Request* out) {
  for (const auto& r : s.doc["requests"]) {
    if (r.value("key", "") != key || r.value("case", "") != kase) continue;
    out->method = r.value("method", "");
    out->path = r.value("path", "");
    out->body = r["body"].is_null() ? std::string() : r["body"].dump();
    return true;
  }
  return false;
}

// An api of a benchmark's own on the shape's database, signed in as the administrator.
struct API : bench::APIProcess {
  std::string cookie;
  double idle_mb = 0;
  ~API() { db.clear(); }  // the shape's, not this process's
};

// Signs in as the administrator: the session's cookie into `p.cookie`.
bool SignIn(API& p, const Shape& s) {
  Answer in = CallOnce(p.port, "POST", "/auth/login", "",
                   json({{"username", "admin"}, {"password", s.doc.value("password", "")}}).dump());
  if (in.status != 200 || in.Cookies().empty()) {
    p.error = "sign in: " + std::to_string(in.status) + " " + in.body.substr(0, 300);
    return false;
  }
  p.cookie = in.Cookies();
  return true;
}

// A request of the shape's; signed in again when the session has expired (it lasts
// less than the 200 calls of the held-memory check at full size), and sent again.
Answer Send(API& p, const Shape& s, const Request& r) {
  Answer a = CallOnce(p.port, r.method, r.path, p.cookie, r.body);
  if (a.status == 401 && SignIn(p, s)) a = CallOnce(p.port, r.method, r.path, p.cookie, r.body);
  return a;
}

bool Start(API& p, const Shape& s, const std::string& name) {
  p.db = s.owner.db;
  std::string file = name;
  for (char& c : file)
    if (c == '/') c = '_';
  if (!bench::LaunchAPI(p, "bgp_" + file, "", kSigningKey)) return false;
  if (!bench::PinnedCPUList().empty()) {
    std::ifstream status(bench::ProcFile(std::to_string(p.pid), "status"));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Cpus_allowed_list:", 0) == 0) std::fprintf(stderr, "api %d (%s) %s\n", p.pid, name.c_str(), line.c_str());
  }
  if (!SignIn(p, s)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(bench::Sized(500, 100)));
  p.idle_mb = ProcMiB(p.pid, "VmRSS");
  return true;
}

// The api a request benchmark measures: one of its own, or at the small size one shared
// by them all (started with the first): twenty starts and sign-ins would take most of
// the time bench-smoke gives the program. Null with `error` set when none could be had.
API* RequestAPI(const Shape& s, const std::string& name, std::unique_ptr<API>& own, std::string& error) {
  static std::unique_ptr<API> shared;
  const bool share = bench::SmallSize();
  if (share && shared && waitpid(shared->pid, nullptr, WNOHANG) == 0) return shared.get();
  auto p = std::make_unique<API>();
  if (!Start(*p, s, share ? "shared" : name)) {
    error = p->error;
    return nullptr;
  }
  (share ? shared : own) = std::move(p);
  return share ? shared.get() : own.get();
}

void Common(benchmark::State& state, const Shape& s, const API& p) {
  state.counters["prefixes"] = static_cast<double>(kPrefixes);
  state.counters["idle_MiB"] = p.idle_mb;
  state.counters["pinned_cpus"] = bench::PinnedCPUCount();
  state.counters["seed_s"] = s.seed_s;
  state.counters["load_avg_1m"] = bench::LoadAverage();
}

// The churn's instants: `at` (the requests' instant) + 20 minutes, when half of each
// history table's open rows close and open again; + 30 minutes, the instant inside it.
std::string ChurnSQL(const Shape& s, const char* minutes) {
  return fmt::format("('{}'::timestamptz + interval '{} minutes')", s.doc.value("at", ""), minutes);
}

std::string InstantInsideTheChurn(const Shape& s) {
  return Psql(s.owner.db, fmt::format("SELECT to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')",
                                      ChurnSQL(s, "30")));
}

// One request of the pass: its time, the api's peak over its RSS just before, the
// answer's size, the api's CPU seconds and PostgreSQL's (pg_cpu_s, where the server runs
// on this machine). Goal at 1,000,000 prefixes: each under 10 s
// and under 256 MB over the RSS before it, with the api and PostgreSQL on 8 cores. At
// full size an answer of 503 (the request's deadline passed) is a figure, reported in
// `status` and the label; at the small size it fails the benchmark.
void RunRequest(benchmark::State& state, const std::string& name, const std::string& key, const std::string& kase,
                const std::string& from, const std::string& to, bool churned = false) {
  Shape& s = TheShape();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Request r;
  if (!FindRequest(s, key, kase, &r)) {
    state.SkipWithError(("the seeding printed no request " + key + " [" + kase + "]").c_str());
    return;
  }
  if (churned) {
    // The instant inside the churned month: in the query (as the seeding encoded it)
    // and in the body.
    const std::string at = s.doc.value("at", ""), inside = InstantInsideTheChurn(s);
    auto encoded = [](std::string t) {
      for (size_t i = t.find(':'); i != std::string::npos; i = t.find(':', i)) t.replace(i, 1, "%3A");
      return t;
    };
    bool found = false;
    for (auto [in, what, with] : {std::tuple{&r.path, encoded(at), encoded(inside)}, std::tuple{&r.body, at, inside}})
      for (size_t i = in->find(what); !what.empty() && i != std::string::npos; i = in->find(what, i + with.size())) {
        in->replace(i, what.size(), with);
        found = true;
      }
    if (!found || inside.empty()) {
      state.SkipWithError(("no instant to move in " + r.path).c_str());
      return;
    }
  }
  if (!from.empty()) {
    const size_t at = r.path.find(from);
    if (at == std::string::npos) {
      state.SkipWithError(("no " + from + " in " + r.path).c_str());
      return;
    }
    r.path.replace(at, from.size(), to);
  }
  std::unique_ptr<API> own;
  std::string error;
  API* api = RequestAPI(s, name, own, error);
  if (!api) {
    state.SkipWithError(error.c_str());
    return;
  }
  API& p = *api;
  double peak = 0, before = 0, cpu = 0, pg_cpu = -1, ms = 0;
  size_t answer = 0;
  int status = 0;
  for (auto _ : state) {
    before = ProcMiB(p.pid, "VmRSS");
    bench::ResetPeakOf(std::to_string(p.pid));
    const double cpu0 = CPUSeconds(p.pid), pg0 = PostgresCPUSeconds(s.postmaster);
    Answer a = Send(p, s, r);
    cpu = CPUSeconds(p.pid) - cpu0;
    pg_cpu = pg0 < 0 ? -1 : PostgresCPUSeconds(s.postmaster) - pg0;
    peak = ProcMiB(p.pid, "VmHWM") - before;
    status = a.status;
    const bool deadline = a.status == 503 && !bench::SmallSize();
    if (a.status != 200 && !deadline) {
      state.SkipWithError((r.method + " " + r.path + ": " + std::to_string(a.status) + " " + a.body.substr(0, 300)).c_str());
      return;
    }
    ms = a.ms;
    answer = a.body.size();
    if (std::getenv("LANTIX_BENCH_BGP_SHOW")) std::fprintf(stderr, "%s: %s\n", name.c_str(), a.body.substr(0, 400).c_str());
  }
  Common(state, s, p);
  state.counters["ms"] = ms;
  state.counters["status"] = status;
  state.counters["before_MiB"] = before;
  state.counters["peak_over_before_MiB"] = peak;
  state.counters["answer_B"] = static_cast<double>(answer);
  state.counters["api_cpu_s"] = cpu;
  if (pg_cpu >= 0) state.counters["pg_cpu_s"] = pg_cpu;
  state.counters["within_goal"] = status == 200 && ms < 10000 && peak < 256 ? 1 : 0;
  state.SetLabel(kase + (status == 200 ? "" : " -> " + std::to_string(status)));
}

// A day of churn on full tables, as the history writer records it: half of each history
// table's open rows (by their change hash) closed at the instant + 20 minutes and
// opened again at that time as they were. Done once for a kept shape. Reports the rows
// moved and the time it took (not a figure of the api's).
void BM_Churn(benchmark::State& state) {
  Shape& s = TheShape();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string t = ChurnSQL(s, "20");
  double ms = 0;
  std::string closed;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (Psql(s.owner.db, fmt::format("SELECT EXISTS(SELECT 1 FROM bgp_rib_entry_history WHERE valid_to = {})", t)) !=
        "t") {
      std::string sql = "BEGIN;";
      for (const char* table : {"bgp_rib_entry_history", "bgp_best_path_history"})
        sql += fmt::format(
            "CREATE TEMP TABLE churned ON COMMIT DROP AS SELECT * FROM {0} WHERE valid_to IS NULL "
            "AND change_hash % 2 = 0 AND valid_from < {1}; UPDATE churned SET valid_from = {1}; "
            "UPDATE {0} SET valid_to = {1} WHERE valid_to IS NULL AND change_hash % 2 = 0 AND valid_from < {1}; "
            "INSERT INTO {0} SELECT * FROM churned; DROP TABLE churned;",
            table, t);
      sql += "COMMIT;";
      const std::string out = Psql(s.owner.db, sql);
      if (out.find("ERROR") != std::string::npos) {
        state.SkipWithError(("churn: " + out.substr(0, 400)).c_str());
        return;
      }
      VacuumAnalyzeTables(s.owner.db);
    }
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    closed = Psql(s.owner.db, fmt::format("SELECT (SELECT count(*) FROM bgp_rib_entry_history WHERE valid_to = {0}) "
                                          "|| ' received-path and ' || (SELECT count(*) FROM bgp_best_path_history "
                                          "WHERE valid_to = {0}) || ' best-path rows closed and opened again, in ' || "
                                          "(SELECT tableoid::regclass::text FROM bgp_rib_entry_history WHERE valid_to "
                                          "= {0} LIMIT 1)",
                                          t));
  }
  state.counters["prefixes"] = static_cast<double>(kPrefixes);
  state.counters["ms"] = ms;
  state.counters["load_avg_1m"] = bench::LoadAverage();
  state.SetLabel(closed);
}

// The requests of the table, in the pass's words: (benchmark name, route,
// case, and a query parameter's other value where the pass sends it as an enum case).
struct Case {
  const char *name, *key, *kase, *from, *to;
};
const Case kCases[] = {
    {"ImpactSummary/live", "GET /bgp/peers/{peerID}/impact-summary", "live", "", ""},
    {"ImpactSummary/at", "GET /bgp/peers/{peerID}/impact-summary", "at", "", ""},
    {"FailureAssessmentAllBGPPeers/live", "POST /simulation/failure-assessment", "all_bgp_peers, live", "", ""},
    {"FailureAssessmentAllBGPPeers/at", "POST /simulation/failure-assessment", "all_bgp_peers, at", "", ""},
    {"NodeFailureBorderRouter/live", "POST /simulation/evaluate", "node_failure of a border router, live", "", ""},
    {"NodeFailureBorderRouter/at", "POST /simulation/evaluate", "node_failure of a border router, at", "", ""},
    {"PeerFailureFullTable/live", "POST /simulation/evaluate", "peer_failure of a full-table session, live", "", ""},
    {"PeerFailureFullTable/at", "POST /simulation/evaluate", "peer_failure of a full-table session, at", "", ""},
    {"CostChangeHotPotato/live", "POST /simulation/evaluate", "cost_change on an interior router's links, live", "",
     ""},
    {"CostChangeHotPotato/at", "POST /simulation/evaluate", "cost_change on an interior router's links, at", "", ""},
    {"ROASummary/live", "GET /bgp/roa/summary", "as", "", ""},
    {"RoutesDeepPage/live", "GET /bgp/routes", "deep page, live", "", ""},
    {"RoutesDeepPage/at", "GET /bgp/routes", "deep page, at", "", ""},
    // The widest AS-flow graph at the instant, through transits (the pass's) and by
    // origins (its enum's other value).
    {"ASFlowGraphWidest/via_transit", "GET /bgp/history/as-graph", "at, widest", "", ""},
    {"ASFlowGraphWidest/origins", "GET /bgp/history/as-graph", "at, widest", "rank_by=via_transit", "rank_by=origins"},
};

// Each request live and at the instant; then the churn; then each at the instant
// inside it (registered in this order, they run in it).
const bool kRegistered = [] {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_BGPShape/") + c.name).c_str(),
                                 [c](benchmark::State& st) { RunRequest(st, c.name, c.key, c.kase, c.from, c.to); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark("BM_BGPShape/Churn", BM_Churn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  for (const Case& c : kCases) {
    const std::string name = c.name;
    if (name.size() < 3 || name.compare(name.size() - 3, 3, "/at") != 0) continue;
    benchmark::RegisterBenchmark(("BM_BGPShape/" + name + "_churned").c_str(),
                                 [c, name](benchmark::State& st) {
                                   RunRequest(st, name + "_churned", c.key, c.kase, c.from, c.to, true);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  return true;
}();

// Impact summaries of the first eBGP session at the instant, one after another (16 with
// argument 0; 200 with argument 1, 24 at the small size): the api's RSS after each (two
// seconds after its answer, a second over many calls, so that freed pages have had time
// to go back), the first's time and peak, and the growth across the calls. Goals: the
// peak under 256 MB over idle; the held memory after 16 calls within 64 MB of the
// first; over 200 calls, less than 1 MiB of growth across the last 100
// (growth_last_100_MiB). Before the allocator's arenas were bounded, on a smaller
// shape of 1,000,000 prefixes over two sessions: 48 calls held 21 MiB, about 0.4 MiB a
// call.
void BM_ImpactSummaryHeldAt(benchmark::State& state) {
  Shape& s = TheShape();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Request r;
  if (!FindRequest(s, "GET /bgp/peers/{peerID}/impact-summary", "at", &r)) {
    state.SkipWithError("the seeding printed no impact summary at the instant");
    return;
  }
  API p;
  if (!Start(p, s, "held")) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const int calls = state.range(0) == 1 ? bench::Sized(200, 24) : 16;
  std::vector<double> held;
  double peak = 0, ms = 0, cpu = 0;
  size_t answer = 0;
  for (auto _ : state) {
    bench::ResetPeakOf(std::to_string(p.pid));
    for (int i = 0; i < calls; ++i) {
      const double cpu0 = CPUSeconds(p.pid);
      Answer a = Send(p, s, r);
      if (a.status != 200) {
        state.SkipWithError(("impact summary: " + std::to_string(a.status) + " " + a.body.substr(0, 300)).c_str());
        return;
      }
      if (i == 0) {
        peak = ProcMiB(p.pid, "VmHWM") - p.idle_mb;
        ms = a.ms;
        cpu = CPUSeconds(p.pid) - cpu0;
        answer = a.body.size();
      }
      // Over many calls a shorter pause: the background thread returns freed pages
      // within about a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(calls > 16 ? bench::Sized(1100, 50) : bench::Sized(2000, 50)));
      held.push_back(ProcMiB(p.pid, "VmRSS") - p.idle_mb);
    }
  }
  Common(state, s, p);
  state.counters["calls"] = calls;
  state.counters["first_ms"] = ms;
  state.counters["first_api_cpu_s"] = cpu;
  state.counters["answer_B"] = static_cast<double>(answer);
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["held_after_1_MiB"] = held.front();
  state.counters["held_after_last_MiB"] = held.back();
  // The growth across the second half of the calls (the last 100 of 200): the mean of
  // the last ten readings less the mean of the ten before the half (one reading moves by
  // several MiB with the pages the background thread has not yet returned).
  if (held.size() > 16) {
    auto mean = [&](size_t end) {
      double sum = 0;
      for (size_t i = end - 10; i < end; ++i) sum += held[i];
      return sum / 10;
    };
    state.counters["growth_last_half_MiB"] = mean(held.size()) - mean(held.size() / 2);
  }
  std::string line;
  for (size_t i = 0; i < held.size(); i += held.size() > 16 ? 10 : 1) line += fmt::format("{:.1f} ", held[i]);
  state.SetLabel("held over idle after each (every tenth past 16), MiB: " + line);
}
BENCHMARK(BM_ImpactSummaryHeldAt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Another user's reads beside the statements heavy readers run beside their own: 40
// ROA summaries (their prefix ranges side by side) and 40 deep pages of /bgp/routes
// (each counting its total beside its page) at once, from the administrator, at the
// api's defaults (a pool of 40, helper statements bounded per request and together),
// while an operator reads GET /networks over and over until they have all answered.
// Reported: the operator's reads' median and slowest time (goal: the slowest under
// 100 ms), how the 80 answered, and the most client sessions the database held for
// the api meanwhile.
void BM_OtherUserBesideHelperStatements(benchmark::State& state) {
  Shape& s = TheShape();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Request roa, deep;
  if (!FindRequest(s, "GET /bgp/roa/summary", "as", &roa) || !FindRequest(s, "GET /bgp/routes", "deep page, live", &deep)) {
    state.SkipWithError("the seeding printed no ROA summary or deep page");
    return;
  }
  API p;
  if (!Start(p, s, "helpers")) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string password = "Reader-Passw0rd!long";
  Answer made = CallOnce(p.port, "POST", "/users", p.cookie,
                     json({{"username", "bench-reader"}, {"password", password}, {"role", "operator"}}).dump());
  Answer in = CallOnce(p.port, "POST", "/auth/login", "", json({{"username", "bench-reader"}, {"password", password}}).dump());
  if (in.status != 200 || in.Cookies().empty()) {
    state.SkipWithError(("operator: " + std::to_string(made.status) + " / " + std::to_string(in.status) + " " +
                         in.body.substr(0, 200)).c_str());
    return;
  }
  const std::string reader = in.Cookies();
  std::vector<double> ms;
  std::map<int, int> statuses;
  double sessions = 0;
  for (auto _ : state) {
    std::atomic<int> left{80};
    std::mutex mu;
    std::vector<std::thread> load;
    for (int i = 0; i < 80; ++i)
      load.emplace_back([&, i] {
        Answer a = CallOnce(p.port, "GET", (i % 2 ? deep : roa).path, p.cookie);
        std::lock_guard lock(mu);
        ++statuses[a.status];
        --left;
      });
    while (left.load() > 0) {
      Answer a = CallOnce(p.port, "GET", "/networks", reader);
      if (a.status != 200) {
        state.SkipWithError(("GET /networks: " + std::to_string(a.status) + " " + a.body.substr(0, 200)).c_str());
        for (auto& t : load) t.join();
        return;
      }
      ms.push_back(a.ms);
      const std::string n = Psql(s.owner.db,
                                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "backend_type = 'client backend' AND pid <> pg_backend_pid()");
      sessions = std::max(sessions, std::atof(n.c_str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : load) t.join();
  }
  Common(state, s, p);
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double slowest = sorted.empty() ? -1 : sorted.back();
  state.counters["reads"] = static_cast<double>(sorted.size());
  state.counters["read_p50_ms"] = sorted.empty() ? -1 : sorted[sorted.size() / 2];
  state.counters["read_max_ms"] = slowest;
  // The first read waits in the store workers' line behind the 80 that came just before
  // it; those after it meet the heavy reads' statements.
  if (!ms.empty()) state.counters["first_read_ms"] = ms.front();
  if (ms.size() > 1) state.counters["read_max_after_first_ms"] = *std::max_element(ms.begin() + 1, ms.end());
  state.counters["db_sessions_max"] = sessions;
  state.counters["within_goal"] = !sorted.empty() && slowest < 100 ? 1 : 0;
  std::string line;
  for (const auto& [status, n] : statuses) line += fmt::format("{} x {} ", n, status);
  state.SetLabel("the 80 heavy reads: " + line);
}
BENCHMARK(BM_OtherUserBesideHelperStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// What-ifs whose client leaves: each is sent, its client goes 2 s later (a second at
// the small size), and the api's CPU time is read every 20 ms until it stays still
// for 100 ms: the time from the client's going to the last of the request's work
// (goal: under 1 s; its heavy reservation goes with it). Arguments: 0 the failure
// assessment of every BGP peer, 1 a border router's failure, 2 a cost change under
// hot potato, each at the pass's instant.
void BM_EndedWhatIfStops(benchmark::State& state) {
  Shape& s = TheShape();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  static const std::pair<const char*, const char*> kWhatIfs[] = {
      {"POST /simulation/failure-assessment", "all_bgp_peers, at"},
      {"POST /simulation/evaluate", "node_failure of a border router, at"},
      {"POST /simulation/evaluate", "cost_change on an interior router's links, at"},
  };
  const auto& [key, kase] = kWhatIfs[state.range(0)];
  Request r;
  if (!FindRequest(s, key, kase, &r)) {
    state.SkipWithError((std::string("the seeding printed no ") + key + " [" + kase + "]").c_str());
    return;
  }
  API p;
  if (!Start(p, s, std::string("ended_") + std::to_string(state.range(0)))) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  double stopped_ms = -1, busy_s = 0;
  for (auto _ : state) {
    int fd = bench::Connect(p.port, INADDR_LOOPBACK, std::chrono::seconds(60));
    if (fd < 0) {
      state.SkipWithError("connect");
      return;
    }
    std::string req = r.method + " /api/v1" + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
                      p.cookie + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                      "\r\n\r\n" + r.body;
    (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const double cpu0 = CPUSeconds(p.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(bench::Sized(2000, 1000)));
    busy_s = CPUSeconds(p.pid) - cpu0;
    const auto gone = Clock::now();
    close(fd);
    // Still once it has used less than 2 ms of CPU in each of five readings.
    double last = CPUSeconds(p.pid);
    auto last_busy = gone;
    int quiet = 0;
    while (quiet < 5 && Clock::now() - gone < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double now = CPUSeconds(p.pid);
      if (now - last > 0.002) {
        quiet = 0;
        last_busy = Clock::now();
      } else {
        ++quiet;
      }
      last = now;
    }
    stopped_ms = std::chrono::duration<double, std::milli>(last_busy - gone).count();
  }
  Common(state, s, p);
  state.counters["cpu_s_before_leaving"] = busy_s;
  state.counters["stopped_after_ms"] = stopped_ms;
  state.counters["within_goal"] = stopped_ms >= 0 && stopped_ms < 1000 ? 1 : 0;
  state.SetLabel(kase);
}
BENCHMARK(BM_EndedWhatIfStops)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
