// An EIGRP domain inside a stitched cross-domain path under a what-if change: the
// segment is the observed chain less the branches the change touches, over rows stored
// in a real PostgreSQL.
#include <gtest/gtest.h>

#include "internal/paths/chain.h"
#include "internal/paths/crossdomain.h"
#include "internal/paths/crossdomain_stitch.h"
#include "internal/paths/crossdomain_test_support.h"
#include "internal/paths/eigrp_history.h"
#include "internal/store/postgres/test_support.h"
#include "internal/whatif/eigrp_sim.h"
#include "internal/whatif/model_edit.h"

namespace lantix::whatif {
namespace {

using paths::xdtest::Lab;
using store::postgres::Args;

class EigrpStitch : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = store::postgres::testing::OpenStore(store::postgres::testing::MigratedDatabase(admin),
                                                 {store::postgres::WithMaxConns(4)});
    ASSERT_TRUE(store_);
    lab_ = std::make_unique<Lab>(*store_);
  }
  void TearDown() override {
    if (lab_) lab_->Cleanup();
  }
  std::string ID(const std::string& n) const { return lab_->ids.at(n); }
  std::vector<std::string> Names(const paths::PathInfo& p) const {
    std::vector<std::string> out;
    for (const auto& h : p.Hops) out.push_back(lab_->names.count(h.DeviceID) ? lab_->names.at(h.DeviceID) : h.DeviceID);
    return out;
  }
  struct Stitched {
    std::optional<paths::PathInfo> path;
    bool touched = false;
  };
  // The forward stitch from s to d on the changed model; `hook` false: the live
  // stitch's chain context, which knows nothing of the change.
  Stitched Run(const std::vector<SimulationMutation>& mutations, bool hook = true) {
    auto m = paths::loadPerAreaDataWithHierarchy(bg_, *store_, nullptr, lab_->areas, Time{}, log_);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    const DevicePairs pairs = resolveLinkDevicePairs(bg_, *store_, **m, mutations, Time{}, log_);
    auto clone = clonePerAreaData(**m);
    applyMutations(*clone, mutations, pairs);
    auto [edges, as_pairs] = paths::loadInterDomainEdges(bg_, *store_, *clone, "ipv4", Time{}, &log_);
    auto chain = paths::newChainCtx(nullptr, bg_, store_.get(), *clone, Time{}, "");
    if (hook) useSimulationChain(*chain, *store_, **m, pairs, mutations);
    Stitched out;
    out.path = paths::stitchCrossDomainPath(paths::withEigrpResolver(bg_, *store_, Time{}), *store_, *clone, chain.get(),
                                            ID("s"), as_pairs, ID("d"), "", edges, Time{}, &log_);
    out.touched = chain->eigrpTouched;
    return out;
  }

  Context bg_ = Context::Background();
  logging::Logger log_;
  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<Lab> lab_;
};

// AS 64771 (OSPF: x - s - b) hands over to AS 64772 (EIGRP: e - d) at b's best path.
TEST_F(EigrpStitch, AChangeThatTouchesTheEigrpSegmentChangesThePath) {
  const uint32_t a = 64771, b = 64772;
  lab_->NewAS(a);
  lab_->NewAS(b, "core", "eigrp");
  lab_->Router("x", a);
  lab_->Router("s", a);
  lab_->Router("b", a);
  lab_->Router("e", b);
  lab_->Router("d", b);
  lab_->Link("x", "s", 10);
  lab_->Link("s", "b", 10);
  const std::string d32 = lab_->rids.at("d") + "/32";
  lab_->BestPath("b", d32, std::to_string(b), "e");
  auto route = [&](const std::string& dev, const std::string& next) {
    store::EigrpRoute r;
    r.DeviceID = ID(dev);
    r.ProtocolInstanceID = lab_->ases.at(b).pi;
    r.AddressFamily = "ipv4";
    r.ASNumber = 100;
    r.VRFName = "default";
    r.DestPrefix = d32;
    r.FDistance = next.empty() ? 128256 : 130816;
    r.Successors = 1;
    r.Source = "snmp";
    if (next.empty()) {
      r.RouteOrigin = "Connected";
      r.RIBEvidence = "not_applicable";
    } else {
      r.NextHop = "10.77.0.2";
      r.NextHopDeviceID = ID(next);
      r.RouteOrigin = "Internal";
      r.RIBEvidence = "complete";
      r.AltNextHops = std::vector<store::EigrpAltNextHop>{{r.NextHop, ID(next)}};
    }
    auto st = store_->UpsertEigrpRouteFromSNMP(bg_, r);
    ASSERT_TRUE(st) << st.error().message();
  };
  route("e", "d");
  route("d", "");
  std::string sb;
  {
    auto row = store_->QueryRow(bg_, "SELECT id::text FROM link WHERE source_device_id = $1::uuid AND "
                                     "destination_device_id = $2::uuid",
                                Args(ID("s"), ID("b")));
    ASSERT_TRUE(row && row->Scan(sb));
  }
  const std::vector<std::string> whole = {"s", "b", "e", "d"};

  // No change: the observed chain, untouched.
  auto none = Run({});
  ASSERT_TRUE(none.path);
  EXPECT_EQ(Names(*none.path), whole);
  EXPECT_FALSE(none.touched);

  // A router outside the chain fails: the EIGRP segment stays, untouched.
  SimulationMutation fail_x;
  fail_x.Type = kNodeFailure;
  fail_x.DeviceID = ID("x");
  auto aside = Run({fail_x});
  ASSERT_TRUE(aside.path);
  EXPECT_EQ(Names(*aside.path), whole);
  EXPECT_FALSE(aside.touched);

  // A cost change may move any EIGRP decision: the observed chain cannot stand for the
  // changed network, so the stitched path loses it and the direction is reported.
  SimulationMutation cost;
  cost.Type = kCostChange;
  cost.LinkID = sb;
  cost.NewCostForward = 20;
  cost.NewCostReverse = 20;
  auto changed = Run({cost});
  EXPECT_TRUE(changed.touched);
  EXPECT_TRUE(!changed.path || Names(*changed.path) != whole) << Names(*changed.path).size();
  // The live stitch's context would have kept the observed chain as it is.
  auto unfiltered = Run({cost}, /*hook=*/false);
  ASSERT_TRUE(unfiltered.path);
  EXPECT_EQ(Names(*unfiltered.path), whole);
  EXPECT_FALSE(unfiltered.touched);
}

}  // namespace
}  // namespace lantix::whatif
