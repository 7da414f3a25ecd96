// The exports group's speed and memory: the restore screening over a real pg_dump of
// a populated database (goal ≥ 500 MB/s per core), the devices CSV of 100,000 devices
// (goal ≥ 200,000 rows/s, one 4 KiB buffer whatever the count), the dump through the
// API against pg_dump writing a file (goal: within 10%), and the resident memory of
// the API while a 1 GiB restore upload arrives at a limited rate (goal: within 16 MiB
// of where it began). The database ones need LANTIX_TEST_DATABASE_URL.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/api/handlers/exports_common.h"
#include "internal/api/handlers/sql_screen.h"
#include "internal/api/httpd/server.h"
#include "internal/api/server.h"
#include "internal/auth/password.h"

namespace {

using namespace lantix;
using api::handlers::RestoreStatus;
using api::handlers::sqlScreenState;

// Reads the file whole, in binary mode so that line ends stay as they are. A file that cannot be
// opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Quotes a value for the shell commands built below. It does no escaping, so the value must not
// contain a single quote itself.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// The dump file is written once, when the database is filled, and read by the screening benchmark.
struct Env {
  std::string admin, url, dump_path;
  std::unique_ptr<store::postgres::Store> store;
};

// A migrated database with 200,000 devices (2,000 under LANTIX_BENCH_SMALL), their
// interfaces and memberships.
Env* Database(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "exportsbench", [](Env& env) -> Status {
    auto st = bench::OpenStore(env.url, 4);
    if (!st) return Fail(st.error());
    env.store = std::move(*st);
    const std::string devices =
        "INSERT INTO device (router_id, hostname, vendor, model, software_version) SELECT "
        "('10.0.0.0'::inet + g), 'router-' || g || '.pop' || (g % 50) || '.example.net', 'vendor', 'model ' || (g % 7), "
        "'15.' || (g % 9) FROM generate_series(1, " + std::to_string(lantix::bench::Sized(200000, 2000)) + ") g";
    // Each statement selects from tables filled by the ones before it, so the order is fixed.
    // There is a single area, so joining devices with areas without a condition gives one
    // membership and one interface per device.
    const char* fill[] = {
        "INSERT INTO network (name) VALUES ('bench')",
        "INSERT INTO autonomous_system (network_id, asn) SELECT id, 65000 FROM network",
        "INSERT INTO routing_domain (as_id, name) SELECT id, 'default' FROM autonomous_system",
        "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) SELECT id, 'ospfv2', '1' FROM routing_domain",
        "INSERT INTO area (protocol_instance_id, area_id, area_type) SELECT id, '0.0.0.0', 'normal' FROM protocol_instance",
        devices.c_str(),
        "INSERT INTO device_area_membership (device_id, area_id) SELECT d.id, a.id FROM device d, area a",
        "INSERT INTO interface (device_id, area_id, ip_address) SELECT d.id, a.id, d.router_id FROM device d, area a",
    };
    for (const char* sql : fill)
      if (auto r = env.store->Exec(Context::Background(), sql); !r) return Fail(r.error());
    // The process id keeps two runs that share a scratch directory from writing the same file.
    env.dump_path = testutil::ScratchDir() + "/exports-bench-" + std::to_string(getpid()) + ".sql";
    // Both output streams of pg_dump go into the file, so the command's own output is just the
    // echoed exit status, and success is exactly 0 and a newline.
    std::string out = testutil::CommandOutput("pg_dump --no-owner --no-acl " + Q(env.url) + " > " + env.dump_path +
                                              " 2>&1; echo $?");
    if (out != "0\n") return Fail(Code::kInternal, "pg_dump: " + out);
    // The dump is shared by every benchmark of the process and goes when it ends.
    static std::string dump;
    dump = env.dump_path;
    // The handler is a plain function without captures, so it reaches the path through the static
    // string. That string was constructed before the handler was registered, so it is destroyed
    // only after the handler has run.
    std::atexit([] { std::filesystem::remove(dump); });
    return Ok();
  });
}

// Feeds the screening one line at a time without its line end, and stops at the first refusal. One
// state object serves the whole text, since a statement or a COPY block can span many lines.
RestoreStatus Screen(std::string_view text) {
  sqlScreenState s;
  bool at_start = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the rest is the last line and text becomes empty, which ends the loop. A
    // text ending in a newline gives no extra empty line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Lines ending in CR LF are screened like those ending in LF alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto st = s.checkFragment(line, at_start, true); !st) return st;
  }
  // Gives the state its say on the text as a whole, once no more lines will come.
  return s.finish();
}

void BM_RestoreScreening(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  // Loaded before the loop, so reading from disk is not part of the throughput.
  const std::string dump = ReadAll(env->dump_path);
  for (auto _ : state) {
    RestoreStatus st = Screen(dump);
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dump.size()));
  state.counters["dump_mb"] = static_cast<double>(dump.size()) / (1 << 20);
}
BENCHMARK(BM_RestoreScreening)->Unit(benchmark::kMillisecond)->UseRealTime();

// The schema alone: every byte goes through the statement path, none is COPY data.
void BM_RestoreScreeningSchema(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  const std::string schema = testutil::CommandOutput("pg_dump --schema-only --no-owner --no-acl " + Q(env->url));
  for (auto _ : state) {
    RestoreStatus st = Screen(schema);
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * schema.size()));
  state.counters["schema_kb"] = static_cast<double>(schema.size()) / 1024;
}
BENCHMARK(BM_RestoreScreeningSchema)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts what the writer is handed and keeps nothing.
class NullWriter : public api::httpd::BodyWriter {
 public:
  // The largest single piece shows how far the producer buffers before it hands data on, which a
  // byte total could not tell.
  bool Write(std::string_view data) override {
    bytes += data.size();
    largest = std::max(largest, data.size());
    return true;
  }
  size_t bytes = 0, largest = 0;
};

// Needs no database: the rows are made up in memory before the loop, so only the formatting is
// timed.
void BM_DevicesCSV(benchmark::State& state) {
  std::vector<store::DeviceExportRow> rows(100000);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    // Adding the index to a twelve-digit number keeps the last group at twelve digits, so each id
    // has the full length of a UUID.
    r.ID = "6f1c2d3e-0000-4000-8000-" + std::to_string(100000000000 + i);
    // Row 300 gets 10.0.1.44. The addresses repeat after 65,536 rows, which does no harm here as
    // nothing looks them up.
    r.RouterID = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    // One name in ten contains a comma, which CSV must quote, so the quoting path is part of the
    // measurement; the Areas text has a comma in all rows.
    r.Hostname = i % 10 == 0 ? "edge, pop " + std::to_string(i) : "router-" + std::to_string(i) + ".example.net";
    r.Vendor = "vendor";
    r.DeviceType = "router";
    r.Model = "model";
    r.SoftwareVersion = "15.2";
    r.FirstSeen = r.LastSeen = Now();
    r.Areas = "0.0.0.0, 0.0.0.1";
    r.InterfaceCount = static_cast<int64_t>(i % 48);
  }
  NullWriter w;
  for (auto _ : state) {
    // Cleared in each iteration, so the counter reports the last one. The byte total is left to
    // add up.
    w.largest = 0;
    api::handlers::exports::WriteDeviceCSV(w, rows);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  state.counters["largest_write"] = static_cast<double>(w.largest);
}
BENCHMARK(BM_DevicesCSV)->Unit(benchmark::kMillisecond);

// An api server on the benchmark's database, and administrators to sign requests.
struct API {
  std::unique_ptr<api::Server> server;
  // Declared after the server, so it is destroyed first: the listener serves the router that
  // belongs to the server.
  std::unique_ptr<api::httpd::Server> listener;
  std::vector<std::string> tokens;
  int port = 0;
};

// Returns an object in all cases, never null. A failed step leaves port at 0 or the token list
// short, so callers must check both before using it, and hand the object to StopAPI when done.
API* StartAPI(Env* env, config::APIConfig api_cfg, int admins) {
  auto* a = new API();
  auth::Config cfg;
  cfg.JWTSecret = "exports-bench-secret-of-32-bytes!";
  // The lowest cost bcrypt accepts, as the passwords only exist to create the accounts and hashing
  // them should not slow the setup.
  cfg.BcryptCost = 4;
  cfg.AccessTokenTTL = std::chrono::hours(1);
  cfg.RefreshTokenTTL = std::chrono::hours(2);
  // Shared by all calls in the process, so a second server on the same database gets new user
  // names; the process id does the same between processes.
  static std::atomic<int> n{0};
  for (int i = 0; i < admins; ++i) {
    store::AppUser u;
    u.Username = "bench-admin-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    u.PasswordHash = *auth::HashPassword("Passw0rd!", 4);
    u.Role = "admin";
    u.IsActive = true;
    u.AuthSource = "local";
    // Must come before the token is issued: the token carries the user's id, which is not set
    // anywhere above.
    if (!env->store->CreateUser(Context::Background(), u)) return a;
    a->tokens.push_back(*auth::IssueAccessToken(cfg, u.ID, u.Username, u.Role));
  }
  api::ServerOptions opts;
  opts.database_url = env->url;
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  auto srv = api::Server::New(*env->store, cfg, opts, api_cfg, logging::Logger(quiet));
  if (!srv) return a;
  a->server = std::move(*srv);
  // Port 0 lets the system pick a free port, which is read back from the listener below.
  auto l = api::httpd::Listen("127.0.0.1:0", a->server->Router(),
                              api::httpd::ServerOptions{.admit = a->server->Built().admit});
  if (!l) return a;
  a->listener = std::move(*l);
  a->listener->Start();
  a->port = a->listener->Port();
  return a;
}

// The listener is stopped, with up to two seconds allowed, before the server behind it is deleted.
// It is null when StartAPI gave up early.
void StopAPI(API* a) {
  if (a->listener) (void)a->listener->Shutdown(std::chrono::seconds(2));
  delete a;
}

void BM_PgDumpToFile(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  std::string file = testutil::ScratchDir() + "/exports-bench-" + std::to_string(getpid()) + ".sql.gz";
  for (auto _ : state) {
    // The yardstick for the download through the API: a compressed dump straight to disk,
    // overwriting the same file each time.
    testutil::CommandOutput("pg_dump --no-owner --no-acl --compress=6 " + Q(env->url) + " > " + file);
  }
  state.counters["mb"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  std::filesystem::remove(file);
}
BENCHMARK(BM_PgDumpToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

void BM_DumpThroughAPI(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  // At full size the benchmark runs three iterations, so three administrators give each download
  // its own token and none has to wait out the limit of one a minute. Raising the iterations means
  // raising this too.
  API* a = StartAPI(env, {}, 3);
  if (a->port == 0 || a->tokens.size() < 3) {
    state.SkipWithError("api server did not start");
    return;
  }
  size_t i = 0;
  std::string size;
  for (auto _ : state) {
    // One administrator per download: each may ask once a minute.
    size = testutil::CommandOutput("curl -s -o /dev/null -w '%{http_code} %{size_download}' -b " +
                                   Q("lantix_access=" + a->tokens[i++ % a->tokens.size()]) + " http://127.0.0.1:" +
                                   std::to_string(a->port) + "/api/v1/admin/backup/database");
  }
  // Judges the last download only. The text is the status and the byte count: 200 52428800 passes
  // the test, and the number from position 4 on gives 50 MiB.
  if (!size.starts_with("200 ")) state.SkipWithError(("download: " + size).c_str());
  else state.counters["mb"] = std::stod(size.substr(4)) / (1 << 20);
  StopAPI(a);
}
BENCHMARK(BM_DumpThroughAPI)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

// Finds the line with the resident size and converts its kB figure: std::stod skips the blanks and
// stops at the unit, so 20480 kB gives 20. Returns -1 when there is no such line.
double RSSMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

void BM_RestoreUploadMemory(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  std::string dir = testutil::ScratchDir() + "/exports-bench-stage-" + std::to_string(getpid());
  config::APIConfig api_cfg;
  // A staging directory of its own lets the end of the benchmark remove it whole.
  api_cfg.RestoreStagingDir = dir;
  API* a = StartAPI(env, api_cfg, 1);
  if (a->port == 0 || a->tokens.empty()) {
    state.SkipWithError("api server did not start");
    return;
  }
  // 1 GiB of comments (16 MiB under LANTIX_BENCH_SMALL): staged and screened whole,
  // then refused as holding no statement, so psql never runs.
  std::string file = testutil::ScratchDir() + "/exports-bench-" + std::to_string(getpid()) + "-upload.sql";
  {
    // The inner block closes the stream, and so flushes the last bytes, before curl opens the
    // file.
    std::ofstream o(file, std::ios::binary);
    // Three characters, 1,020 x and a newline make 1,024 bytes, so 1 GiB is exactly 1,048,576
    // lines and the small size 16,384.
    std::string line = "-- " + std::string(1020, 'x') + "\n";
    for (size_t i = 0; i < lantix::bench::Sized<size_t>(1u << 30, 16u << 20) / line.size(); ++i) o << line;
  }
  for (auto _ : state) {
    double start = RSSMiB(), peak = start;
    // Set by the client thread and polled by this one, hence atomic.
    std::atomic<bool> done{false};
    std::string answer;
    // The upload runs in its own thread so that this one can sample memory meanwhile. The API
    // lives in this process and is measured, while curl is a separate process and is not. At 40
    // MiB/s, 1 GiB takes about 26 seconds.
    std::thread client([&] {
      answer = testutil::CommandOutput("curl -s -o /dev/null -w '%{http_code}' --limit-rate 40M -b " +
                                       Q("lantix_access=" + a->tokens[0]) + " -F " + Q("file=@" + file + ";filename=big.sql") +
                                       " http://127.0.0.1:" + std::to_string(a->port) +
                                       "/api/v1/admin/restore/database");
      done = true;
    });
    while (!done) {
      peak = std::max(peak, RSSMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Answer is read only after the join, when the client thread can no longer be writing it. A
    // thread still joinable at the end of its scope would also end the program.
    client.join();
    state.counters["start_mb"] = start;
    state.counters["peak_mb"] = peak;
    state.counters["growth_mb"] = peak - start;
    // Shown as a counter so that a run refused for another reason can be recognised. An empty
    // answer gives 0.
    state.counters["status"] = std::atoi(answer.c_str());
  }
  std::filesystem::remove(file);
  std::filesystem::remove_all(dir);
  StopAPI(a);
}
BENCHMARK(BM_RestoreUploadMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
