#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "internal/store/errors.h"
#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/bgp_test_support.h"
#include "internal/store/postgres/pgbinary.h"

namespace lantix::store {
// Readable keys in a failed comparison.
inline void PrintTo(const PrefixDeviceKey& k, std::ostream* os) { *os << k.Prefix << " @ " << k.DeviceID; }
}  // namespace lantix::store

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
  // Three and a bit chunks are written by concurrent statements: the cut is the same.
  const Case cases[] = {{4095, {4095}}, {4096, {4095, 1}}, {1, {1}}, {3 * 4095 + 2, {4095, 4095, 4095, 2}}};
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

// Outside a transaction the chunks of one batch are written at once: while the first
// chunk waits for a key another transaction holds, the later chunks are already written;
// the first one follows when the key is let go.
TEST_F(BGPRIBTest, ChunksOutsideATransactionAreWrittenAtOnce) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  std::vector<store::BGPRIBEntry> entries;
  for (uint32_t i = 0; i < 3 * 4095; ++i) entries.push_back(Entry(peer.ID, HostPrefix(i)));
  const std::string held = entries.front().Prefix;
  std::promise<void> holding, release;
  std::thread holder([&] {
    auto tx = store_->WithTx(bg, [&](store::Store& t) -> Status {
      auto& pg = static_cast<Store&>(t);
      std::vector<store::BGPRIBEntry> one = {Entry(peer.ID, held)};
      if (auto st = pg.UpsertBGPRIBEntryBatch(bg, one); !st) return st;
      holding.set_value();
      release.get_future().wait();
      return Fail(Code::kInternal, "let go of the key");
    });
    EXPECT_FALSE(tx);
  });
  holding.get_future().wait();
  std::thread writer([&] {
    auto st = store_->UpsertBGPRIBEntryBatch(bg, entries);
    EXPECT_TRUE(st) << st.error().message();
  });
  // The second and third chunks commit while the first waits for the held key.
  bool later_chunks_written = false;
  for (int i = 0; i < 600 && !later_chunks_written; ++i) {
    later_chunks_written =
        Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)) == 2 * 4095;
    if (!later_chunks_written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(later_chunks_written);
  release.set_value();
  holder.join();
  writer.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 3 * 4095);
}

// A failed chunk ends the batch with its error: every chunk before it is written and
// none of its rows; of two failed chunks, the first in batch order is the one reported,
// whichever of the concurrent writers failed first. In a caller's transaction nothing
// stays.
TEST_F(BGPRIBTest, AFailedChunkReportsTheFirstFailureAndKeepsTheChunksBeforeIt) {
  enum Fault { kNone, kUnknownPeer, kBadPrefix };
  struct Case {
    const char* what;
    Fault faults[4];
    bool in_tx;
    bool want_foreign_key;  // else an invalid value
    size_t written_chunks;  // chunks before the reported one, all written
  };
  const Case cases[] = {
      {"unknown peer in the second chunk", {kNone, kUnknownPeer, kNone, kNone}, false, true, 1},
      {"bad prefix first, unknown peer later", {kBadPrefix, kNone, kUnknownPeer, kNone}, false, false, 0},
      {"unknown peer first, bad prefix later", {kNone, kNone, kUnknownPeer, kBadPrefix}, false, true, 2},
      {"in a transaction", {kNone, kNone, kNone, kUnknownPeer}, true, true, 0},
  };
  const std::string unknown = "00000000-0000-4000-8000-00000000beef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = MakeScope();
    auto peer = Peer(s, NextAddress());
    std::vector<store::BGPRIBEntry> entries;
    std::vector<std::vector<std::string>> chunk_prefixes(4);
    for (uint32_t i = 0; i < 4 * 4095; ++i) {
      const size_t chunk = i / 4095;
      entries.push_back(Entry(peer.ID, HostPrefix(i)));
      chunk_prefixes[chunk].push_back(entries.back().Prefix);
      // The fault sits in the middle of its chunk.
      if (i % 4095 == 2000 && c.faults[chunk] == kUnknownPeer) entries.back().PeerID = unknown;
      if (i % 4095 == 2000 && c.faults[chunk] == kBadPrefix) entries.back().Prefix = "not a prefix";
    }
    Status st = c.in_tx ? store_->WithTx(bg, [&](store::Store& t) { return t.UpsertBGPRIBEntryBatch(bg, entries); })
                        : store_->UpsertBGPRIBEntryBatch(bg, entries);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().find("upsert bgp rib entry batch: ") != std::string::npos)
        << st.error().message();
    if (c.want_foreign_key) {
      EXPECT_TRUE(store::IsForeignKeyViolation(st.error())) << st.error().message();
    } else {
      EXPECT_EQ(st.error().code(), Code::kInternal) << st.error().message();
    }
    for (size_t k = 0; k <= c.written_chunks; ++k) {
      const int64_t want = k < c.written_chunks ? 4095 : 0;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND prefix = ANY($2::cidr[])",
                      Args(peer.ID, chunk_prefixes[k])),
                want)
          << "chunk " << k;
    }
    if (c.in_tx) {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 0);
    }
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

// Every router's rows of a prefix come back, each under its own device: a key naming a
// device asks for that router's rows, a key naming none for every router's.
TEST_F(BGPRIBTest, PrefixLookupReturnsEveryRoutersRows) {
  auto s = MakeScope();
  auto p1 = Peer(s, NextAddress(), s.device);
  auto p2 = Peer(s, NextAddress(), s.device2);
  std::vector<store::BGPRIBEntry> batch = {Entry(p1.ID, "100.64.0.0/24"), Entry(p2.ID, "100.64.0.0/24"),
                                           Entry(p1.ID, "100.64.1.0/24"), Entry(p2.ID, "100.64.1.0/24"),
                                           Entry(p1.ID, "fd00:64::/64"),  Entry(p2.ID, "fd00:64::/64")};
  batch[1].IsBest = true;
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));

  using Key = store::PrefixDeviceKey;
  const std::string d1 = s.device, d2 = s.device2;
  const struct {
    const char* name;
    std::vector<store::PrefixDevicePair> keys;
    std::map<Key, std::string> want;  // key -> the peer of its one entry
  } cases[] = {
      {"both routers named",
       {{"100.64.0.0/24", d1}, {"100.64.0.0/24", d2}},
       {{{"100.64.0.0/24", d1}, p1.ID}, {{"100.64.0.0/24", d2}, p2.ID}}},
      {"the second router named first",
       {{"100.64.0.0/24", d2}, {"100.64.0.0/24", d1}},
       {{{"100.64.0.0/24", d1}, p1.ID}, {{"100.64.0.0/24", d2}, p2.ID}}},
      {"one router named", {{"100.64.1.0/24", d2}}, {{{"100.64.1.0/24", d2}, p2.ID}}},
      {"no router named",
       {{"100.64.1.0/24", ""}},
       {{{"100.64.1.0/24", d1}, p1.ID}, {{"100.64.1.0/24", d2}, p2.ID}}},
      {"a router and every router: each row once",
       {{"100.64.1.0/24", d1}, {"100.64.1.0/24", ""}, {"100.64.1.0/24", d1}},
       {{{"100.64.1.0/24", d1}, p1.ID}, {{"100.64.1.0/24", d2}, p2.ID}}},
      {"a key in another text form", {{"FD00:64:0::/64", d2}}, {{{"fd00:64::/64", d2}, p2.ID}}},
      {"a router with no rows for the prefix", {{"100.64.9.0/24", d1}}, {}},
  };
  for (const auto& c : cases) {
    auto got = store_->ListBGPRIBEntriesByPrefixes(bg, c.keys, s.as_id);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    std::map<Key, std::string> peers;
    for (const auto& [k, v] : *got) {
      ASSERT_EQ(v.size(), 1u) << c.name;
      peers[k] = v[0].PeerID;
    }
    EXPECT_EQ(peers, c.want) << c.name;
  }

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
      {"a range of prefixes of a what-if, the routers' sessions",
       "SELECT 1 FROM bgp_peer p CROSS JOIN LATERAL (SELECT x.* FROM bgp_rib_entry x WHERE x.peer_id = p.id "
       "AND x.prefix >= '192.0.2.0/24'::cidr AND x.prefix <= '198.51.100.0/24'::cidr OFFSET 0) bre "
       "WHERE p.as_id = '00000000-0000-0000-0000-000000000001'::uuid "
       "AND p.device_id = ANY('{00000000-0000-0000-0000-000000000002}'::uuid[])",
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
  EXPECT_EQ(st.error().code(), Code::kInternal);
  // Twice the same key in one chunk is refused by the database, whole.
  batch = {Entry(peer.ID, "192.0.2.0/24"), Entry(peer.ID, "192.0.2.0/24")};
  EXPECT_FALSE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 0);
}


// The stored columns of a peer's rows as text, one line a row, in key order.
std::string StoredRows(Store& store, const std::string& peer_id) {
  auto rows = store.Query(Context::Background(),
                          "SELECT concat_ws('|', prefix, path_id, next_hop, as_path, as_path_len, origin, "
                          "coalesce(local_pref::text, '-'), coalesce(med::text, '-'), coalesce(communities, '-'), "
                          "coalesce(ext_communities, '-'), coalesce(large_communities, '-'), is_best, "
                          "coalesce(origin_as::text, '-'), coalesce(igp_metric::text, '-')) "
                          "FROM bgp_rib_entry WHERE peer_id = $1::uuid ORDER BY prefix, path_id",
                          Args(peer_id));
  EXPECT_TRUE(rows) << rows.error().message();
  std::string out;
  if (!rows) return out;
  for (const Row& r : *rows) out += std::string(r.Text(0)) + "\n";
  return out;
}

// Every value the writer sends in binary is stored exactly as the server stores its
// text: the same entries written once in binary and once as text (a chunk with one
// value that has no binary form here goes whole as text) leave equal rows.
TEST_F(BGPRIBTest, BinaryChunksStoreWhatTextChunksStore) {
  auto s = MakeScope();
  auto bin_peer = Peer(s, NextAddress());
  auto text_peer = Peer(s, NextAddress());
  std::vector<store::BGPRIBEntry> entries;
  auto add = [&](const std::string& prefix, const std::string& next_hop) -> store::BGPRIBEntry& {
    entries.push_back(Entry(bin_peer.ID, prefix));
    entries.back().NextHop = next_hop;
    return entries.back();
  };
  add("0.0.0.0/0", "192.0.2.1");
  add("255.255.255.255/32", "255.255.255.255").PathID = INT32_MAX;
  add("10.128.0.0/9", "10.0.0.1").PathID = -1;
  add("::/0", "2001:db8::1");
  add("2001:db8::/32", "fe80::1").LocalPref.reset();
  add("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff/128", "::ffff:192.0.2.7").OriginAS.reset();
  add("::ffff:0.0.0.0/96", "::").IGPMetric = INT32_MIN;
  {
    auto& e = add("198.51.100.0/24", "198.51.100.1");
    e.ASPath = "65100 {65010 65011} (65020) 4200000000";
    e.ASPathLen = 4;
    e.Origin = "incomplete";
    e.MED = INT32_MIN;
    e.LocalPref = INT32_MAX;
    e.Communities = "65100:1 no-export";
    e.ExtCommunities = "rt:65100:1 soo:192.0.2.1:7";
    e.LargeCommunities = "4200000000:1:2";
    e.IsBest = true;
    e.OriginAS = INT64_MAX;
    e.IGPMetric = 0;
  }
  {
    auto& e = add("203.0.113.0/24", "203.0.113.1");
    e.ASPath = "";
    e.ASPathLen = 0;
    e.Communities = "gr\u00fc\u00dfe \u2603";  // text beyond ASCII
    e.OriginAS = INT64_MIN;
  }
  std::vector<store::BGPRIBEntry> text = entries;
  for (auto& e : text) e.PeerID = text_peer.ID;
  // Upper case: the server reads it as 2001:db9::/32 (the greatest prefix here, so its
  // row comes last); the writer leaves that reading to it.
  text.push_back(Entry(text_peer.ID, "2001:DB9::/32"));

  Args probe;
  ASSERT_TRUE(bgp::BindRIBBinary(entries.cbegin(), entries.size(), probe));
  EXPECT_EQ(probe.size(), 15u);
  Args refused;
  EXPECT_FALSE(bgp::BindRIBBinary(text.cbegin(), text.size(), refused));
  EXPECT_EQ(refused.size(), 0u);

  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, entries));
  auto st = store_->UpsertBGPRIBEntryBatch(bg, text);
  ASSERT_TRUE(st) << st.error().message();
  const std::string from_binary = StoredRows(*store_, bin_peer.ID);
  EXPECT_EQ(std::count(from_binary.begin(), from_binary.end(), '\n'), 9);
  EXPECT_EQ(from_binary + "2001:db9::/32|0|192.0.2.1|65100 65200|2|igp|100|0|-|-|-|f|65200|-\n",
            StoredRows(*store_, text_peer.ID));
  // And again over the stored rows: a binary refresh updates every column.
  for (auto& e : entries) {
    e.NextHop = "192.0.2.99";
    e.MED = 7;
  }
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, entries));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND next_hop = '192.0.2.99' "
                  "AND med = 7",
                  Args(bin_peer.ID)),
            9);
}

// Values the writer does not send in binary: each goes with its chunk as text, so the
// server accepts what it always accepted and refuses the rest with its own error.
TEST_F(BGPRIBTest, ValuesWithoutABinaryFormGoAsText) {
  struct Case {
    const char* what;
    std::function<void(store::BGPRIBEntry&)> change;
    const char* stored;  // the stored prefix|next_hop|as_path, or nullptr when refused
    const char* error;   // part of the refusal's message
  };
  const Case cases[] = {
      {"abbreviated prefix", [](auto& e) { e.Prefix = "10.2/16"; }, "10.2.0.0/16|192.0.2.1|65100 65200", nullptr},
      {"upper-case IPv6 prefix", [](auto& e) { e.Prefix = "2001:DB8::/32"; }, "2001:db8::/32|192.0.2.1|65100 65200",
       nullptr},
      {"next hop with a length", [](auto& e) { e.NextHop = "192.0.2.1/24"; }, "192.0.2.0/24|192.0.2.1/24|65100 65200",
       nullptr},
      {"host bits in the prefix", [](auto& e) { e.Prefix = "192.0.2.1/24"; }, nullptr, "invalid cidr value"},
      {"zoned next hop", [](auto& e) { e.NextHop = "fe80::1%eth0"; }, nullptr, "invalid input syntax for type inet"},
      {"NUL byte in the AS path", [](auto& e) { e.ASPath = std::string("65100\0", 6); }, nullptr, "NUL byte"},
      {"peer ID that is no UUID", [](auto& e) { e.PeerID = "peer-1"; }, nullptr, "invalid input syntax for type uuid"},
  };
  auto s = MakeScope();
  for (const auto& c : cases) {
    auto peer = Peer(s, NextAddress());
    std::vector<store::BGPRIBEntry> batch = {Entry(peer.ID, "192.0.2.0/24")};
    c.change(batch[0]);
    Args args;
    EXPECT_FALSE(bgp::BindRIBBinary(batch.cbegin(), 1, args)) << c.what;
    auto st = store_->UpsertBGPRIBEntryBatch(bg, batch);
    auto rows = store_->Query(bg,
                              "SELECT concat_ws('|', prefix, next_hop, as_path) FROM bgp_rib_entry "
                              "WHERE peer_id = $1::uuid",
                              Args(peer.ID));
    ASSERT_TRUE(rows);
    if (c.stored) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().message();
      ASSERT_EQ(rows->size(), 1u) << c.what;
      EXPECT_EQ((*rows)[0].Text(0), c.stored) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_TRUE(st.error().message().starts_with("upsert bgp rib entry batch: ")) << st.error().message();
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.what << ": " << st.error().message();
      EXPECT_EQ(st.error().code(), std::string_view(c.error) == "NUL byte" ? Code::kInvalid : Code::kInternal) << c.what;
      EXPECT_EQ(rows->size(), 0u) << c.what;
    }
  }
  // A peer ID in upper case is the same 16 bytes: it goes in binary and lands on the peer.
  {
    auto peer = Peer(s, NextAddress());
    std::vector<store::BGPRIBEntry> batch = {Entry(peer.ID, "192.0.2.0/24")};
    for (auto& c : batch[0].PeerID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Args args;
    EXPECT_TRUE(bgp::BindRIBBinary(batch.cbegin(), 1, args));
    ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 1);
  }
  // Text the database cannot hold, sent in binary, is refused by the server as well.
  auto peer = Peer(s, NextAddress());
  std::vector<store::BGPRIBEntry> batch = {Entry(peer.ID, "192.0.2.0/24")};
  batch[0].Communities = "\xff\xfe";
  Args args;
  EXPECT_TRUE(bgp::BindRIBBinary(batch.cbegin(), 1, args));
  auto st = store_->UpsertBGPRIBEntryBatch(bg, batch);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("invalid byte sequence"), std::string::npos) << st.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 0);
}

// A path of a peer that does not exist fails the chunk as a foreign key would (23503),
// inside a caller's transaction as well, and writes nothing of it.
TEST_F(BGPRIBTest, PathsOfAnUnknownPeerAreRefused) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  const std::string unknown = "00000000-0000-4000-8000-00000000dead";
  std::vector<store::BGPRIBEntry> batch = {Entry(peer.ID, "192.0.2.0/24"), Entry(unknown, "192.0.2.0/24")};
  auto st = store_->UpsertBGPRIBEntryBatch(bg, batch);
  ASSERT_FALSE(st);
  EXPECT_TRUE(store::IsForeignKeyViolation(st.error())) << st.error().message();
  auto tx = store_->WithTx(bg, [&](store::Store& t) -> Status {
    std::vector<store::BGPRIBEntry> ok = {Entry(peer.ID, "198.51.100.0/24")};
    if (auto w = t.UpsertBGPRIBEntryBatch(bg, ok); !w) return w;
    std::vector<store::BGPRIBEntry> bad = {Entry(unknown, "198.51.100.0/24")};
    return t.UpsertBGPRIBEntryBatch(bg, bad);
  });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(store::IsForeignKeyViolation(tx.error())) << tx.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id IN ($1::uuid, $2::uuid)", Args(peer.ID, unknown)),
            0);
}

TEST(PGBinary, ElementParsers) {
  struct NetCase {
    const char* text;
    bool cidr;
    bool ok;
  };
  const NetCase nets[] = {
      {"192.0.2.0/24", true, true},      {"0.0.0.0/0", true, true},       {"192.0.2.1/32", true, true},
      {"2001:db8::/32", true, true},     {"::/0", true, true},            {"10.128.0.0/9", true, true},
      {"10.192.0.0/9", true, false},     {"192.0.2.1/24", true, false},   {"10.1/16", true, false},
      {"2001:DB8::/32", true, false},    {"192.0.2.0/33", true, false},   {"192.0.2.0/024", true, false},
      {"192.0.2.0", true, false},        {"fe80::/10", true, true},       {"fe80::1%eth0/128", true, false},
      {"192.0.2.1", false, true},        {"::ffff:192.0.2.1", false, true}, {"2001:db8::1", false, true},
      {"192.0.2.1/32", false, false},    {"fe80::1%eth0", false, false},  {"2001:db8:0::1", false, false},
      {"", false, false},                {"", true, false},
  };
  for (const auto& c : nets) {
    std::string out;
    EXPECT_EQ(pgbinary::AppendNetwork(c.text, c.cidr, out), c.ok) << c.text << (c.cidr ? " cidr" : " inet");
  }
  std::string uuid;
  ASSERT_TRUE(pgbinary::ParseUUID("0123abcd-ABCD-4ef0-8123-456789abcdef", uuid));
  EXPECT_EQ(uuid, std::string("\x01\x23\xab\xcd\xab\xcd\x4e\xf0\x81\x23\x45\x67\x89\xab\xcd\xef", 16));
  for (const char* bad : {"0123abcd-abcd-4ef0-8123-456789abcde", "0123abcd0abcd-4ef0-8123-456789abcdef",
                          "{0123abcd-abcd-4ef0-8123-456789abcdef}", "0123abcdabcd4ef08123456789abcdef",
                          "0123abcd-abcd-4ef0-8123-456789abcdeg"}) {
    EXPECT_FALSE(pgbinary::ParseUUID(bad, uuid)) << bad;
  }
}

// The server reads each binary array as the text of the same values: every element
// kind, NULLs, an empty array, and the extremes of each integer width.
TEST_F(BGPRIBTest, BinaryArraysReadAsTheirText) {
  namespace pb = pgbinary;
  std::string net1, net2, host, id;
  ASSERT_TRUE(pb::AppendNetwork("2001:db8::/48", true, net1));
  ASSERT_TRUE(pb::AppendNetwork("10.0.0.0/8", true, net2));
  ASSERT_TRUE(pb::AppendNetwork("::ffff:192.0.2.1", false, host));
  ASSERT_TRUE(pb::ParseUUID("0123abcd-abcd-4ef0-8123-456789abcdef", id));
  Args args;
  args.AddBinary(pb::ArrayWriter(pb::kCidrOID, 3).Raw(net1).Null().Raw(net2).Finish());
  args.AddBinary(pb::ArrayWriter(pb::kInetOID, 1).Raw(host).Finish());
  args.AddBinary(pb::ArrayWriter(pb::kUUIDOID, 1).Raw(id).Finish());
  args.AddBinary(pb::ArrayWriter(pb::kInt2OID, 3).Int2(INT16_MIN).Int2(-1).Int2(INT16_MAX).Finish());
  args.AddBinary(pb::ArrayWriter(pb::kInt4OID, 3).Int4(INT32_MIN).Null().Int4(INT32_MAX).Finish());
  args.AddBinary(pb::ArrayWriter(pb::kInt8OID, 2).Int8(INT64_MIN).Int8(INT64_MAX).Finish());
  args.AddBinary(pb::ArrayWriter(pb::kTextOID, 3).Raw("a,b").Raw("").Raw("\u00e9\"{}").Finish());
  args.AddBinary(pb::ArrayWriter(pb::kTextOID, 0).Finish());
  auto rows = store_->QueryRow(bg,
                               "SELECT $1::cidr[]::text, $2::inet[]::text, $3::uuid[]::text, $4::smallint[]::text, "
                               "$5::integer[]::text, $6::bigint[]::text, $7::text[]::text, "
                               "cardinality($8::text[])::text",
                               args);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) got[i] = std::string((*rows)[0].Text(i));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "{2001:db8::/48,NULL,10.0.0.0/8}", "{::ffff:192.0.2.1}", "{0123abcd-abcd-4ef0-8123-456789abcdef}",
                     "{-32768,-1,32767}", "{-2147483648,NULL,2147483647}",
                     "{-9223372036854775808,9223372036854775807}", "{\"a,b\",\"\",\"\u00e9\\\"{}\"}", "0"}));
  // One statement takes one format for all its arguments.
  Args mixed;
  mixed.AddBinary(pb::ArrayWriter(pb::kInt4OID, 1).Int4(1).Finish());
  mixed.Add(int64_t{2});
  auto refused = store_->Query(bg, "SELECT $1::integer[], $2::integer", mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::kInternal);
  EXPECT_NE(refused.error().message().find("mixes text and binary"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace lantix::store::postgres

namespace lantix::store::postgres {
namespace {

// The routers' received paths walked a page at a time, live and at an instant whose
// history holds the same rows, hold every path of the routers exactly once under its
// own router and session, a prefix never split over two pages, in the database's
// order of prefixes (not their text order: 100.64.10.0/24 after 100.64.9.0/24, IPv4
// before IPv6), by router, best first and by local preference within a pair.
TEST_F(BGPRIBTest, RouterPagesHoldEveryPathOnceInPrefixOrder) {
  auto s = MakeScope();
  auto a = Peer(s, NextAddress(), s.device), b = Peer(s, NextAddress(), s.device);
  auto c = Peer(s, NextAddress(), s.device2);
  const std::vector<std::string> prefixes = {"100.64.9.0/24", "100.64.10.0/24", "100.64.2.0/24", "fd00:64::/64",
                                             "100.64.200.0/24"};
  std::vector<store::BGPRIBEntry> batch;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    auto ea = Entry(a.ID, prefixes[i]);
    ea.IsBest = i % 2 == 0;
    ea.LocalPref = 100;
    batch.push_back(ea);
    auto ea2 = Entry(a.ID, prefixes[i], 7);  // a second path of the session
    ea2.LocalPref = 300;
    batch.push_back(ea2);
    if (i != 1) {
      auto eb = Entry(b.ID, prefixes[i]);
      eb.IsBest = i % 2 == 1;
      eb.LocalPref = 200;
      eb.ASPath = "65300 65200";
      batch.push_back(eb);
    }
    auto ec = Entry(c.ID, prefixes[i]);
    ec.IsBest = true;
    ec.LocalPref = std::nullopt;
    batch.push_back(ec);
  }
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  auto copied = store_->Exec(
      bg,
      "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
      "peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, is_best, origin_as, "
      "change_hash, record_origin, valid_from) SELECT $1::uuid, $2::uuid, p.device_id, p.peer_ip, p.address_family, "
      "p.peer_as, p.peer_type, r.prefix, r.path_id, r.next_hop, r.as_path, r.as_path_len, r.origin, r.local_pref, "
      "r.is_best, r.origin_as, 0, 'change', now() - interval '1 hour' FROM bgp_rib_entry r JOIN bgp_peer p "
      "ON p.id = r.peer_id WHERE p.as_id = $1::uuid",
      Args(s.as_id, s.rd_id));
  ASSERT_TRUE(copied) << copied.error().message();
  // What the pair lookup gives, as (prefix, router) -> the sorted (session, path ID, best, AS path) of its paths.
  using Paths = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
  auto text = [](const std::string& peer, int32_t path, bool best, const std::string& as_path) {
    return fmt::format("{}/{}/{}/{}", peer, path, best, as_path);
  };
  std::vector<store::PrefixDevicePair> keys;
  for (const auto& p : prefixes) keys.push_back({p, ""});
  auto looked = store_->ListBGPRIBEntriesByPrefixes(bg, keys, s.as_id);
  ASSERT_TRUE(looked) << looked.error().message();
  Paths want;
  for (const auto& [k, rows] : *looked)
    for (const auto& e : rows) want[{k.Prefix, k.DeviceID}].push_back(text(e.PeerID, e.PathID, e.IsBest, e.ASPath));
  for (auto& [k, v] : want) std::sort(v.begin(), v.end());
  ASSERT_EQ(want.size(), 2 * prefixes.size());
  const std::vector<std::string> order = {"100.64.2.0/24", "100.64.9.0/24", "100.64.10.0/24", "100.64.200.0/24",
                                          "fd00:64::/64"};
  const struct {
    const char* name;
    std::vector<std::string> devices;
  } cases[] = {{"both routers", {s.device, s.device2}}, {"the first router", {s.device}}, {"the second", {s.device2}}};
  for (const auto& cs : cases) {
    for (const Time at : {Time{}, Now()}) {
      for (int limit : {1, 2, 3, 1000}) {
        SCOPED_TRACE(fmt::format("{}, {}, page {}", cs.name, at == Time{} ? "live" : "at", limit));
        Paths got;
        std::vector<std::string> seen;  // prefixes in the order the pages give them
        int pages = 0;
        for (std::string after;;) {
          auto page = store_->ListBGPRIBPathsOfDevicesPage(bg, cs.devices, s.as_id, at, after, limit);
          ASSERT_TRUE(page) << page.error().message();
          ++pages;
          ASSERT_LT(pages, 20);
          const auto& t = page->Texts;
          for (size_t i = 0; i < page->Paths.size(); ++i) {
            const auto& e = page->Paths[i];
            const std::string& prefix = t[e.Prefix];
            if (seen.empty() || seen.back() != prefix) {
              EXPECT_TRUE(std::find(seen.begin(), seen.end(), prefix) == seen.end()) << prefix << " split";
              seen.push_back(prefix);
            }
            if (i > 0 && page->Paths[i - 1].Prefix == e.Prefix && page->Paths[i - 1].DeviceID == e.DeviceID) {
              const auto& prev = page->Paths[i - 1];
              EXPECT_TRUE(prev.IsBest >= e.IsBest) << prefix;
              if (prev.IsBest == e.IsBest && prev.HasLocalPref && e.HasLocalPref) {
                EXPECT_GE(prev.LocalPref, e.LocalPref) << prefix;
              }
              if (prev.IsBest == e.IsBest) {
                EXPECT_TRUE(prev.HasLocalPref || !e.HasLocalPref) << prefix;
              }
            }
            // The session's own router and address.
            const std::string& peer = t[e.PeerID];
            const auto& owner = peer == a.ID ? a : peer == b.ID ? b : c;
            EXPECT_EQ(t[e.DeviceID], owner.DeviceID) << prefix;
            EXPECT_EQ(t[e.PeerIP], owner.PeerIP) << prefix;
            got[{prefix, t[e.DeviceID]}].push_back(text(peer, e.PathID, e.IsBest, t[e.ASPath]));
          }
          if (page->Last.empty()) break;
          after = page->Last;
        }
        for (auto& [k, v] : got) std::sort(v.begin(), v.end());
        Paths expect;
        for (const auto& [k, v] : want)
          if (std::find(cs.devices.begin(), cs.devices.end(), k.second) != cs.devices.end()) expect[k] = v;
        EXPECT_EQ(got, expect);
        EXPECT_EQ(seen, order);
      }
    }
  }
  // The rows go, so that the plans the other tests check see the table they expect.
  ASSERT_TRUE(store_->Exec(bg, "DELETE FROM bgp_rib_entry WHERE peer_id = ANY($1::uuid[])",
                           Args(std::vector<std::string>{a.ID, b.ID, c.ID})));
  ASSERT_TRUE(store_->Exec(bg, "DELETE FROM bgp_rib_entry_history WHERE as_id = $1::uuid", Args(s.as_id)));
}

// Inside a transaction (the engine's writer) a chunk is first written as new rows and,
// when some of them exist, by the upsert. Two identical histories of loads, one in
// transactions and one outside any (where every chunk goes straight to the upsert),
// leave the same rows: a first load into an empty peer and device, a load where some
// rows exist with other values and some are new, and the first rows again. Each
// load's RIB rows and best paths share one transaction, as the writer's do.
class BGPFreshInsertTest : public testing::BGPStoreTest {
 protected:
  // The best paths of a device as text, one line a row, in key order.
  std::string StoredBestPaths(const std::string& device) {
    auto rows = store_->Query(bg,
                              "SELECT concat_ws('|', prefix, next_hop, coalesce(origin_as::text, '-'), as_path, "
                              "coalesce(local_pref::text, '-'), coalesce(med::text, '-'), coalesce(communities, '-'), "
                              "source_peer_id IS NOT NULL, coalesce(igp_metric::text, '-'), source, ecmp_count, "
                              "coalesce(deciding_step, '-')) FROM bgp_best_path WHERE device_id = $1::uuid "
                              "ORDER BY prefix",
                              Args(device));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    if (!rows) return out;
    for (const Row& r : *rows) out += std::string(r.Text(0)) + "\n";
    return out;
  }
};

TEST_F(BGPFreshInsertTest, NewAndStoredRowsEndAsTheUpsertLeavesThem) {
  auto s = MakeScope();
  // One side written in transactions, the other outside any.
  struct Side {
    std::string device, peer;
    bool in_tx;
  };
  Side sides[] = {{s.device, Peer(s, NextAddress(), s.device).ID, true},
                  {s.device2, Peer(s, NextAddress(), s.device2).ID, false}};
  struct Load {
    const char* what;
    uint32_t from, to;  // host prefixes [from, to)
    const char* next_hop;
    const char* step;
  };
  // More than one chunk (4095 rows) a load, so that a transaction holds several.
  const Load loads[] = {
      {"a first load", 0, 5000, "192.0.2.1", "only_path"},
      {"stored rows changed and new rows", 4000, 9000, "192.0.2.2", "local_pref"},
      {"the first rows again", 0, 5000, "192.0.2.3", "as_path"},
  };
  for (const auto& l : loads) {
    for (auto& side : sides) {
      std::vector<store::BGPRIBEntry> rib;
      std::vector<store::BGPBestPath> best;
      for (uint32_t i = l.from; i < l.to; ++i) {
        auto e = Entry(side.peer, HostPrefix(i));
        e.NextHop = l.next_hop;
        e.IsBest = true;
        e.Communities = i % 2 ? "65100:1" : "";
        rib.push_back(e);
        auto p = Path(s, HostPrefix(i), side.device);
        p.NextHop = l.next_hop;
        p.SourcePeerID = side.peer;
        p.DecidingStep = l.step;
        best.push_back(p);
      }
      auto write = [&](store::Store& st) -> Status {
        if (auto r = st.UpsertBGPBestPathBatch(bg, best); !r) return r;
        return st.UpsertBGPRIBEntryBatch(bg, rib);
      };
      auto st = side.in_tx ? store_->WithTx(bg, write) : write(*store_);
      ASSERT_TRUE(st) << l.what << ": " << st.error().message();
    }
    SCOPED_TRACE(l.what);
    const std::string rib = StoredRows(*store_, sides[0].peer), best = StoredBestPaths(sides[0].device);
    EXPECT_EQ(rib, StoredRows(*store_, sides[1].peer));
    EXPECT_EQ(best, StoredBestPaths(sides[1].device));
    EXPECT_NE(rib.find(std::string("|") + l.next_hop + "|"), std::string::npos);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(sides[0].peer)), 9000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_best_path WHERE device_id = $1::uuid", Args(sides[0].device)), 9000);
  // A row keeps the first sighting of its first load, and its refresh is the
  // transaction's time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND first_seen < last_seen",
                  Args(sides[0].peer)),
            5000);
  // The row versions the conflicting tries left are gone with their savepoints: no row
  // is there twice.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT prefix) FROM bgp_best_path WHERE device_id = $1::uuid",
                  Args(sides[0].device)),
            9000);
}

// A transaction of many chunks writes every row, and makes at most kMaxTries of its
// chunks subtransactions of their own (the rest go by the upsert, in the transaction
// itself), so the count of distinct row creators stays bounded.
TEST_F(BGPFreshInsertTest, ALargeTransactionBoundsItsSavepoints) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  constexpr uint32_t kRows = 4095 * 20;
  std::vector<store::BGPRIBEntry> rib;
  for (uint32_t i = 0; i < kRows; ++i) rib.push_back(Entry(peer.ID, HostPrefix(i)));
  auto st = store_->WithTx(bg, [&](store::Store& tx) -> Status { return tx.UpsertBGPRIBEntryBatch(bg, rib); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), kRows);
  EXPECT_LE(Count("SELECT COUNT(DISTINCT xmin::text) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)),
            bgp::FreshInsertHint::kMaxTries + 1);
}

// A bad chunk inside a transaction fails with the operation's phrase and a clear code,
// the transaction writes nothing (also not the chunks before it), and whatever ran
// before the failure in another table is gone with it.
TEST_F(BGPFreshInsertTest, BadDataInsideATransactionFailsAndWritesNothing) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  const std::string unknown_peer = "00000000-0000-4000-8000-000000000001";
  struct Case {
    const char* what;
    std::vector<store::BGPRIBEntry> rib;
    const char* phrase;
    Code code;
  };
  std::vector<store::BGPRIBEntry> many;
  for (uint32_t i = 0; i < 5000; ++i) many.push_back(Entry(peer.ID, HostPrefix(i)));
  auto bad_last = many;
  bad_last.back().Prefix = "not a prefix";
  auto twice = many;
  twice.push_back(many.back());
  auto stranger = many;
  stranger.back().PeerID = unknown_peer;
  const Case cases[] = {
      {"a value the server refuses", bad_last, "upsert bgp rib entry batch: ", Code::kInternal},
      {"a key twice in one chunk", twice, "upsert bgp rib entry batch: ", Code::kInternal},
      {"a peer that does not exist", stranger, "upsert bgp rib entry batch: ", Code::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rib = c.rib;
    std::vector<store::BGPBestPath> best = {Path(s, "198.51.100.0/24")};
    auto st = store_->WithTx(bg, [&](store::Store& tx) -> Status {
      if (auto r = tx.UpsertBGPBestPathBatch(bg, best); !r) return r;
      return tx.UpsertBGPRIBEntryBatch(bg, rib);
    });
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.phrase), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().code(), c.code) << st.error().message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_best_path WHERE device_id = $1::uuid", Args(s.device)), 0);
  }
  // The same rows without the fault are written whole.
  auto st = store_->WithTx(bg, [&](store::Store& tx) -> Status { return tx.UpsertBGPRIBEntryBatch(bg, many); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer.ID)), 5000);
}

// New rows in a transaction go by a binary COPY; every column, set or not, ends as the
// upsert (outside a transaction) stores it, and the times are the transaction's own.
TEST_F(BGPFreshInsertTest, EveryColumnOfNewRowsIsStoredAsTheUpsertStoresIt) {
  auto s = MakeScope();
  struct Side {
    std::string device, peer;
    bool in_tx;
  };
  Side sides[] = {{s.device, Peer(s, NextAddress(), s.device).ID, true},
                  {s.device2, Peer(s, NextAddress(), s.device2).ID, false}};
  struct Case {
    const char* prefix;
    const char* as_path;
    const char* communities;
    const char* ext;
    std::optional<int32_t> local_pref;
    std::optional<int64_t> origin_as;
    std::optional<int32_t> igp_metric;
    bool with_refs;  // next-hop device and source peer set
    const char* step;
    int ecmp;
  };
  const Case cases[] = {
      {"198.51.100.0/24", "65100 {65010 65011} 65200", "65100:1 65100:2", "rt:65100:7", 200, 65200, 30, true,
       "local_pref", 2},
      {"198.51.101.0/24", "", "", "", std::nullopt, std::nullopt, std::nullopt, false, "", 1},
      {"2001:db8:7::/48", "a\"b\\c,d", "NULL", "\\", 0, 4200000000, 0, true, "only_path", 32767},
  };
  for (const auto& side : sides) {
    std::vector<store::BGPRIBEntry> rib;
    std::vector<store::BGPBestPath> best;
    for (const auto& c : cases) {
      const bool v4 = std::string(c.prefix).find(':') == std::string::npos;
      auto e = Entry(side.peer, c.prefix, 3);
      e.NextHop = v4 ? "192.0.2.7" : "2001:db8::7";
      e.ASPath = c.as_path;
      e.Origin = c.local_pref ? "egp" : "incomplete";
      e.LocalPref = c.local_pref;
      e.Communities = c.communities;
      e.ExtCommunities = c.ext;
      e.LargeCommunities = c.ext;
      e.IsBest = c.with_refs;
      e.OriginAS = c.origin_as;
      e.IGPMetric = c.igp_metric;
      rib.push_back(e);
      auto p = Path(s, c.prefix, side.device);
      p.NextHop = e.NextHop;
      p.ASPath = c.as_path;
      p.OriginAS = c.origin_as;
      p.LocalPref = c.local_pref;
      p.MED = 9;
      p.Communities = c.communities;
      p.IGPMetric = c.igp_metric;
      if (c.with_refs) {
        p.NextHopDeviceID = side.device;
        p.SourcePeerID = side.peer;
      }
      p.Source = c.with_refs ? "loc_rib" : "inferred";
      p.ECMPCount = c.ecmp;
      p.DecidingStep = c.step;
      best.push_back(p);
    }
    auto write = [&](store::Store& st) -> Status {
      if (auto r = st.UpsertBGPBestPathBatch(bg, best); !r) return r;
      return st.UpsertBGPRIBEntryBatch(bg, rib);
    };
    auto st = side.in_tx ? store_->WithTx(bg, write) : write(*store_);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The references as which side's own device and peer they name.
  auto best_rows = [&](const Side& side) {
    auto rows = store_->Query(
        bg,
        "SELECT concat_ws('|', prefix, next_hop, coalesce(next_hop_device_id = $1::uuid, false), "
        "coalesce(origin_as::text, '-'), as_path, coalesce(local_pref::text, '-'), coalesce(med::text, '-'), "
        "coalesce(communities, '-'), coalesce(source_peer_id = $2::uuid, false), coalesce(igp_metric::text, '-'), "
        "source, ecmp_count, coalesce(deciding_step, '-')) FROM bgp_best_path WHERE device_id = $1::uuid "
        "ORDER BY prefix",
        Args(side.device, side.peer));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    if (rows) {
      for (const Row& r : *rows) out += std::string(r.Text(0)) + "\n";
    }
    return out;
  };
  const std::string rib = StoredRows(*store_, sides[0].peer), best = best_rows(sides[0]);
  EXPECT_EQ(rib, StoredRows(*store_, sides[1].peer));
  EXPECT_EQ(best, best_rows(sides[1]));
  EXPECT_EQ(std::count(rib.begin(), rib.end(), '\n'), 3);
  EXPECT_EQ(std::count(best.begin(), best.end(), '\n'), 3);
  // One transaction: both tables' rows carry its time, first and last sighting alike.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT t) FROM (SELECT first_seen AS t FROM bgp_rib_entry WHERE peer_id = $1::uuid "
                  "UNION ALL SELECT last_seen FROM bgp_rib_entry WHERE peer_id = $1::uuid "
                  "UNION ALL SELECT updated_at FROM bgp_best_path WHERE device_id = $2::uuid) x",
                  Args(sides[0].peer, sides[0].device)),
            1);
}

}  // namespace
}  // namespace lantix::store::postgres
