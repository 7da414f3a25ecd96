// The BGP-LS lane of BMP sessions: BMP streams over TCP to a running server with the
// real bus and database behind it. The BGP-LS content of the hand-built streams is
// synthetic; the recorded stream is gobgpd relaying a scripted speaker's UPDATEs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/bmpserver/bgpls_testwire.h"
#include "internal/bmpserver/server_test_support.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {
namespace {

using testing::Client;
using testing::Eventually;
using testing::ServerTest;
using namespace std::chrono_literals;
using namespace lswire;
namespace fs = std::filesystem;

// A Route Monitoring message: the per-peer header of an IPv4 peer, then the UPDATE.
Bytes RouteMonitoring(const Bytes& update_body, const std::string& peer = "198.18.0.2", uint8_t flags = 0,
                      uint32_t peer_as = 65002) {
  Bytes h = {0, flags};
  h.resize(2 + 8 + 12, 0);
  in_addr a{};
  inet_pton(AF_INET, peer.c_str(), &a);
  const auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
  h.insert(h.end(), p, p + 4);
  Put32(h, peer_as);
  h.insert(h.end(), p, p + 4);  // BGP identifier
  Put32(h, 1700000000);
  Put32(h, 0);
  return testing::BMPMessage(0, Cat({h, BGPMessage(2, update_body)}));
}

Bytes Node(uint8_t last) { return NLRI(1, 2, NodeDesc(256, 65000, Cat({Hex("0000000000"), {last}}))); }
Bytes Nodes(std::initializer_list<uint8_t> ids) {
  Bytes out;
  for (uint8_t i : ids) out = Cat({out, Node(i)});
  return out;
}

std::vector<bus::BGPLSObjectBatch> Batches(testing::Recorder& rec, const std::string& subject) {
  std::vector<bus::BGPLSObjectBatch> out;
  for (const auto& [s, d] : rec.With(subject)) {
    auto b = bus::DecodeJSON<bus::BGPLSObjectBatch>(d);
    EXPECT_TRUE(b) << d;
    if (b) out.push_back(std::move(*b));
  }
  return out;
}

class BGPLSLaneTest : public ServerTest {
 protected:
  std::string Subject(const store::BMPTarget& t, const std::string& router, uint32_t asn) {
    return bus::BGPLSRIBSubject(networks_[t.ID], asn, router);
  }
  store::BMPTarget Row(const std::string& id) {
    auto t = store_->GetBMPTarget(bg, id);
    EXPECT_TRUE(t);
    return t ? *t : store::BMPTarget{};
  }
};

TEST_F(BGPLSLaneTest, BudgetLatchMarkersAndCompletionRetry) {
  auto t = Target("127.0.3.1", 65031, [](store::BMPTarget& x) {
    x.BGPLSEnabled = true;
    x.MaxBGPLSNLRI = 2;
    x.MaxInitialDumpSeconds = 2;  // the quiet period that completes the dump
  });
  StartServer({});
  const std::string subject = Subject(t, "127.0.3.1", 65031);
  Client cl("127.0.3.1", addr);
  ASSERT_TRUE(cl.Send(testing::Initiation("ls-1")));

  // Three new nodes with room for two: two go out, the third is dropped and latches.
  // Then seen keys always pass, and a withdrawal passes and frees room for one new key.
  ASSERT_TRUE(cl.Send(Cat({RouteMonitoring(LSUpdate(Nodes({1, 2, 3}), {}, TLV(1026, {'n'}))),
                           RouteMonitoring(LSUpdate(Nodes({2, 3}), {}, TLV(1026, {'n'}))),
                           RouteMonitoring(LSUpdate({}, Node(1), std::nullopt)),
                           RouteMonitoring(LSUpdate(Nodes({3}), {}, TLV(1026, {'n'})))})));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.With(subject).size() >= 4; }));
  auto b = Batches(rec, subject);
  ASSERT_EQ(b[0].Objects.size(), 2u);
  EXPECT_EQ(b[0].Objects[0].Raw, Node(1));
  EXPECT_EQ(b[0].Objects[1].Raw, Node(2));
  EXPECT_TRUE(b[0].Exceeded);
  EXPECT_EQ(b[0].RefusalReason, "budget");
  EXPECT_EQ(b[0].TargetID, t.ID);
  EXPECT_EQ(b[0].Type, "bgpls.rib.update");
  EXPECT_EQ(b[0].PolicySource, "0/0000000000000000/198.18.0.2/65002/c6120002/0");
  EXPECT_EQ(b[0].PolicyPeer, "198.18.0.2");
  EXPECT_GT(b[0].SessionStart, 0);
  ASSERT_EQ(b[1].Objects.size(), 1u);
  EXPECT_EQ(b[1].Objects[0].Raw, Node(2));
  ASSERT_EQ(b[2].Objects.size(), 1u);
  EXPECT_TRUE(b[2].Objects[0].IsWithdrawn);
  ASSERT_EQ(b[3].Objects.size(), 1u);
  EXPECT_EQ(b[3].Objects[0].Raw, Node(3));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(b[i].RefusalReason, "budget");
  EXPECT_EQ(LogLines({"BGP-LS budget exceeded"}).size(), 1u);
  EXPECT_TRUE(Eventually([&] {
    auto r = Row(t.ID);
    return r.BGPLSExceeded && r.BGPLSRefusalReason == "budget";
  }));

  // No End-of-RIB: after the quiet period the dump-complete marker follows the objects,
  // and is republished every second while the target row does not show its session.
  ASSERT_TRUE(rec.WaitFor([&] {
    auto all = Batches(rec, subject);
    return all.size() >= 5 && all[4].DumpComplete;
  }, 10s));
  b = Batches(rec, subject);
  EXPECT_TRUE(b[4].DumpTimedOut);
  EXPECT_TRUE(b[4].Objects.empty());
  EXPECT_TRUE(b[4].Exceeded);
  // The session follows the pre-policy view its messages report, not Loc-RIB.
  EXPECT_EQ(LogLines({"BGP-LS dump completion inferred from quiet; exporter omitted"}).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return !LogLines({"BGP-LS completion marker remains unacknowledged"}).empty(); }, 60s));
  const auto republished = Batches(rec, subject).size();
  EXPECT_GE(republished, 9u);  // the marker and its five retries
  for (size_t i = 5; i < republished; ++i) EXPECT_TRUE(Batches(rec, subject)[i].DumpComplete);

  // The engine's acknowledgement stops the retries.
  ASSERT_TRUE(store_->Exec(bg, "UPDATE bmp_target SET bgpls_completion_session = $1 WHERE id = $2::uuid",
                          store::postgres::Args(b[4].SessionStart, t.ID)));
  ASSERT_TRUE(Eventually([&] {
    auto n = Batches(rec, subject).size();
    std::this_thread::sleep_for(2500ms);
    return Batches(rec, subject).size() == n;
  }, 15s));

  // The session ends: a session-end marker, and the next session clears the stored latch.
  cl.Close();
  ASSERT_TRUE(rec.WaitFor([&] {
    auto all = Batches(rec, subject);
    return !all.empty() && all.back().SessionEnded;
  }));
  EXPECT_TRUE(Eventually([&] { return State(t.ID) == "disconnected"; }));
  Client again("127.0.3.1", addr);
  ASSERT_TRUE(again.Send(testing::Initiation("ls-1")));
  EXPECT_TRUE(Eventually([&] {
    auto r = Row(t.ID);
    return !r.BGPLSExceeded && r.BGPLSRefusalReason.empty() &&
           Count("SELECT bgpls_active_session FROM bmp_target WHERE id = $1::uuid", store::postgres::Args(t.ID)) >
               b[4].SessionStart;
  }));
}

// The lane infers the end of a dump without End-of-RIB from quiet after its last
// object, not from the Initiation: objects still coming a second apart past the
// target's maximum dump time are all published before the dump-complete marker,
// which follows the last of them by the quiet period.
TEST_F(BGPLSLaneTest, QuietPeriodRunsFromTheLastObject) {
  auto t = Target("127.0.3.6", 65036, [](store::BMPTarget& x) {
    x.BGPLSEnabled = true;
    x.MaxInitialDumpSeconds = 2;
  });
  StartServer({});
  const std::string subject = Subject(t, "127.0.3.6", 65036);
  Client cl("127.0.3.6", addr);
  ASSERT_TRUE(cl.Send(testing::Initiation("ls-quiet")));
  constexpr uint8_t kObjects = 5;
  std::chrono::steady_clock::time_point last_sent;
  for (uint8_t i = 1; i <= kObjects; ++i) {
    if (i > 1) std::this_thread::sleep_for(900ms);
    ASSERT_TRUE(cl.Send(RouteMonitoring(LSUpdate(Nodes({i}), {}, TLV(1026, {'n'})))));
    last_sent = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(rec.WaitFor([&] {
    for (const auto& b : Batches(rec, subject))
      if (b.DumpComplete) return true;
    return false;
  }, 10s));
  const auto marker_seen = std::chrono::steady_clock::now();
  auto b = Batches(rec, subject);
  size_t first_marker = 0;
  while (first_marker < b.size() && !b[first_marker].DumpComplete) ++first_marker;
  size_t objects = 0;
  for (size_t i = 0; i < first_marker; ++i) objects += b[i].Objects.size();
  EXPECT_EQ(objects, size_t{kObjects}) << "the marker came before the dump's last objects";
  for (size_t i = first_marker; i < b.size(); ++i) EXPECT_TRUE(b[i].Objects.empty()) << i;
  EXPECT_TRUE(b[first_marker].DumpTimedOut);
  // The marker follows the last object by the quiet period (2 s), not before.
  EXPECT_GE(marker_seen - last_sent, 1500ms);
}

TEST_F(BGPLSLaneTest, LossesLatchTheirFirstReason) {
  auto off = Target("127.0.3.2", 65032);
  auto malformed = Target("127.0.3.3", 65033, [](store::BMPTarget& x) { x.BGPLSEnabled = true; });
  auto unparsable = Target("127.0.3.4", 65034, [](store::BMPTarget& x) { x.BGPLSEnabled = true; });
  auto policies = Target("127.0.3.5", 65035, [](store::BMPTarget& x) {
    x.BGPLSEnabled = true;
    x.MaxBGPLSNLRI = 1;
  });
  StartServer({});
  const Bytes bad_node = NLRI(1, 3, TLV(256, TLV(512, Hex("00fde8"))));  // a 3-byte AS
  // An UPDATE whose MP_REACH_NLRI cuts its last NLRI short.
  const Bytes cut = UpdateBody({}, Attr(0x90, 14, Cat({MPReach(Node(1)), Hex("0001 0020")}), true), {});

  // bgpls_enabled off: dropped without a batch or a latch.
  Client c_off("127.0.3.2", addr);
  ASSERT_TRUE(c_off.Send(testing::Initiation("off")));
  ASSERT_TRUE(c_off.Send(RouteMonitoring(LSUpdate(Nodes({1}), {}, Bytes{}))));
  ASSERT_TRUE(Eventually([&] { return !LogLines({"bgpls_enabled is off for this target"}).empty(); }));

  // Only malformed NLRI: a batch without objects, latched; a later unparsable UPDATE
  // keeps the first reason.
  Client c_mal("127.0.3.3", addr);
  ASSERT_TRUE(c_mal.Send(testing::Initiation("mal")));
  ASSERT_TRUE(c_mal.Send(RouteMonitoring(LSUpdate(bad_node, {}, Bytes{}))));
  ASSERT_TRUE(c_mal.Send(RouteMonitoring(cut)));
  ASSERT_TRUE(c_mal.Send(RouteMonitoring(LSUpdate(Nodes({1}), {}, Bytes{}))));
  const std::string s_mal = Subject(malformed, "127.0.3.3", 65033);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.With(s_mal).size() == 2; }));
  auto b = Batches(rec, s_mal);
  EXPECT_TRUE(b[0].Objects.empty());
  EXPECT_TRUE(b[0].Exceeded);
  EXPECT_EQ(b[0].RefusalReason, "malformed objects skipped");
  ASSERT_EQ(b[1].Objects.size(), 1u);
  EXPECT_EQ(b[1].RefusalReason, "malformed objects skipped");
  EXPECT_TRUE(Eventually([&] { return Row(malformed.ID).BGPLSRefusalReason == "malformed objects skipped"; }));

  // An unparsable UPDATE first: the next batch carries that reason.
  Client c_unp("127.0.3.4", addr);
  ASSERT_TRUE(c_unp.Send(testing::Initiation("unp")));
  ASSERT_TRUE(c_unp.Send(RouteMonitoring(cut)));
  ASSERT_TRUE(c_unp.Send(RouteMonitoring(LSUpdate(Nodes({1}), {}, Bytes{}))));
  // A BGP-LS End-of-RIB completes the dump without the quiet period.
  ASSERT_TRUE(c_unp.Send(RouteMonitoring(UpdateBody({}, Attr(0x90, 15, Cat({U16(16388), {71}}), true), {}))));
  const std::string s_unp = Subject(unparsable, "127.0.3.4", 65034);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.With(s_unp).size() == 2; }));
  b = Batches(rec, s_unp);
  ASSERT_EQ(b[0].Objects.size(), 1u);
  EXPECT_TRUE(b[0].Exceeded);
  EXPECT_EQ(b[0].RefusalReason, "unparsable update");
  EXPECT_TRUE(b[1].DumpComplete);
  EXPECT_FALSE(b[1].DumpTimedOut);
  EXPECT_TRUE(Eventually([&] { return Row(unparsable.ID).BGPLSRefusalReason == "unparsable update"; }));

  // One SR Policy NLRI from two views of a peer (different peer flags): two objects,
  // and a budget of one drops the second.
  Bytes cand = TLV(554, Cat({Hex("0a000000"), Hex("0a000009"), U32(100), U32(65000), Hex("0a000007"), U32(1)}));
  Bytes policy = NLRI(5, 9, Cat({TLV(256, TLV(1028, Hex("c0000201"))), cand}));
  Client c_pol("127.0.3.5", addr);
  ASSERT_TRUE(c_pol.Send(testing::Initiation("pol")));
  ASSERT_TRUE(c_pol.Send(RouteMonitoring(LSUpdate(policy, {}, Bytes{}), "198.18.0.9", 0x00)));
  ASSERT_TRUE(c_pol.Send(RouteMonitoring(LSUpdate(policy, {}, Bytes{}), "198.18.0.9", 0x40)));
  const std::string s_pol = Subject(policies, "127.0.3.5", 65035);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.With(s_pol).size() == 2; }));
  b = Batches(rec, s_pol);
  ASSERT_EQ(b[0].Objects.size(), 1u);
  EXPECT_FALSE(b[0].Exceeded);
  EXPECT_TRUE(b[1].Objects.empty());
  EXPECT_EQ(b[1].RefusalReason, "budget");
  EXPECT_EQ(b[1].PolicySource, "0/0000000000000000/198.18.0.9/65002/c6120009/64");

  EXPECT_TRUE(rec.With(Subject(off, "127.0.3.2", 65032)).empty());
  EXPECT_FALSE(Row(off.ID).BGPLSExceeded);
}

// gobgpd relayed a scripted IS-IS level-2 node, link and prefix (synthetic content)
// into BMP Route Monitoring; it sends no BGP-LS End-of-RIB.
TEST_F(BGPLSLaneTest, RecordedGobgpRelayGivesTheSentObjects) {
  const std::string dir = testutil::SourceDir() + "/testdata/bmp";
  ASSERT_TRUE(fs::exists(dir + "/gobgp-bgpls.bmp")) << "missing gobgpd BGP-LS recording " << dir + "/gobgp-bgpls.bmp";
  auto t = Target("127.0.3.6", 65010, [](store::BMPTarget& x) {
    x.BGPLSEnabled = true;
    x.MaxInitialDumpSeconds = 1;
  });
  StartServer({});
  Client cl("127.0.3.6", addr);
  ASSERT_TRUE(cl.Send(testing::ReadFile(dir + "/gobgp-bgpls.bmp")));
  std::set<std::string> sent;
  {
    std::ifstream f(dir + "/gobgp-bgpls-sent.txt");
    std::string nlri, attr;
    while (f >> nlri >> attr) sent.insert(nlri);
  }
  ASSERT_EQ(sent.size(), 3u);
  const std::string subject = Subject(t, "127.0.3.6", 65010);
  ASSERT_TRUE(rec.WaitFor([&] {
    auto all = Batches(rec, subject);
    return !all.empty() && all.back().DumpComplete;
  }, 15s));
  std::set<std::string> got;
  std::map<std::string, bus::BGPLSObjectUpdate> by_type;
  for (const auto& b : Batches(rec, subject)) {
    EXPECT_FALSE(b.Exceeded) << b.RefusalReason;
    for (const auto& o : b.Objects) {
      std::string h;
      for (uint8_t x : o.Raw) h += fmt::format("{:02x}", x);
      got.insert(h);
      // The recording ends with the speaker's session going down, which withdraws them.
      if (!o.IsWithdrawn) by_type[std::to_string(o.NLRIType)] = o;
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(by_type["1"].NodeName, "ls-r1");
  EXPECT_EQ(by_type["1"].IPv4RouterID, "198.18.0.31");
  EXPECT_EQ(by_type["2"].IGPMetric, 10);
  EXPECT_EQ(by_type["2"].MaxBandwidthBps, 1e10);
  EXPECT_EQ(by_type["3"].Prefix, "198.18.131.0/24");
  EXPECT_TRUE(Batches(rec, subject).back().DumpTimedOut);
  // The speaker's Peer Down: a marker naming every policy source of that peer.
  bool peer_ended = false;
  for (const auto& b : Batches(rec, subject)) {
    if (!b.PolicyPeerEnded) continue;
    peer_ended = true;
    EXPECT_TRUE(b.Objects.empty());
    EXPECT_EQ(b.PolicyPeer, "198.18.113.3");
    EXPECT_EQ(b.PolicySource.back(), '/') << b.PolicySource;
  }
  EXPECT_TRUE(peer_ended);
}

}  // namespace
}  // namespace lantix::bmpserver
