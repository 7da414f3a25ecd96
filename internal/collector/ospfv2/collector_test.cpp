/*
 * Drives a real collector against an in-memory wire and checks what it sends, logs, counts and
 * publishes. A scripted router on its own thread takes the collector's packets from that wire and
 * answers with framed OSPF packets, while the test thread injects extra ones and polls for
 * results. The fixture runs the collector on a third thread, over a NATS bus whose messages land
 * in an inbox, and stops it by cancelling its context. Because everything is asynchronous, checks
 * wait on a condition first, and a check that something did not happen needs a later event or a
 * pause before it.
 */
#include "internal/collector/ospfv2/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "internal/collector/common/inbox_test_support.h"
#include "internal/collector/wire/fake_wire_test_support.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector::ospfv2 {
namespace {

using namespace std::chrono_literals;
using wire::testing::FakeWire;
using common::testing::Inbox;
using common::testing::LogLines;
namespace v2 = ospf::v2;

constexpr uint32_t kCollectorRID = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kRouterRID = 0x0A000009;     // 10.0.0.9, the master
constexpr uint32_t kFarRID = 0x0A000005;        // 10.0.0.5, behind the router
const IPAddr kLocal = *wire::ParseAddr("198.18.0.1");
const IPAddr kPeer = *wire::ParseAddr("198.18.0.2");

// The tag ends up in the network name and so in the bus subjects, which keeps the messages of one
// test apart from those of another on the same server.
config::CollectorConfig TestConfig(const std::string& tag) {
  config::CollectorConfig cfg;
  cfg.Collector = {.ID = "col-" + tag, .Network = "lab" + tag, .AutonomousSystem = 65001, .RoutingDomain = "core",
                   .ProtocolInstance = {.Protocol = "ospfv2", .ProcessID = "1", .AddressFamily = "ipv4"}};
  cfg.OSPF.RouterID = "10.0.0.1";
  cfg.OSPF.Area = "0.0.0.0";
  cfg.OSPF.Interface.Name = "gre-test";
  cfg.OSPF.Interface.IP = "198.18.0.1/30";
  cfg.OSPF.Interface.Peer = "198.18.0.2";
  // Short timers keep the tests quick: a silent router is declared down after 4 s. Hellos built by
  // the tests must carry the same 1 and 4 or they are ignored.
  cfg.OSPF.Interface.HelloInterval = 1;
  cfg.OSPF.Interface.DeadInterval = 4;
  cfg.ApplyDefaults();
  return cfg;
}

// An IPv4 datagram of protocol 89 around `ospf`.
std::vector<uint8_t> IPv4Frame(std::span<const uint8_t> ospf, const IPAddr& src, const IPAddr& dst) {
  std::vector<uint8_t> f(20 + ospf.size());
  // Version 4 with a header of five 32-bit words, which is the 20 bytes reserved above; there are
  // no IP options.
  f[0] = 0x45;
  f[1] = 0xC0;
  // Total length in network order, header included: a 44-byte OSPF packet gives 64, stored as 0x00
  // 0x40.
  f[2] = static_cast<uint8_t>(f.size() >> 8);
  f[3] = static_cast<uint8_t>(f.size());
  f[8] = 1;
  f[9] = 89;
  auto s = *IPv4Bytes(src), d = *IPv4Bytes(dst);
  std::copy(s.begin(), s.end(), f.begin() + 12);
  std::copy(d.begin(), d.end(), f.begin() + 16);
  // Summed while bytes 10 and 11 are still zero, as the IPv4 header checksum requires; filling
  // them earlier would give a wrong sum.
  uint16_t sum = wire::InternetChecksum(std::span<const uint8_t>(f.data(), 20));
  f[10] = static_cast<uint8_t>(sum >> 8);
  f[11] = static_cast<uint8_t>(sum);
  std::copy(ospf.begin(), ospf.end(), f.begin() + 20);
  return f;
}

// Builds the LSA with the collector's own encoder. A Router-LSA's link-state ID equals its
// advertising router, so `rid` fills both. The 256 bytes hold up to 19 links (24 + 19 * 12 = 252);
// if encoding fails, the test is marked failed and the result is empty.
std::vector<uint8_t> RouterLSA(uint32_t rid, uint32_t seq, std::vector<v2::RouterLink> links) {
  std::vector<uint8_t> buf(256, 0);
  v2::LSAHeader h{.LSAge = 1, .Options = v2::kOptionE, .LSType = 1, .LSID = rid, .AdvRouter = rid, .SeqNumber = seq};
  auto n = v2::MarshalRouterLSA(buf, 0, 0, links, h);
  EXPECT_TRUE(n.has_value());
  buf.resize(n ? *n : 0);
  return buf;
}

v2::RouterLink P2P(uint32_t to, uint32_t data, uint16_t metric) {
  return {.LinkID = to, .LinkData = data, .Type = v2::kLinkPointToPoint, .NumTOS = 0, .Metric = metric,
          .TOSMetrics = {}};
}

// A router scripted from the library's own encoders: it is master (higher router
// ID), describes its database in one DBD, answers requests and acknowledges floods.
class ScriptedRouter {
 public:
  // `filler` more routers without links make the database larger.
  explicit ScriptedRouter(std::shared_ptr<FakeWire> wire, int filler = 0) : wire_(std::move(wire)), filler_(filler) {
    auth_ = v2::NewAuthenticator("none", 0, "", "", "");
    // Fills lsas_ before the thread exists, so Loop finds a database to describe from its first
    // packet.
    SetFarCost(10);
    // Started last, because Loop reads the authenticator and the LSAs set above.
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedRouter() {
    // Loop looks at the flag once per turn and waits at most 50 ms for a packet, so the join ends
    // soon after.
    stop_ = true;
    thread_.join();
  }
  void SetFarCost(uint16_t cost) {
    std::lock_guard lock(mu_);
    // A new sequence number marks both LSAs as newer than those sent before. The first call moves
    // 0x80000000 to 0x80000001. Nothing is sent from here; a running adjacency learns of the
    // change through Flood.
    ++seq_;
    // The order matters to callers: index 0 is the router's own LSA, which CutFar replaces, and
    // index 1 is the far router's, which the tests read back. Each end lists the other, since a
    // link needs both directions to count in OSPF.
    lsas_ = {RouterLSA(kRouterRID, seq_, {P2P(kFarRID, 0x0A090501, cost), P2P(kCollectorRID, *IPv4Number(kPeer), 10)}),
             RouterLSA(kFarRID, seq_, {P2P(kRouterRID, 0x0A090502, cost)})};
    for (int i = 0; i < filler_; ++i) lsas_.push_back(RouterLSA(0x0B000000 + i, seq_, {}));
  }
  // A new instance of the router's own LSA without its link to the far router,
  // flooded alone: the far router's last LSA stays as it was, as after a cut.
  void CutFar() {
    std::lock_guard lock(mu_);
    ++seq_;
    lsas_[0] = RouterLSA(kRouterRID, seq_, {P2P(kCollectorRID, *IPv4Number(kPeer), 10)});
    SendLocked(LSU({lsas_[0]}));
  }
  // Floods the current LSAs, as after a change.
  void Flood() {
    std::lock_guard lock(mu_);
    SendLocked(LSU(lsas_));
  }
  void StopHellos() { hellos_ = false; }
  // Sends one packet as this router.
  template <typename P>
  void Inject(const P& p) {
    // Loop sends from its own thread under the same mutex, so the lock keeps the two from
    // interleaving.
    std::lock_guard lock(mu_);
    SendLocked(p);
  }
  // Every LSA the collector flooded or sent back, and every header it acknowledged.
  std::vector<std::vector<uint8_t>> ReceivedLSAs() {
    std::lock_guard lock(mu_);
    return received_lsas_;
  }
  std::vector<size_t> LSRSizes() {
    std::lock_guard lock(mu_);
    return lsr_sizes_;
  }
  std::vector<v2::LSAHeader> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  std::vector<std::vector<uint8_t>> RouterLSAs() {
    std::lock_guard lock(mu_);
    return lsas_;
  }
  // Stops acknowledging and answering; the router keeps sending Hellos.
  void Mute(bool m) { mute_ = m; }
  std::optional<std::vector<uint8_t>> CollectorRouterLSA() {
    std::lock_guard lock(mu_);
    // The latest instance flooded by the collector, or nullopt while none has arrived.
    return own_lsa_;
  }
  std::vector<uint8_t> initial_dbd_flags() {
    std::lock_guard lock(mu_);
    return initial_flags_;
  }

 private:
  v2::LSUpdatePacket LSU(const std::vector<std::vector<uint8_t>>& lsas) {
    v2::LSUpdatePacket p;
    p.LSAs = lsas;
    return p;
  }
  static v2::DBDPacket DBD(uint8_t flags, uint32_t seq) {
    v2::DBDPacket m;
    m.InterfaceMTU = 1476;
    m.Options = v2::kOptionE;
    m.Flags = flags;
    m.DDSequence = seq;
    return m;
  }
  template <typename P>
  void SendLocked(const P& p) {
    // Expects mu_ to be held by the caller. The result is framed from the peer's address to the
    // collector's, which is what the collector's source check wants to see.
    std::vector<uint8_t> buf(4096);
    auto n = p.Marshal(buf, kRouterRID, 0, *auth_);
    ASSERT_TRUE(n.has_value());
    auto s = auth_->Sign(std::span<const uint8_t>(buf.data(), *n));
    ASSERT_TRUE(s.has_value());
    wire_->Deliver(IPv4Frame(*s, kPeer, kLocal));
  }
  void SendHello() {
    v2::HelloPacket h;
    h.NetworkMask = 0xFFFFFFFC;
    h.HelloInterval = 1;
    h.RouterDeadInterval = 4;
    h.Options = v2::kOptionE;
    h.RouterPriority = 1;
    // The list stays empty until a Hello of the collector has been seen, as with a real router.
    // This is what makes the collector pass through Init before 2-Way.
    if (heard_collector_) h.Neighbors = {kCollectorRID};
    // SendLocked needs the lock, and it is taken here, so the caller must not hold mu_ already:
    // the mutex is not recursive.
    std::lock_guard lock(mu_);
    SendLocked(h);
  }
  void Loop() {
    auto next_hello = std::chrono::steady_clock::now();
    while (!stop_) {
      if (hellos_ && std::chrono::steady_clock::now() >= next_hello) {
        SendHello();
        // Advancing the planned time, not the current one, keeps the Hellos at one per second even
        // when a turn of the loop runs late.
        next_hello += 1s;
      }
      // Waits without holding mu_, so the test thread can inject packets and read the records
      // meanwhile. The timeout also bounds how late a Hello or a stop can be.
      auto sent = wire_->TakeSent(50ms);
      if (!sent) continue;
      const std::vector<uint8_t>* pkt = &sent->bytes;
      v2::Header hdr;
      if (!hdr.Unmarshal(*pkt)) continue;
      std::lock_guard lock(mu_);
      // Acknowledgements are recorded and need no answer.
      if (hdr.Type == v2::kTypeLSAck) {
        if (auto a = v2::ParseLSAck(*pkt)) acked_.insert(acked_.end(), a->LSAHeaders.begin(), a->LSAHeaders.end());
        continue;
      }
      if (hdr.Type == v2::kTypeLSUpdate) {
        // Recorded here and answered in the switch below, so the record holds each LSA copy that
        // parsed, repeats included.
        if (auto u = v2::ParseLSUpdate(*pkt)) received_lsas_.insert(received_lsas_.end(), u->LSAs.begin(), u->LSAs.end());
      }
      if (mute_ && hdr.Type != v2::kTypeHello) continue;
      switch (hdr.Type) {
        case v2::kTypeHello: heard_collector_ = true; break;
        case v2::kTypeDBD: {
          auto d = v2::ParseDBD(*pkt);
          if (!d) break;
          if (d->Flags & v2::kDBDFlagI) {
            initial_flags_.push_back(d->Flags);
            SendLocked(DBD(v2::kDBDFlagI | v2::kDBDFlagM | v2::kDBDFlagMS, 1000));
          } else if (d->DDSequence == 1000) {
            // The collector, now slave, has echoed 1000. The master moves on to 1001 with its
            // whole database and no M flag, meaning nothing follows. The collector's echo of 1001
            // matches neither branch and needs no reply.
            v2::DBDPacket m = DBD(v2::kDBDFlagMS, 1001);
            for (const auto& raw : lsas_) {
              v2::LSAHeader h;
              (void)h.Unmarshal(raw);
              m.LSAHeaders.push_back(h);
            }
            SendLocked(m);
          }
          break;
        }
        case v2::kTypeLSRequest: {
          auto r = v2::ParseLSRequest(*pkt);
          if (!r) break;
          // One entry per request packet, which lets a test see how a long list was split.
          lsr_sizes_.push_back(r->Requests.size());
          std::vector<std::vector<uint8_t>> out;
          for (const auto& raw : lsas_) {
            v2::LSAHeader h;
            (void)h.Unmarshal(raw);
            // Unknown keys are passed over, and the LSAs go out in the order of lsas_, not in the
            // order requested.
            if (std::find(r->Requests.begin(), r->Requests.end(), h.Key()) != r->Requests.end()) out.push_back(raw);
          }
          SendLocked(LSU(out));
          break;
        }
        case v2::kTypeLSUpdate: {
          auto u = v2::ParseLSUpdate(*pkt);
          if (!u) break;
          // All headers of the update go back in one acknowledgement; without it the collector
          // would keep the LSAs on its retransmit list.
          v2::LSAckPacket ack;
          for (const auto& raw : u->LSAs) {
            v2::LSAHeader h;
            (void)h.Unmarshal(raw);
            ack.LSAHeaders.push_back(h);
            // Overwritten each time, so the newest arrival is the one CollectorRouterLSA returns.
            if (h.AdvRouter == kCollectorRID && h.LSType == 1) own_lsa_ = raw;
          }
          SendLocked(ack);
          break;
        }
        default: break;
      }
    }
  }

  std::shared_ptr<FakeWire> wire_;
  std::shared_ptr<v2::Authenticator> auth_;
  std::mutex mu_;
  uint32_t seq_ = 0x80000000;
  std::vector<std::vector<uint8_t>> lsas_;
  std::optional<std::vector<uint8_t>> own_lsa_;
  std::vector<uint8_t> initial_flags_;
  std::vector<std::vector<uint8_t>> received_lsas_;
  std::vector<v2::LSAHeader> acked_;
  std::vector<size_t> lsr_sizes_;
  const int filler_;
  std::atomic<bool> mute_{false};
  std::atomic<bool> heard_collector_{false};
  std::atomic<bool> hellos_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Checks what the constructor derives from the configuration, without running anything: option
// bits from the area type, mask and address from the interface prefix.
TEST(OSPFv2CollectorTest, ValuesFromConfiguration) {
  struct Case {
    const char* area_type;
    const char* ip;
    uint8_t options;
    uint32_t mask;
    const char* local;
  };
  // The totally_ variants expect the same bits as their base type. In the last row the address
  // does not parse: the collector still gets the /30 mask from the configuration, while its local
  // address stays empty.
  const Case cases[] = {
      {"normal", "10.254.0.1/30", 0x02, 0xFFFFFFFC, "10.254.0.1"},
      {"stub", "10.254.0.1/30", 0x00, 0xFFFFFFFC, "10.254.0.1"},
      {"totally_stub", "10.254.0.5/24", 0x00, 0xFFFFFF00, "10.254.0.5"},
      {"nssa", "10.254.0.1/31", 0x08, 0xFFFFFFFE, "10.254.0.1"},
      {"totally_nssa", "10.254.0.1/30", 0x08, 0xFFFFFFFC, "10.254.0.1"},
      {"normal", "not-an-address", 0x02, 0xFFFFFFFC, ""},
  };
  for (const auto& c : cases) {
    auto cfg = TestConfig("v");
    cfg.OSPF.AreaType = c.area_type;
    cfg.OSPF.Interface.IP = c.ip;
    auto col = Collector::New(cfg, false, logging::Logger());
    EXPECT_EQ(col->Options(), c.options) << c.area_type;
    EXPECT_EQ(col->NetMask(), c.mask) << c.ip;
    EXPECT_EQ(wire::AddrText(col->LocalIP()), c.local) << c.ip;
    EXPECT_EQ(col->RouterID(), kCollectorRID);
    EXPECT_EQ(col->PeerIP(), kPeer);
  }
}

// One collector per test, on its own thread, joined to a fake wire and a live bus. A test changes
// cfg_ before Start if it needs to, and reads result_ after Stop, whose join makes the run
// thread's write visible.
class CollectorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_NATS(nats_url);
    url_ = nats_url;
    mb_ = common::testing::MustConnect(url_);
    ASSERT_NE(mb_, nullptr);
    // The counter separates the tests of one process and the process ID separates test processes
    // that share a server.
    tag_ = std::to_string(++counter_) + "x" + std::to_string(::getpid());
    cfg_ = TestConfig(tag_);
    // Subscribed before the collector starts, so its first events cannot be missed. The pattern
    // takes in every subject under `lantix`, and Subject does the filtering later.
    auto sub = mb_->Subscribe("lantix.>", inbox_.handler());
    ASSERT_TRUE(sub.has_value());
    sub_ = std::move(*sub);
    logs_ = std::make_shared<LogLines>();
    wire_ = std::make_shared<FakeWire>();
  }
  void TearDown() override {
    // The run thread uses the bus and the members of this fixture, so it is joined before the bus
    // is closed; a test that ended early on a failed assertion depends on this as well.
    Stop();
    if (mb_) mb_->Close();
  }
  void Start() {
    col_ = Collector::New(cfg_, false, common::testing::TestLogger(logs_), mb_);
    // The callback does not run on the test thread, hence the lock, which readers of statuses_
    // must take too.
    col_->SetStatusFunc([this](const std::string& s) {
      std::lock_guard lock(status_mu_);
      statuses_.push_back(s);
    });
    auto wire = wire_;
    col_->SetWireOpener([wire](const std::string&, const IPAddr&, const logging::Logger&)
                            -> Result<std::unique_ptr<wire::Wire>> {
      // The opener has to hand over a wire it owns alone, yet the test must go on feeding the same
      // one. This adapter gives the collector an object of its own that forwards to the shared
      // FakeWire.
      struct Shared final : wire::Wire {
        std::shared_ptr<FakeWire> w;
        Status Send(std::span<const uint8_t> p, const IPAddr& d) override { return w->Send(p, d); }
        Result<wire::Packet> Next() override { return w->Next(); }
        void Close() override { w->Close(); }
      };
      auto s = std::make_unique<Shared>();
      s->w = wire;
      return std::unique_ptr<wire::Wire>(std::move(s));
    });
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The context is copied into the thread, because the local one ends when Start returns.
    run_ = std::thread([this, c = ctx] { result_ = col_->Run(c); });
  }
  // Cancels the run and returns how long it took to end.
  std::chrono::milliseconds Stop() {
    // A second call finds the thread already joined and returns zero, so TearDown can call this
    // after a test that stopped by itself.
    if (!run_.joinable()) return 0ms;
    auto t0 = std::chrono::steady_clock::now();
    cancel_();
    run_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  std::string Subject(const char* kind) {
    // With the tag 1x77, the kind `topology` gives
    // lantix.topology.lab1x77.65001.core.ospfv2-1-ipv4.area-0.0.0.0.
    return std::string("lantix.") + kind + ".lab" + tag_ + ".65001.core.ospfv2-1-ipv4.area-0.0.0.0";
  }
  std::vector<std::string> Transitions() {
    std::vector<std::string> out;
    for (const auto& m : inbox_.Matching(Subject("adjacency"))) {
      // One string per event, in order of arrival, such as `Down>Init`.
      out.push_back(m.body["old_state"].get<std::string>() + ">" + m.body["new_state"].get<std::string>());
    }
    return out;
  }
  bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition met during the final sleep still counts.
    return cond();
  }

  static inline int counter_ = 0;
  std::string url_, tag_;
  config::CollectorConfig cfg_;
  std::shared_ptr<bus::MessageBus> mb_;
  std::unique_ptr<bus::Subscription> sub_;
  Inbox inbox_;
  std::shared_ptr<LogLines> logs_;
  std::shared_ptr<FakeWire> wire_;
  std::shared_ptr<Collector> col_;
  std::function<void()> cancel_;
  std::thread run_;
  Status result_;
  std::mutex status_mu_;
  std::vector<std::string> statuses_;
};

std::set<std::string> RouterIDs(const nlohmann::json& snapshot) {
  std::set<std::string> out;
  // A cleared area has null in place of the device list, which yields an empty set here.
  if (snapshot["devices"].is_array()) {
    for (const auto& d : snapshot["devices"]) out.insert(d["router_id"].get<std::string>());
  }
  return out;
}

// Follows one adjacency through its whole life: up to Full, a cost change, a cut behind the
// router, then silence and a clean stop. The stages build on each other, so their order cannot
// change.
TEST_F(CollectorRunTest, AdjacencyReachesFullPublishesAndClearsOnLoss) {
  ScriptedRouter router(wire_);
  Start();

  // The flag is polled first; the bus events that prove the path to it are compared afterwards.
  ASSERT_TRUE(WaitUntil([&] { return col_->AdjacencyFull(); }, 60s)) << ::testing::PrintToString(Transitions());
  const std::vector<std::string> expected = {"Down>Init",          "Init>2-Way",       "2-Way>ExStart",
                                             "ExStart>Exchange",   "Exchange>Loading", "Loading>Full"};
  // The events travel through the bus; the last may arrive just after the flag is set.
  WaitUntil([&] { return Transitions().size() >= expected.size(); }, 3s);
  EXPECT_EQ(Transitions(), expected);
  // The first DBD of ExStart carries I, M and MS.
  ASSERT_FALSE(router.initial_dbd_flags().empty());
  EXPECT_EQ(router.initial_dbd_flags()[0], v2::kDBDFlagI | v2::kDBDFlagM | v2::kDBDFlagMS);

  // The snapshot lists the router's area: both routers and the collector.
  auto snaps = inbox_.WaitFor(Subject("topology"), 1);
  ASSERT_GE(snaps.size(), 1u);
  const auto& snap = snaps.back().body;
  EXPECT_EQ(RouterIDs(snap), (std::set<std::string>{"10.0.0.1", "10.0.0.5", "10.0.0.9"}));
  bool far_link = false;
  for (const auto& l : snap["links"]) {
    if (l["router_a"] == "10.0.0.5" || l["router_b"] == "10.0.0.5") {
      far_link = true;
      // Both directions were given cost 10 at the start, so the check holds whichever end is
      // listed as router_a.
      EXPECT_EQ(l["cost_a_to_b"], 10);
    }
  }
  EXPECT_TRUE(far_link) << snap.dump();
  EXPECT_EQ(snap["collector_router_id"], "10.0.0.1");
  EXPECT_NE(snap["topo_hash"].get<uint64_t>(), 0u);

  // The own Router-LSA: one point-to-point link to the router at the highest metric.
  ASSERT_TRUE(WaitUntil([&] { return router.CollectorRouterLSA().has_value(); }, 60s));
  auto own = *router.CollectorRouterLSA();
  // 20 bytes of LSA header, 4 of flags and link count, and 12 for one link without TOS metrics
  // make 36.
  ASSERT_EQ(own.size(), 36u);
  // Byte 20 is the first after the LSA header and holds the router flags.
  EXPECT_EQ(own[24 - 4 + 0], 0);  // flags: no V, E or B
  EXPECT_EQ((own[22] << 8) | own[23], 1);                                  // one link
  // The link starts at byte 24 with its link ID, for a point-to-point link the neighbour's router
  // ID. Its type follows at 32 and its metric at 34 and 35.
  EXPECT_EQ(uint32_t(own[24]) << 24 | own[25] << 16 | own[26] << 8 | own[27], kRouterRID);
  EXPECT_EQ(own[32], v2::kLinkPointToPoint);
  EXPECT_EQ((own[34] << 8) | own[35], 0xFFFF);
  EXPECT_TRUE(v2::VerifyFletcherChecksum(own));

  // LSA events: the router's two LSAs and the collector's own.
  auto lsas = inbox_.WaitFor(Subject("lsdb"), 3);
  EXPECT_GE(lsas.size(), 3u);
  {
    std::lock_guard lock(status_mu_);
    // Init counts as not up, so the first Hello already reports "degraded".
    EXPECT_EQ(statuses_, (std::vector<std::string>{"degraded", "running"}));
  }

  // A cost change reaches a new snapshot with the new cost.
  std::this_thread::sleep_for(1100ms);  // past the arrival rule of the database
  router.SetFarCost(42);
  router.Flood();
  // The two LSAs of the flood may reach two snapshots; the last one has both costs.
  auto far_costs = [&] {
    auto msgs = inbox_.Matching(Subject("topology"));
    if (msgs.empty() || !msgs.back().body["links"].is_array()) return false;
    for (const auto& l : msgs.back().body["links"]) {
      // Accepts a snapshot only when both directions are at 42. After the first LSA of the flood
      // is applied, one of them can still be at 10.
      if (l["router_a"] == "10.0.0.5" && l["router_b"] == "10.0.0.9") {
        return l["cost_a_to_b"] == 42 && l["cost_b_to_a"] == 42;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(far_costs, 60s)) << inbox_.Matching(Subject("topology")).back().body.dump();

  // The router drops its link to the far router, whose LSA stays in the database
  // until it ages out: the snapshot lists only what the collector can still reach.
  std::this_thread::sleep_for(1100ms);
  router.CutFar();
  auto near_only = [&] {
    auto msgs = inbox_.Matching(Subject("topology"));
    return !msgs.empty() && RouterIDs(msgs.back().body) == std::set<std::string>{"10.0.0.1", "10.0.0.9"};
  };
  EXPECT_TRUE(WaitUntil(near_only, 60s)) << inbox_.Matching(Subject("topology")).back().body.dump();
  EXPECT_EQ(col_->Database().Count(), 3u);  // the far router's LSA is still there
  for (const auto& l : inbox_.Matching(Subject("topology")).back().body["links"]) {
    EXPECT_NE(l["router_a"], "10.0.0.5");
    EXPECT_NE(l["router_b"], "10.0.0.5");
  }

  // The router goes silent: Down after the dead interval, the area is cleared.
  size_t before = inbox_.Matching(Subject("topology")).size();
  router.StopHellos();
  ASSERT_TRUE(WaitUntil([&] { return !col_->AdjacencyFull(); }, 60s));
  snaps = inbox_.WaitFor(Subject("topology"), before + 1);
  ASSERT_GT(snaps.size(), before);
  // Null devices are how an emptied area is published; the snapshot is still sent, so that
  // consumers learn of the loss.
  EXPECT_TRUE(snaps.back().body["devices"].is_null());
  EXPECT_EQ(Transitions().back(), "Full>Down");
  {
    std::lock_guard lock(status_mu_);
    EXPECT_EQ(statuses_.back(), "degraded");
  }

  auto took = Stop();
  // result_ belongs to the run thread until Stop has joined it.
  EXPECT_TRUE(result_.has_value()) << result_.error().message();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(logs_->Count("collector shutdown complete"), 1u);
}

v2::LSAHeader HeaderOf(const std::vector<uint8_t>& raw) {
  v2::LSAHeader h;
  EXPECT_TRUE(h.Unmarshal(raw).has_value());
  return h;
}

// Counts copies, not distinct LSAs: the same instance received twice gives 2. The age limit of 0
// lets every copy through.
size_t CountLSAs(const std::vector<std::vector<uint8_t>>& lsas, uint32_t adv, uint32_t seq, uint16_t age_at_least = 0) {
  size_t n = 0;
  for (const auto& raw : lsas) {
    auto h = HeaderOf(raw);
    if (h.AdvRouter == adv && h.SeqNumber == seq && h.LSAge >= age_at_least) ++n;
  }
  return n;
}

// Counts acknowledgements of one exact instance, since the sequence number must match along with
// the router.
size_t CountAcked(const std::vector<v2::LSAHeader>& acked, uint32_t adv, uint32_t seq) {
  return std::count_if(acked.begin(), acked.end(),
                       [&](const v2::LSAHeader& h) { return h.AdvRouter == adv && h.SeqNumber == seq; });
}

v2::LSUpdatePacket LSUOf(std::vector<uint8_t> lsa) {
  v2::LSUpdatePacket p;
  p.LSAs = {std::move(lsa)};
  return p;
}

// Walks through the less common database cases on one running adjacency. Each step leaves the
// database in the state that the next one starts from.
TEST_F(CollectorRunTest, DatabaseExchangeAndOwnLSAEdgeCases) {
  ScriptedRouter router(wire_);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return col_->AdjacencyFull(); }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return router.CollectorRouterLSA().has_value(); }, 60s));
  // Index 1 is the far router's LSA, an instance the collector holds once it is Full.
  const auto far = router.RouterLSAs()[1];
  const uint32_t far_seq = HeaderOf(far).SeqNumber;

  // An older instance: the collector sends its own back and does not acknowledge.
  auto older = RouterLSA(kFarRID, far_seq - 1, {P2P(kRouterRID, 0x0A090502, 10)});
  router.Inject(LSUOf(older));
  EXPECT_TRUE(WaitUntil([&] { return CountLSAs(router.ReceivedLSAs(), kFarRID, far_seq) == 1; }, 60s));
  // Checked after the newer copy has come back, which shows that the older one was already
  // processed.
  EXPECT_EQ(CountAcked(router.Acked(), kFarRID, far_seq - 1), 0u);

  // The same instance again: acknowledged as a duplicate.
  const size_t acked_before = CountAcked(router.Acked(), kFarRID, far_seq);
  router.Inject(LSUOf(far));
  EXPECT_TRUE(WaitUntil([&] { return CountAcked(router.Acked(), kFarRID, far_seq) == acked_before + 1; }, 60s));

  // A stale copy of the collector's own LSA from an earlier run is superseded.
  auto stale = RouterLSA(kCollectorRID, 0x80000010, {});
  router.Inject(LSUOf(stale));
  EXPECT_TRUE(WaitUntil([&] { return CountAcked(router.Acked(), kCollectorRID, 0x80000010) == 1; }, 60s));
  EXPECT_TRUE(WaitUntil([&] { return CountLSAs(router.ReceivedLSAs(), kCollectorRID, 0x80000011) == 1; }, 60s));
  EXPECT_EQ(logs_->Count("stale self-originated LSA detected, superseding"), 1u);
  // The replacement follows the collector's first origination closely, so it has to wait out the
  // minimum interval; hence the long wait above.
  EXPECT_GE(logs_->Count("MinLSInterval not elapsed, deferring Router-LSA origination"), 1u);

  // One at the highest sequence number: that very instance goes out at MaxAge (same
  // sequence number and checksum, so it replaces the router's copy), then the
  // sequence starts over.
  const auto at_max = RouterLSA(kCollectorRID, v2::kMaxSequenceNumber, {});
  // No higher number exists to supersede this one with, so the instance must be flushed from the
  // area before numbering can begin again.
  router.Inject(LSUOf(at_max));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& raw : router.ReceivedLSAs()) {
          const auto h = HeaderOf(raw);
          if (h.AdvRouter == kCollectorRID && h.SeqNumber == v2::kMaxSequenceNumber && h.LSAge >= v2::kMaxAge &&
              h.Checksum == HeaderOf(at_max).Checksum) {
            return true;
          }
        }
        return false;
      },
      8s));
  // Two copies, because the first origination of this run is expected among the records already;
  // the second shows that the sequence has started over.
  EXPECT_TRUE(WaitUntil([&] { return CountLSAs(router.ReceivedLSAs(), kCollectorRID, v2::kInitialSequenceNumber) >= 2; },
                        8s));
  // The own database ends up holding the new instance once the MaxAge copy aged out.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The three arguments are the type, the link-state ID and the advertising router; for an
        // own Router-LSA the last two are the same.
        auto e = col_->Database().Get(v2::kRouterLSA, kCollectorRID, kCollectorRID);
        return e && e->Header.SeqNumber == v2::kInitialSequenceNumber && e->Header.LSAge < v2::kMaxAge;
      },
      10s));

  // A request for an LSA the collector does not hold: nothing is sent and the
  // exchange restarts with a fresh first DBD.
  const size_t lsas_before = router.ReceivedLSAs().size();
  v2::LSRequestPacket lsr;
  lsr.Requests = {{1, kCollectorRID, kCollectorRID}, {1, 0x0A00004D, 0x0A00004D}, {1, kFarRID, kFarRID}};
  router.Inject(lsr);
  EXPECT_TRUE(WaitUntil([&] { return logs_->Count("BadLSReq: requested LSA not in LSDB") == 1; }, 60s));
  // One entry comes from the first adjacency and the second from the restart.
  EXPECT_TRUE(WaitUntil([&] { return router.initial_dbd_flags().size() == 2; }, 60s));
  // State changes reach the callback after the neighbour's lock is released, so wait
  // for the restart to be seen and the adjacency to be Full again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto seen = Transitions();
        return std::find(seen.begin(), seen.end(), "Full>ExStart") != seen.end() && seen.back() == "Loading>Full" &&
               col_->AdjacencyFull();
      },
      10s));
  auto t = Transitions();
  EXPECT_NE(std::find(t.begin(), t.end(), "Full>ExStart"), t.end()) << ::testing::PrintToString(t);
  EXPECT_EQ(t.back(), "Loading>Full") << ::testing::PrintToString(t);
  for (size_t i = lsas_before; i < router.ReceivedLSAs().size(); ++i) {
    // Only the collector's own floods follow, never an answer to the bad request.
    EXPECT_EQ(HeaderOf(router.ReceivedLSAs()[i]).AdvRouter, kCollectorRID);
  }
  Stop();
  EXPECT_TRUE(result_.has_value());
}

// Cancels a run that has no neighbour yet; the first sent Hello shows that its tasks are up.
TEST_F(CollectorRunTest, StopBeforeAnyNeighbour) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return logs_->Count("sent Hello") > 0; }, 60s));
  auto took = Stop();
  EXPECT_TRUE(result_.has_value());
  EXPECT_LT(took, 5s);
  EXPECT_EQ(logs_->Count("collector shutting down"), 1u);
  EXPECT_EQ(logs_->Count("collector shutdown complete"), 1u);
  // NATS keeps the order of messages from one connection, and the subscription covers this subject
  // too. Once the barrier arrives, anything the collector published earlier has arrived as well,
  // so the empty inboxes below mean that nothing was sent.
  mb_->Publish("lantix.barrier.x" + tag_, "{}");
  inbox_.WaitFor("lantix.barrier.x" + tag_, 1);
  EXPECT_TRUE(inbox_.Matching(Subject("adjacency")).empty());
  EXPECT_TRUE(inbox_.Matching(Subject("topology")).empty());
}

// Each Hello is wrong in one respect and lists the collector, so if the check on that field were
// gone it would start an adjacency.
TEST_F(CollectorRunTest, MismatchedHellosMakeNoNeighbour) {
  struct Case {
    uint16_t hello;
    uint32_t dead;
    uint8_t options;
    const char* log;
  };
  // The collector runs with 1, 4 and the E bit. The rows change the Hello interval, the dead
  // interval and the options in turn, and each names the log line that proves which check refused
  // it.
  const Case cases[] = {
      {5, 4, v2::kOptionE, "Hello interval mismatch, ignoring"},
      {1, 40, v2::kOptionE, "dead interval mismatch, ignoring"},
      {1, 4, v2::kOptionNP, "options mismatch (E-bit), ignoring"},
  };
  Start();
  auto auth = v2::NewAuthenticator("none", 0, "", "", "");
  for (const auto& c : cases) {
    v2::HelloPacket h;
    h.NetworkMask = 0xFFFFFFFC;
    h.HelloInterval = c.hello;
    h.RouterDeadInterval = c.dead;
    h.Options = c.options;
    h.Neighbors = {kCollectorRID};
    std::vector<uint8_t> buf(256);
    auto n = h.Marshal(buf, kRouterRID, 0, *auth);
    ASSERT_TRUE(n.has_value());
    wire_->Deliver(IPv4Frame(std::span<const uint8_t>(buf.data(), *n), kPeer, kLocal));
    EXPECT_TRUE(WaitUntil([&] { return logs_->Count(c.log) == 1; }, 60s)) << c.log;
  }
  // A packet from the collector's own address is dropped before anything else.
  v2::HelloPacket own;
  own.HelloInterval = 1;
  own.RouterDeadInterval = 4;
  own.Options = v2::kOptionE;
  std::vector<uint8_t> buf(256);
  // Encoded under the router's ID but framed from kLocal, so the address gives it away and not the
  // router ID.
  auto n = own.Marshal(buf, kRouterRID, 0, *auth);
  ASSERT_TRUE(n.has_value());
  wire_->Deliver(IPv4Frame(std::span<const uint8_t>(buf.data(), *n), kLocal, kPeer));
  // A silent drop leaves no log line to wait for, so a pause gives the packet time to be handled.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs_->Count("received Hello"), 0u);
  Stop();
  EXPECT_TRUE(inbox_.Matching(Subject("adjacency")).empty());
}

// Sends one packet for each of six drop reasons and expects each to be counted under its own
// reason and no other.
TEST_F(CollectorRunTest, BadInputIsDroppedAndCountedByReason) {
  Start();
  auto none = v2::NewAuthenticator("none", 0, "", "", "");
  // Encodes `p` as `router` in `area`, lets `edit` spoil the bytes and delivers them.
  auto deliver = [&](const auto& p, uint32_t router, uint32_t area, const IPAddr& src,
                     const std::function<void(std::vector<uint8_t>&)>& edit) {
    std::vector<uint8_t> buf(4096);
    auto n = p.Marshal(buf, router, area, *none);
    ASSERT_TRUE(n.has_value());
    auto signed_bytes = none->Sign(std::span<const uint8_t>(buf.data(), *n));
    ASSERT_TRUE(signed_bytes.has_value());
    // Applied after signing, so the spoiled bytes keep the checksum of the good ones.
    edit(*signed_bytes);
    wire_->Deliver(IPv4Frame(*signed_bytes, src, kLocal));
  };
  auto keep = [](std::vector<uint8_t>&) {};
  v2::HelloPacket hello;
  hello.NetworkMask = 0xFFFFFFFC;
  hello.HelloInterval = 1;
  hello.RouterDeadInterval = 4;
  hello.Options = v2::kOptionE;
  v2::DBDPacket dbd;
  dbd.InterfaceMTU = 1476;
  dbd.Options = v2::kOptionE;
  dbd.Flags = v2::kDBDFlagI | v2::kDBDFlagM | v2::kDBDFlagMS;
  dbd.DDSequence = 7;
  v2::LSUpdatePacket lsu;
  lsu.LSAs = {RouterLSA(kRouterRID, 0x80000001, {})};
  // Byte 16 lies in the LSA's checksum field. It is changed before the update is encoded, so the
  // packet around it is correct and the fault shows up only when the LSA itself is checked.
  lsu.LSAs[0][16] ^= 0x5A;  // the LSA's own checksum no longer holds

  deliver(hello, kRouterRID, 0x00000007, kPeer, keep);                                  // another area
  // Byte 30 is the options field: 24 bytes of OSPF header, 4 of mask and 2 of interval come before
  // it.
  deliver(hello, kRouterRID, 0, kPeer, [](std::vector<uint8_t>& b) { b[30] ^= 0x01; });  // packet checksum
  deliver(hello, kCollectorRID, 0, kPeer, keep);                                         // our own router ID
  deliver(hello, kRouterRID, 0, kLocal, keep);                                           // our own address
  deliver(dbd, 0x0A0000FE, 0, kPeer, keep);                                              // no such neighbour
  deliver(lsu, kRouterRID, 0, kPeer, keep);                                              // broken LSA
  // Waits for the reason of the packet delivered last; the exact counts below need the other five
  // to have been handled by then.
  ASSERT_TRUE(WaitUntil([&] { return col_->Drops().bad_lsa_checksum == 1; }, 60s));
  const DropCounts d = col_->Drops();
  EXPECT_EQ(d.malformed, 0u);
  EXPECT_EQ(d.bad_lsa_header, 0u);
  EXPECT_EQ(d.wrong_area, 1u);
  EXPECT_EQ(d.auth_failed, 1u);
  EXPECT_EQ(d.own_packet, 1u);
  EXPECT_EQ(d.not_for_us, 1u);
  // Just the DBD counts here. The LSU comes from a router that is no neighbour either, yet it is
  // expected under its checksum.
  EXPECT_EQ(d.unknown_neighbor, 1u);
  EXPECT_EQ(d.bad_lsa_checksum, 1u);
  EXPECT_EQ(col_->Database().Get(v2::kRouterLSA, kRouterRID, kRouterRID), std::nullopt);
  // None of it made a neighbour, and the collector still answers a good Hello.
  EXPECT_EQ(logs_->Count("received Hello"), 0u);
  // The unspoiled Hello goes through the same helper, which shows that the earlier drops came from
  // the deliberate changes and not from the framing.
  deliver(hello, kRouterRID, 0, kPeer, keep);
  EXPECT_TRUE(WaitUntil([&] { return logs_->Count("received Hello") == 1; }, 60s));
  Stop();
}

// The adjacency must not move when another address, or another router ID behind the peer's
// address, sends packets that are otherwise well formed.
TEST_F(CollectorRunTest, StrangersCannotTouchTheAdjacency) {
  ScriptedRouter router(wire_);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return col_->AdjacencyFull(); }, 60s)) << ::testing::PrintToString(Transitions());
  ASSERT_TRUE(WaitUntil([&] { return !inbox_.Matching(Subject("topology")).empty(); }, 60s));
  // The baseline is taken once the adjacency is Full and a snapshot has arrived, so that any later
  // growth would be the stranger's doing.
  const size_t transitions = Transitions().size();
  auto none = v2::NewAuthenticator("none", 0, "", "", "");
  const IPAddr other = *wire::ParseAddr("198.18.101.3");
  constexpr uint32_t kStrangerRID = 0x0A090909;  // 10.9.9.9
  // Hellos with the right timers, with and without the collector in their list, from
  // another address and from the peer's address under another router ID; then a DBD
  // and an LSU of the stranger.
  struct Case {
    const char* name;
    IPAddr src;
    bool lists_us;
  } cases[] = {{"other source", other, false},
               {"other source, lists us", other, true},
               {"peer address, other router", kPeer, false},
               {"peer address, other router, lists us", kPeer, true}};
  for (const auto& c : cases) {
    v2::HelloPacket hello;
    hello.NetworkMask = 0xFFFFFFFC;
    hello.HelloInterval = 1;
    hello.RouterDeadInterval = 4;
    hello.Options = v2::kOptionE;
    if (c.lists_us) hello.Neighbors = {kCollectorRID};
    std::vector<uint8_t> buf(256);
    auto n = hello.Marshal(buf, kStrangerRID, 0, *none);
    ASSERT_TRUE(n.has_value()) << c.name;
    auto signed_bytes = none->Sign(std::span<const uint8_t>(buf.data(), *n));
    ASSERT_TRUE(signed_bytes.has_value());
    // Three copies each, so that a warning logged per packet would show up in the counts below.
    for (int i = 0; i < 3; ++i) wire_->Deliver(IPv4Frame(*signed_bytes, c.src, kLocal));
  }
  v2::LSUpdatePacket lsu;
  // Claims a cheap link to the real router; if it were accepted, it would appear in the database
  // under 10.9.9.9.
  lsu.LSAs = {RouterLSA(kStrangerRID, 0x80000001, {P2P(kRouterRID, 0x0A090901, 1)})};
  std::vector<uint8_t> buf(512);
  auto n = lsu.Marshal(buf, kStrangerRID, 0, *none);
  ASSERT_TRUE(n.has_value());
  auto signed_lsu = none->Sign(std::span<const uint8_t>(buf.data(), *n));
  ASSERT_TRUE(signed_lsu.has_value());
  wire_->Deliver(IPv4Frame(*signed_lsu, other, kLocal));
  wire_->Deliver(IPv4Frame(*signed_lsu, kPeer, kLocal));

  // Four cases of three Hellos make 12, and the LSU sent from both addresses adds 2.
  ASSERT_TRUE(WaitUntil([&] { return col_->Drops().stranger == 14; }, 60s)) << col_->Drops().stranger;
  // Past a few of the real router's Hellos: still one neighbour, still Full, no new
  // state change, no empty snapshot, and the stranger's LSA is nowhere.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(col_->AdjacencyFull());
  EXPECT_EQ(Transitions().size(), transitions) << ::testing::PrintToString(Transitions());
  for (const auto& m : inbox_.Matching(Subject("topology"))) {
    // A snapshot with null devices would mean that the area had been cleared at some point, even
    // if it was filled again later.
    EXPECT_FALSE(m.body.contains("devices") && m.body["devices"].is_null()) << m.body.dump();
  }
  EXPECT_EQ(col_->Database().Get(v2::kRouterLSA, kStrangerRID, kStrangerRID), std::nullopt);
  // One throttled warning for each source and router pair.
  EXPECT_EQ(logs_->Count("dropping OSPF packet from a source other than the configured peer"), 1u);
  EXPECT_EQ(logs_->Count("dropping OSPF packet from a router other than the tunnel's neighbor"), 1u);

  // The real router's changes still arrive.
  router.SetFarCost(42);
  router.Flood();
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& m : inbox_.Matching(Subject("topology"))) {
      for (const auto& l : m.body.value("links", nlohmann::json::array())) {
        if ((l["router_a"] == "10.0.0.5" || l["router_b"] == "10.0.0.5") &&
            (l["cost_a_to_b"] == 42 || l["cost_b_to_a"] == 42)) {
          return true;
        }
      }
    }
    return false;
  }, 10s));
  Stop();
}

// The configured type is md5, but the algorithm decides what is in use, and that is what the start
// line has to name.
TEST_F(CollectorRunTest, StartLogNamesTheAuthenticationInUse) {
  cfg_.OSPF.Authentication.Type = "md5";
  cfg_.OSPF.Authentication.KeyID = 1;
  cfg_.OSPF.Authentication.Key = "test-only-key";
  cfg_.OSPF.Authentication.Algorithm = "sha256";
  Start();
  ASSERT_TRUE(WaitUntil([&] { return logs_->Count("collector started, sending Hellos") == 1; }, 60s));
  bool found = false;
  for (const auto& line : logs_->Lines()) {
    if (line.find("collector started, sending Hellos") == std::string::npos) continue;
    found = true;
    // Matches the text of the JSON log line, so the quotes and the lack of spaces are part of the
    // check.
    EXPECT_NE(line.find("\"auth_type\":\"hmac-sha-256\""), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
  Stop();
}

TEST_F(CollectorRunTest, LongRequestListGoesOutInBatchesOf40) {
  // The router adds two LSAs of its own to the filler, so 93 make 95.
  ScriptedRouter router(wire_, 95 - 2);  // 95 LSAs in all
  Start();
  ASSERT_TRUE(WaitUntil([&] { return col_->AdjacencyFull(); }, 60s));
  auto sizes = router.LSRSizes();
  // Sorted because the check is about the sizes and not about the order in which the requests went
  // out.
  std::sort(sizes.begin(), sizes.end());
  // 95 splits into 40, 40 and 15. A repeated request would show up as a further entry.
  EXPECT_EQ(sizes, (std::vector<size_t>{15, 40, 40}));
  EXPECT_EQ(col_->Database().Count(), 96u);  // the router's 95 and the collector's own
  Stop();
}

// Sends four bad Hellos, then a good one from the same source, and expects one warning and a
// neighbour.
TEST_F(CollectorRunTest, AuthenticationFailuresAreThrottled) {
  cfg_.OSPF.Authentication.Type = "md5";
  cfg_.OSPF.Authentication.KeyID = 1;
  cfg_.OSPF.Authentication.Key = "test-only-key";
  Start();
  auto hello_with = [&](v2::Authenticator& auth) {
    v2::HelloPacket h;
    h.NetworkMask = 0xFFFFFFFC;
    h.HelloInterval = 1;
    h.RouterDeadInterval = 4;
    h.Options = v2::kOptionE;
    std::vector<uint8_t> buf(256);
    auto n = h.Marshal(buf, kRouterRID, 0, auth);
    EXPECT_TRUE(n.has_value());
    auto signed_bytes = auth.Sign(std::span<const uint8_t>(buf.data(), *n));
    EXPECT_TRUE(signed_bytes.has_value());
    wire_->Deliver(IPv4Frame(*signed_bytes, kPeer, kLocal));
  };
  auto none = v2::NewAuthenticator("none", 0, "", "", "");
  auto wrong = v2::NewAuthenticator("md5", 1, "another-key", "", "");
  // Three packets without authentication and one with the right type and key ID but another key:
  // two ways to fail, sharing one throttle because the source is the same.
  for (int i = 0; i < 3; ++i) hello_with(*none);
  hello_with(*wrong);
  auto right = v2::NewAuthenticator("md5", 1, "test-only-key", "", "");
  // Sent last, so its log line also shows that the bad packets before it have been dealt with.
  hello_with(*right);
  ASSERT_TRUE(WaitUntil([&] { return logs_->Count("received Hello") == 1; }, 60s));
  // One warning for the source within the minute, whatever the number of bad packets.
  EXPECT_EQ(logs_->Count("auth verification failed"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return !Transitions().empty(); }, 60s));
  // The good Hello does not list the collector, so the neighbour goes to Init first.
  EXPECT_EQ(Transitions().front(), "Down>Init");
  Stop();
  // The key never reaches the log.
  for (const auto& line : logs_->Lines()) EXPECT_EQ(line.find("test-only-key"), std::string::npos) << line;
}

// Needs no bus and no thread: the opener fails, so Run returns before its tasks start and can be
// called directly with a context that is never cancelled.
TEST(OSPFv2CollectorTest, PacketIOFailureEndsRun) {
  auto cfg = TestConfig("io");
  auto col = Collector::New(cfg, false, logging::Logger(), nullptr);
  col->SetWireOpener([](const std::string&, const IPAddr&, const logging::Logger&) -> Result<std::unique_ptr<wire::Wire>> {
    return Fail(Code::kPermissionDenied, "create raw socket: operation not permitted (need root or CAP_NET_RAW)");
  });
  auto st = col->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  // The opener's message must survive behind the prefix that Run adds, so that the operator sees
  // both the step and the cause.
  EXPECT_EQ(st.error().message(),
            "open packet I/O: create raw socket: operation not permitted (need root or CAP_NET_RAW)");
}

}  // namespace
}  // namespace lantix::collector::ospfv2
