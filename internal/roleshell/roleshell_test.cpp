/*
 * Tests the role runner through its exit status and what it leaves behind: log lines,
 * service-manager notifications and messages on the bus. Two tests fail before the role starts and
 * check that its callback was not reached. The third needs a NATS server and goes through a whole
 * life cycle, with the role arranging its own SIGTERM. It changes the process environment, so it
 * must not run beside other tests in the same process.
 */
#include "internal/roleshell/roleshell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/bus/nats/nats.h"
#include "internal/testutil/testutil.h"

namespace lantix::roleshell {
namespace {

// The shell blocks SIGINT and SIGTERM in the thread that starts it, as main() does
// before any other thread exists. In this test program the bus client's threads of
// earlier tests would otherwise take the signal with its default action.
const bool kSignalsBlocked = [] {
  // Runs while the constant is initialised, ahead of the tests, because a thread inherits the
  // signal mask of the one that creates it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// Collects log output in memory. The lock covers writers on several threads, and Text returns a
// copy that can be searched without holding it.
class Lines : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text.append(line);
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

std::string WriteFile(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // path is handed out.
  std::ofstream(path) << body;
  return path;
}

TEST(RunServerRole, BadConfigFailsWithStatusOneAndNeverRunsTheRole) {
  // Text where a number belongs makes loading fail; the second run below covers a file that does
  // not exist.
  std::string path = WriteFile("bad.yaml", "database:\n  max_connections: many\n");
  bool ran = false;
  RoleSpec role_def{"testrole", "starting Lantix test role", "test role error", true, {},
                [&](RoleEnv&) { ran = true; return Ok(); }};
  ShellOptions opts;
  opts.watch_signals = false;
  EXPECT_EQ(RunServerRole(path, role_def, opts), 1);
  EXPECT_EQ(RunServerRole("/nonexistent/server.yaml", role_def, opts), 1);
  EXPECT_FALSE(ran);
}

TEST(RunServerRole, UnreachableBusIsFatal) {
  // Nothing is expected to listen on port 1, so the configuration loads and the failure comes from
  // the connection.
  std::string path = WriteFile("nobus.yaml", "nats:\n  url: nats://127.0.0.1:1\n");
  bool ran = false;
  RoleSpec role_def{"testrole", "starting Lantix test role", "test role error", true, {},
                [&](RoleEnv&) { ran = true; return Ok(); }};
  ShellOptions opts;
  opts.watch_signals = false;
  opts.log_writer = std::make_shared<Lines>();
  EXPECT_EQ(RunServerRole(path, role_def, opts), 1);
  EXPECT_FALSE(ran);
}

TEST(RunServerRole, StartsReadiesRepublishesAndStopsOnSignal) {
  LANTIX_REQUIRE_NATS(nats_url);

  // A service-manager socket to receive the notifications.
  std::string sock_path = ::testing::TempDir() + "/notify.sock";
  // A socket file left by an earlier run would make bind fail.
  unlink(sock_path.c_str());
  // Datagrams keep each notification separate. The socket is bound before the role starts, so
  // messages queue here until they are read after the run.
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("NOTIFY_SOCKET", sock_path.c_str(), 1);
  // An inherited watchdog interval could add keep-alive messages and break the exact comparison
  // below.
  unsetenv("WATCHDOG_USEC");

  // Another connection watches the republished log lines.
  auto watcher = bus::nats::Connect(Context::Background(), nats_url, "");
  ASSERT_TRUE(watcher) << watcher.error().message();
  std::mutex mu;
  std::vector<std::string> subjects;
  std::string payloads;
  // Subscribed before the role starts so that its early lines are not lost. The callback may run
  // on another thread, hence the mutex around both containers.
  auto sub = (*watcher)->Subscribe("lantix.logs.>", [&](const std::string& subject, std::string_view data) {
    std::lock_guard lock(mu);
    subjects.push_back(subject);
    payloads.append(data).append("\n");
  });
  ASSERT_TRUE(sub);

  std::string path = WriteFile("good.yaml", "nats:\n  url: ${TEST_NATS_URL}\nlogging:\n  format: json\n");
  // Resolves the placeholder in the file without touching the process environment.
  config::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "TEST_NATS_URL") return nats_url;
    return std::nullopt;
  };
  auto lines = std::make_shared<Lines>();
  std::atomic<bool> saw_bus{false};
  RoleSpec role_def{"testrole", "starting Lantix test role", "test role error", true, {},
                [&](RoleEnv& e) {
                  saw_bus = e.metrics == nullptr && e.bus.Publish("lantix.test.ping", "{}").has_value();
                  e.ready();
                  e.log.Info("role is running");
                  // The delay lets the role reach its sleep first, so the signal has to interrupt
                  // a running role.
                  std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    kill(getpid(), SIGTERM);
                  }).detach();
                  // Cancellation must cut this sleep short. If the signal were lost, the role
                  // would wait 20 seconds and return an error, failing both the status check and
                  // the 10-second bound.
                  e.ctx.SleepFor(std::chrono::seconds(20));
                  return e.ctx.Done() ? Ok() : Fail(Code::kInternal, "not cancelled");
                }};
  ShellOptions opts;
  opts.log_writer = lines;
  opts.env = &env;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunServerRole(path, role_def, opts), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(saw_bus);

  std::string out = lines->Text();
  EXPECT_NE(out.find("\"message\":\"starting Lantix test role\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"version\":\"0.1.0\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"message\":\"received signal, shutting down\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"signal\":\"terminated\""), std::string::npos) << out;

  char buf[256];
  std::string notes;
  for (;;) {
    // Does not block: once the queue is empty, recv returns -1 and the loop ends.
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    notes.append(buf, n).append(";");
  }
  // Exactly one message of each kind, in this order.
  EXPECT_EQ(notes, "READY=1;STOPPING=1;");
  close(sock);
  unsetenv("NOTIFY_SOCKET");

  // Republished lines arrive asynchronously, so this polls for up to 100 times 20 ms, about two
  // seconds, before the checks decide.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (payloads.find("received signal") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mu);
  EXPECT_NE(payloads.find("\"message\":\"role is running\""), std::string::npos) << payloads;
  EXPECT_NE(payloads.find("\"message\":\"received signal, shutting down\""), std::string::npos) << payloads;
  // The subject carries the role's name and then the level.
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), "lantix.logs.testrole.info"), subjects.end());
  (*sub)->Unsubscribe();
  (*watcher)->Close();
}

}  // namespace
}  // namespace lantix::roleshell
