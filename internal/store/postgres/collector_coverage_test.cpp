/*
 * Runs the coverage statements against a real database and checks which rows and columns each call
 * writes. The fixture reads a coverage row back as text together with its xmin, so a test can
 * compare a row before and after a call and tell a skipped write from a repeated one. A coverage
 * row has to exist before retention or health calls have anything to change, so the tests upsert
 * first. Stamps are moved into the past with direct SQL instead of waiting for the one-minute
 * limit to pass.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Inside the tests, Row means this fixture's text snapshot; it hides the result row type of the
// same name in the enclosing namespace.
class CollectorCoverageTest : public RoutesFixture {
 protected:
  struct Row {
    std::string last_seen, last_retained_at, state, reason, truncated, count, truncated_at,
        verified_at, xmin;
  };
  // The coverage row as text ("" for null), with its write version.
  Row Read(const std::string& collector, const std::string& area) {
    // The nullable columns are coalesced to empty text before the scan into plain strings. That is
    // why later checks compare with "" to ask whether a stamp is unset.
    auto rows = store_->QueryRow(
        bg_,
        "SELECT last_seen::text, COALESCE(last_retained_at::text, ''), verification_state, "
        "verification_reason_code, lsdb_truncated::text, COALESCE(lsdb_lsa_count::text, ''), "
        "COALESCE(lsdb_truncated_at::text, ''), COALESCE(last_verified_at::text, ''), xmin::text "
        "FROM collector_area_coverage WHERE collector_config_id = $1::uuid AND area_id = $2::uuid",
        Args(collector, area));
    // EXPECT is used because ASSERT needs a function returning void. The streamed message is
    // evaluated only when the check fails, so error() is not called on a good result. After a
    // failure the caller gets a Row of empty strings.
    EXPECT_TRUE(rows) << rows.error().message();
    Row r;
    if (rows) {
      EXPECT_TRUE(rows->Scan(r.last_seen, r.last_retained_at, r.state, r.reason, r.truncated,
                             r.count, r.truncated_at, r.verified_at, r.xmin));
    }
    return r;
  }
  void Backdate(const std::string& collector, const std::string& area, const std::string& column,
                int seconds) {
    // A column name cannot be a bound parameter, so it is joined into the text; pass literal
    // column names here. The shift is relative to the stored value, and a null stamp stays null.
    auto tag = store_->Exec(bg_,
                            "UPDATE collector_area_coverage SET " + column + " = " + column +
                                " - make_interval(secs => $3) WHERE collector_config_id = "
                                "$1::uuid AND area_id = $2::uuid",
                            Args(collector, area, seconds));
    EXPECT_TRUE(tag) << tag.error().message();
  }
  // With no truncation flag the statement leaves the three truncation columns as they are, so the
  // default count of 0 is not stored.
  CollectorAreaHealth Health(std::string state, std::string reason,
                             std::optional<bool> truncated = std::nullopt, int64_t count = 0) {
    return {.VerificationState = std::move(state),
            .VerificationReasonCode = std::move(reason),
            .LSDBTruncated = truncated,
            .LSDBLSACount = count};
  }
};

TEST_F(CollectorCoverageTest, SnapshotsRefreshEvidenceAndKeepTheVerdict) {
  std::string area = NewArea();
  std::string coll = NewCollector(area);
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, coll, area));
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("truncated", "lsdb_incomplete", true, 12)));
  Backdate(coll, area, "last_seen", 120);
  Backdate(coll, area, "last_retained_at", 120);
  // Taken after the verdict and both shifts, so the second upsert is the one thing that separates
  // before from after. Both stamps are then two minutes old and must grow, while the verdict
  // columns are absent from the conflict branch and must stay.
  Row before = Read(coll, area);
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, coll, area));
  Row after = Read(coll, area);
  EXPECT_GT(after.last_seen, before.last_seen);
  EXPECT_GT(after.last_retained_at, before.last_retained_at);
  EXPECT_EQ(after.state, "truncated");
  EXPECT_EQ(after.reason, "lsdb_incomplete");
  EXPECT_EQ(after.truncated, "true");
  EXPECT_EQ(after.count, "12");
  EXPECT_EQ(after.truncated_at, before.truncated_at);
  // One row after two upserts shows that the second took the conflict branch on the (collector,
  // area) key.
  EXPECT_EQ(One("SELECT count(*)::text FROM collector_area_coverage WHERE collector_config_id = "
                "$1::uuid",
                Args(coll)),
            "1");

  ASSERT_TRUE(store_->DeleteCollectorAreaCoverage(bg_, coll, area));
  ASSERT_TRUE(store_->DeleteCollectorAreaCoverage(bg_, coll, area));  // a missing pair is fine
  EXPECT_EQ(One("SELECT count(*)::text FROM collector_area_coverage WHERE collector_config_id = "
                "$1::uuid",
                Args(coll)),
            "0");
}

TEST_F(CollectorCoverageTest, RetentionTouchesOnlyOwnedAreasOnceAMinute) {
  std::string inst = NewInstance("ospfv2");
  std::string a = NewAreaIn(inst, "0.0.0.1");
  std::string b = NewAreaIn(inst, "0.0.0.2");
  std::string c = NewAreaIn(inst, "0.0.0.3");
  std::string coll = NewCollector(a);
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, coll, a));
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, coll, b));
  Backdate(coll, a, "last_retained_at", 120);
  Backdate(coll, b, "last_retained_at", 10);
  // With a 60 second limit, a at 120 seconds is due for a new stamp and b at 10 seconds is not.
  // Area c has no coverage row for this collector.
  Row a0 = Read(coll, a), b0 = Read(coll, b);

  auto got = store_->TouchCollectorAreaRetention(bg_, coll, {c, b, a});
  ASSERT_TRUE(got) << got.error().message();
  // Both owned areas are returned, even b, whose stamp was not written: the result reports
  // ownership, not writes. The statement orders by uuid, and sorting lowercase UUID text gives the
  // same order, whatever the order of the request.
  std::vector<std::string> want = {a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got, want);
  EXPECT_GT(Read(coll, a).last_retained_at, a0.last_retained_at);
  Row b1 = Read(coll, b);
  EXPECT_EQ(b1.last_retained_at, b0.last_retained_at);
  // An equal stamp could also come from rewriting the same value; an equal xmin rules out a write.
  EXPECT_EQ(b1.xmin, b0.xmin);
  EXPECT_EQ(One("SELECT count(*)::text FROM collector_area_coverage WHERE area_id = $1::uuid",
                Args(c)),
            "0");

  // An empty list returns before any SQL is sent. The malformed id below does reach the server,
  // where the uuid[] cast fails, and the error carries the method's phrase in front.
  auto empty = store_->TouchCollectorAreaRetention(bg_, coll, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = store_->TouchCollectorAreaRetention(bg_, coll, {"not-a-uuid"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("touch collector area retention: ", 0), 0u);
}

TEST_F(CollectorCoverageTest, HealthReportsWriteOnlyChanges) {
  std::string area = NewArea();
  std::string coll = NewCollector(area);
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, coll, area));
  Row fresh = Read(coll, area);
  EXPECT_EQ(fresh.state, "unknown");
  EXPECT_EQ(fresh.verified_at, "");

  // "verified" always writes and moves last_verified_at.
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("verified", "complete_snapshot")));
  Row v1 = Read(coll, area);
  ASSERT_NE(v1.verified_at, "");
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("verified", "complete_snapshot")));
  Row v2 = Read(coll, area);
  // The report is identical to the one before, so the 'verified' branch of the WHERE clause is
  // what lets this write through.
  EXPECT_NE(v2.xmin, v1.xmin);
  EXPECT_GT(v2.verified_at, v1.verified_at);

  // Any other unchanged report costs nothing.
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("pending", "probe")));
  Row p1 = Read(coll, area);
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("pending", "probe")));
  Row p2 = Read(coll, area);
  EXPECT_EQ(p2.xmin, p1.xmin);
  EXPECT_EQ(p2.state, "pending");
  EXPECT_EQ(p2.verified_at, v2.verified_at);  // kept when not verified
  // The state is unchanged here; a different reason code alone is enough for a write.
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("pending", "other")));
  EXPECT_EQ(Read(coll, area).reason, "other");

  // Truncation: the first time is kept while it lasts, the count follows, and a
  // complete walk clears it; a report without the flag leaves it alone.
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("truncated", "lsdb_incomplete", true, 120)));
  Row t1 = Read(coll, area);
  EXPECT_EQ(t1.truncated, "true");
  EXPECT_EQ(t1.count, "120");
  ASSERT_NE(t1.truncated_at, "");
  // 118 differs from the stored 120, so the row is written, but COALESCE keeps the truncation time
  // that is already there.
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("truncated", "lsdb_incomplete", true, 118)));
  Row t2 = Read(coll, area);
  EXPECT_EQ(t2.count, "118");
  EXPECT_EQ(t2.truncated_at, t1.truncated_at);
  // State and reason change while the flag is absent, so the row is written and still keeps true,
  // 118 and the first time.
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("pending", "probe")));
  Row t3 = Read(coll, area);
  EXPECT_EQ(t3.truncated, "true");
  EXPECT_EQ(t3.count, "118");
  EXPECT_EQ(t3.truncated_at, t1.truncated_at);
  // A false flag sets the truncation time to null, yet its count is stored too: 130 replaces 118.
  ASSERT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, area, Health("verified", "complete_snapshot", false, 130)));
  Row t4 = Read(coll, area);
  EXPECT_EQ(t4.truncated, "false");
  EXPECT_EQ(t4.count, "130");
  EXPECT_EQ(t4.truncated_at, "");

  // A state outside the vocabulary is refused by the table.
  auto st = store_->SetCollectorAreaHealth(bg_, coll, area, Health("Verified", "x"));
  // 'Verified' differs from the stored state, so the UPDATE does try to write the row and the
  // check constraint rejects it; 23514 is check_violation.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("set collector area health: ", 0), 0u);
  EXPECT_EQ(SQLState(st.error()), "23514") << st.error().message();

  // A pair without a row changes nothing and is no error.
  std::string other = NewArea();
  // The method is a plain UPDATE, so it matches no row and inserts none; the count below confirms
  // it.
  EXPECT_TRUE(store_->SetCollectorAreaHealth(bg_, coll, other, Health("verified", "x")));
  EXPECT_EQ(One("SELECT count(*)::text FROM collector_area_coverage WHERE area_id = $1::uuid",
                Args(other)),
            "0");
}

TEST_F(CollectorCoverageTest, DisablingAndCountingByAreas) {
  std::string inst = NewInstance("ospfv2");
  std::string a = NewAreaIn(inst, "0.0.0.1");
  std::string b = NewAreaIn(inst, "0.0.0.2");
  std::string c1 = NewCollector(a);
  std::string c2 = NewCollector(b);
  std::string c3 = NewCollector(b);
  // Switching c3 off directly leaves its status at 'pending'. The enabled = TRUE condition must
  // then skip it, so the call counts 2 of the three collectors and c3 keeps that status.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE collector_config SET enabled = FALSE WHERE id = $1::uuid",
                           Args(c3)));
  auto n = store_->DisableCollectorsByAreaIDs(bg_, {a, b});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  for (const auto& id : {c1, c2}) {
    auto r = store_->GetCollectorConfig(bg_, id);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Enabled);
    EXPECT_EQ(r->Status, "stopped");
  }
  EXPECT_EQ(store_->GetCollectorConfig(bg_, c3)->Status, "pending");
  auto zero = store_->DisableCollectorsByAreaIDs(bg_, {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);

  // Two recorders reporting one area truncated count it once.
  for (const auto& coll : {c1, c2}) ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, coll, a));
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, c2, b));
  for (const auto& coll : {c1, c2})
    ASSERT_TRUE(store_->SetCollectorAreaHealth(
        bg_, coll, a, {.VerificationState = "truncated", .LSDBTruncated = true, .LSDBLSACount = 5}));
  // The rows are (c1, a) and (c2, a), both truncated, and (c2, b), which got no health report.
  // Counting distinct areas gives 1, where counting truncated rows would give 2.
  auto count = store_->CountLSDBTruncatedAreas(bg_, {a, b});
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1);
  auto none = store_->CountLSDBTruncatedAreas(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace lantix::store::postgres
