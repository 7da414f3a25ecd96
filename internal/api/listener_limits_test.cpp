// The api role's listener under connection floods, on the built binary started from
// the sample configuration (see sample_api_test_util.h) with a small bound per
// address: one address past its bound is refused at once while others are served,
// and a process out of descriptors waits instead of spinning, tells each episode once
// and serves again as soon as descriptors are free.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/sample_api_test_util.h"
#include "internal/base/accept_pause.h"
#include "internal/testutil/loopback_conn.h"
#include "internal/testutil/proc_stat.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using sample::ReadFile;
using sample::Tail;
using testutil::ConnectLoopbackFrom;
using testutil::GetStatusFrom;
using testutil::ReadUntilEnded;

constexpr int kBound = 4;
const std::string kHealth = "/api/v1/health";
constexpr std::string_view kPauseLine = "no descriptor free to accept a connection";

class ListenerLimits : public sample::SampleAPI {
 protected:
  void SetUp() override {
    edit_config_ = [](std::string& config) {
      config = std::regex_replace(config, std::regex("max_connections_per_address: \\d+"),
                                  "max_connections_per_address: " + std::to_string(kBound));
    };
  }
  void TearDown() override {
    Release();
    SampleAPI::TearDown();
  }

  uint16_t Port() const { return static_cast<uint16_t>(api_port_); }

  // Opens connections from `from` until one is ended at once (or `most` are open):
  // how many stayed open. They stay in held_.
  int Fill(const std::string& from, int most) {
    int n = 0;
    while (n < most) {
      int fd = ConnectLoopbackFrom(from, Port());
      if (fd < 0) break;
      if (ReadUntilEnded(fd, std::chrono::milliseconds(100)).second) {
        ::close(fd);
        break;
      }
      held_.push_back(fd);
      ++n;
    }
    return n;
  }

  void Release() {
    for (int fd : held_)
      if (fd >= 0) ::close(fd);
    held_.clear();
  }

  int OpenDescriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++n;
    }
    return n;
  }

  // The value of an unlabelled metric on the role's metrics listener; -1 when absent.
  double Metric(const std::string& name) {
    std::smatch m;
    std::string config = ReadFile(config_);
    if (!std::regex_search(config, m, std::regex("metrics:\\s*\\n\\s*enabled: true\\s*\\n\\s*listen: \"127\\.0\\.0\\.1:(\\d+)\"")))
      return -1;
    std::string text = testutil::CommandOutput("curl -s --max-time 5 http://127.0.0.1:" + m[1].str() + "/metrics");
    std::smatch v;
    if (!std::regex_search(text, v, std::regex("\\n" + name + " ([0-9.e+]+)\\n"))) return -1;
    return std::stod(v[1].str());
  }

  std::vector<int> held_;
};

// Past its bound one address's new connections end at once, however many it tries,
// while another address is answered; its places come back when it lets go.
TEST_F(ListenerLimits, OneAddressPastItsBoundIsRefusedWhileOthersAreServed) {
  StartFromSample();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_EQ(Fill("127.0.0.2", kBound + 10), kBound);
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectLoopbackFrom("127.0.0.2", Port());
    ASSERT_GE(fd, 0);
    auto [text, ended] = ReadUntilEnded(fd, std::chrono::seconds(2));
    ::close(fd);
    ASSERT_TRUE(ended) << "connection " << i << " past the bound was kept";
    EXPECT_EQ(text, "") << "connection " << i << " past the bound was answered";
    if (i % 20 == 0) {
      EXPECT_EQ(GetStatusFrom("127.0.0.3", Port(), kHealth, std::chrono::seconds(5)), 200) << "at attempt " << i;
    }
  }
  // The held connections are served.
  ASSERT_TRUE(testutil::SendAll(held_[0], "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto [answer, ended] = ReadUntilEnded(held_[0], std::chrono::seconds(5));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  Release();
  // Their places come back: the address holds its whole bound again.
  int again = 0;
  for (int i = 0; i < 50 && again < kBound; ++i) {
    again += Fill("127.0.0.2", kBound - again);
    if (again < kBound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(again, kBound);
  EXPECT_EQ(Fill("127.0.0.2", 1), 0);
  Release();
  ExpectAliveAndStop();
}

// With every descriptor taken by connections from many addresses the process waits
// between accepts (little CPU while they are held), logs and counts each episode
// once, and answers again once they are released. Within an episode a descriptor is
// freed for a moment several times (a held connection closed, another opened in its
// place): each lets one queued connection through and the next accept fails again,
// which is still the same episode.
TEST_F(ListenerLimits, OutOfDescriptorsWaitsAndRecovers) {
  StartFromSample();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_EQ(GetStatusFrom("127.0.0.3", Port(), kHealth, std::chrono::seconds(10)), 200);
  // Room for a few dozen more descriptors than the process uses now.
  const int in_use = OpenDescriptors();
  ASSERT_GT(in_use, 0);
  rlimit lim{static_cast<rlim_t>(in_use + 40), static_cast<rlim_t>(in_use + 40)};
  rlimit old{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old), 0);
  lim.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  const std::string request = "GET " + kHealth + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto lines = [&] {
    std::string log = ReadFile(log_);
    size_t n = 0;
    for (size_t at = log.find(kPauseLine); at != std::string::npos; at = log.find(kPauseLine, at + 1)) ++n;
    return n;
  };
  // Each held connection has sent a request: one the listener accepted answers it and
  // stays open (kept alive), one still queued is silent.
  std::vector<std::string> from;
  auto open = [&](const std::string& addr) {
    int fd = ConnectLoopbackFrom(addr, Port());
    if (fd < 0 || !testutil::SendAll(fd, request)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    held_.push_back(fd);
    from.push_back(addr);
    return true;
  };
  auto answered = [&](size_t i) {
    pollfd p{held_[i], POLLIN, 0};
    return held_[i] >= 0 && ::poll(&p, 1, 0) == 1;
  };
  auto count_answered = [&] {
    int n = 0;
    for (size_t i = 0; i < held_.size(); ++i) n += answered(i);
    return n;
  };

  constexpr int kFreedMoments = 4;
  const long hz = ::sysconf(_SC_CLK_TCK);
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE("episode " + std::to_string(episode));
    from.clear();
    // kBound from each address, well past the room; the last ones wait in the queue.
    for (int a = 1; a <= 20; ++a)
      for (int i = 0; i < kBound; ++i) ASSERT_TRUE(open("127.0.1." + std::to_string(a)));
    // Until the listener has met the limit (the metrics listener cannot answer now).
    for (int i = 0; i < 200 && lines() < static_cast<size_t>(episode); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(lines(), static_cast<size_t>(episode)) << "the listener never met the limit";
    // Settled: the connections accepted before the limit have their answers.
    int accepted = count_answered();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int now = count_answered();
      if (now == accepted && i >= 4) break;
      accepted = now;
    }
    ASSERT_GT(accepted, 0);
    ASSERT_LT(accepted, static_cast<int>(held_.size())) << "nothing is queued";

    // Free one descriptor for a moment: close one answered connection; the queued one
    // the listener takes with it answers. Another is opened in its place, so the
    // queue stays. Tried again when something else of the process took the
    // descriptor first.
    int freed = 0;
    for (int attempt = 0; attempt < 4 * kFreedMoments && freed < kFreedMoments; ++attempt) {
      size_t victim = 0;
      while (victim < held_.size() && !answered(victim)) ++victim;
      ASSERT_LT(victim, held_.size());
      ::close(held_[victim]);
      held_[victim] = -1;
      ASSERT_TRUE(open(from[victim]));
      int before = accepted - 1;
      for (int i = 0; i < 40 && count_answered() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      accepted = count_answered();
      if (accepted > before) ++freed;
    }
    ASSERT_EQ(freed, kFreedMoments) << "no queued connection was taken when a descriptor was freed";

    long before = testutil::ProcessCPUTicks(pid_);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long used = testutil::ProcessCPUTicks(pid_) - before;
    // A spin takes a whole core (2 s in 2 s); waiting between accepts a few ticks.
    EXPECT_LT(used, hz / 2) << "CPU ticks used in 2 s while out of descriptors (" << hz << " a second)";
    Release();
    auto released = std::chrono::steady_clock::now();
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
      status = GetStatusFrom("127.0.0.3", Port(), kHealth, std::chrono::seconds(2));
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200) << "not served after the descriptors were released";
    std::cout << "episode " << episode << ": " << used << " CPU ticks (" << hz << " a second) in 2 s held; served "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count()
              << " ms after the release\n";
    EXPECT_EQ(Metric("lantix_api_accept_pauses_total"), episode);
    // One line for the episode, not one for each of its refused attempts nor for each
    // moment a descriptor was free.
    EXPECT_EQ(lines(), static_cast<size_t>(episode)) << Tail(ReadFile(log_), 4000);
    // Served without a shortage for longer than the listener waits before it calls
    // the next shortage a new episode.
    std::this_thread::sleep_for(kShortageQuiet + std::chrono::milliseconds(500));
  }
  ExpectAliveAndStop();
}

}  // namespace
}  // namespace lantix::api
