// A real snmpd for tests: its own directory (configuration, persistent store, absolute
// pid and log paths), on loopback or inside a network namespace the test made.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace lantix::snmp::snmptest {

struct SnmpdUser {
  std::string Name;
  std::string Auth;      // snmpd's name: "MD5", "SHA", "SHA-224" … "SHA-512"; empty for noAuth
  std::string AuthPass;
  std::string Priv;      // "DES", "AES", "AES-192", "AES-256", "AES-192-C", "AES-256-C" or empty
  std::string PrivPass;
};

struct SnmpdOptions {
  std::string Netns{};                  // empty: the test's own namespace
  std::string Address = "127.0.0.1";  // the agent's UDP address
  int Port = 0;                       // 0: a free port
  std::string Community = "public";
  std::vector<SnmpdUser> Users{};
  // "master agentx" on tcp:127.0.0.1:705: the default unix socket would be shared
  // between namespaces.
  bool AgentX = false;
  std::vector<std::string> ExtraConfig{};  // more snmpd.conf lines
  std::vector<std::string> Args{};         // more snmpd arguments, e.g. {"-I", "-inetCidrRouteTable"}
};

class Snmpd {
 public:
  ~Snmpd();
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  int Port() const { return port_; }
  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  std::string Log() const;
  // Stops the agent (SIGTERM, then SIGKILL) and waits for it. Idempotent.
  void Stop();
  // Runs a net-snmp command-line tool in the agent's namespace, returns its stdout.
  Result<std::string> Tool(const std::string& args) const;

  friend Result<std::unique_ptr<Snmpd>> StartSnmpd(const SnmpdOptions& opts);

 private:
  Snmpd() = default;
  std::string netns_, address_, dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Starts snmpd and waits until it answers a GET of sysUpTime.0.
Result<std::unique_ptr<Snmpd>> StartSnmpd(const SnmpdOptions& opts);

// True when snmpd and the net-snmp tools are installed.
bool SnmpdAvailable();

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

// Moves the calling thread (and every thread and process it starts later) into a new,
// private network namespace with loopback up and a veth pair whose end "lab0" holds
// 198.51.100.1/24 and 2001:db8:51::1/64, so an agent's tables do not change under a test
// with other labs' interfaces. Call it from the test's main thread before any SNMP
// session is used. The namespace ends with the process.
Status EnterPrivateNetns();

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

// One line of `snmpbulkwalk -On -Ox` / `snmpget -On -Ox` output. Type is the tool's label
// ("INTEGER", "Hex-STRING", "STRING" for an empty string, "OID", "Counter32",
// "Counter64", "Gauge32", "Timeticks", "IpAddress", "NoSuchObject", "NoSuchInstance",
// "EndOfMibView"); Value is normalised: hex bytes upper-case without spaces, time ticks
// as their number, the rest as printed.
struct ToolRow {
  std::string Name;
  std::string Type;
  std::string Value;
  bool operator==(const ToolRow&) const = default;
};
Result<std::vector<ToolRow>> ParseToolOutput(const std::string& out);

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

// The snmpd.conf line that serves `fixture` (a file of "OID TYPE VALUE" rows) under
// `root` through the pass_persist fixture agent; `agent_args` are more arguments of the
// agent (e.g. "--repeat-after OID"). A relative fixture path is read under testdata/snmp.
std::string PassPersistLine(const std::string& root, const std::string& fixture, const std::string& agent_args = "");

// An nft rule in the calling thread's network namespace (a namespace the test made)
// dropping UDP datagrams from `sport` longer than `max_bytes`, as an agent that loses
// large responses. Its counter tells how many it dropped. The table goes with the object.
class ResponseDropRule {
 public:
  static Result<std::unique_ptr<ResponseDropRule>> Add(int sport, int max_bytes);
  ~ResponseDropRule();
  Result<int64_t> Dropped() const;

 private:
  explicit ResponseDropRule(std::string table) : table_(std::move(table)) {}
  std::string table_;
};

// True when nft is installed.
bool NftAvailable();

}  // namespace lantix::snmp::snmptest

namespace lantix::snmp::snmptest {

// An agent of another SNMP implementation (pysnmp) on 127.0.0.1 in the calling thread's
// namespace, serving the system group to "public" and to the given v3 users, each
// "NAME:AUTH:AUTHPASS:PRIV:PRIVPASS" (AUTH MD5, SHA, SHA224 … SHA512; PRIV DES, AES,
// AES192, AES256 with the draft's key extension, AES192C, AES256C with Cisco's).
class PysnmpAgent {
 public:
  static Result<std::unique_ptr<PysnmpAgent>> Start(const std::vector<std::string>& users);
  ~PysnmpAgent();
  int Port() const { return port_; }

 private:
  PysnmpAgent() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string out_;
};

bool PysnmpAvailable();

}  // namespace lantix::snmp::snmptest
