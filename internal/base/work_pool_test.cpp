#include "internal/base/work_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/charge_thread_test_support.h"

namespace lantix {
namespace {

using chargetest::RecordingCharger;

// The workers a request is sized by follow the cores the process may run on: a thread
// limited to one core (as under taskset or a container's cpuset) counts one, however
// many the machine has.
TEST(WorkPool, ProcessorsAreThoseOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processorCount(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  size_t seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = processorCount();
  }).join();
  EXPECT_EQ(seen, 1u);
}

// Every way a request starts a thread of its own charges that thread to the
// request's account before the work runs: the work never runs uncharged on a thread
// other than the one that took the request.
TEST(WorkPool, EveryWayOfStartingAThreadChargesIt) {
  struct Case {
    const char* name;
    void (*start)(const Context& ctx, RecordingCharger& c);
  };
  const Case cases[] = {
      {"runChunked",
       [](const Context& ctx, RecordingCharger& c) {
         auto parts = runChunked<int>(
             ctx, 8, [&](size_t b, size_t e) { c.Worked(); return static_cast<int>(e - b); }, 4);
         int sum = 0;
         for (int p : parts) sum += p;
         EXPECT_EQ(sum, 8);
       }},
      {"RequestThread",
       [](const Context& ctx, RecordingCharger& c) {
         std::vector<RequestThread> threads;
         for (int k = 0; k < 3; ++k) threads.emplace_back(ctx, [&c] { c.Worked(); });
       }},
      {"RequestAsync",
       [](const Context& ctx, RecordingCharger& c) {
         auto f = RequestAsync(ctx, [&c] {
           c.Worked();
           return 7;
         });
         EXPECT_EQ(f.get(), 7);
       }},
  };
  for (const auto& c : cases) {
    auto charger = std::make_shared<RecordingCharger>();
    const Context ctx = WithThreadCharger(Context::Background(), charger);
    c.start(ctx, *charger);
    EXPECT_EQ(charger->uncharged, 0) << c.name;
    // The work did run on threads of its own, each attached once.
    charger->threads.erase(charger->owner);
    EXPECT_FALSE(charger->threads.empty()) << c.name;
    EXPECT_EQ(charger->attaches.load(), static_cast<int>(charger->threads.size())) << c.name;
  }
}

// One chunk runs on the calling thread, which took the request and is charged to it
// already: it is not attached a second time.
TEST(WorkPool, ASingleChunkRunsOnTheCaller) {
  auto charger = std::make_shared<RecordingCharger>();
  const Context ctx = WithThreadCharger(Context::Background(), charger);
  auto parts = runChunked<int>(ctx, 5, [&](size_t, size_t) { charger->Worked(); return 1; }, 1);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(charger->attaches.load(), 0);
  EXPECT_EQ(charger->threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace lantix
