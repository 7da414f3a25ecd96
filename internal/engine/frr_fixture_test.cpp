// The engine against real routers' topologies: the OSPFv2 packets flooded in the frr
// lab (testdata/frr) are installed into link-state databases, extracted and published
// on a real nats-server the way a collector publishes them, and the rows the running
// engine writes to PostgreSQL are compared with what frr itself reported for the lab.
// Then the lab's own cost change, a lost link, a lost router, an unchanged snapshot and
// bad payloads go the same way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <regex>
#include <set>
#include <sstream>

#include "internal/bus/json.h"
#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"
#include "internal/engine/frr_capture_support.h"
#include "internal/engine/workers.h"
#include "internal/logging/logging.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/base/clock.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/packet.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/ospf/v3/packet.h"
#include "internal/testutil/captures/captures.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/ospfv2_extract.h"
#include "internal/topology/ospfv3_extract.h"
#include "internal/topology/snapshot.h"

namespace lantix::engine {
namespace {

namespace v2 = ::lantix::ospf::v2;
namespace cap = ::lantix::testutil::captures;
using testing::EngineFixture;
using testing::ISISDatabaseFrom;
using testing::OSPFv3DatabaseFrom;
using testing::Eventually;
using testing::SubjectRecorder;

constexpr const char* kR1 = "198.18.0.1";
constexpr const char* kR2 = "198.18.0.2";
constexpr const char* kR3 = "198.18.0.3";
constexpr const char* kR4 = "198.18.0.4";

nlohmann::json ReadJSON(const std::string& name) {
  std::ifstream in(cap::FrrFixture(name));
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in, nullptr, false);
}

// A logger that keeps only errors, for the databases rebuilt from captures.
logging::Logger ErrorsOnlyLogger() {
  logging::Options opts;
  opts.level = logging::Level::kError;
  return logging::Logger(opts);
}

bool Joins(const topology::Link& l, const std::string& a, const std::string& b) {
  return (l.RouterA == a && l.RouterB == b) || (l.RouterA == b && l.RouterB == a);
}

// One area as its capture floods it: `after` is the database at the end of the capture
// (after the lab's cost change of r2 towards r3 from 10 to 50), `before` the last state
// during the capture in which every link was up and r2 still sent 10 towards r3. An
// area without the r2-r3 link has no change: there both are the final state.
struct AreaCapture {
  topology::Topology before;
  topology::Topology after;
};

AreaCapture FromCapture(const std::string& file, const std::string& area) {
  AreaCapture out;
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  EXPECT_TRUE(frames) << file << ": " << (frames ? "" : frames.error().message());
  if (!frames || frames->empty()) return out;
  auto clock = std::make_shared<lantix::FakeClock>(frames->front().timestamp);
  v2::LSDBOptions opts;
  opts.clock = clock;
  auto db = v2::NewLSDB(ErrorsOnlyLogger(), opts);
  bool seen_before = false;
  for (const auto& f : *frames) {
    auto p = cap::OSPFPayload(f);
    if (!p || p->source.version != 4) continue;
    clock->Advance(f.timestamp - clock->Now());
    auto lsu = v2::ParseLSUpdate(p->payload);
    if (!lsu) continue;
    for (const auto& lsa : lsu->LSAs) db->Install(lsa);
    auto t = topology::ExtractTopology(*db, area);
    auto r23 = std::find_if(t.Links.begin(), t.Links.end(), [](const auto& l) { return Joins(l, kR2, kR3); });
    bool all_up = !t.Links.empty() &&
                  std::all_of(t.Links.begin(), t.Links.end(), [](const auto& l) { return l.State == "up"; });
    if (all_up && r23 != t.Links.end() && r23->CostAtoB == 10 && r23->CostBtoA == 10) {
      out.before = std::move(t);
      seen_before = true;
    }
  }
  out.after = topology::ExtractTopology(*db, area);
  if (!seen_before) out.before = out.after;
  return out;
}

// The topology without `router`: its device, links, stubs, interfaces and routes.
topology::Topology Without(topology::Topology t, const std::string& router) {
  std::erase_if(t.Devices, [&](const auto& d) { return d.RouterID == router; });
  std::erase_if(t.Links, [&](const auto& l) { return l.RouterA == router || l.RouterB == router; });
  std::erase_if(t.StubNetworks, [&](const auto& s) { return s.Router == router; });
  std::erase_if(t.Interfaces, [&](const auto& i) { return i.RouterID == router; });
  return t;
}

class FrrFixtureTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::atomic<int> seq{0};
    network_ = fmt::format("frr-{}-{}", ::getpid(), ++seq);
    collector_ = network_ + "-collector";
    diffs_ = std::make_unique<SubjectRecorder>(*bus_, bus::kTopologyDiffSubject);
    events_ = std::make_unique<SubjectRecorder>(*bus_, bus::kEventSubject);
    incidents_ = std::make_unique<SubjectRecorder>(*bus_, bus::kIncidentSubject);
    // The collector is configured (enabled, with a home area) before it publishes.
    auto home = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{network_ + "-home", 65001, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
    ASSERT_TRUE(home) << home.error().message();
    store::CollectorConfig c;
    c.Name = collector_;
    c.Enabled = true;
    c.Config = nlohmann::json::object();
    c.AreaID = home->AreaID;
    auto created = store_->CreateCollectorConfig(ctx_, c);
    ASSERT_TRUE(created) << created.error().message();
  }
  void TearDown() override {
    diffs_.reset();
    events_.reset();
    incidents_.reset();
    EngineFixture::TearDown();
  }

  // The snapshot a collector publishes for `t`: its header, the extracted elements and
  // the topology's content hash.
  bus::TopologySnapshotEvent Snapshot(const topology::Topology& t) const {
    bus::TopologySnapshotEvent ev;
    ev.Type = std::string(bus::kTopologySnapshotType);
    ev.Timestamp = Now();
    ev.CollectorID = collector_;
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

  // The IS-IS form of the same: the protocol and its instance in the header.
  bus::TopologySnapshotEvent ISISSnapshot(const topology::Topology& t) const {
    auto ev = Snapshot(t);
    ev.Protocol = "isis";
    ev.ProcessID.value = "1";
    ev.AddressFamily = "";
    ev.CollectorRouterID = "";
    return ev;
  }

  bus::TopologySnapshotEvent OSPFv3Snapshot(const topology::Topology& t) const {
    auto ev = Snapshot(t);
    ev.Protocol = "ospfv3";
    ev.AddressFamily = "ipv6";
    return ev;
  }

  std::string Subject(const std::string& area) const {
    return fmt::format("lantix.topology.{}.65001.core.ospfv2-1-ipv4.area-{}", network_, area);
  }
  std::string SubjectOf(const bus::TopologySnapshotEvent& ev) const {
    return fmt::format("lantix.topology.{}.65001.core.{}-{}-{}.area-{}", network_, ev.Protocol, ev.ProcessID.value,
                       ev.AddressFamily, ev.AreaID);
  }

  // Publishes the snapshot and returns the engine's UUID of its area once the engine
  // has published the `n`th diff of that area.
  std::string PublishAndWait(const bus::TopologySnapshotEvent& ev, size_t n) {
    EXPECT_TRUE(bus_->Publish(SubjectOf(ev), bus::EncodeJSON(ev)));
    std::string area;
    EXPECT_TRUE(Eventually([&] {
      area = engine_->cachedAreaUUID(snapshotAreaKey(ev)).value_or("");
      return !area.empty() && diffs_->ForArea(area).size() >= n;
    })) << writer_->All();
    return area;
  }

  std::map<std::string, std::string> RouterByDeviceID(const std::string& area) {
    std::map<std::string, std::string> out;
    auto devices = store_->ListDevicesByArea(ctx_, area);
    EXPECT_TRUE(devices) << devices.error().message();
    if (devices) {
      for (const auto& d : *devices) out[d.ID] = d.RouterID;
    }
    return out;
  }

  // Stored links of the area as router pairs with the cost each way: {from, to} -> cost.
  std::map<std::pair<std::string, std::string>, int> StoredCosts(const std::string& area, bool up_only = true) {
    auto routers = RouterByDeviceID(area);
    std::map<std::pair<std::string, std::string>, int> out;
    auto links = store_->ListLinksByArea(ctx_, area);
    EXPECT_TRUE(links) << links.error().message();
    if (!links) return out;
    for (const auto& l : *links) {
      if (up_only && l.State != "up") continue;
      const auto& a = routers[l.SourceDeviceID];
      const auto& b = routers[l.DestDeviceID];
      out[{a, b}] = l.CostForward;
      out[{b, a}] = l.CostReverse;
    }
    return out;
  }

  std::vector<store::TopologyEvent> StoredEvents(const std::string& area, const std::string& type) {
    store::EventFilter filter;
    filter.AreaID = area;
    filter.EventType = type;
    auto page = store_->ListTopologyEvents(ctx_, filter);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Records : std::vector<store::TopologyEvent>{};
  }

  std::string network_;
  std::string collector_;
  std::unique_ptr<SubjectRecorder> diffs_;
  std::unique_ptr<SubjectRecorder> events_;
  std::unique_ptr<SubjectRecorder> incidents_;
};

constexpr uint64_t kUnreachable = ~uint64_t{0};

// Shortest distances from `root` over directed costs.
std::map<std::string, uint64_t> Distances(const std::map<std::pair<std::string, std::string>, int>& costs,
                                          const std::string& root) {
  std::map<std::string, uint64_t> dist{{root, 0}};
  using Item = std::pair<uint64_t, std::string>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  queue.emplace(0, root);
  while (!queue.empty()) {
    auto [d, node] = queue.top();
    queue.pop();
    if (d > dist[node]) continue;
    for (const auto& [edge, cost] : costs) {
      if (edge.first != node) continue;
      uint64_t nd = d + static_cast<uint64_t>(cost);
      if (!dist.contains(edge.second) || nd < dist[edge.second]) {
        dist[edge.second] = nd;
        queue.emplace(nd, edge.second);
      }
    }
  }
  return dist;
}

// Every LSP of `level` in an IS-IS capture, installed in capture order.
// One level of a router's "show isis database detail" as frr printed it: the routers
// (TE router ID -> host name and system ID) and the directed metric between routers,
// a LAN's pseudonode resolved into its members.
struct ISISDump {
  std::map<std::string, std::pair<std::string, std::string>> routers;  // router ID -> host name, system ID
  std::map<std::pair<std::string, std::string>, int> costs;            // router IDs (from, to) -> metric
};

ISISDump ReadISISDump(const std::string& router, int level) {
  std::ifstream in(cap::FrrFixture(router + "-isis-database.txt"));
  EXPECT_TRUE(in) << router;
  const std::regex header(R"(^(r\d)\.([0-9a-f]{2})-00)"), rid(R"(^  TE Router ID: (\S+))");
  const std::regex is(R"(^  Extended Reachability: (\S+)\.([0-9a-f]{2}) \(Metric: (\d+)\))");
  // The lab's system IDs are 0000.0000.000N for router rN.
  auto host_of = [](const std::string& sysid) { return "r" + std::to_string(std::stoi(sysid.substr(10))); };
  std::map<std::string, std::vector<std::tuple<std::string, std::string, uint32_t>>> reach;  // LSP -> (host, pn, metric)
  std::map<std::string, std::string> rid_of;                                               // host -> router ID
  int current = 0;
  std::string lsp, line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("Level-1 link-state database") != std::string::npos) current = 1;
    if (line.find("Level-2 link-state database") != std::string::npos) current = 2;
    if (current != level) continue;
    if (std::regex_search(line, m, header)) lsp = std::string(m[1]) + "." + std::string(m[2]);
    if (std::regex_search(line, m, rid)) rid_of[lsp.substr(0, lsp.find('.'))] = m[1];
    if (std::regex_search(line, m, is)) reach[lsp].emplace_back(host_of(m[1]), m[2], std::stoul(m[3]));
  }
  ISISDump out;
  for (const auto& [host, r] : rid_of) {
    out.routers[r] = {host, fmt::format("0000.0000.{:04d}", std::stoi(host.substr(1)))};
  }
  for (const auto& [from, list] : reach) {
    if (!from.ends_with(".00")) continue;
    const std::string self = from.substr(0, from.find('.'));
    for (const auto& [host, pn, metric] : list) {
      if (pn == "00") {
        out.costs[{rid_of[self], rid_of[host]}] = static_cast<int>(metric);
        continue;
      }
      for (const auto& [member, mpn, zero] : reach[host + "." + pn]) {
        if (member != self) out.costs[{rid_of[self], rid_of[member]}] = static_cast<int>(metric);
      }
    }
  }
  return out;
}

// The three IS-IS areas of the lab (area 1 at level 1, the level-2 backbone with the
// changed cost, area 2's LAN at level 1): the devices with their system IDs and host
// names and the links with the metric each way are those frr printed.
TEST_F(FrrFixtureTest, ISISAreasMatchWhatFrrPrinted) {
  Build({WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  struct Case {
    const char* file;
    int level;
    const char* area;
    const char* router;  // whose dump describes the level
  };
  const Case cases[] = {{"isis-r1-r2.pcap", 1, "level-1:49.0001", "r1"},
                        {"isis-r2-r3.pcap", 2, "level-2", "r2"},
                        {"isis-r3-r4.pcap", 1, "level-1:49.0002", "r4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area);
    auto db = ISISDatabaseFrom(c.file, c.level);
    auto t = topology::ExtractTopologyISIS(*db, c.area, c.level);
    ASSERT_FALSE(t.Devices.empty());
    const std::string area = PublishAndWait(ISISSnapshot(t), 1);
    ASSERT_FALSE(area.empty());
    const auto dump = ReadISISDump(c.router, c.level);
    ASSERT_FALSE(dump.routers.empty());
    ASSERT_EQ(dump.costs.size(), 2u);  // one adjacency per area, both ways
    if (c.level == 2) {
      EXPECT_EQ(dump.costs.at({kR2, kR3}), 50);  // the lab's changed cost
      EXPECT_EQ(dump.costs.at({kR3, kR2}), 10);
    }

    auto devices = store_->ListDevicesByArea(ctx_, area);
    ASSERT_TRUE(devices) << devices.error().message();
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const auto& d : *devices) got[d.RouterID] = {d.Hostname, d.SystemID};
    EXPECT_EQ(got, dump.routers);
    EXPECT_EQ(StoredCosts(area), dump.costs);
    auto members = store_->ListMembershipsByArea(ctx_, area);
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(members->size(), dump.routers.size());
  }
}

// The routers and directed router-to-router costs of one area in frr's OSPFv3
// database dump (LSAs at MaxAge left out), a transit network resolved into its
// attached routers.
std::pair<std::set<std::string>, std::map<std::pair<std::string, std::string>, int>> OSPFv3View(
    const nlohmann::json& frr, const std::string& area) {
  auto dotted = [](const nlohmann::json& v) { return v.get<std::string>(); };
  std::set<std::string> routers;
  std::map<std::pair<std::string, std::string>, int> costs;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> networks;
  std::vector<nlohmann::json> router_lsas;
  for (const auto& blk : frr["areaScopedLinkStateDb"]) {
    if (blk["areaId"] != area) continue;
    for (const auto& l : blk["lsa"]) {
      if (l["age"].get<int>() >= 3600) continue;
      if (l["type"] == "Network") {
        networks[{l["advertisingRouter"], dotted(l["linkStateId"])}] = l["attachedRouter"].get<std::vector<std::string>>();
      } else if (l["type"] == "Router") {
        router_lsas.push_back(l);
      }
    }
  }
  for (const auto& l : router_lsas) {
    const std::string self = l["advertisingRouter"];
    routers.insert(self);
    for (const auto& d : l["lsaDescription"]) {
      const std::string nbr = d["neighborRouterId"];
      const int metric = d["metric"].get<int>();
      if (d["type"] == "Point-To-Point") {
        costs[{self, nbr}] = metric;
      } else {
        for (const auto& other : networks[{nbr, dotted(d["neighborInterfaceId"])}]) {
          if (other != self) costs[{self, other}] = metric;
        }
      }
    }
  }
  return {routers, costs};
}

// The OSPFv3 areas of the lab: the routers and the link costs each way that frr's
// database holds, the backbone with the changed cost.
TEST_F(FrrFixtureTest, OSPFv3AreasMatchWhatFrrPrinted) {
  Build({WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  struct Case {
    const char* file;
    const char* router;
    const char* area;
  };
  const Case cases[] = {{"ospfv3-r2-r3.pcap", "r2", "0.0.0.0"}, {"ospfv3-r1-r2.pcap", "r1", "0.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area);
    auto db = OSPFv3DatabaseFrom(c.file);
    auto t = topology::ExtractTopologyV3(*db, c.area);
    ASSERT_FALSE(t.Devices.empty());
    const std::string area = PublishAndWait(OSPFv3Snapshot(t), 1);
    ASSERT_FALSE(area.empty());
    auto [want_routers, want_costs] = OSPFv3View(ReadJSON(std::string(c.router) + "-ospf6-database.json"), c.area);
    ASSERT_FALSE(want_costs.empty());
    if (std::string(c.area) == "0.0.0.0") {
      EXPECT_EQ(want_costs.at({kR2, kR3}), 50);
      EXPECT_EQ(want_costs.at({kR3, kR2}), 10);
    }
    auto devices = store_->ListDevicesByArea(ctx_, area);
    ASSERT_TRUE(devices) << devices.error().message();
    std::set<std::string> got_routers;
    for (const auto& d : *devices) got_routers.insert(d.RouterID);
    EXPECT_EQ(got_routers, want_routers);
    EXPECT_EQ(StoredCosts(area), want_costs);
    auto stubs = store_->ListStubNetworksByArea(ctx_, area);
    ASSERT_TRUE(stubs) << stubs.error().message();
    EXPECT_EQ(stubs->size(), t.StubNetworks.size());
    EXPECT_FALSE(stubs->empty());
  }
}

// Both areas of the lab, each published as its collector sees it at the end of the
// capture: the tables hold what frr reports (its database, neighbours and routes).
TEST_F(FrrFixtureTest, OSPFv2TablesMatchWhatFrrReports) {
  Build({WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  struct Case {
    const char* file;
    const char* router;  // the router whose dumps describe the area
    const char* area;
  };
  // The backbone first: area 1's external route is advertised by r3, a router of the
  // backbone only, and is kept once r3 is known anywhere in the protocol instance.
  const Case cases[] = {{"ospfv2-r2-r3.pcap", "r2", "0.0.0.0"}, {"ospfv2-r1-r2.pcap", "r1", "0.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area);
    auto t = FromCapture(c.file, c.area).after;
    ASSERT_FALSE(t.Devices.empty());
    const std::string area = PublishAndWait(Snapshot(t), 1);
    ASSERT_FALSE(area.empty());
    const std::string self = std::string("198.18.0.") + (c.router + 1);

    // Devices: the routers of frr's database, managed as the extraction says.
    auto frr_db = ReadJSON(std::string(c.router) + "-ospf-database.json");
    std::set<std::string> want_routers;
    for (const auto& row : frr_db["areas"][c.area]["routerLinkStates"]) {
      want_routers.insert(row["advertisedRouter"].get<std::string>());
    }
    auto devices = store_->ListDevicesByArea(ctx_, area);
    ASSERT_TRUE(devices) << devices.error().message();
    std::set<std::string> got_routers;
    std::map<std::string, std::string> id_of;
    for (const auto& d : *devices) {
      got_routers.insert(d.RouterID);
      id_of[d.RouterID] = d.ID;
      EXPECT_EQ(d.EvidenceSource, "lsdb_read") << d.RouterID;
    }
    EXPECT_EQ(got_routers, want_routers);

    // Memberships: r2 borders the areas, r3 redistributes (frr's "asbr" router route).
    // (The roles are per area; a device row's own flags are shared with the router's
    // other protocols, such as its IS-IS level-1-2 role.)
    auto routes = ReadJSON(std::string(c.router) + "-ospf-route.json");
    std::set<std::string> asbrs;
    for (const auto& [prefix, route] : routes.items()) {
      if (route.value("routerType", "") == "asbr") asbrs.insert(prefix);
    }
    EXPECT_EQ(asbrs, std::set<std::string>{kR3});
    auto members = store_->ListMembershipsByArea(ctx_, area);
    ASSERT_TRUE(members) << members.error().message();
    std::map<std::string, std::string> roles;
    for (const auto& m : *members) roles[m.DeviceID] = m.Role;
    EXPECT_EQ(roles.size(), want_routers.size());
    for (const auto& r : want_routers) {
      const std::string want = r == kR2 ? "abr" : (asbrs.contains(r) ? "asbr" : "internal");
      EXPECT_EQ(roles[id_of[r]], want) << r;
    }

    // Links with both costs and stub networks: frr's intra-area route costs and its
    // router routes are the shortest paths over the stored rows.
    auto costs = StoredCosts(area);
    auto dist = Distances(costs, self);
    auto at = [&](const std::string& r) { return dist.contains(r) ? dist[r] : kUnreachable; };
    auto stubs = store_->ListStubNetworksByArea(ctx_, area);
    ASSERT_TRUE(stubs) << stubs.error().message();
    auto routers = RouterByDeviceID(area);
    auto interfaces = store_->ListInterfacesByArea(ctx_, area);
    ASSERT_TRUE(interfaces) << interfaces.error().message();
    auto asbr_entries = store_->ListASBREntriesByArea(ctx_, area);
    ASSERT_TRUE(asbr_entries) << asbr_entries.error().message();
    int checked = 0;
    for (const auto& [prefix, route] : routes.items()) {
      SCOPED_TRACE(prefix);
      if (route.value("area", "") != c.area) continue;
      const std::string type = route["routeType"];
      const uint64_t cost = route["cost"].get<uint64_t>();
      if (type == "R " && route.value("IA", false)) {
        // An AS boundary router of another area, behind the border router's summary.
        uint64_t best = kUnreachable;
        for (const auto& e : *asbr_entries) {
          if (e.ASBRID == prefix) best = std::min(best, at(e.AdvRouter) + e.Metric);
        }
        EXPECT_EQ(best, cost);
        ++checked;
      } else if (type == "R ") {
        EXPECT_EQ(at(prefix), cost);
        ++checked;
      } else if (type == "N") {
        uint64_t best = kUnreachable;
        for (const auto& s : *stubs) {
          if (s.Network == prefix && at(routers[s.DeviceID]) != kUnreachable) {
            best = std::min(best, at(routers[s.DeviceID]) + s.Cost);
          }
        }
        if (best == kUnreachable) {
          // A transit network: reached through a stored interface on it.
          const std::string net = prefix.substr(0, prefix.rfind('.'));
          for (const auto& i : *interfaces) {
            if (i.LinkType == "transit" && i.IPAddress.starts_with(net + ".")) {
              best = std::min(best, at(routers[i.DeviceID]) + i.Cost);
            }
          }
        }
        EXPECT_EQ(best, cost);
        ++checked;
      }
    }
    EXPECT_GE(checked, 4);

    // Interfaces: every neighbour frr lists in the area has one with the address frr
    // saw it use.
    auto neighbors = ReadJSON(std::string(c.router) + "-ospf-neighbor.json");
    int neighbors_here = 0;
    for (const auto& [nbr, rows] : neighbors["neighbors"].items()) {
      if (!id_of.contains(nbr)) continue;
      ++neighbors_here;
      const std::string addr = rows[0]["ifaceAddress"];
      EXPECT_TRUE(costs.contains({self, nbr}) && costs.contains({nbr, self})) << nbr;
      EXPECT_TRUE(std::any_of(interfaces->begin(), interfaces->end(), [&](const store::Interface& i) {
        return i.DeviceID == id_of[nbr] && i.IPAddress == addr && i.Mask == "255.255.255.0";
      })) << nbr << " " << addr;
    }
    EXPECT_GE(neighbors_here, 1);

    // Routes: the external route of r3 and, in area 1, the border router's summaries.
    auto externals = store_->ListExternalRoutesByArea(ctx_, area);
    ASSERT_TRUE(externals) << externals.error().message();
    auto inter = store_->ListInterAreaRoutesByArea(ctx_, area);
    ASSERT_TRUE(inter) << inter.error().message();
    std::set<std::string> frr_ia, got_ia;
    for (const auto& [prefix, route] : routes.items()) {
      SCOPED_TRACE(prefix);
      const std::string type = route["routeType"];
      if (type == "N E2") {
        auto e = std::find_if(externals->begin(), externals->end(), [&](const auto& r) { return r.Network == prefix; });
        ASSERT_NE(e, externals->end());
        EXPECT_EQ(e->Metric, route["type2cost"].get<int64_t>());
        EXPECT_EQ(e->Tag, route["tag"].get<int64_t>());
        EXPECT_FALSE(e->IsNSSA);
      } else if (type == "N IA" && route["area"] == c.area) {
        frr_ia.insert(prefix);
        for (const auto& r : *inter) {
          if (r.Network == prefix) {
            EXPECT_EQ(at(r.AdvRouter) + r.Metric, route["cost"].get<uint64_t>());
          }
        }
      }
    }
    for (const auto& r : *inter) {
      EXPECT_EQ(routers[r.DeviceID], kR2);
      got_ia.insert(r.Network);
    }
    EXPECT_EQ(got_ia.size(), t.InterAreaRoutes.size());
    for (const auto& p : frr_ia) EXPECT_TRUE(got_ia.contains(p)) << p;
    EXPECT_EQ(externals->size(), t.ExternalRoutes.size());
  }
}

// The lab's cost change, a lost link and a lost router, one after another in the
// backbone, each seen in the diff, on "lantix.event", in the event table and (for the
// losses) as an incident; an unchanged snapshot in between writes nothing.
TEST_F(FrrFixtureTest, CostChangeLostLinkAndLostRouter) {
  metrics::Registry registry;
  auto em = metrics::NewEngineMetrics(registry);
  ASSERT_TRUE(em);
  Build({WithStartedAt(Now() - std::chrono::hours(1))}, em->get());
  Start();
  auto backbone = FromCapture("ospfv2-r2-r3.pcap", "0.0.0.0");
  ASSERT_FALSE(backbone.before.Links.empty());
  ASSERT_NE(topology::HashTopology(backbone.before), topology::HashTopology(backbone.after));

  const std::string area = PublishAndWait(Snapshot(backbone.before), 1);
  ASSERT_FALSE(area.empty());
  auto costs = StoredCosts(area);
  EXPECT_EQ(costs[std::make_pair(std::string(kR2), std::string(kR3))], 10);
  EXPECT_EQ(costs[std::make_pair(std::string(kR3), std::string(kR2))], 10);

  // The cost change: r2 towards r3 goes to 50, the other way stays 10.
  PublishAndWait(Snapshot(backbone.after), 2);
  auto changes = diffs_->ForArea(area).back()["changes"];
  std::vector<nlohmann::json> cost_changes;
  for (const auto& ch : changes) {
    if (ch["action"] == "link_cost_changed") cost_changes.push_back(ch["data"]);
  }
  ASSERT_EQ(cost_changes.size(), 1u) << changes.dump();
  const auto& d = cost_changes[0];
  std::set<std::string> ends{d["router_a"].get<std::string>(), d["router_b"].get<std::string>()};
  EXPECT_EQ(ends, (std::set<std::string>{kR2, kR3}));
  const bool forward_is_r2 = d["router_a"] == kR2;
  EXPECT_EQ(d[forward_is_r2 ? "old_cost_fwd" : "old_cost_rev"], 10);
  EXPECT_EQ(d[forward_is_r2 ? "new_cost_fwd" : "new_cost_rev"], 50);
  EXPECT_EQ(d[forward_is_r2 ? "old_cost_rev" : "old_cost_fwd"], 10);
  EXPECT_EQ(d[forward_is_r2 ? "new_cost_rev" : "new_cost_fwd"], 10);
  costs = StoredCosts(area);
  EXPECT_EQ(costs[std::make_pair(std::string(kR2), std::string(kR3))], 50);
  EXPECT_EQ(costs[std::make_pair(std::string(kR3), std::string(kR2))], 10);
  auto published_of = [&](const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_->ForArea(area)) {
      if (e["event_type"] == type) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return published_of("link_cost_changed").size() == 1; }));
  EXPECT_EQ(published_of("link_cost_changed")[0]["type"], "topology_event");
  EXPECT_EQ(published_of("link_cost_changed")[0]["entity_type"], "link");
  auto stored = StoredEvents(area, "link_cost_changed");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].EntityType, "link");
  EXPECT_EQ(stored[0].EntityID, published_of("link_cost_changed")[0]["entity_id"]);

  // The same snapshot again (same hash): skipped, no diff, no row moves.
  auto devices_before = store_->ListDevicesByArea(ctx_, area).value();
  auto links_before = store_->ListLinksByArea(ctx_, area).value();
  const auto skipped = (*em)->SnapshotsSkipped().Value();
  const auto taken = engine_->snapshotsTaken();
  ASSERT_TRUE(bus_->Publish(Subject("0.0.0.0"), bus::EncodeJSON(Snapshot(backbone.after))));
  ASSERT_TRUE(Eventually([&] { return (*em)->SnapshotsSkipped().Value() == skipped + 1; })) << writer_->All();
  EXPECT_EQ(engine_->snapshotsTaken(), taken + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(diffs_->ForArea(area).size(), 2u);
  auto devices_after = store_->ListDevicesByArea(ctx_, area).value();
  auto links_after = store_->ListLinksByArea(ctx_, area).value();
  ASSERT_EQ(devices_after.size(), devices_before.size());
  ASSERT_EQ(links_after.size(), links_before.size());
  for (size_t i = 0; i < devices_after.size(); ++i) {
    EXPECT_EQ(devices_after[i].UpdatedAt, devices_before[i].UpdatedAt);
    EXPECT_EQ(devices_after[i].LastSeen, devices_before[i].LastSeen);
  }
  for (size_t i = 0; i < links_after.size(); ++i) {
    EXPECT_EQ(links_after[i].UpdatedAt, links_before[i].UpdatedAt);
    EXPECT_EQ(links_after[i].LastSeen, links_before[i].LastSeen);
  }

  // A lost link (r2-r3 gone from the database, both routers still there): the link
  // goes down and the area gets an incident.
  auto no_link = backbone.after;
  std::erase_if(no_link.Links, [](const auto& l) { return Joins(l, kR2, kR3); });
  PublishAndWait(Snapshot(no_link), 3);
  changes = diffs_->ForArea(area).back()["changes"];
  ASSERT_EQ(changes.size(), 1u) << changes.dump();
  EXPECT_EQ(changes[0]["action"], "link_state_changed");
  EXPECT_EQ(changes[0]["data"]["new_state"], "down");
  EXPECT_EQ((std::set<std::string>{changes[0]["data"]["router_a"].get<std::string>(),
                                   changes[0]["data"]["router_b"].get<std::string>()}),
            (std::set<std::string>{kR2, kR3}));
  ASSERT_TRUE(Eventually([&] { return published_of("link_state_changed").size() == 1; }));
  EXPECT_EQ(StoredEvents(area, "link_state_changed").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return !incidents_->ForArea(area).empty(); }, std::chrono::milliseconds(8000)))
      << writer_->All();
  const auto first_incident = incidents_->ForArea(area).back();
  EXPECT_EQ(first_incident["type"], "topology_incident");
  EXPECT_GE(first_incident["event_count"].get<int>(), 1);

  // Then a lost router (r4 with its LAN link): the device goes, its link goes down,
  // and the area's incident turns critical and names the router.
  auto no_r4 = Without(no_link, kR4);
  const size_t incidents_seen = incidents_->ForArea(area).size();
  PublishAndWait(Snapshot(no_r4), 4);
  changes = diffs_->ForArea(area).back()["changes"];
  std::multiset<std::string> actions;
  for (const auto& ch : changes) {
    const auto& data = ch["data"];
    actions.insert(ch["action"].get<std::string>() + ":" +
                   (data.contains("new_state") ? data["new_state"].get<std::string>() : data.value("router_id", "")));
  }
  EXPECT_EQ(actions, (std::multiset<std::string>{"device_removed:" + std::string(kR4), "link_state_changed:down"}))
      << changes.dump();
  auto removed = StoredEvents(area, "device_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].RouterID, kR4);
  EXPECT_EQ(removed[0].EntityType, "device");
  ASSERT_TRUE(Eventually([&] { return incidents_->ForArea(area).size() > incidents_seen; },
                         std::chrono::milliseconds(8000)))
      << writer_->All();
  const auto incident = incidents_->ForArea(area).back();
  EXPECT_EQ(incident["severity"], "critical") << incident.dump();
  EXPECT_NE(incident.dump().find(kR4), std::string::npos) << incident.dump();
  // The device row stays (it is swept after the stale retention); its link is down.
  for (const auto& [edge, cost] : StoredCosts(area)) {
    EXPECT_NE(edge.first, kR4) << edge.second;
    EXPECT_NE(edge.second, kR4) << edge.first;
  }
  EXPECT_EQ(StoredCosts(area, false).size(), StoredCosts(area).size() + 4);  // r2-r3 and r3-r4, both ways
}

// Bad payloads on the snapshot subject are counted and dropped; the next good snapshot
// of the lab still applies in full.
TEST_F(FrrFixtureTest, MalformedAndOversizedPayloadsAreDroppedAndTheNextSnapshotApplies) {
  Build({WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  auto t = FromCapture("ospfv2-r2-r3.pcap", "0.0.0.0").after;
  auto ev = Snapshot(t);
  auto json = nlohmann::json::parse(bus::EncodeJSON(ev));
  const std::string subject = Subject("0.0.0.0");

  auto cost_too_big = json;
  cost_too_big["links"][0]["cost_a_to_b"] = 4294967296ull;  // does not fit 32 bits
  auto truncated = bus::EncodeJSON(ev);
  truncated.resize(truncated.size() / 2);
  // Close to the bus's 1 MB limit and not a snapshot: a long router list of the wrong type.
  std::string padded = R"({"type":"topology.snapshot","devices":")" + std::string(900 * 1024, 'x') + R"("})";
  const std::vector<std::string> bad = {cost_too_big.dump(), truncated, padded};
  for (const auto& payload : bad) ASSERT_TRUE(bus_->Publish(subject, payload));
  ASSERT_TRUE(Eventually([&] { return engine_->malformed() == bad.size(); })) << writer_->All();
  EXPECT_TRUE(engine_->cachedAreaUUID(snapshotAreaKey(ev)).value_or("").empty());
  EXPECT_FALSE(store_->GetNetworkByName(ctx_, network_));

  // Beyond the bus's limit the payload never leaves the publisher.
  EXPECT_FALSE(bus_->Publish(subject, std::string(2 * 1024 * 1024, ' ')));

  const std::string area = PublishAndWait(ev, 1);
  ASSERT_FALSE(area.empty());
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, area)->size(), t.Devices.size());
  EXPECT_EQ(store_->ListLinksByArea(ctx_, area)->size(), t.Links.size());
  EXPECT_EQ(engine_->malformed(), bad.size());
}

// The lab's snapshot from a collector nobody configured, from a disabled one and with
// a configuration version older than the stored one: dropped before anything is
// written. The configured collector's snapshot then applies and records its coverage.
TEST_F(FrrFixtureTest, SnapshotsOfUnknownDisabledAndOutdatedCollectorsAreDropped) {
  Build({WithStartedAt(Now() - std::chrono::hours(1))});
  Start();
  auto t = FromCapture("ospfv2-r2-r3.pcap", "0.0.0.0").after;
  auto off = store_->GetCollectorConfigByName(ctx_, collector_).value();
  off.Name = collector_ + "-off";
  off.Enabled = false;
  ASSERT_TRUE(store_->CreateCollectorConfig(ctx_, off));
  auto on = store_->GetCollectorConfigByName(ctx_, collector_).value();
  struct Case {
    std::string collector;
    int version;
  };
  const std::vector<Case> cases = {
      {collector_ + "-unknown", 0},
      {collector_ + "-off", 0},
      {collector_, static_cast<int>(on.ConfigVersion) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collector + " v" + std::to_string(c.version));
    auto ev = Snapshot(t);
    ev.CollectorID = c.collector;
    ev.CollectorConfigVersion = c.version;
    const auto taken = engine_->snapshotsTaken();
    ASSERT_TRUE(bus_->Publish(Subject(ev.AreaID), bus::EncodeJSON(ev)));
    ASSERT_TRUE(Eventually([&] { return engine_->snapshotsTaken() == taken + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(engine_->cachedAreaUUID(snapshotAreaKey(ev)).value_or("").empty());
    EXPECT_FALSE(store_->GetNetworkByName(ctx_, network_));
  }
  ASSERT_TRUE(Eventually([&] {
    return writer_->Matching({"dropping snapshot from disabled or deleted collector"}).size() >= cases.size() - 1 &&
           writer_->Matching({"dropping snapshot from unknown collector", collector_ + "-unknown"}).size() == 1;
  })) << writer_->All();

  auto ev = Snapshot(t);
  ev.CollectorConfigVersion = static_cast<int>(on.ConfigVersion);
  const std::string area = PublishAndWait(ev, 1);
  ASSERT_FALSE(area.empty());
  EXPECT_EQ(store_->ListDevicesByArea(ctx_, area)->size(), t.Devices.size());
  auto covered = store_->TouchCollectorAreaRetention(ctx_, on.ID, {area});
  ASSERT_TRUE(covered) << covered.error().message();
  EXPECT_EQ(covered->size(), 1u);
}

}  // namespace
}  // namespace lantix::engine
