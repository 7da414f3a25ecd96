/*
 * Checks how stored SNMP targets become client settings, then proves the v3 settings against
 * running agents. The first tests feed tables of names, ports, versions and networks to the
 * mapping functions and need no agent. The matrix fixture starts one snmpd with a user for every
 * pairing of authentication and privacy protocol, shares it between its tests, and reads sysName
 * through a new client each time. A second agent built on pysnmp cross-checks the key extensions.
 * The process has to be in its private network namespace before the first session is opened, which
 * a global test environment takes care of.
 */
#include "internal/snmp/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmp {
namespace {

// The SNMP I/O thread takes the namespace of the thread that starts it, so the test
// process enters its private namespace before any test opens a session.
class PrivateNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without snmpd the namespace is left alone and nothing fails, so the tests that only build
    // settings still run.
    if (!snmptest::SnmpdAvailable()) return;
    auto st = snmptest::EnterPrivateNetns();
    // ADD_FAILURE is non-fatal: googletest records the failure and still goes on to the tests.
    if (!st) ADD_FAILURE() << st.error().message();
  }
};
// The variable exists to make the registration run during static initialization, before the tests
// start. Googletest takes ownership of the environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const kNetnsEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

using client::MsgFlags;

// Covers the default for an empty name, mixed case, and the spellings with and without a dash,
// which must lead to the same protocol.
TEST(MapProtoTest, AuthenticationNames) {
  struct Case {
    const char* text;
    AuthProtocol want;
  } cases[] = {
      {"", AuthProtocol::kMD5},          {"MD5", AuthProtocol::kMD5},         {"md5", AuthProtocol::kMD5},
      {"SHA", AuthProtocol::kSHA},       {"sha", AuthProtocol::kSHA},         {"SHA224", AuthProtocol::kSHA224},
      {"SHA-224", AuthProtocol::kSHA224}, {"SHA256", AuthProtocol::kSHA256},  {"sha-256", AuthProtocol::kSHA256},
      {"SHA384", AuthProtocol::kSHA384}, {"SHA-384", AuthProtocol::kSHA384},  {"SHA512", AuthProtocol::kSHA512},
      {"Sha-512", AuthProtocol::kSHA512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = mapAuthProto(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// "AES", "AES128" and "aes-128" are one protocol, while the names ending in C must stay apart from
// those without it, since they stand for a different key extension.
TEST(MapProtoTest, PrivacyNames) {
  struct Case {
    const char* text;
    PrivProtocol want;
  } cases[] = {
      {"", PrivProtocol::kDES},           {"DES", PrivProtocol::kDES},         {"des", PrivProtocol::kDES},
      {"AES", PrivProtocol::kAES},        {"AES128", PrivProtocol::kAES},      {"aes-128", PrivProtocol::kAES},
      {"AES192", PrivProtocol::kAES192},  {"AES-192", PrivProtocol::kAES192},  {"AES256", PrivProtocol::kAES256},
      {"aes-256", PrivProtocol::kAES256}, {"AES192C", PrivProtocol::kAES192C}, {"AES-192C", PrivProtocol::kAES192C},
      {"AES256C", PrivProtocol::kAES256C}, {"aes-256c", PrivProtocol::kAES256C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = mapPrivProto(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// An unknown name used to become MD5 or DES without a word: a weaker protocol than the
// operator asked for. Now it is refused, naming what was given.
TEST(MapProtoTest, UnknownNamesAreRefusedByName) {
  // Near misses of valid names. The last two differ from "SHA" and "SHA256" only by a blank, which
  // shows that the mapper does not trim its input.
  for (const char* text : {"SHA1", "SHA-1", "SHA2", "HMAC-SHA", "MD-5", " SHA", "SHA256 "}) {
    SCOPED_TRACE(text);
    auto got = mapAuthProto(text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(Code::kInvalid));
    // Searching for the name together with its quotes proves that the message holds the exact
    // input: " SHA" must appear with its leading blank inside the quotes.
    EXPECT_NE(got.error().message().find(fmt::format("\"{}\"", text)), std::string::npos) << got.error().message();
  }
  // Each of these resembles an accepted name: "AES-128C" has a suffix that exists only for 192 and
  // 256 bits, and "AES_256" uses an underscore instead of the dash.
  for (const char* text : {"3DES", "AES-128C", "AES512", "AES_256", "NONE"}) {
    SCOPED_TRACE(text);
    auto got = mapPrivProto(text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(Code::kInvalid));
    EXPECT_NE(got.error().message().find(fmt::format("\"{}\"", text)), std::string::npos) << got.error().message();
  }
}

// Nothing has to answer at this address: the tests that use it inspect settings or expect creating
// or connecting the client to fail.
store::SNMPTarget V3Target(store::SNMPV3 v3) {
  store::SNMPTarget t;
  t.Hostname = "198.51.100.7";
  t.Port = 161;
  t.Version = "v3";
  t.V3Config = std::move(v3);
  return t;
}

TEST(CreateSNMPClientTest, SettingsTable) {
  store::SNMPTarget v2;
  v2.Hostname = "198.51.100.7";
  v2.Port = 1161;
  v2.Version = "v2c";
  v2.Community = "c0mm";

  // A null network selects the built-in defaults, 5 seconds and 2 retries, checked below.
  auto s = SNMPClientSettings(v2, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Target, "198.51.100.7");
  EXPECT_EQ(s->Port, 1161);
  EXPECT_EQ(s->Transport, "udp");
  EXPECT_EQ(s->Timeout, std::chrono::seconds(5));
  EXPECT_EQ(s->Retries, 2);
  EXPECT_EQ(s->MaxOids, 60);
  EXPECT_EQ(s->MaxRepetitions, 25u);
  EXPECT_EQ(s->SNMPVersion, client::Version::kV2c);
  EXPECT_EQ(s->Community, "c0mm");
  EXPECT_FALSE(s->Usm);

  // Time-outs 0 and -1 both become 5 seconds, and 1 is the smallest value kept. The first row
  // shows that 0 retries is a real setting and is not replaced by the default of 2.
  struct NetCase {
    int timeout, retries;
    std::chrono::seconds want_timeout;
    int want_retries;
  } nets[] = {{7, 0, std::chrono::seconds(7), 0}, {0, 3, std::chrono::seconds(5), 3},
              {-1, 1, std::chrono::seconds(5), 1}, {1, 4, std::chrono::seconds(1), 4}};
  for (const NetCase& n : nets) {
    store::Network net;
    net.SNMPTimeoutSeconds = n.timeout;
    net.SNMPRetries = n.retries;
    auto got = SNMPClientSettings(v2, &net);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Timeout, n.want_timeout) << n.timeout;
    EXPECT_EQ(got->Retries, n.want_retries);
  }

  // The IPv4-mapped address parses as IPv6 yet must give "udp"; the host name and the IPv4 literal
  // do not parse as IPv6 at all.
  struct HostCase {
    const char* host;
    const char* transport;
  } hosts[] = {{"2001:db8::7", "udp6"}, {"::ffff:198.51.100.7", "udp"}, {"router1.example.net", "udp"},
               {"203.0.113.9", "udp"}};
  for (const HostCase& h : hosts) {
    store::SNMPTarget t = v2;
    t.Hostname = h.host;
    auto got = SNMPClientSettings(t, nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Transport, h.transport) << h.host;
  }

  // Runs through createSNMPClient rather than the settings function, so it also shows that the
  // error is passed on unchanged and no session is returned.
  for (const char* version : {"v1", "", "V2C", "v2", "3"}) {
    store::SNMPTarget t = v2;
    t.Version = version;
    auto got = createSNMPClient(t, nullptr);
    ASSERT_FALSE(got) << version;
    EXPECT_EQ(got.error().message(), fmt::format("unsupported SNMP version: {}", version));
  }
}

// Each row gives user, authentication name and passphrase, privacy name and passphrase, and
// context name, followed by the expected level and protocols. The protocols are checked even where
// the level does not use them: the row with only a user name still expects MD5 and DES.
TEST(CreateSNMPClientTest, V3FlagsAndProtocols) {
  struct Case {
    store::SNMPV3 v3;
    MsgFlags flags;
    AuthProtocol auth;
    PrivProtocol priv;
  } cases[] = {
      {{"u", "SHA-256", "authpass1", "AES", "privpass1", ""}, MsgFlags::kAuthPriv, AuthProtocol::kSHA256,
       PrivProtocol::kAES},
      {{"u", "sha", "authpass1", "", "", ""}, MsgFlags::kAuthNoPriv, AuthProtocol::kSHA, PrivProtocol::kDES},
      {{"u", "", "", "", "", ""}, MsgFlags::kNoAuthNoPriv, AuthProtocol::kMD5, PrivProtocol::kDES},
      {{"u", "SHA", "", "", "", ""}, MsgFlags::kNoAuthNoPriv, AuthProtocol::kSHA, PrivProtocol::kDES},
      // A privacy protocol and passphrase without an authentication passphrase still ask for authPriv.
      {{"u", "MD5", "", "AES256C", "privpass1", ""}, MsgFlags::kAuthPriv, AuthProtocol::kMD5,
       PrivProtocol::kAES256C},
      // An empty privacy protocol with a passphrase selects DES.
      {{"u", "MD5", "authpass1", "", "privpass1", ""}, MsgFlags::kAuthNoPriv, AuthProtocol::kMD5,
       PrivProtocol::kDES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v3.AuthProto + "/" + c.v3.PrivProto);
    auto s = SNMPClientSettings(V3Target(c.v3), nullptr);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->SNMPVersion, client::Version::kV3);
    EXPECT_TRUE(s->UserSecurityModel);
    EXPECT_EQ(s->Flags, c.flags);
    // Asserted rather than expected, because the lines after it dereference Usm.
    ASSERT_TRUE(s->Usm);
    EXPECT_EQ(s->Usm->UserName, "u");
    EXPECT_EQ(s->Usm->AuthenticationProtocol, c.auth);
    EXPECT_EQ(s->Usm->PrivacyProtocol, c.priv);
    EXPECT_TRUE(s->Community.empty());
  }

  auto ctx = SNMPClientSettings(V3Target({"u", "SHA", "authpass1", "", "", "vrf-blue"}), nullptr);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->ContextName, "vrf-blue");

  // v3 without settings: only the version; connecting fails later.
  store::SNMPTarget bare = V3Target({});
  bare.V3Config.reset();
  auto b = SNMPClientSettings(bare, nullptr);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Usm);
  auto c = createSNMPClient(bare, nullptr);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Connect(Context::Background()));

  // An unknown protocol name builds no client.
  for (store::SNMPV3 v3 : {store::SNMPV3{"u", "SHA1", "authpass1", "AES", "privpass1", ""},
                           store::SNMPV3{"u", "SHA", "authpass1", "AES-128-CFB", "privpass1", ""}}) {
    // The first user fails in the authentication mapping. The second passes that and fails in the
    // privacy mapping, so both error returns are exercised.
    auto got = createSNMPClient(V3Target(v3), nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(Code::kInvalid));
  }
}

// The USM matrix against a real snmpd.
class UsmMatrixTest : public ::testing::Test {
 protected:
  // The two spellings are kept apart because snmpd's configuration and a stored target name the
  // same protocol differently. The client column mixes case and dashes, so the matrix also runs
  // the name mapping.
  struct Auth {
    const char* agent;   // snmpd's name
    const char* client;  // the name a target stores
  };
  struct Priv {
    const char* agent;
    const char* client;
  };
  static constexpr Auth kAuths[] = {{"MD5", "MD5"},         {"SHA", "SHA"},         {"SHA-224", "SHA224"},
                                    {"SHA-256", "sha-256"}, {"SHA-384", "SHA-384"}, {"SHA-512", "SHA512"}};
  // The empty first row means no privacy. Code that builds users tests the first character of the
  // agent name and leaves the passphrase empty for that row.
  static constexpr Priv kPrivs[] = {{"", ""},
                                    {"DES", "DES"},
                                    {"AES", "AES"},
                                    {"AES-192", "AES192"},
                                    {"AES-256", "AES-256"},
                                    {"AES-192-C", "AES192C"},
                                    {"AES-256-C", "AES-256C"}};

  // Built from the table indexes: u3p2 is SHA-256 with AES. The passphrases are derived from this
  // name as well, so agent and client agree on them without a further table. Reordering a table
  // changes both sides together.
  static std::string UserName(size_t a, size_t p) { return fmt::format("u{}p{}", a, p); }

  // Started by the first test's SetUp and shared by the tests after it in this
  // process; not in SetUpTestSuite, where googletest would report a failure as a skip
  // of every test of the suite.
  static void StartAgent() {
    // Does nothing if the global environment has already entered the namespace.
    auto ns = snmptest::EnterPrivateNetns();
    ASSERT_TRUE(ns) << ns.error().message();
    snmptest::SnmpdOptions opts;
    // Six authentication and seven privacy rows give 42 users.
    for (size_t a = 0; a < std::size(kAuths); ++a) {
      for (size_t p = 0; p < std::size(kPrivs); ++p) {
        opts.Users.push_back({UserName(a, p), kAuths[a].agent, "auth-pass-" + UserName(a, p), kPrivs[p].agent,
                              kPrivs[p].agent[0] ? "priv-pass-" + UserName(a, p) : ""});
      }
    }
    // Under SHA-1 the draft and the Cisco key extensions of AES-256 give different keys.
    opts.Users.push_back({"draft256", "SHA", "auth-pass-draft", "AES-256", "priv-pass-draft"});
    opts.Users.push_back({"cisco256", "SHA", "auth-pass-cisco", "AES-256-C", "priv-pass-cisco"});
    // This user belongs to the wrong-passphrase test alone, so its failed attempt cannot disturb
    // the users of other tests.
    opts.Users.push_back({"rekey", "SHA", "auth-pass-rekey", "AES", "priv-pass-rekey"});
    opts.Users.push_back({"plain", "", "", "", ""});
    auto d = snmptest::StartSnmpd(opts);
    ASSERT_TRUE(d) << d.error().message();
    // Ownership moves to the static pointer, which is set only once the agent has answered;
    // TearDownTestSuite deletes it.
    agent_ = d->release();
  }
  static void TearDownTestSuite() {
    // Deleting the agent also stops its process and removes its directory. If the start failed the
    // pointer is null and the delete does nothing.
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    LANTIX_REQUIRE(snmptest::SnmpdAvailable()) << "snmpd not installed (scripts/deps installs it)";
    if (!agent_ && !agent_tried_) {
      // Set before the attempt, so a failed start is not repeated, with its long wait, by every
      // later test. Those tests stop at the null check below instead.
      agent_tried_ = true;
      // An ASSERT inside StartAgent returns only from StartAgent. This wrapper makes SetUp stop
      // too.
      ASSERT_NO_FATAL_FAILURE(StartAgent());
    }
    ASSERT_NE(agent_, nullptr) << "the agent did not start (the first test of this process says why)";
  }

  // Reads the address from the shared agent, so it may be called only after SetUp has succeeded.
  static store::SNMPTarget Target(store::SNMPV3 v3) {
    store::SNMPTarget t;
    t.Hostname = agent_->Address();
    t.Port = agent_->Port();
    t.Version = "v3";
    t.V3Config = std::move(v3);
    return t;
  }
  // sysName.0 through a fresh client, or the error.
  static Result<std::string> SysName(const store::SNMPTarget& t, int timeout_s = 2, int retries = 0) {
    // With no retries a silent agent costs about one time-out. Tests that expect no answer pass 1
    // second to keep that wait short.
    store::Network net;
    net.SNMPTimeoutSeconds = timeout_s;
    net.SNMPRetries = retries;
    // Goes through the production path, so a refused protocol name returns here before any request
    // is sent.
    auto c = createSNMPClient(t, &net);
    if (!c) return std::unexpected(c.error());
    if (auto st = (*c)->Connect(Context::Background()); !st) return std::unexpected(st.error());
    auto r = (*c)->Get(Context::Background(), {".1.3.6.1.2.1.1.5.0"});
    if (!r) return std::unexpected(r.error());
    // The type is checked first because std::get throws when the value holds another alternative.
    if (r->Variables.size() != 1 || r->Variables[0].Type != client::ber::kOctetString) {
      return Fail(Code::kInternal, "unexpected sysName response");
    }
    return std::get<std::string>(r->Variables[0].Val);
  }

  static snmptest::Snmpd* agent_;
  static inline bool agent_tried_ = false;
};
snmptest::Snmpd* UsmMatrixTest::agent_ = nullptr;

TEST_F(UsmMatrixTest, EveryAuthenticationAndPrivacyProtocol) {
  // The expected name comes from the snmpget tool over v2c, so the v3 results are compared with a
  // value that did not pass through the client under test.
  auto tool = agent_->Tool(fmt::format("snmpget -v2c -c public -Ovq udp:{}:{} .1.3.6.1.2.1.1.5.0",
                                       agent_->Address(), agent_->Port()));
  ASSERT_TRUE(tool);
  // The tool prints the bare value, perhaps in quotes and with a newline. The line end and closing
  // quote go here and the opening quote below, so "host" in quotes becomes host.
  std::string want = *tool;
  while (!want.empty() && (want.back() == '\n' || want.back() == '"')) want.pop_back();
  if (!want.empty() && want.front() == '"') want.erase(0, 1);
  for (size_t a = 0; a < std::size(kAuths); ++a) {
    for (size_t p = 0; p < std::size(kPrivs); ++p) {
      SCOPED_TRACE(fmt::format("{} / {}", kAuths[a].client, kPrivs[p].client[0] ? kPrivs[p].client : "none"));
      std::string u = UserName(a, p);
      store::SNMPV3 v3{u, kAuths[a].client, "auth-pass-" + u, kPrivs[p].client,
                       kPrivs[p].agent[0] ? "priv-pass-" + u : "", ""};
      auto got = SysName(Target(v3));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
  // The matrix users all authenticate, so the level without authentication needs this extra user.
  auto plain = SysName(Target({"plain", "", "", "", "", ""}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, want);
}

// SHA-1 gives 20 bytes but an AES-256 key takes 32, so the rest must come from a key extension,
// and the two schemes fill it differently. SHA-256 and longer digests already give enough bytes,
// which is why the pairs here use SHA.
TEST_F(UsmMatrixTest, DraftAndCiscoAes256KeysDifferUnderSha1) {
  EXPECT_TRUE(SysName(Target({"draft256", "SHA", "auth-pass-draft", "AES256", "priv-pass-draft", ""})));
  EXPECT_TRUE(SysName(Target({"cisco256", "SHA", "auth-pass-cisco", "AES256C", "priv-pass-cisco", ""})));
  // The wrong key extension: the agent cannot decrypt and the request gets no answer.
  EXPECT_FALSE(SysName(Target({"draft256", "SHA", "auth-pass-draft", "AES256C", "priv-pass-draft", ""}), 1));
  // The passphrases are right in both crossed requests; only the extension differs, so a reply
  // would mean that the two names lead to the same key.
  EXPECT_FALSE(SysName(Target({"cisco256", "SHA", "auth-pass-cisco", "AES256", "priv-pass-cisco", ""}), 1));
}

// pysnmp, another implementation, agrees: both key extensions work for their own user
// and the other one gets no answer.
TEST_F(UsmMatrixTest, IndependentAgentAcceptsBothAes256Keys) {
  if (!snmptest::PysnmpAvailable()) {
    LANTIX_MISSING_PEER() << "python3-pysnmp4 not installed (scripts/deps installs it)";
  }
  // The third user pairs SHA-512 with AES-192: 64 digest bytes cover the 24-byte key, so no
  // extension is needed there.
  auto py = snmptest::PysnmpAgent::Start({"draft256:SHA:auth-pass-draft:AES256:priv-pass-draft",
                                          "cisco256:SHA:auth-pass-cisco:AES256C:priv-pass-cisco",
                                          "sha512aes192c:SHA512:auth-pass-512:AES192C:priv-pass-512"});
  ASSERT_TRUE(py) << py.error().message();
  // Takes its target by value and points the copy at the pysnmp agent. Target itself fills in the
  // address of the shared snmpd.
  auto at = [&](store::SNMPTarget t) {
    t.Hostname = "127.0.0.1";
    t.Port = (*py)->Port();
    return t;
  };
  for (const store::SNMPV3& ok : {store::SNMPV3{"draft256", "SHA", "auth-pass-draft", "AES256", "priv-pass-draft", ""},
                                  store::SNMPV3{"cisco256", "SHA", "auth-pass-cisco", "AES256C", "priv-pass-cisco", ""},
                                  store::SNMPV3{"sha512aes192c", "SHA512", "auth-pass-512", "AES192C", "priv-pass-512", ""}}) {
    SCOPED_TRACE(ok.User);
    // A decrypted answer holding sysName (pysnmp leaves it empty).
    auto got = SysName(at(Target(ok)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "");
  }
  EXPECT_FALSE(SysName(at(Target({"draft256", "SHA", "auth-pass-draft", "AES256C", "priv-pass-draft", ""})), 1));
  EXPECT_FALSE(SysName(at(Target({"cisco256", "SHA", "auth-pass-cisco", "AES256", "priv-pass-cisco", ""})), 1));
}

TEST_F(UsmMatrixTest, WrongPassphraseFailsAndTheRightOneWorksAfterwards) {
  // A fallback profile may retry the same user with other passphrases; the library's
  // process-wide user list must not keep the keys of the failed attempt.
  EXPECT_FALSE(SysName(Target({"rekey", "SHA", "wrong-auth-pass", "AES", "wrong-priv-pass", ""}), 1));
  auto ok = SysName(Target({"rekey", "SHA", "auth-pass-rekey", "AES", "priv-pass-rekey", ""}));
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(UsmMatrixTest, Sha1IsRefusedByName) {
  // User and passphrases are ones the agent knows, so the name is the one thing that can fail. The
  // Invalid code checked below tells the refusal from a time-out.
  auto got = SysName(Target({"draft256", "SHA1", "auth-pass-draft", "AES256", "priv-pass-draft", ""}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Code::kInvalid));
  EXPECT_NE(got.error().message().find("\"SHA1\""), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace lantix::snmp
