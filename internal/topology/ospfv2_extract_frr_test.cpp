// OSPFv2 extraction against real routers: the LSAs flooded in the frr lab's captures
// (testdata/frr) are installed into a database, extracted, and compared with what frr
// itself reported: its database, its neighbours and its routing table, whose costs
// are recomputed here from the extracted links, stub networks and routes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <queue>
#include <set>

#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/packet.h"
#include "internal/testutil/captures/captures.h"
#include "internal/topology/ospfv2_extract.h"

namespace lantix::topology {
namespace {

namespace v2 = ::lantix::ospf::v2;
namespace cap = ::lantix::testutil::captures;

struct Capture {
  const char* file;
  const char* router;  // the router whose dumps describe the capture's area
  const char* area;
};

const Capture kCaptures[] = {
    {"ospfv2-r1-r2.pcap", "r1", "0.0.0.1"},
    {"ospfv2-r2-r3.pcap", "r2", "0.0.0.0"},
    {"ospfv2-r3-r4.pcap", "r3", "0.0.0.0"},
};

nlohmann::json ReadJSON(const std::string& name) {
  std::ifstream in(cap::FrrFixture(name));
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in, nullptr, false);
}

std::string RouterID(const std::string& router) { return "198.18.0." + router.substr(1); }

// The area's database as the capture floods it, installed in arrival order with the
// capture's clock.
std::unique_ptr<v2::LSDB> DatabaseFrom(const std::string& file) {
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  EXPECT_TRUE(frames) << file << ": " << (frames ? "" : frames.error().message());
  if (!frames || frames->empty()) return nullptr;
  auto clock = std::make_shared<lantix::FakeClock>(frames->front().timestamp);
  v2::LSDBOptions opts;
  opts.clock = clock;
  auto db = v2::NewLSDB(logging::Logger(logging::Options{.level = logging::Level::kError}), opts);
  for (const auto& f : *frames) {
    auto p = cap::OSPFPayload(f);
    if (!p || p->source.version != 4) continue;
    clock->Advance(f.timestamp - clock->Now());
    auto lsu = v2::ParseLSUpdate(p->payload);
    if (!lsu) continue;
    for (const auto& lsa : lsu->LSAs) db->Install(lsa);
  }
  return db;
}

// Shortest distances from `root` over the links that are up, each direction with
// its own cost.
std::map<std::string, uint64_t> Distances(const Topology& t, const std::string& root) {
  std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> out_edges;
  for (const auto& l : t.Links) {
    if (l.State != "up") continue;
    out_edges[l.RouterA].emplace_back(l.RouterB, l.CostAtoB);
    out_edges[l.RouterB].emplace_back(l.RouterA, l.CostBtoA);
  }
  std::map<std::string, uint64_t> dist{{root, 0}};
  using Item = std::pair<uint64_t, std::string>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  queue.emplace(0, root);
  while (!queue.empty()) {
    auto [d, node] = queue.top();
    queue.pop();
    if (d > dist[node]) continue;
    for (const auto& [next, cost] : out_edges[node]) {
      uint64_t nd = d + cost;
      if (!dist.contains(next) || nd < dist[next]) {
        dist[next] = nd;
        queue.emplace(nd, next);
      }
    }
  }
  return dist;
}

const Device* DeviceOf(const Topology& t, const std::string& router) {
  for (const auto& d : t.Devices) {
    if (d.RouterID == router) return &d;
  }
  return nullptr;
}

constexpr uint64_t kUnreachable = ~uint64_t{0};

template <typename Range, typename Fn>
uint64_t MinOver(const Range& range, Fn cost) {
  uint64_t best = kUnreachable;
  for (const auto& e : range) best = std::min(best, cost(e));
  return best;
}

TEST(ExtractTopologyFrr, MatchesWhatFrrReports) {
  for (const auto& c : kCaptures) {
    SCOPED_TRACE(c.file);
    auto db = DatabaseFrom(c.file);
    ASSERT_TRUE(db);
    Topology t = ExtractTopology(*db, c.area);
    EXPECT_EQ(t.AreaID, c.area);
    const std::string self = RouterID(c.router);

    // Routers and their link counts are those of frr's database.
    auto frr_db = ReadJSON(std::string(c.router) + "-ospf-database.json");
    const auto& frr_area = frr_db["areas"][c.area];
    std::map<std::string, int> want_routers;
    for (const auto& row : frr_area["routerLinkStates"]) {
      want_routers[row["advertisedRouter"].get<std::string>()] = row["numOfRouterLinks"].get<int>();
    }
    std::map<std::string, int> got_routers;
    for (const auto& d : t.Devices) got_routers[d.RouterID] = d.Links;
    EXPECT_EQ(got_routers, want_routers);

    // A router is managed through its loopback where the loopback is in this area
    // (r2's is in the backbone only, so in area 1 it is reached through its interface
    // there); r2 is the border router, r3 the AS boundary router; nobody is isolated.
    std::set<std::string> loopbacks_here;
    for (const auto& s : t.StubNetworks) {
      if (s.Network == s.Router + "/32") loopbacks_here.insert(s.Router);
    }
    for (const auto& d : t.Devices) {
      SCOPED_TRACE(d.RouterID);
      if (loopbacks_here.contains(d.RouterID)) {
        EXPECT_EQ(d.ManagementIP, d.RouterID);
        EXPECT_EQ(d.ManagementIPSource, "loopback");
      } else {
        EXPECT_EQ(d.RouterID, "198.18.0.2");
        EXPECT_EQ(d.ManagementIP, "198.18.12.2");
        EXPECT_EQ(d.ManagementIPSource, "interface");
      }
      EXPECT_EQ(d.IsABR, d.RouterID == "198.18.0.2");
      EXPECT_EQ(d.IsASBR, d.RouterID == "198.18.0.3");
      EXPECT_FALSE(d.Isolated);
      EXPECT_FALSE(d.NoTransit);
    }
    for (const auto& l : t.Links) EXPECT_EQ(l.State, "up") << l.RouterA << "-" << l.RouterB;

    // frr's routing table, recomputed from the extraction: intra-area routes from the
    // links and the stub and transit networks, router routes, inter-area routes via
    // the border router's summaries, external routes via the AS boundary router.
    auto dist = Distances(t, self);
    auto at = [&](const std::string& router) { return dist.contains(router) ? dist[router] : kUnreachable; };
    auto intra_cost = [&](const std::string& network) {
      uint64_t best = MinOver(t.StubNetworks, [&](const StubNetwork& s) {
        return s.Network == network && at(s.Router) != kUnreachable ? at(s.Router) + s.Cost : kUnreachable;
      });
      return std::min(best, MinOver(t.Interfaces, [&](const Interface& i) {
                        return i.LinkType == "transit" && i.SegmentNetwork == network && at(i.RouterID) != kUnreachable
                                   ? at(i.RouterID) + i.Cost
                                   : kUnreachable;
                      }));
    };
    auto asbr_cost = [&](const std::string& asbr) {
      if (at(asbr) != kUnreachable) return at(asbr);
      return MinOver(t.ASBREntries, [&](const ASBREntry& e) {
        return e.ASBRID == asbr && at(e.AdvRouter) != kUnreachable ? at(e.AdvRouter) + e.Metric : kUnreachable;
      });
    };

    auto routes = ReadJSON(std::string(c.router) + "-ospf-route.json");
    std::set<std::string> frr_intra;
    int checked = 0;
    for (const auto& [prefix, route] : routes.items()) {
      SCOPED_TRACE(prefix);
      std::string type = route["routeType"];
      uint64_t cost = route["cost"].get<uint64_t>();
      if (type == "N E2") {
        auto ext = std::find_if(t.ExternalRoutes.begin(), t.ExternalRoutes.end(),
                                [&](const ExternalRoute& e) { return e.Network == prefix; });
        ASSERT_NE(ext, t.ExternalRoutes.end());
        EXPECT_EQ(ext->MetricType, 2);
        EXPECT_EQ(ext->Metric, route["type2cost"].get<uint32_t>());
        EXPECT_EQ(ext->Tag, route["tag"].get<uint32_t>());
        EXPECT_FALSE(ext->IsNSSA);
        EXPECT_EQ(asbr_cost(ext->AdvRouter), cost);
        ++checked;
        continue;
      }
      if (route["area"] != c.area) continue;
      if (type == "N") {
        frr_intra.insert(prefix);
        EXPECT_EQ(intra_cost(prefix), cost);
      } else if (type == "N IA") {
        EXPECT_EQ(MinOver(t.InterAreaRoutes,
                          [&](const InterAreaRoute& r) {
                            return r.Network == prefix ? at(r.AdvRouter) + r.Metric : kUnreachable;
                          }),
                  cost);
      } else if (type == "R ") {
        // A router of this area, or an AS boundary router behind the border router.
        EXPECT_EQ(route.value("IA", false) ? asbr_cost(prefix) : at(prefix), cost);
      } else {
        ADD_FAILURE() << "route type " << type;
      }
      ++checked;
    }
    EXPECT_GE(checked, 7);
    std::set<std::string> intra;
    for (const auto& s : t.StubNetworks) intra.insert(s.Network);
    for (const auto& i : t.Interfaces) {
      if (i.LinkType == "transit") intra.insert(i.SegmentNetwork);
    }
    EXPECT_EQ(intra, frr_intra);

    // Each neighbour frr lists is joined to this router by an up link, and has an
    // interface with the address frr saw it use, on the subnet of that address.
    auto neighbors = ReadJSON(std::string(c.router) + "-ospf-neighbor.json");
    int neighbors_here = 0;
    for (const auto& [nbr, rows] : neighbors["neighbors"].items()) {
      SCOPED_TRACE(nbr);
      if (!DeviceOf(t, nbr)) continue;  // a neighbour in another area of the border router
      ++neighbors_here;
      auto [a, b] = std::minmax(self, nbr, [](const std::string& x, const std::string& y) {
        return x.size() != y.size() ? x.size() < y.size() : x < y;  // 198.18.0.N: numeric order
      });
      EXPECT_TRUE(std::any_of(t.Links.begin(), t.Links.end(), [&](const Link& l) {
        return l.RouterA == a && l.RouterB == b && l.State == "up" && l.CostAtoB > 0 && l.CostBtoA > 0;
      }));
      std::string addr = rows[0]["ifaceAddress"];
      auto itf = std::find_if(t.Interfaces.begin(), t.Interfaces.end(),
                              [&](const Interface& i) { return i.RouterID == nbr && i.IPAddress == addr; });
      ASSERT_NE(itf, t.Interfaces.end()) << addr;
      EXPECT_EQ(itf->Mask, "255.255.255.0");
      EXPECT_EQ(itf->SegmentNetwork, addr.substr(0, addr.rfind('.')) + ".0/24");
      if (rows[0]["role"] == "DROther") {
        EXPECT_EQ(itf->LinkType, "point-to-point");
        EXPECT_EQ(itf->PeerID, self);
      } else {
        EXPECT_EQ(itf->LinkType, "transit");
        EXPECT_EQ(itf->PeerID, "198.18.0.3");  // r3 is the LAN's designated router
      }
    }

    EXPECT_GE(neighbors_here, 1);

    // Segment routing as the lab configures it: SRGB 16000-23999, SRLB 15000-15999,
    // node MSD 8, prefix SID index N for 198.18.0.N/32, two adjacency SIDs (protected
    // and not) per adjacency from the SRLB.
    std::set<std::string> cap_routers, sid_routers;
    for (const auto& s : t.SRCapabilities) {
      cap_routers.insert(s.SystemID);
      EXPECT_EQ(s.SRGBRanges, (std::vector<SIDLabelRangeInfo>{{16000, 8000}}));
      EXPECT_EQ(s.SRLBRanges, (std::vector<SIDLabelRangeInfo>{{15000, 1000}}));
      EXPECT_EQ(s.NodeMSD, 8);
    }
    for (const auto& s : t.SRPrefixSIDs) {
      sid_routers.insert(s.AdvRouterID);
      EXPECT_EQ(s.Prefix, s.AdvRouterID + "/32");
      EXPECT_EQ(std::to_string(s.SIDValue), s.AdvRouterID.substr(s.AdvRouterID.rfind('.') + 1));
      EXPECT_EQ(s.Algorithm, 0);
    }
    std::set<std::string> device_ids;
    for (const auto& d : t.Devices) device_ids.insert(d.RouterID);
    EXPECT_EQ(cap_routers, device_ids);
    EXPECT_EQ(sid_routers, loopbacks_here) << "a prefix SID for each loopback of the area";
    EXPECT_EQ(t.SRAdjSIDs.size(), 4 * t.Links.size());
    for (const auto& s : t.SRAdjSIDs) {
      EXPECT_GE(s.SIDLabel, 15000u);
      EXPECT_LT(s.SIDLabel, 16000u);
      EXPECT_NE(s.AdvRouterID, s.NeighborID);
      EXPECT_TRUE(device_ids.contains(s.NeighborID)) << s.NeighborID;
    }

    // The border router, with its loopback and its interface address in this area.
    auto abrs = ExtractABRs(*db);
    ASSERT_EQ(abrs.size(), 1u);
    EXPECT_EQ(abrs[0].RouterID, "198.18.0.2");
    EXPECT_EQ(abrs[0].ManagementIP, DeviceOf(t, "198.18.0.2")->ManagementIP);
    EXPECT_EQ(abrs[0].InterfaceIPs,
              std::vector<std::string>{std::string(c.area) == "0.0.0.1" ? "198.18.12.2" : "198.18.23.2"});
  }
}

}  // namespace
}  // namespace lantix::topology
