/*
 * Pins the JSON forms of SNMP targets and settings, application users and SSH host keys by passing
 * records through bus::EncodeJSON and bus::DecodeJSON, without a database. The whole-string
 * comparisons fix key order as well as values, so adding or moving a key in a conversion breaks
 * them.
 */
#include "internal/store/snmp.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"
#include "internal/store/ssh.h"
#include "internal/store/users.h"

namespace lantix::store {
namespace {

TEST(SNMPTargetJSON, CredentialsNeverInTheClear) {
  SNMPTarget t;
  t.ID = "t1";
  t.Hostname = "192.0.2.1";
  t.Port = 161;
  t.Version = "v3";
  t.Community = "public";
  // One pass phrase is set and the other empty, to show both outcomes in one encoding: auth_pass
  // becomes "***", while priv_pass stays "" and keeps its key.
  t.V3Config = SNMPV3{.User = "mon", .AuthProto = "SHA", .AuthPass = "authsecret", .PrivProto = "AES", .PrivPass = ""};
  t.EffectiveIntervalSeconds = 60;
  t.Enabled = true;
  t.RouterID = "10.0.0.1";
  t.CrawlDepth = 2;
  // Unset plain times encode as the epoch and an empty device_id is still written, but the unset
  // optional times and LastError leave no key.
  EXPECT_EQ(bus::EncodeJSON(t),
            R"({"id":"t1","device_id":"","hostname":"192.0.2.1","port":161,"version":"v3","community":"***",)"
            R"("v3_config":{"user":"mon","auth_proto":"SHA","auth_pass":"***","priv_proto":"AES","priv_pass":""},)"
            R"("effective_interval_seconds":60,"enabled":true,"created_at":"1970-01-01T00:00:00Z",)"
            R"("updated_at":"1970-01-01T00:00:00Z","interfaces_found":0,"consecutive_failures":0,)"
            R"("router_id":"10.0.0.1","crawl_depth":2})");
  // With no credentials set, the keys themselves must disappear.
  t.Community.clear();
  t.V3Config.reset();
  std::string plain = bus::EncodeJSON(t);
  EXPECT_EQ(plain.find("community"), std::string::npos);
  EXPECT_EQ(plain.find("v3_config"), std::string::npos);
}

TEST(SNMPTargetJSON, StorageFormKeepsPassPhrasesAndDecodes) {
  SNMPV3 v3{.User = "mon", .AuthProto = "SHA", .AuthPass = "a", .PrivProto = "AES", .PrivPass = "p", .ContextName = "c"};
  std::string stored = EncodeSNMPV3ForStorage(v3);
  // Unlike the API form, this one must carry the real pass phrases, or a stored configuration
  // could not be used after reading it back.
  EXPECT_EQ(stored, R"({"user":"mon","auth_proto":"SHA","auth_pass":"a","priv_proto":"AES","priv_pass":"p","context_name":"c"})");
  auto back = bus::DecodeJSON<SNMPV3>(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AuthPass, "a");
  EXPECT_EQ(back->PrivPass, "p");
  // Decoding gives the mask no special meaning: it arrives as three literal characters for the
  // caller to recognise. A null v3_config becomes an empty optional.
  auto target = bus::DecodeJSON<SNMPTarget>(R"({"hostname":"h","community":"***","v3_config":null})");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->Community, "***");
  EXPECT_FALSE(target->V3Config.has_value());
}

TEST(AppUserJSON, PasswordHashNeverWritten) {
  AppUser u;
  u.ID = "u1";
  u.Username = "alice";
  u.PasswordHash = "$2b$12$abcdefghijklmnopqrstuv";
  u.Role = "admin";
  u.AuthSource = "local";
  u.IsActive = true;
  std::string out = bus::EncodeJSON(u);
  EXPECT_EQ(out, R"({"id":"u1","username":"alice","role":"admin","auth_source":"local","is_active":true,)"
                 R"("force_password_change":false,"mfa_enabled":false,"created_at":"1970-01-01T00:00:00Z",)"
                 R"("updated_at":"1970-01-01T00:00:00Z"})");
  // The hash is ignored on input as well, so JSON decoded into this type cannot set it.
  auto back = bus::DecodeJSON<AppUser>(R"({"username":"bob","password_hash":"x"})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->PasswordHash.empty());
}

TEST(SSHKnownHostJSON, KeyBytesAsBase64) {
  // Four bytes force padding: 00 01 02 encodes to AAEC, and the lone ff to /w==.
  SSHKnownHost k{.Host = "10.0.0.1", .Port = 22, .KeyType = "ssh-ed25519", .PublicKey = {0, 1, 2, 0xff},
                 .Fingerprint = "SHA256:abc"};
  std::string out = bus::EncodeJSON(k);
  EXPECT_NE(out.find(R"("public_key":"AAEC/w==")"), std::string::npos) << out;
  auto back = bus::DecodeJSON<SSHKnownHost>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PublicKey, k.PublicKey);
  // The space and "!" are outside the base64 alphabet; the failure must come back as a kInvalid
  // result instead of an escaping exception.
  auto bad = bus::DecodeJSON<SSHKnownHost>(R"({"public_key":"not base64!"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
}

}  // namespace
}  // namespace lantix::store
