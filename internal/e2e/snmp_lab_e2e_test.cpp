// The SNMP lab: two frr routers joined by a veth, r1 with snmpd as AgentX master and
// frr's ospfd, ospf6d and isisd as its subagents, lldpd on both. The walk engine reads
// r1's tables from r2 and must equal the net-snmp tool's walk of the same subtree.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "internal/e2e/harness.h"
#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmp/snmptest/toolform.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using snmp::snmptest::ToolRow;

constexpr const char* kR1 = "198.51.100.1";
constexpr const char* kR2 = "198.51.100.2";

std::string OSPFd(const std::string& node, const std::string& rid) {
  return fmt::format(
      "hostname {0}\nagentx\n!\ninterface eth0\n ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n"
      "router ospf\n ospf router-id {1}\n network 198.51.100.0/30 area 0.0.0.0\n!\n",
      node, rid);
}

std::string OSPF6d(const std::string& node, const std::string& rid) {
  return fmt::format(
      "hostname {0}\nagentx\n!\ninterface eth0\n ipv6 ospf6 area 0.0.0.0\n ipv6 ospf6 hello-interval 1\n"
      " ipv6 ospf6 dead-interval 4\n!\nrouter ospf6\n ospf6 router-id {1}\n!\n",
      node, rid);
}

std::string ISISd(const std::string& node, const std::string& sys) {
  return fmt::format(
      "hostname {0}\nagentx\n!\ninterface eth0\n ip router isis LAB\n isis network point-to-point\n!\n"
      "router isis LAB\n net 49.0001.{1}.00\n is-type level-2-only\n!\n",
      node, sys);
}

std::string Missing() {
  if (access("/usr/lib/x86_64-linux-gnu/frr/modules/ospfd_snmp.so", R_OK) != 0) return "frr-snmp is not installed";
  if (!snmp::snmptest::SnmpdAvailable()) return "snmpd is not installed";
  if (access("/usr/sbin/lldpd", X_OK) != 0) return "lldpd is not installed";
  return "";
}

Status BuildLab(Lab& lab) {
  if (auto s = lab.Reset(); !s) return s;
  for (const char* n : {"r1", "r2"}) {
    if (auto s = lab.AddNode(n); !s) return s;
  }
  if (auto s = lab.Link("r1", "eth0", std::string(kR1) + "/30", "r2", "eth0", std::string(kR2) + "/30"); !s) return s;
  if (auto s = lab.AddAddress("r1", "eth0", "2001:db8:51:1::1/64"); !s) return s;
  if (auto s = lab.AddAddress("r2", "eth0", "2001:db8:51:1::2/64"); !s) return s;
  // snmpd first: the subagents connect to it when they start.
  if (auto p = lab.StartSnmpd("r1"); !p) return std::unexpected(p.error());
  if (auto s = lab.StartFrr("r1",
                            {{"ospfd", OSPFd("r1", "203.0.113.1")},
                             {"ospf6d", OSPF6d("r1", "203.0.113.1")},
                             {"isisd", ISISd("r1", "2030.0011.3001")}},
                            {"ospfd", "ospf6d", "isisd"});
      !s) {
    return s;
  }
  if (auto s = lab.StartFrr("r2", {{"ospfd", OSPFd("r2", "203.0.113.2")},
                                   {"ospf6d", OSPF6d("r2", "203.0.113.2")},
                                   {"isisd", ISISd("r2", "2030.0011.3002")}});
      !s) {
    return s;
  }
  if (auto p = lab.StartLLDPd("r1", "r1", "router"); !p) return std::unexpected(p.error());
  if (auto p = lab.StartLLDPd("r2", "r2", "bridge,router"); !p) return std::unexpected(p.error());
  return Ok();
}

// Moves the calling thread, and the SNMP I/O thread it will start, into `ns`.
Status EnterNamespace(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Code::kUnavailable, "open namespace " + ns);
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) return Fail(Code::kUnavailable, "setns " + ns);
  return Ok();
}

std::vector<ToolRow> ToolWalk(Lab& lab, const std::string& root) {
  auto r = lab.Exec("r2", {"env", "MIBS=", "snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Ox", "-Cr50", kR1, root});
  EXPECT_TRUE(r.ok()) << r.errors;
  auto rows = snmp::snmptest::ParseToolOutput(r.output);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<ToolRow>{};
}

bool Between(const std::string& lo, const std::string& v, const std::string& hi) {
  long double a = 0, b = 0, c = 0;
  auto num = [](const std::string& s, long double* out) {
    try {
      size_t n = 0;
      *out = std::stold(s, &n);
      return n == s.size();
    } catch (...) {
      return false;
    }
  };
  return num(lo, &a) && num(v, &b) && num(hi, &c) && a <= b && b <= c;
}

// A clock reading (TimeTicks) within a second of the tool's two readings: frr derives
// some of them (the IS-IS circuit and adjacency up-times) from clocks that step back
// and forth by a few ticks between reads.
bool NearClock(const std::string& b, const std::string& v, const std::string& a) {
  long double lo = 0, x = 0, hi = 0;
  try {
    lo = std::stold(b), x = std::stold(v), hi = std::stold(a);
  } catch (...) {
    return false;
  }
  if (lo > hi) std::swap(lo, hi);
  return x >= lo - 100 && x <= hi + 100;
}

// Ours equals the tool's walks taken just before and after it: names and types
// exactly, each value equal to one of the two or, for a moving number (an LSA's age, a
// counter), between them; a clock reading may be off by up to a second.
void ExpectBetweenToolWalks(const std::vector<ToolRow>& before, const std::vector<ToolRow>& ours,
                            const std::vector<ToolRow>& after) {
  ASSERT_EQ(ours.size(), before.size());
  ASSERT_EQ(ours.size(), after.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(ours[i].Name);
    EXPECT_EQ(ours[i].Name, before[i].Name);
    EXPECT_EQ(ours[i].Type, before[i].Type);
    const std::string &v = ours[i].Value, &b = before[i].Value, &a = after[i].Value;
    const bool clock = ours[i].Type == "Timeticks" && NearClock(b, v, a);
    EXPECT_TRUE(v == b || v == a || Between(b, v, a) || Between(a, v, b) || clock)
        << ours[i].Type << ": ours " << v << ", tool " << b << " then " << a;
  }
}

bool Has(const std::vector<ToolRow>& rows, const std::string& prefix, const std::string& value = "") {
  for (const auto& r : rows) {
    if (r.Name.starts_with(prefix) && (value.empty() || r.Value == value)) return true;
  }
  return false;
}

std::string HexOf(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

TEST(SNMPLabEndToEnd, WalksOfFrrAndLldpdThroughAgentXEqualTheTools) {
  LANTIX_E2E_REQUIRE({"ospfd", "ospf6d", "isisd"});
  if (std::string m = Missing(); !m.empty()) {
    LANTIX_MISSING_PEER() << m;
  }
  Lab lab("snmp");
  auto built = BuildLab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(WaitUntil([&] {
    auto j = lab.VtyshJSON("r1", "show ip ospf neighbor json");
    return j && j->dump().find("Full") != std::string::npos;
  }, 30s)) << lab.Vtysh("r1", {"show ip ospf neighbor"}).output;
  ASSERT_TRUE(WaitUntil([&] {
    return lab.Vtysh("r1", {"show ipv6 ospf6 neighbor"}).output.find("Full") != std::string::npos;
  }, 30s)) << lab.Vtysh("r1", {"show ipv6 ospf6 neighbor"}).output;
  ASSERT_TRUE(WaitUntil([&] {
    return lab.Vtysh("r1", {"show isis neighbor"}).output.find(" Up ") != std::string::npos;
  }, 30s)) << lab.Vtysh("r1", {"show isis neighbor"}).output;
  // lldpd on r1 has heard r2 (its remote table carries r2's name) through the agent.
  const std::string lldpRemSysName = ".1.0.8802.1.1.2.1.4.1.1.9";
  ASSERT_TRUE(WaitUntil([&] { return Has(ToolWalk(lab, lldpRemSysName), lldpRemSysName, HexOf("r2")); }, 30s))
      << lab.Exec("r1", {"lldpcli", "-u", lab.dir() + "/lldpd-r1/lldpd.socket", "show", "neighbors"}).output;

  ASSERT_TRUE(EnterNamespace(lab.Namespace("r2")));
  snmp::client::Settings s;
  s.Target = kR1;
  s.Timeout = 2s;
  s.Retries = 1;
  s.Community = "public";
  auto sess = snmp::client::Session::New(s);
  ASSERT_TRUE(sess->Connect(Context::Background()));

  struct Case {
    const char* what;
    std::string root;
    std::string must_have;  // a column the walk must hold, to show the subagent answered
    std::string value = "";
  } cases[] = {
      {"OSPF-MIB neighbours", ".1.3.6.1.2.1.14.10", ".1.3.6.1.2.1.14.10.1.6.198.51.100.2", "8"},  // ospfNbrState full
      {"OSPF-MIB LSDB", ".1.3.6.1.2.1.14.4", ".1.3.6.1.2.1.14.4.1.8"},                           // raw LSAs
      {"OSPF-MIB", ".1.3.6.1.2.1.14", ".1.3.6.1.2.1.14.1.1.0"},
      {"OSPFV3-MIB", ".1.3.6.1.2.1.191", ".1.3.6.1.2.1.191.1.9"},                                // neighbours
      {"ISIS-MIB", ".1.3.6.1.2.1.138", ".1.3.6.1.2.1.138.1.6"},                                 // adjacencies
      {"LLDP-MIB", ".1.0.8802.1.1.2", lldpRemSysName, HexOf("r2")},
      {"IF-MIB", ".1.3.6.1.2.1.31.1.1", ".1.3.6.1.2.1.31.1.1.1.6"},                             // ifHCInOctets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ToolRow> before = ToolWalk(lab, c.root);
    std::vector<ToolRow> ours;
    snmp::WalkOutcome o = snmp::resumableBulkWalk(Context::Background(), *sess, c.root, 0,
                                                  [&](const snmp::client::Varbind& vb) {
                                                    ours.push_back(snmp::snmptest::ToolForm(vb));
                                                    return Ok();
                                                  },
                                                  snmp::DiscardLogger());
    std::vector<ToolRow> after = ToolWalk(lab, c.root);
    EXPECT_FALSE(o.Truncated) << (o.Err ? o.Err->message() : "");
    EXPECT_EQ(o.Delivered, static_cast<int64_t>(ours.size()));
    EXPECT_TRUE(Has(ours, c.must_have, c.value)) << "no " << c.must_have << " in " << ours.size() << " rows";
    ExpectBetweenToolWalks(before, ours, after);
    std::cout << c.what << ": " << ours.size() << " rows\n";
  }
}

}  // namespace
}  // namespace lantix::e2e
