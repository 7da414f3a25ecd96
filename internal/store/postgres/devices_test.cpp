/*
 * Runs the store's device calls against a real migrated PostgreSQL database and checks what ends
 * up in the rows. Each test opens its own store and draws a new fixture number, from which its
 * router and system IDs are built. Records then go in through the upsert, touch and update calls,
 * which fill in IDs and times on the caller's structs, and come back through the read calls or raw
 * SQL. Nothing here removes rows after a test, so counts hold only when they are limited to the
 * fixture's addresses or to areas the test made itself.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::MigratedDatabase;
using testing::OpenStore;

// Devices of these tests live in 10.<fixture>.0.0/16 and carry system IDs
// 0100.<fixture>.<n>, so the tests of one program never share a row.
int NextFixture() {
  // The first fixture is 1. The number becomes the second octet of an IPv4 address, so one program
  // can hold at most 255 of these tests before Rid yields invalid addresses.
  static int n = 0;
  return ++n;
}

class DevicesTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may use store_ without
  // checking it. The lock-order test has two transactions open while its main thread runs queries,
  // which takes three connections at once; a limit below that would stall it.
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)});
    ASSERT_TRUE(store_);
    fixture_ = NextFixture();
  }

  // The index is spread over the last two octets: 300 gives 10.f.1.44 for fixture f. It must stay
  // within 0 to 65535.
  std::string Rid(int i) const { return fmt::format("10.{}.{}.{}", fixture_, i / 256, i % 256); }
  // Index and fixture are written in hexadecimal here but in decimal in Rid: for fixture 3, index
  // 201 gives 0100.0003.00c9.
  std::string Sys(int i) const { return fmt::format("0100.{:04x}.{:04x}", fixture_, i); }

  // One value of the first row, as text.
  std::string One(std::string_view sql, const Args& args = Args()) {
    // A failed query is recorded as a non-fatal failure and yields an empty string, so the caller
    // goes on. In MakeArea the next insert then fails too, because an empty string is no uuid; the
    // first reported failure is the one to read.
    auto rows = store_->QueryRow(ctx_, sql, args);
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return "";
    }
    return std::string((*rows)[0].Text(0));
  }

  // A network, AS, routing domain, protocol instance and area of their own.
  std::string MakeArea(std::string_view label = "0.0.0.0") {
    // Each insert needs the ID returned by the one before, so the order is fixed: network,
    // autonomous system, routing domain, protocol instance, area. The counter keeps the network
    // names of one test apart: fixture 7 gets devices-7-1, then devices-7-2.
    std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text",
                          Args(fmt::format("devices-{}-{}", fixture_, ++areas_)));
    std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) "
                         "RETURNING id::text",
                         Args(net));
    std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') "
                         "RETURNING id::text",
                         Args(as));
    // Every call overwrites pi_, so a test that wants sibling areas must call AddArea with it
    // before it calls MakeArea again.
    pi_ = One("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
              "VALUES ($1::uuid, 'ospfv2', '1') RETURNING id::text",
              Args(rd));
    return AddArea(pi_, label);
  }
  std::string AddArea(const std::string& pi, std::string_view label) {
    return One("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, $2) "
               "RETURNING id::text",
               Args(pi, label));
  }
  // An assertion that fails in this helper leaves only the helper; the calling test continues
  // without the membership.
  void Join(const std::string& device_id, const std::string& area_id) {
    ASSERT_TRUE(store_->Exec(ctx_,
                             "INSERT INTO device_area_membership (device_id, area_id) "
                             "VALUES ($1::uuid, $2::uuid)",
                             Args(device_id, area_id)));
  }
  // Writes a record that has only a router ID, so every other column takes what a default Device
  // carries. The returned copy holds the ID and times that the store filled in.
  Device Upserted(const std::string& router_id, std::string_view protocol = "ospfv2") {
    Device d;
    d.RouterID = router_id;
    auto st = store_->UpsertDevice(ctx_, d, protocol);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  // A failed read is reported and gives an empty Device, so the comparisons that follow fail by
  // value and never touch a missing result.
  Device Get(const std::string& router_id) {
    auto d = store_->GetDeviceByRouterID(ctx_, router_id);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : Device{};
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<Store> store_;
  int fixture_ = 0;
  // Areas made by MakeArea in this test; AddArea does not count.
  int areas_ = 0;
  // Protocol instance of the latest MakeArea call, empty before the first.
  std::string pi_;
};

// The per-column rules of a refresh, through the single upsert and through a batch
// (both write with the same rules).
TEST_F(DevicesTest, RefreshRules) {
  // One write to the row. The setter is applied to a fresh record, so whatever it leaves alone is
  // sent with its default value.
  struct Step {
    std::string_view protocol;
    std::function<void(Device&)> set;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Receives the row as read back after the last step, not the record that was written.
    std::function<void(const Device&)> check;
  };
  // The lambda keeps a view, not a string. That works because the arguments are string literals,
  // which outlive the table.
  auto evidence = [](std::string_view e) { return [e](Device& d) { d.EvidenceSource = e; }; };
  // In many cases the last step sets nothing: the point is what default values do to columns
  // already filled. The evidence cases show two ranks: lsdb_read and mib_reported replace each
  // other and router_exported, while router_exported replaces only itself.
  const Case cases[] = {
      {"OSPF flags survive an IS-IS writer, which sets level-1-2",
       {{"ospfv2", [](Device& d) { d.IsOSPFABR = d.IsASBR = true; }},
        {"isis", [](Device& d) { d.IsISISL1L2 = true; }}},
       [](const Device& d) {
         // The second step sent both OSPF flags as false. Seeing true here shows that an IS-IS
         // writer leaves those columns alone instead of merging its own values.
         EXPECT_TRUE(d.IsOSPFABR);
         EXPECT_TRUE(d.IsASBR);
         EXPECT_TRUE(d.IsISISL1L2);
       }},
      {"level-1-2 survives an OSPF writer",
       {{"isis", [](Device& d) { d.IsISISL1L2 = true; }}, {"ospfv3", [](Device&) {}}},
       [](const Device& d) {
         EXPECT_TRUE(d.IsISISL1L2);
         // The OSPF flag is false in this row, so the value of IsABR can only come from the
         // level-1-2 flag: it is derived from either one.
         EXPECT_TRUE(d.IsABR) << "level-1-2 reads as ABR";
         EXPECT_FALSE(d.IsOSPFABR);
       }},
      {"an OSPF writer clears its own flags",
       {{"ospfv2", [](Device& d) { d.IsOSPFABR = d.IsASBR = true; }}, {"ospfv2", [](Device&) {}}},
       [](const Device& d) {
         // Same flags and same defaults as in the first case, but now the second writer speaks
         // OSPF and owns these columns, so its false values are stored.
         EXPECT_FALSE(d.IsOSPFABR);
         EXPECT_FALSE(d.IsASBR);
       }},
      {"collector once set stays",
       {{"ospfv2", [](Device& d) { d.IsCollector = true; }}, {"", [](Device&) {}}},
       [](const Device& d) { EXPECT_TRUE(d.IsCollector); }},
      {"empty names keep the stored ones",
       {{"", [](Device& d) { d.Hostname = "r1", d.DNSName = "r1.example.net"; }},
        {"", [](Device&) {}}},
       [](const Device& d) {
         EXPECT_EQ(d.Hostname, "r1");
         EXPECT_EQ(d.DNSName, "r1.example.net");
       }},
      {"a later hostname replaces",
       {{"", [](Device& d) { d.Hostname = "r1"; }}, {"", [](Device&) {}},
        {"", [](Device& d) { d.Hostname = "r2"; }}},
       [](const Device& d) { EXPECT_EQ(d.Hostname, "r2"); }},
      {"relayed evidence never over first-hand",
       {{"", evidence("lsdb_read")}, {"", evidence("router_exported")}},
       [](const Device& d) { EXPECT_EQ(d.EvidenceSource, "lsdb_read"); }},
      {"first-hand replaces first-hand",
       {{"", evidence("lsdb_read")}, {"", evidence("router_exported")}, {"", evidence("mib_reported")}},
       [](const Device& d) { EXPECT_EQ(d.EvidenceSource, "mib_reported"); }},
      {"relayed over relayed",
       {{"", evidence("router_exported")}, {"", evidence("router_exported")}},
       [](const Device& d) { EXPECT_EQ(d.EvidenceSource, "router_exported"); }},
      {"first-hand over relayed",
       {{"", evidence("router_exported")}, {"", evidence("lsdb_read")}},
       [](const Device& d) { EXPECT_EQ(d.EvidenceSource, "lsdb_read"); }},
      {"empty evidence is lsdb_read, also over mib_reported",
       {{"", evidence("mib_reported")}, {"", evidence("")}},
       [](const Device& d) { EXPECT_EQ(d.EvidenceSource, "lsdb_read"); }},
      {"crawl depth keeps the smaller",
       {{"", [](Device& d) { d.CrawlDepth = 3; }}, {"", [](Device& d) { d.CrawlDepth = 5; }}},
       [](const Device& d) { EXPECT_EQ(d.CrawlDepth, 3); }},
      {"crawl depth falls",
       {{"", [](Device& d) { d.CrawlDepth = 3; }}, {"", [](Device& d) { d.CrawlDepth = 1; }}},
       [](const Device& d) { EXPECT_EQ(d.CrawlDepth, 1); }},
      {"vendor and model stay as stored",
       {{"", [](Device& d) { d.Vendor = "acme", d.Model = "m1", d.DeviceType = "router"; }},
        {"", [](Device& d) { d.Vendor = "other", d.Model = "m2", d.DeviceType = "switch"; }}},
       [](const Device& d) {
         // The upsert sets these columns only when it creates the row. Vendor and model change
         // later through UpdateDeviceSNMPInfo.
         EXPECT_EQ(d.Vendor, "acme");
         EXPECT_EQ(d.Model, "m1");
         EXPECT_EQ(d.DeviceType, "router");
       }},
      {"an absent protocol list keeps the stored one",
       {{"isis", [](Device& d) { d.ProtocolsSupported = {204, 142}; }}, {"isis", [](Device&) {}}},
       [](const Device& d) { EXPECT_EQ(d.ProtocolsSupported, (std::vector<uint16_t>{204, 142})); }},
      {"a present protocol list replaces",
       {{"isis", [](Device& d) { d.ProtocolsSupported = {204}; }},
        {"isis", [](Device& d) { d.ProtocolsSupported = {204, 142, 129}; }}},
       [](const Device& d) {
         EXPECT_EQ(d.ProtocolsSupported, (std::vector<uint16_t>{204, 142, 129}));
       }},
  };
  // The counter runs on through both passes, so the batch pass starts on new rows and not on those
  // the single pass has left. Each case takes two addresses: the first case uses 1 and 2, and with
  // 16 cases its batch run uses 33 and 34.
  int next = 0;
  for (bool batch : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, batch ? "batch" : "single"));
      const std::string rid = Rid(++next);
      // A second record makes the batch two long. A lone leftover of a batch goes through the
      // single upsert, so a list of one could miss the batch statement altogether.
      const std::string filler = Rid(++next);
      for (const auto& step : c.steps) {
        // New records for each step: reusing them would carry the ID and values of the step before
        // into the next write.
        Device d, f;
        d.RouterID = rid;
        f.RouterID = filler;
        step.set(d);
        Status st;
        if (batch) {
          // The record under test comes second, so its returned values must be matched to the
          // right element and not just to the first.
          Device* list[] = {&f, &d};
          st = store_->UpsertDevicesBatch(ctx_, list, step.protocol);
        } else {
          st = store_->UpsertDevice(ctx_, d, step.protocol);
        }
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_FALSE(d.ID.empty());
      }
      c.check(Get(rid));
    }
  }
}

TEST_F(DevicesTest, RefreshKeepsIdentityAndMovesLastSeen) {
  Device first = Upserted(Rid(1));
  ASSERT_FALSE(first.ID.empty());
  // An insert gives both columns of a pair the same time, which is what makes the comparisons
  // after the refresh meaningful.
  EXPECT_EQ(first.FirstSeen, first.LastSeen);
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  Device again = Upserted(Rid(1));
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.FirstSeen, first.FirstSeen);
  EXPECT_EQ(again.CreatedAt, first.CreatedAt);
  // Strictly later because the two upserts run in separate transactions. Inside one transaction
  // the times would be equal, as the touch test relies on.
  EXPECT_GT(again.LastSeen, first.LastSeen);
  EXPECT_GT(again.UpdatedAt, first.UpdatedAt);
  Device stored = Get(Rid(1));
  // The times handed back in the record are the stored ones, not values computed on the client.
  EXPECT_EQ(stored.LastSeen, again.LastSeen);
  EXPECT_EQ(stored.Vendor, "") << "an empty vendor is stored as given";
}

// A touch renews last_seen and updated_at of devices carried again unchanged, with
// the times a refreshing upsert in the same transaction gives, leaves every other
// column, and reports the devices that are gone instead of writing them.
TEST_F(DevicesTest, TouchRenewsTheSightingOnly) {
  // Fills the columns that a touch must leave alone with values that differ from the defaults, so
  // that an accidental overwrite shows.
  Device a;
  a.RouterID = Rid(1);
  a.Hostname = "r1";
  a.SystemID = Sys(1);
  a.IsOSPFABR = true;
  a.IsCollector = true;
  a.ProtocolsSupported = {204};
  a.CrawlDepth = 2;
  a.EvidenceSource = "router_exported";
  Device b = Upserted(Rid(2));
  Device c = Upserted(Rid(3));
  ASSERT_TRUE(store_->UpsertDevice(ctx_, a, "ospfv2"));
  // Ages two rows by a minute, so that the later comparison with the new last_seen does not hang
  // on how fast the test runs.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "UPDATE device SET last_seen = last_seen - interval '60 seconds', "
                           "updated_at = updated_at - interval '60 seconds' WHERE router_id = ANY($1::inet[])",
                           Args(std::vector<std::string>{Rid(1), Rid(2)})));
  // Read after the ageing, so these copies hold the shifted times that the renewal has to pass.
  const Device beforeA = Get(Rid(1)), beforeB = Get(Rid(2));
  // The record c keeps its ID while its row is gone, which is the case that TouchDevices must
  // report.
  ASSERT_TRUE(store_->Exec(ctx_, "DELETE FROM device WHERE id = $1::uuid", Args(c.ID)));

  // The records as a snapshot would give them: values the refresh would keep.
  Device ta = a, tb = b, tc = c;
  // These differ from the stored row on purpose: the hostname is empty against r1, the collector
  // flag false against true, the depth 5 against 2. A touch that wrote the record's columns would
  // change the row.
  ta.Hostname.clear();
  ta.IsCollector = false;
  ta.CrawlDepth = 5;
  std::vector<Device*> refs = {&ta, &tb, &tc};
  std::vector<Device*> gone;
  Device upserted = Upserted(Rid(4));  // outside; the one in the transaction gives its time
  // Touch and upsert share a transaction because PostgreSQL's transaction time stands still until
  // the end of it. Only then can the times below be compared for equality.
  ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
    auto got = tx.TouchDevices(ctx_, refs);
    if (!got) return Fail(got.error());
    gone = *got;
    return tx.UpsertDevice(ctx_, upserted, "ospfv2");
  }));
  ASSERT_EQ(gone.size(), 1u);
  // Compares addresses, not IDs: the result points to the caller's own records, so a caller can
  // pass it straight on to an upsert.
  EXPECT_EQ(gone[0], &tc);
  EXPECT_FALSE(store_->GetDeviceByRouterID(ctx_, Rid(3))) << "a gone device is not written back";
  // Both kinds of row are checked, the richly filled one and the one with defaults. Everything
  // must equal the earlier copy except the two renewed times.
  for (const Device* was : {&beforeA, &beforeB}) {
    Device got = Get(was->RouterID);
    EXPECT_EQ(got.ID, was->ID);
    EXPECT_EQ(got.Hostname, was->Hostname);
    EXPECT_EQ(got.SystemID, was->SystemID);
    EXPECT_EQ(got.IsOSPFABR, was->IsOSPFABR);
    EXPECT_EQ(got.IsCollector, was->IsCollector);
    EXPECT_EQ(got.ProtocolsSupported, was->ProtocolsSupported);
    EXPECT_EQ(got.CrawlDepth, was->CrawlDepth);
    EXPECT_EQ(got.EvidenceSource, was->EvidenceSource);
    EXPECT_EQ(got.FirstSeen, was->FirstSeen);
    EXPECT_EQ(got.CreatedAt, was->CreatedAt);
    EXPECT_GT(got.LastSeen, was->LastSeen);
    EXPECT_EQ(got.LastSeen, upserted.LastSeen) << "the transaction's time, as an upsert gives";
    EXPECT_EQ(got.UpdatedAt, upserted.UpdatedAt);
  }
  // Guards the comparisons in the loop: had the first upsert stored nothing, they would have
  // compared empty values with each other and passed.
  EXPECT_EQ(beforeA.Hostname, "r1");
  EXPECT_EQ(beforeA.CrawlDepth, 2);
  EXPECT_EQ(ta.LastSeen, upserted.LastSeen) << "the record receives the times";
  EXPECT_EQ(ta.FirstSeen, beforeA.FirstSeen);
  EXPECT_EQ(ta.CreatedAt, beforeA.CreatedAt);
  // An empty list is a success with nothing gone, also outside a transaction.
  auto none = store_->TouchDevices(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Renewals take the rows' locks in ID order whatever order they are given in: with
// the lowest row held by another session, a renewal of several waits for it without
// holding any of the others (two renewals of shared rows in two orders would deadlock).
TEST_F(DevicesTest, TouchLocksTheRowsInIDOrder) {
  std::vector<Device> rows;
  for (int i = 10; i < 16; ++i) rows.push_back(Upserted(Rid(i)));
  // The IDs need not follow the order of insertion, hence the sort. Comparing them as text gives
  // the database's uuid order, since the text is lower-case hexadecimal of fixed width.
  std::sort(rows.begin(), rows.end(), [](const Device& x, const Device& y) { return x.ID < y.ID; });
  std::vector<Device*> refs;
  // These pointers lead into rows, which must not grow or be sorted again from here on. Highest
  // first is the worst order: a renewal that locked as given would already hold five rows when it
  // met the sixth.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) refs.push_back(&*it);  // highest ID first
  std::vector<Time> before;
  for (const Device& d : rows) before.push_back(d.LastSeen);

  // A handshake between the threads: locked tells that the row lock is held, release lets the
  // holder's transaction end.
  std::atomic<bool> locked{false}, release{false};
  Status held = Ok();
  std::thread holder([&] {
    held = store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      // The transaction arrives as the general store interface; the cast reaches the concrete
      // class, whose Exec takes raw SQL.
      auto st = dynamic_cast<Store&>(tx).Exec(ctx_, "SELECT id FROM device WHERE id = $1::uuid FOR UPDATE",
                                              Args(rows.front().ID));
      if (!st) return Fail(st.error());
      // Set only after the statement has returned, so the toucher cannot start before the lock
      // exists and slip through without waiting.
      locked = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Ok();
    });
  });
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Status touched = Ok();
  std::thread toucher([&] {
    // Row locks last until the transaction ends, so a row taken before the wait would still be
    // held when the main thread probes.
    touched = store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      auto got = tx.TouchDevices(ctx_, refs);
      return got ? Ok() : Fail(got.error());
    });
  });
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    // Polls until the server shows one session blocked on a lock in the renewal, for 2000 rounds
    // of 5 ms, at least ten seconds. The pattern is tied to how the store's statement begins; if
    // that text changes, the poll finds nothing and the test fails.
    waiting = One("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock' AND query LIKE 'UPDATE device SET last_seen%'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> others;
  // Starts at 1 to leave out the lowest row, which the holder has locked.
  for (size_t i = 1; i < rows.size(); ++i) others.push_back(rows[i].ID);
  // SKIP LOCKED passes over locked rows instead of waiting, so the count is the number of rows
  // nobody holds: 5 here if the renewal took none. The subquery is needed because FOR UPDATE
  // cannot be combined with an aggregate. The probe's own locks end with its statement, so the
  // renewal can go on.
  const std::string free = waiting ? One("SELECT count(*)::text FROM (SELECT id FROM device WHERE id = ANY($1::uuid[]) "
                                         "FOR UPDATE SKIP LOCKED) s",
                                         Args(others))
                                   : "";
  // Release and joins come before any assertion that can leave the test: destroying a joinable
  // thread ends the program. The joins also make it sound to read the two statuses, which are
  // plain variables written by the threads.
  release = true;
  holder.join();
  toucher.join();
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(touched) << touched.error().message();
  // Checked ahead of the count, which is an empty string when no wait was seen.
  ASSERT_TRUE(waiting) << "the renewal never waited for the held row";
  EXPECT_EQ(free, std::to_string(others.size())) << "the renewal held rows above the one it waited for";
  // Every row was renewed once the held one was free, and the records got its times.
  for (const Device* d : refs) EXPECT_EQ(Get(d->RouterID).LastSeen, d->LastSeen) << d->RouterID;
  // The renewal wrote the new times into rows through the pointers, and before was filled in the
  // same sorted order, so the indexes match.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_GT(rows[i].LastSeen, before[i]) << rows[i].RouterID;
}

TEST_F(DevicesTest, RealignmentBySystemID) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    // Shifts the batch pass to indexes 101 to 109, clear of the single pass and of 201 and 202
    // below.
    const int base = batch ? 100 : 0;
    Device old;
    old.RouterID = Rid(base + 1);
    old.SystemID = Sys(base + 1);
    ASSERT_TRUE(store_->UpsertDevice(ctx_, old, "isis"));

    // The router comes back with a new router ID: its row moves with it.
    Device moved, other;
    // A known system ID under an unknown router ID, for example 10.f.0.9 with the system ID stored
    // at 10.f.0.1. The upsert must find the row by system ID and change its router ID, not insert
    // a second row.
    moved.RouterID = Rid(base + 9);
    moved.SystemID = Sys(base + 1);
    other.RouterID = Rid(base + 2);
    Status st;
    if (batch) {
      // An ordinary new device travels along, so the batch has both a row to move and a row to
      // insert.
      Device* list[] = {&moved, &other};
      st = store_->UpsertDevicesBatch(ctx_, list, "isis");
    } else {
      st = store_->UpsertDevice(ctx_, moved, "isis");
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(moved.ID, old.ID);
    EXPECT_EQ(Get(Rid(base + 9)).ID, old.ID);
    // One query covers both ways to go wrong: a second row with the same system ID, or a row left
    // under the old router ID, would raise the count to 2.
    EXPECT_EQ(One("SELECT count(*) FROM device WHERE system_id = $1 OR router_id = $2::inet",
                  Args(Sys(base + 1), Rid(base + 1))),
              "1");
  }

  // The new router ID already belongs to another row: nothing moves, and the
  // system ID's unique index refuses the upsert.
  Device a, b;
  a.RouterID = Rid(201);
  a.SystemID = Sys(201);
  b.RouterID = Rid(202);
  ASSERT_TRUE(store_->UpsertDevice(ctx_, a, "isis"));
  ASSERT_TRUE(store_->UpsertDevice(ctx_, b, "isis"));
  // Takes the router ID from b and the system ID from a, so the two keys point to different rows.
  Device clash;
  clash.RouterID = Rid(202);
  clash.SystemID = Sys(201);
  auto st = store_->UpsertDevice(ctx_, clash, "isis");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kDuplicate);
  EXPECT_TRUE(st.error().message().starts_with("upsert device " + Rid(202) + ": "))
      << st.error().message();
  // A refused upsert leaves the record without an ID, and the two reads below show that neither
  // row was changed.
  EXPECT_TRUE(clash.ID.empty());
  EXPECT_EQ(Get(Rid(201)).SystemID, Sys(201));
  EXPECT_EQ(Get(Rid(202)).SystemID, "");
}

TEST_F(DevicesTest, BatchErrorsAndChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> router_ids;
    std::string system_id;  // for the first record
    std::string want_prefix;
  };
  // Each batch fails for a different reason, and two of them contain a record that would be valid
  // alone. That is what makes the check for zero rows meaningful.
  const Case cases[] = {
      {"not an address", {Rid(1), "not-an-ip"}, "", "upsert devices batch: "},
      {"one router ID twice", {Rid(2), Rid(2)}, "", "upsert devices batch: "},
      {"a malformed system ID", {Rid(3), Rid(4)}, "01.02", "upsert devices batch: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized before the pointers are taken; growing the vector afterwards would leave them
    // dangling.
    std::vector<Device> devices(c.router_ids.size());
    std::vector<Device*> refs;
    for (size_t i = 0; i < devices.size(); ++i) {
      devices[i].RouterID = c.router_ids[i];
      refs.push_back(&devices[i]);
    }
    devices[0].SystemID = c.system_id;
    auto st = store_->UpsertDevicesBatch(ctx_, refs, "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
    for (const auto& d : devices) EXPECT_TRUE(d.ID.empty());
    // The operator means "contained in or equal to", so this counts the whole /16 of the fixture.
    // Zero shows that a batch with one bad record stores none of them.
    EXPECT_EQ(One("SELECT count(*) FROM device WHERE router_id <<= $1::inet",
                  Args(fmt::format("10.{}.0.0/16", fixture_))),
              "0");
  }

  // 4096 devices: one statement of 4095 and the single upsert for the last; all in
  // one transaction, so every row carries its time.
  std::vector<Device> many(4096);
  std::vector<Device*> refs;
  for (size_t i = 0; i < many.size(); ++i) {
    // Indexes run from 10 to 4105, so the last address is 10.f.16.9.
    many[i].RouterID = Rid(static_cast<int>(i) + 10);
    refs.push_back(&many[i]);
  }
  // Without the surrounding transaction the test could not demand one common time for rows written
  // by two statements.
  ASSERT_TRUE(store_->WithTx(ctx_, [&](store::Store& tx) {
    return tx.UpsertDevicesBatch(ctx_, refs, "ospfv2");
  }));
  for (const auto& d : many) {
    ASSERT_FALSE(d.ID.empty()) << d.RouterID;
    EXPECT_EQ(d.FirstSeen, many[0].FirstSeen);
  }
  // Exactly 4096 also confirms that the failing batches above left nothing behind.
  EXPECT_EQ(One("SELECT count(*) FROM device WHERE router_id <<= $1::inet",
                Args(fmt::format("10.{}.0.0/16", fixture_))),
            "4096");

  std::vector<Device*> none;
  EXPECT_TRUE(store_->UpsertDevicesBatch(ctx_, none, ""));
}

TEST_F(DevicesTest, NarrowUpdatesWriteOnlyChanges) {
  Device d = Upserted(Rid(1));
  // Reads the row anew on each call. An unchanged updated_at is how this test recognises that an
  // update wrote nothing.
  auto updated_at = [&] { return Get(Rid(1)).UpdatedAt; };

  ASSERT_TRUE(store_->UpdateDeviceHostname(ctx_, d.ID, "core-1"));
  Time t1 = updated_at();
  EXPECT_EQ(Get(Rid(1)).Hostname, "core-1");
  ASSERT_TRUE(store_->UpdateDeviceHostname(ctx_, d.ID, "core-1"));
  EXPECT_EQ(updated_at(), t1) << "the same hostname writes nothing";

  ASSERT_TRUE(store_->UpdateDeviceSNMPInfo(ctx_, d.ID, "acme", "m1", "p1", "1.0", "1.3.6.1.4.1.9"));
  Time t2 = updated_at();
  EXPECT_GT(t2, t1);
  // An empty last argument means "keep", so it does not count as a difference from the stored
  // object ID and the row stays untouched.
  ASSERT_TRUE(store_->UpdateDeviceSNMPInfo(ctx_, d.ID, "acme", "m1", "p1", "1.0", ""));
  EXPECT_EQ(updated_at(), t2) << "nothing differs";
  ASSERT_TRUE(store_->UpdateDeviceSNMPInfo(ctx_, d.ID, "acme", "m2", "p1", "2.0", ""));
  Device got = Get(Rid(1));
  EXPECT_GT(got.UpdatedAt, t2);
  EXPECT_EQ(got.Model, "m2");
  EXPECT_EQ(got.SoftwareVersion, "2.0");
  EXPECT_EQ(got.SysObjectID, "1.3.6.1.4.1.9") << "an empty sysObjectID keeps the stored one";

  // This update finds its row by router ID, while the hostname and SNMP updates take the device
  // ID.
  ASSERT_TRUE(store_->UpdateDeviceDNSName(ctx_, Rid(1), "core-1.example.net"));
  Time t3 = updated_at();
  EXPECT_EQ(Get(Rid(1)).DNSName, "core-1.example.net");
  ASSERT_TRUE(store_->UpdateDeviceDNSName(ctx_, Rid(1), "core-1.example.net"));
  EXPECT_EQ(updated_at(), t3);

  // No such device is no error; bad input is.
  EXPECT_TRUE(store_->UpdateDeviceDNSName(ctx_, Rid(250), "x"));
  // A well-formed ID that matches no row updates nothing and still succeeds; callers cannot tell
  // from the result whether the device exists.
  EXPECT_TRUE(store_->UpdateDeviceHostname(ctx_, "00000000-0000-0000-0000-000000000001", "x"));
  // This text cannot be converted to an address, so the statement itself fails. The message
  // repeats the input to show which call it was.
  auto st = store_->UpdateDeviceDNSName(ctx_, "bogus", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("update device DNS name for bogus: "))
      << st.error().message();
  EXPECT_EQ(st.error().code(), Code::kInternal);
}

TEST_F(DevicesTest, SingleReads) {
  // Null vendor and type read as "unknown"; empty texts stay empty.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "INSERT INTO device (router_id, vendor, device_type, management_ip, "
                           "management_ip_source) VALUES ($1::inet, NULL, NULL, $2::inet, 'loopback')",
                           Args(Rid(1), Rid(2))));
  Device nulls = Get(Rid(1));
  EXPECT_EQ(nulls.Vendor, "unknown");
  EXPECT_EQ(nulls.DeviceType, "unknown");
  EXPECT_EQ(nulls.ManagementIP, Rid(2));
  EXPECT_EQ(nulls.ManagementIPSource, "loopback");
  // The insert did not name this column, so the value comes from its default.
  EXPECT_EQ(nulls.EvidenceSource, "lsdb_read");
  EXPECT_TRUE(nulls.ProtocolsSupported.empty());
  // The upsert stores empty text and not NULL, so the read gives back an empty vendor and type
  // instead of "unknown".
  Device empties = Upserted(Rid(3));
  EXPECT_EQ(Get(Rid(3)).Vendor, "");
  EXPECT_EQ(Get(Rid(3)).DeviceType, "");

  auto by_id = store_->GetDevice(ctx_, empties.ID);
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(by_id->RouterID, Rid(3));

  const std::string unknown = "00000000-0000-0000-0000-0000000000ff";
  auto missing = store_->GetDevice(ctx_, unknown);
  ASSERT_FALSE(missing);
  // IsNoRows is how a caller tells an absent device from a failed query; the message alone is
  // meant for people.
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_EQ(missing.error().message(), "get device " + unknown + ": entity not found");
  auto missing_rid = store_->GetDeviceByRouterID(ctx_, Rid(200));
  ASSERT_FALSE(missing_rid);
  EXPECT_TRUE(IsNoRows(missing_rid.error()));
  EXPECT_TRUE(missing_rid.error().message().starts_with("get device by router_id " + Rid(200)));
  // A malformed ID fails in the database's uuid conversion, so it counts as an internal error and
  // not as a missing device.
  auto bad = store_->GetDevice(ctx_, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsNoRows(bad.error()));
  EXPECT_EQ(bad.error().code(), Code::kInternal);
}

TEST_F(DevicesTest, AreaListsInAddressOrderAndPages) {
  const std::string area = MakeArea();
  // 1001 members, written out of order: 10.x.0.10 must come after 10.x.0.2.
  std::vector<Device> devices(1001);
  std::vector<Device*> refs;
  for (size_t i = 0; i < devices.size(); ++i) {
    // Counts down: index 0 gets Rid(1002) and index 1000 gets Rid(2). Insertion order is therefore
    // the reverse of the expected one.
    devices[i].RouterID = Rid(static_cast<int>(devices.size() - i) + 1);
    refs.push_back(&devices[i]);
  }
  ASSERT_TRUE(store_->UpsertDevicesBatch(ctx_, refs, "ospfv2"));
  ASSERT_TRUE(store_->Exec(ctx_,
                           "INSERT INTO device_area_membership (device_id, area_id) "
                           "SELECT unnest($1::uuid[]), $2::uuid",
                           Args([&] {
                             // The batch upsert has filled in the IDs by now; this list has to be
                             // built after it.
                             std::vector<std::string> ids;
                             for (auto& d : devices) ids.push_back(d.ID);
                             return ids;
                           }(), area)));
  // The lowest address of all. If membership were ignored, it would take the first place in the
  // list.
  Upserted(Rid(1));  // not a member

  auto all = store_->ListDevicesByArea(ctx_, area);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1001u);
  // Positions follow the numeric address: Rid(2) to Rid(10) fill indexes 0 to 8. Sorted as text,
  // 10.f.0.10 would come before 10.f.0.2.
  EXPECT_EQ((*all)[0].RouterID, Rid(2));
  EXPECT_EQ((*all)[8].RouterID, Rid(10));
  EXPECT_EQ((*all)[1000].RouterID, Rid(1002));

  struct Case {
    int64_t limit, offset;
    size_t want_size;
    std::string want_first;
  };
  // A limit of 0 becomes 100, 5000 is cut to 1000, and a negative offset counts as 0. With 1001
  // members, offset 995 leaves 6 records starting at Rid(997). One member more than the cap lets
  // the test tell a capped page from the whole list.
  const Case cases[] = {
      {0, 0, 100, Rid(2)},     {5000, 0, 1000, Rid(2)}, {10, -3, 10, Rid(2)},
      {10, 995, 6, Rid(997)},  {10, 2000, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    auto page = store_->ListDevicesByAreaPaginated(ctx_, area, PaginationParams{c.limit, c.offset});
    ASSERT_TRUE(page) << page.error().message();
    // The total covers the whole area whatever the page, even when the offset lies past the end
    // and the page is empty.
    EXPECT_EQ(page->Total, 1001);
    ASSERT_EQ(page->Records.size(), c.want_size);
    if (c.want_size) {
      EXPECT_EQ(page->Records[0].RouterID, c.want_first);
    }
  }
  auto empty = store_->ListDevicesByArea(ctx_, MakeArea("0.0.0.1"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DevicesTest, ExportListsEachDeviceOnceWithItsAreas) {
  const std::string a1 = MakeArea("0.0.0.2");
  const std::string a2 = AddArea(pi_, "0.0.0.1");
  const std::string a3 = AddArea(pi_, "0.0.0.3");
  Device both = Upserted(Rid(1)), one = Upserted(Rid(2)), outside = Upserted(Rid(3));
  Join(both.ID, a1);
  Join(both.ID, a2);
  Join(both.ID, a3);
  Join(one.ID, a2);
  Join(outside.ID, a3);
  // One interface in each of the three areas and one without an area. Only the first two may
  // count, since the export asks for a1 and a2.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "INSERT INTO interface (device_id, area_id, ip_address) VALUES "
                           "($1::uuid, $2::uuid, '192.0.2.1'), ($1::uuid, $3::uuid, '192.0.2.2'), "
                           "($1::uuid, $4::uuid, '192.0.2.3'), ($1::uuid, NULL, '192.0.2.4')",
                           Args(both.ID, a1, a2, a3)));
  ASSERT_TRUE(store_->UpdateDeviceHostname(ctx_, both.ID, "abr"));
  // Sets the level-1-2 flag alone, so that IsABR in the export must be derived from it.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE device SET is_isis_l1l2 = true WHERE id = $1::uuid",
                           Args(both.ID)));

  auto rows = store_->ListDevicesForExport(ctx_, {a1, a2});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].RouterID, Rid(1));
  EXPECT_EQ((*rows)[0].Hostname, "abr");
  // The third area is left out although the device belongs to it. Two areas joined with two
  // interfaces make four combinations, so a count of 2 also shows that the join does not multiply
  // interfaces.
  EXPECT_EQ((*rows)[0].Areas, "0.0.0.1, 0.0.0.2");
  EXPECT_EQ((*rows)[0].InterfaceCount, 2);
  EXPECT_TRUE((*rows)[0].IsABR);
  EXPECT_EQ((*rows)[1].RouterID, Rid(2));
  EXPECT_EQ((*rows)[1].Areas, "0.0.0.1");
  EXPECT_EQ((*rows)[1].InterfaceCount, 0);

  auto none = store_->ListDevicesForExport(ctx_, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(DevicesTest, NameMaps) {
  Device r1;
  r1.RouterID = Rid(1);
  r1.Hostname = "r1";
  r1.SystemID = Sys(1);
  r1.IsCollector = true;
  ASSERT_TRUE(store_->UpsertDevice(ctx_, r1, "isis"));
  Device r2;
  // An IPv6 router ID, for which several spellings exist. The lookup below uses a longer one, such
  // as 2001:db8:7:0:0::2 for 2001:db8:7::2.
  r2.RouterID = "2001:db8:" + std::to_string(fixture_) + "::2";
  r2.DNSName = "r2.example.net";
  ASSERT_TRUE(store_->UpsertDevice(ctx_, r2, "isis"));

  auto names = store_->GetDeviceNamesByRouterIDs(
      ctx_, {Rid(1), Sys(1), "2001:db8:" + std::to_string(fixture_) + ":0:0::2", "nonsense", Rid(99)});
  ASSERT_TRUE(names) << names.error().message();
  // Five keys give three entries: text that is neither kind of ID and an address without a device
  // are dropped without an error.
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ(names->at(Rid(1)).ID, r1.ID);
  EXPECT_EQ(names->at(Rid(1)).Hostname, "r1");
  EXPECT_TRUE(names->at(Rid(1)).IsCollector);
  // The same device appears once per key that found it, here by router ID and by system ID.
  EXPECT_EQ(names->at(Sys(1)).ID, r1.ID);
  EXPECT_EQ(names->at(Sys(1)).SystemID, Sys(1));
  EXPECT_EQ(names->at(r2.RouterID).DNSName, "r2.example.net") << "keyed by the canonical text";

  auto by_id = store_->GetDeviceNames(ctx_, {r1.ID, r2.ID, "00000000-0000-0000-0000-0000000000aa"});
  ASSERT_TRUE(by_id) << by_id.error().message();
  ASSERT_EQ(by_id->size(), 2u);
  EXPECT_EQ(by_id->at(r1.ID).Hostname, "r1");
  EXPECT_EQ(by_id->at(r1.ID).SystemID, Sys(1));
  // This lookup leaves the ID empty, since the map key already holds it, and does not report the
  // collector flag, although r1 is one.
  EXPECT_TRUE(by_id->at(r1.ID).ID.empty());
  EXPECT_FALSE(by_id->at(r1.ID).IsCollector);

  auto dns = store_->ListDeviceDNSEntries(ctx_);
  ASSERT_TRUE(dns) << dns.error().message();
  // The listing takes no filter, so it is checked by key and not by size: rows of other tests may
  // be in it.
  EXPECT_EQ(dns->at(r2.RouterID), "r2.example.net");
  EXPECT_EQ(dns->at(Rid(1)), "") << "devices without a name are listed with an empty one";

  auto no_ids = store_->GetDeviceNames(ctx_, {});
  auto no_keys = store_->GetDeviceNamesByRouterIDs(ctx_, {});
  ASSERT_TRUE(no_ids && no_keys);
  EXPECT_TRUE(no_ids->empty());
  EXPECT_TRUE(no_keys->empty());
}

TEST_F(DevicesTest, DeviceIDsWithinTheProtocolInstance) {
  const std::string a0 = MakeArea("0.0.0.0");
  const std::string a1 = AddArea(pi_, "0.0.0.1");
  const std::string elsewhere = MakeArea("0.0.0.0");
  Device in_sibling = Upserted(Rid(1)), in_other_pi = Upserted(Rid(2)), in_area = Upserted(Rid(3));
  Join(in_sibling.ID, a1);
  Join(in_other_pi.ID, elsewhere);
  Join(in_area.ID, a0);
  auto ids = store_->FindDeviceIDsByRouterIDsInPI(ctx_, a0, {Rid(1), Rid(2), Rid(3), Rid(4)});
  ASSERT_TRUE(ids) << ids.error().message();
  // The area passed in serves to find its protocol instance: a member of the sibling area is
  // found, a member of the other instance is not. Rid(4) was never stored and is simply absent.
  EXPECT_EQ(*ids, (std::map<std::string, std::string>{{Rid(1), in_sibling.ID}, {Rid(3), in_area.ID}}));
  auto empty = store_->FindDeviceIDsByRouterIDsInPI(ctx_, a0, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace lantix::store::postgres
