#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lantix {
namespace {

TEST(SystemClock, ACallbackMayDropTheLastReference) {
  // The clock is destroyed on its own timer thread; the thread must end cleanly.
  auto clock = NewSystemClock();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Clock* raw = clock.get();
  std::shared_ptr<Clock> holder = std::move(clock);
  raw->AfterFunc(std::chrono::milliseconds(5), [&] {
    std::shared_ptr<Clock> last = std::move(holder);
    last.reset();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
}

TEST(FakeClock, RunsDueTimersInOrderAndHonoursStop) {
  FakeClock clock(Time{} + std::chrono::hours(1000));
  std::vector<std::string> ran;
  clock.AfterFunc(std::chrono::seconds(2), [&] { ran.push_back("b"); });
  clock.AfterFunc(std::chrono::seconds(1), [&] {
    ran.push_back("a");
    // A timer set by a callback runs in the same Advance when it falls due.
    clock.AfterFunc(std::chrono::milliseconds(1500), [&] { ran.push_back("c"); });
  });
  TimerID stopped = clock.AfterFunc(std::chrono::seconds(2), [&] { ran.push_back("x"); });
  EXPECT_TRUE(clock.StopTimer(stopped));
  EXPECT_FALSE(clock.StopTimer(stopped));
  clock.Advance(std::chrono::milliseconds(2400));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(clock.Now(), Time{} + std::chrono::hours(1000) + std::chrono::milliseconds(2500));
}

TEST(SystemClock, RunsTimersOnItsOwnThreadAndStops) {
  auto clock = NewSystemClock();
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id ran_on;
  bool fired = false;
  clock->AfterFunc(std::chrono::milliseconds(20), [&] {
    std::lock_guard lock(mu);
    ran_on = std::this_thread::get_id();
    fired = true;
    cv.notify_all();
  });
  bool never = false;
  TimerID id = clock->AfterFunc(std::chrono::milliseconds(30), [&] { never = true; });
  EXPECT_TRUE(clock->StopTimer(id));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired; }));
  }
  EXPECT_NE(ran_on, std::this_thread::get_id());
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(never);
  // Pending timers are dropped when the clock goes away.
  bool late = false;
  clock->AfterFunc(std::chrono::hours(1), [&] { late = true; });
  clock.reset();
  EXPECT_FALSE(late);
}


// The race hook: a stopped timer's callback can still be run, once, by its ID; the
// pending ones are left alone and an unknown or already fired ID is refused.
TEST(FakeClock, FiresAStoppedTimerOnlyThroughTheHook) {
  FakeClock clock(Time{} + std::chrono::hours(1));
  std::vector<std::string> ran;
  TimerID a = clock.AfterFunc(std::chrono::seconds(5), [&] { ran.push_back("a"); });
  TimerID b = clock.AfterFunc(std::chrono::seconds(3), [&] { ran.push_back("b"); });
  TimerID c = clock.AfterFunc(std::chrono::seconds(9), [&] { ran.push_back("c"); });
  EXPECT_EQ(clock.NextDeadline(), Time{} + std::chrono::hours(1) + std::chrono::seconds(3));
  ASSERT_TRUE(clock.StopTimer(b));
  ASSERT_TRUE(clock.StopTimer(a));
  EXPECT_EQ(clock.StoppedTimers(), (std::vector<TimerID>{b, a}));
  EXPECT_EQ(clock.NextDeadline(), Time{} + std::chrono::hours(1) + std::chrono::seconds(9));
  EXPECT_FALSE(clock.FireStopped(c));  // pending, not stopped
  EXPECT_TRUE(clock.FireStopped(a));
  EXPECT_FALSE(clock.FireStopped(a));  // once
  EXPECT_FALSE(clock.FireStopped(TimerID{999}));
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  EXPECT_EQ(clock.StoppedTimers(), (std::vector<TimerID>{b}));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));  // the stopped b never runs by itself
  EXPECT_FALSE(clock.NextDeadline());
}

}  // namespace
}  // namespace lantix
