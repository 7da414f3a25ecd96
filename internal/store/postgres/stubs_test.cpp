/*
 * Exercises the stub network calls of the store against a database and checks the stored rows as
 * well as the records handed back. Tests create their own areas and devices, so counts and lists
 * by area are not disturbed by other tests' rows. The usual path is to build records, upsert them
 * through pointers so that they receive IDs and times, backdate the rows, act again and compare
 * lists. Backdating is what makes "later than" and "stale" checkable without waiting. Where two
 * calls must agree on a time, they run in one transaction, because NOW() is fixed for its length.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::RoutesFixture;

// Adds a record builder and a list reader to the shared fixture, which supplies the store, the
// context and the helpers that create areas, devices and collectors.
class StubNetworksTest : public RoutesFixture {
 protected:
  // ID, FirstSeen and LastSeen are left unset, so a value found there later came from the store.
  // Without a collector the row is stored unattributed.
  StubNetwork Stub(const std::string& network, const std::string& device, const std::string& area,
                   int cost = 10, std::optional<std::string> collector = std::nullopt) {
    StubNetwork s;
    s.Network = network;
    s.DeviceID = device;
    s.AreaID = area;
    s.Cost = cost;
    s.ReportedByCollectorID = std::move(collector);
    return s;
  }

  // A failed list is recorded as a test failure and comes back empty, so a caller that expects no
  // networks still fails on an error.
  std::vector<std::string> Networks(const Result<std::vector<StubNetwork>>& list) {
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list)
      for (const auto& s : *list) out.push_back(s.Network);
    return out;
  }
};

// PostgreSQL's protocol counts a statement's bound parameters in 16 bits, at most 65535. A stub
// network binds five, so 65535 / 5 = 13107 rows fill one statement exactly and the 13108th needs a
// second.
TEST_F(StubNetworksTest, BatchSplitsAtTheParameterBudget) {
  struct Case {
    int n;
    std::vector<int64_t> statements;  // rows written by each statement, largest first
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {2, {2}}, {13107, {13107}}, {13108, {13107, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string area = NewArea();
    std::string dev = NewDevice();
    std::vector<StubNetwork> stubs;
    stubs.reserve(c.n);
    for (int i = 0; i < c.n; ++i)
      stubs.push_back(Stub(fmt::format("10.{}.{}.0/24", i / 256, i % 256), dev, area, i));
    // Taken once the vector is full; growing it afterwards could move the records and leave these
    // pointers dangling.
    auto refs = Refs(stubs);
    ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));
    EXPECT_EQ(RowsPerStatement("stub_network", area), c.statements);

    // Every record carries the identity of its own row.
    auto stored = store_->ListStubNetworksByArea(bg_, area);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), stubs.size());
    std::map<std::string, const StubNetwork*> by_net;
    for (const auto& s : *stored) by_net[s.Network] = &s;
    for (const auto& s : stubs) {
      // A prefix that was not stored yields a null pointer here, which the next check catches
      // before it is used.
      const StubNetwork* row = by_net[s.Network];
      ASSERT_NE(row, nullptr) << s.Network;
      ASSERT_EQ(s.ID, row->ID) << s.Network;
      ASSERT_EQ(s.FirstSeen, row->FirstSeen);
      ASSERT_EQ(s.LastSeen, row->LastSeen);
      ASSERT_EQ(s.Cost, row->Cost);
    }
  }
}

// Writes the same two keys three times over and checks what a conflict keeps (ID, first sighting)
// and what it replaces (cost, collector, last sighting).
TEST_F(StubNetworksTest, RefreshKeepsIdentityAndTakesNewValues) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  std::string collector = NewCollector(area);
  std::vector<StubNetwork> first = {Stub("10.1.0.0/24", dev, area, 10, collector),
                                    Stub("10.2.0.0/24", dev, area, 20, collector)};
  auto refs = Refs(first);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));
  // Moves the rows a minute back, so the refresh has to give a strictly later last_seen.
  Age("stub_network", "area_id = $1::uuid", Args(area), 60);
  auto aged = store_->ListStubNetworksByArea(bg_, area);
  ASSERT_TRUE(aged);

  // Again, in one transaction: a new cost for one, no collector for the other, and a
  // single-row upsert of the first one more time.
  std::vector<StubNetwork> second = {Stub("10.1.0.0/24", dev, area, 11, collector),
                                     Stub("10.2.0.0/24", dev, area, 20)};
  auto refs2 = Refs(second);
  // Both upserts share the transaction's NOW(), so their times can be compared for equality.
  ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    if (auto st = tx.UpsertStubNetworksBatch(bg_, refs2); !st) return st;
    // The third write of this key: its cost of 12 replaces the 11 from the batch, and 12 is what
    // the final list must show.
    StubNetwork again = Stub("10.1.0.0/24", dev, area, 12, collector);
    if (auto st = tx.UpsertStubNetwork(bg_, again); !st) return st;
    EXPECT_EQ(again.ID, first[0].ID);
    EXPECT_EQ(again.LastSeen, second[0].LastSeen) << "one transaction, one time";
    return Ok();
  }));

  auto now = store_->ListStubNetworksByArea(bg_, area);
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& before = (*aged)[i];
    const auto& after = (*now)[i];
    EXPECT_EQ(after.ID, before.ID);
    EXPECT_EQ(after.ID, second[i].ID);
    EXPECT_EQ(after.FirstSeen, before.FirstSeen);
    EXPECT_EQ(second[i].FirstSeen, before.FirstSeen);
    EXPECT_GT(after.LastSeen, before.LastSeen);
    // Both rows were last written in the one transaction, so the second row shares the first one's
    // time.
    EXPECT_EQ(after.LastSeen, second[0].LastSeen);
  }
  EXPECT_EQ((*now)[0].Cost, 12);
  EXPECT_EQ((*now)[0].ReportedByCollectorID, collector);
  EXPECT_EQ((*now)[1].ReportedByCollectorID, std::nullopt) << "no collector clears the stored one";
}

// A touch renews the sighting of rows a snapshot carries again unchanged, with the
// times a refreshing upsert in the same transaction gives, and reports the rows that
// are gone instead of writing them.
TEST_F(StubNetworksTest, TouchRenewsTheSightingOnly) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  std::string collector = NewCollector(area);
  std::vector<StubNetwork> rows = {Stub("10.7.0.0/24", dev, area, 10, collector), Stub("10.8.0.0/24", dev, area, 20),
                                   Stub("10.9.0.0/24", dev, area, 30)};
  auto refs = Refs(rows);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));
  Age("stub_network", "area_id = $1::uuid", Args(area), 60);
  auto aged = store_->ListStubNetworksByArea(bg_, area);
  ASSERT_TRUE(aged);
  // The newest updated_at before the touch; the count at the end takes the rows written after it.
  auto updated_before = One("SELECT max(updated_at)::text FROM stub_network WHERE area_id = $1::uuid", Args(area));
  // Removes one row while its record still holds the ID, which is the case a touch has to report.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM stub_network WHERE id = $1::uuid", Args(rows[2].ID)));

  // Declared outside because the transaction's callback can return nothing but a status.
  std::vector<StubNetwork*> gone;
  StubNetwork upserted = Stub("10.90.0.0/24", dev, area, 40);  // listed after the two kept rows
  ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    auto got = tx.TouchStubNetworks(bg_, refs);
    if (!got) return Fail(got.error());
    gone = *got;
    return tx.UpsertStubNetwork(bg_, upserted);
  }));
  ASSERT_EQ(gone.size(), 1u);
  // Compares pointers: the caller gets back the very record it passed in, not a copy.
  EXPECT_EQ(gone[0], refs[2]);
  auto now = store_->ListStubNetworksByArea(bg_, area);
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 3u);  // the gone row is not written back
  // Covers the two touched rows; the third in the list is the one upserted in the transaction.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*now)[i].ID, (*aged)[i].ID);
    EXPECT_EQ((*now)[i].Cost, (*aged)[i].Cost);
    EXPECT_EQ((*now)[i].ReportedByCollectorID, (*aged)[i].ReportedByCollectorID);
    EXPECT_EQ((*now)[i].FirstSeen, (*aged)[i].FirstSeen);
    EXPECT_GT((*now)[i].LastSeen, (*aged)[i].LastSeen);
    EXPECT_EQ((*now)[i].LastSeen, upserted.LastSeen) << "the transaction's time, as an upsert gives";
    EXPECT_EQ(rows[i].LastSeen, (*now)[i].LastSeen) << "the record receives it";
  }
  // Two touched rows and the upserted one make 3, so a touch moves updated_at as well as
  // last_seen.
  EXPECT_EQ(One("SELECT count(*)::text FROM stub_network WHERE area_id = $1::uuid AND updated_at > $2::timestamptz",
                Args(area, updated_before)),
            "3");
}

// Stub networks renewed under the area's sighting read and are swept as rows touched
// one by one, and a row carried again under the same sighting is not written at all:
// two areas hold the same rows, one touched each step, the other renewed, in one
// transaction per step (so under one clock).
TEST_F(StubNetworksTest, RenewUnderSightingMatchesTouch) {
  // The renewed area's rows carry a collector because its sighting is advanced for one; the
  // touched area's rows have none, and the sweeps at the end differ to match.
  const std::string touched = NewArea(), renewed = NewArea();
  const std::string dev = NewDevice(), collector = NewCollector(renewed);
  std::vector<StubNetwork> a, b;
  for (int i = 0; i < 3; ++i) {
    a.push_back(Stub(fmt::format("10.70.{}.0/24", i), dev, touched, 10));
    b.push_back(Stub(fmt::format("10.70.{}.0/24", i), dev, renewed, 10, collector));
  }
  auto ra = Refs(a), rb = Refs(b);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, ra));
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, rb));
  // Moves the rows and the sightings back together. A tied row takes its time from the sighting,
  // so ageing the rows alone would leave it looking fresh.
  auto age = [&] {
    Age("stub_network", "area_id = ANY($1::uuid[])", Args(std::vector<std::string>{touched, renewed}), 60);
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE area_sighting SET seen_at = seen_at - interval '60 seconds'"));
  };
  // xmin names the transaction that wrote the current row version. Any update changes it, even one
  // that stores equal values, so an unchanged xmin shows that the row was not written.
  auto version = [&](const std::string& id) {
    return One("SELECT xmin::text FROM stub_network WHERE id = $1::uuid", Args(id));
  };
  // Compares the areas through both the plain list and the paged one. IDs are left out, since the
  // two areas hold different rows. A fatal check in here ends this lambda and not the test, so the
  // steps after it still run.
  auto expectSame = [&](std::string_view when) {
    auto la = store_->ListStubNetworksByArea(bg_, touched), lb = store_->ListStubNetworksByArea(bg_, renewed);
    ASSERT_TRUE(la && lb);
    ASSERT_EQ(Networks(la), Networks(lb)) << when;
    for (size_t i = 0; i < la->size(); ++i) {
      EXPECT_EQ((*la)[i].LastSeen, (*lb)[i].LastSeen) << when << ": " << (*la)[i].Network;
    }
    // Sorted by last_seen, so the paged list must also order by the time taken from the sighting,
    // not just display it.
    auto pa = store_->ListStubNetworksPaginated(bg_, {touched}, "", "", "lastSeen", "desc", 10, 0);
    auto pb = store_->ListStubNetworksPaginated(bg_, {renewed}, "", "", "lastSeen", "desc", 10, 0);
    ASSERT_TRUE(pa && pb) << (pa ? pb.error().message() : pa.error().message());
    ASSERT_EQ(pa->Records.size(), pb->Records.size());
    for (size_t i = 0; i < pa->Records.size(); ++i) {
      EXPECT_EQ(pa->Records[i].LastSeen, pb->Records[i].LastSeen) << when << ": sorted by last_seen, row " << i;
    }
  };
  // The rows each step carries unchanged; the others the snapshot no longer holds.
  const std::vector<std::vector<size_t>> steps = {{0, 1, 2}, {0, 1, 2}, {0, 2}, {2}, {1, 2}};
  for (size_t s = 0; s < steps.size(); ++s) {
    age();
    std::vector<StubNetwork*> ta, tb;
    std::vector<std::string> released;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::find(steps[s].begin(), steps[s].end(), i) != steps[s].end()) {
        ta.push_back(&a[i]);
        tb.push_back(&b[i]);
      } else {
        // A dropped row is listed again in each later step that lacks it. By then its sighting_id
        // is null, so the release condition no longer matches and the repeat writes nothing: row 1
        // in step 3, for example.
        released.push_back(b[i].ID);
      }
    }
    // Read after age(), which itself writes the rows, so a difference found later comes from this
    // step's transaction.
    const std::string before0 = version(b[0].ID), before1 = version(b[1].ID);
    ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) -> Status {
      auto ga = tx.TouchStubNetworks(bg_, ta);
      if (!ga) return Fail(ga.error());
      // Comes before the renewal, which needs the sighting's ID to tie rows and its Previous time
      // for the rows it lets go.
      auto sighting = tx.AdvanceAreaSighting(bg_, renewed, collector);
      if (!sighting) return Fail(sighting.error());
      auto gb = tx.RenewStubNetworks(bg_, tb, *sighting, released);
      if (!gb) return Fail(gb.error());
      EXPECT_TRUE(ga->empty() && gb->empty());
      return Ok();
    }));
    // Step 0 tied row 0 to the sighting, so step 1 is the first in which it is carried again with
    // nothing to change.
    if (s == 1) {
      EXPECT_EQ(version(b[0].ID), before0) << "carried again under its sighting: not written";
    }
    if (s == 2) {
      EXPECT_NE(version(b[1].ID), before1) << "let go: written once";
    }
    // The records the caller holds must agree too, not just the lists.
    for (size_t i = 0; i < ta.size(); ++i) EXPECT_EQ(ta[i]->LastSeen, tb[i]->LastSeen) << "step " << s;
    expectSame("step " + std::to_string(s));
  }
  // Cut-off by cut-off, the sweeps take the same rows (with and without a collector).
  Time t{};
  // The database's clock supplies the base for the cutoffs, as it did for the stored times.
  auto now = store_->QueryRow(bg_, "SELECT now()");
  ASSERT_TRUE(now && now->Scan(t));
  int64_t removed = 0;
  // Row 0 was last carried in step 2 and aged by 60 seconds in each of steps 3 and 4, so it is
  // about 120 seconds old; rows 1 and 2 are new from step 4. The 150-second cutoff therefore takes
  // nothing, the 90-second one takes row 0, and the 30-second one finds nothing more.
  for (auto cutoff : {t - 150s, t - 90s, t - 30s}) {
    SCOPED_TRACE(FormatRFC3339(cutoff));
    auto xa = store_->RemoveStaleStubNetworks(bg_, touched, cutoff, std::nullopt);
    auto xb = store_->RemoveStaleStubNetworks(bg_, renewed, cutoff, collector);
    ASSERT_TRUE(xa && xb) << (xa ? xb.error().message() : xa.error().message());
    EXPECT_EQ(*xa, *xb);
    // Counts one area's deletions, the other's having just been shown equal.
    removed += *xb;
    expectSame("after a sweep");
  }
  EXPECT_EQ(removed, 1) << "the row last carried three steps back";
}

// One prefix in three rows, each differing from the first in device or area alone. Were either
// column missing from the key, two records of this batch would collide.
TEST_F(StubNetworksTest, KeyIsPrefixDeviceAndArea) {
  std::string area1 = NewArea();
  std::string area2 = NewArea();
  std::string dev1 = NewDevice();
  std::string dev2 = NewDevice();
  std::vector<StubNetwork> stubs = {Stub("10.9.0.0/16", dev1, area1), Stub("10.9.0.0/16", dev2, area1),
                                    Stub("10.9.0.0/16", dev1, area2)};
  auto refs = Refs(stubs);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));
  // A set drops duplicates, so three entries mean that no two records were given the same row.
  std::set<std::string> ids = {stubs[0].ID, stubs[1].ID, stubs[2].ID};
  EXPECT_EQ(ids.size(), 3u);
  auto both = store_->ListStubNetworksByAreas(bg_, {area1, area2});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 3u);
  for (const auto& s : *both) EXPECT_EQ(s.ReportedByCollectorID, std::nullopt);
}

// Sweeps the same rows once as collector A and once with no collector, which lifts the limit on
// whose rows may go.
TEST_F(StubNetworksTest, SweepsStaleRowsWithinTheCollectorScope) {
  struct Case {
    const char* name;
    bool with_collector_a;
    std::set<std::string> left;  // prefixes left after the sweep
  };
  const Case cases[] = {
      {"collector A", true, {"10.0.2.0/24", "10.0.9.0/24", "10.0.10.0/24"}},
      {"no collector", false, {"10.0.9.0/24", "10.0.10.0/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string area = NewArea();
    std::string other_area = NewArea();
    std::string dev = NewDevice();
    std::string a = NewCollector(area);
    std::string b = NewCollector(area);
    std::vector<StubNetwork> stubs = {
        Stub("10.0.1.0/24", dev, area, 1, a),          // stale, A's
        Stub("10.0.2.0/24", dev, area, 1, b),          // stale, B's
        Stub("10.0.3.0/24", dev, area, 1),             // stale, unattributed
        Stub("10.0.9.0/24", dev, area, 1, a),          // fresh
        Stub("10.0.10.0/24", dev, area, 1, a),         // last_seen equals the cutoff
        Stub("10.0.1.0/24", dev, other_area, 1, a)};   // stale, another area
    auto refs = Refs(stubs);
    ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));
    // Sends everything but the two named prefixes an hour back, in both areas, so the other area's
    // row is stale enough to be swept if the area condition failed.
    Age("stub_network", "area_id = ANY($1::uuid[]) AND NOT (network = ANY($2::cidr[]))",
        Args(std::vector<std::string>{area, other_area},
             std::vector<std::string>{"10.0.9.0/24", "10.0.10.0/24"}),
        3600);
    Age("stub_network", "area_id = $1::uuid AND network = '10.0.10.0/24'", Args(area), 60);
    // The cutoff is read back from the stored row, so it equals that row's last_seen exactly. The
    // row must survive: a sweep takes what was seen before the cutoff, not at it.
    auto edge = store_->ListStubNetworksByArea(bg_, area);
    ASSERT_TRUE(edge);
    Time cutoff{};
    for (const auto& s : *edge)
      if (s.Network == "10.0.10.0/24") cutoff = s.LastSeen;

    auto n = store_->RemoveStaleStubNetworks(bg_, area, cutoff,
                                             c.with_collector_a ? std::optional(a) : std::nullopt);
    ASSERT_TRUE(n) << n.error().message();
    // The area holds five rows. Collector A's sweep leaves three and so deletes 2, its own stale
    // row and the unattributed one; the unrestricted sweep leaves two and deletes 3.
    EXPECT_EQ(*n, static_cast<int64_t>(5 - c.left.size()));
    auto left = Networks(store_->ListStubNetworksByArea(bg_, area));
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), c.left);
    EXPECT_EQ(Networks(store_->ListStubNetworksByArea(bg_, other_area)).size(), 1u);
  }
}

// A point in time selects rows by first_seen, but their values are today's, as no earlier ones are
// kept in the row.
TEST_F(StubNetworksTest, PointInTimeReadsUseTheCurrentRows) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  std::vector<StubNetwork> stubs = {Stub("10.5.0.0/24", dev, area, 5), Stub("10.6.0.0/24", dev, area, 6)};
  auto refs = Refs(stubs);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));
  // Puts one row's first sighting two hours back and leaves the other's at the time of the insert.
  Age("stub_network", "area_id = $1::uuid AND network = '10.5.0.0/24'", Args(area), 7200);
  StubNetwork changed = Stub("10.5.0.0/24", dev, area, 50);
  // Overwrites the cost of 5 with 50 while first_seen stays two hours back, so the read below can
  // tell a current value from a past one.
  ASSERT_TRUE(store_->UpsertStubNetwork(bg_, changed));

  // Falls between the two first sightings, so just the older row qualifies.
  Time an_hour_ago = stubs[1].FirstSeen - std::chrono::hours(1);
  auto then = store_->ListStubNetworksByAreasAt(bg_, {area}, an_hour_ago);
  ASSERT_TRUE(then) << then.error().message();
  ASSERT_EQ(then->size(), 1u);
  EXPECT_EQ((*then)[0].Network, "10.5.0.0/24");
  EXPECT_EQ((*then)[0].Cost, 50) << "today's value";
  EXPECT_EQ((*then)[0].ReportedByCollectorID, std::nullopt);
  // Asked at exactly the newer row's first_seen: the bound is inclusive, so both rows appear.
  EXPECT_EQ(Networks(store_->ListStubNetworksByAreasAt(bg_, {area}, stubs[1].FirstSeen)).size(), 2u);
  // Three hours back is earlier than the older row's two, so neither row existed yet.
  EXPECT_TRUE(Networks(store_->ListStubNetworksByAreasAt(
                           bg_, {area}, stubs[1].FirstSeen - std::chrono::hours(3)))
                  .empty());
}

// Prefixes chosen so that text order and network order disagree, read through the lists by area,
// by areas and by family.
TEST_F(StubNetworksTest, ReadsOrderByPrefixTextAndFilter) {
  std::string area = NewArea();
  std::string empty_area = NewArea();
  std::string dev = NewDevice();
  std::vector<StubNetwork> stubs = {Stub("10.2.0.0/16", dev, area), Stub("10.0.0.0/8", dev, area),
                                    Stub("2001:db8::/32", dev, area), Stub("10.10.0.0/16", dev, area),
                                    Stub("10.0.0.0/24", dev, area)};
  auto refs = Refs(stubs);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));

  const std::vector<std::string> v4 = {"10.0.0.0/24", "10.0.0.0/8", "10.10.0.0/16", "10.2.0.0/16"};
  std::vector<std::string> all = v4;
  all.push_back("2001:db8::/32");
  EXPECT_EQ(Networks(store_->ListStubNetworksByArea(bg_, area)), all);
  EXPECT_EQ(Networks(store_->ListStubNetworksByAreas(bg_, {area, empty_area})), all);

  struct FamilyCase {
    int family;
    std::vector<std::string> want;
  };
  const FamilyCase families[] = {
      {4, v4}, {6, {"2001:db8::/32"}}, {0, {}}, {5, {}}, {-1, {}}};
  // The families 0, 5 and -1 match no row and must give an empty list, not an error.
  for (const auto& c : families) {
    EXPECT_EQ(Networks(store_->ListStubNetworksByFamily(bg_, area, c.family)), c.want) << c.family;
  }

  // No areas asked for means no rows. It must not be taken as "every area", since this database
  // holds rows.
  EXPECT_TRUE(Networks(store_->ListStubNetworksByAreas(bg_, {})).empty());
  EXPECT_TRUE(Networks(store_->ListStubNetworksByAreasAt(bg_, {}, Time::max())).empty());
  EXPECT_TRUE(Networks(store_->ListStubNetworksByArea(bg_, empty_area)).empty());
}

// The area's list is sorted by the client: the general list's rows and order (the
// network's text, byte-wise; one network's rows in ID order), the collector column
// too, and the area as the server writes it however the argument spells it.
TEST_F(StubNetworksTest, AreaListGivesTheRowsOfTheGeneralList) {
  std::string area = NewArea();
  std::string d1 = NewDevice(), d2 = NewDevice();
  const std::string collector = NewCollector(area);
  std::vector<StubNetwork> stubs = {Stub("10.2.0.0/16", d1, area), Stub("10.0.0.0/8", d1, area, 5, collector),
                                    Stub("2001:db8::/32", d1, area), Stub("10.10.0.0/16", d2, area),
                                    Stub("10.0.0.0/24", d2, area), Stub("10.0.0.0/8", d2, area, 7),
                                    Stub("192.168.0.0/30", d2, area)};
  auto refs = Refs(stubs);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));

  auto general = store_->ListStubNetworksByAreas(bg_, {area});
  ASSERT_TRUE(general) << general.error().message();
  std::string upper = area;
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& spelling : {area, upper}) {
    auto byArea = store_->ListStubNetworksByArea(bg_, spelling);
    ASSERT_TRUE(byArea) << byArea.error().message();
    ASSERT_EQ(byArea->size(), stubs.size());
    EXPECT_EQ(Networks(byArea), Networks(general));
    std::map<std::string, const StubNetwork*> want;
    for (const auto& s : *general) want[s.ID] = &s;
    for (size_t k = 0; k < byArea->size(); ++k) {
      const StubNetwork& s = (*byArea)[k];
      ASSERT_TRUE(want.contains(s.ID));
      const StubNetwork& w = *want[s.ID];
      // AreaID is part of the comparison, so the upper-case spelling must still come back as the
      // server writes it. The collector is left out because the general list does not read it.
      EXPECT_EQ(std::tie(s.Network, s.DeviceID, s.Cost, s.AreaID, s.FirstSeen, s.LastSeen),
                std::tie(w.Network, w.DeviceID, w.Cost, w.AreaID, w.FirstSeen, w.LastSeen));
      EXPECT_EQ(s.ReportedByCollectorID, s.Network == "10.0.0.0/8" && s.Cost == 5 ? std::optional(collector) : std::nullopt);
      if (k > 0 && (*byArea)[k - 1].Network == s.Network) {
        EXPECT_LT((*byArea)[k - 1].ID, s.ID);
      }
    }
  }
}

// Removing a collector must clear the attribution and keep the row and its ID. From then on any
// collector's sweep of the area may take the row, because a sweep includes unattributed ones.
TEST_F(StubNetworksTest, DeletingTheCollectorLeavesItsRowsUnattributed) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  std::string collector = NewCollector(area);
  StubNetwork s = Stub("10.77.0.0/24", dev, area, 1, collector);
  ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM collector_config WHERE id = $1::uuid", Args(collector)));
  auto rows = store_->ListStubNetworksByArea(bg_, area);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, s.ID);
  EXPECT_EQ((*rows)[0].ReportedByCollectorID, std::nullopt);
}

// Each case must fail as a whole: an error from the server, no record filled in and no row stored,
// even where a batch also holds a valid record.
TEST_F(StubNetworksTest, BadInputFailsWholeAndChangesNothing) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  struct Case {
    const char* name;
    std::vector<StubNetwork> stubs;
    std::string prefix;  // the error starts with it ("" = any server error, unwrapped)
    Code code;
  };
  const Case cases[] = {
      {"host bits set, single", {Stub("10.1.2.3/24", dev, area)}, "upsert stub network: ", Code::kInternal},
      {"bad device, single", {Stub("10.1.2.0/24", "not-a-uuid", area)}, "upsert stub network: ",
       Code::kInternal},
      {"unknown area, single", {Stub("10.1.2.0/24", dev, "00000000-0000-0000-0000-000000000001")},
       "upsert stub network: ", Code::kInternal},
      {"host bits set in a batch",
       {Stub("10.1.1.0/24", dev, area), Stub("10.1.2.3/24", dev, area)}, "", Code::kInternal},
      {"repeated key in a batch",
       {Stub("10.1.1.0/24", dev, area), Stub("10.1.1.0/24", dev, area, 5)}, "", Code::kInternal},
  };
  // Copied, because the batch takes pointers to records it may write and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto refs = Refs(c.stubs);
    auto st = store_->UpsertStubNetworksBatch(bg_, refs);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    // A SQLSTATE is present when the server reported the error, so this shows the statement was
    // sent and refused.
    EXPECT_FALSE(SQLState(st.error()).empty()) << st.error().message();
    EXPECT_EQ(st.error().code(), c.code) << st.error().message();
    // Includes the valid first record of the two batch cases: it must not hold an ID for a row
    // that was not stored.
    for (const auto& s : c.stubs) EXPECT_TRUE(s.ID.empty());
    EXPECT_TRUE(Networks(store_->ListStubNetworksByArea(bg_, area)).empty());
  }

  // Reads and sweeps name the failing call too. An area that is not a UUID fails the cast, which
  // sets it apart from an unknown area, whose list is just empty.
  auto bad_area = store_->ListStubNetworksByAreas(bg_, {"nope"});
  ASSERT_FALSE(bad_area);
  EXPECT_TRUE(bad_area.error().message().starts_with("list stub networks by areas: "))
      << bad_area.error().message();
  EXPECT_EQ(bad_area.error().code(), Code::kInternal);
  // A malformed collector must make the sweep fail; treating it as absent would widen the sweep to
  // every collector's rows.
  auto bad_sweep = store_->RemoveStaleStubNetworks(bg_, area, Time{}, std::string("x"));
  ASSERT_FALSE(bad_sweep);
  EXPECT_TRUE(bad_sweep.error().message().starts_with("remove stale stub networks: "));
}

}  // namespace
}  // namespace lantix::store::postgres
