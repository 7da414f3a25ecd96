#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include "internal/bmpserver/server_impl.h"
#include "internal/metrics/bmp_metrics.h"
#include "internal/testutil/proc_stat.h"
#include "internal/bmpserver/server_test_support.h"

namespace lantix::bmpserver {
namespace {

using testing::Client;
using testing::Eventually;
using testing::ServerTest;
using namespace std::chrono_literals;

TEST(Admission, NormalizeIPAndAllowedBlocks) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.0.2.1:40000", "192.0.2.1"},        {"[::ffff:192.0.2.1]:40000", "192.0.2.1"},
      {"[2001:db8::1]:179", "2001:db8::1"},    {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeIP(c.remote), c.want) << c.remote;

  auto n = parseCIDR("127.0.0.0/8");
  ASSERT_TRUE(n);
  EXPECT_TRUE(netContains(*n, *ParseIPAddr("127.9.8.7")));
  EXPECT_FALSE(netContains(*n, *ParseIPAddr("128.0.0.1")));
  EXPECT_FALSE(netContains(*n, *ParseIPAddr("::1")));
  auto n6 = parseCIDR("2001:db8::/33");
  ASSERT_TRUE(n6);
  EXPECT_TRUE(netContains(*n6, *ParseIPAddr("2001:db8:7fff::1")));
  EXPECT_FALSE(netContains(*n6, *ParseIPAddr("2001:db8:8000::1")));
  for (const char* bad : {"127.0.0.1", "127.0.0.0/33", "::/129", "x/8", "10.0.0.0/"}) EXPECT_FALSE(parseCIDR(bad)) << bad;
}

class AdmissionTest : public ServerTest {};

// Unknown sources are refused, the per-address and total limits hold, and a slot
// freed by a closed session can be taken again.
TEST_F(AdmissionTest, SourcesAndConnectionLimits) {
  auto a = Target("127.0.0.2");
  auto b = Target("127.0.0.4");
  config::BMPConfig cfg;
  cfg.MaxConnections = 3;
  cfg.MaxConnectionsPerIP = 2;
  cfg.AllowedCIDRs = {"127.0.0.0/8", "not-a-cidr"};
  StartServer(cfg);
  EXPECT_EQ(LogLines({"ignoring invalid allowed CIDR", "not-a-cidr"}).size(), 1u);

  Client unknown("127.0.0.3", addr);
  EXPECT_TRUE(unknown.ClosedByServer());
  EXPECT_TRUE(Eventually([&] { return srv_->Counters().rejected == 1; }));
  EXPECT_EQ(LogLines({"rejected BMP connection: unknown source IP", "127.0.0.3"}).size(), 1u);

  Client a1("127.0.0.2", addr), a2("127.0.0.2", addr);
  ASSERT_TRUE(Eventually([&] { return srv_->Counters().sessions == 2; }));
  EXPECT_TRUE(Eventually([&] { return State(a.ID) == "connected"; }));
  Client a3("127.0.0.2", addr);  // third from one address
  EXPECT_TRUE(a3.ClosedByServer());
  Client b1("127.0.0.4", addr);  // another address: admitted, total now 3
  ASSERT_TRUE(Eventually([&] { return srv_->Counters().sessions == 3; }));
  Client b2("127.0.0.4", addr);  // total limit
  EXPECT_TRUE(b2.ClosedByServer());
  EXPECT_TRUE(Eventually([&] { return srv_->Counters().rejected == 3; }));
  EXPECT_EQ(LogLines({"rejected BMP connection: limit exceeded"}).size(), 2u);
  EXPECT_FALSE(a1.ClosedByServer(200ms));
  EXPECT_FALSE(b1.ClosedByServer(200ms));

  a1.Close();
  ASSERT_TRUE(Eventually([&] { return srv_->Counters().sessions == 2; }));
  Client a4("127.0.0.2", addr);
  ASSERT_TRUE(Eventually([&] { return srv_->Counters().sessions == 3; }));
  EXPECT_FALSE(a4.ClosedByServer(200ms));
  EXPECT_EQ(srv_->Counters().rejected, 3u);
  EXPECT_EQ(srv_->Counters().session_errors, 0u);  // closes by the peer are no errors

  auto took = StopServer();
  EXPECT_TRUE(run_result_) << run_result_.error().message();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(State(a.ID), "disconnected");
  EXPECT_EQ(State(b.ID), "disconnected");
  EXPECT_TRUE(a2.ClosedByServer());
}

// This process's CPU time in clock ticks, read from `stat_fd` (an open
// /proc/self/stat: no descriptor may be free when it is read).
long OwnCPUTicks(int stat_fd) {
  char buf[1024];
  ssize_t n = ::pread(stat_fd, buf, sizeof(buf), 0);
  return n > 0 ? testutil::CPUTicksFromStat(std::string_view(buf, static_cast<size_t>(n))) : -1;
}

// With no descriptor free, the connection that cannot be accepted stays queued and
// poll reports it again at once: the loop waits between attempts instead of spinning,
// says so once for the episode, and takes the connection once a descriptor is free.
// A descriptor freed for a moment lets the queued connection through; it is refused
// at once (no target has its source), so the next one to come meets the same
// shortage, which is still the same episode.
TEST_F(AdmissionTest, OutOfDescriptorsWaitsThenAccepts) {
  metrics::Registry reg;
  auto m = metrics::NewBMPMetrics(reg);
  ASSERT_TRUE(m);
  config::BMPConfig cfg;
  cfg.AllowedCIDRs = {"127.0.0.0/8"};
  StartServer(cfg, {}, nullptr, m->get());
  // The clients' sockets are made first; then every descriptor left is taken.
  constexpr int kClients = 4;
  std::vector<int> clients;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &src.sin_addr);
  for (int i = 0; i < kClients; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
  }
  auto colon = addr.rfind(':');
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // The handshake completes in the kernel; accepting it needs a descriptor.
  auto connect = [&](int fd) { return ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0; };
  int stat_fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stat_fd, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  bool seen = false, connected = false;
  long used = -1;
  int refused_at_once = 0;
  {
    // Whatever happens below, the descriptors come back before the next check.
    for (int fd; (fd = ::dup(clients[0])) >= 0;) taken.push_back(fd);
    int why = errno;
    connected = why == EMFILE && connect(clients[0]);
    if (connected) {
      seen = Eventually([&] { return !LogLines({"no descriptor free to accept a BMP connection"}).empty(); }, 5s);
      long before = OwnCPUTicks(stat_fd);
      std::this_thread::sleep_for(2s);
      used = OwnCPUTicks(stat_fd) - before;
      // One descriptor free for a moment: the queued client is accepted and refused,
      // the descriptor taken again, and the next client queued.
      for (int i = 1; i < kClients && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
        if (!Eventually([&] { return srv_->Counters().rejected == static_cast<uint64_t>(i); }, 5s)) break;
        for (int fd; (fd = ::dup(clients[0])) >= 0;) taken.push_back(fd);
        if (!connect(clients[i])) break;
        // Long enough for several attempts to fail on it.
        std::this_thread::sleep_for(300ms);
        refused_at_once = i;
      }
    }
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::close(stat_fd);
  }
  ASSERT_TRUE(connected) << "could not take every descriptor, then connect";
  EXPECT_TRUE(seen);
  EXPECT_EQ(refused_at_once, kClients - 1) << "a client was not accepted when a descriptor was freed";
  // A spin takes a whole core: 2 s of CPU in 2 s.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in 2 s without descriptors";
  // Accepted now, and refused as a source no target has.
  EXPECT_TRUE(Eventually([&] { return srv_->Counters().rejected == static_cast<uint64_t>(kClients); }));
  for (int client : clients) {
    pollfd p{client, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 3000), 1);
    ::close(client);
  }
  EXPECT_EQ(LogLines({"no descriptor free to accept a BMP connection"}).size(), 1u);
  EXPECT_EQ((*m)->AcceptPauses().Value(), 1);
}

// A configured target outside non-empty allowed blocks is refused; the NAT fallback
// admits unknown addresses only inside them.
TEST_F(AdmissionTest, AllowedBlocksAndNATFallback) {
  Target("127.0.1.2");
  config::BMPConfig cfg;
  cfg.AllowedCIDRs = {"127.0.0.0/24"};
  cfg.AllowNATFallback = true;
  StartServer(cfg);
  Client outside_target("127.0.1.2", addr);
  EXPECT_TRUE(outside_target.ClosedByServer());
  Client unknown_inside("127.0.0.77", addr);
  ASSERT_TRUE(Eventually([&] { return srv_->Counters().sessions == 1; }));
  EXPECT_FALSE(unknown_inside.ClosedByServer(200ms));
  EXPECT_EQ(LogLines({"NAT fallback, pending initiation", "127.0.0.77"}).size(), 1u);
  Client unknown_outside("127.0.2.9", addr);
  EXPECT_TRUE(unknown_outside.ClosedByServer());
  EXPECT_EQ(srv_->Counters().rejected, 2u);
}

// A message the framer refuses (too long, wrong version, unknown type) ends only
// that session and counts one session error; a framed message whose body does not
// decode counts a parse error and the session goes on.
TEST_F(AdmissionTest, BadMessagesCloseOnlyTheirSession) {
  Target("127.0.0.2");
  Target("127.0.0.4");
  config::BMPConfig cfg;
  cfg.MaxConnectionsPerIP = 8;
  StartServer(cfg);
  ASSERT_EQ(cfg.MaxMessageSize, 0);  // the server's own default applies

  std::vector<uint8_t> oversized = {3, 0, 1, 0x11, 0x70, 0};  // 70,000 bytes announced
  std::vector<uint8_t> largest_legal = testing::BMPMessage(0, std::vector<uint8_t>(kMinMaxMessageSize - 6, 0));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool closes;
  } cases[] = {
      {"longer than the limit", oversized, true},
      {"wrong version", testing::BMPMessage(4, {}, 2), true},
      {"unknown type", testing::BMPMessage(9, {0, 0}), true},
      // A Route Monitoring message of the largest legal size: framed, its body is garbage.
      {"largest legal size, undecodable body", largest_legal, false},
      {"Peer Up too short", testing::BMPMessage(3, {1, 2, 3}), false},
  };
  Client steady("127.0.0.4", addr);
  ASSERT_TRUE(Eventually([&] { return srv_->Counters().sessions == 1; }));
  uint64_t errors = 0, parse = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl("127.0.0.2", addr);
    ASSERT_TRUE(cl.Send(c.bytes));
    if (c.closes) {
      ++errors;
      EXPECT_TRUE(cl.ClosedByServer());
      EXPECT_TRUE(Eventually([&] { return srv_->Counters().session_errors == errors; }));
    } else {
      ++parse;
      EXPECT_TRUE(Eventually([&] { return srv_->Counters().parse_errors == parse; }));
      EXPECT_FALSE(cl.ClosedByServer(200ms));
    }
  }
  EXPECT_EQ(LogLines({"BMP read error"}).size(), errors);
  // The bystander session was never touched and still reads messages.
  ASSERT_TRUE(steady.Send(testing::Initiation("bystander")));
  EXPECT_TRUE(Eventually([&] { return !LogLines({"BMP Initiation received", "bystander"}).empty(); }));
  EXPECT_FALSE(steady.ClosedByServer(100ms));
}

// A session admitted through the NAT fallback takes a target's identity by sysName
// only when the admitted sources are restricted, and never one already connected.
TEST_F(AdmissionTest, NATCorrelationBySysName) {
  auto t = Target("127.0.5.1", 65000, [](store::BMPTarget& t) { t.SysName = "edge-1"; });
  config::BMPConfig cfg;
  cfg.AllowedCIDRs = {"127.0.0.0/8"};
  cfg.AllowNATFallback = true;
  StartServer(cfg);
  Client first("127.0.0.9", addr);
  ASSERT_TRUE(first.Send(testing::Initiation("edge-1")));
  EXPECT_TRUE(Eventually([&] { return State(t.ID) == "connected"; }));
  EXPECT_EQ(LogLines({"correlated NAT connection to BMP target via sysName", "edge-1"}).size(), 1u);
  Client second("127.0.0.10", addr);
  ASSERT_TRUE(second.Send(testing::Initiation("edge-1")));
  EXPECT_TRUE(Eventually([&] { return !LogLines({"the target is already connected", "127.0.0.10"}).empty(); }));
  EXPECT_EQ(LogLines({"correlated NAT connection to BMP target via sysName"}).size(), 1u);
  // The second session stays without a target: closing it leaves the target connected.
  second.Close();
  EXPECT_TRUE(Eventually([&] { return srv_->Counters().sessions == 1; }));
  EXPECT_EQ(State(t.ID), "connected");
  first.Close();
  EXPECT_TRUE(Eventually([&] { return State(t.ID) == "disconnected"; }));
}

TEST_F(AdmissionTest, NoNATCorrelationWithoutAllowedBlocks) {
  auto t = Target("127.0.5.2", 65000, [](store::BMPTarget& t) { t.SysName = "edge-2"; });
  config::BMPConfig cfg;
  cfg.AllowNATFallback = true;
  StartServer(cfg);
  Client cl("127.0.0.11", addr);
  ASSERT_TRUE(cl.Send(testing::Initiation("edge-2")));
  EXPECT_TRUE(Eventually([&] { return !LogLines({"allowed_cidrs is empty", "edge-2"}).empty(); }));
  EXPECT_EQ(State(t.ID), "pending");
}

}  // namespace
}  // namespace lantix::bmpserver
