#include "internal/bus/nats/nats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/bus/json.h"
#include "internal/bus/noop.h"
#include "internal/bus/subjects.h"
#include "internal/logging/logging.h"
#include "internal/testutil/testutil.h"

extern char** environ;

namespace lantix::bus::nats {
namespace {

using namespace std::chrono_literals;

// Subjects unique to this process and call, so that tests running in parallel on
// one server never see each other's messages.
std::string UniqueSubject(const std::string& name) {
  static std::atomic<int> counter{0};
  return "lantix.test." + std::to_string(getpid()) + "." + std::to_string(counter++) + "." + name;
}

// Collects what a handler receives.
class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& subject, std::string_view data) { Add(subject, std::string(data)); };
  }
  void Add(std::string subject, std::string data) {
    {
      std::lock_guard lock(mu_);
      got_.emplace_back(std::move(subject), std::move(data));
    }
    cv_.notify_all();
  }
  // Waits until at least n messages arrived; returns what has arrived by then.
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

std::unique_ptr<MessageBus> MustConnect(const std::string& url, Options options = {}, const std::string& token = "") {
  auto bus = Connect(Context::Background(), url, token, std::move(options));
  EXPECT_TRUE(bus.has_value()) << (bus ? "" : bus.error().message());
  return bus ? std::move(*bus) : nullptr;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A nats-server of the test's own, which the test may kill and start again.
class OwnServer {
 public:
  explicit OwnServer(std::vector<std::string> extra = {}) : port_(FreePort()), extra_(std::move(extra)) {}
  ~OwnServer() { Stop(); }

  bool Start() {
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "nats-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      if (Listening(port_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

#define START_OWN_SERVER(server)                                                    \
  if (!(server).Start()) {                                                          \
    LANTIX_MISSING_PEER() << "cannot start nats-server (is it on PATH?)";                \
  }

TEST(NatsBus, PublishSubscribeBytesAsGiven) {
  LANTIX_REQUIRE_NATS(url);
  Inbox inbox;  // outlives the bus, whose subscriptions reach it
  auto bus = MustConnect(url);
  ASSERT_NE(bus, nullptr);
  std::string subject = UniqueSubject("plain");
  auto sub = bus->Subscribe(subject, inbox.handler());
  ASSERT_TRUE(sub.has_value()) << sub.error().message();

  const std::string payloads[] = {"{\"type\":\"x\"}", "", std::string("a\0b\r\n\xff", 6)};
  for (const auto& p : payloads) ASSERT_TRUE(bus->Publish(subject, p).has_value());
  auto got = inbox.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, subject);
    EXPECT_EQ(got[i].second, payloads[i]);
  }
  EXPECT_TRUE(PublishJSON(*bus, subject, Json{{"a", 1}}).has_value());
  EXPECT_EQ(inbox.WaitFor(4).back().second, "{\"a\":1}");

  auto counters = CountersOf(*bus);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->published, 4u);
  EXPECT_EQ(counters->delivered, 4u);
  EXPECT_FALSE(CountersOf(Noop{}).has_value());
}

TEST(NatsBus, Wildcards) {
  LANTIX_REQUIRE_NATS(url);
  Inbox all, one;
  auto bus = MustConnect(url);
  ASSERT_NE(bus, nullptr);
  std::string base = UniqueSubject("wild");
  auto s1 = bus->Subscribe(base + ".>", all.handler());
  auto s2 = bus->Subscribe(base + ".*.x", one.handler());
  ASSERT_TRUE(s1 && s2);

  for (const std::string suffix : {"", ".a", ".a.x", ".a.b.x", ".b.x"}) {
    ASSERT_TRUE(bus->Publish(base + suffix, suffix).has_value());
  }
  // A marker after the others: once it is in, everything before it is too.
  ASSERT_TRUE(bus->Publish(base + ".end.x", "end").has_value());
  auto got_all = all.WaitFor(5);
  auto got_one = one.WaitFor(3);
  std::vector<std::string> all_subjects, one_subjects;
  for (auto& [s, _] : got_all) all_subjects.push_back(s);
  for (auto& [s, _] : got_one) one_subjects.push_back(s);
  // ">" needs at least one more token, "*" exactly one.
  EXPECT_EQ(all_subjects, (std::vector<std::string>{base + ".a", base + ".a.x", base + ".a.b.x", base + ".b.x",
                                                    base + ".end.x"}));
  EXPECT_EQ(one_subjects, (std::vector<std::string>{base + ".a.x", base + ".b.x", base + ".end.x"}));
}

TEST(NatsBus, OneSubscriptionIsSerialAndOrderedOthersRunConcurrently) {
  LANTIX_REQUIRE_NATS(url);
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  Inbox inbox;
  std::mutex mu;
  std::condition_variable cv;
  bool b_ran = false, a_done = false;
  auto bus = MustConnect(url);
  ASSERT_NE(bus, nullptr);
  std::string ordered_subject = UniqueSubject("ordered");
  constexpr int kCount = 2000;
  auto sub = bus->Subscribe(ordered_subject, [&](const std::string& s, std::string_view d) {
    if (inside.fetch_add(1) != 0) overlap++;
    if (inbox.Count() % 200 == 0) std::this_thread::sleep_for(1ms);
    inbox.Add(s, std::string(d));
    inside.fetch_sub(1);
  });
  ASSERT_TRUE(sub.has_value());
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(bus->Publish(ordered_subject, std::to_string(i)).has_value());
  auto got = inbox.WaitFor(kCount, 10s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].second, std::to_string(i)) << "at " << i;
  EXPECT_EQ(overlap.load(), 0);

  // A handler of one subscription that waits for another subscription's handler
  // only finishes when the two run at the same time.
  std::string a = UniqueSubject("a"), b = UniqueSubject("b");
  auto sa = bus->Subscribe(a, [&](const std::string&, std::string_view) {
    std::unique_lock lock(mu);
    a_done = cv.wait_for(lock, 5s, [&] { return b_ran; });
    cv.notify_all();
  });
  auto sb = bus->Subscribe(b, [&](const std::string&, std::string_view) {
    std::lock_guard lock(mu);
    b_ran = true;
    cv.notify_all();
  });
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(bus->Publish(a, "").has_value());
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(bus->Publish(b, "").has_value());
  std::unique_lock lock(mu);
  cv.wait_for(lock, 6s, [&] { return a_done; });
  EXPECT_TRUE(a_done);
}

TEST(NatsBus, UnsubscribeStopsDelivery) {
  LANTIX_REQUIRE_NATS(url);
  Inbox inbox, markers;
  std::atomic<int> calls{0};
  std::unique_ptr<Subscription> self_sub;
  std::mutex mu;
  auto bus = MustConnect(url);
  ASSERT_NE(bus, nullptr);
  std::string subject = UniqueSubject("unsub");
  std::string marker = UniqueSubject("marker");
  auto sub = bus->Subscribe(subject, inbox.handler());
  auto msub = bus->Subscribe(marker, markers.handler());
  ASSERT_TRUE(sub && msub);
  ASSERT_TRUE(bus->Publish(subject, "before").has_value());
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);

  ASSERT_TRUE((*sub)->Unsubscribe().has_value());
  ASSERT_TRUE(bus->Publish(subject, "after").has_value());
  ASSERT_TRUE(bus->Publish(marker, "m").has_value());
  ASSERT_EQ(markers.WaitFor(1).size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.Count(), 1u);
  EXPECT_TRUE((*sub)->Unsubscribe().has_value()) << "a second Unsubscribe is harmless";

  // Unsubscribing from inside the handler: the message in hand is the last one.
  std::string self = UniqueSubject("self");
  auto r = bus->Subscribe(self, [&](const std::string&, std::string_view) {
    calls++;
    std::lock_guard lock(mu);
    EXPECT_TRUE(self_sub->Unsubscribe().has_value());
  });
  ASSERT_TRUE(r.has_value());
  {
    std::lock_guard lock(mu);
    self_sub = std::move(*r);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bus->Publish(self, "x").has_value());
  ASSERT_TRUE(bus->Publish(marker, "m").has_value());
  markers.WaitFor(2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(NatsBus, ThrowingHandlerIsRecoveredAndDeliveryGoesOn) {
  LANTIX_REQUIRE_NATS(url);
  std::mutex log_mu;
  std::vector<std::pair<std::string, LogFields>> lines;
  Options options;
  options.log = [&](LogLevel level, std::string_view message, const LogFields& fields) {
    std::lock_guard lock(log_mu);
    if (level == LogLevel::kError) lines.emplace_back(std::string(message), fields);
  };
  Inbox inbox;
  auto bus = MustConnect(url, options);
  ASSERT_NE(bus, nullptr);
  std::string subject = UniqueSubject("boom");
  auto sub = bus->Subscribe(subject, [&](const std::string& s, std::string_view d) {
    if (d == "throw") throw std::runtime_error("bad payload");
    if (d == "throw-int") throw 42;
    inbox.Add(s, std::string(d));
  });
  ASSERT_TRUE(sub.has_value());
  for (const char* p : {"1", "throw", "2", "throw-int", "3"}) ASSERT_TRUE(bus->Publish(subject, p).has_value());
  auto got = inbox.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].second, "3");
  EXPECT_EQ(CountersOf(*bus)->handler_panics, 2u);

  std::lock_guard lock(log_mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "NATS handler panicked — recovered");
  bool saw_panic = false, saw_subject = false;
  for (const auto& [k, v] : lines[0].second) {
    if (k == "panic" && v == "bad payload") saw_panic = true;
    if (k == "subject" && v == subject) saw_subject = true;
  }
  EXPECT_TRUE(saw_panic && saw_subject);
}

TEST(NatsBus, RefusesSubjectsThatWouldBreakTheProtocol) {
  LANTIX_REQUIRE_NATS(url);
  Inbox inbox;
  auto bus = MustConnect(url);
  ASSERT_NE(bus, nullptr);
  for (const char* subject : {"", "a..b", "a.", ".a", "a b", "a\r\nPUB x 1", "a.*", "a.>", "a.b*"}) {
    auto s = bus->Publish(subject, "x");
    ASSERT_FALSE(s.has_value()) << subject;
    EXPECT_EQ(s.error().code(), Code::kInvalid) << subject;
  }
  for (const char* subject : {"", "a..b", "a.>.b", "a b", "a.b>"}) {
    auto s = bus->Subscribe(subject, [](const std::string&, std::string_view) {});
    ASSERT_FALSE(s.has_value()) << subject;
    EXPECT_EQ(s.error().code(), Code::kInvalid);
    EXPECT_EQ(s.error().message().rfind(std::string("subscribe to ") + subject + ": ", 0), 0u) << s.error().message();
  }
  auto no_handler = bus->Subscribe("a.b", Handler{});
  EXPECT_FALSE(no_handler.has_value());
  // Subjects the builders make from odd names go through.
  // A network name unique to this process, made odd.
  std::string pid = std::to_string(getpid());
  std::string odd = TopologySubject("dc.east *" + pid, 1, "a>b", "ospfv2", "1", "", "0.0.0.0");
  EXPECT_EQ(odd, std::string(kTopologyPrefix) + "dc_east__" + pid + ".1.a_b.ospfv2-1-ipv4.area-0.0.0.0");
  auto sub = bus->Subscribe(std::string(kTopologyPrefix) + "dc_east__" + pid + ".>", inbox.handler());
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(bus->Publish(odd, "{}").has_value());
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST(NatsBus, ConnectFailureKeepsSecretsOut) {
  OwnServer server({"--auth", "right-token-5f2a"});
  START_OWN_SERVER(server);

  Options quick;
  quick.connect_timeout = 2s;
  auto wrong = Connect(Context::Background(), server.URL(), "wrong-token-9c1e", quick);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message().rfind("connect to NATS: ", 0), 0u) << wrong.error().message();
  EXPECT_EQ(wrong.error().message().find("wrong-token-9c1e"), std::string::npos) << wrong.error().message();
  EXPECT_EQ(wrong.error().message().find("right-token-5f2a"), std::string::npos);

  auto in_url = Connect(Context::Background(), "nats://alice:pa55-w0rd@127.0.0.1:" + std::to_string(server.port()),
                        "", quick);
  ASSERT_FALSE(in_url.has_value());
  EXPECT_EQ(in_url.error().message().find("pa55-w0rd"), std::string::npos) << in_url.error().message();
  EXPECT_NE(in_url.error().message().find("***@127.0.0.1"), std::string::npos) << in_url.error().message();

  int closed_port = FreePort();
  auto nobody = Connect(Context::Background(), "nats://tok-7d3b@127.0.0.1:" + std::to_string(closed_port), "", quick);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().code(), Code::kUnavailable);
  EXPECT_EQ(nobody.error().message().rfind("connect to NATS: ", 0), 0u);
  EXPECT_EQ(nobody.error().message().find("tok-7d3b"), std::string::npos) << nobody.error().message();

  auto empty = Connect(Context::Background(), "", "", quick);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), Code::kInvalid);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto canceled = Connect(ctx, server.URL(), "right-token-5f2a", quick);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().code(), Code::kCanceled);

  // The right token gets in.
  Inbox inbox;
  auto bus = MustConnect(server.URL(), quick, "right-token-5f2a");
  ASSERT_NE(bus, nullptr);
  auto sub = bus->Subscribe("lantix.auth.ok", inbox.handler());
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(bus->Publish("lantix.auth.ok", "1").has_value());
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST(NatsBus, ReconnectsAfterTheServerRestarts) {
  OwnServer server;
  START_OWN_SERVER(server);
  std::atomic<int> disconnects{0};
  Options options;
  options.reconnect_wait = 100ms;
  options.log = [&](LogLevel, std::string_view message, const LogFields&) {
    if (message.find("disconnected") != std::string_view::npos) disconnects++;
  };
  Inbox inbox;
  auto bus = MustConnect(server.URL(), options);
  ASSERT_NE(bus, nullptr);
  auto sub = bus->Subscribe("lantix.test.reconnect", inbox.handler());
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(bus->Publish("lantix.test.reconnect", "before").has_value());
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);

  server.Stop();
  std::this_thread::sleep_for(1s);  // several reconnection rounds find nobody
  ASSERT_TRUE(server.Start());

  // The subscription comes back with the connection; publish until one arrives.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (inbox.Count() < 2 && std::chrono::steady_clock::now() < deadline) {
    (void)bus->Publish("lantix.test.reconnect", "after");
    inbox.WaitFor(2, 200ms);
  }
  auto got = inbox.WaitFor(2, 0ms);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().second, "after");
  // The connection callbacks run on a client thread of their own, maybe a moment later.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (CountersOf(*bus)->reconnects < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(CountersOf(*bus)->reconnects, 1u);
  EXPECT_GE(disconnects.load(), 1);
}

// A bus made while its server is still down (a collector started before NATS) keeps
// connecting in the background: what it subscribed to and published meanwhile takes
// effect once the server is up, and later publications reach other clients.
TEST(NatsBus, StartedBeforeTheServerConnectsLaterAndPublishes) {
  OwnServer server;
  std::mutex log_mu;
  std::vector<std::pair<LogLevel, std::string>> lines;
  Options options;
  options.reconnect_wait = 100ms;
  options.retry_on_failed_connect = true;
  options.log = [&](LogLevel level, std::string_view message, const LogFields&) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(level, std::string(message));
  };
  auto made = Connect(Context::Background(), server.URL(), "", options);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::unique_ptr<MessageBus> bus = std::move(*made);
  EXPECT_EQ(IsConnected(*bus), std::optional<bool>(false));
  {
    std::lock_guard lock(log_mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().first, LogLevel::kWarn);
    EXPECT_EQ(lines.front().second, "NATS unreachable, still connecting in the background");
  }

  const std::string own = UniqueSubject("early");
  Inbox own_inbox;
  auto own_sub = bus->Subscribe(own, own_inbox.handler());
  ASSERT_TRUE(own_sub.has_value()) << own_sub.error().message();
  ASSERT_TRUE(bus->Publish(own, "buffered").has_value());

  std::this_thread::sleep_for(500ms);  // several rounds find nobody
  START_OWN_SERVER(server);

  // The subscription and the buffered message go out once connected.
  auto got = own_inbox.WaitFor(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "buffered");
  EXPECT_EQ(IsConnected(*bus), std::optional<bool>(true));

  // Another client sees what the bus publishes from now on.
  auto watcher = MustConnect(server.URL());
  ASSERT_NE(watcher, nullptr);
  const std::string later = UniqueSubject("later");
  Inbox inbox;
  auto sub = watcher->Subscribe(later, inbox.handler());
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(bus->Publish(later, "snapshot").has_value());
  got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "snapshot");

  auto deadline = std::chrono::steady_clock::now() + 5s;
  bool said_connected = false;
  while (!said_connected && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(log_mu);
      for (const auto& [level, text] : lines) said_connected = said_connected || text == "NATS connected";
    }
    if (!said_connected) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(said_connected);
  bus->Close();
  watcher->Close();
}

// Without the option a server that is down still fails Connect at once.
TEST(NatsBus, WithoutRetryAnUnreachableServerFailsConnect) {
  OwnServer server;  // never started
  Options options;
  options.connect_timeout = 500ms;
  options.log = [](LogLevel, std::string_view, const LogFields&) {};
  auto made = Connect(Context::Background(), server.URL(), "", options);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code(), Code::kUnavailable);
  EXPECT_TRUE(made.error().message().starts_with("connect to NATS: nats://127.0.0.1:")) << made.error().message();
}

// With no log function the transport's lines go through the process's logger, so
// they come out as JSON when the logging format is JSON.
TEST(NatsBus, LinesGoThroughTheProjectLogger) {
  OwnServer server;  // never started: the retry warning is the line to see
  struct Capture : logging::Writer {
    std::mutex mu;
    std::string text;
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      text.append(line);
    }
  };
  auto capture = std::make_shared<Capture>();
  auto opts = logging::OptionsFromConfig("info", "json", 0);
  ASSERT_TRUE(opts.has_value());
  opts->writer = capture;
  logging::Logger previous = logging::Default();
  logging::SetDefault(logging::Logger(*opts));
  Options options;
  options.retry_on_failed_connect = true;
  options.reconnect_wait = 100ms;
  auto made = Connect(Context::Background(), server.URL(), "", options);
  logging::SetDefault(previous);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  (*made)->Close();
  std::lock_guard lock(capture->mu);
  const std::string& all = capture->text;
  auto at = all.find("NATS unreachable, still connecting in the background");
  ASSERT_NE(at, std::string::npos) << all;
  auto start = all.rfind('\n', at);
  std::string line = all.substr(start == std::string::npos ? 0 : start + 1);
  line = line.substr(0, line.find('\n'));
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << line;
  EXPECT_EQ(parsed.value("component", ""), "nats") << line;
  EXPECT_EQ(parsed.value("level", ""), "warn") << line;
}

TEST(NatsBus, SlowSubscriptionDropsAreCounted) {
  LANTIX_REQUIRE_NATS(url);
  Options options;
  options.pending_messages_limit = 10;
  options.log = [](LogLevel, std::string_view, const LogFields&) {};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> handled{0};
  auto bus = MustConnect(url, options);
  auto publisher = MustConnect(url);
  ASSERT_TRUE(bus && publisher);
  std::string subject = UniqueSubject("slow");
  auto sub = bus->Subscribe(subject, [&](const std::string&, std::string_view) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    handled++;
  });
  ASSERT_TRUE(sub.has_value());
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(publisher->Publish(subject, "x").has_value());
  // Wait until the client has seen all of them (held or dropped).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && CountersOf(*bus)->dropped < kCount - 11) {
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  deadline = std::chrono::steady_clock::now() + 10s;
  Counters c;
  do {
    std::this_thread::sleep_for(20ms);
    c = *CountersOf(*bus);
  } while (c.delivered + c.dropped < kCount && std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(c.dropped, 0u);
  EXPECT_EQ(c.delivered + c.dropped, static_cast<uint64_t>(kCount));
  EXPECT_EQ(static_cast<uint64_t>(handled.load()), c.delivered);
}

TEST(NatsBus, CloseDrainsAndEnds) {
  LANTIX_REQUIRE_NATS(url);
  std::atomic<int> handled{0};
  auto receiver = MustConnect(url);
  auto sender = MustConnect(url);
  ASSERT_TRUE(receiver && sender);
  std::string subject = UniqueSubject("drain");
  auto sub = receiver->Subscribe(subject, [&](const std::string&, std::string_view) {
    std::this_thread::sleep_for(2ms);
    handled++;
  });
  ASSERT_TRUE(sub.has_value());
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(sender->Publish(subject, "x").has_value());
  // Closing the sender flushes what it published.
  sender->Close();
  EXPECT_FALSE(sender->Publish(subject, "late").has_value());
  sender->Close();

  // Wait until the receiver holds them all, then closing it lets the handler
  // finish every message already received.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = CountersOf(*receiver);
    if (c->delivered >= 1) break;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  receiver->Close();
  int at_close = handled.load();
  EXPECT_EQ(at_close, kCount);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handled.load(), at_close) << "no handler runs after Close";
  // A handle that outlives its bus is harmless.
  EXPECT_TRUE((*sub)->Unsubscribe().has_value());
  auto after = receiver->Subscribe(subject, [](const std::string&, std::string_view) {});
  EXPECT_FALSE(after.has_value());
  receiver.reset();
  EXPECT_TRUE((*sub)->Unsubscribe().has_value());
}

TEST(NatsURL, Redact) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:secret@host:4222", "nats://***@host:4222"},
      {"nats://token@host:4222", "nats://***@host:4222"},
      {"nats://a:b@h1:1,nats://h2:2,tls://c@h3:3", "nats://***@h1:1,nats://h2:2,tls://***@h3:3"},
      {"host:4222", "host:4222"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want);
}

}  // namespace
}  // namespace lantix::bus::nats
