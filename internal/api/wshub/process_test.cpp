// The api role as it ships, under browsers that do not keep up
// (testdata/slow_clients.py: one that never reads, one that reads slowly, one that
// reads everything, one whose account changes while its send is stuck, during a burst
// of 64 KiB bus messages), and its descriptor limit
// when started with a soft limit of 1024 under a higher hard limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/api/sample_api_test_util.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using sample::Quote;
using sample::ReadFile;
using sample::Tail;

class HubProcess : public sample::SampleAPI {
 protected:
  // Takes the port from the text of the config file the server is started with. It returns 0 when
  // no loopback `listen` line is found under `metrics:`, so a caller has to check for 0 before
  // using it.
  int MetricsPort() const {
    std::smatch m;
    std::string text = ReadFile(config_);
    if (!std::regex_search(text, m, std::regex("metrics:\\s*\\n(?:\\s+\\w+:.*\\n)*?\\s+listen: \"127\\.0\\.0\\.1:(\\d+)\"")))
      return 0;
    return std::stoi(m[1].str());
  }

  // `n` accounts of their own: a token opens a connection only for a real account.
  std::string Accounts(int n) {
    // Inserts slow-1 to slow-n and joins the new ids with commas in one statement, so the result
    // can be handed on as a plain list.
    return Psql(db_url_, "WITH u AS (INSERT INTO app_user (username, role, auth_source) SELECT 'slow-' || g, "
                         "'operator', 'oidc' FROM generate_series(1, " +
                             std::to_string(n) + ") g RETURNING id) SELECT string_agg(id::text, ',') FROM u");
  }
};

TEST_F(HubProcess, StuckAndSlowBrowsersUnderABurst) {
  LANTIX_REQUIRE(testutil::CommandOutput("/usr/bin/python3 -c 'import websockets, jwt; print(1)' 2>/dev/null") == "1\n")
      << "python3-websockets or python3-jwt is missing";
  StartFromSample();
  // A fatal failure or a skip inside a helper only leaves that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure() || IsSkipped()) return;
  // Waits at most 100 times 50 ms, about 5 seconds; when the line never shows up the test goes on
  // regardless.
  for (int i = 0; i < 100 && ReadFile(log_).find("WebSocket hub started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int metrics_port = MetricsPort();
  ASSERT_NE(metrics_port, 0) << ReadFile(config_);
  std::string users = Accounts(4);
  // Four ids joined by commas hold three commas; an empty result stops here.
  ASSERT_EQ(std::count(users.begin(), users.end(), ','), 3) << users;

  std::string script = testutil::SourceDir() + "/internal/api/wshub/testdata/slow_clients.py";
  std::string env = "SLOW_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
                    " SLOW_METRICS=" + Quote("http://127.0.0.1:" + std::to_string(metrics_port)) +
                    " SLOW_NATS=" + Quote(nats_url_) + " SLOW_SECRET=" + Quote("route-sweep-signing-key-of-32-bytes!") +
                    " SLOW_USERS=" + Quote(users) + " SLOW_PID=" + std::to_string(pid_);
  auto t0 = std::chrono::steady_clock::now();
  // Standard error is merged in, so a Python traceback ends up in the printed output and in the
  // failure message.
  std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " 2>&1");
  std::cout << out << "client ran "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms\n";
  // The leading newline ties the verdict to the start of a line, so the same words in the middle
  // of another line do not count.
  EXPECT_NE(out.find("\nslow clients passed"), std::string::npos) << out << "\n--- server log ---\n"
                                                                   << Tail(ReadFile(log_));
  std::string log_text = ReadFile(log_);
  // Shows that the burst really overflowed a queue; without it the test could pass with no client
  // ever falling behind.
  EXPECT_NE(log_text.find("dropped messages for slow WebSocket clients"), std::string::npos) << Tail(log_text);
  EXPECT_EQ(log_text.find("Assertion"), std::string::npos) << Tail(log_text);
  ExpectAliveAndStop();
}

// The soft and hard "Max open files" of /proc/PID/limits.
bool OpenFiles(pid_t pid, uint64_t* soft, uint64_t* hard) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream f(line.substr(std::string("Max open files").size()));
    // "1024   4096   files" gives soft 1024 and hard 4096, and the unit is left unread. The word
    // "unlimited" is no number, so it makes the function return false.
    return static_cast<bool>(f >> *soft >> *hard);
  }
  return false;
}

TEST_F(HubProcess, SoftOpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  // An unlimited hard limit becomes 8192, 4096 stays 4096, and 65536 is cut to 8192, so the
  // expected value is always a finite number.
  const rlim_t hard = mine.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(mine.rlim_max, 8192);
  ASSERT_GT(hard, 1024u) << "the test needs a hard limit above 1024";
  // An unprivileged process cannot raise a hard limit again once it has lowered it, so doing this
  // in the test process itself would also bind the tests that run later.
  in_child_ = [hard] {
    rlimit rl{1024, hard};
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  };
  StartFromSample();
  if (HasFatalFailure() || IsSkipped()) return;
  uint64_t soft = 0, got_hard = 0;
  ASSERT_TRUE(OpenFiles(pid_, &soft, &got_hard));
  EXPECT_EQ(got_hard, hard);
  EXPECT_EQ(soft, hard) << "the soft limit stayed at " << soft;
  std::string log_text = ReadFile(log_);
  std::smatch m;
  // Neither side of the pattern can cross a newline, so the match stays within one log line and
  // both values below are read from the same record.
  ASSERT_TRUE(std::regex_search(log_text, m, std::regex("\\{[^\\n]*raised the soft open-files limit[^\\n]*\\}")))
      << Tail(log_text);
  std::string line = m[0].str();
  EXPECT_NE(line.find("\"old_soft\":1024"), std::string::npos) << line;
  EXPECT_NE(line.find("\"new_soft\":" + std::to_string(hard)), std::string::npos) << line;
  ExpectAliveAndStop();
}

}  // namespace
}  // namespace lantix::api
