// `lantix api` as a process on a migrated PostgreSQL database and a real nats-server,
// driven over HTTP by an independent client (python3 with python3-jwt, oathtool and
// zbarimg): the scenario script in testdata checks the login road, MFA, API keys and
// the middleware from outside.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

int FreePort() { return testutil::FreeLoopbackPort(); }

std::string ReadFile(const std::string& path) { return testutil::ReadFileText(path); }

bool Have(const char* tool) { return !testutil::CommandOutput(std::string("command -v ") + tool).empty(); }

class APIProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!db_url_.empty()) testutil::DropTestDatabase(admin_url_, db_url_);
  }

  // Starts the binary; true once it logged that it listens.
  bool Start(const std::string& config, const std::string& admin_password, const std::string& suffix = "") {
    log_ = ::testing::TempDir() + "/api_process_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix + ".log";
    std::ofstream(log_, std::ios::trunc);  // no line of an earlier run may count
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      dup2(fd, 1);
      setenv("LANTIX_ADMIN_PASSWORD", admin_password.c_str(), 1);
      execl(testutil::LantixBinary().c_str(), "lantix", "api", "-c", config.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      if (ReadFile(log_).find("API server listening") != std::string::npos) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // How it ended tells a crash (a signal) from a refused setting when the log is
        // empty; it goes to the log, which every caller shows.
        std::ofstream(log_, std::ios::app) << "\n(the api ended before it listened: "
                                           << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                                   : "exit code " + std::to_string(WEXITSTATUS(status)))
                                           << ")\n";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string admin_url_, db_url_, log_;
  pid_t pid_ = -1;
};

TEST_F(APIProcess, LoginRoadMFAAndAPIKeysOverHTTP) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_BINARY(binary);
  for (const char* tool : {"oathtool", "zbarimg", "/usr/bin/python3"}) {
    if (!Have(tool)) {
      LANTIX_MISSING_PEER() << tool << " is missing";
    }
  }
  admin_url_ = admin_url;
  db_url_ = testutil::CreateTestDatabase(admin_url, "apiproc");
  const std::string admin_password = "Initial-Adm1n!";
  store::MigrateOptions mopts;
  mopts.admin_password = admin_password;
  auto migrated = store::Migrate(db_url_, mopts);
  ASSERT_TRUE(migrated) << migrated.error().message();

  int port = 0;
  const std::string secret = "e2e-signing-key-that-is-32-bytes";
  std::string config = ::testing::TempDir() + "/api_server.yaml";
  // A port found free can be taken by another test's connection before the server
  // binds it: try again on a new port when that is what happened.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    port = FreePort();
    std::ofstream(config) << "database:\n  url: \"" << db_url_ << "\"\n"
                          << "nats:\n  url: \"" << nats_url << "\"\n"
                          << "api:\n  listen: \"127.0.0.1:" << port << "\"\n"
                          << "  cors_origins: [\"https://ui.example.test\"]\n"
                          // The scenario names each phase's client address through a proxy header.
                          << "  trusted_proxies: [\"127.0.0.1\"]\n"
                          << "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                          << "auth:\n  jwt_secret: \"" << secret << "\"\n"
                          << "  bcrypt_cost: 4\n";
    started = Start(config, admin_password);
    if (!started && ReadFile(log_).find("Address already in use") == std::string::npos) break;
  }
  ASSERT_TRUE(started) << ReadFile(log_);
  std::string log_text = ReadFile(log_);
  EXPECT_NE(log_text.find("starting Lantix API server"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find(admin_password), std::string::npos) << "the initial password reached the log";

  std::string script = testutil::SourceDir() + "/internal/api/testdata/api_scenario.py";
  std::string out = testutil::CommandOutput("/usr/bin/python3 " + script + " http://127.0.0.1:" +
                                            std::to_string(port) + " '" + admin_password + "' '" + secret + "' 2>&1");
  EXPECT_NE(out.find("scenario passed"), std::string::npos) << out << "\n--- server log ---\n" << ReadFile(log_);

  // SIGTERM: the listener shuts down within its 5 s and the process ends cleanly.
  auto t0 = std::chrono::steady_clock::now();
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended) << "the api process did not stop within 10 s";
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
  EXPECT_NE(ReadFile(log_).find("received signal, shutting down"), std::string::npos);
  EXPECT_EQ(ReadFile(log_).find(secret), std::string::npos) << "the signing key reached the log";
}

// The websocket hub from outside: nats-server messages reach independent websocket
// clients through `lantix api`, with the area and layer-2 filters, the log ring and
// its endpoint, the connection limits, the close codes and a slow client's resync.
TEST_F(APIProcess, WebSocketHubOverNATS) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_BINARY(binary);
  if (testutil::CommandOutput("/usr/bin/python3 -c 'import websockets, jwt; print(1)' 2>/dev/null").empty()) {
    LANTIX_MISSING_PEER() << "python3-websockets or python3-jwt is missing";
  }
  admin_url_ = admin_url;
  db_url_ = testutil::CreateTestDatabase(admin_url, "apihub");
  store::MigrateOptions mopts;
  mopts.admin_password = "Initial-Adm1n!";
  auto migrated = store::Migrate(db_url_, mopts);
  ASSERT_TRUE(migrated) << migrated.error().message();

  int port = FreePort();
  const std::string secret = "hub-signing-key-that-is-32-bytes";
  std::string config = ::testing::TempDir() + "/api_hub.yaml";
  std::ofstream(config) << "database:\n  url: \"" << db_url_ << "\"\n"
                        << "nats:\n  url: \"" << nats_url << "\"\n"
                        << "api:\n  listen: \"127.0.0.1:" << port << "\"\n"
                        << "  cors_origins: [\"https://ui.example.test\"]\n"
                        << "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                        << "auth:\n  jwt_secret: \"" << secret << "\"\n"
                        << "  bcrypt_cost: 4\n";
  ASSERT_TRUE(Start(config, "Initial-Adm1n!")) << ReadFile(log_);
  for (int i = 0; i < 100 && ReadFile(log_).find("WebSocket hub started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(ReadFile(log_).find("WebSocket hub started"), std::string::npos) << ReadFile(log_);

  // Every client is an account of its own: tokens are honoured only for accounts that
  // exist and are active.
  std::string users = testutil::CommandOutput(
      "psql '" + db_url_ +
      "' -Atq -c \"INSERT INTO app_user (username, role, auth_source) SELECT 'hub-' || g, 'operator', 'oidc' FROM generate_series(1, 300) g "
      "RETURNING id\" | paste -sd, -");
  while (!users.empty() && users.back() == '\n') users.pop_back();
  ASSERT_EQ(std::count(users.begin(), users.end(), ','), 299) << users;
  std::string script = testutil::SourceDir() + "/internal/api/testdata/hub_scenario.py";
  std::string out = testutil::CommandOutput("HUB_USERS=" + users + " /usr/bin/python3 " + script + " http://127.0.0.1:" +
                                            std::to_string(port) + " " + nats_url + " '" + secret +
                                            "' https://ui.example.test 2>&1");
  EXPECT_NE(out.find("hub scenario passed"), std::string::npos) << out << "\n--- server log ---\n"
                                                                 << ReadFile(log_).substr(0, 20000);
  std::string log_text = ReadFile(log_);
  EXPECT_NE(log_text.find("WebSocket connection rejected: per-user limit reached"), std::string::npos);
  EXPECT_NE(log_text.find("dropped messages for slow WebSocket clients"), std::string::npos);
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended) << "the api process did not stop within 10 s";
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log_).substr(0, 20000);
}

// Open terminals per user from outside: an independent websocket client holds ten idle
// terminal websockets of one engineer; the eleventh upgrade is refused with 429 and a
// JSON error naming the bound, another engineer is not affected, and a closed
// terminal frees its slot.
TEST_F(APIProcess, TerminalSessionsPerUserAreBounded) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_BINARY(binary);
  if (testutil::CommandOutput("/usr/bin/python3 -c 'import websockets, jwt; print(1)' 2>/dev/null").empty()) {
    LANTIX_MISSING_PEER() << "python3-websockets or python3-jwt is missing";
  }
  admin_url_ = admin_url;
  db_url_ = testutil::CreateTestDatabase(admin_url, "apiterm");
  store::MigrateOptions mopts;
  mopts.admin_password = "Initial-Adm1n!";
  auto migrated = store::Migrate(db_url_, mopts);
  ASSERT_TRUE(migrated) << migrated.error().message();
  // Two engineers, and one device the terminal may be asked for (never dialled here:
  // the sessions send no authentication message).
  std::string users = testutil::CommandOutput(
      "psql '" + db_url_ +
      "' -Atq -c \"INSERT INTO app_user (username, role, auth_source) VALUES ('term-a', 'engineer', 'oidc'), "
      "('term-b', 'engineer', 'oidc') RETURNING id\" | paste -sd' ' -");
  while (!users.empty() && users.back() == '\n') users.pop_back();
  ASSERT_EQ(std::count(users.begin(), users.end(), ' '), 1) << users;
  std::string device = testutil::CommandOutput(
      "psql '" + db_url_ + "' -Atq -c \"INSERT INTO device (router_id, hostname) VALUES ('10.77.0.1', 'term-dev') "
      "RETURNING id\"");
  ASSERT_FALSE(device.empty());

  const std::string secret = "term-signing-key-that-is-32-byte";
  std::string config = ::testing::TempDir() + "/api_terminal.yaml";
  bool started = false;
  int port = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    port = FreePort();
    std::ofstream(config) << "database:\n  url: \"" << db_url_ << "\"\n"
                          << "nats:\n  url: \"" << nats_url << "\"\n"
                          << "api:\n  listen: \"127.0.0.1:" << port << "\"\n"
                          << "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                          << "auth:\n  jwt_secret: \"" << secret << "\"\n"
                          << "  bcrypt_cost: 4\n";
    started = Start(config, "Initial-Adm1n!");
    if (!started && ReadFile(log_).find("Address already in use") == std::string::npos) break;
  }
  ASSERT_TRUE(started) << ReadFile(log_);
  std::string script = testutil::SourceDir() + "/internal/api/testdata/terminal_limit_scenario.py";
  std::string out = testutil::CommandOutput("/usr/bin/python3 " + script + " http://127.0.0.1:" +
                                            std::to_string(port) + " '" + secret + "' 10.77.0.1 " + users + " 2>&1");
  EXPECT_NE(out.find("terminal limit scenario passed"), std::string::npos) << out << "\n--- server log ---\n"
                                                                          << ReadFile(log_).substr(0, 20000);
  EXPECT_NE(ReadFile(log_).find("SSH proxy denied: open terminal limit reached"), std::string::npos);
}

// Runs limits_scenario.py in one phase against a process whose `api` section adds
// `api_extra` (YAML lines) to the listener and the allowed origin.
void RunLimitsScenario(const std::string& phase, const std::string& api_extra,
                       std::string* admin_url, std::string* db_url, const std::function<bool(const std::string&,
                                                                                           const std::string&)>& start,
                       const std::function<std::string()>& log) {
  const char* url = std::getenv("LANTIX_TEST_DATABASE_URL");
  *admin_url = url;
  *db_url = testutil::CreateTestDatabase(*admin_url, "apilimits");
  const std::string admin_password = "Initial-Adm1n!";
  store::MigrateOptions mopts;
  mopts.admin_password = admin_password;
  auto migrated = store::Migrate(*db_url, mopts);
  ASSERT_TRUE(migrated) << migrated.error().message();
  std::string config = ::testing::TempDir() + "/api_limits_" + phase + ".yaml";
  bool started = false;
  int port = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    port = FreePort();
    std::ofstream(config) << "database:\n  url: \"" << *db_url << "\"\n"
                          << "nats:\n  url: \"" << testutil::NatsURL() << "\"\n"
                          << "api:\n  listen: \"127.0.0.1:" << port << "\"\n"
                          << "  cors_origins: [\"https://ui.example.test\"]\n"
                          << api_extra
                          << "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                          << "auth:\n  jwt_secret: \"limits-signing-key-of-32-bytes!!\"\n"
                          << "  bcrypt_cost: 4\n";
    started = start(config, admin_password);
    if (!started && log().find("Address already in use") == std::string::npos) break;
  }
  ASSERT_TRUE(started) << log();
  std::string script = testutil::SourceDir() + "/internal/api/testdata/limits_scenario.py";
  std::string out = testutil::CommandOutput("/usr/bin/python3 " + script + " http://127.0.0.1:" +
                                            std::to_string(port) + " '" + admin_password + "' " + phase + " 2>&1");
  EXPECT_NE(out.find("limits scenario passed"), std::string::npos) << out << "\n--- server log ---\n"
                                                                   << log().substr(0, 20000);
}

// A hostile client without credentials: bodies over a public route's limit are
// refused while they are being sent (announced or chunked), the limiter and the
// credential check come before any body, a stranger's failed logins lock only the
// stranger's address while 4 times as many spread over addresses still lock the
// account, and with no trusted proxy configured a loopback client's X-Real-IP counts
// for nothing.
TEST_F(APIProcess, BodyLimitsLockoutAndAddressesUnderDefaults) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE(!testutil::LantixBinary().empty()) << "LANTIX_BINARY is not set";
  RunLimitsScenario("default", "", &admin_url_, &db_url_,
                    [this](const std::string& c, const std::string& p) { return Start(c, p); },
                    [this] { return ReadFile(log_); });
}

// The client address comes from X-Real-IP only when the connection is from a
// configured proxy, and only when the header is a bare address; X-Forwarded-For is
// never believed. The sessions and the audit log show what was believed.
TEST_F(APIProcess, ForwardingHeadersOnlyFromConfiguredProxies) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE(!testutil::LantixBinary().empty()) << "LANTIX_BINARY is not set";
  RunLimitsScenario("proxies", "  trusted_proxies: [\"127.0.0.2\"]\n", &admin_url_, &db_url_,
                    [this](const std::string& c, const std::string& p) { return Start(c, p); },
                    [this] { return ReadFile(log_); });
}

// The api refuses to start with a signing key short enough to be found by trying keys
// against one captured token, and says how to make one; the key never reaches the log.
TEST(APICommand, RefusesAJWTSecretUnder32Bytes) {
  LANTIX_REQUIRE_NATS(nats_url);
  if (testutil::LantixBinary().empty()) {
    LANTIX_MISSING_PEER() << "LANTIX_BINARY is not set";
  }
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::string secret;
  };
  const Case cases[] = {{"short-key-of-31-bytes-xxxxxxxxx"}, {""}};
  for (const auto& c : cases) {
    const std::string cfg = dir + "/shortkey.yaml", log = dir + "/shortkey.log";
    {
      std::ofstream out(cfg);
      out << "nats:\n  url: " << nats_url << "\n"
          << "database:\n  url: \"postgres://postgres@127.0.0.1:1/x?connect_timeout=1\"\n"
          << "metrics:\n  enabled: false\n"
          << "auth:\n  jwt_secret: \"" << c.secret << "\"\n";
    }
    int rc = std::system(("'" + testutil::LantixBinary() + "' api --config '" + cfg + "' >'" + log + "' 2>&1").c_str());
    const std::string text = ReadFile(log);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << text;
    if (c.secret.empty()) {
      EXPECT_NE(text.find("auth.jwt_secret is required"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("auth.jwt_secret must be at least 32 bytes (it has 31)"), std::string::npos) << text;
      EXPECT_EQ(text.find(c.secret), std::string::npos) << "the key reached the log";
    }
  }
}

// Ending access from outside, on two api processes sharing one database and one
// nats-server: logout, a revoked session, a password reset, deactivation and demotion
// each end the old cookie at once on the process that made the change and, through the
// bus, on the other; both close the account's websockets.
TEST_F(APIProcess, ChangedAccountsLoseAccessOnEveryProcess) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE(!testutil::LantixBinary().empty()) << "LANTIX_BINARY is not set";
  if (testutil::CommandOutput("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").empty()) {
    LANTIX_MISSING_PEER() << "python3-websockets is missing";
  }
  admin_url_ = admin_url;
  db_url_ = testutil::CreateTestDatabase(admin_url, "apiauth");
  const std::string admin_password = "Initial-Adm1n!";
  store::MigrateOptions mopts;
  mopts.admin_password = admin_password;
  auto migrated = store::Migrate(db_url_, mopts);
  ASSERT_TRUE(migrated) << migrated.error().message();

  auto config_for = [&](int port, int metrics_port, const std::string& name) {
    std::string path = ::testing::TempDir() + "/" + name + ".yaml";
    std::ofstream(path) << "database:\n  url: \"" << db_url_ << "\"\n"
                        << "nats:\n  url: \"" << nats_url << "\"\n"
                        << "api:\n  listen: \"127.0.0.1:" << port << "\"\n"
                        << "  trusted_proxies: [\"127.0.0.1\"]\n"
                        << "metrics:\n  enabled: true\n  listen: \"127.0.0.1:" << metrics_port << "\"\n"
                        << "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                        << "auth:\n  jwt_secret: \"auth-signing-key-that-is-32-byte\"\n"
                        << "  bcrypt_cost: 4\n";
    return path;
  };
  int port_a = FreePort(), metrics_a = FreePort(), port_b = FreePort(), metrics_b = FreePort();
  ASSERT_TRUE(Start(config_for(port_b, metrics_b, "api_auth_b"), admin_password, "_b")) << ReadFile(log_);
  // The fixture watches one process: B runs beside it under its own PID.
  pid_t pid_b = pid_;
  std::string log_b = log_;
  pid_ = -1;
  bool a_started = Start(config_for(port_a, metrics_a, "api_auth_a"), admin_password, "_a");
  if (!a_started) {
    kill(pid_b, SIGKILL);
    waitpid(pid_b, nullptr, 0);
    FAIL() << ReadFile(log_);
  }
  std::string script = testutil::SourceDir() + "/internal/api/testdata/auth_scenario.py";
  std::string out = testutil::CommandOutput(
      "/usr/bin/python3 " + script + " http://127.0.0.1:" + std::to_string(port_a) + " http://127.0.0.1:" +
      std::to_string(port_b) + " http://127.0.0.1:" + std::to_string(metrics_a) + "/metrics '" + admin_password +
      "' 2>&1");
  kill(pid_b, SIGTERM);
  waitpid(pid_b, nullptr, 0);
  EXPECT_NE(out.find("auth scenario passed"), std::string::npos) << out << "\n--- server log (A) ---\n"
                                                                 << ReadFile(log_).substr(0, 20000);
  EXPECT_NE(ReadFile(log_).find("WebSocket connections of a changed account closed"), std::string::npos);
  // Loopback only, plain HTTP, no secure_cookies in the file: said once at start.
  EXPECT_NE(ReadFile(log_).find("cookies are sent without Secure: the API listens on loopback only"),
            std::string::npos);
  EXPECT_NE(ReadFile(log_b).find("WebSocket connections of a changed account closed"), std::string::npos)
      << ReadFile(log_b).substr(0, 20000);
}

}  // namespace
}  // namespace lantix::api
