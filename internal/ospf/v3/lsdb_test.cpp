/*
 * Drives the link-state database through its public calls and checks return values, stored entries
 * and the exact sequence of callbacks. Timing rules run on a fake clock and on direct AgeOnce
 * calls, each worth one second of age, so those tests need no waiting. The aging-task and
 * concurrency tests use real threads, and the former a 5 ms interval. Sequence numbers and types
 * appear in decimal in the event strings, so 8193 stands for LS type 0x2001.
 */
#include "internal/ospf/v3/lsdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/ospf/v3/test_support.h"

namespace lantix::ospf::v3 {
namespace {

using namespace std::chrono_literals;
using testing::BuildLSA;
using testing::CapturedLogger;
using testing::IP4;

const Time kStart = Time(std::chrono::seconds(1700000000));

// Member order matters: db is built from log and clock, so both must be declared before it. The
// callbacks capture this, so a Fixture has to stay where it was constructed.
struct Fixture {
  CapturedLogger log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  std::unique_ptr<LSDB> db = NewLSDB(log.logger, LSDBOptions{.clock = clock});
  std::vector<std::string> events;  // "change" and "<action>:<type>:<seq>:<old>:<options>"

  Fixture() {
    db->SetOnChange([this] { events.push_back("change"); });
    db->SetOnLSAChange([this](const LSAChangeInfo& c) {
      events.push_back(c.Action + ":" + std::to_string(c.Key.LSType) + ":" +
                       std::to_string(c.Header.SeqNumber) + ":" + std::to_string(c.OldSeqNum) + ":" +
                       std::to_string(c.Options));
    });
  }
};

// Builds a 24-byte Router-LSA without links. Its options 0x000113 are the 275 at the end of the
// expected events.
std::vector<uint8_t> Router(uint32_t adv, uint32_t seq, uint16_t age = 0, uint32_t lsid = 0) {
  return BuildLSA(kRouterLSA, lsid, adv, seq, {0, 0x00, 0x01, 0x13}, age);
}

TEST(LSDB, InstallUpdateAndRefusals) {
  Fixture f;
  auto v1 = Router(IP4(1, 1, 1, 1), 0x80000001);
  EXPECT_TRUE(f.db->Install(v1));
  // The general change comes before the per-LSA event. 2147483649 is 0x80000001, and the 0 after
  // it means that no older copy was replaced.
  EXPECT_EQ(f.events, (std::vector<std::string>{"change", "install:8193:2147483649:0:275"}));
  f.events.clear();

  // The same instance, an older one, and a newer one within 1 s are refused.
  EXPECT_FALSE(f.db->Install(v1));
  auto v2 = Router(IP4(1, 1, 1, 1), 0x80000002);
  f.clock->Advance(999ms);
  EXPECT_FALSE(f.db->Install(v2));
  f.clock->Advance(1ms);
  EXPECT_TRUE(f.db->Install(v2));
  EXPECT_FALSE(f.db->Install(v1));
  EXPECT_EQ(f.events, (std::vector<std::string>{"change", "update:8193:2147483650:2147483649:275"}));
  EXPECT_EQ(f.db->Count(), 1u);

  auto got = f.db->Get(kRouterLSA, 0, IP4(1, 1, 1, 1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Header.SeqNumber, 0x80000002u);
  EXPECT_EQ(*got->RawBytes, v2);
  EXPECT_EQ(got->Received, kStart + 1s);
  EXPECT_FALSE(f.db->Get(kRouterLSA, 1, IP4(1, 1, 1, 1)).has_value());

  // Malformed input is refused and changes nothing.
  auto bad_checksum = Router(IP4(2, 2, 2, 2), 1);
  // Byte 16 is the first checksum byte and byte 19 the low byte of the length. Adding 4 claims 28
  // bytes where 24 exist, and 19 is less than a header. Just one checksum warning is expected
  // below, because bad lengths are refused before the checksum is looked at.
  bad_checksum[16] ^= 0x01;
  auto long_length = Router(IP4(2, 2, 2, 2), 1);
  long_length[19] += 4;
  auto short_length = Router(IP4(2, 2, 2, 2), 1);
  short_length[19] = 19;
  f.events.clear();
  EXPECT_FALSE(f.db->Install(std::vector<uint8_t>(19)));
  EXPECT_FALSE(f.db->Install(bad_checksum));
  EXPECT_FALSE(f.db->Install(long_length));
  EXPECT_FALSE(f.db->Install(short_length));
  EXPECT_EQ(f.log.writer->Count("LSA rejected: Fletcher checksum invalid"), 1u);
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.db->Count(), 1u);

  // Bytes past the length field are not stored.
  auto padded = Router(IP4(3, 3, 3, 3), 1);
  auto exact = padded;
  padded.insert(padded.end(), {9, 9, 9});
  EXPECT_TRUE(f.db->Install(padded));
  EXPECT_EQ(*f.db->Get(kRouterLSA, 0, IP4(3, 3, 3, 3))->RawBytes, exact);
}

TEST(LSDB, ChangeOptionsByType) {
  Fixture f;
  std::vector<uint8_t> body = {0xAA, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t lsid = 0;
  for (uint16_t type : {kLinkLSA, kRouterLSA, kNetworkLSA, kInterAreaRouterLSA, kIntraAreaPrefixLSA,
                        kASExternalLSA}) {
    f.events.clear();
    // A new link-state ID on each round gives every LSA its own key. Index 1 below is the per-LSA
    // event, as index 0 holds "change".
    ASSERT_TRUE(f.db->Install(BuildLSA(type, ++lsid, 1, 1, body)));
    bool carries = type == kLinkLSA || type == kRouterLSA || type == kNetworkLSA ||
                   type == kInterAreaRouterLSA;
    EXPECT_EQ(f.events.at(1), "install:" + std::to_string(type) + ":1:0:" +
                                  std::to_string(carries ? 0x010203 : 0))
        << type;
  }
  EXPECT_EQ(f.db->Count(), 6u);
}

TEST(LSDB, CountByTypeAndShallowLists) {
  Fixture f;
  // Installed out of order; listed by advertising router, then link-state ID.
  ASSERT_TRUE(f.db->Install(Router(IP4(3, 3, 3, 3), 1)));
  ASSERT_TRUE(f.db->Install(Router(IP4(1, 1, 1, 1), 1, 0, 2)));
  ASSERT_TRUE(f.db->Install(Router(IP4(1, 1, 1, 1), 1, 0, 1)));
  ASSERT_TRUE(f.db->Install(BuildLSA(kNetworkLSA, 6, IP4(3, 3, 3, 3), 1, {0, 0, 0, 0})));

  auto counts = f.db->CountByType();
  EXPECT_EQ(counts, (std::map<uint16_t, size_t>{{kRouterLSA, 3}, {kNetworkLSA, 1}}));

  auto routers = f.db->GetByTypeShallow(kRouterLSA);
  ASSERT_EQ(routers.size(), 3u);
  EXPECT_EQ(routers[0].Header.AdvRouter, IP4(1, 1, 1, 1));
  EXPECT_EQ(routers[0].Header.LSID, 1u);
  EXPECT_EQ(routers[1].Header.LSID, 2u);
  EXPECT_EQ(routers[2].Header.AdvRouter, IP4(3, 3, 3, 3));
  // The raw bytes are shared with the database, not copied.
  auto again = f.db->GetByTypeShallow(kRouterLSA);
  EXPECT_EQ(routers[0].RawBytes.get(), again[0].RawBytes.get());
  EXPECT_TRUE(f.db->GetByTypeShallow(kIntraAreaPrefixLSA).empty());

  // Aging moves the header ages; Get writes the age into its copy of the bytes.
  f.db->AgeOnce(0, nullptr);
  f.db->AgeOnce(0, nullptr);
  auto aged = f.db->GetByTypeShallow(kRouterLSA);
  EXPECT_EQ(aged[0].Header.LSAge, 2);
  EXPECT_EQ((*aged[0].RawBytes)[1], 0);  // shared bytes keep the arrival age
  auto got = f.db->Get(kRouterLSA, 1, IP4(1, 1, 1, 1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got->RawBytes)[0], 0);
  EXPECT_EQ((*got->RawBytes)[1], 2);
  // The age written by Get differs from the one the checksum was computed with, and the check
  // still passes because the age is not covered.
  EXPECT_TRUE(VerifyFletcherChecksum(*got->RawBytes));
  EXPECT_NE(got->RawBytes.get(), aged[0].RawBytes.get());
}

TEST(LSDB, AgingMaxAgeAndRefresh) {
  Fixture f;
  const uint32_t self = IP4(9, 9, 9, 9);
  // The starting ages lie two steps below the limits: 1798 reaches the refresh age 1800 and 3598
  // reaches MaxAge 3600 on the second AgeOnce. The 1900 entry is old enough for a refresh but
  // belongs to another router, so it must not be asked for.
  ASSERT_TRUE(f.db->Install(Router(self, 1, 1798)));
  ASSERT_TRUE(f.db->Install(Router(IP4(1, 1, 1, 1), 1, 3598)));
  ASSERT_TRUE(f.db->Install(Router(IP4(2, 2, 2, 2), 1, 0x8000 | 3598)));  // DoNotAge
  ASSERT_TRUE(f.db->Install(Router(IP4(4, 4, 4, 4), 1, 1900)));         // not ours
  f.events.clear();

  std::vector<LSAKey> refreshed;
  auto refresh = [&](const LSAKey& k) { refreshed.push_back(k); };
  f.db->AgeOnce(self, refresh);  // self 1799, 1.1.1.1 3599
  EXPECT_TRUE(refreshed.empty());
  EXPECT_TRUE(f.events.empty());
  f.db->AgeOnce(self, refresh);  // self 1800, 1.1.1.1 reaches 3600
  EXPECT_EQ(refreshed, (std::vector<LSAKey>{{kRouterLSA, 0, self}}));
  EXPECT_EQ(f.events, (std::vector<std::string>{"maxage:8193:1:0:275", "change"}));
  EXPECT_FALSE(f.db->Get(kRouterLSA, 0, IP4(1, 1, 1, 1)).has_value());
  auto dna = f.db->Get(kRouterLSA, 0, IP4(2, 2, 2, 2));
  ASSERT_TRUE(dna.has_value());
  EXPECT_EQ(dna->Header.LSAge, 0x8000 | 3598);
  EXPECT_EQ(f.db->Count(), 3u);

  // Refresh is asked on every step while the own LSA stays old.
  f.db->AgeOnce(self, refresh);
  EXPECT_EQ(refreshed.size(), 2u);

  // An LSA installed at MaxAge (a flush) goes on the next step; DoNotAge at MaxAge too.
  ASSERT_TRUE(f.db->Install(Router(IP4(5, 5, 5, 5), 1, 3600)));
  ASSERT_TRUE(f.db->Install(Router(IP4(6, 6, 6, 6), 1, 0x8000 | 3600)));
  f.events.clear();
  // Two removals give two "maxage" events but a single "change". The null refresh is accepted
  // although the own LSA is still past 1800.
  f.db->AgeOnce(self, nullptr);
  EXPECT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events.back(), "change");
  EXPECT_EQ(f.db->Count(), 3u);
  EXPECT_EQ(f.db->CountByType().at(kRouterLSA), 3u);
}

// Both callbacks read the database, which would block on its own lock if Install still held it.
// They also see the new LSA, so it is stored before they run. Passing nullptr removes a callback:
// seen stays 1 after the second install.
TEST(LSDB, CallbacksRunOutsideTheLock) {
  CapturedLogger log;
  auto db = NewLSDB(log.logger);
  size_t seen = 0;
  db->SetOnChange([&] { seen = db->Count(); });
  db->SetOnLSAChange([&](const LSAChangeInfo& c) {
    EXPECT_TRUE(db->Get(c.Key.LSType, c.Key.LSID, c.Key.AdvRouter).has_value());
  });
  ASSERT_TRUE(db->Install(Router(1, 1)));
  EXPECT_EQ(seen, 1u);
  db->SetOnChange(nullptr);
  db->SetOnLSAChange(nullptr);
  ASSERT_TRUE(db->Install(Router(2, 1)));
  EXPECT_EQ(seen, 1u);
}

TEST(LSDB, CapacityRefusesNewKeysOnly) {
  Fixture f;
  f.db->SetOnChange(nullptr);
  f.db->SetOnLSAChange(nullptr);
  std::vector<uint8_t> lsa = Router(0, 1);
  for (uint32_t i = 0; i < kLSDBCapacity; ++i) {
    // One buffer is reused for all 100000 keys by changing the advertising router at byte 8. The
    // checksum covers that field and must be computed anew each time; clearing it first keeps the
    // previous round's value out of the result.
    lantix::ospf::Store32(lsa.data() + 8, i + 1);
    lantix::ospf::Store16(lsa.data() + 16, 0);
    lantix::ospf::Store16(lsa.data() + 16, FletcherChecksum(lsa, 16));
    ASSERT_TRUE(f.db->Install(lsa)) << i;
  }
  EXPECT_EQ(f.db->Count(), kLSDBCapacity);
  EXPECT_FALSE(f.db->Install(Router(IP4(250, 0, 0, 1), 1)));
  EXPECT_EQ(f.log.writer->Count("LSDB at capacity, rejecting new LSA"), 1u);
  EXPECT_EQ(f.db->Count(), kLSDBCapacity);
  EXPECT_FALSE(f.db->CountByType().contains(kNetworkLSA));
  // A newer instance of a stored key is still taken.
  f.clock->Advance(2s);
  // Advertising router 1 was stored in the first round, so this is an update with sequence 2. The
  // 2 s step takes it past kMinLSArrival.
  EXPECT_TRUE(f.db->Install(Router(1, 2)));
  EXPECT_EQ(f.db->Count(), kLSDBCapacity);
}

TEST(LSDB, RunAgingAgesUntilCancelled) {
  CapturedLogger log;
  auto db = NewLSDB(log.logger, LSDBOptions{.clock = nullptr, .aging_interval = 5ms});
  ASSERT_TRUE(db->Install(Router(1, 1)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> refreshes{0};
  std::promise<void> returned;
  auto done = returned.get_future();
  std::jthread task([&, ctx = ctx] {
    db->RunAging(ctx, 1, [&](const LSAKey&) { ++refreshes; });
    returned.set_value();
  });
  // Polls for at most 400 x 5 ms = 2 s until three aging steps have happened, so a slow machine
  // delays the test without failing it at once.
  for (int i = 0; i < 400 && db->Get(kRouterLSA, 0, 1)->Header.LSAge < 3; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(db->Get(kRouterLSA, 0, 1)->Header.LSAge, 3);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  uint16_t age = db->Get(kRouterLSA, 0, 1)->Header.LSAge;
  // 30 ms is six aging intervals; an unchanged age shows that no step runs once RunAging has
  // returned.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(db->Get(kRouterLSA, 0, 1)->Header.LSAge, age);
  EXPECT_EQ(refreshes.load(), 0);  // age far below 1800
}

TEST(LSDB, ConcurrentInstallsAndReads) {
  CapturedLogger log;
  auto db = NewLSDB(log.logger);
  std::atomic<int> changes{0};
  db->SetOnChange([&] { ++changes; });
  std::vector<std::jthread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The threads use router IDs 1-500, 1001-1500, 2001-2500 and 3001-3500. No key repeats, so
      // each install must succeed whatever the interleaving.
      for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(db->Install(Router(t * 1000 + i + 1, 1)));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)db->GetByTypeShallow(kRouterLSA);
      // At most 200 steps leave each age far below MaxAge, so nothing is removed and the 2000
      // changes all come from installs.
      db->AgeOnce(0, nullptr);
    }
  });
  // Destroying the jthreads joins them, so the counts below are read after all work is done.
  threads.clear();
  EXPECT_EQ(db->Count(), 2000u);
  EXPECT_EQ(changes.load(), 2000);
}

}  // namespace
}  // namespace lantix::ospf::v3
