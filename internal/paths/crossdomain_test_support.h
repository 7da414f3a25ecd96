// Rows of the cross-domain path tests, written straight into a real PostgreSQL: ASes
// each with a network, a routing domain, an OSPFv2 (or EIGRP) instance and one area; routers with
// router IDs, loopbacks and links; interfaces; eBGP sessions (live and in history);
// best paths (live and in history); LLDP rows; TE tunnel head-ends. Everything is deleted by `Cleanup`
// (networks cascade to their ASes and areas; devices cascade to their sessions and
// neighbour rows).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/store/postgres/store.h"

namespace lantix::paths::xdtest {

using store::postgres::Args;

class Lab {
 public:
  explicit Lab(store::postgres::Store& st) : st_(st) {
    static std::atomic<int> seq{0};
    // Router IDs 100.64.<n>.<i>: one /24 per lab of this process.
    block_ = static_cast<int>((::getpid() * 7 + seq++) % 250);
  }

  struct AS {
    std::string network, networkName, as, rd, pi, area;
  };

  // A new AS with its own network (named after the AS number) and area 0.0.0.0.
  const AS& NewAS(uint32_t asn, const std::string& domain = "core", const std::string& protocol = "ospfv2") {
    AS a;
    a.networkName = fmt::format("xd-net-{}-{}-{}", asn, ::getpid(), block_);
    a.network = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(a.networkName));
    networks_.push_back(a.network);
    a.as = One("INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, $2, $3) RETURNING id::text",
               Args(a.network, int64_t{asn}, fmt::format("edge-{}", asn)));
    a.rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, $2) RETURNING id::text", Args(a.as, domain));
    a.pi = One(
        "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
        "VALUES ($1::uuid, $2, '1', 'ipv4') RETURNING id::text",
        Args(a.rd, protocol));
    a.area = One(
        "INSERT INTO area (protocol_instance_id, area_id, area_type) VALUES ($1::uuid, '0.0.0.0', 'normal') "
        "RETURNING id::text",
        Args(a.pi));
    areas.push_back(a.area);
    return ases[asn] = a;
  }

  // A router of the AS, named `name` (its host name), with a /32 loopback of its
  // router ID.
  std::string Router(const std::string& name, uint32_t asn) {
    const std::string rid = fmt::format("100.64.{}.{}", block_, ++routers_);
    const std::string id = One("INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text",
                               Args(rid, name));
    devices_.push_back(id);
    ids[name] = id;
    names[id] = name;
    rids[name] = rid;
    Exec("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
         Args(id, ases.at(asn).area));
    Exec("INSERT INTO stub_network (network, device_id, cost, area_id) VALUES ($1::cidr, $2::uuid, 0, $3::uuid)",
         Args(rid + "/32", id, ases.at(asn).area));
    asOf[name] = asn;
    return id;
  }

  void Link(const std::string& a, const std::string& b, int cost) {
    Exec(
        "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, "
        "state) VALUES ($1::uuid, $2::uuid, $3, $3, 'point-to-point', $4::uuid, 'up')",
        Args(ids.at(a), ids.at(b), cost, ases.at(asOf.at(a)).area));
  }

  // An interface address of a router (in its area).
  void Interface(const std::string& dev, const std::string& ip) {
    Exec("INSERT INTO interface (device_id, area_id, ip_address) VALUES ($1::uuid, $2::uuid, $3::inet)",
         Args(ids.at(dev), ases.at(asOf.at(dev)).area, ip));
  }

  // An established eBGP session reported by `dev` towards `peer_ip` in `peer_as`.
  void Session(const std::string& dev, const std::string& local_ip, const std::string& peer_ip, uint32_t peer_as,
               const std::string& source = "bmp", const std::string& peer_router_id = "") {
    Exec(
        "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip, local_as, peer_type, state, source, "
        "peer_router_id) VALUES ($1::uuid, $2::uuid, $3::inet, $4, NULLIF($5, '')::inet, $6, 'ebgp', 'up', $7, "
        "NULLIF($8, '')::inet)",
        Args(ids.at(dev), ases.at(asOf.at(dev)).as, peer_ip, int64_t{peer_as}, local_ip, int64_t{asOf.at(dev)}, source,
             peer_router_id));
  }
  // The same session recorded up in history over [from, to].
  void SessionHistory(const std::string& dev, const std::string& peer_ip, uint32_t peer_as, Time from, Time to) {
    Exec(
        "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state, "
        "valid_from, valid_to) VALUES ($1::uuid, $2::uuid, $3::inet, $4, 'ebgp', 'ipv4', 'up', $5, $6)",
        Args(ids.at(dev), ases.at(asOf.at(dev)).as, peer_ip, int64_t{peer_as}, from, to));
  }

  // A best path held by `dev` (in its AS) for `prefix`; `nh` names the next-hop device
  // (empty: none).
  void BestPath(const std::string& dev, const std::string& prefix, const std::string& as_path,
                const std::string& nh) {
    const auto& a = ases.at(asOf.at(dev));
    Exec(
        "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, as_path, source, "
        "device_id) VALUES ($1::uuid, $2::uuid, $3::cidr, '192.0.2.254', NULLIF($4, '')::uuid, $5, 'loc_rib', "
        "$6::uuid)",
        Args(a.as, a.rd, prefix, nh.empty() ? "" : ids.at(nh), as_path, ids.at(dev)));
  }
  void BestPathHistory(const std::string& dev, const std::string& prefix, const std::string& as_path,
                       const std::string& nh, Time from, Time to) {
    const auto& a = ases.at(asOf.at(dev));
    Exec(
        "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
        "next_hop_device_id, as_path, source, change_hash, valid_from, valid_to, as_path_asns) VALUES ($1::uuid, "
        "$2::uuid, $3::cidr, $4::uuid, '192.0.2.254', NULLIF($5, '')::uuid, $6, 'loc_rib', 0, $7, $8, "
        "string_to_array($6, ' ')::bigint[])",
        Args(a.as, a.rd, prefix, ids.at(dev), nh.empty() ? "" : ids.at(nh), as_path, from, to));
  }

  // An LLDP row of `dev`'s port towards `remote` (a router of the lab, or a bridge
  // known only by chassis and name when `remote` is empty).
  void Neighbor(const std::string& dev, const std::string& port, const std::string& remote,
                const std::string& remote_port, const std::string& chassis = "", const std::string& sys = "",
                int capabilities = 16, const std::string& remote_descr = "") {
    Exec(
        "INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_device_id, remote_chassis_id, "
        "remote_port_id, remote_sys_name, remote_capabilities, protocol, remote_port_descr) VALUES ($1::uuid, $2, "
        "NULLIF($3, '')::uuid, $4, $5, NULLIF($6, ''), $7, 'lldp', NULLIF($8, ''))",
        Args(ids.at(dev), port, remote.empty() ? "" : ids.at(remote), chassis.empty() ? "ch-" + port : chassis,
             remote_port, sys, capabilities, remote_descr));
  }

  // An operationally up TE tunnel headed by `dev`.
  void TEHeadEnd(const std::string& dev) {
    Exec(
        "INSERT INTO mpls_tunnel (network_id, tunnel_index, ingress_lsr_id, egress_lsr_id, headend_device_id, "
        "observed_by_device_id, tunnel_role, admin_status, oper_status) VALUES ($1::uuid, 1, $2::inet, "
        "'192.0.2.250', $3::uuid, $3::uuid, 1, 1, 1)",
        Args(ases.at(asOf.at(dev)).network, rids.at(dev), ids.at(dev)));
  }

  void Cleanup() {
    auto bg = Context::Background();
    for (const auto& n : networks_) (void)st_.Exec(bg, "DELETE FROM network WHERE id = $1::uuid", Args(n));
    if (!devices_.empty()) (void)st_.Exec(bg, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(devices_));
    networks_.clear();
    devices_.clear();
  }

  std::map<uint32_t, AS> ases;
  std::vector<std::string> areas;
  std::map<std::string, std::string> ids, names, rids;
  std::map<std::string, uint32_t> asOf;

 private:
  std::string One(std::string_view sql, const Args& args) {
    auto row = st_.QueryRow(Context::Background(), sql, args);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
    std::string v;
    if (row) {
      EXPECT_TRUE(row->Scan(v));
    }
    return v;
  }
  void Exec(std::string_view sql, const Args& args) {
    auto r = st_.Exec(Context::Background(), sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  }

  store::postgres::Store& st_;
  int block_ = 0;
  int routers_ = 0;
  std::vector<std::string> networks_, devices_;
};

}  // namespace lantix::paths::xdtest
