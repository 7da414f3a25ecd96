/*
 * Checks every way the store writes, refreshes and deletes interface rows, against a real
 * database. Most tests follow one pattern: write a row, move its stored times into the past, write
 * again, then read the row back and compare. Moving the times is what lets a test tell a kept
 * first sighting from a new one, and a skipped write from a real one. The write calls fill the
 * caller's record with the row's ID and times, and an ID left empty means no row was assigned to
 * it. Sweeps come last and use the same ageing to choose which rows are old enough to go.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::RoutesFixture;

class InterfacesTest : public RoutesFixture {
 protected:
  // Builds a record in memory only. It has no ID until a store call fills it, and no Source, which
  // the store then records as "ospf".
  static Interface Iface(const std::string& device, const std::string& area, const std::string& ip,
                         int cost = 10) {
    Interface i;
    i.DeviceID = device;
    i.AreaID = area;
    i.IPAddress = ip;
    i.Cost = cost;
    i.LinkType = "point-to-point";
    return i;
  }

  // The stored row of an interface, through the store's own read.
  Interface Stored(const std::string& id) {
    // Asserts that return early are not allowed in a function with a result, so a missing row is
    // recorded as a failure and an empty record is returned. The caller's comparisons then fail
    // without reading an invalid result.
    auto got = store_->ListInterfacesByIDs(bg_, {id});
    EXPECT_TRUE(got) << got.error().message();
    if (!got || got->size() != 1) {
      ADD_FAILURE() << "interface " << id << " not found once";
      return {};
    }
    return got->front();
  }

  // The condition is joined into the SQL as text while its values are bound from args, so callers
  // pass a fixed condition with $1 and put the value in args.
  int64_t Count(std::string_view where, const Args& args) {
    return std::stoll(One("SELECT count(*)::text FROM interface WHERE " + std::string(where), args));
  }

  // Reads the column directly. If the query fails, the failure is recorded and a default time is
  // returned.
  Time UpdatedAt(const std::string& id) {
    auto rows = store_->QueryRow(bg_, "SELECT updated_at FROM interface WHERE id = $1::uuid", Args(id));
    EXPECT_TRUE(rows) << rows.error().message();
    Time t{};
    if (rows) {
      EXPECT_TRUE(rows->Scan(t));
    }
    return t;
  }

  // Sets the row's times back by an hour, so that a later write can be told apart.
  void AgeInterface(const std::string& id, int seconds = 3600) {
    // All three times move by the same amount, so their order to each other is kept. The assert
    // below ends only this helper, and a test that calls it goes on.
    auto tag = store_->Exec(bg_,
                            "UPDATE interface SET first_seen = first_seen - make_interval(secs => $2), "
                            "last_seen = last_seen - make_interval(secs => $2), "
                            "updated_at = updated_at - make_interval(secs => $2) WHERE id = $1::uuid",
                            Args(id, seconds));
    ASSERT_TRUE(tag) << tag.error().message();
  }
};

// ---- UpsertInterface ----

// The single upsert and the batch (one array per column, with a second row beside
// the one refreshed) apply the same rules.
TEST_F(InterfacesTest, UpsertKeepsIdentityAndAppliesRefreshRules) {
  // Each round uses a new area and device, so the batch round starts without the row that the
  // single round left.
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    const std::string area = NewArea();
    const std::string dev = NewDevice();
    Interface first = Iface(dev, area, "10.1.0.1");
    first.Mask = "255.255.255.252";
    first.PeerID = "10.9.9.9";
    first.PeerSystemID = "0000.0000.0001";
    first.IfIndex = 7;
    // The upsert writes the ID and both sighting times back into the record. For a new row the two
    // times are equal.
    ASSERT_TRUE(store_->UpsertInterface(bg_, first));
    ASSERT_FALSE(first.ID.empty());
    EXPECT_EQ(first.FirstSeen, first.LastSeen);
    // Changes only the stored row. The record keeps its times from before the shift, which the
    // FirstSeen check below relies on.
    AgeInterface(first.ID);

    struct Case {
      const char* name;
      std::string mask, peer, psid;
      std::optional<int> if_index;
      std::string want_mask, want_peer, want_psid;
      std::optional<int> want_if_index;
    };
    // The cases run in order on one row, and each starts from what the one before left. The second
    // still finds the first mask and system ID because the first case kept them, and the third
    // replaces everything, so moving it up would break the others.
    const Case cases[] = {
        {"empty values keep mask, system ID and ifIndex; the peer is cleared", "", "", "",
         std::nullopt, "255.255.255.252", "", "0000.0000.0001", 7},
        {"ifIndex 0 counts as none", "", "10.9.9.8", "", 0, "255.255.255.252", "10.9.9.8",
         "0000.0000.0001", 7},
        {"new values replace", "255.255.255.0", "10.9.9.7", "0000.0000.0002", 9, "255.255.255.0",
         "10.9.9.7", "0000.0000.0002", 9},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Same device, area and address, so this must refresh the existing row. The cost changes
      // from 10 to 20 to show that the write took place.
      Interface again = Iface(dev, area, "10.1.0.1", 20);
      again.Mask = c.mask;
      again.PeerID = c.peer;
      again.PeerSystemID = c.psid;
      again.IfIndex = c.if_index;
      if (batch) {
        // The neighbour is new in the first case and already stored in the later ones. The IDs
        // must reach the right record in both a mixed and an all-refresh batch.
        Interface beside = Iface(dev, area, "10.1.9.9", 5);
        Interface* list[] = {&again, &beside};
        auto st = store_->UpsertInterfacesBatch(bg_, list);
        ASSERT_TRUE(st) << st.error().message();
      } else {
        ASSERT_TRUE(store_->UpsertInterface(bg_, again));
      }
      EXPECT_EQ(again.ID, first.ID);
      // The record in `first` predates the ageing, so the stored first sighting is exactly one
      // hour earlier. A refresh that restarted it would return the current time.
      EXPECT_EQ(again.FirstSeen, first.FirstSeen - 1h);
      EXPECT_GT(again.LastSeen, again.FirstSeen);
      Interface s = Stored(first.ID);
      EXPECT_EQ(s.Mask, c.want_mask);
      EXPECT_EQ(s.PeerID, c.want_peer);
      EXPECT_EQ(s.PeerSystemID, c.want_psid);
      EXPECT_EQ(s.IfIndex, c.want_if_index);
      EXPECT_EQ(s.Cost, 20);
      EXPECT_EQ(s.Source, "ospf");
    }
  }
}

TEST_F(InterfacesTest, UpsertErrorsLeaveTheRecordAndTableUnchanged) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  // An empty area is accepted and stored as no area. This row is the one that the last case below
  // collides with.
  Interface null_area = Iface(dev, "", "10.1.1.1");
  ASSERT_TRUE(store_->UpsertInterface(bg_, null_area));

  struct Case {
    const char* name;
    Interface in;
    Code code;
  };
  // The first three are refused because of their values: no address, an octet above 255, and a
  // malformed system ID. The last has valid values but repeats the seeded row, and has an error
  // code of its own so that callers can tell it apart.
  const Case cases[] = {
      {"empty address", Iface(dev, area, ""), Code::kInternal},
      {"not an address", Iface(dev, area, "10.1.1.300"), Code::kInternal},
      {"bad peer system ID", [&] {
         auto i = Iface(dev, area, "10.1.1.2");
         i.PeerSystemID = "not-a-system-id";
         return i;
       }(),
       Code::kInternal},
      // Area-less rows never merge: the second one meets the area-less unique index.
      {"area-less address again", Iface(dev, "", "10.1.1.1"), Code::kDuplicate},
  };
  // Taken by copy because the upsert writes into its argument and the table is const. Each case
  // also starts with an empty ID, which the check below needs.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store_->UpsertInterface(bg_, c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.code) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with("upsert interface: ")) << st.error().message();
    EXPECT_TRUE(c.in.ID.empty());
  }
  // Only the row seeded at the start remains, so no failed upsert left anything behind.
  EXPECT_EQ(Count("device_id = $1::uuid", Args(dev)), 1);
}

// ---- UpsertInterfacesBatch ----

TEST_F(InterfacesTest, BatchChunksAtTheParameterBudgetAndMapsByOrdinal) {
  struct Case {
    int n;
    std::vector<int64_t> statements;
  };
  // The second member lists the rows expected in each statement. One statement takes up to 7281
  // rows, so 7282 are split into 7281 and 1. An empty batch succeeds without writing a row.
  const Case cases[] = {{0, {}}, {1, {1}}, {5, {5}}, {7282, {7281, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string area = NewArea();
    const std::string dev = NewDevice();
    std::vector<Interface> in;
    for (int k = 0; k < c.n; ++k) {
      // Spreads k over the octets to give each row its own address: k = 7281 becomes
      // 10.100.28.113. The cost is k as well, so a row paired with the wrong record shows up by
      // its cost.
      in.push_back(Iface(dev, area, fmt::format("10.{}.{}.{}", 100 + k / 65536, (k / 256) % 256, k % 256), k));
    }
    auto refs = Refs(in);
    ASSERT_TRUE(store_->UpsertInterfacesBatch(bg_, refs));
    EXPECT_EQ(RowsPerStatement("interface", area), c.statements);
    // With no input there is nothing to pair, and the empty statement list was already checked.
    if (c.n == 0) continue;
    auto stored = store_->ListInterfacesByArea(bg_, area);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), in.size());
    // Pairs rows by address because the list comes back in its own order, not that of the input.
    // The pointers lead into `stored`, which lives to the end of this round.
    std::map<std::string, const Interface*> by_ip;
    for (const auto& s : *stored) by_ip[s.IPAddress] = &s;
    for (const auto& i : in) {
      // operator[] yields a null pointer for an address that was not stored, and the next line
      // catches it before it is used.
      const Interface* s = by_ip[i.IPAddress];
      ASSERT_NE(s, nullptr);
      // Crosses from the first statement into the second for the largest case, so the last record
      // must get the ID of its own row and not one counted from the start of its chunk.
      ASSERT_EQ(i.ID, s->ID) << i.IPAddress;
      ASSERT_EQ(i.FirstSeen, s->FirstSeen);
      ASSERT_EQ(i.LastSeen, s->LastSeen);
      ASSERT_EQ(s->Cost, i.Cost);
    }
  }
}

TEST_F(InterfacesTest, BatchRefreshKeepsIDsAndHandlesAreasAndRepeats) {
  const std::string a1 = NewArea();
  const std::string a2 = NewArea();
  const std::string dev = NewDevice();
  // One device and address in two areas: two rows, each mapped to its own input.
  std::vector<Interface> in = {Iface(dev, a1, "10.2.0.1", 1), Iface(dev, a2, "10.2.0.1", 2),
                               Iface(dev, a1, "10.2.0.5", 3)};
  in[0].Mask = "255.255.255.252";
  auto refs = Refs(in);
  ASSERT_TRUE(store_->UpsertInterfacesBatch(bg_, refs));
  // The area is part of a row's identity: the same device and address in two areas must not merge.
  EXPECT_NE(in[0].ID, in[1].ID);
  EXPECT_EQ(Stored(in[0].ID).AreaID, a1);
  EXPECT_EQ(Stored(in[1].ID).AreaID, a2);
  EXPECT_EQ(Stored(in[1].ID).Cost, 2);
  // All three stored rows go back by an hour, while the records in `in` keep their earlier times.
  for (auto& i : in) AgeInterface(i.ID);

  // The same rows again, in another order, without a mask.
  std::vector<Interface> again = {Iface(dev, a1, "10.2.0.5", 30), Iface(dev, a1, "10.2.0.1", 10),
                                  Iface(dev, a2, "10.2.0.1", 20)};
  auto refs2 = Refs(again);
  ASSERT_TRUE(store_->UpsertInterfacesBatch(bg_, refs2));
  // The second batch is a rotation of the first: its entries 0, 1 and 2 are the old 2, 0 and 1.
  // IDs assigned in table order or in the earlier order would land on the wrong records.
  EXPECT_EQ(again[0].ID, in[2].ID);
  EXPECT_EQ(again[1].ID, in[0].ID);
  EXPECT_EQ(again[2].ID, in[1].ID);
  EXPECT_EQ(again[1].FirstSeen, in[0].FirstSeen - 1h);
  EXPECT_GT(again[1].LastSeen, again[1].FirstSeen);
  // The second batch carried no mask, so the stored one stays, while the cost is replaced.
  EXPECT_EQ(Stored(in[0].ID).Mask, "255.255.255.252");
  EXPECT_EQ(Stored(in[0].ID).Cost, 10);

  // Two inputs with one key make the statement fail and no record gets an ID.
  std::vector<Interface> repeated = {Iface(dev, a1, "10.2.0.9"), Iface(dev, a1, "10.2.0.9")};
  auto refs3 = Refs(repeated);
  auto st = store_->UpsertInterfacesBatch(bg_, refs3);
  ASSERT_FALSE(st);
  // The error carries an SQL state, which means the database refused the statement.
  EXPECT_FALSE(SQLState(st.error()).empty()) << st.error().message();
  EXPECT_TRUE(repeated[0].ID.empty());
  EXPECT_TRUE(repeated[1].ID.empty());
  // Still the three rows from before: the failed batch wrote neither of its two inputs.
  EXPECT_EQ(Count("device_id = $1::uuid", Args(dev)), 3);
}

// A touch renews last_seen and updated_at of rows carried again unchanged, with the
// times a refreshing upsert in the same transaction gives, leaves every other column,
// and reports the rows that are gone instead of writing them.
TEST_F(InterfacesTest, TouchRenewsTheSightingOnly) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  std::vector<Interface> in = {Iface(dev, area, "10.3.0.1", 5), Iface(dev, area, "10.3.0.5", 6),
                               Iface(dev, area, "10.3.0.9", 7)};
  // Only the first row gets a mask, a peer and a system ID, so the touch is checked on a row with
  // these values and on one without.
  in[0].Mask = "255.255.255.252";
  in[0].PeerID = "10.9.9.1";
  in[0].PeerSystemID = "0000.0000.0002";
  auto refs = Refs(in);
  ASSERT_TRUE(store_->UpsertInterfacesBatch(bg_, refs));
  for (auto& i : in) AgeInterface(i.ID, 60);
  // These copies are taken after the ageing and before the touch, so they hold the exact values
  // the touch has to keep or exceed.
  const Interface before0 = Stored(in[0].ID), before1 = Stored(in[1].ID);
  const Time updated_before = UpdatedAt(in[0].ID);
  // Removes the row behind the caller's back. Its record still has the old ID, as when another
  // process deletes a row between two polls.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM interface WHERE id = $1::uuid", Args(in[2].ID)));

  std::vector<Interface*> gone;
  Interface upserted = Iface(dev, area, "10.3.0.13", 8);
  // The touch and an ordinary upsert share one transaction so that their times can be compared for
  // equality. In two transactions they would differ.
  ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    auto got = tx.TouchInterfaces(bg_, refs);
    if (!got) return Fail(got.error());
    gone = *got;
    return tx.UpsertInterface(bg_, upserted);
  }));
  ASSERT_EQ(gone.size(), 1u);
  // The result holds the caller's own pointers, so the caller can pass exactly these records to an
  // upsert.
  EXPECT_EQ(gone[0], refs[2]);
  EXPECT_EQ(Count("id = $1::uuid", Args(in[2].ID)), 0) << "a gone row is not written back";
  for (const Interface* was : {&before0, &before1}) {
    Interface got = Stored(was->ID);
    EXPECT_EQ(got.IPAddress, was->IPAddress);
    EXPECT_EQ(got.Mask, was->Mask);
    EXPECT_EQ(got.PeerID, was->PeerID);
    EXPECT_EQ(got.PeerSystemID, was->PeerSystemID);
    EXPECT_EQ(got.Cost, was->Cost);
    EXPECT_EQ(got.LinkType, was->LinkType);
    EXPECT_EQ(got.IfIndex, was->IfIndex);
    EXPECT_EQ(got.FirstSeen, was->FirstSeen);
    EXPECT_GT(got.LastSeen, was->LastSeen);
    EXPECT_EQ(got.LastSeen, upserted.LastSeen) << "the transaction's time, as an upsert gives";
    EXPECT_EQ(UpdatedAt(was->ID), upserted.LastSeen);
  }
  EXPECT_GT(UpdatedAt(in[0].ID), updated_before);
  EXPECT_EQ(in[0].LastSeen, upserted.LastSeen) << "the record receives the times";
  // The record held the time from before the ageing. Matching the aged value shows that the touch
  // copies the stored first sighting back too.
  EXPECT_EQ(in[0].FirstSeen, before0.FirstSeen);
  // Touching nothing is a success with nothing gone.
  auto none = store_->TouchInterfaces(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- UpsertInterfaceByIfIndex ----

TEST_F(InterfacesTest, ByIfIndexCases) {
  struct Row {
    std::string ip;
    std::optional<int> if_index;
    std::string if_name;
  };
  struct Case {
    const char* name;
    std::vector<Row> before;  // rows of the area before the call
    std::string ip;           // incoming address
    int if_index;
    int want_row;  // index into `before` whose ID comes back, -1 for a new row
    std::string want_ip;
    std::map<std::string, std::optional<int>> want;  // address -> ifIndex afterwards
  };
  // An incoming port can meet a row through its address or through its ifIndex. If one row has the
  // address, that row wins and takes the ifIndex from any other. If only the ifIndex matches, the
  // row is renumbered, unless it has a name, in which case it keeps its address. The remaining
  // cases cover a new port and ifIndex 0, which is stored here although the plain upsert counts it
  // as none.
  const Case cases[] = {
      {"new port", {}, "10.3.0.1", 4, -1, "10.3.0.1", {{"10.3.0.1", 4}}},
      {"refresh of the same port", {{"10.3.0.1", 4, ""}}, "10.3.0.1", 4, 0, "10.3.0.1",
       {{"10.3.0.1", 4}}},
      {"the address is held without ifIndex: the row takes it", {{"10.3.0.1", std::nullopt, ""}},
       "10.3.0.1", 4, 0, "10.3.0.1", {{"10.3.0.1", 4}}},
      {"another row holds the ifIndex: it moves to the row with the address",
       {{"10.3.0.1", std::nullopt, ""}, {"10.3.0.2", 4, ""}}, "10.3.0.1", 4, 0, "10.3.0.1",
       {{"10.3.0.1", 4}, {"10.3.0.2", std::nullopt}}},
      {"a protocol renumbers a port without a name", {{"10.3.0.2", 4, ""}}, "10.3.0.1", 4, 0,
       "10.3.0.1", {{"10.3.0.1", 4}}},
      {"a port named by SNMP keeps its address", {{"10.3.0.2", 4, "ge-0/0/1"}}, "10.3.0.1", 4, 0,
       "10.3.0.2", {{"10.3.0.2", 4}}},
      {"ifIndex 0 is stored as 0", {}, "10.3.0.1", 0, -1, "10.3.0.1", {{"10.3.0.1", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string area = NewArea();
    const std::string dev = NewDevice();
    std::vector<std::string> ids;
    // `ids` grows in step with `before`, so want_row can be used as an index into it.
    for (const auto& r : c.before) {
      auto i = Iface(dev, area, r.ip);
      i.IfIndex = r.if_index;
      ASSERT_TRUE(store_->UpsertInterface(bg_, i));
      if (!r.if_name.empty()) {
        ASSERT_TRUE(store_->Exec(bg_, "UPDATE interface SET if_name = $2 WHERE id = $1::uuid",
                                 Args(i.ID, r.if_name)));
      }
      // Ageing separates the two outcomes: a reused row has a first sighting older than its last
      // one, while in a new row they are equal.
      AgeInterface(i.ID);
      ids.push_back(i.ID);
    }
    Interface in = Iface(dev, area, c.ip, 15);
    // The source, cost and IPv6 address differ from what the earlier rows hold, so finding them
    // afterwards proves the row was refreshed, even where its address was kept.
    in.IfIndex = c.if_index;
    in.Source = "ospfv3";
    in.IPv6Address = "2001:db8::1";
    in.IPv6PrefixLen = 64;
    auto st = store_->UpsertInterfaceByIfIndex(bg_, in);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(in.ID.empty());
    // For a new row (-1) there is no earlier ID to compare with, and the non-empty ID above is all
    // that can be asked.
    if (c.want_row >= 0) {
      EXPECT_EQ(in.ID, ids[c.want_row]);
      EXPECT_LT(in.FirstSeen, in.LastSeen) << "first_seen kept";
    }
    Interface s = Stored(in.ID);
    EXPECT_EQ(s.IPAddress, c.want_ip);
    EXPECT_EQ(s.Source, "ospfv3");
    EXPECT_EQ(s.IPv6Address, "2001:db8::1");
    EXPECT_EQ(s.IPv6PrefixLen, 64);
    EXPECT_EQ(s.Cost, 15);
    auto all = store_->ListInterfacesByArea(bg_, area);
    ASSERT_TRUE(all);
    std::map<std::string, std::optional<int>> got;
    for (const auto& i : *all) got[i.IPAddress] = i.IfIndex;
    // Comparing every row of the area also catches a leftover or an extra one, such as a second
    // row for the renumbered port.
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(InterfacesTest, ByIfIndexRecoveryLeavesTheCallersTransactionUsable) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  // One row holds the address and the other holds the ifIndex, so the incoming record cannot be
  // written without a conflict with one of them.
  auto a = Iface(dev, area, "10.4.0.1");
  auto b = Iface(dev, area, "10.4.0.2");
  b.IfIndex = 9;
  ASSERT_TRUE(store_->UpsertInterface(bg_, a));
  ASSERT_TRUE(store_->UpsertInterface(bg_, b));
  Interface in = Iface(dev, area, "10.4.0.1");
  in.IfIndex = 9;
  Interface after = Iface(dev, area, "10.4.0.3");
  // PostgreSQL rejects further statements in a transaction after an error until it is rolled back,
  // at least to a savepoint. The second upsert succeeds only if the conflict was resolved without
  // leaving the transaction in that state.
  auto st = store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    if (auto r = tx.UpsertInterfaceByIfIndex(bg_, in); !r) return r;
    // The conflict was absorbed: later statements of the transaction still run.
    return tx.UpsertInterface(bg_, after);
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(in.ID, a.ID);
  EXPECT_EQ(Stored(a.ID).IfIndex, 9);
  // The losing row stays in the table and gives up only its ifIndex, so the count below is three:
  // both earlier rows and the one added last.
  EXPECT_EQ(Stored(b.ID).IfIndex, std::nullopt);
  EXPECT_FALSE(after.ID.empty());
  EXPECT_EQ(Count("device_id = $1::uuid", Args(dev)), 3);

  // Any other failure is returned and the caller's transaction rolls back.
  Interface bad = Iface(dev, area, "10.4.0.4");
  bad.IfIndex = 1;
  // A source the table does not accept. This is no conflict over an address or ifIndex, so the
  // recovery must not swallow it.
  bad.Source = "rip";
  auto failed = store_->UpsertInterfaceByIfIndex(bg_, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Code::kInternal);
  EXPECT_TRUE(failed.error().message().starts_with("upsert interface by ifindex: "))
      << failed.error().message();
  EXPECT_TRUE(bad.ID.empty());
}

// ---- narrow updates ----

TEST_F(InterfacesTest, TouchFillsAnEmptyAddressOnlyWhenFree) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  auto taken = Iface(dev, area, "10.5.0.1");
  auto empty1 = Iface(dev, area, "10.5.0.2");
  auto empty2 = Iface(dev, area, "10.5.0.3");
  for (auto* i : {&taken, &empty1, &empty2}) ASSERT_TRUE(store_->UpsertInterface(bg_, *i));
  // The rows are created with an address and then cleared, because an upsert without one is
  // refused.
  for (auto* i : {&empty1, &empty2}) ASSERT_TRUE(store_->ClearInterfaceIPByID(bg_, i->ID));

  struct Case {
    const char* name;
    std::string id, address, want;
  };
  // Order matters here: the first case must leave the row empty so that the second has something
  // to fill.
  const Case cases[] = {
      {"another row has the address", empty1.ID, "10.5.0.1", ""},
      {"free address fills", empty1.ID, "10.5.0.9", "10.5.0.9"},
      {"an address is never replaced", taken.ID, "10.5.0.8", "10.5.0.1"},
      {"empty address leaves it empty", empty2.ID, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgeInterface(c.id);
    // The empty texts stand for mask, link type and peer, and the address comes between the last
    // two. The cost is written in every case, even when the address is turned down.
    ASSERT_TRUE(store_->TouchInterfaceLastSeen(bg_, c.id, 42, "", "", c.address, ""));
    Interface s = Stored(c.id);
    EXPECT_EQ(s.IPAddress, c.want);
    EXPECT_EQ(s.Cost, 42);
    EXPECT_EQ(s.LinkType, "point-to-point") << "an empty link type keeps the stored one";
    EXPECT_GT(s.LastSeen, s.FirstSeen);
  }
  // The opposite of the cases above: values that are given replace the stored mask, link type and
  // peer.
  ASSERT_TRUE(store_->TouchInterfaceLastSeen(bg_, taken.ID, 1, "255.255.255.0", "transit",
                                             "", "10.9.0.1"));
  Interface s = Stored(taken.ID);
  EXPECT_EQ(s.Mask, "255.255.255.0");
  EXPECT_EQ(s.LinkType, "transit");
  EXPECT_EQ(s.PeerID, "10.9.0.1");
}

TEST_F(InterfacesTest, EnrichmentWritesOnlyRealChanges) {
  const std::string a1 = NewArea();
  const std::string a2 = NewArea();
  const std::string dev = NewDevice();
  auto i1 = Iface(dev, a1, "10.6.0.1");
  auto i2 = Iface(dev, a2, "10.6.0.1");
  // The same port appears in two areas as two rows with one ifIndex, so an update by device and
  // ifIndex has to reach both.
  i1.IfIndex = 3;
  i2.IfIndex = 3;
  ASSERT_TRUE(store_->UpsertInterface(bg_, i1));
  ASSERT_TRUE(store_->UpsertInterface(bg_, i2));

  ASSERT_TRUE(store_->UpdateInterfaceSNMP(bg_, dev, 3, "ge-0/0/3", "uplink", "core", 10000, 0));
  for (const auto& id : {i1.ID, i2.ID}) {
    Interface s = Stored(id);
    EXPECT_EQ(s.IfName, "ge-0/0/3");
    EXPECT_EQ(s.SpeedMbps, 10000);
    EXPECT_EQ(s.IfMtu, std::nullopt) << "an MTU of 0 is stored as none";
  }
  // The same facts again: the rows stay untouched.
  AgeInterface(i1.ID);
  // Read after the ageing. If the next call wrote the row, even with equal values, updated_at
  // would jump to the present and the comparison would fail.
  const Time before = UpdatedAt(i1.ID);
  ASSERT_TRUE(store_->UpdateInterfaceSNMP(bg_, dev, 3, "ge-0/0/3", "uplink", "core", 10000, 0));
  EXPECT_EQ(UpdatedAt(i1.ID), before);
  // Only the MTU differs from the stored facts, and one difference is enough to cause a write.
  ASSERT_TRUE(store_->UpdateInterfaceSNMP(bg_, dev, 3, "ge-0/0/3", "uplink", "core", 10000, 9000));
  EXPECT_GT(UpdatedAt(i1.ID), before);
  EXPECT_EQ(Stored(i1.ID).IfMtu, 9000);

  ASSERT_TRUE(store_->UpdateInterfaceOSPFTimers(bg_, i1.ID, 10, std::nullopt, "md5", "p2p"));
  Interface t = Stored(i1.ID);
  EXPECT_EQ(t.OSPFHelloInterval, 10);
  EXPECT_EQ(t.OSPFDeadInterval, std::nullopt);
  EXPECT_EQ(t.OSPFAuthType, "md5");
  AgeInterface(i1.ID);
  const Time timers = UpdatedAt(i1.ID);
  // The dead interval is missing both in the call and in the row. A plain SQL comparison of two
  // NULLs is not true, so this shows that two missing values count as equal and cause no write.
  ASSERT_TRUE(store_->UpdateInterfaceOSPFTimers(bg_, i1.ID, 10, std::nullopt, "md5", "p2p"));
  EXPECT_EQ(UpdatedAt(i1.ID), timers);

  // The DNS name lands on every row with the address, only when it differs.
  ASSERT_TRUE(store_->UpdateInterfaceDNSName(bg_, "10.6.0.1", "r1-ge3.example.net"));
  EXPECT_EQ(Stored(i1.ID).DNSName, "r1-ge3.example.net");
  EXPECT_EQ(Stored(i2.ID).DNSName, "r1-ge3.example.net");
  AgeInterface(i2.ID);
  // Uses the second row, since the name is written by address and must be skipped for each row
  // that already has it.
  const Time dns = UpdatedAt(i2.ID);
  ASSERT_TRUE(store_->UpdateInterfaceDNSName(bg_, "10.6.0.1", "r1-ge3.example.net"));
  EXPECT_EQ(UpdatedAt(i2.ID), dns);

  auto bad = store_->UpdateInterfaceSNMP(bg_, "not-a-uuid", 3, "", "", "", 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInternal);
  EXPECT_TRUE(bad.error().message().starts_with("update interface snmp: "));
}

TEST_F(InterfacesTest, IfIndexBindingMovesItFromCompetitors) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  auto a = Iface(dev, area, "10.7.0.1");
  auto b = Iface(dev, area, "10.7.0.2");
  b.IfIndex = 5;
  ASSERT_TRUE(store_->UpsertInterface(bg_, a));
  ASSERT_TRUE(store_->UpsertInterface(bg_, b));

  // Names the row by device and address. The ifIndex is released by its holder before or as it is
  // bound here, because both rows are in the same area and only one may have it.
  ASSERT_TRUE(store_->SetInterfaceIfIndex(bg_, dev, "10.7.0.1", 5));
  EXPECT_EQ(Stored(a.ID).IfIndex, 5);
  EXPECT_EQ(Stored(b.ID).IfIndex, std::nullopt);

  // The same move in the other direction, with the row named by its ID.
  ASSERT_TRUE(store_->SetInterfaceIfIndexByID(bg_, b.ID, 5));
  EXPECT_EQ(Stored(b.ID).IfIndex, 5);
  EXPECT_EQ(Stored(a.ID).IfIndex, std::nullopt);

  auto bad = store_->SetInterfaceIfIndex(bg_, dev, "", 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("set interface if_index: "));
  // The failed call must not have taken the ifIndex from its holder: a release without the new
  // binding would leave the port without a row.
  EXPECT_EQ(Stored(b.ID).IfIndex, 5);
}

TEST_F(InterfacesTest, AddressSettersByID) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  auto i = Iface(dev, area, "10.8.0.1");
  i.Mask = "255.255.255.0";
  ASSERT_TRUE(store_->UpsertInterface(bg_, i));

  // An empty mask means "not known" and leaves the stored mask alone.
  ASSERT_TRUE(store_->UpdateInterfaceIPByID(bg_, i.ID, "10.8.0.2", ""));
  EXPECT_EQ(Stored(i.ID).IPAddress, "10.8.0.2");
  EXPECT_EQ(Stored(i.ID).Mask, "255.255.255.0");
  ASSERT_TRUE(store_->UpdateInterfaceIPByID(bg_, i.ID, "10.8.0.3", "255.255.255.252"));
  EXPECT_EQ(Stored(i.ID).Mask, "255.255.255.252");
  EXPECT_EQ(One("SELECT prefix_length::text FROM interface WHERE id = $1::uuid", Args(i.ID)), "30");

  ASSERT_TRUE(store_->UpdateInterfaceIPv6ByID(bg_, i.ID, "2001:db8::8", 64));
  // An empty address with no prefix length changes nothing, so this call cannot be used to clear
  // the IPv6 address.
  ASSERT_TRUE(store_->UpdateInterfaceIPv6ByID(bg_, i.ID, "", std::nullopt));
  EXPECT_EQ(Stored(i.ID).IPv6Address, "2001:db8::8");
  EXPECT_EQ(Stored(i.ID).IPv6PrefixLen, 64);
  auto v4 = store_->UpdateInterfaceIPv6ByID(bg_, i.ID, "10.8.0.9", std::nullopt);
  ASSERT_FALSE(v4) << "the IPv6 column takes only IPv6 addresses";
  EXPECT_EQ(v4.error().code(), Code::kInternal);

  ASSERT_TRUE(store_->ClearInterfaceIPByID(bg_, i.ID));
  // Stored still finds the row by its ID, so clearing removes the address and not the interface.
  EXPECT_EQ(Stored(i.ID).IPAddress, "");
}

// ---- BGP peering rows ----

TEST_F(InterfacesTest, BGPInterfaces) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  auto igp = Iface(dev, area, "10.9.0.1");
  ASSERT_TRUE(store_->UpsertInterface(bg_, igp));

  Interface owned;
  owned.DeviceID = dev;
  owned.IPAddress = "10.9.0.1";
  // Success with an empty ID is how this call reports that it wrote nothing. Callers must check
  // the ID before they use it.
  ASSERT_TRUE(store_->UpsertBGPInterface(bg_, owned));
  EXPECT_TRUE(owned.ID.empty()) << "an IGP row already owns the address";
  EXPECT_EQ(Count("device_id = $1::uuid", Args(dev)), 1);

  Interface v4;
  v4.DeviceID = dev;
  v4.IPAddress = "192.0.2.1";
  v4.IfIndex = 12;
  v4.IfName = "xe-0/0/0";
  ASSERT_TRUE(store_->UpsertBGPInterface(bg_, v4));
  ASSERT_FALSE(v4.ID.empty());
  Interface s = Stored(v4.ID);
  EXPECT_EQ(s.Source, "bgp");
  EXPECT_EQ(s.LinkType, "bgp");
  // A BGP row has no area. Its source and link type are set by the store, as the record named
  // neither.
  EXPECT_EQ(s.AreaID, "");
  EXPECT_EQ(s.IfName, "xe-0/0/0");

  // A refresh without names keeps them.
  Interface again;
  again.DeviceID = dev;
  again.IPAddress = "192.0.2.1";
  again.SpeedMbps = 1000;
  ASSERT_TRUE(store_->UpsertBGPInterface(bg_, again));
  // Found by device and address, without an ifIndex in the record. The speed is new and gets
  // written, while the missing name leaves the stored one.
  EXPECT_EQ(again.ID, v4.ID);
  EXPECT_EQ(Stored(v4.ID).IfName, "xe-0/0/0");
  EXPECT_EQ(Stored(v4.ID).SpeedMbps, 1000);

  // An IPv6 peering address joins the BGP row of the same port.
  Interface v6;
  v6.DeviceID = dev;
  v6.IPAddress = "2001:db8:1::1";
  v6.IfIndex = 12;
  ASSERT_TRUE(store_->UpsertBGPInterface(bg_, v6));
  // The shared ifIndex 12 connects the two records. The address goes into the row's IPv6 column
  // and the IPv4 address stays where it is.
  EXPECT_EQ(v6.ID, v4.ID);
  EXPECT_EQ(Stored(v4.ID).IPv6Address, "2001:db8:1::1");
  // A second IPv6 address finds no free column and gets a row of its own.
  Interface v6b;
  v6b.DeviceID = dev;
  v6b.IPAddress = "2001:db8:1::2";
  ASSERT_TRUE(store_->UpsertBGPInterface(bg_, v6b));
  EXPECT_NE(v6b.ID, v4.ID);
  // In a row of its own, the IPv6 address is stored in the main address column.
  EXPECT_EQ(Stored(v6b.ID).IPAddress, "2001:db8:1::2");
}

// ---- sweeps and deletion ----

TEST_F(InterfacesTest, Sweeps) {
  const std::string instance = NewInstance("ospfv2");
  const std::string a1 = NewAreaIn(instance, "0.0.0.1");
  const std::string a2 = NewAreaIn(instance, "0.0.0.2");
  const std::string dev = NewDevice();
  const std::string peer = NewDevice();

  // Three kinds of row for the first sweep: old without an ifIndex, old with one, and fresh. The
  // fresh row stays on this device for the whole test, so the later counts also show that it is
  // left alone.
  auto plain_old = Iface(dev, a1, "10.10.0.1");
  auto snmp_old = Iface(dev, a1, "10.10.0.2");
  snmp_old.IfIndex = 2;
  auto fresh = Iface(dev, a1, "10.10.0.3");
  for (auto* i : {&plain_old, &snmp_old, &fresh}) ASSERT_TRUE(store_->UpsertInterface(bg_, *i));
  AgeInterface(plain_old.ID, 7200);
  AgeInterface(snmp_old.ID, 7200);
  const Time now = Now();
  // Protocol-only rows older than an hour go, SNMP-bound rows only after a day.
  auto removed = store_->RemoveStaleInterfaces(bg_, dev, a1, now - 1h, now - 24h);
  // The first cutoff applies to rows without an ifIndex, the second to rows with one. Both aged
  // rows are two hours old: past the first cutoff of one hour, but well within the second of 24
  // hours.
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1);
  EXPECT_TRUE(Exists("interface", snmp_old.ID));
  EXPECT_FALSE(Exists("interface", plain_old.ID));
  // With the second cutoff also at one hour, the row with an ifIndex is old enough to go.
  removed = store_->RemoveStaleInterfaces(bg_, dev, a1, now - 1h, now - 1h);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(Exists("interface", snmp_old.ID));

  // The several-device form: counts per device, other devices and areas untouched.
  {
    auto mine = Iface(dev, a1, "10.10.5.1");
    auto theirs = Iface(peer, a1, "10.10.5.2");
    auto theirs_kept = Iface(peer, a1, "10.10.5.3");
    auto other_area = Iface(peer, a2, "10.10.5.4");
    for (auto* i : {&mine, &theirs, &theirs_kept, &other_area}) ASSERT_TRUE(store_->UpsertInterface(bg_, *i));
    // The row named theirs_kept is left out and stays fresh. The row in the other area is aged as
    // well, so only its area can save it.
    for (auto* i : {&mine, &theirs, &other_area}) AgeInterface(i->ID, 7200);
    const Time at = Now();
    auto per_device = store_->RemoveStaleInterfacesOfDevices(bg_, {dev, peer}, a1, at - 1h, at - 24h);
    ASSERT_TRUE(per_device) << per_device.error().message();
    // One row per device: the fresh row of each is not counted, and neither is the old one in a2.
    EXPECT_EQ(*per_device, (std::unordered_map<std::string, int64_t>{{dev, 1}, {peer, 1}}));
    EXPECT_TRUE(Exists("interface", theirs_kept.ID));
    EXPECT_TRUE(Exists("interface", other_area.ID));
    // With no devices given nothing is removed, even though the cutoffs would take every row of
    // the area.
    auto none = store_->RemoveStaleInterfacesOfDevices(bg_, {}, a1, at, at);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto bad = store_->RemoveStaleInterfacesOfDevices(bg_, {"not-a-uuid"}, a1, at, at);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("remove stale interfaces: ")) << bad.error().message();
  }

  // A port that moved from area 1 to area 2: the old row goes unless a link names it.
  auto moved_old = Iface(dev, a1, "10.10.1.1");
  moved_old.IfIndex = 7;
  auto moved_new = Iface(dev, a2, "10.10.1.1");
  moved_new.IfIndex = 7;
  auto linked_old = Iface(dev, a1, "10.10.2.1");
  linked_old.IfIndex = 8;
  auto linked_new = Iface(dev, a2, "10.10.2.1");
  linked_new.IfIndex = 8;
  for (auto* i : {&moved_old, &moved_new, &linked_old, &linked_new})
    ASSERT_TRUE(store_->UpsertInterface(bg_, *i));
  // Only the rows in the old area are aged. The rows in a2 are newer than the cutoff of 30
  // minutes, which marks them as the port's current place.
  AgeInterface(moved_old.ID, 7200);
  AgeInterface(linked_old.ID, 7200);
  // Inserted with direct SQL because the test needs just a reference to the old row. The ID is
  // kept to check later that the link survives.
  const std::string link = One(
      "INSERT INTO link (source_device_id, destination_device_id, link_type, area_id, "
      "source_interface_id) VALUES ($1::uuid, $2::uuid, 'point-to-point', $3::uuid, $4::uuid) "
      "RETURNING id::text",
      Args(dev, peer, a1, linked_old.ID));
  removed = store_->RemoveSupersededInterfaces(bg_, Now() - 30min);
  ASSERT_TRUE(removed) << removed.error().message();
  // This sweep takes no device or area, so it can also remove rows that other tests left. Only a
  // lower bound is certain, and the rows of this test are checked one by one.
  EXPECT_GE(*removed, 1);
  EXPECT_FALSE(Exists("interface", moved_old.ID));
  EXPECT_TRUE(Exists("interface", moved_new.ID));
  EXPECT_TRUE(Exists("interface", linked_old.ID)) << "a link still uses it";

  // Deleting an interface that a link names clears the link's reference.
  ASSERT_TRUE(store_->DeleteInterfaceByID(bg_, linked_old.ID));
  ASSERT_TRUE(store_->DeleteInterfaceByID(bg_, linked_old.ID)) << "a missing row is no error";
  EXPECT_TRUE(Exists("link", link));
  // The NULL is turned into the text 'null' so that it can be read and compared as a string.
  EXPECT_EQ(One("SELECT COALESCE(source_interface_id::text, 'null') FROM link WHERE id = $1::uuid",
                Args(link)),
            "null");

  // IS-IS adjacency rows without an SNMP port.
  auto isis = Iface(dev, a2, "10.10.3.1");
  // Both rows have a peer system ID, which marks them as IS-IS adjacencies. Only the second also
  // has an ifIndex.
  isis.PeerSystemID = "0000.0000.00aa";
  auto isis_bound = Iface(dev, a2, "10.10.3.5");
  isis_bound.PeerSystemID = "0000.0000.00ab";
  isis_bound.IfIndex = 30;
  for (auto* i : {&isis, &isis_bound}) ASSERT_TRUE(store_->UpsertInterface(bg_, *i));
  // There is no cutoff here: a row written a moment ago goes too if it has a peer system ID and no
  // ifIndex. The other rows of this device in a2 have no system ID, so the count stays at one.
  removed = store_->DeleteStaleISISInterfaces(bg_, dev, a2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(Exists("interface", isis.ID));
  EXPECT_TRUE(Exists("interface", isis_bound.ID));
}

TEST_F(InterfacesTest, OrphanBGPRowsGoWhenTheirPeerIsGone) {
  const std::string dev = NewDevice();
  // A peer row needs an autonomous system to refer to, so one is taken from the routing domain of
  // a new BGP instance.
  const std::string as = One(
      "SELECT rd.as_id::text FROM protocol_instance pi "
      "JOIN routing_domain rd ON rd.id = pi.routing_domain_id WHERE pi.id = $1::uuid",
      Args(NewInstance("bgp")));
  Interface with_peer, v6_peer, orphan;
  for (auto* i : {&with_peer, &v6_peer, &orphan}) i->DeviceID = dev;
  with_peer.IPAddress = "192.0.2.10";
  v6_peer.IPAddress = "192.0.2.11";
  orphan.IPAddress = "192.0.2.12";
  for (auto* i : {&with_peer, &v6_peer, &orphan}) ASSERT_TRUE(store_->UpsertBGPInterface(bg_, *i));
  // Gives the second row an IPv6 address beside its IPv4 one. Its peer is stored under the IPv6
  // address only, so the sweep has to compare both address columns to keep the row.
  ASSERT_TRUE(store_->UpdateInterfaceIPv6ByID(bg_, v6_peer.ID, "2001:db8:2::11", std::nullopt));
  for (const char* peer : {"192.0.2.10", "2001:db8:2::11"}) {
    // The address family is derived from the text: only an IPv6 address contains a colon.
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, address_family) "
                             "VALUES ($1::uuid, $2::uuid, $3::inet, 65002, $4)",
                             Args(dev, as, std::string(peer),
                                  std::string(peer).find(':') != std::string::npos ? "ipv6" : "ipv4")));
  }
  // All three rows are aged alike, so age cannot decide between them and only the presence of a
  // peer does.
  for (auto* i : {&with_peer, &v6_peer, &orphan}) AgeInterface(i->ID, 7200);
  auto removed = store_->RemoveOrphanBGPInterfaces(bg_, Now() - 1h);
  ASSERT_TRUE(removed) << removed.error().message();
  // The sweep covers every device, so rows left by other tests may add to the count.
  EXPECT_GE(*removed, 1);
  EXPECT_TRUE(Exists("interface", with_peer.ID));
  EXPECT_TRUE(Exists("interface", v6_peer.ID));
  EXPECT_FALSE(Exists("interface", orphan.ID));
}

}  // namespace
}  // namespace lantix::store::postgres
