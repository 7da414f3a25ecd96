// The api role as it ships (sample_api_test_util.h) with short deadlines, under a table
// that a second session holds locked (testdata/locked_table.py): the locked requests
// answer 503 before the lock's release, requests whose clients left free their database
// sessions, /health, /version and sign-in stay open, streamed answers give their status
// only once their first page is read, one caller's reads or many callers' of a locked
// table leave other reads free, and everything answers once the lock is released.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/sample_api_test_util.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using sample::Quote;
using sample::ReadFile;
using sample::Tail;

// A sign-in's lock waits end at the read lock timeout (1 s here), whatever its deadline;
// the lane's deadline is then only what a loaded machine needs for the sign-in's own
// work (hashing, its other statements), so the cases that sign in beside a lock give it
// room rather than race it.
const std::pair<std::string, std::string> kRoomySignIn = {"  lane_timeout: 3s", "  lane_timeout: 30s"};

class LockedTable : public sample::SampleAPI {
 protected:
  void SetUp() override { Settings({}); }

  // The sample's values, shortened so that a test waits seconds, not minutes, and
  // `more` of the test's own.
  void Settings(std::vector<std::pair<std::string, std::string>> more) {
    std::vector<std::pair<std::string, std::string>> all = {{"    reads: 60s", "    reads: 3s"},
                                                            {"    writes: 120s", "    writes: 20s"},
                                                            {"  read_lock_timeout: 5s", "  read_lock_timeout: 1s"},
                                                            {"  lane_timeout: 5s", "  lane_timeout: 3s"}};
    all.insert(all.end(), more.begin(), more.end());
    edit_config_ = [all](std::string& config) {
      for (const auto& [from, to] : all) {
        size_t at = config.find(from);
        ASSERT_NE(at, std::string::npos) << "the sample has no line " << from;
        config.replace(at, from.size(), to);
      }
    };
  }

  void Run(const std::string& mode) {
    StartFromSample();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string script = testutil::SourceDir() + "/internal/api/testdata/locked_table.py";
    std::string env = "SWEEP_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
                      " SWEEP_ADMIN_PASSWORD=" + Quote(admin_password_) + " SWEEP_DB_URL=" + Quote(db_url_);
    // Where the api's metrics are served (the sample's metrics listener, on a free port).
    std::smatch metrics;
    const std::string config = ReadFile(config_);
    if (std::regex_search(config, metrics, std::regex(R"re(\nmetrics:\s*\n(?:[ \t]+.*\n)*?[ \t]+listen: "([^"]+)")re")))
      env += " SWEEP_METRICS=" + Quote("http://" + metrics[1].str());
    std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " " + mode + " 2>&1");
    std::cout << out;
    EXPECT_NE(out.find("\n" + mode + " passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
    // The cause of each timeout is in the log, at error, with the route.
    if (mode == "device") {
      EXPECT_TRUE(std::regex_search(ReadFile(log_), std::regex(R"("level":"error".*"message":"request timed out".*"route":"/api/v1/devices")")))
          << Tail(ReadFile(log_));
    }
    // A logout whose revocation gave up still answered 200, and said why in the log.
    if (mode == "app_user_keys") {
      EXPECT_TRUE(std::regex_search(ReadFile(log_), std::regex(R"("level":"error".*"message":"failed to [^"]* on logout")")))
          << Tail(ReadFile(log_));
    }
    ExpectAliveAndStop();
  }
};

// 100 reads of the device table, 40 abandoned deletes, then the release.
TEST_F(LockedTable, DeviceTableUnderAFlood) { Run("device"); }

// The accounts' table: sign-in and signed-in reads give up instead of waiting.
TEST_F(LockedTable, AccountsTable) { Run("app_user"); }

// The accounts' table under API-key writes, abandoned ones and 25 logouts of one
// operator: each ends before the lock's release, a key whose lookup gave up answers 503 (not
// 401), logouts answer 200 and clear their cookies, and no session is left waiting.
// The lane and its connections are as many as the logouts, so that each of them runs
// rather than waits for a worker or a connection: what is tested is how one that runs
// ends. A key's check that starts while others wait gives up on the lock as soon as a
// busy read does: that wait is the read lock time-out's here, so that the writes whose
// clients leave are still waiting when they do.
TEST_F(LockedTable, AccountsTableUnderKeysAndLogouts) {
  Settings({{"  lane_workers: 4", "  lane_workers: 32"}, {"  sign_in_connections: 4", "  sign_in_connections: 32"},
            {"  busy_read_lock_timeout: 250ms", "  busy_read_lock_timeout: 1s"}});
  Run("app_user_keys");
}

// A directory and an identity provider that accept and never answer: their sign-ins
// hold at most their slots, one more is refused with 503 while they wait, and /health
// and a local sign-in answer 200 on the lane's other workers while they wait.
TEST_F(LockedTable, DirectoryAndProviderThatNeverAnswer) { Run("stuck_services"); }

// Every streamed answer with its table locked before and while it is sent: never a
// 200 for a read that failed, never a cut body that parses. The lists are a few
// megabytes: their whole transfer on a loaded machine may take longer than the other
// cases' short read deadline, which these checks do not need (the lock time-out ends
// the locked reads).
TEST_F(LockedTable, StreamedAnswers) {
  Settings({{"    reads: 3s", "    reads: 30s"}});
  Run("streams");
}

// The request pool cut to 4 connections, all held by renames waiting on a network row
// another session holds FOR UPDATE: a sign-in answers 200 with its session row, a wrong
// password 401 and a logout 200, and their audit entries are written, all before the
// row is released.
TEST_F(LockedTable, SignInBesideAPoolHeldByLockedWrites) {
  Settings({{"  max_connections: 40", "  max_connections: 4"},
            {"  store_workers: 0", "  store_workers: 8"},
            {"  write_workers: 0", "  write_workers: 4"},
            kRoomySignIn});
  Run("sign_in_pool");
}

// The audit table held in SHARE mode: sign-ins, a failed one and a logout answer while
// it is held, and every one of their entries is written once it is released.
TEST_F(LockedTable, SignInsWhileTheAuditTableIsHeld) {
  Settings({kRoomySignIn});
  Run("audit_log");
}

// The sessions' table locked: a sign-in answers 200 without its session cookie while it
// is, the failure counted in the metrics, and with it again after the release.
TEST_F(LockedTable, SignInWithoutItsSessionRowWhileTheSessionsAreLocked) {
  Settings({kRoomySignIn});
  Run("user_session");
}

// The device table locked under one caller's 80 reads, then 80 callers' reads: another
// user's read of another table answers 200 while the lock is still held, as each
// caller holds at most its part of the workers and reads starting behind others wait
// only briefly on the lock. A longer lock wait and deadline than the other cases', so
// that a read waiting its whole lock time would hold its worker for seconds.
TEST_F(LockedTable, OneTableLockedUnderOneCallerAndUnderManyLeavesOtherReadsFree) {
  Settings({{"    reads: 3s", "    reads: 8s"}, {"  read_lock_timeout: 1s", "  read_lock_timeout: 4s"}});
  Run("callers");
}

// ---- The audit table held under more sign-in events than the side writer's queue holds.

// The same api as LockedTable's, driven by testdata/locked_audit_log.py: with
// audit_log held in SHARE mode, 400 reads with one API key, then 300 sign-ins of a
// locked name and the administrator's: each answered before the lock's release, the
// key stamped meanwhile, and every entry written after the release with its event's
// time, none lost.
class LockedAuditLog : public LockedTable {
 protected:
  void RunAuditQueue() {
    StartFromSample();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string script = testutil::SourceDir() + "/internal/api/testdata/locked_audit_log.py";
    std::string env = "SWEEP_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
                      " SWEEP_ADMIN_PASSWORD=" + Quote(admin_password_) + " SWEEP_DB_URL=" + Quote(db_url_);
    std::smatch metrics;
    const std::string config = ReadFile(config_);
    ASSERT_TRUE(std::regex_search(config, metrics, std::regex(R"re(\nmetrics:\s*\n(?:[ \t]+.*\n)*?[ \t]+listen: "([^"]+)")re")))
        << "the sample has no metrics listener";
    env += " SWEEP_METRICS=" + Quote("http://" + metrics[1].str());
    std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " 2>&1");
    std::cout << out;
    EXPECT_NE(out.find("\naudit_queue passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
    ExpectAliveAndStop();
  }
};

TEST_F(LockedAuditLog, StampsAndSignInsPastTheQueuesRoomWhileTheAuditTableIsHeld) {
  Settings({kRoomySignIn});
  RunAuditQueue();
}

// Callers counted as what they are, with store_workers 8 and write_workers 4: made-up
// keys beside a locked api_key are one stranger; one operator's writes on a locked
// table leave another user's write a worker; one account's 8 sessions and 8 keys (and
// a 17th credential) are one caller beside another user's read.
class LockedTableCallers : public LockedTable {
 protected:
  void SetUp() override {
    Settings({{"  store_workers: 0", "  store_workers: 8"}, {"  write_workers: 0", "  write_workers: 4"}});
  }
};

TEST_F(LockedTableCallers, MadeUpKeysBesideALockedKeyTable) { Run("made_up_keys"); }

TEST_F(LockedTableCallers, OneCallersWritesPastTheWriteWorkers) { Run("caller_writes"); }

TEST_F(LockedTableCallers, OneAccountsSessionsAndKeysAreOneCaller) { Run("one_account"); }

}  // namespace
}  // namespace lantix::api
