// Paths to a prefix over rows stored in a real PostgreSQL: interfaces, inter-area
// summaries, external routes, BGP best paths and sessions are written to the
// database and read back by the prefix computation; the area graphs are built by
// hand over the same database areas and devices.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/paths/bgp_exit.h"
#include "internal/paths/enrich.h"
#include "internal/paths/path_request.h"
#include "internal/paths/paths_test_support.h"
#include "internal/paths/prefix.h"
#include "internal/paths/result.h"
#include "internal/paths/stitch_notes.h"
#include "internal/store/postgres/routes_test_support.h"

namespace lantix::paths {
namespace {

using pathtest::AreaPlan;
using pathtest::Devices;
using store::postgres::Args;

// Gives the tests below named devices, areas and protocol rows in the database, plus a graph model
// built from the same IDs. A test first registers areas, which collect in plans_, and writes rows
// through the helpers. It then takes a Model() and asks for a path, mostly through Compute(),
// which combines the model with the stored rows. D() and Name() translate between short test names
// and generated device IDs in both directions, so expectations can be written as names. The
// counter adv_ is shared by several helpers to keep generated addresses distinct.
class PrefixRows : public store::postgres::testing::RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so control
    // still arrives here. Without this check the queries below would run against a store that may
    // not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The three IDs are read as a chain: the new instance gives its routing domain, and the domain
    // gives its AS. Area() copies them into the plans and the BGP rows use the last two, so graph
    // and rows agree on domain and AS.
    pi_ = NewInstance("ospfv2");
    rd_ = One("SELECT routing_domain_id::text FROM protocol_instance WHERE id = $1::uuid", Args(pi_));
    as_ = One("SELECT as_id::text FROM routing_domain WHERE id = $1::uuid", Args(rd_));
  }

  // Devices by name, made on first use.
  std::string D(const std::string& name) {
    // A name that no area plan mentions still becomes a device row, just without a node in the
    // graph. Tests rely on this for devices such as "far", which can hold or receive a route but
    // cannot be reached by the IGP.
    auto it = dev_.find(name);
    if (it != dev_.end()) return it->second;
    return dev_[name] = NewDevice();
  }
  // This is a reverse search over the few devices of one test. An ID that D() did not hand out
  // comes back unchanged, so a wrong hop shows up in the failure output as a raw ID instead of
  // vanishing.
  std::string Name(const std::string& id) const {
    for (const auto& [n, d] : dev_)
      if (d == id) return n;
    return id;
  }
  std::vector<std::string> Names(const std::vector<PathHop>& hops) const {
    std::vector<std::string> out;
    for (const auto& id : Devices(hops)) out.push_back(Name(id));
    return out;
  }

  // An area of the instance, its devices given by name; the IDs are filled in.
  std::string Area(const std::string& label, const std::string& type, AreaPlan plan) {
    // The area row has to exist first, because its generated ID goes into the plan. Rows written
    // later with this ID then refer to the same area as the graph does.
    const std::string id = NewAreaIn(pi_, label, type);
    plan.id = id;
    plan.label = label;
    plan.protocol = "ospfv2";
    plan.type = type;
    plan.instance = pi_;
    plan.domain = rd_;
    plan.asid = as_;
    for (auto& d : plan.devices) {
      // A trailing "*" marks a border router in the plan. It is taken off before the lookup and
      // put back afterwards: looking up "b1*" directly would create a second device beside "b1",
      // and the border router would no longer match its own rows.
      const bool abr = d.ends_with("*");
      if (abr) d.pop_back();
      d = D(d) + (abr ? "*" : "");
    }
    // The bindings are references, so the names are replaced in place and the cost in c stays as
    // given.
    for (auto& [a, b, c] : plan.links) a = D(a), b = D(b);
    for (auto& s : plan.stubs) std::get<0>(s) = D(std::get<0>(s));
    // Plans accumulate in call order, and Model() uses those present when it is called. An area
    // added after a model was built is therefore missing from that model, and a new Model() call
    // is needed to see it.
    plans_.push_back(std::move(plan));
    return id;
  }

  // An empty mask stands for an interface whose subnet is unknown. As in the other void helpers, a
  // failing ASSERT_TRUE ends only the helper; the test itself continues and records its further
  // failures.
  void Interface(const std::string& dev, const std::string& area, const std::string& ip, const std::string& mask,
                 int cost = 1) {
    store::Interface i;
    i.DeviceID = D(dev);
    i.AreaID = area;
    i.IPAddress = ip;
    i.Mask = mask;
    i.Cost = cost;
    auto st = store_->UpsertInterface(bg_, i);
    ASSERT_TRUE(st) << st.error().message();
  }
  void Summary(const std::string& dev, const std::string& area, const std::string& network, int64_t metric) {
    store::InterAreaRoute r;
    r.Network = network;
    r.AdvRouter = "192.0.2.1";
    r.DeviceID = D(dev);
    r.Metric = metric;
    r.AreaID = area;
    auto st = store_->UpsertInterAreaRoute(bg_, r);
    ASSERT_TRUE(st) << st.error().message();
  }
  void External(const std::string& dev, const std::string& area, const std::string& network,
                std::optional<std::string> fa, bool nssa = false, int type = 2, int64_t metric = 20) {
    store::ExternalRoute r;
    r.Network = network;
    r.AdvRouter = "192.0.2." + std::to_string(++adv_);
    r.DeviceID = D(dev);
    r.MetricType = type;
    r.Metric = metric;
    r.FwdAddr = std::move(fa);
    r.IsNSSA = nssa;
    r.AreaID = area;
    auto st = store_->UpsertExternalRoute(bg_, r);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A BGP session of a device (up), returning its ID.
  std::string Peer(const std::string& dev, const std::string& type) {
    // The peer address is 200 plus the shared counter, so the counter has to stay at 55 or below
    // here for the last octet to remain valid. The session is stored as up, which is what makes
    // its device count as a BGP speaker in the lookups.
    return One(
        "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state) "
        "VALUES ($1::uuid, $2::uuid, $3::inet, 65099, $4, 'up') RETURNING id::text",
        Args(D(dev), as_, "192.0.2." + std::to_string(200 + ++adv_), type));
  }
  // A stored best path held by `dev`; empty texts store NULL.
  void BestPath(const std::string& prefix, const std::string& dev, const std::string& nh_dev,
                const std::string& as_path, const std::string& source = "loc_rib", const std::string& peer = "",
                const std::string& communities = "") {
    // Only the next-hop device, the communities and the session pass through NULLIF; the AS path
    // is bound as given, so the inferred route is written with an empty one. The empty next-hop
    // name is tested before D(), which would otherwise create a device called "". Local preference
    // 150, MED 7 and origin AS 65020 are fixed, and the check of the written BGP record expects
    // these numbers.
    auto st = store_->Exec(
        bg_,
        "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, origin_as, "
        "as_path, local_pref, med, communities, source_peer_id, source, device_id) VALUES ($1::uuid, $2::uuid, "
        "$3::cidr, '192.0.2.99', NULLIF($4, '')::uuid, 65020, $5, 150, 7, NULLIF($6, ''), NULLIF($7, '')::uuid, $8, "
        "$9::uuid)",
        Args(as_, rd_, prefix, nh_dev.empty() ? "" : D(nh_dev), as_path, communities, peer, source, D(dev)));
    ASSERT_TRUE(st) << st.error().message();
  }

  // A stored EIGRP route of `dev` towards `prefix`: on to `next` (installed unless
  // `installed` is false), or connected; `others` are further equal-cost next hops of
  // the routing table.
  void EigrpRoute(const std::string& pi, const std::string& dev, const std::string& prefix, const std::string& next,
                  int64_t as = 100, bool installed = true, const std::vector<std::string>& others = {}) {
    // The distances are the same for all rows, so the tests tell routes apart by prefix, next hop
    // and AS rather than by metric.
    store::EigrpRoute r;
    r.DeviceID = D(dev);
    r.ProtocolInstanceID = pi;
    r.AddressFamily = "ipv4";
    r.ASNumber = as;
    r.VRFName = "default";
    r.DestPrefix = prefix;
    r.FDistance = 3072;
    r.ReportedDistance = 2816;
    r.Successors = 1;
    r.Source = "snmp";
    // An empty next hop ends a chain: the device owns the network, so there is no next hop for the
    // routing table to confirm and the evidence is marked as not applicable.
    if (next.empty()) {
      r.RouteOrigin = "Connected";
      r.RIBEvidence = "not_applicable";
    } else {
      // The next hop needs an address of its own, because the routing-table entries below are
      // compared with it by address. The modulus keeps the third octet between 0 and 249 however
      // often the counter is used.
      r.NextHop = "10.0." + std::to_string(adv_++ % 250) + ".1";
      r.NextHopInterface = "Gi0/1";
      r.NextHopDeviceID = D(next);
      r.RouteOrigin = "Internal";
      r.RIBEvidence = "complete";
      r.AltNextHops = std::vector<store::EigrpAltNextHop>{{installed ? r.NextHop : "10.255.0.1", D(next)}};
      for (const auto& o : others) r.AltNextHops->push_back({"10.254." + std::to_string(adv_++ % 250) + ".1", D(o)});
    }
    auto st = store_->UpsertEigrpRouteFromSNMP(bg_, r);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Builds a new model on each call, so a test can change one, for example its administrative
  // distances, without affecting another.
  std::unique_ptr<PerAreaData> Model() { return pathtest::Model(plans_); }

  // The instant stays at its default, which asks about the present; tests of a past instant fill
  // in a PrefixInput themselves. The protocol passed is "ospfv2" even for the EIGRP tests, so
  // their candidates have to appear beside an OSPF request. An empty dest_addr leaves no address
  // to aim at, and with it no longest-match retry.
  PathResult Compute(const PerAreaData& m, const std::string& source, const std::vector<std::string>& areas,
                     const std::string& prefix, const std::string& dest_addr = "") {
    PrefixInput in;
    in.log = &log_;
    in.in.model = &m;
    in.in.sourceID = D(source);
    in.in.areaIDs = areas;
    in.in.chainAddress = dest_addr;
    return computePathToPrefixLongestMatch(bg_, *store_, in, prefix, "ospfv2");
  }

  std::string pi_, rd_, as_;
  std::map<std::string, std::string> dev_;
  std::vector<AreaPlan> plans_;
  int adv_ = 0;
  logging::Logger log_;
};

// Forwarding addresses priced through the internal route that covers them, with the
// area rules of type-5 and type-7 routes and every way a resolution can fail.
TEST_F(PrefixRows, ForwardingAddressesArePricedThroughTheirCoveringRoute) {
  // s1 alone in a normal area; b1 and b2 are its border routers, r1 an ASBR.
  const std::string a1 = Area("0.0.0.1", "normal",
                              {.devices = {"s1", "r1", "b1*", "b2*"},
                               .links = {{"s1", "r1", 20}, {"s1", "b1", 10}, {"s1", "b2", 10}},
                               .stubs = {{"r1", "10.1.0.0/16", 10}, {"r1", "10.5.0.0/24", 30}}});
  // s2 is a border router of the backbone, a stub area and two NSSAs.
  const std::string a0 =
      Area("0.0.0.0", "normal", {.devices = {"s2*", "b3"}, .links = {{"s2", "b3", 5}}});
  const std::string st = Area("0.0.0.2", "stub",
                              {.devices = {"s2*", "t1"}, .links = {{"s2", "t1", 3}}, .stubs = {{"t1", "10.6.0.0/24", 1}}});
  const std::string n = Area("0.0.0.3", "nssa",
                             {.devices = {"s2*", "n1"}, .links = {{"s2", "n1", 4}}, .stubs = {{"n1", "10.8.0.0/24", 2}}});
  const std::string tn = Area("0.0.0.4", "totally_nssa",
                              {.devices = {"s2*", "m1"},
                               .links = {{"s2", "m1", 6}},
                               .stubs = {{"m1", "10.4.0.0/24", 1}, {"m1", "10.3.0.0/24", 1}}});
  // s4's area holds an interface whose mask is unknown.
  const std::string u = Area("0.0.0.5", "normal",
                             {.devices = {"s4", "u1"}, .links = {{"s4", "u1", 1}}, .stubs = {{"u1", "10.7.0.0/16", 1}}});

  // Two border routers advertise 10.1.2.0/24 at the same metric; b1 also a
  // cheaper copy of 10.5.0.0/24 that the intra-area stub still beats; s1 itself
  // originates 10.2.0.0/24.
  Summary("b1", a1, "10.1.2.0/24", 7);
  // Both border routers are 10 away from s1 and advertise metric 7, so both give 10 + 7 = 17 and
  // tie. Changing one metric or one link cost would turn the two-path case into a single path.
  Summary("b2", a1, "10.1.2.0/24", 7);
  // Through b1 this prefix would cost 10 + 1 = 11, against 20 + 30 = 50 for the stub at r1. The
  // expected igp_cost of 50 therefore proves that route type is compared before cost.
  Summary("b1", a1, "10.5.0.0/24", 1);
  Summary("s1", a1, "10.2.0.0/24", 1);
  Interface("u1", u, "10.7.3.1", "");
  // This subnet is in no stub list, so it can only be found through the interface row. Its cost is
  // the link of 20 plus the interface cost of 1, giving 21.
  Interface("r1", a1, "172.31.0.1", "255.255.255.0");

  External("r1", a1, "203.0.113.0/28", "10.1.2.9");
  External("r1", a1, "203.0.113.16/28", "10.5.0.9");
  External("r1", a1, "203.0.113.32/28", "10.9.9.9");
  External("r1", a1, "203.0.113.48/28", "10.1.2.10", false, 2, 16777215);
  External("r1", a1, "203.0.113.64/28", "10.2.0.9");
  External("r1", a1, "203.0.113.80/28", "0.0.0.0");
  External("r1", a1, "203.0.113.96/28", "172.31.0.77", false, 1, 5);
  External("b3", a0, "203.0.113.112/28", "10.6.0.9");
  External("n1", n, "203.0.113.128/28", "10.8.0.9", true);
  // The route is advertised in the first NSSA, while its forwarding address is covered only by a
  // stub of the totally NSSA. The source borders both areas, so the cover is known and it is the
  // area rule that turns it down.
  External("n1", n, "203.0.113.144/28", "10.4.0.9", true);
  External("m1", tn, "203.0.113.160/28", "10.3.0.9", true, 1, 3);
  External("u1", u, "203.0.113.176/28", "10.7.3.9");
  auto m = Model();

  // The expected JSON is null where the answer must not contain the field. An ecmp of 0 means a
  // single path: the count is only filled when there are alternatives, and then it includes the
  // primary path.
  struct Case {
    std::string name, source;
    std::vector<std::string> areas;
    std::string prefix;
    std::vector<std::string> hops;  // empty: checked below
    int64_t total;
    std::string route_type;
    std::string status;  // "fwd_addr_status" (empty when a resolution replaces it)
    nlohmann::json resolution;  // "fwd_addr_resolution", null for none
    nlohmann::json evaluation;  // "fwd_addr_evaluation", null for none
    int ecmp = 0;
  };
  const nlohmann::json lim_route = {"rfc1583_preference_unmodelled", "input_lifecycle_unverified",
                                    "asbr_type4_unmodelled"};
  // Builds the expected evaluation summary for one candidate. An empty reasons argument leaves the
  // key out altogether, as the real output does, while the limitations are present in each case.
  // The comparison is on the whole object, so a surplus key fails as well.
  auto eval = [&](int unknown, nlohmann::json reasons, nlohmann::json limitations) {
    nlohmann::json j = {{"evaluated_candidates", 1},
                        {"excluded_candidates", 0},
                        {"unknown_candidates", unknown},
                        {"selection_assumed", true}};
    if (!reasons.empty()) j["reasons"] = reasons;
    j["limitations"] = limitations;
    return j;
  };
  // For type 2 routes the total is the external metric alone, so it stays 20 whatever the internal
  // cost is. For type 1 the internal cost is added: 5 + 21 = 26 through the masked subnet, and 3 +
  // 7 = 10 in the totally NSSA, where 7 is the link of 6 plus the stub of 1. Where a resolution
  // fails, the path falls back to the advertising router and the status field says so.
  const std::vector<Case> cases = {
      {"the longest covering prefix wins over a shorter intra-area stub; two border routers share it",
       "s1", {a1}, "203.0.113.0/28", {}, 20, "E2", "",
       {{"status", "route_match"}, {"fwd_addr", "10.1.2.9"}, {"lookup_basis", "ospf_internal"},
        {"matched_prefix", "10.1.2.0/24"}, {"route_type", "inter_area"}, {"area_id", a1},
        {"protocol_instance_id", pi_}, {"igp_cost", 17}, {"network_cost", 7}, {"limitations", lim_route}},
       eval(0, {}, lim_route), 2},
      {"an intra-area cover beats a cheaper summary of the same prefix", "s1", {a1}, "203.0.113.16/28",
       {"s1", "r1"}, 20, "E2", "",
       {{"status", "route_match"}, {"fwd_addr", "10.5.0.9"}, {"lookup_basis", "ospf_internal"},
        {"matched_prefix", "10.5.0.0/24"}, {"route_type", "intra_area"}, {"area_id", a1},
        {"protocol_instance_id", pi_}, {"igp_cost", 50}, {"network_cost", 30}, {"limitations", lim_route}},
       eval(0, {}, lim_route)},
      {"no internal route covers the address: the ASBR, unresolved", "s1", {a1}, "203.0.113.32/28",
       {"s1", "r1"}, 20, "E2", "unresolved", nullptr, eval(1, {"no_internal_cover"}, lim_route)},
      {"an external metric at infinity yields no candidate", "s1", {a1}, "203.0.113.48/28", {"s1", "r1"},
       16777215, "E2", "unresolved", nullptr, eval(1, {"index_unavailable"}, lim_route)},
      {"a summary the source originates is not a cover", "s1", {a1}, "203.0.113.64/28", {"s1", "r1"}, 20, "E2",
       "unresolved", nullptr, eval(1, {"no_internal_cover"}, lim_route)},
      {"a zero forwarding address is not evaluated", "s1", {a1}, "203.0.113.80/28", {"s1", "r1"}, 20, "E2",
       "zero", nullptr, nullptr},
      {"a masked interface subnet covers the address (type 1 adds the cost)", "s1", {a1}, "203.0.113.96/28",
       {"s1", "r1"}, 26, "E1", "",
       {{"status", "route_match"}, {"fwd_addr", "172.31.0.77"}, {"lookup_basis", "ospf_internal"},
        {"matched_prefix", "172.31.0.0/24"}, {"route_type", "intra_area"}, {"area_id", a1},
        {"protocol_instance_id", pi_}, {"igp_cost", 21}, {"network_cost", 1}, {"limitations", lim_route}},
       eval(0, {}, lim_route)},
      {"a type-5 route covered only from a stub area", "s2", {a0, st, n, tn}, "203.0.113.112/28", {"s2", "b3"}, 20,
       "E2", "unresolved", nullptr, eval(1, {"area_policy_rejected"}, lim_route)},
      {"a type-7 route covered inside its own NSSA", "s2", {a0, st, n, tn}, "203.0.113.128/28", {"s2", "n1"}, 20,
       "N2", "",
       {{"status", "route_match"}, {"fwd_addr", "10.8.0.9"}, {"lookup_basis", "ospf_internal"},
        {"matched_prefix", "10.8.0.0/24"}, {"route_type", "intra_area"}, {"area_id", n},
        {"protocol_instance_id", pi_}, {"igp_cost", 6}, {"network_cost", 2}, {"limitations", lim_route}},
       eval(0, {}, lim_route)},
      {"a type-7 route covered only from another NSSA", "s2", {a0, st, n, tn}, "203.0.113.144/28", {"s2", "n1"}, 20,
       "N2", "unresolved", nullptr,
       eval(1, {"area_policy_rejected"},
            {"rfc1583_preference_unmodelled", "operator_declared", "input_lifecycle_unverified",
             "asbr_type4_unmodelled"})},
      {"a cover in a totally NSSA lists the operator limitation once", "s2", {a0, st, n, tn}, "203.0.113.160/28",
       {"s2", "m1"}, 10, "N1", "",
       {{"status", "route_match"}, {"fwd_addr", "10.3.0.9"}, {"lookup_basis", "ospf_internal"},
        {"matched_prefix", "10.3.0.0/24"}, {"route_type", "intra_area"}, {"area_id", tn},
        {"protocol_instance_id", pi_}, {"igp_cost", 7}, {"network_cost", 1},
        {"limitations",
         {"rfc1583_preference_unmodelled", "operator_declared", "input_lifecycle_unverified", "asbr_type4_unmodelled"}}},
       eval(0, {},
            {"rfc1583_preference_unmodelled", "operator_declared", "input_lifecycle_unverified",
             "asbr_type4_unmodelled"})},
      {"an interface without mask inside the matched prefix", "s4", {u}, "203.0.113.176/28", {"s4", "u1"}, 20, "E2",
       "unresolved", nullptr, eval(1, {"index_unavailable"}, lim_route)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathResult r = Compute(*m, c.source, c.areas, c.prefix);
    ASSERT_TRUE(r.ForwardPath);
    const PathInfo& p = *r.ForwardPath;
    // The tied case leaves its hops empty, because either border router may come first; it is
    // checked separately after the loop.
    if (!c.hops.empty()) {
      EXPECT_EQ(Names(p.Hops), c.hops);
    }
    EXPECT_EQ(p.TotalCost, c.total);
    EXPECT_EQ(p.RouteType, c.route_type);
    ASSERT_TRUE(p.ExternalRoute);
    EXPECT_EQ(p.ExternalRoute->FwdAddrStatus, c.status);
    // Only a path that ends at the advertising router leads to the ASBR; one priced
    // through the route covering the forwarding address ends at that route's anchor.
    EXPECT_EQ(p.Role, c.resolution.is_null() ? "asbr" : "");
    const nlohmann::ordered_json j = r;
    const auto& ext = j["forward_path"]["external_route"];
    // Reading with a null default makes an absent field equal to the null in the table. The
    // conversion from ordered_json to json drops the order of the keys, so only the contents are
    // compared.
    EXPECT_EQ(nlohmann::json(ext.value("fwd_addr_resolution", nlohmann::ordered_json())), c.resolution) << ext.dump();
    EXPECT_EQ(nlohmann::json(j.value("fwd_addr_evaluation", nlohmann::ordered_json())), c.evaluation);
    EXPECT_EQ(p.ECMPCount, c.ecmp);
    const bool evaluated = !c.evaluation.is_null();
    EXPECT_EQ(p.Caveat.find("External forwarding-address costs use retained topology data") != std::string::npos,
              evaluated)
        << p.Caveat;
    // The second caveat is tied to the count of unknown candidates, not to the status. A zero
    // forwarding address was never evaluated and must therefore carry neither of the two general
    // caveats.
    const bool unknown = evaluated && c.evaluation["unknown_candidates"] != 0;
    EXPECT_EQ(p.Caveat.find("Some forwarding addresses have no usable covering route") != std::string::npos, unknown)
        << p.Caveat;
    if (c.status == "unresolved") {
      EXPECT_NE(p.Caveat.find("A forwarding address in the primary path"), std::string::npos) << p.Caveat;
    }
  }

  // The two border routers: b1 first (the smaller key), b2 as the alternative with
  // its own resolution; no plain statuses once resolutions are shown.
  PathResult two = Compute(*m, "s1", {a1}, "203.0.113.0/28");
  // ECMPPaths holds the alternatives without the primary path, so a count of 2 goes with one entry
  // here.
  ASSERT_EQ(two.ForwardPath->ECMPPaths.size(), 1u);
  const std::string first = Name(two.ForwardPath->Hops.back().DeviceID);
  const std::string second = Name(two.ForwardPath->ECMPPaths[0].back().DeviceID);
  // Device IDs are generated by the database, so the test compares the two ends as a set and does
  // not depend on which border router is the primary.
  EXPECT_EQ((std::set<std::string>{first, second}), (std::set<std::string>{"b1", "b2"}));
  const auto& er = *two.ForwardPath->ExternalRoute;
  ASSERT_EQ(er.ECMPFwdAddrResolutions.size(), 1u);
  EXPECT_EQ(er.ECMPFwdAddrResolutions[0].Status, "route_match");
  EXPECT_EQ(er.ECMPFwdAddrResolutions[0].IGPCost, 17);
  EXPECT_FALSE(er.ECMPFwdAddrStatuses.has_value());

  // At a past instant nothing is evaluated: the ASBR and its plain status.
  PrefixInput past;
  past.in.model = m.get();
  past.in.sourceID = D("s1");
  past.in.areaIDs = {a1};
  past.in.at = Now();  // after every row was written: a moment past by the time it is read
  // The call goes directly to the computation because Compute() has no parameter for an instant.
  // The expected path goes to r1, the advertising router, although the same request for the
  // present ends at a border router.
  PathResult then = computePathToPrefixWithInput(bg_, *store_, past, "203.0.113.0/28", "ospfv2");
  ASSERT_TRUE(then.ForwardPath);
  EXPECT_FALSE(then.FwdAddrEvaluation);
  EXPECT_EQ(Names(then.ForwardPath->Hops), (std::vector<std::string>{"s1", "r1"}));
}

// The BGP candidate of a prefix: the exit with the lowest IGP cost among the routers
// holding a best path, its session type and distance, and how the path reaches it.
TEST_F(PrefixRows, BGPExitsByIGPCostAndSessionType) {
  // r1 is 20 away from s1 and both border routers are 10 away, so a route held by r1 and b1 must
  // leave at b1. The stubs at r1 give an IGP answer of 20 + 5 = 25, used below to compare BGP and
  // OSPF by distance.
  const std::string a1 = Area("0.0.0.1", "normal",
                              {.devices = {"s1", "r1", "b1*", "b2*"},
                               .links = {{"s1", "r1", 20}, {"s1", "b1", 10}, {"s1", "b2", 10}},
                               .stubs = {{"r1", "10.1.0.0/16", 5}, {"r1", "172.20.0.0/16", 5}}});
  // This is the only session in the current peer table. With r1 as the source there is none, which
  // is why that case expects no BGP lookup although r1 holds a best path itself.
  const std::string ebgp = Peer("s1", "ebgp");
  // The doubled space between the communities is deliberate input: the record check further down
  // expects exactly two entries and no empty one between them.
  BestPath("198.51.100.0/24", "r1", "r1", "65010 65020", "loc_rib", "", "65010:1  65010:2");
  BestPath("198.51.100.0/24", "b1", "b1", "65010 65020", "loc_rib", "", "65010:1  65010:2");
  BestPath("198.51.101.0/24", "s1", "", "65010 65020", "loc_rib", ebgp);
  BestPath("198.51.102.0/24", "b2", "far", "65010 65020");
  BestPath("198.51.103.0/24", "far", "far", "65010 65020");
  BestPath("198.51.104.0/24", "r1", "r1", "", "inferred");
  BestPath("10.0.0.0/8", "b1", "b1", "65010");
  // A source that is its own exit has an IGP distance of 0. The route counts as eBGP at distance
  // 20 and so beats OSPF at 110, but only when no destination address is given.
  BestPath("172.16.0.0/12", "s1", "s1", "65030 65040", "loc_rib", ebgp);
  auto m = Model();

  // A total of -1 means that there is no priced path. An `ad` without value means that no
  // candidate was found at all, which differs from the next-hop-self case, where BGP answers with
  // distance 20 but the cost stays -1.
  struct Case {
    std::string name, source, prefix, dest_addr;
    std::vector<std::string> hops;
    int64_t total;
    std::string route_type, igp_route_type, role;
    std::optional<int> ad;
    std::string source_field, bgp_prefix, matched, warning;
  };
  const std::string next_hop_self =
      "BGP route found but next-hop device is unresolved — configure next-hop-self on route reflectors";
  const std::vector<Case> cases = {
      {"the exit at IGP cost 10 beats the one at 20; another router's eBGP route is used as iBGP", "s1",
       "198.51.100.0/24", "", {"s1", "b1"}, 10, "Bi", "O", "nexthop", 200, "bgp", "198.51.100.0/24", "", ""},
      {"held by the source with an eBGP session and no next-hop device", "s1", "198.51.101.0/24", "", {"s1"}, -1, "B",
       "", "", 20, "bgp", "198.51.101.0/24", "", next_hop_self},
      {"a next hop outside the scoped IGP: the path goes to the router holding the route", "s1", "198.51.102.0/24", "",
       {"s1", "b2"}, 10, "Bi", "O", "nexthop", 200, "bgp", "198.51.102.0/24", "",
       "BGP next-hop lies beyond the scoped IGP view — path shown to the border holding the route"},
      {"neither the next hop nor the holder is reachable: no candidate", "s1", "198.51.103.0/24", "", {}, -1, "", "",
       "", std::nullopt, "", "", "", ""},
      {"an empty AS path learned by inference is iBGP", "s1", "198.51.104.0/24", "", {"s1", "r1"}, 20, "Bi", "O",
       "nexthop", 200, "bgp", "198.51.104.0/24", "", ""},
      {"a source without an up session makes no lookup", "r1", "198.51.100.0/24", "", {}, -1, "", "", "",
       std::nullopt, "", "", "", ""},
      {"a BGP winner less specific than the known longest match is retried for it", "s1", "10.1.2.0/24", "10.1.2.3",
       {"s1", "r1"}, 25, "O", "", "", 110, "", "", "10.1.0.0/16", ""},
      {"without an address the covering eBGP route wins by distance", "s1", "172.20.5.0/24", "", {"s1"}, 0, "B",
       "O", "nexthop", 20, "bgp", "172.16.0.0/12", "", ""},
      {"in address mode a covering BGP route is not offered against an IGP candidate", "s1", "172.20.0.0/16",
       "172.20.0.1", {"s1", "r1"}, 25, "O", "", "", 110, "", "", "", ""},
      {"with the same prefix and no address the eBGP route wins", "s1", "172.20.0.0/16", "", {"s1"}, 0, "B", "O",
       "nexthop", 20, "bgp", "172.16.0.0/12", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathResult r = Compute(*m, c.source, {a1}, c.prefix, c.dest_addr);
    ASSERT_TRUE(r.ForwardPath);
    const PathInfo& p = *r.ForwardPath;
    EXPECT_EQ(Names(p.Hops), c.hops);
    EXPECT_EQ(p.TotalCost, c.total);
    EXPECT_EQ(p.RouteType, c.route_type);
    EXPECT_EQ(p.IGPRouteType, c.igp_route_type);
    EXPECT_EQ(p.Role, c.role);
    EXPECT_EQ(r.ADValue, c.ad);
    EXPECT_EQ(r.Source, c.source_field);
    EXPECT_EQ(r.BGPInfo ? r.BGPInfo->Prefix : "", c.bgp_prefix);
    EXPECT_EQ(r.MatchedPrefix, c.matched);
    EXPECT_EQ(r.Warning, c.warning);
    // The egress mark is only expected where the path ends at a known exit device. The route
    // without a next-hop device shows just the source, and nothing is asserted about the mark
    // there.
    if (r.BGPInfo && !p.Hops.empty() && c.role == "nexthop") {
      EXPECT_TRUE(p.Hops.back().IsBGPEgress);
    }
  }

  // The BGP record as it is written.
  PathResult r = Compute(*m, "s1", {a1}, "198.51.100.0/24");
  // The whole object is compared, so an added or missing key fails the test. The ecmp_count is 1
  // although two routers hold the prefix, because r1 at cost 20 does not tie with b1 at cost 10.
  const nlohmann::json bgp = nlohmann::json(nlohmann::ordered_json(r)["bgp_info"]);
  EXPECT_EQ(bgp, nlohmann::json({{"prefix", "198.51.100.0/24"},
                                 {"as_path", "65010 65020"},
                                 {"next_hop", "192.0.2.99"},
                                 {"local_pref", 150},
                                 {"med", 7},
                                 {"origin_as", 65020},
                                 {"communities", {"65010:1", "65010:2"}},
                                 {"source", "loc_rib"},
                                 {"ecmp_count", 1}}));
  EXPECT_EQ(nlohmann::ordered_json(r)["forward_path"]["hops"][1]["is_bgp_egress"], true);

  // At a past instant no history row holds the prefix: the lookup was made and found
  // nothing, which the answer says; an IGP winner carries the same warning.
  for (const std::string prefix : {"198.51.100.0/24", "10.1.0.0/16"}) {
    SCOPED_TRACE(prefix);
    PrefixInput past;
    past.in.model = m.get();
    past.in.sourceID = D("s1");
    past.in.areaIDs = {a1};
    past.in.at = Now() - std::chrono::minutes(1);
    PathResult then = computePathToPrefixWithInput(bg_, *store_, past, prefix, "ospfv2");
    EXPECT_EQ(then.Warning,
              "No BGP route recorded in history at the selected time — BGP history may not cover this period.");
    EXPECT_FALSE(then.BGPInfo);
    EXPECT_EQ(then.ForwardPath->Hops.empty(), prefix == "198.51.100.0/24");
  }

  // Best paths recorded in history an hour ago: an exit router whose sessions were not
  // recorded up at the asked instant was in a monitoring gap, which the answer says.
  auto recorded = [&](const std::string& prefix, const std::string& dev) {
    auto st = store_->Exec(bg_,
                           "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
                           "next_hop_device_id, as_path, source, change_hash, valid_from) VALUES ($1::uuid, $2::uuid, "
                           "$3::cidr, $4::uuid, '192.0.2.99', $4::uuid, '65010 65020', 'loc_rib', 1, "
                           "now() - interval '1 hour')",
                           Args(as_, rd_, prefix, D(dev)));
    ASSERT_TRUE(st) << st.error().message();
  };
  recorded("198.51.110.0/24", "b1");
  recorded("198.51.111.0/24", "b2");
  // The session state begins two hours ago, before the best path does, so it already applies at
  // the instant asked for. Only the state differs between the two routers: idle at b1 should
  // produce the gap warning and up at b2 should not.
  auto peer_was = [&](const std::string& dev, const std::string& state) {
    auto st = store_->Exec(bg_,
                           "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, "
                           "address_family, state, valid_from) VALUES ($1::uuid, $2::uuid, '192.0.2.250', 65099, "
                           "'ebgp', 'ipv4', $3, now() - interval '2 hours')",
                           Args(D(dev), as_, state));
    ASSERT_TRUE(st) << st.error().message();
  };
  peer_was("b1", "idle");
  peer_was("b2", "up");
  const std::string gap =
      "BGP for the exit device was in a monitoring gap at the selected time — the historical best-path may be stale.";
  for (const auto& [prefix, exit, warning] : {std::tuple{"198.51.110.0/24", "b1", gap},
                                              std::tuple{"198.51.111.0/24", "b2", std::string()}}) {
    SCOPED_TRACE(prefix);
    PrefixInput past;
    past.in.model = m.get();
    past.in.sourceID = D("s1");
    past.in.areaIDs = {a1};
    // Thirty minutes back lies after the start of both history rows, one hour and two hours ago,
    // so the path and the session state are both in force.
    past.in.at = Now() - std::chrono::minutes(30);
    PathResult then = computePathToPrefixWithInput(bg_, *store_, past, prefix, "ospfv2");
    ASSERT_TRUE(then.ForwardPath);
    EXPECT_EQ(Names(then.ForwardPath->Hops), (std::vector<std::string>{"s1", exit}));
    ASSERT_TRUE(then.BGPInfo);
    EXPECT_EQ(then.BGPInfo->Prefix, prefix);
    EXPECT_EQ(then.Warning, warning);
  }
}

// EIGRP candidates of a prefix from the routers' stored routes: the observed chain
// is the candidate only when it stays inside the exact prefix and the source's
// instance; otherwise the answer says why.
TEST_F(PrefixRows, EigrpCandidatesFollowTheObservedChainOfTheExactPrefix) {
  const std::string epi = NewInstance("eigrp");
  const std::string epi2 = NewInstance("eigrp");
  // This differs from Area(): it takes the instance as an argument, sets the IPv4 family, leaves
  // domain and AS unset, and translates neither stubs nor the border mark. A plan passed here must
  // not use those two, or names would reach the model untranslated.
  auto area = [&](const std::string& pi, const std::string& label, AreaPlan plan) {
    const std::string id = NewAreaIn(pi, label, "normal");
    plan.id = id;
    plan.label = label;
    plan.protocol = "eigrp";
    plan.instance = pi;
    plan.family = "ipv4";
    for (auto& d : plan.devices) d = D(d);
    for (auto& [a, b, c] : plan.links) a = D(a), b = D(b);
    plans_.push_back(std::move(plan));
    return id;
  };
  // Three parallel two-hop ways lead from e1 to e3, through e2, e4 and e5. The links alone do not
  // pick one; the stored routes of each router decide which of them count as an observed chain.
  const std::string ea = area(epi, "100", {.devices = {"e1", "e2", "e3", "e4", "e5", "e9"},
                                           .links = {{"e1", "e2", 1}, {"e2", "e3", 1}, {"e1", "e4", 1},
                                                     {"e4", "e3", 1}, {"e1", "e5", 1}, {"e5", "e3", 1}}});
  // Puts e9 into a second EIGRP instance as well, so that its instance is ambiguous and no chain
  // may be chosen for it.
  const std::string eb = area(epi2, "200", {.devices = {"e9"}});
  auto route = [&](const std::string& dev, const std::string& prefix, const std::string& next, int64_t as = 100) {
    EigrpRoute(epi, dev, prefix, next, as);
  };
  // 10.9.0.0/24: e1 -> e2 -> e3 (connected).
  route("e1", "10.9.0.0/24", "e2");
  route("e2", "10.9.0.0/24", "e3");
  route("e3", "10.9.0.0/24", "");
  // 10.8.0.0/24 only through a covering route at e1.
  route("e1", "10.0.0.0/8", "e2");
  // The routers behind e1 know the exact /24, but the lookup at e1 itself selects the /8. The case
  // expects no path, because a chain that starts from a covering route does not prove a route for
  // the requested prefix.
  route("e2", "10.8.0.0/24", "e3");
  route("e3", "10.8.0.0/24", "");
  // e1's own network.
  route("e1", "10.7.0.0/24", "");
  // 10.6.0.0/24 changes EIGRP AS on the way.
  route("e1", "10.6.0.0/24", "e2");
  // e1 holds the route in AS 100 while e2 and e3 hold it in AS 200. The walk can still reach the
  // connected network, so it is the change of scope, not a broken chain, that removes the
  // candidate.
  route("e2", "10.6.0.0/24", "e3", 200);
  route("e3", "10.6.0.0/24", "", 200);
  // 10.5.0.0/24: e1 has two more equal-cost next hops; e4 forwards by a covering
  // route, e5 by the exact one.
  EigrpRoute(epi, "e1", "10.5.0.0/24", "e2", 100, true, {"e4", "e5"});
  route("e2", "10.5.0.0/24", "e3");
  // e4 reaches the same connected network, but by a /16. Its variant has to be dropped while the
  // one through e5 stays, which leaves the primary path and one alternative, a count of 2.
  route("e4", "10.5.0.0/16", "e3");
  route("e5", "10.5.0.0/24", "e3");
  route("e3", "10.5.0.0/24", "");
  auto m = Model();

  struct Case {
    std::string name, source, prefix, dest_addr;
    std::vector<std::string> hops;
    std::string route_type;
    std::optional<int> ad;
    std::string source_field, note;
    std::vector<std::vector<std::string>> variants = {};
  };
  const std::string none =
      "No retained EIGRP chain proves a route to this prefix; this does not prove that the router has no route.";
  const std::vector<Case> cases = {
      {"the chain reaches the connected network of the exact prefix", "e1", "10.9.0.0/24", "", {"e1", "e2", "e3"},
       "D", 90, "eigrp",
       "The observed EIGRP chain reaches the connected destination network; delivery to a specific address or device "
       "is not established."},
      {"an address inside the prefix aims the walk", "e1", "10.9.0.0/24", "10.9.0.77", {"e1", "e2", "e3"}, "D", 90,
       "eigrp",
       "The observed EIGRP chain reaches the connected destination network; delivery to a specific address or device "
       "is not established."},
      {"a prefix with host bits", "e1", "10.9.0.1/23", "", {}, "", std::nullopt, "",
       "EIGRP prefix reconstruction requires a canonical network prefix."},
      {"an address outside the prefix", "e1", "10.9.0.0/24", "10.10.0.1", {}, "", std::nullopt, "",
       "The destination address is outside the requested prefix; no EIGRP prefix chain was followed."},
      {"only a covering route is retained at the source", "e1", "10.8.0.0/24", "", {}, "", std::nullopt, "",
       "The retained EIGRP lookup selects 10.0.0.0/8, not the requested prefix; this does not prove that the router "
       "has no route for it."},
      {"the source's own network", "e1", "10.7.0.0/24", "", {}, "", std::nullopt, "",
       "The requested network is directly connected to the source; this EIGRP chain view does not render a "
       "local-network path."},
      {"the chain changes EIGRP AS on the way", "e1", "10.6.0.0/24", "", {}, "", std::nullopt, "",
       "The retained EIGRP chain did not reach the connected network within the exact prefix and protocol scope "
       "(delivered); no EIGRP prefix path is shown."},
      {"of two equal-cost variants only the one inside the exact prefix is kept", "e1", "10.5.0.0/24", "",
       {"e1", "e2", "e3"}, "D", 90, "eigrp",
       "The observed EIGRP chain reaches the connected destination network; delivery to a specific address or device "
       "is not established.",
       {{"e1", "e5", "e3"}}},
      {"no route at all", "e1", "172.30.0.0/24", "", {}, "", std::nullopt, "", none},
      {"a source in two EIGRP instances", "e9", "10.9.0.0/24", "", {}, "", std::nullopt, "",
       "A single EIGRP protocol instance and address family could not be established for the source."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathResult r = Compute(*m, c.source, {ea, eb}, c.prefix, c.dest_addr);
    ASSERT_TRUE(r.ForwardPath);
    const PathInfo& p = *r.ForwardPath;
    EXPECT_EQ(Names(p.Hops), c.hops);
    EXPECT_EQ(p.RouteType, c.route_type);
    EXPECT_EQ(r.ADValue, c.ad);
    EXPECT_EQ(r.Source, c.source_field);
    EXPECT_EQ(p.ModelNote, c.note);
    // This marker is expected without hops too, so a caller can still recognise the note as coming
    // from the EIGRP step.
    EXPECT_EQ(p.IGPRouteType, "eigrp-observed");
    EXPECT_EQ(p.Terminated, c.hops.empty() ? "" : "delivered_prefix");
    std::vector<std::vector<std::string>> variants;
    for (const auto& v : p.ECMPPaths) variants.push_back(Names(v));
    EXPECT_EQ(variants, c.variants);
    // The count includes the primary path when there are variants and is 0 otherwise: one variant
    // gives 1 + 1 = 2.
    EXPECT_EQ(p.ECMPCount, c.variants.empty() ? 0 : static_cast<int>(c.variants.size()) + 1);
  }

  // The EIGRP candidate against an OSPF route of the same prefix, by the distance
  // EIGRP is configured with: lower wins, equal is a tie the answer names, higher
  // loses without a note.
  const std::string oa = Area("0.0.0.7", "normal",
                              {.devices = {"e1", "o1"}, .links = {{"e1", "o1", 10}}, .stubs = {{"o1", "10.9.0.0/24", 1}}});
  const std::string tie =
      "The exact EIGRP route has the same configured preference as another candidate; EIGRP prefix selection is not "
      "established for this tie.";
  struct Preference {
    int eigrp_ad;
    std::vector<std::string> hops;
    std::string source_field, warning;
    int ad;
  };
  for (const auto& c : std::vector<Preference>{{90, {"e1", "e2", "e3"}, "eigrp", "", 90},
                                               {110, {"e1", "o1"}, "", tie, 110},
                                               {120, {"e1", "o1"}, "", "", 110}}) {
    SCOPED_TRACE(c.eigrp_ad);
    // A new model is built per distance, since the next line changes its configuration. At 90
    // EIGRP beats OSPF at 110; at 110 the OSPF path is kept and the tie is named in the warning;
    // at 120 OSPF wins without a warning.
    auto both = Model();
    both->adConfig->EIGRP = c.eigrp_ad;
    PathResult r = Compute(*both, "e1", {ea, eb, oa}, "10.9.0.0/24");
    ASSERT_TRUE(r.ForwardPath);
    EXPECT_EQ(Names(r.ForwardPath->Hops), c.hops);
    EXPECT_EQ(r.Source, c.source_field);
    EXPECT_EQ(r.Warning, c.warning);
    EXPECT_EQ(r.ADValue, c.ad);
  }

  // A past request offers no EIGRP candidate and says nothing.
  PrefixInput past;
  // This uses the earlier model, which lacks the OSPF area, so no other protocol can supply a path
  // and the empty result is due to the missing EIGRP candidate.
  past.in.model = m.get();
  past.in.sourceID = D("e1");
  past.in.areaIDs = {ea, eb};
  past.in.at = Now() - std::chrono::minutes(1);
  PathResult then = computePathToPrefixWithInput(bg_, *store_, past, "10.9.0.0/24", "");
  ASSERT_TRUE(then.ForwardPath);
  EXPECT_TRUE(then.ForwardPath->Hops.empty());
  EXPECT_EQ(then.ForwardPath->ModelNote, "");
}

// Segment-routing labels of a path from the stored SR capabilities and prefix SIDs:
// each transit router indexes its own SRGB, the router before the destination pops
// unless the SID asks otherwise, and a stored range list of another shape is ignored
// without failing the request.
TEST_F(PrefixRows, SegmentRoutingLabelsFromStoredCapabilitiesAndSIDs) {
  // The area is needed only for its ID, under which the SIDs are stored and looked up. It has no
  // links because the path to be labelled is put together by hand in the loop.
  const std::string a1 = Area("0.0.0.1", "normal", {.devices = {"s1", "m1", "m2", "d1"}});
  // m1 and m2 hold the labels expected at the two transit routers. No value in both goes with
  // `enabled` false, where the function reports that it labelled nothing; -1 marks a single router
  // without a usable block on a path that is labelled otherwise.
  struct Case {
    std::string name, srgb_m1, srgb_m2;
    int flags = 0x40, algorithm = 0;
    std::string adv = "d1";
    int sid = 4;
    std::optional<int> m1, m2;
    bool enabled = true;
  };
  const std::string g16 = R"([{"base": 16000, "range": 8000}])", g24 = R"([{"base": 24000, "range": 8000}])";
  // A label is the base of the router's own block plus the SID: 16000 + 4 = 16004 at m1 and 24000
  // + 4 = 24004 at m2. The last router before the destination shows 3 when it pops. Flags 0x60
  // differ from 0x40 by the bit 0x20, and with it m2 keeps 24004. With 0x0c the value 17001 is
  // used unchanged at m1, without adding a base.
  const std::vector<Case> cases = {
      {"each router's own block; the penultimate pops", g16, g24, 0x40, 0, "d1", 4, 16004, 3},
      {"no penultimate pop", g16, g24, 0x60, 0, "d1", 4, 16004, 24004},
      {"the SID is the label itself", g16, g24, 0x0c, 0, "d1", 17001, 17001, 3},
      {"a negative base: no block for that router", R"([{"base": -1, "range": 10}])", g24, 0x40, 0, "d1", 4, -1, 3},
      {"a list of numbers", "[5]", g24, 0x60, 0, "d1", 4, -1, 24004},
      {"a base given as text", R"([{"base": "16000"}])", g24, 0x60, 0, "d1", 4, -1, 24004},
      {"one range, not a list", R"({"base": 16000, "range": 8000})", g24, 0x60, 0, "d1", 4, -1, 24004},
      {"no router with a usable block", "[5]", R"([{"base": -1}])", 0x40, 0, "d1", 4, std::nullopt, std::nullopt,
       false},
      {"the SID belongs to another router", g16, g24, 0x40, 0, "m2", 4, std::nullopt, std::nullopt, false},
      {"a flexible-algorithm SID only", g16, g24, 0x40, 128, "d1", 4, std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capabilities of the same two routers are written again for each case, so a case must set
    // both; otherwise a block from the case before would still be in place.
    for (const auto& [dev, srgb] : {std::pair{"m1", c.srgb_m1}, std::pair{"m2", c.srgb_m2}}) {
      store::SRCapability cap;
      cap.DeviceID = D(dev);
      cap.SRGBRanges = srgb;
      auto st = store_->UpsertSRCapability(bg_, cap);
      ASSERT_TRUE(st) << st.error().message();
    }
    const std::string prefix = fmt::format("10.99.{}.0/24", ++n);
    store::SRPrefixSID sid;
    sid.AreaID = a1;
    sid.Prefix = prefix;
    sid.SIDValue = c.sid;
    sid.Algorithm = static_cast<int16_t>(c.algorithm);
    sid.Flags = static_cast<int16_t>(c.flags);
    // The SID has to belong to the last hop of the path, d1. The case that assigns it to m2 checks
    // that a SID of a router along the way is not used to label the path.
    sid.AdvRouterID = D(c.adv);
    auto st = store_->UpsertSRPrefixSIDs(bg_, a1, {sid});
    ASSERT_TRUE(st) << st.error().message();

    PathResult r;
    r.ForwardPath = PathInfo{};
    for (const char* dev : {"s1", "m1", "m2", "d1"}) {
      PathHop h;
      h.DeviceID = D(dev);
      r.ForwardPath->Hops.push_back(h);
    }
    r.ForwardPath->TotalCost = 30;
    EXPECT_EQ(enrichSRLabels(bg_, *store_, &r, {a1}, prefix), c.enabled);
    const auto& hops = r.ForwardPath->Hops;
    // The source and the destination stay without a label in each case; only the routers between
    // them are labelled.
    EXPECT_FALSE(hops.front().Label);
    EXPECT_EQ(hops[1].Label, c.m1);
    EXPECT_EQ(hops[2].Label, c.m2);
    EXPECT_FALSE(hops.back().Label);
  }
}

// The scope a device pair is looked for in again once the protocol filter removed an
// endpoint: one family, the requested protocol inside the source's own AS, every
// protocol of another AS.
TEST_F(PrefixRows, RebuiltScopeKeepsOtherASesWholeAndTheSourcesASNarrowed) {
  const std::string own_isis_pi = NewInstance("isis");
  // The instances above are each in an AS of their own: move the IS-IS one and an
  // OSPFv3 one under the OSPFv2 instance's AS.
  const std::string own_v3_pi = NewInstance("ospfv3", "", 65000, "default", "1", "ipv6");
  // NewInstance puts each instance into a domain of its own, so the update places these two under
  // the domain of pi_. Without it they would count as areas of another AS, and the protocol filter
  // for the source's AS would have nothing to remove.
  for (const auto& pi : {own_isis_pi, own_v3_pi}) {
    auto st = store_->Exec(bg_, "UPDATE protocol_instance SET routing_domain_id = $1::uuid WHERE id = $2::uuid",
                           Args(rd_, pi));
    ASSERT_TRUE(st) << st.error().message();
  }
  const std::string other_isis_pi = NewInstance("isis", "", 65001);
  const std::string v2 = NewAreaIn(pi_, "0.0.0.0");
  const std::string own_isis = NewAreaIn(own_isis_pi, "level-2", "level-2");
  const std::string own_v3 = NewAreaIn(own_v3_pi, "0.0.0.0");
  const std::string other_isis = NewAreaIn(other_isis_pi, "level-2", "level-2");
  // This membership is how the source's own AS can be found. The destination gets none on purpose,
  // so that the two devices share no address family in the last case.
  auto st = store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                         Args(D("src"), v2));
  ASSERT_TRUE(st) << st.error().message();
  // Results are compared as vectors, so the areas that remain must come back in this order.
  const std::vector<std::string> all = {v2, own_isis, own_v3, other_isis};
  struct Case {
    std::string name, source_addr, dest_addr, protocol;
    std::vector<std::string> want;
  };
  // For "ospfv2", own_v3 is dropped for its family and own_isis for its protocol, which leaves v2
  // and the area of the other AS. With an IPv6 source address the family alone decides, and the
  // IPv4 area of the other AS goes too. For "eigrp" the source's AS has no matching area, so only
  // the foreign one is left.
  const std::vector<Case> cases = {
      {"ospfv2: IPv4 only, the source's AS narrowed, the other AS whole", "", "", "ospfv2", {v2, other_isis}},
      {"isis: the own AS keeps its IS-IS area only", "198.51.100.1", "", "isis", {own_isis, other_isis}},
      {"an IPv6 source address wants the IPv6 areas", "2001:db8::1", "", "", {own_v3}},
      {"no family wanted and none shared (the destination has no area): every own area of another protocol goes",
       "", "", "eigrp", {other_isis}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rebuildScopeAreaIDs(bg_, *store_, all, D("src"), D("dst"), c.source_addr, c.dest_addr, c.protocol);
    EXPECT_EQ(got, c.want);
  }
  // A read that fails gives back what it was given.
  EXPECT_EQ(rebuildScopeAreaIDs(bg_, *store_, {"not-a-uuid"}, D("src"), D("dst"), "", "", "ospfv2"),
            (std::vector<std::string>{"not-a-uuid"}));
}

TEST_F(PrefixRows, IPv6StitchTargetPrefersTheLoopback) {
  const std::string a = NewAreaIn(pi_, "0.0.0.7");
  auto add = [&](const std::string& name, const std::string& v4, const std::string& v6, const std::string& type) {
    store::Interface i;
    i.DeviceID = D("d");
    i.AreaID = a;
    i.IPAddress = v4;
    i.IPv6Address = v6;
    i.LinkType = type;
    // The stored row's ID is read from `i` afterwards, so the interface has to be written before
    // the update that sets its name and IPv6 address.
    auto st = store_->UpsertInterface(bg_, i);
    ASSERT_TRUE(st) << st.error().message();
    // Names and IPv6 addresses come from other writers than the protocol upsert.
    auto named = store_->Exec(
        bg_, "UPDATE interface SET if_name = $2, ipv6_address = NULLIF($3, '')::inet WHERE id = $1::uuid",
        Args(i.ID, name, v6));
    ASSERT_TRUE(named) << named.error().message();
  };
  // The ordinary interface is written before the loopback, and both have an IPv6 address.
  // Returning 2001:db8::9 therefore shows a preference for the loopback and not simply the first
  // row found.
  add("eth0", "192.0.2.1", "2001:db8:12::1", "p2p");
  add("lo", "192.0.2.9", "2001:db8::9", "stub");
  add("eth1", "192.0.2.5", "", "p2p");
  EXPECT_EQ(ipv6StitchTarget(bg_, *store_, D("d"), ""), "2001:db8::9");
  // An address given by the caller is returned as it is, even though no interface of the device
  // has it.
  EXPECT_EQ(ipv6StitchTarget(bg_, *store_, D("d"), "2001:db8::77"), "2001:db8::77");
  EXPECT_EQ(ipv6StitchTarget(bg_, *store_, D("none"), ""), "");
  PathInfo p;
  appendIPv6StitchNote(&p, "r9", "");
  // The second note is added to the same path and has to continue the numbering, which is why its
  // step is 2.
  appendTimeTravelNoSessionNote(&p);
  ASSERT_EQ(p.Explanation.size(), 2u);
  EXPECT_EQ(p.Explanation[0].Description, "No IPv6 path attempted");
  EXPECT_EQ(p.Explanation[0].Detail, "r9 has no known IPv6 address to match BGP evidence against.");
  EXPECT_EQ(p.Explanation[1].Step, 2);
  EXPECT_EQ(p.Explanation[1].Description, "Time travel: no recorded eBGP sessions");
}

// The border option: eBGP-learned exits first, and a router that redistributes the
// destination into the IGP wins even without a best path of its own.
TEST_F(PrefixRows, BorderExitsPreferEBGPAndRedistributingRouters) {
  // The plan is filled in directly and not through Area(), because the devices carry a router ID
  // after "@", and Area() would treat the whole text as a device name. These router IDs match the
  // advertising routers of the external routes stored further down.
  const std::string a1 = NewAreaIn(pi_, "0.0.0.1", "normal");
  plans_.push_back(AreaPlan{.id = a1,
                            .label = "0.0.0.1",
                            .protocol = "ospfv2",
                            .type = "normal",
                            .instance = pi_,
                            .domain = rd_,
                            .devices = {D("s1"), D("x1") + "@198.51.100.1", D("x2") + "@198.51.100.2",
                                        D("x3") + "@198.51.100.3"},
                            .links = {{D("s1"), D("x1"), 5}, {D("s1"), D("x2"), 50}, {D("s1"), D("x3"), 10}},
                            .asid = as_});
  // x1 is the nearer exit at cost 5 but learned its route over iBGP, while x2 at cost 50 learned
  // it over eBGP. The two rules under test therefore pick different routers.
  BestPath("10.0.0.0/8", "x1", "x1", "65010 65020", "loc_rib", Peer("x1", "ibgp"));
  BestPath("10.0.0.0/8", "x2", "x2", "65030 65020", "loc_rib", Peer("x2", "ebgp"));
  auto m = Model();
  auto select = [&](const std::string& dest, bool border) {
    return selectBGPBestPathByIGPCostEvidence(bg_, *store_, *m, dest, D("s1"), bgpExitOptions{{as_}, Time{}, border});
  };
  // Without the border option the cheapest exit; with it the eBGP-learned one.
  auto plain = select("10.200.0.1", false);
  ASSERT_TRUE(plain.best);
  EXPECT_EQ(Name(plain.best->DeviceID), "x1");
  auto border = select("10.200.0.1", true);
  ASSERT_TRUE(border.best);
  EXPECT_EQ(Name(border.best->DeviceID), "x2");
  EXPECT_TRUE(border.made);
  EXPECT_FALSE(border.unconfirmed);

  // x1 redistributes 10.0.0.0/8, x3 the longer 10.1.0.0/16 at a worse metric.
  for (const auto& [dev, rid, net, metric] :
       std::vector<std::tuple<std::string, std::string, std::string, int64_t>>{
           {"x1", "198.51.100.1", "10.0.0.0/8", 20}, {"x3", "198.51.100.3", "10.1.0.0/16", 100}}) {
    // The row is built here and not with External(), which would generate an advertising router ID
    // unrelated to the graph.
    store::ExternalRoute r;
    r.Network = net;
    r.AdvRouter = rid;
    r.DeviceID = D(dev);
    r.MetricType = 2;
    r.Metric = metric;
    r.FwdAddr = "0.0.0.0";
    r.AreaID = a1;
    auto st = store_->UpsertExternalRoute(bg_, r);
    ASSERT_TRUE(st) << st.error().message();
  }
  auto redistributed = select("10.1.2.3", true);
  ASSERT_TRUE(redistributed.best);
  EXPECT_EQ(Name(redistributed.best->DeviceID), "x3") << "the longest redistributed prefix";
  EXPECT_FALSE(redistributed.best->NextHopDeviceID);
  EXPECT_FALSE(redistributed.best->SourcePeerType);
  EXPECT_EQ(redistributed.best->Prefix, "10.0.0.0/8");
  // Outside the /16 the /8 router holds a best path of its own: that one is returned.
  auto own = select("10.2.0.1", true);
  ASSERT_TRUE(own.best);
  EXPECT_EQ(Name(own.best->DeviceID), "x1");
  EXPECT_EQ(own.best->SourcePeerType, "ibgp");
  // A past request skips the redistribution step.
  auto past = selectBGPBestPathByIGPCostEvidence(bg_, *store_, *m, "10.1.2.3", D("s1"),
                                                 bgpExitOptions{{as_}, Now() - std::chrono::minutes(1), true});
  EXPECT_FALSE(past.best) << "no history rows at that time";
  EXPECT_TRUE(past.made);
}

// With the border option and only iBGP-learned exits, the exit is the candidate
// furthest along the source's observed EIGRP chain; off-chain candidates never win.
TEST_F(PrefixRows, BorderExitAlongTheEigrpChain) {
  const std::string epi = NewInstance("eigrp");
  const std::string ea = NewAreaIn(epi, "100", "normal");
  // The device x is part of the area but has no link and no route, so it is never on the chain
  // from e1.
  plans_.push_back(AreaPlan{.id = ea,
                            .label = "100",
                            .protocol = "eigrp",
                            .type = "normal",
                            .instance = epi,
                            .domain = rd_,
                            .devices = {D("e1"), D("e2"), D("e3"), D("e4"), D("x")},
                            .links = {{D("e1"), D("e2"), 1}, {D("e2"), D("e3"), 1}, {D("e3"), D("e4"), 1}},
                            .family = "ipv4",
                            .asid = as_});
  EigrpRoute(epi, "e1", "10.50.0.0/16", "e2");
  EigrpRoute(epi, "e2", "10.50.0.0/16", "e3");
  EigrpRoute(epi, "e3", "10.50.0.0/16", "e4", 100, false);  // followed, not installed
  EigrpRoute(epi, "e4", "10.50.0.0/16", "");
  // x is written first and all three sessions are iBGP, so neither insertion order nor session
  // type can explain the choice of e4. Both e2 and e4 lie on the chain e1, e2, e3, e4, and e4 is
  // the one further along.
  for (const char* dev : {"x", "e2", "e4"}) BestPath("10.50.0.0/16", dev, dev, "65010 65020", "loc_rib", Peer(dev, "ibgp"));
  auto m = Model();
  auto sel = selectBGPBestPathByIGPCostEvidence(bg_, *store_, *m, "10.50.1.1", D("e1"), bgpExitOptions{{as_}, Time{}, true});
  ASSERT_TRUE(sel.best);
  EXPECT_EQ(Name(sel.best->DeviceID), "e4");
  EXPECT_TRUE(sel.made);
  EXPECT_TRUE(sel.unconfirmed) << "e3's followed next hop is not installed";
  // Without the border option nothing is reachable over an IGP graph: the first
  // candidate, confirmed.
  auto plain =
      selectBGPBestPathByIGPCostEvidence(bg_, *store_, *m, "10.50.1.1", D("e1"), bgpExitOptions{{as_}, Time{}, false});
  ASSERT_TRUE(plain.best);
  EXPECT_FALSE(plain.unconfirmed);
}

}  // namespace
}  // namespace lantix::paths
