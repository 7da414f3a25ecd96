/*
 * Checks subject parsing and the exception guard on their own, then sends real messages through a
 * started engine. The first two tests call the functions directly and compare results or captured
 * log lines. The last one publishes on the bus and reads the engine's counters, polling with
 * Eventually because delivery does not have to be finished when Publish returns.
 */
#include "internal/engine/subscriptions.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"

namespace lantix::engine {
namespace {

using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::EngineFixture;
using testing::Eventually;

// Covers full subjects, each level of missing tail, and subjects too short to hold a protocol. In
// the shifted case "co.re" fills network and asn, which pushes "65000" into domain and "backbone"
// into protocol, leaving process and family at their defaults.
TEST(ParseSubjectProtocol, ReadsPartsByPosition) {
  struct Case {
    const char* subject;
    SubjectProtocol want;
  } cases[] = {
      {"lantix.lsdb.core.65000.backbone.ospfv2-1-ipv4.area-0.0.0.0",
       {"core", "65000", "backbone", "ospfv2", "1", "ipv4"}},
      {"lantix.adjacency.core.65000.backbone.ospfv3-7.area-0", {"core", "65000", "backbone", "ospfv3", "7", "ipv4"}},
      {"lantix.lsdb.core.65000.backbone.isis.area-49.0001", {"core", "65000", "backbone", "isis", "1", "ipv4"}},
      {"lantix.lsdb.core.65000.backbone.ospfv3-1-ipv6-x.area-1",
       {"core", "65000", "backbone", "ospfv3", "1", "ipv6-x"}},
      {"lantix.heartbeat", {"", "", "", "ospfv2", "1", "ipv4"}},
      {"lantix.lsdb.core.65000", {"core", "65000", "", "ospfv2", "1", "ipv4"}},
      // A dot inside a name shifts the later parts.
      {"lantix.lsdb.co.re.65000.backbone.ospfv2-1-ipv4.area-0", {"co", "re", "65000", "backbone", "1", "ipv4"}},
      {"", {"", "", "", "ospfv2", "1", "ipv4"}},
  };
  for (const auto& c : cases) {
    // The subject is printed on failure, since the loop runs all cases from one line.
    EXPECT_EQ(parseSubjectProtocol(c.subject), c.want) << c.subject;
  }
}

// Sends one message that throws and one that does not through the same wrapped handler. The second
// must still arrive, and just the first may leave a log line.
TEST(SafeHandler, CrashCostsOnlyTheMessageInHand) {
  auto writer = std::make_shared<CaptureWriter>();
  int calls = 0;
  auto h = safeHandler(CaptureLogger(writer), "lsdb", [&](const std::string&, std::string_view d) {
    // Counted before the throw, so the failing message is included in the expected two.
    ++calls;
    if (d == "boom") throw std::runtime_error("bad message");
  });
  h("lantix.lsdb.a", "boom");
  h("lantix.lsdb.b", "fine");
  EXPECT_EQ(calls, 2);
  // Matching needs all fragments in one line: message, label, subject, exception text and stack.
  auto lines = writer->Matching({"NATS handler panicked \u2014 recovered", "\"handler\":\"lsdb\"",
                                 "\"subject\":\"lantix.lsdb.a\"", "bad message", "\"stack\""});
  EXPECT_EQ(lines.size(), 1u) << writer->All();
  EXPECT_EQ(writer->Matching({"lantix.lsdb.b"}).size(), 0u);
}

// Publishes seven well-formed messages, then three broken ones, and checks that each counter moved
// by the right amount. The two lsdb messages share a subscription but count as different feeds,
// LSA and LSP. The final part proves that a feed which met bad input keeps working.
TEST_F(EngineFixture, SubscriptionsReceiveEachFamilyAndDropMalformedPayloads) {
  Build();
  Start();
  struct Msg {
    std::string subject;
    std::string payload;
  } msgs[] = {
      {"lantix.topology.core.65000.backbone.ospfv2-1-ipv4.area-0",
       R"({"type":"topology.snapshot","collector_id":"c1","network":"core","asn":65000,"domain":"backbone",)"
       R"("protocol":"ospfv2","process_id":1,"address_family":"ipv4","area_id":"0.0.0.0","devices":[],"links":[]})"},
      {"lantix.topology.diff", R"({"type":"topology.diff","changes":[]})"},
      {"lantix.lsdb.core.65000.backbone.ospfv2-1-ipv4.area-0.0.0.0",
       R"({"type":"lsa.update","collector_id":"c1","area_id":"0.0.0.0","action":"add","lsa_type":1,)"
       R"("lsid":"10.0.0.1","adv_router":"10.0.0.1","seq_number":2147483649,"ls_age":1})"},
      {"lantix.lsdb.core.65000.backbone.isis-1-ipv4.area-49.0001",
       R"({"type":"lsp.update","collector_id":"c2","area_id":"49.0001","action":"add","lsp_id":"0000.0000.0001.00-00",)"
       R"("seq_number":5,"remaining_lifetime":1199})"},
      {"lantix.adjacency.core.65000.backbone.ospfv2-1-ipv4.area-0.0.0.0",
       R"({"type":"adjacency.state","collector_id":"c1","area_id":"0.0.0.0","neighbor_router_id":"10.0.0.2",)"
       R"("old_state":"Loading","new_state":"Full"})"},
      {"lantix.heartbeat",
       R"({"type":"area.heartbeat","collector_id":"c1","network":"core","asn":65000,"domain":"backbone",)"
       R"("protocol":"ospfv2","process_id":"1","address_family":"ipv4","areas":["0.0.0.0"]})"},
      {"lantix.area.health",
       R"({"type":"area.health","collector_id":"c1","network":"core","asn":65000,"domain":"backbone",)"
       R"("protocol":"ospfv2","process_id":"1","address_family":"ipv4","area":"0.0.0.0",)"
       R"("verification_state":"verified","reason_code":""})"},
      // Bad input on three feeds: not JSON, a wrong type for a key, truncated.
      {"lantix.lsdb.core.65000.backbone.ospfv2-1-ipv4.area-0.0.0.0", "not json"},
      {"lantix.heartbeat", R"({"type":"area.heartbeat","asn":"sixty-five"})"},
      {"lantix.topology.core.65000.backbone.ospfv2-1-ipv4.area-0", R"({"type":"topology.snapshot","devices":[)"},
  };
  for (const auto& m : msgs) ASSERT_TRUE(bus_->Publish(m.subject, m.payload));
  // The broken messages come last on their feeds, so a malformed count of 3 shows the good ones
  // before them were reached. Area health has no broken message and is waited for separately.
  ASSERT_TRUE(Eventually([&] { return engine_->malformed() == 3 && engine_->received(Feed::kAreaHealth) == 1; }))
      << writer_->All();
  EXPECT_EQ(engine_->received(Feed::kTopology), 1u);  // the diff notice is not a snapshot
  EXPECT_EQ(engine_->received(Feed::kLSA), 1u);
  EXPECT_EQ(engine_->received(Feed::kLSP), 1u);
  EXPECT_EQ(engine_->received(Feed::kAdjacency), 1u);
  EXPECT_EQ(engine_->received(Feed::kHeartbeat), 1u);
  // Heartbeats log their own text, not the "failed to unmarshal event" of dropMalformed.
  EXPECT_EQ(writer_->Matching({"failed to unmarshal heartbeat", "\"subject\":\"lantix.heartbeat\""}).size(), 1u);

  // Later messages on the same feeds still flow.
  ASSERT_TRUE(bus_->Publish(msgs[2].subject, msgs[2].payload));
  // Indexes 2, 5 and 0 are the OSPF update, the heartbeat and the snapshot, one for each feed that
  // was sent a broken payload.
  ASSERT_TRUE(bus_->Publish(msgs[5].subject, msgs[5].payload));
  ASSERT_TRUE(bus_->Publish(msgs[0].subject, msgs[0].payload));
  EXPECT_TRUE(Eventually([&] {
    return engine_->received(Feed::kLSA) == 2 && engine_->received(Feed::kHeartbeat) == 2 &&
           engine_->snapshotsTaken() == 2;
  })) << writer_->All();
  // The repeats were all accepted, so the count stays at the three broken payloads.
  EXPECT_EQ(engine_->malformed(), 3u);
}

}  // namespace
}  // namespace lantix::engine
