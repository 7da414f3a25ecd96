/*
 * Runs the paged lists, summaries, prefix lookups and per-device lists against a store and
 * compares rows, totals, order and error phrases. Each test creates its own areas and devices
 * through the fixture, writes routes with the upsert calls and reads them back scoped to those
 * IDs. The expected values therefore depend only on what the test itself wrote. Limits of 0 in the
 * calls select the default page size, which is ample for the small data sets.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Drops the value and keeps the error, so that calls with different result types fit one table of
// functions returning Status.
template <typename T>
Status AsStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The helpers write single rows through store_. A failed ASSERT in a void helper leaves only that
// helper, so the test itself goes on and fails at its later checks.
class RoutePagesTest : public RoutesFixture {
 protected:
  // The metric comes before the optional router address; most tests vary only the metric.
  void AddInterArea(const std::string& network, const std::string& device, const std::string& area,
                    int64_t metric, const std::string& adv = "192.0.2.1") {
    InterAreaRoute r;
    r.Network = network;
    r.AdvRouter = adv;
    r.DeviceID = device;
    r.Metric = metric;
    r.AreaID = area;
    ASSERT_TRUE(store_->UpsertInterAreaRoute(bg_, r));
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a route. By default the route is non-NSSA and has no forwarding address.
  ExternalRoute AddExternal(const std::string& network, const std::string& adv,
                            const std::string& device, const std::string& area, int metric_type,
                            int64_t metric, bool nssa = false,
                            std::optional<std::string> fwd = std::nullopt) {
    ExternalRoute r;
    r.Network = network;
    r.AdvRouter = adv;
    r.DeviceID = device;
    r.MetricType = metric_type;
    r.Metric = metric;
    r.FwdAddr = std::move(fwd);
    r.IsNSSA = nssa;
    r.AreaID = area;
    EXPECT_TRUE(store_->UpsertExternalRoute(bg_, r));
    return r;
  }

  void AddStub(const std::string& network, const std::string& device, const std::string& area,
               int cost = 1) {
    StubNetwork s;
    s.Network = network;
    s.DeviceID = device;
    s.AreaID = area;
    s.Cost = cost;
    ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  }

  // Extracts the prefixes in page order. A failed result is reported and gives an empty list, so
  // callers can compare directly without reading a missing page.
  template <typename T>
  static std::vector<std::string> Nets(const Result<RoutePage<T>>& page) {
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (page)
      for (const auto& r : page->Records) out.push_back(r.Network);
    return out;
  }
};

// 10001 rows are one more than the largest page, which makes the cap visible as a page of 10000
// beside a Total of 10001.
TEST_F(RoutePagesTest, PageLimitsAreClamped) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  std::vector<StubNetwork> stubs(10001);
  for (int i = 0; i < 10001; ++i) {
    stubs[i].Network = fmt::format("10.{}.{}.0/24", i / 256, i % 256);
    stubs[i].DeviceID = dev;
    stubs[i].AreaID = area;
  }
  auto refs = Refs(stubs);
  ASSERT_TRUE(store_->UpsertStubNetworksBatch(bg_, refs));
  struct Case {
    int64_t limit, offset;
    size_t rows;
    std::string first;
  };
  // Limits of 0 and -5 fall back to 100, 20000 is cut to 10000, and the offset -7 counts as 0.
  // Offset 10000 leaves one row of 10001 though five were asked for; its empty first means the
  // prefix is not compared.
  const Case cases[] = {{0, 0, 100, "10.0.0.0/24"},       {-5, 0, 100, "10.0.0.0/24"},
                        {20000, 0, 10000, "10.0.0.0/24"}, {3, -7, 3, "10.0.0.0/24"},
                        {3, 1, 3, "10.0.1.0/24"},         {5, 10000, 1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    auto page = store_->ListStubNetworksPaginated(bg_, {area}, "", "text", "", "", c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message();
    // Total ignores the page bounds, so it is the same in each case.
    EXPECT_EQ(page->Total, 10001);
    // Has to be an ASSERT, as the next check reads the first record.
    ASSERT_EQ(page->Records.size(), c.rows);
    if (!c.first.empty()) {
      EXPECT_EQ(page->Records[0].Network, c.first);
    }
  }
}

// Metrics and router addresses are chosen to tell the orders apart. By metric the prefixes run
// 10.10, 10.3, 10.2. By address value .9 comes before .10 and .200, which gives 10.10, 10.2, 10.3;
// sorting the addresses as text would give 10.2, 10.3, 10.10.
TEST_F(RoutePagesTest, SortKeysGoThroughTheWhitelist) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  AddInterArea("10.2.0.0/16", dev, area, 30, "192.0.2.10");
  AddInterArea("10.10.0.0/16", dev, area, 10, "192.0.2.9");
  AddInterArea("10.3.0.0/16", dev, area, 20, "192.0.2.200");
  struct Case {
    std::string key, dir;
    std::vector<std::string> want;
  };
  // The default order compares characters, so 10.10 precedes 10.2.
  const std::vector<std::string> by_text = {"10.10.0.0/16", "10.2.0.0/16", "10.3.0.0/16"};
  // A key is matched as a whole: one with SQL appended to a valid name is simply unknown and gets
  // the default column. The direction still applies to an unknown key, so those cases with "desc"
  // expect the default order reversed.
  const Case cases[] = {
      {"", "", by_text},
      {"nonsense", "desc", {"10.3.0.0/16", "10.2.0.0/16", "10.10.0.0/16"}},
      {"adv_router", "", by_text},  // a column name is not a key
      {"advRouter", "", {"10.10.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}},  // .9 < .10 < .200
      {"advRouter", "desc", {"10.3.0.0/16", "10.2.0.0/16", "10.10.0.0/16"}},
      {"metric", "DESC", {"10.10.0.0/16", "10.3.0.0/16", "10.2.0.0/16"}},  // only "desc" descends
      {"metric", "desc", {"10.2.0.0/16", "10.3.0.0/16", "10.10.0.0/16"}},
      {"metric; DROP TABLE inter_area_route", "desc", {"10.3.0.0/16", "10.2.0.0/16", "10.10.0.0/16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.dir);
    EXPECT_EQ(Nets(store_->ListInterAreaRoutesByAreasPaginated(bg_, {area}, "", "", c.key, c.dir, 10, 0)),
              c.want);
  }
}

TEST_F(RoutePagesTest, SearchModes) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  for (const char* n : {"10.1.0.0/16", "110.1.2.0/24", "10.11.0.0/16", "192.168.0.0/24"})
    AddInterArea(n, dev, area, 1);
  // Sets are compared because only membership matters here; the order has its own test.
  const std::set<std::string> all = {"10.1.0.0/16", "110.1.2.0/24", "10.11.0.0/16", "192.168.0.0/24"};
  struct Case {
    std::string search, mode;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"", "text", all},
      {"", "text_negate", all},
      {"", "regex_negate", all},
      {"10.1", "text", {"10.1.0.0/16", "110.1.2.0/24", "10.11.0.0/16"}},
      {"10.1", "text_negate", {"192.168.0.0/24"}},
      {"10.1.", "", {"10.1.0.0/16", "110.1.2.0/24"}},  // any other mode searches text
      {"1_.1", "text", {"10.1.0.0/16", "110.1.2.0/24", "10.11.0.0/16"}},  // "_" stays a wildcard
      {"0%/16", "text", {"10.1.0.0/16", "10.11.0.0/16"}},  // and "%" too
      {"^10\\.1\\.", "regex", {"10.1.0.0/16"}},
      {"^10\\.1\\.", "regex_negate", {"110.1.2.0/24", "10.11.0.0/16", "192.168.0.0/24"}},
      {"/24$", "REGEX", {}},  // an unknown mode is a text search
      {"(", "regex", {}},     // does not compile: searched as text, found nowhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search + " / " + c.mode);
    auto page = store_->ListInterAreaRoutesByAreasPaginated(bg_, {area}, c.search, c.mode, "", "", 0, 0);
    auto nets = Nets(page);
    EXPECT_EQ(std::set<std::string>(nets.begin(), nets.end()), c.want);
    // Nets has already reported a failed page; this guard only avoids reading Total from it.
    if (page) {
      EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size()));
    }
  }

  // A pattern that only the database judges: its verdict under the count phrase.
  auto bad = store_->ListInterAreaRoutesByAreasPaginated(bg_, {area}, "(", "regex_negate", "", "", 0, 0);
  // Unlike "regex", "regex_negate" does not turn a broken pattern into a text search, so the
  // statement itself fails. The count runs before the page, hence its phrase.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("count inter-area routes paginated: "))
      << bad.error().message();
  EXPECT_EQ(bad.error().code(), Code::kInternal);
  // CountDistinctStubNetworks does not go through RunPaged, so its error phrase is checked
  // separately.
  auto bad_count = store_->CountDistinctStubNetworks(bg_, {area}, "[", "regex_negate");
  ASSERT_FALSE(bad_count);
  EXPECT_TRUE(bad_count.error().message().starts_with("count distinct stub networks: "));

  // A search text is a value, never SQL.
  auto quoted = store_->ListInterAreaRoutesByAreasPaginated(bg_, {area}, "' OR '1'='1", "text", "", "", 0, 0);
  ASSERT_TRUE(quoted) << quoted.error().message();
  // Zero matches show that the whole string, quotes included, was looked for in the prefixes. As
  // part of the statement its condition would have been true for all rows.
  EXPECT_EQ(quoted->Total, 0);
}

TEST_F(RoutePagesTest, ASBRPageSearchesTheAddressAndSortsByValue) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  std::vector<ASBREntry> es(3);
  const char* ids[] = {"10.0.0.10", "10.0.0.9", "10.0.1.1"};
  for (int i = 0; i < 3; ++i) {
    es[i].ASBRID = ids[i];
    es[i].AdvRouter = "192.0.2.1";
    es[i].DeviceID = dev;
    es[i].AreaID = area;
    es[i].Metric = i;
  }
  auto refs = Refs(es);
  ASSERT_TRUE(store_->UpsertASBREntriesBatch(bg_, refs));
  auto page = store_->ListASBREntriesByAreasPaginated(bg_, {area}, "10.0.0.", "text", "", "", 0, 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Records.size(), 2u);
  EXPECT_EQ(page->Records[0].ASBRID, "10.0.0.9");
  EXPECT_EQ(page->Records[1].ASBRID, "10.0.0.10");
  // The router address comes back bare, without a mask length.
  EXPECT_EQ(page->Records[0].AdvRouter, "192.0.2.1");
  auto by_metric = store_->ListASBREntriesByAreasPaginated(bg_, {area}, "", "", "metric", "desc", 0, 0);
  ASSERT_TRUE(by_metric);
  ASSERT_EQ(by_metric->Records.size(), 3u);
  EXPECT_EQ(by_metric->Records[0].ASBRID, "10.0.1.1");
}

// Two routes in a totally_stub area differ only in prefix and NSSA flag. Each of the four ways to
// read external routes must show the NSSA one and leave out the other, also in the totals.
TEST_F(RoutePagesTest, HiddenExternalRoutesStayHiddenEverywhere) {
  std::string area = NewArea("totally_stub");
  std::string dev = NewDevice();
  AddExternal("198.51.100.0/24", "192.0.2.1", dev, area, 2, 20, false);
  AddExternal("203.0.113.0/24", "192.0.2.1", dev, area, 2, 20, true);
  const std::vector<std::string> shown = {"203.0.113.0/24"};

  auto page = store_->ListExternalRoutesByAreasPaginated(bg_, {area}, "", "", "", "", 0, 0);
  EXPECT_EQ(Nets(page), shown);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 1);
  auto summary = store_->ListExternalRouteSummary(bg_, {area}, "", "", "", "", 0, 0);
  EXPECT_EQ(Nets(summary), shown);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Total, 1);
  // Naming the hidden prefix directly succeeds with nothing found; it is not an error.
  auto hidden = store_->ListExternalRoutesByNetwork(bg_, {area}, "198.51.100.0/24", "", "", 0, 0);
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(hidden->Total, 0);
  EXPECT_TRUE(hidden->Records.empty());
  // This call takes no area list, so the area type has to be looked up from the route itself.
  auto of_device = store_->ListExternalRoutesByDevice(bg_, dev);
  ASSERT_TRUE(of_device) << of_device.error().message();
  ASSERT_EQ(of_device->size(), 1u);
  EXPECT_EQ((*of_device)[0].Network, "203.0.113.0/24");
  EXPECT_TRUE((*of_device)[0].IsNSSA);
}

// Five routes to one prefix fall into four groups: type 1 in pi1, plain type 2 in pi1 (metrics 20
// and 40), plain type 2 in pi2, and NSSA type 2 in pi1. The sixth route has another prefix and is
// removed by the search.
TEST_F(RoutePagesTest, ExternalSummaryGroupsAndOrders) {
  std::string pi1 = NewInstance("ospfv2", Unique("east"), 65010, "core", "1");
  std::string pi2 = NewInstance("ospfv2", Unique("west"), 65020, "edge", "2");
  std::string a1 = NewAreaIn(pi1, "0.0.0.0");
  std::string a1b = NewAreaIn(pi1, "0.0.0.7", "nssa");
  std::string a2 = NewAreaIn(pi2, "0.0.0.0");
  std::string d1 = NewDevice(), d2 = NewDevice();
  const std::string net = "198.51.100.0/24";
  AddExternal(net, "192.0.2.1", d1, a1, 2, 20, false, "0.0.0.0");
  AddExternal(net, "192.0.2.2", d2, a1, 2, 40);
  // Metric type 1 puts this route in a group of its own, though prefix, area and device match an
  // earlier one.
  AddExternal(net, "192.0.2.3", d1, a1, 1, 5, false, "10.9.9.9");
  AddExternal(net, "192.0.2.4", d1, a1b, 2, 7, true);
  AddExternal(net, "192.0.2.5", d2, a2, 2, 9);
  AddExternal("10.0.0.0/8", "192.0.2.6", d2, a2, 2, 1);

  auto page = store_->ListExternalRouteSummary(bg_, {a1, a1b, a2}, "198.51", "text", "", "", 0, 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Total, 4);
  ASSERT_EQ(page->Records.size(), 4u);
  // Equal prefixes: by metric type, NSSA flag, then protocol instance ID.
  const auto& r = page->Records;
  EXPECT_EQ(r[0].MetricType, 1);
  EXPECT_TRUE(r[0].HasFwdAddr);
  EXPECT_EQ(r[0].ASBRCount, 1);
  EXPECT_EQ(r[0].ProtocolInstanceID, pi1);
  // The instance IDs are not known in advance, so the test cannot say whether pi1 or pi2 comes
  // first. It collects the two plain type 2 groups and checks only that their IDs ascend.
  std::vector<const ExternalRouteSummary*> type2_plain;
  for (size_t i = 1; i < 4; ++i)
    if (r[i].MetricType == 2 && !r[i].IsNSSA) type2_plain.push_back(&r[i]);
  ASSERT_EQ(type2_plain.size(), 2u);
  EXPECT_LT(type2_plain[0]->ProtocolInstanceID, type2_plain[1]->ProtocolInstanceID);
  // False sorts before true in PostgreSQL, which puts the NSSA group last within type 2.
  EXPECT_TRUE(r[3].IsNSSA) << "NSSA groups after the others";
  for (const auto& s : r) {
    EXPECT_EQ(s.Network, net);
    if (s.ProtocolInstanceID == pi1 && s.MetricType == 2 && !s.IsNSSA) {
      EXPECT_EQ(s.ASBRCount, 2);
      EXPECT_EQ(s.MinMetric, 20);
      EXPECT_EQ(s.MaxMetric, 40);
      EXPECT_FALSE(s.HasFwdAddr) << "null and 0.0.0.0 are no forwarding address";
      EXPECT_FALSE(s.HasNSSA);
      // Checks the label from the AS number on, because the network name in front is made unique
      // for the run; the next check covers its start.
      EXPECT_TRUE(s.ProtocolContext.ends_with(" / AS 65010 / core / ospfv2 1 ipv4"))
          << s.ProtocolContext;
      EXPECT_TRUE(s.ProtocolContext.starts_with("east-")) << s.ProtocolContext;
    }
    if (s.IsNSSA) {
      EXPECT_TRUE(s.HasNSSA);
      EXPECT_EQ(s.ProtocolInstanceID, pi1);
    }
  }
  auto by_process = store_->ListExternalRouteSummary(bg_, {a1, a1b, a2}, "", "", "process", "desc", 0, 0);
  ASSERT_TRUE(by_process);
  ASSERT_EQ(by_process->Records.size(), 5u);
  EXPECT_TRUE(by_process->Records[0].ProtocolContext.starts_with("west-"));

  // The same prefix, one report per route, with its instance; ties by route ID.
  auto reports = store_->ListExternalRoutesByNetwork(bg_, {a1, a1b, a2}, net, "metricType", "", 0, 0);
  ASSERT_TRUE(reports) << reports.error().message();
  EXPECT_EQ(reports->Total, 5);
  ASSERT_EQ(reports->Records.size(), 5u);
  EXPECT_EQ(reports->Records[0].MetricType, 1);
  EXPECT_EQ(reports->Records[0].FwdAddr, "10.9.9.9");
  // Record 0 is the only type 1 route. Records 1 to 4 tie on type 2, so their IDs must ascend; the
  // loop starts at 2 to compare 1 with 2 first.
  for (size_t i = 2; i < 5; ++i) EXPECT_LT(reports->Records[i - 1].ID, reports->Records[i].ID);
  // ordered_json keeps keys in the order they were written, which lets the test check that "id"
  // comes first. A plain json object would sort them by name.
  nlohmann::ordered_json j = reports->Records[0];
  EXPECT_EQ(j["network"], net);
  EXPECT_EQ(j["protocol_instance_id"], pi1);
  EXPECT_EQ(j["protocol_context"], reports->Records[0].ProtocolContext);
  EXPECT_EQ(j.begin().key(), "id") << "the route's own keys first";
  // Without its "/24" the prefix equals no stored text, so the lookup finds nothing.
  auto none = store_->ListExternalRoutesByNetwork(bg_, {a1}, "198.51.100.0", "", "", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
}

TEST_F(RoutePagesTest, InterAreaSummaryAndRoutesOfAPrefix) {
  std::string a1 = NewArea();
  std::string a2 = NewArea();
  std::string d1 = NewDevice(), d2 = NewDevice();
  // The three /24 routes come from two devices in two areas, so both distinct counts are 2
  // although there are three rows; the metrics span 10 to 30.
  AddInterArea("10.0.0.0/24", d1, a1, 30);
  AddInterArea("10.0.0.0/24", d2, a1, 10);
  AddInterArea("10.0.0.0/24", d1, a2, 20);
  AddInterArea("10.0.0.0/8", d1, a1, 5);

  // Sorted by router count descending, the /24 with 2 routers comes before the /8 with 1.
  auto summary = store_->ListInterAreaRouteSummary(bg_, {a1, a2}, "", "", "routers", "desc", 0, 0);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Total, 2);
  ASSERT_EQ(summary->Records.size(), 2u);
  const auto& s = summary->Records[0];
  EXPECT_EQ(s.Network, "10.0.0.0/24");
  EXPECT_EQ(s.RouterCount, 2);
  EXPECT_EQ(s.AreaCount, 2);
  EXPECT_EQ(s.MinMetric, 10);
  EXPECT_EQ(s.MaxMetric, 30);
  EXPECT_LE(s.FirstSeen, s.LastSeen);
  nlohmann::ordered_json j = s;
  // Comparing the whole dump fixes key names, key order and number format at once. The doubled
  // braces are fmt's escapes for literal ones; the two times are taken from the record, since they
  // differ from run to run.
  EXPECT_EQ(j.dump(), fmt::format(R"({{"network":"10.0.0.0/24","router_count":2,"min_metric":10,)"
                                  R"("max_metric":30,"area_count":2,"first_seen":"{}","last_seen":"{}"}})",
                                  FormatRFC3339(s.FirstSeen), FormatRFC3339(s.LastSeen)));

  // A limit of 2 cuts the records to metrics 10 and 20, while Total still reports all three
  // routes.
  auto routes = store_->ListInterAreaRoutesByNetwork(bg_, {a1, a2}, "10.0.0.0/24", "", "", 2, 0);
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_EQ(routes->Total, 3);
  ASSERT_EQ(routes->Records.size(), 2u);
  EXPECT_EQ(routes->Records[0].Metric, 10) << "by metric by default";
  EXPECT_EQ(routes->Records[1].Metric, 20);
  auto bare = store_->ListInterAreaRoutesByNetwork(bg_, {a1, a2}, "10.0.0.0", "", "", 0, 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Total, 0);
}

TEST_F(RoutePagesTest, StubCountsAndPerDeviceList) {
  std::string a1 = NewArea();
  std::string a2 = NewArea();
  std::string d1 = NewDevice(), d2 = NewDevice();
  AddStub("10.2.0.0/16", d1, a1, 5);
  AddStub("10.2.0.0/16", d2, a1, 6);
  AddStub("10.10.0.0/16", d1, a2, 7);
  AddStub("172.16.0.0/12", d2, a2, 8);

  auto distinct = store_->CountDistinctStubNetworks(bg_, {a1, a2}, "10.", "text");
  ASSERT_TRUE(distinct) << distinct.error().message();
  EXPECT_EQ(*distinct, 2);
  auto page = store_->ListStubNetworksPaginated(bg_, {a1, a2}, "10.", "text", "cost", "desc", 0, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Records.size(), 3u);
  EXPECT_EQ(page->Records[0].Cost, 7);
  // The list does not select this column, so the field keeps its empty default.
  EXPECT_EQ(page->Records[0].ReportedByCollectorID, std::nullopt);

  // The device has one stub network in each area, and both are returned because the call is not
  // scoped by area.
  auto of_d1 = store_->ListStubNetworksByDevice(bg_, d1);
  ASSERT_TRUE(of_d1) << of_d1.error().message();
  ASSERT_EQ(of_d1->size(), 2u);
  // Text order again: 10.10 comes before 10.2.
  EXPECT_EQ((*of_d1)[0].Network, "10.10.0.0/16");
  EXPECT_EQ((*of_d1)[0].AreaID, a2);
  EXPECT_EQ((*of_d1)[1].Network, "10.2.0.0/16");
}

// Rows are written first, so the zeros below come from the empty scope and not from empty tables.
TEST_F(RoutePagesTest, EmptyScopesAndBadIDs) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  AddInterArea("10.0.0.0/24", dev, area, 1);
  AddStub("10.0.0.0/24", dev, area);
  // An empty area list means no areas, not all areas; the call succeeds with an empty page.
  auto ia = store_->ListInterAreaRoutesByAreasPaginated(bg_, {}, "", "", "", "", 0, 0);
  ASSERT_TRUE(ia);
  EXPECT_EQ(ia->Total, 0);
  EXPECT_TRUE(ia->Records.empty());
  auto stubs = store_->ListStubNetworksPaginated(bg_, {}, "", "", "", "", 0, 0);
  ASSERT_TRUE(stubs);
  EXPECT_EQ(stubs->Total, 0);
  auto distinct = store_->CountDistinctStubNetworks(bg_, {}, "", "");
  ASSERT_TRUE(distinct);
  EXPECT_EQ(*distinct, 0);
  auto summary = store_->ListInterAreaRouteSummary(bg_, {}, "", "", "", "", 0, 0);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Total, 0);

  struct Case {
    const char* phrase;
    std::function<Status()> run;
  };
  // "x" is no UUID, so the cast in the statement fails. Paged calls report it under their count
  // phrase, as the count runs first; the per-device lists have no count and use their list phrase.
  const Case cases[] = {
      {"count asbr entries paginated: ",
       [&] { return AsStatus(store_->ListASBREntriesByAreasPaginated(bg_, {"x"}, "", "", "", "", 0, 0)); }},
      {"count external route summary: ",
       [&] { return AsStatus(store_->ListExternalRouteSummary(bg_, {"x"}, "", "", "", "", 0, 0)); }},
      {"list stub networks by device: ",
       [&] { return AsStatus(store_->ListStubNetworksByDevice(bg_, "x")); }},
      {"list external routes by device: ",
       [&] { return AsStatus(store_->ListExternalRoutesByDevice(bg_, "x")); }},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(st) << c.phrase;
    EXPECT_TRUE(st.error().message().starts_with(c.phrase)) << st.error().message();
    EXPECT_EQ(st.error().code(), Code::kInternal);
  }
}

}  // namespace
}  // namespace lantix::store::postgres
