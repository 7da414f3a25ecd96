// The topology cache against a real PostgreSQL (areas made through the hierarchy
// operations) and a real nats-server (difference and enrichment notices), with an
// injected clock for its 60 s lifetime.
#include "internal/topocache/topocache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "internal/bus/json.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::topocache {
namespace {

std::string RandomUUID() {
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // The widths are only minimums, so the masks keep each group at its exact length: 0xfff leaves
  // three digits after the fixed 4 or 8, and the 48-bit mask leaves twelve.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", uint32_t(a >> 32), uint16_t(a >> 16), uint16_t(a) & 0xfff,
                     uint16_t(b >> 48) & 0xfff, b & 0xffffffffffffULL);
}

// Polls for about two seconds (200 rounds of 10 ms), then checks once more after the last sleep.
// Needed because bus messages are handled at some later moment.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class TopoCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(db_url);
    auto st = store::postgres::New(ctx_, store::postgres::testing::MigratedDatabase(db_url), log_);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    // The clock reads `now_` at each call, so a test moves time by changing that member. The bus
    // handlers never read the clock, so they do not touch it.
    cache_ = NewTopoCache(true, log_, [this] { return now_; });
  }
  void TearDown() override {
    // The cache goes first, while the store is still open. The store may be null when SetUp
    // stopped at a failed assertion.
    cache_.reset();
    if (store_) store_->Close();
  }
  // A fresh OSPF area of its own network; its ID.
  std::string Area(const std::string& label) {
    // The process ID and a counter shared by all tests give every call its own network name, so
    // areas with equal labels stay separate.
    static std::atomic<int> seq{0};
    auto h = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{fmt::format("tc-{}-{}", ::getpid(), ++seq), 65001, "core", "global", "ospfv2", "1",
                                   "", label, ""});
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the latter. On
    // failure the caller gets an empty ID.
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->AreaID : "";
  }

  Context ctx_ = Context::Background();
  logging::Logger log_;
  std::unique_ptr<store::postgres::Store> store_;
  Time now_ = Time{} + std::chrono::hours(24 * 365 * 50);
  std::unique_ptr<TopoCache> cache_;
};

// Needs neither database nor bus: the null cache passes through both helpers, and its statistics
// are all zero.
TEST(TopoCacheOff, AbsentCacheIsANoOp) {
  auto cache = NewTopoCache(false, logging::Logger());
  EXPECT_EQ(cache, nullptr);
  Start(cache.get(), nullptr);
  auto s = GetStats(cache.get());
  EXPECT_EQ(s.hits + s.misses + s.evictions + s.entries, 0u);
}

TEST_F(TopoCacheTest, HitsWithinTheLifetimeAndReloadsAfter) {
  const std::string a = Area("0.0.0.0"), b = Area("0.0.0.1");
  auto first = cache_->graphsFor(ctx_, *store_, {a, b});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(a).label, "0.0.0.0");
  EXPECT_EQ(first->at(b).protocol, "ospfv2");
  ASSERT_NE(first->at(a).compiled, nullptr);
  auto s = cache_->GetStats();
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.entries, 2u);

  now_ += std::chrono::seconds(60);  // 60 s to the nanosecond is still a hit
  auto second = cache_->graphsFor(ctx_, *store_, {a, b});
  ASSERT_TRUE(second);
  // Equal pointers prove that both answers share one graph object; a reload would have made a new
  // one.
  EXPECT_EQ(second->at(a).graph, first->at(a).graph) << "served from memory, not reloaded";
  EXPECT_EQ(second->at(a).compiled, first->at(a).compiled) << "the adjacency is compiled once per entry";
  s = cache_->GetStats();
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 2u);

  // The hit at 60 s did not renew the load time, so one more second makes the entry 61 s old.
  now_ += std::chrono::seconds(1);
  auto third = cache_->graphsFor(ctx_, *store_, {a});
  ASSERT_TRUE(third);
  // `first` still owns the old graph, so the new one cannot reuse its address and the comparison
  // is reliable.
  EXPECT_NE(third->at(a).graph, first->at(a).graph) << "61 s after the load the entry is reloaded";
  EXPECT_EQ(cache_->GetStats().misses, 3u);
}

// A list may repeat an area and name areas the store does not have: each area is
// loaded once, and one that does not exist is neither loaded nor kept.
TEST_F(TopoCacheTest, EachAreaOnceAndNoneThatDoesNotExist) {
  const std::string a = Area("0.0.0.0");
  // The list holds 701 names but 201 distinct areas: `a` 501 times, and 200 that do not exist.
  std::vector<std::string> ids(500, a);
  for (int i = 0; i < 200; ++i) ids.push_back(fmt::format("00000000-0000-4000-8000-{:012d}", i));
  ids.push_back(a);
  auto got = cache_->graphsFor(ctx_, *store_, ids);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(a).label, "0.0.0.0");
  auto s = cache_->GetStats();
  EXPECT_EQ(s.misses, 201u) << "each distinct area counted once";
  EXPECT_EQ(s.entries, 1u) << "an area that does not exist is not cached";
  auto again = cache_->graphsFor(ctx_, *store_, ids);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at(a).graph, got->at(a).graph);
  // The one hit is `a`. The 200 unknown areas miss again, as nothing was kept for them.
  EXPECT_EQ(cache_->GetStats().hits, 1u);
}

TEST_F(TopoCacheTest, RowFamiliesCacheEmptyListsAndAnswerInRequestOrder) {
  const std::string a = Area("0.0.0.0"), b = Area("0.0.0.2");
  auto rows = cache_->iarFor(ctx_, *store_, {a, b});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
  // The repeated `a` adds no third hit, because hits are counted per distinct area.
  auto again = cache_->iarFor(ctx_, *store_, {a, b, a});
  ASSERT_TRUE(again);
  auto s = cache_->GetStats();
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.hits, 2u) << "an area without routes is cached as an empty list";
  ASSERT_TRUE(cache_->extFor(ctx_, *store_, {a}));
  ASSERT_TRUE(cache_->ifacesFor(ctx_, *store_, {a}));
  // Two inter-area entries, one external and one for interfaces: an area counts once in each
  // family that holds it.
  EXPECT_EQ(cache_->GetStats().entries, 4u);
}

TEST_F(TopoCacheTest, BusNoticesInvalidateOneAreaOrFlushAll) {
  LANTIX_REQUIRE_NATS(nats_url);
  auto mb = bus::nats::Connect(ctx_, nats_url, "");
  ASSERT_TRUE(mb) << mb.error().message();
  cache_->Start(mb->get());
  const std::string a = Area("0.0.0.0"), b = Area("0.0.0.3");
  ASSERT_TRUE(cache_->graphsFor(ctx_, *store_, {a, b}));
  ASSERT_TRUE(cache_->iarFor(ctx_, *store_, {a, b}));
  ASSERT_TRUE(cache_->extFor(ctx_, *store_, {a, b}));
  ASSERT_TRUE(cache_->ifacesFor(ctx_, *store_, {a, b}));
  // Two areas in each of four families.
  ASSERT_EQ(cache_->GetStats().entries, 8u);

  // Not JSON, and a difference without an area: nothing is removed.
  ASSERT_TRUE((*mb)->Publish(bus::kTopologyDiffSubject, "not json"));
  bus::DiffEvent none;
  none.Type = "topology.diff";
  ASSERT_TRUE((*mb)->Publish(bus::kTopologyDiffSubject, bus::EncodeJSON(none)));
  bus::DiffEvent diff;
  diff.Type = "topology.diff";
  diff.AreaID = a;
  ASSERT_TRUE((*mb)->Publish(bus::kTopologyDiffSubject, bus::EncodeJSON(diff)));
  // NATS keeps the order of one publisher: once a's difference is applied, the two
  // earlier messages have been handled too.
  ASSERT_TRUE(WaitFor([&] { return cache_->GetStats().entries == 4u; })) << cache_->GetStats().entries;
  // Counters are compared as differences, since the loads above have already added their own
  // misses.
  const auto before = cache_->GetStats();
  auto g = cache_->graphsFor(ctx_, *store_, {a, b});
  ASSERT_TRUE(g);
  auto after = cache_->GetStats();
  EXPECT_EQ(after.misses - before.misses, 1u) << "only area a was dropped";
  EXPECT_EQ(after.hits - before.hits, 1u);

  // The content does not matter; any message on this subject empties all families.
  ASSERT_TRUE((*mb)->Publish(bus::kEnrichmentUpdatedSubject, "{}"));
  ASSERT_TRUE(WaitFor([&] { return cache_->GetStats().entries == 0u; }));
  auto flushed = cache_->GetStats();
  EXPECT_EQ(flushed.hits, after.hits) << "a flush keeps the counters";
  EXPECT_EQ(flushed.misses, after.misses);
  // The cache unsubscribes when destroyed, so it must go while the connection is open. Left to
  // TearDown, it would outlive `mb`, which is local to this test.
  cache_.reset();
  (*mb)->Close();
}

TEST_F(TopoCacheTest, FullFamilyEvictsTheEarliestLoaded) {
  // Areas without rows (random IDs) are cached as empty lists: enough for the bound.
  std::vector<std::string> ids;
  // One more than the bound: 512 fill the family and the last one forces an eviction.
  for (size_t i = 0; i < kMaxEntriesPerFamily + 1; ++i) ids.push_back(RandomUUID());
  for (size_t i = 0; i < kMaxEntriesPerFamily; ++i) {
    // A distinct load time for each entry makes "earliest" unambiguous. All 512 steps together are
    // far below the lifetime, so nothing expires.
    now_ += std::chrono::nanoseconds(1);
    ASSERT_TRUE(cache_->iarFor(ctx_, *store_, {ids[i]}));
  }
  EXPECT_EQ(cache_->GetStats().evictions, 0u);
  // Refreshing an area that is present never evicts.
  now_ += std::chrono::seconds(61);
  // Every entry is now expired but still present, so this reload replaces one in place and the
  // size stays 512.
  ASSERT_TRUE(cache_->iarFor(ctx_, *store_, {ids[5]}));
  EXPECT_EQ(cache_->GetStats().evictions, 0u);
  // Going back makes the other entries valid again. Otherwise the lookup of ids[1] below would
  // miss because of age and say nothing about eviction.
  now_ -= std::chrono::seconds(61);
  now_ += std::chrono::nanoseconds(1);
  ASSERT_TRUE(cache_->iarFor(ctx_, *store_, {ids.back()}));
  auto s = cache_->GetStats();
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(s.entries, kMaxEntriesPerFamily);
  const auto misses = s.misses;
  // ids[1] has to be checked before ids[0]: reloading ids[0] into the full family evicts the
  // earliest entry left, which is ids[1].
  ASSERT_TRUE(cache_->iarFor(ctx_, *store_, {ids[1]}));
  EXPECT_EQ(cache_->GetStats().misses, misses) << "the second-earliest stayed";
  ASSERT_TRUE(cache_->iarFor(ctx_, *store_, {ids[0]}));
  EXPECT_EQ(cache_->GetStats().misses, misses + 1) << "the earliest-loaded area was the one evicted";
}

TEST_F(TopoCacheTest, OneLoadOfSixHundredAreasStoresThemAll) {
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) ids.push_back(RandomUUID());
  // All 600 get the same load time, so `put` finds nothing older to evict and the family grows
  // past its bound of 512.
  ASSERT_TRUE(cache_->extFor(ctx_, *store_, ids));
  auto s = cache_->GetStats();
  EXPECT_EQ(s.entries, 600u) << "one load instant: none is older than the others";
  EXPECT_EQ(s.evictions, 0u);
}

TEST_F(TopoCacheTest, AFailedLoadStoresNothing) {
  const std::string a = Area("0.0.0.0");
  // Text that is not an area ID makes the batched read fail.
  auto r = cache_->graphsFor(ctx_, *store_, {a, "not-a-uuid"});
  EXPECT_FALSE(r);
  // The valid area is not kept either, because the call returns before its first `put`.
  EXPECT_EQ(cache_->GetStats().entries, 0u);
}

}  // namespace
}  // namespace lantix::topocache
