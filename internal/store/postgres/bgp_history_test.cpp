/*
 * Drives the store's BGP history writers against a PostgreSQL database and checks when an interval
 * opens, closes, is corrected in place or is left alone. A test makes a scope, builds transitions,
 * passes them to a Record call, compares the returned pair (intervals opened, intervals closed)
 * and then reads the history tables back with plain SQL. Later tests cover chunk boundaries, two
 * writers racing for one interval, seeding from the live tables and the closing of orphans. The
 * last test needs no database: it pins which fields the change hashes take in, which is what
 * decides between a new interval and none.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/fnv.h"
#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::BGPStoreTest;
using namespace std::chrono_literals;

class BGPHistoryTest : public BGPStoreTest {
 protected:
  // An absent path leaves New null, which the writer takes as a withdrawal. A present one is
  // copied into its own shared object, so one path can serve several transitions.
  store::BGPBestPathTransition Change(const Scope& s, const std::string& prefix, Time at,
                                      std::optional<store::BGPBestPath> path) {
    store::BGPBestPathTransition t;
    t.ASID = s.as_id;
    t.RoutingDomainID = s.rd_id;
    t.Prefix = prefix;
    t.DeviceID = s.device;
    t.EventTime = at;
    if (path) t.New = std::make_shared<store::BGPBestPath>(*path);
    return t;
  }
  // One history row as read back; an empty `to` means the interval is still open.
  struct Interval {
    std::string next_hop;
    std::optional<int32_t> igp;
    Time from{};
    std::optional<Time> to;
    std::string origin;
  };
  // Selects by AS and prefix only, not by device, so a test needs a prefix of its own for each
  // history it checks. The second sort key matters when a late event closes an interval at its own
  // start: the closed row and its successor then share valid_from, and NULLS LAST puts the open
  // one second.
  std::vector<Interval> BestPathIntervals(const Scope& s, const std::string& prefix) {
    auto rows = store_->Query(bg,
                              "SELECT host(next_hop), igp_metric, valid_from, valid_to, origin "
                              "FROM bgp_best_path_history WHERE as_id = $1::uuid AND prefix = $2::cidr "
                              "ORDER BY valid_from, valid_to NULLS LAST",
                              Args(s.as_id, prefix));
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields
    // a value; hence the explicit return below. The message operand is evaluated only on failure,
    // so error() is not called on a good result.
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<Interval> out;
    if (!rows) return out;
    for (const Row& r : *rows) {
      Interval i;
      EXPECT_TRUE(r.Scan(i.next_hop, i.igp, i.from, i.to, i.origin));
      out.push_back(i);
    }
    return out;
  }
  store::BGPPeerInterval PeerState(const Scope& s, const std::string& ip, const std::string& state, Time at) {
    store::BGPPeerInterval p;
    p.DeviceID = s.device;
    p.ASID = s.as_id;
    p.PeerIP = ip;
    p.PeerAS = 65100;
    p.PeerType = "ebgp";
    p.AddressFamily = "ipv4";
    p.State = state;
    p.BMPTargetID = s.target;
    p.EventTime = at;
    return p;
  }
};

// A whole second, so the instant survives the database's microsecond timestamps unchanged and can
// be compared for equality.
const Time kT0 = *ParseRFC3339("2026-12-01T10:00:00Z");

// The cases share one scope but use a prefix each, so no case sees the intervals of another.
TEST_F(BGPHistoryTest, BestPathTransitions) {
  auto s = MakeScope();
  auto path = Path(s, "x");
  // The variants below differ from `path` in one field each, so a case's outcome can be put down
  // to that field alone.
  auto changed = path;
  changed.NextHop = "192.0.2.77";
  auto igp = path;
  igp.IGPMetric = 30;
  auto nh_device = path;
  nh_device.NextHopDeviceID = s.device2;
  auto step = path;
  step.DecidingStep = "med";  // not historised: no change

  struct Case {
    const char* name;
    // Empty when the case is to start without an open interval.
    std::vector<std::optional<store::BGPBestPath>> first;  // opens the interval at kT0
    std::optional<store::BGPBestPath> next;                // then at kT0 + at
    std::chrono::seconds at;
    int64_t opened, closed;          // of the second batch
    std::vector<std::string> hops;   // intervals afterwards, oldest first
    size_t open_rows;
    bool zero_width = false;         // the closed interval has valid_to == valid_from
  };
  const Case cases[] = {
      {"same hash, same extras: nothing", {path}, path, 60s, 0, 0, {"192.0.2.1"}, 1},
      {"deciding step only: nothing", {path}, step, 60s, 0, 0, {"192.0.2.1"}, 1},
      {"changed path: close and open", {path}, changed, 60s, 1, 1, {"192.0.2.1", "192.0.2.77"}, 1},
      {"withdrawal closes", {path}, std::nullopt, 60s, 0, 1, {"192.0.2.1"}, 0},
      {"withdrawal without an open interval: nothing", {}, std::nullopt, 60s, 0, 0, {}, 0},
      {"IGP metric only: corrected in place", {path}, igp, 60s, 0, 0, {"192.0.2.1"}, 1},
      {"next-hop device only: corrected in place", {path}, nh_device, 60s, 0, 0, {"192.0.2.1"}, 1},
      {"change before valid_from: zero width", {path}, changed, -60s, 1, 1, {"192.0.2.1", "192.0.2.77"}, 1, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string prefix = fmt::format("10.{}.0.0/16", 200 + n++);
    for (const auto& f : c.first) {
      auto r = store_->RecordBGPBestPathTransitions(bg, {Change(s, prefix, kT0, f)});
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
    auto r = store_->RecordBGPBestPathTransitions(bg, {Change(s, prefix, kT0 + c.at, c.next)});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // `first` counts intervals opened, `second` intervals closed. An in-place correction counts as
    // neither, so those cases expect 0 and 0 although a row was updated.
    EXPECT_EQ(r->first, c.opened) << c.name;
    EXPECT_EQ(r->second, c.closed) << c.name;
    auto got = BestPathIntervals(s, prefix);
    std::vector<std::string> hops;
    size_t open = 0;
    for (const auto& i : got) {
      hops.push_back(i.next_hop);
      if (!i.to) ++open;
    }
    EXPECT_EQ(hops, c.hops) << c.name;
    EXPECT_EQ(open, c.open_rows) << c.name;
    if (c.zero_width) {
      // The event is at 09:59:00 but the interval began at 10:00:00. An end before the start is
      // not allowed, so the old row ends at 10:00:00.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].to, got[0].from) << c.name;
      EXPECT_EQ(got[1].from, kT0) << c.name;  // the successor starts at the same instant
    } else if (got.size() == 2) {
      // The old interval must end exactly where the new one starts, leaving neither a gap nor an
      // overlap for a lookup at an instant.
      EXPECT_EQ(got[0].to, kT0 + c.at) << c.name;
      EXPECT_EQ(got[1].from, kT0 + c.at) << c.name;
    }
    // Chosen by the start of the case's name, so renaming that case would drop the check. The row
    // must carry the new metric and still its first start, which shows it was updated and not
    // reopened.
    if (std::string(c.name).starts_with("IGP")) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].igp, 30);
      EXPECT_EQ(got[0].from, kT0);
    }
  }
}

// Both transitions name the same AS, domain, prefix and device. Only the later one is written,
// with its own time: the interval starts at 10:00:05, and the path of 10:00:00 leaves no row, not
// even a closed one.
TEST_F(BGPHistoryTest, LastTransitionOfAnIdentityWinsWithinABatch) {
  auto s = MakeScope();
  auto a = Path(s, "x");
  auto b = a;
  b.NextHop = "192.0.2.99";
  auto r = store_->RecordBGPBestPathTransitions(
      bg, {Change(s, "10.250.0.0/16", kT0, a), Change(s, "10.250.0.0/16", kT0 + 5s, b)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, 1);
  auto got = BestPathIntervals(s, "10.250.0.0/16");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].next_hop, "192.0.2.99");
  EXPECT_EQ(got[0].from, kT0 + 5s);

  // An empty batch is a success that reports nothing opened and nothing closed.
  auto empty = store_->RecordBGPBestPathTransitions(bg, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::pair<int64_t, int64_t>{0, 0}));
}

// Each chunk commits in its own transaction: the rows' xmin tell them apart.
TEST_F(BGPHistoryTest, BestPathChunksOf3449) {
  // The two sizes sit on either side of the chunk limit: 3449 rows fit one transaction, 3450 leave
  // a single row for a second.
  for (size_t total : {size_t{3449}, size_t{3450}}) {
    // Each size needs a new scope: the count below selects by AS alone, and the same prefixes with
    // an unchanged path would open nothing the second time.
    auto s = MakeScope();
    std::vector<store::BGPBestPathTransition> batch;
    for (uint32_t i = 0; i < total; ++i) batch.push_back(Change(s, HostPrefix(i), kT0, Path(s, "x")));
    auto r = store_->RecordBGPBestPathTransitions(bg, batch);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, static_cast<int64_t>(total));
    // Rows inserted by one transaction share an xmin, so each group is one chunk. The descending
    // order makes the expected list fixed: 3449, then 1.
    auto rows = store_->Query(bg,
                              "SELECT COUNT(*) FROM bgp_best_path_history WHERE as_id = $1::uuid "
                              "GROUP BY xmin::text ORDER BY 1 DESC",
                              Args(s.as_id));
    ASSERT_TRUE(rows);
    std::vector<int64_t> per_tx;
    for (const Row& row : *rows) {
      int64_t n = 0;
      ASSERT_TRUE(row.Scan(n));
      per_tx.push_back(n);
    }
    EXPECT_EQ(per_tx, (total == 3449 ? std::vector<int64_t>{3449} : std::vector<int64_t>{3449, 1}));
  }
}

TEST_F(BGPHistoryTest, RIBChunksOf2621AndItsOwnRules) {
  auto s = MakeScope();
  // Received paths are told apart by peer address and path ID as well as by prefix and device, so
  // those are set here; an absent entry is again a withdrawal.
  auto transition = [&](const std::string& prefix, int32_t path_id, Time at,
                        std::optional<store::BGPRIBEntry> e) {
    store::BGPRIBEntryTransition t;
    t.ASID = s.as_id;
    t.RoutingDomainID = s.rd_id;
    t.DeviceID = s.device;
    t.PeerIP = "192.0.2.10";
    t.AddressFamily = "ipv4";
    t.PeerAS = 65100;
    t.PeerType = "ebgp";
    t.Prefix = prefix;
    t.PathID = path_id;
    t.EventTime = at;
    if (e) t.New = std::make_shared<store::BGPRIBEntry>(*e);
    return t;
  };
  // One scope serves both sizes here, so the total doubles as the path ID: it gives each run its
  // own identities and lets the query count that run's rows only.
  for (size_t total : {size_t{2621}, size_t{2622}}) {
    std::vector<store::BGPRIBEntryTransition> batch;
    for (uint32_t i = 0; i < total; ++i)
      batch.push_back(transition(HostPrefix(i), static_cast<int32_t>(total), kT0, Entry("", HostPrefix(i))));
    auto r = store_->RecordBGPRIBEntryTransitions(bg, batch);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, static_cast<int64_t>(total));
    auto rows = store_->Query(bg,
                              "SELECT COUNT(*) FROM bgp_rib_entry_history WHERE as_id = $1::uuid AND path_id = $2 "
                              "GROUP BY xmin::text ORDER BY 1 DESC",
                              Args(s.as_id, static_cast<int32_t>(total)));
    ASSERT_TRUE(rows);
    std::vector<int64_t> per_tx;
    for (const Row& row : *rows) {
      int64_t n = 0;
      ASSERT_TRUE(row.Scan(n));
      per_tx.push_back(n);
    }
    EXPECT_EQ(per_tx, (total == 2621 ? std::vector<int64_t>{2621} : std::vector<int64_t>{2621, 1}));
  }

  // IGP metric alone: nothing; best mark alone: a new interval; other path ID: its own.
  const std::string p = "10.251.0.0/16";
  auto base = Entry("", p);
  base.IGPMetric = 10;
  ASSERT_TRUE(store_->RecordBGPRIBEntryTransitions(bg, {transition(p, 0, kT0, base)}));
  auto igp = base;
  igp.IGPMetric = 99;
  auto r = store_->RecordBGPRIBEntryTransitions(bg, {transition(p, 0, kT0 + 10s, igp)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{0, 0}));
  // The stored metric must still be 10: unlike the best-path history, this one does not correct
  // the metric of an open interval.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry_history WHERE as_id = $1::uuid AND prefix = $2::cidr "
                  "AND igp_metric = 10",
                  Args(s.as_id, p)),
            1);
  auto best = base;
  best.IsBest = true;
  // Path 0 has an open interval, so its new best mark closes one and opens one; path 7 has none
  // and only opens. Together that is 2 opened, 1 closed.
  r = store_->RecordBGPRIBEntryTransitions(bg, {transition(p, 0, kT0 + 20s, best), transition(p, 7, kT0 + 20s, best)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{2, 1}));
  // A withdrawal before the open interval's start closes it at its start.
  r = store_->RecordBGPRIBEntryTransitions(bg, {transition(p, 7, kT0, std::nullopt)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{0, 1}));
  // Path 7 was opened at kT0 + 20s and withdrawn as of kT0, so its end is raised to kT0 + 20s and
  // the row has zero width.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry_history WHERE as_id = $1::uuid AND prefix = $2::cidr "
                  "AND path_id = 7 AND valid_to = valid_from",
                  Args(s.as_id, p)),
            1);
}

TEST_F(BGPHistoryTest, PeerTransitions) {
  auto s = MakeScope();
  const std::string ip = NextAddress();
  // The peer AS can be overridden to show that it does not take part in deciding whether the state
  // changed.
  auto rec = [&](const std::string& state, Time at, int64_t peer_as = 65100) {
    auto p = PeerState(s, ip, state, at);
    p.PeerAS = peer_as;
    auto st = store_->RecordBGPPeerTransition(bg, p);
    EXPECT_TRUE(st) << st.error().message();
  };
  rec("up", kT0);             // no open interval: inserted, nothing closed
  rec("up", kT0 + 1h, 1234);  // same state: nothing, even with another peer AS
  // Closes the first "up" at 12:00 and opens "down" from 12:00.
  rec("down", kT0 + 2h);
  rec("up", kT0 + 1h);        // earlier than the open interval: clamped to its start
  auto rows = store_->Query(bg,
                            "SELECT state, valid_from, valid_to, peer_as FROM bgp_peer_history "
                            "WHERE device_id = $1::uuid AND peer_ip = $2::inet ORDER BY valid_from, valid_to NULLS LAST",
                            Args(s.device, ip));
  ASSERT_TRUE(rows);
  struct Want {
    const char* state;
    Time from;
    std::optional<Time> to;
  };
  // The last event says 11:00, but "down" began at 12:00, so "down" ends at 12:00 with zero width
  // and the new "up" starts there. Those two rows share a start, and the query's NULLS LAST keeps
  // them in this order.
  const std::vector<Want> want = {{"up", kT0, kT0 + 2h}, {"down", kT0 + 2h, kT0 + 2h}, {"up", kT0 + 2h, std::nullopt}};
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::string state;
    Time from{};
    std::optional<Time> to;
    int64_t peer_as = 0;
    ASSERT_TRUE((*rows)[i].Scan(state, from, to, peer_as));
    EXPECT_EQ(state, want[i].state) << i;
    EXPECT_EQ(from, want[i].from) << i;
    EXPECT_EQ(to, want[i].to) << i;
    // The repeated "up" that carried 1234 must not have touched the open row.
    EXPECT_EQ(peer_as, 65100) << i;
  }
}

TEST_F(BGPHistoryTest, RetryableErrors) {
  const struct {
    const char* state;
    // A foreign key violation (23503) and a cancelled query (57014) are expected to go to the
    // caller at once. The empty state stands for an error that carries no SQLSTATE.
    bool retry;
  } cases[] = {{"40001", true}, {"40P01", true}, {"23505", true}, {"23503", false}, {"57014", false}, {"", false}};
  for (const auto& c : cases) {
    const std::string message = *c.state ? fmt::format("ERROR: x (SQLSTATE {})", c.state) : "plain";
    // Wrapped as a caller up the stack would do, because the state must still be recognised
    // beneath the added context.
    const Error wrapped = Error(CodeForSQLState(c.state), message).Wrapped("open best-path intervals");
    EXPECT_EQ(bgp::isRetryableRecordError(wrapped), c.retry) << c.state;
  }
}

// Two writers open the same new interval: the second one's insert waits on the
// first's uncommitted row, fails with 23505 when the first commits, and its retry
// finds the first one's interval and writes nothing more.
TEST_F(BGPHistoryTest, ConcurrentFirstInsertsRetryTheUniqueViolation) {
  auto s = MakeScope();
  const std::string prefix = "10.252.0.0/16";
  const auto path = Path(s, "x");
  std::optional<Result<std::pair<int64_t, int64_t>>> second;
  std::thread other;
  auto st = store_->WithTx(bg, [&](store::Store& tx) -> Status {
    auto first = tx.RecordBGPBestPathTransitions(bg, {Change(s, prefix, kT0, path)});
    if (!first) return Fail(first.error());
    EXPECT_EQ(first->first, 1);
    // Goes through store_ and not tx, so it writes in a transaction of its own and cannot see the
    // uncommitted row. It is joined only after WithTx has returned: joining in here would
    // deadlock, since that thread waits for this transaction to end.
    other = std::thread([&] { second = store_->RecordBGPBestPathTransitions(bg, {Change(s, prefix, kT0, path)}); });
    // Wait until the other writer blocks on the unique index.
    for (int i = 0; i < 500; ++i) {
      // Accepts either statement form that could carry the rows. The pattern is anchored at the
      // start, so this polling query, which quotes the same words but begins with SELECT, does not
      // match itself. Returning Ok commits, which releases the waiting writer into its unique
      // violation.
      if (Count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND datname = current_database() AND query ~ '^(INSERT INTO|COPY) bgp_best_path_history '",
                Args()) > 0)
        return Ok();
      std::this_thread::sleep_for(10ms);
    }
    // Gives up after about five seconds of sleeping. Committing without a seen wait could let the
    // second writer simply find the interval, and the retry would go untested.
    return Fail(Code::kInternal, "the second writer never waited");
  });
  ASSERT_TRUE(st) << st.error().message();
  other.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(*second) << second->error().message();
  // The retry reads the committed interval, finds the same path in it and so neither opens nor
  // closes anything.
  EXPECT_EQ(**second, (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(BestPathIntervals(s, prefix).size(), 1u);

  // Inside a caller's transaction the writer does not retry on its own: the caller's
  // transaction is aborted, and it is the caller that starts again.
  auto prefix2 = "10.253.0.0/16";
  std::optional<Status> inner;
  std::thread blocker;
  st = store_->WithTx(bg, [&](store::Store& tx) -> Status {
    auto first = tx.RecordBGPBestPathTransitions(bg, {Change(s, prefix2, kT0, path)});
    if (!first) return Fail(first.error());
    blocker = std::thread([&] {
      // The same race, but the losing writer now runs on tx2. PostgreSQL refuses further
      // statements in a transaction after an error, so a retry inside it could not work and the
      // violation has to come out through WithTx.
      inner = store_->WithTx(bg, [&](store::Store& tx2) -> Status {
        auto r = tx2.RecordBGPBestPathTransitions(bg, {Change(s, prefix2, kT0, path)});
        if (!r) return Fail(r.error());
        return Ok();
      });
    });
    for (int i = 0; i < 500; ++i) {
      if (Count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND datname = current_database() AND query ~ '^(INSERT INTO|COPY) bgp_best_path_history '",
                Args()) > 0)
        return Ok();
      std::this_thread::sleep_for(10ms);
    }
    return Fail(Code::kInternal, "the second writer never waited");
  });
  ASSERT_TRUE(st) << st.error().message();
  blocker.join();
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(*inner);
  EXPECT_EQ(SQLState(inner->error()), "23505") << inner->error().message();
}

// The writer turns bitmap scans off for its read of the open rows; inside a caller's
// transaction the caller's own setting is back once it returns, whatever it was.
TEST_F(BGPHistoryTest, TheReadsPlannerSettingIsTheCallersAgainAfterward) {
  auto s = MakeScope();
  int n = 0;
  // Both values are needed: a writer that simply switched the setting back on afterwards would
  // pass with "on" alone.
  for (const std::string mine : {"on", "off"}) {
    const std::string prefix = fmt::format("10.251.{}.0/24", n++);
    auto first = Path(s, prefix), second = first;
    second.MED = first.MED + 7;
    auto st = store_->WithTx(bg, [&](store::Store& tx_store) -> Status {
      // Exec and QueryRow are called on the PostgreSQL store, bound to the transaction, so that
      // the setting is made and read on the connection the writer uses.
      auto& tx = static_cast<Store&>(tx_store);
      // The third argument makes the setting local to the transaction, so it ends there and does
      // not follow the connection into later work.
      if (auto set = tx.Exec(bg, "SELECT set_config('enable_bitmapscan', $1, true)", Args(mine)); !set)
        return Fail(set.error());
      // Twice: an interval opened, then one closed and its successor opened.
      for (const auto& p : {first, second}) {
        // Both events carry kT0; the second, with another MED, closes the first interval at zero
        // width and opens its successor.
        auto r = tx.RecordBGPBestPathTransitions(bg, {Change(s, prefix, kT0, p)});
        if (!r) return Fail(r.error());
      }
      auto row = tx.QueryRow(bg, "SELECT current_setting('enable_bitmapscan')", Args());
      if (!row) return Fail(row.error());
      std::string now;
      if (auto sc = row->Scan(now); !sc) return sc;
      EXPECT_EQ(now, mine);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    // Two rows show that both calls really wrote, so the setting was compared after real reads and
    // writes.
    EXPECT_EQ(BestPathIntervals(s, prefix).size(), 2u);
  }
}

TEST_F(BGPHistoryTest, SeedingStreamsAndOrphanClose) {
  auto s = MakeScope();
  std::vector<store::BGPBestPath> live;
  for (uint32_t i = 0; i < 12; ++i) live.push_back(Path(s, HostPrefix(1000 + i)));
  ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, live));
  std::vector<size_t> sizes;
  std::vector<store::BGPBestPathTransition> seed;
  auto st = store_->ForEachBGPBestPath(bg, 5, [&](const std::vector<std::shared_ptr<store::BGPBestPath>>& batch) {
    sizes.push_back(batch.size());
    for (const auto& p : batch) {
      // The stream runs over the whole live table and takes no scope, so rows left by other tests
      // are passed over. For the same reason the total further down is only checked as at least
      // 12.
      if (p->ASID != s.as_id) continue;
      auto t = Change(s, p->Prefix, kT0, std::nullopt);
      // The shared pointer keeps the streamed record alive after the callback returns, so the seed
      // can be recorded once the stream is done.
      t.New = p;
      t.Origin = "seed";
      seed.push_back(std::move(t));
    }
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  size_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    total += sizes[i];
    // Only the last batch may be short: 12 rows alone would come as 5, 5 and 2. Writing i + 1 on
    // the left avoids an unsigned wraparound when there are no batches.
    if (i + 1 < sizes.size()) {
      EXPECT_EQ(sizes[i], 5u);
    }
  }
  EXPECT_GE(total, 12u);
  ASSERT_EQ(seed.size(), 12u);
  auto r = store_->RecordBGPBestPathTransitions(bg, seed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, 12);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND origin = 'seed'",
                  Args(s.as_id)),
            12);

  // A visiting error ends the stream and comes back unwrapped.
  auto stop = store_->ForEachBGPBestPath(bg, 5, [](const auto&) { return Fail(Code::kCanceled, "enough"); });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "enough");

  // Delete one live row: the orphan close at a time before its valid_from closes it
  // at its valid_from.
  ASSERT_TRUE(store_->DeleteBGPBestPath(bg, s.as_id, s.rd_id, HostPrefix(1000), s.device));
  auto closed = store_->CloseOrphanedBGPBestPathIntervals(bg, kT0 - 1h);
  ASSERT_TRUE(closed);
  // The close covers orphans of any scope, so the count may exceed this test's one; the exact
  // check is on the prefix below.
  EXPECT_GE(*closed, 1);
  auto got = BestPathIntervals(s, HostPrefix(1000));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].to, kT0);
}

TEST_F(BGPHistoryTest, RIBSeedingOnlyWhatIsMissingForFullTargets) {
  auto full = MakeScope("full");
  auto partial = MakeScope("best_path");
  auto pf = Peer(full, NextAddress());
  auto pp = Peer(partial, NextAddress());
  std::vector<store::BGPRIBEntry> batch = {Entry(pf.ID, "10.254.0.0/16"), Entry(pf.ID, "10.254.1.0/24"),
                                           Entry(pp.ID, "10.254.0.0/16")};
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  // Collects what the stream still offers for one device; called again after each change to see
  // whether anything remains to be seeded.
  auto seed = [&](const std::string& device) {
    std::vector<store::BGPRIBEntryTransition> out;
    auto st = store_->ForEachBGPRIBEntry(bg, 0, [&](const std::vector<store::BGPRIBEntryTransition>& b) {
      for (const auto& t : b)
        if (t.DeviceID == device) out.push_back(t);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  };
  auto first = seed(full.device);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(seed(partial.device).empty());
  // The stream delivers transitions that are otherwise ready to record; the time and the origin
  // mark are the caller's to set.
  for (auto& t : first) {
    t.EventTime = kT0;
    t.RecordOrigin = "seed";
  }
  ASSERT_TRUE(store_->RecordBGPRIBEntryTransitions(bg, first));
  // Matching open intervals are not seeded again, even with another IGP metric.
  batch = {Entry(pf.ID, "10.254.0.0/16")};
  batch[0].IGPMetric = 42;
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, batch));
  EXPECT_TRUE(seed(full.device).empty());
  // A live entry gone: its interval is closed by the orphan close.
  ASSERT_TRUE(store_->DeleteBGPRIBEntry(bg, pf.ID, "10.254.1.0/24", 0));
  auto closed = store_->CloseOrphanedBGPRIBEntryIntervals(bg, kT0 + 1h);
  ASSERT_TRUE(closed);
  EXPECT_GE(*closed, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_rib_entry_history WHERE device_id = $1::uuid AND valid_to IS NULL",
                  Args(full.device)),
            1);
}

TEST(BGPChangeHash, FieldsThatCountAndFieldsThatDoNot) {
  store::BGPBestPath p;
  p.NextHop = "192.0.2.1";
  p.ASPath = "1 2";
  p.MED = 0;
  p.ECMPCount = 1;
  p.Source = "loc_rib";
  const uint64_t base = store::bgpBestPathChangeHash(p);
  // Each field is terminated: moving a byte from one field to the next changes the hash.
  auto q = p;
  q.NextHop = "192.0.2.";
  q.SourcePeerID = "1";
  EXPECT_NE(store::bgpBestPathChangeHash(q), base);
  // An absent optional differs from a present empty one only where the text is hashed.
  q = p;
  // A present zero is hashed as the text "0", an absent value as empty text, so the two differ.
  q.LocalPref = 0;
  EXPECT_NE(store::bgpBestPathChangeHash(q), base);
  q = p;
  // These are the fields the transition cases treat as no change of path: the first two are
  // corrected in place, the deciding step is ignored.
  q.IGPMetric = 5;
  q.NextHopDeviceID = "d";
  q.DecidingStep = "med";
  EXPECT_EQ(store::bgpBestPathChangeHash(q), base);
  // Reference: FNV-1a 64 of "192.0.2.1\0\0\0" "1 2\0\0" "0\0\0" "1\0" "loc_rib\0".
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, where a plain C string would end at the first NUL. The
  // literal is split because an escape also swallows octal digits that follow it: "\01" is one
  // byte, while "\0" "1" is two.
  EXPECT_EQ(base, FNV1a64("192.0.2.1\0\0\0" "1 2\0\0" "0\0\0" "1\0" "loc_rib\0"sv));

  store::BGPRIBEntry e;
  e.NextHop = "192.0.2.1";
  const uint64_t rib = store::bgpRIBEntryChangeHash(e);
  auto f = e;
  f.IGPMetric = 7;
  EXPECT_EQ(store::bgpRIBEntryChangeHash(f), rib);
  // The metric set above stays at 7, but it was just shown not to count, so the difference comes
  // from the best mark alone.
  f.IsBest = true;
  EXPECT_NE(store::bgpRIBEntryChangeHash(f), rib);
}

}  // namespace
}  // namespace lantix::store::postgres
