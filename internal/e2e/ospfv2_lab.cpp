/*
 * Builds a small network of frr routers in namespaces, writes the matching collector configuration
 * and reads OSPF state back in a form tests can compare. The text generators feed the lab builder,
 * which creates nodes, then links and tunnel ends, then starts the daemons and polls until the
 * routers agree. Router databases and collector snapshots are both reduced to the same area view,
 * so equality is the whole comparison. The timers, authentication key ID and subject fields are
 * repeated as literals in several functions here and have to be changed together.
 */
#include "internal/e2e/ospfv2_lab.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "internal/store/store.h"

namespace lantix::e2e {
namespace {

// The intervals must equal the 1 and 4 in OSPFv2CollectorFile, because OSPF ignores Hellos whose
// timers differ. The same holds for key ID 1 when a key is given; an empty key leaves out both
// authentication lines.
std::string InterfaceBlock(const std::string& dev, const std::string& area, const std::string& md5_key) {
  std::string s = fmt::format(
      "interface {}\n ip ospf area {}\n ip ospf network point-to-point\n ip ospf cost 10\n"
      " ip ospf hello-interval 1\n ip ospf dead-interval 4\n",
      dev, area);
  if (!md5_key.empty()) {
    s += " ip ospf authentication message-digest\n ip ospf message-digest-key 1 md5 " + md5_key + "\n";
  }
  return s + "!\n";
}

// `interfaces` lands before `router ospf`, while `extra` lands inside that block, so `extra` needs
// a leading space and its own newline, as in " redistribute static ...\n".
std::string OSPFd(const std::string& host, const std::string& rid, const std::string& lo_area,
                  const std::string& interfaces, const std::string& extra = "") {
  // Opaque LSAs on from the start: turning them on later restarts the adjacencies.
  return fmt::format(
      "hostname {}\n!\ninterface lo\n ip ospf area {}\n!\n{}router ospf\n ospf router-id {}\n capability opaque\n{}!\n",
      host, lo_area, interfaces, rid, extra);
}

// A broadcast interface of the segment (the election decides the designated router).
std::string SegmentBlock(const std::string& dev) {
  // Unlike the point-to-point blocks this one takes no key, so the segment runs without
  // authentication even when the tunnel uses MD5.
  return fmt::format(
      "interface {}\n ip ospf area 0.0.0.0\n ip ospf network broadcast\n ip ospf cost 10\n"
      " ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n",
      dev);
}

}  // namespace

// The first step that fails ends the build with its error, and whatever was created by then stays
// in the lab. Interfaces and addresses come before the daemons, whose configuration names those
// interfaces.
Status BuildOSPFv2Lab(Lab& lab, const OSPFv2LabOptions& opts) {
  if (auto st = lab.Reset(); !st) return st;
  for (const char* n : {"col", "r1", "r2", "r3"}) {
    if (auto st = lab.AddNode(n); !st) return st;
  }
  if (opts.broadcast_segment) {
    for (const char* n : {"sw", "r4"}) {
      if (auto st = lab.AddNode(n); !st) return st;
    }
    if (auto st = lab.AddAddress("r4", "lo", "198.18.64.4/32"); !st) return st;
    if (auto st = lab.IP("sw", {"link", "add", "br0", "type", "bridge"}); !st) return st;
    if (auto st = lab.IP("sw", {"link", "set", "br0", "up"}); !st) return st;
    // The port names differ because the three peers share the namespace of "sw"; the router ends
    // can each be called "seg" since they live in separate namespaces.
    const std::tuple<const char*, const char*, const char*> ports[] = {
        {"r1", "p1", "198.18.65.1/24"}, {"r2", "p2", "198.18.65.2/24"}, {"r4", "p4", "198.18.65.4/24"}};
    for (const auto& [node, port, cidr] : ports) {
      // The peer is created directly in the switch's namespace, so no later move is needed before
      // it joins the bridge.
      if (auto st = lab.IP(node, {"link", "add", "seg", "type", "veth", "peer", "name", port, "netns", lab.Namespace("sw")});
          !st) {
        return st;
      }
      if (auto st = lab.AddAddress(node, "seg", cidr); !st) return st;
      if (auto st = lab.IP(node, {"link", "set", "seg", "up"}); !st) return st;
      if (auto st = lab.IP("sw", {"link", "set", port, "master", "br0"}); !st) return st;
      if (auto st = lab.IP("sw", {"link", "set", port, "up"}); !st) return st;
    }
  }
  if (auto st = lab.AddAddress("r1", "lo", "198.18.64.1/32"); !st) return st;
  if (auto st = lab.AddAddress("r2", "lo", "198.18.64.2/32"); !st) return st;
  if (auto st = lab.AddAddress("r3", "lo", "198.18.64.3/32"); !st) return st;
  if (auto st = lab.Link("col", "ul", "198.18.60.1/30", "r1", "ul", "198.18.60.2/30"); !st) return st;
  if (auto st = lab.Link("r1", "to-r2", "198.18.62.1/30", "r2", "to-r1", "198.18.62.2/30"); !st) return st;
  if (auto st = lab.Link("r2", "to-r3", "198.18.63.1/30", "r3", "to-r2", "198.18.63.2/30"); !st) return st;
  if (auto p = lab.StartGREEndpoint("col", "ip", kTunnelDev, "198.18.60.1", "198.18.60.2", {"198.18.61.1/30"}); !p) {
    return Fail(p.error());
  }
  if (auto p = lab.StartGREEndpoint("r1", "ip", kTunnelDev, "198.18.60.2", "198.18.60.1", {"198.18.61.2/30"}); !p) {
    return Fail(p.error());
  }
  const std::string a0 = "0.0.0.0", a1 = "0.0.0.1";
  // Starts from the extra daemons asked for this node, then sets "ospfd" last, so an "ospfd" entry
  // in the options is overwritten by the lab's own configuration.
  auto with_extra = [&](const std::string& node, std::string ospfd) {
    std::map<std::string, std::string> daemons;
    if (auto it = opts.daemons.find(node); it != opts.daemons.end()) daemons = it->second;
    daemons["ospfd"] = std::move(ospfd);
    return daemons;
  };
  const std::string seg = opts.broadcast_segment ? SegmentBlock("seg") : "";
  // The key goes to the tunnel interface alone. The link to r2 gets an empty one, since r2's side
  // is written without authentication as well.
  if (auto st = lab.StartFrr("r1", with_extra("r1", OSPFd("r1", kR1, a0, InterfaceBlock(kTunnelDev, a0, opts.md5_key) +
                                                                           InterfaceBlock("to-r2", a0, "") + seg)));
      !st) {
    return st;
  }
  if (auto st = lab.StartFrr("r2", with_extra("r2", OSPFd("r2", kR2, a0, InterfaceBlock("to-r1", a0, "") +
                                                                           InterfaceBlock("to-r3", a1, "") + seg)));
      !st) {
    return st;
  }
  auto r3 = with_extra("r3", OSPFd("r3", kR3, a1, InterfaceBlock("to-r2", a1, ""),
                                   opts.redistribute_static ? " redistribute static metric 20 metric-type 2\n" : ""));
  // Added after the options were merged, so it replaces a "staticd" entry given for r3. The route
  // supplies what the redistribute line above announces.
  if (opts.redistribute_static) r3["staticd"] = fmt::format("ip route {} Null0 tag 70\n", kStaticPrefix);
  if (auto st = lab.StartFrr("r3", r3); !st) return st;
  if (opts.broadcast_segment) {
    if (auto st = lab.StartFrr("r4", with_extra("r4", OSPFd("r4", kR4, a0, seg))); !st) return st;
  }
  // The routers agree before the collector arrives: r1 and r2 Full, r2 and r3 Full,
  // and area 1's prefixes summarised into area 0.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  // The check runs before the deadline test, so the routers get one more look after the last
  // sleep. A failed read counts as not converged yet and is retried.
  for (;;) {
    auto view = FrrOSPFv2AreaView(lab, "r1", "0.0.0.0");
    if (view && view->costs.count({kR1, kR2}) && view->costs.count({kR2, kR1}) && view->inter_area.size() == 2 &&
        FullNeighbors(lab, "r3") == 1 && (!opts.broadcast_segment || FullNeighbors(lab, "r4") == 2)) {
      return Ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Code::kDeadlineExceeded, "the frr routers did not converge: " + lab.Vtysh("r2", {"show ip ospf neighbor"}).output);
    }
    std::this_thread::sleep_for(250ms);
  }
}

// Counts adjacencies, not routers: r1 and r2 joined by both their link and the segment count
// twice. A result of 0 can also mean that vtysh gave no usable answer.
int FullNeighbors(Lab& lab, const std::string& node) {
  auto j = lab.VtyshJSON(node, "show ip ospf neighbor json");
  if (!j || !j->contains("neighbors")) return 0;
  int n = 0;
  for (const auto& [_, list] : (*j)["neighbors"].items()) {
    for (const auto& nb : list) {
      // Matched as a prefix because frr appends the neighbour's role to the state, as in
      // "Full/DR".
      if (nb.value("nbrState", "").starts_with("Full")) ++n;
    }
  }
  return n;
}

// Gives each router once however many adjacencies it has, unlike FullNeighbors.
std::set<std::string> FullNeighborIDs(Lab& lab, const std::string& node) {
  std::set<std::string> out;
  auto j = lab.VtyshJSON(node, "show ip ospf neighbor json");
  if (!j || !j->contains("neighbors") || !(*j)["neighbors"].is_object()) return out;
  for (const auto& [rid, list] : (*j)["neighbors"].items()) {
    for (const auto& nb : list) {
      if (nb.is_object() && nb.value("nbrState", "").starts_with("Full")) out.insert(rid);
    }
  }
  return out;
}

// The autonomous system, routing domain, protocol and process ID written here reappear in the
// subjects built by OSPFv2Subject; changing one side alone leaves tests waiting on a subject that
// gets no messages.
std::string OSPFv2CollectorFile(const CollectorFileOptions& o) {
  std::string auth;
  if (!o.md5_key.empty()) {
    // Indented by two spaces to sit under `ospf`, next to `interface`. It is pasted directly
    // before `gre:`, so it must end in a newline, and when empty it leaves no gap.
    auth = fmt::format("  authentication:\n    type: md5\n    key_id: 1\n    key: \"{}\"\n", o.md5_key);
  }
  std::string s = fmt::format(R"(collector:
  id: {}
  network: {}
  autonomous_system: 65010
  routing_domain: core
  protocol_instance:
    protocol: ospfv2
    process_id: 1
ospf:
  router_id: {}
  area: 0.0.0.0
  interface:
    name: {}
    ip: {}/30
    peer: {}
    hello_interval: 1
    dead_interval: 4
{}gre:
  manage: false
  local: {}
  remote: {}
logging:
  level: {}
)",
                              o.id, o.network, o.router_id, kTunnelDev, o.tunnel_ip, o.peer_ip, auth,
                              o.underlay_local, o.underlay_remote, o.log_level);
  if (!o.nats_url.empty()) s += fmt::format("nats:\n  url: {}\n", o.nats_url);
  return s;
}

std::vector<uint8_t> OSPFv2Hello(const std::string& router_id, const std::vector<std::string>& neighbors) {
  // 24 bytes of OSPF header and 20 of fixed Hello fields, then 4 per neighbour: 44 with none, 48
  // with one. Bytes not set below stay zero, among them the area and both designated router
  // fields.
  const size_t len = 44 + 4 * neighbors.size();
  std::vector<uint8_t> p(len, 0);
  p[0] = 2;
  p[1] = 1;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  // inet_pton already yields network byte order, so the bytes are copied without swapping.
  auto put_addr = [&](size_t at, const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    std::memcpy(&p[at], &a, 4);
  };
  put_addr(4, router_id);
  // area 0, checksum below, autype 0, authentication zero
  p[24] = 255, p[25] = 255, p[26] = 255, p[27] = 252;  // network mask
  // Low byte of a 16-bit field; an interval above 255 would need byte 28 too.
  p[29] = 1;                                            // hello interval
  p[30] = 0x02;                                         // options: E
  p[31] = 1;                                            // priority
  // Last byte of a 32-bit field that starts at byte 32.
  p[35] = 4;                                            // dead interval
  for (size_t i = 0; i < neighbors.size(); ++i) put_addr(44 + 4 * i, neighbors[i]);
  // The checksum bytes are still zero here, as the algorithm requires, so this has to follow all
  // other writes to the packet.
  uint32_t sum = 0;
  // The length is a multiple of 4, so `i + 1` stays inside the buffer.
  for (size_t i = 0; i < p.size(); i += 2) {
    if (i >= 16 && i < 24) continue;  // the authentication field is not summed
    sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto ck = static_cast<uint16_t>(~sum);
  p[12] = static_cast<uint8_t>(ck >> 8);
  p[13] = static_cast<uint8_t>(ck);
  return p;
}

std::string OSPFv2Subject(const std::string& kind, const std::string& network) {
  return fmt::format("lantix.{}.{}.65010.core.ospfv2-1-ipv4.area-0.0.0.0", kind, network);
}

}  // namespace lantix::e2e

namespace lantix::e2e {
namespace {

int PrefixLength(const std::string& mask) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(mask.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return -1;
  uint32_t m = a << 24 | b << 16 | c << 8 | d;
  return __builtin_popcount(m);
}

// A missing or non-numeric field reads as 0 instead of throwing, so a renamed JSON key appears as
// a zero cost in the comparison.
uint32_t U32(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_number() ? j[key].get<uint32_t>() : 0;
}

std::string Str(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

}  // namespace

// The sets and maps iterate in sorted order, so two views printed one after the other line up.
std::string Describe(const OSPFAreaView& v) {
  std::string s = "routers:";
  for (const auto& r : v.routers) s += " " + r;
  s += "\ncosts:";
  for (const auto& [k, c] : v.costs) s += fmt::format(" {}->{}={}", k.first, k.second, c);
  s += "\nstubs:";
  for (const auto& [n, r, c] : v.stubs) s += fmt::format(" {}@{}={}", n, r, c);
  s += "\ninter-area:";
  for (const auto& [n, r, c] : v.inter_area) s += fmt::format(" {}@{}={}", n, r, c);
  return s + "\n";
}

// An area absent from the router database gives a view without routers, not an error. Failure is
// returned when vtysh does not answer or the JSON has an unexpected shape.
Result<OSPFAreaView> FrrOSPFv2AreaView(Lab& lab, const std::string& node, const std::string& area) {
  OSPFAreaView v;
  auto routers = lab.VtyshJSON(node, "show ip ospf database router json");
  if (!routers) return Fail(routers.error());
  try {
    for (const auto& lsa : (*routers)["routerLinkStates"]["areas"][area]) {
      std::string adv = Str(lsa, "advertisingRouter");
      v.routers.insert(adv);
      for (const auto& [_, link] : lsa["routerLinks"].items()) {
        std::string type = Str(link, "linkType");
        uint32_t metric = U32(link, "tos0Metric");
        // Links of other types, such as those to a transit network, are left out, so a broadcast
        // segment adds no costs. Parallel links between the same two routers share one key and the
        // last one read wins.
        if (type.find("point-to-point") != std::string::npos) {
          v.costs[{adv, Str(link, "neighborRouterId")}] = metric;
        } else if (type == "Stub Network") {
          v.stubs.insert({fmt::format("{}/{}", Str(link, "networkAddress"), PrefixLength(Str(link, "networkMask"))), adv,
                          metric});
        }
      }
    }
    auto summaries = lab.VtyshJSON(node, "show ip ospf database summary json");
    if (!summaries) return Fail(summaries.error());
    const auto& list = (*summaries)["summaryLinkStates"]["areas"];
    // Needed because `list` is const: looking up a missing key in a const JSON object is
    // undefined. An area without summaries simply adds no entries.
    if (list.contains(area)) {
      for (const auto& lsa : list[area]) {
        // The mask is read as a number and used as the prefix length directly, while router LSAs
        // carry a dotted mask that PrefixLength converts.
        v.inter_area.insert({fmt::format("{}/{}", Str(lsa, "linkStateId"), U32(lsa, "networkMask")),
                             Str(lsa, "advertisingRouter"), U32(lsa, "tos0Metric")});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Code::kInvalid, std::string("frr database JSON: ") + e.what());
  }
  return v;
}

// Lists that are absent or null count as empty, so the snapshot published after losing the
// adjacency becomes an empty view.
OSPFAreaView SnapshotAreaView(const nlohmann::json& snap) {
  OSPFAreaView v;
  auto list = [&](const char* key) -> const nlohmann::json& {
    // Static because the lambda returns a reference, which must outlive the call.
    static const nlohmann::json empty = nlohmann::json::array();
    return snap.contains(key) && snap[key].is_array() ? snap[key] : empty;
  };
  for (const auto& d : list("devices")) v.routers.insert(Str(d, "router_id"));
  for (const auto& l : list("links")) {
    v.costs[{Str(l, "router_a"), Str(l, "router_b")}] = U32(l, "cost_a_to_b");
    // A link that is not up contributes its A to B cost only, matching a router that still
    // advertises a link the other end does not.
    if (Str(l, "state") == "up") v.costs[{Str(l, "router_b"), Str(l, "router_a")}] = U32(l, "cost_b_to_a");
  }
  for (const auto& s : list("stub_networks")) v.stubs.insert({Str(s, "network"), Str(s, "router"), U32(s, "cost")});
  for (const auto& r : list("inter_area_routes")) {
    v.inter_area.insert({Str(r, "network"), Str(r, "adv_router"), U32(r, "metric")});
  }
  return v;
}

// Errors are not reported: the result holds whatever was read before the first failed lookup, from
// nothing at all to an area with routers but no costs.
StoredArea ReadStoredArea(store::Store& st, const Context& ctx, const std::string& some_router) {
  StoredArea out;
  auto dev = st.GetDeviceByRouterID(ctx, some_router);
  if (!dev) return out;
  auto members = st.ListMembershipsByDevice(ctx, dev->ID);
  if (!members || members->empty()) return out;
  out.area_id = members->front().AreaID;
  auto devices = st.ListDevicesByArea(ctx, out.area_id);
  if (!devices) return out;
  // Links refer to devices by row ID, so this translates them back to router IDs for the result.
  std::map<std::string, std::string> router_of;
  for (const auto& d : *devices) {
    out.routers.insert(d.RouterID);
    router_of[d.ID] = d.RouterID;
  }
  auto links = st.ListLinksByArea(ctx, out.area_id);
  if (!links) return out;
  for (const auto& l : *links) {
    // Drops both directions, whereas SnapshotAreaView keeps one for such a link.
    if (l.State != "up") continue;
    // A device outside the area's list is inserted with an empty router ID and shows as an edge
    // with a blank end. That insertion for `b` leaves `a` valid, since std::map keeps references
    // stable.
    const auto& a = router_of[l.SourceDeviceID];
    const auto& b = router_of[l.DestDeviceID];
    out.costs[{a, b}] = static_cast<uint32_t>(l.CostForward);
    out.costs[{b, a}] = static_cast<uint32_t>(l.CostReverse);
  }
  return out;
}

std::string Describe(const StoredArea& a) {
  std::string s = "area " + a.area_id + "\nrouters:";
  for (const auto& r : a.routers) s += " " + r;
  s += "\ncosts:";
  for (const auto& [edge, cost] : a.costs) s += fmt::format(" {}->{}={}", edge.first, edge.second, cost);
  return s + "\n";
}

}  // namespace lantix::e2e
