/*
 * Publishes through a Publisher on a NATS connection and checks both the messages that come back
 * and the lines it logs. The fixture subscribes its inbox before a test builds a publisher, and
 * gives each test its own subjects, because the server can carry other traffic. Time comes from a
 * clock moved by hand, so the age rule for unchanged topologies is tested without waiting. Message
 * counts are read after a barrier message or a wait, since delivery is asynchronous. The last test
 * needs no server and checks how subjects and identity follow from a configuration.
 */
#include "internal/collector/common/publish.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/bus/subjects.h"
#include "internal/collector/common/inbox_test_support.h"
#include "internal/testutil/testutil.h"
#include "internal/topology/hash.h"

namespace lantix::collector::common {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::LogLines;

PublishIdentity Identity() {
  PublishIdentity id;
  id.collector_id = "col-1";
  id.collector_router_id = "10.255.0.1";
  id.local_router_id = "10.255.0.1";
  id.network = "lab";
  id.asn = 65001;
  id.domain = "core";
  id.protocol = "ospfv2";
  id.process_id = "1";
  id.address_family = "ipv4";
  id.area_text = "0.0.0.0";
  id.dotted_area = "0.0.0.0";
  return id;
}

// The initialisers are positional: topology, LSDB, adjacency. The tag ends the last token of each
// subject, so "7" gives lantix.topology.t7.
PublishSubjects Subjects(const std::string& tag) {
  return {"lantix.topology.t" + tag, "lantix.lsdb.t" + tag, "lantix.adjacency.t" + tag};
}

// Two routers joined by one link, plus one stub network. Only the link cost varies, so two calls
// with the same cost build equal topologies with the same hash, and another cost counts as a
// change.
topology::Topology SampleTopology(uint32_t cost) {
  topology::Topology t;
  t.AreaID = "0.0.0.0";
  for (const char* id : {"10.0.0.1", "10.0.0.2"}) {
    topology::Device d;
    d.RouterID = id;
    d.Links = 1;
    t.Devices.push_back(d);
  }
  topology::Link l;
  l.RouterA = "10.0.0.1";
  l.RouterB = "10.0.0.2";
  l.CostAtoB = cost;
  l.CostBtoA = cost;
  l.Type = "point-to-point";
  l.State = "up";
  t.Links = {l};
  t.StubNetworks = {{.Network = "10.1.0.0/24", .Router = "10.0.0.1", .Cost = 10}};
  return t;
}

// A test clock that moves only by hand.
struct ManualClock {
  // Starts 438000 hours after Time{}, so a reading is never equal to a default-constructed time.
  Time now = Time{} + std::chrono::hours(24 * 365 * 50);
  std::function<Time()> Fn() {
    // The function reads this object on each call, so the clock has to outlive the publisher that
    // holds it. A copied clock would not move the time seen through the original's function.
    return [this] { return now; };
  }
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_NATS(nats_url);
    url_ = nats_url;
    mb_ = testing::MustConnect(url_);
    ASSERT_NE(mb_, nullptr);
    // The object's address separates test processes on one server, and the counter separates
    // fixtures that reuse an address within a process. Both are digits, so the tag adds no dot:
    // address 4096 with counter 3 gives "40963".
    tag_ = std::to_string(reinterpret_cast<uintptr_t>(this)) + std::to_string(counter_++);
    // The wildcard also delivers what others publish under lantix, so the tests select messages by
    // full subject. Subscribing comes before any publication because core NATS does not replay
    // earlier messages.
    auto sub = mb_->Subscribe("lantix.>", inbox_.handler());
    ASSERT_TRUE(sub.has_value());
    sub_ = std::move(*sub);
    logs_ = std::make_shared<LogLines>();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp was skipped or failed, and then there may be no
    // connection to close.
    if (mb_) mb_->Close();
  }
  // Every publication made before this call has reached the inbox when it returns.
  void Barrier() {
    // Works because NATS keeps the order of messages from one connection to one subscription: once
    // the barrier has arrived, so has what mb_ published earlier.
    std::string subject = "lantix.barrier.t" + tag_;
    // Counting first lets a test call this repeatedly: the second call finds one barrier message
    // and waits for two.
    size_t before = inbox_.Matching(subject).size();
    ASSERT_TRUE(mb_->Publish(subject, "{}"));
    ASSERT_EQ(inbox_.WaitFor(subject, before + 1).size(), before + 1);
  }
  // Without an argument the publisher uses the fixture's own connection. Each one starts with no
  // earlier publication to compare with, so its first snapshot goes out.
  std::unique_ptr<Publisher> Make(std::shared_ptr<bus::MessageBus> mb = nullptr) {
    return std::make_unique<Publisher>(Identity(), Subjects(tag_), mb ? mb : mb_, testing::TestLogger(logs_),
                                       clock_.Fn());
  }

  static inline int counter_ = 0;
  std::string url_;
  std::string tag_;
  std::shared_ptr<bus::MessageBus> mb_;
  std::unique_ptr<bus::Subscription> sub_;
  Inbox inbox_;
  std::shared_ptr<LogLines> logs_;
  ManualClock clock_;
};

TEST_F(PublishTest, UnchangedTopologyRule) {
  auto p = Make();
  int data_published = 0;
  p->SetOnDataPublished([&] { ++data_published; });
  const std::string topo = "lantix.topology.t" + tag_;

  // Each step: time since the start, the topology's cost, an empty topology first,
  // and whether a snapshot goes out.
  struct Step {
    std::chrono::seconds at;
    uint32_t cost;
    bool empty_before;
    bool published;
  };
  const Step steps[] = {
      {0s, 10, false, true},     // first extraction always goes out
      {30s, 10, false, false},   // unchanged and young: skipped
      {31s, 20, false, true},    // changed: published
      {60s, 20, false, false},   // unchanged again
      {140s, 20, false, false},  // 109 s after the last publication
      {141s, 20, false, true},   // 110 s: published again
      {150s, 20, true, true},    // an empty topology forces the next one out
      {151s, 20, false, false},  // and only that one
  };
  const Time start = clock_.now;
  size_t expected = 0;
  for (const auto& s : steps) {
    // The steps hold offsets from the start, not from the previous step.
    clock_.now = start + s.at;
    if (s.empty_before) {
      p->PublishEmptyTopology();
      // The empty topology travels on the same subject as the snapshots, so the step at 150 s adds
      // two messages and takes the expected count from 3 to 5.
      ++expected;
    }
    EXPECT_EQ(p->DisplayAndPublish(SampleTopology(s.cost)), s.published) << "at " << s.at.count() << "s";
    if (s.published) ++expected;
    // Needed above all for the skipped steps: without it the count could be read before an
    // unwanted snapshot had arrived, and the check would pass wrongly.
    Barrier();
    EXPECT_EQ(inbox_.Matching(topo).size(), expected) << "at " << s.at.count() << "s";
  }
  // Called on every extraction and after the empty topology.
  EXPECT_EQ(data_published, static_cast<int>(std::size(steps)) + 1);
  // The four skipped steps are those at 30, 60, 140 and 151 seconds.
  EXPECT_EQ(logs_->Count("OSPF topology unchanged, skipping publish"), 4u);

  auto msgs = inbox_.Matching(topo);
  const auto& first = msgs.front().body;
  EXPECT_EQ(first["type"], "topology.snapshot");
  EXPECT_EQ(first["collector_id"], "col-1");
  EXPECT_EQ(first["collector_router_id"], "10.255.0.1");
  EXPECT_EQ(first["network"], "lab");
  EXPECT_EQ(first["asn"], 65001);
  EXPECT_EQ(first["domain"], "core");
  EXPECT_EQ(first["protocol"], "ospfv2");
  EXPECT_EQ(first["process_id"], "1");
  EXPECT_EQ(first["address_family"], "ipv4");
  EXPECT_EQ(first["area_id"], "0.0.0.0");
  EXPECT_EQ(first["devices"].size(), 2u);
  EXPECT_EQ(first["links"][0]["cost_a_to_b"], 10);
  EXPECT_EQ(first["stub_networks"][0]["network"], "10.1.0.0/24");
  // Read back as an unsigned 64-bit number, since the hash may use the whole range, and compared
  // with a hash computed afresh from an equal topology.
  EXPECT_EQ(first["topo_hash"].get<uint64_t>(), topology::HashTopology(SampleTopology(10)));
  // The publisher was given none of these values, and the keys are then left out rather than sent
  // as null or zero.
  EXPECT_FALSE(first.contains("collector_config_version"));
  EXPECT_FALSE(first.contains("lsdb_truncated"));
  EXPECT_FALSE(first.contains("lsdb_lsa_count"));
  // The second message is the snapshot from 31 s, the first one with the changed cost.
  EXPECT_EQ(msgs[1].body["links"][0]["cost_a_to_b"], 20);
}

TEST_F(PublishTest, FailedPublicationIsRetriedWhateverTheHash) {
  // A closed connection refuses publications.
  auto closed = testing::MustConnect(url_);
  ASSERT_NE(closed, nullptr);
  closed->Close();
  auto failing = Make(closed);
  EXPECT_FALSE(failing->DisplayAndPublish(SampleTopology(10)));
  // The same topology at the same time. Had the first failure been remembered as a publication,
  // this call would be skipped as unchanged. Both outcomes return false, so the log counts below
  // tell them apart: two failures, no skip.
  EXPECT_FALSE(failing->DisplayAndPublish(SampleTopology(10)));
  EXPECT_EQ(logs_->Count("failed to publish topology snapshot to NATS"), 2u);
  EXPECT_EQ(logs_->Count("OSPF topology unchanged"), 0u);

  // The other publications log their failure and carry on.
  failing->PublishEmptyTopology();
  failing->PublishAreaHeartbeat();
  failing->PublishLSAUpdate({.action = "install", .ls_type = 1});
  failing->PublishAdjacencyState(1, "Down", "Init");
  EXPECT_EQ(logs_->Count("failed to publish empty topology snapshot to NATS"), 1u);
  EXPECT_EQ(logs_->Count("failed to publish area heartbeat"), 1u);
  EXPECT_EQ(logs_->Count("failed to publish LSA update event"), 1u);
  EXPECT_EQ(logs_->Count("failed to publish adjacency state event"), 1u);
  // A failed empty topology does not force the next snapshot.
  EXPECT_EQ(logs_->Count("published empty topology snapshot"), 0u);
}

TEST_F(PublishTest, EmptyTopologyShape) {
  auto p = Make();
  p->PublishEmptyTopology();
  auto msgs = inbox_.WaitFor("lantix.topology.t" + tag_, 1);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& j = msgs[0].body;
  EXPECT_EQ(j["type"], "topology.snapshot");
  EXPECT_EQ(j["area_id"], "0.0.0.0");
  EXPECT_EQ(j["network"], "lab");
  EXPECT_EQ(j["asn"], 65001);
  EXPECT_EQ(j["process_id"], "1");
  // The three lists are present but null, not empty arrays. The presence check must stop the test,
  // because indexing a const JSON object with a missing key is undefined behaviour.
  for (const char* key : {"devices", "links", "stub_networks"}) {
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  for (const char* key : {"inter_area_routes", "asbr_entries", "external_routes", "interfaces", "topo_hash",
                          "collector_config_version", "lsdb_truncated", "lsdb_lsa_count"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(logs_->Count("published empty topology snapshot (adjacency lost)"), 1u);
}

TEST_F(PublishTest, LSAUpdateAdjacencyAndHeartbeatEvents) {
  auto p = Make();
  // Identifiers are given as 32-bit numbers with the first octet on top and are published as
  // dotted text: 0x0A000001 becomes 10.0.0.1.
  p->PublishLSAUpdate({.action = "update", .ls_type = 1, .lsid = 0x0A000001, .adv_router = 0x0A000001,
                       .seq_number = 0x80000003, .old_seq_number = 0x80000002, .ls_age = 3, .checksum = 0x1234,
                       .options = 0x02});
  // An old sequence number is passed here too, to show that a maxage event drops it while the
  // update event above keeps it.
  p->PublishLSAUpdate({.action = "maxage", .ls_type = 2, .lsid = 0x0A000102, .adv_router = 0x0A000002,
                       .seq_number = 0x80000009, .old_seq_number = 0x80000008, .ls_age = 3600});
  p->PublishAdjacencyState(0x0A000009, "ExStart", "Exchange");
  p->PublishAreaHeartbeat();

  auto lsas = inbox_.WaitFor("lantix.lsdb.t" + tag_, 2);
  ASSERT_EQ(lsas.size(), 2u);
  const auto& up = lsas[0].body;
  EXPECT_EQ(up["type"], "lsa.update");
  EXPECT_EQ(up["collector_id"], "col-1");
  EXPECT_EQ(up["area_id"], "0.0.0.0");
  EXPECT_EQ(up["action"], "update");
  EXPECT_EQ(up["lsa_type"], 1);
  EXPECT_EQ(up["lsid"], "10.0.0.1");
  EXPECT_EQ(up["adv_router"], "10.0.0.1");
  EXPECT_EQ(up["seq_number"], 0x80000003u);
  EXPECT_EQ(up["old_seq_number"], 0x80000002u);
  EXPECT_EQ(up["ls_age"], 3);
  EXPECT_EQ(up["checksum"], 0x1234);
  EXPECT_EQ(up["options"], 2);
  const auto& gone = lsas[1].body;
  EXPECT_EQ(gone["action"], "maxage");
  EXPECT_EQ(gone["seq_number"], 0x80000009u);
  EXPECT_FALSE(gone.contains("old_seq_number"));

  auto adj = inbox_.WaitFor("lantix.adjacency.t" + tag_, 1);
  ASSERT_EQ(adj.size(), 1u);
  EXPECT_EQ(adj[0].body["type"], "adjacency.state");
  EXPECT_EQ(adj[0].body["neighbor_router_id"], "10.0.0.9");
  EXPECT_EQ(adj[0].body["local_router_id"], "10.255.0.1");
  EXPECT_EQ(adj[0].body["old_state"], "ExStart");
  EXPECT_EQ(adj[0].body["new_state"], "Exchange");

  // The heartbeat subject is fixed and carries no tag, so other collectors' messages may be among
  // these. That is why at least one is asked for and the loop selects by collector id.
  auto hb = inbox_.WaitFor(std::string(bus::kHeartbeatSubject), 1);
  ASSERT_GE(hb.size(), 1u);
  bool found = false;
  for (const auto& m : hb) {
    if (m.body["collector_id"] != "col-1") continue;
    found = true;
    EXPECT_EQ(m.body["type"], "area.heartbeat");
    EXPECT_EQ(m.body["network"], "lab");
    EXPECT_EQ(m.body["asn"], 65001);
    EXPECT_EQ(m.body["domain"], "core");
    EXPECT_EQ(m.body["protocol"], "ospfv2");
    EXPECT_EQ(m.body["process_id"], "1");
    EXPECT_EQ(m.body["address_family"], "ipv4");
    EXPECT_EQ(m.body["areas"], nlohmann::json::array({"0.0.0.0"}));
  }
  // Without this check the loop would also pass when every message had been passed over.
  EXPECT_TRUE(found);
}

TEST_F(PublishTest, DisplayOnEveryExtraction) {
  struct Case {
    bool json;
  };
  for (Case c : {Case{false}, Case{true}}) {
    // A new publisher for each format, so the first call publishes again in the second round as
    // well.
    auto p = Make();
    std::ostringstream out;
    p->SetDisplay(true, c.json, &out);
    auto t = SampleTopology(10);
    // The angle brackets and the ampersand are the characters whose escaping the JSON case checks.
    t.Devices[0].Hostname = "<r&1>";
    EXPECT_TRUE(p->DisplayAndPublish(t));
    EXPECT_FALSE(p->DisplayAndPublish(t));  // skipped, still displayed
    if (!c.json) {
      EXPECT_EQ(out.str(), topology::FormatTopology(t) + topology::FormatTopology(t));
    } else {
      // The same document is printed twice, so the first half of the output has to be one whole
      // copy.
      std::string one = out.str().substr(0, out.str().size() / 2);
      EXPECT_EQ(out.str(), one + one);
      EXPECT_NE(one.find("\n  \"devices\": ["), std::string::npos) << one;
      EXPECT_EQ(one.find('<'), std::string::npos);
      EXPECT_EQ(one.find('&'), std::string::npos);
      // The three characters appear as the escapes for code points 3c, 26 and 3e, and parsing
      // below turns them back into the plain host name.
      EXPECT_NE(one.find("\\u003cr\\u00261\\u003e"), std::string::npos) << one;
      auto parsed = nlohmann::json::parse(one);
      EXPECT_EQ(parsed["devices"][0]["hostname"], "<r&1>");
    }
  }
}

TEST(PublishSubjectsTest, FromConfiguration) {
  config::CollectorConfig cfg;
  cfg.Collector = {.ID = "c", .Network = "lab", .AutonomousSystem = 65001, .RoutingDomain = "core",
                   .ProtocolInstance = {.Protocol = "ospfv2", .ProcessID = "7", .AddressFamily = "ipv4"}};
  cfg.OSPF.RouterID = "10.255.0.1";
  cfg.OSPF.Area = "0.0.0.1";
  auto s = OSPFSubjects(cfg);
  EXPECT_EQ(s.topology, "lantix.topology.lab.65001.core.ospfv2-7-ipv4.area-0.0.0.1");
  EXPECT_EQ(s.lsdb, "lantix.lsdb.lab.65001.core.ospfv2-7-ipv4.area-0.0.0.1");
  EXPECT_EQ(s.adjacency, "lantix.adjacency.lab.65001.core.ospfv2-7-ipv4.area-0.0.0.1");
  auto id = OSPFIdentity(cfg);
  EXPECT_EQ(id.dotted_area, "0.0.0.1");
  EXPECT_EQ(id.local_router_id, "10.255.0.1");
}

}  // namespace
}  // namespace lantix::collector::common
