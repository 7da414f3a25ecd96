#include <gtest/gtest.h>

#include "internal/bmpserver/server_impl.h"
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
