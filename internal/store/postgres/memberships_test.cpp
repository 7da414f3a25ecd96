/*
 * Integration tests that run the membership queries against a real PostgreSQL database. Each test
 * builds its own areas and devices through the fixture, calls the store, then checks the result
 * through a second route such as a list call, a row lookup or plain SQL. Rows made this way are
 * committed and can sit beside those of other tests, so checks look for particular IDs instead of
 * exact table contents. Work that would touch every row goes through a transaction that is rolled
 * back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Adds membership helpers to the fixture, which supplies the store, the context and the makers of
// areas, devices and instances.
class MembershipsTest : public RoutesFixture {
 protected:
  // Builds a record in memory only. ID stays empty, so a filled ID later shows that an upsert
  // returned one.
  static DeviceAreaMembership Member(const std::string& device, const std::string& area,
                                     std::string role = "internal", bool no_transit = false) {
    DeviceAreaMembership m;
    m.DeviceID = device;
    m.AreaID = area;
    m.Role = std::move(role);
    m.NoTransit = no_transit;
    return m;
  }

  // Stores one membership and drops its ID. A failed ASSERT here returns from Join alone, so the
  // calling test is marked failed but keeps running.
  void Join(const std::string& device, const std::string& area, const std::string& role = "internal") {
    auto m = Member(device, area, role);
    ASSERT_TRUE(store_->UpsertDeviceAreaMembership(bg_, m));
  }

  // PostgreSQL casts a boolean to the text "true" or "false", hence the string comparison.
  bool L1L2(const std::string& device) {
    return One("SELECT is_isis_l1l2::text FROM device WHERE id = $1::uuid", Args(device)) == "true";
  }

  // Runs `fn` in a transaction that is always rolled back, for checks that touch every
  // row of a table.
  void InRolledBackTx(const std::function<void(Store&)>& fn) {
    // The callback returns a failure even when `fn` succeeds, because an error is what makes
    // WithTx roll back. The cast gives `fn` the PostgreSQL store with its raw Exec and QueryRow.
    auto st = store_->WithTx(bg_, [&](store::Store& tx) -> Status {
      fn(static_cast<Store&>(tx));
      return Fail(Code::kCanceled, "roll back");
    });
    // Comparing the message tells the deliberate failure from a real one, such as a transaction
    // that could not start.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "roll back");
  }
};

// Checks both how a batch is cut into statements and that each returned ID lands in the record at
// the same position.
TEST_F(MembershipsTest, BatchSplitsAtTheParameterBudgetAndMapsIDsByPosition) {
  struct Case {
    int n;
    std::vector<int64_t> statements;
  };
  // PostgreSQL accepts at most 65535 parameters in a statement. With 4 per membership, 65535 / 4
  // gives 16383 rows (65532 parameters), so 16384 records need a second statement for the last
  // one. An empty batch sends none.
  const Case cases[] = {{0, {}}, {1, {1}}, {3, {3}}, {16384, {16383, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string area = NewArea();
    auto devices = NewDevices(c.n);
    ASSERT_EQ(devices.size(), static_cast<size_t>(c.n));
    std::vector<DeviceAreaMembership> ms;
    // Alternating roles make a row paired with its neighbour's ID show up as a role mismatch too.
    for (int i = 0; i < c.n; ++i) ms.push_back(Member(devices[i], area, i % 2 ? "abr" : "internal"));
    // The batch writes IDs through pointers to these records, so `ms` must be complete before this
    // line: growing it later could move the records.
    auto refs = Refs(ms);
    ASSERT_TRUE(store_->UpsertMembershipsBatch(bg_, refs));
    EXPECT_EQ(RowsPerStatement("device_area_membership", area), c.statements);

    auto stored = store_->ListMembershipsByArea(bg_, area);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), ms.size());
    // The list comes back ordered by device ID, not in input order, so rows are matched by device.
    std::map<std::string, const DeviceAreaMembership*> by_device;
    for (const auto& m : *stored) by_device[m.DeviceID] = &m;
    for (const auto& m : ms) {
      // ASSERT stops at the first mismatch; EXPECT could report thousands of them in the largest
      // case.
      ASSERT_EQ(m.ID, by_device[m.DeviceID]->ID) << m.DeviceID;
      ASSERT_EQ(m.Role, by_device[m.DeviceID]->Role);
    }
  }
}

TEST_F(MembershipsTest, ReUpsertKeepsIDAndReplacesRoleAndFlag) {
  std::string area = NewArea();
  std::string d1 = NewDevice();
  std::string d2 = NewDevice();
  std::vector<DeviceAreaMembership> first = {Member(d1, area, "internal"), Member(d2, area, "abr")};
  auto refs = Refs(first);
  ASSERT_TRUE(store_->UpsertMembershipsBatch(bg_, refs));

  // The same two pairs in reverse order: second[0] is d2, which was first[1]. IDs must follow the
  // position in the new batch, not the order in which the rows were first stored.
  std::vector<DeviceAreaMembership> second = {Member(d2, area, "", true), Member(d1, area, "abr+asbr")};
  auto refs2 = Refs(second);
  ASSERT_TRUE(store_->UpsertMembershipsBatch(bg_, refs2));
  EXPECT_EQ(second[0].ID, first[1].ID);
  EXPECT_EQ(second[1].ID, first[0].ID);

  // The single-row path must keep the ID as the batch path does.
  auto m = Member(d1, area, "asbr", true);
  ASSERT_TRUE(store_->UpsertDeviceAreaMembership(bg_, m));
  EXPECT_EQ(m.ID, first[0].ID);

  auto stored = store_->ListMembershipsByArea(bg_, area);
  ASSERT_TRUE(stored);
  std::map<std::string, DeviceAreaMembership> by_device;
  for (const auto& r : *stored) by_device[r.DeviceID] = r;
  EXPECT_EQ(by_device[d1].Role, "asbr");
  EXPECT_TRUE(by_device[d1].NoTransit);
  EXPECT_EQ(by_device[d2].Role, "") << "an empty role is stored as empty";
  EXPECT_TRUE(by_device[d2].NoTransit);
}

// The locked read gives the area's rows as stored (null role as empty, other areas
// left out), and a deletion from another session waits for the reading transaction
// (here until its lock time-out) while a role update does not.
TEST_F(MembershipsTest, LockedReadKeepsTheAreasRowsUntilCommit) {
  std::string area = NewArea();
  std::string other = NewArea();
  std::string d1 = NewDevice(), d2 = NewDevice();
  // d1 also joins the other area, so a read that ignored the area filter would return three rows
  // instead of two.
  std::vector<DeviceAreaMembership> ms = {Member(d1, area, "abr", true), Member(d2, area, ""), Member(d1, other)};
  auto refs = Refs(ms);
  ASSERT_TRUE(store_->UpsertMembershipsBatch(bg_, refs));
  // An upsert stores an empty role as an empty string, so a null role has to be written by plain
  // SQL.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device_area_membership SET role = NULL WHERE id = $1::uuid", Args(ms[1].ID)));

  // Set inside the callback and checked after it, once the outer transaction has ended.
  std::string deleteError;
  bool updated = false;
  auto st = store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    auto got = tx.LockMembershipsOfArea(bg_, area);
    if (!got) return Fail(got.error());
    std::map<std::string, DeviceAreaMembership> by_device;
    for (const auto& m : *got) by_device[m.DeviceID] = m;
    // EXPECT is used here because ASSERT needs a function returning void, and this callback
    // returns a Status.
    EXPECT_EQ(got->size(), 2u);
    EXPECT_EQ(by_device[d1].ID, ms[0].ID);
    EXPECT_EQ(by_device[d1].AreaID, area);
    EXPECT_EQ(by_device[d1].Role, "abr");
    EXPECT_TRUE(by_device[d1].NoTransit);
    EXPECT_EQ(by_device[d2].Role, "");
    EXPECT_FALSE(by_device[d2].NoTransit);
    // Another session, while this transaction holds the rows.
    auto del = store_->WithTx(bg_, [&](store::Store& other_tx) -> Status {
      auto& pg = static_cast<Store&>(other_tx);
      // Without the time-out the test would hang: the deletion waits for the outer transaction,
      // which cannot end until this callback returns. SET LOCAL confines the setting to this
      // transaction.
      if (auto s = pg.Exec(bg_, "SET LOCAL lock_timeout = '200ms'"); !s) return Fail(s.error());
      auto tag = pg.Exec(bg_, "DELETE FROM device_area_membership WHERE id = $1::uuid", Args(ms[0].ID));
      if (!tag) return Fail(tag.error());
      return Ok();
    });
    if (!del) deleteError = del.error().message();
    // Changing a column outside any unique key takes a weaker row lock than a deletion does, and
    // that lock is compatible with FOR KEY SHARE.
    auto upd = store_->WithTx(bg_, [&](store::Store& other_tx) -> Status {
      auto& pg = static_cast<Store&>(other_tx);
      if (auto s = pg.Exec(bg_, "SET LOCAL lock_timeout = '200ms'"); !s) return Fail(s.error());
      auto tag = pg.Exec(bg_, "UPDATE device_area_membership SET role = 'asbr' WHERE id = $1::uuid", Args(ms[0].ID));
      if (!tag) return Fail(tag.error());
      return Ok();
    });
    updated = static_cast<bool>(upd);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  // If the deletion had gone through, deleteError would be empty and the search would fail as
  // well.
  EXPECT_NE(deleteError.find("lock"), std::string::npos) << "the deletion waited: " << deleteError;
  EXPECT_TRUE(updated) << "a role update is not held up";
  EXPECT_TRUE(Exists("device_area_membership", ms[0].ID));
  // An area without members gives an empty list, not an error.
  auto none = store_->LockMembershipsOfArea(bg_, NewArea());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(MembershipsTest, ListsCarryAreaAndInstanceInOrder) {
  // The process IDs run against the protocol order: ospfv2 has 7 and ospfv3 has 2. Sorting by
  // process first would put a3 at the front.
  std::string v2 = NewInstance("ospfv2", "", 65001, "default", "7");
  std::string v3 = NewInstance("ospfv3", "", 65001, "default", "2", "ipv6");
  std::string a1 = NewAreaIn(v2, "0.0.0.1", "stub");
  std::string a0 = NewAreaIn(v2, "0.0.0.0");
  std::string a3 = NewAreaIn(v3, "0.0.0.0", "nssa");
  std::string dev = NewDevice();
  // a1 is joined before a0, so insertion order cannot pass for the expected label order.
  auto m = Member(dev, a1, "abr", true);
  ASSERT_TRUE(store_->UpsertDeviceAreaMembership(bg_, m));
  Join(dev, a0, "abr");
  Join(dev, a3);

  auto list = store_->ListMembershipsByDevice(bg_, dev);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  // By protocol, then process, then area label.
  EXPECT_EQ((*list)[0].AreaID, a0);
  EXPECT_EQ((*list)[1].AreaID, a1);
  EXPECT_EQ((*list)[2].AreaID, a3);
  const auto& stub = (*list)[1];
  EXPECT_EQ(stub.ID, m.ID);
  EXPECT_EQ(stub.DeviceID, dev);
  EXPECT_EQ(stub.AreaLabel, "0.0.0.1");
  EXPECT_EQ(stub.AreaType, "stub");
  EXPECT_EQ(stub.Role, "abr");
  EXPECT_TRUE(stub.NoTransit);
  EXPECT_EQ(stub.Protocol, "ospfv2");
  EXPECT_EQ(stub.ProcessID, "7");
  EXPECT_EQ(stub.ProtocolInstanceID, v2);
  EXPECT_EQ(stub.AddressFamily, "ipv4");
  EXPECT_EQ((*list)[2].Protocol, "ospfv3");
  EXPECT_EQ((*list)[2].AddressFamily, "ipv6");

  // By device within an area.
  std::string other = NewDevice();
  Join(other, a0);
  auto in_area = store_->ListMembershipsByArea(bg_, a0);
  ASSERT_TRUE(in_area);
  ASSERT_EQ(in_area->size(), 2u);
  // UUIDs print as lower-case hex of fixed length, so comparing the text gives the same order as
  // the database's sort on the uuid column.
  EXPECT_LT((*in_area)[0].DeviceID, (*in_area)[1].DeviceID);
  auto none = store_->ListMembershipsByDevice(bg_, NewDevice());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Covers setting the flag, clearing it, leaving unlisted devices alone and skipping rows that are
// already right.
TEST_F(MembershipsTest, ReconcileISISL1L2FollowsTheLevels) {
  std::string isis = NewInstance("isis", "", 65000, "default", "core", "multi");
  std::string l1 = NewAreaIn(isis, "level-1:49.0001", "level-1");
  std::string l2 = NewAreaIn(isis, "level-2", "level-2");
  std::string both = NewDevice();
  std::string only_l1 = NewDevice();
  std::string untouched = NewDevice();
  Join(both, l1);
  Join(both, l2);
  Join(only_l1, l1);
  // Both flags start out wrong on purpose. Neither device has both levels, so only_l1 must be
  // cleared, while `untouched` keeps its value only if the device list is respected.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET is_isis_l1l2 = true WHERE id = ANY($1::uuid[])",
                           Args(std::vector<std::string>{only_l1, untouched})));
  // xmin is the transaction that wrote the current row version, so an unchanged value proves that
  // the row was not rewritten.
  std::string untouched_xmin = One("SELECT xmin::text FROM device WHERE id = $1::uuid", Args(untouched));

  ASSERT_TRUE(store_->ReconcileISISL1L2(bg_, {both, only_l1}));
  EXPECT_TRUE(L1L2(both));
  EXPECT_FALSE(L1L2(only_l1));
  EXPECT_TRUE(L1L2(untouched)) << "a device not in the list is not touched";

  // Already right: no new row version.
  std::string both_xmin = One("SELECT xmin::text FROM device WHERE id = $1::uuid", Args(both));
  ASSERT_TRUE(store_->ReconcileISISL1L2(bg_, {both, only_l1}));
  EXPECT_EQ(One("SELECT xmin::text FROM device WHERE id = $1::uuid", Args(both)), both_xmin);
  EXPECT_EQ(One("SELECT xmin::text FROM device WHERE id = $1::uuid", Args(untouched)), untouched_xmin);

  // The level-2 membership goes: the next reconciliation clears the flag.
  auto removed = store_->RemoveStaleMemberships(bg_, l2, {});
  ASSERT_TRUE(removed);
  // An empty keep list removes every membership of the area, here just the one of `both`. The
  // device survives because it is still in the level-1 area.
  EXPECT_EQ(*removed, 1);
  ASSERT_TRUE(store_->ReconcileISISL1L2(bg_, {both}));
  EXPECT_FALSE(L1L2(both));
  EXPECT_TRUE(store_->ReconcileISISL1L2(bg_, {}));
}

// The roll-up gives one entry per router, combined over its OSPF areas of either version except
// the excluded one.
TEST_F(MembershipsTest, OSPFRoleRollupAcrossOtherAreas) {
  std::string v2 = NewInstance("ospfv2");
  std::string v3 = NewInstance("ospfv3", "", 65000, "default", "1", "ipv6");
  std::string isis = NewInstance("isis", "", 65000, "default", "1", "multi");
  std::string a = NewAreaIn(v2, "0.0.0.1");
  std::string b = NewAreaIn(v3, "0.0.0.2");
  std::string c = NewAreaIn(v2, "0.0.0.3");
  std::string isis_area = NewAreaIn(isis, "level-2", "level-2");
  std::string rid_border, rid_isis, rid_internal;
  std::string border = NewDevice(&rid_border);
  std::string isis_only = NewDevice(&rid_isis);
  std::string internal = NewDevice(&rid_internal);
  // The two roles sit in different protocol versions, so seeing both flags requires combining
  // ospfv2 and ospfv3 rows.
  Join(border, a, "abr");
  Join(border, b, "asbr");
  // Holds the strongest role but only in an IS-IS area, so it must never appear in the result.
  Join(isis_only, isis_area, "abr+asbr");
  Join(internal, c, "internal");

  struct Case {
    const char* name;
    std::string exclude;
    std::map<std::string, std::pair<bool, bool>> want;  // router ID -> (ABR, ASBR)
  };
  // Leaving out `a` removes the abr role of `border` and keeps its asbr role. Leaving out `c`
  // removes the only area of `internal`, so that router has no entry at all, which differs from an
  // entry with both flags false.
  const Case cases[] = {
      {"area A left out", a, {{rid_border, {false, true}}, {rid_internal, {false, false}}}},
      {"a third area left out", c, {{rid_border, {true, true}}}},
      {"area B left out", b, {{rid_border, {true, false}}, {rid_internal, {false, false}}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The last router ID matches no device and is expected to be absent, not an error.
    auto got = store_->GetOSPFRoleRollup(bg_, {rid_border, rid_isis, rid_internal, "192.0.2.250"},
                                         cs.exclude);
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, std::pair<bool, bool>> flat;
    // Copied into a plain map so that one comparison also catches missing and extra routers.
    for (const auto& [rid, r] : *got) flat[rid] = {r.ABR, r.ASBR};
    EXPECT_EQ(flat, cs.want);
  }
  auto empty = store_->GetOSPFRoleRollup(bg_, {}, a);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The excluded area must be a UUID; the cast in the query rejects this one and the error carries
  // the call's prefix.
  auto bad = store_->GetOSPFRoleRollup(bg_, {rid_border}, "area-a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ospf role rollup: ")) << bad.error().message();
  EXPECT_EQ(bad.error().code(), Code::kInternal);
}

// Each device has a different reason to stay or go once its membership of `area` is removed.
TEST_F(MembershipsTest, RemoveStaleMembershipsTakesOrphanedDevicesWithThem) {
  struct Case {
    const char* name;
    bool keep_one;
  };
  const Case cases[] = {{"empty keep list", false}, {"keep list", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string area = NewArea();
    std::string other_area = NewArea();
    std::string lonely = NewDevice();
    std::string elsewhere = NewDevice();
    std::string switched = NewDevice();
    std::string kept = NewDevice();
    for (const auto& d : {lonely, elsewhere, switched, kept}) Join(d, area);
    Join(elsewhere, other_area);
    // Climbs from the area to its network, so that `switched` gets a network membership, which
    // must save it from orphan removal.
    std::string net = One("SELECT n.id::text FROM network n JOIN autonomous_system a ON a.network_id = n.id "
                          "JOIN routing_domain r ON r.as_id = a.id JOIN protocol_instance p ON p.routing_domain_id = r.id "
                          "JOIN area ar ON ar.protocol_instance_id = p.id WHERE ar.id = $1::uuid",
                          Args(area));
    ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO device_network_membership (device_id, network_id) "
                                  "VALUES ($1::uuid, $2::uuid)",
                             Args(switched, net)));
    std::string ifc = One("INSERT INTO interface (device_id, ip_address, area_id) "
                          "VALUES ($1::uuid, '10.0.0.1', $2::uuid) RETURNING id::text",
                          Args(lonely, area));
    // The link lies in the other area and its far end survives, so its disappearance can only come
    // from the deletion of `lonely`.
    std::string link = One("INSERT INTO link (source_device_id, destination_device_id, link_type, area_id) "
                           "VALUES ($1::uuid, $2::uuid, 'point-to-point', $3::uuid) RETURNING id::text",
                           Args(lonely, elsewhere, other_area));

    std::vector<std::string> keep;
    if (c.keep_one) keep.push_back(kept);
    auto n = store_->RemoveStaleMemberships(bg_, area, keep);
    ASSERT_TRUE(n) << n.error().message();
    // All four devices joined `area`: an empty keep list removes 4 memberships, and keeping one
    // device leaves 3 to remove.
    EXPECT_EQ(*n, c.keep_one ? 3 : 4) << "memberships only, not devices";
    EXPECT_FALSE(Exists("device", lonely));
    EXPECT_FALSE(Exists("interface", ifc));
    EXPECT_FALSE(Exists("link", link));
    EXPECT_TRUE(Exists("device", elsewhere));
    EXPECT_TRUE(Exists("device", switched));
    // `kept` has no other membership, so when it is not listed it is deleted as an orphan too.
    EXPECT_EQ(Exists("device", kept), c.keep_one);
    auto left = store_->ListMembershipsByArea(bg_, area);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), c.keep_one ? 1u : 0u);
  }
}

// `never` has no membership of either kind and `l2_switch` only a network one, so just the first
// counts as an orphan.
TEST_F(MembershipsTest, RemoveOrphanDevicesAndActiveAreas) {
  std::string area = NewArea();
  std::string idle_area = NewArea();
  std::string member = NewDevice();
  std::string never = NewDevice();
  std::string l2_switch = NewDevice();
  Join(member, area);
  std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(Unique("l2")));
  ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO device_network_membership (device_id, network_id) "
                                "VALUES ($1::uuid, $2::uuid)",
                           Args(l2_switch, net)));

  auto active = store_->ListActiveAreaIDs(bg_);
  ASSERT_TRUE(active) << active.error().message();
  // Other tests may have left active areas behind, so only these two areas are looked up.
  EXPECT_NE(std::find(active->begin(), active->end(), area), active->end());
  EXPECT_EQ(std::find(active->begin(), active->end(), idle_area), active->end());
  EXPECT_EQ(std::set<std::string>(active->begin(), active->end()).size(), active->size())
      << "each area once";

  // These touch every row of the database, so they run in a transaction that is
  // rolled back and leaves other tests' rows alone.
  InRolledBackTx([&](Store& tx) {
    auto n = tx.RemoveOrphanDevices(bg_);
    ASSERT_TRUE(n) << n.error().message();
    // Orphans from elsewhere in the database may be counted as well, so only a lower bound holds.
    EXPECT_GE(*n, 1);
    // Must query through `tx`: the deletion is uncommitted, and another session would still see
    // the device.
    auto exists = [&](const std::string& id) {
      auto r = tx.QueryRow(bg_, "SELECT count(*) FROM device WHERE id = $1::uuid", Args(id));
      int64_t c = 0;
      EXPECT_TRUE(r && r->Scan(c));
      return c == 1;
    };
    EXPECT_FALSE(exists(never));
    EXPECT_TRUE(exists(member));
    EXPECT_TRUE(exists(l2_switch));

    // Comes after the device checks, because emptying this table also fires the orphan trigger,
    // which would delete `member`.
    ASSERT_TRUE(tx.Exec(bg_, "DELETE FROM device_area_membership"));
    auto none = tx.ListActiveAreaIDs(bg_);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  });
  // The network was committed before the rolled-back transaction, so it has to be removed by hand.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM network WHERE id = $1::uuid", Args(net)));
}

TEST_F(MembershipsTest, BadInputIsAClearErrorAndWritesNothing) {
  std::string area = NewArea();
  std::string dev = NewDevice();
  auto single = Member("not-a-uuid", area);
  auto st = store_->UpsertDeviceAreaMembership(bg_, single);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert membership: ")) << st.error().message();
  EXPECT_EQ(st.error().code(), Code::kInternal);
  // The ID is assigned only after the returned row has been read, so a failed upsert leaves the
  // record as it was.
  EXPECT_TRUE(single.ID.empty());

  // The second area ID is well formed but names no area. Both records share one statement, so the
  // valid first one is not stored either.
  std::vector<DeviceAreaMembership> batch = {Member(dev, area), Member(dev, "00000000-0000-0000-0000-000000000009")};
  auto refs = Refs(batch);
  st = store_->UpsertMembershipsBatch(bg_, refs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert memberships batch: ")) << st.error().message();
  EXPECT_EQ(st.error().code(), Code::kInternal);
  for (const auto& m : batch) EXPECT_TRUE(m.ID.empty());

  // ON CONFLICT DO UPDATE cannot change the same row twice in one statement, and PostgreSQL
  // reports that as SQLSTATE 21000. Callers must therefore pass each device and area pair once per
  // batch.
  std::vector<DeviceAreaMembership> repeated = {Member(dev, area), Member(dev, area, "abr")};
  auto refs2 = Refs(repeated);
  st = store_->UpsertMembershipsBatch(bg_, refs2);
  ASSERT_FALSE(st);
  EXPECT_EQ(SQLState(st.error()), "21000") << st.error().message();
  auto left = store_->ListMembershipsByArea(bg_, area);
  ASSERT_TRUE(left);
  // One look at the area covers all three failed upserts above.
  EXPECT_TRUE(left->empty());

  // A single malformed ID in the keep list fails the whole call through the array cast, before any
  // row is deleted.
  auto bad = store_->RemoveStaleMemberships(bg_, area, {"x"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("remove stale memberships: "));
  auto bad_list = store_->ListMembershipsByArea(bg_, "x");
  ASSERT_FALSE(bad_list);
  EXPECT_TRUE(bad_list.error().message().starts_with("list memberships: "));
}

}  // namespace
}  // namespace lantix::store::postgres
