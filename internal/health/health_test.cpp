/*
 * Exercises the health checker through its public functions, with an in-process bus and a clock
 * moved by hand in place of the real ones. Publish runs the checker's heartbeat handler on the
 * test's own thread, so a heartbeat is recorded before the next Handle call. Pings still run on
 * the checker's worker thread, which is why state shared with a ping is mostly atomic. Each test
 * declares its bus, clock and counters before the checker, so that the checker is destroyed first
 * and its worker is joined while they still exist.
 */
#include "internal/health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <string>
#include <vector>

namespace lantix::health {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A bus that delivers every publication synchronously to the subscriptions of its
// exact subject.
class SyncBus final : public bus::MessageBus {
 public:
  // Holds a plain pointer to the bus, so the bus has to outlive the subscription.
  struct Sub final : bus::Subscription {
    SyncBus* bus;
    int id;
    Status Unsubscribe() override {
      std::lock_guard lock(bus->mu_);
      // Erasing by id makes a second call harmless, since a missing key erases nothing.
      bus->subs_.erase(id);
      return Ok();
    }
  };

  Status Publish(std::string_view subject, std::string_view data) override {
    // Handlers are copied out under the lock and called without it, so a handler may itself
    // subscribe or unsubscribe without locking mu_ twice.
    std::vector<bus::Handler> matched;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, s] : subs_) {
        if (s.first == subject) matched.push_back(s.second);
      }
    }
    for (const auto& h : matched) h(std::string(subject), data);
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view subject, bus::Handler handler) override {
    if (fail_subscribe) return Fail(Code::kUnavailable, "subscribe to " + std::string(subject) + ": no connection");
    std::lock_guard lock(mu_);
    int id = next_++;
    subs_[id] = {std::string(subject), std::move(handler)};
    auto sub = std::make_unique<Sub>();
    sub->bus = this;
    sub->id = id;
    return std::unique_ptr<bus::Subscription>(std::move(sub));
  }
  void Close() override {}

  size_t Subscriptions() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }
  // Set by a test to make later Subscribe calls fail; existing subscriptions stay.
  bool fail_subscribe = false;

 private:
  std::mutex mu_;
  int next_ = 1;
  std::map<int, std::pair<std::string, bus::Handler>> subs_;
};

// A clock the test moves by hand.
struct FakeClock {
  std::mutex mu;
  // A whole second, so that the formatted last_seen values can be compared as literal text.
  Time now = *ParseRFC3339("2026-03-01T10:00:00Z");
  Time Get() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

// A pinger with a fixed answer that ignores its context, for tests where timing plays no part.
Pinger Constant(bool ok) {
  return [ok](const Context&) -> Status {
    if (ok) return Ok();
    return Fail(Code::kUnavailable, "connection refused");
  };
}

// Goes through all four combinations. One failing part is enough for 503, and each part still
// reports its own state, so a failing bus does not turn the database entry to down.
TEST(HealthChecker, OverallStatusFromDatabaseAndBus) {
  struct Case {
    bool db_ok;
    bool bus_ok;
    int want_code;
    const char* want_status;
  } cases[] = {
      {true, true, 200, "ok"},
      {false, true, 503, "degraded"},
      {true, false, 503, "degraded"},
      {false, false, 503, "degraded"},
  };
  for (const auto& c : cases) {
    SyncBus mb;
    auto hc = NewHealthChecker(Constant(c.db_ok), [&] { return c.bus_ok; }, mb);
    ASSERT_TRUE(hc.has_value());
    Response r = (*hc)->Handle(Context::Background());
    EXPECT_EQ(r.status, c.want_code) << c.db_ok << c.bus_ok;
    EXPECT_EQ(r.content_type, "application/json");
    json doc = json::parse(r.body);
    EXPECT_EQ(doc["status"], c.want_status);
    EXPECT_EQ(doc["components"]["database"]["status"], c.db_ok ? "up" : "down");
    EXPECT_EQ(doc["components"]["nats"]["status"], c.bus_ok ? "up" : "down");
  }
}

TEST(HealthChecker, HeartbeatsMakeServicesAlive) {
  SyncBus mb;
  FakeClock clock;
  auto hc = NewHealthChecker(Constant(true), [] { return true; }, mb, {WithClock([&] { return clock.Get(); })});
  ASSERT_TRUE(hc.has_value());

  // Before any heartbeat only the poller's entry is there, and it is down; that does
  // not make the whole degraded.
  Response r = (*hc)->Handle(Context::Background());
  EXPECT_EQ(r.status, 200);
  // Comparing the whole body also pins the key order and shows that an unseen poller has no
  // last_seen key.
  EXPECT_EQ(r.body,
            R"({"status":"ok","components":{"database":{"status":"up"},"nats":{"status":"up"},)"
            R"("snmp-poller":{"status":"down"}}})");

  ASSERT_TRUE(mb.Publish(kHeartbeatSubject, R"({"service":"engine"})").has_value());
  clock.Advance(10s);
  ASSERT_TRUE(mb.Publish(kHeartbeatSubject, R"({"service":"snmp-poller"})").has_value());
  ASSERT_TRUE(mb.Publish(kHeartbeatSubject, R"({"service":"collector-manager"})").has_value());
  r = (*hc)->Handle(Context::Background());
  // The engine was heard at 10:00:00 and the other two at 10:00:10. Services come out by name, not
  // by arrival, with the poller last.
  EXPECT_EQ(r.body,
            R"({"status":"ok","components":{"database":{"status":"up"},"nats":{"status":"up"},)"
            R"("collector-manager":{"status":"up","last_seen":"2026-03-01T10:00:10Z"},)"
            R"("engine":{"status":"up","last_seen":"2026-03-01T10:00:00Z"},)"
            R"("snmp-poller":{"status":"up","last_seen":"2026-03-01T10:00:10Z"}}})");

  // 45 s after its last heartbeat a service is still up; after that it is down.
  clock.Advance(35s);
  // The clock stands at 10:00:45, so the engine's heartbeat is exactly 45 s old, the edge that
  // still counts as up.
  json doc = json::parse((*hc)->Handle(Context::Background()).body);
  EXPECT_EQ(doc["components"]["engine"]["status"], "up");
  // Now the engine's age is 46 s and the poller's 36 s, so only the engine turns down, and the
  // overall answer stays 200.
  clock.Advance(1s);
  r = (*hc)->Handle(Context::Background());
  doc = json::parse(r.body);
  EXPECT_EQ(doc["components"]["engine"]["status"], "down");
  EXPECT_EQ(doc["components"]["snmp-poller"]["status"], "up");
  EXPECT_EQ(r.status, 200);

  // A new heartbeat brings it back.
  ASSERT_TRUE(mb.Publish(kHeartbeatSubject, R"({"service":"engine"})").has_value());
  doc = json::parse((*hc)->Handle(Context::Background()).body);
  EXPECT_EQ(doc["components"]["engine"]["status"], "up");
}

// Each payload must leave the body as it was. The last two are well-formed and do get recorded,
// but Handle skips them because their names belong to the fixed entries.
TEST(HealthChecker, MalformedHeartbeatsAreIgnored) {
  SyncBus mb;
  auto hc = NewHealthChecker(Constant(true), [] { return true; }, mb);
  ASSERT_TRUE(hc.has_value());
  const std::string before = (*hc)->Handle(Context::Background()).body;
  for (const char* payload : {"", "not json", "[]", R"({"service":5})", R"({"service":""})", R"({"name":"engine"})",
                              R"({"service":"database"})", R"({"service":"nats"})"}) {
    ASSERT_TRUE(mb.Publish(kHeartbeatSubject, payload).has_value());
    EXPECT_EQ((*hc)->Handle(Context::Background()).body, before) << payload;
  }
}

TEST(HealthChecker, PingGetsItsDeadline) {
  SyncBus mb;
  std::optional<Context::Clock::time_point> seen;
  auto before = Context::Clock::now();
  auto hc = NewHealthChecker(
      [&](const Context& ctx) -> Status {
        // Written on the worker thread and read after Handle returns. The checker's mutex orders
        // the two, as Handle waits there for the ping to complete.
        seen = ctx.Deadline();
        return Ok();
      },
      [] { return true; }, mb);
  ASSERT_TRUE(hc.has_value());
  (*hc)->Handle(Context::Background());
  ASSERT_TRUE(seen.has_value());
  // The deadline is set somewhere between the two clock readings, so it must lie between the first
  // plus 3 s and the second plus 3 s.
  EXPECT_GE(*seen, before + kPingTimeout);
  EXPECT_LE(*seen, Context::Clock::now() + kPingTimeout);
}

TEST(HealthChecker, HangingDatabaseAnswersDownWithinTheTimeoutAndStartsNoSecondPing) {
  SyncBus mb;
  std::atomic<int> pings{0};
  std::binary_semaphore release(0);
  std::atomic<bool> hang{true};
  auto hc = NewHealthChecker(
      [&](const Context&) -> Status {
        ++pings;
        if (hang) release.acquire();  // ignores its deadline, like a stuck connection
        return Ok();
      },
      [] { return true; }, mb, {WithPingTimeout(100ms)});
  ASSERT_TRUE(hc.has_value());

  // The first request starts the ping and gives up after 100 ms. The next two find it in flight
  // and wait for that same generation, so the count stays at 1. The 2 s bound leaves room for a
  // slow machine.
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    Response r = (*hc)->Handle(Context::Background());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body)["components"]["database"]["status"], "down");
  }
  EXPECT_EQ(pings.load(), 1);

  // Cleared before the release, since the semaphore lets only one ping through and a later ping
  // that still saw hang would block again.
  hang = false;
  release.release();
  // The stuck ping finishes and its answer is shared; once idle, every request pings
  // afresh.
  Response r = (*hc)->Handle(Context::Background());
  // A request can still time out before the worker gets to run, so the test retries up to 50
  // times, at most about 100 ms each.
  for (int i = 0; i < 50 && r.status != 200; ++i) r = (*hc)->Handle(Context::Background());
  EXPECT_EQ(r.status, 200);
  const int before = pings.load();
  EXPECT_EQ((*hc)->Handle(Context::Background()).status, 200);
  EXPECT_EQ(pings.load(), before + 1);
}

// The worker's error and the request's own time-out fall due at about the same moment. Either one
// gives down, so the test does not depend on which comes first.
TEST(HealthChecker, PingHonouringItsDeadlineEndsDown) {
  SyncBus mb;
  auto hc = NewHealthChecker(
      [](const Context& ctx) -> Status {
        while (!ctx.Done()) std::this_thread::sleep_for(5ms);
        return ctx.Err();
      },
      [] { return true; }, mb, {WithPingTimeout(100ms)});
  ASSERT_TRUE(hc.has_value());
  EXPECT_EQ((*hc)->Handle(Context::Background()).status, 503);
}

TEST(HealthChecker, ConcurrentRequestsShareOnePing) {
  SyncBus mb;
  std::atomic<int> pings{0};
  auto hc = NewHealthChecker(
      [&](const Context&) -> Status {
        ++pings;
        std::this_thread::sleep_for(200ms);
        return Ok();
      },
      [] { return true; }, mb);
  ASSERT_TRUE(hc.has_value());
  auto first = std::async(std::launch::async, [&] { return (*hc)->Handle(Context::Background()).status; });
  // Lets the first request get its ping going, which lasts 200 ms, so the second arrives about 150
  // ms before its end and joins it.
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] { return (*hc)->Handle(Context::Background()).status; });
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(pings.load(), 1);
}

TEST(HealthChecker, SubscriptionLifecycle) {
  SyncBus mb;
  {
    auto hc = NewHealthChecker(Constant(true), [] { return true; }, mb);
    ASSERT_TRUE(hc.has_value());
    // The inner scope shows that the destructor alone ends the subscription.
    EXPECT_EQ(mb.Subscriptions(), 1u);
  }
  EXPECT_EQ(mb.Subscriptions(), 0u);

  mb.fail_subscribe = true;
  auto hc = NewHealthChecker(Constant(true), [] { return true; }, mb);
  ASSERT_FALSE(hc.has_value());
  EXPECT_EQ(hc.error().code(), Code::kUnavailable);
  EXPECT_EQ(hc.error().message(),
            "subscribe to service heartbeats: subscribe to lantix.service.heartbeat: no connection");

  // The bus still refuses subscriptions here, so kInvalid rather than kUnavailable shows that the
  // ping is checked before the bus is touched.
  auto no_ping = NewHealthChecker(nullptr, [] { return true; }, mb);
  ASSERT_FALSE(no_ping.has_value());
  EXPECT_EQ(no_ping.error().code(), Code::kInvalid);
}

TEST(HealthChecker, FallbackIsPlainOK) {
  Response r = FallbackResponse();
  EXPECT_EQ(r.status, 200);
  // Compared as parsed JSON, so spacing in the literal does not matter.
  EXPECT_EQ(json::parse(r.body), json({{"status", "ok"}}));
}

}  // namespace
}  // namespace lantix::health
