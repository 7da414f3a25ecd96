#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::BGPStoreTest;

class BGPRIBTest : public BGPStoreTest {};

// Each statement of the batch runs in its own transaction here (no caller's
// transaction), so the rows' xmin tell how many statements wrote them.
TEST_F(BGPRIBTest, UpsertCutsBatchesAt4095Rows) {
  struct Case {
    size_t rows;
    std::vector<int64_t> statements;  // rows per statement, largest first
  };
  const Case cases[] = {{4095, {4095}}, {4096, {4095, 1}}, {1, {1}}};
  for (const auto& c : cases) {
    auto s = MakeScope();
    auto peer = Peer(s, NextAddress());
    std::vector<store::BGPRIBEntry> entries;
    // Given in reverse key order: the writer sorts each chunk itself.
    for (size_t i = c.rows; i-- > 0;) entries.push_back(Entry(peer.ID, HostPrefix(static_cast<uint32_t>(i))));
    auto st = store_->UpsertBGPRIBEntryBatch(bg, entries);
    ASSERT_TRUE(st) << st.error().message();
    auto rows = store_->Query(bg,
                              "SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid "
                              "GROUP BY xmin::text ORDER BY 1 DESC",
                              Args(peer.ID));
    ASSERT_TRUE(rows);
    std::vector<int64_t> got;
    for (const Row& r : *rows) {
      int64_t n = 0;
      ASSERT_TRUE(r.Scan(n));
      got.push_back(n);
    }
    EXPECT_EQ(got, c.statements) << c.rows << " rows";
  }
}

TEST_F(BGPRIBTest, ReupsertKeepsFirstSeenAndStoresEmptyCommunitiesAsNull) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  std::vector<store::BGPRIBEntry> batch = {Entry(peer.ID, "198.51.100.0/24")};
  batch[0].Communities = "65000:1";
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  auto before = store_->ListBGPRIBPaths(bg, "198.51.100.0/24", s.device, s.as_id);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->size(), 1u);

  batch = {Entry(peer.ID, "198.51.100.0/24")};
  batch[0].NextHop = "192.0.2.9";
  batch[0].MED = 50;
  batch[0].LocalPref.reset();
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  auto after = store_->ListBGPRIBPaths(bg, "198.51.100.0/24", s.device, s.as_id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  const auto& e = (*after)[0];
  EXPECT_EQ(e.FirstSeen, (*before)[0].FirstSeen);
  EXPECT_GT(e.LastSeen, (*before)[0].LastSeen);
  EXPECT_EQ(e.NextHop, "192.0.2.9");
  EXPECT_EQ(e.MED, 50);
  EXPECT_FALSE(e.LocalPref.has_value());
  EXPECT_EQ(e.Communities, "");
  EXPECT_EQ(e.PeerIP, peer.PeerIP);
  EXPECT_EQ(e.PeerAS, 65100u);
  EXPECT_EQ(e.PeerType, "ebgp");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND communities IS NULL "
                  "AND ext_communities IS NULL AND large_communities IS NULL",
                  Args(peer.ID)),
            1);
}

TEST_F(BGPRIBTest, StaleSweepComparesDatabaseTimes) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  std::vector<store::BGPRIBEntry> old_entries = {Entry(peer.ID, "203.0.113.0/25"), Entry(peer.ID, "203.0.113.128/25")};
  // A writer whose clock runs far ahead: its own times are not what last_seen holds.
  for (auto& e : old_entries) e.LastSeen = At("2100-01-01T00:00:00Z");
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, old_entries));

  // A cutoff before every entry deletes nothing.
  auto none = store_->DeleteStaleBGPRIBEntriesByTarget(bg, s.target, At("2000-01-01T00:00:00Z"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);

  // The dump's session starts (database clock); it refreshes one entry only.
  auto session_start = store_->BGPDatabaseNow(bg);
  ASSERT_TRUE(session_start);
  std::vector<store::BGPRIBEntry> refreshed = {Entry(peer.ID, "203.0.113.0/25")};
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, refreshed));
  // The entry the dump did not refresh goes, though its writer's clock was ahead.
  auto swept = store_->DeleteStaleBGPRIBEntriesByTarget(bg, s.target, *session_start);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1);
  auto left = store_->ListBGPRIBPaths(bg, "203.0.113.0/25", s.device, s.as_id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 1);

  // Withdrawal of a missing entry is no error; a peer going down empties its part.
  EXPECT_TRUE(store_->DeleteBGPRIBEntry(bg, peer.ID, "203.0.113.128/25", 0));
  EXPECT_TRUE(store_->DeleteBGPRIBEntriesByPeer(bg, peer.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 0);
}

TEST_F(BGPRIBTest, RIBPathsCarryTheROAStatus) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  auto entry = [&](const std::string& prefix, std::optional<int64_t> origin) {
    auto e = Entry(peer.ID, prefix);
    e.OriginAS = origin;
    return e;
  };
  std::vector<store::BGPRIBEntry> batch = {entry("10.64.0.0/16", 65200), entry("10.65.1.0/24", 65200),
                                           entry("10.66.0.0/16", 65300), entry("10.67.0.0/16", std::nullopt),
                                           entry("10.99.0.0/16", 65200)};
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  auto status_of = [&](const std::string& prefix) {
    auto paths = store_->ListBGPRIBPaths(bg, prefix, s.device, s.as_id);
    EXPECT_TRUE(paths) << paths.error().message();
    if (!paths || paths->size() != 1) return std::string("?");
    return (*paths)[0].ROAStatus;
  };
  // Without any open ROA no status is computed.
  EXPECT_EQ(status_of("10.64.0.0/16"), "");

  auto roa = [&](const std::string& prefix, int64_t asn, int max_len, bool open) {
    ASSERT_TRUE(store_->Exec(bg,
                             "INSERT INTO bgp_roa (as_id, asn, prefix, max_length, valid_from, valid_to) "
                             "VALUES ($1::uuid, $2, $3::cidr, $4, now() - interval '1 day', "
                             "CASE WHEN $5 THEN NULL ELSE now() - interval '1 hour' END)",
                             Args(s.as_id, asn, prefix, max_len, open)));
  };
  roa("10.64.0.0/14", 65200, 16, true);   // covers 10.64-67: valid up to /16
  roa("10.99.0.0/16", 65200, 16, false);  // closed: covers nothing now
  const struct {
    const char* prefix;
    const char* status;
  } cases[] = {
      {"10.64.0.0/16", "valid"},    // origin and length match
      {"10.65.1.0/24", "invalid"},  // right origin, longer than the maximum length
      {"10.66.0.0/16", "invalid"},  // covered, other origin
      {"10.67.0.0/16", ""},         // no origin AS: no status
      {"10.99.0.0/16", "unknown"},  // only a closed ROA covers it
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.prefix), c.status) << c.prefix;
}

TEST_F(BGPRIBTest, PrefixLookupKeepsTheFirstDeviceOfEachPrefix) {
  auto s = MakeScope();
  auto p1 = Peer(s, NextAddress(), s.device);
  auto p2 = Peer(s, NextAddress(), s.device2);
  std::vector<store::BGPRIBEntry> batch = {Entry(p1.ID, "100.64.0.0/24"), Entry(p2.ID, "100.64.0.0/24"),
                                           Entry(p1.ID, "100.64.1.0/24"), Entry(p2.ID, "100.64.1.0/24")};
  batch[1].IsBest = true;
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));

  auto got = store_->ListBGPRIBEntriesByPrefixes(
      bg, {{"100.64.0.0/24", s.device}, {"100.64.0.0/24", s.device2}, {"100.64.1.0/24", ""}}, s.as_id);
  ASSERT_TRUE(got) << got.error().message();
  std::map<store::PrefixDeviceKey, size_t> sizes;
  for (const auto& [k, v] : *got) sizes[k] = v.size();
  const std::map<store::PrefixDeviceKey, size_t> want = {
      {{"100.64.0.0/24", s.device}, 1}, {{"100.64.1.0/24", s.device}, 1}, {{"100.64.1.0/24", s.device2}, 1}};
  EXPECT_EQ(sizes, want);
  EXPECT_EQ((*got)[(store::PrefixDeviceKey{"100.64.0.0/24", s.device})][0].PeerID, p1.ID);

  auto empty = store_->ListBGPRIBEntriesByPrefixes(bg, {}, s.as_id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The peer's best-marked entries, as best paths of its device.
  auto best = store_->ListBGPBestPathsBySourcePeer(bg, p2.ID, s.as_id);
  ASSERT_TRUE(best);
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ((*best)[0].DeviceID, s.device2);
  EXPECT_EQ((*best)[0].SourcePeerID, p2.ID);
}

// The rows travel as one array a column: texts that mean something inside an array
// literal (braces of an AS set, quotes, backslashes, commas, the word NULL) and absent
// optional values must come back exactly as given.
TEST_F(BGPRIBTest, EveryColumnRoundTripsThroughTheBatch) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  struct Case {
    const char* prefix;
    int32_t path_id;
    const char* as_path;
    const char* communities;
    const char* ext;
    const char* large;
    std::optional<int32_t> local_pref;
    std::optional<int64_t> origin_as;
    std::optional<int32_t> igp_metric;
    bool best;
    const char* origin;
  };
  const Case cases[] = {
      {"198.51.100.0/24", 0, "65100 {65010 65011} 65200", "65100:1 65100:2", "rt:65100:7", "65100:1:2", 200,
       65200, 30, true, "igp"},
      {"198.51.100.0/24", 7, "65100 (65001 65002) 65200", "NULL", "", "", std::nullopt, std::nullopt,
       std::nullopt, false, "incomplete"},
      {"2001:db8:7::/48", 0, "a\"b\\c,d", "{x}", "\"", "\\", 0, 4200000000, 0, false, "egp"},
  };
  std::vector<store::BGPRIBEntry> batch;
  for (const auto& c : cases) {
    auto e = Entry(peer.ID, c.prefix, c.path_id);
    e.NextHop = std::string(c.prefix).find(':') == std::string::npos ? "192.0.2.7" : "2001:db8::7";
    e.ASPath = c.as_path;
    e.ASPathLen = 3;
    e.Origin = c.origin;
    e.LocalPref = c.local_pref;
    e.MED = 11;
    e.Communities = c.communities;
    e.ExtCommunities = c.ext;
    e.LargeCommunities = c.large;
    e.IsBest = c.best;
    e.OriginAS = c.origin_as;
    e.IGPMetric = c.igp_metric;
    batch.push_back(e);
  }
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  for (const auto& c : cases) {
    auto got = store_->ListBGPRIBPaths(bg, c.prefix, s.device, s.as_id);
    ASSERT_TRUE(got) << got.error().message();
    auto it = std::find_if(got->begin(), got->end(), [&](const auto& e) { return e.PathID == c.path_id; });
    ASSERT_NE(it, got->end()) << c.prefix << " " << c.path_id;
    EXPECT_EQ(it->ASPath, c.as_path);
    EXPECT_EQ(it->ASPathLen, 3);
    EXPECT_EQ(it->Origin, c.origin);
    EXPECT_EQ(it->Communities, c.communities);
    EXPECT_EQ(it->ExtCommunities, c.ext);
    EXPECT_EQ(it->LargeCommunities, c.large);
    EXPECT_EQ(it->LocalPref, c.local_pref);
    EXPECT_EQ(it->OriginAS, c.origin_as);
    EXPECT_EQ(it->IGPMetric, c.igp_metric);
    EXPECT_EQ(it->IsBest, c.best);
    EXPECT_EQ(it->MED, 11);
  }
  // "NULL" is a community text like any other; only empty texts are stored as null.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND communities = 'NULL' "
                  "AND ext_communities IS NULL AND large_communities IS NULL",
                  Args(peer.ID)),
            1);
}

// The reads of the live RIB start from the primary key (a peer's rows) or from the
// prefix equality index; no other index is kept up by every upsert.
TEST_F(BGPRIBTest, OnlyTheIndexesTheReadsUseAreKept) {
  auto rows = store_->Query(bg,
                            "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                            "WHERE tablename = 'bgp_rib_entry'");
  ASSERT_TRUE(rows);
  std::string names;
  ASSERT_TRUE((*rows)[0].Scan(names));
  EXPECT_EQ(names, "bgp_rib_entry_pkey,idx_bgp_rib_prefix");
  struct Case {
    const char* what;
    const char* sql;
    const char* index;
  };
  const Case cases[] = {
      {"paths of a prefix", "SELECT 1 FROM bgp_rib_entry WHERE prefix = '192.0.2.0/24'::cidr", "idx_bgp_rib_prefix"},
      {"prefixes of a what-if", "SELECT 1 FROM bgp_rib_entry WHERE prefix = ANY('{192.0.2.0/24,198.51.100.0/24}'::cidr[])",
       "idx_bgp_rib_prefix"},
      {"a peer's best paths",
       "SELECT 1 FROM bgp_rib_entry WHERE peer_id = '00000000-0000-0000-0000-000000000001'::uuid AND is_best",
       "bgp_rib_entry_pkey"},
      {"stale sweep of a peer",
       "SELECT 1 FROM bgp_rib_entry WHERE peer_id = '00000000-0000-0000-0000-000000000001'::uuid "
       "AND last_seen < now()",
       "bgp_rib_entry_pkey"},
  };
  for (const auto& c : cases) {
    std::string plan;
    auto tx = store_->WithTx(bg, [&](store::Store& t) -> Status {
      auto& pg = static_cast<Store&>(t);
      if (auto st = pg.Exec(bg, "SET LOCAL enable_seqscan = off"); !st) return Fail(st.error());
      auto got = pg.Query(bg, std::string("EXPLAIN ") + c.sql);
      if (!got) return Fail(got.error());
      for (const Row& r : *got) {
        std::string line;
        if (auto st = r.Scan(line); !st) return st;
        plan += line + "\n";
      }
      return Ok();
    });
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.what << "\n" << plan;
  }
}

TEST_F(BGPRIBTest, BadInputFailsWithTheOperationPhraseAndWritesNothing) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  std::vector<store::BGPRIBEntry> batch = {Entry(peer.ID, "192.0.2.0/24"), Entry(peer.ID, "not a prefix")};
  auto st = store_->UpsertBGPRIBEntryBatch(bg, batch);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert bgp rib entry batch: ")) << st.error().message();
  EXPECT_EQ(st.error().code(), Code::kInvalid);
  // Twice the same key in one chunk is refused by the database, whole.
  batch = {Entry(peer.ID, "192.0.2.0/24"), Entry(peer.ID, "192.0.2.0/24")};
  EXPECT_FALSE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 0);
}

}  // namespace
}  // namespace lantix::store::postgres
