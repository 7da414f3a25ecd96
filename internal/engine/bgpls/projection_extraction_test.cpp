// The projection of BGP-LS objects equals the extraction of the link-state database
// they describe, on link-state databases captured from the frr lab (testdata/frr). No
// routing daemon runs here and nothing is compared with frr's own output: the
// projection is checked against the extraction only.
//
// The BGP-LS input is synthetic: a scripted exporter turns each database into the
// node, link and prefix objects a router exporting it over BGP-LS reports (one node
// per router, each router's half of every adjacency with its own interface address
// and metric, a pseudonode per broadcast segment with its links to the attached
// routers, and the router's prefixes). The reference is real: the extraction of the
// same database, as the lab's collectors publish it. Compared: the routers, every link
// with its cost in each direction, the broadcast segment as a mesh of transit links,
// and the stub networks.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "internal/engine/bgpls/projection.h"
#include "internal/engine/frr_capture_support.h"
#include "internal/isis/reachability.h"
#include "internal/isis/tlv.h"
#include "internal/ospf/v2/lsa_body.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/ospfv2_extract.h"

namespace lantix::engine {
namespace {

using Obs = store::BGPLSObservation;

std::string Be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
std::string Quad(uint32_t v) { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

struct Exported {
  std::vector<Obs> nodes, links, prefixes;
  int next = 0;
  // Every object gets its own identity, as the NLRI's digest would give it.
  Obs& Add(std::vector<Obs>& list, uint16_t type, uint8_t proto) {
    Obs o;
    o.NLRIType = type;
    o.ProtocolID = proto;
    o.NLRIHash = fmt::format("obj-{:06d}", next++);
    list.push_back(std::move(o));
    return list.back();
  }
};

// What a router exporting one OSPFv2 area's database over BGP-LS reports.
Exported ExportOSPFv2(const ospf::v2::LSDB& db, uint32_t area) {
  namespace v2 = ospf::v2;
  Exported out;
  auto live = [](const v2::LSAEntry& e) { return (e.Header.LSAge & 0x7FFF) < 3600; };
  std::map<uint32_t, uint32_t> dr_of_lsid;  // DR interface address -> DR router ID
  std::vector<v2::NetworkLSA> networks;
  for (const auto& e : db.GetByTypeShallow(v2::kNetworkLSA)) {
    if (!live(e)) continue;
    auto n = v2::ParseNetworkLSA(e.Raw());
    if (!n) continue;
    dr_of_lsid[n->Header.LSID] = n->Header.AdvRouter;
    networks.push_back(std::move(*n));
  }
  for (const auto& e : db.GetByTypeShallow(v2::kRouterLSA)) {
    if (!live(e)) continue;
    auto r = v2::ParseRouterLSA(e.Raw());
    if (!r) continue;
    const uint32_t self = r->Header.AdvRouter;
    auto& node = out.Add(out.nodes, store::kBGPLSNLRINode, 3);
    node.LocalIGPRouterID = Be32(self);
    node.LocalRouterKind = "router";
    node.OSPFAreaID = area;
    node.NodeFlags = ((r->Flags & v2::kRouterFlagB) ? 0x10 : 0) | ((r->Flags & v2::kRouterFlagE) ? 0x20 : 0);
    for (const auto& l : r->Links) {
      if (l.Type == v2::kLinkStub) {
        auto& p = out.Add(out.prefixes, store::kBGPLSNLRIPrefixV4, 3);
        p.LocalIGPRouterID = Be32(self);
        p.LocalRouterKind = "router";
        p.OSPFAreaID = area;
        p.Prefix = fmt::format("{}/{}", Quad(l.LinkID & l.LinkData), std::popcount(l.LinkData));
        p.PrefixMetric = l.Metric;
        p.OSPFRouteType = 1;
        continue;
      }
      if (l.Type != v2::kLinkPointToPoint && l.Type != v2::kLinkTransit) continue;
      auto& o = out.Add(out.links, store::kBGPLSNLRILink, 3);
      o.LocalIGPRouterID = Be32(self);
      o.LocalRouterKind = "router";
      o.OSPFAreaID = area;
      o.IGPMetric = l.Metric;
      if (l.Type == v2::kLinkPointToPoint) {
        o.RemoteIGPRouterID = Be32(l.LinkID);
        o.RemoteRouterKind = "router";
        // Link Data inside 0.0.0.0/8 is an unnumbered interface's index.
        if ((l.LinkData >> 24) == 0) {
          o.LinkLocalID = l.LinkData;
        } else {
          o.IfaceAddr = Quad(l.LinkData);
        }
      } else {
        auto dr = dr_of_lsid.find(l.LinkID);
        if (dr == dr_of_lsid.end()) {
          out.links.pop_back();  // no segment to attach to
          continue;
        }
        o.RemoteIGPRouterID = Be32(dr->second) + Be32(l.LinkID);
        o.RemoteRouterKind = "pseudonode";
        o.IfaceAddr = Quad(l.LinkData);
      }
    }
  }
  for (const auto& n : networks) {
    const std::string key = Be32(n.Header.AdvRouter) + Be32(n.Header.LSID);
    auto& pn = out.Add(out.nodes, store::kBGPLSNLRINode, 3);
    pn.LocalIGPRouterID = key;
    pn.LocalRouterKind = "pseudonode";
    pn.OSPFAreaID = area;
    for (uint32_t attached : n.AttachedRouters) {
      auto& o = out.Add(out.links, store::kBGPLSNLRILink, 3);
      o.LocalIGPRouterID = key;
      o.LocalRouterKind = "pseudonode";
      o.RemoteIGPRouterID = Be32(attached);
      o.RemoteRouterKind = "router";
      o.OSPFAreaID = area;
      o.IGPMetric = 0;
    }
  }
  return out;
}

// What a router exporting one IS-IS level's database over BGP-LS reports: a node per
// system (its TE router ID, first area address and hostname), each IS neighbour entry
// as a link with its interface and neighbour addresses and link identifiers, each
// pseudonode's entries as its links to the routers, and each system's internal
// prefixes once, with their lowest metric.
Exported ExportISIS(const isis::LSDB& db, int level) {
  Exported out;
  const uint8_t proto = static_cast<uint8_t>(level);
  struct Merged {
    std::vector<isis::TLV> tlvs;
  };
  std::map<std::pair<std::string, uint8_t>, Merged> nodes;  // (system ID bytes, pseudonode) -> TLVs
  for (const auto& e : db.GetAll()) {
    const auto& lsp = e.LSP;
    if (lsp.Level != level || lsp.RemainingLifetime == 0) continue;
    std::string sys(reinterpret_cast<const char*>(lsp.LSPID.SystemID.Bytes.data()), 6);
    auto& m = nodes[{sys, lsp.LSPID.PseudonodeID}];
    m.tlvs.insert(m.tlvs.end(), lsp.TLVs.begin(), lsp.TLVs.end());
  }
  auto bytes = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  for (const auto& [id, m] : nodes) {
    const auto& [sys, pn] = id;
    const std::string local = pn == 0 ? sys : sys + std::string(1, static_cast<char>(pn));
    auto& node = out.Add(out.nodes, store::kBGPLSNLRINode, proto);
    node.LocalIGPRouterID = local;
    node.LocalRouterKind = pn == 0 ? "router" : "pseudonode";
    std::map<std::string, std::pair<isis::IPReachabilityEntry, uint16_t>> prefixes;
    for (const auto& t : m.tlvs) {
      if (pn == 0 && t.Type == isis::kTLVTERouterID && t.Value.size() == 4 && node.IPv4RouterID.empty()) {
        node.IPv4RouterID = fmt::format("{}.{}.{}.{}", t.Value[0], t.Value[1], t.Value[2], t.Value[3]);
      } else if (pn == 0 && t.Type == isis::kTLVAreaAddresses && node.ISISArea.empty() && !t.Value.empty()) {
        const size_t len = t.Value[0];
        if (len + 1 <= t.Value.size()) node.ISISArea = std::string(t.Value.begin() + 1, t.Value.begin() + 1 + len);
      } else if (pn == 0 && t.Type == isis::kTLVHostname && node.NodeName.empty()) {
        node.NodeName = bytes(t.Value);
      } else if (t.Type == isis::kTLVExtISReachability) {
        for (const auto& n : isis::DecodeExtISReachabilityTLV(t.Value)) {
          auto& o = out.Add(out.links, store::kBGPLSNLRILink, proto);
          o.LocalIGPRouterID = local;
          o.LocalRouterKind = node.LocalRouterKind;
          std::string remote(reinterpret_cast<const char*>(n.NeighborID.SystemID.Bytes.data()), 6);
          if (n.NeighborID.PseudonodeID != 0) remote.push_back(static_cast<char>(n.NeighborID.PseudonodeID));
          o.RemoteIGPRouterID = remote;
          o.RemoteRouterKind = n.NeighborID.PseudonodeID != 0 ? "pseudonode" : "router";
          o.IGPMetric = pn == 0 ? n.Metric : 0;
          for (const auto& sub : n.SubTLVs) {
            auto quad = [&] {
              return fmt::format("{}.{}.{}.{}", sub.Value[0], sub.Value[1], sub.Value[2], sub.Value[3]);
            };
            if (sub.Type == 6 && sub.Value.size() == 4) o.IfaceAddr = quad();
            if (sub.Type == 8 && sub.Value.size() == 4) o.NeighborAddr = quad();
            if (sub.Type == 4 && sub.Value.size() == 8) {
              uint32_t lo = 0, re = 0;
              for (int i = 0; i < 4; ++i) {
                lo = lo << 8 | sub.Value[i];
                re = re << 8 | sub.Value[4 + i];
              }
              o.LinkLocalID = lo;
              o.LinkRemoteID = re;
            }
          }
        }
      } else if (pn == 0 && (t.Type == isis::kTLVExtIPReachability || t.Type == isis::kTLVIPv6Reachability)) {
        auto entries = t.Type == isis::kTLVExtIPReachability ? isis::DecodeExtIPReachabilityTLV(t.Value)
                                                              : isis::DecodeIPv6ReachabilityTLV(t.Value);
        if (!entries) continue;
        for (const auto& r : *entries) {
          if (r.External || (r.PrefixAttributeFlags && (*r.PrefixAttributeFlags & 0x80))) continue;
          const std::string text = FormatIPPrefix(r.Prefix);
          auto [it, fresh] = prefixes.try_emplace(text, r, t.Type == isis::kTLVExtIPReachability
                                                                 ? store::kBGPLSNLRIPrefixV4
                                                                 : store::kBGPLSNLRIPrefixV6);
          if (!fresh && r.Metric < it->second.first.Metric) it->second.first = r;
        }
      }
    }
    for (const auto& [text, entry] : prefixes) {
      auto& p = out.Add(out.prefixes, entry.second, proto);
      p.LocalIGPRouterID = local;
      p.LocalRouterKind = "router";
      p.Prefix = text;
      p.PrefixMetric = entry.first.Metric;
      p.UpDown = entry.first.UpDown;
    }
  }
  return out;
}

// A link in one orientation: lower router first, costs turned with it.
using LinkKey = std::tuple<std::string, std::string, uint32_t, uint32_t, std::string, std::string>;
LinkKey Oriented(const std::string& a, const std::string& b, uint32_t ab, uint32_t ba, const std::string& type,
                 const std::string& state) {
  if (b < a) return {b, a, ba, ab, type, state};
  return {a, b, ab, ba, type, state};
}

struct Compared {
  std::set<std::string> routers;
  std::multiset<LinkKey> links;
  std::multiset<std::tuple<std::string, std::string, uint32_t>> stubs;
};

Compared FromExtraction(const topology::Topology& t) {
  Compared c;
  for (const auto& d : t.Devices) c.routers.insert(d.RouterID);
  for (const auto& l : t.Links) c.links.insert(Oriented(l.RouterA, l.RouterB, l.CostAtoB, l.CostBtoA, l.Type, l.State));
  for (const auto& s : t.StubNetworks) c.stubs.insert({s.Network, s.Router, s.Cost});
  return c;
}

Compared FromProjection(const bus::TopologySnapshotEvent& s) {
  Compared c;
  for (const auto& d : *s.Devices) c.routers.insert(d.RouterID);
  for (const auto& l : *s.Links) c.links.insert(Oriented(l.RouterA, l.RouterB, l.CostAtoB, l.CostBtoA, l.Type, l.State));
  for (const auto& st : *s.StubNets) c.stubs.insert({st.Network, st.Router, st.Cost});
  return c;
}

TEST(BGPLSProjectionOfCapturedDatabases, OSPFv2AreasProjectAsTheExtractionDraws) {
  struct Case {
    const char* file;
    const char* area;
    uint32_t area_id;
    bool has_lan;
  };
  // The backbone holds the r3-r4 broadcast segment; area 1 is point-to-point only.
  for (const Case& c : {Case{"ospfv2-r2-r3.pcap", "0.0.0.0", 0, true}, Case{"ospfv2-r1-r2.pcap", "0.0.0.1", 1, false}}) {
    SCOPED_TRACE(c.area);
    auto db = testing::OSPFv2DatabaseFrom(c.file);
    const auto want = FromExtraction(topology::ExtractTopology(*db, c.area));
    ASSERT_GE(want.routers.size(), 2u);
    ASSERT_FALSE(want.links.empty());
    ASSERT_FALSE(want.stubs.empty());

    const auto exported = ExportOSPFv2(*db, c.area_id);
    auto p = ProjectBGPLSSnapshots("bgpls:lab", "lab", 65001, "core", exported.nodes, exported.links,
                                   exported.prefixes);
    EXPECT_EQ(p.skipped, 0);
    ASSERT_EQ(p.snapshots.size(), 1u);
    const auto& snap = p.snapshots[0];
    EXPECT_EQ(snap.AreaID, c.area);
    EXPECT_EQ(snap.Protocol, "ospfv2");
    const auto got = FromProjection(snap);
    EXPECT_EQ(got.routers, want.routers);
    EXPECT_EQ(got.links, want.links);
    EXPECT_EQ(got.stubs, want.stubs);
    const bool lan = std::any_of(got.links.begin(), got.links.end(),
                                 [](const LinkKey& l) { return std::get<4>(l) == "transit"; });
    EXPECT_EQ(lan, c.has_lan);
  }
}

TEST(BGPLSProjectionOfCapturedDatabases, ISISLevelsProjectAsTheExtractionDraws) {
  struct Case {
    const char* file;
    int level;
    const char* area;
    bool has_lan;
  };
  // The r3-r4 level-1 area is one broadcast segment with its pseudonode.
  for (const Case& c : {Case{"isis-r1-r2.pcap", 1, "level-1:49.0001", false}, Case{"isis-r2-r3.pcap", 2, "level-2", false},
                        Case{"isis-r3-r4.pcap", 1, "level-1:49.0002", true}}) {
    SCOPED_TRACE(c.area);
    auto db = testing::ISISDatabaseFrom(c.file, c.level);
    const auto want = FromExtraction(topology::ExtractTopologyISIS(*db, c.area, c.level));
    ASSERT_GE(want.routers.size(), 2u);
    ASSERT_FALSE(want.links.empty());
    ASSERT_FALSE(want.stubs.empty());

    const auto exported = ExportISIS(*db, c.level);
    auto p = ProjectBGPLSSnapshots("bgpls:lab", "lab", 65001, "core", exported.nodes, exported.links,
                                   exported.prefixes);
    EXPECT_EQ(p.skipped, 0);
    ASSERT_EQ(p.snapshots.size(), 1u);
    const auto& snap = p.snapshots[0];
    EXPECT_EQ(snap.AreaID, c.area);
    EXPECT_EQ(snap.Protocol, "isis");
    const auto got = FromProjection(snap);
    EXPECT_EQ(got.routers, want.routers);
    EXPECT_EQ(got.links, want.links);
    EXPECT_EQ(got.stubs, want.stubs);
    const bool lan = std::any_of(got.links.begin(), got.links.end(),
                                 [](const LinkKey& l) { return std::get<4>(l) == "transit"; });
    EXPECT_EQ(lan, c.has_lan);
  }
}

}  // namespace
}  // namespace lantix::engine
