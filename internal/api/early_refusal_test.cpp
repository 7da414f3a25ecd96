// The api role as it ships (see sample_api_test_util.h) against callers it must turn
// away before their work costs anything: requests with forged, expired, unknown or
// insufficient credentials are answered before their bodies are read
// (testdata/early_refusal.py), and a flood of failed sign-ins from many addresses of a
// few networks is held to a few password checks at a time while a sign-in from
// another network goes through, also when the flood comes from fresh networks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "internal/api/sample_api_test_util.h"
#include "internal/ldapauth/slapd_test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using sample::Quote;
using sample::ReadFile;
using sample::Tail;

class EarlyRefusal : public sample::SampleAPI {
 protected:
  void SetUp() override {
    edit_config_ = [this](std::string& config) {
      config = std::regex_replace(config, std::regex("restore_staging_dir: \\S+"),
                                  "restore_staging_dir: " + dir_ + "/staging");
      if (trust_loopback_) {
        const std::string before = config;
        config = std::regex_replace(config, std::regex("trusted_proxies: \\[\\]"), "trusted_proxies: [127.0.0.1/32]");
        if (config == before) ADD_FAILURE() << "the sample has no empty trusted_proxies to replace";
      }
    };
  }
  bool trust_loopback_ = false;

  // The sample's login_hash_concurrency.
  std::string HashSlots() const {
    std::smatch m;
    std::string config = ReadFile(config_);
    return std::regex_search(config, m, std::regex("login_hash_concurrency: (\\d+)")) ? m[1].str() : "4";
  }

  // Runs the client in `mode`; checks it reports "<what> passed" and that the process
  // is still up after it.
  void RunClient(const std::string& mode, const std::string& what) {
    StartFromSample();
    if (HasFatalFailure() || IsSkipped()) return;
    std::filesystem::create_directories(dir_ + "/staging");
    std::string script = testutil::SourceDir() + "/internal/api/testdata/early_refusal.py";
    std::string env = "ER_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
                      " ER_PID=" + std::to_string(pid_) + " ER_ADMIN_PASSWORD=" + Quote(admin_password_) +
                      " ER_STAGING=" + Quote(dir_ + "/staging") +
                      " ER_JWT_SECRET=" + Quote("route-sweep-signing-key-of-32-bytes!") +
                      " ER_HASH_SLOTS=" + HashSlots();
    std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " " + mode + " 2>&1");
    std::cout << out;
    EXPECT_NE(out.find("\n" + what + " passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
    ExpectAliveAndStop();
  }
};

// Each credential form that does not hold (a forged, expired or wrongly signed access
// token, an unknown API key, a read-only key on a write, a bad SCIM bearer token, a
// role below the route's) is answered 401 or 403 while the body is still unsent,
// with the api's memory flat across 50 stalled connections per case and nothing in
// the restore staging directory; the group and SCIM limiters still come first, the
// read-only refusal is audited, and valid credentials still get their bodies read and
// spooled.
TEST_F(EarlyRefusal, BadCredentialsAreAnsweredBeforeTheBody) {
  RunClient("credentials", "early refusal");
}

// Failed sign-ins with unknown names from 2,000 addresses of eight /24 networks (at
// most 5 from each, within the per-address limiter), 64 at a time, at the sample's
// bcrypt cost 12: past the hashing bound they are answered with the limiter's 429 at
// once, the process spends a few cores on them, and the administrator signs in from
// another network while the flood runs.
TEST_F(EarlyRefusal, FailedSignInFloodIsHeldToTheHashingBound) {
  RunClient("signins", "sign-in flood");
}

// A flood of failed sign-ins through a trusted proxy naming a fresh IPv6 network (and
// /48) for each attempt, so that every waiting place is taken by a network that never
// signed in: the administrator, whose network signed in before the flood, signs in
// five times during it, each answered 200 (its check granted within the 3 s wait); the
// flood gets 401 or the 429 of the bound with Retry-After "60".
TEST_F(EarlyRefusal, ANetworkThatSignedInBeforeIsNotKeptOutByFreshNetworks) {
  trust_loopback_ = true;
  RunClient("networks", "sign-in flood from fresh networks");
}

// An operator signs in from 55 /16s through a trusted proxy, then a flood of failing
// sign-ins for fresh names comes from those networks: the administrator, from its own
// network that signed in before, signs in 5 times during it, 5 of 5 answered 200 and
// none 429, while the flood is refused at the bound.
TEST_F(EarlyRefusal, AnAccountsNetworksLetNoFloodBeforeTheAdministrator) {
  trust_loopback_ = true;
  RunClient("operator_networks", "sign-in flood from an operator's networks");
}

// The api started on 2 cores (its workers and waiting places sized for them): a flood
// from fresh networks keeps every check busy, and the administrator, from a network
// that signed in before, gets 5 of 5 sign-ins answered 200, none 429.
TEST_F(EarlyRefusal, TwoCoresStillHavePlacesToWait) {
  trust_loopback_ = true;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  static cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  ASSERT_EQ(CPU_COUNT(&two), 2) << "the test needs 2 cores to pin the api to";
  // In the child before it runs the binary, as taskset does: the api sizes its workers
  // by the cores it may run on when it starts.
  in_child_ = [] { (void)sched_setaffinity(0, sizeof two, &two); };
  RunClient("two_cores", "sign-in flood on 2 cores");
}

// ---- The known networks across a restart and under many spellings of one account.

class EarlyRefusalKnown : public EarlyRefusal {
 protected:
  void TearDown() override {
    EarlyRefusal::TearDown();
    slapd_.Stop();
  }

  // Runs the client in `mode` against the running api; true when it reports "<what> passed".
  bool Client(const std::string& mode, const std::string& what, const std::string& more_env = "") {
    std::filesystem::create_directories(dir_ + "/staging");
    std::string script = testutil::SourceDir() + "/internal/api/testdata/early_refusal.py";
    std::string env = "ER_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
                      " ER_PID=" + std::to_string(pid_) + " ER_ADMIN_PASSWORD=" + Quote(admin_password_) +
                      " ER_STAGING=" + Quote(dir_ + "/staging") +
                      " ER_JWT_SECRET=" + Quote("route-sweep-signing-key-of-32-bytes!") +
                      " ER_HASH_SLOTS=" + HashSlots() + more_env;
    std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " " + mode + " 2>&1");
    std::cout << out;
    const bool passed = out.find("\n" + what + " passed") != std::string::npos;
    EXPECT_TRUE(passed) << "--- server log ---\n" << Tail(ReadFile(log_));
    return passed;
  }

  // Stops the api (SIGTERM, a clean exit) and starts it again on the same database and
  // configuration, with a log of its own.
  void Restart() {
    ExpectAliveAndStop();
    if (HasFatalFailure()) return;
    log_ = dir_ + "/api-restarted.log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      dup2(fd, 1);
      execl(binary_.c_str(), "lantix", "api", "-c", config_.c_str(), nullptr);
      _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(log_).find("API server listening") == std::string::npos) {
      int status = 0;
      ASSERT_NE(waitpid(pid_, &status, WNOHANG), pid_) << "the restarted api ended:\n" << ReadFile(log_);
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the restarted api did not listen:\n" << ReadFile(log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ldapauth::testing::Slapd slapd_;
};

// The administrator signs in from its network, the api is restarted, and with no
// sign-in since a flood of failing sign-ins from fresh networks comes: the restarted
// api rebuilt the known pairs from the audit log, so the administrator from that
// network gets 5 of 5 sign-ins answered 200, none 429.
TEST_F(EarlyRefusalKnown, AfterARestartANetworkThatSignedInBeforeIsStillKnown) {
  trust_loopback_ = true;
  StartFromSample();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(Client("before_restart", "signed in before the restart"));
  Restart();
  if (HasFatalFailure()) return;
  std::smatch m;
  const std::string log = ReadFile(log_);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"re("message":"sign-in turns remember the networks signed in from before"[^\n]*"pairs":(\d+))re")))
      << log;
  EXPECT_GE(std::stoi(m[1].str()), 1);
  Client("after_restart", "sign-in flood after a restart");
  ExpectAliveAndStop();
}

// One directory account (a real slapd) signs in under 4,096 spellings of its name from
// as many networks: they are one account of at most 8 networks, so the administrator's
// pair stays known and it gets 5 of 5 sign-ins under a flood from fresh networks.
TEST_F(EarlyRefusalKnown, ManySpellingsOfOneDirectoryAccountLeaveTheAdministratorKnown) {
  trust_loopback_ = true;
  const std::string why = slapd_.Start();
  if (!why.empty()) {
    LANTIX_MISSING_PEER() << why;
  }
  StartFromSample();
  if (HasFatalFailure() || IsSkipped()) return;
  Client("directory_spellings", "one account's spellings", " ER_LDAP_URL=" + Quote(slapd_.LDAPURL()));
  ExpectAliveAndStop();
}

}  // namespace
}  // namespace lantix::api
