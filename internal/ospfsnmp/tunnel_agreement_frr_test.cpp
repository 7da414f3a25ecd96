// The two ways of reading an OSPF area agree. In the four-router frr lab a tunnel
// collector (`lantix collector`, over user-space GRE) is attached to a router of each
// area, for OSPFv2 and for OSPFv3, and the same areas are read over SNMP: by
// single-router collectors on the two ABRs and by an ABR crawl from the stub area.
// Every snapshot read over SNMP equals the tunnel collector's of its area, field by
// field, but for what only the SNMP path knows: the polled router's management
// address (the address it answered at) and, for OSPFv3, the ifIndex and IPv6 address
// of the polled router's interfaces, read from its MIB. Both readings also equal what
// the polled router's frr lists of the area itself (its routers, links with both costs,
// stub networks, summaries, ASBR summaries and externals), so the two readers, which
// share the topology extraction, are not only checked against each other.
//
// The routers' IDs are loopback addresses advertised by ospfd, as in a real network,
// so the crawl reaches the ABRs it finds at their router IDs for both versions.
//
//   c0 -- GRE -- r2   area 0        r1 ABR 0/2, redistributes a static prefix
//   c1 -- GRE -- r3   area 1 stub   r2 ABR 0/1
//   c2 -- GRE -- r4   area 2        r4 redistributes one too (ASBR-summaries in area 0)
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/ipaddr.h"
#include "internal/bus/nats/nats.h"
#include "internal/e2e/harness.h"
#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/frr_lab_test_support.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospfsnmp {
namespace {

using e2e::WaitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

const Context kCtx = Context::Background();

// A tunnel collector's attachment: its node, the router and the area, the underlay
// and tunnel addresses of both versions (collector end first).
struct Attachment {
  const char* node;
  const char* router;
  const char* area;
  const char* area_type;
  const char* rid;
  const char* ul4[2];   // underlay of the OSPFv2 tunnel
  const char* gre4[2];  // its tunnel addresses (/30)
  const char* ul6[2];   // underlay of the OSPFv3 tunnel (link-local inside)
};
const Attachment kAttach[] = {
    {"c0", "r2", "0.0.0.0", "normal", "203.0.113.100", {"198.51.100.17", "198.51.100.18"},
     {"198.51.100.33", "198.51.100.34"}, {"198.51.100.49", "198.51.100.50"}},
    {"c1", "r3", "0.0.0.1", "stub", "203.0.113.101", {"198.51.100.21", "198.51.100.22"},
     {"198.51.100.37", "198.51.100.38"}, {"198.51.100.53", "198.51.100.54"}},
    {"c2", "r4", "0.0.0.2", "normal", "203.0.113.102", {"198.51.100.25", "198.51.100.26"},
     {"198.51.100.41", "198.51.100.42"}, {"198.51.100.57", "198.51.100.58"}},
};
constexpr const char* kGRE4 = "lxgre";
constexpr const char* kGRE6 = "lxgre6";

const Attachment* AttachedTo(const std::string& router) {
  for (const auto& a : kAttach) {
    if (router == a.router) return &a;
  }
  return nullptr;
}

// The area of a router's loopback (its router ID): its first port's.
std::string HomeArea(const std::string& r) { return PortsOf(r).front().area; }

std::string Timers(const char* prefix) {
  return fmt::format(" {0} hello-interval 1\n {0} dead-interval 4\n {0} network point-to-point\n", prefix);
}

std::string AgreementOSPFd(const Router& r) {
  std::string c = fmt::format("hostname {}\nagentx\n!\n", r.name);
  for (const auto& p : PortsOf(r.name)) c += fmt::format("interface {}\n{}!\n", p.dev, Timers("ip ospf"));
  const Attachment* at = AttachedTo(r.name);
  if (at) c += fmt::format("interface {}\n{}!\n", kGRE4, Timers("ip ospf"));
  c += fmt::format("router ospf\n ospf router-id {}\n network {}/32 area {}\n", r.rid, r.rid, HomeArea(r.name));
  for (const auto& p : PortsOf(r.name)) c += fmt::format(" network {} area {}\n", Net(p.v4), p.area);
  if (at) c += fmt::format(" network {} area {}\n", Net(std::string(at->gre4[1]) + "/30"), at->area);
  if (std::string(r.name) == "r2" || std::string(r.name) == "r3") c += " area 0.0.0.1 stub\n";
  if (std::string(r.name) == "r1" || std::string(r.name) == "r4") c += " redistribute static\n";
  return c + "!\n";
}

std::string AgreementOSPF6d(const Router& r) {
  std::string c = fmt::format("hostname {}\nagentx\n!\n", r.name);
  for (const auto& p : PortsOf(r.name)) {
    c += fmt::format("interface {}\n ipv6 ospf6 area {}\n{}!\n", p.dev, p.area, Timers("ipv6 ospf6"));
  }
  if (const Attachment* at = AttachedTo(r.name)) {
    c += fmt::format("interface {}\n ipv6 ospf6 area {}\n{}!\n", kGRE6, at->area, Timers("ipv6 ospf6"));
  }
  c += fmt::format("router ospf6\n ospf6 router-id {}\n", r.rid);
  if (std::string(r.name) == "r2" || std::string(r.name) == "r3") c += " area 0.0.0.1 stub\n";
  if (std::string(r.name) == "r1" || std::string(r.name) == "r4") c += " redistribute static\n";
  return c + "!\n";
}

std::string Statics(const std::string& r) {
  if (r == "r1") return "hostname r1\nip route 203.0.113.200/32 Null0\nipv6 route 2001:db8:ff::/64 Null0\n!\n";
  return "hostname r4\nip route 203.0.113.204/32 Null0 tag 44\nipv6 route 2001:db8:fe::/64 Null0\n!\n";
}

Status BuildAgreementLab(Lab& lab) {
  if (auto s = lab.Reset(); !s) return s;
  for (const auto& r : kRouters) {
    if (auto s = lab.AddNode(r.name); !s) return s;
    if (auto s = lab.AddAddress(r.name, "lo", std::string(r.rid) + "/32"); !s) return s;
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
  for (const auto& a : kAttach) {
    if (auto s = lab.AddNode(a.node); !s) return s;
    auto cidr = [](const char* ip) { return std::string(ip) + "/30"; };
    if (auto s = lab.Link(a.node, "ul", cidr(a.ul4[0]), a.router, "ul", cidr(a.ul4[1])); !s) return s;
    if (auto s = lab.Link(a.node, "ul6", cidr(a.ul6[0]), a.router, "ul6", cidr(a.ul6[1])); !s) return s;
    for (int end = 0; end < 2; ++end) {
      const std::string node = end == 0 ? a.node : a.router;
      if (auto p = lab.StartGREEndpoint(node, "ip", kGRE4, a.ul4[end], a.ul4[1 - end], {cidr(a.gre4[end])}); !p) {
        return Fail(p.error());
      }
      if (auto p = lab.StartGREEndpoint(node, "ip", kGRE6, a.ul6[end], a.ul6[1 - end],
                                        {end == 0 ? "fe80::1/64" : "fe80::2/64"});
          !p) {
        return Fail(p.error());
      }
    }
  }
  for (const auto& r : kRouters) {
    if (auto p = lab.StartSnmpd(r.name); !p) return std::unexpected(p.error());
    std::map<std::string, std::string> d = {{"ospfd", AgreementOSPFd(r)}, {"ospf6d", AgreementOSPF6d(r)}};
    if (std::string(r.name) == "r1" || std::string(r.name) == "r4") d["staticd"] = Statics(r.name);
    if (auto s = lab.StartFrr(r.name, d, {"ospfd", "ospf6d"}); !s) return s;
  }
  return Ok();
}

std::string CollectorFile(const Attachment& a, bool v3, const std::string& network, uint16_t nats_port) {
  const std::string id = fmt::format("gre-{}-{}", a.node, v3 ? "v3" : "v2");
  std::string s = fmt::format(R"(collector:
  id: {}
  network: {}
  autonomous_system: 65010
  routing_domain: core
  protocol_instance:
    protocol: {}
    process_id: 1
    address_family: {}
ospf:
  router_id: {}
  area: {}
  area_type: {}
  interface:
    name: {}
    ip: {}
    peer: {}
    hello_interval: 1
    dead_interval: 4
    mtu: 1476
gre:
  manage: false
  local: {}
  remote: {}
logging:
  level: info
nats:
  url: nats://127.0.0.1:{}
)",
                              id, network, v3 ? "ospfv3" : "ospfv2", v3 ? "ipv6" : "ipv4", a.rid, a.area,
                              a.area_type, v3 ? kGRE6 : kGRE4,
                              v3 ? std::string("fe80::1/64") : std::string(a.gre4[0]) + "/30",
                              v3 ? std::string("fe80::2") : std::string(a.gre4[1]), v3 ? a.ul6[0] : a.ul4[0],
                              v3 ? a.ul6[1] : a.ul4[1], nats_port);
  return s;
}

// ---- comparison ----

// Fields of the snapshot header that name the publisher or the publication, not the
// area: each path stamps its own.
const char* const kPublisherFields[] = {"timestamp", "collector_id", "collector_router_id", "collector_config_version",
                                        "topo_hash", "lsdb_truncated", "lsdb_lsa_count"};

// The snapshot without the publisher's fields and the polled router's management
// address; for OSPFv3 also without the ifIndex and address of the polled router's
// interfaces, and without the address of every interface whose peer is the polled
// router or the tunnel collector (`link_reader`): an interface's address comes from
// its Link-LSA, which only the routers on its link hold, so each reader knows the
// addresses of the links it stands on and no others. `polled` empty keeps it all.
json Normalised(json s, const std::string& polled, const std::string& link_reader = "") {
  for (const char* f : kPublisherFields) s.erase(f);
  if (polled.empty()) return s;
  if (s.contains("devices")) {
    for (auto& d : s["devices"]) {
      if (d.value("router_id", "") != polled) continue;
      d.erase("management_ip");
      d.erase("management_ip_source");
    }
  }
  if (s.value("protocol", "") == "ospfv3" && s.contains("interfaces")) {
    for (auto& i : s["interfaces"]) {
      const std::string peer = i.value("peer_id", "");
      if (i.value("router_id", "") == polled) {
        i.erase("if_index");
        i.erase("ip_address");
      } else if (!peer.empty() && (peer == polled || peer == link_reader)) {
        i.erase("ip_address");
      }
    }
    // Interfaces are listed by router and then address: without the addresses their
    // order within a router is that of the addresses left out.
    auto& list = s["interfaces"];
    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  }
  return s;
}

// The fields in which two normalised snapshots differ, each with the elements only one
// side has; "" when they are equal.
std::string Differences(const json& snmp, const json& gre) {
  std::string out;
  std::set<std::string> keys;
  for (const auto& [k, _] : snmp.items()) keys.insert(k);
  for (const auto& [k, _] : gre.items()) keys.insert(k);
  for (const auto& k : keys) {
    const json a = snmp.value(k, json()), b = gre.value(k, json());
    if (a == b) continue;
    if (a.is_array() && b.is_array()) {
      std::multiset<std::string> sa, sb;
      for (const auto& e : a) sa.insert(e.dump());
      for (const auto& e : b) sb.insert(e.dump());
      out += fmt::format("{}:{}\n", k, sa == sb ? " same elements in another order" : "");
      for (const auto& e : sa) {
        if (!sb.contains(e)) out += "  snmp only: " + e + "\n";
      }
      for (const auto& e : sb) {
        if (!sa.contains(e)) out += "  tunnel only: " + e + "\n";
      }
    } else {
      out += fmt::format("{}: snmp {} tunnel {}\n", k, a.dump(), b.dump());
    }
  }
  return out;
}

TEST(NormalisedSnapshot, OnlyThePolledRoutersOwnFieldsAndLinkScopedAddressesAreLeftOut) {
  const json snap = {
      {"type", "topology.snapshot"}, {"timestamp", "t"}, {"collector_id", "x"}, {"topo_hash", 7},
      {"area_id", "0.0.0.1"}, {"protocol", "ospfv3"},
      {"devices", {{{"router_id", "1.1.1.1"}, {"management_ip", "a"}, {"management_ip_source", "probe"}},
                   {{"router_id", "2.2.2.2"}, {"management_ip", "b"}, {"management_ip_source", "router_id"}}}},
      {"interfaces", {{{"router_id", "1.1.1.1"}, {"ip_address", "fe80::1"}, {"if_index", 3}, {"peer_id", "2.2.2.2"}},
                      {{"router_id", "2.2.2.2"}, {"ip_address", "fe80::2"}, {"if_index", 4}, {"peer_id", "1.1.1.1"}},
                      {{"router_id", "2.2.2.2"}, {"ip_address", "fe80::3"}, {"if_index", 5}, {"peer_id", "9.9.9.9"}},
                      {{"router_id", "2.2.2.2"}, {"ip_address", "fe80::4"}, {"if_index", 6}, {"peer_id", "3.3.3.3"}}}}};
  const json n = Normalised(snap, "1.1.1.1", "9.9.9.9");
  EXPECT_FALSE(n.contains("timestamp"));
  EXPECT_FALSE(n.contains("collector_id"));
  EXPECT_FALSE(n.contains("topo_hash"));
  EXPECT_EQ(n["area_id"], "0.0.0.1");
  EXPECT_EQ(n["devices"][0], (json{{"router_id", "1.1.1.1"}}));
  EXPECT_EQ(n["devices"][1], snap["devices"][1]);  // another router keeps its address
  const std::set<json> want_interfaces = {{{"peer_id", "2.2.2.2"}, {"router_id", "1.1.1.1"}},
                                           {{"if_index", 4}, {"peer_id", "1.1.1.1"}, {"router_id", "2.2.2.2"}},
                                           {{"if_index", 5}, {"peer_id", "9.9.9.9"}, {"router_id", "2.2.2.2"}},
                                           snap["interfaces"][3]};  // a link neither reader is on
  EXPECT_EQ(std::set<json>(n["interfaces"].begin(), n["interfaces"].end()), want_interfaces);
  // Listed in another order because the addresses left out differed: equal.
  json swapped = snap;
  std::swap(swapped["interfaces"][1], swapped["interfaces"][2]);
  swapped["interfaces"][2]["ip_address"] = "";
  EXPECT_EQ(Differences(Normalised(swapped, "1.1.1.1", "9.9.9.9"), n), "");
  // OSPFv2 interfaces carry the router-LSA's own addresses: only the polled router's
  // management address is left out.
  json v2 = snap;
  v2["protocol"] = "ospfv2";
  EXPECT_EQ(Normalised(v2, "1.1.1.1", "9.9.9.9")["interfaces"], snap["interfaces"]);
  // A difference anywhere else is reported with the element each side has alone.
  json other = snap;
  other["devices"][1]["management_ip"] = "c";
  const std::string d = Differences(Normalised(snap, "1.1.1.1"), Normalised(other, "1.1.1.1"));
  EXPECT_NE(d.find("devices:"), std::string::npos) << d;
  EXPECT_NE(d.find("\"c\""), std::string::npos) << d;
  EXPECT_EQ(Differences(n, n), "");
  json reordered = n;
  std::swap(reordered["devices"][0], reordered["devices"][1]);
  EXPECT_NE(Differences(n, reordered).find("another order"), std::string::npos);
}

// ---- the lab ----

struct Kernel {
  std::map<std::string, int> ifindex;                    // device -> ifIndex
  std::map<std::string, std::vector<std::string>> ipv6;  // device -> addresses, global first
  std::set<std::string> ipv4;                            // every IPv4 address of the node
};
Kernel KernelInterfaces(Lab& lab, const std::string& node) {
  Kernel k;
  auto out = lab.Exec(node, {"ip", "-j", "addr", "show"});
  if (!out.ok()) return k;
  auto j = json::parse(out.output, nullptr, false);
  if (!j.is_array()) return k;
  for (const auto& dev : j) {
    const std::string name = dev.value("ifname", "");
    k.ifindex[name] = dev.value("ifindex", 0);
    std::vector<std::string> global, link;
    for (const auto& a : dev.value("addr_info", json::array())) {
      if (a.value("family", "") == "inet") {
        k.ipv4.insert(a.value("local", ""));
        continue;
      }
      (a.value("scope", "") == "global" ? global : link).push_back(a.value("local", ""));
    }
    global.insert(global.end(), link.begin(), link.end());
    k.ipv6[name] = global;
  }
  return k;
}

const std::map<std::string, std::string> kRID = {
    {"r1", "203.0.113.1"}, {"r2", "203.0.113.2"}, {"r3", "203.0.113.3"}, {"r4", "203.0.113.4"}};

std::string NodeOf(const std::string& rid) {
  for (const auto& [n, r] : kRID) {
    if (r == rid) return n;
  }
  return "";
}

// The device of router `node` towards the router (or tunnel collector) `peer`.
std::string DeviceToward(const std::string& node, const std::string& peer) {
  for (const auto& a : kAttach) {
    if (peer == a.rid) return kGRE6;
  }
  const std::string other = NodeOf(peer);
  if (other.empty()) return "";
  for (const auto& p : PortsOf(node)) {
    for (const auto& q : PortsOf(other)) {
      if (Net(p.v4) == Net(q.v4)) return p.dev;
    }
  }
  return "";
}

// OSPFv3, read over SNMP from `polled`: its interfaces carry the kernel's ifIndex and
// the interface's address from the MIB (global where it has one, else one of its
// link-locals); its neighbours' interfaces on its links carry the link-local address
// each neighbour has there (from their Link-LSAs).
void ExpectInterfacesFromTheMIB(Lab& lab, const json& s, const std::string& polled) {
  const std::string node = NodeOf(polled);
  Kernel k = KernelInterfaces(lab, node);
  int mine = 0, theirs = 0;
  for (const auto& i : s.value("interfaces", json::array())) {
    const std::string peer = i.value("peer_id", ""), owner = i.value("router_id", "");
    if (peer.empty()) continue;
    if (owner == polled) {
      ++mine;
      const std::string dev = DeviceToward(node, peer);
      SCOPED_TRACE(dev);
      const auto& have = k.ipv6[dev];
      ASSERT_FALSE(have.empty()) << i.dump();
      EXPECT_EQ(i.value("if_index", 0), k.ifindex[dev]) << i.dump();
      const std::string ip = i.value("ip_address", "");
      if (have.front().starts_with("fe80:")) {  // no global address: one of its link-locals
        EXPECT_NE(std::find(have.begin(), have.end(), ip), have.end()) << i.dump();
      } else {
        EXPECT_EQ(ip, have.front()) << i.dump();
      }
    } else if (peer == polled && !NodeOf(owner).empty()) {
      // A neighbour's interface on one of the polled router's links: the
      // link-local address the neighbour has there.
      ++theirs;
      const std::string dev = DeviceToward(NodeOf(owner), polled);
      Kernel nk = KernelInterfaces(lab, NodeOf(owner));
      const auto& have = nk.ipv6[dev];
      const std::string ip = i.value("ip_address", "");
      EXPECT_TRUE(ip.starts_with("fe80:") && std::find(have.begin(), have.end(), ip) != have.end())
          << i.dump();
    }
  }
  EXPECT_GT(mine, 0) << s.dump();
  EXPECT_GT(theirs, 0) << s.dump();
}

// ---- frr's own reading of an area ----
//
// What a router's frr prints of one area's database, as facts in the snapshot's terms:
// the routers (one Router-LSA each), the point-to-point links with the cost each end
// gives them, the stub networks, the inter-area routes, the ASBR summaries and (but in
// the stub area) the external routes. The same facts are taken from a snapshot, so
// both readers are checked against frr and not only against each other.

std::string Text(const json& j, const char* key) {
  if (!j.contains(key)) return "";
  if (j[key].is_string()) return j[key].get<std::string>();
  return j[key].dump();
}

// A dotted mask ("255.255.255.252") or a length ("/30", "30") as a length.
int MaskBits(std::string m) {
  if (m.starts_with("/")) m = m.substr(1);
  if (m.find('.') == std::string::npos) return m.empty() ? -1 : std::stoi(m);
  auto a = ParseIPAddr(m);
  if (!a) return -1;
  int bits = 0;
  for (int i = 0; i < 4; ++i) bits += std::popcount(a->Bytes[i]);
  return bits;
}

std::string Prefix(const std::string& address, const std::string& mask) {
  return fmt::format("{}/{}", address, MaskBits(mask));
}

// Every LSA list of an frr JSON answer that belongs to `area` (or to no area).
std::vector<json> LSAs(const json& answer, const char* list, const std::string& area) {
  std::vector<json> out;
  if (!answer.contains(list)) return out;
  const json& l = answer[list];
  auto take = [&](const json& arr) {
    if (arr.is_array())
      for (const auto& e : arr) out.push_back(e);
  };
  if (l.is_object() && l.contains("areas")) {
    if (l["areas"].contains(area)) take(l["areas"][area]);
  } else if (l.is_object() && l.contains(area)) {
    take(l[area]);
  } else {
    take(l);
  }
  return out;
}

std::set<std::string> FrrFactsV2(Lab& lab, const std::string& node, const std::string& area, bool stub) {
  std::set<std::string> out;
  std::map<std::pair<std::string, std::string>, int64_t> p2p;  // (router, neighbour) -> cost
  if (auto j = lab.VtyshJSON(node, "show ip ospf database router json")) {
    for (const auto& lsa : LSAs(*j, "routerLinkStates", area)) {
      const std::string self = Text(lsa, "advertisingRouter");
      out.insert("router " + self);
      const json links = lsa.value("routerLinks", json::object());
      for (const auto& [_, l] : links.items()) {
        const std::string type = Text(l, "linkType");
        const int64_t metric = l.value("tos0Metric", l.value("metric", int64_t{-1}));
        if (type.find("point-to-point") != std::string::npos || type.find("Point-to-Point") != std::string::npos) {
          p2p[{self, Text(l, "neighborRouterId")}] = metric;
        } else if (type.find("Stub") != std::string::npos || type.find("stub") != std::string::npos) {
          out.insert(fmt::format("stub {} {} {}", Prefix(Text(l, "networkAddress"), Text(l, "networkMask")), self,
                                 metric));
        } else {
          out.insert(fmt::format("link of another type {} from {}", type, self));
        }
      }
    }
  }
  for (const auto& [ends, cost] : p2p) {
    const auto& [a, b] = ends;
    if (a > b) continue;
    auto back = p2p.find({b, a});
    if (back == p2p.end()) continue;
    out.insert(fmt::format("link {} {} {} {}", a, b, cost, back->second));
  }
  if (auto j = lab.VtyshJSON(node, "show ip ospf database summary json")) {
    for (const auto& lsa : LSAs(*j, "summaryLinkStates", area)) {
      out.insert(fmt::format("summary {} {} {}", Prefix(Text(lsa, "linkStateId"), Text(lsa, "networkMask")),
                             Text(lsa, "advertisingRouter"), lsa.value("tos0Metric", lsa.value("metric", -1))));
    }
  }
  if (auto j = lab.VtyshJSON(node, "show ip ospf database asbr-summary json")) {
    for (const auto& lsa : LSAs(*j, "asbrSummaryLinkStates", area)) {
      out.insert(fmt::format("asbr {} {} {}", Text(lsa, "linkStateId"), Text(lsa, "advertisingRouter"),
                             lsa.value("tos0Metric", lsa.value("metric", -1))));
    }
  }
  if (stub) return out;
  if (auto j = lab.VtyshJSON(node, "show ip ospf database external json")) {
    for (const auto& lsa : LSAs(*j, "asExternalLinkStates", area)) {
      const std::string type = Text(lsa, "metricType");
      out.insert(fmt::format("external {} {} {} {} tag {}", Prefix(Text(lsa, "linkStateId"), Text(lsa, "networkMask")),
                             Text(lsa, "advertisingRouter"), type.find('2') != std::string::npos ? 2 : 1,
                             lsa.value("metric", -1), lsa.value("externalRouteTag", 0)));
    }
  }
  return out;
}

std::set<std::string> FrrFactsV3(Lab& lab, const std::string& node, const std::string& area, bool stub) {
  std::set<std::string> out;
  auto db = lab.VtyshJSON(node, "show ipv6 ospf6 database detail json");
  if (!db) return out;
  std::map<std::pair<std::string, std::string>, int64_t> p2p;
  for (const auto& a : db->value("areaScopedLinkStateDb", json::array())) {
    if (Text(a, "areaId") != area) continue;
    for (const auto& lsa : a.value("lsa", json::array())) {
      const std::string type = Text(lsa, "type"), adv = Text(lsa, "advertisingRouter");
      if (type == "Router") {
        out.insert("router " + adv);
        for (const auto& l : lsa.value("lsaDescription", json::array())) {
          if (Text(l, "type") == "Point-To-Point") p2p[{adv, Text(l, "neighborRouterId")}] = l.value("metric", -1);
          else out.insert(fmt::format("link of another type {} from {}", Text(l, "type"), adv));
        }
      } else if (type == "Intra-Prefix" && Text(lsa, "reference") == "Router") {
        for (const auto& p : lsa.value("prefix", json::array())) {
          const std::string opts = Text(p, "prefixOption");
          if (opts.find("NU") != std::string::npos) continue;
          if (opts.find("LA") != std::string::npos && !Text(p, "prefix").ends_with("/128")) continue;
          out.insert(fmt::format("stub {} {} {}", Text(p, "prefix"), Text(lsa, "referenceAdv"), p.value("metric", -1)));
        }
      } else if (type == "Inter-Prefix") {
        out.insert(fmt::format("summary {} {} {}", Text(lsa, "prefix"), adv, lsa.value("metric", -1)));
      } else if (type == "Inter-Router") {
        out.insert(fmt::format("asbr {} {} {}", Text(lsa, "destinationRouterId"), adv, lsa.value("metric", -1)));
      }
    }
  }
  for (const auto& [ends, cost] : p2p) {
    const auto& [a, b] = ends;
    if (a > b) continue;
    auto back = p2p.find({b, a});
    if (back == p2p.end()) continue;
    out.insert(fmt::format("link {} {} {} {}", a, b, cost, back->second));
  }
  if (stub) return out;
  for (const auto& a : db->value("asScopedLinkStateDb", json::array())) {
    for (const auto& lsa : a.value("lsa", json::array())) {
      if (Text(lsa, "type") != "AS-External") continue;
      const std::string bits = Text(lsa, "bits");
      out.insert(fmt::format("external {} {} {} {} tag {}", Text(lsa, "prefix"), Text(lsa, "advertisingRouter"),
                             bits.starts_with("E") ? 2 : 1, lsa.value("metric", -1), lsa.value("tag", 0)));
    }
  }
  return out;
}

// The same facts from a snapshot.
std::set<std::string> SnapshotFacts(const json& s) {
  std::set<std::string> out;
  for (const auto& d : s.value("devices", json::array())) out.insert("router " + Text(d, "router_id"));
  for (const auto& l : s.value("links", json::array())) {
    if (Text(l, "state") != "up") continue;
    std::string a = Text(l, "router_a"), b = Text(l, "router_b");
    int64_t ab = l.value("cost_a_to_b", -1), ba = l.value("cost_b_to_a", -1);
    if (a > b) std::swap(a, b), std::swap(ab, ba);
    out.insert(fmt::format("link {} {} {} {}", a, b, ab, ba));
  }
  for (const auto& n : s.value("stub_networks", json::array()))
    out.insert(fmt::format("stub {} {} {}", Text(n, "network"), Text(n, "router"), n.value("cost", -1)));
  for (const auto& r : s.value("inter_area_routes", json::array()))
    out.insert(fmt::format("summary {} {} {}", Text(r, "network"), Text(r, "adv_router"), r.value("metric", -1)));
  for (const auto& r : s.value("asbr_entries", json::array()))
    out.insert(fmt::format("asbr {} {} {}", Text(r, "asbr_id"), Text(r, "adv_router"), r.value("metric", -1)));
  for (const auto& r : s.value("external_routes", json::array()))
    out.insert(fmt::format("external {} {} {} {} tag {}", Text(r, "network"), Text(r, "adv_router"),
                           r.value("metric_type", -1), r.value("metric", -1), r.value("tag", 0)));
  return out;
}

std::string OnlyIn(const std::set<std::string>& a, const std::set<std::string>& b, const char* side) {
  std::string out;
  for (const auto& f : a)
    if (!b.contains(f)) out += fmt::format("  {} only: {}\n", side, f);
  return out;
}

bool IsSnapshot(const e2e::BusMessage& m) { return m.body.value("type", "") == "topology.snapshot"; }

class TunnelAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_E2E_REQUIRE({"ospfd", "ospf6d", "staticd"});
    if (access("/usr/lib/x86_64-linux-gnu/frr/modules/ospfd_snmp.so", R_OK) != 0 ||
        !snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "frr-snmp or snmpd is not installed";
    }
    std::string why;
    url_ = testutil::NatsURL(&why);
    if (url_.empty()) {
      LANTIX_MISSING_PEER() << why;
    }
  }
  std::string url_;
};

TEST_F(TunnelAgreement, EveryAreaReadOverSNMPEqualsTheTunnelCollectorsForBothVersions) {
  Lab lab("ospfagree");
  auto built = BuildAgreementLab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();

  const std::string network = "agree" + std::to_string(getpid());
  auto inbox = e2e::BusInbox::Open(url_, "lantix.topology." + network + ".>");
  ASSERT_TRUE(inbox.has_value()) << inbox.error().message();
  std::vector<e2e::Process*> collectors;
  for (const auto& a : kAttach) {
    auto relay = lab.RelayToNode(a.node, url_);
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    for (bool v3 : {false, true}) {
      const std::string tag = fmt::format("gre-{}-{}", a.node, v3 ? "v3" : "v2");
      auto path = lab.WriteFile(tag + ".yaml", CollectorFile(a, v3, network, (*relay)->port()));
      ASSERT_TRUE(path.has_value());
      auto started = lab.StartLantix(a.node, tag, {"collector", "-c", *path});
      ASSERT_TRUE(started.has_value()) << started.error().message();
      collectors.push_back(*started);
    }
  }
  auto logs = [&] {
    std::string s;
    for (auto* c : collectors) s += c->Stderr().substr(0, 4000) + "\n---\n";
    return s;
  };

  // Every tunnel collector Full with its router, both versions, and the domain
  // converged: r3 knows area 2's link through a summary, r2 the externals of r1 and
  // r4, the backbone the ASBR-summary of r4.
  // frr lists OSPFv2 neighbours by router ID, OSPFv3 neighbours in an array.
  auto full = [&](const std::string& node, const char* cmd, const char* state_key, const std::string& rid) {
    auto j = lab.VtyshJSON(node, cmd);
    if (!j || !j->contains("neighbors")) return false;
    const json& n = (*j)["neighbors"];
    if (n.is_object()) {
      for (const auto& e : n.value(rid, json::array())) {
        if (e.value(state_key, "").starts_with("Full")) return true;
      }
      return false;
    }
    for (const auto& e : n) {
      if (e.value("neighborId", "") == rid && e.value(state_key, "").starts_with("Full")) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& a : kAttach) {
      if (!full(a.router, "show ip ospf neighbor json", "nbrState", a.rid)) return false;
      if (!full(a.router, "show ipv6 ospf6 neighbor json", "state", a.rid)) return false;
    }
    auto sum = lab.VtyshJSON("r3", "show ip ospf database summary json");
    auto ext = lab.VtyshJSON("r2", "show ip ospf database external json");
    auto asbr = lab.VtyshJSON("r2", "show ip ospf database asbr-summary json");
    auto ext6 = lab.Vtysh("r2", {"show ipv6 ospf6 database as-external"});
    return sum && sum->dump().find("198.51.100.8") != std::string::npos && ext &&
           ext->dump().find("203.0.113.200") != std::string::npos &&
           ext->dump().find("203.0.113.204") != std::string::npos && asbr &&
           asbr->dump().find("203.0.113.4") != std::string::npos &&
           ext6.output.find("2001:db8:fe::") != std::string::npos &&
           ext6.output.find("2001:db8:ff::") != std::string::npos;
  }, 90s)) << lab.Vtysh("r2", {"show ip ospf neighbor", "show ipv6 ospf6 neighbor", "show ip ospf database"}).output
           << logs();
  // Let the last LSAs of the convergence reach every database.
  std::this_thread::sleep_for(5s);

  auto bus = bus::nats::Connect(kCtx, url_, "");
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  std::shared_ptr<bus::MessageBus> mb = std::move(*bus);
  const std::string ns = lab.Namespace("r3");
  logging::Options quiet_opts;
  quiet_opts.level = logging::Level::kError;
  auto quiet = logging::Logger(quiet_opts);

  // Each area's source in the crawl from r3: r3 reads its stub area, r2 the backbone
  // (found first from the stub area), r1 area 2.
  const std::map<std::string, std::string> kCrawlSource = {
      {"0.0.0.0", "203.0.113.2"}, {"0.0.0.1", "203.0.113.3"}, {"0.0.0.2", "203.0.113.1"}};

  // Each area's routers, its tunnel collector included.
  const std::map<std::string, std::set<std::string>> kMembers = {
      {"0.0.0.0", {"203.0.113.1", "203.0.113.2", "203.0.113.100"}},
      {"0.0.0.1", {"203.0.113.2", "203.0.113.3", "203.0.113.101"}},
      {"0.0.0.2", {"203.0.113.1", "203.0.113.4", "203.0.113.102"}}};

  int round = 0;
  for (const std::string protocol : {"ospfv2", "ospfv3"}) {
    SCOPED_TRACE(protocol);
    const bool v3 = protocol == "ospfv3";
    const std::string family = v3 ? "ipv6" : "ipv4";
    auto subject = [&](const std::string& area) {
      return fmt::format("lantix.topology.{}.65010.core.{}-1-{}.area-{}", network, protocol, family, area);
    };
    struct Poll {
      std::string target;  // the seed, for the crawl
      bool crawl;
      std::map<std::string, std::string> polled;  // area -> router ID read
    };
    const std::vector<Poll> polls = {
        {"203.0.113.1", false, {{"0.0.0.0", "203.0.113.1"}, {"0.0.0.2", "203.0.113.1"}}},
        {"203.0.113.2", false, {{"0.0.0.0", "203.0.113.2"}, {"0.0.0.1", "203.0.113.2"}}},
        {"203.0.113.3", true, kCrawlSource},
    };
    for (const auto& poll : polls) {
      SCOPED_TRACE(poll.crawl ? "crawl from " + poll.target : "collector on " + poll.target);
      std::map<std::string, std::string> last_diff;
      std::map<std::string, json> last_snmp, last_gre;
      std::map<std::string, std::string> sources;  // the crawl's, by area
      // The tunnel collectors publish within a second of an LSA change, the SNMP path
      // when it is polled: poll again until both sides describe the same database (a
      // refresh or a late LSA may land between the two readings).
      bool agreed = WaitUntil([&] {
        const std::string id = fmt::format("snmp-{}-{}-{}", protocol, poll.target, ++round);
        snmp::DiscoveryConfig cfg;
        cfg.TargetIP = poll.target;
        cfg.SNMPVersion = "v2c";
        cfg.Community = "public";
        cfg.Network = network;
        cfg.ASN = 65010;
        cfg.Domain = "core";
        cfg.Protocol = protocol;
        cfg.ProcessID = "1";
        cfg.AddressFamily = family;
        cfg.CrawlABRs = poll.crawl;
        cfg.CollectorID = id;
        DiscoveryCollector c(cfg, mb, nullptr, quiet);
        bool ok = false;
        std::thread t([&] {
          if (EnterNamespace(ns)) {
            c.pollOnce(kCtx);
            ok = c.lastPollOK();
            if (ok && c.crawler()) sources = c.crawler()->areaSource();
          }
        });
        t.join();
        if (!ok) return false;
        last_diff.clear();
        for (const auto& [area, polled] : poll.polled) {
          auto snmp = (*inbox)->WaitFor(subject(area), [&](const e2e::BusMessage& m) {
            return IsSnapshot(m) && m.body.value("collector_id", "") == id;
          }, 5s);
          auto gre = (*inbox)->WaitFor(subject(area), [&](const e2e::BusMessage& m) {
            return IsSnapshot(m) && m.body.value("collector_id", "").starts_with("gre-");
          }, 5s);
          if (!snmp || !gre) {
            last_diff[area] = !snmp ? "no SNMP snapshot" : "no tunnel snapshot";
            continue;
          }
          last_snmp[area] = snmp->body;
          last_gre[area] = gre->body;
          const std::string reader = gre->body.value("collector_router_id", "");
          std::string d = Differences(Normalised(snmp->body, polled, reader), Normalised(gre->body, polled, reader));
          if (!d.empty()) last_diff[area] = d + "snmp: " + snmp->body.dump() + "\ntunnel: " + gre->body.dump();
        }
        return last_diff.empty();
      }, 60s);
      std::string why;
      for (const auto& [area, d] : last_diff) why += "area " + area + ":\n" + d + "\n";
      ASSERT_TRUE(agreed) << why;

      // What only the SNMP path knows: the polled router stamped with the address it
      // answered at and, for OSPFv3, its interfaces with the kernel's ifIndex and the
      // interface's address from its MIB (global where it has one). What each reader
      // knows of its own links: the neighbours' link-local addresses.
      if (poll.crawl && v3) {
        // OSPFv3 names no interface address: the crawl found each ABR at its router ID.
        EXPECT_EQ(sources, kCrawlSource);
      } else if (poll.crawl) {
        EXPECT_EQ(sources.size(), 3u);
      }
      for (const auto& [area, polled] : poll.polled) {
        SCOPED_TRACE(area);
        const json& s = last_snmp.at(area);
        const std::string node = NodeOf(polled);
        Kernel k = KernelInterfaces(lab, node);
        const std::string address = poll.crawl ? sources[area] : poll.target;
        EXPECT_TRUE(k.ipv4.contains(address)) << address << " is not " << node << "'s";
        bool stamped = false;
        for (const auto& d : s["devices"]) {
          if (d.value("router_id", "") != polled) continue;
          stamped = true;
          EXPECT_EQ(d.value("management_ip", ""), address);
          EXPECT_EQ(d.value("management_ip_source", ""), poll.crawl ? "probe" : "seed");
        }
        EXPECT_TRUE(stamped) << s["devices"].dump();
        std::set<std::string> routers;
        for (const auto& d : s["devices"]) routers.insert(d.value("router_id", ""));
        EXPECT_EQ(routers, kMembers.at(area));
        // Both readings equal what frr itself lists of the area on the polled router.
        const bool stub = area == "0.0.0.1";
        const auto frr = v3 ? FrrFactsV3(lab, node, area, stub) : FrrFactsV2(lab, node, area, stub);
        // frr's listing holds the area: its routers, a link between each pair of
        // neighbours, the summaries from the other areas.
        size_t links = 0, summaries = 0;
        for (const auto& f : frr) links += f.starts_with("link "), summaries += f.starts_with("summary ");
        for (const auto& m : kMembers.at(area)) EXPECT_TRUE(frr.contains("router " + m)) << m;
        EXPECT_EQ(links, kMembers.at(area).size() - 1);
        EXPECT_GT(summaries, 0u);
        for (const auto& [reader, snap] : {std::pair{"snmp", &s}, std::pair{"tunnel", &std::as_const(last_gre).at(area)}}) {
          const auto facts = SnapshotFacts(*snap);
          EXPECT_EQ(facts, frr) << reader << " against frr on " << node << ":\n"
                                << OnlyIn(facts, frr, reader) << OnlyIn(frr, facts, "frr");
        }
        if (!v3) continue;
        ExpectInterfacesFromTheMIB(lab, s, polled);
        // The tunnel collector's reading has the address of the router's end of its
        // tunnel, and no address on links it is not on.
        const json& g = last_gre.at(area);
        const std::string reader = g.value("collector_router_id", "");
        for (const auto& i : g.value("interfaces", json::array())) {
          const std::string peer = i.value("peer_id", ""), owner = i.value("router_id", "");
          if (peer.empty() || owner == reader) continue;
          EXPECT_EQ(i.value("ip_address", ""), peer == reader ? "fe80::2" : "") << i.dump();
        }
      }
    }

    // What the areas hold, as the lab was built: externals from r1 and r4 in the
    // backbone and area 2, none in the stub area; r4's ASBR-summary in the backbone.
    auto latest = [&](const std::string& area) {
      auto m = (*inbox)->WaitFor(subject(area), [](const e2e::BusMessage& m) {
        return IsSnapshot(m) && m.body.value("collector_id", "").starts_with("gre-");
      }, 1s);
      return m ? m->body : json();
    };
    for (const char* area : {"0.0.0.0", "0.0.0.2"}) {
      std::set<std::string> from;
      for (const auto& e : latest(area).value("external_routes", json::array())) from.insert(e.value("adv_router", ""));
      EXPECT_EQ(from, (std::set<std::string>{"203.0.113.1", "203.0.113.4"})) << area;
    }
    EXPECT_FALSE(latest("0.0.0.1").contains("external_routes"));
    bool asbr = false;
    for (const auto& e : latest("0.0.0.0").value("asbr_entries", json::array())) {
      asbr |= e.value("asbr_id", "") == "203.0.113.4" && e.value("adv_router", "") == "203.0.113.1";
    }
    EXPECT_TRUE(asbr) << latest("0.0.0.0").dump();
    EXPECT_FALSE(latest("0.0.0.1").value("inter_area_routes", json::array()).empty());

    if (!v3) continue;
    // The OSPFv3 crawl in its steady state: counters that did not move read no
    // database; a cost change in area 2 has its source re-read, and the area's new
    // snapshot still carries the polled router's interfaces from its MIB (a re-read
    // that lost them would move the hash and publish a different area) and equals
    // the tunnel collector's new one.
    snmp::DiscoveryConfig cfg;
    cfg.TargetIP = "203.0.113.3";
    cfg.SNMPVersion = "v2c";
    cfg.Community = "public";
    cfg.Network = network;
    cfg.ASN = 65010;
    cfg.Domain = "core";
    cfg.Protocol = protocol;
    cfg.ProcessID = "1";
    cfg.AddressFamily = family;
    cfg.CrawlABRs = true;
    cfg.CollectorID = "snmp-ospfv3-steady";
    DiscoveryCollector crawl(cfg, mb, nullptr, quiet);
    auto poll_crawl = [&] {
      std::thread t([&] {
        if (EnterNamespace(ns)) crawl.pollOnce(kCtx);
      });
      t.join();
      return crawl.lastPollOK();
    };
    ASSERT_TRUE(poll_crawl());
    ASSERT_EQ(crawl.crawler()->areaSource(), kCrawlSource);
    auto reads = crawl.crawler()->lsdbReads();
    ASSERT_TRUE(poll_crawl());
    EXPECT_EQ(crawl.crawler()->lsdbReads(), reads);
    auto cost = lab.Vtysh("r4", {"configure terminal", "interface eth0", "ipv6 ospf6 cost 50"});
    ASSERT_TRUE(cost.ok()) << cost.output;
    auto costed = [](const json& snap) {
      for (const auto& l : snap.value("links", json::array())) {
        if (l.value("cost_a_to_b", 0) == 50 || l.value("cost_b_to_a", 0) == 50) return true;
      }
      return false;
    };
    json reread, tunnel;
    std::string diff = "no re-read snapshot";
    bool agreed = WaitUntil([&] {
      if (!poll_crawl()) return false;
      auto m = (*inbox)->WaitFor(subject("0.0.0.2"), [&](const e2e::BusMessage& m) {
        return IsSnapshot(m) && m.body.value("collector_id", "") == "snmp-ospfv3-steady" && costed(m.body);
      }, 1s);
      auto g = (*inbox)->WaitFor(subject("0.0.0.2"), [&](const e2e::BusMessage& m) {
        return IsSnapshot(m) && m.body.value("collector_id", "").starts_with("gre-") && costed(m.body);
      }, 1s);
      if (!m || !g) return false;
      reread = m->body, tunnel = g->body;
      const std::string reader = tunnel.value("collector_router_id", "");
      diff = Differences(Normalised(reread, "203.0.113.1", reader), Normalised(tunnel, "203.0.113.1", reader));
      return diff.empty();
    }, 60s);
    ASSERT_TRUE(agreed) << diff << "\nsnmp: " << reread.dump() << "\ntunnel: " << tunnel.dump();
    // The new cost as frr lists it on r1.
    std::set<std::string> frr, facts;
    EXPECT_TRUE(WaitUntil([&] {
      frr = FrrFactsV3(lab, "r1", "0.0.0.2", false);
      facts = SnapshotFacts(reread);
      return facts == frr;
    }, 10s)) << OnlyIn(facts, frr, "snmp") << OnlyIn(frr, facts, "frr");
    EXPECT_GT(crawl.crawler()->lsdbReads().at("203.0.113.1"), reads.at("203.0.113.1"));
    ExpectInterfacesFromTheMIB(lab, reread, "203.0.113.1");
    for (const auto& d : reread["devices"]) {
      if (d.value("router_id", "") == "203.0.113.1") {
        EXPECT_EQ(d.value("management_ip", ""), "203.0.113.1");
      }
    }
  }
  for (auto* c : collectors) EXPECT_TRUE(c->Running()) << logs();
}

}  // namespace
}  // namespace lantix::ospfsnmp
