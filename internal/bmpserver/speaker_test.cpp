// The receive-only BGP-LS speaker against scripted BGP peers on loopback, with the
// real store and bus. The BGP-LS content the scripted peers send is synthetic: built
// from the codec's NLRI and attribute tables, not taken from a router.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/fnv.h"
#include "internal/bgp/testwire.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bmpserver/server_test_support.h"
#include "internal/bmpserver/speaker.h"
#include "internal/bus/json.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {
namespace {

using namespace std::chrono_literals;
using namespace bgp::testwire;
using testing::Eventually;

// ---- wire builders of the scripted peers ----

Bytes PeerOpen(uint32_t as, uint16_t hold, bool link_state = true) {
  Bytes caps;
  if (link_state) caps = Cat({caps, Hex("01 04 40 04 00 47")});
  caps = Cat({caps, Hex("41 04"), U32(as)});
  Bytes body = {4};
  body = Cat({body, U16(as > 65535 ? 23456 : as), U16(hold), Hex("c6 12 00 29"),
              Bytes{static_cast<uint8_t>(caps.size() + 2), 2, static_cast<uint8_t>(caps.size())}, caps});
  return BGPMessage(1, body);
}

Bytes NodeNLRI(uint8_t system) {
  Bytes desc = Cat({TLV(512, U32(65030)), TLV(513, U32(7)), TLV(515, Bytes{0, 0, 0, 0, 0, system})});
  Bytes body = Cat({Bytes{2}, Hex("00 00 00 00 00 00 00 00"), TLV(256, desc)});
  return TLV(1, body);
}

Bytes LSUpdate(const std::vector<Bytes>& nlri, const std::string& name = "ls-r1") {
  Bytes all;
  for (const auto& n : nlri) all = Cat({all, n});
  Bytes mp = Cat({U16(16388), Bytes{71, 4}, Hex("c6 12 00 1f"), Bytes{0}, all});
  Bytes attrs = Cat({Attr(0x40, 1, {0}), Attr(0x40, 2, Cat({Bytes{2, 1}, U32(65030)})), Attr(0x90, 14, mp, true),
                     Attr(0x80, 29, TLV(1026, Bytes(name.begin(), name.end())))});
  return BGPMessage(2, UpdateBody({}, attrs, {}));
}

Bytes LSWithdraw(const std::vector<Bytes>& nlri) {
  Bytes all;
  for (const auto& n : nlri) all = Cat({all, n});
  Bytes mp = Cat({U16(16388), Bytes{71}, all});
  return BGPMessage(2, UpdateBody({}, Attr(0x90, 15, mp, true), {}));
}

Bytes LSEndOfRIB() { return BGPMessage(2, UpdateBody({}, Attr(0x80, 15, Cat({U16(16388), Bytes{71}})), {})); }
Bytes Keepalive() { return BGPMessage(4, {}); }
Bytes Notification(uint8_t code, uint8_t sub) { return BGPMessage(3, Bytes{code, sub}); }

struct Msg {
  uint8_t type = 0;
  Bytes body;
};

// One accepted connection of a scripted peer.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() { ::close(fd_); }
  void Send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // The next whole message, or none at end of stream or after `limit`.
  std::optional<Msg> Read(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (buf_.size() >= 19) {
        size_t len = buf_[16] << 8 | buf_[17];
        if (len >= 19 && buf_.size() >= len) {
          Msg m{buf_[18], Bytes(buf_.begin() + 19, buf_.begin() + static_cast<long>(len))};
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
          received.push_back(m);
          return m;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      uint8_t tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }
  std::optional<Msg> ReadType(uint8_t type, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->type == type) return m;
    }
    return std::nullopt;
  }
  // Reads until the speaker closes the connection (or `limit`).
  void Drain(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()))) return;
    }
  }
  // The OPEN handshake as the passive side: our OPEN, then a KEEPALIVE.
  bool Handshake(uint32_t as, uint16_t hold, bool link_state = true) {
    if (!ReadType(1)) return false;
    Send(PeerOpen(as, hold, link_state));
    Send(Keepalive());
    return ReadType(4).has_value();
  }

  std::vector<Msg> received;

 private:
  int fd_;
  Bytes buf_;
};

// A passive BGP peer on 127.0.0.1 that runs its script on every connection.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConn&)>;
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  // The messages the speaker sent on each finished connection.
  std::vector<std::vector<Msg>> Sessions() {
    std::lock_guard l(mu_);
    return sessions_;
  }
  // The NOTIFICATIONs the speaker sent, as "code/subcode", over all connections.
  std::vector<std::string> Notifications() {
    std::vector<std::string> out;
    for (const auto& s : Sessions()) {
      for (const auto& m : s) {
        if (m.type == 3 && m.body.size() >= 2) out.push_back(std::to_string(m.body[0]) + "/" + std::to_string(m.body[1]));
      }
    }
    return out;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_.fetch_add(1);
      PeerConn conn(c);
      script_(conn);
      conn.Drain();
      std::lock_guard l(mu_);
      sessions_.push_back(conn.received);
    }
  }
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<Msg>> sessions_;
};

// ---- pieces without a session ----

TEST(BGPLSSpeakerPieces, FingerprintNamesOnlyTheConnectionFields) {
  store::BGPLSPeer p;
  p.PeerAddress = "::1";
  p.PeerPort = 179;
  p.RemoteAS = 65040;
  p.LocalAS = 4200000000;
  p.SourceAddress = "";
  p.HoldTime = 90;
  p.MaxBGPLSNLRI = 100000;
  EXPECT_EQ(bgplsFingerprint(p), "::1|179|65040|4200000000||90|100000");
  store::BGPLSPeer q = p;
  q.Name = "renamed";
  q.Description = "other";
  q.ASID = "x";
  q.BGPLSStrictEOR = true;
  EXPECT_EQ(bgplsFingerprint(q), bgplsFingerprint(p));
  q.HoldTime = 30;
  EXPECT_NE(bgplsFingerprint(q), bgplsFingerprint(p));
}

TEST(BGPLSSpeakerPieces, BackoffDoublesToBeyondTheCapAndResetsAfterAStableSession) {
  const auto initial = 5000ms, cap = 300000ms, stable = 60000ms;
  std::vector<int64_t> got;
  auto d = initial;
  for (int i = 0; i < 8; ++i) {
    d = nextBGPLSBackoff(d, 0ns, initial, cap, stable);
    got.push_back(d.count() / 1000);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 320, 320}));
  EXPECT_EQ(nextBGPLSBackoff(320000ms, 60s, initial, cap, stable), 5000ms);
  EXPECT_EQ(nextBGPLSBackoff(320000ms, 59s, initial, cap, stable), 320000ms);
}

TEST(BGPLSSpeakerPieces, RefreshStopsRunnersStartedAtOrBeforeTheInstant) {
  std::map<std::string, bgplsRunner> runners;
  std::vector<std::string> cancelled;
  for (auto [id, at] : std::vector<std::pair<std::string, int64_t>>{{"a", 100}, {"b", 200}, {"c", 300}}) {
    bgplsRunner r;
    r.startedAt = at;
    r.done = std::make_shared<doneSignal>();
    r.cancel = [&cancelled, id, done = r.done] {
      cancelled.push_back(id);
      done->Close();
    };
    runners.emplace(id, std::move(r));
  }
  EXPECT_EQ(restartBGPLSRunnersBefore(runners, 99), 0);
  EXPECT_TRUE(cancelled.empty());
  EXPECT_EQ(restartBGPLSRunnersBefore(runners, 200), 2);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(runners.begin()->first, "c");
}

// A socket pair carrying bytes into readBGPMessage.
Result<bgpMessage> ReadFrom(const Bytes& wire) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread w([&] {
    size_t off = 0;
    while (off < wire.size()) {
      ssize_t n = ::send(sv[1], wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  speakerConn conn(sv[0]);
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto m = readBGPMessage(conn);
  w.join();
  ::close(sv[1]);
  return m;
}

TEST(BGPLSSpeakerPieces, MessageReader) {
  auto big = ReadFrom(BGPMessage(2, Bytes(5000 - 19, 0xAB)));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->Type, 2);
  EXPECT_EQ(big->Body.size(), 5000u - 19);

  Bytes short_len = Keepalive();
  short_len[17] = 18;
  auto bad = ReadFrom(short_len);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad BGP message length 18");

  Bytes marker = Keepalive();
  marker[3] = 0;
  auto bm = ReadFrom(marker);
  ASSERT_FALSE(bm);
  EXPECT_EQ(bm.error().message(), "bad BGP marker");

  Bytes cut = BGPMessage(2, Bytes(40, 1));
  cut.resize(30);
  EXPECT_FALSE(ReadFrom(cut));
}

TEST(BGPLSSpeakerPieces, IdentifierFromIPv4OrHashedPeerID) {
  int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &a.sin_addr);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(bgplsBGPID(v4, "peer"), (std::array<uint8_t, 4>{127, 0, 0, 9}));
  ::close(v4);

  int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) {
    ::close(v6);
    LANTIX_MISSING_PEER() << "no IPv6 loopback";
  }
  auto h1 = bgplsBGPID(v6, "2b9c1c1e-peer");
  auto h2 = bgplsBGPID(v6, "2b9c1c1e-peer");
  auto other = bgplsBGPID(v6, "another-peer");
  ::close(v6);
  EXPECT_EQ(h1, h2);
  EXPECT_NE(h1, other);
  EXPECT_GE(h1[0], 0x80);
  uint32_t want = FNV1a32("2b9c1c1e-peer") | 0x80000000u;
  EXPECT_EQ(h1, (std::array<uint8_t, 4>{static_cast<uint8_t>(want >> 24), static_cast<uint8_t>(want >> 16),
                                        static_cast<uint8_t>(want >> 8), static_cast<uint8_t>(want)}));
}

// ---- sessions through the whole server ----

class BGPLSSpeakerTest : public testing::ServerTest {
 protected:
  Options FastOptions() {
    Options o;
    o.speaker.reconcile = 200ms;
    o.speaker.backoff_initial = 3600s;  // one attempt per runner unless a test restarts it
    o.speaker.quiet = 600ms;
    o.speaker.quiet_check = 100ms;
    o.speaker.publisher_tick = 100ms;
    // One attempt per runner: a handshake slowed by a loaded machine must not end it.
    o.speaker.handshake = 30s;
    return o;
  }
  store::BGPLSPeer Peer(int port, const std::function<void(store::BGPLSPeer&)>& adjust = {}) {
    // One chain per peer: a peer address is unique within its AS.
    auto chain = MakeChain(65030);
    store::BGPLSPeer p;
    p.ASID = chain.as.ID;
    p.Name = Unique("ls");
    p.PeerAddress = "127.0.0.1";
    p.PeerPort = port;
    p.RemoteAS = 65040;
    p.LocalAS = 65030;
    p.HoldTime = 90;
    p.Enabled = true;
    if (adjust) adjust(p);
    auto s = store_->CreateBGPLSPeer(bg, p);
    EXPECT_TRUE(s) << s.error().message();
    network_[p.ID] = chain.network.Name;
    return p;
  }
  store::BGPLSPeer Read(const std::string& id) {
    auto p = store_->GetBGPLSPeer(bg, id);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : store::BGPLSPeer{};
  }
  bool WaitState(const std::string& id, const std::string& state, std::chrono::milliseconds limit = 60s) {
    return Eventually([&] { return Read(id).State == state; }, limit);
  }
  std::vector<bus::BGPLSObjectBatch> Batches(const store::BGPLSPeer& p) {
    std::vector<bus::BGPLSObjectBatch> out;
    for (const auto& [subject, data] : rec.With("lantix.bgpls.rib.")) {
      auto b = bus::DecodeJSON<bus::BGPLSObjectBatch>(data);
      EXPECT_TRUE(b) << b.error().message();
      if (b && b->PeerID == p.ID) {
        EXPECT_EQ(subject, bus::BGPLSRIBSubject(network_[p.ID], 65030, "127.0.0.1"));
        out.push_back(*b);
      }
    }
    return out;
  }
  static bool EndedAfterObjects(const std::vector<bus::BGPLSObjectBatch>& bs) {
    size_t end = bs.size();
    for (size_t i = 0; i < bs.size(); ++i) {
      if (bs[i].SessionEnded) end = i;
    }
    if (end == bs.size() || !bs[end].Objects.empty()) return false;
    for (size_t i = end + 1; i < bs.size(); ++i) {
      if (!bs[i].DumpComplete || !bs[i].Objects.empty()) return false;
    }
    return true;
  }
  std::map<std::string, std::string> network_;  // peer ID -> network name
};

// A dump with End-of-RIB: objects within the budget, the latch, the complete marker
// behind the objects, republished until the completion is recorded, and the ending
// after the peer's Cease.
TEST_F(BGPLSSpeakerTest, DumpWithEndOfRIBBudgetAndPeerCease) {
  std::atomic<bool> finish{false};
  ScriptedPeer sp([&](PeerConn& c) {
    if (!c.Handshake(65040, 90)) return;
    c.Send(LSUpdate({NodeNLRI(1), NodeNLRI(2)}));
    c.Send(LSUpdate({NodeNLRI(3)}));              // over the budget of 2: dropped
    c.Send(LSUpdate({NodeNLRI(1)}, "renamed"));   // announced again: passes
    c.Send(LSWithdraw({NodeNLRI(2)}));            // frees one key
    c.Send(LSUpdate({NodeNLRI(4)}));              // fits again
    c.Send(LSEndOfRIB());
    c.Send(LSEndOfRIB());  // a second End-of-RIB yields no second marker
    Eventually([&] { return finish.load(); }, 20s);
    c.Send(Notification(6, 4));
  });
  auto peer = Peer(sp.Port(), [](store::BGPLSPeer& p) { p.MaxBGPLSNLRI = 2; });
  StartServer({}, FastOptions());
  ASSERT_TRUE(WaitState(peer.ID, "established"));

  auto complete_count = [&] {
    int n = 0;
    for (const auto& b : Batches(peer)) n += b.DumpComplete ? 1 : 0;
    return n;
  };
  // Unacknowledged, the marker is republished on the publisher's tick.
  ASSERT_TRUE(rec.WaitFor([&] { return complete_count() >= 3; }, 60s));
  auto batches = Batches(peer);
  ASSERT_GE(batches.size(), 6u);
  EXPECT_EQ(batches[0].Objects.size(), 2u);
  EXPECT_FALSE(batches[0].Exceeded);
  EXPECT_EQ(batches[0].Type, "bgpls.rib.update");
  EXPECT_EQ(batches[0].RouterIP, "127.0.0.1");
  EXPECT_TRUE(batches[0].TargetID.empty());
  // The dropped object leaves a batch without objects that carries the latch.
  EXPECT_TRUE(batches[1].Objects.empty());
  EXPECT_TRUE(batches[1].Exceeded);
  EXPECT_EQ(batches[1].RefusalReason, "budget");
  ASSERT_EQ(batches[2].Objects.size(), 1u);
  EXPECT_EQ(batches[2].Objects[0].NodeName.value_or(""), "renamed");
  ASSERT_EQ(batches[3].Objects.size(), 1u);
  EXPECT_TRUE(batches[3].Objects[0].IsWithdrawn);
  ASSERT_EQ(batches[4].Objects.size(), 1u);
  EXPECT_FALSE(batches[4].Objects[0].IsWithdrawn);
  EXPECT_TRUE(batches[5].DumpComplete);
  EXPECT_FALSE(batches[5].DumpTimedOut);
  EXPECT_TRUE(batches[5].Exceeded);
  EXPECT_EQ(batches[5].RefusalReason, "budget");
  for (const auto& b : batches) EXPECT_EQ(b.SessionStart, batches[0].SessionStart);
  EXPECT_TRUE(Eventually([&] {
    auto p = Read(peer.ID);
    return p.BGPLSExceeded && p.BGPLSRefusalReason == "budget";
  }));

  // The engine records the completion: republishing stops.
  store::BGPLSBatchApply ack;
  ack.Reporter.PeerID = peer.ID;
  ack.Reporter.SessionStart = batches[0].SessionStart;
  ack.SessionStart = batches[0].SessionStart;
  ack.Completion = true;
  ack.CompletionAF = "link-state";
  auto applied = store_->ApplyBGPLSBatch(bg, ack);
  ASSERT_TRUE(applied) << applied.error().message();
  std::this_thread::sleep_for(300ms);  // let a republish in flight land
  int settled = complete_count();
  std::this_thread::sleep_for(500ms);  // five publisher ticks
  EXPECT_EQ(complete_count(), settled);

  finish = true;
  ASSERT_TRUE(Eventually([&] { return Read(peer.ID).State == "error"; }, 60s));
  auto p = Read(peer.ID);
  EXPECT_EQ(p.LastError, "session ended: peer sent NOTIFICATION 6/4");
  EXPECT_EQ(p.ConsecutiveFailures, 1);
  ASSERT_TRUE(rec.WaitFor([&] { return !Batches(peer).empty() && Batches(peer).back().SessionEnded; }));
  auto last = Batches(peer).back();
  EXPECT_TRUE(last.Objects.empty());
  ASSERT_TRUE(Eventually([&] { return sp.Sessions().size() == 1; }));
  EXPECT_EQ(sp.Notifications(), std::vector<std::string>{});  // a Cease is never answered

  // What the speaker sent first: a 43-byte OPEN for BGP-LS with the four-octet AS.
  auto sessions = sp.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_FALSE(sessions[0].empty());
  auto open = bgp::ParseOpen(sessions[0][0].body);
  ASSERT_TRUE(open);
  EXPECT_EQ(sessions[0][0].body.size() + 19, 43u);
  EXPECT_EQ(open->MyAS, 65030);
  EXPECT_EQ(open->FourByteASN, 65030u);
  EXPECT_EQ(open->HoldTime, 90);
  EXPECT_EQ(open->BGPID, (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(open->MPCaps, (std::vector<bgp::MultiprotoCapability>{{16388, 71}}));
}

// The ways a session attempt or an established session ends, each against its own
// scripted peer, all under one running server.
TEST_F(BGPLSSpeakerTest, NotificationsAndSessionErrors) {
  struct Case {
    std::string name;
    ScriptedPeer::Script script;
    std::string notification;  // what the speaker sends, "" for none
    std::string last_error;    // a prefix of the stored last error
    std::function<void(store::BGPLSPeer&)> adjust;
  };
  auto established_then = [](Bytes b) {
    return [b](PeerConn& c) {
      if (c.Handshake(65040, 90)) c.Send(b);
    };
  };
  Bytes short_len = Keepalive();
  short_len[17] = 18;
  Bytes bad_update = BGPMessage(2, Hex("00 05 01 02"));
  std::vector<Case> cases = {
      {"wrong peer AS", [](PeerConn& c) { c.Handshake(65099, 90); }, "2/2",
       "open-validate: peer reports AS 65099, configured remote AS 65040", {}},
      {"hold time 2", [](PeerConn& c) { c.Handshake(65040, 2); }, "2/6", "open-validate: peer hold time 2 unacceptable", {}},
      {"KEEPALIVE instead of OPEN",
       [](PeerConn& c) {
         if (c.ReadType(1)) c.Send(Keepalive());
       },
       "5/0", "open-recv: expected OPEN, got message type 4", {}},
      {"NOTIFICATION instead of OPEN",
       [](PeerConn& c) {
         if (c.ReadType(1)) c.Send(Notification(2, 2));
       },
       "", "open-recv: peer sent NOTIFICATION 2/2", {}},
      {"hold timer expiry", [](PeerConn& c) { c.Handshake(65040, 3); }, "4/0", "session ended: hold timer expired", {}},
      {"bad length", established_then(short_len), "", "session ended: bad BGP message length 18", {}},
      {"unreadable UPDATE", established_then(bad_update), "3/0", "session ended: update parse: ", {}},
      {"unknown type", established_then(BGPMessage(7, {})), "1/3", "session ended: unknown BGP message type 7", {}},
      {"OPEN in Established", established_then(PeerOpen(65040, 90)), "5/0",
       "session ended: unexpected OPEN in Established", {}},
      {"four-octet AS above 65535",
       [](PeerConn& c) {
         if (c.Handshake(4200000001, 90)) c.Send(Notification(6, 4));
       },
       "", "session ended: peer sent NOTIFICATION 6/4", [](store::BGPLSPeer& p) { p.RemoteAS = 4200000001; }},
  };
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<store::BGPLSPeer> records;
  for (auto& c : cases) {
    peers.push_back(std::make_unique<ScriptedPeer>(c.script));
    records.push_back(Peer(peers.back()->Port(), c.adjust));
  }
  StartServer({}, FastOptions());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(Eventually([&] { return Read(records[i].ID).State == "error"; }, 60s));
    auto p = Read(records[i].ID);
    EXPECT_EQ(p.LastError.rfind(cases[i].last_error, 0), 0u) << p.LastError;
    EXPECT_EQ(p.ConsecutiveFailures, 1);
    EXPECT_TRUE(Eventually([&] { return !peers[i]->Sessions().empty(); }, 60s));
    std::vector<std::string> want;
    if (!cases[i].notification.empty()) want.push_back(cases[i].notification);
    EXPECT_EQ(peers[i]->Notifications(), want);
    EXPECT_EQ(peers[i]->Connections(), 1);
  }
}

// No End-of-RIB: the dump completes after the quiet period, marked as timed out; a peer
// without the link-state family is still established. Shutdown sends Cease 6/2 and
// leaves the peers idle.
TEST_F(BGPLSSpeakerTest, QuietCompletionAndShutdown) {
  ScriptedPeer quiet([](PeerConn& c) {
    if (c.Handshake(65040, 90)) c.Send(LSUpdate({NodeNLRI(1)}));
  });
  ScriptedPeer no_ls([](PeerConn& c) { c.Handshake(65040, 0, false); });
  auto qp = Peer(quiet.Port());
  auto np = Peer(no_ls.Port(), [](store::BGPLSPeer& p) { p.HoldTime = 0; });
  StartServer({}, FastOptions());
  ASSERT_TRUE(WaitState(qp.ID, "established"));
  ASSERT_TRUE(WaitState(np.ID, "established"));
  for (const auto* p : {&qp, &np}) {
    ASSERT_TRUE(rec.WaitFor([&] {
      for (const auto& b : Batches(*p)) {
        if (b.DumpComplete) return true;
      }
      return false;
    }));
    auto batches = Batches(*p);
    size_t first_marker = 0;
    while (!batches[first_marker].DumpComplete) ++first_marker;
    EXPECT_TRUE(batches[first_marker].DumpTimedOut);
    EXPECT_EQ(first_marker, p == &qp ? 1u : 0u);
  }
  EXPECT_EQ(LogLines({"BGP-LS peer did not advertise AFI 16388/SAFI 71"}).size(), 1u);
  EXPECT_GE(LogLines({"BGP-LS dump completion inferred from quiet"}).size(), 2u);

  StopServer();
  for (const auto* p : {&qp, &np}) {
    auto rec_p = Read(p->ID);
    EXPECT_EQ(rec_p.State, "idle");
    EXPECT_EQ(rec_p.LastError, "");
    EXPECT_EQ(rec_p.ConsecutiveFailures, 0);
  }
  ASSERT_TRUE(Eventually([&] { return !quiet.Sessions().empty() && !no_ls.Sessions().empty(); }));
  EXPECT_EQ(quiet.Notifications(), std::vector<std::string>{"6/2"});
  EXPECT_EQ(no_ls.Notifications(), std::vector<std::string>{"6/2"});
  // Hold time 0: no KEEPALIVE after the one of OpenConfirm.
  int keepalives = 0;
  auto no_ls_sessions = no_ls.Sessions();
  for (const auto& m : no_ls_sessions[0]) keepalives += m.type == 4 ? 1 : 0;
  EXPECT_EQ(keepalives, 1);
  // The session-end marker follows every batch of the session; only the last retry of
  // the still unacknowledged dump-complete marker may come after it.
  ASSERT_TRUE(rec.WaitFor([&] { return EndedAfterObjects(Batches(qp)); }));
}

// The dialer follows the peer table: a new peer is dialled, a rename keeps the session,
// a changed hold time restarts it, a readiness instant after its start restarts it, and
// a disabled peer ends idle.
TEST_F(BGPLSSpeakerTest, DialerFollowsThePeerTable) {
  auto script = [](PeerConn& c) { c.Handshake(65040, 90); };
  ScriptedPeer sp(script);
  StartServer({}, FastOptions());
  auto peer = Peer(sp.Port());
  ASSERT_TRUE(WaitState(peer.ID, "established"));
  EXPECT_EQ(sp.Connections(), 1);

  auto p = Read(peer.ID);
  p.Name = Unique("renamed");
  p.Description = "changed";
  ASSERT_TRUE(store_->UpdateBGPLSPeer(bg, p));
  std::this_thread::sleep_for(600ms);  // three reconcile ticks
  EXPECT_EQ(sp.Connections(), 1);
  EXPECT_EQ(Read(peer.ID).State, "established");

  p.HoldTime = 60;
  ASSERT_TRUE(store_->UpdateBGPLSPeer(bg, p));
  ASSERT_TRUE(Eventually([&] { return sp.Connections() == 2; }));
  ASSERT_TRUE(WaitState(peer.ID, "established"));

  // The readiness event as the server's bus handler receives it (published on the
  // shared subject it would restart the runners of every test running beside this one).
  bus::BGPLSIngestReadyEvent ev;
  ev.ReadyAt = Now().time_since_epoch().count();
  static_cast<serverImpl*>(srv_.get())->handleBGPLSIngestReady(bus::EncodeJSON(ev));
  ASSERT_TRUE(Eventually([&] { return sp.Connections() == 3; }));
  ASSERT_TRUE(WaitState(peer.ID, "established"));
  EXPECT_EQ(LogLines({"refreshing BGP-LS peer sessions that predate the engine subscription"}).size(), 1u);

  ASSERT_TRUE(store_->SetBGPLSPeerEnabled(bg, peer.ID, false));
  ASSERT_TRUE(WaitState(peer.ID, "idle"));
  // Every ended session was closed with a Cease by the speaker.
  ASSERT_TRUE(Eventually([&] { return sp.Sessions().size() == 3; }));
  EXPECT_EQ(sp.Notifications(), (std::vector<std::string>{"6/2", "6/2", "6/2"}));
  EXPECT_EQ(sp.Connections(), 3);
}

// A full lane drops the batch and latches "objects dropped in transit"; the dump-complete
// marker that found no room is kept and published by the completion retry once the
// lane has drained, carrying the latch.
TEST_F(BGPLSSpeakerTest, FullLaneLatchesAndTheMarkerStillGoesOut) {
  LANTIX_REQUIRE_NATS(url);
  auto mb = bus::nats::Connect(bg, url, "");
  ASSERT_TRUE(mb) << mb.error().message();
  auto peer = Peer(1);
  Options o = FastOptions();
  serverImpl srv({}, *store_, **mb, nullptr, store::postgres::testing::CaptureLogger(slog_), o);
  const int64_t start = Now().time_since_epoch().count();
  store::BGPLSReporter rep;
  rep.PeerID = peer.ID;
  rep.SessionStart = start;
  ASSERT_TRUE(store_->SetBGPLSRefusal(bg, rep, false, ""));
  bgplsPeerSession in(srv, peer, network_[peer.ID], 65030, start, 1, true);

  auto body = [](const Bytes& m) { return std::vector<uint8_t>(m.begin() + 19, m.end()); };
  ASSERT_TRUE(in.handleUpdate(bg, body(LSUpdate({NodeNLRI(1)})), true));
  ASSERT_TRUE(in.handleUpdate(bg, body(LSUpdate({NodeNLRI(2)})), true));  // no room: dropped
  EXPECT_EQ(in.refusal(), (std::pair<bool, std::string>{true, "objects dropped in transit"}));
  EXPECT_EQ(srv.Counters().batches_dropped, 1u);
  ASSERT_TRUE(in.handleUpdate(bg, body(LSEndOfRIB()), true));  // the marker misses its 50 ms
  EXPECT_EQ(LogLines({"BGP-LS End-of-RIB marker missed its bounded lane enqueue"}).size(), 1u);
  // An unreadable UPDATE is an error for the session to answer.
  auto bad = in.handleUpdate(bg, std::vector<uint8_t>{0, 5, 1}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("update parse: ", 0), 0u);

  auto [child, cancel] = Context::WithCancel(bg);
  std::thread pub([&in, child = child, this] { in.publisher(bg, child); });
  ASSERT_TRUE(rec.WaitFor([&] {
    auto bs = Batches(peer);
    return bs.size() >= 2 && bs[1].DumpComplete;
  }));
  auto bs = Batches(peer);
  ASSERT_EQ(bs[0].Objects.size(), 1u);
  EXPECT_FALSE(bs[0].Exceeded);
  EXPECT_TRUE(bs[1].Objects.empty());
  EXPECT_TRUE(bs[1].Exceeded);
  EXPECT_EQ(bs[1].RefusalReason, "objects dropped in transit");
  EXPECT_TRUE(Eventually([&] {
    auto p = Read(peer.ID);
    return p.BGPLSExceeded && p.BGPLSRefusalReason == "objects dropped in transit";
  }));
  cancel();
  in.lane().Close();
  pub.join();
  (*mb)->Close();
}

}  // namespace
}  // namespace lantix::bmpserver
