// EIGRP route history of one request over rows seeded in a real PostgreSQL: which
// devices the history covered at the instant, how, and what a live request reports.
#include "internal/paths/eigrp_history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/store/errors.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::paths {
namespace {

using std::chrono::minutes;

// Random UUID in the version 4 layout: the literal 4 and 8 are the version and variant digits, and
// the masks cut the random words to 3 and 12 hex digits. Fresh IDs keep one test's rows apart from
// another's in the database.
std::string NewUUID() {
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", uint32_t(a >> 32), uint16_t(a >> 16), uint16_t(a) & 0xfff,
                     uint16_t(b >> 48) & 0xfff, b & 0xffffffffffffULL);
}

class EigrpHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(url);
    auto st = store::postgres::New(ctx_, store::postgres::testing::MigratedDatabase(url), log_);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    // SetUp can return before the store is assigned, and TearDown still runs then.
    if (store_) store_->Close();
  }
  // Records one snapshot of `device` observed at `observed` and confirmed at `confirmed`.
  void Seed(const std::string& device, Time observed, Time confirmed, const std::string& evidence) {
    store::EigrpRoute r;
    r.AddressFamily = "ipv4";
    r.ASNumber = 100;
    r.VRFName = "default";
    r.DestPrefix = "10.9.0.0/24";
    r.NextHop = "10.0.0.1";
    r.FDistance = 2816;
    r.RouteOrigin = "Internal";
    r.Successors = 1;
    r.RIBEvidence = evidence;
    // Writes the same route set at both instants, so that the later one confirms unchanged
    // content. Equal instants write a single snapshot, which leaves nothing newer than `observed`.
    for (Time t : {observed, confirmed}) {
      auto snap = store::NewEigrpRouteSnapshot(device, t - minutes(1), t, {scope_}, {r});
      // A failed assertion here returns from Seed only; the calling test goes on and fails later
      // on the missing rows.
      ASSERT_TRUE(snap) << snap.error().message();
      ASSERT_TRUE(store_->RecordEigrpRouteSnapshot(ctx_, &*snap, minutes(30)));
      if (confirmed == observed) break;
    }
  }
  Context ctx_ = Context::Background();
  logging::Logger log_;
  std::unique_ptr<store::postgres::Store> store_;
  std::string scope_ = NewUUID();
  // Whole microseconds: what the database keeps of an instant.
  Time base_ = std::chrono::floor<std::chrono::microseconds>(Now() - std::chrono::hours(5));
};

TEST_F(EigrpHistoryTest, CoverageOfTheFollowedDevices) {
  const std::string a = NewUUID(), b = NewUUID(), gone = NewUUID();
  Seed(a, base_, base_ + minutes(10), "complete");  // at +10: sampled
  Seed(b, base_, base_, "complete");                 // at +10: carried forward
  const Time at = base_ + minutes(10);

  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::string coverage, temporal, rib_ecmp, unavailable;
    int covered;
  };
  // In the first row device a has a sample exactly at the instant and b's last one is ten minutes
  // older, so a single carried-forward device decides the word for the whole request. In the
  // second row one missing device turns it into "unavailable", although a is still counted as
  // covered.
  for (const Case& c : std::vector<Case>{
           {"both covered", {a, b}, "complete", "carried_forward", "complete", "", 2},
           {"one not covered", {a, gone}, "partial", "unavailable", "partial", gone, 1},
           {"none covered", {gone}, "unavailable", "unavailable", "unavailable", gone, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the bare ctx_, so it gets its own accumulator; sharing one would
    // carry the devices of earlier rows into DevicesCovered.
    Context ctx = withEigrpResolver(ctx_, *store_, at);
    auto provider = eigrpRouteProviderWithRole(ctx, *store_);
    for (const auto& d : c.devices) {
      auto routes = provider(d, false);
      // The provider notes the coverage itself, also when it fails: nothing else in this loop
      // reports `gone`, yet the history names it below.
      if (d == gone) {
        ASSERT_FALSE(routes);
        EXPECT_TRUE(isNotCovered(routes.error())) << routes.error().message();
        continue;
      }
      ASSERT_TRUE(routes) << routes.error().message();
      ASSERT_EQ(routes->size(), 1u);
      EXPECT_EQ((*routes)[0].DeviceID, d);
      // Reading a device's routes does not say which of them was followed, so the routing-table
      // evidence is noted separately for the chosen route.
      noteEigrpRouteEvidence(ctx, d, (*routes)[0]);
    }
    auto h = eigrpHistoryFromContext(ctx);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Coverage, c.coverage);
    EXPECT_EQ(h->TemporalEvidence, c.temporal);
    EXPECT_EQ(h->RIBECMP, c.rib_ecmp);
    EXPECT_EQ(h->UnavailableDeviceID, c.unavailable);
    EXPECT_EQ(h->Reason, c.unavailable.empty() ? "" : "history_unavailable");
    EXPECT_EQ(h->DevicesCovered, c.covered);
    if (c.covered > 0) {
      ASSERT_TRUE(h->ContentObservedFrom);
      // Exact equality works because base_ has no digits below the microsecond that the database
      // would drop.
      EXPECT_EQ(*h->ContentObservedFrom, base_);
    }
    EXPECT_FALSE(eigrpResolverReadError(ctx)) << "not covered is no read failure";
  }
}

TEST_F(EigrpHistoryTest, LiveRequestsCarryNoHistoryAndReadOncePerDevice) {
  const std::string d = NewUUID();
  // A nested set-up keeps the request's live resolver.
  Context ctx = withEigrpResolver(withEigrpResolver(ctx_, *store_, Time{}), *store_, base_);
  // The device has no snapshot yet. Had the inner set-up at base_ won, the read below would fail
  // as not covered; an empty list without an error shows that the live resolver answered.
  auto provider = eigrpRouteProvider(ctx, *store_);
  auto routes = provider(d, false);
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->empty());
  EXPECT_FALSE(eigrpHistoryFromContext(ctx));
  // A scope collects its own history and is absorbed by the request's.
  Seed(d, base_, base_, "complete");
  // One minute after the only sample, hence "carried_forward" at the end.
  Context past = withEigrpResolver(ctx_, *store_, base_ + minutes(1));
  auto [scoped, acc] = withEigrpHistoryScope(past);
  ASSERT_TRUE(eigrpRouteProviderWithRole(scoped, *store_)(d, false));
  // Must be checked before the absorb call, which is what makes the scoped notes visible here.
  EXPECT_FALSE(eigrpHistoryFromContext(past)) << "nothing noted in the outer accumulator yet";
  absorbEigrpHistory(past, *acc);
  auto h = eigrpHistoryFromContext(past);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->DevicesCovered, 1);
  EXPECT_EQ(h->TemporalEvidence, "carried_forward");
}

}  // namespace
}  // namespace lantix::paths
