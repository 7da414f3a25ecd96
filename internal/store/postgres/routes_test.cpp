/*
 * Tests the PostgreSQL store's upserts, lists and stale-row sweeps for inter-area routes, ASBR
 * entries and external routes, against a migrated database. Small builders make records with fixed
 * defaults; the store fills in their IDs and times, which the tests compare with rows read back.
 * Checks that hold for all three record kinds loop over a table of type-erased write, read and
 * sweep functions, while the rest call the store directly. Every test works in areas it has just
 * created, so reads by area see its own rows alone. Tests that need old rows write them first and
 * then shift their stored times back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// ID, FirstSeen and LastSeen stay unset here; the tests read them from the record after an upsert
// has filled them in. An omitted collector means the route is attributed to none.
InterAreaRoute IA(const std::string& network, const std::string& device, const std::string& area,
                  int64_t metric = 10, std::optional<std::string> collector = std::nullopt,
                  const std::string& adv = "192.0.2.1") {
  InterAreaRoute r;
  r.Network = network;
  r.AdvRouter = adv;
  r.DeviceID = device;
  r.Metric = metric;
  r.AreaID = area;
  r.ReportedByCollectorID = std::move(collector);
  return r;
}

ASBREntry AE(const std::string& asbr, const std::string& device, const std::string& area,
             int64_t metric = 10, std::optional<std::string> collector = std::nullopt) {
  ASBREntry e;
  e.ASBRID = asbr;
  e.AdvRouter = "192.0.2.1";
  e.DeviceID = device;
  e.Metric = metric;
  e.AreaID = area;
  e.ReportedByCollectorID = std::move(collector);
  return e;
}

// FwdAddr stays absent, and type 2, metric 20 and tag 7 are fixed, so a test that later writes 1,
// 5 and 0 can tell a replaced column from one left alone.
ExternalRoute ER(const std::string& network, const std::string& adv, const std::string& device,
                 const std::string& area, bool nssa = false,
                 std::optional<std::string> collector = std::nullopt) {
  ExternalRoute r;
  r.Network = network;
  r.AdvRouter = adv;
  r.DeviceID = device;
  r.MetricType = 2;
  r.Metric = 20;
  r.Tag = 7;
  r.IsNSSA = nssa;
  r.AreaID = area;
  r.ReportedByCollectorID = std::move(collector);
  return r;
}

std::string Prefix(int i) { return fmt::format("10.{}.{}.0/24", i / 256, i % 256); }
std::string Host(int i) { return fmt::format("172.16.{}.{}", i / 256, i % 256); }

// The three families behind one shape, for the checks they share.
struct Family {
  const char* name;
  // Joined into the SQL text by the fixture's helpers, since a table name can't be a bound
  // parameter, so it must match the schema's name exactly.
  const char* table;
  // Writes n records (record i keyed by i) with the batch; returns (key, ID) pairs of
  // the records after the call.
  std::function<Result<std::map<std::string, std::string>>(
      Store&, int n, const std::string& device, const std::string& area,
      const std::vector<std::optional<std::string>>& collectors)>
      write;
  // The stored rows of the area: key -> ID.
  std::function<std::map<std::string, std::string>(Store&, const std::string& area)> read;
  // Returns how many rows were removed. Without a collector the sweep takes stale rows of the area
  // whoever reported them.
  std::function<Result<int64_t>(Store&, const std::string& area, Time cutoff,
                                const std::optional<std::string>& collector)>
      sweep;
};

// Runs one batch upsert and collects the IDs the store wrote back through the pointers. Callers
// must name R explicitly, because it can't be deduced from a lambda passed as a std::function.
// Keys must be distinct: two records with the same key would leave one entry in the map.
template <typename R>
Result<std::map<std::string, std::string>> WriteBatch(
    std::vector<R>& records, const std::function<std::string(const R&)>& key,
    const std::function<Status(std::span<R* const>)>& batch) {
  // The pointers aim into the vector's own storage, so records must not grow or shrink until the
  // batch has returned and the IDs are read.
  std::vector<R*> refs;
  for (auto& r : records) refs.push_back(&r);
  if (auto st = batch(refs); !st) return Fail(st.error());
  std::map<std::string, std::string> out;
  for (const auto& r : records) out[key(r)] = r.ID;
  return out;
}

// The functions in kFamilies capture nothing and live outside the fixture, so they can't use its
// bg_.
const Context kBg = Context::Background();

// Deals the collectors out in turn: with {a, b, none, a}, records 0 to 3 take one each and record
// 4 would start again at a. An empty list leaves every record unattributed, and the check for it
// also avoids a modulo by zero.
std::optional<std::string> CollectorOf(const std::vector<std::optional<std::string>>& cs, int i) {
  return cs.empty() ? std::nullopt : cs[i % cs.size()];
}

// Tests pick entries by position (0 inter-area, 1 ASBR, 2 external), so reordering them changes
// what the batch-splitting cases measure.
const Family kFamilies[] = {
    {"inter-area", "inter_area_route",
     [](Store& s, int n, const std::string& dev, const std::string& area,
        const std::vector<std::optional<std::string>>& cs) {
       std::vector<InterAreaRoute> rs;
       for (int i = 0; i < n; ++i) rs.push_back(IA(Prefix(i), dev, area, i, CollectorOf(cs, i)));
       return WriteBatch<InterAreaRoute>(
           rs, [](const InterAreaRoute& r) { return r.Network; },
           [&](std::span<InterAreaRoute* const> refs) {
             return s.UpsertInterAreaRoutesBatch(kBg, refs);
           });
     },
     [](Store& s, const std::string& area) {
       std::map<std::string, std::string> out;
       auto rows = s.ListInterAreaRoutesByArea(kBg, area);
       // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
       // function that returns one. A failed list is recorded and yields an empty map.
       EXPECT_TRUE(rows) << rows.error().message();
       if (rows)
         for (const auto& r : *rows) out[r.Network] = r.ID;
       return out;
     },
     [](Store& s, const std::string& area, Time cutoff, const std::optional<std::string>& c) {
       return s.RemoveStaleInterAreaRoutes(kBg, area, cutoff, c);
     }},
    {"asbr", "asbr_entry",
     [](Store& s, int n, const std::string& dev, const std::string& area,
        const std::vector<std::optional<std::string>>& cs) {
       std::vector<ASBREntry> rs;
       for (int i = 0; i < n; ++i) rs.push_back(AE(Host(i), dev, area, i, CollectorOf(cs, i)));
       return WriteBatch<ASBREntry>(
           rs, [](const ASBREntry& r) { return r.ASBRID; },
           [&](std::span<ASBREntry* const> refs) { return s.UpsertASBREntriesBatch(kBg, refs); });
     },
     [](Store& s, const std::string& area) {
       std::map<std::string, std::string> out;
       auto rows = s.ListASBREntriesByArea(kBg, area);
       EXPECT_TRUE(rows) << rows.error().message();
       if (rows)
         for (const auto& r : *rows) out[r.ASBRID] = r.ID;
       return out;
     },
     [](Store& s, const std::string& area, Time cutoff, const std::optional<std::string>& c) {
       return s.RemoveStaleASBREntries(kBg, area, cutoff, c);
     }},
    {"external", "external_route",
     [](Store& s, int n, const std::string& dev, const std::string& area,
        const std::vector<std::optional<std::string>>& cs) {
       std::vector<ExternalRoute> rs;
       for (int i = 0; i < n; ++i)
         rs.push_back(ER(Prefix(i), "192.0.2.1", dev, area, false, CollectorOf(cs, i)));
       return WriteBatch<ExternalRoute>(
           rs, [](const ExternalRoute& r) { return r.Network; },
           [&](std::span<ExternalRoute* const> refs) {
             return s.UpsertExternalRoutesBatch(kBg, refs);
           });
     },
     [](Store& s, const std::string& area) {
       std::map<std::string, std::string> out;
       auto rows = s.ListExternalRoutesByArea(kBg, area);
       EXPECT_TRUE(rows) << rows.error().message();
       if (rows)
         for (const auto& r : *rows) out[r.Network] = r.ID;
       return out;
     },
     [](Store& s, const std::string& area, Time cutoff, const std::optional<std::string>& c) {
       return s.RemoveStaleExternalRoutes(kBg, area, cutoff, c);
     }},
};

class RoutesTest : public RoutesFixture {};

// PostgreSQL accepts at most 65535 parameters in one statement. Inter-area and ASBR rows have six
// values each, so 10922 rows use 65532 and one more would need 65538. External rows have ten,
// counting the forwarding address: 6553 rows use 65530 and 6554 would need 65540. The large cases
// sit one row past those limits.
TEST_F(RoutesTest, BatchesSplitAtTheParameterBudget) {
  struct Case {
    int family;
    int n;
    // Rows written by each statement, largest first, to match the order RowsPerStatement returns.
    // Zero records leave no rows and so no groups.
    std::vector<int64_t> statements;
  };
  const Case cases[] = {
      {0, 0, {}},     {0, 1, {1}},      {0, 10923, {10922, 1}}, {1, 2, {2}},
      {1, 10923, {10922, 1}},           {2, 1, {1}},            {2, 6554, {6553, 1}},
  };
  for (const auto& c : cases) {
    const Family& f = kFamilies[c.family];
    SCOPED_TRACE(fmt::format("{} x{}", f.name, c.n));
    // A fresh area for each case keeps the rows of earlier cases out of the count.
    std::string area = NewArea();
    std::string dev = NewDevice();
    auto written = f.write(*store_, c.n, dev, area, {});
    ASSERT_TRUE(written) << written.error().message();
    // The count groups rows by inserting transaction, so it must run before anything updates them,
    // as an update gives a row a new transaction ID. A batch wrapped in a single transaction would
    // show up as one group of 10923.
    EXPECT_EQ(RowsPerStatement(f.table, area), c.statements);
    // Compares key by key, so IDs handed back in a different order from the records would be
    // caught even if the set of IDs were right.
    EXPECT_EQ(f.read(*store_, area), *written) << "each record carries its own row's ID";
  }
}

// An inter-area row is identified by network, device and area. The three records share a network
// and differ in device or area, so they must get three IDs. The advertising router is not part of
// the key: changing it later still reaches the first row.
TEST_F(RoutesTest, InterAreaRefreshAndKeys) {
  std::string area = NewArea();
  std::string area2 = NewArea();
  std::string abr1 = NewDevice();
  std::string abr2 = NewDevice();
  std::string collector = NewCollector(area);
  std::vector<InterAreaRoute> rs = {IA("10.20.0.0/16", abr1, area, 10, collector),
                                    IA("10.20.0.0/16", abr2, area, 20),
                                    IA("10.20.0.0/16", abr1, area2, 30)};
  auto refs = Refs(rs);
  ASSERT_TRUE(store_->UpsertInterAreaRoutesBatch(bg_, refs));
  EXPECT_EQ((std::set<std::string>{rs[0].ID, rs[1].ID, rs[2].ID}).size(), 3u);
  // Shifts first and last seen back a minute, so the refresh below gives a clearly later LastSeen,
  // and a FirstSeen that was wrongly reset would stand out.
  Age("inter_area_route", "area_id = $1::uuid", Args(area), 60);
  // Read again after the shift, because the records in rs still hold the times from before it.
  auto before = store_->ListInterAreaRoutesByArea(bg_, area);
  ASSERT_TRUE(before);

  auto again = IA("10.20.0.0/16", abr1, area, 99, std::nullopt, "192.0.2.99");
  ASSERT_TRUE(store_->UpsertInterAreaRoute(bg_, again));
  EXPECT_EQ(again.ID, rs[0].ID);
  auto after = store_->ListInterAreaRoutesByAreas(bg_, {area});
  ASSERT_TRUE(after);
  // Still two rows, so the refresh updated one in place. The third record is in area2 and is not
  // listed.
  ASSERT_EQ(after->size(), 2u);
  for (const auto& r : *after) {
    if (r.ID != again.ID) continue;
    EXPECT_EQ(r.Metric, 99);
    EXPECT_EQ(r.AdvRouter, "192.0.2.99");
    EXPECT_EQ(r.DeviceID, abr1);
    EXPECT_EQ(r.AreaID, area);
    EXPECT_EQ(r.ReportedByCollectorID, std::nullopt);
    for (const auto& b : *before)
      if (b.ID == r.ID) {
        EXPECT_EQ(r.FirstSeen, b.FirstSeen);
        EXPECT_GT(r.LastSeen, b.LastSeen);
      }
  }
  // Looks at the column itself, apart from the list's mapping of it. COALESCE turns NULL into text
  // because One scans into a plain string.
  auto collector_now = One(
      "SELECT COALESCE(reported_by_collector_id::text, 'null') FROM inter_area_route WHERE id = $1::uuid",
      Args(again.ID));
  EXPECT_EQ(collector_now, "null") << "an absent collector clears the stored one";
}

// Unlike inter-area routes, the reporting device is not part of an external route's key: the same
// network and advertising router reported by dev2 takes over the row dev1 wrote.
TEST_F(RoutesTest, ExternalRefreshReplacesEverythingUnderTheKey) {
  std::string area = NewArea();
  std::string dev1 = NewDevice();
  std::string dev2 = NewDevice();
  auto first = ER("198.51.100.0/24", "192.0.2.5", dev1, area);
  first.FwdAddr = "10.0.0.254";
  // The vector holds a copy of first, so the ID assigned by the store is in rs[0] and not in
  // first.
  std::vector<ExternalRoute> rs = {first, ER("203.0.113.0/24", "192.0.2.5", dev1, area)};
  auto refs = Refs(rs);
  ASSERT_TRUE(store_->UpsertExternalRoutesBatch(bg_, refs));
  Age("external_route", "area_id = $1::uuid", Args(area), 60);
  auto before = store_->ListExternalRoutesByArea(bg_, area);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].FwdAddr, "10.0.0.254");
  EXPECT_EQ((*before)[0].AdvRouter, "192.0.2.5");
  EXPECT_EQ((*before)[0].Tag, 7);

  auto moved = ER("198.51.100.0/24", "192.0.2.5", dev2, area, true);
  moved.MetricType = 1;
  moved.Metric = 5;
  // Zero is a real value here and must overwrite the stored 7, not count as "not given".
  moved.Tag = 0;
  ASSERT_TRUE(store_->UpsertExternalRoute(bg_, moved));
  EXPECT_EQ(moved.ID, rs[0].ID);
  auto after = store_->ListExternalRoutesByArea(bg_, area);
  ASSERT_TRUE(after);
  const auto& r = (*after)[0];
  EXPECT_EQ(r.ID, rs[0].ID);
  EXPECT_EQ(r.FirstSeen, (*before)[0].FirstSeen);
  EXPECT_GT(r.LastSeen, (*before)[0].LastSeen);
  EXPECT_EQ(r.DeviceID, dev2);
  EXPECT_EQ(r.MetricType, 1);
  EXPECT_EQ(r.Metric, 5);
  EXPECT_EQ(r.Tag, 0);
  EXPECT_TRUE(r.IsNSSA);
  EXPECT_EQ(r.FwdAddr, std::nullopt) << "no forwarding address clears the stored one";
  EXPECT_EQ(r.ReportedByCollectorID, std::nullopt);
}

// Area type filters external rows on reading, not on writing. NSSA rows are listed in all seven
// types, plain ones in normal, level-1 and level-2 areas. Both rows are stored either way, which
// is why changing the area's type is enough to reveal a hidden one.
TEST_F(RoutesTest, ExternalRowsContradictingTheAreaTypeAreHidden) {
  struct Case {
    const char* type;
    bool plain_visible;  // a non-NSSA row is listed
  };
  const Case cases[] = {{"normal", true},        {"level-1", true},       {"level-2", true},
                        {"stub", false},         {"nssa", false},         {"totally_stub", false},
                        {"totally_nssa", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string area = NewArea(c.type);
    std::string dev = NewDevice();
    std::vector<ExternalRoute> rs = {ER("198.51.100.0/24", "192.0.2.7", dev, area, false),
                                     ER("203.0.113.0/24", "192.0.2.7", dev, area, true)};
    auto refs = Refs(rs);
    ASSERT_TRUE(store_->UpsertExternalRoutesBatch(bg_, refs));
    std::set<std::string> want = {"203.0.113.0/24"};
    if (c.plain_visible) want.insert("198.51.100.0/24");
    // A failed list gives an empty set, which can't equal want, since want holds at least the NSSA
    // network.
    auto nets = [](const Result<std::vector<ExternalRoute>>& l) {
      std::set<std::string> out;
      EXPECT_TRUE(l) << l.error().message();
      if (l)
        for (const auto& r : *l) out.insert(r.Network);
      return out;
    };
    EXPECT_EQ(nets(store_->ListExternalRoutesByAreas(bg_, {area})), want);
    EXPECT_EQ(nets(store_->ListExternalRoutesByArea(bg_, area)), want);
    // Reading at the very instant of FirstSeen must already include the row, and the area-type
    // filter applies to point-in-time reads too.
    EXPECT_EQ(nets(store_->ListExternalRoutesByAreasAt(bg_, {area}, rs[0].FirstSeen)), want);

    if (!c.plain_visible) {
      // Shown at once when the area becomes normal, without a rewrite.
      ASSERT_TRUE(store_->Exec(bg_, "UPDATE area SET area_type = 'normal' WHERE id = $1::uuid",
                               Args(area)));
      EXPECT_EQ(nets(store_->ListExternalRoutesByAreas(bg_, {area})).size(), 2u);
      // Puts the type back so that the sweep below meets a row that is hidden again.
      ASSERT_TRUE(store_->Exec(bg_, "UPDATE area SET area_type = $2 WHERE id = $1::uuid",
                               Args(area, std::string(c.type))));
    }
    // Hidden rows are swept like any other.
    auto n = store_->RemoveStaleExternalRoutes(bg_, area, rs[0].LastSeen + std::chrono::seconds(1),
                                               std::nullopt);
    ASSERT_TRUE(n) << n.error().message();
    // Both rows count, even where the lists showed one. The cutoff is a second past LastSeen,
    // which makes both older than it.
    EXPECT_EQ(*n, 2);
  }
}

TEST_F(RoutesTest, SweepsStaleRowsWithinTheCollectorScope) {
  for (const Family& f : kFamilies) {
    struct Case {
      const char* name;
      bool with_a;
      size_t left;
    };
    // Rows 0..2: A's, B's, unattributed, all stale; row 3: A's, last seen at the cutoff.
    for (const Case& c : {Case{"collector A", true, 2}, Case{"no collector", false, 1}}) {
      SCOPED_TRACE(fmt::format("{}: {}", f.name, c.name));
      std::string area = NewArea();
      std::string dev = NewDevice();
      std::string a = NewCollector(area);
      std::string b = NewCollector(area);
      // Four collectors for four records, so each record gets the one at its own index.
      auto written = f.write(*store_, 4, dev, area, {a, b, std::nullopt, a});
      ASSERT_TRUE(written) << written.error().message();
      std::vector<std::string> ids;
      for (const auto& [key, id] : *written) ids.push_back(id);
      std::string edge_id = One(std::string("SELECT id::text FROM ") + f.table +
                                    " WHERE area_id = $1::uuid ORDER BY metric DESC LIMIT 1",
                                Args(area));
      Age(f.table, "area_id = $1::uuid AND id <> $2::uuid", Args(area, edge_id), 3600);
      // Taken from the stored row rather than from the clock, so the cutoff equals that row's
      // last_seen exactly and tests the boundary: strictly older rows go, an equal one stays.
      Time cutoff = LastSeen(f.table, edge_id);
      auto n = f.sweep(*store_, area, cutoff, c.with_a ? std::optional(a) : std::nullopt);
      ASSERT_TRUE(n) << n.error().message();
      // Without a collector, 4 - 1 = 3 rows must go: every one that was aged by an hour.
      EXPECT_EQ(*n, static_cast<int64_t>(4 - c.left));
      auto left = f.read(*store_, area);
      EXPECT_EQ(left.size(), c.left);
      bool edge_left = false;
      for (const auto& [key, id] : left) edge_left = edge_left || id == edge_id;
      EXPECT_TRUE(edge_left) << "a row last seen at the cutoff stays";
    }
  }
}

TEST_F(RoutesTest, ReadsOrderAndPointInTime) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  std::vector<ASBREntry> es = {AE("10.0.0.10", dev, area), AE("2001:db8::1", dev, area),
                               AE("10.0.0.9", dev, area), AE("9.255.255.255", dev, area)};
  auto refs = Refs(es);
  ASSERT_TRUE(store_->UpsertASBREntriesBatch(bg_, refs));
  auto list = store_->ListASBREntriesByAreas(bg_, {area});
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> order;
  for (const auto& e : *list) order.push_back(e.ASBRID);
  EXPECT_EQ(order, (std::vector<std::string>{"9.255.255.255", "10.0.0.9", "10.0.0.10", "2001:db8::1"}))
      << "by address, IPv4 first";
  EXPECT_EQ((*list)[0].AdvRouter, "192.0.2.1");
  EXPECT_EQ((*list)[0].ReportedByCollectorID, std::nullopt);

  std::vector<InterAreaRoute> rs = {IA("10.2.0.0/16", dev, area), IA("10.10.0.0/16", dev, area)};
  auto refs2 = Refs(rs);
  ASSERT_TRUE(store_->UpsertInterAreaRoutesBatch(bg_, refs2));
  Age("inter_area_route", "area_id = $1::uuid AND network = '10.2.0.0/16'", Args(area), 7200);
  auto ia = store_->ListInterAreaRoutesByAreas(bg_, {area});
  ASSERT_TRUE(ia);
  ASSERT_EQ(ia->size(), 2u);
  EXPECT_EQ((*ia)[0].Network, "10.10.0.0/16") << "by prefix text";
  // rs[1].FirstSeen is the original insert time, as Age changes the database and not the record.
  // An hour before it, the row aged by two hours already existed and the other did not. The aged
  // row was also last seen before that instant and is still returned, so a point-in-time read
  // doesn't require a later sighting.
  auto then = store_->ListInterAreaRoutesByAreasAt(bg_, {area}, rs[1].FirstSeen - std::chrono::hours(1));
  ASSERT_TRUE(then);
  ASSERT_EQ(then->size(), 1u);
  EXPECT_EQ((*then)[0].Network, "10.2.0.0/16");
  auto asbr_then = store_->ListASBREntriesByAreasAt(bg_, {area}, es[0].FirstSeen - std::chrono::seconds(1));
  ASSERT_TRUE(asbr_then);
  EXPECT_TRUE(asbr_then->empty());

  // No areas means an empty result, not an error and not all areas. Time::max() rules out the
  // instant as the reason for finding nothing.
  for (const auto& empty : {store_->ListInterAreaRoutesByAreas(bg_, {}),
                            store_->ListInterAreaRoutesByAreasAt(bg_, {}, Time::max())}) {
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  auto no_asbr = store_->ListASBREntriesByAreas(bg_, {});
  ASSERT_TRUE(no_asbr);
  EXPECT_TRUE(no_asbr->empty());
  auto no_ext = store_->ListExternalRoutesByAreasAt(bg_, {}, Time::max());
  ASSERT_TRUE(no_ext);
  EXPECT_TRUE(no_ext->empty());
}

TEST_F(RoutesTest, BadValuesFailWithTheOperationsPhrase) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  // The 3 in the last octet lies beyond the /24 mask, so this is a host address and not a valid
  // network.
  auto host_bits = IA("10.1.2.3/24", dev, area);
  auto bad_adv = AE("10.0.0.1", dev, area);
  bad_adv.AdvRouter = "not-an-address";
  auto big_metric = ER("10.3.0.0/16", "192.0.2.1", dev, area);
  // 1099511627776 fits the record's 64-bit field, yet the database write must refuse it.
  big_metric.Metric = int64_t{1} << 40;
  auto bad_type = ER("10.4.0.0/16", "192.0.2.1", dev, area);
  bad_type.MetricType = 70000;

  struct Case {
    const char* name;
    // The lambdas capture by reference, so an upsert acts on the very record that is examined
    // after the loop.
    std::function<Status()> run;
    std::string phrase;
  };
  const Case cases[] = {
      {"host bits", [&] { return store_->UpsertInterAreaRoute(bg_, host_bits); }, "upsert inter-area route: "},
      {"bad address", [&] { return store_->UpsertASBREntry(bg_, bad_adv); }, "upsert asbr entry: "},
      {"metric out of range", [&] { return store_->UpsertExternalRoute(bg_, big_metric); },
       "upsert external route: "},
      {"metric type out of range", [&] {
         // The valid route comes first, to show that one bad record fails the whole statement:
         // neither record gets an ID and the valid one isn't stored.
         std::vector<ExternalRoute> v = {ER("10.5.0.0/16", "192.0.2.1", dev, area), bad_type};
         auto refs = Refs(v);
         auto st = store_->UpsertExternalRoutesBatch(bg_, refs);
         for (const auto& r : v) EXPECT_TRUE(r.ID.empty());
         return st;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    ASSERT_FALSE(st);
    // Values the database rejects come back as internal errors, with the operation named at the
    // start of the message.
    EXPECT_EQ(st.error().code(), Code::kInternal) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with(c.phrase)) << st.error().message();
  }
  EXPECT_TRUE(host_bits.ID.empty());
  // Covers the single upsert with the oversized metric as well as the batch, since both wrote to
  // this area.
  auto nothing = store_->ListExternalRoutesByArea(bg_, area);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty()) << "a failed batch writes nothing";

  // "x" is not a UUID, so lists and sweeps must report the failure under their own phrase rather
  // than return an empty result or a count of zero.
  auto bad_list = store_->ListExternalRoutesByAreas(bg_, {"x"});
  ASSERT_FALSE(bad_list);
  EXPECT_TRUE(bad_list.error().message().starts_with("list external routes by areas: "));
  auto bad_sweep = store_->RemoveStaleASBREntries(bg_, "x", Time{}, std::nullopt);
  ASSERT_FALSE(bad_sweep);
  EXPECT_TRUE(bad_sweep.error().message().starts_with("remove stale asbr entries: "));
}

}  // namespace
}  // namespace lantix::store::postgres
