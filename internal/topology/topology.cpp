#include "internal/topology/topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/fnv.h"
#include "internal/bus/json.h"

namespace lantix::topology {

using bus::Json;
using bus::PutOmitEmpty;

// ---- console listing ----

namespace {

// Rows of text cells printed with every column as wide as its widest cell.
class Table {
 public:
  // The header is stored as row 0, so it counts towards the widths and rows_ is never empty when
  // Write calls front().
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  // Measures all rows first, then prints them. The widths are sized from the header, so a row must
  // not have more cells than the header. Width is counted in bytes, not displayed characters.
  void Write(std::string& out) const {
    std::vector<size_t> widths(rows_.front().size(), 0);
    for (const auto& row : rows_) {
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows_) {
      std::string line = "  ";
      for (size_t i = 0; i < row.size(); ++i) {
        // The last cell gets no padding. The trim after this loop matters when that cell is empty,
        // as the padding before it would then end the line.
        if (i + 1 == row.size()) {
          line += row[i];
        } else {
          line += row[i];
          line.append(widths[i] - row[i].size() + 2, ' ');
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line;
      out += '\n';
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Roles print in the order of these tests. OSPF-ABR appears only when IsABR is false, so a device
// with both flags set prints just ABR.
std::string Roles(const Device& d) {
  std::vector<std::string_view> roles;
  if (d.IsABR) roles.push_back("ABR");
  if (d.IsOSPFABR && !d.IsABR) roles.push_back("OSPF-ABR");
  if (d.IsISISL1L2) roles.push_back("L1L2");
  if (d.IsASBR) roles.push_back("ASBR");
  if (d.NoTransit) roles.push_back("no-transit");
  if (d.Isolated) roles.push_back("isolated");
  return roles.empty() ? std::string("-") : fmt::format("{}", fmt::join(roles, ","));
}

std::string OrDash(const std::string& s) { return s.empty() ? std::string("-") : s; }

}  // namespace

std::string FormatTopology(const Topology& topology) {
  std::string out = fmt::format("=== OSPF Area {} Topology ===\n", topology.AreaID);

  out += fmt::format("\nRouters ({}):\n", topology.Devices.size());
  Table routers({"ROUTER ID", "SYSTEM ID", "HOSTNAME", "LINKS", "ROLES", "FLAGS", "MANAGEMENT"});
  for (const auto& d : topology.Devices) {
    std::string management = d.ManagementIP.empty()
                                 ? std::string("-")
                                 : (d.ManagementIPSource.empty()
                                        ? d.ManagementIP
                                        : fmt::format("{} ({})", d.ManagementIP, d.ManagementIPSource));
    routers.Add({d.RouterID, OrDash(d.SystemID), OrDash(d.Hostname), std::to_string(d.Links),
                 Roles(d), OrDash(d.Flags), management});
  }
  routers.Write(out);

  out += fmt::format("\nLinks ({}):\n", topology.Links.size());
  Table links({"ROUTER A", "ROUTER B", "COST A->B", "COST B->A", "TYPE", "STATE"});
  for (const auto& l : topology.Links) {
    links.Add({l.RouterA, l.RouterB, std::to_string(l.CostAtoB), std::to_string(l.CostBtoA),
               OrDash(l.Type), OrDash(l.State)});
  }
  links.Write(out);

  out += fmt::format("\nStub networks ({}):\n", topology.StubNetworks.size());
  Table stubs({"NETWORK", "ROUTER", "COST"});
  for (const auto& s : topology.StubNetworks) {
    stubs.Add({s.Network, s.Router, std::to_string(s.Cost)});
  }
  stubs.Write(out);
  return out;
}

// ---- synthetic router IDs ----

std::string SyntheticRouterIDFromSystemID(std::span<const uint8_t> system_id) {
  // Hashes the raw bytes, not the dotted text form. Only 17 bits of the hash reach the result, so
  // there are 131072 possible IDs and two system IDs can share one.
  const uint32_t h = FNV1a32(std::string_view(reinterpret_cast<const char*>(system_id.data()), system_id.size()));
  return fmt::format("198.{}.{}.{}", 18 + ((h >> 16) & 1), (h >> 8) & 0xFF, h & 0xFF);
}

// Compares text only and does not parse the rest. The dot that ends each prefix keeps out
// addresses such as 198.180.0.1.
bool IsSyntheticRouterID(std::string_view router_id) {
  return router_id.starts_with("198.18.") || router_id.starts_with("198.19.");
}

// ---- JSON ----

void to_json(Json& j, const Device& v) {
  // The JSON type keeps insertion order, so the order of these statements is the key order of the
  // output, which the tests compare as exact text.
  j = Json::object();
  j["router_id"] = v.RouterID;
  PutOmitEmpty(j, "system_id", v.SystemID);
  PutOmitEmpty(j, "hostname", v.Hostname);
  j["flags"] = v.Flags;
  j["is_abr"] = v.IsABR;
  j["is_ospf_abr"] = v.IsOSPFABR;
  j["is_isis_l1l2"] = v.IsISISL1L2;
  j["is_asbr"] = v.IsASBR;
  j["link_count"] = v.Links;
  j["isolated"] = v.Isolated;
  // Left out when false, unlike the other flags here, which are written either way.
  PutOmitEmpty(j, "no_transit", v.NoTransit);
  PutOmitEmpty(j, "management_ip", v.ManagementIP);
  PutOmitEmpty(j, "management_ip_source", v.ManagementIPSource);
}

void to_json(Json& j, const Link& v) {
  j = Json::object();
  j["router_a"] = v.RouterA;
  j["router_b"] = v.RouterB;
  j["cost_a_to_b"] = v.CostAtoB;
  j["cost_b_to_a"] = v.CostBtoA;
  j["type"] = v.Type;
  j["state"] = v.State;
  PutOmitEmpty(j, "segment_key", v.SegmentKey);
}

void to_json(Json& j, const StubNetwork& v) {
  j = Json::object();
  j["network"] = v.Network;
  j["router"] = v.Router;
  j["cost"] = v.Cost;
}

void to_json(Json& j, const InterAreaRoute& v) {
  j = Json::object();
  j["network"] = v.Network;
  j["adv_router"] = v.AdvRouter;
  j["metric"] = v.Metric;
}

void to_json(Json& j, const ASBREntry& v) {
  j = Json::object();
  j["asbr_id"] = v.ASBRID;
  j["adv_router"] = v.AdvRouter;
  j["metric"] = v.Metric;
}

void to_json(Json& j, const ExternalRoute& v) {
  j = Json::object();
  j["network"] = v.Network;
  j["adv_router"] = v.AdvRouter;
  j["metric_type"] = v.MetricType;
  j["metric"] = v.Metric;
  PutOmitEmpty(j, "fwd_addr", v.FwdAddr);
  // A tag of 0 is left out, so a reader cannot tell it from no tag.
  PutOmitEmpty(j, "tag", v.Tag);
  PutOmitEmpty(j, "is_nssa", v.IsNSSA);
}

void to_json(Json& j, const Interface& v) {
  j = Json::object();
  j["router_id"] = v.RouterID;
  j["ip_address"] = v.IPAddress;
  PutOmitEmpty(j, "mask", v.Mask);
  PutOmitEmpty(j, "peer_id", v.PeerID);
  PutOmitEmpty(j, "peer_system_id", v.PeerSystemID);
  j["cost"] = v.Cost;
  j["link_type"] = v.LinkType;
  PutOmitEmpty(j, "if_index", v.IfIndex);
  PutOmitEmpty(j, "segment_network", v.SegmentNetwork);
}

void to_json(Json& j, const SIDLabelRangeInfo& v) {
  j = Json::object();
  j["base"] = v.Base;
  j["range"] = v.Range;
}

void to_json(Json& j, const SRCapabilityInfo& v) {
  j = Json::object();
  j["system_id"] = v.SystemID;
  PutOmitEmpty(j, "srgb_ranges", v.SRGBRanges);
  PutOmitEmpty(j, "srlb_ranges", v.SRLBRanges);
  // The key is present in both cases: null means no value was given, which stays distinct from 0.
  if (v.NodeMSD) j["node_msd"] = *v.NodeMSD; else j["node_msd"] = nullptr;
}

void to_json(Json& j, const SRPrefixSID& v) {
  j = Json::object();
  j["adv_router_id"] = v.AdvRouterID;
  j["prefix"] = v.Prefix;
  j["sid_value"] = v.SIDValue;
  j["algorithm"] = v.Algorithm;
  j["flags"] = v.Flags;
}

void to_json(Json& j, const SRAdjSID& v) {
  j = Json::object();
  j["adv_router_id"] = v.AdvRouterID;
  j["neighbor_id"] = v.NeighborID;
  j["sid_label"] = v.SIDLabel;
  j["flags"] = v.Flags;
  j["weight"] = v.Weight;
}

void to_json(Json& j, const ABRInfo& v) {
  j = Json::object();
  j["router_id"] = v.RouterID;
  PutOmitEmpty(j, "management_ip", v.ManagementIP);
  j["interface_ips"] = v.InterfaceIPs;
}

void to_json(Json& j, const Topology& v) {
  j = Json::object();
  j["area_id"] = v.AreaID;
  j["devices"] = v.Devices;
  j["links"] = v.Links;
  j["stub_networks"] = v.StubNetworks;
  PutOmitEmpty(j, "inter_area_routes", v.InterAreaRoutes);
  PutOmitEmpty(j, "asbr_entries", v.ASBREntries);
  PutOmitEmpty(j, "external_routes", v.ExternalRoutes);
  PutOmitEmpty(j, "interfaces", v.Interfaces);
  PutOmitEmpty(j, "area_addresses", v.AreaAddresses);
  PutOmitEmpty(j, "protocols_supported", v.ProtocolsSupported);
  PutOmitEmpty(j, "sr_prefix_sids", v.SRPrefixSIDs);
  PutOmitEmpty(j, "sr_adj_sids", v.SRAdjSIDs);
  if (!v.SRv6.empty()) {
    Json srv6 = Json::object();
    for (const auto& [key, record] : v.SRv6) {
      // An entry without a record keeps its key with a null value, so the node still shows up in
      // the output. Only an empty map drops "srv6" altogether.
      if (record) srv6[key] = *record; else srv6[key] = nullptr;
    }
    j["srv6"] = std::move(srv6);
  }
  PutOmitEmpty(j, "sr_capabilities", v.SRCapabilities);
}

}  // namespace lantix::topology
