// The BGP-LS speaker against real BGP daemons on loopback addresses: exabgp as a
// passive BGP-LS peer that answers with End-of-RIB at once, and gobgpd relaying the
// UPDATE of a scripted BGP-LS speaker (no End-of-RIB: the quiet path) and refusing a
// session from the wrong AS. The BGP-LS content is synthetic (built by the test from
// the codec's NLRI and attribute tables); the daemons and the sessions are real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/bgp/testwire.h"
#include "internal/bmpserver/server_test_support.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"
#include "internal/testutil/testutil.h"

// Runs the speaker end to end against two daemon processes, each configured through a file in a
// temporary directory. The daemons must be listening and the scripted feeder must have sent its
// routes before the server starts, because a failed first dial is not repeated within the test.
// The outcome is then read from two places: the batches recorded from the bus, whose order
// matters, and the state row of each peer in the store. The daemons and the feeder are locals of
// the test, so their destructors end them on every way out.
extern char** environ;

namespace lantix::bmpserver {
namespace {

using namespace std::chrono_literals;
using namespace bgp::testwire;
using testing::Eventually;

// A free TCP port on a loopback address.
int FreePort(const std::string& addr) { return testutil::FreeLoopbackPort(addr); }

// A daemon this test started; stopped by its own process ID.
class Daemon {
 public:
  // Takes argv by value because posix_spawnp wants mutable char pointers, which here point into
  // these strings. A failed spawn leaves pid_ at -1, which the destructor and Running treat as no
  // process.
  Daemon(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    // Pointers are collected only once envs is complete: a later push_back could reallocate the
    // vector and leave the earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Order matters here: stdout is opened on the log first, then stderr is duplicated from it.
    // The other way round, stderr would go to the stdout inherited from the test.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    // Needed before the kill: a pid of -1 would signal every process the test may signal, not just
    // one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Polls 50 times at 100 ms, so the daemon has about 5 seconds to end by itself before SIGKILL.
    // The waits also reap the child, so no zombie is left.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // With WNOHANG, waitpid gives 0 only while the child exists and has not ended; an ended child
  // gives its pid or -1, both of which read as not running.
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A completed connect is the proof of a listener; the connection is closed at once without a BGP
// message.
bool Listening(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// An unreadable file gives an empty string, so this can be streamed into a failed assertion as it
// is.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Only the last byte of the six-byte value depends on `system`, which makes LSNode(1) and
// LSNode(2) two distinct objects. The outer type 1 is what the test later expects as NLRIType.
Bytes LSNode(uint8_t system) {
  Bytes desc = Cat({TLV(512, U32(65031)), TLV(513, U32(7)), TLV(515, Bytes{0, 0, 0, 0, 0, system})});
  return TLV(1, Cat({Bytes{2}, Hex("00 00 00 00 00 00 00 00"), TLV(256, desc)}));
}

// The name travels in the attribute and not in the NLRI, so a NodeName seen on the bus shows that
// gobgpd relayed both parts.
Bytes LSNodeUpdate(uint8_t system, const std::string& name) {
  Bytes mp = Cat({U16(16388), Bytes{71, 4}, Hex("7f 00 00 1f"), Bytes{0}, LSNode(system)});
  Bytes attrs = Cat({Attr(0x40, 1, {0}), Attr(0x40, 2, Cat({Bytes{2, 1}, U32(65031)})), Attr(0x90, 14, mp, true),
                     Attr(0x80, 29, TLV(1026, Bytes(name.begin(), name.end())))});
  return BGPMessage(2, UpdateBody({}, attrs, {}));
}

// A scripted BGP-LS speaker that feeds gobgpd: connects from `source`, opens a
// session as AS 65031 and sends two node objects and its End-of-RIB.
class Feeder {
 public:
  Feeder(const std::string& source, const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin_addr);
    // Binding comes before connect because gobgpd tells its neighbours apart by source address;
    // port 0 lets the kernel choose the port.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof(s)), 0);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &d.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&d), sizeof(d)) == 0;
  }
  ~Feeder() { ::close(fd_); }
  // Walks the BGP handshake in order: own OPEN, the peer's OPEN, own KEEPALIVE, the peer's
  // KEEPALIVE. Only then may UPDATEs follow.
  bool Run() {
    if (!connected_) return false;
    // The first capability carries the family: 0x4004 is 16388 and 0x47 is 71. The second carries
    // the AS number in four octets. Together they take 12 bytes.
    Bytes caps = Cat({Hex("01 04 40 04 00 47 41 04"), U32(65031)});
    // For 12 bytes of capabilities the optional parameters are 14 bytes long: a type byte, a
    // length byte of 12, then the capabilities.
    Bytes open = Cat({Bytes{4}, U16(65031), U16(90), Hex("7f 00 00 1f"),
                      Bytes{static_cast<uint8_t>(caps.size() + 2), 2, static_cast<uint8_t>(caps.size())}, caps});
    Send(BGPMessage(1, open));
    bool got_open = false, got_keepalive = false;
    auto end = std::chrono::steady_clock::now() + 20s;
    // The 20-second limit is tested between messages only; a wait inside ReadType has its own
    // 20-second poll.
    while (!(got_open && got_keepalive) && std::chrono::steady_clock::now() < end) {
      auto t = ReadType();
      if (!t) return false;
      if (*t == 1) {
        got_open = true;
        Send(BGPMessage(4, {}));
      } else if (*t == 4) {
        // A KEEPALIVE counts only after the peer's OPEN.
        got_keepalive = got_open;
      } else if (*t == 3) {
        // Type 3 is a NOTIFICATION: the peer refused the session.
        return false;
      }
    }
    Send(LSNodeUpdate(1, "feeder-r1"));
    Send(LSNodeUpdate(2, "feeder-r2"));
    // An unreachable attribute that names the family and withdraws nothing is the End-of-RIB of
    // that family. It ends the feeder's dump towards gobgpd.
    Send(BGPMessage(2, UpdateBody({}, Attr(0x80, 15, Cat({U16(16388), Bytes{71}})), {})));
    // False when the time limit ended the loop before the KEEPALIVE came.
    return got_keepalive;
  }

 private:
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test. The next read shows the failure.
  void Send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  std::optional<uint8_t> ReadType() {
    // Bytes 16 and 17 hold the big-endian length, header included. They are looked at only once 19
    // bytes are buffered, thanks to the short circuit.
    while (buf_.size() < 19 || buf_.size() < static_cast<size_t>(buf_[16] << 8 | buf_[17])) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return std::nullopt;
      uint8_t tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
    size_t len = buf_[16] << 8 | buf_[17];
    uint8_t t = buf_[18];
    // Removes one message and keeps the rest: if a 43-byte OPEN and a 19-byte KEEPALIVE arrive in
    // one read of 62 bytes, 19 stay for the next call.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
    return t;
  }
  int fd_ = -1;
  bool connected_ = false;
  Bytes buf_;
};

class BGPLSSpeakerDaemonsTest : public testing::ServerTest {};

TEST_F(BGPLSSpeakerDaemonsTest, ExabgpCompletesAndGobgpdRelaysQuietly) {
  for (const char* bin : {"/usr/sbin/exabgp", "/usr/bin/gobgpd"}) {
    if (access(bin, X_OK) != 0) {
      LANTIX_MISSING_PEER() << bin << " is missing";
    }
  }
  namespace fs = std::filesystem;
  // The process ID in the name keeps concurrent test processes out of each other's files.
  const std::string dir = fs::temp_directory_path() / fmt::format("lantix-speaker-{}", getpid());
  fs::create_directories(dir);

  // exabgp: passive on 127.0.0.41 for the speaker at 127.0.0.42.
  const int exa_port = FreePort("127.0.0.41");
  {
    std::ofstream f(dir + "/exabgp.conf");
    // The AS numbers and addresses mirror the store's peer record below: its LocalAS is this
    // peer-as, its RemoteAS this local-as, its SourceAddress this neighbor.
    f << "neighbor 127.0.0.42 {\n  router-id 198.18.0.41;\n  local-address 127.0.0.41;\n  local-as 65040;\n"
         "  peer-as 65030;\n  passive;\n  listen "
      << exa_port << ";\n  family {\n    bgp-ls bgp-ls;\n  }\n}\n";
  }
  Daemon exabgp({"exabgp", dir + "/exabgp.conf"},
                {"exabgp.daemon.user=root", "exabgp.daemon.drop=false", "exabgp.log.destination=" + dir + "/exabgp.log"},
                dir + "/exabgp.out");
  // gobgpd on 127.0.0.13: the speaker at 127.0.0.42 and 127.0.0.43 (both AS 65030),
  // and the scripted feeder at 127.0.0.31 (AS 65031).
  const int gob_port = FreePort("127.0.0.13");
  const int api_port = FreePort("127.0.0.1");
  {
    std::ofstream f(dir + "/gobgpd.toml");
    f << fmt::format("[global.config]\n  as = 65010\n  router-id = \"198.18.0.13\"\n  port = {}\n"
                     "  local-address-list = [\"127.0.0.13\"]\n",
                     gob_port);
    for (auto [addr, as] : {std::pair{"127.0.0.42", 65030}, {"127.0.0.43", 65030}, {"127.0.0.31", 65031}}) {
      f << fmt::format("[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"{}\"\n    peer-as = {}\n"
                       "  [neighbors.transport.config]\n    passive-mode = true\n"
                       "  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n      afi-safi-name = \"ls\"\n",
                       addr, as);
    }
  }
  Daemon gobgpd({"gobgpd", "-f", dir + "/gobgpd.toml", "--api-hosts", fmt::format("127.0.0.1:{}", api_port)}, {},
                dir + "/gobgpd.out");
  ASSERT_TRUE(Eventually([&] { return Listening("127.0.0.41", exa_port); }, 60s)) << ReadText(dir + "/exabgp.out");
  ASSERT_TRUE(Eventually([&] { return Listening("127.0.0.13", gob_port); }, 60s)) << ReadText(dir + "/gobgpd.out");
  // Stays in scope until the test ends: closing its connection would make gobgpd withdraw the two
  // nodes.
  Feeder feeder("127.0.0.31", "127.0.0.13", gob_port);
  ASSERT_TRUE(feeder.Run()) << ReadText(dir + "/gobgpd.out");

  auto chain = MakeChain(65030);
  auto other = MakeChain(65031);  // a peer address is unique within its AS
  auto peer = [&](const std::string& name, const std::string& addr, int port, int64_t remote, int64_t local,
                  const std::string& source) {
    store::BGPLSPeer p;
    p.ASID = local == 65030 ? chain.as.ID : other.as.ID;
    p.Name = Unique(name);
    p.PeerAddress = addr;
    p.PeerPort = port;
    p.RemoteAS = remote;
    p.LocalAS = local;
    p.SourceAddress = source;
    p.HoldTime = 90;
    p.Enabled = true;
    auto s = store_->CreateBGPLSPeer(bg, p);
    EXPECT_TRUE(s) << s.error().message();
    return p;
  };
  auto exa = peer("exabgp", "127.0.0.41", exa_port, 65040, 65030, "127.0.0.42");
  auto gob = peer("gobgpd", "127.0.0.13", gob_port, 65010, 65030, "127.0.0.42");
  auto wrong = peer("gobgpd-wrong-as", "127.0.0.13", gob_port, 65010, 65031, "127.0.0.43");

  Options o;
  o.speaker.reconcile = 200ms;
  // Longer than the test, so each peer gets a single attempt and the refused one keeps its error
  // state for the check.
  o.speaker.backoff_initial = 3600s;
  // Checked every 100 ms, so completion is inferred roughly 1.5 to 1.6 seconds after the last
  // object.
  o.speaker.quiet = 1500ms;
  o.speaker.quiet_check = 100ms;
  o.speaker.publisher_tick = 200ms;
  StartServer({}, o);

  // Keeps the recorded order, on which the index comparisons below rely, and filters by peer ID as
  // well as by subject.
  auto batches = [&](const store::BGPLSPeer& p) {
    std::vector<bus::BGPLSObjectBatch> out;
    for (const auto& [subject, data] : rec.With(bus::BGPLSRIBSubject(chain.network.Name, 65030, p.PeerAddress))) {
      auto b = bus::DecodeJSON<bus::BGPLSObjectBatch>(data);
      if (b && b->PeerID == p.ID) out.push_back(*b);
    }
    return out;
  };
  // Returns a position rather than a batch, since the batches before it make up the dump. A retry
  // can add further markers, so the first one counts.
  auto first_marker = [&](const store::BGPLSPeer& p) -> std::optional<size_t> {
    auto bs = batches(p);
    for (size_t i = 0; i < bs.size(); ++i) {
      if (bs[i].DumpComplete) return i;
    }
    return std::nullopt;
  };
  // A failed lookup gives an empty record, so a comparison fails instead of dereferencing an
  // error.
  auto state = [&](const std::string& id) {
    auto p = store_->GetBGPLSPeer(bg, id);
    return p ? *p : store::BGPLSPeer{};
  };

  // exabgp: established, its End-of-RIB completes the dump explicitly.
  ASSERT_TRUE(rec.WaitFor([&] { return first_marker(exa).has_value(); }, 60s))
      << state(exa.ID).State << " " << state(exa.ID).LastError << "\n" << ReadText(dir + "/exabgp.out");
  {
    auto bs = batches(exa);
    auto& m = bs[*first_marker(exa)];
    EXPECT_FALSE(m.DumpTimedOut);
    EXPECT_FALSE(m.Exceeded);
    EXPECT_EQ(state(exa.ID).State, "established");
  }

  // gobgpd: the feeder's two objects, relayed, then completion inferred from quiet.
  ASSERT_TRUE(rec.WaitFor([&] { return first_marker(gob).has_value(); }, 60s))
      << state(gob.ID).State << " " << state(gob.ID).LastError << "\n" << ReadText(dir + "/gobgpd.out");
  {
    auto bs = batches(gob);
    size_t at = *first_marker(gob);
    EXPECT_TRUE(bs[at].DumpTimedOut);
    // A set, because an object announced twice must not fail the comparison.
    std::set<std::string> names;
    for (size_t i = 0; i < at; ++i) {
      for (const auto& obj : bs[i].Objects) {
        EXPECT_EQ(obj.NLRIType, 1);
        EXPECT_FALSE(obj.IsWithdrawn);
        names.insert(obj.NodeName.value_or(""));
      }
    }
    EXPECT_EQ(names, (std::set<std::string>{"feeder-r1", "feeder-r2"}));
    EXPECT_EQ(state(gob.ID).State, "established");
  }

  // gobgpd refuses the session from AS 65031 where it expects 65030: Bad Peer AS.
  ASSERT_TRUE(Eventually([&] { return state(wrong.ID).State == "error"; }, 60s)) << state(wrong.ID).State;
  // gobgpd writes its OPEN as soon as the connection is up, so its refusal of ours
  // arrives while the speaker waits for the KEEPALIVE.
  EXPECT_EQ(state(wrong.ID).LastError, "confirm-recv: peer sent NOTIFICATION 2/2");

  StopServer();
  // Runners write this state with a background context after they are cancelled, so it still
  // reaches the store.
  EXPECT_EQ(state(exa.ID).State, "idle");
  EXPECT_EQ(state(gob.ID).State, "idle");
  // The session-end marker comes after every object batch (the unacknowledged
  // dump-complete marker may be retried once more behind it).
  EXPECT_TRUE(rec.WaitFor([&] {
    auto bs = batches(gob);
    // The batch count stands for "no end marker yet". With objects, dump-complete, session-ended,
    // dump-complete, end is 2 and only index 3 follows, which passes; an object batch at index 3
    // would fail.
    size_t end = bs.size();
    for (size_t i = 0; i < bs.size(); ++i) {
      if (bs[i].SessionEnded) end = i;
    }
    if (end == bs.size()) return false;
    for (size_t i = end + 1; i < bs.size(); ++i) {
      if (!bs[i].DumpComplete) return false;
    }
    return true;
  }));
  // Shows that the sessions ended by the server's stop and not by a daemon's crash.
  EXPECT_TRUE(exabgp.Running());
  EXPECT_TRUE(gobgpd.Running());
  // The error_code overload keeps a failed clean-up from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace lantix::bmpserver
