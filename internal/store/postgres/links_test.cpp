/*
 * Exercises a Postgres store's link operations: upserts, touches, renewals, marks, sweeps, lists,
 * re-keying and deletion. Apart from one plain check of key normalising, the tests run against a
 * migrated database that the fixture opens in its setup. A test first builds an area with its
 * parent rows, then devices, then any collectors, because links refer to the IDs of all three. The
 * records passed to an upsert come back filled with IDs and times, and the tests compare these
 * with rows read again through the store. Ageing is simulated by moving stored times back with
 * SQL, so no test waits for time to pass.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "internal/store/errors.h"
#include "internal/store/postgres/tables.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::MigratedDatabase;
using testing::OpenStore;

// Devices of these tests live in 11.<fixture>.0.0/16.
int NextFixture() {
  // The counter lives as long as the process and the first call returns 1. Every setup that gets
  // this far draws a new number, which keeps router addresses and the names of networks and
  // collectors apart between tests.
  static int n = 0;
  return ++n;
}

// Puts n, in hexadecimal, in the last group of an otherwise zero UUID: U(10) ends in 00000000000a
// and U(12345) in 000000003039. The values are made up, so they suit tests that need well-formed
// IDs without a stored row.
std::string U(int n) { return fmt::format("00000000-0000-0000-0000-{:012x}", n); }

// Holds one store per test and the counters that make inserted names and addresses unique. Its
// helpers report problems as non-fatal failures and return an empty value, so a broken setup step
// usually shows up as several failures, of which the first is the one to read.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)});
    // A fatal failure in setup keeps the test body from running, so the tests may dereference
    // store_ without checking it.
    ASSERT_TRUE(store_);
    fixture_ = NextFixture();
  }

  // Returns the first column of a query's row as text. On an error it records a failure and
  // returns "", which the caller then passes on; a later statement casting it to uuid fails in
  // turn. Numbers come back as text too, which is why counts are compared with strings such as
  // "0".
  std::string One(std::string_view sql, const Args& args = Args()) {
    auto rows = store_->QueryRow(ctx_, sql, args);
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return "";
    }
    return std::string((*rows)[0].Text(0));
  }
  // Reads the server's clock instead of the local one. Link times are set from the server's now(),
  // so cut-offs derived from this value are not disturbed by a difference between the two
  // machines.
  Time Now() {
    auto rows = store_->QueryRow(ctx_, "SELECT now()");
    Time t{};
    EXPECT_TRUE(rows && rows->Scan(t));
    return t;
  }

  // Inserts the whole chain network, autonomous system, routing domain, protocol instance, area,
  // each row taking the ID returned by the one before. Every call starts from a new network name,
  // for example links-3-2 for the second area of fixture 3, so several areas in one test can share
  // the same ASN and the area number 0.0.0.0.
  std::string MakeArea() {
    std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text",
                          Args(fmt::format("links-{}-{}", fixture_, ++areas_)));
    std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) "
                         "RETURNING id::text",
                         Args(net));
    std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') "
                         "RETURNING id::text",
                         Args(as));
    std::string pi = One("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                         "VALUES ($1::uuid, 'ospfv2', '1') RETURNING id::text",
                         Args(rd));
    return One("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') "
               "RETURNING id::text",
               Args(pi));
  }
  // The collector row refers to its area, so the area has to exist first. Links name a collector's
  // ID as the one that reported them, and the stale sweep filters on it.
  std::string MakeCollector(const std::string& area) {
    return One("INSERT INTO collector_config (name, config, area_id) VALUES ($1, '{}', $2::uuid) "
               "RETURNING id::text",
               Args(fmt::format("links-collector-{}-{}", fixture_, ++collectors_), area));
  }
  // n devices; their IDs.
  std::vector<std::string> MakeDevices(size_t n) {
    // Sized up front because refs keeps pointers into this vector; growing it later would leave
    // them dangling.
    std::vector<Device> devices(n);
    std::vector<Device*> refs;
    for (size_t i = 0; i < n; ++i) {
      devices[i].RouterID = fmt::format("11.{}.{}.{}", fixture_, (devices_ + i) / 256, (devices_ + i) % 256);
      refs.push_back(&devices[i]);
    }
    // Moves on by the whole batch so that a second call in the same test gets new addresses and
    // does not update the devices of the first.
    devices_ += n;
    auto st = store_->UpsertDevicesBatch(ctx_, refs, "ospfv2");
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> ids;
    // The IDs are taken from the records and not through refs, so position i in the result belongs
    // to the i-th address whatever order the batch leaves the pointers in.
    for (auto& d : devices) ids.push_back(d.ID);
    return ids;
  }
  // Builds a link that is not yet stored. The two costs differ so that swapping them would be
  // noticed. EvidenceSource is left at the record's default, which the tests expect to be stored
  // as lsdb_read.
  Link L(const std::string& src, const std::string& dst, const std::string& area,
         std::optional<std::string> segment = std::nullopt) {
    Link l;
    l.SourceDeviceID = src;
    l.DestDeviceID = dst;
    l.AreaID = area;
    l.SegmentKey = std::move(segment);
    l.LinkType = "point-to-point";
    l.State = "up";
    l.CostForward = 10;
    l.CostReverse = 20;
    return l;
  }
  // Reads the stored row again, so that a comparison tests the database and not the record an
  // upsert filled in. A failed read is recorded and gives an empty Link, and the caller carries on
  // with that.
  Link Get(const std::string& id) {
    auto l = store_->GetLink(ctx_, id);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : Link{};
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<Store> store_;
  int fixture_ = 0, areas_ = 0, collectors_ = 0;
  // Number of the next device; starting at 1 leaves 11.<fixture>.0.0 itself unused.
  size_t devices_ = 1;
};

// The key form of a UUID is 32 lower-case hex digits without braces or hyphens. The third key is
// given its source in exactly that form, so it can differ from the first only by "key" against
// "Key".
TEST(LinkReturningKey, IgnoresUUIDSpellingButNotSegmentCase) {
  auto a = Store::linkReturningKey("{ABCDEF00-0000-0000-0000-00000000000A}", U(2), U(3), "Key");
  auto b = Store::linkReturningKey("abcdef00-0000-0000-0000-00000000000a", U(2), U(3), "Key");
  auto c = Store::linkReturningKey("abcdef0000000000000000000000000a", U(2), U(3), "key");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.SourceDeviceID, "abcdef0000000000000000000000000a");
  EXPECT_NE(a, c) << "segment keys compare exactly";
}

// The mapping checks, on result rows the server makes up.
TEST_F(LinksTest, AssignLinkReturningChecksEveryRow) {
  struct In {
    std::string src, dst, area;
    std::optional<std::string> seg;
  };
  struct Case {
    const char* name;
    std::vector<In> inputs;
    std::string rows;  // (id, src, dst, area, seg) tuples; "" for none
    std::string want;  // "" = success
    // Listed by input position, not by row order: the i-th ID belongs to the i-th link.
    std::vector<std::string> want_ids;
  };
  const std::string s = U(1), d = U(2), a = U(3);
  std::string upper = "{" + U(1) + "}";
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Renders one VALUES tuple as SQL text. The arguments are pasted between single quotes without
  // escaping, so they must not contain a quote themselves.
  auto row = [](std::string_view id, std::string_view src, std::string_view dst,
                std::string_view area, std::string_view seg) {
    return fmt::format("('{}', '{}', '{}', '{}', '{}')", id, src, dst, area, seg);
  };
  // The case with keys k and K returns its rows in the opposite order to the inputs: row x carries
  // K and row y carries k, so the IDs must come out as y, x. Matching by position would give x, y.
  // In the case with one row too few, two inputs less one matched row leave the 1 named in the
  // message.
  const Case cases[] = {
      {"upper-case, braced inputs meet canonical rows",
       {{upper, d, a, std::nullopt}}, row("x", s, d, a, ""), "", {"x"}},
      {"segment keys tell links apart, letter case included",
       {{s, d, a, "k"}, {s, d, a, "K"}},
       row("x", s, d, a, "K") + ", " + row("y", s, d, a, "k"), "", {"y", "x"}},
      {"an absent and an empty key are one key",
       {{s, d, a, std::nullopt}, {s, d, a, ""}}, "", "upsert links batch: duplicate input key", {}},
      {"one row too few",
       {{s, d, a, "k1"}, {s, d, a, "k2"}}, row("x", s, d, a, "k1"),
       "upsert links batch: missing 1 result(s)", {}},
      {"a row for no input",
       {{s, d, a, "k1"}}, row("x", s, d, a, "k9"),
       "upsert links batch: unexpected or repeated result key", {}},
      {"a second row for one input",
       {{s, d, a, "k1"}, {s, d, a, "k2"}}, row("x", s, d, a, "k1") + ", " + row("y", s, d, a, "k1"),
       "upsert links batch: unexpected or repeated result key", {}},
      {"one ID for two inputs",
       {{s, d, a, "k1"}, {s, d, a, "k2"}}, row("x", s, d, a, "k1") + ", " + row("x", s, d, a, "k2"),
       "upsert links batch: empty or repeated result ID", {}},
      {"an empty ID",
       {{s, d, a, "k1"}}, row("", s, d, a, "k1"), "upsert links batch: empty or repeated result ID", {}},
      {"nothing in, nothing out", {}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New records for each case, so that an ID assigned by one case cannot hide a failure in the
    // next.
    std::vector<Link> links;
    for (const auto& in : c.inputs) links.push_back(L(in.src, in.dst, in.area, in.seg));
    std::vector<Link*> refs;
    for (auto& l : links) refs.push_back(&l);
    // The column order is the one the mapping reads: ID, four times, then source, destination,
    // area and segment key. VALUES needs at least one tuple, so a case without rows supplies a
    // dummy one and filters it out with WHERE false.
    std::string sql =
        "SELECT id, now(), now(), now(), now(), s, d, a, k FROM (VALUES " +
        (c.rows.empty() ? std::string("('', '', '', '', '')) v(id, s, d, a, k) WHERE false")
                        : c.rows + ") v(id, s, d, a, k)");
    auto rows = store_->Query(ctx_, sql);
    ASSERT_TRUE(rows) << rows.error().message();
    auto st = Store::assignLinkReturning(*rows, refs);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      for (size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i].ID, c.want_ids[i]);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      // The checks have to finish before any record is written. With one row too few, the row for
      // k1 does match its input, yet that link must still have no ID afterwards.
      for (const auto& l : links) EXPECT_TRUE(l.ID.empty()) << "no record changes on a failure";
    }
  }
  // A null destination cannot be read.
  auto rows = store_->Query(ctx_, fmt::format("SELECT 'x', now(), now(), now(), now(), '{}', NULL, '{}', ''", s, a));
  ASSERT_TRUE(rows);
  Link l = L(s, "", a);
  Link* one[] = {&l};
  auto st = Store::assignLinkReturning(*rows, one);
  ASSERT_FALSE(st);
  // The "scan" prefix tells a row that could not be read from one that was read but failed the key
  // or ID checks, whose messages begin directly with the batch's phrase.
  EXPECT_TRUE(st.error().message().starts_with("scan upsert links batch: ")) << st.error().message();
}

// Covers a list too long for one statement, then a duplicate key, a value the database refuses,
// and an empty list.
TEST_F(LinksTest, BatchWritesChunksInKeyOrder) {
  const std::string area = MakeArea();
  auto dev = MakeDevices(2);
  // 6554 links: a statement of 6553, then the single upsert for the last one.
  std::vector<Link> links;
  // Keys run downwards from k06554 to k00001, so an order left untouched would fail the sorting
  // check. The five-digit padding makes text order agree with numeric order.
  for (int i = 6554; i >= 1; --i) links.push_back(L(dev[0], dev[1], area, fmt::format("k{:05}", i)));
  std::vector<Link*> refs;
  for (auto& l : links) refs.push_back(&l);
  // now() is fixed for a transaction, so both statements give the same time. That is what lets the
  // loop below expect one FirstSeen for all 6554 links.
  ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) { return tx.UpsertLinksBatch(ctx_, refs); }));
  for (const Link* l : refs) {
    ASSERT_FALSE(l->ID.empty());
    EXPECT_EQ(l->FirstSeen, refs[0]->FirstSeen);
    EXPECT_EQ(l->LastSeen, l->FirstSeen);
  }
  auto by_key = [](const Link* a, const Link* b) { return *a->SegmentKey < *b->SegmentKey; };
  // The batch reorders the caller's pointers, one chunk at a time. After the call the first 6553
  // entries run from k00002 to k06554, while k00001 stays last; sorting the whole list at once
  // would have put it first.
  EXPECT_TRUE(std::is_sorted(refs.begin(), refs.begin() + 6553, by_key));
  EXPECT_EQ(*refs[6553]->SegmentKey, "k00001") << "the last chunk keeps its place";
  EXPECT_EQ(One("SELECT count(*) FROM link WHERE area_id = $1::uuid", Args(area)), "6554");
  // Looks up one reordered link by its assigned ID: entry 10 is k00012 after sorting, and the
  // stored row must carry that same key.
  EXPECT_EQ(Get(refs[10]->ID).SegmentKey, refs[10]->SegmentKey);

  // Two links with one key: refused before anything is written.
  Link a = L(dev[1], dev[0], area, std::nullopt), b = L(dev[1], dev[0], area, "");
  Link* dup[] = {&a, &b};
  auto st = store_->UpsertLinksBatch(ctx_, dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upsert links batch: duplicate input key");
  EXPECT_TRUE(a.ID.empty() && b.ID.empty());
  // The big batch runs from dev[0] to dev[1] and the refused pair the other way, so counting by
  // source dev[1] sees only what the refused call might have left behind.
  EXPECT_EQ(One("SELECT count(*) FROM link WHERE source_device_id = $1::uuid", Args(dev[1])), "0");

  // A database refusal carries the batch's phrase.
  Link bad1 = L(dev[1], dev[0], area, "x"), bad2 = L(dev[1], dev[0], area, "y");
  bad2.EvidenceSource = "hearsay";
  // Two links, because a chunk of one goes through the single upsert and would not show how the
  // batch statement words its errors.
  Link* bad[] = {&bad1, &bad2};
  st = store_->UpsertLinksBatch(ctx_, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert links batch: ")) << st.error().message();
  EXPECT_EQ(st.error().code(), Code::kInternal);

  std::vector<Link*> none;
  // An empty list is a success, so callers need not test for it first.
  EXPECT_TRUE(store_->UpsertLinksBatch(ctx_, none));
}

// The batch sends one array per column: an absent segment key or collector stays
// NULL and an empty segment key stays a value, and texts an array could read
// otherwise (NULL, quotes, braces, commas) arrive as sent.
TEST_F(LinksTest, BatchKeepsAbsentAndEmptyValuesApart) {
  const std::string area = MakeArea();
  auto dev = MakeDevices(4);
  const std::string collector = MakeCollector(area);
  // The absent and the empty segment key go to different destinations on purpose: between the same
  // two devices they count as one key and the batch would be refused as holding a duplicate. The
  // first and third cases do share dev[1] and are told apart by the key text "NULL" alone.
  struct Case {
    const char* name;
    std::string dst;
    std::optional<std::string> segment, reporter;
    std::string linkType, state;
  } cases[] = {
      {"no segment key, no collector", dev[1], std::nullopt, std::nullopt, "point-to-point", "up"},
      {"empty segment key, a collector", dev[2], "", collector, "point-to-point", "down"},
      {"a segment key that reads as an array's NULL", dev[1], "NULL", std::nullopt, "NULL", "up"},
      {"quotes, braces and commas", dev[3], "a\"b{c},d\\", collector, "transit", "x,y"},
  };
  std::vector<Link> links;
  for (const auto& c : cases) {
    Link l = L(dev[0], c.dst, area, c.segment);
    l.ReportedByCollectorID = c.reporter;
    l.LinkType = c.linkType;
    l.State = c.state;
    links.push_back(std::move(l));
  }
  std::vector<Link*> refs;
  for (auto& l : links) refs.push_back(&l);
  for (int round = 0; round < 2; ++round) {  // an insert, then the refresh of the same rows
    auto st = store_->WithTx(ctx_, [&](store::Store& tx) { return tx.UpsertLinksBatch(ctx_, refs); });
    ASSERT_TRUE(st) << st.error().message();
    // Goes through links and not refs, since the batch may have reordered refs and links[i] still
    // belongs to cases[i].
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(fmt::format("{} (round {})", cases[i].name, round));
      ASSERT_FALSE(links[i].ID.empty());
      Link got = Get(links[i].ID);
      EXPECT_EQ(got.DestDeviceID, cases[i].dst);
      // Compares optionals, so an absent key does not equal an empty one; a stored "" read back as
      // NULL, or the reverse, fails here.
      EXPECT_EQ(got.SegmentKey, cases[i].segment);
      EXPECT_EQ(got.ReportedByCollectorID, cases[i].reporter);
      EXPECT_EQ(got.LinkType, cases[i].linkType);
      EXPECT_EQ(got.State, cases[i].state);
      EXPECT_EQ(got.CostForward, 10);
      EXPECT_EQ(got.CostReverse, 20);
      EXPECT_EQ(got.EvidenceSource, "lsdb_read");
      // Both rounds write the times back into the records, so in the second round the record must
      // hold the refreshed time and not that of the insert.
      EXPECT_EQ(got.LastSeen, links[i].LastSeen);
    }
  }
  // Still four rows after two rounds: the second one found the existing links instead of adding
  // new ones.
  EXPECT_EQ(One("SELECT count(*) FROM link WHERE area_id = $1::uuid", Args(area)), std::to_string(std::size(cases)));
}

// Each evidence pair runs once through the single upsert and once through the batch, which must
// apply the same rules. The second part checks what a refresh must leave alone.
TEST_F(LinksTest, RefreshRules) {
  const std::string area = MakeArea();
  auto dev = MakeDevices(8);
  const std::string collector = MakeCollector(area);
  // The evidence source already stored, the one a refresh brings, and the one expected afterwards.
  // An empty incoming value counts as lsdb_read. In these cases the incoming source wins, except
  // that router_exported does not replace lsdb_read; even then the costs, type and state of the
  // refresh are taken over.
  struct Case {
    std::string stored, incoming, want;
  };
  const Case cases[] = {
      {"lsdb_read", "router_exported", "lsdb_read"},
      {"router_exported", "mib_reported", "mib_reported"},
      {"router_exported", "router_exported", "router_exported"},
      {"mib_reported", "", "lsdb_read"},
      {"router_exported", "", "lsdb_read"},
      {"lsdb_read", "mib_reported", "mib_reported"},
  };
  // Not reset between the two passes, so the twelve runs use seg-1 to seg-12 and each starts with
  // a link that is not stored yet.
  size_t n = 0;
  for (bool batch : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} over {} ({})", c.incoming, c.stored, batch ? "batch" : "single"));
      const std::string seg = fmt::format("seg-{}", ++n);
      Link first = L(dev[0], dev[1], area, seg);
      first.EvidenceSource = c.stored;
      first.ReportedByCollectorID = collector;
      ASSERT_TRUE(store_->UpsertLink(ctx_, first));
      Link next = L(dev[0], dev[1], area, seg);
      next.EvidenceSource = c.incoming;
      next.CostForward = 77;
      next.CostReverse = 88;
      next.LinkType = "transit";
      next.State = "down";
      Status st;
      if (batch) {
        // Makes the list two links long so that the batch statement is used and not the single
        // upsert. It joins another pair of devices, so it cannot collide with the link under test.
        Link filler = L(dev[2], dev[3], area, seg);
        Link* list[] = {&next, &filler};
        st = store_->UpsertLinksBatch(ctx_, list);
      } else {
        st = store_->UpsertLink(ctx_, next);
      }
      ASSERT_TRUE(st) << st.error().message();
      // The same ID shows that the refresh met the stored row; with a new row the checks below
      // would say nothing about replacing values.
      EXPECT_EQ(next.ID, first.ID);
      Link got = Get(first.ID);
      EXPECT_EQ(got.EvidenceSource, c.want);
      EXPECT_EQ(got.CostForward, 77);
      EXPECT_EQ(got.CostReverse, 88);
      EXPECT_EQ(got.LinkType, "transit");
      EXPECT_EQ(got.State, "down");
      EXPECT_FALSE(got.ReportedByCollectorID) << "an absent collector clears the attribution";
    }
  }

  // A refresh keeps identity, first_seen, created_at and the interface bindings.
  std::string if_a = One("INSERT INTO interface (device_id, area_id, ip_address) VALUES "
                         "($1::uuid, $2::uuid, '192.0.2.1') RETURNING id::text",
                         Args(dev[4], area));
  std::string if_b = One("INSERT INTO interface (device_id, area_id, ip_address) VALUES "
                         "($1::uuid, $2::uuid, '192.0.2.2') RETURNING id::text",
                         Args(dev[5], area));
  Link first = L(dev[4], dev[5], area, "");
  first.ReportedByCollectorID = collector;
  ASSERT_TRUE(store_->UpsertLink(ctx_, first));
  // The bindings are set directly in SQL because the link being refreshed does not carry them. An
  // upsert that wrote its own absent values over these columns would fail the checks below.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "UPDATE link SET source_interface_id = $2::uuid, "
                           "destination_interface_id = $3::uuid WHERE id = $1::uuid",
                           Args(first.ID, if_a, if_b)));
  Link again = L(dev[4], dev[5], area, std::nullopt);  // absent meets the stored empty key
  again.ReportedByCollectorID = collector;
  ASSERT_TRUE(store_->UpsertLink(ctx_, again));
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.FirstSeen, first.FirstSeen);
  EXPECT_EQ(again.CreatedAt, first.CreatedAt);
  // Strictly later, because the two upserts run in separate transactions and so get different
  // values of now().
  EXPECT_GT(again.LastSeen, first.LastSeen);
  Link got = Get(first.ID);
  EXPECT_EQ(got.SourceInterfaceID, if_a);
  EXPECT_EQ(got.DestInterfaceID, if_b);
  EXPECT_EQ(got.ReportedByCollectorID, collector);
  EXPECT_FALSE(got.SegmentKey) << "stored as null now";
}

// A touch renews last_seen and updated_at of links carried again unchanged, with the
// times a refreshing upsert in the same transaction gives, leaves every other column,
// and reports the links that are gone instead of writing them.
TEST_F(LinksTest, TouchRenewsTheSightingOnly) {
  const std::string area = MakeArea();
  auto dev = MakeDevices(6);
  const std::string collector = MakeCollector(area);
  // The three links play different parts: the first has a segment key, a collector and its own
  // evidence source, the second has none of these, and the third is deleted before the touch.
  std::vector<Link> links = {L(dev[0], dev[1], area, "seg-a"), L(dev[2], dev[3], area), L(dev[4], dev[5], area)};
  links[0].ReportedByCollectorID = collector;
  links[0].EvidenceSource = "router_exported";
  std::vector<Link*> refs;
  for (auto& l : links) refs.push_back(&l);
  ASSERT_TRUE(store_->UpsertLinksBatch(ctx_, refs));
  // Moves last_seen and updated_at back by a minute and leaves first_seen and created_at as they
  // are. The renewed times are then clearly later, and a touch that changed the other two columns
  // would show.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "UPDATE link SET last_seen = last_seen - interval '60 seconds', "
                           "updated_at = updated_at - interval '60 seconds' WHERE area_id = $1::uuid",
                           Args(area)));
  const Link before = Get(links[0].ID), before1 = Get(links[1].ID);
  ASSERT_TRUE(store_->Exec(ctx_, "DELETE FROM link WHERE id = $1::uuid", Args(links[2].ID)));

  std::vector<Link*> gone;
  // Serves as the yardstick for the transaction's time. It runs opposite to the first link, so it
  // is a link of its own and does not refresh a touched one.
  Link upserted = L(dev[1], dev[0], area);
  ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
    auto got = tx.TouchLinks(ctx_, refs);
    // Returning the error makes the whole transaction fail, so the outer assertion reports a
    // failed touch.
    if (!got) return Fail(got.error());
    gone = *got;
    return tx.UpsertLink(ctx_, upserted);
  }));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], &links[2]) << "the batch reorders refs, the records stay";
  EXPECT_FALSE(store_->GetLink(ctx_, links[2].ID)) << "a gone link is not written back";
  for (const Link* was : {&before, &before1}) {
    Link got = Get(was->ID);
    EXPECT_EQ(got.CostForward, was->CostForward);
    EXPECT_EQ(got.CostReverse, was->CostReverse);
    EXPECT_EQ(got.LinkType, was->LinkType);
    EXPECT_EQ(got.State, was->State);
    EXPECT_EQ(got.SegmentKey, was->SegmentKey);
    EXPECT_EQ(got.ReportedByCollectorID, was->ReportedByCollectorID);
    EXPECT_EQ(got.EvidenceSource, was->EvidenceSource);
    EXPECT_EQ(got.FirstSeen, was->FirstSeen);
    EXPECT_EQ(got.CreatedAt, was->CreatedAt);
    EXPECT_GT(got.LastSeen, was->LastSeen);
    EXPECT_EQ(got.LastSeen, upserted.LastSeen) << "the transaction's time, as an upsert gives";
    EXPECT_EQ(got.UpdatedAt, upserted.UpdatedAt);
  }
  EXPECT_EQ(links[0].LastSeen, upserted.LastSeen) << "the record receives the times";
  EXPECT_EQ(links[0].UpdatedAt, upserted.UpdatedAt);
}

// Links renewed under the area's sighting read, and are marked down and swept, exactly
// as links touched one by one: two areas hold the same links, one renewed each step by
// TouchLinks, the other by RenewLinks (in the same transaction, so under one clock),
// while the snapshots drop links, bring them back and other writes move updated_at.
TEST_F(LinksTest, RenewUnderSightingMatchesTouch) {
  // Both areas use the same devices, so link i of one corresponds to link i of the other, and only
  // the area, the collector and the way of renewing differ.
  const std::string touched = MakeArea(), renewed = MakeArea();
  auto dev = MakeDevices(5);
  const std::string ct = MakeCollector(touched), cr = MakeCollector(renewed);
  constexpr size_t kN = 4;
  std::vector<Link> a, b;
  for (size_t i = 0; i < kN; ++i) {
    a.push_back(L(dev[i], dev[i + 1], touched));
    a.back().ReportedByCollectorID = ct;
    b.push_back(L(dev[i], dev[i + 1], renewed));
    b.back().ReportedByCollectorID = cr;
  }
  // The two sets are written in separate transactions and start with slightly different times. The
  // first step renews all four links of both areas in one transaction, which brings them level
  // before the first comparison.
  for (auto* set : {&a, &b}) {
    std::vector<Link*> refs;
    for (auto& l : *set) refs.push_back(&l);
    ASSERT_TRUE(store_->UpsertLinksBatch(ctx_, refs));
  }
  // A minute passes for every stored time of both areas.
  auto age = [&] {
    ASSERT_TRUE(store_->Exec(ctx_,
                             "UPDATE link SET last_seen = last_seen - interval '60 seconds', "
                             "updated_at = updated_at - interval '60 seconds' "
                             "WHERE area_id = ANY($1::uuid[])",
                             Args(std::vector<std::string>{touched, renewed})));
    // The sighting has to age along with the links. Otherwise a link renewed under it could appear
    // to be seen later than its touched counterpart.
    ASSERT_TRUE(store_->Exec(ctx_, "UPDATE area_sighting SET seen_at = seen_at - interval '60 seconds'"));
  };
  // Compares the two areas through both the single read and the paged list, because each has to
  // give the same effective times. A link must exist in both areas or in neither, so this also
  // serves after the sweeps.
  auto expectSame = [&](std::string_view when) {
    for (size_t i = 0; i < kN; ++i) {
      auto x = store_->GetLink(ctx_, a[i].ID), y = store_->GetLink(ctx_, b[i].ID);
      ASSERT_EQ(x.has_value(), y.has_value()) << when << ": link " << i;
      if (!x) continue;
      EXPECT_EQ(x->LastSeen, y->LastSeen) << when << ": link " << i;
      EXPECT_EQ(x->UpdatedAt, y->UpdatedAt) << when << ": link " << i;
    }
    auto pa = store_->ListLinksByAreasPaginated(ctx_, {touched}, PaginationParams{100, 0});
    auto pb = store_->ListLinksByAreasPaginated(ctx_, {renewed}, PaginationParams{100, 0});
    ASSERT_TRUE(pa && pb);
    ASSERT_EQ(pa->Records.size(), pb->Records.size()) << when;
    for (size_t i = 0; i < pa->Records.size(); ++i) {
      EXPECT_EQ(pa->Records[i].LastSeen, pb->Records[i].LastSeen) << when << ": page row " << i;
      EXPECT_EQ(pa->Records[i].UpdatedAt, pb->Records[i].UpdatedAt) << when << ": page row " << i;
    }
  };
  // Each step: the links a snapshot carries unchanged (the others it no longer holds).
  const std::vector<std::vector<size_t>> steps = {{0, 1, 2, 3}, {0, 1, 3}, {0, 2, 3}, {0, 1, 2, 3}, {}, {3}, {3}};
  // Link 2 is absent in step 1 and back in step 2; link 1 is absent in step 2 and back in step 3.
  // Step 4 carries nothing, and from step 5 only link 3 returns.
  for (size_t s = 0; s < steps.size(); ++s) {
    age();
    if (s == 1 || s == 4) {
      // A write other than a renewal (a re-keying) moves updated_at alone.
      ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
        // The key contains the step number, k1 and later k4, because writing a key that is already
        // stored changes nothing. Both areas are re-keyed in one transaction and so get the same
        // updated_at.
        if (auto st = tx.UpdateLinkSegmentKey(ctx_, a[1].ID, "k" + std::to_string(s)); !st) return st;
        return tx.UpdateLinkSegmentKey(ctx_, b[1].ID, "k" + std::to_string(s));
      }));
      // A second minute passes, so the re-keying lies strictly between the previous renewal and
      // this step's. In step 1 link 1 is then renewed over it; in step 4 it is not carried, and
      // the re-keying's updated_at has to survive.
      age();
    }
    std::vector<Link*> ta, tb;
    // Every link the snapshot does not hold, including those already let go in an earlier step:
    // step 6 passes links 0, 1 and 2 again, and that must change nothing.
    std::vector<std::string> released;
    for (size_t i = 0; i < kN; ++i) {
      if (std::find(steps[s].begin(), steps[s].end(), i) != steps[s].end()) {
        ta.push_back(&a[i]);
        tb.push_back(&b[i]);
      } else {
        released.push_back(b[i].ID);
      }
    }
    ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      auto ga = tx.TouchLinks(ctx_, ta);
      if (!ga) return Fail(ga.error());
      // Has to come before RenewLinks, which takes the sighting returned here. The area has no
      // earlier sighting in step 0 and has one in every later step.
      auto sighting = tx.AdvanceAreaSighting(ctx_, renewed, cr);
      if (!sighting) return Fail(sighting.error());
      EXPECT_EQ(sighting->Previous.has_value(), s > 0) << "step " << s;
      auto gb = tx.RenewLinks(ctx_, tb, *sighting, released);
      if (!gb) return Fail(gb.error());
      EXPECT_TRUE(ga->empty() && gb->empty());
      return Ok();
    }));
    for (size_t i = 0; i < ta.size(); ++i) {
      EXPECT_EQ(ta[i]->LastSeen, tb[i]->LastSeen) << "step " << s << ": the record's times";
      EXPECT_EQ(ta[i]->UpdatedAt, tb[i]->UpdatedAt) << "step " << s;
    }
    expectSame("step " + std::to_string(s));
  }

  // The stale-area marks and the sweeps, cut-off by cut-off, take the same links.
  const Time t = Now();
  int64_t removed = 0;
  // Links 0, 1 and 2 were last renewed in step 3; the four ageings since then make them about 240
  // s old, while link 3 is fresh. The cut-off at 20 min touches nothing. At 200 s the three are
  // marked down but kept, as the retention limit is 260 s. At 150 s that limit is 210 s and they
  // are removed. At 30 s link 3 still stays.
  for (auto cutoff : {t - 20min, t - 200s, t - 150s, t - 30s}) {
    ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      auto ma = tx.MarkLinksDown(ctx_, touched, cutoff), mb = tx.MarkLinksDown(ctx_, renewed, cutoff);
      if (!ma || !mb) return Fail(ma ? mb.error() : ma.error());
      EXPECT_EQ(*ma, *mb);
      auto ra = tx.RemoveStaleLinks(ctx_, touched, cutoff, ct, cutoff - 60s);
      auto rb = tx.RemoveStaleLinks(ctx_, renewed, cutoff, cr, cutoff - 60s);
      if (!ra || !rb) return Fail(ra ? rb.error() : ra.error());
      EXPECT_EQ(*ra, *rb);
      // Counts the renewed area only; the check above has already shown that the other area lost
      // as many.
      removed += *rb;
      return Ok();
    }));
    expectSame("after a sweep");
  }
  EXPECT_EQ(removed, 3);
  auto left = store_->ListLinksByArea(ctx_, renewed);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "only the link the last snapshots carried is left";
}

// Follows links through three ways of ending: absent from a snapshot, stale for one collector, and
// stale with the whole area. Links not yet down are judged by the stale cut-off, links already
// down by the separate retention limit.
TEST_F(LinksTest, MarkDownAndSweep) {
  const std::string area = MakeArea(), other_area = MakeArea();
  auto dev = MakeDevices(12);
  const std::string c1 = MakeCollector(area), c2 = MakeCollector(area);
  // Link i joins device i to device i + 1, so different values of i never refresh each other's
  // link. The highest in use is 10, which is why twelve devices are needed.
  auto make = [&](size_t i, const std::string& in_area, std::optional<std::string> collector,
                  std::string state) {
    Link l = L(dev[i], dev[i + 1], in_area);
    l.ReportedByCollectorID = std::move(collector);
    l.State = std::move(state);
    EXPECT_TRUE(store_->UpsertLink(ctx_, l));
    return l.ID;
  };

  // Links absent from a snapshot: only the area's links that are not yet down.
  std::string up = make(0, area, c1, "up"), down = make(2, area, c1, "down");
  std::string foreign = make(4, other_area, std::nullopt, "up");
  auto none = store_->MarkMissingLinksDown(ctx_, area, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  Time before = Get(up).LastSeen;
  // Three IDs are passed and one is counted: the second link is already down and the third belongs
  // to another area.
  auto marked = store_->MarkMissingLinksDown(ctx_, area, {up, down, foreign});
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(Get(up).State, "down");
  EXPECT_GT(Get(up).LastSeen, before) << "the retention clock starts";
  EXPECT_EQ(Get(foreign).State, "up");

  // The stale sweep on behalf of a collector, with the retention boundary exact.
  const Time t = Now();
  const Time retention = t - 5min;
  // Writes last_seen directly, because an upsert would set it to the current time.
  auto set_seen = [&](const std::string& id, Time seen) {
    ASSERT_TRUE(store_->Exec(ctx_, "UPDATE link SET last_seen = $2::timestamptz WHERE id = $1::uuid",
                             Args(id, seen)));
  };
  std::string mine = make(6, area, c1, "up"), theirs = make(7, area, c2, "up");
  std::string unattributed = make(8, area, std::nullopt, "up"), fresh = make(9, area, c1, "up");
  set_seen(mine, t - 10min);
  set_seen(theirs, t - 10min);
  set_seen(unattributed, t - 10min);
  set_seen(fresh, t);
  set_seen(up, retention);             // down, at the cutoff: survives
  set_seen(down, retention - 1us);     // down, a moment older: removed
  // Removes three links: mine, ten minutes old and reported by c1; the unattributed one, which any
  // collector may sweep; and down, just past the retention limit. The link of c2 is as old but
  // belongs to another collector, fresh is newer than the cut-off, and up lies exactly on the
  // limit.
  auto removed = store_->RemoveStaleLinks(ctx_, area, t - 1s, c1, retention);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 3);
  auto left = store_->ListLinksByArea(ctx_, area);
  ASSERT_TRUE(left);
  std::vector<std::string> ids;
  for (auto& l : *left) ids.push_back(l.ID);
  // Only which links are left matters here, so both sides are sorted by ID to take the list's own
  // order out of the comparison.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {up, theirs, fresh};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  removed = store_->RemoveStaleLinks(ctx_, area, t - 1s, std::nullopt, retention);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1) << "without a collector every stale link goes";

  // A stale area: marking down keeps last_seen, so the sweep with the same cutoff
  // removes what it just marked.
  std::string s1 = make(10, other_area, std::nullopt, "up");
  set_seen(s1, t - 1h);
  auto stale = store_->MarkLinksDown(ctx_, other_area, t - 30min);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 1);
  EXPECT_EQ(Get(s1).State, "down");
  // Unlike MarkMissingLinksDown, which renews last_seen, this mark must leave it alone; with a
  // renewed time the sweep below would find nothing old enough to remove.
  EXPECT_EQ(Get(s1).LastSeen, t - 1h);
  stale = store_->MarkLinksDown(ctx_, other_area, t - 30min);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 0) << "already down";
  removed = store_->RemoveStaleLinks(ctx_, other_area, t - 30min, std::nullopt, t - 30min);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);

  // An ID that is not a UUID is reported as an error and not skipped as an unknown link.
  auto bad = store_->MarkMissingLinksDown(ctx_, area, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("mark missing links down: "));
}

// The area's list reads no area column and orders on the UUIDs: it gives the rows
// of the general form (GetLink), field for field, in the order of the IDs' texts
// (source, destination with none last, ID), and the area as the server writes it
// however the argument spells it.
TEST_F(LinksTest, AreaListGivesTheRowsOfTheGeneralForm) {
  const std::string area = MakeArea();
  auto dev = MakeDevices(40);
  std::vector<Link> links;
  // Gives 39 sources two links each, one without and one with a segment key; with the extra link
  // from dev[0] that makes 79. Two destinations per source make the second ordering column matter.
  for (size_t i = 1; i < dev.size(); ++i) {
    links.push_back(L(dev[i], dev[(i + 1) % dev.size()], area));
    links.push_back(L(dev[i], dev[(i + 3) % dev.size()], area, "10.9.0." + std::to_string(i) + "/31"));
  }
  links.push_back(L(dev[0], dev[1], area, "segment"));  // its destination cleared below
  std::vector<Link*> refs;
  for (auto& l : links) refs.push_back(&l);
  auto upserted = store_->UpsertLinksBatch(ctx_, refs);
  ASSERT_TRUE(upserted) << upserted.error().message();
  // A null state and, below, a null destination are set in SQL so that the list has to read both
  // the way the single read does.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE link SET state = NULL WHERE id = $1::uuid", Args(links[1].ID)));
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE link SET destination_device_id = NULL WHERE id = $1::uuid",
                           Args(links.back().ID)));

  // The reference order is computed by the server on the texts of the IDs, independently of how
  // the list under test sorts.
  auto order = store_->Query(ctx_,
                             "SELECT id::text FROM link WHERE area_id = $1::uuid "
                             "ORDER BY source_device_id::text, destination_device_id::text, id::text",
                             Args(area));
  ASSERT_TRUE(order) << order.error().message();
  std::string upper = area;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& spelling : {area, upper, "{" + area + "}"}) {
    SCOPED_TRACE(spelling);
    auto all = store_->ListLinksByArea(ctx_, spelling);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), order->size());
    for (size_t k = 0; k < all->size(); ++k) {
      std::string id;
      ASSERT_TRUE((*order)[k].Scan(id));
      const Link& got = (*all)[k];
      EXPECT_EQ(got.ID, id) << "row " << k;
      const Link want = Get(id);
      // Each link is wrapped in a graph of its own so that the JSON output compares many fields at
      // once. The three fields compared directly afterwards do not depend on how the JSON shows
      // them.
      TopologyGraph a, b;
      a.Links = {got};
      b.Links = {want};
      EXPECT_EQ(nlohmann::ordered_json(a).dump(), nlohmann::ordered_json(b).dump()) << "row " << k;
      EXPECT_EQ(std::tie(got.AreaID, got.State, got.DestDeviceID), std::tie(want.AreaID, want.State, want.DestDeviceID));
    }
  }
}

// An area list's area column, filled from the argument, is spelled as the server
// spells the UUID for every form the server reads; a text it refuses is kept.
TEST_F(LinksTest, UUIDTextIsTheServersSpelling) {
  // Upper case, braces, no hyphens, and hyphens after every four digits. The server is asked about
  // each form, so the expected spelling comes from it and is not written down here.
  const char* accepted[] = {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
                            "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", "a0eebc999c0b4ef8bb6d6bb9bd380a11",
                            "a0ee-bc99-9c0b-4ef8-bb6d-6bb9-bd38-0a11", "{a0eebc999c0b4ef8bb6d6bb9bd380a11}"};
  for (const char* text : accepted) {
    std::string server;
    auto row = store_->QueryRow(ctx_, "SELECT $1::uuid::text", Args(text));
    ASSERT_TRUE(row) << text << ": " << row.error().message();
    ASSERT_TRUE(row->Scan(server));
    EXPECT_EQ(UUIDText(text), server) << text;
  }
  // Empty, far too short, one digit short, one digit long, a letter outside hexadecimal, and a
  // brace that is not closed. The server must refuse each one, and UUIDText must hand it back
  // unchanged.
  const char* refused[] = {"", "a0eebc99", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111",
                           "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"};
  for (const char* text : refused) {
    EXPECT_FALSE(store_->QueryRow(ctx_, "SELECT $1::uuid::text", Args(text))) << text;
    EXPECT_EQ(UUIDText(text), text);
  }
}

// 1002 devices give 1001 links, all ending at dev[0]: one more than the largest page, so the upper
// limit on a page can be seen.
TEST_F(LinksTest, ReadsPagesKeysAndDeletion) {
  const std::string area = MakeArea();
  auto dev = MakeDevices(1002);
  std::vector<Link> links;
  for (size_t i = 1; i < dev.size(); ++i) links.push_back(L(dev[i], dev[0], area));
  std::vector<Link*> refs;
  for (auto& l : links) refs.push_back(&l);
  ASSERT_TRUE(store_->UpsertLinksBatch(ctx_, refs));

  auto all = store_->ListLinksByArea(ctx_, area);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1001u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const Link& a, const Link& b) {
    return a.SourceDeviceID < b.SourceDeviceID;
  }));
  EXPECT_EQ((*all)[0].DestDeviceID, dev[0]);
  EXPECT_EQ((*all)[0].EvidenceSource, "lsdb_read");
  EXPECT_FALSE((*all)[0].SourceInterfaceID);

  struct Case {
    int64_t limit, offset;
    size_t want_size;
    size_t want_first;  // index into `all`
  };
  // A limit of 0 becomes 100 and one of 5000 is cut to 1000. An offset of -3 counts as 0. Ten rows
  // from offset 998 give the last three of 1001. The total stays 1001 whatever the page.
  const Case cases[] = {{0, 0, 100, 0}, {5000, 0, 1000, 0}, {7, -3, 7, 0}, {10, 998, 3, 998}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    auto page = store_->ListLinksByAreaPaginated(ctx_, area, PaginationParams{c.limit, c.offset});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Total, 1001);
    ASSERT_EQ(page->Records.size(), c.want_size);
    EXPECT_EQ(page->Records[0].ID, (*all)[c.want_first].ID);
  }

  // Re-keying writes only a changed key.
  const std::string id = (*all)[0].ID;
  ASSERT_TRUE(store_->UpdateLinkSegmentKey(ctx_, id, "10.0.0.0/30"));
  Link rekeyed = Get(id);
  EXPECT_EQ(rekeyed.SegmentKey, "10.0.0.0/30");
  // Writing the same key again succeeds but leaves the row alone, so updated_at must equal the
  // value read after the first change.
  ASSERT_TRUE(store_->UpdateLinkSegmentKey(ctx_, id, "10.0.0.0/30"));
  EXPECT_EQ(Get(id).UpdatedAt, rekeyed.UpdatedAt);
  EXPECT_TRUE(store_->UpdateLinkSegmentKey(ctx_, U(12345), "x")) << "unknown ID is no error";

  ASSERT_TRUE(store_->DeleteLink(ctx_, id));
  auto gone = store_->GetLink(ctx_, id);
  ASSERT_FALSE(gone);
  // Reading and deleting a link that is gone fail differently: the read gives a no-rows error
  // under its own "get link" phrase, the delete a not-found error that names the link.
  EXPECT_TRUE(IsNoRows(gone.error()));
  EXPECT_EQ(gone.error().message(), "get link " + id + ": entity not found");
  auto again = store_->DeleteLink(ctx_, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "link " + id + " not found");
  EXPECT_TRUE(IsNotFound(again.error()));
}

}  // namespace
}  // namespace lantix::store::postgres
