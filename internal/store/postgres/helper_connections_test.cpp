#include "internal/store/helper_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/store/postgres/test_support.h"
#include "internal/store/session_limits.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::MigratedDatabase;
using testing::OpenStore;

// The sessions waiting for a lock on `table`, as the server sees them.
int64_t WaitingOn(Store& s, const std::string& table) {
  auto row = s.QueryRow(Context::Background(),
                        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock' AND query LIKE '%' || $1 || '%' AND pid <> pg_backend_pid()",
                        Args(table));
  int64_t n = -1;
  if (row) (void)row->Scan(n);
  return n;
}

// A pool of 4 connections, helpers bounded to 2 of them: one request runs 8
// statements side by side on a table another session holds locked. It takes its own
// connection and 2 helpers, however many it may start, and another user's read gets
// the fourth while the lock is still held.
TEST(HelperConnections, AnotherUsersReadGetsAConnectionBesideHelperStatements) {
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string& url = MigratedDatabase(admin);
  auto s = OpenStore(url, {WithMaxConns(4)});
  auto locker = OpenStore(url, {WithMaxConns(1)});
  auto watcher = OpenStore(url, {WithMaxConns(1)});
  ASSERT_TRUE(s && locker && watcher);
  const Context bg = Context::Background();
  const std::string table = "helper_share_rows";
  ASSERT_TRUE(s->Exec(bg, "DROP TABLE IF EXISTS " + table));
  ASSERT_TRUE(s->Exec(bg, "CREATE TABLE " + table + " (n int)"));
  ASSERT_TRUE(s->Exec(bg, "INSERT INTO " + table + " VALUES (1), (2)"));
  SetHelperConnections(2, 8);
  struct Reset {
    ~Reset() { SetHelperConnections(0, 0); }
  } reset;

  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, release = false;
  std::thread holder([&] {
    auto st = locker->WithTx(bg, [&](store::Store& t) -> Status {
      auto& tx = static_cast<Store&>(t);
      if (auto l = tx.Exec(bg, "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"); !l)
        return std::unexpected(l.error());
      std::unique_lock lock(mu);
      locked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return Ok();
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  });
  auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return locked; });
  }

  // The request: 8 statements it may run side by side, each waiting on the lock.
  const Context request = WithSessionLimits(bg, {});
  std::vector<std::optional<Status>> outcome(8);
  size_t workers = 0;
  std::thread running([&] {
    workers = RunSideBySide(request, outcome.size(), outcome.size(), [&](size_t, size_t i) {
      auto r = s->QueryRow(request, "SELECT count(*) FROM " + table);
      outcome[i] = r ? Ok() : Status(std::unexpected(r.error()));
      return true;
    });
  });
  // Its statements reach the lock: its own and its two helpers'. The loop only
  // waits for that state (a stuck test ends with ctest's own time-out).
  while (WaitingOn(*watcher, table) < 3) std::this_thread::sleep_for(10ms);

  // Another user's read, of another table, while the lock is held.
  auto [other, cancel] = Context::WithTimeout(bg, 60s);
  auto read = s->QueryRow(other, "SELECT count(*) FROM schema_migrations");
  cancel();
  bool still_locked = false;
  {
    std::lock_guard lock(mu);
    still_locked = !release;
  }
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  EXPECT_TRUE(still_locked);
  EXPECT_EQ(WaitingOn(*watcher, table), 3);

  let_go();
  holder.join();
  running.join();
  EXPECT_EQ(workers, 3u);
  for (size_t i = 0; i < outcome.size(); ++i) {
    ASSERT_TRUE(outcome[i].has_value()) << i;
    EXPECT_TRUE(*outcome[i]) << i << ": " << (*outcome[i] ? "" : outcome[i]->error().message());
  }
  ASSERT_TRUE(s->Exec(bg, "DROP TABLE " + table));
}

}  // namespace
}  // namespace lantix::store::postgres
