// The poller with the real SNMP client against a real snmpd on loopback (v2c and v3):
// the stand-in pass reads sysName.0, a wrong community is rescued by the network's
// fallback profile, and a v3 user with the wrong pass phrase fails and is counted.
#include <gtest/gtest.h>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;

class PollerSnmpdTest : public PollerFixture {
 protected:
  void SetUp() override {
    if (!snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "snmpd not installed (scripts/deps installs it)";
    }
    PollerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    snmp::snmptest::SnmpdOptions o;
    o.Community = "public";
    o.Users = {{.Name = "poller", .Auth = "SHA-256", .AuthPass = "auth-pass-42", .Priv = "AES",
                .PrivPass = "priv-pass-42"}};
    o.ExtraConfig = {"sysName lab-router-1"};
    auto d = snmp::snmptest::StartSnmpd(o);
    ASSERT_TRUE(d) << d.error().message();
    agent_ = std::move(*d);
  }
  std::unique_ptr<Poller> RealPoller() {
    Options o;
    o.clock = clock_;
    o.executor = NewInlineExecutor();
    o.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    return std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
  }
  store::SNMPTarget OnAgent(const std::string& community) {
    auto t = MakeTarget("127.0.0.1", community);
    t.Port = agent_->Port();
    EXPECT_TRUE(store_->UpdateSNMPTarget(bg_, t));
    return t;
  }
  std::unique_ptr<snmp::snmptest::Snmpd> agent_;
};

TEST_F(PollerSnmpdTest, V2cFallbackAndV3) {
  MakeNetwork("snmp_timeout_seconds = 1, snmp_retries = 0");
  store::SNMPCredentialProfile rescue{.Name = Unique("rescue"), .Version = "v2c", .Community = "public"};
  ASSERT_TRUE(store_->CreateSNMPCredentialProfile(bg_, rescue));
  SetNetwork("snmp_fallback_credential_profile_id = '" + rescue.ID + "'");

  auto wrong = OnAgent("not-the-community");
  poller_ = RealPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(1s);
  EXPECT_EQ(Col("SELECT (last_success_at IS NOT NULL)::text FROM snmp_target WHERE id = $1::uuid", wrong.ID), "true")
      << logw_->All();
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", wrong.ID), "0");
  EXPECT_EQ(logw_->Matching({"primary credentials failed, retrying with fallback profile"}).size(), 1u);
  EXPECT_EQ(logw_->Matching({"fallback credentials succeeded"}).size(), 1u);
  EXPECT_EQ(store_->GetSNMPTarget(bg_, wrong.ID)->Community, "not-the-community") << "stored credentials unchanged";
  poller_.reset();
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET enabled = false WHERE id = $1::uuid", Args(wrong.ID)));
  SetNetwork("snmp_fallback_credential_profile_id = NULL");

  // SNMPv3: the right pass phrases succeed, a wrong one fails with a recorded error.
  struct Case {
    std::string auth_pass;
    bool ok;
  } cases[] = {{"auth-pass-42", true}, {"wrong-pass-42", false}};
  for (const auto& c : cases) {
    auto t = OnAgent("");
    t.Version = "v3";
    t.V3Config = store::SNMPV3{.User = "poller", .AuthProto = "SHA-256", .AuthPass = c.auth_pass,
                               .PrivProto = "AES", .PrivPass = "priv-pass-42"};
    ASSERT_TRUE(store_->UpdateSNMPTarget(bg_, t));
    poller_ = RealPoller();
    poller_->syncTargets(bg_);
    clock_->Advance(1s);
    EXPECT_EQ(Col("SELECT (last_success_at IS NOT NULL)::text FROM snmp_target WHERE id = $1::uuid", t.ID),
              c.ok ? "true" : "false")
        << c.auth_pass << logw_->All();
    EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), c.ok ? "0" : "1");
    if (!c.ok)
      EXPECT_NE(Col("SELECT COALESCE(last_error, '') FROM snmp_target WHERE id = $1::uuid", t.ID), "");
    poller_.reset();
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET enabled = false WHERE id = $1::uuid", Args(t.ID)));
  }
}

}  // namespace
}  // namespace lantix::snmppoller
