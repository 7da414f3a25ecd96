// Hand-built models for the path tests: each area given by its devices, links, stub
// networks and interface addresses, with a hierarchy entry per area.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/paths/model.h"
#include "internal/paths/result.h"

namespace lantix::paths::pathtest {

struct AreaPlan {
  std::string id, label, protocol, type{}, instance = "pi-1", domain = "rd-1";
  std::vector<std::string> devices{};  // "ID" or "ID*" for an area border router
  std::vector<std::tuple<std::string, std::string, int>> links{};  // a, b, cost (both ways)
  std::vector<std::tuple<std::string, std::string, int>> stubs{};  // device, prefix, cost
  std::vector<std::pair<std::string, std::string>> interfaces{};    // device, address
  std::string family{};  // empty: "ipv4" for OSPFv2 areas, none otherwise
  std::string asid{};
};

inline std::unique_ptr<PerAreaData> Model(const std::vector<AreaPlan>& areas, bool hierarchy = true) {
  auto m = std::make_unique<PerAreaData>();
  std::unordered_map<std::string, store::AreaHierarchy> h;
  int link = 0;
  for (const auto& a : areas) {
    store::TopologyGraph g;
    for (std::string d : a.devices) {
      store::Device dev;
      dev.IsABR = d.ends_with("*");
      if (dev.IsABR) d.pop_back();
      // "ID@router-ID" gives the router ID; otherwise it is "rid-ID".
      std::string rid = "rid-" + d;
      if (auto at = d.find('@'); at != std::string::npos) {
        rid = d.substr(at + 1);
        d.resize(at);
      }
      dev.ID = d;
      dev.RouterID = rid;
      dev.Hostname = d;
      g.Devices.push_back(dev);
    }
    for (const auto& [x, y, c] : a.links) {
      store::Link l;
      l.ID = a.id + "-l" + std::to_string(++link);
      l.SourceDeviceID = x;
      l.DestDeviceID = y;
      l.CostForward = l.CostReverse = c;
      l.State = "up";
      g.Links.push_back(l);
    }
    for (const auto& [d, p, c] : a.stubs) g.StubNetworks.push_back(store::StubNetwork{"", p, d, c, a.id});
    for (const auto& [d, ip] : a.interfaces) {
      store::Interface i;
      i.ID = a.id + "-if-" + d + "-" + ip;
      i.DeviceID = d;
      i.AreaID = a.id;
      i.IPAddress = ip;
      g.Interfaces.push_back(i);
    }
    m->graphs[a.id] = std::make_shared<const store::TopologyGraph>(std::move(g));
    m->areaLabels[a.id] = a.label;
    m->areaProtocols[a.id] = a.protocol;
    m->areaTypes[a.id] = a.type;
    store::AreaHierarchy ah;
    ah.ProtocolInstanceID = a.instance;
    ah.Protocol = a.protocol;
    ah.ProcessID = "1";
    ah.RoutingDomainID = a.domain;
    ah.ASN = 65001;
    ah.AddressFamily = a.family.empty() ? (a.protocol == "ospfv2" ? "ipv4" : "") : a.family;
    ah.ASID = a.asid;
    h[a.id] = ah;
  }
  finishModel(*m);
  if (hierarchy) {
    m->areaHierarchy = h;
    m->adConfig = store::ADConfig{};
  }
  return m;
}

inline std::vector<std::string> Devices(const std::vector<PathHop>& hops) {
  std::vector<std::string> out;
  for (const auto& h : hops) out.push_back(h.DeviceID);
  return out;
}

}  // namespace lantix::paths::pathtest
