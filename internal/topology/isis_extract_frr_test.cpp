// The IS-IS extraction against real data: the LSPs frr 8.4 flooded in the lab of
// testdata/frr, decoded from the captures and installed into a database, compared
// with the databases frr itself printed ("show isis database detail").
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"
#include "internal/testutil/captures/captures.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/isis_extract_fixtures_test_support.h"
#include "internal/topology/isis_reconcile.h"

namespace lantix::topology {
namespace {

namespace cap = testutil::captures;

std::string ReadText(const std::string& name) {
  std::ifstream in(cap::FrrFixture(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every LSP of `level` in a capture, installed in capture order.
std::unique_ptr<isis::LSDB> DatabaseFromCapture(const std::string& pcap, int level, int* installed) {
  auto db = isisfix::NewDB();
  auto frames = cap::ReadPcap(cap::FrrFixture(pcap));
  EXPECT_TRUE(frames.has_value()) << pcap;
  if (!frames) return db;
  for (const auto& f : *frames) {
    auto pdu = cap::ISISPayload(f);
    if (!pdu) continue;
    auto type = isis::PDUType(pdu->pdu);
    if (type != isis::kPDUTypeL1LSP && type != isis::kPDUTypeL2LSP) continue;
    auto lsp = isis::ParseLSP(pdu->pdu);
    EXPECT_TRUE(lsp.has_value()) << pcap << ": " << (lsp ? "" : lsp.error().message());
    if (lsp && lsp->Level == level && db->Install(*lsp)) ++*installed;
  }
  return db;
}

// One LSP as frr prints it.
struct DumpedLSP {
  std::string system_id;  // resolved from the host name
  int pseudonode = 0;
  bool own = false;  // the printing router's own LSP, which frr prints from its own state
  std::string hostname, router_id;
  std::vector<std::string> areas;
  std::vector<std::pair<std::string, uint32_t>> neighbors;     // "xxxx.xxxx.xxxx.pp", metric
  std::vector<std::tuple<std::string, uint32_t>> prefixes;      // prefix, metric
  std::vector<std::tuple<std::string, uint32_t>> prefix_sids;  // prefix, index
  std::vector<std::tuple<uint32_t, std::string>> adj_sids;      // label, LAN neighbour ("" for p2p)
  std::vector<SIDLabelRangeInfo> srgb, srlb;
};

// Host name → system ID, from every router's "show isis hostname".
std::map<std::string, std::string> Hostnames() {
  std::map<std::string, std::string> out;
  std::regex line(R"(([0-9a-f]{4}\.[0-9a-f]{4}\.[0-9a-f]{4})\s+(\S+))");
  for (const char* r : {"r1", "r2", "r3", "r4"}) {
    std::istringstream in(ReadText(std::string(r) + "-isis-hostname.txt"));
    std::string l;
    std::smatch m;
    while (std::getline(in, l)) {
      if (std::regex_search(l, m, line)) out[m[2]] = m[1];
    }
  }
  return out;
}

// The LSPs of one level of a router's "show isis database detail".
std::vector<DumpedLSP> ParseOneDump(const std::string& file, int level) {
  static const auto names = Hostnames();
  std::istringstream in(ReadText(file));
  const std::regex header(R"(^(\S+)\.([0-9a-f]{2})-([0-9a-f]{2})\s+(\*?)\s+\d+\s+0x)");
  const std::regex host(R"(^  Hostname: (\S+))"), rid(R"(^  TE Router ID: (\S+))"), area(R"(^  Area Address: (\S+))");
  const std::regex is(R"(^  Extended Reachability: (\S+) \(Metric: (\d+)\))");
  const std::regex ip(R"(^  (?:Extended IP|IPv6) Reachability: (\S+) \(Metric: (\d+)\))");
  const std::regex psid(R"(SR Prefix-SID Index: (\d+),)"), adj(R"(^    (Lan-)?Adjacency-SID: (\d+),)");
  const std::regex nbr(R"(^    Neighbor-ID: (\S+))"), srgb(R"(Global Block Base: (\d+) Range: (\d+))");
  const std::regex srlb(R"(SR Local Block Base: (\d+) Range: (\d+))");
  std::vector<DumpedLSP> out;
  int current_level = 0;
  std::string last_prefix, l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (l.find("Level-1 link-state database") != std::string::npos) current_level = 1;
    if (l.find("Level-2 link-state database") != std::string::npos) current_level = 2;
    if (current_level != level) continue;
    if (std::regex_search(l, m, header)) {
      DumpedLSP d;
      d.system_id = names.at(m[1]);
      d.pseudonode = std::stoi(m[2], nullptr, 16);
      d.own = m[4].length() > 0;
      out.push_back(d);
      continue;
    }
    if (out.empty()) continue;
    DumpedLSP& d = out.back();
    if (std::regex_search(l, m, host)) d.hostname = m[1];
    if (std::regex_search(l, m, rid)) d.router_id = m[1];
    if (std::regex_search(l, m, area)) d.areas.push_back(m[1]);
    if (std::regex_search(l, m, is)) d.neighbors.emplace_back(m[1], std::stoul(m[2]));
    if (std::regex_search(l, m, ip)) {
      last_prefix = m[1];
      d.prefixes.emplace_back(m[1], std::stoul(m[2]));
    }
    if (std::regex_search(l, m, psid)) d.prefix_sids.emplace_back(last_prefix, std::stoul(m[1]));
    if (std::regex_search(l, m, adj)) d.adj_sids.emplace_back(std::stoul(m[2]), m[1].matched ? "?" : "");
    if (std::regex_search(l, m, nbr) && !d.adj_sids.empty()) std::get<1>(d.adj_sids.back()) = m[1];
    if (std::regex_search(l, m, srgb)) d.srgb.push_back({uint32_t(std::stoul(m[1])), uint32_t(std::stoul(m[2]))});
    if (std::regex_search(l, m, srlb)) d.srlb.push_back({uint32_t(std::stoul(m[1])), uint32_t(std::stoul(m[2]))});
  }
  return out;
}

// The LSPs of one level as the routers of the area print them. Each LSP is taken as a
// router that received it prints it: frr leaves some adjacency SIDs out when it
// prints its own LSPs.
std::vector<DumpedLSP> ParseDump(const std::vector<const char*>& routers, int level) {
  std::map<std::pair<std::string, int>, DumpedLSP> by_id;
  for (const char* r : routers) {
    for (auto& d : ParseOneDump(std::string(r) + "-isis-database.txt", level)) {
      auto [it, inserted] = by_id.try_emplace({d.system_id, d.pseudonode}, d);
      if (!inserted && it->second.own && !d.own) it->second = d;
    }
  }
  std::vector<DumpedLSP> out;
  for (auto& [id, d] : by_id) out.push_back(std::move(d));
  return out;
}

struct FrrCase {
  const char* name;
  const char* pcap;
  int level;
  std::vector<const char*> routers;  // those whose databases frr printed
  const char* area;
};

void PrintTo(const FrrCase& c, std::ostream* os) { *os << c.name; }

class ExtractTopologyISISFrr : public ::testing::TestWithParam<FrrCase> {};

TEST_P(ExtractTopologyISISFrr, MatchesWhatFrrReports) {
  const FrrCase& c = GetParam();
  int installed = 0;
  auto db = DatabaseFromCapture(c.pcap, c.level, &installed);
  const auto dumped = ParseDump(c.routers, c.level);
  ASSERT_FALSE(dumped.empty());
  ASSERT_EQ(db->Size(), dumped.size()) << "LSPs in the capture and in frr's database";
  auto t = ExtractTopologyISIS(*db, c.area, c.level);
  EXPECT_EQ(t.AreaID, c.area);

  std::map<std::string, std::string> rid_of;  // system ID → router ID, frr's view
  std::map<std::string, const DumpedLSP*> node_of;
  for (const auto& d : dumped) {
    if (d.pseudonode != 0) continue;
    rid_of[d.system_id] = d.router_id;
    node_of[d.system_id] = &d;
  }

  // Devices: every non-pseudonode LSP, with frr's host name and TE router ID.
  std::set<std::tuple<std::string, std::string, std::string>> want_devices, got_devices;
  for (const auto& [sys, d] : node_of) want_devices.emplace(sys, d->hostname, d->router_id);
  for (const auto& d : t.Devices) got_devices.emplace(d.SystemID, d.Hostname, d.RouterID);
  EXPECT_EQ(got_devices, want_devices);
  for (const auto& d : t.Devices) {
    EXPECT_EQ(t.AreaAddresses.at(d.SystemID), node_of.at(d.SystemID)->areas);
    EXPECT_EQ(t.ProtocolsSupported.at(d.SystemID), (std::vector<int>{0xCC, 0x8E}));
    EXPECT_FALSE(d.Isolated);
    EXPECT_TRUE(t.SRv6.contains(d.SystemID));
  }

  // Links: point-to-point pairs that list each other, and the full mesh of each
  // pseudonode, with the metrics frr shows for each direction.
  using LinkKey = std::tuple<std::string, std::string, uint32_t, uint32_t, std::string>;
  std::set<LinkKey> want_links, got_links;
  auto add = [&](const std::string& x, const std::string& y, uint32_t cx, uint32_t cy, const std::string& type) {
    const std::string& rx = rid_of.at(x);
    const std::string& ry = rid_of.at(y);
    if (rx < ry) want_links.emplace(rx, ry, cx, cy, type);
    else want_links.emplace(ry, rx, cy, cx, type);
  };
  for (const auto& [sys, d] : node_of) {
    for (const auto& [nbr, metric] : d->neighbors) {
      const std::string other = nbr.substr(0, 14);
      if (nbr.substr(15) != "00" || sys > other || !node_of.contains(other)) continue;
      for (const auto& [back, back_metric] : node_of.at(other)->neighbors) {
        if (back == sys + ".00") add(sys, other, metric, back_metric, "point-to-point");
      }
    }
  }
  for (const auto& p : dumped) {
    if (p.pseudonode == 0) continue;
    const std::string pn = fmt::format("{}.{:02x}", p.system_id, p.pseudonode);
    auto metric_toward = [&](const std::string& sys) {
      for (const auto& [nbr, metric] : node_of.at(sys)->neighbors) {
        if (nbr == pn) return metric;
      }
      return uint32_t{0};
    };
    for (size_t i = 0; i < p.neighbors.size(); ++i) {
      for (size_t j = i + 1; j < p.neighbors.size(); ++j) {
        const std::string a = p.neighbors[i].first.substr(0, 14), b = p.neighbors[j].first.substr(0, 14);
        add(a, b, metric_toward(a), metric_toward(b), "transit");
      }
    }
  }
  for (const auto& l : t.Links) {
    got_links.emplace(l.RouterA, l.RouterB, l.CostAtoB, l.CostBtoA, l.Type);
    EXPECT_EQ(l.State, "up") << l.RouterA << " " << l.RouterB;
  }
  EXPECT_EQ(got_links, want_links);
  EXPECT_EQ(t.Links.size(), want_links.size());

  // Prefixes: every reachability line, as a stub or a route of its router.
  std::set<std::tuple<std::string, std::string, uint32_t>> want_prefixes, got_prefixes;
  for (const auto& [sys, d] : node_of) {
    for (const auto& [prefix, metric] : d->prefixes) want_prefixes.emplace(prefix, d->router_id, metric);
  }
  for (const auto& s : t.StubNetworks) got_prefixes.emplace(s.Network, s.Router, s.Cost);
  for (const auto& r : t.InterAreaRoutes) got_prefixes.emplace(r.Network, r.AdvRouter, r.Metric);
  for (const auto& r : t.ExternalRoutes) got_prefixes.emplace(r.Network, r.AdvRouter, r.Metric);
  EXPECT_EQ(got_prefixes, want_prefixes);

  // Segment routing: prefix SIDs, adjacency SIDs (LAN ones with their neighbour),
  // SRGB and SRLB.
  std::set<std::tuple<std::string, std::string, uint32_t>> want_psids, got_psids;
  std::set<std::tuple<std::string, uint32_t, std::string>> want_adj, got_adj;
  for (const auto& [sys, d] : node_of) {
    for (const auto& [prefix, index] : d->prefix_sids) want_psids.emplace(sys, prefix, index);
    for (const auto& [label, lan_neighbor] : d->adj_sids) want_adj.emplace(sys, label, lan_neighbor);
  }
  for (const auto& s : t.SRPrefixSIDs) got_psids.emplace(s.AdvRouterID, s.Prefix, s.SIDValue);
  std::set<std::string> lan_advertisers;
  for (const auto& s : t.SRAdjSIDs) {
    // A point-to-point Adj-SID names the neighbour of its entry; frr prints none.
    bool lan = false;
    for (const auto& [label, lan_neighbor] : node_of.at(s.AdvRouterID)->adj_sids) {
      lan = lan || (label == s.SIDLabel && !lan_neighbor.empty());
    }
    got_adj.emplace(s.AdvRouterID, s.SIDLabel, lan ? s.NeighborID : "");
  }
  EXPECT_EQ(got_psids, want_psids);
  EXPECT_EQ(got_adj, want_adj);
  ASSERT_EQ(t.SRCapabilities.size(), node_of.size());
  for (const auto& capability : t.SRCapabilities) {
    EXPECT_EQ(capability.SRGBRanges, node_of.at(capability.SystemID)->srgb);
    EXPECT_EQ(capability.SRLBRanges, node_of.at(capability.SystemID)->srlb);
  }

  // The same database extracts to the same hash every time.
  EXPECT_EQ(HashTopology(ExtractTopologyISIS(*db, c.area, c.level)), HashTopology(t));
}

INSTANTIATE_TEST_SUITE_P(
    Lab, ExtractTopologyISISFrr,
    ::testing::Values(FrrCase{"Area1", "isis-r1-r2.pcap", 1, {"r1", "r2"}, "level-1:49.0001"},
                      FrrCase{"Backbone", "isis-r2-r3.pcap", 2, {"r2", "r3"}, "level-2"},
                      FrrCase{"Area2LAN", "isis-r3-r4.pcap", 1, {"r3", "r4"}, "level-1:49.0002"}),
    [](const auto& info) { return std::string(info.param.name); });

Topology Extract(const char* pcap, int level, const char* area) {
  int installed = 0;
  auto db = DatabaseFromCapture(pcap, level, &installed);
  return ExtractTopologyISIS(*db, area, level);
}

const Device& DeviceOf(const Topology& t, std::string_view hostname) {
  for (const auto& d : t.Devices) {
    if (d.Hostname == hostname) return d;
  }
  ADD_FAILURE() << "no device " << hostname;
  static const Device none;
  return none;
}

// What the lab's README says about the roles and the changed cost.
TEST(ExtractTopologyISISLab, RolesCostsAndTheLAN) {
  auto area1 = Extract("isis-r1-r2.pcap", 1, "level-1:49.0001");
  auto backbone = Extract("isis-r2-r3.pcap", 2, "level-2");
  auto area2 = Extract("isis-r3-r4.pcap", 1, "level-1:49.0002");

  EXPECT_EQ(DeviceOf(area1, "r1").Flags, "L1");
  EXPECT_TRUE(DeviceOf(area1, "r2").IsISISL1L2);  // level-1-2
  EXPECT_FALSE(DeviceOf(area1, "r1").IsISISL1L2);
  EXPECT_TRUE(DeviceOf(area2, "r3").IsISISL1L2);
  EXPECT_FALSE(DeviceOf(backbone, "r2").IsISISL1L2);  // not known from level 2 alone

  // The cost of r2's to-r3 went from 10 to 50; r3 still advertises 10.
  ASSERT_EQ(backbone.Links.size(), 1u);
  EXPECT_EQ(backbone.Links[0], (Link{"198.18.0.2", "198.18.0.3", 50, 10, "point-to-point", "up", ""}));

  // r3 is the designated system of the r3-r4 LAN.
  ASSERT_EQ(area2.Links.size(), 1u);
  EXPECT_EQ(area2.Links[0], (Link{"198.18.0.3", "198.18.0.4", 10, 10, "transit", "up", "0000.0000.0003.03"}));
  for (const auto& f : area2.Interfaces) {
    EXPECT_EQ(f.LinkType, "transit");
    EXPECT_EQ(f.PeerID, "198.18.0.3");
    EXPECT_EQ(f.SegmentNetwork, "198.18.34.0/24");
  }

  // frr puts only the neighbour's address on a point-to-point entry; each end's own
  // address comes from the other end.
  std::map<std::string, std::string> if_addr;
  for (const auto& f : backbone.Interfaces) if_addr[f.RouterID] = f.IPAddress;
  EXPECT_EQ(if_addr, (std::map<std::string, std::string>{{"198.18.0.2", "198.18.23.2"}, {"198.18.0.3", "198.18.23.3"}}));
  for (const auto& f : backbone.Interfaces) EXPECT_EQ(f.SegmentNetwork, "198.18.23.0/24");

  // Loopbacks are the management addresses.
  for (const auto& d : area1.Devices) {
    EXPECT_EQ(d.ManagementIP, d.RouterID);
    EXPECT_EQ(d.ManagementIPSource, "loopback");
  }

  // Across the discovery: r2 and r3 are in the backbone and in a level-1 area.
  std::vector<Topology> all = {backbone, area1, area2};
  ReconcileISISLevels(std::span<Topology>(all), "level-2");
  for (const char* r : {"r2", "r3"}) {
    EXPECT_TRUE(DeviceOf(all[0], r).IsISISL1L2) << r;
    EXPECT_EQ(DeviceOf(all[0], r).Flags, "L1L2") << r;
  }
  EXPECT_FALSE(DeviceOf(all[1], "r1").IsISISL1L2);
  EXPECT_FALSE(DeviceOf(all[2], "r4").IsISISL1L2);
}

}  // namespace
}  // namespace lantix::topology
