// The sign-in hashing bound: how many checks run, who waits, whose turn comes next and
// who is refused, with real threads waiting on it.
#include "internal/api/handlers/hash_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lantix::api::handlers {
namespace {

using namespace std::chrono_literals;

HashSlots::Options Opts(int slots, int queue, int per_prefix, std::chrono::milliseconds wait = 5000ms) {
  HashSlots::Options o;
  o.slots = slots;
  o.queue = queue;
  o.queue_per_prefix = per_prefix;
  o.max_wait = wait;
  return o;
}

// Waits (bounded) until `n` checks wait.
void UntilWaiting(const HashSlots& s, int n) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (s.Waiting() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.Waiting(), n);
}

// With every network waiting as long as the others, one served longer ago (a sign-in
// from outside a flood) takes the place of the one served last; among networks not
// served lately nothing changes.
TEST(HashSlots, ANetworkServedLongerAgoTakesTheLastServedOnesPlace) {
  HashSlots s(Opts(1, 2, 2, 5000ms));
  auto held = s.Acquire("10.0.5.1");  // 10.0.5.0/24 is served now
  ASSERT_TRUE(held);
  std::atomic<int> e_refused{0}, granted{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    if (s.Acquire("10.0.5.2")) ++granted; else ++e_refused;
  });
  UntilWaiting(s, 1);
  threads.emplace_back([&] {
    if (s.Acquire("10.0.6.1")) ++granted;
  });
  UntilWaiting(s, 2);
  threads.emplace_back([&] {
    if (s.Acquire("10.0.7.1")) ++granted;
  });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (e_refused == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(e_refused, 1) << "the network served last gave up its place";
  UntilWaiting(s, 2);
  EXPECT_FALSE(s.Acquire("10.0.8.1")) << "two networks not served lately keep theirs";
  held.Reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted, 2);
}

// Sign-ins, running and waiting, hold at most half of the listener's workers.
TEST(HashSlots, SizedWithinHalfTheWorkers) {
  struct Case {
    int slots, workers, want_slots, want_queue;
  } cases[] = {
      {4, 30, 4, 11}, {4, 100, 4, 16}, {2, 100, 2, 8}, {4, 8, 4, 0}, {100, 30, 15, 0}, {0, 30, 1, 4}, {-3, 1, 1, 0},
  };
  for (const auto& c : cases) {
    HashSlots::Options o = HashSlots::ForSlots(c.slots, c.workers);
    EXPECT_EQ(o.slots, c.want_slots) << c.slots << " of " << c.workers;
    EXPECT_EQ(o.queue, c.want_queue) << c.slots << " of " << c.workers;
    EXPECT_EQ(o.queue_per_prefix, o.slots);
  }
}

TEST(HashSlots, PrefixIsTheClientNetwork) {
  struct Case {
    const char* ip;
    const char* prefix;
  } cases[] = {
      {"127.1.2.3", "127.1.2.0/24"},
      {"127.1.2.250", "127.1.2.0/24"},
      {"::ffff:10.9.8.7", "10.9.8.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashSlots::Prefix(c.ip), c.prefix) << c.ip;
}

// At most `slots` run; the next waits, and gets the slot the moment one is given back.
TEST(HashSlots, BoundsTheChecksThatRunAndHandsOnAFreedSlot) {
  HashSlots s(Opts(2, 8, 2));
  auto a = s.Acquire("127.0.0.1"), b = s.Acquire("127.0.1.1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.InUse(), 2);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto p = s.Acquire("127.0.2.1");
    got = static_cast<bool>(p);
  });
  UntilWaiting(s, 1);
  EXPECT_FALSE(got);
  a.Reset();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(s.Waiting(), 0);
  b.Reset();
  EXPECT_EQ(s.InUse(), 0);
}

// A wait that runs out is a refusal, and leaves no place behind.
TEST(HashSlots, AWaitThatRunsOutIsRefused) {
  HashSlots s(Opts(1, 4, 2, 100ms));
  auto held = s.Acquire("127.0.0.1");
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Acquire("127.0.1.1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(s.Waiting(), 0);
  held.Reset();
  EXPECT_TRUE(s.Acquire("127.0.1.1"));
}

// Freed slots go round the waiting networks: one network's queue does not go first
// as a whole.
TEST(HashSlots, TurnsGoRoundTheNetworks) {
  HashSlots s(Opts(1, 16, 4));
  auto held = s.Acquire("127.0.0.1");
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  auto wait_as = [&](std::string ip, int n) {
    threads.emplace_back([&, ip] {
      auto p = s.Acquire(ip);
      ASSERT_TRUE(p);
      std::lock_guard lock(mu);
      order.push_back(HashSlots::Prefix(ip));
    });
    UntilWaiting(s, n);
  };
  wait_as("127.0.1.1", 1);
  wait_as("127.0.1.2", 2);
  wait_as("127.0.1.3", 3);
  wait_as("127.0.2.1", 4);
  wait_as("127.0.2.2", 5);
  held.Reset();
  for (auto& t : threads) t.join();
  std::vector<std::string> want = {"127.0.1.0/24", "127.0.2.0/24", "127.0.1.0/24", "127.0.2.0/24",
                                   "127.0.1.0/24"};
  EXPECT_EQ(order, want);
}

// One network waits at most its share; when the queue is full a network that waits
// less than the busiest by two or more takes the busiest network's newest place, and
// one that would not make the shares more even is refused at once.
TEST(HashSlots, QueuePlacesAreSharedAcrossNetworks) {
  HashSlots s(Opts(1, 3, 3, 5000ms));
  auto held = s.Acquire("10.0.0.1");
  ASSERT_TRUE(held);
  std::atomic<int> a_refused{0}, a_granted{0}, b_granted{0}, c_granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      if (s.Acquire("10.0.1." + std::to_string(i + 1))) {
        ++a_granted;
      } else {
        ++a_refused;
      }
    });
    UntilWaiting(s, i + 1);
  }
  // A fourth from the same network: its share (and the queue) is full.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Acquire("10.0.1.9"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto until_refused = [&](int n) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (a_refused < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(a_refused, n);
    EXPECT_EQ(s.Waiting(), 3);
  };
  // Waiting 3 / 0: another network takes the newest place of the first, at once.
  threads.emplace_back([&] {
    if (s.Acquire("10.0.2.1")) ++b_granted;
  });
  until_refused(1);
  // 2 / 1 / 0: a third network too.
  threads.emplace_back([&] {
    if (s.Acquire("10.0.3.1")) ++c_granted;
  });
  until_refused(2);
  // 1 / 1 / 1: a fourth network would make nothing more even: refused at once.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Acquire("10.0.4.1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  held.Reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(a_granted, 1);
  EXPECT_EQ(b_granted, 1);
  EXPECT_EQ(c_granted, 1);
  EXPECT_EQ(s.InUse(), 0);
  EXPECT_EQ(s.Waiting(), 0);
}

}  // namespace
}  // namespace lantix::api::handlers
