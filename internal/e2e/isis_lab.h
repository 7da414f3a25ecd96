// The IS-IS lab of the end-to-end tests: three level-2 frr routers and the
// collector's end of a user-space IS-IS-in-GRE tunnel to r1.
//
//   col ul 198.18.80.1/30 ==veth== 198.18.80.2/30 ul r1          (underlay)
//   r1 TAP lxisis 198.18.81.2/30, collector tunnel address 198.18.81.1
//   r1 to-r2 198.18.82.1/30 -- 198.18.82.2/30 to-r1 r2
//   r2 to-r3 198.18.83.1/30 -- 198.18.83.2/30 to-r2 r3
//   loopbacks 198.18.84.1/32 (r1), .2 (r2), .3 (r3); all level 2, metric 10
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/e2e/harness.h"

namespace lantix::e2e {

inline constexpr const char* kTap = "lxisis";
inline constexpr const char* kColTunnelIP = "198.18.81.1";
inline constexpr const char* kColSys = "1921.6818.0100";
// The routers' system IDs.
extern const std::map<std::string, std::string> kSysOf;

// isisd's configuration of router `r` on `ifaces` (point-to-point, level 2, metric
// 10, hello 1 s); `key`: MD5 on the circuits and the domain when not empty.
std::string IsisdConf(const std::string& r, const std::vector<std::string>& ifaces, const std::string& key);
// Builds the namespaces, links and tunnel end and starts isisd on r1, r2 and r3;
// returns once r3 routes to r1's loopback (at most 60 s).
Status BuildISISLab(Lab& lab, const std::string& key);
// The collector YAML for the lab's collector end (network `network`, AS 65020,
// domain "core"); `nats` "" for no bus.
std::string ISISCollectorFile(const std::string& id, const std::string& network, const std::string& nats,
                              const std::string& key);

}  // namespace lantix::e2e
