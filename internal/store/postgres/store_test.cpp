/*
 * Runs the PostgreSQL-backed store against a live server and checks what callers see: opening it,
 * leasing connections, session limits, transactions, savepoints, side readers and retries. A
 * database test takes the admin handle from LANTIX_REQUIRE_DATABASE, gets a migrated database URL
 * from it and opens a store on that, often with a very small pool so that who holds which
 * connection is known. Tests that write rows mostly put them in a ScratchTable, which needs its
 * store alive until it is destroyed. Where two parties must overlap, threads meet through a mutex
 * and condition variable, a barrier or short sleeps, and pool statistics and SQLSTATE codes then
 * show which path was taken.
 */
#include "internal/store/postgres/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "internal/store/postgres/retry.h"
#include "internal/store/postgres/test_support.h"
#include "internal/store/session_limits.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::CaptureWriter;
using testing::MigratedDatabase;
using testing::OpenStore;

// A scratch table per test, dropped at the end.
class ScratchTable {
 public:
  // Dropping first clears a table left by a run that died before its destructor. Name and columns
  // are pasted into the SQL as they are, so callers pass fixed text of their own. A failure is
  // recorded but the test goes on, and shows up again at the first use of the table.
  ScratchTable(Store& s, std::string name, std::string columns) : s_(s), name_(std::move(name)) {
    auto ctx = Context::Background();
    EXPECT_TRUE(s_.Exec(ctx, "DROP TABLE IF EXISTS " + name_));
    auto r = s_.Exec(ctx, "CREATE TABLE " + name_ + " (" + columns + ")");
    EXPECT_TRUE(r) << r.error().message();
  }
  // Needs a connection from the same pool and the table's lock, and waits without a deadline. Any
  // thread that holds either must therefore be finished before this runs, which matters most for
  // the stores opened with one connection.
  ~ScratchTable() { (void)s_.Exec(Context::Background(), "DROP TABLE IF EXISTS " + name_); }
  const std::string& name() const { return name_; }

 private:
  // Not owned. Declare the table after its store, so that it is destroyed first.
  Store& s_;
  std::string name_;
};

// Returns -1 when the query fails, a value no real count can equal, so the caller's comparison
// fails too. The table and the condition go into the SQL unquoted.
int64_t CountRows(Store& s, const std::string& table, const std::string& where = "TRUE") {
  auto rows = s.QueryRow(Context::Background(), "SELECT count(*) FROM " + table + " WHERE " + where);
  // The streamed part of a gtest assertion is evaluated only when the assertion fails, so error()
  // is not called on a result that holds a value.
  EXPECT_TRUE(rows) << rows.error().message();
  int64_t n = -1;
  if (rows) {
    EXPECT_TRUE(rows->Scan(n));
  }
  return n;
}

std::string WithPassword(const std::string& url, const std::string& password) {
  // postgres://postgres@host:port/db -> postgres://postgres:<password>@host:port/db
  auto at = url.find('@');
  // Splits at the first '@', which must be present: with npos the last substr throws
  // std::out_of_range. The password is inserted without encoding, so it may hold only characters
  // that are legal in a URL, and the URL must not carry a password already.
  return url.substr(0, at) + ":" + password + url.substr(at);
}

// ---- New and its options ----

TEST(StoreNew, PoolSizeAndConnectedLine) {
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string url = MigratedDatabase(admin);
  struct Case {
    const char* name;
    std::string url;
    std::vector<Option> options;
    int32_t want;
  };
  // Shows which setting wins: an option beats pool_max_conns in the URL (3 there, 8 in the option,
  // 8 in effect), and of two options the later one counts (3 then 5 gives 5). The separator
  // depends on whether the URL already has a query part.
  const Case cases[] = {
      {"default", url, {}, 40},
      {"option", url, {WithMaxConns(8)}, 8},
      {"option beats url", url + (url.find('?') == std::string::npos ? "?" : "&") +
                                "pool_max_conns=3",
       {WithMaxConns(8)}, 8},
      {"later option wins", url, {WithMaxConns(3), WithMaxConns(5)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<CaptureWriter>();
    auto s = OpenStore(c.url, c.options, w);
    ASSERT_TRUE(s);
    // The limit is read both from the pool itself and from its statistics, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(s->Pool().MaxConns(), c.want);
    EXPECT_EQ(s->Pool().Stat().MaxConns, c.want);
    auto lines = w->Matching({"\"connected to PostgreSQL\"", "\"host\":\"127.0.0.1\"",
                              "\"port\":", "\"database\":\"t_storecore", "\"user\":\"postgres\""});
    EXPECT_EQ(lines.size(), 1u) << w->All();
    // No case sets synchronous_commit, so a start without that option must not mention it.
    EXPECT_TRUE(w->Matching({"synchronous_commit"}).empty()) << w->All();
    s->Close();
  }
}

// Walks the accepted and refused values of the option. An empty value and "on" are accepted
// without a log line, the other accepted values are logged as an override, and matching is
// case-sensitive: "off" passes while "OFF" is refused.
TEST(StoreNew, SynchronousCommit) {
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string url = MigratedDatabase(admin);
  struct Case {
    std::string value;
    bool ok;
    bool logs;
    std::string session;  // the setting a pooled connection then has; "" = server's
  };
  const Case cases[] = {
      {"", true, false, ""},
      {"on", true, false, ""},
      {"off", true, true, "off"},
      {"local", true, true, "local"},
      {"remote_apply", true, true, "remote_apply"},
      {"OFF", false, false, ""},
      {"sometimes", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto w = std::make_shared<CaptureWriter>();
    // Calls New directly because the refused values need the returned error, with its code and
    // exact message.
    auto s = New(Context::Background(), url, testing::CaptureLogger(w),
                 {WithSynchronousCommit(c.value)});
    if (!c.ok) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code(), Code::kInvalid);
      EXPECT_EQ(s.error().message(), "invalid synchronous_commit value \"" + c.value + "\"");
      EXPECT_TRUE(w->Lines().empty()) << "nothing is opened: " << w->All();
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    auto lines = w->Matching({"PostgreSQL synchronous_commit override"});
    // Has to pass before lines[0] is read below: with no matching line the vector is empty.
    EXPECT_EQ(lines.size(), c.logs ? 1u : 0u) << w->All();
    if (c.logs) {
      EXPECT_NE(lines[0].find("\"synchronous_commit\":\"" + c.value + "\""), std::string::npos);
    }
    // Asks the server over a pooled connection, so the test sees the setting in force in the
    // session and not just the option that was stored.
    auto rows = (*s)->QueryRow(Context::Background(), "SHOW synchronous_commit");
    ASSERT_TRUE(rows) << rows.error().message();
    std::string got;
    ASSERT_TRUE(rows->Scan(got));
    // An empty session value stands for the server's own setting, which is expected to be "on"
    // here. A test server configured differently fails the first two cases.
    EXPECT_EQ(got, c.session.empty() ? "on" : c.session);
    (*s)->Close();
  }
}

TEST(StoreNew, FailuresNeverShowThePassword) {
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string secret = "Sup3rS3cretPw";
  // The same text is searched for in errors and log lines below, so it must be distinctive enough
  // never to occur there by chance.
  const std::string url = WithPassword(MigratedDatabase(admin), secret);
  struct Case {
    const char* name;
    std::string url;
    std::string prefix;
    Code code;
  };
  // The cases fail at two stages: the first two while the URL is parsed (kInvalid), the last two
  // on the first contact with the server (kUnavailable). The first URL opens a bracket for its
  // host and never closes it. The last puts the password text into the database name as well, so a
  // server message naming the missing database would expose it unless that text is removed there
  // too.
  const Case cases[] = {
      // An unencoded space in the URL: libpq's message quotes the whole URL.
      {"unparseable", "postgres://postgres:" + secret + "@[::1/db", "parse db url: ",
       Code::kInvalid},
      {"unknown parameter", url + (url.find('?') == std::string::npos ? "?" : "&") + "nope=1",
       "parse db url: ", Code::kInvalid},
      // Port 1 on the loopback: nothing listens there.
      {"unreachable", "postgres://postgres:" + secret + "@127.0.0.1:1/db", "ping database: ",
       Code::kUnavailable},
      {"no such database", url.substr(0, url.rfind('/')) + "/no_such_db_" + secret,
       "ping database: ", Code::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<CaptureWriter>();
    auto s = New(Context::Background(), c.url, testing::CaptureLogger(w));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), c.code) << s.error().message();
    // The prefix names the stage that failed, so a case that breaks earlier or later than intended
    // does not pass by accident.
    EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << s.error().message();
    EXPECT_EQ(s.error().message().find(secret), std::string::npos) << s.error().message();
    EXPECT_EQ(w->All().find(secret), std::string::npos) << w->All();
  }
  // A working URL with a password: the lines of a successful start leave it out too.
  auto w = std::make_shared<CaptureWriter>();
  auto s = OpenStore(url, {}, w);
  ASSERT_TRUE(s);
  EXPECT_FALSE(w->Matching({"connected to PostgreSQL"}).empty());
  EXPECT_EQ(w->All().find(secret), std::string::npos) << w->All();
}

TEST(StoreNew, TablePrivilegeCheck) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto bg = Context::Background();
  // The migrated database, opened by the role that owns every table: no drift lines.
  {
    auto w = std::make_shared<CaptureWriter>();
    auto s = OpenStore(MigratedDatabase(admin), {}, w);
    ASSERT_TRUE(s);
    EXPECT_TRUE(w->Matching({"table ownership/privilege"}).empty()) << w->All();
  }

  // A database of its own, because the tables and grants made below would show up as drift to
  // other tests that open the shared one.
  const std::string db = testutil::CreateTestDatabase(admin, "privcheck");
  // Roles belong to the whole server and not to one database, so the process id keeps test
  // processes running side by side from sharing a role.
  const std::string role = "storecore_svc_" + std::to_string(getpid());
  auto owner = OpenStore(db, {WithMaxConns(1)});
  ASSERT_TRUE(owner);
  // One object for each situation the check must tell apart. The view and the table in the other
  // schema are there to produce no line, and the quoted name with a space and a capital shows that
  // such names are handled. Each is created by the owner and gets its rights further down.
  for (const char* sql : {
           "CREATE TABLE a_owned (id int)",
           "CREATE TABLE b_granted (id int)",
           "CREATE TABLE c_bare (id int)",
           "CREATE TABLE d_part (id int) PARTITION BY RANGE (id)",
           "CREATE TABLE \"E Mixed\" (id int)",
           "CREATE VIEW v_view AS SELECT 1 AS one",
           "CREATE SCHEMA elsewhere",
           "CREATE TABLE elsewhere.x (id int)",
       }) {
    auto r = owner->Exec(bg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Role names cannot be bound parameters; this one is the test's own fixed text.
  ASSERT_TRUE(owner->Exec(bg, "DROP ROLE IF EXISTS " + role));
  // The role has LOGIN but no password, so the test server must let it connect without one.
  ASSERT_TRUE(owner->Exec(bg, "CREATE ROLE " + role + " LOGIN"));
  // After this the role owns a_owned, the one table in the default schema that must not be
  // reported. Rights alone are not enough: b_granted has all four and still counts as an owner
  // mismatch.
  ASSERT_TRUE(owner->Exec(bg, "ALTER TABLE a_owned OWNER TO " + role));
  ASSERT_TRUE(owner->Exec(bg, "GRANT SELECT, INSERT, UPDATE, DELETE ON b_granted TO " + role));
  ASSERT_TRUE(owner->Exec(bg, "GRANT SELECT, INSERT, UPDATE, DELETE ON \"E Mixed\" TO " + role));
  ASSERT_TRUE(owner->Exec(bg, "GRANT SELECT ON c_bare TO " + role));

  std::string as_role = db;
  // The 11 characters are "//postgres@", two slashes, eight letters and the '@'. If the URL names
  // another user, find returns npos and replace throws std::out_of_range.
  as_role.replace(as_role.find("//postgres@"), 11, "//" + role + "@");
  auto w = std::make_shared<CaptureWriter>();
  auto s = OpenStore(as_role, {WithMaxConns(1)}, w);
  ASSERT_TRUE(s) << "the check never makes New fail";
  auto lines = w->Matching({"\"level\":\"error\"",
                            "\"table ownership/privilege drift: out-of-band DDL? writes fail with "
                            "SQLSTATE 42501 and/or the next migration touching this table fails "
                            "\xE2\x80\x94 repair with ALTER TABLE ... OWNER TO the service role\""});
  // Stops the test unless there are exactly four lines, which the loop below relies on when it
  // indexes lines[0] to lines[3].
  ASSERT_EQ(lines.size(), 4u) << w->All();
  // Expected in byte order of the names, where capital "E" sorts before the lower-case letters.
  // missing_dml is true for c_bare, which got SELECT alone, and for d_part, which got nothing;
  // b_granted and "E Mixed" have all four rights and only the wrong owner.
  const char* want[] = {
      "\"table\":\"E Mixed\",\"owner\":\"postgres\",\"owner_mismatch\":true,\"missing_dml\":false",
      "\"table\":\"b_granted\",\"owner\":\"postgres\",\"owner_mismatch\":true,\"missing_dml\":false",
      "\"table\":\"c_bare\",\"owner\":\"postgres\",\"owner_mismatch\":true,\"missing_dml\":true",
      "\"table\":\"d_part\",\"owner\":\"postgres\",\"owner_mismatch\":true,\"missing_dml\":true",
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"component\":\"store\""), std::string::npos) << lines[i];
  }
  // The store works for what the role may do, and a write it may not do says so.
  EXPECT_TRUE(s->Exec(bg, "INSERT INTO a_owned VALUES (1)"));
  auto denied = s->Exec(bg, "INSERT INTO c_bare VALUES (1)");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), Code::kPermissionDenied);
  EXPECT_EQ(SQLState(denied.error()), "42501");

  // Both stores are closed before the drop, as PostgreSQL refuses to drop a database that still
  // has sessions.
  s->Close();
  owner->Close();
  // The database goes before the role: PostgreSQL will not drop a role while it owns objects or
  // holds grants, and dropping the database removes both. The role is then dropped through a
  // connection to another database.
  testutil::DropTestDatabase(admin, db);
  auto cleanup = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(cleanup);
  EXPECT_TRUE(cleanup->Exec(bg, "DROP ROLE IF EXISTS " + role));
}

// ---- the pool ----

TEST(StorePool, BoundedAcquireHonoursDeadlineAndCancel) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  auto& pool = s->Pool();
  auto bg = Context::Background();
  // These two leases take up the whole pool of two, so every further Acquire below has to wait
  // until one of them comes back.
  auto a = pool.Acquire(bg);
  auto b = pool.Acquire(bg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.Stat().AcquiredConns, 2);

  {  // a deadline ends the wait
    auto [ctx, cancel] = Context::WithTimeout(bg, 150ms);
    auto started = std::chrono::steady_clock::now();
    auto c = pool.Acquire(ctx);
    auto waited = std::chrono::steady_clock::now() - started;
    cancel();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code(), Code::kDeadlineExceeded);
    EXPECT_EQ(c.error().message(), "acquire connection: context deadline exceeded");
    // The lower bound is 10 ms under the deadline to allow for timer differences. It shows that
    // the call really waited, and the upper bound that it did not go on waiting.
    EXPECT_GE(waited, 140ms);
    EXPECT_LT(waited, 2s);
  }
  {  // so does a cancellation from another thread
    auto [ctx, cancel] = Context::WithCancel(bg);
    // The thread cancels while the main thread is blocked in Acquire. The jthread joins at the end
    // of the block, so the cancel function it captured by reference is still alive when it is
    // called.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto c = pool.Acquire(ctx);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code(), Code::kCanceled);
  }
  {  // a statement on the pool-bound store waits the same way
    auto [ctx, cancel] = Context::WithTimeout(bg, 100ms);
    auto r = s->Exec(ctx, "SELECT 1");
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded);
  }
  {  // a connection coming back wakes a waiter
    // Releases the first lease from another thread while Acquire waits without a deadline, so a
    // lost wake-up would hang the test here. The lease c then ends with the block, which is why no
    // connection counts as acquired at the end.
    std::jthread releaser([&] {
      std::this_thread::sleep_for(100ms);
      a->Release();
    });
    auto c = pool.Acquire(bg);
    ASSERT_TRUE(c) << c.error().message();
  }
  b->Release();
  auto st = pool.Stat();
  EXPECT_EQ(st.TotalConns, 2);
  EXPECT_EQ(st.AcquiredConns, 0);
  EXPECT_EQ(st.IdleConns, 2);
  // The three waits that gave up: the deadline, the cancellation and the Exec. The wait that was
  // served is not counted.
  EXPECT_EQ(st.CanceledAcquireCount, 3);
  EXPECT_GE(st.EmptyAcquireCount, 1);
  // Still two connections opened in total: the waits neither opened extra ones nor cost an
  // existing one.
  EXPECT_EQ(st.NewConnsCount, 2);
}

// The server ends idle sessions (a restart, pg_terminate_backend): the next
// statement and the next transaction run on fresh connections instead of failing.
TEST(StorePool, ConnectionsClosedByTheServerAreReplaced) {
  LANTIX_REQUIRE_DATABASE(admin);
  // A store of its own, so that the session doing the killing is never among those it ends.
  auto killer = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(killer);
  auto bg = Context::Background();
  struct Case {
    const char* name;
    int32_t conns;  // idle connections the server ends
    bool in_tx;     // the first use after that is a transaction, not a statement
  };
  const Case cases[] = {{"one connection, statement", 1, false},
                        {"one connection, transaction", 1, true},
                        {"four connections, statement", 4, false},
                        {"four connections, transaction", 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(c.conns)});
    ASSERT_TRUE(s);
    // Fill the pool with idle connections and note their server processes.
    std::vector<int64_t> pids;
    {
      std::vector<std::thread> holders;
      std::mutex mu;
      for (int i = 0; i < c.conns; ++i) {
        holders.emplace_back([&] {
          // The sleep keeps each connection busy for 0.2 s, so the threads overlap and each needs
          // a connection of its own. Without it one thread could finish early and the next reuse
          // its connection, leaving fewer sessions than the case asks for.
          auto r = s->QueryRow(bg, "SELECT pg_backend_pid() FROM pg_sleep(0.2)");
          int64_t pid = 0;
          if (r && r->Scan(pid)) {
            std::lock_guard lock(mu);
            pids.push_back(pid);
          }
        });
      }
      for (auto& t : holders) t.join();
    }
    // Both counts are checked before anything is killed; a thread that failed or reused a
    // connection would make the numbers below meaningless.
    ASSERT_EQ(pids.size(), static_cast<size_t>(c.conns));
    ASSERT_EQ(s->Pool().Stat().IdleConns, c.conns);
    for (int64_t pid : pids) {
      // The call only sends the signal and returns, so the session may live on for a moment. The
      // loop that follows waits for that.
      auto k = killer->QueryRow(bg, "SELECT pg_terminate_backend($1::int)", Args(pid));
      ASSERT_TRUE(k) << k.error().message();
    }
    // Wait until the server processes are gone, as after a restart.
    for (int i = 0; i < 100; ++i) {
      // Polls up to 100 times with 20 ms between, about two seconds, until no listed process is
      // left. Going on earlier could let the next statement reach a session that is still shutting
      // down.
      auto left = killer->QueryRow(bg, "SELECT count(*) FROM pg_stat_activity WHERE pid = ANY($1::int[])",
                                   Args(pids));
      int64_t n = -1;
      ASSERT_TRUE(left && left->Scan(n));
      if (n == 0) break;
      std::this_thread::sleep_for(20ms);
    }

    int64_t pid = 0;
    if (c.in_tx) {
      // The transaction path is tested separately because its first statement to the server is the
      // one that opens the transaction, and that must also land on a live connection.
      auto tx = s->WithTx(bg, [&](store::Store& t) -> Status {
        auto& pt = dynamic_cast<Store&>(t);
        auto r = pt.QueryRow(bg, "SELECT pg_backend_pid()");
        if (!r) return Fail(r.error());
        return r->Scan(pid);
      });
      ASSERT_TRUE(tx) << tx.error().message();
    } else {
      auto r = s->QueryRow(bg, "SELECT pg_backend_pid()");
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->Scan(pid));
    }
    EXPECT_GT(pid, 0);
    // The process that answered is none of those killed, so the work ran on a new connection.
    EXPECT_EQ(std::count(pids.begin(), pids.end(), pid), 0);
    auto st = s->Pool().Stat();
    // One use clears out all dead connections and not just the first: with four, four are
    // destroyed and a single new one is opened, which leaves a total of 1.
    EXPECT_EQ(st.DestroyedConnsCount, c.conns);
    EXPECT_EQ(st.TotalConns, 1);
    EXPECT_EQ(st.IdleConns, 1);
  }
}

// A connection that breaks while it is leased is dropped when it comes back.
TEST(StorePool, BrokenConnectionIsDiscarded) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  auto tx = s->WithTx(bg, [&](store::Store& t) -> Status {
    auto& pt = dynamic_cast<Store&>(t);
    // The session ends itself in the middle of its own statement, so the connection breaks while
    // the transaction holds it. The error must be kUnavailable, the code for a lost server and not
    // for a bad statement.
    auto r = pt.Exec(bg, "SELECT pg_terminate_backend(pg_backend_pid())");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().code(), Code::kUnavailable) << r.error().message();
    }
    return r ? Ok() : Fail(r.error());
  });
  ASSERT_FALSE(tx);
  // With a pool of one, this can run only if the broken connection gave up its slot.
  auto r = s->Exec(bg, "SELECT 1");
  EXPECT_TRUE(r) << r.error().message();
  auto st = s->Pool().Stat();
  EXPECT_EQ(st.DestroyedConnsCount, 1);
  EXPECT_EQ(st.TotalConns, 1);
}

// Checks that a running statement is stopped, not just a wait for a connection: once by a deadline
// on a plain statement, once by a cancellation inside a transaction.
TEST(StorePool, StatementEndsWithTheContext) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  {
    auto [ctx, cancel] = Context::WithTimeout(bg, 200ms);
    auto started = std::chrono::steady_clock::now();
    auto r = s->Exec(ctx, "SELECT pg_sleep(10)");
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().message();
    // 57014 is PostgreSQL's code for a cancelled query. It shows that the server itself stopped
    // the statement, so the session does not sleep on for the rest of the ten seconds.
    EXPECT_EQ(SQLState(r.error()), "57014");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    auto [ctx, cancel] = Context::WithCancel(bg);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    // The transaction is opened with the context that gets cancelled, so its rollback has to work
    // although that context is already done.
    auto r = s->WithTx(ctx, [&](store::Store& tx) -> Status {
      auto& pg = static_cast<Store&>(tx);
      auto e = pg.Exec(ctx, "SELECT pg_sleep(10)");
      if (!e) return Fail(e.error());
      return Ok();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kCanceled) << r.error().message();
  }
  // The connections are usable afterwards.
  auto r = s->Exec(bg, "SELECT 1");
  EXPECT_TRUE(r) << r.error().message();
}

// ---- transactions ----

Store& PG(store::Store& s) { return static_cast<Store&>(s); }

// A caller whose context carries session limits (the api's requests) waits for a lock
// at most their lock time-out, or, without one, up to its deadline; statements carry a
// statement time-out under the remaining time; and a later caller without limits on
// the same connection gets the session's defaults back.
TEST(StorePool, SessionLimitsBoundLockWaits) {
  LANTIX_REQUIRE_DATABASE(admin);
  std::string url = MigratedDatabase(admin);
  // One connection, so each call from this store runs in the same session and a setting left over
  // from one caller would be seen by the next.
  auto s = OpenStore(url, {WithMaxConns(1)});
  // The lock holder needs a store of its own; on the first one it would take the only connection,
  // and the callers below would wait for the pool and not for the lock.
  auto holder = OpenStore(url, {WithMaxConns(1)});
  ASSERT_TRUE(s && holder);
  auto bg = Context::Background();
  ScratchTable t(*s, "lock_probe", "id int");
  // Reads a setting as a caller with the given context sees it, because the statement goes through
  // the store and gets that context's limits applied.
  auto show = [&](const Context& ctx, const std::string& name) {
    std::string v;
    auto rows = s->QueryRow(ctx, "SHOW " + name);
    EXPECT_TRUE(rows && rows->Scan(v)) << name;
    return v;
  };

  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. The holder sets locked once it has the table lock, and the main
  // thread sets release to let it commit.
  bool locked = false, release = false;
  std::jthread hold([&] {
    auto st = holder->WithTx(bg, [&](store::Store& tx) -> Status {
      auto r = static_cast<Store&>(tx).Exec(bg, "LOCK TABLE lock_probe IN ACCESS EXCLUSIVE MODE");
      if (!r) return Fail(r.error());
      std::unique_lock lock(mu);
      locked = true;
      cv.notify_all();
      // The transaction, and with it the table lock, stays open during this wait. The wait gives
      // up mu, so the main thread can take it to read locked and later to set release.
      cv.wait(lock, [&] { return release; });
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return locked; }));
  }

  // Each case gives two limits and the one that must strike first. With 300 ms for the lock and a
  // 20 s deadline the lock time-out ends the wait. With 0 ms there is no lock time-out, so the 800
  // ms deadline does.
  struct Case {
    const char* name;
    std::chrono::milliseconds lock_timeout, deadline, at_least, at_most;
    const char* sqlstate;
  } cases[] = {
      // A read gives up on the lock long before its deadline.
      {"a read", 300ms, 20s, 250ms, 5s, "55P03"},
      // A write waits for the lock until its deadline.
      {"a write", 0ms, 800ms, 700ms, 5s, "57014"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dctx, cancel] = Context::WithTimeout(bg, c.deadline);
    // The limits are laid over the context that has the deadline, so the store sees both and can
    // fit the statement time-out to the time left.
    Context ctx = store::WithSessionLimits(dctx, {.lock_timeout = c.lock_timeout});
    auto started = std::chrono::steady_clock::now();
    auto r = s->Exec(ctx, "SELECT count(*) FROM lock_probe");
    auto took = std::chrono::steady_clock::now() - started;
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().message();
    // Both cases return the same error code, so only the SQLSTATE tells them apart: 55P03 means
    // the lock was not available in time, 57014 that the statement was cancelled.
    EXPECT_EQ(SQLState(r.error()), c.sqlstate) << r.error().message();
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Waits for the holder's commit. Until then the table stays locked, and the drop at the end of
  // the test would block on it.
  hold.join();

  // The one connection carries what each caller asks for, and nothing of it is left
  // for a caller without limits.
  {
    auto [dctx, cancel] = Context::WithTimeout(bg, 30s);
    Context ctx = store::WithSessionLimits(dctx, {.lock_timeout = 1500ms});
    EXPECT_EQ(show(ctx, "lock_timeout"), "1500ms");
    // PostgreSQL prints a time in the largest unit that divides it evenly, which is why 1500 ms
    // stays "1500ms". This check therefore passes only if the remaining time is set as whole
    // seconds: just under 30 s may come out as 29s or 30s.
    const std::string statement = show(ctx, "statement_timeout");
    EXPECT_TRUE(statement == "29s" || statement == "30s") << statement;
    cancel();
  }
  // 0 means no time-out, the server's default. The previous caller's 1500 ms and 29 or 30 s must
  // be gone.
  EXPECT_EQ(show(bg, "lock_timeout"), "0");
  EXPECT_EQ(show(bg, "statement_timeout"), "0");
  // Proves that the defaults were read on the very session that had carried the limits, and not on
  // a fresh one.
  EXPECT_EQ(s->Pool().Stat().TotalConns, 1);
}

// A caller whose limits say it only reads runs every statement read-only (its write
// fails, in a transaction or not), the next caller on the same connection writes again,
// and a caller asking for the connections kept apart gets one of those, never one of
// the pool's, even while the pool's are all taken.
TEST(StorePool, ReadOnlyCallersCannotWriteAndReservedCallersAndTheWriterHaveTheirOwn) {
  LANTIX_REQUIRE_DATABASE(admin);
  std::string url = MigratedDatabase(admin);
  // One ordinary and one reserved connection: with so few, a caller served from the wrong group
  // would have to wait and be noticed.
  auto s = OpenStore(url, {WithMaxConns(1), WithReservedConns(1)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  ScratchTable t(*s, "read_only_probe", "id int");
  Context reading = store::WithSessionLimits(bg, {.read_only = true});
  auto wrote = s->Exec(reading, "INSERT INTO read_only_probe VALUES (1)");
  ASSERT_FALSE(wrote);
  // Looks for the server's own wording, so an insert that fails for some other reason does not
  // count.
  EXPECT_NE(wrote.error().message().find("read-only transaction"), std::string::npos) << wrote.error().message();
  auto in_tx = s->WithTx(reading, [&](store::Store& tx) -> Status {
    auto r = static_cast<Store&>(tx).Exec(reading, "INSERT INTO read_only_probe VALUES (2)");
    if (!r) return Fail(r.error());
    return Ok();
  });
  EXPECT_FALSE(in_tx);
  auto count = [&](const Context& ctx) {
    int64_t n = -1;
    auto row = s->QueryRow(ctx, "SELECT count(*) FROM read_only_probe");
    EXPECT_TRUE(row && row->Scan(n));
    return n;
  };
  // Neither refused insert left a row, and reading still works under the read-only limit.
  EXPECT_EQ(count(reading), 0);
  // Runs on the same ordinary connection right after the read-only caller, so it fails if that
  // mode is left switched on.
  ASSERT_TRUE(s->Exec(bg, "INSERT INTO read_only_probe VALUES (3)"));
  EXPECT_EQ(count(bg), 1);

  // The pool's one connection held in a transaction: a reserved caller is not behind it.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::jthread hold([&] {
    auto st = s->WithTx(bg, [&](store::Store&) -> Status {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return Ok();
    });
    EXPECT_TRUE(st);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  // One two-second budget covers all the callers below. A caller that wrongly queues for the held
  // connection fails when it runs out and does not hang the test.
  auto [short_ctx, cancel] = Context::WithTimeout(bg, 2s);
  Context reserved = store::WithSessionLimits(short_ctx, {.reserved = true});
  EXPECT_EQ(count(reserved), 1);
  // Nor is the background writer, on the one connection kept for it beyond both.
  Context writer = store::WithSessionLimits(short_ctx, {.writer = true});
  EXPECT_EQ(count(writer), 1);
  // The writer's insert commits while the ordinary connection is still held. The reserved caller
  // then counts two rows, 3 and 4.
  ASSERT_TRUE(s->Exec(writer, "INSERT INTO read_only_probe VALUES (4)"));
  EXPECT_EQ(count(reserved), 2);
  Context plain = store::WithSessionLimits(short_ctx, {});
  // Has to come last, since it waits until the shared deadline has passed and leaves no time for
  // anything after it.
  auto waited = s->Exec(plain, "SELECT 1");
  EXPECT_FALSE(waited) << "the pool's only connection is held: an ordinary caller waits past its deadline";
  cancel();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The holder must give the only ordinary connection back before the scratch table is dropped
  // through it.
  hold.join();
}

// Covers the ways out of WithTx in turn: success commits, a returned error rolls back, and an
// exception rolls back and travels on. It then covers a nested call and a failed statement that
// the function ignores. Row counts at each stage show what really stayed.
TEST(StoreTx, CommitRollbackAndCrash) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)});
  ASSERT_TRUE(s);
  ScratchTable t(*s, "tx_probe", "name text PRIMARY KEY");
  auto bg = Context::Background();
  // Takes the interface type that the transaction functions receive, and turns a failed statement
  // into the function's own result so it can be returned directly.
  auto insert = [&](store::Store& tx, const char* name) -> Status {
    auto r = PG(tx).Exec(bg, "INSERT INTO tx_probe (name) VALUES ($1)", Args(name));
    if (!r) return Fail(r.error());
    return Ok();
  };

  EXPECT_TRUE(s->WithTx(bg, [&](store::Store& tx) { return insert(tx, "committed"); }));

  const Error own(Code::kConflict, "my own failure");
  auto r = s->WithTx(bg, [&](store::Store& tx) -> Status {
    if (auto st = insert(tx, "rolled-back"); !st) return st;
    return Fail(own);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "my own failure") << "returned as it is, not wrapped";
  EXPECT_EQ(r.error().code(), Code::kConflict);

  EXPECT_THROW(
      {
        (void)s->WithTx(bg, [&](store::Store& tx) -> Status {
          (void)insert(tx, "crashed");
          throw std::runtime_error("boom");
        });
      },
      std::runtime_error);

  EXPECT_EQ(CountRows(*s, "tx_probe", "name = 'committed'"), 1);
  // The whole table holds one row, so neither the rolled-back nor the crashed insert survived.
  EXPECT_EQ(CountRows(*s, "tx_probe"), 1);
  EXPECT_EQ(s->Pool().Stat().AcquiredConns, 0) << "no transaction left open";

  // A nested WithTx joins: its own error reaches the outer function, which may go on
  // and commit everything, the inner statements included.
  auto nested = s->WithTx(bg, [&](store::Store& outer) -> Status {
    if (auto st = insert(outer, "outer"); !st) return st;
    auto inner = outer.WithTx(bg, [&](store::Store& in) -> Status {
      EXPECT_EQ(&in, &outer) << "joined, not a new transaction";
      if (auto st = insert(in, "inner"); !st) return st;
      return Fail(Code::kInvalid, "inner decided to fail");
    });
    // The inner failure undoes nothing, because the inner call shares the outer transaction. Code
    // that needs the inner work undone uses WithSavepoint.
    EXPECT_FALSE(inner);
    EXPECT_EQ(inner.error().message(), "inner decided to fail");
    return Ok();
  });
  EXPECT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(CountRows(*s, "tx_probe", "name IN ('outer', 'inner')"), 2);

  // A failed statement that the function ignores must not pass for a commit.
  auto ignored = s->WithTx(bg, [&](store::Store& tx) -> Status {
    EXPECT_TRUE(insert(tx, "lost"));
    // The key exists from the first transaction. After this error PostgreSQL treats the
    // transaction as aborted and answers a COMMIT with a rollback, without reporting an error.
    // WithTx has to notice that, or the caller would believe that "lost" had been stored.
    EXPECT_FALSE(insert(tx, "committed"));  // duplicate key
    return Ok();
  });
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().message(), "commit unexpectedly resulted in rollback");
  EXPECT_EQ(CountRows(*s, "tx_probe", "name = 'lost'"), 0);
}

TEST(StoreTx, IsolationLevels) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  // Asks from inside the transaction, because on the pool-bound store the question would run in a
  // transaction of its own.
  auto level = [&](store::Store& tx) {
    auto r = PG(tx).QueryRow(bg, "SELECT current_setting('transaction_isolation')");
    std::string v;
    if (r) {
      EXPECT_TRUE(r->Scan(v));
    }
    return v;
  };
  std::string top, joined;
  EXPECT_TRUE(s->WithTxRepeatableRead(bg, [&](store::Store& tx) {
    top = level(tx);
    return Ok();
  }));
  EXPECT_EQ(top, "repeatable read");
  // A nested call joins the open transaction and cannot change its level, so the inner function
  // still runs at read committed. Code that depends on repeatable read has to be the one that
  // opens the transaction.
  EXPECT_TRUE(s->WithTx(bg, [&](store::Store& tx) {
    return tx.WithTxRepeatableRead(bg, [&](store::Store& in) {
      joined = level(in);
      return Ok();
    });
  }));
  EXPECT_EQ(joined, "read committed");
}

// A side reader beside an open transaction sees what the transaction's exported
// snapshot saw: neither the transaction's own uncommitted rows nor a commit made after
// the export. With no connection free it runs nothing.
TEST(StoreTx, SideReadersSeeTheExportedSnapshot) {
  LANTIX_REQUIRE_DATABASE(admin);
  // Three connections: one for the open transaction, one for a side reader, and one for the commit
  // in between or for the lease that fills the pool later.
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(3)});
  ASSERT_TRUE(s);
  ScratchTable t(*s, "side_probe", "name text PRIMARY KEY");
  auto bg = Context::Background();
  ASSERT_TRUE(s->Exec(bg, "INSERT INTO side_probe (name) VALUES ('before')"));
  auto names = [&](store::Store& on) {
    std::vector<std::string> out;
    auto rows = PG(on).Query(bg, "SELECT name FROM side_probe ORDER BY name");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (Row row : *rows) {
      std::string n;
      EXPECT_TRUE(row.Scan(n));
      out.push_back(n);
    }
    return out;
  };
  using names_t = std::vector<std::string>;

  EXPECT_FALSE(s->ExportSnapshot(bg)) << "no snapshot outside a transaction";

  auto tx = s->WithTx(bg, [&](store::Store& tx) -> Status {
    // Inserted before the export but not committed, so the side reader must not see it although it
    // is older than the snapshot.
    EXPECT_TRUE(PG(tx).Exec(bg, "INSERT INTO side_probe (name) VALUES ('own')"));
    auto snap = tx.ExportSnapshot(bg);
    if (!snap) return Fail(snap.error());
    // Committed by another connection after the export.
    EXPECT_TRUE(s->Exec(bg, "INSERT INTO side_probe (name) VALUES ('after')"));

    names_t got;
    std::string level, read_only;
    // The result has two layers: an error if the reader or its function failed, otherwise a bool
    // that says whether a free connection let it run at all. Callers must check both, as "ran &&
    // *ran" does below.
    auto ran = tx.WithSideReader(bg, *snap, [&](store::Store& side) -> Status {
      got = names(side);
      auto r = PG(side).QueryRow(bg, "SELECT current_setting('transaction_isolation'), "
                                     "current_setting('transaction_read_only')");
      if (!r) return Fail(r.error());
      return r->Scan(level, read_only);
    });
    EXPECT_TRUE(ran && *ran) << (ran ? "no connection" : ran.error().message());
    EXPECT_EQ(got, (names_t{"before"}));
    EXPECT_EQ(level, "repeatable read");
    EXPECT_EQ(read_only, "on");
    // The transaction itself runs at read committed, where each statement sees what is committed
    // by then. So it finds "after" as well as its own row, while the snapshot stays fixed at
    // "before".
    EXPECT_EQ(names(tx), (names_t{"after", "before", "own"})) << "the transaction reads on as before";

    // A write is refused, and the side reader's error comes back as it is.
    auto write = tx.WithSideReader(bg, *snap, [&](store::Store& side) -> Status {
      auto r = PG(side).Exec(bg, "INSERT INTO side_probe (name) VALUES ('side')");
      if (!r) return Fail(r.error());
      return Ok();
    });
    EXPECT_FALSE(write) << "a read-only transaction takes no write";

    // A snapshot name the server never gave.
    auto bad = tx.WithSideReader(bg, "00000000-00000000-1", [&](store::Store&) -> Status {
      ADD_FAILURE() << "ran on a snapshot that does not exist";
      return Ok();
    });
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_NE(bad.error().message().find("begin side reader"), std::string::npos) << bad.error().message();
    }

    // Every connection in use (this transaction's, the nested reader's, and one held):
    // nothing runs and nothing waits.
    auto held = s->Pool().Acquire(bg);
    EXPECT_TRUE(held);
    // Here the transaction, the held lease and this reader use all three connections, so the
    // nested reader finds none. It must report false and not wait, since the connections it would
    // wait for are held by its own callers.
    auto outer = tx.WithSideReader(bg, *snap, [&](store::Store& side) -> Status {
      bool ran_inner = false;
      auto inner = side.WithSideReader(bg, *snap, [&](store::Store&) -> Status {
        ran_inner = true;
        return Ok();
      });
      EXPECT_TRUE(inner);
      if (inner) {
        EXPECT_FALSE(*inner) << "no connection was free";
      }
      EXPECT_FALSE(ran_inner);
      return Ok();
    });
    EXPECT_TRUE(outer && *outer);

    // Inside a savepoint the export is refused before it reaches the server, and the
    // transaction goes on to commit.
    EXPECT_TRUE(tx.WithSavepoint(bg, [&](store::Store& sp) -> Status {
      EXPECT_FALSE(sp.ExportSnapshot(bg));
      return Ok();
    }));
    return Ok();
  });
  EXPECT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(s->Pool().Stat().AcquiredConns, 0) << "every side reader's connection went back";
  // The three rows are "before", "after" and "own". The refused write and the readers that did not
  // run added nothing.
  EXPECT_EQ(CountRows(*s, "side_probe"), 3);
}

// Follows one transaction through a failed, a kept and a crashed savepoint, and checks at the end
// that only the undone parts are missing.
TEST(StoreTx, SavepointKeepsTheOuterWork) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  ScratchTable t(*s, "sp_probe", "name text PRIMARY KEY");
  auto bg = Context::Background();
  auto insert = [&](store::Store& tx, const char* name) -> Status {
    auto r = PG(tx).Exec(bg, "INSERT INTO sp_probe (name) VALUES ($1)", Args(name));
    if (!r) return Fail(r.error());
    return Ok();
  };
  auto r = s->WithTx(bg, [&](store::Store& tx) -> Status {
    if (auto st = insert(tx, "before"); !st) return st;
    // A failing step: its own row and the statement error are undone.
    auto failed = tx.WithSavepoint(bg, [&](store::Store& sp) -> Status {
      EXPECT_TRUE(insert(sp, "in-failed-savepoint"));
      // A statement error makes PostgreSQL refuse everything further in the transaction. Rolling
      // back to the savepoint lifts that, so the later steps can still run, and it removes the row
      // inserted just before as well.
      return insert(sp, "before");  // duplicate key: the statement fails
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), Code::kDuplicate) << failed.error().message();
    // Nested savepoints: the inner one fails, the outer one keeps its work.
    auto kept = tx.WithSavepoint(bg, [&](store::Store& sp) -> Status {
      if (auto st = insert(sp, "in-kept-savepoint"); !st) return st;
      // The inner failure goes back only to the inner savepoint, and since the outer function
      // returns Ok, the row from "in-kept-savepoint" stays.
      auto inner = sp.WithSavepoint(bg, [&](store::Store& sp2) -> Status {
        EXPECT_TRUE(insert(sp2, "in-inner-savepoint"));
        return Fail(Code::kInvalid, "optional step failed");
      });
      EXPECT_FALSE(inner);
      return Ok();
    });
    EXPECT_TRUE(kept) << kept.error().message();
    // A crash in a savepoint rolls it back and goes on outward.
    EXPECT_THROW((void)tx.WithSavepoint(bg, [&](store::Store& sp) -> Status {
      (void)insert(sp, "in-crashed-savepoint");
      throw std::logic_error("crash");
    }),
                 std::logic_error);
    // Shows that the transaction is still usable after all three savepoints, the crashed one
    // included.
    return insert(tx, "after");
  });
  ASSERT_TRUE(r) << r.error().message();
  auto rows = s->Query(bg, "SELECT name FROM sp_probe ORDER BY name");
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (Row row : *rows) {
    std::string n;
    ASSERT_TRUE(row.Scan(n));
    names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"after", "before", "in-kept-savepoint"}));

  // On the pool-bound store a savepoint is a transaction of its own.
  EXPECT_TRUE(s->WithSavepoint(bg, [&](store::Store& tx) -> Status {
    // With no transaction open, WithSavepoint starts one, so the function can rely on being inside
    // a transaction either way.
    EXPECT_TRUE(PG(tx).InTx());
    return insert(tx, "own-transaction");
  }));
  EXPECT_FALSE(s->WithSavepoint(bg, [&](store::Store& tx) -> Status {
    (void)insert(tx, "own-rolled-back");
    return Fail(Code::kInvalid, "no");
  }));
  EXPECT_EQ(CountRows(*s, "sp_probe", "name LIKE 'own-%'"), 1);
}

// ---- retries of whole transactions ----

TEST(StoreRetry, RealDeadlockIsRetriedToSuccess) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)});
  ASSERT_TRUE(s);
  ScratchTable t(*s, "deadlock_probe", "id int PRIMARY KEY, v int NOT NULL");
  auto bg = Context::Background();
  ASSERT_TRUE(s->Exec(bg, "INSERT INTO deadlock_probe VALUES (1, 0), (2, 0)"));

  // Both first attempts lock one row each and then wait for the other's row: the
  // server aborts one of them with 40P01, whose retry then runs alone.
  std::barrier both_locked(2);
  // Shared by both workers and therefore atomic; the server may choose either of them as the
  // victim.
  std::atomic<int> attempts{0}, retries{0};
  auto worker = [&](int first, int second) {
    // One flag for each worker, kept outside the transaction function so that it survives into the
    // retry.
    bool first_attempt = true;
    RetryPolicy policy;
    policy.on_retry = [&](int, const Error& err) {
      EXPECT_EQ(SQLState(err), "40P01") << err.message();
      ++retries;
    };
    return RunTxWithRetry(
        bg, *s,
        [&](store::Store& tx) -> Status {
          ++attempts;
          auto& pg = PG(tx);
          // The server looks for a deadlock only after a lock wait has lasted this long, one
          // second by default. SET LOCAL ends with the transaction, so the pooled connection does
          // not keep the shorter value.
          if (auto r = pg.Exec(bg, "SET LOCAL deadlock_timeout = '50ms'"); !r) return Fail(r.error());
          auto upd = [&](int id) {
            return pg.Exec(bg, "UPDATE deadlock_probe SET v = v + 1 WHERE id = $1", Args(id));
          };
          if (auto r = upd(first); !r) return Fail(r.error());
          // Only the first attempt meets at the barrier. It makes sure that each worker holds its
          // first row before either asks for the second. A retry must skip it: the other worker
          // does not come back, and the wait for a second party would never end.
          if (first_attempt) {
            first_attempt = false;
            both_locked.arrive_and_wait();
          }
          if (auto r = upd(second); !r) return Fail(r.error());
          return Ok();
        },
        policy);
  };
  Status r1, r2;
  {
    // The workers take the rows in opposite order, 1 then 2 and 2 then 1, which closes the circle
    // of waits. Both threads are joined at the end of the block, so r1 and r2 are complete when
    // they are read.
    std::jthread a([&] { r1 = worker(1, 2); });
    std::jthread b([&] { r2 = worker(2, 1); });
  }
  EXPECT_TRUE(r1) << r1.error().message();
  EXPECT_TRUE(r2) << r2.error().message();
  EXPECT_GE(retries.load(), 1);
  // Each worker has one first attempt and one more for each retry, so a single deadlock gives 2 +
  // 1 = 3 attempts.
  EXPECT_EQ(attempts.load(), 2 + retries.load());
  // Each worker adds 1 to both rows, so both end at 2. An aborted attempt whose update had stayed
  // would give 3.
  EXPECT_EQ(CountRows(*s, "deadlock_probe", "v = 2"), 2) << "both transactions applied once";
}

TEST(StoreRetry, RealSerializationFailureIsRetriedToSuccess) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)});
  ASSERT_TRUE(s);
  ScratchTable t(*s, "serial_probe", "id int PRIMARY KEY, v int NOT NULL");
  auto bg = Context::Background();
  ASSERT_TRUE(s->Exec(bg, "INSERT INTO serial_probe VALUES (1, 0)"));

  // A repeatable-read transaction reads the row, another transaction changes it and
  // commits, and the first one's update of the row then fails with 40001. Run
  // again, it sees the committed value.
  std::atomic<int> attempts{0};
  std::vector<std::string> states;
  RetryPolicy policy;
  policy.on_retry = [&](int, const Error& err) { states.push_back(SQLState(err)); };
  auto r = RunTxWithRetry(
      bg, *s,
      [&](store::Store& tx) -> Status {
        auto& pg = PG(tx);
        int n = ++attempts;
        // PostgreSQL accepts a change of level only before the first query of a transaction, so
        // this comes first in each attempt.
        if (auto e = pg.Exec(bg, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !e)
          return Fail(e.error());
        // The first query fixes the transaction's snapshot. It has to run before the other update,
        // or that update would already be visible and no conflict would arise.
        auto read = pg.QueryRow(bg, "SELECT v FROM serial_probe WHERE id = 1");
        if (!read) return Fail(read.error());
        if (n == 1) {
          // Goes through the pool-bound store and so commits at once on another connection. It is
          // done in the first attempt only; repeated each time, it would make each attempt fail.
          auto other = s->Exec(bg, "UPDATE serial_probe SET v = v + 10 WHERE id = 1");
          EXPECT_TRUE(other) << other.error().message();
        }
        auto upd = pg.Exec(bg, "UPDATE serial_probe SET v = v + 1 WHERE id = 1");
        if (!upd) return Fail(upd.error());
        return Ok();
      },
      policy);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(states, (std::vector<std::string>{"40001"}));
  EXPECT_EQ(attempts.load(), 2);
  // The other update's 10 and the retry's 1 make 11. The first attempt's increment failed and left
  // nothing.
  EXPECT_EQ(CountRows(*s, "serial_probe", "v = 11"), 1);
}

TEST(StoreRetry, OnlyTransientFailuresAreRetriedAndAttemptsAreBounded) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  struct Case {
    const char* name;
    const char* sqlstate;  // raised by every attempt
    int want_attempts;
  };
  // A failure that keeps coming back is given up after five attempts, the bound in the default
  // policy. 40000 shares its first two characters with the two retried codes but is tried once, so
  // the whole code decides and not its class.
  const Case cases[] = {
      {"deadlock", "40P01", 5},
      {"serialization", "40001", 5},
      {"unique violation", "23505", 1},
      {"other rollback", "40000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<int> retried;
    RetryPolicy policy;
    policy.on_retry = [&](int attempt, const Error&) { retried.push_back(attempt); };
    auto started = std::chrono::steady_clock::now();
    auto r = RunTxWithRetry(
        bg, *s,
        [&](store::Store& tx) -> Status {
          ++attempts;
          // Raises the chosen SQLSTATE on the server, so the error takes the same way as a real
          // one. A DO block takes no parameters, which is why the code is pasted into its text.
          auto e = PG(tx).Exec(bg, std::string("DO $$ BEGIN RAISE EXCEPTION 'transient' USING "
                                               "ERRCODE = '") +
                                       c.sqlstate + "'; END $$");
          if (!e) return Fail(e.error());
          return Ok();
        },
        policy);
    ASSERT_FALSE(r);
    EXPECT_EQ(SQLState(r.error()), c.sqlstate) << r.error().message();
    EXPECT_EQ(attempts, c.want_attempts);
    // The callback runs before a retry and not after the last failure: five attempts give four
    // calls, numbered 1 to 4, and a single attempt gives none.
    EXPECT_EQ(retried.size(), static_cast<size_t>(c.want_attempts - 1));
    if (c.want_attempts == 5) {
      EXPECT_EQ(retried, (std::vector<int>{1, 2, 3, 4}));
      // 2 + 4 + 8 + 16 ms at least.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    }
  }
}

// The delay is a pure function of policy, failed attempts and jitter, so it is checked without a
// database or any waiting.
TEST(StoreRetry, DelaysGrowWithJitterBelowHalf) {
  RetryPolicy p;
  struct Case {
    int failed;
    double jitter;
    std::chrono::nanoseconds want;
  };
  // The base starts at 2 ms and doubles with each failure, so the third gives 8 ms. Jitter adds
  // half its value as a share of the base: 0.5 on 2 ms adds 0.5 ms, which makes 2500 us, and 0.999
  // on 16 ms adds 7.992 ms.
  const Case cases[] = {
      {1, 0.0, 2ms}, {2, 0.0, 4ms}, {3, 0.0, 8ms}, {4, 0.0, 16ms},
      {1, 0.5, 2500us}, {4, 0.999, 16ms + 7992us},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(p, c.failed, c.jitter), c.want) << c.failed << " " << c.jitter;
    // Jitter stays below 1, so the delay stays strictly under one and a half times the base:
    // 23.992 ms against 24 ms in the last case.
    EXPECT_LT(RetryDelay(p, c.failed, c.jitter), RetryDelay(p, c.failed, 0.0) * 3 / 2);
  }
}

}  // namespace
}  // namespace lantix::store::postgres
