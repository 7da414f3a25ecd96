// Paths between devices of different ASes over rows stored in a real PostgreSQL: the
// areas, routers, links, eBGP sessions, best paths and LLDP rows are written to the
// database, the request's model is loaded from it, and the cross-domain verdict, the
// inter-domain edges and the stitched directions are computed from what it reads.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/paths/crossdomain.h"
#include "internal/paths/crossdomain_l2.h"
#include "internal/paths/crossdomain_stitch.h"
#include "internal/paths/crossdomain_test_support.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/path_request.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::paths {
namespace {

using njson = nlohmann::ordered_json;
using store::postgres::testing::CaptureWriter;
using xdtest::Lab;

// Each test gets its own store and lab. Tests that loop over cases replace lab_ with a new one per
// case, so helpers read names, IDs and AS rows through the current lab_ and must not be given
// values kept from an earlier one. The usual order is to seed rows, call Model(), then ask for a
// verdict, edges or a stitched direction; rows that shape the model have to be written before
// Model() reads them.
class CrossDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = store::postgres::testing::OpenStore(store::postgres::testing::MigratedDatabase(admin),
                                                 {store::postgres::WithMaxConns(4)});
    // A failure here leaves SetUp before lab_ is built. GoogleTest still runs TearDown after that,
    // which is why TearDown tests lab_ for null.
    ASSERT_TRUE(store_);
    lab_ = std::make_unique<Lab>(*store_);
  }
  void TearDown() override {
    if (lab_) lab_->Cleanup();
  }

  // Two adjacent ASes: s - b (cost 10) in AS `a`, e - d (cost 5) in AS `b`; b and e
  // face each other on 172.31.<n>.1 and .2.
  void TwoASes(uint32_t a, uint32_t b, int n) {
    lab_->NewAS(a);
    lab_->NewAS(b);
    lab_->Router("s", a);
    lab_->Router("b", a);
    lab_->Router("e", b);
    lab_->Router("d", b);
    lab_->Link("s", "b", 10);
    lab_->Link("e", "d", 5);
    lab_->Interface("b", fmt::format("172.31.{}.1", n));
    lab_->Interface("e", fmt::format("172.31.{}.2", n));
  }
  std::string B(int n) const { return fmt::format("172.31.{}.1", n); }
  std::string E(int n) const { return fmt::format("172.31.{}.2", n); }

  // Loads the live model for the areas listed in lab_->areas at the time of the call. The function
  // returns a value, so it cannot use a fatal ASSERT; it records a non-fatal failure and returns
  // null, and callers check for null before they dereference.
  std::unique_ptr<PerAreaData> Model() {
    auto m = loadPerAreaDataWithHierarchy(bg_, *store_, nullptr, lab_->areas, Time{}, log_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  std::string ID(const std::string& name) const { return lab_->ids.at(name); }
  // The host prefix of a router, for example "x.x.x.x/32" for its router ID. Best paths seeded
  // with this prefix lead to that one device, in contrast to the documentation prefixes that only
  // supply an AS path.
  std::string RID32(const std::string& name) const { return lab_->rids.at(name) + "/32"; }

  // Maps hops back to the lab's short names so that expected paths read as s, b, e, d. A device
  // the lab does not know keeps its raw ID, which makes an unexpected hop visible in the failure
  // output instead of throwing from the map look-up.
  std::vector<std::string> Names(const PathInfo& p) const {
    std::vector<std::string> out;
    for (const auto& h : p.Hops) out.push_back(lab_->names.count(h.DeviceID) ? lab_->names.at(h.DeviceID) : h.DeviceID);
    return out;
  }
  static std::vector<std::string> Steps(const PathInfo& p) {
    std::vector<std::string> out;
    for (const auto& s : p.Explanation) out.push_back(s.Description);
    return out;
  }
  // Returns the detail of the first step with this description. A missing step gives a marker text
  // rather than an empty string, so a comparison with an expected detail fails with a message that
  // names the step.
  static std::string Detail(const PathInfo& p, const std::string& description) {
    for (const auto& s : p.Explanation)
      if (s.Description == description) return s.Detail;
    return "<no step " + description + ">";
  }
  // (asn, start, end, confidence) of every domain segment.
  static std::vector<std::tuple<uint32_t, int, int, std::string>> Segments(const PathInfo& p) {
    // Hop positions are indexes into the path's Hops and both ends are inclusive: in s, b, e, d
    // the first AS covers 0 to 1 and the second 2 to 3. An opaque segment holds no hops and
    // carries -1 for both.
    std::vector<std::tuple<uint32_t, int, int, std::string>> out;
    for (const auto& s : p.DomainSegments) out.emplace_back(s.ASN, s.StartHop, s.EndHop, s.Confidence);
    return out;
  }

  // Runs the stitcher the way a request for one direction would: edges and live-only AS pairs are
  // loaded for the same instant that the chain context, the EIGRP resolver and the stitcher
  // receive. A default Time means live. Mixing instants between these calls would combine evidence
  // from different moments.
  std::optional<PathInfo> Stitch(const PerAreaData& m, const std::string& from, const std::string& to, Time at = {},
                                 const Context* ctx = nullptr) {
    const Context& c = ctx ? *ctx : bg_;
    auto [edges, pairs] = loadInterDomainEdges(c, *store_, m, "ipv4", at, &log_);
    // The stitcher gets a bare pointer to the chain context, so the owner is held in a local until
    // the call has returned.
    auto chain = newChainCtx(nullptr, c, store_.get(), m, at, "");
    return stitchCrossDomainPath(withEigrpResolver(c, *store_, at), *store_, m, chain.get(), ID(from), pairs, ID(to),
                                 "", edges, at, &log_);
  }

  Context bg_ = Context::Background();
  // The order of these members matters, because they are destroyed in reverse. The lab is built on
  // a reference to the store and must go first, so it is declared after it; log_ is built from
  // writer_ and must likewise come after it.
  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<Lab> lab_;
  // Shared between the logger and the test, which lets a test read back the lines that the code
  // under test has logged.
  std::shared_ptr<CaptureWriter> writer_ = std::make_shared<CaptureWriter>();
  logging::Logger log_ = store::postgres::testing::CaptureLogger(writer_);
};

// Both directions across two ASes, by the kind of evidence at the border: best paths
// with a next hop in the next AS, eBGP sessions alone (with an LLDP link under one),
// and a best path whose next hop cannot be placed.
TEST_F(CrossDomain, StitchedDirectionsByBorderEvidence) {
  // One row of the table: two AS numbers, a seed that writes the border evidence, and what the s
  // to d direction must look like. Every row uses its own AS numbers.
  struct Case {
    std::string name;
    uint32_t a, b;
    // Receives the number passed to TwoASes, so that a seed can build session addresses with B(n)
    // and E(n) that match the interfaces of this run.
    std::function<void(int)> seed;
    // Forward (s -> d) expectations.
    std::vector<std::string> hops, steps;
    std::vector<std::tuple<uint32_t, int, int, std::string>> segments;
    std::string evidence;    // of the entry hop's eBGP record, empty: none
    std::string transition;  // detail of the transition step, empty: no such step
    bool reverse;            // the reverse direction is stitched too
  };
  const std::vector<Case> cases = {
      {"best paths whose next hops lie in the next AS", 64601, 64602,
       [&](int) {
         // The two rows mirror each other. The router b holds d's prefix with e as next hop, and e
         // holds s's prefix with b as next hop, so either direction finds both its border and its
         // entry device in a best path. This is the evidence that yields "resolved" segments.
         lab_->BestPath("b", RID32("d"), "64602", "e");
         lab_->BestPath("e", RID32("s"), "64601", "b");
       },
       {"s", "b", "e", "d"},
       {"BGP border selection", "AS 64601: IGP segment", "eBGP transition 64601 → 64602", "AS 64602: IGP segment"},
       {{64601, 0, 1, "resolved"}, {64602, 2, 3, "resolved"}},
       "bmp-rib",
       "b → e (bmp-rib)",
       true},
      {"sessions only, the chain seen from the far side, one LLDP link under the session", 64611, 64612,
       [&](int n) {
         // The session is stored from both ends, so an edge exists for either direction. No best
         // path covers s or d in this row, and the expected confidence drops to "inferred".
         lab_->Session("b", B(n), E(n), 64612);
         lab_->Session("e", E(n), B(n), 64611);
         // Each AS holds a path through the other for some other prefix.
         lab_->BestPath("e", "198.51.100.0/24", "64611", "");
         // These prefixes belong to neither s nor d. What the rows contribute is their AS paths,
         // which show that the two ASes are adjacent.
         lab_->BestPath("b", "203.0.113.0/24", "64612", "");
         // The single link supplies the port names in the expected transition detail, "b Gi0/1 → e
         // xe-0/0/1".
         lab_->Neighbor("b", "Gi0/1", "e", "xe-0/0/1");
       },
       {"s", "b", "e", "d"},
       {"Border from session evidence", "AS 64611: IGP segment", "eBGP transition 64611 → 64612",
        "AS 64612: IGP segment"},
       {{64611, 0, 1, "inferred"}, {64612, 2, 3, "inferred"}},
       "bmp-peer",
       "b Gi0/1 → e xe-0/0/1 (bmp-peer)",
       true},
      {"a route server of a third AS peering with both", 64711, 64712,
       [&](int n) {
         // The route server lives in an AS of its own on the same subnet, at .9. Both b and e peer
         // with it and not with each other, so no session joins 64711 and 64712 directly.
         lab_->NewAS(64713);
         lab_->Router("rs", 64713);
         lab_->Interface("rs", fmt::format("172.31.{}.9", n));
         lab_->Session("b", B(n), fmt::format("172.31.{}.9", n), 64713);
         lab_->Session("e", E(n), fmt::format("172.31.{}.9", n), 64713);
         // The route server's path to d starts with its own AS, 64713, and has e as next hop. The
         // stitched result nevertheless goes straight from b to e: the server appears in the eBGP
         // record and in the step's text, but not as a hop or a domain segment.
         lab_->BestPath("rs", RID32("d"), "64713 64712", "e");
         // Gives the far side an AS path to 64711, the chain that the step's detail calls observed
         // from the far side. No best path to s is seeded in this row, and its reverse direction
         // is expected to be absent.
         lab_->BestPath("e", "198.51.100.0/24", "64711", "");
       },
       {"s", "b", "e", "d"},
       {"Border from route-server evidence", "AS 64711: IGP segment", "eBGP transition 64711 → 64712",
        "AS 64712: IGP segment"},
       {{64711, 0, 1, "inferred"}, {64712, 2, 3, "inferred"}},
       "bmp-rib-rs",
       "b → e via route server rs (bmp-rib-rs; dataplane may transit the RS)",
       false},
      {"a best path whose next hop is unknown and no session", 64621, 64622,
       [&](int) { lab_->BestPath("b", RID32("d"), "64622", ""); },
       {"s", "b"},
       {"BGP border selection", "AS 64621: IGP segment", "AS 64622: opaque"},
       {{64621, 0, 1, "resolved"}, {64622, -1, -1, "opaque"}},
       "",
       "",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the rows of the previous lab before it is replaced. TearDown reaches only the lab
    // held at the end of the test, so the clean-up between rows has to be called here.
    lab_->Cleanup();
    lab_ = std::make_unique<Lab>(*store_);
    TwoASes(c.a, c.b, ++n);
    c.seed(n);
    auto m = Model();
    ASSERT_NE(m, nullptr);
    // A verdict is present only when the endpoints do not share an instance. It is the
    // precondition for stitching, so the test stops here if it is missing.
    auto verdict = crossDomainVerdict(bg_, *store_, *m, ID("s"), ID("d"), {}, &log_);
    ASSERT_TRUE(verdict) << "two ASes share no instance";

    auto fwd = Stitch(*m, "s", "d");
    ASSERT_TRUE(fwd);
    EXPECT_EQ(Names(*fwd), c.hops);
    EXPECT_EQ(Steps(*fwd), c.steps);
    EXPECT_EQ(Segments(*fwd), c.segments);
    // The total stays -1 even where the segments cost 10 and 5. IGP costs of different domains are
    // not on one scale, so they are kept per segment and not added up.
    EXPECT_EQ(fwd->TotalCost, -1);
    // Four hops mean that both ASes were walked and give two area segments. The opaque row ends at
    // b after two hops and has one, since nothing is known about the inside of the second AS.
    EXPECT_EQ(fwd->AreaSegments.size(), c.hops.size() == 4 ? 2u : 1u);
    // The opaque row has just hops 0 and 1, so the checks on Hops[2] below must not run for it.
    // The domain chain still names the destination AS, and its last segment explains why it could
    // not be entered.
    if (c.evidence.empty()) {
      for (const auto& h : fwd->Hops) EXPECT_FALSE(h.EBGPHop) << "no AS was entered";
      EXPECT_EQ(fwd->DomainSegments.back().Note, "entry point unknown (no resolvable next-hop after b)");
    } else {
      // Index 2 is the entry device e. The eBGP record is attached to the hop that enters an AS,
      // not to the border b that is left behind, and its LocalAS is the AS being left.
      ASSERT_TRUE(fwd->Hops[2].EBGPHop);
      const auto& eh = *fwd->Hops[2].EBGPHop;
      EXPECT_EQ(eh.LocalAS, c.a);
      EXPECT_EQ(eh.PeerAS, c.b);
      EXPECT_EQ(eh.Evidence, c.evidence);
      if (c.evidence == "bmp-rib-rs") {
        EXPECT_EQ(eh.RSName, "rs");
        EXPECT_EQ(eh.RSDeviceID, ID("rs"));
        EXPECT_EQ(Detail(*fwd, "Border from route-server evidence"),
                  fmt::format("no RIB coverage in AS {} — route server rs's RIB reaches the destination via AS {}, "
                              "and b peers with it (chain observed from the far side)",
                              c.a, c.b));
      }
      // Costs sit on the hop that is reached: 10 on b for the link s to b, 0 on e because crossing
      // the border has no IGP cost, and 5 on d for the link e to d. The segment costs 10 and 5
      // below follow from these values.
      EXPECT_EQ(fwd->Hops[2].Cost, 0) << "the entry hop costs nothing inside its AS";
      EXPECT_FALSE(fwd->Hops[0].EBGPHop) << "the source segment enters no AS";
      EXPECT_EQ(fwd->Hops[1].Cost, 10);
      EXPECT_EQ(fwd->Hops[3].Cost, 5);
      EXPECT_EQ(Detail(*fwd, fmt::format("eBGP transition {} → {}", c.a, c.b)), c.transition);
      EXPECT_EQ(fwd->DomainSegments[0].SegmentCost, 10);
      EXPECT_EQ(fwd->DomainSegments[1].SegmentCost, 5);
      EXPECT_EQ(fwd->DomainSegments[1].ASName, fmt::format("edge-{}", c.b));
      EXPECT_EQ(fwd->DomainSegments[1].Instance, "ospfv2/1");
    }
    // The same model is used for the way back, but border and entry are chosen anew from the
    // evidence seen from d's side. A stitched forward direction therefore does not imply a reverse
    // one, as the route-server row shows.
    auto rev = Stitch(*m, "d", "s");
    EXPECT_EQ(rev.has_value(), c.reverse);
    if (rev && c.reverse) {
      EXPECT_EQ(Names(*rev), (std::vector<std::string>{"d", "e", "b", "s"}));
      // On the way back the entry hop at index 2 is b, so the two AS numbers in the record are
      // swapped compared with the forward direction.
      ASSERT_TRUE(rev->Hops[2].EBGPHop);
      EXPECT_EQ(rev->Hops[2].EBGPHop->LocalAS, c.b);
      EXPECT_EQ(rev->Hops[2].EBGPHop->PeerAS, c.a);
    }
  }

  // The whole request: both directions replace the verdict's, "path_kind" is
  // "multi-domain", and the domain information stays.
  lab_->Cleanup();
  lab_ = std::make_unique<Lab>(*store_);
  // Both best paths are seeded because the loop below expects the same evidence in both
  // directions; with one of them missing, one direction would lack its "bmp-rib" transition.
  TwoASes(64631, 64632, 9);
  lab_->BestPath("b", RID32("d"), "64632", "e");
  lab_->BestPath("e", RID32("s"), "64631", "b");
  PathRequest req;
  req.areas = {lab_->ases.at(64631).area};  // the destination's area joins by itself
  req.source = ID("s");
  req.destination = ID("d");
  PathRequestOptions o;
  o.log = &log_;
  auto out = computePathRequest(withEigrpResolver(bg_, *store_, {}), *store_, req, o);
  ASSERT_TRUE(out) << out.error().message;
  njson j = *out;
  EXPECT_EQ(j["path_kind"], "multi-domain");
  EXPECT_EQ(j["domain_info"]["source"]["asn"], 64631);
  EXPECT_EQ(j["domain_info"]["destination"]["instances"], njson::array({"ospfv2/1"}));
  // The same indexes fit both directions because the topology is symmetric: two hops per AS, with
  // the entry device at index 2 and the destination's domain in segment 1. Costs are not compared
  // here, as they differ by direction.
  for (const char* dir : {"forward_path", "reverse_path"}) {
    ASSERT_EQ(j[dir]["hops"].size(), 4u) << dir;
    EXPECT_EQ(j[dir]["domain_segments"].size(), 2u) << dir;
    EXPECT_EQ(j[dir]["domain_segments"][1]["confidence"], "resolved") << dir;
    EXPECT_EQ(j[dir]["hops"][2]["ebgp_hop"]["evidence"], "bmp-rib") << dir;
    EXPECT_EQ(j[dir]["path_model"], "spf") << dir;
  }
}

// A TE head-end on a live stitched path: the domain segment holding it is no longer
// "resolved" and its note says why; a past instant leaves TE out.
TEST_F(CrossDomain, TEHeadEndQualifiesItsDomainSegment) {
  TwoASes(64731, 64732, 50);
  // The same path is written twice, once as a current row and once as history from three hours to
  // one hour ago. The path therefore exists at both instants that are tested, and the difference
  // in confidence comes from the TE head-end alone.
  lab_->BestPath("b", RID32("d"), "64732", "e");
  lab_->BestPathHistory("b", RID32("d"), "64732", "e", Now() - std::chrono::hours(3), Now() - std::chrono::hours(1));
  // Only e is a head-end, so the source segment with s and b has to keep "resolved" and an empty
  // note while the segment starting at e is qualified.
  lab_->TEHeadEnd("e");
  auto m = Model();
  ASSERT_NE(m, nullptr);
  auto live = Stitch(*m, "s", "d");
  ASSERT_TRUE(live);
  EXPECT_EQ(Segments(*live), (std::vector<std::tuple<uint32_t, int, int, std::string>>{
                                 {64731, 0, 1, "resolved"}, {64732, 2, 3, "inferred"}}));
  EXPECT_EQ(live->DomainSegments[0].Note, "");
  EXPECT_EQ(live->DomainSegments[1].Note, "IGP shortest path; TE steering may differ (TE tunnel head-end on e)");
  // Two hours ago lies inside the stored window of three to one hours, and the expected segments
  // are both "resolved".
  auto past = Stitch(*m, "s", "d", Now() - std::chrono::hours(2));
  ASSERT_TRUE(past);
  EXPECT_EQ(Segments(*past), (std::vector<std::tuple<uint32_t, int, int, std::string>>{
                                 {64731, 0, 1, "resolved"}, {64732, 2, 3, "resolved"}}));
}

// A destination AS that runs EIGRP: its segment is the routers' observed walk, and a
// followed next hop that the routing table does not list downgrades the segment.
TEST_F(CrossDomain, EigrpDestinationDomainFollowsTheObservedWalk) {
  // The two rows differ in one fact, whether the followed next hop is among those listed for the
  // routing table. Hops, costs and feasible distance are the same for both, so only confidence and
  // note depend on it.
  struct Case {
    std::string name;
    uint32_t a, b;
    bool installed;
    std::string confidence, note;
  };
  const std::vector<Case> cases = {
      {"an installed next hop", 64741, 64742, true, "resolved", ""},
      {"a next hop not known to be installed", 64751, 64752, false, "inferred",
       "This domain depends on EIGRP next-hop or exit choices whose installation is not established by the "
       "retained routing-table data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_->Cleanup();
    lab_ = std::make_unique<Lab>(*store_);
    // Built by hand instead of with TwoASes, which would add a link between e and d. Without that
    // link the destination segment must come from the stored EIGRP routes.
    lab_->NewAS(c.a);
    lab_->NewAS(c.b, "core", "eigrp");
    lab_->Router("s", c.a);
    lab_->Router("b", c.a);
    lab_->Router("e", c.b);
    lab_->Router("d", c.b);
    lab_->Link("s", "b", 10);
    lab_->BestPath("b", RID32("d"), std::to_string(c.b), "e");
    // Writes the EIGRP route of one router towards d's prefix. With an empty next hop the router
    // is the one that owns the prefix, which makes it the end of the walk; otherwise the route
    // points at the given device through 10.77.0.2.
    auto route = [&](const std::string& dev, const std::string& next) {
      store::EigrpRoute r;
      r.DeviceID = ID(dev);
      r.ProtocolInstanceID = lab_->ases.at(c.b).pi;
      r.AddressFamily = "ipv4";
      r.ASNumber = 100;
      r.VRFName = "default";
      r.DestPrefix = RID32("d");
      // The owner's feasible distance of 128256 equals the distance that the upstream router
      // stores as reported by its neighbour. The upstream router's own value, 130816, is higher,
      // as it includes the way to that neighbour.
      r.FDistance = next.empty() ? 128256 : 130816;
      r.ReportedDistance = 128256;
      r.Successors = 1;
      r.Source = "snmp";
      if (next.empty()) {
        r.RouteOrigin = "Connected";
        r.RIBEvidence = "not_applicable";
      } else {
        r.NextHop = "10.77.0.2";
        r.NextHopInterface = "Gi0/2";
        r.NextHopDeviceID = ID(next);
        r.RouteOrigin = "Internal";
        r.RIBEvidence = "complete";
        r.AltNextHops = std::vector<store::EigrpAltNextHop>{{c.installed ? r.NextHop : "10.77.9.9", ID(next)}};
      }
      auto st = store_->UpsertEigrpRouteFromSNMP(bg_, r);
      // A fatal assertion inside a lambda leaves only the lambda. After a failed write the test
      // goes on and fails again in the checks that follow.
      ASSERT_TRUE(st) << st.error().message();
    };
    // The two routes form the observed walk: e points at d, and d owns the prefix as connected, so
    // the walk stops there.
    route("e", "d");
    route("d", "");
    auto m = Model();
    ASSERT_NE(m, nullptr);
    auto fwd = Stitch(*m, "s", "d");
    ASSERT_TRUE(fwd);
    EXPECT_EQ(Names(*fwd), (std::vector<std::string>{"s", "b", "e", "d"}));
    ASSERT_EQ(fwd->DomainSegments.size(), 2u);
    EXPECT_EQ(fwd->DomainSegments[0].Confidence, "resolved") << "the OSPF source domain comes before the EIGRP one";
    const auto& seg = fwd->DomainSegments[1];
    EXPECT_EQ(seg.Confidence, c.confidence);
    EXPECT_EQ(seg.Note, c.note);
    // An EIGRP segment reports the feasible distance of its entry router in place of a summed
    // cost. SegmentCost stays -1, which marks that no IGP cost exists, as opposed to a cost of 0.
    EXPECT_EQ(seg.SegmentFD, 130816) << "the entry router's feasible distance";
    EXPECT_EQ(seg.SegmentCost, -1);
    EXPECT_EQ(fwd->Hops[2].Cost, -1) << "an observed EIGRP entry hop has no IGP cost";
    ASSERT_TRUE(fwd->Hops[2].EBGPHop);
    EXPECT_EQ(fwd->Hops[2].EBGPHop->Evidence, "bmp-rib");
    // A model name is given only when the segments agree. Here one segment is a shortest path and
    // the other an observed walk, so the field is empty.
    EXPECT_EQ(fwd->PathModel, "") << "an SPF segment and an observed walk";
  }
}

// Two ASes with no session between them: no stitched path, and the verdict names the
// AS chain that the stored AS paths suggest, searched on the source side, then the far
// side, then any router's RIB.
TEST_F(CrossDomain, VerdictWithoutSessionCarriesTheASChainHint) {
  struct Case {
    std::string name;
    uint32_t a, b;
    std::function<void()> seed;
    std::string hint, reverse_detail;  // empty: two steps only
    std::string second;                // description of the second step
  };
  // In the first row b's path "64644 64644 64643 64642 64645" loses its repeated first AS, ends at
  // the destination 64642 and gets the source 64641 in front, so 64645 never shows. In the second
  // row the path is seen from 64652 as 64653, 64651 and has to be turned round to read from the
  // source. The third row stores nothing and expects no hint.
  const std::vector<Case> cases = {
      {"a best path of the source AS through the destination AS", 64641, 64642,
       [&] { lab_->BestPath("b", "198.51.100.0/24", "64644 64644 64643 64642 64645", ""); },
       "64641 → 64644 → 64643 → 64642", "64642 → 64643 → 64644 → 64641 — see the AS-Flow view.",
       "Inter-domain connectivity is BGP"},
      {"only the destination AS's path through the source AS", 64651, 64652,
       [&] { lab_->BestPath("e", "198.51.100.0/24", "64653 64651", ""); }, "64651 → 64653 → 64652",
       "64652 → 64653 → 64651 — see the AS-Flow view.", "Inter-domain connectivity is BGP"},
      {"no AS path at all", 64661, 64662, [] {}, "", "", "Inter-domain connectivity is BGP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_->Cleanup();
    lab_ = std::make_unique<Lab>(*store_);
    TwoASes(c.a, c.b, 20);
    c.seed();
    auto m = Model();
    ASSERT_NE(m, nullptr);
    auto v = crossDomainVerdict(bg_, *store_, *m, ID("s"), ID("d"), {}, &log_);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->DomainInfo);
    EXPECT_EQ(v->DomainInfo->BGPChainHint, c.hint);
    EXPECT_EQ(v->DomainInfo->Source.Label, "s");
    EXPECT_EQ(v->DomainInfo->Source.ASN, c.a);
    EXPECT_EQ(v->DomainInfo->Source.ASName, fmt::format("edge-{}", c.a));
    const auto& fwd = *v->ForwardPath;
    const auto& rev = *v->ReversePath;
    EXPECT_TRUE(fwd.Hops.empty());
    EXPECT_EQ(fwd.TotalCost, -1);
    // The third step exists only when a chain was found, so the count has to be asserted before
    // index 2 is read below.
    ASSERT_EQ(fwd.Explanation.size(), c.hint.empty() ? 2u : 3u);
    EXPECT_EQ(fwd.Explanation[0].Description, "Different routing domains — no IGP path can exist");
    EXPECT_EQ(fwd.Explanation[0].Detail,
              fmt::format("Source s lives in AS {} 'edge-{}' (ospfv2/1); destination d in AS {} 'edge-{}' "
                          "(ospfv2/1). The devices belong to different tenant networks ('{}' vs '{}').",
                          c.a, c.a, c.b, c.b, lab_->ases.at(c.a).networkName, lab_->ases.at(c.b).networkName));
    EXPECT_EQ(fwd.Explanation[1].Description, c.second);
    if (!c.hint.empty()) {
      EXPECT_EQ(fwd.Explanation[2].Description, fmt::format("BGP chain toward AS {}", c.b));
      EXPECT_EQ(rev.Explanation[2].Description, fmt::format("BGP chain toward AS {}", c.a));
      EXPECT_EQ(rev.Explanation[2].Detail, c.reverse_detail);
    }
    // AS paths alone feed the hint but do not make a path: no session or next hop places a border
    // and entry device here.
    EXPECT_FALSE(Stitch(*m, "s", "d")) << "nothing joins the ASes";

    // The answer as the request writes it: the verdict's directions and no path kind.
    PathRequest req;
    req.areas = lab_->areas;
    req.source = ID("s");
    req.destination = ID("d");
    PathRequestOptions o;
    o.log = &log_;
    auto out = computePathRequest(withEigrpResolver(bg_, *store_, {}), *store_, req, o);
    ASSERT_TRUE(out) << out.error().message;
    njson j = *out;
    EXPECT_FALSE(j.contains("path_kind"));
    EXPECT_EQ(j["forward_path"]["hops"], njson::array());
    // The default of an empty string makes an absent key and an empty hint compare equal, which
    // suits the row without any AS path.
    EXPECT_EQ(j["domain_info"].value("bgp_chain_hint", ""), c.hint);
  }

  // One AS, two routing domains: two steps and no AS-path query.
  lab_->Cleanup();
  lab_ = std::make_unique<Lab>(*store_);
  // The lab creates one routing domain for the AS. The second one is inserted with plain SQL,
  // level by level, because each row needs the ID returned for its parent: routing domain, then
  // protocol instance, then area.
  lab_->NewAS(64671, "core");
  const auto& one = lab_->ases.at(64671);
  const std::string rd2 = [&] {
    auto r = store_->QueryRow(bg_, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'edge') RETURNING id::text",
                              xdtest::Args(one.as));
    std::string id;
    EXPECT_TRUE(r && r->Scan(id));
    return id;
  }();
  lab_->Router("s", 64671);
  lab_->Router("t", 64671);
  auto pi2 = store_->QueryRow(bg_,
                              "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                              "VALUES ($1::uuid, 'ospfv2', '2', 'ipv4') RETURNING id::text",
                              xdtest::Args(rd2));
  std::string pi2_id;
  ASSERT_TRUE(pi2 && pi2->Scan(pi2_id));
  auto area2 = store_->QueryRow(bg_,
                                "INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.1') "
                                "RETURNING id::text",
                                xdtest::Args(pi2_id));
  std::string area2_id;
  ASSERT_TRUE(area2 && area2->Scan(area2_id));
  // Moves t from the area it was given on creation into the new one. From then on s and t share
  // the AS but neither an instance nor a routing domain.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device_area_membership SET area_id = $2::uuid WHERE device_id = $1::uuid",
                           xdtest::Args(ID("t"), area2_id)));
  // Model() reads the areas from this list, so the new area has to be added before the model is
  // loaded.
  lab_->areas.push_back(area2_id);
  auto m = Model();
  ASSERT_NE(m, nullptr);
  auto v = crossDomainVerdict(bg_, *store_, *m, ID("s"), ID("t"), {}, &log_);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->ForwardPath->Explanation.size(), 2u);
  EXPECT_EQ(v->ForwardPath->Explanation[1].Description, "Endpoints share the AS but no routing domain");
  // The second sentence about different tenant networks is absent, as both devices belong to the
  // same AS and network. The instances ospfv2/1 and ospfv2/2 tell the two domains apart.
  EXPECT_EQ(v->ForwardPath->Explanation[0].Detail,
            "Source s lives in AS 64671 'edge-64671' (ospfv2/1); destination t in AS 64671 'edge-64671' (ospfv2/2).");
  // A device pair inside one instance gets no verdict.
  EXPECT_FALSE(crossDomainVerdict(bg_, *store_, *m, ID("s"), ID("s"), {}, &log_));
}

// At a past instant the sessions and best paths come from their history; the live
// SNMP-discovered session shows up as a live-only AS pair, and the layer-2 detail of
// the transition is marked as current wiring.
TEST_F(CrossDomain, PastInstantReadsHistory) {
  TwoASes(64681, 64682, 30);
  const Time now = Now();
  const Time from = now - std::chrono::hours(3), to = now - std::chrono::hours(1);
  // Chosen to fall inside the window of the history rows, which runs from three hours to one hour
  // ago. One reading thus sees the history and the live one does not.
  const Time at = now - std::chrono::hours(2);
  lab_->SessionHistory("b", E(30), 64682, from, to);
  lab_->BestPathHistory("b", RID32("d"), "64682", "e", from, to);
  // Neither address belongs to a lab interface, so this live session cannot be matched by address
  // owner. It differs from the historical session in address and source, which lets the test tell
  // which of the two an edge came from.
  lab_->Session("b", "172.31.30.9", "172.31.30.10", 64682, "snmp");
  lab_->Neighbor("b", "Gi0/7", "e", "xe-0/0/7");
  auto m = Model();
  ASSERT_NE(m, nullptr);

  auto [past_edges, past_pairs] = loadInterDomainEdges(bg_, *store_, *m, "ipv4", at, &log_);
  ASSERT_EQ(past_edges.size(), 1u);
  EXPECT_EQ(past_edges[0].fromDevice, ID("b"));
  EXPECT_EQ(past_edges[0].toDevice, ID("e")) << "the peer address is e's interface";
  EXPECT_EQ(past_edges[0].evidence, "bmp-peer");
  // The pair records that the two ASes have a live session that the past reading cannot vouch for.
  // It is returned apart from the edges, so it does not count as evidence for the chosen instant.
  EXPECT_EQ(past_pairs, (ASPairs{{64681, 64682}}));
  auto [live_edges, live_pairs] = loadInterDomainEdges(bg_, *store_, *m, "ipv4", {}, &log_);
  ASSERT_EQ(live_edges.size(), 1u);
  EXPECT_EQ(live_edges[0].evidence, "snmp-peer+l2") << "the unknown peer address is completed over LLDP";
  EXPECT_TRUE(live_pairs.empty());

  auto past = Stitch(*m, "s", "d", at);
  ASSERT_TRUE(past);
  EXPECT_EQ(Names(*past), (std::vector<std::string>{"s", "b", "e", "d"}));
  // The closing step is a notice and not a decision. It is needed because the port names in the
  // transition come from the current LLDP row even though the path itself is historical.
  EXPECT_EQ(Steps(*past), (std::vector<std::string>{"BGP border selection", "AS 64681: IGP segment",
                                                    "eBGP transition 64681 → 64682", "AS 64682: IGP segment",
                                                    "Time travel: L2 detail is live"}));
  EXPECT_EQ(past->Hops[2].EBGPHop->Evidence, "bmp-rib");
  EXPECT_EQ(past->Hops[2].EBGPHop->LocalPort, "Gi0/7");
  EXPECT_EQ(Detail(*past, "eBGP transition 64681 → 64682"), "b Gi0/7 → e xe-0/0/7 (bmp-rib)");
  // Live, the best path is gone and no AS path joins the two ASes.
  EXPECT_FALSE(Stitch(*m, "s", "d"));
}

// Store failures never fail the answer: each is logged with its message and the
// piece it would have given is left out.
TEST_F(CrossDomain, StoreFailuresAreLoggedAndDegrade) {
  TwoASes(64691, 64692, 40);
  // The rows are written with the working context, and the model is loaded before anything is
  // cancelled. The failures below therefore come from the reads of the code under test and not
  // from missing data.
  lab_->Session("b", B(40), E(40), 64692);
  lab_->BestPath("b", "198.51.100.0/24", "64692", "");
  auto m = Model();
  ASSERT_NE(m, nullptr);
  // A cancelled context makes the store calls fail without damage to the store itself, so the same
  // store can be used again at the end of the test.
  auto [cctx, cancel] = Context::WithCancel(bg_);
  cancel();
  struct Case {
    std::string name;
    std::function<void()> call;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"the session read",
       [&] {
         auto [edges, pairs] = loadInterDomainEdges(cctx, *store_, *m, "ipv4", {}, &log_);
         EXPECT_TRUE(edges.empty());
         EXPECT_TRUE(pairs.empty());
       },
       {"cross-domain stitch: peer edge load failed"}},
      {"the first AS-path hint look-up ends the search",
       [&] {
         // Exactly one warning is expected although the hint is normally searched in several
         // places: after the first failure the search stops instead of failing again for each
         // place. The verdict keeps its two basic steps.
         auto v = crossDomainVerdict(cctx, *store_, *m, ID("s"), ID("d"), {}, &log_);
         ASSERT_TRUE(v);
         EXPECT_EQ(v->DomainInfo->BGPChainHint, "");
         EXPECT_EQ(v->ForwardPath->Explanation.size(), 2u);
         EXPECT_EQ(v->ReversePath->Explanation.size(), 2u);
       },
       {"cross-domain verdict: AS-path hint lookup failed"}},
      {"the AS-path look-ups of the stitcher",
       [&] {
         auto chain = newChainCtx(nullptr, cctx, store_.get(), *m, {}, "");
         // The edge is written by hand, because reading it with the cancelled context would give
         // none and the stitcher would not get as far as its AS-path look-ups.
         std::vector<interDomainEdge> edges = {
             {ID("b"), ID("e"), 64691, 64692, "bmp-peer", B(40), E(40), ""}};
         // Two messages are expected from one call, so a failed far-side look-up does not keep the
         // stitcher from trying the next source. With both failed there is no AS chain and no
         // path.
         EXPECT_FALSE(stitchCrossDomainPath(withEigrpResolver(cctx, *store_, {}), *store_, *m, chain.get(), ID("s"),
                                            {}, ID("d"), "", edges, {}, &log_));
       },
       {"cross-domain stitch: far-side AS-path lookup failed",
        "cross-domain stitch: through-vantage AS-path lookup failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer keeps the lines of the whole test, so the count taken before the call separates
    // the lines of this row from earlier ones.
    const size_t before = writer_->Lines().size();
    c.call();
    const auto lines = writer_->Lines();
    std::vector<std::string> got;
    for (size_t i = before; i < lines.size(); ++i) {
      // With exceptions switched off, a line that is not JSON parses to a discarded value, which
      // the object check then skips.
      auto j = njson::parse(lines[i], nullptr, false);
      if (j.is_object() && j.value("level", "") == "warn") got.push_back(j.value("message", ""));
    }
    EXPECT_EQ(got, c.messages);
  }
  // With a working store the same model reads the session and the hint.
  auto [edges, pairs] = loadInterDomainEdges(bg_, *store_, *m, "ipv4", {}, &log_);
  // The counterpart to the failures: the same rows and model give one edge and a hint once the
  // reads succeed, so the empty results above were caused by the cancelled context.
  ASSERT_EQ(edges.size(), 1u);
  auto v = crossDomainVerdict(bg_, *store_, *m, ID("s"), ID("d"), {}, &log_);
  EXPECT_EQ(v->DomainInfo->BGPChainHint, "64691 → 64692");
}

// How the far end of a session is found: by the owner of the peer address (only when
// it lies in the peer AS), else over LLDP, else by the peer's router ID.
TEST_F(CrossDomain, InterDomainEdgesFindTheirFarEnd) {
  TwoASes(64771, 64772, 70);
  // A third AS with a router of its own, so that a session can name 64773 as its peer AS although
  // the peer address belongs to e in 64772. The edge is then kept with an unknown far end rather
  // than tied to a device of the wrong AS.
  lab_->NewAS(64773);
  lab_->Router("x", 64773);
  // An empty `to` with one edge means that the session is kept but its far end stays unknown. The
  // evidence text shows how the end was found: no suffix for the address owner or for no match,
  // "+l2" for LLDP and "+rid" for the router ID.
  struct Case {
    std::string name;
    std::function<void()> seed;
    // Empty keeps sessions of either family; "ipv6" drops the IPv4 session of the last row and
    // leaves no edge.
    std::string af;
    size_t edges;
    std::string to, evidence;
  };
  const std::vector<Case> cases = {
      {"the peer address is e's interface", [&] { lab_->Session("b", B(70), E(70), 64772); }, "ipv4", 1, "e",
       "bmp-peer"},
      {"the address owner is in another AS than the session's peer AS",
       [&] { lab_->Session("b", B(70), E(70), 64773); }, "", 1, "", "bmp-peer"},
      {"an unknown address completed by the peer's router ID",
       [&] { lab_->Session("b", B(70), "172.31.70.99", 64772, "snmp", lab_->rids.at("e")); }, "ipv4", 1, "e",
       "snmp-peer+rid"},
      {"an unknown address completed over LLDP",
       [&] {
         lab_->Session("b", B(70), "172.31.70.99", 64772);
         lab_->Neighbor("b", "Gi0/1", "e", "xe-1");
       },
       "ipv4", 1, "e", "bmp-peer+l2"},
      {"LLDP towards two routers of the peer AS completes nothing",
       [&] {
         lab_->Session("b", B(70), "172.31.70.99", 64772);
         lab_->Neighbor("b", "Gi0/1", "e", "xe-1");
         lab_->Neighbor("b", "Gi0/2", "d", "xe-2");
       },
       "ipv4", 1, "", "bmp-peer"},
      {"an IPv6 request keeps no IPv4 session", [&] { lab_->Session("b", B(70), E(70), 64772); }, "ipv6", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The topology is kept between rows and only the evidence is reset. Deleting by b is enough
    // because the seeds write their sessions and neighbours from b's side; a seed that writes rows
    // for another device would need its own deletion.
    ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM bgp_peer WHERE device_id = $1::uuid", xdtest::Args(ID("b"))));
    ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM l2_neighbor WHERE local_device_id = $1::uuid", xdtest::Args(ID("b"))));
    c.seed();
    auto m = Model();
    ASSERT_NE(m, nullptr);
    auto [edges, pairs] = loadInterDomainEdges(bg_, *store_, *m, c.af, {}, &log_);
    ASSERT_EQ(edges.size(), c.edges);
    // The row with no edge ends here, since the checks below read edges[0].
    if (edges.empty()) continue;
    EXPECT_EQ(edges[0].fromDevice, ID("b"));
    EXPECT_EQ(edges[0].toDevice, c.to.empty() ? "" : ID(c.to));
    EXPECT_EQ(edges[0].evidence, c.evidence);
    EXPECT_EQ(edges[0].localASN, 64771u);
    EXPECT_TRUE(pairs.empty()) << "a live request has no live-only pairs";
  }
}

// The wiring under a session from the stored LLDP rows and IP inventory: direct links
// seen from either side, their age limit, parallel links, and ports bound by the
// session's own addresses.
TEST_F(CrossDomain, TransitAnnotationFromStoredRows) {
  TwoASes(64761, 64762, 60);
  // Moves a stored neighbour row into the past by the database's clock. It matches on device and
  // local port, so it has to run after the row was inserted, and it changes nothing if the port
  // name does not match.
  auto age = [&](const std::string& dev, const std::string& port, int hours) {
    ASSERT_TRUE(store_->Exec(bg_,
                             "UPDATE l2_neighbor SET last_seen = now() - make_interval(hours => $3) "
                             "WHERE local_device_id = $1::uuid AND local_port_name = $2",
                             xdtest::Args(ID(dev), port, hours)));
  };
  // Ties an address to an interface name. This is what lets the annotation turn a session address
  // into a port.
  auto ip = [&](const std::string& dev, const std::string& addr, const std::string& ifname) {
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO device_ip (device_id, address, if_index, if_name) VALUES ($1::uuid, "
                             "$2::inet, 1, $3)",
                             xdtest::Args(ID(dev), addr, ifname)));
  };
  // The pairs are always written with b's port first, whichever side reported the link. In the
  // parallel row the second link is stored only by e, as xe-2 towards Gi0/2, and is still expected
  // as Gi0/2, xe-2. With two pairs the single ports stay empty unless the session's addresses pick
  // one; `bound` tells that they did.
  struct Case {
    std::string name;
    std::function<void()> seed;
    std::string near_addr, far_addr;
    bool annotated;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string local, peer;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"one link seen from both ends", [&] {
         lab_->Neighbor("b", "Gi0/1", "e", "xe-1");
         lab_->Neighbor("e", "xe-1", "b", "Gi0/1");
       }, "", "", true, {{"Gi0/1", "xe-1"}}, "Gi0/1", "xe-1", false},
      // lldpd announces a port by its MAC address, with the interface name as its
      // description.
      {"one link seen from both ends as lldpd announces it", [&] {
         lab_->Neighbor("b", "eth1", "e", "02:5e:00:00:0e:01", "02:5e:00:00:0e:00", "e", 16, "eth1");
         lab_->Neighbor("e", "eth1", "b", "02:5e:00:00:0b:01", "02:5e:00:00:0b:00", "b", 16, "eth1");
       }, "", "", true, {{"eth1", "eth1"}}, "eth1", "eth1", false},
      {"a link last seen 14 hours ago", [&] {
         lab_->Neighbor("b", "Gi0/1", "e", "xe-1");
         age("b", "Gi0/1", 14);
       }, "", "", false, {}, "", "", false},
      {"two parallel links", [&] {
         lab_->Neighbor("b", "Gi0/1", "e", "xe-1");
         lab_->Neighbor("e", "xe-2", "b", "Gi0/2");
       }, "", "", true, {{"Gi0/1", "xe-1"}, {"Gi0/2", "xe-2"}}, "", "", false},
      {"ports bound by the session's addresses", [&] {
         lab_->Neighbor("b", "Gi0/1", "e", "xe-1");
         lab_->Neighbor("e", "xe-2", "b", "Gi0/2");
         ip("b", "172.31.60.1", "Gi0/2");
         ip("e", "172.31.60.2", "xe-2");
       }, B(60), E(60), true, {{"Gi0/1", "xe-1"}, {"Gi0/2", "xe-2"}}, "Gi0/2", "xe-2", true},
      {"only one address maps to a port", [&] {
         ip("b", "172.31.60.1", "Gi0/2");
       }, B(60), E(60), false, {}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are removed for both ends, as the seeds here store links and addresses from b and from
    // e.
    ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM l2_neighbor WHERE local_device_id = ANY($1::uuid[])",
                             xdtest::Args(std::vector<std::string>{ID("b"), ID("e")})));
    ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM device_ip WHERE device_id = ANY($1::uuid[])",
                             xdtest::Args(std::vector<std::string>{ID("b"), ID("e")})));
    c.seed();
    // Built anew for each row, so that nothing read for an earlier seed can answer for the current
    // one.
    l2AnnotCache cache(*store_, &log_);
    auto a = l2TransitAnnotation(bg_, cache, ID("b"), ID("e"), c.near_addr, c.far_addr, Now());
    ASSERT_EQ(a.has_value(), c.annotated);
    if (!a) continue;
    EXPECT_EQ(a->pairs, c.pairs);
    EXPECT_EQ(a->localPort, c.local);
    EXPECT_EQ(a->peerPort, c.peer);
    EXPECT_EQ(a->bound, c.bound);
    // The rows have just been written, so the age is close to zero. The bound leaves room for slow
    // runs and small clock differences between the test and the database.
    EXPECT_LT(a->ageSecs, 3600);
  }
  l2AnnotCache cache(*store_, &log_);
  EXPECT_FALSE(l2TransitAnnotation(bg_, cache, ID("b"), ID("b"), "", "", Now())) << "one device is no transition";
}

// The AS-path readers and the reversal of a hint.
TEST(CrossDomainText, ASPathHelpers) {
  using V = std::vector<uint32_t>;
  // Only neighbouring repeats are merged, as prepending produces them. The later 100 stays because
  // another AS lies between.
  EXPECT_EQ(collapseASPath("100 100 200 100"), (std::vector<std::string>{"100", "200", "100"}));
  EXPECT_EQ(collapseASPath("  \t "), std::vector<std::string>{});
  struct Chain {
    std::string path;
    uint32_t stop;
    V want;
  };
  // The stop AS is kept as the last element, 0 means no stop, and a stop that does not occur
  // leaves the whole path. An AS set in braces is skipped, and so is 4294967296, which is one more
  // than 32 bits can hold.
  for (const auto& c : std::vector<Chain>{{"100 {300,400} 200 500", 200, {100, 200}},
                                          {"100 {300,400} 200 500", 0, {100, 200, 500}},
                                          {"100 4294967296 200", 0, {100, 200}},
                                          {"100 100 300", 400, {100, 300}}})
    EXPECT_EQ(parseASChain(c.path, c.stop), c.want) << c.path << " stop " << c.stop;
  struct Between {
    std::string path;
    uint32_t x, y;
    V want;
  };
  // The result leaves out x and ends with y, and the path may be read either way: in "100 200
  // 300", going from 300 to 100 gives 200, 100. Equal ends or an absent AS give nothing. A set
  // between the two also gives nothing, whereas parseASChain skips it, since the sequence between
  // them would be incomplete.
  for (const auto& c : std::vector<Between>{{"100 200 300", 300, 100, {200, 100}},
                                            {"100 200 300", 100, 300, {200, 300}},
                                            {"100 200 300", 100, 100, {}},
                                            {"100 200 300", 100, 400, {}},
                                            {"100 {1,2} 300", 100, 300, {}}})
    EXPECT_EQ(chainBetweenASNs(c.path, c.x, c.y), c.want) << c.path << " " << c.x << "->" << c.y;
  EXPECT_EQ(reverseChainHint("100 → 300 → 200"), "200 → 300 → 100");
  EXPECT_EQ(reverseChainHint(""), "");
  EXPECT_EQ(truncateAtASN({"400", "300", "200", "500"}, 200), (std::vector<std::string>{"400", "300", "200"}));
}

// The transition sentence by the wiring found under the session.
TEST(CrossDomainText, TransitionDetailByWiring) {
  auto node = [](std::string name) {
    L2FabricNode n;
    n.Name = std::move(name);
    return n;
  };
  // The annotations are locals that the table refers to by pointer, so they have to be declared
  // before it and outlive the loop. Several are copies with one property changed, which shows the
  // effect of that property on the sentence.
  l2Annotation one;
  one.pairs = {{"Gi0/1", "xe-1"}};
  one.localPort = "Gi0/1";
  one.peerPort = "xe-1";
  l2Annotation bound = one;
  bound.bound = true;
  bound.transitFabric = "sw1";
  l2Annotation ambiguous;
  ambiguous.pairs = {{"Gi0/1", "xe-1"}};
  ambiguous.fabric = {node("sw1")};
  // Without named nodes but with the hidden flag set, the sentence may mention a shared fabric but
  // has no name to give.
  l2Annotation hidden = ambiguous;
  hidden.fabric.clear();
  hidden.hiddenFabric = true;
  l2Annotation parallel;
  // Five pairs go past the listing limit: four are written out and the rest become an ellipsis,
  // while the count in the sentence stays 5.
  for (int i = 1; i <= 5; ++i) parallel.pairs.emplace_back(fmt::format("p{}", i), fmt::format("q{}", i));
  parallel.ageSecs = 25200;
  l2Annotation fabrics;
  fabrics.fabric = {node("a"), node("b"), node("c")};
  // 21600 seconds are exactly six hours and add no age note, while the 25200 seconds above are
  // seven hours and do. The note therefore starts beyond six hours, not at them.
  fabrics.ageSecs = 21600;
  struct Case {
    std::string name, rs;
    const l2Annotation* a;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no annotation", "", nullptr, "b → e (bmp-peer)"},
      {"through a route server", "rs1", nullptr, "b → e via route server rs1 (bmp-peer; dataplane may transit the RS)"},
      {"one direct link", "", &one, "b Gi0/1 → e xe-1 (bmp-peer)"},
      {"bound to the session's addresses", "", &bound, "b Gi0/1 → e xe-1 (bmp-peer; ip-bound, transits sw1)"},
      {"a link and a shared bridge", "", &ambiguous,
       "b → e (bmp-peer) — L2 ambiguous: direct link (Gi0/1↔xe-1) or shared fabric sw1 (session path unconfirmed)"},
      {"a link and a bridge matched by name only", "", &hidden,
       "b → e (bmp-peer) — L2 ambiguous: direct link (Gi0/1↔xe-1) or a shared fabric (unconfirmed L2 evidence) "
       "(session path unconfirmed)"},
      {"five parallel links, seven hours old", "", &parallel,
       "b → e (bmp-peer) — 5 parallel L2 links: p1↔q1, p2↔q2, p3↔q3, p4↔q4, … (session link undetermined) [L2 data "
       "7h old]"},
      {"three bridges, exactly six hours old", "", &fabrics,
       "b → e (bmp-peer) — shared L2 fabric: a, b, +1 more (session path unconfirmed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(transitionDetail("b", "e", "bmp-peer", c.rs, c.a), c.want) << c.name;
}

// Shared bridges: a node needs a match by device or chassis and fresh rows on both
// sides; a match by system name alone is only a hint.
TEST(CrossDomainText, SharedFabricNodes) {
  const Time now = Now();
  // Builds a neighbour row whose age is counted back from the `now` that is also passed to the
  // function, which keeps the ages exact however long the test runs.
  auto row = [&](std::string port, std::optional<std::string> remote, std::string chassis, std::string sys,
                 std::chrono::hours age) {
    store::L2Neighbor r;
    r.LocalPortName = std::move(port);
    r.RemoteDeviceID = std::move(remote);
    r.RemoteChassisID = std::move(chassis);
    // Reads the name from the row because `port` has been moved from by this point.
    r.RemotePortID = "sw-" + r.LocalPortName;
    r.RemoteSysName = std::move(sys);
    r.RemoteCapabilities = 4;
    r.LastSeen = now - age;
    return r;
  };
  using std::chrono::hours;
  // `matched` is wider than `nodes`: a match by name alone or one with a stale row gives no node
  // but still reports true, so callers can mention an unconfirmed fabric.
  struct Case {
    std::string name;
    std::vector<store::L2Neighbor> near, far;
    std::vector<std::string> nodes;
    bool matched;
  };
  // In the first row the chassis decides, the differing system names do not matter, and the node
  // takes the near side's name cut to "sw1". The row whose remote device is "far" gives neither
  // node nor match, because an endpoint of the session is not a bridge between the ends. The last
  // row is seeded as c, a, b and must come back in name order.
  const std::vector<Case> cases = {
      {"one bridge by chassis", {row("n1", std::nullopt, "ch1", "sw1.lab", hours(1))},
       {row("f1", std::nullopt, "ch1", "other", hours(2))}, {"sw1"}, true},
      {"a bridge by name only", {row("n1", std::nullopt, "ch1", "sw1.lab", hours(1))},
       {row("f1", std::nullopt, "ch9", "sw1.other", hours(1))}, {}, true},
      {"a stale far row", {row("n1", std::nullopt, "ch1", "sw1", hours(1))},
       {row("f1", std::nullopt, "ch1", "sw1", hours(14))}, {}, true},
      {"a bridge that is one of the ends", {row("n1", std::string("far"), "ch1", "sw1", hours(1))},
       {row("f1", std::string("far"), "ch1", "sw1", hours(1))}, {}, false},
      {"three bridges sorted by name",
       {row("n1", std::nullopt, "c3", "c", hours(1)), row("n2", std::nullopt, "c1", "a", hours(1)),
        row("n3", std::nullopt, "c2", "b", hours(1))},
       {row("f1", std::nullopt, "c3", "c", hours(1)), row("f2", std::nullopt, "c1", "a", hours(1)),
        row("f3", std::nullopt, "c2", "b", hours(1))},
       {"a", "b", "c"}, true},
  };
  for (const auto& c : cases) {
    auto [nodes, matched] = sharedFabricNodes(c.near, c.far, "near", "far", now);
    std::vector<std::string> names;
    for (const auto& n : nodes) names.push_back(n.Name);
    EXPECT_EQ(names, c.nodes) << c.name;
    EXPECT_EQ(matched, c.matched) << c.name;
  }
}

}  // namespace
}  // namespace lantix::paths
