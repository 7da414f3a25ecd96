/*
 * Exercises the database through its public calls, and SharedBytes on its own at the end. MakeLSA
 * builds LSAs with a valid checksum, and Fixture pairs a database with a hand-driven clock and a
 * recorder of callback order. Time and age are independent here: Later moves the clock that the
 * arrival rule reads, while ages change through AgeOnce. The capacity and RunAging tests use the
 * system clock instead, the latter with a real thread and 10 ms ticks.
 */
#include "internal/ospf/v2/lsdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/fixtures_test_support.h"

namespace lantix::ospf::v2 {
namespace {

using testing::IP;
using testing::TestLogger;

// An LSA with a valid checksum and `body_len` bytes of body.
std::vector<uint8_t> MakeLSA(uint8_t type, uint32_t lsid, uint32_t adv, uint32_t seq, uint16_t age = 0,
                             size_t body_len = 4, uint8_t fill = 0x11) {
  // `fill` sets the body bytes, which lets a test recognise an LSA by its content. With the
  // defaults the LSA is 24 bytes long.
  std::vector<uint8_t> raw(kLSAHeaderLength + body_len, fill);
  LSAHeader h;
  h.LSAge = age;
  h.Options = 0x02;
  h.LSType = type;
  h.LSID = lsid;
  h.AdvRouter = adv;
  h.SeqNumber = seq;
  h.Length = static_cast<uint16_t>(raw.size());
  (void)h.Marshal(raw);
  Store16(raw.data() + 16, FletcherChecksum(raw, 16));
  return raw;
}

// The callbacks capture `this`, so a Fixture has to stay where it was built; moving it would leave
// them pointing at the old object.
struct Fixture {
  TestLogger log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time{} + std::chrono::hours(500000));
  std::unique_ptr<LSDB> db;
  std::vector<std::string> events;  // "change" and "action type lsid old_seq"

  Fixture() {
    LSDBOptions o;
    o.clock = clock;
    db = NewLSDB(log.logger, o);
    db->SetOnChange([this] { events.push_back("change"); });
    db->SetOnLSAChange([this](const LSAChangeInfo& c) {
      // Holds the action, the LS type, then the new and the old sequence number in decimal:
      // 0x80000001 appears as 2147483649.
      events.push_back(c.Action + " " + std::to_string(c.Key.LSType) + " " + std::to_string(c.Header.SeqNumber) +
                       " " + std::to_string(c.OldSeqNum));
    });
  }
  void Later(std::chrono::milliseconds d) { clock->Advance(d); }
};

TEST(LSDB, InstallNewAndNewerWithCallbacksInOrder) {
  Fixture f;
  auto a1 = MakeLSA(1, IP("1.1.1.1"), IP("1.1.1.1"), 0x80000001);
  EXPECT_TRUE(f.db->Install(a1));
  // Exactly one second is enough, because Install refuses only a difference below kMinLSArrival.
  f.Later(std::chrono::milliseconds(1000));
  auto a2 = MakeLSA(1, IP("1.1.1.1"), IP("1.1.1.1"), 0x80000002);
  EXPECT_TRUE(f.db->Install(a2));
  // The change callback first, then the per-LSA one.
  EXPECT_EQ(f.events, (std::vector<std::string>{"change", "install 1 2147483649 0", "change",
                                                "update 1 2147483650 2147483649"}));
  EXPECT_EQ(f.db->Count(), 1u);
  auto e = f.db->Get(1, IP("1.1.1.1"), IP("1.1.1.1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Header.SeqNumber, 0x80000002u);
  EXPECT_EQ(std::vector<uint8_t>(e->Raw().begin(), e->Raw().end()), a2);
  EXPECT_EQ(e->Received, f.clock->Now());
}

TEST(LSDB, Refusals) {
  Fixture f;
  auto stored = MakeLSA(1, IP("1.1.1.1"), IP("1.1.1.1"), 0x80000005);
  ASSERT_TRUE(f.db->Install(stored));
  // Ten seconds rule out the arrival-rate check as the reason for the refusals below.
  f.Later(std::chrono::seconds(10));
  f.events.clear();
  auto bad_sum = MakeLSA(2, 1, 2, 0x80000001);
  // Byte 22 is in the body, so the header still parses and only the checksum fails.
  bad_sum[22] ^= 0x01;
  auto zero_len = MakeLSA(2, 1, 2, 0x80000001);
  // The length field is at offset 18. Both 0 and 100, for an LSA of 24 bytes, are refused before
  // the checksum is looked at.
  Store16(zero_len.data() + 18, 0);
  auto long_len = MakeLSA(2, 1, 2, 0x80000001);
  Store16(long_len.data() + 18, 100);
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
  } cases[] = {
      {"empty", {}},
      {"19 bytes", std::vector<uint8_t>(stored.begin(), stored.begin() + 19)},
      {"length field 0", zero_len},
      {"length beyond bytes", long_len},
      {"bad checksum", bad_sum},
      {"same instance", stored},
      {"older", MakeLSA(1, IP("1.1.1.1"), IP("1.1.1.1"), 0x80000004)},
      {"same seq, ages 899 apart", MakeLSA(1, IP("1.1.1.1"), IP("1.1.1.1"), 0x80000005, 899)},
  };
  // The last case matches the stored sequence number and, as the age is outside the checksum, the
  // checksum too; age 899 against 0 does not make it newer.
  for (const auto& c : cases) EXPECT_FALSE(f.db->Install(c.raw)) << c.name;
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.db->Count(), 1u);
  EXPECT_TRUE(f.log.writer->Contains("LSA rejected: Fletcher checksum invalid"));
  // The stored instance is untouched.
  auto e = f.db->Get(1, IP("1.1.1.1"), IP("1.1.1.1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::vector<uint8_t>(e->Raw().begin(), e->Raw().end()), stored);
}

TEST(LSDB, NewerInstanceWithinOneSecondIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.db->Install(MakeLSA(1, 1, 1, 0x80000001)));
  f.Later(std::chrono::milliseconds(999));
  // A refused LSA leaves the arrival time alone, so one more millisecond completes the second
  // counted from the first install.
  EXPECT_FALSE(f.db->Install(MakeLSA(1, 1, 1, 0x80000002)));
  f.Later(std::chrono::milliseconds(1));
  EXPECT_TRUE(f.db->Install(MakeLSA(1, 1, 1, 0x80000002)));
  // A MaxAge copy of the same sequence is newer (premature aging), after a second.
  f.Later(std::chrono::seconds(1));
  EXPECT_TRUE(f.db->Install(MakeLSA(1, 1, 1, 0x80000002, kMaxAge)));
  EXPECT_EQ(f.db->Get(1, 1, 1)->Header.LSAge, kMaxAge);
}

TEST(LSDB, BytesBeyondTheLengthAreNotStored) {
  Fixture f;
  auto raw = MakeLSA(3, 7, 8, 0x80000001);
  auto longer = raw;
  longer.push_back(0xEE);
  ASSERT_TRUE(f.db->Install(longer));
  auto e = f.db->Get(3, 7, 8);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::vector<uint8_t>(e->Raw().begin(), e->Raw().end()), raw);
}

TEST(LSDB, GetCountsAndTypeLists) {
  Fixture f;
  // Installed from 3 down to 1, so the ascending order below comes from the database and not from
  // arrival.
  for (uint32_t i = 3; i >= 1; --i) ASSERT_TRUE(f.db->Install(MakeLSA(1, i, i, 0x80000001)));
  ASSERT_TRUE(f.db->Install(MakeLSA(5, 9, 2, 0x80000001)));
  ASSERT_TRUE(f.db->Install(MakeLSA(5, 9, 1, 0x80000001)));
  ASSERT_TRUE(f.db->Install(MakeLSA(10, 4u << 24, 1, 0x80000001)));
  EXPECT_EQ(f.db->Count(), 6u);
  EXPECT_EQ(f.db->CountByType(), (std::map<uint8_t, size_t>{{1, 3}, {5, 2}, {10, 1}}));
  EXPECT_FALSE(f.db->Get(2, 1, 1));
  EXPECT_FALSE(f.db->Get(1, 1, 2));

  auto routers = f.db->GetByTypeShallow(1);
  ASSERT_EQ(routers.size(), 3u);
  EXPECT_EQ(routers[0].Header.LSID, 1u);
  EXPECT_EQ(routers[2].Header.LSID, 3u);
  auto externals = f.db->GetByTypeShallow(5);
  ASSERT_EQ(externals.size(), 2u);
  EXPECT_EQ(externals[0].Header.AdvRouter, 1u);  // by LSID, then advertising router
  EXPECT_EQ(externals[1].Header.AdvRouter, 2u);
  EXPECT_TRUE(f.db->GetByTypeShallow(2).empty());
  // Shallow copies share the stored bytes.
  EXPECT_EQ(f.db->GetByTypeShallow(1)[0].RawBytes.get(), routers[0].RawBytes.get());
}

TEST(LSDB, AgingWritesTheCurrentAgeAndFlushesAtMaxAge) {
  Fixture f;
  const uint32_t self = IP("10.255.0.1");
  // The starting ages put the own LSA three ticks from the refresh age of 1800 and the next LSA
  // two ticks from MaxAge, 3600.
  ASSERT_TRUE(f.db->Install(MakeLSA(1, self, self, 0x80000001, 1797)));
  ASSERT_TRUE(f.db->Install(MakeLSA(1, 2, 2, 0x80000001, 3598)));
  ASSERT_TRUE(f.db->Install(MakeLSA(1, 3, 3, 0x80000001, 0x8000 | 3599)));  // DoNotAge
  f.events.clear();
  std::vector<LSAKey> refreshed;
  auto refresh = [&](const LSAKey& k) { refreshed.push_back(k); };

  f.db->AgeOnce(self, refresh);  // 1798, 3599
  EXPECT_TRUE(refreshed.empty());
  // Raising ages without a removal does not count as a change.
  EXPECT_TRUE(f.events.empty());
  auto own = f.db->Get(1, self, self);
  EXPECT_EQ(own->Header.LSAge, 1798);
  EXPECT_EQ(Load16(own->Raw().data()), 1798);
  EXPECT_TRUE(VerifyFletcherChecksum(own->Raw()));
  // Shallow copies carry the age in the header only.
  auto shallow = f.db->GetByTypeShallow(1);
  EXPECT_EQ(shallow[2].Header.LSAge, 1798);
  EXPECT_EQ(Load16(shallow[2].Raw().data()), 1797);

  f.db->AgeOnce(self, refresh);  // 1799; the other reaches 3600 and goes
  // On removal the per-LSA callback comes before the general one, the reverse of Install, and the
  // old sequence number is 0.
  EXPECT_EQ(f.events, (std::vector<std::string>{"maxage 1 2147483649 0", "change"}));
  EXPECT_FALSE(f.db->Get(1, 2, 2));
  EXPECT_TRUE(f.log.writer->Contains("LSA reached MaxAge, flushing"));
  EXPECT_TRUE(refreshed.empty());

  f.db->AgeOnce(self, refresh);  // 1800: refresh starts and repeats every tick
  f.db->AgeOnce(self, refresh);
  EXPECT_EQ(refreshed, (std::vector<LSAKey>{{1, self, self}, {1, self, self}}));
  // DoNotAge LSAs keep their age.
  EXPECT_EQ(f.db->Get(1, 3, 3)->Header.LSAge, 0x8000 | 3599);
  EXPECT_EQ(f.db->Count(), 2u);
}

TEST(LSDB, CapacityOfOneHundredThousand) {
  TestLogger log;
  auto db = NewLSDB(log.logger);
  auto lsa = MakeLSA(3, 0, 1, 0x80000001);
  for (uint32_t i = 0; i < kLSDBCapacity; ++i) {
    // Each round patches the link-state ID at offset 4 to get a new key, so the checksum has to be
    // computed again. The keys rise, so a full chunk is followed by a new one and not split: 390
    // chunks of 256 and one of 160.
    Store32(lsa.data() + 4, i);
    Store16(lsa.data() + 16, 0);
    Store16(lsa.data() + 16, FletcherChecksum(lsa, 16));
    ASSERT_TRUE(db->Install(lsa)) << i;
  }
  EXPECT_EQ(db->Count(), kLSDBCapacity);
  Store32(lsa.data() + 4, kLSDBCapacity);
  // Without a valid checksum the LSA would be refused before the capacity check is reached.
  Store16(lsa.data() + 16, FletcherChecksum(lsa, 16));
  EXPECT_FALSE(db->Install(lsa));
  EXPECT_TRUE(log.writer->Contains("LSDB at capacity, rejecting new LSA"));
  EXPECT_TRUE(log.writer->Contains("\"component\":\"lsdb\""));
  EXPECT_EQ(db->Count(), kLSDBCapacity);
}

TEST(LSDB, RunAgingTicksUntilCancelled) {
  TestLogger log;
  LSDBOptions o;
  o.aging_interval = std::chrono::milliseconds(10);
  auto db = NewLSDB(log.logger, o);
  // Age 3597 reaches 3600 on the third tick, about 30 ms in.
  ASSERT_TRUE(db->Install(MakeLSA(1, 1, 1, 0x80000001, kMaxAge - 3)));
  std::atomic<int> changes = 0;
  db->SetOnChange([&] { ++changes; });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> returned;
  auto done = returned.get_future();
  // Declared last, so its destructor joins before the objects it refers to go away. That join
  // blocks until `cancel` has run, which is why the checks in between use EXPECT: a failing ASSERT
  // would return early and hang.
  std::jthread task([&, ctx = ctx] {
    // The router ID matches and the age is past 1800, so this also covers a due refresh with a
    // null `refresh`.
    db->RunAging(ctx, 1, nullptr);
    returned.set_value();
  });
  // The change callback runs after the removal, once the lock is released.
  for (int i = 0; i < 1000 && changes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(db->Count(), 0u);
  // An empty database does not end the task; it is still ticking here.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(LSDB, CallbacksMayReadTheDatabase) {
  // Callbacks run after the lock is released, so they can call back in.
  Fixture f;
  size_t seen = 0;
  // Get and Count take the read lock, which would not be granted if Install still held mu_ for
  // writing. `seen` becomes 1 only when the entry is already stored and counted.
  f.db->SetOnLSAChange([&](const LSAChangeInfo& c) {
    auto e = f.db->Get(c.Key.LSType, c.Key.LSID, c.Key.AdvRouter);
    seen = e ? f.db->Count() : 0;
  });
  ASSERT_TRUE(f.db->Install(MakeLSA(2, 5, 5, 0x80000001)));
  EXPECT_EQ(seen, 1u);
}

// Many LSAs of one type arriving in every order (in order, reversed, shuffled) are
// kept in key order, each found by Get and replaced in place by a newer instance;
// those aged out leave the others in order, and the type's count follows.
TEST(LSDB, ManyLSAsOfOneTypeStayInKeyOrderWhateverTheirArrivalOrder) {
  struct Key {
    uint32_t lsid, adv;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys;
  // 500 link-state IDs with three routers each, generated in key order. 1500 slots need at least
  // six chunks of 256, so searches and insertions cross chunk borders.
  for (uint32_t i = 0; i < 1500; ++i) keys.push_back({0x0a000000u + i / 3, 0xc0a80000u + (i % 3)});
  std::vector<Key> reversed(keys.rbegin(), keys.rend()), shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // Every other key, then the gaps: each of the second half lands inside or between
  // full chunks.
  std::vector<Key> gaps;
  // The 750 even positions fill two chunks and part of a third before the odd ones force splits.
  for (size_t i = 0; i < keys.size(); i += 2) gaps.push_back(keys[i]);
  std::vector<Key> gaps_from_the_top = gaps;
  for (size_t i = 1; i < keys.size(); i += 2) gaps.push_back(keys[i]);
  // Runs through the odd indices from 1499 down to 1; the next step wraps around to a huge value,
  // which fails the bound and ends the loop.
  for (size_t i = keys.size() - 1; i < keys.size(); i -= 2) gaps_from_the_top.push_back(keys[i]);
  for (const auto& [name, order] : std::vector<std::pair<std::string, std::vector<Key>>>{
           {"in order", keys}, {"reversed", reversed}, {"shuffled", shuffled}, {"gaps", gaps},
           {"gaps from the top", gaps_from_the_top}}) {
    SCOPED_TRACE(name);
    Fixture f;
    ASSERT_TRUE(f.db->Install(MakeLSA(1, 1, 1, 0x80000001)));  // another type around it
    ASSERT_TRUE(f.db->Install(MakeLSA(5, 1, 1, 0x80000001)));
    for (size_t i = 0; i < order.size(); ++i) {
      // Every third LSA (by key) arrives one second short of MaxAge.
      const bool old = (order[i].lsid + order[i].adv) % 3 == 0;
      // The body carries the low byte of the link-state ID, so the listing can show that bytes and
      // key stayed together.
      ASSERT_TRUE(f.db->Install(MakeLSA(3, order[i].lsid, order[i].adv, 0x80000001, old ? 3599 : 0, 4,
                                        static_cast<uint8_t>(order[i].lsid))));
    }
    EXPECT_FALSE(f.db->Install(MakeLSA(3, keys[10].lsid, keys[10].adv, 0x80000001)));  // not newer
    EXPECT_EQ(f.db->Count(), keys.size() + 2);
    EXPECT_EQ(f.db->CountByType(), (std::map<uint8_t, size_t>{{1, 1}, {3, keys.size()}, {5, 1}}));
    auto listed = f.db->GetByTypeShallow(3);
    ASSERT_EQ(listed.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(listed[i].Header.LSID, keys[i].lsid) << i;
      ASSERT_EQ(listed[i].Header.AdvRouter, keys[i].adv) << i;
      ASSERT_EQ(listed[i].Raw().size(), kLSAHeaderLength + 4);
      ASSERT_EQ(listed[i].Raw()[kLSAHeaderLength], static_cast<uint8_t>(keys[i].lsid));
    }
    for (const auto& k : {keys.front(), keys[700], keys.back()}) {
      auto got = f.db->Get(3, k.lsid, k.adv);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Header.LSID, k.lsid);
      EXPECT_EQ(got->Header.AdvRouter, k.adv);
    }
    // Sorts after the last slot, so the search stops at the last chunk's end and must report not
    // found.
    EXPECT_FALSE(f.db->Get(3, keys.back().lsid + 1, 0).has_value());
    f.Later(std::chrono::seconds(2));
    ASSERT_TRUE(f.db->Install(MakeLSA(3, keys[701].lsid, keys[701].adv, 0x80000002)));
    EXPECT_EQ(f.db->Get(3, keys[701].lsid, keys[701].adv)->Header.SeqNumber, 0x80000002u);
    EXPECT_EQ(f.db->Count(), keys.size() + 2);

    // One tick takes the LSAs at 3599 to MaxAge. None here has router ID 0, so no refresh falls
    // due.
    f.db->AgeOnce(0, nullptr);
    std::vector<Key> left;
    for (const auto& k : keys) {
      if ((k.lsid + k.adv) % 3 != 0 || (k.lsid == keys[701].lsid && k.adv == keys[701].adv)) left.push_back(k);
    }
    ASSERT_LT(left.size(), keys.size());
    listed = f.db->GetByTypeShallow(3);
    ASSERT_EQ(listed.size(), left.size());
    for (size_t i = 0; i < left.size(); ++i) {
      ASSERT_EQ(listed[i].Header.LSID, left[i].lsid) << i;
      ASSERT_EQ(listed[i].Header.AdvRouter, left[i].adv) << i;
      ASSERT_EQ(listed[i].Header.LSAge, 1) << i;
    }
    EXPECT_EQ(f.db->Count(), left.size() + 2);
    EXPECT_EQ(f.db->CountByType().at(3), left.size());
    // Removed ones can come back, in their place.
    Key gone{};
    // Picks the first removed key, here keys[2]: the sums modulo 3 of the first three keys are 1,
    // 2 and 0.
    for (const auto& k : keys) {
      if (std::find(left.begin(), left.end(), k) == left.end()) {
        gone = k;
        break;
      }
    }
    ASSERT_FALSE(f.db->Get(3, gone.lsid, gone.adv).has_value());
    // Aging out leaves no instance to compare with, so the LSA enters as a new key, without an
    // arrival-rate check.
    ASSERT_TRUE(f.db->Install(MakeLSA(3, gone.lsid, gone.adv, 0x80000005)));
    listed = f.db->GetByTypeShallow(3);
    ASSERT_EQ(listed.size(), left.size() + 1);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const LSAEntry& a, const LSAEntry& b) {
      return std::pair{a.Header.LSID, a.Header.AdvRouter} < std::pair{b.Header.LSID, b.Header.AdvRouter};
    }));
    EXPECT_EQ(f.db->Get(3, gone.lsid, gone.adv)->Header.SeqNumber, 0x80000005u);
  }
}

TEST(SharedBytes, CopiesShareOneStringThatOutlivesTheFirst) {
  const std::vector<uint8_t> text = {1, 2, 3, 4, 5};
  SharedBytes copy;
  EXPECT_FALSE(copy);
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_TRUE(copy.span().empty());
  {
    // `first` and `moved` end with this block, leaving `copy` as the only owner when the bytes are
    // read afterwards.
    SharedBytes first = SharedBytes::Copy(text);
    copy = first;
    EXPECT_EQ(copy.get(), first.get());
    SharedBytes moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from string is empty
    EXPECT_EQ(moved.get(), copy.get());
  }
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::vector<uint8_t>(copy.span().begin(), copy.span().end()), text);
  EXPECT_EQ(SharedBytes::Copy({}).size(), 0u);
  // Copies on many threads at once keep one count.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captured by value, so each thread makes and drops 10,000 handles from its own copy; a lost
    // count update could free the bytes early or never.
    threads.emplace_back([copy] {
      for (int i = 0; i < 10000; ++i) {
        SharedBytes c = copy;
        ASSERT_EQ(c.size(), 5u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(copy.span()[4], 5);
}

}  // namespace
}  // namespace lantix::ospf::v2
