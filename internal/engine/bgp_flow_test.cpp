/*
 * Runs a real bgpFlow, thread included, against a publish callback that decodes each credit
 * payload and stores it in a Sent. The tests call Received, Done and Probe directly and poll Sent
 * for the credit that the flow's thread should then publish.
 */
#include "internal/engine/bgp_flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/bus/flow.h"

namespace lantix::engine {
namespace {

using namespace std::chrono_literals;

// The flow's thread appends while the test reads, so both sides take mu; For hands out a copy made
// under it.
struct Sent {
  std::mutex mu;
  std::vector<bus::BGPFlowCredit> credits;
  std::vector<bus::BGPFlowCredit> For(uint64_t session) {
    std::lock_guard l(mu);
    std::vector<bus::BGPFlowCredit> out;
    for (const auto& c : credits) {
      if (c.Session == session) out.push_back(c);
    }
    return out;
  }
  // Polls 200 times, 5 ms apart, so it gives up after about a second. A match with an earlier
  // credit counts, not just with the newest.
  bool WaitFor(uint64_t session, uint64_t seq, bool gap) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& c : For(session)) {
        if (c.Seq == seq && c.Gap == gap) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// The callback keeps a reference to sent, so a test declares sent before the flow: the flow is
// then destroyed first and joins its thread while sent still lives.
bgpFlow MakeFlow(Sent& sent) {
  return bgpFlow("e1", [&sent](const std::string& p) {
    auto c = bus::DecodeFlowCredit(p);
    ASSERT_TRUE(c) << p;
    std::lock_guard l(sent.mu);
    sent.credits.push_back(*c);
  }, logging::Logger(logging::Options{}));
}

TEST(BGPFlow, GrantsWhatIsDoneInOrderEvenWhenWorkEndsOutOfOrder) {
  Sent sent;
  auto flow = MakeFlow(sent);
  flow.Start();
  EXPECT_TRUE(sent.WaitFor(0, 0, false));  // the greeting
  for (uint64_t s = 1; s <= 4; ++s) EXPECT_TRUE(flow.Received(7, s));
  flow.Done(7, 1);
  flow.Done(7, 3);  // 2 is not done: only 1 may be granted
  EXPECT_TRUE(sent.WaitFor(7, 1, false));
  std::this_thread::sleep_for(30ms);
  for (const auto& c : sent.For(7)) EXPECT_LE(c.Seq, 1u);
  flow.Done(7, 2);
  // Done(2) moves the mark to 2 and then takes the waiting 3 along, so the next credit names 3.
  EXPECT_TRUE(sent.WaitFor(7, 3, false));
  EXPECT_FALSE(flow.Gapped(7));
}

TEST(BGPFlow, AMissingItemOrAnUnknownSessionIsAGap) {
  Sent sent;
  auto flow = MakeFlow(sent);
  flow.Start();
  EXPECT_TRUE(flow.Received(1, 1));
  EXPECT_FALSE(flow.Received(1, 3));  // 2 never came
  EXPECT_TRUE(flow.Gapped(1));
  EXPECT_TRUE(sent.WaitFor(1, 0, true));
  // A session first seen in the middle (the engine started late).
  EXPECT_FALSE(flow.Received(2, 50));
  EXPECT_TRUE(flow.Gapped(2));
  // A probe naming more than arrived; and one for a session never seen.
  EXPECT_TRUE(flow.Received(3, 1));
  flow.Probe(bus::EncodeFlowProbe({3, 1}));
  EXPECT_TRUE(sent.WaitFor(3, 0, false));  // all arrived: an answer without gap
  flow.Probe(bus::EncodeFlowProbe({3, 2}));
  EXPECT_TRUE(sent.WaitFor(3, 0, true));
  flow.Probe(bus::EncodeFlowProbe({4, 9}));
  EXPECT_TRUE(sent.WaitFor(4, 0, true));
  EXPECT_FALSE(flow.Gapped(5));
  flow.Probe("not json");  // ignored
}

}  // namespace
}  // namespace lantix::engine
