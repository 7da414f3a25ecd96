// The area cloud overview (live and at a past moment) and the stability report and
// change summary against a migrated database, checked against golden documents.
// LANTIX_UPDATE_GOLDEN=1 records the golden files anew.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/bus/json.h"
#include "internal/store/postgres/routes_test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Fixed IDs, so the golden documents are stable: 0a.. areas, 0d.. devices, 0f.. instances.
std::string ID(char kind, int n) { return fmt::format("00000000-0000-4000-8000-0{}{:010d}", kind, n); }

// Built from the source directory, so the result does not depend on where the test runs, and
// recording writes straight into the source tree.
std::filesystem::path GoldenPath(const std::string& name) {
  return std::filesystem::path(testutil::SourceDir()) / "testdata" / "reports" / name;
}

void CompareGolden(const std::string& name, const nlohmann::ordered_json& got) {
  // The comparison is on text: key order, indentation and the final newline all count. The ordered
  // JSON type keeps keys in the order the serializer wrote them.
  const std::string text = got.dump(2) + "\n";
  if (testutil::UpdateGolden()) {
    // The temporary stream is closed at the end of the statement, which flushes the file. Binary
    // mode here and in the read below prevents newline translation.
    std::ofstream(GoldenPath(name), std::ios::binary) << text;
    return;
  }
  std::ifstream in(GoldenPath(name), std::ios::binary);
  // A fatal assertion leaves only this helper; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(in.good()) << "missing golden file " << GoldenPath(name);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name;
}

// The helpers insert rows under fixed IDs and remember what TearDown has to delete. Rows left
// behind would meet the same IDs again in the next test or run, so a helper that adds a new kind
// of top-level row needs its own cleanup.
class ReportsTest : public RoutesFixture {
 protected:
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, so the store may not exist.
    // Results of the deletes are ignored, so that one failure does not stop the remaining ones.
    // Rows that refer to areas go first, the networks the areas were created under last.
    if (store_) {
      auto bg = Context::Background();
      (void)store_->Exec(bg, "DELETE FROM alert_instance WHERE area_id = ANY($1::uuid[])", Args(areas_));
      (void)store_->Exec(bg, "DELETE FROM topology_incident WHERE area_id = ANY($1::uuid[])", Args(areas_));
      (void)store_->Exec(bg, "DELETE FROM topology_event WHERE area_id = ANY($1::uuid[])", Args(areas_));
      (void)store_->Exec(bg, "DELETE FROM topology_snapshot WHERE area_id = ANY($1::uuid[])", Args(areas_));
      (void)store_->Exec(bg, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(devices_));
      (void)store_->Exec(bg, "DELETE FROM collector_config WHERE id = ANY($1::uuid[])", Args(collectors_));
      (void)store_->Exec(bg, "DELETE FROM network WHERE id = ANY($1::uuid[])", Args(networks_));
    }
    // Comes last because the deletes above still use store_.
    RoutesFixture::TearDown();
  }

  // ASSERT_TRUE needs a void function, and on failure it ends only this helper. The statement is
  // put in the message because many helpers share this path.
  void Exec(std::string_view sql, const Args& args) {
    auto tag = store_->Exec(bg_, sql, args);
    ASSERT_TRUE(tag) << sql << ": " << tag.error().message();
  }

  // Builds the chain network, autonomous system, routing domain, instance, where each row needs
  // the ID of the one before. Only the network is recorded for cleanup. Its name is made unique,
  // while the instance ID is fixed: n = 1 gives 00000000-0000-4000-8000-0f0000000001.
  std::string Instance(int n, const std::string& protocol, const std::string& family) {
    std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(Unique("cloud-net")));
    networks_.push_back(net);
    std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text",
                         Args(net));
    std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'core') RETURNING id::text",
                         Args(as));
    return One("INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id, address_family) "
               "VALUES ($1::uuid, $2::uuid, $3, '7', $4) RETURNING id::text",
               Args(ID('f', n), rd, protocol, family));
  }

  std::string Area(int n, const std::string& instance, const std::string& label, const std::string& name = "") {
    areas_.push_back(One("INSERT INTO area (id, protocol_instance_id, area_id, name, area_type) "
                         "VALUES ($1::uuid, $2::uuid, $3, NULLIF($4, ''), 'normal') RETURNING id::text",
                         Args(ID('a', n), instance, label, name)));
    return areas_.back();
  }

  std::string Device(int n, bool ospf_abr = false, bool asbr = false, bool l1l2 = false, std::string host = "") {
    // The number also becomes the last octet of the router ID, so it must stay within 0 to 255 and
    // be unique among a test's devices.
    devices_.push_back(One("INSERT INTO device (id, router_id, hostname, is_ospf_abr, is_asbr, is_isis_l1l2) "
                           "VALUES ($1::uuid, $2::inet, NULLIF($3, ''), $4, $5, $6) RETURNING id::text",
                           Args(ID('d', n), fmt::format("192.0.2.{}", n), host, ospf_abr, asbr, l1l2)));
    return devices_.back();
  }

  void Member(const std::string& device, const std::string& area) {
    Exec("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)", Args(device, area));
  }

  // `total` links of `type` from `src` in the area, the first `down` of them down.
  void Links(const std::string& area, const std::string& src, const std::string& dst, int total, int down,
             const std::string& type = "point-to-point") {
    // With total = 40 and down = 3, rows 1 to 3 are down and 4 to 40 are up. The segment key joins
    // type and row number, so "virtual-link1" and "point-to-point1" stay distinct within one area.
    Exec("INSERT INTO link (source_device_id, destination_device_id, link_type, state, area_id, segment_key) "
         "SELECT $1::uuid, $2::uuid, $3, CASE WHEN i <= $4 THEN 'down' ELSE 'up' END, $5::uuid, $6 || i "
         "FROM generate_series(1, $7) i",
         Args(src, dst, type, down, area, type, total));
  }

  void Alert(const std::string& area, const std::string& severity, const std::string& status,
             const std::string& fired = "now()", const std::string& resolved = "") {
    // The two times are SQL expressions such as "now() - interval '1 hour'", so they are formatted
    // into the statement; as parameters they would be taken as values and not evaluated. An empty
    // resolved time becomes a literal NULL.
    Exec(fmt::format("INSERT INTO alert_instance (rule_id, area_id, severity, status, summary, entity_key, fired_at, "
                     "resolved_at) VALUES ('a0000000-0000-0000-0000-000000000001', $1::uuid, $2, $3, 's', $4, {}, {})",
                     fired, resolved.empty() ? "NULL" : resolved),
         Args(area, severity, status, Unique("entity")));
  }

  void Incident(const std::string& area, const std::string& severity, const std::string& status,
                const std::string& first = "now()", const std::string& resolved = "") {
    // The first time is used twice, so the incident's first and last event coincide. As with
    // alerts, the times are SQL text and not parameters.
    Exec(fmt::format("INSERT INTO topology_incident (area_id, status, severity, root_cause_type, summary, "
                     "first_event_at, last_event_at, resolved_at) VALUES ($1::uuid, $2, $3, 'link_down', 's', {0}, {0}, {1})",
                     first, resolved.empty() ? "NULL" : resolved),
         Args(area, status, severity));
  }

  void Truncated(const std::string& area) {
    // The coverage row that carries the flag refers to a collector, so one is created first and
    // recorded for TearDown.
    collectors_.push_back(One("INSERT INTO collector_config (name, config, area_id) VALUES ($1, '{}'::jsonb, $2::uuid) "
                              "RETURNING id::text",
                              Args(Unique("cloud-collector"), area)));
    Exec("INSERT INTO collector_area_coverage (collector_config_id, area_id, lsdb_truncated) "
         "VALUES ($1::uuid, $2::uuid, true)",
         Args(collectors_.back(), area));
  }

  // A snapshot of the area's graph, stored and then moved back to `at_sql`.
  void Snapshot(const std::string& area, const std::string& at_sql, const TopologyGraph& g) {
    // The hash is derived from area and time expression so that the UPDATE below can find this
    // very row again. The shift by one bit keeps the value non-negative as int64_t.
    TopologySnapshot s;
    s.AreaID = area;
    s.TopologyHash = static_cast<int64_t>(std::hash<std::string>{}(area + at_sql) >> 1);
    s.TopologyData = g;
    ASSERT_TRUE(store_->InsertTopologySnapshot(bg_, s));
    Exec("UPDATE topology_snapshot SET snapshot_time = " + at_sql + " WHERE area_id = $1::uuid AND topology_hash = $2",
         Args(area, s.TopologyHash));
  }

  // Uses the same ID and router ID as Device(n), so a device in a stored graph and its row in the
  // database are recognisably the same.
  static store::Device GraphDevice(int n, bool ospf_abr = false, bool asbr = false) {
    store::Device d;
    d.ID = ID('d', n);
    d.RouterID = fmt::format("192.0.2.{}", n);
    d.IsOSPFABR = ospf_abr;
    d.IsASBR = asbr;
    return d;
  }
  // Only the source, type and state are filled in; the other end stays empty.
  static store::Link GraphLink(int src, const std::string& type, const std::string& state) {
    store::Link l;
    l.SourceDeviceID = ID('d', src);
    l.LinkType = type;
    l.State = state;
    return l;
  }

  // Takes the time from the database clock, the one that also evaluates now() in the inserted
  // rows; the test machine's clock could differ from it. A function with a return value cannot use
  // ASSERT, so on failure it records the error and returns a zero time.
  Time DBTime(const std::string& expr) {
    Time t{};
    auto rows = store_->QueryRow(bg_, "SELECT " + expr, Args());
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      EXPECT_TRUE(rows->Scan(t));
    }
    return t;
  }

  // Filled by the helpers and read by TearDown; a row whose ID is missing here is not deleted
  // directly.
  std::vector<std::string> areas_, devices_, networks_, collectors_;
};

// Backbone, three OSPF areas with ABRs between them, a virtual link through area 2,
// an IS-IS instance, alerts and incidents of every kind.
class AreaCloudTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only to this point, so it has to be
    // checked before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ospf_ = Instance(1, "ospfv2", "ipv4");
    isis_ = Instance(2, "isis", "multi");
    bb_ = Area(0, ospf_, "0.0.0.0", "backbone");
    a1_ = Area(1, ospf_, "0.0.0.1");
    a2_ = Area(2, ospf_, "0.0.0.2");
    a3_ = Area(3, ospf_, "0.0.0.3");   // only an info alert
    a4_ = Area(4, ospf_, "0.0.0.4");   // one device, truncated database
    a5_ = Area(5, ospf_, "0.0.0.5");   // nothing at all
    l1_ = Area(6, isis_, "49.0001");
    d1_ = Device(1, true, true, false, "edge-1");  // BB + A1: abr+asbr
    d2_ = Device(2, true);                         // BB + A1 + A2: abr
    d3_ = Device(3);                               // A2, virtual link end
    d4_ = Device(4, false, false, true);           // A1 and IS-IS: no ABR (two instances)
    d5_ = Device(5, false, true);                  // A4
    Member(d1_, bb_); Member(d1_, a1_);
    Member(d2_, bb_); Member(d2_, a1_); Member(d2_, a2_);
    Member(d3_, a2_);
    Member(d4_, a1_); Member(d4_, l1_);
    Member(d5_, a4_);
    // The down counts sit around the health thresholds: 3 of 40 is 7.5 percent and gives a
    // warning, whereas 3 of only 5 is critical.
    Links(bb_, d1_, d2_, 40, 3);                 // 3 of 40 down: warning
    Links(a1_, d1_, d4_, 5, 3);                  // 3 of 5 down: critical
    Links(a2_, d2_, d3_, 2, 1);                  // 1 of 2 down: warning
    Links(a2_, d3_, d2_, 1, 0, "virtual-link");  // transit area 2
    Links(a1_, d4_, d1_, 2, 0, "stub");          // not counted
    // Active and resolved entries are mixed on purpose. Area 2 has one alert that is still open
    // beside one already resolved, and its only incident ended an hour ago.
    Alert(a3_, "info", "firing");
    Alert(a2_, "warning", "acknowledged");
    Alert(a2_, "critical", "resolved", "now() - interval '1 hour'", "now()");
    Alert(l1_, "critical", "firing");
    Incident(bb_, "warning", "active");
    Incident(a2_, "critical", "resolved", "now() - interval '2 hours'", "now() - interval '1 hour'");
    Incident(a1_, "critical", "acknowledged");
    Truncated(a4_);
  }

  std::string ospf_, isis_, bb_, a1_, a2_, a3_, a4_, a5_, l1_, d1_, d2_, d3_, d4_, d5_;
};

TEST_F(AreaCloudTest, LiveOverviewMatchesGolden) {
  // The last argument leaves out areas with nothing to show. The size check further down pins this
  // to exactly one area, so area 3 with its single info alert and area 4 with its single device
  // both stay in.
  auto ov = store_->GetAreaCloudOverview(bg_, {ospf_, isis_}, false);
  ASSERT_TRUE(ov) << ov.error().message();
  nlohmann::ordered_json j = *ov;
  CompareGolden("area_cloud_live.json", j);

  // The same with empty areas: area 5 appears, healthy.
  auto all = store_->GetAreaCloudOverview(bg_, {ospf_, isis_}, true);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->Areas.size(), ov->Areas.size() + 1);
  // Looked up by ID so that the check does not depend on where the empty area is sorted.
  auto it = std::find_if(all->Areas.begin(), all->Areas.end(), [&](const auto& e) { return e.AreaID == a5_; });
  ASSERT_NE(it, all->Areas.end());
  EXPECT_EQ(it->Health, "healthy");
  EXPECT_EQ(it->DeviceCount, 0);
}

TEST_F(AreaCloudTest, PastOverviewMatchesGolden) {
  // An hour ago: backbone and area 1 had snapshots before it, area 2 only after.
  const Time at = DBTime("now() - interval '1 hour'");
  // These graphs differ from the current rows on purpose: the backbone has 1 of 2 links down here
  // but 3 of 40 in the link table, so an overview that read live data would not match.
  TopologyGraph bb;
  bb.Devices = {GraphDevice(1, true, true), GraphDevice(2, true)};
  bb.Links = {GraphLink(1, "point-to-point", "up"), GraphLink(2, "point-to-point", "down")};
  TopologyGraph a1;
  a1.Devices = {GraphDevice(1, true, true), GraphDevice(2, true), GraphDevice(4)};
  a1.Links = {GraphLink(1, "transit", "down"), GraphLink(4, "virtual-link", "up"), GraphLink(4, "virtual-link", "up"),
              GraphLink(2, "stub", "down")};
  TopologyGraph a2;
  a2.Devices = {GraphDevice(2, true), GraphDevice(3)};
  // The moment asked for is 60 minutes ago. Snapshots from 90 and 120 minutes ago lie before it
  // and can be used; the one from 30 minutes ago lies after it, so area 2 has no graph at that
  // moment.
  Snapshot(bb_, "now() - interval '90 minutes'", bb);
  Snapshot(a1_, "now() - interval '2 hours'", a1);
  Snapshot(a2_, "now() - interval '30 minutes'", a2);
  // At the moment: an alert resolved exactly then no longer counts, one fired exactly
  // then does; an incident open then counts although it is resolved now.
  Exec("INSERT INTO alert_instance (rule_id, area_id, severity, status, summary, entity_key, fired_at, resolved_at) "
       "VALUES ('a0000000-0000-0000-0000-000000000001', $1::uuid, 'critical', 'resolved', 's', 'e1', "
       "$2::timestamptz - interval '5 minutes', $2::timestamptz), "
       "('a0000000-0000-0000-0000-000000000001', $1::uuid, 'warning', 'resolved', 's', 'e2', $2::timestamptz, now())",
       Args(a3_, at));
  // Open from 180 to 10 minutes ago, so it covers both moments queried below. The fixture's own
  // incident in area 2 ran from 120 to 60 minutes before SetUp, so it had already ended by the
  // first moment and not yet begun at the second.
  Incident(a2_, "critical", "resolved", "now() - interval '3 hours'", "now() - interval '10 minutes'");

  auto ov = store_->GetAreaCloudOverviewAt(bg_, {ospf_, isis_}, at, false);
  ASSERT_TRUE(ov) << ov.error().message();
  nlohmann::ordered_json j = *ov;
  CompareGolden("area_cloud_at.json", j);

  // Before any snapshot, only the alerts and incidents open then are left.
  auto early = store_->GetAreaCloudOverviewAt(bg_, {ospf_, isis_}, DBTime("now() - interval '150 minutes'"), false);
  // At 150 minutes ago the oldest snapshot, from 120 minutes ago, does not exist yet, and of all
  // alerts and incidents only the one from 180 minutes ago is open.
  ASSERT_TRUE(early) << early.error().message();
  // The device table still holds area border routers; the empty list shows that a past overview
  // does not fall back on them.
  EXPECT_TRUE(early->ABRs.empty());
  ASSERT_EQ(early->Areas.size(), 1u);
  EXPECT_EQ(early->Areas[0].AreaID, a2_);
  EXPECT_EQ(early->Areas[0].DeviceCount, 0);
  EXPECT_EQ(early->Areas[0].ActiveIncidents, 1);  // the one first seen 3 hours ago
  // With no devices or links, the critical incident alone decides the health.
  EXPECT_EQ(early->Areas[0].Health, "critical");
}

TEST_F(AreaCloudTest, EmptyScopesGiveThreeEmptyLists) {
  const std::string empty_instance = Instance(3, "ospfv3", "ipv6");
  // Two ways to be empty: no instance asked for, and an instance that has no areas. Both are run
  // live and in the past, with empty areas included, so an empty list cannot come from the filter.
  for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{empty_instance}}) {
    for (bool past : {false, true}) {
      auto ov = past ? store_->GetAreaCloudOverviewAt(bg_, ids, Now(), true) : store_->GetAreaCloudOverview(bg_, ids, true);
      ASSERT_TRUE(ov) << ov.error().message();
      // Compared as literal text so that an empty list written as null, or a changed key order, is
      // noticed.
      EXPECT_EQ(nlohmann::ordered_json(*ov).dump(), R"({"areas":[],"abrs":[],"edges":[]})");
    }
  }
}

// A plain TEST without the fixture: these rules are pure functions and need no database.
TEST(AreaCloudRules, HealthThresholdsAndRoles) {
  struct Case {
    // The incident counts stand critical before warning, the reverse of the alert counts, in the
    // order AreaCloudHealth takes them.
    int64_t links, down, info, warning, critical, inc_critical, inc_warning;
    bool truncated;
    const char* want;
  };
  // The link cases bracket both thresholds. Below 40 links, 3 down is critical (5 and 39 links)
  // and 2 is a warning. From 40 links on, a tenth is needed: 4 of 40 and 5 of 50 are critical, 3
  // of 40 and 4 of 50 only warnings. Info alerts alone, even 7, leave an area healthy.
  const Case cases[] = {
      {5, 2, 0, 0, 0, 0, 0, false, "warning"},   {5, 3, 0, 0, 0, 0, 0, false, "critical"},
      {40, 4, 0, 0, 0, 0, 0, false, "critical"}, {40, 3, 0, 0, 0, 0, 0, false, "warning"},
      {50, 4, 0, 0, 0, 0, 0, false, "warning"},  {50, 5, 0, 0, 0, 0, 0, false, "critical"},
      {39, 3, 0, 0, 0, 0, 0, false, "critical"}, {0, 0, 0, 0, 1, 0, 0, false, "critical"},
      {10, 0, 0, 0, 0, 1, 0, false, "critical"}, {0, 0, 7, 0, 0, 0, 0, false, "healthy"},
      {0, 0, 0, 0, 0, 0, 0, true, "warning"},    {0, 0, 0, 1, 0, 0, 0, false, "warning"},
      {0, 0, 0, 0, 0, 0, 2, false, "warning"},   {12, 0, 0, 0, 0, 0, 0, false, "healthy"},
  };
  for (const auto& c : cases) {
    AreaCloudEntry e;
    e.LinkCountTotal = c.links;
    e.LinkCountDown = c.down;
    e.ActiveAlerts = {c.info, c.warning, c.critical};
    e.Flags.LSDBTruncated = c.truncated;
    EXPECT_EQ(AreaCloudHealth(e, c.inc_critical, c.inc_warning), c.want)
        << c.down << "/" << c.links << " alerts " << c.info << "/" << c.warning << "/" << c.critical;
  }
  // The arguments are ASBR, ABR and L1/L2, in that order. The cases fix the precedence: ASBR wins
  // over L1/L2, and a device with no flag at all still counts as "abr".
  EXPECT_EQ(AreaCloudRole(true, true, false), "abr+asbr");
  EXPECT_EQ(AreaCloudRole(true, false, true), "asbr");
  EXPECT_EQ(AreaCloudRole(false, false, true), "l1l2");
  EXPECT_EQ(AreaCloudRole(false, true, false), "abr");
  EXPECT_EQ(AreaCloudRole(false, false, false), "abr");

  // Two devices between A and B make one edge of two; a device in A, B, C makes three.
  AreaCloudABR x{.DeviceID = "x", .AreaIDs = {"a", "b", "c"}};
  AreaCloudABR y{.DeviceID = "y", .AreaIDs = {"a", "b"}};
  // Device x lies in three areas and so joins three pairs: ab, ac and bc. Device y adds itself to
  // ab only, which makes that edge's count 2.
  auto edges = computeABREdges({x, y});
  ASSERT_EQ(edges.size(), 3u);
  // Joining the two names checks the direction as well: "ab" passes and "ba" would not. The
  // indices also fix the order of the edges.
  EXPECT_EQ(edges[0].FromAreaID + edges[0].ToAreaID, "ab");
  EXPECT_EQ(edges[0].ABRDeviceIDs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(edges[0].ABRCount, 2);
  EXPECT_EQ(edges[1].FromAreaID + edges[1].ToAreaID, "ac");
  EXPECT_EQ(edges[2].FromAreaID + edges[2].ToAreaID, "bc");
  EXPECT_EQ(edges[2].Kind, "abr");
}

// ---- stability report and change summary ----

class StabilityTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Numbers from 11 up keep these fixed IDs apart from those of AreaCloudTest.
    const std::string pi = Instance(11, "ospfv2", "ipv4");
    a_ = Area(11, pi, "0.0.0.1");
    b_ = Area(12, pi, "0.0.0.2");
    // Read once and then used both to place events and as the query's start, so an offset of zero
    // falls exactly on the boundary however long the test takes.
    since_ = DBTime("now() - interval '1 day'");
  }

  // One event `offset_sql` after the window start.
  void Event(const std::string& area, const std::string& type, const std::string& entity, const std::string& router,
             const std::string& offset_sql, const std::string& detail = "{}") {
    // The offset is an SQL interval and goes in as text. An empty entity or router is stored as
    // NULL, which keeps the event out of the flapping-link or unstable-router query while it still
    // counts in the totals.
    Exec(fmt::format("INSERT INTO topology_event (event_time, area_id, event_type, entity_type, entity_id, router_id, "
                     "detail) VALUES ($1::timestamptz + {}, $2::uuid, $3, 'link', NULLIF($4, '')::uuid, "
                     "NULLIF($5, ''), $6::jsonb)",
                     offset_sql),
         Args(since_, area, type, entity, router, detail));
  }

  std::string a_, b_;
  Time since_{};
};

TEST_F(StabilityTest, ReportFixtureMatchesGolden) {
  // Link L1 exists with interfaces on devices 21 and 22; it flaps 4 times.
  const std::string d21 = Device(21), d22 = Device(22);
  // The report finds a link's routers through its interfaces and not through the link's own device
  // columns, so both ends need one.
  const std::string i21 = One("INSERT INTO interface (device_id, name) VALUES ($1::uuid, 'e0') RETURNING id::text", Args(d21));
  const std::string i22 = One("INSERT INTO interface (device_id, name) VALUES ($1::uuid, 'e0') RETURNING id::text", Args(d22));
  const std::string l1 = ID('c', 1);
  Exec("INSERT INTO link (id, source_device_id, destination_device_id, source_interface_id, destination_interface_id, "
       "link_type, area_id) VALUES ($1::uuid, $2::uuid, $3::uuid, $4::uuid, $5::uuid, 'point-to-point', $6::uuid)",
       Args(l1, d21, d22, i21, i22, a_));
  // The two types alternate and count together: four events, the first 60 and the last 240 seconds
  // after the start.
  for (int i = 0; i < 4; ++i) Event(a_, i % 2 ? "link_added" : "link_state_changed", l1, "", fmt::format("interval '{} minutes'", i + 1));
  // Link L2 is gone; 3 link events, its pair from the earliest event's detail.
  const std::string l2 = ID('c', 2);
  // The events are inserted out of time order, at 30, 20 and 40 minutes, so first and last must
  // come from the times and not from the order of insertion.
  Event(a_, "link_removed", l2, "", "interval '30 minutes'", R"({"router_a":"192.0.2.31","router_b":"192.0.2.32"})");
  Event(a_, "link_added", l2, "", "interval '20 minutes'", R"({"router_a":"192.0.2.33"})");
  Event(a_, "link_state_changed", l2, "", "interval '40 minutes'");
  // Not counted, so the link stays at 3 changes with its first event at 20 minutes. The detail
  // lookup does pick this event, and its empty detail leaves both router IDs empty.
  Event(a_, "device_added", l2, "", "interval '10 minutes'");  // not a link event, but the earliest of any type
  // Link L4 is gone too; its earliest event names both ends.
  const std::string l4 = ID('c', 4);
  Event(a_, "link_state_changed", l4, "", "interval '50 minutes'", R"({"router_a":"192.0.2.51","router_b":"192.0.2.52"})");
  Event(a_, "link_state_changed", l4, "", "interval '51 minutes'", R"({"router_a":"192.0.2.53"})");
  // Brings this link to 5 events. The flapping links then have 5, 4 and 3, all different, so their
  // order in the golden file is fixed.
  for (int i = 0; i < 3; ++i) Event(a_, "link_state_changed", l4, "", fmt::format("interval '{} minutes'", 52 + i));
  // Link L3: exactly 2 link events (not flapping); one event just before the window.
  const std::string l3 = ID('c', 3);
  Event(b_, "link_state_changed", l3, "", "interval '1 minute'");
  Event(b_, "link_state_changed", l3, "", "interval '2 minutes'");
  // If this event were counted, the link would reach 3 and be listed as flapping.
  Event(b_, "link_state_changed", l3, "", "interval '-1 second'");
  // Router R1: 10 events of three types (unstable); R2: 9 (not); one event exactly at the start.
  for (int i = 0; i < 5; ++i) Event(b_, "adjacency_changed", "", "192.0.2.41", fmt::format("interval '{} hours'", i + 1));
  for (int i = 0; i < 3; ++i) Event(b_, "lsa_flushed", "", "192.0.2.41", fmt::format("interval '{} hours 30 minutes'", i + 1));
  // Lies exactly on the inclusive start. Without it the router would have 9 events and drop out of
  // the list.
  Event(b_, "device_removed", "", "192.0.2.41", "interval '0 seconds'");
  // The tenth event is in the other area: 5 + 3 + 2 is reached only if a router's events are added
  // up across areas.
  Event(a_, "device_removed", "", "192.0.2.41", "interval '7 hours'");
  for (int i = 0; i < 9; ++i) Event(b_, "adjacency_changed", "", "192.0.2.42", fmt::format("interval '{} minutes'", i + 3));

  // Expected totals: area a has 14 events, 12 of them link events, and area b has 20, 2 of them
  // link events, which makes 34 in all.
  auto report = store_->GetStabilityReport(bg_, {a_, b_}, since_);
  ASSERT_TRUE(report) << report.error().message();
  nlohmann::ordered_json j = *report;
  // Times relative to the window start, so the document does not depend on the clock.
  auto rel = [&](nlohmann::ordered_json& t) {
    // Replaces the timestamp in the JSON by whole seconds since the window start; an event at 7
    // hours becomes 25200.
    const Time v = t.get<Time>();
    t = std::chrono::duration_cast<std::chrono::seconds>(v - since_).count();
  };
  for (auto& l : j["flapping_links"]) {
    rel(l["first_event"]);
    rel(l["last_event"]);
  }
  for (auto& d : j["unstable_devices"]) {
    rel(d["first_event"]);
    rel(d["last_event"]);
  }
  CompareGolden("stability_report.json", j);
  int64_t sum = 0;
  // The per-type counts must add up to the router's total, here 5 + 3 + 2 = 10. Using at() makes
  // an empty list throw instead of reading past its end.
  for (const auto& [type, n] : report->UnstableDevices.at(0).Breakdown) sum += n;
  EXPECT_EQ(sum, report->UnstableDevices[0].EventCount);

  // Covers the same 34 events by type: 14 adjacency_changed, 10 link_state_changed, 3 link_added,
  // 3 lsa_flushed, 2 device_removed, 1 link_removed and 1 device_added.
  auto summary = store_->GetChangeSummary(bg_, {a_, b_}, since_);
  ASSERT_TRUE(summary) << summary.error().message();
  CompareGolden("change_summary.json", nlohmann::ordered_json(*summary));

  // Nothing in the window: present, empty lists; no areas: no lists and no query.
  auto quiet = store_->GetStabilityReport(bg_, {a_}, DBTime("now() + interval '1 day'"));
  ASSERT_TRUE(quiet) << quiet.error().message();
  // The per-area counts are absent from the text altogether when there are none, unlike the two
  // lists, which are written as [].
  EXPECT_EQ(nlohmann::ordered_json(*quiet).dump(), R"({"flapping_links":[],"unstable_devices":[],"total_events":0})");
  auto none = store_->GetStabilityReport(bg_, {}, since_);
  ASSERT_TRUE(none);
  EXPECT_EQ(nlohmann::ordered_json(*none).dump(), R"({"flapping_links":null,"unstable_devices":null,"total_events":0})");
  auto empty_summary = store_->GetChangeSummary(bg_, {a_}, DBTime("now() + interval '1 day'"));
  ASSERT_TRUE(empty_summary);
  // Without events the counts are an empty object, not null.
  EXPECT_EQ(nlohmann::ordered_json(*empty_summary).dump(), R"({"counts":{},"total":0})");
}

}  // namespace
}  // namespace lantix::store::postgres
