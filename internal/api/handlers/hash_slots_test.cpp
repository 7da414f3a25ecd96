// The sign-in hashing bound: how many checks run, who waits, whose turn comes next and
// who is refused; the turns alone, step by step and in a simulated flood of every
// shape, and the bound with real threads waiting on it.
#include "internal/api/handlers/hash_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace lantix::api::handlers {
namespace {

using namespace std::chrono_literals;
using Arrival = SignInTurns::Arrival;

HashSlots::Options Opts(int slots, int queue, int per_prefix, std::chrono::milliseconds wait = 5000ms) {
  HashSlots::Options o;
  o.slots = slots;
  o.queue = queue;
  o.queue_per_prefix = per_prefix;
  o.max_wait = wait;
  return o;
}

SignInTurns::Options TurnOpts(int slots, int queue, int per_prefix) {
  SignInTurns::Options o;
  o.slots = slots;
  o.queue = queue;
  o.queue_per_prefix = per_prefix;
  return o;
}

TEST(SignInTurns, NetworksAreTheClientNetworkAndItsAggregate) {
  struct Case {
    const char* ip;
    const char* net;
    const char* agg;
  } cases[] = {
      {"127.1.2.3", "127.1.2.0/24", "127.1.0.0/16"},
      {"127.1.2.250", "127.1.2.0/24", "127.1.0.0/16"},
      {"::ffff:10.9.8.7", "10.9.8.0/24", "10.9.0.0/16"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", "2001:db8:1:ffff::/64", "2001:db8:1::/48"},
      {"::1", "::/64", "::/48"},
      {"not-an-address", "not-an-address", "not-an-address"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [net, agg] = SignInTurns::Networks(c.ip);
    EXPECT_EQ(net, c.net) << c.ip;
    EXPECT_EQ(agg, c.agg) << c.ip;
    EXPECT_EQ(HashSlots::Prefix(c.ip), c.net) << c.ip;
  }
}

TEST(RecentKeys, DropsTheLeastRecentlyTouchedPastItsCapacity) {
  RecentKeys r(3);
  r.Touch("a", 1);
  r.Touch("b", 2);
  r.Touch("c", 3);
  r.Touch("a", 4);  // a is the most recent now; b the least
  r.Touch("d", 5);
  EXPECT_EQ(r.Size(), 3u);
  EXPECT_FALSE(r.Has("b"));
  EXPECT_EQ(r.Get("b"), 0u);
  EXPECT_EQ(r.Get("a"), 4u);
  EXPECT_EQ(r.Get("c"), 3u);
  EXPECT_EQ(r.Get("d"), 5u);
}

// Sign-ins running hold at most half of the listener's workers, and those waiting the
// other half, but there are always as many places to wait in as slots: at 2 or 4
// cores (8 workers) too.
TEST(HashSlots, PlacesToWaitAtEveryCoreCount) {
  struct Case {
    int slots, workers, want_slots, want_queue;
  } cases[] = {
      {4, 30, 4, 11}, {4, 100, 4, 16}, {2, 100, 2, 8}, {4, 8, 4, 4}, {4, 10, 4, 4},
      {4, 16, 4, 4},  {100, 30, 15, 15}, {0, 30, 1, 4}, {-3, 1, 1, 1},
  };
  for (const auto& c : cases) {
    HashSlots::Options o = HashSlots::ForSlots(c.slots, c.workers);
    EXPECT_EQ(o.slots, c.want_slots) << c.slots << " of " << c.workers;
    EXPECT_EQ(o.queue, c.want_queue) << c.slots << " of " << c.workers;
    EXPECT_EQ(o.queue_per_prefix, o.slots);
    EXPECT_EQ(o.known_places, 9) << "one more than a name's networks";
    EXPECT_EQ(o.Threads(), o.slots + std::max(o.queue, 9));
  }
}

// Freed slots go round the waiting aggregates, and inside one aggregate round its
// networks: neither a network's queue nor an aggregate's goes first as a whole.
TEST(SignInTurns, TurnsGoRoundTheAggregatesThenTheirNetworks) {
  SignInTurns t(TurnOpts(1, 16, 8));
  ASSERT_EQ(t.Arrive("10.1.0.1", "user").kind, Arrival::kGranted);
  std::map<SignInTurns::Ticket, std::string> who;
  for (const char* ip : {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.1.2.1", "10.2.0.1", "10.2.0.2"}) {
    Arrival a = t.Arrive(ip, "user");
    ASSERT_EQ(a.kind, Arrival::kWaiting) << ip;
    who[a.ticket] = ip;
  }
  std::vector<std::string> order;
  while (auto next = t.Release()) order.push_back(who[*next]);
  std::vector<std::string> want = {"10.1.1.1", "10.2.0.1", "10.1.2.1", "10.2.0.2", "10.1.1.2", "10.1.1.3"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(t.Waiting(), 0);
  EXPECT_EQ(t.InUse(), 0);
}

// One aggregate holds at most its share of the waiting places however many networks
// it spreads over; inside it a network waiting less than the busiest takes that one's
// newest place, and another aggregate still finds room.
TEST(SignInTurns, AnAggregateWaitsAtMostItsShareOverAllItsNetworks) {
  SignInTurns t(TurnOpts(1, 8, 3));
  ASSERT_EQ(t.Arrive("2001:db8:1:ffff::1", "user").kind, Arrival::kGranted);
  std::vector<SignInTurns::Ticket> first;
  for (int i = 0; i < 3; ++i) {
    Arrival a = t.Arrive("2001:db8:1:1::" + std::to_string(i + 1), "user");
    ASSERT_EQ(a.kind, Arrival::kWaiting);
    first.push_back(a.ticket);
  }
  // 3 of one /64: a fresh /64 of the same /48 takes the newest of them.
  Arrival b = t.Arrive("2001:db8:1:2::1", "user");
  ASSERT_EQ(b.kind, Arrival::kWaiting);
  ASSERT_TRUE(b.displaced);
  EXPECT_EQ(*b.displaced, first[2]);
  // 2 and 1: a third /64 takes one of the first one's two; then each /64 of the /48
  // waits once, and a fourth /64 evens nothing: refused.
  Arrival c = t.Arrive("2001:db8:1:3::1", "user");
  ASSERT_EQ(c.kind, Arrival::kWaiting);
  ASSERT_TRUE(c.displaced);
  EXPECT_EQ(*c.displaced, first[1]);
  EXPECT_EQ(t.Arrive("2001:db8:1:4::1", "user").kind, Arrival::kRefused);
  EXPECT_EQ(t.Waiting(), 3);
  // Another /48 still has room.
  EXPECT_EQ(t.Arrive("2001:db8:2:1::1", "user").kind, Arrival::kWaiting);
  EXPECT_EQ(t.Waiting(), 4);
}

// A full queue: an aggregate waiting less than the busiest by two takes its newest
// place; by one only when it was given a turn longer ago (never counts as longest
// ago); when the shares are even nothing changes.
TEST(SignInTurns, AFullQueueIsSharedAcrossAggregates) {
  struct Case {
    const char* what;
    std::vector<std::string> served;   // given a turn, in order, before the flood
    std::vector<std::string> waiting;  // then waiting, in order
    std::string newcomer;
    bool takes;
    int displaced;  // index into waiting
  } cases[] = {
      {"waits 0 against 2", {}, {"10.1.0.1", "10.1.0.2", "10.2.0.1"}, "10.9.0.1", true, 1},
      {"waits 0 against 1, never served, against one served", {"10.1.0.1", "10.2.0.1", "10.3.0.1"},
       {"10.1.0.2", "10.2.0.2", "10.3.0.2"}, "10.9.0.1", true, 2},
      {"waits 0 against 1, served before all of them", {"10.9.0.1", "10.1.0.1", "10.2.0.1", "10.3.0.1"},
       {"10.1.0.2", "10.2.0.2", "10.3.0.2"}, "10.9.0.1", true, 2},
      {"waits 0 against 1, served before the busiest", {"10.9.0.1", "10.1.0.1"},
       {"10.1.0.2", "10.2.0.2", "10.3.0.2"}, "10.9.0.5", true, 0},
      {"waits 0 against 1, served after the busiest", {"10.1.0.1", "10.9.0.1"},
       {"10.1.0.2", "10.2.0.2", "10.3.0.2"}, "10.9.0.5", false, 0},
      {"waits 0 against 1, none of them ever served", {}, {"10.1.0.2", "10.2.0.2", "10.3.0.2"}, "10.9.0.1", false, 0},
      {"waits 0 against 1, served after all of them", {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.9.0.1"},
       {"10.1.0.2", "10.2.0.2", "10.3.0.2"}, "10.9.0.1", false, 0},
      {"waits 1 against 2", {}, {"10.1.0.1", "10.1.0.2", "10.9.0.1"}, "10.9.0.2", false, 0},
  };
  for (const auto& c : cases) {
    SignInTurns t(TurnOpts(1, 3, 3));
    for (const auto& ip : c.served) {
      ASSERT_EQ(t.Arrive(ip, "user").kind, Arrival::kGranted) << c.what;
      EXPECT_FALSE(t.Release()) << c.what;
    }
    ASSERT_EQ(t.Arrive("10.200.0.1", "user").kind, Arrival::kGranted) << c.what;
    std::vector<SignInTurns::Ticket> tickets;
    for (const auto& ip : c.waiting) {
      Arrival a = t.Arrive(ip, "user");
      ASSERT_EQ(a.kind, Arrival::kWaiting) << c.what << ": " << ip;
      tickets.push_back(a.ticket);
    }
    Arrival a = t.Arrive(c.newcomer, "user");
    EXPECT_EQ(a.kind == Arrival::kWaiting, c.takes) << c.what;
    if (c.takes) {
      ASSERT_TRUE(a.displaced) << c.what;
      EXPECT_EQ(*a.displaced, tickets[static_cast<size_t>(c.displaced)]) << c.what;
    }
    EXPECT_EQ(t.Waiting(), 3) << c.what;
  }
}

// A network with a recent successful sign-in takes a place from the networks that
// never had one, never the reverse, and the two lines take the freed slots in turn.
TEST(SignInTurns, NetworksThatSignedInKeepTheirShare) {
  SignInTurns t(TurnOpts(1, 2, 2));
  t.SignedIn("127.200.1.9", "user");
  EXPECT_TRUE(t.Known("127.200.1.1", "user"));
  EXPECT_FALSE(t.Known("127.200.2.1", "user")) << "the network is the /24, not the /16";
  ASSERT_EQ(t.Arrive("2001:db8:1:1::1", "user").kind, Arrival::kGranted);
  Arrival f1 = t.Arrive("2001:db8:2:1::1", "user"), f2 = t.Arrive("2001:db8:3:1::1", "user");
  ASSERT_EQ(f1.kind, Arrival::kWaiting);
  ASSERT_EQ(f2.kind, Arrival::kWaiting);
  Arrival u1 = t.Arrive("127.200.1.1", "user");
  ASSERT_EQ(u1.kind, Arrival::kWaiting);
  ASSERT_TRUE(u1.displaced);
  EXPECT_TRUE(*u1.displaced == f1.ticket || *u1.displaced == f2.ticket);
  SignInTurns::Ticket kept = *u1.displaced == f1.ticket ? f2.ticket : f1.ticket;
  Arrival u2 = t.Arrive("127.200.1.2", "user");
  ASSERT_EQ(u2.kind, Arrival::kWaiting);
  ASSERT_TRUE(u2.displaced);
  EXPECT_EQ(*u2.displaced, kept);
  EXPECT_EQ(t.Arrive("2001:db8:4:1::1", "user").kind, Arrival::kRefused) << "the other line never takes a known place";
  // Both lines waiting: they alternate, the known line's first.
  Arrival f3 = t.Arrive("127.200.1.3", "user");  // the known /24's share is full: refused
  EXPECT_EQ(f3.kind, Arrival::kRefused);
  SignInTurns t2(TurnOpts(1, 8, 4));
  t2.SignedIn("10.5.5.5", "user");
  ASSERT_EQ(t2.Arrive("10.1.0.1", "user").kind, Arrival::kGranted);
  std::map<SignInTurns::Ticket, char> line;
  for (const char* ip : {"10.1.0.2", "10.2.0.1", "10.3.0.1"}) line[t2.Arrive(ip, "user").ticket] = 'u';
  for (const char* ip : {"10.5.5.1", "10.5.5.2"}) line[t2.Arrive(ip, "user").ticket] = 'k';
  std::string order;
  while (auto next = t2.Release()) order += line[*next];
  EXPECT_EQ(order, "kukuu");
}

// Whose place a sign-in takes by the two lines, case by case: one slot held, four
// waiting places, two of them at most for one aggregate in one line; no one but the
// holder was ever given a turn. -1 is a refusal, -2 a place taken from no one.
TEST(SignInTurns, ALineOfItsOwnForNetworksThatSignedIn) {
  struct Case {
    const char* what;
    size_t remembered;                 // networks remembered for a sign-in
    std::vector<std::string> signed_in;  // in order
    std::vector<std::string> waiting;    // in order
    std::string newcomer;
    int displaced;  // index into waiting; -1 refused, -2 waits taking no place
  } cases[] = {
      {"signed in, the queue full of networks that never did", 8, {"10.5.5.9"},
       {"10.1.0.1", "10.1.0.2", "10.2.0.1", "10.3.0.1"}, "10.5.5.1", 1},
      {"never signed in, the queue full of networks that did", 8, {"10.5.5.9", "10.6.6.9"},
       {"10.5.5.1", "10.5.5.2", "10.6.6.1", "10.6.6.2"}, "10.9.0.1", -1},
      {"never signed in, the same networks, the queue full", 8, {},
       {"10.5.5.1", "10.5.5.2", "10.6.6.1", "10.6.6.2"}, "10.9.0.1", 1},
      {"signed in, its aggregate's share of its line taken", 8, {"10.5.5.9"},
       {"10.1.0.1", "10.2.0.1", "10.5.5.1", "10.5.5.2"}, "10.5.5.3", -1},
      {"signed in, only networks that did wait, even shares", 8, {"10.5.5.9", "10.6.6.9", "10.7.7.9", "10.8.8.9",
       "10.9.9.9"}, {"10.5.5.1", "10.6.6.1", "10.7.7.1", "10.8.8.1"}, "10.9.9.1", -1},
      {"signed in, only networks that did wait, one aggregate by two", 8, {"10.5.5.9", "10.6.6.9", "10.7.7.9",
       "10.8.8.9"}, {"10.5.5.1", "10.5.5.2", "10.6.6.1", "10.7.7.1"}, "10.8.8.1", 1},
      {"signed in, room in the queue", 8, {"10.5.5.9"}, {"10.1.0.1", "10.2.0.1"}, "10.5.5.1", -2},
      {"signed in, then dropped for three later ones", 2, {"10.5.5.9", "10.6.6.9", "10.7.7.9"},
       {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1"}, "10.5.5.1", -1},
      {"signed in, one of the two kept", 2, {"10.5.5.9", "10.6.6.9", "10.7.7.9"},
       {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1"}, "10.7.7.1", 0},
  };
  for (const auto& c : cases) {
    SignInTurns::Options o = TurnOpts(1, 4, 2);
    o.known_networks = c.remembered;
    SignInTurns t(o);
    for (const auto& ip : c.signed_in) t.SignedIn(ip, "user");
    ASSERT_EQ(t.Arrive("10.200.0.1", "user").kind, Arrival::kGranted) << c.what;
    std::vector<SignInTurns::Ticket> tickets;
    for (const auto& ip : c.waiting) {
      Arrival a = t.Arrive(ip, "user");
      ASSERT_EQ(a.kind, Arrival::kWaiting) << c.what << ": " << ip;
      ASSERT_FALSE(a.displaced) << c.what << ": " << ip;
      tickets.push_back(a.ticket);
    }
    Arrival a = t.Arrive(c.newcomer, "user");
    if (c.displaced == -1) {
      EXPECT_EQ(a.kind, Arrival::kRefused) << c.what;
      EXPECT_FALSE(a.displaced) << c.what;
    } else {
      ASSERT_EQ(a.kind, Arrival::kWaiting) << c.what;
      if (c.displaced == -2) {
        EXPECT_FALSE(a.displaced) << c.what;
      } else {
        ASSERT_TRUE(a.displaced) << c.what;
        EXPECT_EQ(*a.displaced, tickets[static_cast<size_t>(c.displaced)]) << c.what;
      }
    }
    EXPECT_EQ(t.Waiting(), static_cast<int>(c.waiting.size()) + (c.displaced == -2 ? 1 : 0)) << c.what;
  }
}

// The known pairs are kept by their last successful sign-in, at most as many as the
// bound (here 4,096 accounts, each from a network of its own); failed sign-ins from any
// number of fresh networks change nothing.
TEST(SignInTurns, KnownNetworksAreBoundedAndNotWipedByAFlood) {
  SignInTurns::Options o = TurnOpts(4, 16, 4);
  o.known_networks = 4096;
  SignInTurns t(o);
  auto net = [](int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; };
  auto name = [](int i) { return "user-" + std::to_string(i); };
  for (int i = 0; i < 4096; ++i) t.SignedIn(net(i), name(i));
  t.SignedIn("10.0.0.7", name(0));  // the first one signs in again: the second is now the oldest
  char ip[64];
  for (int n = 0; n < 100000; ++n) {
    std::snprintf(ip, sizeof ip, "fd00:%x:%x:1::1", n >> 16, n & 0xffff);
    Arrival a = t.Arrive(ip, name(n % 4096));
    if (a.kind == Arrival::kGranted) t.Release();
  }
  EXPECT_TRUE(t.Known("10.0.0.1", name(0)));
  EXPECT_TRUE(t.Known("10.0.1.1", name(1)));
  EXPECT_TRUE(t.Known("10.15.255.1", name(4095)));
  t.SignedIn("10.200.0.1", "someone");
  EXPECT_TRUE(t.Known("10.0.0.1", name(0))) << "renewed by its later sign-in";
  EXPECT_FALSE(t.Known("10.0.1.1", name(1))) << "the least recently signed-in pair goes first";
  EXPECT_TRUE(t.Known("10.200.0.1", "someone"));
}

// A flood of failing sign-ins in simulated time: `flooders` clients, each trying again
// 20 ms after a refusal and at once after its check, each check holding a slot 200 to
// 290 ms (the user's 250 ms),
// a wait running out after 3 s; one user tries 20 times, one every 1.5 s, from a
// network that signed in before or from a new network (a new /16) each time.
struct FloodShape {
  const char* name;
  std::function<std::string(uint64_t)> address;
  bool few_aggregates;  // at most 16 aggregates: a user from a new network gets through too
};

std::string V4(int a, int b, int c, int d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

// `n` /24 networks inside 4 /16s.
std::function<std::string(uint64_t)> Slash24s(int n) {
  return [n](uint64_t k) {
    int j = static_cast<int>(k % static_cast<uint64_t>(n));
    return V4(10, 16 + j % 4, j / 4, 1 + static_cast<int>(k / static_cast<uint64_t>(n) % 250));
  };
}

std::vector<FloodShape> Shapes() {
  return {
      {"4 /24s", Slash24s(4), true},
      {"16 /24s", Slash24s(16), true},
      {"64 /24s", Slash24s(64), true},
      {"256 /24s", Slash24s(256), true},
      {"a fresh /64 (and /48) per attempt",
       [](uint64_t k) {
         char buf[64];
         std::snprintf(buf, sizeof buf, "fd%02x:%x:%x:1::1", static_cast<unsigned>(k >> 32 & 0xff),
                       static_cast<unsigned>(k >> 16 & 0xffff), static_cast<unsigned>(k & 0xffff));
         return std::string(buf);
       },
       false},
      {"one /48 over fresh /64s",
       [](uint64_t k) {
         char buf[64];
         std::snprintf(buf, sizeof buf, "2001:db8:7:%x::%x", static_cast<unsigned>(k & 0xffff),
                       static_cast<unsigned>(1 + (k >> 16)));
         return std::string(buf);
       },
       true},
      {"256 /16s", [](uint64_t k) { return V4(10, static_cast<int>(k % 256), static_cast<int>(k / 256 % 256), 1); },
       false},
  };
}

struct UserResult {
  int granted = 0;
  int64_t max_wait_ms = 0;
};

// `before` runs on the turns first (the flood's own sign-ins); `flood_name` names the
// flood's k-th attempt (a fresh name each by default).
UserResult SimulateFlood(const SignInTurns::Options& opts, const FloodShape& shape, bool known_user, int flooders,
                         const std::function<void(SignInTurns&)>& before = {},
                         const std::function<std::string(uint64_t)>& flood_name = {}) {
  constexpr int64_t kHold = 250, kRetry = 20, kMaxWait = 3000, kEvery = 1500, kAttempts = 20;
  SignInTurns t(opts);
  if (before) before(t);
  t.SignedIn("100.64.1.200", "user");
  enum Kind { kFloodTry, kRelease, kTimeout, kUserTry };
  using Event = std::tuple<int64_t, uint64_t, Kind, int64_t>;  // time, order, kind, who or ticket
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  uint64_t order = 0;
  auto at = [&](int64_t when, Kind k, int64_t who) { events.emplace(when, order++, k, who); };
  struct Waiting {
    int64_t who;  // flooder index, or -1 - attempt for the user
    int64_t since;
  };
  std::map<SignInTurns::Ticket, Waiting> waiting;
  uint64_t next_address = 0;
  UserResult out;
  auto user_ip = [&](int64_t attempt) {
    return known_user ? V4(100, 64, 1, static_cast<int>(1 + attempt)) : V4(100, 65 + static_cast<int>(attempt), 0, 1);
  };
  uint64_t checks = 0;
  auto granted = [&](int64_t who, int64_t now, int64_t since) {
    // Checks take 200 to 290 ms, so that the slots are not freed in step.
    at(now + (who < 0 ? kHold : kHold - 50 + static_cast<int64_t>(checks++ % 7) * 15), kRelease, who);
    if (who < 0) {
      ++out.granted;
      out.max_wait_ms = std::max(out.max_wait_ms, now - since);
    }
  };
  auto refused = [&](int64_t who, int64_t now) {
    if (who >= 0) at(now + kRetry, kFloodTry, who);
  };
  auto arrive = [&](int64_t who, const std::string& ip, const std::string& name, int64_t now) {
    Arrival a = t.Arrive(ip, name);
    if (a.displaced) {
      auto it = waiting.find(*a.displaced);
      refused(it->second.who, now);
      waiting.erase(it);
    }
    if (a.kind == Arrival::kGranted) granted(who, now, now);
    else if (a.kind == Arrival::kRefused) refused(who, now);
    else {
      waiting[a.ticket] = {who, now};
      at(now + kMaxWait, kTimeout, static_cast<int64_t>(a.ticket));
    }
  };
  for (int i = 0; i < flooders; ++i) at(i, kFloodTry, i);
  for (int64_t k = 0; k < kAttempts; ++k) at(1137 + k * kEvery, kUserTry, -1 - k);
  const int64_t end = 1137 + kAttempts * kEvery + kMaxWait;
  while (!events.empty()) {
    auto [now, seq, kind, who] = events.top();
    events.pop();
    if (now > end) break;
    switch (kind) {
      case kFloodTry: {
        const uint64_t k = next_address++;
        arrive(who, shape.address(k), flood_name ? flood_name(k) : "nobody-" + std::to_string(k), now);
        break;
      }
      case kUserTry:
        arrive(who, user_ip(-1 - who), "user", now);
        break;
      case kRelease:
        if (who < 0) t.SignedIn(user_ip(-1 - who), "user");
        else at(now, kFloodTry, who);
        if (auto next = t.Release()) {
          auto it = waiting.find(*next);
          granted(it->second.who, now, it->second.since);
          waiting.erase(it);
        }
        break;
      case kTimeout:
        if (auto it = waiting.find(static_cast<SignInTurns::Ticket>(who)); it != waiting.end()) {
          t.Leave(it->first);
          refused(it->second.who, now);
          waiting.erase(it);
        }
        break;
    }
  }
  return out;
}

// The user from a network that signed in before gets every one of its 20 sign-ins
// through, within the wait, against every shape of flood; one from a new network at
// least 15 of them wherever the flood comes from at most 16 aggregates; at the
// queue sizes of 8, 15 and 20 or more cores.
TEST(SignInTurns, AFloodFromManyNetworksDoesNotKeepOutTheUser) {
  for (int workers : {16, 30, 40}) {
    SignInTurns::Options o;
    HashSlots::Options h = HashSlots::ForSlots(4, workers);
    o.slots = h.slots;
    o.queue = h.queue;
    o.queue_per_prefix = h.queue_per_prefix;
    o.known_places = h.known_places;
    for (const auto& shape : Shapes()) {
      std::string where = std::string(shape.name) + ", queue " + std::to_string(o.queue);
      UserResult known = SimulateFlood(o, shape, true, 64);
      EXPECT_EQ(known.granted, 20) << where;
      EXPECT_LE(known.max_wait_ms, 1000) << where;
      UserResult fresh = SimulateFlood(o, shape, false, 64);
      if (shape.few_aggregates) {
        EXPECT_GE(fresh.granted, 15) << where;
      }
      std::printf("%-36s queue %2d: signed in before %2d/20 (wait <= %4lld ms), new network %2d/20\n", shape.name,
                  o.queue, known.granted, static_cast<long long>(known.max_wait_ms), fresh.granted);
    }
  }
}

// An account that signed in from 55 /16s, then floods failing sign-ins from them, for
// fresh names or for its own: the user from its own network that signed in before gets
// every one of its 20 sign-ins, each within the wait, at the queue sizes of 2 cores
// (8 workers), 8 cores and 20 cores.
TEST(SignInTurns, AnAccountsOwnNetworksBuyItNoPlaceBeforeTheUser) {
  const FloodShape from_its_networks{
      "the account's 55 /16s", [](uint64_t k) { return V4(10, static_cast<int>(k % 55), 0, 1 + static_cast<int>(k / 55 % 250)); },
      false};
  auto signed_in_from_all = [](SignInTurns& t) {
    for (int k = 0; k < 55; ++k) t.SignedIn(V4(10, k, 0, 1), "operator");
  };
  struct Case {
    const char* what;
    std::function<std::string(uint64_t)> name;
  } cases[] = {
      {"fresh names", {}},
      {"its own name", [](uint64_t) { return std::string("operator"); }},
      {"both", [](uint64_t k) { return k % 2 ? std::string("operator") : "nobody-" + std::to_string(k); }},
  };
  for (int workers : {8, 16, 40}) {
    SignInTurns::Options o;
    HashSlots::Options h = HashSlots::ForSlots(4, workers);
    o.slots = h.slots;
    o.queue = h.queue;
    o.queue_per_prefix = h.queue_per_prefix;
    o.known_places = h.known_places;
    for (const auto& c : cases) {
      UserResult known = SimulateFlood(o, from_its_networks, true, 64, signed_in_from_all, c.name);
      std::string where = std::string(c.what) + ", queue " + std::to_string(o.queue);
      EXPECT_EQ(known.granted, 20) << where;
      EXPECT_LT(known.max_wait_ms, 3000) << where;
      std::printf("%-14s queue %2d: signed in before %2d/20 (wait <= %4lld ms)\n", c.what, o.queue, known.granted,
                  static_cast<long long>(known.max_wait_ms));
    }
  }
}

// The known pairs are a network and a name: a name that signed in from a network makes
// that network known for it alone; one name holds its last 8 networks, a later sign-in
// (or refresh) from an older one renews it; and the whole bound drops the least
// recently signed-in pair, whoever's it is.
TEST(SignInTurns, KnownByNetworkAndNameAtMostEightNetworksAName) {
  SignInTurns::Options o = TurnOpts(4, 16, 4);
  o.known_networks = 12;
  SignInTurns t(o);
  t.SignedIn("10.1.0.9", "admin");
  EXPECT_TRUE(t.Known("10.1.0.200", "admin")) << "the /24 is the network";
  EXPECT_FALSE(t.Known("10.1.0.200", "operator")) << "another name from the same network";
  EXPECT_FALSE(t.Known("10.1.1.1", "admin")) << "another network for the same name";
  for (int k = 0; k < 10; ++k) t.SignedIn(V4(10, 50 + k, 0, 1), "operator");
  for (int k = 0; k < 10; ++k) EXPECT_EQ(t.Known(V4(10, 50 + k, 0, 2), "operator"), k >= 2) << k;
  EXPECT_TRUE(t.Known("10.1.0.1", "admin")) << "one name's networks never push out another's";
  t.SignedIn("10.52.0.1", "operator");  // the oldest of its 8 signs in (or refreshes) again
  t.SignedIn("10.70.0.1", "operator");  // a new one: 10.53 is the oldest now, and goes
  EXPECT_TRUE(t.Known("10.52.0.3", "operator"));
  EXPECT_FALSE(t.Known("10.53.0.3", "operator"));
  EXPECT_TRUE(t.Known("10.70.0.3", "operator"));
  // 9 pairs held; 4 more names take the bound of 12 past: not admin's, the least
  // recently signed in, but the oldest of the one account holding more than one.
  for (const char* name : {"a", "b", "c"}) t.SignedIn("10.2.0.1", name);
  EXPECT_TRUE(t.Known("10.1.0.1", "admin"));
  t.SignedIn("10.2.0.1", "d");
  EXPECT_TRUE(t.Known("10.1.0.1", "admin"));
  EXPECT_FALSE(t.Known("10.54.0.1", "operator"));
  EXPECT_TRUE(t.Known("10.55.0.1", "operator"));
  EXPECT_EQ(t.KnownPairs(), 12u);
  // With every account down to one pair, the least recently signed-in one goes.
  SignInTurns::Options small = TurnOpts(4, 16, 4);
  small.known_networks = 3;
  SignInTurns u(small);
  for (const char* name : {"a", "b", "c", "d"}) u.SignedIn("10.3.0.1", name);
  EXPECT_FALSE(u.Known("10.3.0.1", "a"));
  for (const char* name : {"b", "c", "d"}) EXPECT_TRUE(u.Known("10.3.0.1", name)) << name;
}

// The known pairs are (network, account), keyed by the typed name folded: every
// spelling of one account (case, surrounding spaces) is the same account, holding at
// most 8 networks and one name however it is typed; a name that differs otherwise is
// not it. A folded name that later signs in as another account names that one.
TEST(SignInTurns, SpellingsOfOneAccountAreOneAccount) {
  EXPECT_EQ(SignInTurns::FoldName("  Alice\t"), "alice");
  EXPECT_EQ(SignInTurns::FoldName("ALICE"), "alice");
  EXPECT_EQ(SignInTurns::FoldName("a lice"), "a lice");
  SignInTurns t(TurnOpts(4, 16, 4));
  t.SignedIn("10.1.0.9", "Alice", "id-alice");
  for (const char* typed : {"alice", " ALICE ", "aLiCe", "alice\n"}) EXPECT_TRUE(t.Known("10.1.0.1", typed)) << typed;
  for (const char* typed : {"alic", "a lice", "alice2"}) EXPECT_FALSE(t.Known("10.1.0.1", typed)) << typed;
  EXPECT_FALSE(t.Known("10.1.1.1", "alice")) << "another network";
  // 4,096 spellings from as many networks: one account, its latest 8 networks, one name.
  t.SignedIn("10.9.0.1", "admin", "id-admin");
  for (int i = 0; i < 4096; ++i) {
    std::string spelling = std::string(static_cast<size_t>(i % 5), ' ');
    for (int b = 0; b < 5; ++b) spelling += ((i >> b) & 1) ? "ALICE"[b] : "alice"[b];
    spelling += std::string(static_cast<size_t>(i / 5 % 3), ' ');
    t.SignedIn(V4(10, 100 + i / 256 % 100, i % 256, 1), spelling, "id-alice");
  }
  EXPECT_EQ(t.KnownAccounts(), 2u);
  EXPECT_EQ(t.KnownPairs(), 9u);
  EXPECT_EQ(t.KnownNames(), 2u);
  EXPECT_TRUE(t.Known("10.9.0.1", "admin"));
  EXPECT_TRUE(t.Known(V4(10, 100 + 4095 / 256 % 100, 4095 % 256, 1), "alice"));
  // The name "alice" signing in as another account now names that one.
  t.SignedIn("10.7.0.1", "alice", "id-other");
  EXPECT_TRUE(t.Known("10.7.0.1", "alice"));
  EXPECT_FALSE(t.Known(V4(10, 100 + 4095 / 256 % 100, 4095 % 256, 1), "alice"));
}

// 512 accounts signing in from 8 networks each, and 2,000 sign-ins more from fresh
// networks of theirs, fill the 4,096 pairs and go on: the administrator's one pair,
// signed in before all of them, stays known, as does each account's latest network.
TEST(SignInTurns, NoAccountsFlushAnotherAccountsLatestNetwork) {
  SignInTurns::Options o = TurnOpts(4, 16, 4);
  SignInTurns t(o);
  t.SignedIn("10.255.0.1", "admin", "id-admin");
  int n = 0;
  auto net = [](int k) { return V4(11 + k / 65536, k / 256 % 256, k % 256, 1); };
  for (int a = 0; a < 512; ++a)
    for (int k = 0; k < 8; ++k, ++n) t.SignedIn(net(n), "user-" + std::to_string(a), "id-" + std::to_string(a));
  for (int i = 0; i < 2000; ++i, ++n) t.SignedIn(net(n), "user-" + std::to_string(i % 512), "id-" + std::to_string(i % 512));
  EXPECT_EQ(t.KnownPairs(), 4096u);
  EXPECT_TRUE(t.Known("10.255.0.1", "admin"));
  for (int a = 0; a < 512; ++a) {
    const int last = a + 1536 < 2000 ? a + 1536 : a + 1024;  // its last sign-in of the 2,000
    EXPECT_TRUE(t.Known(net(4096 + last), "user-" + std::to_string(a))) << "account " << a << "'s latest network";
  }
}

// Inside the known line the turns go round its (network, name) pairs, not round the
// networks' aggregates: three pairs of one /16 and one network take their turns one
// by one; and a sign-in for a name that never signed in from a known network waits in
// the other line, where a known pair takes its place.
TEST(SignInTurns, TurnsInTheKnownLineGoRoundItsPairs) {
  SignInTurns t(TurnOpts(1, 6, 3));
  for (const char* name : {"op", "admin", "ops2"}) t.SignedIn("10.1.1.1", name);
  ASSERT_EQ(t.Arrive("10.9.0.1", "x").kind, Arrival::kGranted);
  std::map<SignInTurns::Ticket, std::string> who;
  for (auto [ip, name] : {std::pair{"10.1.1.2", "op"}, {"10.1.1.3", "op"}, {"10.1.1.4", "op"}, {"10.1.1.5", "admin"},
                          {"10.1.1.6", "ops2"}, {"10.1.1.7", "stranger"}}) {
    Arrival a = t.Arrive(ip, name);
    ASSERT_EQ(a.kind, Arrival::kWaiting) << name;
    who[a.ticket] = name;
  }
  // The queue is full: one more known pair takes the stranger's place, not a known one.
  t.SignedIn("10.1.1.1", "late");
  Arrival late = t.Arrive("10.1.1.8", "late");
  ASSERT_EQ(late.kind, Arrival::kWaiting);
  ASSERT_TRUE(late.displaced);
  EXPECT_EQ(who[*late.displaced], "stranger");
  who.erase(*late.displaced);
  who[late.ticket] = "late";
  std::vector<std::string> order;
  while (auto next = t.Release()) order.push_back(who[*next]);
  std::vector<std::string> want = {"op", "admin", "ops2", "late", "op", "op"};
  EXPECT_EQ(order, want);
}

// The known line has room for one more than a name's 8 networks, beyond the queue
// when the other line has none to give up: one account's 8 pairs, waiting once each,
// leave a place for another name's pair; filling the ninth, one of them waits twice
// and gives way to a pair waiting none. Past that, even shares stand.
TEST(SignInTurns, TheKnownLineKeepsRoomBeyondOneAccountsNetworks) {
  SignInTurns::Options o = TurnOpts(1, 4, 4);
  o.known_places = 9;
  SignInTurns t(o);
  auto op = [](int k) { return V4(10, 50 + k, 0, 1); };
  for (int k = 0; k < 8; ++k) t.SignedIn(op(k), "operator");
  t.SignedIn("10.1.0.1", "admin");
  t.SignedIn("10.2.0.1", "ops");
  ASSERT_EQ(t.Arrive("10.9.0.1", "x").kind, Arrival::kGranted);
  std::vector<SignInTurns::Ticket> first;
  for (int k = 0; k < 8; ++k) {
    Arrival a = t.Arrive(op(k), "operator");
    ASSERT_EQ(a.kind, Arrival::kWaiting) << k;
    EXPECT_FALSE(a.displaced) << k;
    first.push_back(a.ticket);
  }
  EXPECT_EQ(t.Waiting(), 8) << "past the queue of 4: the known line's own room";
  EXPECT_EQ(t.Arrive("10.3.0.1", "stranger").kind, Arrival::kRefused) << "the other line's queue is full";
  Arrival second = t.Arrive(op(0), "operator");
  ASSERT_EQ(second.kind, Arrival::kWaiting);
  EXPECT_FALSE(second.displaced);
  EXPECT_EQ(t.Waiting(), 9);
  Arrival admin = t.Arrive("10.1.0.2", "admin");
  ASSERT_EQ(admin.kind, Arrival::kWaiting);
  ASSERT_TRUE(admin.displaced) << "the pair waiting twice gives way";
  EXPECT_EQ(*admin.displaced, second.ticket);
  EXPECT_EQ(t.Arrive("10.2.0.2", "ops").kind, Arrival::kRefused) << "nine pairs at one each: even shares";
  EXPECT_EQ(t.Arrive(op(1), "operator").kind, Arrival::kRefused);
  EXPECT_EQ(t.Waiting(), 9);
}

// Waits (bounded) until `n` checks wait.
void UntilWaiting(const HashSlots& s, int n) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (s.Waiting() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.Waiting(), n);
}

// At most `slots` run; the next waits, and gets the slot the moment one is given back.
TEST(HashSlots, BoundsTheChecksThatRunAndHandsOnAFreedSlot) {
  HashSlots s(Opts(2, 8, 2));
  auto a = s.Acquire("127.0.0.1", "user"), b = s.Acquire("127.0.1.1", "user");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.InUse(), 2);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto p = s.Acquire("127.0.2.1", "user");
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
  auto held = s.Acquire("127.0.0.1", "user");
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Acquire("127.0.1.1", "user"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(s.Waiting(), 0);
  held.Reset();
  EXPECT_TRUE(s.Acquire("127.0.1.1", "user"));
}

// A waiter whose place another takes is refused at once, and the one that took it
// gets the slot when it is given back; a sign-in recorded for a network gives it the
// other line's place.
TEST(HashSlots, ATakenPlaceIsARefusalAtOnce) {
  HashSlots s(Opts(1, 1, 1, 5000ms));
  auto held = s.Acquire("10.1.0.1", "user");
  ASSERT_TRUE(held);
  std::atomic<int> flood_refused{0}, user_granted{0};
  auto start = std::chrono::steady_clock::now();
  std::thread flood([&] {
    if (!s.Acquire("2001:db8:1:1::1", "user")) ++flood_refused;
  });
  UntilWaiting(s, 1);
  EXPECT_FALSE(s.Acquire("127.200.1.1", "user")) << "not known yet: the shares are even";
  s.SignedIn("127.200.1.9", "user");
  EXPECT_TRUE(s.Known("127.200.1.1", "user"));
  std::thread user([&] {
    if (s.Acquire("127.200.1.1", "user")) ++user_granted;
  });
  flood.join();
  EXPECT_EQ(flood_refused, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  UntilWaiting(s, 1);
  held.Reset();
  user.join();
  EXPECT_EQ(user_granted, 1);
  EXPECT_EQ(s.InUse(), 0);
  EXPECT_EQ(s.Waiting(), 0);
}

}  // namespace
}  // namespace lantix::api::handlers
