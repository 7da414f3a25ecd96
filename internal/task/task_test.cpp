#include "internal/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace lantix::task {
namespace {

class Lines : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Group, CrashIsLoggedWithStackAndTaskRestarts) {
  auto sink = std::make_shared<Lines>();
  logging::Options o;
  o.writer = sink;
  logging::Logger log(o);
  std::atomic<int> runs{0};
  {
    Group g(Context::Background(), log);
    g.Go("flaky",
         [&](const Context& ctx) {
           if (runs.fetch_add(1) < 2) throw std::runtime_error("boom");
           ctx.SleepFor(std::chrono::hours(1));
         },
         Options{true, std::chrono::milliseconds(5)});
    for (int i = 0; i < 400 && runs.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runs.load(), 3);
  }  // destructor cancels and joins: the sleeping third run must end
  auto lines = sink->Snapshot();
  int crashes = 0, restarts = 0;
  for (const auto& l : lines) {
    if (l.find("\"task crashed\"") != std::string::npos) {
      ++crashes;
      EXPECT_NE(l.find("\"panic\":\"boom\""), std::string::npos) << l;
      EXPECT_NE(l.find("\"stack\":"), std::string::npos) << l;
    }
    if (l.find("recovered panic, restarting") != std::string::npos) ++restarts;
  }
  EXPECT_EQ(crashes, 2);
  EXPECT_EQ(restarts, 2);
}

TEST(Group, NoRestartRunsOnceAndCancelStopsRestartingTasks) {
  logging::Options o;
  o.writer = std::make_shared<Lines>();
  logging::Logger log(o);
  std::atomic<int> once{0}, looping{0};
  Group g(Context::Background(), log);
  g.Go("once", [&](const Context&) { once++; }, Options{false, std::chrono::milliseconds(1)});
  g.Go("loop", [&](const Context&) { looping++; }, Options{true, std::chrono::milliseconds(1)});
  for (int i = 0; i < 400 && looping.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  g.Cancel();
  g.Wait();
  int after = looping.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(once.load(), 1);
  EXPECT_GE(after, 5);
  EXPECT_EQ(looping.load(), after);
}


// The virtual size of this process in kB, from /proc/self/status.
long VirtualKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// A thread that is never joined keeps its stack mapped after its task returned: a
// group that starts one-shot tasks all day must let go of them as it goes.
TEST(Group, FinishedOneShotTasksLeaveNoThreadBehind) {
  logging::Options o;
  o.writer = std::make_shared<Lines>();
  logging::Logger log(o);
  Group g(Context::Background(), log);
  std::atomic<int> ran{0};
  auto runOne = [&] {
    const int want = ran.load() + 1;
    g.Go("once", [&](const Context&) { ran++; }, Options{false, std::chrono::milliseconds(1)});
    for (int i = 0; i < 2000 && ran.load() < want; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  for (int i = 0; i < 20; ++i) runOne();  // the allocator's caches settle first
  const long before = VirtualKB();
  ASSERT_GT(before, 0);
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) runOne();
  EXPECT_EQ(ran.load(), 20 + kTasks);
  // Kept threads would hold a stack each (8 MiB by default): 300 of them, over 2 GiB.
  EXPECT_LT(VirtualKB() - before, 256 * 1024) << "virtual size grew from " << before << " kB";
  g.Cancel();
  g.Wait();
}

}  // namespace
}  // namespace lantix::task
