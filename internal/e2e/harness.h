// A harness for end-to-end tests: network namespaces joined by veth links, frr
// daemons in them, user-space GRE endpoints, `lantix` roles started as processes with
// a written configuration, a relay that lets a process inside a namespace reach the
// test's nats-server, and a subscriber that keeps what arrives on the bus.
//
// Everything a Lab makes is named after it (namespaces "lxe2e-<lab>-<node>", files
// under /tmp/lantix-e2e/<lab>/), and every process it starts is recorded there by its
// id, so a Lab of the same name removes what a killed earlier run left behind before
// it builds anything, and its destructor removes what it made on every exit path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/testutil/testutil.h"
#include "internal/bus/bus.h"

namespace lantix::e2e {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that nothing holds now, picked by the system (-1 when none
// could be had). A port derived from the process ID can be some other connection's
// ephemeral port on a busy machine.
int FreeTCPPort();

// Polls `f` every 200 ms until it holds (true) or `timeout` passes (false).
inline bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// Why the end-to-end tests cannot run here ("" when they can): not root, no frr
// (zebra, ospfd and vtysh), no `ip`, no lantix binary or no GRE endpoint binary.
// `daemons` names the extra frr daemons a test needs (e.g. "ospf6d", "isisd").
std::string SkipReason(const std::vector<std::string>& daemons = {"ospfd"});

// Skips a test that cannot run here; under CI, where it must run, fails it instead.
#define LANTIX_E2E_REQUIRE(...)                                        \
  do {                                                                 \
    std::string e2e_reason = ::lantix::e2e::SkipReason(__VA_ARGS__);   \
    if (!e2e_reason.empty()) {                                         \
      LANTIX_MISSING_PEER() << e2e_reason;                             \
    }                                                                  \
  } while (0)

// The lantix binary ($LANTIX_BINARY) and the GRE endpoint binary
// ($LANTIX_GRE_ENDPOINT, else the one built beside the tests).
std::string LantixBinary();
// The encryption key of the roles the end-to-end tests start (base64 of 32 bytes).
inline constexpr const char* kTestEncryptionKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
std::string GREEndpointBinary();

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not run or was killed at the timeout
  std::string output;  // stdout
  std::string errors;  // stderr
  bool ok() const { return status == 0; }
};
// Runs `argv` (no shell) and waits for it, at most `timeout`.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

class Process;
// Starts argv with stdout/stderr in the given files (no shell).
Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv, const std::string& out_path,
                                       const std::string& err_path);

// A long-running child process whose stdout and stderr go to files.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, up to `grace` for the exit, then SIGKILL. Returns the exit status (-1 when
  // killed by a signal). Safe to call more than once.
  int Stop(std::chrono::milliseconds grace = 5s);
  // Sends a signal without waiting.
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& stdout_path() const { return out_path_; }
  const std::string& stderr_path() const { return err_path_; }
  // Waits until stderr (or stdout) holds `text`; false at the timeout or when the
  // process ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool in_stdout = false);

 private:
  friend Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>&, const std::string&,
                                                const std::string&);
  Process(pid_t pid, std::string out, std::string err) : pid_(pid), out_path_(std::move(out)), err_path_(std::move(err)) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_path_, err_path_;
};


// Forwards TCP connections made to 127.0.0.1:<port> inside a namespace to a target
// host:port outside it, so that a process in the namespace reaches the test's bus.
class TCPRelay {
 public:
  ~TCPRelay();
  uint16_t port() const { return port_; }

 private:
  friend class Lab;
  TCPRelay() = default;
  void Loop();
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::string target_host_;
  uint16_t target_port_ = 0;
  std::thread thread_;
};

// What a subscriber on the real bus received, in arrival order.
struct BusMessage {
  std::string subject;
  nlohmann::json body;  // discarded (is_discarded()) when the payload is not JSON
  std::chrono::steady_clock::time_point at;
};

class BusInbox {
 public:
  // Connects to `url` and subscribes to `subject` (wildcards allowed).
  static Result<std::unique_ptr<BusInbox>> Open(const std::string& url, const std::string& subject);
  ~BusInbox();
  std::vector<BusMessage> Matching(const std::string& subject_prefix);
  // Waits until `pred` holds for one message on a subject starting with the prefix,
  // and returns that message (the latest one that matches).
  std::optional<BusMessage> WaitFor(const std::string& subject_prefix,
                                    const std::function<bool(const BusMessage&)>& pred,
                                    std::chrono::milliseconds timeout);

 private:
  BusInbox() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BusMessage> got_;
  std::unique_ptr<bus::MessageBus> bus_;
  std::unique_ptr<bus::Subscription> sub_;
};

// Every JSON document in `text`, in order (the `--json` display writes one indented
// document per extraction); stops at the first text that is not JSON.
std::vector<nlohmann::json> JSONDocuments(const std::string& text);

class Lab {
 public:
  // `name`: short, [a-z0-9]; namespaces are "lxe2e-<name>-<node>".
  explicit Lab(std::string name);
  ~Lab();  // Cleanup()
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  std::string Namespace(const std::string& node) const;
  std::string NodeDir(const std::string& node) const;

  // Waits until no other process holds a Lab of this name, then removes what an
  // earlier run of it left (processes by their recorded ids, namespaces by name,
  // files) and makes the lab's directory.
  Status Reset();
  // A namespace with lo up, IPv4/IPv6 forwarding on and DAD off.
  Status AddNode(const std::string& node);
  Status AddAddress(const std::string& node, const std::string& dev, const std::string& cidr);
  // A veth pair from node_a/if_a to node_b/if_b with an address on each end, both up.
  Status Link(const std::string& node_a, const std::string& if_a, const std::string& cidr_a,
              const std::string& node_b, const std::string& if_b, const std::string& cidr_b);
  // Runs `ip -n <ns> args...`.
  Status IP(const std::string& node, std::vector<std::string> args);
  // Runs argv inside the node's namespace.
  CommandResult Exec(const std::string& node, std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s);

  // A GRE endpoint in the node (mode "ip" or "isis-llc"); returns once it is ready.
  Result<Process*> StartGREEndpoint(const std::string& node, const std::string& mode, const std::string& dev,
                                    const std::string& local, const std::string& remote,
                                    const std::vector<std::string>& addresses, int mtu = 1476);

  // zebra, then each daemon with its configuration text (key: "ospfd", "ospf6d",
  // "isisd", "staticd", "bgpd": loaded with its BMP module, and its RPKI module when
  // the text names an RTR cache); returns once every vty socket exists.
  Status StartFrr(const std::string& node, const std::map<std::string, std::string>& daemons);
  // As above, with `-M snmp` on the daemons in `snmp_daemons` (their configuration holds
  // "agentx"); they join the node's snmpd (start it first) on tcp:127.0.0.1:705.
  Status StartFrr(const std::string& node, const std::map<std::string, std::string>& daemons,
                  const std::set<std::string>& snmp_daemons);
  // snmpd in the node on udp:161 and udp6:161 as AgentX master on tcp:127.0.0.1:705 (the
  // default unix socket would be shared between namespaces), with "public" read-only,
  // "private" read-write from 127.0.0.1, and `extra_config` lines (createUser/rouser,
  // pass_persist fixtures); absolute pid and log paths. Returns once it answers.
  Result<Process*> StartSnmpd(const std::string& node, const std::vector<std::string>& extra_config = {});
  // lldpd in the node as an AgentX subagent of its snmpd, with its own control socket,
  // `hostname` as system name and the given capabilities ("bridge,router").
  Result<Process*> StartLLDPd(const std::string& node, const std::string& hostname,
                              const std::string& capabilities = "router");
  // Stops one frr daemon of the node (SIGTERM, then SIGKILL after 5 s).
  Status StopFrrDaemon(const std::string& node, const std::string& daemon);
  // vtysh -c for each command, in the node's namespace.
  CommandResult Vtysh(const std::string& node, const std::vector<std::string>& commands);
  // One `show ... json` command, parsed; an error when vtysh fails or the output is not JSON.
  Result<nlohmann::json> VtyshJSON(const std::string& node, const std::string& command);

  // Sends one IPv4 datagram of protocol `proto` from `src` (an address of the node) to
  // `dst` through a raw socket in the node's namespace; the kernel adds the IP header.
  Status SendRawIPv4(const std::string& node, const std::string& src, const std::string& dst, int proto,
                     const std::vector<uint8_t>& payload, int ttl = 1);

  // A relay from 127.0.0.1:<port> in the node to `url`'s host and port (nats://h:p).
  Result<TCPRelay*> RelayToNode(const std::string& node, const std::string& url);

  // Writes `text` to <lab dir>/<file> and returns the path.
  Result<std::string> WriteFile(const std::string& file, const std::string& text);
  // `lantix <args...>` in the node (in the test's own namespace when `node` is "",
  // e.g. an engine that talks to the test's PostgreSQL and bus directly); stdout and
  // stderr go to <lab dir>/<tag>.out and .err. `wrapper` is a command that runs the
  // binary (for one, `env LD_PRELOAD=...` for a process whose clock is shifted).
  Result<Process*> StartLantix(const std::string& node, const std::string& tag, const std::vector<std::string>& args,
                               const std::vector<std::string>& wrapper = {});

  // `lantix collector-manager` in the node (tag "manager") on the test's database and
  // bus, reached through relays into the node, tunnels left to the test; returned once
  // it holds the manager lock.
  Result<Process*> StartCollectorManager(const std::string& node, const std::string& db_url,
                                         const std::string& nats_url);

  // The roles' shared configuration file (server.yaml) on the test's database and bus,
  // metrics off and JSON logs at info; `extra` is appended as YAML as it stands.
  Result<std::string> WriteServerConfig(const std::string& db_url, const std::string& nats_url,
                                        const std::string& extra = "");
  // `lantix engine -c <config>` in the test's own namespace, returned once it logged
  // that it started; the error carries its output when it did not.
  Result<Process*> StartEngine(const std::string& config, const std::string& tag = "engine");

  // `lantix api` in the test's own namespace on 127.0.0.1:<port>, on the test's database
  // and bus, signing tokens with `jwt_secret`, secrets enciphered under the tests' key;
  // returned once its websocket hub started.
  Result<Process*> StartAPI(const std::string& db_url, const std::string& nats_url, int port,
                            const std::string& jwt_secret, const std::string& tag = "api");

  // Stops every process, deletes every namespace and the directory. Idempotent.
  void Cleanup();

 private:
  Result<Process*> Track(std::unique_ptr<Process> p);
  void RecordPid(pid_t pid);

  std::string name_;
  std::string dir_;
  std::vector<std::string> nodes_;
  std::vector<std::unique_ptr<Process>> procs_;  // in start order
  std::vector<std::pair<std::string, std::string>> frr_;  // node, daemon in start order
  std::vector<std::unique_ptr<TCPRelay>> relays_;
  int lock_fd_ = -1;  // flock on the lab's name, held from Reset until destruction
};

}  // namespace lantix::e2e
