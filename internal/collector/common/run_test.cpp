// The run's tasks: they end on cancellation, a crash ends only its own task, and a
// task that does not stop within the time-out is reported and left to end later.
#include "internal/collector/common/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/collector/common/inbox_test_support.h"

namespace lantix::collector::common {
namespace {

using namespace std::chrono_literals;

TEST(RunTasks, StopsTasksAndReportsOnesThatOverrunTheTimeout) {
  struct Case {
    const char* name;
    bool stuck;  // one task ignores its context for a while
    bool want_stopped;
  } cases[] = {{"tasks end on cancellation", false, true}, {"a task overruns", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<testing::LogLines>();
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> ended{0};
    std::atomic<bool> release{false};
    {
      RunTasks tasks(parent, testing::TestLogger(lines));
      tasks.Go("sleeper", [&](const Context& ctx) {
        while (ctx.SleepFor(1h)) {
        }
        ++ended;
      });
      tasks.Go("crasher", [](const Context&) { throw std::runtime_error("boom"); });
      if (c.stuck) {
        tasks.Go("stuck", [&](const Context&) {
          while (!release.load()) std::this_thread::sleep_for(5ms);
          ++ended;
        });
      }
      // The crash ends only its own task, logged with its stack.
      for (int i = 0; i < 200 && lines->Count("task crashed") == 0; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(lines->Count("task crashed"), 1u);
      EXPECT_FALSE(tasks.ctx().Done());
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(tasks.Stop(200ms), c.want_stopped);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
      EXPECT_TRUE(tasks.ctx().Done());
      EXPECT_FALSE(parent.Done()) << "stopping the tasks leaves the run's own context alone";
      // A task left running past the time-out still ends later without the run.
      release = true;
    }
    for (int i = 0; i < 200 && ended.load() < (c.stuck ? 2 : 1); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ended.load(), c.stuck ? 2 : 1);
    cancel();
  }
}

}  // namespace
}  // namespace lantix::collector::common
