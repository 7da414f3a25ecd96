// GET /topology/path over the frr lab (testdata/frr): the captured link-state
// databases are extracted, published to a running engine over a real nats-server,
// written by it to PostgreSQL and asked through the path handler; the answers are
// compared with the route tables and configuration frr itself has for the same lab.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/paths_handler.h"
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
#include "internal/topology/snapshot.h"

namespace lantix::api::handlers {
namespace {

using engine::testing::EngineFixture;
using engine::testing::Eventually;
using engine::testing::SubjectRecorder;
using njson = nlohmann::json;

// Parses a router's captured OSPF route table afresh on each call. Exceptions are off and the open
// check is non-fatal, so a missing or malformed capture yields a discarded value and the
// comparisons built on it fail.
njson FrrRoutes(int router) {
  std::ifstream in(testutil::captures::FrrFixture(fmt::format("r{}-ospf-route.json", router)));
  EXPECT_TRUE(in) << router;
  return njson::parse(in, nullptr, false);
}

// The NET a router's isisd.conf configures.
std::string FrrNET(int router) {
  // Read from the router's configuration rather than from a capture, so the expected NET does not
  // come from the data that was published.
  std::ifstream in(testutil::SourceDir() + fmt::format("/testdata/frr/config/r{}/isisd.conf", router));
  EXPECT_TRUE(in) << router;
  std::string line;
  std::smatch m;
  static const std::regex net(R"(^\s*net\s+(\S+))");
  // The first net line wins. The match points into `line`, so it is copied into the returned
  // string before `line` goes away.
  while (std::getline(in, line))
    if (std::regex_search(line, m, net)) return m[1];
  // An empty result matches no hop's NET, so the caller's comparison fails instead of passing by
  // accident.
  return "";
}

// What frr's IS-IS databases say about segment routing: each router's SRGB base (from
// its router capability) and each prefix's SID index (from the prefix-SID sub-TLV of
// the reachability that advertises it), read from `show isis database detail`.
struct FrrSegmentRouting {
  // Keys are the short host names of the LSP headers, such as r3, which is how the label test
  // looks a hop's router up.
  std::map<std::string, int64_t> srgbBase;  // by host name
  std::map<std::string, int64_t> sidIndex;  // by prefix
};

// A small state machine over the text: an LSP header sets the current host, a reachability line
// the current prefix, and the base and SID lines are filed under whichever was seen last. All four
// databases are merged; an LSP held by several routers writes the same keys again, and the last
// one read stays.
FrrSegmentRouting FrrISISSegmentRouting() {
  FrrSegmentRouting out;
  // Only fragment zero of a router's own LSP, as in r3.00-00, sets the host. A pseudonode header
  // such as r3.02-00 does not match, so it never becomes a key.
  static const std::regex lsp(R"(^(r\d)\.00-00\s)"), base(R"(Global Block Base:\s*(\d+))"),
      reach(R"(^\s*(?:Extended IP|IPv6) Reachability:\s*(\S+))"), sid(R"(SR Prefix-SID Index:\s*(\d+))");
  for (int r = 1; r <= 4; ++r) {
    std::ifstream in(testutil::captures::FrrFixture(fmt::format("r{}-isis-database.txt", r)));
    EXPECT_TRUE(in) << r;
    std::string line, host, prefix;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, lsp)) {
        host = m[1];
        // Without this, a SID line met before the new LSP's first reachability would be filed
        // under the last prefix of the LSP before it.
        prefix.clear();
      } else if (std::regex_search(line, m, base)) {
        out.srgbBase[host] = std::stoll(m[1]);
      } else if (std::regex_search(line, m, reach)) {
        prefix = m[1];
      } else if (std::regex_search(line, m, sid) && !prefix.empty()) {
        // The index belongs to the reachability line above it; a SID line with no such line yet is
        // dropped.
        out.sidIndex[prefix] = std::stoll(m[1]);
      }
    }
  }
  return out;
}

// The label column of a router's IS-IS route to a prefix (`show isis route`), any level.
std::string FrrISISRouteLabel(int router, const std::string& prefix) {
  std::ifstream in(testutil::captures::FrrFixture(fmt::format("r{}-isis-route.txt", router)));
  EXPECT_TRUE(in) << router;
  std::string line;
  while (std::getline(in, line)) {
    // Splits the row on whitespace: the first field is the prefix and the last is taken as the
    // label, so the columns between them may vary in number. The first row for the prefix is the
    // one returned.
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (!f.empty() && f.front() == prefix) return f.back();
  }
  // No row for the prefix gives an empty string, which differs from the "implicit-null" frr prints
  // for a label that is popped.
  return "";
}

// Runs the lab through the engine under a network name of its own. A test first publishes the
// areas it needs, then looks up the network and device IDs, then asks the handler through Get; the
// lookups find nothing useful before the publishing, since SetUp removes the lab's devices.
class PathFrr : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Devices are shared by every network of a database: the lab's routers start
    // from nothing in each test.
    auto cleared = store_->Exec(ctx_, "DELETE FROM device WHERE router_id << '198.18.0.0/15'::inet");
    ASSERT_TRUE(cleared) << cleared.error().message();
    // The process ID separates test processes that share a database and the counter separates the
    // tests of one process, giving names like pathfrr-4711-2.
    static std::atomic<int> seq{0};
    network_ = fmt::format("pathfrr-{}-{}", ::getpid(), ++seq);
    collector_ = network_ + "-collector";
    // The collector's configuration needs an area to refer to. It gets one under a separate
    // "-home" network, so the network the tests query holds only what they publish.
    auto home = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{network_ + "-home", 65001, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
    ASSERT_TRUE(home) << home.error().message();
    store::CollectorConfig c;
    c.Name = collector_;
    c.Enabled = true;
    c.Config = njson::object();
    c.AreaID = home->AreaID;
    ASSERT_TRUE(store_->CreateCollectorConfig(ctx_, c));
    // Listening starts before the engine does, so no diff can go by unrecorded; Publish waits on
    // these.
    diffs_ = std::make_unique<SubjectRecorder>(*bus_, bus::kTopologyDiffSubject);
    Build();
    Start();
  }
  void TearDown() override {
    // The recorder was built over the fixture's bus, so it goes before the base class tears its
    // parts down.
    diffs_.reset();
    EngineFixture::TearDown();
  }

  // Sends one area's topology as a snapshot event and blocks until the engine has dealt with it.
  // Publish an area once per test: the wait accepts any recorded diff for the area, so a second
  // snapshot of it would be satisfied by the first one's diff.
  void Publish(const topology::Topology& t, const std::string& protocol, const std::string& domain = "core") {
    // A capture that yields no devices is reported here with its protocol and area, instead of
    // surfacing later as a missing path.
    ASSERT_FALSE(t.Devices.empty()) << protocol << " " << t.AreaID;
    bus::TopologySnapshotEvent ev;
    ev.Type = std::string(bus::kTopologySnapshotType);
    ev.Timestamp = Now();
    ev.CollectorID = collector_;
    ev.Network = network_;
    ev.ASN = 65001;
    ev.Domain = domain;
    ev.Protocol = protocol;
    ev.ProcessID.value = "1";
    // IS-IS leaves the family empty, and the subject below then has nothing between its last two
    // separators: isis-1-.area-… where OSPF has ospfv2-1-ipv4.area-….
    ev.AddressFamily = protocol == "ospfv2" ? "ipv4" : "";
    ev.CollectorRouterID = protocol == "isis" ? "" : "198.18.0.254";
    ev.AreaID = t.AreaID;
    ev.TopoHash = topology::HashTopology(t);
    topology::PopulateSnapshotEvent(ev, t);
    const std::string subject = fmt::format("lantix.topology.{}.65001.{}.{}-1-{}.area-{}", network_, domain, protocol,
                                            ev.AddressFamily, t.AreaID);
    ASSERT_TRUE(bus_->Publish(subject, bus::EncodeJSON(ev)));
    std::string area;
    // Both conditions are needed: the UUID is the engine's own name for the area, looked up by a
    // key derived from the event, and only with it can the recorded diffs be searched. On a
    // timeout the writer's record is printed.
    ASSERT_TRUE(Eventually([&] {
      area = engine_->cachedAreaUUID(engine::snapshotAreaKey(ev)).value_or("");
      return !area.empty() && !diffs_->ForArea(area).empty();
    })) << writer_->All();
  }
  void PublishOSPFv2(bool backbone = true) {
    auto db1 = engine::testing::OSPFv2DatabaseFrom("ospfv2-r1-r2.pcap");
    Publish(topology::ExtractTopology(*db1, "0.0.0.1"), "ospfv2");
    if (!backbone) return;
    auto db0 = engine::testing::OSPFv2DatabaseFrom("ospfv2-r2-r3.pcap");
    Publish(topology::ExtractTopology(*db0, "0.0.0.0"), "ospfv2");
  }
  // The level picks the database out of the capture and is also handed to the extraction, so the
  // two cannot disagree. Another domain name keeps the area apart from those published under
  // "core".
  void PublishISISLevel(const char* file, int level, const char* area, const std::string& domain = "core") {
    auto db = engine::testing::ISISDatabaseFrom(file, level);
    Publish(topology::ExtractTopologyISIS(*db, area, level), "isis", domain);
  }

  std::string NetworkID() {
    auto rows = store_->QueryRow(ctx_, "SELECT id::text FROM network WHERE name = $1", store::postgres::Args(network_));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string id;
    // The check above is non-fatal, so a failed query must not be scanned; the ID then stays
    // empty.
    if (rows) {
      EXPECT_TRUE(rows->Scan(id));
    }
    return id;
  }
  // Router N of the lab has the router ID 198.18.0.N. A device that is not there fails the test
  // softly and gives an empty ID.
  std::string Device(int router) {
    auto d = store_->GetDeviceByRouterID(ctx_, fmt::format("198.18.0.{}", router));
    EXPECT_TRUE(d) << router;
    return d ? d->ID : "";
  }

  // GET /topology/path with the query; the status and the parsed body.
  std::pair<int, njson> Get(const std::string& query) {
    // Calls the handler directly on a fresh set of groups, with no HTTP server between, so each
    // answer comes from the store alone and not from an earlier call.
    auto h = std::make_unique<Groups>(*store_, auth::Config{}, log_);
    Request req;
    req.method = "GET";
    req.query = query;
    Response res;
    h->Of<PathsHandler>().ComputePath(req, res);
    // A status the handler left at 0 counts as 200. A body that is not JSON becomes a discarded
    // value rather than an exception.
    return {res.status == 0 ? 200 : res.status, njson::parse(res.body, nullptr, false)};
  }

  // Keeps the order of the hops, source first; a hop without a router ID appears as an empty
  // string, so positions still match.
  static std::vector<std::string> RouterIDs(const njson& path) {
    std::vector<std::string> out;
    for (const auto& h : path["hops"]) out.push_back(h.value("router_id", ""));
    return out;
  }
  // Sums the cost inside the areas only. For a type 2 external route this is the distance to the
  // ASBR, which the path's total leaves out.
  static int64_t SegmentCost(const njson& path) {
    int64_t sum = 0;
    for (const auto& s : path["area_segments"]) sum += s.value("cost", int64_t{0});
    return sum;
  }

  std::string network_, collector_;
  std::unique_ptr<SubjectRecorder> diffs_;
};

// Expected costs, route types and next hops are read from frr's tables rather than written here.
// What the test does assume is the addressing: loopbacks are 198.18.0.N/32, and the last octet of
// a link address is the number of the router that has it.
TEST_F(PathFrr, OSPFv2DevicePathsAndPrefixPathsEqualFrrs) {
  PublishOSPFv2();
  const std::string net = NetworkID();
  std::map<int, std::string> dev;
  for (int r = 1; r <= 4; ++r) dev[r] = Device(r);

  // Every pair, both directions: frr's cost and route type towards the loopback.
  for (int s = 1; s <= 4; ++s) {
    const njson frr = FrrRoutes(s);
    for (int d = 1; d <= 4; ++d) {
      if (s == d) continue;
      SCOPED_TRACE(fmt::format("r{} -> r{}", s, d));
      auto [status, body] = Get(fmt::format("network_id={}&source={}&destination={}", net, dev[s], dev[d]));
      ASSERT_EQ(status, 200) << body.dump();
      const auto& want = frr[fmt::format("198.18.0.{}/32", d)];
      const njson& fwd = body["forward_path"];
      EXPECT_EQ(fwd["total_cost"], want["cost"]);
      // frr's "N IA" is an inter-area network route and maps to "O IA"; anything else between
      // loopbacks is expected as intra-area "O".
      EXPECT_EQ(fwd["route_type"], want["routeType"] == "N IA" ? "O IA" : "O");
      auto rids = RouterIDs(fwd);
      ASSERT_GE(rids.size(), 2u);
      EXPECT_EQ(rids.front(), fmt::format("198.18.0.{}", s));
      EXPECT_EQ(rids.back(), fmt::format("198.18.0.{}", d));
      const std::string nh = want["nexthops"][0].value("ip", "");
      EXPECT_EQ(rids[1], "198.18.0." + nh.substr(nh.rfind('.') + 1)) << "frr's next hop";
      // The way back is checked against the destination's own table, since costs need not be the
      // same in both directions.
      EXPECT_EQ(body["reverse_path"]["total_cost"], FrrRoutes(d)[fmt::format("198.18.0.{}/32", s)]["cost"]);
      // Hop by hop, every router's own decision is the one in its frr table.
      EXPECT_EQ(fwd["path_model"], "chain");
      EXPECT_EQ(fwd["terminated"], "delivered");
      int64_t links = 0;
      for (size_t k = 0; k < fwd["hops"].size(); ++k) {
        const njson& hop = fwd["hops"][k];
        const std::string rid = hop["router_id"];
        const int r = std::stoi(rid.substr(rid.rfind('.') + 1));
        const njson table = FrrRoutes(r);
        const njson& route = table[fmt::format("198.18.0.{}/32", d)];
        // The metric is what remains from this router to the destination, not what has been spent
        // so far, so it is compared with the table of the hop and not of the source.
        EXPECT_EQ(hop["route_metric"], route["cost"]) << "at r" << r;
        // At the destination the loopback is its own interface, hence "C" whatever its OSPF table
        // calls it.
        EXPECT_EQ(hop["route_type"], r == d ? "C" : (route["routeType"] == "N IA" ? "O IA" : "O")) << "at r" << r;
        if (k + 1 < fwd["hops"].size()) {
          const std::string via = route["nexthops"][0].value("ip", "");
          const std::string next = fwd["hops"][k + 1]["router_id"];
          EXPECT_EQ(next, "198.18.0." + via.substr(via.rfind('.') + 1)) << "frr's next hop at r" << r;
        }
        // The source is left out because no link was crossed to reach it: a path of three hops
        // adds up two costs.
        if (k > 0) links += hop["cost"].get<int64_t>();
      }
      EXPECT_EQ(fwd["traversed_cost"], links);
      // The total is the source's own route cost, while the links are what the hops really cross.
      // Where an inter-area choice on the way makes the two differ, the answer has to explain it;
      // where they agree, it must carry no caveat.
      if (links != fwd["total_cost"].get<int64_t>()) {
        EXPECT_NE(fwd.value("caveat", "").find("RFC 2328 §16.2"), std::string::npos) << fwd.dump();
      }
      else
        EXPECT_EQ(fwd.value("caveat", ""), "");
      EXPECT_EQ(body["path_kind"], "igp");
      EXPECT_EQ(body["protocol"], "ospfv2");
      EXPECT_EQ(body["address_family"], "ipv4");
      EXPECT_FALSE(body.contains("source_view")) << "no explanations asked";
    }
  }

  // An inter-area prefix: every router's own route to the connected network.
  {
    auto [status, body] =
        Get(fmt::format("network_id={}&source={}&prefix=198.18.34.0/24&dest_addr=198.18.34.9", net, dev[1]));
    ASSERT_EQ(status, 200) << body.dump();
    const njson& fwd = body["forward_path"];
    EXPECT_EQ(fwd["path_model"], "chain") << fwd.dump();
    EXPECT_EQ(fwd["terminated"], "delivered_prefix");
    EXPECT_EQ(RouterIDs(fwd), (std::vector<std::string>{"198.18.0.1", "198.18.0.2", "198.18.0.3"}));
    // Stops before the last hop, which is connected to the network and checked separately. Index k
    // stands for router k + 1 only because the path is r1, r2, r3, as compared just above.
    for (size_t k = 0; k + 1 < fwd["hops"].size(); ++k) {
      const njson table = FrrRoutes(static_cast<int>(k) + 1);
      EXPECT_EQ(fwd["hops"][k]["route_metric"], table["198.18.34.0/24"]["cost"]) << "at r" << k + 1;
    }
    EXPECT_EQ(fwd["hops"][2]["route_type"], "C");
    EXPECT_EQ(fwd["ecmp_count"], 1);
  }

  const njson frr1 = FrrRoutes(1);
  // frr's external route: type 2 with its external metric, through the ASBR.
  std::string ext_prefix;
  // Finds the prefix by its route type so that none is written here; if there are several, the
  // last in key order is used.
  for (const auto& [p, r] : frr1.items())
    if (r.value("routeType", "") == "N E2") ext_prefix = p;
  ASSERT_FALSE(ext_prefix.empty());
  {
    auto [status, body] = Get(fmt::format("network_id={}&source={}&prefix={}", net, dev[1], ext_prefix));
    ASSERT_EQ(status, 200) << body.dump();
    const njson& fwd = body["forward_path"];
    EXPECT_EQ(fwd["route_type"], "E2");
    // A type 2 metric stands alone: the total is the external metric, and frr's "cost", the
    // internal distance to the ASBR, shows up only in the area segments.
    EXPECT_EQ(fwd["total_cost"], frr1[ext_prefix]["type2cost"]);
    EXPECT_EQ(SegmentCost(fwd), frr1[ext_prefix]["cost"].get<int64_t>()) << "frr's cost to the ASBR";
    EXPECT_EQ(fwd["role"], "asbr");
    EXPECT_EQ(fwd["external_route"]["metric_type"], 2);
    EXPECT_EQ(fwd["external_route"]["prefix"], ext_prefix);
    EXPECT_EQ(RouterIDs(fwd).back(), fwd["external_route"]["adv_router"]) << "the path ends at the ASBR";
    EXPECT_EQ(body["ad_value"], 110);
    EXPECT_EQ(body["source"], "ospfv2");
    EXPECT_TRUE(body["reverse_path"].is_null());
    EXPECT_FALSE(body.contains("path_kind"));
  }
  // A network of the source's own interface is connected, whatever else offers it.
  {
    auto [status, body] = Get(fmt::format("network_id={}&source={}&prefix=198.18.12.0/24", net, dev[1]));
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["forward_path"]["route_type"], "C");
    // frr lists the network in its OSPF table as well, and its cost there is still the one
    // expected, although the route is connected, has distance 0 and the source as its only hop.
    EXPECT_EQ(body["forward_path"]["total_cost"], frr1["198.18.12.0/24"]["cost"]);
    EXPECT_EQ(body["forward_path"]["hops"].size(), 1u);
    EXPECT_EQ(body["ad_value"], 0);
  }
  // No route names 198.18.0.0/16; the address inside it lies in r4's loopback stub.
  {
    auto [status, body] = Get(
        fmt::format("network_id={}&source={}&prefix=198.18.0.0/16&dest_addr=198.18.0.4&explain=true", net, dev[1]));
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["matched_prefix"], "198.18.0.4/32");
    // frr runs segment routing in OSPF too, but an OSPF snapshot carries none (its
    // routers have no system ID to hang it on): the labels come from IS-IS only.
    EXPECT_EQ(body["sr_enabled"], false);
    EXPECT_EQ(body["forward_path"]["total_cost"], frr1["198.18.0.4/32"]["cost"]);
    EXPECT_EQ(RouterIDs(body["forward_path"]).back(), "198.18.0.4");
    ASSERT_FALSE(body["forward_path"]["explanation"].empty());
    EXPECT_EQ(body["forward_path"]["explanation"][0]["description"], "Longest match");
    EXPECT_EQ(body["forward_path"]["explanation"][0]["step"], 1);
    // Without the address there is nothing to retry for.
    auto [s2, plain] = Get(fmt::format("network_id={}&source={}&prefix=198.18.0.0/16", net, dev[1]));
    ASSERT_EQ(s2, 200) << plain.dump();
    EXPECT_FALSE(plain.contains("matched_prefix"));
    // A path that does not exist is still answered with 200; a total of -1 and an empty hop list
    // are what mark it.
    EXPECT_EQ(plain["forward_path"]["total_cost"], -1);
    EXPECT_TRUE(plain["forward_path"]["hops"].empty());
  }

  // Refusals: each answers its status and text and computes nothing.
  struct Case {
    std::string query;
    int status;
    // Empty where only the status is compared, as for the unreadable time in the last case.
    std::string error;
  };
  // A network and source that are valid by themselves, so that a case built on this prefix is
  // refused for what it adds or leaves out.
  const std::string s1 = "network_id=" + net + "&source=" + dev[1];
  std::vector<Case> cases = {
      {"network_id=" + net + "&destination=" + dev[2], 400, "source query parameter is required"},
      {s1, 400, "destination or prefix query parameter is required"},
      {s1 + "&destination=" + dev[2] + "&prefix=10.0.0.0/8", 400, "destination and prefix are mutually exclusive"},
      {s1 + "&prefix=10.0.0.0/8&af=ipv6", 400,
       "prefix, address family and endpoint addresses must use the same address family"},
      {s1 + "&prefix=10.0.0.0/8&af=clns", 400, "prefix is not supported with af=clns (CLNS has no prefix concept)"},
      {s1 + "&destination=" + dev[2] + "&af=IPV4", 400, "af must be one of: clns, ipv4, ipv6"},
      {s1 + "&destination=" + dev[2] + "&protocol=ospfv2&source_addr=fd00::1", 400,
       "no path possible — protocol ospfv2 carries no IPv6; select OSPFv3 or clear the IPv6 address"},
      {s1 + "&destination=" + dev[2] + "&protocol=isis", 400, "no areas match protocol isis"},
      {s1 + "&destination=" + dev[1], 400, "source and destination must be different"},
      {"network_id=" + net + "&source=00000000-0000-4000-8000-000000000000&destination=" + dev[2], 404,
       "source device not found in topology"},
      {"source=" + dev[1] + "&destination=" + dev[2], 400,
       "area_ids, area_id, pi_id, rd_id, or network_id query parameter is required"},
      {s1 + "&destination=" + dev[2] + "&at=yesterday", 400, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = Get(c.query);
    EXPECT_EQ(status, c.status) << c.query << " " << body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"].value("message", ""), c.error) << c.query;
    }
  }
}

// r2 and r3 share the level 2 area, so the route between them is "I L2". With no prefix or address
// in the query the IS-IS path is a CLNS one, identified by NETs.
TEST_F(PathFrr, ISISLevel2PathShowsFrrsNETs) {
  PublishISISLevel("isis-r1-r2.pcap", 1, "level-1:49.0001");
  PublishISISLevel("isis-r2-r3.pcap", 2, "level-2");
  PublishISISLevel("isis-r3-r4.pcap", 1, "level-1:49.0002");
  const std::string net = NetworkID();
  auto [status, body] =
      Get(fmt::format("network_id={}&source={}&destination={}&protocol=isis", net, Device(2), Device(3)));
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["address_family"], "clns");
  const njson& fwd = body["forward_path"];
  EXPECT_EQ(fwd["route_type"], "I L2");
  ASSERT_EQ(fwd["hops"].size(), 2u) << fwd.dump();
  // Pairs each hop's index with its router's number: hop 0 is r2 and hop 1 is r3.
  for (const auto& [i, router] : {std::pair{0, 2}, std::pair{1, 3}}) {
    const njson& hop = fwd["hops"][i];
    ASSERT_TRUE(hop.contains("nets")) << hop.dump();
    std::vector<std::string> nets = hop["nets"];
    // Compares the whole list, so a second NET on the hop would fail as well as a wrong one.
    EXPECT_EQ(nets, std::vector<std::string>{FrrNET(router)}) << "r" << router;
    EXPECT_FALSE(hop.value("system_id", "").empty());
    for (const char* side : {"in_interface", "out_interface"})
      if (hop.contains(side)) {
        EXPECT_FALSE(hop[side].contains("ip")) << "a CLNS path shows no IP address";
      }
  }
}

// Prefix paths over the lab's IS-IS levels towards router loopbacks: every transit hop
// carries the label frr's databases give for the destination's prefix SID (the hop's
// SRGB base plus the SID index); the router before the destination pops, as frr's
// route to the loopback there says (implicit null).
TEST_F(PathFrr, ISISPrefixPathsCarryFrrsSegmentRoutingLabels) {
  PublishISISLevel("isis-r1-r2.pcap", 1, "level-1:49.0001");
  PublishISISLevel("isis-r2-r3.pcap", 2, "level-2");
  PublishISISLevel("isis-r3-r4.pcap", 1, "level-1:49.0002");
  const std::string net = NetworkID();
  const FrrSegmentRouting frr = FrrISISSegmentRouting();
  // Every router must have given an SRGB base, since the lookup by host name further down throws
  // on a missing key.
  ASSERT_EQ(frr.srgbBase.size(), 4u);
  struct Case {
    int source, dest;
    std::vector<int> routers;
  };
  // Each case lists the routers in path order. The first two have a single transit router, which
  // pops; only r1 to r4 has one that must carry a real label.
  for (const auto& c : std::vector<Case>{{2, 4, {2, 3, 4}}, {4, 2, {4, 3, 2}}, {1, 4, {1, 2, 3, 4}}}) {
    const std::string prefix = fmt::format("198.18.0.{}/32", c.dest);
    SCOPED_TRACE(fmt::format("r{} -> {}", c.source, prefix));
    // Checked first because the index is later read with at(), which would throw instead of naming
    // the prefix.
    ASSERT_TRUE(frr.sidIndex.contains(prefix));
    auto [status, body] =
        Get(fmt::format("network_id={}&source={}&prefix={}&protocol=isis", net, Device(c.source), prefix));
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["sr_enabled"], true) << body.dump();
    const njson& hops = body["forward_path"]["hops"];
    std::vector<std::string> want;
    for (int r : c.routers) want.push_back(fmt::format("198.18.0.{}", r));
    ASSERT_EQ(RouterIDs(body["forward_path"]), want);
    std::vector<std::string> levels;
    for (const auto& seg : body["forward_path"]["area_segments"]) levels.push_back(seg.value("area_label", ""));
    // All three cases cross from r2 to r3 or back, so each path needs a level 2 segment even where
    // it starts or ends in level 1.
    EXPECT_NE(std::find(levels.begin(), levels.end(), "level-2"), levels.end()) << "r2 to r3 is level 2";
    for (size_t i = 0; i < hops.size(); ++i) {
      const int router = c.routers[i];
      SCOPED_TRACE(fmt::format("hop r{}", router));
      if (i == 0 || i + 1 == hops.size()) {
        EXPECT_FALSE(hops[i].contains("label")) << "the ends carry no label";
      } else if (i + 2 == hops.size()) {
        // Label 3 is the reserved implicit null. From r2 to r4 there are three hops, so r3 at
        // index 1 is the one that pops. The default of -1 makes an absent label fail.
        EXPECT_EQ(hops[i].value("label", -1), 3);
        EXPECT_EQ(FrrISISRouteLabel(router, prefix), "implicit-null");
      } else {
        // The base is the hop's own and the index the destination's: a base of 16000 and an index
        // of 4, say, would give 16004. On the path from r1 to r4 this is checked at r2.
        EXPECT_EQ(hops[i].value("label", -1), frr.srgbBase.at(fmt::format("r{}", router)) + frr.sidIndex.at(prefix));
      }
    }
  }
}

TEST_F(PathFrr, TwoRoutingDomainsHaveNoPath) {
  // r1 and r2 in an OSPF domain, r3 and r4 in an IS-IS domain of their own.
  PublishOSPFv2(false);
  // The domain "edge" is the point of the test: both halves are in one network and the query names
  // both ends, but no published area joins the domains.
  PublishISISLevel("isis-r3-r4.pcap", 1, "level-1:49.0002", "edge");
  const std::string net = NetworkID();
  auto [status, body] = Get(fmt::format("network_id={}&source={}&destination={}", net, Device(1), Device(4)));
  ASSERT_EQ(status, 200) << body.dump();
  for (const char* dir : {"forward_path", "reverse_path"}) {
    EXPECT_TRUE(body[dir]["hops"].empty()) << dir;
    EXPECT_EQ(body[dir]["total_cost"], -1) << dir;
    // The query does not ask for explanations, yet a path that was not found has to give one.
    EXPECT_FALSE(body[dir]["explanation"].empty()) << dir << ": the no-path answer says why";
  }
}

}  // namespace
}  // namespace lantix::api::handlers
