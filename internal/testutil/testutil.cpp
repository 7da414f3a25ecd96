/*
 * Environment variables choose the servers, paths and modes, and the functions here turn them into
 * URLs, throwaway databases, ports and verdicts. A private NATS server, when asked for, is started
 * once per process, kept in g_private_nats and stopped by an exit hook. Databases go through an
 * admin URL: a name is generated, the SQL runs on the admin connection, and the URL is rewritten
 * to point to the new database. EnsureTemplateDatabase has to succeed before
 * CreateTestDatabaseFrom can copy its template. Creating and dropping throw on database errors,
 * while EnsureTemplateDatabase returns them as text.
 */
#include "internal/testutil/testutil.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <pqxx/pqxx>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lantix::testutil {

std::string ServerFromEnv(const char* var) {
  const char* v = std::getenv(var);
  return v ? std::string(v) : std::string();
}

bool InCI() {
  const char* v = std::getenv("CI");
  return v && *v && std::string(v) != "false" && std::string(v) != "0";
}

::testing::TestPartResult::Type MissingPeerVerdict() {
  return InCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* MissingPeerHeading() {
  return InCI() ? "Failed: a peer this test needs is missing, and under CI (CI is set) that fails the test"
                : "Skipped: a peer this test needs is missing (under CI this fails)";
}

bool HaveTool(const std::string& tool) {
  if (tool.empty()) return false;
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  std::string quoted = "'";
  // Within single quotes the shell treats only the quote itself specially, so each one closes the
  // string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. The name stays one
  // word whatever it holds.
  for (char c : tool) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return !CommandOutput("command -v " + quoted + " 2>/dev/null").empty();
}

namespace {
// url is filled only once the server listens, and why only on failure. pid is -1 while there is no
// child to stop.
struct PrivateNats {
  pid_t owner = 0;
  pid_t pid = -1;
  std::string dir;
  std::string url;
  std::string why;
};
PrivateNats* g_private_nats = nullptr;

PrivateNats* StartPrivateNats() {
  auto* n = new PrivateNats;  // never destroyed: the exit hook still needs it
  n->owner = getpid();
  // Under the run's own scratch directory, which goes with the run even when a test
  // dies before its exit hook removes this one.
  std::string tmpl = ScratchDir() + "/lantix-nats-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real name.
  if (!mkdtemp(tmpl.data())) {
    n->why = "private nats-server: cannot make a directory under " + tmpl.substr(0, tmpl.rfind('/'));
    return n;
  }
  n->dir = tmpl;
  // The server must not outlive a test that crashes: it gets SIGKILL when the thread
  // that started it ends, which is only safe to ask for from the main thread.
  const bool main_thread = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
  const std::string log = n->dir + "/nats.log";
  pid_t pid = fork();
  if (pid == 0) {
    if (main_thread) prctl(PR_SET_PDEATHSIG, SIGKILL);
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    // Port -1 makes the server choose a free port, so that servers of parallel test processes do
    // not collide. The ports file brings the choice back.
    execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", n->dir.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when exec failed. _exit skips the exit hooks inherited from the parent, which
    // then sees the child end and reports the log.
    _exit(127);
  }
  if (pid < 0) {
    n->why = "private nats-server: fork failed";
    return n;
  }
  n->pid = pid;
  // atexit takes a plain function pointer, so the lambda cannot capture n; it reads the global,
  // which NatsURL sets after this function returns.
  std::atexit([] {
    PrivateNats* p = g_private_nats;
    if (!p || p->pid <= 0 || getpid() != p->owner) return;  // a forked child exiting is not the owner
    kill(p->pid, SIGTERM);
    // waitpid gives 0 while the child still runs, so this allows up to 100 waits of 20 ms, about 2
    // s, for an orderly stop.
    for (int i = 0; i < 100 && waitpid(p->pid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
    kill(p->pid, SIGKILL);
    waitpid(p->pid, nullptr, WNOHANG);
    // With an error_code a failed removal does not throw; an exception leaving an exit hook would
    // terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(p->dir, ec);
  });
  // The server writes its bound port to a file once it listens.
  const std::string ports = fmt::format("{}/nats-server_{}.ports", n->dir, pid);
  // {"nats":["nats://127.0.0.1:PORT"], ...}
  static const std::regex client(R"re("nats"\s*:\s*\[\s*"nats://([0-9.]+:[0-9]+)")re");
  // 500 tries 10 ms apart give the server about 5 s. A ports file that is missing or still empty
  // does not match and is read again.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(ports);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    std::string body = text.str();
    if (std::regex_search(body, m, client)) {
      n->url = "nats://" + m[1].str();
      return n;
    }
    // The child ended early and is now reaped, so its pid is cleared: the exit hook must not
    // signal a number the system may have given to another process.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      n->pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  n->why = "private nats-server did not start: " + text.str();
  return n;
}
}  // namespace

std::string NatsURL(std::string* why) {
  const char* priv = std::getenv("LANTIX_TEST_NATS_PRIVATE");
  if (priv && *priv && std::string(priv) != "0") {
    static std::once_flag once;
    // A failed start is kept too: later calls return the same empty URL and reason without another
    // try.
    std::call_once(once, [] { g_private_nats = StartPrivateNats(); });
    if (why) *why = g_private_nats->why;
    return g_private_nats->url;
  }
  std::string url = ServerFromEnv("LANTIX_TEST_NATS_URL");
  if (url.empty() && why) *why = "LANTIX_TEST_NATS_URL is not set; run the tests through scripts/test";
  return url;
}

namespace {
// Replaces the database name in a postgres:// URL.
std::string WithDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string head = slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + db + tail;
}

std::string DatabaseName(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  if (slash == std::string::npos) return "";
  return url.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
}
}  // namespace

namespace {
// The process id separates parallel processes, the counter separates calls within one, and the
// clock helps against leftovers of a process with the same id. PostgreSQL cuts names after 63
// bytes, so a long prefix would cost the unique tail.
std::string NewDatabaseName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name = fmt::format("t_{}_{}_{}_{}", prefix, getpid(), counter++, stamp % 1000000);
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}
}  // namespace

std::string CreateTestDatabase(const std::string& admin_url, const std::string& prefix) {
  std::string name = NewDatabaseName(prefix);
  pqxx::connection conn(admin_url);
  // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence nontransaction.
  pqxx::nontransaction tx(conn);
  tx.exec("CREATE DATABASE " + tx.quote_name(name));
  return WithDatabase(admin_url, name);
}

std::string CreateTestDatabaseFrom(const std::string& admin_url, const std::string& prefix,
                                   const std::string& template_db) {
  std::string name = NewDatabaseName(prefix);
  pqxx::connection conn(admin_url);
  pqxx::nontransaction tx(conn);
  // The copy fails while another session is connected to the template.
  tx.exec("CREATE DATABASE " + tx.quote_name(name) + " TEMPLATE " + tx.quote_name(template_db));
  return WithDatabase(admin_url, name);
}

std::string EnsureTemplateDatabase(const std::string& admin_url, const std::string& name,
                                   const std::function<std::string(const std::string& url)>& fill) {
  try {
    pqxx::connection conn(admin_url);
    pqxx::nontransaction tx(conn);
    // Session-level, so it holds across the statements below and ends with the
    // connection if this process dies half-way.
    tx.exec_params("SELECT pg_advisory_lock(hashtext($1))", name);
    // Asked only with the lock held: a process that had to wait finds the finished database here
    // and returns.
    if (!tx.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", name).empty()) return "";
    std::string scratch = NewDatabaseName("tpl");
    tx.exec("CREATE DATABASE " + tx.quote_name(scratch));
    std::string err = fill(WithDatabase(admin_url, scratch));
    if (err.empty()) {
      try {
        // Renaming last means a process that dies while filling leaves only a scratch database,
        // not a half-filled one under the final name. PostgreSQL rejects the rename while sessions
        // are open on the database.
        tx.exec("ALTER DATABASE " + tx.quote_name(scratch) + " RENAME TO " + tx.quote_name(name));
        return "";
      } catch (const std::exception& e) {
        err = e.what();
      }
    }
    DropTestDatabase(admin_url, WithDatabase(admin_url, scratch));
    return err;
  } catch (const std::exception& e) {
    return e.what();
  }
}

void DropTestDatabase(const std::string& admin_url, const std::string& db_url) {
  std::string name = DatabaseName(db_url);
  if (name.empty()) return;
  pqxx::connection conn(admin_url);
  pqxx::nontransaction tx(conn);
  // A database with other sessions cannot be dropped, and a failed test may have left some open.
  tx.exec_params("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                 name);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name));
}

std::string LantixBinary() { return ServerFromEnv("LANTIX_BINARY"); }

bool UpdateGolden() { return ServerFromEnv("LANTIX_UPDATE_GOLDEN") == "1"; }

std::string SourceDir() {
  std::string v = ServerFromEnv("LANTIX_SOURCE_DIR");
  return v.empty() ? std::string(LANTIX_SOURCE_DIR_DEFAULT) : v;
}

std::string ScratchDir() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "/tmp";
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int FreeLoopbackPort(const std::string& addr) {
  // The ports the kernel hands out to outgoing connections; a test's servers take theirs
  // below them (or above, when the range starts low), as scripts/lib.sh's free_port does.
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  int lo = 10000, hi = 0;
  // The range 32768 to 60999 gives picks from 10000 to 32767. A range of 1024 to 60999 gives 61000
  // to 65535. With 1024 to 65535 neither side has room, so everything from 1025 up is used.
  if (low > lo + 1000) {
    hi = low - 1;
  } else if (high < 64535) {
    lo = high + 1;
    hi = 65535;
  } else {
    lo = 1025;
    hi = 65535;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return 0;
  static std::mutex mu;
  // Mixing in the process id helps test processes that start together to try different ports. The
  // mutex guards the generator, which all threads share.
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = 0;
    {
      std::lock_guard l(mu);
      port = std::uniform_int_distribution<int>(lo, hi)(pick);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Without SO_REUSEADDR the bind also fails on a port still held in TIME_WAIT.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Closed before returning, so that the caller's server can bind the port.
    close(fd);
    if (free) return port;
  }
  return 0;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // Reading to the end of the stream also works for /proc files, which report a size of 0.
  s << in.rdbuf();
  return s.str();
}

}  // namespace lantix::testutil
