// The OSPFv2 lab of the end-to-end tests, for every test that needs frr routers in
// front of a `lantix collector` process:
//
//   col  ul 198.18.60.1/30 ==veth== 198.18.60.2/30 ul  r1      (underlay)
//   col  lxgre 198.18.61.1/30 <- GRE -> 198.18.61.2/30 lxgre r1 (user-space GRE, TUN)
//   r1 to-r2 198.18.62.1/30 -- 198.18.62.2/30 to-r1 r2         area 0
//   r2 to-r3 198.18.63.1/30 -- 198.18.63.2/30 to-r2 r3         area 1 (r2 is the ABR)
//   loopbacks 198.18.64.1/32 (r1), .2 (r2), .3 (r3, area 1); collector router ID 198.18.64.100
//
// Point-to-point interfaces, hello 1 s, dead 4 s, cost 10 everywhere unless changed.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/e2e/harness.h"

namespace lantix::store {
class Store;
}

namespace lantix::e2e {

struct OSPFv2LabOptions {
  // Keyed MD5 on r1's tunnel interface when not empty (key ID 1).
  std::string md5_key;
  // Further frr daemons per router started with its ospfd, e.g. {"r1", {{"bgpd", conf}}}.
  std::map<std::string, std::map<std::string, std::string>> daemons;
  // A broadcast segment 198.18.65.0/24 in area 0 (a bridge in node "sw") joining r1
  // (.1), r2 (.2) and a fourth router r4 (.4, loopback 198.18.64.4): a designated
  // router and a network LSA.
  bool broadcast_segment = false;
  // A static route 198.18.70.0/24 (tag 70) on r3, redistributed into OSPF as an
  // external type 2 route with metric 20: AS-external LSAs, and ASBR-summary LSAs
  // from r2 into area 0.
  bool redistribute_static = false;
};

inline constexpr const char* kCollectorRID = "198.18.64.100";
inline constexpr const char* kR1 = "198.18.64.1";
inline constexpr const char* kR2 = "198.18.64.2";
inline constexpr const char* kR3 = "198.18.64.3";
inline constexpr const char* kR4 = "198.18.64.4";
inline constexpr const char* kStaticPrefix = "198.18.70.0/24";
inline constexpr const char* kTunnelDev = "lxgre";
inline constexpr const char* kCollectorTunnelIP = "198.18.61.1";
inline constexpr const char* kR1TunnelIP = "198.18.61.2";

// Builds the namespaces, links and GRE endpoints and starts zebra and ospfd on r1,
// r2 and r3 (and r4 with the broadcast segment). The collector's node is "col".
// Waits until the routers have converged (at most 40 s).
Status BuildOSPFv2Lab(Lab& lab, const OSPFv2LabOptions& opts = {});

// The number of neighbours frr's ospfd on `node` has in state Full.
int FullNeighbors(Lab& lab, const std::string& node);
// The router IDs of the neighbours frr's ospfd on `node` has in state Full (empty when
// vtysh does not answer).
std::set<std::string> FullNeighborIDs(Lab& lab, const std::string& node);

struct CollectorFileOptions {
  std::string id = "e2e-ospfv2";
  std::string network;        // collector.network; part of every subject
  std::string nats_url;       // "" for no bus
  std::string md5_key;        // "" for no authentication
  std::string log_level = "debug";
  // The collector's end of the lab above; another lab sets its own.
  std::string router_id = kCollectorRID;
  std::string tunnel_ip = kCollectorTunnelIP;  // the collector's tunnel address (/30)
  std::string peer_ip = kR1TunnelIP;           // the router's tunnel address
  std::string underlay_local = "198.18.60.1", underlay_remote = "198.18.60.2";
};
// The collector YAML for the lab's collector end.
std::string OSPFv2CollectorFile(const CollectorFileOptions& opts);

// An OSPFv2 Hello of `router_id` in area 0 with the lab's timers (hello 1 s, dead 4 s,
// mask /30, E bit), listing `neighbors`, without authentication, with a valid checksum.
std::vector<uint8_t> OSPFv2Hello(const std::string& router_id, const std::vector<std::string>& neighbors = {});

// "lantix.topology.<network>.65010.core.ospfv2-1-ipv4.area-0.0.0.0" and its twins.
std::string OSPFv2Subject(const std::string& kind, const std::string& network);

}  // namespace lantix::e2e

namespace lantix::e2e {

// An OSPF area as a set of comparable facts: the routers, the directed cost of each
// router-to-router link, the stub networks and the inter-area routes. Built from frr's
// own database (FrrOSPFv2AreaView) or from a snapshot or `--json` document
// (SnapshotAreaView), so that a test compares the two with ==.
struct OSPFAreaView {
  std::set<std::string> routers;
  std::map<std::pair<std::string, std::string>, uint32_t> costs;  // (from, to) -> cost
  std::set<std::tuple<std::string, std::string, uint32_t>> stubs;  // network, router, cost
  std::set<std::tuple<std::string, std::string, uint32_t>> inter_area;  // network, adv router, metric
  bool operator==(const OSPFAreaView&) const = default;
};
std::string Describe(const OSPFAreaView& v);

// From `show ip ospf database router json` and `... summary json` on `node`.
Result<OSPFAreaView> FrrOSPFv2AreaView(Lab& lab, const std::string& node, const std::string& area);
OSPFAreaView SnapshotAreaView(const nlohmann::json& snapshot);

// The engine's view of one area: routers and the directed cost of each link that is up.
struct StoredArea {
  std::string area_id;  // the area row's ID, "" until the engine has written it
  std::set<std::string> routers;
  std::map<std::pair<std::string, std::string>, uint32_t> costs;
};
// The area of the first membership of the device with router ID `some_router`.
StoredArea ReadStoredArea(store::Store& st, const Context& ctx, const std::string& some_router);
std::string Describe(const StoredArea& a);

}  // namespace lantix::e2e
