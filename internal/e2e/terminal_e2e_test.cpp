// The device terminal end to end: `lantix api` as a process, an independent websocket
// client (python3-websockets) as the browser, and real devices in a network and mount
// namespace: OpenSSH's sshd with RSA and Ed25519 host keys and a PAM user, a second
// sshd that speaks only group1-sha1, 3des-cbc, hmac-sha1 and ssh-rsa, and inetutils
// telnetd under socat on an address whose port 22 refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/e2e/bmp_sender.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/terminal/dial.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMain = "198.18.62.2";
constexpr const char* kLegacyAddr = "198.18.62.3";
constexpr const char* kLegacyRouterID = "10.62.1.3";  // dialled at its management address
constexpr const char* kTelnet = "198.18.62.4";
constexpr const char* kUser = "lxuser";
constexpr const char* kPassword = "lab-pass-62";
// Goes to the API as its encryption_key and to the scenario script as "key", so both work with the
// same one.
constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// A file that cannot be opened gives an empty string and no error, so this can be used freely in
// failure messages.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Strips newlines and spaces at the end only. Command output ends in a newline, which would spoil
// the password hash in the shadow line and the length check on user ids.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "command -v" accepts names looked up in PATH as well as absolute paths, and prints nothing for a
// tool it cannot find.
bool Have(const std::string& what) {
  return !testutil::CommandOutput("command -v " + what + " 2>/dev/null").empty();
}

// "SHA256:..." of a public key file, as ssh-keygen prints it.
std::string Fingerprint(const std::string& pub) {
  // ssh-keygen prints the key size, the fingerprint, the comment and the type, so the second word
  // is taken. With no output the result is empty.
  std::string out = testutil::CommandOutput("ssh-keygen -E sha256 -lf " + pub);
  std::istringstream in(out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// Probes with a real connection that is closed at once, every attempt limited to 500 ms and the
// whole wait to 15 s. On the telnet address a probe also makes socat fork a child for a moment.
bool WaitListening(const std::string& host, int port) {
  return WaitUntil(
      [&] {
        auto fd = terminal::DialTCP(Context::Background(), host, port, 500ms);
        if (!fd) return false;
        ::close(*fd);
        return true;
      },
      15s);
}

class TerminalLab : public ::testing::Test {
 protected:
  // Runs after an ASSERT has left the test early too, so daemons handed to daemons_ by then are
  // still stopped.
  void TearDown() override {
    for (auto& p : daemons_) p->Stop();
    daemons_.clear();
  }

  // sshd in the node's namespace with the lab's passwd, shadow, group and PAM files
  // bound over the host's (a mount namespace of its own).
  std::unique_ptr<Process> StartSSHD(Lab& lab, const std::string& name, const std::string& config) {
    // The passwd, shadow, group and pam-sshd files must already be in the node's directory. A
    // second call with the same name overwrites the config, which is how the main sshd gets its
    // new key.
    const std::string dir = lab.NodeDir("dev");
    std::ofstream(dir + "/" + name + ".conf") << config;
    // The mounts are joined with &&, so if one fails sshd does not start against the host's
    // accounts. The exec leaves sshd in the place of the shell, so stopping the returned process
    // stops the daemon itself; -D keeps it in the foreground and -e sends its log to the .err
    // file.
    std::string script = "mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir +
                         "/shadow /etc/shadow && mount --bind " + dir + "/group /etc/group && mount --bind " + dir +
                         "/pam-sshd /etc/pam.d/sshd && exec /usr/sbin/sshd -D -e -f " + dir + "/" + name + ".conf";
    auto p = Spawn({"ip", "netns", "exec", lab.Namespace("dev"), "unshare", "--mount", "sh", "-c", script},
                   dir + "/" + name + ".out", dir + "/" + name + ".err");
    // A failed spawn is recorded here and returned as nullptr, which callers must check before
    // use.
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }

  std::vector<std::unique_ptr<Process>> daemons_;
};

std::string SSHDConfig(const std::string& dir, const std::string& address, const std::vector<std::string>& keys,
                       const std::string& extra = "") {
  // The pid file is named after the address because two of these daemons run from the same
  // directory.
  std::string c = "Port 22\nListenAddress " + address + "\nPidFile " + dir + "/sshd-" + address + ".pid\n";
  for (const auto& k : keys) c += "HostKey " + dir + "/" + k + "\n";
  // Keyboard-interactive through PAM is the one login method left on, so a client has to answer
  // prompts; plain password authentication is refused. sshd keeps the first value it reads for
  // such keywords, so extra can add settings but not override these.
  c += "UsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no\nPubkeyAuthentication no\n"
       "PermitRootLogin no\nStrictModes no\nPrintMotd no\nPrintLastLog no\nUseDNS no\nLogLevel VERBOSE\n" +
       extra;
  return c;
}

TEST_F(TerminalLab, SSHAndTelnetThroughTheWebsocket) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_BINARY(binary);
  std::string missing;
  // Gathers everything that is absent before reporting, so one run names the full list. The Python
  // check counts as passed if it prints anything; a failed import prints nothing on stdout.
  for (const char* tool : {"/usr/sbin/sshd", "/usr/sbin/telnetd", "socat", "ssh-keygen", "unshare", "openssl"})
    if (!Have(tool)) missing += std::string(" ") + tool;
  if (testutil::CommandOutput("/usr/bin/python3 -c 'import websockets, jwt, cryptography; print(1)' 2>/dev/null").empty())
    missing += " python3-websockets/jwt/cryptography";
  if (getuid() != 0) missing += " root";
  if (!missing.empty()) {
    LANTIX_MISSING_PEER() << "missing:" << missing;
  }

  Lab lab("term");
  ASSERT_TRUE(lab.Reset());
  ASSERT_TRUE(lab.AddNode("dev"));
  // The test's own namespace reaches the devices over one veth.
  const std::string root_if = "lxterm" + std::to_string(getpid() % 100000);
  // The far end is created directly inside the device namespace as eth0. The near end stays in the
  // test's own namespace, where the API is started too.
  ASSERT_TRUE(RunCommand({"ip", "link", "add", root_if, "type", "veth", "peer", "name", "eth0", "netns",
                          lab.Namespace("dev")}).ok());
  ASSERT_TRUE(RunCommand({"ip", "addr", "add", "198.18.62.1/24", "dev", root_if}).ok());
  ASSERT_TRUE(RunCommand({"ip", "link", "set", root_if, "up"}).ok());
  // One interface carries three addresses so that both SSH daemons can use port 22, told apart by
  // ListenAddress, while the third has no listener on 22.
  for (const char* a : {"198.18.62.2/24", "198.18.62.3/24", "198.18.62.4/24"})
    ASSERT_TRUE(lab.AddAddress("dev", "eth0", a));
  ASSERT_TRUE(lab.IP("dev", {"link", "set", "eth0", "up"}));

  const std::string dir = lab.NodeDir("dev");
  // new_rsa is made now although it is first served after the re-keying, because its fingerprint
  // goes into labinfo before the first phase.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"rsa", "rsa"}, {"ed25519", "ed25519"}, {"legacy_rsa", "rsa"}, {"new_rsa", "rsa"}}) {
    auto r = RunCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", dir + "/" + name});
    ASSERT_TRUE(r.ok()) << r.errors;
  }
  std::string hash = Trim(testutil::CommandOutput(std::string("openssl passwd -6 ") + kPassword));
  ASSERT_FALSE(hash.empty());
  // The host's entries come first and the lab user is appended, because these files hide the
  // host's inside the mount namespace and sshd still has to find its own system account there.
  std::ofstream(dir + "/passwd") << Slurp("/etc/passwd") << kUser << ":x:62062:62062:lab user:" << dir << ":/bin/sh\n";
  std::ofstream(dir + "/group") << Slurp("/etc/group") << kUser << ":x:62062:\n";
  std::ofstream(dir + "/shadow") << Slurp("/etc/shadow") << kUser << ":" << hash << ":19000:0:99999:7:::\n";
  std::ofstream(dir + "/pam-sshd") << "auth required pam_unix.so\naccount required pam_unix.so\n"
                                      "session required pam_permit.so\npassword required pam_deny.so\n";
  // sshd, as commonly packaged, refuses to start without this directory for privilege separation.
  std::filesystem::create_directories("/run/sshd");

  auto main_sshd = StartSSHD(lab, "main", SSHDConfig(dir, kMain, {"rsa", "ed25519"}));
  ASSERT_TRUE(main_sshd);
  auto legacy = StartSSHD(lab, "legacy",
                          SSHDConfig(dir, kLegacyAddr, {"legacy_rsa"},
                                     "KexAlgorithms diffie-hellman-group1-sha1\nCiphers 3des-cbc\nMACs hmac-sha1\n"
                                     "HostKeyAlgorithms ssh-rsa\n"));
  ASSERT_TRUE(legacy);
  daemons_.push_back(std::move(legacy));
  auto socat = Spawn({"ip", "netns", "exec", lab.Namespace("dev"), "socat",
                      std::string("TCP-LISTEN:23,bind=") + kTelnet + ",reuseaddr,fork", "EXEC:/usr/sbin/telnetd,nofork"},
                     dir + "/socat.out", dir + "/socat.err");
  ASSERT_TRUE(socat);
  // Taken before the move below empties the pointer. With fork and nofork each connection is a
  // direct child of socat that turns into telnetd, so killing the children of this pid ends the
  // sessions and leaves the listener running.
  const pid_t socat_pid = (*socat)->pid();
  daemons_.push_back(std::move(*socat));
  ASSERT_TRUE(WaitListening(kMain, 22)) << Slurp(dir + "/main.err");
  ASSERT_TRUE(WaitListening(kLegacyAddr, 22)) << Slurp(dir + "/legacy.err");
  ASSERT_TRUE(WaitListening(kTelnet, 23)) << Slurp(dir + "/socat.err");

  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "term")};
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(Context::Background(), binary, db.url, os), "");
  // The SQL sits in double quotes in a shell command, so it must not contain double quotes or
  // dollar signs. -Atq strips headers, padding and command tags, so a RETURNING id comes back as
  // the bare value.
  auto psql = [&](const std::string& sql) {
    return Trim(testutil::CommandOutput("psql '" + db.url + "' -Atq -c \"" + sql + "\""));
  };
  // These two have no management address, so their router ids are real lab addresses.
  psql(std::string("INSERT INTO device (router_id, hostname) VALUES ('") + kMain + "', 'main'), ('" + kTelnet +
       "', 'telnet-only')");
  // The b devices cover different spellings of forbidden destinations: loopback other than .1,
  // IPv6 link-local, IPv4 loopback mapped into IPv6, and the unspecified address.
  psql(std::string("INSERT INTO device (router_id, hostname, management_ip) VALUES ('") + kLegacyRouterID +
       "', 'legacy', '" + kLegacyAddr +
       "'), ('10.62.0.1', 'b1', '127.0.0.5'), ('10.62.0.2', 'b2', 'fe80::1'), ('10.62.0.3', 'b3', '::ffff:127.0.0.1'), ('10.62.0.4', 'b4', '::')");
  nlohmann::json users;
  for (const char* role : {"admin", "engineer", "operator"}) {
    std::string id = psql(std::string("INSERT INTO app_user (username, role, auth_source) VALUES ('term-") + role +
                          "', '" + role + "', 'oidc') RETURNING id");
    // 36 is the length of a UUID in text form, so an empty or unexpected reply stops the test
    // here.
    ASSERT_EQ(id.size(), 36u) << id;
    users[role] = {{"id", id}, {"role", role}};
  }

  int port = FreeTCPPort();
  // The API verifies tokens with this secret and the script receives the same one, so it must not
  // differ between the two.
  const std::string secret = "terminal-signing-key-of-32-bytes";
  auto config = lab.WriteFile("api.yaml", "database:\n  url: \"" + db.url + "\"\nnats:\n  url: \"" + nats_url +
                                              "\"\napi:\n  listen: \"127.0.0.1:" + std::to_string(port) +
                                              "\"\n  cors_origins: [\"https://ui.example.test\"]\n"
                                              "encryption_key: \"" + kKey + "\"\nauth:\n  jwt_secret: \"" + secret +
                                              "\"\n  bcrypt_cost: 4\n");
  ASSERT_TRUE(config);
  auto api = lab.StartLantix("", "api", {"api", "-c", *config});
  ASSERT_TRUE(api);
  ASSERT_TRUE((*api)->WaitForOutput("API server listening", 30s)) << (*api)->Stderr();

  // Handed to the script as one JSON argument in single quotes, so no value may contain a single
  // quote; the kill command is written without any.
  nlohmann::json labinfo{
      {"main", kMain},
      {"legacy", kLegacyRouterID},
      {"telnet", kTelnet},
      {"blocked", {"10.62.0.1", "10.62.0.2", "10.62.0.3", "10.62.0.4"}},
      {"user", kUser},
      {"password", kPassword},
      {"key", kKey},
      {"main_rsa_fp", Fingerprint(dir + "/rsa.pub")},
      {"new_rsa_fp", Fingerprint(dir + "/new_rsa.pub")},
      // Ends the device side of open telnet connections (socat's children).
      {"kill_telnet", "for p in $(cat /proc/" + std::to_string(socat_pid) + "/task/*/children); do kill $p; done"},
      {"api_pid", (*api)->pid()},
  };
  // Success is judged by the line the script prints at the end, since CommandOutput hands back
  // text. Standard error is merged in, so a Python traceback appears in the failure message. A
  // failed phase does not stop the ones after it.
  auto run_phase = [&](const std::string& phase) {
    std::string script = testutil::SourceDir() + "/internal/e2e/testdata/terminal_scenario.py";
    std::string cmd = "/usr/bin/python3 " + script + " " + phase + " http://127.0.0.1:" + std::to_string(port) + " '" +
                      secret + "' '" + db.url + "' '" + users.dump() + "' '" + labinfo.dump() + "' 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    std::string out = testutil::CommandOutput(cmd);
    std::cout << "phase " << phase << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
              << " ms\n";
    if (size_t at = out.find("flood: the stalled"); at != std::string::npos) std::cout << out.substr(at);
    EXPECT_NE(out.find("terminal phase " + phase + " passed"), std::string::npos)
        << out << "\n--- api log ---\n"
        << (*api)->Stderr().substr(0, 30000) << "\n--- sshd ---\n"
        << Slurp(dir + "/main.err").substr(0, 5000);
  };
  // Has to run before "rekeyed": a changed host key can be noticed only if an earlier connection
  // has recorded the old one.
  run_phase("main");

  // The device is re-keyed: same address, a new RSA key.
  main_sshd->Stop();
  // The Ed25519 key stays the same and the RSA key alone is replaced. The old daemon is stopped
  // first because the new one needs the same address and port.
  main_sshd = StartSSHD(lab, "main", SSHDConfig(dir, kMain, {"new_rsa", "ed25519"}));
  ASSERT_TRUE(main_sshd);
  ASSERT_TRUE(WaitListening(kMain, 22)) << Slurp(dir + "/main.err");
  run_phase("rekeyed");
  // A shell that writes without end to a browser that stopped reading.
  run_phase("flood");
  // Handed over this late because the test had to stop and replace this daemon itself.
  daemons_.push_back(std::move(main_sshd));

  // The server stops within its shutdown time with a terminal open.
  {
    std::string script = testutil::SourceDir() + "/internal/e2e/testdata/terminal_scenario.py";
    // Started without a shell, so the arguments need no quoting, and in the background, so that
    // its terminal stays open while the API is stopped.
    auto hold = Spawn({"/usr/bin/python3", script, "hold", "http://127.0.0.1:" + std::to_string(port), secret, db.url,
                       users.dump(), labinfo.dump()},
                      lab.dir() + "/hold.out", lab.dir() + "/hold.err");
    ASSERT_TRUE(hold);
    // Waiting for this word makes sure the session exists before the stop; otherwise the timing
    // could be taken with no terminal open.
    ASSERT_TRUE((*hold)->WaitForOutput("holding", 30s, true)) << (*hold)->Stdout() << (*hold)->Stderr();
    auto t0 = std::chrono::steady_clock::now();
    // The limit is longer than the 8 s asserted below, so a slow shutdown shows up as a measured
    // time.
    int status = (*api)->Stop(15s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_EQ(status, 0) << (*api)->Stderr().substr(0, 20000);
    (*hold)->Stop();
  }

  // Read after the API has exited, so it also covers the shutdown and the checks below see the
  // output of every phase.
  std::string log = (*api)->Stderr();
  EXPECT_NE(log.find("TOFU: SSH host key CHANGED -- possible man-in-the-middle attack"), std::string::npos);
  EXPECT_NE(log.find("SSH proxy denied: blocked IP range"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "a device password reached the log";
}

}  // namespace
}  // namespace lantix::e2e
