// Packet I/O checks that need no privilege: the throttle, the receive filters and the
// refusals that come before any socket is opened; and, run without CAP_NET_RAW, the
// privilege errors.
#include "internal/collector/wire/packetio.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "internal/collector/wire/packetio_isis.h"
#include "internal/collector/wire/packetio_test_support.h"
#include "internal/collector/wire/packetio_v6.h"

namespace lantix::collector::wire {
namespace {

using namespace std::chrono_literals;
using testing::BuildEthernet;
using testing::BuildIPv4;
using testing::IP;
using testing::Pattern;

// The throttle and the IPv4 filter take the time as an argument, so the tests move a made-up clock
// forward from this point and never sleep.
const Time kT0 = Time{} + 5000s;

TEST(WarnThrottle, OnePerSourcePerMinuteWithTheRefusedCount) {
  WarnThrottle t;
  struct Step {
    const char* key;
    std::chrono::seconds at;
    bool allowed;
    int64_t suppressed;
  } steps[] = {
      {"198.18.0.2", 0s, true, 0},
      {"198.18.0.2", 10s, false, 0},
      {"198.18.0.3", 10s, true, 0},  // another source has its own window
      {"198.18.0.2", 30s, false, 0},
      {"198.18.0.2", 61s, true, 2},
      {"198.18.0.3", 69s, false, 0},
      {"198.18.0.3", 70s, true, 1},
      {"198.18.0.2", 121s, true, 0},
  };
  // The steps share one throttle, so their order matters: a row added in the middle can change the
  // results expected after it.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()));
    auto v = t.Allow(s.key, kT0 + s.at);
    EXPECT_EQ(v.allowed, s.allowed);
    EXPECT_EQ(v.suppressed, s.suppressed);
  }
}

TEST(WarnThrottle, ForgetsOldSourcesOnlyWhenFull) {
  WarnThrottle t;
  for (size_t i = 0; i < WarnThrottle::kMaxKeys; ++i) t.Allow("k" + std::to_string(i), kT0);
  EXPECT_EQ(t.Keys(), WarnThrottle::kMaxKeys);
  // Within the window nothing can be forgotten: the map grows past the mark ...
  t.Allow("recent", kT0 + 1s);
  EXPECT_EQ(t.Keys(), WarnThrottle::kMaxKeys + 1);
  // ... and once the window has passed, the stale keys go.
  t.Allow("late", kT0 + 62s);
  // The numbered keys are now 62 s old and "recent" is 61 s old, so all of them are past the
  // window and only "late" is left.
  EXPECT_EQ(t.Keys(), 1u);
  // The refusal shows that the call which cleared the map also recorded its own key.
  EXPECT_FALSE(t.Allow("late", kT0 + 63s).allowed);
}

TEST(ReceiveFilters, OSPFv2) {
  const IPAddr local = IP("198.18.0.1");
  auto frame = [](const char* src, uint8_t proto, size_t len) {
    return BuildEthernet(BuildIPv4(IP(src), IP("224.0.0.5"), proto, Pattern(len)));
  };
  // The lengths 24 and 23 sit on either side of the 24-byte OSPFv2 header.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool kept;
  } cases[] = {
      {"from the router", frame("198.18.0.2", 89, 44), true},
      {"exactly a header", frame("198.18.0.2", 89, 24), true},
      {"own packet", frame("198.18.0.1", 89, 44), false},
      {"shorter than a header", frame("198.18.0.2", 89, 23), false},
      {"another protocol", frame("198.18.0.2", 17, 44), false},
      {"not IP", BuildEthernet(Pattern(44), 0x0806), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A frame has to pass two stages, and the second runs only if the first gave a datagram. A
    // failing row therefore does not tell which stage decided.
    auto d = IPv4Datagram(Packet(kLinkTypeEthernet, c.frame), nullptr, kT0);
    bool kept = d && OSPFv2Payload(*d, local).has_value();
    EXPECT_EQ(kept, c.kept);
  }
  // A fragment without a reassembler is dropped; with one it waits for its datagram.
  auto frag = BuildEthernet(BuildIPv4(IP("198.18.0.2"), local, 89, Pattern(48), 3,
                                      testing::Frag(0, true)));
  // Frag(0, true) sets the more-fragments bit at offset 0, so these 48 bytes cannot be a whole
  // datagram.
  EXPECT_FALSE(IPv4Datagram(Packet(kLinkTypeEthernet, frag), nullptr, kT0));
  Reassembler defrag;
  EXPECT_FALSE(IPv4Datagram(Packet(kLinkTypeEthernet, frag), &defrag, kT0));
  // An empty result looks the same for a dropped and a waiting fragment; the pending count tells
  // them apart.
  EXPECT_EQ(defrag.Pending(), 1u);
}

TEST(ReceiveFilters, OSPFv3) {
  const IPAddr local = IP("fe80::1");
  auto frame = [](const char* src, uint8_t next, size_t len) {
    // The fixed IPv6 header, big-endian: version 6 in byte 0, payload length in bytes 4 and 5,
    // next header in 6, hop limit in 7, source from 8 and destination from 24.
    std::vector<uint8_t> p(40);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(len >> 8);
    p[5] = static_cast<uint8_t>(len);
    p[6] = next;
    p[7] = 1;
    auto s = IPv6Form(IP(src));
    std::copy(s.begin(), s.end(), p.begin() + 8);
    auto d = IPv6Form(IP("ff02::5"));
    std::copy(d.begin(), d.end(), p.begin() + 24);
    auto body = Pattern(len);
    p.insert(p.end(), body.begin(), body.end());
    return BuildEthernet(p, 0x86dd);
  };
  // The OSPFv3 header has 16 bytes, hence the rows with 16 and 15. Next header 0 announces
  // hop-by-hop options instead of OSPF.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool kept;
  } cases[] = {
      {"from the router", frame("fe80::2", 89, 40), true},
      {"exactly a header", frame("fe80::2", 89, 16), true},
      {"own packet", frame("fe80::1", 89, 40), false},
      {"short", frame("fe80::2", 89, 15), false},
      {"extension header first", frame("fe80::2", 0, 40), false},
      {"IPv4", BuildEthernet(BuildIPv4(IP("198.18.0.2"), IP("224.0.0.5"), 89, Pattern(40))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OSPFv3Payload(Packet(kLinkTypeEthernet, c.frame), local).has_value(), c.kept);
  }
}

TEST(PacketIO, RefusesTheWrongAddressFamilyBeforeOpeningAnything) {
  auto rec = std::make_shared<testing::LineRecorder>();
  auto log = testing::RecordingLogger(rec);
  // The constructors run while the table is built, and error() relies on each of them having
  // failed. The mapped address is reported in its unmapped form, 198.18.0.1.
  struct Case {
    const char* name;
    Error err;
    const char* message;
  } cases[] = {
      {"v2 with IPv6", NewPacketIO("lo", IP("fe80::1"), log).error(),
       "OSPFv2 PacketIO requires IPv4 address, got fe80::1"},
      {"v3 with IPv4", NewPacketIOV6("lo", IP("198.18.0.1"), log).error(),
       "OSPFv3 PacketIOV6 requires IPv6 address, got 198.18.0.1"},
      {"v3 with mapped IPv4", NewPacketIOV6("lo", IP("::ffff:198.18.0.1"), log).error(),
       "OSPFv3 PacketIOV6 requires IPv6 address, got 198.18.0.1"},
      {"v3 on a missing interface", NewPacketIOV6("lxcio-none0", IP("fe80::1"), log).error(),
       "lookup interface lxcio-none0: No such device"},
      {"isis local IPv6", NewPacketIOISIS("lo", IP("fd00::1"), IP("198.18.0.2"), log).error(),
       "IS-IS CLNS-over-GRE requires IPv4 underlay, got local fd00::1"},
      {"isis remote IPv6", NewPacketIOISIS("lo", IP("198.18.0.1"), IP("fd00::2"), log).error(),
       "IS-IS CLNS-over-GRE requires IPv4 underlay, got remote fd00::2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.message);
  }
  // The recorder takes debug lines too, so a constructor that got as far as "raw IPv6 send socket
  // opened" would show up here.
  EXPECT_TRUE(rec->Lines().empty());
}

// The errors of the three constructors on the loopback, as a process without
// CAP_NET_RAW meets them. As root, a child process gives up root first.
std::vector<std::string> UnprivilegedErrors() {
  // Runs either in this process or in the forked child, so it returns plain text that can cross a
  // pipe. An unexpected success becomes "opened" and fails the comparison later.
  auto run = [] {
    logging::Options o;
    o.writer = std::make_shared<testing::LineRecorder>();
    logging::Logger log(o);
    std::vector<std::string> out;
    auto a = NewPacketIO("lo", IP("127.0.0.1"), log);
    out.push_back(a ? "opened" : a.error().message());
    auto b = NewPacketIOV6("lo", IP("::1"), log);
    out.push_back(b ? "opened" : b.error().message());
    auto c = NewPacketIOISIS("lo", IP("127.0.0.1"), IP("127.0.0.2"), log);
    out.push_back(c ? "opened" : c.error().message());
    return out;
  };
  if (::geteuid() != 0) return run();
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  // Giving up root cannot be undone once all three user IDs have changed, so a child does it and
  // the test process keeps its rights for later tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: after the user change the process may no longer set its group IDs.
    // Moving every user ID away from 0 also clears the capabilities, CAP_NET_RAW among them.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string text;
    for (const auto& line : run()) text += line + "\n";
    if (::write(fds[1], text.data(), text.size()) < 0) _exit(3);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // The read returns 0 only when no write end is open any more, which is why the parent closes its
  // own copy before this loop.
  while (ssize_t n = ::read(fds[0], buf, sizeof buf)) {
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  // Relies on the newline that the child puts after every message. "a\nb\n" gives "a" with pos
  // moving to 2, then "b" with pos 4, which ends the loop.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TEST(PacketIO, WithoutPrivilegeTheSocketStepSaysWhatIsNeeded) {
  auto errs = UnprivilegedErrors();
  // Stops the test before the indexing below when the list is short, as after a failed pipe or a
  // child that could not drop its rights.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0],
            "open send socket: create raw socket: Operation not permitted (need root or CAP_NET_RAW)");
  EXPECT_EQ(errs[1],
            "open send socket: create raw IPv6 socket: Operation not permitted (need root or "
            "CAP_NET_RAW)");
  EXPECT_EQ(errs[2],
            "open send socket: create raw GRE socket: Operation not permitted (need root or "
            "CAP_NET_RAW)");
}

}  // namespace
}  // namespace lantix::collector::wire
