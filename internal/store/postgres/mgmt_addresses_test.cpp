/*
 * Runs the store's management address code against a database: candidate addresses are written for
 * a device, ranked, and the best one is cached on the device row. Tests write candidates through
 * the upsert, the in-place refresh or the probe outcome calls, patch columns with SQL where they
 * need an exact state, then compare the ranked list with the cached address and its source. The
 * last test covers a separate per-device address inventory that is replaced as a whole. Each test
 * creates its own devices, so the same addresses can recur without the tests disturbing each
 * other.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

class ManagementAddressTest : public RoutesFixture {
 protected:
  // Builds a candidate in memory only; nothing is stored until it goes through an upsert or
  // refresh. The default priority 0 asks the store for the default of the address type, and an
  // empty confirmation means the batch brings no news of reachability.
  DeviceAddress Cand(const std::string& device, const std::string& address, std::string type,
                     int priority = 0, std::optional<Time> confirmed = std::nullopt,
                     std::string source = "lsdb") {
    DeviceAddress a;
    a.DeviceID = device;
    a.Address = address;
    a.AddrType = std::move(type);
    a.Source = std::move(source);
    a.Priority = priority;
    a.ReachableConfirmedAt = confirmed;
    return a;
  }

  // Sets the stored failure count and confirmation (seconds ago; negative: none) of
  // one candidate.
  void SetState(const std::string& device, const std::string& address, int failures,
                int confirmed_ago) {
    // Call this after the candidate has been stored, since an UPDATE that matches no row changes
    // nothing and still succeeds. The age is subtracted from the database's own NOW(), so 50 and
    // 10 give two confirmations about 40 seconds apart with the second one newer, whatever the
    // test machine's clock says.
    auto tag = store_->Exec(
        bg_,
        "UPDATE device_address SET consecutive_failures = $3, reachable_confirmed_at = "
        "CASE WHEN $4::integer < 0 THEN NULL ELSE NOW() - make_interval(secs => $4::integer) END "
        "WHERE device_id = $1::uuid AND address = $2::inet",
        Args(device, address, failures, confirmed_ago));
    ASSERT_TRUE(tag) << tag.error().message();
  }

  // Reads the cached choice from the device row without running a selection, so a test can tell
  // whether an earlier call already updated it. NULL columns come back as empty strings, and
  // host() drops any netmask so the text compares directly with the address a test wrote.
  std::pair<std::string, std::string> Selected(const std::string& device) {
    auto rows = store_->QueryRow(bg_,
                                 "SELECT COALESCE(host(management_ip), ''), "
                                 "COALESCE(management_ip_source, '') FROM device WHERE id = $1::uuid",
                                 Args(device));
    // EXPECT is needed here because gtest's ASSERT macros work only in functions that return void.
    // The test of rows below then keeps a failed query from being dereferenced.
    EXPECT_TRUE(rows) << rows.error().message();
    std::pair<std::string, std::string> out;
    if (rows) {
      EXPECT_TRUE(rows->Scan(out.first, out.second));
    }
    return out;
  }

  // Runs the selection and then reads the device row, because the call itself returns a count of
  // changes and not the chosen address.
  std::string Select(const std::string& device) {
    auto n = store_->SelectManagementIPForDevices(bg_, {device});
    EXPECT_TRUE(n) << n.error().message();
    return Selected(device).first;
  }
};

TEST_F(ManagementAddressTest, RankingPicksTheBestCandidate) {
  struct Cand2 {
    std::string address, type;
    int priority, failures, confirmed_ago;  // confirmed_ago < 0: never confirmed
  };
  struct Case {
    const char* name;
    std::vector<Cand2> cands;
    std::string want;
  };
  // The expected winners fit one order: candidates with fewer than three failures first, then
  // confirmed before unconfirmed, then lower priority, fewer failures, later confirmation and
  // finally the older row. In the second case three failures outweigh both a confirmation and
  // priority 20, while two failures do not yet demote.
  const Case cases[] = {
      {"confirmation beats priority",
       {{"198.18.1.1", "router_id", 90, 0, 5}, {"198.18.1.2", "probe", 10, 0, -1}},
       "198.18.1.1"},
      {"three failures demote below an unconfirmed candidate",
       {{"198.18.1.1", "loopback", 20, 3, 5}, {"198.18.1.2", "interface", 50, 2, -1}},
       "198.18.1.2"},
      {"all demoted: still the best of them",
       {{"198.18.1.1", "loopback", 20, 4, -1}, {"198.18.1.2", "stub", 30, 3, 5}},
       "198.18.1.2"},
      {"lower priority among equals",
       {{"198.18.1.1", "stub", 30, 0, -1}, {"198.18.1.2", "loopback", 20, 0, -1}},
       "198.18.1.2"},
      {"fewer failures at equal priority",
       {{"198.18.1.1", "stub", 30, 2, -1}, {"198.18.1.2", "stub", 30, 1, -1}},
       "198.18.1.2"},
      {"more recent confirmation",
       {{"198.18.1.1", "stub", 30, 0, 50}, {"198.18.1.2", "stub", 30, 0, 10}},
       "198.18.1.2"},
      {"older row on a tie", {{"198.18.1.1", "stub", 30, 0, -1}, {"198.18.1.2", "stub", 30, 0, -1}},
       "198.18.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device per case keeps candidates of earlier cases out of the ranking, as the cases
    // reuse the same two addresses.
    std::string dev = NewDevice();
    for (const auto& k : c.cands) {
      // Candidates are stored one per call in the listed order, which makes the first one the
      // older row that the tie case expects to win.
      std::vector<DeviceAddress> one = {Cand(dev, k.address, k.type, k.priority)};
      ASSERT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, one));
      SetState(dev, k.address, k.failures, k.confirmed_ago);
    }
    EXPECT_EQ(Select(dev), c.want);
    auto list = store_->ListDeviceAddresses(bg_, dev);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), c.cands.size());
    // The list is sorted by the same ranking as the selection, so its head has to be the address
    // just chosen.
    EXPECT_EQ((*list)[0].Address, c.want);
    // The cache names the winner's type; reselecting an unchanged device writes nothing.
    EXPECT_EQ(Selected(dev).second, (*list)[0].AddrType);
    auto n = store_->SelectManagementIPForDevices(bg_, {dev});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
  }
}

TEST_F(ManagementAddressTest, UpsertMergesPriorityConfirmationAndDefaults) {
  std::string dev = NewDevice();
  const Time confirmed = Now() - std::chrono::minutes(5);
  // The entries with priority 0 take their type's default, which the checks below expect to be 30
  // for stub, 90 for router_id and 25 for snmp_ipv6. The first two entries carry explicit
  // priorities to be merged later.
  std::vector<DeviceAddress> first = {
      Cand(dev, "198.18.2.1", "loopback", 20, confirmed), Cand(dev, "198.18.2.2", "router_id", 90),
      Cand(dev, "198.18.2.3", "stub", 0), Cand(dev, "198.18.2.4", "router_id", 0),
      Cand(dev, "fd00::1", "snmp_ipv6", 0, std::nullopt, "snmp")};
  ASSERT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, first));
  // Failures survive an upsert.
  SetState(dev, "198.18.2.2", 2, -1);
  // Merging keeps the lower priority, so 20 against 50 stays 20 and 90 against 50 becomes 50. Type
  // and source are taken from the newer candidate even where the stored priority wins.
  std::vector<DeviceAddress> second = {Cand(dev, "198.18.2.1", "interface", 50),
                                       Cand(dev, "198.18.2.2", "interface", 50, std::nullopt, "snmp")};
  ASSERT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, second));

  auto list = store_->ListDeviceAddresses(bg_, dev);
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, DeviceAddress> by;
  for (const auto& a : *list) by[a.Address] = a;
  // Still five rows after the second batch: its two addresses updated existing rows. The count
  // also comes before the lookups below, where operator[] would create a blank entry for a missing
  // address.
  ASSERT_EQ(by.size(), 5u);
  EXPECT_EQ(by["198.18.2.1"].Priority, 20);  // stored 20 kept over 50
  EXPECT_EQ(by["198.18.2.1"].AddrType, "interface");
  ASSERT_TRUE(by["198.18.2.1"].ReachableConfirmedAt.has_value());  // kept without a new one
  // A tolerance is used because PostgreSQL timestamps hold microseconds, while the value made here
  // may be finer.
  EXPECT_LT(std::chrono::abs(*by["198.18.2.1"].ReachableConfirmedAt - confirmed),
            std::chrono::milliseconds(1));
  EXPECT_EQ(by["198.18.2.2"].Priority, 50);  // stored 90 lowered to 50
  EXPECT_EQ(by["198.18.2.2"].Source, "snmp");
  EXPECT_EQ(by["198.18.2.2"].ConsecutiveFailures, 2);
  EXPECT_EQ(by["198.18.2.3"].Priority, 30);
  EXPECT_EQ(by["198.18.2.4"].Priority, 90);
  EXPECT_EQ(by["fd00::1"].Priority, 25);
  EXPECT_EQ((*list)[0].Address, "198.18.2.1");  // the only confirmed one

  // One pair named twice in a batch is merged as two upserts in a row would be.
  std::vector<DeviceAddress> twice = {Cand(dev, "198.18.2.5", "router_id", 90),
                                      Cand(dev, "198.18.2.5", "loopback", 0)};
  // The second entry's 0 stands for the loopback default of 20, so the merge of 90 and 20 leaves
  // 20, and the later entry's type replaces router_id.
  ASSERT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, twice));
  list = store_->ListDeviceAddresses(bg_, dev);
  ASSERT_TRUE(list);
  for (const auto& a : *list)
    if (a.Address == "198.18.2.5") {
      EXPECT_EQ(a.AddrType, "loopback");
      EXPECT_EQ(a.Priority, 20);
    }

  std::vector<DeviceAddress> empty;
  EXPECT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, empty));
}

// The in-place refresh leaves stored candidates exactly as the upsert's conflict
// branch does (two devices with the same candidates, one written each way in one
// transaction), writes nothing for candidates without a row and reports their
// positions, and refuses a candidate that carries a confirmation.
TEST_F(ManagementAddressTest, RefreshInPlaceEqualsTheUpsertsRefresh) {
  const std::string viaUpsert = NewDevice(), viaRefresh = NewDevice();
  const Time confirmed = Now() - std::chrono::minutes(5);
  for (const auto& dev : {viaUpsert, viaRefresh}) {
    std::vector<DeviceAddress> stored = {Cand(dev, "198.18.3.1", "loopback", 20, confirmed),
                                         Cand(dev, "198.18.3.2", "router_id", 90),
                                         Cand(dev, "fd00::3", "snmp_ipv6", 0, std::nullopt, "snmp")};
    ASSERT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, stored));
    // A failure count other than zero makes a refresh that resets it visible in the comparison
    // below.
    SetState(dev, "198.18.3.2", 2, -1);
  }
  // Moves updated_at a minute back, so a write that left it alone could not pass the UpdatedAt
  // checks at the end.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device_address SET updated_at = updated_at - interval '60 seconds' "
                                "WHERE device_id = ANY($1::uuid[])",
                           Args(std::vector<std::string>{viaUpsert, viaRefresh})));
  // Each entry takes a different path: 50 loses to the stored 20, the stub default 30 lowers a
  // stored 90, 10 lowers the stored default 25, and the last address has no row yet.
  auto again = [&](const std::string& dev) {
    return std::vector<DeviceAddress>{Cand(dev, "198.18.3.1", "interface", 50),
                                      Cand(dev, "198.18.3.2", "stub", 0, std::nullopt, "snmp"),
                                      Cand(dev, "fd00::3", "snmp_ipv6", 10, std::nullopt, "snmp"),
                                      Cand(dev, "198.18.3.9", "router_id", 90)};
  };
  std::vector<size_t> absent;
  // Both writes share one transaction because NOW() in PostgreSQL is the transaction's start time.
  // That is what allows UpdatedAt to be compared for exact equality; in two transactions the
  // values would differ.
  ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    if (auto s = tx.UpsertDeviceAddressesBatch(bg_, again(viaUpsert)); !s) return s;
    auto got = tx.RefreshDeviceAddresses(bg_, again(viaRefresh));
    if (!got) return Fail(got.error());
    absent = *got;
    return Ok();
  }));
  EXPECT_EQ(absent, std::vector<size_t>{3});
  auto upserted = store_->ListDeviceAddresses(bg_, viaUpsert);
  auto refreshed = store_->ListDeviceAddresses(bg_, viaRefresh);
  ASSERT_TRUE(upserted && refreshed);
  ASSERT_EQ(upserted->size(), 4u);
  ASSERT_EQ(refreshed->size(), 3u) << "no row for the absent candidate";
  // The lists can be compared by index although the upserted one is longer: its extra row is
  // unconfirmed with priority 90 and ranks last, so the first three positions line up.
  for (size_t i = 0; i < refreshed->size(); ++i) {
    const auto &u = (*upserted)[i], &r = (*refreshed)[i];
    SCOPED_TRACE(r.Address);
    EXPECT_EQ(r.Address, u.Address);
    EXPECT_EQ(r.AddrType, u.AddrType);
    EXPECT_EQ(r.Source, u.Source);
    EXPECT_EQ(r.Priority, u.Priority);
    // Exact equality holds here because both rows were stored from the same confirmed value and so
    // were rounded alike.
    EXPECT_EQ(r.ReachableConfirmedAt, u.ReachableConfirmedAt);
    EXPECT_EQ(r.ConsecutiveFailures, u.ConsecutiveFailures);
    EXPECT_EQ(r.UpdatedAt, u.UpdatedAt) << "now, as the upsert sets it";
    EXPECT_GT(r.UpdatedAt, r.CreatedAt);
  }
  EXPECT_EQ((*refreshed)[0].Priority, 20) << "the lower stored priority stays";

  // The address has a row, so the refusal can only come from the confirmation the candidate
  // carries.
  std::vector<DeviceAddress> withConfirmation = {Cand(viaRefresh, "198.18.3.1", "probe", 10, Now(), "probe")};
  auto refused = store_->RefreshDeviceAddresses(bg_, withConfirmation);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("confirmation"), std::string::npos);
  auto none = store_->RefreshDeviceAddresses(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ManagementAddressTest, BadCandidatesRefuseTheWholeChunk) {
  std::string dev = NewDevice();
  // Each batch puts a good candidate before the bad one. The empty list checked afterwards
  // therefore shows that the good one was not written either, and it lets all cases share one
  // device.
  const std::vector<std::pair<std::string, std::vector<DeviceAddress>>> cases = {
      {"unknown type", {Cand(dev, "198.18.3.1", "stub"), Cand(dev, "198.18.3.2", "guess")}},
      {"unknown source",
       {Cand(dev, "198.18.3.1", "stub"), Cand(dev, "198.18.3.2", "stub", 0, std::nullopt, "dns")}},
      {"not an address", {Cand(dev, "198.18.3.1", "stub"), Cand(dev, "not-an-ip", "stub")}},
  };
  for (const auto& [name, batch] : cases) {
    SCOPED_TRACE(name);
    auto st = store_->UpsertDeviceAddressesBatch(bg_, batch);
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this prefix.
    EXPECT_EQ(st.error().message().rfind("upsert device addresses batch: ", 0), 0u);
    auto list = store_->ListDeviceAddresses(bg_, dev);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(ManagementAddressTest, LargeBatchesSplitAtTheParameterBudget) {
  std::string dev = NewDevice();
  std::vector<DeviceAddress> many;
  // One row more than the 10922 expected in the first statement, so the batch just has to split.
  // The shifts spread the index over three octets, which keeps the addresses distinct: the last,
  // 10922, gives 10.0.42.170.
  for (int i = 0; i < 10923; ++i)
    many.push_back(Cand(dev, fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), "interface"));
  ASSERT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, many));
  // Rows inserted by one transaction share their xmin, so each group here holds the rows of one
  // statement that ran on its own. Sorting by size puts the full statement before the remainder.
  auto rows = store_->Query(bg_,
                            "SELECT count(*) FROM device_address WHERE device_id = $1::uuid "
                            "GROUP BY xmin::text ORDER BY 1 DESC",
                            Args(dev));
  ASSERT_TRUE(rows);
  std::vector<int64_t> per_statement;
  for (Row r : *rows) {
    int64_t n = 0;
    ASSERT_TRUE(r.Scan(n));
    per_statement.push_back(n);
  }
  EXPECT_EQ(per_statement, (std::vector<int64_t>{10922, 1}));
}

TEST_F(ManagementAddressTest, ProbeOutcomesMoveCandidatesAndReselect) {
  std::string rid;
  std::string dev = NewDevice(&rid);
  std::vector<DeviceAddress> cands = {Cand(dev, "198.18.4.1", "loopback"),
                                      Cand(dev, "198.18.4.2", "interface")};
  ASSERT_TRUE(store_->UpsertDeviceAddressesBatch(bg_, cands));
  EXPECT_EQ(Select(dev), "198.18.4.1");

  // A new address that answered becomes a confirmed probe candidate and wins.
  ASSERT_TRUE(store_->MarkAddressReachable(bg_, dev, "198.18.4.9"));
  // Uses Selected and not Select on purpose: marking an address has to redo the selection by
  // itself.
  EXPECT_EQ(Selected(dev), (std::pair<std::string, std::string>{"198.18.4.9", "probe"}));
  auto list = store_->ListDeviceAddresses(bg_, dev);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)[0].Address, "198.18.4.9");
  EXPECT_EQ((*list)[0].Source, "snmp");
  EXPECT_EQ((*list)[0].Priority, 10);
  EXPECT_TRUE((*list)[0].ReachableConfirmedAt.has_value());

  // Three failures demote it; an existing candidate that answers keeps its type.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->MarkAddressFailed(bg_, dev, "198.18.4.9"));
  EXPECT_EQ(Selected(dev).first, "198.18.4.1");
  ASSERT_TRUE(store_->MarkAddressReachable(bg_, dev, "198.18.4.2"));
  EXPECT_EQ(Selected(dev), (std::pair<std::string, std::string>{"198.18.4.2", "interface"}));
  ASSERT_TRUE(store_->MarkAddressReachable(bg_, dev, "198.18.4.9"));
  list = store_->ListDeviceAddresses(bg_, dev);
  ASSERT_TRUE(list);
  // One success undoes the demotion: the failure count returns to 0 and the time of the last
  // failure is cleared, so the address leads again.
  EXPECT_EQ((*list)[0].Address, "198.18.4.9");
  EXPECT_EQ((*list)[0].ConsecutiveFailures, 0);
  EXPECT_FALSE((*list)[0].LastFailedAt.has_value());

  // A failure of an unknown address creates nothing.
  ASSERT_TRUE(store_->MarkAddressFailed(bg_, dev, "198.18.4.77"));
  list = store_->ListDeviceAddresses(bg_, dev);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);

  auto ips = store_->GetManagementIPs(bg_, {dev, NewDevice()});
  ASSERT_TRUE(ips);
  // The second device has no chosen address and is left out of the map, not mapped to an empty
  // string.
  EXPECT_EQ(*ips, (std::map<std::string, std::string>{{dev, "198.18.4.9"}}));
  auto by_rid = store_->GetManagementIPsByRouterID(bg_, {rid});
  ASSERT_TRUE(by_rid);
  EXPECT_EQ(*by_rid, (std::map<std::string, std::string>{{rid, "198.18.4.9"}}));
  for (const auto& empty : {store_->GetManagementIPs(bg_, {}),
                            store_->GetManagementIPsByRouterID(bg_, {})}) {
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  auto zero = store_->SelectManagementIPForDevices(bg_, {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
  // A device without candidates keeps what it has.
  std::string bare = NewDevice();
  auto n = store_->SelectManagementIPForDevices(bg_, {bare, dev});
  ASSERT_TRUE(n);
  // The count covers devices whose cached choice changed; dev already holds its best candidate and
  // bare has none to choose from.
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Selected(bare).first, "");
}

TEST_F(ManagementAddressTest, DeviceIPInventoryIsReplacedWhole) {
  std::string dev = NewDevice();
  std::string other = NewDevice();
  std::vector<DeviceIP> first = {{.Address = "198.18.5.1", .IfIndex = 1, .IfName = "Gi0/1"},
                                 {.Address = "198.18.5.2", .IfIndex = 2},
                                 {.Address = "fd00::5", .IfIndex = 3, .IfName = "Lo0"}};
  ASSERT_TRUE(store_->ReplaceDeviceIPs(bg_, dev, first));
  // The second device holds an address the first one has too, so the steps below would show a
  // replacement that reached beyond its own device.
  ASSERT_TRUE(store_->ReplaceDeviceIPs(bg_, other, {{.Address = "198.18.5.1", .IfIndex = 9}}));
  auto before = store_->ListDeviceIPsByDevices(bg_, {dev});
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->size(), 3u);
  std::map<std::string, DeviceIP> b;
  for (const auto& ip : *before) {
    EXPECT_EQ(ip.DeviceID, dev);
    b[ip.Address] = ip;
  }
  EXPECT_EQ(b["198.18.5.2"].IfName, "");

  // Repeating the stored addresses changes only interface data and last_seen.
  std::vector<DeviceIP> second = {{.DeviceID = other, .Address = "198.18.5.1", .IfIndex = 7, .IfName = "Gi0/7"},
                                  {.Address = "fd00::5", .IfIndex = 3, .IfName = "Lo0"}};
  ASSERT_TRUE(store_->ReplaceDeviceIPs(bg_, dev, second));
  auto after = store_->ListDeviceIPsByDevices(bg_, {dev});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  for (const auto& ip : *after) {
    EXPECT_EQ(ip.DeviceID, dev);  // the records' own device IDs are not used
    // An unchanged ID and FirstSeen show that a repeated address keeps its row and is not deleted
    // and inserted again.
    EXPECT_EQ(ip.ID, b[ip.Address].ID);
    EXPECT_EQ(ip.FirstSeen, b[ip.Address].FirstSeen);
    EXPECT_GE(ip.LastSeen, b[ip.Address].LastSeen);
    if (ip.Address == "198.18.5.1") {
      EXPECT_EQ(ip.IfIndex, 7);
      EXPECT_EQ(ip.IfName, "Gi0/7");
    }
  }
  // The other device's inventory is its own.
  auto theirs = store_->ListDeviceIPsByDevices(bg_, {other});
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].IfIndex, 9);

  // An empty set is a valid replacement and clears the device's inventory.
  ASSERT_TRUE(store_->ReplaceDeviceIPs(bg_, dev, {}));
  after = store_->ListDeviceIPsByDevices(bg_, {dev});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto none = store_->ListDeviceIPsByDevices(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = store_->ReplaceDeviceIPs(bg_, dev, {{.Address = "nope", .IfIndex = 1}});
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace lantix::store::postgres
