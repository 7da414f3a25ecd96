/*
 * Exercises the initial synchronisation gate against a real LSDB, with CSNPs and LSPs encoded and
 * parsed as they would be on the wire. Each test builds a fresh Gate, stores some LSPs, feeds it
 * CSNPs and asks whether it opens. Time is a plain value handed to the gate, so expiry is tested
 * without sleeping. Several tests also read `ranges` and `want` directly to see how the gate
 * reached its answer.
 */
#include "internal/collector/isisc/sync.h"

#include <gtest/gtest.h>

#include "internal/collector/isisc/test_support.h"

namespace lantix::collector::isisc {
namespace {

using namespace testing;
namespace lisis = lantix::isis;

const lisis::SystemID kRouter = Sys("0000.0000.0001");
constexpr uint64_t kMax = ~uint64_t{0};

// Starts active, with an empty database and nothing covered. `now` stands still unless a test
// moves it.
struct Gate {
  std::unique_ptr<lisis::LSDB> db = lisis::NewLSDB(logging::Logger());
  isisInitialSync sync;
  Time now = lantix::Now();

  Gate() { sync.reset(true); }
  // Returns the entry that describes the stored LSP, so a CSNP built from it matches the database
  // in sequence number and checksum until the test alters a field.
  lisis::SNPEntry Store(const char* id, uint32_t seq, int level = 2) {
    auto bytes = RouterLSP(level, LID(id), seq, "r", {});
    auto lsp = lisis::ParseLSP(bytes);
    EXPECT_TRUE(db->Install(*lsp));
    return lisis::EntryOf(*lsp);
  }
  bool Observe(const std::vector<uint8_t>& raw) {
    auto c = lisis::ParseCSNP(raw);
    EXPECT_TRUE(c.has_value());
    return sync.observe(*c, raw, now);
  }
  // Asks for level 2, which is also Store's default; an LSP stored at level 1 therefore cannot
  // satisfy the gate.
  bool Complete() { return sync.complete(*db, 2, now); }
};

TEST(ISISInitialSync, OneFullRangeCSNPWithAllEntriesPresentOpens) {
  Gate g;
  auto a = g.Store("0000.0000.0001.00-00", 5);
  auto b = g.Store("0000.0000.0002.00-00", 7);
  // RouterCSNP covers the whole ID space by default, so a single CSNP is enough here.
  ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {a, b})));
  EXPECT_TRUE(g.Complete());
  EXPECT_TRUE(g.sync.ready);
  EXPECT_TRUE(g.sync.ranges.empty());
  EXPECT_FALSE(g.sync.want.has_value());
  // An open gate accepts no more CSNPs and stays open.
  EXPECT_FALSE(g.Observe(RouterCSNP(2, kRouter, {a})));
  EXPECT_TRUE(g.Complete());
}

TEST(ISISInitialSync, AdjacentRangesMergeAndAGapKeepsTheGateClosed) {
  const uint64_t split = LID("1921.6800.1001.00-ff").ToUint64();
  {
    Gate g;
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {}, 0, split)));
    EXPECT_FALSE(g.Complete());
    // Starts exactly one past the first range's end: the two touch without overlapping and must
    // still merge.
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {}, split + 1, kMax)));
    ASSERT_EQ(g.sync.ranges.size(), 1u);
    EXPECT_EQ(g.sync.ranges[0], (isisSyncRange{0, kMax}));
    EXPECT_TRUE(g.Complete());
  }
  {
    Gate g;
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {}, 0, split)));
    // Leaves the single ID split + 1 uncovered, the smallest gap there can be.
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {}, split + 2, kMax)));
    EXPECT_EQ(g.sync.ranges.size(), 2u);
    EXPECT_FALSE(g.Complete());
    // The gap is covered later: one range again.
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {}, split, split + 1)));
    EXPECT_TRUE(g.Complete());
  }
}

TEST(ISISInitialSync, MalformedCSNPsAreIgnoredWhole) {
  const auto e1 = lisis::SNPEntry{1000, LID("0000.0000.0005.00-00"), 3, 0x1234};
  const auto zero_seq = lisis::SNPEntry{1000, LID("0000.0000.0006.00-00"), 0, 0x1234};
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
  };
  // Each CSNP here still parses, as the loop below asserts, so the refusal has to come from
  // observe() itself.
  std::vector<Case> cases = {
      {"entry outside range", RouterCSNP(2, kRouter, {e1}, 0, LID("0000.0000.0004.00-00").ToUint64())},
      {"duplicate LSP ID", RouterCSNP(2, kRouter, {e1, e1})},
      {"sequence number 0", RouterCSNP(2, kRouter, {zero_seq})},
      {"end below start", RouterCSNP(2, kRouter, {}, 10, 5)},
  };
  // A TLV 9 of length 20: one entry and four stray bytes.
  {
    auto raw = RouterCSNP(2, kRouter, {e1});
    raw.insert(raw.end(), {0, 0, 0, 0});
    // 20 is not a multiple of the 16-byte entry, so the whole-entry rule refuses it.
    raw[lisis::kCSNPHeaderLength + 1] = 20;
    const uint16_t len = static_cast<uint16_t>(raw.size());
    // The PDU length in bytes 8-9 must grow by the four added bytes. Otherwise the TLV would
    // overrun the PDU and be refused for that reason, leaving the entry-length rule untested.
    raw[8] = static_cast<uint8_t>(len >> 8);
    raw[9] = static_cast<uint8_t>(len);
    cases.push_back({"TLV 9 of length 20", raw});
  }
  for (const auto& c : cases) {
    Gate g;
    auto parsed = lisis::ParseCSNP(c.raw);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_FALSE(g.sync.observe(*parsed, c.raw, g.now)) << c.name;
    // A refused CSNP must leave no trace, neither a covered range nor an empty `want` map.
    EXPECT_TRUE(g.sync.ranges.empty()) << c.name;
    EXPECT_FALSE(g.sync.want.has_value()) << c.name;
  }
  // A PDU length beyond the bytes received.
  Gate g;
  auto raw = RouterCSNP(2, kRouter, {e1});
  auto parsed = lisis::ParseCSNP(raw);
  // The header was parsed from the full PDU, so its length is one more than the bytes passed here.
  EXPECT_FALSE(g.sync.observe(*parsed, std::span<const uint8_t>(raw).first(raw.size() - 1), g.now));
}

TEST(ISISInitialSync, WantedLSPMustMatchSequenceChecksumAndLevel) {
  {
    Gate g;
    auto stored = g.Store("0000.0000.0001.00-00", 5);
    auto listed = stored;
    listed.Checksum ^= 0x0101;  // same sequence number, another checksum
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {listed})));
    EXPECT_FALSE(g.Complete());
    // The router's newer copy arrives.
    g.Store("0000.0000.0001.00-00", 6);
    EXPECT_TRUE(g.Complete());
  }
  {
    Gate g;
    auto stored = g.Store("0000.0000.0001.00-00", 5);
    auto listed = stored;
    listed.SeqNumber = 9;
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {listed})));
    EXPECT_FALSE(g.Complete());
    // A later CSNP of the same range that no longer lists it: not wanted any more.
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {})));
    EXPECT_TRUE(g.Complete());
  }
  {
    // A level-1 LSP under an ID a level-2 CSNP lists.
    Gate g;
    // Sequence number and checksum match what the CSNP will list, so only the level keeps the gate
    // closed.
    auto stored = g.Store("0000.0000.0001.00-00", 5, 1);
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {stored})));
    EXPECT_FALSE(g.Complete());
  }
  {
    // A listed LSP that never arrives opens the gate once its lifetime ran out.
    Gate g;
    lisis::SNPEntry missing{30, LID("0000.0000.0009.00-00"), 2, 0x4242};
    ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {missing})));
    EXPECT_FALSE(g.Complete());
    // The want expires 30 seconds after the CSNP was seen. It is already lapsed at exactly 30, as
    // only a later expiry still counts.
    g.now += std::chrono::seconds(31);
    EXPECT_TRUE(g.Complete());
  }
}

TEST(ISISInitialSync, PurgeAtWantedSequenceSatisfiesTheGate) {
  Gate g;
  lisis::SNPEntry wanted{1000, LID("0000.0000.0003.00-00"), 4, 0x1111};
  lisis::SNPEntry purged{0, LID("0000.0000.0004.00-00"), 4, 0x2222};
  ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {wanted, purged})));
  EXPECT_EQ(g.sync.want->size(), 1u);  // a zero lifetime is not wanted
  // Sequence 3 is below the wanted 4, so the want stays and the gate remains closed.
  EXPECT_FALSE(g.sync.satisfyByPurge(wanted.LSPID, 3));
  EXPECT_FALSE(g.Complete());
  EXPECT_TRUE(g.sync.satisfyByPurge(wanted.LSPID, 4));
  // The database is still empty: the purge removed the last want, and the full range was covered
  // already.
  EXPECT_TRUE(g.Complete());
}

TEST(ISISInitialSync, InactiveGateIgnoresCSNPsAndResetStartsAfresh) {
  Gate g;
  g.sync.reset(false);
  EXPECT_FALSE(g.Observe(RouterCSNP(2, kRouter, {})));
  EXPECT_FALSE(g.Complete());
  g.sync.reset(true);
  ASSERT_TRUE(g.Observe(RouterCSNP(2, kRouter, {})));
  EXPECT_TRUE(g.Complete());
  // A flap after the gate opened: closed until a new full description arrives.
  g.sync.reset(false);
  g.sync.reset(true);
  EXPECT_FALSE(g.sync.ready);
  // Neither the old coverage nor the earlier success survives the reset, so the gate needs a new
  // CSNP.
  EXPECT_FALSE(g.Complete());
}

}  // namespace
}  // namespace lantix::collector::isisc
