// The routing table and the path costs of the frr lab's routers, computed from frr's
// own OSPFv2 packets: the captures are installed into link-state databases, extracted,
// published to a running engine over a real nats-server, written by it to PostgreSQL,
// read back through the per-area model and compared with the route tables frr itself
// printed for the same lab (testdata/frr/<router>-ospf-route.json); the IS-IS path
// costs likewise against frr's IS-IS route tables (<router>-isis-route.txt).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"
#include "internal/engine/frr_capture_support.h"
#include "internal/engine/workers.h"
#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"
#include "internal/base/clock.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/packet.h"
#include "internal/paths/fwdchain.h"
#include "internal/paths/paths.h"
#include "internal/paths/rib.h"
#include "internal/testutil/captures/captures.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/ospfv2_extract.h"
#include "internal/topology/ospfv3_extract.h"
#include "internal/topology/snapshot.h"

namespace lantix::paths {
namespace {

namespace v2 = ::lantix::ospf::v2;
namespace cap = ::lantix::testutil::captures;
using engine::testing::EngineFixture;
using engine::testing::Eventually;
using engine::testing::SubjectRecorder;

bool Joins(const topology::Link& l, const std::string& a, const std::string& b) {
  return (l.RouterA == a && l.RouterB == b) || (l.RouterA == b && l.RouterB == a);
}

// The area's topology at the end of a capture of one of its links; with `before`, the
// last state in which every link was up and r2 still sent 10 towards r3 (the lab
// raises that cost to 50 during the capture).
topology::Topology AreaFromCapture(const std::string& file, const std::string& area, bool before = false) {
  topology::Topology last_before;
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  EXPECT_TRUE(frames) << file;
  if (!frames || frames->empty()) return {};
  auto clock = std::make_shared<lantix::FakeClock>(frames->front().timestamp);
  v2::LSDBOptions opts;
  opts.clock = clock;
  logging::Options lo;
  lo.level = logging::Level::kError;
  auto db = v2::NewLSDB(logging::Logger(lo), opts);
  for (const auto& f : *frames) {
    auto p = cap::OSPFPayload(f);
    if (!p || p->source.version != 4) continue;
    clock->Advance(f.timestamp - clock->Now());
    auto lsu = v2::ParseLSUpdate(p->payload);
    if (!lsu) continue;
    for (const auto& lsa : lsu->LSAs) db->Install(lsa);
    if (!before) continue;
    auto t = topology::ExtractTopology(*db, area);
    auto r23 = std::find_if(t.Links.begin(), t.Links.end(),
                            [](const auto& l) { return Joins(l, "198.18.0.2", "198.18.0.3"); });
    const bool all_up = !t.Links.empty() && std::all_of(t.Links.begin(), t.Links.end(),
                                                        [](const auto& l) { return l.State == "up"; });
    if (all_up && r23 != t.Links.end() && r23->CostAtoB == 10 && r23->CostBtoA == 10) last_before = std::move(t);
  }
  if (before) return last_before;
  return topology::ExtractTopology(*db, area);
}

nlohmann::json FrrRoutes(const std::string& router) {
  std::ifstream in(cap::FrrFixture(router + "-ospf-route.json"));
  EXPECT_TRUE(in) << router;
  return nlohmann::json::parse(in, nullptr, false);
}

// One level of an IS-IS area at the end of its link's capture.
topology::Topology ISISAreaFromCapture(const std::string& file, int level, const std::string& area) {
  return topology::ExtractTopologyISIS(*engine::testing::ISISDatabaseFrom(file, level), area, level);
}

struct ISISRoute {
  int level = 0;
  int64_t metric = 0;
  std::string next_hop;  // address, "-" for the router's own prefixes
};

// The IPv4 routes of frr's "show isis route", by prefix and level.
std::map<std::pair<std::string, int>, ISISRoute> FrrISISRoutes(const std::string& router) {
  std::ifstream in(cap::FrrFixture(router + "-isis-route.txt"));
  EXPECT_TRUE(in) << router;
  std::map<std::pair<std::string, int>, ISISRoute> out;
  const std::regex table(R"(IS-IS L([12]) (IPv4|IPv6) routing table)");
  const std::regex row(R"(^\s*(\d+\.\d+\.\d+\.\d+/\d+)\s+(\d+)\s+(\S+)\s+(\S+))");
  int level = 0;
  bool v4 = false;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, table)) {
      level = std::stoi(m[1]);
      v4 = m[2] == "IPv4";
      continue;
    }
    if (v4 && std::regex_search(line, m, row)) out[{m[1], level}] = ISISRoute{level, std::stoll(m[2]), m[4]};
  }
  return out;
}

// The lab numbers every interface address after its router: a.b.c.N belongs to rN,
// whose router ID is 198.18.0.N.
std::string RouterOfAddress(const std::string& ip) { return "198.18.0." + ip.substr(ip.rfind('.') + 1); }

struct Row {
  std::string type;
  int64_t metric = 0;
  std::set<std::string> next_hop_routers;
  friend bool operator==(const Row&, const Row&) = default;
  friend void PrintTo(const Row& r, std::ostream* os) {
    *os << r.type << " " << r.metric << " [";
    for (const auto& h : r.next_hop_routers) *os << h << " ";
    *os << "]";
  }
};

std::string Show(const std::map<std::string, Row>& t) {
  std::string out;
  for (const auto& [p, r] : t) {
    out += fmt::format("  {} {} {} [", p, r.type, r.metric);
    for (const auto& h : r.next_hop_routers) out += h + " ";
    out += "]\n";
  }
  return out;
}

// frr's table in the codes of the computed one: a network frr reaches directly is
// connected ("C", its interface cost), "N" is intra-area, "N IA" inter-area and an
// external type 2 route carries its external metric.
std::map<std::string, Row> Expected(const nlohmann::json& frr) {
  std::map<std::string, Row> out;
  for (const auto& [prefix, r] : frr.items()) {
    if (prefix.find('/') == std::string::npos) continue;  // router entries
    Row row;
    const std::string type = r.value("routeType", "");
    bool direct = false;
    for (const auto& nh : r.value("nexthops", nlohmann::json::array())) {
      if (nh.contains("directlyAttachedTo")) {
        direct = true;
        continue;
      }
      row.next_hop_routers.insert(RouterOfAddress(nh.value("ip", "")));
    }
    if (type == "N") {
      row.type = direct ? "C" : "O";
      row.metric = r.value("cost", 0);
    } else if (type == "N IA") {
      row.type = "O IA";
      row.metric = r.value("cost", 0);
    } else if (type == "N E2") {
      row.type = "E2";
      row.metric = r.value("type2cost", 0);
    } else if (type == "N E1") {
      row.type = "E1";
      row.metric = r.value("cost", 0);
    } else {
      row.type = type;
    }
    out[prefix] = row;
  }
  return out;
}

class RIBFrrTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::atomic<int> seq{0};
    network_ = fmt::format("ribfrr-{}-{}", ::getpid(), ++seq);
    // The engine takes snapshots only from a configured, enabled collector.
    auto home = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{network_, 65001, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
    ASSERT_TRUE(home) << home.error().message();
    store::CollectorConfig c;
    c.Name = network_ + "-collector";
    c.Enabled = true;
    c.Config = nlohmann::json::object();
    c.AreaID = home->AreaID;
    auto created = store_->CreateCollectorConfig(ctx_, c);
    ASSERT_TRUE(created) << created.error().message();
    Build();
    Start();
  }

  bus::TopologySnapshotEvent Snapshot(const topology::Topology& t) const {
    bus::TopologySnapshotEvent ev;
    ev.Type = std::string(bus::kTopologySnapshotType);
    ev.Timestamp = Now();
    ev.CollectorID = network_ + "-collector";
    ev.CollectorRouterID = "198.18.0.254";
    ev.Network = network_;
    ev.ASN = 65001;
    ev.Domain = "core";
    ev.Protocol = "ospfv2";
    ev.ProcessID.value = "1";
    ev.AddressFamily = "ipv4";
    ev.AreaID = t.AreaID;
    ev.TopoHash = topology::HashTopology(t);
    topology::PopulateSnapshotEvent(ev, t);
    return ev;
  }

  // Publishes the area's snapshot and waits until the engine has written it.
  std::string Publish(const topology::Topology& t, SubjectRecorder& diffs) { return Publish(Snapshot(t), diffs); }
  std::string Publish(const bus::TopologySnapshotEvent& ev, SubjectRecorder& diffs) {
    const std::string subject = fmt::format("lantix.topology.{}.65001.core.{}-{}-{}.area-{}", network_, ev.Protocol,
                                            ev.ProcessID.value, ev.AddressFamily, ev.AreaID);
    EXPECT_TRUE(bus_->Publish(subject, bus::EncodeJSON(ev)));
    std::string area;
    EXPECT_TRUE(Eventually([&] {
      area = engine_->cachedAreaUUID(engine::snapshotAreaKey(ev)).value_or("");
      return !area.empty() && !diffs.ForArea(area).empty();
    })) << writer_->All();
    return area;
  }

  // The IS-IS form: the protocol and its instance in the header.
  bus::TopologySnapshotEvent ISISSnapshot(const topology::Topology& t) const {
    auto ev = Snapshot(t);
    ev.Protocol = "isis";
    ev.AddressFamily = "";
    ev.CollectorRouterID = "";
    return ev;
  }

  std::string network_;
};

TEST_F(RIBFrrTest, RoutingTablesAndPathCostsEqualFrrs) {
  SubjectRecorder diffs(*bus_, bus::kTopologyDiffSubject);
  auto area1 = AreaFromCapture("ospfv2-r1-r2.pcap", "0.0.0.1");
  auto area0 = AreaFromCapture("ospfv2-r2-r3.pcap", "0.0.0.0");
  ASSERT_FALSE(area1.Devices.empty());
  ASSERT_FALSE(area0.Devices.empty());
  const std::string a1 = Publish(area1, diffs);
  const std::string a0 = Publish(area0, diffs);
  ASSERT_FALSE(a0.empty());
  ASSERT_FALSE(a1.empty());
  const std::vector<std::string> scope{a0, a1};

  // Router ID -> device ID, from the stored graphs.
  std::map<std::string, std::string> ids;
  for (const auto& a : scope) {
    auto g = store_->GetTopologyGraph(ctx_, a);
    ASSERT_TRUE(g) << g.error().message();
    for (const auto& d : g->Devices) ids[d.RouterID] = d.ID;
  }
  for (const char* rid : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}) ASSERT_TRUE(ids.contains(rid)) << rid;

  for (int n = 1; n <= 4; ++n) {
    const std::string router = fmt::format("r{}", n);
    const std::string rid = fmt::format("198.18.0.{}", n);
    SCOPED_TRACE(router);
    auto rib = computeRIBInternal(ctx_, *store_, ids[rid], scope, RIBOptions{});
    ASSERT_TRUE(rib) << rib.error().message;
    EXPECT_EQ(rib->RouterID, rid);
    std::map<std::string, Row> got;
    for (const auto& r : rib->Routes) {
      // A router's own redistributed routes are in its routing table as static
      // routes, not in its OSPF table.
      if ((r.Type == "E1" || r.Type == "E2") && r.AdvRouter == rid) continue;
      Row row{r.Type, r.Metric, {}};
      if (r.NextHops)
        for (const auto& h : *r.NextHops) row.next_hop_routers.insert(h);
      got[r.Prefix] = row;
    }
    auto want = Expected(FrrRoutes(router));
    EXPECT_EQ(got, want) << "computed:\n" << Show(got) << "frr:\n" << Show(want);
  }

  // Path costs between every pair equal frr's cost to the other router's loopback.
  auto model = loadPerAreaDataWithHierarchy(ctx_, *store_, nullptr, scope, Time{}, log_);
  ASSERT_TRUE(model) << model.error().message();
  for (int s = 1; s <= 4; ++s) {
    auto frr = FrrRoutes(fmt::format("r{}", s));
    for (int d = 1; d <= 4; ++d) {
      if (s == d) continue;
      SCOPED_TRACE(fmt::format("r{} -> r{}", s, d));
      const auto& want = frr[fmt::format("198.18.0.{}/32", d)];
      auto p = computeAreaAwarePathAnchored(**model, ids[fmt::format("198.18.0.{}", s)],
                                            ids[fmt::format("198.18.0.{}", d)], {});
      EXPECT_EQ(p.TotalCost, want.value("cost", -2));
      EXPECT_EQ(p.RouteType, want.value("routeType", "") == "N IA" ? "O IA" : "O");
      int64_t sum = 0;
      for (const auto& seg : p.AreaSegments) sum += seg.Cost;
      EXPECT_EQ(sum, p.TotalCost);
      ASSERT_FALSE(p.Hops.empty());
      EXPECT_EQ(p.Hops.front().RouterID, fmt::format("198.18.0.{}", s));
      EXPECT_EQ(p.Hops.back().RouterID, fmt::format("198.18.0.{}", d));
      // The second hop is frr's next hop.
      const std::string nh = want["nexthops"][0].value("ip", "");
      EXPECT_EQ(p.Hops[1].RouterID, RouterOfAddress(nh));
    }
  }
}

// Every router's own decision, for every destination of frr's OSPFv2 and OSPFv3 route
// tables: the route type, the metric and the next-hop routers frr installed.
std::string AddressIn(const std::string& prefix) {
  auto p = ParseIPPrefix(prefix);
  if (!p) return "";
  IPAddr a = p->Address;
  const int last = a.Family == 4 ? 3 : 15;
  if (p->Bits < (a.Family == 4 ? 32 : 128)) a.Bytes[last] = 9;
  return FormatIPAddr(a);
}

std::map<std::string, Row> ChainTable(chainCtx& c, const PerAreaData& m, const std::string& device,
                                      const std::vector<std::string>& prefixes) {
  std::map<std::string, Row> out;
  for (const auto& prefix : prefixes) {
    auto d = c.decideHop(device, *ParseIPAddr(AddressIn(prefix)));
    if (!d) continue;
    Row row{d->RouteType, d->Metric, {}};
    for (const auto& h : d->NextHops) row.next_hop_routers.insert(m.routerIDOf(h));
    out[prefix] = row;
  }
  return out;
}

TEST_F(RIBFrrTest, ChainDecisionsEqualFrrsRouteTables) {
  SubjectRecorder diffs(*bus_, bus::kTopologyDiffSubject);
  std::vector<std::string> v2, v3;
  v2.push_back(Publish(AreaFromCapture("ospfv2-r1-r2.pcap", "0.0.0.1"), diffs));
  v2.push_back(Publish(AreaFromCapture("ospfv2-r2-r3.pcap", "0.0.0.0"), diffs));
  for (auto [file, area] : {std::pair{"ospfv3-r1-r2.pcap", "0.0.0.1"}, std::pair{"ospfv3-r2-r3.pcap", "0.0.0.0"}}) {
    auto t = topology::ExtractTopologyV3(*engine::testing::OSPFv3DatabaseFrom(file), area);
    ASSERT_FALSE(t.Devices.empty()) << file;
    auto ev = Snapshot(t);
    ev.Protocol = "ospfv3";
    ev.AddressFamily = "ipv6";
    v3.push_back(Publish(ev, diffs));
  }
  for (const auto& a : v2) ASSERT_FALSE(a.empty());
  for (const auto& a : v3) ASSERT_FALSE(a.empty());

  for (const auto& [scope, protocol] : {std::pair{v2, "ospfv2"}, std::pair{v3, "ospfv3"}}) {
    SCOPED_TRACE(protocol);
    auto model = loadPerAreaDataWithHierarchy(ctx_, *store_, nullptr, scope, Time{}, log_);
    ASSERT_TRUE(model) << model.error().message();
    const PerAreaData& m = **model;
    std::map<std::string, std::string> ids;  // router ID -> device ID
    for (const auto& [id, e] : m.devices()) ids[e.routerID] = id;
    auto base = forwardingChainModel()->newChainCtx(ctx_, *store_, m, Time{}, protocol);
    auto* c = dynamic_cast<chainCtx*>(base.get());
    ASSERT_NE(c, nullptr);
    for (int n = 1; n <= 4; ++n) {
      const std::string router = fmt::format("r{}", n), rid = fmt::format("198.18.0.{}", n);
      SCOPED_TRACE(router);
      ASSERT_TRUE(ids.contains(rid));
      std::map<std::string, Row> want;
      std::set<std::string> connected;  // frr's OSPF entries for the router's own link networks
      if (std::string(protocol) == "ospfv2") {
        want = Expected(FrrRoutes(router));
      } else {
        std::ifstream in(cap::FrrFixture(router + "-ospf6-route.json"));
        ASSERT_TRUE(in);
        auto routes = nlohmann::json::parse(in, nullptr, false)["routes"];
        for (const auto& [prefix, r] : routes.items()) {
          Row row;
          const std::string type = r.value("pathType", "");
          bool own = false;
          for (const auto& nh : r["nextHops"]) {
            const std::string ifname = nh.value("interfaceName", "");
            if (ifname == "lo") own = true;
            else if (ifname.starts_with("to-r")) row.next_hop_routers.insert("198.18.0." + ifname.substr(4));
          }
          // A link network of the router itself ("fd00:NM::/64" with N or M its number).
          if (prefix.starts_with("fd00:") && prefix.ends_with("::/64") &&
              prefix.substr(5, 2).find(char('0' + n)) != std::string::npos) {
            connected.insert(prefix);
            own = true;
          }
          if (type == "Intra-Area") {
            row.type = own ? "C" : "O";
            row.metric = r.value("metricCost", 0);
          } else if (type == "Inter-Area") {
            row.type = "O IA";
            row.metric = r.value("metricCost", 0);
          } else if (type == "External-2") {
            row.type = "E2";
            row.metric = r.value("metricCostE2", 0);
          } else {
            row.type = type;
          }
          if (own) row.next_hop_routers.clear();
          want[prefix] = row;
        }
      }
      if (std::string(protocol) == "ospfv3") {
        // An OSPFv3 broadcast network (the r3-r4 LAN) carries its prefix on the
        // prefix LSA of its Network-LSA, which the area's snapshot turns into the
        // attached interfaces' segment network and no stub network; the stored model
        // keeps no prefix for that network, so the chain has no route to it from the
        // routers of its area (r1 reaches it through r2's inter-area summary, compared).
        // Each of them is checked to stay without one, and it is left out.
        ASSERT_TRUE(want.contains("fd00:34::/64"));
        if (n >= 2) {
          EXPECT_FALSE(c->decideHop(ids[rid], *ParseIPAddr(AddressIn("fd00:34::/64"))));
          connected.erase("fd00:34::/64");
          want.erase("fd00:34::/64");
        }
        // The r2-r3 link network is advertised by both its ends, r3 at 10 and r2 at 50.
        // r4 reaches it cheapest through r3's advertisement (10 to r3, plus 10); frr's
        // table holds the price through r2's (20 to r2, plus 50). The chain's cheapest
        // is checked instead of frr's.
        if (n == 4) {
          ASSERT_EQ(want["fd00:23::/64"], (Row{"O", 70, {"198.18.0.3"}}));
          want["fd00:23::/64"].metric = 20;
        }
      }
      std::vector<std::string> prefixes;
      for (const auto& [p, r] : want) prefixes.push_back(p);
      auto got = ChainTable(*c, m, ids[rid], prefixes);
      // frr's OSPF table prices a link network of the router through its neighbour; the
      // router itself forwards on the connected route, which is what the chain decides.
      for (const auto& p : connected) {
        EXPECT_EQ(got[p].type, "C") << p;
        got.erase(p);
        want.erase(p);
      }
      EXPECT_EQ(got, want) << "chain:\n" << Show(got) << "frr:\n" << Show(want);
    }
  }
}

// frr keeps each level to itself in this lab (r3 and r2 put no level-1 prefix into
// their level-2 LSPs), so its tables hold the pairs of one level: those are compared.
// frr's metric to a loopback is the path cost plus the loopback's own metric.
TEST_F(RIBFrrTest, ISISPathCostsEqualFrrs) {
  SubjectRecorder diffs(*bus_, bus::kTopologyDiffSubject);
  std::vector<std::string> scope;
  for (const auto& l : engine::testing::kISISCaptureLevels) {
    auto t = ISISAreaFromCapture(l.file, l.level, l.area);
    ASSERT_FALSE(t.Devices.empty()) << l.area;
    scope.push_back(Publish(ISISSnapshot(t), diffs));
    ASSERT_FALSE(scope.back().empty()) << l.area;
  }
  auto model = loadPerAreaDataWithHierarchy(ctx_, *store_, nullptr, scope, Time{}, log_);
  ASSERT_TRUE(model) << model.error().message();
  const PerAreaData& m = **model;
  std::map<std::string, std::string> ids;  // router ID -> device ID
  for (const auto& [id, e] : m.devices()) ids[e.routerID] = id;
  for (const char* rid : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}) ASSERT_TRUE(ids.contains(rid)) << rid;
  EXPECT_TRUE(m.isBackboneArea(scope[1]));

  // The loopback's own metric, as the destination advertises it in `area`.
  auto loopback_metric = [&](const std::string& device, const std::string& area, const std::string& prefix) {
    for (const auto& s : m.graphs.at(area)->StubNetworks)
      if (s.DeviceID == device && s.Network == prefix) return int64_t(s.Cost);
    ADD_FAILURE() << "no stub " << prefix << " in " << area;
    return int64_t(-1000);
  };
  int compared = 0;
  for (int s = 1; s <= 4; ++s) {
    for (const auto& [key, route] : FrrISISRoutes(fmt::format("r{}", s))) {
      const auto& [prefix, level] = key;
      if (!prefix.starts_with("198.18.0.") || route.next_hop == "-") continue;  // other routers' loopbacks only
      const int d = std::stoi(prefix.substr(9, prefix.size() - 12));
      SCOPED_TRACE(fmt::format("r{} -> r{} (level {})", s, d, level));
      PathInfo p = computeAreaAwarePathAnchored(m, ids[fmt::format("198.18.0.{}", s)],
                                                ids[fmt::format("198.18.0.{}", d)], {});
      relabelISISPath(&m, &p);
      ASSERT_GE(p.TotalCost, 0);
      ASSERT_EQ(p.AreaSegments.size(), 1u);
      const std::string& area = p.AreaSegments.front().AreaID;
      EXPECT_EQ(area, level == 2 ? scope[1] : (s <= 2 ? scope[0] : scope[2]));
      EXPECT_EQ(p.TotalCost + loopback_metric(ids[fmt::format("198.18.0.{}", d)], area, prefix), route.metric);
      EXPECT_EQ(p.RouteType, level == 2 ? "I L2" : "I L1");
      ASSERT_GE(p.Hops.size(), 2u);
      EXPECT_EQ(p.Hops[1].RouterID, RouterOfAddress(route.next_hop));
      ++compared;
    }
  }
  // r1<->r2 and r3<->r4 at level 1, r2<->r3 at level 2 (50 one way, 10 the other).
  EXPECT_EQ(compared, 6);
}

TEST_F(RIBFrrTest, PathAtAPastTimeUsesTheEarlierTopology) {
  SubjectRecorder diffs(*bus_, bus::kTopologyDiffSubject);
  auto area1 = AreaFromCapture("ospfv2-r1-r2.pcap", "0.0.0.1");
  auto before = AreaFromCapture("ospfv2-r2-r3.pcap", "0.0.0.0", true);
  auto after = AreaFromCapture("ospfv2-r2-r3.pcap", "0.0.0.0");
  ASSERT_FALSE(before.Links.empty());
  const std::string a1 = Publish(area1, diffs);
  const std::string a0 = Publish(before, diffs);
  ASSERT_FALSE(a0.empty());
  // The engine records a snapshot of each written area.
  auto snapshots = [&] {
    auto t = store_->ListSnapshotTimestamps(ctx_, {a0}, Now() - std::chrono::hours(1), Now() + std::chrono::hours(1), 10);
    return t ? t->size() : 0;
  };
  ASSERT_TRUE(Eventually([&] { return snapshots() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    auto t = store_->ListSnapshotTimestamps(ctx_, {a1}, Now() - std::chrono::hours(1), Now() + std::chrono::hours(1), 10);
    return t && t->size() == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Time between = Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto ev = Snapshot(after);
  const std::string subject = fmt::format("lantix.topology.{}.65001.core.ospfv2-1-ipv4.area-0.0.0.0", network_);
  ASSERT_TRUE(bus_->Publish(subject, bus::EncodeJSON(ev)));
  ASSERT_TRUE(Eventually([&] { return snapshots() == 2; }));

  std::map<std::string, std::string> ids;
  for (const auto& a : {a0, a1}) {
    auto g = store_->GetTopologyGraph(ctx_, a);
    ASSERT_TRUE(g);
    for (const auto& d : g->Devices) ids[d.RouterID] = d.ID;
  }
  struct Case {
    Time at;
    int64_t cost;  // r1 -> r4
  };
  for (const Case& c : {Case{between, 30}, Case{Time{}, 70}}) {
    SCOPED_TRACE(c.at == Time{} ? "live" : "past");
    auto model = loadPerAreaDataWithHierarchy(ctx_, *store_, nullptr, {a0, a1}, c.at, log_);
    ASSERT_TRUE(model) << model.error().message();
    auto p = computeAreaAwarePathAnchored(**model, ids["198.18.0.1"], ids["198.18.0.4"], {});
    EXPECT_EQ(p.TotalCost, c.cost);
    EXPECT_EQ(p.RouteType, "O IA");
    // The chain walks the links of that time. (The stored summaries keep no earlier
    // metrics: a past read takes the rows first seen by then, with today's metric, so
    // the source's inter-area metric is today's 70 either way.)
    auto chains = forwardingChainModel()->newChainCtx(ctx_, *store_, **model, c.at, "ospfv2");
    auto chain = chains->chainOrSPF(ids["198.18.0.1"], ids["198.18.0.4"], std::nullopt);
    ASSERT_TRUE(chain.path);
    EXPECT_EQ(chain.path->PathModel, "chain");
    EXPECT_EQ(chain.path->Terminated, "delivered");
    EXPECT_EQ(chain.path->TotalCost, 70);
    EXPECT_EQ(chain.path->TraversedCost, c.cost);
  }
  // The routing table at that time: r2 reached r3's loopback at 10 then, 50 now.
  auto past = computeRIBInternal(ctx_, *store_, ids["198.18.0.2"], {a0, a1}, RIBOptions{.at = between});
  ASSERT_TRUE(past) << past.error().message;
  ASSERT_TRUE(past->History);
  EXPECT_EQ(past->History->Coverage, "available");
  bool seen = false;
  for (const auto& r : past->Routes) {
    if (r.Prefix != "198.18.0.3/32") continue;
    seen = true;
    EXPECT_EQ(r.Metric, 10);
  }
  EXPECT_TRUE(seen);
}

// --- the chain labs (testdata/frr/chains/<lab>/, written by scripts/frr-chain-labs) ---

std::string LabFile(const std::string& lab, const std::string& name) { return "chains/" + lab + "/" + name; }

// One lab's model and chain context, from one link capture per area.
struct ChainLab {
  std::unique_ptr<ChainContext> base;
  chainCtx* c = nullptr;
  std::shared_ptr<const PerAreaData> model;
  std::map<std::string, std::string> ids;  // "rN" -> device ID
  const std::string& id(int n) const { return ids.at(fmt::format("r{}", n)); }
};

// The router's decision for every destination of its frr table, beside frr's own.
void CompareWithFrr(ChainLab& lab, const std::string& name, int routers, const std::set<std::string>& skip) {
  for (int n = 1; n <= routers; ++n) {
    const std::string r = fmt::format("r{}", n);
    SCOPED_TRACE(name + " " + r);
    std::ifstream in(cap::FrrFixture(LabFile(name, r + "-ospf-route.json")));
    ASSERT_TRUE(in);
    auto want = Expected(nlohmann::json::parse(in, nullptr, false));
    ASSERT_FALSE(want.empty());
    for (const auto& s : skip)
      if (s.starts_with(r + " ")) want.erase(s.substr(r.size() + 1));
    std::vector<std::string> prefixes;
    for (const auto& [p, row] : want) prefixes.push_back(p);
    auto got = ChainTable(*lab.c, *lab.model, lab.id(n), prefixes);
    EXPECT_EQ(got, want) << "chain:\n" << Show(got) << "frr:\n" << Show(want);
  }
}

class ChainLabFrrTest : public RIBFrrTest {
 protected:
  ChainLab Load(const std::string& lab, const std::vector<std::pair<std::string, std::string>>& links) {
    SubjectRecorder diffs(*bus_, bus::kTopologyDiffSubject);
    std::vector<std::string> scope;
    for (const auto& [link, area] : links) {
      auto t = AreaFromCapture(LabFile(lab, "ospfv2-" + lab + "-" + link + ".pcap"), area);
      EXPECT_FALSE(t.Devices.empty()) << link;
      scope.push_back(Publish(t, diffs));
      EXPECT_FALSE(scope.back().empty()) << link;
    }
    ChainLab out;
    auto model = loadPerAreaDataWithHierarchy(ctx_, *store_, nullptr, scope, Time{}, log_);
    EXPECT_TRUE(model) << model.error().message();
    if (!model) return out;
    out.model = std::move(*model);
    for (const auto& [id, e] : out.model->devices()) {
      // rN's router ID is 198.18.0.N.
      if (e.routerID.starts_with("198.18.0.")) out.ids["r" + e.routerID.substr(9)] = id;
    }
    out.base = forwardingChainModel()->newChainCtx(ctx_, *store_, *out.model, Time{}, "ospfv2");
    out.c = dynamic_cast<chainCtx*>(out.base.get());
    EXPECT_NE(out.c, nullptr);
    return out;
  }

  std::vector<std::string> RouterIDs(const ChainLab& lab, const std::vector<std::string>& devices) const {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(lab.model->routerIDOf(d));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Two ASBRs redistribute 198.19.77.0/24 at type 2 metric 20: among equal type-2 metrics
// the nearer ASBR wins (r2 at 10 over r4 at 20), and both only at equal distances.
TEST_F(ChainLabFrrTest, TwoASBRsTheNearerWins) {
  struct Case {
    std::string lab;
    std::vector<std::string> next_hops;  // r1's, as router IDs
  };
  for (const Case& k : {Case{"asbr2", {"198.18.0.2"}}, Case{"asbr2eq", {"198.18.0.2", "198.18.0.3"}}}) {
    SCOPED_TRACE(k.lab);
    auto lab = Load(k.lab, {{"r1-r2", "0.0.0.0"}});
    ASSERT_NE(lab.c, nullptr);
    ASSERT_EQ(lab.ids.size(), 4u);
    auto d = lab.c->decideHop(lab.id(1), *ParseIPAddr("198.19.77.1"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RouteType, "E2");
    EXPECT_EQ(d->Metric, 20);
    EXPECT_EQ(d->Prefix, "198.19.77.0/24");
    EXPECT_EQ(RouterIDs(lab, d->NextHops), k.next_hops);
    // The ASBRs forward on their own static route (frr's OSPF table there shows the other
    // ASBR's, which zebra does not install over the static).
    for (int asbr : {2, 4}) {
      auto own = lab.c->decideHop(lab.id(asbr), *ParseIPAddr("198.19.77.1"));
      ASSERT_TRUE(own) << asbr;
      EXPECT_TRUE(own->LocalExternal) << asbr;
    }
    CompareWithFrr(lab, k.lab, 4, {"r2 198.19.77.0/24", "r4 198.19.77.0/24"});
  }
}

// A square of equal costs: r1 reaches r4 over r2 and over r3, the variant being frr's
// second next hop.
TEST_F(ChainLabFrrTest, SquareOfEqualCosts) {
  auto lab = Load("square", {{"r1-r2", "0.0.0.0"}});
  ASSERT_NE(lab.c, nullptr);
  ASSERT_EQ(lab.ids.size(), 4u);
  CompareWithFrr(lab, "square", 4, {});
  auto spf = computeAreaAwarePathAnchored(*lab.model, lab.id(1), lab.id(4), {});
  auto a = lab.c->chainOrSPF(lab.id(1), lab.id(4), spf);
  ASSERT_TRUE(a.path);
  const PathInfo& p = *a.path;
  EXPECT_EQ(a.resolvedAddress, "198.18.0.4");
  EXPECT_EQ(p.PathModel, "chain");
  EXPECT_EQ(p.Terminated, "delivered");
  EXPECT_EQ(p.TotalCost, 20);
  EXPECT_EQ(p.TraversedCost, 20);
  EXPECT_EQ(p.ECMPCount, 2);
  ASSERT_EQ(p.ECMPPaths.size(), 1u);
  std::ifstream in(cap::FrrFixture(LabFile("square", "r1-ospf-route.json")));
  auto frr = nlohmann::json::parse(in, nullptr, false)["198.18.0.4/32"]["nexthops"];
  ASSERT_EQ(frr.size(), 2u);
  ASSERT_EQ(p.Hops.size(), 3u);
  ASSERT_EQ(p.ECMPPaths[0].size(), 3u);
  EXPECT_EQ(p.Hops[1].RouterID, RouterOfAddress(frr[0].value("ip", "")));
  EXPECT_EQ(p.ECMPPaths[0][1].RouterID, RouterOfAddress(frr[1].value("ip", "")));
  EXPECT_EQ(p.ECMPPaths[0][2].RouterID, "198.18.0.4");
}

// r3's router ID, 198.18.0.3/32, is on r2's loopback too: r1's packet to r3 stops at r2.
TEST_F(ChainLabFrrTest, DuplicateHostRouteOnTwoLoopbacks) {
  auto lab = Load("dup32", {{"r1-r2", "0.0.0.0"}});
  ASSERT_NE(lab.c, nullptr);
  ASSERT_EQ(lab.ids.size(), 3u);
  CompareWithFrr(lab, "dup32", 3, {});
  auto far = lab.c->chainOrSPF(lab.id(1), lab.id(3), computeAreaAwarePathAnchored(*lab.model, lab.id(1), lab.id(3), {}));
  ASSERT_TRUE(far.path);
  EXPECT_EQ(far.path->PathModel, "chain");
  EXPECT_EQ(far.path->Terminated, "delivered_elsewhere");
  ASSERT_EQ(far.path->Hops.size(), 2u);
  EXPECT_EQ(far.path->Hops.back().RouterID, "198.18.0.2");
  // r2 by its label: its host name where one is known, else its router ID.
  const PathHop& r2 = far.path->Hops.back();
  EXPECT_EQ(far.path->Caveat, fmt::format("the packet is delivered at {}, which advertises the destination prefix "
                                          "itself — not at the device asked about (duplicate advertisement)",
                                          r2.Hostname.empty() ? r2.RouterID : r2.Hostname));
  // The nearer owner is delivered to.
  auto near = lab.c->chainOrSPF(lab.id(1), lab.id(2), computeAreaAwarePathAnchored(*lab.model, lab.id(1), lab.id(2), {}));
  ASSERT_TRUE(near.path);
  EXPECT_EQ(near.path->Terminated, "delivered");
  EXPECT_EQ(near.path->Caveat, "");
}

// An NSSA whose Type-7 LSA carries a forwarding address (198.18.23.3, on r3's link to
// r2), translated by its ABR r1 into the backbone. Every router's table equals frr's, the
// ABR's own route to the NSSA external included: r1 forwards on the Type-7 it translates
// (N2 20 towards the forwarding address), not on its own translated Type-5.
TEST_F(ChainLabFrrTest, NSSAForwardingAddress) {
  auto area1 = AreaFromCapture(LabFile("nssa", "ospfv2-nssa-r1-r2.pcap"), "0.0.0.1");
  std::vector<std::pair<std::string, bool>> fwd;  // (forwarding address, NSSA)
  for (const auto& e : area1.ExternalRoutes)
    if (e.Network == "198.19.88.0/24") fwd.emplace_back(e.FwdAddr, e.IsNSSA);
  EXPECT_EQ(fwd, (std::vector<std::pair<std::string, bool>>{{"198.18.23.3", true}}));

  auto lab = Load("nssa", {{"r1-r2", "0.0.0.1"}, {"r1-r4", "0.0.0.0"}});
  ASSERT_NE(lab.c, nullptr);
  ASSERT_EQ(lab.ids.size(), 4u);
  // Behind the ABR, the translated route: E2 20 over r1, as frr.
  auto d = lab.c->decideHop(lab.id(4), *ParseIPAddr("198.19.88.1"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RouteType, "E2");
  EXPECT_EQ(d->Metric, 20);
  EXPECT_EQ(RouterIDs(lab, d->NextHops), std::vector<std::string>{"198.18.0.1"});
  CompareWithFrr(lab, "nssa", 4, {"r1 198.19.88.0/24"});
}

}  // namespace
}  // namespace lantix::paths
