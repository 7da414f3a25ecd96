/*
 * Drives OSPFv2 neighbours through Hellos, database description packets, list updates and timers,
 * and checks the states, replies and callbacks that result. A Fixture ties a log, a fake clock and
 * a table together, and the neighbours it makes append their state changes as "From>To" text to
 * one shared vector, so a test can compare a whole path. Small builders fill the fixed packet
 * fields and leave the deciding ones to the test. The larger router ID becomes master, so the pair
 * of IDs a test picks settles which role is exercised. Time moves by advancing the fake clock,
 * except in the last test, which waits on the system clock.
 */
#include "internal/ospf/v2/neighbor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal/ospf/v2/fixtures_test_support.h"

namespace lantix::ospf::v2 {
namespace {

using testing::IP;
using testing::TestLogger;
using S = NeighborState;

// Equals the RouterDeadInterval of 40 that Hello() writes, so the timer and the packets agree.
constexpr auto kDead = std::chrono::seconds(40);
// The first DD sequence number is taken from the clock, so a fixed start makes it predictable.
const Time kStart = Time{} + std::chrono::seconds(1700000000);

// Member order matters: the table's initializer reads log and clock, so both must be declared
// before it.
struct Fixture {
  TestLogger log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  std::shared_ptr<NeighborTable> table = NewNeighborTable(1500, log.logger, clock);
  std::vector<std::string> transitions;

  // The callback is installed before the neighbour sees any packet, so Down>Init is recorded too.
  // It captures this, so the fixture must stay in place while its neighbours can still change
  // state. The options value 0x02 is what the initial DBD is later expected to carry.
  std::shared_ptr<Neighbor> Make(uint32_t router_id) {
    auto n = table->GetOrCreate(router_id, IP("10.254.0.2"), kDead);
    n->SetOurOptions(0x02);
    n->SetOnStateChange([this](S from, S to) { transitions.push_back(String(from) + ">" + String(to)); });
    return n;
  }
};

// The neighbour list is the deciding input: a Hello that lists our router ID shows two-way
// contact, one that does not is one-way.
HelloPacket Hello(std::vector<uint32_t> neighbors) {
  HelloPacket h;
  h.HelloInterval = 10;
  h.RouterDeadInterval = 40;
  h.Options = 0x02;
  h.RouterPriority = 1;
  h.DesignatedRouter = IP("10.254.0.2");
  h.Neighbors = std::move(neighbors);
  return h;
}

// The MTU matches the 1500 given to the fixture's table. The default options stay the same from
// packet to packet, because a change during an exchange restarts it.
DBDPacket DBD(uint8_t flags, uint32_t seq, std::vector<LSAHeader> headers = {}, uint8_t options = 0x42) {
  DBDPacket d;
  d.InterfaceMTU = 1500;
  d.Options = options;
  d.Flags = flags;
  d.DDSequence = seq;
  d.LSAHeaders = std::move(headers);
  return d;
}

// The key of the result is {type, lsid, adv}, in the same order as the arguments, so Hdr(2, 7, 3)
// is expected back as {2, 7, 3}. The remaining fields are constant and play no part in the
// comparisons.
LSAHeader Hdr(uint8_t type, uint32_t lsid, uint32_t adv) {
  LSAHeader h;
  h.LSType = type;
  h.LSID = lsid;
  h.AdvRouter = adv;
  h.SeqNumber = 0x80000001;
  h.Length = 24;
  return h;
}

// Short forms for the flag combinations below: I | M | MS marks an initial DBD, M says more will
// follow, and MS is set by the master.
constexpr uint8_t I = kDBDFlagI, M = kDBDFlagM, MS = kDBDFlagMS;

TEST(Neighbor, NewNeighborStartsDown) {
  Fixture f;
  auto n = f.table->GetOrCreate(IP("10.0.0.2"), IP("10.254.0.2"), kDead);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->GetState(), S::kDown);
  EXPECT_EQ(n->MTU(), 1500);
  EXPECT_EQ(n->RetransmitInterval(), std::chrono::seconds(5));
  EXPECT_EQ(n->DeadInterval(), kDead);
  EXPECT_EQ(n->GetAddress(), IP("10.254.0.2"));
  EXPECT_FALSE(n->HasOnStateChange());
  // The router ID alone is the lookup key, so another address still yields the same object.
  EXPECT_EQ(f.table->GetOrCreate(IP("10.0.0.2"), IP("1.2.3.4"), kDead), n);
  EXPECT_EQ(n->GetAddress(), IP("10.254.0.2"));  // the first address stays
}

TEST(Neighbor, HelloTransitions) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  auto n = f.Make(IP("10.0.0.2"));
  n->HandleHelloReceived(Hello({}), us);
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"Down>Init"}));
  EXPECT_EQ(n->Priority(), 1);
  EXPECT_EQ(n->DesignatedRouter(), IP("10.254.0.2"));
  n->HandleHelloReceived(Hello({}), us);  // still one-way: no transition
  EXPECT_EQ(f.transitions.size(), 1u);
  // Our ID is second in the list, which shows that the whole list is searched and not just its
  // first entry. This one Hello causes two transitions, passing through 2-Way without stopping
  // there.
  n->HandleHelloReceived(Hello({IP("9.9.9.9"), us}), us);
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"Down>Init", "Init>2-Way", "2-Way>ExStart"}));
  EXPECT_TRUE(n->IsMaster());
  // The mask clears the top bit. 1700000000 is below 2^31, so here the value comes through
  // unchanged.
  EXPECT_EQ(n->DDSequence(), 1700000000u & 0x7FFFFFFF);
  auto dbd = n->BuildInitialExStartDBD();
  ASSERT_TRUE(dbd);
  EXPECT_EQ(dbd->Flags, I | M | MS);
  EXPECT_EQ(dbd->InterfaceMTU, 1500);
  EXPECT_EQ(dbd->Options, 0x02);
  EXPECT_EQ(dbd->DDSequence, n->DDSequence());
  EXPECT_TRUE(dbd->LSAHeaders.empty());
  n->HandleHelloReceived(Hello({us}), us);  // listed again: nothing new
  EXPECT_EQ(f.transitions.size(), 3u);

  n->HandleHelloReceived(Hello({}), us);
  EXPECT_EQ(f.transitions.back(), "ExStart>Init");
  EXPECT_TRUE(f.log.writer->Contains("neighbor lost bidirectional connectivity (1-Way received)"));
  // The initial DBD exists only in ExStart, and the one-way Hello has just moved the neighbour
  // back to Init.
  EXPECT_FALSE(n->BuildInitialExStartDBD());
}

TEST(Neighbor, FirstHelloListingUsGivesThreeTransitions) {
  Fixture f;
  auto n = f.Make(IP("10.0.0.2"));
  // Starting from Down, a single Hello runs through Init and 2-Way to ExStart, and the callback
  // sees each step separately.
  n->HandleHelloReceived(Hello({IP("10.0.0.1")}), IP("10.0.0.1"));
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"Down>Init", "Init>2-Way", "2-Way>ExStart"}));
}

TEST(Neighbor, ExchangeAsSlave) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  auto n = f.Make(IP("10.0.0.2"));  // higher: the neighbour is master
  n->HandleHelloReceived(Hello({us}), us);
  ASSERT_EQ(n->GetState(), S::kExStart);

  // The neighbour's initial DBD wins because its ID is larger. We give up the master role, adopt
  // its sequence number 5000 in place of our own, and answer with all flags clear.
  auto r = n->HandleDBDReceived(DBD(I | M | MS, 5000), us);
  EXPECT_EQ(n->GetState(), S::kExchange);
  EXPECT_FALSE(n->IsMaster());
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->Flags, 0);
  EXPECT_EQ(r.Reply->DDSequence, 5000u);
  EXPECT_TRUE(r.Reply->LSAHeaders.empty());
  EXPECT_FALSE(n->NeedsDBDRetransmit());  // the slave does not retransmit

  std::vector<LSAHeader> hs = {Hdr(1, 1, 1), Hdr(2, 7, 3)};
  // 5001 is the next number after 5000, so this is new data: both headers are reported in
  // Described and put on the request list. Our reply has M clear, yet the state stays Exchange
  // because the master still has M set.
  r = n->HandleDBDReceived(DBD(M | MS, 5001, hs), us);
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->DDSequence, 5001u);
  EXPECT_EQ(r.Reply->Flags, 0);
  EXPECT_EQ(r.Described, (std::vector<LSAKey>{{1, 1, 1}, {2, 7, 3}}));
  EXPECT_EQ(n->GetState(), S::kExchange);
  EXPECT_TRUE(n->NeedsLSRetransmit());

  // The master repeats itself: the last reply again, nothing new on the list.
  r = n->HandleDBDReceived(DBD(M | MS, 5001, hs), us);
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->DDSequence, 5001u);
  // Described covers newly accepted headers only, so a repeat must not report them a second time.
  EXPECT_TRUE(r.Described.empty());
  EXPECT_EQ(n->GetRequestList().size(), 2u);

  // Neither side has more to describe, so the exchange ends. Two requested LSAs are still
  // outstanding, which is why the next state is Loading and not Full.
  r = n->HandleDBDReceived(DBD(MS, 5002), us);  // M clear: done
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->DDSequence, 5002u);
  EXPECT_EQ(n->GetState(), S::kLoading);
  n->RemoveFromRequestList({1, 1, 1});
  EXPECT_EQ(n->GetState(), S::kLoading);
  // An unknown key must be harmless. Removing {2, 7, 3} then empties the list, and that is what
  // moves the neighbour to Full.
  n->RemoveFromRequestList({9, 9, 9});  // not on the list
  n->RemoveFromRequestList({2, 7, 3});
  EXPECT_EQ(n->GetState(), S::kFull);
  EXPECT_FALSE(n->NeedsLSRetransmit());

  // In Full the slave still answers the master's repeat with its last DBD.
  r = n->HandleDBDReceived(DBD(MS, 5002), us);
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->DDSequence, 5002u);
  EXPECT_EQ(n->GetState(), S::kFull);
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"Down>Init", "Init>2-Way", "2-Way>ExStart", "ExStart>Exchange",
                                                     "Exchange>Loading", "Loading>Full"}));
}

TEST(Neighbor, ExchangeAsMaster) {
  Fixture f;
  const uint32_t us = IP("10.0.0.9");
  auto n = f.Make(IP("10.0.0.1"));  // lower: we are master
  n->HandleHelloReceived(Hello({us}), us);
  // Saved now because the later expectations count from it: seq for the first acknowledgment and
  // seq + 1 for the second.
  const uint32_t seq = n->DDSequence();
  EXPECT_FALSE(n->NeedsDBDRetransmit());  // nothing sent yet
  // The clock has not moved, so storing the sent bytes is by itself enough to make a
  // retransmission wanted. The bytes are kept as given and returned unchanged.
  n->SetLastSentDBD(std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(n->NeedsDBDRetransmit());
  EXPECT_EQ(n->LastSentDBDBytes(), (std::vector<uint8_t>{1, 2, 3}));

  // The neighbour's own initial DBD loses the negotiation: nothing changes.
  auto r = n->HandleDBDReceived(DBD(I | M | MS, 77), us);
  EXPECT_FALSE(r.Reply);
  EXPECT_EQ(n->GetState(), S::kExStart);

  // The slave acknowledges our initial DBD, describing one LSA and more to come.
  r = n->HandleDBDReceived(DBD(M, seq, {Hdr(1, 1, 1)}), us);
  EXPECT_EQ(n->GetState(), S::kExchange);
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->Flags, MS);
  EXPECT_EQ(r.Reply->DDSequence, seq + 1);
  EXPECT_EQ(r.Described.size(), 1u);
  EXPECT_TRUE(n->NeedsDBDRetransmit());

  // Its repeat is dropped by the master.
  r = n->HandleDBDReceived(DBD(M, seq, {Hdr(1, 1, 1)}), us);
  EXPECT_FALSE(r.Reply);
  EXPECT_EQ(n->GetState(), S::kExchange);

  // The slave acknowledges our last (M clear) DBD and has no more: done.
  r = n->HandleDBDReceived(DBD(0, seq + 1, {Hdr(2, 5, 5)}), us);
  // This packet acknowledges seq + 1 with M clear, so both sides are finished and no further DBD
  // is due. The retransmission stops as well, since nothing is left to be acknowledged.
  EXPECT_FALSE(r.Reply);
  EXPECT_EQ(n->GetState(), S::kLoading);
  EXPECT_FALSE(n->NeedsDBDRetransmit());
  auto reqs = n->GetRequestList();
  // Sorted first because the order of the request list is not something the test relies on.
  std::sort(reqs.begin(), reqs.end());
  EXPECT_EQ(reqs, (std::vector<LSAKey>{{1, 1, 1}, {2, 5, 5}}));

  // A repeat in Loading is dropped; anything else restarts the exchange.
  r = n->HandleDBDReceived(DBD(0, seq + 1, {Hdr(2, 5, 5)}), us);
  EXPECT_FALSE(r.Reply);
  // seq + 7 is neither the last packet again nor a valid successor. The restart returns a fresh
  // initial DBD and drops the request list and the stored bytes of the old exchange.
  r = n->HandleDBDReceived(DBD(0, seq + 7), us);
  EXPECT_EQ(n->GetState(), S::kExStart);
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->Flags, I | M | MS);
  // The fake clock has not advanced since the first negotiation, so the new number cannot simply
  // be the clock reading again; it has to differ for old packets not to match the new exchange.
  EXPECT_NE(r.Reply->DDSequence, seq);
  EXPECT_TRUE(n->GetRequestList().empty());
  EXPECT_FALSE(n->LastSentDBDBytes());
}

TEST(Neighbor, SlaveAckWithoutMoreEndsAfterOurFinalDBD) {
  // Our initial DBD carries M, so the first acknowledgment never ends the exchange.
  Fixture f;
  const uint32_t us = IP("10.0.0.9");
  auto n = f.Make(IP("10.0.0.1"));
  n->HandleHelloReceived(Hello({us}), us);
  const uint32_t seq = n->DDSequence();
  auto r = n->HandleDBDReceived(DBD(0, seq), us);
  EXPECT_EQ(n->GetState(), S::kExchange);
  ASSERT_TRUE(r.Reply);
  EXPECT_EQ(r.Reply->Flags, MS);
  // No headers were described in either packet, so the request list is empty and the neighbour
  // ends in Full instead of waiting in Loading.
  r = n->HandleDBDReceived(DBD(0, seq + 1), us);
  EXPECT_FALSE(r.Reply);
  EXPECT_EQ(n->GetState(), S::kFull);
}

TEST(Neighbor, InconsistentDBDsRestartTheExchange) {
  const uint32_t us = IP("10.0.0.1");
  struct Case {
    const char* name;
    DBDPacket dbd;
  } cases[] = {
      {"sequence skipped", DBD(MS, 5003)},
      {"sequence repeated with other flags", DBD(M | MS, 5000)},
      {"MS missing from the master", DBD(M, 5001)},
      {"Init bit", DBD(I | M | MS, 9000)},
      {"options changed", DBD(M | MS, 5001, {}, 0x02)},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps the transitions and the exchange state of one case out of the
    // next.
    Fixture f;
    auto n = f.Make(IP("10.0.0.2"));
    n->HandleHelloReceived(Hello({us}), us);
    ASSERT_TRUE(n->HandleDBDReceived(DBD(I | M | MS, 5000), us).Reply);
    ASSERT_EQ(n->GetState(), S::kExchange);
    auto r = n->HandleDBDReceived(c.dbd, us);
    EXPECT_EQ(n->GetState(), S::kExStart) << c.name;
    ASSERT_TRUE(r.Reply) << c.name;
    EXPECT_EQ(r.Reply->Flags, I | M | MS) << c.name;
    // Restarting also resets the role: we claim master again although the larger ID won before.
    EXPECT_TRUE(n->IsMaster()) << c.name;
    EXPECT_EQ(f.transitions.back(), "Exchange>ExStart") << c.name;
  }
}

TEST(Neighbor, DBDsOutsideTheExchangeAreIgnored) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  auto n = f.Make(IP("10.0.0.2"));
  // The neighbour is still Down here; the Hello below then moves it to Init, so both states before
  // ExStart are covered.
  EXPECT_FALSE(n->HandleDBDReceived(DBD(I | M | MS, 1), us).Reply);
  n->HandleHelloReceived(Hello({}), us);
  EXPECT_FALSE(n->HandleDBDReceived(DBD(I | M | MS, 1), us).Reply);
  EXPECT_EQ(n->GetState(), S::kInit);
}

TEST(Neighbor, SameRouterIDCannotFormAnAdjacency) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  // The neighbour gets our own ID, so neither side is larger and no master can be chosen. It stays
  // in ExStart without replying, and the log tells the reason.
  auto n = f.Make(us);
  n->HandleHelloReceived(Hello({us}), us);
  auto r = n->HandleDBDReceived(DBD(I | M | MS, 5), us);
  EXPECT_FALSE(r.Reply);
  EXPECT_EQ(n->GetState(), S::kExStart);
  EXPECT_TRUE(f.log.writer->Contains("neighbor has same Router ID as us, cannot form adjacency"));
}

TEST(Neighbor, BadLSReqRestartsFromExchangeOnly) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  auto n = f.Make(IP("10.0.0.2"));
  n->HandleHelloReceived(Hello({}), us);
  // Still in Init, where there is no exchange to restart, so the event must leave the state alone.
  n->HandleBadLSReq();
  EXPECT_EQ(n->GetState(), S::kInit);
  n->HandleHelloReceived(Hello({us}), us);
  n->HandleDBDReceived(DBD(I | M | MS, 100), us);
  // 101 follows the accepted 100, and M is clear, so the exchange ends. The one header keeps the
  // request list non-empty and holds the neighbour in Loading.
  n->HandleDBDReceived(DBD(MS, 101, {Hdr(1, 2, 2)}), us);
  ASSERT_EQ(n->GetState(), S::kLoading);
  n->HandleBadLSReq();
  EXPECT_EQ(n->GetState(), S::kExStart);
  EXPECT_TRUE(n->GetRequestList().empty());
  EXPECT_TRUE(f.log.writer->Contains("BadLSReq event, restarting exchange"));
  EXPECT_EQ(f.transitions.back(), "Loading>ExStart");
}

TEST(Neighbor, RequestListHoldsAtMostOneHundredThousandKeys) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  auto n = f.Make(IP("10.0.0.2"));
  n->HandleHelloReceived(Hello({us}), us);
  n->HandleDBDReceived(DBD(I | M | MS, 1), us);
  std::vector<LSAHeader> many;
  // Each header has its own link state ID, so all keys are distinct and the limit is reached by
  // count, not hidden by duplicates.
  for (uint32_t i = 0; i < kRequestListCapacity + 5; ++i) many.push_back(Hdr(5, i, 1));
  auto r = n->HandleDBDReceived(DBD(M | MS, 2, many), us);
  // The cap applies to the stored list alone: the five keys beyond it are still reported in
  // Described, and the DBD is not refused.
  EXPECT_EQ(r.Described.size(), kRequestListCapacity + 5);
  EXPECT_EQ(n->GetRequestList().size(), kRequestListCapacity);
}

TEST(Neighbor, RetransmitList) {
  Fixture f;
  auto n = f.Make(IP("10.0.0.2"));
  std::vector<LSAKey> keys = {{1, 1, 1}, {1, 2, 2}, {5, 3, 3}};
  n->AddToRetransmitList(keys);
  n->AddToRetransmitList(std::vector<LSAKey>{{1, 1, 1}});  // again: stamped anew, not doubled
  EXPECT_EQ(n->RetransmitListSize(), 3u);
  // The result counts the keys that were really on the list: {1, 1, 1} was there and {9, 9, 9} was
  // not, which gives 1. Repeating the removal gives 0.
  EXPECT_EQ(n->RemoveFromRetransmitList(std::vector<LSAKey>{{1, 1, 1}, {9, 9, 9}}), 1u);
  EXPECT_EQ(n->RemoveFromRetransmitList(std::vector<LSAKey>{{1, 1, 1}}), 0u);
  n->ClearRetransmitList();
  EXPECT_EQ(n->RetransmitListSize(), 0u);
}

TEST(Neighbor, DeadTimer) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  auto n = f.Make(IP("10.0.0.2"));
  n->HandleHelloReceived(Hello({us}), us);
  n->AddToRetransmitList(std::vector<LSAKey>{{1, 1, 1}});
  f.clock->Advance(std::chrono::seconds(39));
  n->HandleHelloReceived(Hello({us}), us);  // restarts the timer
  // 78 seconds have passed since the first Hello but only 39 since the second, so the neighbour is
  // still up. One more second reaches the 40 exactly, and the timer fires.
  f.clock->Advance(std::chrono::seconds(39));
  EXPECT_EQ(n->GetState(), S::kExStart);
  f.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(n->GetState(), S::kDown);
  EXPECT_EQ(f.transitions.back(), "ExStart>Down");
  EXPECT_EQ(n->RetransmitListSize(), 0u);
  EXPECT_TRUE(f.log.writer->Contains("dead timer expired, neighbor down"));
  f.clock->Advance(std::chrono::seconds(100));
  // The timer must not fire again for a neighbour that is already Down, however long the clock
  // runs on.
  EXPECT_EQ(std::count(f.transitions.begin(), f.transitions.end(), "ExStart>Down"), 1);
}

TEST(Neighbor, CallbacksRunOutsideTheLockAndInOrder) {
  // The callback reads the neighbour as the collector does (the first DBD on
  // ExStart) and causes a transition of its own, delivered after it returns.
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  auto n = f.table->GetOrCreate(IP("10.0.0.2"), 0, kDead);
  std::vector<std::string> seen;
  std::optional<DBDPacket> first;
  n->SetOnStateChange([&](S from, S to) {
    seen.push_back(String(from) + ">" + String(to));
    // The test on first limits this branch to the first ExStart, so the callback does not act
    // again on a later one.
    if (to == S::kExStart && !first) {
      first = n->BuildInitialExStartDBD();
      n->HandleHelloReceived(Hello({}), us);  // back to Init from inside the callback
      seen.push_back("callback done");
    }
  });
  n->HandleHelloReceived(Hello({us}), us);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Flags, I | M | MS);
  // "callback done" stands before "ExStart>Init", which shows that the inner transition was queued
  // and delivered only after the running callback returned.
  EXPECT_EQ(seen, (std::vector<std::string>{"Down>Init", "Init>2-Way", "2-Way>ExStart", "callback done",
                                            "ExStart>Init"}));
}

TEST(NeighborTable, CapacityActiveIDsRemovalAndStopAll) {
  Fixture f;
  const uint32_t us = IP("10.0.0.1");
  // IDs start at 100, so ID 1 below is certainly new and meets a full table, while ID 100 is an
  // existing entry that must still be returned.
  for (uint32_t i = 0; i < kNeighborTableCapacity; ++i) ASSERT_NE(f.table->GetOrCreate(i + 100, 0, kDead), nullptr);
  EXPECT_EQ(f.table->GetOrCreate(1, 0, kDead), nullptr);
  EXPECT_TRUE(f.log.writer->Contains("neighbor table at capacity, rejecting new neighbor"));
  EXPECT_NE(f.table->GetOrCreate(100, 0, kDead), nullptr);  // existing ones are still found
  // Emptying the table makes room again, and the table stays usable: the neighbours made next get
  // working timers.
  f.table->StopAll();
  EXPECT_EQ(f.table->Size(), 0u);

  auto a = f.Make(IP("10.0.0.2"));
  auto b = f.Make(IP("10.0.0.3"));
  f.Make(IP("10.0.0.4"));  // stays Down
  a->HandleHelloReceived(Hello({}), us);
  b->HandleHelloReceived(Hello({us}), us);
  auto ids = f.table->ActiveNeighborIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{IP("10.0.0.2"), IP("10.0.0.3")}));
  EXPECT_EQ(f.table->Get(IP("10.0.0.3")), b);
  EXPECT_EQ(f.table->Get(IP("10.0.0.9")), nullptr);

  // b goes Down by its dead timer; a is kept alive by Hellos.
  f.clock->Advance(std::chrono::seconds(30));
  a->HandleHelloReceived(Hello({}), us);
  f.clock->Advance(std::chrono::seconds(10));
  ASSERT_EQ(b->GetState(), S::kDown);
  // Removal is due 60 seconds after this call, at 100 seconds on a clock counted from the first
  // Hellos. The state is looked at again when the timer fires, so a request for a live neighbour
  // has no effect.
  f.table->ScheduleRemoveDown(IP("10.0.0.3"));
  f.table->ScheduleRemoveDown(IP("10.0.0.2"));  // not Down when it fires: stays
  f.clock->Advance(std::chrono::seconds(25));
  // Sent at 65 seconds, 35 after the previous Hello and so inside the dead interval; without it a
  // would go Down at 70 and be removed as well.
  a->HandleHelloReceived(Hello({}), us);
  f.clock->Advance(std::chrono::seconds(34));
  EXPECT_NE(f.table->Get(IP("10.0.0.3")), nullptr);  // 59 s
  f.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.table->Get(IP("10.0.0.3")), nullptr);
  EXPECT_NE(f.table->Get(IP("10.0.0.2")), nullptr);

  // After StopAll no callback runs, also when a timer would have fired.
  f.transitions.clear();
  // The dead timer of a was due 5 seconds from here. StopAll cancels it and clears the callback,
  // but the test's own pointer keeps the object alive, frozen in Init.
  f.table->StopAll();
  EXPECT_EQ(f.table->Size(), 0u);
  f.clock->Advance(std::chrono::seconds(100));
  EXPECT_TRUE(f.transitions.empty());
  EXPECT_EQ(a->GetState(), S::kInit);
  EXPECT_FALSE(a->HasOnStateChange());
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

TEST(NeighborTable, SystemClockDeadTimerRunsOnItsOwnTask) {
  TestLogger log;
  auto table = NewNeighborTable(1400, log.logger);
  auto n = table->GetOrCreate(IP("10.0.0.2"), 0, std::chrono::milliseconds(30));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::thread::id> ran_on;
  // The change to Init comes from the Hello and is ignored; the change to Down is the one the
  // timer causes. The thread ID is written under mu because the waiting test thread reads it.
  n->SetOnStateChange([&](S, S to) {
    if (to != S::kDown) return;
    std::lock_guard lock(mu);
    ran_on = std::this_thread::get_id();
    cv.notify_all();
  });
  n->HandleHelloReceived(Hello({}), IP("10.0.0.1"));
  std::unique_lock lock(mu);
  // The predicate covers a callback that ran before the wait began, when its notification would
  // otherwise be missed. Five seconds is just an upper bound that keeps a failure from hanging the
  // test.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return ran_on.has_value(); }));
  EXPECT_NE(*ran_on, std::this_thread::get_id());
  EXPECT_EQ(n->GetState(), S::kDown);
}

}  // namespace
}  // namespace lantix::ospf::v2
