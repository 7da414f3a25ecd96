/*
 * Pins the exact text produced by the shared SQL helpers, checks the commit settings against the
 * configuration's validator, and follows the counter from absent to exposed. No database is
 * needed, since the tests compare strings and read the in-process metrics registry. The counter
 * test depends on process-wide state, so it needs a process in which nothing has incremented that
 * counter before.
 */
#include "internal/store/postgres/tables.h"

#include <gtest/gtest.h>

#include "internal/config/server.h"
#include "internal/metrics/metrics.h"

namespace lantix::store::postgres {
namespace {

// Each case runs one key and direction through the SortWhitelist overload and compares the whole
// fragment, so a change to a column, default or tie-break shows up here. An unknown key falls back
// to the default column but keeps the requested direction, as "hostile key" shows with "network
// DESC".
TEST(Tables, SortWhitelists) {
  struct Case {
    const char* name;
    // A reference, so the cases use the real lists without copying their maps.
    const SortWhitelist& list;
    std::string key, order, want;
  };
  const Case cases[] = {
      {"key desc", kExternalRouteSort, "metricType", "desc", "metric_type DESC"},
      {"column name is not a key", kExternalRouteSort, "metric_type", "desc", "network DESC"},
      {"empty key", kExternalRouteSort, "", "", "network ASC"},
      {"case matters", kInterfaceSort, "IPADDRESS", "asc", "ip_address ASC"},
      {"only exact desc", kInterfaceSort, "speed", "DESC", "speed_mbps ASC"},
      {"summary tie-breaks", kExternalRouteSummarySort, "asbrs", "asc",
       "asbr_count ASC, network ASC, metric_type ASC, is_nssa ASC, protocol_instance_id ASC"},
      {"per-prefix default", kExternalRoutesByNetworkSort, "", "", "metric ASC, id ASC"},
      {"hostile key", kStubNetworkSort, "cost; DROP TABLE device", "desc", "network DESC"},
      {"inter-area summary", kInterAreaRouteSummarySort, "areas", "desc", "area_count DESC"},
      {"asbr default", kASBREntrySort, "nope", "asc", "asbr_id ASC"},
      {"inter-area per prefix", kInterAreaRoutesByNetworkSort, "advRouter", "", "adv_router ASC"},
      {"inter-area", kInterAreaRouteSort, "lastSeen", "desc", "last_seen DESC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeOrderBy(c.key, c.order, c.list), c.want) << c.name;
  }
  // Every column of every list is a plain identifier: nothing else reaches SQL.
  for (const SortWhitelist* list :
       {&kInterfaceSort, &kInterAreaRouteSort, &kASBREntrySort, &kExternalRouteSort,
        &kInterAreaRouteSummarySort, &kExternalRouteSummarySort, &kInterAreaRoutesByNetworkSort,
        &kExternalRoutesByNetworkSort, &kStubNetworkSort}) {
    // Digits, spaces and punctuation fail this check too, so a new column named with any of them
    // needs the allowed set widened.
    for (const auto& [key, column] : list->columns) {
      EXPECT_EQ(column.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
          << column;
    }
  }
}

// The literal 3 is written out on purpose of comparison: changing the threshold constant fails
// this test until the expected text follows.
TEST(Tables, ManagementAddressRankOrder) {
  EXPECT_EQ(ManagementAddressRankOrder(),
            "(consecutive_failures >= 3) ASC,\n\t(reachable_confirmed_at IS NOT NULL) DESC,\n\t"
            "priority ASC,\n\tconsecutive_failures ASC,\n\treachable_confirmed_at DESC NULLS "
            "LAST,\n\tcreated_at ASC");
}

// The last input consists only of removed characters and gives an empty string, not an error.
TEST(Tables, LinkKeyNormaliser) {
  EXPECT_EQ(NormalizeLinkKeyText("{6F1C1F0E-6A59-4D61}"), "6F1C1F0E6A594D61");
  EXPECT_EQ(NormalizeLinkKeyText("plain"), "plain");
  EXPECT_EQ(NormalizeLinkKeyText("-{}-"), "");
}

// Ties the store's list to the validator in one direction: each listed value must be accepted
// there. The upper-case "ON" shows that case counts.
TEST(Tables, SynchronousCommitValuesAgreeWithTheConfiguration) {
  for (auto v : kSynchronousCommitValues) EXPECT_TRUE(config::ValidateSynchronousCommit(v)) << v;
  EXPECT_FALSE(config::ValidateSynchronousCommit("ON"));
}

TEST(Tables, StaleWritesCounterRegistersAtFirstIncrement) {
  const std::string name = "lantix_store_eigrp_history_stale_writes_total";
  // Must run before the first increment, as registration happens once per process and is not
  // undone. Repeating the test within one process would fail here.
  EXPECT_EQ(metrics::DefaultRegistry().Expose().find(name), std::string::npos);
  IncEigrpHistoryStaleWrites();
  IncEigrpHistoryStaleWrites();
  std::string text = metrics::DefaultRegistry().Expose();
  EXPECT_NE(text.find("# HELP " + name +
                      " Out-of-order EIGRP history writers rejected with content differing from "
                      "the current timeline."),
            std::string::npos)
      << text;
  // Two increments must read as 2, which also shows that the second call reuses the registered
  // counter.
  EXPECT_NE(text.find(name + " 2"), std::string::npos) << text;
}

}  // namespace
}  // namespace lantix::store::postgres
