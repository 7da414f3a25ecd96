// The four-router frr lab of the SNMP discovery tests: r1 the ABR of areas 0 and 2
// redistributing a static prefix, r2 the ABR of areas 0 and 1, r3 in stub area 1,
// r4 in area 2; each router runs snmpd as AgentX master with ospfd and ospf6d as its
// subagents. Router IDs in 203.0.113.0/24 (on no interface), links in
// 198.51.100.0/24 and 2001:db8::/32.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/e2e/harness.h"

namespace lantix::ospfsnmp {

using e2e::Lab;

struct Router {
  const char* name;
  const char* rid;
  const char* poll;  // the address r2 polls it at
};
inline const Router kRouters[] = {
    {"r1", "203.0.113.1", "198.51.100.1"},
    {"r2", "203.0.113.2", "198.51.100.2"},
    {"r3", "203.0.113.3", "198.51.100.6"},
    {"r4", "203.0.113.4", "198.51.100.10"},
};

struct Port {
  const char* dev;
  const char* v4;
  const char* v6;
  const char* area;
};

inline std::vector<Port> PortsOf(const std::string& r) {
  if (r == "r1") return {{"eth0", "198.51.100.1/30", "2001:db8:12::1/64", "0.0.0.0"},
                         {"eth1", "198.51.100.9/30", "2001:db8:14::1/64", "0.0.0.2"}};
  if (r == "r2") return {{"eth0", "198.51.100.2/30", "2001:db8:12::2/64", "0.0.0.0"},
                         {"eth1", "198.51.100.5/30", "2001:db8:23::2/64", "0.0.0.1"}};
  if (r == "r3") return {{"eth0", "198.51.100.6/30", "2001:db8:23::3/64", "0.0.0.1"}};
  return {{"eth0", "198.51.100.10/30", "2001:db8:14::4/64", "0.0.0.2"}};
}

inline std::string Net(const std::string& cidr) {
  // the /30 network of an interface address: last octet rounded down to a multiple of 4
  auto slash = cidr.find('/');
  auto dot = cidr.rfind('.', slash);
  int last = std::stoi(cidr.substr(dot + 1, slash - dot - 1)) & ~3;
  return cidr.substr(0, dot + 1) + std::to_string(last) + "/30";
}

inline std::string OSPFd(const std::string& r, const std::string& rid) {
  std::string c = fmt::format("hostname {}\nagentx\n!\n", r);
  for (const auto& p : PortsOf(r)) {
    c += fmt::format("interface {}\n ip ospf hello-interval 1\n ip ospf dead-interval 4\n ip ospf network point-to-point\n!\n",
                     p.dev);
  }
  c += fmt::format("router ospf\n ospf router-id {}\n", rid);
  for (const auto& p : PortsOf(r)) c += fmt::format(" network {} area {}\n", Net(p.v4), p.area);
  if (r == "r2" || r == "r3") c += " area 0.0.0.1 stub\n";
  if (r == "r1") c += " redistribute static\n";
  return c + "!\n";
}

inline std::string OSPF6d(const std::string& r, const std::string& rid) {
  std::string c = fmt::format("hostname {}\nagentx\n!\n", r);
  for (const auto& p : PortsOf(r)) {
    c += fmt::format("interface {}\n ipv6 ospf6 area {}\n ipv6 ospf6 hello-interval 1\n ipv6 ospf6 dead-interval 4\n"
                     " ipv6 ospf6 network point-to-point\n!\n",
                     p.dev, p.area);
  }
  c += fmt::format("router ospf6\n ospf6 router-id {}\n", rid);
  if (r == "r2" || r == "r3") c += " area 0.0.0.1 stub\n";
  if (r == "r1") c += " redistribute static\n";
  return c + "!\n";
}

inline Status BuildLab(Lab& lab) {
  if (auto s = lab.Reset(); !s) return s;
  for (const auto& r : kRouters) {
    if (auto s = lab.AddNode(r.name); !s) return s;
  }
  auto link = [&](const char* a, const char* ia, const char* b, const char* ib) -> Status {
    std::string ca, cb, a6, b6;
    for (const auto& p : PortsOf(a)) if (std::string(p.dev) == ia) ca = p.v4, a6 = p.v6;
    for (const auto& p : PortsOf(b)) if (std::string(p.dev) == ib) cb = p.v4, b6 = p.v6;
    if (auto s = lab.Link(a, ia, ca, b, ib, cb); !s) return s;
    if (auto s = lab.AddAddress(a, ia, a6); !s) return s;
    return lab.AddAddress(b, ib, b6);
  };
  if (auto s = link("r1", "eth0", "r2", "eth0"); !s) return s;
  if (auto s = link("r2", "eth1", "r3", "eth0"); !s) return s;
  if (auto s = link("r1", "eth1", "r4", "eth0"); !s) return s;
  for (const auto& r : kRouters) {
    if (auto p = lab.StartSnmpd(r.name); !p) return std::unexpected(p.error());
    std::map<std::string, std::string> d = {{"ospfd", OSPFd(r.name, r.rid)}, {"ospf6d", OSPF6d(r.name, r.rid)}};
    if (std::string(r.name) == "r1") {
      d["staticd"] = "hostname r1\nip route 203.0.113.200/32 Null0\nipv6 route 2001:db8:ff::/64 Null0\n!\n";
    }
    if (auto s = lab.StartFrr(r.name, d, {"ospfd", "ospf6d"}); !s) return s;
  }
  return Ok();
}

// Moves the calling thread (and the threads it starts later) into a lab namespace.
inline Status EnterNamespace(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Code::kUnavailable, "open namespace " + ns);
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) return Fail(Code::kUnavailable, "setns " + ns);
  return Ok();
}

}  // namespace lantix::ospfsnmp
