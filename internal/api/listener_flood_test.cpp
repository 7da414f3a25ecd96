// The api role's listener under floods of connections and of open requests, on the
// built binary started from the sample configuration with CI's sizes
// (testdata/listener_flood.py): the process runs with an open-files limit of 1,024
// and holds more idle connections than that, readers loop on the API document, an
// answer is larger than the unsent budget, twelve graphs whose work passes the heavy
// estimate run within the heavy budget, heavy clients leave with a byte unread (or
// more than is kept), and writes queue on one held row. Sign-in, /health and the
// reads of others answer 200 throughout, each while the flood it stands beside is
// still there (its requests unanswered, its connections open, the row held): the
// verdicts read answers and events, not the machine's time. Slow connections of every
// kind hold the bound, renewed as they are ended, and sign-in, /health and /version
// from fresh connections are still answered; slow heavy uploads as many as the heavy
// workers leave another user's heavy request its answer, and the bodies' budget
// refuses an upload unread.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <iostream>
#include <regex>
#include <string>

#include "internal/api/sample_api_test_util.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using sample::Quote;
using sample::ReadFile;
using sample::Tail;

class ListenerFlood : public sample::SampleAPI {
 protected:
  void SetUp() override {
    edit_config_ = [](std::string& config) {
      const std::pair<const char*, const char*> settings[] = {
          {"heavy_workers", "12"},        {"heavy_wait_ms", "1000"},       {"store_workers", "8"},
          {"heavy_memory_budget", "134217728"}, {"heavy_request_estimate", "8388608"},
          {"unsent_bytes_budget", "1000000"}, {"write_stall_seconds", "2"}, {"descriptor_reserve", "256"},
          {"body_bytes_budget", "4194304"}};
      for (const auto& [key, value] : settings)
        config = std::regex_replace(config, std::regex(std::string("\\n  ") + key + ": \\d+"),
                                    std::string("\n  ") + key + ": " + value);
    };
    // The api alone runs under the small limit, soft and hard as `prlimit --nofile=1024`
    // sets them (a role raises its soft limit to the hard one); the clients keep the
    // test's.
    in_child_ = [] {
      rlimit files{.rlim_cur = 1024, .rlim_max = 1024};
      ::setrlimit(RLIMIT_NOFILE, &files);
    };
  }

  void Run(const std::string& modes) {
    StartFromSample();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& key : {"unsent_bytes_budget: 1000000", "heavy_workers: 12", "store_workers: 8",
                            "heavy_memory_budget: 134217728", "heavy_request_estimate: 8388608",
                            "body_bytes_budget: 4194304", "body_min_bytes_per_second: 4096"})
      ASSERT_NE(ReadFile(config_).find(key), std::string::npos) << "the sample has no " << key;
    std::string limits = ReadFile("/proc/" + std::to_string(pid_) + "/limits");
    ASSERT_TRUE(std::regex_search(limits, std::regex(R"(Max open files\s+1024\s)"))) << limits;
    std::string script = testutil::SourceDir() + "/internal/api/testdata/listener_flood.py";
    std::string env = SweepEnv();
    std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " " + modes + " 2>&1");
    std::cout << out;
    EXPECT_NE(out.find("\n" + modes + " passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
    ExpectAliveAndStop();
  }
};

TEST_F(ListenerFlood, ConnectionsDocumentReadersAndHeldRows) {
  Run("unsent,graphs,abandoned,rowlock,document,idle");
}

TEST_F(ListenerFlood, SlowConnectionsAndUploads) { Run("slow,uploads"); }

// One operator's uploads fill its part of the bodies' budget: the admin's upload is
// still read (201); and a stranger's idle connections at the bound leave an upload
// above the body floor its whole read limit (201 after some 45 s of sending).
TEST_F(ListenerFlood, OneCallersBodiesAndAStrangersIdleSocketsLeaveOthersUploads) {
  Run("caller_bodies,crowded_upload");
}

}  // namespace
}  // namespace lantix::api
