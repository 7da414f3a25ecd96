// The api role as it ships, for the tests that drive the built binary: `lantix api`
// started from the sample server configuration (testdata/config/server.yaml, its
// variables set and its listen addresses moved to free loopback ports, nothing else
// changed unless a test says so) on a freshly migrated database of scripts/test's
// PostgreSQL and a real nats-server.
//
// The sample names its database ("lantix"), its user and its port: a test reaches the
// test server through a socket directory of its own that answers on the sample's port,
// and makes a database and a user of its own, named for its process, so that such
// tests run beside each other; those two lines of the sample are the only ones it
// changes besides the listen addresses.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/testutil.h"
#include "vsdx/vsdxfile.h"

namespace lantix::api::sample {

namespace fs = std::filesystem;

inline int FreePort() { return testutil::FreeLoopbackPort(); }

inline std::string ReadFile(const std::string& path) { return testutil::ReadFileText(path); }

// The end of a log, where a failure is.
inline std::string Tail(const std::string& s, size_t n = 20000) { return s.size() <= n ? s : s.substr(s.size() - n); }

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The sample configuration with each listen address replaced by a free loopback
// port; every other line as it stands. Empty when a listen key is not found once.
inline std::string SampleWithFreePorts(std::string* why) {
  std::string sample = ReadFile(testutil::SourceDir() + "/testdata/config/server.yaml");
  std::vector<int> taken;
  for (const char* key : {"listen", "listen_address", "metrics_listen"}) {
    std::regex line(std::string("^(\\s*") + key + ":\\s*)(\"[^\"]*\"|\\S+)(.*)$", std::regex::multiline);
    std::string::difference_type n = std::distance(std::sregex_iterator(sample.begin(), sample.end(), line),
                                                   std::sregex_iterator());
    int want = std::string(key) == "listen" ? 2 : 1;  // api.listen and metrics.listen
    if (n != want) {
      *why = std::string("the sample has ") + std::to_string(n) + " lines of " + key + ", expected " +
             std::to_string(want);
      return "";
    }
    std::string out;
    auto begin = std::sregex_iterator(sample.begin(), sample.end(), line);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += sample.substr(last, it->position() - last);
      // Two probes one after the other often get the same port back: each listen
      // address gets one the others do not have.
      int port = FreePort();
      while (std::find(taken.begin(), taken.end(), port) != taken.end()) port = FreePort();
      taken.push_back(port);
      out += (*it)[1].str() + "\"127.0.0.1:" + std::to_string(port) + "\"" + (*it)[3].str();
      last = it->position() + it->length();
    }
    out += sample.substr(last);
    sample = out;
  }
  return sample;
}

class SampleAPI : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAPI();
    if (!admin_url_.empty()) {
      Psql(admin_url_, "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
      Psql(admin_url_, "DROP ROLE IF EXISTS " + db_name_);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string Psql(const std::string& url, const std::string& sql) {
    return Trim(testutil::CommandOutput("PGOPTIONS='-c client_min_messages=warning' psql " + Quote(url) + " -v ON_ERROR_STOP=1 -Atqc " + Quote(sql) + " 2>&1"));
  }

  void StopAPI() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Everything up to a listening `lantix api`; failures are test failures.
  void StartFromSample() {
    LANTIX_REQUIRE_DATABASE(admin_url);
    LANTIX_REQUIRE_NATS(nats_url);
    LANTIX_REQUIRE_BINARY(binary);
    for (const char* tool : {"psql", "/usr/bin/python3", "rsvg-convert"}) LANTIX_REQUIRE_TOOL(tool);
    LANTIX_REQUIRE(testutil::CommandOutput("/usr/bin/python3 -c 'import jsonschema; print(1)' 2>/dev/null") == "1\n")
        << "python3-jsonschema is not installed (scripts/deps installs it)";
    admin_url_ = admin_url;
    nats_url_ = nats_url;
    binary_ = binary;
    dir_ = ::testing::TempDir() + "/route-sweep-" + std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/sock");

    // The test server's socket under the sample's port number, in a directory of our own.
    std::string sockets = Psql(admin_url_, "SHOW unix_socket_directories");
    std::string port = Psql(admin_url_, "SHOW port");
    sockets = sockets.substr(0, sockets.find(','));
    ASSERT_FALSE(sockets.empty()) << "the test server has no socket directory";
    std::error_code ec;
    fs::create_symlink(sockets + "/.s.PGSQL." + port, dir_ + "/sock/.s.PGSQL.5432", ec);
    ASSERT_FALSE(ec) << ec.message();

    // The test's user and database, made afresh.
    ASSERT_EQ(Psql(admin_url_, "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)"), "");
    ASSERT_EQ(Psql(admin_url_, "DROP ROLE IF EXISTS " + db_name_), "");
    ASSERT_EQ(Psql(admin_url_, "CREATE ROLE " + db_name_ + " LOGIN PASSWORD '" + db_password_ + "'"), "");
    ASSERT_EQ(Psql(admin_url_, "CREATE DATABASE " + db_name_ + " OWNER " + db_name_), "");
    db_url_ = "postgres://" + db_name_ + ":" + db_password_ + "@/" + db_name_ + "?host=" + dir_ + "/sock&sslmode=disable";

    // The stencil the icon-pack rows upload: a drawing's masters without its pages.
    auto drawing = vsdx::VisioFile::OpenBytes(ReadFile(testutil::SourceDir() + "/testdata/vsdx/testfile1.vsdx"));
    ASSERT_TRUE(drawing) << drawing.error().message();
    while (!(*drawing)->Pages.empty()) (*drawing)->RemovePageByIndex(0);
    auto stencil = (*drawing)->SaveVsdxBytes();
    ASSERT_TRUE(stencil) << stencil.error().message();
    std::ofstream(dir_ + "/stencil.vssx", std::ios::binary) << *stencil;

    setenv("LANTIX_DB_HOST", (dir_ + "/sock").c_str(), 1);
    setenv("LANTIX_DB_PASSWORD", db_password_.c_str(), 1);
    unsetenv("LANTIX_DB_SSLMODE");
    setenv("LANTIX_NATS_URL", nats_url_.c_str(), 1);
    unsetenv("LANTIX_NATS_TOKEN");
    setenv("LANTIX_JWT_SECRET", "route-sweep-signing-key-of-32-bytes!", 1);
    setenv("LANTIX_ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", 1);
    setenv("LANTIX_ADMIN_PASSWORD", admin_password_.c_str(), 1);

    std::string migrated = testutil::CommandOutput(Quote(binary_) + " migrate --db-url " + Quote(db_url_) +
                                                   " 2>&1; echo rc=$?");
    ASSERT_NE(migrated.find("rc=0"), std::string::npos) << migrated;

    // A probed port is free only at the moment it was probed: another test's client may
    // take it as its own source port before the api listens, so a start that lost its
    // port is tried again on fresh ones.
    for (int attempt = 1;; ++attempt) {
      std::string why;
      std::string config = SampleWithFreePorts(&why);
      ASSERT_FALSE(config.empty()) << why;
      for (const char* key : {"user", "name"}) {
        std::regex line(std::string("^(  ") + key + ": )lantix$", std::regex::multiline);
        ASSERT_TRUE(std::regex_search(config, line)) << "the sample's database has no line \"" << key << ": lantix\"";
        config = std::regex_replace(config, line, "$1" + db_name_);
      }
      if (edit_config_) edit_config_(config);
      config_ = dir_ + "/server.yaml";
      std::ofstream(config_) << config;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(config, m, std::regex("api:\\s*\\n\\s*listen: \"127\\.0\\.0\\.1:(\\d+)\"")));
      api_port_ = std::stoi(m[1].str());

      log_ = dir_ + "/api.log";
      pid_ = fork();
      if (pid_ == 0) {
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        dup2(fd, 1);
        if (in_child_) in_child_();
        execl(binary_.c_str(), "lantix", "api", "-c", config_.c_str(), nullptr);
        _exit(127);
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (ReadFile(log_).find("API server listening") == std::string::npos) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          if (attempt < 5 && ReadFile(log_).find("Address already in use") != std::string::npos) break;
          // How it ended tells a crash (a signal) from a refused setting (its exit code
          // and message) when the log is empty.
          FAIL() << "lantix api ended before it listened ("
                 << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                         : "exit code " + std::to_string(WEXITSTATUS(status)))
                 << "):\n"
                 << ReadFile(log_);
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "lantix api did not listen within 60 s:\n"
                                                           << ReadFile(log_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) return;
    }
  }

  // What a script driving the running api is told: where it answers, its process, the
  // administrator's password, the route table, the database, the bus, the sources, a
  // scratch directory and the server's log.
  std::string SweepEnv() const {
    return "SWEEP_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
           " SWEEP_PID=" + std::to_string(pid_) + " SWEEP_ADMIN_PASSWORD=" + Quote(admin_password_) +
           " SWEEP_ROUTES=" + Quote(testutil::SourceDir() + "/internal/api/testdata/routes.tsv") +
           " SWEEP_DB_URL=" + Quote(db_url_) + " SWEEP_NATS_URL=" + Quote(nats_url_) +
           " SWEEP_SOURCE_DIR=" + Quote(testutil::SourceDir()) + " SWEEP_WORK=" + Quote(dir_) +
           " SWEEP_LOG=" + Quote(log_);
  }

  // The process answered everything and is still running; then it stops cleanly.
  void ExpectAliveAndStop() {
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "lantix api ended:\n" << Tail(ReadFile(log_));
    kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ended) << "lantix api did not stop within 15 s of SIGTERM";
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Tail(ReadFile(log_));
  }

  // Set before StartFromSample: a change to the configuration text (the sample with
  // its free ports), and what the child does before it runs the binary (only
  // async-signal-safe calls).
  std::function<void(std::string&)> edit_config_;
  std::function<void()> in_child_;
  std::string admin_url_, nats_url_, binary_, dir_, db_url_, config_, log_;
  // The database and its user: the sample's name and the process's, one per test process.
  const std::string db_name_ = "lantix_" + std::to_string(getpid());
  const std::string db_password_ = "sweep-db-Passw0rd";
  const std::string admin_password_ = "Sweep-initial-Adm1n!";
  int api_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace lantix::api::sample
