// The graph elements of the frr lab (testdata/frr) as the browser receives them: the
// captured link-state databases are extracted, published to a running engine over a
// real nats-server exactly as a collector publishes them, written by the engine to
// PostgreSQL, and read back through GET /topology/graph. The answer is compared with
// the stored golden files under testdata/graph after the database's random IDs are
// replaced by names made of protocol, area label and router IDs.
//
// Regenerating the goldens (after a deliberate change of the element format):
//   LANTIX_UPDATE_GOLDEN=1 build/internal/api/handlers/lantix_api_handlers_test
//   --gtest_filter='GraphGolden.*'
// rewrites testdata/graph/*.json from the current answers; review the diff before
// committing it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"
#include "internal/engine/frr_capture_support.h"
#include "internal/engine/workers.h"
#include "internal/testutil/captures/captures.h"
#include "internal/testutil/testutil.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/ospfv2_extract.h"
#include "internal/topology/ospfv3_extract.h"
#include "internal/topology/snapshot.h"

namespace lantix::api::handlers {
namespace {

using engine::testing::EngineFixture;
using engine::testing::Eventually;
using engine::testing::SubjectRecorder;
using njson = nlohmann::json;

std::string GoldenPath(const std::string& name) { return testutil::SourceDir() + "/testdata/graph/" + name + ".json"; }

class GraphGolden : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Devices are shared by every network of a database: the lab's routers start
    // from nothing in each test, whatever ran before in this program.
    auto cleared = store_->Exec(ctx_, "DELETE FROM device WHERE router_id << '198.18.0.0/15'::inet");
    ASSERT_TRUE(cleared) << cleared.error().message();
    static std::atomic<int> seq{0};
    network_ = fmt::format("golden-{}-{}", ::getpid(), ++seq);
    collector_ = network_ + "-collector";
    // The engine takes snapshots only from a configured, enabled collector.
    auto home = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{network_ + "-home", 65001, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
    ASSERT_TRUE(home) << home.error().message();
    store::CollectorConfig c;
    c.Name = collector_;
    c.Enabled = true;
    c.Config = njson::object();
    c.AreaID = home->AreaID;
    auto created = store_->CreateCollectorConfig(ctx_, c);
    ASSERT_TRUE(created) << created.error().message();
    collector_id_ = c.ID;
    diffs_ = std::make_unique<SubjectRecorder>(*bus_, bus::kTopologyDiffSubject);
    Build({engine::WithStartedAt(Now() - std::chrono::hours(1))});
    Start();
  }
  void TearDown() override {
    diffs_.reset();
    EngineFixture::TearDown();
  }

  // Publishes one area as its collector sees it and waits until the engine has
  // written it (its first diff).
  void Publish(const topology::Topology& t, const std::string& protocol) {
    ASSERT_FALSE(t.Devices.empty()) << protocol << " " << t.AreaID;
    bus::TopologySnapshotEvent ev;
    ev.Type = std::string(bus::kTopologySnapshotType);
    ev.Timestamp = Now();
    ev.CollectorID = collector_;
    ev.Network = network_;
    ev.ASN = 65001;
    ev.Domain = "core";
    ev.Protocol = protocol;
    ev.ProcessID.value = "1";
    ev.AddressFamily = protocol == "ospfv2" ? "ipv4" : protocol == "ospfv3" ? "ipv6" : "";
    ev.CollectorRouterID = protocol == "isis" ? "" : "198.18.0.254";
    ev.AreaID = t.AreaID;
    ev.TopoHash = topology::HashTopology(t);
    topology::PopulateSnapshotEvent(ev, t);
    const std::string subject = fmt::format("lantix.topology.{}.65001.core.{}-1-{}.area-{}", network_, protocol,
                                            ev.AddressFamily, t.AreaID);
    ASSERT_TRUE(bus_->Publish(subject, bus::EncodeJSON(ev)));
    std::string area;
    ASSERT_TRUE(Eventually([&] {
      area = engine_->cachedAreaUUID(engine::snapshotAreaKey(ev)).value_or("");
      return !area.empty() && !diffs_->ForArea(area).empty();
    })) << writer_->All();
    // The diff goes out while the engine is still at work on the snapshot (its record
    // is built, compared and written after it); Graph() rewrites link IDs, so the
    // engine must be done first. A first snapshot of an area always writes its record.
    ASSERT_TRUE(Eventually([&] {
      auto n = store_->Query(ctx_, "SELECT 1 FROM topology_snapshot WHERE area_id = $1::uuid",
                             store::postgres::Args(area));
      return n && !n->empty();
    })) << writer_->All();
    ASSERT_TRUE(engine_->waitSnapshotTasks(ev, std::chrono::seconds(30)));
  }

  void PublishOSPFv2() {
    for (auto [file, area] : {std::pair{"ospfv2-r1-r2.pcap", "0.0.0.1"}, std::pair{"ospfv2-r2-r3.pcap", "0.0.0.0"}}) {
      auto db = engine::testing::OSPFv2DatabaseFrom(file);
      Publish(topology::ExtractTopology(*db, area), "ospfv2");
    }
  }
  void PublishOSPFv3() {
    for (auto [file, area] : {std::pair{"ospfv3-r1-r2.pcap", "0.0.0.1"}, std::pair{"ospfv3-r2-r3.pcap", "0.0.0.0"}}) {
      auto db = engine::testing::OSPFv3DatabaseFrom(file);
      Publish(topology::ExtractTopologyV3(*db, area), "ospfv3");
    }
  }
  void PublishISIS() {
    for (const auto& l : engine::testing::kISISCaptureLevels) {
      auto db = engine::testing::ISISDatabaseFrom(l.file, l.level);
      Publish(topology::ExtractTopologyISIS(*db, l.area, l.level), "isis");
    }
  }

  // What the SNMP poller adds to the link-state view: the ifIndex of every interface,
  // bound by address. frr numbers an OSPFv3 interface with its kernel ifIndex, so each
  // router's own Router-LSA in its OSPFv3 dump gives the index of its interface
  // towards each neighbour; the lab addresses the end of router a on the link a-b as
  // 198.18.<ab>.<a> (the smaller router number first in <ab>).
  void BindLabIfIndexes() {
    for (int self = 1; self <= 4; ++self) {
      const std::string rid = fmt::format("198.18.0.{}", self);
      auto dev = store_->GetDeviceByRouterID(ctx_, rid);
      ASSERT_TRUE(dev) << rid << ": " << dev.error().message();
      std::ifstream in(testutil::captures::FrrFixture(fmt::format("r{}-ospf6-database.json", self)));
      njson dump = njson::parse(in, nullptr, false);
      ASSERT_TRUE(dump.is_object()) << rid;
      int bound = 0;
      for (const auto& blk : dump["areaScopedLinkStateDb"]) {
        for (const auto& lsa : blk["lsa"]) {
          if (lsa["type"] != "Router" || lsa["advertisingRouter"] != rid) continue;
          for (const auto& d : lsa["lsaDescription"]) {
            // On the lab's one LAN (r3-r4) the neighbour named is the DR, r3 itself.
            int peer = std::stoi(d["neighborRouterId"].get<std::string>().substr(9));
            if (peer == self) peer = self == 3 ? 4 : 3;
            const std::string ifid = d["interfaceId"];
            const int if_index = std::stoi(ifid.substr(ifid.rfind('.') + 1));
            const std::string address =
                fmt::format("198.18.{}{}.{}", std::min(self, peer), std::max(self, peer), self);
            ASSERT_TRUE(store_->SetInterfaceIfIndex(ctx_, dev->ID, address, if_index)) << address;
            ++bound;
          }
        }
      }
      EXPECT_GT(bound, 0) << rid;
    }
  }

  Result<store::postgres::Rows> Q(const std::string& sql) {
    return store_->Query(ctx_, sql, store::postgres::Args(network_));
  }

  // The network's graph as GET /topology/graph answers it, with every database ID
  // replaced by a stable name and every observation time by "<time>".
  njson Graph() {
    // The database draws link IDs at random and the element conversion leads a group
    // of merged links with the lowest ID: stable IDs make that choice repeatable.
    const std::string scope =
        "FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
        "JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system s ON s.id = rd.as_id "
        "JOIN network n ON n.id = s.network_id WHERE n.name = $1";
    auto renamed = store_->Exec(
        ctx_,
        "UPDATE link l SET id = md5(pi.protocol || '/' || a.area_id || '/' || host(sd.router_id) || '/' || "
        "coalesce(host(dd.router_id), '') || '/' || coalesce(l.segment_key, ''))::uuid "
        "FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
        "JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system s ON s.id = rd.as_id "
        "JOIN network n ON n.id = s.network_id, device sd, device dd "
        "WHERE n.name = $1 AND l.area_id = a.id AND sd.id = l.source_device_id AND dd.id = l.destination_device_id",
        store::postgres::Args(network_));
    EXPECT_TRUE(renamed) << renamed.error().message();

    std::map<std::string, std::string> names;
    std::set<std::string> taken;
    auto name = [&](const std::string& id, std::string n) {
      std::string unique = n;
      for (int i = 2; !taken.insert(unique).second; ++i) unique = fmt::format("{}#{}", n, i);
      names[id] = unique;
    };
    std::string network_id;
    if (auto r = Q("SELECT n.id::text FROM network n WHERE n.name = $1"); r && !r->empty()) {
      network_id = std::string((*r)[0].Text(0));
      name(network_id, "network");
    }
    name(collector_id_, "collector");
    if (auto r = Q("SELECT a.id::text, pi.protocol, a.area_id, pi.id::text " + scope + " ORDER BY 2, 3"); r) {
      for (auto row : *r) {
        name(std::string(row.Text(0)), fmt::format("area:{}:{}", row.Text(1), row.Text(2)));
        if (!names.contains(std::string(row.Text(3)))) name(std::string(row.Text(3)), fmt::format("pi:{}", row.Text(1)));
      }
    }
    if (auto r = Q("SELECT DISTINCT d.id::text, host(d.router_id) FROM device d JOIN device_area_membership m ON "
                   "m.device_id = d.id JOIN area a ON a.id = m.area_id JOIN protocol_instance pi ON pi.id = "
                   "a.protocol_instance_id JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN "
                   "autonomous_system s ON s.id = rd.as_id JOIN network n ON n.id = s.network_id WHERE n.name = $1 "
                   "ORDER BY 2");
        r) {
      for (auto row : *r) name(std::string(row.Text(0)), fmt::format("device:{}", row.Text(1)));
    }
    if (auto r = Q("SELECT l.id::text, pi.protocol, a.area_id, host(sd.router_id), coalesce(host(dd.router_id), '') "
                   "FROM link l JOIN area a ON a.id = l.area_id JOIN protocol_instance pi ON pi.id = "
                   "a.protocol_instance_id JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN "
                   "autonomous_system s ON s.id = rd.as_id JOIN network n ON n.id = s.network_id JOIN device sd ON "
                   "sd.id = l.source_device_id LEFT JOIN device dd ON dd.id = l.destination_device_id "
                   "WHERE n.name = $1 ORDER BY 1");
        r) {
      for (auto row : *r)
        name(std::string(row.Text(0)), fmt::format("link:{}:{}:{}-{}", row.Text(1), row.Text(2), row.Text(3), row.Text(4)));
    }
    if (auto r = Q("SELECT i.id::text, host(d.router_id), coalesce(pi.protocol || ':' || a.area_id, '-'), "
                   "coalesce(host(i.ip_address), i.name, '') FROM interface i JOIN device d ON d.id = i.device_id "
                   "LEFT JOIN area a ON a.id = i.area_id LEFT JOIN protocol_instance pi ON pi.id = "
                   "a.protocol_instance_id WHERE d.id IN (SELECT m.device_id FROM device_area_membership m JOIN area "
                   "a2 ON a2.id = m.area_id JOIN protocol_instance p2 ON p2.id = a2.protocol_instance_id JOIN "
                   "routing_domain rd ON rd.id = p2.routing_domain_id JOIN autonomous_system s ON s.id = rd.as_id "
                   "JOIN network n ON n.id = s.network_id WHERE n.name = $1) ORDER BY 2, 3, 4, 1");
        r) {
      for (auto row : *r)
        name(std::string(row.Text(0)), fmt::format("iface:{}:{}:{}", row.Text(1), row.Text(2), row.Text(3)));
    }

    auto h = std::make_unique<Groups>(*store_, auth::Config{}, log_);
    Request req;
    req.method = "GET";
    req.query = "network_id=" + network_id;
    Response res;
    h->Of<TopologyHandler>().GetTopologyGraph(req, res);
    EXPECT_EQ(res.status == 0 ? 200 : res.status, 200) << res.body;
    njson elements = njson::parse(res.body, nullptr, false);
    EXPECT_TRUE(elements.is_array()) << res.body;
    if (!elements.is_array()) return njson::array();

    static const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::function<void(njson&, const std::string&)> walk = [&](njson& v, const std::string& key) {
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) walk(it.value(), it.key());
      } else if (v.is_array()) {
        for (auto& x : v) walk(x, key);
      } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        if (key.ends_with("first_seen") || key.ends_with("last_seen")) {
          if (!s.empty()) v = "<time>";
          return;
        }
        std::string out;
        auto begin = std::sregex_iterator(s.begin(), s.end(), kUUID);
        size_t last = 0;
        for (auto m = begin; m != std::sregex_iterator(); ++m) {
          out += s.substr(last, m->position() - last);
          auto found = names.find(m->str());
          EXPECT_NE(found, names.end()) << "an ID the golden cannot name: " << key << "=" << s;
          out += found == names.end() ? "<unknown>" : found->second;
          last = m->position() + m->length();
        }
        out += s.substr(last);
        v = out;
      }
    };
    walk(elements, "");
    for (auto& e : elements) {
      auto& d = e["data"];
      if (d.contains("attached_devices")) std::sort(d["attached_devices"].begin(), d["attached_devices"].end());
    }
    std::sort(elements.begin(), elements.end(), [](const njson& a, const njson& b) {
      return std::pair(a["group"].get<std::string>(), a["data"].value("id", "")) <
             std::pair(b["group"].get<std::string>(), b["data"].value("id", ""));
    });
    return elements;
  }

  // Compares with the stored golden, or rewrites it when asked to.
  void ExpectGolden(const njson& got, const std::string& golden) {
    const std::string path = GoldenPath(golden);
    if (testutil::UpdateGolden()) {
      std::ofstream(path) << got.dump(2) << "\n";
      return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no golden " << path << " (see the top of this file)";
    njson want = njson::parse(in, nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << path;
    EXPECT_EQ(got.dump(2), want.dump(2)) << "the graph differs from " << path;
  }

  static const njson* Edge(const njson& elements, const std::string& a, const std::string& b) {
    for (const auto& e : elements) {
      if (e["group"] != "edges") continue;
      const auto& d = e["data"];
      if ((d.value("source", "") == a && d.value("target", "") == b) ||
          (d.value("source", "") == b && d.value("target", "") == a))
        return &e;
    }
    return nullptr;
  }

  std::string network_, collector_, collector_id_;
  std::unique_ptr<SubjectRecorder> diffs_;
};

constexpr const char* kR1 = "device:198.18.0.1";
constexpr const char* kR2 = "device:198.18.0.2";
constexpr const char* kR3 = "device:198.18.0.3";
constexpr const char* kR4 = "device:198.18.0.4";

// OSPFv2 alone: both areas, the ABR r2, the cost r2 raised to 50 towards r3 (10 back)
// drawn as an asymmetric edge, and the broadcast LAN r3-r4 as a transit edge (two
// routers on the segment: no pseudonode).
TEST_F(GraphGolden, OSPFv2AreasOfTheLab) {
  PublishOSPFv2();
  njson g = Graph();
  ASSERT_FALSE(g.empty());
  const njson* r23 = Edge(g, kR2, kR3);
  ASSERT_NE(r23, nullptr) << g.dump(2);
  EXPECT_EQ((*r23)["classes"], "up asymmetric");
  const bool r2_first = (*r23)["data"]["source"] == kR2;
  EXPECT_EQ((*r23)["data"]["cost_forward"], r2_first ? 50 : 10);
  EXPECT_EQ((*r23)["data"]["cost_reverse"], r2_first ? 10 : 50);
  const njson* lan = Edge(g, kR3, kR4);
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ((*lan)["data"]["link_type"], "transit");
  EXPECT_TRUE((*lan)["data"].contains("segment_key"));
  ExpectGolden(g, "frr-ospfv2");
}

// IS-IS alone: both level-1 areas and level 2; r3-r4 joined through the LAN's
// pseudonode LSP; the level-2 cost 50/10.
TEST_F(GraphGolden, ISISLevelsOfTheLab) {
  PublishISIS();
  njson g = Graph();
  ASSERT_FALSE(g.empty());
  const njson* r23 = Edge(g, kR2, kR3);
  ASSERT_NE(r23, nullptr) << g.dump(2);
  EXPECT_NE((*r23)["classes"].get<std::string>().find("asymmetric"), std::string::npos);
  EXPECT_NE(Edge(g, kR3, kR4), nullptr);
  EXPECT_NE(Edge(g, kR1, kR2), nullptr);
  ExpectGolden(g, "frr-isis");
}

// Every protocol of the lab in one network, with the interfaces' ifIndexes known: the
// OSPFv2 and IS-IS links over the same interface pair become one merged edge listing
// each protocol's link and cost (OSPFv3 links carry no interface binding here and the
// IS-IS LAN link none either: those stay edges of their own).
TEST_F(GraphGolden, AllProtocolsOfTheLabMerged) {
  PublishOSPFv2();
  PublishOSPFv3();
  PublishISIS();
  BindLabIfIndexes();
  njson g = Graph();
  ASSERT_FALSE(g.empty());
  int merged = 0;
  std::set<std::string> merged_protocols;
  for (const auto& e : g) {
    if (e["group"] != "edges" || !e["data"].contains("merged_protocols")) continue;
    ++merged;
    EXPECT_EQ(e["data"]["protocol_count"], e["data"]["merged_link_ids"].size());
    for (const auto& m : e["data"]["merged_protocols"]) merged_protocols.insert(m["protocol"].get<std::string>());
  }
  EXPECT_GT(merged, 0) << g.dump(2);
  EXPECT_GE(merged_protocols.size(), 2u);
  ExpectGolden(g, "frr-all-protocols");
}

}  // namespace
}  // namespace lantix::api::handlers
