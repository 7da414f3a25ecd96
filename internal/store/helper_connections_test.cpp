#include "internal/store/helper_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/charge_thread_test_support.h"
#include "internal/store/graph_json.h"
#include "internal/store/session_limits.h"

namespace lantix::store {
namespace {

using chargetest::ChargedTo;
using chargetest::RecordingCharger;

// The share and the allowance are the process's: each test sets them and puts back
// the unbounded default the other tests of the program run with.
struct Share {
  Share(int share, int per_request) { SetHelperConnections(share, per_request); }
  ~Share() { SetHelperConnections(0, 0); }
};

// A request's context as the api makes it: with session limits of its own.
Context Request(const Context& parent = Context::Background()) { return WithSessionLimits(parent, {}); }

// Slots come from the request's allowance and from the share of every request
// together, whichever has fewer left; never a wait.
TEST(HelperConnections, AllowanceAndShareBoundTheSlots) {
  Share bounds(3, 2);
  const Context a = Request(), b = Request();
  HelperSlots a1 = TakeHelpers(a, 5);
  EXPECT_EQ(a1.count(), 2u);                 // a's allowance
  EXPECT_EQ(TakeHelpers(a, 1).count(), 0u);  // a's allowance is spent
  HelperSlots b1 = TakeHelpers(b, 5);
  EXPECT_EQ(b1.count(), 1u);                 // what the share has left
  EXPECT_EQ(TakeHelpers(Request(), 1).count(), 0u);
  a1.Release();
  EXPECT_EQ(TakeHelpers(b, 5).count(), 1u);  // b's allowance is 2, one is held
  // Copies of a request's context share its allowance.
  const Context a_copy = ReadOnly(a);
  HelperSlots a2 = TakeHelpers(a_copy, 5);
  EXPECT_EQ(a2.count(), 2u);
  EXPECT_EQ(TakeHelpers(a, 1).count(), 0u);
  // A request that ended takes none.
  auto [ended, cancel] = Context::WithCancel(Request());
  cancel();
  Share more(10, 10);
  EXPECT_EQ(TakeHelpers(ended, 1).count(), 0u);
}

// A statement beside the caller's runs on a thread charged to the request while a
// slot is to be had, else when asked for, on the asking thread.
TEST(HelperConnections, ReadBesideRunsInLineWithoutASlot) {
  Share bounds(1, 1);
  auto charger = std::make_shared<RecordingCharger>();
  const Context ctx = ChargedTo(charger, Request());
  HelperSlots held;
  {
    auto beside = ReadBeside(ctx, [&] {
      charger->Worked();
      return std::this_thread::get_id();
    });
    EXPECT_NE(beside.wait_for(std::chrono::seconds(0)), std::future_status::deferred);
    EXPECT_NE(beside.get(), std::this_thread::get_id());
    EXPECT_EQ(charger->uncharged, 0);
  }
  // The slot went back when the statement ended: one more may be taken.
  held = TakeHelpers(ctx, 1);
  ASSERT_EQ(held.count(), 1u);
  auto in_line = ReadBeside(ctx, [] { return std::this_thread::get_id(); });
  EXPECT_EQ(in_line.wait_for(std::chrono::seconds(0)), std::future_status::deferred);
  WaitIfStarted(in_line);  // not started by a wait
  EXPECT_EQ(in_line.get(), std::this_thread::get_id());
}

// Tasks side by side: the caller and one thread per slot, each helper charged to the
// request; every task runs once, and with no slot all run on the caller.
TEST(HelperConnections, SideBySideRunsEveryTaskOnceOnTheCallerAndItsHelpers) {
  struct Case {
    int share, per_request;
    size_t workers_wanted, want_workers;
  };
  const Case cases[] = {{10, 2, 8, 3}, {1, 4, 8, 2}, {10, 4, 2, 2}, {0, 0, 3, 3}};
  Share none(0, 0);
  for (const auto& c : cases) {
    SetHelperConnections(c.share, c.per_request);
    auto charger = std::make_shared<RecordingCharger>();
    const Context ctx = ChargedTo(charger, Request());
    constexpr size_t kTasks = 40;
    std::vector<std::atomic<int>> ran(kTasks);
    const size_t workers = RunSideBySide(ctx, kTasks, c.workers_wanted, [&](size_t worker, size_t i) {
      EXPECT_LT(worker, c.want_workers);
      charger->Worked();
      ran[i].fetch_add(1);
      return true;
    });
    EXPECT_EQ(workers, c.want_workers) << c.share << "/" << c.per_request;
    for (size_t i = 0; i < kTasks; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
    EXPECT_EQ(charger->uncharged, 0);
    // Every slot went back.
    HelperSlots again = TakeHelpers(Request(), 1);
    EXPECT_EQ(again.count(), 1u);
  }
  // No slot at all: every task on the caller.
  SetHelperConnections(1, 1);
  HelperSlots taken = TakeHelpers(Request(), 1);
  std::set<std::thread::id> threads;
  RunSideBySide(Request(), 10, 4, [&](size_t, size_t) {
    threads.insert(std::this_thread::get_id());
    return true;
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// A task that fails stops the others from taking more.
TEST(HelperConnections, SideBySideStopsAtAFailure) {
  Share bounds(0, 0);
  std::atomic<int> ran{0};
  RunSideBySide(Request(), 1000, 1, [&](size_t, size_t i) {
    ++ran;
    return i < 4;
  });
  EXPECT_EQ(ran.load(), 5);
}

// A large record's helper threads are charged to the request, and once the request
// ends no more of its text is written: the encoding answers false.
TEST(HelperConnections, GraphEncodingIsChargedAndEndsWithItsRequest) {
  TopologyGraph g;
  for (int i = 0; i < 6000; ++i) {
    Device d;
    d.ID = "d" + std::to_string(i);
    d.Hostname = "router-" + std::to_string(i);
    g.Devices.push_back(std::move(d));
  }
  auto charger = std::make_shared<RecordingCharger>();
  const Context ctx = ChargedTo(charger);
  std::string whole;
  ASSERT_TRUE(AppendGraphJSON(whole, g, GraphKeyOrder::kFields, ctx));
  std::string plain;
  ASSERT_TRUE(AppendGraphJSON(plain, g));
  EXPECT_EQ(whole, plain);
  // Its helpers were attached to the request's account before they wrote.
  if (processorCount() > 1) {
    EXPECT_GT(charger->attaches.load(), 0);
  }
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::string cut;
  EXPECT_FALSE(AppendGraphJSON(cut, g, GraphKeyOrder::kFields, ended));
  EXPECT_FALSE(ended.Err());
}

}  // namespace
}  // namespace lantix::store
