/*
 * Runs the Notifier against real Unix datagram sockets that the tests bind themselves, and reads
 * back what arrives. TempSocketPath makes a directory for a path socket, and ManagerSocket binds
 * in it and removes it again. The watchdog tests run RunWatchdog on a second thread, which they
 * cancel and join before looking at the final state.
 */
#include "internal/sdnotify/sdnotify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace lantix::sdnotify {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for the service manager.
class ManagerSocket {
 public:
  // `name` is a path, or "@name" for the abstract namespace.
  explicit ManagerSocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string raw = name_;
    // The same translation as in FromValues. Together with the exact length below it makes both
    // sides name the same abstract address.
    if (raw[0] == '@') raw[0] = '\0';
    std::memcpy(addr.sun_path, raw.data(), raw.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
    // Kept for the test to assert on, since a constructor cannot use the ASSERT macros.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~ManagerSocket() {
    ::close(fd_);
    // Removes the whole parent directory, so a path socket must sit in a directory of its own, as
    // TempSocketPath arranges. An abstract name leaves nothing on disk. The error_code overload
    // reports a failed removal without throwing from the destructor.
    if (name_[0] == '/') {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(name_).parent_path(), ec);
    }
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next datagram, or "" after `timeout`.
  std::string Receive(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out gives 0 and a failure -1, and both read as "no datagram".
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// The process ID and the tag keep parallel runs and the tests of one run apart. Only the directory
// is created; the socket file appears when something binds it.
std::string TempSocketPath(const char* tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("lantix-sdnotify-" + std::to_string(::getpid()) + "-" + tag);
  std::filesystem::create_directories(dir);
  return (dir / "notify.sock").string();
}

// Keeps log lines for inspection. Write can run on the watchdog thread, so readers of `lines` take
// `mu` too.
class CaptureWriter : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Notifier, SendsStatesToPathAndAbstractSockets) {
  ManagerSocket by_path(TempSocketPath("path"));
  ManagerSocket abstract("@lantix-sdnotify-test-" + std::to_string(::getpid()));
  for (ManagerSocket* m : {&by_path, &abstract}) {
    SCOPED_TRACE(m->name());
    ASSERT_TRUE(m->bound());
    auto n = Notifier::FromValues(m->name(), "", "");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_TRUE(n->Enabled());
    ASSERT_TRUE(n->Ready());
    EXPECT_EQ(m->Receive(), "READY=1");
    ASSERT_TRUE(n->Watchdog());
    EXPECT_EQ(m->Receive(), "WATCHDOG=1");
    ASSERT_TRUE(n->Stopping());
    EXPECT_EQ(m->Receive(), "STOPPING=1");
  }
}

TEST(Notifier, WithoutSocketOrWatchdogDoesNothing) {
  // The time-out itself is valid, but it is dropped because there is no socket to ping.
  auto none = Notifier::FromValues("", "30000000", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Enabled());
  EXPECT_EQ(none->WatchdogTimeout(), 0us);  // nowhere to ping
  EXPECT_TRUE(none->Ready());
  EXPECT_TRUE(Notifier().Stopping());

  ManagerSocket m(TempSocketPath("nowatchdog"));
  auto no_watchdog = Notifier::FromValues(m.name(), "", "");
  ASSERT_TRUE(no_watchdog);
  // A well-formed ID that is not this process's turns the watchdog off without an error.
  auto other_pid = Notifier::FromValues(m.name(), "30000000", std::to_string(::getpid() + 1));
  ASSERT_TRUE(other_pid);
  auto zero = Notifier::FromValues(m.name(), "0", "");
  ASSERT_TRUE(zero);
  for (const Notifier* n : {&*none, &*no_watchdog, &*other_pid, &*zero}) {
    EXPECT_EQ(n->WatchdogTimeout(), 0us);
    // Returns at once although the context never ends.
    n->RunWatchdog(Context::Background(), logging::Logger());
  }
  // Also shows that none of the RunWatchdog calls above sent a first ping before returning.
  EXPECT_EQ(m.Receive(100ms), "");

  auto ours = Notifier::FromValues(m.name(), "30000000", std::to_string(::getpid()));
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->WatchdogTimeout(), 30s);
  EXPECT_EQ(ours->WatchdogPeriod(), 15s);
}

TEST(Notifier, MalformedValuesAreRefusedClearly) {
  struct Case {
    std::string socket, usec, pid, want;
  };
  // Each message is compared in full. The two long addresses have 121 bytes, over the limit for
  // either kind, and the "/run/notify" cases pass the socket check so that the watchdog values are
  // reached.
  const std::vector<Case> cases = {
      {"relative/path", "", "", "unsupported NOTIFY_SOCKET address \"relative/path\": want an absolute path or @name"},
      {"@", "", "", "unsupported NOTIFY_SOCKET address \"@\": want an absolute path or @name"},
      {"vsock:2:1", "", "", "unsupported NOTIFY_SOCKET address \"vsock:2:1\": want an absolute path or @name"},
      {"/" + std::string(120, 'a'), "", "", "NOTIFY_SOCKET path is longer than 107 bytes"},
      {"@" + std::string(120, 'a'), "", "", "NOTIFY_SOCKET abstract name is longer than 107 bytes"},
      {"/run/notify", "30s", "", "invalid WATCHDOG_USEC \"30s\": want a decimal number"},
      {"/run/notify", "-5", "", "invalid WATCHDOG_USEC \"-5\": want a decimal number"},
      {"/run/notify", "99999999999999999999999", "", "invalid WATCHDOG_USEC \"99999999999999999999999\": out of range"},
      {"/run/notify", "1000", "me", "invalid WATCHDOG_PID \"me\": want a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto n = Notifier::FromValues(c.socket, c.usec, c.pid);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().code(), Code::kInvalid);
    EXPECT_EQ(n.error().message(), c.want);
  }
}

TEST(Notifier, FromEnvironmentReadsTheManagersVariables) {
  ManagerSocket m(TempSocketPath("env"));
  ::setenv("NOTIFY_SOCKET", m.name().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "4000000", 1);
  ::unsetenv("WATCHDOG_PID");
  // The variables can be unset straight afterwards because the Notifier holds its own copy of the
  // address.
  auto n = Notifier::FromEnvironment();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(n) << n.error().message();
  // 4000000 microseconds are 4 s, and the period is half of that.
  EXPECT_EQ(n->WatchdogPeriod(), 2s);
  ASSERT_TRUE(n->Ready());
  EXPECT_EQ(m.Receive(), "READY=1");
}

TEST(Notifier, WatchdogPingsUntilCancelled) {
  ManagerSocket m(TempSocketPath("watchdog"));
  auto n = Notifier::FromValues(m.name(), "40000", "");  // ping every 20 ms
  ASSERT_TRUE(n);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init capture gives the thread its own Context object, while `n` is captured by reference
  // and must outlive the join.
  std::thread t([&, ctx = ctx] { n->RunWatchdog(ctx, logging::Logger()); });
  // The first ping comes at once and the next two about 20 and 40 ms later. Receive waits up to 5
  // s for each, so a slow machine does not fail the test.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Receive(), "WATCHDOG=1");
  cancel();
  t.join();  // returns once the context ends
  // Drain what was in flight; nothing arrives after the task ended.
  while (!m.Receive(50ms).empty()) {
  }
  EXPECT_EQ(m.Receive(100ms), "");
}

TEST(Notifier, FailingPingsAreLoggedOnceAndRetried) {
  // The directory exists but no socket is bound in it, so sends fail until the ManagerSocket below
  // is created.
  std::string path = TempSocketPath("gone");
  auto n = Notifier::FromValues(path, "20000", "");  // nobody listens on `path` yet
  ASSERT_TRUE(n);
  auto bad = n->Notify("READY=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kUnavailable);
  // Only the prefix is compared, as the rest is the system's error text.
  EXPECT_EQ(bad.error().message().rfind("notify service manager: ", 0), 0u);

  auto writer = std::make_shared<CaptureWriter>();
  logging::Options o;
  o.writer = writer;
  logging::Logger log(o);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { n->RunWatchdog(ctx, log); });
  // The period is 10 ms, so about ten pings fail here, yet one log line is expected.
  std::this_thread::sleep_for(100ms);  // several failing periods
  {
    ManagerSocket m(path);  // the manager comes back: pings get through again
    EXPECT_EQ(m.Receive(), "WATCHDOG=1");
    // The thread must end while the socket is still bound. After a successful ping a new failure
    // is logged again, so a ping sent after the socket closed would add a second line.
    cancel();
    t.join();
  }
  std::lock_guard lock(writer->mu);
  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_NE(writer->lines[0].find("service manager watchdog ping failed"), std::string::npos);
}

}  // namespace
}  // namespace lantix::sdnotify
