// The collector factory: which collector each protocol word builds, the refusal of
// any other word, and the same rule through `lantix collector` as a process.
#include "internal/collector/instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/config/collector.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector {
namespace {

// A collector file for `protocol`; the interfaces do not exist, so a run fails at once
// after the collector was built.
std::string CollectorFile(const std::string& protocol) {
  // Only OSPFv3 gets IPv6 link-local interface addresses; all other words, including the refused
  // ones, share the IPv4 form.
  const bool v3 = protocol == "ospfv3";
  // The protocol is quoted so that the empty word and the one with a trailing space reach the
  // loader unchanged.
  std::string y = "collector:\n  id: factory-test\n  network: factory\n  autonomous_system: 65001\n"
                  "  routing_domain: core\n  protocol_instance:\n    protocol: \"" + protocol + "\"\n"
                  "    process_id: 1\n";
  y += "ospf:\n  router_id: 198.18.64.100\n  area: 0.0.0.0\n  interface:\n    name: lxnone0\n";
  y += v3 ? "    ip: fe80::1/64\n    peer: fe80::2\n" : "    ip: 198.18.61.1/30\n    peer: 198.18.61.2\n";
  // Written for every protocol, so one template serves all the words.
  y += "isis:\n  net: 49.0001.1921.6818.0001.00\n  level: level-2\n  interface:\n"
       "    name: lxnone0\n    ip: 198.18.254.1/30\n";
  y += "gre:\n  manage: false\n  local: 198.18.110.1\n  remote: 198.18.110.2\n";
  y += "logging:\n  level: info\n  format: json\n";
  return y;
}

struct WordCase {
  std::string word;
  bool ok;
  // Meaningful only when ok is true; the refused words leave it value-initialised.
  Protocol want;
};

// The refused words include near misses: other capitals, an added hyphen and a trailing space.
// They show that the word is neither folded nor trimmed.
const WordCase kWords[] = {
    {"ospfv2", true, Protocol::kOSPFv2}, {"ospf", true, Protocol::kOSPFv2},  {"", true, Protocol::kOSPFv2},
    {"ospfv3", true, Protocol::kOSPFv3}, {"isis", true, Protocol::kISIS},    {"OSPFv3", false, {}},
    {"ospfv4", false, {}},               {"is-is", false, {}},               {"ospfv3 ", false, {}},
    {"bgp", false, {}},
};

TEST(CollectorFactory, ProtocolWordSelectsCollector) {
  for (const auto& c : kWords) {
    SCOPED_TRACE("protocol \"" + c.word + "\"");
    // Loading has to succeed for the refused words too, so the error checked below comes from New.
    auto cfg = config::LoadCollectorConfigText(CollectorFile(c.word));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto col = New(*cfg, nullptr, logging::Logger());
    if (!c.ok) {
      ASSERT_FALSE(col.has_value());
      EXPECT_EQ(col.error().code(), Code::kInvalid);
      // The quotes are part of the search, so for "ospfv3 " the trailing space must appear in the
      // message as well.
      EXPECT_NE(col.error().message().find("\"" + c.word + "\""), std::string::npos) << col.error().message();
      continue;
    }
    ASSERT_TRUE(col.has_value()) << col.error().message();
    EXPECT_EQ((*col)->protocol(), c.want);
    auto direct = ProtocolFor(c.word);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, c.want);
  }
}

TEST(CollectorFactory, ISISConfigurationErrorsComeBack) {
  auto cfg = config::LoadCollectorConfigText(CollectorFile("isis"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Changed after loading, so the loader does not see the bad address and New is what has to
  // report it.
  cfg->ISIS.Interface.IP = "not-an-address";
  auto col = New(*cfg, nullptr, logging::Logger());
  ASSERT_FALSE(col.has_value());
  EXPECT_NE(col.error().message().find("not-an-address"), std::string::npos) << col.error().message();
}

// Gives an empty string when the file cannot be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `lantix collector -c FILE`: the log line naming the collector it built, and the exit
// status. Every word exits 1 here (the interface does not exist, or the word is refused).
TEST(CollectorCommand, ProtocolWordSelectsCollectorOrExitsWithError) {
  const std::string binary = testutil::LantixBinary();
  if (binary.empty()) {
    LANTIX_MISSING_PEER() << "LANTIX_BINARY is not set; run the tests through scripts/test";
  }
  const std::string dir = ::testing::TempDir();
  for (const auto& c : kWords) {
    SCOPED_TRACE("protocol \"" + c.word + "\"");
    // The process id keeps parallel test processes apart. The words reuse one path, which works
    // because they run in turn and both files are removed after each.
    const std::string cfg_path = dir + "/collector-factory-" + std::to_string(getpid()) + ".yaml";
    const std::string log_path = cfg_path + ".log";
    {
      // The inner block closes the stream, so the file is complete on disk before the child reads
      // it.
      std::ofstream out(cfg_path);
      out << CollectorFile(c.word);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard output and standard error share one open file and its offset, so neither
      // overwrites the other's lines.
      dup2(fd, 1);
      dup2(fd, 2);
      execl(binary.c_str(), binary.c_str(), "collector", "-c", cfg_path.c_str(), "--json",
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and buffered output inherited
      // from the test process, and 127 differs from the expected 1, so a failed start is not taken
      // for a refusal.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Read after the child has ended, so the log is complete.
    const std::string log = ReadAll(log_path);
    ASSERT_TRUE(WIFEXITED(status)) << log;
    // Accepted and refused words both exit with 1, so the log lines below are what tells them
    // apart.
    EXPECT_EQ(WEXITSTATUS(status), 1) << log;
    if (c.ok) {
      // The log carries the canonical name, so both "ospf" and the empty word are expected as
      // "ospfv2".
      const std::string want = std::string("\"protocol\":\"") + std::string(ProtocolName(c.want)) + "\"";
      EXPECT_NE(log.find("starting collector"), std::string::npos) << log;
      EXPECT_NE(log.find(want), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("starting collector"), std::string::npos) << log;
      EXPECT_NE(log.find("invalid collector config"), std::string::npos) << log;
      // The message sits inside a JSON string, where its quotes are escaped: for bgp the log holds
      // unknown protocol \"bgp\" with the backslashes.
      EXPECT_NE(log.find("unknown protocol \\\"" + c.word + "\\\""), std::string::npos) << log;
    }
    ::unlink(cfg_path.c_str());
    ::unlink(log_path.c_str());
  }
}

}  // namespace
}  // namespace lantix::collector
