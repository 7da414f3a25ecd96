/*
 * Drives the v3 neighbour state machine with hand-built Hellos, DBDs and request removals, and
 * checks states, replies, log lines and timers. Most tests take a Fixture, whose fake clock moves
 * only on Advance, so timer expiry and DD sequence numbers come out exact. Make registers a
 * callback that records state changes as text, and ToExStart brings a neighbour to the point where
 * DBDs are accepted. The router ID then picks the role: kHigher makes us slave, kLower leaves us
 * master. The last test runs on the system clock instead, to see the callback arrive on another
 * thread.
 */
#include "internal/ospf/v3/neighbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ospf/v3/test_support.h"

namespace lantix::ospf::v3 {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLogger;
using testing::IP4;
using S = NeighborState;

const Time kStart = Time(std::chrono::seconds(1700000000));
// The mask clears the top bit. 1700000000 is below 2^31, so the value stays as it is and small
// additions in the tests do not wrap.
const uint32_t kStartSeq = 1700000000u & 0x7FFFFFFF;
// Our ID sits between the other two, so one constant serves both outcomes of the master election,
// which the higher router ID wins.
const uint32_t kUs = IP4(10, 0, 0, 5);
const uint32_t kHigher = IP4(10, 0, 0, 9);
const uint32_t kLower = IP4(10, 0, 0, 1);

// Builds fe80::last; the bytes between stay zero from the value initialisation.
IPv6Address LinkLocal(uint8_t last) {
  IPv6Address a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[15] = last;
  return a;
}

// Members are initialised in declaration order, and the table's initialiser reads both the logger
// and the clock, so those two must stay above it.
struct Fixture {
  CapturedLogger log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  std::unique_ptr<NeighborTable> table = NewNeighborTable(1400, log.logger, clock);
  std::vector<std::string> transitions;

  std::shared_ptr<Neighbor> Make(uint32_t rid) {
    auto n = table->GetOrCreate(rid, LinkLocal(static_cast<uint8_t>(rid)), 40s);
    EXPECT_TRUE(n);
    // Differs from the 0x13 that Hello() carries and needs more than eight bits, so a DBD showing
    // 0x113 proves that our own options were sent, and not cut to a byte.
    n->SetOurOptions(0x000113);
    // Captures a raw pointer because a shared_ptr held in the neighbour's own callback would keep
    // the neighbour alive for ever. The captured `this` ties the callback to this Fixture's
    // address.
    n->SetOnStateChange([this, n = n.get()](S from, S to) {
      // The neighbour's lock is free here: this would deadlock otherwise.
      (void)n->GetState();
      transitions.push_back(String(from) + ">" + String(to));
    });
    return n;
  }
};

// Whether `neighbors` contains our router ID decides between 1-Way and 2-Way. The other fields
// hold distinct values so that a mixed-up copy shows in the getters.
HelloPacket Hello(std::vector<uint32_t> neighbors, uint32_t ifid = 42) {
  HelloPacket h;
  h.InterfaceID = ifid;
  h.RouterPriority = 1;
  h.Options = 0x13;
  h.HelloInterval = 10;
  h.RouterDeadInterval = 40;
  h.DesignatedRouter = 7;
  h.BackupDesignatedRouter = 8;
  h.Neighbors = std::move(neighbors);
  return h;
}

// Type, link state ID and advertising router form the key and vary by call; age, sequence,
// checksum and length are fixed filler.
LSAHeader Hdr(uint16_t type, uint32_t lsid, uint32_t adv) {
  return LSAHeader{1, type, lsid, adv, 0x80000001, 0x1234, 40};
}

// A neighbour brought to ExStart by a Hello that lists us.
std::shared_ptr<Neighbor> ToExStart(Fixture& f, uint32_t rid) {
  auto n = f.Make(rid);
  n->HandleHelloReceived(Hello({kUs}), kUs);
  EXPECT_EQ(n->GetState(), S::kExStart);
  // Drops the steps up to ExStart, so a test's expected list starts with its own first transition.
  f.transitions.clear();
  return n;
}

TEST(Neighbor, HelloDrivesDownInitTwoWayExStart) {
  Fixture f;
  auto n = f.Make(kHigher);
  EXPECT_EQ(n->GetState(), S::kDown);
  EXPECT_EQ(n->InterfaceID(), 0u);

  n->HandleHelloReceived(Hello({}), kUs);
  EXPECT_EQ(n->GetState(), S::kInit);
  EXPECT_EQ(n->InterfaceID(), 42u);
  EXPECT_EQ(n->Priority(), 1);
  EXPECT_EQ(n->DesignatedRouter(), 7u);
  EXPECT_EQ(n->BackupDesignatedRouter(), 8u);
  EXPECT_EQ(n->GetOptions(), 0x13u);

  // Moves the time between creation and ExStart. The sequence expected below is the start plus 3,
  // which shows that it is taken on entering ExStart and not when the neighbour is made.
  f.clock->Advance(3s);
  n->HandleHelloReceived(Hello({IP4(1, 2, 3, 4), kUs}, 43), kUs);
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"Down>Init", "Init>2-Way", "2-Way>ExStart"}));
  EXPECT_EQ(n->InterfaceID(), 43u);
  EXPECT_TRUE(n->IsMaster());
  EXPECT_EQ(n->DDSequence(), (kStartSeq + 3) & 0x7FFFFFFF);

  auto first = n->BuildInitialExStartDBD();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Flags, kDBDFlagI | kDBDFlagM | kDBDFlagMS);
  EXPECT_EQ(first->InterfaceMTU, 1400);
  EXPECT_EQ(first->Options, 0x113u);
  EXPECT_EQ(first->DDSeqNumber, n->DDSequence());
  EXPECT_TRUE(first->LSAHeaders.empty());

  // Hellos listing us change nothing more; one that does not is 1-Way.
  f.transitions.clear();
  n->HandleHelloReceived(Hello({kUs}), kUs);
  EXPECT_TRUE(f.transitions.empty());
  n->HandleHelloReceived(Hello({}), kUs);
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"ExStart>Init"}));
  EXPECT_EQ(f.log.writer->Count("neighbor lost bidirectional connectivity (1-Way received)"), 1u);
  // Back in Init there is no exchange to open, so no initial DBD is offered.
  EXPECT_FALSE(n->BuildInitialExStartDBD().has_value());
}

TEST(Neighbor, DeadTimerTakesItDownAndHellosRestartIt) {
  Fixture f;
  auto n = f.Make(kHigher);
  n->HandleHelloReceived(Hello({}), kUs);
  f.clock->Advance(39s);
  n->HandleHelloReceived(Hello({}), kUs);  // restarts the 40 s timer
  // 78 seconds have now passed since the first Hello, but only 39 since the second, so the 40
  // second timer is one second short of firing.
  f.clock->Advance(39s);
  EXPECT_EQ(n->GetState(), S::kInit);
  f.clock->Advance(1s);
  EXPECT_EQ(n->GetState(), S::kDown);
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"Down>Init", "Init>Down"}));
  EXPECT_EQ(f.log.writer->Count("dead timer expired, neighbor down"), 1u);
  // The expired timer is not armed again; a neighbour that is Down waits for a new Hello.
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

TEST(Neighbor, SlaveExchangeToLoadingThenFull) {
  Fixture f;
  auto n = ToExStart(f, kHigher);
  const uint32_t seq = 5000;

  // Their initial DBD: they are master, we adopt their sequence number.
  auto r = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagI | kDBDFlagM | kDBDFlagMS, seq, {}}, kUs);
  EXPECT_EQ(n->GetState(), S::kExchange);
  EXPECT_FALSE(n->IsMaster());
  ASSERT_TRUE(r.Reply.has_value());
  EXPECT_EQ(r.Reply->Flags, 0);
  EXPECT_EQ(r.Reply->DDSeqNumber, seq);
  // Ours, not the 1500 they sent; the difference does not stop the exchange here.
  EXPECT_EQ(r.Reply->InterfaceMTU, 1400);
  EXPECT_EQ(r.Reply->Options, 0x113u);
  // The slave has no DBD to repeat on a timer. It answers the master's repeats, as the duplicate
  // below shows.
  EXPECT_FALSE(n->NeedsDBDRetransmit());

  // Headers with M set.
  std::vector<LSAHeader> hs = {Hdr(kRouterLSA, 0, kHigher), Hdr(kNetworkLSA, 6, kHigher)};
  r = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagM | kDBDFlagMS, seq + 1, hs}, kUs);
  ASSERT_TRUE(r.Reply.has_value());
  EXPECT_EQ(r.Reply->DDSeqNumber, seq + 1);
  // Described returns the keys of this DBD's headers in packet order, while the request list
  // gathers them across DBDs.
  EXPECT_EQ(r.Described, (std::vector<LSAKey>{KeyOf(hs[0]), KeyOf(hs[1])}));
  EXPECT_TRUE(r.Reply->LSAHeaders.empty());
  EXPECT_EQ(n->GetRequestList().size(), 2u);
  EXPECT_TRUE(n->NeedsLSRetransmit());

  // A repeat is answered with the same reply.
  auto dup = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagM | kDBDFlagMS, seq + 1, hs}, kUs);
  ASSERT_TRUE(dup.Reply.has_value());
  EXPECT_EQ(*dup.Reply, *r.Reply);
  EXPECT_EQ(n->GetState(), S::kExchange);

  // The last one (M clear) ends the exchange with requests pending.
  r = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagMS, seq + 2, {Hdr(kLinkLSA, 1, kHigher)}}, kUs);
  ASSERT_TRUE(r.Reply.has_value());
  EXPECT_EQ(r.Reply->DDSeqNumber, seq + 2);
  EXPECT_EQ(n->GetState(), S::kLoading);
  // Two headers from the previous DBD plus the one carried by this last DBD.
  EXPECT_EQ(n->GetRequestList().size(), 3u);

  // In Loading the master's repeat is still answered.
  auto again = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagMS, seq + 2, {}}, kUs);
  // If our last reply was lost, the master stays in its exchange until it hears it again, so
  // Loading must still answer the old sequence number.
  ASSERT_TRUE(again.Reply.has_value());
  EXPECT_EQ(again.Reply->DDSeqNumber, seq + 2);

  n->RemoveFromRequestList(KeyOf(hs[0]));
  n->RemoveFromRequestList(KeyOf(hs[0]));  // unknown key: nothing
  n->RemoveFromRequestList(KeyOf(hs[1]));
  // One of the three requests is still open. Full is reached on the removal that empties the list,
  // not on a separate call.
  EXPECT_EQ(n->GetState(), S::kLoading);
  n->RemoveFromRequestList(KeyOf(Hdr(kLinkLSA, 1, kHigher)));
  EXPECT_EQ(n->GetState(), S::kFull);
  EXPECT_FALSE(n->NeedsLSRetransmit());
  EXPECT_EQ(f.transitions,
            (std::vector<std::string>{"ExStart>Exchange", "Exchange>Loading", "Loading>Full"}));
}

TEST(Neighbor, MasterExchange) {
  Fixture f;
  auto n = ToExStart(f, kLower);
  const uint32_t ours = n->DDSequence();
  std::vector<uint8_t> sent = {1, 2, 3};
  n->SetLastSentDBD(sent);
  EXPECT_TRUE(n->NeedsDBDRetransmit());
  // Changing the caller's buffer afterwards proves that the neighbour holds its own copy of the
  // bytes.
  sent[0] = 9;
  EXPECT_EQ(n->LastSentDBDBytes(), (std::vector<uint8_t>{1, 2, 3}));

  // Their initial DBD from a lower router ID: we stay master, no answer.
  auto r = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagI | kDBDFlagM | kDBDFlagMS, 777, {}}, kUs);
  EXPECT_FALSE(r.Reply.has_value());
  EXPECT_EQ(n->GetState(), S::kExStart);

  // Their answer to our initial DBD (no I, no MS, our sequence) with headers and M set.
  r = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagM, ours, {Hdr(kRouterLSA, 0, kLower)}}, kUs);
  EXPECT_EQ(n->GetState(), S::kExchange);
  EXPECT_TRUE(n->IsMaster());
  ASSERT_TRUE(r.Reply.has_value());
  EXPECT_EQ(r.Reply->Flags, kDBDFlagMS);
  // The master raises the sequence once the slave has echoed the current one: `ours` came back, so
  // `ours` + 1 goes out.
  EXPECT_EQ(r.Reply->DDSeqNumber, ours + 1);
  EXPECT_EQ(r.Described.size(), 1u);
  // As master we now wait for an answer to this reply, so it must be repeated until one comes.
  EXPECT_TRUE(n->NeedsDBDRetransmit());

  // A repeat of their previous answer is ignored.
  r = n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagM, ours, {}}, kUs);
  EXPECT_FALSE(r.Reply.has_value());
  EXPECT_EQ(n->GetState(), S::kExchange);

  // Their answer to our M-clear DBD, M clear: done, one request pending.
  r = n->HandleDBDReceived(DBDPacket{0x13, 1500, 0, ours + 1, {}}, kUs);
  EXPECT_FALSE(r.Reply.has_value());
  // Both sides have M clear, which ends the exchange; the one header received earlier is still
  // wanted, hence Loading and not Full.
  EXPECT_EQ(n->GetState(), S::kLoading);
  EXPECT_FALSE(n->NeedsDBDRetransmit());
  // As master in Loading, the slave's repeat is ignored.
  r = n->HandleDBDReceived(DBDPacket{0x13, 1500, 0, ours + 1, {}}, kUs);
  EXPECT_FALSE(r.Reply.has_value());
  EXPECT_EQ(n->GetState(), S::kLoading);
}

TEST(Neighbor, RestartMovesTheSequencePastTheLastExchange) {
  Fixture f;
  auto n = ToExStart(f, kLower);
  const uint32_t ours = n->DDSequence();
  n->HandleDBDReceived(DBDPacket{0x13, 1500, kDBDFlagM, ours, {Hdr(kRouterLSA, 0, kLower)}}, kUs);
  ASSERT_EQ(n->DDSequence(), ours + 1);
  n->HandleBadLSReq();  // same second: the clock alone would give `ours` again
  EXPECT_EQ(n->GetState(), S::kExStart);
  // With `ours` at 1700000000, the exchange reached 1700000001, so the restart takes 1700000002.
  // Reusing a number would let the peer mistake the new initial DBD for a repeat.
  EXPECT_EQ(n->DDSequence(), ours + 2);
}

TEST(Neighbor, MasterExchangeWithNothingToRequestEndsFull) {
  Fixture f;
  auto n = ToExStart(f, kLower);
  const uint32_t ours = n->DDSequence();
  auto r = n->HandleDBDReceived(DBDPacket{0x13, 1500, 0, ours, {}}, kUs);
  ASSERT_TRUE(r.Reply.has_value());  // our initial carried M: one more round
  EXPECT_EQ(n->GetState(), S::kExchange);
  r = n->HandleDBDReceived(DBDPacket{0x13, 1500, 0, ours + 1, {}}, kUs);
  EXPECT_FALSE(r.Reply.has_value());
  // No headers were received, so the request list is empty and Loading is skipped.
  EXPECT_EQ(n->GetState(), S::kFull);
  EXPECT_EQ(f.transitions, (std::vector<std::string>{"ExStart>Exchange", "Exchange>Full"}));
}

TEST(Neighbor, RefusalsAndRestarts) {
  Fixture f;
  // Below ExStart a DBD is ignored.
  auto init = f.Make(IP4(10, 0, 0, 20));
  init->HandleHelloReceived(Hello({}), kUs);
  auto r = init->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagI | kDBDFlagM | kDBDFlagMS, 1, {}}, kUs);
  EXPECT_FALSE(r.Reply.has_value());
  EXPECT_EQ(init->GetState(), S::kInit);
  // No exchange is running in Init, so there is nothing to restart and the state stays.
  init->HandleBadLSReq();
  EXPECT_EQ(init->GetState(), S::kInit);

  // Our own router ID.
  auto same = ToExStart(f, kUs);
  // Equal router IDs give the election no winner, so the DBD gets no answer and the neighbour
  // stays in ExStart.
  r = same->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagI | kDBDFlagM | kDBDFlagMS, 1, {}}, kUs);
  EXPECT_FALSE(r.Reply.has_value());
  EXPECT_EQ(same->GetState(), S::kExStart);
  EXPECT_EQ(f.log.writer->Count("neighbor has same Router ID as us, cannot form adjacency"), 1u);

  // In Exchange: the I bit, a wrong MS bit and a wrong sequence number each restart.
  struct Case {
    const char* name;
    uint8_t flags;
    // Added to 101, the last sequence accepted. A step of 1 is the correct next number, so the
    // first two cases fail on their flags alone; the third sends 106 where 102 is due.
    int seq_delta;
  } cases[] = {{"I bit", kDBDFlagI | kDBDFlagM | kDBDFlagMS, 1},
               {"MS clear from the master", kDBDFlagM, 1},
               {"sequence skipped", kDBDFlagM | kDBDFlagMS, 5}};
  for (const auto& c : cases) {
    Fixture g;
    auto n = ToExStart(g, kHigher);
    n->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagI | kDBDFlagM | kDBDFlagMS, 100, {}}, kUs);
    // Puts one header on the request list, so that the check for an empty list after the restart
    // means something.
    n->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagM | kDBDFlagMS, 101, {Hdr(kRouterLSA, 0, 1)}}, kUs);
    ASSERT_EQ(n->GetState(), S::kExchange) << c.name;
    // Gives the restart a clock value ten seconds past the start, well clear of the sequence used
    // before, and stays below the 40 second dead interval.
    g.clock->Advance(10s);
    auto res = n->HandleDBDReceived(DBDPacket{0, 0, c.flags, 101u + c.seq_delta, {}}, kUs);
    EXPECT_EQ(n->GetState(), S::kExStart) << c.name;
    ASSERT_TRUE(res.Reply.has_value()) << c.name;
    // The mismatch is answered at once with a fresh initial DBD, in which we claim mastership
    // again.
    EXPECT_EQ(res.Reply->Flags, kDBDFlagI | kDBDFlagM | kDBDFlagMS) << c.name;
    EXPECT_EQ(res.Reply->DDSeqNumber, kStartSeq + 10) << c.name;
    EXPECT_TRUE(n->IsMaster()) << c.name;
    EXPECT_TRUE(n->GetRequestList().empty()) << c.name;
  }

  // BadLSReq in Full restarts the exchange.
  Fixture h;
  auto full = ToExStart(h, kHigher);
  full->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagI | kDBDFlagM | kDBDFlagMS, 100, {}}, kUs);
  // M clear and no headers: the exchange ends with nothing to request, straight in Full.
  full->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagMS, 101, {}}, kUs);
  ASSERT_EQ(full->GetState(), S::kFull);
  h.transitions.clear();
  full->HandleBadLSReq();
  EXPECT_EQ(full->GetState(), S::kExStart);
  EXPECT_EQ(h.transitions, (std::vector<std::string>{"Full>ExStart"}));
  EXPECT_EQ(h.log.writer->Count("BadLSReq event, restarting exchange"), 1u);
}

TEST(Neighbor, RequestListIsBounded) {
  Fixture f;
  auto n = ToExStart(f, kHigher);
  n->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagI | kDBDFlagM | kDBDFlagMS, 1, {}}, kUs);
  std::vector<LSAHeader> hs;
  uint32_t seq = 1;
  for (uint32_t i = 0; i < kRequestListCapacity + 50; ++i) {
    hs.push_back(Hdr(kRouterLSA, i, 1));
    // Sends full batches with M set and keeps the remainder for the closing DBD. The capacity is a
    // multiple of 5000, so these batches fill the list exactly and 50 headers are left over.
    if (hs.size() == 5000) {
      n->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagM | kDBDFlagMS, ++seq, hs}, kUs);
      hs.clear();
    }
  }
  auto r = n->HandleDBDReceived(DBDPacket{0, 0, kDBDFlagMS, ++seq, hs}, kUs);
  // Described still names the 50 headers that found no room, so its size says nothing about how
  // many were queued.
  EXPECT_EQ(r.Described.size(), 50u);
  EXPECT_EQ(n->GetRequestList().size(), kRequestListCapacity);
  EXPECT_EQ(n->GetState(), S::kLoading);
  EXPECT_EQ(f.log.writer->Count("request list at capacity, dropping described LSAs"), 1u);
}

TEST(NeighborTable, CreateKeepAddressCapacityAndActive) {
  Fixture f;
  auto a = f.table->GetOrCreate(kHigher, LinkLocal(1), 40s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->RouterID(), kHigher);
  EXPECT_EQ(a->GetAddress(), LinkLocal(1));
  EXPECT_EQ(a->MTU(), 1400);
  EXPECT_EQ(a->RetransmitInterval(), 5s);
  EXPECT_EQ(a->GetState(), S::kDown);
  EXPECT_EQ(f.log.writer->Count("new v3 neighbor discovered"), 1u);
  auto again = f.table->GetOrCreate(kHigher, LinkLocal(2), 40s);
  // The router ID alone identifies an entry. A second call with another address returns the same
  // object, keeps the first address and logs no discovery.
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->GetAddress(), LinkLocal(1));
  EXPECT_EQ(f.log.writer->Count("new v3 neighbor discovered"), 1u);
  EXPECT_EQ(f.table->Get(kHigher), a);
  EXPECT_EQ(f.table->Get(kLower), nullptr);

  auto b = f.Make(kLower);
  auto c = f.Make(IP4(10, 0, 0, 3));
  // All three neighbours exist but are Down, and Down does not count as active.
  EXPECT_TRUE(f.table->ActiveNeighborIDs().empty());
  c->HandleHelloReceived(Hello({}), kUs);
  b->HandleHelloReceived(Hello({kUs}), kUs);
  EXPECT_EQ(f.table->ActiveNeighborIDs(), (std::vector<uint32_t>{kLower, IP4(10, 0, 0, 3)}));

  // Starts from the current size, 3, so the table ends exactly full and the next new ID is the
  // first to be refused.
  for (uint32_t i = f.table->Size(); i < kNeighborTableCapacity; ++i) {
    ASSERT_TRUE(f.table->GetOrCreate(IP4(172, 16, 0, 0) + i, LinkLocal(3), 40s));
  }
  EXPECT_EQ(f.table->GetOrCreate(IP4(192, 168, 0, 1), LinkLocal(3), 40s), nullptr);
  EXPECT_EQ(f.log.writer->Count("neighbor table at capacity, rejecting new neighbor"), 1u);
  EXPECT_TRUE(f.table->GetOrCreate(kHigher, LinkLocal(1), 40s));  // existing ones still found
}

TEST(NeighborTable, ScheduleRemoveDownAndStopAll) {
  Fixture f;
  auto down = f.Make(kHigher);
  auto up = f.Make(kLower);
  up->HandleHelloReceived(Hello({}), kUs);
  f.table->ScheduleRemoveDown(kHigher);
  f.table->ScheduleRemoveDown(kLower);
  f.clock->Advance(30s);
  up->HandleHelloReceived(Hello({}), kUs);  // keeps its dead timer from expiring
  // 30 + 29 = 59 seconds since scheduling, one short of the 60 second delay. The Hello at 30 keeps
  // the live neighbour up until 70.
  f.clock->Advance(29s);
  EXPECT_EQ(f.table->Size(), 2u);
  f.clock->Advance(1s);
  EXPECT_EQ(f.table->Get(kHigher), nullptr);  // still Down: removed
  EXPECT_EQ(f.table->Get(kLower), up);        // Init: kept

  // StopAll: no more callbacks, no timers, an empty table.
  f.table->ScheduleRemoveDown(kLower);
  f.transitions.clear();
  f.table->StopAll();
  EXPECT_EQ(f.table->Size(), 0u);
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
  EXPECT_FALSE(up->HasOnStateChange());
  // `up` still owns the neighbour after the table let go of it; a late Hello must neither reach
  // the callback nor arm a new dead timer.
  up->HandleHelloReceived(Hello({kUs}), kUs);
  EXPECT_TRUE(f.transitions.empty());
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

TEST(NeighborTable, DeadTimerRunsOnTheClocksOwnTask) {
  CapturedLogger log;
  auto table = NewNeighborTable(1500, log.logger);  // system clock
  auto n = table->GetOrCreate(kHigher, LinkLocal(1), 20ms);
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id callback_thread;
  bool down = false;
  n->SetOnStateChange([&](S, S to) {
    // The Hello below first reports Down to Init, which must not count as the expiry.
    if (to != S::kDown) return;
    std::lock_guard lock(mu);
    callback_thread = std::this_thread::get_id();
    down = true;
    cv.notify_all();
  });
  n->HandleHelloReceived(Hello({}), kUs);
  std::unique_lock lock(mu);
  // The predicate is checked before waiting, so an expiry that came before the wait is not lost.
  // The five seconds only bound a failing run.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return down; }));
  EXPECT_TRUE(callback_thread != std::this_thread::get_id());
  EXPECT_EQ(n->GetState(), S::kDown);
}

}  // namespace
}  // namespace lantix::ospf::v3
