// EIGRP routes and route-snapshot history on a real PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/store/errors.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

std::string NewUUID() {
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", uint32_t(a >> 32), uint16_t(a >> 16), uint16_t(a) & 0xfff,
                     uint16_t(b >> 48) & 0xfff, b & 0xffffffffffffULL);
}

class EigrpStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(url);
    auto st = New(ctx_, testing::MigratedDatabase(url), log_);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    if (store_) store_->Close();
  }
  store::EigrpRoute Route(const std::string& prefix, const std::string& next_hop, int64_t fd) {
    store::EigrpRoute r;
    r.AddressFamily = "ipv4";
    r.ASNumber = 100;
    r.VRFName = "default";
    r.DestPrefix = prefix;
    r.NextHop = next_hop;
    r.FDistance = fd;
    r.RouteOrigin = "Internal";
    r.Successors = 1;
    r.RIBEvidence = "complete";
    return r;
  }
  store::EigrpRouteSnapshot Snap(const std::string& device, Time observed, int64_t fd) {
    auto s = store::NewEigrpRouteSnapshot(device, observed - minutes(1), observed, {scope_},
                                          {Route("10.1.0.0/24", "10.0.0.2", fd)});
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  Time T(int minute) const { return base_ + minutes(minute); }

  Context ctx_ = Context::Background();
  logging::Logger log_;
  std::unique_ptr<Store> store_;
  std::string scope_ = NewUUID();
  Time base_ = std::chrono::floor<std::chrono::microseconds>(Now() - hours(24 * 10));
};

TEST_F(EigrpStoreTest, SnapshotTimelineConfirmsCutsAndReportsCoverage) {
  const std::string dev = NewUUID();
  const auto lease = minutes(10);
  // First observation at 0: a new row covering [0, 10].
  auto first = Snap(dev, T(0), 1000);
  auto r = store_->RecordEigrpRouteSnapshot(ctx_, &first, lease);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // Same content at 10 (the lease ends exactly then): confirmed, now [0, 20].
  auto same = Snap(dev, T(10), 1000);
  r = store_->RecordEigrpRouteSnapshot(ctx_, &same, lease);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto latest = store_->GetLatestEigrpRouteSnapshot(ctx_, dev);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->LastConfirmedAt, T(10));
  EXPECT_EQ(latest->CoverageUntil, T(20));
  // A stale writer (at the last confirmation) changes nothing. (Equal content: a
  // divergent one would also count in the process-wide stale-write counter, whose
  // first registration another test of this program checks.)
  auto stale = Snap(dev, T(10), 1000);
  r = store_->RecordEigrpRouteSnapshot(ctx_, &stale, lease);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // New content at 15, while the lease runs: the old row is cut back to 15.
  auto changed = Snap(dev, T(15), 3000);
  r = store_->RecordEigrpRouteSnapshot(ctx_, &changed, lease);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // The same content long after the lease ran out: a new row, and a gap.
  auto later = Snap(dev, T(60), 3000);
  r = store_->RecordEigrpRouteSnapshot(ctx_, &later, lease);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  struct Case {
    int minute;
    std::optional<int64_t> fd;  // absent: not covered
  };
  for (const Case& c : std::vector<Case>{{-1, std::nullopt},
                                         {0, 1000},
                                         {12, 1000},
                                         {15, 3000},  // both rows cover it: the newer wins
                                         {25, 3000},
                                         {26, std::nullopt},
                                         {60, 3000},
                                         {70, 3000},
                                         {71, std::nullopt}}) {
    SCOPED_TRACE(c.minute);
    auto s = store_->GetEigrpRouteSnapshotAt(ctx_, dev, T(c.minute));
    if (!c.fd) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(store::IsError(s.error(), store::ErrEigrpHistoryNotCovered())) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->Routes.size(), 1u);
    EXPECT_EQ(s->Routes[0].FDistance, c.fd);
  }

  // Closing before the last confirmation stops at it.
  ASSERT_TRUE(store_->CloseEigrpRouteSnapshotCoverage(ctx_, dev, T(30)));
  latest = store_->GetLatestEigrpRouteSnapshot(ctx_, dev);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->CoverageUntil, T(60));

  // Retention with a cutoff after every lease removes the device's whole timeline.
  auto n = store_->DeleteExpiredEigrpRouteSnapshots(ctx_, 1);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_GE(*n, 3);
  EXPECT_FALSE(store_->GetLatestEigrpRouteSnapshot(ctx_, dev));
}

TEST_F(EigrpStoreTest, BadInputIsRefusedAndLosesNothing) {
  const std::string dev = NewUUID();
  auto s = Snap(dev, T(0), 10);
  auto r = store_->RecordEigrpRouteSnapshot(ctx_, &s, std::chrono::nanoseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid EIGRP snapshot or coverage");
  EXPECT_FALSE(store_->RecordEigrpRouteSnapshot(ctx_, nullptr, minutes(1)));
  s.RouteCount = 5;  // no longer valid
  EXPECT_FALSE(store_->RecordEigrpRouteSnapshot(ctx_, &s, minutes(1)));
  EXPECT_FALSE(store_->GetLatestEigrpRouteSnapshot(ctx_, dev));
}

TEST_F(EigrpStoreTest, RoutesUpsertKeepsRIBDataAndListsInNetworkOrder) {
  store::Device d;
  d.RouterID = "198.51.100." + std::to_string(std::random_device{}() % 200 + 1);
  d.Hostname = "eigrp-router";
  ASSERT_TRUE(store_->UpsertDevice(ctx_, d, ""));
  auto r = Route("10.2.0.0/16", "10.0.0.9", 500);
  r.DeviceID = d.ID;
  r.AltNextHops = std::vector<store::EigrpAltNextHop>{{"10.0.0.9", ""}};
  r.Installed = true;
  ASSERT_TRUE(store_->UpsertEigrpRouteFromSNMP(ctx_, r));
  auto second = Route("10.10.0.0/24", "", 0);
  second.DeviceID = d.ID;
  second.RouteOrigin = "Connected";
  ASSERT_TRUE(store_->UpsertEigrpRouteFromSNMP(ctx_, second));
  // A walk without RIB data keeps the stored RIB data; an empty next hop clears it.
  r.AltNextHops.reset();
  r.Installed.reset();
  r.NextHop = "";
  ASSERT_TRUE(store_->UpsertEigrpRouteFromSNMP(ctx_, r));
  auto rows = store_->ListEigrpRoutesByDevice(ctx_, d.ID);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].DestPrefix, "10.2.0.0/16");
  EXPECT_EQ((*rows)[1].DestPrefix, "10.10.0.0/24") << "network order, not text order";
  EXPECT_EQ((*rows)[0].NextHop, "");
  ASSERT_TRUE((*rows)[0].AltNextHops);
  EXPECT_EQ((*rows)[0].AltNextHops->size(), 1u);
  EXPECT_EQ((*rows)[0].Installed, true);
  EXPECT_EQ((*rows)[0].DeviceHostname, "eigrp-router");
  // Host bits set: refused with the operation's phrase.
  auto bad = Route("10.3.0.1/16", "10.0.0.9", 1);
  bad.DeviceID = d.ID;
  auto st = store_->UpsertEigrpRouteFromSNMP(ctx_, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert eigrp route from snmp: ")) << st.error().message();
  auto removed = store_->RemoveStaleSNMPEigrpRoutes(ctx_, d.ID, Now() - hours(1));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);

  // Many routes in one write: the same conflict rules (RIB data kept when absent), a
  // later route of a key wins, and one refused route refuses the whole write.
  auto a = Route("10.2.0.0/16", "10.0.0.7", 700);
  a.DeviceID = d.ID;
  auto a_later = a;
  a_later.FDistance = 800;
  auto c = Route("10.4.0.0/16", "10.0.0.9", 900);
  c.DeviceID = d.ID;
  std::vector<store::EigrpRoute> batch{a, c, a_later};
  ASSERT_TRUE(store_->UpsertEigrpRoutesFromSNMP(ctx_, batch));
  rows = store_->ListEigrpRoutesByDevice(ctx_, d.ID);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].FDistance, 800);
  EXPECT_EQ((*rows)[0].NextHop, "10.0.0.7");
  ASSERT_TRUE((*rows)[0].AltNextHops);
  EXPECT_EQ((*rows)[0].Installed, true);
  std::vector<store::EigrpRoute> refused{c, bad};
  refused[0].FDistance = 1;
  st = store_->UpsertEigrpRoutesFromSNMP(ctx_, refused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert eigrp routes from snmp: ")) << st.error().message();
  rows = store_->ListEigrpRoutesByDevice(ctx_, d.ID);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[1].DestPrefix, "10.4.0.0/16");
  EXPECT_EQ((*rows)[1].FDistance, 900) << "nothing of a refused write is kept";
  EXPECT_TRUE(store_->UpsertEigrpRoutesFromSNMP(ctx_, {}));
  // Text that is not UTF-8 is refused by both forms, and nothing of the write is kept.
  auto garbled = Route("10.5.0.0/16", "10.0.0.9", 1);
  garbled.DeviceID = d.ID;
  garbled.NextHopInterface = std::string("Et0/\xff", 5);
  EXPECT_FALSE(store_->UpsertEigrpRouteFromSNMP(ctx_, garbled));
  std::vector<store::EigrpRoute> with_garbled{c, garbled};
  with_garbled[0].FDistance = 2;
  st = store_->UpsertEigrpRoutesFromSNMP(ctx_, with_garbled);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert eigrp routes from snmp: ")) << st.error().message();
  rows = store_->ListEigrpRoutesByDevice(ctx_, d.ID);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].FDistance, 900);
}

// The multi-row write leaves exactly the rows the route-by-route write leaves, over a
// first walk and a second one that updates, keeps the RIB data it lacks, clears a next
// hop and repeats a key; only the device differs.
TEST_F(EigrpStoreTest, MultiRowWriteLeavesTheRowsOfTheSingleRowWrite) {
  std::vector<std::string> devs;
  for (int i = 0; i < 3; ++i) {
    store::Device d;
    d.RouterID = fmt::format("198.18.{}.{}", 200 + i, std::random_device{}() % 200 + 1);
    d.Hostname = "eigrp-form-" + std::to_string(i);
    ASSERT_TRUE(store_->UpsertDevice(ctx_, d, ""));
    devs.push_back(d.ID);
  }
  const std::string next_dev = devs[2];
  auto first_walk = [&] {
    std::vector<store::EigrpRoute> w;
    auto a = Route("10.20.0.0/16", "10.0.0.9", 500);
    a.AltNextHops = std::vector<store::EigrpAltNextHop>{{"10.0.0.9", next_dev}, {"10.0.0.10", ""}};
    a.Installed = true;
    a.NextHopDeviceID = next_dev;
    a.ComputedDistance = 510;
    a.ReportedDistance = 256;
    a.NextHopInterface = "Et0/1";
    w.push_back(a);
    auto v6 = Route("2001:db8:20::/64", "fe80::2", 28160);
    v6.AddressFamily = "ipv6";
    v6.AltNextHops = std::vector<store::EigrpAltNextHop>{};
    v6.Installed = false;
    w.push_back(v6);
    auto blue = Route("10.21.0.0/24", "10.0.0.9", 700);
    blue.VRFName = "blue";
    blue.ASNumber = 200;
    blue.Active = true;
    blue.StuckInActive = true;
    w.push_back(blue);
    auto connected = Route("10.22.0.0/24", "", 0);
    connected.FDistance.reset();
    connected.Successors = 0;
    connected.RouteOrigin = "Connected";
    w.push_back(connected);
    return w;
  };
  auto second_walk = [&] {
    auto w = first_walk();
    w[0].AltNextHops.reset();  // no RIB data this time: the stored data stays
    w[0].Installed.reset();
    w[0].NextHopDeviceID.reset();
    w[0].FDistance = 600;
    w[2].NextHop = "";  // the next hop went away
    w[2].Active = false;
    auto later = w[1];
    later.FDistance = 30000;  // the same key twice: the later one is kept
    w.push_back(later);
    w.push_back(Route("10.23.0.0/24", "10.0.0.11", 900));
    return w;
  };
  auto write = [&](const std::string& dev, std::vector<store::EigrpRoute> w, bool multi) {
    for (auto& r : w) r.DeviceID = dev;
    if (multi) {
      ASSERT_TRUE(store_->UpsertEigrpRoutesFromSNMP(ctx_, w));
    } else {
      for (const auto& r : w) ASSERT_TRUE(store_->UpsertEigrpRouteFromSNMP(ctx_, r));
    }
  };
  auto rows_of = [&](const std::string& dev) {
    auto row = store_->QueryRow(
        ctx_,
        "SELECT COALESCE(jsonb_agg(to_jsonb(r) - ARRAY['id', 'device_id', 'first_seen', 'last_seen', 'created_at', "
        "'updated_at'] ORDER BY vrf_name, address_family, as_number, dest_prefix), '[]')::text "
        "FROM eigrp_route r WHERE device_id = $1::uuid",
        Args(dev));
    if (!row) return "<" + row.error().message() + ">";
    std::string v;
    if (!row->Scan(v)) return std::string("<scan>");
    return v;
  };
  write(devs[0], first_walk(), false);
  write(devs[1], first_walk(), true);
  EXPECT_EQ(rows_of(devs[1]), rows_of(devs[0]));
  write(devs[0], second_walk(), false);
  write(devs[1], second_walk(), true);
  const std::string single = rows_of(devs[0]);
  EXPECT_EQ(rows_of(devs[1]), single);
  // The comparison is not of two empty sets: the kept RIB data and the later key show.
  auto listed = store_->ListEigrpRoutesByDevice(ctx_, devs[1]);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 5u) << single;
  std::map<std::string, store::EigrpRoute> by;
  for (auto& r : *listed) by[r.DestPrefix] = r;
  ASSERT_TRUE(by["10.20.0.0/16"].AltNextHops);
  EXPECT_EQ(by["10.20.0.0/16"].AltNextHops->size(), 2u);
  EXPECT_EQ(by["10.20.0.0/16"].NextHopDeviceID, next_dev);
  EXPECT_EQ(by["10.20.0.0/16"].FDistance, 600);
  EXPECT_EQ(by["2001:db8:20::/64"].FDistance, 30000);
  EXPECT_EQ(by["10.21.0.0/24"].NextHop, "");
  EXPECT_FALSE(by["10.22.0.0/24"].FDistance.has_value());
}

}  // namespace
}  // namespace lantix::store::postgres
