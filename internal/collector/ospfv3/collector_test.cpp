/*
 * Runs a real OSPFv3 collector against a scripted neighbour over an in-memory wire and checks what
 * it sends, publishes, logs and counts. The collector runs in one thread, the router in another.
 * Frames the router delivers go to the collector through the fake wire, and what the collector
 * sends is taken from the same wire by the router, which records it for the assertions. Tests
 * build the collector first, because the router borrows its wire, and then poll with a deadline,
 * since both sides move on their own time. Tests that check published messages need a NATS server;
 * the others pass a null bus and judge by the router's records, the database, the drop counters
 * and the log.
 */
#include "internal/collector/ospfv3/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <thread>

#include "internal/collector/common/inbox_test_support.h"
#include "internal/collector/wire/fake_wire_test_support.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector::ospfv3 {
namespace {

using namespace std::chrono_literals;
using wire::testing::FakeWire;
using common::testing::Inbox;
using common::testing::LogLines;
namespace v3 = ospf::v3;

// The order of these IDs matters: 0x0A000009 is above 0x0A000001, so the router is master of the
// database exchange, and the script knows only the master's part.
constexpr uint32_t kCollectorRID = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kRouterRID = 0x0A000009;     // 10.0.0.9, the master
constexpr uint32_t kFarRID = 0x0A000005;        // 10.0.0.5, behind the router
// Running's resolver returns kLocal, so a frame with this source counts as the collector's own
// packet. The router sends from kPeer unless a test gives it another address.
const IPAddr kLocal = *wire::ParseAddr("fe80::1");
const IPAddr kPeer = *wire::ParseAddr("fe80::2");
const IPAddr kAllSPF = *wire::ParseAddr("ff02::5");

// `tag` goes into the collector ID and the network, and the network is part of the bus subjects,
// so tests sharing a server do not read each other's messages.
config::CollectorConfig TestConfig(const std::string& tag, const std::string& family = "ipv6") {
  config::CollectorConfig cfg;
  cfg.Collector = {.ID = "col-" + tag, .Network = "lab6" + tag, .AutonomousSystem = 65001, .RoutingDomain = "core",
                   .ProtocolInstance = {.Protocol = "ospfv3", .ProcessID = "1", .AddressFamily = family}};
  cfg.OSPF.RouterID = "10.0.0.1";
  cfg.OSPF.Area = "0.0.0.0";
  cfg.OSPF.Interface.Name = "gre-test6";
  // Same address as kLocal, with a prefix length that LocalIP() is expected to drop.
  cfg.OSPF.Interface.IP = "fe80::1/64";
  cfg.OSPF.Interface.Peer = "fe80::2";
  // These two must equal the values in ScriptedRouter::SendHello. With a different interval the
  // Hellos are counted as hello_mismatch and no adjacency forms.
  cfg.OSPF.Interface.HelloInterval = 1;
  cfg.OSPF.Interface.DeadInterval = 4;
  cfg.ApplyDefaults();
  return cfg;
}

// OSPFv3 checksums cover an IPv6 pseudo-header, so Marshal and PacketChecksum need both addresses
// in this 16-byte form.
v3::IPv6Address B16(const IPAddr& ip) { return IPv6Form(ip); }

// An IPv6 packet of next header `next` around `payload`.
std::vector<uint8_t> IPv6Frame(std::span<const uint8_t> payload, const IPAddr& src, const IPAddr& dst,
                               uint8_t next = 89) {
  // 40 bytes is the fixed IPv6 header; the payload follows it directly. The high nibble of byte 0
  // is the version, 6. Bytes 4 and 5 hold the payload length without the header, high byte first:
  // a payload of 300 bytes gives 1 and 44.
  std::vector<uint8_t> f(40 + payload.size());
  f[0] = 0x6C;
  f[4] = static_cast<uint8_t>(payload.size() >> 8);
  f[5] = static_cast<uint8_t>(payload.size());
  f[6] = next;
  f[7] = 1;
  auto s = B16(src), d = B16(dst);
  std::copy(s.begin(), s.end(), f.begin() + 8);
  std::copy(d.begin(), d.end(), f.begin() + 24);
  std::copy(payload.begin(), payload.end(), f.begin() + 40);
  return f;
}

// Encodes a Router-LSA of age 1 and link-state ID 0. The size is 24 bytes plus 16 per link, so the
// 256-byte scratch buffer holds up to 14 links. A failed encoding is reported as a test failure
// and returns an empty vector.
std::vector<uint8_t> RouterLSA(uint32_t rid, uint32_t seq, std::vector<v3::RouterLink> links) {
  std::vector<uint8_t> buf(256, 0);
  v3::LSAHeader h{.LSAge = 1, .LSType = v3::kRouterLSA, .LSID = 0, .AdvRouter = rid, .SeqNumber = seq};
  auto n = v3::MarshalRouterLSA(buf, 0, 0, v3::kOptionV6 | v3::kOptionE | v3::kOptionR, links, h);
  EXPECT_TRUE(n.has_value());
  buf.resize(n ? *n : 0);
  return buf;
}

// A whole LSA with the header fields given, its length and a valid checksum.
std::vector<uint8_t> BuildLSA(uint16_t type, uint32_t lsid, uint32_t adv, uint32_t seq,
                              const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(v3::kLSAHeaderLength + body.size());
  // Length counts the header too: the 16-byte external body used below gives 20 + 16 = 36.
  v3::LSAHeader h{.LSAge = 1, .LSType = type, .LSID = lsid, .AdvRouter = adv, .SeqNumber = seq,
                  .Length = static_cast<uint16_t>(out.size())};
  EXPECT_TRUE(h.Marshal(out).has_value());
  std::copy(body.begin(), body.end(), out.begin() + v3::kLSAHeaderLength);
  // Has to come last: the checksum covers the body and the header fields, so anything written
  // after it would make the LSA invalid. It is stored at offset 16, the place the checksum
  // function is told about.
  ospf::Store16(out.data() + 16, v3::FletcherChecksum(out, 16));
  return out;
}

// `if_id` belongs to the advertising router and `nbr_if` to the far end, so the two directions of
// one link swap them: P2P(kFarRID, 3, 4, 10) on one side matches P2P(kRouterRID, 4, 3, 10) on the
// other.
v3::RouterLink P2P(uint32_t to, uint32_t if_id, uint32_t nbr_if, uint16_t metric) {
  return {.Type = v3::kLinkPointToPoint, .Metric = metric, .InterfaceID = if_id, .NeighborInterfaceID = nbr_if,
          .NeighborRouterID = to};
}

// A router scripted from the library's own encoders: master (higher router ID), it
// describes its database in one DBD, answers requests and acknowledges floods. Every
// packet it sends is a valid OSPFv3 packet from kPeer unless a test injects others.
class ScriptedRouter {
 public:
  // `instance` must match the collector's (64 for "ipv4", 0 for "ipv6"), or its packets are
  // refused. `listener` selects which queue of sent frames this router reads, so that two routers
  // can share a wire.
  ScriptedRouter(std::shared_ptr<FakeWire> wire, uint8_t instance, uint32_t options, uint32_t if_id = 7,
                 uint32_t rid = kRouterRID, IPAddr address = kPeer, size_t listener = 0)
      : wire_(std::move(wire)), instance_(instance), options_(options), rid_(rid), address_(address),
        listener_(listener), if_id_(if_id) {
    std::lock_guard lock(mu_);
    // The router links to the far router and to the collector, and the far router links back. With
    // the collector's own Router-LSA this makes three devices, both links described from both
    // ends.
    lsas_ = {RouterLSA(rid_, 0x80000001, {P2P(kFarRID, 3, 4, 10), P2P(kCollectorRID, if_id, 1, 10)}),
             RouterLSA(kFarRID, 0x80000001, {P2P(rid_, 4, 3, 10)})};
    // Started last, because Loop uses the LSAs and the flags at once.
    thread_ = std::thread([this] { Loop(); });
  }
  // Loop notices the flag after at most one 50 ms wait for a frame. The join is required, since
  // the thread uses the members and destroying a joinable std::thread ends the program.
  ~ScriptedRouter() {
    stop_ = true;
    thread_.join();
  }
  // Takes effect with the next Hello, up to a second later.
  void SetInterfaceID(uint32_t id) { if_id_ = id; }
  // Stops the Hellos alone; the router still answers DBDs and requests. That is enough for the
  // collector's dead interval to run out.
  void SetHellos(bool on) { hellos_on_ = on; }
  // While held, the exchange stops after the first DBDs: the collector stays in
  // Exchange until the release.
  void HoldExchange() { hold_exchange_ = true; }
  // If the collector's answer came in during the hold, the description is sent from here; if not,
  // Loop sends it when the answer arrives. Loop tests the hold and sets the pending mark under the
  // same lock, so the description cannot fall between the two.
  void ReleaseExchange() {
    std::lock_guard lock(mu_);
    hold_exchange_ = false;
    if (exchange_pending_) SendDescriptionLocked();
    exchange_pending_ = false;
  }
  // Sends a packet as this router (to ff02::5), or raw OSPF bytes with the IPv6 frame given.
  template <typename P>
  void Inject(const P& p, uint32_t area = 0, uint8_t instance_delta = 0) {
    // `p` may hold views of LSA bytes, as an update does. They are copied into the packet during
    // this call, so the buffers behind them must live until it returns.
    std::lock_guard lock(mu_);
    SendLocked(p, area, static_cast<uint8_t>(instance_ + instance_delta));
  }
  // The collector's Router-LSAs that reached the router, in order.
  std::vector<v3::RouterLSA> OwnLSAs() {
    // Returns a copy, since Loop may append to the list as soon as the lock is released. Each call
    // therefore sees a new state, and a test that needs a consistent view keeps the result.
    std::lock_guard lock(mu_);
    return own_;
  }
  std::vector<FakeWire::Sent> Hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  std::vector<v3::LSAHeader> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  // The caller holds mu_. Replies go to ff02::5 like the Hellos, and the addresses given to
  // Marshal are those of the frame, because the checksum covers them. If encoding fails, the
  // assertion returns before anything is delivered.
  template <typename P>
  void SendLocked(const P& p, uint32_t area, uint8_t instance) {
    std::vector<uint8_t> buf(4096);
    auto n = p.Marshal(buf, rid_, area, instance, B16(address_), B16(kAllSPF));
    ASSERT_TRUE(n.has_value());
    wire_->Deliver(IPv6Frame(std::span<const uint8_t>(buf.data(), *n), address_, kAllSPF));
  }
  static v3::DBDPacket DBD(uint32_t options, uint8_t flags, uint32_t seq) {
    v3::DBDPacket m;
    m.InterfaceMTU = 1476;
    m.Options = options;
    m.Flags = flags;
    m.DDSeqNumber = seq;
    return m;
  }
  // The DBD that describes the database and ends the exchange.
  void SendDescriptionLocked() {
    // Only the master bit is set: without the "more" bit this is the router's last DBD, and 1001
    // follows the 1000 of its opening one. It carries headers only, so the collector must request
    // the LSAs themselves.
    v3::DBDPacket m = DBD(options_, v3::kDBDFlagMS, 1001);
    for (const auto& raw : lsas_) {
      v3::LSAHeader h;
      (void)h.Unmarshal(raw);
      m.LSAHeaders.push_back(h);
    }
    SendLocked(m, 0, instance_);
  }
  void SendHello() {
    v3::HelloPacket h;
    h.InterfaceID = if_id_.load();
    h.RouterPriority = 1;
    h.Options = options_;
    h.HelloInterval = 1;
    h.RouterDeadInterval = 4;
    // Naming the collector is what lifts it from Init to 2-Way, so it waits until a Hello from the
    // collector has been seen. heard_ is never cleared: after a silence the first Hello already
    // names the collector.
    if (heard_) h.Neighbors = {kCollectorRID};
    std::lock_guard lock(mu_);
    SendLocked(h, 0, instance_);
  }
  // One thread both times the Hellos and answers packets. The 50 ms limit on the wait bounds how
  // late a Hello can go out on an idle wire and how long the destructor waits.
  void Loop() {
    auto next_hello = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next_hello) {
        if (hellos_on_) SendHello();
        // Advances even while Hellos are off, so switching them on again resumes the one-second
        // rhythm without a burst of overdue ones.
        next_hello += 1s;
      }
      auto sent = wire_->TakeSent(50ms, listener_);
      if (!sent) continue;
      // Unicast packets to another router are not for this one.
      if (!(sent->dst == kAllSPF) && !(sent->dst == address_)) continue;
      const auto& pkt = sent->bytes;
      v3::Header hdr;
      if (!hdr.Unmarshal(pkt)) continue;
      std::lock_guard lock(mu_);
      switch (hdr.Type) {
        case v3::kPacketHello:
          heard_ = true;
          hellos_.push_back(*sent);
          break;
        case v3::kPacketDBD: {
          auto d = v3::ParseDBD(pkt);
          if (!d) break;
          // The collector's opening DBD has the initial bit. The router replies with its own claim
          // to be master, sequence 1000. The collector, as slave, echoes 1000, and that echo
          // triggers the description at 1001. Its answer to 1001 matches neither branch, which
          // ends the router's side.
          if (d->body.Flags & v3::kDBDFlagI) {
            SendLocked(DBD(options_, v3::kDBDFlagI | v3::kDBDFlagM | v3::kDBDFlagMS, 1000), 0, instance_);
          } else if (d->body.DDSeqNumber == 1000) {
            if (hold_exchange_) {
              // A flag and not a count: however many DBDs arrive during the hold, one description
              // goes out at the release.
              exchange_pending_ = true;
            } else {
              SendDescriptionLocked();
            }
          }
          break;
        }
        case v3::kPacketLSRequest: {
          auto r = v3::ParseLSRequest(pkt);
          if (!r) break;
          // The update holds views into lsas_, which does not change after the constructor, and is
          // encoded before it leaves scope. Requested keys the router does not have are left out
          // of the reply.
          v3::LSUpdatePacket u;
          for (const auto& raw : lsas_) {
            v3::LSAHeader h;
            (void)h.Unmarshal(raw);
            if (std::find(r->body.Requests.begin(), r->body.Requests.end(), v3::KeyOf(h)) != r->body.Requests.end()) {
              u.LSAs.emplace_back(raw);
            }
          }
          SendLocked(u, 0, instance_);
          break;
        }
        case v3::kPacketLSUpdate: {
          auto u = v3::ParseLSUpdate(pkt);
          if (!u) break;
          for (auto raw : u->body.LSAs) {
            // Other LSA types fail to parse as a Router-LSA and are passed over, so own_ holds
            // only what the collector originated, flushes at MaxAge included.
            if (auto r = v3::ParseRouterLSA(raw); r && r->Header.AdvRouter == kCollectorRID) own_.push_back(*r);
          }
          break;
        }
        case v3::kPacketLSAck: {
          auto a = v3::ParseLSAck(pkt);
          if (a) acked_.insert(acked_.end(), a->body.Headers.begin(), a->body.Headers.end());
          break;
        }
        default: break;
      }
    }
  }

  std::shared_ptr<FakeWire> wire_;
  const uint8_t instance_;
  const uint32_t options_;
  const uint32_t rid_;
  const IPAddr address_;
  const size_t listener_;
  // Guards the lists and exchange_pending_, which Loop and the test's thread share. The atomics
  // are also read outside it.
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> lsas_;
  std::vector<v3::RouterLSA> own_;
  std::vector<FakeWire::Sent> hellos_;
  std::vector<v3::LSAHeader> acked_;
  std::atomic<uint32_t> if_id_;
  std::atomic<bool> heard_{false};
  std::atomic<bool> hellos_on_{true};
  std::atomic<bool> hold_exchange_{false};
  bool exchange_pending_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <typename Pred>
bool WaitUntil(std::chrono::milliseconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more try after the deadline, so a condition that came true during the last 20 ms sleep
  // still counts. The predicate runs many times and must bear repetition.
  return pred();
}

// A collector running on a fake wire in a thread of its own.
struct Running {
  std::shared_ptr<CollectorV3> col;
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  // Shared with the logger in the collector, so tests can count log lines while it runs.
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  std::function<void()> cancel;
  std::thread thread;
  // Written by the collector's thread when Run returns, so it may be read only after Stop() has
  // joined that thread.
  Status result;

  Running(const config::CollectorConfig& cfg, std::shared_ptr<bus::MessageBus> mb) {
    col = CollectorV3::NewV3(cfg, false, common::testing::TestLogger(lines), std::move(mb));
    // Resolver and wire opener have to be in place before the thread below starts, because Run
    // uses them to come up.
    col->SetLinkLocalResolver([](const std::string&) -> Result<IPAddr> { return kLocal; });
    col->SetWireOpener([w = wire](const std::string&, const IPAddr&, const logging::Logger&)
                           -> Result<std::unique_ptr<wire::Wire>> {
      // The collector wants sole ownership of its wire, while the test must keep the fake one to
      // deliver and take frames. This shell is what the collector owns; it forwards to the shared
      // FakeWire.
      struct Shared final : wire::Wire {
        std::shared_ptr<FakeWire> w;
        Status Send(std::span<const uint8_t> p, const IPAddr& d) override { return w->Send(p, d); }
        Result<wire::Packet> Next() override { return w->Next(); }
        void Close() override { w->Close(); }
      };
      auto s = std::make_unique<Shared>();
      s->w = w;
      return std::unique_ptr<wire::Wire>(std::move(s));
    });
    auto [ctx, c] = Context::WithCancel(Context::Background());
    cancel = c;
    // The thread keeps `this`, so a Running must stay where it was built until it has stopped.
    thread = std::thread([this, ctx = ctx] { result = col->Run(ctx); });
  }
  ~Running() { Stop(); }
  void Stop() {
    // Also runs from the destructor after an explicit Stop(). The joinable check is there because
    // joining a thread twice throws.
    cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(OSPFv3CollectorTest, ValuesFromConfiguration) {
  struct Case {
    const char* area_type;
    const char* family;
    uint32_t options;
    uint8_t instance;
  };
  // Instance 64 and option bit 0x100 come with family "ipv4". The area type sets the rest: normal
  // has 0x02, stub has neither 0x02 nor 0x08, and NSSA has 0x08 in place of 0x02, so "nssa" with
  // "ipv4" gives 0x109. The last row shows that the family is compared by case: "IPv4" gets the
  // values of "ipv6".
  const Case cases[] = {
      {"normal", "ipv6", 0x03, 0},      {"normal", "ipv4", 0x103, 64}, {"nssa", "ipv4", 0x109, 64},
      {"totally_nssa", "ipv6", 0x09, 0}, {"stub", "ipv6", 0x01, 0},    {"totally_stub", "ipv4", 0x101, 64},
      {"normal", "IPv4", 0x03, 0},
  };
  for (const auto& c : cases) {
    auto cfg = TestConfig("v", c.family);
    cfg.OSPF.AreaType = c.area_type;
    auto col = CollectorV3::NewV3(cfg, false, logging::Logger());
    EXPECT_EQ(col->Options(), c.options) << c.area_type << " " << c.family;
    EXPECT_EQ(col->InstanceID(), c.instance) << c.family;
    EXPECT_EQ(wire::AddrText(col->LocalIP()), "fe80::1");
    EXPECT_EQ(wire::AddrText(col->PeerIP()), "fe80::2");
    EXPECT_EQ(col->RouterID(), kCollectorRID);
    // The subject keeps the family as it was configured, so the "IPv4" row expects that spelling
    // here.
    EXPECT_EQ(col->TopologySubject(),
              std::string("lantix.topology.lab6v.65001.core.ospfv3-1-") + c.family + ".area-0.0.0.0");
  }
}

TEST(OSPFv3CollectorTest, RunFailsWithoutLinkLocalAddressOrPacketIO) {
  auto cfg = TestConfig("f");
  auto col = CollectorV3::NewV3(cfg, false, logging::Logger());
  col->SetLinkLocalResolver(
      [](const std::string& i) -> Result<IPAddr> { return Fail(Code::kNotFound, "no IPv6 link-local address on " + i + " after 3s"); });
  // Runs on the test's own thread with a context nobody cancels, so the test can end only because
  // Run fails while coming up.
  auto r = col->Run(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "resolve link-local on gre-test6: no IPv6 link-local address on gre-test6 after 3s");

  auto col2 = CollectorV3::NewV3(cfg, false, logging::Logger());
  // The address lookup now succeeds, which lets Run get as far as opening the packet I/O. Each
  // error names the step that failed in front of the cause.
  col2->SetLinkLocalResolver([](const std::string&) -> Result<IPAddr> { return kLocal; });
  col2->SetWireOpener([](const std::string&, const IPAddr&, const logging::Logger&) -> Result<std::unique_ptr<wire::Wire>> {
    return Fail(Code::kPermissionDenied, "create raw IPv6 socket: denied");
  });
  r = col2->Run(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open IPv6 packet I/O: create raw IPv6 socket: denied");
}

TEST(OSPFv3CollectorTest, FullAdjacencyOwnRouterLSAAndPublication) {
  LANTIX_REQUIRE_NATS(url);
  auto mb = common::testing::MustConnect(url);
  ASSERT_NE(mb, nullptr);
  Inbox inbox;
  auto sub = mb->Subscribe("lantix.>", inbox.handler());
  ASSERT_TRUE(sub.has_value());

  // The process ID keeps the subjects apart from those of another test process on the same server.
  auto cfg = TestConfig("full" + std::to_string(getpid()), "ipv4");
  Running run(cfg, mb);
  ScriptedRouter router(run.wire, 64, v3::kOptionV6 | v3::kOptionE | v3::kOptionAF | v3::kOptionR);
  ASSERT_TRUE(WaitUntil(10s, [&] { return run.col->AdjacencyFull(); })) << run.lines->Lines().size();

  // Hellos go to ff02::5 with instance 64, the AF bit and interface ID 1.
  auto hellos = router.Hellos();
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0].dst, kAllSPF);
  auto h = v3::ParseHello(hellos[0].bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->header.InstanceID, 64);
  EXPECT_EQ(h->body.Options, 0x103u);
  EXPECT_EQ(h->body.InterfaceID, 1u);
  // Equal only if the collector computed the checksum over the resolved link-local source and the
  // multicast destination it really sent to.
  EXPECT_EQ(h->header.Checksum, v3::PacketChecksum(hellos[0].bytes, B16(kLocal), B16(kAllSPF)));

  // The own Router-LSA: one point-to-point interface to the router at the highest
  // metric, carrying the router's interface ID.
  ASSERT_TRUE(WaitUntil(5s, [&] { return !router.OwnLSAs().empty(); }));
  auto own = router.OwnLSAs().back();
  EXPECT_EQ(own.Header.LSID, 0u);
  EXPECT_EQ(own.Header.SeqNumber, v3::kInitialSequenceNumber);
  EXPECT_EQ(own.Flags, 0);
  EXPECT_EQ(own.Options, 0x103u);
  ASSERT_EQ(own.Links.size(), 1u);
  // 1 is the collector's own interface ID and 7 the one the router announced in its Hellos.
  EXPECT_EQ(own.Links[0], P2P(kRouterRID, 1, 7, 0xFFFF));
  EXPECT_EQ(run.col->LastAdvertisedNeighborInterfaceID(), 7u);

  // The snapshot: the three routers, both directions of each link.
  auto snaps = inbox.WaitFor(run.col->TopologySubject(), 1, 5s);
  ASSERT_FALSE(snaps.empty());
  const auto& snap = snaps.back().body;
  std::set<std::string> routers;
  for (const auto& d : snap["devices"]) routers.insert(d["router_id"].get<std::string>());
  EXPECT_EQ(routers, (std::set<std::string>{"10.0.0.1", "10.0.0.5", "10.0.0.9"}));
  EXPECT_EQ(snap["address_family"], "ipv4");
  EXPECT_EQ(snap["protocol"], "ospfv3");
  EXPECT_EQ(snap["area_id"], "0.0.0.0");

  // LSA events carry the function code of the LS type.
  auto lsdb = inbox.WaitFor(run.col->LSDBSubject(), 3, 5s);
  std::set<int> types;
  for (const auto& m : lsdb) types.insert(m.body["lsa_type"].get<int>());
  // The database holds three Router-LSAs, and the low byte of LS type 0x2001 is 1.
  EXPECT_EQ(types, (std::set<int>{1}));
  // The adjacency went Down, Init, 2-Way, ExStart, Exchange, Loading, Full.
  auto adj = inbox.WaitFor(run.col->AdjacencySubject(), 6, 5s);
  std::vector<std::string> states;
  for (const auto& m : adj) states.push_back(m.body["new_state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"Init", "2-Way", "ExStart", "Exchange", "Loading", "Full"}));

  // A new interface ID while Full re-originates the Router-LSA with it, once the
  // minimum interval since the last origination has passed.
  router.SetInterfaceID(9);
  ASSERT_TRUE(WaitUntil(9s, [&] {
    auto o = router.OwnLSAs();
    return !o.empty() && !o.back().Links.empty() && o.back().Links[0].NeighborInterfaceID == 9;
  }));
  // Every Hello inside the minimum interval asks again; the one deferred origination
  // absorbs them all.
  EXPECT_EQ(router.OwnLSAs().back().Header.SeqNumber, v3::kInitialSequenceNumber + 1);
  EXPECT_GE(run.lines->Count("neighbor Interface ID changed — re-originating v3 Router-LSA"), 1u);
  EXPECT_GE(run.lines->Count("MinLSInterval not elapsed, deferring v3 Router-LSA origination"), 1u);

  // LSA events carry the low byte of the LS type, and the options of the LSA types
  // that have them.
  // E bit, metric 20, fd00:0:0:5::/64 without a forwarding address.
  const std::vector<uint8_t> ext_body = {0x04, 0, 0, 20, 64, 0, 0, 0, 0xfd, 0, 0, 0, 0, 0, 0, 5};
  // Priority 1, options 0x000113, link-local fe80::2, no prefixes.
  const std::vector<uint8_t> link_body = {1, 0x00, 0x01, 0x13, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0,    0,    0,    0,    2,    0, 0, 0, 0};
  const auto ext = BuildLSA(v3::kASExternalLSA, 1, kRouterRID, 0x80000001, ext_body);
  const auto link = BuildLSA(v3::kLinkLSA, 7, kRouterRID, 0x80000001, link_body);
  v3::LSUpdatePacket more;
  // The LSAs are views, so `ext` and `link` are named variables that outlive the send.
  more.LSAs = {ext, link};
  router.Inject(more);
  // The subject also carries the Router-LSA events, so an event is picked by link-state ID,
  // advertising router and type together. The first match is returned.
  auto event_for = [&](const std::string& lsid, int type) -> std::optional<nlohmann::json> {
    for (const auto& m : inbox.Matching(run.col->LSDBSubject())) {
      if (m.body["lsid"] == lsid && m.body["adv_router"] == "10.0.0.9" && m.body["lsa_type"] == type) return m.body;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil(5s, [&] { return event_for("0.0.0.1", 5) && event_for("0.0.0.7", 8); }));
  auto ext_ev = *event_for("0.0.0.1", 5);
  EXPECT_EQ(ext_ev["action"], "install");
  // An AS-external LSA has no options field, so the event must leave the key out and not report 0.
  // The Link-LSA below has one.
  EXPECT_FALSE(ext_ev.contains("options")) << ext_ev.dump();
  EXPECT_EQ((*event_for("0.0.0.7", 8))["options"], 0x113);

  // A stale copy of the own LSA from an earlier run is acknowledged and superseded.
  std::vector<uint8_t> stale =
      RouterLSA(kCollectorRID, 0x80000010, {P2P(kRouterRID, 1, 9, 0xFFFF)});
  v3::LSUpdatePacket u;
  u.LSAs = {stale};
  router.Inject(u);
  // One above the stale copy: 0x80000010 + 1. Only a higher sequence number makes the router's
  // copy the older one.
  ASSERT_TRUE(WaitUntil(9s, [&] { return router.OwnLSAs().back().Header.SeqNumber == 0x80000011; }));
  EXPECT_EQ(run.lines->Count("stale self-originated v3 LSA detected, superseding"), 1u);
  auto acked = router.Acked();
  EXPECT_TRUE(std::any_of(acked.begin(), acked.end(), [](const v3::LSAHeader& a) {
    return a.AdvRouter == kCollectorRID && a.SeqNumber == 0x80000010;
  }));

  // Stop first: the join makes `result` readable and ensures the shutdown line has been logged.
  run.Stop();
  EXPECT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_EQ(run.lines->Count("OSPFv3 collector shutdown complete"), 1u);
}

TEST(OSPFv3CollectorTest, LostAdjacencyClearsTheAreaAndForcesTheNextSnapshot) {
  LANTIX_REQUIRE_NATS(url);
  auto mb = common::testing::MustConnect(url);
  ASSERT_NE(mb, nullptr);
  Inbox inbox;
  auto sub = mb->Subscribe("lantix.>", inbox.handler());
  ASSERT_TRUE(sub.has_value());
  auto cfg = TestConfig("loss" + std::to_string(getpid()));
  // Declared before `run` so that they are destroyed after it; the status callback refers to both
  // for as long as the collector's thread runs.
  std::mutex mu;
  std::vector<std::string> statuses;
  Running run(cfg, mb);
  run.col->SetStatusFunc([&](const std::string& s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
  });
  // Created after the callback is set. Without a Hello the neighbour cannot enter Init, so the
  // first "degraded" is not missed.
  ScriptedRouter router(run.wire, 0, v3::kOptionV6 | v3::kOptionE | v3::kOptionR);
  ASSERT_TRUE(WaitUntil(10s, [&] { return run.col->AdjacencyFull(); }));
  const std::string subject = run.col->TopologySubject();
  auto first = inbox.WaitFor(subject, 1, 5s);
  ASSERT_EQ(first.size(), 1u);
  const uint64_t hash = first[0].body["topo_hash"].get<uint64_t>();

  // The router falls silent: after the dead interval the neighbour is Down, the
  // empty snapshot clears the area and the status turns "degraded".
  router.SetHellos(false);
  // The dead interval is 4 s from the last Hello; 8 s leaves room for the check and the
  // publication.
  ASSERT_TRUE(WaitUntil(8s, [&] { return inbox.Matching(subject).size() >= 2; }));
  auto empty = inbox.Matching(subject)[1].body;
  EXPECT_TRUE(empty["devices"].is_null()) << empty.dump();
  EXPECT_FALSE(empty.contains("topo_hash"));
  EXPECT_FALSE(empty.contains("interfaces"));
  EXPECT_FALSE(run.col->AdjacencyFull());
  auto adj = inbox.Matching(run.col->AdjacencySubject());
  ASSERT_FALSE(adj.empty());
  EXPECT_EQ(adj.back().body["old_state"], "Full");
  EXPECT_EQ(adj.back().body["new_state"], "Down");
  EXPECT_EQ(run.lines->Count("published empty v3 topology snapshot (adjacency lost)"), 1u);

  // Back again with the same database: the snapshot goes out although its hash is the
  // one published before the loss.
  router.SetHellos(true);
  // The router returns with the same LSAs, so the hash is the same as before. An unchanged
  // topology is normally not published again at once; the loss in between must lift that rule.
  ASSERT_TRUE(WaitUntil(10s, [&] { return inbox.Matching(subject).size() >= 3; }));
  EXPECT_EQ(inbox.Matching(subject)[2].body["topo_hash"].get<uint64_t>(), hash);
  // Every entry into Down or Init reports "degraded", the first Init included.
  std::lock_guard lock(mu);
  // In order: first Init, Full, Down after the silence, Init again, Full again. Down and the
  // second Init report separately, hence two "degraded" in a row.
  EXPECT_EQ(statuses, (std::vector<std::string>{"degraded", "running", "degraded", "degraded", "running"}));
}

TEST(OSPFv3CollectorTest, StaleOwnLSAAtHighestSequenceIsFlushedAndTheSequenceStartsOver) {
  auto cfg = TestConfig("max");
  Running run(cfg, nullptr);
  ScriptedRouter router(run.wire, 0, v3::kOptionV6 | v3::kOptionE | v3::kOptionR);
  ASSERT_TRUE(WaitUntil(10s, [&] { return run.col->AdjacencyFull() && !router.OwnLSAs().empty(); }));

  // The router still holds an instance of an earlier run at the highest sequence.
  std::vector<uint8_t> stale = RouterLSA(kCollectorRID, v3::kMaxSequenceNumber, {P2P(kRouterRID, 1, 3, 0xFFFF)});
  v3::LSAHeader stale_h;
  // Only the checksum is needed from here. The LSA checksum leaves out the age, so the flushed
  // instance must show the same value although its age is now MaxAge.
  ASSERT_TRUE(stale_h.Unmarshal(stale));
  v3::LSUpdatePacket u;
  u.LSAs = {stale};
  router.Inject(u);

  // That very instance goes out at MaxAge (same sequence and checksum, so it
  // replaces the router's copy), then the sequence starts over.
  auto flushed = [&] {
    // Searches the whole list, because the restarted LSA may already follow the flush.
    for (const auto& l : router.OwnLSAs()) {
      if (l.Header.Age() == v3::kMaxAge && l.Header.SeqNumber == v3::kMaxSequenceNumber &&
          l.Header.Checksum == stale_h.Checksum) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(8s, flushed));
  EXPECT_EQ(run.lines->Count("v3 Router-LSA reached MaxSeqNumber, flushing before re-originate"), 1u);
  // The sequence alone is not enough: the age check rejects an entry that is itself being flushed.
  ASSERT_TRUE(WaitUntil(15s, [&] {
    auto e = run.col->Database().Get(v3::kRouterLSA, 0, kCollectorRID);
    return e && e->Header.SeqNumber == v3::kInitialSequenceNumber && e->Header.Age() < v3::kMaxAge;
  }));
  auto last = router.OwnLSAs().back();
  EXPECT_EQ(last.Header.SeqNumber, v3::kInitialSequenceNumber);
  EXPECT_EQ(last.Header.Age(), 0);
  ASSERT_EQ(last.Links.size(), 1u);
  EXPECT_EQ(last.Links[0].Metric, 0xFFFF);
}

TEST(OSPFv3CollectorTest, StaleOwnLSADuringTheExchangeIsSupersededWithoutInterface) {
  auto cfg = TestConfig("exch");
  Running run(cfg, nullptr);
  ScriptedRouter router(run.wire, 0, v3::kOptionV6 | v3::kOptionE | v3::kOptionR);
  // Has to take effect before the collector echoes sequence 1000; after that the description is
  // out and Exchange runs to its end.
  router.HoldExchange();
  // There is no bus in this test, so the state is read from the log.
  ASSERT_TRUE(WaitUntil(10s, [&] { return run.lines->Count("\"state\":\"Exchange\"") > 0; }));

  // The router floods back the collector's Router-LSA of an earlier run.
  const auto stale = RouterLSA(kCollectorRID, 0x80000005, {P2P(kRouterRID, 1, 7, 0xFFFF)});
  v3::LSUpdatePacket u;
  u.LSAs = {stale};  // a view: `stale` outlives the send
  router.Inject(u);
  ASSERT_TRUE(WaitUntil(5s, [&] { return !router.OwnLSAs().empty(); }));
  auto first = router.OwnLSAs().front();
  // One above the stale 0x80000005, sent without waiting for the adjacency.
  EXPECT_EQ(first.Header.SeqNumber, 0x80000006u);
  // 20 bytes of LSA header plus 4 of flags and options. Before Full the collector has no link to
  // describe; the one link it gains later adds 16, which gives the 40 below.
  EXPECT_EQ(first.Header.Length, 24);
  EXPECT_TRUE(first.Links.empty());
  EXPECT_FALSE(run.col->AdjacencyFull());

  // Once Full, the deferred origination brings the interface.
  router.ReleaseExchange();
  ASSERT_TRUE(WaitUntil(10s, [&] { return router.OwnLSAs().back().Links.size() == 1; }));
  auto last = router.OwnLSAs().back();
  EXPECT_EQ(last.Header.SeqNumber, 0x80000007u);
  EXPECT_EQ(last.Header.Length, 40);
  EXPECT_EQ(last.Links[0], P2P(kRouterRID, 1, 7, 0xFFFF));
  EXPECT_TRUE(run.col->AdjacencyFull());
}

// The tunnel leads to one router. A second router on the link, at another address
// and under another router ID, never becomes a neighbour: the own Router-LSA keeps
// pointing to the one adjacency and nothing else reaches Full.
TEST(OSPFv3CollectorTest, SecondRouterOnTheLinkIsAStranger) {
  const uint32_t low = 0x0A000003;  // 10.0.0.3, still above the collector: master too
  const auto opts = v3::kOptionV6 | v3::kOptionE | v3::kOptionR;
  for (const char* peer : {"fe80::2", ""}) {
    SCOPED_TRACE(std::string("peer \"") + peer + "\"");
    auto cfg = TestConfig("two");
    cfg.OSPF.Interface.Peer = peer;
    Running run(cfg, nullptr);
    ScriptedRouter high_router(run.wire, 0, opts, 7);
    // AddListener gives this router its own queue of sent frames. If both read one queue, each
    // frame would reach only one of them.
    ScriptedRouter low_router(run.wire, 0, opts, 8, low, *wire::ParseAddr("fe80::3"), run.wire->AddListener());
    ASSERT_TRUE(WaitUntil(20s, [&] {
      auto o = high_router.OwnLSAs();
      // Three refused packets show that the losing router kept talking and was turned away each
      // time. Updates go to ff02::5, so high_router sees the own Router-LSA even when it is the
      // loser.
      return run.col->AdjacencyFull() && !o.empty() && run.col->Drops().stranger >= 3;
    }));
    // Long enough for at least one more Hello from each router, which must not start a second
    // adjacency.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run.lines->Count("FULL v3 adjacency established!"), 1u);
    EXPECT_EQ(run.lines->Count("new v3 neighbor discovered"), 1u);
    // Whichever spoke first is the neighbour, with or without a configured peer
    // (which names the tunnel's far end, not the router's link-local source).
    auto own = high_router.OwnLSAs().back();
    ASSERT_EQ(own.Links.size(), 1u);
    // Router ID and interface ID must belong together: 7 with the high router, 8 with the low one.
    // A mix of the two would mean that the stranger's Hello had been taken into account.
    EXPECT_TRUE(own.Links[0] == P2P(kRouterRID, 1, 7, 0xFFFF) || own.Links[0] == P2P(low, 1, 8, 0xFFFF))
        << own.Links[0].NeighborRouterID;
    EXPECT_TRUE(run.col->AdjacencyFull());
  }
}

TEST(OSPFv3CollectorTest, UnknownNeighborInterfaceIDIsAdvertisedAsZero) {
  auto cfg = TestConfig("ifid0");
  Running run(cfg, nullptr);
  ScriptedRouter router(run.wire, 0, v3::kOptionV6 | v3::kOptionE | v3::kOptionR, 0);
  ASSERT_TRUE(WaitUntil(10s, [&] { return run.col->AdjacencyFull() && !router.OwnLSAs().empty(); }));
  auto own = router.OwnLSAs().back();
  ASSERT_EQ(own.Links.size(), 1u);
  EXPECT_EQ(own.Links[0], P2P(kRouterRID, 1, 0, 0xFFFF));
  EXPECT_EQ(run.lines->Count("neighbor Interface ID unknown — originating v3 Router-LSA with Neighbor Interface ID 0"),
            1u);
  // Hellos with interface ID 0 are no change to re-originate for.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(run.lines->Count("neighbor Interface ID changed — re-originating v3 Router-LSA"), 0u);
}

TEST(OSPFv3CollectorTest, BadInputIsDroppedAndCounted) {
  auto cfg = TestConfig("bad");
  Running run(cfg, nullptr);
  ScriptedRouter router(run.wire, 0, v3::kOptionV6 | v3::kOptionE | v3::kOptionR);
  ASSERT_TRUE(WaitUntil(10s, [&] { return run.col->AdjacencyFull(); }));
  // Taken once the adjacency is Full, as the baseline for the check that no bad packet added an
  // LSA.
  const size_t lsas = run.col->Database().Count();

  auto ospf_bytes = [](uint32_t rid, uint32_t area, uint8_t instance, uint8_t version) {
    v3::HelloPacket h;
    h.InterfaceID = 3;
    h.Options = v3::kOptionV6 | v3::kOptionE;
    h.HelloInterval = 1;
    h.RouterDeadInterval = 4;
    std::vector<uint8_t> buf(256);
    auto n = h.Marshal(buf, rid, area, instance, B16(kPeer), B16(kAllSPF));
    buf.resize(*n);
    // Written after encoding, so for version 2 the checksum is still the one computed for 3. The
    // expected count for that frame is wrong_version.
    buf[0] = version;
    return buf;
  };
  // An ID no router here uses: if a check let one of these packets through, it would show as an
  // LSA or a neighbour that does not belong.
  const uint32_t other = 0x0A000077;
  std::vector<uint8_t> bad_sum = RouterLSA(other, 0x80000001, {});
  // Only the LSA is damaged. The update around it is encoded afterwards with a correct checksum of
  // its own, so the packet is accepted and the fault is found at the LSA.
  bad_sum[bad_sum.size() - 1] ^= 0xFF;  // body changed after the checksum
  v3::LSUpdatePacket bad_lsu;
  bad_lsu.LSAs = {bad_sum};
  std::vector<uint8_t> lsu_bytes(512);
  // Marshal fills the 512-byte buffer first and returns the length used, to which the buffer is
  // then cut. An encoding error would be dereferenced here, so the buffer must be large enough.
  lsu_bytes.resize(*bad_lsu.Marshal(lsu_bytes, kRouterRID, 0, 0, B16(kPeer), B16(kAllSPF)));
  v3::HelloPacket slow;
  slow.Options = v3::kOptionV6 | v3::kOptionE;
  slow.HelloInterval = 10;
  slow.RouterDeadInterval = 40;
  std::vector<uint8_t> slow_bytes(256);
  // The router's own router ID: another one on the peer's address is a stranger.
  slow_bytes.resize(*slow.Marshal(slow_bytes, kRouterRID, 0, 0, B16(kPeer), B16(kAllSPF)));
  std::vector<uint8_t> truncated_hello = ospf_bytes(kRouterRID, 0, 0, 3);
  // The 16-byte OSPF header and 4 bytes of the Hello remain. The length field, bytes 2 and 3, is
  // set to 20 to match, so the header is consistent and it is the Hello's body that fails to
  // parse.
  truncated_hello.resize(20);
  truncated_hello[2] = 0;
  truncated_hello[3] = 20;

  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    // A pointer to member lets one loop check all counters. Those inherited from the core's
    // DropCounts convert to this type as well.
    uint64_t DropCounts::*counter;
  };
  const Case cases[] = {
      {"another area", IPv6Frame(ospf_bytes(other, 1, 0, 3), kPeer, kAllSPF), &DropCounts::wrong_area},
      {"another instance", IPv6Frame(ospf_bytes(other, 0, 64, 3), kPeer, kAllSPF), &DropCounts::wrong_instance},
      {"OSPFv2 version", IPv6Frame(ospf_bytes(other, 0, 0, 2), kPeer, kAllSPF), &DropCounts::wrong_version},
      {"short payload", IPv6Frame(std::vector<uint8_t>(10, 3), kPeer, kAllSPF), &DropCounts::too_short},
      {"own source", IPv6Frame(ospf_bytes(other, 0, 0, 3), kLocal, kAllSPF), &DropCounts::own_packet},
      {"extension header", IPv6Frame(ospf_bytes(other, 0, 0, 3), kPeer, kAllSPF, 0), &DropCounts::not_ospf},
      {"LSA with a bad checksum", IPv6Frame(lsu_bytes, kPeer, kAllSPF), &DropCounts::bad_lsa_checksum},
      {"Hello interval mismatch", IPv6Frame(slow_bytes, kPeer, kAllSPF), &DropCounts::hello_mismatch},
      {"truncated Hello", IPv6Frame(truncated_hello, kPeer, kAllSPF), &DropCounts::malformed},
  };
  // The frames go in one at a time, each waiting for its own counter, so a failure names the case.
  // Equality with before + 1 also catches a packet that is counted twice.
  for (const auto& c : cases) {
    const uint64_t before = run.col->Drops().*(c.counter);
    run.wire->Deliver(c.frame);
    EXPECT_TRUE(WaitUntil(2s, [&] { return run.col->Drops().*(c.counter) == before + 1; })) << c.name;
  }
  // Nothing of it reached the database or the neighbour table, and the adjacency held.
  EXPECT_EQ(run.col->Database().Count(), lsas);
  EXPECT_TRUE(run.col->AdjacencyFull());
  EXPECT_EQ(run.lines->Count("LSA checksum verification failed, ignoring"), 1u);
  EXPECT_EQ(run.lines->Count("ignoring packet with different instance ID"), 1u);
  EXPECT_EQ(run.lines->Count("new v3 neighbor discovered"), 1u);
  auto acked = router.Acked();
  // An acknowledgment would tell the router that the damaged LSA had been accepted.
  EXPECT_FALSE(std::any_of(acked.begin(), acked.end(), [&](const v3::LSAHeader& a) { return a.AdvRouter == other; }));
}

TEST(OSPFv3CollectorTest, UnchangedTopologyRule) {
  LANTIX_REQUIRE_NATS(url);
  auto mb = common::testing::MustConnect(url);
  ASSERT_NE(mb, nullptr);
  Inbox inbox;
  auto sub = mb->Subscribe("lantix.>", inbox.handler());
  ASSERT_TRUE(sub.has_value());
  // With a clock the test moves by hand, the 110 s pass at once. Run is not called;
  // DisplayTopology is called directly on a collector whose database is still empty.
  auto clock = std::make_shared<lantix::FakeClock>(lantix::Now());
  auto lines = std::make_shared<LogLines>();
  auto col = CollectorV3::NewV3(TestConfig("same" + std::to_string(getpid())), false, common::testing::TestLogger(lines), mb,
                                clock);
  int data_calls = 0;
  col->SetOnDataPublished([&] { ++data_calls; });
  std::ostringstream out;
  col->SetDisplay(true);
  col->SetDisplayStream(&out);
  const std::string subject = col->TopologySubject();

  col->DisplayTopology();
  ASSERT_EQ(inbox.WaitFor(subject, 1).size(), 1u);
  clock->Advance(30s);
  col->DisplayTopology();
  // 30 + 79 = 109 s after the first publication, one second short of the point where an unchanged
  // topology is published again.
  clock->Advance(79s);
  col->DisplayTopology();
  EXPECT_EQ(lines->Count("v3 topology unchanged, skipping publish"), 2u);
  clock->Advance(1s);  // 110 s after the first publication
  col->DisplayTopology();
  EXPECT_EQ(inbox.WaitFor(subject, 2).size(), 2u);
  // All four calls report data, the two that skipped the publication included.
  EXPECT_EQ(data_calls, 4);
  // Position 0 means that the heading is the very first thing written to the stream.
  EXPECT_EQ(out.str().find("=== OSPF Area 0.0.0.0 Topology ==="), 0u) << out.str();
}

}  // namespace
}  // namespace lantix::collector::ospfv3
