/*
 * Lays out the chain col, r1, r2, r3 and writes the configuration text for both kinds of IS-IS
 * speaker on it. BuildISISLab wires the nodes, hands each router its IsisdConf text and waits
 * until routes cross the whole chain. The collector is not started here: the caller runs it on the
 * ISISCollectorFile text once the lab is up. Both texts must carry the same key for the collector
 * and r1 to become adjacent.
 */
#include "internal/e2e/isis_lab.h"

#include <thread>

namespace lantix::e2e {

// Keys double as node names; IsisdConf looks them up with at(), which throws for a router not
// listed here.
const std::map<std::string, std::string> kSysOf = {
    {"r1", "0000.0000.0011"}, {"r2", "0000.0000.0012"}, {"r3", "0000.0000.0013"}};

std::string IsisdConf(const std::string& r, const std::vector<std::string>& ifaces, const std::string& key) {
  std::string c = "hostname " + r + "\n!\ninterface lo\n ip router isis E2E\n isis passive\n!\n";
  for (const auto& i : ifaces) {
    c += "interface " + i + "\n ip router isis E2E\n isis network point-to-point\n isis circuit-type level-2-only\n";
    // Hellos of 1 s times 3 give a 3 s hold time, so a stopped neighbour is noticed within
    // seconds.
    c += " isis metric 10\n isis hello-interval 1\n isis hello-multiplier 3\n";
    if (!key.empty()) c += " isis password md5 " + key + "\n";
    c += "!\n";
  }
  c += "router isis E2E\n net 49.0001." + kSysOf.at(r) + ".00\n is-type level-2-only\n metric-style wide\n";
  c += " lsp-gen-interval 1\n";
  if (!key.empty()) c += " domain-password md5 " + key + " authenticate snp validate\n";
  c += "!\n";
  return c;
}

Status BuildISISLab(Lab& lab, const std::string& key) {
  if (auto s = lab.Reset(); !s) return s;
  for (const char* n : {"col", "r1", "r2", "r3"}) {
    if (auto s = lab.AddNode(n); !s) return s;
  }
  if (auto s = lab.Link("col", "ul", "198.18.80.1/30", "r1", "ul", "198.18.80.2/30"); !s) return s;
  if (auto s = lab.Link("r1", "to-r2", "198.18.82.1/30", "r2", "to-r1", "198.18.82.2/30"); !s) return s;
  if (auto s = lab.Link("r2", "to-r3", "198.18.83.1/30", "r3", "to-r2", "198.18.83.2/30"); !s) return s;
  int i = 1;
  for (const char* r : {"r1", "r2", "r3"}) {
    if (auto s = lab.AddAddress(r, "lo", "198.18.84." + std::to_string(i++) + "/32"); !s) return s;
  }
  // Comes after the underlay link, whose addresses it uses, and before r1's isisd, whose
  // configuration names the TAP.
  auto ep = lab.StartGREEndpoint("r1", "isis-llc", kTap, "198.18.80.2", "198.18.80.1", {"198.18.81.2/30"}, 1400);
  if (!ep) return Fail(ep.error());
  if (auto s = lab.StartFrr("r1", {{"isisd", IsisdConf("r1", {kTap, "to-r2"}, key)}}); !s) return s;
  if (auto s = lab.StartFrr("r2", {{"isisd", IsisdConf("r2", {"to-r1", "to-r3"}, key)}}); !s) return s;
  if (auto s = lab.StartFrr("r3", {{"isisd", IsisdConf("r3", {"to-r2"}, key)}}); !s) return s;
  // Converged when r3 routes to r1's loopback.
  if (!WaitUntil([&] { return lab.Vtysh("r3", {"show ip route 198.18.84.1/32"}).output.find("198.18.83.1") !=
                              std::string::npos; },
                 60s)) {
    return Fail(Code::kDeadlineExceeded, "frr routers did not converge");
  }
  return {};
}

std::string ISISCollectorFile(const std::string& id, const std::string& network, const std::string& nats,
                          const std::string& key) {
  std::string y = "collector:\n  id: " + id + "\n  network: " + network +
                  "\n  autonomous_system: 65020\n  routing_domain: core\n  protocol_instance:\n"
                  "    protocol: isis\n    process_id: 1\n"
                  "isis:\n  net: 49.0001." + std::string(kColSys) + ".00\n  level: level-2\n  interface:\n"
                  "    name: " + kTap + "\n    ip: " + kColTunnelIP + "/30\n    hello_interval: 1\n"
                  "    hold_multiplier: 3\n";
  if (!key.empty()) y += "  authentication:\n    type: md5\n    key: " + key + "\n    key_id: 1\n";
  // The same address pair as r1's tunnel endpoint, seen from the other side.
  y += "gre:\n  manage: false\n  local: 198.18.80.1\n  remote: 198.18.80.2\n";
  if (!nats.empty()) y += "nats:\n  url: " + nats + "\n";
  y += "logging:\n  level: debug\n  format: json\n";
  return y;
}

}  // namespace lantix::e2e
