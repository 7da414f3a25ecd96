#include "internal/isis/neighbor.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/isis/test_support.h"
#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

using namespace std::chrono_literals;

const SystemID kLocal{{0x19, 0x21, 0x68, 0x00, 0x10, 0x01}};
const SystemID kPeer{{0x19, 0x21, 0x68, 0x00, 0x20, 0x02}};
const SystemID kOther{{0x19, 0x21, 0x68, 0x00, 0x30, 0x03}};

P2PIIH IIH(std::optional<TLV> adj, uint16_t hold = 30) {
  P2PIIH iih;
  iih.CircuitType = 2;
  iih.SourceID = kPeer;
  iih.HoldingTime = hold;
  iih.LocalCircuitID = 5;
  if (adj) iih.TLVs.push_back(*adj);
  return iih;
}

// The peer's TLV 240: its state, its circuit 5, and (when it knows us) our system
// ID and circuit 1.
TLV PeerSays(uint8_t state, bool knows_us = true, SystemID us = kLocal, uint32_t our_circuit = 1) {
  P2PAdjState s{state, 5u, {}, {}};
  if (knows_us) {
    s.NeighborSystemID = us;
    s.NeighborExtLocalCircuitID = our_circuit;
  }
  return MarshalP2PAdjStateTLV(s);
}

struct Fixture {
  Fixture()
      : nbr(kLocal, 1, [this](AdjState o, AdjState n) { changes.emplace_back(o, n); }, log.logger,
            NeighborOptions{clock}) {}
  // Drives the neighbour into `state` with the handshake.
  void Reach(AdjState state) {
    if (state == AdjState::kDown) return;
    nbr.ProcessIIH(IIH(PeerSays(kP2PAdjStateDown, false)));
    if (state == AdjState::kUp) nbr.ProcessIIH(IIH(PeerSays(kP2PAdjStateInitializing)));
    changes.clear();
  }
  testing::CapturedLogger log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(testing::kTestEpoch);
  Neighbor nbr;
  std::vector<std::pair<AdjState, AdjState>> changes;
};

TEST(Neighbor, ThreeWayHandshakeTable) {
  using S = AdjState;
  struct Case {
    S from;
    uint8_t received;
    S to;
  } cases[] = {
      {S::kDown, kP2PAdjStateDown, S::kInit},          {S::kDown, kP2PAdjStateInitializing, S::kUp},
      {S::kDown, kP2PAdjStateUp, S::kDown},            {S::kInit, kP2PAdjStateDown, S::kInit},
      {S::kInit, kP2PAdjStateInitializing, S::kUp},   {S::kInit, kP2PAdjStateUp, S::kUp},
      {S::kUp, kP2PAdjStateDown, S::kInit},            {S::kUp, kP2PAdjStateInitializing, S::kUp},
      {S::kUp, kP2PAdjStateUp, S::kUp},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.Reach(c.from);
    ASSERT_EQ(fx.nbr.State(), c.from);
    fx.nbr.ProcessIIH(IIH(PeerSays(c.received, c.received != kP2PAdjStateDown)));
    EXPECT_EQ(fx.nbr.State(), c.to) << String(c.from) << " + " << int(c.received);
    if (c.from == c.to) {
      EXPECT_TRUE(fx.changes.empty());
    } else {
      EXPECT_EQ(fx.changes, (std::vector<std::pair<S, S>>{{c.from, c.to}}));
    }
    EXPECT_TRUE(fx.nbr.ThreeWay());
    EXPECT_EQ(fx.nbr.PeerSystemID(), kPeer);
    EXPECT_EQ(fx.nbr.PeerExtCircuitID(), 5u);
  }
}

TEST(Neighbor, WithoutTLV240TheAdjacencyComesUpAtOnce) {
  Fixture fx;
  fx.nbr.ProcessIIH(IIH(std::nullopt));
  EXPECT_EQ(fx.nbr.State(), AdjState::kUp);
  EXPECT_FALSE(fx.nbr.ThreeWay());
  EXPECT_EQ(fx.changes, (std::vector<std::pair<AdjState, AdjState>>{{AdjState::kDown, AdjState::kUp}}));
  fx.nbr.ProcessIIH(IIH(std::nullopt));
  EXPECT_EQ(fx.changes.size(), 1u);
}

TEST(Neighbor, BadOrForeignTLV240ChangesNoState) {
  Fixture fx;
  fx.nbr.ProcessIIH(IIH(TLV{kTLVP2PAdjState, 2, {0, 0}}));
  EXPECT_EQ(fx.nbr.State(), AdjState::kDown);
  EXPECT_EQ(fx.log.writer->Count("failed to decode P2P Adj State TLV"), 1);
  EXPECT_EQ(fx.nbr.PeerSystemID(), kPeer);  // recorded before the TLV was read
  EXPECT_EQ(fx.clock->PendingTimers(), 1u);  // and the hold timer started
  // The peer is talking to another system, or to another circuit of ours.
  fx.nbr.ProcessIIH(IIH(PeerSays(kP2PAdjStateInitializing, true, kOther)));
  fx.nbr.ProcessIIH(IIH(PeerSays(kP2PAdjStateInitializing, true, kLocal, 2)));
  EXPECT_EQ(fx.nbr.State(), AdjState::kDown);
  EXPECT_TRUE(fx.changes.empty());
}

TEST(Neighbor, HoldTimerOfTheLatestGenerationTakesItDown) {
  Fixture fx;
  fx.Reach(AdjState::kUp);
  // The second IIH restarted the hold timer: the first one was stopped.
  ASSERT_EQ(fx.clock->PendingTimers(), 1u);
  ASSERT_EQ(fx.clock->StoppedTimers().size(), 1u);
  EXPECT_EQ(fx.clock->NextDeadline(), fx.clock->Now() + 30s);
  // A stale timer that fires anyway (it fell due as it was being stopped) changes nothing.
  ASSERT_TRUE(fx.clock->FireStopped(fx.clock->StoppedTimers()[0]));
  EXPECT_EQ(fx.nbr.State(), AdjState::kUp);
  fx.clock->Advance(30s - 1ns);
  EXPECT_EQ(fx.nbr.State(), AdjState::kUp);
  fx.clock->Advance(1ns);
  EXPECT_EQ(fx.nbr.State(), AdjState::kDown);
  EXPECT_EQ(fx.changes, (std::vector<std::pair<AdjState, AdjState>>{{AdjState::kUp, AdjState::kDown}}));
  EXPECT_EQ(fx.log.writer->Count("IS-IS hold timer expired, adjacency down"), 1);
  EXPECT_EQ(fx.clock->PendingTimers(), 0u);
}

TEST(Neighbor, StopIsSilentAndFinal) {
  Fixture fx;
  fx.Reach(AdjState::kUp);
  fx.nbr.Stop();
  EXPECT_EQ(fx.nbr.State(), AdjState::kDown);
  EXPECT_EQ(fx.clock->PendingTimers(), 0u);
  ASSERT_EQ(fx.clock->StoppedTimers().size(), 2u);
  // The current hold timer, firing as Stop cancels it, reports nothing.
  ASSERT_TRUE(fx.clock->FireStopped(fx.clock->StoppedTimers()[1]));
  fx.nbr.ProcessIIH(IIH(std::nullopt));
  EXPECT_EQ(fx.nbr.State(), AdjState::kDown);
  EXPECT_TRUE(fx.changes.empty());
}

TEST(Neighbor, AdjStateTLVForTheNextIIH) {
  Fixture fx;
  TLV down = fx.nbr.BuildP2PAdjStateTLV();
  EXPECT_EQ(down.Type, kTLVP2PAdjState);
  EXPECT_EQ(down.Value, testing::Hex("02 00000001"));
  fx.nbr.ProcessIIH(IIH(PeerSays(kP2PAdjStateDown, false)));
  EXPECT_EQ(fx.nbr.BuildP2PAdjStateTLV().Value, testing::Hex("01 00000001 192168002002 00000005"));
  fx.nbr.ProcessIIH(IIH(PeerSays(kP2PAdjStateInitializing)));
  TLV up = fx.nbr.BuildP2PAdjStateTLV();
  EXPECT_EQ(up.Length, 15);
  EXPECT_EQ(up.Value, testing::Hex("00 00000001 192168002002 00000005"));
}

TEST(Neighbor, RecordsHoldTimeAndTime) {
  Fixture fx;
  fx.nbr.ProcessIIH(IIH(std::nullopt, 9));
  EXPECT_EQ(fx.nbr.HoldTime(), 9s);
  EXPECT_EQ(fx.nbr.LastIIH(), fx.clock->Now());
}

TEST(AdjState, Texts) {
  EXPECT_EQ(String(AdjState::kDown), "Down");
  EXPECT_EQ(String(AdjState::kInit), "Init");
  EXPECT_EQ(String(AdjState::kUp), "Up");
  EXPECT_EQ(String(static_cast<AdjState>(7)), "Unknown(7)");
}

TEST(Neighbor, RealHoldTimerExpires) {
  testing::CapturedLogger log;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AdjState> seen;
  Neighbor nbr(kLocal, 1, [&](AdjState, AdjState n) {
    // Reading the neighbour from its own callback must not deadlock.
    (void)nbr.State();
    std::lock_guard lock(mu);
    seen.push_back(n);
    cv.notify_all();
  }, log.logger);
  nbr.ProcessIIH(IIH(std::nullopt, 1));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<AdjState>{AdjState::kUp, AdjState::kDown}));
}

}  // namespace
}  // namespace lantix::isis
