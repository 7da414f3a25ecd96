// The api role's listener under the loads that once stopped the whole API, on the
// built binary started from the sample configuration with short settings
// (testdata/listener_load.py): non-reading streams, non-reading readers of a large
// answer, and many heavy requests at once. Health, version and sign-in answer 200
// while the api still holds the load, the process stays within its memory budgets,
// and every request is answered or closed by the api.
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

class ListenerLoad : public sample::SampleAPI {
 protected:
  void SetUp() override {
    edit_config_ = [this](std::string& config) {
      std::vector<std::pair<std::string, std::string>> settings = {
          {"stream_workers", "4"},          {"heavy_workers", "4"},
          {"heavy_memory_budget", "805306368"}, {"heavy_request_estimate", "268435456"},
          {"heavy_wait_ms", "1000"},        {"unsent_bytes_budget", "134217728"},
          {"write_stall_seconds", "2"},
          // The loads are one user's: the checks count on each kind's whole share, not
          // on the part one caller may hold beside others.
          {"caller_share_percent", "100"}};
      for (const auto& [key, value] : more_) {
        for (auto& s : settings)
          if (s.first == key) s.second = value;
      }
      for (const auto& [key, value] : settings)
        config = std::regex_replace(config, std::regex(std::string("\\n  ") + key + ": \\d+"),
                                    std::string("\n  ") + key + ": " + value);
    };
  }
  // Settings of one test in place of the fixture's.
  std::vector<std::pair<std::string, std::string>> more_;

  void Run(const std::string& modes) {
    StartFromSample();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& key : {"stream_workers: 4", "write_stall_seconds: 2", "unsent_bytes_budget: 134217728"})
      ASSERT_NE(ReadFile(config_).find(key), std::string::npos) << "the sample has no " << key;
    std::string script = testutil::SourceDir() + "/internal/api/testdata/listener_load.py";
    std::string env = SweepEnv();
    std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " " + modes + " 2>&1");
    std::cout << out;
    EXPECT_NE(out.find("\n" + modes + " passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
    ExpectAliveAndStop();
  }
};

// 40 non-reading streams, then 200 non-reading readers of the chain's graph, then 16
// visio exports of the chain at once, then stalled and slow readers of a streamed list
// beside writes queued on a locked row.
TEST_F(ListenerLoad, StalledClientsAndHeavyWorkLeaveTheLanesFree) {
  Run("streams,readers,heavy,evpn");
}

// 16 request bodies of 19.8 MB at once, of every shape, beside 40 readers of the
// largest drawing a client makes of a 20,000-router network: each answered (none
// reset), /health answering throughout.
TEST_F(ListenerLoad, LargeBodiesAndDrawingReadersAreEachAnswered) {
  Run("bodies");
}

}  // namespace
}  // namespace lantix::api

namespace lantix::api {
namespace {

// One user's non-reading streams past the stream workers and their line, then one
// user's heavy requests past the heavy workers and their line, with each caller's part
// at the sample's half: another user's stream and heavy request are answered 200, the
// first user's excess 429. Heavy requests wait for a worker and room up to 30 s here
// (within the clients' minute), so that the other user's wait is judged by its answer
// alone.
TEST_F(ListenerLoad, OneCallersStreamsAndHeavyWorkLeaveAnotherUsersTheirTurn) {
  more_ = {{"caller_share_percent", "50"}, {"heavy_wait_ms", "30000"}};
  Run("fair_streams,fair_heavy");
}

}  // namespace
}  // namespace lantix::api
