// BGP-LS on a running engine against real PostgreSQL and nats-server: object batches
// published on the bus reach the staging tables, the readiness time is announced
// repeatedly, a projector cycle stores the projected topology under the source's
// managed record, a first-hand recorder suppresses the projection, a removed source
// goes over two cycles, and store failures hold instead of withdrawing.
//
// The batches are scripted in the shape the BMP server and the BGP-LS speaker
// publish them (an OSPFv2 area of two routers, one point-to-point link with a
// different cost each way and a stub); they come from no real router.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"
#include "internal/engine/bgpls/feed.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_support.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::engine {
namespace {

using store::postgres::Args;
using testing::Eventually;
using testing::SubjectRecorder;

int64_t UnixNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count(); }

bus::Bytes Quad(const std::string& dotted) {
  bus::Bytes out;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = dotted.find('.', pos);
    out.push_back(static_cast<uint8_t>(std::stoi(dotted.substr(pos, dot - pos))));
    pos = dot + 1;
  }
  return out;
}

bus::Bytes Hash(const std::string& text) { return bus::Bytes(text.begin(), text.end()); }

bus::BGPLSObjectUpdate OSPFNode(const std::string& rid) {
  bus::BGPLSObjectUpdate u;
  u.NLRIType = store::kBGPLSNLRINode;
  u.ProtocolID = 3;
  u.Raw = Hash("node " + rid);
  u.KeyHash = Hash("node " + rid);
  u.LocalIGPRouterID = Quad(rid);
  u.LocalRouterKind = "router";
  u.OSPFAreaID = 0;
  u.IPv4RouterID = rid;
  u.NodeName = "r-" + rid;
  return u;
}

bus::BGPLSObjectUpdate OSPFLink(const std::string& local, const std::string& remote, int64_t cost,
                                const std::string& iface, const std::string& nbr) {
  bus::BGPLSObjectUpdate u;
  u.NLRIType = store::kBGPLSNLRILink;
  u.ProtocolID = 3;
  u.Raw = Hash("link " + local + ">" + remote);
  u.KeyHash = Hash("link " + local + ">" + remote);
  u.LocalIGPRouterID = Quad(local);
  u.LocalRouterKind = "router";
  u.RemoteIGPRouterID = Quad(remote);
  u.RemoteRouterKind = "router";
  u.OSPFAreaID = 0;
  u.IfaceAddr = iface;
  u.NeighborAddr = nbr;
  u.IGPMetric = cost;
  return u;
}

bus::BGPLSObjectUpdate OSPFStub(const std::string& rid, const std::string& prefix, int64_t metric) {
  bus::BGPLSObjectUpdate u;
  u.NLRIType = store::kBGPLSNLRIPrefixV4;
  u.ProtocolID = 3;
  u.Raw = Hash("prefix " + rid + " " + prefix);
  u.KeyHash = Hash("prefix " + rid + " " + prefix);
  u.LocalIGPRouterID = Quad(rid);
  u.LocalRouterKind = "router";
  u.OSPFAreaID = 0;
  u.Prefix = prefix;
  u.PrefixMetric = metric;
  u.OSPFRouteType = 1;
  return u;
}

TEST(BGPLSFeedShapes, ManagedRecordsAreRecognisedByNameAndBothKeys) {
  struct Case {
    const char* name;
    std::string recordName;
    nlohmann::json config;
    bool want;
  };
  const nlohmann::json good = {{"discovery_mode", "bgpls"}, {"managed_by", "bgpls"}};
  const Case cases[] = {
      {"projector-made", bgplsManagedName("t1"), good, true},
      {"name without the prefix", "t1", good, false},
      {"other discovery mode", "bgpls:t1", {{"discovery_mode", "ospf"}, {"managed_by", "bgpls"}}, false},
      {"managed by someone else", "bgpls:t1", {{"discovery_mode", "bgpls"}, {"managed_by", "isis-bootstrap"}}, false},
      {"no config", "bgpls:t1", nullptr, false},
      {"keys not text", "bgpls:t1", {{"discovery_mode", true}, {"managed_by", "bgpls"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::CollectorConfig r;
    r.Name = c.recordName;
    r.Config = c.config;
    EXPECT_EQ(bgplsIsManagedShape(r), c.want);
  }
  auto empty = ProjectBGPLSEmptySnapshot("bgpls:t1", "net", 65000, "core", "isis", "7", "ipv4", "level-2", true);
  EXPECT_EQ(empty.Type, bus::kTopologySnapshotType);
  ASSERT_TRUE(empty.Devices && empty.Links && empty.StubNets);
  EXPECT_TRUE(empty.Devices->empty() && empty.Links->empty() && empty.StubNets->empty());
  EXPECT_EQ(empty.LSDBTruncated, std::optional<bool>(true));
  EXPECT_EQ(empty.TopoHash, 0u);
  EXPECT_FALSE(ProjectBGPLSEmptySnapshot("c", "n", 1, "d", "ospfv2", "1", "ipv4", "0.0.0.0", false)
                   .LSDBTruncated.has_value());
}

TEST(BGPLSFeedShapes, AnObjectBecomesAnObservationFieldByField) {
  auto u = OSPFLink("10.0.0.1", "10.0.0.2", 10, "192.0.2.1", "192.0.2.2");
  u.Identifier = ~uint64_t{0};
  u.MTID = 2;
  u.MaxBandwidthBps = 1e9;
  u.SRAdjSIDs = {{24001, 0x30, 1, bus::Bytes{10, 0, 0, 2}}};
  u.SRCapability = bus::BGPLSSRCapabilityUpdate{0x80, {{16000, 8000}}, {{15000, 100}}, {0, 1}, 10};
  u.SRPrefixSIDs = {{101, 0x40, 1}};
  u.SRv6 = nlohmann::ordered_json{{"sid", "fc00::1"}};
  store::BGPLSReporter r;
  r.TargetID = "t";
  r.SessionStart = 5;
  auto o = bgplsObservationFromUpdate("as-1", 5, u, r);
  EXPECT_EQ(o.ASID, "as-1");
  EXPECT_EQ(o.SessionStart, 5);
  EXPECT_EQ(o.Reporter.TargetID, "t");
  EXPECT_EQ(o.NLRIType, store::kBGPLSNLRILink);
  EXPECT_EQ(o.NLRIHash, std::string(u.KeyHash.begin(), u.KeyHash.end()));
  EXPECT_EQ(o.Identifier, -1);
  EXPECT_EQ(o.MTID, std::optional<int32_t>(2));
  EXPECT_EQ(o.LocalIGPRouterID, std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(o.RemoteIGPRouterID, std::string("\x0a\x00\x00\x02", 4));
  EXPECT_EQ(o.RemoteRouterKind, "router");
  EXPECT_EQ(o.IfaceAddr, "192.0.2.1");
  EXPECT_EQ(o.NeighborAddr, "192.0.2.2");
  EXPECT_EQ(o.IGPMetric, std::optional<int64_t>(10));
  EXPECT_EQ(o.MaxBandwidthBps, std::optional<double>(1e9));
  ASSERT_EQ(o.SRAdjSIDs.size(), 1u);
  EXPECT_EQ(o.SRAdjSIDs[0], (store::BGPLSAdjSID{24001, 0x30, 1, std::string("\x0a\x00\x00\x02", 4)}));
  ASSERT_TRUE(o.SRCapability);
  EXPECT_EQ(o.SRCapability->SRGB, (std::vector<store::BGPLSSIDRange>{{16000, 8000}}));
  EXPECT_EQ(o.SRCapability->SRLB, (std::vector<store::BGPLSSIDRange>{{15000, 100}}));
  EXPECT_EQ(o.SRCapability->NodeMSD, std::optional<uint8_t>(10));
  EXPECT_EQ(o.SRPrefixSIDs, (std::vector<store::BGPLSPrefixSID>{{101, 0x40, 1}}));
  EXPECT_EQ(nlohmann::json::parse(o.SRv6), nlohmann::json({{"sid", "fc00::1"}}));
  EXPECT_EQ(o.Policy, "");
  EXPECT_FALSE(o.PrefixMetric.has_value());
  EXPECT_EQ(o.ID, "");
}

class BGPLSFeedDB : public store::postgres::testing::BGPStoreTest {
 protected:
  void SetUp() override {
    BGPStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LANTIX_REQUIRE_NATS(nats_url);
    auto mb = bus::nats::Connect(bg, nats_url, "");
    ASSERT_TRUE(mb) << mb.error().message();
    bus_ = std::move(*mb);
    std::vector<Option> options;
    if (auto r = NewCaresResolver({.servers = "127.0.0.1:9", .tries = 1})) options.push_back(WithReverseResolver(*r));
    auto em = metrics::NewEngineMetrics(registry_);
    ASSERT_TRUE(em) << em.error().message();
    metrics_ = std::move(*em);
    engine_ = NewEngine(*bus_, *store_, metrics_.get(), 90, logger_, options);
    // Cycles run only when the test asks for one; the announcement repeats quickly.
    BGPLSTimings t;
    t.tick = t.debounce = t.maxDelay = std::chrono::hours(1);
    t.readyRepeat = std::chrono::milliseconds(200);
    engine_->bgplsFeed().SetTimings(t);
    auto root = Context::WithCancel(Context::Background());
    ctx_ = root.first;
    cancel_ = root.second;
    runner_ = std::thread([this] { (void)engine_->Run(ctx_); });
    ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"engine started"}).empty(); })) << writer_->All();
    ASSERT_TRUE(Eventually([&] { return feed().ReadyAt() > 0; }));
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    engine_.reset();
    if (bus_) bus_->Close();
    BGPStoreTest::TearDown();
  }

  BGPLSFeed& feed() { return engine_->bgplsFeed(); }
  // The exposition line of one plain counter of the engine's set, "" when absent.
  std::string MetricLine(const std::string& name) {
    const std::string text = registry_.Expose();
    for (size_t at = 0; (at = text.find(name + " ", at)) != std::string::npos; ++at) {
      if (at == 0 || text[at - 1] == '\n') return text.substr(at, text.find('\n', at) - at);
    }
    return "";
  }

  // A BMP target with BGP-LS enabled and two router IDs of its own.
  struct Source {
    Scope s;
    std::string r1, r2;
  };
  Source MakeSource() {
    Source src{MakeScope("off"), NextAddress(), NextAddress()};
    Run("UPDATE bmp_target SET bgpls_enabled = true WHERE id = $1::uuid", Args(src.s.target));
    return src;
  }

  void Publish(const Source& src, bus::BGPLSObjectBatch b) {
    b.Type = std::string(bus::kBGPLSRIBUpdateType);
    b.Timestamp = Now();
    b.Network = src.s.chain.network.Name;
    b.ASN = src.s.chain.as.ASN;
    b.RouterIP = "127.0.0.1";
    if (b.PeerID.empty() && b.TargetID.empty()) b.TargetID = src.s.target;
    auto st = bus::PublishJSON(*bus_, std::string(bus::kBGPLSRIBPrefix) + src.s.chain.network.Name + ".65000.r",
                               b);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The area's full dump of one session, complete.
  std::vector<bus::BGPLSObjectUpdate> Dump(const Source& src) {
    return {OSPFNode(src.r1), OSPFNode(src.r2), OSPFLink(src.r1, src.r2, 10, "192.0.2.1", "192.0.2.2"),
            OSPFLink(src.r2, src.r1, 20, "192.0.2.2", "192.0.2.1"), OSPFStub(src.r1, "198.51.100.0/24", 5)};
  }

  // Publishes one complete dump in a fresh session and waits until it is applied.
  int64_t PublishDump(const Source& src) {
    bus::BGPLSObjectBatch b;
    b.SessionStart = UnixNanos();
    b.DumpComplete = true;
    b.Objects = Dump(src);
    const uint64_t before = feed().AppliedBatches();
    Publish(src, b);
    EXPECT_TRUE(Eventually([&] { return feed().AppliedBatches() > before; })) << writer_->All();
    return b.SessionStart;
  }

  std::string RecordID(const Source& src) {
    auto rows = store_->QueryRow(bg, "SELECT COALESCE((SELECT id::text FROM collector_config WHERE name = $1), '')",
                                 Args("bgpls:" + src.s.target));
    std::string id;
    if (rows) {
      EXPECT_TRUE(rows->Scan(id));
    }
    return id;
  }
  int64_t UpLinks(const Source& src) {
    return Count("SELECT count(*) FROM link l JOIN collector_config c ON c.id = l.reported_by_collector_id "
                 "WHERE l.area_id = $1::uuid AND c.name = $2 AND l.state = 'up' "
                 "AND l.evidence_source = 'router_exported'",
                 Args(src.s.chain.area.ID, "bgpls:" + src.s.target));
  }
  int64_t Covered(const Source& src) {
    return Count("SELECT count(*) FROM collector_area_coverage v JOIN collector_config c ON c.id = "
                 "v.collector_config_id WHERE c.name = $1 AND v.area_id = $2::uuid",
                 Args("bgpls:" + src.s.target, src.s.chain.area.ID));
  }

  // Projects the source once and waits until its topology is stored.
  void ProjectAndWait(const Source& src) {
    feed().ProjectCycle(ctx_);
    ASSERT_TRUE(Eventually([&] { return UpLinks(src) == 1 && Covered(src) == 1; }, std::chrono::seconds(20)))
        << writer_->All();
  }

  metrics::Registry registry_;
  std::unique_ptr<metrics::EngineMetrics> metrics_;
  std::shared_ptr<testing::CaptureWriter> writer_ = std::make_shared<testing::CaptureWriter>();
  logging::Logger logger_ = testing::CaptureLogger(writer_);
  std::unique_ptr<bus::MessageBus> bus_;
  std::unique_ptr<Engine> engine_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::thread runner_;
};

TEST_F(BGPLSFeedDB, BatchesAreFencedStagedAndProjectedIntoTheArea) {
  SubjectRecorder ready(*bus_, bus::kBGPLSIngestReadySubject);
  // The readiness event comes again and again, always with the same time.
  ASSERT_TRUE(Eventually([&] { return ready.All().size() >= 2; })) << writer_->All();
  for (const auto& m : ready.All()) EXPECT_EQ(m.value("ready_at", int64_t{0}), feed().ReadyAt());

  auto src = MakeSource();
  // A session that began before readiness is fenced and counted; nothing is staged.
  bus::BGPLSObjectBatch early;
  early.SessionStart = feed().ReadyAt();
  early.Objects = Dump(src);
  const uint64_t fencedBefore = feed().FencedBatches();
  EXPECT_EQ(MetricLine("lantix_engine_bgpls_fenced_batches_total"),
            fmt::format("lantix_engine_bgpls_fenced_batches_total {}", fencedBefore));
  Publish(src, early);
  ASSERT_TRUE(Eventually([&] { return feed().FencedBatches() == fencedBefore + 1; }));
  // The same count on the engine's metrics.
  EXPECT_EQ(MetricLine("lantix_engine_bgpls_fenced_batches_total"),
            fmt::format("lantix_engine_bgpls_fenced_batches_total {}", fencedBefore + 1));
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_node WHERE target_id = $1::uuid", Args(src.s.target)), 0);

  // Malformed and identity-less batches are refused with their warnings.
  ASSERT_TRUE(bus_->Publish(std::string(bus::kBGPLSRIBPrefix) + "x.1.r", R"({"objects":[{"raw":"not base64!"}]})"));
  bus::BGPLSObjectBatch both;
  both.TargetID = src.s.target;
  both.PeerID = src.s.target;
  both.SessionStart = UnixNanos();
  both.Objects = Dump(src);
  Publish(src, both);
  ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"bgpls: malformed object batch"}).empty(); }));
  ASSERT_TRUE(Eventually([&] {
    return !writer_->Matching({"bgpls: batch without exactly one reporter identity"}).empty();
  }));

  const int64_t session = PublishDump(src);
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_node WHERE target_id = $1::uuid AND session_start = $2",
                  Args(src.s.target, session)),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_link WHERE target_id = $1::uuid", Args(src.s.target)), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_prefix WHERE target_id = $1::uuid", Args(src.s.target)), 1);
  EXPECT_EQ(Count("SELECT bgpls_dump_session FROM bmp_target WHERE id = $1::uuid", Args(src.s.target)), session);

  ProjectAndWait(src);
  // The managed record, and the link's costs both ways as the router exported them.
  auto rec = store_->GetCollectorConfigByName(bg, "bgpls:" + src.s.target);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_TRUE(rec->Enabled);
  EXPECT_EQ(rec->Config->value("discovery_mode", ""), "bgpls");
  EXPECT_EQ(rec->Config->value("source_kind", ""), "bmp_target");
  EXPECT_EQ(rec->Config->value("source_id", ""), src.s.target);
  EXPECT_TRUE(rec->Config->contains("source_label"));
  EXPECT_FALSE(rec->AreaID.has_value());
  // The two directions pair into one link: 10 from r1 to r2, 20 back.
  EXPECT_EQ(Count("SELECT count(*) FROM link l JOIN device a ON a.id = l.source_device_id "
                  "JOIN device b ON b.id = l.destination_device_id WHERE l.area_id = $1::uuid AND "
                  "((host(a.router_id) = $2 AND host(b.router_id) = $3 AND l.cost_forward = 10 AND "
                  "l.cost_reverse = 20) OR (host(a.router_id) = $3 AND host(b.router_id) = $2 AND "
                  "l.cost_forward = 20 AND l.cost_reverse = 10))",
                  Args(src.s.chain.area.ID, src.r1, src.r2)),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM device d JOIN device_area_membership m ON m.device_id = d.id "
                  "WHERE m.area_id = $1::uuid AND d.evidence_source = 'router_exported' "
                  "AND host(d.router_id) IN ($2, $3)",
                  Args(src.s.chain.area.ID, src.r1, src.r2)),
            2);
  // The stub with the metric its router exported.
  EXPECT_EQ(Count("SELECT COALESCE((SELECT cost FROM stub_network WHERE area_id = $1::uuid AND "
                  "network = '198.51.100.0/24'), -1)",
                  Args(src.s.chain.area.ID)),
            5);

  // A newer session whose dump is still running holds the projection.
  bus::BGPLSObjectBatch partial;
  partial.SessionStart = UnixNanos();
  partial.Objects = {OSPFNode(src.r1)};
  const uint64_t before = feed().AppliedBatches();
  Publish(src, partial);
  ASSERT_TRUE(Eventually([&] { return feed().AppliedBatches() > before; }));
  feed().ProjectCycle(ctx_);
  EXPECT_FALSE(writer_->Matching({"session's dump still in progress"}).empty()) << writer_->All();
  EXPECT_EQ(UpLinks(src), 1);
  EXPECT_EQ(Covered(src), 1);
}

TEST_F(BGPLSFeedDB, RecorderSuppressesTheProjectionAndARemovedSourceGoesInTwoCycles) {
  auto src = MakeSource();
  PublishDump(src);
  ProjectAndWait(src);

  // A first-hand collector homed in the area: the relayed copy is withdrawn.
  AddCollector(Unique("ospf-reader"), src.s.chain.area.ID, {{"discovery_mode", "ospf"}});
  feed().ProjectCycle(ctx_);
  ASSERT_TRUE(Eventually([&] { return Covered(src) == 0 && UpLinks(src) == 0; }, std::chrono::seconds(20)))
      << writer_->All();
  EXPECT_FALSE(writer_->Matching({"area already fed by a recorder"}).empty());
  const size_t withdrawals = writer_->Matching({"area already fed by a recorder"}).size();
  feed().ProjectCycle(ctx_);
  EXPECT_EQ(writer_->Matching({"area already fed by a recorder"}).size(), withdrawals);
  EXPECT_EQ(Covered(src), 0);

  // A second source: removed, it is withdrawn first and its record deleted next cycle.
  auto gone = MakeSource();
  PublishDump(gone);
  ProjectAndWait(gone);
  Run("UPDATE bmp_target SET bgpls_enabled = false WHERE id = $1::uuid", Args(gone.s.target));
  feed().ProjectCycle(ctx_);
  EXPECT_EQ(UpLinks(gone), 0) << writer_->All();
  EXPECT_NE(RecordID(gone), "");
  EXPECT_FALSE(writer_->Matching({"source removed — withdrew its projection"}).empty());
  feed().ProjectCycle(ctx_);
  EXPECT_EQ(RecordID(gone), "");
  EXPECT_FALSE(writer_->Matching({"deleted the managed row of a removed source", "bgpls:" + gone.s.target}).empty());
}

// The speaker's batches carry the peer's ID instead of a target's: they are staged for
// the peer and projected under "bgpls:<peer id>"; a peer without a routing domain is
// never projected, and a changed peer's AS is looked up afresh.
TEST_F(BGPLSFeedDB, PeerBatchesAreStagedAndProjectedLikeTargetBatches) {
  auto src = MakeSource();
  Run("UPDATE bmp_target SET bgpls_enabled = false WHERE id = $1::uuid", Args(src.s.target));
  store::BGPLSPeer peer;
  peer.ASID = src.s.as_id;
  peer.RoutingDomainID = src.s.rd_id;
  peer.Name = Unique("ls-peer");
  peer.PeerAddress = "127.0.0.1";
  peer.RemoteAS = 65000;
  peer.LocalAS = 65000;
  peer.HoldTime = 90;
  peer.Enabled = true;
  ASSERT_TRUE(store_->CreateBGPLSPeer(bg, peer));
  bus::BGPLSObjectBatch b;
  b.PeerID = peer.ID;
  b.SessionStart = UnixNanos();
  b.DumpComplete = true;
  b.Objects = Dump(src);
  const uint64_t before = feed().AppliedBatches();
  Publish(src, b);
  ASSERT_TRUE(Eventually([&] { return feed().AppliedBatches() > before; })) << writer_->All();
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_link WHERE peer_id = $1::uuid", Args(peer.ID)), 2);

  feed().ProjectCycle(ctx_);
  auto links = [&] {
    return Count("SELECT count(*) FROM link l JOIN collector_config c ON c.id = l.reported_by_collector_id "
                 "WHERE l.area_id = $1::uuid AND c.name = $2 AND l.state = 'up'",
                 Args(src.s.chain.area.ID, "bgpls:" + peer.ID));
  };
  ASSERT_TRUE(Eventually([&] { return links() == 1; }, std::chrono::seconds(20))) << writer_->All();
  auto rec = store_->GetCollectorConfigByName(bg, "bgpls:" + peer.ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Config->value("source_kind", ""), "bgpls_peer");

  // Without a routing domain the peer is refused, its record stays.
  Run("UPDATE bgpls_peer SET routing_domain_id = NULL WHERE id = $1::uuid", Args(peer.ID));
  feed().ProjectCycle(ctx_);
  EXPECT_FALSE(writer_->Matching({"peer has no routing domain", peer.Name}).empty()) << writer_->All();
  EXPECT_TRUE(store_->GetCollectorConfigByName(bg, "bgpls:" + peer.ID));

  // A peer-change notice drops the cached AS: the next batch reads the peer again.
  ASSERT_TRUE(bus_->Publish(bus::kBGPLSPeerUpdatedSubject, nlohmann::json{{"id", peer.ID}}.dump()));
  Run("DELETE FROM bgpls_peer WHERE id = $1::uuid", Args(peer.ID));
  ASSERT_TRUE(Eventually([&] {
    bus::BGPLSObjectBatch more;
    more.PeerID = peer.ID;
    more.SessionStart = UnixNanos();
    more.Objects = {OSPFNode(src.r1)};
    Publish(src, more);
    return !writer_->Matching({"bgpls: unknown BGP-LS peer", peer.ID}).empty();
  })) << writer_->All();
}

TEST_F(BGPLSFeedDB, StoreFailuresHoldTheProjectionAndLostObjectsRefuseIt) {
  auto src = MakeSource();
  PublishDump(src);
  ProjectAndWait(src);
  // Two instances carry the label, so the feeder lists decide; then the feeder read
  // fails (a table it reads is away for a moment): the area is held, not withdrawn.
  auto second = Instance(src.s.rd_id, "ospfv2", "2");
  ASSERT_TRUE(store_->CreateProtocolInstance(bg, second));
  auto area2 = AreaOf(second.ID, "0.0.0.0");
  ASSERT_TRUE(store_->CreateArea(bg, area2));
  Run("ALTER TABLE system_setting RENAME TO system_setting_away");
  feed().ProjectCycle(ctx_);
  Run("ALTER TABLE system_setting_away RENAME TO system_setting");
  EXPECT_FALSE(writer_->Matching({"feeder check failed"}).empty()) << writer_->All();
  EXPECT_TRUE(writer_->Matching({"vanished-scope withdraw"}).empty());
  EXPECT_EQ(Covered(src), 1);
  EXPECT_EQ(UpLinks(src), 1);

  // Real ambiguity (neither instance is recorder-fed) withdraws the area as vanished.
  feed().ProjectCycle(ctx_);
  EXPECT_FALSE(writer_->Matching({"none is uniquely recorder-fed"}).empty()) << writer_->All();
  EXPECT_EQ(Covered(src), 0);
  EXPECT_EQ(UpLinks(src), 0);
  Run("DELETE FROM area WHERE id = $1::uuid", Args(area2.ID));
  ProjectAndWait(src);

  // The completion policy cannot be read when a timed-out dump arrives: its objects
  // are dropped, so the reporter is latched and the projector refuses it.
  auto other = MakeSource();
  // The first objects of the session, while the store is whole (the target's scope is
  // then known to the engine).
  bus::BGPLSObjectBatch first;
  first.SessionStart = UnixNanos();
  first.Objects = {OSPFNode(other.r1)};
  const uint64_t applied = feed().AppliedBatches();
  Publish(other, first);
  ASSERT_TRUE(Eventually([&] { return feed().AppliedBatches() > applied; })) << writer_->All();
  Run("ALTER TABLE bmp_target RENAME COLUMN bgpls_strict_eor TO bgpls_strict_eor_away");
  bus::BGPLSObjectBatch timedOut;
  timedOut.SessionStart = first.SessionStart;
  timedOut.DumpComplete = true;
  timedOut.DumpTimedOut = true;
  timedOut.Objects = Dump(other);
  Publish(other, timedOut);
  const bool warned = Eventually([&] { return !writer_->Matching({"cannot read completion policy"}).empty(); });
  Run("ALTER TABLE bmp_target RENAME COLUMN bgpls_strict_eor_away TO bgpls_strict_eor");
  ASSERT_TRUE(warned) << writer_->All();
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_node WHERE target_id = $1::uuid", Args(other.s.target)), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_link WHERE target_id = $1::uuid", Args(other.s.target)), 0);
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM bmp_target WHERE id = $1::uuid AND bgpls_exceeded "
                 "AND bgpls_refusal_reason = 'objects dropped in transit'",
                 Args(other.s.target)) == 1;
  })) << writer_->All();
  EXPECT_EQ(feed().PendingLatches(), 0u);

  // A refusal latch the store cannot take is kept and stored by the next batch.
  auto lossy = MakeSource();
  bus::BGPLSObjectBatch warm;
  warm.SessionStart = UnixNanos();
  warm.Objects = {OSPFNode(lossy.r1)};
  const uint64_t warmed = feed().AppliedBatches();
  Publish(lossy, warm);
  ASSERT_TRUE(Eventually([&] { return feed().AppliedBatches() > warmed; })) << writer_->All();
  Run("ALTER TABLE bmp_target RENAME COLUMN bgpls_refusal_reason TO bgpls_refusal_reason_away");
  bus::BGPLSObjectBatch lost;
  lost.SessionStart = warm.SessionStart;
  lost.Exceeded = true;
  lost.RefusalReason = "budget exceeded";
  Publish(lossy, lost);
  const bool pending = Eventually([&] { return feed().PendingLatches() == 1; });
  Run("ALTER TABLE bmp_target RENAME COLUMN bgpls_refusal_reason_away TO bgpls_refusal_reason");
  ASSERT_TRUE(pending) << writer_->All();
  EXPECT_FALSE(writer_->Matching({"failed to persist the reporter's refusal latch"}).empty());
  bus::BGPLSObjectBatch next;
  next.SessionStart = warm.SessionStart;
  next.Objects = {OSPFNode(lossy.r2)};
  Publish(lossy, next);
  ASSERT_TRUE(Eventually([&] { return feed().PendingLatches() == 0; })) << writer_->All();
  EXPECT_EQ(Count("SELECT count(*) FROM bmp_target WHERE id = $1::uuid AND bgpls_exceeded "
                  "AND bgpls_refusal_reason = 'budget exceeded'",
                  Args(lossy.s.target)),
            1);

  // A refused source with coverage gets truncated empties once: the area stays covered.
  Run("UPDATE bmp_target SET bgpls_exceeded = true, bgpls_refusal_reason = 'objects dropped in transit' "
      "WHERE id = $1::uuid",
      Args(src.s.target));
  feed().ProjectCycle(ctx_);
  EXPECT_EQ(UpLinks(src), 0) << writer_->All();
  EXPECT_EQ(Covered(src), 1);
  const size_t refusals = writer_->Matching({"source lost objects between the wire and staging"}).size();
  EXPECT_GE(refusals, 1u);
  feed().ProjectCycle(ctx_);
  EXPECT_EQ(writer_->Matching({"source lost objects between the wire and staging"}).size(), refusals);
}

}  // namespace
}  // namespace lantix::engine
