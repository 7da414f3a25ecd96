// The sample files under testdata/config load as operators would load them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "internal/config/collector.h"
#include "internal/config/server.h"
#include "internal/testutil/testutil.h"

namespace lantix::config {
namespace {

std::string Sample(const std::string& name) { return testutil::SourceDir() + "/testdata/config/" + name; }

// Sets variables for one test and restores the environment afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::string> vars_;
};

TEST(Samples, ServerFileLoads) {
  ScopedEnv env({{"LANTIX_DB_PASSWORD", "db pass: #1"},
                 {"LANTIX_DB_HOST", "db.example.net"},
                 {"LANTIX_DB_SSLMODE", "verify-full"},
                 {"LANTIX_JWT_SECRET", "0123456789abcdef0123456789abcdef"},
                 {"LANTIX_ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}});
  auto cfg = LoadServerConfig(Sample("server.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Database.URL(),
            "postgres://lantix:db%20pass%3A%20%231@db.example.net:5432/lantix?sslmode=verify-full");
  EXPECT_FALSE(cfg->Database.IsUnencryptedRemote());
  EXPECT_EQ(cfg->NATS.URL, "nats://127.0.0.1:4222");
  EXPECT_EQ(cfg->NATS.Token, "");
  EXPECT_EQ(cfg->Auth.JWTSecret, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(cfg->Auth.SecureCookies);
  EXPECT_TRUE(cfg->API.TopologyCacheEnabled());
  EXPECT_TRUE(cfg->Metrics.Enabled);
  EXPECT_EQ(cfg->BMP.AllowedCIDRs, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(cfg->EncryptionKey, "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  EXPECT_EQ(cfg->EventRetentionDays, 90);
  EXPECT_EQ(cfg->Notifications.SMTPAllowedDestinations, (std::vector<std::string>{"*:25", "*:465", "*:587"}));
}

TEST(Samples, ServerFileLoadsWithoutTheEnvironment) {
  auto cfg = LoadServerConfig(Sample("server.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Database.Host, "localhost");
  EXPECT_EQ(cfg->Database.Password, "");
  EXPECT_EQ(cfg->Database.SSLMode, "disable");
  EXPECT_FALSE(cfg->Database.IsUnencryptedRemote());
  EXPECT_EQ(cfg->Auth.JWTSecret, "");
  EXPECT_EQ(cfg->EncryptionKey, "");
}

TEST(Samples, CollectorFilesLoad) {
  ScopedEnv env({{"LANTIX_OSPF_KEY", "ospf-key"}, {"LANTIX_ISIS_KEY", "isis-key"}, {"LANTIX_NATS_TOKEN", "tok"}});

  auto v2 = LoadCollectorConfig(Sample("collector-ospfv2.yaml"));
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_FALSE(v2->IsOSPFv3());
  EXPECT_EQ(v2->OSPF.Area, "0.0.0.0");
  EXPECT_EQ(v2->RouterIDAsUint32(), 0x0AFF0001u);
  EXPECT_EQ(v2->NetworkMask(), (std::vector<uint8_t>{255, 255, 255, 252}));
  EXPECT_EQ(v2->InstanceID(), 64);
  EXPECT_EQ(v2->OSPF.Authentication.Key, "ospf-key");
  EXPECT_EQ(v2->NATS.Token, "tok");

  auto v3 = LoadCollectorConfig(Sample("collector-ospfv3.yaml"));
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_TRUE(v3->IsOSPFv3());
  EXPECT_TRUE(v3->IsStubArea());
  EXPECT_EQ(v3->InstanceID(), 0);
  EXPECT_EQ(v3->AreaIDAsUint32(), 1u);
  EXPECT_EQ(v3->Collector.ProtocolInstance.ProcessID.String(), "v6-core");
  EXPECT_EQ(v3->OSPF.Interface.MTU, 1476);
  EXPECT_EQ(v3->GRE.TTL, 255);
  EXPECT_EQ(v3->Logging.Format, "text");

  auto isis = LoadCollectorConfig(Sample("collector-isis.yaml"));
  ASSERT_TRUE(isis) << isis.error().message();
  EXPECT_EQ(isis->ISIS.NET, "49.0001.1921.6800.1001.00");
  EXPECT_EQ(isis->ISIS.Interface.Metric, 16777215u);
  EXPECT_EQ(isis->ISIS.Interface.MTU, 4000);
  EXPECT_EQ(isis->ISIS.Authentication.KeyID, 1);
  EXPECT_EQ(isis->ISIS.Authentication.Key, "isis-key");
  EXPECT_EQ(isis->Collector.ProtocolInstance.AddressFamily, "ipv4");
  EXPECT_EQ(isis->GRE.TTL, 64);
  EXPECT_EQ(isis->Logging.Format, "json");
}

// Without its key the IS-IS sample is refused as a whole, naming the key.
TEST(Samples, CollectorFileWithoutItsKeyIsRefused) {
  auto isis = LoadCollectorConfig(Sample("collector-isis.yaml"));
  ASSERT_FALSE(isis);
  EXPECT_EQ(isis.error().message(), "config file \"" + Sample("collector-isis.yaml") +
                                        "\": isis.authentication.key is required for hmac-sha-256 authentication "
                                        "(the environment variable LANTIX_ISIS_KEY is not set)");
}

}  // namespace
}  // namespace lantix::config
