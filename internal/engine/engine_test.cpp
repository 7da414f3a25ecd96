/*
 * Checks an engine in two ways: inside the test process through the fixture, and as a separate
 * process started from the built binary. The fixture tests call Build, then either run the engine
 * with Start and Stop or hand tasks straight to it, and judge the outcome by counters, bus
 * messages and captured log lines. Since that work happens on other threads, they poll with
 * Eventually and guard shared data with a mutex or atomics. The command tests write a config file,
 * fork and exec the binary with stderr sent to a log file, then judge it by exit status and log
 * text.
 */
#include "internal/engine/engine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::engine {
namespace {

using testing::EngineFixture;
using testing::Eventually;

// With no option, or with a value below one such as 0 or -3, the result is 168 hours; 24 is kept
// as given.
TEST_F(EngineFixture, StaleRetentionHoursDefaultsBelowOne) {
  struct Case {
    std::vector<Option> options;
    int want;
  } cases[] = {
      {{}, 168},
      {{WithStaleRetentionHours(0)}, 168},
      {{WithStaleRetentionHours(-3)}, 168},
      {{WithStaleRetentionHours(24)}, 24},
  };
  for (auto& c : cases) {
    Build(c.options);
    EXPECT_EQ(engine_->staleRetentionHours(), c.want);
    // The retention option must leave these settings alone, so the same values are expected in
    // every case.
    EXPECT_EQ(engine_->pipeline().unchangedWindow(), std::chrono::seconds(300));
    EXPECT_EQ(engine_->partitionTuning().MinDevices, 2);
    EXPECT_EQ(engine_->partitionTuning().EvalInterval, std::chrono::seconds(60));
  }
}

TEST_F(EngineFixture, PublishesServiceHeartbeatAtOnce) {
  std::mutex mu;
  std::vector<std::string> beats;
  // Subscribing before Start ensures that a beat sent right at startup has a listener. The
  // callback copies the view into a string that outlives the call.
  auto sub = bus_->Subscribe(bus::kServiceHeartbeatSubject, [&](const std::string&, std::string_view d) {
    std::lock_guard lock(mu);
    beats.emplace_back(d);
  });
  ASSERT_TRUE(sub);
  Build();
  Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !beats.empty();
  }));
  // The lock taken inside the polling lambda ended with it, so it is taken again to read the first
  // beat.
  std::lock_guard lock(mu);
  EXPECT_EQ(beats[0], R"({"service":"engine"})");
}

TEST_F(EngineFixture, StopsOnCancelAndLogsShutdown) {
  Build();
  Start();
  Stop();
  EXPECT_TRUE(run_status_) << run_status_.error().message();
  EXPECT_FALSE(writer_->Matching({"engine shutting down"}).empty());
  // Build is given no options here, so 4 workers and a queue depth of 16 are the defaults.
  EXPECT_FALSE(writer_->Matching({"snapshot worker pool started", "\"workers\":4", "\"queue_depth\":16"}).empty())
      << writer_->All();
}

TEST_F(EngineFixture, RestartableTasksRunAgainTwoSecondsAfterReturnOrCrash) {
  Build();
  using clock = std::chrono::steady_clock;
  std::atomic<int> returns{0}, crashes{0};
  std::mutex mu;
  std::vector<clock::time_point> crash_at;
  engine_->safeGoRestart(ctx_, "returns-at-once", [&](const Context&) { ++returns; });
  engine_->safeGoRestart(ctx_, "always-crashes", [&](const Context&) {
    {
      std::lock_guard lock(mu);
      crash_at.push_back(clock::now());
    }
    // Counted only after the time is stored, so once crashes reaches 3, crash_at holds at least
    // three entries and indexes 0 to 2 exist.
    ++crashes;
    throw std::runtime_error("task failure");
  });
  // Waits at most about 15 seconds (750 x 20 ms). Three runs separated by two pauses need roughly
  // 4.
  for (int i = 0; i < 750 && (returns < 3 || crashes < 3); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(returns.load(), 3);
  ASSERT_GE(crashes.load(), 3);
  {
    // A fixed pause of two seconds between runs: no growing back-off, no limit.
    std::lock_guard lock(mu);
    const auto gap1 = crash_at[1] - crash_at[0], gap2 = crash_at[2] - crash_at[1];
    // The lower bound leaves 100 ms of timing slack. The comparison of the gaps catches a growing
    // delay: pauses of 2 s and then 4 s would fail, as 4 is not below 2 + 1.
    EXPECT_GE(gap1, std::chrono::milliseconds(1900));
    EXPECT_GE(gap2, std::chrono::milliseconds(1900));
    EXPECT_LT(gap2, gap1 + std::chrono::milliseconds(1000));
  }
  // The counter moves before the throw, the log line after it is caught: wait for it.
  EXPECT_TRUE(Eventually([&] {
    return writer_->Matching({"recovered panic, restarting", "\"task\":\"always-crashes\"", "task failure",
                              "\"stack\""}).size() >= 3u;
  })) << writer_->All();
  EXPECT_TRUE(writer_->Matching({"returns-at-once"}).empty());  // a plain return is not logged

  // Cancelling during the pause: the function sees the cancelled context once more,
  // then the task ends.
  const int before = returns.load();
  const auto stop_at = clock::now();
  Stop();
  // Destroying the engine comes before the count is read and falls inside the timed span, which
  // allows one full two-second pause plus half a second.
  engine_.reset();
  EXPECT_EQ(returns.load(), before + 1);
  EXPECT_LT(clock::now() - stop_at, std::chrono::milliseconds(2500));
}

TEST_F(EngineFixture, OneShotTasksRunOnceAndLogTheirCrash) {
  Build();
  std::atomic<int> runs{0}, crashes{0};
  engine_->safeGo(ctx_, "returns-once", [&](const Context&) { ++runs; });
  engine_->safeGo(ctx_, "crashes-once", [&](const Context&) {
    ++crashes;
    throw std::runtime_error("one-shot failure");
  });
  // An int does not derive from std::exception and has no message to log, hence the "unknown
  // exception" text expected below.
  engine_->safeGo(ctx_, "throws-a-number", [&](const Context&) { throw 7; });
  EXPECT_TRUE(Eventually([&] {
    return writer_->Matching({"panic caught in one-shot task", "\"task\":\"crashes-once\"", "one-shot failure",
                              "\"stack\""}).size() == 1u &&
           writer_->Matching({"panic caught in one-shot task", "\"task\":\"throws-a-number\"", "unknown exception"})
                   .size() == 1u;
  })) << writer_->All();
  // Neither runs again: no restart after a return or a crash.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The sleep above outlasts the two-second restart pause, so a wrongly restarted task would have
  // raised its counter by now.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(crashes.load(), 1);
  EXPECT_TRUE(writer_->Matching({"returns-once"}).empty());
  EXPECT_TRUE(writer_->Matching({"recovered panic, restarting"}).empty());
}

// ---- the engine command as a process ----

std::string ReadAll(const std::string& path) {
  // A file that does not exist yet yields an empty string, so callers can poll a log before the
  // child has created it.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EngineCommand, StartsLogsAndStopsOnSigterm) {
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_BINARY(binary);
  std::string db = store::postgres::testing::MigratedDatabase(admin_url);

  std::string dir = ::testing::TempDir();
  std::string cfg = dir + "/engine-server.yaml";
  std::string log_path = dir + "/engine-server.log";
  {
    std::ofstream out(cfg);
    out << "nats:\n  url: " << nats_url << "\n"
        << "database:\n  url: \"" << db << "\"\n"
        << "metrics:\n  enabled: false\n"
        << "logging:\n  format: json\n";
  }
  ::unlink(log_path.c_str());
  // A service-manager socket: the role must announce readiness and keep the watchdog fed.
  std::string notify_path = testutil::ScratchDir() + "/lantix-engine-notify-" + std::to_string(::getpid());
  ::unlink(notify_path.c_str());
  // Datagrams keep each notification separate. The socket is bound before the fork so the child's
  // first message has a receiver, and close-on-exec keeps the descriptor out of the engine
  // process.
  int notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify_fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", notify_path.c_str());
  ASSERT_EQ(bind(notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
    // The value is in microseconds, so the watchdog period is 0.4 s and a keep-alive arrives soon
    // enough to poll for. An inherited WATCHDOG_PID would name another process, so it is removed.
    setenv("WATCHDOG_USEC", "400000", 1);
    unsetenv("WATCHDOG_PID");
    execl(binary.c_str(), binary.c_str(), "engine", "-c", cfg.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. Unlike exit, _exit does not run the test process's exit
    // handlers or flush its copied stream buffers in the child.
    _exit(127);
  }
  // The result is stored rather than asserted here, so that a failed start still reaches the
  // SIGTERM and waitpid below.
  bool started = Eventually([&] { return ReadAll(log_path).find("engine started") != std::string::npos; },
                            std::chrono::milliseconds(15000));
  std::string notes;
  Eventually([&] {
    char buf[256];
    // Drains whatever is queued without blocking; recv returns -1 once the queue is empty. Text
    // builds up across polls because the two notifications may arrive at different times.
    ssize_t n;
    while ((n = recv(notify_fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) notes.append(buf, n).push_back('\n');
    return notes.find("READY=1") != std::string::npos && notes.find("WATCHDOG=1") != std::string::npos;
  });
  kill(pid, SIGTERM);
  close(notify_fd);
  ::unlink(notify_path.c_str());
  EXPECT_NE(notes.find("READY=1"), std::string::npos) << notes;
  EXPECT_NE(notes.find("WATCHDOG=1"), std::string::npos) << notes;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Read after the child has been reaped, so the log includes its shutdown lines.
  std::string log = ReadAll(log_path);
  ASSERT_TRUE(started) << log;
  EXPECT_NE(log.find("starting Lantix engine"), std::string::npos) << log;
  EXPECT_NE(log.find("received signal, shutting down"), std::string::npos) << log;
  // Dying from the default action of SIGTERM would make this false; the engine has to handle the
  // signal and exit by itself.
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
}

// The NATS address is a working one, leaving the database as the unreachable service.
// connect_timeout=2 limits how long a connection attempt can take.
TEST(EngineCommand, UnreachableDatabaseExitsWithEngineError) {
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_BINARY(binary);
  std::string dir = ::testing::TempDir();
  std::string cfg = dir + "/engine-nodb.yaml";
  std::string log_path = dir + "/engine-nodb.log";
  {
    std::ofstream out(cfg);
    out << "nats:\n  url: " << nats_url << "\n"
        << "database:\n  url: \"postgres://postgres@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=2\"\n";
  }
  ::unlink(log_path.c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(binary.c_str(), binary.c_str(), "engine", "-c", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // No signal is sent in this test: the wait ends only when the process gives up by itself.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string log = ReadAll(log_path);
  ASSERT_TRUE(WIFEXITED(status)) << log;
  // Status 1 is the engine's own failure code, distinct from the 127 that a failed exec would
  // give.
  EXPECT_EQ(WEXITSTATUS(status), 1) << log;
  EXPECT_NE(log.find("engine error: open store"), std::string::npos) << log;
}

}  // namespace
}  // namespace lantix::engine
