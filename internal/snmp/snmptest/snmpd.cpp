/*
 * Runs the outside programs that SNMP tests need and parses what they print. Each agent is a
 * forked child with its own temporary directory and a probed port, and its start function returns
 * only after the agent has shown that it is up. The owning object stops the process and deletes
 * the directory, also when a start fails halfway. Other helpers move the process into a private
 * network namespace, turn net-snmp tool output into rows, and install a firewall rule that drops
 * large replies and counts them.
 */
#include "internal/snmp/snmptest/snmpd.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lantix::snmp::snmptest {

namespace fs = std::filesystem;

namespace {

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed so that an agent can bind the same port. A return of 0 means failure, and callers
// check for it.
int FreeUdpPort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

// Wraps a string as one shell word. A single quote inside closes the quoted part, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Standard error is captured only if the command redirects it. The output is read to its end
// before pclose, so a command that prints a lot is not cut off. pclose gives a wait status, so an
// exit code of 1 appears as 256 in the message.
Result<std::string> RunCapture(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return Fail(Code::kInternal, "popen failed");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) return Fail(Code::kUnavailable, fmt::format("{} exited with {}: {}", command, rc, out));
  return out;
}

}  // namespace

bool SnmpdAvailable() {
  // The client tool is required as well because StartSnmpd probes the agent with snmpget.
  return access("/usr/sbin/snmpd", X_OK) == 0 && access("/usr/bin/snmpget", X_OK) == 0;
}

Snmpd::~Snmpd() {
  // The agent must be gone before its directory is removed, since its log and state are written
  // there. The error_code overload keeps remove_all from throwing out of the destructor on a file
  // system error.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Snmpd::Stop() {
  // Guards kill: a pid of 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows 50 waits of 100 ms, about 5 seconds, for a normal end before SIGKILL. Either way the
  // child is reaped and pid_ reset, so a second call returns at once and cannot hit a reused pid.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Snmpd::Log() const {
  // If the log does not exist yet the result is an empty string, not an error.
  std::ifstream in(dir_ + "/snmpd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> Snmpd::Tool(const std::string& args) const {
  // The arguments go to the shell as they are, so callers quote their own values; only the
  // namespace name is quoted here. An empty MIBS stops the net-snmp tools from loading MIB files.
  std::string prefix = netns_.empty() ? "" : fmt::format("ip netns exec {} ", Quote(netns_));
  return RunCapture(fmt::format("MIBS= {}{} 2>&1", prefix, args));
}

Result<std::unique_ptr<Snmpd>> StartSnmpd(const SnmpdOptions& opts) {
  // Created first so that every early return below runs the destructor, which stops whatever was
  // started and removes the directory.
  auto d = std::unique_ptr<Snmpd>(new Snmpd());
  d->netns_ = opts.Netns;
  d->address_ = opts.Address;
  std::string tmpl = (fs::temp_directory_path() / "lantix-snmpd-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the template has to be a writable string.
  if (!mkdtemp(tmpl.data())) return Fail(Code::kInternal, "mkdtemp failed");
  d->dir_ = fs::absolute(tmpl).string();
  fs::create_directories(d->dir_ + "/persist");
  // With a namespace given, the requested address may not exist in the caller's own namespace, so
  // the port is probed on loopback instead.
  d->port_ = opts.Port ? opts.Port : FreeUdpPort(opts.Netns.empty() ? opts.Address : "127.0.0.1");
  if (d->port_ == 0) return Fail(Code::kInternal, "no free UDP port");

  {
    std::ofstream conf(d->dir_ + "/snmpd.conf");
    // Keeps the state that snmpd saves within this agent's directory, apart from other runs.
    conf << "[snmp] persistentDir " << d->dir_ << "/persist\n";
    conf << "rocommunity " << opts.Community << "\n";
    conf << "rwcommunity private 127.0.0.1\n";
    conf << "sysLocation lantix lab\nsysContact lab@example.net\n";
    if (opts.AgentX) conf << "master agentx\nagentXSocket tcp:127.0.0.1:705\n";
    for (const SnmpdUser& u : opts.Users) {
      conf << "createUser " << u.Name;
      if (!u.Auth.empty()) conf << " " << u.Auth << " \"" << u.AuthPass << "\"";
      if (!u.Priv.empty()) conf << " " << u.Priv << " \"" << u.PrivPass << "\"";
      conf << "\n";
      // rouser names the lowest level the user may use, and this asks for the highest one
      // configured: a user with both protocols cannot read with authentication alone.
      conf << "rouser " << u.Name << " " << (!u.Priv.empty() ? "priv" : !u.Auth.empty() ? "auth" : "noauth")
           << "\n";
    }
    for (const auto& line : opts.ExtraConfig) conf << line << "\n";
  }

  const std::string listen = fmt::format("udp:{}:{}", opts.Address, d->port_);
  const std::string conf_path = d->dir_ + "/snmpd.conf";
  const std::string log_path = d->dir_ + "/snmpd.log";
  const std::string pid_path = d->dir_ + "/snmpd.pid";
  const std::string persist = d->dir_ + "/persist";
  std::vector<std::string> argv;
  if (!opts.Netns.empty()) argv = {"/usr/bin/ip", "netns", "exec", opts.Netns};
  // -f keeps snmpd in the foreground, so the forked pid stays the one to watch and signal. -C
  // together with -c limits it to the configuration file written above.
  for (const char* a : {"/usr/sbin/snmpd", "-f", "-C", "-c"}) argv.emplace_back(a);
  argv.push_back(conf_path);
  argv.insert(argv.end(), opts.Args.begin(), opts.Args.end());
  // Options come before the listening address, which snmpd takes as a plain argument at the end.
  argv.insert(argv.end(), {"-Lf", log_path, "-p", pid_path, listen});

  pid_t pid = fork();
  if (pid < 0) return Fail(Code::kInternal, "fork failed");
  if (pid == 0) {
    // The agent ends with the test, and keeps the test's output pipes free.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    setenv("MIBS", "", 1);
    setenv("SNMP_PERSISTENT_DIR", persist.c_str(), 1);
    setenv("SNMPCONFPATH", d->dir_.c_str(), 1);
    // execv wants writable pointers and a null at the end. They point into argv, which stays alive
    // until the program is replaced.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit skips the exit handlers and the buffered output that the
    // child inherited from the test.
    _exit(127);
  }
  // Stored before the polling starts, so that giving up below still stops the child.
  d->pid_ = pid;

  const std::string probe = fmt::format("snmpget -v2c -c {} -On -t 0.3 -r 0 {} .1.3.6.1.2.1.1.3.0",
                                        Quote(opts.Community), listen);
  // A silent agent costs up to 0.3 seconds for the probe plus the 0.1 second pause per round,
  // about 40 seconds in all. The exit check comes first, so a rejected configuration is reported
  // at once along with the log.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so the destructor must not signal this pid.
      d->pid_ = -1;
      return Fail(Code::kUnavailable, fmt::format("snmpd exited at start: {}", d->Log()));
    }
    if (d->Tool(probe)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(Code::kUnavailable, fmt::format("snmpd did not answer on {}: {}", listen, d->Log()));
}

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

Status EnterPrivateNetns() {
  static bool entered = false;
  if (entered) return Ok();
  // unshare moves just the calling thread, and threads or child processes it creates afterwards
  // inherit the namespace. This therefore has to run before other threads are started.
  if (unshare(CLONE_NEWNET) != 0) {
    return Fail(Code::kUnavailable, fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno)));
  }
  // The pair must exist before addresses are added. nodad makes the IPv6 address usable at once,
  // without duplicate address detection, and both ends are brought up because a veth link has
  // carrier only then.
  for (const char* cmd : {"ip link set lo up", "ip link add lab0 type veth peer name lab1", "ip addr add 198.51.100.1/24 dev lab0",
                          "ip -6 addr add 2001:db8:51::1/64 dev lab0 nodad", "ip link set lab1 up", "ip link set lab0 up"}) {
    if (std::system(cmd) != 0) return Fail(Code::kUnavailable, fmt::format("{} failed", cmd));
  }
  // Set only after every command worked, so later calls return early only for a complete set-up.
  entered = true;
  return Ok();
}

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

// Expects numeric names, so that a new row starts with a dot: ".1.3.6.1.2.1.1.7.0 = INTEGER: 72"
// gives that name, type INTEGER and value 72. The first line that fits no known form fails the
// whole parse.
Result<std::vector<ToolRow>> ParseToolOutput(const std::string& out) {
  std::vector<ToolRow> rows;
  std::istringstream in(out);
  std::string line;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != '.') {
      // A hex string continues on the next lines.
      if (rows.empty() || rows.back().Type != "Hex-STRING") {
        return Fail(Code::kInvalid, fmt::format("unexpected tool line {:?}", line));
      }
      // Blanks are dropped here as in the first line of the value, so "DE AD" continued by "BE EF"
      // becomes DEADBEEF.
      for (char c : line) {
        if (c != ' ') rows.back().Value += c;
      }
      continue;
    }
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) return Fail(Code::kInvalid, fmt::format("unexpected tool line {:?}", line));
    ToolRow r;
    r.Name = line.substr(0, eq);
    std::string rest = trim(line.substr(eq + 3));
    // The tools print an empty string as two quotes with no type, so the type is supplied here and
    // the value stays empty.
    if (rest == "\"\"") {
      r.Type = "STRING";
    } else if (rest.starts_with("No Such Object")) {
      r.Type = "NoSuchObject";
    } else if (rest.starts_with("No Such Instance")) {
      r.Type = "NoSuchInstance";
    } else if (rest.starts_with("No more variables")) {
      r.Type = "EndOfMibView";
    } else {
      // Splits at the first colon and blank, so "STRING: a: b" keeps "a: b" as its value.
      size_t colon = rest.find(": ");
      if (colon == std::string::npos) {
        // An empty value leaves just the type and its colon, because trim has removed the blank
        // after it.
        if (rest.ends_with(":")) {
          r.Type = rest.substr(0, rest.size() - 1);
        } else {
          return Fail(Code::kInvalid, fmt::format("unexpected tool line {:?}", line));
        }
      } else {
        r.Type = rest.substr(0, colon);
        r.Value = rest.substr(colon + 2);
      }
      if (r.Type == "Hex-STRING") {
        std::string hex;
        for (char c : r.Value) {
          if (c != ' ') hex += c;
        }
        r.Value = hex;
      } else if (r.Type == "Timeticks") {
        size_t a = r.Value.find('('), b = r.Value.find(')');
        // Keeps the raw count and drops the readable form: "(4711) 0:00:47.11" becomes 4711.
        if (a != std::string::npos && b != std::string::npos) r.Value = r.Value.substr(a + 1, b - a - 1);
      } else if (r.Type == "STRING" && r.Value.size() >= 2 && r.Value.front() == '"' && r.Value.back() == '"') {
        r.Value = r.Value.substr(1, r.Value.size() - 2);
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

namespace {

std::string SourceRoot() {
  // The environment variable wins over the path compiled in, and a variable set to nothing counts
  // as unset.
  if (const char* s = std::getenv("LANTIX_SOURCE_DIR"); s && *s) return s;
  return LANTIX_SNMPTEST_SOURCE_DIR;
}

}  // namespace

std::string PassPersistLine(const std::string& root, const std::string& fixture, const std::string& agent_args) {
  std::string path = fixture;
  // A relative fixture is looked up under testdata/snmp of the source tree; absolute and empty
  // paths stay as given.
  if (!path.empty() && path[0] != '/') path = SourceRoot() + "/testdata/snmp/" + path;
  return fmt::format("pass_persist {} /usr/bin/python3 {}/internal/snmp/snmptest/pass_persist_fixture.py {} {}", root,
                     SourceRoot(), path, agent_args);
}

bool NftAvailable() { return access("/usr/sbin/nft", X_OK) == 0; }

Result<std::unique_ptr<ResponseDropRule>> ResponseDropRule::Add(int sport, int max_bytes) {
  static int seq = 0;
  // Process id and counter keep the table names of parallel test processes, and of several rules
  // in one process, from colliding.
  std::string table = fmt::format("lantix_drop_{}_{}", getpid(), ++seq);
  // The shell quotes protect the braces, semicolons and the greater-than sign; the doubled braces
  // are fmt's escape for single ones. The length is that of the whole packet, headers included, so
  // with a limit of 1000 a packet of 1000 bytes passes and one of 1001 is dropped. Matching the
  // source port on output catches what the agent sends, not what it receives.
  std::string script = fmt::format(
      "nft add table inet {0} && "
      "nft add chain inet {0} out '{{ type filter hook output priority 0 ; }}' && "
      "nft add rule inet {0} out udp sport {1} meta length '>' {2} counter drop",
      table, sport, max_bytes);
  auto r = RunCapture(script + " 2>&1");
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<ResponseDropRule>(new ResponseDropRule(table));
}

// Deleting the table removes its chain and rule too. The result is ignored because a destructor
// has no way to return it.
ResponseDropRule::~ResponseDropRule() { (void)RunCapture(fmt::format("nft delete table inet {} 2>&1", table_)); }

Result<int64_t> ResponseDropRule::Dropped() const {
  auto out = RunCapture(fmt::format("nft list chain inet {} out 2>&1", table_));
  if (!out) return std::unexpected(out.error());
  size_t p = out->find("counter packets ");
  if (p == std::string::npos) return Fail(Code::kInternal, fmt::format("no counter in {:?}", *out));
  // 16 is the length of the text searched for, and stoll stops at the first character that is no
  // digit: "counter packets 3 bytes 4200" gives 3.
  return std::stoll(out->substr(p + 16));
}

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

bool PysnmpAvailable() {
  // Looks only for the files and starts no interpreter, so it says nothing about whether the
  // package can be imported.
  return access("/usr/bin/python3", X_OK) == 0 && access("/usr/lib/python3/dist-packages/pysnmp", R_OK) == 0;
}

Result<std::unique_ptr<PysnmpAgent>> PysnmpAgent::Start(const std::vector<std::string>& users) {
  // As with snmpd, the object comes first so that a failed start is cleaned up by its destructor.
  auto a = std::unique_ptr<PysnmpAgent>(new PysnmpAgent());
  a->port_ = FreeUdpPort("127.0.0.1");
  if (a->port_ == 0) return Fail(Code::kInternal, "no free UDP port");
  std::string tmpl = (fs::temp_directory_path() / "lantix-pysnmp-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail(Code::kInternal, "mkdtemp failed");
  a->out_ = tmpl;
  std::vector<std::string> argv = {"/usr/bin/python3", SourceRoot() + "/internal/snmp/snmptest/pysnmp_agent.py",
                                   std::to_string(a->port_)};
  argv.insert(argv.end(), users.begin(), users.end());
  const std::string out_path = a->out_ + "/agent.out";
  pid_t pid = fork();
  if (pid < 0) return Fail(Code::kInternal, "fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child's output goes to a file, which carries the ready message to the parent and the
    // error text if the agent dies.
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  a->pid_ = pid;
  // Up to 150 rounds of 100 ms, about 15 seconds. The file is reopened and read whole each time;
  // until the child has created it, it reads as empty.
  for (int i = 0; i < 150; ++i) {
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("ready ") != std::string::npos) return a;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      a->pid_ = -1;
      return Fail(Code::kUnavailable, "pysnmp agent exited: " + ss.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(Code::kUnavailable, "pysnmp agent did not start");
}

PysnmpAgent::~PysnmpAgent() {
  // Not positive when the agent was never forked or had already been reaped during the start.
  // Otherwise the wait ends before the directory holding the agent's output is removed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // Empty when the start failed before the directory was made, and then there is nothing to
  // remove.
  if (!out_.empty()) fs::remove_all(out_, ec);
}

}  // namespace lantix::snmp::snmptest
