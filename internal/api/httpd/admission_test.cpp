#include "internal/api/httpd/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lantix::api::httpd {
namespace {

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(WorkerLines, EachCallerHoldsAtMostItsPartAndWaitsInItsOwnLine) {
  WorkerPool pool(4, {{.running_cap = 4, .line_cap = 100, .caller_cap = 2, .caller_line_cap = 3}}, 0);
  std::atomic<bool> release{false}, other_ran{false};
  std::atomic<int> started{0};
  auto held = [&] {
    started++;
    WaitFor([&] { return release.load(); });
  };
  // Two run, three wait in its own line; one more is refused as the caller's.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit(0, held, nullptr, "a")) << i;
  WorkerPool::Refusal why = WorkerPool::Refusal::kNone;
  EXPECT_FALSE(pool.TrySubmit(0, held, nullptr, "a", false, &why));
  EXPECT_EQ(why, WorkerPool::Refusal::kCaller);
  ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));
  // Another caller runs on a free worker while the first one's wait.
  ASSERT_TRUE(pool.TrySubmit(0, [&] { other_ran = true; }, nullptr, "b", false, &why));
  EXPECT_EQ(why, WorkerPool::Refusal::kNone);
  EXPECT_TRUE(WaitFor([&] { return other_ran.load(); }));
  EXPECT_EQ(started.load(), 2);
  release = true;
  EXPECT_TRUE(WaitFor([&] { return started.load() == 5; }));
  pool.Stop();
}

TEST(WorkerLines, TheCallersLinesTakeTurns) {
  WorkerPool pool(1, {{.running_cap = 1, .line_cap = 100}}, 0);
  std::atomic<bool> release{false}, holding{false};
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  ASSERT_TRUE(pool.TrySubmit(0, [&] {
    holding = true;
    WaitFor([&] { return release.load(); });
  }, nullptr, "x"));
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  for (const char* n : {"a1", "a2", "a3"}) ASSERT_TRUE(pool.TrySubmit(0, record(n), nullptr, "a"));
  ASSERT_TRUE(pool.TrySubmit(0, record("b1"), nullptr, "b"));
  release = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 4;
  }));
  pool.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
}

// A caller past its part of a kind's places is refused as the caller's (429) while
// the line still has room for others; a newcomer to a full line takes the newest place
// of the caller holding the most, which is told; two callers of nearly equal places
// do not take each other's.
TEST(WorkerLines, ACallersExcessIsItsOwnAndANewcomerTakesTheLargestCallersNewestPlace) {
  WorkerPool pool(1, {{.running_cap = 1, .line_cap = 3, .caller_cap = 1, .caller_line_cap = 3}}, 0);
  std::atomic<bool> release{false}, holding{false};
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  ASSERT_TRUE(pool.TrySubmit(0, [&] {
    holding = true;
    WaitFor([&] { return release.load(); });
  }, nullptr, "x"));
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  std::atomic<int> displaced{0};
  std::string told;
  for (const char* n : {"a1", "a2", "a3"})
    ASSERT_TRUE(pool.TrySubmit(0, record(n), nullptr, "a", false, nullptr, [&, n] {
      told = n;
      displaced++;
    })) << n;
  WorkerPool::Refusal why = WorkerPool::Refusal::kNone;
  // The line is full, all of it a's: b takes a's newest place.
  ASSERT_TRUE(pool.TrySubmit(0, record("b1"), nullptr, "b", false, &why));
  EXPECT_EQ(why, WorkerPool::Refusal::kNone);
  EXPECT_EQ(displaced.load(), 1);
  EXPECT_EQ(told, "a3");
  // a holds 2, b 1: b's next is refused as the line's (a does not give up a place
  // to a caller only one behind it).
  EXPECT_FALSE(pool.TrySubmit(0, record("b2"), nullptr, "b", false, &why));
  EXPECT_EQ(why, WorkerPool::Refusal::kLine);
  EXPECT_EQ(displaced.load(), 1);
  release = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  pool.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));

  // The caller's own part is looked at first: past it, 429 while the line has room.
  WorkerPool small(1, {{.running_cap = 1, .line_cap = 100, .caller_cap = 1, .caller_line_cap = 2}}, 0);
  std::atomic<bool> go{false};
  auto wait = [&] { WaitFor([&] { return go.load(); }); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(small.TrySubmit(0, wait, nullptr, "a")) << i;  // 1 runs, 2 wait
  EXPECT_FALSE(small.TrySubmit(0, wait, nullptr, "a", false, &why));
  EXPECT_EQ(why, WorkerPool::Refusal::kCaller);
  EXPECT_TRUE(small.TrySubmit(0, wait, nullptr, "b", false, &why));
  go = true;
  small.Stop();
}

// Writes hold a part of the write workers of their own: one caller's writes waiting
// (on a held row) leave another caller's write a worker, and the caller's reads still
// run within its part of the whole.
TEST(WorkerLines, OneCallersWritesLeaveAnotherCallersWriteAWorker) {
  WorkerPool pool(4, {{.running_cap = 4, .line_cap = 100, .caller_cap = 2, .caller_line_cap = 100},
                      {.running_cap = 2, .line_cap = 100, .parent = 0, .caller_cap = 1, .caller_line_cap = 100}},
                  0);
  std::atomic<bool> release{false};
  std::atomic<int> a_writes{0};
  std::atomic<bool> b_wrote{false}, a_read{false};
  auto held_write = [&] {
    a_writes++;
    WaitFor([&] { return release.load(); });
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit(1, held_write, nullptr, "a")) << i;
  ASSERT_TRUE(WaitFor([&] { return a_writes.load() == 1; }));
  ASSERT_TRUE(pool.TrySubmit(1, [&] { b_wrote = true; }, nullptr, "b"));
  ASSERT_TRUE(pool.TrySubmit(0, [&] { a_read = true; }, nullptr, "a"));
  EXPECT_TRUE(WaitFor([&] { return b_wrote.load() && a_read.load(); }));
  EXPECT_EQ(a_writes.load(), 1);
  release = true;
  EXPECT_TRUE(WaitFor([&] { return a_writes.load() == 3; }));
  pool.Stop();
}

TEST(WorkerLines, AReadWaitsBrieflyOnLocksPastItsPartOrWhileOthersWait) {
  std::mutex mu;
  std::vector<bool> short_waits;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  auto job = [&] {
    {
      std::lock_guard lock(mu);
      short_waits.push_back(WorkerPool::ShortLockWait());
    }
    started++;
    WaitFor([&] { return release.load(); });
  };
  {
    // The kind's part of long waits is one: the second starts with its wait shortened.
    WorkerPool pool(3, {{.running_cap = 3, .line_cap = 10, .lock_cap = 1}}, 0);
    ASSERT_TRUE(pool.TrySubmit(0, job, nullptr, "", true));
    ASSERT_TRUE(WaitFor([&] { return started.load() == 1; }));
    ASSERT_TRUE(pool.TrySubmit(0, job, nullptr, "", true));
    ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));
    release = true;
    pool.Stop();
    EXPECT_EQ(short_waits, (std::vector<bool>{false, true}));
  }
  short_waits.clear();
  started = 0;
  release = false;
  {
    // One worker: the read that starts while another waits behind it waits briefly,
    // the last one, with none behind it, its whole wait.
    WorkerPool pool(1, {{.running_cap = 1, .line_cap = 10}}, 0);
    std::atomic<bool> first{false}, go{false};
    ASSERT_TRUE(pool.TrySubmit(0, [&] {
      first = true;
      WaitFor([&] { return go.load(); });
    }));
    ASSERT_TRUE(WaitFor([&] { return first.load(); }));
    ASSERT_TRUE(pool.TrySubmit(0, job, nullptr, "", true));
    ASSERT_TRUE(pool.TrySubmit(0, job, nullptr, "", true));
    release = true;
    go = true;
    ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));
    pool.Stop();
    EXPECT_EQ(short_waits, (std::vector<bool>{true, false}));
    EXPECT_FALSE(WorkerPool::ShortLockWait());  // off a pool's thread
  }
}

TEST(WorkerLines, AnAccountNetsOutWhatItsThreadsGiveBackAndNeverGoesBelowNothing) {
  uint64_t taken1 = 0, given1 = 0, taken2 = 0, given2 = 0;
  auto account = std::make_shared<HeavyAccount>(0, 1);
  auto one = account->Attach(ThreadCounters{&taken1, &given1});
  auto two = account->Attach(ThreadCounters{&taken2, &given2});
  ASSERT_TRUE(one && two);
  struct Step {
    const char* what;
    uint64_t *counter;
    uint64_t bytes;
    int64_t taken;
  };
  const Step steps[] = {
      {"one thread takes", &taken1, 100, 100},
      {"another gives it back", &given2, 100, 0},
      {"it gives back what it never took", &given2, 50, 0},
      {"then takes", &taken2, 30, 30},
  };
  for (const Step& s : steps) {
    *s.counter += s.bytes;
    account->Sample();
    EXPECT_EQ(account->Taken(), s.taken) << s.what;
  }
  // What a thread took before it stopped working for the request stays counted.
  taken1 += 20;
  one.reset();
  taken1 += 1000;  // no longer its thread
  account->Sample();
  EXPECT_EQ(account->Taken(), 50);
  EXPECT_EQ(account->Peak(), 100);
  EXPECT_EQ(account->Reservation(), 50);
}

// A job that holds its worker, and the token of the thread its account counts.
struct Running {
  std::shared_ptr<HeavyAccount> account;
  std::shared_ptr<void> token;
};

TEST(WorkerLines, PastTheBudgetHeavyWorkMakesRoomAndOneLargerThanAllOfItIsEnded) {
  // Kind 0 ordinary (no cost), kind 1 heavy.
  WorkerPool pool(4, {{.running_cap = 2, .line_cap = 4}, {.running_cap = 2, .line_cap = 4, .cost = 1}}, 300);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  uint64_t taken[3] = {}, given[3] = {};
  std::vector<Running> jobs;
  auto hold = [&] {
    started++;
    WaitFor([&] { return release.load(); });
  };
  // The oldest an ordinary read, then a heavy one, then a younger ordinary one.
  for (size_t kind : {0u, 1u, 0u}) {
    auto a = std::make_shared<HeavyAccount>(0, jobs.size() + 1);
    ASSERT_TRUE(pool.TrySubmit(kind, hold, a));
    ASSERT_TRUE(WaitFor([&] { return started.load() == static_cast<int>(jobs.size()) + 1; }));
    jobs.push_back({a, a->Attach(ThreadCounters{&taken[jobs.size()], &given[jobs.size()]})});
  }
  taken[0] = 100;
  pool.SampleCostly();
  taken[1] = 150;
  taken[2] = 100;
  pool.SampleCostly();
  // Past the budget both younger ones grew: the heavy one makes room, never the
  // ordinary one.
  EXPECT_EQ(jobs[1].account->Why(), HeavyAccount::Trip::kRoom);
  EXPECT_FALSE(jobs[0].account->Tripped());
  EXPECT_FALSE(jobs[2].account->Tripped());
  taken[2] = 150;
  pool.SampleCostly();
  EXPECT_FALSE(jobs[2].account->Tripped());
  // The oldest, alone past the whole budget, is ended too: it could never finish.
  taken[0] = 400;
  pool.SampleCostly();
  EXPECT_EQ(jobs[0].account->Why(), HeavyAccount::Trip::kTooLarge);
  EXPECT_FALSE(jobs[2].account->Tripped());
  release = true;
  pool.Stop();
}

TEST(WorkerLines, RecentPeaksStandWhereTheAllocatorCountsNothing) {
  ASSERT_FALSE(AllocatorCountsThreads()) << "test programs keep the C library's allocator";
  WorkerPool pool(2, {{.running_cap = 2, .line_cap = 4, .cost = 100}}, 1000);
  std::atomic<bool> done{false};
  auto first = std::make_shared<HeavyAccount>(100, 1);
  ASSERT_TRUE(pool.TrySubmit(0, [&] {
    first->Expect(250);
    done = true;
  }, first));
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(first->Peak(), 250);
  // The next one holds at first what the last one held, not its estimate.
  std::atomic<int64_t> held{0};
  auto second = std::make_shared<HeavyAccount>(100, 2);
  // The first's end is counted once its worker is back: wait for the pool to take
  // the next one.
  ASSERT_TRUE(WaitFor([&] {
    return first.use_count() == 1;
  }));
  ASSERT_TRUE(pool.TrySubmit(0, [&] { held = second->Reservation(); }, second));
  ASSERT_TRUE(WaitFor([&] { return held.load() != 0; }));
  EXPECT_EQ(held.load(), 250);
  pool.Stop();
}

TEST(WorkerLines, TheAnswerOfAnEndedRequest) {
  using Trip = HeavyAccount::Trip;
  struct Case {
    const char* what;
    Trip why;
    bool reads_only;
    int handler_status;
    int status;
    bool retry_after;
  };
  const Case cases[] = {
      {"a write that committed keeps its success", Trip::kRoom, false, 201, 201, false},
      {"a write too large that committed keeps its success", Trip::kTooLarge, false, 200, 200, false},
      {"a write ended before its commit", Trip::kRoom, false, 503, 503, true},
      {"a write that failed on its cancelled context", Trip::kRoom, false, 500, 503, true},
      {"a read ended for room", Trip::kRoom, true, 200, 503, true},
      {"a read larger than the whole budget", Trip::kTooLarge, true, 200, 503, false},
      {"a write larger than the whole budget, not committed", Trip::kTooLarge, false, 500, 503, false},
  };
  for (const Case& c : cases) {
    Response res;
    res.status = c.handler_status;
    res.body = "handler's";
    AnswerTripped(c.why, c.reads_only, res);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(!res.headers.Get("Retry-After").empty(), c.retry_after) << c.what;
    if (c.status == c.handler_status && c.status < 300) {
      EXPECT_EQ(res.body, "handler's") << c.what;
    } else if (c.why == Trip::kTooLarge) {
      EXPECT_NE(res.body.find("api.heavy_memory_budget"), std::string::npos) << c.what << ": " << res.body;
    }
  }
}

}  // namespace
}  // namespace lantix::api::httpd
