/*
 * Runs the store's diagnostic queries against rows the tests insert themselves and compares the
 * answers closely, often down to order and message text. The fixture adds short helpers on top of
 * RoutesFixture for memberships, interfaces, stub prefixes, external routes and links. Data is
 * built from the outside in: areas first, then devices joined to them, then the rows that refer to
 * both. IDs and router IDs arise at run time, so expected values are put together from what the
 * helpers return. Several tests also pass an empty scope or a malformed ID, to pin down that these
 * give an empty answer and a prefixed error.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::RoutesFixture;

// Helpers that create a row the tests refer to later return its ID as text. A failed ASSERT in one
// of the void helpers leaves only that helper: the test is marked as failed but runs on.
class DiagnosticsTest : public RoutesFixture {
 protected:
  void Join(const std::string& device, const std::vector<std::string>& areas) {
    for (const auto& a : areas) {
      ASSERT_TRUE(store_->Exec(bg_,
                               "INSERT INTO device_area_membership (device_id, area_id) "
                               "VALUES ($1::uuid, $2::uuid)",
                               Args(device, a)));
    }
  }
  // A column name cannot be a bound parameter, so the assignment is spliced into the statement
  // while the device ID stays bound.
  void Set(const std::string& device, const std::string& assignment) {
    // The assignments are the test's own fixed texts.
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET " + assignment + " WHERE id = $1::uuid", Args(device)));
  }
  // An empty assignment skips the update, as "SET" with nothing after it is not valid SQL. The
  // device then keeps the flags and the missing hostname it was created with.
  std::string Member(const std::vector<std::string>& areas, const std::string& assignment = "") {
    const std::string d = NewDevice();
    Join(d, areas);
    if (!assignment.empty()) Set(d, assignment);
    return d;
  }
  // host() drops the mask, which gives the same text form as the queries that select
  // host(d.router_id).
  std::string RouterID(const std::string& device) {
    return One("SELECT host(router_id) FROM device WHERE id = $1::uuid", Args(device));
  }
  // Empty name, link type and peer are stored as NULL, not as empty text. The passive check
  // depends on this, as it looks for peer_id IS NULL. The defaults describe an interface that
  // counts as a candidate.
  void Port(const std::string& device, const std::string& area, const std::string& ip,
            const std::string& name = "", const std::string& link_type = "point-to-point",
            const std::string& peer = "") {
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO interface (device_id, area_id, ip_address, if_name, link_type, peer_id) "
                             "VALUES ($1::uuid, $2::uuid, $3::inet, NULLIF($4, ''), NULLIF($5, ''), "
                             "NULLIF($6, '')::inet)",
                             Args(device, area, ip, name, link_type, peer)));
  }
  void Stub(const std::string& device, const std::string& area, const std::string& prefix) {
    StubNetwork s;
    s.DeviceID = device;
    s.AreaID = area;
    s.Network = prefix;
    ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  }
  // The row is selected from the device, so adv_router is that device's own router ID and the two
  // cannot disagree. The forwarding address is left out, and the evidence test later expects it as
  // nullopt.
  std::string External(const std::string& device, const std::string& area, const std::string& prefix,
                       int metric_type, int metric, int tag = 0, bool nssa = false) {
    return One(
        "INSERT INTO external_route (network, adv_router, device_id, metric_type, metric, tag, "
        "is_nssa, area_id) SELECT $1::cidr, router_id, id, $3, $4, $5, $6, $7::uuid FROM device "
        "WHERE id = $2::uuid RETURNING id::text",
        Args(prefix, device, metric_type, metric, tag, nssa, area));
  }
  // An empty dst is stored as NULL, which makes a stub link. The random segment key keeps several
  // links between the same two devices apart.
  std::string LinkRow(const std::string& area, const std::string& src, const std::string& dst,
                      int fwd, int rev, const std::string& state = "up") {
    return One(
        "INSERT INTO link (source_device_id, destination_device_id, link_type, area_id, "
        "cost_forward, cost_reverse, state, segment_key) VALUES ($1::uuid, NULLIF($2, '')::uuid, "
        "'point-to-point', $3::uuid, $4, $5, $6, gen_random_uuid()::text) RETURNING id::text",
        Args(src, dst, area, fwd, rev, state));
  }
};

TEST_F(DiagnosticsTest, DuplicateRouterIDs) {
  const std::string a = NewArea();
  const std::string b = NewArea();
  // One router ID text on two devices (the stored values differ only in their mask).
  const std::string d1 = Member({a}, "hostname = 'dup-a'");
  const std::string rid = RouterID(d1);
  // inet equality includes the mask, so this value differs from the first device's although host()
  // prints the same text for both. The row is inserted directly because the router ID has to be
  // derived from d1's.
  const std::string d2 = One(
      "INSERT INTO device (router_id, hostname) VALUES (set_masklen($1::inet, 24), 'dup-b') "
      "RETURNING id::text",
      Args(rid));
  Join(d2, {b});

  auto both = store_->FindDuplicateRouterIDs(bg_, {a, b});
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].RouterID, rid);
  // The device IDs are compared as a set, so their order is left open. The hostnames are compared
  // as a list, so theirs is part of the contract.
  EXPECT_EQ(std::set<std::string>((*both)[0].DeviceIDs.begin(), (*both)[0].DeviceIDs.end()),
            (std::set<std::string>{d1, d2}));
  EXPECT_EQ((*both)[0].Hostnames, (std::vector<std::string>{"dup-a", "dup-b"}));
  // Neither device has a system ID, and the two missing values collapse into one empty entry.
  EXPECT_EQ((*both)[0].SystemIDs, std::vector<std::string>{""});
  // d2 belongs only to area b. Within area a the router ID is left with one device, so it is no
  // duplicate there.
  auto one = store_->FindDuplicateRouterIDs(bg_, {a});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
  (void)store_->Exec(bg_, "DELETE FROM device WHERE id = $1::uuid", Args(d2));
}

TEST_F(DiagnosticsTest, DuplicateIPsAndOverlappingSubnets) {
  const std::string a = NewArea();
  const std::string b = NewArea();
  const std::string x = Member({a, b}, "hostname = 'x'");
  const std::string y = Member({a}, "hostname = 'y'");
  const std::string z = Member({a});
  // The same address on two interfaces of one device is no duplicate.
  Port(x, a, "10.70.0.1", "x-a");
  Port(x, b, "10.70.0.1", "x-b");
  // The same address on two devices is one row with both, in device-ID order.
  Port(x, a, "10.70.0.9", "x-9");
  Port(y, a, "10.70.0.9", "y-9");
  auto dups = store_->FindDuplicateIPs(bg_, {a, b});
  ASSERT_TRUE(dups) << dups.error().message();
  ASSERT_EQ(dups->size(), 1u);
  const auto& row = (*dups)[0];
  EXPECT_EQ(row.IPAddress, "10.70.0.9");
  // Device IDs are generated, so either device may sort first. The checks below derive the
  // expected name from want[0], which proves that the lists are parallel and not just that they
  // hold the right values.
  std::vector<std::string> want = {x, y};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(row.DeviceIDs, want);
  ASSERT_EQ(row.IfNames.size(), 2u);
  EXPECT_EQ(row.IfNames[0], want[0] == x ? "x-9" : "y-9") << "the lists run in one order";
  EXPECT_EQ(row.Hostnames[0], want[0] == x ? "x" : "y");
  EXPECT_EQ(row.RouterIDs[1], RouterID(want[1]));

  // The /24 sits on three devices and the /30 on two. Only the first is expected back.
  Stub(x, a, "10.71.0.0/24");
  Stub(y, a, "10.71.0.0/24");
  Stub(z, a, "10.71.0.0/24");
  Stub(x, a, "10.71.1.0/30");
  Stub(y, a, "10.71.1.0/30");
  auto overlaps = store_->FindOverlappingSubnets(bg_, {a});
  ASSERT_TRUE(overlaps) << overlaps.error().message();
  ASSERT_EQ(overlaps->size(), 1u) << "a prefix of two devices is an ordinary shared subnet";
  EXPECT_EQ((*overlaps)[0].Network, "10.71.0.0/24");
  EXPECT_EQ((*overlaps)[0].Source, "stub");
  std::vector<std::string> rids = {RouterID(x), RouterID(y), RouterID(z)};
  std::sort(rids.begin(), rids.end());
  EXPECT_EQ((*overlaps)[0].RouterIDs, rids);
  // The hostnames are sorted on their own: z has no name, so its "" comes first, while its router
  // ID sorts by its own text. Positions in Hostnames and RouterIDs therefore do not belong
  // together.
  EXPECT_EQ((*overlaps)[0].Hostnames, (std::vector<std::string>{"", "x", "y"}));
}

TEST_F(DiagnosticsTest, ConflictingExternals) {
  const std::string a = NewArea();
  const std::string b = NewArea();
  const std::string r1 = Member({a}, "hostname = 'asbr-1'");
  const std::string r2 = Member({a, b});
  // The two routers disagree on the metric in area a. The copy in area b comes from r2 alone, so
  // it conflicts only when both areas are in scope.
  External(r1, a, "203.0.113.0/24", 2, 20);
  External(r2, a, "203.0.113.0/24", 2, 30);
  External(r2, b, "203.0.113.0/24", 2, 30);
  // Announced identically by two routers: no conflict.
  External(r1, a, "198.51.100.0/24", 2, 20, 7);
  External(r2, a, "198.51.100.0/24", 2, 20, 7);
  // Differs only by tag.
  External(r1, b, "192.0.2.0/24", 1, 5, 1);
  External(r2, b, "192.0.2.0/24", 1, 5, 2);

  auto rows = store_->FindConflictingExternals(bg_, {a, b});
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(fmt::format("{} {} {}", r.Network, r.Metric, r.Tag));
  // Ordered by prefix, then advertising router; a router holding the prefix in two
  // areas gives two rows.
  const bool r1_first = RouterID(r1) < RouterID(r2);
  ASSERT_TRUE(r1_first) << "the fixture hands out rising router IDs";
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.0/24 5 1", "192.0.2.0/24 5 2",
                                           "203.0.113.0/24 20 0", "203.0.113.0/24 30 0",
                                           "203.0.113.0/24 30 0"}));
  EXPECT_EQ((*rows)[2].Hostname, "asbr-1");
  EXPECT_EQ((*rows)[2].AdvRouter, RouterID(r1));
  EXPECT_EQ((*rows)[2].MetricType, 2);

  auto only_b = store_->FindConflictingExternals(bg_, {b});
  ASSERT_TRUE(only_b);
  EXPECT_EQ(only_b->size(), 2u) << "in area b alone only the tag conflict remains";
}

TEST_F(DiagnosticsTest, SummaryAndAsymmetricCosts) {
  const std::string instance = NewInstance("ospfv2");
  // The area created first gets the higher identifier, so a list in creation order would not pass
  // for one sorted by identifier.
  const std::string a1 = NewAreaIn(instance, "0.0.0.2");
  const std::string a2 = NewAreaIn(instance, "0.0.0.1");
  const std::string empty_area = NewAreaIn(instance, "0.0.0.3");
  const std::string other_pi_area = NewArea();
  const std::string x = Member({a1, a2});
  const std::string y = Member({a1});
  const std::string col = Member({a1, empty_area}, "is_collector = true");
  const std::string w = Member({other_pi_area});

  // Seven links follow. Six have no collector end: four in a1, one in a2 and one in the other
  // instance. In a1 and a2, four are up with both costs above 0 (10/20, 10/10, 5/5 and 10/30), and
  // of these only 10/20 is unequal without touching the collector.
  const std::string asym = LinkRow(a1, x, y, 10, 20);
  LinkRow(a1, y, x, 10, 10);
  LinkRow(a1, x, "", 5, 5);       // stub link: counted, never asymmetric
  LinkRow(a1, x, col, 10, 30);    // collector end: checked, not listed, not summarised
  LinkRow(a1, y, x, 10, 0, "up"); // reverse cost 0: neither checked nor asymmetric
  LinkRow(a2, x, y, 10, 40, "down");  // down: neither
  // x is an end of this link but no member of its area. The area's summary therefore shows one
  // device, w, along with one link.
  LinkRow(other_pi_area, w, x, 1, 2);

  // The last ID is a well-formed UUID that matches no area, so it must be ignored and not fail the
  // call.
  auto summary = store_->GetTopologySummary(bg_, {a1, a2, empty_area, other_pi_area,
                                                  "00000000-0000-0000-0000-000000000000"});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Devices, 3) << "x, y and w; not the collector";
  EXPECT_EQ(summary->Links, 6) << "every link without a collector end, the stub link included";
  EXPECT_EQ(summary->Areas, 4) << "an ID of no area does not count";
  EXPECT_EQ(summary->ProtocolInstances, 2);
  std::vector<std::string> per_area;
  for (const auto& p : summary->PerArea) per_area.push_back(fmt::format("{}:{}:{}", p.AreaLabel, p.Devices, p.Links));
  // By area identifier; the area with only a collector is not listed.
  EXPECT_EQ(per_area, (std::vector<std::string>{"0.0.0.1:1:1", "0.0.0.1:1:1", "0.0.0.2:2:4"}));

  auto asymmetric = store_->FindAsymmetricCostLinks(bg_, {a1, a2});
  ASSERT_TRUE(asymmetric) << asymmetric.error().message();
  EXPECT_EQ(asymmetric->Checked, 4) << "up links with both costs above 0, collector and stub links included";
  ASSERT_EQ(asymmetric->Rows.size(), 1u);
  const auto& r = asymmetric->Rows[0];
  EXPECT_EQ(r.LinkID, asym);
  EXPECT_EQ(r.SourceDeviceID, x);
  EXPECT_EQ(r.SourceCost, 10);
  EXPECT_EQ(r.DestRouterID, RouterID(y));
  EXPECT_EQ(r.DestCost, 20);

  // An empty scope means nothing, not everything. As the four counts cannot be negative, a sum of
  // 0 proves that each of them is 0.
  auto none = store_->GetTopologySummary(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Devices + none->Links + none->Areas + none->ProtocolInstances, 0);
  EXPECT_TRUE(none->PerArea.empty());
  nlohmann::ordered_json j = *none;
  // The empty list has to be written as [] and not as null.
  EXPECT_EQ(j["per_area"], nlohmann::ordered_json::array());
  auto no_links = store_->FindAsymmetricCostLinks(bg_, {});
  ASSERT_TRUE(no_links);
  EXPECT_EQ(no_links->Checked, 0);
  auto no_dup_rids = store_->FindDuplicateRouterIDs(bg_, {});
  auto no_dup_ips = store_->FindDuplicateIPs(bg_, {});
  auto no_overlaps = store_->FindOverlappingSubnets(bg_, {});
  auto no_conflicts = store_->FindConflictingExternals(bg_, {});
  ASSERT_TRUE(no_dup_rids && no_dup_ips && no_overlaps && no_conflicts);
  EXPECT_TRUE(no_dup_rids->empty() && no_dup_ips->empty() && no_overlaps->empty() &&
              no_conflicts->empty());
  // "nope" cannot be cast to a UUID, so the query fails and the message has to start with the name
  // of the step.
  auto bad = store_->GetTopologySummary(bg_, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get topology summary totals: "));
}

// ---- OSPF best practices ----

TEST_F(DiagnosticsTest, BackboneConnectivity) {
  const std::string pi1 = NewInstance("ospfv2");
  const std::string pi2 = NewInstance("ospfv2");
  const std::string bb1 = NewAreaIn(pi1, "0.0.0.0");
  const std::string a1 = NewAreaIn(pi1, "0.0.0.1");
  const std::string a2_pi2 = NewAreaIn(pi2, "0.0.0.1");
  const std::string lonely = NewAreaIn(pi2, "0.0.0.9");
  // The device is an ABR in the backbone of pi1 and also a member of an area of pi2. That
  // separates "has an ABR with a backbone" from "has an ABR with its own backbone".
  const std::string abr = Member({bb1, a1, a2_pi2}, "is_ospf_abr = true");
  const std::string inner = Member({a2_pi2});

  struct Case {
    const char* name;
    std::vector<std::string> areas;
    std::vector<std::string> titles;
    // Counted from memberships, not from the IDs passed in, which is why the area without members
    // is expected to give 0.
    int64_t areas_checked;
  };
  const Case cases[] = {
      {"the backbone alone", {bb1}, {}, 1},
      {"an area with an ABR into its own backbone", {a1}, {}, 1},
      // The ABR sits in pi1's backbone, which does not serve pi2's area.
      {"an ABR of another instance's backbone does not count", {a2_pi2},
       {"Area 0.0.0.1 has no backbone connectivity"}, 1},
      {"an area without members", {lonely}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->GetBestPracticesReport(bg_, c.areas);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> titles;
    // The report mixes the findings of all checks, so the other categories are filtered out before
    // comparing.
    for (const auto& f : r->Findings)
      if (f.Category == "backbone_design") titles.push_back(f.Title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(r->AreasChecked, c.areas_checked);
  }
  auto r = store_->GetBestPracticesReport(bg_, {a2_pi2});
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Findings.empty());
  // The backbone check runs first, so its finding is at the front of the report.
  const auto& f = r->Findings[0];
  EXPECT_EQ(f.Severity, "critical");
  EXPECT_EQ(f.AreaID, a2_pi2);
  EXPECT_EQ(f.Description,
            "No ABR in area 0.0.0.1 connects to area 0.0.0.0. 2 device(s) in this area are "
            "isolated from the backbone.");
  // The finding lists members in device-ID order, and the IDs are generated, so the expected list
  // is sorted as well. It includes the ABR, since that is a member of the area too.
  std::vector<std::string> want = {abr, inner};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(f.DeviceIDs, want);
  EXPECT_EQ(f.RouterIDs.size(), 2u);
  EXPECT_EQ(r->DevicesChecked, 2);
}

TEST_F(DiagnosticsTest, StubComplianceAndPassiveInterfaces) {
  const std::string pi = NewInstance("ospfv2");
  const std::string bb = NewAreaIn(pi, "0.0.0.0");
  const std::string tstub = NewAreaIn(pi, "0.0.0.5", "totally_stub");
  const std::string nssa = NewAreaIn(pi, "0.0.0.6", "nssa");
  const std::string abr = Member({bb, tstub, nssa}, "is_ospf_abr = true");
  const std::string asbr1 = Member({tstub}, "is_asbr = true");
  // This ASBR is in both the totally stubby area and the NSSA. It must be counted for the first
  // and ignored for the second.
  const std::string asbr2 = Member({tstub, nssa}, "is_asbr = true");

  auto r = store_->GetBestPracticesReport(bg_, {bb, tstub, nssa});
  ASSERT_TRUE(r) << r.error().message();
  // The pointers refer to elements of r->Findings, so they are valid only while r lives and its
  // list is left unchanged.
  std::vector<const BestPracticesFinding*> stub;
  for (const auto& f : r->Findings)
    if (f.Category == "stub_compliance") stub.push_back(&f);
  ASSERT_EQ(stub.size(), 1u) << "an ASBR in an NSSA is no finding";
  EXPECT_EQ(stub[0]->Title, "2 ASBR(s) in totally_stub area 0.0.0.5");
  EXPECT_EQ(stub[0]->Severity, "warning");
  EXPECT_EQ(stub[0]->Description,
            fmt::format("ASBRs inject Type-5 LSAs which are forbidden in totally_stub areas. "
                        "Routers: {}, {}. Consider NSSA if external routes are needed.",
                        RouterID(asbr1), RouterID(asbr2)));
  // The query orders by router ID, and the fixture hands these out in rising order, so asbr1,
  // created first, is listed first.
  EXPECT_EQ(stub[0]->DeviceIDs, (std::vector<std::string>{asbr1, asbr2}));
  EXPECT_EQ(stub[0]->AreaID, tstub);
  EXPECT_EQ(r->DevicesChecked, 3);
  EXPECT_EQ(r->AreasChecked, 3);

  // Passive candidates: an address, no peer, a link type that can carry a neighbour.
  Port(abr, bb, "10.72.0.1", "", "point-to-point");
  Port(abr, bb, "10.72.0.2", "", "transit");
  // Of the five interfaces given to asbr1, this is the only candidate. Each of the next four fails
  // one condition: no link type, loopback, stub, or a peer.
  Port(asbr1, tstub, "10.72.1.1", "", "transit");
  Port(asbr1, tstub, "10.72.1.2", "", "");            // no link type
  Port(asbr1, tstub, "10.72.1.3", "", "loopback");
  Port(asbr1, tstub, "10.72.1.4", "", "stub");
  Port(asbr1, tstub, "10.72.1.5", "", "transit", "10.0.0.9");  // has a peer
  // The membership join matches device and area together. asbr2 is a member of tstub, but the
  // interface lies in the backbone area, so it is not counted and asbr2 gets no finding.
  Port(asbr2, bb, "10.72.2.1", "", "transit");        // not a member of the backbone
  // The first report was taken before any interface was inserted here, so a new one is needed.
  auto p = store_->GetBestPracticesReport(bg_, {bb, tstub});
  ASSERT_TRUE(p) << p.error().message();
  std::vector<std::string> passive;
  for (const auto& f : p->Findings)
    if (f.Category == "passive_interface") passive.push_back(f.Title);
  EXPECT_EQ(passive, (std::vector<std::string>{RouterID(abr) + " has 2 interface(s) without OSPF peers",
                                               RouterID(asbr1) + " has 1 interface(s) without OSPF peers"}));
  // The passive check runs last and sorts by falling count, so the final finding is that of asbr1
  // with 1 candidate, after abr with 2.
  const auto& last = p->Findings.back();
  EXPECT_EQ(last.Severity, "info");
  EXPECT_TRUE(last.AreaID.empty());
  EXPECT_EQ(last.DeviceIDs, std::vector<std::string>{asbr1});
}

TEST_F(DiagnosticsTest, ClassifyBackboneABRs) {
  const std::string pi = NewInstance("ospfv2");
  const std::string bb = NewAreaIn(pi, "0.0.0.0");
  const std::string a1 = NewAreaIn(pi, "0.0.0.1");
  const std::string abr = Member({bb, a1}, "is_ospf_abr = true");
  // This device meets one condition only: it is in the backbone but is not an ABR. The next one is
  // the reverse, an ABR outside the backbone. Neither may show up among the results.
  const std::string internal = Member({bb});
  const std::string outside = Member({a1}, "is_ospf_abr = true");
  const std::string no_bb_area = NewArea();

  struct Case {
    const char* name;
    std::string area;
    std::vector<std::string> router_ids;
    bool has_members;
    std::set<std::string> abrs;
  };
  // The second case keeps HasMembers true with no router IDs given, so the two answers do not
  // depend on each other. The last one uses a well-formed UUID that matches no area and expects
  // false instead of an error.
  const Case cases[] = {
      {"ABRs among the listed", a1, {RouterID(abr), RouterID(internal), RouterID(outside)}, true,
       {RouterID(abr)}},
      {"an empty list answers membership only", a1, {}, true, {}},
      {"an instance without backbone", no_bb_area, {RouterID(abr)}, false, {}},
      {"an unknown area", "00000000-0000-0000-0000-000000000001", {RouterID(abr)}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->ClassifyBackboneABRs(bg_, c.area, c.router_ids);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->HasMembers, c.has_members);
    std::set<std::string> got;
    for (const auto& [rid, yes] : r->ABRs) {
      // The map is expected to hold true for each key it has, so the keys alone are compared with
      // the expected set.
      EXPECT_TRUE(yes);
      got.insert(rid);
    }
    EXPECT_EQ(got, c.abrs);
  }
  // Unlike the unknown area above, "x" is not a UUID at all, so the call has to fail.
  auto bad = store_->ClassifyBackboneABRs(bg_, "x", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("classify backbone ABRs: "));
}

// ---- external route evidence ----

TEST_F(DiagnosticsTest, ExternalRouteEvidence) {
  const std::string tnssa = NewArea("totally_nssa");
  const std::string nssa = NewArea("nssa");
  const std::string normal = NewArea("normal");
  const std::string r1 = Member({tnssa, nssa, normal});
  const std::string r2 = Member({nssa});
  const std::string e_tnssa = External(r1, tnssa, "203.0.113.0/24", 2, 20);
  const std::string e_nssa = External(r1, nssa, "203.0.113.0/24", 2, 20);
  // The only route marked as NSSA. It sits in an area type that refuses Type-5 routes but is not
  // one itself, so no exclusion may be reported for it.
  const std::string e_nssa7 = External(r2, nssa, "198.51.100.0/24", 1, 10, 0, true);
  const std::string e_normal = External(r1, normal, "192.0.2.0/24", 2, 20);
  const std::string e_old = External(r2, nssa, "203.0.113.128/25", 2, 20);
  Age("external_route", "id = $1::uuid", Args(e_nssa7), 7200);
  Age("external_route", "id <> $1::uuid AND area_id = ANY($2::uuid[])",
      Args(e_nssa7, std::vector<std::string>{tnssa, nssa, normal}), 3600);
  // The second Age call above covers this route as well, so the reset has to come after it.
  // Despite its name, e_old ends up as the route first seen last.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE external_route SET first_seen = now() WHERE id = $1::uuid", Args(e_old)));

  auto list = store_->ListExternalRouteEvidence(bg_, {tnssa, nssa, normal}, Time{});
  ASSERT_TRUE(list) << list.error().message();
  // The map points into *list, which must outlive it. Looking up an ID that is not there would
  // yield a null pointer, so the size is asserted before the lookups.
  std::map<std::string, const ExternalRouteEvidence*> by_id;
  std::vector<std::string> order;
  for (const auto& e : *list) {
    by_id[e.ID] = &e;
    order.push_back(e.Network);
  }
  ASSERT_EQ(list->size(), 5u) << "the zero time lists every route";
  EXPECT_EQ(order.front(), "192.0.2.0/24");
  EXPECT_EQ(by_id[e_tnssa]->AreaType, "totally_nssa");
  EXPECT_EQ(by_id[e_tnssa]->AreaTypeSource, "operator_declared");
  EXPECT_EQ(by_id[e_tnssa]->RoutingExclusion, "type5_area_type_conflict");
  EXPECT_EQ(by_id[e_nssa]->AreaTypeSource, "unknown");
  EXPECT_EQ(by_id[e_nssa]->RoutingExclusion, "type5_area_type_conflict");
  EXPECT_EQ(by_id[e_nssa7]->RoutingExclusion, "");
  EXPECT_EQ(by_id[e_normal]->RoutingExclusion, "");
  EXPECT_EQ(by_id[e_nssa]->DeviceID, r1);
  EXPECT_EQ(by_id[e_nssa]->AdvRouter, RouterID(r1));
  EXPECT_EQ(by_id[e_nssa]->FwdAddr, std::nullopt);
  nlohmann::ordered_json j7 = *by_id[e_nssa7];
  // A route without an exclusion leaves the key out of the JSON altogether instead of writing an
  // empty string.
  EXPECT_FALSE(j7.contains("routing_exclusion"));
  EXPECT_EQ(j7["area_type"], "nssa");
  nlohmann::ordered_json j5 = *by_id[e_tnssa];
  EXPECT_EQ(j5["routing_exclusion"], "type5_area_type_conflict");
  EXPECT_EQ(j5["network"], "203.0.113.0/24");

  const Time half_hour_ago = Now() - 30min;
  // Of the five routes only e_old, first seen just now, falls after the cut, which leaves four.
  auto earlier = store_->ListExternalRouteEvidence(bg_, {tnssa, nssa, normal}, half_hour_ago);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->size(), 4u) << "a route first seen later is not listed";

  struct Count {
    const char* name;
    std::vector<std::string> areas, devices;
    Time at;
    int64_t want;
  };
  // The excluded routes are e_tnssa, e_nssa and e_old, hence 3. The earlier time drops e_old and
  // gives 2, r1 holds the first two, and r2 in the NSSA holds just e_old. With both lists empty
  // the method returns 0 without running a query, although an empty list beside a filled one means
  // no filter.
  const Count counts[] = {
      {"all areas", {tnssa, nssa, normal}, {}, Time{}, 3},
      {"at a time", {tnssa, nssa, normal}, {}, half_hour_ago, 2},
      {"only devices: across all areas", {}, {r1}, Time{}, 2},
      {"both filters", {nssa}, {r2}, Time{}, 1},
      {"neither list", {}, {}, Time{}, 0},
      {"a normal area", {normal}, {}, Time{}, 0},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    auto n = store_->CountExcludedExternalRoutes(bg_, c.areas, c.devices, c.at);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
  // The ID fails the UUID cast, so the error must carry the prefix of the listing call.
  auto bad = store_->ListExternalRouteEvidence(bg_, {"x"}, Time{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("list external route evidence: "));
}

}  // namespace
}  // namespace lantix::store::postgres
