// The poller with the real SNMP client against a real snmpd on loopback (v2c and v3):
// the stand-in pass reads sysName.0, a wrong community is rescued by the network's
// fallback profile, and each wrong SNMPv3 setting fails, is counted and stores its own
// cause.
#include <gtest/gtest.h>

#include "internal/snmp/client/client.h"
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

  // SNMPv3: the right settings succeed; each wrong one fails with its own cause as the
  // target's last error, and only an agent that stays silent reads as "no data".
  struct Case {
    const char* name;
    std::string version, user, auth_pass, priv_pass, community;
    std::string error;  // empty: success
  } cases[] = {
      {"right settings", "v3", "poller", "auth-pass-42", "priv-pass-42", "", ""},
      {"wrong authentication key", "v3", "poller", "wrong-pass-42", "priv-pass-42", "",
       std::string(snmp::client::kV3AuthenticationFailure)},
      {"unknown user", "v3", "nobody", "auth-pass-42", "priv-pass-42", "", std::string(snmp::client::kV3UnknownUserName)},
      {"wrong privacy key", "v3", "poller", "auth-pass-42", "wrong-priv-42", "",
       std::string(snmp::client::kV3DecryptionError)},
      // snmpd drops a request with a community it does not know, without a word.
      {"silent agent", "v2c", "", "", "", "not-the-community", "no SNMP data returned (timeout or empty response)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = OnAgent(c.community);
    t.Version = c.version;
    if (c.version == "v3")
      t.V3Config = store::SNMPV3{.User = c.user, .AuthProto = "SHA-256", .AuthPass = c.auth_pass,
                                 .PrivProto = "AES", .PrivPass = c.priv_pass};
    ASSERT_TRUE(store_->UpdateSNMPTarget(bg_, t));
    poller_ = RealPoller();
    poller_->syncTargets(bg_);
    clock_->Advance(1s);
    const bool ok = c.error.empty();
    EXPECT_EQ(Col("SELECT (last_success_at IS NOT NULL)::text FROM snmp_target WHERE id = $1::uuid", t.ID),
              ok ? "true" : "false")
        << logw_->All();
    EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), ok ? "0" : "1");
    EXPECT_EQ(Col("SELECT COALESCE(last_error, '') FROM snmp_target WHERE id = $1::uuid", t.ID), c.error);
    poller_.reset();
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET enabled = false WHERE id = $1::uuid", Args(t.ID)));
  }
}

}  // namespace
}  // namespace lantix::snmppoller
