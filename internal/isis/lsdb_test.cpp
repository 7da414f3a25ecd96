#include "internal/isis/lsdb.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/isis/test_support.h"

namespace lantix::isis {
namespace {

using namespace std::chrono_literals;

LSP MakeLSP(uint8_t node, uint32_t seq, uint16_t lifetime = 1200, int level = 2) {
  LSP lsp;
  lsp.Level = level;
  lsp.LSPID = LSPID{SystemID{{0x19, 0x21, 0x68, 0x00, 0x00, node}}, 0, 0};
  lsp.SeqNumber = seq;
  lsp.RemainingLifetime = lifetime;
  lsp.TLVs = {TLV{kTLVHostname, 2, {'r', node}}};
  lsp.Raw = {0x83, node, static_cast<uint8_t>(seq)};
  return lsp;
}

struct Event {
  std::string id, action;
  uint32_t seq;
  bool operator==(const Event&) const = default;
};

struct Fixture {
  explicit Fixture(size_t capacity = kDefaultLSDBCapacity) : db(log.logger, LSDBOptions{capacity, testing::NowOf(clock)}) {
    db.SetOnLSPChange([this](const LSPID& id, std::string_view action, uint32_t seq) {
      events.push_back(Event{id.String(), std::string(action), seq});
      order.push_back("lsp");
    });
    db.SetOnChange([this] {
      changes++;
      order.push_back("change");
    });
  }
  testing::CapturedLogger log;
  lantix::FakeClock clock{testing::kTestEpoch};
  LSDB db;
  std::vector<Event> events;
  std::vector<std::string> order;
  int changes = 0;
};

TEST(LSDB, InstallUpdateAndRefuseOlderOrEqual) {
  Fixture fx;
  EXPECT_TRUE(fx.db.Install(MakeLSP(1, 5)));
  fx.clock.Advance(2s);
  EXPECT_FALSE(fx.db.Install(MakeLSP(1, 5)));  // equal
  EXPECT_FALSE(fx.db.Install(MakeLSP(1, 4)));  // older
  EXPECT_TRUE(fx.db.Install(MakeLSP(1, 6)));
  EXPECT_EQ(fx.events, (std::vector<Event>{{"1921.6800.0001.00-00", "install", 5}, {"1921.6800.0001.00-00", "update", 6}}));
  EXPECT_EQ(fx.order, (std::vector<std::string>{"lsp", "change", "lsp", "change"}));
  auto e = fx.db.Get(MakeLSP(1, 0).LSPID);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->LSP.SeqNumber, 6u);
  EXPECT_EQ(e->LSP.Raw, MakeLSP(1, 6).Raw);
  EXPECT_EQ(e->UpdatedAt - e->InstalledAt, 2s);
  EXPECT_EQ(fx.db.Size(), 1u);
}

TEST(LSDB, CopyArrivingWithinOneSecondIsStoredSilently) {
  Fixture fx;
  ASSERT_TRUE(fx.db.Install(MakeLSP(1, 1)));
  fx.clock.Advance(999ms);
  EXPECT_TRUE(fx.db.Install(MakeLSP(1, 2)));  // stored, no callbacks
  EXPECT_EQ(fx.db.Get(MakeLSP(1, 0).LSPID)->LSP.SeqNumber, 2u);
  EXPECT_EQ(fx.events.size(), 1u);
  EXPECT_EQ(fx.changes, 1);
  // The second counts from the last update, not from the first install.
  fx.clock.Advance(999ms);
  EXPECT_TRUE(fx.db.Install(MakeLSP(1, 3)));
  EXPECT_EQ(fx.events.size(), 1u);
  fx.clock.Advance(1s);
  EXPECT_TRUE(fx.db.Install(MakeLSP(1, 4)));
  EXPECT_EQ(fx.events.back(), (Event{"1921.6800.0001.00-00", "update", 4}));
  EXPECT_EQ(fx.changes, 2);
}

TEST(LSDB, LevelsShareTheSlotOfAnLSPID) {
  Fixture fx;
  ASSERT_TRUE(fx.db.Install(MakeLSP(1, 3, 1200, 1)));
  fx.clock.Advance(5s);
  EXPECT_FALSE(fx.db.Install(MakeLSP(1, 3, 1200, 2)));
  EXPECT_TRUE(fx.db.Install(MakeLSP(1, 4, 1200, 2)));
  EXPECT_EQ(fx.db.Get(MakeLSP(1, 0).LSPID)->LSP.Level, 2);
  EXPECT_EQ(fx.db.Size(), 1u);
}

TEST(LSDB, CapacityRefusesNewIDsOnly) {
  Fixture fx(3);
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(fx.db.Install(MakeLSP(i, 1)));
  EXPECT_FALSE(fx.db.Install(MakeLSP(4, 1)));
  EXPECT_EQ(fx.log.writer->Count("LSDB at capacity, rejecting LSP"), 1);
  EXPECT_EQ(fx.log.writer->Count("\"capacity\":3"), 1);
  EXPECT_EQ(fx.log.writer->Count("\"lsp_id\":\"1921.6800.0004.00-00\""), 1);
  fx.clock.Advance(2s);
  EXPECT_TRUE(fx.db.Install(MakeLSP(2, 2)));  // an update still fits
  EXPECT_EQ(fx.db.Size(), 3u);
  EXPECT_EQ(LSDB(fx.log.logger).Capacity(), 100000u);
}

TEST(LSDB, FullDefaultCapacity) {
  testing::CapturedLogger log;
  auto db = NewLSDB(log.logger);
  LSP lsp = MakeLSP(0, 1);
  lsp.Raw.clear();
  lsp.TLVs.clear();
  for (uint32_t i = 0; i < kDefaultLSDBCapacity; ++i) {
    lsp.LSPID = LSPID::FromUint64(static_cast<uint64_t>(i) << 16);
    ASSERT_TRUE(db->Install(lsp));
  }
  lsp.LSPID = LSPID::FromUint64(static_cast<uint64_t>(kDefaultLSDBCapacity) << 16);
  EXPECT_FALSE(db->Install(lsp));
  EXPECT_EQ(db->Size(), kDefaultLSDBCapacity);
}

TEST(LSDB, PurgeAndGetCopies) {
  Fixture fx;
  ASSERT_TRUE(fx.db.Install(MakeLSP(1, 9)));
  auto copy = fx.db.Get(MakeLSP(1, 0).LSPID);
  copy->LSP.TLVs.clear();
  copy->LSP.Raw.clear();
  EXPECT_EQ(fx.db.Get(MakeLSP(1, 0).LSPID)->LSP.TLVs.size(), 1u);  // the stored copy is untouched
  EXPECT_TRUE(fx.db.Purge(MakeLSP(1, 0).LSPID));
  EXPECT_FALSE(fx.db.Purge(MakeLSP(1, 0).LSPID));
  EXPECT_EQ(fx.events.back(), (Event{"1921.6800.0001.00-00", "purge", 9}));
  EXPECT_EQ(fx.changes, 2);
  EXPECT_FALSE(fx.db.Get(MakeLSP(1, 0).LSPID).has_value());
  EXPECT_EQ(fx.db.GetAll().size(), 0u);
}

TEST(LSDB, AgeOutDeletesExpiredAndReportsOnce) {
  Fixture fx;
  ASSERT_TRUE(fx.db.Install(MakeLSP(1, 1, 3)));
  ASSERT_TRUE(fx.db.Install(MakeLSP(2, 1, 1)));
  ASSERT_TRUE(fx.db.Install(MakeLSP(3, 1, 0)));  // rebuilt elsewhere with lifetime 0
  ASSERT_TRUE(fx.db.Install(MakeLSP(4, 1, 100)));
  fx.events.clear();
  fx.changes = 0;
  // Less than a second still counts one second.
  auto gone = fx.db.AgeOut(200ms);
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(fx.events, (std::vector<Event>{{"1921.6800.0002.00-00", "maxage", 0}, {"1921.6800.0003.00-00", "maxage", 0}}));
  EXPECT_EQ(fx.changes, 1);
  EXPECT_EQ(fx.db.Get(MakeLSP(1, 0).LSPID)->LSP.RemainingLifetime, 2);
  // Whole seconds only: 2.9 s takes off 2.
  gone = fx.db.AgeOut(2900ms);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].String(), "1921.6800.0001.00-00");
  EXPECT_EQ(fx.db.Get(MakeLSP(4, 0).LSPID)->LSP.RemainingLifetime, 97);
  // Nothing expires: no callbacks.
  fx.changes = 0;
  EXPECT_TRUE(fx.db.AgeOut(1s).empty());
  EXPECT_EQ(fx.changes, 0);
}

// What a read returns is the LSP as installed, field for field, whatever its TLVs
// hold: none, an empty value, a length byte that disagrees with the value, values
// past 127 and 255 bytes and one far larger than any PDU; an update replaces them all.
TEST(LSDB, ReadsReturnEveryFieldAndTLVAsInstalled) {
  Fixture f;
  auto bytes = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
  };
  LSP lsp = MakeLSP(1, 5);
  lsp.PDULength = 1492, lsp.Checksum = 0xbeef, lsp.PBit = true, lsp.ATTBits = 0x9, lsp.OLBit = true;
  lsp.ISType = 3, lsp.MaxAreaAddresses = 3;
  lsp.LSPID.PseudonodeID = 7, lsp.LSPID.Fragment = 2;
  struct Case {
    uint8_t type, length;
    size_t size;
  };
  const Case cases[] = {{1, 0, 0},     {137, 4, 4},    {22, 9, 3},        {135, 127, 127}, {135, 128, 128},
                        {242, 255, 255}, {22, 44, 300}, {250, 0, 20000},  {0, 0, 1}};
  lsp.TLVs.clear();
  for (const auto& c : cases) lsp.TLVs.push_back(TLV{c.type, c.length, bytes(c.size, c.type)});
  ASSERT_TRUE(f.db.Install(lsp));
  auto got = f.db.Get(lsp.LSPID);
  ASSERT_TRUE(got);
  const LSP& g = got->LSP;
  EXPECT_EQ(g.Level, lsp.Level);
  EXPECT_EQ(g.PDULength, lsp.PDULength);
  EXPECT_EQ(g.RemainingLifetime, lsp.RemainingLifetime);
  EXPECT_EQ(g.LSPID, lsp.LSPID);
  EXPECT_EQ(g.SeqNumber, lsp.SeqNumber);
  EXPECT_EQ(g.Checksum, lsp.Checksum);
  EXPECT_EQ(g.PBit, lsp.PBit);
  EXPECT_EQ(g.ATTBits, lsp.ATTBits);
  EXPECT_EQ(g.OLBit, lsp.OLBit);
  EXPECT_EQ(g.ISType, lsp.ISType);
  EXPECT_EQ(g.Raw, lsp.Raw);
  EXPECT_EQ(g.MaxAreaAddresses, lsp.MaxAreaAddresses);
  EXPECT_EQ(g.TLVs, lsp.TLVs);
  auto all = f.db.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].LSP.TLVs, lsp.TLVs);

  // A newer copy with no TLVs at all replaces the whole list.
  f.clock.Advance(2s);
  LSP next = MakeLSP(1, 6);
  next.LSPID = lsp.LSPID;
  next.TLVs.clear();
  next.Raw.clear();
  ASSERT_TRUE(f.db.Install(next));
  got = f.db.Get(lsp.LSPID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->LSP.TLVs.empty());
  EXPECT_TRUE(got->LSP.Raw.empty());
  EXPECT_EQ(got->LSP.SeqNumber, 6u);
  EXPECT_EQ(got->LSP.Checksum, 0);
  // And one with TLVs again.
  f.clock.Advance(2s);
  next.SeqNumber = 7;
  next.TLVs = {TLV{kTLVHostname, 2, {'r', '9'}}};
  ASSERT_TRUE(f.db.Install(next));
  EXPECT_EQ(f.db.Get(lsp.LSPID)->LSP.TLVs, next.TLVs);
}

TEST(LSDB, CallbacksRunWithoutTheLock) {
  testing::CapturedLogger log;
  LSDB db(log.logger);
  size_t seen = 0;
  db.SetOnLSPChange([&](const LSPID& id, std::string_view, uint32_t) { seen = db.Get(id).has_value() + db.Size(); });
  db.SetOnChange([&] { db.GetAll(); });
  ASSERT_TRUE(db.Install(MakeLSP(1, 1)));
  EXPECT_EQ(seen, 2u);
}

TEST(LSDB, ConcurrentInstallsAndReads) {
  testing::CapturedLogger log;
  LSDB db(log.logger);
  std::atomic<int> callbacks{0};
  db.SetOnChange([&] { callbacks++; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        db.Install(MakeLSP(static_cast<uint8_t>(t * 50 + i % 50), static_cast<uint32_t>(i + 1)));
        db.GetAll();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) db.AgeOut(1s);
  });
  for (auto& th : threads) th.join();
  EXPECT_LE(db.Size(), 200u);
  EXPECT_GT(callbacks.load(), 0);
}

}  // namespace
}  // namespace lantix::isis
